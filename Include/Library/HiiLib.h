// HII string helpers over the HII database and string protocols: registering a package list built from
// packages, reading and writing strings of it, and choosing the best language.
#pragma once
#include <Uefi.h>
#include <Uefi/Hii/HiiPackage.h>
#include <Uefi/Protocol/HiiDatabase.h>
#include <Uefi/Protocol/HiiString.h>

// Located by HiiLibConstructor (or on first use); NULL while the firmware has none.
extern EFI_HII_DATABASE_PROTOCOL *gHiiDatabase;
extern EFI_HII_STRING_PROTOCOL *gHiiString;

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
