// MTFTP4 over the real stack: Petrel configured with 192.168.7.2/24 on the test's segment, the platform's UDP4
// and MTFTP4 drivers over it, one MTFTP4 child, and a TFTP server scripted on the peer. The server serves File
// from its transfer port in windows (one block each unless windowsize was agreed), answers options with an OACK
// when it accepts them, and can drop, repeat or withhold what the test says; it records every TFTP packet it hears.
#pragma once
#include "PetrelFixture.h"

#include <Mtftp4TestRead.h>
#include <TftpPackets.h>
#include <Uefi/Protocol/Mtftp4.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

struct TFTP_HEARD {
  NetTest::TFTP_VIEW Packet;
  NetTest::IPV4 To;
  UINT16 FromPort;
  UINT16 ToPort;
};

struct SCRIPTED_TFTP {
  std::vector<UINT8> File;
  NetTest::IPV4 Address = PetrelTest::PEER_IP;
  UINT16 Port = 3069; // the transfer port
  bool AcceptOptions = true;
  int IgnoreRequests = 0; // requests left unanswered, the first ones
  UINT32 MaxBlockSize = 65464;
  UINT32 MaxWindow = 64;
  bool Repeat = false; // every block twice
  // Blocks (counted from 1, past the 16-bit wrap) the server leaves out, and how many times.
  std::map<UINT64, int> DropData;
  // Acknowledgements the server ignores, by block, and how many times.
  std::map<UINT64, int> IgnoreAck;
  // Nothing past this block goes out.
  std::optional<UINT64> StopAfter;
  // Answers a request instead of the model when set.
  std::function<std::vector<std::vector<UINT8>>(const NetTest::TFTP_VIEW &)> OnRequest;

  // What the server heard and where the client is.
  std::vector<TFTP_HEARD> Heard;
  UINT16 ClientPort = 0;
  UINT32 BlockSize = 512;
  UINT32 Window = 1;
  UINT64 LastSent = 0;
  UINT64 DataSent = 0;

  UINT64 LastBlock() const { return File.size() / BlockSize + 1; }
  size_t Count(UINT16 Opcode) const;
  size_t AcksOf(UINT16 Block) const;
  std::vector<TFTP_HEARD> Of(UINT16 Opcode) const;
};

class Mtftp4Fixture : public PetrelFixture {
protected:
  void SetUp() override;
  void TearDown() override;

  // UseDefaultSetting with the peer as the server, three tries of a second each.
  static EFI_MTFTP4_CONFIG_DATA DefaultConfig();
  EFI_STATUS Configure(const EFI_MTFTP4_CONFIG_DATA &Config);
  NetTest::MTFTP4_READ *NewRead(const NetTest::TFTP_OPTIONS &Asked = {}, size_t BufferSize = 1 << 20,
                                bool Event = false, bool Check = false, bool Timeouts = false);
  // A frame from the peer carrying a UDP datagram from Source:SourcePort to the station.
  void SendUdp(NetTest::IPV4 Source, UINT16 SourcePort, UINT16 DestinationPort, const std::vector<UINT8> &Payload);

  SCRIPTED_TFTP Server;
  EFI_HANDLE Child = nullptr;
  EFI_MTFTP4_PROTOCOL *Mtftp = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *MtftpBinding = nullptr;
  std::vector<std::unique_ptr<NetTest::MTFTP4_READ>> Reads;

private:
  std::vector<std::vector<UINT8>> Answer(const NetTest::IPV4_VIEW &Ip, const NetTest::UDP_VIEW &Udp);
  UINT16 NextIdentification = 1;
};
