// The input path: header checks of every frame from the default interface, reassembly of fragments in the
// service's 31-bucket table, the inbound IPsec hook, the dispatch by protocol and the per-second ageing of
// reassembly entries, received queues and transmit tokens.
#include "Ip4Input.h"

#include "Ip4AddressRules.h"
#include "Ip4Driver.h"
#include "Ip4Icmp.h"
#include "Ip4Igmp.h"
#include "Ip4Impl.h"
#include "Ip4Option.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>

namespace {

inline constexpr UINT8 IP4_PROTO_ICMP = 1;
inline constexpr UINT8 IP4_PROTO_IGMP = 2;

IP4_REASSEMBLY *Ip4ReassemblyCreate(IP4_ADDR Destination, IP4_ADDR Source, UINT16 Identification, UINT8 Protocol) {
  auto *Assemble = static_cast<IP4_REASSEMBLY *>(AllocatePool(sizeof(IP4_REASSEMBLY)));
  if (Assemble == nullptr) {
    return nullptr;
  }
  InitializeListHead(&Assemble->ListLink);
  InitializeListHead(&Assemble->FragmentList);
  Assemble->Destination = Destination;
  Assemble->Source = Source;
  Assemble->Identification = Identification;
  Assemble->Protocol = Protocol;
  Assemble->ExpectedLength = 0;
  Assemble->ReceivedLength = 0;
  Assemble->Head = nullptr;
  Assemble->Info = nullptr;
  Assemble->RemainingTicks = IP4_FRAGMENT_LIFE;
  return Assemble;
}

// The entry must already be out of its bucket.
VOID Ip4ReassemblyDiscard(IP4_REASSEMBLY *Assemble) {
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  NET_LIST_FOR_EACH_SAFE(Entry, Next, &Assemble->FragmentList) {
    NET_BUFFER *Fragment = NET_LIST_USER_STRUCT(Entry, NET_BUFFER, ListLink);
    RemoveEntryList(Entry);
    NetBufferRelease(Fragment);
  }
  FreePool(Assemble);
}

// The release routine of a reassembled datagram: its fragments go with it.
VOID EFIAPI Ip4ReassemblyRelease(IN VOID *Arg) { Ip4ReassemblyDiscard(static_cast<IP4_REASSEMBLY *>(Arg)); }

// The new range must overlap the fragment's.
VOID Ip4FragmentClip(NET_BUFFER *Packet, INTN Start, INTN End) {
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
  const UINT32 HeadLen = static_cast<UINT32>(Head->HeaderLength) * 4;
  *OptionLen = HeadLen > IP4_MIN_HEADLEN ? HeadLen - IP4_MIN_HEADLEN : 0;
  *Option = *OptionLen != 0 ? reinterpret_cast<UINT8 *>(Head) + IP4_MIN_HEADLEN : nullptr;
}

// The header is read and converted in place, so it must be the packet's first Len bytes in one block: a frame
// always is, a packet rebuilt by IPsec need not be.
BOOLEAN Ip4HeaderInFirstBlock(NET_BUFFER *Nbuf, EFI_IP4_HEADER *Head, UINT32 Len) {
  UINT32 Block = 0;
  auto *First = reinterpret_cast<UINT8 *>(Head);
  return NetBufferByteAt(Nbuf, 0, &Block) == First &&
         static_cast<UINTN>(Nbuf->BlockOp[Block].Tail - First) >= Len;
}

} // namespace

VOID Ip4ReassemblyTableInit(IN OUT IP4_REASSEMBLY_TABLE *Table) {
  ASSERT(Table != nullptr);
  for (UINTN Index = 0; Index < IP4_REASSEMBLY_BUCKETS; Index++) {
    InitializeListHead(&Table->Bucket[Index]);
  }
}

VOID Ip4ReassemblyTableFlush(IN OUT IP4_REASSEMBLY_TABLE *Table) {
  ASSERT(Table != nullptr);
  for (UINTN Index = 0; Index < IP4_REASSEMBLY_BUCKETS; Index++) {
    LIST_ENTRY *Entry;
    LIST_ENTRY *Next;
    NET_LIST_FOR_EACH_SAFE(Entry, Next, &Table->Bucket[Index]) {
      IP4_REASSEMBLY *Assemble = NET_LIST_USER_STRUCT(Entry, IP4_REASSEMBLY, ListLink);
      RemoveEntryList(Entry);
      Ip4ReassemblyDiscard(Assemble);
    }
  }
}

NET_BUFFER *Ip4ReassemblyInsert(IN OUT IP4_REASSEMBLY_TABLE *Table, IN NET_BUFFER *Packet) {
  ASSERT(Table != nullptr && Packet != nullptr && Packet->Ip.Ip4 != nullptr);
  EFI_IP4_HEADER *Head = Packet->Ip.Ip4;
  IP4_FRAGMENT_INFO *This = Ip4FragmentInfoOf(Packet);
  const IP4_ADDR Destination = Ip4HeaderDestination(Head);
  const IP4_ADDR Source = Ip4HeaderSource(Head);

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
  if (Assemble == nullptr) {
    Assemble = Ip4ReassemblyCreate(Destination, Source, Head->Identification, Head->Protocol);
    if (Assemble == nullptr) {
      NetBufferRelease(Packet);
      return nullptr;
    }
    InsertHeadList(Bucket, &Assemble->ListLink);
  }

  // The fragment goes before the first one that starts after it.
  LIST_ENTRY *Position;
  for (Position = Assemble->FragmentList.ForwardLink; Position != &Assemble->FragmentList;
       Position = Position->ForwardLink) {
    if (Ip4FragmentInfoOf(NET_LIST_USER_STRUCT(Position, NET_BUFFER, ListLink))->Start > This->Start) {
      break;
    }
  }

  if (Position->BackLink != &Assemble->FragmentList) {
    IP4_FRAGMENT_INFO *Prev = Ip4FragmentInfoOf(NET_LIST_USER_STRUCT(Position->BackLink, NET_BUFFER, ListLink));
    if (Prev->End > This->Start) {
      if (Prev->End >= This->End) {
        NetBufferRelease(Packet);
        return nullptr;
      }
      Ip4FragmentClip(Packet, Prev->End, This->End);
    }
  }

  NetListInsertBefore(Position, &Packet->ListLink);

  // Fragments the new one covers go; the first that reaches past it clips it, or swallows it.
  LIST_ENTRY *Next;
  for (Entry = Packet->ListLink.ForwardLink; Entry != &Assemble->FragmentList; Entry = Next) {
    Next = Entry->ForwardLink;
    NET_BUFFER *Fragment = NET_LIST_USER_STRUCT(Entry, NET_BUFFER, ListLink);
    IP4_FRAGMENT_INFO *Info = Ip4FragmentInfoOf(Fragment);
    if (Info->End <= This->End) {
      RemoveEntryList(Entry);
      Assemble->ReceivedLength -= Info->Length;
      NetBufferRelease(Fragment);
      continue;
    }
    if (Info->Start < This->End) {
      if (Info->Start == This->Start) {
        RemoveEntryList(&Packet->ListLink);
        NetBufferRelease(Packet);
        return nullptr;
      }
      Ip4FragmentClip(Packet, This->Start, Info->Start);
    }
    break;
  }

  Assemble->ReceivedLength += This->Length;
  if (This->Start == 0) {
    Assemble->Head = Head;
    Assemble->Info = This;
  }
  if ((Head->Fragmentation & IP4_HEAD_MF_MASK) == 0 && Assemble->ExpectedLength == 0) {
    Assemble->ExpectedLength = This->End;
  }
  if (Assemble->ExpectedLength == 0 || Assemble->ReceivedLength < Assemble->ExpectedLength) {
    return nullptr;
  }

  RemoveEntryList(&Assemble->ListLink);
  NET_BUFFER *Last = NET_LIST_TAIL(&Assemble->FragmentList, NET_BUFFER, ListLink);
  if (Ip4FragmentInfoOf(Last)->End != Assemble->ExpectedLength) {
    Ip4ReassemblyDiscard(Assemble);
    return nullptr;
  }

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

  if (Nbuf->TotalSize < IP4_MIN_HEADLEN || !Ip4HeaderInFirstBlock(Nbuf, Head, IP4_MIN_HEADLEN)) {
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
  if (!Ip4HeaderInFirstBlock(Nbuf, Head, HeadLen)) {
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

  if (Info->CastClass == 0 || Info->End > static_cast<INTN>(IP4_MAX_PACKET_SIZE)) {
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
  if ((Head->Fragmentation & IP4_HEAD_DF_MASK) != 0 || (MoreFragments && Info->Length % 8 != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  *Packet = Ip4ReassemblyInsert(&IpSb->ReassemblyTable, Nbuf);
  return *Packet != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

VOID Ip4InputFrame(IN IP4_CHILD_INSTANCE *Instance OPTIONAL, IN NET_BUFFER *Packet OPTIONAL, IN EFI_STATUS IoStatus,
                   IN UINT32 LinkFlag, IN VOID *Context OPTIONAL) {
  auto *IpSb = static_cast<IP4_SERVICE_CONTEXT *>(Context);
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);

  if (EFI_ERROR(IoStatus) || IpSb->State == Ip4ServiceDestroying) {
    if (Packet != nullptr) {
      NetBufferRelease(Packet);
    }
    return;
  }

  if (Packet != nullptr) {
    auto *Head = reinterpret_cast<EFI_IP4_HEADER *>(NetBufferByteAt(Packet, 0, nullptr));
    if (Head == nullptr) {
      goto Restart;
    }
    UINT8 *Option;
    UINT32 OptionLen;
    Ip4HeaderOptions(Head, &Option, &OptionLen);
    if (EFI_ERROR(Ip4InputCheck(IpSb, &Packet, Head, Option, OptionLen, LinkFlag))) {
      goto Restart;
    }
    // A reassembled datagram goes on with the header and options of its first fragment.
    Head = Packet->Ip.Ip4;
    Ip4HeaderOptions(Head, &Option, &OptionLen);

    if (EFI_ERROR(Ip4IpSecHook(IpSb, &Head, &Packet, &Option, &OptionLen, EfiIPsecInBound, nullptr))) {
      goto Restart;
    }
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
    Packet = nullptr;
    NetDispatchDpc();
  }

Restart:
  Ip4LinkStartReceive(IpSb->DefaultInterface, nullptr, Ip4InputFrame, IpSb);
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
        RemoveEntryList(Entry);
        Ip4ReassemblyDiscard(Assemble);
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
        NetBufferRelease(Queued);
      }
    }
    NetItemMapForEach(&IpInstance->TxTokens, Ip4TxLifeTick, nullptr);
  }
}
