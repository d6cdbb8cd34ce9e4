// The device tree the kernel receives: checked, copied into a larger aligned buffer and edited (command line,
// initial RAM disk, memory, reserved regions, secondary-core start method), then packed.
#pragma once
#include <Uefi.h>
#include <Uefi/Guid/PlatformCoreTable.h>

// Build settings. The prepared copy starts at a multiple of FdtAlignment (0: anywhere), is first looked for
// below system-memory base + FdtLoadWindow (0: anywhere at once) and has FdtExtraRoom bytes beyond the source
// tree for the edits. SpinTableEnabled is shared with the kernel start: cores with the spin-table start method
// get cpu-release-addr and status.
inline constexpr UINTN FdtAlignment = 0x200000;
inline constexpr UINT64 FdtLoadWindow = 0x20000000;
inline constexpr UINTN FdtExtraRoom = 0x300;
inline constexpr BOOLEAN SpinTableEnabled = FALSE;

// UEFI memory types the kernel must keep its hands off, as a mask over the type number: reserved, runtime code
// and data, unusable, ACPI reclaim and ACPI NVS.
inline constexpr UINT32 KESTREL_FDT_RESERVED_TYPES = 0x761;

typedef struct {
  UINTN Alignment;
  UINT64 LoadWindow;
  UINTN ExtraRoom;
  BOOLEAN SpinTableEnabled;
  // MPIDR_EL1 of the boot core.
  UINT64 (*ReadMpidr)(VOID);
} KESTREL_FDT_SETTINGS;

// Prepares the tree at *FdtBlobBase, of which *FdtBlobSize bytes were loaded, for the kernel.
// CommandLine (may be NULL or empty: the tree's own "bootargs" stays) goes to /chosen/bootargs; an initial RAM
// disk of InitrdImageSize bytes (0: none, the tree's properties stay) to linux,initrd-start/end.
//
// On success *FdtBlobBase and *FdtBlobSize describe the packed copy (at most 2 MiB, what a kernel accepts), in
// boot-services data pages that the caller keeps (KestrelFdtCopyPages of them, starting at most Alignment below
// the copy); the source tree's pages (EFI_SIZE_TO_PAGES of the loaded size) are then released unless the tree is the one the
// firmware publishes as its device-tree configuration table. When the edit has to be abandoned (no memory,
// libfdt refused an essential step) the source tree is left where it is, *FdtBlobSize becomes its total size and
// the result is still EFI_SUCCESS. EFI_INVALID_PARAMETER for a tree whose header is not valid, that is larger
// than what was loaded or larger than 2 MiB (with a message on the console); nothing is released then. A command
// line that cannot be set is reported on the console and the kernel boots with the tree's own "bootargs".
EFI_STATUS KestrelPrepareFdt(IN UINT64 SystemMemoryBase, IN CONST CHAR8 *CommandLine OPTIONAL,
                             IN EFI_PHYSICAL_ADDRESS InitrdImage, IN UINTN InitrdImageSize,
                             IN OUT EFI_PHYSICAL_ADDRESS *FdtBlobBase, IN OUT UINTN *FdtBlobSize);

// The same with other settings than the build's.
EFI_STATUS KestrelPrepareFdtWithSettings(IN CONST KESTREL_FDT_SETTINGS *Settings, IN UINT64 SystemMemoryBase,
                                         IN CONST CHAR8 *CommandLine OPTIONAL, IN EFI_PHYSICAL_ADDRESS InitrdImage,
                                         IN UINTN InitrdImageSize, IN OUT EFI_PHYSICAL_ADDRESS *FdtBlobBase,
                                         IN OUT UINTN *FdtBlobSize);

// The pages the prepared copy of a tree of TotalSize bytes takes, as the memory map is now: Alignment, ExtraRoom,
// the tree, a non-empty command line with its NUL and one reservation entry per memory-map descriptor (and a few
// more).
UINTN KestrelFdtCopyPages(IN CONST KESTREL_FDT_SETTINGS *Settings, IN UINTN TotalSize,
                          IN CONST CHAR8 *CommandLine OPTIONAL);
