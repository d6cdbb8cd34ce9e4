// Delivery of received datagrams to the children: the class of a datagram on each interface, each child's
// filter, clones in the receive queues, the private copy for all but the last holder, the receive data handed
// to tokens in network order, recycling that gives every buffer back, and ageing of the queues.
#include "Ip4Icmp.h"
#include "Ip4RxFixture.h"

#include <algorithm>
#include <cstring>

using namespace NetTest;

namespace {

class Ip4DeliveryTest : public Ip4RxFixture {};

// Reads a big-endian 16-bit field whatever the host's byte order: the bytes 00 7C give 124.
UINT16 Get16(const UINT8 *Bytes) { return static_cast<UINT16>((Bytes[0] << 8) | Bytes[1]); }

// One frame goes to two children that each have a token waiting. While the second still holds the
// frame, the first must get a private copy; the second, as the last holder, may have the frame
// itself. The test tells them apart by the address of the data.
TEST_F(Ip4DeliveryTest, TwoChildrenOfOneProtocolBothReceiveAndTheFirstGetsAPrivateCopy) {
  IP4_CHILD_INSTANCE *First = AddChild(Service.DefaultInterface);
  IP4_CHILD_INSTANCE *Second = AddChild(Service.DefaultInterface);
  TOKEN *FirstToken;
  TOKEN *SecondToken;
  ASSERT_EQ(Post(First, &FirstToken), EFI_SUCCESS);
  ASSERT_EQ(Post(Second, &SecondToken), EFI_SUCCESS);
  EXPECT_TRUE(Completed().empty()) << "nothing to deliver yet";
  // Taken after the tokens are posted, so the baseline already holds whatever the posting
  // allocated.
  const UINTN PoolBefore = HostedPoolOutstanding();

  const BYTES Payload = Pattern(100, 3);
  const BYTES Options = {0x01, 0x01, 0x01, 0x00}; // three no-ops and the end
  NET_BUFFER *Packet = Received(Udp(kStation, Payload, Options));
  ASSERT_NE(Packet, nullptr);
  // Noted before Offer, which takes the packet over. The address is only compared later, to see
  // which child was given the original data.
  const UINT8 *FrameData = NetBufferByteAt(Packet, 0, nullptr);
  ASSERT_EQ(Offer(Packet), EFI_SUCCESS);

  ASSERT_EQ(Completed(), (std::vector<TOKEN *>{FirstToken, SecondToken})) << "each token signalled once, in order";
  for (TOKEN *Token : {FirstToken, SecondToken}) {
    SCOPED_TRACE(Token == FirstToken ? "first" : "second");
    EXPECT_EQ(Token->Token.Status, EFI_SUCCESS);
    const EFI_IP4_RECEIVE_DATA *RxData = Token->Token.Packet.RxData;
    ASSERT_NE(RxData, nullptr);
    EXPECT_EQ(DataOf(RxData), Payload);
    EXPECT_EQ(RxData->DataLength, Payload.size());
    // 20 bytes of fixed header plus the 4 option bytes.
    EXPECT_EQ(RxData->HeaderLength, 24u);
    EXPECT_EQ(RxData->OptionsLength, 4u);
    ASSERT_NE(RxData->Options, nullptr);
    EXPECT_EQ(BYTES(static_cast<UINT8 *>(RxData->Options), static_cast<UINT8 *>(RxData->Options) + 4), Options);
    // Network order again, byte for byte as on the wire.
    auto *Head = reinterpret_cast<const UINT8 *>(RxData->Header);
    // The total length is 24 + 100 = 124, on the wire 00 7C. Left in the host order of a
    // little-endian machine it would read as 31744 here.
    EXPECT_EQ(Get16(Head + 2), 24 + Payload.size());
    EXPECT_EQ(Get16(Head + 4), 0x4242);
    EXPECT_EQ(std::memcmp(&RxData->Header->SourceAddress, EfiIpOf(kPeer).Addr, 4), 0);
    EXPECT_EQ(std::memcmp(&RxData->Header->DestinationAddress, EfiIpOf(kStation).Addr, 4), 0);
    // The options aren't a separate buffer: they start right behind the 20 fixed bytes of the same
    // header.
    EXPECT_EQ(RxData->Options, reinterpret_cast<const UINT8 *>(RxData->Header) + 20);
    EXPECT_TRUE(IsZeroBuffer(&RxData->TimeStamp, sizeof(RxData->TimeStamp)));
  }
  EXPECT_NE(FirstToken->Token.Packet.RxData->FragmentTable[0].FragmentBuffer, FrameData) << "the first: a copy";
  EXPECT_EQ(SecondToken->Token.Packet.RxData->FragmentTable[0].FragmentBuffer, FrameData) << "the last: the frame";
  EXPECT_NE(FirstToken->Token.Packet.RxData->Header, SecondToken->Token.Packet.RxData->Header);
  // A datagram handed to a token moves from Received to Delivered and stays there until the
  // token's data is recycled.
  EXPECT_EQ(ListLength(&First->Delivered), 1u);
  EXPECT_EQ(ListLength(&Second->Delivered), 1u);
  EXPECT_TRUE(IsListEmpty(&First->Received) && IsListEmpty(&Second->Received));

  // Recycling in either order gives everything back; the fixture checks the pool.
  Recycle(SecondToken);
  EXPECT_TRUE(IsListEmpty(&Second->Delivered));
  Recycle(FirstToken);
  EXPECT_TRUE(IsListEmpty(&First->Delivered));
  EXPECT_EQ(HostedPoolOutstanding(), PoolBefore);
}

// Datagrams that arrive without a token wait in Received, and each token posted later takes the
// oldest one. The seed of the payload pattern marks the order of arrival.
TEST_F(Ip4DeliveryTest, QueuedDatagramsGoToLaterTokensOldestFirst) {
  IP4_CHILD_INSTANCE *Child = AddChild(Service.DefaultInterface);
  for (UINT8 Seed = 1; Seed <= 3; Seed++) {
    NET_BUFFER *Packet = Received(Udp(kStation, Pattern(20, Seed)));
    ASSERT_NE(Packet, nullptr);
    ASSERT_EQ(Offer(Packet), EFI_SUCCESS);
  }
  EXPECT_EQ(ListLength(&Child->Received), 3u);
  // Having no token is not an error: the call succeeds and leaves the queue as it was.
  EXPECT_EQ(Ip4InstanceDeliver(Child), EFI_SUCCESS) << "without a token nothing moves";
  EXPECT_EQ(ListLength(&Child->Received), 3u);

  for (UINT8 Seed = 1; Seed <= 3; Seed++) {
    TOKEN *Token;
    ASSERT_EQ(Post(Child, &Token), EFI_SUCCESS);
    ASSERT_EQ(Completed().back(), Token);
    EXPECT_EQ(DataOf(Token->Token.Packet.RxData), Pattern(20, Seed));
    // One datagram leaves per token, so 2, 1 and then 0 remain.
    EXPECT_EQ(ListLength(&Child->Received), 3u - Seed);
  }
  EXPECT_EQ(Completed().size(), 3u);
  // Nothing has been recycled, so all three are still on the delivered list although their tokens
  // have completed.
  EXPECT_EQ(ListLength(&Child->Delivered), 3u);

  // The queue is empty now, so this token stays in the map instead of completing.
  TOKEN *Waiting;
  ASSERT_EQ(Post(Child, &Waiting), EFI_SUCCESS);
  EXPECT_EQ(Completed().size(), 3u) << "a token without a datagram waits";
  EXPECT_FALSE(NetItemMapIsEmpty(&Child->RxTokens));
}

TEST_F(Ip4DeliveryTest, AChildThatPostsNoTokensKeepsOnlyTheNewestDatagrams) {
  IP4_CHILD_INSTANCE *Silent = AddChild(Service.DefaultInterface);
  IP4_CHILD_INSTANCE *Reader = AddChild(Service.DefaultInterface);
  constexpr UINT16 Sent = IP4_RECEIVED_QUEUE_MAX + 72;
  auto Numbered = [](UINT16 Serial) { return BYTES{static_cast<UINT8>(Serial >> 8), static_cast<UINT8>(Serial)}; };
  for (UINT16 Serial = 0; Serial < Sent; Serial++) {
    NET_BUFFER *Packet = Received(Udp(kStation, Numbered(Serial)));
    ASSERT_NE(Packet, nullptr);
    ASSERT_EQ(Offer(Packet), EFI_SUCCESS);
    // The reader takes each one at once; the queue of the other never grows past the cap.
    ASSERT_EQ(Post(Reader), EFI_SUCCESS);
    ASSERT_LE(ListLength(&Silent->Received), IP4_RECEIVED_QUEUE_MAX);
  }
  EXPECT_EQ(ListLength(&Silent->Received), IP4_RECEIVED_QUEUE_MAX);
  EXPECT_EQ(Silent->ReceivedCount, IP4_RECEIVED_QUEUE_MAX);
  EXPECT_EQ(Silent->ReceivedDropped, Sent - IP4_RECEIVED_QUEUE_MAX);
  EXPECT_EQ(Reader->ReceivedDropped, 0u);
  EXPECT_EQ(Completed().size(), Sent) << "the reader lost nothing";

  // What stayed is the newest, oldest first.
  Completed().clear();
  for (UINT16 Serial = Sent - IP4_RECEIVED_QUEUE_MAX; Serial < Sent; Serial++) {
    TOKEN *Token;
    ASSERT_EQ(Post(Silent, &Token), EFI_SUCCESS);
    ASSERT_EQ(Completed().back(), Token);
    ASSERT_EQ(DataOf(Token->Token.Packet.RxData), Numbered(Serial));
    Recycle(Token);
  }
  EXPECT_EQ(Silent->ReceivedCount, 0u);
  EXPECT_TRUE(IsListEmpty(&Silent->Received));
  // The reader's datagrams go back when the fixture ends; it checks that the pool is whole again.
}

TEST_F(Ip4DeliveryTest, EachInterfaceClassifiesTheDatagramForItsOwnChildren) {
  // The default interface 192.168.1.10/24; a second one on 10.0.0.0/8; one without an address; one that is
  // not configured yet. Each has one child that takes broadcasts.
  IP4_LINK_INTERFACE *Lan = Service.DefaultInterface;
  IP4_LINK_INTERFACE *Ten = AddInterface(Ip(10, 1, 2, 3), Ip(255, 0, 0, 0));
  IP4_LINK_INTERFACE *Unnumbered = AddInterface(0, 0);
  // The last argument leaves the interface unconfigured. Its child is in no receiver list, so
  // every case also checks that it gets nothing.
  IP4_LINK_INTERFACE *Pending = AddInterface(Ip(172, 16, 0, 1), Ip(255, 255, 0, 0), false);
  IP4_CHILD_INSTANCE *OnLan = AddChild(Lan);
  IP4_CHILD_INSTANCE *OnTen = AddChild(Ten);
  IP4_CHILD_INSTANCE *OnNone = AddChild(Unnumbered);
  IP4_CHILD_INSTANCE *OnPending = AddChild(Pending);
  for (IP4_CHILD_INSTANCE *Child : {OnLan, OnTen, OnNone, OnPending}) {
    // Without this the child's own filter would turn broadcasts away and hide the class its
    // interface had given them.
    Child->ConfigData.AcceptBroadcast = TRUE;
  }

  // Each receiver with the class its interface gave the datagram.
  using RECEIVERS = std::vector<std::pair<IP4_CHILD_INSTANCE *, INTN>>;
  const struct {
    const char *Name;
    IPV4 Destination;
    bool TenPromiscuous;
    RECEIVERS Receivers;
  } Cases[] = {
      {"the default interface's address", kStation, false, {{OnLan, Ip4CastStation}, {OnNone, Ip4CastStation}}},
      {"the second interface's address", Ip(10, 1, 2, 3), false, {{OnTen, Ip4CastStation}, {OnNone, Ip4CastStation}}},
      {"the subnet broadcast", Ip(192, 168, 1, 255), false,
       {{OnLan, Ip4CastSubnetBroadcast}, {OnNone, Ip4CastStation}}},
      {"the limited broadcast", 0xFFFFFFFF, false,
       {{OnLan, Ip4CastLimitedBroadcast}, {OnTen, Ip4CastLimitedBroadcast}, {OnNone, Ip4CastLimitedBroadcast}}},
      {"the second's subnet broadcast", Ip(10, 255, 255, 255), false,
       {{OnTen, Ip4CastSubnetBroadcast}, {OnNone, Ip4CastStation}}},
      {"another interface's address, promiscuous second", kStation, true,
       {{OnLan, Ip4CastStation}, {OnTen, Ip4CastPromiscuous}, {OnNone, Ip4CastStation}}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Set on every pass, so the flag from one case can't carry over into the next.
    Ten->PromiscuousReceive = Case.TenPromiscuous ? TRUE : FALSE;
    NET_BUFFER *Packet = Received(Udp(Case.Destination, Pattern(16, 9)));
    ASSERT_NE(Packet, nullptr);
    ASSERT_EQ(Offer(Packet), EFI_SUCCESS);
    for (IP4_CHILD_INSTANCE *Child : {OnLan, OnTen, OnNone, OnPending}) {
      SCOPED_TRACE(Child == OnLan ? "lan" : Child == OnTen ? "ten" : Child == OnNone ? "none" : "pending");
      // A child that isn't found in the list must have an empty queue.
      auto Found = std::find_if(Case.Receivers.begin(), Case.Receivers.end(),
                                [Child](const auto &Receiver) { return Receiver.first == Child; });
      ASSERT_EQ(ListLength(&Child->Received), Found != Case.Receivers.end() ? 1u : 0u);
      if (Found != Case.Receivers.end()) {
        // No token is posted in this test, so the clone stays queued and its class can be read.
        // Each clone needs fragment information of its own, or the class given by the last
        // interface would show in all of them.
        NET_BUFFER *Clone = NET_LIST_HEAD(&Child->Received, NET_BUFFER, ListLink);
        EXPECT_EQ(Ip4FragmentInfoOf(Clone)->CastClass, Found->second);
        // Unlinked before the release, as the list must not point at a freed buffer. It also
        // empties the queue, so the next case can again expect exactly one entry or none.
        RemoveEntryList(&Clone->ListLink);
        NetBufferRelease(Clone);
      }
    }
  }
  EXPECT_EQ(HostedPoolOutstanding(), PoolAtStart);
}

// Three children refuse a UDP datagram, each for its own reason: another protocol, no
// configuration, and a receive timeout of all ones, which wins even over AcceptPromiscuous.
TEST_F(Ip4DeliveryTest, NobodyTakingTheDatagramIsNotFoundAndFreesIt) {
  IP4_CHILD_INSTANCE *Tcp = AddChild(Service.DefaultInterface, 6);
  IP4_CHILD_INSTANCE *Unconfigured = AddChild(Service.DefaultInterface);
  Unconfigured->State = Ip4InstanceUnconfigured;
  IP4_CHILD_INSTANCE *Deaf = AddChild(Service.DefaultInterface);
  Deaf->ConfigData.ReceiveTimeout = 0xFFFFFFFF;
  Deaf->ConfigData.AcceptPromiscuous = TRUE;
  // With a token waiting, a datagram passed to this child by mistake would complete it and be
  // noticed.
  ASSERT_EQ(Post(Tcp), EFI_SUCCESS);
  const UINTN PoolBefore = HostedPoolOutstanding();

  NET_BUFFER *Packet = Received(Udp(kStation, Pattern(64, 1)));
  ASSERT_NE(Packet, nullptr);
  // The packet is gone after the error as well. The test doesn't release it, and the pool count
  // below shows that the delivery did.
  EXPECT_EQ(Offer(Packet), EFI_NOT_FOUND);
  EXPECT_TRUE(Completed().empty());
  for (IP4_CHILD_INSTANCE *Child : {Tcp, Unconfigured, Deaf}) {
    EXPECT_TRUE(IsListEmpty(&Child->Received));
  }
  EXPECT_EQ(HostedPoolOutstanding(), PoolBefore);
}

// Ip4InstanceAccepts over one datagram at a time, the class put in by hand as an interface would.
TEST_F(Ip4DeliveryTest, AcceptanceFollowsTheChildsConfiguration) {
  constexpr IPV4 kGroup = Ip(239, 1, 2, 3);
  // An ICMP error quotes the header of the datagram it is about. That one was sent by this
  // station, so the addresses run the other way from those of the outer header. The child is
  // chosen by the quoted protocol and not by ICMP itself.
  const BYTES PortUnreachable = IcmpMessage(3, 3, 0, [] {
    IPV4_HEADER_SPEC Inner;
    Inner.Source = kStation;
    Inner.Destination = kPeer;
    BYTES Data = Ipv4Packet(Inner, BYTES(8, 0));
    return Data;
  }());
  // Differs from PortUnreachable only in the quoted protocol, 6 in place of the UDP child's 17.
  const BYTES AboutTcp = IcmpMessage(3, 3, 0, [] {
    IPV4_HEADER_SPEC Inner;
    Inner.Source = kStation;
    Inner.Destination = kPeer;
    Inner.Protocol = 6;
    return Ipv4Packet(Inner, BYTES(8, 0));
  }());
  const BYTES Echo = IcmpEcho(true, 1, 1, BYTES(8, 0));
  // 8 bytes of ICMP header and just 2 of the quoted one. The protocol sits at offset 9 of an IPv4
  // header, so it would be byte 17 of a message that has 10.
  const BYTES TruncatedError = {3, 3, 0, 0, 0, 0, 0, 0, 0x45, 0};

  struct CASE {
    const char *Name;
    UINT8 Protocol; // of the datagram
    BYTES Message;  // its payload
    INTN CastClass;
    IPV4 Destination;
    EFI_IP4_CONFIG_DATA Config;
    bool InGroup;
    bool Expected;
  };
  auto Config = [](UINT8 Default) {
    EFI_IP4_CONFIG_DATA C{};
    C.DefaultProtocol = Default;
    return C;
  };
  // Works on its own copy of the configuration and returns it, which lets a row state just the
  // setting it changes.
  auto With = [](EFI_IP4_CONFIG_DATA C, auto Change) {
    Change(C);
    return C;
  };
  const BYTES Udp8(8, 0);
  const CASE Cases[] = {
      {"same protocol", 17, Udp8, Ip4CastStation, kStation, Config(17), false, true},
      {"other protocol", 6, Udp8, Ip4CastStation, kStation, Config(17), false, false},
      {"any protocol", 6, Udp8, Ip4CastStation, kStation,
       With(Config(17), [](auto &C) { C.AcceptAnyProtocol = TRUE; }), false, true},
      {"promiscuous takes anything", 6, Udp8, Ip4CastPromiscuous, kStation,
       With(Config(17), [](auto &C) { C.AcceptPromiscuous = TRUE; }), false, true},
      {"timeout all ones never receives, even promiscuous", 17, Udp8, Ip4CastStation, kStation,
       With(Config(17), [](auto &C) {
         C.AcceptPromiscuous = TRUE;
         C.ReceiveTimeout = 0xFFFFFFFF;
       }),
       false, false},
      {"port unreachable, errors accepted", 1, PortUnreachable, Ip4CastStation, kStation,
       With(Config(17), [](auto &C) { C.AcceptIcmpErrors = TRUE; }), false, true},
      {"port unreachable, errors not accepted", 1, PortUnreachable, Ip4CastStation, kStation, Config(17), false,
       false},
      {"error about another protocol", 1, AboutTcp, Ip4CastStation, kStation,
       With(Config(17), [](auto &C) { C.AcceptIcmpErrors = TRUE; }), false, false},
      {"echo request to a UDP child", 1, Echo, Ip4CastStation, kStation,
       With(Config(17), [](auto &C) { C.AcceptIcmpErrors = TRUE; }), false, false},
      {"echo request to an ICMP child", 1, Echo, Ip4CastStation, kStation, Config(1), false, true},
      {"error too short to name its protocol", 1, TruncatedError, Ip4CastStation, kStation,
       With(Config(17), [](auto &C) { C.AcceptIcmpErrors = TRUE; }), false, false},
      {"limited broadcast, accepted", 17, Udp8, Ip4CastLimitedBroadcast, 0xFFFFFFFF,
       With(Config(17), [](auto &C) { C.AcceptBroadcast = TRUE; }), false, true},
      {"subnet broadcast, not accepted", 17, Udp8, Ip4CastSubnetBroadcast, Ip(192, 168, 1, 255), Config(17), false,
       false},
      {"class broadcast, accepted", 17, Udp8, Ip4CastClassBroadcast, Ip(192, 168, 1, 255),
       With(Config(17), [](auto &C) { C.AcceptBroadcast = TRUE; }), false, true},
      {"multicast of a joined group", 17, Udp8, Ip4CastMulticast, kGroup, Config(17), true, true},
      {"multicast of another group", 17, Udp8, Ip4CastMulticast, kGroup, Config(17), false, false},
  };
  IP4_CHILD_INSTANCE *Child = AddChild(Service.DefaultInterface);
  // The child's groups are kept in network order, unlike the host-order address in HostGroup
  // below. The wanted group stands second, so a search that looked only at the first entry would
  // fail.
  UINT32 Groups[] = {HTONL(Ip(239, 9, 9, 9)), HTONL(kGroup)};
  // The host is in the group, so the input checks let the datagram in.
  IP4_IGMP_GROUP HostGroup{};
  HostGroup.MulticastAddress = kGroup;
  HostGroup.RefCnt = 1;
  // HostGroup is a local variable, so it has to leave the service's list again before the test
  // returns.
  InsertTailList(&Service.IgmpState.GroupList, &HostGroup.ListLink);
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    IPV4_HEADER_SPEC Spec;
    Spec.Source = kPeer;
    Spec.Destination = Case.Destination;
    Spec.Protocol = Case.Protocol;
    Child->ConfigData = Case.Config;
    Child->Groups = Case.InGroup ? Groups : Groups + 0;
    Child->GroupCount = Case.InGroup ? 2 : 1;
    NET_BUFFER *Packet = Received(Ipv4Packet(Spec, Case.Message));
    ASSERT_NE(Packet, nullptr);
    // Replaces the class that the input checks gave the packet, since the filter goes by this
    // field.
    Ip4FragmentInfoOf(Packet)->CastClass = Case.CastClass;
    // Only asks the question. The packet stays with the test, which releases it below.
    EXPECT_EQ(Ip4InstanceAccepts(Child, Packet->Ip.Ip4, Packet), Case.Expected ? TRUE : FALSE);
    NetBufferRelease(Packet);
  }
  // Groups is a local array, so the child lets go of it before it disappears.
  Child->Groups = nullptr;
  Child->GroupCount = 0;
  RemoveEntryList(&HostGroup.ListLink);
}

// Four children on two interfaces see one multicast datagram. A child on an addressed interface
// needs to have joined the group; one on the interface without an address gets it without joining,
// unless it uses the default address.
TEST_F(Ip4DeliveryTest, MulticastReachesMembersAndChildrenWithoutAnAddress) {
  constexpr IPV4 kGroup = Ip(224, 0, 0, 251);
  IP4_LINK_INTERFACE *Unnumbered = AddInterface(0, 0);
  IP4_CHILD_INSTANCE *Member = AddChild(Service.DefaultInterface);
  IP4_CHILD_INSTANCE *Other = AddChild(Service.DefaultInterface);
  IP4_CHILD_INSTANCE *NoAddress = AddChild(Unnumbered);
  IP4_CHILD_INSTANCE *DefaultAddress = AddChild(Unnumbered);
  DefaultAddress->ConfigData.UseDefaultAddress = TRUE;
  // Network order, as in the child's list, while the host's own group entry below keeps the
  // address in host order.
  UINT32 Joined = HTONL(kGroup);
  Member->Groups = &Joined;
  Member->GroupCount = 1;

  // The host joined the group: the service classifies the datagram as multicast.
  IP4_IGMP_GROUP Group{};
  Group.MulticastAddress = kGroup;
  Group.RefCnt = 1;
  InsertTailList(&Service.IgmpState.GroupList, &Group.ListLink);
  NET_BUFFER *Packet = Received(Udp(kGroup, Pattern(30, 4)));
  ASSERT_NE(Packet, nullptr);
  // Checks the premise first: without the host's group entry the datagram wouldn't be multicast to
  // this service, and the counts below would say nothing about membership.
  ASSERT_EQ(Ip4FragmentInfoOf(Packet)->CastClass, Ip4CastMulticast);
  EXPECT_EQ(Offer(Packet), EFI_SUCCESS);
  // The entry is a local variable and must be off the list before it goes out of scope.
  RemoveEntryList(&Group.ListLink);

  EXPECT_EQ(ListLength(&Member->Received), 1u);
  EXPECT_EQ(ListLength(&Other->Received), 0u);
  EXPECT_EQ(ListLength(&NoAddress->Received), 1u);
  EXPECT_EQ(ListLength(&DefaultAddress->Received), 0u) << "a default-address child needs the group";
  Member->Groups = nullptr;
  Member->GroupCount = 0;
}

// Follows an ICMP error through both the ICMP handler and the delivery. The two children differ
// only in AcceptIcmpErrors, and both have a token waiting, so the list of completed tokens shows
// who was given the error.
TEST_F(Ip4DeliveryTest, IcmpPortUnreachableReachesTheUdpChildAsAnIcmpError) {
  IP4_CHILD_INSTANCE *Listening = AddChild(Service.DefaultInterface);
  Listening->ConfigData.AcceptIcmpErrors = TRUE;
  IP4_CHILD_INSTANCE *NotListening = AddChild(Service.DefaultInterface);
  TOKEN *Token;
  ASSERT_EQ(Post(Listening, &Token), EFI_SUCCESS);
  ASSERT_EQ(Post(NotListening), EFI_SUCCESS);

  IPV4_HEADER_SPEC Inner;
  Inner.Source = kStation;
  Inner.Destination = kPeer;
  const BYTES Sent = Ipv4Packet(Inner, UdpDatagram(kStation, kPeer, 4000, 53, Pattern(12, 2)));
  // The error quotes the first 28 of the 40 bytes sent: the 20-byte IPv4 header and the 8-byte UDP
  // header, without the 12 bytes of data.
  const BYTES Message = IcmpMessage(3, 3, 0, BYTES(Sent.begin(), Sent.begin() + 28));
  IPV4_HEADER_SPEC Outer;
  Outer.Source = kPeer;
  Outer.Destination = kStation;
  Outer.Protocol = IP_PROTOCOL_ICMP;
  NET_BUFFER *Packet = Received(Ipv4Packet(Outer, Message));
  ASSERT_NE(Packet, nullptr);
  // Through the ICMP handler, which marks the datagram and hands it to the delivery.
  EXPECT_EQ(Ip4IcmpInput(&Service, Packet->Ip.Ip4, Packet), EFI_SUCCESS);

  ASSERT_EQ(Completed(), std::vector<TOKEN *>{Token});
  // The token completes with the error status and still carries data, the whole ICMP message,
  // which the child can examine.
  EXPECT_EQ(Token->Token.Status, EFI_ICMP_ERROR);
  EXPECT_EQ(DataOf(Token->Token.Packet.RxData), Message);
  EXPECT_EQ(Token->Token.Packet.RxData->Header->Protocol, IP_PROTOCOL_ICMP);
}

TEST_F(Ip4DeliveryTest, RawDataChildrenGetTheHeaderOnlyWhenThereAreOptions) {
  IP4_CHILD_INSTANCE *Raw = AddChild(Service.DefaultInterface);
  Raw->ConfigData.RawData = TRUE;
  // Shares each datagram with the raw child but wants the usual form, header apart and data alone.
  // The header put in front of the raw child's data must not show up here.
  IP4_CHILD_INSTANCE *Cooked = AddChild(Service.DefaultInterface);
  const BYTES Payload = Pattern(40, 7);
  const BYTES Options = {0x94, 0x04, 0x00, 0x00}; // router alert

  for (bool WithOptions : {false, true}) {
    SCOPED_TRACE(WithOptions ? "with options" : "without options");
    // The list keeps growing over the test, so it is emptied before each round to count that
    // round's two tokens.
    Completed().clear();
    TOKEN *RawToken;
    TOKEN *CookedToken;
    ASSERT_EQ(Post(Raw, &RawToken), EFI_SUCCESS);
    ASSERT_EQ(Post(Cooked, &CookedToken), EFI_SUCCESS);
    const UINTN PoolBefore = HostedPoolOutstanding();
    const BYTES Wire = Udp(kStation, Payload, WithOptions ? Options : BYTES{});
    NET_BUFFER *Packet = Received(Wire);
    ASSERT_NE(Packet, nullptr);
    ASSERT_EQ(Offer(Packet), EFI_SUCCESS);
    ASSERT_EQ(Completed().size(), 2u);

    const EFI_IP4_RECEIVE_DATA *RawData = RawToken->Token.Packet.RxData;
    // A raw-data child never gets a separate header or options. If the datagram has options, the
    // header comes at the front of the data instead: 24 + 40 = 64 bytes, the size of the whole
    // packet.
    EXPECT_EQ(RawData->HeaderLength, 0u);
    EXPECT_EQ(RawData->Header, nullptr);
    EXPECT_EQ(RawData->OptionsLength, 0u);
    EXPECT_EQ(RawData->Options, nullptr);
    const BYTES Got = DataOf(RawData);
    if (WithOptions) {
      ASSERT_EQ(Got.size(), Wire.size());
      BYTES Header(Got.begin(), Got.begin() + 24);
      BYTES Expected(Wire.begin(), Wire.begin() + 24);
      Header[10] = Header[11] = Expected[10] = Expected[11] = 0; // the checksum is the writer's
      EXPECT_EQ(Header, Expected);
      EXPECT_EQ(BYTES(Got.begin() + 24, Got.end()), Payload);
    } else {
      EXPECT_EQ(Got, Payload);
    }

    // The other child still sees the header as it came, and its data alone.
    const EFI_IP4_RECEIVE_DATA *CookedData = CookedToken->Token.Packet.RxData;
    EXPECT_EQ(DataOf(CookedData), Payload);
    auto *Head = reinterpret_cast<const UINT8 *>(CookedData->Header);
    const UINT32 HeadLen = CookedData->HeaderLength;
    // Compared with the checksum included, so this header must be the one that arrived and not one
    // written anew.
    EXPECT_EQ(BYTES(Head, Head + HeadLen), BYTES(Wire.begin(), Wire.begin() + HeadLen));
    Recycle(RawToken);
    Recycle(CookedToken);
    EXPECT_EQ(HostedPoolOutstanding(), PoolBefore);
  }
}

// A datagram with no payload is still a datagram: shared by two raw-data children, the first one's private copy
// has nothing to copy, and the datagram must neither stay queued nor hold up the ones behind it.
TEST_F(Ip4DeliveryTest, AnEmptyDatagramSharedByRawDataChildrenReachesBoth) {
  IP4_CHILD_INSTANCE *First = AddChild(Service.DefaultInterface);
  IP4_CHILD_INSTANCE *Second = AddChild(Service.DefaultInterface);
  First->ConfigData.RawData = TRUE;
  Second->ConfigData.RawData = TRUE;
  // The second round uses the same children and queues. Had the empty datagram stayed queued, it
  // would take the new tokens ahead of the ten-byte one, and the lengths below would be wrong.
  for (const BYTES &Payload : {BYTES{}, Pattern(10, 1)}) {
    SCOPED_TRACE(Payload.empty() ? "empty" : "behind it");
    Completed().clear();
    TOKEN *FirstToken;
    TOKEN *SecondToken;
    ASSERT_EQ(Post(First, &FirstToken), EFI_SUCCESS);
    ASSERT_EQ(Post(Second, &SecondToken), EFI_SUCCESS);
    const UINTN PoolBefore = HostedPoolOutstanding();
    NET_BUFFER *Packet = Received(Udp(kStation, Payload));
    ASSERT_NE(Packet, nullptr);
    ASSERT_EQ(Offer(Packet), EFI_SUCCESS);
    // Both tokens must complete in the empty round too: no data is still a delivery, not a reason
    // to wait.
    ASSERT_EQ(Completed(), (std::vector<TOKEN *>{FirstToken, SecondToken}));
    for (TOKEN *Token : {FirstToken, SecondToken}) {
      EXPECT_EQ(Token->Token.Status, EFI_SUCCESS);
      EXPECT_EQ(Token->Token.Packet.RxData->DataLength, Payload.size());
      EXPECT_EQ(DataOf(Token->Token.Packet.RxData), Payload);
    }
    EXPECT_TRUE(IsListEmpty(&First->Received) && IsListEmpty(&Second->Received));
    Recycle(FirstToken);
    Recycle(SecondToken);
    EXPECT_EQ(HostedPoolOutstanding(), PoolBefore);
  }
}

// Each tick counts for 1,000,000 of the timeout. 1,500,000 lasts through the first tick and goes
// at the second, while 1,000,000 and 1 both go at the first. Zero means no limit, so that datagram
// stays.
TEST_F(Ip4DeliveryTest, QueuedDatagramsAgeOutByTheirReceiveTimeout) {
  const struct {
    UINT32 ReceiveTimeout;
    int TicksKept; // ticks after which it is still queued; -1: never dropped
  } Cases[] = {{1500000, 1}, {1000000, 0}, {1, 0}, {0, -1}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.ReceiveTimeout);
    IP4_CHILD_INSTANCE *Child = AddChild(Service.DefaultInterface);
    Child->ConfigData.ReceiveTimeout = Case.ReceiveTimeout;
    NET_BUFFER *Packet = Received(Udp(kStation, Pattern(10, 1)));
    ASSERT_NE(Packet, nullptr);
    ASSERT_EQ(Offer(Packet), EFI_SUCCESS);
    // For the datagram that is never dropped, ten ticks and the one after the loop stand in for
    // "never".
    const int Ticks = Case.TicksKept < 0 ? 10 : Case.TicksKept;
    for (int Tick = 0; Tick < Ticks; Tick++) {
      Ip4InputTick(&Service);
    }
    EXPECT_EQ(ListLength(&Child->Received), 1u);
    Ip4InputTick(&Service);
    EXPECT_EQ(ListLength(&Child->Received), Case.TicksKept < 0 ? 1u : 0u);
    // Out of the way of the next case.
    Child->State = Ip4InstanceUnconfigured;
  }
}

TEST_F(Ip4DeliveryTest, ShortMemoryKeepsTheDatagramQueuedAndTheTokenPending) {
  // Neither child has a token when the datagram arrives, so both queue a clone of it. The frame is
  // thus still shared when First is served, and that makes the private copy one of the allocations
  // that can fail.
  IP4_CHILD_INSTANCE *First = AddChild(Service.DefaultInterface);
  IP4_CHILD_INSTANCE *Second = AddChild(Service.DefaultInterface);
  NET_BUFFER *Packet = Received(Udp(kStation, Pattern(50, 5)));
  ASSERT_NE(Packet, nullptr);
  ASSERT_EQ(Offer(Packet), EFI_SUCCESS);

  // Every allocation the delivery makes fails in turn (the private copy, the wrap, its event) until it goes
  // through: each failure leaves the datagram queued and the token pending.
  TOKEN *Token = Pend(First);
  // Skip is the number of allocations let through before one fails. The checks at the top of each
  // round look at the state the previous failure left behind, and the first round confirms the
  // starting point.
  for (UINTN Skip = 0;; Skip++) {
    SCOPED_TRACE(Skip);
    EXPECT_TRUE(Completed().empty());
    EXPECT_EQ(ListLength(&First->Received), 1u);
    EXPECT_TRUE(IsListEmpty(&First->Delivered));
    ASSERT_FALSE(NetItemMapIsEmpty(&First->RxTokens));
    HostedFailPoolAllocationAfter(Skip);
    const EFI_STATUS Status = Ip4InstanceDeliver(First);
    // Switched off right after the call, so that nothing but the delivery itself runs short of
    // memory.
    HostedFailPoolAllocations(0);
    if (!EFI_ERROR(Status)) {
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    // Ends the test if the delivery still fails after twenty allocations are let through;
    // otherwise the loop would have no end.
    ASSERT_LT(Skip, 20u);
  }
  ASSERT_EQ(Completed(), std::vector<TOKEN *>{Token});
  EXPECT_EQ(DataOf(Token->Token.Packet.RxData), Pattern(50, 5));
  EXPECT_EQ(Completed().size(), 1u);
  // Second's clone has been queued all along. Its token completes as soon as it is posted, so the
  // failed attempts for First have not cost Second its datagram.
  ASSERT_EQ(Post(Second), EFI_SUCCESS);
  EXPECT_EQ(Completed().size(), 2u);
}

} // namespace
