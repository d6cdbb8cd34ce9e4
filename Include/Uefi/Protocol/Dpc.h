// The deferred procedure call protocol: work queued at a TPL and run when DispatchDpc is called at or below it.
#pragma once
#include <Uefi.h>

#define EFI_DPC_PROTOCOL_GUID                                                                                         \
  { 0x480f8ae9, 0x0c46, 0x4aa9, { 0xbc, 0x89, 0xdb, 0x9f, 0xba, 0x61, 0x98, 0x06 } }
inline EFI_GUID gEfiDpcProtocolGuid = EFI_DPC_PROTOCOL_GUID;

typedef struct _EFI_DPC_PROTOCOL EFI_DPC_PROTOCOL;

typedef VOID(EFIAPI *EFI_DPC_PROCEDURE)(IN VOID *Context);

typedef EFI_STATUS(EFIAPI *EFI_DPC_QUEUE_DPC)(IN EFI_DPC_PROTOCOL *This, IN EFI_TPL DpcTpl,
                                              IN EFI_DPC_PROCEDURE DpcProcedure, IN VOID *DpcContext OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_DPC_DISPATCH_DPC)(IN EFI_DPC_PROTOCOL *This);

struct _EFI_DPC_PROTOCOL {
  EFI_DPC_QUEUE_DPC QueueDpc;
  EFI_DPC_DISPATCH_DPC DispatchDpc;
};
UEFI_LAYOUT(EFI_DPC_PROTOCOL, 16);
