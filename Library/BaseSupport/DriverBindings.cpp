// Installing and taking down the driver bindings a module provides.
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

// Publishes each driver binding in an array on a new handle of its own, and takes the bindings
// down again in reverse order. DriverBindingHandle is the state both functions share: it is set
// only after a successful install, and a null value tells the uninstaller to skip the entry. A
// failed install therefore rolls back by passing the whole array, as long as entries not yet
// reached still hold null.
EFI_STATUS EfiLibInstallDriverBindings(IN EFI_HANDLE ImageHandle, IN EFI_DRIVER_BINDING_PROTOCOL *const *Bindings,
                                       IN UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = Bindings[Index];
    EFI_HANDLE Handle = nullptr;
    Binding->ImageHandle = ImageHandle;
    EFI_STATUS Status =
        gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, Binding);
    if (EFI_ERROR(Status)) {
      Binding->ImageHandle = nullptr;
      EfiLibUninstallDriverBindings(Bindings, Count);
      return Status;
    }
    Binding->DriverBindingHandle = Handle;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EfiLibUninstallDriverBindings(IN EFI_DRIVER_BINDING_PROTOCOL *const *Bindings, IN UINTN Count) {
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN Index = Count; Index-- > 0;) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = Bindings[Index];
    // Null means not installed, so a second call on the same array finds nothing to do for entries
    // already removed.
    if (Binding->DriverBindingHandle == nullptr) {
      continue;
    }
    UINTN HandleCount = 0;
    EFI_HANDLE *Handles = nullptr;
    if (!EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles))) {
      for (UINTN Handle = 0; Handle < HandleCount; Handle++) {
        // Drivers must let go of their controllers before the binding goes. Every handle in the
        // system is tried, and the result is ignored because most handles are not managed by this
        // driver.
        gBS->DisconnectController(Handles[Handle], Binding->DriverBindingHandle, nullptr);
      }
      FreePool(Handles);
    }
    EFI_STATUS Status =
        gBS->UninstallProtocolInterface(Binding->DriverBindingHandle, &gEfiDriverBindingProtocolGuid, Binding);
    if (EFI_ERROR(Status)) {
      // Both handles stay set on failure, so a later call can retry this entry; the remaining
      // entries are still processed and the last error is returned.
      Result = Status;
      continue;
    }
    Binding->DriverBindingHandle = nullptr;
    Binding->ImageHandle = nullptr;
  }
  return Result;
}
