/*
 * Puts one MTFTP4 child on the configured stack and plays the TFTP server on the peer. The hook
 * set in SetUp passes each UDP datagram for Server.Address to Answer, which records it, moves the
 * transfer state in Server on and returns TFTP payloads; the hook wraps these in UDP, IPv4 and
 * Ethernet. Answer consults Server at every packet, so a test can change the script before or
 * during a read. Blocks are counted in 64 bits here and cut to 16 only on the wire.
 */
#include "Mtftp4Fixture.h"

#include <algorithm>

using namespace NetTest;
using namespace PetrelTest;

size_t SCRIPTED_TFTP::Count(UINT16 Opcode) const { return Of(Opcode).size(); }

// Compares the 16-bit number from the wire, so block 65536 and the acknowledgement of an OACK both
// count as 0.
size_t SCRIPTED_TFTP::AcksOf(UINT16 Block) const {
  size_t Found = 0;
  for (const TFTP_HEARD &Entry : Heard) {
    Found += Entry.Packet.Opcode == TFTP_ACK && Entry.Packet.Number == Block ? 1 : 0;
  }
  return Found;
}

// Returns copies, which stay valid when a test clears Heard.
std::vector<TFTP_HEARD> SCRIPTED_TFTP::Of(UINT16 Opcode) const {
  std::vector<TFTP_HEARD> Found;
  std::copy_if(Heard.begin(), Heard.end(), std::back_inserter(Found),
               [Opcode](const TFTP_HEARD &Entry) { return Entry.Packet.Opcode == Opcode; });
  return Found;
}

void Mtftp4Fixture::SetUp() {
  PetrelFixture::SetUp();
  BringUpConfigured();
  MtftpBinding = Protocol<EFI_SERVICE_BINDING_PROTOCOL>(Nic, &gEfiMtftp4ServiceBindingProtocolGuid);
  ASSERT_NE(MtftpBinding, nullptr) << "no MTFTP4 service over Petrel's UDP4";
  ASSERT_EQ(MtftpBinding->CreateChild(MtftpBinding, &Child), EFI_SUCCESS);
  Mtftp = Protocol<EFI_MTFTP4_PROTOCOL>(Child, &gEfiMtftp4ProtocolGuid);
  ASSERT_NE(Mtftp, nullptr);
  Peer->OnFrame([this](const ETHERNET_VIEW &Frame) -> std::vector<BYTES> {
    IPV4_VIEW Ip;
    UDP_VIEW Udp;
    if (Frame.EtherType != ETHER_TYPE_IP4 || !ParseIpv4(Frame.Payload, &Ip) || Ip.Header.Protocol != IP_PROTOCOL_UDP ||
        Ip.Header.Destination != Server.Address ||
        !ParseUdp(Ip.Payload, Ip.Header.Source, Ip.Header.Destination, &Udp)) {
      return {};
    }
    std::vector<BYTES> Frames;
    for (const BYTES &Payload : Answer(Ip, Udp)) {
      BYTES Datagram = UdpDatagram(Server.Address, NIC_IP, Server.Port, Udp.SourcePort, Payload);
      IPV4_HEADER_SPEC Header;
      Header.Source = Server.Address;
      Header.Destination = NIC_IP;
      // SendUdp draws on the same counter, so fragments of different datagrams cannot be put
      // together by mistake.
      Header.Identification = NextIdentification++;
      for (const BYTES &Packet : Ipv4Fragments(Header, Datagram, 1480)) {
        // The frame comes from the peer's MAC even when Server.Address lies outside the segment;
        // the peer then acts as the gateway.
        Frames.push_back(EthernetFrame(NIC_MAC, PEER_MAC, ETHER_TYPE_IP4, Packet));
      }
    }
    return Frames;
  });
}

void Mtftp4Fixture::TearDown() {
  // SetUp may have stopped at a failed assertion and left either pointer null.
  if (HostedIsRunning() && MtftpBinding != nullptr && Child != nullptr) {
    EXPECT_EQ(MtftpBinding->DestroyChild(MtftpBinding, Child), EFI_SUCCESS);
  }
  // The reads own tokens and buffers that the driver uses, so they go only after the child is
  // destroyed.
  Reads.clear();
  PetrelFixture::TearDown();
}

EFI_MTFTP4_CONFIG_DATA Mtftp4Fixture::DefaultConfig() {
  EFI_MTFTP4_CONFIG_DATA Config = {};
  Config.UseDefaultSetting = TRUE;
  Config.ServerIp = EfiIpOf(PEER_IP);
  Config.TryCount = 3;
  Config.TimeoutValue = 1;
  return Config;
}

EFI_STATUS Mtftp4Fixture::Configure(const EFI_MTFTP4_CONFIG_DATA &Config) {
  EFI_MTFTP4_CONFIG_DATA Copy = Config;
  return Mtftp->Configure(Mtftp, &Copy);
}

MTFTP4_READ *Mtftp4Fixture::NewRead(const TFTP_OPTIONS &Asked, size_t BufferSize, bool Event, bool Check,
                                    bool Timeouts) {
  // Each read is allocated on its own, so the pointer handed out stays valid when the vector
  // grows.
  Reads.push_back(std::make_unique<MTFTP4_READ>());
  Reads.back()->Prepare(Asked, BufferSize, Event, Check, Timeouts);
  return Reads.back().get();
}

// Goes past Answer, so the server's state stays as it is and Source may be a host that is not the
// server.
void Mtftp4Fixture::SendUdp(IPV4 Source, UINT16 SourcePort, UINT16 DestinationPort, const std::vector<UINT8> &Payload) {
  IPV4_HEADER_SPEC Header;
  Header.Source = Source;
  Header.Destination = NIC_IP;
  Header.Identification = NextIdentification++;
  for (const BYTES &Packet :
       Ipv4Fragments(Header, UdpDatagram(Source, NIC_IP, SourcePort, DestinationPort, Payload), 1480)) {
    Peer->Send(EthernetFrame(NIC_MAC, PEER_MAC, ETHER_TYPE_IP4, Packet));
  }
}

std::vector<std::vector<UINT8>> Mtftp4Fixture::Answer(const IPV4_VIEW &Ip, const UDP_VIEW &Udp) {
  SCRIPTED_TFTP &S = Server;
  TFTP_VIEW Packet = ParseTftp(Udp.Payload);
  S.Heard.push_back({Packet, Ip.Header.Destination, Udp.SourcePort, Udp.DestinationPort});
  auto Window = [&S](UINT64 First) {
    std::vector<std::vector<UINT8>> Blocks;
    for (UINT64 Next = First; Next < First + S.Window && Next <= S.LastBlock(); Next++) {
      if (S.StopAfter && Next > *S.StopAfter) {
        break;
      }
      // Counted before the drop below: a lost block was sent as far as the server knows, and
      // acknowledgements are measured from here.
      S.LastSent = std::max(S.LastSent, Next);
      if (S.DropData[Next] > 0) {
        S.DropData[Next]--;
        continue;
      }
      // Blocks count from 1. A file of 1024 bytes has a third block with Start = End = 1024, the
      // empty one that ends the transfer.
      size_t Start = static_cast<size_t>((Next - 1) * S.BlockSize);
      size_t End = std::min(S.File.size(), Start + S.BlockSize);
      std::vector<UINT8> Data =
          TftpData(static_cast<UINT16>(Next), std::vector<UINT8>(S.File.begin() + static_cast<long>(Start),
                                                                 S.File.begin() + static_cast<long>(End)));
      Blocks.push_back(Data);
      S.DataSent++;
      if (S.Repeat) {
        Blocks.push_back(Data);
      }
    }
    return Blocks;
  };
  if (Udp.DestinationPort == 69 && Packet.Opcode == TFTP_RRQ) {
    S.ClientPort = Udp.SourcePort;
    if (S.IgnoreRequests > 0) {
      S.IgnoreRequests--;
      return {};
    }
    if (S.OnRequest) {
      return S.OnRequest(Packet);
    }
    // Back to the protocol's defaults, since an earlier read may have agreed on other values.
    S.BlockSize = 512;
    S.Window = 1;
    S.LastSent = 0;
    TFTP_OPTIONS Oack;
    for (const auto &[Name, Value] : S.AcceptOptions ? Packet.Options : TFTP_OPTIONS{}) {
      // Names are matched without regard to case but echoed as the client wrote them.
      std::string Lower = Name;
      std::transform(Lower.begin(), Lower.end(), Lower.begin(), ::tolower);
      UINT64 Number = std::strtoull(Value.c_str(), nullptr, 10);
      if (Lower == "blksize") {
        S.BlockSize = static_cast<UINT32>(std::min<UINT64>(Number, S.MaxBlockSize));
        Oack.emplace_back(Name, std::to_string(S.BlockSize));
      } else if (Lower == "windowsize") {
        S.Window = static_cast<UINT32>(std::min<UINT64>(Number, S.MaxWindow));
        Oack.emplace_back(Name, std::to_string(S.Window));
      } else if (Lower == "tsize") {
        Oack.emplace_back(Name, std::to_string(S.File.size()));
      } else if (Lower == "timeout") {
        Oack.emplace_back(Name, Value);
      }
    }
    if (!Oack.empty()) {
      // Block 1 waits until the client acknowledges the OACK as block 0.
      return {TftpOack(Oack)};
    }
    return Window(1);
  }
  if (Udp.DestinationPort != S.Port || Udp.SourcePort != S.ClientPort || Packet.Opcode != TFTP_ACK) {
    return {};
  }
  // Recovers the full block number by stepping back from LastSent by the 16-bit distance. With
  // LastSent 65540, which is 4 on the wire, an acknowledgement of 0 lies 4 back and means block
  // 65536.
  UINT64 Acked = S.LastSent - static_cast<UINT16>(static_cast<UINT16>(S.LastSent) - Packet.Number);
  if (S.IgnoreAck[Acked] > 0) {
    S.IgnoreAck[Acked]--;
    return {};
  }
  // Resumes after the acknowledged block even if later ones were sent, which is how lost blocks
  // are repeated.
  return Acked >= S.LastBlock() ? std::vector<std::vector<UINT8>>{} : Window(Acked + 1);
}
