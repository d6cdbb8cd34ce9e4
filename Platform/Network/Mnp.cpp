// The managed network protocol: any number of children share one controller's SNP. A service per controller
// owns the SNP (opened by driver), receives every frame once and hands it to every configured child whose
// filter accepts it; children transmit through it.
//
// All state is touched at TPL_CALLBACK. Completions are signalled through the caller's events (which notify at
// TPL_NOTIFY and typically queue DPCs); Cancel, Configure(NULL), Poll and the background poll dispatch the DPC
// queue after signalling, so that cancelled tokens have completed when they return.
#include "NetworkInternal.h"

#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

constexpr UINT32 MNP_SERVICE_SIGNATURE = 0x53504E4D;  // "MNPS"
constexpr UINT32 MNP_INSTANCE_SIGNATURE = 0x49504E4D; // "MNPI"
// Background polling and queue ageing step: 10 ms in 100 ns units (the same step in microseconds below).
constexpr UINT64 MNP_POLL_PERIOD = 100000;
constexpr UINT64 MNP_POLL_PERIOD_US = 10000;
// Frames per poll, so that a flood cannot hold the caller for ever.
constexpr UINTN MNP_POLL_BUDGET = 64;

// One per controller, created by MnpDriverStart and freed by MnpServiceFree. A received frame
// travels from Snp through MnpReceiveFrames and MnpDeliverFrame into the Received list of each
// matching child. MnpInstanceDeliver then moves it to Delivered, where it stays until the user
// signals its recycle event.
struct MNP_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE Controller;
  EFI_HANDLE Agent;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  // 0 means the controller is untagged. Any other value makes the receive path drop frames without
  // this tag and the transmit path insert it.
  UINT16 VlanId;
  LIST_ENTRY Children;
  UINTN ChildCount;
  LIST_ENTRY Groups;    // MNP_GROUP, one per multicast MAC any child joined
  LIST_ENTRY Delivered; // MNP_RX_WRAP handed to users and not recycled yet
  EFI_EVENT PollTimer;
  BOOLEAN TimerRunning;
  // Set once the SNP is up, also when MnpDriverStart found it initialized already. It decides
  // whether MnpServiceFree shuts the SNP down and stops it.
  BOOLEAN StartedSnp;
};

struct MNP_GROUP {
  LIST_ENTRY Link;
  EFI_MAC_ADDRESS Mac;
  UINTN RefCnt; // children that joined it
};

// Ties one child to one shared MNP_GROUP. A child holds at most one of these per MAC, so each
// accounts for exactly one count in the group's RefCnt.
struct MNP_INSTANCE_GROUP {
  LIST_ENTRY Link;
  MNP_GROUP *Group;
};

struct MNP_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;
  MNP_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_MANAGED_NETWORK_PROTOCOL Protocol;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  BOOLEAN Configured;
  // Set while MnpDestroyChild is at work, so that a nested call for the same child returns at
  // once. Cleared again if the protocol cannot be uninstalled.
  BOOLEAN Destroyed;
  LIST_ENTRY RxTokens; // MNP_TOKEN_ENTRY, oldest first
  LIST_ENTRY Received; // MNP_RX_WRAP waiting for a token
  UINTN ReceivedCount;
  LIST_ENTRY Groups; // MNP_INSTANCE_GROUP
};

struct MNP_TOKEN_ENTRY {
  LIST_ENTRY Link;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;
};

// One received frame, shared by every child it was delivered to.
struct MNP_PACKET {
  // One reference for each MNP_RX_WRAP pointing here, plus one held by MnpReceiveFrames while it
  // hands the frame out.
  UINTN RefCnt;
  UINT8 Data[NET_ETHER_MAX_FRAME];
};

// One child's view of a received frame. It sits in exactly one list at a time, first the child's
// Received and then the service's Delivered, so the single Link serves both. RxData points into
// Packet, which must therefore outlive the wrap.
struct MNP_RX_WRAP {
  LIST_ENTRY Link;
  MNP_PACKET *Packet;
  BOOLEAN HasTimeout;
  UINT64 TimeoutLeft; // microseconds
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData;
};

VOID MnpPacketRelease(MNP_PACKET *Packet) {
  if (--Packet->RefCnt == 0) {
    FreePool(Packet);
  }
}

// Frees a wrap with its event and its share of the packet. The caller must have taken it off its
// list first, since Link is not touched here.
VOID MnpWrapFree(MNP_RX_WRAP *Wrap) {
  gBS->CloseEvent(Wrap->RxData.RecycleEvent);
  MnpPacketRelease(Wrap->Packet);
  FreePool(Wrap);
}

// The user gave the frame back.
VOID EFIAPI MnpRecycleNotify(IN EFI_EVENT Event, IN VOID *Context) {
  MNP_RX_WRAP *Wrap = static_cast<MNP_RX_WRAP *>(Context);
  // Works without knowing which list holds the wrap. The user only learns of RecycleEvent through
  // the token, and by then MnpInstanceDeliver has moved the wrap to Delivered, so no ReceivedCount
  // needs adjusting.
  RemoveEntryList(&Wrap->Link);
  MnpWrapFree(Wrap);
}

MNP_INSTANCE *MnpInstanceFromProtocol(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  MNP_INSTANCE *Instance = BASE_CR(This, MNP_INSTANCE, Protocol);
  return Instance->Signature == MNP_INSTANCE_SIGNATURE ? Instance : nullptr;
}

// Drops frames still waiting for a token. Frames already handed to the user are on the service's
// Delivered list and stay valid until they are recycled.
VOID MnpFlushReceived(MNP_INSTANCE *Instance) {
  while (!IsListEmpty(&Instance->Received)) {
    MNP_RX_WRAP *Wrap = BASE_CR(GetFirstNode(&Instance->Received), MNP_RX_WRAP, Link);
    RemoveEntryList(&Wrap->Link);
    MnpWrapFree(Wrap);
  }
  Instance->ReceivedCount = 0;
}

// Completes Token (or every receive token when it is NULL) with EFI_ABORTED. EFI_NOT_FOUND when none matched.
EFI_STATUS MnpCancelTokens(MNP_INSTANCE *Instance, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  EFI_STATUS Status = Token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  LIST_ENTRY *Entry = GetFirstNode(&Instance->RxTokens);
  while (Entry != &Instance->RxTokens) {
    MNP_TOKEN_ENTRY *Pending = BASE_CR(Entry, MNP_TOKEN_ENTRY, Link);
    Entry = GetNextNode(&Instance->RxTokens, Entry);
    if (Token != nullptr && Pending->Token != Token) {
      continue;
    }
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Done = Pending->Token;
    // The entry is unlinked and freed before the event is signalled, so a notify function that
    // queues the same token again is not refused by MnpTokenQueued.
    RemoveEntryList(&Pending->Link);
    FreePool(Pending);
    Done->Status = EFI_ABORTED;
    // The notify may queue more work or cancel again: walk from the start next time round.
    gBS->SignalEvent(Done->Event);
    Status = EFI_SUCCESS;
    if (Token != nullptr) {
      break;
    }
    Entry = GetFirstNode(&Instance->RxTokens);
  }
  return Status;
}

// Compares token addresses, not contents. MnpReceive and MnpTransmit both use it to refuse a token
// that is still waiting for a frame, because completing it twice would overwrite its Status and
// Packet.
BOOLEAN MnpTokenQueued(MNP_INSTANCE *Instance, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  for (LIST_ENTRY *Entry = GetFirstNode(&Instance->RxTokens); Entry != &Instance->RxTokens;
       Entry = GetNextNode(&Instance->RxTokens, Entry)) {
    if (BASE_CR(Entry, MNP_TOKEN_ENTRY, Link)->Token == Token) {
      return TRUE;
    }
  }
  return FALSE;
}

// Pairs queued frames with queued tokens, oldest with oldest.
VOID MnpInstanceDeliver(MNP_INSTANCE *Instance) {
  MNP_SERVICE *Service = Instance->Service;
  // Both list heads are read afresh on each pass, because the event signalled at the end of the
  // last one may have led to tokens being added or cancelled. With 3 frames and 2 tokens, two
  // pairs complete and one frame stays queued.
  while (!IsListEmpty(&Instance->RxTokens) && !IsListEmpty(&Instance->Received)) {
    MNP_TOKEN_ENTRY *Pending = BASE_CR(GetFirstNode(&Instance->RxTokens), MNP_TOKEN_ENTRY, Link);
    MNP_RX_WRAP *Wrap = BASE_CR(GetFirstNode(&Instance->Received), MNP_RX_WRAP, Link);
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Pending->Token;
    RemoveEntryList(&Pending->Link);
    FreePool(Pending);
    RemoveEntryList(&Wrap->Link);
    Instance->ReceivedCount--;
    // The wrap has to be on Delivered before the event is signalled: the user may recycle it
    // straight from the notify, and MnpRecycleNotify unlinks it from whatever list it is on.
    InsertTailList(&Service->Delivered, &Wrap->Link);
    Token->Packet.RxData = &Wrap->RxData;
    Token->Status = EFI_SUCCESS;
    gBS->SignalEvent(Token->Event);
  }
}

// Gives up one membership and frees the shared group with its last member. The SNP filters are not
// touched, so the caller has to run MnpProgramSnp afterwards.
VOID MnpLeaveGroup(MNP_INSTANCE *Instance, MNP_INSTANCE_GROUP *Joined) {
  RemoveEntryList(&Joined->Link);
  MNP_GROUP *Group = Joined->Group;
  FreePool(Joined);
  if (--Group->RefCnt == 0) {
    RemoveEntryList(&Group->Link);
    FreePool(Group);
  }
}

VOID MnpLeaveAllGroups(MNP_INSTANCE *Instance) {
  while (!IsListEmpty(&Instance->Groups)) {
    MnpLeaveGroup(Instance, BASE_CR(GetFirstNode(&Instance->Groups), MNP_INSTANCE_GROUP, Link));
  }
}

MNP_INSTANCE_GROUP *MnpFindJoined(MNP_INSTANCE *Instance, CONST EFI_MAC_ADDRESS *Mac) {
  for (LIST_ENTRY *Entry = GetFirstNode(&Instance->Groups); Entry != &Instance->Groups;
       Entry = GetNextNode(&Instance->Groups, Entry)) {
    MNP_INSTANCE_GROUP *Joined = BASE_CR(Entry, MNP_INSTANCE_GROUP, Link);
    // Only the six Ethernet address bytes count. EFI_MAC_ADDRESS is larger, and the rest of a
    // caller's structure may hold anything.
    if (CompareMem(Joined->Group->Mac.Addr, Mac->Addr, NET_ETHER_ADDR_LEN) == 0) {
      return Joined;
    }
  }
  return nullptr;
}

// Calls Function for each child, configured or not. The next link is read after Function returns,
// so Function must not unlink or free the child it is given.
template <typename F> VOID MnpForEachInstance(MNP_SERVICE *Service, F Function) {
  for (LIST_ENTRY *Entry = GetFirstNode(&Service->Children); Entry != &Service->Children;
       Entry = GetNextNode(&Service->Children, Entry)) {
    Function(BASE_CR(Entry, MNP_INSTANCE, Link));
  }
}

// The SNP filters are the union of what the configured children want.
EFI_STATUS MnpProgramSnp(MNP_SERVICE *Service) {
  UINT32 Enable = 0;
  MnpForEachInstance(Service, [&](MNP_INSTANCE *Instance) {
    if (!Instance->Configured) {
      return;
    }
    if (Instance->Config.EnableUnicastReceive) {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_UNICAST;
    }
    if (Instance->Config.EnableBroadcastReceive) {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
    }
    if (Instance->Config.EnablePromiscuousReceive) {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST |
                EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
    }
  });
  EFI_MAC_ADDRESS List[MAX_MCAST_FILTER_CNT] = {};
  UINTN Count = 0;
  BOOLEAN TooMany = FALSE;
  for (LIST_ENTRY *Entry = GetFirstNode(&Service->Groups); Entry != &Service->Groups;
       Entry = GetNextNode(&Service->Groups, Entry)) {
    // The list must fit both the hardware limit and the local array. If the SNP takes 8 addresses
    // and 9 groups are joined, the ninth pass sets TooMany. A limit of 0 does so at the first
    // group.
    if (Count == Service->Snp->Mode->MaxMCastFilterCount || Count == MAX_MCAST_FILTER_CNT) {
      TooMany = TRUE;
      break;
    }
    List[Count++] = BASE_CR(Entry, MNP_GROUP, Link)->Mac;
  }
  // When the addresses do not fit, all multicast is let in instead and the list is dropped.
  // MnpInstanceMatches still checks each child's own memberships, so children see no groups they
  // did not join.
  if (TooMany) {
    Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
    Count = 0;
  } else if (Count != 0) {
    Enable |= EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
  }
  UINT32 Mask = Service->Snp->Mode->ReceiveFilterMask;
  // The SNP rejects bits outside its mask, so modes it lacks are silently left out. The bits of
  // the mask that nobody wants are passed as the disable set, which switches off what an earlier
  // call enabled. With no addresses to pass, the multicast list is reset.
  Enable &= Mask;
  return Service->Snp->ReceiveFilters(Service->Snp, Enable, Mask & ~Enable, Count == 0, Count,
                                      Count == 0 ? nullptr : List);
}

// Runs while any child is configured: it ages the receive queues and, unless every child turned it off,
// polls the SNP.
VOID MnpUpdateTimer(MNP_SERVICE *Service) {
  BOOLEAN Wanted = FALSE;
  MnpForEachInstance(Service, [&](MNP_INSTANCE *Instance) { Wanted = Wanted || Instance->Configured; });
  if (Wanted == Service->TimerRunning) {
    return;
  }
  if (Wanted) {
    // TimerRunning is set only if the timer was armed, so after a failure the next call tries
    // again.
    if (!EFI_ERROR(gBS->SetTimer(Service->PollTimer, TimerPeriodic, MNP_POLL_PERIOD))) {
      Service->TimerRunning = TRUE;
    }
  } else {
    gBS->SetTimer(Service->PollTimer, TimerCancel, 0);
    Service->TimerRunning = FALSE;
  }
}

BOOLEAN MnpInstanceMatches(MNP_INSTANCE *Instance, CONST EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData,
                           CONST UINT8 *Dst) {
  if (!Instance->Configured) {
    return FALSE;
  }
  CONST EFI_MANAGED_NETWORK_CONFIG_DATA &Config = Instance->Config;
  // The EtherType filter comes first and binds promiscuous children too. 0 accepts every type,
  // while 0x0806 takes ARP frames only.
  if (Config.ProtocolTypeFilter != 0 && Config.ProtocolTypeFilter != RxData->ProtocolType) {
    return FALSE;
  }
  if (Config.EnablePromiscuousReceive) {
    return TRUE;
  }
  // Tested before multicast because FF:FF:FF:FF:FF:FF has the group bit set as well. The broadcast
  // setting alone decides here, and no group membership is needed.
  if (RxData->BroadcastFlag) {
    return Config.EnableBroadcastReceive;
  }
  // The SNP filters are a union over all children, so a multicast frame may be here for another
  // child's sake. Only a child that joined this very address takes it.
  if (RxData->MulticastFlag) {
    EFI_MAC_ADDRESS Mac = {};
    CopyMem(Mac.Addr, Dst, NET_ETHER_ADDR_LEN);
    return Config.EnableMulticastReceive && MnpFindJoined(Instance, &Mac) != nullptr;
  }
  // PromiscuousFlag marks a unicast frame addressed to another station. It can arrive because some
  // other child asked for promiscuous mode, and must not reach ordinary unicast receivers.
  return !RxData->PromiscuousFlag && Config.EnableUnicastReceive;
}

// Hands one received frame (Frame, Length: the untagged frame inside Packet) to every child that takes it.
VOID MnpDeliverFrame(MNP_SERVICE *Service, MNP_PACKET *Packet, UINT8 *Frame, UINT32 Length) {
  EFI_MANAGED_NETWORK_RECEIVE_DATA Template = {};
  Template.PacketLength = Length;
  Template.HeaderLength = NET_ETHER_HEADER_SIZE;
  Template.AddressLength = NET_ETHER_ADDR_LEN;
  Template.DataLength = Length - NET_ETHER_HEADER_SIZE;
  Template.BroadcastFlag = NetMacIsBroadcast(Frame);
  Template.MulticastFlag = NetMacIsMulticast(Frame);
  Template.PromiscuousFlag = !Template.BroadcastFlag && !Template.MulticastFlag &&
                             CompareMem(Frame, Service->Snp->Mode->CurrentAddress.Addr, NET_ETHER_ADDR_LEN) != 0;
  Template.ProtocolType = NetReadBe16(Frame + 12);
  Template.DestinationAddress = Frame;
  Template.SourceAddress = Frame + NET_ETHER_ADDR_LEN;
  Template.MediaHeader = Frame;
  Template.PacketData = Frame + NET_ETHER_HEADER_SIZE;

  for (LIST_ENTRY *Entry = GetFirstNode(&Service->Children); Entry != &Service->Children;
       Entry = GetNextNode(&Service->Children, Entry)) {
    MNP_INSTANCE *Instance = BASE_CR(Entry, MNP_INSTANCE, Link);
    if (!MnpInstanceMatches(Instance, &Template, Frame)) {
      continue;
    }
    MNP_RX_WRAP *Wrap = static_cast<MNP_RX_WRAP *>(AllocateZeroPool(sizeof(MNP_RX_WRAP)));
    if (Wrap == nullptr) {
      continue;
    }
    Wrap->RxData = Template;
    if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, MnpRecycleNotify, Wrap,
                                   &Wrap->RxData.RecycleEvent))) {
      FreePool(Wrap);
      continue;
    }
    if (Instance->Config.EnableReceiveTimestamps && gRT != nullptr) {
      gRT->GetTime(&Wrap->RxData.Timestamp, nullptr);
    }
    Wrap->Packet = Packet;
    Packet->RefCnt++;
    Wrap->HasTimeout = Instance->Config.ReceivedQueueTimeoutValue != 0;
    Wrap->TimeoutLeft = Instance->Config.ReceivedQueueTimeoutValue;
    InsertTailList(&Instance->Received, &Wrap->Link);
    if (++Instance->ReceivedCount > MNP_MAX_RECEIVED_QUEUE) {
      MNP_RX_WRAP *Oldest = BASE_CR(GetFirstNode(&Instance->Received), MNP_RX_WRAP, Link);
      RemoveEntryList(&Oldest->Link);
      Instance->ReceivedCount--;
      MnpWrapFree(Oldest);
      SnpCountDroppedFrames(Service->Snp, 1);
    }
  }
  // Only now, so that a user who recycles inside its notify cannot free the frame under the loop above.
  for (LIST_ENTRY *Entry = GetFirstNode(&Service->Children); Entry != &Service->Children;
       Entry = GetNextNode(&Service->Children, Entry)) {
    MnpInstanceDeliver(BASE_CR(Entry, MNP_INSTANCE, Link));
  }
}

// Takes up to MNP_POLL_BUDGET frames from the SNP; returns how many it took. At TPL_CALLBACK.
UINTN MnpReceiveFrames(MNP_SERVICE *Service) {
  UINTN Taken = 0;
  // A frame nobody kept leaves its buffer to the next one.
  MNP_PACKET *Packet = nullptr;
  while (Taken < MNP_POLL_BUDGET) {
    if (Packet == nullptr) {
      Packet = static_cast<MNP_PACKET *>(AllocatePool(sizeof(MNP_PACKET)));
      if (Packet == nullptr) {
        break;
      }
    }
    // Our own reference. It keeps the buffer alive even if every receiver recycles its wrap before
    // MnpDeliverFrame returns.
    Packet->RefCnt = 1;
    // Receive overwrites Size with the frame's length, so the full capacity has to be set again
    // for each frame.
    UINTN Size = sizeof(Packet->Data);
    EFI_STATUS Status = Service->Snp->Receive(Service->Snp, nullptr, &Size, Packet->Data, nullptr, nullptr, nullptr);
    // Any error ends the poll, including the ordinary EFI_NOT_READY when no frame is waiting. The
    // frames taken so far still count.
    if (EFI_ERROR(Status)) {
      break;
    }
    Taken++;
    UINT8 *Frame = Packet->Data;
    UINT32 Length = static_cast<UINT32>(Size);
    // Frames shorter than an Ethernet header are dropped here. The type field may only be read
    // once this has passed, which the order of the next test ensures.
    BOOLEAN Keep = Length >= NET_ETHER_HEADER_SIZE;
    if (Keep && NetReadBe16(Frame + 12) == NET_ETHER_TYPE_VLAN) {
      // Tagged: only our VLAN (or a priority tag on an untagged controller) gets through, without its tag.
      UINT16 Vid = Length >= NET_ETHER_HEADER_SIZE + NET_VLAN_TAG_LEN ? (NetReadBe16(Frame + 14) & 0x0FFF) : 0xFFFF;
      Keep = Vid == Service->VlanId;
      if (Keep) {
        // Moves the 12 address bytes up by 4, over the tag, and starts the frame there. The inner
        // EtherType was at offset 16 and is now at offset 12 of the new Frame, so a 64-byte tagged
        // frame becomes a plain 60-byte one. The ranges overlap, which CopyMem allows.
        CopyMem(Frame + NET_VLAN_TAG_LEN, Frame, 2 * NET_ETHER_ADDR_LEN);
        Frame += NET_VLAN_TAG_LEN;
        Length -= NET_VLAN_TAG_LEN;
      }
    } else if (Service->VlanId != 0) {
      // Untagged frames do not belong to a controller that has a VLAN ID.
      Keep = FALSE;
    }
    if (Keep) {
      MnpDeliverFrame(Service, Packet, Frame, Length);
    }
    // Some wrap still holds the packet, so we drop our reference and take a new buffer for the
    // next frame. A count of 1 means that nobody kept it or that all have recycled already, and
    // the buffer is used again.
    if (Packet->RefCnt != 1) {
      MnpPacketRelease(Packet);
      Packet = nullptr;
    }
  }
  if (Packet != nullptr) {
    // A buffer left over at this point has no other holder: it was either never filled or came
    // back with a count of 1. It can be freed without going through the count.
    FreePool(Packet);
  }
  return Taken;
}

// Timeouts are counted in whole ticks. A frame with 25000 microseconds goes to 15000 and 5000 on
// its first two ticks and is dropped on the third, as 5000 is not more than 10000. A frame without
// a timeout waits until it is paired, flushed or pushed out by newer ones.
VOID MnpAgeQueues(MNP_SERVICE *Service, UINT64 ElapsedUs) {
  MnpForEachInstance(Service, [&](MNP_INSTANCE *Instance) {
    LIST_ENTRY *Entry = GetFirstNode(&Instance->Received);
    while (Entry != &Instance->Received) {
      MNP_RX_WRAP *Wrap = BASE_CR(Entry, MNP_RX_WRAP, Link);
      // The next entry is fetched first because the current one may be freed below.
      Entry = GetNextNode(&Instance->Received, Entry);
      if (!Wrap->HasTimeout) {
        continue;
      }
      if (Wrap->TimeoutLeft <= ElapsedUs) {
        RemoveEntryList(&Wrap->Link);
        Instance->ReceivedCount--;
        MnpWrapFree(Wrap);
      } else {
        Wrap->TimeoutLeft -= ElapsedUs;
      }
    }
  });
}

VOID EFIAPI MnpPollTick(IN EFI_EVENT Event, IN VOID *Context) {
  MNP_SERVICE *Service = static_cast<MNP_SERVICE *>(Context);
  // One configured child that allows background polling is enough. The frames taken then go to all
  // matching children, including those that turned it off for themselves. Ageing runs in either
  // case.
  BOOLEAN Background = FALSE;
  MnpForEachInstance(Service, [&](MNP_INSTANCE *Instance) {
    Background = Background || (Instance->Configured && !Instance->Config.DisableBackgroundPolling);
  });
  if (Background) {
    MnpReceiveFrames(Service);
  }
  MnpAgeQueues(Service, MNP_POLL_PERIOD_US);
  NetworkDispatchDpc();
}

// Back to the unconfigured state: tokens aborted, queue dropped, groups left.
VOID MnpInstanceReset(MNP_INSTANCE *Instance) {
  MnpCancelTokens(Instance, nullptr);
  MnpFlushReceived(Instance);
  MnpLeaveAllGroups(Instance);
  Instance->Configured = FALSE;
  ZeroMem(&Instance->Config, sizeof(Instance->Config));
}

//
// EFI_MANAGED_NETWORK_PROTOCOL
//
EFI_STATUS EFIAPI MnpGetModeData(IN EFI_MANAGED_NETWORK_PROTOCOL *This,
                                 OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
                                 OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  if (MnpConfigData != nullptr) {
    *MnpConfigData = Instance->Config;
  }
  if (SnpModeData != nullptr) {
    EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Instance->Service->Snp;
    UINT32 Interrupts = 0;
    // Refreshes MediaPresent.
    Snp->GetStatus(Snp, &Interrupts, nullptr);
    CopyMem(SnpModeData, Snp->Mode, sizeof(EFI_SIMPLE_NETWORK_MODE));
  }
  // The outputs are filled in either way. Before configuration the caller gets EFI_NOT_STARTED
  // together with an all-zero configuration.
  return Instance->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI MnpConfigure(IN EFI_MANAGED_NETWORK_PROTOCOL *This,
                               IN EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Values below 0x0600 are 802.3 lengths, not EtherTypes.
  if (MnpConfigData != nullptr && MnpConfigData->ProtocolTypeFilter != 0 &&
      MnpConfigData->ProtocolTypeFilter < 0x0600) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  {
    // The inner block ends the guard before NetworkDispatchDpc is called, so the queued DPCs run
    // after our list work is finished.
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    MNP_SERVICE *Service = Instance->Service;
    if (MnpConfigData == nullptr) {
      MnpInstanceReset(Instance);
    } else {
      // The old configuration decides here, so FlushQueuesOnReset in the new one first matters at
      // the next reconfiguration. Waiting receive tokens are kept across a reconfiguration.
      if (Instance->Configured && Instance->Config.FlushQueuesOnReset) {
        MnpFlushReceived(Instance);
      }
      // Memberships survive a reconfiguration only while multicast reception stays on. Leaving
      // them in place would keep their addresses in the SNP filter.
      if (!MnpConfigData->EnableMulticastReceive) {
        MnpLeaveAllGroups(Instance);
      }
      Instance->Config = *MnpConfigData;
      Instance->Configured = TRUE;
    }
    Status = MnpProgramSnp(Service);
    MnpUpdateTimer(Service);
  }
  NetworkDispatchDpc();
  return Status;
}

EFI_STATUS EFIAPI MnpMcastIpToMac(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN BOOLEAN Ipv6Flag,
                                  IN EFI_IP_ADDRESS *IpAddress, OUT EFI_MAC_ADDRESS *MacAddress) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr || IpAddress == nullptr || MacAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  return NetMulticastIpToMac(Ipv6Flag, IpAddress, MacAddress);
}

EFI_STATUS EFIAPI MnpGroups(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN BOOLEAN JoinFlag,
                            IN EFI_MAC_ADDRESS *MacAddress OPTIONAL) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  // A join needs an address, while leaving without one means leaving every group. An address that
  // is given must be a multicast one in both cases.
  if (Instance == nullptr || (JoinFlag && MacAddress == nullptr) ||
      (MacAddress != nullptr && !NetMacIsMulticast(MacAddress->Addr))) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  MNP_SERVICE *Service = Instance->Service;
  if (!Instance->Configured || !Instance->Config.EnableMulticastReceive) {
    return EFI_NOT_STARTED;
  }
  if (MacAddress == nullptr) {
    MnpLeaveAllGroups(Instance);
    return MnpProgramSnp(Service);
  }
  MNP_INSTANCE_GROUP *Joined = MnpFindJoined(Instance, MacAddress);
  if (!JoinFlag) {
    if (Joined == nullptr) {
      return EFI_NOT_FOUND;
    }
    MnpLeaveGroup(Instance, Joined);
    return MnpProgramSnp(Service);
  }
  if (Joined != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  MNP_GROUP *Group = nullptr;
  for (LIST_ENTRY *Entry = GetFirstNode(&Service->Groups); Entry != &Service->Groups;
       Entry = GetNextNode(&Service->Groups, Entry)) {
    MNP_GROUP *Candidate = BASE_CR(Entry, MNP_GROUP, Link);
    if (CompareMem(Candidate->Mac.Addr, MacAddress->Addr, NET_ETHER_ADDR_LEN) == 0) {
      Group = Candidate;
      break;
    }
  }
  // Both allocations are made before anything is linked to the child or counted, so running out of
  // memory leaves the lists and counts as they were.
  Joined = static_cast<MNP_INSTANCE_GROUP *>(AllocateZeroPool(sizeof(MNP_INSTANCE_GROUP)));
  if (Joined == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  BOOLEAN NewGroup = Group == nullptr;
  if (NewGroup) {
    Group = static_cast<MNP_GROUP *>(AllocateZeroPool(sizeof(MNP_GROUP)));
    if (Group == nullptr) {
      FreePool(Joined);
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Group->Mac.Addr, MacAddress->Addr, NET_ETHER_ADDR_LEN);
    InsertTailList(&Service->Groups, &Group->Link);
  }
  // A new group starts at 0 and becomes 1 here. When a second child joins the same MAC it finds
  // the existing group and makes it 2, so the SNP's list holds each address once.
  Group->RefCnt++;
  Joined->Group = Group;
  InsertTailList(&Instance->Groups, &Joined->Link);
  EFI_STATUS Status = MnpProgramSnp(Service);
  if (EFI_ERROR(Status)) {
    // The SNP did not take the new filters, so the join is undone and the filters are programmed
    // again without it. The caller gets the first error; the result of the second attempt is
    // ignored.
    MnpLeaveGroup(Instance, Joined);
    MnpProgramSnp(Service);
  }
  return Status;
}

// The frame TxData describes, with the Ethernet header built when HeaderLength is 0 and the VLAN tag inserted
// when the controller has one. EFI_INVALID_PARAMETER for a malformed description.
EFI_STATUS MnpBuildFrame(MNP_SERVICE *Service, CONST EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData, UINT8 **Frame,
                         UINTN *FrameLength) {
  CONST EFI_SIMPLE_NETWORK_MODE *Mode = Service->Snp->Mode;
  // HeaderLength is either 0, meaning we build the header and need a destination, or exactly the
  // media header size, meaning the fragments begin with it. DataLength never includes the header,
  // and its limit also bounds the allocation below.
  if (TxData->FragmentCount == 0 || TxData->DataLength > Mode->MaxPacketSize ||
      (TxData->HeaderLength != 0 && TxData->HeaderLength != Mode->MediaHeaderSize) ||
      (TxData->HeaderLength == 0 && TxData->DestinationAddress == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Summed in 64 bits, so that large 32-bit fragment lengths cannot wrap round to a matching
  // total. With DataLength 100 the fragments must add up to 114 if they carry a 14-byte header,
  // and to 100 if they do not.
  UINT64 Total = 0;
  for (UINT16 Index = 0; Index < TxData->FragmentCount; Index++) {
    CONST EFI_MANAGED_NETWORK_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    if (Fragment.FragmentLength == 0 || Fragment.FragmentBuffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Total += Fragment.FragmentLength;
  }
  if (Total != static_cast<UINT64>(TxData->DataLength) + TxData->HeaderLength) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Tag = Service->VlanId != 0 ? NET_VLAN_TAG_LEN : 0;
  // Room for the tag is part of the allocation: 100 data bytes on a VLAN need 14 + 4 + 100 = 118.
  UINTN Length = NET_ETHER_HEADER_SIZE + Tag + TxData->DataLength;
  UINT8 *Buffer = static_cast<UINT8 *>(AllocatePool(Length));
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The caller's bytes go after our header (when we build it) or over it, the tag slot left free.
  UINT8 *Data = Buffer + (TxData->HeaderLength == 0 ? NET_ETHER_HEADER_SIZE + Tag : 0);
  // Header bytes from the caller skip the tag slot after the two addresses.
  UINTN Skip = TxData->HeaderLength != 0 ? Tag : 0;
  UINTN Offset = 0;
  for (UINT16 Index = 0; Index < TxData->FragmentCount; Index++) {
    CONST EFI_MANAGED_NETWORK_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    CONST UINT8 *Source = static_cast<CONST UINT8 *>(Fragment.FragmentBuffer);
    UINTN Left = Fragment.FragmentLength;
    // Splits the caller's bytes after the two addresses, wherever the fragment borders fall. With
    // a tag and fragments of 14 and 100 bytes, 12 bytes go to offset 0, the 2 type bytes to 16 and
    // the data to 18. When we build the header Skip is 0, and the two copies simply follow each
    // other.
    if (Offset < 2 * NET_ETHER_ADDR_LEN) {
      UINTN Head = Left < 2 * NET_ETHER_ADDR_LEN - Offset ? Left : 2 * NET_ETHER_ADDR_LEN - Offset;
      CopyMem(Data + Offset, Source, Head);
      Offset += Head;
      Source += Head;
      Left -= Head;
    }
    CopyMem(Data + Offset + Skip, Source, Left);
    Offset += Left;
  }
  if (TxData->HeaderLength == 0) {
    CopyMem(Buffer, TxData->DestinationAddress->Addr, NET_ETHER_ADDR_LEN);
    CopyMem(Buffer + 6, (TxData->SourceAddress != nullptr ? TxData->SourceAddress : &Mode->CurrentAddress)->Addr,
            NET_ETHER_ADDR_LEN);
    // The EtherType follows the tag if there is one, so it goes to offset 12 or 16. ProtocolType
    // is used only here; a caller who brings a header has already put the type in it.
    NetWriteBe16(Buffer + 12 + Tag, TxData->ProtocolType);
  }
  if (Tag != 0) {
    NetWriteBe16(Buffer + 12, NET_ETHER_TYPE_VLAN);
    NetWriteBe16(Buffer + 14, Service->VlanId);
  }
  *Frame = Buffer;
  *FrameLength = Length;
  return EFI_SUCCESS;
}

// Frees the buffers the SNP has finished with (all of them are ours: the SNP is opened by driver).
VOID MnpReclaimTxBuffers(MNP_SERVICE *Service) {
  for (;;) {
    // GetStatus gives back at most one finished buffer per call, so it is repeated until it
    // returns none.
    VOID *TxBuf = nullptr;
    if (EFI_ERROR(Service->Snp->GetStatus(Service->Snp, nullptr, &TxBuf)) || TxBuf == nullptr) {
      return;
    }
    FreePool(TxBuf);
  }
}

EFI_STATUS EFIAPI MnpTransmit(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr || Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  MNP_SERVICE *Service = Instance->Service;
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  // A token waiting in the receive queue cannot be used to transmit as well, since both
  // completions would write to it.
  if (MnpTokenQueued(Instance, Token)) {
    return EFI_ACCESS_DENIED;
  }
  UINT8 *Frame = nullptr;
  UINTN Length = 0;
  EFI_STATUS Status = MnpBuildFrame(Service, Token->Packet.TxData, &Frame, &Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The header size of 0 says that the buffer already starts with the finished header, so no
  // addresses or protocol are passed. From success on the SNP holds Frame, which must not be freed
  // until GetStatus returns it.
  Status = Service->Snp->Transmit(Service->Snp, 0, Length, Frame, nullptr, nullptr, nullptr);
  // The transmit queue is full. Taking back finished buffers may make room, so the frame is tried
  // exactly once more and the caller gets the error if that fails too.
  if (Status == EFI_NOT_READY) {
    MnpReclaimTxBuffers(Service);
    Status = Service->Snp->Transmit(Service->Snp, 0, Length, Frame, nullptr, nullptr, nullptr);
  }
  if (EFI_ERROR(Status)) {
    FreePool(Frame);
    return Status;
  }
  MnpReclaimTxBuffers(Service);
  // The token completes as soon as the SNP has accepted the frame, without waiting for it to be
  // sent. The caller's fragments were copied, so they are free for use again. On the error paths
  // above the event is not signalled and the return value is the only answer.
  Token->Status = EFI_SUCCESS;
  gBS->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpReceive(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  if (MnpTokenQueued(Instance, Token)) {
    return EFI_ACCESS_DENIED;
  }
  MNP_TOKEN_ENTRY *Pending = static_cast<MNP_TOKEN_ENTRY *>(AllocateZeroPool(sizeof(MNP_TOKEN_ENTRY)));
  if (Pending == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Pending->Token = Token;
  InsertTailList(&Instance->RxTokens, &Pending->Link);
  // A frame may already be waiting, in which case the token completes and its event is signalled
  // before MnpReceive returns.
  MnpInstanceDeliver(Instance);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpCancel(IN EFI_MANAGED_NETWORK_PROTOCOL *This,
                            IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token OPTIONAL) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    Status = MnpCancelTokens(Instance, Token);
  }
  NetworkDispatchDpc();
  return Status;
}

EFI_STATUS EFIAPI MnpPoll(IN EFI_MANAGED_NETWORK_PROTOCOL *This) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Taken;
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    Taken = MnpReceiveFrames(Instance->Service);
  }
  NetworkDispatchDpc();
  // Taken counts the frames removed from the SNP, whether or not this child accepted them.
  // EFI_SUCCESS therefore does not promise that one of the caller's tokens has completed.
  return Taken != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}

//
// The service binding.
//
MNP_SERVICE *MnpServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  MNP_SERVICE *Service = BASE_CR(This, MNP_SERVICE, ServiceBinding);
  return Service->Signature == MNP_SERVICE_SIGNATURE ? Service : nullptr;
}

MNP_INSTANCE *MnpFindChild(MNP_SERVICE *Service, EFI_HANDLE ChildHandle) {
  for (LIST_ENTRY *Entry = GetFirstNode(&Service->Children); Entry != &Service->Children;
       Entry = GetNextNode(&Service->Children, Entry)) {
    MNP_INSTANCE *Instance = BASE_CR(Entry, MNP_INSTANCE, Link);
    if (Instance->Handle == ChildHandle) {
      return Instance;
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI MnpCreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle) {
  MNP_SERVICE *Service = MnpServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_INSTANCE *Instance = static_cast<MNP_INSTANCE *>(AllocateZeroPool(sizeof(MNP_INSTANCE)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Instance->Signature = MNP_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  Instance->Protocol = {MnpGetModeData, MnpConfigure, MnpMcastIpToMac, MnpGroups,
                        MnpTransmit,    MnpReceive,   MnpCancel,       MnpPoll};
  InitializeListHead(&Instance->RxTokens);
  InitializeListHead(&Instance->Received);
  InitializeListHead(&Instance->Groups);
  // If the caller passes a NULL handle in ChildHandle, a new handle is created and returned there.
  // The handle is stored in the instance only after that.
  EFI_STATUS Status = gBS->InstallProtocolInterface(ChildHandle, &gEfiManagedNetworkProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Instance->Protocol);
  if (EFI_ERROR(Status)) {
    FreePool(Instance);
    return Status;
  }
  Instance->Handle = *ChildHandle;
  VOID *Snp = nullptr;
  // Records the child as a user of the controller's SNP, which lets the firmware see the
  // parent-child relation and pass the child to MnpDriverStop.
  Status = gBS->OpenProtocol(Service->Controller, &gEfiSimpleNetworkProtocolGuid, &Snp, Service->Agent,
                             Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallProtocolInterface(Instance->Handle, &gEfiManagedNetworkProtocolGuid, &Instance->Protocol);
    FreePool(Instance);
    return Status;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  // Linked only when nothing can fail any more, so the error paths above can free the instance
  // without unlinking it.
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpDestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle) {
  MNP_SERVICE *Service = MnpServiceFromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_INSTANCE *Instance = MnpFindChild(Service, ChildHandle);
  if (Instance == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Instance->Destroyed) {
    return EFI_SUCCESS;
  }
  // Set before the uninstall because drivers stopped by it may call MnpDestroyChild for this same
  // child. Such a call returns EFI_SUCCESS and leaves the freeing to the outer one.
  Instance->Destroyed = TRUE;
  gBS->CloseProtocol(Service->Controller, &gEfiSimpleNetworkProtocolGuid, Service->Agent, ChildHandle);
  // Drivers that opened the child by driver are stopped here, and may still call us while they stop.
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(ChildHandle, &gEfiManagedNetworkProtocolGuid, &Instance->Protocol);
  if (EFI_ERROR(Status)) {
    VOID *Snp = nullptr;
    // The child stays in use, so the open that was closed above is restored and the child can be
    // destroyed again later.
    gBS->OpenProtocol(Service->Controller, &gEfiSimpleNetworkProtocolGuid, &Snp, Service->Agent, ChildHandle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->Destroyed = FALSE;
    return Status;
  }
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    // Only after the uninstall has succeeded, since stopping drivers may still use the instance.
    // The filters and the timer are worked out again once the child is off the list, and the
    // memory is freed after the DPCs have run.
    MnpInstanceReset(Instance);
    RemoveEntryList(&Instance->Link);
    Service->ChildCount--;
    MnpProgramSnp(Service);
    MnpUpdateTimer(Service);
  }
  NetworkDispatchDpc();
  Instance->Signature = 0;
  FreePool(Instance);
  return EFI_SUCCESS;
}

//
// The driver binding: controllers with SNP.
//
EFI_STATUS EFIAPI MnpDriverSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                     IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  VOID *Snp = nullptr;
  // The open itself is the test: it fails if the controller has no SNP or if a driver already
  // holds it. It is closed again at once, so that MnpDriverStart can open it for real.
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiSimpleNetworkProtocolGuid, &Snp,
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CloseProtocol(ControllerHandle, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, ControllerHandle);
  return EFI_SUCCESS;
}

// Also cleans up after a MnpDriverStart that failed half way, which is why the timer may be NULL
// and the SNP not started. All children must be gone. The timer is closed first, so that no tick
// can run on a service being taken apart.
VOID MnpServiceFree(MNP_SERVICE *Service) {
  if (Service->PollTimer != nullptr) {
    gBS->CloseEvent(Service->PollTimer);
  }
  // Frames users never gave back: their buffers go with the controller.
  while (!IsListEmpty(&Service->Delivered)) {
    MNP_RX_WRAP *Wrap = BASE_CR(GetFirstNode(&Service->Delivered), MNP_RX_WRAP, Link);
    RemoveEntryList(&Wrap->Link);
    MnpWrapFree(Wrap);
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  if (Service->StartedSnp) {
    Snp->Shutdown(Snp);
    Snp->Stop(Snp);
  }
  gBS->CloseProtocol(Service->Controller, &gEfiSimpleNetworkProtocolGuid, Service->Agent, Service->Controller);
  Service->Signature = 0;
  FreePool(Service);
}

EFI_STATUS EFIAPI MnpDriverStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                 IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ControllerHandle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp),
                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MNP_SERVICE *Service = static_cast<MNP_SERVICE *>(AllocateZeroPool(sizeof(MNP_SERVICE)));
  if (Service == nullptr) {
    gBS->CloseProtocol(ControllerHandle, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle,
                       ControllerHandle);
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = MNP_SERVICE_SIGNATURE;
  Service->ServiceBinding = {MnpCreateChild, MnpDestroyChild};
  Service->Controller = ControllerHandle;
  Service->Agent = This->DriverBindingHandle;
  Service->Snp = Snp;
  // The VLAN ID is read once here and stays fixed for the life of the service.
  Service->VlanId = NetDevicePathVlan(ControllerHandle);
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->Groups);
  InitializeListHead(&Service->Delivered);
  if (Snp->Mode->State == EfiSimpleNetworkStopped) {
    Status = Snp->Start(Snp);
    if (EFI_ERROR(Status)) {
      MnpServiceFree(Service);
      return Status;
    }
  }
  // The state is read again, so an SNP just moved from stopped to started is initialized here as
  // well. One that is already initialized skips both steps.
  if (Snp->Mode->State == EfiSimpleNetworkStarted) {
    Status = Snp->Initialize(Snp, 0, 0);
    if (EFI_ERROR(Status)) {
      // StartedSnp is still FALSE at this point, so MnpServiceFree would not stop the SNP for us.
      Snp->Stop(Snp);
      MnpServiceFree(Service);
      return Status;
    }
  }
  Service->StartedSnp = TRUE;
  // Created but not armed: MnpUpdateTimer starts it when the first child is configured.
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MnpPollTick, Service, &Service->PollTimer);
  if (!EFI_ERROR(Status)) {
    Status = MnpProgramSnp(Service);
  }
  if (!EFI_ERROR(Status)) {
    // Installed last, so that no child can be created on a service whose SNP, timer or filters are
    // not ready.
    Status = gBS->InstallProtocolInterface(&ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &Service->ServiceBinding);
  }
  if (EFI_ERROR(Status)) {
    MnpServiceFree(Service);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpDriverStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                        reinterpret_cast<VOID **>(&Binding), This->DriverBindingHandle,
                                        ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  MNP_SERVICE *Service = EFI_ERROR(Status) ? nullptr : MnpServiceFromBinding(Binding);
  if (Service == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  // The firmware stops a controller in two steps: first with the list of children to destroy, then
  // with a count of 0 to take down the service itself. The first step leaves the service running.
  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      // Destroying one child may already have removed others in the list. Those handles are
      // skipped and not reported as errors.
      if (MnpFindChild(Service, ChildHandleBuffer[Index]) == nullptr) {
        continue;
      }
      Status = MnpDestroyChild(&Service->ServiceBinding, ChildHandleBuffer[Index]);
      // The first error is remembered while the remaining children are still tried.
      if (EFI_ERROR(Status) && !EFI_ERROR(Result)) {
        Result = Status;
      }
    }
    return Result;
  }
  // Children nobody named go too; one that cannot be destroyed keeps the service.
  while (!IsListEmpty(&Service->Children)) {
    MNP_INSTANCE *Instance = BASE_CR(GetFirstNode(&Service->Children), MNP_INSTANCE, Link);
    if (EFI_ERROR(MnpDestroyChild(&Service->ServiceBinding, Instance->Handle))) {
      return EFI_DEVICE_ERROR;
    }
  }
  Status = gBS->UninstallProtocolInterface(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                           &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MnpServiceFree(Service);
  return EFI_SUCCESS;
}

} // namespace

// Start and Stop pass This->DriverBindingHandle as the agent when opening and closing protocols,
// so the NULL handles have to be filled in before the binding is put to use.
EFI_DRIVER_BINDING_PROTOCOL gMnpDriverBinding = {MnpDriverSupported, MnpDriverStart, MnpDriverStop, 0x10, nullptr,
                                                 nullptr};

// Polls a controller without needing a child. Served tells whether this driver runs the
// controller, and the return value whether any frame was taken, so TRUE in Served with FALSE
// returned means the controller is ours but nothing was received.
BOOLEAN MnpPollController(IN EFI_HANDLE Controller, OUT BOOLEAN *Served) {
  *Served = FALSE;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                    reinterpret_cast<VOID **>(&Binding))) ||
      Binding == nullptr || Binding->CreateChild != MnpCreateChild) {
    return FALSE;
  }
  MNP_SERVICE *Service = MnpServiceFromBinding(Binding);
  if (Service == nullptr) {
    return FALSE;
  }
  *Served = TRUE;
  // The TPL can only be raised, so above TPL_CALLBACK the lists cannot be entered in the usual
  // way. The controller is still reported as served.
  if (NetCurrentTpl() > TPL_CALLBACK) {
    return FALSE;
  }
  UINTN Taken;
  {
    NET_TPL_GUARD Tpl(TPL_CALLBACK);
    Taken = MnpReceiveFrames(Service);
  }
  NetworkDispatchDpc();
  return Taken != 0;
}
