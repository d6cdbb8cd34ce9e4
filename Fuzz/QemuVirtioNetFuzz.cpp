// The virtio-net driver against a hostile device, with the platform's controller (SNP, MNP, ARP) on top: what the
// transport and the configuration report (version, features, queue sizes, whether FEATURES_OK sticks, the MAC and
// the link status) and everything the device writes into the rings (used-ring ids, lengths and how far the index
// moves, frame bytes) come from the input. The device itself keeps to the buffers it is given and checks the
// driver's side of the contract: a descriptor that is not one buffer of the right kind and size, more buffers
// offered than the ring holds, or a buffer offered again while the device holds it aborts. At the end the
// controller goes, the device must be reset and the driver must have given back everything it took.
//
// Input: version, features (8 bytes, LE), receive and transmit QUEUE_NUM_MAX (2 each), FEATURES_OK refused (1),
// MAC (6), link status (2); then up to MAX_STEPS steps, each an opcode byte and its operands:
//   0 frame in:        length (2), frame bytes; the used entry reports it truthfully
//   1 lying entry:     receive or transmit (1), id (2, 0xFFFF: a posted buffer), length (2), index step (1)
//   2 frame out:       length (2), via SNP Transmit (then GetStatus recycles it)
//   3 transmits done:  the device takes every offered transmit and completes it (length (2) reported)
//   4 receive:         SNP Receive, then the board's poll
//   5 configuration:   link status (2), NO_NOTIFY on the used rings (1)
#include "FuzzCore.h"

#include "QemuVirtVirtioNet.h"
#include "VirtioMmioModel.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/SimpleNetwork.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t MAX_STEPS = 48;

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

struct HOSTILE_DEVICE : VIRTIO_MMIO_MODEL {
  BOOLEAN NoNotify = FALSE;
  UINT8 Mac[6] = {};
  UINT16 LinkStatus = 0;
  // Per queue: the buffers the device has and has not handed back; receive buffers in the order offered.
  std::vector<bool> Held[2];
  // Buffers the device named while it did not hold them: a stale or forged used entry the driver may read at any
  // later time, even after it offered the buffer again, so a second offer of one of these is the device's doing.
  std::vector<bool> Forged[2];
  std::vector<UINT16> Waiting;

  HOSTILE_DEVICE() : VIRTIO_MMIO_MODEL(0, VIRTIO_DEVICE_ID_NET, 0x0A003E00) {
    Config = [this](UINT32 Offset) -> UINT32 {
      switch (Offset) {
      case 0: return Mac[0] | (Mac[1] << 8) | (Mac[2] << 16) | (static_cast<UINT32>(Mac[3]) << 24);
      case 4: return Mac[4] | (Mac[5] << 8) | (static_cast<UINT32>(LinkStatus) << 16);
      default: return 0;
      }
    };
    QueueSized = [this](UINT32 Queue, UINT32 Num) {
      if (Queue > 1 || Num == 0 || Num > QueueNumMax[Queue] || (Num & (Num - 1)) != 0) {
        Fail("a queue size the device does not allow");
      }
      Held[Queue].assign(Num, false);
      Forged[Queue].assign(Num, false);
      if (Queue == VIRTIO_NET_RX_QUEUE) {
        Waiting.clear();
      }
    };
    StatusWritten = [this](UINT32 &Value) {
      if (Value == 0) {
        Held[0].clear(), Held[1].clear(), Forged[0].clear(), Forged[1].clear(), Waiting.clear();
      }
    };
    Notify = [this](UINT32 Queue) {
      if (!Live() || Queue > 1) {
        Fail("a notify the device cannot take");
      }
      Collect(Queue);
    };
  }

  UINTN HeaderSize() const { return (Accepted & VIRTIO_F_VERSION_1) != 0 ? 12 : 10; }
  bool Live() const { return (Status & VIRTIO_STATUS_DRIVER_OK) != 0 && QueueLive(0) && QueueLive(1); }

  // Takes what the driver offered on a queue since last time, checking each buffer.
  void Collect(UINT32 Index) {
    VIRTIO_MMIO_QUEUE_MODEL &Q = Queues[Index];
    UINT16 Published = AvailIndex(Index);
    if (static_cast<UINT16>(Published - Q.LastAvail) > Q.Num) {
      Fail("more buffers offered than the ring holds");
    }
    while (Q.LastAvail != Published) {
      UINT16 Head = TakeAvail(Index);
      if (Head >= Q.Num || (Held[Index][Head] && !Forged[Index][Head])) {
        Fail("a buffer offered that the device holds, or outside the ring");
      }
      VIRTQ_DESC D = Descriptor(Index, Head);
      bool Receive = Index == VIRTIO_NET_RX_QUEUE;
      bool Writable = (D.Flags & VIRTQ_DESC_F_WRITE) != 0;
      UINTN Largest = HeaderSize() + VIRTIO_NET_MAX_FRAME;
      if ((D.Flags & VIRTQ_DESC_F_NEXT) != 0 || Writable != Receive || D.Length < HeaderSize() || D.Length > Largest ||
          (Receive && D.Length != Largest)) {
        Fail("a descriptor that is not one buffer of its queue's kind and size");
      }
      if (!Receive && std::memcmp(reinterpret_cast<VOID *>(D.Address), std::vector<UINT8>(HeaderSize()).data(),
                                  HeaderSize()) != 0) {
        Fail("a transmit header that is not all zero");
      }
      bool Again = Held[Index][Head];
      Held[Index][Head] = true;
      if (Receive && !Again) {
        Waiting.push_back(Head);
      }
    }
    SetUsedFlags(Index, NoNotify ? VIRTQ_USED_F_NO_NOTIFY : 0);
  }

  // Whatever an entry the driver can see names, it may take as handed back.
  void Release(UINT32 Index, UINT32 Id) {
    if (Id >= Held[Index].size()) {
      return;
    }
    if (!Held[Index][Id]) {
      Forged[Index][Id] = true;
    }
    Held[Index][Id] = false;
    for (size_t At = 0; Index == VIRTIO_NET_RX_QUEUE && At < Waiting.size(); At++) {
      if (Waiting[At] == Id) {
        Waiting.erase(Waiting.begin() + static_cast<long>(At));
        break;
      }
    }
  }

  void Complete(UINT32 Index, UINT32 Id, UINT32 Length, UINT16 Step) {
    // An entry written without moving the index lands in a slot the driver may still read (it can overwrite an
    // unread one): whatever it names is forged from then on.
    if (Step == 0 && Id < Forged[Index].size()) {
      Forged[Index][Id] = true;
    }
    PutUsed(Index, Id, Length, Step, [&](UINT32 Shown) { Release(Index, Shown); });
  }

  // A frame into the oldest receive buffer the device holds.
  void FrameIn(const UINT8 *Bytes, size_t Length) {
    Collect(VIRTIO_NET_RX_QUEUE);
    if (Waiting.empty()) {
      return;
    }
    UINT16 Head = Waiting.front();
    VIRTQ_DESC D = Descriptor(VIRTIO_NET_RX_QUEUE, Head);
    Length = Length < D.Length - HeaderSize() ? Length : D.Length - HeaderSize();
    std::memset(reinterpret_cast<VOID *>(D.Address), 0, HeaderSize());
    if (Length != 0) {
      std::memcpy(reinterpret_cast<UINT8 *>(D.Address) + HeaderSize(), Bytes, Length);
    }
    Complete(VIRTIO_NET_RX_QUEUE, Head, static_cast<UINT32>(HeaderSize() + Length), 1);
  }

  void TransmitsDone(UINT32 Length) {
    Collect(VIRTIO_NET_TX_QUEUE);
    for (UINT32 Id = 0; Id < Held[VIRTIO_NET_TX_QUEUE].size(); Id++) {
      if (Held[VIRTIO_NET_TX_QUEUE][Id]) {
        Complete(VIRTIO_NET_TX_QUEUE, Id, Length, 1);
      }
    }
  }
};

void Run(const uint8_t *Data, size_t Size) {
  FuzzCore::READER Input{Data, Size};
  HOSTILE_DEVICE Device;
  Device.Version = Input.Byte() % 3;
  for (int Index = 0; Index < 8; Index++) {
    Device.Offered |= static_cast<UINT64>(Input.Byte()) << (8 * Index);
  }
  Device.QueueNumMax[0] = Input.U16();
  Device.QueueNumMax[1] = Input.U16();
  Device.RefuseFeatures = (Input.Byte() & 1) != 0;
  for (UINT8 &Byte : Device.Mac) {
    Byte = Input.Byte();
  }
  Device.LinkStatus = Input.U16();
  NETWORK_LINK *Link = nullptr;
  if (EFI_ERROR(QemuVirtioNetCreate(&Device.Mmio, &Link))) {
    if (Device.Status != 0) {
      Fail("a refused device was left running");
    }
    return;
  }
  if ((Link->PermanentAddress.Addr[0] & 1) != 0) {
    Fail("a group address as the station address");
  }
  EFI_HANDLE Controller = nullptr;
  if (EFI_ERROR(NetworkControllerCreate(Link, 0, &Controller))) {
    Fail("no controller over a working device");
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp))) ||
      Snp->Mode->State != EfiSimpleNetworkInitialized) {
    Fail("a controller without an initialized SNP");
  }
  Snp->ReceiveFilters(Snp, EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS, 0, FALSE, 0, nullptr);
  std::vector<UINT8> Out(1600), In(1600);
  for (size_t Step = 0; Step < MAX_STEPS && Input.Left() != 0; Step++) {
    UINT8 Op = Input.Byte() % 6;
    bool Live = Device.Live();
    switch (Op) {
    case 0: {
      size_t Length = Input.U16() % 1600;
      const UINT8 *Bytes = Input.Take(Length);
      if (Live) {
        Device.FrameIn(Bytes, Length);
      }
      break;
    }
    case 1: {
      UINT32 Queue = Input.Byte() & 1;
      UINT16 Id = Input.U16();
      UINT32 Length = Input.U16();
      UINT16 Stride = Input.Byte() % 4;
      if (Live) {
        Device.Collect(Queue);
        if (Id == 0xFFFF && Queue == VIRTIO_NET_RX_QUEUE && !Device.Waiting.empty()) {
          Id = Device.Waiting.front();
        }
        Device.Complete(Queue, Id, Length, Stride);
      }
      break;
    }
    case 2: {
      size_t Length = Input.U16() % 1600;
      std::memset(Out.data(), static_cast<int>(Step), Out.size());
      Snp->Transmit(Snp, 0, Length, Out.data(), nullptr, nullptr, nullptr);
      VOID *Done = nullptr;
      Snp->GetStatus(Snp, nullptr, &Done);
      break;
    }
    case 3: {
      UINT32 Length = Input.U16();
      if (Live) {
        Device.TransmitsDone(Length);
      }
      break;
    }
    case 4: {
      UINTN Length = In.size();
      Snp->Receive(Snp, nullptr, &Length, In.data(), nullptr, nullptr, nullptr);
      if (Length > In.size()) {
        Fail("a frame longer than the buffer");
      }
      NetworkControllerPoll(Controller);
      break;
    }
    default:
      Device.LinkStatus = Input.U16();
      Device.NoNotify = (Input.Byte() & 1) != 0;
      if (Live) {
        Device.Collect(0), Device.Collect(1);
      }
      break;
    }
  }
  if (EFI_ERROR(NetworkControllerDestroy(Controller))) {
    Fail("the controller did not go");
  }
  if (Device.Status != 0) {
    Fail("the device was left running");
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  if (EFI_ERROR(NetworkDriversInstall())) {
    Fail("the network drivers did not install");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > 8192) {
    return 0;
  }
  FuzzCore::RunBalanced(Run, Data, Size, "the virtio-net driver");
  return 0;
}
