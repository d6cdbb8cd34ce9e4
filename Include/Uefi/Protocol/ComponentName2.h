// The component name 2 protocol: driver and controller names in RFC 4646 language codes ("en-US").
#pragma once
#include <Uefi.h>

// Offers the same two name lookups as the older component name protocol, with the same member
// order, but under another GUID and another language code format. The matching layout does not
// make the two interchangeable, because a code such as "eng" is looked up differently from
// "en-US".
#define EFI_COMPONENT_NAME2_PROTOCOL_GUID                                                                             \
  { 0x6a7a5cff, 0xe8d9, 0x4f70, { 0xba, 0xda, 0x75, 0xab, 0x30, 0x25, 0xce, 0x14 } }
inline EFI_GUID gEfiComponentName2ProtocolGuid = EFI_COMPONENT_NAME2_PROTOCOL_GUID;

typedef struct _EFI_COMPONENT_NAME2_PROTOCOL EFI_COMPONENT_NAME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_DRIVER_NAME)(IN EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                IN CHAR8 *Language, OUT CHAR16 **DriverName);
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME)(IN EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                    IN EFI_HANDLE ControllerHandle,
                                                                    IN EFI_HANDLE ChildHandle OPTIONAL,
                                                                    IN CHAR8 *Language, OUT CHAR16 **ControllerName);

// SupportedLanguages is a semicolon-separated list of language codes.
struct _EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_COMPONENT_NAME2_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME GetControllerName;
  // Codes vary in length, so split at the semicolons instead of at fixed steps: "en;fr-FR" holds a
  // code of two characters and one of five.
  CHAR8 *SupportedLanguages;
};
UEFI_LAYOUT(EFI_COMPONENT_NAME2_PROTOCOL, 24);
UEFI_OFFSET(EFI_COMPONENT_NAME2_PROTOCOL, SupportedLanguages, 16);
