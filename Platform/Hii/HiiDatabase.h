// The platform's HII database and string protocols, as far as string packages go: package lists are added,
// removed, listed and exported whole; the strings of their string packages are read, changed and added by id
// and language. Other packages are kept as they came and exported again; forms, fonts, images and keyboard
// layouts are not interpreted.
//
// Members that answer EFI_UNSUPPORTED: UpdatePackageList, RegisterPackageNotify, UnregisterPackageNotify,
// FindKeyboardLayouts, GetKeyboardLayout, SetKeyboardLayout (database); GetSecondaryLanguages answers
// EFI_NOT_FOUND (no package carries secondary languages).
#pragma once
#include <Uefi.h>

// Installs both protocols on a handle of their own and, when the platform language is not set yet, sets
// "PlatformLang" to "en-US" (and "PlatformLangCodes").
EFI_STATUS HiiDatabaseInstall(VOID);
// Uninstalls them and releases every package list (before CoreShutdown).
VOID HiiDatabaseUninstall(VOID);
