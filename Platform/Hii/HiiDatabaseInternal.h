// What the database, the string protocol and the configuration routing share: the package lists and their
// parsed string packages.
#pragma once
#include "HiiDatabase.h"

#include <Library/BaseLib.h>
#include <Uefi/Hii/HiiPackage.h>
#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/HiiConfigRouting.h>
#include <Uefi/Protocol/HiiDatabase.h>
#include <Uefi/Protocol/HiiString.h>

inline constexpr UINT32 HII_PACKAGE_LIST_SIGNATURE = SIGNATURE_32('H', 'i', 'P', 'L');

// One string package: its language and its strings by id (Strings[Id - 1], NULL for an id it does not have).
typedef struct {
  LIST_ENTRY Link;
  CHAR8 *Language;
  EFI_STRING_ID LanguageName;
  UINTN Count;
  CHAR16 **Strings;
} HII_STRING_PACKAGE;

typedef struct {
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_GUID Guid;
  EFI_HANDLE DriverHandle;
  LIST_ENTRY StringPackages;
  // Every other package (forms included), end and device path packages excluded, byte for byte in list order.
  UINT8 *OtherPackages;
  UINTN OtherSize;
  // The device path of DriverHandle when the list was added (or of the list's own device path package when the
  // handle had none): exported as the list's device path package. Owned; NULL for none.
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
} HII_PACKAGE_LIST;

// The head of the database's package lists (HII_PACKAGE_LIST by Link), in the order they were added.
LIST_ENTRY *HiiPackageLists(VOID);

// The list record of Handle, or NULL when Handle is no package list of the database.
HII_PACKAGE_LIST *HiiFindPackageList(EFI_HII_HANDLE Handle);
HII_STRING_PACKAGE *HiiFindStringPackage(HII_PACKAGE_LIST *List, CONST CHAR8 *Language);
// A new, empty string package for Language at the end of List; NULL when out of memory.
HII_STRING_PACKAGE *HiiAddStringPackage(HII_PACKAGE_LIST *List, CONST CHAR8 *Language, EFI_STRING_ID LanguageName);
// Unlinks Package from its list and frees it with its strings.
VOID HiiFreeStringPackage(HII_STRING_PACKAGE *Package);
// Puts a copy of String at Id (growing the package as needed). EFI_OUT_OF_RESOURCES leaves it unchanged.
EFI_STATUS HiiStoreString(HII_STRING_PACKAGE *Package, EFI_STRING_ID Id, CONST CHAR16 *String);

extern EFI_HII_STRING_PROTOCOL gHiiStringProtocol;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL gHiiConfigRoutingProtocol;
