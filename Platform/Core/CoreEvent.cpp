// Task priority levels, events, event groups and the notification queues.
//
// Event records come in blocks and go back to a free list when closed, so CreateEvent and CloseEvent take
// memory only when more events are open than ever before; a closed record waits behind every other free one
// before it is handed out again, so that a handle kept after CloseEvent stays refused for as long as can be.
// When pool goes straight to the board (under the sanitizers) each record is a pool buffer of its own instead,
// so that the sanitizers watch it and what the board has out always matches what is open. Every open event is
// in a hash bucket, so that a handle is checked in constant time before anything is read through it.
//
// A notification is queued at most once, on the queue of its NotifyTpl; it runs when the TPL drops below that
// level, at that level. A bit per level says which queues hold anything, so RestoreTPL looks at one word when
// nothing is due. The members of a group are on their group's list, so signalling one walks only its group.
#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

#include <bit>

namespace {

constexpr UINT32 CORE_EVENT_SIGNATURE = SIGNATURE_32('E', 'V', 'N', 'T');
constexpr UINT32 CORE_EVENT_TYPE_BITS = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
constexpr UINTN CORE_EVENT_BUCKETS = 256;
constexpr UINTN CORE_EVENT_BLOCK_EVENTS = 32;

struct CORE_EVENT_GROUP {
  LIST_ENTRY Link;    // gEventGroups
  LIST_ENTRY Members; // CORE_EVENT::GroupLink, in creation order
  EFI_GUID Guid;
};

struct CORE_EVENT {
  UINT32 Signature;
  UINT32 Type;
  LIST_ENTRY Link;       // gEventList while open; gFreeEvents while free
  LIST_ENTRY HashLink;   // gEventBuckets while open
  LIST_ENTRY NotifyLink; // gNotifyQueue[NotifyTpl] while NotifyQueued
  LIST_ENTRY GroupLink;  // Group->Members
  CORE_EVENT_GROUP *Group;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID *NotifyContext;
  EFI_HANDLE Creator;
  CORE_TIMER Timer;      // EVT_TIMER events
  BOOLEAN Signaled;
  BOOLEAN NotifyQueued;
  BOOLEAN ProtocolNotify; // RegisterProtocolNotify was given this event
  BOOLEAN InBlock;        // the record belongs to a block, not a pool buffer of its own
};

struct CORE_EVENT_BLOCK {
  CORE_EVENT_BLOCK *Next; // gEventBlocks
  CORE_EVENT Events[CORE_EVENT_BLOCK_EVENTS];
};

EFI_TPL gCurrentTpl = TPL_APPLICATION;
// Bit n set: gNotifyQueue[n] is not empty. 64 bits so that shifting by TPL_HIGH_LEVEL + 1 is defined.
UINT64 gNotifyPending = 0;
LIST_ENTRY gNotifyQueue[TPL_HIGH_LEVEL + 1];
LIST_ENTRY gEventList;
LIST_ENTRY gFreeEvents;
CORE_EVENT_BLOCK *gEventBlocks = nullptr;
LIST_ENTRY gEventBuckets[CORE_EVENT_BUCKETS];
LIST_ENTRY gEventGroups;
BOOLEAN gEventsReady = FALSE;

LIST_ENTRY *BucketOf(CONST VOID *Event) {
  // Pool addresses share their low bits; a multiplicative hash spreads them over the buckets.
  static_assert(CORE_EVENT_BUCKETS == 256);
  return &gEventBuckets[(reinterpret_cast<UINT64>(Event) * 0x9E3779B97F4A7C15ull) >> 56];
}

CORE_EVENT *FindEvent(CONST VOID *Event) {
  if (!gEventsReady || Event == nullptr) {
    return nullptr;
  }
  LIST_ENTRY *Bucket = BucketOf(Event);
  for (LIST_ENTRY *Entry = Bucket->ForwardLink; Entry != Bucket; Entry = Entry->ForwardLink) {
    CORE_EVENT *Candidate = BASE_CR(Entry, CORE_EVENT, HashLink);
    if (Candidate == Event) {
      return Candidate;
    }
  }
  return nullptr;
}

// A record for a new event: from the free list (refilled by a block) when pool has classes, else a pool buffer
// of its own. Zeroed either way; nullptr when out of memory.
CORE_EVENT *NewEventRecord() {
  if (!CorePoolHasClasses()) {
    return static_cast<CORE_EVENT *>(CoreAllocateInternal(sizeof(CORE_EVENT)));
  }
  if (CoreListIsEmpty(&gFreeEvents)) {
    auto *Block = static_cast<CORE_EVENT_BLOCK *>(CoreAllocateInternal(sizeof(CORE_EVENT_BLOCK)));
    if (Block == nullptr) {
      return nullptr;
    }
    Block->Next = gEventBlocks;
    gEventBlocks = Block;
    for (CORE_EVENT &Record : Block->Events) {
      CoreListInsertTail(&gFreeEvents, &Record.Link);
    }
  }
  CORE_EVENT *Record = BASE_CR(gFreeEvents.ForwardLink, CORE_EVENT, Link);
  CoreListRemove(&Record->Link);
  *Record = {};
  Record->InBlock = TRUE;
  return Record;
}

VOID FreeEventRecord(CORE_EVENT *Record) {
  if (Record->InBlock) {
    CoreListInsertTail(&gFreeEvents, &Record->Link);
  } else {
    CoreFreeInternal(Record);
  }
}

//
// The TPL primitives. The public services refuse to work after ExitBootServices; the core itself still needs
// them then (the ExitBootServices group is notified through them).
//
__attribute__((noinline)) EFI_TPL RaiseTplOutOfOrder(EFI_TPL NewTpl) {
  EFI_TPL OldTpl = gCurrentTpl;
  if (NewTpl > TPL_HIGH_LEVEL) {
    ASSERT(NewTpl <= TPL_HIGH_LEVEL);
    CoreLog("RaiseTPL(%lu) above TPL_HIGH_LEVEL: raised to TPL_HIGH_LEVEL\n", NewTpl);
    gCurrentTpl = TPL_HIGH_LEVEL;
    return OldTpl;
  }
  // Lowering is RestoreTPL's job (it runs what becomes due); here the level just stays.
  ASSERT(NewTpl >= OldTpl);
  CoreLog("RaiseTPL(%lu) below the current TPL %lu: TPL unchanged\n", NewTpl, OldTpl);
  return OldTpl;
}

inline EFI_TPL RaiseTplInternal(EFI_TPL NewTpl) {
  EFI_TPL OldTpl = gCurrentTpl;
  if (NewTpl > TPL_HIGH_LEVEL || NewTpl < OldTpl) [[unlikely]] {
    return RaiseTplOutOfOrder(NewTpl);
  }
  gCurrentTpl = NewTpl;
  return OldTpl;
}

// One notification at a time, always from the highest level due: whatever a notify function queues is taken
// in TPL order, and FIFO within its level.
__attribute__((noinline)) VOID DispatchNotifications(EFI_TPL OldTpl) {
  for (;;) {
    UINT64 Due = gNotifyPending >> (OldTpl + 1);
    if (Due == 0) {
      break;
    }
    EFI_TPL Level = OldTpl + 1 + (63 - std::countl_zero(Due));
    LIST_ENTRY *Queue = &gNotifyQueue[Level];
    CORE_EVENT *Event = BASE_CR(Queue->ForwardLink, CORE_EVENT, NotifyLink);
    CoreListRemove(&Event->NotifyLink);
    if (CoreListIsEmpty(Queue)) {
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

__attribute__((noinline)) BOOLEAN RestoreTplOutOfOrder(EFI_TPL *OldTpl) {
  if (*OldTpl > gCurrentTpl) {
    // A restore never raises: an unpaired restore must not block notifications that the caller lets through.
    ASSERT(*OldTpl <= gCurrentTpl);
    CoreLog("RestoreTPL(%lu) above the current TPL %lu: TPL unchanged\n", *OldTpl, gCurrentTpl);
    return FALSE;
  }
  ASSERT(*OldTpl >= TPL_APPLICATION);
  CoreLog("RestoreTPL(%lu) below TPL_APPLICATION: restored to TPL_APPLICATION\n", *OldTpl);
  *OldTpl = TPL_APPLICATION;
  return TRUE;
}

inline VOID RestoreTplInternal(EFI_TPL OldTpl) {
  if (OldTpl > gCurrentTpl || OldTpl < TPL_APPLICATION) [[unlikely]] {
    if (!RestoreTplOutOfOrder(&OldTpl)) {
      return;
    }
  }
  if ((gNotifyPending >> (OldTpl + 1)) == 0) [[likely]] {
    gCurrentTpl = OldTpl;
    return;
  }
  DispatchNotifications(OldTpl);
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
  CoreListInsertTail(&gNotifyQueue[Event->NotifyTpl], &Event->NotifyLink);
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

VOID SignalMembers(CORE_EVENT_GROUP *Group) {
  LIST_ENTRY *Entry;
  BASE_LIST_FOR_EACH(Entry, &Group->Members) { SignalOne(BASE_CR(Entry, CORE_EVENT, GroupLink)); }
}

// SignalEvent's rule: an event of a group signals the whole group, unless it is signalled already.
VOID SignalEventRecord(CORE_EVENT *Event) {
  if (Event->Signaled) {
    return;
  }
  if (Event->Group != nullptr) {
    SignalMembers(Event->Group);
  } else {
    SignalOne(Event);
  }
}

CORE_EVENT_GROUP *FindGroup(CONST EFI_GUID *Guid) {
  LIST_ENTRY *Entry;
  BASE_LIST_FOR_EACH(Entry, &gEventGroups) {
    CORE_EVENT_GROUP *Group = BASE_CR(Entry, CORE_EVENT_GROUP, Link);
    if (CompareGuid(&Group->Guid, Guid)) {
      return Group;
    }
  }
  return nullptr;
}

// Unlinks the event from every queue, its timer and its group, and frees it.
VOID DestroyEvent(CORE_EVENT *Event, BOOLEAN DropRegistrations) {
  if (Event->NotifyQueued) {
    CoreListRemove(&Event->NotifyLink);
    if (CoreListIsEmpty(&gNotifyQueue[Event->NotifyTpl])) {
      gNotifyPending &= ~(1ull << Event->NotifyTpl);
    }
    Event->NotifyQueued = FALSE;
  }
  if ((Event->Type & EVT_TIMER) != 0) {
    CoreTimerDetach(Event, &Event->Timer);
  }
  if (DropRegistrations && Event->ProtocolNotify) {
    CoreUnregisterProtocolNotify(Event);
  }
  CORE_EVENT_GROUP *Group = Event->Group;
  if (Group != nullptr) {
    CoreListRemove(&Event->GroupLink);
    if (CoreListIsEmpty(&Group->Members)) {
      CoreListRemove(&Group->Link);
      CoreFreeInternal(Group);
    }
  }
  CoreListRemove(&Event->Link);
  CoreListRemove(&Event->HashLink);
  Event->Signature = 0;
  FreeEventRecord(Event);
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

  // What may need pool is taken first: a failure leaves nothing changed.
  CORE_EVENT_GROUP *Group = nullptr;
  CORE_EVENT_GROUP *NewGroup = nullptr;
  if (EventGroup != nullptr) {
    Group = FindGroup(EventGroup);
    if (Group == nullptr) {
      NewGroup = static_cast<CORE_EVENT_GROUP *>(CoreAllocateInternal(sizeof(CORE_EVENT_GROUP)));
      if (NewGroup == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      CopyGuid(&NewGroup->Guid, EventGroup);
      CoreListInit(&NewGroup->Members);
      Group = NewGroup;
    }
  }
  CORE_EVENT *New = NewEventRecord();
  if (New == nullptr) {
    if (NewGroup != nullptr) {
      CoreFreeInternal(NewGroup);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  New->Creator = CoreImageFromAddress(CallerAddress);

  CORE_TPL_GUARD Guard(TPL_HIGH_LEVEL);
  New->Signature = CORE_EVENT_SIGNATURE;
  New->Type = Type;
  CoreListInit(&New->NotifyLink);
  New->Group = Group;
  New->NotifyTpl = NotifyTpl;
  New->NotifyFunction = NotifyFunction;
  New->NotifyContext = const_cast<VOID *>(NotifyContext);
  if ((Type & EVT_TIMER) != 0) {
    CoreTimerAttach(&New->Timer);
  }
  if (NewGroup != nullptr) {
    CoreListInsertTail(&gEventGroups, &NewGroup->Link);
  }
  if (Group != nullptr) {
    CoreListInsertTail(&Group->Members, &New->GroupLink);
  } else {
    CoreListInit(&New->GroupLink);
  }
  CoreListInsertTail(&gEventList, &New->Link);
  CoreListInsertTail(BucketOf(New), &New->HashLink);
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
    CoreListInit(&Queue);
  }
  for (LIST_ENTRY &Bucket : gEventBuckets) {
    CoreListInit(&Bucket);
  }
  CoreListInit(&gEventList);
  CoreListInit(&gFreeEvents);
  CoreListInit(&gEventGroups);
  gEventBlocks = nullptr;
  gEventsReady = TRUE;
  return EFI_SUCCESS;
}

VOID CoreEventShutdown(VOID) {
  if (!gEventsReady) {
    return;
  }
  // The handle database is gone by now, and with it every protocol-notify registration.
  while (!CoreListIsEmpty(&gEventList)) {
    DestroyEvent(BASE_CR(gEventList.ForwardLink, CORE_EVENT, Link), FALSE);
  }
  while (gEventBlocks != nullptr) {
    CORE_EVENT_BLOCK *Block = gEventBlocks;
    gEventBlocks = Block->Next;
    CoreFreeInternal(Block);
  }
  CoreListInit(&gFreeEvents);
  gEventsReady = FALSE;
  gNotifyPending = 0;
  gCurrentTpl = TPL_APPLICATION;
}

EFI_TPL CoreCurrentTpl(VOID) { return gCurrentTpl; }

BOOLEAN CoreIsValidEvent(IN EFI_EVENT Event) { return FindEvent(Event) != nullptr ? TRUE : FALSE; }

VOID CoreNoteProtocolNotify(IN EFI_EVENT Event) {
  CORE_EVENT *Target = FindEvent(Event);
  if (Target != nullptr) {
    Target->ProtocolNotify = TRUE;
  }
}

CORE_TIMER *CoreEventTimer(IN EFI_EVENT Event) {
  CORE_EVENT *Target = FindEvent(Event);
  return Target != nullptr && (Target->Type & EVT_TIMER) != 0 ? &Target->Timer : nullptr;
}

VOID CoreSignalTimer(IN CORE_TIMER *Timer) {
  CORE_TPL_GUARD Guard(TPL_HIGH_LEVEL);
  SignalEventRecord(BASE_CR(Timer, CORE_EVENT, Timer));
}

VOID CoreSignalEventGroup(IN EFI_GUID *EventGroup) {
  if (EventGroup == nullptr || !gEventsReady) {
    return;
  }
  CORE_TPL_GUARD Guard(TPL_HIGH_LEVEL);
  CORE_EVENT_GROUP *Group = FindGroup(EventGroup);
  if (Group != nullptr) {
    SignalMembers(Group);
  }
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
  SignalEventRecord(Target);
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
