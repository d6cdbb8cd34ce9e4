// Address rules shared by the instances and the datapath: the cast class of an address against one interface
// and against the whole service, the service's interfaces looked up by address (in list order: the default
// interface first, then instance interfaces as they were created), the multicast MAC of a group and the
// in-place byte-order swap of a header.
//
// Byte order: every address is host order unless its comment says otherwise.
#pragma once
#include "Ip4If.h"

#include <Library/NetLib.h>
#include <Uefi.h>
#include <Uefi/Protocol/Ip4.h>
#include <Uefi/Protocol/ManagedNetwork.h>

// Cast classes; a larger value is a more specific match and 0 means not for this host. The broadcast classes
// are the ones above Ip4CastMulticast.
enum : INTN {
  Ip4CastPromiscuous = 1,      // not for this host, taken only because the link is promiscuous
  Ip4CastStation = 2,          // an interface's own address
  Ip4CastMulticast = 3,        // a group this host joined
  Ip4CastLimitedBroadcast = 4, // 255.255.255.255 from a source on a local subnet
  Ip4CastSubnetBroadcast = 5,
  Ip4CastClassBroadcast = 6,
};

inline constexpr IP4_ADDR IP4_ALLONE_ADDRESS = 0xFFFFFFFF;

constexpr BOOLEAN Ip4IsMulticast(IP4_ADDR Address) { return (Address & 0xF0000000u) == 0xE0000000u; }

// A source no host may send from (RFC 1122 3.2.1.3, RFC 1812 5.3.7): the limited broadcast, a multicast or
// reserved (240/4) address, or the loopback network. 0.0.0.0 is not one: a host without an address yet uses it.
constexpr BOOLEAN Ip4IsMartianSource(IP4_ADDR Address) {
  return (Address & 0xE0000000u) == 0xE0000000u || (Address & 0xFF000000u) == 0x7F000000u;
}

// Whether a reply may go to Address: not 0.0.0.0, the limited broadcast, a multicast or reserved address, the
// loopback network, nor an address or a broadcast of one of the service's interfaces.
BOOLEAN Ip4IsUnicastPeer(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR Address);

// Station, else subnet broadcast, else class broadcast, else 0.
INTN Ip4ClassifyOnInterface(IN IP4_ADDR Address, IN IP4_LINK_INTERFACE *Interface);
// The class of a received datagram for this host.
INTN Ip4ClassifyForHost(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR Dst, IN IP4_ADDR Src);

// The first configured interface, in list order, that matches; NULL when none does.
IP4_LINK_INTERFACE *Ip4InterfaceByAddress(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR Address);
IP4_LINK_INTERFACE *Ip4InterfaceBySubnet(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR Address);
IP4_LINK_INTERFACE *Ip4InterfaceByAddressAndMask(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR Address,
                                                 IN IP4_ADDR Netmask);

// MNP's McastIpToMac for the group; its status.
EFI_STATUS Ip4MulticastToMac(IN EFI_MANAGED_NETWORK_PROTOCOL *Mnp, IN IP4_ADDR Multicast, OUT EFI_MAC_ADDRESS *Mac);

// Swaps TotalLength, Identification, Fragmentation and both addresses in place (Checksum stays): network to host
// order, or back. Returns Head.
EFI_IP4_HEADER *Ip4HeaderSwapOrder(IN OUT EFI_IP4_HEADER *Head);

// The header's addresses as values, for a header in host order.
inline IP4_ADDR Ip4HeaderSource(CONST EFI_IP4_HEADER *Head) { return EFI_IP4(Head->SourceAddress); }
inline IP4_ADDR Ip4HeaderDestination(CONST EFI_IP4_HEADER *Head) { return EFI_IP4(Head->DestinationAddress); }

// The other way: a host-order value into an address field of a header in host order (or of a template).
inline VOID Ip4SetHeaderAddress(EFI_IPv4_ADDRESS &Field, IP4_ADDR Value) {
  Field.Addr[0] = static_cast<UINT8>(Value);
  Field.Addr[1] = static_cast<UINT8>(Value >> 8);
  Field.Addr[2] = static_cast<UINT8>(Value >> 16);
  Field.Addr[3] = static_cast<UINT8>(Value >> 24);
}
