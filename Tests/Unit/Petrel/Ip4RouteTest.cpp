// Route tables: longest-prefix match along the Next chain, the next-hop cache (hits, its 31 buckets, the
// 63-line limit and LRU eviction), deletion purging lines, the reference counts that keep held routes and lines
// alive, redirect rewrites and the exported route arrays.
#include "Ip4Route.h"

#include "TestFirmware.h"

#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <NetFrames.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using NetTest::Ip;

// Walks the circular list from its head and compares link addresses, so it finds this very line
// and not one with equal contents. The line itself is never read and no reference is taken.
bool BucketHolds(IP4_ROUTING_TABLE *Table, UINTN Bucket, const IP4_ROUTE_CACHE_LINE *Line) {
  for (LIST_ENTRY *Entry = Table->CacheBuckets[Bucket].ForwardLink; Entry != &Table->CacheBuckets[Bucket];
       Entry = Entry->ForwardLink) {
    if (Entry == &Line->ListLink) {
      return true;
    }
  }
  return false;
}

// Counts only lines still linked in a bucket. A line that was evicted or purged but is still held
// by a caller is not included.
UINTN CachedLines(IP4_ROUTING_TABLE *Table) {
  UINTN Count = 0;
  for (auto &Bucket : Table->CacheBuckets) {
    Count += ListLength(&Bucket);
  }
  return Count;
}

// Gives each test one empty table and checks at the end that all pool came back. A test must
// therefore release every route and line it was handed, and undo each Chain with ReleaseNext,
// before it returns.
class Ip4RouteTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The baseline is read before the first table is created, so a table that is never freed shows
    // up in the final comparison.
    PoolAtStart = TestFirmware::OutstandingPool();
    Table = NewTable();
  }
  void TearDown() override {
    // Owners release a table's Next themselves; children first, as instances do.
    for (auto It = Tables.rbegin(); It != Tables.rend(); ++It) {
      Ip4RouteTableRelease(*It);
    }
    EXPECT_EQ(TestFirmware::OutstandingPool(), PoolAtStart) << "route tables leaked pool";
  }
  IP4_ROUTING_TABLE *NewTable() {
    IP4_ROUTING_TABLE *New = Ip4RouteTableCreate();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_NE(New, nullptr);
    // The list stands for the creation reference. TearDown drops one reference per entry, so a
    // test that drops it itself must also take the table off the list.
    Tables.push_back(New);
    return New;
  }
  // Child -> Parent, with the reference the child's owner takes on its Next.
  static void Chain(IP4_ROUTING_TABLE *Child, IP4_ROUTING_TABLE *Parent) {
    Child->Next = Parent;
    // Assigning Next takes no reference, so the count is raised by hand. Without it, ReleaseNext
    // would drop the parent's creation reference and TearDown would release a table already gone.
    Parent->RefCnt++;
  }
  // Counterpart of Chain. If a chained test leaves it out, the parent still has a count of 1 after
  // TearDown's release and its pool is reported as leaked.
  static void ReleaseNext(IP4_ROUTING_TABLE *Child) {
    Ip4RouteTableRelease(Child->Next);
    Child->Next = nullptr;
  }
  // Resolves like a sender would, so a successful call leaves a line in the cache of In or renews
  // the one already there. An empty result means no line came back, which keeps it distinct from a
  // hop address of 0.
  static std::optional<IP4_ADDR> NextHop(IP4_ROUTING_TABLE *In, IP4_ADDR Dest, IP4_ADDR Src = 0) {
    IP4_ROUTE_CACHE_LINE *Line = Ip4RouteLookup(In, Dest, Src);
    if (Line == nullptr) {
      return std::nullopt;
    }
    // The hop is copied out while the reference is held; after the release this function has no
    // claim on the line.
    IP4_ADDR Hop = Line->NextHopAddress;
    Ip4RouteCacheLineRelease(Line);
    return Hop;
  }
  // Probes with the find call, which neither resolves a missing pair nor changes the order of the
  // bucket, so a test can ask about lines without disturbing what it measures.
  static bool Cached(IP4_ROUTING_TABLE *In, IP4_ADDR Dest, IP4_ADDR Src = 0) {
    IP4_ROUTE_CACHE_LINE *Line = Ip4RouteCacheFind(In, Dest, Src);
    if (Line != nullptr) {
      Ip4RouteCacheLineRelease(Line);
    }
    // The pointer is only compared with null here; the line is not read after its release.
    return Line != nullptr;
  }

  IP4_ROUTING_TABLE *Table = nullptr;
  // Holds one reference for each table, in order of creation; Table is its first entry.
  std::vector<IP4_ROUTING_TABLE *> Tables;
  std::size_t PoolAtStart = 0;
};

TEST_F(Ip4RouteTest, CreatedTableIsEmpty) {
  EXPECT_EQ(Table->RefCnt, 1);
  EXPECT_EQ(Table->RouteCount, 0u);
  EXPECT_EQ(Table->Next, nullptr);
  for (auto &List : Table->PrefixLists) {
    EXPECT_TRUE(IsListEmpty(&List));
  }
  EXPECT_EQ(CachedLines(Table), 0u);
}

TEST_F(Ip4RouteTest, LongestPrefixWinsAndDirectRoutesHopToTheDestination) {
  const IP4_ADDR G0 = Ip(192, 168, 0, 1), G8 = Ip(192, 168, 0, 8), G24 = Ip(192, 168, 0, 24), G32 = Ip(192, 168, 0, 32);
  // The lengths go in as 0, 32, 8, 24, 16, so neither insertion order nor its reverse could give
  // the expected winners.
  ASSERT_EQ(Ip4RouteAdd(Table, 0, 0, G0), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 1, 2, 3), Ip(255, 255, 255, 255), G32), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), G8), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 1, 2, 0), Ip(255, 255, 255, 0), G24), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), 0), EFI_SUCCESS);
  EXPECT_EQ(Table->RouteCount, 5u);
  EXPECT_EQ(ListLength(&Table->PrefixLists[16]), 1u);

  const struct {
    IP4_ADDR Dest;
    IP4_ADDR Hop;
  } Cases[] = {
      {Ip(10, 1, 2, 3), G32},             // host route over its /24
      {Ip(10, 1, 2, 4), G24},             // /24 over the direct /16
      {Ip(10, 1, 3, 1), Ip(10, 1, 3, 1)}, // direct: the destination itself
      {Ip(10, 2, 0, 1), G8},
      {Ip(11, 0, 0, 1), G0}, // default route
      {Ip(255, 255, 255, 254), G0},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(NextHop(Table, Case.Dest), Case.Hop) << std::hex << Case.Dest;
    IP4_ROUTE *Route = Ip4RouteFindLongest(Table, Case.Dest);
    ASSERT_NE(Route, nullptr);
    // One reference belongs to the table's list and one to this caller. The line NextHop has just
    // cached from the same route adds none, otherwise the count would be 3.
    EXPECT_EQ(Route->RefCnt, 2) << "the caller's reference";
    EXPECT_EQ((Route->Flags & IP4_DIRECT_ROUTE) != 0, Route->GatewayAddress == 0);
    Ip4RouteRelease(Route);
    // Reading the route after giving it back is allowed only because the table still holds its own
    // reference.
    EXPECT_EQ(Route->RefCnt, 1);
  }
}

TEST_F(Ip4RouteTest, NoMatchGivesNullAndCachesNothing) {
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 0), EFI_SUCCESS);
  EXPECT_EQ(Ip4RouteLookup(Table, Ip(11, 0, 0, 1), 0), nullptr);
  EXPECT_EQ(Ip4RouteFindLongest(Table, Ip(11, 0, 0, 1)), nullptr);
  // A miss leaves no negative entry behind, so the next lookup for that destination searches the
  // routes again.
  EXPECT_EQ(CachedLines(Table), 0u);
  EXPECT_EQ(Ip4RouteLookup(nullptr, Ip(10, 0, 0, 1), 0), nullptr) << "a service without a default table";
  EXPECT_EQ(Ip4RouteCacheFind(nullptr, Ip(10, 0, 0, 1), 0), nullptr);
}

TEST_F(Ip4RouteTest, DuplicatesAreRefusedUnderTheMaskAndNewestIsPreferred) {
  const IP4_ADDR Mask = Ip(255, 255, 255, 0), G1 = Ip(10, 0, 0, 1), G2 = Ip(10, 0, 0, 2);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(20, 0, 0, 0), Mask, G1), EFI_SUCCESS);
  EXPECT_EQ(Ip4RouteAdd(Table, Ip(20, 0, 0, 0), Mask, G1), EFI_ACCESS_DENIED);
  EXPECT_EQ(Ip4RouteAdd(Table, Ip(20, 0, 0, 77), Mask, G1), EFI_ACCESS_DENIED) << "host bits do not make it new";
  EXPECT_EQ(Table->RouteCount, 1u);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(20, 0, 0, 0), Mask, G2), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(20, 0, 0, 0), Ip(255, 255, 255, 128), G1), EFI_SUCCESS) << "another length";
  EXPECT_EQ(Table->RouteCount, 3u);
  EXPECT_EQ(NextHop(Table, Ip(20, 0, 0, 200)), G2) << "newest of the /24s";

  // Host bits are kept, yet matching masks them.
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(20, 0, 1, 9), Mask, G1), EFI_SUCCESS);
  IP4_ROUTE *Route = Ip4RouteFindLongest(Table, Ip(20, 0, 1, 200));
  ASSERT_NE(Route, nullptr);
  EXPECT_EQ(Route->SubnetAddress, Ip(20, 0, 1, 9));
  Ip4RouteRelease(Route);
}

TEST_F(Ip4RouteTest, MaskThatIsNoPrefixIsRefused) {
  // One mask has a gap in the middle, one has ones only at the end, and the last has a single zero
  // before its final bit. Adding reports the bad mask as such, whereas deleting just finds no
  // route.
  for (IP4_ADDR Mask : {Ip(255, 0, 255, 0), Ip(0, 0, 0, 255), Ip(255, 255, 255, 253)}) {
    EXPECT_EQ(Ip4RouteAdd(Table, Ip(10, 0, 0, 0), Mask, 0), EFI_INVALID_PARAMETER) << std::hex << Mask;
    EXPECT_EQ(Ip4RouteDelete(Table, Ip(10, 0, 0, 0), Mask, 0), EFI_NOT_FOUND) << std::hex << Mask;
  }
  EXPECT_EQ(Table->RouteCount, 0u);
  for (auto &List : Table->PrefixLists) {
    EXPECT_TRUE(IsListEmpty(&List));
  }
}

TEST_F(Ip4RouteTest, DeleteMatchesMaskedSubnetAndGateway) {
  const IP4_ADDR Mask = Ip(255, 255, 255, 0), G1 = Ip(10, 0, 0, 1), G2 = Ip(10, 0, 0, 2);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(20, 0, 0, 0), Mask, G1), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(20, 0, 0, 0), Mask, G2), EFI_SUCCESS);
  // Each of the three misses changes one part of the key and leaves the other two right, so
  // gateway, length and subnet are each shown to count.
  EXPECT_EQ(Ip4RouteDelete(Table, Ip(20, 0, 0, 0), Mask, Ip(10, 0, 0, 3)), EFI_NOT_FOUND) << "other gateway";
  EXPECT_EQ(Ip4RouteDelete(Table, Ip(20, 0, 0, 0), Ip(255, 255, 0, 0), G1), EFI_NOT_FOUND) << "other length";
  EXPECT_EQ(Ip4RouteDelete(Table, Ip(20, 0, 1, 0), Mask, G1), EFI_NOT_FOUND) << "other subnet";
  EXPECT_EQ(Table->RouteCount, 2u);

  EXPECT_EQ(Ip4RouteDelete(Table, Ip(20, 0, 0, 99), Mask, G2), EFI_SUCCESS);
  EXPECT_EQ(Table->RouteCount, 1u);
  EXPECT_EQ(NextHop(Table, Ip(20, 0, 0, 5)), G1);
  EXPECT_EQ(Ip4RouteDelete(Table, Ip(20, 0, 0, 0), Mask, G2), EFI_NOT_FOUND);
  EXPECT_EQ(Ip4RouteDelete(Table, Ip(20, 0, 0, 0), Mask, G1), EFI_SUCCESS);
  EXPECT_EQ(Table->RouteCount, 0u);
  EXPECT_TRUE(IsListEmpty(&Table->PrefixLists[24]));
}

TEST_F(Ip4RouteTest, ChainIsSearchedLengthFirstThenTableBeforeNext) {
  IP4_ROUTING_TABLE *Default = NewTable();
  IP4_ROUTING_TABLE *Third = NewTable();
  Chain(Table, Default);
  Chain(Default, Third);
  const IP4_ADDR GC16 = Ip(1, 0, 0, 16), GC24 = Ip(1, 0, 0, 24), GD24 = Ip(2, 0, 0, 24), GD24b = Ip(2, 0, 0, 25),
                 GDef = Ip(2, 0, 0, 1), GT32 = Ip(3, 0, 0, 32);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), GC16), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 2, 2, 0), Ip(255, 255, 255, 0), GC24), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Default, Ip(10, 1, 1, 0), Ip(255, 255, 255, 0), GD24), EFI_SUCCESS);
  // Added after the child's route and so newer: the child's still wins at equal length.
  ASSERT_EQ(Ip4RouteAdd(Default, Ip(10, 2, 2, 0), Ip(255, 255, 255, 0), GD24b), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Default, 0, 0, GDef), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Third, Ip(9, 9, 9, 9), Ip(255, 255, 255, 255), GT32), EFI_SUCCESS);

  const struct {
    IP4_ADDR Dest;
    IP4_ADDR Hop;
  } Cases[] = {
      {Ip(10, 1, 1, 9), GD24}, // a longer prefix in the Next table beats the child's /16
      {Ip(10, 1, 7, 7), GC16}, // the child's /16 where the Next table has nothing longer
      {Ip(10, 2, 2, 2), GC24}, // equal length: the child's table first
      {Ip(8, 8, 8, 8), GDef},  // falls through to the default route
      {Ip(9, 9, 9, 9), GT32},  // the Next of the Next, with the longest prefix
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(NextHop(Table, Case.Dest), Case.Hop) << std::hex << Case.Dest;
  }
  // Five different destinations give five lines, all in the child, although three of the hops came
  // from routes further down the chain.
  EXPECT_EQ(CachedLines(Table), std::size(Cases));
  EXPECT_EQ(CachedLines(Default), 0u) << "lines go to the table looked up in";
  // A lookup that starts in the Next table does not see the child's route of equal length. It also
  // caches a line there, so it has to follow the check for zero lines.
  EXPECT_EQ(NextHop(Default, Ip(10, 2, 2, 2)), GD24b);

  ReleaseNext(Default);
  ReleaseNext(Table);
  // Chain had raised this count to 2; what is left is the creation reference that TearDown drops.
  EXPECT_EQ(Default->RefCnt, 1);
  EXPECT_EQ(Third->RefCnt, 1);
}

TEST_F(Ip4RouteTest, LinesLiveInTheirHashBucketAndHitsMoveToTheHead) {
  // A direct default route matches every destination and makes the hop equal to it, so each line
  // can be recognised by its hop.
  ASSERT_EQ(Ip4RouteAdd(Table, 0, 0, 0), EFI_SUCCESS);
  // High bits must not make the index negative or change it. The last two pairs have the same XOR: two lines
  // of one bucket.
  const struct {
    // The first two pairs both XOR to 0xFFFFFFFF, which is 3 modulo 31, and the last two XOR to 3.
    // Bucket 3 therefore ends up with four lines, while 0xC0A80101 and 0xC0A80164 give 0x65, or
    // 101, and land in bucket 8.
    IP4_ADDR Dest;
    IP4_ADDR Src;
  } Pairs[] = {
      {0xFFFFFFFF, 0}, {0x80000000, 0x7FFFFFFF}, {0xC0A80101, 0xC0A80164},
      {0, 0},          {0x0A000001, 0x0A000002}, {0x0A000002, 0x0A000001},
  };
  std::vector<IP4_ROUTE_CACHE_LINE *> Lines;
  for (const auto &Pair : Pairs) {
    IP4_ROUTE_CACHE_LINE *Line = Ip4RouteLookup(Table, Pair.Dest, Pair.Src);
    ASSERT_NE(Line, nullptr);
    EXPECT_EQ(Line->RefCnt, 2);
    EXPECT_EQ(Line->NextHopAddress, Pair.Dest);
    // The index is worked out here and not taken from Ip4RouteCacheHash, so the two can disagree.
    // The unsigned type matters: 0xFFFFFFFF % 31 is 3, but the same bits as a signed -1 would give
    // -1, an index before the array.
    UINTN Bucket = static_cast<uint32_t>(Pair.Dest ^ Pair.Src) % 31u;
    EXPECT_TRUE(BucketHolds(Table, Bucket, Line)) << std::hex << Pair.Dest << "/" << Pair.Src;
    EXPECT_EQ(Table->CacheBuckets[Bucket].ForwardLink, &Line->ListLink) << "new lines go first";
    Lines.push_back(Line);
  }
  EXPECT_EQ(CachedLines(Table), std::size(Pairs));
  ASSERT_EQ(Ip4RouteCacheHash(0x0A000001, 0x0A000002), Ip4RouteCacheHash(0x0A000002, 0x0A000001));
  // Swapping destination and source gives the same hash, so a match inside the bucket has to
  // compare both addresses and not the XOR.
  EXPECT_NE(Lines[4], Lines[5]);

  // A hit hands out the same line with one more reference and makes it most recently used.
  UINTN Bucket = Ip4RouteCacheHash(0x0A000001, 0x0A000002);
  // The other line must be in front before the hit, or the move to the head checked below would
  // prove nothing.
  ASSERT_EQ(Table->CacheBuckets[Bucket].ForwardLink, &Lines[5]->ListLink);
  IP4_ROUTE_CACHE_LINE *Hit = Ip4RouteLookup(Table, 0x0A000001, 0x0A000002);
  EXPECT_EQ(Hit, Lines[4]);
  // The cache, the entry in Lines and this hit hold one reference each.
  EXPECT_EQ(Hit->RefCnt, 3);
  EXPECT_EQ(Table->CacheBuckets[Bucket].ForwardLink, &Hit->ListLink);
  Ip4RouteCacheLineRelease(Hit);
  for (IP4_ROUTE_CACHE_LINE *Line : Lines) {
    Ip4RouteCacheLineRelease(Line);
    EXPECT_EQ(Line->RefCnt, 1) << "the cache's own reference";
  }
  EXPECT_EQ(CachedLines(Table), std::size(Pairs));
}

TEST_F(Ip4RouteTest, BucketKeepsSixtyThreeLinesDroppingTheLeastRecentlyUsed) {
  ASSERT_EQ(Ip4RouteAdd(Table, 0, 0, Ip(10, 0, 0, 254)), EFI_SUCCESS);
  // Destinations 31 apart share a bucket.
  auto Dest = [](UINT32 K) { return Ip(10, 0, 0, 0) + 31 * K; };
  const UINTN Bucket = Ip4RouteCacheHash(Dest(0), 0);
  IP4_ROUTE_CACHE_LINE *Held = Ip4RouteLookup(Table, Dest(0), 0); // kept by a caller across its eviction
  ASSERT_NE(Held, nullptr);
  IP4_ROUTE_CACHE_LINE *Elsewhere = Ip4RouteLookup(Table, Dest(0) + 1, 0);
  ASSERT_NE(Elsewhere, nullptr);
  Ip4RouteCacheLineRelease(Elsewhere);
  // K runs from 1 to 62, which together with Dest(0) makes exactly 63 lines: the bucket is full
  // and nothing has been dropped yet.
  for (UINT32 K = 1; K < 63; K++) {
    ASSERT_EQ(Ip4RouteCacheHash(Dest(K), 0), Bucket);
    ASSERT_TRUE(NextHop(Table, Dest(K)).has_value());
  }
  EXPECT_EQ(ListLength(&Table->CacheBuckets[Bucket]), 63u);
  // This probe must not renew the line. If it did, Dest(0) would move to the head and the next
  // insertion would drop Dest(1) instead.
  EXPECT_TRUE(Cached(Table, Dest(0)));

  // The 64th pair pushes out the oldest.
  ASSERT_TRUE(NextHop(Table, Dest(63)).has_value());
  EXPECT_EQ(ListLength(&Table->CacheBuckets[Bucket]), 63u);
  EXPECT_FALSE(Cached(Table, Dest(0)));
  for (UINT32 K = 1; K < 64; K++) {
    EXPECT_TRUE(Cached(Table, Dest(K))) << K;
  }
  EXPECT_TRUE(Cached(Table, Dest(0) + 1)) << "other buckets are not touched";
  EXPECT_EQ(Held->RefCnt, 1) << "the holder's reference outlives the cache's";
  EXPECT_EQ(Held->NextHopAddress, Ip(10, 0, 0, 254));
  // The cache gave up its reference at the eviction, so this release is the last one and Held must
  // not be used after it.
  Ip4RouteCacheLineRelease(Held);

  // A hit (not a find) renews a line: the next eviction takes the one after it.
  ASSERT_TRUE(NextHop(Table, Dest(1)).has_value());
  ASSERT_TRUE(NextHop(Table, Dest(64)).has_value());
  EXPECT_TRUE(Cached(Table, Dest(1)));
  EXPECT_FALSE(Cached(Table, Dest(2)));
  EXPECT_EQ(ListLength(&Table->CacheBuckets[Bucket]), 63u);
}

TEST_F(Ip4RouteTest, AddingKeepsCachedHopsAndDeletingPurgesTheRoutesLines) {
  const IP4_ADDR G1 = Ip(10, 0, 0, 1), G2 = Ip(10, 0, 0, 2), GDef = Ip(10, 0, 0, 3);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(20, 1, 2, 0), Ip(255, 255, 255, 0), G1), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Table, 0, 0, GDef), EFI_SUCCESS);
  EXPECT_EQ(NextHop(Table, Ip(20, 1, 2, 3)), G1);
  // The same destination with another source gets a line of its own, so the deletion below has
  // several lines of one route to purge.
  EXPECT_EQ(NextHop(Table, Ip(20, 1, 2, 3), Ip(10, 0, 0, 9)), G1);
  EXPECT_EQ(NextHop(Table, Ip(8, 8, 8, 8)), GDef);
  IP4_ROUTE_CACHE_LINE *Held = Ip4RouteLookup(Table, Ip(20, 1, 2, 4), 0);
  ASSERT_NE(Held, nullptr);

  ASSERT_EQ(Ip4RouteAdd(Table, Ip(20, 1, 2, 3), Ip(255, 255, 255, 255), G2), EFI_SUCCESS);
  // The new /32 is the better match, but the cached pair is answered before any route is searched.
  // An added route reaches such a pair only once its line is gone.
  EXPECT_EQ(NextHop(Table, Ip(20, 1, 2, 3)), G1) << "the cached hop stays after an addition";

  ASSERT_EQ(Ip4RouteDelete(Table, Ip(20, 1, 2, 0), Ip(255, 255, 255, 0), G1), EFI_SUCCESS);
  EXPECT_FALSE(Cached(Table, Ip(20, 1, 2, 3)));
  EXPECT_FALSE(Cached(Table, Ip(20, 1, 2, 3), Ip(10, 0, 0, 9)));
  EXPECT_FALSE(Cached(Table, Ip(20, 1, 2, 4)));
  EXPECT_TRUE(Cached(Table, Ip(8, 8, 8, 8))) << "lines of other routes stay";
  // The purge unlinks a line even while a caller holds it and drops just the cache's reference;
  // the holder can go on reading the old hop.
  EXPECT_EQ(Held->RefCnt, 1);
  EXPECT_EQ(Held->NextHopAddress, G1);
  Ip4RouteCacheLineRelease(Held);

  EXPECT_EQ(NextHop(Table, Ip(20, 1, 2, 3)), G2) << "resolved afresh";
  EXPECT_EQ(NextHop(Table, Ip(20, 1, 2, 4)), GDef);
}

TEST_F(Ip4RouteTest, DeletingInTheNextTableLeavesTheChildsLines) {
  IP4_ROUTING_TABLE *Default = NewTable();
  Chain(Table, Default);
  const IP4_ADDR GDef = Ip(10, 0, 0, 1);
  ASSERT_EQ(Ip4RouteAdd(Default, 0, 0, GDef), EFI_SUCCESS);
  // The child and its Next each cache their own line for this destination, both made from the one
  // default route.
  EXPECT_EQ(NextHop(Table, Ip(8, 8, 8, 8)), GDef);
  EXPECT_EQ(NextHop(Default, Ip(8, 8, 8, 8)), GDef);

  ASSERT_EQ(Ip4RouteDelete(Default, 0, 0, GDef), EFI_SUCCESS);
  EXPECT_FALSE(Cached(Default, Ip(8, 8, 8, 8)));
  // The child's line names a route that is gone; it is compared, never followed.
  EXPECT_EQ(NextHop(Table, Ip(8, 8, 8, 8)), GDef);
  // Both tables are now without routes. The child still answered above only because its line was
  // cached, whereas here the line was purged and a fresh search finds nothing.
  EXPECT_EQ(NextHop(Default, Ip(8, 8, 8, 8)), std::nullopt);
  ReleaseNext(Table);
}

TEST_F(Ip4RouteTest, RedirectRewritesOnlyTheTablesOwnLine) {
  IP4_ROUTING_TABLE *Default = NewTable();
  Chain(Table, Default);
  const IP4_ADDR Router = Ip(10, 0, 0, 1), Better = Ip(10, 0, 0, 2), Dest = Ip(8, 8, 8, 8), Src = Ip(10, 0, 0, 9);
  ASSERT_EQ(Ip4RouteAdd(Default, 0, 0, Router), EFI_SUCCESS);
  EXPECT_EQ(NextHop(Table, Dest, Src), Router);

  EXPECT_EQ(Ip4RouteCacheFind(Default, Dest, Src), nullptr) << "the Next table's cache is not searched";
  EXPECT_EQ(Ip4RouteCacheFind(Table, Dest, 0), nullptr) << "the source is part of the key";
  EXPECT_EQ(Ip4RouteCacheFind(Table, Ip(9, 9, 9, 9), Src), nullptr);
  EXPECT_EQ(CachedLines(Table), 1u) << "finding resolves nothing";

  IP4_ROUTE_CACHE_LINE *Line = Ip4RouteCacheFind(Table, Dest, Src);
  ASSERT_NE(Line, nullptr);
  EXPECT_EQ(Line->RefCnt, 2);
  // The reference leads to the cached line itself and not to a copy, so the new hop is what later
  // lookups of this destination and source get. The route it was made from is not written.
  Line->NextHopAddress = Better;
  Ip4RouteCacheLineRelease(Line);
  EXPECT_EQ(NextHop(Table, Dest, Src), Better);
  EXPECT_EQ(Default->RouteCount, 1u);
  ReleaseNext(Table);
}

TEST_F(Ip4RouteTest, ReferencesKeepTablesRoutesAndLinesAlive) {
  ASSERT_EQ(Ip4RouteAdd(Table, 0, 0, Ip(10, 0, 0, 1)), EFI_SUCCESS);
  // Stands in for a second owner of the table, so that the release on the next line is not the
  // last.
  Table->RefCnt++;
  Ip4RouteTableRelease(Table);
  EXPECT_EQ(Table->RefCnt, 1);
  EXPECT_EQ(NextHop(Table, Ip(8, 8, 8, 8)), Ip(10, 0, 0, 1)) << "still alive after dropping one of two";

  IP4_ROUTE *Route = Ip4RouteFindLongest(Table, Ip(8, 8, 8, 8));
  // NextHop above already cached this pair, so this is a hit. Route and line now each have two
  // references, the table's and the one held here.
  IP4_ROUTE_CACHE_LINE *Line = Ip4RouteLookup(Table, Ip(8, 8, 8, 8), 0);
  ASSERT_NE(Route, nullptr);
  ASSERT_NE(Line, nullptr);
  // This is the table's last reference. Its lists and cache go with it and give up one reference
  // per route and line, which is why both counts are 1 below.
  Ip4RouteTableRelease(Table);
  // The table is gone, so TearDown must not release it again; Table itself is dangling from here
  // on.
  Tables.clear();
  EXPECT_EQ(Route->RefCnt, 1);
  EXPECT_EQ(Route->GatewayAddress, Ip(10, 0, 0, 1));
  EXPECT_EQ(Line->RefCnt, 1);
  EXPECT_EQ(Line->NextHopAddress, Ip(10, 0, 0, 1));
  Ip4RouteRelease(Route);
  Ip4RouteCacheLineRelease(Line);
}

TEST_F(Ip4RouteTest, MemoryShortageLeavesEverythingAsItWas) {
  // Arms a single failure, which the next pool allocation uses up. It has to be set right before
  // the call under test, and the calls after it get memory again.
  TestFirmware::FailNextPoolAllocations(1);
  EXPECT_EQ(Ip4RouteTableCreate(), nullptr);

  TestFirmware::FailNextPoolAllocations(1);
  EXPECT_EQ(Ip4RouteAdd(Table, 0, 0, Ip(10, 0, 0, 1)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Table->RouteCount, 0u);
  EXPECT_TRUE(IsListEmpty(&Table->PrefixLists[0]));

  ASSERT_EQ(Ip4RouteAdd(Table, 0, 0, Ip(10, 0, 0, 1)), EFI_SUCCESS);
  TestFirmware::FailNextPoolAllocations(1);
  // Null stands for a failed allocation here as well as for no match; the caller cannot tell them
  // apart from the result.
  EXPECT_EQ(Ip4RouteLookup(Table, Ip(8, 8, 8, 8), 0), nullptr);
  EXPECT_EQ(CachedLines(Table), 0u);
  IP4_ROUTE *Route = Ip4RouteFindLongest(Table, Ip(8, 8, 8, 8));
  ASSERT_NE(Route, nullptr);
  // The list and the caller make 2; a reference left behind by the failed lookup would make it 3.
  EXPECT_EQ(Route->RefCnt, 2) << "the failed lookup gave its route reference back";
  Ip4RouteRelease(Route);

  // A dummy non-null pointer that is never followed. Together with the 7 below it shows that a
  // failed export resets both outputs and does not leave them as they were.
  EFI_IP4_ROUTE_TABLE *Entries = reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(std::uintptr_t{1});
  UINT32 Count = 7;
  TestFirmware::FailNextPoolAllocations(1);
  EXPECT_EQ(Ip4RouteTableExport(Table, &Entries, &Count), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Entries, nullptr);
  EXPECT_EQ(Count, 0u);
}

TEST_F(Ip4RouteTest, ExportListsRoutesInLookupOrderInNetworkOrder) {
  EFI_IP4_ROUTE_TABLE *Entries = nullptr;
  UINT32 Count = 99;
  // An empty table is a success with a null array and a count of 0, so there is nothing to free.
  ASSERT_EQ(Ip4RouteTableExport(Table, &Entries, &Count), EFI_SUCCESS);
  EXPECT_EQ(Entries, nullptr);
  EXPECT_EQ(Count, 0u);
  ASSERT_EQ(Ip4RouteTableExport(nullptr, &Entries, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 0u);

  IP4_ROUTING_TABLE *Default = NewTable();
  Chain(Table, Default);
  ASSERT_EQ(Ip4RouteAdd(Default, 0, 0, Ip(192, 168, 1, 1)), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Default, Ip(192, 168, 1, 20), Ip(255, 255, 255, 0), 0), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 1, 2, 3), Ip(255, 255, 0, 0), 0), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(172, 16, 0, 0), Ip(255, 255, 255, 0), Ip(10, 1, 0, 1)), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(172, 17, 0, 0), Ip(255, 255, 255, 0), Ip(10, 1, 0, 2)), EFI_SUCCESS);

  // Holding the addresses as single bytes in network order keeps the comparison independent of the
  // host's byte order.
  struct Row {
    UINT8 Subnet[4], Mask[4], Gateway[4];
  };
  const Row Expected[] = {
      {{172, 17, 0, 0}, {255, 255, 255, 0}, {10, 1, 0, 2}}, // /24s: the child's, newest first
      {{172, 16, 0, 0}, {255, 255, 255, 0}, {10, 1, 0, 1}}, //
      {{192, 168, 1, 0}, {255, 255, 255, 0}, {0, 0, 0, 0}}, // then the Next table's, subnet masked
      {{10, 1, 0, 0}, {255, 255, 0, 0}, {0, 0, 0, 0}},      // /16
      {{0, 0, 0, 0}, {0, 0, 0, 0}, {192, 168, 1, 1}},       // default
  };
  ASSERT_EQ(Ip4RouteTableExport(Table, &Entries, &Count), EFI_SUCCESS);
  // Fatal on purpose: the loop below indexes Expected up to Count, so a larger count would read
  // past its end.
  ASSERT_EQ(Count, std::size(Expected));
  ASSERT_NE(Entries, nullptr);
  for (UINTN Index = 0; Index < Count; Index++) {
    SCOPED_TRACE(Index);
    for (UINTN Byte = 0; Byte < 4; Byte++) {
      EXPECT_EQ(Entries[Index].SubnetAddress.Addr[Byte], Expected[Index].Subnet[Byte]);
      EXPECT_EQ(Entries[Index].SubnetMask.Addr[Byte], Expected[Index].Mask[Byte]);
      EXPECT_EQ(Entries[Index].GatewayAddress.Addr[Byte], Expected[Index].Gateway[Byte]);
    }
  }
  // The exported array belongs to the caller; left unfreed, it would fail the pool check in
  // TearDown.
  FreePool(Entries);

  // The service's own table alone, as the interface information shows it.
  EXPECT_EQ(Ip4RouteExportCount(Table, FALSE), 3u);
  EXPECT_EQ(Ip4RouteExportCount(Default, TRUE), 2u);
  EFI_IP4_ROUTE_TABLE Own[2];
  Ip4RouteExportFill(Default, TRUE, Own);
  EXPECT_EQ(Own[0].SubnetAddress.Addr[2], 1);
  EXPECT_EQ(Own[1].GatewayAddress.Addr[3], 1);
  ReleaseNext(Table);
}

} // namespace
