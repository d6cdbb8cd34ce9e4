// The virtio-net driver on the hosted core against a device model in host memory: the register window of a
// virtio-mmio transport (legacy or version 2) whose receive queue takes the frames the test injects into the
// buffers the driver posted, and whose transmit queue captures what the driver sends. The platform's network
// drivers bind on top through the real driver model, so frames go through SNP as any client sees them. The model
// can be told to misbehave the ways a device might.
#include <CoreFixture.h>
#include <NetFrames.h>
#include <QemuVirtVirtioNet.h>
#include <VirtioMmioModel.h>

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Uefi/Protocol/SimpleNetwork.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace NetTest;

namespace {

constexpr UINT64 FAKE_BASE = 0x0A003C00;
constexpr MAC DEVICE_MAC = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr MAC PEER = {0x52, 0x55, 0x0A, 0x00, 0x02, 0x02};
constexpr UINT64 CSUM = 1ull << 0, MRG_RXBUF = 1ull << 15, CTRL_VQ = 1ull << 17, EVENT_IDX = 1ull << 29;

struct FAKE_VIRTIO_NET : VIRTIO_MMIO_MODEL {
  MAC Mac = DEVICE_MAC;
  UINT16 LinkStatus = VIRTIO_NET_S_LINK_UP;
  BOOLEAN FailDriverOk = FALSE;
  // Transmits are taken at notify unless held.
  BOOLEAN HoldTransmits = FALSE;
  // What the device sent.
  std::vector<BYTES> Sent;

  explicit FAKE_VIRTIO_NET(UINT32 TransportVersion)
      : VIRTIO_MMIO_MODEL(TransportVersion, VIRTIO_DEVICE_ID_NET, FAKE_BASE) {
    Offered = VIRTIO_NET_F_MAC | VIRTIO_NET_F_STATUS | CSUM | MRG_RXBUF | CTRL_VQ | EVENT_IDX |
              (Version == 2 ? VIRTIO_F_VERSION_1 : 0);
    QueueNumMax[0] = QueueNumMax[1] = 256;
    Config = [this](UINT32 Offset) -> UINT32 {
      switch (Offset) {
      case 0: return Mac[0] | (Mac[1] << 8) | (Mac[2] << 16) | (static_cast<UINT32>(Mac[3]) << 24);
      case 4: return Mac[4] | (Mac[5] << 8) | (static_cast<UINT32>(LinkStatus) << 16);
      default: return 0;
      }
    };
    StatusWritten = [this](UINT32 &Value) {
      if ((Value & VIRTIO_STATUS_DRIVER_OK) != 0 && FailDriverOk) {
        Value |= VIRTIO_STATUS_NEEDS_RESET;
      }
    };
    Notify = [this](UINT32 Queue) {
      if (Queue == VIRTIO_NET_TX_QUEUE && !HoldTransmits) {
        TakeTransmits();
      }
    };
  }

  UINTN HeaderSize() const { return (Accepted & VIRTIO_F_VERSION_1) != 0 ? 12 : 10; }
  bool Live() const { return (Status & VIRTIO_STATUS_DRIVER_OK) != 0 && QueueLive(0) && QueueLive(1); }

  // A device that polls a ring tells the driver not to notify it.
  void SetNoNotify(BOOLEAN NoNotify) {
    SetUsedFlags(VIRTIO_NET_RX_QUEUE, NoNotify ? VIRTQ_USED_F_NO_NOTIFY : 0);
    SetUsedFlags(VIRTIO_NET_TX_QUEUE, NoNotify ? VIRTQ_USED_F_NO_NOTIFY : 0);
  }

  // The next buffer the driver made available on a queue: its head and the one descriptor it is.
  bool NextAvail(UINT32 Index, UINT16 *Head, VIRTQ_DESC *Desc) {
    VIRTIO_MMIO_QUEUE_MODEL &Q = Queues[Index];
    UINT16 Published = AvailIndex(Index);
    if (Q.LastAvail == Published) {
      return false;
    }
    EXPECT_LE(static_cast<UINT16>(Published - Q.LastAvail), Q.Num) << "more buffers available than ring entries";
    *Head = TakeAvail(Index);
    EXPECT_LT(*Head, Q.Num);
    *Desc = Descriptor(Index, *Head);
    EXPECT_EQ(Desc->Flags & VIRTQ_DESC_F_NEXT, 0) << "one descriptor a buffer";
    return true;
  }

  void TakeTransmits() {
    ASSERT_TRUE(Live());
    UINT16 Head;
    VIRTQ_DESC Desc;
    while (NextAvail(VIRTIO_NET_TX_QUEUE, &Head, &Desc)) {
      EXPECT_EQ(Desc.Flags & VIRTQ_DESC_F_WRITE, 0);
      ASSERT_GE(Desc.Length, HeaderSize());
      const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Desc.Address);
      EXPECT_EQ(BYTES(Bytes, Bytes + HeaderSize()), BYTES(HeaderSize(), 0)) << "a transmit header is all zero";
      Sent.emplace_back(Bytes + HeaderSize(), Bytes + Desc.Length);
      PutUsed(VIRTIO_NET_TX_QUEUE, Head, 0);
    }
  }

  // A frame from the wire into the next posted receive buffer; false when the driver left none.
  bool Inject(const BYTES &Frame) {
    EXPECT_TRUE(Live());
    UINT16 Head;
    VIRTQ_DESC Desc;
    if (!NextAvail(VIRTIO_NET_RX_QUEUE, &Head, &Desc)) {
      return false;
    }
    EXPECT_NE(Desc.Flags & VIRTQ_DESC_F_WRITE, 0);
    EXPECT_GE(Desc.Length, HeaderSize() + 1514 + 4) << "a receive buffer holds a tagged maximum frame";
    UINT8 *Bytes = reinterpret_cast<UINT8 *>(Desc.Address);
    std::memset(Bytes, 0, HeaderSize());
    if (HeaderSize() == 12) {
      Bytes[10] = 1; // num_buffers
    }
    std::memcpy(Bytes + HeaderSize(), Frame.data(), Frame.size());
    PutUsed(VIRTIO_NET_RX_QUEUE, Head, static_cast<UINT32>(HeaderSize() + Frame.size()));
    return true;
  }
};

BYTES Frame(size_t Length, UINT8 Seed) {
  BYTES Payload(Length - 14);
  for (size_t Index = 0; Index < Payload.size(); Index++) {
    Payload[Index] = static_cast<UINT8>(Seed * 31 + Index * 7 + (Index >> 8));
  }
  return EthernetFrame(DEVICE_MAC, PEER, ETHER_TYPE_IP4, Payload);
}

class VirtioNetTest : public CoreFixture, public ::testing::WithParamInterface<UINT32> {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(NetworkDriversInstall(), EFI_SUCCESS);
  }
  void TearDown() override {
    for (EFI_HANDLE Handle : Controllers) {
      EXPECT_EQ(NetworkControllerDestroy(Handle), EFI_SUCCESS);
    }
    EXPECT_EQ(NetworkDriversUninstall(), EFI_SUCCESS);
    CoreFixture::TearDown();
  }
  // Devices live as long as the test's core.
  FAKE_VIRTIO_NET &NewFake() {
    Fakes.push_back(std::make_unique<FAKE_VIRTIO_NET>(GetParam()));
    return *Fakes.back();
  }
  NETWORK_LINK *CreateLink(FAKE_VIRTIO_NET &Fake) {
    NETWORK_LINK *Link = nullptr;
    EXPECT_EQ(QemuVirtioNetCreate(&Fake.Mmio, &Link), EFI_SUCCESS);
    return Link;
  }
  // The device as a controller with SNP on top; the link stays reachable for the calls SNP does not make.
  EFI_SIMPLE_NETWORK_PROTOCOL *Controller(FAKE_VIRTIO_NET &Fake, NETWORK_LINK **Link = nullptr,
                                          EFI_HANDLE *Handle = nullptr) {
    NETWORK_LINK *Made = CreateLink(Fake);
    if (Made == nullptr) {
      return nullptr;
    }
    EFI_HANDLE New = nullptr;
    EXPECT_EQ(NetworkControllerCreate(Made, 0, &New), EFI_SUCCESS);
    if (New == nullptr) {
      return nullptr;
    }
    Controllers.push_back(New);
    EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(New, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp)), EFI_SUCCESS);
    if (Snp != nullptr && Snp->Mode->State == EfiSimpleNetworkInitialized) {
      // Everything the device delivers, so that the test sees each frame.
      EXPECT_EQ(Snp->ReceiveFilters(Snp, EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS, 0, FALSE, 0, nullptr), EFI_SUCCESS);
    }
    if (Link != nullptr) {
      *Link = Made;
    }
    if (Handle != nullptr) {
      *Handle = New;
    }
    return Snp;
  }
  BYTES Receive(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, EFI_STATUS Expected = EFI_SUCCESS) {
    BYTES Buffer(2000);
    UINTN Size = Buffer.size();
    EXPECT_EQ(Snp->Receive(Snp, nullptr, &Size, Buffer.data(), nullptr, nullptr, nullptr), Expected);
    Buffer.resize(Expected == EFI_SUCCESS ? Size : 0);
    return Buffer;
  }
  std::vector<std::unique_ptr<FAKE_VIRTIO_NET>> Fakes;
  std::vector<EFI_HANDLE> Controllers;
};

TEST_P(VirtioNetTest, SnpComesUpWithTheDeviceAddressAndPath) {
  FAKE_VIRTIO_NET &Fake = NewFake();
  EFI_HANDLE Handle = nullptr;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Controller(Fake, nullptr, &Handle);
  ASSERT_NE(Snp, nullptr);
  // Only the address and the link status, and VERSION_1 exactly on the version 2 transport.
  EXPECT_EQ(Fake.Accepted, VIRTIO_NET_F_MAC | VIRTIO_NET_F_STATUS | (GetParam() == 2 ? VIRTIO_F_VERSION_1 : 0));
  EXPECT_NE(Fake.Status & VIRTIO_STATUS_DRIVER_OK, 0u);
  EXPECT_EQ((Fake.Status & VIRTIO_STATUS_FEATURES_OK) != 0, GetParam() == 2);
  EXPECT_EQ(Fake.Queues[0].Num, VIRTIO_NET_RX_QUEUE_SIZE);
  EXPECT_EQ(Fake.Queues[1].Num, VIRTIO_NET_TX_QUEUE_SIZE);
  if (GetParam() == 1) {
    EXPECT_EQ(Fake.GuestPageSize, 4096u);
    EXPECT_EQ(Fake.Queues[0].Align, 4096u);
  }
  EXPECT_EQ(MacOf(Snp->Mode->PermanentAddress), DEVICE_MAC);
  EXPECT_EQ(MacOf(Snp->Mode->CurrentAddress), DEVICE_MAC);
  EXPECT_EQ(Snp->Mode->State, EfiSimpleNetworkInitialized);
  EXPECT_TRUE(Snp->Mode->MediaPresentSupported);
  EXPECT_TRUE(Snp->Mode->MediaPresent);
  EXPECT_EQ(Snp->Mode->IfType, 1);
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handle);
  ASSERT_NE(Path, nullptr);
  ASSERT_EQ(DevicePathType(Path), HARDWARE_DEVICE_PATH);
  ASSERT_EQ(DevicePathSubType(Path), HW_VENDOR_DP);
  EXPECT_TRUE(CompareGuid(&reinterpret_cast<VENDOR_DEVICE_PATH *>(Path)->Guid, &gPlatformNetworkDevicePathGuid));
  EFI_DEVICE_PATH_PROTOCOL *Node = NextDevicePathNode(Path);
  ASSERT_EQ(DevicePathType(Node), MESSAGING_DEVICE_PATH);
  ASSERT_EQ(DevicePathSubType(Node), MSG_MAC_ADDR_DP);
  ASSERT_EQ(DevicePathNodeLength(Node), sizeof(MAC_ADDR_DEVICE_PATH));
  auto *MacNode = reinterpret_cast<MAC_ADDR_DEVICE_PATH *>(Node);
  EXPECT_EQ(MacOf(MacNode->MacAddress), DEVICE_MAC);
  EXPECT_EQ(MacNode->IfType, 1);
  EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(Node)));
}

// Frames in: more than the ring holds, one at a time and in a burst that fills every buffer, a minimum frame, a
// full 1514-byte one and a tagged 1518-byte one, each byte for byte.
TEST_P(VirtioNetTest, ReceivesEveryFrameAndRepostsItsBuffers) {
  FAKE_VIRTIO_NET &Fake = NewFake();
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Controller(Fake);
  ASSERT_NE(Snp, nullptr);
  Receive(Snp, EFI_NOT_READY);
  for (int Round = 0; Round < 3 * VIRTIO_NET_RX_QUEUE_SIZE + 5; Round++) {
    BYTES Sent = Frame(60 + Round % 1455, static_cast<UINT8>(Round));
    ASSERT_TRUE(Fake.Inject(Sent)) << Round;
    ASSERT_EQ(Receive(Snp), Sent) << Round;
  }
  std::vector<BYTES> Burst;
  Burst.push_back(Frame(60, 1));
  Burst.push_back(Frame(1514, 2));
  Burst.push_back(EthernetFrame(DEVICE_MAC, PEER, ETHER_TYPE_IP4, BYTES(1500, 0x5A), 7));
  EXPECT_EQ(Burst.back().size(), 1518u);
  while (Burst.size() < VIRTIO_NET_RX_QUEUE_SIZE) {
    Burst.push_back(Frame(100 + Burst.size(), static_cast<UINT8>(Burst.size())));
  }
  for (const BYTES &Sent : Burst) {
    ASSERT_TRUE(Fake.Inject(Sent));
  }
  EXPECT_FALSE(Fake.Inject(Frame(60, 9))) << "every posted buffer is full";
  UINT32 Status = 0;
  EXPECT_EQ(Snp->GetStatus(Snp, &Status, nullptr), EFI_SUCCESS);
  EXPECT_NE(Status & EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT, 0u);
  for (const BYTES &Sent : Burst) {
    ASSERT_EQ(Receive(Snp), Sent);
  }
  Receive(Snp, EFI_NOT_READY);
  // Every buffer is back with the device.
  for (int Round = 0; Round < VIRTIO_NET_RX_QUEUE_SIZE; Round++) {
    ASSERT_TRUE(Fake.Inject(Frame(64, static_cast<UINT8>(Round)))) << Round;
  }
  for (int Round = 0; Round < VIRTIO_NET_RX_QUEUE_SIZE; Round++) {
    ASSERT_EQ(Receive(Snp), Frame(64, static_cast<UINT8>(Round)));
  }
}

// Receive as the link defines it: the frame's own length, the bytes cut to the caller's buffer, the frame taken.
TEST_P(VirtioNetTest, ReceiveCutsToTheCallersBuffer) {
  FAKE_VIRTIO_NET &Fake = NewFake();
  NETWORK_LINK *Link = nullptr;
  ASSERT_NE(Controller(Fake, &Link), nullptr);
  BYTES Sent = Frame(300, 3);
  ASSERT_TRUE(Fake.Inject(Sent));
  ASSERT_TRUE(Fake.Inject(Frame(70, 4)));
  EXPECT_TRUE(Link->Pending(Link));
  UINT8 Small[40];
  std::memset(Small, 0xEE, sizeof(Small));
  UINTN Length = 0;
  ASSERT_EQ(Link->Receive(Link, Small, 32, &Length), EFI_SUCCESS);
  EXPECT_EQ(Length, 300u);
  EXPECT_EQ(BYTES(Small, Small + 32), BYTES(Sent.begin(), Sent.begin() + 32));
  EXPECT_EQ(Small[32], 0xEE);
  BYTES Next(100);
  ASSERT_EQ(Link->Receive(Link, Next.data(), Next.size(), &Length), EFI_SUCCESS);
  EXPECT_EQ(BYTES(Next.begin(), Next.begin() + Length), Frame(70, 4));
  EXPECT_FALSE(Link->Pending(Link));
  EXPECT_EQ(Link->Receive(Link, Next.data(), Next.size(), &Length), EFI_NOT_READY);
}

// Frames out through SNP, many more than the ring's slots, each buffer handed back through GetStatus.
TEST_P(VirtioNetTest, TransmitsThroughSnpAndRecyclesBuffers) {
  FAKE_VIRTIO_NET &Fake = NewFake();
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Controller(Fake);
  ASSERT_NE(Snp, nullptr);
  std::vector<BYTES> Frames;
  for (int Round = 0; Round < 4 * VIRTIO_NET_TX_QUEUE_SIZE + 3; Round++) {
    Frames.push_back(Frame(Round == 1 ? 1514 : 60 + Round * 11 % 1454, static_cast<UINT8>(Round)));
    BYTES &Out = Frames.back();
    ASSERT_EQ(Snp->Transmit(Snp, 0, Out.size(), Out.data(), nullptr, nullptr, nullptr), EFI_SUCCESS) << Round;
    UINT32 Status = 0;
    VOID *Done = nullptr;
    ASSERT_EQ(Snp->GetStatus(Snp, &Status, &Done), EFI_SUCCESS);
    EXPECT_NE(Status & EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT, 0u);
    EXPECT_EQ(Done, Out.data());
  }
  // SNP's header fill goes out too.
  BYTES Filled(60, 0);
  EFI_MAC_ADDRESS To = EfiMacOf(PEER);
  UINT16 Protocol = ETHER_TYPE_ARP;
  ASSERT_EQ(Snp->Transmit(Snp, 14, Filled.size(), Filled.data(), nullptr, &To, &Protocol), EFI_SUCCESS);
  Frames.push_back(EthernetFrame(PEER, DEVICE_MAC, ETHER_TYPE_ARP, BYTES(46, 0)));
  ASSERT_EQ(Fake.Sent.size(), Frames.size());
  for (size_t Index = 0; Index < Frames.size(); Index++) {
    EXPECT_EQ(Fake.Sent[Index], Frames[Index]) << Index;
  }
}

// A device still busy with every slot: the transmit waits briefly, then says so; once the device catches up,
// transmits go again, in order. Oversize frames are refused.
TEST_P(VirtioNetTest, FullTransmitRingIsNotReady) {
  FAKE_VIRTIO_NET &Fake = NewFake();
  NETWORK_LINK *Link = nullptr;
  ASSERT_NE(Controller(Fake, &Link), nullptr);
  Fake.HoldTransmits = TRUE;
  std::vector<BYTES> Frames;
  for (int Slot = 0; Slot < VIRTIO_NET_TX_QUEUE_SIZE; Slot++) {
    Frames.push_back(Frame(80, static_cast<UINT8>(Slot)));
    ASSERT_EQ(Link->Transmit(Link, Frames.back().data(), Frames.back().size()), EFI_SUCCESS) << Slot;
  }
  BYTES Late = Frame(90, 0x77);
  EXPECT_EQ(Link->Transmit(Link, Late.data(), Late.size()), EFI_NOT_READY);
  EXPECT_TRUE(Fake.Sent.empty());
  Fake.TakeTransmits();
  Fake.HoldTransmits = FALSE;
  EXPECT_EQ(Link->Transmit(Link, Late.data(), Late.size()), EFI_SUCCESS);
  Frames.push_back(Late);
  EXPECT_EQ(Fake.Sent, Frames);
  BYTES Huge(1519, 0);
  EXPECT_EQ(Link->Transmit(Link, Huge.data(), Huge.size()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fake.Sent.size(), Frames.size());
}

// The device says when it is looking at a ring anyway: no notify then, for transmits and reposted buffers alike.
TEST_P(VirtioNetTest, NotifiesOnlyWhenTheDeviceAsks) {
  FAKE_VIRTIO_NET &Fake = NewFake();
  NETWORK_LINK *Link = nullptr;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Controller(Fake, &Link);
  ASSERT_NE(Snp, nullptr);
  for (BOOLEAN NoNotify : {FALSE, TRUE, FALSE}) {
    SCOPED_TRACE(NoNotify ? "NO_NOTIFY" : "notify");
    Fake.SetNoNotify(NoNotify);
    Fake.HoldTransmits = NoNotify; // a device that polls takes them on its own
    UINT32 Tx = Fake.Queues[1].Notifies, Rx = Fake.Queues[0].Notifies;
    size_t Sent = Fake.Sent.size();
    for (int Round = 0; Round < 3 * VIRTIO_NET_TX_QUEUE_SIZE; Round++) {
      BYTES Out = Frame(64, static_cast<UINT8>(Round));
      ASSERT_EQ(Link->Transmit(Link, Out.data(), Out.size()), EFI_SUCCESS);
      Fake.TakeTransmits();
      ASSERT_TRUE(Fake.Inject(Out));
      ASSERT_EQ(Receive(Snp), Out);
    }
    EXPECT_EQ(Fake.Sent.size(), Sent + 3 * VIRTIO_NET_TX_QUEUE_SIZE);
    if (NoNotify) {
      EXPECT_EQ(Fake.Queues[1].Notifies, Tx);
      EXPECT_EQ(Fake.Queues[0].Notifies, Rx);
    } else {
      EXPECT_EQ(Fake.Queues[1].Notifies, Tx + 3 * VIRTIO_NET_TX_QUEUE_SIZE);
      EXPECT_GT(Fake.Queues[0].Notifies, Rx);
    }
  }
}

// The link status when the device reports it, through the link and SNP's media refresh; without the feature the
// link counts as up whatever the field says.
TEST_P(VirtioNetTest, LinkStatusIsMediaPresent) {
  for (BOOLEAN Reported : {TRUE, FALSE}) {
    SCOPED_TRACE(Reported ? "status reported" : "no status feature");
    FAKE_VIRTIO_NET &Fake = NewFake();
    if (!Reported) {
      Fake.Offered &= ~VIRTIO_NET_F_STATUS;
    }
    NETWORK_LINK *Link = nullptr;
    EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Controller(Fake, &Link);
    ASSERT_NE(Snp, nullptr);
    EXPECT_TRUE(Link->MediaPresent(Link));
    Fake.LinkStatus = 0;
    EXPECT_EQ(Link->MediaPresent(Link), !Reported);
    ASSERT_EQ(Snp->GetStatus(Snp, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Snp->Mode->MediaPresent, !Reported);
    Fake.LinkStatus = VIRTIO_NET_S_LINK_UP;
    ASSERT_EQ(Snp->GetStatus(Snp, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(Snp->Mode->MediaPresent);
  }
}

// Without an address from the device, or with one that is no station address, the controller gets a locally
// administered address made from the transport base.
TEST_P(VirtioNetTest, AddressWithoutTheMacFeature) {
  const MAC Made = {0x02, 0x00, 0x0A, 0x00, 0x3C, 0x00};
  struct {
    const char *What;
    UINT64 Withdrawn;
    MAC DeviceMac;
    MAC Expected;
  } Cases[] = {
      {"device address", 0, DEVICE_MAC, DEVICE_MAC},
      {"no MAC feature", VIRTIO_NET_F_MAC, DEVICE_MAC, Made},
      {"group address", 0, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, Made},
      {"empty address", 0, {0, 0, 0, 0, 0, 0}, Made},
  };
  for (auto &Case : Cases) {
    SCOPED_TRACE(Case.What);
    FAKE_VIRTIO_NET &Fake = NewFake();
    Fake.Offered &= ~Case.Withdrawn;
    Fake.Mac = Case.DeviceMac;
    EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Controller(Fake);
    ASSERT_NE(Snp, nullptr);
    EXPECT_EQ(MacOf(Snp->Mode->PermanentAddress), Case.Expected);
    EXPECT_EQ(Fake.Accepted & VIRTIO_NET_F_MAC, VIRTIO_NET_F_MAC & ~Case.Withdrawn);
  }
}

// Devices the driver must not take, and queues it cuts to what the device allows; nothing is left allocated and
// no refused device is left running.
TEST_P(VirtioNetTest, RefusedDevicesAndQueueSizes) {
  struct {
    const char *What;
    void (*Set)(FAKE_VIRTIO_NET &);
    EFI_STATUS Expected;
    UINT32 RxSize, TxSize;
  } Cases[] = {
      {"empty transport", [](FAKE_VIRTIO_NET &F) { F.DeviceId = 0; }, EFI_UNSUPPORTED, 0, 0},
      {"block device", [](FAKE_VIRTIO_NET &F) { F.DeviceId = VIRTIO_DEVICE_ID_BLOCK; }, EFI_UNSUPPORTED, 0, 0},
      {"unknown version", [](FAKE_VIRTIO_NET &F) { F.Version = 3; }, EFI_UNSUPPORTED, 0, 0},
      {"receive queue of one", [](FAKE_VIRTIO_NET &F) { F.QueueNumMax[0] = 1; }, EFI_UNSUPPORTED, 0, 0},
      {"no transmit queue", [](FAKE_VIRTIO_NET &F) { F.QueueNumMax[1] = 0; }, EFI_UNSUPPORTED, 0, 0},
      {"fails DRIVER_OK", [](FAKE_VIRTIO_NET &F) { F.FailDriverOk = TRUE; }, EFI_DEVICE_ERROR, 0, 0},
      {"small queues", [](FAKE_VIRTIO_NET &F) { F.QueueNumMax[0] = 100, F.QueueNumMax[1] = 3; }, EFI_SUCCESS, 64, 2},
      {"exact queues", [](FAKE_VIRTIO_NET &F) { F.QueueNumMax[0] = 128, F.QueueNumMax[1] = 32; }, EFI_SUCCESS, 128,
       32},
  };
  for (auto &Case : Cases) {
    SCOPED_TRACE(Case.What);
    UINTN Pool = HostedPoolOutstanding();
    UINT64 Pages = FreeMemoryPages();
    FAKE_VIRTIO_NET &Fake = NewFake();
    Case.Set(Fake);
    NETWORK_LINK *Link = nullptr;
    ASSERT_EQ(QemuVirtioNetCreate(&Fake.Mmio, &Link), Case.Expected);
    if (Case.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Fake.Queues[0].Num, Case.RxSize);
      EXPECT_EQ(Fake.Queues[1].Num, Case.TxSize);
      // The cut queues still carry frames both ways.
      BYTES Out = Frame(100, 1);
      for (int Round = 0; Round < 3 * 64; Round++) {
        ASSERT_EQ(Link->Transmit(Link, Out.data(), Out.size()), EFI_SUCCESS);
        ASSERT_TRUE(Fake.Inject(Out));
        BYTES In(1600);
        UINTN Length = 0;
        ASSERT_EQ(Link->Receive(Link, In.data(), In.size(), &Length), EFI_SUCCESS);
        ASSERT_EQ(BYTES(In.begin(), In.begin() + Length), Out);
      }
      Link->Close(Link);
      EXPECT_EQ(Fake.Status, 0u);
    } else {
      EXPECT_EQ(Link, nullptr);
      EXPECT_EQ(Fake.Status & VIRTIO_STATUS_DRIVER_OK, 0u);
    }
    EXPECT_EQ(HostedPoolOutstanding(), Pool);
    EXPECT_EQ(FreeMemoryPages(), Pages);
  }
}

// Version 2 needs VERSION_1 offered and FEATURES_OK kept; legacy never takes VERSION_1 even when offered.
TEST_P(VirtioNetTest, FeatureNegotiation) {
  if (GetParam() == 1) {
    FAKE_VIRTIO_NET &Fake = NewFake();
    Fake.Offered |= VIRTIO_F_VERSION_1;
    NETWORK_LINK *Link = CreateLink(Fake);
    ASSERT_NE(Link, nullptr);
    EXPECT_EQ(Fake.Accepted, VIRTIO_NET_F_MAC | VIRTIO_NET_F_STATUS);
    Link->Close(Link);
    return;
  }
  for (int Case = 0; Case < 2; Case++) {
    FAKE_VIRTIO_NET &Fake = NewFake();
    if (Case == 0) {
      Fake.Offered &= ~VIRTIO_F_VERSION_1;
    } else {
      Fake.RefuseFeatures = TRUE;
    }
    NETWORK_LINK *Link = nullptr;
    EXPECT_EQ(QemuVirtioNetCreate(&Fake.Mmio, &Link), EFI_UNSUPPORTED) << Case;
    EXPECT_EQ(Link, nullptr) << Case;
    EXPECT_EQ(Fake.Status & VIRTIO_STATUS_DRIVER_OK, 0u) << Case;
  }
}

// Used entries a device must not hand back: each is dropped without its bytes being read, the frames around it
// still arrive, and a device that keeps doing it is stopped (reset) for good.
TEST_P(VirtioNetTest, MisbehavingDeviceIsDroppedThenStopped) {
  struct {
    const char *What;
    // Puts one bad entry on the receive ring; Header is the header size, Head the id of a posted buffer.
    void (*Lie)(FAKE_VIRTIO_NET &, UINT32 Header);
  } Lies[] = {
      {"id out of range", [](FAKE_VIRTIO_NET &F, UINT32 H) { F.PutUsed(0, VIRTIO_NET_RX_QUEUE_SIZE, H + 60); }},
      {"id far out of range", [](FAKE_VIRTIO_NET &F, UINT32 H) { F.PutUsed(0, 0xFFFFFFFF, H + 60); }},
      {"id not outstanding",
       [](FAKE_VIRTIO_NET &F, UINT32 H) {
         // The same buffer twice before the driver could post it again.
         UINT8 *Desc, *Avail, *Used;
         F.Rings(0, &Desc, &Avail, &Used);
         VIRTQ_USED_ELEM Last;
         std::memcpy(&Last, Used + 4 + 8 * (static_cast<UINT16>(F.Queues[0].UsedIdx - 1) % F.Queues[0].Num), 8);
         F.PutUsed(0, Last.Id, H + 60);
       }},
      {"length below the header", [](FAKE_VIRTIO_NET &F, UINT32 H) {
         UINT16 Head;
         VIRTQ_DESC D;
         ASSERT_TRUE(F.NextAvail(0, &Head, &D));
         F.PutUsed(0, Head, H - 1);
       }},
      {"length beyond the buffer", [](FAKE_VIRTIO_NET &F, UINT32 H) {
         UINT16 Head;
         VIRTQ_DESC D;
         ASSERT_TRUE(F.NextAvail(0, &Head, &D));
         F.PutUsed(0, Head, D.Length + 1);
       }},
  };
  for (auto &Lie : Lies) {
    SCOPED_TRACE(Lie.What);
    FAKE_VIRTIO_NET &Fake = NewFake();
    NETWORK_LINK *Link = nullptr;
    EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Controller(Fake, &Link);
    ASSERT_NE(Snp, nullptr);
    UINT32 Header = static_cast<UINT32>(Fake.HeaderSize());
    UINT32 Resets = Fake.Resets;
    for (UINT32 Bad = 0; Bad + 1 < VIRTIO_NET_FAULT_LIMIT; Bad++) {
      BYTES Before = Frame(60 + Bad, static_cast<UINT8>(Bad)), After = Frame(200 + Bad, static_cast<UINT8>(Bad));
      ASSERT_TRUE(Fake.Inject(Before));
      Lie.Lie(Fake, Header);
      ASSERT_TRUE(Fake.Inject(After));
      ASSERT_EQ(Receive(Snp), Before) << Bad;
      ASSERT_EQ(Receive(Snp), After) << Bad;
      Receive(Snp, EFI_NOT_READY);
    }
    EXPECT_EQ(Fake.Resets, Resets) << "dropped, not yet stopped";
    BYTES Out = Frame(70, 1);
    EXPECT_EQ(Snp->Transmit(Snp, 0, Out.size(), Out.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
    // One more is one too many.
    ASSERT_TRUE(Fake.Inject(Frame(61, 1)));
    Lie.Lie(Fake, Header);
    EXPECT_EQ(Receive(Snp), Frame(61, 1));
    Receive(Snp, EFI_NOT_READY);
    EXPECT_EQ(Fake.Resets, Resets + 1);
    EXPECT_EQ(Fake.Status, 0u);
    EXPECT_FALSE(Link->Pending(Link));
    EXPECT_FALSE(Link->MediaPresent(Link));
    UINTN Length = 0;
    UINT8 Buffer[64];
    EXPECT_EQ(Link->Receive(Link, Buffer, sizeof(Buffer), &Length), EFI_DEVICE_ERROR);
    EXPECT_EQ(Link->Transmit(Link, Out.data(), Out.size()), EFI_DEVICE_ERROR);
    // SNP swallows a frame for a link that is down, as a pulled cable would.
    size_t Sent = Fake.Sent.size();
    Snp->Transmit(Snp, 0, Out.size(), Out.data(), nullptr, nullptr, nullptr);
    EXPECT_EQ(Fake.Sent.size(), Sent);
  }
}

// Half the ring handed back makes the driver post those buffers again while entries it has not read yet wait. An
// entry written before that repost that names one of them does not hand the new posting back: it is dropped as
// a bad entry, where taking it would return the buffer's old frame a second time and post it twice.
TEST_P(VirtioNetTest, AnEntryOlderThanABuffersRepostDoesNotHandItBack) {
  FAKE_VIRTIO_NET &Fake = NewFake();
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Controller(Fake);
  ASSERT_NE(Snp, nullptr);
  const UINT32 Header = static_cast<UINT32>(Fake.HeaderSize());
  const UINT16 Half = VIRTIO_NET_RX_QUEUE_SIZE / 2;
  std::vector<BYTES> Frames;
  for (UINT16 Index = 0; Index < Half; Index++) {
    Frames.push_back(Frame(60 + Index, static_cast<UINT8>(Index)));
    ASSERT_TRUE(Fake.Inject(Frames.back()));
  }
  UINT8 *Desc, *Avail, *Used;
  Fake.Rings(VIRTIO_NET_RX_QUEUE, &Desc, &Avail, &Used);
  VIRTQ_USED_ELEM First;
  std::memcpy(&First, Used + 4, sizeof(First));
  Fake.PutUsed(VIRTIO_NET_RX_QUEUE, First.Id, Header + 60);
  const BYTES After = Frame(300, 0xA7);
  ASSERT_TRUE(Fake.Inject(After));
  for (UINT16 Index = 0; Index < Half; Index++) {
    ASSERT_EQ(Receive(Snp), Frames[Index]) << Index;
  }
  EXPECT_EQ(Receive(Snp), After) << "the old entry must not hand back the buffer posted since";
  Receive(Snp, EFI_NOT_READY);
  // Every buffer is the device's exactly once.
  std::vector<UINT16> Posted;
  UINT16 Head;
  VIRTQ_DESC D;
  while (Fake.NextAvail(VIRTIO_NET_RX_QUEUE, &Head, &D)) {
    Posted.push_back(Head);
  }
  std::sort(Posted.begin(), Posted.end());
  EXPECT_EQ(std::adjacent_find(Posted.begin(), Posted.end()), Posted.end()) << "a buffer posted twice";
  EXPECT_NE(Fake.Status, 0u) << "one bad entry does not stop the device";
}

// More completions than buffers, on either ring, and bad ids handed back for transmits: the same rules.
TEST_P(VirtioNetTest, UsedIndexBeyondThePostedBuffersStopsAtOnce) {
  for (UINT32 Queue : {VIRTIO_NET_RX_QUEUE, VIRTIO_NET_TX_QUEUE}) {
    SCOPED_TRACE(Queue == VIRTIO_NET_RX_QUEUE ? "receive" : "transmit");
    FAKE_VIRTIO_NET &Fake = NewFake();
    NETWORK_LINK *Link = CreateLink(Fake);
    ASSERT_NE(Link, nullptr);
    BYTES Out = Frame(64, 2);
    ASSERT_EQ(Link->Transmit(Link, Out.data(), Out.size()), EFI_SUCCESS);
    UINT32 Resets = Fake.Resets;
    UINT16 Held = Queue == VIRTIO_NET_RX_QUEUE ? VIRTIO_NET_RX_QUEUE_SIZE : 0;
    Fake.PutUsed(Queue, 0, 64, static_cast<UINT16>(Held + 1));
    UINTN Length = 0;
    UINT8 Buffer[64];
    EFI_STATUS Status = Queue == VIRTIO_NET_RX_QUEUE ? Link->Receive(Link, Buffer, sizeof(Buffer), &Length)
                                                      : Link->Transmit(Link, Out.data(), Out.size());
    EXPECT_EQ(Status, EFI_DEVICE_ERROR);
    EXPECT_EQ(Fake.Resets, Resets + 1);
    Link->Close(Link);
  }
  // A transmit id that is not out counts as a bad entry, and the ring goes on.
  FAKE_VIRTIO_NET &Fake = NewFake();
  NETWORK_LINK *Link = CreateLink(Fake);
  ASSERT_NE(Link, nullptr);
  Fake.HoldTransmits = TRUE;
  BYTES Out = Frame(64, 3);
  ASSERT_EQ(Link->Transmit(Link, Out.data(), Out.size()), EFI_SUCCESS);
  Fake.PutUsed(VIRTIO_NET_TX_QUEUE, 5, 0);
  Fake.HoldTransmits = FALSE;
  ASSERT_EQ(Link->Transmit(Link, Out.data(), Out.size()), EFI_SUCCESS);
  EXPECT_EQ(Fake.Sent.size(), 2u);
  EXPECT_NE(Fake.Status, 0u);
  Link->Close(Link);
}

// The board's poll point: frames nobody listens for are taken off the ring and their buffers go back.
TEST_P(VirtioNetTest, ControllerPollDrainsTheRing) {
  FAKE_VIRTIO_NET &Fake = NewFake();
  EFI_HANDLE Handle = nullptr;
  ASSERT_NE(Controller(Fake, nullptr, &Handle), nullptr);
  EXPECT_FALSE(NetworkControllerPoll(Handle));
  for (int Round = 0; Round < 3; Round++) {
    for (int Index = 0; Index < VIRTIO_NET_RX_QUEUE_SIZE; Index++) {
      ASSERT_TRUE(Fake.Inject(Frame(128, static_cast<UINT8>(Index))));
    }
    EXPECT_TRUE(NetworkControllerPoll(Handle));
    while (NetworkControllerPoll(Handle)) {
    }
  }
  EXPECT_TRUE(Fake.Inject(Frame(60, 0)));
}

// The device lets go of our memory at ExitBootServices and at Close; everything the driver took is given back.
TEST_P(VirtioNetTest, ExitBootServicesAndCloseResetTheDevice) {
  // The core keeps a record of every protocol it has seen: a first controller makes them.
  EFI_HANDLE Handle = nullptr;
  ASSERT_NE(Controller(NewFake(), nullptr, &Handle), nullptr);
  ASSERT_EQ(NetworkControllerDestroy(Handle), EFI_SUCCESS);
  Controllers.clear();
  UINTN Pool = HostedPoolOutstanding();
  UINT64 Pages = FreeMemoryPages();
  FAKE_VIRTIO_NET &Fake = NewFake();
  ASSERT_NE(Controller(Fake, nullptr, &Handle), nullptr);
  EXPECT_LT(FreeMemoryPages(), Pages);
  EXPECT_NE(Fake.Status & VIRTIO_STATUS_DRIVER_OK, 0u);
  EFI_EVENT Exit = nullptr;
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) {}, nullptr,
                              &gEfiEventExitBootServicesGuid, &Exit),
            EFI_SUCCESS);
  UINT32 Resets = Fake.Resets;
  ASSERT_EQ(Bs->SignalEvent(Exit), EFI_SUCCESS);
  EXPECT_EQ(Fake.Resets, Resets + 1);
  EXPECT_EQ(Fake.Status, 0u);
  ASSERT_EQ(Bs->CloseEvent(Exit), EFI_SUCCESS);
  ASSERT_EQ(NetworkControllerDestroy(Handle), EFI_SUCCESS);
  Controllers.clear();
  EXPECT_EQ(Fake.Resets, Resets + 2);
  EXPECT_EQ(HostedPoolOutstanding(), Pool);
  EXPECT_EQ(FreeMemoryPages(), Pages);
}

INSTANTIATE_TEST_SUITE_P(Transports, VirtioNetTest, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<UINT32> &Info) {
                           return Info.param == 1 ? std::string("Legacy") : std::string("Version2");
                         });

} // namespace
