// Force-included (-include) into the benchmarks' counting copies of Petrel and its network library, never into a
// firmware build: each CopyMem of those sources goes through a counter that notes the bytes and the line that
// copied them (Bench/CopyCount.cpp), and from there to the real routine.
#pragma once
#include <Library/BaseMemoryLib.h>

VOID *BenchCountedCopyMem(OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length,
                          IN CONST CHAR8 *File, IN UINT32 Line);

#define CopyMem(DestinationBuffer, SourceBuffer, Length)                                                               \
  BenchCountedCopyMem((DestinationBuffer), (SourceBuffer), (Length), __FILE__, __LINE__)
