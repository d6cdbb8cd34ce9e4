// The device path protocols: the library routines have the members' signatures, so the protocols are tables of
// them.
#include "CoreDevicePathProtocols.h"
#include "CoreInternal.h"

#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Puts three static protocol tables on one new handle and takes them off again. mHandle is the
// state both routines share, and each checks it with CoreIsValidHandle before use because it can
// outlive the core that issued it.
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL mFromText = {ConvertTextToDeviceNode, ConvertTextToDevicePath};
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL mToText = {ConvertDeviceNodeToText, ConvertDevicePathToText};
// Filled by position, so the order must match the members of the protocol structure.
EFI_DEVICE_PATH_UTILITIES_PROTOCOL mUtilities = {
    GetDevicePathSize,        DuplicateDevicePath,       AppendDevicePath,          AppendDevicePathNode,
    AppendDevicePathInstance, GetNextDevicePathInstance, IsDevicePathMultiInstance, CreateDeviceNode};
EFI_HANDLE mHandle = nullptr;

} // namespace

EFI_STATUS CoreInstallDevicePathProtocols(VOID) {
  // The record of an earlier core that went down with the protocols still on is stale.
  VOID *Installed = nullptr;
  // A valid handle alone proves little, as a later core may reuse the value; finding mFromText on
  // it shows the handle is this one.
  if (mHandle != nullptr && CoreIsValidHandle(mHandle) &&
      !EFI_ERROR(gBS->HandleProtocol(mHandle, &gEfiDevicePathFromTextProtocolGuid, &Installed)) &&
      Installed == &mFromText) {
    return EFI_ALREADY_STARTED;
  }
  mHandle = nullptr;
  EFI_HANDLE Handle = nullptr;
  // The null Handle asks for a new one, and either all three protocols go on or none.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiDevicePathFromTextProtocolGuid, &mFromText, &gEfiDevicePathToTextProtocolGuid, &mToText,
      &gEfiDevicePathUtilitiesProtocolGuid, &mUtilities, nullptr);
  if (!EFI_ERROR(Status)) {
    mHandle = Handle;
  }
  return Status;
}

VOID CoreUninstallDevicePathProtocols(VOID) {
  if (mHandle == nullptr) {
    return;
  }
  if (gBS != nullptr && CoreIsValidHandle(mHandle)) {
    // Removing the last protocol also destroys the handle, so mHandle must not be used afterwards.
    gBS->UninstallMultipleProtocolInterfaces(mHandle, &gEfiDevicePathFromTextProtocolGuid, &mFromText,
                                             &gEfiDevicePathToTextProtocolGuid, &mToText,
                                             &gEfiDevicePathUtilitiesProtocolGuid, &mUtilities, nullptr);
  }
  mHandle = nullptr;
}
