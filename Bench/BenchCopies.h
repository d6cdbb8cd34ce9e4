// Bytes copied per operation, in the counting build of a benchmark program (FW_BENCH_COUNT_COPIES): the CopyMem
// calls of Petrel and of its network library, by source line, and apart from them the bytes copied out of the
// datagram itself (a copy whose source lies in a buffer the benchmark named: its payload, its frames). In every
// other build these do nothing.
#pragma once
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

namespace Bench {

#if FW_BENCH_COUNT_COPIES
// Forgets what was counted and the buffers named: call it where the measured loop starts.
void CopiesReset();
// Names a buffer that holds the datagram's bytes.
void CopiesWatch(const void *Buffer, size_t Length);
// Puts copied bytes and copies per iteration into the run's counters and the lines that copied into its label.
void CopiesReport(benchmark::State &State);
// The harness's own reads of packets (the byte-for-byte checks) are not the datapath's copies.
class UNCOUNTED_COPIES {
public:
  UNCOUNTED_COPIES();
  ~UNCOUNTED_COPIES();
  UNCOUNTED_COPIES(const UNCOUNTED_COPIES &) = delete;
  UNCOUNTED_COPIES &operator=(const UNCOUNTED_COPIES &) = delete;
};
#else
inline void CopiesReset() {}
inline void CopiesWatch(const void *, size_t) {}
inline void CopiesReport(benchmark::State &) {}
class UNCOUNTED_COPIES {
public:
  UNCOUNTED_COPIES() {}
  ~UNCOUNTED_COPIES() {}
};
#endif

} // namespace Bench
