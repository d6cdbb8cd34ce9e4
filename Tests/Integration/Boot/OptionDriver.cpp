// A driver for the boot manager's tests, loaded from a Driver#### option: it prints the load options it was
// started with and fails with EFI_ABORTED when they hold "fail" (the core then unloads it). Otherwise it stays
// and manages the controllers that carry the test controller protocol, at a version above the integration test
// driver's, and says on the console when it starts and stops on one.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiImageEntry.h>
#include <Uefi/Protocol/DriverBinding.h>
#include <Uefi/Protocol/LoadedImage.h>

#include "TestProtocol.h"

namespace {

EFI_DRIVER_BINDING_PROTOCOL mBinding;

EFI_STATUS EFIAPI OptionDriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gTestControllerProtocolGuid, &Interface, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CloseProtocol(Controller, &gTestControllerProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OptionDriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  TEST_CONTROLLER_PROTOCOL *Device = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gTestControllerProtocolGuid, reinterpret_cast<VOID **>(&Device),
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Print(u"OptionDriver: started on controller %u\r\n", Device->ControllerId);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OptionDriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                   EFI_HANDLE *ChildHandleBuffer) {
  TEST_CONTROLLER_PROTOCOL *Device = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Controller, &gTestControllerProtocolGuid, reinterpret_cast<VOID **>(&Device)))) {
    Print(u"OptionDriver: stopped on controller %u\r\n", Device->ControllerId);
  }
  return gBS->CloseProtocol(Controller, &gTestControllerProtocolGuid, This->DriverBindingHandle, Controller);
}

EFI_STATUS EFIAPI OptionDriverUnload(EFI_HANDLE ImageHandle) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      gBS->DisconnectController(Handles[Index], ImageHandle, nullptr);
    }
    FreePool(Handles);
  }
  return gBS->UninstallProtocolInterface(ImageHandle, &gEfiDriverBindingProtocolGuid, &mBinding);
}

EFI_STATUS EFIAPI OptionDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The options need not be terminated: copy at most what their size says.
  UINTN Characters = Loaded->LoadOptions == nullptr ? 0 : Loaded->LoadOptionsSize / sizeof(CHAR16);
  CHAR16 *Options = static_cast<CHAR16 *>(AllocateZeroPool((Characters + 1) * sizeof(CHAR16)));
  if (Options == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Characters > 0) {
    CopyMem(Options, Loaded->LoadOptions, Characters * sizeof(CHAR16));
  }
  Print(u"OptionDriver: options \"%s\"\r\n", Options);
  BOOLEAN Fail = StrStr(Options, u"fail") != nullptr;
  FreePool(Options);
  if (Fail) {
    return EFI_ABORTED;
  }
  mBinding = {OptionDriverSupported, OptionDriverStart, OptionDriverStop, 0x20, ImageHandle, ImageHandle};
  Status = gBS->InstallProtocolInterface(&mBinding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &mBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Loaded->Unload = OptionDriverUnload;
  return EFI_SUCCESS;
}

} // namespace

UEFI_IMAGE_ENTRY(OptionDriverEntry)
