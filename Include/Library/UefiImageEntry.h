// The image entry point. A module names its entry function once:
//
//   UEFI_IMAGE_ENTRY(Ip4DriverEntry)
//
// which defines _ModuleEntryPoint, the one symbol an image exports. It records the system tables for the
// libraries linked into this image and then calls the module's function.
#pragma once
#include <Uefi.h>

// Sets gImageHandle, gST, gBS and gRT of this image.
EFI_STATUS UefiImageInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

#define UEFI_IMAGE_ENTRY(EntryFunction)                                                                                \
  extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI _ModuleEntryPoint(                             \
      EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {                                                         \
    EFI_STATUS ImageStatus_ = UefiImageInitialize(ImageHandle, SystemTable);                                           \
    if (EFI_ERROR(ImageStatus_)) {                                                                                     \
      return ImageStatus_;                                                                                             \
    }                                                                                                                  \
    return EntryFunction(ImageHandle, SystemTable);                                                                    \
  }
