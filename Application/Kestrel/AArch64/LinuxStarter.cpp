// The kernel start on AArch64: load, place, prepare the tree, wake the other cores, leave boot services, turn
// caches and MMU off and jump.
#include "LinuxStarter.h"

#include "KestrelArch.h"
#include "KestrelFdt.h"
#include "KestrelHelper.h"

#include <Library/BaseMemoryLib.h>
#include <Library/BdsLib.h>
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Guid/Fdt.h>

CONST UINT32 StarterSecondaryCoreTrampoline[STARTER_TRAMPOLINE_SIZE / 4] = {
    0xD2800000, //  0: mov  x0, #0
    0xD2800001, //  4: mov  x1, #0
    0xD2800002, //  8: mov  x2, #0
    0xD2800003, // 12: mov  x3, #0
    0xD53800A4, // 16: mrs  x4, mpidr_el1
    0xD3401C85, // 20: ubfx x5, x4, #0, #8        Aff0
    0xD3483C86, // 24: ubfx x6, x4, #8, #8        Aff1
    0x8B0608A5, // 28: add  x5, x5, x6, lsl #2   index = Aff0 + 4 * Aff1
    0x58000146, // 32: ldr  x6, 72               slot 0
    0x8B050CC6, // 36: add  x6, x6, x5, lsl #3
    0xF94000C4, // 40: ldr  x4, [x6]
    0xB5000064, // 44: cbnz x4, 56
    0xD503205F, // 48: wfe
    0x17FFFFFD, // 52: b    40
    0xD61F0080, // 56: br   x4
    0xD503201F, // 60: nop
    0xD503201F, // 64: nop
    0xD503201F, // 68: nop
    static_cast<UINT32>(STARTER_TRAMPOLINE_PLACEHOLDER),
    static_cast<UINT32>(STARTER_TRAMPOLINE_PLACEHOLDER >> 32),
};
static_assert(sizeof(StarterSecondaryCoreTrampoline) == STARTER_TRAMPOLINE_SIZE);

namespace {

constexpr UINT64 KERNEL_FALLBACK_WINDOW = 0x08000000;
constexpr UINTN ARM64_HEADER_SIZE = 64;
constexpr UINT32 ARM64_MAGIC = 0x644D5241; // "ARM\x64"
constexpr UINT64 GIC_DISTRIBUTOR_SGIR = 0xF00;

UINT32 ReadLe32(CONST UINT8 *Bytes) {
  return static_cast<UINT32>(Bytes[0]) | static_cast<UINT32>(Bytes[1]) << 8 | static_cast<UINT32>(Bytes[2]) << 16 |
         static_cast<UINT32>(Bytes[3]) << 24;
}

UINT64 ReadLe64(CONST UINT8 *Bytes) { return ReadLe32(Bytes) | static_cast<UINT64>(ReadLe32(Bytes + 4)) << 32; }

UINT32 ReadBe32(CONST UINT8 *Bytes) {
  return static_cast<UINT32>(Bytes[0]) << 24 | static_cast<UINT32>(Bytes[1]) << 16 |
         static_cast<UINT32>(Bytes[2]) << 8 | static_cast<UINT32>(Bytes[3]);
}

VOID *AddressToPointer(EFI_PHYSICAL_ADDRESS Address) { return reinterpret_cast<VOID *>(static_cast<UINTN>(Address)); }

// Pages the loader holds, released on the failure paths.
struct STARTER_PAGES {
  EFI_PHYSICAL_ADDRESS Base;
  UINTN Pages;
};

VOID ReleasePages(STARTER_PAGES *Range) {
  if (Range->Pages != 0) {
    gBS->FreePages(Range->Base, Range->Pages);
    Range->Pages = 0;
  }
}

EFI_STATUS AllocateRange(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, EFI_PHYSICAL_ADDRESS Base, UINTN Pages,
                         STARTER_PAGES *Range) {
  EFI_PHYSICAL_ADDRESS Address = Base;
  EFI_STATUS Status = gBS->AllocatePages(Type, MemoryType, Pages, &Address);
  if (!EFI_ERROR(Status)) {
    Range->Base = Address;
    Range->Pages = Pages;
  }
  return Status;
}

// The kernel as the boot protocol wants it: the Image (after a legacy header, if any) TextOffset above a 2 MiB
// boundary, with ReserveSize bytes from the file's start owned by the loader. Extends the loaded allocation when
// the image fits where it is or just above; otherwise copies it into a fresh block large enough to be aligned
// inside. The destination is never below the loaded address.
EFI_STATUS PlaceKernel(STARTER_PAGES *Kernel, STARTER_PAGES *Extension, EFI_PHYSICAL_ADDRESS *KernelBase,
                       UINTN FileSize, CONST STARTER_KERNEL_LAYOUT *Layout) {
  EFI_PHYSICAL_ADDRESS Loaded = *KernelBase;
  EFI_PHYSICAL_ADDRESS Destination =
      StarterKernelDestination(Loaded + Layout->HeaderSize, Layout->TextOffset) - Layout->HeaderSize;
  EFI_PHYSICAL_ADDRESS Owned = Kernel->Base + EFI_PAGES_TO_SIZE(Kernel->Pages);
  EFI_PHYSICAL_ADDRESS End = ALIGN_VALUE(Destination + Layout->ReserveSize, EFI_PAGE_SIZE);
  EFI_STATUS Status = EFI_SUCCESS;
  if (End > Owned) {
    // Behind a legacy header the destination need not be page aligned; the page that holds it is taken.
    EFI_PHYSICAL_ADDRESS Start = Destination > Owned ? Destination & ~static_cast<UINT64>(EFI_PAGE_MASK) : Owned;
    Status = AllocateRange(AllocateAddress, EfiBootServicesCode, Start, EFI_SIZE_TO_PAGES(End - Start), Extension);
  }
  if (!EFI_ERROR(Status)) {
    if (Destination != Loaded) {
      CopyMem(AddressToPointer(Destination), AddressToPointer(Loaded), FileSize);
    }
    *KernelBase = Destination;
    return EFI_SUCCESS;
  }

  STARTER_PAGES Block = {};
  UINTN Pages = EFI_SIZE_TO_PAGES(Layout->ReserveSize + Layout->TextOffset + STARTER_KERNEL_ALIGNMENT);
  Status = AllocateRange(AllocateAnyPages, EfiBootServicesCode, 0, Pages, &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Destination = StarterKernelDestination(Block.Base + Layout->HeaderSize, Layout->TextOffset) - Layout->HeaderSize;
  CopyMem(AddressToPointer(Destination), AddressToPointer(Loaded), FileSize);
  ReleasePages(Kernel);
  *Kernel = Block;
  *KernelBase = Destination;
  return EFI_SUCCESS;
}

// The firmware's own tree, from its configuration table.
EFI_STATUS FirmwareFdt(EFI_PHYSICAL_ADDRESS *Base, UINTN *Size) {
  CONST UINT8 *Tree = static_cast<CONST UINT8 *>(KestrelFindConfigurationTable(gST, &gFdtTableGuid));
  if (Tree == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Base = reinterpret_cast<UINTN>(Tree);
  *Size = ReadBe32(Tree + 4);
  return EFI_SUCCESS;
}

// Reserves a page of its own for the start code (runtime code, so that the memory map and the tree keep the
// kernel off it), below the window where the loader keeps its images, since the platform's release registers
// take 32 bits of its address. Copies the start code there and points every published core at it. A page that
// cannot be reserved is not written: the cores are then left where the platform holds them.
VOID InstallTrampoline(UINT64 SystemMemoryBase, STARTER_PAGES *Trampoline) {
  EFI_PHYSICAL_ADDRESS Limit = KestrelMemoryAddressAdd(SystemMemoryBase, KERNEL_FALLBACK_WINDOW);
  if (Limit != MAX_UINT64) {
    Limit--;
  }
  EFI_STATUS Status = AllocateRange(AllocateMaxAddress, EfiRuntimeServicesCode, Limit, 1, Trampoline);
  if (EFI_ERROR(Status)) {
    Print(u"Warning: Failed to reserve the memory required for the secondary cores at 0x%lX, Status = %r\n", Limit,
          Status);
    return;
  }
  EFI_PHYSICAL_ADDRESS Address = Trampoline->Base;
  UINT8 *Code = static_cast<UINT8 *>(AddressToPointer(Address));
  CopyMem(Code, StarterSecondaryCoreTrampoline, STARTER_TRAMPOLINE_SIZE);
  UINT64 *Slots = reinterpret_cast<UINT64 *>(Code + STARTER_TRAMPOLINE_SIZE);
  UINT64 SlotZero = Address + STARTER_TRAMPOLINE_SIZE;
  CopyMem(Code + STARTER_TRAMPOLINE_LITERAL, &SlotZero, sizeof(SlotZero));

  constexpr UINTN MaxSlots = (EFI_PAGE_SIZE - STARTER_TRAMPOLINE_SIZE) / sizeof(UINT64);
  // Every core table the platform lists takes part, each counting its slots from 0.
  for (UINTN Index = 0; gST != nullptr && Index < gST->NumberOfTableEntries; Index++) {
    if (!CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &gPlatformCoreTableGuid)) {
      continue;
    }
    PLATFORM_CORE_TABLE *Table = static_cast<PLATFORM_CORE_TABLE *>(gST->ConfigurationTable[Index].VendorTable);
    // A table that names entries but no array has none to point anywhere.
    if (Table == nullptr || Table->CoreEntries == nullptr) {
      continue;
    }
    // Slots beyond the reserved page would be memory the loader does not own.
    UINTN Count = Table->CoreCount < MaxSlots ? Table->CoreCount : MaxSlots;
    for (UINTN Core = 0; Core < Count; Core++) {
      PLATFORM_CORE_ENTRY *CoreEntry = &Table->CoreEntries[Core];
      KestrelArchMmioWrite32(CoreEntry->MailboxAddress, static_cast<UINT32>(Address));
      CoreEntry->MailboxAddress = SlotZero + Core * sizeof(UINT64);
      Slots[Core] = 0;
    }
  }
  KestrelArchCleanDataCache();
}

} // namespace

BOOLEAN StarterHasLegacyHeader(IN CONST VOID *Image, IN UINTN Size) {
  return Size >= STARTER_LEGACY_HEADER_SIZE && ReadLe32(static_cast<CONST UINT8 *>(Image)) == STARTER_LEGACY_MAGIC;
}

VOID StarterKernelLayout(IN CONST VOID *Image, IN UINTN FileSize, OUT STARTER_KERNEL_LAYOUT *Layout) {
  Layout->HeaderSize = StarterHasLegacyHeader(Image, FileSize) ? STARTER_LEGACY_HEADER_SIZE : 0;
  Layout->TextOffset = STARTER_DEFAULT_TEXT_OFFSET;
  Layout->ReserveSize = FileSize;
  if (FileSize - Layout->HeaderSize < ARM64_HEADER_SIZE) {
    return;
  }
  CONST UINT8 *Header = static_cast<CONST UINT8 *>(Image) + Layout->HeaderSize;
  if (ReadLe32(Header + 56) != ARM64_MAGIC) {
    return;
  }
  UINT64 TextOffset = ReadLe64(Header + 8);
  UINT64 ImageSize = ReadLe64(Header + 16);
  // A text_offset that is not whole pages (or beyond a 2 MiB block) cannot be honoured; such a header is ignored.
  if (ImageSize == 0 || (TextOffset & EFI_PAGE_MASK) != 0 || TextOffset >= STARTER_KERNEL_ALIGNMENT ||
      ImageSize > MAX_UINT64 / 2) {
    return;
  }
  Layout->TextOffset = TextOffset;
  if (Layout->HeaderSize + ImageSize > Layout->ReserveSize) {
    Layout->ReserveSize = Layout->HeaderSize + ImageSize;
  }
}

UINT64 StarterKernelDestination(IN UINT64 Address, IN UINT64 TextOffset) {
  if (Address >= TextOffset && ((Address - TextOffset) & (STARTER_KERNEL_ALIGNMENT - 1)) == 0) {
    return Address;
  }
  return ALIGN_VALUE(Address, STARTER_KERNEL_ALIGNMENT) + TextOffset;
}

EFI_STATUS StarterBootWithFdtWithSettings(IN CONST STARTER_SETTINGS *Settings, IN UINT64 SystemMemoryBase,
                                          IN CONST EFI_DEVICE_PATH_PROTOCOL *LinuxKernelDevicePath,
                                          IN CONST EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath OPTIONAL,
                                          IN CONST EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath OPTIONAL,
                                          IN CONST CHAR8 *CommandLine OPTIONAL) {
  STARTER_PAGES Kernel = {};
  STARTER_PAGES KernelExtension = {};
  STARTER_PAGES Initrd = {};
  STARTER_PAGES Fdt = {};
  STARTER_PAGES Trampoline = {};

  // 1. The kernel: where the boot protocol puts a text_offset 0x80000 image, else anywhere below the window.
  EFI_PHYSICAL_ADDRESS KernelBase = KestrelMemoryAddressAdd(SystemMemoryBase, STARTER_DEFAULT_TEXT_OFFSET);
  UINTN KernelSize = 0;
  EFI_STATUS Status = BdsFileLoad(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(LinuxKernelDevicePath), AllocateAddress,
                                  &KernelBase, &KernelSize);
  if (EFI_ERROR(Status)) {
    KernelBase = KestrelMemoryAddressAdd(SystemMemoryBase, KERNEL_FALLBACK_WINDOW);
    Status = BdsFileLoad(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(LinuxKernelDevicePath), AllocateMaxAddress,
                         &KernelBase, &KernelSize);
  }
  if (EFI_ERROR(Status)) {
    Print(u"ERROR: Did not find Linux kernel (%r).\n", Status);
    return Status;
  }
  Kernel = {KernelBase, EFI_SIZE_TO_PAGES(KernelSize)};

  // 2. Its place.
  STARTER_KERNEL_LAYOUT Layout;
  StarterKernelLayout(AddressToPointer(KernelBase), KernelSize, &Layout);
  Status = PlaceKernel(&Kernel, &KernelExtension, &KernelBase, KernelSize, &Layout);
  if (EFI_ERROR(Status)) {
    Print(u"ERROR: Did not find Linux kernel (%r).\n", Status);
    ReleasePages(&Kernel);
    return Status;
  }

  // 3. The initial RAM disk.
  EFI_PHYSICAL_ADDRESS InitrdStart = 0;
  UINTN InitrdLength = 0;
  if (InitrdDevicePath != nullptr) {
    EFI_PHYSICAL_ADDRESS InitrdBase = KestrelMemoryAddressAdd(SystemMemoryBase, KERNEL_FALLBACK_WINDOW);
    UINTN InitrdSize = 0;
    Status = BdsFileLoad(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(InitrdDevicePath), AllocateMaxAddress, &InitrdBase,
                         &InitrdSize);
    if (Status == EFI_OUT_OF_RESOURCES) {
      Status = BdsFileLoad(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(InitrdDevicePath), AllocateAnyPages, &InitrdBase,
                           &InitrdSize);
    }
    if (EFI_ERROR(Status)) {
      Print(u"ERROR: Did not find initrd image (%r).\n", Status);
      ReleasePages(&KernelExtension);
      ReleasePages(&Kernel);
      return Status;
    }
    Initrd = {InitrdBase, EFI_SIZE_TO_PAGES(InitrdSize)};
    InitrdStart = InitrdBase;
    InitrdLength = InitrdSize;
    if (StarterHasLegacyHeader(AddressToPointer(InitrdBase), InitrdSize)) {
      InitrdStart += STARTER_LEGACY_HEADER_SIZE;
      InitrdLength -= STARTER_LEGACY_HEADER_SIZE;
    }
  }

  // 4. The device tree.
  EFI_PHYSICAL_ADDRESS FdtBase = 0;
  UINTN FdtSize = 0;
  if (FdtDevicePath == nullptr) {
    Status = FirmwareFdt(&FdtBase, &FdtSize);
    if (EFI_ERROR(Status)) {
      Print(u"ERROR: Did not get the Device Tree blob (%r).\n", Status);
    }
  } else {
    FdtBase = KestrelMemoryAddressAdd(SystemMemoryBase, KERNEL_FALLBACK_WINDOW);
    Status = BdsFileLoad(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(FdtDevicePath), AllocateMaxAddress, &FdtBase,
                         &FdtSize);
    if (EFI_ERROR(Status)) {
      Print(u"ERROR: Did not find Device Tree blob (%r).\n", Status);
    } else {
      Fdt = {FdtBase, EFI_SIZE_TO_PAGES(FdtSize)};
    }
  }
  if (EFI_ERROR(Status)) {
    ReleasePages(&Initrd);
    ReleasePages(&KernelExtension);
    ReleasePages(&Kernel);
    return Status;
  }

  // The machine is looked for while boot services are certainly there.
  Status = KestrelArchInitialize();
  if (EFI_ERROR(Status)) {
    ReleasePages(&Fdt);
    ReleasePages(&Initrd);
    ReleasePages(&KernelExtension);
    ReleasePages(&Kernel);
    return Status;
  }

  // 6. The secondary cores' start code.
  if (Settings->SpinTableEnabled) {
    InstallTrampoline(SystemMemoryBase, &Trampoline);
  }

  // 7. The tree edit. On success the prepared copy is the kernel's and the source pages are already released.
  KESTREL_FDT_SETTINGS FdtSettings = {FdtAlignment, FdtLoadWindow, FdtExtraRoom, Settings->SpinTableEnabled,
                                      KestrelArchReadMpidr};
  Status = KestrelPrepareFdtWithSettings(&FdtSettings, SystemMemoryBase, CommandLine, InitrdStart, InitrdLength,
                                         &FdtBase, &FdtSize);
  if (EFI_ERROR(Status)) {
    Print(u"ERROR: Can not load Linux kernel with Device Tree. Status=0x%X\n", Status);
    ReleasePages(&Trampoline);
    ReleasePages(&Fdt);
    ReleasePages(&Initrd);
    ReleasePages(&KernelExtension);
    ReleasePages(&Kernel);
    return Status;
  }

  // 8. Every other core gets the wake-up interrupt (target list filter 1: all but this one).
  KestrelArchMmioWrite32(Settings->GicDistributorBase + GIC_DISTRIBUTOR_SGIR,
                         (1u << 24) | (0x0Eu << 16) | Settings->GicWakeSgiId);

  // 9. No boot service from here on.
  Status = BdsLeaveBootServices(gImageHandle);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "ERROR: Can not shutdown UEFI boot services. Status=0x%X\n", Status));
    return Status;
  }

  // 10. to 13.
  UINT64 Entry = KernelBase + Layout.HeaderSize;
  KestrelArchDisableCachesAndMmu();
  if (Settings->PerfSummaryEnabled) {
    KestrelPrintPerformance(Settings->DebugSerialBase);
  }
  KestrelArchStartKernel(Entry, FdtBase, 0, 0, 0, KernelBase, KernelSize);
}

EFI_STATUS StarterBootWithFdt(IN UINT64 SystemMemoryBase, IN CONST EFI_DEVICE_PATH_PROTOCOL *LinuxKernelDevicePath,
                              IN CONST EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath OPTIONAL,
                              IN CONST EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath OPTIONAL,
                              IN CONST CHAR8 *CommandLine OPTIONAL) {
  return StarterBootWithFdtWithSettings(&StarterBuildSettings, SystemMemoryBase, LinuxKernelDevicePath,
                                        InitrdDevicePath, FdtDevicePath, CommandLine);
}

EFI_STATUS StarterBootWithAtags(IN UINT64 SystemMemoryBase, IN CONST EFI_DEVICE_PATH_PROTOCOL *LinuxKernelDevicePath,
                                IN CONST EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath OPTIONAL,
                                IN CONST CHAR8 *CommandLine OPTIONAL, IN UINTN MachineType) {
  return EFI_UNSUPPORTED;
}
