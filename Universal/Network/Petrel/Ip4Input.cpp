// The input path: header checks of every frame from the default interface, reassembly of fragments in the
// service's 31-bucket table, the IPsec hook of both directions, the dispatch by protocol, the delivery to the
// instances' receive queues and tokens, and the per-second ageing of reassembly entries, received queues and
// transmit tokens.
#include "Ip4Input.h"

#include "Ip4AddressRules.h"
#include "Ip4Driver.h"
#include "Ip4Icmp.h"
#include "Ip4Igmp.h"
#include "Ip4Impl.h"
#include "Ip4Option.h"
#include "Ip4Output.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

namespace {

// Ip4InputFrame sends these two protocols to handlers of their own; any other number goes to the
// children through Ip4DeliverToInterfaces.
inline constexpr UINT8 IP4_PROTO_ICMP = 1;
inline constexpr UINT8 IP4_PROTO_IGMP = 2;

IP4_REASSEMBLY *Ip4ReassemblyCreate(IP4_ADDR Destination, IP4_ADDR Source, UINT16 Identification, UINT8 Protocol) {
  auto *Assemble = static_cast<IP4_REASSEMBLY *>(AllocatePool(sizeof(IP4_REASSEMBLY)));
  if (Assemble == nullptr) {
    return nullptr;
  }
  InitializeListHead(&Assemble->ListLink);
  InitializeListHead(&Assemble->FragmentList);
  InitializeListHead(&Assemble->AgeLink);
  Assemble->Destination = Destination;
  Assemble->Source = Source;
  Assemble->Identification = Identification;
  Assemble->Protocol = Protocol;
  Assemble->ExpectedLength = 0;
  Assemble->ReceivedLength = 0;
  Assemble->Head = nullptr;
  Assemble->Info = nullptr;
  Assemble->RemainingTicks = IP4_FRAGMENT_LIFE;
  Assemble->Charge = sizeof(IP4_REASSEMBLY);
  Assemble->FragmentCount = 0;
  return Assemble;
}

// The entry must already be out of its bucket.
VOID Ip4ReassemblyDiscard(IP4_REASSEMBLY *Assemble) {
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  // The walk reads the next link beforehand because the release may free the buffer that holds the
  // current one.
  NET_LIST_FOR_EACH_SAFE(Entry, Next, &Assemble->FragmentList) {
    NET_BUFFER *Fragment = NET_LIST_USER_STRUCT(Entry, NET_BUFFER, ListLink);
    RemoveEntryList(Entry);
    NetBufferRelease(Fragment);
  }
  FreePool(Assemble);
}

// What a held fragment costs: the whole buffer it keeps from the link, never smaller than a frame's, and the
// descriptors around it.
UINTN Ip4FragmentCharge(NET_BUFFER *Fragment) {
  const UINTN Held = Fragment->Vector->Len;
  return (Held > IP4_FRAGMENT_LINK_BUFFER ? Held : IP4_FRAGMENT_LINK_BUFFER) + IP4_FRAGMENT_OVERHEAD;
}

// Out of the table's lists and accounts; the entry is still whole.
VOID Ip4ReassemblyUnlink(IP4_REASSEMBLY_TABLE *Table, IP4_REASSEMBLY *Assemble) {
  RemoveEntryList(&Assemble->ListLink);
  RemoveEntryList(&Assemble->AgeLink);
  ASSERT(Table->HeldBytes >= Assemble->Charge && Table->EntryCount > 0);
  Table->HeldBytes -= Assemble->Charge;
  Table->EntryCount--;
}

VOID Ip4ReassemblyDrop(IP4_REASSEMBLY_TABLE *Table, IP4_REASSEMBLY *Assemble) {
  Ip4ReassemblyUnlink(Table, Assemble);
  Ip4ReassemblyDiscard(Assemble);
}

// A held fragment the entry gives up (covered by a newer one).
VOID Ip4ReassemblyForget(IP4_REASSEMBLY_TABLE *Table, IP4_REASSEMBLY *Assemble, NET_BUFFER *Fragment) {
  const UINTN Charge = Ip4FragmentCharge(Fragment);
  RemoveEntryList(&Fragment->ListLink);
  Assemble->ReceivedLength -= Ip4FragmentInfoOf(Fragment)->Length;
  Assemble->FragmentCount--;
  Assemble->Charge -= Charge;
  Table->HeldBytes -= Charge;
  NetBufferRelease(Fragment);
}

// Room for Charge more bytes, made by dropping the entries other than Keep that heard nothing for longest.
// FALSE when even that is not enough.
BOOLEAN Ip4ReassemblyMakeRoom(IP4_REASSEMBLY_TABLE *Table, IP4_REASSEMBLY *Keep, UINTN Charge) {
  LIST_ENTRY *Entry = Table->Age.ForwardLink;
  while (Table->HeldBytes + Charge > IP4_REASSEMBLY_MAX_BYTES && Entry != &Table->Age) {
    IP4_REASSEMBLY *Oldest = NET_LIST_USER_STRUCT(Entry, IP4_REASSEMBLY, AgeLink);
    Entry = Entry->ForwardLink;
    if (Oldest == Keep) {
      continue;
    }
    Ip4ReassemblyDrop(Table, Oldest);
    Table->Evicted++;
  }
  return Table->HeldBytes + Charge <= IP4_REASSEMBLY_MAX_BYTES;
}

// The release routine of a reassembled datagram: its fragments go with it.
VOID EFIAPI Ip4ReassemblyRelease(IN VOID *Arg) { Ip4ReassemblyDiscard(static_cast<IP4_REASSEMBLY *>(Arg)); }

// The new range must overlap the fragment's.
VOID Ip4FragmentClip(NET_BUFFER *Packet, INTN Start, INTN End) {
  // Data and record shrink together, so Start + Length == End still holds afterwards. A fragment
  // 0..24 clipped to 8..16 loses 8 bytes in front and 8 at the tail, which leaves Length 8. A
  // bound outside the fragment changes nothing on that side.
  IP4_FRAGMENT_INFO *Info = Ip4FragmentInfoOf(Packet);
  ASSERT(Start < Info->End && End > Info->Start);
  if (Info->Start < Start) {
    const INTN Len = Start - Info->Start;
    NetBufferTrim(Packet, static_cast<UINT32>(Len), TRUE);
    Info->Start = Start;
    Info->Length -= Len;
  }
  if (End < Info->End) {
    const INTN Len = Info->End - End;
    NetBufferTrim(Packet, static_cast<UINT32>(Len), FALSE);
    Info->End = End;
    Info->Length -= Len;
  }
}

// The options that follow a header whose length has been checked.
VOID Ip4HeaderOptions(EFI_IP4_HEADER *Head, UINT8 **Option, UINT32 *OptionLen) {
  // HeaderLength counts 32-bit words: 5 gives 20 bytes and no options, 6 gives 24 bytes and 4
  // bytes of options.
  const UINT32 HeadLen = static_cast<UINT32>(Head->HeaderLength) * 4;
  *OptionLen = HeadLen > IP4_MIN_HEADLEN ? HeadLen - IP4_MIN_HEADLEN : 0;
  *Option = *OptionLen != 0 ? reinterpret_cast<UINT8 *>(Head) + IP4_MIN_HEADLEN : nullptr;
}

// The header is read and converted in place, so it must be the packet's first bytes in one block: a frame always
// is, a packet rebuilt by IPsec need not be. The contiguous bytes from Head on, 0 when Head is not the first.
UINTN Ip4HeaderRoomInFirstBlock(NET_BUFFER *Nbuf, EFI_IP4_HEADER *Head) {
  UINT32 Block = 0;
  auto *First = reinterpret_cast<UINT8 *>(Head);
  if (NetBufferByteAt(Nbuf, 0, &Block) != First) {
    return 0;
  }
  return static_cast<UINTN>(Nbuf->BlockOp[Block].Tail - First);
}

} // namespace

VOID Ip4ReassemblyTableInit(IN OUT IP4_REASSEMBLY_TABLE *Table) {
  ASSERT(Table != nullptr);
  for (UINTN Index = 0; Index < IP4_REASSEMBLY_BUCKETS; Index++) {
    InitializeListHead(&Table->Bucket[Index]);
  }
  InitializeListHead(&Table->Age);
  Table->HeldBytes = 0;
  Table->EntryCount = 0;
  Table->Evicted = 0;
  Table->Refused = 0;
}

VOID Ip4ReassemblyTableFlush(IN OUT IP4_REASSEMBLY_TABLE *Table) {
  ASSERT(Table != nullptr);
  for (UINTN Index = 0; Index < IP4_REASSEMBLY_BUCKETS; Index++) {
    LIST_ENTRY *Entry;
    LIST_ENTRY *Next;
    NET_LIST_FOR_EACH_SAFE(Entry, Next, &Table->Bucket[Index]) {
      Ip4ReassemblyDrop(Table, NET_LIST_USER_STRUCT(Entry, IP4_REASSEMBLY, ListLink));
    }
  }
  ASSERT(Table->HeldBytes == 0 && Table->EntryCount == 0 && IsListEmpty(&Table->Age));
}

NET_BUFFER *Ip4ReassemblyInsert(IN OUT IP4_REASSEMBLY_TABLE *Table, IN NET_BUFFER *Packet) {
  ASSERT(Table != nullptr && Packet != nullptr && Packet->Ip.Ip4 != nullptr);
  EFI_IP4_HEADER *Head = Packet->Ip.Ip4;
  IP4_FRAGMENT_INFO *This = Ip4FragmentInfoOf(Packet);
  const IP4_ADDR Destination = Ip4HeaderDestination(Head);
  const IP4_ADDR Source = Ip4HeaderSource(Head);
  const BOOLEAN LastFragment = (Head->Fragmentation & IP4_HEAD_MF_MASK) == 0 ? TRUE : FALSE;
  const INTN Start = This->Start;
  const INTN End = This->End;

  LIST_ENTRY *Bucket =
      &Table->Bucket[Ip4ReassemblyBucket(Destination, Source, Head->Identification, Head->Protocol)];
  IP4_REASSEMBLY *Assemble = nullptr;
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, Bucket) {
    IP4_REASSEMBLY *Candidate = NET_LIST_USER_STRUCT(Entry, IP4_REASSEMBLY, ListLink);
    if (Candidate->Destination == Destination && Candidate->Source == Source &&
        Candidate->Identification == Head->Identification && Candidate->Protocol == Head->Protocol) {
      Assemble = Candidate;
      break;
    }
  }
  const UINTN Charge = Ip4FragmentCharge(Packet);
  if (Assemble == nullptr) {
    if (!Ip4ReassemblyMakeRoom(Table, nullptr, sizeof(IP4_REASSEMBLY) + Charge)) {
      Table->Refused++;
      NetBufferRelease(Packet);
      return nullptr;
    }
    Assemble = Ip4ReassemblyCreate(Destination, Source, Head->Identification, Head->Protocol);
    if (Assemble == nullptr) {
      NetBufferRelease(Packet);
      return nullptr;
    }
    InsertHeadList(Bucket, &Assemble->ListLink);
    InsertTailList(&Table->Age, &Assemble->AgeLink);
    Table->HeldBytes += Assemble->Charge;
    Table->EntryCount++;
  } else {
    // Heard from: the last to be dropped for room now.
    RemoveEntryList(&Assemble->AgeLink);
    InsertTailList(&Table->Age, &Assemble->AgeLink);
  }

  // Every last fragment must agree on the datagram's length; a datagram that says two things is dropped.
  if (LastFragment) {
    if (Assemble->ExpectedLength != 0 && Assemble->ExpectedLength != End) {
      NetBufferRelease(Packet);
      Ip4ReassemblyDrop(Table, Assemble);
      return nullptr;
    }
    // Also when the fragment brings nothing new: the data before it may be all there is.
    Assemble->ExpectedLength = End;
  }

  // The fragment goes before the first one that starts after it.
  LIST_ENTRY *Position;
  for (Position = Assemble->FragmentList.ForwardLink; Position != &Assemble->FragmentList;
       Position = Position->ForwardLink) {
    if (Ip4FragmentInfoOf(NET_LIST_USER_STRUCT(Position, NET_BUFFER, ListLink))->Start > Start) {
      break;
    }
  }

  BOOLEAN Kept = TRUE;
  if (Position->BackLink != &Assemble->FragmentList) {
    IP4_FRAGMENT_INFO *Prev = Ip4FragmentInfoOf(NET_LIST_USER_STRUCT(Position->BackLink, NET_BUFFER, ListLink));
    if (Prev->End > Start) {
      if (Prev->End >= End) {
        Kept = FALSE;
      } else {
        Ip4FragmentClip(Packet, Prev->End, End);
      }
    }
  }

  if (Kept) {
    if (!Ip4ReassemblyMakeRoom(Table, Assemble, Charge)) {
      // Not even this datagram alone fits: it never will.
      Table->Refused++;
      NetBufferRelease(Packet);
      Ip4ReassemblyDrop(Table, Assemble);
      return nullptr;
    }
    NetListInsertBefore(Position, &Packet->ListLink);
    Assemble->FragmentCount++;
    Assemble->Charge += Charge;
    Table->HeldBytes += Charge;

    // Fragments the new one covers go; the first that reaches past it clips it, or swallows it.
    LIST_ENTRY *Next;
    for (Entry = Packet->ListLink.ForwardLink; Entry != &Assemble->FragmentList; Entry = Next) {
      Next = Entry->ForwardLink;
      NET_BUFFER *Fragment = NET_LIST_USER_STRUCT(Entry, NET_BUFFER, ListLink);
      IP4_FRAGMENT_INFO *Info = Ip4FragmentInfoOf(Fragment);
      if (Info->End <= This->End) {
        Ip4ReassemblyForget(Table, Assemble, Fragment);
        continue;
      }
      if (Info->Start < This->End) {
        if (Info->Start == This->Start) {
          // Not counted in ReceivedLength yet: take it back out as it went in.
          RemoveEntryList(&Packet->ListLink);
          Assemble->FragmentCount--;
          Assemble->Charge -= Charge;
          Table->HeldBytes -= Charge;
          NetBufferRelease(Packet);
          Kept = FALSE;
        } else {
          Ip4FragmentClip(Packet, This->Start, Info->Start);
        }
      }
      break;
    }
  } else {
    NetBufferRelease(Packet);
  }

  if (Kept) {
    Assemble->ReceivedLength += This->Length;
    if (This->Start == 0) {
      Assemble->Head = Head;
      Assemble->Info = This;
    }
    if (Assemble->FragmentCount > IP4_REASSEMBLY_MAX_FRAGMENTS) {
      Table->Refused++;
      Ip4ReassemblyDrop(Table, Assemble);
      return nullptr;
    }
  }
  // The packet may be gone from here on.
  Packet = nullptr;
  Head = nullptr;
  This = nullptr;

  if (Assemble->ExpectedLength == 0) {
    return nullptr;
  }
  ASSERT(!IsListEmpty(&Assemble->FragmentList));
  NET_BUFFER *Last = NET_LIST_TAIL(&Assemble->FragmentList, NET_BUFFER, ListLink);
  if (Ip4FragmentInfoOf(Last)->End > Assemble->ExpectedLength) {
    // Bytes past the end the last fragment gave: this datagram cannot be put together.
    Ip4ReassemblyDrop(Table, Assemble);
    return nullptr;
  }
  if (Assemble->ReceivedLength < Assemble->ExpectedLength) {
    return nullptr;
  }

  // Complete. The fragments are held by the new packet from here on, not by the table.
  Ip4ReassemblyUnlink(Table, Assemble);
  ASSERT(Assemble->Head != nullptr && Ip4FragmentInfoOf(Last)->End == Assemble->ExpectedLength);
  NET_BUFFER *Whole = NetBufferFromList(&Assemble->FragmentList, 0, 0, Ip4ReassemblyRelease, Assemble);
  if (Whole == nullptr) {
    Ip4ReassemblyDiscard(Assemble);
    return nullptr;
  }
  Whole->Ip.Ip4 = Assemble->Head;
  IP4_FRAGMENT_INFO *Info = Ip4FragmentInfoOf(Whole);
  CopyMem(Info, Assemble->Info, sizeof(IP4_FRAGMENT_INFO));
  // The datagram as a whole keeps the Start + Length == End invariant.
  Info->Start = 0;
  Info->End = Assemble->ExpectedLength;
  Info->Length = Assemble->ExpectedLength;
  return Whole;
}

EFI_STATUS Ip4InputCheck(IN IP4_SERVICE_CONTEXT *IpSb, IN OUT NET_BUFFER **Packet, IN EFI_IP4_HEADER *Head,
                         IN UINT8 *Option OPTIONAL, IN UINT32 OptionLen, IN UINT32 LinkFlag) {
  ASSERT(IpSb != nullptr && Packet != nullptr && *Packet != nullptr && Head != nullptr);
  NET_BUFFER *Nbuf = *Packet;

  if (Nbuf->TotalSize < IP4_MIN_HEADLEN) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN HeadRoom = Ip4HeaderRoomInFirstBlock(Nbuf, Head);
  if (HeadRoom < IP4_MIN_HEADLEN) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 TotalLen = NTOHS(Head->TotalLength);
  if (Nbuf->TotalSize > TotalLen) {
    NetBufferTrim(Nbuf, Nbuf->TotalSize - TotalLen, FALSE);
  }
  if (Head->Version != 4) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 HeadLen = static_cast<UINT32>(Head->HeaderLength) * 4;
  if (HeadLen < IP4_MIN_HEADLEN || HeadLen > TotalLen) {
    return EFI_INVALID_PARAMETER;
  }
  if (TotalLen != Nbuf->TotalSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (HeadRoom < HeadLen) {
    return EFI_INVALID_PARAMETER;
  }
  if (Head->Checksum != 0 && NetBlockChecksum(reinterpret_cast<UINT8 *>(Head), HeadLen) != 0xFFFF) {
    return EFI_INVALID_PARAMETER;
  }

  Nbuf->Ip.Ip4 = Ip4HeaderSwapOrder(Head);

  IP4_FRAGMENT_INFO *Info = Ip4FragmentInfoOf(Nbuf);
  Info->LinkFlags = LinkFlag;
  Info->CastClass = Ip4ClassifyForHost(IpSb, Ip4HeaderDestination(Head), Ip4HeaderSource(Head));
  Info->Start = static_cast<INTN>(Head->Fragmentation & IP4_HEAD_OFFSET_MASK) * 8;
  Info->Length = static_cast<INTN>(TotalLen - HeadLen);
  Info->End = Info->Start + Info->Length;
  Info->DeliveryStatus = EFI_SUCCESS;

  if (Info->CastClass == 0 || Info->End > static_cast<INTN>(IP4_MAX_PACKET_SIZE) ||
      Ip4IsMartianSource(Ip4HeaderSource(Head))) {
    return EFI_INVALID_PARAMETER;
  }
  if (OptionLen != 0 && !Ip4OptionsValidate(Option, OptionLen, TRUE)) {
    return EFI_INVALID_PARAMETER;
  }

  NetBufferTrim(Nbuf, HeadLen, TRUE);

  const BOOLEAN MoreFragments = (Head->Fragmentation & IP4_HEAD_MF_MASK) != 0;
  if (!MoreFragments && Info->Start == 0) {
    return EFI_SUCCESS;
  }
  // An empty fragment that is not the last adds nothing but a buffer to hold.
  if ((Head->Fragmentation & IP4_HEAD_DF_MASK) != 0 ||
      (MoreFragments && (Info->Length == 0 || Info->Length % 8 != 0))) {
    return EFI_INVALID_PARAMETER;
  }

  *Packet = Ip4ReassemblyInsert(&IpSb->ReassemblyTable, Nbuf);
  return *Packet != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Completion callback of the receive request on the default interface; Context is the service.
// Once past the first check, each path ends at Restart, which asks for the next frame and releases
// the packet if nobody has taken it.
VOID Ip4InputFrame(IN IP4_CHILD_INSTANCE *Instance OPTIONAL, IN NET_BUFFER *Packet OPTIONAL, IN EFI_STATUS IoStatus,
                   IN UINT32 LinkFlag, IN VOID *Context OPTIONAL) {
  auto *IpSb = static_cast<IP4_SERVICE_CONTEXT *>(Context);
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);

  // On an error or during teardown no new request is made, so this return ends the receive cycle.
  if (EFI_ERROR(IoStatus) || IpSb->State == Ip4ServiceDestroying) {
    if (Packet != nullptr) {
      NetBufferRelease(Packet);
    }
    return;
  }

  if (Packet != nullptr) {
    // Null means a packet without a single byte. Otherwise the first byte exists, and it is the
    // one that holds the header length read next.
    auto *Head = reinterpret_cast<EFI_IP4_HEADER *>(NetBufferByteAt(Packet, 0, nullptr));
    if (Head == nullptr) {
      goto Restart;
    }
    UINT8 *Option;
    UINT32 OptionLen;
    Ip4HeaderOptions(Head, &Option, &OptionLen);
    // After a failure Packet may be null because reassembly kept the fragment; the test at Restart
    // relies on that.
    if (EFI_ERROR(Ip4InputCheck(IpSb, &Packet, Head, Option, OptionLen, LinkFlag))) {
      goto Restart;
    }
    // A reassembled datagram goes on with the header and options of its first fragment.
    Head = Packet->Ip.Ip4;
    Ip4HeaderOptions(Head, &Option, &OptionLen);

    if (EFI_ERROR(Ip4IpSecHook(IpSb, &Head, &Packet, &Option, &OptionLen, EfiIPsecInBound, nullptr))) {
      goto Restart;
    }
    // The hook leaves Head at the outer header, which reads as zeros in this case. It copies no
    // fragment info to the inner packet, so the second check has to fill it, and it may send an
    // inner fragment to reassembly too. The inner datagram does not pass the hook again.
    if (IsZeroBuffer(Head, IP4_MIN_HEADLEN)) {
      // A tunnel was taken off: the inner datagram is checked like a received one.
      Head = reinterpret_cast<EFI_IP4_HEADER *>(NetBufferByteAt(Packet, 0, nullptr));
      if (Head == nullptr) {
        goto Restart;
      }
      Ip4HeaderOptions(Head, &Option, &OptionLen);
      if (EFI_ERROR(Ip4InputCheck(IpSb, &Packet, Head, Option, OptionLen, LinkFlag))) {
        goto Restart;
      }
      Head = Packet->Ip.Ip4;
      Ip4HeaderOptions(Head, &Option, &OptionLen);
    }

    // Ip4InstanceDeliver later copies this value into the status of the user's token.
    Ip4FragmentInfoOf(Packet)->DeliveryStatus = EFI_SUCCESS;
    switch (Head->Protocol) {
    case IP4_PROTO_ICMP:
      Ip4IcmpInput(IpSb, Head, Packet);
      break;
    case IP4_PROTO_IGMP:
      Ip4IgmpInput(IpSb, Head, Packet);
      break;
    default:
      Ip4DeliverToInterfaces(IpSb, Head, Packet, Option, OptionLen);
      break;
    }
    // The handler has consumed the packet; without this the code at Restart would release it a
    // second time.
    Packet = nullptr;
    NetDispatchDpc();
  }

Restart:
  // A frame taken before the default interface went away may still arrive here.
  if (IpSb->DefaultInterface != nullptr) {
    // A request serves one frame. A path that left this out would silently stop all input of the
    // service.
    Ip4LinkStartReceive(IpSb->DefaultInterface, nullptr, Ip4InputFrame, IpSb);
  }
  if (Packet != nullptr) {
    NetBufferRelease(Packet);
  }
}

VOID Ip4InputTick(IN IP4_SERVICE_CONTEXT *IpSb) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;

  for (UINTN Index = 0; Index < IP4_REASSEMBLY_BUCKETS; Index++) {
    NET_LIST_FOR_EACH_SAFE(Entry, Next, &IpSb->ReassemblyTable.Bucket[Index]) {
      IP4_REASSEMBLY *Assemble = NET_LIST_USER_STRUCT(Entry, IP4_REASSEMBLY, ListLink);
      if (Assemble->RemainingTicks > 0 && --Assemble->RemainingTicks == 0) {
        Ip4ReassemblyDrop(&IpSb->ReassemblyTable, Assemble);
      }
    }
  }

  LIST_ENTRY *Child;
  NET_LIST_FOR_EACH(Child, &IpSb->Children) {
    IP4_CHILD_INSTANCE *IpInstance = NET_LIST_USER_STRUCT(Child, IP4_CHILD_INSTANCE, ListLink);
    NET_LIST_FOR_EACH_SAFE(Entry, Next, &IpInstance->Received) {
      NET_BUFFER *Queued = NET_LIST_USER_STRUCT(Entry, NET_BUFFER, ListLink);
      IP4_FRAGMENT_INFO *Info = Ip4FragmentInfoOf(Queued);
      if (Info->RemainingTicks != 0 && --Info->RemainingTicks == 0) {
        RemoveEntryList(Entry);
        ASSERT(IpInstance->ReceivedCount > 0);
        IpInstance->ReceivedCount--;
        NetBufferRelease(Queued);
      }
    }
    Ip4TxTokensWalk(IpInstance, Ip4TxLifeTick, nullptr);
  }
}

//
// Delivery to the instances.
//

namespace {

IP4_LINK_INTERFACE *Ip4InterfaceOfEntry(LIST_ENTRY *Entry) {
  return NET_LIST_USER_STRUCT_S(Entry, IP4_LINK_INTERFACE, ListLink, IP4_INTERFACE_SIGNATURE);
}

// An instance sits in two lists at once. This one is for the interface's IpInstances; entries of
// the service's Children go through ListLink and would give a wrong address here.
IP4_CHILD_INSTANCE *Ip4InstanceOfAddressLink(LIST_ENTRY *Entry) {
  return NET_LIST_USER_STRUCT_S(Entry, IP4_CHILD_INSTANCE, AddressLink, IP4_PROTOCOL_SIGNATURE);
}

// Ip4RxWrapNew lets the net library write straight into the protocol's fragment table, so elements
// of both types must be equally large.
static_assert(sizeof(EFI_IP4_FRAGMENT_DATA) == sizeof(NET_EXTERNAL_FRAGMENT));

// The wrap that hands Packet to the instance's user; NULL when memory or an event is short. The packet's
// recorded header goes to network order here, so only a packet nobody else views may be wrapped.
IP4_RX_WRAP *Ip4RxWrapNew(IP4_CHILD_INSTANCE *IpInstance, NET_BUFFER *Packet) {
  ASSERT(Packet->BlockOpNum >= 1);
  const UINTN Size = sizeof(IP4_RX_WRAP) + sizeof(EFI_IP4_FRAGMENT_DATA) * (Packet->BlockOpNum - 1);
  // Every field is written here; table entries past FragmentCount are never read.
  auto *Wrap = static_cast<IP4_RX_WRAP *>(AllocatePool(Size));
  if (Wrap == nullptr) {
    return nullptr;
  }
  InitializeListHead(&Wrap->ListLink);
  Wrap->Instance = IpInstance;
  Wrap->Packet = Packet;
  Wrap->RxData = {};
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4RxWrapRecycled, Wrap,
                                       &Wrap->RxData.RecycleSignal);
  if (EFI_ERROR(Status)) {
    FreePool(Wrap);
    return nullptr;
  }

  UINT32 Count = Packet->BlockOpNum;
  Status = NetBufferToFragments(Packet, reinterpret_cast<NET_EXTERNAL_FRAGMENT *>(Wrap->RxData.FragmentTable), &Count);
  ASSERT(!EFI_ERROR(Status));
  Wrap->RxData.FragmentCount = Count;
  Wrap->RxData.DataLength = Packet->TotalSize;

  if (!IpInstance->ConfigData.RawData) {
    EFI_IP4_HEADER *Head = Packet->Ip.Ip4;
    ASSERT(Head != nullptr);
    const UINT32 HeadLen = static_cast<UINT32>(Head->HeaderLength) * 4;
    Wrap->RxData.HeaderLength = HeadLen;
    Wrap->RxData.Header = Ip4HeaderSwapOrder(Head);
    Wrap->RxData.OptionsLength = HeadLen - IP4_MIN_HEADLEN;
    Wrap->RxData.Options = HeadLen > IP4_MIN_HEADLEN ? reinterpret_cast<UINT8 *>(Head) + IP4_MIN_HEADLEN : nullptr;
  }
  return Wrap;
}

// Refusals: EFI_NOT_STARTED, EFI_INVALID_PARAMETER (not accepted), EFI_OUT_OF_RESOURCES.
EFI_STATUS Ip4QueueOnInstance(IP4_CHILD_INSTANCE *IpInstance, EFI_IP4_HEADER *Head, NET_BUFFER *Packet,
                              UINT8 *Option, UINT32 OptionLen) {
  if (IpInstance->State != Ip4InstanceConfigured) {
    return EFI_NOT_STARTED;
  }
  if (!Ip4InstanceAccepts(IpInstance, Head, Packet)) {
    return EFI_INVALID_PARAMETER;
  }

  NET_BUFFER *Queued;
  if (IpInstance->ConfigData.RawData && Option != nullptr && OptionLen != 0) {
    // The header goes back in front for this instance only: written into the shared packet it would turn the
    // header every other receiver reads to network order and pile up in front of their data.
    Queued = NetBufferDuplicate(Packet, nullptr, IP4_MAX_HEADLEN);
    if (Queued == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    const EFI_STATUS Status = Ip4WriteHeader(Queued, Head, Option, OptionLen);
    if (EFI_ERROR(Status)) {
      NetBufferRelease(Queued);
      return Status;
    }
  } else {
    Queued = NetBufferClone(Packet);
    if (Queued == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  // Whole seconds, rounded up, in 32 bits as the timeout is.
  const UINT32 Timeout = IpInstance->ConfigData.ReceiveTimeout;
  Ip4FragmentInfoOf(Queued)->RemainingTicks = static_cast<UINT32>(Timeout + 999999u) / 1000000u;
  InsertTailList(&IpInstance->Received, &Queued->ListLink);
  // A child that posts no tokens must not hold the whole link's traffic: the oldest unread datagram goes.
  if (++IpInstance->ReceivedCount > IP4_RECEIVED_QUEUE_MAX) {
    NET_BUFFER *Oldest = NET_LIST_HEAD(&IpInstance->Received, NET_BUFFER, ListLink);
    RemoveEntryList(&Oldest->ListLink);
    IpInstance->ReceivedCount--;
    IpInstance->ReceivedDropped++;
    NetBufferRelease(Oldest);
  }
  return EFI_SUCCESS;
}

// The number of instances of the interface that queued the datagram.
UINTN Ip4QueueOnInterface(IP4_LINK_INTERFACE *IpIf, EFI_IP4_HEADER *Head, NET_BUFFER *Packet, UINT8 *Option,
                          UINT32 OptionLen) {
  // The class found on input holds for the service as a whole, but a destination can mean
  // something else on each interface. It is therefore replaced while this interface's children are
  // asked, and restored for the next interface.
  IP4_FRAGMENT_INFO *Info = Ip4FragmentInfoOf(Packet);
  const INTN SavedClass = Info->CastClass;
  INTN LocalClass;
  if (SavedClass == Ip4CastMulticast || SavedClass == Ip4CastLimitedBroadcast) {
    LocalClass = SavedClass;
  } else if (IpIf->StationAddress == 0) {
    // An interface without an address cannot compare destinations, so what reaches it counts as
    // addressed to it.
    LocalClass = Ip4CastStation;
  } else {
    LocalClass = Ip4ClassifyOnInterface(Ip4HeaderDestination(Head), IpIf);
    if (LocalClass == 0) {
      if (!IpIf->PromiscuousReceive) {
        return 0;
      }
      LocalClass = Ip4CastPromiscuous;
    }
  }

  // Ip4InstanceAccepts reads the class from the packet, so it must be set before the loop.
  Info->CastClass = LocalClass;
  UINTN Queued = 0;
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &IpIf->IpInstances) {
    // A refusal or a lack of memory for one child does not keep the datagram from the others.
    if (!EFI_ERROR(Ip4QueueOnInstance(Ip4InstanceOfAddressLink(Entry), Head, Packet, Option, OptionLen))) {
      Queued++;
    }
  }
  Info->CastClass = SavedClass;
  return Queued;
}

} // namespace

BOOLEAN Ip4InstanceAccepts(IN IP4_CHILD_INSTANCE *IpInstance, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet) {
  ASSERT(IpInstance != nullptr && Head != nullptr && Packet != nullptr);
  const EFI_IP4_CONFIG_DATA *Config = &IpInstance->ConfigData;

  // This setting turns reception off altogether; it is tested first so that it also overrides
  // AcceptPromiscuous.
  if (Config->ReceiveTimeout == MAX_UINT32) {
    return FALSE;
  }
  if (Config->AcceptPromiscuous) {
    return TRUE;
  }

  if (!Config->AcceptAnyProtocol) {
    UINT8 Protocol = Head->Protocol;
    if (Protocol == IP4_PROTO_ICMP && Config->DefaultProtocol != IP4_PROTO_ICMP) {
      // An ICMP error goes to the instance of the protocol it is about; queries are for ICMP instances only.
      UINT8 Type = 0;
      // The IP header is already stripped, so offset 0 is the ICMP type. The range test must
      // precede the table lookup, which the type indexes.
      if (NetBufferCopyOut(Packet, 0, 1, &Type) != 1 || Type > ICMP_TYPE_MAX ||
          Ip4IcmpClassTable[Type] != Ip4IcmpErrorMessage || !Config->AcceptIcmpErrors) {
        return FALSE;
      }
      constexpr UINT32 InnerProtocolAt =
          offsetof(IP4_ICMP_ERROR_HEAD, IpHead) + offsetof(EFI_IP4_HEADER, Protocol);
      // The protocol of the quoted header replaces ICMP in the comparison below. An error about a
      // UDP datagram thus yields 17 and reaches a child whose DefaultProtocol is 17. A message too
      // short to contain that field is refused.
      if (NetBufferCopyOut(Packet, InnerProtocolAt, 1, &Protocol) != 1) {
        return FALSE;
      }
    }
    if (Protocol != Config->DefaultProtocol) {
      return FALSE;
    }
  }

  switch (Ip4FragmentInfoOf(Packet)->CastClass) {
  case Ip4CastPromiscuous:
  case Ip4CastStation:
    return TRUE;
  case Ip4CastMulticast: {
    // A child configured with an address of its own that is still 0 takes multicasts without
    // having joined the group.
    if (!Config->UseDefaultAddress && IpInstance->Interface != nullptr &&
        IpInstance->Interface->StationAddress == 0) {
      return TRUE;
    }
    // Groups are stored in network order while the header is in host order, so the destination is
    // converted once for the comparisons.
    const UINT32 Group = HTONL(Ip4HeaderDestination(Head));
    for (UINT32 Index = 0; Index < IpInstance->GroupCount; Index++) {
      if (IpInstance->Groups[Index] == Group) {
        return TRUE;
      }
    }
    return FALSE;
  }
  case Ip4CastLimitedBroadcast:
  case Ip4CastSubnetBroadcast:
  case Ip4CastClassBroadcast:
    return Config->AcceptBroadcast ? TRUE : FALSE;
  default:
    return FALSE;
  }
}

EFI_STATUS Ip4InstanceDeliver(IN IP4_CHILD_INSTANCE *IpInstance) {
  ASSERT(IpInstance != nullptr && IpInstance->Signature == IP4_PROTOCOL_SIGNATURE);
  while (!IsListEmpty(&IpInstance->Received) && !NetItemMapIsEmpty(&IpInstance->RxTokens)) {
    NET_BUFFER *Packet = NET_LIST_HEAD(&IpInstance->Received, NET_BUFFER, ListLink);
    IP4_RX_WRAP *Wrap;

    if (Packet->RefCnt <= 1 && Packet->Vector->RefCnt <= 1) {
      Wrap = Ip4RxWrapNew(IpInstance, Packet);
      if (Wrap == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      RemoveEntryList(&Packet->ListLink);
      IpInstance->ReceivedCount--;
    } else {
      // Someone else still views the data: this user gets a copy of its own, header included.
      const BOOLEAN RawData = IpInstance->ConfigData.RawData;
      UINT32 HeadSpace = RawData ? 0 : IP4_MAX_HEADLEN;
      if (Packet->TotalSize == 0 && HeadSpace == 0) {
        // A buffer is never allocated empty; without a byte of room a datagram with no payload could never be
        // copied and would hold up this child's queue for good.
        HeadSpace = 1;
      }
      NET_BUFFER *Copy = NetBufferDuplicate(Packet, nullptr, HeadSpace);
      if (Copy == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      if (!RawData) {
        ASSERT(Packet->Ip.Ip4 != nullptr);
        UINT8 *Head = NetBufferAllocateSpace(Copy, IP4_MAX_HEADLEN, TRUE);
        ASSERT(Head != nullptr);
        Copy->Ip.RawData = Head;
        CopyMem(Head, Packet->Ip.Ip4, static_cast<UINTN>(Packet->Ip.Ip4->HeaderLength) * 4);
        NetBufferTrim(Copy, IP4_MAX_HEADLEN, TRUE);
      }
      Wrap = Ip4RxWrapNew(IpInstance, Copy);
      if (Wrap == nullptr) {
        NetBufferRelease(Copy);
        return EFI_OUT_OF_RESOURCES;
      }
      RemoveEntryList(&Packet->ListLink);
      IpInstance->ReceivedCount--;
      NetBufferRelease(Packet);
      Packet = Copy;
    }

    EfiAcquireLock(&IpInstance->RecycleLock);
    InsertHeadList(&IpInstance->Delivered, &Wrap->ListLink);
    EfiReleaseLock(&IpInstance->RecycleLock);

    auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(NetItemMapTakeFirst(&IpInstance->RxTokens, nullptr));
    Token->Status = Ip4FragmentInfoOf(Packet)->DeliveryStatus;
    Token->Packet.RxData = &Wrap->RxData;
    gBS->SignalEvent(Token->Event);
  }
  return EFI_SUCCESS;
}

// Runs when the user signals RecycleSignal. Wrap->Instance must then lead to a live lock and list,
// even if the child is gone; Ip4InstanceHandOffDelivered provides for that. The wrap is freed last
// because it contains the event handle.
VOID EFIAPI Ip4RxWrapRecycled(IN EFI_EVENT Event, IN VOID *Context) {
  (VOID) Event;
  auto *Wrap = static_cast<IP4_RX_WRAP *>(Context);
  ASSERT(Wrap != nullptr);
  IP4_CHILD_INSTANCE *IpInstance = Wrap->Instance;

  EfiAcquireLock(&IpInstance->RecycleLock);
  RemoveEntryList(&Wrap->ListLink);
  EfiReleaseLock(&IpInstance->RecycleLock);

  NetBufferRelease(Wrap->Packet);
  gBS->CloseEvent(Wrap->RxData.RecycleSignal);
  FreePool(Wrap);
}

// Consumes the packet in all cases. Queueing on all interfaces is finished before the first user
// is signalled. EFI_NOT_FOUND means that no child wanted the datagram or could store it.
EFI_STATUS Ip4DeliverToInterfaces(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet,
                                  IN UINT8 *Option OPTIONAL, IN UINT32 OptionLen) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE && Head != nullptr && Packet != nullptr);
  UINTN Queued = 0;
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &IpSb->Interfaces) {
    IP4_LINK_INTERFACE *IpIf = Ip4InterfaceOfEntry(Entry);
    if (IpIf->Configured) {
      Queued += Ip4QueueOnInterface(IpIf, Head, Packet, Option, OptionLen);
    }
  }

  // The queues hold clones from here on.
  NetBufferRelease(Packet);
  if (Queued == 0) {
    return EFI_NOT_FOUND;
  }

  // With the original reference dropped, a datagram queued by a single child can be handed over
  // without a copy.
  NET_LIST_FOR_EACH(Entry, &IpSb->Interfaces) {
    IP4_LINK_INTERFACE *IpIf = Ip4InterfaceOfEntry(Entry);
    if (!IpIf->Configured) {
      continue;
    }
    LIST_ENTRY *Child;
    NET_LIST_FOR_EACH(Child, &IpIf->IpInstances) {
      // The status can be ignored: what could not be delivered stays in the child's queue for the
      // next attempt or until it ages out.
      Ip4InstanceDeliver(Ip4InstanceOfAddressLink(Child));
    }
  }
  return EFI_SUCCESS;
}

//
// The IPsec hook.
//

namespace {

// Room IPsec may add to a datagram: its headers and trailer in the largest case.
inline constexpr UINT32 IP4_IPSEC_OVERHEAD = 54;

// The fragment table is cast between both types, on the way to IPsec and back, so size and field
// positions must agree.
static_assert(sizeof(EFI_IPSEC_FRAGMENT_DATA) == sizeof(NET_EXTERNAL_FRAGMENT) &&
              offsetof(EFI_IPSEC_FRAGMENT_DATA, FragmentLength) == offsetof(NET_EXTERNAL_FRAGMENT, Len) &&
              offsetof(EFI_IPSEC_FRAGMENT_DATA, FragmentBuffer) == offsetof(NET_EXTERNAL_FRAGMENT, Data));

// Found on first use; shared by every service of the driver.
EFI_IPSEC2_PROTOCOL *mIp4IpSec = nullptr;

// Keeps what a packet rebuilt over IPsec's fragments replaced, until that packet dies.
typedef struct {
  EFI_EVENT RecycleSignal; // IPsec's, may be NULL
  NET_BUFFER *Packet;      // the replaced packet
} IP4_IPSEC_WRAP;

// Free routine of a rebuilt packet: it tells IPsec that its fragments are no longer used and
// releases the replaced packet. Packet is null when the replaced packet was left to the caller.
VOID EFIAPI Ip4IpSecRelease(IN VOID *Arg) {
  auto *Wrap = static_cast<IP4_IPSEC_WRAP *>(Arg);
  if (Wrap->RecycleSignal != nullptr) {
    gBS->SignalEvent(Wrap->RecycleSignal);
  }
  if (Wrap->Packet != nullptr) {
    NetBufferRelease(Wrap->Packet);
  }
  FreePool(Wrap);
}

} // namespace

// Runs a datagram through IPsec and swaps in a rebuilt packet if the data changed. Success with
// *Netbuf unchanged means that it may go on as it is. On an error *Netbuf still names the old
// packet, which remains the caller's.
EFI_STATUS Ip4IpSecHook(IN IP4_SERVICE_CONTEXT *IpSb, IN OUT EFI_IP4_HEADER **Head, IN OUT NET_BUFFER **Netbuf,
                        IN OUT UINT8 **Options, IN OUT UINT32 *OptionsLength, IN EFI_IPSEC_TRAFFIC_DIR Direction,
                        IN VOID *Context OPTIONAL) {
  ASSERT(IpSb != nullptr && Head != nullptr && *Head != nullptr && Netbuf != nullptr && *Netbuf != nullptr);
  ASSERT(Options != nullptr && OptionsLength != nullptr);

  if (!Ip4IpSecAvailable) {
    return EFI_SUCCESS;
  }
  if (mIp4IpSec == nullptr) {
    // The status is not needed because the pointer stays null if nothing is found. The search is
    // then repeated for the next datagram, so a protocol installed later is still picked up.
    gBS->LocateProtocol(&gEfiIpSec2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&mIp4IpSec));
    if (mIp4IpSec == nullptr) {
      return EFI_SUCCESS;
    }
  }
  if (mIp4IpSec->DisabledFlag) {
    IpSb->MaxPacketSize = IpSb->BaseMaxPacketSize;
    return EFI_SUCCESS;
  }
  // Computed from the base each time, so the reduction does not add up: a base of 1480 gives 1426
  // on each call.
  IpSb->MaxPacketSize = IpSb->BaseMaxPacketSize - IP4_IPSEC_OVERHEAD;

  NET_BUFFER *Packet = *Netbuf;
  UINT32 FragmentCount = Packet->BlockOpNum;
  auto *FragmentTable =
      static_cast<EFI_IPSEC_FRAGMENT_DATA *>(AllocateZeroPool(sizeof(EFI_IPSEC_FRAGMENT_DATA) * FragmentCount));
  if (FragmentTable == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status =
      NetBufferToFragments(Packet, reinterpret_cast<NET_EXTERNAL_FRAGMENT *>(FragmentTable), &FragmentCount);
  if (EFI_ERROR(Status)) {
    FreePool(FragmentTable);
    return Status;
  }
  // ProcessExt may overwrite both variables. The saved values show whether it did, and the saved
  // pointer is what has to be freed.
  EFI_IPSEC_FRAGMENT_DATA *const OriginalTable = FragmentTable;
  const UINT32 OriginalCount = FragmentCount;

  EFI_EVENT RecycleEvent = nullptr;
  VOID *OptionsBuffer = *Options;
  UINT32 OptionsBufferLength = *OptionsLength;
  EFI_IP4_HEADER *IpHead = *Head;
  // IPsec works on the header in network order. It is swapped back before the status is looked at,
  // since the caller goes on reading it in host order after a failure too.
  Ip4HeaderSwapOrder(IpHead);
  Status = mIp4IpSec->ProcessExt(mIp4IpSec, IpSb->ControllerHandle, IP_VERSION_4, IpHead, &IpHead->Protocol,
                                 &OptionsBuffer, &OptionsBufferLength, &FragmentTable, &FragmentCount, Direction,
                                 &RecycleEvent);
  Ip4HeaderSwapOrder(IpHead);
  if (EFI_ERROR(Status)) {
    FreePool(OriginalTable);
    return Status;
  }
  *Options = static_cast<UINT8 *>(OptionsBuffer);
  *OptionsLength = OptionsBufferLength;
  if (FragmentTable == OriginalTable && FragmentCount == OriginalCount) {
    FreePool(OriginalTable);
    return EFI_SUCCESS;
  }

  // The returned fragments are IPsec's until RecycleEvent is signalled. Our own table goes only once the new
  // packet has taken the descriptors: IPsec may have handed it back with another count.
  auto *ExtFragments = reinterpret_cast<NET_EXTERNAL_FRAGMENT *>(FragmentTable);
  // For a transmit with a wrap, the wrap itself keeps the signal and serves as the new packet's
  // release argument. The signal therefore stays with the wrap when the rebuild fails and is not
  // raised here, unlike on the path below.
  if (Direction == EfiIPsecOutBound && Context != nullptr) {
    auto *TxWrap = static_cast<IP4_TX_WRAP *>(Context);
    TxWrap->RecycleSignal = RecycleEvent;
    NET_BUFFER *Rebuilt =
        NetBufferFromFragments(ExtFragments, FragmentCount, IP4_MAX_HEADLEN, 0, Ip4TxWrapFree, TxWrap);
    FreePool(OriginalTable);
    if (Rebuilt == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // The transmit wrap now dies with the new packet; the old one must not free it a second time.
    NetBufferReleaseKeepExternal(TxWrap->Packet);
    TxWrap->Packet = Rebuilt;
    *Netbuf = Rebuilt;
    return EFI_SUCCESS;
  }

  auto *IpSecWrap = static_cast<IP4_IPSEC_WRAP *>(AllocatePool(sizeof(IP4_IPSEC_WRAP)));
  if (IpSecWrap == nullptr) {
    FreePool(OriginalTable);
    // No packet will carry the signal, so IPsec gets its fragments back right away.
    if (RecycleEvent != nullptr) {
      gBS->SignalEvent(RecycleEvent);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  IpSecWrap->RecycleSignal = RecycleEvent;
  IpSecWrap->Packet = Packet;
  NET_BUFFER *Rebuilt =
      NetBufferFromFragments(ExtFragments, FragmentCount, IP4_MAX_HEADLEN, 0, Ip4IpSecRelease, IpSecWrap);
  FreePool(OriginalTable);
  // Without a packet the release routine will not run, so its work is done by hand, except that
  // the old packet is left to the caller.
  if (Rebuilt == nullptr) {
    if (RecycleEvent != nullptr) {
      gBS->SignalEvent(RecycleEvent);
    }
    FreePool(IpSecWrap);
    return EFI_OUT_OF_RESOURCES;
  }

  // If the header came back as zeros, none is written and *Head is left alone; Ip4InputFrame
  // recognises the tunnel case by that.
  if (Direction == EfiIPsecInBound && !IsZeroBuffer(IpHead, IP4_MIN_HEADLEN)) {
    // Transport mode: the datagram keeps its (rewritten) header, recorded in front of the clear data.
    Status = Ip4WriteHeader(Rebuilt, IpHead, *Options, *OptionsLength);
    if (EFI_ERROR(Status)) {
      // The old packet is still the caller's.
      IpSecWrap->Packet = nullptr;
      NetBufferRelease(Rebuilt);
      return Status;
    }
    // Ip4WriteHeader leaves the header in network order. It is turned back and trimmed off, so
    // that the packet looks like one that has passed Ip4InputCheck.
    EFI_IP4_HEADER *NewHead = Ip4HeaderSwapOrder(Rebuilt->Ip.Ip4);
    const UINT32 HeadLen = static_cast<UINT32>(NewHead->HeaderLength) * 4;
    NetBufferTrim(Rebuilt, HeadLen, TRUE);
    // The new packet has no record of its own yet, and delivery depends on the cast class.
    CopyMem(Ip4FragmentInfoOf(Rebuilt), Ip4FragmentInfoOf(Packet), sizeof(IP4_FRAGMENT_INFO));
    *Head = NewHead;
    *OptionsLength = HeadLen - IP4_MIN_HEADLEN;
    *Options = HeadLen > IP4_MIN_HEADLEN ? reinterpret_cast<UINT8 *>(NewHead) + IP4_MIN_HEADLEN : nullptr;
  }
  *Netbuf = Rebuilt;
  // The old packet now belongs to the rebuilt one and goes with it, so the caller may release only
  // the new one.
  return EFI_SUCCESS;
}

// Undoes a replacement for a caller that goes on with the old packet: clearing the pointer keeps
// Ip4IpSecRelease from releasing that packet, while IPsec's signal is still raised.
VOID Ip4IpSecGiveBack(IN NET_BUFFER *Replacement) {
  ASSERT(Replacement != nullptr && Replacement->Vector->Free == Ip4IpSecRelease);
  // The test repeats the assertion for builds without assertions, where FreeArg of another packet
  // would be read as the wrong type.
  if (Replacement->Vector->Free == Ip4IpSecRelease) {
    static_cast<IP4_IPSEC_WRAP *>(Replacement->Vector->FreeArg)->Packet = nullptr;
  }
  NetBufferRelease(Replacement);
}
