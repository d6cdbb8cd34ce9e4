// The address resolution protocol (RFC 826) over the controller's MNP. One service per controller holds the
// caches (resolved, denied, and the requests in flight) shared by all its children; each child has a protocol
// type and a station address, answers requests for that address and resolves others for its users.
//
// Times are in 100 ns units. A resolution sends a request at once and again every RetryTimeOut, RetryCount
// times; when the last interval passes unanswered the waiters' events are signalled and their buffers are left
// as they were.
#include "NetworkInternal.h"

namespace {

// Both signatures are written when the object is created and zeroed just before it is freed. The
// lookups that go from an interface pointer back to the enclosing structure compare them before
// handing the structure out.
constexpr UINT32 ARP_SERVICE_SIGNATURE = 0x53505241;  // "ARPS"
constexpr UINT32 ARP_INSTANCE_SIGNATURE = 0x49505241; // "ARPI"
// The timer period and also the amount each tick subtracts, so every timeout is effectively
// rounded up to whole ticks. The default entry timeout of 3000000000 lasts 3000 ticks, the default
// retry timeout of 10000000 lasts 10.
constexpr UINT64 ARP_TICK = 1000000;                  // 100 ms
constexpr UINT32 ARP_DEFAULT_RETRY_COUNT = 2;
constexpr UINT64 ARP_DEFAULT_RETRY_TIMEOUT = 10000000;    // 1 s
constexpr UINT64 ARP_DEFAULT_ENTRY_TIMEOUT = 3000000000;  // 5 minutes
// Sizes the address arrays and is the upper bound that ArpConfigure and ArpProcessPacket enforce
// on address lengths. Copies and compares elsewhere rely on those two checks.
constexpr UINTN ARP_MAX_SW_ADDRESS = sizeof(EFI_IP_ADDRESS);
constexpr UINT16 ARP_HW_TYPE_ETHERNET = 1;
constexpr UINT16 ARP_OP_REQUEST = 1, ARP_OP_REPLY = 2;
// Bytes before the first address: hardware type, protocol type, the two address lengths and the
// operation.
constexpr UINTN ARP_FIXED_HEADER = 8;

struct ARP_INSTANCE;

// One caller waiting for one pending address. It is linked into ARP_CACHE_ENTRY::UserRequests and
// freed by ArpFinishRequests once its event is signalled. HwBuffer belongs to the caller and must
// stay valid until then, because the answer is written straight into it.
struct ARP_USER_REQUEST {
  LIST_ENTRY Link;
  ARP_INSTANCE *Instance;
  EFI_EVENT Event;
  VOID *HwBuffer;
};

// Used in all three lists of the service; the list an entry is linked into decides whether it is
// pending, resolved or denied. A resolved entry has both addresses, a pending one only the
// protocol address, and a denied one the single address it was denied by.
struct ARP_CACHE_ENTRY {
  LIST_ENTRY Link;
  UINT16 SwType;
  UINT8 SwLength;
  // HasSw and HasHw tell an absent address from one that is all zeros; the match functions refuse
  // an entry whose flag is clear.
  BOOLEAN HasSw;
  BOOLEAN HasHw;
  UINT8 SwAddress[ARP_MAX_SW_ADDRESS];
  EFI_MAC_ADDRESS HwAddress;
  UINT64 DefaultTimeout; // 0: static
  // For cache entries, the time until removal; for pending entries, the time until the next resend
  // or, with no retries left, until the resolution is given up.
  UINT64 TimeLeft;
  // Pending entries only.
  ARP_INSTANCE *Owner; // whose station address the requests carry and whose retry settings apply
  // Resends still to come, not counting the first request, which ArpRequest sends when it creates
  // the entry.
  UINT32 RetriesLeft;
  LIST_ENTRY UserRequests;
};

// The lists are used at TPL_CALLBACK: the timer tick and the receive DPC run at that level, and
// the protocol functions raise to it, so none of them interrupts another halfway through a list.
struct ARP_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE Controller;
  EFI_HANDLE Agent;
  EFI_HANDLE MnpChild;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  // Both addresses are read once in ArpDriverStart and not refreshed afterwards. StationMac goes
  // into every packet sent and also serves to recognise our own frames.
  EFI_MAC_ADDRESS StationMac;
  EFI_MAC_ADDRESS BroadcastMac;
  LIST_ENTRY Children;
  UINTN ChildCount;
  LIST_ENTRY Pending;
  LIST_ENTRY Resolved;
  LIST_ENTRY Denied;
  // The one receive token, posted again by ArpRxDpc after each completion, so at most one receive
  // is outstanding.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken;
  BOOLEAN RxPosted;
  // Set first in ArpServiceFree so that a receive DPC that still runs neither touches the caches
  // nor posts the token again.
  BOOLEAN Stopping;
  EFI_EVENT Timer;
};

struct ARP_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;
  ARP_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_ARP_PROTOCOL Protocol;
  BOOLEAN Configured;
  // Guards against a nested ArpDestroyChild for the same child while its protocol is being
  // uninstalled.
  BOOLEAN Destroyed;
  UINT16 SwType;
  UINT8 SwLength;
  UINT8 StationAddress[ARP_MAX_SW_ADDRESS];
  // Lifetime given to entries learned through this instance. Like the retry settings below, it
  // holds the default when the caller configured 0, so it is not zero on a configured instance and
  // learned entries do not become static by accident.
  UINT64 EntryTimeout;
  UINT32 RetryCount;
  UINT64 RetryTimeout;
};

// A frame in flight: freed by its own completion.
struct ARP_TX {
  // Token, transmit data, destination and payload share one allocation because MNP keeps pointers
  // to them after Transmit returns; they must live until the token's event fires.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData;
  EFI_MAC_ADDRESS Destination;
  // Room for the longest packet: with 16-byte protocol addresses that is 8 + 2 * (6 + 16) = 52
  // bytes.
  UINT8 Payload[ARP_FIXED_HEADER + 2 * (NET_ETHER_ADDR_LEN + ARP_MAX_SW_ADDRESS)];
};

// Steps back from the embedded Protocol member to the instance. A null pointer or a wrong
// signature gives nullptr, which the protocol functions turn into EFI_INVALID_PARAMETER.
ARP_INSTANCE *ArpInstanceFromProtocol(EFI_ARP_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  ARP_INSTANCE *Instance = BASE_CR(This, ARP_INSTANCE, Protocol);
  return Instance->Signature == ARP_INSTANCE_SIGNATURE ? Instance : nullptr;
}

// Context is the ARP_TX itself. The transmit status is not looked at, since a lost request is sent
// again by the timer and a lost reply is asked for again by the peer.
VOID EFIAPI ArpTxDone(IN EFI_EVENT Event, IN VOID *Context) {
  gBS->CloseEvent(Event);
  FreePool(Context);
}

// Sends an ARP packet from Instance's station address. Failures are dropped frames: the retries cover them.
VOID ArpSend(ARP_SERVICE *Service, ARP_INSTANCE *Instance, UINT16 Operation, CONST EFI_MAC_ADDRESS *TargetHw,
             CONST UINT8 *TargetSw, CONST EFI_MAC_ADDRESS *Destination) {
  ARP_TX *Tx = static_cast<ARP_TX *>(AllocateZeroPool(sizeof(ARP_TX)));
  if (Tx == nullptr) {
    return;
  }
  UINT8 *P = Tx->Payload;
  NetWriteBe16(P, ARP_HW_TYPE_ETHERNET);
  NetWriteBe16(P + 2, Instance->SwType);
  P[4] = NET_ETHER_ADDR_LEN;
  P[5] = Instance->SwLength;
  NetWriteBe16(P + 6, Operation);
  P += ARP_FIXED_HEADER;
  CopyMem(P, Service->StationMac.Addr, NET_ETHER_ADDR_LEN);
  P += NET_ETHER_ADDR_LEN;
  CopyMem(P, Instance->StationAddress, Instance->SwLength);
  P += Instance->SwLength;
  // In a request the target's hardware address is the unknown, so it stays zero from
  // AllocateZeroPool; P still moves past it to keep the layout fixed.
  if (TargetHw != nullptr) {
    CopyMem(P, TargetHw->Addr, NET_ETHER_ADDR_LEN);
  }
  P += NET_ETHER_ADDR_LEN;
  CopyMem(P, TargetSw, Instance->SwLength);
  P += Instance->SwLength;

  // Copied into the allocation because the caller's address may be gone before the frame is sent:
  // for a reply, Destination points at a local variable of ArpProcessPacket.
  Tx->Destination = *Destination;
  Tx->TxData.DestinationAddress = &Tx->Destination;
  Tx->TxData.ProtocolType = NET_ETHER_TYPE_ARP;
  // P now stands just behind the last address, so the difference is the packet length: 8 + 2 * (6
  // + 4) = 28 bytes for IPv4.
  Tx->TxData.DataLength = static_cast<UINT32>(P - Tx->Payload);
  // One fragment fits the single FragmentTable element declared inside the structure; a second
  // would need extra space behind TxData.
  Tx->TxData.FragmentCount = 1;
  Tx->TxData.FragmentTable[0].FragmentLength = Tx->TxData.DataLength;
  Tx->TxData.FragmentTable[0].FragmentBuffer = Tx->Payload;
  Tx->Token.Packet.TxData = &Tx->TxData;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ArpTxDone, Tx, &Tx->Token.Event))) {
    FreePool(Tx);
    return;
  }
  EFI_EVENT Event = Tx->Token.Event;
  // When Transmit refuses the token its event will not fire, so ArpTxDone does not run and the
  // event and the memory are released here. After a success Tx must not be touched again, as the
  // completion may already have freed it.
  if (EFI_ERROR(Service->Mnp->Transmit(Service->Mnp, &Tx->Token))) {
    gBS->CloseEvent(Event);
    FreePool(Tx);
  }
}

// Needs an entry with an Owner, that is, one still pending: the owner supplies the sender address.
// Used for the first request and for every resend.
VOID ArpSendRequest(ARP_CACHE_ENTRY *Entry) {
  ARP_SERVICE *Service = Entry->Owner->Service;
  ArpSend(Service, Entry->Owner, ARP_OP_REQUEST, nullptr, Entry->SwAddress, &Service->BroadcastMac);
}

// Type and length are compared before the bytes, so the same bytes under another protocol type do
// not match and the comparison stays within the length both sides share.
BOOLEAN ArpSwMatches(CONST ARP_CACHE_ENTRY *Entry, UINT16 Type, UINT8 Length, CONST VOID *Address) {
  return Entry->HasSw && Entry->SwType == Type && Entry->SwLength == Length &&
         CompareMem(Entry->SwAddress, Address, Length) == 0;
}

// Compares only the 6 Ethernet bytes of the larger EFI_MAC_ADDRESS. Without the HasHw test, an
// entry denied by protocol address alone would match an all-zero hardware address.
BOOLEAN ArpHwMatches(CONST ARP_CACHE_ENTRY *Entry, CONST VOID *Address) {
  return Entry->HasHw && CompareMem(Entry->HwAddress.Addr, Address, NET_ETHER_ADDR_LEN) == 0;
}

ARP_CACHE_ENTRY *ArpFindSw(LIST_ENTRY *List, UINT16 Type, UINT8 Length, CONST VOID *Address) {
  for (LIST_ENTRY *Link = GetFirstNode(List); Link != List; Link = GetNextNode(List, Link)) {
    ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
    if (ArpSwMatches(Entry, Type, Length, Address)) {
      return Entry;
    }
  }
  return nullptr;
}

ARP_CACHE_ENTRY *ArpFindHw(LIST_ENTRY *List, CONST VOID *Address) {
  for (LIST_ENTRY *Link = GetFirstNode(List); Link != List; Link = GetNextNode(List, Link)) {
    ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
    if (ArpHwMatches(Entry, Address)) {
      return Entry;
    }
  }
  return nullptr;
}

// The waiter list has to be initialised even for entries that get no waiters, because
// ArpRemoveEntry walks it for every entry and a zeroed list head is not an empty list.
ARP_CACHE_ENTRY *ArpNewEntry() {
  ARP_CACHE_ENTRY *Entry = static_cast<ARP_CACHE_ENTRY *>(AllocateZeroPool(sizeof(ARP_CACHE_ENTRY)));
  if (Entry != nullptr) {
    InitializeListHead(&Entry->UserRequests);
  }
  return Entry;
}

// Signals and frees the waiters of a pending entry; with Mac they get the answer first.
UINTN ArpFinishRequests(ARP_CACHE_ENTRY *Entry, CONST EFI_MAC_ADDRESS *Mac, ARP_INSTANCE *OnlyInstance,
                        EFI_EVENT OnlyEvent) {
  UINTN Count = 0;
  LIST_ENTRY *Link = GetFirstNode(&Entry->UserRequests);
  while (Link != &Entry->UserRequests) {
    ARP_USER_REQUEST *Request = BASE_CR(Link, ARP_USER_REQUEST, Link);
    // The next link is taken first because Request is freed at the end of this pass.
    Link = GetNextNode(&Entry->UserRequests, Link);
    if ((OnlyInstance != nullptr && Request->Instance != OnlyInstance) ||
        (OnlyEvent != nullptr && Request->Event != OnlyEvent)) {
      continue;
    }
    // Unlinked and filled before the signal: a notify function of a higher TPL can run inside
    // SignalEvent and must find the answer already in the buffer.
    RemoveEntryList(&Request->Link);
    if (Mac != nullptr) {
      CopyMem(Request->HwBuffer, Mac->Addr, NET_ETHER_ADDR_LEN);
    }
    gBS->SignalEvent(Request->Event);
    FreePool(Request);
    Count++;
  }
  return Count;
}

// Works for an entry of any of the three lists. Resolved and denied entries have no waiters, so
// for them this is just unlink and free; waiters of a pending entry are signalled without an
// answer.
VOID ArpRemoveEntry(ARP_CACHE_ENTRY *Entry) {
  RemoveEntryList(&Entry->Link);
  ArpFinishRequests(Entry, nullptr, nullptr, nullptr);
  FreePool(Entry);
}

VOID ArpFreeList(LIST_ENTRY *List) {
  while (!IsListEmpty(List)) {
    ArpRemoveEntry(BASE_CR(GetFirstNode(List), ARP_CACHE_ENTRY, Link));
  }
}

UINTN ArpCount(LIST_ENTRY *List) {
  UINTN Count = 0;
  for (LIST_ENTRY *Link = GetFirstNode(List); Link != List; Link = GetNextNode(List, Link)) {
    Count++;
  }
  return Count;
}

// The resolved cache is kept in order of use, least recent first.
VOID ArpTouch(ARP_SERVICE *Service, ARP_CACHE_ENTRY *Entry) {
  RemoveEntryList(&Entry->Link);
  InsertTailList(&Service->Resolved, &Entry->Link);
}

// The dynamic entry used least recently, or NULL when every entry is static.
ARP_CACHE_ENTRY *ArpLeastRecentDynamic(ARP_SERVICE *Service) {
  for (LIST_ENTRY *Link = GetFirstNode(&Service->Resolved); Link != &Service->Resolved;
       Link = GetNextNode(&Service->Resolved, Link)) {
    ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
    if (Entry->DefaultTimeout != 0) {
      return Entry;
    }
  }
  return nullptr;
}

// Room for one more resolved entry, made by pushing out the least recently used dynamic one when the cache is
// full. FALSE when only static entries fill it.
BOOLEAN ArpMakeRoom(ARP_SERVICE *Service) {
  if (ArpCount(&Service->Resolved) < ARP_MAX_CACHE_ENTRIES) {
    return TRUE;
  }
  ARP_CACHE_ENTRY *Victim = ArpLeastRecentDynamic(Service);
  if (Victim == nullptr) {
    return FALSE;
  }
  ArpRemoveEntry(Victim);
  return TRUE;
}

// A pending entry got its answer: waiters learn it, the entry becomes a resolved one (if the cache has room).
VOID ArpResolvePending(ARP_SERVICE *Service, ARP_CACHE_ENTRY *Entry, CONST EFI_MAC_ADDRESS *Mac, UINT64 Timeout) {
  RemoveEntryList(&Entry->Link);
  ArpFinishRequests(Entry, Mac, nullptr, nullptr);
  if (!ArpMakeRoom(Service)) {
    FreePool(Entry);
    return;
  }
  Entry->HasHw = TRUE;
  Entry->HwAddress = *Mac;
  Entry->DefaultTimeout = Timeout;
  Entry->TimeLeft = Timeout;
  Entry->Owner = nullptr;
  InsertTailList(&Service->Resolved, &Entry->Link);
}

// Finds the child that answers for an address. Unconfigured children are skipped, and if several
// children share an address the first in the list is taken, so a request gets one reply.
ARP_INSTANCE *ArpInstanceForAddress(ARP_SERVICE *Service, UINT16 Type, UINT8 Length, CONST UINT8 *Address) {
  for (LIST_ENTRY *Link = GetFirstNode(&Service->Children); Link != &Service->Children;
       Link = GetNextNode(&Service->Children, Link)) {
    ARP_INSTANCE *Instance = BASE_CR(Link, ARP_INSTANCE, Link);
    if (Instance->Configured && Instance->SwType == Type && Instance->SwLength == Length &&
        CompareMem(Instance->StationAddress, Address, Length) == 0) {
      return Instance;
    }
  }
  return nullptr;
}

VOID ArpProcessPacket(ARP_SERVICE *Service, CONST UINT8 *Packet, UINT32 Length) {
  if (Length < ARP_FIXED_HEADER || NetReadBe16(Packet) != ARP_HW_TYPE_ETHERNET || Packet[4] != NET_ETHER_ADDR_LEN) {
    return;
  }
  UINT16 SwType = NetReadBe16(Packet + 2);
  UINT8 SwLength = Packet[5];
  UINT16 Operation = NetReadBe16(Packet + 6);
  if (SwLength == 0 || SwLength > ARP_MAX_SW_ADDRESS ||
      Length < ARP_FIXED_HEADER + 2 * (NET_ETHER_ADDR_LEN + SwLength)) {
    return;
  }
  CONST UINT8 *SenderHw = Packet + ARP_FIXED_HEADER;
  CONST UINT8 *SenderSw = SenderHw + NET_ETHER_ADDR_LEN;
  CONST UINT8 *TargetSw = SenderSw + SwLength + NET_ETHER_ADDR_LEN;
  if ((SenderHw[0] & 1) != 0 || CompareMem(SenderHw, Service->StationMac.Addr, NET_ETHER_ADDR_LEN) == 0) {
    return;
  }
  if (ArpFindSw(&Service->Denied, SwType, SwLength, SenderSw) != nullptr ||
      ArpFindHw(&Service->Denied, SenderHw) != nullptr) {
    return;
  }
  EFI_MAC_ADDRESS SenderMac = {};
  CopyMem(SenderMac.Addr, SenderHw, NET_ETHER_ADDR_LEN);
  ARP_INSTANCE *Target = ArpInstanceForAddress(Service, SwType, SwLength, TargetSw);
  UINT64 Timeout = Target != nullptr ? Target->EntryTimeout : ARP_DEFAULT_ENTRY_TIMEOUT;

  BOOLEAN Merged = FALSE;
  ARP_CACHE_ENTRY *Entry = ArpFindSw(&Service->Resolved, SwType, SwLength, SenderSw);
  if (Entry != nullptr) {
    Merged = TRUE;
    if (Entry->DefaultTimeout != 0) {
      Entry->HwAddress = SenderMac;
      Entry->TimeLeft = Entry->DefaultTimeout;
      ArpTouch(Service, Entry);
    }
  }
  Entry = ArpFindSw(&Service->Pending, SwType, SwLength, SenderSw);
  if (Entry != nullptr) {
    Merged = TRUE;
    ArpResolvePending(Service, Entry, &SenderMac, Entry->Owner != nullptr ? Entry->Owner->EntryTimeout : Timeout);
  }
  if (Target == nullptr) {
    return;
  }
  if (!Merged && ArpMakeRoom(Service)) {
    Entry = ArpNewEntry();
    if (Entry != nullptr) {
      Entry->SwType = SwType;
      Entry->SwLength = SwLength;
      Entry->HasSw = TRUE;
      CopyMem(Entry->SwAddress, SenderSw, SwLength);
      Entry->HasHw = TRUE;
      Entry->HwAddress = SenderMac;
      Entry->DefaultTimeout = Timeout;
      Entry->TimeLeft = Timeout;
      InsertTailList(&Service->Resolved, &Entry->Link);
    }
  }
  if (Operation == ARP_OP_REQUEST) {
    ArpSend(Service, Target, ARP_OP_REPLY, &SenderMac, SenderSw, &SenderMac);
  }
}

// The token is reused, so the previous status and data pointer are cleared before it is handed to
// MNP. RxPosted tells ArpServiceFree whether there is a receive to cancel.
EFI_STATUS ArpPostReceive(ARP_SERVICE *Service) {
  Service->RxToken.Status = EFI_NOT_READY;
  Service->RxToken.Packet.RxData = nullptr;
  EFI_STATUS Status = Service->Mnp->Receive(Service->Mnp, &Service->RxToken);
  Service->RxPosted = !EFI_ERROR(Status);
  return Status;
}

VOID EFIAPI ArpRxDpc(IN VOID *Context) {
  ARP_SERVICE *Service = static_cast<ARP_SERVICE *>(Context);
  Service->RxPosted = FALSE;
  // An aborted receive is not posted again, which ends the chain; any other failure falls through
  // to the repost, so a single bad receive does not stop reception.
  if (Service->RxToken.Status == EFI_ABORTED || Service->Stopping) {
    return;
  }
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Service->RxToken.Packet.RxData;
  if (!EFI_ERROR(Service->RxToken.Status) && RxData != nullptr) {
    ArpProcessPacket(Service, static_cast<CONST UINT8 *>(RxData->PacketData), RxData->DataLength);
    // Gives the buffer back to MNP. It comes after ArpProcessPacket because the packet is read in
    // place there.
    gBS->SignalEvent(RxData->RecycleEvent);
  }
  ArpPostReceive(Service);
}

// Runs at TPL_NOTIFY, where the lists may be in use by code it interrupted at TPL_CALLBACK, so it
// only queues the real work as a DPC for that lower level.
VOID EFIAPI ArpRxNotify(IN EFI_EVENT Event, IN VOID *Context) {
  if (gNetworkDpc != nullptr) {
    gNetworkDpc->QueueDpc(gNetworkDpc, TPL_CALLBACK, ArpRxDpc, Context);
  }
}

// With the defaults a pending entry starts at 10000000 and RetriesLeft 2: nine ticks bring it down
// to 1000000 and the tenth sends again. Resends thus fall near 1 s and 2 s, and near 3 s the entry
// is removed and its waiters are signalled, after three requests in all.
VOID EFIAPI ArpTimerTick(IN EFI_EVENT Event, IN VOID *Context) {
  ARP_SERVICE *Service = static_cast<ARP_SERVICE *>(Context);
  LIST_ENTRY *Link = GetFirstNode(&Service->Pending);
  while (Link != &Service->Pending) {
    ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
    Link = GetNextNode(&Service->Pending, Link);
    if (Entry->TimeLeft > ARP_TICK) {
      Entry->TimeLeft -= ARP_TICK;
    } else if (Entry->RetriesLeft != 0) {
      Entry->RetriesLeft--;
      // Read from the current owner at every resend, so a new owner's interval, or one set by a
      // later ArpConfigure, takes effect here.
      Entry->TimeLeft = Entry->Owner->RetryTimeout;
      ArpSendRequest(Entry);
    } else {
      ArpRemoveEntry(Entry);
    }
  }
  // Denied entries age like resolved ones; only those with a default timeout of 0 stay until
  // removed by a call.
  LIST_ENTRY *Caches[] = {&Service->Resolved, &Service->Denied};
  for (LIST_ENTRY *List : Caches) {
    Link = GetFirstNode(List);
    while (Link != List) {
      ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
      Link = GetNextNode(List, Link);
      if (Entry->DefaultTimeout == 0) {
        continue;
      }
      if (Entry->TimeLeft > ARP_TICK) {
        Entry->TimeLeft -= ARP_TICK;
      } else {
        ArpRemoveEntry(Entry);
      }
    }
  }
  NetworkDispatchDpc();
}

// Ends Instance's part in the pending resolutions (its waiters are signalled); entries nobody else waits for
// go, the others pass to another waiter. Returns the number of waiters signalled.
UINTN ArpReleaseInstance(ARP_INSTANCE *Instance, CONST VOID *TargetSw, EFI_EVENT Event) {
  ARP_SERVICE *Service = Instance->Service;
  UINTN Count = 0;
  LIST_ENTRY *Link = GetFirstNode(&Service->Pending);
  while (Link != &Service->Pending) {
    ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
    Link = GetNextNode(&Service->Pending, Link);
    if (TargetSw != nullptr && !ArpSwMatches(Entry, Instance->SwType, Instance->SwLength, TargetSw)) {
      continue;
    }
    UINTN Done = ArpFinishRequests(Entry, nullptr, Instance, Event);
    Count += Done;
    // True only for a full release by the owner. Such an entry may have no waiters at all, as a
    // request without an event creates one, and must still not keep a pointer to the departing
    // instance.
    BOOLEAN Orphan = Entry->Owner == Instance && TargetSw == nullptr && Event == nullptr;
    // An empty list alone is not enough reason to remove the entry. If instance A asked without an
    // event and B releases its requests, Done is 0 and Orphan is false, so A's resolution goes on.
    if (IsListEmpty(&Entry->UserRequests) && (Done != 0 || Orphan)) {
      RemoveEntryList(&Entry->Link);
      FreePool(Entry);
    } else if (Entry->Owner == Instance && Orphan) {
      // The list is not empty here, so the first remaining waiter's instance takes over: later
      // resends carry its station address and use its retry interval. RetriesLeft and TimeLeft run
      // on unchanged.
      Entry->Owner = BASE_CR(GetFirstNode(&Entry->UserRequests), ARP_USER_REQUEST, Link)->Instance;
    }
  }
  return Count;
}

//
// EFI_ARP_PROTOCOL
//
EFI_STATUS EFIAPI ArpConfigure(IN EFI_ARP_PROTOCOL *This, IN EFI_ARP_CONFIG_DATA *ConfigData OPTIONAL) {
  ARP_INSTANCE *Instance = ArpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Checked before any state changes. Protocol types below 0x0600 are refused because in an
  // Ethernet header such values mean a length, not a type.
  if (ConfigData != nullptr &&
      (ConfigData->SwAddressLength == 0 || ConfigData->SwAddressLength > ARP_MAX_SW_ADDRESS ||
       ConfigData->StationAddress == nullptr || ConfigData->SwAddressType < 0x0600)) {
    return EFI_INVALID_PARAMETER;
  }
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    // A null configuration resets the instance: its waits end, while the cache entries remain,
    // since they belong to the service and other children may use them.
    if (ConfigData == nullptr) {
      if (Instance->Configured) {
        ArpReleaseInstance(Instance, nullptr, nullptr);
        Instance->Configured = FALSE;
      }
    } else {
      // The address cannot be changed while configured; the caller has to reset with a null
      // configuration first. Repeating the same address is allowed and updates only the timeouts
      // and the retry count.
      if (Instance->Configured &&
          (Instance->SwType != ConfigData->SwAddressType || Instance->SwLength != ConfigData->SwAddressLength ||
           CompareMem(Instance->StationAddress, ConfigData->StationAddress, Instance->SwLength) != 0)) {
        return EFI_ACCESS_DENIED;
      }
      Instance->SwType = ConfigData->SwAddressType;
      Instance->SwLength = ConfigData->SwAddressLength;
      ZeroMem(Instance->StationAddress, sizeof(Instance->StationAddress));
      CopyMem(Instance->StationAddress, ConfigData->StationAddress, Instance->SwLength);
      Instance->EntryTimeout = ConfigData->EntryTimeOut != 0 ? ConfigData->EntryTimeOut : ARP_DEFAULT_ENTRY_TIMEOUT;
      // Copied into an entry when it is created, so a new count affects later resolutions and not
      // those already in flight.
      Instance->RetryCount = ConfigData->RetryCount != 0 ? ConfigData->RetryCount : ARP_DEFAULT_RETRY_COUNT;
      Instance->RetryTimeout = ConfigData->RetryTimeOut != 0 ? ConfigData->RetryTimeOut : ARP_DEFAULT_RETRY_TIMEOUT;
      Instance->Configured = TRUE;
    }
  }
  NetworkDispatchDpc();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpAdd(IN EFI_ARP_PROTOCOL *This, IN BOOLEAN DenyFlag, IN VOID *TargetSwAddress OPTIONAL,
                         IN VOID *TargetHwAddress OPTIONAL, IN UINT32 TimeoutValue, IN BOOLEAN Overwrite) {
  ARP_INSTANCE *Instance = ArpInstanceFromProtocol(This);
  if (Instance == nullptr || (TargetSwAddress == nullptr && TargetHwAddress == nullptr) ||
      (!DenyFlag && (TargetSwAddress == nullptr || TargetHwAddress == nullptr)) ||
      (DenyFlag && TargetSwAddress != nullptr && TargetHwAddress != nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    ARP_SERVICE *Service = Instance->Service;
    UINT16 Type = Instance->SwType;
    UINT8 Length = Instance->SwLength;
    // An address is either resolved or denied, never both.
    ARP_CACHE_ENTRY *Existing[4] = {};
    if (TargetSwAddress != nullptr) {
      Existing[0] = ArpFindSw(&Service->Resolved, Type, Length, TargetSwAddress);
      Existing[1] = ArpFindSw(&Service->Denied, Type, Length, TargetSwAddress);
    }
    if (TargetHwAddress != nullptr && DenyFlag) {
      Existing[2] = ArpFindHw(&Service->Denied, TargetHwAddress);
      Existing[3] = TargetSwAddress == nullptr ? ArpFindHw(&Service->Resolved, TargetHwAddress) : nullptr;
    }
    BOOLEAN Found = Existing[0] != nullptr || Existing[1] != nullptr || Existing[2] != nullptr || Existing[3] != nullptr;
    if (Found && !Overwrite) {
      return EFI_ACCESS_DENIED;
    }
    // Checked before anything changes: a refused entry leaves the caches as they were.
    if (!DenyFlag && Existing[0] == nullptr && Existing[3] == nullptr &&
        ArpCount(&Service->Resolved) >= ARP_MAX_CACHE_ENTRIES && ArpLeastRecentDynamic(Service) == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    ARP_CACHE_ENTRY *Entry = ArpNewEntry();
    if (Entry == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    for (UINTN Index = 0; Index < ARRAY_SIZE(Existing); Index++) {
      if (Existing[Index] == nullptr) {
        continue;
      }
      for (UINTN Later = Index + 1; Later < ARRAY_SIZE(Existing); Later++) {
        if (Existing[Later] == Existing[Index]) {
          Existing[Later] = nullptr;
        }
      }
      ArpRemoveEntry(Existing[Index]);
    }
    Entry->SwType = Type;
    Entry->SwLength = Length;
    if (TargetSwAddress != nullptr) {
      Entry->HasSw = TRUE;
      CopyMem(Entry->SwAddress, TargetSwAddress, Length);
    }
    if (TargetHwAddress != nullptr) {
      Entry->HasHw = TRUE;
      CopyMem(Entry->HwAddress.Addr, TargetHwAddress, NET_ETHER_ADDR_LEN);
    }
    Entry->DefaultTimeout = TimeoutValue;
    Entry->TimeLeft = TimeoutValue;
    if (!DenyFlag) {
      ArpMakeRoom(Service);
    }
    InsertTailList(DenyFlag ? &Service->Denied : &Service->Resolved, &Entry->Link);
    if (TargetSwAddress != nullptr) {
      ARP_CACHE_ENTRY *Pending = ArpFindSw(&Service->Pending, Type, Length, TargetSwAddress);
      if (Pending != nullptr) {
        if (DenyFlag) {
          ArpRemoveEntry(Pending);
        } else {
          RemoveEntryList(&Pending->Link);
          ArpFinishRequests(Pending, &Entry->HwAddress, nullptr, nullptr);
          FreePool(Pending);
        }
      }
    }
  }
  NetworkDispatchDpc();
  return EFI_SUCCESS;
}

// Limits an instance to entries of its own protocol type and address length, although the caches
// are shared. A null Address selects all of those, and BySwAddress then has no effect.
BOOLEAN ArpEntrySelected(ARP_INSTANCE *Instance, CONST ARP_CACHE_ENTRY *Entry, BOOLEAN BySwAddress,
                         CONST VOID *Address) {
  if (Entry->SwType != Instance->SwType || Entry->SwLength != Instance->SwLength) {
    return FALSE;
  }
  if (Address == nullptr) {
    return TRUE;
  }
  return BySwAddress ? ArpSwMatches(Entry, Instance->SwType, Instance->SwLength, Address)
                     : ArpHwMatches(Entry, Address);
}

// Goes through the lists twice, first to count and size, then to refresh and copy. The guard lasts
// for the whole function, so both passes see the same entries and the buffer cannot be overrun.
// The caller receives the allocated buffer and has to free it.
EFI_STATUS EFIAPI ArpFind(IN EFI_ARP_PROTOCOL *This, IN BOOLEAN BySwAddress, IN VOID *AddressBuffer OPTIONAL,
                          OUT UINT32 *EntryLength OPTIONAL, OUT UINT32 *EntryCount OPTIONAL,
                          OUT EFI_ARP_FIND_DATA **Entries OPTIONAL, IN BOOLEAN Refresh) {
  ARP_INSTANCE *Instance = ArpInstanceFromProtocol(This);
  if (Instance == nullptr || (!Refresh && EntryLength == nullptr && EntryCount == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  ARP_SERVICE *Service = Instance->Service;
  LIST_ENTRY *Lists[] = {&Service->Resolved, &Service->Denied};
  UINT32 Count = 0;
  for (LIST_ENTRY *List : Lists) {
    for (LIST_ENTRY *Link = GetFirstNode(List); Link != List; Link = GetNextNode(List, Link)) {
      if (ArpEntrySelected(Instance, BASE_CR(Link, ARP_CACHE_ENTRY, Link), BySwAddress, AddressBuffer)) {
        Count++;
      }
    }
  }
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  // The same for every record, since all selected entries share the instance's address length.
  // With 4-byte addresses, 6 + 4 = 10 bytes follow each header.
  UINT32 Length = sizeof(EFI_ARP_FIND_DATA) + NET_ETHER_ADDR_LEN + Instance->SwLength;
  UINT8 *Buffer = nullptr;
  if (Entries != nullptr) {
    Buffer = static_cast<UINT8 *>(AllocateZeroPool(static_cast<UINTN>(Count) * Length));
    if (Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Entries = reinterpret_cast<EFI_ARP_FIND_DATA *>(Buffer);
  }
  for (LIST_ENTRY *List : Lists) {
    for (LIST_ENTRY *Link = GetFirstNode(List); Link != List; Link = GetNextNode(List, Link)) {
      ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
      if (!ArpEntrySelected(Instance, Entry, BySwAddress, AddressBuffer)) {
        continue;
      }
      if (Refresh) {
        // Restarts the full lifetime. For a static entry this writes 0, which the tick does not
        // look at.
        Entry->TimeLeft = Entry->DefaultTimeout;
      }
      if (Buffer == nullptr) {
        continue;
      }
      // Built in a local variable and copied, because the records are packed back to back and a
      // later one may not be aligned for its structure.
      EFI_ARP_FIND_DATA Data = {};
      Data.Size = Length;
      Data.DenyFlag = List == &Service->Denied;
      Data.StaticFlag = Entry->DefaultTimeout == 0;
      Data.HwAddressType = ARP_HW_TYPE_ETHERNET;
      Data.SwAddressType = Entry->SwType;
      Data.HwAddressLength = NET_ETHER_ADDR_LEN;
      Data.SwAddressLength = Entry->SwLength;
      CopyMem(Buffer, &Data, sizeof(Data));
      // A denied entry has only one address; the place of the other stays zero from
      // AllocateZeroPool.
      if (Entry->HasHw) {
        CopyMem(Buffer + sizeof(Data), Entry->HwAddress.Addr, NET_ETHER_ADDR_LEN);
      }
      if (Entry->HasSw) {
        CopyMem(Buffer + sizeof(Data) + NET_ETHER_ADDR_LEN, Entry->SwAddress, Entry->SwLength);
      }
      Buffer += Length;
    }
  }
  if (EntryLength != nullptr) {
    *EntryLength = Length;
  }
  if (EntryCount != nullptr) {
    *EntryCount = Count;
  }
  return EFI_SUCCESS;
}

// Removes the selected entries (all with a NULL address), only the dynamic ones when OnlyDynamic.
UINTN ArpRemoveSelected(ARP_INSTANCE *Instance, BOOLEAN BySwAddress, CONST VOID *Address, BOOLEAN OnlyDynamic) {
  ARP_SERVICE *Service = Instance->Service;
  UINTN Count = 0;
  LIST_ENTRY *Caches[] = {&Service->Resolved, &Service->Denied};
  for (LIST_ENTRY *List : Caches) {
    LIST_ENTRY *Link = GetFirstNode(List);
    while (Link != List) {
      ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
      // Taken before ArpRemoveEntry frees the entry that holds the link.
      Link = GetNextNode(List, Link);
      if ((OnlyDynamic && Entry->DefaultTimeout == 0) || !ArpEntrySelected(Instance, Entry, BySwAddress, Address)) {
        continue;
      }
      ArpRemoveEntry(Entry);
      Count++;
    }
  }
  return Count;
}

// Removes static entries as well, unlike ArpFlush, and does not touch resolutions in flight. As
// the caches are shared, the entries disappear for all children of the service.
EFI_STATUS EFIAPI ArpDelete(IN EFI_ARP_PROTOCOL *This, IN BOOLEAN BySwAddress, IN VOID *AddressBuffer OPTIONAL) {
  ARP_INSTANCE *Instance = ArpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  return ArpRemoveSelected(Instance, BySwAddress, AddressBuffer, FALSE) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ArpFlush(IN EFI_ARP_PROTOCOL *This) {
  ARP_INSTANCE *Instance = ArpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  // With a null address the TRUE for BySwAddress is irrelevant; the last argument spares the
  // static entries.
  return ArpRemoveSelected(Instance, TRUE, nullptr, TRUE) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ArpRequest(IN EFI_ARP_PROTOCOL *This, IN VOID *TargetSwAddress OPTIONAL,
                             IN EFI_EVENT ResolvedEvent OPTIONAL, OUT VOID *TargetHwAddress) {
  ARP_INSTANCE *Instance = ArpInstanceFromProtocol(This);
  if (Instance == nullptr || TargetHwAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    ARP_SERVICE *Service = Instance->Service;
    BOOLEAN Ip4 = Instance->SwType == NET_ETHER_TYPE_IP4 && Instance->SwLength == 4;
    CONST UINT8 *Target = static_cast<CONST UINT8 *>(TargetSwAddress);
    EFI_MAC_ADDRESS Answer = {};
    BOOLEAN Known = FALSE;
    if (Target == nullptr || (Ip4 && Target[0] == 0xFF && Target[1] == 0xFF && Target[2] == 0xFF && Target[3] == 0xFF)) {
      Answer = Service->BroadcastMac;
      Known = TRUE;
    } else if (Ip4 && (Target[0] & 0xF0) == 0xE0) {
      EFI_IP_ADDRESS Group = {};
      CopyMem(Group.v4.Addr, Target, 4);
      NetMulticastIpToMac(FALSE, &Group, &Answer);
      Known = TRUE;
    } else if (ArpFindSw(&Service->Denied, Instance->SwType, Instance->SwLength, Target) != nullptr) {
      return EFI_ACCESS_DENIED;
    } else {
      ARP_CACHE_ENTRY *Entry = ArpFindSw(&Service->Resolved, Instance->SwType, Instance->SwLength, Target);
      if (Entry != nullptr) {
        Answer = Entry->HwAddress;
        Known = TRUE;
        ArpTouch(Service, Entry);
      }
    }
    if (Known) {
      CopyMem(TargetHwAddress, Answer.Addr, NET_ETHER_ADDR_LEN);
      if (ResolvedEvent != nullptr) {
        gBS->SignalEvent(ResolvedEvent);
      }
      Status = EFI_SUCCESS;
    } else {
      ARP_USER_REQUEST *Request = nullptr;
      if (ResolvedEvent != nullptr) {
        Request = static_cast<ARP_USER_REQUEST *>(AllocateZeroPool(sizeof(ARP_USER_REQUEST)));
        if (Request == nullptr) {
          return EFI_OUT_OF_RESOURCES;
        }
        Request->Instance = Instance;
        Request->Event = ResolvedEvent;
        Request->HwBuffer = TargetHwAddress;
      }
      ARP_CACHE_ENTRY *Entry = ArpFindSw(&Service->Pending, Instance->SwType, Instance->SwLength, Target);
      if (Entry == nullptr) {
        Entry = ArpNewEntry();
        if (Entry == nullptr) {
          if (Request != nullptr) {
            FreePool(Request);
          }
          return EFI_OUT_OF_RESOURCES;
        }
        if (ArpCount(&Service->Pending) >= ARP_MAX_PENDING) {
          ArpRemoveEntry(BASE_CR(GetFirstNode(&Service->Pending), ARP_CACHE_ENTRY, Link));
        }
        Entry->SwType = Instance->SwType;
        Entry->SwLength = Instance->SwLength;
        Entry->HasSw = TRUE;
        CopyMem(Entry->SwAddress, Target, Instance->SwLength);
        Entry->Owner = Instance;
        Entry->RetriesLeft = Instance->RetryCount;
        Entry->TimeLeft = Instance->RetryTimeout;
        InsertTailList(&Service->Pending, &Entry->Link);
        ArpSendRequest(Entry);
      }
      if (Request != nullptr) {
        InsertTailList(&Entry->UserRequests, &Request->Link);
      }
      Status = EFI_NOT_READY;
    }
  }
  NetworkDispatchDpc();
  return Status;
}

EFI_STATUS EFIAPI ArpCancel(IN EFI_ARP_PROTOCOL *This, IN VOID *TargetSwAddress OPTIONAL,
                            IN EFI_EVENT ResolvedEvent OPTIONAL) {
  ARP_INSTANCE *Instance = ArpInstanceFromProtocol(This);
  // The address and the event must be given together or both left out; the latter cancels
  // everything this instance has in flight.
  if (Instance == nullptr || ((TargetSwAddress == nullptr) != (ResolvedEvent == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Count;
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    Count = ArpReleaseInstance(Instance, TargetSwAddress, ResolvedEvent);
  }
  NetworkDispatchDpc();
  // The count covers signalled waiters only, so dropping a resolution that was started without an
  // event still reports EFI_NOT_FOUND.
  return Count != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

//
// The service binding.
//
ARP_SERVICE *ArpServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  ARP_SERVICE *Service = BASE_CR(This, ARP_SERVICE, ServiceBinding);
  return Service->Signature == ARP_SERVICE_SIGNATURE ? Service : nullptr;
}

ARP_INSTANCE *ArpFindChild(ARP_SERVICE *Service, EFI_HANDLE ChildHandle) {
  for (LIST_ENTRY *Link = GetFirstNode(&Service->Children); Link != &Service->Children;
       Link = GetNextNode(&Service->Children, Link)) {
    ARP_INSTANCE *Instance = BASE_CR(Link, ARP_INSTANCE, Link);
    if (Instance->Handle == ChildHandle) {
      return Instance;
    }
  }
  return nullptr;
}

// If ChildHandle points to a null handle a new one is created, otherwise the protocol is added to
// the given handle. The child starts unconfigured, and its other functions return EFI_NOT_STARTED
// until ArpConfigure succeeds.
EFI_STATUS EFIAPI ArpCreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle) {
  ARP_SERVICE *Service = ArpServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance = static_cast<ARP_INSTANCE *>(AllocateZeroPool(sizeof(ARP_INSTANCE)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Instance->Signature = ARP_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  Instance->Protocol = {ArpConfigure, ArpAdd, ArpFind, ArpDelete, ArpFlush, ArpRequest, ArpCancel};
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(ChildHandle, &gEfiArpProtocolGuid, EFI_NATIVE_INTERFACE, &Instance->Protocol);
  if (EFI_ERROR(Status)) {
    FreePool(Instance);
    return Status;
  }
  // Read back after the install because the handle may have been created by it; ArpFindChild and
  // the calls below need the final value.
  Instance->Handle = *ChildHandle;
  // Ties the child to the service's MNP child in the database, so that the driver model sees the hierarchy.
  VOID *Mnp = nullptr;
  Status = gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Mnp, Service->Agent,
                             Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallProtocolInterface(Instance->Handle, &gEfiArpProtocolGuid, &Instance->Protocol);
    FreePool(Instance);
    return Status;
  }
  // Linked only after both steps above have succeeded, so the error paths need not unlink it.
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpDestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle) {
  ARP_SERVICE *Service = ArpServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance = ArpFindChild(Service, ChildHandle);
  if (Instance == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // Uninstalling the protocol can make its users disconnect and ask for the same child to be
  // destroyed again. The nested call reports success and leaves the work to the outer one.
  if (Instance->Destroyed) {
    return EFI_SUCCESS;
  }
  Instance->Destroyed = TRUE;
  gBS->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Service->Agent, ChildHandle);
  EFI_STATUS Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiArpProtocolGuid, &Instance->Protocol);
  if (EFI_ERROR(Status)) {
    // The protocol is still in use, so the child stays: the open record closed above is restored
    // and the flag is cleared to let a later attempt run.
    VOID *Mnp = nullptr;
    gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Mnp, Service->Agent, ChildHandle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->Destroyed = FALSE;
    return Status;
  }
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    if (Instance->Configured) {
      // Has to happen before the instance is freed, because pending entries and their waiters hold
      // pointers to it.
      ArpReleaseInstance(Instance, nullptr, nullptr);
    }
    RemoveEntryList(&Instance->Link);
    Service->ChildCount--;
  }
  NetworkDispatchDpc();
  Instance->Signature = 0;
  FreePool(Instance);
  return EFI_SUCCESS;
}

//
// The driver binding: controllers with the MNP service binding.
//
EFI_STATUS EFIAPI ArpDriverSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                     IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  // Only tests for presence, without opening anything that would need closing. A controller that
  // already carries our service binding is reported as started.
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiArpServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }
  return gBS->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                           This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Undoes ArpDriverStart from whatever point it reached.
VOID ArpServiceFree(ARP_SERVICE *Service) {
  Service->Stopping = TRUE;
  // The timer goes first so that no tick walks the lists while they are being torn down.
  if (Service->Timer != nullptr) {
    gBS->CloseEvent(Service->Timer);
  }
  if (Service->Mnp != nullptr) {
    if (Service->RxPosted) {
      Service->Mnp->Cancel(Service->Mnp, &Service->RxToken);
    }
    Service->Mnp->Configure(Service->Mnp, nullptr);
  }
  // The receive's DPC, if any, has run by now (Cancel dispatches), so the event can go.
  if (Service->RxToken.Event != nullptr) {
    gBS->CloseEvent(Service->RxToken.Event);
  }
  ArpFreeList(&Service->Pending);
  ArpFreeList(&Service->Resolved);
  ArpFreeList(&Service->Denied);
  if (Service->MnpChild != nullptr) {
    // Mnp is null when the open in ArpDriverStart failed; the MNP child then exists without an
    // open to close, but still has to be destroyed.
    if (Service->Mnp != nullptr) {
      gBS->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Service->Agent, Service->Controller);
    }
    EFI_SERVICE_BINDING_PROTOCOL *MnpBinding = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Service->Controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                       reinterpret_cast<VOID **>(&MnpBinding)))) {
      MnpBinding->DestroyChild(MnpBinding, Service->MnpChild);
    }
  }
  Service->Signature = 0;
  FreePool(Service);
}

// The service binding is installed last, when the timer and the receive are already running, so
// nobody can create a child on a half-built service. Every failure after the allocation goes
// through ArpServiceFree, which relies on members not yet reached being null.
EFI_STATUS EFIAPI ArpDriverStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                 IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  EFI_SERVICE_BINDING_PROTOCOL *MnpBinding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                        reinterpret_cast<VOID **>(&MnpBinding), This->DriverBindingHandle,
                                        ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ARP_SERVICE *Service = static_cast<ARP_SERVICE *>(AllocateZeroPool(sizeof(ARP_SERVICE)));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = ARP_SERVICE_SIGNATURE;
  Service->ServiceBinding = {ArpCreateChild, ArpDestroyChild};
  Service->Controller = ControllerHandle;
  Service->Agent = This->DriverBindingHandle;
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->Pending);
  InitializeListHead(&Service->Resolved);
  InitializeListHead(&Service->Denied);

  // Both are declared ahead of the first goto, because C++ does not allow a jump to Fail to skip
  // the initialisation of a variable still in scope.
  EFI_SIMPLE_NETWORK_MODE Mode = {};
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = {};
  // Only ARP frames are delivered. Requests arrive mostly as broadcasts and replies as unicasts,
  // so both kinds are enabled.
  Config.ProtocolTypeFilter = NET_ETHER_TYPE_ARP;
  Config.EnableUnicastReceive = TRUE;
  Config.EnableBroadcastReceive = TRUE;
  Config.FlushQueuesOnReset = TRUE;
  Status = MnpBinding->CreateChild(MnpBinding, &Service->MnpChild);
  if (EFI_ERROR(Status)) {
    Service->MnpChild = nullptr;
    goto Fail;
  }
  Status = gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid,
                             reinterpret_cast<VOID **>(&Service->Mnp), Service->Agent, ControllerHandle,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Service->Mnp = nullptr;
    goto Fail;
  }
  Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &Mode);
  // The MNP child is not configured yet, so EFI_NOT_STARTED is the expected answer here, and the
  // mode data is used all the same.
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
    goto Fail;
  }
  CopyMem(Service->StationMac.Addr, Mode.CurrentAddress.Addr, NET_ETHER_ADDR_LEN);
  CopyMem(Service->BroadcastMac.Addr, Mode.BroadcastAddress.Addr, NET_ETHER_ADDR_LEN);
  Status = Service->Mnp->Configure(Service->Mnp, &Config);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ArpRxNotify, Service, &Service->RxToken.Event);
  if (EFI_ERROR(Status)) {
    Service->RxToken.Event = nullptr;
    goto Fail;
  }
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArpTimerTick, Service, &Service->Timer);
  if (EFI_ERROR(Status)) {
    Service->Timer = nullptr;
    goto Fail;
  }
  Status = gBS->SetTimer(Service->Timer, TimerPeriodic, ARP_TICK);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Status = ArpPostReceive(Service);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Status = gBS->InstallProtocolInterface(&ControllerHandle, &gEfiArpServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  return EFI_SUCCESS;

Fail:
  ArpServiceFree(Service);
  return Status;
}

EFI_STATUS EFIAPI ArpDriverStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  // Called for the controller or, when MNP takes our child away, for that child.
  EFI_HANDLE Controller = ControllerHandle;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiArpServiceBindingProtocolGuid,
                                    reinterpret_cast<VOID **>(&Binding)))) {
    // For a child handle, the controller is looked up through the open of the managed network
    // protocol that this driver holds on it.
    Controller = NetControllerOfOpen(ControllerHandle, &gEfiManagedNetworkProtocolGuid, This->DriverBindingHandle);
    if (Controller == nullptr ||
        EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiArpServiceBindingProtocolGuid,
                                      reinterpret_cast<VOID **>(&Binding)))) {
      return EFI_DEVICE_ERROR;
    }
  }
  ARP_SERVICE *Service = ArpServiceFromBinding(Binding);
  if (Service == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      // Destroying one child may already have taken others with it, so handles no longer in the
      // list are passed over.
      if (ArpFindChild(Service, ChildHandleBuffer[Index]) == nullptr) {
        continue;
      }
      EFI_STATUS Status = ArpDestroyChild(&Service->ServiceBinding, ChildHandleBuffer[Index]);
      // The first error is kept and the remaining children are still tried.
      if (EFI_ERROR(Status) && !EFI_ERROR(Result)) {
        Result = Status;
      }
    }
    // With children named, only they are destroyed; the service itself goes in a call with a count
    // of 0.
    return Result;
  }
  while (!IsListEmpty(&Service->Children)) {
    ARP_INSTANCE *Instance = BASE_CR(GetFirstNode(&Service->Children), ARP_INSTANCE, Link);
    if (EFI_ERROR(ArpDestroyChild(&Service->ServiceBinding, Instance->Handle))) {
      return EFI_DEVICE_ERROR;
    }
  }
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(Controller, &gEfiArpServiceBindingProtocolGuid, &Service->ServiceBinding);
  // On failure the service stays allocated and running, since its interface is still installed and
  // can be called.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ArpServiceFree(Service);
  return EFI_SUCCESS;
}

} // namespace

EFI_DRIVER_BINDING_PROTOCOL gArpDriverBinding = {ArpDriverSupported, ArpDriverStart, ArpDriverStop, 0x10, nullptr,
                                                 nullptr};
