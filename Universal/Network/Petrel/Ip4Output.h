// The output path: the interface of a datagram, the header fields the stack owns, the IPsec hook, the next hop,
// fragmentation to the link MTU and the handing of every frame to the interface.
//
// Byte order: the header template and every address are host order; the written header is network order.
#pragma once
#include "Ip4If.h"

#include <Library/NetLib.h>
#include <Uefi.h>
#include <Uefi/Protocol/Ip4.h>

typedef struct _IP4_SERVICE_CONTEXT IP4_SERVICE_CONTEXT;
typedef struct _IP4_CHILD_INSTANCE IP4_CHILD_INSTANCE;

// Packet holds the payload with at least 60 bytes of head room. A NULL instance: the service sends the datagram
// itself (a source of 0 becomes the chosen interface's address). Head is the caller's template: HeaderLength,
// Version, Identification (not for raw data) and Fragmentation are written into it. GateWay, when non-zero, is the
// next hop of a unicast destination. A datagram larger than the MTU leaves as fragments, the last one first and the
// caller's packet, trimmed to the first fragment, last of all; raw data is never cut (EFI_BAD_BUFFER_SIZE).
// EFI_SUCCESS: Callback runs once, when the frame of the caller's packet completes; an error: it never runs and
// nothing of the datagram stays queued.
EFI_STATUS Ip4OutputDatagram(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_CHILD_INSTANCE *IpInstance OPTIONAL,
                             IN NET_BUFFER *Packet, IN EFI_IP4_HEADER *Head, IN UINT8 *Option OPTIONAL,
                             IN UINT32 OptLen, IN IP4_ADDR GateWay, IN IP4_FRAME_DONE Callback,
                             IN VOID *Context OPTIONAL);
// Prepends the header into the head room and records it as the packet's IP header; EFI_BAD_BUFFER_SIZE without
// room.
EFI_STATUS Ip4WriteHeader(IN OUT NET_BUFFER *Packet, IN EFI_IP4_HEADER *Head, IN UINT8 *Option OPTIONAL,
                          IN UINT32 OptLen);
// The interface for a datagram of the service's own; NULL when none is configured.
IP4_LINK_INTERFACE *Ip4PickInterface(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR Dst, IN IP4_ADDR Src);
