// The QEMU virt machine as the firmware sees it: fixed addresses, system registers and the few devices the
// board drives itself (PL011, PL031, PSCI, the generic timer), and the pieces in the other board files.
#pragma once
#include <Uefi.h>

inline constexpr UINT64 QEMU_VIRT_FLASH_BASE = 0x00000000;
inline constexpr UINT64 QEMU_VIRT_FLASH_SIZE = 0x08000000;
inline constexpr UINT64 QEMU_VIRT_DEVICE_BASE = 0x08000000;
inline constexpr UINT64 QEMU_VIRT_UART_BASE = 0x09000000;
inline constexpr UINT64 QEMU_VIRT_RTC_BASE = 0x09010000;
inline constexpr UINT64 QEMU_VIRT_RAM_BASE = 0x40000000;
inline constexpr UINT64 QEMU_VIRT_TREE_BASE = 0x40000000;
inline constexpr UINT64 QEMU_VIRT_FIRMWARE_BASE = 0x4E000000;
inline constexpr UINT64 QEMU_VIRT_FIRMWARE_END = 0x50000000;
inline constexpr UINT64 QEMU_VIRT_VOLUME_BASE = 0x50000000;
inline constexpr UINT64 QEMU_VIRT_RAM_MINIMUM = 512ull * 1024 * 1024;

#define QEMU_READ_SYSREG(Name)                                                                                         \
  ({                                                                                                                   \
    UINT64 Value_;                                                                                                     \
    __asm__ volatile("mrs %0, " #Name : "=r"(Value_));                                                                \
    Value_;                                                                                                            \
  })
#define QEMU_WRITE_SYSREG(Name, Value) __asm__ volatile("msr " #Name ", %0" ::"r"(static_cast<UINT64>(Value)) : "memory")

inline UINT32 QemuCurrentEl() { return static_cast<UINT32>((QEMU_READ_SYSREG(CurrentEL) >> 2) & 3); }

inline UINT32 QemuMmioRead32(UINT64 Address) { return *reinterpret_cast<volatile UINT32 *>(Address); }
inline VOID QemuMmioWrite32(UINT64 Address, UINT32 Value) { *reinterpret_cast<volatile UINT32 *>(Address) = Value; }

// Linker-script symbols: the image in RAM, its zeroed data, the boot stack and the start of the pool heap.
extern "C" UINT8 __image_start[], __image_end[], __text_end[], __bss_start[], __bss_end[], __heap_start[];

//
// QemuVirtMain.cpp
//
VOID QemuUartWriteByte(UINT8 Byte);
BOOLEAN QemuUartReadByte(UINT8 *Byte);
VOID QemuUartWriteString(CONST CHAR8 *Text);
VOID QemuPrint(CONST CHAR8 *Format, ...);
// Powers the machine off through PSCI (or, if that fails, stops the core for good).
[[noreturn]] VOID QemuPowerOff(VOID);

//
// QemuVirtMmu.cpp
//
// Builds the identity map for RAM [RamBase, RamBase + RamSize) and the fixed ranges, and turns the MMU and the
// caches on at the current exception level.
VOID QemuMmuEnable(UINT64 RamBase, UINT64 RamSize);
// Makes code just written to [Base, Base + Length) visible to instruction fetch.
VOID QemuCacheSyncCode(VOID *Base, UINTN Length);

//
// QemuVirtJump.S
//
extern "C" __attribute__((returns_twice)) UINT64 QemuVirtSetJump(VOID *Buffer);
extern "C" [[noreturn]] VOID QemuVirtLongJump(VOID *Buffer, UINT64 Value);
