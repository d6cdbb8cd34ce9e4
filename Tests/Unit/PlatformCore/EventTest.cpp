// TPLs, events, event groups, CheckEvent and WaitForEvent on the real core with a hand-driven clock.
#include "CoreFixture.h"
#include "CoreInternal.h"

#include <Uefi/Pe.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// The tests in this suite call the core's functions directly and count on starting at
// TPL_APPLICATION, where a signalled notification can run at once.
class EventTest : public CoreFixture {};

// What a notify function saw: its name and the TPL it ran at.
using TRACE = std::vector<std::pair<std::string, EFI_TPL>>;

// Passed to Record as the context, so it has to outlive the last notification of its event. Probes
// that share a trace show the order of their events relative to each other.
struct PROBE {
  std::string Name;
  TRACE *Trace;
  std::vector<EFI_EVENT> ToSignal = {}; // signalled from inside the notify function, in order
  UINTN Runs = 0;
};

// Enters itself in the trace before signalling the others, so a notification that runs nested
// inside one of those signals appears after it.
VOID EFIAPI Record(EFI_EVENT Event, VOID *Context) {
  PROBE *Probe = static_cast<PROBE *>(Context);
  Probe->Runs++;
  Probe->Trace->emplace_back(Probe->Name, CoreCurrentTpl());
  for (EFI_EVENT Other : Probe->ToSignal) {
    EXPECT_EQ(CoreSignalEvent(Other), EFI_SUCCESS);
  }
}

// Uses EXPECT because a function that returns a value cannot use ASSERT; on failure the caller
// gets a null event.
EFI_EVENT MakeEvent(UINT32 Type, EFI_TPL Tpl, PROBE *Probe, CONST EFI_GUID *Group = nullptr) {
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(CoreCreateEventEx(Type, Tpl, Record, Probe, Group, &Event), EFI_SUCCESS);
  return Event;
}

TEST_F(EventTest, RestoreRunsHigherLevelsFirstEachAtItsOwnLevel) {
  TRACE Trace;
  PROBE C1{"C1", &Trace}, C2{"C2", &Trace}, C3{"C3", &Trace}, N1{"N1", &Trace}, N2{"N2", &Trace},
      N3{"N3", &Trace}, N4{"N4", &Trace};
  EFI_EVENT EC1 = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &C1);
  EFI_EVENT EC2 = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &C2);
  EFI_EVENT EC3 = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &C3);
  EFI_EVENT EN1 = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &N1);
  EFI_EVENT EN2 = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &N2);
  EFI_EVENT EN3 = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &N3);
  EFI_EVENT EN4 = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &N4);
  // Queued while dispatching: N3 behind N2 on its own level, C3 behind C2; N4 from a CALLBACK notify is above
  // the running level and so runs at once, before C2.
  N1.ToSignal = {EC3, EN3};
  C1.ToSignal = {EN4};

  // At TPL_HIGH_LEVEL no notification can run, so the signals below queue up. They mix the levels
  // on purpose: C1, N1, C2, N2.
  EXPECT_EQ(CoreRaiseTpl(TPL_HIGH_LEVEL), TPL_APPLICATION);
  for (EFI_EVENT Event : {EC1, EN1, EC2, EN2}) {
    ASSERT_EQ(CoreSignalEvent(Event), EFI_SUCCESS);
  }
  EXPECT_TRUE(Trace.empty());
  CoreRestoreTpl(TPL_APPLICATION);
  // N1 runs and queues C3 and N3; N2 and N3 finish the NOTIFY level. C1 then signals N4, which
  // runs inside that signal, and C2 and C3 follow. Within a level the order is that of queueing.
  EXPECT_EQ(Trace, (TRACE{{"N1", TPL_NOTIFY},
                          {"N2", TPL_NOTIFY},
                          {"N3", TPL_NOTIFY},
                          {"C1", TPL_CALLBACK},
                          {"N4", TPL_NOTIFY},
                          {"C2", TPL_CALLBACK},
                          {"C3", TPL_CALLBACK}}));
  EXPECT_EQ(CoreCurrentTpl(), TPL_APPLICATION);

  // Nested raises: each restore lets through only what is above the level it returns to.
  Trace.clear();
  // With the chained signals gone, each notification below stands for itself.
  N1.ToSignal.clear();
  C1.ToSignal.clear();
  // Each raise returns the level it left, which is the value to restore later. Raising to the
  // current level is allowed and returns that same level.
  EXPECT_EQ(CoreRaiseTpl(TPL_CALLBACK), TPL_APPLICATION);
  EXPECT_EQ(CoreRaiseTpl(TPL_NOTIFY), TPL_CALLBACK);
  EXPECT_EQ(CoreRaiseTpl(TPL_HIGH_LEVEL), TPL_NOTIFY);
  EXPECT_EQ(CoreRaiseTpl(TPL_HIGH_LEVEL), TPL_HIGH_LEVEL);
  ASSERT_EQ(CoreSignalEvent(EC1), EFI_SUCCESS);
  ASSERT_EQ(CoreSignalEvent(EN1), EFI_SUCCESS);
  // Undoes the inner of the two raises to TPL_HIGH_LEVEL, so the level stays the same and nothing
  // can run.
  CoreRestoreTpl(TPL_HIGH_LEVEL);
  CoreRestoreTpl(TPL_NOTIFY);
  EXPECT_TRUE(Trace.empty()) << "nothing is due at TPL_NOTIFY";
  // N1 at TPL_NOTIFY is above the level returned to and runs before the restore returns. C1 is at
  // exactly that level and has to wait for the next restore.
  CoreRestoreTpl(TPL_CALLBACK);
  EXPECT_EQ(Trace, (TRACE{{"N1", TPL_NOTIFY}}));
  EXPECT_EQ(CoreCurrentTpl(), TPL_CALLBACK);
  CoreRestoreTpl(TPL_APPLICATION);
  EXPECT_EQ(Trace, (TRACE{{"N1", TPL_NOTIFY}, {"C1", TPL_CALLBACK}}));
}

TEST_F(EventTest, SignalAboveTheCallersLevelRunsBeforeSignalReturns) {
  TRACE Trace;
  PROBE N{"N", &Trace}, C{"C", &Trace};
  EFI_EVENT EN = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &N);
  EFI_EVENT EC = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &C);
  // TPL_CALLBACK lies between the cases: N is above the caller's level, C is equal to it.
  EFI_TPL Old = CoreRaiseTpl(TPL_CALLBACK);
  EXPECT_EQ(CoreSignalEvent(EN), EFI_SUCCESS);
  // Equal is not above, so C stays queued until the level drops.
  EXPECT_EQ(CoreSignalEvent(EC), EFI_SUCCESS);
  EXPECT_EQ(Trace, (TRACE{{"N", TPL_NOTIFY}}));
  CoreRestoreTpl(Old);
  EXPECT_EQ(Trace, (TRACE{{"N", TPL_NOTIFY}, {"C", TPL_CALLBACK}}));
}

TEST_F(EventTest, ASignalledEventIsNotifiedOnceUntilItsNotificationRuns) {
  TRACE Trace;
  PROBE P{"P", &Trace};
  EFI_EVENT Event = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &P);
  // Holds the notification back, so all three signals meet an event that is already queued and add
  // nothing to it.
  EFI_TPL Old = CoreRaiseTpl(TPL_HIGH_LEVEL);
  for (int I = 0; I < 3; I++) {
    EXPECT_EQ(CoreSignalEvent(Event), EFI_SUCCESS);
  }
  CoreRestoreTpl(Old);
  EXPECT_EQ(P.Runs, 1u);
  // The level is back at TPL_APPLICATION, so this signal runs the notification at once and Runs
  // goes from 1 to 2.
  EXPECT_EQ(CoreSignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(P.Runs, 2u) << "once it has run, a signal queues it again";
}

VOID EFIAPI SignalSelfOnce(EFI_EVENT Event, VOID *Context) {
  UINTN *Runs = static_cast<UINTN *>(Context);
  // The first run signals the event again; the second finds the count at 2 and does not, which
  // ends the chain.
  if (++*Runs == 1) {
    // The event no longer counts as queued while its notification runs, so this signal queues it
    // anew. It runs at its own level, so the new notification has to wait for this one to return.
    EXPECT_EQ(CoreSignalEvent(Event), EFI_SUCCESS);
    EXPECT_EQ(*Runs, 1u) << "not called recursively";
  }
}

TEST_F(EventTest, SignallingItselfFromItsNotificationRunsItOnceMore) {
  UINTN Runs = 0;
  EFI_EVENT Event;
  ASSERT_EQ(CoreCreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SignalSelfOnce, &Runs, &Event), EFI_SUCCESS);
  EXPECT_EQ(CoreSignalEvent(Event), EFI_SUCCESS);
  // Both runs are over before the outer CoreSignalEvent returns, so no restore or check is needed
  // in between.
  EXPECT_EQ(Runs, 2u);
}

// A wait event's notify function polls "hardware" and signals the event on the Nth call.
struct POLLER {
  UINTN Calls = 0;
  // Compared after Calls is incremented, so the default of 0 means the poller does not signal.
  UINTN ReadyAt = 0;
  EFI_TPL SeenTpl = 0;
};

VOID EFIAPI Poll(EFI_EVENT Event, VOID *Context) {
  POLLER *Poller = static_cast<POLLER *>(Context);
  Poller->SeenTpl = CoreCurrentTpl();
  // Compares for equality, so the event is signalled on that one call and not on later ones.
  if (++Poller->Calls == Poller->ReadyAt) {
    EXPECT_EQ(CoreSignalEvent(Event), EFI_SUCCESS);
  }
}

TEST_F(EventTest, CheckEventRunsAWaitEventsNotifyAndTakesTheSignal) {
  POLLER Poller;
  Poller.ReadyAt = 2;
  EFI_EVENT Wait;
  ASSERT_EQ(CoreCreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, Poll, &Poller, &Wait), EFI_SUCCESS);
  // The first call of Poll; ReadyAt is 2, so it leaves the event unsignalled. The second check
  // signals and takes it, and the third calls Poll again without a signal, which gives three calls
  // in all.
  EXPECT_EQ(CoreCheckEvent(Wait), EFI_NOT_READY);
  EXPECT_EQ(Poller.Calls, 1u);
  EXPECT_EQ(Poller.SeenTpl, TPL_CALLBACK);
  EXPECT_EQ(CoreCheckEvent(Wait), EFI_SUCCESS) << "signalled by its own notify function during the check";
  EXPECT_EQ(CoreCheckEvent(Wait), EFI_NOT_READY) << "the signal was taken";
  EXPECT_EQ(Poller.Calls, 3u);

  // At or above its level the notify cannot run: it stays queued and runs when the TPL drops.
  Poller = {};
  // The reset above changes the object in place, so the event's context pointer still leads to it;
  // calls are counted from 0 again.
  Poller.ReadyAt = 1;
  EFI_TPL Old = CoreRaiseTpl(TPL_CALLBACK);
  // The caller is at the event's own level, so Poll is queued but not run, and the check has no
  // signal to report.
  EXPECT_EQ(CoreCheckEvent(Wait), EFI_NOT_READY);
  EXPECT_EQ(Poller.Calls, 0u);
  CoreRestoreTpl(Old);
  EXPECT_EQ(Poller.Calls, 1u);
  // Poll signalled the event when the restore let it run, and that signal waited for this check.
  EXPECT_EQ(CoreCheckEvent(Wait), EFI_SUCCESS);
}

TEST_F(EventTest, CheckEventOnEventsWithoutNotification) {
  EFI_EVENT Plain;
  // With type 0 there is no notification, so the level and the function are not looked at. The
  // event is just a state that a signal sets and a check takes.
  ASSERT_EQ(CoreCreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  EXPECT_EQ(CoreCheckEvent(Plain), EFI_NOT_READY);
  EXPECT_EQ(CoreSignalEvent(Plain), EFI_SUCCESS);
  // Signals do not add up: two signals satisfy one check, and the next one finds nothing.
  EXPECT_EQ(CoreSignalEvent(Plain), EFI_SUCCESS);
  EXPECT_EQ(CoreCheckEvent(Plain), EFI_SUCCESS);
  EXPECT_EQ(CoreCheckEvent(Plain), EFI_NOT_READY);

  TRACE Trace;
  PROBE P{"P", &Trace};
  EFI_EVENT Signal = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &P);
  // An EVT_NOTIFY_SIGNAL event cannot be polled, whatever its state.
  EXPECT_EQ(CoreCheckEvent(Signal), EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, WaitForEventChecksInOrderAndIdlesToTheNextTimer) {
  // ReadyAt stays 0, so this event is polled in the wait but does not end it.
  POLLER Never;
  EFI_EVENT Wait, Timer, Plain;
  ASSERT_EQ(CoreCreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, Poll, &Never, &Wait), EFI_SUCCESS);
  ASSERT_EQ(CoreCreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ(CoreCreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  UINT64 Start = Now();
  // Timer values are in units of 100 ns, so 20000000 is two seconds on the test's clock.
  ASSERT_EQ(CoreSetTimer(Timer, TimerRelative, 20000000), EFI_SUCCESS);
  EFI_EVENT List[] = {Wait, Timer};
  // A value no list position here can have, to show that the wait writes the index.
  UINTN Index = 99;
  // Nothing is signalled at first. Wait is polled without result, the idle step takes the clock to
  // the timer's deadline, and the next pass finds Timer at position 1.
  EXPECT_EQ(CoreWaitForEvent(2, List, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  EXPECT_EQ(Now(), Start + 20000000u) << "the wait moved the clock to the timer, not past it";
  EXPECT_GE(Never.Calls, 1u) << "the wait event's notify function was given its chance";
  EXPECT_EQ(CoreCheckEvent(Timer), EFI_NOT_READY) << "the signal was taken";

  // Two signalled events: the first wins, the second keeps its signal.
  ASSERT_EQ(CoreSignalEvent(Timer), EFI_SUCCESS);
  ASSERT_EQ(CoreSignalEvent(Plain), EFI_SUCCESS);
  // Plain comes first in the list, so it wins although Timer was signalled before it: list order
  // counts, not the order of signals.
  EFI_EVENT Both[] = {Plain, Timer};
  EXPECT_EQ(CoreWaitForEvent(2, Both, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  EXPECT_EQ(CoreCheckEvent(Timer), EFI_SUCCESS);

  // A signal event in the list is an error, reported at its position.
  TRACE Trace;
  PROBE P{"P", &Trace};
  EFI_EVENT Signal = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &P);
  // The wait before this one took Plain's signal, so the check passes over position 0 and gets to
  // the signal event.
  EFI_EVENT Bad[] = {Plain, Signal};
  EXPECT_EQ(CoreWaitForEvent(2, Bad, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Index, 1u);
}

TEST_F(EventTest, WaitForEventOnlyAtApplicationLevel) {
  EFI_EVENT Plain;
  ASSERT_EQ(CoreCreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  // Signalled in advance, so a permitted wait would succeed at once; that leaves the TPL as the
  // reason for the refusal.
  ASSERT_EQ(CoreSignalEvent(Plain), EFI_SUCCESS);
  UINTN Index = 99;
  for (EFI_TPL Tpl : {TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL}) {
    EFI_TPL Old = CoreRaiseTpl(Tpl);
    EXPECT_EQ(CoreWaitForEvent(1, &Plain, &Index), EFI_UNSUPPORTED) << "TPL " << Tpl;
    CoreRestoreTpl(Old);
  }
  // A refusal for the TPL comes before any event is looked at, so the index is not written.
  EXPECT_EQ(Index, 99u);
  EXPECT_EQ(CoreCheckEvent(Plain), EFI_SUCCESS) << "a refused wait takes no signal";
}

TEST_F(EventTest, SignallingOneMemberSignalsTheWholeGroup) {
  static EFI_GUID Group = {0x1d7e2c4a, 0x55b0, 0x4a4f, {0x8e, 0x21, 0x0c, 0x93, 0x6b, 0x7d, 0x10, 0xf2}};
  // Differs from Group in its last byte alone, so the test also shows that the whole GUID is
  // compared.
  static EFI_GUID Other = {0x1d7e2c4a, 0x55b0, 0x4a4f, {0x8e, 0x21, 0x0c, 0x93, 0x6b, 0x7d, 0x10, 0xf3}};
  TRACE Trace;
  PROBE A{"A", &Trace}, B{"B", &Trace}, C{"C", &Trace}, O{"O", &Trace}, L{"L", &Trace};
  EFI_EVENT EA = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &A, &Group);
  EFI_EVENT EB = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &B, &Group);
  EFI_EVENT EC = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &C, &Group);
  // These two stay outside the group, one in another group and one in none, and must not run.
  MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &O, &Other);
  MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &L);
  EFI_EVENT Plain;
  // A member without a notification still takes part: the group signal sets its state, which a
  // check can take.
  ASSERT_EQ(CoreCreateEventEx(0, 0, nullptr, nullptr, &Group, &Plain), EFI_SUCCESS);

  // Signalling C queues every member before any of them runs. B goes first for its higher level,
  // and A goes before C although C was the one signalled.
  EXPECT_EQ(CoreSignalEvent(EC), EFI_SUCCESS);
  EXPECT_EQ(Trace, (TRACE{{"B", TPL_NOTIFY}, {"A", TPL_CALLBACK}, {"C", TPL_CALLBACK}}));
  EXPECT_EQ(CoreCheckEvent(Plain), EFI_SUCCESS);

  // A closed member has left the group.
  Trace.clear();
  EXPECT_EQ(CoreCloseEvent(EB), EFI_SUCCESS);
  // Another member can set off the group just as well; B is closed and no longer appears.
  EXPECT_EQ(CoreSignalEvent(EA), EFI_SUCCESS);
  EXPECT_EQ(Trace, (TRACE{{"A", TPL_CALLBACK}, {"C", TPL_CALLBACK}}));
  EXPECT_EQ(O.Runs + L.Runs, 0u);
}

TEST_F(EventTest, SpecialSignalTypesJoinTheirGroups) {
  TRACE Trace;
  PROBE Typed{"Typed", &Trace}, ByGuid{"ByGuid", &Trace}, Virtual{"Virtual", &Trace};
  EFI_EVENT Event;
  // No group is given here: the event type alone puts the event into the exit-boot-services group.
  // The handle is not kept, as the test signals by group.
  ASSERT_EQ(CoreCreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Record, &Typed, &Event), EFI_SUCCESS);
  // Joins the same group by its GUID. Its level is higher than that of the typed event, so it runs
  // first though it was created later.
  MakeEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &ByGuid, &gEfiEventExitBootServicesGuid);
  ASSERT_EQ(CoreCreateEventEx(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, Record, &Virtual, nullptr, &Event),
            EFI_SUCCESS);

  // Signals a group without having a member at hand.
  CoreSignalEventGroup(&gEfiEventExitBootServicesGuid);
  EXPECT_EQ(Trace, (TRACE{{"ByGuid", TPL_NOTIFY}, {"Typed", TPL_CALLBACK}}));
  CoreSignalEventGroup(&gEfiEventVirtualAddressChangeGuid);
  EXPECT_EQ(Virtual.Runs, 1u);
}

TEST_F(EventTest, ClosingAnEventDropsItsQueuedNotification) {
  TRACE Trace;
  PROBE P{"P", &Trace}, Q{"Q", &Trace};
  EFI_EVENT EP = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &P);
  EFI_EVENT EQ = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Q);
  EFI_TPL Old = CoreRaiseTpl(TPL_HIGH_LEVEL);
  EXPECT_EQ(CoreSignalEvent(EP), EFI_SUCCESS);
  EXPECT_EQ(CoreSignalEvent(EQ), EFI_SUCCESS);
  // The notification of this event is queued at this moment. The close has to take it out of the
  // queue, or the restore would run a notification for an event that is gone.
  EXPECT_EQ(CoreCloseEvent(EP), EFI_SUCCESS);
  CoreRestoreTpl(Old);
  EXPECT_EQ(Trace, (TRACE{{"Q", TPL_CALLBACK}}));
  EXPECT_FALSE(CoreIsValidEvent(EP));
  EXPECT_TRUE(CoreIsValidEvent(EQ));
}

// Far more events than one block of pool entries holds, closed in random order and made again: every open one is
// recognised and notified, every closed one not made again is refused, and the handle closed last is not the
// one handed out next while records closed before it wait.
TEST_F(EventTest, ManyEventsOpenAndClosedInAnyOrder) {
  constexpr UINTN kEvents = 700;
  TRACE Trace;
  std::vector<PROBE> Probes(kEvents, PROBE{"E", &Trace});
  std::vector<EFI_EVENT> Events(kEvents);
  for (UINTN Index = 0; Index < kEvents; Index++) {
    Events[Index] = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Probes[Index]);
    ASSERT_NE(Events[Index], nullptr);
  }
  std::vector<UINTN> Order(kEvents);
  for (UINTN Index = 0; Index < kEvents; Index++) {
    Order[Index] = Index;
  }
  std::mt19937 Random(780);
  std::shuffle(Order.begin(), Order.end(), Random);
  std::vector<EFI_EVENT> Closed;
  for (UINTN Step = 0; Step < kEvents / 2; Step++) {
    const UINTN Index = Order[Step];
    ASSERT_EQ(CoreCloseEvent(Events[Index]), EFI_SUCCESS);
    Closed.push_back(Events[Index]);
    Events[Index] = nullptr;
  }
  std::vector<PROBE> Fresh(kEvents / 4, PROBE{"F", &Trace});
  for (PROBE &Probe : Fresh) {
    EFI_EVENT Event = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Probe);
    EXPECT_NE(Event, Closed.back()) << "the handle closed last came back first";
    Events.push_back(Event);
  }
  UINTN Refused = 0;
  for (EFI_EVENT Event : Closed) {
    if (std::count(Events.begin(), Events.end(), Event) != 0) {
      continue;
    }
    Refused++;
    EXPECT_FALSE(CoreIsValidEvent(Event));
    EXPECT_EQ(CoreSignalEvent(Event), EFI_INVALID_PARAMETER);
    EXPECT_EQ(CoreCloseEvent(Event), EFI_INVALID_PARAMETER);
  }
  EXPECT_GE(Refused, kEvents / 4);
  UINTN Open = 0;
  for (EFI_EVENT Event : Events) {
    if (Event != nullptr) {
      ASSERT_EQ(CoreSignalEvent(Event), EFI_SUCCESS);
      Open++;
    }
  }
  EXPECT_EQ(Trace.size(), Open);
  for (EFI_EVENT Event : Events) {
    if (Event != nullptr) {
      EXPECT_EQ(CoreCloseEvent(Event), EFI_SUCCESS);
    }
  }
}

// A group lives as long as it has members: after the last one closed, a new member starts it afresh, and a
// group with no members can be signalled to no effect.
TEST_F(EventTest, AGroupGoesWithItsLastMember) {
  static EFI_GUID Group = {0x5e0c7a31, 0x2b44, 0x4d6e, {0x9a, 0x0f, 0x61, 0x3c, 0x7b, 0x28, 0xd4, 0x15}};
  TRACE Trace;
  PROBE A{"A", &Trace}, B{"B", &Trace}, C{"C", &Trace};
  EFI_EVENT EA = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &A, &Group);
  EFI_EVENT EB = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &B, &Group);
  ASSERT_EQ(CoreCloseEvent(EA), EFI_SUCCESS);
  ASSERT_EQ(CoreCloseEvent(EB), EFI_SUCCESS);
  CoreSignalEventGroup(&Group);
  EXPECT_TRUE(Trace.empty());
  EFI_EVENT EC = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &C, &Group);
  CoreSignalEventGroup(&Group);
  EXPECT_EQ(Trace, (TRACE{{"C", TPL_CALLBACK}}));
  EXPECT_EQ(CoreCloseEvent(EC), EFI_SUCCESS);
}

// With the board refusing memory, CreateEvent fails with nothing changed, for a plain event and for the first
// member of a group (whose record it cannot get either); afterwards it works again.
TEST_F(EventTest, CreateEventWithoutMemoryFailsCleanly) {
  static EFI_GUID Group = {0x0f6d8e52, 0x7a13, 0x4c90, {0xb2, 0x44, 0x19, 0x8e, 0x5d, 0x60, 0xa7, 0x3b}};
  TRACE Trace;
  PROBE P{"P", &Trace};
  // Every record straight from the board, so that its refusal is what the core sees.
  CorePoolSetClasses(FALSE);
  const UINTN Outstanding = HostedPoolOutstanding();
  for (UINTN Skip : {0, 1}) {
    HostedFailPoolAllocationAfter(Skip);
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(CoreCreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &P, &Group, &Event), EFI_OUT_OF_RESOURCES)
        << "the board refused request " << Skip;
    HostedFailPoolAllocations(MAX_UINTN);
    EXPECT_EQ(CoreCreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &P, &Event), EFI_OUT_OF_RESOURCES);
    HostedFailPoolAllocations(0);
    EXPECT_EQ(HostedPoolOutstanding(), Outstanding);
    CoreSignalEventGroup(&Group);
    EXPECT_TRUE(Trace.empty()) << "the refused member joined no group";
  }
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(CoreCreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &P, &Group, &Event), EFI_SUCCESS);
  CoreSignalEventGroup(&Group);
  EXPECT_EQ(P.Runs, 1u);
  EXPECT_EQ(CoreCloseEvent(Event), EFI_SUCCESS);
}

// The counter belongs to the test and not to the event, so it can still be written after the
// close. The event itself must not be used from there on.
VOID EFIAPI CloseSelf(EFI_EVENT Event, VOID *Context) {
  EXPECT_EQ(CoreCloseEvent(Event), EFI_SUCCESS);
  ++*static_cast<UINTN *>(Context);
}

TEST_F(EventTest, NotifyFunctionsMayCloseTheirOwnEvent) {
  UINTN Runs = 0;
  EFI_EVENT Signal, Wait;
  ASSERT_EQ(CoreCreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CloseSelf, &Runs, &Signal), EFI_SUCCESS);
  ASSERT_EQ(CoreCreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, CloseSelf, &Runs, &Wait), EFI_SUCCESS);
  EXPECT_EQ(CoreSignalEvent(Signal), EFI_SUCCESS);
  // The check starts with a valid event, and its notification closes it. With no signal to take
  // the answer is EFI_NOT_READY, and the core must not read the event after the notification
  // returns.
  EXPECT_EQ(CoreCheckEvent(Wait), EFI_NOT_READY);
  EXPECT_EQ(Runs, 2u);
  EXPECT_FALSE(CoreIsValidEvent(Signal));
  EXPECT_FALSE(CoreIsValidEvent(Wait));
}

TEST_F(EventTest, ClosingAnEventEndsItsProtocolNotifyRegistrations) {
  static EFI_GUID Protocol = {0x2b9c7d10, 0x61e4, 0x4f0a, {0x83, 0x5d, 0x7e, 0x21, 0x0a, 0xc9, 0x44, 0x6b}};
  TRACE Trace;
  PROBE P{"P", &Trace};
  EFI_EVENT Event = MakeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &P);
  VOID *Registration = nullptr;
  // From here an install of Protocol would signal the event, until the event is closed.
  ASSERT_EQ(CoreRegisterProtocolNotify(&Protocol, Event, &Registration), EFI_SUCCESS);
  EXPECT_EQ(CoreCloseEvent(Event), EFI_SUCCESS);
  EFI_HANDLE Found;
  // Room for one handle, so the error below cannot come from a buffer that is too small.
  UINTN Size = sizeof(Found);
  EXPECT_EQ(CoreLocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_INVALID_PARAMETER)
      << "the registration went with the event";
  EFI_HANDLE Handle = nullptr;
  static UINT8 Interface;
  // Installs the protocol the registration was for. Had it survived, this would signal a closed
  // event; Runs at 0 shows that nothing was called.
  ASSERT_EQ(CoreInstallProtocolInterface(&Handle, &Protocol, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  EXPECT_EQ(CoreUninstallProtocolInterface(Handle, &Protocol, &Interface), EFI_SUCCESS);
  EXPECT_EQ(P.Runs, 0u);
}

// One set of arguments for CoreCreateEventEx and the status it must give. The two flags choose
// between a null pointer and the test's own function or group.
struct CREATE_CASE {
  const char *Name;
  UINT32 Type;
  EFI_TPL Tpl;
  bool WithFunction;
  bool WithGroup;
  EFI_STATUS Expected;
};

TEST_F(EventTest, CreateEventValidatesTypeFunctionAndLevel) {
  static EFI_GUID Group = {0x40b5f1a0, 0x7c1d, 0x4e55, {0xb1, 0x6a, 0x2e, 0x0f, 0x93, 0x4c, 0x58, 0x01}};
  // The cases mark out the limits. A notification level must be above TPL_APPLICATION and at most
  // TPL_HIGH_LEVEL, so TPL_HIGH_LEVEL passes and one more fails. The exit-boot-services and
  // virtual-address-change types bring their own group, so they cannot be given another.
  const CREATE_CASE Cases[] = {
      {"plain event, nothing else looked at", 0, 0, false, false, EFI_SUCCESS},
      {"timer without notification", EVT_TIMER, 0, false, false, EFI_SUCCESS},
      {"timer with signal notification", EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, false, EFI_SUCCESS},
      {"runtime wait event", EVT_RUNTIME | EVT_NOTIFY_WAIT, TPL_NOTIFY, true, false, EFI_SUCCESS},
      {"notification at TPL_HIGH_LEVEL", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, false, EFI_SUCCESS},
      {"notification at TPL_APPLICATION", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, false, EFI_INVALID_PARAMETER},
      {"notification above TPL_HIGH_LEVEL", EVT_NOTIFY_WAIT, TPL_HIGH_LEVEL + 1, true, false,
       EFI_INVALID_PARAMETER},
      {"signal notification without function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, false,
       EFI_INVALID_PARAMETER},
      {"wait notification without function", EVT_NOTIFY_WAIT, TPL_CALLBACK, false, false, EFI_INVALID_PARAMETER},
      {"both notification kinds", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, false,
       EFI_INVALID_PARAMETER},
      {"undefined low bit", 0x00000001, 0, false, false, EFI_INVALID_PARAMETER},
      {"undefined high bit", EVT_TIMER | 0x10000000, 0, false, false, EFI_INVALID_PARAMETER},
      {"exit-boot-services combined with timer", EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_TIMER, TPL_CALLBACK, true,
       false, EFI_INVALID_PARAMETER},
      {"exit-boot-services type", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, false, EFI_SUCCESS},
      {"exit-boot-services type without function", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, false, false,
       EFI_INVALID_PARAMETER},
      {"exit-boot-services type and a group", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, true,
       EFI_INVALID_PARAMETER},
      {"virtual-address-change type and a group", EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, true, true,
       EFI_INVALID_PARAMETER},
      {"signal event in a group", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, true, EFI_SUCCESS},
  };
  TRACE Trace;
  PROBE P{"P", &Trace};
  for (const CREATE_CASE &Case : Cases) {
    // Null before each call, so a refused create that wrote to the output would show.
    EFI_EVENT Event = nullptr;
    EFI_STATUS Status = CoreCreateEventEx(Case.Type, Case.Tpl, Case.WithFunction ? Record : nullptr, &P,
                                          Case.WithGroup ? &Group : nullptr, &Event);
    EXPECT_EQ(Status, Case.Expected) << Case.Name;
    if (Status == EFI_SUCCESS) {
      // Closed right away, so that one case leaves no event behind for the next.
      EXPECT_EQ(CoreCloseEvent(Event), EFI_SUCCESS) << Case.Name;
    } else {
      EXPECT_EQ(Event, nullptr) << Case.Name << ": a refused create leaves the output alone";
    }
  }
  // Only the group version takes a group, and neither works without somewhere to put the event.
  EXPECT_EQ(CoreCreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreCreateEventEx(0, 0, nullptr, nullptr, &Group, nullptr), EFI_INVALID_PARAMETER);
  // Creating and closing must not call a notification; no case signals its event.
  EXPECT_EQ(P.Runs, 0u);
}

TEST_F(EventTest, EveryServiceRefusesWhatIsNotAnEvent) {
  EFI_EVENT Closed;
  ASSERT_EQ(CoreCreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Closed), EFI_SUCCESS);
  ASSERT_EQ(CoreCloseEvent(Closed), EFI_SUCCESS);
  // Readable memory that never was an event. It stays zero unless a service writes through the
  // handle, which is checked at the end.
  UINT64 NotAnEvent[8] = {};
  const std::pair<const char *, EFI_EVENT> Bad[] = {
      {"NULL", nullptr}, {"closed", Closed}, {"stack buffer", NotAnEvent}};
  for (const auto &[Name, Event] : Bad) {
    EXPECT_FALSE(CoreIsValidEvent(Event)) << Name;
    EXPECT_EQ(CoreSignalEvent(Event), EFI_INVALID_PARAMETER) << Name;
    EXPECT_EQ(CoreCheckEvent(Event), EFI_INVALID_PARAMETER) << Name;
    EXPECT_EQ(CoreCloseEvent(Event), EFI_INVALID_PARAMETER) << Name;
    EXPECT_EQ(CoreSetTimer(Event, TimerRelative, 0), EFI_INVALID_PARAMETER) << Name;
    EFI_EVENT List[] = {Event};
    UINTN Index = 99;
    EXPECT_EQ(CoreWaitForEvent(1, List, &Index), EFI_INVALID_PARAMETER) << Name;
    // The bad event is at position 0, and the wait reports that position for a null entry as well.
    EXPECT_EQ(Index, 0u) << Name;
  }
  EFI_EVENT Plain;
  ASSERT_EQ(CoreCreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  UINTN Index = 99;
  // Errors in the arguments themselves, a count of 0 or a null pointer, are found before any event
  // is checked, so Index keeps its 99.
  EXPECT_EQ(CoreWaitForEvent(0, &Plain, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreWaitForEvent(1, nullptr, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreWaitForEvent(1, &Plain, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Index, 99u);
  EXPECT_EQ(NotAnEvent[0], 0u) << "nothing was written through a bad handle";
  // Returns no status; the point is that a null group does no harm.
  CoreSignalEventGroup(nullptr);
}

TEST_F(EventTest, ServicesRefuseAfterExitBootServices) {
  EFI_EVENT Plain;
  ASSERT_EQ(CoreCreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  // The flag is set by hand instead of leaving boot services, so the event made before it is still
  // there to test the refusals on.
  gCoreBootServicesExited = TRUE;
  EFI_EVENT Event = nullptr;
  UINTN Index;
  EXPECT_EQ(CoreCreateEvent(0, 0, nullptr, nullptr, &Event), EFI_UNSUPPORTED);
  EXPECT_EQ(CoreSignalEvent(Plain), EFI_UNSUPPORTED);
  EXPECT_EQ(CoreCheckEvent(Plain), EFI_UNSUPPORTED);
  EXPECT_EQ(CoreWaitForEvent(1, &Plain, &Index), EFI_UNSUPPORTED);
  EXPECT_EQ(CoreCloseEvent(Plain), EFI_UNSUPPORTED);
  // Still returns the current level but no longer changes it, so no restore has to follow.
  EXPECT_EQ(CoreRaiseTpl(TPL_NOTIFY), TPL_APPLICATION);
  EXPECT_EQ(CoreCurrentTpl(), TPL_APPLICATION);
  // The flag is global, so it is put back before the test goes on.
  gCoreBootServicesExited = FALSE;
  // The refused close left the event alone.
  EXPECT_TRUE(CoreIsValidEvent(Plain));
}

TEST_F(EventTest, MisorderedTplCallsAreClamped) {
  // The calls below break the rule that raises go up and restores go down. With assertions enabled
  // they would stop at the assertion instead of reaching the clamping.
  if (DebugAssertEnabled()) {
    GTEST_SKIP() << "these are assertion failures in a build with assertions";
  }
  EFI_TPL Old = CoreRaiseTpl(TPL_NOTIFY);
  // A raise to a lower level returns the current level like any other, and leaves it as it is.
  EXPECT_EQ(CoreRaiseTpl(TPL_CALLBACK), TPL_NOTIFY) << "raising to a lower level";
  EXPECT_EQ(CoreCurrentTpl(), TPL_NOTIFY);
  CoreRestoreTpl(TPL_HIGH_LEVEL);
  EXPECT_EQ(CoreCurrentTpl(), TPL_NOTIFY) << "restoring to a higher level";
  // A level past the top is taken as TPL_HIGH_LEVEL.
  EXPECT_EQ(CoreRaiseTpl(TPL_HIGH_LEVEL + 7), TPL_NOTIFY);
  EXPECT_EQ(CoreCurrentTpl(), TPL_HIGH_LEVEL) << "raising past the top";
  // A level below the bottom is taken as TPL_APPLICATION, which also brings the test back to the
  // level it started from.
  CoreRestoreTpl(1);
  EXPECT_EQ(CoreCurrentTpl(), TPL_APPLICATION) << "restoring below the bottom";
  (void)Old;
}

// An image made of a function of this program. Its code sits in a section of its own, which the loader below
// gives as the image's memory, so the core sees the events it creates as the image's.
EFI_GUID gImageGroup = {0x6a0c1b7e, 0x3f2d, 0x4c88, {0x9d, 0x10, 0x52, 0xe4, 0x0b, 0x7a, 0x31, 0xc6}};
// Filled in by EventImageEntry: the periodic timer first, the group member second. They keep the
// handle values after the image is gone, so a test can ask whether those events still exist.
EFI_EVENT gImageEvents[2];
UINTN gImageNotifyRuns;
// The text takes 15 bytes with its terminator and the array has 16, the last one zero. The loader
// compares all 16.
constexpr char EVENT_IMAGE_MAGIC[16] = "event test img";
// Its address marks an image as one made by EventImageLoad; the value is not used.
char gEventImageMarker;

} // namespace

// The GNU linker defines these two at the ends of a section whose name is a valid C identifier.
// They are declared outside the unnamed namespace because names in it have internal linkage and
// would not match the linker's symbols.
extern "C" char __start_event_test_image[];
extern "C" char __stop_event_test_image[];

namespace {

// Lies outside the image's section, and a firmware event uses it too, so the notify function does
// not tell whose event it is.
VOID EFIAPI ImageNotify(EFI_EVENT Event, VOID *Context) { gImageNotifyRuns++; }

// Leaves an armed periodic timer and a member of gImageGroup behind.
__attribute__((section("event_test_image"), noinline)) EFI_STATUS EFIAPI EventImageEntry(EFI_HANDLE ImageHandle,
                                                                                        EFI_SYSTEM_TABLE *System) {
  // The attribute noinline keeps this body in its section. Inlined into a caller it would run from
  // other memory, and the events would not count as the image's.
  EFI_BOOT_SERVICES *Services = System->BootServices;
  EFI_STATUS Status = Services->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &gImageEvents[0]);
  if (!EFI_ERROR(Status)) {
    // 10000000 units of 100 ns make one second. Being periodic, the timer stays armed until its
    // event is closed.
    Status = Services->SetTimer(gImageEvents[0], TimerPeriodic, 10000000);
  }
  if (!EFI_ERROR(Status)) {
    Status = Services->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ImageNotify, nullptr, &gImageGroup,
                                     &gImageEvents[1]);
  }
  return Status;
}

// Read by EventImageLoad, so it has to be set before LoadImage is called.
UINT16 gEventImageSubsystem;

// Recognizes the magic buffer and describes the linked-in section as an image; any other buffer
// goes on to HostedImageLoad.
EFI_STATUS EventImageLoad(CONST VOID *Buffer, UINTN Size, CORE_IMAGE_FORMAT *Format) {
  // The order matters: the null and size tests come first, so memcmp reads exactly 16 bytes from a
  // buffer that has them.
  if (Buffer == nullptr || Size != sizeof(EVENT_IMAGE_MAGIC) || std::memcmp(Buffer, EVENT_IMAGE_MAGIC, Size) != 0) {
    return HostedImageLoad(Buffer, Size, Format);
  }
  // Base and size cover just the section with EventImageEntry, which is the range the core can
  // match a caller's address against.
  Format->ImageBase = __start_event_test_image;
  Format->ImageSize = static_cast<UINT64>(__stop_event_test_image - __start_event_test_image);
  Format->Entry = EventImageEntry;
  Format->Subsystem = gEventImageSubsystem;
  Format->BoardContext = &gEventImageMarker;
  return EFI_SUCCESS;
}

// The memory of the event image is part of this program, so there is nothing to release for it.
// Images without the marker came from HostedImageLoad and go back to its counterpart.
VOID EventImageUnload(CORE_IMAGE_FORMAT *Format) {
  if (Format->BoardContext != &gEventImageMarker) {
    HostedImageUnload(Format);
  }
}

class EventImageTest : public CoreFixture {
protected:
  // Set in the constructor because it runs before SetUp.
  EventImageTest() {
    Options.ImageLoad = EventImageLoad;
    Options.ImageUnload = EventImageUnload;
  }

  EFI_HANDLE StartEventImage(UINT16 Subsystem) {
    // Set before the load, which copies it into the image's format. The events and the counter are
    // cleared so that nothing from an earlier image is mistaken for this one's.
    gEventImageSubsystem = Subsystem;
    gImageEvents[0] = gImageEvents[1] = nullptr;
    gImageNotifyRuns = 0;
    EFI_HANDLE Image = nullptr;
    // LoadImage takes a pointer to non-const memory, hence the cast; EventImageLoad just compares
    // the bytes.
    EXPECT_EQ(Bs->LoadImage(FALSE, FirmwareImage, nullptr, const_cast<char *>(EVENT_IMAGE_MAGIC),
                            sizeof(EVENT_IMAGE_MAGIC), &Image),
              EFI_SUCCESS);
    EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
    // For an application the image is already unloaded here, so the handle is of use for a driver
    // alone.
    return Image;
  }
};

TEST_F(EventImageTest, AnApplicationsLeftoverEventsCloseWhenItIsUnloaded) {
  EFI_EVENT Firmwares;
  // Same group and same notify function as the image's event; the one difference that counts is
  // who created it.
  ASSERT_EQ(CoreCreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ImageNotify, nullptr, &gImageGroup, &Firmwares),
            EFI_SUCCESS);
  StartEventImage(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION); // unloaded as soon as it returns
  // Shows that the image did create its events; otherwise the checks for closed events below would
  // pass on null handles.
  ASSERT_NE(gImageEvents[0], nullptr);
  ASSERT_NE(gImageEvents[1], nullptr);
  EXPECT_FALSE(CoreIsValidEvent(gImageEvents[0]));
  EXPECT_FALSE(CoreIsValidEvent(gImageEvents[1]));
  // No timer is armed in this test apart from the image's, so MAX_UINT64, meaning no deadline,
  // shows that it was disarmed too.
  EXPECT_EQ(CoreNextTimerDeadline(), MAX_UINT64) << "its timer went with it";
  CoreSignalEventGroup(&gImageGroup);
  EXPECT_EQ(gImageNotifyRuns, 1u) << "only the firmware's member is left in the group";
  EXPECT_TRUE(CoreIsValidEvent(Firmwares));
}

TEST_F(EventImageTest, CloseEventsOfImageTakesOnlyThatImagesEvents) {
  EFI_EVENT Firmwares;
  ASSERT_EQ(CoreCreateEvent(0, 0, nullptr, nullptr, &Firmwares), EFI_SUCCESS);
  // A boot service driver that returns success stays loaded, so its events live on until they are
  // closed explicitly.
  EFI_HANDLE Driver = StartEventImage(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER); // stays loaded
  EXPECT_TRUE(CoreIsValidEvent(gImageEvents[0]));
  EXPECT_TRUE(CoreIsValidEvent(gImageEvents[1]));
  UINT64 NotAnImage = 0;
  // A pointer that is no image handle, like null, closes nothing and gives a count of 0, not an
  // error.
  EXPECT_EQ(CoreCloseEventsOfImage(&NotAnImage), 0u);
  EXPECT_EQ(CoreCloseEventsOfImage(nullptr), 0u);
  // The timer and the group member. A second call finds none left, and the firmware's event is not
  // counted.
  EXPECT_EQ(CoreCloseEventsOfImage(Driver), 2u);
  EXPECT_EQ(CoreCloseEventsOfImage(Driver), 0u);
  EXPECT_FALSE(CoreIsValidEvent(gImageEvents[0]));
  EXPECT_TRUE(CoreIsValidEvent(Firmwares));
}

} // namespace
