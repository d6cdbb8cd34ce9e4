// Our volume image: a read-only set of files and directories in one contiguous image, for partitions and for
// images in memory. All fields are little-endian.
//
//   offset 0            STORAGE_IMAGE_HEADER (HeaderSize bytes)
//   DirectoryOffset     EntryCount records of EntrySize bytes (STORAGE_IMAGE_ENTRY first), then the name
//                       table: UCS-2 names without terminators, each record pointing at its own
//   ...                 file data, anywhere after the directory and within ImageSize
//
// A name is the entry's whole path from the root with '\' between names ("EFI\BOOT\KERNEL"): no leading or
// trailing '\', no empty names, no "." or "..", no '/' and no NUL, at most 255 characters. Entries are sorted in
// strictly ascending order of their paths compared character by character with the ASCII letters folded to upper
// case (lookups ignore case too), so a directory comes before what it holds; every entry below the root has its
// directory as an entry of its own. A directory's DataOffset and DataSize are 0. DirectoryCrc32 (CRC-32 as boot
// services compute it) covers the DirectorySize bytes at DirectoryOffset. The label is a name in the name table
// (LabelLength 0: none). An image whose fields do not satisfy all of this is refused as a whole.
#pragma once
#include "StorageVolume.h"

#pragma pack(push, 1)
typedef struct {
  CHAR8 Magic[8];
  UINT32 Version;
  UINT32 HeaderSize;
  UINT64 ImageSize;
  UINT64 DirectoryOffset;
  UINT32 DirectorySize;
  UINT32 DirectoryCrc32;
  UINT32 EntryCount;
  UINT32 EntrySize;
  UINT32 LabelOffset; // from DirectoryOffset
  UINT16 LabelLength; // in characters
  UINT16 Reserved;
} STORAGE_IMAGE_HEADER;

typedef struct {
  UINT64 DataOffset; // from the start of the image
  UINT64 DataSize;
  UINT32 NameOffset; // from DirectoryOffset
  UINT16 NameLength; // in characters
  UINT16 Attributes;
} STORAGE_IMAGE_ENTRY;
#pragma pack(pop)
UEFI_LAYOUT(STORAGE_IMAGE_HEADER, 56);
UEFI_OFFSET(STORAGE_IMAGE_HEADER, ImageSize, 16);
UEFI_OFFSET(STORAGE_IMAGE_HEADER, DirectoryOffset, 24);
UEFI_OFFSET(STORAGE_IMAGE_HEADER, EntryCount, 40);
UEFI_OFFSET(STORAGE_IMAGE_HEADER, LabelOffset, 48);
UEFI_LAYOUT(STORAGE_IMAGE_ENTRY, 24);
UEFI_OFFSET(STORAGE_IMAGE_ENTRY, NameOffset, 16);
UEFI_OFFSET(STORAGE_IMAGE_ENTRY, Attributes, 22);

inline constexpr CHAR8 STORAGE_IMAGE_MAGIC[8] = {'S', 'T', 'V', 'O', 'L', 'I', 'M', 'G'};
inline constexpr UINT32 STORAGE_IMAGE_VERSION = 1;
inline constexpr UINT16 STORAGE_IMAGE_DIRECTORY = 0x0001;
inline constexpr UINT16 STORAGE_IMAGE_NAME_MAX = 255;
inline constexpr UINT32 STORAGE_IMAGE_ENTRY_MAX = 65536;
inline constexpr UINT32 STORAGE_IMAGE_DIRECTORY_MAX = 16 * SIZE_1MB;

// A name character as paths are ordered and compared: ASCII letters folded to upper case.
constexpr CHAR16 StorageImageFold(CHAR16 Char) {
  return Char >= u'a' && Char <= u'z' ? static_cast<CHAR16>(Char - u'a' + u'A') : Char;
}

// Where an image's bytes come from.
typedef struct _STORAGE_IMAGE_SOURCE STORAGE_IMAGE_SOURCE;
struct _STORAGE_IMAGE_SOURCE {
  // Reads exactly Size bytes at Offset; the image has checked that they lie within Size.
  EFI_STATUS (*Read)(IN STORAGE_IMAGE_SOURCE *This, IN UINT64 Offset, IN UINTN Size, OUT VOID *Buffer);
  UINT64 Size;
};

// Reads and checks the header and directory of the image in Source (which must outlive the backing) and returns
// a backing for StorageAddVolume. EFI_UNSUPPORTED: no image there (wrong magic); EFI_INCOMPATIBLE_VERSION;
// EFI_VOLUME_CORRUPTED: a damaged image.
EFI_STATUS StorageImageOpen(IN STORAGE_IMAGE_SOURCE *Source, OUT STORAGE_BACKING **Backing);
// The same for an image in memory (which must outlive the backing).
EFI_STATUS StorageImageOpenMemory(IN CONST VOID *Image, IN UINTN Size, OUT STORAGE_BACKING **Backing);
// Releases a backing from either; the volume over it must be gone.
VOID StorageImageClose(IN STORAGE_BACKING *Backing);
