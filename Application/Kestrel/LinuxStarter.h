// The kernel start: the device-tree boot and the ATAG boot. Both return only when they fail.
#pragma once
#include <Uefi.h>
#include <Uefi/Protocol/DevicePath.h>

#ifndef KESTREL_SPIN_TABLE
#define KESTREL_SPIN_TABLE 0
#endif
#ifndef KESTREL_GIC_DISTRIBUTOR_BASE
#define KESTREL_GIC_DISTRIBUTOR_BASE 0xF6801000
#endif
#ifndef KESTREL_GIC_WAKE_SGI
#define KESTREL_GIC_WAKE_SGI 0
#endif
#ifndef KESTREL_PERF_SUMMARY
#define KESTREL_PERF_SUMMARY 1
#endif
#ifndef KESTREL_DEBUG_SERIAL_BASE
#define KESTREL_DEBUG_SERIAL_BASE 0xF7113000
#endif

// Build settings (a board profile overrides them through the CMake options of the same names).
typedef struct {
  BOOLEAN SpinTableEnabled;
  UINT64 GicDistributorBase;
  UINT32 GicWakeSgiId;
  BOOLEAN PerfSummaryEnabled;
  UINT64 DebugSerialBase;
} STARTER_SETTINGS;

inline constexpr STARTER_SETTINGS StarterBuildSettings = {KESTREL_SPIN_TABLE != 0, KESTREL_GIC_DISTRIBUTOR_BASE,
                                                          KESTREL_GIC_WAKE_SGI, KESTREL_PERF_SUMMARY != 0,
                                                          KESTREL_DEBUG_SERIAL_BASE};

// Where a kernel sits relative to the arm64 boot protocol: a 2 MiB-aligned base, the image TextOffset bytes above
// it, ReserveSize bytes from the image start kept free (the image's BSS lies beyond the file).
inline constexpr UINT32 STARTER_LEGACY_MAGIC = 0x56190527; // bytes 27 05 19 56
inline constexpr UINTN STARTER_LEGACY_HEADER_SIZE = 64;
inline constexpr UINT64 STARTER_DEFAULT_TEXT_OFFSET = 0x80000;
inline constexpr UINT64 STARTER_KERNEL_ALIGNMENT = 0x200000;

typedef struct {
  UINTN HeaderSize;   // 64 with the legacy header, else 0: the entry is this far into the image
  UINT64 TextOffset;  // from the arm64 header when its image_size is not 0, else 0x80000
  UINT64 ReserveSize; // from the image start, at least the file
} STARTER_KERNEL_LAYOUT;

// Reads the headers of a loaded image of FileSize bytes.
VOID StarterKernelLayout(IN CONST VOID *Image, IN UINTN FileSize, OUT STARTER_KERNEL_LAYOUT *Layout);
// Where an image loaded at Address belongs: Address itself when it is TextOffset above a 2 MiB boundary, else
// TextOffset above the first 2 MiB boundary at or above Address.
UINT64 StarterKernelDestination(IN UINT64 Address, IN UINT64 TextOffset);
// TRUE when Image (Size bytes) starts with the legacy magic.
BOOLEAN StarterHasLegacyHeader(IN CONST VOID *Image, IN UINTN Size);

// The 80-byte secondary-core start code: clears x0..x3, picks slot Aff0 + 4 * Aff1 of the slots that start at
// the literal's address (offset 72), waits with WFE until the slot is not 0 and branches there.
inline constexpr UINTN STARTER_TRAMPOLINE_SIZE = 80;
inline constexpr UINTN STARTER_TRAMPOLINE_LITERAL = 72;
inline constexpr UINT64 STARTER_TRAMPOLINE_PLACEHOLDER = 0xDEADDEADBEEFBEEFull;
extern CONST UINT32 StarterSecondaryCoreTrampoline[STARTER_TRAMPOLINE_SIZE / 4];

// Loads the kernel, the initial RAM disk (InitrdDevicePath, may be NULL) and the device tree (FdtDevicePath,
// NULL: the firmware's), prepares the tree, leaves boot services and starts the kernel with CommandLine (8-bit,
// may be NULL). Returns only on failure, with a message on the console and what it took released (a failed
// boot-services exit releases nothing: boot services may be partly gone).
EFI_STATUS StarterBootWithFdt(IN UINT64 SystemMemoryBase, IN CONST EFI_DEVICE_PATH_PROTOCOL *LinuxKernelDevicePath,
                              IN CONST EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath OPTIONAL,
                              IN CONST EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath OPTIONAL,
                              IN CONST CHAR8 *CommandLine OPTIONAL);

// The same with other settings than the build's.
EFI_STATUS StarterBootWithFdtWithSettings(IN CONST STARTER_SETTINGS *Settings, IN UINT64 SystemMemoryBase,
                                          IN CONST EFI_DEVICE_PATH_PROTOCOL *LinuxKernelDevicePath,
                                          IN CONST EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath OPTIONAL,
                                          IN CONST EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath OPTIONAL,
                                          IN CONST CHAR8 *CommandLine OPTIONAL);

// The ATAG boot of 32-bit kernels does not exist on AArch64: EFI_UNSUPPORTED, nothing loaded or printed.
EFI_STATUS StarterBootWithAtags(IN UINT64 SystemMemoryBase, IN CONST EFI_DEVICE_PATH_PROTOCOL *LinuxKernelDevicePath,
                                IN CONST EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath OPTIONAL,
                                IN CONST CHAR8 *CommandLine OPTIONAL, IN UINTN MachineType);
