// ICMP input: echo requests answered with the exact reply bytes whatever the request was addressed to, messages
// that are short, unassigned or badly checksummed dropped without a leak, errors and other queries handed to
// delivery, and redirects rewriting the next hop of the instances' cache lines only when they come from that
// next hop. The output path and the delivery are the recording stand-ins of Ip4DatapathDouble.
#include "Ip4Icmp.h"

#include "Ip4AddressRules.h"
#include "Ip4DatapathDouble.h"
#include "Ip4Driver.h"
#include "Ip4Impl.h"
#include "Ip4Input.h"
#include "Ip4Route.h"
#include "Ip4ServiceRecords.h"
#include "TestFirmware.h"

#include <Library/BaseLib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds an address in host order, so Ip(192, 168, 1, 10) is 0xC0A8010A. Nothing masks the parts:
// one above 255 would spill into the part to its left.
constexpr IP4_ADDR Ip(UINT32 A, UINT32 B, UINT32 C, UINT32 D) { return (A << 24) | (B << 16) | (C << 8) | D; }

// RFC 1071 over the wire bytes, written out here so the expectations do not lean on the library under use.
std::uint16_t WireChecksum(const Bytes &Message) {
  std::uint32_t Sum = 0;
  for (std::size_t Index = 0; Index < Message.size(); Index += 2) {
    // Words are read high byte first. When the length is odd, the last byte is the high half of a
    // word whose low half is zero, so a lone trailing 0xF7 adds 0xF700.
    std::uint32_t Word = std::uint32_t{Message[Index]} << 8;
    if (Index + 1 < Message.size()) {
      Word |= Message[Index + 1];
    }
    Sum += Word;
  }
  // One fold can carry again, hence a loop: 0x1FFFF folds to 0xFFFF + 1 = 0x10000, and that folds
  // to 1.
  while (Sum > 0xFFFF) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  // A message that already holds its correct checksum sums to 0xFFFF, so the result is then 0. The
  // echo test relies on this to check a reply as a receiver would.
  return static_cast<std::uint16_t>(~Sum);
}

// Fills bytes 2 and 3 with the message's checksum.
Bytes WithChecksum(Bytes Message) {
  // The sum covers the checksum field itself, so the field must be zero while summing. The message
  // needs at least 4 bytes, because bytes 2 and 3 are written whatever its size.
  Message[2] = Message[3] = 0;
  const std::uint16_t Sum = WireChecksum(Message);
  Message[2] = static_cast<std::uint8_t>(Sum >> 8);
  Message[3] = static_cast<std::uint8_t>(Sum);
  return Message;
}

void PutAddress(Bytes &Message, std::size_t At, IP4_ADDR Address) {
  for (int Index = 0; Index < 4; Index++) {
    Message[At + Index] = static_cast<std::uint8_t>(Address >> (24 - 8 * Index));
  }
}

// The defaults put 12 34 00 07 into bytes 4 to 7. Data starts at byte 8, so the message is 8 bytes
// plus the length of Data and is odd whenever Data is.
Bytes EchoRequest(const std::string &Data, std::uint16_t Id = 0x1234, std::uint16_t Seq = 0x0007) {
  Bytes Message = {8,
                   0,
                   0,
                   0,
                   static_cast<std::uint8_t>(Id >> 8),
                   static_cast<std::uint8_t>(Id),
                   static_cast<std::uint8_t>(Seq >> 8),
                   static_cast<std::uint8_t>(Seq)};
  Message.insert(Message.end(), Data.begin(), Data.end());
  return WithChecksum(Message);
}

// A 28-byte error head about a datagram from Source to Destination, then Trailer bytes of its payload.
Bytes ErrorMessage(std::uint8_t Type, std::uint8_t Code, IP4_ADDR Fourth, IP4_ADDR Source, IP4_ADDR Destination,
                   std::uint8_t Protocol = 17, std::size_t Trailer = 8) {
  // 28 is the 8-byte ICMP head plus a 20-byte quoted IP header, so the default Trailer gives 36
  // bytes and a Trailer of 0 gives the shortest complete error.
  Bytes Message(28 + Trailer, 0);
  Message[0] = Type;
  Message[1] = Code;
  // Bytes 4 to 7 carry the new gateway in a redirect. The tests pass 0 here for the other error
  // types.
  PutAddress(Message, 4, Fourth);
  // The quoted header starts at byte 8, so its fields sit at 8 plus their own offset: length at
  // 10, time to live at 16, protocol at 17, source at 20 and destination at 24. 0x45 means version
  // 4 and five 32-bit words, 20 bytes, without options.
  Message[8] = 0x45;
  Message[10] = 0;
  Message[11] = 36;
  Message[16] = 64;
  Message[17] = Protocol;
  PutAddress(Message, 20, Source);
  PutAddress(Message, 24, Destination);
  for (std::size_t Index = 28; Index < Message.size(); Index++) {
    // Neighbouring bytes differ, from 28 * 7 = 196 upwards, so a payload copied from the wrong
    // offset would not compare equal.
    Message[Index] = static_cast<std::uint8_t>(Index * 7);
  }
  return WithChecksum(Message);
}

// Arg is the fixture's FreedVectors. The count rises when the last reference to a packet's blocks
// goes, which is how the tests see that the input released the request exactly once.
VOID EFIAPI CountFree(IN VOID *Arg) { ++*static_cast<int *>(Arg); }

// The two routers share the station's /24 while kRemote lies outside it, so traffic to kRemote
// needs a gateway and kBetterRouter is a plausible new one.
const IP4_ADDR kStation = Ip(192, 168, 1, 10);
const IP4_ADDR kMask = Ip(255, 255, 255, 0);
const IP4_ADDR kRouter = Ip(192, 168, 1, 1);
const IP4_ADDR kBetterRouter = Ip(192, 168, 1, 254);
const IP4_ADDR kRemote = Ip(10, 1, 2, 3);

class Ip4IcmpTest : public ::testing::Test {
protected:
  void SetUp() override {
    Ip4Double::Reset();
    // The baseline is taken before the records are set up, so pool that a test or the setup keeps
    // would show up in TearDown.
    PoolAtStart = TestFirmware::OutstandingPool();
    Ip4InitServiceRecord(Service);
    Ip4InitInterfaceRecord(Service, Interface, kStation, kMask);
    Service.DefaultInterface = &Interface;
  }

  void TearDown() override {
    // Replies still pending hold pool, so they are completed before anything is counted. The route
    // tables follow because the instances are plain members of the fixture and nothing else here
    // releases their tables.
    Ip4Double::CompleteSent();
    for (IP4_ROUTING_TABLE *Table : Tables) {
      Ip4RouteTableRelease(Table);
    }
    EXPECT_EQ(Ip4Double::PendingSends(), 0u);
    EXPECT_EQ(TestFirmware::OutstandingPool(), PoolAtStart) << "ICMP input leaked pool";
  }

  // The message as the input path leaves it: the IP header stripped, DeliveryStatus set, in blocks split at
  // Split (0: one block) so sums and copies must cross a block boundary, at an odd length if need be.
  NET_BUFFER *Packet(const Bytes &Message, std::size_t Split = 0) {
    std::vector<NET_EXTERNAL_FRAGMENT> Fragments;
    // The packet borrows these bytes instead of copying them. Storage is a deque because adding a
    // message at the end leaves the earlier ones in place, so packets built before keep valid
    // pointers.
    Storage.push_back(Message);
    Bytes &Data = Storage.back();
    // A split at or past the end would leave an empty second block, so the message then stays in
    // one piece.
    if (Split == 0 || Split >= Data.size()) {
      Fragments.push_back({static_cast<UINT32>(Data.size()), Data.data()});
    } else {
      Fragments.push_back({static_cast<UINT32>(Split), Data.data()});
      Fragments.push_back({static_cast<UINT32>(Data.size() - Split), Data.data() + Split});
    }
    NET_BUFFER *Built =
        NetBufferFromFragments(Fragments.data(), static_cast<UINT32>(Fragments.size()), 0, 0, CountFree, &FreedVectors);
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_NE(Built, nullptr);
    Ip4FragmentInfoOf(Built)->DeliveryStatus = EFI_SUCCESS;
    return Built;
  }

  // A received header in host order.
  static EFI_IP4_HEADER Header(IP4_ADDR Source, IP4_ADDR Destination) {
    EFI_IP4_HEADER Head = {};
    Head.HeaderLength = 5;
    Head.Version = 4;
    Head.TimeToLive = 60;
    Head.Protocol = 1;
    for (int Index = 0; Index < 4; Index++) {
      Head.SourceAddress.Addr[Index] = static_cast<UINT8>(Source >> (8 * Index));
      Head.DestinationAddress.Addr[Index] = static_cast<UINT8>(Destination >> (8 * Index));
    }
    return Head;
  }

  // The packet belongs to Ip4IcmpInput from this call on, whatever status it returns. The test
  // keeps no pointer to it and looks at FreedVectors instead.
  EFI_STATUS Input(IP4_ADDR Source, IP4_ADDR Destination, const Bytes &Message, std::size_t Split = 0) {
    EFI_IP4_HEADER Head = Header(Source, Destination);
    return Ip4IcmpInput(&Service, &Head, Packet(Message, Split));
  }

  // An instance bound to Interface with its own route table, which routes kRemote through Gateway and already
  // has the line for (kRemote, kStation) cached.
  IP4_CHILD_INSTANCE *BoundInstance(IP4_ADDR Gateway, bool WithTable = true) {
    // A deque keeps its elements in place as it grows. Both the returned pointer and the
    // AddressLink chained into the interface's list depend on that when a test binds several
    // instances.
    IP4_CHILD_INSTANCE &Instance = Instances.emplace_back();
    Instance.Signature = IP4_PROTOCOL_SIGNATURE;
    Instance.Service = &Service;
    Instance.Interface = &Interface;
    InsertTailList(&Interface.IpInstances, &Instance.AddressLink);
    if (WithTable) {
      Instance.RouteTable = Ip4RouteTableCreate();
      EXPECT_NE(Instance.RouteTable, nullptr);
      Tables.push_back(Instance.RouteTable);
      EXPECT_EQ(Ip4RouteAdd(Instance.RouteTable, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Gateway), EFI_SUCCESS);
      EXPECT_EQ(Ip4RouteAdd(Instance.RouteTable, Ip(172, 16, 0, 0), Ip(255, 255, 0, 0), Gateway), EFI_SUCCESS);
      EXPECT_EQ(CachedNextHop(&Instance, kRemote, kStation, true), Gateway);
    }
    return &Instance;
  }

  // The cached next hop, or 0 when the line is not cached (Resolve puts it in the cache first).
  static IP4_ADDR CachedNextHop(IP4_CHILD_INSTANCE *Instance, IP4_ADDR Dest, IP4_ADDR Src, bool Resolve = false) {
    // Both calls return a line with a reference to drop, so the next hop is read before the
    // release. Ip4RouteCacheFind looks only at what is cached, which lets a test see the cache
    // without changing it.
    IP4_ROUTE_CACHE_LINE *Line =
        Resolve ? Ip4RouteLookup(Instance->RouteTable, Dest, Src) : Ip4RouteCacheFind(Instance->RouteTable, Dest, Src);
    if (Line == nullptr) {
      return 0;
    }
    const IP4_ADDR NextHop = Line->NextHopAddress;
    Ip4RouteCacheLineRelease(Line);
    return NextHop;
  }

  IP4_SERVICE_CONTEXT Service{};
  IP4_LINK_INTERFACE Interface{};
  std::deque<IP4_CHILD_INSTANCE> Instances;
  std::vector<IP4_ROUTING_TABLE *> Tables;
  std::deque<Bytes> Storage; // the "MNP buffers" the packets borrow
  int FreedVectors = 0;
  std::size_t PoolAtStart = 0;
};

//
// Echo.
//
TEST_F(Ip4IcmpTest, EchoRequestIsAnsweredWithTheExactReplyWhereverItWasAddressed) {
  const IP4_ADDR Requester = Ip(192, 168, 1, 77);
  const struct {
    const char *Name;
    IP4_ADDR Destination;
    Bytes Request;
    std::size_t Split;
  } Cases[] = {
      {"unicast", kStation, EchoRequest("abcdefghijklmnopqrstuvw"), 0},
      {"limited broadcast", 0xFFFFFFFF, EchoRequest("ping", 0xBEEF, 0x0100), 0},
      {"subnet broadcast", Ip(192, 168, 1, 255), EchoRequest("x"), 0},
      {"joined group", Ip(239, 1, 1, 1), EchoRequest("group"), 0},
      {"split at an odd byte", kStation, EchoRequest("0123456789abcdef0123"), 11},
      {"no data", kStation, EchoRequest(""), 0},
      {"zero checksum field", kStation,
       [] {
         Bytes Zero = EchoRequest("unchecked");
         // A request may arrive with a checksum field of zero and is answered all the same. The
         // reply still has to carry a real checksum, because Expected is summed afresh below.
         Zero[2] = Zero[3] = 0;
         return Zero;
       }(),
       0},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Ip4Double::Reset();
    FreedVectors = 0;

    EXPECT_EQ(Input(Requester, Case.Destination, Case.Request, Case.Split), EFI_SUCCESS);

    ASSERT_EQ(Ip4Double::Sent.size(), 1u);
    const Ip4Double::SentDatagram &Reply = Ip4Double::Sent[0];
    // Only the type and the checksum may differ from the request. For the request without data the
    // words 0800, 1234 and 0007 sum to 1A3B, checksum E5C4; with type 0 they sum to 123B, checksum
    // EDC4.
    Bytes Expected = Case.Request;
    Expected[0] = 0;
    Expected = WithChecksum(Expected);
    EXPECT_EQ(Reply.Payload, Expected);
    EXPECT_EQ(WireChecksum(Reply.Payload), 0);
    EXPECT_EQ(Reply.Service, &Service);
    EXPECT_EQ(Reply.Instance, nullptr);
    EXPECT_EQ(Reply.Destination(), Requester);
    // The source stays zero for every case, so a broadcast or group address the request was sent
    // to is not copied into the reply as its source.
    EXPECT_EQ(Reply.Source(), 0u);
    EXPECT_EQ(Reply.Head.TimeToLive, 64);
    EXPECT_EQ(Reply.Head.Protocol, 1);
    EXPECT_EQ(Reply.Head.TypeOfService, 0);
    EXPECT_EQ(Reply.Head.Fragmentation, 0);
    EXPECT_TRUE(Reply.Options.empty());
    EXPECT_EQ(Reply.Gateway, 0u);
    EXPECT_EQ(Reply.Callback, &Ip4LinkFreePacketOnSent);
    EXPECT_EQ(Reply.Context, nullptr);
    // The IP header is put in front of the payload later, so the copy needs room for the largest
    // one.
    EXPECT_GE(Reply.HeadRoom, IP4_MAX_HEADLEN);
    EXPECT_TRUE(Ip4Double::Delivered.empty());
    // The request is handed back at once; the reply is a copy of its own.
    EXPECT_EQ(FreedVectors, 1);
    // Finishing the reply here releases it before the next round resets the recorder. FreedVectors
    // was checked first, which shows that the request did not have to wait for this.
    Ip4Double::CompleteSent();
  }
}

TEST_F(Ip4IcmpTest, EchoRequestsFromNoSingleHostAreNotAnswered) {
  // Answered, each would go to many hosts at once, to nobody, or back to this station.
  const struct {
    const char *Name;
    IP4_ADDR Source;
  } Cases[] = {
      {"unset", 0},
      {"limited broadcast", 0xFFFFFFFF},
      {"subnet broadcast", Ip(192, 168, 1, 255)},
      {"multicast", Ip(224, 0, 0, 5)},
      {"reserved", Ip(240, 1, 2, 3)},
      {"loopback", Ip(127, 0, 0, 1)},
      {"this station", kStation},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Ip4Double::Reset();
    FreedVectors = 0;
    EXPECT_EQ(Input(Case.Source, kStation, EchoRequest("amplify")), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Ip4Double::Sent.empty());
    EXPECT_TRUE(Ip4Double::Delivered.empty());
    EXPECT_EQ(FreedVectors, 1);
  }
  // A host of another subnet is a single host: answered.
  Ip4Double::Reset();
  EXPECT_EQ(Input(kRemote, kStation, EchoRequest("routed")), EFI_SUCCESS);
  ASSERT_EQ(Ip4Double::Sent.size(), 1u);
  EXPECT_EQ(Ip4Double::Sent[0].Destination(), kRemote);
}

TEST_F(Ip4IcmpTest, EchoReplyThatCannotBeSentIsReleasedWithTheOutputError) {
  // The recorder still notes the attempt, so Sent has one entry, but a refused datagram is not
  // pending. The reply must therefore be released by the ICMP code, and TearDown's pool check
  // would catch it if it were not.
  Ip4Double::OutputResult = EFI_NO_MAPPING;
  EXPECT_EQ(Input(Ip(192, 168, 1, 77), kStation, EchoRequest("lost")), EFI_NO_MAPPING);
  EXPECT_EQ(Ip4Double::Sent.size(), 1u);
  EXPECT_EQ(Ip4Double::PendingSends(), 0u);
  EXPECT_EQ(FreedVectors, 1);
}

TEST_F(Ip4IcmpTest, EchoRequestWithoutMemoryForTheCopyIsDropped) {
  // The packet is built before the failure is armed. Otherwise the failing allocation would be the
  // test's own and not the reply copy.
  NET_BUFFER *Request = Packet(EchoRequest("no memory"));
  EFI_IP4_HEADER Head = Header(Ip(192, 168, 1, 77), kStation);
  TestFirmware::FailNextPoolAllocations(1);
  EXPECT_EQ(Ip4IcmpInput(&Service, &Head, Request), EFI_OUT_OF_RESOURCES);
  TestFirmware::FailNextPoolAllocations(0);
  EXPECT_TRUE(Ip4Double::Sent.empty());
  EXPECT_EQ(FreedVectors, 1);
}

//
// Dropped messages.
//
TEST_F(Ip4IcmpTest, MalformedMessagesAreDroppedAndReleased) {
  Bytes BadSum = EchoRequest("corrupt");
  // Byte 9 is the second data byte, 'o', which turns from 0x6F into 0x2F. A single flipped bit
  // always changes the sum, so only the checksum is at fault in this case.
  BadSum[9] ^= 0x40;
  const struct {
    const char *Name;
    Bytes Message;
  } Cases[] = {
      {"3 bytes", {8, 0, 0xF7}},
      {"type 17", WithChecksum({17, 0, 0, 0, 0, 0, 0, 0})},
      {"type 255", WithChecksum({255, 0, 0, 0, 0, 0, 0, 0})},
      {"unassigned type 1", WithChecksum({1, 0, 0, 0, 0, 0, 0, 0})},
      {"unassigned type 7", WithChecksum({7, 0, 0, 0, 0, 0, 0, 0})},
      {"router advertisement", WithChecksum({9, 0, 0, 0, 0, 0, 0, 0})},
      {"router solicitation", WithChecksum({10, 0, 0, 0, 0, 0, 0, 0})},
      {"timestamp reply", WithChecksum({14, 0, 0, 0, 0, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {"bad checksum", BadSum},
      {"7-byte echo request", WithChecksum({8, 0, 0, 0, 0x12, 0x34, 0})},
      {"4-byte echo reply", WithChecksum({0, 0, 0, 0})},
      {"27-byte unreachable",
       [] {
         Bytes Short = ErrorMessage(3, 3, 0, kStation, kRemote, 17, 0);
         // Dropping the last byte of the quoted destination leaves 27 bytes, one short of the
         // minimum. The checksum is computed again afterwards so that the length alone is the
         // reason for the drop.
         Short.pop_back();
         return WithChecksum(Short);
       }()},
      {"27-byte redirect",
       [] {
         Bytes Short = ErrorMessage(5, 1, kBetterRouter, kStation, kRemote, 17, 0);
         Short.pop_back();
         return WithChecksum(Short);
       }()},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    FreedVectors = 0;
    // Splitting at half the size puts the block boundary inside the short heads, for example 3 + 4
    // bytes for the 7-byte request and 13 + 14 for the 27-byte errors.
    EXPECT_EQ(Input(Ip(192, 168, 1, 77), kStation, Case.Message, Case.Message.size() / 2), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Ip4Double::Sent.empty());
    EXPECT_TRUE(Ip4Double::Delivered.empty());
    EXPECT_EQ(FreedVectors, 1);
  }
}

//
// Delivery.
//
TEST_F(Ip4IcmpTest, ErrorsReachDeliveryAsWholeMessagesMarkedIcmpError) {
  for (std::uint8_t Type : {3, 4, 11, 12}) {
    SCOPED_TRACE(int{Type});
    Ip4Double::Reset();
    // Type 4 gets a failing delivery, which shows that the input returns the status of the
    // delivery and does not replace it with success.
    Ip4Double::DeliveryResult = Type == 4 ? EFI_NOT_FOUND : EFI_SUCCESS;
    const Bytes Message = ErrorMessage(Type, 3, 0, kStation, kRemote);
    // Byte 13 lies inside the quoted IP header, which spans bytes 8 to 27, so that header has to
    // be read across two blocks.
    EXPECT_EQ(Input(kRouter, kStation, Message, 13), Ip4Double::DeliveryResult);
    ASSERT_EQ(Ip4Double::Delivered.size(), 1u);
    const Ip4Double::DeliveredDatagram &Got = Ip4Double::Delivered[0];
    EXPECT_EQ(Got.Payload, Message);
    EXPECT_EQ(Got.DeliveryStatus, EFI_ICMP_ERROR);
    EXPECT_FALSE(Got.WithOptions);
    EXPECT_EQ(Ip4HeaderSource(&Got.Head), kRouter);
    EXPECT_TRUE(Ip4Double::Sent.empty());
  }
}

TEST_F(Ip4IcmpTest, QueriesOtherThanEchoRequestReachDeliveryUnmarked) {
  // Type 13 is passed on here although type 14 is among the dropped messages above. These messages
  // keep the EFI_SUCCESS that Packet put into DeliveryStatus, where errors are marked.
  for (std::uint8_t Type : {0, 13, 15, 16}) {
    SCOPED_TRACE(int{Type});
    Ip4Double::Reset();
    Bytes Message = WithChecksum({Type, 0, 0, 0, 0xAB, 0xCD, 0x00, 0x02, 'p', 'o', 'n', 'g'});
    EXPECT_EQ(Input(Ip(192, 168, 1, 77), kStation, Message), EFI_SUCCESS);
    ASSERT_EQ(Ip4Double::Delivered.size(), 1u);
    EXPECT_EQ(Ip4Double::Delivered[0].Payload, Message);
    EXPECT_EQ(Ip4Double::Delivered[0].DeliveryStatus, EFI_SUCCESS);
    EXPECT_FALSE(Ip4Double::Delivered[0].WithOptions);
    EXPECT_TRUE(Ip4Double::Sent.empty());
  }
}

//
// Redirects.
//
TEST_F(Ip4IcmpTest, RedirectFromTheCachedNextHopMovesThatLineOnly) {
  IP4_CHILD_INSTANCE *ThroughRouter = BoundInstance(kRouter);
  IP4_CHILD_INSTANCE *ElsewhereRouted = BoundInstance(Ip(192, 168, 1, 2));
  BoundInstance(0, false); // bound but without a table of its own: skipped
  // This puts a second line through the same router into the cache. It must survive a redirect
  // about kRemote, as the redirect names one destination and not the whole gateway.
  EXPECT_EQ(CachedNextHop(ThroughRouter, Ip(172, 16, 0, 9), kStation, true), kRouter);

  for (std::uint8_t Code : {0, 1}) {
    SCOPED_TRACE(int{Code});
    EXPECT_EQ(Input(kRouter, kStation, ErrorMessage(5, Code, kBetterRouter, kStation, kRemote)), EFI_SUCCESS);
    EXPECT_EQ(CachedNextHop(ThroughRouter, kRemote, kStation), kBetterRouter);
    EXPECT_EQ(CachedNextHop(ThroughRouter, Ip(172, 16, 0, 9), kStation), kRouter);
    EXPECT_EQ(CachedNextHop(ElsewhereRouted, kRemote, kStation), Ip(192, 168, 1, 2));
    // A redirect is for the stack alone.
    EXPECT_TRUE(Ip4Double::Delivered.empty());
    EXPECT_TRUE(Ip4Double::Sent.empty());
    // The route itself stays: a fresh pair still resolves through the old gateway.
    EXPECT_EQ(CachedNextHop(ThroughRouter, Ip(10, 9, 9, 9), kStation, true), kRouter);
  }
}

TEST_F(Ip4IcmpTest, RedirectsThatDoNotApplyChangeNothing) {
  IP4_CHILD_INSTANCE *Instance = BoundInstance(kRouter);
  const struct {
    const char *Name;
    IP4_ADDR Sender;
    Bytes Message;
    EFI_STATUS Expected;
  } Cases[] = {
      {"sender is not the next hop", Ip(192, 168, 1, 99), ErrorMessage(5, 1, kBetterRouter, kStation, kRemote),
       EFI_SUCCESS},
      {"gateway off the subnet", kRouter, ErrorMessage(5, 1, Ip(192, 168, 2, 1), kStation, kRemote),
       EFI_INVALID_PARAMETER},
      {"gateway the subnet's network", kRouter, ErrorMessage(5, 1, Ip(192, 168, 1, 0), kStation, kRemote),
       EFI_INVALID_PARAMETER},
      {"gateway the subnet broadcast", kRouter, ErrorMessage(5, 1, Ip(192, 168, 1, 255), kStation, kRemote),
       EFI_INVALID_PARAMETER},
      {"gateway this station", kRouter, ErrorMessage(5, 1, kStation, kStation, kRemote), EFI_INVALID_PARAMETER},
      {"gateway unset", kRouter, ErrorMessage(5, 1, 0, kStation, kRemote), EFI_INVALID_PARAMETER},
      {"gateway limited broadcast", kRouter, ErrorMessage(5, 1, 0xFFFFFFFF, kStation, kRemote),
       EFI_INVALID_PARAMETER},
      {"gateway multicast", kRouter, ErrorMessage(5, 1, Ip(224, 0, 0, 2), kStation, kRemote), EFI_INVALID_PARAMETER},
      {"source not ours", kRouter, ErrorMessage(5, 1, kBetterRouter, Ip(192, 168, 1, 11), kRemote),
       EFI_INVALID_PARAMETER},
      {"pair not cached", kRouter, ErrorMessage(5, 1, kBetterRouter, kStation, Ip(10, 7, 7, 7)), EFI_SUCCESS},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    FreedVectors = 0;
    EXPECT_EQ(Input(Case.Sender, kStation, Case.Message), Case.Expected);
    EXPECT_EQ(CachedNextHop(Instance, kRemote, kStation), kRouter);
    EXPECT_EQ(CachedNextHop(Instance, Ip(10, 7, 7, 7), kStation), 0u) << "a redirect must not resolve a line";
    EXPECT_TRUE(Ip4Double::Delivered.empty());
    EXPECT_EQ(FreedVectors, 1);
  }
}

TEST_F(Ip4IcmpTest, RedirectWithoutAnyInterfaceIsDropped) {
  // Unlinking the interface leaves the service with an empty list. The link is put back at the end
  // so that the records are whole again for TearDown.
  RemoveEntryList(&Interface.ListLink);
  EFI_IP4_HEADER Head = Header(kRouter, kStation);
  // Straight into the error handler, the way the input dispatches to it.
  EXPECT_EQ(Ip4IcmpErrorInput(&Service, &Head, Packet(ErrorMessage(5, 1, kBetterRouter, kStation, kRemote))),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(FreedVectors, 1);
  InsertTailList(&Service.Interfaces, &Interface.ListLink);
}

} // namespace
