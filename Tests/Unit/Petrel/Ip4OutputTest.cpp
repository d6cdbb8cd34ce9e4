// The output path on the real core, over the platform's MNP and ARP on a virtual segment with scripted peers: the
// headers on the wire, fragments and their order, next hops, identification and the one completion; what a
// refusal after IPsec replaced the data gives back; a child's datagrams under the timeout tick and Cancel.
#include "Ip4Output.h"
#include "Ip4AddressRules.h"
#include "Ip4Driver.h"
#include "Ip4If.h"
#include "Ip4Impl.h"
#include "Ip4Input.h"
#include "Ip4LinkFixture.h"
#include "Ip4Option.h"
#include "Ip4Route.h"

#include <HostedBoard.h>
#include <IpSecTestService.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <NetFrames.h>
#include <ScriptedPeer.h>
#include <Uefi/Protocol/ManagedNetwork.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

using namespace NetTest;

// Until the driver is linked in: the counter. The IPsec hook is the real one; with no IPsec service made
// available it leaves every datagram alone.
__attribute__((weak)) UINT16 Ip4Identification = 0;

namespace {

// The router is a second peer beside the fixture's Peer, so the Ethernet destination of a frame
// tells which of the two next hops was chosen.
constexpr MAC ROUTER_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x98};
constexpr IPV4 ROUTER_IP = Ip(10, 9, 0, 3);
constexpr IPV4 REMOTE_IP = Ip(192, 168, 50, 7);
// 1480 is 185 * 8, so a full fragment after a header without options needs no rounding down to the
// 8-byte offset unit.
constexpr UINT32 MAX_PACKET = 1480; // Ethernet's 1500 less the fixed header

// Packet is kept for comparing pointers only: RecordDone gives up its reference right after
// recording, so the buffer must not be read through it.
struct DONE {
  IP4_CHILD_INSTANCE *Instance;
  NET_BUFFER *Packet;
  EFI_STATUS Status;
  VOID *Context;
};
// The completion is a plain function and cannot reach the fixture, hence a global. SetUp empties
// it, and the tests that loop over several sends empty it again for each one.
std::vector<DONE> gDone;

// On success the packet belongs to the output path until this callback releases it. After an error
// the callback must not run, and the test releases the packet itself; doing both would release it
// twice.
VOID RecordDone(IN IP4_CHILD_INSTANCE *Instance, IN NET_BUFFER *Packet, IN EFI_STATUS IoStatus, IN UINT32,
                IN VOID *Context) {
  gDone.push_back({Instance, Packet, IoStatus, Context});
  NetBufferRelease(Packet);
}

// The bytes are copied as they stand, without a swap, so the header handed to the output path
// holds its addresses in the same order as the IPV4 constants.
VOID SetAddress(EFI_IPv4_ADDRESS &Field, IP4_ADDR Value) { std::memcpy(&Field, &Value, sizeof(Value)); }

// Index * 7 alone repeats every 256 bytes; the added Index / 251 breaks that period. Byte 0 is 0
// while byte 256 is 1792 + 1, which is 1 modulo 256, so a fragment cut at a wrong offset shows up
// in the comparison.
BYTES Pattern(size_t Length) {
  BYTES Out(Length);
  for (size_t Index = 0; Index < Length; Index++) {
    Out[Index] = static_cast<UINT8>(Index * 7 + Index / 251);
  }
  return Out;
}

// A payload-only packet with the head room the output path expects.
NET_BUFFER *PacketOf(const BYTES &Payload) {
  NET_BUFFER *Packet = NetBufferAllocate(static_cast<UINT32>(Payload.size()) + IP4_MAX_HEADLEN);
  // The reserve has to come while the packet is still empty: it moves the start of the data behind
  // the head room, and the payload is then appended at the tail (FALSE) without using up that
  // room.
  NetBufferReserve(Packet, IP4_MAX_HEADLEN);
  UINT8 *Space = NetBufferAllocateSpace(Packet, static_cast<UINT32>(Payload.size()), FALSE);
  std::memcpy(Space, Payload.data(), Payload.size());
  return Packet;
}

// Identification, length, version and checksum stay zero on purpose, so whatever stands there on
// the wire was filled in by the output path. The service type 0x10 and the lifetime 33 are unusual
// enough to show that they were carried over.
EFI_IP4_HEADER Template(IPV4 Source, IPV4 Destination, UINT16 Fragmentation = 0) {
  EFI_IP4_HEADER Head = {};
  Head.TypeOfService = 0x10;
  Head.TimeToLive = 33;
  Head.Protocol = IP_PROTOCOL_UDP;
  Head.Fragmentation = Fragmentation;
  SetAddress(Head.SourceAddress, Source);
  SetAddress(Head.DestinationAddress, Destination);
  return Head;
}

struct FRAME {
  ETHERNET_VIEW Ethernet;
  IPV4_VIEW Ip;
};

class Ip4OutputTest : public Ip4LinkFixture {
protected:
  void SetUp() override {
    Ip4LinkFixture::SetUp();
    // An ASSERT in the base SetUp returns from that function only. Without this check the set-up
    // would go on with a segment or service that may not exist.
    if (HasFatalFailure()) {
      return;
    }
    gDone.clear();
    Router = std::make_unique<ScriptedPeer>(Segment, ROUTER_MAC);
    Router->AddAddress(ROUTER_IP);

    Service.MaxPacketSize = MAX_PACKET;
    Service.BaseMaxPacketSize = MAX_PACKET;
    Service.DefaultRouteTable = Ip4RouteTableCreate();
    ASSERT_NE(Service.DefaultRouteTable, nullptr);
    // Next hop 0 marks the subnet as directly connected, so the destination itself is resolved by
    // ARP; the route below names PEER_IP as gateway instead.
    ASSERT_EQ(Ip4RouteAdd(Service.DefaultRouteTable, Ip(10, 9, 0, 0), MASK_24, 0), EFI_SUCCESS);
    ASSERT_EQ(Ip4RouteAdd(Service.DefaultRouteTable, Ip(192, 168, 50, 0), MASK_24, PEER_IP), EFI_SUCCESS);
    Interface = AddInterface(NIC_IP, MASK_24);
    ASSERT_NE(Interface, nullptr);
    Service.DefaultInterface = Interface;
  }

  void TearDown() override {
    // Each release has to take its interface off the list, or this loop would not end. Always
    // taking the head avoids holding a link to an entry that is already freed.
    while (!IsListEmpty(&Service.Interfaces)) {
      Ip4LinkRelease(NET_LIST_HEAD(&Service.Interfaces, IP4_LINK_INTERFACE, ListLink), nullptr);
    }
    // Releasing the links can leave completions in the DPC queue. They run here, while the child,
    // the route tables and the peers still exist.
    NetDispatchDpc();
    if (Child.RouteTable != nullptr) {
      Ip4RouteTableRelease(Child.RouteTable);
    }
    if (Service.DefaultRouteTable != nullptr) {
      Ip4RouteTableRelease(Service.DefaultRouteTable);
    }
    // The peer was created on the fixture's segment, so it has to go before the base class takes
    // that segment down.
    Router.reset();
    Ip4LinkFixture::TearDown();
  }

  // A child bound to the default interface, with a table of its own in front of the service's.
  IP4_CHILD_INSTANCE *MakeChild(bool RawData = false) {
    Child.Signature = IP4_PROTOCOL_SIGNATURE;
    Child.Service = &Service;
    Child.Interface = Interface;
    if (Child.RouteTable == nullptr) {
      Child.RouteTable = Ip4RouteTableCreate();
    }
    Child.ConfigData.RawData = RawData ? TRUE : FALSE;
    return &Child;
  }

  // Lets ARP answers arrive and completions run.
  void Settle() {
    // Each round passes one MNP tick and then drains the DPC queue. Several rounds are needed
    // because an ARP answer, the transmission it allows and the completion of that transmission
    // follow one another.
    for (int Round = 0; Round < 3; Round++) {
      Advance(MNP_TICK);
      NetDispatchDpc();
    }
  }

  // The frames keep the order in which the listener heard them, which the fragment tests rely on.
  // A frame that does not parse is reported but still returned, so the frame counts stay true.
  static std::vector<FRAME> Ip4Frames(const ScriptedPeer &Listener) {
    std::vector<FRAME> Out;
    for (const ETHERNET_VIEW &Ethernet : Listener.HeardOfType(ETHER_TYPE_IP4)) {
      FRAME Frame{Ethernet, {}};
      EXPECT_TRUE(ParseIpv4(Ethernet.Payload, &Frame.Ip));
      Out.push_back(Frame);
    }
    return Out;
  }

  std::unique_ptr<ScriptedPeer> Router;
  IP4_LINK_INTERFACE *Interface = nullptr;
  IP4_CHILD_INSTANCE Child{};
};

TEST_F(Ip4OutputTest, ThreeThousandBytesLeaveAsThreeFragmentsLastFirstWithOneCompletion) {
  Ip4Identification = 0x1234;
  const BYTES Payload = Pattern(3000);
  NET_BUFFER *Packet = PacketOf(Payload);
  // Source 0 asks the output path to fill in the address of the interface it picks.
  EFI_IP4_HEADER Head = Template(0, PEER_IP);
  int Context = 0;
  ASSERT_EQ(Ip4OutputDatagram(&Service, nullptr, Packet, &Head, nullptr, 0, 0, RecordDone, &Context), EFI_SUCCESS);
  // The three fragments share one identification, so the counter moves by one for the whole
  // datagram.
  EXPECT_EQ(Ip4Identification, 0x1235);
  Settle();

  std::vector<FRAME> Frames = Ip4Frames(*Peer);
  ASSERT_EQ(Frames.size(), 3u);
  // The fragment word holds the offset in 8-byte units, with 0x2000 for more fragments. The tail
  // sits at 2960 / 8 = 370 = 0x172 without the flag; the middle at 1480 / 8 = 185 = 0xB9 with it,
  // giving 0x20B9; the first is 0x2000. The lengths add up as 1480 + 1480 + 40 = 3000.
  const struct {
    UINT8 FragmentWord[2];
    size_t Offset, Length;
  } Expected[] = {{{0x01, 0x72}, 2960, 40}, {{0x20, 0xB9}, 1480, 1480}, {{0x20, 0x00}, 0, 1480}};
  for (size_t Index = 0; Index < 3; Index++) {
    SCOPED_TRACE(Index);
    const BYTES &Wire = Frames[Index].Ethernet.Payload;
    const IPV4_VIEW &Ip = Frames[Index].Ip;
    EXPECT_EQ(Frames[Index].Ethernet.Destination, PEER_MAC);
    // This has to be an ASSERT: the byte checks below index into the frame and would read past the
    // end of a short one.
    ASSERT_EQ(Wire.size(), 20 + Expected[Index].Length);
    EXPECT_EQ(Wire[0], 0x45);
    EXPECT_EQ(Wire[1], 0x10);
    // The total length is in network order: 1500 is 0x05DC and goes out as 05 DC, and the 60 bytes
    // of the tail go out as 00 3C.
    EXPECT_EQ(Wire[2], static_cast<UINT8>((20 + Expected[Index].Length) >> 8));
    EXPECT_EQ(Wire[3], static_cast<UINT8>(20 + Expected[Index].Length));
    EXPECT_EQ(Wire[4], 0x12);
    EXPECT_EQ(Wire[5], 0x34);
    EXPECT_EQ(Wire[6], Expected[Index].FragmentWord[0]);
    EXPECT_EQ(Wire[7], Expected[Index].FragmentWord[1]);
    EXPECT_EQ(Wire[8], 33);
    EXPECT_EQ(Wire[9], IP_PROTOCOL_UDP);
    // Summing a header together with its own stored checksum gives 0 when the checksum is right,
    // so no expected value has to be worked out here.
    EXPECT_EQ(InternetChecksum(Wire.data(), 20), 0) << "header checksum";
    EXPECT_TRUE(Ip.ChecksumOk);
    EXPECT_EQ(Ip.Header.Source, NIC_IP) << "the source 0 of a service datagram is the interface's";
    EXPECT_EQ(Ip.Header.Destination, PEER_IP);
    EXPECT_EQ(Ip.Header.FragmentOffset * 8u, Expected[Index].Offset);
    EXPECT_EQ(Ip.Payload, BYTES(Payload.begin() + Expected[Index].Offset,
                                Payload.begin() + Expected[Index].Offset + Expected[Index].Length));
  }
  ASSERT_EQ(gDone.size(), 1u);
  EXPECT_EQ(gDone[0].Packet, Packet);
  EXPECT_EQ(gDone[0].Status, EFI_SUCCESS);
  EXPECT_EQ(gDone[0].Context, &Context);
  EXPECT_EQ(gDone[0].Instance, nullptr);
  // More time passes so that a completion per fragment, arriving late, would still be caught.
  Settle();
  EXPECT_EQ(gDone.size(), 1u) << "completed twice";
}

TEST_F(Ip4OutputTest, APayloadThatFillsTheMtuIsWholeAndOneByteMoreIsCut) {
  // The cases sit on both sides of each limit: 1480 goes whole, 1481 splits into 1480 + 1, 2960
  // fills two fragments exactly, and 2968 needs a third that carries 8 bytes.
  const struct {
    UINT32 Length;
    size_t Frames;
  } Cases[] = {{1, 1}, {MAX_PACKET, 1}, {MAX_PACKET + 1, 2}, {2 * MAX_PACKET, 2}, {2 * MAX_PACKET + 8, 3}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Length);
    Peer->Clear();
    gDone.clear();
    const BYTES Payload = Pattern(Case.Length);
    EFI_IP4_HEADER Head = Template(NIC_IP, PEER_IP);
    NET_BUFFER *Packet = PacketOf(Payload);
    ASSERT_EQ(Ip4OutputDatagram(&Service, nullptr, Packet, &Head, nullptr, 0, 0, RecordDone, nullptr), EFI_SUCCESS);
    Settle();
    std::vector<FRAME> Frames = Ip4Frames(*Peer);
    ASSERT_EQ(Frames.size(), Case.Frames);
    BYTES Whole;
    // The last fragment was sent first, so the list is walked backwards to rebuild the payload
    // from offset 0. The test in the loop head also does the decrement, which keeps the unsigned
    // index from wrapping inside the body.
    for (size_t Index = Frames.size(); Index-- > 0;) {
      const IPV4_HEADER_SPEC &Header = Frames[Index].Ip.Header;
      // The offset must equal the number of bytes gathered so far, which rules out gaps and
      // overlaps at once.
      EXPECT_EQ(Header.FragmentOffset * 8u, Whole.size());
      // Index 0 is the frame that was heard first and thus the tail of the datagram, the one
      // fragment without the flag.
      EXPECT_EQ(Header.MoreFragments, Index != 0);
      EXPECT_LE(Frames[Index].Ethernet.Payload.size(), MAX_PACKET + 20);
      Whole.insert(Whole.end(), Frames[Index].Ip.Payload.begin(), Frames[Index].Ip.Payload.end());
    }
    EXPECT_EQ(Whole, Payload);
    EXPECT_EQ(gDone.size(), 1u);
  }
}

TEST_F(Ip4OutputTest, LaterFragmentsCarryOnlyTheCopiedOptions) {
  // Record route (not copied) and router alert (copied): 11 bytes, 12 with padding.
  UINT8 Options[] = {IP4_OPTION_RR, 7, 4, 0, 0, 0, 0, 0x94, 4, 0, 0};
  const BYTES Payload = Pattern(2000);
  EFI_IP4_HEADER Head = Template(NIC_IP, PEER_IP);
  ASSERT_EQ(
      Ip4OutputDatagram(&Service, nullptr, PacketOf(Payload), &Head, Options, sizeof(Options), 0, RecordDone, nullptr),
      EFI_SUCCESS);
  Settle();
  std::vector<FRAME> Frames = Ip4Frames(*Peer);
  ASSERT_EQ(Frames.size(), 2u);
  // The payload per fragment comes from the first fragment's 32-byte header: 1468 rounded down to 1464.
  EXPECT_EQ(Frames[0].Ip.Header.FragmentOffset * 8u, 1464u);
  // 0x46 is version 4 with six 4-byte words: the 20 fixed bytes and the 4 bytes of router alert,
  // which need no padding. The first fragment below has 0x48, eight words or 32 bytes.
  EXPECT_EQ(Frames[0].Ethernet.Payload[0], 0x46);
  EXPECT_EQ(Frames[0].Ip.Header.Options, (BYTES{0x94, 4, 0, 0}));
  // The tail's shorter header would leave room for more, but the cut was fixed by the first
  // fragment, so 2000 - 1464 = 536 bytes remain.
  EXPECT_EQ(Frames[0].Ip.Payload.size(), 2000u - 1464u);
  EXPECT_TRUE(Frames[0].Ip.ChecksumOk);
  EXPECT_EQ(Frames[1].Ethernet.Payload[0], 0x48);
  // Eleven option bytes are filled with one zero byte up to the 4-byte boundary, since the header
  // length counts whole words.
  EXPECT_EQ(Frames[1].Ip.Header.Options, (BYTES{IP4_OPTION_RR, 7, 4, 0, 0, 0, 0, 0x94, 4, 0, 0, 0}));
  EXPECT_EQ(Frames[1].Ip.Payload.size(), 1464u);
  EXPECT_TRUE(Frames[1].Ip.ChecksumOk);
  EXPECT_EQ(Frames[1].Ip.TotalLength, 32u + 1464u);
  EXPECT_EQ(gDone.size(), 1u);
}

TEST_F(Ip4OutputTest, DoNotFragmentIsDroppedWhenCutAndARawDatagramTooLargeIsRefused) {
  // A datagram the stack heads is cut anyway, and the caller's flags stay off every fragment.
  EFI_IP4_HEADER Head = Template(NIC_IP, PEER_IP, IP4_HEAD_DF_MASK);
  ASSERT_EQ(
      Ip4OutputDatagram(&Service, MakeChild(), PacketOf(Pattern(2000)), &Head, nullptr, 0, 0, RecordDone, nullptr),
      EFI_SUCCESS);
  Settle();
  std::vector<FRAME> Frames = Ip4Frames(*Peer);
  ASSERT_EQ(Frames.size(), 2u);
  for (const FRAME &Frame : Frames) {
    EXPECT_FALSE(Frame.Ip.Header.DontFragment);
  }
  ASSERT_EQ(gDone.size(), 1u);
  EXPECT_EQ(gDone[0].Instance, &Child);

  // Raw data is never cut: refused, nothing sent, no completion, the counter untouched.
  Peer->Clear();
  gDone.clear();
  // The counter is saved here because the first datagram of this test has already moved it.
  const UINT16 Before = Ip4Identification;
  EFI_IP4_HEADER Raw = Template(NIC_IP, PEER_IP, IP4_HEAD_DF_MASK);
  Raw.Identification = 0xBEEF;
  // One byte over the limit is the smallest raw datagram that would need cutting.
  NET_BUFFER *Packet = PacketOf(Pattern(MAX_PACKET + 1));
  EXPECT_EQ(Ip4OutputDatagram(&Service, MakeChild(true), Packet, &Raw, nullptr, 0, 0, RecordDone, nullptr),
            EFI_BAD_BUFFER_SIZE);
  Settle();
  EXPECT_TRUE(Peer->HeardOfType(ETHER_TYPE_IP4).empty());
  EXPECT_TRUE(gDone.empty());
  EXPECT_EQ(Ip4Identification, Before);
  // The refusal left the packet with the caller. Had it been completed as well, this would be a
  // second release.
  NetBufferRelease(Packet);

  // One that fits keeps its own identification and flags.
  ASSERT_EQ(Ip4OutputDatagram(&Service, MakeChild(true), PacketOf(Pattern(MAX_PACKET)), &Raw, nullptr, 0, 0, RecordDone,
                              nullptr),
            EFI_SUCCESS);
  Settle();
  Frames = Ip4Frames(*Peer);
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_EQ(Frames[0].Ip.Header.Identification, 0xBEEF);
  EXPECT_TRUE(Frames[0].Ip.Header.DontFragment);
  EXPECT_EQ(Ip4Identification, Before);
  EXPECT_EQ(gDone.size(), 1u);
}

TEST_F(Ip4OutputTest, IdentificationAdvancesByOnePerDatagramAndWraps) {
  // Starting at the largest 16-bit value puts the wrap between the two datagrams: the first takes
  // 0xFFFF, the second 0, and the counter ends at 1.
  Ip4Identification = 0xFFFF;
  for (int Round = 0; Round < 2; Round++) {
    EFI_IP4_HEADER Head = Template(NIC_IP, PEER_IP);
    ASSERT_EQ(Ip4OutputDatagram(&Service, nullptr, PacketOf(Pattern(100)), &Head, nullptr, 0, 0, RecordDone, nullptr),
              EFI_SUCCESS);
  }
  Settle();
  std::vector<FRAME> Frames = Ip4Frames(*Peer);
  ASSERT_EQ(Frames.size(), 2u);
  EXPECT_EQ(Frames[0].Ip.Header.Identification, 0xFFFF);
  EXPECT_EQ(Frames[1].Ip.Header.Identification, 0x0000);
  EXPECT_EQ(Ip4Identification, 1);
  EXPECT_EQ(gDone.size(), 2u);
}

TEST_F(Ip4OutputTest, NextHopsByDestinationGatewayAndRoute) {
  IP4_CHILD_INSTANCE *Instance = MakeChild();
  ASSERT_EQ(Ip4RouteAdd(Instance->RouteTable, Ip(172, 16, 0, 0), Ip(255, 255, 0, 0), ROUTER_IP), EFI_SUCCESS);
  const struct {
    const char *Name;
    bool FromChild;
    IPV4 Destination, Gateway;
    MAC Mac;
  } Cases[] = {
      {"limited broadcast", false, Ip(255, 255, 255, 255), 0, BROADCAST_MAC},
      {"subnet broadcast", false, Ip(10, 9, 0, 255), 0, BROADCAST_MAC},
      {"class broadcast", false, Ip(10, 255, 255, 255), 0, BROADCAST_MAC},
      {"broadcast, gateway ignored", true, Ip(255, 255, 255, 255), ROUTER_IP, BROADCAST_MAC},
      {"multicast", false, Ip(224, 0, 0, 251), 0, MulticastMacOf(Ip(224, 0, 0, 251))},
      {"multicast, gateway ignored", true, Ip(239, 1, 2, 3), ROUTER_IP, MulticastMacOf(Ip(239, 1, 2, 3))},
      {"the caller's gateway", true, Ip(8, 8, 8, 8), ROUTER_IP, ROUTER_MAC},
      {"the caller's gateway over a route", false, REMOTE_IP, ROUTER_IP, ROUTER_MAC},
      {"on-link route", false, PEER_IP, 0, PEER_MAC},
      {"routed by the service's table", false, REMOTE_IP, 0, PEER_MAC},
      {"routed by the child's table", true, Ip(172, 16, 1, 1), 0, ROUTER_MAC},
      {"the child's table falls back to the service's", true, REMOTE_IP, 0, PEER_MAC},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Peer->Clear();
    gDone.clear();
    EFI_IP4_HEADER Head = Template(NIC_IP, Case.Destination);
    ASSERT_EQ(Ip4OutputDatagram(&Service, Case.FromChild ? Instance : nullptr, PacketOf(Pattern(64)), &Head, nullptr, 0,
                                Case.Gateway, RecordDone, nullptr),
              EFI_SUCCESS);
    Settle();
    // Peer hears frames addressed to the router too, so one listener is enough for all the cases.
    std::vector<FRAME> Frames = Ip4Frames(*Peer);
    ASSERT_EQ(Frames.size(), 1u);
    EXPECT_EQ(Frames[0].Ethernet.Destination, Case.Mac);
    // The next hop shows in the Ethernet header alone; the IP destination must stay that of the
    // caller.
    EXPECT_EQ(Frames[0].Ip.Header.Destination, Case.Destination);
    ASSERT_EQ(gDone.size(), 1u);
    EXPECT_EQ(gDone[0].Status, EFI_SUCCESS);
    EXPECT_EQ(gDone[0].Instance, Case.FromChild ? Instance : nullptr);
  }
}

TEST_F(Ip4OutputTest, RefusalsLeaveNothingQueuedAndNeverComplete) {
  IP4_CHILD_INSTANCE *Instance = MakeChild();
  // Its Interface stays null. The destination is on the link and would have a route, so the
  // missing interface is what gets it refused.
  IP4_CHILD_INSTANCE Unbound{};
  Unbound.Signature = IP4_PROTOCOL_SIGNATURE;
  const struct {
    const char *Name;
    IP4_CHILD_INSTANCE *Instance;
    IPV4 Destination;
    EFI_STATUS Status;
  } Cases[] = {
      {"no route", nullptr, Ip(8, 8, 8, 8), EFI_NOT_FOUND},
      {"no route for a child", Instance, Ip(8, 8, 8, 8), EFI_NOT_FOUND},
      {"a child without interface", &Unbound, PEER_IP, EFI_NO_MAPPING},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EFI_IP4_HEADER Head = Template(NIC_IP, Case.Destination);
    // At 3000 bytes the datagram would need three fragments, so a refusal that came too late could
    // leave some of them queued.
    NET_BUFFER *Packet = PacketOf(Pattern(3000));
    EXPECT_EQ(Ip4OutputDatagram(&Service, Case.Instance, Packet, &Head, nullptr, 0, 0, RecordDone, nullptr),
              Case.Status);
    NetBufferRelease(Packet);
  }

  // A unicast send on an interface without an address fails in the link, fragments or not.
  ASSERT_EQ(Ip4LinkSetStationAddress(Interface, 0, 0), EFI_SUCCESS);
  for (UINT32 Length : {100u, 3000u}) {
    SCOPED_TRACE(Length);
    EFI_IP4_HEADER Head = Template(NIC_IP, Ip(8, 8, 8, 8));
    NET_BUFFER *Packet = PacketOf(Pattern(Length));
    EXPECT_EQ(Ip4OutputDatagram(&Service, Instance, Packet, &Head, nullptr, 0, ROUTER_IP, RecordDone, nullptr),
              EFI_NO_MAPPING);
    // Both places where the link can hold a frame are checked: those handed to MNP and those
    // waiting for an ARP answer.
    EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
    EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
    NetBufferRelease(Packet);
  }

  // A service with no configured interface has nothing to send on.
  Interface->Configured = FALSE;
  // A limited broadcast needs neither route nor ARP, which leaves the choice of interface as the
  // one step that can fail.
  EFI_IP4_HEADER Head = Template(0, Ip(255, 255, 255, 255));
  NET_BUFFER *Packet = PacketOf(Pattern(10));
  EXPECT_EQ(Ip4OutputDatagram(&Service, nullptr, Packet, &Head, nullptr, 0, 0, RecordDone, nullptr), EFI_NO_MAPPING);
  NetBufferRelease(Packet);
  Settle();
  EXPECT_TRUE(Peer->HeardOfType(ETHER_TYPE_IP4).empty());
  EXPECT_TRUE(gDone.empty());
}

TEST_F(Ip4OutputTest, TheServicePicksTheInterfaceBySubnetThenSourceThenAnyAddress) {
  IP4_LINK_INTERFACE *Second = AddInterface(Ip(192, 168, 7, 2), MASK_24);
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(Ip4PickInterface(&Service, Ip(192, 168, 7, 9), 0), Second);
  // The source belongs to Second but the destination lies in the subnet of Interface, and the
  // subnet wins. In the next line no subnet matches, so the source decides.
  EXPECT_EQ(Ip4PickInterface(&Service, Ip(10, 9, 0, 9), Ip(192, 168, 7, 2)), Interface);
  EXPECT_EQ(Ip4PickInterface(&Service, Ip(8, 8, 8, 8), Ip(192, 168, 7, 2)), Second);
  EXPECT_EQ(Ip4PickInterface(&Service, Ip(8, 8, 8, 8), 0), Interface);

  // Without any address: the last configured interface; none configured: none.
  ASSERT_EQ(Ip4LinkSetStationAddress(Interface, 0, 0), EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkSetStationAddress(Second, 0, 0), EFI_SUCCESS);
  // Third is added unconfigured and must be passed over: first Second is picked instead, and at
  // the end nothing is, although Third is still there.
  IP4_LINK_INTERFACE *Third = AddInterface(0, 0, false);
  ASSERT_NE(Third, nullptr);
  EXPECT_EQ(Ip4PickInterface(&Service, Ip(8, 8, 8, 8), 0), Second);
  Interface->Configured = FALSE;
  Second->Configured = FALSE;
  EXPECT_EQ(Ip4PickInterface(&Service, Ip(8, 8, 8, 8), 0), nullptr);
}

TEST_F(Ip4OutputTest, ShortMemoryAtAnyStepEitherCompletesOnceOrLeavesNothingQueued) {
  // Nobody answers for the destination, so every fragment handed over waits for ARP where it can be seen.
  constexpr IPV4 SILENT_IP = Ip(10, 9, 0, 77);
  // A fragment waits in the queue of its next hop, so the count runs over the queues and over the
  // frames pending in each.
  auto Waiting = [this]() {
    UINTN Count = 0;
    LIST_ENTRY *Queue = nullptr;
    NET_LIST_FOR_EACH(Queue, &Interface->ArpQues) {
      LIST_ENTRY *Frame = nullptr;
      NET_LIST_FOR_EACH(Frame, &NET_LIST_USER_STRUCT(Queue, IP4_ARP_WAIT_QUEUE, ListLink)->PendingFrames) { Count++; }
    }
    return Count;
  };
  // Cancelling without a filter takes every frame of the interface, and Settle then lets the
  // completions run. This empties the queues between rounds.
  auto Flush = [this]() {
    Ip4LinkCancelFrames(Interface, EFI_ABORTED, nullptr, nullptr);
    Settle();
  };

  UINTN Requests = 0;
  {
    EFI_IP4_HEADER Head = Template(NIC_IP, SILENT_IP);
    // The measured span also contains the allocations of PacketOf, which the loop below makes
    // before it arms the failure.
    const UINTN Start = HostedPoolRequests();
    ASSERT_EQ(Ip4OutputDatagram(&Service, nullptr, PacketOf(Pattern(3000)), &Head, nullptr, 0, 0, RecordDone, nullptr),
              EFI_SUCCESS);
    Requests = HostedPoolRequests() - Start;
    EXPECT_EQ(Waiting(), 3u);
    Flush();
    ASSERT_EQ(gDone.size(), 1u);
    // The status given to the cancel reaches the caller's completion, once for all three
    // fragments.
    EXPECT_EQ(gDone[0].Status, EFI_ABORTED);
  }
  bool FailedAfterAFragmentWasQueued = false;
  // Each round lets Skip allocations succeed before one fails, which moves the failure step by
  // step through the whole send. The bound is inclusive so that a round with all the measured
  // requests granted is tried as well.
  for (UINTN Skip = 0; Skip <= Requests; Skip++) {
    SCOPED_TRACE(Skip);
    gDone.clear();
    EFI_IP4_HEADER Head = Template(NIC_IP, SILENT_IP);
    NET_BUFFER *Packet = PacketOf(Pattern(3000));
    HostedFailPoolAllocationAfter(Skip);
    const EFI_STATUS Status = Ip4OutputDatagram(&Service, nullptr, Packet, &Head, nullptr, 0, 0, RecordDone, nullptr);
    // The failure is switched off before anything else runs, so that the checks and the clean-up
    // are not hit by it.
    HostedFailPoolAllocations(0);
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
      // This has to be checked before Flush, which would remove any fragments left behind and hide
      // them.
      EXPECT_EQ(Waiting(), 0u) << "fragments left queued";
      // Past half of the allocations, fragments have been handed over already.
      FailedAfterAFragmentWasQueued |= Skip >= Requests / 2;
      Flush();
      EXPECT_TRUE(gDone.empty()) << "the caller's completion ran after an error";
      NetBufferRelease(Packet);
    } else {
      EXPECT_EQ(Waiting(), 3u);
      Flush();
      ASSERT_EQ(gDone.size(), 1u);
      EXPECT_EQ(gDone[0].Packet, Packet);
    }
    EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  }
  // Without this the loop could pass while failing only early allocations, and the recall of
  // fragments already queued would never have been tried.
  EXPECT_TRUE(FailedAfterAFragmentWasQueued);
}

// IPsec replaces the data of the service's own datagram and the output path then refuses it: the caller releases
// its own packet as it does after any error, and the replacement, which holds that packet, goes back to IPsec
// with nothing left queued, leaked or released twice.
class Ip4OutputIpSecTest : public Ip4OutputTest {
protected:
  void SetUp() override {
    Ip4OutputTest::SetUp();
    IpSecTest::Reset();
    ASSERT_EQ(IpSecTest::Install(&IpSecHandle), EFI_SUCCESS);
    // In this mode the service hands back other buffers in place of the datagram's data, and its
    // Outstanding count shows whether they have been returned.
    IpSecTest::Service().Mode = IpSecTest::MODE::Replace;
    // The flag is global and outlives the test. It is raised only once the service is installed,
    // and TearDown lowers it before the service is removed.
    Ip4IpSecAvailable = TRUE;
  }
  void TearDown() override {
    Ip4IpSecAvailable = FALSE;
    if (IpSecHandle != nullptr) {
      EXPECT_EQ(IpSecTest::Uninstall(IpSecHandle), EFI_SUCCESS);
    }
    IpSecTest::Reset();
    Ip4OutputTest::TearDown();
  }
  UINTN WaitingFrames() {
    UINTN Count = 0;
    LIST_ENTRY *Queue = nullptr;
    NET_LIST_FOR_EACH(Queue, &Interface->ArpQues) {
      LIST_ENTRY *Frame = nullptr;
      NET_LIST_FOR_EACH(Frame, &NET_LIST_USER_STRUCT(Queue, IP4_ARP_WAIT_QUEUE, ListLink)->PendingFrames) { Count++; }
    }
    return Count;
  }
  void Flush() {
    Ip4LinkCancelFrames(Interface, EFI_ABORTED, nullptr, nullptr);
    Settle();
  }

  EFI_HANDLE IpSecHandle = nullptr;
};

TEST_F(Ip4OutputIpSecTest, EveryRefusalAfterTheHookGivesTheReplacementBack) {
  IpSecTest::IPSEC_SERVICE &IpSec = IpSecTest::Service();
  // The first case has no gateway and fails in the route lookup. The others name one, so they get
  // past that step and fail on the packet size or in the link, the latter both with a whole
  // datagram and with fragments.
  const struct {
    const char *Name;
    IPV4 Destination;
    IPV4 Gateway;
    UINT32 Length;
    UINT32 BaseMaxPacketSize;
    bool Unaddressed;
    EFI_STATUS Status;
  } Cases[] = {
      {"no route", Ip(8, 8, 8, 8), 0, 100, MAX_PACKET, false, EFI_NOT_FOUND},
      {"no fragment can carry payload", PEER_IP, ROUTER_IP, 100, 54 + 4, false, EFI_BAD_BUFFER_SIZE},
      {"the link has no address", PEER_IP, ROUTER_IP, 100, MAX_PACKET, true, EFI_NO_MAPPING},
      {"the link has no address, fragmented", PEER_IP, ROUTER_IP, 3000, MAX_PACKET, true, EFI_NO_MAPPING},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    gDone.clear();
    IpSec.Calls.clear();
    // Size and station address are set anew in each round, because the case before may have
    // changed either.
    Service.BaseMaxPacketSize = Case.BaseMaxPacketSize;
    ASSERT_EQ(Ip4LinkSetStationAddress(Interface, Case.Unaddressed ? 0 : NIC_IP, Case.Unaddressed ? 0 : MASK_24),
              EFI_SUCCESS);
    // The snapshot is taken after the address change and before the packet exists, so the send and
    // the packet's release have to bring the pool back to exactly this level.
    const UINTN Pool = HostedPoolOutstanding();
    EFI_IP4_HEADER Head = Template(0, Case.Destination);
    NET_BUFFER *Packet = PacketOf(Pattern(Case.Length));
    EXPECT_EQ(Ip4OutputDatagram(&Service, nullptr, Packet, &Head, nullptr, 0, Case.Gateway, RecordDone, nullptr),
              Case.Status);
    // A refusal before the hook would leave nothing to give back and the checks below would prove
    // nothing.
    EXPECT_EQ(IpSec.Calls.size(), 1u) << "the refusal came after the hook";
    // The replacement still refers to this packet while it exists, so the output path and this
    // release each give up a reference of their own.
    NetBufferRelease(Packet);
    Settle();
    EXPECT_TRUE(gDone.empty());
    EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
    EXPECT_EQ(WaitingFrames(), 0u);
    EXPECT_EQ(IpSec.Outstanding, 0u) << "IPsec's buffers were not given back";
    EXPECT_EQ(HostedPoolOutstanding(), Pool) << "pool leaked";
  }
}

TEST_F(Ip4OutputIpSecTest, ShortMemoryAfterFragmentsWereQueuedGivesTheReplacementBack) {
  IpSecTest::IPSEC_SERVICE &IpSec = IpSecTest::Service();
  // Nobody answers for the destination, so every fragment handed over waits for ARP where it can be seen.
  constexpr IPV4 SILENT_IP = Ip(10, 9, 0, 77);
  UINTN Requests = 0;
  {
    EFI_IP4_HEADER Head = Template(0, SILENT_IP);
    const UINTN Start = HostedPoolRequests();
    ASSERT_EQ(Ip4OutputDatagram(&Service, nullptr, PacketOf(Pattern(3000)), &Head, nullptr, 0, 0, RecordDone, nullptr),
              EFI_SUCCESS);
    Requests = HostedPoolRequests() - Start;
    EXPECT_EQ(WaitingFrames(), 3u);
    Flush();
    ASSERT_EQ(gDone.size(), 1u);
    EXPECT_EQ(IpSec.Outstanding, 0u);
  }
  // ARP's own records come and go with the failures it sees: the pool is compared once all is settled.
  const UINTN Pool = HostedPoolOutstanding();
  bool FailedWithFragmentsQueued = false;
  for (UINTN Skip = 0; Skip <= Requests; Skip++) {
    SCOPED_TRACE(Skip);
    gDone.clear();
    EFI_IP4_HEADER Head = Template(0, SILENT_IP);
    NET_BUFFER *Packet = PacketOf(Pattern(3000));
    // The list of calls is not cleared between rounds, so its growth shows whether the hook was
    // reached before memory ran out.
    const size_t CallsBefore = IpSec.Calls.size();
    HostedFailPoolAllocationAfter(Skip);
    const EFI_STATUS Status = Ip4OutputDatagram(&Service, nullptr, Packet, &Head, nullptr, 0, 0, RecordDone, nullptr);
    HostedFailPoolAllocations(0);
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(WaitingFrames(), 0u) << "fragments left queued";
      // Both conditions are needed: the hook must have replaced the data, and the failure must
      // fall in the later half, where fragments are already queued.
      FailedWithFragmentsQueued |= IpSec.Calls.size() > CallsBefore && Skip >= Requests / 2;
      NetBufferRelease(Packet);
      Flush();
      EXPECT_TRUE(gDone.empty()) << "the caller's completion ran after an error";
    } else {
      EXPECT_EQ(WaitingFrames(), 3u);
      Flush();
      EXPECT_EQ(gDone.size(), 1u);
    }
    EXPECT_EQ(IpSec.Outstanding, 0u) << "IPsec's buffers were not given back";
  }
  EXPECT_TRUE(FailedWithFragmentsQueued);
  Settle();
  EXPECT_EQ(HostedPoolOutstanding(), Pool) << "pool leaked";
}

// A child's datagrams handed to the output path as its Transmit does, with the timeout tick and Cancel run on
// them directly. A broadcast leaves at once and its completion waits in the DPC queue; a datagram to a silent
// neighbour waits for ARP.
class Ip4ChildTransmitTest : public Ip4OutputTest {
protected:
  // Everything one transmit needs lives here together. The packet points into Data and the event's
  // context is this object, so it must neither move nor go away before the token is completed.
  struct TX {
    EFI_IP4_COMPLETION_TOKEN Token{};
    UINTN Signals = 0;
    IP4_TX_WRAP *Wrap = nullptr;
    BYTES Data = Pattern(64);
  };

  void SetUp() override {
    Ip4OutputTest::SetUp();
    // The tests call the input tick on this service, and the tick also ages the reassembly table,
    // so the table has to be valid though nothing is ever put in it.
    Ip4ReassemblyTableInit(&Service.ReassemblyTable);
    Instance = MakeChild();
    InitializeListHead(&Instance->Received);
    NetItemMapInit(&Instance->TxTokens);
    NetItemMapInit(&Instance->RxTokens);
    // The tick finds the child through the service's list; without this link its transmits would
    // never age.
    InsertTailList(&Service.Children, &Instance->ListLink);
  }
  void TearDown() override {
    // A token still in the map is a datagram whose caller was never told, so this check closes
    // each test of the class.
    EXPECT_TRUE(NetItemMapIsEmpty(&Instance->TxTokens));
    NetItemMapClean(&Instance->TxTokens);
    NetItemMapClean(&Instance->RxTokens);
    RemoveEntryList(&Instance->ListLink);
    for (TX &Tx : Txs) {
      if (Tx.Token.Event != nullptr) {
        Bs->CloseEvent(Tx.Token.Event);
      }
    }
    Ip4OutputTest::TearDown();
  }

  static VOID EFIAPI Count(IN EFI_EVENT, IN VOID *Context) { static_cast<TX *>(Context)->Signals++; }

  // The wrap, the packet over the caller's data and the queued token, as Transmit makes them.
  void Queue(TX *Tx, INTN Life) {
    ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, Tx, &Tx->Token.Event), EFI_SUCCESS);
    Tx->Wrap = static_cast<IP4_TX_WRAP *>(AllocateZeroPool(sizeof(IP4_TX_WRAP)));
    ASSERT_NE(Tx->Wrap, nullptr);
    Tx->Wrap->Instance = Instance;
    Tx->Wrap->Token = &Tx->Token;
    Tx->Wrap->Life = Life;
    NET_EXTERNAL_FRAGMENT Part = {static_cast<UINT32>(Tx->Data.size()), Tx->Data.data()};
    // The packet refers to the caller's bytes without copying them. Ip4TxWrapFree runs when the
    // last reference to the packet goes, and that is the moment at which the token is taken from
    // the map and its event signalled.
    Tx->Wrap->Packet = NetBufferFromFragments(&Part, 1, IP4_MAX_HEADLEN, 0, Ip4TxWrapFree, Tx->Wrap);
    ASSERT_NE(Tx->Wrap->Packet, nullptr);
    // NOT_READY serves as the mark of a transmit still under way; the tests read it to tell a
    // queued completion from one that has run.
    Tx->Token.Status = EFI_NOT_READY;
    ASSERT_EQ(NetItemMapAppend(&Instance->TxTokens, &Tx->Token, Tx->Wrap), EFI_SUCCESS);
    Tx->Wrap->Sent = TRUE;
  }
  void Send(TX *Tx, IPV4 Destination, INTN Life) {
    Queue(Tx, Life);
    Output(Tx, Destination);
  }
  void Output(TX *Tx, IPV4 Destination) {
    EFI_IP4_HEADER Head = Template(NIC_IP, Destination);
    CallbackTpl([&]() {
      ASSERT_EQ(Ip4OutputDatagram(&Service, Instance, Tx->Wrap->Packet, &Head, nullptr, 0, 0, Ip4TxPacketDone,
                                  Tx->Wrap),
                EFI_SUCCESS);
    });
  }
  // The tick and the protocol calls run at TPL_CALLBACK, where the callers' notifications wait.
  template <typename FN> void CallbackTpl(FN Run) {
    const EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
    Run();
    Bs->RestoreTPL(Old);
  }

  static constexpr IPV4 SILENT_IP = Ip(10, 9, 0, 77);
  IP4_CHILD_INSTANCE *Instance = nullptr;
  // A deque keeps references to its elements valid when more are added at the end. The tests hold
  // such references, and the events and wraps hold pointers, which a growing vector would break.
  std::deque<TX> Txs; // the tokens outlive the test body: the fixture's checks run on them
};

TEST_F(Ip4ChildTransmitTest, ATimeoutWhoseAbortCompletesTheNextDatagramMidTickIsSafe) {
  TX &Waiting = Txs.emplace_back();
  TX &Left = Txs.emplace_back();
  TX &Patient = Txs.emplace_back();
  // The order of these calls fixes the order in the token map: Left stands right behind Waiting,
  // so it is the entry that vanishes while the tick deals with Waiting. The sends below follow a
  // different order.
  Queue(&Waiting, 1);
  Queue(&Left, 1);
  Queue(&Patient, 0);
  Output(&Waiting, SILENT_IP);
  Output(&Patient, SILENT_IP);
  // Last: ARP runs the DPC queue when it is asked.
  Output(&Left, Ip(255, 255, 255, 255));
  ASSERT_EQ(Left.Token.Status, EFI_NOT_READY) << "the broadcast's completion must still be queued";

  // Aborting the first runs the DPC queue, which completes the second while the tick is between them.
  CallbackTpl([&]() { Ip4InputTick(&Service); });
  EXPECT_EQ(Waiting.Signals, 1u);
  EXPECT_EQ(Waiting.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Left.Signals, 1u);
  // Left had the same lifetime of one tick, but its frame had gone out and its completion ran
  // first, so it must report success and not the timeout.
  EXPECT_EQ(Left.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Patient.Signals, 0u) << "no timeout, never aborted by time";

  // A null token cancels all that the child still has under way, which by now is Patient alone.
  CallbackTpl([&]() { EXPECT_EQ(Ip4InstanceCancel(Instance, nullptr), EFI_SUCCESS); });
  EXPECT_EQ(Patient.Signals, 1u);
  EXPECT_EQ(Patient.Token.Status, EFI_ABORTED);
  Settle();
  EXPECT_EQ(Waiting.Signals + Left.Signals + Patient.Signals, 3u) << "one signal per datagram";
}

TEST_F(Ip4ChildTransmitTest, CancelOfOneTransmitLeavesOtherQueuedCompletionsQueued) {
  // The first datagram is with a lower layer that will complete it later; the broadcast's completion is queued.
  TX &Held = Txs.emplace_back();
  TX &Left = Txs.emplace_back();
  // Held is queued but never given to Output. The test keeps the packet's reference and so plays
  // the lower layer that has not finished with it.
  Queue(&Held, 0);
  Send(&Left, Ip(255, 255, 255, 255), 0);
  ASSERT_EQ(Left.Token.Status, EFI_NOT_READY);

  // Cancel succeeds because the token is known, yet Held must not be signalled while its packet is
  // still referenced elsewhere.
  CallbackTpl([&]() { EXPECT_EQ(Ip4InstanceCancel(Instance, &Held.Token), EFI_SUCCESS); });
  EXPECT_EQ(Left.Signals, 0u) << "Cancel ran someone else's completion";
  EXPECT_EQ(Left.Token.Status, EFI_NOT_READY);
  EXPECT_EQ(Held.Signals, 0u);

  CallbackTpl([&]() { NetDispatchDpc(); });
  EXPECT_EQ(Left.Signals, 1u);
  EXPECT_EQ(Left.Token.Status, EFI_SUCCESS);
  // The lower layer gives the first one back: its caller hears of it then, once.
  Held.Token.Status = EFI_ABORTED;
  // This drops the last reference, so the wrap is freed, the caller is signalled and the token
  // leaves the map; the Cancel that follows finds nothing.
  CallbackTpl([&]() { NetBufferRelease(Held.Wrap->Packet); });
  EXPECT_EQ(Held.Signals, 1u);
  CallbackTpl([&]() { EXPECT_EQ(Ip4InstanceCancel(Instance, &Held.Token), EFI_NOT_FOUND); });
}

} // namespace
