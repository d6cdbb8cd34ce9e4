// Packet buffers: views and reference counts through clone, fragment, duplicate, trim and growth; building over
// borrowed data with the header gather; the failure paths of every constructor.
#include "NetBufferFixture.h"

#include <Library/BaseMemoryLib.h>
#include <Library/NetLib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

using namespace NetTest;

namespace {

// Checks packet buffers by building them over pattern bytes, putting them through one operation
// and comparing views, bytes, room and reference counts with worked-out values. Bytes follow the
// pattern from one piece to the next, so a wrong offset or order shows up as different contents.
// The fixture compares the outstanding pool before and after each test, so every buffer a test
// makes must be released before its body ends. Two parameterised suites, for header gathering and
// for trimming, derive from this fixture and inherit that check. Failure tests make the first pool
// allocation fail, then the second and so on, until a call succeeds.
class NetBufferTest : public ::testing::Test {
protected:
  // Taken as a baseline rather than assumed to be zero, so only what the test itself leaves
  // outstanding counts against it.
  void SetUp() override { PoolAtStart = TestFirmware::OutstandingPool(); }
  // Runs while Builder still exists. Its pieces come from the host allocator and not from the
  // pool, so they do not disturb the comparison.
  void TearDown() override { EXPECT_EQ(TestFirmware::OutstandingPool(), PoolAtStart) << "pool left behind"; }

  UINTN PoolAtStart = 0;
  // Lives as long as the fixture, so borrowed bytes stay valid through the whole test body. Its
  // Freed counter is shared by every packet passed to it and adds up over the test.
  PacketBuilder Builder;
};

TEST_F(NetBufferTest, AllocateReserveAndGrowAtBothEnds) {
  NET_BUFFER *Nbuf = NetBufferAllocate(100);
  ASSERT_NE(Nbuf, nullptr);
  UINT8 *Block = Nbuf->Vector->Blocks[0].Data;
  EXPECT_EQ(Nbuf->TotalSize, 0u);
  EXPECT_EQ(BackRoom(Nbuf->BlockOp[0]), 100u);
  EXPECT_EQ(FrontRoom(Nbuf->BlockOp[0]), 0u);

  // Moves the empty view to offset 60 of the 100-byte block, which splits the room into 60 bytes
  // in front and 40 behind. It has to come before any data is added.
  NetBufferReserve(Nbuf, 60);
  UINT8 *Back = NetBufferAllocateSpace(Nbuf, 40, FALSE);
  EXPECT_EQ(Back, Block + 60);
  // Growing at the front moves Head down from 60 to 40 and returns the new Head, whereas growing
  // at the back returned the old Tail.
  UINT8 *Front = NetBufferAllocateSpace(Nbuf, 20, TRUE);
  EXPECT_EQ(Front, Block + 40);
  EXPECT_EQ(Nbuf->TotalSize, 60u);

  // 40 bytes of front room are left and none at the back; a refusal changes nothing.
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 41, TRUE), nullptr);
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 1, FALSE), nullptr);
  EXPECT_EQ(Nbuf->TotalSize, 60u);
  EXPECT_EQ(Nbuf->BlockOp[0].Head, Block + 40);
  // A request for exactly the remaining room succeeds and brings Head to the very start of the
  // block.
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 40, TRUE), Block);
  EXPECT_TRUE(Consistent(Nbuf));
  NetBufferRelease(Nbuf);
}

TEST_F(NetBufferTest, FragmentCarriesEmptyViewsAndSharesTheVector) {
  NET_BUFFER *Source = Builder.Build({10, 0, 30});
  NET_BUFFER *Fragment = NetBufferFragment(Source, 5, 30, 0);
  ASSERT_NE(Fragment, nullptr);
  // Offset 5 leaves bytes 5 to 9 of the first view, the empty view is carried along, and the last
  // view supplies the other 25 of the 30 bytes.
  EXPECT_EQ(ViewSizes(Fragment), (std::vector<UINT32>{5, 0, 25}));
  EXPECT_EQ(Fragment->TotalSize, 30u);
  EXPECT_EQ(Bytes(Fragment), Pattern(30, 5));
  EXPECT_EQ(Fragment->Vector, Source->Vector);
  EXPECT_EQ(Source->Vector->RefCnt, 2);
  EXPECT_EQ(Fragment->Ip.RawData, nullptr);
  EXPECT_TRUE(Consistent(Fragment));
  // A fragment's views have no room: growing them would write over the source's neighbouring bytes.
  for (UINT32 I = 0; I < Fragment->BlockOpNum; I++) {
    EXPECT_EQ(FrontRoom(Fragment->BlockOp[I]), 0u);
    EXPECT_EQ(BackRoom(Fragment->BlockOp[I]), 0u);
  }
  EXPECT_EQ(NetBufferAllocateSpace(Fragment, 1, TRUE), nullptr);

  // Drops only the source's hold on the shared vector. The count goes from 2 to 1, so the bytes
  // must still be readable through the fragment.
  NetBufferRelease(Source);
  EXPECT_EQ(Builder.Freed.Calls, 0u) << "the fragment still views the data";
  EXPECT_EQ(Bytes(Fragment), Pattern(30, 5));
  NetBufferRelease(Fragment);
  EXPECT_EQ(Builder.Freed.Calls, 1u);
}

TEST_F(NetBufferTest, FragmentWithHeadRoomTakesAHeaderInItsOwnBlock) {
  NET_BUFFER *Source = Builder.Build({10, 0, 30});
  // A non-zero fill, so that the comparison below can tell a copied ProtocolData from one that was
  // merely cleared.
  SetMem(Source->ProtocolData, sizeof(Source->ProtocolData), 0x5A);
  NET_BUFFER *Fragment = NetBufferFragment(Source, 5, 30, 20);
  ASSERT_NE(Fragment, nullptr);
  // The leading empty view covers the private header block. The other three are the same views as
  // in a fragment without head room.
  EXPECT_EQ(ViewSizes(Fragment), (std::vector<UINT32>{0, 5, 0, 25}));
  EXPECT_EQ(FrontRoom(Fragment->BlockOp[0]), 20u);
  EXPECT_EQ(BackRoom(Fragment->BlockOp[0]), 0u);
  // Owning a header block takes a vector of the fragment's own. It still holds a reference on the
  // source's vector, hence the count of 2 there, and its Len covers just the 20 header bytes, not
  // the borrowed payload.
  EXPECT_NE(Fragment->Vector, Source->Vector);
  EXPECT_EQ(Source->Vector->RefCnt, 2);
  EXPECT_EQ(Fragment->Vector->Len, 20u);
  EXPECT_EQ(CompareMem(Fragment->ProtocolData, Source->ProtocolData, sizeof(Source->ProtocolData)), 0);

  EXPECT_EQ(NetBufferAllocateSpace(Fragment, 21, TRUE), nullptr);
  UINT8 *Header = NetBufferAllocateSpace(Fragment, 20, TRUE);
  ASSERT_EQ(Header, Fragment->Vector->Blocks[0].Data);
  // Writing through the returned pointer shows that the header lands ahead of the payload in byte
  // order and leaves the payload as it was.
  SetMem(Header, 20, 0xEE);
  std::vector<UINT8> Expected(20, 0xEE);
  std::vector<UINT8> Payload = Pattern(30, 5);
  Expected.insert(Expected.end(), Payload.begin(), Payload.end());
  EXPECT_EQ(Bytes(Fragment), Expected);
  EXPECT_EQ(Fragment->TotalSize, 50u);
  EXPECT_TRUE(Consistent(Fragment));

  // The private block goes with the fragment; the source's data stays for the source.
  const UINTN PoolWithBoth = TestFirmware::OutstandingPool();
  NetBufferRelease(Fragment);
  EXPECT_EQ(TestFirmware::OutstandingPool(), PoolWithBoth - 3) << "record, vector and header block";
  EXPECT_EQ(Source->Vector->RefCnt, 1);
  EXPECT_EQ(Builder.Freed.Calls, 0u);
  EXPECT_EQ(Bytes(Source), Pattern(40));
  NetBufferRelease(Source);
  EXPECT_EQ(Builder.Freed.Calls, 1u);
}

TEST_F(NetBufferTest, FragmentOfAFragmentKeepsBothVectorsAlive) {
  NET_BUFFER *Source = Builder.Build({16, 16, 16});
  NET_BUFFER *Outer = NetBufferFragment(Source, 4, 40, 8);
  ASSERT_NE(Outer, nullptr);
  NET_BUFFER *Inner = NetBufferFragment(Outer, 10, 20, 8);
  ASSERT_NE(Inner, nullptr);
  // Offsets add up over the nesting: Outer starts at source byte 4 and Inner 10 bytes into Outer's
  // data, so Inner begins at byte 14. Outer's empty header view adds nothing to the offset.
  EXPECT_EQ(Bytes(Inner), Pattern(20, 14));
  // Released from the outside in, so Inner alone must keep alive the chain that leads to the
  // borrowed data.
  NetBufferRelease(Source);
  NetBufferRelease(Outer);
  EXPECT_EQ(Builder.Freed.Calls, 0u);
  EXPECT_EQ(Bytes(Inner), Pattern(20, 14));
  NetBufferRelease(Inner);
  EXPECT_EQ(Builder.Freed.Calls, 1u);
}

TEST_F(NetBufferTest, FragmentRefusesEmptyAndOutOfRangeRequests) {
  NET_BUFFER *Source = Builder.Build({10, 20});
  // The source holds 30 bytes. The cases cover zero length, one byte too many, a start at or past
  // the end, and a range that crosses it. In the last two, Offset + Len wraps to 1 in 32 bits, so
  // a bounds check on the plain sum would wrongly accept them.
  struct {
    UINT32 Offset;
    UINT32 Len;
  } const Cases[] = {{0, 0}, {0, 31}, {30, 1}, {29, 2}, {31, 0}, {0xFFFFFFFF, 2}, {2, 0xFFFFFFFF}};
  for (const auto &Case : Cases) {
    EXPECT_EQ(NetBufferFragment(Source, Case.Offset, Case.Len, 0), nullptr) << Case.Offset << "+" << Case.Len;
    EXPECT_EQ(NetBufferFragment(Source, Case.Offset, Case.Len, 16), nullptr) << Case.Offset << "+" << Case.Len;
  }
  // A refused request must not keep a reference, with or without head room; otherwise the release
  // below would leave the vector behind.
  EXPECT_EQ(Source->Vector->RefCnt, 1);
  NetBufferRelease(Source);
}

TEST_F(NetBufferTest, FragmentsOfRandomLayoutsViewTheRightBytes) {
  // A fixed seed gives the same sequence of layouts on each run, so a failing round number can be
  // reproduced.
  std::mt19937 Random(1071);
  for (int Round = 0; Round < 300; Round++) {
    std::vector<UINT32> Sizes(1 + Random() % 6);
    for (UINT32 &Size : Sizes) {
      Size = (Random() % 4 == 0) ? 0 : Random() % 40;
    }
    // Guarantees at least one byte even if every size drawn was zero. Without it the remainder by
    // Total below could divide by zero.
    Sizes.back() += 1;
    // Makes the packet's first byte pattern byte 0 again, so that Pattern(Len, Offset) is the
    // expected content for this round.
    Builder.Restart();
    NET_BUFFER *Source = Builder.Build(Sizes);
    const UINT32 Total = Source->TotalSize;
    const UINT32 Offset = Random() % Total;
    // Between 1 and what is left after Offset, so each request is valid and a null result is a
    // real failure.
    const UINT32 Len = 1 + Random() % (Total - Offset);
    // Odd rounds go without head room and even rounds draw 0 to 31 bytes, so both kinds of
    // fragment are covered.
    const UINT32 HeadSpace = (Round % 2) ? 0 : Random() % 32;
    NET_BUFFER *Fragment = NetBufferFragment(Source, Offset, Len, HeadSpace);
    ASSERT_NE(Fragment, nullptr);
    EXPECT_TRUE(Consistent(Fragment));
    EXPECT_EQ(Bytes(Fragment), Pattern(Len, Offset)) << "round " << Round;
    if (HeadSpace > 0) {
      EXPECT_EQ(FrontRoom(Fragment->BlockOp[0]), HeadSpace);
    }
    NetBufferRelease(Fragment);
    NetBufferRelease(Source);
  }
}

TEST_F(NetBufferTest, CloneSharesBytesButNotViews) {
  NET_BUFFER *Source = Builder.Build({10, 20});
  // Points into the shared bytes. The clone may keep the same address because its views lie over
  // the same blocks.
  Source->Ip.RawData = Source->BlockOp[0].Head + 2;
  Source->ProtocolData[0] = 0x42;
  NET_BUFFER *Clone = NetBufferClone(Source);
  ASSERT_NE(Clone, nullptr);
  EXPECT_EQ(Clone->Vector, Source->Vector);
  EXPECT_EQ(Source->Vector->RefCnt, 2);
  EXPECT_EQ(Clone->RefCnt, 1);
  EXPECT_EQ(Clone->Ip.RawData, Source->Ip.RawData);
  EXPECT_EQ(Clone->ProtocolData[0], 0x42);
  EXPECT_TRUE(IsListEmpty(&Clone->ListLink));
  EXPECT_TRUE(Consistent(Clone));

  // Cutting 15 bytes at the front and 5 at the back leaves bytes 15 to 24. The front cut goes
  // through the whole 10-byte view and 5 bytes into the next, yet the source's view records must
  // not move.
  EXPECT_EQ(NetBufferTrim(Clone, 15, TRUE), 15u);
  EXPECT_EQ(NetBufferTrim(Clone, 5, FALSE), 5u);
  EXPECT_EQ(Bytes(Clone), Pattern(10, 15));
  EXPECT_EQ(Source->TotalSize, 30u);
  EXPECT_EQ(ViewSizes(Source), (std::vector<UINT32>{10, 20}));
  EXPECT_EQ(Bytes(Source), Pattern(30));

  // Either may go first; the data dies with the last.
  NetBufferRelease(Source);
  EXPECT_EQ(Builder.Freed.Calls, 0u);
  NetBufferRelease(Clone);
  EXPECT_EQ(Builder.Freed.Calls, 1u);
}

TEST_F(NetBufferTest, HeldReferencesKeepTheRecord) {
  NET_BUFFER *Nbuf = Builder.Build({8});
  // Stands in for a second holder of the record itself. This count is separate from the vector's,
  // which counts the records that use the data.
  Nbuf->RefCnt++;
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Builder.Freed.Calls, 0u);
  EXPECT_EQ(Nbuf->RefCnt, 1);
  EXPECT_EQ(Bytes(Nbuf), Pattern(8));
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Builder.Freed.Calls, 1u);
}

TEST_F(NetBufferTest, DuplicateIsOneContiguousCopyWithReservedRoom) {
  NET_BUFFER *Source = Builder.Build({3, 0, 17, 9});
  // A high index, so that a copy which stops short of the end of ProtocolData is noticed.
  Source->ProtocolData[63] = 0x99;
  // Set so that the null check on the copy means something: carried over, this pointer would lead
  // into data that goes away with the source.
  Source->Ip.RawData = Source->BlockOp[0].Head;
  NET_BUFFER *Copy = NetBufferDuplicate(Source, nullptr, 24);
  ASSERT_NE(Copy, nullptr);
  // Released before the copy is read, so the checks below can pass only if the bytes were really
  // copied.
  NetBufferRelease(Source);
  EXPECT_EQ(Builder.Freed.Calls, 1u) << "a duplicate does not hold the source's data";
  EXPECT_EQ(Copy->BlockOpNum, 1u);
  EXPECT_EQ(Copy->TotalSize, 29u);
  EXPECT_EQ(Bytes(Copy), Pattern(29));
  EXPECT_EQ(FrontRoom(Copy->BlockOp[0]), 24u);
  // The view's block is used up exactly: 24 bytes reserved plus 3 + 0 + 17 + 9 = 29 bytes of data,
  // with none to spare.
  EXPECT_EQ(BackRoom(Copy->BlockOp[0]), 0u);
  EXPECT_EQ(Copy->ProtocolData[63], 0x99);
  EXPECT_EQ(Copy->Ip.RawData, nullptr);
  ASSERT_NE(NetBufferAllocateSpace(Copy, 24, TRUE), nullptr);
  NetBufferRelease(Copy);
}

TEST_F(NetBufferTest, DuplicateIntoTheCallersBuffer) {
  NET_BUFFER *Source = Builder.Build({5, 6});
  NET_BUFFER *Target = NetBufferAllocate(64);
  ASSERT_NE(Target, nullptr);
  // Returns the caller's own buffer on success. The 10 reserved bytes and 11 data bytes need 21 of
  // its 64.
  EXPECT_EQ(NetBufferDuplicate(Source, Target, 10), Target);
  EXPECT_EQ(Bytes(Target), Pattern(11));
  EXPECT_EQ(FrontRoom(Target->BlockOp[0]), 10u);
  NetBufferRelease(Target);

  // Too small a buffer is refused and stays the caller's.
  NET_BUFFER *Small = NetBufferAllocate(8);
  ASSERT_NE(Small, nullptr);
  // Eleven bytes do not fit in 8. Null here reports the refusal and does not mean that Small was
  // released, so the caller still has to do that.
  EXPECT_EQ(NetBufferDuplicate(Source, Small, 0), nullptr);
  EXPECT_EQ(Small->TotalSize, 0u);
  NetBufferRelease(Small);
  NetBufferRelease(Source);
}

TEST_F(NetBufferTest, ByteAtSkipsEmptyViews) {
  NET_BUFFER *Nbuf = Builder.Build({0, 4, 0, 0, 3, 5});
  // Gives the first and last offset of each view that holds data: bytes 0 to 3 are in view 1, 4 to
  // 6 in view 4, and 7 to 11 in view 5. Offset 4 must pass over two empty views to reach its byte.
  struct {
    UINT32 Offset;
    UINT32 View;
  } const Cases[] = {{0, 1}, {3, 1}, {4, 4}, {6, 4}, {7, 5}, {11, 5}};
  for (const auto &Case : Cases) {
    UINT32 Index = 99;
    UINT8 *Byte = NetBufferByteAt(Nbuf, Case.Offset, &Index);
    ASSERT_NE(Byte, nullptr) << Case.Offset;
    EXPECT_EQ(*Byte, PatternByte(Case.Offset));
    EXPECT_EQ(Index, Case.View) << Case.Offset;
    // The index is optional; leaving it out must not change which byte is found.
    EXPECT_EQ(NetBufferByteAt(Nbuf, Case.Offset, nullptr), Byte);
  }
  UINT32 Index = 99;
  // Offset 12 is the first one past the data. The index keeps its marker value of 99, so callers
  // must test the returned pointer before they use the index.
  EXPECT_EQ(NetBufferByteAt(Nbuf, 12, &Index), nullptr);
  EXPECT_EQ(Index, 99u);
  EXPECT_EQ(NetBufferByteAt(Nbuf, 0xFFFFFFFF, nullptr), nullptr);
  NetBufferRelease(Nbuf);
}

TEST_F(NetBufferTest, CopyOutClampsToTheData) {
  NET_BUFFER *Nbuf = Builder.Build({4, 0, 6, 2});
  struct {
    UINT32 Offset;
    UINT32 Len;
    UINT32 Copied;
  } const Cases[] = {{0, 12, 12}, {0, 100, 12}, {11, 10, 1}, {3, 2, 2}, {4, 6, 6}, {5, 6, 6},
                     {0, 0, 0},   {12, 1, 0},   {13, 5, 0},  {2, 0xFFFFFFFF, 10}};
  for (const auto &Case : Cases) {
    // The packet holds 12 bytes and the destination 16, so at least four filler bytes remain to
    // show a write past the clamped length. In the last case 2 + 0xFFFFFFFF would wrap in 32 bits,
    // yet the copy must stop at the 10 bytes that remain.
    std::vector<UINT8> Dest(16, 0xCC);
    EXPECT_EQ(NetBufferCopyOut(Nbuf, Case.Offset, Case.Len, Dest.data()), Case.Copied)
        << Case.Offset << "+" << Case.Len;
    std::vector<UINT8> Expected = Pattern(Case.Copied, Case.Offset);
    Expected.resize(16, 0xCC);
    EXPECT_EQ(Dest, Expected) << Case.Offset << "+" << Case.Len;
  }
  NetBufferRelease(Nbuf);
}

TEST_F(NetBufferTest, ToFragmentsListsTheNonEmptyViews) {
  NET_BUFFER *Nbuf = Builder.Build({0, 4, 0, 6, 2});
  NET_EXTERNAL_FRAGMENT Table[4] = {};
  // Three views hold data, so two slots are one too few. On refusal the count stays as passed in;
  // it does not report the number needed.
  UINT32 Count = 2;
  EXPECT_EQ(NetBufferToFragments(Nbuf, Table, &Count), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, 2u);
  Count = 3;
  ASSERT_EQ(NetBufferToFragments(Nbuf, Table, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 3u);
  const UINT32 Lens[] = {4, 6, 2};
  const UINT32 Views[] = {1, 3, 4};
  for (int I = 0; I < 3; I++) {
    EXPECT_EQ(Table[I].Len, Lens[I]);
    EXPECT_EQ(Table[I].Data, Nbuf->BlockOp[Views[I]].Head);
  }
  // With a slot to spare, the count comes back as the number of entries filled in, 3 and not 4.
  Count = 4;
  EXPECT_EQ(NetBufferToFragments(Nbuf, Table, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 3u);
  NetBufferRelease(Nbuf);
}

// The fragment table of a transmit token is used as it is.
TEST_F(NetBufferTest, FromFragmentsTakesAnIp4FragmentTable) {
  std::vector<UINT8> First = Pattern(12);
  std::vector<UINT8> Second = Pattern(30, 12);
  EFI_IP4_FRAGMENT_DATA Table[2] = {{12, First.data()}, {30, Second.data()}};
  FREE_RECORD Freed;
  // The cast relies on both descriptor types having the same layout, a 32-bit length followed by
  // the data pointer. If either one changed, the lengths and bytes checked below would no longer
  // match.
  NET_BUFFER *Nbuf = NetBufferFromFragments(reinterpret_cast<NET_EXTERNAL_FRAGMENT *>(Table), 2, 0, 0, CountFree,
                                            &Freed);
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(Bytes(Nbuf), Pattern(42));
  // The same address, not just equal bytes: the view lies directly over the caller's memory.
  EXPECT_EQ(Nbuf->BlockOp[1].Head, Second.data());
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Freed.Calls, 1u);
}

// One call of NetBufferFromFragments with the layout it must produce. Where there is a block of
// our own, FirstBlockLen is the head space plus the bytes gathered, as in 60 + 20 = 80.
struct GATHER_CASE {
  std::vector<UINT32> Fragments;
  UINT32 HeadSpace;
  UINT32 HeadLen;
  std::vector<UINT32> Views; // sizes, the gathered block first when there is one
  UINT32 FirstBlockLen;      // 0: no block of our own
};

// GoogleTest finds this through the parameter's namespace and uses it to describe a failing case,
// so it must stay in the same namespace as the struct.
void PrintTo(const GATHER_CASE &Case, std::ostream *Out) {
  *Out << "fragments";
  for (UINT32 Size : Case.Fragments) {
    *Out << " " << Size;
  }
  *Out << ", head space " << Case.HeadSpace << ", header " << Case.HeadLen;
}

class NetBufferGatherTest : public NetBufferTest, public ::testing::WithParamInterface<GATHER_CASE> {};

TEST_P(NetBufferGatherTest, GathersTheHeaderAndLeavesTheCallersTable) {
  const GATHER_CASE &Case = GetParam();
  std::vector<NET_EXTERNAL_FRAGMENT> Table = Builder.Fragments(Case.Fragments);
  // The constructor gets a writable table and may shorten a descriptor while it works. This copy
  // is what the table must look like again afterwards.
  const std::vector<NET_EXTERNAL_FRAGMENT> Before = Table;
  NET_BUFFER *Nbuf = NetBufferFromFragments(Table.data(), static_cast<UINT32>(Table.size()), Case.HeadSpace,
                                            Case.HeadLen, CountFree, &Builder.Freed);
  ASSERT_NE(Nbuf, nullptr);
  for (std::size_t I = 0; I < Table.size(); I++) {
    EXPECT_EQ(Table[I].Len, Before[I].Len) << "descriptor " << I;
    EXPECT_EQ(Table[I].Data, Before[I].Data) << "descriptor " << I;
  }
  UINT32 Total = 0;
  for (UINT32 Size : Case.Fragments) {
    Total += Size;
  }
  EXPECT_TRUE(Consistent(Nbuf));
  EXPECT_EQ(ViewSizes(Nbuf), Case.Views);
  EXPECT_EQ(Bytes(Nbuf), Pattern(Total));
  // The vector's length counts the head room as well as the data, although TotalSize counts only
  // the data.
  EXPECT_EQ(Nbuf->Vector->Len, Total + Case.HeadSpace);
  EXPECT_EQ(Nbuf->Vector->BlockCount, Nbuf->BlockOpNum);
  if (Case.FirstBlockLen > 0) {
    EXPECT_EQ(Nbuf->Vector->Flags, NetVectorOwnsFirstBlock);
    EXPECT_EQ(Nbuf->Vector->Blocks[0].Len, Case.FirstBlockLen);
    EXPECT_EQ(FrontRoom(Nbuf->BlockOp[0]), Case.HeadSpace);
    EXPECT_EQ(BackRoom(Nbuf->BlockOp[0]), 0u);
    // Borrowed views point into the caller's data, after what was gathered.
    for (UINT32 I = 1; I < Nbuf->BlockOpNum; I++) {
      const NET_BLOCK_VIEW &View = Nbuf->BlockOp[I];
      // A borrowed view may start partway into a fragment, as after a gather, so it is enough that
      // it lies within one of them. The bounds are inclusive, which also admits an empty view.
      bool Inside = false;
      for (const NET_EXTERNAL_FRAGMENT &Fragment : Before) {
        Inside = Inside || (View.Head >= Fragment.Data && View.Tail <= Fragment.Data + Fragment.Len);
      }
      EXPECT_TRUE(Inside) << "view " << I;
    }
  } else {
    EXPECT_EQ(Nbuf->Vector->Flags, 0u);
    // With nothing gathered, views and descriptors correspond one to one, empty ones included, and
    // each view starts at its fragment's own address.
    for (std::size_t I = 0; I < Table.size(); I++) {
      EXPECT_EQ(Nbuf->BlockOp[I].Head, Table[I].Data);
    }
  }
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Builder.Freed.Calls, 1u);
}

// For fragments 4, 0, 30, 0 and a 10-byte header, the gather takes 4 bytes, passes over the empty
// fragment and takes 6 of the 30. That leaves views of 10, 24 and 0: the empty fragment inside the
// range disappears, while the one after it stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetBufferGatherTest,
    ::testing::Values(
        // 8 + 12 bytes gathered; the second fragment goes on from byte 12.
        GATHER_CASE{{8, 100}, 0, 20, {20, 88}, 20}, GATHER_CASE{{8, 100}, 60, 20, {20, 88}, 80},
        // A header already whole in the first fragment, or a single fragment, is used in place.
        GATHER_CASE{{20, 100}, 0, 20, {20, 100}, 0}, GATHER_CASE{{8}, 0, 20, {8}, 0},
        GATHER_CASE{{8}, 16, 20, {0, 8}, 16},
        // Head room alone.
        GATHER_CASE{{8, 100}, 16, 0, {0, 8, 100}, 16},
        // The gather ends exactly at a fragment boundary: both gathered fragments drop out.
        GATHER_CASE{{8, 12, 50}, 0, 20, {20, 50}, 20},
        // Empty fragments inside and after the gathered range.
        GATHER_CASE{{4, 0, 30, 0}, 0, 10, {10, 24, 0}, 10},
        // Fewer bytes than the header: everything is gathered.
        GATHER_CASE{{4, 4}, 2, 20, {8}, 10}));

TEST_F(NetBufferTest, FromFragmentsFailsCleanlyAtEveryAllocation) {
  // Allocations: the gather block, the record, its vector. Each failure must free the others and give the
  // caller back the descriptor it shortened.
  for (UINTN Failing = 1;; Failing++) {
    std::vector<NET_EXTERNAL_FRAGMENT> Table = Builder.Fragments({8, 100});
    const std::vector<NET_EXTERNAL_FRAGMENT> Before = Table;
    const UINTN Pool = TestFirmware::OutstandingPool();
    NET_BUFFER *Nbuf = nullptr;
    bool Fired = false;
    {
      // Scoped to the call alone, so that the normal allocator is back before the checks and the
      // release. Fired has to be read inside the scope, while the object still exists.
      PoolFailure Failure(Failing);
      Nbuf = NetBufferFromFragments(Table.data(), 2, 16, 20, CountFree, &Builder.Freed);
      Fired = Failure.Fired();
    }
    for (std::size_t I = 0; I < Table.size(); I++) {
      EXPECT_EQ(Table[I].Len, Before[I].Len) << "allocation " << Failing;
      EXPECT_EQ(Table[I].Data, Before[I].Data) << "allocation " << Failing;
    }
    if (!Fired) {
      ASSERT_NE(Nbuf, nullptr);
      EXPECT_EQ(Failing, 4u) << "three allocations are expected";
      NetBufferRelease(Nbuf);
      break;
    }
    EXPECT_EQ(Nbuf, nullptr) << "allocation " << Failing;
    // Compared within each round, so that a leak is reported against the allocation whose failure
    // caused it.
    EXPECT_EQ(TestFirmware::OutstandingPool(), Pool) << "allocation " << Failing;
  }
  // The first one through the test firmware's own switch as well.
  std::vector<NET_EXTERNAL_FRAGMENT> Table = Builder.Fragments({8, 100});
  TestFirmware::FailNextPoolAllocations(1);
  EXPECT_EQ(NetBufferFromFragments(Table.data(), 2, 16, 20, CountFree, &Builder.Freed), nullptr);
  EXPECT_EQ(Builder.Freed.Calls, 1u) << "only the packet that was built calls Free";
}

TEST_F(NetBufferTest, ConstructorsFailCleanlyAtEveryAllocation) {
  NET_BUFFER *Source = Builder.Build({10, 0, 30});
  struct {
    const char *Name;
    // Captureless lambdas convert to this plain function pointer. All of them take the source,
    // even the one that ignores it, so that one loop can drive every constructor.
    NET_BUFFER *(*Make)(NET_BUFFER *Source);
  } const Constructors[] = {
      {"allocate", [](NET_BUFFER *) { return NetBufferAllocate(64); }},
      {"clone", [](NET_BUFFER *S) { return NetBufferClone(S); }},
      {"duplicate", [](NET_BUFFER *S) { return NetBufferDuplicate(S, nullptr, 8); }},
      {"fragment", [](NET_BUFFER *S) { return NetBufferFragment(S, 5, 30, 0); }},
      {"fragment with head room", [](NET_BUFFER *S) { return NetBufferFragment(S, 5, 30, 20); }},
  };
  for (const auto &Constructor : Constructors) {
    // Counts upwards until the constructor completes, without a fixed number of allocations, so
    // each entry in the table may need a different number.
    for (UINTN Failing = 1;; Failing++) {
      const UINTN Pool = TestFirmware::OutstandingPool();
      NET_BUFFER *Made = nullptr;
      bool Fired = false;
      {
        PoolFailure Failure(Failing);
        Made = Constructor.Make(Source);
        Fired = Failure.Fired();
      }
      if (!Fired) {
        ASSERT_NE(Made, nullptr) << Constructor.Name;
        NetBufferRelease(Made);
        break;
      }
      EXPECT_EQ(Made, nullptr) << Constructor.Name << ", allocation " << Failing;
      EXPECT_EQ(TestFirmware::OutstandingPool(), Pool) << Constructor.Name << ", allocation " << Failing;
      // A reference taken before the failing allocation must be given back. It also means that the
      // next attempt starts from the same state.
      EXPECT_EQ(Source->Vector->RefCnt, 1) << Constructor.Name << ", allocation " << Failing;
    }
  }
  NetBufferRelease(Source);
}

TEST_F(NetBufferTest, FromListConcatenatesWithoutTouchingTheList) {
  LIST_ENTRY List;
  InitializeListHead(&List);
  EXPECT_EQ(NetBufferFromList(&List, 0, 0, CountFree, &Builder.Freed), nullptr);

  // Elements of a braced list are evaluated from left to right, so the pattern runs on through the
  // parts in list order: bytes 0 to 5, 6 to 19, then 20 to 39.
  NET_BUFFER *Parts[] = {Builder.Build({6, 0}), Builder.Build({0, 10, 4}), Builder.Build({20})};
  for (NET_BUFFER *Part : Parts) {
    InsertTailList(&List, &Part->ListLink);
  }
  FREE_RECORD Whole;
  // The 12-byte header takes all 6 bytes of the first part and 6 of the following 10, leaving 4.
  // The views are then 12, 4, 4 and 20, and the parts' empty views do not appear.
  NET_BUFFER *Nbuf = NetBufferFromList(&List, 8, 12, CountFree, &Whole);
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(Bytes(Nbuf), Pattern(40));
  EXPECT_EQ(ViewSizes(Nbuf), (std::vector<UINT32>{12, 4, 4, 20}));
  EXPECT_EQ(FrontRoom(Nbuf->BlockOp[0]), 8u);
  EXPECT_EQ(ListLength(&List), 3u);
  EXPECT_EQ(ViewSizes(Parts[1]), (std::vector<UINT32>{0, 10, 4}));
  // The new packet takes no reference on the parts although it views their bytes. The parts must
  // therefore outlive it, and the Free routine is what tells the caller that it is done with them.
  for (NET_BUFFER *Part : Parts) {
    EXPECT_EQ(Part->RefCnt, 1);
    EXPECT_EQ(Part->Vector->RefCnt, 1);
  }
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Whole.Calls, 1u);

  // The table and each of the constructor's allocations may fail.
  for (UINTN Failing = 1; Failing <= 4; Failing++) {
    const UINTN Pool = TestFirmware::OutstandingPool();
    PoolFailure Failure(Failing);
    EXPECT_EQ(NetBufferFromList(&List, 8, 12, CountFree, &Whole), nullptr) << "allocation " << Failing;
    EXPECT_EQ(TestFirmware::OutstandingPool(), Pool) << "allocation " << Failing;
  }
  EXPECT_EQ(Whole.Calls, 1u);

  // Each entry is unlinked before its buffer is released, because the link is part of the record
  // that the release frees.
  while (!IsListEmpty(&List)) {
    NetBufferRelease(BASE_CR(NetListTakeFirst(&List), NET_BUFFER, ListLink));
  }
  EXPECT_EQ(Builder.Freed.Calls, 3u);
}

// A packet's view sizes before and after one trim. Trimmed is the expected return value, which is
// less than Len when the packet holds fewer bytes.
struct TRIM_CASE {
  std::vector<UINT32> Views;
  UINT32 Len;
  BOOLEAN FromHead;
  UINT32 Trimmed;
  std::vector<UINT32> After;
};

void PrintTo(const TRIM_CASE &Case, std::ostream *Out) {
  *Out << "views";
  for (UINT32 Size : Case.Views) {
    *Out << " " << Size;
  }
  *Out << ", " << Case.Len << (Case.FromHead ? " from the front" : " from the back");
}

class NetBufferTrimTest : public NetBufferTest, public ::testing::WithParamInterface<TRIM_CASE> {};

TEST_P(NetBufferTrimTest, TrimsAcrossViews) {
  const TRIM_CASE &Case = GetParam();
  NET_BUFFER *Nbuf = Builder.Build(Case.Views);
  // Taken before the trim, so the expected bytes come from the packet's own contents with Trimmed
  // bytes cut from one end.
  const std::vector<UINT8> Before = Bytes(Nbuf);
  EXPECT_EQ(NetBufferTrim(Nbuf, Case.Len, Case.FromHead), Case.Trimmed);
  EXPECT_TRUE(Consistent(Nbuf));
  EXPECT_EQ(ViewSizes(Nbuf), Case.After);
  std::vector<UINT8> Expected(Before);
  if (Case.FromHead) {
    Expected.erase(Expected.begin(), Expected.begin() + Case.Trimmed);
  } else {
    Expected.resize(Expected.size() - Case.Trimmed);
  }
  EXPECT_EQ(Bytes(Nbuf), Expected);
  NetBufferRelease(Nbuf);
}

// Trimming 31 bytes from the back of 10, 0, 30 empties the last view, passes over the empty one
// and takes 1 byte from the first, leaving 9, 0, 0. Emptied views stay in place, so the number of
// views is unchanged in all cases.
INSTANTIATE_TEST_SUITE_P(Cases, NetBufferTrimTest,
                         ::testing::Values(TRIM_CASE{{10, 0, 30}, 5, TRUE, 5, {5, 0, 30}},
                                           TRIM_CASE{{10, 0, 30}, 10, TRUE, 10, {0, 0, 30}},
                                           TRIM_CASE{{10, 0, 30}, 12, TRUE, 12, {0, 0, 28}},
                                           TRIM_CASE{{10, 0, 30}, 31, FALSE, 31, {9, 0, 0}},
                                           TRIM_CASE{{10, 0, 30}, 30, FALSE, 30, {10, 0, 0}},
                                           TRIM_CASE{{0, 0, 7, 0}, 3, FALSE, 3, {0, 0, 4, 0}},
                                           TRIM_CASE{{10, 0, 30}, 41, TRUE, 40, {0, 0, 0}},
                                           TRIM_CASE{{10, 0, 30}, 0xFFFFFFFF, FALSE, 40, {0, 0, 0}},
                                           TRIM_CASE{{10, 0, 30}, 0, TRUE, 0, {10, 0, 30}},
                                           TRIM_CASE{{0}, 4, TRUE, 0, {0}},
                                           TRIM_CASE{{0, 0}, 4, FALSE, 0, {0, 0}}));

TEST_F(NetBufferTest, TrimAndGrowMatchAFlatModel) {
  std::mt19937 Random(791);
  for (int Round = 0; Round < 100; Round++) {
    std::vector<UINT32> Sizes(1 + Random() % 5);
    for (UINT32 &Size : Sizes) {
      Size = Random() % 3 == 0 ? 0 : Random() % 30;
    }
    Builder.Restart();
    NET_BUFFER *Nbuf = Builder.Build(Sizes);
    // A flat byte vector that gets the same edits as the packet. However the packet spreads its
    // bytes over views, the two must read the same after every step.
    std::vector<UINT8> Model = Bytes(Nbuf);
    for (int Step = 0; Step < 20; Step++) {
      const UINT32 Len = Random() % 25;
      const BOOLEAN FromHead = Random() % 2;
      // About a third of the steps try to grow and the rest trim. A length of zero goes to the
      // trim, where it must remove nothing.
      if (Random() % 3 == 0 && Len > 0) {
        // Trimmed room can be taken back, contiguously, from the view that gave it up or its neighbour.
        UINT8 *Space = NetBufferAllocateSpace(Nbuf, Len, FromHead);
        // A refusal is a legal outcome, since the room depends on earlier trims. The model then
        // stays as it is, and the comparison below checks that the packet did too.
        if (Space != nullptr) {
          SetMem(Space, Len, static_cast<UINT8>(Step));
          Model.insert(FromHead ? Model.begin() : Model.end(), Len, static_cast<UINT8>(Step));
        }
      } else {
        const UINT32 Trimmed = NetBufferTrim(Nbuf, Len, FromHead);
        EXPECT_EQ(Trimmed, std::min<UINT32>(Len, static_cast<UINT32>(Model.size())));
        if (FromHead) {
          Model.erase(Model.begin(), Model.begin() + Trimmed);
        } else {
          Model.resize(Model.size() - Trimmed);
        }
      }
      // Stops at the first difference, because later steps build on this state and would only
      // repeat the error.
      ASSERT_TRUE(Consistent(Nbuf));
      ASSERT_EQ(Bytes(Nbuf), Model) << "round " << Round << ", step " << Step;
    }
    NetBufferRelease(Nbuf);
  }
}

TEST_F(NetBufferTest, GrowingFallsBackToTheNeighbouringView) {
  // A gathered header block has no room at its back; once the view after it is trimmed empty, the room it
  // gave up takes new bytes at the back.
  std::vector<NET_EXTERNAL_FRAGMENT> Table = Builder.Fragments({8, 100});
  // Gives view 0 the 8 + 12 gathered bytes behind 16 bytes of room, and view 1 the remaining 88
  // bytes, starting 12 bytes into the second fragment.
  NET_BUFFER *Nbuf = NetBufferFromFragments(Table.data(), 2, 16, 20, CountFree, &Builder.Freed);
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 1, FALSE), nullptr);
  EXPECT_EQ(NetBufferTrim(Nbuf, 88, FALSE), 88u);
  UINT8 *Space = NetBufferAllocateSpace(Nbuf, 50, FALSE);
  // Trimming from the back moved view 1's Tail down to its Head, so new bytes start where the
  // view's data used to start.
  EXPECT_EQ(Space, Table[1].Data + 12);
  EXPECT_EQ(ViewSizes(Nbuf), (std::vector<UINT32>{20, 50}));
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 39, FALSE), nullptr) << "88 bytes were given up";
  EXPECT_NE(NetBufferAllocateSpace(Nbuf, 38, FALSE), nullptr);
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 16, TRUE), Nbuf->Vector->Blocks[0].Data);
  // The 20 gathered bytes, 50 and 38 added at the back and 16 at the front make 124.
  EXPECT_EQ(Nbuf->TotalSize, 124u);
  EXPECT_TRUE(Consistent(Nbuf));
  NetBufferRelease(Nbuf);

  // At the front: the view before the first data is used only when the first data view lacks room itself.
  NET_BUFFER *Source = Builder.Build({40});
  NET_BUFFER *Fragment = NetBufferFragment(Source, 0, 40, 20);
  ASSERT_NE(Fragment, nullptr);
  // Gives view 1 ten bytes of front room. Taking back 4 leaves 6, too few for the next request of
  // 7, which goes to the end of view 0's 20-byte block, at 20 - 7 = 13.
  EXPECT_EQ(NetBufferTrim(Fragment, 10, TRUE), 10u);
  EXPECT_EQ(NetBufferAllocateSpace(Fragment, 4, TRUE), Source->BlockOp[0].Head + 6) << "room of view 1 first";
  EXPECT_EQ(NetBufferAllocateSpace(Fragment, 7, TRUE), Fragment->Vector->Blocks[0].Data + 13);
  EXPECT_EQ(ViewSizes(Fragment), (std::vector<UINT32>{7, 34}));
  NetBufferRelease(Fragment);
  NetBufferRelease(Source);
}

TEST_F(NetBufferTest, GrowingAnEmptiedBufferUsesViewZero) {
  NET_BUFFER *Nbuf = NetBufferAllocate(32);
  ASSERT_NE(Nbuf, nullptr);
  NetBufferReserve(Nbuf, 16);
  ASSERT_NE(NetBufferAllocateSpace(Nbuf, 8, FALSE), nullptr);
  // Trimming from the front moves Head up to Tail at offset 24. The emptied view therefore has 24
  // bytes of front room, not just the 16 first reserved, and the request below takes them all.
  EXPECT_EQ(NetBufferTrim(Nbuf, 8, TRUE), 8u);
  EXPECT_EQ(Nbuf->TotalSize, 0u);
  EXPECT_EQ(NetBufferTrim(Nbuf, 8, TRUE), 0u) << "nothing left to trim";
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 24, TRUE), Nbuf->Vector->Blocks[0].Data);
  // Growing by zero bytes gives null, so a null result does not by itself mean that room was
  // lacking.
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 0, TRUE), nullptr);
  EXPECT_TRUE(Consistent(Nbuf));
  NetBufferRelease(Nbuf);
  EXPECT_EQ(NetBufferAllocate(0), nullptr);
}

TEST_F(NetBufferTest, ReleaseKeepingExternalDataNeverCallsFree) {
  std::vector<NET_EXTERNAL_FRAGMENT> Table = Builder.Fragments({8, 100});
  NET_BUFFER *Nbuf = NetBufferFromFragments(Table.data(), 2, 16, 20, CountFree, &Builder.Freed);
  ASSERT_NE(Nbuf, nullptr);
  NET_BUFFER *Clone = NetBufferClone(Nbuf);
  ASSERT_NE(Clone, nullptr);
  // While a clone holds the vector, only the record goes.
  NetBufferReleaseKeepExternal(Nbuf);
  EXPECT_EQ(Clone->Vector->RefCnt, 1);
  EXPECT_EQ(Bytes(Clone), Pattern(108));
  // The clone is now the last holder, so the vector goes, and the gathered header block with it,
  // but the borrowed fragments are left to the caller. The pool check at the end of the test
  // confirms that the block was returned.
  NetBufferReleaseKeepExternal(Clone);
  EXPECT_EQ(Builder.Freed.Calls, 0u);

  // A vector that owns all of its blocks has nothing external: they go with it.
  NET_BUFFER *Owned = NetBufferAllocate(64);
  ASSERT_NE(Owned, nullptr);
  NetBufferReleaseKeepExternal(Owned);
}

} // namespace
