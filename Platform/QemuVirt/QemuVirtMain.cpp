// The QEMU virt board: its CORE_BOARD (pool heap, generic timer, PL011, PL031, PSCI, the variable store in RAM,
// image run and exit) and QemuVirtMain, which the start code enters on the boot core with the MMU off.
#include "QemuVirtBoot.h"
#include "QemuVirtHardware.h"
#include "QemuVirtPool.h"
#include "QemuVirtVirtio.h"
#include "QemuVirtVirtioNet.h"

#include <Core.h>
#include <CoreDevicePathProtocols.h>
#include <CorePeLoader.h>
#include <HiiBrowser.h>
#include <HiiDatabase.h>
#include <StorageImage.h>

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Guid/Fdt.h>
#include <Uefi/Pi/Hob.h>
#include <Uefi/Protocol/BlockIo.h>

#include <libfdt.h>

#if QEMU_VIRT_HAS_CONSOLE
#include <SerialConsole.h>
#endif

namespace {

//
// PL011: polled, no interrupts. QEMU's model needs no baud setup; the enables are set for real parts.
//
constexpr UINT64 UART_DR = QEMU_VIRT_UART_BASE + 0x00;
constexpr UINT64 UART_FR = QEMU_VIRT_UART_BASE + 0x18;
constexpr UINT64 UART_LCR_H = QEMU_VIRT_UART_BASE + 0x2C;
constexpr UINT64 UART_CR = QEMU_VIRT_UART_BASE + 0x30;
constexpr UINT32 UART_FR_RXFE = 1u << 4;
constexpr UINT32 UART_FR_TXFF = 1u << 5;

// Must run before the first print. The line control value works out to 0x70 and the control value
// to 0x301.
VOID UartInitialize() {
  QemuMmioWrite32(UART_LCR_H, (3u << 5) | (1u << 4)); // 8 bits, FIFOs on
  QemuMmioWrite32(UART_CR, (1u << 9) | (1u << 8) | 1u); // RX, TX, UART enable
}

//
// PSCI through the conduit the tree names.
//
constexpr UINT64 PSCI_SYSTEM_OFF = 0x84000008;
constexpr UINT64 PSCI_SYSTEM_RESET = 0x84000009;
// Set twice by QemuVirtMain: first a guess from the exception level, so that a power-off works
// even without a tree, then the answer from PsciMethodIsSmc.
BOOLEAN mPsciUsesSmc = FALSE;

// The function number goes in x0 and the result comes back in x0. All four registers are in-out
// operands, so the compiler does not assume that x1 to x3 still hold zero after the call.
UINT64 PsciCall(UINT64 Function) {
  register UINT64 X0 __asm__("x0") = Function;
  register UINT64 X1 __asm__("x1") = 0;
  register UINT64 X2 __asm__("x2") = 0;
  register UINT64 X3 __asm__("x3") = 0;
  if (mPsciUsesSmc) {
    __asm__ volatile("smc #0" : "+r"(X0), "+r"(X1), "+r"(X2), "+r"(X3)::"memory");
  } else {
    __asm__ volatile("hvc #0" : "+r"(X0), "+r"(X1), "+r"(X2), "+r"(X3)::"memory");
  }
  return X0;
}

// An interrupt or other wake-up event can end a wfi, so the loop goes back to sleep each time.
[[noreturn]] VOID Halt() {
  for (;;) {
    __asm__ volatile("wfi");
  }
}

//
// The generic timer as the platform clock.
//
UINT64 QemuVirtNow(VOID) {
  // Without the barrier the core could read the counter early, ahead of instructions that come
  // before it in the program.
  __asm__ volatile("isb" ::: "memory");
  // The result is in units of 100 ns. At 62,500,000 Hz a count of 93,750,000 is 1 whole second
  // (10,000,000) plus a remainder of 31,250,000 ticks (5,000,000), giving 15,000,000 or 1.5 s.
  UINT64 Count = QEMU_READ_SYSREG(cntpct_el0);
  UINT64 Frequency = QEMU_READ_SYSREG(cntfrq_el0);
  if (Frequency == 0) {
    return 0;
  }
  // Split so that Count * 10^7 cannot overflow.
  return (Count / Frequency) * 10000000ull + ((Count % Frequency) * 10000000ull) / Frequency;
}

//
// The network controllers on virtio-net: the board's poll points move their frames up.
//
constexpr UINTN QEMU_VIRT_MAX_NICS = 8;
EFI_HANDLE mNics[QEMU_VIRT_MAX_NICS];
UINTN mNicCount = 0;

BOOLEAN PollNics() {
  BOOLEAN Taken = FALSE;
  for (UINTN Index = 0; Index < mNicCount; Index++) {
    if (NetworkControllerPoll(mNics[Index])) {
      Taken = TRUE;
    }
  }
  return Taken;
}

// A frame taken ends the wait at once, so that a lock-step exchange does not sit out the rest of a timer period.
VOID QemuVirtIdle(UINT64 Deadline) {
  if (PollNics()) {
    return;
  }
  while (QemuVirtNow() < Deadline) {
    if ((QemuMmioRead32(UART_FR) & UART_FR_RXFE) == 0 || PollNics()) {
      return;
    }
    __asm__ volatile("yield");
  }
}

//
// The pool heap over the rest of the firmware region.
//
QEMU_POOL_HEAP mHeap;

// The board table's allocator takes no heap argument, so this binds it to mHeap. QemuVirtMain
// initializes that heap before StartPlatform hands the table to the core.
VOID *QemuVirtPoolAllocate(UINTN Size) { return QemuPoolAllocate(&mHeap, Size); }

VOID QemuVirtPoolFree(VOID *Buffer) {
  if (Buffer != nullptr && !QemuPoolFree(&mHeap, Buffer)) {
    QemuPrint("Pool: free of %p, which is no live buffer, ignored\n", Buffer);
  }
}

//
// ImageRun / ImageExit. The status travels in the word after the saved registers.
//
constexpr UINTN JUMP_STATUS_WORD = 32;
static_assert(JUMP_STATUS_WORD >= 21 && JUMP_STATUS_WORD < sizeof(CORE_JUMP_BUFFER) / sizeof(UINT64),
              "QemuVirtJump.S saves 21 words; the status must follow them inside the buffer");

// The first pass through QemuVirtSetJump yields 0 and enters the image. If the image returns, its
// status goes straight back; if QemuVirtImageExit is called, control reappears at the same test
// with 1 and the status is taken from the buffer. The caller sees an ordinary return both ways.
// The exit is valid only while this call is still active, because it resumes this stack frame.
EFI_STATUS QemuVirtImageRun(IN CORE_JUMP_BUFFER *Jump, IN EFI_IMAGE_ENTRY_POINT Entry, IN EFI_HANDLE ImageHandle,
                            IN EFI_SYSTEM_TABLE *SystemTable) {
  if (QemuVirtSetJump(Jump) != 0) {
    // The volatile access forces a real load after the second return, instead of a value the
    // compiler might have kept from before the image ran.
    return static_cast<EFI_STATUS>(*static_cast<volatile UINT64 *>(&Jump->Words[JUMP_STATUS_WORD]));
  }
  return Entry(ImageHandle, SystemTable);
}

[[noreturn]] VOID QemuVirtImageExit(IN CORE_JUMP_BUFFER *Jump, IN EFI_STATUS Status) {
  *static_cast<volatile UINT64 *>(&Jump->Words[JUMP_STATUS_WORD]) = Status;
  // The status cannot serve as the jump value itself: EFI_SUCCESS is 0, which QemuVirtImageRun
  // takes for the first pass.
  QemuVirtLongJump(Jump, 1);
}

EFI_STATUS QemuVirtImageLoad(IN CONST VOID *Buffer, IN UINTN Size, OUT CORE_IMAGE_FORMAT *Format) {
  return CorePeLoaderLoad(Buffer, Size, Format);
}

VOID QemuVirtImageUnload(IN CORE_IMAGE_FORMAT *Format) { CorePeLoaderUnload(Format); }

//
// The variable store: this machine has no persistent storage the firmware owns, so the blob lives in pool for
// the life of the boot.
//
VOID *mVariableBlob = nullptr;
// Meaningful only while mVariableBlob is not null; the two are updated together.
UINTN mVariableSize = 0;

// Hands out a fresh pool copy that is not remembered here, so the caller can change it without
// touching the store. On failure neither output is written.
EFI_STATUS QemuVirtVariableStoreRead(OUT VOID **Blob, OUT UINTN *Size) {
  if (mVariableBlob == nullptr) {
    return EFI_NOT_FOUND;
  }
  VOID *Copy = QemuPoolAllocate(&mHeap, mVariableSize);
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Copy, mVariableBlob, mVariableSize);
  *Blob = Copy;
  *Size = mVariableSize;
  return EFI_SUCCESS;
}

// The new copy is complete before the old blob is freed, so running out of memory leaves the
// stored variables as they were. The price is that the heap must hold both blobs for a moment.
EFI_STATUS QemuVirtVariableStoreWrite(IN CONST VOID *Blob, IN UINTN Size) {
  VOID *Copy = QemuPoolAllocate(&mHeap, Size);
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Copy, Blob, Size);
  if (mVariableBlob != nullptr) {
    QemuPoolFree(&mHeap, mVariableBlob);
  }
  mVariableBlob = Copy;
  mVariableSize = Size;
  return EFI_SUCCESS;
}

//
// PL031: a 32-bit count of seconds, kept as UTC since 1970.
//
constexpr UINT64 RTC_DR = QEMU_VIRT_RTC_BASE + 0x00;
// Writing the load register sets the clock; the current count is read back through RTC_DR.
constexpr UINT64 RTC_LR = QEMU_VIRT_RTC_BASE + 0x08;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian, years from 1970).
INT64 DaysFromCivil(INT64 Year, UINT32 Month, UINT32 Day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  Year -= Month <= 2 ? 1 : 0;
  INT64 Era = Year / 400;
  UINT32 YearOfEra = static_cast<UINT32>(Year - Era * 400);
  // March is month 0 here, and the 153/5 factor reproduces the 31 and 30 day pattern of the
  // months. For 2000-03-01 the day of year is 0.
  UINT32 DayOfYear = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5 + Day - 1;
  UINT32 DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2000-03-01: 5 * 146097 + 0 - 719468 = 11017.
  return Era * 146097 + static_cast<INT64>(DayOfEra) - 719468;
}

// Fills in the day, month and year and leaves the other fields of Time alone.
VOID CivilFromDays(INT64 Days, EFI_TIME *Time) {
  Days += 719468;
  INT64 Era = Days / 146097;
  UINT32 DayOfEra = static_cast<UINT32>(Days - Era * 146097);
  // Takes the leap days out before dividing by 365, so the last day of a leap year does not spill
  // into the next. For 2000-02-29 (day 11016) the era is 4 and DayOfEra 146096: (146096 - 100 + 4
  // - 1) / 365 = 399, which leaves day of year 365, month index 11 and day 29.
  UINT32 YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  UINT32 DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  UINT32 MonthIndex = (5 * DayOfYear + 2) / 153;
  UINT32 Month = MonthIndex < 10 ? MonthIndex + 3 : MonthIndex - 9;
  Time->Day = static_cast<UINT8>(DayOfYear - (153 * MonthIndex + 2) / 5 + 1);
  Time->Month = static_cast<UINT8>(Month);
  Time->Year = static_cast<UINT16>(static_cast<INT64>(YearOfEra) + Era * 400 + (Month <= 2 ? 1 : 0));
}

EFI_STATUS QemuVirtGetTime(OUT EFI_TIME *Time) {
  UINT64 Seconds = QemuMmioRead32(RTC_DR);
  // Clears the fields that are not set below, such as the nanoseconds, and so has to come before
  // CivilFromDays. A count of 90061 seconds becomes 1970-01-02 01:01:01.
  SetMem(Time, sizeof(*Time), 0);
  CivilFromDays(static_cast<INT64>(Seconds / 86400), Time);
  UINT64 OfDay = Seconds % 86400;
  Time->Hour = static_cast<UINT8>(OfDay / 3600);
  Time->Minute = static_cast<UINT8>(OfDay / 60 % 60);
  Time->Second = static_cast<UINT8>(OfDay % 60);
  Time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return EFI_SUCCESS;
}

EFI_STATUS QemuVirtSetTime(IN CONST EFI_TIME *Time) {
  INT64 Days = DaysFromCivil(Time->Year, Time->Month, Time->Day);
  INT64 Seconds = Days * 86400 + Time->Hour * 3600 + Time->Minute * 60 + Time->Second;
  // Tested in 64 bits before the cast below, which would otherwise wrap a later date round to one
  // near 1970. The last value accepted is 2106-02-07 06:28:15.
  if (Seconds < 0 || Seconds > static_cast<INT64>(MAX_UINT32)) {
    return EFI_INVALID_PARAMETER; // outside what the 32-bit counter holds (1970 to 2106)
  }
  QemuMmioWrite32(RTC_LR, static_cast<UINT32>(Seconds));
  return EFI_SUCCESS;
}

// Any type other than shutdown becomes a PSCI system reset; the status and data are not used. A
// successful PSCI call does not come back, so reaching the message means it failed.
VOID QemuVirtResetSystem(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                         IN VOID *ResetData) {
  if (ResetType == EfiResetShutdown) {
    QemuPowerOff();
  }
  PsciCall(PSCI_SYSTEM_RESET);
  QemuPrint("PSCI SYSTEM_RESET failed; halted\n");
  Halt();
}

// Writes the line straight to the UART, so it is not subject to the length limit of QemuPrint.
VOID QemuVirtLog(IN CONST CHAR8 *Line) {
  QemuUartWriteString(Line);
  QemuUartWriteString("\n");
}

CHAR16 mFirmwareVendor[] = u"QemuVirt firmware";
constexpr UINT32 QEMU_VIRT_FIRMWARE_REVISION = 0x00010000;

// The initializers are positional: their order must match the fields of CORE_BOARD.
CONST CORE_BOARD mBoard = {
    QemuVirtPoolAllocate,     QemuVirtPoolFree,    QemuVirtNow,         QemuVirtIdle,
    QemuVirtImageLoad,        QemuVirtImageUnload, QemuVirtImageRun,    QemuVirtImageExit,
    QemuVirtVariableStoreRead, QemuVirtVariableStoreWrite, QemuVirtGetTime, QemuVirtSetTime,
    QemuVirtResetSystem,      QemuVirtLog,         mFirmwareVendor,     QEMU_VIRT_FIRMWARE_REVISION};

//
// The device tree QEMU leaves at the start of RAM.
//
UINT64 ReadCells(CONST fdt32_t *Cells, INT32 Count) {
  // Cells are big-endian, most significant first: {0x1, 0x40000000} reads as 0x140000000. The
  // result has room for two cells, the most FindRam lets through.
  UINT64 Value = 0;
  for (INT32 Index = 0; Index < Count; Index++) {
    Value = (Value << 32) | fdt32_to_cpu(Cells[Index]);
  }
  return Value;
}

// The memory range that holds RamBase (QEMU's RAM is one range there; NUMA machines add more nodes).
BOOLEAN FindRam(CONST VOID *Tree, UINT64 *Base, UINT64 *Size) {
  INT32 AddressCells = fdt_address_cells(Tree, 0);
  INT32 SizeCells = fdt_size_cells(Tree, 0);
  // Also catches the negative error codes of libfdt.
  if (AddressCells < 1 || AddressCells > 2 || SizeCells < 1 || SizeCells > 2) {
    return FALSE;
  }
  // Size in bytes of one address and size pair: 16 when both take two cells.
  INT32 Entry = (AddressCells + SizeCells) * static_cast<INT32>(sizeof(fdt32_t));
  // Each search resumes after the node found last, starting from -1 for the whole tree. The
  // compared length includes the terminating zero, which is part of a string property.
  for (INT32 Node = fdt_node_offset_by_prop_value(Tree, -1, "device_type", "memory", sizeof("memory")); Node >= 0;
       Node = fdt_node_offset_by_prop_value(Tree, Node, "device_type", "memory", sizeof("memory"))) {
    INT32 Length = 0;
    CONST fdt32_t *Reg = static_cast<CONST fdt32_t *>(fdt_getprop(Tree, Node, "reg", &Length));
    // A node without reg is skipped, and an incomplete pair at the end of the property is not
    // read.
    for (INT32 Offset = 0; Reg != nullptr && Offset + Entry <= Length; Offset += Entry) {
      CONST fdt32_t *Cells = Reg + Offset / static_cast<INT32>(sizeof(fdt32_t));
      UINT64 RangeBase = ReadCells(Cells, AddressCells);
      UINT64 RangeSize = ReadCells(Cells + AddressCells, SizeCells);
      if (RangeBase == QEMU_VIRT_RAM_BASE) {
        *Base = RangeBase;
        *Size = RangeSize & ~static_cast<UINT64>(EFI_PAGE_MASK);
        return TRUE;
      }
    }
  }
  return FALSE;
}

// The length test guarantees that the four bytes compared below exist: "smc" and its terminator.
// Another method, such as "hvc", gives FALSE.
BOOLEAN PsciMethodIsSmc(CONST VOID *Tree, UINT32 El) {
  INT32 Node = fdt_path_offset(Tree, "/psci");
  INT32 Length = 0;
  CONST CHAR8 *Method = Node >= 0 ? static_cast<CONST CHAR8 *>(fdt_getprop(Tree, Node, "method", &Length)) : nullptr;
  if (Method == nullptr || Length < 4) {
    // QEMU's own choice: the call goes to the level above the firmware.
    return El == 2;
  }
  return Method[0] == 's' && Method[1] == 'm' && Method[2] == 'c' && Method[3] == 0;
}

// Reports its own failure by name, so callers just pass the status on.
EFI_STATUS Reserve(CONST CHAR8 *What, EFI_MEMORY_TYPE Type, UINT64 Base, UINT64 Length) {
  EFI_STATUS Status = CoreAddMemoryRange(Type, Base, Length, EFI_MEMORY_WB);
  if (EFI_ERROR(Status)) {
    QemuPrint("Cannot reserve the %a at 0x%lx (0x%lx bytes): %r\n", What, Base, Length, Status);
  }
  return Status;
}

// The boot volume QEMU's loader device may have placed after the firmware: reserved and published when its
// header says it is one.
EFI_STATUS AddBootVolume(UINT64 RamEnd) {
  // The header is read in place. This address is inside mapped RAM because QemuVirtMain insists on
  // 512 MiB, which puts the end of RAM at 0x60000000 or higher.
  CONST STORAGE_IMAGE_HEADER *Header = reinterpret_cast<CONST STORAGE_IMAGE_HEADER *>(QEMU_VIRT_VOLUME_BASE);
  if (CompareMem(Header->Magic, STORAGE_IMAGE_MAGIC, sizeof(STORAGE_IMAGE_MAGIC)) != 0) {
    QemuPrint("No boot volume at 0x%lx\n", QEMU_VIRT_VOLUME_BASE);
    return EFI_NOT_FOUND;
  }
  UINT64 Size = Header->ImageSize;
  // For the same reason the subtraction cannot wrap; with 512 MiB the limit is 256 MiB. RamEnd is
  // page aligned, since FindRam rounds the size down, so rounding Size up to a page for the
  // reservation still stays within RAM.
  if (Size < sizeof(STORAGE_IMAGE_HEADER) || Size > RamEnd - QEMU_VIRT_VOLUME_BASE) {
    QemuPrint("Boot volume at 0x%lx: size 0x%lx does not fit in RAM\n", QEMU_VIRT_VOLUME_BASE, Size);
    return EFI_VOLUME_CORRUPTED;
  }
  EFI_STATUS Status =
      Reserve("boot volume", EfiBootServicesData, QEMU_VIRT_VOLUME_BASE, ALIGN_VALUE(Size, EFI_PAGE_SIZE));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  STORAGE_BACKING *Backing = nullptr;
  Status = StorageImageOpenMemory(Header, static_cast<UINTN>(Size), &Backing);
  if (!EFI_ERROR(Status)) {
    Status = StorageAddVolume(Backing, nullptr);
    // Until StorageAddVolume succeeds the backing belongs to this function, which has to close it.
    // The memory reservation stays in place.
    if (EFI_ERROR(Status)) {
      StorageImageClose(Backing);
    }
  }
  if (EFI_ERROR(Status)) {
    QemuPrint("Boot volume at 0x%lx: %r\n", QEMU_VIRT_VOLUME_BASE, Status);
    return Status;
  }
  QemuPrint("Boot volume: %lu KiB at 0x%lx\n", Size / 1024, QEMU_VIRT_VOLUME_BASE);
  return EFI_SUCCESS;
}

// A block device behind the transport becomes a disk; EFI_UNSUPPORTED, said nowhere, when it holds none.
EFI_STATUS AddVirtioDisk(QEMU_VIRTIO_MMIO *Mmio, CONST CHAR8 *Transport) {
  EFI_HANDLE Handle = nullptr;
  CHAR8 Serial[VIRTIO_BLK_ID_BYTES + 1];
  EFI_STATUS Status = QemuVirtioBlkCreate(Mmio, &Handle, Serial);
  if (EFI_ERROR(Status)) {
    if (Status != EFI_UNSUPPORTED || Mmio->Read32(Mmio, VIRTIO_MMIO_DEVICE_ID) == VIRTIO_DEVICE_ID_BLOCK) {
      QemuPrint("virtio-blk at 0x%lx: %r\n", Mmio->Base, Status);
    }
    return Status;
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo));
  QemuPrint("virtio-blk at 0x%lx (%a%a, serial '%a'): %lu blocks of %u bytes\n", Mmio->Base, Transport,
            BlockIo->Media->ReadOnly ? ", read-only" : "", Serial, BlockIo->Media->LastBlock + 1,
            BlockIo->Media->BlockSize);
  return EFI_SUCCESS;
}

// A network device behind the transport becomes a controller with SNP, MNP and ARP on top (the drivers are
// installed with the first one).
EFI_STATUS AddVirtioNic(QEMU_VIRTIO_MMIO *Mmio, CONST CHAR8 *Transport) {
  static BOOLEAN DriversInstalled = FALSE;
  if (mNicCount == QEMU_VIRT_MAX_NICS) {
    QemuPrint("virtio-net at 0x%lx: more than %lu NICs, ignored\n", Mmio->Base, QEMU_VIRT_MAX_NICS);
    return EFI_OUT_OF_RESOURCES;
  }
  if (!DriversInstalled) {
    EFI_STATUS Status = NetworkDriversInstall();
    if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
      QemuPrint("Network drivers: %r\n", Status);
      return Status;
    }
    DriversInstalled = TRUE;
  }
  NETWORK_LINK *Link = nullptr;
  EFI_STATUS Status = QemuVirtioNetCreate(Mmio, &Link);
  if (EFI_ERROR(Status)) {
    QemuPrint("virtio-net at 0x%lx: %r\n", Mmio->Base, Status);
    return Status;
  }
  // The controller owns the link from here on, even when it fails.
  CONST UINT8 *Mac = Link->PermanentAddress.Addr;
  CHAR8 Line[128];
  AsciiSPrint(Line, sizeof(Line), "virtio-net at 0x%lx (%a): MAC %02x:%02x:%02x:%02x:%02x:%02x, link %a\n", Mmio->Base,
              Transport, Mac[0], Mac[1], Mac[2], Mac[3], Mac[4], Mac[5], Link->MediaPresent(Link) ? "up" : "down");
  EFI_HANDLE Handle = nullptr;
  Status = NetworkControllerCreate(Link, 0, &Handle);
  if (EFI_ERROR(Status)) {
    QemuPrint("virtio-net at 0x%lx: network controller: %r\n", Mmio->Base, Status);
    return Status;
  }
  mNics[mNicCount++] = Handle;
  QemuUartWriteString(Line);
  return EFI_SUCCESS;
}

// The virtio-mmio transports the tree lists: block devices become disks, network devices NICs. Interrupts are
// not taken: the drivers poll.
VOID AddVirtioDevices(CONST VOID *Tree) {
  for (INT32 Node = fdt_node_offset_by_compatible(Tree, -1, "virtio,mmio"); Node >= 0;
       Node = fdt_node_offset_by_compatible(Tree, Node, "virtio,mmio")) {
    INT32 Parent = fdt_parent_offset(Tree, Node);
    INT32 AddressCells = Parent >= 0 ? fdt_address_cells(Tree, Parent) : -1;
    INT32 SizeCells = Parent >= 0 ? fdt_size_cells(Tree, Parent) : -1;
    INT32 Length = 0;
    CONST fdt32_t *Reg = static_cast<CONST fdt32_t *>(fdt_getprop(Tree, Node, "reg", &Length));
    if (AddressCells < 1 || AddressCells > 2 || SizeCells < 1 || SizeCells > 2 || Reg == nullptr ||
        Length < (AddressCells + SizeCells) * static_cast<INT32>(sizeof(fdt32_t))) {
      continue;
    }
    UINT64 Base = ReadCells(Reg, AddressCells);
    UINT64 Size = ReadCells(Reg + AddressCells, SizeCells);
    // Only a window inside the device range that the identity map gives device attributes.
    if (Size < VIRTIO_MMIO_WINDOW_SIZE || (Base & 3) != 0 || Base < QEMU_VIRT_DEVICE_BASE ||
        Base > QEMU_VIRT_RAM_BASE - VIRTIO_MMIO_WINDOW_SIZE) {
      QemuPrint("virtio-mmio node at 0x%lx (0x%lx bytes) ignored\n", Base, Size);
      continue;
    }
    // The drivers keep the accessors for as long as their device lives.
    QEMU_VIRTIO_MMIO *Mmio = static_cast<QEMU_VIRTIO_MMIO *>(AllocatePool(sizeof(QEMU_VIRTIO_MMIO)));
    if (Mmio == nullptr) {
      QemuPrint("virtio-mmio at 0x%lx: %r\n", Base, EFI_OUT_OF_RESOURCES);
      return;
    }
    QemuVirtioMmioDirect(Mmio, Base);
    CONST CHAR8 *Transport = Mmio->Read32(Mmio, VIRTIO_MMIO_VERSION) == 2 ? "version 2" : "legacy";
    BOOLEAN Network = Mmio->Read32(Mmio, VIRTIO_MMIO_MAGIC_VALUE) == VIRTIO_MMIO_MAGIC &&
                      Mmio->Read32(Mmio, VIRTIO_MMIO_DEVICE_ID) == VIRTIO_DEVICE_ID_NET;
    EFI_STATUS Status = Network ? AddVirtioNic(Mmio, Transport) : AddVirtioDisk(Mmio, Transport);
    if (EFI_ERROR(Status)) {
      FreePool(Mmio);
    }
  }
}

// Everything between CoreInitialize and the boot manager; an error here is reported and ends the boot.
EFI_STATUS StartPlatform(CONST VOID *Tree, UINT64 RamBase, UINT64 RamSize) {
  EFI_STATUS Status = CoreInitialize(&mBoard, RamBase, RamSize);
  if (EFI_ERROR(Status)) {
    QemuPrint("CoreInitialize: %r\n", Status);
    return Status;
  }
  // The tree goes to the OS with the configuration table, so it must outlive boot services.
  Status = Reserve("device tree", EfiACPIReclaimMemory, QEMU_VIRT_TREE_BASE,
                   ALIGN_VALUE(fdt_totalsize(Tree), EFI_PAGE_SIZE));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 TextEnd = reinterpret_cast<UINT64>(__text_end);
  Status = Reserve("firmware code", EfiBootServicesCode, QEMU_VIRT_FIRMWARE_BASE, TextEnd - QEMU_VIRT_FIRMWARE_BASE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Reserve("firmware data", EfiBootServicesData, TextEnd, QEMU_VIRT_FIRMWARE_END - TextEnd);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CORE_RESOURCE Ram = {EFI_RESOURCE_SYSTEM_MEMORY,
                       EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                           EFI_RESOURCE_ATTRIBUTE_TESTED | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE,
                       RamBase, RamSize};
  Status = CoreSetResourceHobs(&Ram, 1);
  if (EFI_ERROR(Status)) {
    QemuPrint("Resource HOBs: %r\n", Status);
    return Status;
  }
  Status = gBS->InstallConfigurationTable(&gFdtTableGuid, const_cast<VOID *>(Tree));
  if (EFI_ERROR(Status)) {
    QemuPrint("Device tree table: %r\n", Status);
    return Status;
  }
#if QEMU_VIRT_HAS_CONSOLE
  static CONST SERIAL_CONSOLE_PORT Port = {QemuUartReadByte, QemuUartWriteByte};
  Status = SerialConsoleInstall(&Port, nullptr);
  if (EFI_ERROR(Status)) {
    QemuPrint("Serial console: %r\n", Status);
    return Status;
  }
#endif
  // Loaders take their paths as device-path text and their messages from string packages.
  Status = CoreInstallDevicePathProtocols();
  if (EFI_ERROR(Status)) {
    QemuPrint("Device path protocols: %r\n", Status);
    return Status;
  }
  Status = HiiDatabaseInstall();
  if (EFI_ERROR(Status)) {
    QemuPrint("HII database: %r\n", Status);
    return Status;
  }
  Status = HiiBrowserInstall();
  if (EFI_ERROR(Status)) {
    QemuPrint("Form browser: %r\n", Status);
    return Status;
  }
  // A missing or damaged boot volume is reported; the boot manager decides what a boot without one means.
  AddBootVolume(RamBase + RamSize);
  AddVirtioDevices(Tree);
  return EFI_SUCCESS;
}

} // namespace

// Waits without a time limit while the transmit FIFO is full.
VOID QemuUartWriteByte(UINT8 Byte) {
  while ((QemuMmioRead32(UART_FR) & UART_FR_TXFF) != 0) {
  }
  QemuMmioWrite32(UART_DR, Byte);
}

BOOLEAN QemuUartReadByte(UINT8 *Byte) {
  // Checked before the data register, because reading that register takes a byte out of the FIFO.
  // When nothing is waiting, Byte is left unwritten.
  if ((QemuMmioRead32(UART_FR) & UART_FR_RXFE) != 0) {
    return FALSE;
  }
  *Byte = static_cast<UINT8>(QemuMmioRead32(UART_DR) & 0xFF);
  return TRUE;
}

// Sends a carriage return before each line feed, so callers write a plain \n.
VOID QemuUartWriteString(CONST CHAR8 *Text) {
  for (; *Text != 0; Text++) {
    if (*Text == '\n') {
      QemuUartWriteByte('\r');
    }
    QemuUartWriteByte(static_cast<UINT8>(*Text));
  }
}

// The line is formatted on the stack, without the pool, so printing works before the heap exists.
// Output beyond 255 characters is cut off.
VOID QemuPrint(CONST CHAR8 *Format, ...) {
  CHAR8 Line[256];
  VA_LIST Marker;
  VA_START(Marker, Format);
  AsciiVSPrint(Line, sizeof(Line), Format, Marker);
  VA_END(Marker);
  QemuUartWriteString(Line);
}

[[noreturn]] VOID QemuPowerOff(VOID) {
  PsciCall(PSCI_SYSTEM_OFF);
  QemuPrint("PSCI SYSTEM_OFF failed; halted\n");
  Halt();
}

// The order matters: UART first so that failures can be shown, then the PSCI conduit, the tree,
// the size of RAM, the MMU, the heap and finally the core.
extern "C" [[noreturn]] VOID QemuVirtMain(UINT64 CurrentEl) {
  UINT32 El = static_cast<UINT32>(CurrentEl);
  UartInitialize();
  mPsciUsesSmc = El == 2;
  // Stops here instead of powering off, as no PSCI conduit has been established for other levels.
  if (El != 1 && El != 2) {
    QemuPrint("QemuVirt firmware: started at EL%u; only EL1 and EL2 are supported\n", El);
    Halt();
  }
  CONST VOID *Tree = reinterpret_cast<CONST VOID *>(QEMU_VIRT_TREE_BASE);
  // The header has to pass before the other libfdt calls walk the tree.
  INT32 TreeError = fdt_check_header(Tree);
  if (TreeError != 0) {
    QemuPrint("QemuVirt firmware: no valid device tree at 0x%lx (%a)\n", QEMU_VIRT_TREE_BASE, fdt_strerror(TreeError));
    QemuPowerOff();
  }
  mPsciUsesSmc = PsciMethodIsSmc(Tree, El);
  UINT64 RamBase = 0;
  UINT64 RamSize = 0;
  if (!FindRam(Tree, &RamBase, &RamSize)) {
    QemuPrint("QemuVirt firmware: the device tree has no memory at 0x%lx\n", QEMU_VIRT_RAM_BASE);
    QemuPowerOff();
  }
  // The fixed layout depends on this: the firmware region alone ends 256 MiB into RAM, and the
  // boot volume begins there.
  if (RamSize < QEMU_VIRT_RAM_MINIMUM) {
    QemuPrint("QemuVirt firmware: %lu MiB of RAM; at least %lu MiB are needed\n", RamSize >> 20,
              QEMU_VIRT_RAM_MINIMUM >> 20);
    QemuPowerOff();
  }
  QemuMmuEnable(RamBase, RamSize);
  QemuPrint("Identity map on, caches on: SCTLR_EL%u 0x%lx\n", El,
            El == 2 ? QEMU_READ_SYSREG(sctlr_el2) : QEMU_READ_SYSREG(sctlr_el1));

  UINT64 HeapStart = reinterpret_cast<UINT64>(__heap_start);
  // The heap takes what the image and boot stack leave of the firmware region, and must be ready
  // before the core makes its first allocation.
  QemuPoolInitialize(&mHeap, __heap_start, static_cast<UINTN>(QEMU_VIRT_FIRMWARE_END - HeapStart));
  // Registered before StartPlatform and the boot manager, so it is in place before an image is
  // loaded.
  CorePeLoaderSetCacheSync(QemuCacheSyncCode);

  EFI_STATUS Status = StartPlatform(Tree, RamBase, RamSize);
  if (!EFI_ERROR(Status)) {
    QemuPrint("QemuVirt firmware, EL%u, %lu MiB\n", El, RamSize >> 20);
#if QEMU_VIRT_HAS_BOOT_MANAGER
    Status = QemuVirtBootManager();
    QemuPrint("Boot manager returned: %r\n", Status);
#else
    QemuPrint("No boot manager in this build\n");
#endif
  }
  // Reached after a failed start as well as after the boot manager returns, whatever its status.
  QemuPrint("Powering off\n");
  QemuPowerOff();
}
