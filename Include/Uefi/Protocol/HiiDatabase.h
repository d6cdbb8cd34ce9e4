// HII database protocol: registers, updates, finds and exports the package lists of drivers and applications.
#pragma once
#include <Uefi/Base.h>
#include <Uefi/Hii/HiiPackage.h>

// Declares the call table of the HII database and the types it exchanges with its callers.
// NewPackageList takes a package list and returns an EFI_HII_HANDLE, which the update, remove,
// export and driver lookup calls then take to name that list. A handle is of no further use once
// RemovePackageList has succeeded. Callers can register a function to hear of packages coming,
// going or being exported, and must keep the returned NotifyHandle to unregister it. Keyboard
// layouts are addressed by GUID instead of by handle.
#define EFI_HII_DATABASE_PROTOCOL_GUID                                                                                 \
  { 0xef9fc172, 0xa1b2, 0x4693, { 0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42 } }
inline EFI_GUID gEfiHiiDatabaseProtocolGuid = EFI_HII_DATABASE_PROTOCOL_GUID;

// The loader installs the package list of an image's resource section on its image handle under this GUID; the
// interface is the EFI_HII_PACKAGE_LIST_HEADER itself.
#define EFI_HII_PACKAGE_LIST_PROTOCOL_GUID                                                                             \
  { 0x6a1ee763, 0xd47a, 0x43b4, { 0xaa, 0xbe, 0xef, 0x1d, 0xe2, 0xab, 0x56, 0xfc } }
inline EFI_GUID gEfiHiiPackageListProtocolGuid = EFI_HII_PACKAGE_LIST_PROTOCOL_GUID;
// This name is already a pointer type, unlike the other protocol names here, which are structures.
// A variable that receives the interface is therefore declared without a star, and its address is
// what goes to the protocol lookup.
typedef EFI_HII_PACKAGE_LIST_HEADER *EFI_HII_PACKAGE_LIST_PROTOCOL;

typedef struct _EFI_HII_DATABASE_PROTOCOL EFI_HII_DATABASE_PROTOCOL;

using EFI_HII_DATABASE_NOTIFY_TYPE = UINTN;
// Each type has its own bit, so a combined value stays readable: 0x3 is NEW_PACK with REMOVE_PACK.
// NEW_PACK belongs to NewPackageList, while ADD_PACK reports packages that arrive through
// UpdatePackageList.
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_NEW_PACK = 0x00000001,
                                              EFI_HII_DATABASE_NOTIFY_REMOVE_PACK = 0x00000002,
                                              EFI_HII_DATABASE_NOTIFY_EXPORT_PACK = 0x00000004,
                                              EFI_HII_DATABASE_NOTIFY_ADD_PACK = 0x00000008;

// PackageGuid has a meaning for GUID packages; for the other package types it is null, so check it
// before reading through it.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NOTIFY)(IN UINT8 PackageType, IN CONST EFI_GUID *PackageGuid,
                                                    IN CONST EFI_HII_PACKAGE_HEADER *Package,
                                                    IN EFI_HII_HANDLE Handle,
                                                    IN EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

// DriverHandle may be null. When it is given, GetPackageListHandle can later return it for the new
// list.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NEW_PACK)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                      IN CONST EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                                      IN CONST EFI_HANDLE DriverHandle OPTIONAL,
                                                      OUT EFI_HII_HANDLE *Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REMOVE_PACK)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                         IN EFI_HII_HANDLE Handle);
// Handle stays valid across an update. Packages whose type occurs in PackageList are replaced, and
// those of other types stay in the list.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UPDATE_PACK)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                         IN EFI_HII_HANDLE Handle,
                                                         IN CONST EFI_HII_PACKAGE_LIST_HEADER *PackageList);
// HandleBufferLength counts bytes, not handles: it holds the buffer's capacity on entry and the
// size used or needed on return. Five matching 8-byte handles need 40, and a smaller buffer yields
// EFI_BUFFER_TOO_SMALL, after which the caller allocates and calls again.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_LIST_PACKS)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                        IN UINT8 PackageType, IN CONST EFI_GUID *PackageGuid,
                                                        IN OUT UINTN *HandleBufferLength,
                                                        OUT EFI_HII_HANDLE *Handle);
// A null Handle exports every package list. BufferSize follows the same byte-count convention as
// in ListPackageLists.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_EXPORT_PACKS)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                          IN EFI_HII_HANDLE Handle, IN OUT UINTN *BufferSize,
                                                          OUT EFI_HII_PACKAGE_LIST_HEADER *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REGISTER_NOTIFY)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                             IN UINT8 PackageType, IN CONST EFI_GUID *PackageGuid,
                                                             IN CONST EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                                             IN EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                                             OUT EFI_HANDLE *NotifyHandle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UNREGISTER_NOTIFY)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                               IN EFI_HANDLE NotificationHandle);
// The length is a UINT16 byte count, so do not pass the address of a UINTN. Three 16-byte GUIDs
// take 48.
typedef EFI_STATUS(EFIAPI *EFI_HII_FIND_KEYBOARD_LAYOUTS)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                          IN OUT UINT16 *KeyGuidBufferLength,
                                                          OUT EFI_GUID *KeyGuidBuffer);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_KEYBOARD_LAYOUT)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                        IN CONST EFI_GUID *KeyGuid,
                                                        IN OUT UINT16 *KeyboardLayoutLength,
                                                        OUT EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_KEYBOARD_LAYOUT)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                        IN CONST EFI_GUID *KeyGuid);
// The lookup runs from a package list to its driver, not from a driver to its lists.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_GET_PACK_HANDLE)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                             IN EFI_HII_HANDLE PackageListHandle,
                                                             OUT EFI_HANDLE *DriverHandle);

struct _EFI_HII_DATABASE_PROTOCOL {
  EFI_HII_DATABASE_NEW_PACK NewPackageList;
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
  EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
  EFI_HII_DATABASE_REGISTER_NOTIFY RegisterPackageNotify;
  EFI_HII_DATABASE_UNREGISTER_NOTIFY UnregisterPackageNotify;
  EFI_HII_FIND_KEYBOARD_LAYOUTS FindKeyboardLayouts;
  EFI_HII_GET_KEYBOARD_LAYOUT GetKeyboardLayout;
  EFI_HII_SET_KEYBOARD_LAYOUT SetKeyboardLayout;
  EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;
};
// Eleven function pointers of 8 bytes give 88. Callers reach each function by its position, so
// members must not be reordered, inserted or dropped.
UEFI_LAYOUT(EFI_HII_DATABASE_PROTOCOL, 11 * 8);
UEFI_OFFSET(EFI_HII_DATABASE_PROTOCOL, ListPackageLists, 3 * 8);
UEFI_OFFSET(EFI_HII_DATABASE_PROTOCOL, RegisterPackageNotify, 5 * 8);
UEFI_OFFSET(EFI_HII_DATABASE_PROTOCOL, GetPackageListHandle, 10 * 8);
