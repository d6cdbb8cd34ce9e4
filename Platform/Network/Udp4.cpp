// Placeholder until the driver lands: a binding that takes no controller.
#include "NetworkInternal.h"

namespace {
EFI_STATUS EFIAPI Udp4DriverSupported(IN EFI_DRIVER_BINDING_PROTOCOL *, IN EFI_HANDLE, IN EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Udp4DriverStart(IN EFI_DRIVER_BINDING_PROTOCOL *, IN EFI_HANDLE, IN EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Udp4DriverStop(IN EFI_DRIVER_BINDING_PROTOCOL *, IN EFI_HANDLE, IN UINTN, IN EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
} // namespace

EFI_DRIVER_BINDING_PROTOCOL gUdp4DriverBinding = {Udp4DriverSupported, Udp4DriverStart, Udp4DriverStop, 0x10, nullptr,
                                                  nullptr};
