// Builders and parsers for the frames network tests exchange: Ethernet (optionally 802.1Q tagged), ARP, IPv4 with
// options and fragments, ICMP, IGMP and UDP, with correct checksums. Addresses are host-order UINT32 for IPv4
// and six bytes for MACs; every multi-byte field is written in network order.
#pragma once
#include <Uefi.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace NetTest {

using BYTES = std::vector<UINT8>;
using MAC = std::array<UINT8, 6>;
using IPV4 = UINT32;

inline constexpr MAC BROADCAST_MAC = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr UINT16 ETHER_TYPE_IP4 = 0x0800, ETHER_TYPE_ARP = 0x0806, ETHER_TYPE_VLAN = 0x8100;
inline constexpr UINT8 IP_PROTOCOL_ICMP = 1, IP_PROTOCOL_IGMP = 2, IP_PROTOCOL_UDP = 17;
inline constexpr UINT16 ARP_REQUEST = 1, ARP_REPLY = 2;

constexpr IPV4 Ip(UINT8 A, UINT8 B, UINT8 C, UINT8 D) {
  return (static_cast<UINT32>(A) << 24) | (static_cast<UINT32>(B) << 16) | (static_cast<UINT32>(C) << 8) | D;
}
std::string IpText(IPV4 Address);
std::string MacText(const MAC &Address);
MAC MacOf(const EFI_MAC_ADDRESS &Address);
EFI_MAC_ADDRESS EfiMacOf(const MAC &Address);
// The bytes of a host-order address in network order, as EFI_IPv4_ADDRESS holds them.
EFI_IPv4_ADDRESS EfiIpOf(IPV4 Address);
MAC MulticastMacOf(IPV4 Group);

// RFC 1071 over Data, starting from a partial sum.
UINT16 InternetChecksum(const UINT8 *Data, size_t Length, UINT32 Sum = 0);

//
// Builders.
//
BYTES EthernetFrame(const MAC &Destination, const MAC &Source, UINT16 EtherType, const BYTES &Payload,
                    std::optional<UINT16> VlanId = std::nullopt);
BYTES ArpPacket(UINT16 Operation, const MAC &SenderMac, IPV4 SenderIp, const MAC &TargetMac, IPV4 TargetIp);

struct IPV4_HEADER_SPEC {
  IPV4 Source = 0;
  IPV4 Destination = 0;
  UINT8 Protocol = IP_PROTOCOL_UDP;
  UINT8 TimeToLive = 64;
  UINT8 TypeOfService = 0;
  UINT16 Identification = 0;
  bool DontFragment = false;
  bool MoreFragments = false;
  UINT16 FragmentOffset = 0; // in 8-byte units
  BYTES Options = {};        // padded to a multiple of 4 with end-of-list bytes
  bool BadChecksum = false;
};
BYTES Ipv4Packet(const IPV4_HEADER_SPEC &Header, const BYTES &Payload);
// The datagram cut into fragments whose payloads are at most MaxPayload bytes (rounded down to 8).
std::vector<BYTES> Ipv4Fragments(const IPV4_HEADER_SPEC &Header, const BYTES &Payload, size_t MaxPayload);
BYTES IcmpMessage(UINT8 Type, UINT8 Code, UINT32 Rest, const BYTES &Data);
BYTES IcmpEcho(bool Request, UINT16 Identifier, UINT16 Sequence, const BYTES &Data);
BYTES IgmpMessage(UINT8 Type, UINT8 MaxResponseTime, IPV4 Group);
BYTES UdpDatagram(IPV4 Source, IPV4 Destination, UINT16 SourcePort, UINT16 DestinationPort, const BYTES &Payload);

//
// Parsers: FALSE for anything that is not a well-formed instance (lengths, versions); checksums are reported,
// not enforced.
//
struct ETHERNET_VIEW {
  MAC Destination{};
  MAC Source{};
  UINT16 EtherType = 0;
  std::optional<UINT16> VlanId;
  BYTES Payload;
};
bool ParseEthernet(const BYTES &Frame, ETHERNET_VIEW *View);

struct ARP_VIEW {
  UINT16 Operation = 0;
  MAC SenderMac{};
  IPV4 SenderIp = 0;
  MAC TargetMac{};
  IPV4 TargetIp = 0;
};
bool ParseArp(const BYTES &Packet, ARP_VIEW *View);

struct IPV4_VIEW {
  IPV4_HEADER_SPEC Header;
  UINT16 TotalLength = 0;
  bool ChecksumOk = false;
  BYTES Payload;
};
bool ParseIpv4(const BYTES &Packet, IPV4_VIEW *View);

struct ICMP_VIEW {
  UINT8 Type = 0;
  UINT8 Code = 0;
  UINT32 Rest = 0;
  bool ChecksumOk = false;
  BYTES Data;
};
bool ParseIcmp(const BYTES &Message, ICMP_VIEW *View);

struct IGMP_VIEW {
  UINT8 Type = 0;
  UINT8 MaxResponseTime = 0;
  IPV4 Group = 0;
  bool ChecksumOk = false;
};
bool ParseIgmp(const BYTES &Message, IGMP_VIEW *View);

struct UDP_VIEW {
  UINT16 SourcePort = 0;
  UINT16 DestinationPort = 0;
  bool ChecksumOk = false; // a zero checksum (none) counts as correct
  BYTES Payload;
};
bool ParseUdp(const BYTES &Datagram, IPV4 Source, IPV4 Destination, UDP_VIEW *View);

} // namespace NetTest
