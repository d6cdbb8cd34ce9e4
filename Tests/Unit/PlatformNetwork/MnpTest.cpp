// The managed network service: binding, configuration, filters, delivery to several children, recycling,
// cancel, transmit and the multicast mapping.
#include "NetworkFixture.h"
#include "NetworkInternal.h"

#include <HostedBoard.h>
#include <Library/DevicePathLib.h>

#include <cstring>

using namespace NetTest;

namespace {

// The two IPv4 addresses appear only in payload bytes. No station is configured with them, because
// this layer selects frames by Ethernet header alone.
constexpr IPV4 NIC_IP = Ip(192, 168, 7, 2);
constexpr IPV4 PEER_IP = Ip(192, 168, 7, 1);
// Belongs to neither the NIC nor the peer, so it can serve as a destination the NIC should ignore
// and as a source address the driver would not fill in by itself.
constexpr MAC OTHER_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x55};

// Each test gets one NIC and one scripted peer on the same segment. The peer puts frames on the
// wire or records what it hears, Advance moves the clock, and the tests then compare completion
// counts.
class MnpTest : public NetworkFixture {
protected:
  void SetUp() override {
    NetworkFixture::SetUp();
    Nic = AddNic();
    Peer = std::make_unique<ScriptedPeer>(Segment, PEER_MAC);
  }
  // The peer was built on the base fixture's segment, so it is released before the base tears
  // down.
  void TearDown() override {
    Peer.reset();
    NetworkFixture::TearDown();
  }

  // The driver knows a pending receive by the address of its token, so an RX must stay in place
  // and alive until the token has completed or been cancelled.
  struct RX {
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = {};
    SIGNAL_COUNTER Done;
  };
  // Posts or re-posts a receive. When a frame is already queued the token completes inside the
  // call, with no Advance needed. The ASSERTs here leave only this helper, so a failing post does
  // not end the calling test.
  void Post(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, RX *Rx) {
    // The event is made once per RX, so Done.Count keeps adding up over later posts. That is why
    // tests which reuse an RX expect 2 after its second completion.
    if (Rx->Done.Event == nullptr) {
      MakeCounter(&Rx->Done);
    }
    Rx->Token.Event = Rx->Done.Event;
    // Status and RxData are reset so that a value left from an earlier completion cannot pass for
    // the result of this one.
    Rx->Token.Status = EFI_NOT_READY;
    Rx->Token.Packet.RxData = nullptr;
    ASSERT_EQ(Mnp->Receive(Mnp, &Rx->Token), EFI_SUCCESS);
  }
  // Copies the data without the Ethernet header. It has to be called before the frame's
  // RecycleEvent is signalled, since the buffer goes back to the driver then; the copy stays good
  // afterwards.
  static BYTES Payload(const EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData) {
    const UINT8 *Data = static_cast<const UINT8 *>(RxData->PacketData);
    return BYTES(Data, Data + RxData->DataLength);
  }
  // The UDP checksum covers both IP addresses, so the datagram is built with the same pair as the
  // IPv4 header around it.
  static BYTES Ip4Payload(IPV4 Destination) {
    return Ipv4Packet({.Source = PEER_IP, .Destination = Destination, .Protocol = IP_PROTOCOL_UDP},
                      UdpDatagram(PEER_IP, Destination, 7, 7, BYTES{1, 2, 3}));
  }

  EFI_HANDLE Nic = nullptr;
  std::unique_ptr<ScriptedPeer> Peer;
};

TEST_F(MnpTest, ControllerCarriesTheStackAndADevicePathEndingInItsMac) {
  struct CASE {
    const char *Options;
    UINT16 Vlan;
  } Cases[] = {{",mac=02:00:00:00:00:21", 0}, {",mac=02:00:00:00:00:22,vlan=5", 5}};
  for (const CASE &Case : Cases) {
    EFI_HANDLE Controller = AddNic(Case.Options);
    VOID *Interface = nullptr;
    for (EFI_GUID *Guid : {&gEfiSimpleNetworkProtocolGuid, &gEfiManagedNetworkServiceBindingProtocolGuid,
                           &gEfiArpServiceBindingProtocolGuid}) {
      EXPECT_EQ(Bs->HandleProtocol(Controller, Guid, &Interface), EFI_SUCCESS) << Case.Options;
    }
    EFI_DEVICE_PATH_PROTOCOL *Node = DevicePathFromHandle(Controller);
    ASSERT_NE(Node, nullptr);
    EFI_DEVICE_PATH_PROTOCOL *Last = nullptr, *BeforeLast = nullptr;
    // A device path can only be walked forwards, so the last two nodes are remembered. With vlan=5
    // the path ends in MAC, VLAN and BeforeLast is the MAC node; without a VLAN it is Last.
    for (; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
      BeforeLast = Last;
      Last = Node;
    }
    EFI_DEVICE_PATH_PROTOCOL *MacNode = Case.Vlan != 0 ? BeforeLast : Last;
    ASSERT_NE(MacNode, nullptr);
    EXPECT_EQ(DevicePathType(MacNode), MESSAGING_DEVICE_PATH);
    EXPECT_EQ(DevicePathSubType(MacNode), MSG_MAC_ADDR_DP);
    MAC_ADDR_DEVICE_PATH MacPath;
    // Device path nodes are packed and may start at any byte, so the node is copied to an aligned
    // local before its fields are read.
    std::memcpy(&MacPath, MacNode, sizeof(MacPath));
    // The last byte is the one in which the two configured addresses differ, 0x21 against 0x22, so
    // it tells whether the node belongs to this controller.
    EXPECT_EQ(MacPath.MacAddress.Addr[5], Case.Vlan != 0 ? 0x22 : 0x21);
    if (Case.Vlan != 0) {
      VLAN_DEVICE_PATH VlanPath;
      std::memcpy(&VlanPath, Last, sizeof(VlanPath));
      EXPECT_EQ(DevicePathSubType(Last), MSG_VLAN_DP);
      EXPECT_EQ(VlanPath.VlanId, Case.Vlan);
    }
  }
}

TEST_F(MnpTest, UnconfiguredChildReportsNotStartedWithTheSnpMode) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic);
  ASSERT_NE(Mnp, nullptr);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  // Filled with a pattern so that the zero filter checked below can only come from the driver,
  // which has to write the structure even though it returns EFI_NOT_STARTED.
  std::memset(&Config, 0xA5, sizeof(Config));
  EFI_SIMPLE_NETWORK_MODE Mode = {};
  EXPECT_EQ(Mnp->GetModeData(Mnp, &Config, &Mode), EFI_NOT_STARTED);
  // The limit counts payload only. With the 14 header bytes checked below, the largest untagged
  // frame is 1514 bytes.
  EXPECT_EQ(Mode.MaxPacketSize, 1500u);
  EXPECT_EQ(Mode.HwAddressSize, 6u);
  EXPECT_EQ(Mode.MediaHeaderSize, 14u);
  EXPECT_EQ(MacOf(Mode.CurrentAddress), NIC_MAC);
  EXPECT_EQ(MacOf(Mode.BroadcastAddress), BROADCAST_MAC);
  EXPECT_TRUE(Mode.MediaPresent);
  EXPECT_EQ(Config.ProtocolTypeFilter, 0);

  EFI_MANAGED_NETWORK_CONFIG_DATA Wanted = Ip4Config();
  ASSERT_EQ(Mnp->Configure(Mnp, &Wanted), EFI_SUCCESS);
  EXPECT_EQ(Mnp->GetModeData(Mnp, &Config, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&Config, &Wanted, sizeof(Config)), 0);
  EXPECT_EQ(Mnp->GetModeData(nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A null configuration resets the child, which the next GetModeData shows by going back to
  // EFI_NOT_STARTED.
  EXPECT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_NOT_STARTED);
}

TEST_F(MnpTest, CallsOnAnUnconfiguredChildAreNotStarted) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic);
  RX Rx;
  MakeCounter(&Rx.Done);
  Rx.Token.Event = Rx.Done.Event;
  EFI_MAC_ADDRESS Group = EfiMacOf(MulticastMacOf(Ip(224, 0, 0, 1)));
  EFI_IP_ADDRESS GroupIp = {};
  EFI_MAC_ADDRESS Mac = {};
  EXPECT_EQ(Mnp->Receive(Mnp, &Rx.Token), EFI_NOT_STARTED);
  EXPECT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_NOT_STARTED);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_NOT_STARTED);
  // GroupIp is all zeros and so no multicast address, yet the expected answer is EFI_NOT_STARTED:
  // the child's state is judged before the argument.
  EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, &GroupIp, &Mac), EFI_NOT_STARTED);
  EFI_MANAGED_NETWORK_CONFIG_DATA Bad = Ip4Config();
  Bad.ProtocolTypeFilter = 0x05DC; // an 802.3 length
  // 0x05DC is 1500, and Ethernet II types begin at 0x0600, so no frame could carry this value as
  // its type.
  EXPECT_EQ(Mnp->Configure(Mnp, &Bad), EFI_INVALID_PARAMETER);
  // A refused Receive must leave the event alone. The count would show a token that was signalled
  // as well as rejected.
  EXPECT_EQ(Rx.Done.Count, 0u);
}

// Which child configuration takes which frame, and with which flags.
TEST_F(MnpTest, ReceiveFiltersSelectFramesAndSetTheFlags) {
  // The groups map to MAC addresses ending in 01:02:03 and 09:09:09, so joining the first cannot
  // let the second in by sharing an address.
  const MAC Group = MulticastMacOf(Ip(239, 1, 2, 3));
  const MAC OtherGroup = MulticastMacOf(Ip(239, 9, 9, 9));
  // The order matters: Expected has one entry per row, and the flag checks below go by index (1
  // broadcast, 2 and 3 multicast, 4 foreign unicast). Add new frames at the end and widen Expected
  // with them.
  struct FRAME {
    const char *Name;
    MAC Destination;
    UINT16 Type;
  } Frames[] = {
      {"unicast", NIC_MAC, ETHER_TYPE_IP4},         {"broadcast", BROADCAST_MAC, ETHER_TYPE_IP4},
      {"joined group", Group, ETHER_TYPE_IP4},      {"other group", OtherGroup, ETHER_TYPE_IP4},
      {"foreign unicast", OTHER_MAC, ETHER_TYPE_IP4}, {"other type", NIC_MAC, 0x88B5},
  };
  // Type 0 takes any protocol type. The promiscuous case still refuses the last frame, because
  // promiscuous mode lifts the address filter but not the type filter.
  struct CASE {
    const char *Name;
    UINT16 Type;
    bool Unicast, Multicast, Broadcast, Promiscuous;
    bool Expected[6];
  } Cases[] = {
      {"unicast only", ETHER_TYPE_IP4, true, false, false, false, {true, false, false, false, false, false}},
      {"broadcast only", ETHER_TYPE_IP4, false, false, true, false, {false, true, false, false, false, false}},
      {"multicast only", ETHER_TYPE_IP4, false, true, false, false, {false, false, true, false, false, false}},
      {"all types", 0, true, false, false, false, {true, false, false, false, false, true}},
      {"promiscuous", ETHER_TYPE_IP4, false, false, false, true, {true, true, true, true, true, false}},
      {"nothing", ETHER_TYPE_IP4, false, false, false, false, {false, false, false, false, false, false}},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Each case has a child of its own, destroyed at the end of the loop, so no joined group,
    // queued frame or setting carries over to the next case.
    EFI_HANDLE Child = nullptr;
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic, &Child);
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = {};
    Config.ProtocolTypeFilter = Case.Type;
    Config.EnableUnicastReceive = Case.Unicast;
    Config.EnableMulticastReceive = Case.Multicast;
    Config.EnableBroadcastReceive = Case.Broadcast;
    Config.EnablePromiscuousReceive = Case.Promiscuous;
    ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
    // Enabling multicast is not enough by itself. Only a joined group is taken, which is why
    // "other group" is expected to fail in the multicast case.
    if (Case.Multicast) {
      EFI_MAC_ADDRESS Join = EfiMacOf(Group);
      ASSERT_EQ(Mnp->Groups(Mnp, TRUE, &Join), EFI_SUCCESS);
    }
    for (size_t Index = 0; Index < std::size(Frames); Index++) {
      SCOPED_TRACE(Frames[Index].Name);
      RX Rx;
      Post(Mnp, &Rx);
      // The IP destination inside is the same for every frame, including those sent to other MAC
      // addresses, so the outcome can depend only on the Ethernet header.
      Peer->SendEthernet(Frames[Index].Destination, Frames[Index].Type, Ip4Payload(NIC_IP));
      Advance(MNP_TICK);
      EXPECT_EQ(Rx.Done.Count, Case.Expected[Index] ? 1u : 0u);
      if (Rx.Done.Count == 1) {
        EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Rx.Token.Packet.RxData;
        EXPECT_EQ(Rx.Token.Status, EFI_SUCCESS);
        // In the promiscuous case the first five frames all arrive, but the flags still describe
        // the address: broadcast and both groups keep their own flag, and PromiscuousFlag is set
        // only for the foreign unicast.
        EXPECT_EQ(RxData->BroadcastFlag, Index == 1);
        EXPECT_EQ(RxData->MulticastFlag, Index == 2 || Index == 3);
        EXPECT_EQ(RxData->PromiscuousFlag, Index == 4);
        EXPECT_EQ(RxData->ProtocolType, Frames[Index].Type);
        EXPECT_EQ(RxData->HeaderLength, 14u);
        EXPECT_EQ(RxData->AddressLength, 6u);
        EXPECT_EQ(RxData->PacketLength, RxData->HeaderLength + RxData->DataLength);
        EXPECT_EQ(Payload(RxData), Ip4Payload(NIC_IP));
        EXPECT_EQ(std::memcmp(RxData->SourceAddress, PEER_MAC.data(), 6), 0);
        // Signalling RecycleEvent hands the buffer back to the driver, so it comes after the last
        // read of RxData.
        EXPECT_EQ(Bs->SignalEvent(RxData->RecycleEvent), EFI_SUCCESS);
      } else {
        // Rx goes out of scope with this iteration, so a token that took no frame must be
        // withdrawn first. Success here also proves that it was still pending.
        EXPECT_EQ(Mnp->Cancel(Mnp, &Rx.Token), EFI_SUCCESS);
      }
      Bs->CloseEvent(Rx.Done.Event);
    }
    EXPECT_EQ(DestroyChild(Nic, &gEfiManagedNetworkServiceBindingProtocolGuid, Child), EFI_SUCCESS);
  }
}

TEST_F(MnpTest, OneFrameReachesEveryChildThatTakesItAndStaysUntilRecycled) {
  EFI_MANAGED_NETWORK_PROTOCOL *First = MnpChild(Nic);
  EFI_MANAGED_NETWORK_PROTOCOL *Second = MnpChild(Nic);
  EFI_MANAGED_NETWORK_PROTOCOL *Arp = MnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config();
  ASSERT_EQ(First->Configure(First, &Config), EFI_SUCCESS);
  ASSERT_EQ(Second->Configure(Second, &Config), EFI_SUCCESS);
  // The same variable is changed and passed on again. First and Second are expected to go on
  // filtering for IPv4 as they were configured.
  Config.ProtocolTypeFilter = ETHER_TYPE_ARP;
  ASSERT_EQ(Arp->Configure(Arp, &Config), EFI_SUCCESS);
  RX A, B, C;
  Post(First, &A);
  Post(Second, &B);
  Post(Arp, &C);
  BYTES Sent = Ip4Payload(Ip(255, 255, 255, 255));
  Peer->SendEthernet(BROADCAST_MAC, ETHER_TYPE_IP4, Sent);
  Advance(MNP_TICK);
  ASSERT_EQ(A.Done.Count, 1u);
  ASSERT_EQ(B.Done.Count, 1u);
  EXPECT_EQ(C.Done.Count, 0u);
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxA = A.Token.Packet.RxData, *RxB = B.Token.Packet.RxData;
  // Each child gets its own receive data and recycle event for the one frame, so it can release
  // its part without asking the other.
  EXPECT_NE(RxA, RxB);
  EXPECT_NE(RxA->RecycleEvent, RxB->RecycleEvent);
  // More traffic and one child's recycle must not touch the other's frame.
  Peer->SendEthernet(BROADCAST_MAC, ETHER_TYPE_IP4, BYTES(100, 0xEE));
  Advance(MNP_TICK);
  EXPECT_EQ(Bs->SignalEvent(RxA->RecycleEvent), EFI_SUCCESS);
  EXPECT_EQ(Payload(RxB), Sent);
  EXPECT_EQ(Bs->SignalEvent(RxB->RecycleEvent), EFI_SUCCESS);
  // The queued second frame goes to the next tokens, oldest first.
  Post(First, &A);
  // The count goes from 1 to 2 without an Advance, because the queued frame completes the token
  // within the post.
  EXPECT_EQ(A.Done.Count, 2u);
  EXPECT_EQ(Payload(A.Token.Packet.RxData), BYTES(100, 0xEE));
  EXPECT_EQ(Bs->SignalEvent(A.Token.Packet.RxData->RecycleEvent), EFI_SUCCESS);
  // A null token cancels everything pending on the child. C took neither broadcast because of its
  // type filter, so this abort is its first completion.
  EXPECT_EQ(Arp->Cancel(Arp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(C.Done.Count, 1u);
  EXPECT_EQ(C.Token.Status, EFI_ABORTED);
}

TEST_F(MnpTest, CancelCompletesTheTokenWithAbortedBeforeItReturns) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  RX One, Two, Three;
  Post(Mnp, &One);
  Post(Mnp, &Two);
  Post(Mnp, &Three);
  // Called directly rather than through Post, which would reset the token's fields and assert
  // success. A token still pending cannot be queued twice.
  EXPECT_EQ(Mnp->Receive(Mnp, &One.Token), EFI_ACCESS_DENIED);
  // The middle one of three is cancelled, to show that the token is found by address and that its
  // neighbours stay pending.
  EXPECT_EQ(Mnp->Cancel(Mnp, &Two.Token), EFI_SUCCESS);
  // Checked without moving the clock: the event must have been signalled by the time Cancel
  // returns.
  EXPECT_EQ(Two.Done.Count, 1u);
  EXPECT_EQ(Two.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Mnp->Cancel(Mnp, &Two.Token), EFI_NOT_FOUND);
  EXPECT_EQ(One.Done.Count, 0u);
  // Completes One and Three. Two has already completed and must not be signalled again, so its
  // count stays at 1.
  EXPECT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(One.Done.Count, 1u);
  EXPECT_EQ(Three.Done.Count, 1u);
  EXPECT_EQ(Two.Done.Count, 1u);
  EXPECT_EQ(Three.Token.Status, EFI_ABORTED);
  // A reset aborts what is left; a destroyed child too.
  Post(Mnp, &One);
  EXPECT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  // The first completion came from the cancel above and the second from the reset.
  EXPECT_EQ(One.Done.Count, 2u);
  EXPECT_EQ(One.Token.Status, EFI_ABORTED);
}

TEST_F(MnpTest, DestroyingAChildAbortsItsTokens) {
  EFI_HANDLE Child = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic, &Child);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  RX Rx;
  Post(Mnp, &Rx);
  EXPECT_EQ(DestroyChild(Nic, &gEfiManagedNetworkServiceBindingProtocolGuid, Child), EFI_SUCCESS);
  EXPECT_EQ(Rx.Done.Count, 1u);
  EXPECT_EQ(Rx.Token.Status, EFI_ABORTED);
  // The protocol left the handle with the child, so a second destroy finds nothing to act on. Mnp
  // must not be used from here on either.
  EXPECT_EQ(DestroyChild(Nic, &gEfiManagedNetworkServiceBindingProtocolGuid, Child), EFI_UNSUPPORTED);
  EXPECT_EQ(DestroyChild(Nic, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MnpTest, TransmitBuildsTheHeaderOrSendsTheCallersAndCompletesOnce) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  BYTES Datagram = Ip4Payload(PEER_IP);
  // The source and type differ from what the driver would write itself, so a header that was
  // rebuilt instead of passed through would show on the wire.
  BYTES Header = EthernetFrame(PEER_MAC, OTHER_MAC, 0x1234, {});
  // A split of 0 means one fragment holding everything. 9 falls inside the IPv4 header, and 5
  // falls inside the caller's 14-byte Ethernet header, so that header has to be gathered from two
  // fragments.
  struct CASE {
    const char *Name;
    bool CallerHeader;
    size_t Split; // bytes in the first fragment
  } Cases[] = {{"built header, one fragment", false, 0}, {"built header, two fragments", false, 9},
               {"caller's header", true, 5}};
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Peer->Clear();
    BYTES Bytes = Case.CallerHeader ? Header : BYTES{};
    Bytes.insert(Bytes.end(), Datagram.begin(), Datagram.end());
    size_t Split = Case.Split == 0 ? Bytes.size() : Case.Split;
    EFI_MAC_ADDRESS Destination = EfiMacOf(PEER_MAC);
    // FragmentTable is declared with a single element. More, placed directly behind Data, supplies
    // the second one, so nothing may be put between the two.
    struct {
      EFI_MANAGED_NETWORK_TRANSMIT_DATA Data;
      EFI_MANAGED_NETWORK_FRAGMENT_DATA More;
    } Tx = {};
    Tx.Data.DestinationAddress = Case.CallerHeader ? nullptr : &Destination;
    Tx.Data.ProtocolType = ETHER_TYPE_IP4;
    // HeaderLength and DataLength together must equal the sum of the fragment lengths: 14 plus the
    // datagram with the caller's header, 0 plus the datagram otherwise.
    Tx.Data.HeaderLength = Case.CallerHeader ? 14 : 0;
    Tx.Data.DataLength = static_cast<UINT32>(Datagram.size());
    Tx.Data.FragmentCount = Split == Bytes.size() ? 1 : 2;
    Tx.Data.FragmentTable[0] = {static_cast<UINT32>(Split), Bytes.data()};
    // With one fragment this entry has length 0 and points to the end of the bytes. FragmentCount
    // is 1 then, so the entry is not part of the request.
    Tx.More = {static_cast<UINT32>(Bytes.size() - Split), Bytes.data() + Split};
    SIGNAL_COUNTER Done;
    MakeCounter(&Done);
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = {Done.Event, EFI_NOT_READY, {}};
    Token.Packet.TxData = &Tx.Data;
    ASSERT_EQ(Mnp->Transmit(Mnp, &Token), EFI_SUCCESS);
    Advance(MNP_TICK);
    EXPECT_EQ(Done.Count, 1u);
    EXPECT_EQ(Token.Status, EFI_SUCCESS);
    ASSERT_EQ(Peer->Heard().size(), 1u);
    ETHERNET_VIEW Frame;
    ASSERT_TRUE(ParseEthernet(Peer->Heard()[0], &Frame));
    EXPECT_EQ(Frame.Destination, PEER_MAC);
    EXPECT_EQ(Frame.Source, Case.CallerHeader ? OTHER_MAC : NIC_MAC);
    // ProtocolType is IPv4 in every case, so 0x1234 on the wire means that the caller's header won
    // over the field.
    EXPECT_EQ(Frame.EtherType, Case.CallerHeader ? 0x1234 : ETHER_TYPE_IP4);
    EXPECT_EQ(Frame.Payload, Datagram);
    Bs->CloseEvent(Done.Event);
  }
}

TEST_F(MnpTest, MalformedTransmitsAreRefused) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  BYTES Data(64, 0x11);
  BYTES Big(1501, 0x22);
  EFI_MAC_ADDRESS Destination = EfiMacOf(PEER_MAC);
  SIGNAL_COUNTER Done;
  MakeCounter(&Done);
  // Each row breaks one rule and keeps the rest. "Lengths disagree" has 60 + 0 against a fragment
  // of 64, while "odd header length" adds up (50 + 13 = 63), so only the 13 can be the reason for
  // the refusal.
  struct CASE {
    const char *Name;
    EFI_MAC_ADDRESS *Destination;
    UINT32 DataLength;
    UINT16 HeaderLength;
    UINT16 FragmentCount;
    UINT32 FragmentLength;
    VOID *Buffer;
  } Cases[] = {
      {"no destination and no header", nullptr, 64, 0, 1, 64, Data.data()},
      {"no fragments", &Destination, 64, 0, 0, 64, Data.data()},
      {"lengths disagree", &Destination, 60, 0, 1, 64, Data.data()},
      {"empty fragment", &Destination, 0, 0, 1, 0, Data.data()},
      {"null fragment", &Destination, 64, 0, 1, 64, nullptr},
      {"odd header length", &Destination, 50, 14 - 1, 1, 63, Data.data()},
      {"beyond the MTU", &Destination, 1501, 0, 1, 1501, Big.data()},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx = {};
    Tx.DestinationAddress = Case.Destination;
    Tx.ProtocolType = ETHER_TYPE_IP4;
    Tx.DataLength = Case.DataLength;
    Tx.HeaderLength = Case.HeaderLength;
    Tx.FragmentCount = Case.FragmentCount;
    Tx.FragmentTable[0] = {Case.FragmentLength, Case.Buffer};
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = {Done.Event, EFI_NOT_READY, {}};
    Token.Packet.TxData = &Tx;
    EXPECT_EQ(Mnp->Transmit(Mnp, &Token), EFI_INVALID_PARAMETER);
  }
  // This token has neither an event nor transmit data.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN NoEvent = {};
  EXPECT_EQ(Mnp->Transmit(Mnp, &NoEvent), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mnp->Transmit(Mnp, nullptr), EFI_INVALID_PARAMETER);
  // Gives a request that was refused but queued anyway the time to show up, as a signal or as a
  // frame at the peer.
  Advance(MNP_TICK);
  EXPECT_EQ(Done.Count, 0u);
  EXPECT_TRUE(Peer->Heard().empty());
}

TEST_F(MnpTest, VlanControllerTagsWhatItSendsAndTakesOnlyItsOwnVlan) {
  EFI_HANDLE Tagged = AddNic(",mac=02:00:00:00:00:31,vlan=42");
  const MAC TaggedMac = {0x02, 0, 0, 0, 0, 0x31};
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Tagged);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  BYTES Datagram(1496, 0x5A); // the most a tagged frame carries below the MTU
  EFI_MAC_ADDRESS Destination = EfiMacOf(PEER_MAC);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx = {};
  Tx.DestinationAddress = &Destination;
  Tx.ProtocolType = ETHER_TYPE_IP4;
  Tx.DataLength = static_cast<UINT32>(Datagram.size());
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {Tx.DataLength, Datagram.data()};
  SIGNAL_COUNTER Done;
  MakeCounter(&Done);
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = {Done.Event, EFI_NOT_READY, {}};
  Token.Packet.TxData = &Tx;
  ASSERT_EQ(Mnp->Transmit(Mnp, &Token), EFI_SUCCESS);
  // Checked without an Advance: the frame has to be on the wire when Transmit returns.
  ASSERT_EQ(Peer->Heard().size(), 1u);
  // 14 header bytes, 4 tag bytes and 1496 of data make 1514, the same size as the largest untagged
  // frame.
  EXPECT_EQ(Peer->Heard()[0].size(), 1514u);
  ETHERNET_VIEW Frame;
  ASSERT_TRUE(ParseEthernet(Peer->Heard()[0], &Frame));
  EXPECT_EQ(Frame.VlanId, std::optional<UINT16>(42));
  EXPECT_EQ(Frame.EtherType, ETHER_TYPE_IP4);
  EXPECT_EQ(Frame.Payload, Datagram);

  // The controller's own VLAN, a foreign one and an untagged frame. The last is refused too,
  // although it is addressed to this very MAC.
  struct CASE {
    std::optional<UINT16> Vlan;
    bool Taken;
  } Cases[] = {{42, true}, {7, false}, {std::nullopt, false}};
  for (const CASE &Case : Cases) {
    RX Rx;
    Post(Mnp, &Rx);
    // A full 1500 bytes of payload, so the tagged frame is 1518 bytes, 4 more than the one sent
    // above. The tag must not count against the receive limit.
    Peer->Send(EthernetFrame(TaggedMac, PEER_MAC, ETHER_TYPE_IP4, BYTES(1500, 0x77), Case.Vlan));
    Advance(MNP_TICK);
    ASSERT_EQ(Rx.Done.Count, Case.Taken ? 1u : 0u);
    if (Case.Taken) {
      EXPECT_EQ(Rx.Token.Packet.RxData->ProtocolType, ETHER_TYPE_IP4);
      EXPECT_EQ(Payload(Rx.Token.Packet.RxData), BYTES(1500, 0x77));
      EXPECT_EQ(Bs->SignalEvent(Rx.Token.Packet.RxData->RecycleEvent), EFI_SUCCESS);
    } else {
      EXPECT_EQ(Mnp->Cancel(Mnp, &Rx.Token), EFI_SUCCESS);
    }
  }
}

TEST_F(MnpTest, RuntAndOversizeFramesAreDropped) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config();
  // With no type filter, the length alone decides whether a frame is taken.
  Config.ProtocolTypeFilter = 0;
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  BYTES Header = EthernetFrame(NIC_MAC, PEER_MAC, ETHER_TYPE_IP4, {});
  struct CASE {
    const char *Name;
    size_t Length;
    bool Taken;
  } Cases[] = {{"shorter than a header", 13, false}, {"bare header", 14, true},     {"short, unpadded", 42, true},
               {"largest", 1514, true},              {"one byte over", 1515, false}, {"jumbo", 9000, false}};
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    BYTES Frame = Header;
    // The 14-byte header is cut or extended to the wanted size: 13 loses the last byte of the
    // type, 14 leaves no payload, and 42 adds 28 filler bytes.
    Frame.resize(Case.Length, 0x33);
    RX Rx;
    Post(Mnp, &Rx);
    Peer->Send(Frame);
    Advance(MNP_TICK);
    ASSERT_EQ(Rx.Done.Count, Case.Taken ? 1u : 0u);
    if (Case.Taken) {
      // PacketLength includes the header and no padding, so the 42-byte frame must be reported as
      // 42.
      EXPECT_EQ(Rx.Token.Packet.RxData->PacketLength, Case.Length);
      EXPECT_EQ(Bs->SignalEvent(Rx.Token.Packet.RxData->RecycleEvent), EFI_SUCCESS);
    } else {
      EXPECT_EQ(Mnp->Cancel(Mnp, &Rx.Token), EFI_SUCCESS);
    }
  }
}

TEST_F(MnpTest, QueuedFramesAgeOutAndAResetFlushesThem) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config();
  Config.ReceivedQueueTimeoutValue = 50000; // 50 ms
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, BYTES{1});
  // The first tick brings the frame into the child's queue, as no token is waiting. The ten after
  // it carry the frame past its time-out.
  Advance(MNP_TICK);
  Advance(10 * MNP_TICK);
  RX Rx;
  Post(Mnp, &Rx);
  EXPECT_EQ(Rx.Done.Count, 0u) << "a frame older than the queue time-out was delivered";
  EXPECT_EQ(Mnp->Cancel(Mnp, &Rx.Token), EFI_SUCCESS);

  // A time-out of 0 turns ageing off, so only the flush can make the next frame disappear.
  Config.ReceivedQueueTimeoutValue = 0;
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, BYTES{2});
  Advance(MNP_TICK);
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS); // FlushQueuesOnReset
  Post(Mnp, &Rx);
  EXPECT_EQ(Rx.Done.Count, 1u) << "the cancelled token only";
  // Rx is still pending from the post above. Configuring again without the flush must leave it in
  // place, so the next frame completes it: the count goes from 1, the earlier cancel, to 2.
  Config.FlushQueuesOnReset = FALSE;
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, BYTES{3});
  Advance(MNP_TICK);
  EXPECT_EQ(Rx.Done.Count, 2u);
  EXPECT_EQ(Payload(Rx.Token.Packet.RxData), BYTES{3});
  EXPECT_EQ(Bs->SignalEvent(Rx.Token.Packet.RxData->RecycleEvent), EFI_SUCCESS);
}

// A child that posts no tokens keeps only the newest frames: each one past the cap pushes out the oldest, which
// the SNP counts as dropped, and a longer flood costs no more pool than a full queue.
TEST_F(MnpTest, AFloodIntoAChildWithoutTokensKeepsTheNewestFramesInBoundedPool) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config(); // frames never age out
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Nic, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp)), EFI_SUCCESS);
  // Resets the counters, so the drops counted below start from zero.
  ASSERT_EQ(Snp->Statistics(Snp, TRUE, nullptr, nullptr), EFI_SUCCESS);
  UINT32 Sent = 0;
  // Each frame carries its running number, high byte first: number 300 is sent as 0x01, 0x2C. Sent
  // runs on over both calls, so the numbers also tell which frames survived. A tick after each 32
  // frames keeps them from piling up ahead of the child's queue.
  auto Flood = [&](UINT32 Count) {
    for (UINT32 Index = 0; Index < Count; Index++, Sent++) {
      Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, BYTES{UINT8(Sent >> 8), UINT8(Sent)});
      if (Index % 32 == 31) {
        Advance(MNP_TICK);
      }
    }
    Advance(MNP_TICK);
  };
  auto Dropped = [&]() {
    EFI_NETWORK_STATISTICS Statistics = {};
    UINTN Size = sizeof(Statistics);
    EXPECT_EQ(Snp->Statistics(Snp, FALSE, &Size, &Statistics), EFI_SUCCESS);
    return Statistics.RxDroppedFrames;
  };
  Flood(MNP_MAX_RECEIVED_QUEUE + 40);
  EXPECT_EQ(Dropped(), 40u);
  // Taken once the queue is full. From here each new frame replaces an old one, so the pool in use
  // should stay level.
  const UINTN Pool = HostedPoolOutstanding();
  Flood(4 * MNP_MAX_RECEIVED_QUEUE);
  EXPECT_EQ(HostedPoolOutstanding(), Pool) << "a full queue must not grow";
  // In total 5 times the cap plus 40 frames were sent and one cap's worth is still queued, so 4
  // times the cap plus 40 were dropped.
  EXPECT_EQ(Dropped(), Sent - MNP_MAX_RECEIVED_QUEUE);

  // The tokens get the newest frames, oldest of them first, and nothing after them.
  RX Rx;
  // Starts at the oldest surviving number. Each post completes at once from the queue, so the loop
  // needs no Advance.
  for (UINT32 Index = Sent - MNP_MAX_RECEIVED_QUEUE; Index < Sent; Index++) {
    Post(Mnp, &Rx);
    ASSERT_EQ(Payload(Rx.Token.Packet.RxData), (BYTES{UINT8(Index >> 8), UINT8(Index)}));
    EXPECT_EQ(Bs->SignalEvent(Rx.Token.Packet.RxData->RecycleEvent), EFI_SUCCESS);
  }
  EXPECT_EQ(Rx.Done.Count, MNP_MAX_RECEIVED_QUEUE);
  // The queue is empty now, so this token stays pending and the count does not move.
  Post(Mnp, &Rx);
  EXPECT_EQ(Rx.Done.Count, MNP_MAX_RECEIVED_QUEUE);
  EXPECT_EQ(Mnp->Cancel(Mnp, &Rx.Token), EFI_SUCCESS);
  // Draining the queue must give its memory back, not merely keep it for later frames.
  EXPECT_LT(HostedPoolOutstanding(), Pool);
}

// The ARP service's own child keeps background polling on, so Poll is what a child needs for "now".
TEST_F(MnpTest, PollTakesWaitingFramesAtOnce) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config();
  // Turns off this child's own timer polling. The clock must still not be advanced between the
  // send and the Poll below, or the other child's polling could bring the frame in first.
  Config.DisableBackgroundPolling = TRUE;
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  RX Rx;
  Post(Mnp, &Rx);
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_NOT_READY);
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, BYTES{9});
  EXPECT_EQ(Rx.Done.Count, 0u);
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  EXPECT_EQ(Rx.Done.Count, 1u);
  // The event is read out beforehand because RxData belongs to the driver again after the first
  // signal.
  EFI_EVENT Recycle = Rx.Token.Packet.RxData->RecycleEvent;
  EXPECT_EQ(Bs->SignalEvent(Recycle), EFI_SUCCESS);
  EXPECT_EQ(Bs->SignalEvent(Recycle), EFI_INVALID_PARAMETER)
      << "a recycled frame's event must be gone";
  EXPECT_EQ(Mnp->Poll(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MnpTest, McastIpToMacMapsTheLow23Bits) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  // Only the low 7 bits of the second octet survive: 255 becomes 0x7F and 128 becomes 0x00. The
  // two refused addresses lie outside the multicast range, whose first octet runs from 224 to 239.
  struct CASE {
    IPV4 Group;
    EFI_STATUS Status;
    MAC Mac;
  } Cases[] = {
      {Ip(224, 0, 0, 1), EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}},
      {Ip(239, 255, 255, 250), EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA}},
      {Ip(224, 128, 1, 2), EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x00, 0x01, 0x02}},
      {Ip(192, 168, 1, 1), EFI_INVALID_PARAMETER, {}},
      {Ip(240, 0, 0, 1), EFI_INVALID_PARAMETER, {}},
  };
  for (const CASE &Case : Cases) {
    EFI_IP_ADDRESS Address = {};
    Address.v4 = EfiIpOf(Case.Group);
    EFI_MAC_ADDRESS Mac = {};
    EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, &Address, &Mac), Case.Status) << IpText(Case.Group);
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(MacOf(Mac), Case.Mac) << IpText(Case.Group);
    }
  }
  EFI_IP_ADDRESS Six = {};
  // IPv6 groups map differently: 33:33 followed by the last four address bytes, here FF 00 00 01.
  Six.v6 = {{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0x00, 0x00, 0x01}};
  EFI_MAC_ADDRESS Mac = {};
  EXPECT_EQ(Mnp->McastIpToMac(Mnp, TRUE, &Six, &Mac), EFI_SUCCESS);
  EXPECT_EQ(MacOf(Mac), (MAC{0x33, 0x33, 0xFF, 0x00, 0x00, 0x01}));
  EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, nullptr, &Mac), EFI_INVALID_PARAMETER);
}

TEST_F(MnpTest, GroupsJoinAndLeavePerChild) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  EFI_MAC_ADDRESS Group = EfiMacOf(MulticastMacOf(Ip(224, 0, 0, 22)));
  EFI_MAC_ADDRESS Unicast = EfiMacOf(PEER_MAC);
  EFI_MAC_ADDRESS Broadcast = EfiMacOf(BROADCAST_MAC);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_ALREADY_STARTED);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Unicast), EFI_INVALID_PARAMETER);
  // The broadcast address has the group bit set like a multicast one, so it needs a refusal of its
  // own.
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Broadcast), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, nullptr), EFI_INVALID_PARAMETER);
  // The station is the NIC's end of the segment, and its list shows which groups reached the
  // hardware filter. One entry means that the repeated and the invalid joins added nothing.
  std::shared_ptr<HostedSegmentEndpoint> Station = HostedNicEndpoint(Nic);
  ASSERT_EQ(Station->Multicast.size(), 1u);
  EXPECT_EQ(MacOf(Station->Multicast[0]), MacOf(Group));
  EXPECT_EQ(Mnp->Groups(Mnp, FALSE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Groups(Mnp, FALSE, &Group), EFI_NOT_FOUND);
  EXPECT_TRUE(Station->Multicast.empty());
  Config.EnableMulticastReceive = FALSE;
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  // The child is configured here, but without multicast reception it gets the same status as one
  // that is not.
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_NOT_STARTED);
}

TEST_F(MnpTest, APulledCableShowsInTheModeAndStopsTraffic) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  std::shared_ptr<HostedSegmentEndpoint> Station = HostedNicEndpoint(Nic);
  EFI_SIMPLE_NETWORK_MODE Mode = {};
  Station->SetMediaPresent(false);
  ASSERT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_FALSE(Mode.MediaPresent);
  RX Rx;
  Post(Mnp, &Rx);
  // Sent while the cable is out, so it must be lost and not held back: the first frame to complete
  // the token later carries 2, not 1.
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, BYTES{1});
  Advance(MNP_TICK);
  EXPECT_EQ(Rx.Done.Count, 0u);
  Station->SetMediaPresent(true);
  // Mode is a local copy, so it has to be fetched again to show the change.
  ASSERT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_TRUE(Mode.MediaPresent);
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, BYTES{2});
  Advance(MNP_TICK);
  ASSERT_EQ(Rx.Done.Count, 1u);
  EXPECT_EQ(Payload(Rx.Token.Packet.RxData), BYTES{2});
  EXPECT_EQ(Bs->SignalEvent(Rx.Token.Packet.RxData->RecycleEvent), EFI_SUCCESS);
}

TEST_F(MnpTest, TheBoardPollDeliversWhileTheCoreWaits) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Nic);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config();
  Config.DisableBackgroundPolling = TRUE;
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  // A plain event without a notify function, because WaitForEvent refuses events of the
  // notify-signal type that Post creates.
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = {Event, EFI_NOT_READY, {}};
  ASSERT_EQ(Mnp->Receive(Mnp, &Token), EFI_SUCCESS);
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, BYTES{4});
  // A preset other than 0, so that the index checked below must have been written by WaitForEvent.
  UINTN Index = 99;
  // Neither Poll nor Advance is called after the send, so the frame can only come in while the
  // core is waiting here.
  EXPECT_EQ(Bs->WaitForEvent(1, &Event, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Bs->SignalEvent(Token.Packet.RxData->RecycleEvent), EFI_SUCCESS);
  Bs->CloseEvent(Event);
}

TEST_F(MnpTest, ControllersComeAndGoWithChildrenStillOpen) {
  EFI_HANDLE Extra = AddNic(",mac=02:00:00:00:00:41");
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = MnpChild(Extra);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = Ip4Config();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  RX Rx;
  Post(Mnp, &Rx);
  // Broadcast, because this controller has a MAC address of its own and would not take a frame
  // sent to NIC_MAC.
  Peer->SendEthernet(BROADCAST_MAC, ETHER_TYPE_IP4, BYTES{5});
  Advance(MNP_TICK);
  ASSERT_EQ(Rx.Done.Count, 1u);
  // Nobody recycles this one: it goes with the controller.
  Post(Mnp, &Rx);
  // Removing the controller must end the pending token as well: the second completion is the
  // abort.
  EXPECT_EQ(HostedNicRemove(Extra), EFI_SUCCESS);
  EXPECT_EQ(Rx.Done.Count, 2u);
  EXPECT_EQ(Rx.Token.Status, EFI_ABORTED);
  VOID *Interface = nullptr;
  // Any failure will do, since either the protocol or the handle itself may be gone.
  EXPECT_NE(Bs->HandleProtocol(Extra, &gEfiSimpleNetworkProtocolGuid, &Interface), EFI_SUCCESS);
}

} // namespace
