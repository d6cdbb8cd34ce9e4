// The information records of the file protocol's GetInfo and SetInfo, and the GUIDs that select them.
#pragma once
#include <Uefi.h>

// The ID macros are brace initialisers, so they can define an EFI_GUID but not be compared or have
// their address taken; code that needs a GUID in memory uses the inline objects below, of which
// the whole program shares one copy each.
#define EFI_FILE_INFO_ID                                                                                              \
  { 0x09576e92, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }
#define EFI_FILE_SYSTEM_INFO_ID                                                                                       \
  { 0x09576e93, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }
#define EFI_FILE_SYSTEM_VOLUME_LABEL_ID                                                                               \
  { 0xdb47d7d3, 0xfe81, 0x11d3, { 0x9a, 0x35, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } }
#define EFI_FILE_INFO_GUID EFI_FILE_INFO_ID
#define EFI_FILE_SYSTEM_INFO_GUID EFI_FILE_SYSTEM_INFO_ID
#define EFI_FILE_SYSTEM_VOLUME_LABEL_GUID EFI_FILE_SYSTEM_VOLUME_LABEL_ID
inline EFI_GUID gEfiFileInfoGuid = EFI_FILE_INFO_ID;
inline EFI_GUID gEfiFileSystemInfoGuid = EFI_FILE_SYSTEM_INFO_ID;
inline EFI_GUID gEfiFileSystemVolumeLabelInfoIdGuid = EFI_FILE_SYSTEM_VOLUME_LABEL_ID;

// Size counts the whole record including the NUL-terminated name that follows the fixed part.
typedef struct {
  // With the name a.txt the record takes 80 bytes of fixed part plus 6 CHAR16 units, so Size is
  // 92, not sizeof plus the name.
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
} EFI_FILE_INFO;
UEFI_OFFSET(EFI_FILE_INFO, FileSize, 8);
UEFI_OFFSET(EFI_FILE_INFO, PhysicalSize, 16);
UEFI_OFFSET(EFI_FILE_INFO, CreateTime, 24);
UEFI_OFFSET(EFI_FILE_INFO, LastAccessTime, 40);
UEFI_OFFSET(EFI_FILE_INFO, ModificationTime, 56);
UEFI_OFFSET(EFI_FILE_INFO, Attribute, 72);
UEFI_OFFSET(EFI_FILE_INFO, FileName, 80);
// The one declared name unit ends at byte 82; the 8-byte alignment of the UINT64 members rounds
// the structure up to 88.
UEFI_LAYOUT(EFI_FILE_INFO, 88);
// The fixed part; sizeof would count the padding after the first name character.
inline constexpr UINTN SIZE_OF_EFI_FILE_INFO = offsetof(EFI_FILE_INFO, FileName);

typedef struct {
  UINT64 Size;
  // One byte wide, so seven bytes of padding follow before VolumeSize at 16.
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  // The label starts at 36, straight after BlockSize. An empty label still needs its NUL, which
  // makes a record of 38 bytes while sizeof gives 40.
  CHAR16 VolumeLabel[1];
} EFI_FILE_SYSTEM_INFO;
UEFI_OFFSET(EFI_FILE_SYSTEM_INFO, ReadOnly, 8);
UEFI_OFFSET(EFI_FILE_SYSTEM_INFO, VolumeSize, 16);
UEFI_OFFSET(EFI_FILE_SYSTEM_INFO, FreeSpace, 24);
UEFI_OFFSET(EFI_FILE_SYSTEM_INFO, BlockSize, 32);
UEFI_OFFSET(EFI_FILE_SYSTEM_INFO, VolumeLabel, 36);
UEFI_LAYOUT(EFI_FILE_SYSTEM_INFO, 40);
inline constexpr UINTN SIZE_OF_EFI_FILE_SYSTEM_INFO = offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel);

typedef struct {
  CHAR16 VolumeLabel[1];
} EFI_FILE_SYSTEM_VOLUME_LABEL;
UEFI_LAYOUT(EFI_FILE_SYSTEM_VOLUME_LABEL, 2);
// Zero, because this record has no fixed part: its size is that of the string alone.
inline constexpr UINTN SIZE_OF_EFI_FILE_SYSTEM_VOLUME_LABEL = offsetof(EFI_FILE_SYSTEM_VOLUME_LABEL, VolumeLabel);
