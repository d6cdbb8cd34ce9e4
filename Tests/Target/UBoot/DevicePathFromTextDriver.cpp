// Publishes the device-path-from-text protocol on a firmware that has none, so that Kestrel can turn its load options
// into device paths there. Both members are our own converter; what they return is pool memory of the firmware's, which
// the caller frees as usual.
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiImageEntry.h>
#include <Uefi.h>
#include <Uefi/Protocol/DevicePathFromText.h>
#include <Uefi/Protocol/LoadedImage.h>

namespace {

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL mFromText = {ConvertTextToDeviceNode, ConvertTextToDevicePath};

VOID Say(EFI_SYSTEM_TABLE *SystemTable, const CHAR16 *Text) {
  if (SystemTable->ConOut != nullptr) {
    SystemTable->ConOut->OutputString(SystemTable->ConOut, const_cast<CHAR16 *>(Text));
  }
}

EFI_STATUS EFIAPI DevicePathFromTextDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // A firmware that has one keeps its own: a second copy would only shadow it for some callers.
  VOID *Present = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, &Present))) {
    Say(SystemTable, u"DevicePathFromText: the firmware already has one\r\n");
    return EFI_ALREADY_STARTED;
  }
  // On the image's own handle: the image has no unload function, so the table stays where it is until the end.
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathFromTextProtocolGuid, &mFromText, nullptr);
  if (EFI_ERROR(Status)) {
    Say(SystemTable, u"DevicePathFromText: cannot install the protocol\r\n");
    return Status;
  }
  Say(SystemTable, u"DevicePathFromText: installed\r\n");
  // Which text names a file on this firmware's volumes is easiest read off the volume we were loaded from.
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  if (!EFI_ERROR(
          gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage))) &&
      LoadedImage->DeviceHandle != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *Volume = DevicePathFromHandle(LoadedImage->DeviceHandle);
    CHAR16 *Text = Volume != nullptr ? ConvertDevicePathToText(Volume, FALSE, FALSE) : nullptr;
    if (Text != nullptr) {
      Say(SystemTable, u"DevicePathFromText: loaded from ");
      Say(SystemTable, Text);
      Say(SystemTable, u"\r\n");
      FreePool(Text);
    }
  }
  return EFI_SUCCESS;
}

} // namespace

UEFI_IMAGE_ENTRY(DevicePathFromTextDriverEntry)
