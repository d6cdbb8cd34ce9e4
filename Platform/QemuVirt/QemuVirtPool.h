// The firmware's pool heap: a first-fit free list over one region of RAM, kept in address order so that
// neighbouring free blocks merge on free. Portable (no hardware access), so the host tests compile it as is.
#pragma once
#include <Uefi.h>

// Every block starts with a 16-byte header; payloads are 16-byte aligned.
inline constexpr UINTN QEMU_POOL_ALIGNMENT = 16;

typedef struct _QEMU_POOL_FREE QEMU_POOL_FREE;

typedef struct {
  UINT8 *Base;                 // first byte of the region (aligned up to QEMU_POOL_ALIGNMENT)
  UINTN Size;                  // bytes from Base that hold blocks
  QEMU_POOL_FREE *FreeList;    // free blocks in ascending address order
  UINTN BytesInUse;            // payload and headers of the allocated blocks
  UINTN BlocksInUse;
} QEMU_POOL_HEAP;

// Takes [Region, Region + RegionSize) for the heap. EFI_INVALID_PARAMETER when too small for one block.
EFI_STATUS QemuPoolInitialize(OUT QEMU_POOL_HEAP *Heap, IN VOID *Region, IN UINTN RegionSize);
// NULL when no free block is large enough (or Size overflows). Size 0 gets a block of its own.
VOID *QemuPoolAllocate(IN OUT QEMU_POOL_HEAP *Heap, IN UINTN Size);
// Returns the block to the free list, merging it with free neighbours. A pointer that is not a live block of
// this heap (NULL, foreign, already freed) changes nothing and answers FALSE.
BOOLEAN QemuPoolFree(IN OUT QEMU_POOL_HEAP *Heap, IN VOID *Buffer);
// The payload size a live block can hold (0 for anything else).
UINTN QemuPoolBlockSize(IN CONST QEMU_POOL_HEAP *Heap, IN CONST VOID *Buffer);
// The largest payload one allocation could get now.
UINTN QemuPoolLargestFree(IN CONST QEMU_POOL_HEAP *Heap);
