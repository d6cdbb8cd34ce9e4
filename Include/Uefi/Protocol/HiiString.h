// HII string protocol: the strings of registered string packages, by ID and language.
#pragma once
#include <Uefi/Base.h>
#include <Uefi/Hii/HiiPackage.h>

#define EFI_HII_STRING_PROTOCOL_GUID                                                                                   \
  { 0x0fd96974, 0x23aa, 0x4cdc, { 0xb9, 0xcb, 0x98, 0xd1, 0x77, 0x50, 0x32, 0x2a } }
inline EFI_GUID gEfiHiiStringProtocolGuid = EFI_HII_STRING_PROTOCOL_GUID;

typedef struct _EFI_HII_STRING_PROTOCOL EFI_HII_STRING_PROTOCOL;

// Languages are RFC 4646 tags; lists of them are separated by semicolons.
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_STRING)(IN CONST EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList,
                                               OUT EFI_STRING_ID *StringId, IN CONST CHAR8 *Language,
                                               IN CONST CHAR16 *LanguageName OPTIONAL, IN CONST EFI_STRING String,
                                               IN CONST EFI_FONT_INFO *StringFontInfo OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_STRING)(IN CONST EFI_HII_STRING_PROTOCOL *This, IN CONST CHAR8 *Language,
                                               IN EFI_HII_HANDLE PackageList, IN EFI_STRING_ID StringId,
                                               OUT EFI_STRING String, IN OUT UINTN *StringSize,
                                               OUT EFI_FONT_INFO **StringFontInfo OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_STRING)(IN CONST EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList,
                                               IN EFI_STRING_ID StringId, IN CONST CHAR8 *Language,
                                               IN CONST EFI_STRING String,
                                               IN CONST EFI_FONT_INFO *StringFontInfo OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_LANGUAGES)(IN CONST EFI_HII_STRING_PROTOCOL *This,
                                                  IN EFI_HII_HANDLE PackageList, IN OUT CHAR8 *Languages,
                                                  IN OUT UINTN *LanguagesSize);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_2ND_LANGUAGES)(IN CONST EFI_HII_STRING_PROTOCOL *This,
                                                      IN EFI_HII_HANDLE PackageList,
                                                      IN CONST CHAR8 *PrimaryLanguage,
                                                      IN OUT CHAR8 *SecondaryLanguages,
                                                      IN OUT UINTN *SecondaryLanguagesSize);

struct _EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
UEFI_LAYOUT(EFI_HII_STRING_PROTOCOL, 5 * 8);
UEFI_OFFSET(EFI_HII_STRING_PROTOCOL, SetString, 2 * 8);
UEFI_OFFSET(EFI_HII_STRING_PROTOCOL, GetSecondaryLanguages, 4 * 8);
