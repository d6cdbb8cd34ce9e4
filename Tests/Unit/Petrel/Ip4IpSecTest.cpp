// The IPsec hook against a real EFI_IPSEC2_PROTOCOL installed on the core (the IPsec test service of the
// network test kit): no protocol, a disabled one and one that passes leave datagrams alone; a drop is returned;
// replaced data becomes a new packet in both directions, with the transport header rebuilt inbound, a tunnel
// taken off, and the transmit wrap of a child's datagram taking over the new packet. The room IPsec needs comes
// off MaxPacketSize while it is active. Every replacement is handed back to IPsec when its packet dies.
#include <IpSecTestService.h>
#include "Ip4Output.h"
#include "Ip4RxFixture.h"

#include <cstring>

using namespace NetTest;

namespace {

// The hook is expected to take this much off Service.MaxPacketSize while IPsec is active. The
// tests compare with kMaxPacket - kIpSecRoom, so this value has to follow the hook if its reserve
// changes.
constexpr UINT32 kIpSecRoom = 54;
// Key of the test cipher. XOR with one byte is its own inverse, so the same helper makes protected
// data from clear data and gives the result to expect outbound. The test service has to use the
// same key, or the content comparisons fail.
constexpr UINT8 kKey = 0x5A;

// Takes the bytes by value, so the caller's clear copy stays intact for the comparison after the
// hook has run.
BYTES Xor(BYTES Data) {
  for (UINT8 &Byte : Data) {
    Byte ^= kKey;
  }
  return Data;
}

// Flattens a packet into one vector, however many blocks it has, so that a replacement built over
// several buffers compares like a plain one. An empty packet skips the copy, because data() of an
// empty vector may be null.
BYTES Contents(NET_BUFFER *Packet) {
  BYTES Out(Packet->TotalSize);
  if (!Out.empty()) {
    NetBufferCopyOut(Packet, 0, Packet->TotalSize, Out.data());
  }
  return Out;
}

// Reads two bytes in network order on a host of either byte order: 0x12, 0x34 gives 0x1234.
UINT16 Get16(const UINT8 *Bytes) { return static_cast<UINT16>((Bytes[0] << 8) | Bytes[1]); }

// Adds a switchable IPsec service to the receive fixture. IPsec's state is global to the process
// (the service record and Ip4IpSecAvailable), so SetUp and TearDown both reset it to keep one test
// from steering the next. A test that wants the protocol calls InstallIpSec itself; TearDown
// uninstalls it by the handle kept here.
class Ip4IpSecHookTest : public Ip4RxFixture {
protected:
  void SetUp() override {
    Ip4RxFixture::SetUp();
    IpSecTest::Reset();
    Ip4IpSecAvailable = TRUE;
  }

  // The order matters. ReleaseAll comes first, so that what the fixture still holds is not counted
  // as a leak. Both counts are then taken before the uninstall, which may change the pool by
  // itself, and the base class is torn down last with the new baseline.
  void TearDown() override {
    ReleaseAll();
    EXPECT_EQ(IpSecTest::Service().Outstanding, 0u) << "IPsec's buffers were not all given back";
    EXPECT_EQ(HostedPoolOutstanding(), PoolAtStart) << "pool leaked";
    if (IpSecHandle != nullptr) {
      EXPECT_EQ(IpSecTest::Uninstall(IpSecHandle), EFI_SUCCESS);
      // The handle database may keep its records for later; they are the core's to account for.
      PoolAtStart = HostedPoolOutstanding();
    }
    Ip4IpSecAvailable = FALSE;
    IpSecTest::Reset();
    Ip4RxFixture::TearDown();
  }

  // Call this before making packets. It moves PoolAtStart to the present pool level, so a packet
  // allocated earlier would be part of the baseline and its later release would make the leak
  // check in TearDown fail.
  IpSecTest::IPSEC_SERVICE &InstallIpSec() {
    // The handle database's own records are not the hook's: count from here.
    EXPECT_EQ(IpSecTest::Install(&IpSecHandle), EFI_SUCCESS);
    PoolAtStart = HostedPoolOutstanding();
    return IpSecTest::Service();
  }

  // An inbound datagram after the input checks, with its header and options as the input path passes them.
  struct INBOUND {
    NET_BUFFER *Packet;
    EFI_IP4_HEADER *Head;
    UINT8 *Options;
    UINT32 OptionsLength;
  };
  // If Received gives no packet, the remaining fields stay zero, so callers assert on Packet
  // before they use the rest. Head and Options point into the packet's own header and hold only as
  // long as that packet does.
  INBOUND Inbound(const BYTES &Wire, UINT32 LinkFlags = 0) {
    INBOUND In{};
    In.Packet = Received(Wire, LinkFlags);
    if (In.Packet != nullptr) {
      In.Head = In.Packet->Ip.Ip4;
      // HeaderLength counts 4-byte words: 6 words are 24 bytes, which leaves 4 bytes of options
      // after the fixed 20; 5 words leave none and Options becomes null.
      In.OptionsLength = In.Head->HeaderLength * 4u - 20;
      In.Options = In.OptionsLength != 0 ? reinterpret_cast<UINT8 *>(In.Head) + 20 : nullptr;
    }
    return In;
  }
  // Passes the fields by address, since the hook may swap the packet and with it the header and
  // options. After the call In describes whatever packet the caller now owns. The last argument is
  // null because an inbound datagram has no transmit wrap.
  EFI_STATUS HookIn(INBOUND &In) {
    return Ip4IpSecHook(&Service, &In.Head, &In.Packet, &In.Options, &In.OptionsLength, EfiIPsecInBound, nullptr);
  }

  // A payload with the head room the output path gives, over one pool block.
  static NET_BUFFER *Outgoing(const BYTES &Payload) {
    // The block is sized for payload plus the largest header. Reserving first moves the empty data
    // area behind the head room, and the space is then taken at the tail (FALSE), so a 64-byte
    // payload ends up with IP4_MAX_HEADLEN free bytes before it.
    NET_BUFFER *Packet = NetBufferAllocate(static_cast<UINT32>(Payload.size()) + IP4_MAX_HEADLEN);
    NetBufferReserve(Packet, IP4_MAX_HEADLEN);
    CopyMem(NetBufferAllocateSpace(Packet, static_cast<UINT32>(Payload.size()), FALSE), Payload.data(),
            Payload.size());
    return Packet;
  }
  // The output path's header template: host order.
  static EFI_IP4_HEADER Template(UINT8 Protocol = IP_PROTOCOL_UDP) {
    // The total length and checksum stay zero, and a HeaderLength of 5 words means no options.
    // Tests look for 0x1234 afterwards, a value whose two bytes differ, so a header left in the
    // wrong byte order shows up.
    EFI_IP4_HEADER Head{};
    Head.HeaderLength = 5;
    Head.Version = 4;
    Head.TimeToLive = 64;
    Head.Protocol = Protocol;
    Head.Identification = 0x1234;
    // The header's address fields are byte structures, not integers, so the values go in through
    // memcpy from named locals.
    const IP4_ADDR Source = kStation;
    const IP4_ADDR Destination = kPeer;
    std::memcpy(&Head.SourceAddress, &Source, 4);
    std::memcpy(&Head.DestinationAddress, &Destination, 4);
    return Head;
  }

  EFI_HANDLE IpSecHandle = nullptr;
};

TEST_F(Ip4IpSecHookTest, WithoutIpSecDatagramsPassAndMaxPacketSizeStays) {
  if (IpSecTest::EverInstalled()) {
    GTEST_SKIP() << "an earlier test of this process installed IPsec and the driver keeps what it found; "
                    "this case runs in a process of its own under ctest";
  }
  INBOUND In = Inbound(Udp(kStation, Pattern(32, 1)));
  ASSERT_NE(In.Packet, nullptr);
  NET_BUFFER *Given = In.Packet;
  EXPECT_EQ(HookIn(In), EFI_SUCCESS);
  EXPECT_EQ(In.Packet, Given);
  EXPECT_EQ(Service.MaxPacketSize, kMaxPacket);
  NetBufferRelease(In.Packet);
}

TEST_F(Ip4IpSecHookTest, NeitherAnUnavailableNorADisabledIpSecSeesTheDatagram) {
  IpSecTest::IPSEC_SERVICE &IpSec = InstallIpSec();
  // Drop mode makes a wrong call visible twice: the hook would return an error, and the service
  // would record the call.
  IpSec.Mode = IpSecTest::MODE::Drop;

  // Until the driver is told IPsec exists, the protocol is not even looked at.
  Ip4IpSecAvailable = FALSE;
  // A marker that differs from the full size and from the reduced one. Finding it unchanged shows
  // that the hook left before it touched the packet size.
  Service.MaxPacketSize = 1000;
  INBOUND In = Inbound(Udp(kStation, Pattern(32, 1)));
  ASSERT_NE(In.Packet, nullptr);
  EXPECT_EQ(HookIn(In), EFI_SUCCESS);
  EXPECT_TRUE(IpSec.Calls.empty());
  EXPECT_EQ(Service.MaxPacketSize, 1000u);

  // Active, then disabled: the room comes off, then goes back with the next datagram.
  Ip4IpSecAvailable = TRUE;
  IpSec.Mode = IpSecTest::MODE::Pass;
  EXPECT_EQ(HookIn(In), EFI_SUCCESS);
  EXPECT_EQ(IpSec.Calls.size(), 1u);
  // The room comes off the full size, not off the value found there: 1000 - 54 = 946 would fail
  // here.
  EXPECT_EQ(Service.MaxPacketSize, kMaxPacket - kIpSecRoom);
  // Drop mode is set along with DisabledFlag, so success and an unchanged call count show that the
  // flag was respected and the service was not asked.
  IpSec.Mode = IpSecTest::MODE::Drop;
  IpSec.Protocol.DisabledFlag = TRUE;
  EXPECT_EQ(HookIn(In), EFI_SUCCESS);
  EXPECT_EQ(IpSec.Calls.size(), 1u);
  EXPECT_EQ(Service.MaxPacketSize, kMaxPacket);
  NetBufferRelease(In.Packet);
}

TEST_F(Ip4IpSecHookTest, PassingShowsTheDatagramInNetworkOrderAndChangesNothing) {
  IpSecTest::IPSEC_SERVICE &IpSec = InstallIpSec();
  const BYTES Options = {0x94, 0x04, 0x00, 0x00};
  const BYTES Payload = Pattern(48, 2);
  const BYTES Wire = Udp(kStation, Payload, Options);

  INBOUND In = Inbound(Wire, Ip4LinkBroadcast);
  ASSERT_NE(In.Packet, nullptr);
  INBOUND Before = In;
  // Taken after the datagram is built, so it isolates what the hook allocates for the call, such
  // as the fragment table, and must free again when IPsec passes the data.
  const UINTN Pool = HostedPoolOutstanding();
  ASSERT_EQ(HookIn(In), EFI_SUCCESS);
  EXPECT_EQ(HostedPoolOutstanding(), Pool) << "nothing left behind";
  EXPECT_EQ(In.Packet, Before.Packet);
  EXPECT_EQ(In.Head, Before.Head);
  EXPECT_EQ(In.Options, Before.Options);
  EXPECT_EQ(In.OptionsLength, 4u);
  // 20 bytes of header, 4 of options and 48 of payload make 72, or 0x0048. A header left in
  // network order would read 0x4800 on a little-endian host.
  EXPECT_EQ(In.Head->TotalLength, Wire.size()) << "host order again";

  ASSERT_EQ(IpSec.Calls.size(), 1u);
  const IpSecTest::CALL &Call = IpSec.Calls[0];
  EXPECT_EQ(Call.NicHandle, Service.ControllerHandle);
  EXPECT_EQ(Call.IpVer, IP_VERSION_4);
  EXPECT_EQ(Call.Direction, EfiIPsecInBound);
  EXPECT_EQ(Call.Header, BYTES(Wire.begin(), Wire.begin() + 20)) << "the header as on the wire";
  // IPsec gets a pointer to the Protocol byte inside the header it is shown. Through it the
  // service can name the next header, which the replacement tests rely on.
  EXPECT_EQ(Call.LastHeadOffset, static_cast<std::ptrdiff_t>(offsetof(EFI_IP4_HEADER, Protocol)));
  EXPECT_EQ(Call.Options, Options);
  EXPECT_EQ(Call.Data, Payload);
  EXPECT_EQ(Call.FragmentCount, 1u);
  NetBufferRelease(In.Packet);

  // Outbound, over a packet of two blocks: one fragment entry per block.
  BYTES First = Pattern(10, 3);
  BYTES Second = Pattern(30, 4);
  // The packet refers to these two vectors without copying, so they must outlive it. The release
  // callback is empty because the vectors own the bytes.
  NET_EXTERNAL_FRAGMENT Parts[] = {{10, First.data()}, {30, Second.data()}};
  NET_BUFFER *Packet = NetBufferFromFragments(Parts, 2, IP4_MAX_HEADLEN, 0, [](VOID *) {}, nullptr);
  ASSERT_NE(Packet, nullptr);
  EFI_IP4_HEADER Head = Template();
  // The hook takes the address of a header pointer, since inbound it may point it at another
  // header. Outbound this pointer refers to the caller's template on the stack.
  EFI_IP4_HEADER *HeadPointer = &Head;
  UINT8 *NoOptions = nullptr;
  UINT32 NoOptionsLength = 0;
  NET_BUFFER *Given = Packet;
  ASSERT_EQ(Ip4IpSecHook(&Service, &HeadPointer, &Packet, &NoOptions, &NoOptionsLength, EfiIPsecOutBound, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Packet, Given);
  ASSERT_EQ(IpSec.Calls.size(), 2u);
  EXPECT_EQ(IpSec.Calls[1].Direction, EfiIPsecOutBound);
  // The head room asked for in front of the data must not show up as an entry of its own: the
  // 10-byte and 30-byte blocks make two.
  EXPECT_EQ(IpSec.Calls[1].FragmentCount, 2u);
  BYTES Both = First;
  Both.insert(Both.end(), Second.begin(), Second.end());
  EXPECT_EQ(IpSec.Calls[1].Data, Both);
  // Bytes 4 and 5 of an IPv4 header hold the identification. The hook swaps the template for the
  // call and swaps it back, which the next check confirms.
  EXPECT_EQ(Get16(IpSec.Calls[1].Header.data() + 4), 0x1234) << "network order for IPsec";
  EXPECT_EQ(Head.Identification, 0x1234) << "host order afterwards";
  EXPECT_TRUE(IpSec.Calls[1].Options.empty());
  NetBufferRelease(Packet);
}

TEST_F(Ip4IpSecHookTest, ADropIsReturnedAndThePacketStaysTheCallers) {
  IpSecTest::IPSEC_SERVICE &IpSec = InstallIpSec();
  IpSec.Mode = IpSecTest::MODE::Drop;
  // Two different codes show that the service's status is handed through and not replaced by a
  // fixed one. A fresh datagram is used per round, as the caller still owns the packet after a
  // drop and releases it.
  for (EFI_STATUS Drop : {EFI_ACCESS_DENIED, EFI_ABORTED}) {
    IpSec.DropStatus = Drop;
    INBOUND In = Inbound(Udp(kStation, Pattern(16, 1)));
    ASSERT_NE(In.Packet, nullptr);
    NET_BUFFER *Given = In.Packet;
    EXPECT_EQ(HookIn(In), Drop);
    EXPECT_EQ(In.Packet, Given);
    NetBufferRelease(In.Packet);
  }
}

TEST_F(Ip4IpSecHookTest, InboundTransportModeRebuildsTheDatagramOverTheClearData) {
  IpSecTest::IPSEC_SERVICE &IpSec = InstallIpSec();
  IpSec.Mode = IpSecTest::MODE::Replace;
  IpSec.SplitAt = 7;
  // The datagram arrives with protocol 50. This is the value the service reports for the clear
  // data, and the rebuilt header must carry it instead.
  IpSec.NextHeader = IP_PROTOCOL_UDP;
  const BYTES Clear = Pattern(40, 8);
  const BYTES Options = {0x94, 0x04, 0x00, 0x00};
  IPV4_HEADER_SPEC Spec;
  Spec.Source = kPeer;
  Spec.Destination = Ip(192, 168, 1, 255);
  Spec.Protocol = 50;
  Spec.Identification = 0x77;
  Spec.Options = Options;
  INBOUND In = Inbound(Ipv4Packet(Spec, Xor(Clear)), Ip4LinkBroadcast);
  ASSERT_NE(In.Packet, nullptr);
  NET_BUFFER *Old = In.Packet;
  // Read before the hook runs: the class is stored with the old packet, which must not be read
  // once it has been replaced. Old itself is kept just for comparing pointers.
  const INTN OldClass = Ip4FragmentInfoOf(Old)->CastClass;

  ASSERT_EQ(HookIn(In), EFI_SUCCESS);
  ASSERT_NE(In.Packet, Old);
  EXPECT_EQ(Contents(In.Packet), Clear);
  // The returned header must be the one belonging to the new packet, because delivery below uses
  // both together.
  EXPECT_EQ(In.Head, In.Packet->Ip.Ip4);
  EXPECT_EQ(In.Head->Protocol, IP_PROTOCOL_UDP) << "the next header IPsec named";
  // 20 bytes of fixed header, 4 of options and 40 of clear data: 64.
  EXPECT_EQ(In.Head->TotalLength, 24 + Clear.size()) << "host order, of the clear datagram";
  EXPECT_EQ(In.Head->Identification, 0x77);
  EXPECT_EQ(Ip4HeaderSource(In.Head), kPeer);
  EXPECT_EQ(In.OptionsLength, 4u);
  ASSERT_NE(In.Options, nullptr);
  // Before the call Options pointed into the old packet's header. The bytes must still be readable
  // and equal now that another packet has taken its place.
  EXPECT_EQ(BYTES(In.Options, In.Options + 4), Options);
  IP4_FRAGMENT_INFO *Info = Ip4FragmentInfoOf(In.Packet);
  EXPECT_EQ(Info->CastClass, OldClass);
  EXPECT_EQ(Info->LinkFlags, Ip4LinkBroadcast);
  // The new packet is built over IPsec's buffers and not over a copy, so they stay out for as long
  // as some view of the packet lives.
  EXPECT_EQ(IpSec.Outstanding, 1u);

  // The rebuilt datagram goes on like any other: a child takes it and gives it back.
  IP4_CHILD_INSTANCE *Child = AddChild(Service.DefaultInterface);
  // The datagram came in as a broadcast, so the child has to accept broadcasts to be given it.
  Child->ConfigData.AcceptBroadcast = TRUE;
  TOKEN *Token;
  ASSERT_EQ(Post(Child, &Token), EFI_SUCCESS);
  // From here the packet belongs to the delivery path, which is why the test does not release it.
  // The child's receive data is a view of the same buffers, and recycling the token drops the last
  // one.
  ASSERT_EQ(Ip4DeliverToInterfaces(&Service, In.Head, In.Packet, In.Options, In.OptionsLength), EFI_SUCCESS);
  ASSERT_EQ(Completed(), std::vector<TOKEN *>{Token});
  EXPECT_EQ(DataOf(Token->Token.Packet.RxData), Clear);
  EXPECT_EQ(Token->Token.Packet.RxData->Header->Protocol, IP_PROTOCOL_UDP);
  Recycle(Token);
  EXPECT_EQ(IpSec.Outstanding, 0u) << "the clear data went back to IPsec with the last view of it";
}

TEST_F(Ip4IpSecHookTest, InboundTunnelLeavesTheInnerDatagramToBeCheckedAgain) {
  IpSecTest::IPSEC_SERVICE &IpSec = InstallIpSec();
  IpSec.Mode = IpSecTest::MODE::Tunnel;
  const BYTES InnerPayload = Pattern(25, 6);
  IPV4_HEADER_SPEC InnerSpec;
  InnerSpec.Source = Ip(192, 168, 1, 77);
  InnerSpec.Destination = kStation;
  InnerSpec.Identification = 0x99;
  // The inner datagram is complete with its own header: 20 + 25 = 45 bytes. All 45 are protected
  // and become the outer payload.
  const BYTES Inner = Ipv4Packet(InnerSpec, InnerPayload);
  IPV4_HEADER_SPEC Outer;
  Outer.Source = kPeer;
  Outer.Destination = kStation;
  Outer.Protocol = 50;
  INBOUND In = Inbound(Ipv4Packet(Outer, Xor(Inner)));
  ASSERT_NE(In.Packet, nullptr);

  ASSERT_EQ(HookIn(In), EFI_SUCCESS);
  // A zeroed header tells the caller that there is no usable header beside the data and that the
  // packet now starts with an inner one.
  EXPECT_TRUE(IsZeroBuffer(In.Head, 20)) << "the tunnel's mark";
  EXPECT_EQ(Contents(In.Packet), Inner);

  // What the input path does next: the inner header at the first byte goes through the checks.
  auto *InnerHead = reinterpret_cast<EFI_IP4_HEADER *>(NetBufferByteAt(In.Packet, 0, nullptr));
  // The check takes the inner header off the front, so the contents shrink from 45 bytes to the 25
  // of the payload, and it records the header and cast class anew for the inner addresses.
  ASSERT_EQ(Ip4InputCheck(&Service, &In.Packet, InnerHead, nullptr, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(Contents(In.Packet), InnerPayload);
  EXPECT_EQ(Ip4HeaderSource(In.Packet->Ip.Ip4), Ip(192, 168, 1, 77));
  EXPECT_EQ(In.Packet->Ip.Ip4->Identification, 0x99);
  EXPECT_EQ(Ip4FragmentInfoOf(In.Packet)->CastClass, Ip4CastStation);
  NetBufferRelease(In.Packet);
  EXPECT_EQ(IpSec.Outstanding, 0u);
}

TEST_F(Ip4IpSecHookTest, OutboundReplacementOfTheServicesOwnDatagram) {
  IpSecTest::IPSEC_SERVICE &IpSec = InstallIpSec();
  IpSec.Mode = IpSecTest::MODE::Replace;
  IpSec.NextHeader = 50;
  const BYTES Payload = Pattern(64, 9);
  NET_BUFFER *Packet = Outgoing(Payload);
  NET_BUFFER *Old = Packet;
  EFI_IP4_HEADER Head = Template(IP_PROTOCOL_ICMP);
  EFI_IP4_HEADER *HeadPointer = &Head;
  UINT8 *Options = nullptr;
  UINT32 OptionsLength = 0;

  // With no wrap to carry the release duty, the new packet alone has to give IPsec's buffers back
  // when it is freed, as the last two counts check.
  ASSERT_EQ(Ip4IpSecHook(&Service, &HeadPointer, &Packet, &Options, &OptionsLength, EfiIPsecOutBound, nullptr),
            EFI_SUCCESS);
  ASSERT_NE(Packet, Old);
  // Inbound the header pointer moves to the new packet; outbound the caller's template is updated
  // in place and just its Protocol changes here.
  EXPECT_EQ(HeadPointer, &Head) << "outbound the template stays the caller's";
  EXPECT_EQ(Head.Protocol, 50);
  EXPECT_EQ(Head.Identification, 0x1234);
  EXPECT_EQ(Contents(Packet), Xor(Payload));
  // Takes the head room to prove it exists, then trims it off again so that the packet is back to
  // its payload.
  EXPECT_NE(NetBufferAllocateSpace(Packet, IP4_MAX_HEADLEN, TRUE), nullptr) << "room for the header";
  NetBufferTrim(Packet, IP4_MAX_HEADLEN, TRUE);
  EXPECT_EQ(IpSec.Outstanding, 1u);
  NetBufferRelease(Packet);
  EXPECT_EQ(IpSec.Outstanding, 0u);
}

TEST_F(Ip4IpSecHookTest, OutboundReplacementHandsTheNewPacketToTheTransmitWrap) {
  IpSecTest::IPSEC_SERVICE &IpSec = InstallIpSec();
  IpSec.Mode = IpSecTest::MODE::Replace;
  IP4_CHILD_INSTANCE *Child = AddChild(Service.DefaultInterface);
  BYTES Payload = Pattern(33, 1);
  EFI_IP4_COMPLETION_TOKEN Token{};

  // The wrap comes from the pool because Ip4TxWrapFree gives it back there. Zeroing leaves
  // RecycleSignal null, so a value found there after the hook was put in by the hook.
  auto *Wrap = static_cast<IP4_TX_WRAP *>(AllocateZeroPool(sizeof(IP4_TX_WRAP)));
  ASSERT_NE(Wrap, nullptr);
  Wrap->Instance = Child;
  Wrap->Token = &Token;
  NET_EXTERNAL_FRAGMENT Part = {static_cast<UINT32>(Payload.size()), Payload.data()};
  // The old packet's release callback would free the wrap. The hook therefore has to detach it
  // before dropping that packet, or the wrap would be gone while the new packet still needs it.
  Wrap->Packet = NetBufferFromFragments(&Part, 1, IP4_MAX_HEADLEN, 0, Ip4TxWrapFree, Wrap);
  ASSERT_NE(Wrap->Packet, nullptr);
  ASSERT_EQ(NetItemMapAppend(&Child->TxTokens, &Token, Wrap), EFI_SUCCESS);

  NET_BUFFER *Packet = Wrap->Packet;
  EFI_IP4_HEADER Head = Template();
  EFI_IP4_HEADER *HeadPointer = &Head;
  UINT8 *Options = nullptr;
  UINT32 OptionsLength = 0;
  ASSERT_EQ(Ip4IpSecHook(&Service, &HeadPointer, &Packet, &Options, &OptionsLength, EfiIPsecOutBound, Wrap),
            EFI_SUCCESS);
  // The old packet went without freeing the wrap: it is still readable and holds the new packet.
  EXPECT_EQ(Wrap->Packet, Packet);
  // The wrap now also carries IPsec's recycle event, so one release settles both the child's token
  // and the borrowed buffers.
  EXPECT_NE(Wrap->RecycleSignal, nullptr);
  EXPECT_EQ(Contents(Packet), Xor(Payload));
  EXPECT_FALSE(NetItemMapIsEmpty(&Child->TxTokens));
  EXPECT_EQ(IpSec.Outstanding, 1u);

  // The last view of the new data frees the wrap and gives IPsec its buffers.
  NetBufferRelease(Packet);
  EXPECT_EQ(IpSec.Outstanding, 0u);
  EXPECT_TRUE(NetItemMapIsEmpty(&Child->TxTokens));
}

// Lets Skip allocations succeed and fails the one after, raising Skip until the hook gets through.
// This reaches each allocation of a path without the test knowing how many there are.
TEST_F(Ip4IpSecHookTest, ShortMemoryAtAnyStepLosesNothing) {
  IpSecTest::IPSEC_SERVICE &IpSec = InstallIpSec();
  const struct {
    const char *Name;
    IpSecTest::MODE Mode;
    bool Inbound;
  } Cases[] = {
      {"inbound transport", IpSecTest::MODE::Replace, true},
      {"inbound tunnel", IpSecTest::MODE::Tunnel, true},
      {"outbound", IpSecTest::MODE::Replace, false},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    IpSec.Mode = Case.Mode;
    for (UINTN Skip = 0;; Skip++) {
      SCOPED_TRACE(Skip);
      NET_BUFFER *Packet;
      // The local variable hides the static function of the same name, hence the qualified call.
      // The header is rebuilt per round because a hook call may change it.
      EFI_IP4_HEADER Template = Ip4IpSecHookTest::Template();
      EFI_IP4_HEADER *Head = &Template;
      UINT8 *Options = nullptr;
      UINT32 OptionsLength = 0;
      if (Case.Inbound) {
        // The protected payload is itself a whole datagram, so the same wire bytes serve the
        // transport case and the tunnel case.
        INBOUND In = Inbound(Udp(kStation, Xor(Udp(kStation, Pattern(20, 3)))));
        ASSERT_NE(In.Packet, nullptr);
        Packet = In.Packet;
        Head = In.Head;
      } else {
        Packet = Outgoing(Pattern(20, 3));
      }
      NET_BUFFER *Old = Packet;
      // Measured with the packet already in place and before the failure is armed, so a failed
      // call must return the pool to exactly this level.
      const UINTN Pool = HostedPoolOutstanding();
      HostedFailPoolAllocationAfter(Skip);
      const EFI_STATUS Status = Ip4IpSecHook(&Service, &Head, &Packet, &Options, &OptionsLength,
                                             Case.Inbound ? EfiIPsecInBound : EfiIPsecOutBound, nullptr);
      // Disarmed straight after the call, so that the checks, the release and the next round's
      // packet do not run into the failure.
      HostedFailPoolAllocations(0);
      if (Skip == 0) {
        EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << "the fragment table is the first allocation";
      }
      if (EFI_ERROR(Status)) {
        EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(Packet, Old) << "the caller keeps its packet";
        EXPECT_EQ(IpSec.Outstanding, 0u);
        EXPECT_EQ(HostedPoolOutstanding(), Pool);
      } else {
        EXPECT_NE(Packet, Old);
      }
      // Right in both outcomes: after a failure this is the caller's old packet, after success the
      // replacement, whose release hands the buffers back.
      NetBufferRelease(Packet);
      EXPECT_EQ(IpSec.Outstanding, 0u);
      if (!EFI_ERROR(Status)) {
        break;
      }
      // Stops the loop if the hook keeps failing for a reason other than the injected one.
      ASSERT_LT(Skip, 50u) << "the hook never succeeds";
    }
  }
}

} // namespace
