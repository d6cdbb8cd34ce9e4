// HII helpers over the HII database, string and config routing protocols: registering a package list built
// from packages, reading and writing strings of it, choosing the best language, the routing header of
// configuration strings, the browser's copy of a varstore, and the pop-up a form shows its messages in.
#pragma once
#include <Uefi.h>
#include <Uefi/Hii/HiiPackage.h>
#include <Uefi/Protocol/HiiConfigRouting.h>
#include <Uefi/Protocol/HiiDatabase.h>
#include <Uefi/Protocol/HiiString.h>
#include <Uefi/Protocol/SimpleTextIn.h>

// Located by HiiLibConstructor (or on first use); NULL while the firmware has none.
extern EFI_HII_DATABASE_PROTOCOL *gHiiDatabase;
extern EFI_HII_STRING_PROTOCOL *gHiiString;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting;

// Locates the protocols; their absence is reported by the functions below, not here.
EFI_STATUS EFIAPI HiiLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Builds a package list named PackageListGuid from the packages given (each starts with its
// EFI_HII_PACKAGE_HEADER; the list of arguments ends with NULL), adds the end package and registers it for
// DeviceHandle. The handle of the new list, or NULL.
EFI_HII_HANDLE HiiAddPackages(IN CONST EFI_GUID *PackageListGuid, IN EFI_HANDLE DeviceHandle OPTIONAL, ...);
VOID HiiRemovePackages(IN EFI_HII_HANDLE HiiHandle);

// A pool copy of string StringId in Language; with no Language, in the best match of the platform language
// ("PlatformLang") among the package list's languages, falling back to its first language. NULL when there is
// no such string or no memory.
EFI_STRING HiiGetString(IN EFI_HII_HANDLE HiiHandle, IN EFI_STRING_ID StringId, IN CONST CHAR8 *Language OPTIONAL);
// Sets string StringId (0: adds a new string) in every language of SupportedLanguages (NULL: every language of
// the package list). The string's id, 0 on failure.
EFI_STRING_ID HiiSetString(IN EFI_HII_HANDLE HiiHandle, IN EFI_STRING_ID StringId, IN CONST EFI_STRING String,
                           IN CONST CHAR8 *SupportedLanguages OPTIONAL);
// The package list's languages, ';'-separated, in pool; NULL when it has none.
CHAR8 *HiiGetSupportedLanguages(IN EFI_HII_HANDLE HiiHandle);

// The first language of the arguments (CONST CHAR8 * lists, NULL-terminated) that SupportedLanguages
// offers, as a pool copy of the supported entry. RFC 4646 lists are ';'-separated and a requested tag also
// matches by its prefixes ("en-US-x" finds "en-US", then "en"); ISO 639-2 lists are runs of 3-letter codes.
// An empty argument is skipped. NULL when nothing matches.
CHAR8 *GetBestLanguage(IN CONST CHAR8 *SupportedLanguages, IN BOOLEAN Iso639Language, ...);

// A pool copy of an EFI global variable (PlatformLang, ...) and its size; EFI_NOT_FOUND when it is not set.
EFI_STATUS GetEfiGlobalVariable2(IN CONST CHAR16 *Name, OUT VOID **Value, OUT UINTN *Size OPTIONAL);

//
// Configuration strings.
//
// The routing header "GUID=...&NAME=...&PATH=..." of the configuration strings of a varstore: the GUID's bytes
// in memory order, the name's characters as four hex digits each (no name: an empty NAME=), the bytes of the
// device path on DriverHandle; every digit lower case. In pool; NULL when DriverHandle has no device path or
// there is no memory.
EFI_STRING HiiConstructConfigHdr(IN CONST EFI_GUID *Guid, IN CONST CHAR16 *Name OPTIONAL, IN EFI_HANDLE DriverHandle);
// The same for a device path given directly (NULL: a path that is only its end node).
EFI_STRING HiiConstructConfigHdrForPath(IN CONST EFI_GUID *Guid, IN CONST CHAR16 *Name OPTIONAL,
                                        IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL);
// TRUE when ConfigHdr starts with the GUID= of Guid followed by the NAME= of Name (Name NULL: any name). Digits
// compare without regard to case; a header cut short or malformed matches nothing.
BOOLEAN HiiIsConfigHdrMatch(IN CONST EFI_STRING ConfigHdr OPTIONAL, IN CONST EFI_GUID *Guid,
                            IN CONST CHAR16 *Name OPTIONAL);
// Reads the form browser's current, uncommitted copy of the buffer varstore Guid/Name into Block (BlockSize
// bytes) through EFI_FORM_BROWSER2_PROTOCOL.BrowserCallback and the routing protocol's ConfigToBlock. FALSE
// when there is no browser or routing protocol, the browser has no such varstore, its copy does not fit Block,
// or there is no memory; Block may then be partly written.
BOOLEAN HiiGetBrowserData(IN CONST EFI_GUID *VariableGuid, IN CONST CHAR16 *VariableName, IN UINTN BlockSize,
                          OUT UINT8 *Block);

//
// The pop-up.
//
// Draws the lines (CONST CHAR16 *, the list ends with NULL) in a framed box in the middle of ConOut, in
// Attribute, and waits for a key stroke, which goes to *Key. The console's attribute, cursor position and cursor
// visibility are put back afterwards; the box stays on the screen for whoever redraws it. Without ConIn the box
// is drawn and nothing is waited for (*Key is then zero).
VOID EFIAPI CreatePopUp(IN UINTN Attribute, OUT EFI_INPUT_KEY *Key OPTIONAL, ...);
