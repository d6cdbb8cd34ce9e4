// The handle database: handles, the protocol interfaces installed on them, the opens recorded on each
// interface, and the protocol-notify registrations.
//
// A handle is the address of an IHANDLE; nothing a caller passes is dereferenced before it has been found in
// the core's own lists. Protocol entries (one per GUID) live until shutdown, so that a registration can be made
// before anything is installed and the GUID pointers ProtocolsPerHandle hands out stay valid.
//
// The database is changed at TPL_NOTIFY; it is released around every call into a driver (Stop, Start,
// Supported through Disconnect/ConnectController), so those run at the caller's TPL, and every record is found
// again by lookup afterwards. Notify events are signalled once the change is complete; they run when the TPL
// is lowered again.
#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

constexpr UINTN HANDLE_SIGNATURE = SIGNATURE_32('h', 'n', 'd', 'l');
constexpr UINTN PROTOCOL_ENTRY_SIGNATURE = SIGNATURE_32('p', 'r', 't', 'e');
constexpr UINTN PROTOCOL_INTERFACE_SIGNATURE = SIGNATURE_32('p', 'i', 'f', 'c');
constexpr UINTN OPEN_PROTOCOL_DATA_SIGNATURE = SIGNATURE_32('p', 'o', 'd', 'l');
constexpr UINTN PROTOCOL_NOTIFY_SIGNATURE = SIGNATURE_32('p', 'r', 't', 'n');

struct PROTOCOL_ENTRY;

struct IHANDLE {
  UINTN Signature;
  LIST_ENTRY AllHandles; // gHandleList, in creation order
  LIST_ENTRY Protocols;  // PROTOCOL_INTERFACE.Link, in installation order
  // Operations in progress that must find the handle again after calling out, even if it loses its last
  // interface meanwhile; the handle goes away when it has no interface and no hold.
  UINTN Holds;
};

struct PROTOCOL_ENTRY {
  UINTN Signature;
  LIST_ENTRY AllEntries; // gProtocolDatabase
  EFI_GUID ProtocolId;
  LIST_ENTRY Interfaces; // PROTOCOL_INTERFACE.ByProtocol, oldest first (a reinstall counts as new)
  LIST_ENTRY Notify;     // PROTOCOL_NOTIFY.Link
};

struct PROTOCOL_INTERFACE {
  UINTN Signature;
  LIST_ENTRY Link;       // IHANDLE.Protocols
  LIST_ENTRY ByProtocol; // PROTOCOL_ENTRY.Interfaces
  IHANDLE *Handle;
  PROTOCOL_ENTRY *Protocol;
  VOID *Interface;
  LIST_ENTRY OpenList; // OPEN_PROTOCOL_DATA.Link
};

struct OPEN_PROTOCOL_DATA {
  UINTN Signature;
  LIST_ENTRY Link;
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

struct PROTOCOL_NOTIFY {
  UINTN Signature;
  LIST_ENTRY Link; // PROTOCOL_ENTRY.Notify
  PROTOCOL_ENTRY *Protocol;
  EFI_EVENT Event;
  // The last interface reported to this registration: a ByProtocol link of the entry, or the entry's list head
  // when nothing has been reported. Everything after it is new.
  LIST_ENTRY *Position;
};

LIST_ENTRY gHandleList;
LIST_ENTRY gProtocolDatabase;
BOOLEAN gHandleDatabaseReady = FALSE;

// The database at TPL_NOTIFY (or the caller's level when that is higher), dropped around calls into drivers.
class DATABASE_LOCK {
public:
  DATABASE_LOCK() { Acquire(); }
  ~DATABASE_LOCK() { Release(); }
  DATABASE_LOCK(const DATABASE_LOCK &) = delete;
  DATABASE_LOCK &operator=(const DATABASE_LOCK &) = delete;

  VOID Acquire() {
    if (!Held) {
      EFI_TPL Current = CoreCurrentTpl();
      OldTpl = CoreRaiseTpl(Current > TPL_NOTIFY ? Current : TPL_NOTIFY);
      Held = TRUE;
    }
  }
  VOID Release() {
    if (Held) {
      Held = FALSE;
      CoreRestoreTpl(OldTpl);
    }
  }

private:
  EFI_TPL OldTpl = TPL_APPLICATION;
  BOOLEAN Held = FALSE;
};

constexpr UINT32 NON_TRACKING_OPENS =
    EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL;

IHANDLE *HandleOf(LIST_ENTRY *Link) { return BASE_CR(Link, IHANDLE, AllHandles); }
PROTOCOL_ENTRY *EntryOf(LIST_ENTRY *Link) { return BASE_CR(Link, PROTOCOL_ENTRY, AllEntries); }
PROTOCOL_INTERFACE *InterfaceOnHandle(LIST_ENTRY *Link) { return BASE_CR(Link, PROTOCOL_INTERFACE, Link); }
PROTOCOL_INTERFACE *InterfaceOfEntry(LIST_ENTRY *Link) { return BASE_CR(Link, PROTOCOL_INTERFACE, ByProtocol); }
OPEN_PROTOCOL_DATA *OpenOf(LIST_ENTRY *Link) { return BASE_CR(Link, OPEN_PROTOCOL_DATA, Link); }
PROTOCOL_NOTIFY *NotifyOf(LIST_ENTRY *Link) { return BASE_CR(Link, PROTOCOL_NOTIFY, Link); }

IHANDLE *FindHandle(EFI_HANDLE Handle) {
  if (Handle == nullptr || !gHandleDatabaseReady) {
    return nullptr;
  }
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &gHandleList) {
    IHANDLE *Candidate = HandleOf(Link);
    if (static_cast<EFI_HANDLE>(Candidate) == Handle) {
      return Candidate;
    }
  }
  return nullptr;
}

PROTOCOL_ENTRY *FindProtocolEntry(CONST EFI_GUID *Protocol) {
  if (!gHandleDatabaseReady) {
    return nullptr;
  }
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &gProtocolDatabase) {
    PROTOCOL_ENTRY *Entry = EntryOf(Link);
    if (CompareGuid(&Entry->ProtocolId, Protocol)) {
      return Entry;
    }
  }
  return nullptr;
}

PROTOCOL_ENTRY *FindOrCreateProtocolEntry(CONST EFI_GUID *Protocol) {
  PROTOCOL_ENTRY *Entry = FindProtocolEntry(Protocol);
  if (Entry != nullptr) {
    return Entry;
  }
  Entry = static_cast<PROTOCOL_ENTRY *>(CoreAllocateInternal(sizeof(PROTOCOL_ENTRY)));
  if (Entry == nullptr) {
    return nullptr;
  }
  Entry->Signature = PROTOCOL_ENTRY_SIGNATURE;
  CopyGuid(&Entry->ProtocolId, Protocol);
  InitializeListHead(&Entry->Interfaces);
  InitializeListHead(&Entry->Notify);
  InsertTailList(&gProtocolDatabase, &Entry->AllEntries);
  return Entry;
}

PROTOCOL_INTERFACE *FindInterface(IHANDLE *Handle, CONST EFI_GUID *Protocol) {
  if (Handle == nullptr) {
    return nullptr;
  }
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &Handle->Protocols) {
    PROTOCOL_INTERFACE *Prot = InterfaceOnHandle(Link);
    if (CompareGuid(&Prot->Protocol->ProtocolId, Protocol)) {
      return Prot;
    }
  }
  return nullptr;
}

PROTOCOL_NOTIFY *FindRegistration(CONST VOID *Registration) {
  if (Registration == nullptr || !gHandleDatabaseReady) {
    return nullptr;
  }
  LIST_ENTRY *EntryLink;
  BASE_LIST_FOR_EACH(EntryLink, &gProtocolDatabase) {
    PROTOCOL_ENTRY *Entry = EntryOf(EntryLink);
    LIST_ENTRY *Link;
    BASE_LIST_FOR_EACH(Link, &Entry->Notify) {
      PROTOCOL_NOTIFY *Notify = NotifyOf(Link);
      if (static_cast<CONST VOID *>(Notify) == Registration) {
        return Notify;
      }
    }
  }
  return nullptr;
}

// The next interface a registration has not seen, or NULL.
PROTOCOL_INTERFACE *NextForRegistration(PROTOCOL_NOTIFY *Notify) {
  LIST_ENTRY *Next = Notify->Position->ForwardLink;
  return Next == &Notify->Protocol->Interfaces ? nullptr : InterfaceOfEntry(Next);
}

VOID FreeOpens(PROTOCOL_INTERFACE *Prot, UINT32 AttributeMask) {
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Link, Next, &Prot->OpenList) {
    OPEN_PROTOCOL_DATA *Open = OpenOf(Link);
    if ((Open->Attributes & AttributeMask) != 0) {
      RemoveEntryList(&Open->Link);
      CoreFreeInternal(Open);
    }
  }
}

// Takes an interface off its protocol's list; registrations that had just seen it step back to its
// predecessor, so that what follows it still counts as new for them.
VOID UnlinkFromProtocol(PROTOCOL_INTERFACE *Prot) {
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &Prot->Protocol->Notify) {
    PROTOCOL_NOTIFY *Notify = NotifyOf(Link);
    if (Notify->Position == &Prot->ByProtocol) {
      Notify->Position = Prot->ByProtocol.BackLink;
    }
  }
  RemoveEntryList(&Prot->ByProtocol);
}

VOID DeleteHandleIfUnused(IHANDLE *Handle) {
  if (Handle->Holds == 0 && IsListEmpty(&Handle->Protocols)) {
    RemoveEntryList(&Handle->AllHandles);
    Handle->Signature = 0;
    CoreFreeInternal(Handle);
  }
}

VOID SignalRegistrations(PROTOCOL_ENTRY *Entry) {
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Link, Next, &Entry->Notify) {
    PROTOCOL_NOTIFY *Notify = NotifyOf(Link);
    if (CoreIsValidEvent(Notify->Event)) {
      CoreSignalEvent(Notify->Event);
    } else {
      // The event was closed without telling us: the registration is dead.
      RemoveEntryList(&Notify->Link);
      CoreFreeInternal(Notify);
    }
  }
}

OPEN_PROTOCOL_DATA *FindByDriverOpen(PROTOCOL_INTERFACE *Prot, EFI_HANDLE AgentHandle) {
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &Prot->OpenList) {
    OPEN_PROTOCOL_DATA *Open = OpenOf(Link);
    if ((Open->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
        (AgentHandle == nullptr || Open->AgentHandle == AgentHandle)) {
      return Open;
    }
  }
  return nullptr;
}

// Frees the interface OldInterface of Protocol on Handle from its users before it is removed or replaced:
// every driver that opened it BY_DRIVER is disconnected, then the opens that track nothing (GET, TEST,
// BY_HANDLE) are dropped. If a driver refuses, or anything still holds the interface (EXCLUSIVE, BY_CHILD_CONTROLLER,
// an agent that is no driver), what was disconnected is connected again and the answer is EFI_ACCESS_DENIED.
// Called and returns with the lock held; the caller holds the handle.
EFI_STATUS ReleaseInterface(DATABASE_LOCK &Lock, IHANDLE *Handle, CONST EFI_GUID *Protocol, VOID *OldInterface) {
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    PROTOCOL_INTERFACE *Prot = FindInterface(Handle, Protocol);
    if (Prot == nullptr || Prot->Interface != OldInterface) {
      return EFI_NOT_FOUND;
    }
    OPEN_PROTOCOL_DATA *Open = FindByDriverOpen(Prot, nullptr);
    if (Open == nullptr) {
      break;
    }
    EFI_HANDLE Agent = Open->AgentHandle;
    Lock.Release();
    Status = CoreDisconnectController(Handle, Agent, nullptr);
    Lock.Acquire();
    if (EFI_ERROR(Status)) {
      break;
    }
    Prot = FindInterface(Handle, Protocol);
    if (Prot == nullptr || Prot->Interface != OldInterface) {
      return EFI_NOT_FOUND;
    }
    if (FindByDriverOpen(Prot, Agent) != nullptr) {
      // The agent kept its open (it has no driver binding, or its Stop left it): it will not let go.
      Status = EFI_ACCESS_DENIED;
      break;
    }
  }

  PROTOCOL_INTERFACE *Prot = FindInterface(Handle, Protocol);
  if (Prot == nullptr || Prot->Interface != OldInterface) {
    return EFI_NOT_FOUND;
  }
  if (!EFI_ERROR(Status)) {
    FreeOpens(Prot, NON_TRACKING_OPENS);
  }
  if (EFI_ERROR(Status) || !IsListEmpty(&Prot->OpenList)) {
    Lock.Release();
    CoreConnectController(Handle, nullptr, nullptr, TRUE);
    Lock.Acquire();
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// Removes a released interface (no opens left) from its handle and protocol.
VOID RemoveInterface(PROTOCOL_INTERFACE *Prot) {
  FreeOpens(Prot, MAX_UINT32);
  UnlinkFromProtocol(Prot);
  RemoveEntryList(&Prot->Link);
  Prot->Signature = 0;
  CoreFreeInternal(Prot);
}

// Finds Interface of Protocol on UserHandle and releases it from its users; once it is free, Released gets it
// (lock held, handle still held) to replace or remove it.
template <typename RELEASED>
EFI_STATUS WithReleasedInterface(DATABASE_LOCK &Lock, EFI_HANDLE UserHandle, CONST EFI_GUID *Protocol, VOID *Interface,
                                 RELEASED Released) {
  IHANDLE *Handle = FindHandle(UserHandle);
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PROTOCOL_INTERFACE *Prot = FindInterface(Handle, Protocol);
  if (Prot == nullptr || Prot->Interface != Interface) {
    return EFI_NOT_FOUND;
  }
  Handle->Holds++;
  EFI_STATUS Status = ReleaseInterface(Lock, Handle, Protocol, Interface);
  if (!EFI_ERROR(Status)) {
    Released(FindInterface(Handle, Protocol));
  }
  Handle->Holds--;
  DeleteHandleIfUnused(Handle);
  return Status;
}

// What a search of LocateHandle and LocateHandleBuffer looks at.
struct LOCATE_SEARCH {
  EFI_LOCATE_SEARCH_TYPE Type;
  PROTOCOL_ENTRY *Entry;   // ByProtocol (NULL: the GUID was never seen)
  PROTOCOL_NOTIFY *Notify; // ByRegisterNotify
};

EFI_STATUS PrepareSearch(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID *Protocol, CONST VOID *SearchKey,
                         LOCATE_SEARCH *Search) {
  Search->Type = SearchType;
  Search->Entry = nullptr;
  Search->Notify = nullptr;
  switch (SearchType) {
  case AllHandles:
    return EFI_SUCCESS;
  case ByProtocol:
    if (Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Search->Entry = FindProtocolEntry(Protocol);
    return EFI_SUCCESS;
  case ByRegisterNotify:
    Search->Notify = FindRegistration(SearchKey);
    return Search->Notify == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  default:
    return EFI_INVALID_PARAMETER;
  }
}

// Counts the matches, and stores them when Buffer is not NULL.
UINTN RunSearch(CONST LOCATE_SEARCH &Search, EFI_HANDLE *Buffer) {
  UINTN Count = 0;
  LIST_ENTRY *Link;
  switch (Search.Type) {
  case AllHandles:
    BASE_LIST_FOR_EACH(Link, &gHandleList) {
      IHANDLE *Handle = HandleOf(Link);
      if (!IsListEmpty(&Handle->Protocols)) {
        if (Buffer != nullptr) {
          Buffer[Count] = Handle;
        }
        Count++;
      }
    }
    break;
  case ByProtocol:
    if (Search.Entry != nullptr) {
      BASE_LIST_FOR_EACH(Link, &Search.Entry->Interfaces) {
        if (Buffer != nullptr) {
          Buffer[Count] = InterfaceOfEntry(Link)->Handle;
        }
        Count++;
      }
    }
    break;
  case ByRegisterNotify: {
    // One handle per call: the caller loops until nothing new is left.
    PROTOCOL_INTERFACE *Next = NextForRegistration(Search.Notify);
    if (Next != nullptr) {
      if (Buffer != nullptr) {
        Buffer[0] = Next->Handle;
      }
      Count = 1;
    }
    break;
  }
  default:
    break;
  }
  return Count;
}

// The handles returned are now known to the registration.
VOID CommitSearch(CONST LOCATE_SEARCH &Search) {
  if (Search.Type == ByRegisterNotify && NextForRegistration(Search.Notify) != nullptr) {
    Search.Notify->Position = Search.Notify->Position->ForwardLink;
  }
}

} // namespace

//
// Database life.
//
EFI_STATUS CoreHandleInit(VOID) {
  InitializeListHead(&gHandleList);
  InitializeListHead(&gProtocolDatabase);
  gHandleDatabaseReady = TRUE;
  return EFI_SUCCESS;
}

// No driver is called: images are gone by now, and their code with them. Interfaces belong to whoever
// installed them; only the core's records are freed.
VOID CoreHandleShutdown(VOID) {
  if (!gHandleDatabaseReady) {
    return;
  }
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Link, Next, &gHandleList) {
    IHANDLE *Handle = HandleOf(Link);
    LIST_ENTRY *ProtLink;
    LIST_ENTRY *ProtNext;
    BASE_LIST_FOR_EACH_SAFE(ProtLink, ProtNext, &Handle->Protocols) {
      PROTOCOL_INTERFACE *Prot = InterfaceOnHandle(ProtLink);
      FreeOpens(Prot, MAX_UINT32);
      CoreFreeInternal(Prot);
    }
    CoreFreeInternal(Handle);
  }
  BASE_LIST_FOR_EACH_SAFE(Link, Next, &gProtocolDatabase) {
    PROTOCOL_ENTRY *Entry = EntryOf(Link);
    LIST_ENTRY *NotifyLink;
    LIST_ENTRY *NotifyNext;
    BASE_LIST_FOR_EACH_SAFE(NotifyLink, NotifyNext, &Entry->Notify) { CoreFreeInternal(NotifyOf(NotifyLink)); }
    CoreFreeInternal(Entry);
  }
  InitializeListHead(&gHandleList);
  InitializeListHead(&gProtocolDatabase);
  gHandleDatabaseReady = FALSE;
}

BOOLEAN CoreIsValidHandle(IN EFI_HANDLE Handle) { return FindHandle(Handle) != nullptr; }

UINTN CoreCloseOpensByAgent(IN EFI_HANDLE ImageHandle) {
  if (ImageHandle == nullptr || !gHandleDatabaseReady) {
    return 0;
  }
  DATABASE_LOCK Lock;
  UINTN Closed = 0;
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &gHandleList) {
    LIST_ENTRY *ProtLink;
    BASE_LIST_FOR_EACH(ProtLink, &HandleOf(Link)->Protocols) {
      PROTOCOL_INTERFACE *Prot = InterfaceOnHandle(ProtLink);
      LIST_ENTRY *OpenLink;
      LIST_ENTRY *OpenNext;
      BASE_LIST_FOR_EACH_SAFE(OpenLink, OpenNext, &Prot->OpenList) {
        OPEN_PROTOCOL_DATA *Open = OpenOf(OpenLink);
        if (Open->AgentHandle == ImageHandle) {
          RemoveEntryList(&Open->Link);
          CoreFreeInternal(Open);
          Closed++;
        }
      }
    }
  }
  return Closed;
}

EFI_STATUS CoreGetProtocolInterface(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  DATABASE_LOCK Lock;
  IHANDLE *Found = FindHandle(Handle);
  if (Found == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PROTOCOL_INTERFACE *Prot = FindInterface(Found, Protocol);
  if (Prot == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *Interface = Prot->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS CoreCollectOpenHandles(IN EFI_HANDLE Handle, IN UINT32 AttributeMask, IN EFI_HANDLE AgentHandle OPTIONAL,
                                  IN BOOLEAN WantAgents, OUT EFI_HANDLE **Buffer, OUT UINTN *Count) {
  if (Buffer == nullptr || Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = nullptr;
  *Count = 0;
  DATABASE_LOCK Lock;
  IHANDLE *Found = FindHandle(Handle);
  if (Found == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Two passes: an upper bound, then the distinct handles.
  UINTN Bound = 0;
  LIST_ENTRY *ProtLink;
  LIST_ENTRY *OpenLink;
  BASE_LIST_FOR_EACH(ProtLink, &Found->Protocols) {
    BASE_LIST_FOR_EACH(OpenLink, &InterfaceOnHandle(ProtLink)->OpenList) { Bound++; }
  }
  if (Bound == 0) {
    return EFI_SUCCESS;
  }
  EFI_HANDLE *Handles = static_cast<EFI_HANDLE *>(CoreAllocateInternal(Bound * sizeof(EFI_HANDLE)));
  if (Handles == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Used = 0;
  BASE_LIST_FOR_EACH(ProtLink, &Found->Protocols) {
    BASE_LIST_FOR_EACH(OpenLink, &InterfaceOnHandle(ProtLink)->OpenList) {
      OPEN_PROTOCOL_DATA *Open = OpenOf(OpenLink);
      if ((Open->Attributes & AttributeMask) == 0 || (AgentHandle != nullptr && Open->AgentHandle != AgentHandle)) {
        continue;
      }
      EFI_HANDLE Named = WantAgents ? Open->AgentHandle : Open->ControllerHandle;
      if (Named == nullptr) {
        continue;
      }
      BOOLEAN Seen = FALSE;
      for (UINTN Index = 0; Index < Used && !Seen; Index++) {
        Seen = Handles[Index] == Named;
      }
      if (!Seen) {
        Handles[Used++] = Named;
      }
    }
  }
  if (Used == 0) {
    CoreFreeInternal(Handles);
    return EFI_SUCCESS;
  }
  *Buffer = Handles;
  *Count = Used;
  return EFI_SUCCESS;
}

//
// Installing and removing interfaces.
//
EFI_STATUS EFIAPI CoreInstallProtocolInterface(IN OUT EFI_HANDLE *UserHandle, IN EFI_GUID *Protocol,
                                               IN EFI_INTERFACE_TYPE InterfaceType, IN VOID *Interface) {
  CORE_REFUSE_AFTER_EXIT();
  if (UserHandle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  DATABASE_LOCK Lock;
  IHANDLE *Handle = nullptr;
  if (*UserHandle != nullptr) {
    Handle = FindHandle(*UserHandle);
    if (Handle == nullptr || FindInterface(Handle, Protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  PROTOCOL_ENTRY *Entry = FindOrCreateProtocolEntry(Protocol);
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  PROTOCOL_INTERFACE *Prot = static_cast<PROTOCOL_INTERFACE *>(CoreAllocateInternal(sizeof(PROTOCOL_INTERFACE)));
  if (Prot == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Handle == nullptr) {
    Handle = static_cast<IHANDLE *>(CoreAllocateInternal(sizeof(IHANDLE)));
    if (Handle == nullptr) {
      CoreFreeInternal(Prot);
      return EFI_OUT_OF_RESOURCES;
    }
    Handle->Signature = HANDLE_SIGNATURE;
    InitializeListHead(&Handle->Protocols);
    InsertTailList(&gHandleList, &Handle->AllHandles);
  }
  Prot->Signature = PROTOCOL_INTERFACE_SIGNATURE;
  Prot->Handle = Handle;
  Prot->Protocol = Entry;
  Prot->Interface = Interface;
  InitializeListHead(&Prot->OpenList);
  InsertTailList(&Handle->Protocols, &Prot->Link);
  InsertTailList(&Entry->Interfaces, &Prot->ByProtocol);
  *UserHandle = Handle;
  SignalRegistrations(Entry);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreReinstallProtocolInterface(IN EFI_HANDLE UserHandle, IN EFI_GUID *Protocol, IN VOID *OldInterface,
                                                 IN VOID *NewInterface) {
  CORE_REFUSE_AFTER_EXIT();
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DATABASE_LOCK Lock;
  EFI_STATUS Status =
      WithReleasedInterface(Lock, UserHandle, Protocol, OldInterface, [NewInterface](PROTOCOL_INTERFACE *Prot) {
        Prot->Interface = NewInterface;
        // To registrations the new interface is a new installation: it moves to the end of the protocol's list.
        UnlinkFromProtocol(Prot);
        InsertTailList(&Prot->Protocol->Interfaces, &Prot->ByProtocol);
        SignalRegistrations(Prot->Protocol);
      });
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Lock.Release();
  CoreConnectController(UserHandle, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreUninstallProtocolInterface(IN EFI_HANDLE UserHandle, IN EFI_GUID *Protocol, IN VOID *Interface) {
  CORE_REFUSE_AFTER_EXIT();
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DATABASE_LOCK Lock;
  return WithReleasedInterface(Lock, UserHandle, Protocol, Interface, RemoveInterface);
}

EFI_STATUS EFIAPI CoreInstallMultipleProtocolInterfaces(IN OUT EFI_HANDLE *Handle, ...) {
  CORE_REFUSE_AFTER_EXIT();
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Nothing that is notified of the new interfaces runs before all of them are in (or all are out again).
  DATABASE_LOCK Lock;
  EFI_HANDLE OldHandle = *Handle;
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Installed = 0;
  VA_LIST Args;
  VA_START(Args, Handle);
  for (;;) {
    EFI_GUID *Protocol = VA_ARG(Args, EFI_GUID *);
    if (Protocol == nullptr) {
      break;
    }
    VOID *Interface = VA_ARG(Args, VOID *);
    if (CompareGuid(Protocol, &gEfiDevicePathProtocolGuid)) {
      // A device path that some handle already has exactly names a device that already exists.
      EFI_DEVICE_PATH_PROTOCOL *Remaining = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
      EFI_HANDLE Existing = nullptr;
      if (!EFI_ERROR(CoreLocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Existing)) &&
          IsDevicePathEnd(Remaining)) {
        Status = EFI_ALREADY_STARTED;
        break;
      }
    }
    Status = CoreInstallProtocolInterface(Handle, Protocol, EFI_NATIVE_INTERFACE, Interface);
    if (EFI_ERROR(Status)) {
      break;
    }
    Installed++;
  }
  VA_END(Args);
  if (!EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }

  VA_START(Args, Handle);
  for (UINTN Index = 0; Index < Installed; Index++) {
    EFI_GUID *Protocol = VA_ARG(Args, EFI_GUID *);
    VOID *Interface = VA_ARG(Args, VOID *);
    CoreUninstallProtocolInterface(*Handle, Protocol, Interface);
  }
  VA_END(Args);
  *Handle = OldHandle;
  return Status;
}

EFI_STATUS EFIAPI CoreUninstallMultipleProtocolInterfaces(IN EFI_HANDLE UserHandle, ...) {
  CORE_REFUSE_AFTER_EXIT();
  IHANDLE *Handle;
  {
    DATABASE_LOCK Lock;
    Handle = FindHandle(UserHandle);
    if (Handle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Kept while its interfaces go, so that a failure can put them back on the same handle.
    Handle->Holds++;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Removed = 0;
  VA_LIST Args;
  VA_START(Args, UserHandle);
  for (;;) {
    EFI_GUID *Protocol = VA_ARG(Args, EFI_GUID *);
    if (Protocol == nullptr) {
      break;
    }
    VOID *Interface = VA_ARG(Args, VOID *);
    Status = CoreUninstallProtocolInterface(UserHandle, Protocol, Interface);
    if (EFI_ERROR(Status)) {
      break;
    }
    Removed++;
  }
  VA_END(Args);

  if (EFI_ERROR(Status)) {
    VA_START(Args, UserHandle);
    for (UINTN Index = 0; Index < Removed; Index++) {
      EFI_GUID *Protocol = VA_ARG(Args, EFI_GUID *);
      VOID *Interface = VA_ARG(Args, VOID *);
      EFI_HANDLE Target = UserHandle;
      CoreInstallProtocolInterface(&Target, Protocol, EFI_NATIVE_INTERFACE, Interface);
    }
    VA_END(Args);
  }
  {
    DATABASE_LOCK Lock;
    Handle->Holds--;
    DeleteHandleIfUnused(Handle);
  }
  if (!EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }
  if (Removed > 0) {
    // The drivers the removals disconnected come back on the restored interfaces.
    CoreConnectController(UserHandle, nullptr, nullptr, TRUE);
  }
  return EFI_INVALID_PARAMETER;
}

//
// Opening and closing.
//
EFI_STATUS EFIAPI CoreOpenProtocol(IN EFI_HANDLE UserHandle, IN EFI_GUID *Protocol, OUT VOID **Interface OPTIONAL,
                                   IN EFI_HANDLE AgentHandle, IN EFI_HANDLE ControllerHandle, IN UINT32 Attributes) {
  CORE_REFUSE_AFTER_EXIT();
  if (Protocol == nullptr || (Interface == nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) {
    return EFI_INVALID_PARAMETER;
  }
  DATABASE_LOCK Lock;
  IHANDLE *Handle = FindHandle(UserHandle);
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  switch (Attributes) {
  case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    if (FindHandle(AgentHandle) == nullptr || FindHandle(ControllerHandle) == nullptr ||
        UserHandle == ControllerHandle) {
      return EFI_INVALID_PARAMETER;
    }
    break;
  case EFI_OPEN_PROTOCOL_BY_DRIVER:
  case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    if (FindHandle(AgentHandle) == nullptr || FindHandle(ControllerHandle) == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    break;
  case EFI_OPEN_PROTOCOL_EXCLUSIVE:
    if (FindHandle(AgentHandle) == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    break;
  case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
  case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
  case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
    break;
  default:
    return EFI_INVALID_PARAMETER;
  }
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    *Interface = nullptr;
  }
  PROTOCOL_INTERFACE *Prot = FindInterface(Handle, Protocol);
  if (Prot == nullptr) {
    return EFI_UNSUPPORTED;
  }

  // The exclusivity rules. An open that needs the interface for itself first asks the drivers that hold it
  // BY_DRIVER to let go; that calls out, so the interface is looked up again and the rules checked again.
  if ((Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0) {
    for (;;) {
      BOOLEAN Denied = FALSE;
      BOOLEAN AlreadyStarted = FALSE;
      OPEN_PROTOCOL_DATA *Holder = nullptr;
      LIST_ENTRY *Link;
      BASE_LIST_FOR_EACH(Link, &Prot->OpenList) {
        OPEN_PROTOCOL_DATA *Open = OpenOf(Link);
        BOOLEAN SameAgent = Open->AgentHandle == AgentHandle;
        switch (Attributes) {
        case EFI_OPEN_PROTOCOL_BY_DRIVER:
          if ((Open->Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
            Denied = TRUE;
          } else if (Open->Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) {
            if (SameAgent) {
              AlreadyStarted = TRUE;
            } else {
              Denied = TRUE;
            }
          }
          break;
        case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
          if (Open->Attributes == EFI_OPEN_PROTOCOL_EXCLUSIVE) {
            Denied = TRUE;
          } else if (Open->Attributes == (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
            if (SameAgent) {
              AlreadyStarted = TRUE;
            } else {
              Denied = TRUE;
            }
          } else if (Open->Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER && Holder == nullptr) {
            Holder = Open;
          }
          break;
        default: // EXCLUSIVE
          if ((Open->Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
            Denied = TRUE;
          } else if (Open->Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER && Holder == nullptr) {
            Holder = Open;
          }
          break;
        }
      }
      if (Denied) {
        return EFI_ACCESS_DENIED;
      }
      if (AlreadyStarted) {
        *Interface = Prot->Interface;
        return EFI_ALREADY_STARTED;
      }
      if (Holder == nullptr) {
        break;
      }
      EFI_HANDLE HolderAgent = Holder->AgentHandle;
      Lock.Release();
      EFI_STATUS Status = CoreDisconnectController(UserHandle, HolderAgent, nullptr);
      Lock.Acquire();
      if (EFI_ERROR(Status)) {
        return EFI_ACCESS_DENIED;
      }
      Handle = FindHandle(UserHandle);
      Prot = FindInterface(Handle, Protocol);
      if (Prot == nullptr) {
        return EFI_UNSUPPORTED;
      }
      if (FindByDriverOpen(Prot, HolderAgent) != nullptr) {
        return EFI_ACCESS_DENIED;
      }
    }
  }

  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    return EFI_SUCCESS;
  }
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &Prot->OpenList) {
    OPEN_PROTOCOL_DATA *Open = OpenOf(Link);
    if (Open->AgentHandle == AgentHandle && Open->ControllerHandle == ControllerHandle &&
        Open->Attributes == Attributes) {
      if (Open->OpenCount < MAX_UINT32) {
        Open->OpenCount++;
      }
      *Interface = Prot->Interface;
      return EFI_SUCCESS;
    }
  }
  OPEN_PROTOCOL_DATA *Open = static_cast<OPEN_PROTOCOL_DATA *>(CoreAllocateInternal(sizeof(OPEN_PROTOCOL_DATA)));
  if (Open == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Open->Signature = OPEN_PROTOCOL_DATA_SIGNATURE;
  Open->AgentHandle = AgentHandle;
  Open->ControllerHandle = ControllerHandle;
  Open->Attributes = Attributes;
  Open->OpenCount = 1;
  InsertTailList(&Prot->OpenList, &Open->Link);
  *Interface = Prot->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreHandleProtocol(IN EFI_HANDLE UserHandle, IN EFI_GUID *Protocol, OUT VOID **Interface) {
  return CoreOpenProtocol(UserHandle, Protocol, Interface, CoreFirmwareImageHandle(), nullptr,
                          EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS EFIAPI CoreCloseProtocol(IN EFI_HANDLE UserHandle, IN EFI_GUID *Protocol, IN EFI_HANDLE AgentHandle,
                                    IN EFI_HANDLE ControllerHandle) {
  CORE_REFUSE_AFTER_EXIT();
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DATABASE_LOCK Lock;
  IHANDLE *Handle = FindHandle(UserHandle);
  if (Handle == nullptr || FindHandle(AgentHandle) == nullptr ||
      (ControllerHandle != nullptr && FindHandle(ControllerHandle) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  PROTOCOL_INTERFACE *Prot = FindInterface(Handle, Protocol);
  if (Prot == nullptr) {
    return EFI_NOT_FOUND;
  }
  BOOLEAN Closed = FALSE;
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Link, Next, &Prot->OpenList) {
    OPEN_PROTOCOL_DATA *Open = OpenOf(Link);
    if (Open->AgentHandle == AgentHandle && Open->ControllerHandle == ControllerHandle) {
      RemoveEntryList(&Open->Link);
      CoreFreeInternal(Open);
      Closed = TRUE;
    }
  }
  return Closed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

__attribute__((noinline)) EFI_STATUS EFIAPI CoreOpenProtocolInformation(IN EFI_HANDLE UserHandle, IN EFI_GUID *Protocol,
                                              OUT EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                              OUT UINTN *EntryCount) {
  CORE_REFUSE_AFTER_EXIT();
  if (Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DATABASE_LOCK Lock;
  // A handle that is not there does not support the protocol either.
  PROTOCOL_INTERFACE *Prot = FindInterface(FindHandle(UserHandle), Protocol);
  if (Prot == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Count = ListLength(&Prot->OpenList);
  // Always a buffer, even for no opens, so that the caller's FreePool after success holds in every case.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(
      CoreAllocatePoolForCaller(
          __builtin_return_address(0), MAX(Count, UINTN(1)) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY)));
  if (Entries == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Index = 0;
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &Prot->OpenList) {
    OPEN_PROTOCOL_DATA *Open = OpenOf(Link);
    Entries[Index].AgentHandle = Open->AgentHandle;
    Entries[Index].ControllerHandle = Open->ControllerHandle;
    Entries[Index].Attributes = Open->Attributes;
    Entries[Index].OpenCount = Open->OpenCount;
    Index++;
  }
  *EntryBuffer = Entries;
  *EntryCount = Count;
  return EFI_SUCCESS;
}

__attribute__((noinline)) EFI_STATUS EFIAPI CoreProtocolsPerHandle(IN EFI_HANDLE UserHandle, OUT EFI_GUID ***ProtocolBuffer,
                                         OUT UINTN *ProtocolBufferCount) {
  CORE_REFUSE_AFTER_EXIT();
  if (ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DATABASE_LOCK Lock;
  IHANDLE *Handle = FindHandle(UserHandle);
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Count = ListLength(&Handle->Protocols);
  EFI_GUID **Guids = static_cast<EFI_GUID **>(
      CoreAllocatePoolForCaller(__builtin_return_address(0), MAX(Count, UINTN(1)) * sizeof(EFI_GUID *)));
  if (Guids == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Index = 0;
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &Handle->Protocols) { Guids[Index++] = &InterfaceOnHandle(Link)->Protocol->ProtocolId; }
  *ProtocolBuffer = Guids;
  *ProtocolBufferCount = Count;
  return EFI_SUCCESS;
}

//
// Notification and searches.
//
EFI_STATUS EFIAPI CoreRegisterProtocolNotify(IN EFI_GUID *Protocol, IN EFI_EVENT Event, OUT VOID **Registration) {
  CORE_REFUSE_AFTER_EXIT();
  if (Protocol == nullptr || Registration == nullptr || !CoreIsValidEvent(Event)) {
    return EFI_INVALID_PARAMETER;
  }
  DATABASE_LOCK Lock;
  PROTOCOL_ENTRY *Entry = FindOrCreateProtocolEntry(Protocol);
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  PROTOCOL_NOTIFY *Notify = static_cast<PROTOCOL_NOTIFY *>(CoreAllocateInternal(sizeof(PROTOCOL_NOTIFY)));
  if (Notify == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Notify->Signature = PROTOCOL_NOTIFY_SIGNATURE;
  Notify->Protocol = Entry;
  Notify->Event = Event;
  // What is installed already is not news.
  Notify->Position = Entry->Interfaces.BackLink;
  InsertTailList(&Entry->Notify, &Notify->Link);
  CoreNoteProtocolNotify(Event);
  *Registration = Notify;
  return EFI_SUCCESS;
}

VOID CoreUnregisterProtocolNotify(IN EFI_EVENT Event) {
  if (Event == nullptr || !gHandleDatabaseReady) {
    return;
  }
  DATABASE_LOCK Lock;
  LIST_ENTRY *EntryLink;
  BASE_LIST_FOR_EACH(EntryLink, &gProtocolDatabase) {
    LIST_ENTRY *Link;
    LIST_ENTRY *Next;
    BASE_LIST_FOR_EACH_SAFE(Link, Next, &EntryOf(EntryLink)->Notify) {
      PROTOCOL_NOTIFY *Notify = NotifyOf(Link);
      if (Notify->Event == Event) {
        RemoveEntryList(&Notify->Link);
        CoreFreeInternal(Notify);
      }
    }
  }
}

EFI_STATUS EFIAPI CoreLocateHandle(IN EFI_LOCATE_SEARCH_TYPE SearchType, IN EFI_GUID *Protocol OPTIONAL,
                                   IN VOID *SearchKey OPTIONAL, IN OUT UINTN *BufferSize, OUT EFI_HANDLE *Buffer) {
  CORE_REFUSE_AFTER_EXIT();
  DATABASE_LOCK Lock;
  LOCATE_SEARCH Search;
  EFI_STATUS Status = PrepareSearch(SearchType, Protocol, SearchKey, &Search);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Count = RunSearch(Search, nullptr);
  if (Count == 0) {
    if (BufferSize != nullptr) {
      *BufferSize = 0;
    }
    return EFI_NOT_FOUND;
  }
  if (BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Needed = Count * sizeof(EFI_HANDLE);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  RunSearch(Search, Buffer);
  CommitSearch(Search);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

// Not inlined: the buffer is charged to the caller found from the return address.
__attribute__((noinline)) EFI_STATUS EFIAPI CoreLocateHandleBuffer(IN EFI_LOCATE_SEARCH_TYPE SearchType,
                                                                    IN EFI_GUID *Protocol OPTIONAL,
                                                                    IN VOID *SearchKey OPTIONAL, OUT UINTN *NoHandles,
                                                                    OUT EFI_HANDLE **Buffer) {
  CORE_REFUSE_AFTER_EXIT();
  if (NoHandles == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *NoHandles = 0;
  *Buffer = nullptr;
  DATABASE_LOCK Lock;
  LOCATE_SEARCH Search;
  EFI_STATUS Status = PrepareSearch(SearchType, Protocol, SearchKey, &Search);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Count = RunSearch(Search, nullptr);
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE *Handles =
      static_cast<EFI_HANDLE *>(CoreAllocatePoolForCaller(__builtin_return_address(0), Count * sizeof(EFI_HANDLE)));
  if (Handles == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  RunSearch(Search, Handles);
  CommitSearch(Search);
  *NoHandles = Count;
  *Buffer = Handles;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreLocateProtocol(IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface) {
  CORE_REFUSE_AFTER_EXIT();
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  DATABASE_LOCK Lock;
  if (Registration != nullptr) {
    // A registration for another protocol (or none at all) matches nothing.
    PROTOCOL_NOTIFY *Notify = FindRegistration(Registration);
    if (Notify == nullptr || !CompareGuid(&Notify->Protocol->ProtocolId, Protocol)) {
      return EFI_NOT_FOUND;
    }
    PROTOCOL_INTERFACE *Next = NextForRegistration(Notify);
    if (Next == nullptr) {
      return EFI_NOT_FOUND;
    }
    Notify->Position = &Next->ByProtocol;
    *Interface = Next->Interface;
    return EFI_SUCCESS;
  }
  PROTOCOL_ENTRY *Entry = FindProtocolEntry(Protocol);
  if (Entry == nullptr || IsListEmpty(&Entry->Interfaces)) {
    return EFI_NOT_FOUND;
  }
  *Interface = InterfaceOfEntry(Entry->Interfaces.ForwardLink)->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreLocateDevicePath(IN EFI_GUID *Protocol, IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                       OUT EFI_HANDLE *Device) {
  CORE_REFUSE_AFTER_EXIT();
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || !IsDevicePathValid(*DevicePath, 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the first instance of a multi-instance path is matched.
  CONST UINT8 *Source = reinterpret_cast<CONST UINT8 *>(*DevicePath);
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = *DevicePath;
  while (!IsDevicePathEndType(Node)) {
    Node = NextDevicePathNode(Node);
  }
  UINTN SourceSize = static_cast<UINTN>(reinterpret_cast<CONST UINT8 *>(Node) - Source);

  DATABASE_LOCK Lock;
  PROTOCOL_ENTRY *Entry = FindProtocolEntry(Protocol);
  IHANDLE *Best = nullptr;
  UINTN BestSize = 0;
  if (Entry != nullptr) {
    LIST_ENTRY *Link;
    BASE_LIST_FOR_EACH(Link, &Entry->Interfaces) {
      IHANDLE *Handle = InterfaceOfEntry(Link)->Handle;
      PROTOCOL_INTERFACE *PathProt = FindInterface(Handle, &gEfiDevicePathProtocolGuid);
      if (PathProt == nullptr || PathProt->Interface == nullptr) {
        continue;
      }
      CONST EFI_DEVICE_PATH_PROTOCOL *HandlePath = static_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(PathProt->Interface);
      UINTN PathSize = GetDevicePathSize(HandlePath);
      if (PathSize < END_DEVICE_PATH_LENGTH) {
        continue; // not a valid path
      }
      // The handle's nodes, without its end node, must be the first bytes of the source; since every node
      // carries its length, a byte prefix of whole nodes ends on a node boundary of the source as well.
      PathSize -= END_DEVICE_PATH_LENGTH;
      if (PathSize <= SourceSize && CompareMem(Source, HandlePath, PathSize) == 0 &&
          (Best == nullptr || PathSize > BestSize)) {
        Best = Handle;
        BestSize = PathSize;
      }
    }
  }
  if (Best == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Device = Best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Source) + BestSize);
  return EFI_SUCCESS;
}
