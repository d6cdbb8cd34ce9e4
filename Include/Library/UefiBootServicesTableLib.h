// The tables an image was started with. Every image has its own copy, set by its entry point before the
// module's own entry function runs.
#pragma once
#include <Uefi.h>

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
