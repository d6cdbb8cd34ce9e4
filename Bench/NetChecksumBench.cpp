// The Internet checksum against a copy of the same bytes: NetBlockChecksum over flat data at an aligned and an
// odd address, NetBufferChecksum over a packet of three views (the last at an odd offset), memcpy as the yardstick.
// The goal is a checksum no slower than the copy of the same bytes (it reads once where the copy reads and writes).
#include "BenchSupport.h"

#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Pool for the packet records, straight from the host allocator.
EFI_STATUS EFIAPI BenchAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return *Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
EFI_STATUS EFIAPI BenchFreePool(VOID *Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}
EFI_BOOT_SERVICES gBenchBootServices;

struct BootServicesSetUp {
  BootServicesSetUp() {
    gBenchBootServices.AllocatePool = BenchAllocatePool;
    gBenchBootServices.FreePool = BenchFreePool;
    gBS = &gBenchBootServices;
  }
} gBootServicesSetUp;

std::vector<UINT8> Data(std::size_t Len) {
  std::vector<UINT8> Bytes(Len + 64);
  for (std::size_t I = 0; I < Bytes.size(); I++) {
    Bytes[I] = static_cast<UINT8>(I * 131 + 7);
  }
  return Bytes;
}

void SetBytes(benchmark::State &State) {
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}

void BM_Memcpy(benchmark::State &State) {
  const std::size_t Len = State.range(0);
  std::vector<UINT8> Source = Data(Len);
  std::vector<UINT8> Dest(Len + 64);
  for (auto _ : State) {
    std::memcpy(Dest.data(), Source.data(), Len);
    benchmark::ClobberMemory();
  }
  SetBytes(State);
}

void BM_NetBlockChecksum(benchmark::State &State) {
  const std::size_t Len = State.range(0);
  std::vector<UINT8> Source = Data(Len);
  for (auto _ : State) {
    benchmark::DoNotOptimize(NetBlockChecksum(Source.data(), static_cast<UINT32>(Len)));
  }
  SetBytes(State);
}

void BM_NetBlockChecksumOddAddress(benchmark::State &State) {
  const std::size_t Len = State.range(0);
  std::vector<UINT8> Source = Data(Len);
  for (auto _ : State) {
    benchmark::DoNotOptimize(NetBlockChecksum(Source.data() + 1, static_cast<UINT32>(Len)));
  }
  SetBytes(State);
}

VOID EFIAPI NoFree(VOID *) {}

void BM_NetBufferChecksum(benchmark::State &State) {
  const UINT32 Len = static_cast<UINT32>(State.range(0));
  std::vector<UINT8> Source = Data(Len);
  // A header, then the payload in two pieces, the second starting at an odd offset.
  const UINT32 Header = 20;
  const UINT32 Middle = (Len - Header) / 2 | 1;
  NET_EXTERNAL_FRAGMENT Fragments[3] = {
      {Header, Source.data()}, {Middle, Source.data() + Header}, {Len - Header - Middle, Source.data() + Header + Middle}};
  NET_BUFFER *Nbuf = NetBufferFromFragments(Fragments, 3, 0, 0, NoFree, nullptr);
  if (Nbuf == nullptr) {
    State.SkipWithError("no packet");
    return;
  }
  for (auto _ : State) {
    benchmark::DoNotOptimize(NetBufferChecksum(Nbuf));
  }
  NetBufferRelease(Nbuf);
  SetBytes(State);
}

constexpr int64_t kSizes[] = {64, 1500, 64 * 1024};

// Read the time column of the "_min" rows, the bytes/second of the "_median" rows.
void Sizes(benchmark::internal::Benchmark *Bench) {
  for (int64_t Size : kSizes) {
    Bench->Arg(Size);
  }
  Bench::Repeated(Bench);
}

BENCHMARK(BM_Memcpy)->Apply(Sizes);
BENCHMARK(BM_NetBlockChecksum)->Apply(Sizes);
BENCHMARK(BM_NetBlockChecksumOddAddress)->Apply(Sizes);
BENCHMARK(BM_NetBufferChecksum)->Apply(Sizes);

} // namespace

BENCHMARK_MAIN();
