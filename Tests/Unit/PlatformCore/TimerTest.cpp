// Timers, Stall and the watchdog on the real core with a hand-driven clock.
#include "CoreFixture.h"
#include "CoreInternal.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr UINT64 kMs = 10000;          // 100 ns units
constexpr UINT64 kSecond = 10000000;

class TimerTest : public CoreFixture {};

// The board with a clock that jumps: time passes without ticks, as when a real clock's ticks come late. The next
// tick then finds every timer the jump passed.
class JUMPING_CLOCK {
public:
  // Copies the board and replaces only its clock, so all other hooks keep working. The time starts
  // from the old clock's value, so swapping the board is not itself a jump.
  JUMPING_CLOCK() : Saved(gCoreBoard), Board(*gCoreBoard) {
    Time = Saved->Now();
    // The hook is a plain function pointer, which a lambda can become only without captures. That
    // is why Time is static, and why two of these clocks at once would share it.
    Board.Now = [] { return Time; };
    gCoreBoard = &Board;
  }
  // The core must not keep a pointer to a member of this object. Afterwards the clock reads the
  // fixture's time again, without the jumps.
  ~JUMPING_CLOCK() { gCoreBoard = Saved; }
  JUMPING_CLOCK(const JUMPING_CLOCK &) = delete;
  JUMPING_CLOCK &operator=(const JUMPING_CLOCK &) = delete;
  // Moves the time only; no timer fires until the test calls CoreTimerTick.
  static void Jump(UINT64 Delta) { Time += Delta; }

private:
  static inline UINT64 Time;
  CONST CORE_BOARD *Saved;
  CORE_BOARD Board;
};

// Each firing as the notify function saw it: which timer, the clock, the TPL.
struct FIRING {
  char Name;
  UINT64 Now;
  EFI_TPL Tpl;
  bool operator==(const FIRING &) const = default;
};
std::vector<FIRING> gFirings;

// Reads the clock through gCoreBoard, so a firing under JUMPING_CLOCK records the jumped time.
VOID EFIAPI Fired(EFI_EVENT Event, VOID *Context) {
  gFirings.push_back({*static_cast<const char *>(Context), gCoreBoard->Now(), CoreCurrentTpl()});
}

// The event keeps the pointer to the name as its context, so the name must live as long as the
// event; string literals do. The first letter identifies the timer.
EFI_EVENT MakeTimer(const char *Name, EFI_TPL Tpl = TPL_CALLBACK) {
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(CoreCreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, Tpl, Fired, const_cast<char *>(Name), &Event),
            EFI_SUCCESS);
  return Event;
}

TEST_F(TimerTest, RelativeTimerFiresOnceAtItsDeadline) {
  gFirings.clear();
  EFI_EVENT Timer = MakeTimer("R");
  // MAX_UINT64 is the answer when no timer is armed.
  EXPECT_EQ(CoreNextTimerDeadline(), MAX_UINT64);
  Advance(5 * kSecond);
  UINT64 Start = Now();
  ASSERT_EQ(CoreSetTimer(Timer, TimerRelative, kSecond), EFI_SUCCESS);
  EXPECT_EQ(CoreNextTimerDeadline(), Start + kSecond);
  // One unit of 100 ns short of the deadline nothing may fire, and the next unit fires it. The 60
  // s that follow show that it does not repeat.
  Advance(kSecond - 1);
  EXPECT_TRUE(gFirings.empty());
  Advance(1);
  Advance(60 * kSecond);
  EXPECT_EQ(gFirings, (std::vector<FIRING>{{'R', Start + kSecond, TPL_CALLBACK}}));
  EXPECT_EQ(CoreNextTimerDeadline(), MAX_UINT64);

  // A relative 0 is due at the next tick, without the clock moving.
  ASSERT_EQ(CoreSetTimer(Timer, TimerRelative, 0), EFI_SUCCESS);
  CoreTimerTick();
  EXPECT_EQ(gFirings.size(), 2u);
}

TEST_F(TimerTest, PeriodicTimerFiresEveryPeriodAndCatchesUpOneFiringAtATime) {
  gFirings.clear();
  EFI_EVENT Timer = MakeTimer("P", TPL_NOTIFY);
  UINT64 Start = Now();
  ASSERT_EQ(CoreSetTimer(Timer, TimerPeriodic, kSecond), EFI_SUCCESS);
  Advance(5 * kSecond);
  EXPECT_EQ(gFirings.size(), 5u);

  // Where the notification cannot run between firings, the signals fold into one.
  gFirings.clear();
  // This is the timer's own TPL, and a notification runs only while the current TPL is below it.
  // The five signals meet an event that is already pending, so a single notification is left at
  // the restore.
  EFI_TPL Old = CoreRaiseTpl(TPL_NOTIFY);
  Advance(5 * kSecond);
  EXPECT_TRUE(gFirings.empty());
  CoreRestoreTpl(Old);
  EXPECT_EQ(gFirings.size(), 1u);

  {
    // One tick after a jump of 5 s: five notifications, not one, so each firing's notification ran before
    // the next firing.
    gFirings.clear();
    JUMPING_CLOCK Clock;
    // The clock stands at Start + 10 s, so the jump passes the deadlines at 11, 12, 13, 14 and 15
    // s. The next is 16 s exactly: it is counted from the previous deadline, and the 3 extra units
    // do not shift it.
    Clock.Jump(5 * kSecond + 3);
    CoreTimerTick();
    EXPECT_EQ(gFirings.size(), 5u);
    EXPECT_EQ(CoreNextTimerDeadline(), Start + 16 * kSecond) << "the period keeps its phase";
  }

  // A period of 0 is every 10 ms tick.
  gFirings.clear();
  ASSERT_EQ(CoreSetTimer(Timer, TimerPeriodic, 0), EFI_SUCCESS);
  Advance(100 * kMs);
  EXPECT_EQ(gFirings.size(), 10u);
}

TEST_F(TimerTest, DueTimersFireInDeadlineOrderTiesInArmingOrder) {
  gFirings.clear();
  EFI_EVENT A = MakeTimer("A"), B = MakeTimer("B"), C = MakeTimer("C"), D = MakeTimer("D");
  // With this clock all four timers fall due in a single tick, so the order comes from the core
  // and not from the passing of time. Deadlines of 1, 1, 2 and 3 s give B, C, D, A.
  JUMPING_CLOCK Clock;
  ASSERT_EQ(CoreSetTimer(A, TimerRelative, 3 * kSecond), EFI_SUCCESS);
  ASSERT_EQ(CoreSetTimer(B, TimerRelative, kSecond), EFI_SUCCESS);
  ASSERT_EQ(CoreSetTimer(C, TimerRelative, kSecond), EFI_SUCCESS);
  ASSERT_EQ(CoreSetTimer(D, TimerRelative, 2 * kSecond), EFI_SUCCESS);
  Clock.Jump(3 * kSecond);
  CoreTimerTick();
  std::string Order;
  for (const FIRING &Firing : gFirings) {
    Order += Firing.Name;
  }
  EXPECT_EQ(Order, "BCDA");
}

TEST_F(TimerTest, CancelAndRearmReplaceTheTrigger) {
  gFirings.clear();
  EFI_EVENT Timer = MakeTimer("T");
  ASSERT_EQ(CoreSetTimer(Timer, TimerPeriodic, kSecond), EFI_SUCCESS);
  ASSERT_EQ(CoreSetTimer(Timer, TimerCancel, 0), EFI_SUCCESS);
  EXPECT_EQ(CoreNextTimerDeadline(), MAX_UINT64);
  Advance(10 * kSecond);
  EXPECT_TRUE(gFirings.empty());

  ASSERT_EQ(CoreSetTimer(Timer, TimerRelative, kSecond), EFI_SUCCESS);
  // Arming again replaces the first deadline instead of adding to it: nothing happens at 1 s, and
  // the one firing comes at 5 s.
  ASSERT_EQ(CoreSetTimer(Timer, TimerRelative, 5 * kSecond), EFI_SUCCESS);
  Advance(kSecond);
  EXPECT_TRUE(gFirings.empty());
  Advance(4 * kSecond);
  EXPECT_EQ(gFirings.size(), 1u);
}

TEST_F(TimerTest, ClosingATimerEventDisarmsItAndDropsItsNotification) {
  gFirings.clear();
  EFI_EVENT Queued = MakeTimer("Q"), Armed = MakeTimer("A");
  ASSERT_EQ(CoreSetTimer(Queued, TimerPeriodic, kSecond), EFI_SUCCESS);
  ASSERT_EQ(CoreSetTimer(Armed, TimerRelative, 10 * kSecond), EFI_SUCCESS);
  // Holds back every notification, so the closes below meet one timer that has fired but not
  // notified and one that is still armed.
  EFI_TPL Old = CoreRaiseTpl(TPL_HIGH_LEVEL);
  Advance(kSecond); // fires Q, whose notification now waits for the TPL to drop
  EXPECT_EQ(CoreCloseEvent(Queued), EFI_SUCCESS);
  EXPECT_EQ(CoreCloseEvent(Armed), EFI_SUCCESS);
  CoreRestoreTpl(Old);
  EXPECT_EQ(CoreNextTimerDeadline(), MAX_UINT64);
  Advance(20 * kSecond);
  EXPECT_TRUE(gFirings.empty());
}

TEST_F(TimerTest, SetTimerRefusesNonTimersAndUnknownTypes) {
  EFI_EVENT Timer = MakeTimer("T");
  EFI_EVENT Plain;
  ASSERT_EQ(CoreCreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  EXPECT_EQ(CoreSetTimer(Plain, TimerRelative, kSecond), EFI_INVALID_PARAMETER);
  // The valid types are 0 to 2, so 3 is the first unknown one. The timer itself is good, which
  // leaves the type as the cause.
  EXPECT_EQ(CoreSetTimer(Timer, static_cast<EFI_TIMER_DELAY>(3), kSecond), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreNextTimerDeadline(), MAX_UINT64);
}

TEST_F(TimerTest, StallMovesTheClockAndFiresTimersOnTheWay) {
  gFirings.clear();
  EFI_EVENT Periodic = MakeTimer("P"), AtEnd = MakeTimer("E");
  // Moves the start off a round value, so deadlines rounded to a tick would show up in the exact
  // times below.
  Advance(7);
  UINT64 Start = Now();
  ASSERT_EQ(CoreSetTimer(Periodic, TimerPeriodic, kSecond), EFI_SUCCESS);
  ASSERT_EQ(CoreSetTimer(AtEnd, TimerRelative, 2500 * kMs), EFI_SUCCESS);
  // Stall takes microseconds: 2500 * 1000 is 2.5 s, the same span as 2500 * kMs in clock units.
  EXPECT_EQ(CoreStall(2500 * 1000), EFI_SUCCESS);
  EXPECT_EQ(Now(), Start + 2500 * kMs);
  EXPECT_EQ(gFirings, (std::vector<FIRING>{{'P', Start + kSecond, TPL_CALLBACK},
                                           {'P', Start + 2 * kSecond, TPL_CALLBACK},
                                           {'E', Start + 2500 * kMs, TPL_CALLBACK}}))
      << "each timer fired when the clock reached it, and the one due at the end too";

  // Notifications wait for the caller's TPL, as everywhere else.
  gFirings.clear();
  // The stall runs from 2.5 s to 3.5 s after Start and passes only the period at 3 s, so one
  // notification waits for the restore.
  EFI_TPL Old = CoreRaiseTpl(TPL_CALLBACK);
  EXPECT_EQ(CoreStall(1000 * 1000), EFI_SUCCESS);
  EXPECT_TRUE(gFirings.empty());
  CoreRestoreTpl(Old);
  EXPECT_EQ(gFirings.size(), 1u);

  UINT64 Before = Now();
  EXPECT_EQ(CoreStall(0), EFI_SUCCESS);
  EXPECT_EQ(Now(), Before);
}

TEST_F(TimerTest, WatchdogResetsTheSystemWhenItExpires) {
  // The caller's buffer is scribbled over after each call: the core must keep its own copy.
  std::u16string Reason = u"boot hung";
  // The size is in bytes and includes the terminator: 9 letters and a null make 20 bytes.
  UINTN Size = (Reason.size() + 1) * sizeof(CHAR16);
  std::u16string Buffer = Reason;
  ASSERT_EQ(CoreSetWatchdogTimer(10, 0x10000, Size, Buffer.data()), EFI_SUCCESS);
  std::fill(Buffer.begin(), Buffer.end(), u'x');
  EXPECT_EQ(CoreStall(9 * 1000 * 1000), EFI_SUCCESS);
  EXPECT_FALSE(HostedLastReset(nullptr, nullptr));
  // Setting it again restarts the countdown.
  Buffer = Reason;
  ASSERT_EQ(CoreSetWatchdogTimer(10, 0x10000, Size, Buffer.data()), EFI_SUCCESS);
  std::fill(Buffer.begin(), Buffer.end(), u'x');
  EXPECT_EQ(CoreStall(9 * 1000 * 1000), EFI_SUCCESS);
  EXPECT_FALSE(HostedLastReset(nullptr, nullptr));
  // The first countdown would have ended at 10 s, yet 18 s passed without a reset. This last
  // second completes 10 s from the second call.
  EXPECT_EQ(CoreStall(1000 * 1000), EFI_SUCCESS);
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
  ASSERT_TRUE(HostedLastReset(&Type, &Status));
  EXPECT_EQ(Type, EfiResetCold);
  EXPECT_EQ(Status, EFI_TIMEOUT);
  EXPECT_EQ(LogCount("Watchdog timer expired (code 0x10000) boot hung"), 1u);
}

TEST_F(TimerTest, WatchdogDisableAndInvalidCodes) {
  CHAR16 Text[] = u"x";
  // Codes up to 0xFFFF are reserved for the firmware, so the lowest code a caller may arm with is
  // 0x10000.
  EXPECT_EQ(CoreSetWatchdogTimer(5, 0xFFFF, 0, nullptr), EFI_INVALID_PARAMETER) << "firmware's code";
  EXPECT_EQ(CoreSetWatchdogTimer(5, 0, sizeof(Text), Text), EFI_INVALID_PARAMETER) << "firmware's code";
  EXPECT_EQ(CoreSetWatchdogTimer(5, 0x10000, 4, nullptr), EFI_INVALID_PARAMETER) << "size without data";
  EXPECT_EQ(CoreNextTimerDeadline(), MAX_UINT64) << "nothing was armed";

  ASSERT_EQ(CoreSetWatchdogTimer(5, 0x12345, sizeof(Text), Text), EFI_SUCCESS);
  // A timeout of 0 disarms the watchdog, and the code is then not checked: 0 passes here though it
  // was refused above.
  EXPECT_EQ(CoreSetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS) << "disabling takes any code";
  EXPECT_EQ(CoreSetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS) << "and may be repeated";
  EXPECT_EQ(CoreNextTimerDeadline(), MAX_UINT64);
  Advance(100 * kSecond);
  EXPECT_FALSE(HostedLastReset(nullptr, nullptr));
}

} // namespace
