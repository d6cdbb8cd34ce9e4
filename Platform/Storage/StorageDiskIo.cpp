// The disk I/O driver: byte-granular reads and writes over every block I/O handle.
#include "StorageInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/BlockIo.h>
#include <Uefi/Protocol/DiskIo.h>

namespace {

// Turns byte-ranged requests into whole-block requests on a handle's block I/O protocol. Starting
// on a controller opens its block I/O, builds a record with an embedded disk I/O interface,
// installs that interface and links the record into a module list; stopping undoes this. A read or
// write finds its record by the interface's address and hands it to one shared transfer loop,
// which checks the range first and then moves data directly or through a bounce block. The list is
// brought in line with the current boot services before it is searched or extended.
inline constexpr UINT32 DISK_IO_SIGNATURE = SIGNATURE_32('S', 't', 'D', 'i');

typedef struct {
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_DISK_IO_PROTOCOL DiskIo;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  EFI_HANDLE Controller;
} DISK_IO_PRIVATE;

LIST_ENTRY mDisks = INITIALIZE_LIST_HEAD_VARIABLE(mDisks);
EFI_BOOT_SERVICES *mDisksCore = nullptr;

VOID SyncWithCore() { StorageSyncListWithCore(&mDisks, &mDisksCore); }

// Compares addresses only, so a foreign or null pointer is not dereferenced; it simply matches no
// record and gives nullptr.
DISK_IO_PRIVATE *PrivateOf(EFI_DISK_IO_PROTOCOL *This) {
  SyncWithCore();
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &mDisks) {
    DISK_IO_PRIVATE *Private = BASE_CR(Link, DISK_IO_PRIVATE, Link);
    if (&Private->DiskIo == This) {
      return Private;
    }
  }
  return nullptr;
}

// A block-sized buffer that satisfies the device's alignment: the pool block and the aligned pointer into it.
struct BOUNCE {
  // FreePool needs this pointer as the pool returned it; Block may lie a few bytes further in.
  VOID *Pool = nullptr;
  UINT8 *Block = nullptr;
  ~BOUNCE() {
    if (Pool != nullptr) {
      FreePool(Pool);
    }
  }
  // Asks for Align - 1 spare bytes so that rounding up still leaves a full block. With 512-byte
  // blocks and Align 16 it takes 527 bytes; a pool address ending in 0x8 moves up 8 bytes, and 519
  // remain. The mask works only for powers of two.
  BOOLEAN Allocate(CONST EFI_BLOCK_IO_MEDIA *Media) {
    UINTN Align = Media->IoAlign > 1 ? Media->IoAlign : 1;
    Pool = AllocatePool(Media->BlockSize + Align - 1);
    if (Pool == nullptr) {
      return FALSE;
    }
    Block = reinterpret_cast<UINT8 *>((reinterpret_cast<UINTN>(Pool) + Align - 1) & ~(Align - 1));
    return TRUE;
  }
};

// Checks a byte range against the medium: EFI_SUCCESS when it lies on it.
EFI_STATUS CheckRange(CONST EFI_BLOCK_IO_MEDIA *Media, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                      CONST VOID *Buffer) {
  if (!Media->MediaPresent) {
    return EFI_NO_MEDIA;
  }
  if (MediaId != Media->MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  // An empty request may come with a null buffer; it still has to pass the offset check.
  if (BufferSize != 0 && Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 DiskSize = (Media->LastBlock + 1) * Media->BlockSize;
  // Comparing with the space left avoids overflow in Offset + BufferSize. On a disk of 51200
  // bytes, offset 51000 leaves 200, so 201 bytes are refused; offset 51200 is accepted only with
  // size 0.
  if (Offset > DiskSize || BufferSize > DiskSize - Offset) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// IoAlign values 0 and 1 both mean that the device has no alignment demand.
BOOLEAN Aligned(CONST EFI_BLOCK_IO_MEDIA *Media, CONST VOID *Buffer) {
  return Media->IoAlign <= 1 || (reinterpret_cast<UINTN>(Buffer) & (Media->IoAlign - 1)) == 0;
}

// Moves bytes between the disk and Buffer. Partial blocks, and whole blocks when Buffer is not aligned as the
// device wants, go through one bounce block; the aligned middle goes straight to the device.
EFI_STATUS Transfer(DISK_IO_PRIVATE *Private, BOOLEAN Write, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                    UINT8 *Buffer) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = Private->BlockIo;
  CONST EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  EFI_STATUS Status = CheckRange(Media, MediaId, Offset, BufferSize, Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Comes before the loop, so even an empty write to a read-only medium reports the protection.
  if (Write && Media->ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  CONST UINT32 BlockSize = Media->BlockSize;
  // Allocated on first need, reused for later blocks, and freed by its destructor on every return
  // path.
  BOUNCE Bounce;
  // Each round ends at a block boundary or at the end of the request. With 512-byte blocks, offset
  // 500, size 1100 and no alignment demand, the rounds move 12 bytes by bounce, 1024 directly and
  // 64 by bounce. An error ends the loop, and what earlier rounds moved stays moved.
  while (BufferSize > 0) {
    EFI_LBA Lba = Offset / BlockSize;
    UINTN Skip = static_cast<UINTN>(Offset % BlockSize);
    // Buffer is tested anew each round because an odd-sized first piece changes its alignment: a
    // buffer that began aligned may then have to bounce its whole blocks one at a time.
    if (Skip == 0 && BufferSize >= BlockSize && Aligned(Media, Buffer)) {
      UINTN Size = BufferSize - BufferSize % BlockSize;
      Status = Write ? BlockIo->WriteBlocks(BlockIo, MediaId, Lba, Size, Buffer)
                     : BlockIo->ReadBlocks(BlockIo, MediaId, Lba, Size, Buffer);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Offset += Size;
      Buffer += Size;
      BufferSize -= Size;
      continue;
    }
    if (Bounce.Block == nullptr && !Bounce.Allocate(Media)) {
      return EFI_OUT_OF_RESOURCES;
    }
    UINTN Size = MIN<UINTN>(BlockSize - Skip, BufferSize);
    // A write of part of a block keeps the rest of it.
    if (!Write || Size != BlockSize) {
      // A write covering the full block skips this read, since the copy below replaces all of its
      // bytes.
      Status = BlockIo->ReadBlocks(BlockIo, MediaId, Lba, BlockSize, Bounce.Block);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    if (Write) {
      CopyMem(Bounce.Block + Skip, Buffer, Size);
      // The device takes whole blocks only, so the merged block goes back even if a single byte
      // changed.
      Status = BlockIo->WriteBlocks(BlockIo, MediaId, Lba, BlockSize, Bounce.Block);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    } else {
      CopyMem(Buffer, Bounce.Block + Skip, Size);
    }
    Offset += Size;
    Buffer += Size;
    BufferSize -= Size;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskRead(IN EFI_DISK_IO_PROTOCOL *This, IN UINT32 MediaId, IN UINT64 Offset, IN UINTN BufferSize,
                           OUT VOID *Buffer) {
  DISK_IO_PRIVATE *Private = PrivateOf(This);
  if (Private == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Transfer(Private, FALSE, MediaId, Offset, BufferSize, static_cast<UINT8 *>(Buffer));
}

EFI_STATUS EFIAPI DiskWrite(IN EFI_DISK_IO_PROTOCOL *This, IN UINT32 MediaId, IN UINT64 Offset, IN UINTN BufferSize,
                            IN VOID *Buffer) {
  DISK_IO_PRIVATE *Private = PrivateOf(This);
  if (Private == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Transfer(Private, TRUE, MediaId, Offset, BufferSize, static_cast<UINT8 *>(Buffer));
}

// Opens block I/O the way DiskIoStart will and closes it at once, so that the probe does not block
// the later start. An open that fails, for instance because this driver already holds it, passes
// its status on.
EFI_STATUS EFIAPI DiskIoSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                  IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo),
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskIoStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                              IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  SyncWithCore();
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo),
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DISK_IO_PRIVATE *Private = nullptr;
  // Transfer divides by the block size, so a zero must be turned away before the interface is
  // published.
  if (BlockIo->Media == nullptr || BlockIo->Media->BlockSize == 0) {
    Status = EFI_UNSUPPORTED;
  } else {
    Private = static_cast<DISK_IO_PRIVATE *>(AllocateZeroPool(sizeof(DISK_IO_PRIVATE)));
    Status = Private == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    Private->Signature = DISK_IO_SIGNATURE;
    Private->DiskIo = {EFI_DISK_IO_PROTOCOL_REVISION, DiskRead, DiskWrite};
    Private->BlockIo = BlockIo;
    Private->Controller = Controller;
    // The handle passed in is not null, so the interface joins the existing controller handle
    // instead of creating a new one.
    Status = gBS->InstallProtocolInterface(&Controller, &gEfiDiskIoProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Private->DiskIo);
  }
  // Shared exit for a refused medium, failed allocation and failed install. The record is not
  // linked yet, so freeing it and closing block I/O undoes everything.
  if (EFI_ERROR(Status)) {
    if (Private != nullptr) {
      FreePool(Private);
    }
    gBS->CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  InsertTailList(&mDisks, &Private->Link);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskIoStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                             IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiDiskIoProtocolGuid, reinterpret_cast<VOID **>(&DiskIo),
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  // Disk I/O on this controller may belong to another driver; its interface is not on the list, so
  // it is left alone.
  DISK_IO_PRIVATE *Private = PrivateOf(DiskIo);
  if (Private == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // Must succeed before anything is torn down: on failure the record stays linked and block I/O
  // stays open, so the interface keeps working.
  Status = gBS->UninstallProtocolInterface(Controller, &gEfiDiskIoProtocolGuid, &Private->DiskIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CloseProtocol(Controller, &gEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
  RemoveEntryList(&Private->Link);
  Private->Signature = 0;
  FreePool(Private);
  return EFI_SUCCESS;
}

} // namespace

// The two null handles are filled in when the binding is installed.
EFI_DRIVER_BINDING_PROTOCOL gStorageDiskIoDriverBinding = {DiskIoSupported, DiskIoStart, DiskIoStop, 0x10, nullptr,
                                                           nullptr};
