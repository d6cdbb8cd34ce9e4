// A hosted core to run module code on, for the benchmarks of the modules.
#pragma once
#include "BenchSupport.h"

#include <Core.h>
#include <HostedBoard.h>
#include <Library/DpcLib.h>

namespace Bench {

// A fresh core on the hosted board for one benchmark run: hand-driven clock (no timer fires by itself), log and
// console captured, the DPC library bound. Finish takes it down and fails the run when pool was left behind,
// so a figure never comes from a path that leaks.
class HostedCore {
public:
  explicit HostedCore(benchmark::State &State) : State(State) {
    HOSTED_OPTIONS Options;
    Options.RamSize = 64 * SIZE_1MB;
    Options.Clock = HostedClockManual;
    Options.CaptureConsole = true;
    Options.CaptureLog = true;
    if (EFI_ERROR(HostedStart(Options)) || EFI_ERROR(DpcLibConstructor(CoreFirmwareImageHandle(), CoreSystemTable()))) {
      State.SkipWithError("the hosted core did not come up");
      return;
    }
    Up = true;
  }
  HostedCore(const HostedCore &) = delete;
  HostedCore &operator=(const HostedCore &) = delete;
  ~HostedCore() { Finish(); }

  bool Ok() const { return Up && !State.error_occurred(); }
  EFI_HANDLE Image() const { return CoreFirmwareImageHandle(); }

  void Finish() {
    if (!Up) {
      return;
    }
    Up = false;
    const UINTN Leaked = HostedStop();
    if ((Leaked != 0 || HostedPoolOutstanding() != 0) && !State.error_occurred()) {
      State.SkipWithError("pool left behind");
    }
  }

private:
  benchmark::State &State;
  bool Up = false;
};

} // namespace Bench
