// Pool: buffers of up to 4 KiB from size-class free lists, larger ones straight from the board's allocator; each
// buffer recorded with its memory type and the image that asked for it.
//
// A class is a (memory type, size) pair. Its entries come in blocks: a page-aligned region taken from the
// board, and a header with a record per entry (owner, size, free-list link), away from the entries, where an
// overrun of a buffer cannot reach it. Allocating and freeing a class entry touch one block and walk no list;
// a block whose entries all came back goes back to the board as soon as its class has another idle one.
//
// One open-addressing hash table says what is ours, so that FreePool tells a live buffer from any other
// pointer in constant time without reading memory that is not ours: each page of a block's region is a slot
// (the page's address leads to its block, and the offset in the block to the entry), and so is each buffer
// straight from the board (by its address).
//
// Under AddressSanitizer the core starts without classes: every buffer is exactly what the board handed out
// (no header, no rounding), so the sanitizer sees every overrun and every use after free, and a failure the
// hosted board injects hits the request it was meant for. CorePoolSetClasses turns classes on there too (the
// tests of this file do): entries that wait in a class, and the slack behind a buffer in its entry, are then
// poisoned, so a use after free or an overrun into the slack is still reported.
#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include <bit>

#if defined(__SANITIZE_ADDRESS__)
#define CORE_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORE_POOL_ASAN 1
#endif
#endif
#ifndef CORE_POOL_ASAN
#define CORE_POOL_ASAN 0
#endif

#if CORE_POOL_ASAN
extern "C" void __asan_poison_memory_region(void const volatile *addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
#endif

namespace {

constexpr UINTN POOL_ALIGNMENT = 8;
constexpr UINTN POOL_INITIAL_CAPACITY = 64; // a power of two

// Roughly 1.5 apart, multiples of 16 (so every entry of a block stays 16-byte aligned).
constexpr UINT32 POOL_CLASS_SIZES[] = {16, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096};
constexpr UINTN POOL_CLASSES = sizeof(POOL_CLASS_SIZES) / sizeof(POOL_CLASS_SIZES[0]);
constexpr UINTN POOL_CLASS_LARGEST = 4096;
// Memory types that get classes of their own; pool of any further type comes straight from the board.
constexpr UINTN POOL_CLASS_TYPES = 8;
// The granule of the table's block slots, and what a block's region is a multiple of.
constexpr UINTN POOL_PAGE = 4096;
// A block holds about this many bytes of entries, but never fewer than 8 nor more than 256 entries.
constexpr UINTN POOL_BLOCK_BYTES = 16 * 1024;
constexpr UINT32 POOL_ITEM_END = MAX_UINT32;      // end of a block's free list
constexpr UINT32 POOL_ITEM_LIVE = MAX_UINT32 - 1; // the entry is handed out

// The class of each size, by (Size + 15) / 16.
struct POOL_CLASS_INDEX {
  UINT8 Of[POOL_CLASS_LARGEST / 16 + 1];
  constexpr POOL_CLASS_INDEX() : Of() {
    UINTN Class = 0;
    for (UINTN Sixteenths = 0; Sixteenths <= POOL_CLASS_LARGEST / 16; Sixteenths++) {
      while (POOL_CLASS_SIZES[Class] < Sixteenths * 16) {
        Class++;
      }
      Of[Sixteenths] = static_cast<UINT8>(Class);
    }
  }
};
constexpr POOL_CLASS_INDEX POOL_CLASS_OF;
static_assert(POOL_CLASS_SIZES[POOL_CLASSES - 1] == POOL_CLASS_LARGEST && POOL_CLASS_OF.Of[1] == 0 &&
              POOL_CLASS_OF.Of[2] == 1 && POOL_CLASS_OF.Of[POOL_CLASS_LARGEST / 16] == POOL_CLASSES - 1);

struct POOL_CLASS;

// The record of one entry of a block.
struct POOL_ITEM {
  EFI_HANDLE Owner;
  UINT32 Size; // what the caller asked for
  UINT32 Next; // POOL_ITEM_LIVE, or the next free entry of the block
};

struct POOL_BLOCK {
  LIST_ENTRY Link;      // POOL_CLASS::Blocks
  LIST_ENTRY FreeLink;  // POOL_CLASS::WithFree while FirstFree is not POOL_ITEM_END
  POOL_CLASS *Class;
  UINT8 *Entries;       // Count entries of Class->Size bytes, page aligned
  VOID *Raw;            // the board's buffer holding them
  POOL_ITEM *Items;     // Count of them, right after the header in the same allocation
  UINT32 Count;
  UINT32 Live;
  UINT32 FirstFree;     // the free entries, oldest first: a freed entry is handed out again last, so that a
  UINT32 LastFree;      // pointer kept after FreePool (a stale handle) keeps being refused for as long as can be
  UINT32 Pages;         // of the region, each with its slot in the table
  UINT32 Reserved;
};
static_assert(sizeof(POOL_BLOCK) % alignof(POOL_ITEM) == 0);

struct POOL_CLASS {
  LIST_ENTRY Blocks;
  LIST_ENTRY WithFree;  // blocks with a free entry, in the order they got one
  UINT32 Type;
  UINT32 Size;
  UINT32 Reciprocal;    // ceil(2^32 / Size): an offset in a region divided by Size without a division
  UINT32 PerBlock;
  UINT32 RegionPages;
  UINT32 IdleBlocks;    // blocks with no live entry
};

struct POOL_TYPE {
  UINT32 Type;
  BOOLEAN InUse;
  POOL_CLASS Classes[POOL_CLASSES];
};

// A slot of the table: a buffer straight from the board, or a page of a block's region.
typedef struct {
  VOID *Key;         // the buffer the caller got (8-byte aligned), or the page; nullptr marks an empty slot
  VOID *Raw;         // board buffer: what the board returned (differs from Key only if the board aligns to less
                     // than 8); page: its POOL_BLOCK
  UINTN Size;
  EFI_HANDLE Owner;  // nullptr for the firmware image (the core itself and the platform's drivers)
  UINT32 Type;
  BOOLEAN IsPage;
} POOL_ENTRY;

POOL_ENTRY *mPoolTable = nullptr;
UINTN mPoolCapacity = 0;
UINTN mPoolShift = 64;
UINTN mPoolCount = 0;

constexpr BOOLEAN POOL_CLASSES_BY_DEFAULT = CORE_POOL_ASAN ? FALSE : TRUE;
BOOLEAN mPoolClasses = POOL_CLASSES_BY_DEFAULT;
// While set, idle blocks stay (CorePoolReleaseImage walks the blocks and must not see them go).
BOOLEAN mPoolHoldBlocks = FALSE;
POOL_TYPE mPoolTypes[POOL_CLASS_TYPES];

VOID Poison(CONST VOID *Address, UINTN Size) {
#if CORE_POOL_ASAN
  __asan_poison_memory_region(Address, Size);
#endif
}

VOID Unpoison(CONST VOID *Address, UINTN Size) {
#if CORE_POOL_ASAN
  __asan_unpoison_memory_region(Address, Size);
#endif
}

UINTN PoolSlot(CONST VOID *Key) {
  // Fibonacci hashing: keys are at least 8 apart, so the low bits carry nothing.
  UINT64 Bits = reinterpret_cast<UINT64>(Key) >> 3;
  return static_cast<UINTN>((Bits * 0x9E3779B97F4A7C15ull) >> mPoolShift);
}

POOL_ENTRY *PoolFind(CONST VOID *Key) {
  if (mPoolTable == nullptr) {
    return nullptr;
  }
  for (UINTN Slot = PoolSlot(Key);; Slot = (Slot + 1) & (mPoolCapacity - 1)) {
    if (mPoolTable[Slot].Key == Key) {
      return &mPoolTable[Slot];
    }
    if (mPoolTable[Slot].Key == nullptr) {
      return nullptr;
    }
  }
}

VOID PoolPlace(CONST POOL_ENTRY &Entry) {
  UINTN Slot = PoolSlot(Entry.Key);
  while (mPoolTable[Slot].Key != nullptr) {
    Slot = (Slot + 1) & (mPoolCapacity - 1);
  }
  mPoolTable[Slot] = Entry;
  mPoolCount++;
}

// Room for Count more slots with the table at most half full.
BOOLEAN PoolReserveSlots(UINTN Count) {
  if (mPoolTable != nullptr && mPoolCount + Count <= mPoolCapacity / 2) {
    return TRUE;
  }
  UINTN Capacity = mPoolTable == nullptr ? POOL_INITIAL_CAPACITY : mPoolCapacity;
  while (Capacity / 2 < mPoolCount + Count) {
    if (Capacity > MAX_UINTN / 2 / sizeof(POOL_ENTRY)) {
      return FALSE;
    }
    Capacity *= 2;
  }
  auto *Table = static_cast<POOL_ENTRY *>(gCoreBoard->PoolAllocate(Capacity * sizeof(POOL_ENTRY)));
  if (Table == nullptr) {
    return FALSE;
  }
  ZeroMem(Table, Capacity * sizeof(POOL_ENTRY));
  POOL_ENTRY *Old = mPoolTable;
  UINTN OldCapacity = mPoolCapacity;
  mPoolTable = Table;
  mPoolCapacity = Capacity;
  mPoolShift = 64 - static_cast<UINTN>(std::countr_zero(Capacity));
  mPoolCount = 0;
  for (UINTN Slot = 0; Slot < OldCapacity; Slot++) {
    if (Old[Slot].Key != nullptr) {
      PoolPlace(Old[Slot]);
    }
  }
  if (Old != nullptr) {
    gCoreBoard->PoolFree(Old);
  }
  return TRUE;
}

// Backward-shift deletion: no tombstones, so lookups of absent pointers stay short.
VOID PoolRemove(POOL_ENTRY *Entry) {
  UINTN Hole = static_cast<UINTN>(Entry - mPoolTable);
  UINTN Mask = mPoolCapacity - 1;
  for (UINTN Slot = (Hole + 1) & Mask; mPoolTable[Slot].Key != nullptr; Slot = (Slot + 1) & Mask) {
    UINTN Home = PoolSlot(mPoolTable[Slot].Key);
    // The entry may move into the hole only if its home is not cyclically within (Hole, Slot].
    if (((Slot - Home) & Mask) >= ((Slot - Hole) & Mask)) {
      mPoolTable[Hole] = mPoolTable[Slot];
      Hole = Slot;
    }
  }
  mPoolTable[Hole] = {};
  mPoolCount--;
}

//
// Classes.
//
__attribute__((noinline)) POOL_CLASS *NewClassType(UINT32 Type, UINTN Index);

POOL_CLASS *ClassOf(UINT32 Type, UINTN Size) {
  if (!mPoolClasses || Size > POOL_CLASS_LARGEST) {
    return nullptr;
  }
  UINTN Index = POOL_CLASS_OF.Of[(Size + 15) / 16];
  for (POOL_TYPE &Pool : mPoolTypes) {
    if (!Pool.InUse) {
      break;
    }
    if (Pool.Type == Type) {
      return &Pool.Classes[Index];
    }
  }
  return NewClassType(Type, Index);
}

// The classes of a type seen for the first time, in the first unused place (nullptr when none is left).
POOL_CLASS *NewClassType(UINT32 Type, UINTN Index) {
  for (POOL_TYPE &Pool : mPoolTypes) {
    if (Pool.InUse) {
      continue;
    }
    Pool.InUse = TRUE;
    Pool.Type = Type;
    for (UINTN Class = 0; Class < POOL_CLASSES; Class++) {
      POOL_CLASS &Each = Pool.Classes[Class];
      CoreListInit(&Each.Blocks);
      CoreListInit(&Each.WithFree);
      Each.Type = Type;
      Each.Size = POOL_CLASS_SIZES[Class];
      Each.Reciprocal = static_cast<UINT32>((0xFFFFFFFFull + Each.Size) / Each.Size);
      UINTN Entries = MIN(MAX(POOL_BLOCK_BYTES / Each.Size, UINTN(8)), UINTN(256));
      UINTN Region = ALIGN_VALUE(Entries * Each.Size, POOL_PAGE);
      // What rounding the region up to whole pages left over holds entries too.
      Each.PerBlock = static_cast<UINT32>(Region / Each.Size);
      Each.RegionPages = static_cast<UINT32>(Region / POOL_PAGE);
      Each.IdleBlocks = 0;
    }
    return &Pool.Classes[Index];
  }
  return nullptr;
}

UINT8 *EntryOf(CONST POOL_BLOCK *Block, UINT32 Index) { return Block->Entries + UINTN(Index) * Block->Class->Size; }

// Gives the block's memory back; its entries are all free.
__attribute__((noinline)) VOID ReleaseBlock(POOL_BLOCK *Block) {
  for (UINT32 Page = 0; Page < Block->Pages; Page++) {
    POOL_ENTRY *Entry = PoolFind(Block->Entries + UINTN(Page) * POOL_PAGE);
    if (Entry != nullptr) {
      PoolRemove(Entry);
    }
  }
  CoreListRemove(&Block->Link);
  CoreListRemove(&Block->FreeLink);
  Block->Class->IdleBlocks--;
  Unpoison(Block->Entries, UINTN(Block->Pages) * POOL_PAGE);
  gCoreBoard->PoolFree(Block->Raw);
  gCoreBoard->PoolFree(Block);
}

// Off the fast path: the allocations that need a new block or the board are the rare ones.
__attribute__((noinline)) POOL_BLOCK *NewBlock(POOL_CLASS *Class) {
  const UINT32 Count = Class->PerBlock;
  const UINTN Region = UINTN(Class->RegionPages) * POOL_PAGE;
  if (!PoolReserveSlots(Class->RegionPages)) {
    return nullptr;
  }
  auto *Block = static_cast<POOL_BLOCK *>(gCoreBoard->PoolAllocate(sizeof(POOL_BLOCK) + Count * sizeof(POOL_ITEM)));
  if (Block == nullptr) {
    return nullptr;
  }
  // Room to align the region to a page whatever the board gives.
  VOID *Raw = gCoreBoard->PoolAllocate(Region + POOL_PAGE - 1);
  if (Raw == nullptr) {
    gCoreBoard->PoolFree(Block);
    return nullptr;
  }
  Block->Class = Class;
  Block->Items = reinterpret_cast<POOL_ITEM *>(Block + 1);
  Block->Raw = Raw;
  Block->Entries = static_cast<UINT8 *>(ALIGN_POINTER(Raw, POOL_PAGE));
  Block->Count = Count;
  Block->Live = 0;
  Block->FirstFree = 0;
  Block->LastFree = Count - 1;
  Block->Pages = Class->RegionPages;
  Block->Reserved = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    Block->Items[Index] = {nullptr, 0, Index + 1 < Count ? Index + 1 : POOL_ITEM_END};
  }
  for (UINT32 Page = 0; Page < Block->Pages; Page++) {
    PoolPlace(POOL_ENTRY{Block->Entries + UINTN(Page) * POOL_PAGE, Block, 0, nullptr, Class->Type, TRUE});
  }
  Poison(Block->Entries, Region);
  CoreListInsertTail(&Class->Blocks, &Block->Link);
  CoreListInsertHead(&Class->WithFree, &Block->FreeLink);
  Class->IdleBlocks++;
  return Block;
}

EFI_STATUS ClassAllocate(POOL_CLASS *Class, UINTN Size, EFI_HANDLE Owner, VOID **Buffer) {
  POOL_BLOCK *Block;
  if (!CoreListIsEmpty(&Class->WithFree)) [[likely]] {
    Block = BASE_CR(Class->WithFree.ForwardLink, POOL_BLOCK, FreeLink);
  } else {
    Block = NewBlock(Class);
    if (Block == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  const UINT32 Index = Block->FirstFree;
  POOL_ITEM &Item = Block->Items[Index];
  Block->FirstFree = Item.Next;
  if (Block->FirstFree == POOL_ITEM_END) {
    CoreListRemove(&Block->FreeLink);
  }
  if (Block->Live++ == 0) {
    Class->IdleBlocks--;
  }
  Item = {Owner, static_cast<UINT32>(Size), POOL_ITEM_LIVE};
  UINT8 *Entry = EntryOf(Block, Index);
  Unpoison(Entry, Size);
  *Buffer = Entry;
  return EFI_SUCCESS;
}

// What a pointer is to the pool.
struct POOL_REF {
  POOL_ENTRY *Board; // a live buffer straight from the board
  POOL_BLOCK *Block; // or a live class entry: its block and index
  UINT32 Index;
};

// Buffer as a live buffer of ours; both fields nullptr for anything else (a foreign pointer, one into the
// middle of a buffer, one freed already).
POOL_REF PoolLookup(CONST VOID *Buffer) {
  if (Buffer == nullptr || mPoolTable == nullptr) {
    return {};
  }
  POOL_ENTRY *Page = PoolFind(reinterpret_cast<CONST VOID *>(reinterpret_cast<UINTN>(Buffer) & ~(POOL_PAGE - 1)));
  if (Page != nullptr && Page->IsPage) {
    auto *Block = static_cast<POOL_BLOCK *>(Page->Raw);
    const UINTN Offset = static_cast<CONST UINT8 *>(Buffer) - Block->Entries;
    const UINT32 Index = static_cast<UINT32>((UINT64(Offset) * Block->Class->Reciprocal) >> 32);
    if (Index < Block->Count && UINTN(Index) * Block->Class->Size == Offset &&
        Block->Items[Index].Next == POOL_ITEM_LIVE) {
      return {nullptr, Block, Index};
    }
    return {};
  }
  POOL_ENTRY *Entry = PoolFind(Buffer);
  if (Entry != nullptr && !Entry->IsPage) {
    return {Entry, nullptr, 0};
  }
  return {};
}

// Whether Block should go back to the board now that it is idle: when its class has another idle block, or
// when classes are off.
BOOLEAN ShouldRelease(CONST POOL_BLOCK *Block) {
  return !mPoolHoldBlocks && (Block->Class->IdleBlocks > 1 || !mPoolClasses);
}

// A live class entry back to its block, behind its other free entries.
VOID ClassFree(POOL_BLOCK *Block, UINT32 Index) {
  POOL_CLASS *Class = Block->Class;
  Block->Items[Index] = {nullptr, 0, POOL_ITEM_END};
  if (Block->FirstFree == POOL_ITEM_END) {
    // Behind the blocks that had room already, for the same reason.
    Block->FirstFree = Index;
    CoreListInsertTail(&Class->WithFree, &Block->FreeLink);
  } else {
    Block->Items[Block->LastFree].Next = Index;
  }
  Block->LastFree = Index;
  Poison(EntryOf(Block, Index), Class->Size);
  if (--Block->Live == 0) {
    Class->IdleBlocks++;
    if (ShouldRelease(Block)) {
      ReleaseBlock(Block);
    }
  }
}

// Calls Visit(Block) for every block of every class; Visit may release the block it is given.
template <typename VISIT> VOID ForEachBlock(VISIT Visit) {
  for (POOL_TYPE &Pool : mPoolTypes) {
    if (!Pool.InUse) {
      break;
    }
    for (POOL_CLASS &Class : Pool.Classes) {
      LIST_ENTRY *Link;
      LIST_ENTRY *Next;
      BASE_LIST_FOR_EACH_SAFE(Link, Next, &Class.Blocks) { Visit(BASE_CR(Link, POOL_BLOCK, Link)); }
    }
  }
}

// Gives back the idle blocks that ShouldRelease says may go.
VOID TrimBlocks() {
  ForEachBlock([](POOL_BLOCK *Block) {
    if (Block->Live == 0 && ShouldRelease(Block)) {
      ReleaseBlock(Block);
    }
  });
}

//
// Buffers of the board.
//
__attribute__((noinline)) EFI_STATUS BoardAllocate(UINT32 Type, UINTN Size, EFI_HANDLE Owner, VOID **Buffer) {
  // A zero-byte request still gets a buffer of its own that FreePool accepts.
  UINTN Request = Size == 0 ? 1 : Size;
  if (!PoolReserveSlots(1)) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Raw = gCoreBoard->PoolAllocate(Request);
  if (Raw == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Aligned = Raw;
  if ((reinterpret_cast<UINTN>(Raw) & (POOL_ALIGNMENT - 1)) != 0) {
    gCoreBoard->PoolFree(Raw);
    if (Request > MAX_UINTN - (POOL_ALIGNMENT - 1)) {
      return EFI_OUT_OF_RESOURCES;
    }
    Raw = gCoreBoard->PoolAllocate(Request + POOL_ALIGNMENT - 1);
    if (Raw == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Aligned = ALIGN_POINTER(Raw, POOL_ALIGNMENT);
  }
  PoolPlace(POOL_ENTRY{Aligned, Raw, Size, Owner, Type, FALSE});
  *Buffer = Aligned;
  return EFI_SUCCESS;
}

EFI_STATUS PoolAllocate(UINT32 Type, UINTN Size, EFI_HANDLE Owner, VOID **Buffer) {
  if (gCoreBoard == nullptr) {
    return EFI_NOT_READY;
  }
  POOL_CLASS *Class = ClassOf(Type, Size);
  if (Class != nullptr) [[likely]] {
    return ClassAllocate(Class, Size, Owner, Buffer);
  }
  return BoardAllocate(Type, Size, Owner, Buffer);
}

// Frees what PoolLookup found.
VOID PoolRelease(CONST POOL_REF &Ref) {
  if (Ref.Block != nullptr) {
    ClassFree(Ref.Block, Ref.Index);
    return;
  }
  VOID *Raw = Ref.Board->Raw;
  PoolRemove(Ref.Board);
  gCoreBoard->PoolFree(Raw);
}

BOOLEAN IsFound(CONST POOL_REF &Ref) { return Ref.Board != nullptr || Ref.Block != nullptr; }

// The owner recorded for Handle: the firmware image is stored as nullptr, so that records made before the
// images module knew its own handle belong to it as well.
EFI_HANDLE PoolOwnerKey(EFI_HANDLE Handle) {
  return Handle == CoreFirmwareImageHandle() ? nullptr : Handle;
}

// A type a caller may ask pool or pages for. The OEM (0x70000000..0x7FFFFFFF) and OS (0x80000000 and up)
// ranges are allowed. Conventional memory is refused: an allocation of it would look free in the memory map.
BOOLEAN IsAllocatableType(UINT32 Type) {
  if (Type >= EfiMaxMemoryType) {
    return Type >= 0x70000000u;
  }
  return Type != EfiConventionalMemory && Type != EfiPersistentMemory && Type != EfiUnacceptedMemoryType;
}

} // namespace

// Shared with CoreMemory.cpp (AllocatePages applies the same rule).
BOOLEAN CoreIsAllocatableMemoryType(IN UINT32 Type) { return IsAllocatableType(Type); }

BOOLEAN CorePoolHasClasses(VOID) { return mPoolClasses; }

VOID CorePoolSetClasses(IN BOOLEAN Enable) {
  mPoolClasses = Enable;
  if (!Enable) {
    TrimBlocks();
  }
}

__attribute__((noinline)) EFI_STATUS EFIAPI CoreAllocatePool(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size,
                                                              OUT VOID **Buffer) {
  CORE_REFUSE_AFTER_EXIT();
  // OEM and OS types lie outside the enumeration's range: read the raw value, not the enumerator.
  UINT32 Type;
  __builtin_memcpy(&Type, &PoolType, sizeof(Type));
  if (Buffer == nullptr || !IsAllocatableType(Type)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE Owner = PoolOwnerKey(CoreImageFromAddress(__builtin_return_address(0)));
  return PoolAllocate(Type, Size, Owner, Buffer);
}

VOID *CoreAllocatePoolForCaller(IN CONST VOID *CallerAddress, IN UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(PoolAllocate(EfiBootServicesData, Size, PoolOwnerKey(CoreImageFromAddress(CallerAddress)), &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

EFI_STATUS EFIAPI CoreFreePool(IN VOID *Buffer) {
  CORE_REFUSE_AFTER_EXIT();
  POOL_REF Ref = PoolLookup(Buffer);
  if (!IsFound(Ref)) {
    return EFI_INVALID_PARAMETER;
  }
  PoolRelease(Ref);
  return EFI_SUCCESS;
}

VOID *CoreAllocateInternal(IN UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(PoolAllocate(EfiBootServicesData, Size, nullptr, &Buffer))) {
    return nullptr;
  }
  ZeroMem(Buffer, Size);
  return Buffer;
}

VOID CoreFreeInternal(IN VOID *Buffer) {
  POOL_REF Ref = PoolLookup(Buffer);
  if (!IsFound(Ref)) {
    if (Buffer != nullptr) {
      CoreLog("core: freeing %p, which is not a pool buffer\n", Buffer);
    }
    return;
  }
  PoolRelease(Ref);
}

UINTN CorePoolCountImage(IN EFI_HANDLE ImageHandle) {
  if (ImageHandle == nullptr || mPoolTable == nullptr) {
    return 0;
  }
  EFI_HANDLE Owner = PoolOwnerKey(ImageHandle);
  UINTN Count = 0;
  for (UINTN Slot = 0; Slot < mPoolCapacity; Slot++) {
    CONST POOL_ENTRY *Entry = &mPoolTable[Slot];
    if (Entry->Key != nullptr && !Entry->IsPage && Entry->Owner == Owner) {
      Count++;
    }
  }
  ForEachBlock([&](POOL_BLOCK *Block) {
    for (UINT32 Index = 0; Index < Block->Count; Index++) {
      if (Block->Items[Index].Next == POOL_ITEM_LIVE && Block->Items[Index].Owner == Owner) {
        Count++;
      }
    }
  });
  return Count;
}

UINTN CorePoolReleaseImage(IN EFI_HANDLE ImageHandle) {
  // The firmware's own pool holds the core's records: it is never released while the core runs.
  if (ImageHandle == nullptr || mPoolTable == nullptr || PoolOwnerKey(ImageHandle) == nullptr) {
    return 0;
  }
  UINTN Count = 0;
  UINTN Bytes = 0;
  UINTN Slot = 0;
  while (Slot < mPoolCapacity) {
    POOL_ENTRY *Entry = &mPoolTable[Slot];
    if (Entry->Key == nullptr || Entry->IsPage || Entry->Owner != ImageHandle) {
      Slot++;
      continue;
    }
    Count++;
    Bytes += Entry->Size;
    // Removal shifts later slots back, possibly into this one: look at it again.
    PoolRelease(POOL_REF{Entry, nullptr, 0});
  }
  // No block goes while the blocks are walked; the idle ones are trimmed after.
  mPoolHoldBlocks = TRUE;
  ForEachBlock([&](POOL_BLOCK *Block) {
    for (UINT32 Index = 0; Index < Block->Count && Block->Live != 0; Index++) {
      if (Block->Items[Index].Next == POOL_ITEM_LIVE && Block->Items[Index].Owner == ImageHandle) {
        Count++;
        Bytes += Block->Items[Index].Size;
        ClassFree(Block, Index);
      }
    }
  });
  mPoolHoldBlocks = FALSE;
  TrimBlocks();
  if (Count != 0) {
    CoreLog("image %p leaked %lu pool buffers (%lu bytes)\n", ImageHandle, Count, Bytes);
  }
  return Count;
}

// What is still allocated when the core goes down belongs to the firmware: report it and give it back.
VOID CorePoolShutdown(VOID) {
  UINTN Count = 0;
  UINTN Bytes = 0;
  for (UINTN Slot = 0; Slot < mPoolCapacity; Slot++) {
    CONST POOL_ENTRY *Entry = &mPoolTable[Slot];
    if (Entry->Key != nullptr && !Entry->IsPage) {
      Count++;
      Bytes += Entry->Size;
      gCoreBoard->PoolFree(Entry->Raw);
    }
  }
  ForEachBlock([&](POOL_BLOCK *Block) {
    for (UINT32 Index = 0; Index < Block->Count; Index++) {
      if (Block->Items[Index].Next == POOL_ITEM_LIVE) {
        Count++;
        Bytes += Block->Items[Index].Size;
      }
    }
    CoreListRemove(&Block->Link);
    Unpoison(Block->Entries, UINTN(Block->Pages) * POOL_PAGE);
    gCoreBoard->PoolFree(Block->Raw);
    gCoreBoard->PoolFree(Block);
  });
  if (Count != 0) {
    CoreLog("firmware leaked %lu pool buffers (%lu bytes)\n", Count, Bytes);
  }
  for (POOL_TYPE &Pool : mPoolTypes) {
    Pool = {};
  }
  if (mPoolTable != nullptr) {
    gCoreBoard->PoolFree(mPoolTable);
  }
  mPoolTable = nullptr;
  mPoolCapacity = 0;
  mPoolShift = 64;
  mPoolCount = 0;
  mPoolClasses = POOL_CLASSES_BY_DEFAULT;
  mPoolHoldBlocks = FALSE;
}

EFI_STATUS EFIAPI CoreCalculateCrc32(IN VOID *Data, IN UINTN DataSize, OUT UINT32 *Crc32) {
  CORE_REFUSE_AFTER_EXIT();
  if (Data == nullptr || DataSize == 0 || Crc32 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Crc32 = CalculateCrc32(Data, DataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI CoreCopyMem(IN VOID *Destination, IN VOID *Source, IN UINTN Length) {
  if (gCoreBootServicesExited) {
    return;
  }
  CopyMem(Destination, Source, Length);
}

VOID EFIAPI CoreSetMem(IN VOID *Buffer, IN UINTN Size, IN UINT8 Value) {
  if (gCoreBootServicesExited) {
    return;
  }
  SetMem(Buffer, Size, Value);
}
