// First-fit pool with an address-ordered free list. A block is a header followed by its payload; the header of
// an allocated block holds its size and a tag derived from its address, which lets Free refuse pointers that
// were never handed out or were already returned without walking the heap.
#include "QemuVirtPool.h"

struct _QEMU_POOL_FREE {
  UINTN Size;            // whole block, header included
  QEMU_POOL_FREE *Next;
};

namespace {

struct POOL_USED {
  UINTN Size;            // whole block, header included
  UINTN Tag;
};
static_assert(sizeof(POOL_USED) == QEMU_POOL_ALIGNMENT && sizeof(QEMU_POOL_FREE) == QEMU_POOL_ALIGNMENT);

constexpr UINTN HEADER = QEMU_POOL_ALIGNMENT;
// A remainder smaller than this stays with the allocation rather than becoming an unusable free block.
constexpr UINTN MIN_BLOCK = 2 * QEMU_POOL_ALIGNMENT;
constexpr UINTN TAG_SEED = 0x51E1A11C0C8A7E5Dull;

UINTN TagOf(CONST VOID *Block) { return reinterpret_cast<UINTN>(Block) ^ TAG_SEED; }

UINTN AlignUp(UINTN Value) { return (Value + QEMU_POOL_ALIGNMENT - 1) & ~(QEMU_POOL_ALIGNMENT - 1); }

// The header of a live block, or nullptr.
POOL_USED *UsedHeader(CONST QEMU_POOL_HEAP *Heap, CONST VOID *Buffer) {
  UINTN Address = reinterpret_cast<UINTN>(Buffer);
  UINTN Start = reinterpret_cast<UINTN>(Heap->Base);
  if (Buffer == nullptr || Heap->Base == nullptr || (Address & (QEMU_POOL_ALIGNMENT - 1)) != 0 ||
      Address < Start + HEADER || Address - Start > Heap->Size) {
    return nullptr;
  }
  POOL_USED *Used = reinterpret_cast<POOL_USED *>(Address - HEADER);
  UINTN Offset = Address - HEADER - Start;
  if (Used->Tag != TagOf(Used) || Used->Size < MIN_BLOCK || Used->Size > Heap->Size - Offset) {
    return nullptr;
  }
  return Used;
}

} // namespace

EFI_STATUS QemuPoolInitialize(OUT QEMU_POOL_HEAP *Heap, IN VOID *Region, IN UINTN RegionSize) {
  if (Heap == nullptr || Region == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Start = reinterpret_cast<UINTN>(Region);
  UINTN Aligned = AlignUp(Start);
  if (Aligned < Start || RegionSize < Aligned - Start || RegionSize - (Aligned - Start) < MIN_BLOCK) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Size = (RegionSize - (Aligned - Start)) & ~(QEMU_POOL_ALIGNMENT - 1);
  Heap->Base = reinterpret_cast<UINT8 *>(Aligned);
  Heap->Size = Size;
  Heap->FreeList = reinterpret_cast<QEMU_POOL_FREE *>(Aligned);
  Heap->FreeList->Size = Size;
  Heap->FreeList->Next = nullptr;
  Heap->BytesInUse = 0;
  Heap->BlocksInUse = 0;
  return EFI_SUCCESS;
}

VOID *QemuPoolAllocate(IN OUT QEMU_POOL_HEAP *Heap, IN UINTN Size) {
  if (Heap == nullptr || Size > Heap->Size) {
    return nullptr;
  }
  UINTN Need = AlignUp(Size) + HEADER;
  if (Need < MIN_BLOCK) {
    Need = MIN_BLOCK;
  }
  QEMU_POOL_FREE **Link = &Heap->FreeList;
  while (*Link != nullptr && (*Link)->Size < Need) {
    Link = &(*Link)->Next;
  }
  QEMU_POOL_FREE *Block = *Link;
  if (Block == nullptr) {
    return nullptr;
  }
  if (Block->Size - Need >= MIN_BLOCK) {
    QEMU_POOL_FREE *Rest = reinterpret_cast<QEMU_POOL_FREE *>(reinterpret_cast<UINT8 *>(Block) + Need);
    Rest->Size = Block->Size - Need;
    Rest->Next = Block->Next;
    *Link = Rest;
  } else {
    Need = Block->Size;
    *Link = Block->Next;
  }
  POOL_USED *Used = reinterpret_cast<POOL_USED *>(Block);
  Used->Size = Need;
  Used->Tag = TagOf(Used);
  Heap->BytesInUse += Need;
  Heap->BlocksInUse++;
  return reinterpret_cast<UINT8 *>(Used) + HEADER;
}

BOOLEAN QemuPoolFree(IN OUT QEMU_POOL_HEAP *Heap, IN VOID *Buffer) {
  if (Heap == nullptr) {
    return FALSE;
  }
  POOL_USED *Used = UsedHeader(Heap, Buffer);
  if (Used == nullptr) {
    return FALSE;
  }
  UINTN Size = Used->Size;
  UINT8 *Start = reinterpret_cast<UINT8 *>(Used);
  // Find the free neighbours on either side; the list is in address order.
  QEMU_POOL_FREE *Previous = nullptr;
  QEMU_POOL_FREE *Next = Heap->FreeList;
  while (Next != nullptr && reinterpret_cast<UINT8 *>(Next) < Start) {
    Previous = Next;
    Next = Next->Next;
  }
  // A block that overlaps a free one is no live block: the header was forged or the heap damaged.
  if ((Previous != nullptr && reinterpret_cast<UINT8 *>(Previous) + Previous->Size > Start) ||
      (Next != nullptr && Start + Size > reinterpret_cast<UINT8 *>(Next))) {
    return FALSE;
  }
  Used->Tag = 0;
  Heap->BytesInUse -= Size;
  Heap->BlocksInUse--;
  QEMU_POOL_FREE *Block = reinterpret_cast<QEMU_POOL_FREE *>(Start);
  Block->Size = Size;
  Block->Next = Next;
  if (Next != nullptr && Start + Size == reinterpret_cast<UINT8 *>(Next)) {
    Block->Size += Next->Size;
    Block->Next = Next->Next;
  }
  if (Previous != nullptr && reinterpret_cast<UINT8 *>(Previous) + Previous->Size == Start) {
    Previous->Size += Block->Size;
    Previous->Next = Block->Next;
  } else if (Previous != nullptr) {
    Previous->Next = Block;
  } else {
    Heap->FreeList = Block;
  }
  return TRUE;
}

UINTN QemuPoolBlockSize(IN CONST QEMU_POOL_HEAP *Heap, IN CONST VOID *Buffer) {
  if (Heap == nullptr) {
    return 0;
  }
  CONST POOL_USED *Used = UsedHeader(Heap, Buffer);
  return Used == nullptr ? 0 : Used->Size - HEADER;
}

UINTN QemuPoolLargestFree(IN CONST QEMU_POOL_HEAP *Heap) {
  UINTN Largest = 0;
  for (CONST QEMU_POOL_FREE *Block = Heap == nullptr ? nullptr : Heap->FreeList; Block != nullptr;
       Block = Block->Next) {
    if (Block->Size - HEADER > Largest) {
      Largest = Block->Size - HEADER;
    }
  }
  return Largest;
}
