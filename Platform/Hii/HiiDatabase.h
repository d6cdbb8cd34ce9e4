// The platform's HII database, string and configuration routing protocols. Package lists are added, removed,
// listed and exported whole; the strings of their string packages are read, changed and added by id and
// language. Other packages (forms among them) are kept as they came and exported again; fonts, images and
// keyboard layouts are not interpreted. A list added for a driver handle that carries a device path gets that
// path as its device path package, so the routing finds the driver of the list's forms.
//
// Package lists are told apart by their GUID and their driver handle: one form set GUID may be published once
// for each device (each config string names its device in PATH), but a GUID registered without a driver handle
// can be registered only once.
//
// Package notifications: a registered function hears of every package that NewPackageList adds (after the
// list is in the database) and that RemovePackageList removes (while the list is still there), for the package
// type (and, for GUID packages, the GUID) it registered; its NotifyType is a mask of the notify types.
//
// Members that answer EFI_UNSUPPORTED: UpdatePackageList, FindKeyboardLayouts, GetKeyboardLayout,
// SetKeyboardLayout (database); GetSecondaryLanguages answers EFI_NOT_FOUND (no package carries secondary
// languages). The routing's GetAltConfig answers EFI_NOT_FOUND when the configuration carries no alternate
// configuration of the id asked for.
#pragma once
#include <Uefi.h>

// Installs the three protocols on a handle of their own and, when the platform language is not set yet, sets
// "PlatformLang" to "en-US" (and "PlatformLangCodes").
EFI_STATUS HiiDatabaseInstall(VOID);
// Uninstalls them and releases every package list and notification (before CoreShutdown).
VOID HiiDatabaseUninstall(VOID);
