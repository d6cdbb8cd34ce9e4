// A UDP4 service that lives in memory, for the drivers that run over UDP4: a handle with the service binding,
// children on real handles with EFI_UDP4_PROTOCOL, and datagrams that go nowhere but into Sent. What arrives is
// what the test (or a rule that sees every datagram sent) hands to Deliver. Tokens complete later, when the
// service's 10 ms timer or a Poll pumps, the way a real stack completes them; Cancel and Configure(NULL) complete
// at once and dispatch the DPC queue, as the platform's own drivers do.
#pragma once
#include <NetFrames.h>

#include <Uefi.h>
#include <Uefi/Protocol/Dpc.h>
#include <Uefi/Protocol/Udp4.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace NetTest {

// Addresses host order, ports as UDP4 holds them.
struct UDP4_DATAGRAM {
  IPV4 Source = 0;
  UINT16 SourcePort = 0;
  IPV4 Destination = 0;
  UINT16 DestinationPort = 0;
  IPV4 Gateway = 0; // transmit: the gateway the sender named
  BYTES Payload;
  EFI_HANDLE Child = nullptr; // transmit: the child it left on
};

class MemoryUdp4 {
public:
  struct CHILD_RECORD {
    EFI_HANDLE Handle = nullptr;
    bool Alive = true;
    bool Configured = false;
    EFI_UDP4_CONFIG_DATA Config{};
    std::vector<EFI_UDP4_CONFIG_DATA> Configs; // every configuration accepted
    size_t Resets = 0;                         // Configure(NULL) calls on a configured child
  };

  // PumpPeriod: the timer's step in 100 ns units (0: only Poll and Pump move datagrams).
  explicit MemoryUdp4(EFI_BOOT_SERVICES *Bs, const MAC &Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42},
                      UINT64 PumpPeriod = 100000)
      : Bs(Bs) {
    Snp.State = EfiSimpleNetworkInitialized;
    Snp.HwAddressSize = 6;
    Snp.MediaHeaderSize = 14;
    Snp.MaxPacketSize = 1500;
    Snp.IfType = 1;
    Snp.MediaPresentSupported = TRUE;
    Snp.MediaPresent = TRUE;
    std::memcpy(Snp.CurrentAddress.Addr, Mac.data(), 6);
    std::memcpy(Snp.PermanentAddress.Addr, Mac.data(), 6);
    std::memset(Snp.BroadcastAddress.Addr, 0xFF, 6);
    Binding.Owner = this;
    Binding.Protocol = {CreateChild, DestroyChild};
    Bs->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dpc));
    Bs->InstallProtocolInterface(&Controller, &gEfiUdp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                 &Binding.Protocol);
    if (PumpPeriod != 0 &&
        !EFI_ERROR(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TimerTick, this, &Timer))) {
      Bs->SetTimer(Timer, TimerPeriodic, PumpPeriod);
    }
  }

  // Drivers over the service are to be disconnected first; children still alive go here.
  ~MemoryUdp4() {
    if (Timer != nullptr) {
      Bs->CloseEvent(Timer);
    }
    while (!Children.empty()) {
      DestroyChildRecord(Children.back());
    }
    Bs->UninstallProtocolInterface(Controller, &gEfiUdp4ServiceBindingProtocolGuid, &Binding.Protocol);
    while (!Delivered.empty()) {
      FreeRx(Delivered.back());
    }
  }
  MemoryUdp4(const MemoryUdp4 &) = delete;
  MemoryUdp4 &operator=(const MemoryUdp4 &) = delete;

  EFI_HANDLE Handle() const { return Controller; }

  // What the UDP4 driver's own Stop does: each child's users are disconnected, then the child goes. (A driver over
  // UDP4 holds nothing of the service's handle by driver, only its children's.)
  void StopService() {
    while (!Children.empty()) {
      CHILD *Child = Children.front();
      Bs->DisconnectController(Child->Record->Handle, nullptr, nullptr);
      // The disconnect may have destroyed it already.
      if (std::find(Children.begin(), Children.end(), Child) != Children.end()) {
        DestroyChildRecord(Child);
      }
    }
  }

  // Handed out by the next pump to every configured child the datagram is for.
  void Deliver(UDP4_DATAGRAM Datagram) { Incoming.push_back(std::move(Datagram)); }
  // Completes transmits, then hands out what arrived, then runs the DPCs that queued.
  void Pump() {
    for (CHILD *Child : std::vector<CHILD *>(Children)) {
      while (!Child->TxTokens.empty()) {
        EFI_UDP4_COMPLETION_TOKEN *Token = Child->TxTokens.front();
        Child->TxTokens.pop_front();
        Token->Status = TransmitStatus;
        Bs->SignalEvent(Token->Event);
      }
    }
    std::deque<UDP4_DATAGRAM> Arrived;
    Arrived.swap(Incoming);
    for (const UDP4_DATAGRAM &Datagram : Arrived) {
      for (CHILD *Child : Children) {
        if (Accepts(Child, Datagram)) {
          Child->Inbox.push_back(Datagram);
        }
      }
    }
    for (CHILD *Child : std::vector<CHILD *>(Children)) {
      while (!Child->RxTokens.empty() && !Child->Inbox.empty()) {
        EFI_UDP4_RECEIVE_DATA *RxData = MakeRx(Child->Inbox.front());
        if (RxData == nullptr) {
          break; // out of memory: the datagram waits for the next pump
        }
        EFI_UDP4_COMPLETION_TOKEN *Token = Child->RxTokens.front();
        Child->RxTokens.pop_front();
        Token->Packet.RxData = RxData;
        Child->Inbox.pop_front();
        Token->Status = EFI_SUCCESS;
        Bs->SignalEvent(Token->Event);
      }
    }
    DispatchDpc();
  }

  size_t LiveChildren() const { return Children.size(); }
  size_t PostedReceives() const {
    size_t Count = 0;
    for (const CHILD *Child : Children) {
      Count += Child->RxTokens.size();
    }
    return Count;
  }
  // Receive data handed out and not recycled yet.
  size_t Unrecycled() const { return Delivered.size(); }

  EFI_SIMPLE_NETWORK_MODE Snp{};
  std::vector<UDP4_DATAGRAM> Sent;
  // Sees every datagram sent; what it returns arrives afterwards.
  std::function<std::vector<UDP4_DATAGRAM>(const UDP4_DATAGRAM &)> OnSend;
  std::vector<std::shared_ptr<CHILD_RECORD>> Records;
  EFI_STATUS TransmitStatus = EFI_SUCCESS;  // how transmits complete
  EFI_STATUS ConfigureStatus = EFI_SUCCESS; // what a Configure with data answers
  EFI_STATUS GetModeStatus = EFI_SUCCESS;   // what GetModeData answers (after filling what it was asked)
  bool SplitReceive = false;                // received payloads come in two fragments

private:
  struct SERVICE {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    MemoryUdp4 *Owner;
  };
  struct CHILD {
    EFI_UDP4_PROTOCOL Protocol;
    MemoryUdp4 *Owner;
    std::shared_ptr<CHILD_RECORD> Record;
    std::deque<EFI_UDP4_COMPLETION_TOKEN *> RxTokens;
    std::deque<EFI_UDP4_COMPLETION_TOKEN *> TxTokens;
    std::deque<UDP4_DATAGRAM> Inbox;
  };
  // The second fragment follows the record's table in memory, as EFI_UDP4_RECEIVE_DATA expects.
  struct RX_PACKET {
    EFI_UDP4_RECEIVE_DATA Data;
    EFI_UDP4_FRAGMENT_DATA Second;
    MemoryUdp4 *Owner;
    BYTES Bytes;
  };
  static_assert(offsetof(RX_PACKET, Second) == offsetof(RX_PACKET, Data) + sizeof(EFI_UDP4_RECEIVE_DATA));

  static CHILD *ChildOf(EFI_UDP4_PROTOCOL *This) { return reinterpret_cast<CHILD *>(This); }
  static IPV4 HostOrder(const EFI_IPv4_ADDRESS &A) {
    return (static_cast<IPV4>(A.Addr[0]) << 24) | (static_cast<IPV4>(A.Addr[1]) << 16) |
           (static_cast<IPV4>(A.Addr[2]) << 8) | A.Addr[3];
  }

  void DispatchDpc() {
    if (Dpc != nullptr) {
      Dpc->DispatchDpc(Dpc);
    }
  }

  static bool Accepts(const CHILD *Child, const UDP4_DATAGRAM &Datagram) {
    const CHILD_RECORD &Record = *Child->Record;
    if (!Record.Configured) {
      return false;
    }
    const EFI_UDP4_CONFIG_DATA &Config = Record.Config;
    if (!Config.AcceptAnyPort && Datagram.DestinationPort != Config.StationPort) {
      return false;
    }
    const IPV4 Station = HostOrder(Config.StationAddress);
    const IPV4 Mask = HostOrder(Config.SubnetMask);
    if (Datagram.Destination == 0xFFFFFFFF ||
        (Mask != 0 && (Datagram.Destination & ~Mask) == ~Mask && (Datagram.Destination & Mask) == (Station & Mask))) {
      return Config.AcceptBroadcast || Config.AcceptPromiscuous;
    }
    return Config.AcceptPromiscuous || Station == 0 || Datagram.Destination == Station;
  }

  EFI_UDP4_RECEIVE_DATA *MakeRx(const UDP4_DATAGRAM &Datagram) {
    auto *Packet = new RX_PACKET{};
    Packet->Owner = this;
    Packet->Bytes = Datagram.Payload;
    EFI_UDP4_RECEIVE_DATA &Data = Packet->Data;
    Data.UdpSession.SourceAddress = EfiIpOf(Datagram.Source);
    Data.UdpSession.SourcePort = Datagram.SourcePort;
    Data.UdpSession.DestinationAddress = EfiIpOf(Datagram.Destination);
    Data.UdpSession.DestinationPort = Datagram.DestinationPort;
    Data.DataLength = static_cast<UINT32>(Packet->Bytes.size());
    const UINT32 First = SplitReceive ? Data.DataLength / 2 : Data.DataLength;
    Data.FragmentCount = SplitReceive ? 2 : 1;
    Data.FragmentTable[0] = {First, Packet->Bytes.data()};
    Packet->Second = {Data.DataLength - First, Packet->Bytes.data() + First};
    if (EFI_ERROR(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Recycle, Packet, &Data.RecycleSignal))) {
      delete Packet;
      return nullptr;
    }
    Delivered.push_back(Packet);
    return &Data;
  }

  void FreeRx(RX_PACKET *Packet) {
    Delivered.erase(std::remove(Delivered.begin(), Delivered.end(), Packet), Delivered.end());
    Bs->CloseEvent(Packet->Data.RecycleSignal);
    delete Packet;
  }

  static VOID EFIAPI Recycle(IN EFI_EVENT, IN VOID *Context) {
    auto *Packet = static_cast<RX_PACKET *>(Context);
    Packet->Owner->FreeRx(Packet);
  }

  static VOID EFIAPI TimerTick(IN EFI_EVENT, IN VOID *Context) { static_cast<MemoryUdp4 *>(Context)->Pump(); }

  // Completes every token of the child (or just Only) with EFI_ABORTED; whether one was found.
  bool AbortTokens(CHILD *Child, EFI_UDP4_COMPLETION_TOKEN *Only) {
    bool Found = false;
    for (auto *Queue : {&Child->RxTokens, &Child->TxTokens}) {
      for (auto It = Queue->begin(); It != Queue->end();) {
        if (Only != nullptr && *It != Only) {
          ++It;
          continue;
        }
        EFI_UDP4_COMPLETION_TOKEN *Token = *It;
        It = Queue->erase(It);
        Token->Status = EFI_ABORTED;
        Bs->SignalEvent(Token->Event);
        Found = true;
      }
    }
    return Found;
  }

  bool Queued(CHILD *Child, EFI_UDP4_COMPLETION_TOKEN *Token) const {
    return std::find(Child->RxTokens.begin(), Child->RxTokens.end(), Token) != Child->RxTokens.end() ||
           std::find(Child->TxTokens.begin(), Child->TxTokens.end(), Token) != Child->TxTokens.end();
  }

  void DestroyChildRecord(CHILD *Child) {
    AbortTokens(Child, nullptr);
    Child->Record->Alive = false;
    Child->Record->Configured = false;
    Children.erase(std::remove(Children.begin(), Children.end(), Child), Children.end());
    Bs->UninstallProtocolInterface(Child->Record->Handle, &gEfiUdp4ProtocolGuid, &Child->Protocol);
    delete Child;
    DispatchDpc();
  }

  static EFI_STATUS EFIAPI CreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle) {
    MemoryUdp4 *Self = reinterpret_cast<SERVICE *>(This)->Owner;
    if (ChildHandle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    auto *Child = new CHILD{};
    Child->Owner = Self;
    Child->Record = std::make_shared<CHILD_RECORD>();
    Child->Protocol = {GetModeData, Configure, Groups, Routes, Transmit, Receive, Cancel, Poll};
    EFI_STATUS Status =
        Self->Bs->InstallProtocolInterface(ChildHandle, &gEfiUdp4ProtocolGuid, EFI_NATIVE_INTERFACE, &Child->Protocol);
    if (EFI_ERROR(Status)) {
      delete Child;
      return Status;
    }
    Child->Record->Handle = *ChildHandle;
    Self->Children.push_back(Child);
    Self->Records.push_back(Child->Record);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI DestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle) {
    MemoryUdp4 *Self = reinterpret_cast<SERVICE *>(This)->Owner;
    for (CHILD *Child : Self->Children) {
      if (Child->Record->Handle == ChildHandle) {
        Self->DestroyChildRecord(Child);
        return EFI_SUCCESS;
      }
    }
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI GetModeData(IN EFI_UDP4_PROTOCOL *This, OUT EFI_UDP4_CONFIG_DATA *ConfigData,
                                       OUT EFI_IP4_MODE_DATA *Ip4ModeData, OUT EFI_MANAGED_NETWORK_CONFIG_DATA *Mnp,
                                       OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
    CHILD *Child = ChildOf(This);
    if (SnpModeData != nullptr) {
      *SnpModeData = Child->Owner->Snp;
    }
    if (Ip4ModeData != nullptr) {
      *Ip4ModeData = {};
    }
    if (Mnp != nullptr) {
      *Mnp = {};
    }
    if (ConfigData != nullptr) {
      if (!Child->Record->Configured) {
        return EFI_NOT_STARTED;
      }
      *ConfigData = Child->Record->Config;
    }
    return Child->Owner->GetModeStatus;
  }

  static EFI_STATUS EFIAPI Configure(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_CONFIG_DATA *Config) {
    CHILD *Child = ChildOf(This);
    MemoryUdp4 *Self = Child->Owner;
    if (Config == nullptr) {
      if (Child->Record->Configured) {
        Child->Record->Resets++;
      }
      Child->Record->Configured = false;
      Child->Inbox.clear();
      Self->AbortTokens(Child, nullptr);
      Self->DispatchDpc();
      return EFI_SUCCESS;
    }
    if (Child->Record->Configured) {
      return EFI_ALREADY_STARTED;
    }
    if (EFI_ERROR(Self->ConfigureStatus)) {
      return Self->ConfigureStatus;
    }
    Child->Record->Configured = true;
    Child->Record->Config = *Config;
    Child->Record->Configs.push_back(*Config);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Groups(IN EFI_UDP4_PROTOCOL *, IN BOOLEAN, IN EFI_IPv4_ADDRESS *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Routes(IN EFI_UDP4_PROTOCOL *, IN BOOLEAN, IN EFI_IPv4_ADDRESS *, IN EFI_IPv4_ADDRESS *,
                                  IN EFI_IPv4_ADDRESS *) {
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI Transmit(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token) {
    CHILD *Child = ChildOf(This);
    MemoryUdp4 *Self = Child->Owner;
    if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Child->Record->Configured) {
      return EFI_NOT_STARTED;
    }
    if (Self->Queued(Child, Token)) {
      return EFI_ACCESS_DENIED;
    }
    const EFI_UDP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
    const EFI_UDP4_CONFIG_DATA &Config = Child->Record->Config;
    UDP4_DATAGRAM Datagram;
    Datagram.Child = Child->Record->Handle;
    Datagram.Source = HostOrder(Config.StationAddress);
    Datagram.SourcePort = Config.StationPort;
    Datagram.Destination = HostOrder(Config.RemoteAddress);
    Datagram.DestinationPort = Config.RemotePort;
    if (TxData->UdpSessionData != nullptr) {
      const EFI_UDP4_SESSION_DATA &Session = *TxData->UdpSessionData;
      if (HostOrder(Session.SourceAddress) != 0) {
        Datagram.Source = HostOrder(Session.SourceAddress);
      }
      if (Session.SourcePort != 0) {
        Datagram.SourcePort = Session.SourcePort;
      }
      Datagram.Destination = HostOrder(Session.DestinationAddress);
      Datagram.DestinationPort = Session.DestinationPort;
    }
    if (TxData->GatewayAddress != nullptr) {
      Datagram.Gateway = HostOrder(*TxData->GatewayAddress);
    }
    for (UINT32 Index = 0; Index < TxData->FragmentCount; Index++) {
      const auto *Bytes = static_cast<const UINT8 *>(TxData->FragmentTable[Index].FragmentBuffer);
      Datagram.Payload.insert(Datagram.Payload.end(), Bytes, Bytes + TxData->FragmentTable[Index].FragmentLength);
    }
    if (Datagram.Payload.size() != TxData->DataLength) {
      return EFI_INVALID_PARAMETER;
    }
    Child->TxTokens.push_back(Token);
    Self->Sent.push_back(Datagram);
    if (Self->OnSend) {
      for (UDP4_DATAGRAM &Answer : Self->OnSend(Datagram)) {
        Self->Deliver(std::move(Answer));
      }
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Receive(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token) {
    CHILD *Child = ChildOf(This);
    if (Token == nullptr || Token->Event == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Child->Record->Configured) {
      return EFI_NOT_STARTED;
    }
    if (Child->Owner->Queued(Child, Token)) {
      return EFI_ACCESS_DENIED;
    }
    Child->RxTokens.push_back(Token);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Cancel(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token) {
    CHILD *Child = ChildOf(This);
    if (!Child->Record->Configured) {
      return EFI_NOT_STARTED;
    }
    bool Found = Child->Owner->AbortTokens(Child, Token);
    Child->Owner->DispatchDpc();
    return Found || Token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI Poll(IN EFI_UDP4_PROTOCOL *This) {
    ChildOf(This)->Owner->Pump();
    return EFI_SUCCESS;
  }

  EFI_BOOT_SERVICES *Bs;
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  SERVICE Binding{};
  EFI_HANDLE Controller = nullptr;
  EFI_EVENT Timer = nullptr;
  std::vector<CHILD *> Children;
  std::deque<UDP4_DATAGRAM> Incoming;
  std::vector<RX_PACKET *> Delivered;
};

} // namespace NetTest
