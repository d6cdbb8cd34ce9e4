// Form browser protocol (version 2): shows form sets and gives drivers the browser's copy of their settings.
#pragma once
#include <Uefi/Base.h>
#include <Uefi/Hii/HiiPackage.h>
#include <Uefi/Protocol/HiiConfigAccess.h>

#define EFI_FORM_BROWSER2_PROTOCOL_GUID                                                                                \
  { 0xb9d4c360, 0xbcfb, 0x4f9b, { 0x92, 0x98, 0x53, 0xc1, 0x36, 0x98, 0x22, 0x58 } }
inline EFI_GUID gEfiFormBrowser2ProtocolGuid = EFI_FORM_BROWSER2_PROTOCOL_GUID;

typedef struct _EFI_FORM_BROWSER2_PROTOCOL EFI_FORM_BROWSER2_PROTOCOL;

typedef struct {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
} EFI_SCREEN_DESCRIPTOR;
UEFI_LAYOUT(EFI_SCREEN_DESCRIPTOR, 32);
UEFI_OFFSET(EFI_SCREEN_DESCRIPTOR, BottomRow, 24);

typedef EFI_STATUS(EFIAPI *EFI_SEND_FORM2)(IN CONST EFI_FORM_BROWSER2_PROTOCOL *This, IN EFI_HII_HANDLE *Handle,
                                           IN UINTN HandleCount, IN EFI_GUID *FormSetGuid OPTIONAL,
                                           IN EFI_FORM_ID FormId OPTIONAL,
                                           IN CONST EFI_SCREEN_DESCRIPTOR *ScreenDimensions OPTIONAL,
                                           OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest OPTIONAL);
// With RetrieveData TRUE the browser writes its current copy of the varstore, as a configuration string, into
// ResultsData; with FALSE it takes ResultsData as the new copy.
typedef EFI_STATUS(EFIAPI *EFI_BROWSER_CALLBACK2)(IN CONST EFI_FORM_BROWSER2_PROTOCOL *This,
                                                  IN OUT UINTN *ResultsDataSize, IN OUT EFI_STRING ResultsData,
                                                  IN BOOLEAN RetrieveData, IN CONST EFI_GUID *VariableGuid OPTIONAL,
                                                  IN CONST CHAR16 *VariableName OPTIONAL);

struct _EFI_FORM_BROWSER2_PROTOCOL {
  EFI_SEND_FORM2 SendForm;
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};
UEFI_LAYOUT(EFI_FORM_BROWSER2_PROTOCOL, 2 * 8);
UEFI_OFFSET(EFI_FORM_BROWSER2_PROTOCOL, BrowserCallback, 8);
