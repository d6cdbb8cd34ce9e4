// UDP4 configuration over Petrel: refused addresses, what a configured child may change, the reset, ports in
// use, the mode data of the child and of its IPv4 child, groups, routes and poll.
#include "Udp4Fixture.h"

#include <gtest/gtest.h>

using namespace NetTest;
using namespace PetrelTest;
using namespace Udp4Test;

class Udp4ConfigureTest : public Udp4Fixture {};

TEST_F(Udp4ConfigureTest, RefusesStationsAndRemotesThatAreNoUnicastAddresses) {
  BringUpUdp();
  struct CASE {
    const char *Name;
    IPV4 Station, Mask, Remote;
    EFI_STATUS Expected;
  };
  const std::vector<CASE> Cases = {
      {"a class D station", Ip(224, 0, 0, 5), Ip(240, 0, 0, 0), 0, EFI_INVALID_PARAMETER},
      {"a class E station", Ip(240, 0, 0, 5), Ip(255, 0, 0, 0), 0, EFI_INVALID_PARAMETER},
      {"the network itself", Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 0, EFI_INVALID_PARAMETER},
      {"the subnet's broadcast", Ip(10, 255, 255, 255), Ip(255, 0, 0, 0), 0, EFI_INVALID_PARAMETER},
      {"a mask with a hole", Ip(10, 1, 2, 3), Ip(255, 0, 255, 0), 0, EFI_INVALID_PARAMETER},
      {"an address without a mask", Ip(10, 1, 2, 3), 0, 0, EFI_INVALID_PARAMETER},
      {"a mask without an address", 0, Ip(255, 255, 255, 0), 0, EFI_INVALID_PARAMETER},
      {"a multicast remote", NIC_IP, SUBNET_MASK, Ip(224, 1, 1, 1), EFI_INVALID_PARAMETER},
      {"the limited broadcast as remote", NIC_IP, SUBNET_MASK, LIMITED_BROADCAST, EFI_INVALID_PARAMETER},
      {"the subnet broadcast as remote", NIC_IP, SUBNET_MASK, SUBNET_BROADCAST, EFI_INVALID_PARAMETER},
      {"a class E remote", NIC_IP, SUBNET_MASK, Ip(240, 0, 0, 1), EFI_INVALID_PARAMETER},
      {"another subnet", Ip(10, 1, 2, 3), Ip(255, 0, 0, 0), 0, EFI_SUCCESS},
      {"no address yet", 0, 0, 0, EFI_SUCCESS},
      {"a remote off the subnet", NIC_IP, SUBNET_MASK, Ip(10, 1, 1, 1), EFI_SUCCESS},
  };
  for (const CASE &Case : Cases) {
    CHILD Child = NewChild();
    EFI_UDP4_CONFIG_DATA Config = StaticConfig();
    Config.StationAddress = EfiIpOf(Case.Station);
    Config.SubnetMask = EfiIpOf(Case.Mask);
    Config.RemoteAddress = EfiIpOf(Case.Remote);
    EXPECT_EQ(Child.Udp->Configure(Child.Udp, &Config), Case.Expected) << Case.Name;
    EFI_UDP4_CONFIG_DATA Mode = {};
    EXPECT_EQ(Child.Udp->GetModeData(Child.Udp, &Mode, nullptr, nullptr, nullptr),
              Case.Expected == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_STARTED)
        << Case.Name;
    EXPECT_EQ(Destroy(Child), EFI_SUCCESS);
  }
  EFI_UDP4_CONFIG_DATA Config = StaticConfig();
  EXPECT_EQ(Udp4Binding() != nullptr ? NewChild().Udp->Configure(nullptr, &Config) : EFI_NOT_FOUND,
            EFI_INVALID_PARAMETER);
}

TEST_F(Udp4ConfigureTest, AConfiguredChildChangesOnlyItsPerDatagramParameters) {
  BringUpUdp();
  EFI_UDP4_CONFIG_DATA Base = StaticConfig();
  Base.RemoteAddress = EfiIpOf(PEER_IP);
  Base.RemotePort = PEER_PORT;
  CHILD Child = ConfiguredChild(Base);
  TOKEN *Rx = PostReceive(Child);

  struct CASE {
    const char *Name;
    std::function<void(EFI_UDP4_CONFIG_DATA &)> Edit;
  };
  const std::vector<CASE> Fixed = {
      {"station port", [](EFI_UDP4_CONFIG_DATA &C) { C.StationPort++; }},
      {"no station port", [](EFI_UDP4_CONFIG_DATA &C) { C.StationPort = 0; }},
      {"station address", [](EFI_UDP4_CONFIG_DATA &C) { C.StationAddress = EfiIpOf(Ip(192, 168, 7, 3)); }},
      {"subnet mask", [](EFI_UDP4_CONFIG_DATA &C) { C.SubnetMask = EfiIpOf(Ip(255, 255, 0, 0)); }},
      {"default address", [](EFI_UDP4_CONFIG_DATA &C) { C.UseDefaultAddress = TRUE; }},
      {"remote address", [](EFI_UDP4_CONFIG_DATA &C) { C.RemoteAddress = EfiIpOf(Ip(192, 168, 7, 9)); }},
      {"remote port", [](EFI_UDP4_CONFIG_DATA &C) { C.RemotePort = 0; }},
      {"broadcasts", [](EFI_UDP4_CONFIG_DATA &C) { C.AcceptBroadcast = TRUE; }},
      {"promiscuous", [](EFI_UDP4_CONFIG_DATA &C) { C.AcceptPromiscuous = TRUE; }},
      {"any port", [](EFI_UDP4_CONFIG_DATA &C) { C.AcceptAnyPort = TRUE; }},
      {"duplicate port", [](EFI_UDP4_CONFIG_DATA &C) { C.AllowDuplicatePort = TRUE; }},
  };
  for (const CASE &Case : Fixed) {
    EFI_UDP4_CONFIG_DATA Config = Base;
    Case.Edit(Config);
    EXPECT_EQ(Child.Udp->Configure(Child.Udp, &Config), EFI_ALREADY_STARTED) << Case.Name;
  }
  EFI_UDP4_CONFIG_DATA Config = Base;
  Config.TimeToLive = 3;
  Config.TypeOfService = 0x20;
  Config.DoNotFragment = TRUE;
  Config.ReceiveTimeout = 2000000;
  Config.TransmitTimeout = 2000000;
  EXPECT_EQ(Child.Udp->Configure(Child.Udp, &Config), EFI_SUCCESS);
  EFI_UDP4_CONFIG_DATA Mode = {};
  ASSERT_EQ(Child.Udp->GetModeData(Child.Udp, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode.TimeToLive, 3);
  EXPECT_EQ(Mode.ReceiveTimeout, 2000000U);
  EXPECT_EQ(Mode.StationPort, STATION_PORT);

  TOKEN *Tx = TxToken({30});
  ASSERT_EQ(Child.Udp->Transmit(Child.Udp, &Tx->Token), EFI_SUCCESS);
  TOKEN *TooBig = TxToken({1600});
  EXPECT_EQ(Child.Udp->Transmit(Child.Udp, &TooBig->Token), EFI_BAD_BUFFER_SIZE);
  Run(5 * MNP_TICK);
  std::vector<HEARD_UDP> Heard = HeardUdp();
  ASSERT_EQ(Heard.size(), 1U);
  EXPECT_EQ(Heard[0].Ip.TimeToLive, 3);
  EXPECT_EQ(Heard[0].Ip.TypeOfService, 0x20);
  EXPECT_TRUE(Heard[0].Ip.DontFragment);
  // The receive posted before stays posted through all of it.
  EXPECT_EQ(Rx->Signalled, 0U);
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Pattern(5));
  EXPECT_EQ(Rx->Signalled, 1U);
  EXPECT_EQ(TooBig->Signalled, 0U);
}

TEST_F(Udp4ConfigureTest, AResetAbortsEverythingAndFreesThePort) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  TOKEN *Rx = PostReceive(Child);
  TOKEN *Spare = PostReceive(Child);
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Pattern(6));
  ASSERT_EQ(Rx->Signalled, 1U);
  Recycle(Rx);
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Pattern(6, 1));
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Pattern(6, 2)); // waits
  ASSERT_EQ(Spare->Signalled, 1U);
  Recycle(Spare);
  TOKEN *Pending = PostReceive(Child);
  ASSERT_EQ(Pending->Signalled, 1U); // the waiting one
  Recycle(Pending);
  TOKEN *Aborted = PostReceive(Child);

  ASSERT_EQ(Child.Udp->Configure(Child.Udp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Aborted->Signalled, 1U);
  EXPECT_EQ(Aborted->Token.Status, EFI_ABORTED);
  EXPECT_EQ(Child.Udp->Configure(Child.Udp, nullptr), EFI_SUCCESS);
  EFI_UDP4_CONFIG_DATA Mode = {};
  EXPECT_EQ(Child.Udp->GetModeData(Child.Udp, &Mode, nullptr, nullptr, nullptr), EFI_NOT_STARTED);
  TOKEN *Tx = TxTokenTo(PEER_IP, PEER_PORT, {4});
  EXPECT_EQ(Child.Udp->Transmit(Child.Udp, &Tx->Token), EFI_NOT_STARTED);
  TOKEN *Late = NewToken();
  EXPECT_EQ(Child.Udp->Receive(Child.Udp, &Late->Token), EFI_NOT_STARTED);
  EXPECT_EQ(Child.Udp->Cancel(Child.Udp, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Child.Udp->Poll(Child.Udp), EFI_NOT_STARTED);
  EXPECT_EQ(Child.Udp->Groups(Child.Udp, FALSE, nullptr), EFI_NOT_STARTED);

  // The port is free for another child, and the first takes another one.
  CHILD Other = ConfiguredChild(StaticConfig());
  EFI_UDP4_CONFIG_DATA Config = StaticConfig();
  EXPECT_EQ(Child.Udp->Configure(Child.Udp, &Config), EFI_ACCESS_DENIED);
  EXPECT_EQ(Other.Udp->Configure(Other.Udp, &Config), EFI_SUCCESS);
  Config.StationPort = STATION_PORT + 1;
  ASSERT_EQ(Child.Udp->Configure(Child.Udp, &Config), EFI_SUCCESS);
  TOKEN *Again = PostReceive(Child);
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT + 1, Pattern(6, 3));
  ASSERT_EQ(Again->Signalled, 1U);
  EXPECT_EQ(DataOf(Again->RxData()), Pattern(6, 3));
  EXPECT_EQ(Late->Signalled, 0U);
  EXPECT_EQ(Tx->Signalled, 0U);
}

TEST_F(Udp4ConfigureTest, PortsOfDifferentAddressesDoNotCollideButAnAddresslessChildTakesThemAll) {
  BringUpUdp();
  EFI_UDP4_CONFIG_DATA Other = StaticConfig();
  Other.StationAddress = EfiIpOf(Ip(10, 1, 2, 3));
  Other.SubnetMask = EfiIpOf(Ip(255, 0, 0, 0));
  CHILD OnOther = ConfiguredChild(Other);
  CHILD OnNic = ConfiguredChild(StaticConfig());
  EXPECT_NE(OnOther.Handle, OnNic.Handle);
  CHILD Wild = NewChild();
  EFI_UDP4_CONFIG_DATA Any = StaticConfig();
  Any.StationAddress = EfiIpOf(0);
  Any.SubnetMask = EfiIpOf(0);
  EXPECT_EQ(Wild.Udp->Configure(Wild.Udp, &Any), EFI_ACCESS_DENIED);
  Any.AllowDuplicatePort = TRUE;
  EXPECT_EQ(Wild.Udp->Configure(Wild.Udp, &Any), EFI_SUCCESS);
  CHILD Default = NewChild();
  EFI_UDP4_CONFIG_DATA ByDefault = StaticConfig();
  ByDefault.UseDefaultAddress = TRUE;
  EXPECT_EQ(Default.Udp->Configure(Default.Udp, &ByDefault), EFI_ACCESS_DENIED);
}

TEST_F(Udp4ConfigureTest, ModeDataShowsTheChildAndItsIpv4Child) {
  BringUpUdp();
  CHILD Unconfigured = NewChild();
  EFI_UDP4_CONFIG_DATA Udp = {};
  EFI_IP4_MODE_DATA Ip4 = {};
  EFI_MANAGED_NETWORK_CONFIG_DATA Mnp = {};
  EFI_SIMPLE_NETWORK_MODE Snp = {};
  EXPECT_EQ(Unconfigured.Udp->GetModeData(Unconfigured.Udp, &Udp, nullptr, nullptr, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Unconfigured.Udp->GetModeData(Unconfigured.Udp, nullptr, &Ip4, nullptr, &Snp), EFI_SUCCESS);
  EXPECT_FALSE(Ip4.IsStarted);
  EXPECT_EQ(MacOf(Snp.CurrentAddress), NIC_MAC);
  EXPECT_EQ(Unconfigured.Udp->GetModeData(nullptr, &Udp, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);

  EFI_UDP4_CONFIG_DATA Config = StaticConfig();
  Config.AcceptBroadcast = TRUE;
  Config.TimeToLive = 17;
  CHILD Child = ConfiguredChild(Config);
  ASSERT_EQ(Child.Udp->GetModeData(Child.Udp, &Udp, &Ip4, &Mnp, &Snp), EFI_SUCCESS);
  EXPECT_EQ(Udp.StationPort, STATION_PORT);
  EXPECT_TRUE(Udp.AcceptBroadcast);
  EXPECT_EQ(Udp.TimeToLive, 17);
  EXPECT_EQ(HostOf(Udp.StationAddress), NIC_IP);
  EXPECT_TRUE(Ip4.IsStarted);
  EXPECT_TRUE(Ip4.IsConfigured);
  EXPECT_EQ(Ip4.ConfigData.DefaultProtocol, IP_PROTOCOL_UDP);
  EXPECT_TRUE(Ip4.ConfigData.AcceptIcmpErrors);
  EXPECT_TRUE(Ip4.ConfigData.AcceptBroadcast);
  EXPECT_FALSE(Ip4.ConfigData.AcceptPromiscuous);
  EXPECT_EQ(HostOf(Ip4.ConfigData.StationAddress), NIC_IP);
  EXPECT_EQ(HostOf(Ip4.ConfigData.SubnetMask), SUBNET_MASK);
  EXPECT_EQ(Ip4.MaxPacketSize, 1480U);
  EXPECT_EQ(Mnp.ProtocolTypeFilter, ETHER_TYPE_IP4);
  EXPECT_EQ(MacOf(Snp.CurrentAddress), NIC_MAC);
}

TEST_F(Udp4ConfigureTest, GroupsJoinedThroughTheChildBringTheirDatagrams) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  constexpr IPV4 GROUP = Ip(224, 1, 2, 3);
  EFI_IPv4_ADDRESS Group = EfiIpOf(GROUP);
  EFI_IPv4_ADDRESS Unicast = EfiIpOf(PEER_IP);
  EXPECT_EQ(Child.Udp->Groups(Child.Udp, TRUE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child.Udp->Groups(Child.Udp, TRUE, &Unicast), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child.Udp->Groups(Child.Udp, FALSE, &Group), EFI_NOT_FOUND);
  ASSERT_EQ(Child.Udp->Groups(Child.Udp, TRUE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Child.Udp->Groups(Child.Udp, TRUE, &Group), EFI_ALREADY_STARTED);
  Run(5 * MNP_TICK);
  bool Reported = false;
  for (const IPV4_VIEW &Packet : HeardIpv4(IP_PROTOCOL_IGMP)) {
    Reported = Reported || Packet.Header.Destination == GROUP;
  }
  EXPECT_TRUE(Reported);

  IPV4_HEADER_SPEC Header;
  Header.Source = PEER_IP;
  Header.Destination = GROUP;
  TOKEN *Rx = PostReceive(Child);
  PeerSendsIp(Header, UdpDatagram(PEER_IP, GROUP, PEER_PORT, STATION_PORT, Pattern(20)), 0, MulticastMacOf(GROUP));
  ASSERT_EQ(Rx->Signalled, 1U);
  EXPECT_EQ(HostOf(Rx->RxData()->UdpSession.DestinationAddress), GROUP);

  ASSERT_EQ(Child.Udp->Groups(Child.Udp, FALSE, nullptr), EFI_SUCCESS);
  TOKEN *After = PostReceive(Child);
  PeerSendsIp(Header, UdpDatagram(PEER_IP, GROUP, PEER_PORT, STATION_PORT, Pattern(20)), 0, MulticastMacOf(GROUP));
  EXPECT_EQ(After->Signalled, 0U);
}

TEST_F(Udp4ConfigureTest, RoutesOfTheChildTakeItsDatagramsThroughTheGateway) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  EFI_IPv4_ADDRESS Subnet = EfiIpOf(Ip(10, 0, 0, 0));
  EFI_IPv4_ADDRESS Mask = EfiIpOf(Ip(255, 0, 0, 0));
  EFI_IPv4_ADDRESS Gateway = EfiIpOf(PEER_IP);
  CHILD Unconfigured = NewChild();
  EXPECT_EQ(Unconfigured.Udp->Routes(Unconfigured.Udp, FALSE, &Subnet, &Mask, &Gateway), EFI_NOT_STARTED);
  EXPECT_EQ(Child.Udp->Routes(Child.Udp, FALSE, nullptr, &Mask, &Gateway), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Child.Udp->Routes(Child.Udp, FALSE, &Subnet, &Mask, &Gateway), EFI_SUCCESS);
  TOKEN *Tx = TxTokenTo(Ip(10, 1, 2, 3), PEER_PORT, {8});
  ASSERT_EQ(Child.Udp->Transmit(Child.Udp, &Tx->Token), EFI_SUCCESS);
  Run(5 * MNP_TICK);
  std::vector<HEARD_UDP> Heard = HeardUdp();
  ASSERT_EQ(Heard.size(), 1U);
  EXPECT_EQ(Heard[0].Frame.Destination, PEER_MAC);
  EXPECT_EQ(Heard[0].Ip.Destination, Ip(10, 1, 2, 3));

  ASSERT_EQ(Child.Udp->Routes(Child.Udp, TRUE, &Subnet, &Mask, &Gateway), EFI_SUCCESS);
  TOKEN *Unrouted = TxTokenTo(Ip(10, 1, 2, 3), PEER_PORT, {8});
  EXPECT_EQ(Child.Udp->Transmit(Child.Udp, &Unrouted->Token), EFI_NOT_FOUND);
}

TEST_F(Udp4ConfigureTest, PollTakesInWhatWaitsOnTheLink) {
  BringUpUdp();
  CHILD Child = ConfiguredChild(StaticConfig());
  CHILD Unconfigured = NewChild();
  EXPECT_EQ(Unconfigured.Udp->Poll(Unconfigured.Udp), EFI_NOT_STARTED);
  EXPECT_EQ(Child.Udp->Poll(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child.Udp->Poll(Child.Udp), EFI_NOT_READY);
  TOKEN *Rx = PostReceive(Child);
  // The frame waits on the link until somebody polls: no clock runs here.
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4,
                     Ipv4Packet({PEER_IP, NIC_IP}, UdpDatagram(PEER_IP, NIC_IP, PEER_PORT, STATION_PORT, Pattern(3))));
  EXPECT_EQ(Rx->Signalled, 0U);
  EXPECT_EQ(Child.Udp->Poll(Child.Udp), EFI_SUCCESS);
  ASSERT_EQ(Rx->Signalled, 1U);
  EXPECT_EQ(DataOf(Rx->RxData()), Pattern(3));
}

TEST_F(Udp4ConfigureTest, APromiscuousChildDoesNotOpenItsNeighboursFilters) {
  BringUpUdp();
  EFI_UDP4_CONFIG_DATA Config = StaticConfig();
  Config.AcceptPromiscuous = TRUE;
  CHILD Promiscuous = ConfiguredChild(Config);
  Config = StaticConfig();
  Config.AllowDuplicatePort = TRUE;
  CHILD Plain = ConfiguredChild(Config);
  TOKEN *Everything = PostReceive(Promiscuous);
  TOKEN *Own = PostReceive(Plain);
  constexpr IPV4 SOMEBODY = Ip(192, 168, 7, 77);
  IPV4_HEADER_SPEC Header;
  Header.Source = PEER_IP;
  Header.Destination = SOMEBODY;
  PeerSendsIp(Header, UdpDatagram(PEER_IP, SOMEBODY, PEER_PORT, STATION_PORT, Pattern(20)), 0,
              MAC{0x02, 0, 0, 0, 0, 0x55});
  ASSERT_EQ(Everything->Signalled, 1U);
  EXPECT_EQ(HostOf(Everything->RxData()->UdpSession.DestinationAddress), SOMEBODY);
  EXPECT_EQ(Own->Signalled, 0U);
  PeerSendsUdp(PEER_IP, PEER_PORT, NIC_IP, STATION_PORT, Pattern(20, 1));
  EXPECT_EQ(Own->Signalled, 1U);
}
