// The per-image copies of the system tables.
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiImageEntry.h>
#include <Library/UefiRuntimeServicesTableLib.h>

// Holds the image handle and system table pointers the rest of the image uses; UefiImageInitialize
// sets all four together, or none if it rejects its arguments.
EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;

EFI_STATUS UefiImageInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (ImageHandle == nullptr || SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  // Not checked above, so gRT may be null even after success.
  gRT = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}
