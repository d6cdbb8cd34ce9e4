// Configuration tables, the HOB list, the DXE services (a GCD memory space map and the dispatcher), and the
// runtime services other than the variables: time, the monotonic count and reset.
#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Uefi/Guid/HobList.h>
#include <Uefi/Pi/Hob.h>

namespace {

// Set at the very start of CoreTableInit and cleared at the end of CoreTableShutdown. Scheduling,
// dispatching and the rebuilding of the HOB list refuse to run while it is FALSE.
BOOLEAN mTableReady = FALSE;

VOID *PagesToPointer(EFI_PHYSICAL_ADDRESS Address) { return reinterpret_cast<VOID *>(static_cast<UINTN>(Address)); }

//
// Configuration tables. The array lives in runtime-services data pages: the OS reads it after boot services
// are gone.
//
EFI_CONFIGURATION_TABLE *mConfigTable = nullptr;
// Entries in use. They stay packed in slots 0 to mConfigCount - 1, and the slots after them are
// kept zeroed.
UINTN mConfigCount = 0;
// Size of the array in pages. Zero means there is no array yet, which makes the first installation
// allocate one.
UINTN mConfigPages = 0;

// Has to follow every change of the array's address or count, since the system table holds copies
// of both. The checksum comes last because it covers those two fields.
VOID PublishConfigTable() {
  gCoreSystemTable.ConfigurationTable = mConfigTable;
  gCoreSystemTable.NumberOfTableEntries = mConfigCount;
  CoreUpdateTableCrc(&gCoreSystemTable.Hdr, sizeof(gCoreSystemTable));
}

// Doubles the array by moving it to new pages. With 24-byte entries one page holds 170 of them
// (4080 bytes), so the 171st needs 4104 bytes and moves the table to two pages. On failure the old
// array stays in use. The system table still has the old address on return, so the caller must run
// PublishConfigTable.
EFI_STATUS GrowConfigTable() {
  UINTN Pages = mConfigPages == 0 ? 1 : mConfigPages * 2;
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Status = CoreAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, Pages, &Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Table = static_cast<EFI_CONFIGURATION_TABLE *>(PagesToPointer(Address));
  ZeroMem(Table, EFI_PAGES_TO_SIZE(Pages));
  if (mConfigTable != nullptr) {
    CopyMem(Table, mConfigTable, mConfigCount * sizeof(EFI_CONFIGURATION_TABLE));
    CoreFreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(mConfigTable), mConfigPages);
  }
  mConfigTable = Table;
  mConfigPages = Pages;
  return EFI_SUCCESS;
}

//
// The HOB list: a hand-off table, an allocation HOB for the list's own pages, one resource descriptor for
// each range of the machine, the end HOB. It is rebuilt, never edited in place.
//
EFI_PHYSICAL_ADDRESS mHobList = 0;
// Zero means that no list of ours is installed, so there is nothing to free when a new one
// replaces it.
UINTN mHobPages = 0;

// What CoreTableInit reports for the machine's RAM. Resources passed to CoreSetResourceHobs bring
// their own attributes instead.
constexpr UINT32 RAM_RESOURCE_ATTRIBUTES =
    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED |
    EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;

// Writes one zeroed HOB at Cursor and moves Cursor past it, so consecutive calls lay the list out
// without gaps. The caller must have reserved the room. The cast to the generic header relies on
// every HOB type starting with one.
template <typename HOB> HOB *PlaceHob(UINT8 *&Cursor, UINT16 Type) {
  static_assert(sizeof(HOB) % 8 == 0, "HOBs keep 8-byte alignment");
  auto *Hob = reinterpret_cast<HOB *>(Cursor);
  ZeroMem(Hob, sizeof(HOB));
  auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hob);
  Header->HobType = Type;
  Header->HobLength = sizeof(HOB);
  Cursor += sizeof(HOB);
  return Hob;
}

// Builds a complete list in fresh pages, publishes it and only then frees the previous one, so a
// failure at any step leaves the old list installed. The fixed HOBs take 56 + 48 + 8 = 112 bytes
// and each resource 48, so one page holds up to 83 resources and the 84th needs a second page.
EFI_STATUS BuildHobList(CONST CORE_RESOURCE *Resources, UINTN Count) {
  constexpr UINTN Fixed =
      sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_MEMORY_ALLOCATION) + sizeof(EFI_HOB_GENERIC_HEADER);
  // Checked by division before the multiplication below, which could otherwise wrap and reserve
  // too few pages for the loop that fills them.
  if (Count > (MAX_UINTN - Fixed) / sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Size = Fixed + Count * sizeof(EFI_HOB_RESOURCE_DESCRIPTOR);
  UINTN Pages = EFI_SIZE_TO_PAGES(Size);
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Status = CoreAllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_PHYSICAL_ADDRESS Top = Address + EFI_PAGES_TO_SIZE(Pages);
  auto *Cursor = static_cast<UINT8 *>(PagesToPointer(Address));

  auto *Handoff = PlaceHob<EFI_HOB_HANDOFF_INFO_TABLE>(Cursor, EFI_HOB_TYPE_HANDOFF);
  Handoff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Handoff->BootMode = BOOT_WITH_FULL_CONFIGURATION;
  // The hand-off memory is the list's own pages; what follows the end HOB in them is free.
  Handoff->EfiMemoryBottom = Address;
  Handoff->EfiMemoryTop = Top;
  Handoff->EfiFreeMemoryTop = Top;

  auto *Allocation = PlaceHob<EFI_HOB_MEMORY_ALLOCATION>(Cursor, EFI_HOB_TYPE_MEMORY_ALLOCATION);
  Allocation->AllocDescriptor.MemoryBaseAddress = Address;
  Allocation->AllocDescriptor.MemoryLength = EFI_PAGES_TO_SIZE(Pages);
  Allocation->AllocDescriptor.MemoryType = EfiBootServicesData;

  for (UINTN Index = 0; Index < Count; Index++) {
    auto *Resource = PlaceHob<EFI_HOB_RESOURCE_DESCRIPTOR>(Cursor, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
    Resource->ResourceType = Resources[Index].ResourceType;
    Resource->ResourceAttribute = Resources[Index].ResourceAttribute;
    Resource->PhysicalStart = Resources[Index].PhysicalStart;
    Resource->ResourceLength = Resources[Index].ResourceLength;
  }

  // Read before the end HOB is placed, so this is the address of the end HOB itself, while the
  // free memory starts just after it. With one resource these are offsets 152 and 160 from the
  // start of the list.
  Handoff->EfiEndOfHobList = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Cursor);
  PlaceHob<EFI_HOB_GENERIC_HEADER>(Cursor, EFI_HOB_TYPE_END_OF_HOB_LIST);
  Handoff->EfiFreeMemoryBottom = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Cursor);

  // Installing under a GUID that is already present replaces the pointer in place, so the table
  // goes straight from the old list to the new one.
  Status = CoreInstallConfigurationTable(&gEfiHobListGuid, PagesToPointer(Address));
  if (EFI_ERROR(Status)) {
    CoreFreePages(Address, Pages);
    return Status;
  }
  // The old pages may go only now that the configuration table no longer points at them.
  if (mHobPages != 0) {
    CoreFreePages(mHobList, mHobPages);
  }
  mHobList = Address;
  mHobPages = Pages;
  return EFI_SUCCESS;
}

//
// The GCD memory space map. It covers the whole physical address space and is kept in step with the UEFI
// memory map: every range the memory map holds belongs to the memory services (allocated to the firmware
// image, capabilities = the map's attributes); space added with AddMemorySpace and not system memory lives
// here only. System memory added here goes to the memory map as conventional memory.
//
// Granularity is the page: every base and length must be page aligned.
//
constexpr UINT64 GCD_TOP = 1ull << 48; // the physical address space of both boards

typedef struct {
  UINT64 Capabilities;
  UINT64 Attributes;
  // Held as a raw integer, like the types callers pass in, so that it can be compared without
  // reading an enumerator that may be out of range.
  UINT32 Type; // EFI_GCD_MEMORY_TYPE
  // nullptr means nobody has allocated the range. Allocation looks for that value, and freeing
  // puts it back.
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
  BOOLEAN MemoryServices; // the UEFI memory map holds it
} GCD_STATE;

// One record of the map. The same Link also chains unused records on the spare list of GcdRewrite,
// so a record is on one list at a time.
typedef struct {
  LIST_ENTRY Link;
  UINT64 Base;
  UINT64 End; // exclusive
  GCD_STATE State;
} GCD_RANGE;

// Sorted by address and without gaps: the records together cover 0 to GCD_TOP, with absent space
// held as records of the non-existent type. The walks below depend on this.
LIST_ENTRY mGcdMap;
// The list head is not initialised until the first GcdSync, so nothing may walk mGcdMap while this
// is FALSE.
BOOLEAN mGcdReady = FALSE;

GCD_RANGE *GcdOf(LIST_ENTRY *Link) { return BASE_CR(Link, GCD_RANGE, Link); }

// Compares every field of the state. A field left out here would be lost when GcdCoalesce merges
// two ranges that differ only in it.
BOOLEAN SameGcdState(CONST GCD_STATE &A, CONST GCD_STATE &B) {
  return A.Capabilities == B.Capabilities && A.Attributes == B.Attributes && A.Type == B.Type &&
         A.ImageHandle == B.ImageHandle && A.DeviceHandle == B.DeviceHandle && A.MemoryServices == B.MemoryServices;
}

// Tests the length against the room left above Base instead of computing Base + Length, which
// could wrap. For the last page below GCD_TOP, a Length of 0x1000 passes and 0x2000 does not.
BOOLEAN IsGcdRange(UINT64 Base, UINT64 Length) {
  return (Base & EFI_PAGE_MASK) == 0 && (Length & EFI_PAGE_MASK) == 0 && Length != 0 && Base < GCD_TOP &&
         Length <= GCD_TOP - Base;
}

// Calls Visit(Range, PieceStart, PieceEnd) for each part of [Start, End) (inside the space: no gaps).
template <typename VISIT> BOOLEAN GcdForEach(UINT64 Start, UINT64 End, VISIT Visit) {
  // Stops at the first piece Visit refuses and then returns FALSE, so a TRUE result means that
  // every piece passed. Visit must not change the list, as the walk reads the link of the current
  // record afterwards.
  for (LIST_ENTRY *Link = mGcdMap.ForwardLink; Link != &mGcdMap; Link = Link->ForwardLink) {
    GCD_RANGE *Range = GcdOf(Link);
    if (Range->End <= Start) {
      continue;
    }
    if (Range->Base >= End) {
      break;
    }
    // The piece is the overlap of the record and the request: a record [0x1000, 0x5000) and a
    // request [0x3000, 0x9000) give [0x3000, 0x5000).
    if (!Visit(static_cast<CONST GCD_RANGE *>(Range), MAX(Range->Base, Start), MIN(Range->End, End))) {
      return FALSE;
    }
  }
  return TRUE;
}

// The record comes back unlinked, and the caller must insert it in a list or free it. Returns
// nullptr when the pool is exhausted.
GCD_RANGE *NewGcdRange(UINT64 Base, UINT64 End, CONST GCD_STATE &State) {
  auto *Range = static_cast<GCD_RANGE *>(CoreAllocateInternal(sizeof(GCD_RANGE)));
  if (Range != nullptr) {
    Range->Base = Base;
    Range->End = End;
    Range->State = State;
  }
  return Range;
}

// Merges neighbours with equal state. After a merge Link stays where it is, because the grown
// record may match its next neighbour too: three equal ranges collapse into the first in two
// rounds.
VOID GcdCoalesce() {
  LIST_ENTRY *Link = mGcdMap.ForwardLink;
  while (Link != &mGcdMap && Link->ForwardLink != &mGcdMap) {
    GCD_RANGE *Range = GcdOf(Link);
    GCD_RANGE *Next = GcdOf(Link->ForwardLink);
    if (Range->End == Next->Base && SameGcdState(Range->State, Next->State)) {
      Range->End = Next->End;
      RemoveEntryList(&Next->Link);
      CoreFreeInternal(Next);
    } else {
      Link = Link->ForwardLink;
    }
  }
}

// Rewrites [Start, End): each part gets NewState(old state). The records a split needs are taken first, so
// that the rewrite fails with nothing changed or not at all.
template <typename NEW_STATE> EFI_STATUS GcdRewrite(UINT64 Start, UINT64 End, NEW_STATE NewState) {
  // Two spares for each record touched is the upper bound: one for the part beyond End and one for
  // the part from Start on. Records lying wholly inside the request use none, and the surplus is
  // freed at the end.
  UINTN Needed = 0;
  GcdForEach(Start, End, [&](CONST GCD_RANGE *, UINT64, UINT64) {
    Needed += 2;
    return true;
  });
  LIST_ENTRY Spare;
  InitializeListHead(&Spare);
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < Needed; Index++) {
    GCD_RANGE *Range = NewGcdRange(0, 0, {});
    if (Range == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    InsertTailList(&Spare, &Range->Link);
  }
  // Must not be called on an empty spare list. The count made above guarantees enough records for
  // the splits, and the clean-up loop tests for emptiness first.
  auto Take = [&]() {
    LIST_ENTRY *Link = Spare.ForwardLink;
    RemoveEntryList(Link);
    return GcdOf(Link);
  };
  if (!EFI_ERROR(Status)) {
    LIST_ENTRY *Link = mGcdMap.ForwardLink;
    while (Link != &mGcdMap) {
      GCD_RANGE *Range = GcdOf(Link);
      // Taken before any split, so the walk skips the records inserted behind this one. Otherwise
      // they would be visited as well.
      LIST_ENTRY *Next = Link->ForwardLink;
      if (Range->Base >= End) {
        break;
      }
      if (Range->End > Start) {
        UINT64 PieceStart = MAX(Range->Base, Start);
        UINT64 PieceEnd = MIN(Range->End, End);
        // Computed once from the untouched old state, before the splits below cut the record up.
        GCD_STATE State = NewState(Range->State);
        // The tail is cut off first, so that the record ends at PieceEnd when the next step copies
        // its end. Rewriting [0x4000, 0x6000) inside [0, 0x10000) first gives [0, 0x6000) and
        // [0x6000, 0x10000).
        if (PieceEnd < Range->End) {
          GCD_RANGE *Rest = Take();
          Rest->Base = PieceEnd;
          Rest->End = Range->End;
          Rest->State = Range->State;
          Range->End = PieceEnd;
          InsertHeadList(&Range->Link, &Rest->Link);
        }
        // Continuing that example, the piece becomes [0x4000, 0x6000) and the record shrinks to
        // [0, 0x4000). Inserting the piece directly behind the record places it before the tail,
        // which keeps the list sorted.
        if (PieceStart > Range->Base) {
          GCD_RANGE *Piece = Take();
          Piece->Base = PieceStart;
          Piece->End = Range->End;
          Piece->State = State;
          Range->End = PieceStart;
          InsertHeadList(&Range->Link, &Piece->Link);
        } else {
          // The record starts inside the request, so it takes the new state in place and no spare
          // is used.
          Range->State = State;
        }
      }
      Link = Next;
    }
    // Rewritten pieces may now equal their neighbours. Merging them keeps the map from growing
    // with every allocate and free pair.
    GcdCoalesce();
  }
  // Frees the unused spares after success, and all those gathered so far when an allocation
  // failed.
  while (!IsListEmpty(&Spare)) {
    CoreFreeInternal(Take());
  }
  return Status;
}

// The attribute matters only for types not listed here, which count as memory: the more-reliable
// bit then chooses between the two memory types.
UINT32 GcdTypeOfMemory(UINT32 MemoryType, UINT64 Attribute) {
  switch (MemoryType) {
  case EfiMemoryMappedIO:
  case EfiMemoryMappedIOPortSpace:
    return EfiGcdMemoryTypeMemoryMappedIo;
  case EfiReservedMemoryType:
  case EfiUnusableMemory:
  case EfiPalCode:
    return EfiGcdMemoryTypeReserved;
  case EfiPersistentMemory:
    return EfiGcdMemoryTypePersistent;
  case EfiUnacceptedMemoryType:
    return EfiGcdMemoryTypeUnaccepted;
  default:
    return (Attribute & EFI_MEMORY_MORE_RELIABLE) != 0 ? EfiGcdMemoryTypeMoreReliable : EfiGcdMemoryTypeSystemMemory;
  }
}

// Brings the GCD map up to date with the memory map: space the memory map holds and the GCD does not know
// becomes the memory services' own, and the capabilities of what they own follow the memory map.
EFI_STATUS GcdSync() {
  // The first call creates a single absent range over the whole space, which establishes the
  // gapless map. If that allocation fails, mGcdReady stays FALSE and the next call starts again.
  if (!mGcdReady) {
    InitializeListHead(&mGcdMap);
    GCD_RANGE *All = NewGcdRange(0, GCD_TOP, {0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr, FALSE});
    if (All == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    InsertTailList(&mGcdMap, &All->Link);
    mGcdReady = TRUE;
  }
  UINTN MapSize = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  UINTN MapKey = 0;
  UINT8 *Map = nullptr;
  // Called with no room, just to learn the size of the map.
  EFI_STATUS Status = CoreGetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &Version);
  // Repeats for as long as the buffer is too small, since allocating it can itself make the memory
  // map longer. On the first round Map is nullptr, which CoreFreeInternal accepts silently.
  while (Status == EFI_BUFFER_TOO_SMALL) {
    CoreFreeInternal(Map);
    Map = static_cast<UINT8 *>(CoreAllocateInternal(MapSize));
    if (Map == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Status = CoreGetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &MapKey, &DescriptorSize,
                              &Version);
  }
  EFI_HANDLE Firmware = CoreFirmwareImageHandle();
  // Steps by the reported DescriptorSize, which may be larger than the structure, and stops at the
  // first rewrite that fails.
  for (UINTN Offset = 0; !EFI_ERROR(Status) && Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR Descriptor;
    CopyMem(&Descriptor, Map + Offset, sizeof(Descriptor));
    UINT64 Start = Descriptor.PhysicalStart;
    if (Start >= GCD_TOP) {
      continue;
    }
    // A descriptor that reaches past the top is cut there, since the map has no records beyond it.
    UINT64 End = MIN(GCD_TOP, Start + EFI_PAGES_TO_SIZE(Descriptor.NumberOfPages));
    // A range needs work if the GCD holds it as absent, or if the memory services own it and its
    // capabilities have drifted. Space a caller added with AddMemorySpace is neither and is left
    // alone.
    auto Stale = [&](CONST GCD_STATE &State) {
      return State.Type == EfiGcdMemoryTypeNonExistent ||
             (State.MemoryServices && State.Capabilities != Descriptor.Attribute);
    };
    // A read-only pass first, because GcdRewrite allocates spare records even when it would change
    // nothing.
    BOOLEAN Current = GcdForEach(Start, End, [&](CONST GCD_RANGE *Range, UINT64, UINT64) {
      return !Stale(Range->State);
    });
    if (Current) {
      continue;
    }
    Status = GcdRewrite(Start, End, [&](GCD_STATE Old) {
      // The rewrite visits every piece under the descriptor, so those already up to date must be
      // handed back unchanged.
      if (!Stale(Old)) {
        return Old;
      }
      if (Old.MemoryServices) {
        Old.Capabilities = Descriptor.Attribute;
        // Drops attributes that the new capabilities no longer include, so the current attributes
        // stay a subset of them.
        Old.Attributes &= Descriptor.Attribute;
        return Old;
      }
      UINT32 Type = GcdTypeOfMemory(Descriptor.Type, Descriptor.Attribute);
      // The board maps RAM write-back and devices uncached before the core starts.
      UINT64 Wanted = Type == EfiGcdMemoryTypeMemoryMappedIo ? EFI_MEMORY_UC : EFI_MEMORY_WB;
      // The mask makes an attribute current only if the descriptor offers it: memory without the
      // write-back capability starts with no attributes. Recording the firmware image as owner
      // marks the range as allocated.
      return GCD_STATE{Descriptor.Attribute, Descriptor.Attribute & Wanted, Type, Firmware, nullptr, TRUE};
    });
  }
  CoreFreeInternal(Map);
  return Status;
}

// Has to run before CorePoolShutdown, since the records are pool buffers and are read here.
// Clearing mGcdReady makes a later GcdSync build a new map.
VOID GcdShutdown() {
  if (!mGcdReady) {
    return;
  }
  while (!IsListEmpty(&mGcdMap)) {
    LIST_ENTRY *Link = mGcdMap.ForwardLink;
    RemoveEntryList(Link);
    CoreFreeInternal(GcdOf(Link));
  }
  mGcdReady = FALSE;
}

// Converts the exclusive end kept in the map into the length the descriptor carries.
VOID FillDescriptor(CONST GCD_RANGE *Range, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor) {
  Descriptor->BaseAddress = Range->Base;
  Descriptor->Length = Range->End - Range->Base;
  Descriptor->Capabilities = Range->State.Capabilities;
  Descriptor->Attributes = Range->State.Attributes;
  __builtin_memcpy(&Descriptor->GcdMemoryType, &Range->State.Type, sizeof(UINT32));
  Descriptor->ImageHandle = Range->State.ImageHandle;
  Descriptor->DeviceHandle = Range->State.DeviceHandle;
}

// System memory is handed to the memory map and comes back into the GCD through GcdSync, while
// every other type is written into the GCD map directly. Either way the whole range must have been
// absent before.
EFI_STATUS EFIAPI DxeAddMemorySpace(IN EFI_GCD_MEMORY_TYPE GcdMemoryType, IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                    IN UINT64 Length, IN UINT64 Capabilities) {
  CORE_REFUSE_AFTER_EXIT();
  UINT32 Type;
  __builtin_memcpy(&Type, &GcdMemoryType, sizeof(Type));
  if (Type == EfiGcdMemoryTypeNonExistent || Type >= EfiGcdMemoryTypeMaximum || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Tells the two failures apart: a misaligned base or length is an invalid parameter, while an
  // aligned range that leaves the map, such as one starting at 1 << 48, is unsupported.
  if (!IsGcdRange(BaseAddress, Length)) {
    return (BaseAddress & EFI_PAGE_MASK) != 0 || (Length & EFI_PAGE_MASK) != 0 ? EFI_INVALID_PARAMETER
                                                                                : EFI_UNSUPPORTED;
  }
  // Must come before the test for absence, or memory the memory map has gained since the last call
  // would still look absent.
  EFI_STATUS Status = GcdSync();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 End = BaseAddress + Length;
  BOOLEAN Absent = GcdForEach(BaseAddress, End, [](CONST GCD_RANGE *Range, UINT64, UINT64) {
    return Range->State.Type == EfiGcdMemoryTypeNonExistent;
  });
  if (!Absent) {
    return EFI_ACCESS_DENIED;
  }
  if (Type == EfiGcdMemoryTypeSystemMemory || Type == EfiGcdMemoryTypeMoreReliable) {
    UINT64 Attribute = Type == EfiGcdMemoryTypeMoreReliable ? Capabilities | EFI_MEMORY_MORE_RELIABLE : Capabilities;
    Status = CoreAddMemoryRange(EfiConventionalMemory, BaseAddress, Length, Attribute);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // The memory services own it now; should the GCD not catch up here, its next call does.
    GcdSync();
    return EFI_SUCCESS;
  }
  // Address space reserved with AllocateMemorySpace before it was added stays with whoever reserved it.
  return GcdRewrite(BaseAddress, End, [&](GCD_STATE Old) {
    // Added space starts with no current attributes. They are chosen later with
    // SetMemorySpaceAttributes, within the capabilities given here.
    return GCD_STATE{Capabilities, 0, Type, Old.ImageHandle, Old.DeviceHandle, FALSE};
  });
}

// Finds a free range of the requested type, at a given address or by searching up or down, and
// stamps the two handles on it. Type, capabilities and attributes stay as they were. The
// non-existent type is accepted, which reserves address space before anything is added there.
EFI_STATUS EFIAPI DxeAllocateMemorySpace(IN EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                         IN EFI_GCD_MEMORY_TYPE GcdMemoryType, IN UINTN Alignment, IN UINT64 Length,
                                         IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, IN EFI_HANDLE ImageHandle,
                                         IN EFI_HANDLE DeviceHandle OPTIONAL) {
  CORE_REFUSE_AFTER_EXIT();
  UINT32 AllocateType;
  UINT32 Type;
  __builtin_memcpy(&AllocateType, &GcdAllocateType, sizeof(AllocateType));
  __builtin_memcpy(&Type, &GcdMemoryType, sizeof(Type));
  // Alignment is a power-of-two exponent, so 64 or more would be an undefined shift of a 64-bit
  // value below.
  if (AllocateType >= EfiGcdMaxAllocateType || Type >= EfiGcdMemoryTypeMaximum || Length == 0 ||
      BaseAddress == nullptr || ImageHandle == nullptr || Alignment >= 64 || (Length & EFI_PAGE_MASK) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = GcdSync();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Never less than a page, to keep the map page granular: exponents 0 to 12 all give 4 KiB, and
  // 16 gives 64 KiB.
  UINT64 Align = MAX(UINT64(1) << Alignment, UINT64(EFI_PAGE_SIZE));
  auto IsFree = [&](CONST GCD_STATE &State) { return State.Type == Type && State.ImageHandle == nullptr; };
  UINT64 Base = 0;
  BOOLEAN Found = FALSE;
  if (AllocateType == EfiGcdAllocateAddress) {
    Base = *BaseAddress;
    if ((Base & (Align - 1)) != 0 || !IsGcdRange(Base, Length)) {
      return EFI_NOT_FOUND;
    }
    // A fixed address may span several records, provided each of them is free and of the requested
    // type.
    Found = GcdForEach(Base, Base + Length, [&](CONST GCD_RANGE *Range, UINT64, UINT64) {
      return IsFree(Range->State);
    });
  } else {
    BOOLEAN Limited =
        AllocateType == EfiGcdAllocateMaxAddressSearchBottomUp || AllocateType == EfiGcdAllocateMaxAddressSearchTopDown;
    // Limit: one past the highest byte the allocation may use.
    UINT64 Limit = GCD_TOP;
    // The caller gives the last usable byte, so 0xFFFFFFFF becomes a limit of 0x100000000. Values
    // at or near the top keep GCD_TOP, which also prevents the addition from wrapping.
    if (Limited && *BaseAddress < GCD_TOP - 1) {
      Limit = *BaseAddress + 1;
    }
    BOOLEAN TopDown =
        AllocateType == EfiGcdAllocateAnySearchTopDown || AllocateType == EfiGcdAllocateMaxAddressSearchTopDown;
    // Starts at the end of the sorted list that the search direction prefers, so the first fit is
    // the lowest or highest suitable record.
    LIST_ENTRY *Link = TopDown ? mGcdMap.BackLink : mGcdMap.ForwardLink;
    for (; !Found && Link != &mGcdMap; Link = TopDown ? Link->BackLink : Link->ForwardLink) {
      CONST GCD_RANGE *Range = GcdOf(Link);
      UINT64 Top = MIN(Range->End, Limit);
      // Top may lie below the record when the limit does, so that is tested before the unsigned
      // subtraction. The request must fit in one record here, since a search does not join
      // neighbours.
      if (!IsFree(Range->State) || Top <= Range->Base || Top - Range->Base < Length) {
        continue;
      }
      if (TopDown) {
        // Rounding down may leave the record, hence the check. In [0x3000, 0x9000) a length of
        // 0x2000 aligned to 0x4000 goes from 0x7000 down to 0x4000, which still fits.
        Base = (Top - Length) & ~(Align - 1);
        Found = Base >= Range->Base;
      } else {
        // Rounding up may leave too little room behind the base. In the same example 0x3000
        // becomes 0x4000, which is not above the last possible start of 0x7000.
        Base = ALIGN_VALUE(Range->Base, Align);
        Found = Base >= Range->Base && Base <= Top - Length;
      }
    }
  }
  if (!Found) {
    return EFI_NOT_FOUND;
  }
  Status = GcdRewrite(Base, Base + Length, [&](GCD_STATE Old) {
    Old.ImageHandle = ImageHandle;
    Old.DeviceHandle = DeviceHandle;
    return Old;
  });
  // The caller's address is replaced only on success. After a failure it still holds what was
  // passed in.
  if (!EFI_ERROR(Status)) {
    *BaseAddress = Base;
  }
  return Status;
}


// The checks every service on a range of existing space makes first: whole pages, inside the map, and the map
// brought up to date with the memory services.
EFI_STATUS GcdPrepareRequest(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  if (Length == 0 || (BaseAddress & EFI_PAGE_MASK) != 0 || (Length & EFI_PAGE_MASK) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Alignment and a zero length are already ruled out, so what fails here lies outside the map.
  if (!IsGcdRange(BaseAddress, Length)) {
    return EFI_UNSUPPORTED;
  }
  return GcdSync();
}

// Clears the owner and leaves the type and capabilities, so the space can be allocated again. The
// range need not match one allocation: part of one, or several adjoining ones, are accepted.
EFI_STATUS EFIAPI DxeFreeMemorySpace(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length) {
  CORE_REFUSE_AFTER_EXIT();
  EFI_STATUS Status = GcdPrepareRequest(BaseAddress, Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Only what AllocateMemorySpace handed out: the memory services' ranges are not the caller's to free.
  BOOLEAN Allocated = GcdForEach(BaseAddress, BaseAddress + Length, [](CONST GCD_RANGE *Range, UINT64, UINT64) {
    return Range->State.ImageHandle != nullptr && !Range->State.MemoryServices;
  });
  if (!Allocated) {
    return EFI_NOT_FOUND;
  }
  return GcdRewrite(BaseAddress, BaseAddress + Length, [](GCD_STATE Old) {
    Old.ImageHandle = nullptr;
    Old.DeviceHandle = nullptr;
    return Old;
  });
}

// Absence is tested before ownership, so a range that is partly absent and partly allocated
// returns EFI_NOT_FOUND. Ranges of the memory services carry the firmware image's handle and are
// refused as allocated.
EFI_STATUS EFIAPI DxeRemoveMemorySpace(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length) {
  CORE_REFUSE_AFTER_EXIT();
  EFI_STATUS Status = GcdPrepareRequest(BaseAddress, Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 End = BaseAddress + Length;
  BOOLEAN Added = GcdForEach(BaseAddress, End, [](CONST GCD_RANGE *Range, UINT64, UINT64) {
    return Range->State.Type != EfiGcdMemoryTypeNonExistent;
  });
  if (!Added) {
    return EFI_NOT_FOUND;
  }
  BOOLEAN Unallocated = GcdForEach(BaseAddress, End, [](CONST GCD_RANGE *Range, UINT64, UINT64) {
    return Range->State.ImageHandle == nullptr;
  });
  if (!Unallocated) {
    return EFI_ACCESS_DENIED;
  }
  // This is the state of the initial map, so the removed space merges with absent neighbours.
  return GcdRewrite(BaseAddress, End, [](GCD_STATE) {
    return GCD_STATE{0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr, FALSE};
  });
}

// Accepts any byte address, aligned or not, and describes the whole record around it. Only
// addresses at or above GCD_TOP find nothing.
EFI_STATUS EFIAPI DxeGetMemorySpaceDescriptor(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                              OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor) {
  CORE_REFUSE_AFTER_EXIT();
  if (Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = GcdSync();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (LIST_ENTRY *Link = mGcdMap.ForwardLink; Link != &mGcdMap; Link = Link->ForwardLink) {
    CONST GCD_RANGE *Range = GcdOf(Link);
    if (BaseAddress >= Range->Base && BaseAddress < Range->End) {
      FillDescriptor(Range, Descriptor);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DxeSetMemorySpaceAttributes(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                              IN UINT64 Attributes) {
  CORE_REFUSE_AFTER_EXIT();
  EFI_STATUS Status = GcdPrepareRequest(BaseAddress, Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 End = BaseAddress + Length;
  BOOLEAN Capable = GcdForEach(BaseAddress, End, [&](CONST GCD_RANGE *Range, UINT64, UINT64) {
    // Every piece must exist and support all the requested bits. One piece lacking one of them
    // refuses the whole call before anything is changed.
    return Range->State.Type != EfiGcdMemoryTypeNonExistent && (Attributes & ~Range->State.Capabilities) == 0;
  });
  if (!Capable) {
    return EFI_UNSUPPORTED;
  }
  // The map records the attributes; the boards have no page-table service to program beyond their own
  // identity map, so nothing else changes.
  return GcdRewrite(BaseAddress, End, [&](GCD_STATE Old) {
    // Replaces the whole set: bits missing from Attributes are cleared, not kept.
    Old.Attributes = Attributes;
    return Old;
  });
}

EFI_STATUS EFIAPI DxeSetMemorySpaceCapabilities(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                                IN UINT64 Capabilities) {
  CORE_REFUSE_AFTER_EXIT();
  EFI_STATUS Status = GcdPrepareRequest(BaseAddress, Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 End = BaseAddress + Length;
  BOOLEAN MemoryServices = FALSE;
  BOOLEAN Covers = GcdForEach(BaseAddress, End, [&](CONST GCD_RANGE *Range, UINT64, UINT64) {
    // Noted in passing during the check. The walk ends early on a refusal, so the flag is complete
    // only when Covers is TRUE, and it is used only then.
    MemoryServices = MemoryServices || Range->State.MemoryServices;
    // A capability that is a current attribute cannot be taken away, which keeps the attributes a
    // subset of the capabilities.
    return Range->State.Type != EfiGcdMemoryTypeNonExistent && (Range->State.Attributes & ~Capabilities) == 0;
  });
  if (!Covers) {
    return EFI_UNSUPPORTED;
  }
  // The GCD's own ranges change here; those of the memory services change in the memory map and follow it.
  Status = GcdRewrite(BaseAddress, End, [&](GCD_STATE Old) {
    if (!Old.MemoryServices) {
      Old.Capabilities = Capabilities;
    }
    return Old;
  });
  if (!EFI_ERROR(Status) && MemoryServices) {
    Status = CoreSetMemoryMapCapabilities(BaseAddress, Length, Capabilities);
    if (!EFI_ERROR(Status)) {
      // Copies the capabilities just set in the memory map back into the GCD records of the memory
      // services.
      Status = GcdSync();
    }
  }
  return Status;
}

// Must stay out of line: the return address has to be that of the calling image, which is recorded
// as the owner of the buffer. The caller frees the returned array with FreePool.
__attribute__((noinline)) EFI_STATUS EFIAPI DxeGetMemorySpaceMap(OUT UINTN *NumberOfDescriptors,
                                       OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap) {
  CORE_REFUSE_AFTER_EXIT();
  if (NumberOfDescriptors == nullptr || MemorySpaceMap == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = GcdSync();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Counted after the sync. The allocation that follows changes only the pool, so the count still
  // matches the list when the array is filled.
  UINTN Count = ListLength(&mGcdMap);
  VOID *Buffer =
      CoreAllocatePoolForCaller(__builtin_return_address(0), Count * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR));
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Map = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(Buffer);
  UINTN Index = 0;
  for (LIST_ENTRY *Link = mGcdMap.ForwardLink; Link != &mGcdMap; Link = Link->ForwardLink) {
    FillDescriptor(GcdOf(Link), &Map[Index++]);
  }
  *NumberOfDescriptors = Count;
  *MemorySpaceMap = Map;
  return EFI_SUCCESS;
}

// Neither board has an I/O port space.
EFI_STATUS EFIAPI DxeAddIoSpace(IN EFI_GCD_IO_TYPE GcdIoType, IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DxeAllocateIoSpace(IN EFI_GCD_ALLOCATE_TYPE GcdAllocateType, IN EFI_GCD_IO_TYPE GcdIoType,
                                     IN UINTN Alignment, IN UINT64 Length, IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress,
                                     IN EFI_HANDLE ImageHandle, IN EFI_HANDLE DeviceHandle OPTIONAL) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DxeFreeIoSpace(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DxeRemoveIoSpace(IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DxeGetIoSpaceDescriptor(IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                          OUT EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DxeGetIoSpaceMap(OUT UINTN *NumberOfDescriptors, OUT EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap) {
  return EFI_UNSUPPORTED;
}

// No firmware volumes: drivers reach the dispatcher only through CoreScheduleDriver.
EFI_STATUS EFIAPI DxeSchedule(IN EFI_HANDLE FirmwareVolumeHandle, IN CONST EFI_GUID *FileName) {
  CORE_REFUSE_AFTER_EXIT();
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI DxeTrust(IN EFI_HANDLE FirmwareVolumeHandle, IN CONST EFI_GUID *FileName) {
  CORE_REFUSE_AFTER_EXIT();
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI DxeProcessFirmwareVolume(IN CONST VOID *FirmwareVolumeHeader, IN UINTN Size,
                                           OUT EFI_HANDLE *FirmwareVolumeHandle) {
  return EFI_UNSUPPORTED;
}

VOID FillDxeServices() {
  DXE_SERVICES &Ds = gCoreDxeServices;
  Ds = {};
  Ds.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  Ds.Hdr.Revision = DXE_SERVICES_REVISION;
  Ds.Hdr.HeaderSize = sizeof(DXE_SERVICES);
  Ds.AddMemorySpace = DxeAddMemorySpace;
  Ds.AllocateMemorySpace = DxeAllocateMemorySpace;
  Ds.FreeMemorySpace = DxeFreeMemorySpace;
  Ds.RemoveMemorySpace = DxeRemoveMemorySpace;
  Ds.GetMemorySpaceDescriptor = DxeGetMemorySpaceDescriptor;
  Ds.SetMemorySpaceAttributes = DxeSetMemorySpaceAttributes;
  Ds.GetMemorySpaceMap = DxeGetMemorySpaceMap;
  Ds.AddIoSpace = DxeAddIoSpace;
  Ds.AllocateIoSpace = DxeAllocateIoSpace;
  Ds.FreeIoSpace = DxeFreeIoSpace;
  Ds.RemoveIoSpace = DxeRemoveIoSpace;
  Ds.GetIoSpaceDescriptor = DxeGetIoSpaceDescriptor;
  Ds.GetIoSpaceMap = DxeGetIoSpaceMap;
  Ds.Dispatch = CoreDispatch;
  Ds.Schedule = DxeSchedule;
  Ds.Trust = DxeTrust;
  Ds.ProcessFirmwareVolume = DxeProcessFirmwareVolume;
  Ds.SetMemorySpaceCapabilities = DxeSetMemorySpaceCapabilities;
  // The checksum covers the function pointers, so it must come after the last of them is set.
  CoreUpdateTableCrc(&Ds.Hdr, sizeof(Ds));
}

//
// The dispatcher's queue: images the board registered, started in registration order.
//
typedef struct {
  LIST_ENTRY Link;
  EFI_HANDLE ImageHandle;
} SCHEDULED_DRIVER;

// The head is initialised by CoreTableInit, so code that walks the queue tests mTableReady first.
// Records leave the queue when dispatched or at shutdown.
LIST_ENTRY mScheduled;
// TRUE while CoreDispatch runs, so that a driver calling it from its entry point cannot start a
// second pass inside the first.
BOOLEAN mDispatching = FALSE;

//
// Time, the monotonic count, reset.
//
UINT32 mMonotonicLow = 0;
// Upper half of the 64-bit count. It moves when the lower half wraps and also when
// CoreGetNextHighMonotonicCount is called directly.
UINT32 mMonotonicHigh = 0;
// Tells a recorded reset from none, since zero is a possible value of mResetType as well.
BOOLEAN mResetCalled = FALSE;
UINT32 mResetType = 0; // kept raw: a caller may pass a value outside the enumeration
EFI_STATUS mResetStatus = EFI_SUCCESS;

// Century years count only when divisible by 400: 2000 and 2024 are leap years, 1900 is not.
BOOLEAN IsLeapYear(UINT32 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

BOOLEAN IsValidTime(CONST EFI_TIME *Time) {
  static constexpr UINT8 DaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Time->Year < 1900 || Time->Year > 9999 || Time->Month < 1 || Time->Month > 12) {
    return FALSE;
  }
  // The month was checked above, so the index is within the table. February 2024 gives 28 + 1 = 29
  // days.
  UINT32 Days = DaysInMonth[Time->Month - 1] + (Time->Month == 2 && IsLeapYear(Time->Year) ? 1 : 0);
  if (Time->Day < 1 || Time->Day > Days || Time->Hour > 23 || Time->Minute > 59 || Time->Second > 59 ||
      Time->Nanosecond > 999999999) {
    return FALSE;
  }
  // The offset is in minutes, up to a day either way. The unspecified value lies outside that
  // range and so has to be let through separately.
  if (Time->TimeZone != EFI_UNSPECIFIED_TIMEZONE && (Time->TimeZone < -1440 || Time->TimeZone > 1440)) {
    return FALSE;
  }
  return (Time->Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) == 0;
}

} // namespace

// Resets the module's state and installs the first two configuration tables. A failure still
// leaves mTableReady set, so CoreTableShutdown has to run before another attempt.
EFI_STATUS CoreTableInit(IN EFI_PHYSICAL_ADDRESS RamBase, IN UINT64 RamSize) {
  if (mTableReady) {
    return EFI_ALREADY_STARTED;
  }
  mTableReady = TRUE;
  InitializeListHead(&mScheduled);
  mDispatching = FALSE;
  mMonotonicLow = 0;
  mMonotonicHigh = 0;
  mResetCalled = FALSE;
  // The services table is filled before its address is installed below, so whoever finds it sees
  // it complete.
  FillDxeServices();
  CORE_RESOURCE Ram = {EFI_RESOURCE_SYSTEM_MEMORY, RAM_RESOURCE_ATTRIBUTES, RamBase, RamSize};
  EFI_STATUS Status = BuildHobList(&Ram, 1);
  if (!EFI_ERROR(Status)) {
    Status = CoreInstallConfigurationTable(&gEfiDxeServicesTableGuid, &gCoreDxeServices);
  }
  return Status;
}

// Gives back queue records, GCD records and pages. Drivers still queued are not started, and only
// their queue records are freed.
VOID CoreTableShutdown(VOID) {
  // Without a prior CoreTableInit the list head holds no valid links and must not be walked.
  if (mTableReady) {
    while (!IsListEmpty(&mScheduled)) {
      LIST_ENTRY *Link = mScheduled.ForwardLink;
      RemoveEntryList(Link);
      CoreFreeInternal(BASE_CR(Link, SCHEDULED_DRIVER, Link));
    }
  }
  GcdShutdown();
  // After ExitBootServices the pages stay as they are; the memory map goes away with the core in any case.
  if (!gCoreBootServicesExited) {
    if (mHobPages != 0) {
      CoreFreePages(mHobList, mHobPages);
    }
    if (mConfigPages != 0) {
      CoreFreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(mConfigTable), mConfigPages);
    }
  }
  mHobList = 0;
  mHobPages = 0;
  mConfigTable = nullptr;
  mConfigCount = 0;
  mConfigPages = 0;
  // Runs after the fields are cleared, so the system table ends with no array and a count of zero
  // instead of the address of freed pages.
  PublishConfigTable();
  mTableReady = FALSE;
}

// One call serves three purposes, chosen by whether the GUID is present and Table is given:
// replace the pointer, remove the entry, or append a new one. Removing a GUID that is not there
// returns EFI_NOT_FOUND.
EFI_STATUS EFIAPI CoreInstallConfigurationTable(IN EFI_GUID *Guid, IN VOID *Table) {
  CORE_REFUSE_AFTER_EXIT();
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Index = 0;
  while (Index < mConfigCount && !CompareGuid(&mConfigTable[Index].VendorGuid, Guid)) {
    Index++;
  }
  if (Index < mConfigCount) {
    if (Table != nullptr) {
      mConfigTable[Index].VendorTable = Table;
    } else {
      // Closes the gap by moving the later entries down one slot, an overlapping move that CopyMem
      // handles. Removing entry 1 of 5 moves three entries.
      CopyMem(&mConfigTable[Index], &mConfigTable[Index + 1],
              (mConfigCount - Index - 1) * sizeof(EFI_CONFIGURATION_TABLE));
      mConfigCount--;
      ZeroMem(&mConfigTable[mConfigCount], sizeof(EFI_CONFIGURATION_TABLE));
    }
  } else {
    if (Table == nullptr) {
      return EFI_NOT_FOUND;
    }
    // With no pages yet the capacity is zero, so the first entry always goes through
    // GrowConfigTable.
    if ((mConfigCount + 1) * sizeof(EFI_CONFIGURATION_TABLE) > EFI_PAGES_TO_SIZE(mConfigPages)) {
      EFI_STATUS Status = GrowConfigTable();
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    CopyGuid(&mConfigTable[mConfigCount].VendorGuid, Guid);
    mConfigTable[mConfigCount].VendorTable = Table;
    mConfigCount++;
  }
  // Published before the event group is signalled, so that a waiter finds the change already in
  // the system table.
  PublishConfigTable();
  // Whoever waits for this table learns of every change to it.
  EFI_GUID Group = *Guid;
  CoreSignalEventGroup(&Group);
  return EFI_SUCCESS;
}

// Replaces the whole list, including the RAM descriptor made at start-up, so Resources must name
// that RAM again if it is to remain. A count of zero is allowed and leaves only the fixed HOBs.
EFI_STATUS CoreSetResourceHobs(IN CONST CORE_RESOURCE *Resources, IN UINTN Count) {
  if (!mTableReady) {
    return EFI_NOT_READY;
  }
  if (Resources == nullptr && Count != 0) {
    return EFI_INVALID_PARAMETER;
  }
  return BuildHobList(Resources, Count);
}

EFI_STATUS CoreScheduleDriver(IN EFI_HANDLE ImageHandle) {
  if (!mTableReady) {
    return EFI_NOT_READY;
  }
  CORE_REFUSE_AFTER_EXIT();
  if (!CoreIsImageHandle(ImageHandle) || ImageHandle == CoreFirmwareImageHandle()) {
    return EFI_INVALID_PARAMETER;
  }
  // Catches duplicates only while the image is still waiting. Its record is gone once the
  // dispatcher has taken it.
  for (LIST_ENTRY *Link = mScheduled.ForwardLink; Link != &mScheduled; Link = Link->ForwardLink) {
    if (BASE_CR(Link, SCHEDULED_DRIVER, Link)->ImageHandle == ImageHandle) {
      return EFI_ALREADY_STARTED;
    }
  }
  auto *Driver = static_cast<SCHEDULED_DRIVER *>(CoreAllocateInternal(sizeof(SCHEDULED_DRIVER)));
  if (Driver == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Driver->ImageHandle = ImageHandle;
  InsertTailList(&mScheduled, &Driver->Link);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreDispatch(VOID) {
  CORE_REFUSE_AFTER_EXIT();
  if (!mTableReady) {
    return EFI_NOT_FOUND;
  }
  if (mDispatching) {
    // This is what a driver gets when it calls Dispatch from its own entry point. Whatever it
    // scheduled is still started by the pass already running.
    return EFI_ALREADY_STARTED;
  }
  mDispatching = TRUE;
  UINTN Started = 0;
  // A driver may schedule more drivers from its entry point; they run in this same pass.
  while (!IsListEmpty(&mScheduled) && !gCoreBootServicesExited) {
    LIST_ENTRY *Link = mScheduled.ForwardLink;
    // The record is unlinked and freed before the image starts, so the queue is consistent if the
    // driver schedules others, and no record stays behind if boot services end meanwhile.
    RemoveEntryList(Link);
    EFI_HANDLE ImageHandle = BASE_CR(Link, SCHEDULED_DRIVER, Link)->ImageHandle;
    CoreFreeInternal(BASE_CR(Link, SCHEDULED_DRIVER, Link));
    // Unloaded since it was scheduled.
    if (!CoreIsImageHandle(ImageHandle)) {
      continue;
    }
    UINTN ExitDataSize = 0;
    // The driver's own status is not looked at: one that fails does not stop the queue, and it
    // still counts as started.
    CoreStartImage(ImageHandle, &ExitDataSize, nullptr);
    Started++;
  }
  mDispatching = FALSE;
  // Success means at least one start was attempted. An empty queue, or one holding only unloaded
  // images, gives EFI_NOT_FOUND.
  return Started != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Carries no check for the end of boot services, since it is a runtime service that must keep
// working for the OS.
EFI_STATUS EFIAPI CoreGetTime(OUT EFI_TIME *Time, OUT EFI_TIME_CAPABILITIES *Capabilities OPTIONAL) {
  if (Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (gCoreBoard == nullptr || gCoreBoard->GetTime == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = gCoreBoard->GetTime(Time);
  if (!EFI_ERROR(Status) && Capabilities != nullptr) {
    Capabilities->Resolution = 1;
    Capabilities->Accuracy = 50000000; // 50 parts per million
    Capabilities->SetsToZero = FALSE;
  }
  return Status;
}

EFI_STATUS EFIAPI CoreSetTime(IN EFI_TIME *Time) {
  // Tested before the argument, so a board without a settable clock answers EFI_UNSUPPORTED even
  // for an invalid time.
  if (gCoreBoard == nullptr || gCoreBoard->SetTime == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Time == nullptr || !IsValidTime(Time)) {
    return EFI_INVALID_PARAMETER;
  }
  return gCoreBoard->SetTime(Time);
}

EFI_STATUS EFIAPI CoreGetNextHighMonotonicCount(OUT UINT32 *HighCount) {
  if (HighCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Refuses at the maximum instead of wrapping, because a wrapped count would repeat earlier
  // values.
  if (mMonotonicHigh == MAX_UINT32) {
    return EFI_DEVICE_ERROR;
  }
  *HighCount = ++mMonotonicHigh;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreGetNextMonotonicCount(OUT UINT64 *Count) {
  CORE_REFUSE_AFTER_EXIT();
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The highest 64-bit value is never handed out, as the count could not advance beyond it.
  if (mMonotonicLow == MAX_UINT32 && mMonotonicHigh == MAX_UINT32) {
    return EFI_DEVICE_ERROR;
  }
  *Count = (static_cast<UINT64>(mMonotonicHigh) << 32) | mMonotonicLow;
  // Advances after the value is taken. With halves 2 and 0xFFFFFFFF the caller gets 0x2FFFFFFFF,
  // the lower half wraps to 0 and the upper becomes 3, so the next value is 0x300000000.
  mMonotonicLow++;
  if (mMonotonicLow == 0) {
    UINT32 High;
    // Cannot fail here: the lower half wraps only from its maximum, and that case with a full
    // upper half was refused above.
    CoreGetNextHighMonotonicCount(&High);
  }
  return EFI_SUCCESS;
}

VOID EFIAPI CoreResetSystem(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                            IN VOID *ResetData OPTIONAL) {
  if (!gCoreBootServicesExited) {
    // Event groups belong to boot services, so they are signalled only while those still run, and
    // before the board resets.
    CoreSignalEventGroup(&gEfiEventResetSystemGuid);
  }
  // Recorded before the board is called, since a real reset does not return. Where the call does
  // return, or the board has no reset, CoreLastReset reports the request.
  mResetCalled = TRUE;
  __builtin_memcpy(&mResetType, &ResetType, sizeof(mResetType));
  mResetStatus = ResetStatus;
  if (gCoreBoard != nullptr && gCoreBoard->ResetSystem != nullptr) {
    gCoreBoard->ResetSystem(ResetType, ResetStatus, DataSize, ResetData);
  }
}

// Returns FALSE and leaves both outputs untouched when no reset was requested since CoreTableInit.
// Either output may be omitted.
BOOLEAN CoreLastReset(OUT EFI_RESET_TYPE *ResetType OPTIONAL, OUT EFI_STATUS *ResetStatus OPTIONAL) {
  if (!mResetCalled) {
    return FALSE;
  }
  if (ResetType != nullptr) {
    __builtin_memcpy(ResetType, &mResetType, sizeof(mResetType));
  }
  if (ResetStatus != nullptr) {
    *ResetStatus = mResetStatus;
  }
  return TRUE;
}
