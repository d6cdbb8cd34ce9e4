// TFTP packets (RFC 1350, with the option acknowledgement of RFC 2347) for the tests of a TFTP client: builders
// for what a server sends and a parser for what the client sends, every field in network order on the wire.
#pragma once
#include <Uefi.h>

#include <string>
#include <utility>
#include <vector>

namespace NetTest {

inline constexpr UINT16 TFTP_RRQ = 1, TFTP_WRQ = 2, TFTP_DATA = 3, TFTP_ACK = 4, TFTP_ERROR = 5, TFTP_OACK = 6;
using TFTP_OPTIONS = std::vector<std::pair<std::string, std::string>>;

inline void TftpPut16(std::vector<UINT8> &Packet, UINT16 Value) {
  Packet.push_back(static_cast<UINT8>(Value >> 8));
  Packet.push_back(static_cast<UINT8>(Value));
}

inline void TftpPutText(std::vector<UINT8> &Packet, const std::string &Text) {
  Packet.insert(Packet.end(), Text.begin(), Text.end());
  Packet.push_back(0);
}

inline std::vector<UINT8> TftpData(UINT16 Block, const std::vector<UINT8> &Data) {
  std::vector<UINT8> Packet;
  TftpPut16(Packet, TFTP_DATA);
  TftpPut16(Packet, Block);
  Packet.insert(Packet.end(), Data.begin(), Data.end());
  return Packet;
}

inline std::vector<UINT8> TftpAck(UINT16 Block) {
  std::vector<UINT8> Packet;
  TftpPut16(Packet, TFTP_ACK);
  TftpPut16(Packet, Block);
  return Packet;
}

inline std::vector<UINT8> TftpError(UINT16 Code, const std::string &Message) {
  std::vector<UINT8> Packet;
  TftpPut16(Packet, TFTP_ERROR);
  TftpPut16(Packet, Code);
  TftpPutText(Packet, Message);
  return Packet;
}

inline std::vector<UINT8> TftpOack(const TFTP_OPTIONS &Options) {
  std::vector<UINT8> Packet;
  TftpPut16(Packet, TFTP_OACK);
  for (const auto &[Name, Value] : Options) {
    TftpPutText(Packet, Name);
    TftpPutText(Packet, Value);
  }
  return Packet;
}

// What a packet says; Ok is false when it is cut short or its strings are not terminated.
struct TFTP_VIEW {
  bool Ok = false;
  UINT16 Opcode = 0;
  UINT16 Number = 0; // the block of DATA and ACK, the code of ERROR
  std::string File;
  std::string Mode;
  TFTP_OPTIONS Options;
  std::string Message;
  std::vector<UINT8> Data;
};

inline TFTP_VIEW ParseTftp(const std::vector<UINT8> &Packet) {
  TFTP_VIEW View;
  if (Packet.size() < 2) {
    return View;
  }
  View.Opcode = static_cast<UINT16>((Packet[0] << 8) | Packet[1]);
  size_t At = 2;
  auto Text = [&](std::string *Out) {
    size_t End = At;
    while (End < Packet.size() && Packet[End] != 0) {
      End++;
    }
    if (End >= Packet.size()) {
      return false;
    }
    Out->assign(Packet.begin() + static_cast<long>(At), Packet.begin() + static_cast<long>(End));
    At = End + 1;
    return true;
  };
  switch (View.Opcode) {
  case TFTP_RRQ:
  case TFTP_WRQ:
  case TFTP_OACK:
    if (View.Opcode != TFTP_OACK && (!Text(&View.File) || !Text(&View.Mode))) {
      return View;
    }
    while (At < Packet.size()) {
      std::string Name, Value;
      if (!Text(&Name) || !Text(&Value)) {
        return View;
      }
      View.Options.emplace_back(Name, Value);
    }
    View.Ok = true;
    return View;
  case TFTP_DATA:
  case TFTP_ACK:
  case TFTP_ERROR:
    if (Packet.size() < 4) {
      return View;
    }
    View.Number = static_cast<UINT16>((Packet[2] << 8) | Packet[3]);
    At = 4;
    if (View.Opcode == TFTP_ERROR) {
      View.Ok = Text(&View.Message);
    } else {
      View.Data.assign(Packet.begin() + 4, Packet.end());
      View.Ok = View.Opcode == TFTP_DATA || Packet.size() == 4;
    }
    return View;
  default:
    return View;
  }
}

// Bytes that differ from block to block, so that a misplaced block shows.
inline std::vector<UINT8> TftpPattern(size_t Size, UINT32 Seed = 1) {
  std::vector<UINT8> Bytes(Size);
  UINT32 State = Seed * 2654435761u + 1;
  for (UINT8 &Byte : Bytes) {
    State = State * 1103515245u + 12345u;
    Byte = static_cast<UINT8>(State >> 16);
  }
  return Bytes;
}

} // namespace NetTest
