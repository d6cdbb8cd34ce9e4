// Device tree preparation: every access to the tree goes through libfdt.
#include "KestrelFdt.h"

#include "KestrelArch.h"
#include "KestrelHelper.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Guid/Fdt.h>

#include <limits>

#include <libfdt.h>

namespace {

constexpr UINTN CPU_NODE_NAME_SIZE = 10;
// The arm64 boot protocol: the kernel maps no more of the tree than this.
constexpr UINTN FDT_MAX_SIZE = 0x200000;

BOOLEAN IsReservedType(UINT32 Type) { return Type < 32 && ((KESTREL_FDT_RESERVED_TYPES >> Type) & 1) != 0; }

int SetProperty64(VOID *Fdt, int Node, CONST CHAR8 *Name, UINT64 Value) {
  fdt64_t Cell = cpu_to_fdt64(Value);
  return fdt_setprop(Fdt, Node, Name, &Cell, sizeof(Cell));
}

int SetProperty32(VOID *Fdt, int Node, CONST CHAR8 *Name, UINT32 Value) {
  fdt32_t Cell = cpu_to_fdt32(Value);
  return fdt_setprop(Fdt, Node, Name, &Cell, sizeof(Cell));
}

// Strings go in with their terminator.
int SetPropertyString(VOID *Fdt, int Node, CONST CHAR8 *Name, CONST CHAR8 *Value) {
  UINTN Length = AsciiStrLen(Value) + 1;
  if (Length > static_cast<UINTN>(std::numeric_limits<int>::max())) {
    return -FDT_ERR_NOSPACE;
  }
  return fdt_setprop(Fdt, Node, Name, Value, static_cast<int>(Length));
}

// Whether the property's first string is Expected; the value is never read beyond its length, since a damaged
// tree need not terminate it.
BOOLEAN PropertyStartsWithString(CONST VOID *Fdt, int Node, CONST CHAR8 *Name, CONST CHAR8 *Expected) {
  int Length = 0;
  CONST VOID *Value = fdt_getprop(Fdt, Node, Name, &Length);
  UINTN Needed = AsciiStrLen(Expected) + 1;
  return Value != nullptr && Length >= 0 && static_cast<UINTN>(Length) >= Needed &&
         CompareMem(Value, Expected, Needed) == 0;
}

// The chosen node with the command line and the initial RAM disk. FALSE when there is no chosen node to fill.
BOOLEAN FdtUpdateChosen(VOID *Fdt, CONST CHAR8 *CommandLine, EFI_PHYSICAL_ADDRESS InitrdImage, UINTN InitrdImageSize) {
  int Chosen = fdt_subnode_offset(Fdt, 0, "chosen");
  if (Chosen < 0) {
    Chosen = fdt_add_subnode(Fdt, 0, "chosen");
    if (Chosen < 0) {
      DEBUG((DEBUG_ERROR, "Error on finding 'chosen' node\n"));
      return FALSE;
    }
  }

  DEBUG_CODE_BEGIN();
  int Length = 0;
  CONST CHAR8 *BootArgs = static_cast<CONST CHAR8 *>(fdt_getprop(Fdt, Chosen, "bootargs", &Length));
  if (BootArgs != nullptr && Length > 0) {
    DEBUG((DEBUG_INFO, "BootArg: %.*a\n", static_cast<UINTN>(Length), BootArgs));
  }
  DEBUG_CODE_END();

  if (CommandLine != nullptr && CommandLine[0] != 0) {
    int Err = SetPropertyString(Fdt, Chosen, "bootargs", CommandLine);
    if (Err != 0) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'bootarg' (err:%d)\n", Err));
      // The user typed it; a kernel started without it must not come as a surprise.
      Print(u"Warning: The command line could not be set in the Device Tree (err:%d); the kernel starts without "
            u"it.\n",
            Err);
    }
  }

  if (InitrdImageSize != 0) {
    int Err = SetProperty64(Fdt, Chosen, "linux,initrd-start", InitrdImage);
    if (Err != 0) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'linux,initrd-start' (err:%d)\n", Err));
    }
    Err = SetProperty64(Fdt, Chosen, "linux,initrd-end", InitrdImage + InitrdImageSize);
    if (Err != 0) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'linux,initrd-end' (err:%d)\n", Err));
    }
  }
  return TRUE;
}

// Value as Cells big-endian 32-bit cells at Out; FALSE when it does not fit in them.
BOOLEAN PutCells(UINT8 *Out, int Cells, UINT64 Value) {
  if (Cells < 2 && (Value >> (32 * Cells)) != 0) {
    return FALSE;
  }
  for (int Byte = Cells * 4 - 1; Byte >= 0; Byte--, Out++) {
    *Out = Byte >= 8 ? 0 : static_cast<UINT8>(Value >> (Byte * 8));
  }
  return TRUE;
}

// reg of a region in the root's own cell counts (the devicetree defaults when it gives none); a negative libfdt
// error when they are not valid or cannot hold the region.
int SetMemoryReg(VOID *Fdt, int Memory, UINT64 Start, UINT64 Length) {
  int AddressCells = fdt_address_cells(Fdt, 0);
  if (AddressCells < 0) {
    return AddressCells;
  }
  int SizeCells = fdt_size_cells(Fdt, 0);
  if (SizeCells < 0) {
    return SizeCells;
  }
  if (AddressCells == 0 || SizeCells == 0) {
    return -FDT_ERR_BADNCELLS;
  }
  UINT8 Reg[2 * FDT_MAX_NCELLS * sizeof(fdt32_t)];
  if (!PutCells(Reg, AddressCells, Start) || !PutCells(Reg + AddressCells * 4, SizeCells, Length)) {
    return -FDT_ERR_BADVALUE;
  }
  return fdt_setprop(Fdt, Memory, "reg", Reg, (AddressCells + SizeCells) * 4);
}

// A tree without memory learns about the first system-memory region; one that has a memory node keeps it.
VOID FdtAddMemoryNode(VOID *Fdt) {
  if (fdt_subnode_offset(Fdt, 0, "memory") >= 0) {
    return;
  }
  int Memory = fdt_add_subnode(Fdt, 0, "memory");
  if (Memory < 0) {
    return;
  }
  SetPropertyString(Fdt, Memory, "name", "memory");
  SetPropertyString(Fdt, Memory, "device_type", "memory");

  LIST_ENTRY Regions;
  KestrelCollectMemoryRegions(&Regions);
  if (!IsListEmpty(&Regions)) {
    CONST SYSTEM_MEMORY_REGION *First = BASE_CR(Regions.ForwardLink, SYSTEM_MEMORY_REGION, Link);
    int Err = SetMemoryReg(Fdt, Memory, First->PhysicalStart, First->ResourceLength);
    if (Err != 0) {
      DEBUG((DEBUG_ERROR, "Fail to set new 'memory region' (err:%d)\n", Err));
    }
  }
  KestrelFreeMemoryRegions(&Regions);
}

// One reservation per descriptor of a type the kernel must not use. FALSE when the map's buffer cannot be had.
BOOLEAN FdtAddReservations(VOID *Fdt) {
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  EFI_STATUS Status = gBS->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return TRUE;
  }
  UINTN MapPages = EFI_SIZE_TO_PAGES(MapSize) + 1;
  EFI_PHYSICAL_ADDRESS MapAddress = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, MapPages, &MapAddress))) {
    return FALSE;
  }
  MapSize = EFI_PAGES_TO_SIZE(MapPages);
  Status = gBS->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(static_cast<UINTN>(MapAddress)),
                             &MapKey, &DescriptorSize, &DescriptorVersion);
  // A descriptor smaller than the record would have the walk read past it (and a size of 0 would never move).
  if (!EFI_ERROR(Status) && DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    UINTN Count = MapSize / DescriptorSize;
    CONST UINT8 *Cursor = reinterpret_cast<CONST UINT8 *>(static_cast<UINTN>(MapAddress));
    for (UINTN Index = 0; Index < Count; Index++, Cursor += DescriptorSize) {
      CONST EFI_MEMORY_DESCRIPTOR *Descriptor = reinterpret_cast<CONST EFI_MEMORY_DESCRIPTOR *>(Cursor);
      if (!IsReservedType(Descriptor->Type)) {
        continue;
      }
      UINT64 Size = EFI_PAGES_TO_SIZE(static_cast<UINTN>(Descriptor->NumberOfPages));
      DEBUG((DEBUG_VERBOSE, "Reserved region of type %d [0x%lX, 0x%lX]\n", Descriptor->Type,
             Descriptor->PhysicalStart, Descriptor->PhysicalStart + Size));
      int Err = fdt_add_mem_rsv(Fdt, Descriptor->PhysicalStart, Size);
      if (Err != 0) {
        Print(u"Warning: Fail to add 'memreserve' (err:%d)\n", Err);
      }
    }
  }
  gBS->FreePages(MapAddress, MapPages);
  return TRUE;
}

// cpus and one node per core of the platform's table. FALSE when a cpu node cannot be created.
BOOLEAN FdtUpdateCores(VOID *Fdt, CONST KESTREL_FDT_SETTINGS *Settings) {
  CONST PLATFORM_CORE_TABLE *Table =
      static_cast<CONST PLATFORM_CORE_TABLE *>(KestrelFindConfigurationTable(gST, &gPlatformCoreTableGuid));
  if (Table == nullptr) {
    return TRUE;
  }
  UINT64 Mpidr = Settings->ReadMpidr();
  UINT32 BootCluster = static_cast<UINT32>((Mpidr >> 8) & 0xFF);
  UINT32 BootCore = static_cast<UINT32>(Mpidr & 0xFF);

  int Cpus = fdt_subnode_offset(Fdt, 0, "cpus");
  BOOLEAN CreateMode = Cpus < 0;
  if (CreateMode) {
    Cpus = fdt_add_subnode(Fdt, 0, "cpus");
    if (Cpus >= 0) {
      SetPropertyString(Fdt, Cpus, "name", "cpus");
      SetProperty32(Fdt, Cpus, "#address-cells", 2);
      SetProperty32(Fdt, Cpus, "#size-cells", 0);
    }
  }

  // A table that names entries but no array has none to read.
  UINTN CoreCount = Table->CoreEntries != nullptr ? Table->CoreCount : 0;
  for (UINTN Index = 0; Index < CoreCount; Index++) {
    CONST PLATFORM_CORE_ENTRY *Entry = &Table->CoreEntries[Index];
    UINT64 CoreNumber = (static_cast<UINT64>(Entry->ClusterId) << 8) | Entry->CoreId;
    CHAR8 Name[CPU_NODE_NAME_SIZE];
    AsciiSPrint(Name, sizeof(Name), "cpu@%lx", CoreNumber);

    int Cpu;
    if (CreateMode) {
      // Without cpus there is nowhere to put the node.
      Cpu = Cpus >= 0 ? fdt_add_subnode(Fdt, Cpus, Name) : Cpus;
      if (Cpu < 0) {
        DEBUG((DEBUG_ERROR, "Failed to add the %a node (err:%d)\n", Name, Cpu));
        return FALSE;
      }
      SetPropertyString(Fdt, Cpu, "device_type", "cpu");
      SetProperty64(Fdt, Cpu, "reg", CoreNumber);
    } else {
      Cpu = fdt_subnode_offset(Fdt, Cpus, Name);
      if (Cpu < 0) {
        continue;
      }
    }

    if (Settings->SpinTableEnabled && PropertyStartsWithString(Fdt, Cpu, "enable-method", "spin-table")) {
      int Err = SetProperty64(Fdt, Cpu, "cpu-release-addr", Entry->MailboxAddress);
      if (Err != 0) {
        DEBUG((DEBUG_ERROR, "Fail to set 'cpu-release-addr' of %a (err:%d)\n", Name, Err));
      }
      if (Entry->ClusterId != BootCluster || Entry->CoreId != BootCore) {
        Err = SetPropertyString(Fdt, Cpu, "status", "disabled");
        if (Err != 0) {
          DEBUG((DEBUG_ERROR, "Fail to set 'status' of %a (err:%d)\n", Name, Err));
        }
      }
    }
  }
  return TRUE;
}

// libfdt's header check lets the reservation map, the structure and the strings overlap, and fdt_open_into
// then moves them with a negative length; a tree read from a file must be refused before that.
int FdtCheckBlocks(CONST VOID *Fdt) {
  int Reservations = fdt_num_mem_rsv(Fdt);
  if (Reservations < 0) {
    return Reservations;
  }
  struct BLOCK {
    UINT64 Start;
    UINT64 Size;
  } Blocks[] = {
      {fdt_off_mem_rsvmap(Fdt), (static_cast<UINT64>(Reservations) + 1) * sizeof(struct fdt_reserve_entry)},
      {fdt_off_dt_struct(Fdt), fdt_version(Fdt) >= 17 ? fdt_size_dt_struct(Fdt) : 0},
      {fdt_off_dt_strings(Fdt), fdt_size_dt_strings(Fdt)},
  };
  for (UINTN First = 0; First < ARRAY_SIZE(Blocks); First++) {
    for (UINTN Second = First + 1; Second < ARRAY_SIZE(Blocks); Second++) {
      CONST BLOCK &A = Blocks[First];
      CONST BLOCK &B = Blocks[Second];
      if (A.Start < B.Start + B.Size && B.Start < A.Start + A.Size) {
        return -FDT_ERR_BADLAYOUT;
      }
    }
  }
  return 0;
}

// libfdt walks the structure tag by tag and trusts each property's length: one whose length takes the walk back
// to its own tag (0xFFFFFFF4) makes every later lookup loop for ever. One walk here finds that before any lookup.
int FdtCheckStructure(CONST VOID *Fdt) {
  int Next = 0;
  for (;;) {
    const int Offset = Next;
    if (fdt_next_tag(Fdt, Offset, &Next) == FDT_END) {
      return 0;
    }
    if (Next <= Offset) {
      return -FDT_ERR_BADSTRUCTURE;
    }
  }
}

} // namespace

UINTN KestrelFdtCopyPages(IN CONST KESTREL_FDT_SETTINGS *Settings, IN UINTN TotalSize,
                          IN CONST CHAR8 *CommandLine OPTIONAL) {
  // The command line and the reservations get room of their own on top of the room for the other edits, so
  // that they fit wherever the copy's start lands after its alignment: one reservation per descriptor of the map
  // as it is now, and a few for the descriptors it gains meanwhile (the copy, the map's own buffer).
  UINTN CommandLineSize = CommandLine != nullptr && CommandLine[0] != 0 ? AsciiStrSize(CommandLine) : 0;
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  UINTN ReservationRoom = 0;
  if (gBS->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion) == EFI_BUFFER_TOO_SMALL &&
      DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    ReservationRoom = (MapSize / DescriptorSize + 8) * sizeof(struct fdt_reserve_entry);
  }
  return EFI_SIZE_TO_PAGES(Settings->Alignment + Settings->ExtraRoom + TotalSize + CommandLineSize + ReservationRoom);
}

EFI_STATUS KestrelPrepareFdtWithSettings(IN CONST KESTREL_FDT_SETTINGS *Settings, IN UINT64 SystemMemoryBase,
                                         IN CONST CHAR8 *CommandLine OPTIONAL, IN EFI_PHYSICAL_ADDRESS InitrdImage,
                                         IN UINTN InitrdImageSize, IN OUT EFI_PHYSICAL_ADDRESS *FdtBlobBase,
                                         IN OUT UINTN *FdtBlobSize) {
  if (Settings == nullptr || Settings->ReadMpidr == nullptr || FdtBlobBase == nullptr || FdtBlobSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CONST VOID *Source = reinterpret_cast<CONST VOID *>(static_cast<UINTN>(*FdtBlobBase));
  UINTN LoadedSize = *FdtBlobSize;

  // The header itself must have been loaded before libfdt may look at it.
  int Err = LoadedSize < sizeof(struct fdt_header) ? -FDT_ERR_TRUNCATED : fdt_check_header(Source);
  if (Err != 0) {
    Print(u"ERROR: Device Tree header not valid (err:%d)\n", Err);
    return EFI_INVALID_PARAMETER;
  }
  UINTN TotalSize = fdt_totalsize(Source);
  if (TotalSize > LoadedSize) {
    Print(u"ERROR: Incomplete FDT. Only %d/%d bytes have been loaded.\n", static_cast<INT32>(LoadedSize),
          static_cast<INT32>(TotalSize));
    return EFI_INVALID_PARAMETER;
  }
  if (TotalSize > FDT_MAX_SIZE) {
    Print(u"ERROR: Device Tree of %lu bytes is larger than the 2 MiB a kernel accepts.\n",
          static_cast<UINT64>(TotalSize));
    return EFI_INVALID_PARAMETER;
  }
  Err = FdtCheckBlocks(Source);
  if (Err == 0) {
    Err = FdtCheckStructure(Source);
  }
  if (Err != 0) {
    Print(u"ERROR: Device Tree header not valid (err:%d)\n", Err);
    return EFI_INVALID_PARAMETER;
  }

  UINTN Pages = KestrelFdtCopyPages(Settings, TotalSize, CommandLine);
  EFI_PHYSICAL_ADDRESS Allocation = 0;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Settings->LoadWindow != 0) {
    // A base near the top of the address space must not wrap the window round to low memory.
    UINT64 Limit = SystemMemoryBase > MAX_UINT64 - Settings->LoadWindow ? MAX_UINT64
                                                                        : SystemMemoryBase + Settings->LoadWindow;
    Allocation = Limit - 1;
    Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, Pages, &Allocation);
    if (EFI_ERROR(Status)) {
      DEBUG((DEBUG_WARN,
             "Warning: Failed to load FDT below address 0x%lX (%r). Will try again at a random address anywhere.\n",
             Limit, Status));
    }
  }
  BOOLEAN Edited = FALSE;
  if (EFI_ERROR(Status)) {
    Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Allocation);
    if (!EFI_ERROR(Status)) {
      DEBUG((DEBUG_WARN,
             "WARNING: Loaded FDT at random address 0x%lX.\nWARNING: There is a risk of accidental overwriting by "
             "other code/data.\n",
             Allocation));
    }
  }

  VOID *Copy = nullptr;
  if (!EFI_ERROR(Status)) {
    EFI_PHYSICAL_ADDRESS CopyStart = Allocation;
    if (Settings->Alignment != 0) {
      CopyStart = (Allocation + Settings->Alignment - 1) / Settings->Alignment * Settings->Alignment;
    }
    // The edits may use all of the allocation beyond the copy's start, but never more than a kernel takes.
    UINT64 Capacity = MIN<UINT64>(Allocation + EFI_PAGES_TO_SIZE(Pages) - CopyStart, FDT_MAX_SIZE);
    Copy = reinterpret_cast<VOID *>(static_cast<UINTN>(CopyStart));
    Err = fdt_open_into(Source, Copy, static_cast<int>(Capacity));
    if (Err != 0) {
      DEBUG((DEBUG_ERROR, "fdt_open_into(): %a\n", fdt_strerror(Err)));
    } else if (FdtUpdateChosen(Copy, CommandLine, InitrdImage, InitrdImageSize)) {
      FdtAddMemoryNode(Copy);
      Edited = FdtAddReservations(Copy) && FdtUpdateCores(Copy, Settings);
    }
  }

  if (!Edited) {
    // The kernel boots with the tree as it was loaded.
    if (Copy != nullptr) {
      gBS->FreePages(Allocation, Pages);
    }
    *FdtBlobSize = TotalSize;
    return EFI_SUCCESS;
  }

  if (Source != KestrelFindConfigurationTable(gST, &gFdtTableGuid)) {
    gBS->FreePages(*FdtBlobBase, EFI_SIZE_TO_PAGES(LoadedSize));
  }
  fdt_pack(Copy);
  *FdtBlobBase = static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<UINTN>(Copy));
  *FdtBlobSize = fdt_totalsize(Copy);
  return EFI_SUCCESS;
}

EFI_STATUS KestrelPrepareFdt(IN UINT64 SystemMemoryBase, IN CONST CHAR8 *CommandLine OPTIONAL,
                             IN EFI_PHYSICAL_ADDRESS InitrdImage, IN UINTN InitrdImageSize,
                             IN OUT EFI_PHYSICAL_ADDRESS *FdtBlobBase, IN OUT UINTN *FdtBlobSize) {
  CONST KESTREL_FDT_SETTINGS Settings = {FdtAlignment, FdtLoadWindow, FdtExtraRoom, SpinTableEnabled,
                                         KestrelArchReadMpidr};
  return KestrelPrepareFdtWithSettings(&Settings, SystemMemoryBase, CommandLine, InitrdImage, InitrdImageSize,
                                       FdtBlobBase, FdtBlobSize);
}
