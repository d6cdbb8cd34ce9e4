// Firmware volumes of our own image format, each published with EFI_FIRMWARE_VOLUME2_PROTOCOL on a handle of its
// own. The volume is checked completely when it is added and copied into boot-services data pages; the protocol
// then only ever reads that checked copy.
//
// Volume image format (all fields little-endian, offsets from the start of the image):
//
//   Volume header, 24 bytes:
//     0  UINT32   Magic        'F','V','i','m' (0x6D695646)
//     4  UINT16   Version      1
//     6  UINT16   HeaderSize   24
//     8  UINT64   Length       bytes of the whole volume, header included; the image may be longer (the rest
//                              is ignored), never shorter
//    16  UINT32   FileCount    number of files that follow
//    20  UINT32   Reserved     0
//
//   Files follow the header back to back, each at a multiple of 8 from the start of the volume:
//     0  EFI_GUID Name         unique within the volume
//    16  UINT8    Type         EFI_FV_FILETYPE_RAW (0x01), _FREEFORM (0x02), _DRIVER (0x07), _APPLICATION (0x09)
//    17  UINT8    Reserved[3]  0
//    20  UINT32   Size         bytes of the file, this 24-byte header included (at least 24)
//   A raw file's data is opaque bytes. Every other file's data is a run of sections, each at a multiple of 8
//   from the start of the volume, the first right after the file header; the last ends exactly at the end of the
//   file:
//     0  UINT32   Size         bytes of the section, this 8-byte header included (at least 8)
//     4  UINT8    Type         EFI_SECTION_PE32 (0x10), EFI_SECTION_USER_INTERFACE (0x15), EFI_SECTION_RAW (0x19)
//     5  UINT8    Reserved[3]  0
//   A user-interface section holds a NUL-terminated UCS-2 name filling its data exactly.
//
//   Padding up to the next multiple of 8 (between sections, between files and after the last file up to Length)
//   is zero bytes. The last file ends, after its padding, exactly at Length.
//
// A volume that breaks any of these rules is refused with EFI_VOLUME_CORRUPTED; nothing is read outside the image
// or outside Length.
//
// Device path of a volume: MemoryMapped(0xB,START,END) with START the address of the checked copy in RAM and
// END = START + Length (the first byte after it). The files of the volume are FvFile(NAME) nodes below it.
//
// The protocol: ReadFile returns a file's data without its header, ReadSection a section's data without its
// header (a raw file has no sections: EFI_NOT_FOUND). A NULL *Buffer makes the volume allocate the buffer (pool,
// the caller frees it); a caller's buffer that is too small gets the first *BufferSize bytes and
// EFI_WARN_BUFFER_TOO_SMALL. ReadFile with a NULL Buffer only reports size, type and attributes. GetNextFile keys
// are 8 bytes (zeroed to start). GetInfo answers EFI_FILE_SYSTEM_INFO (read-only, the volume's length). The
// volume cannot be written: WriteFile and SetInfo answer EFI_WRITE_PROTECTED (SetInfo EFI_UNSUPPORTED for any
// type but EFI_FILE_SYSTEM_INFO), SetVolumeAttributes EFI_ACCESS_DENIED for anything but the current attributes.
#pragma once
#include <Uefi.h>
#include <Uefi/Protocol/FirmwareVolume2.h>

inline constexpr UINT32 STORAGE_FV_MAGIC = SIGNATURE_32('F', 'V', 'i', 'm');
inline constexpr UINT16 STORAGE_FV_VERSION = 1;
inline constexpr UINTN STORAGE_FV_ALIGNMENT = 8;

typedef struct {
  UINT32 Magic;
  UINT16 Version;
  UINT16 HeaderSize;
  UINT64 Length;
  UINT32 FileCount;
  UINT32 Reserved;
} STORAGE_FV_HEADER;
UEFI_LAYOUT(STORAGE_FV_HEADER, 24);
UEFI_OFFSET(STORAGE_FV_HEADER, Length, 8);
UEFI_OFFSET(STORAGE_FV_HEADER, FileCount, 16);

typedef struct {
  EFI_GUID Name;
  UINT8 Type;
  UINT8 Reserved[3];
  UINT32 Size;
} STORAGE_FV_FILE_HEADER;
UEFI_LAYOUT(STORAGE_FV_FILE_HEADER, 24);
UEFI_OFFSET(STORAGE_FV_FILE_HEADER, Type, 16);
UEFI_OFFSET(STORAGE_FV_FILE_HEADER, Size, 20);

typedef struct {
  UINT32 Size;
  UINT8 Type;
  UINT8 Reserved[3];
} STORAGE_FV_SECTION_HEADER;
UEFI_LAYOUT(STORAGE_FV_SECTION_HEADER, 8);
UEFI_OFFSET(STORAGE_FV_SECTION_HEADER, Type, 4);

// Checks Image (Size bytes) as a volume without publishing it: EFI_SUCCESS or EFI_VOLUME_CORRUPTED.
EFI_STATUS StorageCheckFirmwareVolume(IN CONST VOID *Image, IN UINTN Size);

// Checks Image, copies it and publishes the copy on a new handle. The caller keeps Image.
// EFI_INVALID_PARAMETER for no image, EFI_VOLUME_CORRUPTED for a damaged one, EFI_OUT_OF_RESOURCES.
EFI_STATUS StorageAddFirmwareVolume(IN CONST VOID *Image, IN UINTN Size, OUT EFI_HANDLE *Handle OPTIONAL);

// Hands every driver file of the volume on Handle to the DXE dispatcher: the PE32 section is loaded with
// LoadImage (parent ParentImage, device path the volume's followed by FvFile(NAME)) and the image given to
// Schedule (the board's CoreScheduleDriver). A driver that cannot be loaded or scheduled is skipped (a loaded one
// is unloaded again) and the first such failure is returned after the others have been tried. *Scheduled, when
// given, counts the drivers handed over.
EFI_STATUS StorageScheduleFirmwareVolumeDrivers(IN EFI_HANDLE Handle, IN EFI_HANDLE ParentImage,
                                                IN EFI_STATUS (*Schedule)(IN EFI_HANDLE ImageHandle),
                                                OUT UINTN *Scheduled OPTIONAL);

// Takes every volume down again and releases its pages (before CoreShutdown). Images loaded from them stay.
VOID StorageRemoveAllFirmwareVolumes(VOID);
