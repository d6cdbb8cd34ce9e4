// The loaded image protocol, installed on every image handle, and the device path the image was loaded from.
#pragma once
#include <Uefi.h>

#define EFI_LOADED_IMAGE_PROTOCOL_GUID                                                                                \
  { 0x5b1b31a1, 0x9562, 0x11d2, { 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }
#define EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID                                                                    \
  { 0xbc62157e, 0x3e33, 0x4fec, { 0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf } }
// These are writable objects rather than macros because the boot services take a GUID by pointer;
// inline lets several source files include them and still share one definition.
inline EFI_GUID gEfiLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
inline EFI_GUID gEfiLoadedImageDevicePathProtocolGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;

inline constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;
inline constexpr UINT32 EFI_LOADED_IMAGE_INFORMATION_REVISION = EFI_LOADED_IMAGE_PROTOCOL_REVISION;

typedef struct {
  // Four bytes of padding follow, since the handle after it needs 8-byte alignment and so starts
  // at offset 8.
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  // Source location of the image
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Image's load options
  UINT32 LoadOptionsSize;
  // LoadOptions is untyped and LoadOptionsSize counts bytes, so a reader must stop at the size and
  // not rely on a terminator.
  VOID *LoadOptions;
  // Location where the image was loaded
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // An image that supports being unloaded stores its own function here; the field stays NULL
  // otherwise.
  EFI_IMAGE_UNLOAD Unload;
} EFI_LOADED_IMAGE_PROTOCOL;
typedef EFI_LOADED_IMAGE_PROTOCOL EFI_LOADED_IMAGE;
UEFI_LAYOUT(EFI_LOADED_IMAGE_PROTOCOL, 96);
UEFI_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle, 8);
UEFI_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle, 24);
UEFI_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, FilePath, 32);
UEFI_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, 48);
UEFI_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions, 56);
UEFI_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageBase, 64);
UEFI_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, 72);
UEFI_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType, 80);
// The two memory types are 4-byte enums that share one 8-byte slot (80 and 84), which puts Unload
// at 88 and ends the record at 96.
UEFI_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType, 84);
UEFI_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, Unload, 88);
