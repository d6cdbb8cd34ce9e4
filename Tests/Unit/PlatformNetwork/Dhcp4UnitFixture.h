// The DHCP4 driver alone over an in-memory UDP4 service: the binding connected to the service's handle only, a
// scripted server answering what the client sends, and a callback that records every event. Time moves by hand;
// the UDP4 service's own 10 ms timer moves the datagrams.
#pragma once
#include <CoreFixture.h>
#include <Dhcp4Messages.h>
#include <MemoryUdp4.h>
#include <NetFrames.h>
#include <Network.h>
#include <NetworkInternal.h>

#include <Uefi/Protocol/Dhcp4.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Dhcp4Unit {

using namespace NetTest;

inline constexpr UINT64 ONE_SECOND = 10000000; // 100 ns units
inline constexpr UINT64 PUMP = 100000;         // the UDP4 service's step
inline constexpr MAC CLIENT_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
inline constexpr IPV4 SERVER = Ip(10, 0, 0, 1);
inline constexpr IPV4 OFFERED = Ip(10, 0, 0, 42);
inline constexpr IPV4 MASK = Ip(255, 255, 255, 0);
inline constexpr IPV4 ROUTER = Ip(10, 0, 0, 254);

inline IPV4 HostOrder(const EFI_IPv4_ADDRESS &Address) { return Dhcp4ReadBe32(Address.Addr); }

struct CHILD {
  EFI_HANDLE Handle = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
};

// What the client sent, decoded, with when and from where.
struct SENT {
  UINT64 Time;
  UDP4_DATAGRAM Datagram;
  DHCP4_MESSAGE Message;
};

struct CALLBACK_EVENT {
  EFI_DHCP4_STATE State;
  EFI_DHCP4_EVENT Event;
  bool HadPacket;
};

// The configuration a test hands to Configure, with the storage its pointers need.
struct CONFIG {
  std::vector<UINT32> DiscoverTimeouts;
  std::vector<UINT32> RequestTimeouts;
  std::vector<BYTES> Options; // code, length, data
  std::vector<EFI_DHCP4_PACKET_OPTION *> OptionTable;
  IPV4 ClientAddress = 0;
  bool WithCallback = true;
  EFI_DHCP4_CONFIG_DATA Data{};

  EFI_DHCP4_CONFIG_DATA *Get(VOID *Context, EFI_DHCP4_CALLBACK Callback) {
    Data = {};
    Data.DiscoverTryCount = static_cast<UINT32>(DiscoverTimeouts.size());
    Data.DiscoverTimeout = DiscoverTimeouts.empty() ? nullptr : DiscoverTimeouts.data();
    Data.RequestTryCount = static_cast<UINT32>(RequestTimeouts.size());
    Data.RequestTimeout = RequestTimeouts.empty() ? nullptr : RequestTimeouts.data();
    Data.ClientAddress = EfiIpOf(ClientAddress);
    OptionTable.clear();
    for (BYTES &Option : Options) {
      OptionTable.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Option.data()));
    }
    Data.OptionCount = static_cast<UINT32>(OptionTable.size());
    Data.OptionList = OptionTable.empty() ? nullptr : OptionTable.data();
    if (WithCallback) {
      Data.Dhcp4Callback = Callback;
      Data.CallbackContext = Context;
    }
    return &Data;
  }
};

// How the scripted server answers; a silent kind sends nothing.
struct SERVER_SCRIPT {
  bool Offer = true;
  UINT8 RequestAnswer = DHCP4_ACK; // DHCP4_ACK, DHCP4_NAK, or 0 for silence
  UINT8 RenewAnswer = DHCP4_ACK;   // REQUESTs with ciaddr set
  IPV4 Offered = OFFERED;
  UINT32 Lease = 3600;
  std::optional<UINT32> T1;
  std::optional<UINT32> T2;
  DHCP4_OPTIONS Extra;                         // after the standard options of OFFER and ACK
  std::function<void(DHCP4_MESSAGE &)> Mangle; // last word on every answer
  std::function<void(BYTES &)> MangleBytes;    // ... and on its bytes
};

class Dhcp4UnitFixture : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    EFI_STATUS Status = NetworkDriversInstall();
    ASSERT_TRUE(Status == EFI_SUCCESS || Status == EFI_ALREADY_STARTED);
    Udp = std::make_unique<MemoryUdp4>(Bs, CLIENT_MAC);
    Udp->OnSend = [this](const UDP4_DATAGRAM &Datagram) { return Answer(Datagram); };
    EFI_HANDLE Drivers[] = {gDhcp4DriverBinding.DriverBindingHandle, nullptr};
    ASSERT_EQ(Bs->ConnectController(Udp->Handle(), Drivers, nullptr, FALSE), EFI_SUCCESS);
    // The TFTP client binds to the same UDP service and keeps a child of its own there: these tests count only
    // the DHCP client's.
    ASSERT_EQ(gMtftp4DriverBinding.Stop(&gMtftp4DriverBinding, Udp->Handle(), 0, nullptr), EFI_SUCCESS);
    ASSERT_EQ(
        Bs->HandleProtocol(Udp->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding)),
        EFI_SUCCESS);
  }

  void TearDown() override {
    if (HostedIsRunning()) {
      for (CHILD &Child : Children) {
        if (Child.Handle != nullptr) {
          EXPECT_EQ(Binding->DestroyChild(Binding, Child.Handle), EFI_SUCCESS);
        }
      }
      Children.clear();
      if (Done.Event != nullptr) {
        Bs->CloseEvent(Done.Event);
      }
      Udp->StopService();
      EXPECT_EQ(
          Bs->HandleProtocol(Udp->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding)),
          EFI_UNSUPPORTED);
      EXPECT_EQ(Udp->LiveChildren(), 0u);
      EXPECT_EQ(Udp->Unrecycled(), 0u);
      Udp.reset();
      NetworkDriversUninstall();
    }
    CoreFixture::TearDown();
  }

  CHILD &NewChild() {
    CHILD Child;
    EXPECT_EQ(Binding->CreateChild(Binding, &Child.Handle), EFI_SUCCESS);
    EXPECT_EQ(Bs->HandleProtocol(Child.Handle, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Child.Dhcp)),
              EFI_SUCCESS);
    Children.push_back(Child);
    return Children.back();
  }
  EFI_STATUS Destroy(CHILD &Child) {
    EFI_STATUS Status = Binding->DestroyChild(Binding, Child.Handle);
    if (!EFI_ERROR(Status)) {
      Child.Handle = nullptr;
    }
    return Status;
  }

  EFI_STATUS Configure(CHILD &Child, CONFIG &Config) {
    return Child.Dhcp->Configure(Child.Dhcp, Config.Get(this, Record));
  }
  EFI_STATUS Configure(CHILD &Child) { return Configure(Child, Config); }

  // A child configured with the fixture's Config and started with an event; the run is left to the clock.
  CHILD &Started() {
    CHILD &Child = NewChild();
    EXPECT_EQ(Configure(Child), EFI_SUCCESS);
    MakeCounter(&Done);
    EXPECT_EQ(Child.Dhcp->Start(Child.Dhcp, Done.Event), EFI_SUCCESS);
    return Child;
  }
  // A child holding the scripted server's lease.
  CHILD &Bound() {
    CHILD &Child = Started();
    Run(ONE_SECOND);
    EXPECT_EQ(State(Child), Dhcp4Bound);
    return Child;
  }

  static void Run(UINT64 Duration) { Advance(Duration); }

  EFI_DHCP4_MODE_DATA Mode(CHILD &Child) {
    EFI_DHCP4_MODE_DATA Data{};
    EXPECT_EQ(Child.Dhcp->GetModeData(Child.Dhcp, &Data), EFI_SUCCESS);
    return Data;
  }
  EFI_DHCP4_STATE State(CHILD &Child) { return Mode(Child).State; }

  // The client's messages of one type (0: all), in order.
  std::vector<SENT> SentOfType(UINT8 Type = 0) const {
    std::vector<SENT> Out;
    for (const SENT &One : Sent) {
      if (Type == 0 || Dhcp4TypeOf(One.Message) == Type) {
        Out.push_back(One);
      }
    }
    return Out;
  }

  struct COUNTER {
    EFI_EVENT Event = nullptr;
    UINTN Count = 0;
  };
  void MakeCounter(COUNTER *Counter) {
    if (Counter->Event == nullptr) {
      ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, Counter, &Counter->Event), EFI_SUCCESS);
    }
  }

  // The callback: records the event, then asks Decide (when set) what to answer.
  static EFI_STATUS EFIAPI Record(IN EFI_DHCP4_PROTOCOL *This, IN VOID *Context, IN EFI_DHCP4_STATE CurrentState,
                                  IN EFI_DHCP4_EVENT Dhcp4Event, IN EFI_DHCP4_PACKET *Packet OPTIONAL,
                                  OUT EFI_DHCP4_PACKET **NewPacket OPTIONAL) {
    auto *Self = static_cast<Dhcp4UnitFixture *>(Context);
    Self->Events.push_back({CurrentState, Dhcp4Event, Packet != nullptr});
    if (Self->Decide) {
      return Self->Decide(Dhcp4Event, Packet, NewPacket);
    }
    return EFI_SUCCESS;
  }
  std::vector<EFI_DHCP4_EVENT> EventKinds() const {
    std::vector<EFI_DHCP4_EVENT> Out;
    for (const CALLBACK_EVENT &Event : Events) {
      Out.push_back(Event.Event);
    }
    return Out;
  }

  // A message of the test's own as the driver's callers hand them over: Size counts the whole buffer.
  EFI_DHCP4_PACKET *PoolPacket(const BYTES &Bytes) {
    EFI_DHCP4_PACKET *Packet = nullptr;
    const UINTN Size = offsetof(EFI_DHCP4_PACKET, Dhcp4) + Bytes.size();
    EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, Size, reinterpret_cast<VOID **>(&Packet)), EFI_SUCCESS);
    Packet->Size = static_cast<UINT32>(Size);
    Packet->Length = static_cast<UINT32>(Bytes.size());
    std::memcpy(&Packet->Dhcp4, Bytes.data(), Bytes.size());
    return Packet;
  }
  static BYTES PacketBytes(const EFI_DHCP4_PACKET *Packet) {
    const auto *Bytes = reinterpret_cast<const UINT8 *>(&Packet->Dhcp4);
    return BYTES(Bytes, Bytes + Packet->Length);
  }

  // A datagram from the server to the client's port.
  void Deliver(const BYTES &Payload, IPV4 Destination = 0xFFFFFFFF, UINT16 Port = DHCP4_CLIENT_PORT) {
    UDP4_DATAGRAM Datagram;
    Datagram.Source = SERVER;
    Datagram.SourcePort = DHCP4_SERVER_PORT;
    Datagram.Destination = Destination;
    Datagram.DestinationPort = Port;
    Datagram.Payload = Payload;
    Udp->Deliver(Datagram);
  }

  BYTES AnswerBytes(const DHCP4_MESSAGE &Request, UINT8 Type) {
    DHCP4_OPTIONS Extra;
    if (Type != DHCP4_NAK) {
      Extra = {{51, Dhcp4Be32(Server.Lease)}, {1, Dhcp4Be32(MASK)}, {3, Dhcp4Be32(ROUTER)}};
      if (Server.T1) {
        Extra.push_back({58, Dhcp4Be32(*Server.T1)});
      }
      if (Server.T2) {
        Extra.push_back({59, Dhcp4Be32(*Server.T2)});
      }
      Extra.insert(Extra.end(), Server.Extra.begin(), Server.Extra.end());
    }
    DHCP4_MESSAGE Reply = Dhcp4AnswerTo(Request, Type, Type == DHCP4_NAK ? 0 : Server.Offered, SERVER, Extra);
    if (Server.Mangle) {
      Server.Mangle(Reply);
    }
    BYTES Bytes = Dhcp4Encode(Reply);
    if (Server.MangleBytes) {
      Server.MangleBytes(Bytes);
    }
    return Bytes;
  }

  std::vector<UDP4_DATAGRAM> Answer(const UDP4_DATAGRAM &Datagram) {
    SENT One{Now(), Datagram, {}};
    if (Datagram.DestinationPort != DHCP4_SERVER_PORT || !Dhcp4Decode(Datagram.Payload, &One.Message)) {
      return {};
    }
    Sent.push_back(One);
    UINT8 Type = Dhcp4TypeOf(One.Message);
    UINT8 Reply = 0;
    if (Type == DHCP4_DISCOVER && Server.Offer) {
      Reply = DHCP4_OFFER;
    } else if (Type == DHCP4_REQUEST) {
      Reply = One.Message.ClientAddress != 0 ? Server.RenewAnswer : Server.RequestAnswer;
    }
    if (Reply == 0) {
      return {};
    }
    UDP4_DATAGRAM Out;
    Out.Source = SERVER;
    Out.SourcePort = DHCP4_SERVER_PORT;
    Out.Destination = One.Message.ClientAddress != 0 ? One.Message.ClientAddress : 0xFFFFFFFF;
    Out.DestinationPort = DHCP4_CLIENT_PORT;
    Out.Payload = AnswerBytes(One.Message, Reply);
    return {Out};
  }

  std::unique_ptr<MemoryUdp4> Udp;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  std::deque<CHILD> Children; // references stay good as children come
  CONFIG Config;
  SERVER_SCRIPT Server;
  std::vector<SENT> Sent;
  std::vector<CALLBACK_EVENT> Events;
  std::function<EFI_STATUS(EFI_DHCP4_EVENT, EFI_DHCP4_PACKET *, EFI_DHCP4_PACKET **)> Decide;
  COUNTER Done;

private:
  static VOID EFIAPI CountSignal(IN EFI_EVENT, IN VOID *Context) { static_cast<COUNTER *>(Context)->Count++; }
};

} // namespace Dhcp4Unit
