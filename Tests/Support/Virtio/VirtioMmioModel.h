// The register file of a virtio-mmio transport in host memory, as the virtio drivers' tests and fuzzers drive it:
// version (legacy 1 or 2), device id, the feature windows, status with reset and FEATURES_OK, and up to two split
// queues with their rings located where the transport version puts them. What a device does on top (its
// configuration space, what a notify means, a status it refuses) comes from the hooks.
#pragma once
#include <QemuVirtVirtio.h>

#include <cstring>
#include <functional>

struct VIRTIO_MMIO_QUEUE_MODEL {
  UINT32 Num = 0, Align = 0, Pfn = 0, Ready = 0;
  UINT64 Desc = 0, Driver = 0, Device = 0;
  UINT16 LastAvail = 0, UsedIdx = 0;
  UINT32 Notifies = 0;
};

struct VIRTIO_MMIO_MODEL {
  QEMU_VIRTIO_MMIO Mmio; // first: the accessors find the model from it
  // What the device is.
  UINT32 Version = 1;
  UINT32 DeviceId = 0;
  UINT64 Offered = 0;
  UINT32 QueueNumMax[2] = {0, 0};
  BOOLEAN RefuseFeatures = FALSE;
  // State the driver sets.
  UINT32 Status = 0, DeviceFeaturesSel = 0, DriverFeaturesSel = 0, GuestPageSize = 0, QueueSel = 0;
  UINT64 Accepted = 0;
  VIRTIO_MMIO_QUEUE_MODEL Queues[2];
  UINT32 Resets = 0;
  // The device's own part: configuration reads (Offset from the start of the configuration space), notifies, a
  // status the driver writes (after the transport's checks; the hook may change it), a queue size set.
  std::function<UINT32(UINT32 Offset)> Config = [](UINT32) { return 0u; };
  std::function<void(UINT32 Queue)> Notify = [](UINT32) {};
  std::function<void(UINT32 &Value)> StatusWritten = [](UINT32 &) {};
  std::function<void(UINT32 Queue, UINT32 Num)> QueueSized = [](UINT32, UINT32) {};

  VIRTIO_MMIO_MODEL(UINT32 TransportVersion, UINT32 Id, UINT64 Base) : Version(TransportVersion), DeviceId(Id) {
    Mmio.Read32 = [](QEMU_VIRTIO_MMIO *This, UINT32 Offset) {
      return reinterpret_cast<VIRTIO_MMIO_MODEL *>(This)->Read(Offset);
    };
    Mmio.Write32 = [](QEMU_VIRTIO_MMIO *This, UINT32 Offset, UINT32 Value) {
      reinterpret_cast<VIRTIO_MMIO_MODEL *>(This)->Write(Offset, Value);
    };
    Mmio.Base = Base;
  }
  VIRTIO_MMIO_MODEL(const VIRTIO_MMIO_MODEL &) = delete;
  VIRTIO_MMIO_MODEL &operator=(const VIRTIO_MMIO_MODEL &) = delete;

  VIRTIO_MMIO_QUEUE_MODEL &Selected() { return Queues[QueueSel < 2 ? QueueSel : 0]; }
  bool QueueLive(UINT32 Index) const {
    return Version == 1 ? Queues[Index].Pfn != 0 && GuestPageSize != 0 : Queues[Index].Ready == 1;
  }

  UINT32 Read(UINT32 Offset) {
    switch (Offset) {
    case VIRTIO_MMIO_MAGIC_VALUE: return VIRTIO_MMIO_MAGIC;
    case VIRTIO_MMIO_VERSION: return Version;
    case VIRTIO_MMIO_DEVICE_ID: return DeviceId;
    case VIRTIO_MMIO_VENDOR_ID: return 0x554D4551;
    case VIRTIO_MMIO_DEVICE_FEATURES:
      return DeviceFeaturesSel == 0   ? static_cast<UINT32>(Offered)
             : DeviceFeaturesSel == 1 ? static_cast<UINT32>(Offered >> 32)
                                      : 0;
    case VIRTIO_MMIO_QUEUE_NUM_MAX: return QueueSel < 2 ? QueueNumMax[QueueSel] : 0;
    case VIRTIO_MMIO_QUEUE_PFN: return Version == 1 ? Selected().Pfn : 0;
    case VIRTIO_MMIO_QUEUE_READY: return Version == 2 ? Selected().Ready : 0;
    case VIRTIO_MMIO_INTERRUPT_STATUS: return 1;
    case VIRTIO_MMIO_STATUS: return Status;
    case VIRTIO_MMIO_CONFIG_GENERATION: return 0;
    default: return Offset >= VIRTIO_MMIO_CONFIG ? Config(Offset - VIRTIO_MMIO_CONFIG) : 0;
    }
  }

  static void SetLow(UINT64 &Field, UINT32 Value) { Field = (Field & ~0xFFFFFFFFull) | Value; }
  static void SetHigh(UINT64 &Field, UINT32 Value) {
    Field = (Field & 0xFFFFFFFFull) | (static_cast<UINT64>(Value) << 32);
  }

  void Write(UINT32 Offset, UINT32 Value) {
    VIRTIO_MMIO_QUEUE_MODEL &Q = Selected();
    switch (Offset) {
    case VIRTIO_MMIO_DEVICE_FEATURES_SEL: DeviceFeaturesSel = Value; break;
    case VIRTIO_MMIO_DRIVER_FEATURES_SEL: DriverFeaturesSel = Value; break;
    case VIRTIO_MMIO_DRIVER_FEATURES:
      if (DriverFeaturesSel < 2) {
        UINT64 Shift = DriverFeaturesSel * 32ull;
        Accepted = (Accepted & ~(0xFFFFFFFFull << Shift)) | (static_cast<UINT64>(Value) << Shift);
      }
      break;
    case VIRTIO_MMIO_GUEST_PAGE_SIZE: GuestPageSize = Value; break;
    case VIRTIO_MMIO_QUEUE_SEL: QueueSel = Value; break;
    case VIRTIO_MMIO_QUEUE_NUM:
      Q.Num = Value;
      QueueSized(QueueSel, Value);
      break;
    case VIRTIO_MMIO_QUEUE_ALIGN: Q.Align = Value; break;
    case VIRTIO_MMIO_QUEUE_PFN: Q.Pfn = Value; break;
    case VIRTIO_MMIO_QUEUE_READY: Q.Ready = Value; break;
    case VIRTIO_MMIO_QUEUE_DESC_LOW: SetLow(Q.Desc, Value); break;
    case VIRTIO_MMIO_QUEUE_DESC_HIGH: SetHigh(Q.Desc, Value); break;
    case VIRTIO_MMIO_QUEUE_DRIVER_LOW: SetLow(Q.Driver, Value); break;
    case VIRTIO_MMIO_QUEUE_DRIVER_HIGH: SetHigh(Q.Driver, Value); break;
    case VIRTIO_MMIO_QUEUE_DEVICE_LOW: SetLow(Q.Device, Value); break;
    case VIRTIO_MMIO_QUEUE_DEVICE_HIGH: SetHigh(Q.Device, Value); break;
    case VIRTIO_MMIO_STATUS:
      if (Value == 0) {
        Resets++;
        Status = 0, Accepted = 0;
        Queues[0] = VIRTIO_MMIO_QUEUE_MODEL{}, Queues[1] = VIRTIO_MMIO_QUEUE_MODEL{};
        StatusWritten(Value);
        break;
      }
      if ((Value & VIRTIO_STATUS_FEATURES_OK) != 0 && (RefuseFeatures || (Accepted & ~Offered) != 0)) {
        Value &= ~VIRTIO_STATUS_FEATURES_OK;
      }
      StatusWritten(Value);
      Status = Value;
      break;
    case VIRTIO_MMIO_QUEUE_NOTIFY:
      if (Value < 2) {
        Queues[Value].Notifies++;
      }
      Notify(Value);
      break;
    default: break;
    }
  }

  // A queue's rings where this transport version says they are.
  void Rings(UINT32 Index, UINT8 **DescTable, UINT8 **Avail, UINT8 **Used) const {
    const VIRTIO_MMIO_QUEUE_MODEL &Q = Queues[Index];
    if (Version == 1) {
      UINT64 Base = static_cast<UINT64>(Q.Pfn) * GuestPageSize;
      UINT64 AvailBase = Base + 16ull * Q.Num;
      UINT64 Align = Q.Align == 0 ? 1 : Q.Align;
      *DescTable = reinterpret_cast<UINT8 *>(Base), *Avail = reinterpret_cast<UINT8 *>(AvailBase);
      *Used = reinterpret_cast<UINT8 *>((AvailBase + 6 + 2ull * Q.Num + Align - 1) / Align * Align);
    } else {
      *DescTable = reinterpret_cast<UINT8 *>(Q.Desc), *Avail = reinterpret_cast<UINT8 *>(Q.Driver);
      *Used = reinterpret_cast<UINT8 *>(Q.Device);
    }
  }

  // The available index the driver published on a queue.
  UINT16 AvailIndex(UINT32 Index) const {
    UINT8 *DescTable, *Avail, *Used;
    Rings(Index, &DescTable, &Avail, &Used);
    UINT16 Value;
    std::memcpy(&Value, Avail + 2, 2);
    return Value;
  }

  // The head the driver put at the queue's next available slot (the slot is taken).
  UINT16 TakeAvail(UINT32 Index) {
    UINT8 *DescTable, *Avail, *Used;
    Rings(Index, &DescTable, &Avail, &Used);
    VIRTIO_MMIO_QUEUE_MODEL &Q = Queues[Index];
    UINT16 Head;
    std::memcpy(&Head, Avail + 4 + 2 * (Q.LastAvail % Q.Num), 2);
    Q.LastAvail++;
    return Head;
  }

  VIRTQ_DESC Descriptor(UINT32 Index, UINT16 Id) const {
    UINT8 *DescTable, *Avail, *Used;
    Rings(Index, &DescTable, &Avail, &Used);
    VIRTQ_DESC Desc;
    std::memcpy(&Desc, DescTable + 16 * (Id % Queues[Index].Num), 16);
    return Desc;
  }

  // Writes an entry at the used index and moves the index by Step (0 hides the entry); Shown gets the id of each
  // entry the move uncovers.
  void PutUsed(UINT32 Index, UINT32 Id, UINT32 Length, UINT16 Step = 1,
               const std::function<void(UINT32 Id)> &Shown = [](UINT32) {}) {
    UINT8 *DescTable, *Avail, *Used;
    Rings(Index, &DescTable, &Avail, &Used);
    VIRTIO_MMIO_QUEUE_MODEL &Q = Queues[Index];
    VIRTQ_USED_ELEM Element = {Id, Length};
    std::memcpy(Used + 4 + 8 * (Q.UsedIdx % Q.Num), &Element, 8);
    for (UINT16 Count = 0; Count < Step; Count++) {
      std::memcpy(&Element, Used + 4 + 8 * (Q.UsedIdx % Q.Num), 8);
      Q.UsedIdx++;
      Shown(Element.Id);
    }
    std::memcpy(Used + 2, &Q.UsedIdx, 2);
  }

  void SetUsedFlags(UINT32 Index, UINT16 Flags) {
    UINT8 *DescTable, *Avail, *Used;
    Rings(Index, &DescTable, &Avail, &Used);
    std::memcpy(Used, &Flags, 2);
  }
};
