// How every benchmark figure is repeated.
//
// FW_BENCH_ITERATIONS=N in the environment runs every benchmark exactly once for N iterations, so that two
// runs under callgrind with different N give the instructions of one iteration by difference (Callgrind.sh).
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace Bench {

inline double Fastest(const std::vector<double> &Values) { return *std::min_element(Values.begin(), Values.end()); }

// Shared machines disturb single runs: each figure is repeated, and the fastest repetition is reported next to
// the median (read the time column of the "_min" rows).
inline void Repeated(benchmark::internal::Benchmark *Bench) {
  if (const char *Fixed = std::getenv("FW_BENCH_ITERATIONS")) {
    Bench->Iterations(std::strtoll(Fixed, nullptr, 10))->Repetitions(1);
    return;
  }
  Bench->MinTime(0.1)->Repetitions(5)->ComputeStatistics("min", Fastest)->ReportAggregatesOnly(true);
}

} // namespace Bench
