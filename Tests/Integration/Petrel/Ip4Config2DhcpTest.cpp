// The DHCP policy of the configuration against a DHCP4 service that answers as scripted: who starts a run, what
// the DHCP4 child is told, the lease on the default interface (address, routes, DNS servers), runs without a lease,
// a service binding that arrives late, policy switches, and every way a run can be cut short.
#include "Ip4FormAccess.h"
#include "Ip4InstanceFixture.h"
#include "ScriptedDhcp4.h"

#include <Uefi/Protocol/DriverBinding.h>
#include <Uefi/Protocol/Ip4Config2.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <tuple>

using namespace NetTest;
using namespace Ip4InstanceTesting;

namespace {

// Runs the IPv4 driver's address configuration against ScriptedDhcp4, whose answers, delays and
// failures are set through Script. A run is started by a child asking for the default address, by
// the DHCP policy once a service is there, or by the medium coming back. It ends through Answer or
// when the clock passes AnswerAfter, and the result is read from the configuration protocol, the
// children's mode data and the wire. The scripted service numbers its children in order of
// creation and records the calls on each, which lets a test check the exact exchange. The second
// fixture drives that service directly, without the IPv4 driver's part.
constexpr IPV4 LEASED = Ip(10, 0, 0, 42);
constexpr IPV4 OFF_LINK = Ip(192, 0, 2, 7);
using ROUTE = std::tuple<IPV4, IPV4, IPV4>; // subnet, mask, gateway
// Qualified: the fixtures have members named like some of the calls.
using CALL = DHCP4_CALL;
using CALLS = std::vector<DHCP4_CALL>;

IPV4 HostOrder(const EFI_IPv4_ADDRESS &Address) {
  return (static_cast<IPV4>(Address.Addr[0]) << 24) | (static_cast<IPV4>(Address.Addr[1]) << 16) |
         (static_cast<IPV4>(Address.Addr[2]) << 8) | Address.Addr[3];
}
// The reverse of HostOrder: the bytes in the order they have on the wire, as option data needs
// them.
BYTES Bytes(IPV4 Address) {
  return {static_cast<UINT8>(Address >> 24), static_cast<UINT8>(Address >> 16), static_cast<UINT8>(Address >> 8),
          static_cast<UINT8>(Address)};
}
// The data of a server option: four bytes for each address, one after another, so two servers give
// 8 bytes. An empty list gives an option of length 0.
BYTES Servers(std::initializer_list<IPV4> Addresses) {
  BYTES Out;
  for (IPV4 Address : Addresses) {
    BYTES One = Bytes(Address);
    Out.insert(Out.end(), One.begin(), One.end());
  }
  return Out;
}
// A reply as a server sends it: the message type (ACK) first, then the options of the case.
BYTES Reply(std::vector<DHCP4_OPTION> Options) {
  Options.insert(Options.begin(), DHCP4_OPTION{53, {5}});
  return Dhcp4OptionBytes(Options);
}

// A Router of 0 stands for a lease without a router. The default options hold the message type
// alone, so such a lease brings no DNS servers.
DHCP4_LEASE Lease(IPV4 Client = LEASED, IPV4 Router = 0, BYTES Options = Reply({})) {
  DHCP4_LEASE Lease;
  Lease.ClientAddress = Client;
  Lease.SubnetMask = MASK24;
  Lease.Router = Router;
  Lease.ServerAddress = PEER;
  Lease.Options = std::move(Options);
  return Lease;
}

// The interface information with its addresses in host order. A Station of 0 means that the
// interface has no address.
struct INTERFACE_VIEW {
  IPV4 Station = 0;
  IPV4 Mask = 0;
  std::vector<ROUTE> Routes;
};

class Ip4Config2DhcpTest : public Ip4InstanceFixture {
protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns from that function alone, so it has to be asked
    // for here before Bs and Nic are used.
    Ip4InstanceFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    // These runs go to the scripted service alone: the platform's own DHCP4 driver is not in the way.
    TakePlatformDhcp4Off(Bs);
    Dhcp = std::make_unique<ScriptedDhcp4>(Bs, Nic);
    // A usable lease is the default, but the binding is not installed yet. Each test decides when
    // the driver can find the service.
    Dhcp->Script.Lease = Lease();
    ASSERT_NO_FATAL_FAILURE(FindProtocols());
  }

  // The order matters: first the IPv4 children, then the driver, which must release its DHCP4
  // child while unloading, and then the count of live children. The scripted service goes before
  // the base fixture, whose boot services it works with.
  void TearDown() override {
    // The loop ends because Destroy takes the handle out of Children.
    while (!Children.empty()) {
      EXPECT_EQ(Destroy(Children.back()), EFI_SUCCESS);
    }
    // A test that unloads the driver itself sets Driver to null, so that it is not unloaded twice.
    if (Driver != nullptr) {
      EXPECT_EQ(Bs->UnloadImage(Driver), EFI_SUCCESS);
      Driver = nullptr;
    }
    if (Dhcp != nullptr) {
      // However the test ended, the driver left no DHCP4 child behind.
      EXPECT_EQ(Dhcp->Live(), 0U);
      Dhcp.reset();
    }
    Ip4InstanceFixture::TearDown();
  }

  // Binding and Config belong to the service on the controller and become stale when it ends, so
  // they are fetched again after each reconnect. The driver binding sits on the image handle
  // instead.
  void FindProtocols() {
    ASSERT_EQ(Bs->HandleProtocol(Nic, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding)),
              EFI_SUCCESS);
    ASSERT_EQ(Bs->HandleProtocol(Nic, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config)), EFI_SUCCESS);
    ASSERT_EQ(Bs->HandleProtocol(Driver, &gEfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&DriverBinding)),
              EFI_SUCCESS);
  }

  // The handles on which the driver opened Guid by driver.
  std::vector<EFI_HANDLE> OpenedByDriver(EFI_GUID *Guid) {
    std::vector<EFI_HANDLE> Found;
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    // LocateHandleBuffer also fails when no handle carries the protocol, so that case gives an
    // empty list.
    if (EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, Guid, nullptr, &Count, &Handles))) {
      return Found;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
      UINTN Opens = 0;
      if (EFI_ERROR(Bs->OpenProtocolInformation(Handles[Index], Guid, &Info, &Opens))) {
        continue;
      }
      bool Ours = false;
      for (UINTN Open = 0; Open < Opens; Open++) {
        // The attribute is tested as a bit, because an open by driver may be combined with the
        // exclusive flag. The flag Ours collects over the opens, so a handle is listed once
        // however often it was opened.
        Ours |= Info[Open].AgentHandle == Driver && (Info[Open].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
      }
      if (Ours) {
        Found.push_back(Handles[Index]);
      }
      // Both the information and the handle buffer come from pool and are the caller's to free.
      Bs->FreePool(Info);
    }
    Bs->FreePool(Handles);
    return Found;
  }
  // The controllers for which the driver holds the ARP protocol of its ARP children open by child controller.
  std::vector<EFI_HANDLE> ArpOpenedForChildren() {
    std::vector<EFI_HANDLE> Found;
    // Starts from the ARP children the driver manages and collects, from the opens on each, the
    // controller handles named in those made for a child controller. A handle can appear more than
    // once if it holds several opens.
    for (EFI_HANDLE ArpChild : OpenedByDriver(&gEfiArpProtocolGuid)) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
      UINTN Opens = 0;
      if (EFI_ERROR(Bs->OpenProtocolInformation(ArpChild, &gEfiArpProtocolGuid, &Info, &Opens))) {
        continue;
      }
      for (UINTN Open = 0; Open < Opens; Open++) {
        if (Info[Open].AgentHandle == Driver && Info[Open].Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
          Found.push_back(Info[Open].ControllerHandle);
        }
      }
      Bs->FreePool(Info);
    }
    // Sorted, because the order in which opens are reported is not part of what is tested. The
    // expected list has to be sorted too.
    std::sort(Found.begin(), Found.end());
    return Found;
  }
  // The service's end: the driver lets go of the handle it lives on.
  void EndService() {
    // The IPv4 children go first, so that the disconnect has to deal with the service alone.
    while (!Children.empty()) {
      ASSERT_EQ(Destroy(Children.back()), EFI_SUCCESS);
    }
    // The service lives on its MNP child.
    std::vector<EFI_HANDLE> Mnp = OpenedByDriver(&gEfiManagedNetworkProtocolGuid);
    // Exactly one MNP child is expected. With none or several it would be unclear which handle to
    // disconnect.
    ASSERT_EQ(Mnp.size(), 1U);
    ASSERT_EQ(Bs->DisconnectController(Mnp[0], Driver, nullptr), EFI_SUCCESS);
    ASSERT_FALSE(Ip4ServicePresent());
  }
  // A fresh service on the controller.
  void Reconnect() {
    // A case may already have ended the service, in which case connecting is enough.
    if (Ip4ServicePresent()) {
      ASSERT_NO_FATAL_FAILURE(EndService());
    }
    ASSERT_EQ(Bs->ConnectController(Nic, nullptr, nullptr, TRUE), EFI_SUCCESS);
    // The pointers fetched from the former service must not be used any more.
    ASSERT_NO_FATAL_FAILURE(FindProtocols());
  }
  bool Ip4ServicePresent() {
    VOID *Interface = nullptr;
    return !EFI_ERROR(Bs->HandleProtocol(Nic, &gEfiIp4ServiceBindingProtocolGuid, &Interface));
  }

  // Address and mask are zero because UseDefaultAddress takes them from the default interface.
  static EFI_IP4_CONFIG_DATA DefaultAddressConfig() {
    EFI_IP4_CONFIG_DATA Data = StaticConfig(0, 0);
    Data.UseDefaultAddress = TRUE;
    return Data;
  }
  // Expected is the result of Configure: EFI_NO_MAPPING while a run is still open, EFI_SUCCESS
  // when the address is already there, or the error that kept a run from starting. The child is
  // returned in each case and stays in Children until teardown, so callers may ignore the result.
  CHILD DefaultAddressChild(EFI_STATUS Expected) {
    CHILD Child = NewChild();
    EFI_IP4_CONFIG_DATA Data = DefaultAddressConfig();
    EXPECT_EQ(Child.Ip4->Configure(Child.Ip4, &Data), Expected);
    return Child;
  }
  EFI_IP4_MODE_DATA ModeOf(const CHILD &Child) {
    EFI_IP4_MODE_DATA Mode = {};
    EXPECT_EQ(Child.Ip4->GetModeData(Child.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
    return Mode;
  }

  // Goes in steps of POLL_TICK, so that polls and timers get their turn in between. A duration
  // that is not a multiple is rounded up: two and a half ticks advance the clock by three.
  void Wait(UINT64 Duration) {
    for (UINT64 Done = 0; Done < Duration; Done += POLL_TICK) {
      Advance(POLL_TICK);
    }
  }
  // The cable out for a tick and back for a tick: the service is told to configure itself again.
  void CycleMedium() {
    std::shared_ptr<HostedSegmentEndpoint> Cable = HostedNicEndpoint(Nic);
    ASSERT_NE(Cable, nullptr);
    Cable->SetMediaPresent(false);
    // One poll step more than a second, so that the driver's tick falls into the time without a
    // medium. The wait after the cable returns is as long for the same reason.
    Wait(ONE_SECOND + POLL_TICK);
    Cable->SetMediaPresent(true);
    Wait(ONE_SECOND + POLL_TICK);
  }

  bool ArpAnswered(IPV4 Address) {
    // Forgets what the peer heard before, so an old reply cannot count. Frames a test still wants
    // to look at must be read before this call.
    Peer->Clear();
    Peer->SendArpRequest(Address);
    Pump();
    for (const ARP_VIEW &Reply : Peer->ArpHeard(ARP_REPLY)) {
      // The reply has to name both the address asked for and the MAC of the card under test.
      if (Reply.SenderIp == Address && Reply.SenderMac == NIC_MAC) {
        return true;
      }
    }
    return false;
  }

  EFI_STATUS SetPolicy(EFI_IP4_CONFIG2_POLICY Policy) {
    return Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
  }
  EFI_STATUS SetManual(IPV4 Address, IPV4 Mask) {
    EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {EfiIpOf(Address), EfiIpOf(Mask)};
    return Config->SetData(Config, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
  }
  // GetData of an item whose size is not known beforehand.
  EFI_STATUS Item(EFI_IP4_CONFIG2_DATA_TYPE Type, BYTES *Data) {
    // Asks with size 0 first. EFI_BUFFER_TOO_SMALL means the item exists and Size now holds its
    // length, while another status, such as EFI_NOT_FOUND, is passed on with Data untouched.
    UINTN Size = 0;
    EFI_STATUS Status = Config->GetData(Config, Type, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    Data->assign(Size, 0);
    return Config->GetData(Config, Type, &Size, Data->data());
  }
  EFI_STATUS DnsServers(std::vector<IPV4> *Servers) {
    BYTES Data;
    EFI_STATUS Status = Item(Ip4Config2DataTypeDnsServer, &Data);
    // Cleared on failure as well, so a list from an earlier call is not mistaken for the present
    // one.
    Servers->clear();
    // A failed status skips the loop, and fewer than four bytes at the end are not turned into an
    // address.
    for (size_t At = 0; !EFI_ERROR(Status) && At + 4 <= Data.size(); At += 4) {
      EFI_IPv4_ADDRESS Address;
      std::memcpy(&Address, &Data[At], 4);
      Servers->push_back(HostOrder(Address));
    }
    return Status;
  }
  INTERFACE_VIEW Interface() {
    INTERFACE_VIEW View;
    BYTES Data;
    EXPECT_EQ(Item(Ip4Config2DataTypeInterfaceInfo, &Data), EFI_SUCCESS);
    // After a failed read the view stays all zero instead of being filled from too few bytes.
    if (Data.size() < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) {
      return View;
    }
    EFI_IP4_CONFIG2_INTERFACE_INFO Info;
    std::memcpy(&Info, Data.data(), sizeof(Info));
    View.Station = HostOrder(Info.StationAddress);
    View.Mask = HostOrder(Info.SubnetMask);
    for (UINT32 Index = 0; Index < Info.RouteTableSize; Index++) {
      EFI_IP4_ROUTE_TABLE Route;
      // The routes are taken from the bytes right behind the fixed part, route 1 at sizeof(Info) +
      // sizeof(Route), and not through the pointer inside the structure.
      std::memcpy(&Route, Data.data() + sizeof(Info) + Index * sizeof(Route), sizeof(Route));
      View.Routes.emplace_back(HostOrder(Route.SubnetAddress), HostOrder(Route.SubnetMask),
                               HostOrder(Route.GatewayAddress));
    }
    return View;
  }

  // Owned by the fixture and kept until the driver is gone, because the driver calls into it while
  // it lets go of its child.
  std::unique_ptr<ScriptedDhcp4> Dhcp;
  // Borrowed from the running service and valid until that service ends. FindProtocols sets it
  // again.
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL *DriverBinding = nullptr;
};

TEST_F(Ip4Config2DhcpTest, ADefaultAddressChildStartsDhcpAndWorksOnceTheLeaseIsApplied) {
  // The delay leaves time to look at the children while the run is still open.
  Dhcp->Script.AnswerAfter = 3 * ONE_SECOND;
  Dhcp->Script.DiscoverTimeouts = {1, 2, 4};
  Dhcp->Script.RequestTimeouts = {2, 2};
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);

  CHILD First = DefaultAddressChild(EFI_NO_MAPPING);
  ASSERT_EQ(Dhcp->Created(), 1U);
  EXPECT_EQ(Dhcp->Running(), 1U);
  // The mode data is read first because the child's present configuration is handed back to it
  // with one option added.
  EXPECT_EQ(Dhcp->Calls(0), (CALLS{CALL::GetModeData, CALL::Configure, CALL::Start}));
  // Only the parameter request is added; the rest is the DHCP4 child's own configuration.
  const DHCP4_CONFIG_COPY &Given = Dhcp->ConfigGiven(0);
  // Option 55, the parameter request list, with 3 bytes of data: 1 for the subnet mask, 3 for the
  // router and 6 for the DNS servers.
  EXPECT_EQ(Given.Options, (std::vector<BYTES>{{55, 3, 1, 3, 6}}));
  EXPECT_EQ(Given.DiscoverTimeouts, (std::vector<UINT32>{1, 2, 4}));
  EXPECT_EQ(Given.RequestTimeouts, (std::vector<UINT32>{2, 2}));
  EXPECT_NE(Dhcp->CompletionEventOf(0), nullptr);

  // While the run goes the child is started without a mapping and nothing answers for the address to come.
  EFI_IP4_MODE_DATA Mode = ModeOf(First);
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_FALSE(Mode.IsConfigured);
  TX_TOKEN Early;
  BuildTx(&Early, PEER, {16});
  // The refusal comes from the call itself. The datagram is not kept until an address arrives.
  EXPECT_EQ(First.Ip4->Transmit(First.Ip4, &Early.Token), EFI_NO_MAPPING);
  EXPECT_FALSE(ArpAnswered(LEASED));

  // A second child asking for the default address waits for the same run.
  CHILD Second = DefaultAddressChild(EFI_NO_MAPPING);
  EXPECT_EQ(Dhcp->Created(), 1U);

  Wait(3 * ONE_SECOND + POLL_TICK);
  EXPECT_EQ(Dhcp->SignalStatusOf(0), EFI_SUCCESS);
  // Under the DHCP policy the child stays to renew the lease; the tick only reads its state.
  EXPECT_EQ(Dhcp->Live(), 1U);
  const CALLS &Calls = Dhcp->Calls(0);
  ASSERT_GE(Calls.size(), 6U);
  // After the answer the state is read once and the reply is parsed twice, first for the number of
  // options and then for the options themselves.
  EXPECT_EQ(CALLS(Calls.begin(), Calls.begin() + 6), (CALLS{CALL::GetModeData, CALL::Configure, CALL::Start,
                                                            CALL::GetModeData, CALL::Parse, CALL::Parse}));
  // How many ticks fell into the wait is left open. The number of GetModeData calls after the
  // first six must equal the number of calls there, so nothing else is among them.
  EXPECT_EQ(std::count(Calls.begin() + 6, Calls.end(), CALL::GetModeData), Calls.end() - (Calls.begin() + 6));

  for (CHILD *Child : {&First, &Second}) {
    Mode = ModeOf(*Child);
    EXPECT_TRUE(Mode.IsConfigured);
    EXPECT_EQ(HostOrder(Mode.ConfigData.StationAddress), LEASED);
    EXPECT_EQ(HostOrder(Mode.ConfigData.SubnetMask), MASK24);
  }
  // The ARP child that came with the address is held for each child that waited on the interface.
  std::vector<EFI_HANDLE> Waiting = {First.Handle, Second.Handle};
  std::sort(Waiting.begin(), Waiting.end());
  EXPECT_EQ(ArpOpenedForChildren(), Waiting);
  // Drops the earlier traffic, so that the one IPv4 packet counted below is the one sent here.
  Peer->Clear();
  TX_TOKEN Tx;
  BuildTx(&Tx, PEER, {16});
  ASSERT_EQ(First.Ip4->Transmit(First.Ip4, &Tx.Token), EFI_SUCCESS);
  Pump();
  EXPECT_EQ(Tx.Done.Count, 1U);
  EXPECT_EQ(Tx.Token.Status, EFI_SUCCESS);
  std::vector<IPV4_VIEW> Heard = HeardIp();
  ASSERT_EQ(Heard.size(), 1U);
  EXPECT_EQ(Heard[0].Header.Source, LEASED);
  EXPECT_EQ(Heard[0].Header.Destination, PEER);
  EXPECT_TRUE(ArpAnswered(LEASED));

  // The lease stays out of the configuration items: the policy is DHCP, no manual address or gateway.
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  UINTN Size = sizeof(Policy);
  // Policy starts out as static, so a GetData that wrote nothing would not pass the comparison.
  ASSERT_EQ(Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, &Policy), EFI_SUCCESS);
  EXPECT_EQ(Policy, Ip4Config2PolicyDhcp);
  BYTES Data;
  EXPECT_EQ(Item(Ip4Config2DataTypeManualAddress, &Data), EFI_NOT_FOUND);
  EXPECT_EQ(Item(Ip4Config2DataTypeGateway, &Data), EFI_NOT_FOUND);
}

TEST_F(Ip4Config2DhcpTest, TheRouterOfALeaseBecomesADefaultRouteUnlessItIsZero) {
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);
  // Each case leases another address, so the station tells which run was applied. The third case
  // follows one with a router and shows that the old default route does not survive the rebuild.
  struct CASE {
    const char *Name;
    IPV4 Client;
    IPV4 Router;
  } Cases[] = {
      {"no router", Ip(10, 0, 0, 42), 0},
      {"router", Ip(10, 0, 0, 43), PEER},
      {"no router, on a rebuilt interface", Ip(10, 0, 0, 44), 0},
  };
  CHILD Child;
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Dhcp->Script.Lease = Lease(Case.Client, Case.Router);
    // The first run comes from the child, the others from the medium coming back.
    const size_t Before = Dhcp->Created();
    if (Child.Handle == nullptr) {
      Child = DefaultAddressChild(EFI_NO_MAPPING);
    } else {
      ASSERT_NO_FATAL_FAILURE(CycleMedium());
    }
    ASSERT_EQ(Dhcp->Created(), Before + 1);
    ASSERT_EQ(Dhcp->Answer(), 1U);

    std::vector<ROUTE> Expected = {{Case.Client & MASK24, MASK24, 0}};
    if (Case.Router != 0) {
      // Subnet and mask 0 match every destination. The lists are compared in order, so this route
      // has to come after that of the subnet.
      Expected.emplace_back(0, 0, Case.Router);
    }
    INTERFACE_VIEW View = Interface();
    EXPECT_EQ(View.Station, Case.Client);
    EXPECT_EQ(View.Mask, MASK24);
    EXPECT_EQ(View.Routes, Expected);

    if (Case.Router != 0) {
      // Once bound again to the rebuilt default interface, a datagram off the link goes to the router.
      ASSERT_EQ(Child.Ip4->Configure(Child.Ip4, nullptr), EFI_SUCCESS);
      EFI_IP4_CONFIG_DATA Data = DefaultAddressConfig();
      ASSERT_EQ(Child.Ip4->Configure(Child.Ip4, &Data), EFI_SUCCESS);
      Peer->Clear();
      TX_TOKEN Tx;
      BuildTx(&Tx, OFF_LINK, {8});
      ASSERT_EQ(Child.Ip4->Transmit(Child.Ip4, &Tx.Token), EFI_SUCCESS);
      Pump();
      std::vector<ETHERNET_VIEW> Frames = Peer->HeardOfType(ETHER_TYPE_IP4);
      ASSERT_EQ(Frames.size(), 1U);
      // The frame goes to the router's MAC, here the peer, while the packet keeps the far address
      // as its destination.
      EXPECT_EQ(Frames[0].Destination, PEER_MAC);
      IPV4_VIEW Packet;
      ASSERT_TRUE(ParseIpv4(Frames[0].Payload, &Packet));
      EXPECT_EQ(Packet.Header.Source, Case.Client);
      EXPECT_EQ(Packet.Header.Destination, OFF_LINK);
    }
  }
}

TEST_F(Ip4Config2DhcpTest, DnsServersComeFromTheFirstDomainNameServerOptionAlone) {
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);
  // Registered before the first lease, so that an announcement during one of the runs would be
  // counted.
  COUNTED_EVENT Watcher;
  MakeCounted(&Watcher);
  ASSERT_EQ(Config->RegisterDataNotify(Config, Ip4Config2DataTypeDnsServer, Watcher.Event), EFI_SUCCESS);
  // The variable store as it was before the leases, compared byte for byte at the end.
  const std::vector<UINT8> StoredBefore = HostedVariableBlob();
  std::vector<IPV4> Dns;
  EXPECT_EQ(DnsServers(&Dns), EFI_NOT_FOUND);

  const IPV4 First = Ip(10, 0, 0, 53), Second = Ip(10, 0, 0, 54), Third = Ip(10, 0, 0, 55);
  BYTES SixBytes = Servers({Ip(10, 0, 0, 60)});
  SixBytes.insert(SixBytes.end(), {10, 0});
  BYTES Truncated = Reply({{6, Servers({Ip(10, 0, 0, 99)})}});
  Truncated.pop_back(); // the end option
  // Option 15 claims 40 bytes and three follow. The packet as a whole cannot be parsed, so the
  // good server option before it is not used either.
  Truncated.insert(Truncated.end(), {15, 40, 'l', 'a', 'n'});
  // The cases build on each other: Expected is the list after the case, and an option that brings
  // nothing usable leaves the list of the case before. Reordering them changes the results. The
  // same servers in another order count as no change, so the stored order stays.
  struct CASE {
    const char *Name;
    BYTES Options;
    std::vector<IPV4> Expected;
  } Cases[] = {
      {"one server", Reply({{6, Servers({First})}}), {First}},
      {"first option of length 6, a valid one after it",
       Reply({{6, SixBytes}, {6, Servers({Ip(10, 0, 0, 61)})}}),
       {First}},
      {"two servers after pads", Reply({{0, {}}, {0, {}}, {6, Servers({Second, Third})}}), {Second, Third}},
      {"no server option", Reply({{1, Bytes(MASK24)}}), {Second, Third}},
      {"a server that is no unicast address", Reply({{6, Servers({Ip(224, 0, 0, 1)})}}), {Second, Third}},
      {"an empty server option", Reply({{6, {}}}), {Second, Third}},
      {"an option running past the packet", Truncated, {Second, Third}},
      {"the same servers in another order", Reply({{6, Servers({Third, Second})}}), {Second, Third}},
      {"a new list", Reply({{6, Servers({Third})}}), {Third}},
  };
  IPV4 Client = Ip(10, 0, 0, 100);
  bool Started = false;
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The address goes up before use, so the first case leases 10.0.0.101. A new address in each
    // case proves that this lease was applied and not an earlier one.
    Dhcp->Script.Lease = Lease(++Client, 0, Case.Options);
    if (!Started) {
      DefaultAddressChild(EFI_NO_MAPPING);
      Started = true;
    } else {
      ASSERT_NO_FATAL_FAILURE(CycleMedium());
    }
    ASSERT_EQ(Dhcp->Answer(), 1U);
    // The lease is applied whatever its options say.
    EXPECT_EQ(Interface().Station, Client);
    EXPECT_EQ(DnsServers(&Dns), EFI_SUCCESS);
    EXPECT_EQ(Dns, Case.Expected);
    // Options that cannot be used are no reason to give up the lease or its DHCP4 child.
    EXPECT_EQ(Dhcp->Live(), 1U);
  }
  // Servers learnt from DHCP are neither announced nor stored.
  EXPECT_EQ(Watcher.Count, 0U);
  EXPECT_EQ(HostedVariableBlob(), StoredBefore);
}

// Servers learnt from a lease are kept when the policy turns static, and the save of that set writes them.
TEST_F(Ip4Config2DhcpTest, DnsServersLearntFromALeaseStayUnderTheStaticPolicyAndAreSavedWithIt) {
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);
  const BYTES Learnt = Servers({Ip(10, 0, 0, 53), Ip(10, 0, 0, 54)});
  Dhcp->Script.Lease = Lease(LEASED, PEER, Reply({{6, Learnt}}));
  DefaultAddressChild(EFI_NO_MAPPING);
  ASSERT_EQ(Dhcp->Answer(), 1U);
  // The switch is what saves the set. Servers learnt from a lease are not written while the policy
  // is DHCP.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  BYTES Dns;
  EXPECT_EQ(Item(Ip4Config2DataTypeDnsServer, &Dns), EFI_SUCCESS);
  EXPECT_EQ(Dns, Learnt);

  // The record of the controller: the policy, then the servers, their data packed from the end backwards.
  CHAR16 Name[] = u"020000000001";
  UINTN Size = 0;
  // With size 0 the call reports the length of the record, which then sizes the buffer.
  ASSERT_EQ(Rt->GetVariable(Name, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  BYTES Record(Size);
  ASSERT_EQ(Rt->GetVariable(Name, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, Record.data()), EFI_SUCCESS);
  // 4 bytes of header, two entries of 12, 4 bytes of policy and 8 of servers: 40 bytes in all.
  ASSERT_EQ(Record.size(), 4U + 2 * 12 + 4 + Learnt.size());
  // The number of items, little-endian in bytes 2 and 3.
  EXPECT_EQ(Record[2] | (Record[3] << 8), 2);
  // In the record of 40 bytes the policy takes the last 4 and the servers the 8 before them, so
  // they begin at 28, right behind the entries.
  const size_t DnsAt = Record.size() - 4 - Learnt.size();
  // The entry holds the data's offset, its size and the item type, here 4 for the DNS servers.
  // Bytes 18 and 19 are copied from the record itself, so their content is left unchecked.
  const BYTES Entry = {UINT8(DnsAt), UINT8(DnsAt >> 8), Record[18], Record[19], UINT8(Learnt.size()), 0, 0, 0,
                       4, 0, 0, 0};
  // The first entry, that of the policy, fills bytes 4 to 15, so the second one starts at 16.
  EXPECT_EQ(BYTES(Record.begin() + 16, Record.begin() + 28), Entry);
  EXPECT_EQ(BYTES(Record.begin() + DnsAt, Record.begin() + DnsAt + Learnt.size()), Learnt);
  EXPECT_EQ(BYTES(Record.end() - 4, Record.end()), (BYTES{0, 0, 0, 0})) << "the static policy";
}

TEST_F(Ip4Config2DhcpTest, AChildBoundAtOnceIsUsedWithoutConfigureOrStart) {
  Dhcp->Script.Answer = DHCP4_ANSWER::BoundAtOnce;
  Dhcp->Script.Lease = Lease(LEASED, PEER, Reply({{6, Servers({Ip(10, 0, 0, 53)})}}));
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);

  // The address is there before the child's Configure returns.
  CHILD Child = DefaultAddressChild(EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Created(), 1U);
  EXPECT_EQ(Dhcp->Live(), 1U);
  const CALLS &Calls = Dhcp->Calls(0);
  // The calls are counted instead of compared as a sequence, so how often the driver reads the
  // state is left open. What must not appear is a call that sets up or ends a run, since the lease
  // is already in the child's mode data.
  EXPECT_EQ(std::count(Calls.begin(), Calls.end(), CALL::Configure), 0);
  EXPECT_EQ(std::count(Calls.begin(), Calls.end(), CALL::Start), 0);
  EXPECT_EQ(std::count(Calls.begin(), Calls.end(), CALL::Stop), 0);

  EFI_IP4_MODE_DATA Mode = ModeOf(Child);
  EXPECT_TRUE(Mode.IsConfigured);
  EXPECT_EQ(HostOrder(Mode.ConfigData.StationAddress), LEASED);
  EXPECT_EQ(Interface().Routes, (std::vector<ROUTE>{{LEASED & MASK24, MASK24, 0}, {0, 0, PEER}}));
  std::vector<IPV4> Dns;
  EXPECT_EQ(DnsServers(&Dns), EFI_SUCCESS);
  EXPECT_EQ(Dns, (std::vector<IPV4>{Ip(10, 0, 0, 53)}));
  EXPECT_TRUE(ArpAnswered(LEASED));
}

TEST_F(Ip4Config2DhcpTest, TheFormOfALeasedInterfaceShowsDhcpAndNoTexts) {
  Dhcp->Script.Answer = DHCP4_ANSWER::BoundAtOnce;
  Dhcp->Script.Lease = Lease(LEASED, PEER, Reply({{6, Servers({Ip(10, 0, 0, 53)})}}));
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);
  FormTest::FORM Form = FormTest::FindForm(Bs, Nic);
  ASSERT_NE(Form.Access, nullptr);
  IP4_CONFIG2_IFR_NVDATA Record;
  // Read once before the lease, so that the change in NetworkConfigured can be put down to the
  // lease.
  ASSERT_TRUE(FormTest::Extract(Bs, Form, &Record));
  EXPECT_EQ(Record.NetworkConfigured, 0) << "no lease yet";

  CHILD Child = DefaultAddressChild(EFI_SUCCESS);
  ASSERT_TRUE(ModeOf(Child).IsConfigured);
  ASSERT_TRUE(FormTest::Extract(Bs, Form, &Record));
  IP4_CONFIG2_IFR_NVDATA Expected = {};
  Expected.NetworkConfigured = 1;
  Expected.UseDhcp = 1;
  // The whole record is compared, so the fields for address, gateway and servers must be zero
  // bytes although the lease has values for them.
  EXPECT_EQ(std::memcmp(&Record, &Expected, sizeof(Record)), 0) << "the lease's address is not shown";
}

TEST_F(Ip4Config2DhcpTest, AHeldLeaseKeepsTheAddressWhileItIsRenewedAndTakesItAwayWhenLost) {
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);
  // Held for the test: the default-address child is what starts DHCP.
  [[maybe_unused]] CHILD Child = DefaultAddressChild(EFI_NO_MAPPING);
  ASSERT_EQ(Dhcp->Answer(), 1U);
  ASSERT_EQ(Interface().Station, LEASED);

  // Renewing and rebinding keep the address.
  for (EFI_DHCP4_STATE State : {Dhcp4Renewing, Dhcp4Rebinding, Dhcp4Bound}) {
    // Changes what the child reports without signalling anything, so the driver learns of it by
    // reading the state on its tick.
    Dhcp->SetState(0, State);
    Wait(2 * ONE_SECOND);
    EXPECT_EQ(Interface().Station, LEASED) << State;
    EXPECT_EQ(Dhcp->Live(), 1U);
  }

  // A lease run out: within a tick the address is gone, the held child is released and a new run begins.
  Dhcp->SetState(0, Dhcp4Init);
  Wait(ONE_SECOND + POLL_TICK);
  // The new run has not been answered yet, so the interface has no address, not even the old one.
  EXPECT_EQ(Interface().Station, 0U);
  ASSERT_EQ(Dhcp->Created(), 2U);
  EXPECT_EQ(Dhcp->Live(), 1U);
  // The second child goes through the full start again, and nothing is carried over from the one
  // released.
  EXPECT_EQ(Dhcp->Calls(1), (CALLS{CALL::GetModeData, CALL::Configure, CALL::Start}));
  ASSERT_EQ(Dhcp->Answer(), 1U);
  EXPECT_EQ(Interface().Station, LEASED);

  // The medium coming back asks again instead of trusting the held lease.
  ASSERT_NO_FATAL_FAILURE(CycleMedium());
  EXPECT_EQ(Dhcp->Created(), 3U);
  EXPECT_EQ(Dhcp->Live(), 1U);
}

TEST_F(Ip4Config2DhcpTest, ARunWithoutALeaseIsNotRetriedUntilTheMediumReturns) {
  Dhcp->Script.Answer = DHCP4_ANSWER::NeverBound;
  Dhcp->Script.AnswerAfter = 5 * ONE_SECOND;
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);

  CHILD First = DefaultAddressChild(EFI_NO_MAPPING);
  ASSERT_EQ(Dhcp->Created(), 1U);
  Wait(5 * ONE_SECOND + POLL_TICK);
  // The completion event is signalled although there is no lease. The signal says no more than
  // that the run is over, and the driver has to read the state to learn how it ended.
  EXPECT_EQ(Dhcp->SignalStatusOf(0), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->Live(), 0U);
  ASSERT_FALSE(Dhcp->Calls(0).empty());
  // The child is stopped before it is released, and without a reply there is nothing to parse.
  EXPECT_EQ(Dhcp->Calls(0).back(), CALL::Stop);
  EXPECT_EQ(std::count(Dhcp->Calls(0).begin(), Dhcp->Calls(0).end(), CALL::Parse), 0);
  EXPECT_EQ(Interface().Station, 0U);
  EXPECT_FALSE(ModeOf(First).IsConfigured);

  // The service stays started: neither another child nor the first one configured again starts a new run.
  DefaultAddressChild(EFI_NO_MAPPING);
  // The child has to be reset before it can ask for the default address a second time.
  ASSERT_EQ(First.Ip4->Configure(First.Ip4, nullptr), EFI_SUCCESS);
  EFI_IP4_CONFIG_DATA Data = DefaultAddressConfig();
  EXPECT_EQ(First.Ip4->Configure(First.Ip4, &Data), EFI_NO_MAPPING);
  // Ten seconds cover many ticks, so a retry made by the tick would show up as a second child.
  Wait(10 * ONE_SECOND);
  EXPECT_EQ(Dhcp->Created(), 1U);

  // The medium coming back starts a new run, and this one leases.
  Dhcp->Script.Answer = DHCP4_ANSWER::BoundLater;
  // With 0 the service does not answer by itself, so the new run stays open until Answer is called
  // below.
  Dhcp->Script.AnswerAfter = 0;
  ASSERT_NO_FATAL_FAILURE(CycleMedium());
  ASSERT_EQ(Dhcp->Created(), 2U);
  EXPECT_EQ(Dhcp->Calls(1), (CALLS{CALL::GetModeData, CALL::Configure, CALL::Start}));
  ASSERT_EQ(Dhcp->Answer(), 1U);
  EXPECT_EQ(Interface().Station, LEASED);
  EXPECT_TRUE(ArpAnswered(LEASED));
}

TEST_F(Ip4Config2DhcpTest, WithoutADhcpServiceARunWaitsForOneUnderTheDhcpPolicyOnly) {
  // Static policy: the child's default address cannot come, and a service arriving later changes nothing.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  // With no service there is nothing to wait for under the static policy, so the child gets an
  // error instead of EFI_NO_MAPPING and is not started.
  CHILD Child = DefaultAddressChild(EFI_UNSUPPORTED);
  EXPECT_FALSE(ModeOf(Child).IsStarted);
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);
  Pump();
  EXPECT_EQ(Dhcp->Created(), 0U);
  // Taken away again so that the policy switch below finds no service.
  ASSERT_EQ(Dhcp->UninstallBinding(), EFI_SUCCESS);

  // DHCP policy: the switch finds no service either; the service arriving starts the run.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->Created(), 0U);
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);
  // The driver is told of the installation by a notification, which gets its turn here.
  Pump();
  ASSERT_EQ(Dhcp->Created(), 1U);
  EXPECT_EQ(Dhcp->Calls(0), (CALLS{CALL::GetModeData, CALL::Configure, CALL::Start}));
  ASSERT_EQ(Dhcp->Answer(), 1U);
  EXPECT_EQ(Interface().Station, LEASED);
  EXPECT_TRUE(ArpAnswered(LEASED));

  // Nothing watches for the service once its run began. The service unstarted again (the ARP child of its default
  // interface taken away) while the child holds the lease: a child asking for the address gets the held lease back
  // at once, without a new run.
  std::vector<EFI_HANDLE> Arp = OpenedByDriver(&gEfiArpProtocolGuid);
  ASSERT_EQ(Arp.size(), 1U);
  ASSERT_EQ(DriverBinding->Stop(DriverBinding, Arp[0], 0, nullptr), EFI_SUCCESS);
  // The interface is down, but the DHCP4 child and its lease are still held.
  EXPECT_EQ(Interface().Station, 0U);
  EFI_IP4_CONFIG_DATA Data = DefaultAddressConfig();
  EXPECT_EQ(Child.Ip4->Configure(Child.Ip4, &Data), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->Created(), 1U);
  EXPECT_EQ(HostOrder(ModeOf(Child).ConfigData.StationAddress), LEASED);

  // Without a held lease, a new installation starts nothing, but a child asking for the address does.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  // The static policy gives up the held lease. Without this step the child below would get the old
  // address back at once, as before.
  EXPECT_EQ(Dhcp->Live(), 0U);
  ASSERT_EQ(Child.Ip4->Configure(Child.Ip4, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->UninstallBinding(), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);
  Pump();
  EXPECT_EQ(Dhcp->Created(), 1U);
  // The policy is still static here. With a service present, the child's request alone is enough
  // to start a run.
  EXPECT_EQ(Child.Ip4->Configure(Child.Ip4, &Data), EFI_NO_MAPPING);
  ASSERT_EQ(Dhcp->Created(), 2U);
  ASSERT_EQ(Dhcp->Answer(), 1U);
  EXPECT_EQ(HostOrder(ModeOf(Child).ConfigData.StationAddress), LEASED);
}

TEST_F(Ip4Config2DhcpTest, SwitchingToStaticDropsTheRunAndBackToDhcpStartsANewOne) {
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);
  DefaultAddressChild(EFI_NO_MAPPING);
  ASSERT_EQ(Dhcp->Running(), 1U);
  // Fetched while the run is open, so that the test can check later that the driver closed the
  // event.
  EFI_EVENT Done = Dhcp->CompletionEventOf(0);

  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->Live(), 0U);
  // A run is dropped by Stop and then Configure with no data, in this order, before the child is
  // destroyed.
  EXPECT_EQ(Dhcp->Calls(0), (CALLS{CALL::GetModeData, CALL::Configure, CALL::Start, CALL::Stop, CALL::ConfigureNull}));
  // CloseEvent refuses an event that is already closed, so this status proves that the driver
  // closed it. Success would mean that the event had leaked.
  EXPECT_EQ(Bs->CloseEvent(Done), EFI_INVALID_PARAMETER) << "the completion event is still open";
  // No open run is left that an answer could reach.
  EXPECT_EQ(Dhcp->Answer(), 0U);

  const IPV4 Manual = Ip(10, 0, 0, 9);
  ASSERT_EQ(SetManual(Manual, MASK24), EFI_SUCCESS);
  EXPECT_TRUE(ArpAnswered(Manual));
  EXPECT_EQ(Dhcp->Created(), 1U);

  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Created(), 2U);
  EXPECT_EQ(Dhcp->Calls(1), (CALLS{CALL::GetModeData, CALL::Configure, CALL::Start}));
  BYTES Data;
  // The switch to DHCP discards the manual address, so it is gone from the items and is not
  // answered for, even before the lease comes.
  EXPECT_EQ(Item(Ip4Config2DataTypeManualAddress, &Data), EFI_NOT_FOUND);
  EXPECT_FALSE(ArpAnswered(Manual));
  ASSERT_EQ(Dhcp->Answer(), 1U);
  EXPECT_EQ(Interface().Station, LEASED);
  EXPECT_TRUE(ArpAnswered(LEASED));
  EXPECT_FALSE(ArpAnswered(Manual));
}

TEST_F(Ip4Config2DhcpTest, EveryWayOfEndingTheServiceOrItsChildDuringARunLeavesNoDhcpChild) {
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);
  enum HOW { Withdrawn, StopGivenTheChild, Disconnected, Unloaded };
  // ServiceSurvives tells whether the IPv4 service is still on the controller afterwards. The
  // unloading case has to stay last, because Reconnect needs the driver.
  struct CASE {
    const char *Name;
    HOW How;
    bool ServiceSurvives;
  } Cases[] = {
      {"the DHCP4 driver takes its child away", Withdrawn, true},
      {"the driver's Stop is given the DHCP4 child", StopGivenTheChild, true},
      {"the driver lets go of the service's MNP child", Disconnected, false},
      {"the driver is unloaded", Unloaded, false},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Each later case needs a fresh service, since a service whose run has ended does not begin
    // another one by itself.
    if (Dhcp->Created() != 0) {
      ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
    // The scripted service keeps counting over the cases, so the child of this case has the number
    // of children made so far.
    const size_t Index = Dhcp->Created();
    CHILD Child = DefaultAddressChild(EFI_NO_MAPPING);
    ASSERT_EQ(Dhcp->Created(), Index + 1);
    ASSERT_EQ(Dhcp->Running(), 1U);
    EFI_EVENT Done = Dhcp->CompletionEventOf(Index);
    switch (Case.How) {
    case Withdrawn:
      EXPECT_EQ(Dhcp->WithdrawChildren(), EFI_SUCCESS);
      break;
    case StopGivenTheChild:
      // Stop is given the DHCP4 child's own handle and no child handles: the driver must let go of
      // that child and leave the rest of the service alone.
      EXPECT_EQ(DriverBinding->Stop(DriverBinding, Dhcp->HandleOf(Index), 0, nullptr), EFI_SUCCESS);
      break;
    case Disconnected:
    case Unloaded:
      // The run is the configuration's: it goes on without the IPv4 child.
      ASSERT_EQ(Destroy(Child), EFI_SUCCESS);
      EXPECT_EQ(Dhcp->Running(), 1U);
      if (Case.How == Disconnected) {
        ASSERT_NO_FATAL_FAILURE(EndService());
      } else {
        EXPECT_EQ(Bs->UnloadImage(Driver), EFI_SUCCESS);
        // Tells TearDown that there is no driver left to unload.
        Driver = nullptr;
      }
      break;
    }
    EXPECT_EQ(Dhcp->Live(), 0U);
    EXPECT_EQ(Bs->CloseEvent(Done), EFI_INVALID_PARAMETER) << "the completion event is still open";
    EXPECT_EQ(Ip4ServicePresent(), Case.ServiceSurvives);
    if (Case.ServiceSurvives) {
      // The IPv4 child is untouched and still waits for its address.
      EXPECT_TRUE(ModeOf(Child).IsStarted);
      EXPECT_FALSE(ModeOf(Child).IsConfigured);
    }
  }
}

TEST_F(Ip4Config2DhcpTest, AChildThatFailedToConfigureOrStartIsKeptUntilItIsDropped) {
  ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);
  enum DROP { SwitchToStatic, StopGivenTheChild, Teardown };
  // Calls is the full sequence expected up to the failure. It must still be the same after another
  // child has asked, which shows that the kept child is not tried again.
  struct CASE {
    const char *Name;
    EFI_STATUS ConfigureStatus;
    EFI_STATUS StartStatus;
    CALLS Calls;
    DROP Drop;
  } Cases[] = {
      {"Configure fails, then Stop",
       EFI_DEVICE_ERROR,
       EFI_SUCCESS,
       {CALL::GetModeData, CALL::Configure},
       StopGivenTheChild},
      {"Start fails, then teardown",
       EFI_SUCCESS,
       EFI_DEVICE_ERROR,
       {CALL::GetModeData, CALL::Configure, CALL::Start},
       Teardown},
      // Last: the static policy is persisted and would be the next service's.
      {"Start fails, then static",
       EFI_SUCCESS,
       EFI_OUT_OF_RESOURCES,
       {CALL::GetModeData, CALL::Configure, CALL::Start},
       SwitchToStatic},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    if (Dhcp->Created() != 0) {
      ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
    const size_t Index = Dhcp->Created();
    Dhcp->Script.ConfigureStatus = Case.ConfigureStatus;
    Dhcp->Script.StartStatus = Case.StartStatus;
    // The step that fails first decides what the IPv4 child's Configure returns. If the DHCP4
    // child refuses its configuration, Start is not reached.
    const EFI_STATUS Failure = EFI_ERROR(Case.ConfigureStatus) ? Case.ConfigureStatus : Case.StartStatus;
    CHILD First = DefaultAddressChild(Failure);
    EXPECT_FALSE(ModeOf(First).IsStarted);
    ASSERT_EQ(Dhcp->Created(), Index + 1);
    // The failure does not destroy the DHCP4 child. The driver keeps it, and this is what blocks a
    // new run.
    EXPECT_EQ(Dhcp->Live(), 1U);
    EXPECT_EQ(Dhcp->Calls(Index), Case.Calls);

    // While the failed child is kept, nothing begins again: no new child, no new call on the kept one.
    Dhcp->Script.ConfigureStatus = EFI_SUCCESS;
    // The script would let a new attempt succeed from here on, so a retry could not hide behind
    // another failure.
    Dhcp->Script.StartStatus = EFI_SUCCESS;
    // The request now counts as waiting for the kept child, so it gets EFI_NO_MAPPING and not the
    // earlier error.
    DefaultAddressChild(EFI_NO_MAPPING);
    EFI_IP4_CONFIG_DATA Data = DefaultAddressConfig();
    EXPECT_EQ(First.Ip4->Configure(First.Ip4, &Data), EFI_NO_MAPPING);
    EXPECT_EQ(Dhcp->Created(), Index + 1);
    EXPECT_EQ(Dhcp->Calls(Index), Case.Calls);

    switch (Case.Drop) {
    case SwitchToStatic:
      ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
      break;
    case StopGivenTheChild:
      EXPECT_EQ(DriverBinding->Stop(DriverBinding, Dhcp->HandleOf(Index), 0, nullptr), EFI_SUCCESS);
      break;
    case Teardown:
      ASSERT_NO_FATAL_FAILURE(EndService());
      break;
    }
    EXPECT_EQ(Dhcp->Live(), 0U);
    if (Case.Drop != Teardown) {
      const CALLS &Calls = Dhcp->Calls(Index);
      ASSERT_GE(Calls.size(), 2U);
      // The last two calls are compared, since the calls before them were checked above. Teardown
      // is left out, so the order of its calls is not tested here.
      EXPECT_EQ(CALLS(Calls.end() - 2, Calls.end()), (CALLS{CALL::Stop, CALL::ConfigureNull}));
    }
    // Start was called in just these cases, so these are the ones with a completion event to look
    // at.
    if (EFI_ERROR(Case.StartStatus)) {
      EXPECT_EQ(Bs->CloseEvent(Dhcp->CompletionEventOf(Index)), EFI_INVALID_PARAMETER)
          << "the completion event is still open";
    }
  }
}

//
// The scripted service itself, through its protocols alone.
//
class ScriptedDhcp4Test : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // A null Controller asks for a new handle. A handle exists as long as it carries a protocol,
    // and the marker serves that purpose.
    ASSERT_EQ(Bs->InstallProtocolInterface(&Controller, &gMarkerGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    Dhcp = std::make_unique<ScriptedDhcp4>(Bs, Controller);
    ASSERT_EQ(Dhcp->InstallBinding(), EFI_SUCCESS);
  }
  void TearDown() override {
    // The service goes first, while the controller handle it was installed on still exists.
    Dhcp.reset();
    // Stays null if SetUp failed before the handle was made.
    if (Controller != nullptr) {
      Bs->UninstallProtocolInterface(Controller, &gMarkerGuid, nullptr);
    }
    CoreFixture::TearDown();
  }
  EFI_DHCP4_PROTOCOL *NewChild(EFI_HANDLE *Handle) {
    *Handle = nullptr;
    // The null handle asks the service to create one. The child is the caller's to destroy through
    // the same binding.
    EXPECT_EQ(Dhcp->Binding()->CreateChild(Dhcp->Binding(), Handle), EFI_SUCCESS);
    EFI_DHCP4_PROTOCOL *Protocol = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(*Handle, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Protocol)), EFI_SUCCESS);
    return Protocol;
  }
  static inline EFI_GUID gMarkerGuid = {0x3c1e2f4a, 0x6b7d, 0x4e8f, {0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07}};
  EFI_HANDLE Controller = nullptr;
  std::unique_ptr<ScriptedDhcp4> Dhcp;
};

// A packet of the given options after the fixed part; Magic and Length can be spoilt.
BYTES PacketOf(const BYTES &Options, bool GoodMagic = true, int LengthDelta = 0) {
  // The fields before the DHCP part, the fixed header, 4 bytes of magic cookie and the options.
  // For the single option byte 255 that is 8 + 236 + 4 + 1 = 249 bytes.
  BYTES Storage(offsetof(EFI_DHCP4_PACKET, Dhcp4) + sizeof(EFI_DHCP4_HEADER) + 4 + Options.size(), 0);
  auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(Storage.data());
  Packet->Size = static_cast<UINT32>(Storage.size());
  // Size covers the whole buffer, while Length counts from the DHCP header on, 241 in the example
  // of 249. LengthDelta shifts Length alone, so the bytes in the buffer stay as they are.
  Packet->Length = static_cast<UINT32>(Storage.size() - offsetof(EFI_DHCP4_PACKET, Dhcp4) + LengthDelta);
  const UINT8 Magic[4] = {99, 130, 83, GoodMagic ? UINT8{99} : UINT8{98}};
  std::memcpy(&Packet->Dhcp4.Magik, Magic, 4);
  // The pointer of an empty vector may be null, which memcpy does not allow even for zero bytes.
  if (!Options.empty()) {
    std::memcpy(Packet->Dhcp4.Option, Options.data(), Options.size());
  }
  return Storage;
}

TEST_F(ScriptedDhcp4Test, ParseReturnsTheOptionsInPacketOrderAndRefusesMalformedPackets) {
  EFI_HANDLE Handle = nullptr;
  EFI_DHCP4_PROTOCOL *Child = NewChild(&Handle);
  ASSERT_NE(Child, nullptr);
  // A Length changed by -2 removes the end option and the last data byte, so option 6 has one byte
  // of its two. A change by -1 with no options cuts into the cookie, and a change by +1 makes the
  // packet longer than its buffer.
  struct CASE {
    const char *Name;
    BYTES Packet;
    EFI_STATUS Expected;
    std::vector<std::pair<UINT8, UINT8>> Options; // code, length
  } Cases[] = {
      {"options with pads between",
       PacketOf({0, 53, 1, 5, 0, 0, 6, 4, 10, 0, 0, 1, 255}),
       EFI_SUCCESS,
       {{53, 1}, {6, 4}}},
      {"the same code twice", PacketOf({6, 6, 1, 2, 3, 4, 5, 6, 6, 4, 1, 2, 3, 4, 255}), EFI_SUCCESS, {{6, 6}, {6, 4}}},
      {"whatever follows the end", PacketOf({53, 1, 5, 255, 6, 40}), EFI_SUCCESS, {{53, 1}}},
      {"no end, the packet's length ends it", PacketOf({53, 1, 5}), EFI_SUCCESS, {{53, 1}}},
      {"only the end", PacketOf({255}), EFI_SUCCESS, {}},
      {"data past the packet", PacketOf({53, 1, 5, 6, 8, 1, 2, 3, 4}), EFI_INVALID_PARAMETER, {}},
      {"no length byte", PacketOf({53, 1, 5, 6}), EFI_INVALID_PARAMETER, {}},
      {"the length cuts the last option", PacketOf({53, 1, 5, 6, 2, 1, 2, 255}, true, -2), EFI_INVALID_PARAMETER, {}},
      {"a wrong magic cookie", PacketOf({53, 1, 5, 255}, false), EFI_INVALID_PARAMETER, {}},
      {"shorter than the fixed part", PacketOf({}, true, -1), EFI_INVALID_PARAMETER, {}},
      {"longer than its buffer", PacketOf({255}, true, 1), EFI_INVALID_PARAMETER, {}},
  };
  for (CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(Case.Packet.data());
    UINT32 Count = 0;
    // Without a list the call checks the packet and counts its options. A malformed packet is
    // refused at this point already.
    const EFI_STATUS First = Child->Parse(Child, Packet, &Count, nullptr);
    if (EFI_ERROR(Case.Expected)) {
      EXPECT_EQ(First, Case.Expected);
      continue;
    }
    // When there are no options, even a missing list is large enough, so the first call succeeds.
    EXPECT_EQ(First, Case.Options.empty() ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL);
    ASSERT_EQ(Count, Case.Options.size());
    // One slot more than needed, which also gives a usable list when the count is 0.
    std::vector<EFI_DHCP4_PACKET_OPTION *> List(Count + 1, nullptr);
    if (Count > 1) {
      // One slot too few: the call must fail and put the number needed back into Short.
      UINT32 Short = Count - 1;
      EXPECT_EQ(Child->Parse(Child, Packet, &Short, List.data()), EFI_BUFFER_TOO_SMALL);
      EXPECT_EQ(Short, Count);
    }
    UINT32 Room = Count + 1;
    ASSERT_EQ(Child->Parse(Child, Packet, &Room, List.data()), EFI_SUCCESS);
    // The count goes in as the room available and comes back as the number of entries filled, so
    // it drops by one here.
    EXPECT_EQ(Room, Count);
    std::vector<std::pair<UINT8, UINT8>> Seen;
    for (UINT32 Index = 0; Index < Room; Index++) {
      // The entries point into the packet itself.
      const auto *At = reinterpret_cast<const UINT8 *>(List[Index]);
      // Code, length byte and data must lie inside the packet's buffer. A copy made elsewhere
      // would fall outside it.
      EXPECT_TRUE(At > Case.Packet.data() && At + 2 + List[Index]->Length <= Case.Packet.data() + Case.Packet.size());
      Seen.emplace_back(List[Index]->OpCode, List[Index]->Length);
    }
    EXPECT_EQ(Seen, Case.Options);
  }
  UINT32 Count = 0;
  EXPECT_EQ(Child->Parse(Child, nullptr, &Count, nullptr), EFI_INVALID_PARAMETER);
  BYTES Valid = PacketOf({255});
  EXPECT_EQ(Child->Parse(Child, reinterpret_cast<EFI_DHCP4_PACKET *>(Valid.data()), nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dhcp->Binding()->DestroyChild(Dhcp->Binding(), Handle), EFI_SUCCESS);
}

TEST_F(ScriptedDhcp4Test, ChildrenFollowTheStateRulesAndOnlyOwnChildrenAreDestroyed) {
  Dhcp->Script.Answer = DHCP4_ANSWER::BoundLater;
  Dhcp->Script.Lease.ClientAddress = Ip(10, 0, 0, 42);
  EFI_HANDLE Handle = nullptr;
  EFI_DHCP4_PROTOCOL *Child = NewChild(&Handle);
  ASSERT_NE(Child, nullptr);
  EFI_DHCP4_MODE_DATA Mode;
  ASSERT_EQ(Child->GetModeData(Child, &Mode), EFI_SUCCESS);
  // A new child is stopped, and it must be configured before it can be started, which the Start
  // below confirms.
  EXPECT_EQ(Mode.State, Dhcp4Stopped);
  EXPECT_EQ(Mode.ReplyPacket, nullptr);
  EXPECT_EQ(Child->GetModeData(Child, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child->Start(Child, nullptr), EFI_NOT_STARTED);

  EFI_DHCP4_CONFIG_DATA Config = {};
  Config.OptionCount = 1;
  // One option is announced, but there is no list to read it from.
  EXPECT_EQ(Child->Configure(Child, &Config), EFI_INVALID_PARAMETER);
  // An option as raw bytes: code 55, length 2 and the two data bytes 1 and 3.
  UINT8 Request[] = {55, 2, 1, 3};
  EFI_DHCP4_PACKET_OPTION *Options[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Request)};
  Config.OptionList = Options;
  ASSERT_EQ(Child->Configure(Child, &Config), EFI_SUCCESS);
  Request[2] = 99; // the child keeps its own copy
  ASSERT_EQ(Child->GetModeData(Child, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.State, Dhcp4Init);
  ASSERT_EQ(Mode.ConfigData.OptionCount, 1U);
  const auto *Kept = reinterpret_cast<const UINT8 *>(Mode.ConfigData.OptionList[0]);
  // Code and length byte plus two bytes of data make 4, and the data byte changed above still has
  // its first value.
  EXPECT_EQ(BYTES(Kept, Kept + 4), (BYTES{55, 2, 1, 3}));

  EFI_EVENT Done = nullptr;
  ASSERT_EQ(Bs->CreateEvent(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) {}, nullptr, &Done),
            EFI_SUCCESS);
  ASSERT_EQ(Child->Start(Child, Done), EFI_SUCCESS);
  // A running child accepts neither a second Start nor a new configuration.
  EXPECT_EQ(Child->Start(Child, Done), EFI_ALREADY_STARTED);
  EXPECT_EQ(Child->Configure(Child, &Config), EFI_ACCESS_DENIED);
  EXPECT_EQ(Dhcp->Answer(), 1U);
  EXPECT_EQ(Dhcp->SignalStatusOf(0), EFI_SUCCESS);
  ASSERT_EQ(Child->GetModeData(Child, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.State, Dhcp4Bound);
  EXPECT_EQ(HostOrder(Mode.ClientAddress), Ip(10, 0, 0, 42));
  ASSERT_NE(Mode.ReplyPacket, nullptr);
  // The address is given twice, in the mode data and in the reply packet, and both must agree with
  // the script.
  EXPECT_EQ(HostOrder(Mode.ReplyPacket->Dhcp4.Header.YourAddr), Ip(10, 0, 0, 42));
  EXPECT_EQ(Child->RenewRebind(Child, FALSE, nullptr), EFI_UNSUPPORTED);
  // Stop ends the binding but does not clear the configuration. Configure with no data does that
  // in the next step.
  EXPECT_EQ(Child->Stop(Child), EFI_SUCCESS);
  ASSERT_EQ(Child->GetModeData(Child, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.State, Dhcp4Stopped);
  EXPECT_EQ(Child->Configure(Child, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Child->GetModeData(Child, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.ConfigData.OptionCount, 0U);
  Bs->CloseEvent(Done);

  // Children of another service, handles without a DHCP4 child, and no handle at all are refused.
  ScriptedDhcp4 Other(Bs, Controller);
  EFI_HANDLE Foreign = nullptr;
  ASSERT_EQ(Other.Binding()->CreateChild(Other.Binding(), &Foreign), EFI_SUCCESS);
  // The two errors differ by cause: this handle has a DHCP4 child, but one of the other service,
  // while the controller has none.
  EXPECT_EQ(Dhcp->Binding()->DestroyChild(Dhcp->Binding(), Foreign), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dhcp->Binding()->DestroyChild(Dhcp->Binding(), Controller), EFI_UNSUPPORTED);
  EXPECT_EQ(Dhcp->Binding()->DestroyChild(Dhcp->Binding(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Other.Binding()->DestroyChild(Other.Binding(), Foreign), EFI_SUCCESS);
  // None of the refused calls destroyed this service's own child.
  EXPECT_EQ(Dhcp->Live(), 1U);
  EXPECT_EQ(Dhcp->Binding()->DestroyChild(Dhcp->Binding(), Handle), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->Live(), 0U);
  // The handle no longer carries a DHCP4 child, so a second destroy is refused like that of the
  // controller.
  EXPECT_EQ(Dhcp->Binding()->DestroyChild(Dhcp->Binding(), Handle), EFI_UNSUPPORTED);
}

} // namespace
