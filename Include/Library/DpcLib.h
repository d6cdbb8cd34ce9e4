// Deferred procedure calls through the firmware's DPC protocol. Notify functions at TPL_NOTIFY only queue work;
// code at TPL_CALLBACK runs the queue where it needs those completions to have happened.
#pragma once
#include <Uefi.h>
#include <Uefi/Protocol/Dpc.h>

// Locates the DPC protocol once for the image; name it in UEFI_IMAGE_ENTRY.
EFI_STATUS EFIAPI DpcLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Procedure runs later, once, with Context, at DpcTpl, never inside the caller.
EFI_STATUS NetQueueDpc(IN EFI_TPL DpcTpl, IN EFI_DPC_PROCEDURE DpcProcedure, IN VOID *DpcContext OPTIONAL);
// Runs every queued procedure whose TPL is at or above the caller's.
EFI_STATUS NetDispatchDpc(VOID);
