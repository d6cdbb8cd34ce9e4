// Address rules: the cast class against one interface and against the service (broadcast classes, multicast
// membership, station matches, promiscuous mode, sources that are broadcasts), lookups in list order, the
// arguments handed to MNP for a group's MAC, and the header byte-order swap. Interfaces are plain records filled
// here; no MNP or ARP is involved.
#include "Ip4AddressRules.h"

#include "Ip4Impl.h"
#include "Ip4ServiceRecords.h"

#include <NetFrames.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

namespace {

using NetTest::Ip;

// An interface as Ip4LinkSetStationAddress leaves it; the classful broadcast is given, not derived, so the
// expectations do not restate the rule that produces it.
struct InterfaceSpec {
  // Address, Mask and ClassBroadcast go into the interface record unchanged, with the first octet
  // in the highest byte.
  IP4_ADDR Address;
  // AddInterface also derives the subnet broadcast from this mask, so a mask of 0 yields
  // 255.255.255.255.
  IP4_ADDR Mask;
  IP4_ADDR ClassBroadcast;
  // Three-value initialisers give a configured interface; a fourth value of false gives one that
  // lookups and classification have to skip.
  bool Configured = true;
};

// Holds one service record whose two lists link straight into the records kept in the deques.
// googletest builds a new fixture object for each test, so no interface or group carries over from
// one test to the next.
class Ip4AddressRulesTest : public ::testing::Test {
protected:
  // This has to run before AddInterface or Join: both insert into list heads inside Service, and
  // inserting into a head that is still zeroed would follow null links.
  void SetUp() override {
    Ip4InitServiceRecord(Service);
  }

  // Appends the interface, so list order is the order of the calls, which the first-match tests
  // depend on. The fixture keeps ownership; the returned pointer is valid until Interfaces is
  // cleared or the fixture ends.
  IP4_LINK_INTERFACE *AddInterface(const InterfaceSpec &Spec) {
    IP4_LINK_INTERFACE &Interface = Interfaces.emplace_back();
    Interface.Signature = IP4_INTERFACE_SIGNATURE;
    Interface.RefCnt = 1;
    Interface.StationAddress = Spec.Address;
    Interface.SubnetMask = Spec.Mask;
    Interface.SubnetBroadcast = Spec.Address | ~Spec.Mask;
    Interface.ClassBroadcast = Spec.ClassBroadcast;
    Interface.Configured = Spec.Configured;
    // An empty list is a head that points to itself, not a zeroed one, so each of the three heads
    // needs this before anything can walk it.
    InitializeListHead(&Interface.ArpQues);
    InitializeListHead(&Interface.SentFrames);
    InitializeListHead(&Interface.IpInstances);
    InsertTailList(&Service.Interfaces, &Interface.ListLink);
    return &Interface;
  }

  void Join(IP4_ADDR Group) {
    IP4_IGMP_GROUP &Record = Groups.emplace_back();
    Record.RefCnt = 1;
    Record.MulticastAddress = Group;
    InsertHeadList(&Service.IgmpState.GroupList, &Record.ListLink);
  }

  // Owns neither interfaces nor groups: its lists only link to elements of the deques below, which
  // therefore must not move while linked.
  IP4_SERVICE_CONTEXT Service{};
  std::deque<IP4_LINK_INTERFACE> Interfaces; // stable addresses for the list links
  // A deque for the same reason as Interfaces: emplace_back leaves existing elements in place,
  // while a growing vector would move them and break the links.
  std::deque<IP4_IGMP_GROUP> Groups;
};

// With a /24 in class C the subnet broadcast and the class broadcast are the same address,
// 192.168.1.255.
const InterfaceSpec kClassC = {Ip(192, 168, 1, 10), Ip(255, 255, 255, 0), Ip(192, 168, 1, 255)};
const InterfaceSpec kClassA = {Ip(10, 1, 2, 3), Ip(255, 255, 255, 0), Ip(10, 255, 255, 255)};
const InterfaceSpec kClassB = {Ip(172, 16, 5, 4), Ip(255, 255, 255, 0), Ip(172, 16, 255, 255)};
// Mask 0 makes any address fall in the subnet, since both sides of the comparison become 0, and
// makes the subnet broadcast all-ones.
const InterfaceSpec kNoAddress = {0, 0, Ip(255, 255, 255, 255)};

//
// Against one interface.
//
TEST_F(Ip4AddressRulesTest, ClassOnInterfaceTestsStationThenSubnetThenClassBroadcast) {
  const struct {
    InterfaceSpec Interface;
    IP4_ADDR Address;
    INTN Class;
  } Cases[] = {
      {kClassC, Ip(192, 168, 1, 10), Ip4CastStation},
      {kClassC, Ip(192, 168, 1, 255), Ip4CastSubnetBroadcast}, // also its class broadcast: subnet wins
      {kClassC, Ip(192, 168, 1, 11), 0},
      {kClassC, Ip(255, 255, 255, 255), 0}, // the limited broadcast is no interface's own
      {kClassA, Ip(10, 1, 2, 255), Ip4CastSubnetBroadcast},
      {kClassA, Ip(10, 255, 255, 255), Ip4CastClassBroadcast},
      {kClassA, Ip(10, 1, 255, 255), 0},
      {kClassB, Ip(172, 16, 255, 255), Ip4CastClassBroadcast},
      {kClassB, Ip(172, 16, 5, 255), Ip4CastSubnetBroadcast},
      {kNoAddress, 0, Ip4CastStation},
      {kNoAddress, Ip(255, 255, 255, 255), Ip4CastSubnetBroadcast},
  };
  for (const auto &Case : Cases) {
    Interfaces.clear();
    // Clearing the deque destroys the previous record but leaves the list head pointing at it. The
    // head has to be reset before AddInterface, or the tail insert would write through a dangling
    // link.
    InitializeListHead(&Service.Interfaces);
    IP4_LINK_INTERFACE *Interface = AddInterface(Case.Interface);
    EXPECT_EQ(Ip4ClassifyOnInterface(Case.Address, Interface), Case.Class)
        << std::hex << Case.Address << " on " << Case.Interface.Address;
  }
}

//
// Against the service.
//
struct HostCase {
  // Also becomes the suffix of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char *Name;
  // In list order, which matters when more than one interface could match.
  std::vector<InterfaceSpec> Interfaces;
  std::vector<IP4_ADDR> Groups;
  bool Promiscuous;
  IP4_ADDR Dst;
  IP4_ADDR Src;
  // Expected result for Dst and Src together; 0 means the datagram is not for this host.
  INTN Class;
};

// Inside the /24 of kClassC, so it counts as a local source there.
const IP4_ADDR kPeer = Ip(192, 168, 1, 20);
// Outside the /24 of kClassA, kClassB and kClassC alike; only kNoAddress, with its mask of 0,
// holds it.
const IP4_ADDR kForeign = Ip(172, 16, 0, 1);
const IP4_ADDR kAllOnes = Ip(255, 255, 255, 255);

const HostCase kHostCases[] = {
    {"Station", {kClassC}, {}, false, Ip(192, 168, 1, 10), kPeer, Ip4CastStation},
    {"SubnetBroadcast", {kClassC}, {}, false, Ip(192, 168, 1, 255), kPeer, Ip4CastSubnetBroadcast},
    {"ClassBroadcastOfClassA", {kClassA}, {}, false, Ip(10, 255, 255, 255), Ip(10, 1, 2, 9), Ip4CastClassBroadcast},
    {"ClassBroadcastOfClassB", {kClassB}, {}, false, Ip(172, 16, 255, 255), Ip(172, 16, 5, 9), Ip4CastClassBroadcast},
    {"SubnetBroadcastOfClassA", {kClassA}, {}, false, Ip(10, 1, 2, 255), Ip(10, 1, 2, 9), Ip4CastSubnetBroadcast},
    {"LimitedBroadcastFromLocalSubnet", {kClassC}, {}, false, kAllOnes, kPeer, Ip4CastLimitedBroadcast},
    {"LimitedBroadcastFromElsewhere", {kClassC}, {}, false, kAllOnes, kForeign, 0},
    {"LimitedBroadcastFromElsewherePromiscuous", {kClassC}, {}, true, kAllOnes, kForeign, Ip4CastPromiscuous},
    {"LimitedBroadcastFromUnspecifiedSource", {kClassC}, {}, false, kAllOnes, 0, 0},
    {"LimitedBroadcastFromTheSubnetBroadcast", {kClassC}, {}, false, kAllOnes, Ip(192, 168, 1, 255), 0},
    // An interface without an address holds every source in its subnet, and all-ones is its subnet broadcast.
    {"LimitedBroadcastOnInterfaceWithoutAddress", {kNoAddress}, {}, false, kAllOnes, 0, Ip4CastSubnetBroadcast},
    {"UnspecifiedDestinationOnInterfaceWithoutAddress", {kNoAddress}, {}, false, 0, kForeign, Ip4CastStation},
    {"SourceIsTheSubnetBroadcast", {kClassC}, {}, false, Ip(192, 168, 1, 10), Ip(192, 168, 1, 255), 0},
    {"SourceIsTheSubnetBroadcastPromiscuous",
     {kClassC},
     {},
     true,
     Ip(192, 168, 1, 10),
     Ip(192, 168, 1, 255),
     Ip4CastPromiscuous},
    {"SourceIsTheClassBroadcast", {kClassA}, {}, false, Ip(10, 1, 2, 3), Ip(10, 255, 255, 255), 0},
    // The source disqualifies only the interface whose broadcast it is.
    {"SourceBroadcastOfAnotherInterface",
     {kClassC, kClassA},
     {},
     false,
     Ip(10, 1, 2, 3),
     Ip(192, 168, 1, 255),
     Ip4CastStation},
    {"SecondInterfaceStation", {kClassC, kClassA}, {}, false, Ip(10, 1, 2, 3), kForeign, Ip4CastStation},
    // The first interface that raises the class decides, though a later one would match as its station.
    {"FirstInterfaceDecides",
     {{Ip(10, 1, 2, 3), Ip(255, 255, 0, 0), Ip(10, 255, 255, 255)},
      {Ip(10, 1, 255, 255), Ip(255, 0, 0, 0), Ip(10, 255, 255, 255)}},
     {},
     false,
     Ip(10, 1, 255, 255),
     Ip(10, 1, 0, 7),
     Ip4CastSubnetBroadcast},
    {"UnconfiguredInterfaceIsIgnored",
     {{Ip(192, 168, 1, 10), Ip(255, 255, 255, 0), Ip(192, 168, 1, 255), false}},
     {},
     false,
     Ip(192, 168, 1, 10),
     kPeer,
     0},
    {"UnconfiguredSubnetGivesNoLimitedBroadcast",
     {{Ip(192, 168, 1, 10), Ip(255, 255, 255, 0), Ip(192, 168, 1, 255), false}},
     {},
     false,
     kAllOnes,
     kPeer,
     0},
    {"NoMatch", {kClassC}, {}, false, Ip(192, 168, 2, 10), kPeer, 0},
    {"NoMatchPromiscuous", {kClassC}, {}, true, Ip(192, 168, 2, 10), kPeer, Ip4CastPromiscuous},
    {"StationBeatsPromiscuous", {kClassC}, {}, true, Ip(192, 168, 1, 10), kPeer, Ip4CastStation},
    {"JoinedGroup", {kClassC}, {Ip(239, 1, 1, 1), Ip(224, 0, 0, 1)}, false, Ip(239, 1, 1, 1), kPeer, Ip4CastMulticast},
    {"JoinedGroupFromAnySource", {}, {Ip(224, 0, 0, 1)}, false, Ip(224, 0, 0, 1), kForeign, Ip4CastMulticast},
    {"GroupNotJoined", {kClassC}, {Ip(224, 0, 0, 1)}, false, Ip(239, 1, 1, 2), kPeer, 0},
    {"GroupNotJoinedPromiscuous", {kClassC}, {Ip(224, 0, 0, 1)}, true, Ip(239, 1, 1, 2), kPeer, Ip4CastPromiscuous},
    // Only a multicast destination is looked up in the group list.
    {"GroupListHoldsNoUnicast", {}, {Ip(10, 1, 1, 1)}, false, Ip(10, 1, 1, 1), kPeer, 0},
    {"NoInterfaces", {}, {}, false, Ip(192, 168, 1, 10), kPeer, 0},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HostCase. Without it a failure would print the raw bytes of the case.
void PrintTo(const HostCase &Case, std::ostream *Os) { *Os << Case.Name; }

// Joins the fixture's AddInterface and Join with GetParam, which TEST_P needs to fetch its case.
class Ip4ClassifyForHostTest : public Ip4AddressRulesTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(Ip4ClassifyForHostTest, Class) {
  const HostCase &Case = GetParam();
  for (const auto &Spec : Case.Interfaces) {
    AddInterface(Spec);
  }
  for (IP4_ADDR Group : Case.Groups) {
    Join(Group);
  }
  // Written for false as well as true, so no case relies on the value the service record starts
  // with.
  Service.MnpConfig.EnablePromiscuousReceive = Case.Promiscuous;
  EXPECT_EQ(Ip4ClassifyForHost(&Service, Case.Dst, Case.Src), Case.Class);
}

// The lambda replaces the default numeric suffix, so a case is listed as
// Datagrams/Ip4ClassifyForHostTest.Class/Station and can be filtered by name.
INSTANTIATE_TEST_SUITE_P(Datagrams, Ip4ClassifyForHostTest, ::testing::ValuesIn(kHostCases),
                         [](const ::testing::TestParamInfo<HostCase> &Info) { return std::string(Info.param.Name); });

//
// Lookups.
//
TEST_F(Ip4AddressRulesTest, LookupsTakeTheFirstConfiguredInterfaceInListOrder) {
  AddInterface({Ip(10, 0, 0, 1), Ip(255, 0, 0, 0), Ip(10, 255, 255, 255), false});
  IP4_LINK_INTERFACE *Narrow = AddInterface(kClassC);
  IP4_LINK_INTERFACE *Wide = AddInterface({Ip(192, 168, 1, 10), Ip(255, 255, 0, 0), Ip(192, 168, 255, 255)});
  IP4_LINK_INTERFACE *NarrowAgain = AddInterface(kClassC);
  IP4_LINK_INTERFACE *Other = AddInterface(kClassA);
  // The two records hold equal values, so only the pointer tells which one a lookup returned.
  ASSERT_NE(Narrow, NarrowAgain);

  const struct {
    const char *Lookup;
    // Filled by calling the lookup while the table is initialised, so all the interfaces must be
    // in the list before the table.
    IP4_LINK_INTERFACE *Got;
    IP4_LINK_INTERFACE *Want;
  } Cases[] = {
      {"address shared by three", Ip4InterfaceByAddress(&Service, Ip(192, 168, 1, 10)), Narrow},
      {"address of the last", Ip4InterfaceByAddress(&Service, Ip(10, 1, 2, 3)), Other},
      {"address of an unconfigured one", Ip4InterfaceByAddress(&Service, Ip(10, 0, 0, 1)), nullptr},
      {"address nobody has", Ip4InterfaceByAddress(&Service, Ip(192, 168, 1, 11)), nullptr},
      {"subnet of the first match", Ip4InterfaceBySubnet(&Service, Ip(192, 168, 1, 77)), Narrow},
      {"subnet only the wide one holds", Ip4InterfaceBySubnet(&Service, Ip(192, 168, 7, 7)), Wide},
      {"subnet behind an unconfigured one", Ip4InterfaceBySubnet(&Service, Ip(10, 1, 2, 200)), Other},
      {"subnet only an unconfigured one holds", Ip4InterfaceBySubnet(&Service, Ip(10, 9, 9, 9)), nullptr},
      {"address and /16", Ip4InterfaceByAddressAndMask(&Service, Ip(192, 168, 1, 10), Ip(255, 255, 0, 0)), Wide},
      {"address and /24", Ip4InterfaceByAddressAndMask(&Service, Ip(192, 168, 1, 10), Ip(255, 255, 255, 0)), Narrow},
      {"address and another mask", Ip4InterfaceByAddressAndMask(&Service, Ip(192, 168, 1, 10), Ip(255, 0, 0, 0)),
       nullptr},
      {"unconfigured address and mask", Ip4InterfaceByAddressAndMask(&Service, Ip(10, 0, 0, 1), Ip(255, 0, 0, 0)),
       nullptr},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(Case.Got, Case.Want) << Case.Lookup;
  }
}

TEST_F(Ip4AddressRulesTest, InterfaceWithoutAddressHoldsEverySubnetAndOnlyAddressZero) {
  IP4_LINK_INTERFACE *Default = AddInterface(kNoAddress);
  IP4_LINK_INTERFACE *Static = AddInterface(kClassC);
  EXPECT_EQ(Ip4InterfaceBySubnet(&Service, Ip(192, 168, 1, 20)), Default) << "the head comes first";
  EXPECT_EQ(Ip4InterfaceBySubnet(&Service, 0), Default);
  EXPECT_EQ(Ip4InterfaceByAddress(&Service, 0), Default);
  EXPECT_EQ(Ip4InterfaceByAddress(&Service, Ip(192, 168, 1, 10)), Static);
  EXPECT_EQ(Ip4InterfaceByAddressAndMask(&Service, 0, 0), Default);
}

// Address 0 would match an interface without an address, so a null result here shows that the bare
// list head is not taken for a record.
TEST_F(Ip4AddressRulesTest, LookupsOnAServiceWithoutInterfacesFindNothing) {
  EXPECT_EQ(Ip4InterfaceByAddress(&Service, 0), nullptr);
  EXPECT_EQ(Ip4InterfaceBySubnet(&Service, 0), nullptr);
  EXPECT_EQ(Ip4InterfaceByAddressAndMask(&Service, 0, 0), nullptr);
}

//
// Multicast MAC.
//
struct FakeMnp {
  // Has to remain the first member, because McastIpToMac casts the protocol pointer back to the
  // whole FakeMnp.
  EFI_MANAGED_NETWORK_PROTOCOL Protocol{};
  // Returned by the fake; with an error set, the MAC buffer is left unwritten.
  EFI_STATUS Answer = EFI_SUCCESS;
  int Calls = 0;
  // Starts as TRUE so that the later check for FALSE passes only if the call really supplied it.
  BOOLEAN Ipv6Flag = TRUE;
  // As large as EFI_IP_ADDRESS, so the bytes behind the IPv4 address can be checked too.
  std::array<UINT8, 16> IpBytes{};
  EFI_MAC_ADDRESS *MacOut = nullptr;

  // The RFC 1112 mapping, so the caller gets what a real MNP writes.
  static EFI_STATUS EFIAPI McastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag, EFI_IP_ADDRESS *IpAddress,
                                        EFI_MAC_ADDRESS *MacAddress) {
    FakeMnp *Self = reinterpret_cast<FakeMnp *>(This);
    Self->Calls++;
    Self->Ipv6Flag = Ipv6Flag;
    // Copies the whole union, not just its IPv4 part, and does so before the Answer test so that
    // failing calls are recorded as well.
    std::memcpy(Self->IpBytes.data(), IpAddress, sizeof(Self->IpBytes));
    Self->MacOut = MacAddress;
    if (Self->Answer != EFI_SUCCESS) {
      return Self->Answer;
    }
    const UINT8 Mac[6] = {0x01,
                          0x00,
                          0x5E,
                          static_cast<UINT8>(IpAddress->v4.Addr[1] & 0x7F),
                          IpAddress->v4.Addr[2],
                          IpAddress->v4.Addr[3]};
    // EFI_MAC_ADDRESS is longer than an Ethernet address, so the bytes after the first six are
    // cleared.
    std::memset(MacAddress, 0, sizeof(*MacAddress));
    std::memcpy(MacAddress->Addr, Mac, sizeof(Mac));
    return EFI_SUCCESS;
  }
  // The other protocol members stay null, so McastIpToMac is the one service that code under test
  // can call.
  FakeMnp() { Protocol.McastIpToMac = McastIpToMac; }
};
static_assert(offsetof(FakeMnp, Protocol) == 0);

TEST(Ip4MulticastToMacTest, HandsMnpTheGroupInNetworkOrderAsIPv4) {
  const struct {
    IP4_ADDR Group;
    std::array<UINT8, 6> Mac;
  } Cases[] = {
      {Ip(224, 0, 0, 1), {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}},
      {Ip(239, 129, 2, 3), {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}}, // the 24th bit is not mapped
      {Ip(230, 1, 2, 3), {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}},
  };
  for (const auto &Case : Cases) {
    // A new fake for each case keeps Calls at 1 and stops an earlier case's recorded arguments
    // from satisfying a check.
    FakeMnp Mnp;
    EFI_MAC_ADDRESS Mac;
    // A non-zero fill makes a buffer that was never written fail the MAC comparison.
    std::memset(&Mac, 0xAA, sizeof(Mac));
    ASSERT_EQ(Ip4MulticastToMac(&Mnp.Protocol, Case.Group, &Mac), EFI_SUCCESS);
    EXPECT_EQ(Mnp.Calls, 1);
    EXPECT_EQ(Mnp.Ipv6Flag, FALSE);
    const std::array<UINT8, 4> Wire = {static_cast<UINT8>(Case.Group >> 24), static_cast<UINT8>(Case.Group >> 16),
                                       static_cast<UINT8>(Case.Group >> 8), static_cast<UINT8>(Case.Group)};
    EXPECT_TRUE(std::equal(Wire.begin(), Wire.end(), Mnp.IpBytes.begin())) << std::hex << Case.Group;
    EXPECT_TRUE(std::all_of(Mnp.IpBytes.begin() + 4, Mnp.IpBytes.end(), [](UINT8 B) { return B == 0; }))
        << "the rest of the address union is clear";
    EXPECT_EQ(Mnp.MacOut, &Mac) << "MNP writes the caller's buffer";
    EXPECT_TRUE(std::equal(Case.Mac.begin(), Case.Mac.end(), Mac.Addr)) << std::hex << Case.Group;
  }
}

// An error has to come back unchanged and after a single call, with no retry.
TEST(Ip4MulticastToMacTest, ReturnsMnpsError) {
  for (EFI_STATUS Answer : {EFI_NOT_STARTED, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED}) {
    FakeMnp Mnp;
    Mnp.Answer = Answer;
    EFI_MAC_ADDRESS Mac{};
    EXPECT_EQ(Ip4MulticastToMac(&Mnp.Protocol, Ip(224, 0, 0, 2), &Mac), Answer);
    EXPECT_EQ(Mnp.Calls, 1);
  }
}

//
// Header byte order.
//
TEST(Ip4HeaderSwapOrderTest, SwapsTheMultiByteFieldsButTheChecksum) {
  // Most multi-byte fields have two different bytes, so a missed swap shows: 05 DC is 1500 in
  // network order but would read as 0xDC05 on a little-endian machine.
  const UINT8 Wire[20] = {0x45, 0x10, 0x05, 0xDC, 0x12, 0x34, 0x40, 0x08, 0x40, 0x11,
                          0xAB, 0xCD, 0xC0, 0xA8, 0x01, 0x0A, 0xE0, 0x00, 0x00, 0xFB};
  alignas(4) UINT8 Bytes[20];
  std::memcpy(Bytes, Wire, sizeof(Bytes));
  auto *Head = reinterpret_cast<EFI_IP4_HEADER *>(Bytes);

  // The swap works in place and returns the pointer it was given, so calls can be chained.
  EXPECT_EQ(Ip4HeaderSwapOrder(Head), Head);
  // The braces copy the field into a temporary. EXPECT_EQ takes its arguments by reference, and a
  // field of a packed header may not be aligned for that.
  EXPECT_EQ(UINT16{Head->TotalLength}, 1500);
  EXPECT_EQ(UINT16{Head->Identification}, 0x1234);
  // Flags and fragment offset share one 16-bit field and are swapped as a unit.
  EXPECT_EQ(UINT16{Head->Fragmentation}, 0x4008);
  EXPECT_EQ(Ip4HeaderSource(Head), Ip(192, 168, 1, 10));
  EXPECT_EQ(Ip4HeaderDestination(Head), Ip(224, 0, 0, 251));
  // Version and header length share the byte 0x45, so a byte swap must not change them.
  EXPECT_EQ(Head->HeaderLength, 5);
  EXPECT_EQ(Head->Version, 4);
  EXPECT_EQ(Head->TypeOfService, 0x10);
  EXPECT_EQ(Head->TimeToLive, 0x40);
  EXPECT_EQ(Head->Protocol, 0x11);
  // Checked after one call, because two swaps of the checksum would cancel out and escape the
  // final comparison with Wire.
  EXPECT_EQ(Bytes[10], 0xAB) << "the checksum is left as it stands";
  EXPECT_EQ(Bytes[11], 0xCD);

  // The same call converts back.
  Ip4HeaderSwapOrder(Head);
  EXPECT_EQ(std::memcmp(Bytes, Wire, sizeof(Wire)), 0);
}

TEST(Ip4HeaderSwapOrderTest, WorksOnAnUnalignedHeader) {
  // A header inside a frame need not sit on an even address.
  alignas(4) UINT8 Frame[21] = {};
  // 0x46 announces a header of six words, 24 bytes, but only the fixed 20 are present; all the
  // fields checked here lie within them.
  const UINT8 Wire[20] = {0x46, 0x00, 0x00, 0x18, 0xFF, 0x00, 0x20, 0x01, 0x01, 0x02,
                          0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  // Frame is 4-byte aligned, so an offset of 1 guarantees an odd address for the header and for
  // each of its 16-bit and 32-bit fields.
  std::memcpy(Frame + 1, Wire, sizeof(Wire));
  auto *Head = reinterpret_cast<EFI_IP4_HEADER *>(Frame + 1);
  Ip4HeaderSwapOrder(Head);
  EXPECT_EQ(UINT16{Head->TotalLength}, 24);
  EXPECT_EQ(UINT16{Head->Identification}, 0xFF00);
  EXPECT_EQ(UINT16{Head->Fragmentation}, 0x2001);
  EXPECT_EQ(Ip4HeaderSource(Head), Ip(10, 0, 0, 1));
  EXPECT_EQ(Ip4HeaderDestination(Head), kAllOnes);
  EXPECT_EQ(Frame[0], 0) << "nothing outside the header is touched";
}

} // namespace
