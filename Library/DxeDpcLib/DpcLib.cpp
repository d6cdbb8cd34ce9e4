// The image's handle on the DPC protocol. It is located when the image starts; should the protocol have been
// missing then, the first use looks again, so a late protocol still serves and a missing one gives a status
// instead of a call through NULL.
#include <Library/DpcLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

EFI_DPC_PROTOCOL *mDpc = nullptr;

EFI_STATUS LocateDpc() {
  if (mDpc != nullptr) {
    return EFI_SUCCESS;
  }
  if (gBS == nullptr) {
    return EFI_NOT_READY;
  }
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dpc));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Dpc == nullptr) {
    return EFI_NOT_FOUND;
  }
  mDpc = Dpc;
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS EFIAPI DpcLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  mDpc = nullptr;
  return LocateDpc();
}

EFI_STATUS NetQueueDpc(IN EFI_TPL DpcTpl, IN EFI_DPC_PROCEDURE DpcProcedure, IN VOID *DpcContext OPTIONAL) {
  EFI_STATUS Status = LocateDpc();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return mDpc->QueueDpc(mDpc, DpcTpl, DpcProcedure, DpcContext);
}

EFI_STATUS NetDispatchDpc(VOID) {
  EFI_STATUS Status = LocateDpc();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return mDpc->DispatchDpc(mDpc);
}
