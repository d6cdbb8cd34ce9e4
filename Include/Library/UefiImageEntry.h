// The image entry point. A module names its entry function once, followed by the constructors of the libraries
// it links that need set-up:
//
//   UEFI_IMAGE_ENTRY(Ip4DriverEntry, DpcLibConstructor)
//
// which defines _ModuleEntryPoint, the one symbol an image exports. It records the system tables for the
// libraries linked into this image, calls the constructors in the order given and then the module's function.
// The constructors' statuses are not checked: a library whose set-up failed reports that when it is used.
#pragma once
#include <Uefi.h>

#include <type_traits>

// Sets gImageHandle, gST, gBS and gRT of this image.
EFI_STATUS UefiImageInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

typedef EFI_STATUS(EFIAPI *UEFI_IMAGE_CONSTRUCTOR)(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

namespace Uefi {
template <typename... Constructors>
inline VOID RunImageConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                 Constructors... Constructor) {
  static_assert((std::is_convertible_v<Constructors, UEFI_IMAGE_CONSTRUCTOR> && ...),
                "a library constructor is EFI_STATUS (EFI_HANDLE, EFI_SYSTEM_TABLE *)");
  // The comma fold runs them left to right.
  (static_cast<VOID>(static_cast<UEFI_IMAGE_CONSTRUCTOR>(Constructor)(ImageHandle, SystemTable)), ...);
}
} // namespace Uefi

#define UEFI_IMAGE_ENTRY(EntryFunction, ...)                                                                           \
  extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI _ModuleEntryPoint(                             \
      EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {                                                         \
    EFI_STATUS ImageStatus_ = UefiImageInitialize(ImageHandle, SystemTable);                                           \
    if (EFI_ERROR(ImageStatus_)) {                                                                                     \
      return ImageStatus_;                                                                                             \
    }                                                                                                                  \
    ::Uefi::RunImageConstructors(ImageHandle, SystemTable __VA_OPT__(, ) __VA_ARGS__);                                 \
    return EntryFunction(ImageHandle, SystemTable);                                                                    \
  }
