// The system-memory region list: which resource HOBs count and how touching ranges merge.
#include "CoreFixture.h"
#include "KestrelHelper.h"
#include "KestrelTestHobs.h"

#include <Library/MemoryAllocationLib.h>

#include <cstring>

namespace {

using KestrelTest::HOB_SPEC;
using KestrelTest::MakeHobList;

using RANGES = std::vector<std::pair<UINT64, UINT64>>; // start, end

// Flattens the list in link order without sorting, so comparing the result with an expected vector
// checks the order of the regions as well as their bounds. Ends are exclusive: start 0x1000 with
// length 0x1000 gives {0x1000, 0x2000}.
RANGES Ranges(const LIST_ENTRY *List) {
  RANGES Result;
  for (LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    const SYSTEM_MEMORY_REGION *Region = BASE_CR(Link, SYSTEM_MEMORY_REGION, Link);
    Result.emplace_back(Region->PhysicalStart, Region->PhysicalStart + Region->ResourceLength);
  }
  return Result;
}

class KestrelMemoryRegionTest : public CoreFixture {
protected:
  // The tests point this global at vectors that are local to them, so it is cleared here before
  // anything in the core's own teardown could follow it.
  void TearDown() override {
    gKestrelHobList = nullptr;
    CoreFixture::TearDown();
  }
};

constexpr UINT16 Resource = EFI_HOB_TYPE_RESOURCE_DESCRIPTOR;
constexpr UINT32 Ram = EFI_RESOURCE_SYSTEM_MEMORY;

// Expected is compared in list order, not address order, so a case also fixes where a region ends
// up after a merge.
struct REGION_CASE {
  const char *Name;
  std::vector<HOB_SPEC> Hobs;
  EFI_STATUS Status;
  RANGES Expected;
};

TEST_F(KestrelMemoryRegionTest, CollectsAndMergesSystemMemory) {
  // The first two cases differ on purpose: with no resource descriptor the status is
  // EFI_NOT_FOUND, while descriptors of other kinds give success and an empty list. In the gap
  // case 0x2000-0x3000 touches a region on both sides, so one HOB has to join three ranges into
  // 0x1000-0x4000.
  const REGION_CASE Cases[] = {
      {"no resource descriptor", {{EFI_HOB_TYPE_CPU, 0, 0, 0}}, EFI_NOT_FOUND, {}},
      {"only I/O and reserved ranges",
       {{Resource, EFI_RESOURCE_MEMORY_MAPPED_IO, 0x1000, 0x1000},
        {Resource, EFI_RESOURCE_MEMORY_RESERVED, 0x2000, 0x1000}},
       EFI_SUCCESS,
       {}},
      {"descending and touching",
       {{Resource, Ram, 0x2000, 0x1000}, {Resource, Ram, 0x1000, 0x1000}},
       EFI_SUCCESS,
       {{0x1000, 0x3000}}},
      {"a HOB that closes a gap",
       {{Resource, Ram, 0x1000, 0x1000}, {Resource, Ram, 0x3000, 0x1000}, {Resource, Ram, 0x2000, 0x1000}},
       EFI_SUCCESS,
       {{0x1000, 0x4000}}},
      {"gaps stay, in HOB order",
       {{Resource, Ram, 0x5000, 0x1000}, {Resource, Ram, 0x1000, 0x1000}},
       EFI_SUCCESS,
       {{0x5000, 0x6000}, {0x1000, 0x2000}}},
      // A region that grows is moved to the tail.
      {"a grown region goes last",
       {{Resource, Ram, 0x1000, 0x1000}, {Resource, Ram, 0x8000, 0x1000}, {Resource, Ram, 0x2000, 0x1000}},
       EFI_SUCCESS,
       {{0x8000, 0x9000}, {0x1000, 0x3000}}},
      {"other resources do not bridge",
       {{Resource, Ram, 0x1000, 0x1000},
        {Resource, EFI_RESOURCE_MEMORY_RESERVED, 0x2000, 0x1000},
        {Resource, Ram, 0x3000, 0x1000}},
       EFI_SUCCESS,
       {{0x1000, 0x2000}, {0x3000, 0x4000}}},
      {"other HOB types are skipped",
       {{EFI_HOB_TYPE_CPU, 0, 0, 0}, {Resource, Ram, 0x40000000, 0x20000000}, {EFI_HOB_TYPE_CPU, 0, 0, 0}},
       EFI_SUCCESS,
       {{0x40000000, 0x60000000}}},
      // A HOB whose length cannot be stepped over ends the walk instead of looping or running off the list.
      {"a malformed HOB ends the walk",
       {{Resource, Ram, 0x1000, 0x1000}, {Resource, Ram, 0x2000, 0x1000, 1}},
       EFI_SUCCESS,
       {{0x1000, 0x2000}}},
  };
  for (const REGION_CASE &Case : Cases) {
    std::vector<UINT64> Hobs = MakeHobList(Case.Hobs);
    // The global only borrows the vector's storage, so Hobs has to stay alive and unchanged while
    // the regions are collected.
    gKestrelHobList = Hobs.data();
    // Left uninitialised on purpose: collecting must set up the head itself, even when it returns
    // an error, because the list is walked right after either outcome.
    LIST_ENTRY List;
    EXPECT_EQ(KestrelCollectMemoryRegions(&List), Case.Status) << Case.Name;
    EXPECT_EQ(Ranges(&List), Case.Expected) << Case.Name;
    // Starting from the maximum makes the expected result for an empty list MAX_UINT64. With
    // regions the lowest start counts, not the first: {0x5000, 0x1000} in list order gives 0x1000.
    UINT64 Lowest = MAX_UINT64;
    for (const auto &Range : Case.Expected) {
      Lowest = std::min(Lowest, Range.first);
    }
    EXPECT_EQ(KestrelLowestMemoryAddress(&List), Lowest) << Case.Name;
    KestrelFreeMemoryRegions(&List);
    // Freeing must leave a valid empty head, not just release the records.
    EXPECT_TRUE(IsListEmpty(&List));
  }
}

TEST_F(KestrelMemoryRegionTest, WithoutAHobListThereIsNoMemory) {
  gKestrelHobList = nullptr;
  LIST_ENTRY List;
  EXPECT_EQ(KestrelCollectMemoryRegions(&List), EFI_NOT_FOUND);
  EXPECT_TRUE(IsListEmpty(&List));
}

TEST_F(KestrelMemoryRegionTest, TheCoresHobListDescribesItsRam) {
  // Here the list is the one the hosted core itself provides, not one built by MakeHobList.
  ASSERT_EQ(KestrelHobListConstructor(FirmwareImage, St), EFI_SUCCESS);
  LIST_ENTRY List;
  EXPECT_EQ(KestrelCollectMemoryRegions(&List), EFI_SUCCESS);
  EXPECT_EQ(KestrelLowestMemoryAddress(&List), HOSTED_RAM_BASE);
  KestrelFreeMemoryRegions(&List);
}

TEST_F(KestrelMemoryRegionTest, ARecordThatCannotBeHadLeavesTheListAsItWas) {
  LIST_ENTRY List;
  InitializeListHead(&List);
  EFI_HOB_RESOURCE_DESCRIPTOR Hob = {};
  Hob.PhysicalStart = 0x1000;
  Hob.ResourceLength = 0x1000;
  ASSERT_EQ(KestrelAddMemoryRegion(&List, &Hob), EFI_SUCCESS);
  Hob.PhysicalStart = 0x8000;
  // Arms a failure of the next pool allocation. The new range does not touch 0x1000-0x2000, so it
  // needs a record of its own.
  HostedFailPoolAllocations(1);
  EXPECT_EQ(KestrelAddMemoryRegion(&List, &Hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Ranges(&List), (RANGES{{0x1000, 0x2000}}));
  // Joining needs no new record.
  Hob.PhysicalStart = 0x2000;
  // If joining did allocate, this armed failure would turn the success below into an error. As
  // nothing uses it up, it has to be disarmed by hand afterwards.
  HostedFailPoolAllocations(1);
  EXPECT_EQ(KestrelAddMemoryRegion(&List, &Hob), EFI_SUCCESS);
  HostedFailPoolAllocations(0);
  EXPECT_EQ(Ranges(&List), (RANGES{{0x1000, 0x3000}}));

  // The walk stops at a record that cannot be had and says so.
  std::vector<UINT64> Hobs = MakeHobList({{Resource, Ram, 0x1000, 0x1000}, {Resource, Ram, 0x8000, 0x1000}});
  gKestrelHobList = Hobs.data();
  // The records must go before the head is used again, since collecting initialises the head and
  // would lose them.
  KestrelFreeMemoryRegions(&List);
  // The first record already fails, so nothing precedes it and the list must end up empty.
  HostedFailPoolAllocations(1);
  EXPECT_EQ(KestrelCollectMemoryRegions(&List), EFI_OUT_OF_RESOURCES);
  HostedFailPoolAllocations(0);
  EXPECT_TRUE(IsListEmpty(&List));
}

// Without regions the lowest address is the top of the space; what the loader adds to it stays there.
TEST(KestrelMemoryAddress, SumsFromTheBaseSaturate) {
  struct CASE {
    UINT64 Base;
    UINT64 Offset;
    UINT64 Expected;
  } Cases[] = {
      {0x40000000, 0x80000, 0x40080000},
      {0, 0x08000000, 0x08000000},
      {MAX_UINT64, 0x80000, MAX_UINT64},
      {MAX_UINT64, 0, MAX_UINT64},
      {MAX_UINT64 - 0x1000, 0x1000, MAX_UINT64},
      {MAX_UINT64 - 0x1000, 0x1001, MAX_UINT64},
  };
  // The last two rows sit on either side of the limit: MAX_UINT64 - 0x1000 + 0x1000 is exactly the
  // maximum, and one more would wrap to 0 but has to stay at the maximum.
  for (const CASE &Case : Cases) {
    EXPECT_EQ(KestrelMemoryAddressAdd(Case.Base, Case.Offset), Case.Expected)
        << std::hex << Case.Base << " + " << Case.Offset;
  }
  LIST_ENTRY List;
  InitializeListHead(&List);
  EXPECT_EQ(KestrelMemoryAddressAdd(KestrelLowestMemoryAddress(&List), 0x08000000), MAX_UINT64);
}

} // namespace
