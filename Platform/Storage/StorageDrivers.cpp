// Installing the storage drivers.
#include "StorageInternal.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

namespace {

EFI_DRIVER_BINDING_PROTOCOL *const mBindings[] = {&gStorageDiskIoDriverBinding, &gStoragePartitionDriverBinding,
                                                  &gStorageImageDriverBinding};

} // namespace

EFI_STATUS StorageDriversInstall(IN EFI_HANDLE ImageHandle) {
  if (gBS == nullptr) {
    return EFI_NOT_READY;
  }
  if (ImageHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Bindings a core that has gone down again had installed went with it.
  VOID *Installed = nullptr;
  if (mBindings[0]->DriverBindingHandle != nullptr &&
      !EFI_ERROR(gBS->HandleProtocol(mBindings[0]->DriverBindingHandle, &gEfiDriverBindingProtocolGuid, &Installed)) &&
      Installed == mBindings[0]) {
    return EFI_ALREADY_STARTED;
  }
  for (EFI_DRIVER_BINDING_PROTOCOL *Binding : mBindings) {
    Binding->DriverBindingHandle = nullptr;
    Binding->ImageHandle = nullptr;
  }
  return EfiLibInstallDriverBindings(ImageHandle, mBindings, ARRAY_SIZE(mBindings));
}

EFI_STATUS StorageDriversUninstall(VOID) {
  if (gBS == nullptr) {
    return EFI_NOT_STARTED;
  }
  // Upper layers first: volumes, then partitions, then disk I/O.
  return EfiLibUninstallDriverBindings(mBindings, ARRAY_SIZE(mBindings));
}
