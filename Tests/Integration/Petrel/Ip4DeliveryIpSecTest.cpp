// Datagrams through the driver image with an IPsec service on the platform: the peer's protected datagrams
// reach the child in clear (transport and tunnel mode), the child's datagrams leave protected, a drop loses the
// datagram but not the receive, and the room IPsec needs comes off MaxPacketSize while it is enabled.
#include "Ip4InstanceFixture.h"

#include <IpSecTestService.h>

#include <cstring>

using namespace NetTest;
using namespace Ip4InstanceTesting;

namespace {

constexpr UINT8 kEsp = 50;
constexpr UINT8 kIpInIp = 4;
// 1480 is the 1500 bytes of an Ethernet frame's payload less a 20-byte IPv4 header.
constexpr UINT32 kMaxPacket = 1480;

// Data is taken by value, so the caller's bytes stay as they were and can be compared later. The
// same key undoes itself: 0x33 ^ 0x0F is 0x3C, and 0x3C ^ 0x0F is 0x33 again. One helper therefore
// serves for building protected input and for checking protected output.
BYTES Xor(BYTES Data, UINT8 Key) {
  for (UINT8 &Byte : Data) {
    Byte ^= Key;
  }
  return Data;
}

class Ip4DeliveryIpSecTest : public Ip4InstanceFixture {
protected:
  void SetUp() override {
    Ip4InstanceFixture::SetUp();
    ASSERT_EQ(IpSecTest::Install(&IpSecHandle), EFI_SUCCESS);
    Child = NewChild();
    EFI_IP4_CONFIG_DATA Config = StaticConfig();
    ASSERT_EQ(Child.Ip4->Configure(Child.Ip4, &Config), EFI_SUCCESS);
  }

  void TearDown() override {
    // Read before the fixture's own teardown and before Reset, so a test must have signalled
    // RecycleSignal for what it received; cleanup cannot hide a buffer still held.
    EXPECT_EQ(IpSecTest::Service().Outstanding, 0u) << "IPsec's buffers were not all given back";
    Ip4InstanceFixture::TearDown();
    IpSecTest::Reset();
  }

  // Done and Token belong to the caller and must stay alive until the receive completes, because
  // the driver holds the token after this returns. Call it before SendFromPeer, so that a receive
  // is waiting when the datagram arrives.
  void PostReceive(COUNTED_EVENT *Done, EFI_IP4_COMPLETION_TOKEN *Token) {
    MakeCounted(Done);
    *Token = {};
    Token->Event = Done->Event;
    ASSERT_EQ(Child.Ip4->Receive(Child.Ip4, Token), EFI_SUCCESS);
  }

  void SendFromPeer(UINT8 Protocol, const BYTES &Payload, IPV4 Source = PEER) {
    IPV4_HEADER_SPEC Header;
    Header.Source = Source;
    Header.Destination = STATION;
    Header.Protocol = Protocol;
    Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4, Ipv4Packet(Header, Payload));
    // Pumping here lets the tests check the event count as soon as this returns.
    Pump();
  }

  UINT32 MaxPacketSize() {
    EFI_IP4_MODE_DATA Mode = {};
    // EXPECT rather than ASSERT, since a fatal assertion needs a void function. Mode starts
    // zeroed.
    EXPECT_EQ(Child.Ip4->GetModeData(Child.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
    return Mode.MaxPacketSize;
  }

  EFI_HANDLE IpSecHandle = nullptr;
  CHILD Child;
};

TEST_F(Ip4DeliveryIpSecTest, ProtectedDatagramsArriveInClearAndLeaveProtected) {
  IpSecTest::IPSEC_SERVICE &IpSec = IpSecTest::Service();
  IpSec.Mode = IpSecTest::MODE::Replace;
  IpSec.NextHeader = IP_PROTOCOL_UDP;
  EXPECT_EQ(MaxPacketSize(), kMaxPacket) << "nothing has gone through IPsec yet";

  COUNTED_EVENT Done;
  EFI_IP4_COMPLETION_TOKEN Rx;
  PostReceive(&Done, &Rx);
  const BYTES Clear = UdpDatagram(PEER, STATION, 500, 4500, BYTES(40, 0x33));
  SendFromPeer(kEsp, Xor(Clear, IpSec.Key));
  ASSERT_EQ(Done.Count, 1u);
  EXPECT_EQ(Rx.Status, EFI_SUCCESS);
  ASSERT_NE(Rx.Packet.RxData, nullptr);
  EXPECT_EQ(DataOf(Rx.Packet.RxData), Clear);
  EXPECT_EQ(Rx.Packet.RxData->Header->Protocol, IP_PROTOCOL_UDP);
  // The delivered data still occupies an IPsec buffer. It goes back only when the receiver signals
  // RecycleSignal, which takes the count from 1 to 0.
  EXPECT_EQ(IpSec.Outstanding, 1u);
  EXPECT_EQ(Bs->SignalEvent(Rx.Packet.RxData->RecycleSignal), EFI_SUCCESS);
  EXPECT_EQ(IpSec.Outstanding, 0u);
  // 1480 - 54 = 1426. The reduction shows only now that a datagram has passed through IPsec; the
  // same query gave 1480 at the start.
  EXPECT_EQ(MaxPacketSize(), kMaxPacket - 54);

  // Out: the peer hears the protected form, the child's token completes once.
  IpSec.NextHeader = kEsp;
  TX_TOKEN Tx;
  // Two fragments, 30 and 20 bytes, so the protected payload has to cover both in order as one run
  // of 50 bytes.
  BuildTx(&Tx, PEER, {30, 20});
  ASSERT_EQ(Child.Ip4->Transmit(Child.Ip4, &Tx.Token), EFI_SUCCESS);
  Pump(20);
  EXPECT_EQ(Tx.Done.Count, 1u);
  EXPECT_EQ(Tx.Token.Status, EFI_SUCCESS);
  const std::vector<IPV4_VIEW> Heard = HeardIp();
  ASSERT_EQ(Heard.size(), 1u);
  EXPECT_EQ(Heard[0].Header.Protocol, kEsp);
  EXPECT_TRUE(Heard[0].ChecksumOk);
  BYTES Sent = Tx.Fragments[0];
  Sent.insert(Sent.end(), Tx.Fragments[1].begin(), Tx.Fragments[1].end());
  EXPECT_EQ(Heard[0].Payload, Xor(Sent, IpSec.Key));
  EXPECT_EQ(IpSec.Outstanding, 0u);

  // Disabled: the next datagram passes as it is and the room comes back.
  IpSec.Protocol.DisabledFlag = TRUE;
  COUNTED_EVENT PlainDone;
  EFI_IP4_COMPLETION_TOKEN PlainRx;
  PostReceive(&PlainDone, &PlainRx);
  // Mode is still Replace, so receiving these bytes unchanged shows that the flag, not the mode,
  // kept IPsec out.
  SendFromPeer(IP_PROTOCOL_UDP, Clear);
  ASSERT_EQ(PlainDone.Count, 1u);
  EXPECT_EQ(DataOf(PlainRx.Packet.RxData), Clear);
  EXPECT_EQ(MaxPacketSize(), kMaxPacket);
  EXPECT_EQ(Bs->SignalEvent(PlainRx.Packet.RxData->RecycleSignal), EFI_SUCCESS);
}

TEST_F(Ip4DeliveryIpSecTest, ATunnelDeliversTheInnerDatagram) {
  IpSecTest::IPSEC_SERVICE &IpSec = IpSecTest::Service();
  IpSec.Mode = IpSecTest::MODE::Tunnel;
  // An address different from PEER, which the outer header carries. Both headers name STATION as
  // destination, so the source is what tells them apart.
  constexpr IPV4 kBehindPeer = Ip(10, 0, 0, 99);
  const BYTES InnerUdp = UdpDatagram(kBehindPeer, STATION, 7, 8, BYTES(25, 0x44));
  IPV4_HEADER_SPEC Inner;
  Inner.Source = kBehindPeer;
  Inner.Destination = STATION;
  const BYTES InnerDatagram = Ipv4Packet(Inner, InnerUdp);

  COUNTED_EVENT Done;
  EFI_IP4_COMPLETION_TOKEN Rx;
  PostReceive(&Done, &Rx);
  // The protected part is the whole inner datagram, header included, yet the child should get only
  // the UDP part as data.
  SendFromPeer(kIpInIp, Xor(InnerDatagram, IpSec.Key));
  ASSERT_EQ(Done.Count, 1u);
  ASSERT_NE(Rx.Packet.RxData, nullptr);
  EXPECT_EQ(DataOf(Rx.Packet.RxData), InnerUdp);
  const EFI_IPv4_ADDRESS Expected = EfiIpOf(kBehindPeer);
  EXPECT_EQ(std::memcmp(&Rx.Packet.RxData->Header->SourceAddress, &Expected, 4), 0) << "the inner header";
  EXPECT_EQ(Bs->SignalEvent(Rx.Packet.RxData->RecycleSignal), EFI_SUCCESS);
}

TEST_F(Ip4DeliveryIpSecTest, ADroppedDatagramIsLostButTheNextOneArrives) {
  IpSecTest::IPSEC_SERVICE &IpSec = IpSecTest::Service();
  IpSec.Mode = IpSecTest::MODE::Drop;
  COUNTED_EVENT Done;
  EFI_IP4_COMPLETION_TOKEN Rx;
  PostReceive(&Done, &Rx);
  const BYTES First = UdpDatagram(PEER, STATION, 1, 2, BYTES(10, 1));
  SendFromPeer(IP_PROTOCOL_UDP, First);
  EXPECT_EQ(Done.Count, 0u);
  // One recorded call shows that the datagram reached IPsec and was dropped there, not lost
  // earlier on the way.
  EXPECT_EQ(IpSec.Calls.size(), 1u);

  IpSec.Mode = IpSecTest::MODE::Pass;
  const BYTES Second = UdpDatagram(PEER, STATION, 1, 2, BYTES(10, 2));
  // No new receive is posted: the token from before the drop must still be pending and complete
  // now. The payloads differ (bytes of 1, then of 2), so the comparison shows which datagram
  // arrived.
  SendFromPeer(IP_PROTOCOL_UDP, Second);
  ASSERT_EQ(Done.Count, 1u);
  EXPECT_EQ(DataOf(Rx.Packet.RxData), Second);
  EXPECT_EQ(Bs->SignalEvent(Rx.Packet.RxData->RecycleSignal), EFI_SUCCESS);
}

} // namespace
