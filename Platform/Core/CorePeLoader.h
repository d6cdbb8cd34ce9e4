// The PE32+ image loader of a board that runs real UEFI images (the AArch64 boards): it checks an image file,
// places it in pages of the right memory type, applies its base relocations and hands the core its entry point.
// Boards put CorePeLoaderLoad / CorePeLoaderUnload in CORE_BOARD.ImageLoad / ImageUnload.
#pragma once
#include "Core.h"

// Checks and places the image file [Buffer, Buffer + Size). EFI_UNSUPPORTED for an image of another machine,
// format (PE32) or subsystem, EFI_LOAD_ERROR for a damaged one, EFI_OUT_OF_RESOURCES when no pages are free; on
// any error nothing stays allocated.
EFI_STATUS CorePeLoaderLoad(IN CONST VOID *Buffer, IN UINTN Size, OUT CORE_IMAGE_FORMAT *Format);
// Gives back the pages of an image CorePeLoaderLoad placed.
VOID CorePeLoaderUnload(IN CORE_IMAGE_FORMAT *Format);

// Makes freshly written code in [Base, Base + Length) visible to instruction fetch. On AArch64 the loader starts
// with its own (clean the data cache to the point of unification, invalidate the instruction cache, by line); a
// board may put its own in place. Elsewhere (the hosted board) there is none, and NULL removes it.
typedef VOID (*CORE_PE_CACHE_SYNC)(IN VOID *Base, IN UINTN Length);
VOID CorePeLoaderSetCacheSync(IN CORE_PE_CACHE_SYNC Sync);
