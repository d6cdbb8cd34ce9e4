// The board's pool heap: placement, alignment, first fit, coalescing back to one block, and refusal of
// pointers that are not live blocks.
#include <QemuVirtPool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// 65536 bytes; the block sizes and counts in the tests follow from it.
constexpr UINTN REGION = 64 * 1024;

// Each test gets a new fixture object and so a freshly initialized heap over its own region.
class QemuVirtPoolTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(QemuPoolInitialize(&Heap, Region, REGION), EFI_SUCCESS); }

  // Each live block is filled with a byte derived from its index; a block that overlaps another, or a heap
  // header written into a payload, shows up as a wrong byte.
  void Fill(VOID *Block, UINTN Size, UINT8 Seed) { std::memset(Block, Seed, Size); }
  // A block of size zero counts as intact, since there is no byte to compare.
  bool Intact(CONST VOID *Block, UINTN Size, UINT8 Seed) {
    CONST UINT8 *Bytes = static_cast<CONST UINT8 *>(Block);
    return std::all_of(Bytes, Bytes + Size, [Seed](UINT8 Byte) { return Byte == Seed; });
  }

  alignas(16) UINT8 Region[REGION];
  QEMU_POOL_HEAP Heap;
};

TEST_F(QemuVirtPoolTest, BlocksAreAlignedDisjointAndKeepTheirContents) {
  // Sizes on both sides of the 16-byte steps, a large one among small ones, and zero, which must
  // also get a block of its own.
  const UINTN Sizes[] = {0, 1, 15, 16, 17, 31, 100, 4096, 7};
  std::vector<std::pair<UINT8 *, UINTN>> Blocks;
  for (UINTN Size : Sizes) {
    UINT8 *Block = static_cast<UINT8 *>(QemuPoolAllocate(&Heap, Size));
    ASSERT_NE(Block, nullptr) << Size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Block) % QEMU_POOL_ALIGNMENT, 0u) << Size;
    EXPECT_GE(QemuPoolBlockSize(&Heap, Block), Size);
    EXPECT_GE(Block, Region);
    EXPECT_LE(Block + Size, Region + REGION);
    Fill(Block, Size, static_cast<UINT8>(Blocks.size() + 1));
    Blocks.push_back({Block, Size});
  }
  // The contents are checked only after all allocations, so damage done to an early block by a
  // later one is found.
  for (UINTN Index = 0; Index < Blocks.size(); Index++) {
    EXPECT_TRUE(Intact(Blocks[Index].first, Blocks[Index].second, static_cast<UINT8>(Index + 1))) << Index;
    // Different addresses matter most for the zero-size block, which has no contents to show an
    // overlap.
    for (UINTN Other = Index + 1; Other < Blocks.size(); Other++) {
      EXPECT_NE(Blocks[Index].first, Blocks[Other].first);
    }
  }
  EXPECT_EQ(Heap.BlocksInUse, Blocks.size());
}

TEST_F(QemuVirtPoolTest, FreeingInAnyOrderCoalescesBackToOneBlock) {
  const UINTN Whole = QemuPoolLargestFree(&Heap);
  // Exhaust the heap with equal blocks, then free them forwards, backwards and alternating.
  const std::vector<std::vector<UINTN>> Orders = {{0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {1, 3, 5, 0, 2, 4},
                                                  {2, 3, 1, 4, 0, 5}};
  for (const auto &Order : Orders) {
    std::vector<VOID *> Blocks;
    // Each request is 65536 / 6 - 64 = 10858 bytes. Six take 65148 and leave 388 for headers and
    // rounding, so neither a seventh block nor the 1024 bytes tried below can fit.
    for (VOID *Block; (Block = QemuPoolAllocate(&Heap, REGION / 6 - 64)) != nullptr;) {
      Blocks.push_back(Block);
    }
    ASSERT_EQ(Blocks.size(), 6u);
    EXPECT_EQ(QemuPoolAllocate(&Heap, 1024), nullptr) << "the heap should be nearly full";
    // The orders free blocks next to a free neighbour before, after, on both sides or on neither.
    // In the third, freeing block 2 joins the holes of 1 and 3.
    for (UINTN Index : Order) {
      EXPECT_TRUE(QemuPoolFree(&Heap, Blocks[Index]));
    }
    // Each pass must give the whole heap back, or the next one would not get its six blocks.
    EXPECT_EQ(QemuPoolLargestFree(&Heap), Whole);
    EXPECT_EQ(Heap.BlocksInUse, 0u);
    EXPECT_EQ(Heap.BytesInUse, 0u);
  }
  // The reported largest size must really be available to a single request.
  VOID *All = QemuPoolAllocate(&Heap, Whole);
  EXPECT_NE(All, nullptr);
  EXPECT_TRUE(QemuPoolFree(&Heap, All));
}

TEST_F(QemuVirtPoolTest, FirstFitReusesTheLowestHoleThatIsLargeEnough) {
  // A, B and C stay live so that the two holes cannot merge with each other or with the free tail.
  VOID *A = QemuPoolAllocate(&Heap, 64);
  VOID *Small = QemuPoolAllocate(&Heap, 32);
  VOID *B = QemuPoolAllocate(&Heap, 64);
  VOID *Large = QemuPoolAllocate(&Heap, 256);
  VOID *C = QemuPoolAllocate(&Heap, 64);
  ASSERT_TRUE(A && Small && B && Large && C);
  ASSERT_TRUE(QemuPoolFree(&Heap, Small));
  ASSERT_TRUE(QemuPoolFree(&Heap, Large));
  // Too big for the 32-byte hole: the 256-byte one, not the free tail.
  EXPECT_EQ(QemuPoolAllocate(&Heap, 200), Large);
  // The 32-byte hole lies lowest, so it is taken although the free tail could serve 16 bytes as
  // well.
  EXPECT_EQ(QemuPoolAllocate(&Heap, 16), Small);
}

TEST_F(QemuVirtPoolTest, PointersThatAreNotLiveBlocksChangeNothing) {
  UINT8 *Block = static_cast<UINT8 *>(QemuPoolAllocate(&Heap, 128));
  UINT8 *Other = static_cast<UINT8 *>(QemuPoolAllocate(&Heap, 128));
  ASSERT_TRUE(Block && Other);
  Fill(Other, 128, 0xA5);
  alignas(16) UINT8 Outside[64] = {};
  // Allocated and freed again before the figures are recorded, which gives a pointer that was
  // valid once.
  UINT8 *Freed = static_cast<UINT8 *>(QemuPoolAllocate(&Heap, 48));
  ASSERT_TRUE(QemuPoolFree(&Heap, Freed));
  const UINTN InUse = Heap.BytesInUse;
  const UINTN Largest = QemuPoolLargestFree(&Heap);
  // Null, an aligned and a misaligned address inside a live block, the end of its payload, memory
  // outside the heap, the start of the region, a freed block, and the end of the region.
  VOID *Bad[] = {nullptr, Block + 16, Block + 1, Block + 128, Outside + 16, Region, Freed, Region + REGION};
  for (VOID *Pointer : Bad) {
    EXPECT_FALSE(QemuPoolFree(&Heap, Pointer)) << Pointer;
    EXPECT_EQ(QemuPoolBlockSize(&Heap, Pointer), 0u) << Pointer;
  }
  EXPECT_EQ(Heap.BytesInUse, InUse);
  EXPECT_EQ(QemuPoolLargestFree(&Heap), Largest);
  // The refused calls must not have written into the neighbouring block either.
  EXPECT_TRUE(Intact(Other, 128, 0xA5));
  EXPECT_TRUE(QemuPoolFree(&Heap, Block));
  EXPECT_FALSE(QemuPoolFree(&Heap, Block)) << "a second free of the same block";
  EXPECT_TRUE(QemuPoolFree(&Heap, Other));
}

TEST_F(QemuVirtPoolTest, RequestsBeyondTheHeapFailCleanly) {
  const UINTN Largest = QemuPoolLargestFree(&Heap);
  // Sizes near MAX_UINTN would wrap once a header or rounding is added: MAX_UINTN - 8 plus 16
  // gives 7. Largest + 1 is the smallest request that has to fail.
  const UINTN Sizes[] = {MAX_UINTN, MAX_UINTN - 8, REGION, Largest + 1};
  for (UINTN Size : Sizes) {
    EXPECT_EQ(QemuPoolAllocate(&Heap, Size), nullptr) << Size;
  }
  EXPECT_EQ(QemuPoolLargestFree(&Heap), Largest);
  EXPECT_EQ(Heap.BlocksInUse, 0u);
}

TEST(QemuVirtPoolInitializeTest, RegionsAreAlignedAndTooSmallOnesRefused) {
  alignas(16) static UINT8 Buffer[256];
  QEMU_POOL_HEAP Heap;
  EXPECT_EQ(QemuPoolInitialize(&Heap, Buffer, 16), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QemuPoolInitialize(&Heap, Buffer + 1, 32), EFI_INVALID_PARAMETER); // 17 bytes left once aligned
  EXPECT_EQ(QemuPoolInitialize(nullptr, Buffer, sizeof(Buffer)), EFI_INVALID_PARAMETER);
  // The base moves up 13 bytes, from Buffer + 3 to Buffer + 16, which leaves 240 of the 253 bytes.
  ASSERT_EQ(QemuPoolInitialize(&Heap, Buffer + 3, sizeof(Buffer) - 3), EFI_SUCCESS);
  EXPECT_EQ(Heap.Base, Buffer + 16);
  UINT8 *Block = static_cast<UINT8 *>(QemuPoolAllocate(&Heap, 1));
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Block) % QEMU_POOL_ALIGNMENT, 0u);
  // The block size may be more than the one byte asked for, but it must still end inside the
  // buffer.
  EXPECT_LE(Block + QemuPoolBlockSize(&Heap, Block), Buffer + sizeof(Buffer));
}

// Random traffic against a record of what is live: contents survive every operation, and once everything is
// freed the heap is one block again.
TEST_F(QemuVirtPoolTest, RandomTrafficKeepsBlocksIntactAndEndsWhole) {
  const UINTN Whole = QemuPoolLargestFree(&Heap);
  // The fixed seed repeats the same sequence in every run, so a failing step can be reproduced.
  std::mt19937 Random(20261223);
  struct LIVE {
    UINT8 *Block;
    UINTN Size;
    UINT8 Seed;
  };
  std::vector<LIVE> Live;
  for (int Step = 0; Step < 20000; Step++) {
    // About two steps in three allocate, so the heap tends to fill up and requests start to fail.
    if (Live.empty() || Random() % 3 != 0) {
      // Half of the sizes are below 64 and half below 3000, zero included, to mix small holes with
      // large ones.
      UINTN Size = Random() % 2 == 0 ? Random() % 64 : Random() % 3000;
      UINT8 *Block = static_cast<UINT8 *>(QemuPoolAllocate(&Heap, Size));
      // A full heap is expected here; the step is skipped and nothing is recorded.
      if (Block != nullptr) {
        UINT8 Seed = static_cast<UINT8>(Step);
        Fill(Block, Size, Seed);
        Live.push_back({Block, Size, Seed});
      }
    } else {
      UINTN Index = Random() % Live.size();
      ASSERT_TRUE(Intact(Live[Index].Block, Live[Index].Size, Live[Index].Seed)) << "step " << Step;
      ASSERT_TRUE(QemuPoolFree(&Heap, Live[Index].Block)) << "step " << Step;
      // The last record fills the gap, as the order of the records does not matter.
      Live[Index] = Live.back();
      Live.pop_back();
    }
  }
  for (const LIVE &Item : Live) {
    ASSERT_TRUE(Intact(Item.Block, Item.Size, Item.Seed));
    ASSERT_TRUE(QemuPoolFree(&Heap, Item.Block));
  }
  EXPECT_EQ(QemuPoolLargestFree(&Heap), Whole);
  EXPECT_EQ(Heap.BytesInUse, 0u);
}

} // namespace
