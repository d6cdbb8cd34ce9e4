// Pages and the memory map, and ExitBootServices.
//
// The map is a list of records sorted by address, each a page-aligned range with a memory type and the
// attributes (capabilities) the UEFI map reports. Neighbours with the same state are merged after every
// change, except allocations: each keeps its own record, so that giving one back whole needs no pool and a
// caller's failure path can always release what it took. A change first takes from pool every record it may
// need, then rewrites the list, so that it either fails with nothing changed or cannot fail at all.
#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

namespace {

typedef struct {
  LIST_ENTRY Link;
  UINT64 Start;
  UINT64 End; // exclusive
  UINT64 Attribute;
  UINT32 Type;
  BOOLEAN Allocated; // handed out by AllocatePages: only such pages may be freed
} MEMORY_RANGE;

// What a range is, without where it is.
typedef struct {
  UINT32 Type;
  UINT64 Attribute;
  BOOLEAN Allocated;
} RANGE_STATE;

constexpr UINT64 RAM_CAPABILITIES = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
// Larger than the record, so that a caller who steps by sizeof(EFI_MEMORY_DESCRIPTOR) instead of the
// DescriptorSize it was given goes wrong here and not on some other firmware.
constexpr UINTN MEMORY_DESCRIPTOR_SIZE = 48;
static_assert(MEMORY_DESCRIPTOR_SIZE >= sizeof(EFI_MEMORY_DESCRIPTOR) && MEMORY_DESCRIPTOR_SIZE % 8 == 0);

LIST_ENTRY mMemoryMap;
BOOLEAN mMemoryReady = FALSE;
UINTN mMapKey = 0;
BOOLEAN mBeforeExitSignalled = FALSE;

MEMORY_RANGE *RangeOf(LIST_ENTRY *Link) { return BASE_CR(Link, MEMORY_RANGE, Link); }

BOOLEAN IsFree(CONST MEMORY_RANGE *Range) { return Range->Type == EfiConventionalMemory && !Range->Allocated; }

BOOLEAN SameState(CONST MEMORY_RANGE *A, CONST MEMORY_RANGE *B) {
  return A->Type == B->Type && A->Attribute == B->Attribute && A->Allocated == B->Allocated;
}

RANGE_STATE StateOf(CONST MEMORY_RANGE *Range) { return {Range->Type, Range->Attribute, Range->Allocated}; }

VOID SetState(MEMORY_RANGE *Range, CONST RANGE_STATE &State) {
  Range->Type = State.Type;
  Range->Attribute = State.Attribute;
  Range->Allocated = State.Allocated;
}

// Records taken before a change of the map; what the change does not use goes back to pool.
class RECORD_RESERVE {
public:
  RECORD_RESERVE() = default;
  RECORD_RESERVE(const RECORD_RESERVE &) = delete;
  RECORD_RESERVE &operator=(const RECORD_RESERVE &) = delete;
  ~RECORD_RESERVE() {
    while (mHead != nullptr) {
      CoreFreeInternal(Take());
    }
  }
  BOOLEAN Fill(UINTN Count) {
    for (UINTN Index = 0; Index < Count; Index++) {
      auto *Record = static_cast<MEMORY_RANGE *>(CoreAllocateInternal(sizeof(MEMORY_RANGE)));
      if (Record == nullptr) {
        return FALSE;
      }
      Record->Link.ForwardLink = mHead;
      mHead = &Record->Link;
    }
    return TRUE;
  }
  MEMORY_RANGE *Take() {
    ASSERT(mHead != nullptr);
    MEMORY_RANGE *Record = RangeOf(mHead);
    mHead = mHead->ForwardLink;
    return Record;
  }

private:
  LIST_ENTRY *mHead = nullptr;
};

// The first record that ends above Address: the one holding it, or the first one above it (or the head).
LIST_ENTRY *FirstEndingAbove(UINT64 Address) {
  LIST_ENTRY *Link = mMemoryMap.ForwardLink;
  while (Link != &mMemoryMap && RangeOf(Link)->End <= Address) {
    Link = Link->ForwardLink;
  }
  return Link;
}

// Calls Visit(Record, PieceStart, PieceEnd) for each part of [Start, End) in address order; Record is
// nullptr for a part the map does not describe. Stops early, returning FALSE, when Visit returns FALSE.
template <typename VISIT> BOOLEAN ForEachPiece(UINT64 Start, UINT64 End, VISIT Visit) {
  UINT64 Cursor = Start;
  for (LIST_ENTRY *Link = FirstEndingAbove(Start); Cursor < End; Link = Link->ForwardLink) {
    CONST MEMORY_RANGE *Record = Link == &mMemoryMap ? nullptr : RangeOf(Link);
    UINT64 RecordStart = Record == nullptr ? End : MIN(Record->Start, End);
    if (Cursor < RecordStart) {
      if (!Visit(static_cast<CONST MEMORY_RANGE *>(nullptr), Cursor, RecordStart)) {
        return FALSE;
      }
      Cursor = RecordStart;
    }
    if (Record == nullptr || Cursor >= End) {
      break;
    }
    UINT64 PieceEnd = MIN(Record->End, End);
    if (!Visit(Record, Cursor, PieceEnd)) {
      return FALSE;
    }
    Cursor = PieceEnd;
  }
  return TRUE;
}

// Records a rewrite of [Start, End) may need: one for each gap it fills, none for a record it covers whole,
// one for a record it shares an end with, two for one it cuts out of the middle.
UINTN RecordsNeeded(UINT64 Start, UINT64 End) {
  UINTN Count = 0;
  ForEachPiece(Start, End, [&](CONST MEMORY_RANGE *Record, UINT64 PieceStart, UINT64 PieceEnd) {
    if (Record == nullptr) {
      Count++;
    } else {
      Count += (PieceStart != Record->Start ? 1 : 0) + (PieceEnd != Record->End ? 1 : 0);
    }
    return true;
  });
  return Count;
}

// Gives [Start, End) inside Record its own record with State.
VOID ConvertWithin(MEMORY_RANGE *Record, UINT64 Start, UINT64 End, CONST RANGE_STATE &State,
                   RECORD_RESERVE &Reserve) {
  if (Start == Record->Start && End == Record->End) {
    SetState(Record, State);
    return;
  }
  MEMORY_RANGE *Piece = Reserve.Take();
  Piece->Start = Start;
  Piece->End = End;
  SetState(Piece, State);
  if (Start == Record->Start) {
    Record->Start = End;
    InsertTailList(&Record->Link, &Piece->Link); // before Record
  } else if (End == Record->End) {
    Record->End = Start;
    InsertHeadList(&Record->Link, &Piece->Link); // after Record
  } else {
    MEMORY_RANGE *Rest = Reserve.Take();
    Rest->Start = End;
    Rest->End = Record->End;
    SetState(Rest, StateOf(Record));
    Record->End = Start;
    InsertHeadList(&Record->Link, &Rest->Link);
    InsertHeadList(&Record->Link, &Piece->Link);
  }
}

VOID Coalesce() {
  LIST_ENTRY *Link = mMemoryMap.ForwardLink;
  while (Link != &mMemoryMap && Link->ForwardLink != &mMemoryMap) {
    MEMORY_RANGE *Range = RangeOf(Link);
    MEMORY_RANGE *Next = RangeOf(Link->ForwardLink);
    if (Range->End == Next->Start && SameState(Range, Next) && !Range->Allocated) {
      Range->End = Next->End;
      RemoveEntryList(&Next->Link);
      CoreFreeInternal(Next);
    } else {
      Link = Link->ForwardLink;
    }
  }
}

// The map changed: a new key, and the event group that watches the map.
VOID MapChanged() {
  mMapKey++;
  CoreSignalEventGroup(&gEfiEventMemoryMapChangeGuid);
}

// Rewrites [Start, End): each record part gets NewState(old state); gaps get GapState, or stay gaps when
// GapState is nullptr. The caller has checked the range; only pool for the records can fail, and then
// nothing has changed.
template <typename NEW_STATE>
EFI_STATUS RewriteRange(UINT64 Start, UINT64 End, CONST RANGE_STATE *GapState, NEW_STATE NewState) {
  RECORD_RESERVE Reserve;
  if (!Reserve.Fill(RecordsNeeded(Start, End))) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT64 Cursor = Start;
  LIST_ENTRY *Link = FirstEndingAbove(Start);
  while (Cursor < End) {
    MEMORY_RANGE *Record = Link == &mMemoryMap ? nullptr : RangeOf(Link);
    UINT64 RecordStart = Record == nullptr ? End : MIN(Record->Start, End);
    if (Cursor < RecordStart) {
      if (GapState != nullptr) {
        MEMORY_RANGE *Piece = Reserve.Take();
        Piece->Start = Cursor;
        Piece->End = RecordStart;
        SetState(Piece, *GapState);
        InsertTailList(Link, &Piece->Link); // before Link, or last when Link is the head
      }
      Cursor = RecordStart;
      continue;
    }
    LIST_ENTRY *Next = Link->ForwardLink;
    UINT64 PieceEnd = MIN(Record->End, End);
    ConvertWithin(Record, Cursor, PieceEnd, NewState(StateOf(Record)), Reserve);
    Cursor = PieceEnd;
    Link = Next;
  }
  Coalesce();
  MapChanged();
  return EFI_SUCCESS;
}

// The highest Size bytes of free memory that end at or below MaxAddress (MAX_UINT64: anywhere).
BOOLEAN FindHighest(UINT64 Size, UINT64 MaxAddress, UINT64 *Base) {
  for (LIST_ENTRY *Link = mMemoryMap.BackLink; Link != &mMemoryMap; Link = Link->BackLink) {
    CONST MEMORY_RANGE *Range = RangeOf(Link);
    if (!IsFree(Range)) {
      continue;
    }
    UINT64 Top = Range->End;
    if (MaxAddress != MAX_UINT64 && Top - 1 > MaxAddress) {
      Top = (MaxAddress + 1) & ~static_cast<UINT64>(EFI_PAGE_MASK);
    }
    if (Top > Range->Start && Top - Range->Start >= Size) {
      *Base = Top - Size;
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN IsRuntimeType(UINT32 Type) { return Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData; }

// Whether [Start, Start + Length) is a valid page range: aligned, not empty, not past the top of the space.
BOOLEAN IsPageRange(UINT64 Start, UINT64 Length) {
  return (Start & EFI_PAGE_MASK) == 0 && (Length & EFI_PAGE_MASK) == 0 && Length != 0 && Length <= MAX_UINT64 - Start;
}

} // namespace

EFI_STATUS CoreMemoryInit(IN EFI_PHYSICAL_ADDRESS RamBase, IN UINT64 RamSize) {
  if (mMemoryReady) {
    return EFI_ALREADY_STARTED;
  }
  if (!IsPageRange(RamBase, RamSize)) {
    return EFI_INVALID_PARAMETER;
  }
  InitializeListHead(&mMemoryMap);
  auto *Ram = static_cast<MEMORY_RANGE *>(CoreAllocateInternal(sizeof(MEMORY_RANGE)));
  if (Ram == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Ram->Start = RamBase;
  Ram->End = RamBase + RamSize;
  SetState(Ram, {EfiConventionalMemory, RAM_CAPABILITIES, FALSE});
  InsertTailList(&mMemoryMap, &Ram->Link);
  mMemoryReady = TRUE;
  mMapKey = 1;
  mBeforeExitSignalled = FALSE;
  return EFI_SUCCESS;
}

VOID CoreMemoryShutdown(VOID) {
  if (mMemoryReady) {
    while (!IsListEmpty(&mMemoryMap)) {
      LIST_ENTRY *Link = mMemoryMap.ForwardLink;
      RemoveEntryList(Link);
      CoreFreeInternal(RangeOf(Link));
    }
    mMemoryReady = FALSE;
  }
  mMapKey = 0;
  mBeforeExitSignalled = FALSE;
  CorePoolShutdown();
}

EFI_STATUS CoreAddMemoryRange(IN EFI_MEMORY_TYPE Type, IN EFI_PHYSICAL_ADDRESS Base, IN UINT64 Length,
                              IN UINT64 Attributes) {
  if (!mMemoryReady) {
    return EFI_NOT_READY;
  }
  CORE_REFUSE_AFTER_EXIT();
  UINT32 RawType;
  __builtin_memcpy(&RawType, &Type, sizeof(RawType));
  if ((RawType >= EfiMaxMemoryType && RawType < 0x70000000u) || !IsPageRange(Base, Length)) {
    return EFI_INVALID_PARAMETER;
  }
  // A range may describe space the map does not know yet, or take over free memory; never memory in use.
  BOOLEAN Available = ForEachPiece(Base, Base + Length, [](CONST MEMORY_RANGE *Record, UINT64, UINT64) {
    return Record == nullptr || IsFree(Record);
  });
  if (!Available) {
    return EFI_ACCESS_DENIED;
  }
  RANGE_STATE State = {RawType, Attributes, FALSE};
  return RewriteRange(Base, Base + Length, &State, [&](RANGE_STATE) { return State; });
}

EFI_STATUS CoreSetMemoryMapCapabilities(IN EFI_PHYSICAL_ADDRESS Base, IN UINT64 Length, IN UINT64 Capabilities) {
  if (!mMemoryReady) {
    return EFI_NOT_READY;
  }
  if (!IsPageRange(Base, Length)) {
    return EFI_INVALID_PARAMETER;
  }
  return RewriteRange(Base, Base + Length, nullptr, [&](RANGE_STATE Old) {
    return RANGE_STATE{Old.Type, Capabilities | (Old.Attribute & EFI_MEMORY_RUNTIME), Old.Allocated};
  });
}

EFI_STATUS EFIAPI CoreAllocatePages(IN EFI_ALLOCATE_TYPE Type, IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
                                    IN OUT EFI_PHYSICAL_ADDRESS *Memory) {
  CORE_REFUSE_AFTER_EXIT();
  // Callers pass values outside both enumerations (OEM and OS memory types, bad allocation types).
  UINT32 AllocateType;
  UINT32 RawType;
  __builtin_memcpy(&AllocateType, &Type, sizeof(AllocateType));
  __builtin_memcpy(&RawType, &MemoryType, sizeof(RawType));
  if (AllocateType >= MaxAllocateType || !CoreIsAllocatableMemoryType(RawType) || Memory == nullptr || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (AllocateType == AllocateAddress && (*Memory & EFI_PAGE_MASK) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!mMemoryReady) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS NoRoom = AllocateType == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  if (Pages > (MAX_UINT64 >> EFI_PAGE_SHIFT)) {
    return NoRoom;
  }
  UINT64 Size = EFI_PAGES_TO_SIZE(Pages);
  UINT64 Base = 0;
  if (AllocateType == AllocateAddress) {
    Base = *Memory;
    if (Size > MAX_UINT64 - Base) {
      return EFI_NOT_FOUND;
    }
    BOOLEAN Free = ForEachPiece(Base, Base + Size, [](CONST MEMORY_RANGE *Record, UINT64, UINT64) {
      return Record != nullptr && IsFree(Record);
    });
    if (!Free) {
      return EFI_NOT_FOUND;
    }
  } else {
    UINT64 MaxAddress = MAX_UINT64;
    if (AllocateType == AllocateMaxAddress) {
      MaxAddress = *Memory;
      // No range of that size exists below the limit at all.
      if (MaxAddress < Size - 1) {
        return EFI_NOT_FOUND;
      }
    }
    if (!FindHighest(Size, MaxAddress, &Base)) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  UINT64 RuntimeBit = IsRuntimeType(RawType) ? EFI_MEMORY_RUNTIME : 0;
  EFI_STATUS Status = RewriteRange(Base, Base + Size, nullptr, [&](RANGE_STATE Old) {
    return RANGE_STATE{RawType, Old.Attribute | RuntimeBit, TRUE};
  });
  if (!EFI_ERROR(Status)) {
    *Memory = Base;
  }
  return Status;
}

EFI_STATUS EFIAPI CoreFreePages(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages) {
  CORE_REFUSE_AFTER_EXIT();
  if ((Memory & EFI_PAGE_MASK) != 0 || Pages == 0 || Pages > (MAX_UINT64 >> EFI_PAGE_SHIFT) ||
      EFI_PAGES_TO_SIZE(Pages) > MAX_UINT64 - Memory) {
    return EFI_INVALID_PARAMETER;
  }
  if (!mMemoryReady) {
    return EFI_NOT_FOUND;
  }
  UINT64 End = Memory + EFI_PAGES_TO_SIZE(Pages);
  BOOLEAN Allocated = ForEachPiece(Memory, End, [](CONST MEMORY_RANGE *Record, UINT64, UINT64) {
    return Record != nullptr && Record->Allocated;
  });
  if (!Allocated) {
    return EFI_NOT_FOUND;
  }
  return RewriteRange(Memory, End, nullptr, [](RANGE_STATE Old) {
    return RANGE_STATE{EfiConventionalMemory, Old.Attribute & ~EFI_MEMORY_RUNTIME, FALSE};
  });
}

EFI_STATUS EFIAPI CoreGetMemoryMap(IN OUT UINTN *MemoryMapSize, OUT EFI_MEMORY_DESCRIPTOR *MemoryMap, OUT UINTN *MapKey,
                                   OUT UINTN *DescriptorSize, OUT UINT32 *DescriptorVersion) {
  CORE_REFUSE_AFTER_EXIT();
  if (MemoryMapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DescriptorSize != nullptr) {
    *DescriptorSize = MEMORY_DESCRIPTOR_SIZE;
  }
  if (DescriptorVersion != nullptr) {
    *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
  // Records differ in whether AllocatePages handed them out; the map the caller sees merges what looks alike.
  auto Joins = [](CONST MEMORY_RANGE *Previous, CONST MEMORY_RANGE *Range) {
    return Previous != nullptr && Previous->End == Range->Start && Previous->Type == Range->Type &&
           Previous->Attribute == Range->Attribute;
  };
  UINTN Count = 0;
  CONST MEMORY_RANGE *Previous = nullptr;
  if (mMemoryReady) {
    for (LIST_ENTRY *Link = mMemoryMap.ForwardLink; Link != &mMemoryMap; Link = Link->ForwardLink) {
      if (!Joins(Previous, RangeOf(Link))) {
        Count++;
      }
      Previous = RangeOf(Link);
    }
  }
  UINTN Needed = Count * MEMORY_DESCRIPTOR_SIZE;
  if (*MemoryMapSize < Needed) {
    *MemoryMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr && Needed != 0) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Out = reinterpret_cast<UINT8 *>(MemoryMap);
  UINTN Index = 0;
  EFI_MEMORY_DESCRIPTOR Descriptor = {};
  Previous = nullptr;
  auto Emit = [&]() {
    UINT8 Slot[MEMORY_DESCRIPTOR_SIZE] = {};
    __builtin_memcpy(Slot, &Descriptor, sizeof(Descriptor));
    CopyMem(Out + Index * MEMORY_DESCRIPTOR_SIZE, Slot, sizeof(Slot));
    Index++;
  };
  if (mMemoryReady) {
    for (LIST_ENTRY *Link = mMemoryMap.ForwardLink; Link != &mMemoryMap; Link = Link->ForwardLink) {
      CONST MEMORY_RANGE *Range = RangeOf(Link);
      if (Joins(Previous, Range)) {
        Descriptor.NumberOfPages += (Range->End - Range->Start) >> EFI_PAGE_SHIFT;
      } else {
        if (Previous != nullptr) {
          Emit();
        }
        Descriptor = {};
        Descriptor.Type = Range->Type;
        Descriptor.PhysicalStart = Range->Start;
        Descriptor.NumberOfPages = (Range->End - Range->Start) >> EFI_PAGE_SHIFT;
        Descriptor.Attribute = Range->Attribute;
      }
      Previous = Range;
    }
    if (Previous != nullptr) {
      Emit();
    }
  }
  *MemoryMapSize = Needed;
  if (MapKey != nullptr) {
    *MapKey = mMapKey;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreExitBootServices(IN EFI_HANDLE ImageHandle, IN UINTN MapKey) {
  CORE_REFUSE_AFTER_EXIT();
  // The last chance to use the boot services, once: its handlers may still change the map, so the key is
  // checked after them and a loader that retries with a fresh map gets through.
  if (!mBeforeExitSignalled) {
    mBeforeExitSignalled = TRUE;
    CoreSignalEventGroup(&gEfiEventBeforeExitBootServicesGuid);
  }
  if (!mMemoryReady || MapKey != mMapKey) {
    return EFI_INVALID_PARAMETER;
  }
  CoreSignalEventGroup(&gEfiEventExitBootServicesGuid);
  // The watchdog guards the boot services only.
  CoreSetWatchdogTimer(0, 0, 0, nullptr);
  gCoreBootServicesExited = TRUE;
  EFI_SYSTEM_TABLE &St = gCoreSystemTable;
  St.ConsoleInHandle = nullptr;
  St.ConIn = nullptr;
  St.ConsoleOutHandle = nullptr;
  St.ConOut = nullptr;
  St.StandardErrorHandle = nullptr;
  St.StdErr = nullptr;
  St.BootServices = nullptr;
  CoreUpdateTableCrc(&St.Hdr, sizeof(St));
  return EFI_SUCCESS;
}
