// virtio-blk on virtio-mmio (either transport version, set up by QemuVirtVirtioTransport.cpp): one request at a
// time on a split virtqueue, and the block I/O protocol over it. Everything the device hands back (configuration,
// used-ring entries, request status) is checked before it is believed.
#include "QemuVirtVirtio.h"

#include <Core.h>
#include <Storage.h>

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/BlockIo.h>

namespace {

inline constexpr UINT32 VIRTIO_BLK_SIGNATURE = SIGNATURE_32('V', 'i', 'B', 'k');
inline constexpr UINT32 SECTOR_SIZE = 512;
// A request the device does not finish in this long is taken as a dead device (in 10 us polls).
inline constexpr UINTN REQUEST_POLLS = 10u * 1000 * 1000 / 10;

// Where the queue's pieces sit in its pages.
inline constexpr UINTN AVAIL_OFFSET = VirtqAvailOffset(VIRTIO_QUEUE_SIZE);
inline constexpr UINTN HEADER_OFFSET = 256;
inline constexpr UINTN STATUS_OFFSET = HEADER_OFFSET + sizeof(VIRTIO_BLK_REQ_HEADER);
inline constexpr UINTN ID_OFFSET = 288;
inline constexpr UINTN USED_OFFSET = VIRTIO_QUEUE_ALIGN;
static_assert(AVAIL_OFFSET + 6 + 2 * VIRTIO_QUEUE_SIZE <= HEADER_OFFSET, "the available ring overlaps the header");
static_assert(ID_OFFSET >= STATUS_OFFSET + 1 && ID_OFFSET + VIRTIO_BLK_ID_BYTES <= USED_OFFSET,
              "the identity buffer must sit between the status and the used ring");
static_assert(USED_OFFSET == VirtqUsedOffset(VIRTIO_QUEUE_SIZE) && VirtqPages(VIRTIO_QUEUE_SIZE) <= VIRTIO_QUEUE_PAGES,
              "the used ring must sit where the transport puts it, in the queue's pages");
static_assert((VIRTIO_QUEUE_SIZE & (VIRTIO_QUEUE_SIZE - 1)) == 0 && VIRTIO_QUEUE_SIZE >= 3,
              "a request takes three descriptors of a power-of-two ring");

#pragma pack(push, 1)
typedef struct {
  VENDOR_DEVICE_PATH Vendor;
  UINT64 Base;
  EFI_DEVICE_PATH_PROTOCOL End;
} VIRTIO_DEVICE_PATH;
#pragma pack(pop)
UEFI_LAYOUT(VIRTIO_DEVICE_PATH, 32);

typedef struct {
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_HANDLE Handle;
  QEMU_VIRTIO_MMIO *Mmio;
  BOOLEAN Modern;
  BOOLEAN Broken; // a request timed out or the device said it needs a reset: it is stopped for good
  UINT64 Features;
  UINT8 *Ring; // VIRTIO_QUEUE_PAGES pages
  UINT16 AvailIndex;
  UINT16 UsedIndex;
  UINT32 SectorsPerBlock;
  EFI_EVENT ExitEvent;
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO_MEDIA Media;
  VIRTIO_DEVICE_PATH DevicePath;
} VIRTIO_BLK;

LIST_ENTRY mDisks = INITIALIZE_LIST_HEAD_VARIABLE(mDisks);
EFI_BOOT_SERVICES *mDisksCore = nullptr;
BOOLEAN mDriversInstalled = FALSE;

inline UINT32 Read(VIRTIO_BLK *Disk, UINT32 Offset) { return Disk->Mmio->Read32(Disk->Mmio, Offset); }
inline VOID Write(VIRTIO_BLK *Disk, UINT32 Offset, UINT32 Value) { Disk->Mmio->Write32(Disk->Mmio, Offset, Value); }

volatile VIRTQ_DESC *Descriptors(VIRTIO_BLK *Disk) { return reinterpret_cast<volatile VIRTQ_DESC *>(Disk->Ring); }
volatile UINT16 *Avail(VIRTIO_BLK *Disk) { return reinterpret_cast<volatile UINT16 *>(Disk->Ring + AVAIL_OFFSET); }
volatile UINT16 *UsedHeader(VIRTIO_BLK *Disk) { return reinterpret_cast<volatile UINT16 *>(Disk->Ring + USED_OFFSET); }
volatile VIRTQ_USED_ELEM *UsedRing(VIRTIO_BLK *Disk) {
  return reinterpret_cast<volatile VIRTQ_USED_ELEM *>(Disk->Ring + USED_OFFSET + 4);
}

inline UINT64 PhysicalOf(CONST VOID *Pointer) { return QemuVirtioPhysical(Pointer); }
inline VOID DmaBarrier() { QemuVirtioDmaBarrier(); }
inline VOID ResetDevice(VIRTIO_BLK *Disk) { QemuVirtioReset(Disk->Mmio, Disk->Modern); }

// Capacity (words 0 and 1) and blk_size (word 5) from one snapshot of the configuration.
EFI_STATUS ReadConfig(VIRTIO_BLK *Disk, UINT64 *Capacity, UINT32 *BlockSize) {
  UINT32 Words[6];
  EFI_STATUS Status = QemuVirtioReadConfig(Disk->Mmio, Disk->Modern, ARRAY_SIZE(Words), Words);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Capacity = (static_cast<UINT64>(Words[1]) << 32) | Words[0];
  *BlockSize = (Disk->Features & VIRTIO_BLK_F_BLK_SIZE) != 0 ? Words[5] : SECTOR_SIZE;
  return EFI_SUCCESS;
}

// Waits for the one request in flight and checks the device's used-ring entry for it.
EFI_STATUS WaitForRequest(VIRTIO_BLK *Disk, UINT16 Head, UINT32 MaxWritten) {
  volatile UINT16 *Used = UsedHeader(Disk);
  UINTN Poll = 0;
  while (Used[1] == Disk->UsedIndex) {
    if (++Poll > REQUEST_POLLS || (Read(Disk, VIRTIO_MMIO_STATUS) & VIRTIO_STATUS_NEEDS_RESET) != 0) {
      DEBUG((DEBUG_ERROR, "virtio-blk 0x%lx: request not completed, device stopped\n", Disk->Mmio->Base));
      Disk->Broken = TRUE;
      ResetDevice(Disk);
      return EFI_DEVICE_ERROR;
    }
    gBS->Stall(10);
  }
  DmaBarrier();
  UINT16 Seen = Used[1];
  // The interrupt line is not used; acknowledging keeps the device's view of it tidy.
  Write(Disk, VIRTIO_MMIO_INTERRUPT_ACK, Read(Disk, VIRTIO_MMIO_INTERRUPT_STATUS) & 3);
  volatile VIRTQ_USED_ELEM *Element = &UsedRing(Disk)[Disk->UsedIndex % VIRTIO_QUEUE_SIZE];
  UINT32 Id = Element->Id;
  UINT32 Length = Element->Length;
  Disk->UsedIndex++;
  if (static_cast<UINT16>(Seen - Disk->UsedIndex) != 0 || Id != Head || Length > MaxWritten) {
    // More completions than requests, or one for a chain we did not post: nothing it says can be trusted.
    DEBUG((DEBUG_ERROR, "virtio-blk 0x%lx: bad used entry (index %u, id %u, length %u)\n", Disk->Mmio->Base, Seen, Id,
           Length));
    Disk->Broken = TRUE;
    ResetDevice(Disk);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// One request: header, optional data (device-writable for reads and GET_ID) and the status byte.
EFI_STATUS Submit(VIRTIO_BLK *Disk, UINT32 Type, UINT64 Sector, VOID *Data, UINT32 Length) {
  if (Disk->Broken) {
    return EFI_DEVICE_ERROR;
  }
  auto *Header = reinterpret_cast<volatile VIRTIO_BLK_REQ_HEADER *>(Disk->Ring + HEADER_OFFSET);
  volatile UINT8 *Status = Disk->Ring + STATUS_OFFSET;
  Header->Type = Type;
  Header->Reserved = 0;
  Header->Sector = Sector;
  *Status = 0xFF;
  BOOLEAN DeviceWrites = Type == VIRTIO_BLK_T_IN || Type == VIRTIO_BLK_T_GET_ID;
  volatile VIRTQ_DESC *Desc = Descriptors(Disk);
  UINT16 Next = 1;
  Desc[0].Address = PhysicalOf(Disk->Ring + HEADER_OFFSET);
  Desc[0].Length = sizeof(VIRTIO_BLK_REQ_HEADER);
  Desc[0].Flags = VIRTQ_DESC_F_NEXT;
  Desc[0].Next = 1;
  if (Length != 0) {
    Desc[1].Address = PhysicalOf(Data);
    Desc[1].Length = Length;
    Desc[1].Flags = static_cast<UINT16>(VIRTQ_DESC_F_NEXT | (DeviceWrites ? VIRTQ_DESC_F_WRITE : 0));
    Desc[1].Next = 2;
    Next = 2;
  }
  Desc[Next].Address = PhysicalOf(Disk->Ring + STATUS_OFFSET);
  Desc[Next].Length = 1;
  Desc[Next].Flags = VIRTQ_DESC_F_WRITE;
  Desc[Next].Next = 0;
  volatile UINT16 *Ring = Avail(Disk);
  Ring[2 + Disk->AvailIndex % VIRTIO_QUEUE_SIZE] = 0;
  DmaBarrier();
  Disk->AvailIndex++;
  Ring[1] = Disk->AvailIndex;
  DmaBarrier();
  Write(Disk, VIRTIO_MMIO_QUEUE_NOTIFY, 0);
  EFI_STATUS Result = WaitForRequest(Disk, 0, (DeviceWrites ? Length : 0) + 1);
  if (EFI_ERROR(Result)) {
    return Result;
  }
  return *Status == VIRTIO_BLK_S_OK ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

VIRTIO_BLK *DiskOfBlockIo(EFI_BLOCK_IO_PROTOCOL *This) {
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &mDisks) {
    VIRTIO_BLK *Disk = BASE_CR(Link, VIRTIO_BLK, Link);
    if (&Disk->BlockIo == This) {
      return Disk;
    }
  }
  return nullptr;
}

EFI_STATUS Transfer(VIRTIO_BLK *Disk, UINT32 Type, EFI_LBA Lba, UINTN BufferSize, UINT8 *Buffer) {
  UINT64 Sector = Lba * Disk->SectorsPerBlock;
  UINTN Done = 0;
  while (Done < BufferSize) {
    UINTN Chunk = BufferSize - Done;
    if (Chunk > VIRTIO_BLK_MAX_TRANSFER) {
      Chunk = VIRTIO_BLK_MAX_TRANSFER - VIRTIO_BLK_MAX_TRANSFER % Disk->Media.BlockSize;
    }
    EFI_STATUS Status = Submit(Disk, Type, Sector, Buffer + Done, static_cast<UINT32>(Chunk));
    if (EFI_ERROR(Status)) {
      return EFI_DEVICE_ERROR;
    }
    Done += Chunk;
    Sector += Chunk / SECTOR_SIZE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlkReset(IN EFI_BLOCK_IO_PROTOCOL *This, IN BOOLEAN ExtendedVerification) {
  VIRTIO_BLK *Disk = DiskOfBlockIo(This);
  if (Disk == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Nothing is ever left in flight between calls; a stopped device stays stopped.
  return Disk->Broken ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlkRead(IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba, IN UINTN BufferSize,
                          OUT VOID *Buffer) {
  VIRTIO_BLK *Disk = DiskOfBlockIo(This);
  if (Disk == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = StorageCheckTransfer(&Disk->Media, MediaId, Lba, BufferSize, Buffer, nullptr);
  if (EFI_ERROR(Status) || BufferSize == 0) {
    return Status;
  }
  return Transfer(Disk, VIRTIO_BLK_T_IN, Lba, BufferSize, static_cast<UINT8 *>(Buffer));
}

EFI_STATUS EFIAPI BlkWrite(IN EFI_BLOCK_IO_PROTOCOL *This, IN UINT32 MediaId, IN EFI_LBA Lba, IN UINTN BufferSize,
                           IN VOID *Buffer) {
  VIRTIO_BLK *Disk = DiskOfBlockIo(This);
  if (Disk == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Disk->Media.MediaPresent && Disk->Media.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  EFI_STATUS Status = StorageCheckTransfer(&Disk->Media, MediaId, Lba, BufferSize, Buffer, nullptr);
  if (EFI_ERROR(Status) || BufferSize == 0) {
    return Status;
  }
  return Transfer(Disk, VIRTIO_BLK_T_OUT, Lba, BufferSize, static_cast<UINT8 *>(Buffer));
}

EFI_STATUS EFIAPI BlkFlush(IN EFI_BLOCK_IO_PROTOCOL *This) {
  VIRTIO_BLK *Disk = DiskOfBlockIo(This);
  if (Disk == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Disk->Media.MediaPresent) {
    return EFI_NO_MEDIA;
  }
  // Without a write-back cache offered, a completed write is on the medium already.
  if ((Disk->Features & VIRTIO_BLK_F_FLUSH) == 0 || Disk->Media.ReadOnly) {
    return Disk->Broken ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }
  return Submit(Disk, VIRTIO_BLK_T_FLUSH, 0, nullptr, 0);
}

// The OS takes the device over from a clean reset; nothing of ours may be used by it after the exit.
VOID EFIAPI OnExitBootServices(IN EFI_EVENT Event, IN VOID *Context) {
  VIRTIO_BLK *Disk = static_cast<VIRTIO_BLK *>(Context);
  Write(Disk, VIRTIO_MMIO_STATUS, 0);
}

// Feature negotiation and the queue; on failure the device is left reset (the caller frees the ring).
EFI_STATUS StartDevice(VIRTIO_BLK *Disk) {
  CONST UINT64 Wanted = VIRTIO_BLK_F_RO | VIRTIO_BLK_F_BLK_SIZE | VIRTIO_BLK_F_FLUSH;
  EFI_STATUS Status = QemuVirtioNegotiate(Disk->Mmio, Disk->Modern, Wanted, &Disk->Features);
  UINT16 Size = 0;
  if (!EFI_ERROR(Status)) {
    Status = QemuVirtioQueueSize(Disk->Mmio, Disk->Modern, 0, VIRTIO_QUEUE_SIZE, VIRTIO_QUEUE_SIZE, &Size);
  }
  if (!EFI_ERROR(Status)) {
    Status = QemuVirtioQueueStart(Disk->Mmio, Disk->Modern, 0, Size, Disk->Ring);
  }
  return EFI_ERROR(Status) ? Status : QemuVirtioDriverOk(Disk->Mmio);
}

// The media from the configuration: a block size the device may pick (a power of two from 512 to 64 KiB) and a
// capacity of at least one block.
EFI_STATUS SetMedia(VIRTIO_BLK *Disk) {
  UINT64 Capacity = 0;
  UINT32 BlockSize = 0;
  EFI_STATUS Status = ReadConfig(Disk, &Capacity, &BlockSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (BlockSize < SECTOR_SIZE || BlockSize > 65536 || (BlockSize & (BlockSize - 1)) != 0) {
    DEBUG((DEBUG_ERROR, "virtio-blk 0x%lx: block size %u refused\n", Disk->Mmio->Base, BlockSize));
    return EFI_UNSUPPORTED;
  }
  Disk->SectorsPerBlock = BlockSize / SECTOR_SIZE;
  UINT64 Blocks = Capacity / Disk->SectorsPerBlock;
  if (Blocks == 0) {
    return EFI_NO_MEDIA;
  }
  Disk->Media.MediaId = 0;
  Disk->Media.RemovableMedia = FALSE;
  Disk->Media.MediaPresent = TRUE;
  Disk->Media.LogicalPartition = FALSE;
  Disk->Media.ReadOnly = (Disk->Features & VIRTIO_BLK_F_RO) != 0 ? TRUE : FALSE;
  Disk->Media.WriteCaching = (Disk->Features & VIRTIO_BLK_F_FLUSH) != 0 ? TRUE : FALSE;
  Disk->Media.BlockSize = BlockSize;
  Disk->Media.IoAlign = 0; // descriptors take any byte address
  Disk->Media.LastBlock = Blocks - 1;
  Disk->Media.LowestAlignedLba = 0;
  Disk->Media.LogicalBlocksPerPhysicalBlock = 1;
  Disk->Media.OptimalTransferLengthGranularity = 0;
  return EFI_SUCCESS;
}

// The device's serial: printable ASCII only, whatever it sends; empty when it has none.
VOID ReadIdentity(VIRTIO_BLK *Disk, CHAR8 *Serial) {
  UINT8 *Id = Disk->Ring + ID_OFFSET;
  SetMem(Id, VIRTIO_BLK_ID_BYTES, 0);
  SetMem(Serial, VIRTIO_BLK_ID_BYTES + 1, 0);
  if (!EFI_ERROR(Submit(Disk, VIRTIO_BLK_T_GET_ID, 0, Id, VIRTIO_BLK_ID_BYTES))) {
    for (UINTN Index = 0; Index < VIRTIO_BLK_ID_BYTES && Id[Index] != 0; Index++) {
      Serial[Index] = Id[Index] >= 0x20 && Id[Index] < 0x7F ? static_cast<CHAR8>(Id[Index]) : '?';
    }
  }
}

VOID FreeDisk(VIRTIO_BLK *Disk) {
  if (Disk->ExitEvent != nullptr) {
    gBS->CloseEvent(Disk->ExitEvent);
  }
  if (Disk->Ring != nullptr) {
    FreePages(Disk->Ring, VIRTIO_QUEUE_PAGES);
  }
  Disk->Signature = 0;
  FreePool(Disk);
}

} // namespace

EFI_STATUS QemuVirtioBlkCreate(IN QEMU_VIRTIO_MMIO *Mmio, OUT EFI_HANDLE *Handle, OUT CHAR8 *Serial OPTIONAL) {
  if (gBS == nullptr) {
    return EFI_NOT_READY;
  }
  if (Mmio == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mDisksCore != gBS) {
    InitializeListHead(&mDisks);
    mDisksCore = gBS;
    mDriversInstalled = FALSE;
  }
  if (Mmio->Read32(Mmio, VIRTIO_MMIO_MAGIC_VALUE) != VIRTIO_MMIO_MAGIC) {
    return EFI_UNSUPPORTED;
  }
  UINT32 Version = Mmio->Read32(Mmio, VIRTIO_MMIO_VERSION);
  // Device ID 0 is an empty transport.
  if ((Version != 1 && Version != 2) || Mmio->Read32(Mmio, VIRTIO_MMIO_DEVICE_ID) != VIRTIO_DEVICE_ID_BLOCK) {
    return EFI_UNSUPPORTED;
  }
  VIRTIO_BLK *Disk = static_cast<VIRTIO_BLK *>(AllocateZeroPool(sizeof(VIRTIO_BLK)));
  if (Disk == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Disk->Signature = VIRTIO_BLK_SIGNATURE;
  Disk->Mmio = Mmio;
  Disk->Modern = Version == 2;
  Disk->Ring = static_cast<UINT8 *>(AllocatePages(VIRTIO_QUEUE_PAGES));
  if (Disk->Ring == nullptr) {
    FreeDisk(Disk);
    return EFI_OUT_OF_RESOURCES;
  }
  SetMem(Disk->Ring, VIRTIO_QUEUE_PAGES * EFI_PAGE_SIZE, 0);
  EFI_STATUS Status = StartDevice(Disk);
  if (!EFI_ERROR(Status)) {
    Status = SetMedia(Disk);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, OnExitBootServices, Disk, &Disk->ExitEvent);
  }
  if (EFI_ERROR(Status)) {
    if (Status != EFI_UNSUPPORTED) {
      Write(Disk, VIRTIO_MMIO_STATUS, VIRTIO_STATUS_FAILED);
    }
    ResetDevice(Disk);
    FreeDisk(Disk);
    return Status;
  }
  InsertTailList(&mDisks, &Disk->Link);
  CHAR8 Identity[VIRTIO_BLK_ID_BYTES + 1];
  ReadIdentity(Disk, Serial != nullptr ? Serial : Identity);
  if (Disk->Broken) {
    // It failed its first request (GET_ID answered "unsupported" is no failure).
    RemoveEntryList(&Disk->Link);
    FreeDisk(Disk);
    return EFI_DEVICE_ERROR;
  }
  Disk->BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &Disk->Media, BlkReset, BlkRead, BlkWrite, BlkFlush};
  Disk->DevicePath.Vendor.Header.Type = HARDWARE_DEVICE_PATH;
  Disk->DevicePath.Vendor.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&Disk->DevicePath.Vendor, sizeof(VENDOR_DEVICE_PATH) + sizeof(UINT64));
  CopyMem(&Disk->DevicePath.Vendor.Guid, &gQemuVirtioMmioDevicePathGuid, sizeof(EFI_GUID));
  Disk->DevicePath.Base = Mmio->Base;
  SetDevicePathEndNode(&Disk->DevicePath.End);
  // The partition, disk I/O and volume drivers, once for the core, before there is a disk for them.
  if (!mDriversInstalled) {
    Status = StorageDriversInstall(CoreFirmwareImageHandle());
    if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
      DEBUG((DEBUG_ERROR, "virtio-blk 0x%lx: storage drivers: %r\n", Mmio->Base, Status));
    }
    mDriversInstalled = TRUE;
  }
  EFI_HANDLE New = nullptr;
  Status = gBS->InstallMultipleProtocolInterfaces(&New, &gEfiDevicePathProtocolGuid, &Disk->DevicePath,
                                                  &gEfiBlockIoProtocolGuid, &Disk->BlockIo, nullptr);
  if (EFI_ERROR(Status)) {
    RemoveEntryList(&Disk->Link);
    ResetDevice(Disk);
    FreeDisk(Disk);
    return Status;
  }
  Disk->Handle = New;
  // A disk no driver takes (no table, no volume) is still a block device.
  gBS->ConnectController(New, nullptr, nullptr, TRUE);
  *Handle = New;
  return EFI_SUCCESS;
}

EFI_STATUS QemuVirtioBlkDestroy(IN EFI_HANDLE Handle) {
  if (gBS == nullptr) {
    return EFI_NOT_READY;
  }
  VIRTIO_BLK *Disk = nullptr;
  LIST_ENTRY *Link;
  if (mDisksCore == gBS) {
    BASE_LIST_FOR_EACH(Link, &mDisks) {
      if (BASE_CR(Link, VIRTIO_BLK, Link)->Handle == Handle) {
        Disk = BASE_CR(Link, VIRTIO_BLK, Link);
        break;
      }
    }
  }
  if (Disk == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gBS->DisconnectController(Handle, nullptr, nullptr);
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(Handle, &gEfiDevicePathProtocolGuid, &Disk->DevicePath,
                                                               &gEfiBlockIoProtocolGuid, &Disk->BlockIo, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  RemoveEntryList(&Disk->Link);
  ResetDevice(Disk);
  FreeDisk(Disk);
  return EFI_SUCCESS;
}
