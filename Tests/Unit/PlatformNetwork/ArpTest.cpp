// The ARP service: resolution, retries and give-up, cancel, answering for the station address, learning, and the
// cache operations.
#include "NetworkFixture.h"
#include "NetworkInternal.h"

#include <HostedBoard.h>
#include <Library/MemoryAllocationLib.h>

#include <cstring>

using namespace NetTest;

namespace {

// The NIC's own address, one the scripted peer answers for, and one that nobody owns, so a request
// for it stays open until it is cancelled or given up.
constexpr IPV4 NIC_IP = Ip(10, 9, 0, 2);
constexpr IPV4 PEER_IP = Ip(10, 9, 0, 1);
constexpr IPV4 SILENT_IP = Ip(10, 9, 0, 77);

class ArpTest : public NetworkFixture {
protected:
  // The child is made but not configured, so each test chooses its own timings and
  // ConfigurationRules can see the state before.
  void SetUp() override {
    NetworkFixture::SetUp();
    Nic = AddNic();
    Peer = std::make_unique<ScriptedPeer>(Segment, PEER_MAC);
    Peer->AddAddress(PEER_IP);
    Arp = ArpChild(Nic, &Child);
    ASSERT_NE(Arp, nullptr);
  }
  void TearDown() override {
    // The peer was built on the base class's segment, so it has to go before the base is torn
    // down.
    Peer.reset();
    NetworkFixture::TearDown();
  }
  // Zeros ask for the service's defaults, and the times are in units of 100 ns. The configuration
  // carries only a pointer to the address, so that lives in the member Station and not on the
  // stack.
  EFI_STATUS Configure(UINT32 RetryCount = 0, UINT32 RetryTimeOut = 0, UINT32 EntryTimeOut = 0) {
    Station = EfiIpOf(NIC_IP);
    EFI_ARP_CONFIG_DATA Config = {ETHER_TYPE_IP4, 4, &Station, EntryTimeOut, RetryCount, RetryTimeOut};
    return Arp->Configure(Arp, &Config);
  }
  // Neighbour Index of a flood: an address and a MAC of its own, outside the addresses above.
  static IPV4 FloodIp(UINTN Index) {
    return Ip(10, 9, static_cast<UINT8>(1 + Index / 250), static_cast<UINT8>(1 + Index % 250));
  }
  static MAC FloodMac(UINTN Index) {
    // 0x02 marks a locally administered unicast address. The index fills the last two bytes, so
    // 1000 ends in 03 e8, and indexes below 65536 stay distinct.
    return {0x02, 0x44, 0, 0, static_cast<UINT8>(Index >> 8), static_cast<UINT8>(Index)};
  }
  // Neighbours First..First+Count-1 ask for our address, a few per poll so that no queue below ARP overflows.
  void FloodRequests(UINTN First, UINTN Count) {
    for (UINTN Index = First; Index < First + Count; Index++) {
      Peer->SendEthernet(BROADCAST_MAC, ETHER_TYPE_ARP,
                         ArpPacket(ARP_REQUEST, FloodMac(Index), FloodIp(Index), MAC{}, NIC_IP));
      // Time moves on after each sixteenth request, and the call after the loop delivers the rest:
      // of 20 requests, 16 go through in the loop and 4 at the end.
      if ((Index - First) % 16 == 15) {
        Advance(MNP_TICK);
      }
    }
    Advance(MNP_TICK);
  }
  bool Cached(IPV4 Address) {
    EFI_IPv4_ADDRESS Target = EfiIpOf(Address);
    UINT32 Length = 0, Count = 0;
    // Passes no place for the entries, so nothing is allocated. The last argument is FALSE so that
    // looking does not refresh the entry, which would disturb the order in which entries are
    // pushed out.
    return Arp->Find(Arp, TRUE, &Target, &Length, &Count, nullptr, FALSE) == EFI_SUCCESS;
  }
  UINT32 CacheSize() {
    UINT32 Length = 0, Count = 0;
    // A null address matches all entries, denials included. An empty cache makes Find fail, which
    // counts as 0 here.
    return Arp->Find(Arp, TRUE, nullptr, &Length, &Count, nullptr, FALSE) == EFI_SUCCESS ? Count : 0;
  }

  size_t RequestsFor(IPV4 Target) {
    size_t Count = 0;
    for (const ARP_VIEW &Request : Peer->ArpHeard(ARP_REQUEST)) {
      // The sender has to be the NIC by both address and MAC, so that requests sent by the peer or
      // by flooding neighbours are not counted.
      if (Request.TargetIp == Target && Request.SenderIp == NIC_IP && Request.SenderMac == NIC_MAC) {
        Count++;
      }
    }
    return Count;
  }

  EFI_HANDLE Nic = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_ARP_PROTOCOL *Arp = nullptr;
  EFI_IPv4_ADDRESS Station = {};
  std::unique_ptr<ScriptedPeer> Peer;
};

TEST_F(ArpTest, MissAsksThenTheAnswerSignalsOnceAndLaterRequestsHitTheCache) {
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  SIGNAL_COUNTER Resolved;
  MakeCounter(&Resolved);
  EFI_IPv4_ADDRESS Target = EfiIpOf(PEER_IP);
  MAC Answer{};
  // EFI_NOT_READY means the answer will come later through the event and the buffer. The request
  // is on the wire when the call returns, before any time has passed, but the reply is taken in
  // only at the next tick.
  EXPECT_EQ(Arp->Request(Arp, &Target, Resolved.Event, Answer.data()), EFI_NOT_READY);
  EXPECT_EQ(RequestsFor(PEER_IP), 1u);
  EXPECT_EQ(Resolved.Count, 0u);
  Advance(MNP_TICK);
  EXPECT_EQ(Resolved.Count, 1u);
  EXPECT_EQ(Answer, PEER_MAC);
  // Long enough for several retries, none of which may be sent once the address is resolved.
  Advance(10 * ONE_SECOND);
  EXPECT_EQ(Resolved.Count, 1u) << "signalled twice";
  EXPECT_EQ(RequestsFor(PEER_IP), 1u);
  MAC Hit{};
  EXPECT_EQ(Arp->Request(Arp, &Target, nullptr, Hit.data()), EFI_SUCCESS);
  EXPECT_EQ(Hit, PEER_MAC);
  EXPECT_EQ(RequestsFor(PEER_IP), 1u);
}

TEST_F(ArpTest, BroadcastAndMulticastNeedNoResolution) {
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  struct CASE {
    IPV4 Target;
    MAC Mac;
  } Cases[] = {{Ip(255, 255, 255, 255), BROADCAST_MAC}, {Ip(224, 0, 0, 251), MulticastMacOf(Ip(224, 0, 0, 251))}};
  for (const CASE &Case : Cases) {
    EFI_IPv4_ADDRESS Target = EfiIpOf(Case.Target);
    MAC Answer{};
    EXPECT_EQ(Arp->Request(Arp, &Target, nullptr, Answer.data()), EFI_SUCCESS);
    EXPECT_EQ(Answer, Case.Mac);
  }
  MAC Answer{};
  // A null target stands for the broadcast address.
  EXPECT_EQ(Arp->Request(Arp, nullptr, nullptr, Answer.data()), EFI_SUCCESS);
  EXPECT_EQ(Answer, BROADCAST_MAC);
  EXPECT_TRUE(Peer->ArpHeard(ARP_REQUEST).empty());
}

TEST_F(ArpTest, AnUnansweredRequestIsRetriedThenGivenUpWithTheBufferLeftZero) {
  struct CASE {
    const char *Name;
    UINT32 RetryCount, RetryTimeOut;
    size_t Requests;
    UINT64 GivesUpAfter;
  } Cases[] = {{"defaults", 0, 0, 3, 3 * ONE_SECOND}, {"one retry of half a second", 1, 5000000, 2, ONE_SECOND}};
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Unconfiguring drops the state of the round before, so the next one starts with an empty
    // cache and fresh timings.
    ASSERT_EQ(Arp->Configure(Arp, nullptr), EFI_SUCCESS);
    ASSERT_EQ(Configure(Case.RetryCount, Case.RetryTimeOut), EFI_SUCCESS);
    Peer->Clear();
    SIGNAL_COUNTER Resolved;
    MakeCounter(&Resolved);
    EFI_IPv4_ADDRESS Target = EfiIpOf(SILENT_IP);
    MAC Answer{};
    EXPECT_EQ(Arp->Request(Arp, &Target, Resolved.Event, Answer.data()), EFI_NOT_READY);
    // Stops 20 ticks short of the expected end; the next step of 40 ticks goes 20 past it. The
    // giving up has to fall inside that window.
    Advance(Case.GivesUpAfter - 2 * MNP_TICK * 10);
    EXPECT_EQ(Resolved.Count, 0u) << "gave up early";
    Advance(4 * MNP_TICK * 10);
    EXPECT_EQ(Resolved.Count, 1u);
    // The event is signalled on failure as well as on success, so a MAC still all zero is how the
    // caller sees that nobody answered.
    EXPECT_EQ(Answer, MAC{});
    EXPECT_EQ(RequestsFor(SILENT_IP), Case.Requests);
    Advance(5 * ONE_SECOND);
    EXPECT_EQ(Resolved.Count, 1u);
    EXPECT_EQ(RequestsFor(SILENT_IP), Case.Requests);
    // The counter lives for one round only, so its event is closed before the variable it counts
    // into goes away.
    Bs->CloseEvent(Resolved.Event);
  }
}

TEST_F(ArpTest, CancelSignalsTheWaitersBeforeItReturns) {
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  SIGNAL_COUNTER First, Second;
  MakeCounter(&First);
  MakeCounter(&Second);
  EFI_IPv4_ADDRESS Target = EfiIpOf(SILENT_IP);
  EFI_IPv4_ADDRESS Other = EfiIpOf(Ip(10, 9, 0, 78));
  MAC A{}, B{};
  ASSERT_EQ(Arp->Request(Arp, &Target, First.Event, A.data()), EFI_NOT_READY);
  ASSERT_EQ(Arp->Request(Arp, &Other, Second.Event, B.data()), EFI_NOT_READY);
  // Cancel takes an address and its event together, or neither. One without the other is invalid,
  // and a pair that does not belong together is not found.
  EXPECT_EQ(Arp->Cancel(Arp, &Target, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Arp->Cancel(Arp, nullptr, First.Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Arp->Cancel(Arp, &Target, Second.Event), EFI_NOT_FOUND);
  EXPECT_EQ(Arp->Cancel(Arp, &Target, First.Event), EFI_SUCCESS);
  EXPECT_EQ(First.Count, 1u);
  EXPECT_EQ(A, MAC{});
  EXPECT_EQ(Arp->Cancel(Arp, &Target, First.Event), EFI_NOT_FOUND);
  EXPECT_EQ(Second.Count, 0u);
  // With both left out, everything still waiting is cancelled. Only the second request is left by
  // now, and a further call has nothing to cancel.
  EXPECT_EQ(Arp->Cancel(Arp, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Second.Count, 1u);
  EXPECT_EQ(Arp->Cancel(Arp, nullptr, nullptr), EFI_NOT_FOUND);
  // A cancelled resolution stops asking.
  size_t Asked = RequestsFor(SILENT_IP);
  Advance(5 * ONE_SECOND);
  EXPECT_EQ(RequestsFor(SILENT_IP), Asked);
  EXPECT_EQ(First.Count, 1u);
}

TEST_F(ArpTest, TwoWaitersForOneAddressShareOneRequest) {
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  SIGNAL_COUNTER First, Second;
  MakeCounter(&First);
  MakeCounter(&Second);
  EFI_IPv4_ADDRESS Target = EfiIpOf(PEER_IP);
  MAC A{}, B{};
  // With the peer silent the first request stays open, so the later ones join it instead of
  // finding the address in the cache.
  Peer->SetAnswerArp(false);
  ASSERT_EQ(Arp->Request(Arp, &Target, nullptr, A.data()), EFI_NOT_READY);
  ASSERT_EQ(Arp->Request(Arp, &Target, First.Event, A.data()), EFI_NOT_READY);
  ASSERT_EQ(Arp->Request(Arp, &Target, Second.Event, B.data()), EFI_NOT_READY);
  EXPECT_EQ(RequestsFor(PEER_IP), 1u);
  // The reply is sent by hand, and that one packet has to fill both buffers and signal both
  // events.
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_ARP, ArpPacket(ARP_REPLY, PEER_MAC, PEER_IP, NIC_MAC, NIC_IP));
  Advance(MNP_TICK);
  EXPECT_EQ(First.Count, 1u);
  EXPECT_EQ(Second.Count, 1u);
  EXPECT_EQ(A, PEER_MAC);
  EXPECT_EQ(B, PEER_MAC);
}

TEST_F(ArpTest, AnswersForItsStationAddressAndLearnsTheAsker) {
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  struct CASE {
    IPV4 Target;
    // Requests for another station's address on the same subnet must get no reply.
    bool Answered;
  } Cases[] = {{NIC_IP, true}, {Ip(10, 9, 0, 3), false}};
  for (const CASE &Case : Cases) {
    Peer->Clear();
    Peer->SendArpRequest(Case.Target);
    Advance(MNP_TICK);
    std::vector<ARP_VIEW> Replies = Peer->ArpHeard(ARP_REPLY);
    ASSERT_EQ(Replies.size(), Case.Answered ? 1u : 0u) << IpText(Case.Target);
    if (Case.Answered) {
      EXPECT_EQ(Replies[0].SenderIp, NIC_IP);
      EXPECT_EQ(Replies[0].SenderMac, NIC_MAC);
      EXPECT_EQ(Replies[0].TargetIp, PEER_IP);
      EXPECT_EQ(Replies[0].TargetMac, PEER_MAC);
      std::vector<ETHERNET_VIEW> Frames = Peer->HeardOfType(ETHER_TYPE_ARP);
      EXPECT_EQ(Frames.back().Destination, PEER_MAC) << "a reply goes to the asker only";
    }
  }
  // The asker was learnt: resolving it needs no request.
  EFI_IPv4_ADDRESS Target = EfiIpOf(PEER_IP);
  MAC Answer{};
  Peer->Clear();
  EXPECT_EQ(Arp->Request(Arp, &Target, nullptr, Answer.data()), EFI_SUCCESS);
  EXPECT_EQ(Answer, PEER_MAC);
  EXPECT_TRUE(Peer->ArpHeard(ARP_REQUEST).empty());
}

TEST_F(ArpTest, LearntEntriesExpireAfterTheEntryTimeout) {
  // Two seconds of life for learnt entries. The lookup right after learning succeeds; the one
  // three seconds later misses and starts a new resolution.
  ASSERT_EQ(Configure(0, 0, 2 * ONE_SECOND), EFI_SUCCESS);
  Peer->SendArpRequest(NIC_IP);
  Advance(MNP_TICK);
  EFI_IPv4_ADDRESS Target = EfiIpOf(PEER_IP);
  MAC Answer{};
  EXPECT_EQ(Arp->Request(Arp, &Target, nullptr, Answer.data()), EFI_SUCCESS);
  Advance(3 * ONE_SECOND);
  EXPECT_EQ(Arp->Request(Arp, &Target, nullptr, Answer.data()), EFI_NOT_READY);
}

TEST_F(ArpTest, AddFindDeleteAndFlushKeepTheCache) {
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  EFI_IPv4_ADDRESS StaticIp = EfiIpOf(Ip(10, 9, 0, 10)), DynamicIp = EfiIpOf(Ip(10, 9, 0, 11));
  EFI_IPv4_ADDRESS DeniedIp = EfiIpOf(Ip(10, 9, 0, 12));
  MAC StaticMac = {0x02, 1, 1, 1, 1, 1}, DynamicMac = {0x02, 2, 2, 2, 2, 2};
  // A timeout of 0 makes an entry static, while one with a time is dynamic and can be flushed. A
  // denial needs no MAC. An address already present is refused unless overwriting is asked for.
  EXPECT_EQ(Arp->Add(Arp, FALSE, &StaticIp, StaticMac.data(), 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Arp->Add(Arp, FALSE, &DynamicIp, DynamicMac.data(), 300 * ONE_SECOND, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Arp->Add(Arp, TRUE, &DeniedIp, nullptr, 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Arp->Add(Arp, FALSE, &StaticIp, DynamicMac.data(), 0, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(Arp->Add(Arp, FALSE, &StaticIp, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Arp->Add(Arp, TRUE, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  // A denial names the address or the MAC, never both.
  EXPECT_EQ(Arp->Add(Arp, TRUE, &DynamicIp, DynamicMac.data(), 0, TRUE), EFI_INVALID_PARAMETER);

  UINT32 Length = 0, Count = 0;
  EFI_ARP_FIND_DATA *Entries = nullptr;
  ASSERT_EQ(Arp->Find(Arp, TRUE, nullptr, &Length, &Count, &Entries, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Count, 3u);
  // Each entry is the fixed structure followed by a 6 byte MAC and a 4 byte IPv4 address, and
  // Length is the distance from one entry to the next.
  EXPECT_EQ(Length, sizeof(EFI_ARP_FIND_DATA) + 6 + 4);
  UINTN Static = 0, Denied = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    EFI_ARP_FIND_DATA Entry;
    // Copied out because the extra 10 bytes per entry can leave later ones misaligned for direct
    // access.
    std::memcpy(&Entry, reinterpret_cast<UINT8 *>(Entries) + Index * Length, sizeof(Entry));
    EXPECT_EQ(Entry.Size, Length);
    EXPECT_EQ(Entry.SwAddressType, ETHER_TYPE_IP4);
    Static += Entry.StaticFlag;
    Denied += Entry.DenyFlag;
  }
  // The denial was added with a timeout of 0 as well, so it counts as static next to the ordinary
  // static entry.
  EXPECT_EQ(Static, 2u);
  EXPECT_EQ(Denied, 1u);
  // Find allocated this block and the caller has to free it.
  FreePool(Entries);

  // FALSE searches by MAC, so the IP address is what has to be read back, behind the structure and
  // the 6 bytes of MAC.
  ASSERT_EQ(Arp->Find(Arp, FALSE, DynamicMac.data(), &Length, &Count, &Entries, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<UINT8 *>(Entries) + sizeof(EFI_ARP_FIND_DATA) + 6, &DynamicIp, 4), 0);
  FreePool(Entries);
  EXPECT_EQ(Arp->Find(Arp, TRUE, nullptr, nullptr, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);

  MAC Answer{};
  EXPECT_EQ(Arp->Request(Arp, &DeniedIp, nullptr, Answer.data()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Arp->Request(Arp, &StaticIp, nullptr, Answer.data()), EFI_SUCCESS);
  EXPECT_EQ(Answer, StaticMac);

  // Flush removes dynamic entries only: the static one is still found, and a second flush has
  // nothing to remove. The denial stays as well, until Delete with a null address empties the
  // cache.
  EXPECT_EQ(Arp->Flush(Arp), EFI_SUCCESS);
  EXPECT_EQ(Arp->Find(Arp, TRUE, &DynamicIp, &Length, &Count, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(Arp->Find(Arp, TRUE, &StaticIp, &Length, &Count, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Arp->Flush(Arp), EFI_NOT_FOUND);
  EXPECT_EQ(Arp->Delete(Arp, TRUE, &StaticIp), EFI_SUCCESS);
  EXPECT_EQ(Arp->Delete(Arp, TRUE, &StaticIp), EFI_NOT_FOUND);
  EXPECT_EQ(Arp->Delete(Arp, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Arp->Find(Arp, TRUE, nullptr, &Length, &Count, nullptr, FALSE), EFI_NOT_FOUND);
}

TEST_F(ArpTest, AddingAnAnswerResolvesTheWaiters) {
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  SIGNAL_COUNTER Resolved;
  MakeCounter(&Resolved);
  EFI_IPv4_ADDRESS Target = EfiIpOf(SILENT_IP);
  MAC Answer{}, Given = {0x02, 7, 7, 7, 7, 7};
  ASSERT_EQ(Arp->Request(Arp, &Target, Resolved.Event, Answer.data()), EFI_NOT_READY);
  // The waiter is served inside Add: the counter is checked without letting any time pass.
  EXPECT_EQ(Arp->Add(Arp, FALSE, &Target, Given.data(), 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Resolved.Count, 1u);
  EXPECT_EQ(Answer, Given);
}

TEST_F(ArpTest, ConfigurationRules) {
  EFI_IPv4_ADDRESS Target = EfiIpOf(PEER_IP);
  MAC Answer{};
  EXPECT_EQ(Arp->Request(Arp, &Target, nullptr, Answer.data()), EFI_NOT_STARTED);
  EXPECT_EQ(Arp->Flush(Arp), EFI_NOT_STARTED);
  // Each of the two bad configurations has one error: an address length of 0, then no station
  // address.
  EFI_ARP_CONFIG_DATA Bad = {ETHER_TYPE_IP4, 0, &Station, 0, 0, 0};
  EXPECT_EQ(Arp->Configure(Arp, &Bad), EFI_INVALID_PARAMETER);
  Bad = {ETHER_TYPE_IP4, 4, nullptr, 0, 0, 0};
  EXPECT_EQ(Arp->Configure(Arp, &Bad), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  EXPECT_EQ(Configure(1, 1, 1), EFI_SUCCESS) << "same address, new timings";
  EFI_IPv4_ADDRESS Other = EfiIpOf(Ip(10, 9, 0, 99));
  EFI_ARP_CONFIG_DATA Moved = {ETHER_TYPE_IP4, 4, &Other, 0, 0, 0};
  // While configured, the timings may change but the address may not. Configure with null has to
  // come first, and after it the same new address is accepted.
  EXPECT_EQ(Arp->Configure(Arp, &Moved), EFI_ACCESS_DENIED);
  // Unconfiguring ends what waits.
  SIGNAL_COUNTER Resolved;
  MakeCounter(&Resolved);
  EFI_IPv4_ADDRESS Silent = EfiIpOf(SILENT_IP);
  ASSERT_EQ(Arp->Request(Arp, &Silent, Resolved.Event, Answer.data()), EFI_NOT_READY);
  EXPECT_EQ(Arp->Configure(Arp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Resolved.Count, 1u);
  EXPECT_EQ(Arp->Configure(Arp, &Moved), EFI_SUCCESS);
  EXPECT_EQ(Arp->Request(nullptr, &Target, nullptr, Answer.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Arp->Request(Arp, &Target, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// Requests from more neighbours than the cache holds: the least recently used learnt entries go, a looked-up one
// stays, the static one is never touched, and once the cache is full more neighbours cost no more pool.
TEST_F(ArpTest, AFloodOfAskersKeepsTheCacheAtItsCapWithoutTheLeastRecentlyUsed) {
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  EFI_IPv4_ADDRESS StaticIp = EfiIpOf(Ip(10, 9, 0, 10));
  MAC StaticMac = {0x02, 1, 1, 1, 1, 1};
  ASSERT_EQ(Arp->Add(Arp, FALSE, &StaticIp, StaticMac.data(), 0, FALSE), EFI_SUCCESS);
  // One place is taken by the static entry, so this many neighbours fill the cache exactly.
  const UINTN Dynamic = ARP_MAX_CACHE_ENTRIES - 1;
  FloodRequests(0, Dynamic);
  ASSERT_EQ(CacheSize(), ARP_MAX_CACHE_ENTRIES);
  ASSERT_EQ(Peer->ArpHeard(ARP_REPLY).size(), Dynamic) << "every asker is answered";
  // The oldest learnt entry is used again, so the next ones are the least recent.
  EFI_IPv4_ADDRESS First = EfiIpOf(FloodIp(0));
  MAC Answer{};
  // A hit in the cache counts as a use and moves neighbour 0 from oldest to most recent. The next
  // ten newcomers therefore push out neighbours 1 to 10, and 11 survives.
  ASSERT_EQ(Arp->Request(Arp, &First, nullptr, Answer.data()), EFI_SUCCESS);
  EXPECT_EQ(Answer, FloodMac(0));
  FloodRequests(Dynamic, 10);
  EXPECT_EQ(CacheSize(), ARP_MAX_CACHE_ENTRIES);
  EXPECT_TRUE(Cached(FloodIp(0))) << "a used entry outlives older unused ones";
  for (UINTN Index = 1; Index <= 10; Index++) {
    EXPECT_FALSE(Cached(FloodIp(Index))) << IpText(FloodIp(Index));
  }
  EXPECT_TRUE(Cached(FloodIp(11)));
  EXPECT_TRUE(Cached(FloodIp(Dynamic + 9)));

  // Measured once the cache is full. Three more caches' worth of neighbours then have to reuse the
  // room of those they push out.
  const UINTN Pool = HostedPoolOutstanding();
  FloodRequests(Dynamic + 10, 3 * ARP_MAX_CACHE_ENTRIES);
  EXPECT_EQ(HostedPoolOutstanding(), Pool) << "a full cache must not grow";
  EXPECT_EQ(CacheSize(), ARP_MAX_CACHE_ENTRIES);
  ASSERT_EQ(Arp->Request(Arp, &StaticIp, nullptr, Answer.data()), EFI_SUCCESS);
  EXPECT_EQ(Answer, StaticMac) << "static entries are kept";
  EXPECT_TRUE(Cached(FloodIp(Dynamic + 10 + 3 * ARP_MAX_CACHE_ENTRIES - 1)));
}

// A cache full of static entries learns nothing more and refuses another entry; an answer still reaches its
// waiter, and the refusal changes nothing.
TEST_F(ArpTest, ACacheOfStaticEntriesOnlyIsNeverPushedOut) {
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  for (UINTN Index = 0; Index < ARP_MAX_CACHE_ENTRIES; Index++) {
    // Starting at 1000 keeps the static neighbours apart from numbers 0 to 19 used by the flood
    // below; 2000 stays unused as long as the cap is no more than 1000.
    EFI_IPv4_ADDRESS Address = EfiIpOf(FloodIp(1000 + Index));
    MAC Mac = FloodMac(1000 + Index);
    ASSERT_EQ(Arp->Add(Arp, FALSE, &Address, Mac.data(), 0, FALSE), EFI_SUCCESS) << Index;
  }
  EFI_IPv4_ADDRESS More = EfiIpOf(FloodIp(2000));
  MAC MoreMac = FloodMac(2000);
  EXPECT_EQ(Arp->Add(Arp, FALSE, &More, MoreMac.data(), 0, FALSE), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Arp->Add(Arp, FALSE, &More, MoreMac.data(), ONE_SECOND, FALSE), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Arp->Add(Arp, TRUE, &More, nullptr, 0, FALSE), EFI_SUCCESS) << "denials are not resolved entries";
  EFI_IPv4_ADDRESS Replaced = EfiIpOf(FloodIp(1000));
  EXPECT_EQ(Arp->Add(Arp, FALSE, &Replaced, MoreMac.data(), 0, TRUE), EFI_SUCCESS) << "an overwrite needs no room";
  FloodRequests(0, 20);
  EXPECT_FALSE(Cached(FloodIp(0)));
  // The one over the cap is the denial, which is not held to the limit. None of the 20 askers was
  // learnt.
  EXPECT_EQ(CacheSize(), ARP_MAX_CACHE_ENTRIES + 1);

  SIGNAL_COUNTER Resolved;
  MakeCounter(&Resolved);
  EFI_IPv4_ADDRESS Target = EfiIpOf(PEER_IP);
  MAC Answer{};
  ASSERT_EQ(Arp->Request(Arp, &Target, Resolved.Event, Answer.data()), EFI_NOT_READY);
  Advance(MNP_TICK);
  EXPECT_EQ(Resolved.Count, 1u);
  EXPECT_EQ(Answer, PEER_MAC);
  // The answer went straight to the waiter's buffer; with no room and no dynamic entry to push
  // out, it was not kept.
  EXPECT_FALSE(Cached(PEER_IP));
}

// Resolutions of more silent addresses than may be in flight: each one more ends the oldest (its waiter is
// signalled, its buffer left alone), only the newest keep asking, and the pool does not grow with more of them.
TEST_F(ArpTest, ResolutionsInFlightAreCappedByEndingTheOldest) {
  // Ten seconds between requests and five retries, so no resolution gives up on its own while the
  // test runs. Each signal then comes from the cap, the reply or the final cancel.
  ASSERT_EQ(Configure(5, 10 * ONE_SECOND), EFI_SUCCESS);
  SIGNAL_COUNTER Ended;
  MakeCounter(&Ended);
  constexpr UINTN Extra = 20;
  const UINTN Total = ARP_MAX_PENDING + Extra;
  // Sized for all requests at the start: the service writes into these elements later, so the
  // vector must not be reallocated. The non-zero first byte shows whether a buffer was touched.
  std::vector<MAC> Answers(Total + 3 * ARP_MAX_PENDING, MAC{0x5A});
  auto Ask = [&](UINTN Index) {
    EFI_IPv4_ADDRESS Target = EfiIpOf(FloodIp(Index));
    return Arp->Request(Arp, &Target, Ended.Event, Answers[Index].data());
  };
  for (UINTN Index = 0; Index < Total; Index++) {
    ASSERT_EQ(Ask(Index), EFI_NOT_READY) << Index;
  }
  // ARP_MAX_PENDING + 20 requests share one event, and the 20 over the limit each ended an older
  // one.
  EXPECT_EQ(Ended.Count, Extra);
  EXPECT_EQ(Answers[0], MAC{0x5A}) << "an ended resolution leaves the buffer as it was";
  EXPECT_EQ(RequestsFor(FloodIp(0)), 1u);
  Peer->Clear();
  // One retry interval goes by after the peer's record is cleared, so a live resolution is heard
  // exactly once and an ended one not at all.
  Advance(10 * ONE_SECOND + MNP_TICK);
  EXPECT_EQ(RequestsFor(FloodIp(0)), 0u) << "an ended resolution asks no more";
  EXPECT_EQ(RequestsFor(FloodIp(Total - 1)), 1u);
  EXPECT_EQ(Ended.Count, Extra);

  const UINTN Pool = HostedPoolOutstanding();
  for (UINTN Index = Total; Index < Total + 3 * ARP_MAX_PENDING; Index++) {
    ASSERT_EQ(Ask(Index), EFI_NOT_READY) << Index;
  }
  // Each new request takes the place of one it ended, so the pool in use stays level.
  EXPECT_EQ(HostedPoolOutstanding(), Pool);
  EXPECT_EQ(Ended.Count, Extra + 3 * ARP_MAX_PENDING);
  // An answer for one still in flight resolves it.
  const UINTN Last = Total + 3 * ARP_MAX_PENDING - 1;
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_ARP, ArpPacket(ARP_REPLY, FloodMac(Last), FloodIp(Last), NIC_MAC, NIC_IP));
  Advance(MNP_TICK);
  EXPECT_EQ(Ended.Count, Extra + 3 * ARP_MAX_PENDING + 1);
  EXPECT_EQ(Answers[Last], FloodMac(Last));
  EXPECT_EQ(Arp->Cancel(Arp, nullptr, nullptr), EFI_SUCCESS);
  // Each request has now been signalled once: the cancel ends the ARP_MAX_PENDING - 1 left after
  // the reply, which brings the count to the number of requests made.
  EXPECT_EQ(Ended.Count, Total + 3 * ARP_MAX_PENDING);
}

TEST_F(ArpTest, DestroyingTheChildEndsItsRequests) {
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  SIGNAL_COUNTER Resolved;
  MakeCounter(&Resolved);
  EFI_IPv4_ADDRESS Silent = EfiIpOf(SILENT_IP);
  MAC Answer{};
  ASSERT_EQ(Arp->Request(Arp, &Silent, Resolved.Event, Answer.data()), EFI_NOT_READY);
  // Destroying the child signals its waiters before the call returns, and Arp must not be used
  // after it. The time that follows shows that no timer signals the event a second time.
  EXPECT_EQ(DestroyChild(Nic, &gEfiArpServiceBindingProtocolGuid, Child), EFI_SUCCESS);
  EXPECT_EQ(Resolved.Count, 1u);
  Advance(5 * ONE_SECOND);
  EXPECT_EQ(Resolved.Count, 1u);
}

} // namespace
