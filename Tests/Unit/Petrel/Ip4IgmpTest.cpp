// IGMP: the all-systems group at start, joins and leaves counted per join behind one MNP filter entry, the
// unsolicited report and its repeat, delayed answers to queries on the hand-driven one-second tick, report
// suppression, the IGMPv1 fallback and its 400-second timer, leave messages, malformed input, error paths and
// the instance group arrays. MNP is a plain protocol record with an Ethernet-style filter; the output path is
// the recording stand-in of Ip4DatapathDouble.
#include "Ip4Igmp.h"

#include "Ip4DatapathDouble.h"
#include "Ip4Driver.h"
#include "Ip4Impl.h"
#include "TestFirmware.h"

#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

// Addresses are in host order with A in the top byte, so Ip(239, 1, 1, 1) is 0xEF010101. Message
// and TakeSent convert to and from the big-endian bytes on the wire.
constexpr IP4_ADDR Ip(UINT32 A, UINT32 B, UINT32 C, UINT32 D) { return (A << 24) | (B << 16) | (C << 8) | D; }

const IP4_ADDR kGroup = Ip(239, 1, 1, 1);
const IP4_ADDR kSameMacGroup = Ip(224, 1, 1, 1); // 01:00:5e:01:01:01 as well
const IP4_ADDR kOtherGroup = Ip(239, 2, 2, 2);

// The Internet checksum: the ones' complement of the sum of big-endian 16-bit words, an odd last
// byte counting as the high half of a word. Taken over a message whose checksum field is already
// filled in, it yields 0, which is how TakeSent verifies what was sent.
std::uint16_t WireChecksum(const Bytes &Message) {
  std::uint32_t Sum = 0;
  for (std::size_t Index = 0; Index + 1 < Message.size(); Index += 2) {
    Sum += (std::uint32_t{Message[Index]} << 8) | Message[Index + 1];
  }
  if (Message.size() % 2 != 0) {
    Sum += std::uint32_t{Message.back()} << 8;
  }
  // The carry is folded in until none is left, because one fold can carry again: 0x1FFFF becomes
  // 0x10000 and then 1.
  while (Sum > 0xFFFF) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return static_cast<std::uint16_t>(~Sum);
}

Bytes Message(std::uint8_t Type, std::uint8_t MaxResp, IP4_ADDR Group) {
  Bytes Out = {Type,
               MaxResp,
               0,
               0,
               static_cast<std::uint8_t>(Group >> 24),
               static_cast<std::uint8_t>(Group >> 16),
               static_cast<std::uint8_t>(Group >> 8),
               static_cast<std::uint8_t>(Group)};
  // The checksum has to be computed while bytes 2 and 3 are still zero, since they are part of the
  // sum.
  const std::uint16_t Sum = WireChecksum(Out);
  Out[2] = static_cast<std::uint8_t>(Sum >> 8);
  Out[3] = static_cast<std::uint8_t>(Sum);
  return Out;
}

// An MNP with an Ethernet multicast filter: one entry per MAC, EFI_ALREADY_STARTED and EFI_NOT_FOUND as MNP
// reports them.
struct FAKE_MNP {
  // Has to stay the first member: FakeOf casts a pointer to it back to the whole record.
  EFI_MANAGED_NETWORK_PROTOCOL Protocol;
  std::vector<Mac> Filter;
  std::vector<std::pair<bool, Mac>> Calls; // every Groups call: join flag, MAC
  EFI_STATUS GroupsResult = EFI_SUCCESS;   // forced on the next Groups call when not EFI_SUCCESS
  // Unlike GroupsResult this is not used up by a call; it stays in force until the test resets it.
  EFI_STATUS MapResult = EFI_SUCCESS;
};

FAKE_MNP *FakeOf(EFI_MANAGED_NETWORK_PROTOCOL *This) { return reinterpret_cast<FAKE_MNP *>(This); }

// Performs the standard Ethernet multicast mapping, which keeps the low 23 bits of the IPv4
// address. A failure set in MapResult returns before the output is touched.
EFI_STATUS EFIAPI FakeMcastIpToMac(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN BOOLEAN Ipv6Flag,
                                   IN EFI_IP_ADDRESS *IpAddress, OUT EFI_MAC_ADDRESS *MacAddress) {
  EXPECT_FALSE(Ipv6Flag);
  if (EFI_ERROR(FakeOf(This)->MapResult)) {
    return FakeOf(This)->MapResult;
  }
  *MacAddress = {};
  MacAddress->Addr[0] = 0x01;
  MacAddress->Addr[1] = 0x00;
  MacAddress->Addr[2] = 0x5E;
  MacAddress->Addr[3] = IpAddress->v4.Addr[1] & 0x7F;
  MacAddress->Addr[4] = IpAddress->v4.Addr[2];
  MacAddress->Addr[5] = IpAddress->v4.Addr[3];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeGroups(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN BOOLEAN JoinFlag,
                             IN EFI_MAC_ADDRESS *MacAddress OPTIONAL) {
  FAKE_MNP *Fake = FakeOf(This);
  EXPECT_NE(MacAddress, nullptr);
  Mac Address;
  std::copy_n(MacAddress->Addr, 6, Address.begin());
  // Logged before the result is decided, so refused calls show up in Calls too.
  Fake->Calls.push_back({JoinFlag != FALSE, Address});
  // A forced result applies once and leaves Filter alone. Even a forced EFI_ALREADY_STARTED adds
  // no entry, so a test using it sees the status without the state that would normally cause it.
  if (EFI_ERROR(Fake->GroupsResult)) {
    const EFI_STATUS Forced = Fake->GroupsResult;
    Fake->GroupsResult = EFI_SUCCESS;
    return Forced;
  }
  auto It = std::find(Fake->Filter.begin(), Fake->Filter.end(), Address);
  if (JoinFlag) {
    if (It != Fake->Filter.end()) {
      return EFI_ALREADY_STARTED;
    }
    Fake->Filter.push_back(Address);
    return EFI_SUCCESS;
  }
  if (It == Fake->Filter.end()) {
    return EFI_NOT_FOUND;
  }
  Fake->Filter.erase(It);
  return EFI_SUCCESS;
}

// Free callback for the packets made by Input; Arg points to the counter to raise.
VOID EFIAPI CountFree(IN VOID *Arg) { ++*static_cast<int *>(Arg); }

// The expected MAC, worked out from a host-order address. It has to agree with FakeMcastIpToMac,
// which does the same from network-order bytes.
constexpr Mac MacOf(IP4_ADDR Group) {
  return {0x01,
          0x00,
          0x5E,
          static_cast<std::uint8_t>((Group >> 16) & 0x7F),
          static_cast<std::uint8_t>(Group >> 8),
          static_cast<std::uint8_t>(Group)};
}

// One IGMP message as the output path was given it.
struct Sent {
  IP4_ADDR Destination;
  std::uint8_t Type;
  IP4_ADDR Group;
  bool operator==(const Sent &) const = default;
};
// Lets gtest print a readable message in failures instead of raw bytes.
std::ostream &operator<<(std::ostream &Out, const Sent &Message) {
  return Out << "{to " << std::hex << Message.Destination << " type 0x" << int{Message.Type} << " group "
             << Message.Group << std::dec << "}";
}

class Ip4IgmpTest : public ::testing::Test {
protected:
  void SetUp() override {
    Ip4Double::Reset();
    // Taken before anything is joined, so TearDown can demand that the pool returns to exactly
    // this level.
    PoolAtStart = TestFirmware::OutstandingPool();
    Mnp.Protocol.McastIpToMac = FakeMcastIpToMac;
    Mnp.Protocol.Groups = FakeGroups;
    Service.Signature = IP4_SERVICE_SIGNATURE;
    Service.ManagedNetwork = &Mnp.Protocol;
    // Only these two lists are set up here. IgmpState stays zeroed until Ip4IgmpStart runs, so its
    // group list must not be walked before that.
    InitializeListHead(&Service.Children);
    InitializeListHead(&Service.Interfaces);
    for (IP4_CHILD_INSTANCE &Instance : Instances) {
      Instance.Signature = IP4_PROTOCOL_SIGNATURE;
      Instance.Service = &Service;
    }
  }

  void TearDown() override {
    // Sends that are still pending are completed first, as the pool comparison below would
    // otherwise count what they hold.
    Ip4Double::CompleteSent();
    // What the service teardown does with the list.
    if (Started) {
      // The head is read afresh on each pass, and an entry is unlinked before it is freed, so no
      // freed link is followed.
      while (!IsListEmpty(&Service.IgmpState.GroupList)) {
        LIST_ENTRY *Entry = Service.IgmpState.GroupList.ForwardLink;
        RemoveEntryList(Entry);
        FreePool(NET_LIST_USER_STRUCT(Entry, IP4_IGMP_GROUP, ListLink));
      }
    }
    EXPECT_EQ(TestFirmware::OutstandingPool(), PoolAtStart) << "IGMP leaked pool";
  }

  // Start for tests about something else. Clearing Calls drops the all-systems join, so those
  // tests count only the filter calls they cause themselves.
  void Start() {
    ASSERT_EQ(Ip4IgmpStart(&Service), EFI_SUCCESS);
    Started = true;
    Mnp.Calls.clear();
  }

  // Every message handed to the output path since the last call, checked for the fields that never vary.
  std::vector<Sent> TakeSent() {
    // Returns the messages in the order they were output and empties the record, so a message is
    // seen by one call only. Tests also call it just to discard what earlier steps sent.
    std::vector<Sent> Out;
    for (const Ip4Double::SentDatagram &Datagram : Ip4Double::Sent) {
      EXPECT_EQ(Datagram.Service, &Service);
      EXPECT_EQ(Datagram.Instance, nullptr);
      EXPECT_EQ(Datagram.Head.Protocol, 2);
      EXPECT_EQ(Datagram.Head.TimeToLive, 1);
      EXPECT_EQ(Datagram.Head.TypeOfService, 0);
      EXPECT_EQ(Datagram.Head.Fragmentation, 0);
      EXPECT_EQ(Datagram.Source(), 0u);
      EXPECT_EQ(Datagram.Options, (Bytes{0x94, 0x04, 0x00, 0x00}));
      EXPECT_EQ(Datagram.Gateway, 0u);
      EXPECT_EQ(Datagram.Callback, &Ip4LinkFreePacketOnSent);
      EXPECT_EQ(Datagram.Context, nullptr);
      EXPECT_GE(Datagram.HeadRoom, IP4_MAX_HEADLEN);
      EXPECT_EQ(Datagram.Payload.size(), 8u);
      // The checks above do not stop the test, so a payload of the wrong size is skipped before
      // its bytes are indexed.
      if (Datagram.Payload.size() != 8) {
        continue;
      }
      EXPECT_EQ(Datagram.Payload[1], 0) << "this host sends no maximum response time";
      EXPECT_EQ(WireChecksum(Datagram.Payload), 0) << "checksum";
      const IP4_ADDR Group = (IP4_ADDR{Datagram.Payload[4]} << 24) | (IP4_ADDR{Datagram.Payload[5]} << 16) |
                             (IP4_ADDR{Datagram.Payload[6]} << 8) | Datagram.Payload[7];
      Out.push_back({Datagram.Destination(), Datagram.Payload[0], Group});
    }
    Ip4Double::Sent.clear();
    Ip4Double::CompleteSent();
    return Out;
  }

  // Runs Seconds ticks and returns what they sent.
  std::vector<Sent> Tick(int Seconds = 1) {
    // Messages of all these ticks come back together, along with any not yet taken. To pin down a
    // second, tests tick up to the one before it, expect nothing, and then tick once more.
    for (int Second = 0; Second < Seconds; Second++) {
      Ip4IgmpTick(&Service);
    }
    return TakeSent();
  }

  // Feeds one raw message to Ip4IgmpInput and requires that the packet is released exactly once,
  // whatever status comes back. The IP header carries nothing but the protocol number.
  EFI_STATUS Input(const Bytes &Bytes) {
    // Kept in a member because the fragment points into these bytes; they stay valid until the
    // next Input.
    Storage = Bytes;
    NET_EXTERNAL_FRAGMENT Fragment = {static_cast<UINT32>(Storage.size()), Storage.data()};
    NET_BUFFER *Packet = NetBufferFromFragments(&Fragment, 1, 0, 0, CountFree, &FreedVectors);
    EXPECT_NE(Packet, nullptr);
    EFI_IP4_HEADER Head = {};
    Head.Protocol = 2;
    const int FreedBefore = FreedVectors;
    const EFI_STATUS Status = Ip4IgmpInput(&Service, &Head, Packet);
    EXPECT_EQ(FreedVectors, FreedBefore + 1) << "the message is handed back";
    return Status;
  }
  // From another host.
  EFI_STATUS Receive(std::uint8_t Type, std::uint8_t MaxResp, IP4_ADDR Group) {
    return Input(Message(Type, MaxResp, Group));
  }

  IP4_IGMP_GROUP *Find(IP4_ADDR Address) { return Ip4IgmpFindGroup(&Service.IgmpState, Address); }
  // Addresses from the head of the list to its tail, which shows where a new record is inserted.
  std::vector<IP4_ADDR> ListOrder() {
    std::vector<IP4_ADDR> Out;
    LIST_ENTRY *Entry;
    NET_LIST_FOR_EACH(Entry, &Service.IgmpState.GroupList) {
      Out.push_back(NET_LIST_USER_STRUCT(Entry, IP4_IGMP_GROUP, ListLink)->MulticastAddress);
    }
    return Out;
  }

  static Sent ReportV2(IP4_ADDR Group) { return {Group, 0x16, Group}; }
  static Sent ReportV1(IP4_ADDR Group) { return {Group, 0x12, Group}; }
  static Sent LeaveOf(IP4_ADDR Group) { return {Ip(224, 0, 0, 2), 0x17, Group}; }

  FAKE_MNP Mnp{};
  IP4_SERVICE_CONTEXT Service{};
  IP4_CHILD_INSTANCE Instances[2]{};
  Bytes Storage;
  int FreedVectors = 0;
  bool Started = false;
  std::size_t PoolAtStart = 0;
};

TEST_F(Ip4IgmpTest, StartJoinsTheAllSystemsGroupWithoutAReport) {
  ASSERT_EQ(Ip4IgmpStart(&Service), EFI_SUCCESS);
  Started = true;
  EXPECT_EQ(ListOrder(), std::vector<IP4_ADDR>{Ip(224, 0, 0, 1)});
  IP4_IGMP_GROUP *AllSystems = Find(Ip(224, 0, 0, 1));
  ASSERT_NE(AllSystems, nullptr);
  EXPECT_EQ(AllSystems->RefCnt, 1);
  // No repeat is scheduled either: a delay of 0 means idle, which is why the 20 ticks below stay
  // silent.
  EXPECT_EQ(AllSystems->DelayTime, 0);
  EXPECT_FALSE(AllSystems->ReportedByThisHost);
  EXPECT_EQ(Mnp.Filter, std::vector<Mac>{MacOf(Ip(224, 0, 0, 1))});
  EXPECT_EQ(Service.IgmpState.V1RouterPresentTicks, 0);
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_TRUE(Tick(20).empty());
}

// Each failing case has to leave the service fit for another start, as the same one is used
// throughout. The successful case stands last because it leaves a record in the list and the pool.
TEST_F(Ip4IgmpTest, StartFailuresLeaveNothingBehind) {
  const struct {
    const char *Name;
    EFI_STATUS Groups;
    EFI_STATUS Map;
    std::size_t FailPool;
    EFI_STATUS Expected;
  } Cases[] = {
      {"no memory", EFI_SUCCESS, EFI_SUCCESS, 1, EFI_OUT_OF_RESOURCES},
      {"no MAC", EFI_SUCCESS, EFI_UNSUPPORTED, 0, EFI_UNSUPPORTED},
      {"filter refused", EFI_DEVICE_ERROR, EFI_SUCCESS, 0, EFI_DEVICE_ERROR},
      {"filter already there", EFI_ALREADY_STARTED, EFI_SUCCESS, 0, EFI_SUCCESS},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Mnp.GroupsResult = Case.Groups;
    Mnp.MapResult = Case.Map;
    TestFirmware::FailNextPoolAllocations(Case.FailPool);
    EXPECT_EQ(Ip4IgmpStart(&Service), Case.Expected);
    // Disarms the failure, so that a case which never reached an allocation cannot spoil the next
    // one.
    TestFirmware::FailNextPoolAllocations(0);
    Mnp.MapResult = EFI_SUCCESS;
    if (Case.Expected == EFI_SUCCESS) {
      Started = true;
      EXPECT_EQ(ListOrder().size(), 1u);
    } else {
      // The list must be initialised and empty even after a failed start.
      EXPECT_TRUE(IsListEmpty(&Service.IgmpState.GroupList));
      EXPECT_EQ(TestFirmware::OutstandingPool(), PoolAtStart);
    }
  }
}

TEST_F(Ip4IgmpTest, TwoJoinsShareOneGroupOneFilterEntryAndOneReportWithItsRepeat) {
  Start();
  EXPECT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), EFI_SUCCESS);
  EXPECT_EQ(TakeSent(), std::vector<Sent>{ReportV2(kGroup)});
  EXPECT_EQ(Mnp.Calls, (std::vector<std::pair<bool, Mac>>{{true, MacOf(kGroup)}}));
  EXPECT_EQ(ListOrder(), (std::vector<IP4_ADDR>{kGroup, Ip(224, 0, 0, 1)})) << "newest first";

  EXPECT_EQ(Ip4IgmpJoin(&Instances[1], kGroup), EFI_SUCCESS);
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(Mnp.Calls.size(), 1u) << "a second join does not touch the filter";
  // The second join raises the count and does nothing else.
  EXPECT_EQ(Find(kGroup)->RefCnt, 2);

  // The join set a delay of 10, so nine ticks pass in silence and the tenth sends the repeat.
  EXPECT_TRUE(Tick(9).empty());
  EXPECT_EQ(Tick(), std::vector<Sent>{ReportV2(kGroup)}) << "the unsolicited report is repeated after 10 s";
  EXPECT_TRUE(Tick(30).empty());
  EXPECT_TRUE(Find(kGroup)->ReportedByThisHost);

  EXPECT_EQ(Ip4IgmpLeave(&Instances[0], kGroup), EFI_SUCCESS);
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(Find(kGroup)->RefCnt, 1);
  // The all-systems entry and the one for kGroup, which the remaining join still needs.
  EXPECT_EQ(Mnp.Filter.size(), 2u);

  EXPECT_EQ(Ip4IgmpLeave(&Instances[1], kGroup), EFI_SUCCESS);
  // The leave message is sent because this host was the last to report the group.
  EXPECT_EQ(TakeSent(), std::vector<Sent>{LeaveOf(kGroup)});
  EXPECT_EQ(Find(kGroup), nullptr);
  EXPECT_EQ(Mnp.Filter, std::vector<Mac>{MacOf(Ip(224, 0, 0, 1))});
  EXPECT_EQ(Ip4IgmpLeave(&Instances[1], kGroup), EFI_NOT_FOUND);
}

TEST_F(Ip4IgmpTest, GroupsSharingAMulticastMacKeepTheFilterEntryUntilTheLastLeaves) {
  Start();
  ASSERT_EQ(MacOf(kGroup), MacOf(kSameMacGroup));
  EXPECT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), EFI_SUCCESS);
  // Both groups map to 01:00:5e:01:01:01, so the fake answers the second request with
  // EFI_ALREADY_STARTED.
  EXPECT_EQ(Ip4IgmpJoin(&Instances[0], kSameMacGroup), EFI_SUCCESS) << "MNP's already-started is no failure";
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{ReportV2(kGroup), ReportV2(kSameMacGroup)}));

  Mnp.Calls.clear();
  EXPECT_EQ(Ip4IgmpLeave(&Instances[0], kGroup), EFI_SUCCESS);
  // MNP is not even asked while another joined group needs the same MAC. Removing the entry now
  // would cut off kSameMacGroup.
  EXPECT_TRUE(Mnp.Calls.empty());
  EXPECT_EQ(Mnp.Filter.size(), 2u);
  EXPECT_EQ(Ip4IgmpLeave(&Instances[0], kSameMacGroup), EFI_SUCCESS);
  EXPECT_EQ(Mnp.Calls, (std::vector<std::pair<bool, Mac>>{{false, MacOf(kGroup)}}));
  // Reports and leaves go by IP address, so each group gets its own leave although the filter
  // entry was shared.
  EXPECT_EQ(TakeSent(), (std::vector<Sent>{LeaveOf(kGroup), LeaveOf(kSameMacGroup)}));
}

// The limit is the maximum response time in whole seconds, at least 1. An idle group takes the
// limit, and a pending delay is only ever shortened. With 25 tenths the limit is 2: a delay of 0,
// 10 or 3 becomes 2, while 1 stays 1. With 5 tenths the division gives 0, which is raised to 1.
TEST_F(Ip4IgmpTest, QueryDelaysFollowTheMaximumResponseTime) {
  // Delay before the query (0 = idle), the query's maximum response time in tenths, the delay after it.
  const struct {
    INTN Before;
    std::uint8_t MaxResp;
    INTN After;
  } Cases[] = {
      {0, 25, 2}, {10, 25, 2}, {3, 25, 2}, {2, 25, 2},   {1, 25, 1},  {0, 5, 1},
      {4, 5, 1},  {0, 9, 1},   {0, 10, 1}, {0, 200, 20}, {5, 200, 5}, {0, 255, 25},
  };
  Start();
  ASSERT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), EFI_SUCCESS);
  IP4_IGMP_GROUP *Group = Find(kGroup);
  for (const auto &Case : Cases) {
    SCOPED_TRACE(::testing::Message() << "before " << Case.Before << " max " << int{Case.MaxResp});
    TakeSent();
    Group->DelayTime = Case.Before;
    // Made idle for every case, so it takes the full limit whatever Before says.
    Find(Ip(224, 0, 0, 1))->DelayTime = 0;
    EXPECT_EQ(Receive(0x11, Case.MaxResp, 0), EFI_SUCCESS);
    EXPECT_EQ(Group->DelayTime, Case.After);
    EXPECT_EQ(Find(Ip(224, 0, 0, 1))->DelayTime, std::max<INTN>(Case.MaxResp / 10, 1)) << "all-systems answers too";
    EXPECT_EQ(Service.IgmpState.V1RouterPresentTicks, 0) << "an IGMPv2 query";
    int Seconds = 0;
    // The count rises after the tick that reported, so a report on the first tick gives 1. The
    // bound of 40 lies beyond the longest delay in the table, 25, and ends the loop if no report
    // comes.
    for (bool Reported = false; !Reported && Seconds < 40; Seconds++) {
      const std::vector<Sent> Now = Tick();
      Reported = std::find(Now.begin(), Now.end(), ReportV2(kGroup)) != Now.end();
    }
    EXPECT_EQ(Seconds, Case.After) << "seconds to our report";
    EXPECT_TRUE(Group->ReportedByThisHost);
    // Lets the all-systems report go out before the next case; with {5, 200, 5} it is still 15
    // seconds away here.
    Tick(30);
  }
}

TEST_F(Ip4IgmpTest, GeneralQueryIsAnsweredAtTheDeadlineByEveryGroup) {
  Start();
  ASSERT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), EFI_SUCCESS);
  ASSERT_EQ(Ip4IgmpJoin(&Instances[0], kOtherGroup), EFI_SUCCESS);
  TakeSent();
  EXPECT_TRUE(Tick(5).empty()); // the repeats are 5 s away now
  // 25 tenths shorten the pending 5 seconds to 2 and give the idle all-systems group 2 as well, so
  // one tick is silent and the second sends three reports.
  EXPECT_EQ(Receive(0x11, 25, 0), EFI_SUCCESS);
  EXPECT_TRUE(Tick().empty());
  std::vector<Sent> Reports = Tick();
  // Sorted because the order of reports within one tick follows the group list, which this test
  // does not mean to fix.
  std::sort(Reports.begin(), Reports.end(), [](const Sent &A, const Sent &B) { return A.Group < B.Group; });
  EXPECT_EQ(Reports, (std::vector<Sent>{ReportV2(Ip(224, 0, 0, 1)), ReportV2(kGroup), ReportV2(kOtherGroup)}));
  EXPECT_TRUE(Tick(30).empty()) << "the query replaced the pending repeats";
}

TEST_F(Ip4IgmpTest, GroupSpecificQueryMovesOnlyThatGroupAndAllSystemsQueryNothing) {
  Start();
  ASSERT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), EFI_SUCCESS);
  ASSERT_EQ(Ip4IgmpJoin(&Instances[0], kOtherGroup), EFI_SUCCESS);
  TakeSent();
  // Sends off the repeats, so both groups are idle and any later delay comes from a query.
  Tick(10);

  EXPECT_EQ(Receive(0x11, 30, Ip(224, 0, 0, 1)), EFI_SUCCESS);
  EXPECT_EQ(Find(kGroup)->DelayTime, 0);
  EXPECT_EQ(Find(kOtherGroup)->DelayTime, 0);
  EXPECT_EQ(Find(Ip(224, 0, 0, 1))->DelayTime, 0);
  EXPECT_TRUE(Tick(30).empty());

  // 30 tenths make 3 seconds; kGroup stays silent in those ticks and afterwards.
  EXPECT_EQ(Receive(0x11, 30, kOtherGroup), EFI_SUCCESS);
  EXPECT_EQ(Tick(3), std::vector<Sent>{ReportV2(kOtherGroup)});
  EXPECT_TRUE(Tick(30).empty());

  EXPECT_EQ(Receive(0x11, 30, Ip(239, 9, 9, 9)), EFI_SUCCESS) << "a group we are not in";
  EXPECT_TRUE(Tick(30).empty());
}

TEST_F(Ip4IgmpTest, AnotherMembersReportSuppressesOursAndTheLeave) {
  for (std::uint8_t ReportType : {0x16, 0x12}) {
    SCOPED_TRACE(int{ReportType});
    // The service is started once only; the second pass begins with both groups left, so its joins
    // are fresh ones.
    if (!Started) {
      Start();
    }
    ASSERT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), EFI_SUCCESS);
    ASSERT_EQ(Ip4IgmpJoin(&Instances[0], kOtherGroup), EFI_SUCCESS);
    TakeSent();
    // The report arrives while our repeat is still pending. That cancels the repeat and marks the
    // other host as the last reporter.
    EXPECT_EQ(Receive(ReportType, 0, kGroup), EFI_SUCCESS);
    EXPECT_EQ(Find(kGroup)->DelayTime, 0);
    EXPECT_FALSE(Find(kGroup)->ReportedByThisHost);
    EXPECT_EQ(Tick(10), std::vector<Sent>{ReportV2(kOtherGroup)}) << "only the other group repeats";
    EXPECT_EQ(Ip4IgmpLeave(&Instances[0], kGroup), EFI_SUCCESS);
    EXPECT_TRUE(TakeSent().empty()) << "the last reporter leaves the leave to whoever reported";
    EXPECT_EQ(Ip4IgmpLeave(&Instances[0], kOtherGroup), EFI_SUCCESS);
    // This also holds after the version 1 report of the second pass: such a report does not begin
    // the IGMPv1 fallback, only a version 1 query does.
    EXPECT_EQ(TakeSent(), std::vector<Sent>{LeaveOf(kOtherGroup)});
  }
}

// Suppression applies only while a report of ours is pending. With the timer idle, this host still
// counts as the last reporter and so sends the leave.
TEST_F(Ip4IgmpTest, ReportForAnIdleGroupChangesNothing) {
  Start();
  ASSERT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), EFI_SUCCESS);
  Tick(10);
  TakeSent();
  EXPECT_EQ(Receive(0x16, 0, kGroup), EFI_SUCCESS);
  EXPECT_TRUE(Find(kGroup)->ReportedByThisHost);
  EXPECT_EQ(Ip4IgmpLeave(&Instances[0], kGroup), EFI_SUCCESS);
  EXPECT_EQ(TakeSent(), std::vector<Sent>{LeaveOf(kGroup)});
}

TEST_F(Ip4IgmpTest, Version1QuerySwitchesToVersion1ReportsUntilTheRouterTimesOut) {
  Start();
  ASSERT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), EFI_SUCCESS);
  TakeSent();
  Tick(10);

  // A maximum response time of 0 marks a version 1 query. It gives no limit of its own, so a delay
  // of 10 seconds is used.
  EXPECT_EQ(Receive(0x11, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(Service.IgmpState.V1RouterPresentTicks, 400);
  EXPECT_EQ(Find(kGroup)->DelayTime, 10);
  EXPECT_EQ(Find(Ip(224, 0, 0, 1))->DelayTime, 10);
  EXPECT_TRUE(Tick(9).empty());
  std::vector<Sent> Reports = Tick();
  std::sort(Reports.begin(), Reports.end(), [](const Sent &A, const Sent &B) { return A.Group < B.Group; });
  EXPECT_EQ(Reports, (std::vector<Sent>{ReportV1(Ip(224, 0, 0, 1)), ReportV1(kGroup)}));

  // While the IGMPv1 router is there: no leave, and a new join reports in version 1.
  EXPECT_EQ(Ip4IgmpLeave(&Instances[0], kGroup), EFI_SUCCESS);
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), EFI_SUCCESS);
  EXPECT_EQ(TakeSent(), std::vector<Sent>{ReportV1(kGroup)});

  // The timer started at 400 and ten ticks have passed, so 379 more leave 11. The single report is
  // the repeat due ten seconds after the join.
  EXPECT_EQ(Tick(379), std::vector<Sent>{ReportV1(kGroup)}) << "the repeat, still version 1";
  EXPECT_EQ(Service.IgmpState.V1RouterPresentTicks, 11);
  // A version 2 query does not renew the fallback.
  EXPECT_EQ(Receive(0x11, 100, 0), EFI_SUCCESS);
  // The version 2 query asked for answers within 10 seconds; they go out here and are discarded,
  // so that the check after the leave sees only what the leave sends.
  Tick(10);
  EXPECT_EQ(Service.IgmpState.V1RouterPresentTicks, 1);
  // One tick is left on the timer, and that still suppresses the leave message.
  EXPECT_EQ(Ip4IgmpLeave(&Instances[0], kGroup), EFI_SUCCESS);
  EXPECT_TRUE(TakeSent().empty());

  // This tick takes the timer to 0, and from then on joins and leaves use version 2 again.
  EXPECT_TRUE(Tick().empty());
  EXPECT_EQ(Service.IgmpState.V1RouterPresentTicks, 0);
  EXPECT_TRUE(Tick().empty());
  EXPECT_EQ(Service.IgmpState.V1RouterPresentTicks, 0) << "never below 0";
  EXPECT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), EFI_SUCCESS);
  EXPECT_EQ(TakeSent(), std::vector<Sent>{ReportV2(kGroup)});
  EXPECT_EQ(Ip4IgmpLeave(&Instances[0], kGroup), EFI_SUCCESS);
  EXPECT_EQ(TakeSent(), std::vector<Sent>{LeaveOf(kGroup)});
}

TEST_F(Ip4IgmpTest, MalformedMessagesAreDroppedAndOthersIgnored) {
  Start();
  ASSERT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), EFI_SUCCESS);
  Tick(10);
  TakeSent();
  Bytes BadSum = Message(0x11, 100, 0);
  // Changes the group after the checksum was computed, so the two no longer match.
  BadSum[7] ^= 1;
  Bytes ZeroSum = Message(0x11, 100, 0);
  // Zero is not taken to mean that no checksum was given; it is simply a wrong one here, as the
  // right value is 0xEE9B.
  ZeroSum[2] = ZeroSum[3] = 0;
  Bytes Short = Message(0x11, 100, 0);
  // Seven bytes, one below the smallest message.
  Short.pop_back();
  for (const Bytes &Dropped : {BadSum, ZeroSum, Short, Bytes{0x11}}) {
    EXPECT_EQ(Input(Dropped), EFI_INVALID_PARAMETER);
  }
  // Had one of the messages been accepted, its 100 tenths would have set both delays to 10.
  EXPECT_EQ(Find(kGroup)->DelayTime, 0);
  EXPECT_EQ(Find(Ip(224, 0, 0, 1))->DelayTime, 0);

  EXPECT_EQ(Receive(0x17, 0, kGroup), EFI_SUCCESS) << "another host's leave";
  EXPECT_EQ(Receive(0x22, 0, 0), EFI_SUCCESS) << "an IGMPv3 report";
  EXPECT_TRUE(Tick(30).empty());

  // Messages longer than eight bytes are accepted if the checksum covers all of them; 20 tenths
  // then give the delay of 2.
  Bytes Longer = Message(0x11, 20, 0);
  Longer.insert(Longer.end(), {0, 0, 0, 0}); // an IGMPv3 query's extra fields sum to nothing
  EXPECT_EQ(Input(Longer), EFI_SUCCESS);
  EXPECT_EQ(Find(kGroup)->DelayTime, 2);
}

// Each case makes one stage of the join fail, and each must leave no record, no pool and no filter
// entry, so that kGroup can be joined again as if for the first time.
TEST_F(Ip4IgmpTest, JoinFailuresUndoTheJoin) {
  Start();
  const struct {
    const char *Name;
    EFI_STATUS Groups;
    EFI_STATUS Map;
    EFI_STATUS Output;
    std::size_t FailPool;
    EFI_STATUS Expected;
  } Cases[] = {
      {"no record", EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, 1, EFI_OUT_OF_RESOURCES},
      {"no MAC", EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_SUCCESS, 0, EFI_INVALID_PARAMETER},
      {"report not sent", EFI_SUCCESS, EFI_SUCCESS, EFI_NO_MAPPING, 0, EFI_NO_MAPPING},
      {"filter refused", EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS, 0, EFI_DEVICE_ERROR},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Measured per case, since the all-systems record is held throughout.
    const std::size_t Pool = TestFirmware::OutstandingPool();
    Mnp.GroupsResult = Case.Groups;
    Mnp.MapResult = Case.Map;
    Ip4Double::OutputResult = Case.Output;
    TestFirmware::FailNextPoolAllocations(Case.FailPool);
    EXPECT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), Case.Expected);
    TestFirmware::FailNextPoolAllocations(0);
    Mnp.MapResult = EFI_SUCCESS;
    Ip4Double::OutputResult = EFI_SUCCESS;
    EXPECT_EQ(Find(kGroup), nullptr);
    // Discards and completes a report that may have gone out before the failure, so that it is not
    // counted as leaked pool.
    TakeSent();
    EXPECT_EQ(TestFirmware::OutstandingPool(), Pool);
  }
  // Only the all-systems entry is left, so no failed join kept its own.
  EXPECT_EQ(Mnp.Filter.size(), 1u);
  EXPECT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), EFI_SUCCESS) << "a later join starts afresh";
  EXPECT_EQ(Find(kGroup)->RefCnt, 1);
}

TEST_F(Ip4IgmpTest, LeaveRefusedByTheFilterKeepsTheGroupAtCountZero) {
  Start();
  ASSERT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), EFI_SUCCESS);
  TakeSent();
  Mnp.GroupsResult = EFI_DEVICE_ERROR;
  // The count has already dropped to 0, but the record stays, which lets a later leave finish the
  // job. The leave message waits until the filter has given way.
  EXPECT_EQ(Ip4IgmpLeave(&Instances[0], kGroup), EFI_DEVICE_ERROR);
  ASSERT_NE(Find(kGroup), nullptr);
  EXPECT_EQ(Find(kGroup)->RefCnt, 0);
  EXPECT_TRUE(TakeSent().empty());

  // A filter that has lost the entry already is no failure.
  Mnp.Filter.erase(std::find(Mnp.Filter.begin(), Mnp.Filter.end(), MacOf(kGroup)));
  // The fake now answers EFI_NOT_FOUND, which counts as done. The count is already 0 and the leave
  // still completes.
  EXPECT_EQ(Ip4IgmpLeave(&Instances[0], kGroup), EFI_SUCCESS);
  EXPECT_EQ(Find(kGroup), nullptr);
  EXPECT_EQ(TakeSent(), std::vector<Sent>{LeaveOf(kGroup)});
}

TEST_F(Ip4IgmpTest, ReportThatCannotBeBuiltIsNotRetriedAndLeaksNothing) {
  Start();
  ASSERT_EQ(Ip4IgmpJoin(&Instances[0], kGroup), EFI_SUCCESS);
  TakeSent();
  Tick(9);
  TestFirmware::FailNextPoolAllocations(1);
  EXPECT_TRUE(Tick().empty());
  TestFirmware::FailNextPoolAllocations(0);
  // The deadline was used up although no report could be built, so nothing is sent until a new
  // query or join.
  EXPECT_EQ(Find(kGroup)->DelayTime, 0);
  EXPECT_TRUE(Tick(30).empty());

  Ip4Double::OutputResult = EFI_NOT_FOUND;
  EXPECT_EQ(Receive(0x11, 10, 0), EFI_SUCCESS);
  // The recorder keeps refused datagrams too, hence two entries: kGroup and the all-systems group.
  // That the refused packets are freed is checked by the pool comparison in TearDown.
  EXPECT_EQ(Tick().size(), 2u) << "handed to the output path, which refused and left the packets to us";
  Ip4Double::OutputResult = EFI_SUCCESS;
  EXPECT_EQ(Ip4Double::PendingSends(), 0u);
}

// Append returns a new array and leaves the old one for the caller to free, on success and on
// failure. Remove works in place and returns the new count.
TEST(Ip4GroupListTest, AppendCopiesAndRemoveShiftsTheRestDown) {
  const std::size_t Pool = TestFirmware::OutstandingPool();
  IP4_ADDR *One = Ip4GroupListAppend(nullptr, 0, 1);
  ASSERT_NE(One, nullptr);
  IP4_ADDR *Two = Ip4GroupListAppend(One, 1, 2);
  ASSERT_NE(Two, nullptr);
  FreePool(One);
  IP4_ADDR *Four = Ip4GroupListAppend(Two, 2, 3);
  FreePool(Two);
  ASSERT_NE(Four, nullptr);
  // A value already present is appended again, giving 1, 2, 3, 2; the removals below rely on that
  // duplicate.
  IP4_ADDR *Grown = Ip4GroupListAppend(Four, 3, 2);
  FreePool(Four);
  ASSERT_NE(Grown, nullptr);
  EXPECT_EQ(std::vector<IP4_ADDR>(Grown, Grown + 4), (std::vector<IP4_ADDR>{1, 2, 3, 2}));

  TestFirmware::FailNextPoolAllocations(1);
  // The old array must survive a failed append, as the removals below go on using it.
  EXPECT_EQ(Ip4GroupListAppend(Grown, 4, 9), nullptr);
  TestFirmware::FailNextPoolAllocations(0);

  EXPECT_EQ(Ip4GroupListRemove(Grown, 4, 7), 4u) << "absent";
  // 1, 2, 3, 2 becomes 1, 3, 2: the entries behind the first match move down one place and the
  // later 2 stays.
  EXPECT_EQ(Ip4GroupListRemove(Grown, 4, 2), 3u) << "the first 2 only";
  EXPECT_EQ(std::vector<IP4_ADDR>(Grown, Grown + 3), (std::vector<IP4_ADDR>{1, 3, 2}));
  EXPECT_EQ(Ip4GroupListRemove(Grown, 3, 2), 2u) << "the last entry";
  EXPECT_EQ(Ip4GroupListRemove(Grown, 2, 1), 1u);
  EXPECT_EQ(Grown[0], 3u);
  // With a count of 0 there is nothing to search, so a stale value in the array is not matched and
  // a null array is accepted.
  EXPECT_EQ(Ip4GroupListRemove(Grown, 0, 3), 0u);
  EXPECT_EQ(Ip4GroupListRemove(nullptr, 0, 3), 0u);
  FreePool(Grown);
  EXPECT_EQ(TestFirmware::OutstandingPool(), Pool);
}

} // namespace
