// The network buffer over a 64 KiB scatter list (the size of the largest datagram): building the packet over the
// list, cutting it into link-sized fragments as the output path does, a clone, a deep duplicate and the checksum.
// The argument is the number of pieces the 64 KiB come in.
#include "BenchHostedCore.h"

#include <Library/NetLib.h>

#include <vector>

namespace {

constexpr UINT32 kTotal = 64 * 1024;
constexpr UINT32 kHeadRoom = 60;     // the largest IPv4 header
constexpr UINT32 kFragmentData = 1480; // payload of a fragment on Ethernet

VOID EFIAPI KeepData(VOID *) {}

// The scatter list and the bytes behind it.
struct SCATTER {
  std::vector<UINT8> Bytes;
  std::vector<NET_EXTERNAL_FRAGMENT> List;

  explicit SCATTER(UINT32 Pieces) : Bytes(kTotal) {
    for (UINT32 Index = 0; Index < kTotal; Index++) {
      Bytes[Index] = static_cast<UINT8>(Index * 131 + 7);
    }
    const UINT32 Piece = kTotal / Pieces;
    for (UINT32 Index = 0; Index < Pieces; Index++) {
      List.push_back({Piece, Bytes.data() + Index * Piece});
    }
  }
  NET_BUFFER *Packet() {
    return NetBufferFromFragments(List.data(), static_cast<UINT32>(List.size()), kHeadRoom, 0, KeepData, nullptr);
  }
};

void SetBytes(benchmark::State &State) {
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kTotal);
}

void BM_NetBufferFromScatterList(benchmark::State &State) {
  Bench::HostedCore Core(State);
  SCATTER Scatter(static_cast<UINT32>(State.range(0)));
  for (auto _ : State) {
    NET_BUFFER *Packet = Scatter.Packet();
    if (Packet == nullptr || Packet->TotalSize != kTotal) {
      State.SkipWithError("no packet");
      break;
    }
    NetBufferRelease(Packet);
  }
  SetBytes(State);
}

// Every fragment is made and released in turn, as each one leaves for the link.
void BM_NetBufferFragmentToMtu(benchmark::State &State) {
  Bench::HostedCore Core(State);
  SCATTER Scatter(static_cast<UINT32>(State.range(0)));
  NET_BUFFER *Packet = Scatter.Packet();
  if (Packet == nullptr) {
    State.SkipWithError("no packet");
    return;
  }
  for (auto _ : State) {
    UINT32 Covered = 0;
    for (UINT32 Offset = 0; Offset < kTotal; Offset += kFragmentData) {
      const UINT32 Length = kTotal - Offset < kFragmentData ? kTotal - Offset : kFragmentData;
      NET_BUFFER *Fragment = NetBufferFragment(Packet, Offset, Length, kHeadRoom);
      if (Fragment == nullptr) {
        break;
      }
      Covered += Fragment->TotalSize;
      NetBufferRelease(Fragment);
    }
    if (Covered != kTotal) {
      State.SkipWithError("fragments do not cover the packet");
      break;
    }
  }
  NetBufferRelease(Packet);
  SetBytes(State);
  State.counters["fragments/op"] = (kTotal + kFragmentData - 1) / kFragmentData;
}

void BM_NetBufferClone(benchmark::State &State) {
  Bench::HostedCore Core(State);
  SCATTER Scatter(static_cast<UINT32>(State.range(0)));
  NET_BUFFER *Packet = Scatter.Packet();
  if (Packet == nullptr) {
    State.SkipWithError("no packet");
    return;
  }
  for (auto _ : State) {
    NET_BUFFER *Clone = NetBufferClone(Packet);
    if (Clone == nullptr) {
      State.SkipWithError("no clone");
      break;
    }
    NetBufferRelease(Clone);
  }
  NetBufferRelease(Packet);
}

void BM_NetBufferDuplicate(benchmark::State &State) {
  Bench::HostedCore Core(State);
  SCATTER Scatter(static_cast<UINT32>(State.range(0)));
  NET_BUFFER *Packet = Scatter.Packet();
  if (Packet == nullptr) {
    State.SkipWithError("no packet");
    return;
  }
  for (auto _ : State) {
    NET_BUFFER *Copy = NetBufferDuplicate(Packet, nullptr, kHeadRoom);
    if (Copy == nullptr || Copy->TotalSize != kTotal) {
      State.SkipWithError("no duplicate");
      break;
    }
    NetBufferRelease(Copy);
  }
  NetBufferRelease(Packet);
  SetBytes(State);
}

void BM_NetBufferChecksum(benchmark::State &State) {
  Bench::HostedCore Core(State);
  SCATTER Scatter(static_cast<UINT32>(State.range(0)));
  NET_BUFFER *Packet = Scatter.Packet();
  if (Packet == nullptr) {
    State.SkipWithError("no packet");
    return;
  }
  const UINT16 Expected = NetBlockChecksum(Scatter.Bytes.data(), kTotal);
  for (auto _ : State) {
    if (NetBufferChecksum(Packet) != Expected) {
      State.SkipWithError("the sum differs from the flat one");
      break;
    }
  }
  NetBufferRelease(Packet);
  SetBytes(State);
}

// 16 pieces of 4 KiB (pages) and 64 of 1 KiB.
void Pieces(benchmark::internal::Benchmark *Bench) {
  Bench->Arg(16)->Arg(64);
  Bench::Repeated(Bench);
}

BENCHMARK(BM_NetBufferFromScatterList)->Apply(Pieces);
BENCHMARK(BM_NetBufferFragmentToMtu)->Apply(Pieces);
BENCHMARK(BM_NetBufferClone)->Apply(Pieces);
BENCHMARK(BM_NetBufferDuplicate)->Apply(Pieces);
BENCHMARK(BM_NetBufferChecksum)->Apply(Pieces);

} // namespace

BENCHMARK_MAIN();
