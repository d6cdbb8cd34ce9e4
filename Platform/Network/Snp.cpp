// The simple network protocol over a platform link: one SNP_DEVICE per controller, installed by the SNP driver
// binding on the handle that carries the link protocol.
#include "NetworkInternal.h"

namespace {

// SnpDriverStart writes this value and SnpDriverStop zeroes it just before freeing the record.
// SnpDriverStop and SnpCountDroppedFrames compare it after stepping back from a protocol pointer
// to the record around it.
constexpr UINT32 SNP_DEVICE_SIGNATURE = 0x44504E53; // "SNPD"
// Buffers handed back through GetStatus; a transmit beyond this many unclaimed buffers is refused.
constexpr UINTN SNP_TX_RECYCLE_SLOTS = 64;
// The staging buffer holds one frame; anything longer than a tagged maximum frame is oversize anyway.
constexpr UINTN SNP_STAGING_SIZE = NET_ETHER_MAX_FRAME + 64;
// Frames a Reset or Shutdown throws away at most, so that a flooded link cannot hold it for ever.
constexpr UINTN SNP_RESET_DRAIN_LIMIT = 1024;

// All state of one interface, allocated zeroed by SnpDriverStart. Received frames go from Link
// into Staging and from there to the caller of SnpReceive; sent buffers go to Link and their
// pointers wait in TxRecycle until SnpGetStatus returns them. Mode.State decides which calls are
// allowed: Stopped, then Started, then Initialized, with SnpShutdown and SnpStop leading back one
// step each.
struct SNP_DEVICE {
  UINT32 Signature;
  // Embedded, not pointed to: SnpFromProtocol finds the record by subtracting this field's offset,
  // so callers must pass the address of this very field.
  EFI_SIMPLE_NETWORK_PROTOCOL Snp;
  EFI_SIMPLE_NETWORK_MODE Mode;
  // Keeps counting across SnpShutdown and SnpInitialize; SnpStatistics with Reset is what clears
  // it.
  EFI_NETWORK_STATISTICS Statistics;
  EFI_HANDLE Controller;
  NETWORK_LINK *Link;
  // A queue with the oldest buffer at index 0; the entries below TxRecycleCount are valid.
  VOID *TxRecycle[SNP_TX_RECYCLE_SLOTS];
  UINTN TxRecycleCount;
  // Set by a transmit that queued its buffer, cleared once SnpGetStatus has reported it, and also
  // by SnpInitialize, SnpReset and SnpShutdown.
  BOOLEAN TxInterrupt;
  // A frame read from the link and kept for the next Receive (after EFI_BUFFER_TOO_SMALL).
  BOOLEAN Staged;
  // Has a meaning only while Staged is TRUE.
  UINTN StagedLength;
  UINT8 Staging[SNP_STAGING_SIZE];
};

// A null protocol pointer gives a null device, which the protocol members turn into
// EFI_INVALID_PARAMETER before they touch any state.
SNP_DEVICE *SnpFromProtocol(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return This == nullptr ? nullptr : BASE_CR(This, SNP_DEVICE, Snp);
}

// The status a call that needs an initialized interface gets in the other states.
EFI_STATUS SnpCheckInitialized(SNP_DEVICE *Device) {
  // Stopped gives EFI_NOT_STARTED, while Started but not yet initialized falls to the default and
  // gives EFI_DEVICE_ERROR, so a caller can tell which step it left out.
  switch (Device->Mode.State) {
  case EfiSimpleNetworkInitialized:
    return EFI_SUCCESS;
  case EfiSimpleNetworkStopped:
    return EFI_NOT_STARTED;
  default:
    return EFI_DEVICE_ERROR;
  }
}

// Hands the current filter state to the link. Call it after ReceiveFilterSetting, MCastFilterCount
// or MCastFilter changes, or the link goes on with the old values. The unicast and broadcast bits
// are not passed on; SnpFrameAccepted applies those to each frame in software. While the multicast
// bit is off the link is told of 0 addresses, but the list in Mode stays, so turning the bit on
// again brings it back.
VOID SnpProgramLink(SNP_DEVICE *Device) {
  UINT32 Setting = Device->Mode.ReceiveFilterSetting;
  Device->Link->SetReceiveFilter(Device->Link, (Setting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) != 0,
                                 (Setting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) != 0,
                                 (Setting & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0 ? Device->Mode.MCastFilterCount
                                                                                       : 0,
                                 Device->Mode.MCastFilter);
}

// Decides from the destination address alone. The order matters: broadcast is tested before
// multicast because the all-ones address has the group bit set too, and would otherwise be looked
// up in the multicast list. With a setting of 0, as SnpInitialize leaves it, every frame is
// refused.
BOOLEAN SnpFrameAccepted(SNP_DEVICE *Device, CONST UINT8 *Dst) {
  UINT32 Setting = Device->Mode.ReceiveFilterSetting;
  if ((Setting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) != 0) {
    return TRUE;
  }
  if (NetMacIsBroadcast(Dst)) {
    return (Setting & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) != 0;
  }
  if (NetMacIsMulticast(Dst)) {
    if ((Setting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) != 0) {
      return TRUE;
    }
    if ((Setting & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) == 0) {
      return FALSE;
    }
    // Only the first NET_ETHER_ADDR_LEN bytes count, since EFI_MAC_ADDRESS is wider than an
    // Ethernet address. An empty list accepts no multicast frame.
    for (UINT32 Index = 0; Index < Device->Mode.MCastFilterCount; Index++) {
      if (CompareMem(Device->Mode.MCastFilter[Index].Addr, Dst, NET_ETHER_ADDR_LEN) == 0) {
        return TRUE;
      }
    }
    return FALSE;
  }
  return (Setting & EFI_SIMPLE_NETWORK_RECEIVE_UNICAST) != 0 &&
         CompareMem(Device->Mode.CurrentAddress.Addr, Dst, NET_ETHER_ADDR_LEN) == 0;
}

// The largest frame the wire carries: a VLAN tag may add four bytes to the untagged maximum.
UINTN SnpMaxFrame(CONST UINT8 *Frame, UINTN Length) {
  // The type field follows the two 6-byte addresses, hence offset 12. The length test comes first
  // so that a short frame is not read past its end. With the usual 14-byte header and 1500-byte
  // MTU the limit is 1514 bytes, or 1518 with a tag.
  BOOLEAN Tagged = Length >= NET_ETHER_HEADER_SIZE && NetReadBe16(Frame + 12) == NET_ETHER_TYPE_VLAN;
  return NET_ETHER_HEADER_SIZE + NET_ETHER_MTU + (Tagged ? NET_VLAN_TAG_LEN : 0);
}

// Frames the link had to drop at its full ring were received as far as the counters go.
VOID SnpCollectLinkDrops(SNP_DEVICE *Device) {
  // TakeDropped is an optional member of the link; without it these drops are not counted.
  if (Device->Link->TakeDropped == nullptr) {
    return;
  }
  // The result is added on every call, so it has to be the number of drops since the previous
  // call. Three new drops raise both the total and the dropped counter by 3.
  UINTN Dropped = Device->Link->TakeDropped(Device->Link);
  Device->Statistics.RxTotalFrames += Dropped;
  Device->Statistics.RxDroppedFrames += Dropped;
}

// Fills the staging buffer with the next frame the filters accept; FALSE when the link has none.
BOOLEAN SnpStageFrame(SNP_DEVICE *Device) {
  // Done before the early return, so that link drops are collected even while a staged frame is
  // waiting.
  SnpCollectLinkDrops(Device);
  // The waiting frame was already filtered and counted when it was staged. Reading on would
  // overwrite it, and counting it again would falsify the statistics.
  if (Device->Staged) {
    return TRUE;
  }
  // Each pass takes one frame off the link. Rejected frames are counted and skipped, so the loop
  // ends with an accepted frame or with the link's first error, which includes having nothing to
  // read.
  for (;;) {
    UINTN Length = 0;
    EFI_STATUS Status = Device->Link->Receive(Device->Link, Device->Staging, sizeof(Device->Staging), &Length);
    if (EFI_ERROR(Status)) {
      return FALSE;
    }
    // Counted before the checks, so the totals include the frames that end up as dropped,
    // undersize or oversize below.
    Device->Statistics.RxTotalFrames++;
    Device->Statistics.RxTotalBytes += Length;
    // A frame read while the cable is out is thrown away, and the loop goes on to empty what else
    // the link holds.
    if (!Device->Link->MediaPresent(Device->Link)) {
      Device->Statistics.RxDroppedFrames++;
      continue;
    }
    // Must precede the filter and the type check: a frame shorter than the header has no complete
    // addresses to look at.
    if (Length < NET_ETHER_HEADER_SIZE) {
      Device->Statistics.RxUndersizeFrames++;
      continue;
    }
    // A length above the staging size means the buffer cannot hold the whole frame. The second
    // test catches those that fit the buffer's 64 spare bytes but exceed what the wire allows.
    if (Length > sizeof(Device->Staging) || Length > SnpMaxFrame(Device->Staging, Length)) {
      Device->Statistics.RxOversizeFrames++;
      continue;
    }
    if (!SnpFrameAccepted(Device, Device->Staging)) {
      Device->Statistics.RxDroppedFrames++;
      continue;
    }
    Device->Statistics.RxGoodFrames++;
    // Broadcast first, as in SnpFrameAccepted, because a broadcast address also passes as
    // multicast. Each good frame raises exactly one of the three counters.
    if (NetMacIsBroadcast(Device->Staging)) {
      Device->Statistics.RxBroadcastFrames++;
    } else if (NetMacIsMulticast(Device->Staging)) {
      Device->Statistics.RxMulticastFrames++;
    } else {
      Device->Statistics.RxUnicastFrames++;
    }
    Device->Staged = TRUE;
    Device->StagedLength = Length;
    return TRUE;
  }
}

// A reset interface has nothing received and no interrupt pending.
VOID SnpDropReceived(SNP_DEVICE *Device) {
  // Cleared before the loop, which uses Staging as scratch space and destroys the frame in it. The
  // frames drained here do not enter the statistics.
  Device->Staged = FALSE;
  // If 1500 frames are pending, 1024 are discarded and the other 476 stay on the link for later.
  for (UINTN Drained = 0; Drained < SNP_RESET_DRAIN_LIMIT && Device->Link->Pending(Device->Link); Drained++) {
    UINTN Length = 0;
    if (EFI_ERROR(Device->Link->Receive(Device->Link, Device->Staging, sizeof(Device->Staging), &Length))) {
      break;
    }
  }
  Device->TxInterrupt = FALSE;
}

EFI_STATUS EFIAPI SnpStart(IN EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  SNP_DEVICE *Device = SnpFromProtocol(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Raises to TPL_CALLBACK for the rest of the scope, so that the state test and the change behind
  // it are not interrupted by other work at that level. The other members that change the device
  // do the same.
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  if (Device->Mode.State != EfiSimpleNetworkStopped) {
    return EFI_ALREADY_STARTED;
  }
  Device->Mode.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStop(IN EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  SNP_DEVICE *Device = SnpFromProtocol(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  if (Device->Mode.State == EfiSimpleNetworkStopped) {
    return EFI_NOT_STARTED;
  }
  // An initialized interface has to go through SnpShutdown first; stopping it directly is refused.
  if (Device->Mode.State != EfiSimpleNetworkStarted) {
    return EFI_DEVICE_ERROR;
  }
  Device->Mode.State = EfiSimpleNetworkStopped;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpInitialize(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN UINTN ExtraRxBufferSize OPTIONAL,
                                IN UINTN ExtraTxBufferSize OPTIONAL) {
  SNP_DEVICE *Device = SnpFromProtocol(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  if (Device->Mode.State == EfiSimpleNetworkStopped) {
    return EFI_NOT_STARTED;
  }
  if (Device->Mode.State == EfiSimpleNetworkInitialized) {
    return EFI_DEVICE_ERROR;
  }
  // Only reached from Started. Filters, multicast list, staged frame and unclaimed transmit
  // buffers start out empty, whereas the statistics and the current station address carry over
  // from before.
  Device->Mode.State = EfiSimpleNetworkInitialized;
  Device->Mode.ReceiveFilterSetting = 0;
  Device->Mode.MCastFilterCount = 0;
  Device->Mode.MediaPresent = Device->Link->MediaPresent(Device->Link);
  Device->Staged = FALSE;
  Device->TxRecycleCount = 0;
  Device->TxInterrupt = FALSE;
  // Last, since it reads the filter fields cleared above. Until SnpReceiveFilters turns something
  // on, SnpReceive delivers nothing.
  SnpProgramLink(Device);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpReset(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN ExtendedVerification) {
  SNP_DEVICE *Device = SnpFromProtocol(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  // Needs an initialized interface and leaves it initialized, with its filters, address and
  // statistics as they were.
  EFI_STATUS Status = SnpCheckInitialized(Device);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Sent buffers still wait for their owner's GetStatus.
  SnpDropReceived(Device);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpShutdown(IN EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  SNP_DEVICE *Device = SnpFromProtocol(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  EFI_STATUS Status = SnpCheckInitialized(Device);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Back to Started, so SnpInitialize can follow directly without another SnpStart.
  Device->Mode.State = EfiSimpleNetworkStarted;
  Device->Mode.ReceiveFilterSetting = 0;
  Device->Mode.MCastFilterCount = 0;
  SnpDropReceived(Device);
  // SnpDropReceived leaves the transmit queue alone, so it is emptied here. Buffers not yet
  // claimed are no longer reported by SnpGetStatus.
  Device->TxRecycleCount = 0;
  SnpProgramLink(Device);
  return EFI_SUCCESS;
}

// Checks all arguments before it changes anything, so a refused call leaves the filters, the list
// and the link untouched. A change applies to frames staged from then on; one already staged is
// still delivered.
EFI_STATUS EFIAPI SnpReceiveFilters(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN UINT32 Enable, IN UINT32 Disable,
                                    IN BOOLEAN ResetMCastFilter, IN UINTN MCastFilterCnt OPTIONAL,
                                    IN EFI_MAC_ADDRESS *MCastFilter OPTIONAL) {
  SNP_DEVICE *Device = SnpFromProtocol(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  EFI_STATUS Status = SnpCheckInitialized(Device);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A bit outside the supported mask is refused even when it only appears in Disable.
  if (((Enable | Disable) & ~Device->Mode.ReceiveFilterMask) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Turning multicast on without resetting the list needs a list.
  if (!ResetMCastFilter && MCastFilterCnt == 0 && (Enable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0 &&
      (Disable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!ResetMCastFilter && MCastFilterCnt != 0) {
    // The count limit keeps the copy below within the array in Mode, and also makes the cast to
    // UINT32 lossless.
    if (MCastFilterCnt > Device->Mode.MaxMCastFilterCount || MCastFilter == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (UINTN Index = 0; Index < MCastFilterCnt; Index++) {
      // The lowest bit of the first byte marks a group address. One entry without it makes the
      // whole list invalid.
      if ((MCastFilter[Index].Addr[0] & 1) == 0) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  // A reset wins over a list given in the same call, which is then neither checked nor copied.
  // With no reset and a count of 0, the old list stays.
  if (ResetMCastFilter) {
    Device->Mode.MCastFilterCount = 0;
    ZeroMem(Device->Mode.MCastFilter, sizeof(Device->Mode.MCastFilter));
  } else if (MCastFilterCnt != 0) {
    // The new list replaces the old one, it does not extend it. Clearing first keeps old addresses
    // from showing up behind a shorter list.
    ZeroMem(Device->Mode.MCastFilter, sizeof(Device->Mode.MCastFilter));
    CopyMem(Device->Mode.MCastFilter, MCastFilter, MCastFilterCnt * sizeof(EFI_MAC_ADDRESS));
    Device->Mode.MCastFilterCount = static_cast<UINT32>(MCastFilterCnt);
  }
  // Disable is applied last and wins over Enable. With a setting of 0x01, Enable 0x06 and Disable
  // 0x02, the result is 0x07 without 0x02, that is 0x05.
  Device->Mode.ReceiveFilterSetting = (Device->Mode.ReceiveFilterSetting | Enable) & ~Disable;
  SnpProgramLink(Device);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStationAddress(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN Reset,
                                    IN EFI_MAC_ADDRESS *New OPTIONAL) {
  SNP_DEVICE *Device = SnpFromProtocol(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  EFI_STATUS Status = SnpCheckInitialized(Device);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A reset ignores New, which may then be null.
  if (Reset) {
    Device->Mode.CurrentAddress = Device->Mode.PermanentAddress;
    return EFI_SUCCESS;
  }
  // A station address must be an individual one, so a set group bit is refused.
  if (New == nullptr || (New->Addr[0] & 1) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // EFI_MAC_ADDRESS is larger than the six bytes copied next; zeroing it leaves no remains in the
  // rest. The new address takes effect with the next frame SnpFrameAccepted compares and the next
  // header SnpTransmit fills in.
  ZeroMem(&Device->Mode.CurrentAddress, sizeof(EFI_MAC_ADDRESS));
  CopyMem(Device->Mode.CurrentAddress.Addr, New->Addr, NET_ETHER_ADDR_LEN);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStatistics(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN Reset,
                                IN OUT UINTN *StatisticsSize OPTIONAL,
                                OUT EFI_NETWORK_STATISTICS *StatisticsTable OPTIONAL) {
  SNP_DEVICE *Device = SnpFromProtocol(This);
  // A table without a size is refused, because its room is unknown. Leaving out both is allowed
  // and serves to reset the counters without reading them.
  if (Device == nullptr || (StatisticsSize == nullptr && StatisticsTable != nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  EFI_STATUS Status = SnpCheckInitialized(Device);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Brings in the link's latest drops before the counters are copied or cleared; after a reset
  // they would otherwise count towards the new period.
  SnpCollectLinkDrops(Device);
  if (StatisticsSize != nullptr) {
    // A null table with a size is the way to ask how large the table must be: the needed size is
    // written back with EFI_BUFFER_TOO_SMALL.
    if (*StatisticsSize < sizeof(EFI_NETWORK_STATISTICS) || StatisticsTable == nullptr) {
      // A short table still gets the counters that fit.
      if (StatisticsTable != nullptr) {
        CopyMem(StatisticsTable, &Device->Statistics, *StatisticsSize);
      }
      *StatisticsSize = sizeof(EFI_NETWORK_STATISTICS);
      return EFI_BUFFER_TOO_SMALL;
    }
    *StatisticsSize = sizeof(EFI_NETWORK_STATISTICS);
    CopyMem(StatisticsTable, &Device->Statistics, sizeof(EFI_NETWORK_STATISTICS));
  }
  // Comes after the copy, so one call can read and clear. The too-small case has returned before
  // this, and so keeps the counters.
  if (Reset) {
    ZeroMem(&Device->Statistics, sizeof(Device->Statistics));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpMCastIpToMac(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN IPv6, IN EFI_IP_ADDRESS *IP,
                                  OUT EFI_MAC_ADDRESS *MAC) {
  SNP_DEVICE *Device = SnpFromProtocol(This);
  if (Device == nullptr || IP == nullptr || MAC == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The mapping itself needs no device state, but is offered only on an initialized interface.
  EFI_STATUS Status = SnpCheckInitialized(Device);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return NetMulticastIpToMac(IPv6, IP, MAC);
}

EFI_STATUS EFIAPI SnpNvData(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN ReadWrite, IN UINTN Offset,
                            IN UINTN BufferSize, IN OUT VOID *Buffer) {
  SNP_DEVICE *Device = SnpFromProtocol(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The state error takes precedence; only an initialized interface answers EFI_UNSUPPORTED.
  EFI_STATUS Status = SnpCheckInitialized(Device);
  // The controllers have no non-volatile storage (NvRamSize is 0).
  return EFI_ERROR(Status) ? Status : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SnpGetStatus(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, OUT UINT32 *InterruptStatus OPTIONAL,
                               OUT VOID **TxBuf OPTIONAL) {
  SNP_DEVICE *Device = SnpFromProtocol(This);
  // Neither output wanted is still a media refresh.
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  EFI_STATUS Status = SnpCheckInitialized(Device);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Device->Mode.MediaPresent = Device->Link->MediaPresent(Device->Link);
  if (InterruptStatus != nullptr) {
    *InterruptStatus = 0;
    // Reading the status acknowledges it: the transmit bit is reported once, however many frames
    // were sent since the last call. With InterruptStatus null it stays pending.
    if (Device->TxInterrupt) {
      *InterruptStatus |= EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT;
      Device->TxInterrupt = FALSE;
    }
    // Not cleared by reading, since it follows from what is waiting. Pending frames have not been
    // through the filters yet, so SnpReceive may still answer EFI_NOT_READY afterwards.
    if (Device->Staged || Device->Link->Pending(Device->Link)) {
      *InterruptStatus |= EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT;
    }
  }
  if (TxBuf != nullptr) {
    *TxBuf = nullptr;
    // One buffer per call, oldest first; a null result means that none is left, so a caller
    // repeats the call until it sees null.
    if (Device->TxRecycleCount != 0) {
      *TxBuf = Device->TxRecycle[0];
      Device->TxRecycleCount--;
      // Moves the rest down by one. With A, B, C queued, A is returned, the count drops to 2, and
      // B and C move to indexes 0 and 1.
      for (UINTN Index = 0; Index < Device->TxRecycleCount; Index++) {
        Device->TxRecycle[Index] = Device->TxRecycle[Index + 1];
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpTransmit(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN UINTN HeaderSize, IN UINTN BufferSize,
                              IN VOID *Buffer, IN EFI_MAC_ADDRESS *SrcAddr OPTIONAL,
                              IN EFI_MAC_ADDRESS *DestAddr OPTIONAL, IN UINT16 *Protocol OPTIONAL) {
  SNP_DEVICE *Device = SnpFromProtocol(This);
  if (Device == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  EFI_STATUS Status = SnpCheckInitialized(Device);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 *Frame = static_cast<UINT8 *>(Buffer);
  // A nonzero HeaderSize asks for the header to be built here, which needs a destination and a
  // type. With 0 the caller has already placed a complete header at the start of Buffer.
  if (HeaderSize != 0) {
    if (HeaderSize != Device->Mode.MediaHeaderSize || DestAddr == nullptr || Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // BufferSize includes the header, so this has to be checked before the header is written below.
  if (BufferSize < Device->Mode.MediaHeaderSize) {
    Device->Statistics.TxUndersizeFrames++;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (HeaderSize != 0) {
    // The header goes straight into the caller's buffer: destination at 0, source at 6, type at
    // 12. Without SrcAddr the current station address is used. Protocol comes in host order and is
    // stored big-endian.
    CopyMem(Frame, DestAddr->Addr, NET_ETHER_ADDR_LEN);
    CopyMem(Frame + 6, (SrcAddr != nullptr ? SrcAddr : &Device->Mode.CurrentAddress)->Addr, NET_ETHER_ADDR_LEN);
    NetWriteBe16(Frame + 12, *Protocol);
  }
  // Only possible after the header is filled in, because the limit depends on the type field in
  // the frame.
  if (BufferSize > SnpMaxFrame(Frame, BufferSize)) {
    Device->Statistics.TxOversizeFrames++;
    return EFI_INVALID_PARAMETER;
  }
  // Tested before sending, so that a frame that went out has a slot for its buffer at the end. The
  // caller makes room by claiming buffers through SnpGetStatus.
  if (Device->TxRecycleCount == SNP_TX_RECYCLE_SLOTS) {
    return EFI_NOT_READY;
  }
  // A pulled cable swallows the frame: the hardware sends it into nothing.
  if (Device->Link->MediaPresent(Device->Link)) {
    Status = Device->Link->Transmit(Device->Link, Frame, BufferSize);
    // A full transmit ring is busy, not broken: the caller tries again and nothing was sent.
    if (Status == EFI_NOT_READY) {
      return EFI_NOT_READY;
    }
    // Counted only after a busy link has been ruled out, so a frame that is retried does not count
    // twice. A failed send counts in the total and as an error, and its buffer is not queued.
    Device->Statistics.TxTotalFrames++;
    Device->Statistics.TxTotalBytes += BufferSize;
    if (EFI_ERROR(Status)) {
      Device->Statistics.TxErrorFrames++;
      return EFI_DEVICE_ERROR;
    }
    Device->Statistics.TxGoodFrames++;
    if (NetMacIsBroadcast(Frame)) {
      Device->Statistics.TxBroadcastFrames++;
    } else if (NetMacIsMulticast(Frame)) {
      Device->Statistics.TxMulticastFrames++;
    } else {
      Device->Statistics.TxUnicastFrames++;
    }
  } else {
    Device->Statistics.TxTotalFrames++;
    Device->Statistics.TxTotalBytes += BufferSize;
    Device->Statistics.TxDroppedFrames++;
  }
  // Reached after a good send and also for a frame dropped for lack of media, so in both cases the
  // owner gets the buffer back through SnpGetStatus.
  Device->TxRecycle[Device->TxRecycleCount++] = Buffer;
  Device->TxInterrupt = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpReceive(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, OUT UINTN *HeaderSize OPTIONAL,
                             IN OUT UINTN *BufferSize, OUT VOID *Buffer, OUT EFI_MAC_ADDRESS *SrcAddr OPTIONAL,
                             OUT EFI_MAC_ADDRESS *DestAddr OPTIONAL, OUT UINT16 *Protocol OPTIONAL) {
  SNP_DEVICE *Device = SnpFromProtocol(This);
  if (Device == nullptr || BufferSize == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NET_TPL_GUARD Tpl(TPL_CALLBACK);
  EFI_STATUS Status = SnpCheckInitialized(Device);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Also covers the case where frames were waiting but the filters or checks rejected all of them.
  if (!SnpStageFrame(Device)) {
    return EFI_NOT_READY;
  }
  // The frame stays staged and the needed size is returned. For a 60-byte frame and a 40-byte
  // buffer the caller gets 60, and a second call with enough room receives the same frame.
  if (*BufferSize < Device->StagedLength) {
    *BufferSize = Device->StagedLength;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(Buffer, Device->Staging, Device->StagedLength);
  *BufferSize = Device->StagedLength;
  // Releases the frame, but its bytes remain in Staging until the next link read, so the optional
  // outputs below can still be taken from there.
  Device->Staged = FALSE;
  if (HeaderSize != nullptr) {
    *HeaderSize = Device->Mode.MediaHeaderSize;
  }
  if (DestAddr != nullptr) {
    ZeroMem(DestAddr, sizeof(*DestAddr));
    CopyMem(DestAddr->Addr, Device->Staging, NET_ETHER_ADDR_LEN);
  }
  if (SrcAddr != nullptr) {
    ZeroMem(SrcAddr, sizeof(*SrcAddr));
    CopyMem(SrcAddr->Addr, Device->Staging + 6, NET_ETHER_ADDR_LEN);
  }
  if (Protocol != nullptr) {
    *Protocol = NetReadBe16(Device->Staging + 12);
  }
  return EFI_SUCCESS;
}

// Runs when someone checks or waits on WaitForPacket. It signals the event only while something is
// staged or pending, and reads no frame itself. In any state but Initialized the event stays
// unsignaled.
VOID EFIAPI SnpWaitForPacketNotify(IN EFI_EVENT Event, IN VOID *Context) {
  SNP_DEVICE *Device = static_cast<SNP_DEVICE *>(Context);
  if (Device->Mode.State == EfiSimpleNetworkInitialized && (Device->Staged || Device->Link->Pending(Device->Link))) {
    gBS->SignalEvent(Event);
  }
}

//
// The driver binding: any handle with the link protocol.
//
EFI_STATUS EFIAPI SnpDriverSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                     IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  VOID *Link = nullptr;
  // Opening by driver, not just testing for the protocol, also fails when a driver already holds
  // the link, so a controller that is taken is not offered again.
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gPlatformNetworkLinkProtocolGuid, &Link,
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The open was only a probe. Left in place, it would make the controller look managed before
  // SnpDriverStart runs.
  gBS->CloseProtocol(ControllerHandle, &gPlatformNetworkLinkProtocolGuid, This->DriverBindingHandle, ControllerHandle);
  return EFI_SUCCESS;
}

// Builds the device completely before installing its protocol, since others can call it from that
// moment on. Each failure jumps to the label that undoes the steps done so far, in reverse order.
EFI_STATUS EFIAPI SnpDriverStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                 IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  NETWORK_LINK *Link = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ControllerHandle, &gPlatformNetworkLinkProtocolGuid, reinterpret_cast<VOID **>(&Link),
                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  SNP_DEVICE *Device = static_cast<SNP_DEVICE *>(AllocateZeroPool(sizeof(SNP_DEVICE)));
  if (Device == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto CloseLink;
  }
  Device->Signature = SNP_DEVICE_SIGNATURE;
  Device->Controller = ControllerHandle;
  Device->Link = Link;
  // The initializer is positional and must keep the member order of the protocol. It sets
  // WaitForPacket to null, so the event has to be created after it. The last entry points into
  // this same allocation, so the record must not move.
  Device->Snp = {EFI_SIMPLE_NETWORK_PROTOCOL_REVISION,
                 SnpStart,
                 SnpStop,
                 SnpInitialize,
                 SnpReset,
                 SnpShutdown,
                 SnpReceiveFilters,
                 SnpStationAddress,
                 SnpStatistics,
                 SnpMCastIpToMac,
                 SnpNvData,
                 SnpGetStatus,
                 SnpTransmit,
                 SnpReceive,
                 nullptr,
                 &Device->Mode};
  Device->Mode.State = EfiSimpleNetworkStopped;
  Device->Mode.HwAddressSize = NET_ETHER_ADDR_LEN;
  Device->Mode.MediaHeaderSize = NET_ETHER_HEADER_SIZE;
  Device->Mode.MaxPacketSize = NET_ETHER_MTU;
  Device->Mode.ReceiveFilterMask = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                                   EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
                                   EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
  Device->Mode.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  CopyMem(Device->Mode.PermanentAddress.Addr, Link->PermanentAddress.Addr, NET_ETHER_ADDR_LEN);
  Device->Mode.CurrentAddress = Device->Mode.PermanentAddress;
  SetMem(Device->Mode.BroadcastAddress.Addr, NET_ETHER_ADDR_LEN, 0xFF);
  Device->Mode.IfType = NET_IFTYPE_ETHERNET;
  Device->Mode.MacAddressChangeable = TRUE;
  Device->Mode.MultipleTxSupported = TRUE;
  Device->Mode.MediaPresentSupported = TRUE;
  Device->Mode.MediaPresent = Link->MediaPresent(Link);

  Status = gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, SnpWaitForPacketNotify, Device, &Device->Snp.WaitForPacket);
  if (EFI_ERROR(Status)) {
    goto FreeDevice;
  }
  Status = gBS->InstallProtocolInterface(&ControllerHandle, &gEfiSimpleNetworkProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Device->Snp);
  if (EFI_ERROR(Status)) {
    goto CloseEvent;
  }
  return EFI_SUCCESS;

CloseEvent:
  gBS->CloseEvent(Device->Snp.WaitForPacket);
FreeDevice:
  FreePool(Device);
CloseLink:
  gBS->CloseProtocol(ControllerHandle, &gPlatformNetworkLinkProtocolGuid, This->DriverBindingHandle, ControllerHandle);
  return Status;
}

EFI_STATUS EFIAPI SnpDriverStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ControllerHandle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp),
                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_DEVICE_ERROR;
  }
  // The interface found on the handle might belong to another driver, hence the signature check
  // before anything is torn down.
  SNP_DEVICE *Device = SnpFromProtocol(Snp);
  if (Device->Signature != SNP_DEVICE_SIGNATURE) {
    return EFI_DEVICE_ERROR;
  }
  // Comes first because it can fail while a driver above still uses the interface. In that case
  // nothing has been released and the device keeps working.
  Status = gBS->UninstallProtocolInterface(ControllerHandle, &gEfiSimpleNetworkProtocolGuid, &Device->Snp);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CloseEvent(Device->Snp.WaitForPacket);
  gBS->CloseProtocol(ControllerHandle, &gPlatformNetworkLinkProtocolGuid, This->DriverBindingHandle, ControllerHandle);
  Device->Signature = 0;
  FreePool(Device);
  return EFI_SUCCESS;
}

} // namespace

EFI_DRIVER_BINDING_PROTOCOL gSnpDriverBinding = {SnpDriverSupported, SnpDriverStart, SnpDriverStop, 0x10, nullptr,
                                                 nullptr};

// Lets a layer above add frames it had to discard to this interface's receive statistics. A null
// or foreign interface is ignored. The Receive pointer is compared first, so the signature is read
// only behind a protocol with our own function in it.
VOID SnpCountDroppedFrames(IN EFI_SIMPLE_NETWORK_PROTOCOL *Snp, IN UINTN Count) {
  // Only our own interface keeps these counters for the drivers above it.
  if (Snp == nullptr || Snp->Receive != SnpReceive) {
    return;
  }
  SNP_DEVICE *Device = SnpFromProtocol(Snp);
  if (Device->Signature != SNP_DEVICE_SIGNATURE) {
    return;
  }
  // The caller runs at TPL_CALLBACK, where the counters are kept.
  Device->Statistics.RxDroppedFrames += Count;
}

// Maps a multicast IP address to its Ethernet group address. The result is built in a zeroed local
// and stored only on success, so a refused address leaves Mac unchanged and the bytes past the
// sixth are zero.
EFI_STATUS NetMulticastIpToMac(IN BOOLEAN Ipv6, IN CONST EFI_IP_ADDRESS *Ip, OUT EFI_MAC_ADDRESS *Mac) {
  if (Ip == nullptr || Mac == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_MAC_ADDRESS Result = {};
  if (Ipv6) {
    // IPv6 multicast addresses begin with 0xFF. The last four of the 16 address bytes follow the
    // fixed 33:33 prefix.
    if (Ip->v6.Addr[0] != 0xFF) {
      return EFI_INVALID_PARAMETER;
    }
    Result.Addr[0] = 0x33;
    Result.Addr[1] = 0x33;
    CopyMem(&Result.Addr[2], &Ip->v6.Addr[12], 4);
  } else {
    // Accepts first bytes 224 to 239, the IPv4 multicast range.
    if ((Ip->v4.Addr[0] & 0xF0) != 0xE0) {
      return EFI_INVALID_PARAMETER;
    }
    Result.Addr[0] = 0x01;
    Result.Addr[1] = 0x00;
    Result.Addr[2] = 0x5E;
    // Only the low 23 bits of the address fit, so the top bit of the second byte is lost: 129
    // (0x81) becomes 0x01, the same as for 1. Different groups can therefore share one Ethernet
    // address, and a receiver still has to compare the IP address.
    Result.Addr[3] = Ip->v4.Addr[1] & 0x7F;
    Result.Addr[4] = Ip->v4.Addr[2];
    Result.Addr[5] = Ip->v4.Addr[3];
  }
  *Mac = Result;
  return EFI_SUCCESS;
}
