// Packet buffers: views over a shared vector of blocks, so that headers are stripped, fragments cut and packets
// shared without copying payload; and the Internet checksum over flat bytes and over a buffer's views.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>

namespace {

constexpr UINTN NetBufferRecordSize(UINTN ViewCount) {
  return offsetof(NET_BUFFER, BlockOp) + ViewCount * sizeof(NET_BLOCK_VIEW);
}

constexpr UINTN NetVectorRecordSize(UINTN BlockCount) {
  return offsetof(NET_BLOCK_VECTOR, Blocks) + BlockCount * sizeof(NET_DATA_BLOCK);
}

// A record with ViewCount views and, when BlockCount > 0, a vector of BlockCount blocks; both zero-filled.
NET_BUFFER *NetBufferAllocateRecord(UINT32 BlockCount, UINT32 ViewCount) {
  ASSERT(ViewCount > 0);
  auto *Nbuf = static_cast<NET_BUFFER *>(AllocateZeroPool(NetBufferRecordSize(ViewCount)));
  if (Nbuf == nullptr) {
    return nullptr;
  }
  Nbuf->Signature = NET_BUF_SIGNATURE;
  Nbuf->RefCnt = 1;
  Nbuf->BlockOpNum = ViewCount;
  InitializeListHead(&Nbuf->ListLink);
  if (BlockCount > 0) {
    auto *Vector = static_cast<NET_BLOCK_VECTOR *>(AllocateZeroPool(NetVectorRecordSize(BlockCount)));
    if (Vector == nullptr) {
      FreePool(Nbuf);
      return nullptr;
    }
    Vector->Signature = NET_VECTOR_SIGNATURE;
    Vector->RefCnt = 1;
    Vector->BlockCount = BlockCount;
    Nbuf->Vector = Vector;
  }
  return Nbuf;
}

// The type of a vector's Free routine, so that a fragment's private vector can hold its parent through it.
VOID EFIAPI NetVectorRelease(IN VOID *Arg) {
  auto *Vector = static_cast<NET_BLOCK_VECTOR *>(Arg);
  ASSERT(Vector != nullptr && Vector->Signature == NET_VECTOR_SIGNATURE && Vector->RefCnt > 0);
  if (--Vector->RefCnt > 0) {
    return;
  }
  if (Vector->Free != nullptr) {
    if ((Vector->Flags & NetVectorOwnsFirstBlock) != 0) {
      FreePool(Vector->Blocks[0].Data);
    }
    Vector->Free(Vector->FreeArg);
  } else {
    for (UINT32 Index = 0; Index < Vector->BlockCount; Index++) {
      FreePool(Vector->Blocks[Index].Data);
    }
  }
  FreePool(Vector);
}

VOID NetBufferSetView(NET_BUFFER *Nbuf, UINT8 *Data, UINT32 Len, UINT32 Index) {
  ASSERT(Index < Nbuf->BlockOpNum);
  NET_BLOCK_VIEW &View = Nbuf->BlockOp[Index];
  View.BlockHead = Data;
  View.Head = Data;
  View.BlockTail = Data + Len;
  View.Tail = Data + Len;
  View.Size = Len;
}

VOID NetBufferSetBlock(NET_BUFFER *Nbuf, UINT8 *Data, UINT32 Len, UINT32 Index) {
  ASSERT(Index < Nbuf->Vector->BlockCount);
  Nbuf->Vector->Blocks[Index].Data = Data;
  Nbuf->Vector->Blocks[Index].Len = Len;
  NetBufferSetView(Nbuf, Data, Len, Index);
}

VOID NetBlockViewTrim(NET_BLOCK_VIEW *View, UINT32 Len, BOOLEAN FromHead) {
  ASSERT(Len <= View->Size);
  if (FromHead) {
    View->Head += Len;
  } else {
    View->Tail -= Len;
  }
  View->Size -= Len;
}

UINTN FrontRoom(const NET_BLOCK_VIEW &View) { return static_cast<UINTN>(View.Head - View.BlockHead); }
UINTN BackRoom(const NET_BLOCK_VIEW &View) { return static_cast<UINTN>(View.BlockTail - View.Tail); }

// Index of the first non-empty view (the one holding data byte 0); the buffer must hold data.
UINT32 FirstDataView(const NET_BUFFER *Nbuf) {
  UINT32 Index = 0;
  while (Nbuf->BlockOp[Index].Size == 0) {
    Index++;
  }
  return Index;
}

UINT32 LastDataView(const NET_BUFFER *Nbuf) {
  UINT32 Index = Nbuf->BlockOpNum - 1;
  while (Nbuf->BlockOp[Index].Size == 0) {
    Index--;
  }
  return Index;
}

// The descriptor the header gather shortened goes back to the caller as it came, whichever way the call ends.
class FRAGMENT_RESTORE {
public:
  FRAGMENT_RESTORE() = default;
  FRAGMENT_RESTORE(const FRAGMENT_RESTORE &) = delete;
  FRAGMENT_RESTORE &operator=(const FRAGMENT_RESTORE &) = delete;
  ~FRAGMENT_RESTORE() {
    if (mFragment != nullptr) {
      *mFragment = mSaved;
    }
  }
  VOID Shorten(NET_EXTERNAL_FRAGMENT *Fragment, UINT32 Len) {
    mFragment = Fragment;
    mSaved = *Fragment;
    Fragment->Data += Len;
    Fragment->Len -= Len;
  }

private:
  NET_EXTERNAL_FRAGMENT *mFragment = nullptr;
  NET_EXTERNAL_FRAGMENT mSaved = {};
};

//
// Checksum internals. Loads go through memcpy, so any alignment is defined behaviour; the wide loop then reads
// aligned words, which the strict-alignment target needs to avoid byte loads.
//
UINT16 Load16(const UINT8 *Bytes) {
  UINT16 Value;
  __builtin_memcpy(&Value, Bytes, sizeof(Value));
  return Value;
}

UINT32 Load32(const UINT8 *Bytes) {
  UINT32 Value;
  __builtin_memcpy(&Value, Bytes, sizeof(Value));
  return Value;
}

UINT64 Load64(const UINT8 *Bytes) {
  UINT64 Value;
  __builtin_memcpy(&Value, Bytes, sizeof(Value));
  return Value;
}

// The native 16-bit word made of Low at the lower address and High after it.
UINT16 WordOf(UINT8 Low, UINT8 High) {
  const UINT8 Pair[2] = {Low, High};
  return Load16(Pair);
}

// The end-around-carry fold to 16 bits, in the fixed number of steps a 64-bit sum needs.
UINT16 Fold(UINT64 Sum) {
  Sum = (Sum & 0xFFFFFFFF) + (Sum >> 32);
  Sum = (Sum & 0xFFFFFFFF) + (Sum >> 32);
  Sum = (Sum & 0xFFFF) + (Sum >> 16);
  Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return static_cast<UINT16>(Sum);
}

constexpr UINT16 Swap16(UINT16 Value) { return static_cast<UINT16>((Value >> 8) | (Value << 8)); }

// Blocks shorter than this are summed without the wide loop.
constexpr UINTN kShortBlock = 128;

// A 64-bit sum brought to 32 bits with its end-around carries. 2^32 is 1 modulo 0xFFFF, so this keeps the
// Internet sum, and it keeps a nonzero sum nonzero, which is what tells 0xFFFF from 0 at the end.
UINT64 Fold32(UINT64 Sum) {
  Sum = (Sum & 0xFFFFFFFF) + (Sum >> 32);
  return (Sum & 0xFFFFFFFF) + (Sum >> 32);
}

// On the hosted board the same loop is also built for the wider vector units of the machine it runs on; the
// loader picks the copy once. The AArch64 target has one build of it.
#if defined(__x86_64__)
#define NET_WIDE_LOOP __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define NET_WIDE_LOOP
#endif

// The sum of Count aligned 64-bit words, folded to 32 bits. A 64-bit word adds up the same as its two 32-bit
// halves modulo 0xFFFF, so the loop keeps the plain sum of the words (wrapping) and the sum of their high
// halves: together they give the sum of the low halves exactly, with no carry to catch per word. Below 4 GiB
// there are fewer than 2^29 words, so neither sum of halves can overflow. Plain reductions, which the
// vectoriser spreads over as many lanes as the unit has.
NET_WIDE_LOOP UINT64 NetWideSum(const UINT8 *Words, UINTN Count) {
  Words = static_cast<const UINT8 *>(__builtin_assume_aligned(Words, 8));
  // Two halves summed side by side: two chains of adds that do not wait for each other.
  const UINTN Half = Count / 2;
  const UINT8 *Second = Words + 8 * Half;
  UINT64 All0 = 0;
  UINT64 High0 = 0;
  UINT64 All1 = 0;
  UINT64 High1 = 0;
#pragma GCC unroll 2
  for (UINTN Index = 0; Index < Half; Index++) {
    const UINT64 Word0 = Load64(Words + 8 * Index);
    const UINT64 Word1 = Load64(Second + 8 * Index);
    All0 += Word0;
    High0 += Word0 >> 32;
    All1 += Word1;
    High1 += Word1 >> 32;
  }
  if ((Count & 1) != 0) {
    const UINT64 Word = Load64(Words + 8 * (Count - 1));
    All0 += Word;
    High0 += Word >> 32;
  }
  return Fold32(All0 - (High0 << 32)) + Fold32(High0) + Fold32(All1 - (High1 << 32)) + Fold32(High1);
}

// NetWordSum of a block of at least kShortBlock bytes. Kept out of line, so that short blocks (headers) pay for
// none of its set-up.
__attribute__((noinline)) UINT64 NetLongWordSum(const UINT8 *Bulk, UINTN Len) {
  Bulk = static_cast<const UINT8 *>(__builtin_assume_aligned(Bulk, 2));
  UINT64 Sum = 0;
  // Up to three words to an 8-byte boundary (the block is long enough to have them).
  while ((reinterpret_cast<UINTN>(Bulk) & 7) != 0) {
    Sum += Load16(Bulk);
    Bulk += 2;
    Len -= 2;
  }
  const auto *Words = static_cast<const UINT8 *>(__builtin_assume_aligned(Bulk, 8));
  const UINTN Count = Len / 8;
  Sum += NetWideSum(Words, Count);
  Words += 8 * Count;
  Len &= 7;
  if (Len >= 4) {
    Sum += Load32(Words);
    Words += 4;
    Len -= 4;
  }
  if (Len >= 2) {
    Sum += Load16(Words);
    Words += 2;
    Len -= 2;
  }
  if (Len == 1) {
    Sum += WordOf(Words[0], 0);
  }
  return Sum;
}

// The unfolded sum of the native 16-bit words of Len bytes starting at an even address (a final odd byte as
// a word with a zero second byte). The wide loop reads aligned 64-bit words, which the strict-alignment target
// needs to avoid byte loads.
UINT64 NetWordSum(const UINT8 *Bulk, UINTN Len) {
  if (Len >= kShortBlock) {
    return NetLongWordSum(Bulk, Len);
  }
  // Too short for the wide loop to pay for its set-up: whole words straight into the 64-bit sum.
  Bulk = static_cast<const UINT8 *>(__builtin_assume_aligned(Bulk, 2));
  UINT64 Sum = 0;
  for (; Len >= 4; Bulk += 4, Len -= 4) {
    Sum += Load32(Bulk);
  }
  if (Len >= 2) {
    Sum += Load16(Bulk);
    Bulk += 2;
    Len -= 2;
  }
  if (Len == 1) {
    Sum += WordOf(Bulk[0], 0);
  }
  return Sum;
}

} // namespace

//
// Buffer life.
//

NET_BUFFER *NetBufferAllocate(IN UINT32 Len) {
  ASSERT(Len > 0);
  if (Len == 0) {
    return nullptr;
  }
  NET_BUFFER *Nbuf = NetBufferAllocateRecord(1, 1);
  if (Nbuf == nullptr) {
    return nullptr;
  }
  auto *Bulk = static_cast<UINT8 *>(AllocatePool(Len));
  if (Bulk == nullptr) {
    FreePool(Nbuf->Vector);
    FreePool(Nbuf);
    return nullptr;
  }
  Nbuf->Vector->Len = Len;
  NetBufferSetBlock(Nbuf, Bulk, Len, 0);
  // All room at the back.
  Nbuf->BlockOp[0].Tail = Bulk;
  Nbuf->BlockOp[0].Size = 0;
  return Nbuf;
}

VOID NetBufferRelease(IN NET_BUFFER *Nbuf) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE && Nbuf->RefCnt > 0);
  if (--Nbuf->RefCnt > 0) {
    return;
  }
  NetVectorRelease(Nbuf->Vector);
  FreePool(Nbuf);
}

VOID NetBufferReleaseKeepExternal(IN NET_BUFFER *Nbuf) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE && Nbuf->RefCnt > 0);
  if (--Nbuf->RefCnt > 0) {
    return;
  }
  NET_BLOCK_VECTOR *Vector = Nbuf->Vector;
  FreePool(Nbuf);
  ASSERT(Vector->Signature == NET_VECTOR_SIGNATURE && Vector->RefCnt > 0);
  if (--Vector->RefCnt > 0) {
    return;
  }
  if (Vector->Free == nullptr) {
    // Such a vector owns every block: nothing of it is external, and keeping the blocks would leak them.
    for (UINT32 Index = 0; Index < Vector->BlockCount; Index++) {
      FreePool(Vector->Blocks[Index].Data);
    }
  } else if ((Vector->Flags & NetVectorOwnsFirstBlock) != 0) {
    FreePool(Vector->Blocks[0].Data);
  }
  FreePool(Vector);
}

NET_BUFFER *NetBufferClone(IN NET_BUFFER *Nbuf) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE);
  auto *Clone = static_cast<NET_BUFFER *>(AllocatePool(NetBufferRecordSize(Nbuf->BlockOpNum)));
  if (Clone == nullptr) {
    return nullptr;
  }
  Clone->Signature = NET_BUF_SIGNATURE;
  Clone->RefCnt = 1;
  InitializeListHead(&Clone->ListLink);
  Clone->Ip = Nbuf->Ip;
  CopyMem(Clone->ProtocolData, Nbuf->ProtocolData, NET_PROTO_DATA_SIZE);
  Clone->Vector = Nbuf->Vector;
  Clone->Vector->RefCnt++;
  Clone->BlockOpNum = Nbuf->BlockOpNum;
  Clone->TotalSize = Nbuf->TotalSize;
  CopyMem(Clone->BlockOp, Nbuf->BlockOp, sizeof(NET_BLOCK_VIEW) * Nbuf->BlockOpNum);
  return Clone;
}

NET_BUFFER *NetBufferDuplicate(IN NET_BUFFER *Nbuf, IN OUT NET_BUFFER *Duplicate OPTIONAL, IN UINT32 HeadSpace) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE);
  const UINT64 Needed = static_cast<UINT64>(Nbuf->TotalSize) + HeadSpace;
  NET_BUFFER *Result = Duplicate;
  if (Result == nullptr) {
    if (Needed > MAX_UINT32) {
      return nullptr;
    }
    Result = NetBufferAllocate(static_cast<UINT32>(Needed));
    if (Result == nullptr) {
      return nullptr;
    }
  }
  ASSERT(Result->BlockOpNum == 1 && Result->TotalSize == 0 && Result->Vector->Free == nullptr &&
         Result->Vector->Len >= Needed);
  CopyMem(Result->ProtocolData, Nbuf->ProtocolData, NET_PROTO_DATA_SIZE);
  NetBufferReserve(Result, HeadSpace);
  if (Nbuf->TotalSize > 0) {
    UINT8 *Dest = NetBufferAllocateSpace(Result, Nbuf->TotalSize, FALSE);
    if (Dest == nullptr) {
      // Only a caller's record that is too small gets here; it stays the caller's.
      if (Duplicate == nullptr) {
        NetBufferRelease(Result);
      }
      return nullptr;
    }
    NetBufferCopyOut(Nbuf, 0, Nbuf->TotalSize, Dest);
  }
  return Result;
}

//
// Navigation and export.
//

UINT8 *NetBufferByteAt(IN NET_BUFFER *Nbuf, IN UINT32 Offset, OUT UINT32 *Index OPTIONAL) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE);
  if (Offset >= Nbuf->TotalSize) {
    return nullptr;
  }
  UINT32 Start = 0;
  for (UINT32 Loop = 0; Loop < Nbuf->BlockOpNum; Loop++) {
    const NET_BLOCK_VIEW &View = Nbuf->BlockOp[Loop];
    if (Offset - Start < View.Size) {
      if (Index != nullptr) {
        *Index = Loop;
      }
      return View.Head + (Offset - Start);
    }
    Start += View.Size;
  }
  return nullptr;
}

UINT32 NetBufferCopyOut(IN NET_BUFFER *Nbuf, IN UINT32 Offset, IN UINT32 Len, OUT UINT8 *Dest) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE);
  if (Len == 0 || Offset >= Nbuf->TotalSize) {
    return 0;
  }
  const UINT32 Count = MIN(Len, Nbuf->TotalSize - Offset);
  UINT32 Copied = 0;
  UINT32 Start = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum && Copied < Count; Index++) {
    const NET_BLOCK_VIEW &View = Nbuf->BlockOp[Index];
    const UINT32 End = Start + View.Size;
    if (View.Size > 0 && End > Offset + Copied) {
      const UINT32 Skip = Offset + Copied - Start;
      const UINT32 Piece = MIN(View.Size - Skip, Count - Copied);
      CopyMem(Dest + Copied, View.Head + Skip, Piece);
      Copied += Piece;
    }
    Start = End;
  }
  return Copied;
}

EFI_STATUS NetBufferToFragments(IN NET_BUFFER *Nbuf, OUT NET_EXTERNAL_FRAGMENT *ExtFragment, IN OUT UINT32 *ExtNum) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE && ExtNum != nullptr);
  UINT32 Needed = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    if (Nbuf->BlockOp[Index].Size > 0) {
      Needed++;
    }
  }
  if (Needed > *ExtNum) {
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT32 Current = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    if (Nbuf->BlockOp[Index].Size > 0) {
      ExtFragment[Current].Len = Nbuf->BlockOp[Index].Size;
      ExtFragment[Current].Data = Nbuf->BlockOp[Index].Head;
      Current++;
    }
  }
  *ExtNum = Needed;
  return EFI_SUCCESS;
}

//
// Building from other data.
//

NET_BUFFER *NetBufferFragment(IN NET_BUFFER *Nbuf, IN UINT32 Offset, IN UINT32 Len, IN UINT32 HeadSpace) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE);
  if (Len == 0 || Len > Nbuf->TotalSize || Offset > Nbuf->TotalSize - Len) {
    return nullptr;
  }

  // First: the view whose end passes Offset.
  UINT32 First = 0;
  UINT32 Start = 0;
  while (Start + Nbuf->BlockOp[First].Size <= Offset) {
    Start += Nbuf->BlockOp[First].Size;
    First++;
  }
  const UINT32 FirstSkip = Offset - Start;
  UINT32 FirstLen = Nbuf->BlockOp[First].Size - FirstSkip;

  UINT32 Last = First;
  UINT32 LastLen = 0;
  if (Len <= FirstLen) {
    FirstLen = Len;
  } else {
    Start += Nbuf->BlockOp[First].Size;
    Last = First + 1;
    while (Start + Nbuf->BlockOp[Last].Size < Offset + Len) {
      Start += Nbuf->BlockOp[Last].Size;
      Last++;
    }
    LastLen = Offset + Len - Start;
  }

  NET_BUFFER *Child = nullptr;
  UINT32 Current = 0;
  if (HeadSpace > 0) {
    Child = NetBufferAllocateRecord(1, Last - First + 2);
    if (Child == nullptr) {
      return nullptr;
    }
    auto *FirstBlock = static_cast<UINT8 *>(AllocatePool(HeadSpace));
    if (FirstBlock == nullptr) {
      FreePool(Child->Vector);
      FreePool(Child);
      return nullptr;
    }
    NET_BLOCK_VECTOR *Vector = Child->Vector;
    Vector->Free = NetVectorRelease;
    Vector->FreeArg = Nbuf->Vector;
    Vector->Flags = NetVectorOwnsFirstBlock;
    Vector->Len = HeadSpace;
    NetBufferSetBlock(Child, FirstBlock, HeadSpace, 0);
    // The whole private block is front room for headers.
    Child->BlockOp[0].Head += HeadSpace;
    Child->BlockOp[0].Size = 0;
    Current = 1;
  } else {
    Child = NetBufferAllocateRecord(0, Last - First + 1);
    if (Child == nullptr) {
      return nullptr;
    }
    Child->Vector = Nbuf->Vector;
  }
  // With head room this reference lives in the private vector's FreeArg.
  Nbuf->Vector->RefCnt++;
  Child->TotalSize = Len;

  NetBufferSetView(Child, Nbuf->BlockOp[First].Head + FirstSkip, FirstLen, Current++);
  for (UINT32 Index = First + 1; Index < Last; Index++) {
    NetBufferSetView(Child, Nbuf->BlockOp[Index].Head, Nbuf->BlockOp[Index].Size, Current++);
  }
  if (Last != First) {
    NetBufferSetView(Child, Nbuf->BlockOp[Last].Head, LastLen, Current++);
  }
  CopyMem(Child->ProtocolData, Nbuf->ProtocolData, NET_PROTO_DATA_SIZE);
  return Child;
}

NET_BUFFER *NetBufferFromFragments(IN NET_EXTERNAL_FRAGMENT *ExtFragment, IN UINT32 ExtNum, IN UINT32 HeadSpace,
                                   IN UINT32 HeadLen, IN NET_VECTOR_FREE Free, IN VOID *FreeArg OPTIONAL) {
  ASSERT(ExtFragment != nullptr && ExtNum > 0);
  if (ExtFragment == nullptr || ExtNum == 0) {
    return nullptr;
  }
  // The data, the head room and the whole capacity must be countable in the records' 32-bit fields.
  UINT64 DataLen = 0;
  for (UINT32 Index = 0; Index < ExtNum; Index++) {
    DataLen += ExtFragment[Index].Len;
  }
  if (DataLen + HeadSpace > MAX_UINT32) {
    return nullptr;
  }

  // A header already whole in the first fragment, or a single fragment, is used in place.
  const UINT32 CopyLen = (ExtFragment[0].Len < HeadLen && ExtNum > 1) ? HeadLen : 0;
  if (static_cast<UINT64>(HeadSpace) + CopyLen > MAX_UINT32) {
    return nullptr;
  }
  const UINT32 FirstBlockLen = HeadSpace + CopyLen;
  UINT8 *FirstBlock = nullptr;
  UINT32 BlockNum = ExtNum;
  if (FirstBlockLen > 0) {
    FirstBlock = static_cast<UINT8 *>(AllocatePool(FirstBlockLen));
    if (FirstBlock == nullptr) {
      return nullptr;
    }
    BlockNum++;
  }

  FRAGMENT_RESTORE Restore;
  UINT32 Copied = 0;
  UINT32 Index = 0;
  while (Copied < CopyLen && Index < ExtNum) {
    const UINT32 Piece = MIN(ExtFragment[Index].Len, CopyLen - Copied);
    CopyMem(FirstBlock + HeadSpace + Copied, ExtFragment[Index].Data, Piece);
    Copied += Piece;
    if (Piece < ExtFragment[Index].Len) {
      Restore.Shorten(&ExtFragment[Index], Piece);
      break;
    }
    BlockNum--;
    Index++;
  }

  NET_BUFFER *Nbuf = NetBufferAllocateRecord(BlockNum, BlockNum);
  if (Nbuf == nullptr) {
    if (FirstBlock != nullptr) {
      FreePool(FirstBlock);
    }
    return nullptr;
  }
  NET_BLOCK_VECTOR *Vector = Nbuf->Vector;
  Vector->Free = Free;
  Vector->FreeArg = FreeArg;
  Vector->Flags = FirstBlock != nullptr ? NetVectorOwnsFirstBlock : 0;

  UINT32 Current = 0;
  UINT32 TotalLen = 0;
  if (FirstBlock != nullptr) {
    NetBufferSetBlock(Nbuf, FirstBlock, HeadSpace + Copied, Current);
    Nbuf->BlockOp[Current].Head += HeadSpace;
    Nbuf->BlockOp[Current].Size = Copied;
    TotalLen = Copied;
    Current++;
  }
  for (; Index < ExtNum; Index++) {
    NetBufferSetBlock(Nbuf, ExtFragment[Index].Data, ExtFragment[Index].Len, Current++);
    TotalLen += ExtFragment[Index].Len;
  }
  ASSERT(Current == BlockNum);
  Nbuf->TotalSize = TotalLen;
  Vector->Len = TotalLen + HeadSpace;
  return Nbuf;
}

NET_BUFFER *NetBufferFromList(IN LIST_ENTRY *BufList, IN UINT32 HeadSpace, IN UINT32 HeadLen, IN NET_VECTOR_FREE Free,
                              IN VOID *FreeArg OPTIONAL) {
  ASSERT(BufList != nullptr);
  UINTN Count = 0;
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, BufList) {
    NET_BUFFER *Nbuf = NET_LIST_USER_STRUCT(Entry, NET_BUFFER, ListLink);
    ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
    Count += Nbuf->BlockOpNum;
  }
  // An empty list has nothing to view (and the constructor needs one fragment at least).
  if (Count == 0 || Count > MAX_UINT32) {
    return nullptr;
  }
  auto *Fragments = static_cast<NET_EXTERNAL_FRAGMENT *>(AllocatePool(Count * sizeof(NET_EXTERNAL_FRAGMENT)));
  if (Fragments == nullptr) {
    return nullptr;
  }
  UINT32 Current = 0;
  NET_LIST_FOR_EACH(Entry, BufList) {
    NET_BUFFER *Nbuf = NET_LIST_USER_STRUCT(Entry, NET_BUFFER, ListLink);
    for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
      if (Nbuf->BlockOp[Index].Size > 0) {
        Fragments[Current].Len = Nbuf->BlockOp[Index].Size;
        Fragments[Current].Data = Nbuf->BlockOp[Index].Head;
        Current++;
      }
    }
  }
  NET_BUFFER *Result = NetBufferFromFragments(Fragments, Current, HeadSpace, HeadLen, Free, FreeArg);
  FreePool(Fragments);
  return Result;
}

//
// Editing.
//

VOID NetBufferReserve(IN OUT NET_BUFFER *Nbuf, IN UINT32 Len) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE);
  ASSERT(Nbuf->BlockOpNum == 1 && Nbuf->TotalSize == 0 && Nbuf->Vector->Free == nullptr);
  NET_BLOCK_VIEW &View = Nbuf->BlockOp[0];
  ASSERT(BackRoom(View) >= Len);
  if (BackRoom(View) < Len) {
    return;
  }
  View.Head += Len;
  View.Tail += Len;
}

UINT8 *NetBufferAllocateSpace(IN OUT NET_BUFFER *Nbuf, IN UINT32 Len, IN BOOLEAN FromHead) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE && Len > 0);
  if (Len == 0 || Len > MAX_UINT32 - Nbuf->TotalSize) {
    return nullptr;
  }
  UINT32 Index = 0;
  if (FromHead) {
    if (Nbuf->TotalSize > 0) {
      Index = FirstDataView(Nbuf);
      if (FrontRoom(Nbuf->BlockOp[Index]) < Len && Index > 0) {
        Index--;
      }
    }
    NET_BLOCK_VIEW &View = Nbuf->BlockOp[Index];
    if (FrontRoom(View) < Len) {
      return nullptr;
    }
    View.Head -= Len;
    View.Size += Len;
    Nbuf->TotalSize += Len;
    return View.Head;
  }
  if (Nbuf->TotalSize > 0) {
    Index = LastDataView(Nbuf);
    if (BackRoom(Nbuf->BlockOp[Index]) < Len && Index < Nbuf->BlockOpNum - 1) {
      Index++;
    }
  }
  NET_BLOCK_VIEW &View = Nbuf->BlockOp[Index];
  if (BackRoom(View) < Len) {
    return nullptr;
  }
  UINT8 *Space = View.Tail;
  View.Tail += Len;
  View.Size += Len;
  Nbuf->TotalSize += Len;
  return Space;
}

UINT32 NetBufferTrim(IN OUT NET_BUFFER *Nbuf, IN UINT32 Len, IN BOOLEAN FromHead) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE);
  // Nothing to trim: there may be no non-empty view to start from.
  if (Len == 0 || Nbuf->TotalSize == 0) {
    return 0;
  }
  Len = MIN(Len, Nbuf->TotalSize);
  Nbuf->TotalSize -= Len;
  UINT32 Index = FromHead ? FirstDataView(Nbuf) : LastDataView(Nbuf);
  UINT32 Left = Len;
  while (Left > Nbuf->BlockOp[Index].Size) {
    Left -= Nbuf->BlockOp[Index].Size;
    NetBlockViewTrim(&Nbuf->BlockOp[Index], Nbuf->BlockOp[Index].Size, FromHead);
    do {
      Index = FromHead ? Index + 1 : Index - 1;
    } while (Nbuf->BlockOp[Index].Size == 0);
  }
  NetBlockViewTrim(&Nbuf->BlockOp[Index], Left, FromHead);
  return Len;
}

//
// Checksums.
//

UINT16 NetBlockChecksum(IN CONST UINT8 *Bulk, IN UINT32 Len) {
  if (Len == 0) {
    return 0;
  }
  // From an odd address the sum runs from the next, even one: its words straddle ours, so the sum comes out
  // byte-swapped, and the first byte is the second half of a word there.
  const UINTN Odd = reinterpret_cast<UINTN>(Bulk) & 1;
  const UINT64 Sum = (Odd != 0 ? WordOf(0, Bulk[0]) : 0) + NetWordSum(Bulk + Odd, Len - Odd);
  return Odd != 0 ? Swap16(Fold(Sum)) : Fold(Sum);
}

UINT16 NetChecksumAdd(IN UINT16 Checksum1, IN UINT16 Checksum2) {
  UINT32 Sum = static_cast<UINT32>(Checksum1) + Checksum2;
  if (Sum > 0xFFFF) {
    Sum = (Sum & 0xFFFF) + 1;
  }
  return static_cast<UINT16>(Sum);
}

UINT16 NetBufferChecksum(IN NET_BUFFER *Nbuf) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE);
  UINT16 TotalSum = 0;
  UINT32 Offset = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    const NET_BLOCK_VIEW &View = Nbuf->BlockOp[Index];
    if (View.Size == 0) {
      continue;
    }
    UINT16 BlockSum = NetBlockChecksum(View.Head, View.Size);
    if ((Offset & 1) != 0) {
      // This view starts in the middle of a 16-bit word of the packet.
      BlockSum = Swap16(BlockSum);
    }
    TotalSum = NetChecksumAdd(BlockSum, TotalSum);
    Offset += View.Size;
  }
  return TotalSum;
}

UINT16 NetPseudoHeadChecksum(IN IP4_ADDR Src, IN IP4_ADDR Dst, IN UINT8 Proto, IN UINT16 Len) {
  UINT8 Header[12];
  CopyMem(&Header[0], &Src, sizeof(Src));
  CopyMem(&Header[4], &Dst, sizeof(Dst));
  Header[8] = 0;
  Header[9] = Proto;
  Header[10] = static_cast<UINT8>(Len >> 8);
  Header[11] = static_cast<UINT8>(Len);
  return NetBlockChecksum(Header, sizeof(Header));
}
