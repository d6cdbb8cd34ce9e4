// Block devices over a board's backing of blocks.
#include "Storage.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/BlockIo.h>

namespace {

// Turns a board's block backing into a UEFI block device: a handle with a device path and block
// I/O, both embedded in one STORAGE_DEVICE. Present devices are linked in mDevices, where the
// protocol functions find theirs by the address of the interface they are called with. Reads and
// writes pass CheckTransfer before they reach the backing. Destruction disconnects the drivers
// before it removes the protocols and frees the memory.
inline constexpr UINT32 STORAGE_DEVICE_SIGNATURE = SIGNATURE_32('S', 't', 'B', 'd');

#pragma pack(push, 1)
// Packed because a device path is read as consecutive bytes: 20 for the vendor node, 4 for the
// number and 4 for the end node make 28.
typedef struct {
  VENDOR_DEVICE_PATH Vendor;
  UINT32 DeviceNumber;
  EFI_DEVICE_PATH_PROTOCOL End;
} STORAGE_DEVICE_PATH;
#pragma pack(pop)
UEFI_LAYOUT(STORAGE_DEVICE_PATH, 28);

typedef struct {
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_HANDLE Handle;
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO_MEDIA Media;
  STORAGE_DEVICE_PATH DevicePath;
  STORAGE_BLOCK_BACKING *Backing;
} STORAGE_DEVICE;

LIST_ENTRY mDevices = INITIALIZE_LIST_HEAD_VARIABLE(mDevices);

// The lowest number no present device has: paths stay unique and the same disks get the same paths every boot.
UINT32 FreeDeviceNumber() {
  // With numbers 0, 1 and 3 present the result is 2. The list is scanned again for each candidate,
  // so its order does not matter.
  for (UINT32 Number = 0;; Number++) {
    BOOLEAN Taken = FALSE;
    LIST_ENTRY *Link;
    BASE_LIST_FOR_EACH(Link, &mDevices) {
      if (BASE_CR(Link, STORAGE_DEVICE, Link)->DevicePath.DeviceNumber == Number) {
        Taken = TRUE;
        break;
      }
    }
    if (!Taken) {
      return Number;
    }
  }
}

STORAGE_DEVICE *DeviceOfBlockIo(EFI_BLOCK_IO_PROTOCOL *This) {
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &mDevices) {
    STORAGE_DEVICE *Device = BASE_CR(Link, STORAGE_DEVICE, Link);
    // Compared by address, so a pointer that is not the interface of a present device gives NULL
    // instead of being taken for one.
    if (&Device->BlockIo == This) {
      return Device;
    }
  }
  return nullptr;
}

STORAGE_DEVICE *DeviceOfHandle(EFI_HANDLE Handle) {
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &mDevices) {
    STORAGE_DEVICE *Device = BASE_CR(Link, STORAGE_DEVICE, Link);
    if (Device->Handle == Handle) {
      return Device;
    }
  }
  return nullptr;
}


EFI_STATUS EFIAPI BlockReset(IN EFI_BLOCK_IO_PROTOCOL *This, IN BOOLEAN ExtendedVerification) {
  return DeviceOfBlockIo(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockRead(IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba, IN UINTN BufferSize,
                            OUT VOID *Buffer) {
  STORAGE_DEVICE *Device = DeviceOfBlockIo(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Count = 0;
  EFI_STATUS Status = StorageCheckTransfer(&Device->Media, MediaId, Lba, BufferSize, Buffer, &Count);
  if (EFI_ERROR(Status) || Count == 0) {
    return Status;
  }
  return Device->Backing->Read(Device->Backing, Lba, Count, Buffer) == EFI_SUCCESS ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI BlockWrite(IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba, IN UINTN BufferSize,
                             IN VOID *Buffer) {
  STORAGE_DEVICE *Device = DeviceOfBlockIo(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Device->Media.MediaPresent && Device->Media.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  UINTN Count = 0;
  EFI_STATUS Status = StorageCheckTransfer(&Device->Media, MediaId, Lba, BufferSize, Buffer, &Count);
  if (EFI_ERROR(Status) || Count == 0) {
    return Status;
  }
  return Device->Backing->Write(Device->Backing, Lba, Count, Buffer) == EFI_SUCCESS ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI BlockFlush(IN EFI_BLOCK_IO_PROTOCOL *This) {
  STORAGE_DEVICE *Device = DeviceOfBlockIo(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Device->Media.MediaPresent ? EFI_SUCCESS : EFI_NO_MEDIA;
}

} // namespace

EFI_STATUS StorageBlockDeviceCreate(IN STORAGE_BLOCK_BACKING *Backing, OUT EFI_HANDLE *Handle) {
  if (gBS == nullptr) {
    return EFI_NOT_READY;
  }
  // BlockCount 0 would make LastBlock wrap around. For IoAlign, 16 & 15 is 0 and passes, while 12
  // & 11 is 8 and is refused.
  if (Backing == nullptr || Handle == nullptr || Backing->Read == nullptr || Backing->BlockCount == 0 ||
      (Backing->IoAlign > 1 && (Backing->IoAlign & (Backing->IoAlign - 1)) != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  STORAGE_DEVICE *Device = static_cast<STORAGE_DEVICE *>(AllocateZeroPool(sizeof(STORAGE_DEVICE)));
  if (Device == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Device->Signature = STORAGE_DEVICE_SIGNATURE;
  Device->Backing = Backing;
  Device->Media.MediaId = 1;
  Device->Media.RemovableMedia = FALSE;
  Device->Media.MediaPresent = TRUE;
  Device->Media.ReadOnly = Backing->Write == nullptr ? TRUE : FALSE;
  Device->Media.BlockSize = STORAGE_BLOCK_SIZE;
  Device->Media.IoAlign = Backing->IoAlign;
  Device->Media.LastBlock = Backing->BlockCount - 1;
  Device->Media.LogicalBlocksPerPhysicalBlock = 1;
  Device->Media.OptimalTransferLengthGranularity = 1;
  // The interface points at the Media in the same allocation, so StorageBlockDeviceChangeMedia
  // needs to update only that one copy.
  Device->BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &Device->Media, BlockReset, BlockRead, BlockWrite, BlockFlush};
  Device->DevicePath.Vendor.Header.Type = HARDWARE_DEVICE_PATH;
  Device->DevicePath.Vendor.Header.SubType = HW_VENDOR_DP;
  // The node's length takes in the device number: 20 + 4 = 24 bytes, after which the end node
  // follows.
  SetDevicePathNodeLength(&Device->DevicePath.Vendor, sizeof(VENDOR_DEVICE_PATH) + sizeof(UINT32));
  CopyMem(&Device->DevicePath.Vendor.Guid, &gPlatformStorageDevicePathGuid, sizeof(EFI_GUID));
  Device->DevicePath.DeviceNumber = FreeDeviceNumber();
  SetDevicePathEndNode(&Device->DevicePath.End);
  EFI_HANDLE New = nullptr;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&New, &gEfiDevicePathProtocolGuid, &Device->DevicePath,
                                                             &gEfiBlockIoProtocolGuid, &Device->BlockIo, nullptr);
  if (EFI_ERROR(Status)) {
    FreePool(Device);
    return Status;
  }
  Device->Handle = New;
  // Must precede ConnectController: drivers may read blocks while they bind, and BlockRead refuses
  // a device that is not in the list.
  InsertTailList(&mDevices, &Device->Link);
  // A disk that no driver takes (no table, no volume) still exists as a block device.
  gBS->ConnectController(New, nullptr, nullptr, TRUE);
  *Handle = New;
  return EFI_SUCCESS;
}

EFI_STATUS StorageBlockDeviceDestroy(IN EFI_HANDLE Handle) {
  if (gBS == nullptr) {
    return EFI_NOT_READY;
  }
  STORAGE_DEVICE *Device = DeviceOfHandle(Handle);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gBS->DisconnectController(Handle, nullptr, nullptr);
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(Handle, &gEfiDevicePathProtocolGuid, &Device->DevicePath,
                                                               &gEfiBlockIoProtocolGuid, &Device->BlockIo, nullptr);
  // If the protocols cannot be removed, the device stays linked and allocated, because the handle
  // may still point into it.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  RemoveEntryList(&Device->Link);
  Device->Signature = 0;
  FreePool(Device);
  return EFI_SUCCESS;
}

EFI_STATUS StorageBlockDeviceChangeMedia(IN EFI_HANDLE Handle, IN BOOLEAN Present) {
  STORAGE_DEVICE *Device = DeviceOfHandle(Handle);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The id advances when the medium is taken out as well as when one is put in; size and write
  // protection stay as creation set them.
  Device->Media.MediaId++;
  Device->Media.MediaPresent = Present;
  return EFI_SUCCESS;
}

EFI_STATUS StorageCheckTransfer(IN CONST EFI_BLOCK_IO_MEDIA *Medium, IN UINT32 MediaId, IN EFI_LBA Lba,
                                IN UINTN BufferSize, IN CONST VOID *Buffer, OUT UINTN *Count OPTIONAL) {
  CONST EFI_BLOCK_IO_MEDIA &Media = *Medium;
  if (!Media.MediaPresent) {
    return EFI_NO_MEDIA;
  }
  if (MediaId != Media.MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (BufferSize % Media.BlockSize != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT64 Blocks = BufferSize / Media.BlockSize;
  if (Lba > Media.LastBlock || Blocks > Media.LastBlock - Lba + 1) {
    return EFI_INVALID_PARAMETER;
  }
  if (Media.IoAlign > 1 && (reinterpret_cast<UINTN>(Buffer) & (Media.IoAlign - 1)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Count != nullptr) {
    *Count = static_cast<UINTN>(Blocks);
  }
  return EFI_SUCCESS;
}
