// The item map and its refills, the list helpers with the repeated passes of NetListDestroyEntries, handle
// buffers, the prefix masks and address classes, and the random seed.
#include "NetBufferFixture.h"

#include <Library/BaseMemoryLib.h>
#include <Library/NetLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace NetTest;

namespace {

// Checks the network library's item map, list helpers, handle search, IPv4 address helpers and
// random seed. Map tests watch the number of outstanding pool allocations, so refills, reuse and
// leaks show up as numbers. List tests keep values in heap nodes and let DestroyCallback change
// the list in the middle of a walk, logging visits in DESTROY_CONTEXT. Seed tests replace the
// clock and the counter in the firmware tables. The fixtures' TearDown frees what a test leaves
// behind or restores the saved services.
class NetItemMapTest : public ::testing::Test {
protected:
  void SetUp() override {
    PoolAtStart = TestFirmware::OutstandingPool();
    NetItemMapInit(&Map);
  }
  // Runs after each map test, which makes every one of them a leak check too: cleaning has to free
  // the used and the recycled entries alike to get back to the starting count.
  void TearDown() override {
    NetItemMapClean(&Map);
    EXPECT_EQ(Map.Count, 0u);
    EXPECT_TRUE(IsListEmpty(&Map.Used));
    EXPECT_TRUE(IsListEmpty(&Map.Recycled));
    EXPECT_EQ(TestFirmware::OutstandingPool(), PoolAtStart);
  }
  // Counts used and recycled entries together, so removing an entry does not lower it.
  UINTN Allocated() const { return TestFirmware::OutstandingPool() - PoolAtStart; }
  // Makes distinct non-null pointers that are only compared, never followed: Key(30) is 0x101E.
  static VOID *Key(UINTN N) { return reinterpret_cast<VOID *>(0x1000 + N); }

  NET_ITEM_MAP Map;
  UINTN PoolAtStart = 0;
};

TEST_F(NetItemMapTest, RefillsInBatchesAndReusesRemovedEntries) {
  EXPECT_TRUE(NetItemMapIsEmpty(&Map));
  ASSERT_EQ(NetItemMapAppend(&Map, Key(0), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Allocated(), 64u);
  // Key(0) took one of the first 64 entries. Keys 1 to 63 use up the rest and Key(64) forces the
  // second refill, which leaves 63 spare.
  for (UINTN N = 1; N < 65; N++) {
    ASSERT_EQ(NetItemMapAppend(&Map, Key(N), Key(N + 500)), EFI_SUCCESS);
  }
  EXPECT_EQ(Map.Count, 65u);
  EXPECT_EQ(Allocated(), 128u) << "two refills of 64";

  NET_ITEM *Item = NetItemMapFind(&Map, Key(30));
  ASSERT_NE(Item, nullptr);
  VOID *Value = nullptr;
  EXPECT_EQ(NetItemMapRemove(&Map, Item, &Value), Key(30));
  EXPECT_EQ(Value, Key(530));
  EXPECT_FALSE(NetItemInMap(&Map, Item));
  EXPECT_EQ(NetItemMapFind(&Map, Key(30)), nullptr);

  // The most recently freed entry is the next one handed out.
  for (UINTN N = 65; N < 128; N++) {
    ASSERT_EQ(NetItemMapAppend(&Map, Key(N), nullptr), EFI_SUCCESS);
    if (N == 65) {
      EXPECT_EQ(NetItemMapFind(&Map, Key(65)), Item);
    }
  }
  // The loop's 63 appends took all but one of the 64 spare entries (63 from the refill and the
  // removed one). Key(128) uses the last and Key(129) brings the third batch.
  EXPECT_EQ(Map.Count, 127u);
  EXPECT_EQ(Allocated(), 128u);
  ASSERT_EQ(NetItemMapAppend(&Map, Key(128), nullptr), EFI_SUCCESS);
  ASSERT_EQ(NetItemMapAppend(&Map, Key(129), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Allocated(), 192u);

  // Oldest first.
  EXPECT_EQ(NetItemMapTakeFirst(&Map, &Value), Key(0));
  EXPECT_EQ(Value, nullptr);
  EXPECT_EQ(NetItemMapTakeFirst(&Map, nullptr), Key(1));
  EXPECT_EQ(Map.Count, 127u);
}

// Equal keys are allowed and entries stay in the order they were added, so a search from the front
// meets the older one first. Removing it uncovers the newer one.
TEST_F(NetItemMapTest, FindReturnsTheOlderOfTwoEqualKeys) {
  ASSERT_EQ(NetItemMapAppend(&Map, Key(1), Key(10)), EFI_SUCCESS);
  ASSERT_EQ(NetItemMapAppend(&Map, Key(2), Key(20)), EFI_SUCCESS);
  ASSERT_EQ(NetItemMapAppend(&Map, Key(1), Key(11)), EFI_SUCCESS);
  NET_ITEM *Item = NetItemMapFind(&Map, Key(1));
  ASSERT_NE(Item, nullptr);
  EXPECT_EQ(Item->Value, Key(10));
  NetItemMapRemove(&Map, Item, nullptr);
  Item = NetItemMapFind(&Map, Key(1));
  ASSERT_NE(Item, nullptr);
  EXPECT_EQ(Item->Value, Key(11));
  EXPECT_EQ(NetItemMapFind(&Map, Key(3)), nullptr);
}

TEST_F(NetItemMapTest, AppendWithoutMemoryLeavesTheMapAlone) {
  TestFirmware::FailNextPoolAllocations(1);
  EXPECT_EQ(NetItemMapAppend(&Map, Key(1), nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(NetItemMapIsEmpty(&Map));
  EXPECT_TRUE(IsListEmpty(&Map.Used));
  EXPECT_TRUE(IsListEmpty(&Map.Recycled));

  // A refill cut short by memory still serves with what it got.
  {
    // The third allocation fails, so the refill yields two entries: one is used at once and the
    // other serves Key(2). Only Key(3) needs another refill, giving 2 + 64 = 66.
    PoolFailure Failure(3);
    ASSERT_EQ(NetItemMapAppend(&Map, Key(1), nullptr), EFI_SUCCESS);
  }
  EXPECT_EQ(Allocated(), 2u);
  ASSERT_EQ(NetItemMapAppend(&Map, Key(2), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Allocated(), 2u);
  ASSERT_EQ(NetItemMapAppend(&Map, Key(3), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Allocated(), 66u);
  EXPECT_EQ(Map.Count, 3u);
}

struct FOR_EACH_LOG {
  std::vector<VOID *> Visited;
  VOID *AbortAt = nullptr;
  bool RemoveCurrent = false;
};

EFI_STATUS EFIAPI VisitItem(NET_ITEM_MAP *Map, NET_ITEM *Item, VOID *Arg) {
  auto *Log = static_cast<FOR_EACH_LOG *>(Arg);
  Log->Visited.push_back(Item->Key);
  if (Item->Key == Log->AbortAt) {
    return EFI_ABORTED;
  }
  if (Log->RemoveCurrent) {
    // The entry leaves the used list here, so the walk must have fetched its successor before
    // calling back.
    NetItemMapRemove(Map, Item, nullptr);
  }
  return EFI_SUCCESS;
}

TEST_F(NetItemMapTest, ForEachVisitsInOrderAndStopsAtAnError) {
  FOR_EACH_LOG Log;
  EXPECT_EQ(NetItemMapForEach(&Map, VisitItem, &Log), EFI_SUCCESS);
  EXPECT_TRUE(Log.Visited.empty());
  for (UINTN N = 1; N <= 4; N++) {
    ASSERT_EQ(NetItemMapAppend(&Map, Key(N), nullptr), EFI_SUCCESS);
  }
  Log.AbortAt = Key(2);
  EXPECT_EQ(NetItemMapForEach(&Map, VisitItem, &Log), EFI_ABORTED);
  EXPECT_EQ(Log.Visited, (std::vector<VOID *>{Key(1), Key(2)}));

  // Removing the entry being visited still reaches every entry once.
  FOR_EACH_LOG Removing;
  Removing.RemoveCurrent = true;
  EXPECT_EQ(NetItemMapForEach(&Map, VisitItem, &Removing), EFI_SUCCESS);
  EXPECT_EQ(Removing.Visited, (std::vector<VOID *>{Key(1), Key(2), Key(3), Key(4)}));
  EXPECT_TRUE(NetItemMapIsEmpty(&Map));
}

//
// Lists.
//
struct NODE {
  // BASE_CR subtracts this member's offset to get from a link back to its NODE.
  LIST_ENTRY Link;
  int Value;
};

// A list of heap nodes (so that ASan sees a visit of a node the callback freed).
class NetListTest : public ::testing::Test {
protected:
  void SetUp() override { InitializeListHead(&List); }
  // Leaves the list empty but usable, so a test can call it between cases and gtest can call it
  // again at the end.
  void TearDown() override {
    while (!IsListEmpty(&List)) {
      delete BASE_CR(NetListTakeFirst(&List), NODE, Link);
    }
  }
  void Fill(int Count) {
    for (int I = 0; I < Count; I++) {
      InsertTailList(&List, &(new NODE{{}, I})->Link);
    }
  }
  std::vector<int> Values() const {
    std::vector<int> Out;
    // The head is a bare LIST_ENTRY without a NODE around it, so the walk must stop there before
    // BASE_CR is applied.
    for (LIST_ENTRY *Entry = List.ForwardLink; Entry != &List; Entry = Entry->ForwardLink) {
      Out.push_back(BASE_CR(Entry, NODE, Link)->Value);
    }
    return Out;
  }

  LIST_ENTRY List;
};

TEST_F(NetListTest, TakeFirstAndInsertBefore) {
  EXPECT_EQ(NetListTakeFirst(&List), nullptr);
  Fill(2);
  NODE *Extra = new NODE{{}, 7};
  NetListInsertBefore(List.BackLink, &Extra->Link);
  EXPECT_EQ(Values(), (std::vector<int>{0, 7, 1}));
  NODE *Tail = new NODE{{}, 9};
  // The head's predecessor is the tail, so inserting before the head appends.
  NetListInsertBefore(&List, &Tail->Link);
  EXPECT_EQ(Values(), (std::vector<int>{0, 7, 1, 9}));
  LIST_ENTRY *First = NetListTakeFirst(&List);
  EXPECT_EQ(BASE_CR(First, NODE, Link)->Value, 0);
  delete BASE_CR(First, NODE, Link);
  EXPECT_EQ(Values(), (std::vector<int>{7, 1, 9}));
}

struct DESTROY_CONTEXT {
  LIST_ENTRY *List;
  std::map<int, int> Visits;
  // What the callback does with the entry it is called for.
  enum { Keep, RemoveSelf, RemoveNext, RemoveOddValues, FailOnSecondPass } Action;
  int FailValue = -1;
};

EFI_STATUS EFIAPI DestroyCallback(LIST_ENTRY *Entry, VOID *Context) {
  auto *Destroy = static_cast<DESTROY_CONTEXT *>(Context);
  NODE *Node = BASE_CR(Entry, NODE, Link);
  // Counted before the switch, because RemoveSelf and RemoveOddValues free the node.
  const int Visit = ++Destroy->Visits[Node->Value];
  switch (Destroy->Action) {
  case DESTROY_CONTEXT::Keep:
    break;
  case DESTROY_CONTEXT::RemoveSelf:
    RemoveEntryList(Entry);
    delete Node;
    break;
  case DESTROY_CONTEXT::RemoveNext:
    // Kept itself, its successor goes.
    if (Entry->ForwardLink != Destroy->List) {
      LIST_ENTRY *Next = Entry->ForwardLink;
      RemoveEntryList(Next);
      delete BASE_CR(Next, NODE, Link);
    }
    break;
  case DESTROY_CONTEXT::RemoveOddValues:
    if (Node->Value % 2 != 0) {
      RemoveEntryList(Entry);
      delete Node;
    }
    break;
  case DESTROY_CONTEXT::FailOnSecondPass:
    if (Node->Value == Destroy->FailValue && Visit == 2) {
      return EFI_ACCESS_DENIED;
    }
    break;
  }
  return EFI_SUCCESS;
}

TEST_F(NetListTest, DestroyEntriesRunsPassesUntilTheLengthHolds) {
  struct {
    const char *Name;
    int Count;
    decltype(DESTROY_CONTEXT::Keep) Action;
    UINTN Remaining;
    std::vector<int> Left;
    // Expected visits per value. For "remove odd" the walk sees 0 and 1, restarts and sees 0, 2
    // and 3, restarts and sees 0, 2 and 4. The list now holds three entries, and a further pass
    // over them confirms that length. In total 0 is seen four times, 2 three times and 4 twice.
    std::map<int, int> Visits;
  } const Cases[] = {
      // Nothing removed: every entry is seen on two passes.
      {"keep", 4, DESTROY_CONTEXT::Keep, 4, {0, 1, 2, 3}, {{0, 2}, {1, 2}, {2, 2}, {3, 2}}},
      // Each removal restarts the pass at the first entry; one pass empties the list.
      {"remove self", 4, DESTROY_CONTEXT::RemoveSelf, 0, {}, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      // A removal restarts the pass, so kept entries ahead of it are seen again; then one more whole pass.
      {"remove odd", 5, DESTROY_CONTEXT::RemoveOddValues, 3, {0, 2, 4},
       {{0, 4}, {1, 1}, {2, 3}, {3, 1}, {4, 2}}},
      // The callback removes other entries: passes over 8, 4, 2 and 1 entries, then one that changes nothing.
      // An entry removed before its turn in a pass is never visited again.
      {"remove next", 8, DESTROY_CONTEXT::RemoveNext, 1, {0}, {{0, 4}, {2, 1}, {4, 2}, {6, 1}}},
      {"empty list", 0, DESTROY_CONTEXT::Keep, 0, {}, {}},
  };
  for (const auto &Case : Cases) {
    Fill(Case.Count);
    DESTROY_CONTEXT Context{&List, {}, Case.Action};
    // A value no case expects, so the empty list also proves that 0 is written.
    UINTN Remaining = 99;
    EXPECT_EQ(NetListDestroyEntries(&List, DestroyCallback, &Context, &Remaining), EFI_SUCCESS) << Case.Name;
    EXPECT_EQ(Remaining, Case.Remaining) << Case.Name;
    EXPECT_EQ(Values(), Case.Left) << Case.Name;
    EXPECT_EQ(Context.Visits, Case.Visits) << Case.Name;
    TearDown();
  }
}

TEST_F(NetListTest, DestroyEntriesReturnsTheFirstError) {
  Fill(3);
  // The first pass visits 0, 1 and 2 and a second one follows: 0 is seen again, 1 fails on its
  // second visit, and 2 is not reached twice. Nothing was removed, so the list is whole.
  DESTROY_CONTEXT Context{&List, {}, DESTROY_CONTEXT::FailOnSecondPass, 1};
  EXPECT_EQ(NetListDestroyEntries(&List, DestroyCallback, &Context, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(Context.Visits, (std::map<int, int>{{0, 2}, {1, 2}, {2, 1}}));
  EXPECT_EQ(Values(), (std::vector<int>{0, 1, 2}));

  EXPECT_EQ(NetListDestroyEntries(nullptr, DestroyCallback, &Context, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NetListDestroyEntries(&List, nullptr, &Context, nullptr), EFI_INVALID_PARAMETER);
}

TEST(NetHandleTest, HandleInBuffer) {
  int A, B, C;
  EFI_HANDLE Handles[] = {&A, &B};
  EXPECT_TRUE(NetHandleInBuffer(&A, 2, Handles));
  EXPECT_TRUE(NetHandleInBuffer(&B, 2, Handles));
  EXPECT_FALSE(NetHandleInBuffer(&B, 1, Handles));
  EXPECT_FALSE(NetHandleInBuffer(&C, 2, Handles));
  EXPECT_FALSE(NetHandleInBuffer(&A, 0, Handles));
  EXPECT_FALSE(NetHandleInBuffer(&A, 2, nullptr));
}

//
// Addresses.
//
constexpr IP4_ADDR Ip(UINT8 A, UINT8 B, UINT8 C, UINT8 D) {
  // The casts come before the shifts because a UINT8 promotes to int, where 192 << 24 does not
  // fit. The result is in host order: Ip(192, 168, 1, 2) is 0xC0A80102.
  return (static_cast<IP4_ADDR>(A) << 24) | (static_cast<IP4_ADDR>(B) << 16) | (static_cast<IP4_ADDR>(C) << 8) | D;
}

TEST(NetAddressTest, PrefixMasks) {
  for (UINTN Length = 0; Length <= IP4_MASK_MAX; Length++) {
    const IP4_ADDR Mask = Length == 0 ? 0 : static_cast<IP4_ADDR>(0xFFFFFFFFull << (32 - Length));
    EXPECT_EQ(Ip4PrefixMasks[Length], Mask) << Length;
    EXPECT_EQ(NetPrefixLength(Mask), Length) << Length;
  }
  // IP4_MASK_NUM is the answer for a mask whose one bits do not run unbroken from the top. These
  // have a hole in the middle, a lone low bit, a gap just before the last bit, or a clear top bit.
  const IP4_ADDR NotPrefixes[] = {Ip(255, 0, 255, 0), 0x00000001, 0xFFFFFFFD, 0x7FFFFFFF, Ip(255, 255, 255, 1)};
  for (IP4_ADDR Mask : NotPrefixes) {
    EXPECT_EQ(NetPrefixLength(Mask), IP4_MASK_NUM) << std::hex << Mask;
  }
}

TEST(NetAddressTest, AddressClasses) {
  struct {
    IP4_ADDR Address;
    INTN Class;
  } const Cases[] = {
      {Ip(0, 0, 0, 0), NetAddressClassA},         {Ip(10, 1, 2, 3), NetAddressClassA},
      {Ip(127, 255, 255, 255), NetAddressClassA}, {Ip(128, 0, 0, 0), NetAddressClassB},
      {Ip(191, 255, 255, 255), NetAddressClassB}, {Ip(192, 0, 0, 0), NetAddressClassC},
      {Ip(223, 255, 255, 255), NetAddressClassC}, {Ip(224, 0, 0, 1), NetAddressClassD},
      {Ip(239, 255, 255, 255), NetAddressClassD}, {Ip(240, 0, 0, 0), NetAddressClassE},
      {Ip(255, 255, 255, 255), NetAddressClassE},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(NetAddressClass(Case.Address), Case.Class) << std::hex << Case.Address;
  }
}

TEST(NetAddressTest, UnicastAddresses) {
  struct {
    IP4_ADDR Address;
    IP4_ADDR Mask;
    BOOLEAN Unicast;
  } const Cases[] = {
      {Ip(192, 168, 1, 255), 0, FALSE},                    // classful broadcast
      {Ip(192, 168, 1, 255), Ip(255, 255, 0, 0), TRUE},    // a host inside a /16
      {Ip(192, 168, 1, 0), 0, FALSE},                      // classful network
      {Ip(192, 168, 1, 10), 0, TRUE},
      {Ip(10, 0, 0, 0), 0, FALSE},                         // class A network
      {Ip(10, 255, 255, 255), 0, FALSE},                   // class A broadcast
      {Ip(10, 0, 0, 255), 0, TRUE},
      {Ip(172, 16, 255, 255), 0, FALSE},                   // class B broadcast
      {Ip(172, 16, 1, 0), 0, TRUE},
      {Ip(172, 16, 1, 0), Ip(255, 255, 255, 0), FALSE},    // subnet network
      {Ip(0, 0, 0, 0), 0, FALSE},
      {Ip(0, 0, 0, 0), Ip(255, 0, 0, 0), FALSE},
      {Ip(224, 0, 0, 1), 0, FALSE},                        // multicast
      {Ip(224, 0, 0, 1), Ip(255, 255, 255, 0), FALSE},
      {Ip(240, 0, 0, 1), 0, FALSE},                        // class E
      {Ip(192, 168, 1, 10), 0xFFFFFFFF, FALSE},            // a /32 leaves no host part
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(NetIsUnicastAddress(Case.Address, Case.Mask), Case.Unicast)
        << std::hex << Case.Address << "/" << Case.Mask;
  }
}

// The expected numbers hold on a little-endian machine, where network order is the reverse of host
// order. The last check makes a round trip back to the address's raw 32-bit value.
TEST(NetAddressTest, ByteOrder) {
  EXPECT_EQ(NTOHL(0x0A000001u), 0x0100000Au);
  EXPECT_EQ(HTONS(0x1234), 0x3412);
  const EFI_IPv4_ADDRESS Address = {{192, 168, 1, 2}};
  EXPECT_EQ(EFI_NTOHL(Address), Ip(192, 168, 1, 2));
  EXPECT_EQ(HTONL(EFI_NTOHL(Address)), EFI_IP4(Address));
}

//
// The random seed.
//
EFI_TIME gFakeTime;
EFI_STATUS gFakeTimeStatus;
UINT64 gFakeCount;

EFI_STATUS EFIAPI FakeGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  // The test fills the record with junk on failure, so a seed that used it without looking at the
  // status would come out wrong.
  if (EFI_ERROR(gFakeTimeStatus)) {
    // A failing clock may still have scribbled over the record.
    SetMem(Time, sizeof(*Time), 0xA5);
    return gFakeTimeStatus;
  }
  *Time = gFakeTime;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeGetNextMonotonicCount(UINT64 *Count) {
  *Count = gFakeCount;
  return EFI_SUCCESS;
}

class NetRandomSeedTest : public ::testing::Test {
protected:
  // The clock lives in the runtime services table and the counter in the boot services table, so
  // both are patched and saved. Clearing the record first keeps the fields not set below at zero.
  void SetUp() override {
    SavedGetTime = gRT->GetTime;
    SavedCount = gBS->GetNextMonotonicCount;
    gRT->GetTime = FakeGetTime;
    gBS->GetNextMonotonicCount = FakeGetNextMonotonicCount;
    gFakeTime = {};
    gFakeTime.Year = 2024;
    gFakeTime.Month = 6;
    gFakeTime.Day = 17;
    gFakeTime.Hour = 5;
    gFakeTime.Minute = 42;
    gFakeTime.Second = 9;
    gFakeTime.Nanosecond = 123456789;
    gFakeTimeStatus = EFI_SUCCESS;
    // Has a bit above the low 32, which must not reach the seed; only the 7 is added.
    gFakeCount = 0x100000007ull;
  }
  void TearDown() override {
    gRT->GetTime = SavedGetTime;
    gBS->GetNextMonotonicCount = SavedCount;
  }
  EFI_GET_TIME SavedGetTime = nullptr;
  EFI_GET_NEXT_MONOTONIC_COUNT SavedCount = nullptr;
};

TEST_F(NetRandomSeedTest, MixesTheClockAndTheMonotonicCount) {
  // ((~5 & 0xFF) << 24 | 17 << 16 | 42 << 8 | 9) ^ 123456789 ^ (2024 << 7), plus the count's low 32 bits.
  EXPECT_EQ(NetRandomSeed(), 0xFD49131Cu + 7);
  // Adding 0xFFFFFFFF modulo 2^32 is the same as subtracting 1, hence a last digit of B where the
  // mixed clock value ends in C.
  gFakeCount = 0xFFFFFFFFull;
  EXPECT_EQ(NetRandomSeed(), 0xFD49131Bu) << "32-bit wrap-around";
  gFakeTime.Hour = 0xFF;
  gFakeCount = 0;
  // The complement of 0xFF has a zero low byte, so the hour adds nothing and the top byte is 0x07,
  // from the nanoseconds alone.
  EXPECT_EQ(NetRandomSeed() >> 24, ((0x11u << 16 | 42u << 8 | 9u) ^ 123456789u ^ (2024u << 7)) >> 24)
      << "only the complement's low byte reaches the top";
}

TEST_F(NetRandomSeedTest, AFailingClockCountsAsZero) {
  gFakeTimeStatus = EFI_DEVICE_ERROR;
  gFakeCount = 0x1234;
  // With every time field zero only the hour's complement is left, 0xFF in the top byte, and the
  // count is still added: 0xFF001234.
  EXPECT_EQ(NetRandomSeed(), 0xFF000000u + 0x1234);
}

} // namespace
