// IGMPv2 with the IGMPv1 fallback: the service's group list, the MNP filter behind it, reports, leaves, the
// query answers and their one-second timer.
#include "Ip4Igmp.h"

#include "Ip4AddressRules.h"
#include "Ip4Driver.h"
#include "Ip4If.h"
#include "Ip4Impl.h"
#include "Ip4Input.h"
#include "Ip4Output.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>

namespace {

// Keeps one counted list of joined multicast groups per IP service and speaks IGMP for it.
// Children share an entry per address, so a group is set up on the first join and torn down on the
// last leave. Queries arm DelayTime on matching groups, the tick counts it down and sends the
// report, and a report heard from another member disarms it. V1RouterPresentTicks, set by a query
// and run down by the tick, selects between version 1 and version 2 behaviour. Ip4IgmpStart has to
// come first, since it initialises the list that the others walk.
inline constexpr UINT8 IP4_PROTO_IGMP = 2;

// Router Alert (RFC 2113): routers must look at these datagrams even though they are not addressed to them.
inline constexpr UINT8 IGMP_ROUTER_ALERT[4] = {0x94, 0x04, 0x00, 0x00};

// Builds one IGMP message and passes it to the IP output path. On success the packet belongs to
// the output, which gives it up through Ip4LinkFreePacketOnSent; on an error it is still owned
// here and must be released.
EFI_STATUS Ip4IgmpSend(IP4_SERVICE_CONTEXT *IpSb, IP4_ADDR Dst, UINT8 Type, IP4_ADDR Group) {
  NET_BUFFER *Packet = NetBufferAllocate(IP4_MAX_HEADLEN + sizeof(IGMP_HEAD));
  if (Packet == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Headroom for the largest IP header with options, so that it can be put in front of the message
  // without moving the message.
  NetBufferReserve(Packet, IP4_MAX_HEADLEN);
  UINT8 *Space = NetBufferAllocateSpace(Packet, sizeof(IGMP_HEAD), FALSE);
  if (Space == nullptr) {
    NetBufferRelease(Packet);
    return EFI_OUT_OF_RESOURCES;
  }
  IGMP_HEAD Igmp = {};
  Igmp.Type = Type;
  Igmp.MaxRespTime = 0;
  Igmp.Checksum = 0;
  Igmp.Group = HTONL(Group);
  Igmp.Checksum = static_cast<UINT16>(~NetBlockChecksum(reinterpret_cast<UINT8 *>(&Igmp), sizeof(Igmp)));
  CopyMem(Space, &Igmp, sizeof(Igmp));

  EFI_IP4_HEADER Head = {};
  Head.TypeOfService = 0;
  Head.Protocol = IP4_PROTO_IGMP;
  // A time to live of 1 keeps the message on the local link.
  Head.TimeToLive = 1;
  Head.Fragmentation = 0;
  Ip4SetHeaderAddress(Head.DestinationAddress, Dst);
  Ip4SetHeaderAddress(Head.SourceAddress, 0);

  UINT8 Option[sizeof(IGMP_ROUTER_ALERT)];
  CopyMem(Option, IGMP_ROUTER_ALERT, sizeof(Option));
  const EFI_STATUS Status =
      Ip4OutputDatagram(IpSb, nullptr, Packet, &Head, Option, sizeof(Option), 0, Ip4LinkFreePacketOnSent, nullptr);
  if (EFI_ERROR(Status)) {
    NetBufferRelease(Packet);
  }
  return Status;
}

// The report goes to the group's own address, where the other members hear it and can drop theirs.
EFI_STATUS Ip4IgmpSendReport(IP4_SERVICE_CONTEXT *IpSb, IP4_IGMP_GROUP *Group) {
  const UINT8 Type = IpSb->IgmpState.V1RouterPresentTicks == 0 ? IGMP_V2_MEMBERSHIP_REPORT : IGMP_V1_MEMBERSHIP_REPORT;
  return Ip4IgmpSend(IpSb, Group->MulticastAddress, Type, Group->MulticastAddress);
}

} // namespace

EFI_STATUS Ip4IgmpStart(IN OUT IP4_SERVICE_CONTEXT *IpSb) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  IGMP_SERVICE_DATA *IgmpCtrl = &IpSb->IgmpState;
  IgmpCtrl->V1RouterPresentTicks = 0;
  InitializeListHead(&IgmpCtrl->GroupList);

  auto *Group = static_cast<IP4_IGMP_GROUP *>(AllocateZeroPool(sizeof(IP4_IGMP_GROUP)));
  if (Group == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Group->RefCnt = 1;
  Group->MulticastAddress = IP4_ALLSYSTEM_ADDRESS;
  Group->DelayTime = 0;
  Group->ReportedByThisHost = FALSE;

  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = IpSb->ManagedNetwork;
  EFI_STATUS Status = Ip4MulticastToMac(Mnp, IP4_ALLSYSTEM_ADDRESS, &Group->MulticastMac);
  if (EFI_ERROR(Status)) {
    FreePool(Group);
    return Status;
  }
  Status = Mnp->Groups(Mnp, TRUE, &Group->MulticastMac);
  // EFI_ALREADY_STARTED means the filter already accepts this MAC, which is the state wanted here.
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    FreePool(Group);
    return Status;
  }
  InsertHeadList(&IgmpCtrl->GroupList, &Group->ListLink);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4IgmpJoin(IN IP4_CHILD_INSTANCE *IpInstance, IN IP4_ADDR Address) {
  ASSERT(IpInstance != nullptr && IpInstance->Signature == IP4_PROTOCOL_SIGNATURE);
  IP4_SERVICE_CONTEXT *IpSb = IpInstance->Service;
  IGMP_SERVICE_DATA *IgmpCtrl = &IpSb->IgmpState;

  IP4_IGMP_GROUP *Group = Ip4IgmpFindGroup(IgmpCtrl, Address);
  if (Group != nullptr) {
    // The link already receives this group, so a further join sends nothing and leaves the filter
    // alone.
    Group->RefCnt++;
    return EFI_SUCCESS;
  }

  Group = static_cast<IP4_IGMP_GROUP *>(AllocateZeroPool(sizeof(IP4_IGMP_GROUP)));
  if (Group == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Group->RefCnt = 1;
  Group->MulticastAddress = Address;
  // The tick repeats the unsolicited report once, in case the first one was lost.
  Group->DelayTime = IGMP_UNSOLICIATED_REPORT;
  Group->ReportedByThisHost = TRUE;

  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = IpSb->ManagedNetwork;
  EFI_STATUS Status = Ip4MulticastToMac(Mnp, Address, &Group->MulticastMac);
  // The entry is listed only after the MAC mapping, the report and the filter have all succeeded.
  // A failed join therefore leaves nothing behind for the tick to report.
  if (!EFI_ERROR(Status)) {
    Status = Ip4IgmpSendReport(IpSb, Group);
  }
  if (!EFI_ERROR(Status)) {
    Status = Mnp->Groups(Mnp, TRUE, &Group->MulticastMac);
    if (Status == EFI_ALREADY_STARTED) {
      Status = EFI_SUCCESS;
    }
  }
  if (EFI_ERROR(Status)) {
    FreePool(Group);
    return Status;
  }
  InsertHeadList(&IgmpCtrl->GroupList, &Group->ListLink);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4IgmpLeave(IN IP4_CHILD_INSTANCE *IpInstance, IN IP4_ADDR Address) {
  ASSERT(IpInstance != nullptr && IpInstance->Signature == IP4_PROTOCOL_SIGNATURE);
  IP4_SERVICE_CONTEXT *IpSb = IpInstance->Service;
  IGMP_SERVICE_DATA *IgmpCtrl = &IpSb->IgmpState;

  IP4_IGMP_GROUP *Group = Ip4IgmpFindGroup(IgmpCtrl, Address);
  if (Group == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (--Group->RefCnt > 0) {
    return EFI_SUCCESS;
  }

  // Groups can share a multicast MAC; the filter entry stays while any of them remains.
  BOOLEAN MacShared = FALSE;
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &IgmpCtrl->GroupList) {
    IP4_IGMP_GROUP *Other = NET_LIST_USER_STRUCT(Entry, IP4_IGMP_GROUP, ListLink);
    if (Other != Group && CompareMem(&Other->MulticastMac, &Group->MulticastMac, sizeof(EFI_MAC_ADDRESS)) == 0) {
      MacShared = TRUE;
      break;
    }
  }
  if (!MacShared) {
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = IpSb->ManagedNetwork;
    const EFI_STATUS Status = Mnp->Groups(Mnp, FALSE, &Group->MulticastMac);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
      return Status;
    }
  }

  // An IGMPv1 router would not understand a leave; and when another member reported last, it still answers.
  if (Group->ReportedByThisHost && IgmpCtrl->V1RouterPresentTicks == 0) {
    // The result is dropped on purpose of order: the filter is already settled, and membership
    // ends here even if the message cannot be sent.
    Ip4IgmpSend(IpSb, IP4_ALLROUTER_ADDRESS, IGMP_LEAVE_GROUP, Group->MulticastAddress);
  }
  RemoveEntryList(&Group->ListLink);
  FreePool(Group);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4IgmpInput(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE && Packet != nullptr);
  (VOID) Head;
  IGMP_SERVICE_DATA *IgmpCtrl = &IpSb->IgmpState;

  IGMP_HEAD Igmp;
  // Adding a correct message to its stored complement gives 0xFFFF, as 0xF6FB + 0x0904 does. The
  // sum covers the whole packet, so a message longer than the 8-byte header is checked in full.
  if (Packet->TotalSize < sizeof(Igmp) || NetBufferChecksum(Packet) != 0xFFFF) {
    NetBufferRelease(Packet);
    return EFI_INVALID_PARAMETER;
  }
  NetBufferCopyOut(Packet, 0, sizeof(Igmp), reinterpret_cast<UINT8 *>(&Igmp));
  const IP4_ADDR Address = NTOHL(Igmp.Group);

  switch (Igmp.Type) {
  case IGMP_V1_MEMBERSHIP_REPORT:
  case IGMP_V2_MEMBERSHIP_REPORT: {
    IP4_IGMP_GROUP *Group = Ip4IgmpFindGroup(IgmpCtrl, Address);
    // One member's report answers for the whole link, so the pending one is dropped, and the
    // cleared flag makes a later leave silent. With nothing pending the entry keeps its state.
    if (Group != nullptr && Group->DelayTime > 0) {
      Group->DelayTime = 0;
      Group->ReportedByThisHost = FALSE;
    }
    break;
  }
  case IGMP_MEMBERSHIP_QUERY: {
    INTN MaxResp = Igmp.MaxRespTime;
    // A zero response time marks a version 1 query. It restarts the 400-second assumption and is
    // answered as if it had asked for 100 tenths, which is 10 seconds.
    if (MaxResp == 0) {
      IgmpCtrl->V1RouterPresentTicks = IGMP_V1ROUTER_PRESENT;
      MaxResp = IGMP_DEFAULT_MAX_RESPONSE;
    }
    const INTN Seconds = MaxResp / 10;
    if (Address == IP4_ALLSYSTEM_ADDRESS) {
      break;
    }
    LIST_ENTRY *Entry;
    NET_LIST_FOR_EACH(Entry, &IgmpCtrl->GroupList) {
      IP4_IGMP_GROUP *Group = NET_LIST_USER_STRUCT(Entry, IP4_IGMP_GROUP, ListLink);
      // A zero group address is a general query and matches each entry; any other address selects
      // just its own group.
      if (Address != 0 && Address != Group->MulticastAddress) {
        continue;
      }
      // A delay that is already short enough stays: with Seconds at 10, a pending 3 remains 3. A
      // response time of 5 tenths gives 0 seconds and is raised to 1, because 0 would mean that no
      // report is pending.
      if (Group->DelayTime == 0 || Group->DelayTime > Seconds) {
        Group->DelayTime = Seconds > 0 ? Seconds : 1;
      }
    }
    break;
  }
  default:
    break;
  }
  NetBufferRelease(Packet);
  return EFI_SUCCESS;
}

VOID Ip4IgmpTick(IN IP4_SERVICE_CONTEXT *IpSb) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  IGMP_SERVICE_DATA *IgmpCtrl = &IpSb->IgmpState;
  if (IgmpCtrl->V1RouterPresentTicks > 0) {
    IgmpCtrl->V1RouterPresentTicks--;
  }
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &IgmpCtrl->GroupList) {
    IP4_IGMP_GROUP *Group = NET_LIST_USER_STRUCT(Entry, IP4_IGMP_GROUP, ListLink);
    ASSERT(Group->DelayTime >= 0);
    // The report leaves on the tick that takes the delay from 1 to 0, so a delay of 10 lasts ten
    // ticks. An entry at 0 is idle until a query arms it again.
    if (Group->DelayTime > 0 && --Group->DelayTime == 0) {
      Ip4IgmpSendReport(IpSb, Group);
      Group->ReportedByThisHost = TRUE;
    }
  }
}

IP4_ADDR *Ip4GroupListAppend(IN IP4_ADDR *Source OPTIONAL, IN UINT32 Count, IN IP4_ADDR Addr) {
  // Count is widened before the 1 is added, so the addition cannot wrap in 32 bits.
  auto *Groups = static_cast<IP4_ADDR *>(AllocatePool(sizeof(IP4_ADDR) * (static_cast<UINTN>(Count) + 1)));
  if (Groups == nullptr) {
    return nullptr;
  }
  if (Count > 0) {
    ASSERT(Source != nullptr);
    CopyMem(Groups, Source, sizeof(IP4_ADDR) * Count);
  }
  Groups[Count] = Addr;
  return Groups;
}

UINT32 Ip4GroupListRemove(IN OUT IP4_ADDR *Groups OPTIONAL, IN UINT32 Count, IN IP4_ADDR Addr) {
  if (Groups == nullptr || Count == 0) {
    return 0;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Groups[Index] == Addr) {
      // Removing A from {A, B, C} leaves {B, C, C} and returns 2. The array is not shrunk, and the
      // slot past the new count is stale.
      for (UINT32 Later = Index + 1; Later < Count; Later++) {
        Groups[Later - 1] = Groups[Later];
      }
      return Count - 1;
    }
  }
  return Count;
}
