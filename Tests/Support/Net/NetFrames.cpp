/*
 * Builds network frames by appending fields to byte vectors in wire order, and parses such bytes
 * back into views. Layers are nested by the caller: an ICMP, IGMP or UDP message is the payload
 * for Ipv4Packet, whose result is the payload for EthernetFrame, and parsing peels them off in
 * reverse through each view's Payload. Builders that carry a checksum first write it as zero, then
 * compute it and patch it in. Parsers sum over the stored checksum as well and expect zero,
 * reporting the result without rejecting the packet.
 */
#include "NetFrames.h"

#include <cstdio>

namespace NetTest {

namespace {

// High byte first: 0x0806 is appended as 08 06.
void Put16(BYTES &Bytes, UINT16 Value) {
  Bytes.push_back(static_cast<UINT8>(Value >> 8));
  Bytes.push_back(static_cast<UINT8>(Value));
}
void Put32(BYTES &Bytes, UINT32 Value) {
  Put16(Bytes, static_cast<UINT16>(Value >> 16));
  Put16(Bytes, static_cast<UINT16>(Value));
}
void PutMac(BYTES &Bytes, const MAC &Mac) { Bytes.insert(Bytes.end(), Mac.begin(), Mac.end()); }
// No bounds check here or in Get32 and GetMac; the parsers test the length before they read.
UINT16 Get16(const UINT8 *Bytes) { return static_cast<UINT16>((Bytes[0] << 8) | Bytes[1]); }
UINT32 Get32(const UINT8 *Bytes) { return (static_cast<UINT32>(Get16(Bytes)) << 16) | Get16(Bytes + 2); }
// Overwrites two bytes that must already exist, which is why builders append a zero checksum
// first.
void Set16(BYTES &Bytes, size_t Offset, UINT16 Value) {
  Bytes[Offset] = static_cast<UINT8>(Value >> 8);
  Bytes[Offset + 1] = static_cast<UINT8>(Value);
}
MAC GetMac(const UINT8 *Bytes) {
  MAC Mac;
  std::copy(Bytes, Bytes + 6, Mac.begin());
  return Mac;
}

UINT32 PseudoHeaderSum(IPV4 Source, IPV4 Destination, UINT8 Protocol, size_t Length) {
  return (Source >> 16) + (Source & 0xFFFF) + (Destination >> 16) + (Destination & 0xFFFF) + Protocol +
         static_cast<UINT32>(Length);
}

} // namespace

std::string IpText(IPV4 Address) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%u.%u.%u.%u", Address >> 24, (Address >> 16) & 0xFF, (Address >> 8) & 0xFF,
                Address & 0xFF);
  return Text;
}

std::string MacText(const MAC &Address) {
  char Text[18];
  std::snprintf(Text, sizeof(Text), "%02x:%02x:%02x:%02x:%02x:%02x", Address[0], Address[1], Address[2], Address[3],
                Address[4], Address[5]);
  return Text;
}

// Takes the first six bytes; EFI_MAC_ADDRESS has room for longer addresses, and EfiMacOf leaves
// that rest zero.
MAC MacOf(const EFI_MAC_ADDRESS &Address) { return GetMac(Address.Addr); }

EFI_MAC_ADDRESS EfiMacOf(const MAC &Address) {
  EFI_MAC_ADDRESS Result = {};
  std::copy(Address.begin(), Address.end(), Result.Addr);
  return Result;
}

EFI_IPv4_ADDRESS EfiIpOf(IPV4 Address) {
  return EFI_IPv4_ADDRESS{{static_cast<UINT8>(Address >> 24), static_cast<UINT8>(Address >> 16),
                           static_cast<UINT8>(Address >> 8), static_cast<UINT8>(Address)}};
}

MAC MulticastMacOf(IPV4 Group) {
  return MAC{0x01, 0x00, 0x5E, static_cast<UINT8>((Group >> 16) & 0x7F), static_cast<UINT8>(Group >> 8),
             static_cast<UINT8>(Group)};
}

UINT16 InternetChecksum(const UINT8 *Data, size_t Length, UINT32 Sum) {
  // 64 bits wide, so that carries pile up here and are folded in once at the end.
  UINT64 Total = Sum;
  for (size_t Index = 0; Index + 1 < Length; Index += 2) {
    Total += Get16(Data + Index);
  }
  // An odd last byte counts as the high half of a word padded with zero: a final 0xAB adds 0xAB00.
  if (Length % 2 != 0) {
    Total += static_cast<UINT32>(Data[Length - 1]) << 8;
  }
  // One fold can carry again: 0x1FFFF becomes 0x10000, then 0x0001.
  while (Total >> 16) {
    Total = (Total & 0xFFFF) + (Total >> 16);
  }
  // Over data that already holds its correct checksum the folded sum is 0xFFFF, so this returns 0;
  // the parsers test for that.
  return static_cast<UINT16>(~Total);
}

// The frame is as long as its contents: short payloads are not padded and no frame check sequence
// is added.
BYTES EthernetFrame(const MAC &Destination, const MAC &Source, UINT16 EtherType, const BYTES &Payload,
                    std::optional<UINT16> VlanId) {
  BYTES Frame;
  PutMac(Frame, Destination);
  PutMac(Frame, Source);
  // The tag sits between the source address and the real EtherType. The value goes in unmasked, so
  // bits above the 12-bit ID reach the wire, whereas ParseEthernet strips them.
  if (VlanId.has_value()) {
    Put16(Frame, ETHER_TYPE_VLAN);
    Put16(Frame, *VlanId);
  }
  Put16(Frame, EtherType);
  Frame.insert(Frame.end(), Payload.begin(), Payload.end());
  return Frame;
}

BYTES ArpPacket(UINT16 Operation, const MAC &SenderMac, IPV4 SenderIp, const MAC &TargetMac, IPV4 TargetIp) {
  BYTES Packet;
  // Hardware type 1 is Ethernet; the lengths 6 and 4 below are those of a MAC and an IPv4 address.
  // ParseArp insists on the same values.
  Put16(Packet, 1);
  Put16(Packet, ETHER_TYPE_IP4);
  Packet.push_back(6);
  Packet.push_back(4);
  Put16(Packet, Operation);
  PutMac(Packet, SenderMac);
  Put32(Packet, SenderIp);
  PutMac(Packet, TargetMac);
  Put32(Packet, TargetIp);
  return Packet;
}

BYTES Ipv4Packet(const IPV4_HEADER_SPEC &Header, const BYTES &Payload) {
  // Padded in a copy because the header length is counted in 4-byte words: 3 option bytes become
  // 4, the header 24 bytes and the first byte 0x46.
  BYTES Options = Header.Options;
  while (Options.size() % 4 != 0) {
    Options.push_back(0);
  }
  size_t HeaderLength = 20 + Options.size();
  BYTES Packet;
  // The length nibble holds at most 15 words, so Options may have up to 40 bytes; more would spill
  // into the version bits.
  Packet.push_back(static_cast<UINT8>(0x40 | (HeaderLength / 4)));
  Packet.push_back(Header.TypeOfService);
  Put16(Packet, static_cast<UINT16>(HeaderLength + Payload.size()));
  Put16(Packet, Header.Identification);
  // Flags share the word with the 13-bit offset: MoreFragments at offset 185 gives 0x2000 | 0x00B9
  // = 0x20B9.
  Put16(Packet, static_cast<UINT16>((Header.DontFragment ? 0x4000 : 0) | (Header.MoreFragments ? 0x2000 : 0) |
                                    (Header.FragmentOffset & 0x1FFF)));
  Packet.push_back(Header.TimeToLive);
  Packet.push_back(Header.Protocol);
  Put16(Packet, 0);
  Put32(Packet, Header.Source);
  Put32(Packet, Header.Destination);
  Packet.insert(Packet.end(), Options.begin(), Options.end());
  // Taken before the payload is appended, though it covers just the header in either case; options
  // must be in place by now.
  UINT16 Checksum = InternetChecksum(Packet.data(), HeaderLength);
  // XOR with a non-zero value is sure to differ from the right checksum, whatever that is.
  Set16(Packet, 10, Header.BadChecksum ? static_cast<UINT16>(Checksum ^ 0x5A5A) : Checksum);
  Packet.insert(Packet.end(), Payload.begin(), Payload.end());
  return Packet;
}

std::vector<BYTES> Ipv4Fragments(const IPV4_HEADER_SPEC &Header, const BYTES &Payload, size_t MaxPayload) {
  // Offsets are sent in 8-byte units, so a limit of 100 gives steps of 96. A limit below 8 returns
  // no fragments at all.
  size_t Step = MaxPayload / 8 * 8;
  std::vector<BYTES> Fragments;
  if (Step == 0) {
    return Fragments;
  }
  // The second condition lets an empty payload still produce one packet.
  for (size_t Offset = 0; Offset < Payload.size() || (Offset == 0 && Payload.empty()); Offset += Step) {
    size_t Length = std::min(Step, Payload.size() - Offset);
    IPV4_HEADER_SPEC Part = Header;
    // Added to the header's own offset, so a fragment can be cut again. With 3000 payload bytes
    // and a step of 1480 the offsets are 0, 185 and 370, the last piece having 40 bytes.
    Part.FragmentOffset = static_cast<UINT16>(Header.FragmentOffset + Offset / 8);
    // If the header already announced more fragments, the last piece must keep saying so.
    Part.MoreFragments = Header.MoreFragments || Offset + Length < Payload.size();
    // Options that are not copied (copy flag clear) travel in the first fragment only.
    if (Offset != 0) {
      BYTES Copied;
      for (size_t Index = 0; Index < Header.Options.size();) {
        UINT8 Type = Header.Options[Index];
        if (Type == 0) {
          break;
        }
        // A no-operation option is a single byte without a length. It is dropped here, and
        // Ipv4Packet pads the remaining options afresh.
        if (Type == 1) {
          Index++;
          continue;
        }
        size_t OptionLength = Index + 1 < Header.Options.size() ? Header.Options[Index + 1] : 0;
        // The length counts the type and length bytes themselves, so less than 2 is malformed, and
        // 0 would keep the loop in place. Options collected so far are kept.
        if (OptionLength < 2 || Index + OptionLength > Header.Options.size()) {
          break;
        }
        // The top bit of the type is the copy flag: 0x83 (loose source route) goes into later
        // fragments, 0x07 (record route) does not.
        if ((Type & 0x80) != 0) {
          Copied.insert(Copied.end(), Header.Options.begin() + Index, Header.Options.begin() + Index + OptionLength);
        }
        Index += OptionLength;
      }
      Part.Options = Copied;
    }
    Fragments.push_back(Ipv4Packet(Part, BYTES(Payload.begin() + Offset, Payload.begin() + Offset + Length)));
    if (Payload.empty()) {
      break;
    }
  }
  return Fragments;
}

// The checksum covers header and data without a pseudo-header, so the message does not depend on
// the addresses it is sent between.
BYTES IcmpMessage(UINT8 Type, UINT8 Code, UINT32 Rest, const BYTES &Data) {
  BYTES Message;
  Message.push_back(Type);
  Message.push_back(Code);
  Put16(Message, 0);
  Put32(Message, Rest);
  Message.insert(Message.end(), Data.begin(), Data.end());
  Set16(Message, 2, InternetChecksum(Message.data(), Message.size()));
  return Message;
}

BYTES IcmpEcho(bool Request, UINT16 Identifier, UINT16 Sequence, const BYTES &Data) {
  // Identifier 0x1234 and sequence 5 make Rest 0x12340005.
  return IcmpMessage(Request ? 8 : 0, 0, (static_cast<UINT32>(Identifier) << 16) | Sequence, Data);
}

BYTES IgmpMessage(UINT8 Type, UINT8 MaxResponseTime, IPV4 Group) {
  BYTES Message;
  Message.push_back(Type);
  Message.push_back(MaxResponseTime);
  Put16(Message, 0);
  Put32(Message, Group);
  Set16(Message, 2, InternetChecksum(Message.data(), Message.size()));
  return Message;
}

// Source and Destination enter only the checksum, so they must match those of the IPv4 header that
// will carry the datagram.
BYTES UdpDatagram(IPV4 Source, IPV4 Destination, UINT16 SourcePort, UINT16 DestinationPort, const BYTES &Payload) {
  BYTES Datagram;
  Put16(Datagram, SourcePort);
  Put16(Datagram, DestinationPort);
  Put16(Datagram, static_cast<UINT16>(8 + Payload.size()));
  Put16(Datagram, 0);
  Datagram.insert(Datagram.end(), Payload.begin(), Payload.end());
  UINT16 Checksum = InternetChecksum(Datagram.data(), Datagram.size(),
                                     PseudoHeaderSum(Source, Destination, IP_PROTOCOL_UDP, Datagram.size()));
  // Zero on the wire means that no checksum was sent, so a computed zero goes out as 0xFFFF, its
  // equal in ones' complement.
  Set16(Datagram, 6, Checksum == 0 ? 0xFFFF : Checksum);
  return Datagram;
}

bool ParseEthernet(const BYTES &Frame, ETHERNET_VIEW *View) {
  if (Frame.size() < 14) {
    return false;
  }
  // Filled locally, so a failed parse leaves *View alone and a reused view does not keep an old
  // VlanId.
  ETHERNET_VIEW Result;
  Result.Destination = GetMac(Frame.data());
  Result.Source = GetMac(Frame.data() + 6);
  size_t Offset = 12;
  // One tag is taken off; a second would show up as EtherType 0x8100 with its contents in the
  // payload.
  if (Get16(Frame.data() + 12) == ETHER_TYPE_VLAN) {
    if (Frame.size() < 18) {
      return false;
    }
    Result.VlanId = static_cast<UINT16>(Get16(Frame.data() + 14) & 0x0FFF);
    Offset = 16;
  }
  Result.EtherType = Get16(Frame.data() + Offset);
  // Runs to the end of the frame, including any padding; ParseIpv4 later cuts that off by its
  // total length.
  Result.Payload.assign(Frame.begin() + static_cast<long>(Offset + 2), Frame.end());
  *View = Result;
  return true;
}

bool ParseArp(const BYTES &Packet, ARP_VIEW *View) {
  // Longer packets are accepted, since a short ARP payload may arrive padded.
  if (Packet.size() < 28 || Get16(Packet.data()) != 1 || Get16(Packet.data() + 2) != ETHER_TYPE_IP4 ||
      Packet[4] != 6 || Packet[5] != 4) {
    return false;
  }
  View->Operation = Get16(Packet.data() + 6);
  View->SenderMac = GetMac(Packet.data() + 8);
  View->SenderIp = Get32(Packet.data() + 14);
  View->TargetMac = GetMac(Packet.data() + 18);
  View->TargetIp = Get32(Packet.data() + 24);
  return true;
}

bool ParseIpv4(const BYTES &Packet, IPV4_VIEW *View) {
  if (Packet.size() < 20 || (Packet[0] >> 4) != 4) {
    return false;
  }
  // The low nibble counts 4-byte words: 5 means the minimum of 20 bytes, 15 the maximum of 60.
  size_t HeaderLength = (Packet[0] & 0x0F) * 4u;
  UINT16 TotalLength = Get16(Packet.data() + 2);
  // These checks keep the option and payload ranges below inside the packet.
  if (HeaderLength < 20 || TotalLength < HeaderLength || TotalLength > Packet.size()) {
    return false;
  }
  IPV4_VIEW Result;
  Result.TotalLength = TotalLength;
  Result.Header.TypeOfService = Packet[1];
  Result.Header.Identification = Get16(Packet.data() + 4);
  UINT16 Fragment = Get16(Packet.data() + 6);
  Result.Header.DontFragment = (Fragment & 0x4000) != 0;
  Result.Header.MoreFragments = (Fragment & 0x2000) != 0;
  Result.Header.FragmentOffset = Fragment & 0x1FFF;
  Result.Header.TimeToLive = Packet[8];
  Result.Header.Protocol = Packet[9];
  Result.Header.Source = Get32(Packet.data() + 12);
  Result.Header.Destination = Get32(Packet.data() + 16);
  // Includes the padding bytes, so options built from 3 bytes come back as 4.
  Result.Header.Options.assign(Packet.begin() + 20, Packet.begin() + static_cast<long>(HeaderLength));
  Result.ChecksumOk = InternetChecksum(Packet.data(), HeaderLength) == 0;
  Result.Payload.assign(Packet.begin() + static_cast<long>(HeaderLength), Packet.begin() + TotalLength);
  *View = Result;
  return true;
}

bool ParseIcmp(const BYTES &Message, ICMP_VIEW *View) {
  if (Message.size() < 8) {
    return false;
  }
  View->Type = Message[0];
  View->Code = Message[1];
  View->Rest = Get32(Message.data() + 4);
  // Covers every byte given, so the message must already be trimmed to its real length, as the
  // payload from ParseIpv4 is.
  View->ChecksumOk = InternetChecksum(Message.data(), Message.size()) == 0;
  View->Data.assign(Message.begin() + 8, Message.end());
  return true;
}

bool ParseIgmp(const BYTES &Message, IGMP_VIEW *View) {
  if (Message.size() < 8) {
    return false;
  }
  View->Type = Message[0];
  View->MaxResponseTime = Message[1];
  View->Group = Get32(Message.data() + 4);
  // Limited to the first 8 bytes, so anything after them is ignored.
  View->ChecksumOk = InternetChecksum(Message.data(), 8) == 0;
  return true;
}

bool ParseUdp(const BYTES &Datagram, IPV4 Source, IPV4 Destination, UDP_VIEW *View) {
  if (Datagram.size() < 8) {
    return false;
  }
  // The datagram's own length bounds the checksum and payload; bytes after it are ignored. Below 8
  // it could not even hold the header.
  UINT16 Length = Get16(Datagram.data() + 4);
  if (Length < 8 || Length > Datagram.size()) {
    return false;
  }
  View->SourcePort = Get16(Datagram.data());
  View->DestinationPort = Get16(Datagram.data() + 2);
  View->ChecksumOk = Get16(Datagram.data() + 6) == 0 ||
                     InternetChecksum(Datagram.data(), Length,
                                      PseudoHeaderSum(Source, Destination, IP_PROTOCOL_UDP, Length)) == 0;
  View->Payload.assign(Datagram.begin() + 8, Datagram.begin() + Length);
  return true;
}

} // namespace NetTest
