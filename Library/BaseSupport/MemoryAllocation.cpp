/*
 * Wraps the boot services' pool and page allocators, turning every allocation failure into a null
 * pointer. PoolOfType and PagesOfType do the work for the variants, which differ in memory type,
 * and return null while gBS is unset. Pool buffers go back through FreePool and pages through
 * FreePages with their page count, so the two kinds must not be mixed.
 */
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {
VOID *PoolOfType(EFI_MEMORY_TYPE Type, UINTN Size) {
  VOID *Buffer = nullptr;
  if (gBS == nullptr || EFI_ERROR(gBS->AllocatePool(Type, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID *PagesOfType(EFI_MEMORY_TYPE Type, UINTN Pages) {
  if (Pages == 0 || gBS == nullptr) {
    return nullptr;
  }
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, Type, Pages, &Memory))) {
    return nullptr;
  }
  // The physical address serves directly as a pointer, since UEFI maps memory one to one during
  // boot services.
  return reinterpret_cast<VOID *>(static_cast<UINTN>(Memory));
}
} // namespace

VOID *AllocatePool(IN UINTN AllocationSize) { return PoolOfType(EfiBootServicesData, AllocationSize); }
VOID *AllocateRuntimePool(IN UINTN AllocationSize) { return PoolOfType(EfiRuntimeServicesData, AllocationSize); }
VOID *AllocateReservedPool(IN UINTN AllocationSize) { return PoolOfType(EfiReservedMemoryType, AllocationSize); }

VOID *AllocateZeroPool(IN UINTN AllocationSize) {
  VOID *Buffer = AllocatePool(AllocationSize);
  return Buffer == nullptr ? nullptr : ZeroMem(Buffer, AllocationSize);
}

VOID *AllocateRuntimeZeroPool(IN UINTN AllocationSize) {
  VOID *Buffer = AllocateRuntimePool(AllocationSize);
  return Buffer == nullptr ? nullptr : ZeroMem(Buffer, AllocationSize);
}

VOID *AllocateCopyPool(IN UINTN AllocationSize, IN CONST VOID *Buffer) {
  VOID *Copy = AllocatePool(AllocationSize);
  return Copy == nullptr ? nullptr : CopyMem(Copy, Buffer, AllocationSize);
}

// Growth beyond OldSize is zeroed, and a null OldBuffer makes this a plain zeroed allocation. If
// allocation fails, OldBuffer is untouched and still belongs to the caller.
VOID *ReallocatePool(IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL) {
  VOID *NewBuffer = AllocateZeroPool(NewSize);
  if (NewBuffer != nullptr && OldBuffer != nullptr) {
    CopyMem(NewBuffer, OldBuffer, MIN(OldSize, NewSize));
    FreePool(OldBuffer);
  }
  return NewBuffer;
}

// Needs gBS to be set, which holds for a buffer obtained here. Failure is only asserted, not
// reported.
VOID FreePool(IN VOID *Buffer) {
  EFI_STATUS Status = gBS->FreePool(Buffer);
  ASSERT_EFI_ERROR(Status);
  (void)Status;
}

VOID *AllocatePages(IN UINTN Pages) { return PagesOfType(EfiBootServicesData, Pages); }
VOID *AllocateRuntimePages(IN UINTN Pages) { return PagesOfType(EfiRuntimeServicesData, Pages); }
VOID *AllocateReservedPages(IN UINTN Pages) { return PagesOfType(EfiReservedMemoryType, Pages); }

VOID *AllocateAlignedPages(IN UINTN Pages, IN UINTN Alignment) {
  // Clearing the lowest set bit leaves 0 for a power of two. An Alignment of 0 also passes and
  // gets ordinary page alignment.
  if (Pages == 0 || (Alignment & (Alignment - 1)) != 0 || gBS == nullptr) {
    return nullptr;
  }
  if (Alignment <= EFI_PAGE_SIZE) {
    return AllocatePages(Pages);
  }
  // Over-allocate, then give back the unaligned head and the unused tail.
  UINTN AlignmentPages = EFI_SIZE_TO_PAGES(Alignment);
  UINTN RealPages = Pages + AlignmentPages;
  // A sum smaller than Pages means the addition wrapped.
  if (RealPages < Pages) {
    return nullptr;
  }
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, RealPages, &Memory))) {
    return nullptr;
  }
  // With 2 pages aligned to 0x4000, 6 are allocated. If they start at 0x5000, Aligned is 0x8000, 3
  // head pages are freed, and the 1 tail page at 0xA000 follows.
  EFI_PHYSICAL_ADDRESS Aligned = ALIGN_VALUE(Memory, Alignment);
  UINTN HeadPages = EFI_SIZE_TO_PAGES(Aligned - Memory);
  if (HeadPages != 0) {
    gBS->FreePages(Memory, HeadPages);
  }
  // Memory is page-aligned, so the head is always shorter than AlignmentPages and this cannot go
  // below zero.
  UINTN TailPages = RealPages - Pages - HeadPages;
  if (TailPages != 0) {
    gBS->FreePages(Aligned + EFI_PAGES_TO_SIZE(Pages), TailPages);
  }
  return reinterpret_cast<VOID *>(static_cast<UINTN>(Aligned));
}

VOID FreePages(IN VOID *Buffer, IN UINTN Pages) {
  EFI_STATUS Status = gBS->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Buffer), Pages);
  ASSERT_EFI_ERROR(Status);
  (void)Status;
}

// Head and tail were returned at allocation, so only the requested Pages remain to be freed.
VOID FreeAlignedPages(IN VOID *Buffer, IN UINTN Pages) { FreePages(Buffer, Pages); }
