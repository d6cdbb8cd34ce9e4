// The link interface over the service's MNP child and an ARP child of its own: destination MAC selection, ARP
// wait queues, the single outstanding receive and frame cancellation.
#include "Ip4If.h"

#include "Ip4AddressRules.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/ServiceBinding.h>

// The packet's fragment table is written straight into the transmit data.
static_assert(sizeof(NET_EXTERNAL_FRAGMENT) == sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA) &&
              offsetof(NET_EXTERNAL_FRAGMENT, Len) == offsetof(EFI_MANAGED_NETWORK_FRAGMENT_DATA, FragmentLength) &&
              offsetof(NET_EXTERNAL_FRAGMENT, Data) == offsetof(EFI_MANAGED_NETWORK_FRAGMENT_DATA, FragmentBuffer));
// The transmit data, with its open-ended fragment table, ends the request.
static_assert(offsetof(IP4_FRAME_TX_REQUEST, TransmitData) + sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) ==
              sizeof(IP4_FRAME_TX_REQUEST));

namespace {

// The largest IPv4 header, gathered into one block of a received packet.
constexpr UINT32 IP4_MAX_HEADLEN = 60;

// The bytes of a MAC field the link uses.
UINTN Ip4LinkAddressSize(const IP4_LINK_INTERFACE *Interface) {
  return Interface->HwAddressSize <= sizeof(EFI_MAC_ADDRESS) ? Interface->HwAddressSize : sizeof(EFI_MAC_ADDRESS);
}

//
// Transmit requests.
//
VOID EFIAPI Ip4TxRequestDone(IN VOID *Context);

// Runs at TPL_NOTIFY when MNP signals the token. It only queues a DPC, so the list work and the
// caller's completion happen later at TPL_CALLBACK in Ip4TxRequestDone.
VOID EFIAPI Ip4TxRequestNotify(IN EFI_EVENT Event, IN VOID *Context) {
  NetQueueDpc(TPL_CALLBACK, Ip4TxRequestDone, Context);
}

IP4_FRAME_TX_REQUEST *Ip4TxRequestCreate(IP4_LINK_INTERFACE *Interface, IP4_CHILD_INSTANCE *Instance,
                                         NET_BUFFER *Packet, IP4_FRAME_DONE CallBack, VOID *Context) {
  UINT32 Count = Packet->BlockOpNum > 0 ? Packet->BlockOpNum : 1;
  UINTN Size = sizeof(IP4_FRAME_TX_REQUEST) + (Count - 1) * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA);
  // Every field is written below; table entries past FragmentCount are never read.
  auto *Request = static_cast<IP4_FRAME_TX_REQUEST *>(AllocatePool(Size));
  if (Request == nullptr) {
    return nullptr;
  }
  Request->Signature = IP4_FRAME_TX_SIGNATURE;
  InitializeListHead(&Request->ListLink);
  Request->Interface = Interface;
  Request->Instance = Instance;
  Request->Completion = CallBack;
  Request->Packet = Packet;
  Request->CompletionContext = Context;
  Request->DestinationMac = {};
  // Only the link's address bytes are read; the rest of the field stays zero.
  Request->SourceMac = {};
  CopyMem(&Request->SourceMac, &Interface->LinkAddress, Ip4LinkAddressSize(Interface));

  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4TxRequestNotify, Request,
                                       &Request->LinkToken.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Request);
    return nullptr;
  }
  Request->LinkToken.Status = EFI_NOT_READY;
  Request->LinkToken.Packet.TxData = &Request->TransmitData;

  EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = &Request->TransmitData;
  *TxData = {};
  TxData->DestinationAddress = &Request->DestinationMac;
  TxData->SourceAddress = &Request->SourceMac;
  TxData->ProtocolType = IP4_ETHER_PROTO;
  TxData->DataLength = Packet->TotalSize;
  TxData->HeaderLength = 0;
  // Through a plain pointer: the table runs past the one entry the record declares.
  auto *Table = reinterpret_cast<NET_EXTERNAL_FRAGMENT *>(reinterpret_cast<UINT8 *>(Request) +
                                                          offsetof(IP4_FRAME_TX_REQUEST, TransmitData) +
                                                          offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentTable));
  UINT32 Filled = Count;
  if (EFI_ERROR(NetBufferToFragments(Packet, Table, &Filled)) || Filled > MAX_UINT16) {
    gBS->CloseEvent(Request->LinkToken.Event);
    FreePool(Request);
    return nullptr;
  }
  TxData->FragmentCount = static_cast<UINT16>(Filled);
  return Request;
}

// Neither unlinks the request nor runs its completion. It suits requests that are on no list and
// whose failure the caller learns from a return value.
VOID Ip4TxRequestFree(IP4_FRAME_TX_REQUEST *Request) {
  gBS->CloseEvent(Request->LinkToken.Event);
  FreePool(Request);
}

// Off whatever list holds it, completed once with IoStatus, freed.
VOID Ip4TxRequestFinish(IP4_FRAME_TX_REQUEST *Request, EFI_STATUS IoStatus) {
  // Unlinked before the completion runs, since that callback may transmit or cancel and so walk
  // the same lists. A request that is on no list must have a self-linked ListLink for this removal
  // to be harmless.
  RemoveEntryList(&Request->ListLink);
  Request->Completion(Request->Instance, Request->Packet, IoStatus, 0, Request->CompletionContext);
  Ip4TxRequestFree(Request);
}

VOID EFIAPI Ip4TxRequestDone(IN VOID *Context) {
  auto *Request = static_cast<IP4_FRAME_TX_REQUEST *>(Context);
  ASSERT(Request->Signature == IP4_FRAME_TX_SIGNATURE);
  // The status is the one MNP stored in the token, which is how a cancelled frame reports its
  // cancellation to the completion.
  Ip4TxRequestFinish(Request, Request->LinkToken.Status);
}

// Hands the request to MNP. On failure it is back off SentFrames and still the caller's.
EFI_STATUS Ip4TxRequestSend(IP4_LINK_INTERFACE *Interface, IP4_FRAME_TX_REQUEST *Request) {
  // Linked before Transmit, because Ip4TxRequestDone unlinks the request and could run before
  // Transmit returns. After a successful Transmit the request may already be freed and must not be
  // touched.
  InsertTailList(&Interface->SentFrames, &Request->ListLink);
  EFI_STATUS Status = Interface->ManagedNetwork->Transmit(Interface->ManagedNetwork, &Request->LinkToken);
  if (EFI_ERROR(Status)) {
    RemoveEntryList(&Request->ListLink);
    // Self-linked again so that a following Ip4TxRequestFinish, as in Ip4ArpWaitResolved, can call
    // RemoveEntryList a second time without damaging SentFrames.
    InitializeListHead(&Request->ListLink);
  }
  return Status;
}

//
// ARP wait queues.
//
VOID EFIAPI Ip4ArpWaitResolved(IN VOID *Context);

// Signalled by ARP for a resolution, a failure and a cancel alike; Ip4ArpWaitResolved tells them
// apart by the MAC it finds.
VOID EFIAPI Ip4ArpWaitNotify(IN EFI_EVENT Event, IN VOID *Context) {
  NetQueueDpc(TPL_CALLBACK, Ip4ArpWaitResolved, Context);
}

// Takes the next hop in host order and returns a queue that is on no list and holds no frames. The
// caller links both before asking ARP.
IP4_ARP_WAIT_QUEUE *Ip4ArpQueueCreate(IP4_LINK_INTERFACE *Interface, IP4_ADDR NextHop) {
  auto *Queue = static_cast<IP4_ARP_WAIT_QUEUE *>(AllocateZeroPool(sizeof(IP4_ARP_WAIT_QUEUE)));
  if (Queue == nullptr) {
    return nullptr;
  }
  Queue->Signature = IP4_FRAME_ARP_SIGNATURE;
  InitializeListHead(&Queue->ListLink);
  InitializeListHead(&Queue->PendingFrames);
  Queue->Interface = Interface;
  Queue->TargetAddress = HTONL(NextHop);
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4ArpWaitNotify, Queue, &Queue->ResolvedEvent))) {
    FreePool(Queue);
    return nullptr;
  }
  return Queue;
}

// Completes whatever still waits on the queue with IoStatus, then frees it. The queue is off ArpQues.
VOID Ip4ArpQueueDestroy(IP4_ARP_WAIT_QUEUE *Queue, EFI_STATUS IoStatus) {
  // The head is fetched anew each round because Ip4TxRequestFinish frees the entry and its
  // completion may change the list.
  while (!IsListEmpty(&Queue->PendingFrames)) {
    Ip4TxRequestFinish(NET_LIST_HEAD(&Queue->PendingFrames, IP4_FRAME_TX_REQUEST, ListLink), IoStatus);
  }
  gBS->CloseEvent(Queue->ResolvedEvent);
  FreePool(Queue);
}

// TargetAddress must already be in network order, since it is compared with the stored value
// unconverted. A host order address would miss the queue and lead to a second one for the same
// hop.
IP4_ARP_WAIT_QUEUE *Ip4ArpQueueFind(IP4_LINK_INTERFACE *Interface, IP4_ADDR TargetAddress) {
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &Interface->ArpQues) {
    IP4_ARP_WAIT_QUEUE *Queue = NET_LIST_USER_STRUCT(Entry, IP4_ARP_WAIT_QUEUE, ListLink);
    if (Queue->TargetAddress == TargetAddress) {
      return Queue;
    }
  }
  return nullptr;
}

// Whether Candidate carries part of the datagram Frame does: the frame itself, the datagram's head frame, or one
// of its fragments (which name the head's packet as their context).
BOOLEAN Ip4FrameOfSameDatagram(IP4_FRAME_TX_REQUEST *Candidate, IP4_FRAME_TX_REQUEST *Frame) {
  return Candidate == Frame || Ip4LinkFrameOfPacket(Candidate, Frame->Packet) ||
         (Frame->CompletionContext != nullptr && Ip4LinkFrameOfPacket(Candidate, Frame->CompletionContext));
}

// Completes, each once, the frames gathered on Frames.
VOID Ip4FinishGathered(LIST_ENTRY *Frames, EFI_STATUS IoStatus) {
  while (!IsListEmpty(Frames)) {
    Ip4TxRequestFinish(NET_LIST_HEAD(Frames, IP4_FRAME_TX_REQUEST, ListLink), IoStatus);
  }
}

// Puts Request at the tail of a queue still waiting. A full queue first gives up its oldest datagrams other than
// Request's own; FALSE, with nothing changed, when Request's datagram alone fills it.
BOOLEAN Ip4ArpQueueAppend(IP4_LINK_INTERFACE *Interface, IP4_ARP_WAIT_QUEUE *Queue, IP4_FRAME_TX_REQUEST *Request) {
  UINTN Count = 0;
  UINTN Own = 0;
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &Queue->PendingFrames) {
    Count++;
    Own += Ip4FrameOfSameDatagram(NET_LIST_USER_STRUCT(Entry, IP4_FRAME_TX_REQUEST, ListLink), Request) ? 1 : 0;
  }
  if (Own >= IP4_ARP_QUEUE_FRAMES_MAX) {
    return FALSE;
  }
  // Gathered first, completed last: a completion may run anything, the queue's own end included.
  LIST_ENTRY Dropped;
  InitializeListHead(&Dropped);
  while (Count >= IP4_ARP_QUEUE_FRAMES_MAX) {
    IP4_FRAME_TX_REQUEST *Oldest = nullptr;
    NET_LIST_FOR_EACH(Entry, &Queue->PendingFrames) {
      IP4_FRAME_TX_REQUEST *Candidate = NET_LIST_USER_STRUCT(Entry, IP4_FRAME_TX_REQUEST, ListLink);
      if (!Ip4FrameOfSameDatagram(Candidate, Request)) {
        Oldest = Candidate;
        break;
      }
    }
    ASSERT(Oldest != nullptr);
    // In queue order: the oldest frame first, then the rest of its datagram.
    RemoveEntryList(&Oldest->ListLink);
    InsertTailList(&Dropped, &Oldest->ListLink);
    Count--;
    LIST_ENTRY *Next;
    NET_LIST_FOR_EACH_SAFE(Entry, Next, &Queue->PendingFrames) {
      if (Ip4FrameOfSameDatagram(NET_LIST_USER_STRUCT(Entry, IP4_FRAME_TX_REQUEST, ListLink), Oldest)) {
        RemoveEntryList(Entry);
        InsertTailList(&Dropped, Entry);
        Count--;
      }
    }
  }
  InsertTailList(&Queue->PendingFrames, &Request->ListLink);
  Interface->ArpDropped += ListLength(&Dropped);
  Ip4FinishGathered(&Dropped, EFI_OUT_OF_RESOURCES);
  return TRUE;
}

// Makes room for one more next hop: with IP4_ARP_QUEUE_MAX of them waiting, the one asked about longest ago (the
// tail: queues go in at the head) gives up its frames, and ARP stops asking. A queue already emptied only waits
// for ARP's word to go, and counts no more.
VOID Ip4ArpQueueMakeRoom(IP4_LINK_INTERFACE *Interface) {
  UINTN Waiting = 0;
  IP4_ARP_WAIT_QUEUE *Oldest = nullptr;
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &Interface->ArpQues) {
    IP4_ARP_WAIT_QUEUE *Queue = NET_LIST_USER_STRUCT(Entry, IP4_ARP_WAIT_QUEUE, ListLink);
    if (!IsListEmpty(&Queue->PendingFrames)) {
      Waiting++;
      Oldest = Queue;
    }
  }
  if (Waiting < IP4_ARP_QUEUE_MAX) {
    return;
  }
  LIST_ENTRY Dropped;
  InitializeListHead(&Dropped);
  while (!IsListEmpty(&Oldest->PendingFrames)) {
    LIST_ENTRY *Frame = Oldest->PendingFrames.ForwardLink;
    RemoveEntryList(Frame);
    InsertTailList(&Dropped, Frame);
  }
  // The queue may be gone once the frames have completed: ARP is told with copies.
  IP4_ADDR Target = Oldest->TargetAddress;
  EFI_EVENT Resolved = Oldest->ResolvedEvent;
  Interface->ArpDropped += ListLength(&Dropped);
  Ip4FinishGathered(&Dropped, EFI_OUT_OF_RESOURCES);
  if (Interface->ArpProtocol != nullptr) {
    // ARP signals the event for the cancel; the resolution then frees the queue.
    Interface->ArpProtocol->Cancel(Interface->ArpProtocol, &Target, Resolved);
  }
}

// Ends one address resolution: with a MAC, the waiting frames go to MNP in the order they were
// queued; without one, each completes with EFI_NO_MAPPING. Either way the queue is freed here.
VOID EFIAPI Ip4ArpWaitResolved(IN VOID *Context) {
  auto *Queue = static_cast<IP4_ARP_WAIT_QUEUE *>(Context);
  ASSERT(Queue->Signature == IP4_FRAME_ARP_SIGNATURE);
  IP4_LINK_INTERFACE *Interface = Queue->Interface;
  // Taken off ArpQues before any completion runs. A completion that transmits to the same hop then
  // asks ARP afresh instead of joining a queue that is about to be freed.
  RemoveEntryList(&Queue->ListLink);
  InitializeListHead(&Queue->ListLink);

  BOOLEAN Resolved = FALSE;
  // Bounds the scan to the MAC array, whatever size the link reported. A size of 0 skips the loop
  // and counts as unresolved.
  UINT32 Size =
      Interface->HwAddressSize <= sizeof(EFI_MAC_ADDRESS) ? Interface->HwAddressSize : sizeof(EFI_MAC_ADDRESS);
  for (UINT32 Index = 0; Index < Size; Index++) {
    // The queue was allocated zeroed, so a non-zero byte within the hardware address size is the
    // sign that ARP delivered an address.
    if (Queue->ResolvedMac.Addr[Index] != 0) {
      Resolved = TRUE;
      break;
    }
  }
  if (!Resolved) {
    Ip4ArpQueueDestroy(Queue, EFI_NO_MAPPING);
    return;
  }
  // Always the head: a completion may take other frames off the queue.
  while (!IsListEmpty(&Queue->PendingFrames)) {
    IP4_FRAME_TX_REQUEST *Request = NET_LIST_HEAD(&Queue->PendingFrames, IP4_FRAME_TX_REQUEST, ListLink);
    RemoveEntryList(&Request->ListLink);
    InitializeListHead(&Request->ListLink);
    CopyMem(&Request->DestinationMac, &Queue->ResolvedMac, sizeof(Request->DestinationMac));
    EFI_STATUS Status = Ip4TxRequestSend(Interface, Request);
    // Ip4LinkTransmit returned EFI_SUCCESS for this frame long ago, so a send failure can reach
    // its owner only through the completion.
    if (EFI_ERROR(Status)) {
      Ip4TxRequestFinish(Request, Status);
    }
  }
  // No frame is left at this point, so the status reaches nobody; the call just closes the event
  // and frees the queue.
  Ip4ArpQueueDestroy(Queue, EFI_SUCCESS);
}

//
// The receive.
//
VOID EFIAPI Ip4RxRequestDone(IN VOID *Context);

VOID EFIAPI Ip4RxRequestNotify(IN EFI_EVENT Event, IN VOID *Context) {
  NetQueueDpc(TPL_CALLBACK, Ip4RxRequestDone, Context);
}

VOID Ip4RxRequestFree(IP4_FRAME_RX_REQUEST *Request) {
  // The event's notify context is the request itself, so the event is closed before the memory
  // goes.
  gBS->CloseEvent(Request->LinkToken.Event);
  FreePool(Request);
}

// The last reference to the packet over the frame went: MNP gets its buffer back.
VOID EFIAPI Ip4RxRequestRecycle(IN VOID *Context) {
  auto *Request = static_cast<IP4_FRAME_RX_REQUEST *>(Context);
  ASSERT(Request->Signature == IP4_FRAME_RX_SIGNATURE);
  // Signalled first, because the recycle event is reached through the request that the next line
  // frees.
  gBS->SignalEvent(Request->LinkToken.Packet.RxData->RecycleEvent);
  Ip4RxRequestFree(Request);
}

// Turns a completed receive token into one call of the completion: with a packet over MNP's buffer
// on success, or with nullptr and an error. It does not start the next receive.
VOID EFIAPI Ip4RxRequestDone(IN VOID *Context) {
  auto *Request = static_cast<IP4_FRAME_RX_REQUEST *>(Context);
  ASSERT(Request->Signature == IP4_FRAME_RX_SIGNATURE);
  // Cleared before the completion, so that the callback can call Ip4LinkStartReceive again without
  // getting EFI_ALREADY_STARTED.
  Request->Interface->ReceiveRequest = nullptr;

  EFI_STATUS Status = Request->LinkToken.Status;
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Request->LinkToken.Packet.RxData;
  // A success without data would be dereferenced below, so it is turned into an error first.
  if (!EFI_ERROR(Status) && RxData == nullptr) {
    Status = EFI_DEVICE_ERROR;
  }
  if (!EFI_ERROR(Status)) {
    NET_EXTERNAL_FRAGMENT Fragment = {RxData->DataLength, static_cast<UINT8 *>(RxData->PacketData)};
    // The packet is built over MNP's buffer, and Ip4RxRequestRecycle is its release hook with the
    // request as context. From here on the packet's lifetime decides when the buffer and the
    // request are given back.
    NET_BUFFER *Packet = NetBufferFromFragments(&Fragment, 1, 0, IP4_MAX_HEADLEN, Ip4RxRequestRecycle, Request);
    if (Packet != nullptr) {
      // The flags combine: a frame marked both broadcast and promiscuous gives 0x1 | 0x4 = 0x5.
      UINT32 Flags = (RxData->BroadcastFlag ? Ip4LinkBroadcast : 0) | (RxData->MulticastFlag ? Ip4LinkMulticast : 0) |
                     (RxData->PromiscuousFlag ? Ip4LinkPromiscuous : 0);
      // The request lives on until the packet's last reference goes.
      Request->Completion(Request->Instance, Packet, EFI_SUCCESS, Flags, Request->CompletionContext);
      return;
    }
    // With no packet there is no release hook to run, so the buffer is returned to MNP by hand.
    gBS->SignalEvent(RxData->RecycleEvent);
    Status = EFI_OUT_OF_RESOURCES;
  }
  Request->Completion(Request->Instance, nullptr, Status, 0, Request->CompletionContext);
  Ip4RxRequestFree(Request);
}

//
// ARP child.
//
VOID Ip4LinkDestroyArp(IP4_LINK_INTERFACE *Interface) {
  // Without a child there is nothing to undo, which makes the call harmless for address 0 and when
  // repeated.
  if (Interface->ArpChild == nullptr) {
    return;
  }
  // The protocol was opened BY_DRIVER on the child handle, so that open is closed before the child
  // is destroyed.
  if (Interface->ArpProtocol != nullptr) {
    gBS->CloseProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, Interface->ImageHandle,
                       Interface->ControllerHandle);
  }
  NetServiceChildDestroy(Interface->ControllerHandle, Interface->ImageHandle, &gEfiArpServiceBindingProtocolGuid,
                         Interface->ArpChild);
  // Ip4LinkTransmit and Ip4LinkCancelFrames test ArpProtocol to decide whether ARP can be used, so
  // a stale pointer here would be called after its child is gone.
  Interface->ArpChild = nullptr;
  Interface->ArpProtocol = nullptr;
}

} // namespace

IP4_LINK_INTERFACE *Ip4LinkCreate(IN EFI_MANAGED_NETWORK_PROTOCOL *Mnp, IN EFI_HANDLE Controller,
                                  IN EFI_HANDLE ImageHandle) {
  if (Mnp == nullptr) {
    return nullptr;
  }
  auto *Interface = static_cast<IP4_LINK_INTERFACE *>(AllocateZeroPool(sizeof(IP4_LINK_INTERFACE)));
  if (Interface == nullptr) {
    return nullptr;
  }
  Interface->Signature = IP4_INTERFACE_SIGNATURE;
  // Self-linked from the start, so the RemoveEntryList in Ip4LinkRelease also works for an
  // interface that was never put on a list.
  InitializeListHead(&Interface->ListLink);
  Interface->RefCnt = 1;
  Interface->Configured = FALSE;
  Interface->ControllerHandle = Controller;
  Interface->ImageHandle = ImageHandle;
  Interface->ManagedNetwork = Mnp;
  InitializeListHead(&Interface->ArpQues);
  InitializeListHead(&Interface->SentFrames);
  InitializeListHead(&Interface->IpInstances);
  Interface->PromiscuousReceive = FALSE;

  EFI_SIMPLE_NETWORK_MODE SnpMode;
  // Only the link's mode is wanted, so the MNP configuration argument is left null. Nothing but
  // the allocation needs undoing if this fails.
  if (EFI_ERROR(Mnp->GetModeData(Mnp, nullptr, &SnpMode))) {
    FreePool(Interface);
    return nullptr;
  }
  CopyMem(&Interface->LinkAddress, &SnpMode.CurrentAddress, sizeof(Interface->LinkAddress));
  CopyMem(&Interface->LinkBroadcast, &SnpMode.BroadcastAddress, sizeof(Interface->LinkBroadcast));
  Interface->HwAddressSize = SnpMode.HwAddressSize;
  return Interface;
}

// Stores the address, derives both broadcast addresses and replaces the ARP child. On an ARP error
// the new addresses stay in place, no ARP child is kept and Configured keeps its earlier value.
EFI_STATUS Ip4LinkSetStationAddress(IN OUT IP4_LINK_INTERFACE *Interface, IN IP4_ADDR StationAddress,
                                    IN IP4_ADDR SubnetMask) {
  ASSERT(Interface != nullptr && Interface->Signature == IP4_INTERFACE_SIGNATURE);
  UINTN Len = NetPrefixLength(SubnetMask);
  ASSERT(Len <= IP4_MASK_MAX);
  INTN Class = NetAddressClass(StationAddress);
  ASSERT(StationAddress == 0 || Class <= NetAddressClassC);

  Interface->StationAddress = StationAddress;
  Interface->SubnetMask = SubnetMask;
  Interface->SubnetBroadcast = StationAddress | ~SubnetMask;
  // The class number times 8 is the length of the class's own prefix: 1 gives 8, 2 gives 16 and 3
  // gives 24.
  UINTN ClassLen = static_cast<UINTN>(Class) * 8;
  UINTN Natural = Len < ClassLen ? Len : ClassLen;
  // Keeps the index within the mask table even where the assertions above are compiled out.
  if (Natural > IP4_MASK_MAX) {
    Natural = IP4_MASK_MAX;
  }
  Interface->ClassBroadcast = StationAddress | ~Ip4PrefixMasks[Natural];

  // The old child was configured with the previous address, so it goes before a new one is made,
  // and also when the address becomes 0.
  Ip4LinkDestroyArp(Interface);
  // Address 0 counts as configured without ARP: broadcast and multicast frames can be sent, while
  // a unicast next hop gets EFI_NO_MAPPING from Ip4LinkTransmit.
  if (StationAddress == 0) {
    Interface->Configured = TRUE;
    return EFI_SUCCESS;
  }

  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = NetServiceChildCreate(Interface->ControllerHandle, Interface->ImageHandle,
                                            &gEfiArpServiceBindingProtocolGuid, &Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_ARP_PROTOCOL *Arp = nullptr;
  Status = gBS->OpenProtocol(Child, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp), Interface->ImageHandle,
                             Interface->ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    NetServiceChildDestroy(Interface->ControllerHandle, Interface->ImageHandle, &gEfiArpServiceBindingProtocolGuid,
                           Child);
    return Status;
  }
  // ARP takes protocol addresses in network order, whereas StationAddress is kept in host order.
  IP4_ADDR Address = HTONL(StationAddress);
  EFI_ARP_CONFIG_DATA Config = {};
  Config.SwAddressType = IP4_ETHER_PROTO;
  Config.SwAddressLength = 4;
  Config.StationAddress = &Address;
  // Zero leaves the entry timeout, the retry count and the retry timeout to the ARP driver's
  // defaults.
  Config.EntryTimeOut = 0;
  Config.RetryCount = 0;
  Config.RetryTimeOut = 0;
  Status = Arp->Configure(Arp, &Config);
  if (EFI_ERROR(Status)) {
    gBS->CloseProtocol(Child, &gEfiArpProtocolGuid, Interface->ImageHandle, Interface->ControllerHandle);
    NetServiceChildDestroy(Interface->ControllerHandle, Interface->ImageHandle, &gEfiArpServiceBindingProtocolGuid,
                           Child);
    return Status;
  }
  // Recorded only once everything has succeeded. The error paths above undo their own steps and
  // leave both fields null, as Ip4LinkDestroyArp set them.
  Interface->ArpChild = Child;
  Interface->ArpProtocol = Arp;
  Interface->Configured = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS Ip4LinkRelease(IN IP4_LINK_INTERFACE *Interface, IN IP4_CHILD_INSTANCE *Instance OPTIONAL) {
  ASSERT(Interface != nullptr && Interface->Signature == IP4_INTERFACE_SIGNATURE && Interface->RefCnt > 0);
  // Done for every caller, not just the last, so that the departing instance's frames are
  // cancelled while other users keep theirs.
  Ip4LinkCancelFrames(Interface, EFI_ABORTED, Ip4LinkFrameOfInstance, Instance);
  if (--Interface->RefCnt > 0) {
    return EFI_SUCCESS;
  }
  // Cancelled tokens are completed before MNP's and ARP's Cancel return, so the lists are empty after this.
  Ip4LinkCancelFrames(Interface, EFI_ABORTED, Ip4LinkFrameOfInstance, nullptr);
  Ip4LinkStopReceive(Interface);
  // The last user must have unlinked its instances beforehand; nothing here detaches them.
  ASSERT(IsListEmpty(&Interface->IpInstances));
  ASSERT(IsListEmpty(&Interface->ArpQues));
  ASSERT(IsListEmpty(&Interface->SentFrames));

  Ip4LinkDestroyArp(Interface);
  RemoveEntryList(&Interface->ListLink);
  FreePool(Interface);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4LinkTransmit(IN IP4_LINK_INTERFACE *Interface, IN IP4_CHILD_INSTANCE *Instance OPTIONAL,
                           IN NET_BUFFER *Packet, IN IP4_ADDR NextHop, IN IP4_FRAME_DONE CallBack,
                           IN VOID *Context OPTIONAL) {
  ASSERT(Interface != nullptr && Interface->Signature == IP4_INTERFACE_SIGNATURE && Interface->Configured);
  ASSERT(Packet != nullptr && CallBack != nullptr);
  IP4_FRAME_TX_REQUEST *Request = Ip4TxRequestCreate(Interface, Instance, Packet, CallBack, Context);
  if (Request == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS Status;
  if (NextHop == IP4_ALLONE_ADDRESS) {
    CopyMem(&Request->DestinationMac, &Interface->LinkBroadcast, Ip4LinkAddressSize(Interface));
  } else if (Ip4IsMulticast(NextHop)) {
    Status = Ip4MulticastToMac(Interface->ManagedNetwork, NextHop, &Request->DestinationMac);
    if (EFI_ERROR(Status)) {
      Ip4TxRequestFree(Request);
      return Status;
    }
  } else {
    if (Interface->ArpProtocol == nullptr) {
      Ip4TxRequestFree(Request);
      return EFI_NO_MAPPING;
    }
    EFI_ARP_PROTOCOL *Arp = Interface->ArpProtocol;
    IP4_ADDR Target = HTONL(NextHop);
    Status = Arp->Request(Arp, &Target, nullptr, &Request->DestinationMac);
    if (Status == EFI_NOT_READY) {
      IP4_ARP_WAIT_QUEUE *Queue = Ip4ArpQueueFind(Interface, Target);
      if (Queue == nullptr) {
        Ip4ArpQueueMakeRoom(Interface);
        // What gave way may have sent to this next hop from its completion.
        Queue = Ip4ArpQueueFind(Interface, Target);
      }
      if (Queue != nullptr) {
        if (!Ip4ArpQueueAppend(Interface, Queue, Request)) {
          Ip4TxRequestFree(Request);
          return EFI_OUT_OF_RESOURCES;
        }
        return EFI_SUCCESS;
      }
      Queue = Ip4ArpQueueCreate(Interface, NextHop);
      if (Queue == nullptr) {
        Ip4TxRequestFree(Request);
        return EFI_OUT_OF_RESOURCES;
      }
      // Linked before asking: should ARP answer and dispatch inside Request, the resolution finds the frame.
      InsertHeadList(&Queue->PendingFrames, &Request->ListLink);
      InsertHeadList(&Interface->ArpQues, &Queue->ListLink);
      Status = Arp->Request(Arp, &Queue->TargetAddress, Queue->ResolvedEvent, &Queue->ResolvedMac);
      if (Status == EFI_SUCCESS || Status == EFI_NOT_READY) {
        return EFI_SUCCESS;
      }
      RemoveEntryList(&Request->ListLink);
      RemoveEntryList(&Queue->ListLink);
      Ip4ArpQueueDestroy(Queue, EFI_NO_MAPPING);
      Ip4TxRequestFree(Request);
      return Status;
    }
    if (EFI_ERROR(Status)) {
      Ip4TxRequestFree(Request);
      return Status;
    }
  }

  Status = Ip4TxRequestSend(Interface, Request);
  if (EFI_ERROR(Status)) {
    Ip4TxRequestFree(Request);
  }
  return Status;
}

EFI_STATUS Ip4LinkStartReceive(IN IP4_LINK_INTERFACE *Interface, IN IP4_CHILD_INSTANCE *Instance OPTIONAL,
                               IN IP4_FRAME_DONE CallBack, IN VOID *Context OPTIONAL) {
  ASSERT(Interface != nullptr && Interface->Signature == IP4_INTERFACE_SIGNATURE && CallBack != nullptr);
  if (Interface->ReceiveRequest != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  // Every field is written below.
  auto *Request = static_cast<IP4_FRAME_RX_REQUEST *>(AllocatePool(sizeof(IP4_FRAME_RX_REQUEST)));
  if (Request == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Request->Signature = IP4_FRAME_RX_SIGNATURE;
  Request->Interface = Interface;
  Request->Instance = Instance;
  Request->Completion = CallBack;
  Request->CompletionContext = Context;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4RxRequestNotify, Request,
                                 &Request->LinkToken.Event))) {
    FreePool(Request);
    return EFI_OUT_OF_RESOURCES;
  }
  Request->LinkToken.Status = EFI_NOT_READY;
  Request->LinkToken.Packet.RxData = nullptr;

  Interface->ReceiveRequest = Request;
  EFI_STATUS Status = Interface->ManagedNetwork->Receive(Interface->ManagedNetwork, &Request->LinkToken);
  if (EFI_ERROR(Status)) {
    Interface->ReceiveRequest = nullptr;
    Ip4RxRequestFree(Request);
    return Status;
  }
  return EFI_SUCCESS;
}

VOID Ip4LinkStopReceive(IN IP4_LINK_INTERFACE *Interface) {
  ASSERT(Interface != nullptr && Interface->Signature == IP4_INTERFACE_SIGNATURE);
  IP4_FRAME_RX_REQUEST *Request = Interface->ReceiveRequest;
  if (Request == nullptr) {
    return;
  }
  // Holds off other TPL_CALLBACK work while the field is cleared and the token cancelled, so that
  // no callback sees one without the other.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  Interface->ReceiveRequest = nullptr;
  // The request is not freed here: the cancelled token still signals its event, and
  // Ip4RxRequestDone then reports the status to the completion and frees the request.
  Interface->ManagedNetwork->Cancel(Interface->ManagedNetwork, &Request->LinkToken);
  gBS->RestoreTPL(OldTpl);
}

// Works in two halves: frames waiting for ARP are completed here with IoStatus, then frames
// already at MNP are cancelled through their tokens. An ARP queue that still holds unselected
// frames goes on resolving.
VOID Ip4LinkCancelFrames(IN IP4_LINK_INTERFACE *Interface, IN EFI_STATUS IoStatus,
                         IN IP4_FRAME_TO_CANCEL FrameToCancel OPTIONAL, IN VOID *Context OPTIONAL) {
  ASSERT(Interface != nullptr && Interface->Signature == IP4_INTERFACE_SIGNATURE);
  // Completions and the DPCs that ARP and MNP dispatch inside Cancel may unlink and free any frame or queue, so
  // what is to be cancelled is first gathered on lists of our own, and each is always taken from a list head.
  LIST_ENTRY Frames;
  LIST_ENTRY Queues;
  InitializeListHead(&Frames);
  InitializeListHead(&Queues);

  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  NET_LIST_FOR_EACH_SAFE(Entry, Next, &Interface->ArpQues) {
    IP4_ARP_WAIT_QUEUE *Queue = NET_LIST_USER_STRUCT(Entry, IP4_ARP_WAIT_QUEUE, ListLink);
    LIST_ENTRY *Pending;
    LIST_ENTRY *NextPending;
    NET_LIST_FOR_EACH_SAFE(Pending, NextPending, &Queue->PendingFrames) {
      IP4_FRAME_TX_REQUEST *Request = NET_LIST_USER_STRUCT(Pending, IP4_FRAME_TX_REQUEST, ListLink);
      if (FrameToCancel == nullptr || FrameToCancel(Request, Context)) {
        RemoveEntryList(&Request->ListLink);
        InsertTailList(&Frames, &Request->ListLink);
      }
    }
    // A queue without frames has no reason to go on resolving. Being off ArpQues while the
    // completions below run, it also cannot be joined by a frame that one of them transmits.
    if (IsListEmpty(&Queue->PendingFrames)) {
      RemoveEntryList(&Queue->ListLink);
      InsertTailList(&Queues, &Queue->ListLink);
    }
  }

  while (!IsListEmpty(&Frames)) {
    Ip4TxRequestFinish(NET_LIST_HEAD(&Frames, IP4_FRAME_TX_REQUEST, ListLink), IoStatus);
  }

  // ARP signals the queue's event for the cancel; its resolution then frees the queue.
  while (!IsListEmpty(&Queues)) {
    IP4_ARP_WAIT_QUEUE *Queue = NET_LIST_HEAD(&Queues, IP4_ARP_WAIT_QUEUE, ListLink);
    RemoveEntryList(&Queue->ListLink);
    // Put back before Cancel, because Ip4ArpWaitResolved unlinks the queue itself and may run
    // inside that call. Using the head of ArpQues does not disturb the loop, which drains the
    // local list.
    InsertHeadList(&Interface->ArpQues, &Queue->ListLink);
    if (Interface->ArpProtocol != nullptr) {
      Interface->ArpProtocol->Cancel(Interface->ArpProtocol, &Queue->TargetAddress, Queue->ResolvedEvent);
    }
  }

  // Frames is empty again after the loop above and is reused for the sent frames.
  NET_LIST_FOR_EACH_SAFE(Entry, Next, &Interface->SentFrames) {
    IP4_FRAME_TX_REQUEST *Request = NET_LIST_USER_STRUCT(Entry, IP4_FRAME_TX_REQUEST, ListLink);
    if (FrameToCancel == nullptr || FrameToCancel(Request, Context)) {
      RemoveEntryList(&Request->ListLink);
      InsertTailList(&Frames, &Request->ListLink);
    }
  }
  // MNP completes the token, with the status it chooses, and Ip4TxRequestDone finishes the frame.
  while (!IsListEmpty(&Frames)) {
    IP4_FRAME_TX_REQUEST *Request = NET_LIST_HEAD(&Frames, IP4_FRAME_TX_REQUEST, ListLink);
    RemoveEntryList(&Request->ListLink);
    // Back on SentFrames before Cancel, where Ip4TxRequestDone expects to unlink it. If MNP had
    // already finished the token, the frame simply waits there for its queued DPC.
    InsertTailList(&Interface->SentFrames, &Request->ListLink);
    Interface->ManagedNetwork->Cancel(Interface->ManagedNetwork, &Request->LinkToken);
  }
}

BOOLEAN Ip4LinkFrameOfInstance(IN IP4_FRAME_TX_REQUEST *Frame, IN VOID *Context OPTIONAL) {
  return Frame->Instance == static_cast<IP4_CHILD_INSTANCE *>(Context) ? TRUE : FALSE;
}

BOOLEAN Ip4LinkFrameOfPacket(IN IP4_FRAME_TX_REQUEST *Frame, IN VOID *Context OPTIONAL) {
  // The context is compared by pointer alone and never dereferenced, so it may be a packet or
  // whatever the sender passed as its completion context.
  return (Frame->Packet == Context || Frame->CompletionContext == Context) ? TRUE : FALSE;
}

VOID Ip4LinkCancelPacketFrames(IN IP4_LINK_INTERFACE *Interface, IN NET_BUFFER *Packet, IN EFI_STATUS IoStatus) {
  Ip4LinkCancelFrames(Interface, IoStatus, Ip4LinkFrameOfPacket, Packet);
}

VOID Ip4LinkFreePacketOnSent(IN IP4_CHILD_INSTANCE *Instance OPTIONAL, IN NET_BUFFER *Packet OPTIONAL,
                             IN EFI_STATUS IoStatus, IN UINT32 LinkFlag, IN VOID *Context OPTIONAL) {
  // Ip4RxRequestDone passes nullptr on a failed receive, so a null packet is accepted. The status
  // is ignored: the reference is dropped for sent, failed and cancelled frames alike.
  if (Packet != nullptr) {
    NetBufferRelease(Packet);
  }
}
