// Pool and page allocation through the image's boot services. Pool memory is EfiBootServicesData unless the
// name says otherwise; every function returns NULL when the firmware cannot satisfy the request.
#pragma once
#include <Uefi.h>

VOID *AllocatePool(IN UINTN AllocationSize);
VOID *AllocateZeroPool(IN UINTN AllocationSize);
VOID *AllocateCopyPool(IN UINTN AllocationSize, IN CONST VOID *Buffer);
// Copies MIN(OldSize, NewSize) bytes into the new buffer and frees the old one; on failure the old buffer stays.
VOID *ReallocatePool(IN UINTN OldSize, IN UINTN NewSize, IN VOID *OldBuffer OPTIONAL);
VOID *AllocateRuntimePool(IN UINTN AllocationSize);
VOID *AllocateRuntimeZeroPool(IN UINTN AllocationSize);
VOID *AllocateReservedPool(IN UINTN AllocationSize);
VOID FreePool(IN VOID *Buffer);

VOID *AllocatePages(IN UINTN Pages);
VOID *AllocateRuntimePages(IN UINTN Pages);
VOID *AllocateReservedPages(IN UINTN Pages);
VOID *AllocateAlignedPages(IN UINTN Pages, IN UINTN Alignment);
VOID FreePages(IN VOID *Buffer, IN UINTN Pages);
VOID FreeAlignedPages(IN VOID *Buffer, IN UINTN Pages);
