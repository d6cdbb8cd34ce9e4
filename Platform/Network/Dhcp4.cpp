// Placeholder until the driver lands: a binding that takes no controller.
#include "NetworkInternal.h"

namespace {
EFI_STATUS EFIAPI Dhcp4DriverSupported(IN EFI_DRIVER_BINDING_PROTOCOL *, IN EFI_HANDLE, IN EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Dhcp4DriverStart(IN EFI_DRIVER_BINDING_PROTOCOL *, IN EFI_HANDLE, IN EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Dhcp4DriverStop(IN EFI_DRIVER_BINDING_PROTOCOL *, IN EFI_HANDLE, IN UINTN, IN EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
} // namespace

EFI_DRIVER_BINDING_PROTOCOL gDhcp4DriverBinding = {Dhcp4DriverSupported, Dhcp4DriverStart, Dhcp4DriverStop, 0x10, nullptr,
                                                  nullptr};
