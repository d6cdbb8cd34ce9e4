// DHCP replies from the wire into the DHCP4 client's state machine: the real driver over an in-memory UDP4
// service on the hosted core, a child started and brought to a state, then every datagram of the input handed to
// it on port 68 with the clock moving between them. After each one the mode data must hold together (a reply
// packet Parse accepts, an address whenever a lease is held); each datagram also goes through Parse and Build
// directly. When the input is done, everything the run took must be back.
//
// Input: one byte of switches, then datagrams, each a control byte, a 16-bit little-endian length and the bytes.
// Switches: bits 0-1 the state the client is brought to first (selecting, requesting, bound, renewing); bit 2 the
// client's transaction, hardware address, op and cookie are written over each datagram, so that the search gets
// past the filters; bit 3 the callback collects offers (EFI_NOT_READY); bit 4 replies come in two fragments;
// bit 5 an INIT-REBOOT start; bit 6 a TransmitReceive runs beside the process; bit 7 the callback aborts at the
// first acknowledgement. Control byte: bits 0-3 the clock moves that many half seconds after the datagram;
// bit 4 the datagram goes to the leased address rather than to all; bit 5 it is patched for the TransmitReceive
// instead of the process.
#include "FuzzCore.h"

#include <Dhcp4Messages.h>
#include <MemoryUdp4.h>
#include <Network.h>
#include <NetworkInternal.h>

#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/Dhcp4.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace NetTest;

constexpr MAC kMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
constexpr IPV4 kServer = Ip(10, 0, 0, 1);
constexpr IPV4 kOffered = Ip(10, 0, 0, 42);
constexpr UINT32 kExchangeXid = 0x7E570001;
constexpr UINT64 kHalfSecond = 5000000;
constexpr UINT64 kStep = 100000;

void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

struct RUN {
  EFI_BOOT_SERVICES *Bs = nullptr;
  std::unique_ptr<MemoryUdp4> Udp;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
  EFI_EVENT Done = nullptr;
  bool CollectOffers = false;
  bool AbortAtAck = false;
};

EFI_STATUS EFIAPI Callback(IN EFI_DHCP4_PROTOCOL *, IN VOID *Context, IN EFI_DHCP4_STATE, IN EFI_DHCP4_EVENT Event,
                           IN EFI_DHCP4_PACKET *, OUT EFI_DHCP4_PACKET **) {
  const RUN *Run = static_cast<const RUN *>(Context);
  if (Event == Dhcp4RcvdOffer && Run->CollectOffers) {
    return EFI_NOT_READY;
  }
  if (Event == Dhcp4RcvdAck && Run->AbortAtAck) {
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

VOID EFIAPI Ignore(IN EFI_EVENT, IN VOID *) {}

void Advance(UINT64 Duration) {
  for (UINT64 Done = 0; Done < Duration; Done += kStep) {
    HostedClockAdvance(kStep);
  }
}

// What the client sent last, decoded; false when it sent nothing yet.
bool LastMessage(RUN &Run, DHCP4_MESSAGE *Message) {
  for (auto It = Run.Udp->Sent.rbegin(); It != Run.Udp->Sent.rend(); ++It) {
    if (It->DestinationPort == DHCP4_SERVER_PORT && Dhcp4Decode(It->Payload, Message)) {
      return true;
    }
  }
  return false;
}

void Deliver(RUN &Run, const BYTES &Payload, IPV4 Destination) {
  UDP4_DATAGRAM Datagram;
  Datagram.Source = kServer;
  Datagram.SourcePort = DHCP4_SERVER_PORT;
  Datagram.Destination = Destination;
  Datagram.DestinationPort = DHCP4_CLIENT_PORT;
  Datagram.Payload = Payload;
  Run.Udp->Deliver(Datagram);
  Run.Udp->Pump();
}

// A well-formed answer of Type to what the client sent last.
void Answer(RUN &Run, UINT8 Type) {
  DHCP4_MESSAGE Request;
  if (!LastMessage(Run, &Request)) {
    return;
  }
  DHCP4_MESSAGE Reply =
      Dhcp4AnswerTo(Request, Type, kOffered, kServer, {{51, Dhcp4Be32(20)}, {1, Dhcp4Be32(Ip(255, 255, 255, 0))}});
  Deliver(Run, Dhcp4Encode(Reply), 0xFFFFFFFF);
}

EFI_DHCP4_PACKET *PoolPacket(EFI_BOOT_SERVICES *Bs, const UINT8 *Bytes, size_t Size) {
  EFI_DHCP4_PACKET *Packet = nullptr;
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, offsetof(EFI_DHCP4_PACKET, Dhcp4) + Size + 1,
                                 reinterpret_cast<VOID **>(&Packet)))) {
    Fail("no pool for a packet");
  }
  Packet->Size = static_cast<UINT32>(offsetof(EFI_DHCP4_PACKET, Dhcp4) + Size);
  Packet->Length = static_cast<UINT32>(Size);
  std::memcpy(&Packet->Dhcp4, Bytes, Size);
  return Packet;
}

// Parse's list must lie within the packet; FALSE when Parse refused it.
bool CheckParse(EFI_DHCP4_PROTOCOL *Dhcp, EFI_DHCP4_PACKET *Packet) {
  UINT32 Count = 0;
  EFI_STATUS Status = Dhcp->Parse(Dhcp, Packet, &Count, nullptr);
  if (Status == EFI_INVALID_PARAMETER) {
    return false;
  }
  if (Status != EFI_BUFFER_TOO_SMALL && Status != EFI_SUCCESS) {
    Fail("Parse answered something else");
  }
  std::vector<EFI_DHCP4_PACKET_OPTION *> List(Count + 1, nullptr);
  UINT32 Room = Count;
  if (Dhcp->Parse(Dhcp, Packet, &Room, List.data()) != EFI_SUCCESS || Room != Count) {
    Fail("Parse counted one thing and listed another");
  }
  const UINT8 *Begin = reinterpret_cast<const UINT8 *>(&Packet->Dhcp4);
  const UINT8 *End = Begin + Packet->Length;
  for (UINT32 Index = 0; Index < Count; Index++) {
    const UINT8 *Option = reinterpret_cast<const UINT8 *>(List[Index]);
    if (Option < Begin || Option + 2 > End || Option + 2 + List[Index]->Length > End) {
      Fail("an option Parse listed lies outside the packet");
    }
  }
  return true;
}

// The datagram as a packet of its own through Parse and Build.
void CheckPacketCalls(RUN &Run, const UINT8 *Bytes, size_t Size) {
  EFI_DHCP4_PACKET *Packet = PoolPacket(Run.Bs, Bytes, Size);
  if (CheckParse(Run.Dhcp, Packet)) {
    UINT8 Delete[] = {Size > 241 ? Bytes[240] : static_cast<UINT8>(12)};
    UINT8 Hostname[] = {12, 4, 'f', 'u', 'z', 'z'};
    EFI_DHCP4_PACKET_OPTION *Append[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Hostname)};
    EFI_DHCP4_PACKET *Built = nullptr;
    EFI_STATUS Status = Run.Dhcp->Build(Run.Dhcp, Packet, 1, Delete, 1, Append, &Built);
    if (Status == EFI_SUCCESS) {
      if (!CheckParse(Run.Dhcp, Built)) {
        Fail("Build made a packet Parse refuses");
      }
      Run.Bs->FreePool(Built);
    } else if (Status != EFI_OUT_OF_RESOURCES) {
      Fail("Build refused a packet Parse took");
    }
  }
  Run.Bs->FreePool(Packet);
}

void CheckMode(RUN &Run) {
  EFI_DHCP4_MODE_DATA Mode;
  if (Run.Dhcp->GetModeData(Run.Dhcp, &Mode) != EFI_SUCCESS || Mode.State > Dhcp4Rebooting) {
    Fail("the mode data is broken");
  }
  const bool Leased = Mode.State == Dhcp4Bound || Mode.State == Dhcp4Renewing || Mode.State == Dhcp4Rebinding;
  if (Leased && (Dhcp4ReadBe32(Mode.ClientAddress.Addr) == 0 || Mode.LeaseTime == 0 || Mode.ReplyPacket == nullptr)) {
    Fail("a lease without an address");
  }
  if (Mode.ReplyPacket != nullptr && !CheckParse(Run.Dhcp, Mode.ReplyPacket)) {
    Fail("the mode's reply packet is not one");
  }
}

void Patch(BYTES &Payload, UINT32 Xid) {
  if (Payload.size() < DHCP4_FIXED) {
    return;
  }
  Payload[0] = 2;
  Payload[1] = 1;
  Payload[2] = 6;
  BYTES XidBytes = Dhcp4Be32(Xid);
  std::copy(XidBytes.begin(), XidBytes.end(), Payload.begin() + 4);
  std::copy(kMac.begin(), kMac.end(), Payload.begin() + 28);
  const UINT8 Cookie[] = {99, 130, 83, 99};
  std::copy(Cookie, Cookie + 4, Payload.begin() + 236);
}

void OneInput(FuzzCore::READER &Input) {
  RUN Run;
  Run.Bs = CoreSystemTable()->BootServices;
  const UINT8 Switches = Input.Byte();
  Run.CollectOffers = (Switches & 0x08) != 0;
  Run.AbortAtAck = (Switches & 0x80) != 0;
  Run.Udp = std::make_unique<MemoryUdp4>(Run.Bs, kMac, 0);
  Run.Udp->SplitReceive = (Switches & 0x10) != 0;
  EFI_HANDLE Drivers[] = {gDhcp4DriverBinding.DriverBindingHandle, nullptr};
  if (Run.Bs->ConnectController(Run.Udp->Handle(), Drivers, nullptr, FALSE) != EFI_SUCCESS ||
      Run.Bs->HandleProtocol(Run.Udp->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid,
                             reinterpret_cast<VOID **>(&Run.Binding)) != EFI_SUCCESS ||
      Run.Binding->CreateChild(Run.Binding, &Run.Child) != EFI_SUCCESS ||
      Run.Bs->HandleProtocol(Run.Child, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Run.Dhcp)) != EFI_SUCCESS ||
      Run.Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ignore, nullptr, &Run.Done) != EFI_SUCCESS) {
    Fail("the driver did not come up over the UDP4 service");
  }
  EFI_DHCP4_CONFIG_DATA Config = {};
  Config.Dhcp4Callback = Callback;
  Config.CallbackContext = &Run;
  if ((Switches & 0x20) != 0) {
    Config.ClientAddress = EfiIpOf(kOffered);
  }
  if (Run.Dhcp->Configure(Run.Dhcp, &Config) != EFI_SUCCESS || Run.Dhcp->Start(Run.Dhcp, Run.Done) != EFI_SUCCESS) {
    Fail("the client did not start");
  }
  // Bring the client to the state the switches ask for, with well-formed answers.
  const UINT8 Phase = Switches & 0x03;
  if (Phase >= 1 && (Switches & 0x20) == 0) {
    Answer(Run, DHCP4_OFFER);
    if (Run.CollectOffers) {
      Advance(5 * kHalfSecond * 2);
    }
  }
  if (Phase >= 2) {
    Answer(Run, DHCP4_ACK);
  }
  if (Phase >= 3) {
    Advance(10 * kHalfSecond * 2 + kStep);
  }

  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN Token = {};
  EFI_DHCP4_PACKET *Request = nullptr;
  if ((Switches & 0x40) != 0) {
    DHCP4_MESSAGE Message;
    Message.Op = 1;
    Message.Xid = kExchangeXid;
    std::copy(kMac.begin(), kMac.end(), Message.ClientHw.begin());
    Message.Options = Dhcp4EncodeOptions({{53, {DHCP4_REQUEST}}});
    BYTES Bytes = Dhcp4Encode(Message);
    Request = PoolPacket(Run.Bs, Bytes.data(), Bytes.size());
    Token.RemoteAddress = EfiIpOf(kServer);
    Token.TimeoutValue = 3;
    Token.Packet = Request;
    Token.CompletionEvent = Run.Done;
    if (Run.Dhcp->TransmitReceive(Run.Dhcp, &Token) != EFI_SUCCESS) {
      Fail("the exchange did not start");
    }
  }

  CheckMode(Run);
  while (Input.Left() >= 3) {
    const UINT8 Control = Input.Byte();
    size_t Length = Input.U16();
    const UINT8 *Bytes = Input.Take(Length);
    BYTES Payload(Bytes, Bytes + Length);
    if ((Switches & 0x04) != 0) {
      DHCP4_MESSAGE Last;
      UINT32 Xid = (Control & 0x20) != 0 ? kExchangeXid : (LastMessage(Run, &Last) ? Last.Xid : 0);
      Patch(Payload, Xid);
    }
    if (!Payload.empty()) {
      CheckPacketCalls(Run, Payload.data(), Payload.size());
    }
    Deliver(Run, Payload, (Control & 0x10) != 0 ? kOffered : 0xFFFFFFFF);
    CheckMode(Run);
    Advance((Control & 0x0F) * kHalfSecond);
    CheckMode(Run);
  }

  if (Run.Dhcp->Stop(Run.Dhcp) != EFI_SUCCESS || Run.Binding->DestroyChild(Run.Binding, Run.Child) != EFI_SUCCESS) {
    Fail("the client did not go away");
  }
  if (Request != nullptr) {
    if (Token.Status == EFI_NOT_READY) {
      Fail("the exchange outlived its child");
    }
    if (Token.ResponseList != nullptr) {
      Run.Bs->FreePool(Token.ResponseList);
    }
    Run.Bs->FreePool(Request);
  }
  Run.Udp->StopService();
  EFI_SERVICE_BINDING_PROTOCOL *Left = nullptr;
  if (Run.Udp->Unrecycled() != 0 || Run.Bs->HandleProtocol(Run.Udp->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid,
                                                           reinterpret_cast<VOID **>(&Left)) != EFI_UNSUPPORTED) {
    Fail("the driver kept receive data, or its service, when UDP4 went");
  }
  Run.Udp.reset();
  Run.Bs->CloseEvent(Run.Done);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  EFI_STATUS Status = NetworkDriversInstall();
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    Fail("the network drivers did not install");
  }
  // One run first, so that what the core keeps for good (DPC blocks, handle tables) is not counted against an input.
  const UINT8 Warm[] = {0x47};
  FuzzCore::READER Reader{Warm, sizeof(Warm)};
  OneInput(Reader);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) {
    return 0;
  }
  const FuzzCore::BALANCE Balance;
  FuzzCore::READER Reader{Data, Size};
  OneInput(Reader);
  Balance.Check("a DHCP run");
  return 0;
}
