// A driver for the integration tests that forgets to give back two pool buffers (one of its own, one that
// LocateHandleBuffer made for it) and one event: its Unload only withdraws the protocol that tells the test where
// they are.
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiImageEntry.h>
#include <Uefi/Protocol/LoadedImage.h>

#include "TestProtocol.h"

namespace {

TEST_LEAKY_PROTOCOL mLeaky;
EFI_HANDLE mHandle;

VOID EFIAPI LeakyNotify(EFI_EVENT Event, VOID *Context) {}

EFI_STATUS EFIAPI LeakyUnload(EFI_HANDLE ImageHandle) {
  return gBS->UninstallProtocolInterface(mHandle, &gTestLeakyProtocolGuid, &mLeaky);
}

EFI_STATUS EFIAPI LeakyEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mLeaky.Buffer = AllocatePool(64);
  if (mLeaky.Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    FreePool(mLeaky.Buffer);
    return Status;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LeakyNotify, nullptr, &mLeaky.Event);
  if (!EFI_ERROR(Status)) {
    Status = gBS->InstallProtocolInterface(&mHandle, &gTestLeakyProtocolGuid, EFI_NATIVE_INTERFACE, &mLeaky);
  }
  if (EFI_ERROR(Status)) {
    if (mLeaky.Event != nullptr) {
      gBS->CloseEvent(mLeaky.Event);
    }
    FreePool(Handles);
    FreePool(mLeaky.Buffer);
    return Status;
  }
  Loaded->Unload = LeakyUnload;
  return EFI_SUCCESS;
}

} // namespace

UEFI_IMAGE_ENTRY(LeakyEntry)
