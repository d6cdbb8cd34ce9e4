// Task priority levels, events, event groups and the notification queues.
//
// Every event lives on gEventList (creation order) and in a hash bucket, so that a handle is checked by lookup
// before anything is read through it. A notification is queued at most once, on the queue of its NotifyTpl;
// it runs when the TPL drops below that level, at that level.
#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

#include <bit>

namespace {

constexpr UINT32 CORE_EVENT_SIGNATURE = SIGNATURE_32('E', 'V', 'N', 'T');
constexpr UINTN CORE_EVENT_BUCKETS = 64;
constexpr UINT32 CORE_EVENT_TYPE_BITS = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

struct CORE_EVENT {
  UINT32 Signature;
  UINT32 Type;
  LIST_ENTRY Link;       // gEventList
  LIST_ENTRY HashLink;   // gEventBuckets
  LIST_ENTRY NotifyLink; // gNotifyQueue[NotifyTpl] while NotifyQueued
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID *NotifyContext;
  EFI_GUID EventGroup;
  EFI_HANDLE Creator;
  BOOLEAN InGroup;
  BOOLEAN Signaled;
  BOOLEAN NotifyQueued;
};

EFI_TPL gCurrentTpl = TPL_APPLICATION;
// Bit n set: gNotifyQueue[n] is not empty. 64 bits so that shifting by TPL_HIGH_LEVEL + 1 is defined.
UINT64 gNotifyPending = 0;
LIST_ENTRY gNotifyQueue[TPL_HIGH_LEVEL + 1];
LIST_ENTRY gEventList;
LIST_ENTRY gEventBuckets[CORE_EVENT_BUCKETS];
BOOLEAN gEventsReady = FALSE;

LIST_ENTRY *BucketOf(CONST VOID *Event) {
  // Pool addresses share their low bits; a multiplicative hash spreads them over the buckets.
  UINT64 Hash = (reinterpret_cast<UINTN>(Event) * 0x9E3779B97F4A7C15ull) >> 58;
  static_assert(CORE_EVENT_BUCKETS == 64);
  return &gEventBuckets[Hash];
}

CORE_EVENT *FindEvent(CONST VOID *Event) {
  if (!gEventsReady || Event == nullptr) {
    return nullptr;
  }
  LIST_ENTRY *Bucket = BucketOf(Event);
  LIST_ENTRY *Entry;
  BASE_LIST_FOR_EACH(Entry, Bucket) {
    CORE_EVENT *Candidate = BASE_CR(Entry, CORE_EVENT, HashLink);
    if (Candidate == Event) {
      return Candidate;
    }
  }
  return nullptr;
}

// The TPL primitives. The public services refuse to work after ExitBootServices; the core itself still needs
// them then (the ExitBootServices group is notified through them).
EFI_TPL RaiseTplInternal(EFI_TPL NewTpl) {
  EFI_TPL OldTpl = gCurrentTpl;
  if (NewTpl > TPL_HIGH_LEVEL) {
    ASSERT(NewTpl <= TPL_HIGH_LEVEL);
    CoreLog("RaiseTPL(%lu) above TPL_HIGH_LEVEL: raised to TPL_HIGH_LEVEL\n", NewTpl);
    NewTpl = TPL_HIGH_LEVEL;
  }
  if (NewTpl < OldTpl) {
    // Lowering is RestoreTPL's job (it runs what becomes due); here the level just stays.
    ASSERT(NewTpl >= OldTpl);
    CoreLog("RaiseTPL(%lu) below the current TPL %lu: TPL unchanged\n", NewTpl, OldTpl);
    return OldTpl;
  }
  gCurrentTpl = NewTpl;
  return OldTpl;
}

VOID RestoreTplInternal(EFI_TPL OldTpl) {
  if (OldTpl > gCurrentTpl) {
    // A restore never raises: an unpaired restore must not block notifications that the caller lets through.
    ASSERT(OldTpl <= gCurrentTpl);
    CoreLog("RestoreTPL(%lu) above the current TPL %lu: TPL unchanged\n", OldTpl, gCurrentTpl);
    return;
  }
  if (OldTpl < TPL_APPLICATION) {
    ASSERT(OldTpl >= TPL_APPLICATION);
    CoreLog("RestoreTPL(%lu) below TPL_APPLICATION: restored to TPL_APPLICATION\n", OldTpl);
    OldTpl = TPL_APPLICATION;
  }
  // One notification at a time, always from the highest level due: whatever a notify function queues is
  // taken in TPL order, and FIFO within its level.
  for (;;) {
    UINT64 Due = gNotifyPending >> (OldTpl + 1);
    if (Due == 0) {
      break;
    }
    EFI_TPL Level = OldTpl + 1 + (63 - std::countl_zero(Due));
    LIST_ENTRY *Queue = &gNotifyQueue[Level];
    CORE_EVENT *Event = CR(GetFirstNode(Queue), CORE_EVENT, NotifyLink, CORE_EVENT_SIGNATURE);
    RemoveEntryList(&Event->NotifyLink);
    if (IsListEmpty(Queue)) {
      gNotifyPending &= ~(1ull << Level);
    }
    Event->NotifyQueued = FALSE;
    // A signal event is signalled until its notification runs; a wait event until CheckEvent takes it.
    if ((Event->Type & EVT_NOTIFY_SIGNAL) != 0) {
      Event->Signaled = FALSE;
    }
    gCurrentTpl = Level;
    // The function may close the event: nothing is read from it afterwards.
    Event->NotifyFunction(Event, Event->NotifyContext);
  }
  gCurrentTpl = OldTpl;
}

class CORE_TPL_GUARD {
public:
  explicit CORE_TPL_GUARD(EFI_TPL Tpl) : OldTpl(RaiseTplInternal(Tpl)) {}
  ~CORE_TPL_GUARD() { RestoreTplInternal(OldTpl); }
  CORE_TPL_GUARD(const CORE_TPL_GUARD &) = delete;
  CORE_TPL_GUARD &operator=(const CORE_TPL_GUARD &) = delete;

private:
  EFI_TPL OldTpl;
};

// The helpers below run at TPL_HIGH_LEVEL and call nothing outside the core.
VOID QueueNotify(CORE_EVENT *Event) {
  if (Event->NotifyQueued) {
    return;
  }
  InsertTailList(&gNotifyQueue[Event->NotifyTpl], &Event->NotifyLink);
  Event->NotifyQueued = TRUE;
  gNotifyPending |= 1ull << Event->NotifyTpl;
}

VOID SignalOne(CORE_EVENT *Event) {
  if (Event->Signaled) {
    return;
  }
  Event->Signaled = TRUE;
  if ((Event->Type & EVT_NOTIFY_SIGNAL) != 0) {
    QueueNotify(Event);
  }
}

VOID SignalGroup(CONST EFI_GUID *Group) {
  LIST_ENTRY *Entry;
  BASE_LIST_FOR_EACH(Entry, &gEventList) {
    CORE_EVENT *Member = BASE_CR(Entry, CORE_EVENT, Link);
    if (Member->InGroup && CompareGuid(&Member->EventGroup, Group)) {
      SignalOne(Member);
    }
  }
}

// Unlinks the event from every queue, its timer and its group, and frees it.
VOID DestroyEvent(CORE_EVENT *Event, BOOLEAN DropRegistrations) {
  if (Event->NotifyQueued) {
    RemoveEntryList(&Event->NotifyLink);
    if (IsListEmpty(&gNotifyQueue[Event->NotifyTpl])) {
      gNotifyPending &= ~(1ull << Event->NotifyTpl);
    }
    Event->NotifyQueued = FALSE;
  }
  if ((Event->Type & EVT_TIMER) != 0) {
    CoreTimerDetach(Event);
  }
  if (DropRegistrations) {
    CoreUnregisterProtocolNotify(Event);
  }
  RemoveEntryList(&Event->Link);
  RemoveEntryList(&Event->HashLink);
  Event->Signature = 0;
  CoreFreeInternal(Event);
}

EFI_STATUS CreateEventInternal(IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction,
                               IN CONST VOID *NotifyContext, IN CONST EFI_GUID *EventGroup, OUT EFI_EVENT *Event,
                               IN CONST VOID *CallerAddress) {
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    // These types name their group themselves; a second group would be a contradiction.
    if (EventGroup != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    EventGroup = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? &gEfiEventExitBootServicesGuid
                                                       : &gEfiEventVirtualAddressChangeGuid;
  } else if ((Type & ~CORE_EVENT_TYPE_BITS) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Type & EVT_NOTIFY_WAIT) != 0 && (Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    // Notification levels are above TPL_APPLICATION and at most TPL_HIGH_LEVEL.
    if (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    NotifyFunction = nullptr;
    NotifyContext = nullptr;
    NotifyTpl = TPL_APPLICATION;
  }
  if (!gEventsReady) {
    return EFI_NOT_READY;
  }

  CORE_EVENT *New = static_cast<CORE_EVENT *>(CoreAllocateInternal(sizeof(CORE_EVENT)));
  if (New == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  New->Signature = CORE_EVENT_SIGNATURE;
  New->Type = Type;
  New->NotifyTpl = NotifyTpl;
  New->NotifyFunction = NotifyFunction;
  New->NotifyContext = const_cast<VOID *>(NotifyContext);
  if (EventGroup != nullptr) {
    CopyGuid(&New->EventGroup, EventGroup);
    New->InGroup = TRUE;
  }
  New->Creator = CoreImageFromAddress(CallerAddress);
  if ((Type & EVT_TIMER) != 0) {
    EFI_STATUS Status = CoreTimerAttach(New);
    if (EFI_ERROR(Status)) {
      CoreFreeInternal(New);
      return Status;
    }
  }
  {
    CORE_TPL_GUARD Guard(TPL_HIGH_LEVEL);
    InsertTailList(&gEventList, &New->Link);
    InsertTailList(BucketOf(New), &New->HashLink);
  }
  *Event = New;
  return EFI_SUCCESS;
}

// CheckEvent without the timer tick; WaitForEvent takes one tick per round.
EFI_STATUS CheckEventInternal(IN EFI_EVENT Handle) {
  CORE_EVENT *Event = FindEvent(Handle);
  if (Event == nullptr || (Event->Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Pass = 0; Pass < 2; Pass++) {
    {
      CORE_TPL_GUARD Guard(TPL_HIGH_LEVEL);
      if (Event->Signaled) {
        Event->Signaled = FALSE;
        return EFI_SUCCESS;
      }
      if (Pass == 1 || (Event->Type & EVT_NOTIFY_WAIT) == 0) {
        return EFI_NOT_READY;
      }
      // Give the notify function a chance to signal it; it runs when the guard restores the caller's TPL,
      // if that is below the event's level.
      QueueNotify(Event);
    }
    // The notify function may have closed its own event.
    Event = FindEvent(Handle);
    if (Event == nullptr) {
      return EFI_NOT_READY;
    }
  }
  return EFI_NOT_READY;
}

} // namespace

EFI_STATUS CoreEventInit(VOID) {
  gCurrentTpl = TPL_APPLICATION;
  gNotifyPending = 0;
  for (LIST_ENTRY &Queue : gNotifyQueue) {
    InitializeListHead(&Queue);
  }
  for (LIST_ENTRY &Bucket : gEventBuckets) {
    InitializeListHead(&Bucket);
  }
  InitializeListHead(&gEventList);
  gEventsReady = TRUE;
  return EFI_SUCCESS;
}

VOID CoreEventShutdown(VOID) {
  if (!gEventsReady) {
    return;
  }
  // The handle database is gone by now, and with it every protocol-notify registration.
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Entry, Next, &gEventList) {
    DestroyEvent(BASE_CR(Entry, CORE_EVENT, Link), FALSE);
  }
  gEventsReady = FALSE;
  gNotifyPending = 0;
  gCurrentTpl = TPL_APPLICATION;
}

EFI_TPL CoreCurrentTpl(VOID) { return gCurrentTpl; }

BOOLEAN CoreIsValidEvent(IN EFI_EVENT Event) { return FindEvent(Event) != nullptr ? TRUE : FALSE; }

VOID CoreSignalEventGroup(IN EFI_GUID *EventGroup) {
  if (EventGroup == nullptr || !gEventsReady) {
    return;
  }
  CORE_TPL_GUARD Guard(TPL_HIGH_LEVEL);
  SignalGroup(EventGroup);
}

UINTN CoreCloseEventsOfImage(IN EFI_HANDLE ImageHandle) {
  if (!gEventsReady || ImageHandle == nullptr) {
    return 0;
  }
  UINTN Closed = 0;
  CORE_TPL_GUARD Guard(TPL_HIGH_LEVEL);
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Entry, Next, &gEventList) {
    CORE_EVENT *Event = BASE_CR(Entry, CORE_EVENT, Link);
    if (Event->Creator == ImageHandle) {
      DestroyEvent(Event, TRUE);
      Closed++;
    }
  }
  return Closed;
}

EFI_TPL EFIAPI CoreRaiseTpl(IN EFI_TPL NewTpl) {
  if (gCoreBootServicesExited) {
    return gCurrentTpl;
  }
  return RaiseTplInternal(NewTpl);
}

VOID EFIAPI CoreRestoreTpl(IN EFI_TPL OldTpl) {
  if (gCoreBootServicesExited) {
    return;
  }
  RestoreTplInternal(OldTpl);
}

EFI_STATUS EFIAPI CoreCreateEvent(IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                  IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *Event) {
  CORE_REFUSE_AFTER_EXIT();
  return CreateEventInternal(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event,
                             __builtin_return_address(0));
}

EFI_STATUS EFIAPI CoreCreateEventEx(IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                    IN CONST VOID *NotifyContext OPTIONAL, IN CONST EFI_GUID *EventGroup OPTIONAL,
                                    OUT EFI_EVENT *Event) {
  CORE_REFUSE_AFTER_EXIT();
  return CreateEventInternal(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event,
                             __builtin_return_address(0));
}

EFI_STATUS EFIAPI CoreSignalEvent(IN EFI_EVENT Event) {
  CORE_REFUSE_AFTER_EXIT();
  CORE_EVENT *Target = FindEvent(Event);
  if (Target == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CORE_TPL_GUARD Guard(TPL_HIGH_LEVEL);
  if (!Target->Signaled) {
    if (Target->InGroup) {
      SignalGroup(&Target->EventGroup);
    } else {
      SignalOne(Target);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreCheckEvent(IN EFI_EVENT Event) {
  CORE_REFUSE_AFTER_EXIT();
  CORE_EVENT *Target = FindEvent(Event);
  if (Target == nullptr || (Target->Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  CoreTimerTick();
  return CheckEventInternal(Event);
}

EFI_STATUS EFIAPI CoreWaitForEvent(IN UINTN NumberOfEvents, IN EFI_EVENT *Event, OUT UINTN *Index) {
  CORE_REFUSE_AFTER_EXIT();
  if (NumberOfEvents == 0 || Event == nullptr || Index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (gCurrentTpl != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  for (;;) {
    CoreTimerTick();
    for (UINTN I = 0; I < NumberOfEvents; I++) {
      EFI_STATUS Status = CheckEventInternal(Event[I]);
      if (Status != EFI_NOT_READY) {
        *Index = I;
        return Status;
      }
    }
    gCoreBoard->Idle(CoreNextTimerDeadline());
  }
}

EFI_STATUS EFIAPI CoreCloseEvent(IN EFI_EVENT Event) {
  CORE_REFUSE_AFTER_EXIT();
  CORE_EVENT *Target = FindEvent(Event);
  if (Target == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CORE_TPL_GUARD Guard(TPL_HIGH_LEVEL);
  DestroyEvent(Target, TRUE);
  return EFI_SUCCESS;
}
