// UDP4 transmit over Petrel: what reaches the wire (ports, length, checksum over the pseudo-header, fragments of
// a large datagram), that the caller's buffers are sent without a copy, gateways, timeouts, and every refusal.
#include "Udp4Fixture.h"

#include <gtest/gtest.h>

using namespace NetTest;
using namespace PetrelTest;
using namespace Udp4Test;

// Sends datagrams through UDP4 children and compares what the caller sees (the returned status,
// the number of signals, the token's status) with what the peer hears on the wire. A test brings
// the stack up with BringUpUdp, configures a child, builds a token, calls Transmit and then lets
// the clock run, because sending and completion happen while time passes. HeardUdp then gives the
// datagrams as the peer received them, with the IPv4 fragments put together. An accepted token has
// to be signalled once, by success or by timeout, and a refused one not at all.
class Udp4TransmitTest : public Udp4Fixture {};

TEST_F(Udp4TransmitTest, SendsTheHeaderWithItsChecksumAheadOfTheCallersFragments) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  // The odd lengths make the 16-bit words of the checksum straddle the buffers: the second one
  // starts at payload offset 7 and the last byte sits at offset 307. Summing each buffer as if it
  // began on a word would give a wrong checksum.
  TOKEN *Tx = TxTokenTo(PEER_IP, PEER_PORT, {7, 300, 1});
  ASSERT_EQ(Child.Udp->Transmit(Child.Udp, &Tx->Token), EFI_SUCCESS);
  Run(5 * MNP_TICK);

  EXPECT_EQ(Tx->Signalled, 1U);
  EXPECT_EQ(Tx->Token.Status, EFI_SUCCESS);
  std::vector<HEARD_UDP> Heard = HeardUdp();
  ASSERT_EQ(Heard.size(), 1U);
  EXPECT_EQ(Heard[0].Frame.Destination, PEER_MAC);
  EXPECT_EQ(Heard[0].Ip.Source, NIC_IP);
  EXPECT_EQ(Heard[0].Ip.Destination, PEER_IP);
  EXPECT_EQ(Heard[0].Ip.TimeToLive, 64);
  EXPECT_EQ(Heard[0].Udp.SourcePort, STATION_PORT);
  EXPECT_EQ(Heard[0].Udp.DestinationPort, PEER_PORT);
  EXPECT_TRUE(Heard[0].Udp.ChecksumOk);
  // In UDP over IPv4 a zero field means that no checksum was computed, so the field must be
  // nonzero as well as correct.
  EXPECT_NE(Heard[0].Checksum, 0);
  EXPECT_EQ(Heard[0].Udp.Payload, TxBytes(*Tx));
  // Another second with nothing to do shows that the completion is not signalled twice.
  Run(ONE_SECOND);
  EXPECT_EQ(Tx->Signalled, 1U);
}

TEST_F(Udp4TransmitTest, SendsFromTheCallersBuffersWithoutCopyingThem) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  TOKEN *Tx = TxTokenTo(PEER_IP, PEER_PORT, {16, 16});
  // The peer's address is not resolved yet, so the datagram waits in IPv4 until the clock runs; a byte changed
  // meanwhile shows on the wire (the checksum, computed at Transmit, no longer matches it).
  ASSERT_EQ(Child.Udp->Transmit(Child.Udp, &Tx->Token), EFI_SUCCESS);
  EXPECT_EQ(Tx->Signalled, 0U);
  // Flipping the bits of one byte shifts the one's-complement sum by an odd amount of at most 255,
  // or by 256 times that, which is never a multiple of 65535. The checksum computed earlier
  // therefore has to fail.
  Tx->Fragments[1][3] ^= 0xFF;
  Run(5 * MNP_TICK);

  std::vector<HEARD_UDP> Heard = HeardUdp();
  ASSERT_EQ(Heard.size(), 1U);
  EXPECT_EQ(Heard[0].Udp.Payload, TxBytes(*Tx));
  EXPECT_FALSE(Heard[0].Udp.ChecksumOk);
  EXPECT_EQ(Tx->Signalled, 1U);
}

TEST_F(Udp4TransmitTest, AComputedZeroChecksumGoesOutAsAllOnes) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  // Two payload bytes chosen so that the one's-complement sum is all ones, whose complement is zero.
  BYTES Probe = UdpDatagram(NIC_IP, PEER_IP, STATION_PORT, PEER_PORT, {0, 0});
  // The checksum field counts as zero while the sum is formed.
  Probe[6] = Probe[7] = 0;
  // The pseudo-header: both addresses as 16-bit halves, protocol 17 for UDP, and the UDP length
  // 10, which is 8 bytes of header and 2 of payload.
  UINT32 PseudoSum = (NIC_IP >> 16) + (NIC_IP & 0xFFFF) + (PEER_IP >> 16) + (PEER_IP & 0xFFFF) + 17 + 10;
  UINT16 Folded = static_cast<UINT16>(~InternetChecksum(Probe.data(), Probe.size(), PseudoSum));
  // The payload was zero in the probe, so putting the missing amount there completes the sum
  // without a carry. A folded sum of 0x1234 gives a fill of 0xEDCB, together 0xFFFF.
  UINT16 Fill = static_cast<UINT16>(0xFFFF - Folded);
  TOKEN *Tx = TxTokenTo(PEER_IP, PEER_PORT, {2});
  Tx->Fragments[0] = {static_cast<UINT8>(Fill >> 8), static_cast<UINT8>(Fill)};
  // Assigning to the vector may move its storage, so the table is pointed at the bytes again.
  Tx->TxData()->FragmentTable[0].FragmentBuffer = Tx->Fragments[0].data();
  ASSERT_EQ(Child.Udp->Transmit(Child.Udp, &Tx->Token), EFI_SUCCESS);
  Run(5 * MNP_TICK);

  std::vector<HEARD_UDP> Heard = HeardUdp();
  ASSERT_EQ(Heard.size(), 1U);
  // Zero on the wire would read as "no checksum". 0xFFFF is the other form of zero in one's
  // complement, so the receiver's check still passes.
  EXPECT_EQ(Heard[0].Checksum, 0xFFFF);
  EXPECT_TRUE(Heard[0].Udp.ChecksumOk);
  EXPECT_EQ(Tx->Token.Status, EFI_SUCCESS);
}

TEST_F(Udp4TransmitTest, ADatagramLargerThanTheLinkLeavesInIpv4Fragments) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  // 4017 payload bytes and the 8-byte header make 4025. With 1480 bytes for each Ethernet frame
  // that is 1480 + 1480 + 1065, three fragments, and the 3000-byte buffer is spread over all of
  // them.
  TOKEN *Tx = TxTokenTo(PEER_IP, PEER_PORT, {1000, 3000, 17});
  ASSERT_EQ(Child.Udp->Transmit(Child.Udp, &Tx->Token), EFI_SUCCESS);
  Run(5 * MNP_TICK);

  std::vector<HEARD_UDP> Heard = HeardUdp();
  ASSERT_EQ(Heard.size(), 1U);
  EXPECT_EQ(Heard[0].Fragments, 3U);
  EXPECT_TRUE(Heard[0].Udp.ChecksumOk);
  EXPECT_EQ(Heard[0].Udp.Payload, TxBytes(*Tx));
  EXPECT_EQ(Tx->Signalled, 1U);
  EXPECT_EQ(Tx->Token.Status, EFI_SUCCESS);
}

TEST_F(Udp4TransmitTest, AConnectedChildSendsToItsRemoteAndTheSessionPicksTheSourcePort) {
  BringUpUdp();
  EFI_UDP4_CONFIG_DATA Config = StaticConfig();
  Config.RemoteAddress = EfiIpOf(PEER_IP);
  Config.RemotePort = PEER_PORT;
  Config.TimeToLive = 9;
  Config.TypeOfService = 0x10;
  CHILD Child = ConfiguredChild(Config);
  TOKEN *Plain = TxToken({20});
  ASSERT_EQ(Child.Udp->Transmit(Child.Udp, &Plain->Token), EFI_SUCCESS);
  TOKEN *Session = TxToken({20}, 1);
  // Just the source port is set. The destination is left alone, and the loop below expects the
  // child's remote for both datagrams.
  Session->Session.SourcePort = 5999;
  Session->TxData()->UdpSessionData = &Session->Session;
  ASSERT_EQ(Child.Udp->Transmit(Child.Udp, &Session->Token), EFI_SUCCESS);
  Run(5 * MNP_TICK);

  std::vector<HEARD_UDP> Heard = HeardUdp();
  ASSERT_EQ(Heard.size(), 2U);
  EXPECT_EQ(Heard[0].Udp.SourcePort, STATION_PORT);
  EXPECT_EQ(Heard[1].Udp.SourcePort, 5999);
  for (const HEARD_UDP &Datagram : Heard) {
    EXPECT_EQ(Datagram.Ip.Destination, PEER_IP);
    EXPECT_EQ(Datagram.Udp.DestinationPort, PEER_PORT);
    EXPECT_EQ(Datagram.Ip.TimeToLive, 9);
    EXPECT_EQ(Datagram.Ip.TypeOfService, 0x10);
    EXPECT_TRUE(Datagram.Udp.ChecksumOk);
  }
  EXPECT_EQ(Plain->Signalled, 1U);
  EXPECT_EQ(Session->Signalled, 1U);
}

TEST_F(Udp4TransmitTest, TheGatewayOfTheTokenCarriesADatagramOffTheSubnet) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  constexpr IPV4 FAR_AWAY = Ip(10, 9, 9, 9);
  TOKEN *NoRoute = TxTokenTo(FAR_AWAY, PEER_PORT, {10});
  // Neither the token nor the child's configuration gives a route to this host, so the call itself
  // fails and the token is not queued.
  EXPECT_EQ(Child.Udp->Transmit(Child.Udp, &NoRoute->Token), EFI_NOT_FOUND);
  TOKEN *Routed = TxTokenTo(FAR_AWAY, PEER_PORT, {10});
  Routed->Gateway = EfiIpOf(PEER_IP);
  Routed->TxData()->GatewayAddress = &Routed->Gateway;
  ASSERT_EQ(Child.Udp->Transmit(Child.Udp, &Routed->Token), EFI_SUCCESS);
  Run(5 * MNP_TICK);

  std::vector<HEARD_UDP> Heard = HeardUdp();
  ASSERT_EQ(Heard.size(), 1U);
  // The gateway decides the link address alone. The IPv4 destination stays the far host, and the
  // checksum covers that address, not the gateway's.
  EXPECT_EQ(Heard[0].Frame.Destination, PEER_MAC);
  EXPECT_EQ(Heard[0].Ip.Destination, FAR_AWAY);
  EXPECT_TRUE(Heard[0].Udp.ChecksumOk);
  EXPECT_EQ(NoRoute->Signalled, 0U);
  EXPECT_EQ(Routed->Signalled, 1U);
}

// Each case spoils one thing in a token that would otherwise be accepted, so the status can be
// traced to that one edit.
TEST_F(Udp4TransmitTest, RefusedTransmitsAreNeverSignalled) {
  BringUpUdp();
  EFI_UDP4_CONFIG_DATA Connected = StaticConfig(5001);
  Connected.RemoteAddress = EfiIpOf(PEER_IP);
  Connected.RemotePort = PEER_PORT;
  CHILD Unbound = ConfiguredChild(StaticConfig());
  CHILD Remote = ConfiguredChild(Connected);
  CHILD Unconfigured = NewChild();

  struct CASE {
    const char *Name;
    bool UseRemote;
    std::function<void(TOKEN *)> Edit;
    EFI_STATUS Expected;
  };
  const std::vector<CASE> Cases = {
      {"no event", false, [](TOKEN *T) { T->Token.Event = nullptr; }, EFI_INVALID_PARAMETER},
      {"no data", false, [](TOKEN *T) { T->Token.Packet.TxData = nullptr; }, EFI_INVALID_PARAMETER},
      {"no fragments", false, [](TOKEN *T) { T->TxData()->FragmentCount = 0; }, EFI_INVALID_PARAMETER},
      {"lengths do not add up", false, [](TOKEN *T) { T->TxData()->DataLength = 31; }, EFI_INVALID_PARAMETER},
      {"an empty fragment", false, [](TOKEN *T) { T->TxData()->FragmentTable[1].FragmentLength = 0; },
       EFI_INVALID_PARAMETER},
      {"a fragment without a buffer", false, [](TOKEN *T) { T->TxData()->FragmentTable[0].FragmentBuffer = nullptr; },
       EFI_INVALID_PARAMETER},
      {"no session and no remote", false, [](TOKEN *T) { T->TxData()->UdpSessionData = nullptr; },
       EFI_INVALID_PARAMETER},
      {"destination port zero", false, [](TOKEN *T) { T->Session.DestinationPort = 0; }, EFI_INVALID_PARAMETER},
      {"destination 0.0.0.0", false, [](TOKEN *T) { T->Session.DestinationAddress = EfiIpOf(0); },
       EFI_INVALID_PARAMETER},
      {"destination of class E", false, [](TOKEN *T) { T->Session.DestinationAddress = EfiIpOf(Ip(240, 0, 0, 1)); },
       EFI_INVALID_PARAMETER},
      {"source a broadcast", false, [](TOKEN *T) { T->Session.SourceAddress = EfiIpOf(LIMITED_BROADCAST); },
       EFI_INVALID_PARAMETER},
      {"gateway 0.0.0.0", false,
       [](TOKEN *T) {
         T->Gateway = EfiIpOf(0);
         // The token names its gateway through a pointer, so the address has to be hooked up
         // before it can be refused.
         T->TxData()->GatewayAddress = &T->Gateway;
       },
       EFI_INVALID_PARAMETER},
      {"gateway multicast", false,
       [](TOKEN *T) {
         T->Gateway = EfiIpOf(Ip(224, 0, 0, 9));
         T->TxData()->GatewayAddress = &T->Gateway;
       },
       EFI_INVALID_PARAMETER},
      {"another host than the remote", true,
       [](TOKEN *T) { T->Session.DestinationAddress = EfiIpOf(Ip(192, 168, 7, 9)); }, EFI_INVALID_PARAMETER},
      {"another port than the remote's", true, [](TOKEN *T) { T->Session.DestinationPort = PEER_PORT + 1; },
       EFI_INVALID_PARAMETER},
      {"one byte past the largest datagram", false,
       [](TOKEN *T) {
         // 65508 bytes with 8 of UDP header and 20 of IPv4 header are 65536, one more than the
         // 16-bit total length holds. The fragments still add up (65488 + 20), so the size is the
         // reason for the refusal. The first buffer really has 10 bytes, so the refusal must come
         // before the payload is read.
         T->TxData()->DataLength = 65508;
         T->TxData()->FragmentTable[0].FragmentLength = 65508 - 20;
       },
       EFI_BAD_BUFFER_SIZE},
  };
  for (const CASE &Case : Cases) {
    TOKEN *Tx = TxTokenTo(PEER_IP, PEER_PORT, {10, 20});
    if (Case.UseRemote) {
      // An empty session leaves the destination to the child's remote, so the field set by the
      // case is the one that disagrees with it.
      Tx->Session = {};
    }
    Case.Edit(Tx);
    CHILD &Target = Case.UseRemote ? Remote : Unbound;
    EXPECT_EQ(Target.Udp->Transmit(Target.Udp, &Tx->Token), Case.Expected) << Case.Name;
  }
  TOKEN *Tx = TxTokenTo(PEER_IP, PEER_PORT, {10});
  EXPECT_EQ(Unbound.Udp->Transmit(Unbound.Udp, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Unbound.Udp->Transmit(nullptr, &Tx->Token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Unconfigured.Udp->Transmit(Unconfigured.Udp, &Tx->Token), EFI_NOT_STARTED);

  // A token, or another token with its event, while the first waits for the peer's address.
  Peer->SetAnswerArp(false);
  ASSERT_EQ(Unbound.Udp->Transmit(Unbound.Udp, &Tx->Token), EFI_SUCCESS);
  EXPECT_EQ(Unbound.Udp->Transmit(Unbound.Udp, &Tx->Token), EFI_ACCESS_DENIED);
  TOKEN *SameEvent = TxTokenTo(PEER_IP, PEER_PORT, {10});
  // A different token, but an event that is already pending with the first one: that is enough for
  // a refusal.
  SameEvent->Token.Event = Tx->Token.Event;
  EXPECT_EQ(Unbound.Udp->Transmit(Unbound.Udp, &SameEvent->Token), EFI_ACCESS_DENIED);
  Run(5 * MNP_TICK);
  // The accepted token is among these. Its address is still unresolved, and five ticks are too
  // short for it to complete.
  for (const auto &Token : Tokens) {
    EXPECT_EQ(Token->Signalled, 0U);
  }
  EXPECT_TRUE(HeardUdp().empty());
}

TEST_F(Udp4TransmitTest, ATransmitThatOutlivesItsTimeoutCompletesWithTimeOut) {
  BringUpUdp();
  EFI_UDP4_CONFIG_DATA Config = StaticConfig();
  Config.TransmitTimeout = 300000; // 0.3 s
  CHILD Child = ConfiguredChild(Config);
  // Without an ARP answer the datagram cannot leave, so the timeout is what ends the wait.
  Peer->SetAnswerArp(false);
  TOKEN *Tx = TxTokenTo(PEER_IP, PEER_PORT, {10});
  ASSERT_EQ(Child.Udp->Transmit(Child.Udp, &Tx->Token), EFI_SUCCESS);
  // The first look is at 0.2 s, before the limit of 0.3 s, and the next at 1.2 s, well after it.
  Run(ONE_SECOND / 5);
  EXPECT_EQ(Tx->Signalled, 0U);
  Run(ONE_SECOND);
  EXPECT_EQ(Tx->Signalled, 1U);
  EXPECT_EQ(Tx->Token.Status, EFI_TIMEOUT);
  Run(ONE_SECOND);
  EXPECT_EQ(Tx->Signalled, 1U);
  EXPECT_TRUE(HeardUdp().empty());
}
