// The load file protocol: a device that can produce a boot image (a network boot, a firmware volume file).
#pragma once
#include <Uefi.h>

#define EFI_LOAD_FILE_PROTOCOL_GUID                                                                                   \
  { 0x56ec3091, 0x954c, 0x11d2, { 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }
inline EFI_GUID gEfiLoadFileProtocolGuid = EFI_LOAD_FILE_PROTOCOL_GUID;

typedef struct _EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE_PROTOCOL;
typedef EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE_INTERFACE;

// Buffer NULL (or too small) asks for the size: EFI_BUFFER_TOO_SMALL with *BufferSize set.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(IN EFI_LOAD_FILE_PROTOCOL *This, IN EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                          IN BOOLEAN BootPolicy, IN OUT UINTN *BufferSize,
                                          IN VOID *Buffer OPTIONAL);

struct _EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};
UEFI_LAYOUT(EFI_LOAD_FILE_PROTOCOL, 8);
