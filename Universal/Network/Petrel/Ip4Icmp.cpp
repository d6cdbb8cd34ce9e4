// ICMP input: message checks, echo replies, redirects into the instances' route caches and delivery of the rest.
#include "Ip4Icmp.h"

#include "Ip4AddressRules.h"
#include "Ip4Driver.h"
#include "Ip4If.h"
#include "Ip4Impl.h"
#include "Ip4Input.h"
#include "Ip4Output.h"
#include "Ip4Route.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/NetLib.h>

// Each received message passes length, type and checksum checks in Ip4IcmpInput, and this table,
// indexed by type, then sends it down the error or query path or drops it. Redirects and echo
// requests are consumed here, while other accepted types go on through Ip4DeliverToInterfaces. The
// packet is owned by whichever function holds it last, so every path must release it or hand it on
// exactly once.
const UINT8 Ip4IcmpClassTable[ICMP_TYPE_MAX + 1] = {
    Ip4IcmpQueryMessage,   // 0 echo reply
    Ip4IcmpInvalidMessage, // 1
    Ip4IcmpInvalidMessage, // 2
    Ip4IcmpErrorMessage,   // 3 destination unreachable
    Ip4IcmpErrorMessage,   // 4 source quench
    Ip4IcmpErrorMessage,   // 5 redirect
    Ip4IcmpInvalidMessage, // 6
    Ip4IcmpInvalidMessage, // 7
    Ip4IcmpQueryMessage,   // 8 echo request
    Ip4IcmpInvalidMessage, // 9 router advertisement
    Ip4IcmpInvalidMessage, // 10 router solicitation
    Ip4IcmpErrorMessage,   // 11 time exceeded
    Ip4IcmpErrorMessage,   // 12 parameter problem
    Ip4IcmpQueryMessage,   // 13 timestamp request
    Ip4IcmpInvalidMessage, // 14 timestamp reply
    Ip4IcmpQueryMessage,   // 15 information request
    Ip4IcmpQueryMessage,   // 16 information reply
};

namespace {

inline constexpr UINT8 IP4_PROTO_ICMP = 1;
inline constexpr UINT8 IP4_ICMP_REPLY_TTL = 64;

// Ends ownership and supplies the status in one step, so callers return its result directly and
// must not touch the packet afterwards.
EFI_STATUS Ip4IcmpDrop(NET_BUFFER *Packet) {
  NetBufferRelease(Packet);
  return EFI_INVALID_PARAMETER;
}

// A gateway a redirect may send us to: another unicast host of the interface's own subnet. Neither the
// subnet's network nor its broadcast address is one, except on a /31 where both addresses are hosts.
BOOLEAN Ip4IcmpIsNeighbour(IP4_LINK_INTERFACE *IpIf, IP4_ADDR Gateway) {
  if (Gateway == 0 || Ip4IsMartianSource(Gateway) || NetAddressClass(Gateway) > NetAddressClassC ||
      Gateway == IpIf->StationAddress || ((Gateway ^ IpIf->StationAddress) & IpIf->SubnetMask) != 0) {
    return FALSE;
  }
  const IP4_ADDR Host = Gateway & ~IpIf->SubnetMask;
  if (NetPrefixLength(IpIf->SubnetMask) < 31 && (Host == 0 || Host == ~IpIf->SubnetMask)) {
    return FALSE;
  }
  return TRUE;
}

} // namespace

EFI_STATUS Ip4IcmpInput(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet) {
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE && Head != nullptr && Packet != nullptr);
  IP4_ICMP_HEAD Icmp;
  if (Packet->TotalSize < sizeof(Icmp)) {
    return Ip4IcmpDrop(Packet);
  }
  NetBufferCopyOut(Packet, 0, sizeof(Icmp), reinterpret_cast<UINT8 *>(&Icmp));
  // Guards the table lookup below: the table has 17 entries, so type 16 is the last valid index.
  if (Icmp.Type > ICMP_TYPE_MAX) {
    return Ip4IcmpDrop(Packet);
  }
  // Summing an intact message together with its own checksum field gives 0xFFFF in ones'
  // complement arithmetic.
  if (Icmp.Checksum != 0 && NetBufferChecksum(Packet) != 0xFFFF) {
    return Ip4IcmpDrop(Packet);
  }
  switch (Ip4IcmpClassTable[Icmp.Type]) {
  case Ip4IcmpErrorMessage:
    return Ip4IcmpErrorInput(IpSb, Head, Packet);
  case Ip4IcmpQueryMessage:
    return Ip4IcmpQueryInput(IpSb, Head, Packet);
  default:
    return Ip4IcmpDrop(Packet);
  }
}

EFI_STATUS Ip4IcmpErrorInput(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet) {
  IP4_ICMP_ERROR_HEAD Icmp;
  // An error must carry 28 bytes: 8 of ICMP head and the 20-byte quoted IP header that the
  // redirect path reads.
  if (Packet->TotalSize < sizeof(Icmp)) {
    return Ip4IcmpDrop(Packet);
  }
  NetBufferCopyOut(Packet, 0, sizeof(Icmp), reinterpret_cast<UINT8 *>(&Icmp));
  if (Icmp.Head.Type == ICMP_REDIRECT) {
    return Ip4IcmpRedirectInput(IpSb, Head, Packet, &Icmp);
  }
  // Must be set before delivery, since the status travels with the packet to mark it as an error
  // rather than ordinary data.
  Ip4FragmentInfoOf(Packet)->DeliveryStatus = EFI_ICMP_ERROR;
  return Ip4DeliverToInterfaces(IpSb, Head, Packet, nullptr, 0);
}

EFI_STATUS Ip4IcmpRedirectInput(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet,
                                IN IP4_ICMP_ERROR_HEAD *Icmp) {
  const IP4_ADDR Source = EFI_NTOHL(Icmp->IpHead.SourceAddress);
  const IP4_ADDR Destination = EFI_NTOHL(Icmp->IpHead.DestinationAddress);
  const IP4_ADDR Gateway = NTOHL(Icmp->Fourth);

  IP4_LINK_INTERFACE *IpIf = Ip4InterfaceByAddress(IpSb, Source);
  if (IpIf == nullptr || !Ip4IcmpIsNeighbour(IpIf, Gateway)) {
    return Ip4IcmpDrop(Packet);
  }

  // Only the router we actually route through may move us elsewhere.
  const IP4_ADDR Sender = Ip4HeaderSource(Head);
  LIST_ENTRY *Entry;
  NET_LIST_FOR_EACH(Entry, &IpIf->IpInstances) {
    IP4_CHILD_INSTANCE *IpInstance = NET_LIST_USER_STRUCT(Entry, IP4_CHILD_INSTANCE, AddressLink);
    if (IpInstance->RouteTable == nullptr) {
      continue;
    }
    IP4_ROUTE_CACHE_LINE *CacheLine = Ip4RouteCacheFind(IpInstance->RouteTable, Destination, Source);
    if (CacheLine != nullptr) {
      if (CacheLine->NextHopAddress == Sender) {
        CacheLine->NextHopAddress = Gateway;
      }
      Ip4RouteCacheLineRelease(CacheLine);
    }
  }
  NetBufferRelease(Packet);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4IcmpQueryInput(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet) {
  IP4_ICMP_QUERY_HEAD Icmp;
  if (Packet->TotalSize < sizeof(Icmp)) {
    return Ip4IcmpDrop(Packet);
  }
  NetBufferCopyOut(Packet, 0, sizeof(Icmp), reinterpret_cast<UINT8 *>(&Icmp));
  if (Icmp.Head.Type == ICMP_ECHO_REQUEST) {
    return Ip4IcmpEchoReply(IpSb, Head, Packet);
  }
  return Ip4DeliverToInterfaces(IpSb, Head, Packet, nullptr, 0);
}

EFI_STATUS Ip4IcmpEchoReply(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet) {
  // A reply to a broadcast, multicast or unset source would go to many hosts, or to none (a smurf amplifier).
  if (!Ip4IsUnicastPeer(IpSb, Ip4HeaderSource(Head))) {
    return Ip4IcmpDrop(Packet);
  }
  // The request may sit in MNP's buffer and be shared; the reply gets a private, contiguous copy.
  NET_BUFFER *Data = NetBufferDuplicate(Packet, nullptr, IP4_MAX_HEADLEN);
  if (Data == nullptr) {
    NetBufferRelease(Packet);
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Message = NetBufferByteAt(Data, 0, nullptr);
  ASSERT(Message != nullptr);
  Message[0] = ICMP_ECHO_REPLY;
  Message[2] = 0;
  Message[3] = 0;
  const UINT16 Checksum = static_cast<UINT16>(~NetBlockChecksum(Message, Data->TotalSize));
  CopyMem(&Message[2], &Checksum, sizeof(Checksum));

  EFI_IP4_HEADER Template = {};
  Template.TypeOfService = 0;
  Template.TimeToLive = IP4_ICMP_REPLY_TTL;
  Template.Protocol = IP4_PROTO_ICMP;
  Template.Fragmentation = 0;
  Ip4SetHeaderAddress(Template.DestinationAddress, Ip4HeaderSource(Head));
  Ip4SetHeaderAddress(Template.SourceAddress, 0);

  const EFI_STATUS Status =
      Ip4OutputDatagram(IpSb, nullptr, Data, &Template, nullptr, 0, 0, Ip4LinkFreePacketOnSent, nullptr);
  if (EFI_ERROR(Status)) {
    NetBufferRelease(Data);
  }
  NetBufferRelease(Packet);
  return Status;
}
