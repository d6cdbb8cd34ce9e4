// UDP4 as the DHCP and TFTP clients use it, over Petrel: a child without an address that broadcasts to the
// servers and hears their broadcast replies, a default-address child that waits for its lease, and a child that
// follows a TFTP server to the port it answers from.
#include "Udp4Fixture.h"

#include <gtest/gtest.h>

using namespace NetTest;
using namespace PetrelTest;
using namespace Udp4Test;

namespace {
constexpr UINT16 DHCP_SERVER_PORT = 67, DHCP_CLIENT_PORT = 68, TFTP_PORT = 69;
constexpr IPV4 OFFERED_IP = Ip(192, 168, 7, 50);

// What a DHCP client configures before it has an address.
EFI_UDP4_CONFIG_DATA DhcpClientConfig() {
  EFI_UDP4_CONFIG_DATA Config = {};
  Config.AcceptBroadcast = TRUE;
  Config.StationPort = DHCP_CLIENT_PORT;
  Config.TimeToLive = 64;
  return Config;
}
} // namespace

class Udp4ClientsTest : public Udp4Fixture {};

TEST_F(Udp4ClientsTest, AnAddresslessChildBroadcastsToTheServersAndHearsTheirBroadcastReply) {
  BringUpWithoutAddress();
  CHILD Client = ConfiguredChild(DhcpClientConfig());
  TOKEN *Rx = PostReceive(Client);
  TOKEN *Discover = TxTokenTo(LIMITED_BROADCAST, DHCP_SERVER_PORT, {300});
  ASSERT_EQ(Client.Udp->Transmit(Client.Udp, &Discover->Token), EFI_SUCCESS);
  Run(5 * MNP_TICK);

  EXPECT_EQ(Discover->Signalled, 1U);
  EXPECT_EQ(Discover->Token.Status, EFI_SUCCESS);
  std::vector<HEARD_UDP> Heard = HeardUdp();
  ASSERT_EQ(Heard.size(), 1U);
  EXPECT_EQ(Heard[0].Frame.Destination, BROADCAST_MAC);
  EXPECT_EQ(Heard[0].Ip.Source, 0U);
  EXPECT_EQ(Heard[0].Ip.Destination, LIMITED_BROADCAST);
  EXPECT_EQ(Heard[0].Udp.SourcePort, DHCP_CLIENT_PORT);
  EXPECT_EQ(Heard[0].Udp.DestinationPort, DHCP_SERVER_PORT);
  EXPECT_TRUE(Heard[0].Udp.ChecksumOk);
  EXPECT_EQ(Heard[0].Udp.Payload, TxBytes(*Discover));

  BYTES Offer = Pattern(300, 1);
  PeerSendsUdp(PEER_IP, DHCP_SERVER_PORT, LIMITED_BROADCAST, DHCP_CLIENT_PORT, Offer);
  ASSERT_EQ(Rx->Signalled, 1U);
  ASSERT_EQ(Rx->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(HostOf(Rx->RxData()->UdpSession.SourceAddress), PEER_IP);
  EXPECT_EQ(Rx->RxData()->UdpSession.SourcePort, DHCP_SERVER_PORT);
  EXPECT_EQ(DataOf(Rx->RxData()), Offer);
  // Another client's port is not ours.
  TOKEN *Next = PostReceive(Client);
  PeerSendsUdp(PEER_IP, DHCP_SERVER_PORT, LIMITED_BROADCAST, 1068, Offer);
  EXPECT_EQ(Next->Signalled, 0U);
}

TEST_F(Udp4ClientsTest, AnAddresslessPromiscuousChildHearsAReplySentToItsOfferedAddress) {
  BringUpWithoutAddress();
  EFI_UDP4_CONFIG_DATA Config = DhcpClientConfig();
  Config.AcceptPromiscuous = TRUE;
  CHILD Client = ConfiguredChild(Config);
  TOKEN *Rx = PostReceive(Client);
  PeerSendsUdp(PEER_IP, DHCP_SERVER_PORT, OFFERED_IP, DHCP_CLIENT_PORT, Pattern(300, 2));
  ASSERT_EQ(Rx->Signalled, 1U);
  EXPECT_EQ(HostOf(Rx->RxData()->UdpSession.DestinationAddress), OFFERED_IP);
  EXPECT_EQ(DataOf(Rx->RxData()), Pattern(300, 2));
}

TEST_F(Udp4ClientsTest, ADefaultAddressChildIsConfiguredWithoutMappingAndWorksOnceTheLeaseIsThere) {
  Nic = AddNic();
  LoadPetrel();
  // The scripted service goes on first, so that it is the controller's DHCP4 service.
  Dhcp = std::make_unique<ScriptedDhcp4>(Bs, Nic);
  Dhcp->Script.Answer = DHCP4_ANSWER::BoundLater;
  Dhcp->Script.Lease.ClientAddress = NIC_IP;
  Dhcp->Script.Lease.SubnetMask = SUBNET_MASK;
  Dhcp->Script.Lease.ServerAddress = PEER_IP;
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  ASSERT_NE(Udp4Binding(), nullptr);

  CHILD Child = NewChild();
  EFI_UDP4_CONFIG_DATA Config = StaticConfig(0);
  Config.UseDefaultAddress = TRUE;
  Config.StationAddress = EfiIpOf(0);
  Config.SubnetMask = EfiIpOf(0);
  ASSERT_EQ(Child.Udp->Configure(Child.Udp, &Config), EFI_NO_MAPPING);
  EXPECT_EQ(Dhcp->Running(), 1U);
  // Configured all the same: it waits for its address.
  EFI_UDP4_CONFIG_DATA Mode = {};
  EXPECT_EQ(Child.Udp->GetModeData(Child.Udp, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Child.Udp->Configure(Child.Udp, &Config), EFI_SUCCESS);
  TOKEN *Tx = TxTokenTo(PEER_IP, PEER_PORT, {10});
  EXPECT_EQ(Child.Udp->Transmit(Child.Udp, &Tx->Token), EFI_NO_MAPPING);
  TOKEN *Rx = NewToken();
  EXPECT_EQ(Child.Udp->Receive(Child.Udp, &Rx->Token), EFI_NO_MAPPING);
  EXPECT_EQ(Child.Udp->Cancel(Child.Udp, nullptr), EFI_NO_MAPPING);

  ASSERT_EQ(Dhcp->Answer(), 1U);
  Run(MNP_TICK);
  ASSERT_EQ(Child.Udp->Transmit(Child.Udp, &Tx->Token), EFI_SUCCESS);
  ASSERT_EQ(Child.Udp->Receive(Child.Udp, &Rx->Token), EFI_SUCCESS);
  Run(5 * MNP_TICK);
  std::vector<HEARD_UDP> Heard = HeardUdp();
  ASSERT_EQ(Heard.size(), 1U);
  EXPECT_EQ(Heard[0].Ip.Source, NIC_IP);
  EXPECT_TRUE(Heard[0].Udp.ChecksumOk);
  EXPECT_EQ(Tx->Signalled, 1U);
  ASSERT_EQ(Child.Udp->GetModeData(Child.Udp, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(HostOf(Mode.StationAddress), NIC_IP);
  EXPECT_EQ(HostOf(Mode.SubnetMask), SUBNET_MASK);
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, Mode.StationPort, Pattern(7));
  ASSERT_EQ(Rx->Signalled, 1U);
  EXPECT_EQ(DataOf(Rx->RxData()), Pattern(7));
}

TEST_F(Udp4ClientsTest, ATftpChildFollowsTheServerToThePortItAnswersFrom) {
  BringUpUdp();
  constexpr IPV4 OTHER_HOST = Ip(192, 168, 7, 9);
  constexpr UINT16 SERVER_TID = 3333;
  Peer->AddAddress(OTHER_HOST);
  EFI_UDP4_CONFIG_DATA Config = StaticConfig(0);
  Config.UseDefaultAddress = TRUE;
  Config.StationAddress = EfiIpOf(0);
  Config.SubnetMask = EfiIpOf(0);
  Config.RemoteAddress = EfiIpOf(PEER_IP);
  CHILD Client = ConfiguredChild(Config);
  EFI_UDP4_CONFIG_DATA Mode = {};
  ASSERT_EQ(Client.Udp->GetModeData(Client.Udp, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  UINT16 ClientTid = Mode.StationPort;

  TOKEN *Request = TxToken({20});
  Request->Session.DestinationPort = TFTP_PORT;
  Request->TxData()->UdpSessionData = &Request->Session;
  ASSERT_EQ(Client.Udp->Transmit(Client.Udp, &Request->Token), EFI_SUCCESS);
  TOKEN *Rx = PostReceive(Client);
  Run(5 * MNP_TICK);
  PeerSendsUdp(OTHER_HOST, SERVER_TID, NIC_IP, ClientTid, Pattern(516));
  EXPECT_EQ(Rx->Signalled, 0U);
  PeerSendsUdp(PEER_IP, SERVER_TID, NIC_IP, ClientTid, Pattern(516, 1));
  ASSERT_EQ(Rx->Signalled, 1U);
  EXPECT_EQ(Rx->RxData()->UdpSession.SourcePort, SERVER_TID);
  EXPECT_EQ(DataOf(Rx->RxData()), Pattern(516, 1));

  TOKEN *Ack = TxToken({4}, 9);
  Ack->Session.DestinationPort = Rx->RxData()->UdpSession.SourcePort;
  Ack->TxData()->UdpSessionData = &Ack->Session;
  ASSERT_EQ(Client.Udp->Transmit(Client.Udp, &Ack->Token), EFI_SUCCESS);
  Run(5 * MNP_TICK);
  std::vector<HEARD_UDP> Heard = HeardUdp();
  ASSERT_EQ(Heard.size(), 2U);
  EXPECT_EQ(Heard[0].Udp.DestinationPort, TFTP_PORT);
  EXPECT_EQ(Heard[1].Udp.DestinationPort, SERVER_TID);
  for (const HEARD_UDP &Datagram : Heard) {
    EXPECT_EQ(Datagram.Ip.Source, NIC_IP);
    EXPECT_EQ(Datagram.Ip.Destination, PEER_IP);
    EXPECT_EQ(Datagram.Udp.SourcePort, ClientTid);
    EXPECT_TRUE(Datagram.Udp.ChecksumOk);
  }
  EXPECT_EQ(Request->Signalled, 1U);
  EXPECT_EQ(Ack->Signalled, 1U);
}
