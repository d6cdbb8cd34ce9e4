// The Petrel image on a configured link, seen from the wire: echo requests answered byte for byte (unicast,
// broadcast, fragmented), IGMP queries answered after their delay, bad frames dropped with the receive re-armed,
// and the restart of automatic configuration when the medium returns.
#include "PetrelFixture.h"

#include "Ip4Input.h"

#include <HostedBoard.h>
#include <HostedNic.h>
#include <Uefi/Protocol/Dhcp4.h>

#include <algorithm>
#include <cstring>
#include <map>

using namespace NetTest;
using namespace PetrelTest;

namespace {

// Each byte is the seed plus seven times its index, modulo 256. As 7 is odd, the values repeat
// only after 256 bytes, and two places 1480 bytes apart differ by 120, so a fragment put back in
// the wrong place shows up in a byte comparison.
BYTES Pattern(size_t Length, UINT8 Seed) {
  BYTES Data(Length);
  for (size_t Index = 0; Index < Length; Index++) {
    Data[Index] = static_cast<UINT8>(Seed + Index * 7);
  }
  return Data;
}

// What the sanitizer's allocator has handed out and not taken back, 0 in a build without it.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
size_t AllocatedBytes() {
  return __sanitizer_get_current_allocated_bytes != nullptr ? __sanitizer_get_current_allocated_bytes() : 0;
}

// Sends hand-built packets from the peer and judges the station by the frames the peer hears back.
// The checks read all that was heard since the last Peer->Clear(), so a test clears the peer
// before a round it wants to judge alone.
class PetrelDatapathTest : public PetrelFixture {
protected:
  void SendIp(const BYTES &Packet, const MAC &Destination = NIC_MAC) {
    Peer->SendEthernet(Destination, ETHER_TYPE_IP4, Packet);
  }
  // The identifier serves twice, as the IP identification and as the ICMP identifier. Only the
  // subnet broadcast address selects the broadcast MAC; every other destination goes to the
  // station's own MAC, even an IP address that is not the station's.
  void SendEcho(IPV4 Destination, UINT16 Identifier, UINT16 Sequence, const BYTES &Data) {
    SendIp(Ipv4Packet({.Source = PEER_IP, .Destination = Destination, .Protocol = IP_PROTOCOL_ICMP,
                       .Identification = Identifier},
                      IcmpEcho(true, Identifier, Sequence, Data)),
           Destination == SUBNET_BROADCAST ? BROADCAST_MAC : NIC_MAC);
  }
  // The ICMP datagrams the peer heard, fragments put together by identification.
  std::vector<BYTES> HeardIcmp() {
    // The outer key is the IP identification, the inner one the byte offset. The inner map is
    // sorted, so pieces are joined in offset order however they arrived; a second piece at the
    // same offset replaces the first.
    std::map<UINT16, std::map<size_t, BYTES>> Pieces;
    // Pieces sorts by identification, so the order in which datagrams were first heard is kept
    // separately.
    std::vector<UINT16> Order;
    for (const ETHERNET_VIEW &Frame : Peer->HeardOfType(ETHER_TYPE_IP4)) {
      IPV4_VIEW View;
      if (!ParseIpv4(Frame.Payload, &View) || View.Header.Protocol != IP_PROTOCOL_ICMP) {
        continue;
      }
      EXPECT_TRUE(View.ChecksumOk);
      EXPECT_EQ(Frame.Destination, PEER_MAC);
      EXPECT_EQ(View.Header.Source, NIC_IP);
      EXPECT_EQ(View.Header.Destination, PEER_IP);
      EXPECT_EQ(View.Header.TimeToLive, 64);
      // This must come before the store below, whose operator[] creates the entry and would make
      // every identification look known.
      if (Pieces.find(View.Header.Identification) == Pieces.end()) {
        Order.push_back(View.Header.Identification);
      }
      // The header counts fragment offsets in units of 8 bytes: 185 stands for byte 1480.
      Pieces[View.Header.Identification][View.Header.FragmentOffset * 8U] = View.Payload;
    }
    std::vector<BYTES> Result;
    for (UINT16 Id : Order) {
      BYTES Whole;
      for (auto &[Offset, Piece] : Pieces[Id]) {
        // Each piece has to start where the bytes joined so far end, for example at 0, 1480 and
        // 2960. A gap or an overlap between reply fragments fails here.
        EXPECT_EQ(Offset, Whole.size());
        Whole.insert(Whole.end(), Piece.begin(), Piece.end());
      }
      Result.push_back(Whole);
    }
    return Result;
  }
  // Demands exactly one datagram, so a duplicate reply or a late answer to an earlier frame fails
  // as well. A failed ASSERT leaves only this helper; the calling test goes on.
  void ExpectEchoAnswered(UINT16 Identifier, UINT16 Sequence, const BYTES &Data) {
    std::vector<BYTES> Replies = HeardIcmp();
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0], IcmpEcho(false, Identifier, Sequence, Data));
    ICMP_VIEW Icmp;
    ASSERT_TRUE(ParseIcmp(Replies[0], &Icmp));
    EXPECT_TRUE(Icmp.ChecksumOk);
  }
};

TEST_F(PetrelDatapathTest, EchoRequestsToTheStationAndToTheBroadcastAreAnswered) {
  BringUpConfigured();
  struct CASE {
    const char *Name;
    IPV4 Destination;
    size_t Length;
  } Cases[] = {
      {"unicast", NIC_IP, 56},
      {"subnet broadcast", SUBNET_BROADCAST, 32},
      {"empty data", NIC_IP, 0},
      {"odd length", NIC_IP, 33},
  };
  UINT16 Sequence = 1;
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Without this the reply of the previous case would be counted too, and the check for a single
    // reply would fail.
    Peer->Clear();
    // The sequence number is also the seed, so a reply carrying an earlier case's data would not
    // match.
    const BYTES Data = Pattern(Case.Length, static_cast<UINT8>(Sequence));
    SendEcho(Case.Destination, 0x4242, Sequence, Data);
    Run(20 * MNP_TICK);
    ExpectEchoAnswered(0x4242, Sequence, Data);
    Sequence++;
  }
}

TEST_F(PetrelDatapathTest, AFragmentedEchoRequestIsReassembledAndTheReplyFragmented) {
  BringUpConfigured();
  struct CASE {
    const char *Name;
    bool Reversed;
  } Cases[] = {{"in order", false}, {"last first", true}};
  // Each case gets an identification of its own, so fragments of the second datagram cannot be
  // matched with anything left from the first.
  UINT16 Identifier = 0x700;
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Peer->Clear();
    const BYTES Data = Pattern(3000, 3);
    // The ICMP message is 8 header bytes plus 3000 of data, which splits into 1480, 1480 and 48
    // bytes.
    std::vector<BYTES> Fragments = Ipv4Fragments(
        {.Source = PEER_IP, .Destination = NIC_IP, .Protocol = IP_PROTOCOL_ICMP, .Identification = Identifier},
        IcmpEcho(true, Identifier, 9, Data), 1480);
    ASSERT_EQ(Fragments.size(), 3U);
    // With the last fragment first, the total length is known at once while the start of the
    // datagram, with the ICMP header, comes at the very end.
    if (Case.Reversed) {
      std::reverse(Fragments.begin(), Fragments.end());
    }
    for (const BYTES &Fragment : Fragments) {
      SendIp(Fragment);
      Run(2 * MNP_TICK);
    }
    Run(20 * MNP_TICK);
    ExpectEchoAnswered(Identifier, 9, Data);
    // 3008 bytes of ICMP on a 1500-byte link leave in three frames.
    EXPECT_EQ(HeardIpv4(IP_PROTOCOL_ICMP).size(), 3U);
    Identifier++;
  }
}

// Each bad frame is dropped without an answer; a good request right after it is answered, so the receive was
// armed again. The core's leak check at the end covers every dropped buffer and reassembly entry.
TEST_F(PetrelDatapathTest, BadFramesAreDroppedAndTheNextFrameIsStillReceived) {
  BringUpConfigured();
  const BYTES Echo = IcmpEcho(true, 0x99, 1, Pattern(16, 1));
  const BYTES Good = Ipv4Packet({.Source = PEER_IP, .Destination = NIC_IP, .Protocol = IP_PROTOCOL_ICMP}, Echo);
  // Overwrites bytes of a good packet and then makes the header checksum right again, so the frame
  // has to be refused for the patched field and not for its checksum. The checksum case passes
  // false to keep its wrong value.
  auto Patched = [&](size_t Offset, std::initializer_list<UINT8> Bytes, bool FixChecksum = true) {
    BYTES Packet = Good;
    std::copy(Bytes.begin(), Bytes.end(), Packet.begin() + Offset);
    if (FixChecksum) {
      // The length comes from the patched first byte: 0x44 gives 4 * 4 = 16, so the checksum is
      // correct over the 16 bytes that the header claims to have.
      const size_t HeaderLength = (Packet[0] & 0x0F) * 4U;
      // The checksum field counts as zero while the sum is taken.
      Packet[10] = Packet[11] = 0;
      // Keeps the sum from reading past the packet when the header claims more bytes than there
      // are.
      if (HeaderLength <= Packet.size()) {
        const UINT16 Sum = InternetChecksum(Packet.data(), HeaderLength);
        Packet[10] = static_cast<UINT8>(Sum >> 8);
        Packet[11] = static_cast<UINT8>(Sum);
      }
    }
    return Packet;
  };
  // 20 bytes of IP header, 8 of ICMP header and 16 of data make 44. The case that adds 40
  // therefore claims 84 bytes in a 44-byte packet.
  const UINT16 GoodLength = static_cast<UINT16>(Good.size());
  // The offset is in units of 8 bytes: 8189 starts at byte 65512, and 64 bytes from there end at
  // 65576, past the 65535 an IPv4 datagram can hold. All fragments made here share one
  // identification.
  auto Fragment = [&](UINT16 Offset8, bool More, size_t Length) {
    return Ipv4Packet({.Source = PEER_IP, .Destination = NIC_IP, .Protocol = IP_PROTOCOL_ICMP,
                       .Identification = 0x5151, .MoreFragments = More, .FragmentOffset = Offset8},
                      Pattern(Length, 5));
  };
  struct CASE {
    const char *Name;
    // A case may need several frames. The overlapping fragments cover bytes 0 to 24, 8 to 32 and
    // 16 to 24, all with more fragments announced, so no end is ever known and the entry stays
    // incomplete.
    std::vector<BYTES> Frames;
  } Cases[] = {
      {"truncated header", {BYTES(Good.begin(), Good.begin() + 12)}},
      {"wrong header checksum", {Patched(10, {static_cast<UINT8>(Good[10] ^ 0xFF)}, false)}},
      {"version 6", {Patched(0, {0x65})}},
      {"header length below 20", {Patched(0, {0x44})}},
      {"header length beyond the frame", {BYTES(Good.begin(), Good.begin() + 20)}},
      {"total length beyond the frame",
       {Patched(2, {static_cast<UINT8>((GoodLength + 40) >> 8), static_cast<UINT8>(GoodLength + 40)})}},
      {"total length below the header", {Patched(2, {0x00, 0x10})}},
      {"more fragments with a length not a multiple of 8", {Fragment(0, true, 12)}},
      {"fragment beyond 65535 bytes", {Fragment(8189, false, 64)}},
      {"overlapping fragments never completed", {Fragment(0, true, 24), Fragment(1, true, 24), Fragment(2, true, 8)}},
      {"option length zero",
       {Ipv4Packet({.Source = PEER_IP, .Destination = NIC_IP, .Protocol = IP_PROTOCOL_ICMP,
                    .Options = {0x07, 0x00, 0x04, 0x00}},
                   Echo)}},
      {"option running past the header",
       {Ipv4Packet({.Source = PEER_IP, .Destination = NIC_IP, .Protocol = IP_PROTOCOL_ICMP,
                    .Options = {0x07, 0x09, 0x04, 0x00}},
                   Echo)}},
      {"short ICMP", {Ipv4Packet({.Source = PEER_IP, .Destination = NIC_IP, .Protocol = IP_PROTOCOL_ICMP}, {8, 0, 0})}},
      {"ICMP with a wrong checksum",
       {Ipv4Packet({.Source = PEER_IP, .Destination = NIC_IP, .Protocol = IP_PROTOCOL_ICMP},
                   [&] {
                     // The IP header checksum does not cover the payload, so changing the ICMP
                     // checksum here leaves a valid IP header and the packet gets as far as the
                     // ICMP check.
                     BYTES Bad = Echo;
                     Bad[2] ^= 0x5A;
                     return Bad;
                   }())}},
      {"short IGMP",
       {Ipv4Packet({.Source = PEER_IP, .Destination = NIC_IP, .Protocol = IP_PROTOCOL_IGMP}, {0x11, 0, 0, 0})}},
      {"not for this station", {Ipv4Packet({.Source = PEER_IP, .Destination = Ip(10, 1, 1, 1),
                                            .Protocol = IP_PROTOCOL_ICMP},
                                           Echo)}},
  };
  UINT16 Sequence = 100;
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Peer->Clear();
    for (const BYTES &Frame : Case.Frames) {
      SendIp(Frame);
      Run(2 * MNP_TICK);
    }
    Run(10 * MNP_TICK);
    // Not only an echo reply but any ICMP message, an error report included, would fail here.
    EXPECT_TRUE(HeardIpv4(IP_PROTOCOL_ICMP).empty());

    const BYTES Data = Pattern(8, static_cast<UINT8>(Sequence));
    // The peer is not cleared after the bad frame, so a late answer to it would make a second
    // datagram and fail the check below. The identifier also differs from the 0x99 of the bad
    // echo.
    SendEcho(NIC_IP, 0x77, Sequence, Data);
    Run(10 * MNP_TICK);
    ExpectEchoAnswered(0x77, Sequence, Data);
    Sequence++;
  }
}

TEST_F(PetrelDatapathTest, AFrameLostForWantOfMemoryLeavesTheStationReceiving) {
  BringUpConfigured();
  const BYTES Data = Pattern(16, 9);
  // The peer's address is resolved from the first echo on, so every later one costs the same allocations.
  SendEcho(NIC_IP, 0x31, 1, Data);
  Run(10 * MNP_TICK);
  ExpectEchoAnswered(0x31, 1, Data);
  // Measures how many pool requests one complete echo round makes, from the arriving frame to the
  // reply. The first round is left out because it also pays for resolving the address.
  const UINTN Before = HostedPoolRequests();
  Peer->Clear();
  SendEcho(NIC_IP, 0x31, 2, Data);
  Run(10 * MNP_TICK);
  ExpectEchoAnswered(0x31, 2, Data);
  const UINTN Requests = HostedPoolRequests() - Before;
  // With a count of zero the loop below would run no round at all and the test would pass without
  // proving anything.
  ASSERT_GT(Requests, 0U);
  UINT16 Sequence = 3;
  // Moves the failure through the round one allocation at a time: with 5 requests, Skip runs from
  // 0 to 4, so each step that needs memory is made to fail once.
  for (UINTN Skip = 0; Skip < Requests; Skip++) {
    SCOPED_TRACE(Skip);
    HostedFailPoolAllocationAfter(Skip);
    // Nothing is expected of this echo, since whether it is answered depends on which allocation
    // failed.
    SendEcho(NIC_IP, 0x31, Sequence++, Data);
    Run(10 * MNP_TICK);
    // The failure is switched off before the recovery time, so the next echo is judged with memory
    // available again.
    HostedFailPoolAllocations(0);
    // A receive lost with the frame is armed again by the next tick.
    Run(ONE_SECOND);
    // The round with the failure may still have produced a reply, which must not count for the
    // next one.
    Peer->Clear();
    SendEcho(NIC_IP, 0x31, Sequence, Data);
    Run(10 * MNP_TICK);
    // The increment waits until here so that the request and its check use the same sequence
    // number.
    ExpectEchoAnswered(0x31, Sequence++, Data);
  }
}

TEST_F(PetrelDatapathTest, AnIncompleteDatagramIsForgottenAfterItsLifetime) {
  BringUpConfigured();
  const BYTES Data = Pattern(2000, 9);
  // 2008 bytes of ICMP split into 1480 and 528, so either fragment alone leaves the datagram
  // incomplete.
  std::vector<BYTES> Fragments =
      Ipv4Fragments({.Source = PEER_IP, .Destination = NIC_IP, .Protocol = IP_PROTOCOL_ICMP, .Identification = 0x321},
                    IcmpEcho(true, 0x321, 1, Data), 1480);
  ASSERT_EQ(Fragments.size(), 2U);
  SendIp(Fragments[0]);
  Run(2 * MNP_TICK);
  // Past the 120 seconds an entry lives, the last fragment alone completes nothing.
  Run(121 * ONE_SECOND);
  Peer->Clear();
  SendIp(Fragments[1]);
  Run(10 * MNP_TICK);
  // Had the first fragment been kept, the second would have completed the datagram and drawn a
  // reply.
  EXPECT_TRUE(HeardIpv4(IP_PROTOCOL_ICMP).empty());
  // Both again, within the lifetime: answered.
  SendIp(Fragments[0]);
  // The last fragment is not sent again: the one sent after the expiry opened a new entry, and the
  // first fragment now completes it. This also shows that the old entry does not stand in the way
  // of a reused identification.
  Run(2 * MNP_TICK);
  Run(10 * MNP_TICK);
  ExpectEchoAnswered(0x321, 1, Data);
}

TEST_F(PetrelDatapathTest, AFloodOfIncompleteDatagramsHoldsNoMoreThanTheCap) {
  BringUpConfigured();
  const BYTES Data = Pattern(16, 1);
  SendEcho(NIC_IP, 0x51, 1, Data);
  Run(10 * MNP_TICK);
  ExpectEchoAnswered(0x51, 1, Data);
  Peer->Clear();
  const UINTN BuffersBefore = HostedPoolOutstanding();
  const size_t BytesBefore = AllocatedBytes();

  // 20000 first fragments of 1400 bytes, each of a datagram of its own that never completes.
  constexpr UINT32 Flood = 20000;
  const BYTES Payload = Pattern(1400, 7);
  size_t MostBytes = 0;
  for (UINT32 Index = 0; Index < Flood; Index++) {
    SendIp(Ipv4Packet({.Source = PEER_IP, .Destination = NIC_IP, .Protocol = IP_PROTOCOL_UDP,
                       .Identification = static_cast<UINT16>(Index), .MoreFragments = true},
                      Payload));
    if (Index % 32 == 31) {
      Peer->ForgetSent();
      Run(MNP_TICK);
      MostBytes = std::max(MostBytes, AllocatedBytes() - BytesBefore);
    }
  }
  Run(10 * MNP_TICK);
  const UINTN Buffers = HostedPoolOutstanding() - BuffersBefore;
  // Unbounded, each fragment kept its frame and a handful of records: well over 100 MiB for the flood.
  const size_t Cap = IP4_REASSEMBLY_MAX_BYTES;
  RecordProperty("HeldBuffers", static_cast<int>(Buffers));
  RecordProperty("MostBytesHeld", static_cast<int>(MostBytes));
  EXPECT_LT(Buffers, Flood) << "fragments held past the cap";
  if (AllocatedBytes() != 0) {
    // All that the firmware holds, not only what the reassembly charges itself: within the cap but for a little
    // that is not the flood's.
    EXPECT_LE(MostBytes, Cap + 64 * 1024) << "bytes held past the cap";
  }

  // The station still reassembles and answers; the newest datagrams, not the oldest, were kept.
  std::vector<BYTES> Fragments = Ipv4Fragments(
      {.Source = PEER_IP, .Destination = NIC_IP, .Protocol = IP_PROTOCOL_ICMP, .Identification = 0xF00D},
      IcmpEcho(true, 0xF00D, 2, Pattern(3000, 2)), 1480);
  for (const BYTES &Fragment : Fragments) {
    SendIp(Fragment);
    Run(2 * MNP_TICK);
  }
  Run(10 * MNP_TICK);
  ExpectEchoAnswered(0xF00D, 2, Pattern(3000, 2));
}

TEST_F(PetrelDatapathTest, NoEchoReplyGoesToABroadcastMulticastOrUnsetSource) {
  BringUpConfigured();
  const struct {
    const char *Name;
    IPV4 Source;
    IPV4 Destination;
    MAC Link;
  } Cases[] = {
      {"from the subnet broadcast", SUBNET_BROADCAST, NIC_IP, NIC_MAC},
      {"from the limited broadcast", 0xFFFFFFFF, NIC_IP, NIC_MAC},
      {"from a group", Ip(224, 0, 0, 9), NIC_IP, NIC_MAC},
      {"from nobody yet", 0, NIC_IP, NIC_MAC},
      {"from the loopback", Ip(127, 0, 0, 1), NIC_IP, NIC_MAC},
      {"from the subnet broadcast to the broadcast", SUBNET_BROADCAST, SUBNET_BROADCAST, BROADCAST_MAC},
      {"from nobody yet to the limited broadcast", 0, 0xFFFFFFFF, BROADCAST_MAC},
  };
  UINT16 Sequence = 1;
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Peer->Clear();
    SendIp(Ipv4Packet({.Source = Case.Source, .Destination = Case.Destination, .Protocol = IP_PROTOCOL_ICMP},
                      IcmpEcho(true, 0x66, Sequence, Pattern(8, 1))),
           Case.Link);
    Run(10 * MNP_TICK);
    EXPECT_TRUE(HeardIpv4(IP_PROTOCOL_ICMP).empty());
    EXPECT_TRUE(Peer->ArpHeard(ARP_REQUEST).empty()) << "not even an address asked for";
    // The peer's own request right after is answered.
    SendEcho(NIC_IP, 0x67, Sequence, Pattern(8, 2));
    Run(10 * MNP_TICK);
    ExpectEchoAnswered(0x67, Sequence, Pattern(8, 2));
    Sequence++;
  }
}

TEST_F(PetrelDatapathTest, AGeneralQueryIsAnsweredAfterItsMaximumResponseTime) {
  BringUpConfigured();
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Ip4Binding(Nic);
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Sb->CreateChild(Sb, &Child), EFI_SUCCESS);
  auto *Ip4 = Protocol<EFI_IP4_PROTOCOL>(Child, &gEfiIp4ProtocolGuid);
  ASSERT_NE(Ip4, nullptr);
  EFI_IP4_CONFIG_DATA Config = {};
  Config.DefaultProtocol = IP_PROTOCOL_UDP;
  Config.AcceptBroadcast = TRUE;
  Config.StationAddress = EfiIpOf(NIC_IP);
  Config.SubnetMask = EfiIpOf(SUBNET_MASK);
  Config.TimeToLive = 64;
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  const IPV4 Group = Ip(239, 1, 2, 3);
  EFI_IPv4_ADDRESS GroupAddress = EfiIpOf(Group);
  ASSERT_EQ(Ip4->Groups(Ip4, TRUE, &GroupAddress), EFI_SUCCESS);
  // Past the unsolicited reports of the join.
  Run(12 * ONE_SECOND);
  Peer->Clear();

  // Maximum response 5 s: nothing for four seconds, then one IGMPv2 report per group in the list (the
  // all-systems group is in it too), each sent to its own group.
  SendIp(Ipv4Packet({.Source = PEER_IP, .Destination = Ip(224, 0, 0, 1), .Protocol = IP_PROTOCOL_IGMP,
                     .TimeToLive = 1},
                    IgmpMessage(0x11, 50, 0)),
         MulticastMacOf(Ip(224, 0, 0, 1)));
  // The 50 in the query counts tenths of a second, hence 5 seconds. Four of them must pass in
  // silence; the next wait ends ten ticks after the limit.
  Run(4 * ONE_SECOND);
  EXPECT_TRUE(HeardIpv4(IP_PROTOCOL_IGMP).empty());
  Run(ONE_SECOND + 10 * MNP_TICK);
  std::vector<IPV4> Reported;
  for (const ETHERNET_VIEW &Frame : Peer->HeardOfType(ETHER_TYPE_IP4)) {
    IPV4_VIEW Report;
    IGMP_VIEW Igmp;
    // Every IPv4 frame heard in this time has to be an IGMP report; any other traffic fails the
    // test.
    ASSERT_TRUE(ParseIpv4(Frame.Payload, &Report));
    ASSERT_EQ(Report.Header.Protocol, IP_PROTOCOL_IGMP);
    ASSERT_TRUE(ParseIgmp(Report.Payload, &Igmp));
    EXPECT_EQ(Igmp.Type, 0x16);
    EXPECT_TRUE(Igmp.ChecksumOk);
    EXPECT_EQ(Report.Header.Destination, Igmp.Group);
    EXPECT_EQ(Report.Header.Source, NIC_IP);
    EXPECT_EQ(Report.Header.TimeToLive, 1);
    EXPECT_EQ(Frame.Destination, MulticastMacOf(Igmp.Group));
    Reported.push_back(Igmp.Group);
  }
  // The order of the reports is left open, so they are sorted before the comparison. Comparing the
  // whole list also catches a group reported twice.
  std::sort(Reported.begin(), Reported.end());
  EXPECT_EQ(Reported, (std::vector<IPV4>{Ip(224, 0, 0, 1), Group}));

  // A query naming only the all-systems group changes nothing.
  Peer->Clear();
  SendIp(Ipv4Packet({.Source = PEER_IP, .Destination = Ip(224, 0, 0, 1), .Protocol = IP_PROTOCOL_IGMP,
                     .TimeToLive = 1},
                    IgmpMessage(0x11, 10, Ip(224, 0, 0, 1))),
         MulticastMacOf(Ip(224, 0, 0, 1)));
  // A maximum response of 10 is one second, so three seconds are well past the time a report could
  // be due.
  Run(3 * ONE_SECOND);
  EXPECT_TRUE(HeardIpv4(IP_PROTOCOL_IGMP).empty());

  ASSERT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS);
}

//
// A DHCP4 service of the test's own on the controller: it records the children made and never leases, so each
// restart of automatic configuration shows as one more child.
//
struct FAKE_DHCP4 {
  // Has to stay the first member: FakeOf casts a pointer to it straight back to the whole
  // structure.
  EFI_DHCP4_PROTOCOL Protocol;
  // Null makes InstallProtocolInterface create a new handle. It is null again once the child is
  // destroyed, so that the entry no longer matches a lookup.
  EFI_HANDLE Handle = nullptr;
  // The event given to Start, null until then. Signalling it is how a test ends the run.
  EFI_EVENT Done = nullptr;
};

// Entries stay in Children after their child is destroyed, so back() is the latest child made and
// its memory stays valid. Created only grows, while Live falls with each successful destroy.
struct FAKE_DHCP4_SERVICE {
  EFI_SERVICE_BINDING_PROTOCOL Binding;
  EFI_BOOT_SERVICES *Bs = nullptr;
  std::vector<std::unique_ptr<FAKE_DHCP4>> Children;
  size_t Created = 0;
  size_t Live = 0;
};
// The binding callbacks ignore their This argument and find the service here, so it must be set
// before a driver can call them.
FAKE_DHCP4_SERVICE *gDhcp = nullptr;

FAKE_DHCP4 *FakeOf(EFI_DHCP4_PROTOCOL *This) { return reinterpret_cast<FAKE_DHCP4 *>(This); }
// Reports the initial state even after Start, so a caller that looks for a lease never finds one.
EFI_STATUS EFIAPI FakeGetModeData(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_MODE_DATA *Mode) {
  *Mode = {};
  Mode->State = Dhcp4Init;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeConfigure(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_CONFIG_DATA *) { return EFI_SUCCESS; }
// Returns at once and only keeps the event; the run stays open until FinishDhcpRun signals it.
EFI_STATUS EFIAPI FakeStart(EFI_DHCP4_PROTOCOL *This, EFI_EVENT Done) {
  FakeOf(This)->Done = Done;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeStop(EFI_DHCP4_PROTOCOL *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI FakeCreateChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *Child) {
  auto Fake = std::make_unique<FAKE_DHCP4>();
  // Functions not assigned below stay null, so only these four may be called on the fake.
  Fake->Protocol = {};
  Fake->Protocol.GetModeData = FakeGetModeData;
  Fake->Protocol.Configure = FakeConfigure;
  Fake->Protocol.Start = FakeStart;
  Fake->Protocol.Stop = FakeStop;
  // The interface lies in the heap object, so its address still holds after the pointer moves into
  // Children. If the install fails, the object is freed on return and neither counter changes.
  EFI_STATUS Status = gDhcp->Bs->InstallProtocolInterface(&Fake->Handle, &gEfiDhcp4ProtocolGuid,
                                                          EFI_NATIVE_INTERFACE, &Fake->Protocol);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Child = Fake->Handle;
  gDhcp->Children.push_back(std::move(Fake));
  gDhcp->Created++;
  gDhcp->Live++;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE Child) {
  for (auto &Fake : gDhcp->Children) {
    if (Fake->Handle == Child) {
      EFI_STATUS Status = gDhcp->Bs->UninstallProtocolInterface(Child, &gEfiDhcp4ProtocolGuid, &Fake->Protocol);
      // A refused uninstall leaves the handle and the live count alone, so the child still counts
      // as live and can be destroyed later.
      if (!EFI_ERROR(Status)) {
        Fake->Handle = nullptr;
        gDhcp->Live--;
      }
      return Status;
    }
  }
  return EFI_NOT_FOUND;
}

class PetrelMediaTest : public PetrelFixture {
protected:
  // The base set-up runs first because the service takes its boot services pointer from the
  // fixture.
  void SetUp() override {
    PetrelFixture::SetUp();
    Service.Binding = {FakeCreateChild, FakeDestroyChild};
    Service.Bs = Bs;
    gDhcp = &Service;
  }
  // The pointer is cleared last, so a DHCP child destroyed during the base tear-down still finds
  // its service.
  void TearDown() override {
    PetrelFixture::TearDown();
    gDhcp = nullptr;
  }
  // The child's run ends without a lease: its child is released, the service stays started.
  void FinishDhcpRun() {
    ASSERT_FALSE(Service.Children.empty());
    ASSERT_NE(Service.Children.back()->Done, nullptr);
    // Stands for the end of the latest run. The mode data still shows no lease, so the driver sees
    // a failed attempt and has one tick to destroy its child.
    Bs->SignalEvent(Service.Children.back()->Done);
    Run(MNP_TICK);
    ASSERT_EQ(Service.Live, 0U);
  }
  // A controller that offers DHCP, with the driver loaded and connected to it.
  void StartOnDhcpNic() {
    // The DHCP binding is on the controller before the driver connects, so it is there from the
    // driver's start.
    Nic = AddNic();
    ASSERT_EQ(Bs->InstallProtocolInterface(&Nic, &gEfiDhcp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Service.Binding),
              EFI_SUCCESS);
    LoadPetrel();
    ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  }
  // A child asking for the default address, which starts DHCP.
  void CreateDefaultAddressChild(EFI_SERVICE_BINDING_PROTOCOL **Sb, EFI_HANDLE *Child) {
    *Sb = Ip4Binding(Nic);
    ASSERT_NE(*Sb, nullptr);
    ASSERT_EQ((*Sb)->CreateChild(*Sb, Child), EFI_SUCCESS);
    auto *Ip4 = Protocol<EFI_IP4_PROTOCOL>(*Child, &gEfiIp4ProtocolGuid);
    EFI_IP4_CONFIG_DATA Config = {};
    Config.DefaultProtocol = IP_PROTOCOL_UDP;
    Config.UseDefaultAddress = TRUE;
    Config.TimeToLive = 64;
    // The address is still to come: configured all the same, without a mapping yet.
    ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_NO_MAPPING);
  }
  // The child goes first, then the image. Clearing the handle records that the image is already
  // unloaded.
  void UnloadWithChild(EFI_SERVICE_BINDING_PROTOCOL *Sb, EFI_HANDLE Child) {
    ASSERT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS);
    ASSERT_EQ(Bs->UnloadImage(PetrelImage), EFI_SUCCESS);
    PetrelImage = nullptr;
  }
  FAKE_DHCP4_SERVICE Service;
};

TEST_F(PetrelMediaTest, TheMediumComingBackRestartsAutomaticConfigurationOnce) {
  ASSERT_NO_FATAL_FAILURE(StartOnDhcpNic());
  std::shared_ptr<HostedSegmentEndpoint> Cable = HostedNicEndpoint(Nic);
  ASSERT_NE(Cable, nullptr);

  // Before any child wants the default address there is nobody to restart: no DHCP child ever.
  Cable->SetMediaPresent(false);
  Run(2 * ONE_SECOND);
  Cable->SetMediaPresent(true);
  Run(2 * ONE_SECOND);
  EXPECT_EQ(Service.Created, 0U);

  // A child asking for the default address starts DHCP.
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EFI_HANDLE Child = nullptr;
  ASSERT_NO_FATAL_FAILURE(CreateDefaultAddressChild(&Sb, &Child));
  EXPECT_EQ(Service.Created, 1U);
  // Ends the first run so that no DHCP child is live when the steps begin; a restart then shows as
  // a new child.
  FinishDhcpRun();

  // Only the change from absent to present may raise the count, from 1 to 2. Repeating a state, or
  // losing the medium, must leave it as it is.
  struct STEP {
    const char *Name;
    bool Present;
    size_t Created; // children made so far
  } Steps[] = {
      {"present to present", true, 1},
      {"present to absent", false, 1},
      {"absent to absent", false, 1},
      {"absent to present", true, 2},
      {"present again", true, 2},
  };
  for (const STEP &Step : Steps) {
    SCOPED_TRACE(Step.Name);
    Cable->SetMediaPresent(Step.Present);
    // A second and a tick give the driver time to notice the change, and equally time to make a
    // wrong extra child.
    Run(ONE_SECOND + MNP_TICK);
    EXPECT_EQ(Service.Created, Step.Created);
    // True only after a step that started a new run, which is ended here so that the next step
    // again starts with none open.
    if (Service.Live != 0) {
      FinishDhcpRun();
    }
  }

  ASSERT_NO_FATAL_FAILURE(UnloadWithChild(Sb, Child));
  EXPECT_EQ(Ip4Binding(Nic), nullptr);
  EXPECT_EQ(Service.Live, 0U);
  // The test installed this binding itself and takes it off again; success also shows that no
  // driver still holds on to it.
  EXPECT_EQ(Bs->UninstallProtocolInterface(Nic, &gEfiDhcp4ServiceBindingProtocolGuid, &Service.Binding),
            EFI_SUCCESS);
}

TEST_F(PetrelMediaTest, StoppingTheDhcpChildDestroysOnlyThatChild) {
  ASSERT_NO_FATAL_FAILURE(StartOnDhcpNic());
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EFI_HANDLE Child = nullptr;
  ASSERT_NO_FATAL_FAILURE(CreateDefaultAddressChild(&Sb, &Child));
  ASSERT_EQ(Service.Live, 1U);

  // The handle is that of the DHCP child, not of the controller, and the child count is 0. Stop
  // has to tell the two apart, as the same count on the controller would mean stopping the whole
  // driver there.
  EXPECT_EQ(Binding->Stop(Binding, Service.Children.back()->Handle, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Service.Live, 0U);
  // The same binding pointer as before shows that the service was kept, not removed and installed
  // anew.
  EXPECT_EQ(Ip4Binding(Nic), Sb);
  EXPECT_NE(Protocol<EFI_IP4_PROTOCOL>(Child, &gEfiIp4ProtocolGuid), nullptr);

  ASSERT_NO_FATAL_FAILURE(UnloadWithChild(Sb, Child));
  EXPECT_EQ(Bs->UninstallProtocolInterface(Nic, &gEfiDhcp4ServiceBindingProtocolGuid, &Service.Binding),
            EFI_SUCCESS);
}

} // namespace
