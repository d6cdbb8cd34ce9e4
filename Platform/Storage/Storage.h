// The platform's block storage: block devices that a board describes by a backing of blocks, and the drivers that
// bind to them through the ordinary driver model. On a block device the disk I/O driver adds EFI_DISK_IO_PROTOCOL,
// the partition driver makes one child per GPT or MBR partition (device path: the disk's, then a HardDrive node;
// block I/O limited to the partition), and the volume driver publishes EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on every
// disk I/O handle whose content is one of our volume images (StorageImage.h).
//
// A block device's handle carries the device path VenHw(7A3C5E10-92B4-4F61-8D2E-61B0C4A5D3F7, nn nn nn nn) with the
// device number (UINT32, little-endian: the lowest number no other present device has) as the vendor data, and
// EFI_BLOCK_IO_PROTOCOL revision 3 with 512-byte blocks.
#pragma once
#include <Uefi.h>
#include <Uefi/Protocol/BlockIo.h>

typedef struct _STORAGE_BLOCK_BACKING STORAGE_BLOCK_BACKING;
struct _STORAGE_BLOCK_BACKING {
  // Reads Count blocks from Lba on; the device has checked the range already.
  EFI_STATUS (*Read)(IN STORAGE_BLOCK_BACKING *This, IN UINT64 Lba, IN UINTN Count, OUT VOID *Buffer);
  // NULL for a read-only backing: WriteBlocks then answers EFI_WRITE_PROTECTED.
  EFI_STATUS (*Write)(IN STORAGE_BLOCK_BACKING *This, IN UINT64 Lba, IN UINTN Count, IN CONST VOID *Buffer);
  UINT64 BlockCount;
  // The buffer alignment the device insists on (0 or 1: none), a power of two.
  UINT32 IoAlign;
};

inline constexpr UINT32 STORAGE_BLOCK_SIZE = 512;

#define PLATFORM_STORAGE_DEVICE_PATH_GUID                                                                             \
  { 0x7a3c5e10, 0x92b4, 0x4f61, { 0x8d, 0x2e, 0x61, 0xb0, 0xc4, 0xa5, 0xd3, 0xf7 } }
inline EFI_GUID gPlatformStorageDevicePathGuid = PLATFORM_STORAGE_DEVICE_PATH_GUID;

// Installs the disk I/O, partition and volume driver bindings for ImageHandle (the firmware's own image) once per
// core lifetime; EFI_ALREADY_STARTED when they are in place.
EFI_STATUS StorageDriversInstall(IN EFI_HANDLE ImageHandle);
// Disconnects them from every controller and removes their bindings.
EFI_STATUS StorageDriversUninstall(VOID);

// A block device over Backing (which must outlive it) on a new handle, connected recursively.
EFI_STATUS StorageBlockDeviceCreate(IN STORAGE_BLOCK_BACKING *Backing, OUT EFI_HANDLE *Handle);
// Disconnects every driver from the device and removes its handle.
EFI_STATUS StorageBlockDeviceDestroy(IN EFI_HANDLE Handle);
// Changes the medium as a removable drive would: MediaId advances, so that I/O with the old one answers
// EFI_MEDIA_CHANGED; Present FALSE leaves the drive empty (EFI_NO_MEDIA).
EFI_STATUS StorageBlockDeviceChangeMedia(IN EFI_HANDLE Handle, IN BOOLEAN Present);

// The checks every Block I/O read and write goes through, in the order the statuses take precedence (no medium, a
// changed medium, no buffer, a size that is no whole number of blocks, a range past the end, a misaligned buffer);
// *Count gets the number of blocks. For any block device, the board's own drivers included.
EFI_STATUS StorageCheckTransfer(IN CONST EFI_BLOCK_IO_MEDIA *Media, IN UINT32 MediaId, IN EFI_LBA Lba,
                                IN UINTN BufferSize, IN CONST VOID *Buffer, OUT UINTN *Count OPTIONAL);
