// HII configuration access protocol: what a driver with a form publishes so the browser can read, store and
// react to its settings.
#pragma once
#include <Uefi/Base.h>
#include <Uefi/Hii/HiiPackage.h>

// Declares the call table through which the form browser reaches a driver's settings.
// ExtractConfig turns the current settings into a configuration string, RouteConfig takes such a
// string back and stores it, and Callback reports what happens to single questions and forms.
// Callback receives an EFI_BROWSER_ACTION code in Action and can answer with an
// EFI_BROWSER_ACTION_REQUEST code in ActionRequest. The driver gets from This back to its own
// data.
#define EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID                                                                            \
  { 0x330d4706, 0xf2a0, 0x4e4f, { 0xa3, 0x69, 0xb6, 0x6f, 0xa8, 0xd5, 0x43, 0x85 } }
inline EFI_GUID gEfiHiiConfigAccessProtocolGuid = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;

typedef struct _EFI_HII_CONFIG_ACCESS_PROTOCOL EFI_HII_CONFIG_ACCESS_PROTOCOL;

using EFI_BROWSER_ACTION = UINTN;
// The actions are plain codes, not bits: 3 is FORM_OPEN, not CHANGED combined with RETRIEVE, so
// compare for equality. CHANGING arrives while a new answer can still be refused, CHANGED after it
// was accepted. The DEFAULT codes ask the callback to put a default into Value.
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_CHANGING = 0, EFI_BROWSER_ACTION_CHANGED = 1,
                                    EFI_BROWSER_ACTION_RETRIEVE = 2, EFI_BROWSER_ACTION_FORM_OPEN = 3,
                                    EFI_BROWSER_ACTION_FORM_CLOSE = 4, EFI_BROWSER_ACTION_SUBMITTED = 5,
                                    EFI_BROWSER_ACTION_DEFAULT_STANDARD = 0x1000,
                                    EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING = 0x1001,
                                    EFI_BROWSER_ACTION_DEFAULT_SAFE = 0x1002,
                                    EFI_BROWSER_ACTION_DEFAULT_PLATFORM = 0x2000,
                                    EFI_BROWSER_ACTION_DEFAULT_HARDWARE = 0x3000,
                                    EFI_BROWSER_ACTION_DEFAULT_FIRMWARE = 0x4000;

using EFI_BROWSER_ACTION_REQUEST = UINTN;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_NONE = 0, EFI_BROWSER_ACTION_REQUEST_RESET = 1,
                                            EFI_BROWSER_ACTION_REQUEST_SUBMIT = 2, EFI_BROWSER_ACTION_REQUEST_EXIT = 3,
                                            EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT = 4,
                                            EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT = 5,
                                            EFI_BROWSER_ACTION_REQUEST_FORM_APPLY = 6,
                                            EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD = 7,
                                            EFI_BROWSER_ACTION_REQUEST_RECONNECT = 8,
                                            EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY = 9;

// CONST fixes the pointer and not the characters, since EFI_STRING is itself a pointer type.
// Progress points into Request and must not be freed; Results is a separate buffer that the caller
// frees.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_EXTRACT_CONFIG)(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                          IN CONST EFI_STRING Request, OUT EFI_STRING *Progress,
                                                          OUT EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_ROUTE_CONFIG)(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                        IN CONST EFI_STRING Configuration,
                                                        OUT EFI_STRING *Progress);
// Value is a union and Type tells which member is in use, so check Type before touching Value.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_FORM_CALLBACK)(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                         IN EFI_BROWSER_ACTION Action, IN EFI_QUESTION_ID QuestionId,
                                                         IN UINT8 Type, IN OUT EFI_IFR_TYPE_VALUE *Value,
                                                         OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest);

struct _EFI_HII_CONFIG_ACCESS_PROTOCOL {
  EFI_HII_ACCESS_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_ACCESS_ROUTE_CONFIG RouteConfig;
  EFI_HII_ACCESS_FORM_CALLBACK Callback;
};
UEFI_LAYOUT(EFI_HII_CONFIG_ACCESS_PROTOCOL, 3 * 8);
UEFI_OFFSET(EFI_HII_CONFIG_ACCESS_PROTOCOL, Callback, 2 * 8);
