// The output path: interface and next hop of a datagram, its header, and its fragments to the link MTU.
#include "Ip4Output.h"

#include "Ip4AddressRules.h"
#include "Ip4Driver.h"
#include "Ip4If.h"
#include "Ip4Impl.h"
#include "Ip4Input.h"
#include "Ip4Option.h"
#include "Ip4Route.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/NetLib.h>

namespace {

// Stores Value high byte first, the order IPv4 headers use on the wire, so 0x1234 becomes 12 34.
// Writing single bytes makes the result independent of the host's byte order and of the alignment
// of Wire.
VOID Ip4OutputPut16(UINT8 *Wire, UINT16 Value) {
  Wire[0] = static_cast<UINT8>(Value >> 8);
  Wire[1] = static_cast<UINT8>(Value);
}

VOID Ip4OutputPut32(UINT8 *Wire, UINT32 Value) {
  Ip4OutputPut16(Wire, static_cast<UINT16>(Value >> 16));
  Ip4OutputPut16(Wire + 2, static_cast<UINT16>(Value));
}

// Recovers the interface from the ListLink embedded in it; the signature lets the list macro catch
// an entry that is not an IP4_LINK_INTERFACE.
IP4_LINK_INTERFACE *Ip4InterfaceOfLink(LIST_ENTRY *Entry) {
  return NET_LIST_USER_STRUCT_S(Entry, IP4_LINK_INTERFACE, ListLink, IP4_INTERFACE_SIGNATURE);
}

// The next hop of a datagram on Interface; EFI_NOT_FOUND when a unicast destination has no route.
EFI_STATUS Ip4OutputNextHop(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_CHILD_INSTANCE *IpInstance OPTIONAL,
                            IN IP4_LINK_INTERFACE *Interface, IN IP4_ADDR Dst, IN IP4_ADDR Src, IN IP4_ADDR GateWay,
                            OUT IP4_ADDR *NextHop) {
  // Classes ordered above Ip4CastMulticast are handled as broadcast. This test comes before the
  // gateway and the routes, so a broadcast stays on the link even when the caller named a gateway.
  if (Dst == IP4_ALLONE_ADDRESS || Ip4ClassifyOnInterface(Dst, Interface) > Ip4CastMulticast) {
    *NextHop = IP4_ALLONE_ADDRESS;
    return EFI_SUCCESS;
  }
  // A group is its own next hop and needs no route.
  if (Ip4IsMulticast(Dst)) {
    *NextHop = Dst;
    return EFI_SUCCESS;
  }
  // A gateway given by the caller overrides both route tables; 0 means none was given.
  if (GateWay != 0) {
    *NextHop = GateWay;
    return EFI_SUCCESS;
  }
  IP4_ROUTE_CACHE_LINE *CacheLine = nullptr;
  // The instance's own table is asked first. The service's default table serves only when that one
  // has no answer or there is no instance.
  if (IpInstance != nullptr && IpInstance->RouteTable != nullptr) {
    CacheLine = Ip4RouteLookup(IpInstance->RouteTable, Dst, Src);
  }
  if (CacheLine == nullptr && IpSb->DefaultRouteTable != nullptr) {
    CacheLine = Ip4RouteLookup(IpSb->DefaultRouteTable, Dst, Src);
  }
  if (CacheLine == nullptr) {
    return EFI_NOT_FOUND;
  }
  *NextHop = CacheLine->NextHopAddress;
  // The lookup handed out a reference to the cache line, so the address is copied out before it is
  // given back.
  Ip4RouteCacheLineRelease(CacheLine);
  return EFI_SUCCESS;
}

} // namespace

// Prefers the interface whose subnet holds Dst, then the one that owns Src, then the first
// configured one with an address. A match whose StationAddress is still 0 is passed over in the
// first two steps. The result is NULL when no interface is configured, so callers must check it.
IP4_LINK_INTERFACE *Ip4PickInterface(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR Dst, IN IP4_ADDR Src) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  IP4_LINK_INTERFACE *Interface = Ip4InterfaceBySubnet(IpSb, Dst);
  if (Interface != nullptr && Interface->StationAddress != 0) {
    return Interface;
  }
  Interface = Ip4InterfaceByAddress(IpSb, Src);
  if (Interface != nullptr && Interface->StationAddress != 0) {
    return Interface;
  }
  // Rather an interface without an address (it can still broadcast) than none at all.
  IP4_LINK_INTERFACE *LastConfigured = nullptr;
  LIST_ENTRY *Entry = nullptr;
  NET_LIST_FOR_EACH(Entry, &IpSb->Interfaces) {
    IP4_LINK_INTERFACE *Candidate = Ip4InterfaceOfLink(Entry);
    if (!Candidate->Configured) {
      continue;
    }
    if (Candidate->StationAddress != 0) {
      return Candidate;
    }
    LastConfigured = Candidate;
  }
  return LastConfigured;
}

// Prepends the header to Packet from the host-order Head, whose HeaderLength and Version are not
// read: both are derived here from the options really written. The options are filtered before any
// space is taken, so a malformed list fails with Packet unchanged.
EFI_STATUS Ip4WriteHeader(IN OUT NET_BUFFER *Packet, IN EFI_IP4_HEADER *Head, IN UINT8 *Option OPTIONAL,
                          IN UINT32 OptLen) {
  ASSERT(Packet != nullptr && Head != nullptr);
  UINT8 Options[IP4_OPTION_MAX_LEN];
  UINT32 OptionsLength = 0;
  if (Option != nullptr && OptLen != 0) {
    OptionsLength = sizeof(Options);
    // Offset 0 marks the first fragment and also an unfragmented datagram; both carry the full
    // option list, later fragments only the copied options.
    const BOOLEAN FirstFragment = (Head->Fragmentation & IP4_HEAD_OFFSET_MASK) == 0 ? TRUE : FALSE;
    const EFI_STATUS Status = Ip4OptionsForFragment(Option, OptLen, FirstFragment, Options, &OptionsLength);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  ASSERT(OptionsLength % 4 == 0 && IP4_MIN_HEADLEN + OptionsLength <= IP4_MAX_HEADLEN);
  const UINT32 HeadLen = IP4_MIN_HEADLEN + OptionsLength;

  // TRUE takes the space in front of the data, so Packet needs HeadLen bytes of headroom.
  UINT8 *Wire = NetBufferAllocateSpace(Packet, HeadLen, TRUE);
  if (Wire == nullptr) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // Version 4 in the high nibble, length in 4-byte words in the low one: 20 bytes give 0x45, 60
  // bytes give 0x4F.
  Wire[0] = static_cast<UINT8>(0x40 | (HeadLen / 4));
  Wire[1] = Head->TypeOfService;
  // TotalSize already includes the header just allocated, as the total length field requires.
  Ip4OutputPut16(&Wire[2], static_cast<UINT16>(Packet->TotalSize));
  Ip4OutputPut16(&Wire[4], Head->Identification);
  Ip4OutputPut16(&Wire[6], Head->Fragmentation);
  Wire[8] = Head->TimeToLive;
  Wire[9] = Head->Protocol;
  // The checksum field must be zero while the sum over the header is taken.
  Wire[10] = 0;
  Wire[11] = 0;
  Ip4OutputPut32(&Wire[12], Ip4HeaderSource(Head));
  Ip4OutputPut32(&Wire[16], Ip4HeaderDestination(Head));
  if (OptionsLength != 0) {
    CopyMem(&Wire[IP4_MIN_HEADLEN], Options, OptionsLength);
  }
  // The sum is stored as it comes, without a byte swap: a one's complement sum over 16-bit words
  // in memory order is already in memory order.
  const UINT16 Checksum = static_cast<UINT16>(~NetBlockChecksum(Wire, HeadLen));
  CopyMem(&Wire[10], &Checksum, sizeof(Checksum));
  Packet->Ip.Ip4 = reinterpret_cast<EFI_IP4_HEADER *>(Wire);
  return EFI_SUCCESS;
}

namespace {

// Everything after the IPsec hook: next hop, fragments and the hand-over to the link.
EFI_STATUS Ip4OutputSend(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_CHILD_INSTANCE *IpInstance OPTIONAL,
                         IN IP4_LINK_INTERFACE *Interface, IN NET_BUFFER *Packet, IN EFI_IP4_HEADER *Head,
                         IN UINT8 *Option OPTIONAL, IN UINT32 OptLen, IN IP4_ADDR GateWay, IN IP4_FRAME_DONE Callback,
                         IN VOID *Context OPTIONAL) {
  const BOOLEAN RawData = (IpInstance != nullptr && IpInstance->ConfigData.RawData) ? TRUE : FALSE;
  // An upper bound for every fragment: the options rounded up to 4 bytes, so 5 option bytes give
  // 28. Later fragments may have shorter headers because some options are left out.
  const UINT32 HeadLen = IP4_MIN_HEADLEN + ((OptLen + 3) & ~3u);

  IP4_ADDR NextHop = 0;
  EFI_STATUS Status = Ip4OutputNextHop(IpSb, IpInstance, Interface, Ip4HeaderDestination(Head),
                                       Ip4HeaderSource(Head), GateWay, &NextHop);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // MaxPacketSize counts the payload behind a header without options, so the minimum header is
  // added back to get the limit for the whole packet.
  const UINT32 Mtu = IpSb->MaxPacketSize + IP4_MIN_HEADLEN;
  BOOLEAN FragmentsQueued = FALSE;
  if (HeadLen + Packet->TotalSize > Mtu) {
    if (RawData) {
      return EFI_BAD_BUFFER_SIZE;
    }
    const UINT32 PacketLen = Packet->TotalSize;
    // Rounded down to a multiple of 8 because the header stores fragment offsets in 8-byte units.
    // With an Mtu of 1500 and a 28-byte header this gives 1472.
    const UINT32 PayloadPerFragment = Mtu > HeadLen ? ((Mtu - HeadLen) & ~7u) : 0;
    if (PayloadPerFragment == 0) {
      // No fragment could carry a byte of payload.
      return EFI_BAD_BUFFER_SIZE;
    }
    // Rounds up, and is at least 2 here because the payload exceeds what one fragment holds. For
    // example, 4000 bytes at 1480 per fragment make 3.
    const UINT32 Count = (PacketLen + PayloadPerFragment - 1) / PayloadPerFragment;

    // The tail fragments go first, last one first, so that the frame that carries the caller's packet, and with it the
    // caller's completion, is the last one the link sees.
    for (UINT32 Index = 0; Index + 1 < Count; Index++) {
      // With those numbers, Index 0 takes offset 2960 and the remaining 1040 bytes, Index 1 takes
      // offset 1480 and 1480 bytes. The first 1480 bytes stay in Packet.
      const UINT32 Offset = PayloadPerFragment * (Count - 1 - Index);
      const UINT32 Length = Index == 0 ? PacketLen - Offset : PayloadPerFragment;
      // The headroom of IP4_MAX_HEADLEN leaves space for Ip4WriteHeader to prepend any legal
      // header.
      NET_BUFFER *Fragment = NetBufferFragment(Packet, Offset, Length, IP4_MAX_HEADLEN);
      if (Fragment == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        goto CancelFragments;
      }
      // Only the datagram's tail, cut at Index 0, goes without the more-fragments flag. Offset
      // 2960 is stored as 370.
      Head->Fragmentation = static_cast<UINT16>((Offset / 8) | (Index == 0 ? 0 : IP4_HEAD_MF_MASK));
      Status = Ip4WriteHeader(Fragment, Head, Option, OptLen);
      if (!EFI_ERROR(Status)) {
        // Packet is the context of each tail fragment, and the same pointer is given to
        // Ip4LinkCancelPacketFrames if a later step fails.
        Status = Ip4LinkTransmit(Interface, IpInstance, Fragment, NextHop, Ip4LinkFreePacketOnSent, Packet);
      }
      if (EFI_ERROR(Status)) {
        // The link did not accept this fragment, so it is released here; those accepted earlier
        // are left to the cancel below.
        NetBufferRelease(Fragment);
        goto CancelFragments;
      }
      FragmentsQueued = TRUE;
    }

    // Cuts the tail off only after the other fragments were taken, since their offsets count from
    // the start of the full payload.
    NetBufferTrim(Packet, PacketLen - PayloadPerFragment, FALSE);
    Head->Fragmentation = IP4_HEAD_MF_MASK;
  }

  // A packet without a header must not reach the wire.
  Status = Ip4WriteHeader(Packet, Head, Option, OptLen);
  if (!EFI_ERROR(Status)) {
    Status = Ip4LinkTransmit(Interface, IpInstance, Packet, NextHop, Callback, Context);
  }
  if (!EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }

CancelFragments:
  // Without queued fragments there is nothing to withdraw. Otherwise the earlier frames are
  // cancelled with the failing status, as the datagram can no longer be completed.
  if (FragmentsQueued) {
    Ip4LinkCancelPacketFrames(Interface, Packet, Status);
  }
  return Status;
}

} // namespace

// Picks the interface, completes the header, passes the datagram through IPsec and sends it. On
// failure the caller still owns the packet it passed in; on success Callback reports its
// completion.
EFI_STATUS Ip4OutputDatagram(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_CHILD_INSTANCE *IpInstance OPTIONAL,
                             IN NET_BUFFER *Packet, IN EFI_IP4_HEADER *Head, IN UINT8 *Option OPTIONAL,
                             IN UINT32 OptLen, IN IP4_ADDR GateWay, IN IP4_FRAME_DONE Callback,
                             IN VOID *Context OPTIONAL) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  ASSERT(Packet != nullptr && Head != nullptr && Callback != nullptr);

  IP4_LINK_INTERFACE *Interface = nullptr;
  if (IpInstance != nullptr) {
    Interface = IpInstance->Interface;
  } else {
    // Without an instance the interface follows from the addresses, and a source of 0 is filled in
    // from it before the hook and the checksum see the header.
    Interface = Ip4PickInterface(IpSb, Ip4HeaderDestination(Head), Ip4HeaderSource(Head));
    if (Interface != nullptr && Ip4HeaderSource(Head) == 0) {
      Ip4SetHeaderAddress(Head->SourceAddress, Interface->StationAddress);
    }
  }
  if (Interface == nullptr) {
    return EFI_NO_MAPPING;
  }

  const BOOLEAN RawData = (IpInstance != nullptr && IpInstance->ConfigData.RawData) ? TRUE : FALSE;
  if (!RawData) {
    Head->HeaderLength = static_cast<UINT8>((IP4_MIN_HEADLEN + ((OptLen + 3) & ~3u)) / 4);
    Head->Version = 4;
    // One value per datagram: its fragments are written from the same Head and so share the
    // identification by which the receiver joins them. Raw instances keep the header values they
    // supplied.
    Head->Identification = Ip4Identification++;
  }

  // Remembered so that a replacement by the hook can be recognised after a failed send.
  NET_BUFFER *const Given = Packet;
  // Runs before the size check and the fragmentation in Ip4OutputSend, so those work on the packet
  // and option lengths that really go out.
  EFI_STATUS Status = Ip4IpSecHook(IpSb, &Head, &Packet, &Option, &OptLen, EfiIPsecOutBound, Context);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The hook may have changed the packet and the options.
  Status = Ip4OutputSend(IpSb, IpInstance, Interface, Packet, Head, Option, OptLen, GateWay, Callback, Context);
  if (EFI_ERROR(Status) && Packet != Given && Context == nullptr) {
    // The caller keeps and releases its own packet on failure; the replacement, which holds it, is ours to undo.
    // A child's replacement already lives in its transmit wrap and goes with it.
    Ip4IpSecGiveBack(Packet);
  }
  return Status;
}
