/*
 * Checks the base, memory, allocation and lock helpers against fixed expected values, mostly at
 * their edges: full-width shifts, overlapping copies, failed allocations, nested locks. The
 * allocation and lock tests read counters and the current TPL from TestFirmware, so a leaked
 * buffer or an unreleased lock shows up there as a wrong number.
 */
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiLib.h>

#include "TestFirmware.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Link follows Value, so BASE_CR has to subtract a nonzero offset to get from the link back to its
// item.
struct ITEM {
  int Value;
  LIST_ENTRY Link;
};

std::vector<int> Values(LIST_ENTRY *Head) {
  std::vector<int> Out;
  LIST_ENTRY *Entry;
  BASE_LIST_FOR_EACH(Entry, Head) { Out.push_back(BASE_CR(Entry, ITEM, Link)->Value); }
  // The back links must describe the same order.
  std::vector<int> Back;
  // Walking backwards and inserting at the front gives forward order again, so the two vectors can
  // be compared directly.
  for (Entry = Head->BackLink; Entry != Head; Entry = Entry->BackLink) {
    Back.insert(Back.begin(), BASE_CR(Entry, ITEM, Link)->Value);
  }
  EXPECT_EQ(Out, Back);
  return Out;
}

TEST(LinkedList, InsertRemoveSwap) {
  LIST_ENTRY Head = INITIALIZE_LIST_HEAD_VARIABLE(Head);
  EXPECT_TRUE(IsListEmpty(&Head));
  ITEM Items[5];
  for (int Index = 0; Index < 5; Index++) {
    Items[Index].Value = Index;
    InsertTailList(&Head, &Items[Index].Link);
  }
  EXPECT_EQ(ListLength(&Head), 5u);
  EXPECT_TRUE(IsNodeAtEnd(&Head, &Items[4].Link));
  // The list is circular: the node after the last one is the head itself, and IsNull recognises it
  // as the end.
  EXPECT_TRUE(IsNull(&Head, GetNextNode(&Head, &Items[4].Link)));
  // Removal returns the entry that followed the removed one. Item 2 is then free to be linked in
  // again at the head.
  EXPECT_EQ(RemoveEntryList(&Items[2].Link), &Items[3].Link);
  EXPECT_EQ(Values(&Head), (std::vector<int>{0, 1, 3, 4}));
  InsertHeadList(&Head, &Items[2].Link);
  EXPECT_EQ(Values(&Head), (std::vector<int>{2, 0, 1, 3, 4}));

  // Swaps: neighbours either way round, far apart, and with the first entry.
  SwapListEntries(&Items[0].Link, &Items[1].Link);
  EXPECT_EQ(Values(&Head), (std::vector<int>{2, 1, 0, 3, 4}));
  SwapListEntries(&Items[0].Link, &Items[1].Link);
  EXPECT_EQ(Values(&Head), (std::vector<int>{2, 0, 1, 3, 4}));
  // Items 2 and 4 are first and last here, so both have the head as a neighbour and its two links
  // must change as well.
  SwapListEntries(&Items[2].Link, &Items[4].Link);
  EXPECT_EQ(Values(&Head), (std::vector<int>{4, 0, 1, 3, 2}));
  SwapListEntries(&Items[3].Link, &Items[3].Link);
  EXPECT_EQ(Values(&Head), (std::vector<int>{4, 0, 1, 3, 2}));

  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  // The body unlinks Entry, so the loop needs Next fetched beforehand.
  BASE_LIST_FOR_EACH_SAFE(Entry, Next, &Head) { RemoveEntryList(Entry); }
  EXPECT_TRUE(IsListEmpty(&Head));
}

TEST(BaseMath, ShiftsDivisionsAndBits) {
  EXPECT_EQ(LShiftU64(1, 63), 0x8000000000000000ull);
  // A plain C++ shift of a 64-bit value by 64 is undefined; the helper has to give 0.
  EXPECT_EQ(LShiftU64(1, 64), 0u);
  EXPECT_EQ(RShiftU64(0x8000000000000000ull, 63), 1u);
  EXPECT_EQ(ARShiftU64(0x8000000000000000ull, 63), MAX_UINT64);
  UINT32 Remainder32 = 0;
  EXPECT_EQ(DivU64x32Remainder(1000000007, 1000, &Remainder32), 1000000u);
  EXPECT_EQ(Remainder32, 7u);
  INT64 Remainder = 0;
  // Division truncates toward zero and the remainder takes the dividend's sign: -7 = 2 * -3 + -1.
  EXPECT_EQ(DivS64x64Remainder(-7, 2, &Remainder), -3);
  EXPECT_EQ(Remainder, -1);
  // The true quotient, 2^63, does not fit in INT64; the result must wrap to the dividend.
  EXPECT_EQ(DivS64x64Remainder(INT64(0x8000000000000000ull), -1, &Remainder), INT64(0x8000000000000000ull));
  EXPECT_EQ(SwapBytes32(0x11223344), 0x44332211u);
  EXPECT_EQ(SwapBytes16(0x0800), 0x0008);
  EXPECT_EQ(HighBitSet32(0), -1);
  EXPECT_EQ(HighBitSet64(0x100000000ull), 32);
  EXPECT_EQ(LowBitSet32(0x50), 4);
  EXPECT_EQ(GetPowerOfTwo32(1000), 512u);
  EXPECT_EQ(BitFieldRead32(0xABCD1234, 8, 15), 0x12u);
  EXPECT_EQ(BitFieldWrite32(0xABCD1234, 8, 15, 0xFF), 0xABCDFF34u);
  // A field of all 32 bits is the edge case for the mask, since 1 << 32 does not fit the type.
  EXPECT_EQ(BitFieldRead32(0xABCD1234, 0, 31), 0xABCD1234u);
  UINT8 Bytes[9] = {};
  WriteUnaligned32(reinterpret_cast<UINT32 *>(Bytes + 1), 0xA1B2C3D4);
  EXPECT_EQ(ReadUnaligned32(reinterpret_cast<UINT32 *>(Bytes + 1)), 0xA1B2C3D4u);
  EXPECT_EQ(Bytes[1], 0xD4);
}

TEST(BaseMath, Crc32MatchesTheStandardCheckValue) {
  EXPECT_EQ(CalculateCrc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(CalculateCrc32("", 0), 0u);
}

TEST(BaseMemory, CopySetCompareScan) {
  UINT8 Buffer[16];
  for (int Index = 0; Index < 16; Index++) {
    Buffer[Index] = static_cast<UINT8>(Index);
  }
  // Bytes 2 to 9 become 0 to 7. A plain ascending byte copy would read bytes it had already
  // overwritten and leave 1 in Buffer[9].
  CopyMem(Buffer + 2, Buffer, 8); // overlapping forward copy
  EXPECT_EQ(Buffer[2], 0);
  EXPECT_EQ(Buffer[9], 7);
  EXPECT_EQ(CompareMem("abc", "abd", 3), 'c' - 'd');
  // Bytes compare as unsigned: as signed values 0xF0 would be negative and sort below 0x01.
  EXPECT_EQ(CompareMem("ab\xF0", "ab\x01", 3), 0xF0 - 0x01);
  EXPECT_EQ(CompareMem("abc", "xyz", 0), 0);
  // Seven bytes hold three 16-bit items, so bytes 0 to 5 change.
  SetMem16(Buffer, 7, 0xBEEF); // only whole items are written
  EXPECT_EQ(ReadUnaligned16(reinterpret_cast<UINT16 *>(Buffer + 4)), 0xBEEF);
  EXPECT_EQ(Buffer[6], 4); // the odd byte stays as the copy left it
  EXPECT_EQ(ScanMem8(Buffer, 16, 11), &Buffer[11]);
  EXPECT_EQ(ScanMem8(Buffer, 4, 0x42), nullptr);
  ZeroMem(Buffer, 16);
  EXPECT_TRUE(IsZeroBuffer(Buffer, 16));
  GUID Guid = {};
  EXPECT_TRUE(IsZeroGuid(&Guid));
}

TEST(MemoryAllocation, PoolAndAlignedPages) {
  auto *Zero = static_cast<UINT8 *>(AllocateZeroPool(32));
  ASSERT_NE(Zero, nullptr);
  EXPECT_TRUE(IsZeroBuffer(Zero, 32));
  Zero[0] = 0x5A;
  // On success the old buffer is gone, so Zero must not be used from here on.
  auto *Bigger = static_cast<UINT8 *>(ReallocatePool(32, 64, Zero));
  ASSERT_NE(Bigger, nullptr);
  EXPECT_EQ(Bigger[0], 0x5A);
  EXPECT_TRUE(IsZeroBuffer(Bigger + 32, 32));
  TestFirmware::FailNextPoolAllocations(1);
  EXPECT_EQ(ReallocatePool(64, 128, Bigger), nullptr); // the old buffer survives a failure
  EXPECT_EQ(Bigger[0], 0x5A);
  FreePool(Bigger);

  VOID *Pages = AllocateAlignedPages(3, SIZE_64KB);
  ASSERT_NE(Pages, nullptr);
  EXPECT_EQ(reinterpret_cast<UINTN>(Pages) % SIZE_64KB, 0u);
  EXPECT_EQ(TestFirmware::OutstandingPages(), 3u) << "head and tail must be given back";
  FreeAlignedPages(Pages, 3);
  // The alignment must be a power of two; three pages is not.
  EXPECT_EQ(AllocateAlignedPages(1, 3 * EFI_PAGE_SIZE), nullptr);
  EXPECT_EQ(TestFirmware::OutstandingPool(), 0u);
}

// The locks are taken in rising TPL order and released in reverse, because each release returns to
// the TPL that was current when that lock was acquired.
TEST(UefiLock, RaisesToItsLevelAndRestoresTheOwnersLevel) {
  EFI_LOCK Lock = EFI_INITIALIZE_LOCK_VARIABLE(TPL_NOTIFY);
  EFI_LOCK Other;
  EfiInitializeLock(&Other, TPL_CALLBACK);
  EXPECT_EQ(Other.Lock, EfiLockReleased);
  EXPECT_EQ(TestFirmware::CurrentTpl(), TPL_APPLICATION);
  EfiAcquireLock(&Other);
  EXPECT_EQ(TestFirmware::CurrentTpl(), TPL_CALLBACK);
  EXPECT_EQ(EfiAcquireLockOrFail(&Lock), EFI_SUCCESS);
  EXPECT_EQ(TestFirmware::CurrentTpl(), TPL_NOTIFY);
  EXPECT_EQ(EfiAcquireLockOrFail(&Lock), EFI_ACCESS_DENIED); // held: nothing changes
  EXPECT_EQ(TestFirmware::CurrentTpl(), TPL_NOTIFY);
  EfiReleaseLock(&Lock);
  EXPECT_EQ(TestFirmware::CurrentTpl(), TPL_CALLBACK); // back to where its owner was
  EfiReleaseLock(&Other);
  EXPECT_EQ(TestFirmware::CurrentTpl(), TPL_APPLICATION);
}

} // namespace
