// The IPv4 driver loaded from its image file on the hosted core, bound to one controller on a private virtual
// segment with a scripted peer. Children are created through the service binding exactly as an upper driver
// would: CreateChild, the protocol opened by child controller, tokens with counted events.
#pragma once
#include <CoreFixture.h>
#include <HiiDatabase.h>
#include <HostedBoard.h>
#include <HostedNic.h>
#include <NetFrames.h>
#include <ScriptedPeer.h>

#include <Uefi/Protocol/Arp.h>
#include <Uefi/Protocol/Ip4.h>
#include <Uefi/Protocol/ServiceBinding.h>

#include <memory>
#include <string>
#include <vector>

namespace Ip4InstanceTesting {

inline constexpr UINT64 POLL_TICK = 100000;    // 10 ms
inline constexpr UINT64 ONE_SECOND = 10000000; // 100 ns units
// SetUp spells the same address as text when it adds the controller, so the two must change
// together.
inline constexpr NetTest::MAC NIC_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr NetTest::MAC PEER_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
// Station and peer share the /24 of MASK24, so the peer is reached directly, without a gateway.
inline constexpr NetTest::IPV4 STATION = NetTest::Ip(10, 0, 0, 2);
inline constexpr NetTest::IPV4 PEER = NetTest::Ip(10, 0, 0, 1);
inline constexpr NetTest::IPV4 MASK24 = NetTest::Ip(255, 255, 255, 0);

// A completion event whose signals are counted (TPL_CALLBACK, like an upper driver's).
struct COUNTED_EVENT {
  // Made by MakeCounted with the address of this structure as its context. The structure must
  // therefore stay where it is for as long as the event can be signalled.
  EFI_EVENT Event = nullptr;
  UINTN Count = 0;
};

// A plain pair of handle and interface that may be copied. Destroy matches by handle, and after it
// no copy's Ip4 may be used.
struct CHILD {
  EFI_HANDLE Handle = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
};

// One transmit token with its data over a payload the token owns.
struct TX_TOKEN {
  COUNTED_EVENT Done;
  EFI_IP4_COMPLETION_TOKEN Token = {};
  // Kept as bytes because the fragment table at the structure's end varies in length.
  std::vector<UINT8> Storage; // EFI_IP4_TRANSMIT_DATA with room for the fragment table
  // The fragment table points into these buffers, so they must not be resized while the token is
  // in use.
  std::vector<NetTest::BYTES> Fragments;
  // Takes effect when a test points the transmit data's OverrideData at it; building a token
  // leaves that pointer null.
  EFI_IP4_OVERRIDE_DATA Override = {};
  // Call it after the token was built, and again after a rebuild, since Storage may have moved.
  EFI_IP4_TRANSMIT_DATA *TxData() { return reinterpret_cast<EFI_IP4_TRANSMIT_DATA *>(Storage.data()); }
};

// SetUp builds one path from peer over segment and controller to the driver's service binding.
// Tests make children through NewChild and fill tokens with BuildTx. Nothing moves on the wire
// until the clock is advanced by Pump or Tick.
class Ip4InstanceFixture : public CoreFixture {
protected:
  void SetUp() override;
  void TearDown() override;

  CHILD NewChild();
  EFI_STATUS Destroy(CHILD &Child);
  void MakeCounted(COUNTED_EVENT *Counted);
  // Lets the background poll carry frames both ways.
  void Pump(UINTN Ticks = 5);
  // One step of a whole second, for what the driver counts in seconds, such as transmit timeouts.
  void Tick() { Advance(ONE_SECOND); }

  static EFI_IP4_CONFIG_DATA StaticConfig(NetTest::IPV4 Station = STATION, NetTest::IPV4 Mask = MASK24,
                                          UINT8 Protocol = NetTest::IP_PROTOCOL_UDP);
  // Fragments of the given lengths, filled with a running byte pattern.
  void BuildTx(TX_TOKEN *Tx, NetTest::IPV4 Destination, const std::vector<UINT32> &Lengths);
  void BuildTxRaw(TX_TOKEN *Tx, const std::vector<NetTest::BYTES> &Fragments);
  // The IPv4 packets the peer heard.
  std::vector<NetTest::IPV4_VIEW> HeardIp() const;
  // A received datagram's data, its fragments joined.
  static NetTest::BYTES DataOf(const EFI_IP4_RECEIVE_DATA *RxData) {
    // The bytes are copied, so the result can still be used after the receive data was recycled.
    NetTest::BYTES Out;
    for (UINT32 Index = 0; Index < RxData->FragmentCount; Index++) {
      const auto *Bytes = static_cast<const UINT8 *>(RxData->FragmentTable[Index].FragmentBuffer);
      Out.insert(Out.end(), Bytes, Bytes + RxData->FragmentTable[Index].FragmentLength);
    }
    return Out;
  }
  size_t ArpChildren() const;

  EFI_HANDLE Nic = nullptr;
  EFI_HANDLE Driver = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  std::shared_ptr<HostedSegment> Segment;
  std::unique_ptr<NetTest::ScriptedPeer> Peer;
  // The children not yet destroyed; TearDown destroys those a test leaves here.
  std::vector<CHILD> Children;
};

namespace Detail {
inline VOID EFIAPI CountSignal(IN EFI_EVENT Event, IN VOID *Context) {
  (void)Event;
  // The count is not reset anywhere, so a token completed twice shows as 2.
  static_cast<COUNTED_EVENT *>(Context)->Count++;
}
// One counter for the whole test program. It gives each SetUp a segment name of its own, so frames
// from one test cannot reach the next.
inline UINTN gSegmentSerial = 0;
} // namespace Detail

inline void Ip4InstanceFixture::SetUp() {
  CoreFixture::SetUp();
  const std::string Name = "ip4-instance-" + std::to_string(++Detail::gSegmentSerial);
  Segment = HostedSegment::Get(Name);
  std::string Error;
  // The controller joins the segment by the name used above; another name would leave it without
  // its peer.
  ASSERT_EQ(HostedNicAdd("virtual:" + Name + ",mac=02:00:00:00:00:01", &Nic, &Error), EFI_SUCCESS) << Error;
  Peer = std::make_unique<NetTest::ScriptedPeer>(Segment, PEER_MAC);
  Peer->AddAddress(PEER);
  // The driver publishes its form: the firmware it runs in has HII.
  ASSERT_EQ(HiiDatabaseInstall(), EFI_SUCCESS);
  // The order is fixed: the started image offers its driver binding, connecting binds that to the
  // controller, and the service binding can be found on the controller after that.
  ASSERT_EQ(HostedLoadImageFile(PETREL_IMAGE, &Driver), EFI_SUCCESS);
  ASSERT_EQ(Bs->StartImage(Driver, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Bs->ConnectController(Nic, nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_EQ(Bs->HandleProtocol(Nic, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding)),
            EFI_SUCCESS);
}

inline void Ip4InstanceFixture::TearDown() {
  while (!Children.empty()) {
    EXPECT_EQ(Destroy(Children.back()), EFI_SUCCESS);
  }
  // Driver stays null when SetUp stopped before the load. Unloading comes after the children are
  // gone, since their interfaces live in the driver.
  if (Driver != nullptr) {
    EXPECT_EQ(Bs->UnloadImage(Driver), EFI_SUCCESS);
  }
  Peer.reset();
  if (HostedIsRunning()) {
    HostedNicRemoveAll();
    HiiDatabaseUninstall();
  }
  CoreFixture::TearDown();
}

inline CHILD Ip4InstanceFixture::NewChild() {
  CHILD Child;
  // The handle starts as null, which asks the service binding for a new one.
  EXPECT_EQ(Binding->CreateChild(Binding, &Child.Handle), EFI_SUCCESS);
  // Opened as a child of Nic with the firmware as agent. Destroy has to close it with the same
  // pair of handles.
  EXPECT_EQ(Bs->OpenProtocol(Child.Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Child.Ip4), FirmwareImage,
                             Nic, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  Children.push_back(Child);
  return Child;
}

inline EFI_STATUS Ip4InstanceFixture::Destroy(CHILD &Child) {
  for (auto It = Children.begin(); It != Children.end(); ++It) {
    // Callers hold copies of the record, so the handle is what identifies the child. One that is
    // not in the list is still closed and destroyed.
    if (It->Handle == Child.Handle) {
      Children.erase(It);
      break;
    }
  }
  // Gives up the open made in NewChild before the driver is asked to remove the protocol.
  Bs->CloseProtocol(Child.Handle, &gEfiIp4ProtocolGuid, FirmwareImage, Nic);
  return Binding->DestroyChild(Binding, Child.Handle);
}

inline void Ip4InstanceFixture::MakeCounted(COUNTED_EVENT *Counted) {
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Detail::CountSignal, Counted, &Counted->Event),
            EFI_SUCCESS);
}

inline void Ip4InstanceFixture::Pump(UINTN Ticks) {
  for (UINTN Index = 0; Index < Ticks; Index++) {
    // Time moves one poll at a time, so an ARP request, its answer and the frame that waited for
    // it can follow one another in separate polls. The default of five covers 50 ms.
    Advance(POLL_TICK);
  }
}

inline EFI_IP4_CONFIG_DATA Ip4InstanceFixture::StaticConfig(NetTest::IPV4 Station, NetTest::IPV4 Mask,
                                                            UINT8 Protocol) {
  // Starts from zeros, so the flags are off and the transmit timeout is 0 unless a test sets them.
  EFI_IP4_CONFIG_DATA Config = {};
  Config.DefaultProtocol = Protocol;
  Config.StationAddress = NetTest::EfiIpOf(Station);
  Config.SubnetMask = NetTest::EfiIpOf(Mask);
  Config.TimeToLive = 64;
  return Config;
}

inline void Ip4InstanceFixture::BuildTx(TX_TOKEN *Tx, NetTest::IPV4 Destination, const std::vector<UINT32> &Lengths) {
  std::vector<NetTest::BYTES> Fragments;
  // The pattern runs on across fragments and wraps after 255. Lengths {10, 20} give the bytes 0 to
  // 9 and then 10 to 29, so a swapped or shifted fragment shows in a comparison.
  UINT8 Next = 0;
  for (UINT32 Length : Lengths) {
    NetTest::BYTES Fragment(Length);
    for (UINT8 &Byte : Fragment) {
      Byte = Next++;
    }
    Fragments.push_back(std::move(Fragment));
  }
  BuildTxRaw(Tx, Fragments);
  // Set after BuildTxRaw, which clears the whole structure.
  Tx->TxData()->DestinationAddress = NetTest::EfiIpOf(Destination);
}

inline void Ip4InstanceFixture::BuildTxRaw(TX_TOKEN *Tx, const std::vector<NetTest::BYTES> &Fragments) {
  // A token that is built again keeps its event and its count.
  if (Tx->Done.Event == nullptr) {
    MakeCounted(&Tx->Done);
  }
  Tx->Fragments = Fragments;
  const size_t Count = Fragments.empty() ? 1 : Fragments.size();
  // The cleared bytes leave options, override data and destination unset. The structure already
  // contains one table entry, so the added entries are more than enough; without fragments there
  // is still room for one.
  Tx->Storage.assign(sizeof(EFI_IP4_TRANSMIT_DATA) + Count * sizeof(EFI_IP4_FRAGMENT_DATA), 0);
  EFI_IP4_TRANSMIT_DATA *TxData = Tx->TxData();
  UINT32 Total = 0;
  for (size_t Index = 0; Index < Tx->Fragments.size(); Index++) {
    TxData->FragmentTable[Index].FragmentLength = static_cast<UINT32>(Tx->Fragments[Index].size());
    TxData->FragmentTable[Index].FragmentBuffer = Tx->Fragments[Index].data();
    Total += static_cast<UINT32>(Tx->Fragments[Index].size());
  }
  TxData->FragmentCount = static_cast<UINT32>(Tx->Fragments.size());
  TxData->TotalDataLength = Total;
  Tx->Token.Event = Tx->Done.Event;
  // A pending transmit changes this to EFI_NOT_READY, so the tests can tell a queued token from a
  // finished one.
  Tx->Token.Status = EFI_SUCCESS;
  Tx->Token.Packet.TxData = TxData;
}

inline std::vector<NetTest::IPV4_VIEW> Ip4InstanceFixture::HeardIp() const {
  std::vector<NetTest::IPV4_VIEW> Packets;
  for (const NetTest::ETHERNET_VIEW &Frame : Peer->HeardOfType(NetTest::ETHER_TYPE_IP4)) {
    NetTest::IPV4_VIEW View;
    // Frames that do not parse as IPv4 are left out; the others keep the order in which the peer
    // heard them.
    if (NetTest::ParseIpv4(Frame.Payload, &View)) {
      Packets.push_back(View);
    }
  }
  return Packets;
}

inline size_t Ip4InstanceFixture::ArpChildren() const {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // Without any ARP child the search itself fails and there is no buffer to free, so the count is
  // 0.
  if (Bs->LocateHandleBuffer(ByProtocol, &gEfiArpProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS) {
    return 0;
  }
  Bs->FreePool(Handles);
  return Count;
}

} // namespace Ip4InstanceTesting
