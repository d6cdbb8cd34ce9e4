#include "Dhcp4Fixture.h"

#include <HostedBoard.h>

#include <algorithm>

using namespace NetTest;
using namespace PetrelTest;
using namespace Dhcp4Stack;

namespace {
VOID EFIAPI CountSignal(IN EFI_EVENT Event, IN VOID *Context) { static_cast<UINTN *>(Context)[0]++; }
} // namespace

void Dhcp4Fixture::SetUp() {
  PetrelFixture::SetUp();
  Peer->OnFrame([this](const ETHERNET_VIEW &Frame) { return AnswerTo(Frame); });
}

void Dhcp4Fixture::TearDown() {
  if (HostedIsRunning()) {
    while (!Children.empty()) {
      if (Children.back().Handle != nullptr) {
        EXPECT_EQ(Destroy(Children.back()), EFI_SUCCESS);
      }
      Children.pop_back();
    }
    for (EFI_EVENT Event : EventsMade) {
      Bs->CloseEvent(Event);
    }
  }
  PetrelFixture::TearDown();
}

void Dhcp4Fixture::BringUp() {
  Nic = AddNic();
  LoadPetrel();
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  ASSERT_NE(Dhcp4Binding(), nullptr) << "DHCP4 binds over UDP4 over Petrel";
  Run(MNP_TICK);
  Peer->Clear();
}

Dhcp4Fixture::CHILD &Dhcp4Fixture::NewChild() {
  CHILD Child;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = Dhcp4Binding();
  EXPECT_NE(Binding, nullptr);
  if (Binding != nullptr) {
    EXPECT_EQ(Binding->CreateChild(Binding, &Child.Handle), EFI_SUCCESS);
    Child.Dhcp = Protocol<EFI_DHCP4_PROTOCOL>(Child.Handle, &gEfiDhcp4ProtocolGuid);
  }
  EXPECT_NE(Child.Dhcp, nullptr);
  Children.push_back(Child);
  return Children.back();
}

EFI_STATUS Dhcp4Fixture::Destroy(CHILD &Child) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = Dhcp4Binding();
  EFI_STATUS Status = Binding == nullptr ? EFI_NOT_FOUND : Binding->DestroyChild(Binding, Child.Handle);
  if (!EFI_ERROR(Status)) {
    Child.Handle = nullptr;
    Child.Dhcp = nullptr;
  }
  return Status;
}

EFI_STATUS Dhcp4Fixture::Configure(CHILD &Child, const std::vector<BYTES> &Options,
                                   const std::vector<UINT32> &DiscoverTimeouts) {
  OptionStorage = Options;
  OptionTable.clear();
  for (BYTES &Option : OptionStorage) {
    OptionTable.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Option.data()));
  }
  Timeouts = DiscoverTimeouts;
  EFI_DHCP4_CONFIG_DATA Config = {};
  Config.DiscoverTryCount = static_cast<UINT32>(Timeouts.size());
  Config.DiscoverTimeout = Timeouts.empty() ? nullptr : Timeouts.data();
  Config.Dhcp4Callback = Callback;
  Config.CallbackContext = this;
  Config.OptionCount = static_cast<UINT32>(OptionTable.size());
  Config.OptionList = OptionTable.empty() ? nullptr : OptionTable.data();
  return Child.Dhcp->Configure(Child.Dhcp, &Config);
}

Dhcp4Fixture::CHILD &Dhcp4Fixture::Leased() {
  CHILD &Child = NewChild();
  EXPECT_EQ(Configure(Child), EFI_SUCCESS);
  EXPECT_EQ(Child.Dhcp->Start(Child.Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode(Child).State, Dhcp4Bound);
  return Child;
}

EFI_DHCP4_MODE_DATA Dhcp4Fixture::Mode(CHILD &Child) {
  EFI_DHCP4_MODE_DATA Data = {};
  EXPECT_EQ(Child.Dhcp->GetModeData(Child.Dhcp, &Data), EFI_SUCCESS);
  return Data;
}

std::vector<Dhcp4Fixture::HEARD> Dhcp4Fixture::Heard(UINT8 Type) const {
  std::vector<HEARD> Out;
  std::copy_if(Messages.begin(), Messages.end(), std::back_inserter(Out),
               [&](const HEARD &One) { return Type == 0 || Dhcp4TypeOf(One.Message) == Type; });
  return Out;
}

std::vector<EFI_DHCP4_EVENT> Dhcp4Fixture::EventKinds() const {
  std::vector<EFI_DHCP4_EVENT> Out;
  for (const EVENT &Event : Events) {
    Out.push_back(Event.Event);
  }
  return Out;
}

EFI_EVENT Dhcp4Fixture::NewEvent(UINTN *Counter) {
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, Counter, &Event), EFI_SUCCESS);
  EventsMade.push_back(Event);
  return Event;
}

void Dhcp4Fixture::SendReply(const DHCP4_MESSAGE &Reply, IPV4 Destination, UINT16 Port) {
  IPV4_HEADER_SPEC Header;
  Header.Source = PEER_IP;
  Header.Destination = Destination;
  Header.Protocol = IP_PROTOCOL_UDP;
  BYTES Datagram = UdpDatagram(PEER_IP, Destination, DHCP4_SERVER_PORT, Port, Dhcp4Encode(Reply));
  Peer->SendEthernet(Destination == LIMITED_BROADCAST ? BROADCAST_MAC : NIC_MAC, ETHER_TYPE_IP4,
                     Ipv4Packet(Header, Datagram));
}

std::vector<BYTES> Dhcp4Fixture::AnswerTo(const ETHERNET_VIEW &Frame) {
  HEARD One;
  One.Time = Now();
  One.Frame = Frame;
  if (Frame.EtherType != ETHER_TYPE_IP4 || !ParseIpv4(Frame.Payload, &One.Ip) ||
      One.Ip.Header.Protocol != IP_PROTOCOL_UDP ||
      !ParseUdp(One.Ip.Payload, One.Ip.Header.Source, One.Ip.Header.Destination, &One.Udp) ||
      One.Udp.DestinationPort != DHCP4_SERVER_PORT || !Dhcp4Decode(One.Udp.Payload, &One.Message)) {
    return {};
  }
  Messages.push_back(One);
  const UINT8 Type = Dhcp4TypeOf(One.Message);
  UINT8 Reply = 0;
  if (Type == DHCP4_DISCOVER && Server.Offer) {
    Reply = DHCP4_OFFER;
  } else if (Type == DHCP4_REQUEST) {
    Reply = One.Message.ClientAddress != 0 ? Server.RenewAnswer : Server.RequestAnswer;
  }
  if (Reply == 0) {
    return {};
  }
  DHCP4_OPTIONS Extra;
  if (Reply != DHCP4_NAK) {
    Extra = {{51, Dhcp4Be32(Server.Lease)}, {1, Dhcp4Be32(SUBNET_MASK)}, {3, Dhcp4Be32(ROUTER)}};
    Extra.insert(Extra.end(), Server.Extra.begin(), Server.Extra.end());
  }
  DHCP4_MESSAGE Answer = Dhcp4AnswerTo(One.Message, Reply, Reply == DHCP4_NAK ? 0 : OFFERED, PEER_IP, Extra);
  if (Server.Rewrite) {
    Server.Rewrite(Answer);
  }
  // RFC 2131 4.1: broadcast while the client has no address (or asks for it), unicast to ciaddr otherwise.
  const IPV4 Destination = One.Message.ClientAddress != 0 && (One.Message.Flags & 0x8000) == 0
                               ? One.Message.ClientAddress
                               : LIMITED_BROADCAST;
  IPV4_HEADER_SPEC Header;
  Header.Source = PEER_IP;
  Header.Destination = Destination;
  Header.Protocol = IP_PROTOCOL_UDP;
  BYTES Datagram = UdpDatagram(PEER_IP, Destination, DHCP4_SERVER_PORT, DHCP4_CLIENT_PORT, Dhcp4Encode(Answer));
  return {EthernetFrame(Destination == LIMITED_BROADCAST ? BROADCAST_MAC : Frame.Source, PEER_MAC, ETHER_TYPE_IP4,
                        Ipv4Packet(Header, Datagram))};
}

EFI_STATUS EFIAPI Dhcp4Fixture::Callback(IN EFI_DHCP4_PROTOCOL *This, IN VOID *Context, IN EFI_DHCP4_STATE CurrentState,
                                         IN EFI_DHCP4_EVENT Dhcp4Event, IN EFI_DHCP4_PACKET *Packet OPTIONAL,
                                         OUT EFI_DHCP4_PACKET **NewPacket OPTIONAL) {
  auto *Self = static_cast<Dhcp4Fixture *>(Context);
  Self->Events.push_back({CurrentState, Dhcp4Event});
  return Self->Decide ? Self->Decide(Dhcp4Event, Packet, NewPacket) : EFI_SUCCESS;
}
