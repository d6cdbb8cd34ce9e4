// The firmware core under the network path, one service at a time, through the boot services table as a module
// calls them: a pool allocate and free of a given size, an event created and closed, a signal whose notification
// runs at once, a TPL raise and restore with nothing pending, and a DPC queued and dispatched.
#include "BenchHostedCore.h"

#include <Library/UefiBootServicesTableLib.h>

namespace {

void BM_CorePoolAllocateFree(benchmark::State &State) {
  Bench::HostedCore Core(State);
  const UINTN Size = static_cast<UINTN>(State.range(0));
  for (auto _ : State) {
    VOID *Buffer = nullptr;
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer)) || Buffer == nullptr) {
      State.SkipWithError("no pool");
      break;
    }
    benchmark::DoNotOptimize(Buffer);
    if (EFI_ERROR(gBS->FreePool(Buffer))) {
      State.SkipWithError("the buffer was refused");
      break;
    }
  }
}

// Eight buffers of mixed sizes out at once, freed in another order than they came: what a packet's records do.
void BM_CorePoolMixed(benchmark::State &State) {
  Bench::HostedCore Core(State);
  constexpr UINTN kSizes[8] = {24, 160, 1514, 48, 96, 2048, 40, 320};
  constexpr UINTN kFreeOrder[8] = {3, 0, 7, 1, 5, 2, 6, 4};
  for (auto _ : State) {
    VOID *Buffers[8] = {};
    for (UINTN Index = 0; Index < 8; Index++) {
      if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, kSizes[Index], &Buffers[Index]))) {
        State.SkipWithError("no pool");
      }
    }
    for (UINTN Index : kFreeOrder) {
      if (Buffers[Index] != nullptr && EFI_ERROR(gBS->FreePool(Buffers[Index]))) {
        State.SkipWithError("the buffer was refused");
      }
    }
    if (State.error_occurred()) {
      break;
    }
  }
}

VOID EFIAPI CountNotify(IN EFI_EVENT Event, IN VOID *Context) { ++*static_cast<UINT64 *>(Context); }

void BM_CoreEventCreateClose(benchmark::State &State) {
  Bench::HostedCore Core(State);
  UINT64 Calls = 0;
  for (auto _ : State) {
    EFI_EVENT Event = nullptr;
    if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &Calls, &Event)) ||
        EFI_ERROR(gBS->CloseEvent(Event))) {
      State.SkipWithError("the event was refused");
      break;
    }
  }
}

void BM_CoreTimerEventCreateClose(benchmark::State &State) {
  Bench::HostedCore Core(State);
  UINT64 Calls = 0;
  for (auto _ : State) {
    EFI_EVENT Event = nullptr;
    if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &Calls, &Event)) ||
        EFI_ERROR(gBS->SetTimer(Event, TimerRelative, 10000)) || EFI_ERROR(gBS->CloseEvent(Event))) {
      State.SkipWithError("the timer was refused");
      break;
    }
  }
}

// Signalled at TPL_APPLICATION: the notification runs before SignalEvent returns.
void BM_CoreSignalEvent(benchmark::State &State) {
  Bench::HostedCore Core(State);
  UINT64 Calls = 0;
  EFI_EVENT Event = nullptr;
  if (!Core.Ok() || EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &Calls, &Event))) {
    State.SkipWithError("no event");
    return;
  }
  for (auto _ : State) {
    gBS->SignalEvent(Event);
  }
  if (Calls != static_cast<UINT64>(State.iterations())) {
    State.SkipWithError("a notification went missing");
  }
  gBS->CloseEvent(Event);
}

// Signalled at TPL_NOTIFY and run when the TPL goes back down, as a receive completion is.
void BM_CoreSignalRaised(benchmark::State &State) {
  Bench::HostedCore Core(State);
  UINT64 Calls = 0;
  EFI_EVENT Event = nullptr;
  if (!Core.Ok() || EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &Calls, &Event))) {
    State.SkipWithError("no event");
    return;
  }
  for (auto _ : State) {
    EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
    gBS->SignalEvent(Event);
    gBS->RestoreTPL(OldTpl);
  }
  if (Calls != static_cast<UINT64>(State.iterations())) {
    State.SkipWithError("a notification went missing");
  }
  gBS->CloseEvent(Event);
}

void BM_CoreRaiseRestore(benchmark::State &State) {
  Bench::HostedCore Core(State);
  for (auto _ : State) {
    EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
    gBS->RestoreTPL(OldTpl);
  }
  if (Core.Ok() && gBS->RaiseTPL(TPL_APPLICATION) != TPL_APPLICATION) {
    State.SkipWithError("the TPL did not come back");
  }
}

VOID EFIAPI CountDpc(IN VOID *Context) { ++*static_cast<UINT64 *>(Context); }

void BM_CoreDpcQueueDispatch(benchmark::State &State) {
  Bench::HostedCore Core(State);
  UINT64 Calls = 0;
  for (auto _ : State) {
    if (EFI_ERROR(NetQueueDpc(TPL_CALLBACK, CountDpc, &Calls)) || EFI_ERROR(NetDispatchDpc())) {
      State.SkipWithError("the DPC was refused");
      break;
    }
  }
  if (Core.Ok() && Calls != static_cast<UINT64>(State.iterations())) {
    State.SkipWithError("a DPC went missing");
  }
}

BENCHMARK(BM_CorePoolAllocateFree)->Arg(32)->Arg(256)->Arg(1600)->Arg(8192)->Apply(Bench::Repeated);
BENCHMARK(BM_CorePoolMixed)->Apply(Bench::Repeated);
BENCHMARK(BM_CoreEventCreateClose)->Apply(Bench::Repeated);
BENCHMARK(BM_CoreTimerEventCreateClose)->Apply(Bench::Repeated);
BENCHMARK(BM_CoreSignalEvent)->Apply(Bench::Repeated);
BENCHMARK(BM_CoreSignalRaised)->Apply(Bench::Repeated);
BENCHMARK(BM_CoreRaiseRestore)->Apply(Bench::Repeated);
BENCHMARK(BM_CoreDpcQueueDispatch)->Apply(Bench::Repeated);

} // namespace

BENCHMARK_MAIN();
