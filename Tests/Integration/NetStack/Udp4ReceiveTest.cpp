// UDP4 receive over Petrel: which datagrams reach which child (ports, remote filter, broadcasts, checksums,
// lengths), the receive data that points into IPv4's own buffers, datagrams waiting for tokens and ageing, the
// bound on what waits, ICMP errors about the child's own datagrams, and several children on one port.
#include "Udp4Fixture.h"

#include <gtest/gtest.h>

using namespace NetTest;
using namespace PetrelTest;
using namespace Udp4Test;

class Udp4ReceiveTest : public Udp4Fixture {};

TEST_F(Udp4ReceiveTest, DeliversTheDatagramForItsPortWithTheSession) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  TOKEN *Rx = PostReceive(Child);
  // A datagram for port 5001 goes first and must leave the token pending. The two payloads differ
  // in their seed, so the data check below also shows which one was delivered.
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT + 1, Pattern(40));
  EXPECT_EQ(Rx->Signalled, 0U);
  BYTES Payload = Pattern(40, 3);
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Payload);

  ASSERT_EQ(Rx->Signalled, 1U);
  ASSERT_EQ(Rx->Token.Status, EFI_SUCCESS);
  EFI_UDP4_RECEIVE_DATA *RxData = Rx->RxData();
  ASSERT_NE(RxData, nullptr);
  EXPECT_EQ(HostOf(RxData->UdpSession.SourceAddress), PEER_IP);
  EXPECT_EQ(RxData->UdpSession.SourcePort, PEER_PORT);
  EXPECT_EQ(HostOf(RxData->UdpSession.DestinationAddress), NIC_IP);
  EXPECT_EQ(RxData->UdpSession.DestinationPort, STATION_PORT);
  EXPECT_EQ(RxData->DataLength, Payload.size());
  EXPECT_EQ(DataOf(RxData), Payload);
  EXPECT_NE(RxData->RecycleSignal, nullptr);
  Recycle(Rx);
  // A further second of clock shows that neither the recycle nor a later timer completes the token
  // again.
  Run(ONE_SECOND);
  EXPECT_EQ(Rx->Signalled, 1U);
}

TEST_F(Udp4ReceiveTest, AReassembledDatagramIsDescribedByIpv4sOwnPieces) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  TOKEN *Rx = PostReceive(Child);
  // 3992 bytes and the 8-byte UDP header make 4000, which the peer cuts into 1480, 1480 and 1040.
  // Without the header the child should see pieces of 1472, 1480 and 1040, which add up to 3992
  // again.
  BYTES Payload = Pattern(3992, 5);
  IPV4_HEADER_SPEC Header;
  Header.Source = PEER_IP;
  Header.Destination = NIC_IP;
  Header.Identification = 0x4321;
  PeerSendsIp(Header, UdpDatagram(PEER_IP, NIC_IP, PEER_PORT, STATION_PORT, Payload), 1480);

  ASSERT_EQ(Rx->Signalled, 1U);
  ASSERT_EQ(Rx->Token.Status, EFI_SUCCESS);
  EFI_UDP4_RECEIVE_DATA *RxData = Rx->RxData();
  ASSERT_NE(RxData, nullptr);
  // Nothing was copied together: one piece per IPv4 fragment, the first past the UDP header.
  EXPECT_EQ(RxData->FragmentCount, 3U);
  EXPECT_EQ(RxData->FragmentTable[0].FragmentLength, 1480U - 8);
  EXPECT_EQ(RxData->DataLength, Payload.size());
  EXPECT_EQ(DataOf(RxData), Payload);
}

// One child serves every case. Each pass ends with its token completed and recycled, so the next
// starts with no token pending and no datagram waiting.
TEST_F(Udp4ReceiveTest, DatagramsTheChildMustNotSeeAreDropped) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  struct CASE {
    const char *Name;
    IPV4 Destination;
    std::function<void(BYTES &)> Edit;
    bool Delivered;
  };
  // Writes the UDP length field, high byte first, so 41 becomes 0x00 0x29. The checksum is zeroed,
  // which in UDP over IPv4 means none was sent, so that only the length can be the reason for a
  // drop.
  auto SetLength = [](UINT16 Length) {
    return [Length](BYTES &Datagram) {
      Datagram[4] = static_cast<UINT8>(Length >> 8);
      Datagram[5] = static_cast<UINT8>(Length);
      Datagram[6] = Datagram[7] = 0;
    };
  };
  // The unedited datagram is 40 bytes, 8 of header and 32 of data. The lengths 41, 39 and 7 are
  // thus one too many, one too few and less than a header. D[7] is the low checksum byte and D[20]
  // the thirteenth data byte. The broadcasts are sent unharmed and are refused just because the
  // child does not accept them.
  const std::vector<CASE> Cases = {
      {"a good checksum", NIC_IP, nullptr, true},
      {"a bad checksum", NIC_IP, [](BYTES &D) { D[7] ^= 0x01; }, false},
      {"a bad checksum in the data", NIC_IP, [](BYTES &D) { D[20] ^= 0x80; }, false},
      {"no checksum", NIC_IP, [](BYTES &D) { D[6] = D[7] = 0; }, true},
      {"a length beyond the datagram", NIC_IP, SetLength(8 + 32 + 1), false},
      {"a length short of the datagram", NIC_IP, SetLength(8 + 31), false},
      {"a length below the header", NIC_IP, SetLength(7), false},
      {"shorter than a header", NIC_IP, [](BYTES &D) { D.resize(5); }, false},
      {"the subnet broadcast", SUBNET_BROADCAST, nullptr, false},
      {"the limited broadcast", LIMITED_BROADCAST, nullptr, false},
  };
  for (const CASE &Case : Cases) {
    TOKEN *Rx = PostReceive(Child);
    PeerSendsUdp(PEER_IP, PEER_PORT, Case.Destination, STATION_PORT, Pattern(32), Case.Edit);
    EXPECT_EQ(Rx->Signalled, Case.Delivered ? 1U : 0U) << Case.Name;
    if (Rx->Signalled == 1) {
      EXPECT_EQ(Rx->Token.Status, EFI_SUCCESS) << Case.Name;
      EXPECT_EQ(DataOf(Rx->RxData()), Pattern(32)) << Case.Name;
      Recycle(Rx);
      continue;
    }
    // Dropped, not late: the next good datagram takes the token.
    PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Pattern(9, 1));
    // This has to stop the test on failure, because a pending token has a null RxData and DataOf
    // would read through it.
    ASSERT_EQ(Rx->Signalled, 1U) << Case.Name;
    EXPECT_EQ(DataOf(Rx->RxData()), Pattern(9, 1)) << Case.Name;
    Recycle(Rx);
  }
}

TEST_F(Udp4ReceiveTest, BroadcastsReachOnlyTheChildrenThatAcceptThem) {
  BringUpUdp();
  EFI_UDP4_CONFIG_DATA Config = StaticConfig();
  // Both children sit on port 5000, which the second may join only with this flag.
  Config.AllowDuplicatePort = TRUE;
  CHILD Deaf = ConfiguredChild(Config);
  // The same data with one more flag, so that accepting broadcasts is the only difference between
  // the two children.
  Config.AcceptBroadcast = TRUE;
  CHILD Listening = ConfiguredChild(Config);
  for (IPV4 Destination : {LIMITED_BROADCAST, SUBNET_BROADCAST}) {
    TOKEN *ToDeaf = PostReceive(Deaf);
    TOKEN *ToListening = PostReceive(Listening);
    PeerSendsUdp(PEER_IP, PEER_PORT, Destination, STATION_PORT, Pattern(12));
    EXPECT_EQ(ToDeaf->Signalled, 0U) << IpText(Destination);
    ASSERT_EQ(ToListening->Signalled, 1U) << IpText(Destination);
    // The session must name the broadcast address the peer used, not the child's own station
    // address.
    EXPECT_EQ(HostOf(ToListening->RxData()->UdpSession.DestinationAddress), Destination);
    Recycle(ToListening);
    // The deaf child's token is still pending after the broadcast. Taking it back lets the next
    // destination start with a single token at each child.
    ASSERT_EQ(Deaf.Udp->Cancel(Deaf.Udp, &ToDeaf->Token), EFI_SUCCESS);
  }
}

TEST_F(Udp4ReceiveTest, TwoChildrenOnOnePortEachGetTheirOwnRecord) {
  BringUpUdp();
  EFI_UDP4_CONFIG_DATA Config = StaticConfig();
  // First does not allow duplicates itself. Refused fails with the same data and Second succeeds
  // once its own flag is set, so it is the newcomer's flag that decides.
  CHILD First = ConfiguredChild(Config);
  CHILD Refused = NewChild();
  EXPECT_EQ(Refused.Udp->Configure(Refused.Udp, &Config), EFI_ACCESS_DENIED);
  Config.AllowDuplicatePort = TRUE;
  CHILD Second = ConfiguredChild(Config);
  TOKEN *One = PostReceive(First);
  TOKEN *Two = PostReceive(Second);
  BYTES Payload = Pattern(100, 9);
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Payload);

  ASSERT_EQ(One->Signalled, 1U);
  ASSERT_EQ(Two->Signalled, 1U);
  // Separate records and separate recycle events are what let one child give its data back while
  // the other still reads.
  EXPECT_NE(One->RxData(), Two->RxData());
  EXPECT_NE(One->RxData()->RecycleSignal, Two->RxData()->RecycleSignal);
  // Each keeps its data while the other gives its own back.
  Recycle(One);
  EXPECT_EQ(DataOf(Two->RxData()), Payload);
  Recycle(Two);
}

TEST_F(Udp4ReceiveTest, AnUnboundChildGetsAFreeEphemeralPort) {
  BringUpUdp();
  // Station port 0 leaves the choice of port to the driver, and GetModeData is how the test learns
  // it.
  CHILD First = ConfiguredChild(StaticConfig(0));
  CHILD Second = ConfiguredChild(StaticConfig(0));
  EFI_UDP4_CONFIG_DATA Mode = {};
  ASSERT_EQ(First.Udp->GetModeData(First.Udp, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  // Saved at once, since the next GetModeData overwrites Mode.
  UINT16 FirstPort = Mode.StationPort;
  ASSERT_EQ(Second.Udp->GetModeData(Second.Udp, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  UINT16 SecondPort = Mode.StationPort;
  // 49152 is the start of the dynamic port range, and the 16-bit type bounds it at the top.
  EXPECT_GE(FirstPort, 49152);
  EXPECT_GE(SecondPort, 49152);
  EXPECT_NE(FirstPort, SecondPort);
  // Configuring the same data again keeps the port it got.
  EFI_UDP4_CONFIG_DATA Again = StaticConfig(0);
  EXPECT_EQ(First.Udp->Configure(First.Udp, &Again), EFI_SUCCESS);
  ASSERT_EQ(First.Udp->GetModeData(First.Udp, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode.StationPort, FirstPort);

  TOKEN *Tx = TxTokenTo(PEER_IP, PEER_PORT, {4});
  ASSERT_EQ(First.Udp->Transmit(First.Udp, &Tx->Token), EFI_SUCCESS);
  // Leaves time for the peer's address to be resolved before the datagram goes out.
  Run(5 * MNP_TICK);
  std::vector<HEARD_UDP> Heard = HeardUdp();
  ASSERT_EQ(Heard.size(), 1U);
  // The chosen port has to work both ways: as the source of what the child sends and, below, as
  // the destination it receives on.
  EXPECT_EQ(Heard[0].Udp.SourcePort, FirstPort);
  TOKEN *Rx = PostReceive(First);
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, FirstPort, Pattern(4));
  EXPECT_EQ(Rx->Signalled, 1U);
}

TEST_F(Udp4ReceiveTest, AConnectedChildHearsOnlyItsRemoteAndAnyPortChildrenHearEveryPort) {
  BringUpUdp();
  constexpr IPV4 OTHER_PEER = Ip(192, 168, 7, 9);
  // The peer answers for a second address too, so a datagram can differ from the configured remote
  // in its address alone.
  Peer->AddAddress(OTHER_PEER);
  EFI_UDP4_CONFIG_DATA Config = StaticConfig();
  Config.RemoteAddress = EfiIpOf(PEER_IP);
  Config.RemotePort = PEER_PORT;
  CHILD Connected = ConfiguredChild(Config);
  // None of the datagrams below is addressed to 7777, so whatever this child gets comes through
  // AcceptAnyPort.
  EFI_UDP4_CONFIG_DATA Any = StaticConfig(7777);
  Any.AcceptAnyPort = TRUE;
  CHILD AnyPort = ConfiguredChild(Any);

  TOKEN *ToConnected = PostReceive(Connected);
  // First the wrong address with the right port, then the right address with the wrong port. Each
  // half of the remote filter must refuse a datagram by itself.
  PeerSendsUdp(OTHER_PEER, PEER_PORT, NIC_IP, STATION_PORT, Pattern(8));
  PeerSendsUdp(PEER_IP, PEER_PORT + 1, NIC_IP, STATION_PORT, Pattern(8));
  EXPECT_EQ(ToConnected->Signalled, 0U);
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Pattern(8, 2));
  ASSERT_EQ(ToConnected->Signalled, 1U);
  EXPECT_EQ(DataOf(ToConnected->RxData()), Pattern(8, 2));

  // The any-port child saw all three, and one to a port nobody has.
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, 4444, Pattern(8, 3));
  std::vector<UINT16> Ports;
  // No token was posted at this child while the four datagrams came in, so they waited there. Each
  // receive completes at once, and the ports come out in the order of arrival.
  for (int Index = 0; Index < 4; Index++) {
    TOKEN *Rx = PostReceive(AnyPort);
    ASSERT_EQ(Rx->Signalled, 1U);
    Ports.push_back(Rx->RxData()->UdpSession.DestinationPort);
  }
  EXPECT_EQ(Ports, (std::vector<UINT16>{STATION_PORT, STATION_PORT, STATION_PORT, 4444}));
}

TEST_F(Udp4ReceiveTest, DatagramsWaitForTokensAndAgeOutAfterTheReceiveTimeout) {
  BringUpUdp();
  EFI_UDP4_CONFIG_DATA Config = StaticConfig();
  Config.ReceiveTimeout = 500000; // 0.5 s
  CHILD Ageing = ConfiguredChild(Config);
  CHILD Keeping = ConfiguredChild(StaticConfig(STATION_PORT + 1));
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Pattern(10, 1));
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT + 1, Pattern(10, 1));
  // 0.2 s is within the 0.5 s timeout, so the waiting datagram must still be there for Early.
  Run(ONE_SECOND / 5);
  TOKEN *Early = PostReceive(Ageing);
  ASSERT_EQ(Early->Signalled, 1U);
  EXPECT_EQ(DataOf(Early->RxData()), Pattern(10, 1));

  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Pattern(10, 2));
  // A full second is past the timeout. Had the datagram survived, Late would complete at once with
  // seed 2; instead it stays pending and takes the one with seed 3.
  Run(ONE_SECOND);
  TOKEN *Late = PostReceive(Ageing);
  EXPECT_EQ(Late->Signalled, 0U);
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Pattern(10, 3));
  ASSERT_EQ(Late->Signalled, 1U);
  EXPECT_EQ(DataOf(Late->RxData()), Pattern(10, 3));

  // Without a timeout a datagram waits as long as it takes.
  Run(10 * ONE_SECOND);
  // This datagram came in at the start of the test and has waited more than 11 s: 0.2, 1 and 10,
  // plus the ticks of each send.
  TOKEN *Kept = PostReceive(Keeping);
  ASSERT_EQ(Kept->Signalled, 1U);
  EXPECT_EQ(DataOf(Kept->RxData()), Pattern(10, 1));
}

TEST_F(Udp4ReceiveTest, WhatWaitsIsBoundedAndTheOldestGoesFirst) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  // Datagrams 0 to 5 are the six that must go, so the first one read back is number 6.
  constexpr int SENT = 70, KEPT = 64;
  for (int Index = 0; Index < SENT; Index++) {
    // The seed is the index, so every payload tells which datagram it was: number 6 carries 6, 13,
    // 20, 27.
    PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Pattern(4, static_cast<UINT8>(Index)));
  }
  for (int Index = SENT - KEPT; Index < SENT; Index++) {
    TOKEN *Rx = PostReceive(Child);
    ASSERT_EQ(Rx->Signalled, 1U) << Index;
    EXPECT_EQ(DataOf(Rx->RxData()), Pattern(4, static_cast<UINT8>(Index))) << Index;
    Recycle(Rx);
  }
  // One token more than what was kept. It must stay pending, or more than 64 datagrams were
  // waiting.
  TOKEN *Rx = PostReceive(Child);
  EXPECT_EQ(Rx->Signalled, 0U);
}

TEST_F(Udp4ReceiveTest, AnIcmpErrorAboutTheChildsDatagramCompletesItsNextReceive) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  CHILD Other = ConfiguredChild(StaticConfig(STATION_PORT + 1));
  TOKEN *Rx = PostReceive(Child);
  // A second child with a pending token shows that the error goes to the owner of the quoted
  // source port and not to every child.
  TOKEN *OtherRx = PostReceive(Other);
  TOKEN *Tx = TxTokenTo(PEER_IP, 9, {12});
  ASSERT_EQ(Child.Udp->Transmit(Child.Udp, &Tx->Token), EFI_SUCCESS);
  Run(5 * MNP_TICK);
  std::vector<ETHERNET_VIEW> Sent = Peer->HeardOfType(ETHER_TYPE_IP4);
  ASSERT_EQ(Sent.size(), 1U);
  // The port-unreachable quotes the datagram's header and the first 8 bytes of what followed.
  BYTES Quoted(Sent[0].Payload.begin(), Sent[0].Payload.begin() + 28);
  IPV4_HEADER_SPEC Header;
  Header.Source = PEER_IP;
  Header.Destination = NIC_IP;
  Header.Protocol = IP_PROTOCOL_ICMP;
  PeerSendsIp(Header, IcmpMessage(3, 3, 0, Quoted));

  ASSERT_EQ(Rx->Signalled, 1U);
  EXPECT_EQ(Rx->Token.Status, EFI_ICMP_ERROR);
  // An error brings no data, so there is nothing to recycle, and TearDown passes such a token over
  // because of its status.
  EXPECT_EQ(Rx->RxData(), nullptr);
  EXPECT_EQ(OtherRx->Signalled, 0U);
  // Reported once; the next token waits for a datagram.
  TOKEN *Next = PostReceive(Child);
  EXPECT_EQ(Next->Signalled, 0U);

  // An error about a port the child does not use, and a time-exceeded, with no token waiting: only the second is
  // kept, for the next token.
  Quoted[20] ^= 0x01;
  PeerSendsIp(Header, IcmpMessage(3, 3, 0, Quoted));
  EXPECT_EQ(Next->Signalled, 0U);
  Quoted[20] ^= 0x01;
  // Next has to go first, otherwise it would take the coming error and nothing would be left to
  // wait for a later token.
  ASSERT_EQ(Child.Udp->Cancel(Child.Udp, &Next->Token), EFI_SUCCESS);
  // Type 11 with code 0 is time exceeded in transit, quoting the child's real port again.
  PeerSendsIp(Header, IcmpMessage(11, 0, 0, Quoted));
  TOKEN *Later = PostReceive(Child);
  ASSERT_EQ(Later->Signalled, 1U);
  EXPECT_EQ(Later->Token.Status, EFI_ICMP_ERROR);
  EXPECT_EQ(OtherRx->Signalled, 0U);
}

TEST_F(Udp4ReceiveTest, CancelCompletesTokensWithAbortedOnce) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  TOKEN *First = PostReceive(Child);
  TOKEN *Second = PostReceive(Child);
  TOKEN *Third = PostReceive(Child);
  TOKEN *Duplicate = NewToken();
  // A different token with an event that is already queued must be refused, and so must a queued
  // token posted again. If Duplicate were taken after all, its completion would raise Second's
  // count to 2.
  Duplicate->Token.Event = Second->Token.Event;
  EXPECT_EQ(Child.Udp->Receive(Child.Udp, &Duplicate->Token), EFI_ACCESS_DENIED);
  EXPECT_EQ(Child.Udp->Receive(Child.Udp, &First->Token), EFI_ACCESS_DENIED);

  // The middle one of three is cancelled, and the later checks show that First and Third stayed
  // queued until the cancel of everything.
  EXPECT_EQ(Child.Udp->Cancel(Child.Udp, &Second->Token), EFI_SUCCESS);
  EXPECT_EQ(Second->Signalled, 1U);
  EXPECT_EQ(Second->Token.Status, EFI_ABORTED);
  EXPECT_EQ(Child.Udp->Cancel(Child.Udp, &Second->Token), EFI_NOT_FOUND);
  TOKEN *Stranger = NewToken();
  EXPECT_EQ(Child.Udp->Cancel(Child.Udp, &Stranger->Token), EFI_NOT_FOUND);

  // A transmit waiting for the peer's address is cancelled too.
  Peer->SetAnswerArp(false);
  TOKEN *Tx = TxTokenTo(PEER_IP, PEER_PORT, {10});
  ASSERT_EQ(Child.Udp->Transmit(Child.Udp, &Tx->Token), EFI_SUCCESS);
  EXPECT_EQ(Child.Udp->Cancel(Child.Udp, &Tx->Token), EFI_SUCCESS);
  EXPECT_EQ(Tx->Signalled, 1U);
  EXPECT_EQ(Tx->Token.Status, EFI_ABORTED);

  // A null token cancels whatever is still pending, and succeeds as well when nothing is, as the
  // repeat below shows.
  EXPECT_EQ(Child.Udp->Cancel(Child.Udp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(First->Signalled, 1U);
  EXPECT_EQ(First->Token.Status, EFI_ABORTED);
  EXPECT_EQ(Third->Signalled, 1U);
  EXPECT_EQ(Third->Token.Status, EFI_ABORTED);
  EXPECT_EQ(Child.Udp->Cancel(Child.Udp, nullptr), EFI_SUCCESS);
  // The peer answers ARP again and two seconds pass. A cancelled transmit that was still queued
  // somewhere would now go out and be heard.
  Peer->SetAnswerArp(true);
  Run(2 * ONE_SECOND);
  for (const auto &Token : Tokens) {
    EXPECT_LE(Token->Signalled, 1U);
  }
  EXPECT_EQ(Duplicate->Signalled, 0U);
  EXPECT_EQ(Stranger->Signalled, 0U);
  EXPECT_TRUE(HeardUdp().empty());
}

TEST_F(Udp4ReceiveTest, DestroyingAChildWithWorkPendingAbortsItAndKeepsWhatTheUserHolds) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  TOKEN *Held = PostReceive(Child);
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Pattern(30, 4));
  ASSERT_EQ(Held->Signalled, 1U);
  // One datagram waits for a token, one transmit waits for the peer's address.
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Pattern(30, 5));
  Peer->SetAnswerArp(false);
  TOKEN *Tx = TxTokenTo(PEER_IP, PEER_PORT, {10});
  ASSERT_EQ(Child.Udp->Transmit(Child.Udp, &Tx->Token), EFI_SUCCESS);

  // Destroy also takes the child off the fixture's list, so TearDown does not destroy it a second
  // time.
  ASSERT_EQ(Destroy(Child), EFI_SUCCESS);
  EXPECT_EQ(Tx->Signalled, 1U);
  EXPECT_EQ(Tx->Token.Status, EFI_ABORTED);
  // The datagram the user holds is still whole, and goes back after its child (the fixture checks the pool).
  EXPECT_EQ(DataOf(Held->RxData()), Pattern(30, 4));
  Recycle(Held);
  // Gives late work a chance to show: no token may complete again, and the aborted transmit must
  // not reach the wire.
  Run(ONE_SECOND);
  EXPECT_EQ(Held->Signalled, 1U);
  EXPECT_EQ(Tx->Signalled, 1U);
  EXPECT_TRUE(HeardUdp().empty());
}

TEST_F(Udp4ReceiveTest, DestroyingAChildCompletesItsPendingReceives) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  TOKEN *First = PostReceive(Child);
  TOKEN *Second = PostReceive(Child);
  // No datagram was sent, so both receives are still queued here and only the destroy can complete
  // them.
  ASSERT_EQ(Destroy(Child), EFI_SUCCESS);
  EXPECT_EQ(First->Signalled, 1U);
  EXPECT_EQ(First->Token.Status, EFI_ABORTED);
  EXPECT_EQ(Second->Signalled, 1U);
  EXPECT_EQ(Second->Token.Status, EFI_ABORTED);
}

TEST_F(Udp4ReceiveTest, StoppingTheControllerTakesTheChildrenAndTheirTokens) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  TOKEN *Rx = PostReceive(Child);
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Pattern(30, 4)); // waits for a token
  // Rx was posted before the datagram came and took it, so Held finds nothing waiting. It is the
  // pending receive that the disconnect has to abort.
  TOKEN *Held = PostReceive(Child);
  ASSERT_EQ(Rx->Signalled, 1U);
  EXPECT_EQ(Held->Signalled, 0U);
  // Given back while the driver is still bound, so that no datagram is out when the controller
  // stops.
  Recycle(Rx);

  // With no driver and no child named, every driver is disconnected from the controller.
  ASSERT_EQ(Bs->DisconnectController(Nic, nullptr, nullptr), EFI_SUCCESS);
  // The handles went away with the service, so TearDown must not try to destroy them.
  Children.clear();
  EXPECT_EQ(Held->Signalled, 1U);
  EXPECT_EQ(Held->Token.Status, EFI_ABORTED);
  EXPECT_EQ(Udp4Binding(), nullptr);
  EXPECT_EQ(Ip4Binding(Nic), nullptr);
  // Connecting again brings a fresh service.
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  ASSERT_NE(Udp4Binding(), nullptr);
  CHILD Again = NewChild();
  EFI_UDP4_CONFIG_DATA Config = StaticConfig();
  // The child now takes the default IPv4 address in place of the static one in Config, so
  // Configure depends on the reconnected stack having an address again.
  Config.UseDefaultAddress = TRUE;
  EXPECT_EQ(Again.Udp->Configure(Again.Udp, &Config), EFI_SUCCESS);
}
