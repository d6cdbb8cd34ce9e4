// An in-memory UDP4 service for tests and fuzzers of the clients above UDP: a handle with the UDP4 service binding
// whose children record what they send and receive what the test delivers, with nothing below them. A child
// completes transmissions at once; receive tokens wait until the test delivers a datagram (at once, or queued
// for the child's next Poll). Removing the service destroys its children first, as a UDP driver's Stop does.
#pragma once
#include <Core.h>
#include <Uefi/Protocol/Udp4.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace NetTest {

// The protocol functions are static and get only a This pointer, so they find their child or
// service by searching Registry(). Tests drive the other side: they pick a child from
// ConfiguredChildren(), read Sent, and answer with Deliver, Fail or Queue. The firmware core must
// be up first, because the constructor installs a protocol through its boot services.
class FakeUdp4Service {
public:
  struct CHILD;

  // A datagram a child sent, ports and addresses as EFI_UDP4_SESSION_DATA has them.
  struct SENT {
    CHILD *Child;
    EFI_IPv4_ADDRESS To;
    UINT16 ToPort;
    UINT16 FromPort;
    std::vector<UINT8> Payload;
  };

  // Clients hold the address of Protocol, and ChildOf recognises a child by it, so a CHILD must
  // not move in memory while it is installed.
  struct CHILD {
    EFI_UDP4_PROTOCOL Protocol;
    FakeUdp4Service *Service = nullptr;
    EFI_HANDLE Handle = nullptr;
    // Set while DestroyChild uninstalls the protocol, so that a nested DestroyChild for the same
    // child returns at once.
    bool Destroying = false;
    bool Configured = false;
    EFI_UDP4_CONFIG_DATA Config = {};
    // The port in use: the configured one, or one taken from NextPort when the client asked for
    // port 0. Config.StationPort keeps the 0.
    UINT16 Port = 0;
    // Tokens waiting for data, oldest first. They belong to the client, and one leaves the queue
    // before its event is signalled.
    std::deque<EFI_UDP4_COMPLETION_TOKEN *> Receives;
    std::vector<EFI_IPv4_ADDRESS> Gateways;
    UINTN Configurations = 0;
  };

  // A datagram waiting for Poll. Child is a plain pointer, so DestroyChild removes a child's
  // entries before freeing it.
  struct INBOUND {
    CHILD *Child;
    EFI_IPv4_ADDRESS From;
    UINT16 FromPort;
    std::vector<UINT8> Payload;
    size_t Split;
  };

  FakeUdp4Service() {
    Binding.CreateChild = CreateChild;
    Binding.DestroyChild = DestroyChild;
    // ServiceHandle is still null here, so the boot service creates a new handle and stores it
    // there.
    Bs()->InstallProtocolInterface(&ServiceHandle, &gEfiUdp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Binding);
    Registry().push_back(this);
  }

  ~FakeUdp4Service() { Remove(); }
  FakeUdp4Service(const FakeUdp4Service &) = delete;
  FakeUdp4Service &operator=(const FakeUdp4Service &) = delete;

  EFI_HANDLE Handle() const { return ServiceHandle; }

  // Children first, then the binding; the handle is gone afterwards. Repeats do nothing.
  void Remove() {
    // DestroyChild takes the child out of Children when it succeeds and Retire does so when it
    // fails, so each pass shortens the list and the loop ends.
    while (!Children.empty()) {
      CHILD *Child = Children.front().get();
      if (EFI_ERROR(DestroyChild(&Binding, Child->Handle))) {
        Retire(Child); // a client that would not let go: the child stays installed for it
      }
    }
    if (ServiceHandle != nullptr) {
      Bs()->UninstallProtocolInterface(ServiceHandle, &gEfiUdp4ServiceBindingProtocolGuid, &Binding);
      ServiceHandle = nullptr;
    }
    // The service leaves the registry last, because DestroyChild above looks it up there and would
    // otherwise refuse every child.
    Registry().erase(std::remove(Registry().begin(), Registry().end(), this), Registry().end());
  }

  // The children that are configured now, oldest first.
  std::vector<CHILD *> ConfiguredChildren() const {
    std::vector<CHILD *> Result;
    for (const auto &Child : Children) {
      if (Child->Configured) {
        Result.push_back(Child.get());
      }
    }
    return Result;
  }
  size_t ChildCount() const { return Children.size(); }

  // Hands Payload to the child's oldest receive token, in two fragments when Split is inside it. FALSE when the
  // child has no token waiting.
  bool Deliver(CHILD *Child, const EFI_IPv4_ADDRESS &From, UINT16 FromPort, const std::vector<UINT8> &Payload,
               size_t Split = 0) {
    if (Child == nullptr || !Child->Configured || Child->Receives.empty()) {
      return false;
    }
    EFI_UDP4_COMPLETION_TOKEN *Token = Child->Receives.front();
    // The token leaves the queue before the signal, since the client's notify may post the same
    // token again and Receive refuses one that is still queued.
    Child->Receives.pop_front();
    // The packet owns the bytes the client reads. It lives until the client signals RecycleSignal,
    // which runs Recycled and deletes it.
    auto *Packet = new RECEIVED;
    Packet->Service = this;
    Packet->Bytes = Payload;
    EFI_UDP4_RECEIVE_DATA &Rx = Packet->Rx;
    Rx.UdpSession.SourceAddress = From;
    Rx.UdpSession.SourcePort = FromPort;
    Rx.UdpSession.DestinationAddress = Child->Config.StationAddress;
    Rx.UdpSession.DestinationPort = Child->Port;
    Rx.DataLength = static_cast<UINT32>(Payload.size());
    UINT8 *Bytes = Packet->Bytes.data();
    // For 10 bytes, a Split of 4 gives fragments of 4 and 6 bytes, while a Split of 0 or of 10 and
    // above gives one fragment of 10.
    if (Split != 0 && Split < Payload.size()) {
      Rx.FragmentCount = 2;
      Rx.FragmentTable[0] = {static_cast<UINT32>(Split), Bytes};
      // The client reads this as FragmentTable[1], which works because Second directly follows the
      // record.
      Packet->Second = {static_cast<UINT32>(Payload.size() - Split), Bytes + Split};
    } else {
      Rx.FragmentCount = 1;
      Rx.FragmentTable[0] = {static_cast<UINT32>(Payload.size()), Bytes};
    }
    Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Recycled, Packet, &Rx.RecycleSignal);
    Outstanding++;
    Token->Status = EFI_SUCCESS;
    Token->Packet.RxData = &Rx;
    Bs()->SignalEvent(Token->Event);
    return true;
  }

  // Completes the child's oldest receive token with an error and no data (an ICMP report, say).
  bool Fail(CHILD *Child, EFI_STATUS Status) {
    if (Child == nullptr || Child->Receives.empty()) {
      return false;
    }
    EFI_UDP4_COMPLETION_TOKEN *Token = Child->Receives.front();
    Child->Receives.pop_front();
    Token->Status = Status;
    Token->Packet.RxData = nullptr;
    Bs()->SignalEvent(Token->Event);
    return true;
  }

  // Queued for the child's Poll, which delivers what its tokens take.
  void Queue(CHILD *Child, const EFI_IPv4_ADDRESS &From, UINT16 FromPort, const std::vector<UINT8> &Payload,
             size_t Split = 0) {
    // Nothing reaches the client here, and no check is made that the child is configured or has a
    // token. The entry waits until Poll finds a token for it.
    Inbound.push_back({Child, From, FromPort, Payload, Split});
  }

  std::vector<SENT> Sent;
  // Called after each transmission: a test's server answers here (with Queue, for the next poll).
  std::function<void(const SENT &)> OnTransmit;
  // Configure with the default address answers this while set (EFI_NO_MAPPING, say).
  EFI_STATUS DefaultAddressStatus = EFI_SUCCESS;
  // Routes answers this while set.
  EFI_STATUS RoutesStatus = EFI_SUCCESS;
  // Received datagrams the client has not recycled yet.
  size_t Outstanding = 0;
  std::deque<INBOUND> Inbound;

private:
  struct RECEIVED {
    EFI_UDP4_RECEIVE_DATA Rx = {};
    EFI_UDP4_FRAGMENT_DATA Second = {}; // FragmentTable[1], right after the record
    FakeUdp4Service *Service = nullptr;
    std::vector<UINT8> Bytes;
  };
  // The UEFI record declares one fragment entry and expects further ones to follow it in memory.
  // Padding or a member between Rx and Second would make a client read the wrong bytes as its
  // second fragment.
  static_assert(offsetof(RECEIVED, Second) == sizeof(EFI_UDP4_RECEIVE_DATA));

  static EFI_BOOT_SERVICES *Bs() { return CoreSystemTable()->BootServices; }
  static std::vector<FakeUdp4Service *> &Registry() {
    static std::vector<FakeUdp4Service *> All;
    return All;
  }

  // Compares addresses without reading through This, so a pointer to a destroyed child gives null.
  // Retired children are not searched either, and their clients get EFI_INVALID_PARAMETER from the
  // calls that look up the child.
  static CHILD *ChildOf(EFI_UDP4_PROTOCOL *This) {
    for (FakeUdp4Service *Service : Registry()) {
      for (const auto &Child : Service->Children) {
        if (&Child->Protocol == This) {
          return Child.get();
        }
      }
    }
    return nullptr;
  }
  static FakeUdp4Service *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
    for (FakeUdp4Service *Service : Registry()) {
      if (&Service->Binding == This) {
        return Service;
      }
    }
    return nullptr;
  }

  static VOID EFIAPI Recycled(IN EFI_EVENT Event, IN VOID *Context) {
    auto *Packet = static_cast<RECEIVED *>(Context);
    Bs()->CloseEvent(Event);
    // The client may recycle after the service is gone, so the stored pointer is only compared
    // with the registered services, and the count is changed only on a match.
    for (FakeUdp4Service *Service : Registry()) {
      if (Service == Packet->Service) {
        Service->Outstanding--;
      }
    }
    delete Packet;
  }

  // Aborts the one token Only names, or all of them when it is null. Configure and DestroyChild
  // clear Configured before calling this, so a notify that tries to post again is refused and the
  // walk comes to an end.
  static void AbortReceives(CHILD *Child, EFI_UDP4_COMPLETION_TOKEN *Only) {
    for (auto At = Child->Receives.begin(); At != Child->Receives.end();) {
      EFI_UDP4_COMPLETION_TOKEN *Token = *At;
      if (Only != nullptr && Token != Only) {
        ++At;
        continue;
      }
      At = Child->Receives.erase(At);
      Token->Status = EFI_ABORTED;
      Token->Packet.RxData = nullptr;
      Bs()->SignalEvent(Token->Event);
      // The notify may have posted again: walk from the start.
      At = Child->Receives.begin();
      if (Only != nullptr) {
        return;
      }
    }
  }

  // Keeps the CHILD allocated after it leaves the list, since its protocol is still installed and
  // a client may still call through it.
  void Retire(CHILD *Child) {
    for (auto &Entry : Children) {
      if (Entry.get() == Child) {
        // The move leaves a null entry in Children, which Forget then removes together with any
        // entry for the child.
        Retired.push_back(std::move(Entry));
      }
    }
    Forget(Child);
  }

  void Forget(CHILD *Child) {
    Children.erase(std::remove_if(Children.begin(), Children.end(),
                                  [Child](const std::unique_ptr<CHILD> &Entry) {
                                    return Entry == nullptr || Entry.get() == Child;
                                  }),
                   Children.end());
  }

  static EFI_STATUS EFIAPI GetModeData(IN EFI_UDP4_PROTOCOL *This, OUT EFI_UDP4_CONFIG_DATA *Udp4ConfigData,
                                       OUT EFI_IP4_MODE_DATA *, OUT EFI_MANAGED_NETWORK_CONFIG_DATA *,
                                       OUT EFI_SIMPLE_NETWORK_MODE *) {
    CHILD *Child = ChildOf(This);
    if (Child == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The configuration is copied out even for an unconfigured child, which then sees its last
    // settings along with EFI_NOT_STARTED. The other outputs are not written.
    if (Udp4ConfigData != nullptr) {
      *Udp4ConfigData = Child->Config;
    }
    return Child->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
  }

  static EFI_STATUS EFIAPI Configure(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_CONFIG_DATA *UdpConfigData) {
    CHILD *Child = ChildOf(This);
    if (Child == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // A null configuration resets the child: its gateways are dropped and its waiting tokens
    // complete with EFI_ABORTED. Config and Port keep their old values.
    if (UdpConfigData == nullptr) {
      Child->Configured = false;
      Child->Gateways.clear();
      AbortReceives(Child, nullptr);
      return EFI_SUCCESS;
    }
    // A configured child has to be reset with null before it takes new settings.
    if (Child->Configured) {
      return EFI_ALREADY_STARTED;
    }
    if (UdpConfigData->UseDefaultAddress && EFI_ERROR(Child->Service->DefaultAddressStatus)) {
      return Child->Service->DefaultAddressStatus;
    }
    Child->Config = *UdpConfigData;
    // Children of one service share the counter, so two that ask for port 0 get 49152 and then
    // 49153.
    Child->Port = UdpConfigData->StationPort != 0 ? UdpConfigData->StationPort : Child->Service->NextPort++;
    Child->Configured = true;
    Child->Configurations++;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Groups(IN EFI_UDP4_PROTOCOL *, IN BOOLEAN, IN EFI_IPv4_ADDRESS *) { return EFI_UNSUPPORTED; }

  static EFI_STATUS EFIAPI Routes(IN EFI_UDP4_PROTOCOL *This, IN BOOLEAN DeleteRoute, IN EFI_IPv4_ADDRESS *,
                                  IN EFI_IPv4_ADDRESS *, IN EFI_IPv4_ADDRESS *GatewayAddress) {
    CHILD *Child = ChildOf(This);
    if (Child == nullptr || GatewayAddress == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Child->Configured) {
      return EFI_NOT_STARTED;
    }
    if (EFI_ERROR(Child->Service->RoutesStatus)) {
      return Child->Service->RoutesStatus;
    }
    // Only the gateway is recorded, not the subnet or mask. A delete request succeeds and leaves
    // Gateways as it was.
    if (!DeleteRoute) {
      Child->Gateways.push_back(*GatewayAddress);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Transmit(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token) {
    CHILD *Child = ChildOf(This);
    if (Child == nullptr || Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Child->Configured) {
      return EFI_NOT_STARTED;
    }
    const EFI_UDP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
    // The configured remote end is the default destination, and session data in the token replaces
    // both its address and its port.
    SENT Record{Child, Child->Config.RemoteAddress, Child->Config.RemotePort, Child->Port, {}};
    if (TxData->UdpSessionData != nullptr) {
      Record.To = TxData->UdpSessionData->DestinationAddress;
      Record.ToPort = TxData->UdpSessionData->DestinationPort;
    }
    for (UINT32 Index = 0; Index < TxData->FragmentCount; Index++) {
      const auto *Bytes = static_cast<const UINT8 *>(TxData->FragmentTable[Index].FragmentBuffer);
      Record.Payload.insert(Record.Payload.end(), Bytes, Bytes + TxData->FragmentTable[Index].FragmentLength);
    }
    // Fragments of 8 and 12 bytes need a DataLength of 20. On a mismatch nothing is recorded and
    // the token is not signalled.
    if (Record.Payload.size() != TxData->DataLength) {
      return EFI_INVALID_PARAMETER;
    }
    FakeUdp4Service *Service = Child->Service;
    Service->Sent.push_back(Record);
    // The transmission completes before OnTransmit runs, so the test's answer comes after the
    // client's token has been signalled.
    Token->Status = EFI_SUCCESS;
    Bs()->SignalEvent(Token->Event);
    if (Service->OnTransmit) {
      Service->OnTransmit(Service->Sent.back());
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Receive(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token) {
    CHILD *Child = ChildOf(This);
    if (Child == nullptr || Token == nullptr || Token->Event == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Child->Configured) {
      return EFI_NOT_STARTED;
    }
    // The same token may not wait twice, but a child may have any number of different tokens
    // waiting.
    if (std::find(Child->Receives.begin(), Child->Receives.end(), Token) != Child->Receives.end()) {
      return EFI_ACCESS_DENIED;
    }
    Child->Receives.push_back(Token);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Cancel(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token) {
    CHILD *Child = ChildOf(This);
    if (Child == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Child->Configured) {
      return EFI_NOT_STARTED;
    }
    // A null Token cancels every waiting receive, so only a named one has to be found in the
    // queue.
    if (Token != nullptr && std::find(Child->Receives.begin(), Child->Receives.end(), Token) == Child->Receives.end()) {
      return EFI_NOT_FOUND;
    }
    AbortReceives(Child, Token);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Poll(IN EFI_UDP4_PROTOCOL *This) {
    CHILD *Child = ChildOf(This);
    if (Child == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    FakeUdp4Service *Service = Child->Service;
    bool Moved = false;
    // Entries for other children, or for a child without a token, stay queued in order. With two
    // datagrams and one token, the second goes out in this call only if the client posts again
    // from its notify.
    for (auto At = Service->Inbound.begin(); At != Service->Inbound.end();) {
      if (At->Child != Child || Child->Receives.empty()) {
        ++At;
        continue;
      }
      // The entry is taken out before delivery, because the notify may run client code that
      // changes Inbound. For the same reason the walk restarts from the beginning afterwards.
      INBOUND Next = std::move(*At);
      Service->Inbound.erase(At);
      Service->Deliver(Child, Next.From, Next.FromPort, Next.Payload, Next.Split);
      Moved = true;
      At = Service->Inbound.begin();
    }
    return Moved ? EFI_SUCCESS : EFI_NOT_READY;
  }

  static EFI_STATUS EFIAPI CreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle) {
    FakeUdp4Service *Service = ServiceOf(This);
    if (Service == nullptr || ChildHandle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    auto Child = std::make_unique<CHILD>();
    Child->Protocol = {GetModeData, Configure, Groups, Routes, Transmit, Receive, Cancel, Poll};
    Child->Service = Service;
    EFI_STATUS Status =
        Bs()->InstallProtocolInterface(ChildHandle, &gEfiUdp4ProtocolGuid, EFI_NATIVE_INTERFACE, &Child->Protocol);
    // On failure the unique_ptr frees the child, which has not yet been added to the service.
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Child->Handle = *ChildHandle;
    Service->Children.push_back(std::move(Child));
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI DestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle) {
    FakeUdp4Service *Service = ServiceOf(This);
    if (Service == nullptr || ChildHandle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    CHILD *Child = nullptr;
    for (const auto &Entry : Service->Children) {
      if (Entry->Handle == ChildHandle) {
        Child = Entry.get();
      }
    }
    if (Child == nullptr) {
      return EFI_UNSUPPORTED;
    }
    // A driver that is stopped by the uninstall below may destroy the child itself. It gets
    // success, and the outer call finishes the work.
    if (Child->Destroying) {
      return EFI_SUCCESS;
    }
    Child->Destroying = true;
    // Its users by driver are stopped here, and may call back into the child while they stop.
    EFI_STATUS Status = Bs()->UninstallProtocolInterface(ChildHandle, &gEfiUdp4ProtocolGuid, &Child->Protocol);
    // Someone still uses the protocol, so the child stays in the service and configured as it was,
    // and clearing the flag lets a later call try again.
    if (EFI_ERROR(Status)) {
      Child->Destroying = false;
      return Status;
    }
    // Cleared only after the uninstall, so that users being stopped can still cancel and reset the
    // child, and before the abort, so that no notify can post a new receive.
    Child->Configured = false;
    AbortReceives(Child, nullptr);
    Service->Inbound.erase(std::remove_if(Service->Inbound.begin(), Service->Inbound.end(),
                                          [Child](const INBOUND &Entry) { return Entry.Child == Child; }),
                           Service->Inbound.end());
    // This frees the CHILD, so everything that points to it, the queued datagrams included, has to
    // be gone by now.
    Service->Forget(Child);
    return EFI_SUCCESS;
  }

  EFI_SERVICE_BINDING_PROTOCOL Binding = {};
  EFI_HANDLE ServiceHandle = nullptr;
  std::vector<std::unique_ptr<CHILD>> Children;
  // Children whose protocol could not be uninstalled. They are freed only when the service object
  // itself is destroyed.
  std::vector<std::unique_ptr<CHILD>> Retired;
  UINT16 NextPort = 49152;
};

} // namespace NetTest
