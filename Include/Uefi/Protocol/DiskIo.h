// The disk I/O protocol: byte-granular access on top of block I/O.
#pragma once
#include <Uefi.h>

// Declares a call table for reading and writing a disk at any byte offset and length, sparing
// callers the block alignment. Both calls take the caller's MediaId, so that a request meant for a
// medium since replaced fails instead of reaching the wrong one.
#define EFI_DISK_IO_PROTOCOL_GUID                                                                                     \
  { 0xce345171, 0xba0b, 0x11d2, { 0x8e, 0x4f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }
inline EFI_GUID gEfiDiskIoProtocolGuid = EFI_DISK_IO_PROTOCOL_GUID;

typedef struct _EFI_DISK_IO_PROTOCOL EFI_DISK_IO_PROTOCOL;
typedef EFI_DISK_IO_PROTOCOL EFI_DISK_IO;

inline constexpr UINT64 EFI_DISK_IO_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_DISK_IO_INTERFACE_REVISION = EFI_DISK_IO_PROTOCOL_REVISION;

typedef EFI_STATUS(EFIAPI *EFI_DISK_READ)(IN EFI_DISK_IO_PROTOCOL *This, IN UINT32 MediaId, IN UINT64 Offset,
                                          IN UINTN BufferSize, OUT VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_DISK_WRITE)(IN EFI_DISK_IO_PROTOCOL *This, IN UINT32 MediaId, IN UINT64 Offset,
                                           IN UINTN BufferSize, IN VOID *Buffer);

// Revision comes first, so the functions sit at offsets 8 and 16.
struct _EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_DISK_READ ReadDisk;
  EFI_DISK_WRITE WriteDisk;
};
UEFI_LAYOUT(EFI_DISK_IO_PROTOCOL, 24);
