// The component name protocol: driver and controller names in ISO 639-2 language codes ("eng").
#pragma once
#include <Uefi.h>

// Lets a driver supply readable names for itself and for the controllers it manages. A caller
// picks a code from SupportedLanguages, passes it as Language, and gets back a pointer to a CHAR16
// string.
#define EFI_COMPONENT_NAME_PROTOCOL_GUID                                                                              \
  { 0x107a772c, 0xd5e1, 0x11d4, { 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } }
inline EFI_GUID gEfiComponentNameProtocolGuid = EFI_COMPONENT_NAME_PROTOCOL_GUID;

typedef struct _EFI_COMPONENT_NAME_PROTOCOL EFI_COMPONENT_NAME_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_DRIVER_NAME)(IN EFI_COMPONENT_NAME_PROTOCOL *This,
                                                               IN CHAR8 *Language, OUT CHAR16 **DriverName);
// A null ChildHandle asks for the name of the controller itself, otherwise the name is that of the
// child.
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(IN EFI_COMPONENT_NAME_PROTOCOL *This,
                                                                   IN EFI_HANDLE ControllerHandle,
                                                                   IN EFI_HANDLE ChildHandle OPTIONAL,
                                                                   IN CHAR8 *Language, OUT CHAR16 **ControllerName);

// SupportedLanguages is a run of three-character codes without separators.
struct _EFI_COMPONENT_NAME_PROTOCOL {
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  // Read three characters at a time up to the terminator: "engfra" holds the two codes "eng" and
  // "fra".
  CHAR8 *SupportedLanguages;
};
UEFI_LAYOUT(EFI_COMPONENT_NAME_PROTOCOL, 24);
UEFI_OFFSET(EFI_COMPONENT_NAME_PROTOCOL, SupportedLanguages, 16);
