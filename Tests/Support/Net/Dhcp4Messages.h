// DHCP messages (RFC 2131) as tests build and read them: the fixed BOOTP header, the magic cookie and the option
// bytes that follow it, kept as given so that a test can also write malformed ones. Addresses are host order.
#pragma once
#include <NetFrames.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace NetTest {

inline constexpr UINT16 DHCP4_SERVER_PORT = 67, DHCP4_CLIENT_PORT = 68;
inline constexpr UINT8 DHCP4_DISCOVER = 1, DHCP4_OFFER = 2, DHCP4_REQUEST = 3, DHCP4_DECLINE = 4, DHCP4_ACK = 5,
                       DHCP4_NAK = 6, DHCP4_RELEASE = 7;
inline constexpr size_t DHCP4_FIXED = 240; // header and cookie

using DHCP4_OPTIONS = std::vector<std::pair<UINT8, BYTES>>;

struct DHCP4_MESSAGE {
  UINT8 Op = 2;
  UINT8 HwType = 1;
  UINT8 HwLength = 6;
  UINT8 Hops = 0;
  UINT32 Xid = 0;
  UINT16 Seconds = 0;
  UINT16 Flags = 0;
  IPV4 ClientAddress = 0;
  IPV4 YourAddress = 0;
  IPV4 ServerAddress = 0;
  IPV4 RelayAddress = 0;
  std::array<UINT8, 16> ClientHw{};
  std::array<UINT8, 64> ServerName{};
  std::array<UINT8, 128> BootFile{};
  bool Cookie = true;
  BYTES Options; // what follows the cookie, byte for byte
};

inline BYTES Dhcp4Be32(UINT32 Value) {
  return {static_cast<UINT8>(Value >> 24), static_cast<UINT8>(Value >> 16), static_cast<UINT8>(Value >> 8),
          static_cast<UINT8>(Value)};
}
inline UINT32 Dhcp4ReadBe32(const UINT8 *Bytes) {
  return (static_cast<UINT32>(Bytes[0]) << 24) | (static_cast<UINT32>(Bytes[1]) << 16) |
         (static_cast<UINT32>(Bytes[2]) << 8) | Bytes[3];
}

// Code, length, data for each option, then an end option when End says so.
inline BYTES Dhcp4EncodeOptions(const DHCP4_OPTIONS &Options, bool End = true) {
  BYTES Out;
  for (const auto &[Code, Data] : Options) {
    Out.push_back(Code);
    if (Code == 0 || Code == 255) {
      continue;
    }
    Out.push_back(static_cast<UINT8>(Data.size()));
    Out.insert(Out.end(), Data.begin(), Data.end());
  }
  if (End) {
    Out.push_back(255);
  }
  return Out;
}

inline BYTES Dhcp4Encode(const DHCP4_MESSAGE &Message) {
  BYTES Out(236, 0);
  Out[0] = Message.Op;
  Out[1] = Message.HwType;
  Out[2] = Message.HwLength;
  Out[3] = Message.Hops;
  auto Put32 = [&](size_t Offset, UINT32 Value) {
    BYTES Bytes = Dhcp4Be32(Value);
    std::copy(Bytes.begin(), Bytes.end(), Out.begin() + static_cast<long>(Offset));
  };
  Put32(4, Message.Xid);
  Out[8] = static_cast<UINT8>(Message.Seconds >> 8);
  Out[9] = static_cast<UINT8>(Message.Seconds);
  Out[10] = static_cast<UINT8>(Message.Flags >> 8);
  Out[11] = static_cast<UINT8>(Message.Flags);
  Put32(12, Message.ClientAddress);
  Put32(16, Message.YourAddress);
  Put32(20, Message.ServerAddress);
  Put32(24, Message.RelayAddress);
  std::copy(Message.ClientHw.begin(), Message.ClientHw.end(), Out.begin() + 28);
  std::copy(Message.ServerName.begin(), Message.ServerName.end(), Out.begin() + 44);
  std::copy(Message.BootFile.begin(), Message.BootFile.end(), Out.begin() + 108);
  if (Message.Cookie) {
    Out.insert(Out.end(), {99, 130, 83, 99});
  }
  Out.insert(Out.end(), Message.Options.begin(), Message.Options.end());
  return Out;
}

// FALSE for anything shorter than the header and the cookie.
inline bool Dhcp4Decode(const BYTES &Payload, DHCP4_MESSAGE *Message) {
  if (Payload.size() < DHCP4_FIXED) {
    return false;
  }
  *Message = DHCP4_MESSAGE{};
  Message->Op = Payload[0];
  Message->HwType = Payload[1];
  Message->HwLength = Payload[2];
  Message->Hops = Payload[3];
  Message->Xid = Dhcp4ReadBe32(&Payload[4]);
  Message->Seconds = static_cast<UINT16>((Payload[8] << 8) | Payload[9]);
  Message->Flags = static_cast<UINT16>((Payload[10] << 8) | Payload[11]);
  Message->ClientAddress = Dhcp4ReadBe32(&Payload[12]);
  Message->YourAddress = Dhcp4ReadBe32(&Payload[16]);
  Message->ServerAddress = Dhcp4ReadBe32(&Payload[20]);
  Message->RelayAddress = Dhcp4ReadBe32(&Payload[24]);
  std::copy(Payload.begin() + 28, Payload.begin() + 44, Message->ClientHw.begin());
  std::copy(Payload.begin() + 44, Payload.begin() + 108, Message->ServerName.begin());
  std::copy(Payload.begin() + 108, Payload.begin() + 236, Message->BootFile.begin());
  static const UINT8 Magic[4] = {99, 130, 83, 99};
  Message->Cookie = std::memcmp(&Payload[236], Magic, 4) == 0;
  Message->Options.assign(Payload.begin() + DHCP4_FIXED, Payload.end());
  return true;
}

// The options of the options field in order, up to the end option or the first one that runs past the bytes.
inline DHCP4_OPTIONS Dhcp4ReadOptions(const BYTES &Options) {
  DHCP4_OPTIONS Out;
  size_t Offset = 0;
  while (Offset < Options.size()) {
    UINT8 Code = Options[Offset];
    if (Code == 0) {
      Offset++;
      continue;
    }
    if (Code == 255 || Offset + 2 > Options.size() || Offset + 2 + Options[Offset + 1] > Options.size()) {
      break;
    }
    Out.emplace_back(Code, BYTES(Options.begin() + static_cast<long>(Offset) + 2,
                                 Options.begin() + static_cast<long>(Offset) + 2 + Options[Offset + 1]));
    Offset += 2 + Options[Offset + 1];
  }
  return Out;
}

// The value of Code in the options field, every instance joined (RFC 3396).
inline std::optional<BYTES> Dhcp4Option(const DHCP4_MESSAGE &Message, UINT8 Code) {
  std::optional<BYTES> Value;
  for (const auto &[Found, Data] : Dhcp4ReadOptions(Message.Options)) {
    if (Found == Code) {
      if (!Value) {
        Value.emplace();
      }
      Value->insert(Value->end(), Data.begin(), Data.end());
    }
  }
  return Value;
}

inline UINT8 Dhcp4TypeOf(const DHCP4_MESSAGE &Message) {
  std::optional<BYTES> Type = Dhcp4Option(Message, 53);
  return Type && Type->size() == 1 ? (*Type)[0] : 0;
}

// A server's answer to a client's message: its transaction, hardware address and flags, the message type and
// server identifier first, then Extra.
inline DHCP4_MESSAGE Dhcp4AnswerTo(const DHCP4_MESSAGE &Request, UINT8 Type, IPV4 Your, IPV4 Server,
                                   const DHCP4_OPTIONS &Extra = {}) {
  DHCP4_MESSAGE Answer;
  Answer.Op = 2;
  Answer.HwType = Request.HwType;
  Answer.HwLength = Request.HwLength;
  Answer.Xid = Request.Xid;
  Answer.Flags = Request.Flags;
  Answer.ClientHw = Request.ClientHw;
  Answer.YourAddress = Your;
  Answer.ServerAddress = Server;
  DHCP4_OPTIONS Options = {{53, {Type}}, {54, Dhcp4Be32(Server)}};
  Options.insert(Options.end(), Extra.begin(), Extra.end());
  Answer.Options = Dhcp4EncodeOptions(Options);
  return Answer;
}

} // namespace NetTest
