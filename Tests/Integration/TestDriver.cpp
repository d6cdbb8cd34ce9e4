// A driver-binding driver for the integration tests: it manages controllers that carry the test controller
// protocol, opening it BY_DRIVER, and gives each one child handle with the test child protocol, which opens the
// controller's protocol BY_CHILD_CONTROLLER. Its Unload lets go of every controller and withdraws the binding.
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiImageEntry.h>
#include <Uefi/Protocol/DriverBinding.h>
#include <Uefi/Protocol/LoadedImage.h>

#include "TestProtocol.h"

namespace {

// UEFI's driver model calls Supported, then Start, then Stop through the binding that the entry
// point installs on the image's own handle. Start holds the controller's protocol open twice, once
// for the controller and once for the new child, and Stop releases these in the opposite order:
// children first, then the controller. No list of children is kept; Stop gets back to each block
// from the protocol pointer found on the child's handle. Unload disconnects the driver everywhere
// before removing the binding.
constexpr UINT32 TEST_CHILD_SIGNATURE = SIGNATURE_32('T', 'C', 'H', 'D');

// One pool block per child, allocated by Start and freed by Stop. Protocol is embedded, so the
// installed interface points into this block, which must outlive the installation.
struct TEST_CHILD {
  UINT32 Signature;
  EFI_HANDLE Handle;
  TEST_CHILD_PROTOCOL Protocol;
};

// Must stay at a fixed address while installed, since the handle database keeps the pointer.
EFI_DRIVER_BINDING_PROTOCOL mBinding;

// Tests by really opening BY_DRIVER, so a controller already held by this or another driver is
// refused with the status of the open.
EFI_STATUS EFIAPI TestDriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gTestControllerProtocolGuid, &Interface, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Undo the trial open, or Start's own BY_DRIVER open would find the controller already taken.
  gBS->CloseProtocol(Controller, &gTestControllerProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestDriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  TEST_CONTROLLER_PROTOCOL *Device = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gTestControllerProtocolGuid, reinterpret_cast<VOID **>(&Device),
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  TEST_CHILD *Child = static_cast<TEST_CHILD *>(AllocateZeroPool(sizeof(TEST_CHILD)));
  if (Child == nullptr) {
    gBS->CloseProtocol(Controller, &gTestControllerProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_OUT_OF_RESOURCES;
  }
  Child->Signature = TEST_CHILD_SIGNATURE;
  Child->Protocol.ControllerId = Device->ControllerId;
  Child->Protocol.Controller = Controller;
  // Child->Handle is still null from the zeroed allocation, which makes the install create a new
  // handle and store it there.
  Status =
      gBS->InstallProtocolInterface(&Child->Handle, &gTestChildProtocolGuid, EFI_NATIVE_INTERFACE, &Child->Protocol);
  if (!EFI_ERROR(Status)) {
    VOID *Interface = nullptr;
    Status = gBS->OpenProtocol(Controller, &gTestControllerProtocolGuid, &Interface, This->DriverBindingHandle,
                               Child->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
      // Withdraw the interface before the block is freed below, as it lies inside that block.
      gBS->UninstallProtocolInterface(Child->Handle, &gTestChildProtocolGuid, &Child->Protocol);
    }
  }
  if (EFI_ERROR(Status)) {
    FreePool(Child);
    gBS->CloseProtocol(Controller, &gTestControllerProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestDriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                 EFI_HANDLE *ChildHandleBuffer) {
  if (NumberOfChildren == 0) {
    return gBS->CloseProtocol(Controller, &gTestControllerProtocolGuid, This->DriverBindingHandle, Controller);
  }
  // One failing child does not stop the loop: if the second of three cannot be uninstalled, the
  // first and third are still freed and the result is EFI_DEVICE_ERROR.
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
    TEST_CHILD_PROTOCOL *Protocol = nullptr;
    EFI_STATUS Status =
        gBS->OpenProtocol(ChildHandleBuffer[Index], &gTestChildProtocolGuid, reinterpret_cast<VOID **>(&Protocol),
                          This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (EFI_ERROR(Status)) {
      Result = EFI_DEVICE_ERROR;
      continue;
    }
    TEST_CHILD *Child = CR(Protocol, TEST_CHILD, Protocol, TEST_CHILD_SIGNATURE);
    // Close while the child handle still exists; removing its last protocol destroys the handle.
    gBS->CloseProtocol(Controller, &gTestControllerProtocolGuid, This->DriverBindingHandle, Child->Handle);
    Status = gBS->UninstallProtocolInterface(Child->Handle, &gTestChildProtocolGuid, &Child->Protocol);
    if (EFI_ERROR(Status)) {
      // Keep the child as it was: it is still in use.
      VOID *Interface = nullptr;
      gBS->OpenProtocol(Controller, &gTestControllerProtocolGuid, &Interface, This->DriverBindingHandle, Child->Handle,
                        EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      Result = EFI_DEVICE_ERROR;
      continue;
    }
    FreePool(Child);
  }
  return Result;
}

EFI_STATUS EFIAPI TestDriverUnload(EFI_HANDLE ImageHandle) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      // ImageHandle serves as the driver handle here because the binding was installed on it.
      // Handles this driver does not manage are unaffected.
      gBS->DisconnectController(Handles[Index], ImageHandle, nullptr);
    }
    FreePool(Handles);
  }
  // Comes last because DisconnectController reaches Stop through this binding.
  return gBS->UninstallProtocolInterface(ImageHandle, &gEfiDriverBindingProtocolGuid, &mBinding);
}

EFI_STATUS EFIAPI TestDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mBinding = {TestDriverSupported, TestDriverStart, TestDriverStop, 0x10, ImageHandle, ImageHandle};
  // DriverBindingHandle is already set to the image handle, so no new handle is created.
  Status = gBS->InstallProtocolInterface(&mBinding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &mBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Loaded->Unload = TestDriverUnload;
  return EFI_SUCCESS;
}

} // namespace

UEFI_IMAGE_ENTRY(TestDriverEntry)
