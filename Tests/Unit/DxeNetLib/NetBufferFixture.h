// Helpers of the network library's tests: packets over patterned borrowed data with a counted Free routine,
// readers of a buffer's views and bytes, an invariant check, and failure of the Nth pool allocation.
#pragma once
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "TestFirmware.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace NetTest {

// Byte I of the pattern: varied enough that a wrong offset or order shows.
inline UINT8 PatternByte(std::size_t I) { return static_cast<UINT8>(I * 7 + 3 + (I >> 8)); }

inline std::vector<UINT8> Pattern(std::size_t Len, std::size_t Start = 0) {
  std::vector<UINT8> Bytes(Len);
  for (std::size_t I = 0; I < Len; I++) {
    Bytes[I] = PatternByte(Start + I);
  }
  return Bytes;
}

// Counts the calls of a vector's Free routine.
struct FREE_RECORD {
  UINTN Calls = 0;
};

inline VOID EFIAPI CountFree(VOID *Arg) { static_cast<FREE_RECORD *>(Arg)->Calls++; }

// Borrowed data for packets: one separate host allocation per piece (so that ASan sees a read past a piece),
// filled with consecutive pattern bytes, kept until the builder dies.
class PacketBuilder {
public:
  // Fragment descriptors over pieces of the given sizes, continuing the pattern from piece to piece.
  std::vector<NET_EXTERNAL_FRAGMENT> Fragments(const std::vector<UINT32> &Sizes) {
    std::vector<NET_EXTERNAL_FRAGMENT> Table;
    for (UINT32 Size : Sizes) {
      Pieces.push_back(std::make_unique<UINT8[]>(Size == 0 ? 1 : Size));
      for (UINT32 I = 0; I < Size; I++) {
        Pieces.back()[I] = PatternByte(Next + I);
      }
      Next += Size;
      Table.push_back({Size, Pieces.back().get()});
    }
    return Table;
  }

  // A packet with exactly one view per size (empty views included), over borrowed data, Free counted in Freed.
  NET_BUFFER *Build(const std::vector<UINT32> &Sizes) {
    std::vector<NET_EXTERNAL_FRAGMENT> Table = Fragments(Sizes);
    NET_BUFFER *Nbuf = NetBufferFromFragments(Table.data(), static_cast<UINT32>(Table.size()), 0, 0, CountFree, &Freed);
    EXPECT_NE(Nbuf, nullptr);
    return Nbuf;
  }

  // Restarts the pattern, so that the next packet's bytes are pattern bytes 0, 1, ...
  void Restart() { Next = 0; }

  FREE_RECORD Freed;

private:
  std::vector<std::unique_ptr<UINT8[]>> Pieces;
  std::size_t Next = 0;
};

inline std::vector<UINT32> ViewSizes(const NET_BUFFER *Nbuf) {
  std::vector<UINT32> Sizes;
  for (UINT32 I = 0; I < Nbuf->BlockOpNum; I++) {
    Sizes.push_back(Nbuf->BlockOp[I].Size);
  }
  return Sizes;
}

inline std::vector<UINT8> Bytes(const NET_BUFFER *Nbuf) {
  std::vector<UINT8> Data;
  for (UINT32 I = 0; I < Nbuf->BlockOpNum; I++) {
    Data.insert(Data.end(), Nbuf->BlockOp[I].Head, Nbuf->BlockOp[I].Tail);
  }
  return Data;
}

inline UINTN FrontRoom(const NET_BLOCK_VIEW &View) { return static_cast<UINTN>(View.Head - View.BlockHead); }
inline UINTN BackRoom(const NET_BLOCK_VIEW &View) { return static_cast<UINTN>(View.BlockTail - View.Tail); }

// The record's own invariants: signatures, counts, every view ordered and sized, TotalSize their sum.
inline ::testing::AssertionResult Consistent(const NET_BUFFER *Nbuf) {
  if (Nbuf == nullptr) {
    return ::testing::AssertionFailure() << "no buffer";
  }
  if (Nbuf->Signature != NET_BUF_SIGNATURE || Nbuf->RefCnt < 1 || Nbuf->BlockOpNum < 1) {
    return ::testing::AssertionFailure() << "bad record header";
  }
  if (Nbuf->Vector == nullptr || Nbuf->Vector->Signature != NET_VECTOR_SIGNATURE || Nbuf->Vector->RefCnt < 1) {
    return ::testing::AssertionFailure() << "bad vector";
  }
  UINT64 Total = 0;
  for (UINT32 I = 0; I < Nbuf->BlockOpNum; I++) {
    const NET_BLOCK_VIEW &View = Nbuf->BlockOp[I];
    if (!(View.BlockHead <= View.Head && View.Head <= View.Tail && View.Tail <= View.BlockTail)) {
      return ::testing::AssertionFailure() << "view " << I << " is out of order";
    }
    if (static_cast<UINTN>(View.Tail - View.Head) != View.Size) {
      return ::testing::AssertionFailure() << "view " << I << " has the wrong size";
    }
    Total += View.Size;
  }
  if (Total != Nbuf->TotalSize) {
    return ::testing::AssertionFailure() << "TotalSize " << Nbuf->TotalSize << " but the views hold " << Total;
  }
  return ::testing::AssertionSuccess();
}

// Makes pool allocation number N (1 = the next one) fail, through the test firmware's own failure switch.
class PoolFailure {
public:
  explicit PoolFailure(UINTN N) : Countdown(N) {
    Saved = gBS->AllocatePool;
    Active = this;
    gBS->AllocatePool = Hook;
  }
  ~PoolFailure() {
    gBS->AllocatePool = Saved;
    Active = nullptr;
  }
  PoolFailure(const PoolFailure &) = delete;
  PoolFailure &operator=(const PoolFailure &) = delete;

  // Whether the failure has happened (the code under test made at least N allocations).
  bool Fired() const { return Countdown == 0 && Triggered; }

private:
  static EFI_STATUS EFIAPI Hook(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    PoolFailure *Self = Active;
    if (Self->Countdown > 0 && --Self->Countdown == 0) {
      Self->Triggered = true;
      TestFirmware::FailNextPoolAllocations(1);
    }
    return Self->Saved(Type, Size, Buffer);
  }

  static inline PoolFailure *Active = nullptr;
  EFI_ALLOCATE_POOL Saved = nullptr;
  UINTN Countdown;
  bool Triggered = false;
};

} // namespace NetTest
