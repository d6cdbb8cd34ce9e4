// The virtio-blk driver against a hostile device: what the transport and the configuration report (version,
// features, queue size, capacity, block size, whether FEATURES_OK sticks) and how each request completes (how far
// the used index moves, the id and length of the entry, the status byte) come from the input. The device itself
// keeps to the descriptors it is given and checks that they name the driver's own memory: a chain that is
// malformed or points outside what the driver offered aborts. Then a few transfers run, the disk goes, and the
// driver must have given back everything it took.
//
// Input: version, features (8 bytes, LE), queue size (2), capacity in sectors (8), block size (4), FEATURES_OK
// refused (1); then the transfers (kind, LBA, blocks: 4 bytes each, up to 8); then one record per completion:
// used-index step, id, length (2 bytes), status.
#include "FuzzCore.h"

#include "QemuVirtVirtio.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/BlockIo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

struct HOSTILE_DEVICE {
  QEMU_VIRTIO_MMIO Mmio; // first
  FuzzCore::READER *Input;
  UINT32 Version, QueueNumMax, BlkSize;
  UINT64 Offered, Capacity;
  BOOLEAN RefuseFeatures;
  UINT32 Status = 0, FeatureSel = 0, GuestPageSize = 0, QueueNum = 0, QueueAlign = 0, QueuePfn = 0, QueueReady = 0;
  UINT64 Desc = 0, Driver = 0, Device = 0;
  UINT16 LastAvail = 0, UsedIdx = 0;
  // The one buffer the current transfer may name besides the ring pages.
  UINT8 *Buffer = nullptr;
  size_t BufferSize = 0;

  UINT32 Read(UINT32 Offset) {
    switch (Offset) {
    case VIRTIO_MMIO_MAGIC_VALUE: return VIRTIO_MMIO_MAGIC;
    case VIRTIO_MMIO_VERSION: return Version;
    case VIRTIO_MMIO_DEVICE_ID: return VIRTIO_DEVICE_ID_BLOCK;
    case VIRTIO_MMIO_DEVICE_FEATURES:
      return FeatureSel == 0 ? static_cast<UINT32>(Offered) : static_cast<UINT32>(Offered >> 32);
    case VIRTIO_MMIO_QUEUE_NUM_MAX: return QueueNumMax;
    case VIRTIO_MMIO_QUEUE_PFN: return QueuePfn;
    case VIRTIO_MMIO_QUEUE_READY: return QueueReady;
    case VIRTIO_MMIO_STATUS: return Status;
    case VIRTIO_MMIO_CONFIG + 0: return static_cast<UINT32>(Capacity);
    case VIRTIO_MMIO_CONFIG + 4: return static_cast<UINT32>(Capacity >> 32);
    case VIRTIO_MMIO_CONFIG + 20: return BlkSize;
    default: return 0;
    }
  }

  // Header and status live in the ring pages; the data of the fuzzer's own transfers in its buffer (the storage
  // drivers' reads during connect use their own pool buffers, which the sanitizers watch).
  bool Inside(UINT64 Address, UINT32 Length, bool Data) const {
    UINT64 Ring = Version == 1 ? static_cast<UINT64>(QueuePfn) * GuestPageSize : Desc;
    UINT64 RingEnd = Ring + VIRTIO_QUEUE_PAGES * EFI_PAGE_SIZE;
    if (!Data) {
      return Address >= Ring && Address + Length <= RingEnd;
    }
    if (Length > VIRTIO_BLK_MAX_TRANSFER) {
      return false;
    }
    UINT64 Start = reinterpret_cast<UINT64>(Buffer);
    return Buffer == nullptr || (Address >= Ring && Address + Length <= RingEnd) ||
           (Address >= Start && Address + Length <= Start + BufferSize);
  }

  void Process() {
    if (QueueNum == 0 || QueueNum > 1024 || (QueueNum & (QueueNum - 1)) != 0) {
      Fail("notify without a usable queue");
    }
    UINT8 *DescTable, *Avail, *Used;
    if (Version == 1) {
      UINT64 Base = static_cast<UINT64>(QueuePfn) * GuestPageSize;
      UINT64 AvailBase = Base + 16ull * QueueNum;
      DescTable = reinterpret_cast<UINT8 *>(Base), Avail = reinterpret_cast<UINT8 *>(AvailBase);
      Used = reinterpret_cast<UINT8 *>((AvailBase + 6 + 2ull * QueueNum + QueueAlign - 1) / QueueAlign * QueueAlign);
    } else {
      DescTable = reinterpret_cast<UINT8 *>(Desc), Avail = reinterpret_cast<UINT8 *>(Driver);
      Used = reinterpret_cast<UINT8 *>(Device);
    }
    UINT16 AvailIdx;
    std::memcpy(&AvailIdx, Avail + 2, 2);
    if (static_cast<UINT16>(AvailIdx - LastAvail) != 1) {
      Fail("the driver posted other than one request");
    }
    UINT16 Head;
    std::memcpy(&Head, Avail + 4 + 2 * (LastAvail % QueueNum), 2);
    LastAvail++;
    UINT8 *StatusByte = nullptr;
    for (UINT16 Index = Head, Steps = 0;; Steps++) {
      if (Index >= QueueNum || Steps >= 3) {
        Fail("a malformed descriptor chain");
      }
      VIRTQ_DESC D;
      std::memcpy(&D, DescTable + 16 * Index, 16);
      if (!Inside(D.Address, D.Length, Steps == 1 && (D.Flags & VIRTQ_DESC_F_NEXT) != 0)) {
        Fail("a descriptor outside the driver's buffers");
      }
      if ((D.Flags & VIRTQ_DESC_F_WRITE) != 0 && D.Length > 1) {
        std::memset(reinterpret_cast<VOID *>(D.Address), 0xA5, D.Length);
      }
      if ((D.Flags & VIRTQ_DESC_F_NEXT) == 0) {
        StatusByte = reinterpret_cast<UINT8 *>(D.Address);
        break;
      }
      Index = D.Next;
    }
    UINT8 Step = Input->Byte() % 4; // 0 and 1: one entry; 2, 3: more entries than requests
    UINT32 Id = Input->Byte() < 0xF0 ? Head : Input->Byte();
    UINT32 Length = Input->U16();
    *StatusByte = Input->Byte() < 0xE0 ? VIRTIO_BLK_S_OK : 1;
    for (UINT8 Entry = 0; Entry < (Step < 2 ? 1 : Step); Entry++) {
      VIRTQ_USED_ELEM Element = {Id, Length};
      std::memcpy(Used + 4 + 8 * (UsedIdx % QueueNum), &Element, 8);
      UsedIdx++;
    }
    std::memcpy(Used + 2, &UsedIdx, 2);
  }

  void Write(UINT32 Offset, UINT32 Value) {
    switch (Offset) {
    case VIRTIO_MMIO_DEVICE_FEATURES_SEL: FeatureSel = Value; break;
    case VIRTIO_MMIO_GUEST_PAGE_SIZE: GuestPageSize = Value; break;
    case VIRTIO_MMIO_QUEUE_NUM: QueueNum = Value; break;
    case VIRTIO_MMIO_QUEUE_ALIGN: QueueAlign = Value == 0 ? 1 : Value; break;
    case VIRTIO_MMIO_QUEUE_PFN: QueuePfn = Value; break;
    case VIRTIO_MMIO_QUEUE_READY: QueueReady = Value; break;
    case VIRTIO_MMIO_QUEUE_DESC_LOW: Desc = (Desc & ~0xFFFFFFFFull) | Value; break;
    case VIRTIO_MMIO_QUEUE_DESC_HIGH: Desc = (Desc & 0xFFFFFFFFull) | (static_cast<UINT64>(Value) << 32); break;
    case VIRTIO_MMIO_QUEUE_DRIVER_LOW: Driver = (Driver & ~0xFFFFFFFFull) | Value; break;
    case VIRTIO_MMIO_QUEUE_DRIVER_HIGH: Driver = (Driver & 0xFFFFFFFFull) | (static_cast<UINT64>(Value) << 32); break;
    case VIRTIO_MMIO_QUEUE_DEVICE_LOW: Device = (Device & ~0xFFFFFFFFull) | Value; break;
    case VIRTIO_MMIO_QUEUE_DEVICE_HIGH: Device = (Device & 0xFFFFFFFFull) | (static_cast<UINT64>(Value) << 32); break;
    case VIRTIO_MMIO_STATUS:
      if (Value == 0) {
        Status = 0, QueuePfn = 0, QueueReady = 0, LastAvail = 0, UsedIdx = 0;
      } else {
        Status = RefuseFeatures ? Value & ~VIRTIO_STATUS_FEATURES_OK : Value;
      }
      break;
    case VIRTIO_MMIO_QUEUE_NOTIFY: Process(); break;
    default: break;
    }
  }
};

UINT32 EFIAPI HostileRead(QEMU_VIRTIO_MMIO *This, UINT32 Offset) {
  return reinterpret_cast<HOSTILE_DEVICE *>(This)->Read(Offset);
}

VOID EFIAPI HostileWrite(QEMU_VIRTIO_MMIO *This, UINT32 Offset, UINT32 Value) {
  reinterpret_cast<HOSTILE_DEVICE *>(This)->Write(Offset, Value);
}

UINT64 Take64(FuzzCore::READER &Input) {
  UINT64 Value = 0;
  for (int Index = 0; Index < 8; Index++) {
    Value |= static_cast<UINT64>(Input.Byte()) << (8 * Index);
  }
  return Value;
}

void Run(const uint8_t *Data, size_t Size) {
  FuzzCore::READER Input{Data, Size};
  HOSTILE_DEVICE Device{};
  Device.Mmio = {HostileRead, HostileWrite, 0x0A000000};
  Device.Input = &Input;
  Device.Version = Input.Byte() % 3;
  Device.Offered = Take64(Input);
  Device.QueueNumMax = Input.U16();
  Device.Capacity = Take64(Input);
  Device.BlkSize = static_cast<UINT32>(Input.U16()) | (static_cast<UINT32>(Input.U16()) << 16);
  Device.RefuseFeatures = (Input.Byte() & 1) != 0;
  struct {
    UINT8 Kind;
    UINT8 Lba;
    UINT16 Blocks;
  } Transfers[8];
  for (auto &Transfer : Transfers) {
    Transfer.Kind = Input.Byte(), Transfer.Lba = Input.Byte(), Transfer.Blocks = Input.U16();
  }
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(QemuVirtioBlkCreate(&Device.Mmio, &Handle, nullptr))) {
    return;
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo)))) {
    Fail("a disk without block I/O");
  }
  CONST EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  if (Media->BlockSize < 512 || (Media->BlockSize & (Media->BlockSize - 1)) != 0 ||
      Media->LastBlock >= Device.Capacity / (Media->BlockSize / 512)) {
    Fail("media the configuration does not support");
  }
  for (auto &Transfer : Transfers) {
    // Near the end of the disk as often as near the start.
    EFI_LBA Lba = (Transfer.Kind & 0x80) != 0 && Media->LastBlock >= Transfer.Lba ? Media->LastBlock - Transfer.Lba
                                                                                  : Transfer.Lba;
    size_t Bytes = static_cast<size_t>(Transfer.Blocks % 64) * Media->BlockSize + ((Transfer.Kind & 0x40) != 0 ? 1 : 0);
    std::vector<UINT8> Buffer(Bytes + 1);
    Device.Buffer = Buffer.data(), Device.BufferSize = Bytes;
    switch (Transfer.Kind % 3) {
    case 0: BlockIo->ReadBlocks(BlockIo, Media->MediaId, Lba, Bytes, Buffer.data()); break;
    case 1: BlockIo->WriteBlocks(BlockIo, Media->MediaId, Lba, Bytes, Buffer.data()); break;
    default: BlockIo->FlushBlocks(BlockIo); break;
    }
    Device.Buffer = nullptr, Device.BufferSize = 0;
  }
  if (EFI_ERROR(QemuVirtioBlkDestroy(Handle))) {
    Fail("the disk did not go");
  }
  if (Device.Status != 0) {
    Fail("the device was left running");
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > 4096) {
    return 0;
  }
  // The core keeps a record per protocol GUID until shutdown, so the first sight of one is no leak: every input
  // runs twice and only the second pass has to give back everything.
  Run(Data, Size);
  const FuzzCore::BALANCE Balance;
  Run(Data, Size);
  Balance.Check("the virtio-blk driver");
  return 0;
}
