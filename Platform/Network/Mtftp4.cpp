// Placeholder until the driver lands: a binding that takes no controller.
#include "NetworkInternal.h"

namespace {
EFI_STATUS EFIAPI Mtftp4DriverSupported(IN EFI_DRIVER_BINDING_PROTOCOL *, IN EFI_HANDLE, IN EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Mtftp4DriverStart(IN EFI_DRIVER_BINDING_PROTOCOL *, IN EFI_HANDLE, IN EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Mtftp4DriverStop(IN EFI_DRIVER_BINDING_PROTOCOL *, IN EFI_HANDLE, IN UINTN, IN EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
} // namespace

EFI_DRIVER_BINDING_PROTOCOL gMtftp4DriverBinding = {Mtftp4DriverSupported, Mtftp4DriverStart, Mtftp4DriverStop, 0x10, nullptr,
                                                  nullptr};
