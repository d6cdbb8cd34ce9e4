// ICMP (RFC 792) as a host sees it: echo requests answered here, redirects rewriting the next hop of the
// instances' cached routes, every other valid message delivered to the instances. The stack sends no errors.
//
// Byte order: the wire heads below are network order; the datagram header handed in is host order.
#pragma once
#include <Library/NetLib.h>
#include <Uefi.h>
#include <Uefi/Protocol/Ip4.h>

#include <cstddef>

typedef struct _IP4_SERVICE_CONTEXT IP4_SERVICE_CONTEXT;

inline constexpr UINT8 ICMP_ECHO_REPLY = 0;
inline constexpr UINT8 ICMP_REDIRECT = 5;
inline constexpr UINT8 ICMP_ECHO_REQUEST = 8;
inline constexpr UINT8 ICMP_TYPE_MAX = 16;

// Ip4IcmpClassTable entries.
enum : UINT8 {
  Ip4IcmpInvalidMessage = 0,
  Ip4IcmpErrorMessage = 1,
  Ip4IcmpQueryMessage = 2,
};
extern const UINT8 Ip4IcmpClassTable[ICMP_TYPE_MAX + 1];

typedef struct {
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;
} IP4_ICMP_HEAD;
UEFI_LAYOUT(IP4_ICMP_HEAD, 4);
UEFI_OFFSET(IP4_ICMP_HEAD, Checksum, 2);

typedef struct {
  IP4_ICMP_HEAD Head;
  UINT16 Identifier;
  UINT16 Sequence;
} IP4_ICMP_QUERY_HEAD;
UEFI_LAYOUT(IP4_ICMP_QUERY_HEAD, 8);
UEFI_OFFSET(IP4_ICMP_QUERY_HEAD, Identifier, 4);
UEFI_OFFSET(IP4_ICMP_QUERY_HEAD, Sequence, 6);

// The IP header of the datagram an error is about, as it stood on the wire.
typedef struct {
  IP4_ICMP_HEAD Head;
  UINT32 Fourth; // for a redirect, the new gateway
  EFI_IP4_HEADER IpHead;
} IP4_ICMP_ERROR_HEAD;
UEFI_LAYOUT(IP4_ICMP_ERROR_HEAD, 28);
UEFI_OFFSET(IP4_ICMP_ERROR_HEAD, Fourth, 4);
UEFI_OFFSET(IP4_ICMP_ERROR_HEAD, IpHead, 8);
static_assert(offsetof(IP4_ICMP_ERROR_HEAD, IpHead) + offsetof(EFI_IP4_HEADER, Protocol) == 17 &&
              offsetof(IP4_ICMP_ERROR_HEAD, IpHead) + offsetof(EFI_IP4_HEADER, SourceAddress) == 20 &&
              offsetof(IP4_ICMP_ERROR_HEAD, IpHead) + offsetof(EFI_IP4_HEADER, DestinationAddress) == 24);

// Head is the datagram's header in host order; Packet the ICMP message. Takes the packet in every case:
// EFI_SUCCESS, the delivery status, or EFI_INVALID_PARAMETER for a dropped message.
EFI_STATUS Ip4IcmpInput(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet);
EFI_STATUS Ip4IcmpErrorInput(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet);
EFI_STATUS Ip4IcmpRedirectInput(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet,
                                IN IP4_ICMP_ERROR_HEAD *Icmp);
EFI_STATUS Ip4IcmpQueryInput(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet);
EFI_STATUS Ip4IcmpEchoReply(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet);
