// What every fuzzer shares: one hosted core for the whole run (bringing it up per input would drown the search
// in start-up), and the check after each input that the code under test gave back every pool buffer and page it
// took. A leak aborts, so libFuzzer keeps the input that caused it.
#pragma once
#include <Core.h>
#include <HostedBoard.h>
#include <HostedConsole.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace FuzzCore {

// Starts the core on the first call; the hand-driven clock keeps runs repeatable.
inline void Start() {
  if (HostedIsRunning()) {
    return;
  }
  HOSTED_OPTIONS Options;
  Options.RamSize = 64 * SIZE_1MB;
  Options.Clock = HostedClockManual;
  Options.CaptureConsole = true;
  Options.CaptureLog = true;
  if (EFI_ERROR(HostedStart(Options))) {
    std::fprintf(stderr, "fuzz: the hosted core did not come up\n");
    std::abort();
  }
}

// Free pages in the core's memory map.
inline UINT64 FreePages() {
  EFI_BOOT_SERVICES *Bs = CoreSystemTable()->BootServices;
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  std::vector<UINT8> Map(Size + 8 * DescriptorSize);
  Size = Map.size();
  if (EFI_ERROR(Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key,
                                 &DescriptorSize, &Version))) {
    std::abort();
  }
  UINT64 Free = 0;
  for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
    auto *Descriptor = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data() + Offset);
    if (Descriptor->Type == EfiConventionalMemory) {
      Free += Descriptor->NumberOfPages;
    }
  }
  return Free;
}

// Pool and pages outstanding when an input starts; Check compares the state after it. The console and log
// captures are emptied first, or millions of runs would pile up their text.
struct BALANCE {
  BALANCE() {
    HostedConsoleClear();
    HostedClearLog();
    Pool = HostedPoolOutstanding();
    Pages = FreePages();
  }

  UINTN Pool;
  UINT64 Pages;

  void Check(const char *What) const {
    const UINTN PoolNow = HostedPoolOutstanding();
    const UINT64 PagesNow = FreePages();
    if (PoolNow != Pool || PagesNow != Pages) {
      std::fprintf(stderr, "fuzz: %s leaked: pool buffers %zu -> %zu, free pages %llu -> %llu\n", What,
                   static_cast<size_t>(Pool), static_cast<size_t>(PoolNow), static_cast<unsigned long long>(Pages),
                   static_cast<unsigned long long>(PagesNow));
      std::abort();
    }
  }
};

// Runs an input twice and checks only the second pass gives back everything: the core keeps a record per protocol
// GUID until shutdown, so the first sight of one is no leak.
inline void RunBalanced(void (*Run)(const uint8_t *Data, size_t Size), const uint8_t *Data, size_t Size,
                        const char *What) {
  Run(Data, Size);
  const BALANCE Balance;
  Run(Data, Size);
  Balance.Check(What);
}

// Bytes of an input taken from the front, as little-endian numbers or runs; zero once it is used up.
struct READER {
  const UINT8 *Data;
  size_t Size;

  size_t Left() const { return Size; }
  UINT8 Byte() {
    if (Size == 0) {
      return 0;
    }
    Size--;
    return *Data++;
  }
  UINT16 U16() { return static_cast<UINT16>(Byte() | (Byte() << 8)); }
  // Up to Count bytes; Count becomes what there was.
  const UINT8 *Take(size_t &Count) {
    const UINT8 *Run = Data;
    Count = Count < Size ? Count : Size;
    Data += Count;
    Size -= Count;
    return Count == 0 ? nullptr : Run;
  }
};

} // namespace FuzzCore
