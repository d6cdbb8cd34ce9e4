// UDP datagrams from the wire into the platform's UDP4 driver: header and length checks, the checksum over the
// pseudo-header, the port, remote, broadcast and group filters of several children, the receive data built over
// IPv4's fragments, the queues and their ageing, ICMP errors, and transmits on the side. The harness stands in
// for the IPv4 layer: a small IPv4 service binding on a controller of its own whose children complete their
// receive tokens with the input's bytes as the IPv4 payload, split into fragments as the input says. The real
// driver binding starts on that controller and everything is torn down after each input; any pool left over, any
// IPv4 data not given back, and any token completed twice is a failure.
//
// Input: byte 0 picks the children (bit n: configuration n below), byte 1 the harness's switches (bit 0: the
// default address is there), then records, each [control][source][destination][length, 2 bytes LE][address
// bytes][bytes]. Control bits: 0-1 fragments less one, 2 the bytes are an ICMP error message, 3 post a receive
// token on every child first, 4 the user gives back its oldest datagram, 5 300 ms pass, 6 a child sends the bytes
// instead (source picks the child, destination the address), 7 the link completes what was sent. Source and
// destination pick an address from the tables below; one past the last entry reads the address from 4 bytes
// after the length instead (the source's first).
#include "FuzzCore.h"

#include "NetworkInternal.h"

#include <Uefi/Protocol/Ip4.h>
#include <Uefi/Protocol/Udp4.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <vector>

namespace {

constexpr UINT32 kStation = 0xC0A8010A; // 192.168.1.10
constexpr UINT32 kMask = 0xFFFFFF00;
constexpr UINT32 kPeer = 0xC0A80114;    // 192.168.1.20
constexpr UINT32 kGroup = 0xE0010203;   // 224.1.2.3
constexpr size_t kMaxRecords = 48;
constexpr size_t kMaxHeld = 16;

EFI_BOOT_SERVICES *Bs() { return CoreSystemTable()->BootServices; }

EFI_IPv4_ADDRESS EfiIp(UINT32 Address) {
  EFI_IPv4_ADDRESS Result;
  Result.Addr[0] = static_cast<UINT8>(Address >> 24);
  Result.Addr[1] = static_cast<UINT8>(Address >> 16);
  Result.Addr[2] = static_cast<UINT8>(Address >> 8);
  Result.Addr[3] = static_cast<UINT8>(Address);
  return Result;
}

UINT32 HostIp(const EFI_IPv4_ADDRESS &Address) {
  return (static_cast<UINT32>(Address.Addr[0]) << 24) | (static_cast<UINT32>(Address.Addr[1]) << 16) |
         (static_cast<UINT32>(Address.Addr[2]) << 8) | Address.Addr[3];
}

[[noreturn]] void Fail(const char *Why) {
  std::fprintf(stderr, "fuzz: %s\n", Why);
  std::abort();
}

//
// The stand-in IPv4 layer.
//
struct FAKE_RX;
struct FAKE_CHILD;

struct FAKE_SERVICE {
  EFI_SERVICE_BINDING_PROTOCOL Binding;
  EFI_HANDLE Controller = nullptr;
  bool DefaultMapped = false;
  std::vector<FAKE_CHILD *> Children;
  size_t RxOutstanding = 0; // receive data handed up and not given back
};

struct FAKE_CHILD {
  EFI_IP4_PROTOCOL Protocol; // first: the record is found from it
  FAKE_SERVICE *Service = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  EFI_IP4_CONFIG_DATA Config = {};
  EFI_IP4_COMPLETION_TOKEN *RxToken = nullptr;
  std::deque<FAKE_RX *> Waiting; // datagrams for the next receive token
  std::vector<EFI_IP4_COMPLETION_TOKEN *> TxTokens;
};

// One delivered datagram: its header, its bytes and the receive data that describes them.
struct FAKE_RX {
  FAKE_SERVICE *Service;
  EFI_STATUS Status;
  EFI_IP4_HEADER Header;
  std::vector<UINT8> Bytes;
  std::vector<UINT8> Storage; // EFI_IP4_RECEIVE_DATA and its fragment table
  bool Handed = false;
  EFI_IP4_RECEIVE_DATA *RxData() { return reinterpret_cast<EFI_IP4_RECEIVE_DATA *>(Storage.data()); }
};

FAKE_CHILD *ChildOf(EFI_IP4_PROTOCOL *This) { return reinterpret_cast<FAKE_CHILD *>(This); }

VOID EFIAPI FakeRecycled(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Rx = static_cast<FAKE_RX *>(Context);
  if (!Rx->Handed) {
    Fail("IPv4 receive data given back twice, or never handed over");
  }
  Rx->Service->RxOutstanding--;
  Bs()->CloseEvent(Event);
  delete Rx;
}

void FreeUnhanded(FAKE_RX *Rx) {
  Bs()->CloseEvent(Rx->RxData()->RecycleSignal);
  delete Rx;
}

// Hands waiting datagrams to the posted receive, as IPv4 does, running the DPCs of the completion at once.
void FakePump(FAKE_CHILD *Child) {
  while (Child->RxToken != nullptr && !Child->Waiting.empty()) {
    FAKE_RX *Rx = Child->Waiting.front();
    Child->Waiting.pop_front();
    EFI_IP4_COMPLETION_TOKEN *Token = Child->RxToken;
    Child->RxToken = nullptr;
    Rx->Handed = true;
    Child->Service->RxOutstanding++;
    Token->Status = Rx->Status;
    Token->Packet.RxData = Rx->RxData();
    Bs()->SignalEvent(Token->Event);
    NetworkDispatchDpc();
  }
}

void FakeCompleteTx(FAKE_CHILD *Child, EFI_IP4_COMPLETION_TOKEN *Only, EFI_STATUS Status) {
  for (size_t Index = 0; Index < Child->TxTokens.size();) {
    EFI_IP4_COMPLETION_TOKEN *Token = Child->TxTokens[Index];
    if (Only != nullptr && Token != Only) {
      Index++;
      continue;
    }
    Child->TxTokens.erase(Child->TxTokens.begin() + static_cast<long>(Index));
    Token->Status = Status;
    Bs()->SignalEvent(Token->Event);
  }
}

void FakeReset(FAKE_CHILD *Child) {
  FakeCompleteTx(Child, nullptr, EFI_ABORTED);
  if (Child->RxToken != nullptr) {
    EFI_IP4_COMPLETION_TOKEN *Token = Child->RxToken;
    Child->RxToken = nullptr;
    Token->Status = EFI_ABORTED;
    Token->Packet.RxData = nullptr;
    Bs()->SignalEvent(Token->Event);
  }
  for (FAKE_RX *Rx : Child->Waiting) {
    FreeUnhanded(Rx);
  }
  Child->Waiting.clear();
  Child->Configured = false;
  NetworkDispatchDpc();
}

EFI_STATUS EFIAPI FakeGetModeData(IN EFI_IP4_PROTOCOL *This, OUT EFI_IP4_MODE_DATA *Mode OPTIONAL,
                                  OUT EFI_MANAGED_NETWORK_CONFIG_DATA *Mnp OPTIONAL,
                                  OUT EFI_SIMPLE_NETWORK_MODE *Snp OPTIONAL) {
  FAKE_CHILD *Child = ChildOf(This);
  if (Mode != nullptr) {
    *Mode = {};
    Mode->IsStarted = Child->Configured;
    Mode->MaxPacketSize = 1480;
    Mode->ConfigData = Child->Config;
    if (Child->Configured && Child->Config.UseDefaultAddress) {
      Mode->IsConfigured = Child->Service->DefaultMapped;
      if (Mode->IsConfigured) {
        Mode->ConfigData.StationAddress = EfiIp(kStation);
        Mode->ConfigData.SubnetMask = EfiIp(kMask);
      }
    } else {
      Mode->IsConfigured = Child->Configured;
    }
  }
  if (Mnp != nullptr) {
    *Mnp = {};
  }
  if (Snp != nullptr) {
    *Snp = {};
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeConfigure(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_CONFIG_DATA *Config OPTIONAL) {
  FAKE_CHILD *Child = ChildOf(This);
  if (Config == nullptr) {
    FakeReset(Child);
    return EFI_SUCCESS;
  }
  if (Child->Configured) {
    Fail("an IPv4 child configured again while configured");
  }
  if (Config->DefaultProtocol != 17 || !Config->AcceptIcmpErrors || Config->RawData) {
    Fail("the IPv4 child is not configured for UDP");
  }
  Child->Config = *Config;
  Child->Configured = true;
  return Config->UseDefaultAddress && !Child->Service->DefaultMapped ? EFI_NO_MAPPING : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeGroups(IN EFI_IP4_PROTOCOL *This, IN BOOLEAN Join, IN EFI_IPv4_ADDRESS *Group OPTIONAL) {
  return ChildOf(This)->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI FakeRoutes(IN EFI_IP4_PROTOCOL *This, IN BOOLEAN Delete, IN EFI_IPv4_ADDRESS *Subnet,
                             IN EFI_IPv4_ADDRESS *Mask, IN EFI_IPv4_ADDRESS *Gateway) {
  return ChildOf(This)->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

// The datagram a UDP child hands down must be a header followed by the user's fragments, with a checksum that
// holds over the pseudo-header.
EFI_STATUS EFIAPI FakeTransmit(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token) {
  FAKE_CHILD *Child = ChildOf(This);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  if (Token->Event == nullptr || TxData == nullptr || TxData->OverrideData == nullptr || TxData->FragmentCount < 2 ||
      TxData->FragmentTable[0].FragmentLength != 8) {
    Fail("a transmit that is not a UDP header and data");
  }
  std::vector<UINT8> Datagram;
  for (UINT32 Index = 0; Index < TxData->FragmentCount; Index++) {
    const auto *Bytes = static_cast<const UINT8 *>(TxData->FragmentTable[Index].FragmentBuffer);
    Datagram.insert(Datagram.end(), Bytes, Bytes + TxData->FragmentTable[Index].FragmentLength);
  }
  if (Datagram.size() != TxData->TotalDataLength ||
      static_cast<size_t>((Datagram[4] << 8) | Datagram[5]) != Datagram.size()) {
    Fail("a transmit whose lengths disagree");
  }
  UINT32 Source = HostIp(TxData->OverrideData->SourceAddress);
  UINT32 Destination = HostIp(TxData->DestinationAddress);
  UINT64 Sum = (Source >> 16) + (Source & 0xFFFF) + (Destination >> 16) + (Destination & 0xFFFF) + 17 + Datagram.size();
  for (size_t Index = 0; Index < Datagram.size(); Index += 2) {
    Sum += (static_cast<UINT32>(Datagram[Index]) << 8) | (Index + 1 < Datagram.size() ? Datagram[Index + 1] : 0);
  }
  while (Sum >> 16) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  if (Sum != 0xFFFF || (Datagram[6] == 0 && Datagram[7] == 0)) {
    Fail("a transmit with a wrong checksum");
  }
  Child->TxTokens.push_back(Token);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeReceive(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token) {
  FAKE_CHILD *Child = ChildOf(This);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  if (Child->RxToken != nullptr) {
    Fail("a second IPv4 receive while one is posted");
  }
  Child->RxToken = Token;
  FakePump(Child);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeCancel(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token OPTIONAL) {
  FAKE_CHILD *Child = ChildOf(This);
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  bool Found = Token == nullptr;
  if (Child->RxToken != nullptr && (Token == nullptr || Token == Child->RxToken)) {
    EFI_IP4_COMPLETION_TOKEN *Done = Child->RxToken;
    Child->RxToken = nullptr;
    Done->Status = EFI_ABORTED;
    Done->Packet.RxData = nullptr;
    Bs()->SignalEvent(Done->Event);
    Found = true;
  }
  for (EFI_IP4_COMPLETION_TOKEN *Pending : Child->TxTokens) {
    Found = Found || Pending == Token;
  }
  FakeCompleteTx(Child, Token, EFI_ABORTED);
  NetworkDispatchDpc();
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakePoll(IN EFI_IP4_PROTOCOL *This) {
  return ChildOf(This)->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

FAKE_SERVICE *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) { return reinterpret_cast<FAKE_SERVICE *>(This); }

EFI_STATUS EFIAPI FakeCreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *Handle) {
  FAKE_SERVICE *Service = ServiceOf(This);
  auto *Child = new FAKE_CHILD;
  Child->Protocol = {FakeGetModeData, FakeConfigure, FakeGroups, FakeRoutes,
                     FakeTransmit,    FakeReceive,   FakeCancel, FakePoll};
  Child->Service = Service;
  EFI_STATUS Status = Bs()->InstallProtocolInterface(Handle, &gEfiIp4ProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     &Child->Protocol);
  if (EFI_ERROR(Status)) {
    delete Child;
    return Status;
  }
  Child->Handle = *Handle;
  Service->Children.push_back(Child);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE Handle) {
  FAKE_SERVICE *Service = ServiceOf(This);
  for (size_t Index = 0; Index < Service->Children.size(); Index++) {
    FAKE_CHILD *Child = Service->Children[Index];
    if (Child->Handle != Handle) {
      continue;
    }
    EFI_STATUS Status = Bs()->UninstallProtocolInterface(Handle, &gEfiIp4ProtocolGuid, &Child->Protocol);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    FakeReset(Child);
    Service->Children.erase(Service->Children.begin() + static_cast<long>(Index));
    delete Child;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// A datagram from Source to Destination whose IPv4 payload is Payload, cut in Pieces fragments at points read
// from the payload itself, offered to every configured IPv4 child.
void FakeArrive(FAKE_SERVICE *Service, EFI_STATUS Status, UINT32 Source, UINT32 Destination, const UINT8 *Payload,
                size_t Length, UINT32 Pieces) {
  for (FAKE_CHILD *Child : Service->Children) {
    if (!Child->Configured) {
      continue;
    }
    auto *Rx = new FAKE_RX{Service, Status, {}, std::vector<UINT8>(Payload, Payload + Length), {}, false};
    Rx->Header.HeaderLength = 5;
    Rx->Header.Version = 4;
    Rx->Header.TotalLength = static_cast<UINT16>(((20 + Length) >> 8) | ((20 + Length) << 8));
    Rx->Header.TimeToLive = 64;
    Rx->Header.Protocol = Status == EFI_ICMP_ERROR ? 1 : 17;
    Rx->Header.SourceAddress = EfiIp(Source);
    Rx->Header.DestinationAddress = EfiIp(Destination);
    Rx->Storage.assign(sizeof(EFI_IP4_RECEIVE_DATA) + Pieces * sizeof(EFI_IP4_FRAGMENT_DATA), 0);
    EFI_IP4_RECEIVE_DATA *RxData = Rx->RxData();
    RxData->HeaderLength = 20;
    RxData->Header = &Rx->Header;
    RxData->DataLength = static_cast<UINT32>(Length);
    // Cut points spread over the datagram, the first ones inside the UDP header when the payload says so.
    size_t Offset = 0;
    UINT32 Used = 0;
    for (UINT32 Piece = 0; Piece < Pieces && Offset < Length; Piece++) {
      size_t Take = Piece + 1 == Pieces ? Length - Offset : 1 + (Payload[Offset] % (Length - Offset));
      RxData->FragmentTable[Used].FragmentLength = static_cast<UINT32>(Take);
      RxData->FragmentTable[Used].FragmentBuffer = Rx->Bytes.data() + Offset;
      Offset += Take;
      Used++;
    }
    RxData->FragmentCount = Used;
    if (EFI_ERROR(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FakeRecycled, Rx, &RxData->RecycleSignal))) {
      Fail("no event for the receive data");
    }
    Child->Waiting.push_back(Rx);
    FakePump(Child);
  }
}

//
// The UDP side: children and the user's tokens.
//
struct USER_TOKEN {
  EFI_UDP4_COMPLETION_TOKEN Token = {};
  UINTN Signalled = 0;
  bool Receive = true;
  bool Recycled = false;
  std::vector<UINT8> Data;
  std::vector<UINT8> TxStorage;
  EFI_UDP4_SESSION_DATA Session = {};
};

VOID EFIAPI UserSignalled(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Token = static_cast<USER_TOKEN *>(Context);
  if (++Token->Signalled > 1) {
    Fail("a UDP token completed twice");
  }
  if (!Token->Receive || Token->Token.Status != EFI_SUCCESS) {
    return;
  }
  // What the user is given must be whole and readable.
  EFI_UDP4_RECEIVE_DATA *RxData = Token->Token.Packet.RxData;
  if (RxData == nullptr || RxData->RecycleSignal == nullptr) {
    Fail("a received datagram without its data");
  }
  UINT64 Total = 0;
  for (UINT32 Index = 0; Index < RxData->FragmentCount; Index++) {
    const auto *Bytes = static_cast<const UINT8 *>(RxData->FragmentTable[Index].FragmentBuffer);
    Token->Data.insert(Token->Data.end(), Bytes, Bytes + RxData->FragmentTable[Index].FragmentLength);
    Total += RxData->FragmentTable[Index].FragmentLength;
  }
  if (Total != RxData->DataLength) {
    Fail("receive data whose fragments do not add up");
  }
}

struct CHILD_SPEC {
  BOOLEAN UseDefault;
  UINT32 Station, Mask;
  UINT16 Port;
  UINT32 Remote;
  UINT16 RemotePort;
  BOOLEAN Broadcast, Promiscuous, AnyPort, Duplicate;
  UINT32 ReceiveTimeout;
};
constexpr CHILD_SPEC kChildren[] = {
    {FALSE, kStation, kMask, 5000, 0, 0, FALSE, FALSE, FALSE, FALSE, 0},
    {FALSE, kStation, kMask, 5000, 0, 0, TRUE, FALSE, FALSE, TRUE, 0},
    {FALSE, 0, 0, 68, 0, 0, TRUE, FALSE, FALSE, FALSE, 0},
    {TRUE, 0, 0, 4000, kPeer, 69, FALSE, FALSE, FALSE, FALSE, 1000000},
    {FALSE, kStation, kMask, 7000, 0, 0, FALSE, TRUE, TRUE, TRUE, 500000},
    {TRUE, 0, 0, 5000, 0, 0, TRUE, FALSE, FALSE, TRUE, 0},
};
constexpr UINT32 kSources[] = {kPeer, 0x0A000001, 0, 0xFFFFFFFF, kStation};
constexpr UINT32 kDestinations[] = {kStation, 0xC0A801FF, 0xFFFFFFFF, kGroup, 0xC0A80163};

struct HARNESS {
  FAKE_SERVICE Service;
  struct UDP_CHILD {
    EFI_HANDLE Handle = nullptr;
    EFI_UDP4_PROTOCOL *Udp = nullptr;
  };
  std::vector<UDP_CHILD> Children;
  std::deque<std::unique_ptr<USER_TOKEN>> Tokens;
  std::deque<USER_TOKEN *> Held; // delivered, not yet given back

  USER_TOKEN *NewToken(bool Receive) {
    Tokens.push_back(std::make_unique<USER_TOKEN>());
    USER_TOKEN *Token = Tokens.back().get();
    Token->Receive = Receive;
    if (EFI_ERROR(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, UserSignalled, Token, &Token->Token.Event))) {
      Fail("no event for a token");
    }
    return Token;
  }

  void Collect() {
    for (auto &Token : Tokens) {
      if (Token->Receive && Token->Signalled == 1 && Token->Token.Status == EFI_SUCCESS && !Token->Recycled &&
          std::find(Held.begin(), Held.end(), Token.get()) == Held.end()) {
        Held.push_back(Token.get());
      }
    }
  }

  void RecycleOldest() {
    Collect();
    if (Held.empty()) {
      return;
    }
    USER_TOKEN *Token = Held.front();
    Held.pop_front();
    Token->Recycled = true;
    Bs()->SignalEvent(Token->Token.Packet.RxData->RecycleSignal);
  }
};

UINT32 PickAddress(const UINT32 *Table, size_t Count, UINT8 Selector, FuzzCore::READER &In) {
  size_t Index = Selector % (Count + 1);
  if (Index < Count) {
    return Table[Index];
  }
  UINT32 Address = 0;
  for (int Byte = 0; Byte < 4; Byte++) {
    Address = (Address << 8) | In.Byte();
  }
  return Address;
}

VOID EFIAPI NoWork(IN VOID *Context) {}

void RunOne(const uint8_t *Data, size_t Size) {
  FuzzCore::READER In{Data, Size};
  UINT8 Which = In.Byte();
  UINT8 Switches = In.Byte();

  auto Harness = std::make_unique<HARNESS>();
  FAKE_SERVICE &Service = Harness->Service;
  Service.Binding = {FakeCreateChild, FakeDestroyChild};
  Service.DefaultMapped = (Switches & 1) != 0;
  if (EFI_ERROR(Bs()->InstallProtocolInterface(&Service.Controller, &gEfiIp4ServiceBindingProtocolGuid,
                                               EFI_NATIVE_INTERFACE, &Service.Binding))) {
    Fail("no controller");
  }
  // The UDP4 driver alone, as ConnectController would start it on such a controller.
  if (EFI_ERROR(gUdp4DriverBinding.Supported(&gUdp4DriverBinding, Service.Controller, nullptr)) ||
      EFI_ERROR(gUdp4DriverBinding.Start(&gUdp4DriverBinding, Service.Controller, nullptr))) {
    Fail("the UDP4 driver did not start on the controller");
  }
  EFI_SERVICE_BINDING_PROTOCOL *Udp4Binding = nullptr;
  if (EFI_ERROR(Bs()->HandleProtocol(Service.Controller, &gEfiUdp4ServiceBindingProtocolGuid,
                                     reinterpret_cast<VOID **>(&Udp4Binding)))) {
    Fail("no UDP4 service binding");
  }
  for (size_t Index = 0; Index < std::size(kChildren); Index++) {
    if ((Which & (1u << Index)) == 0) {
      continue;
    }
    HARNESS::UDP_CHILD Child;
    if (EFI_ERROR(Udp4Binding->CreateChild(Udp4Binding, &Child.Handle)) ||
        EFI_ERROR(Bs()->HandleProtocol(Child.Handle, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Child.Udp)))) {
      Fail("no UDP4 child");
    }
    const CHILD_SPEC &Spec = kChildren[Index];
    EFI_UDP4_CONFIG_DATA Config = {};
    Config.UseDefaultAddress = Spec.UseDefault;
    Config.StationAddress = EfiIp(Spec.Station);
    Config.SubnetMask = EfiIp(Spec.Mask);
    Config.StationPort = Spec.Port;
    Config.RemoteAddress = EfiIp(Spec.Remote);
    Config.RemotePort = Spec.RemotePort;
    Config.AcceptBroadcast = Spec.Broadcast;
    Config.AcceptPromiscuous = Spec.Promiscuous;
    Config.AcceptAnyPort = Spec.AnyPort;
    Config.AllowDuplicatePort = Spec.Duplicate;
    Config.ReceiveTimeout = Spec.ReceiveTimeout;
    Config.TimeToLive = 64;
    EFI_STATUS Status = Child.Udp->Configure(Child.Udp, &Config);
    if (EFI_ERROR(Status) && Status != EFI_NO_MAPPING && Status != EFI_ACCESS_DENIED) {
      Fail("a child's configuration was refused");
    }
    if (Spec.UseDefault) {
      EFI_IPv4_ADDRESS Group = EfiIp(kGroup);
      Child.Udp->Groups(Child.Udp, TRUE, &Group);
    }
    Harness->Children.push_back(Child);
  }

  for (size_t Record = 0; Record < kMaxRecords && In.Left() >= 5; Record++) {
    UINT8 Control = In.Byte();
    UINT8 SourceSelector = In.Byte();
    UINT8 DestinationSelector = In.Byte();
    size_t Length = In.U16();
    UINT32 Source = PickAddress(kSources, std::size(kSources), SourceSelector, In);
    UINT32 Destination = PickAddress(kDestinations, std::size(kDestinations), DestinationSelector, In);
    const UINT8 *Bytes = In.Take(Length);

    if ((Control & 0x08) != 0) {
      for (auto &Child : Harness->Children) {
        USER_TOKEN *Token = Harness->NewToken(true);
        if (EFI_ERROR(Child.Udp->Receive(Child.Udp, &Token->Token))) {
          Token->Signalled = 2; // never posted: no completion may come
        }
      }
    }
    if ((Control & 0x40) != 0) {
      if (!Harness->Children.empty() && Length != 0) {
        auto &Child = Harness->Children[SourceSelector % Harness->Children.size()];
        USER_TOKEN *Token = Harness->NewToken(false);
        Token->Data.assign(Bytes, Bytes + Length);
        // Two fragments when there is room, so the header is followed by more than one piece.
        UINT32 Fragments = Length > 1 ? 2 : 1;
        Token->TxStorage.assign(sizeof(EFI_UDP4_TRANSMIT_DATA) + Fragments * sizeof(EFI_UDP4_FRAGMENT_DATA), 0);
        auto *TxData = reinterpret_cast<EFI_UDP4_TRANSMIT_DATA *>(Token->TxStorage.data());
        TxData->DataLength = static_cast<UINT32>(Length);
        TxData->FragmentCount = Fragments;
        TxData->FragmentTable[0].FragmentLength = static_cast<UINT32>(Fragments == 2 ? Length / 2 : Length);
        TxData->FragmentTable[0].FragmentBuffer = Token->Data.data();
        if (Fragments == 2) {
          TxData->FragmentTable[1].FragmentLength = static_cast<UINT32>(Length - Length / 2);
          TxData->FragmentTable[1].FragmentBuffer = Token->Data.data() + Length / 2;
        }
        Token->Session.DestinationAddress = EfiIp(Destination);
        Token->Session.DestinationPort = static_cast<UINT16>(Bytes[0] | 1);
        TxData->UdpSessionData = &Token->Session;
        Token->Token.Packet.TxData = TxData;
        if (EFI_ERROR(Child.Udp->Transmit(Child.Udp, &Token->Token))) {
          Token->Signalled = 2;
        }
      }
    } else if (Bytes != nullptr || Length == 0) {
      static const UINT8 Empty = 0;
      FakeArrive(&Service, (Control & 0x04) != 0 ? EFI_ICMP_ERROR : EFI_SUCCESS, Source, Destination,
                 Bytes != nullptr ? Bytes : &Empty, Length, (Control & 0x03) + 1u);
    }
    NetworkDispatchDpc();
    if ((Control & 0x10) != 0 || Harness->Held.size() > kMaxHeld) {
      Harness->RecycleOldest();
    }
    if ((Control & 0x20) != 0) {
      HostedClockAdvance(3000000);
    }
    if ((Control & 0x80) != 0) {
      for (FAKE_CHILD *Child : Service.Children) {
        FakeCompleteTx(Child, nullptr, EFI_SUCCESS);
      }
      NetworkDispatchDpc();
    }
    Harness->Collect();
  }

  // A child destroyed while the user holds one of its datagrams: the datagram goes back afterwards.
  Harness->Collect();
  if (!Harness->Children.empty()) {
    auto First = Harness->Children.front();
    Harness->Children.erase(Harness->Children.begin());
    if (EFI_ERROR(Udp4Binding->DestroyChild(Udp4Binding, First.Handle))) {
      Fail("a child could not be destroyed");
    }
  }
  while (!Harness->Held.empty()) {
    Harness->RecycleOldest();
  }
  // The rest go with the controller, as a disconnect takes them.
  if (EFI_ERROR(Bs()->DisconnectController(Service.Controller, gUdp4DriverBinding.DriverBindingHandle, nullptr))) {
    Fail("the UDP4 driver did not stop");
  }
  Harness->Collect();
  while (!Harness->Held.empty()) {
    Harness->RecycleOldest();
  }
  NetworkDispatchDpc();
  if (!Service.Children.empty() || Service.RxOutstanding != 0) {
    Fail("IPv4 children or their receive data outlived the UDP4 service");
  }
  for (auto &Token : Harness->Tokens) {
    if (Token->Signalled == 0) {
      Fail("a UDP token never completed");
    }
    Bs()->CloseEvent(Token->Token.Event);
  }
  Bs()->UninstallProtocolInterface(Service.Controller, &gEfiIp4ServiceBindingProtocolGuid, &Service.Binding);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  EFI_STATUS Status = NetworkDriversInstall();
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    Fail("the network drivers did not install");
  }
  // What the core keeps once made, so that the first input is not charged with it: the database's entry of each
  // protocol, and room in the DPC queue for a burst of completions.
  const uint8_t Everything[] = {0xFF, 0x01};
  RunOne(Everything, sizeof(Everything));
  for (int Index = 0; Index < 256; Index++) {
    gNetworkDpc->QueueDpc(gNetworkDpc, TPL_CALLBACK, NoWork, nullptr);
  }
  NetworkDispatchDpc();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzCore::Start();
  const FuzzCore::BALANCE Balance;
  RunOne(Data, Size);
  Balance.Check("Udp4Rx");
  return 0;
}
