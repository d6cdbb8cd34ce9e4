// Timers on the board's monotonic clock (100 ns units), Stall and the watchdog.
//
// Every EVT_TIMER event carries its timer record in the event record, so neither CreateEvent nor SetTimer
// needs memory, and SetTimer finds the record through the event's handle check. Armed timers sit on one list
// sorted by deadline (ties in arming order); a tick fires them one at a time, each firing followed by the
// notifications it made due.
#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

namespace {

// The period of a periodic timer armed with 0 ("every tick"): 10 ms.
constexpr UINT64 CORE_TIMER_TICK = 100000;
constexpr UINT64 CORE_TICKS_PER_MICROSECOND = 10;
constexpr UINT64 CORE_TICKS_PER_SECOND = 10000000;
// Watchdog codes up to this one belong to the firmware.
constexpr UINT64 CORE_WATCHDOG_FIRMWARE_CODES = 0xFFFF;

LIST_ENTRY gArmedTimers = INITIALIZE_LIST_HEAD_VARIABLE(gArmedTimers);

EFI_EVENT gWatchdogEvent = nullptr;
UINT64 gWatchdogCode = 0;
VOID *gWatchdogData = nullptr;
UINTN gWatchdogDataSize = 0;

UINT64 SaturatingAdd(UINT64 A, UINT64 B) { return A > MAX_UINT64 - B ? MAX_UINT64 : A + B; }
UINT64 SaturatingMultiply(UINT64 A, UINT64 B) { return B != 0 && A > MAX_UINT64 / B ? MAX_UINT64 : A * B; }

// At TPL_HIGH_LEVEL.
VOID Disarm(CORE_TIMER *Timer) {
  if (Timer->Armed) {
    CoreListRemove(&Timer->ArmedLink);
    Timer->Armed = FALSE;
  }
}

VOID Arm(CORE_TIMER *Timer, UINT64 Deadline) {
  // From the back: a new timer goes after every timer due at the same time.
  LIST_ENTRY *Position = gArmedTimers.BackLink;
  while (Position != &gArmedTimers && BASE_CR(Position, CORE_TIMER, ArmedLink)->Deadline > Deadline) {
    Position = Position->BackLink;
  }
  CoreListInsertHead(Position, &Timer->ArmedLink);
  Timer->Deadline = Deadline;
  Timer->Armed = TRUE;
}

VOID ReleaseWatchdogData() {
  if (gWatchdogData != nullptr) {
    CoreFreeInternal(gWatchdogData);
  }
  gWatchdogData = nullptr;
  gWatchdogDataSize = 0;
}

VOID EFIAPI WatchdogExpired(IN EFI_EVENT Event, IN VOID *Context) {
  // The data starts with a description; log as much of it as the caller gave.
  CONST CHAR16 *Text = gWatchdogData != nullptr ? static_cast<CONST CHAR16 *>(gWatchdogData) : u"";
  UINTN TextLength = gWatchdogData != nullptr ? StrnLenS(Text, gWatchdogDataSize / sizeof(CHAR16)) : 0;
  CoreLog("Watchdog timer expired (code 0x%lx) %.*s: resetting\n", gWatchdogCode, TextLength, Text);
  CoreResetSystem(EfiResetCold, EFI_TIMEOUT, gWatchdogDataSize, gWatchdogData);
}

} // namespace

VOID CoreTimerAttach(OUT CORE_TIMER *Timer) {
  CoreListInit(&Timer->ArmedLink);
  Timer->Deadline = 0;
  Timer->Period = 0;
  Timer->Armed = FALSE;
}

VOID CoreTimerDetach(IN EFI_EVENT Event, IN OUT CORE_TIMER *Timer) {
  Disarm(Timer);
  if (Event == gWatchdogEvent) {
    gWatchdogEvent = nullptr;
    ReleaseWatchdogData();
  }
}

EFI_STATUS EFIAPI CoreSetTimer(IN EFI_EVENT Event, IN EFI_TIMER_DELAY Type, IN UINT64 TriggerTime) {
  CORE_REFUSE_AFTER_EXIT();
  // Only open EVT_TIMER events have a record, so this also refuses unknown and non-timer events.
  CORE_TIMER *Timer = CoreEventTimer(Event);
  if (Timer == nullptr || (Type != TimerCancel && Type != TimerRelative && Type != TimerPeriodic)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = CoreRaiseTpl(TPL_HIGH_LEVEL);
  Disarm(Timer);
  if (Type != TimerCancel) {
    UINT64 Now = gCoreBoard->Now();
    if (Type == TimerPeriodic) {
      Timer->Period = TriggerTime != 0 ? TriggerTime : CORE_TIMER_TICK;
      Arm(Timer, SaturatingAdd(Now, Timer->Period));
    } else {
      // A relative 0 is due now, so the next tick fires it.
      Timer->Period = 0;
      Arm(Timer, SaturatingAdd(Now, TriggerTime));
    }
  }
  CoreRestoreTpl(OldTpl);
  return EFI_SUCCESS;
}

VOID CoreTimerTick(VOID) {
  if (gCoreBoard == nullptr || gCoreBootServicesExited) {
    return;
  }
  // One firing per pass: the notifications of each firing run (when the caller's TPL lets them) before the
  // next, and whatever they do to the timers is seen by the next pass.
  for (;;) {
    EFI_TPL OldTpl = CoreRaiseTpl(TPL_HIGH_LEVEL);
    if (CoreListIsEmpty(&gArmedTimers)) {
      CoreRestoreTpl(OldTpl);
      return;
    }
    CORE_TIMER *Timer = BASE_CR(GetFirstNode(&gArmedTimers), CORE_TIMER, ArmedLink);
    if (Timer->Deadline > gCoreBoard->Now()) {
      CoreRestoreTpl(OldTpl);
      return;
    }
    Disarm(Timer);
    // A periodic timer keeps its phase: the next deadline counts from this one, not from now, so a clock
    // that jumps ahead makes it fire once for every period it passed.
    if (Timer->Period != 0 && Timer->Deadline <= MAX_UINT64 - Timer->Period) {
      Arm(Timer, Timer->Deadline + Timer->Period);
    }
    CoreSignalTimer(Timer);
    CoreRestoreTpl(OldTpl);
  }
}

UINT64 CoreNextTimerDeadline(VOID) {
  // Timers stop with the boot services: nothing is due any more.
  if (gCoreBootServicesExited || CoreListIsEmpty(&gArmedTimers)) {
    return MAX_UINT64;
  }
  return BASE_CR(GetFirstNode(&gArmedTimers), CORE_TIMER, ArmedLink)->Deadline;
}

EFI_STATUS EFIAPI CoreStall(IN UINTN Microseconds) {
  CORE_REFUSE_AFTER_EXIT();
  UINT64 End = SaturatingAdd(gCoreBoard->Now(), SaturatingMultiply(Microseconds, CORE_TICKS_PER_MICROSECOND));
  // Timers keep running while we wait; the last tick comes after the end, so a timer due at the end fires.
  for (;;) {
    CoreTimerTick();
    if (gCoreBoard->Now() >= End) {
      return EFI_SUCCESS;
    }
    gCoreBoard->Idle(MIN(End, CoreNextTimerDeadline()));
  }
}

EFI_STATUS EFIAPI CoreSetWatchdogTimer(IN UINTN Timeout, IN UINT64 WatchdogCode, IN UINTN DataSize,
                                       IN CHAR16 *WatchdogData OPTIONAL) {
  CORE_REFUSE_AFTER_EXIT();
  if (Timeout == 0) {
    // Disabling is always allowed: the code only matters for a timeout that can happen.
    if (gWatchdogEvent != nullptr) {
      CoreCloseEvent(gWatchdogEvent);
    }
    return EFI_SUCCESS;
  }
  if (WatchdogCode <= CORE_WATCHDOG_FIRMWARE_CODES || (DataSize != 0 && WatchdogData == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Our own copy: the caller's buffer need not outlive the call.
  VOID *Data = nullptr;
  if (DataSize != 0) {
    Data = CoreAllocateInternal(DataSize);
    if (Data == nullptr) {
      return EFI_DEVICE_ERROR;
    }
    CopyMem(Data, WatchdogData, DataSize);
  }
  if (gWatchdogEvent == nullptr) {
    EFI_STATUS Status = CoreCreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, WatchdogExpired, nullptr,
                                        &gWatchdogEvent);
    if (EFI_ERROR(Status)) {
      gWatchdogEvent = nullptr;
      if (Data != nullptr) {
        CoreFreeInternal(Data);
      }
      return EFI_DEVICE_ERROR;
    }
  }
  ReleaseWatchdogData();
  gWatchdogData = Data;
  gWatchdogDataSize = DataSize;
  gWatchdogCode = WatchdogCode;
  return CoreSetTimer(gWatchdogEvent, TimerRelative, SaturatingMultiply(Timeout, CORE_TICKS_PER_SECOND));
}
