/*
 * Drives UDP4 children from a test and plays the network opposite them. A bring-up method has to
 * run first, because the service binding is looked up on Nic. Children and tokens made through the
 * helpers are kept in Children and Tokens, and TearDown uses these lists to give back held
 * datagrams, destroy leftover children and check the signal counts. Outgoing data goes from a list
 * of lengths into a transmit token and is read back from the peer's frames by HeardUdp. Incoming
 * data is built as raw bytes, sent by the peer and taken in while the simulated clock runs.
 */
#include "Udp4Fixture.h"

#include <algorithm>
#include <map>

using namespace NetTest;
using namespace PetrelTest;
using namespace Udp4Test;

namespace {
// Context is the address of the token's Signalled field. A count rather than a flag lets a second
// completion of the same token show up as 2.
VOID EFIAPI CountSignal(IN EFI_EVENT Event, IN VOID *Context) { static_cast<UINTN *>(Context)[0]++; }
} // namespace

void Udp4Fixture::TearDown() {
  if (HostedIsRunning()) {
    // Datagrams still held go back first, then the children (their tokens complete with EFI_ABORTED).
    for (auto &Token : Tokens) {
      // RxData and TxData share one union in the token, so a finished transmit also has a non-null
      // RxData here. The empty TxStorage tells the two apart. Tokens that a test already recycled
      // have a null RxData and are skipped.
      if (Token->Signalled != 0 && Token->Token.Status == EFI_SUCCESS && Token->Token.Packet.RxData != nullptr &&
          Token->TxStorage.empty()) {
        Recycle(Token.get());
      }
    }
    // Destroy removes the entry from Children itself, so the loop takes the last one until none is
    // left instead of iterating over a vector that changes.
    while (!Children.empty()) {
      EXPECT_EQ(Destroy(Children.back()), EFI_SUCCESS);
    }
    Dhcp.reset();
    // However the test went, no token completed more than once.
    for (const auto &Token : Tokens) {
      EXPECT_LE(Token->Signalled, 1U);
    }
  }
  PetrelFixture::TearDown();
}

void Udp4Fixture::BringUpUdp() {
  BringUpConfigured();
  ASSERT_NE(Udp4Binding(), nullptr);
}

void Udp4Fixture::BringUpWithoutAddress() {
  Nic = AddNic();
  LoadPetrel();
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  ASSERT_NE(Udp4Binding(), nullptr);
  Run(MNP_TICK);
  Peer->Clear();
}

Udp4Fixture::CHILD Udp4Fixture::NewChild() {
  // The handle starts null, which asks CreateChild to make a new one. Without a binding the child
  // goes back with both pointers null and is not recorded.
  CHILD Child;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = Udp4Binding();
  EXPECT_NE(Binding, nullptr);
  if (Binding == nullptr) {
    return Child;
  }
  EXPECT_EQ(Binding->CreateChild(Binding, &Child.Handle), EFI_SUCCESS);
  Child.Udp = Protocol<EFI_UDP4_PROTOCOL>(Child.Handle, &gEfiUdp4ProtocolGuid);
  EXPECT_NE(Child.Udp, nullptr);
  Children.push_back(Child);
  return Child;
}

EFI_STATUS Udp4Fixture::Destroy(const CHILD &Child) {
  // Copied first because Child may be a reference into Children, as in TearDown, and the erase
  // below would leave it dangling.
  EFI_HANDLE Handle = Child.Handle;
  // The entry goes before DestroyChild is called and whatever that returns, so a failing destroy
  // cannot keep TearDown's loop running forever.
  Children.erase(std::remove_if(Children.begin(), Children.end(), [&](const CHILD &C) { return C.Handle == Handle; }),
                 Children.end());
  EFI_SERVICE_BINDING_PROTOCOL *Binding = Udp4Binding();
  return Binding == nullptr ? EFI_NOT_FOUND : Binding->DestroyChild(Binding, Handle);
}

EFI_UDP4_CONFIG_DATA Udp4Fixture::StaticConfig(UINT16 Port) {
  // Zeroed fields mean no broadcasts, no shared port, no any-port, no remote filter and no receive
  // timeout; tests switch on just what they need.
  EFI_UDP4_CONFIG_DATA Config = {};
  Config.StationAddress = EfiIpOf(NIC_IP);
  Config.SubnetMask = EfiIpOf(SUBNET_MASK);
  Config.StationPort = Port;
  Config.TimeToLive = 64;
  return Config;
}

Udp4Fixture::CHILD Udp4Fixture::ConfiguredChild(const EFI_UDP4_CONFIG_DATA &Config) {
  CHILD Child = NewChild();
  // Configure takes a non-const pointer, so the caller's data is passed as a copy.
  EFI_UDP4_CONFIG_DATA Copy = Config;
  EXPECT_EQ(Child.Udp->Configure(Child.Udp, &Copy), EFI_SUCCESS);
  return Child;
}

Udp4Fixture::TOKEN *Udp4Fixture::NewToken() {
  // Each token has its own heap allocation, so its address holds while Tokens grows. The event
  // keeps a pointer to Signalled and the driver one to the token.
  Tokens.push_back(std::make_unique<TOKEN>());
  TOKEN *Token = Tokens.back().get();
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Token->Signalled, &Token->Token.Event),
            EFI_SUCCESS);
  return Token;
}

Udp4Fixture::TOKEN *Udp4Fixture::TxToken(const std::vector<UINT32> &Lengths, UINT8 Seed) {
  TOKEN *Token = NewToken();
  // The pattern runs on across fragments and wraps after 255: lengths {3, 2} with seed 254 give
  // 254, 255, 0 and then 1, 2. Swapped or lost fragments therefore change the joined bytes.
  UINT8 Next = Seed;
  for (UINT32 Length : Lengths) {
    BYTES Fragment(Length);
    for (UINT8 &Byte : Fragment) {
      Byte = Next++;
    }
    Token->Fragments.push_back(std::move(Fragment));
  }
  size_t Count = std::max<size_t>(Lengths.size(), 1);
  // The table is a trailing array, so the record needs a buffer larger than its type. The zero
  // fill leaves the session and gateway pointers null until a caller sets them, and the non-empty
  // buffer marks the token as a transmit for TearDown.
  Token->TxStorage.assign(sizeof(EFI_UDP4_TRANSMIT_DATA) + Count * sizeof(EFI_UDP4_FRAGMENT_DATA), 0);
  EFI_UDP4_TRANSMIT_DATA *TxData = Token->TxData();
  UINT32 Total = 0;
  for (size_t Index = 0; Index < Token->Fragments.size(); Index++) {
    TxData->FragmentTable[Index].FragmentLength = static_cast<UINT32>(Token->Fragments[Index].size());
    TxData->FragmentTable[Index].FragmentBuffer = Token->Fragments[Index].data();
    Total += static_cast<UINT32>(Token->Fragments[Index].size());
  }
  TxData->FragmentCount = static_cast<UINT32>(Token->Fragments.size());
  TxData->DataLength = Total;
  Token->Token.Packet.TxData = TxData;
  return Token;
}

Udp4Fixture::TOKEN *Udp4Fixture::TxTokenTo(IPV4 Destination, UINT16 Port, const std::vector<UINT32> &Lengths,
                                           UINT8 Seed) {
  TOKEN *Token = TxToken(Lengths, Seed);
  Token->Session.DestinationAddress = EfiIpOf(Destination);
  Token->Session.DestinationPort = Port;
  // The session lives in the token itself, so the pointer stays good for as long as the transmit
  // may be pending.
  Token->TxData()->UdpSessionData = &Token->Session;
  return Token;
}

BYTES Udp4Fixture::TxBytes(const TOKEN &Token) {
  BYTES Out;
  for (const BYTES &Fragment : Token.Fragments) {
    Out.insert(Out.end(), Fragment.begin(), Fragment.end());
  }
  return Out;
}

Udp4Fixture::TOKEN *Udp4Fixture::PostReceive(const CHILD &Child) {
  // When a datagram or an error already waits at the child, the token can be complete by the time
  // this returns.
  TOKEN *Token = NewToken();
  EXPECT_EQ(Child.Udp->Receive(Child.Udp, &Token->Token), EFI_SUCCESS);
  return Token;
}

void Udp4Fixture::PeerSendsUdp(IPV4 Source, UINT16 SourcePort, IPV4 Destination, UINT16 DestinationPort,
                               const BYTES &Payload, const std::function<void(BYTES &)> &Edit) {
  BYTES Datagram = UdpDatagram(Source, Destination, SourcePort, DestinationPort, Payload);
  // Edit sees the finished datagram with its UDP header, and nothing is recomputed afterwards, so
  // a changed byte leaves the checksum as it was.
  if (Edit) {
    Edit(Datagram);
  }
  IPV4_HEADER_SPEC Header;
  Header.Source = Source;
  Header.Destination = Destination;
  PeerSendsIp(Header, Datagram, 0,
              Destination == LIMITED_BROADCAST || Destination == SUBNET_BROADCAST ? BROADCAST_MAC : NIC_MAC);
}

void Udp4Fixture::PeerSendsIp(const IPV4_HEADER_SPEC &Header, const BYTES &Payload, size_t FragmentPayload,
                              const MAC &Destination) {
  if (FragmentPayload == 0) {
    Peer->SendEthernet(Destination, ETHER_TYPE_IP4, Ipv4Packet(Header, Payload));
  } else {
    for (const BYTES &Fragment : Ipv4Fragments(Header, Payload, FragmentPayload)) {
      Peer->SendEthernet(Destination, ETHER_TYPE_IP4, Fragment);
    }
  }
  // All fragments are on the wire before the clock moves.
  Run(3 * MNP_TICK);
}

std::vector<Udp4Fixture::HEARD_UDP> Udp4Fixture::HeardUdp() const {
  struct PIECES {
    HEARD_UDP Heard;
    std::map<size_t, BYTES> ByOffset;
    bool SawLast = false;
  };
  // Whole datagrams enter Result as they are met, while joined ones follow after the loop in the
  // order of their first piece. With both kinds present the result is not in order of arrival.
  std::vector<HEARD_UDP> Result;
  std::map<std::pair<UINT32, UINT16>, PIECES> Pending;
  std::vector<std::pair<UINT32, UINT16>> Order;
  for (const ETHERNET_VIEW &Frame : Peer->HeardOfType(ETHER_TYPE_IP4)) {
    IPV4_VIEW View;
    if (!ParseIpv4(Frame.Payload, &View) || View.Header.Protocol != IP_PROTOCOL_UDP) {
      continue;
    }
    auto Key = std::make_pair(View.Header.Source, View.Header.Identification);
    if (!View.Header.MoreFragments && View.Header.FragmentOffset == 0) {
      HEARD_UDP Heard;
      Heard.Frame = Frame;
      Heard.Ip = View.Header;
      Heard.Fragments = 1;
      // A whole datagram too short for a UDP header is still listed, with Checksum 0; a joined one
      // that short is left out.
      if (View.Payload.size() >= 8) {
        Heard.Checksum = static_cast<UINT16>((View.Payload[6] << 8) | View.Payload[7]);
      }
      ParseUdp(View.Payload, View.Header.Source, View.Header.Destination, &Heard.Udp);
      Result.push_back(Heard);
      continue;
    }
    if (Pending.find(Key) == Pending.end()) {
      Order.push_back(Key);
    }
    PIECES &Pieces = Pending[Key];
    if (View.Header.FragmentOffset == 0) {
      Pieces.Heard.Frame = Frame;
      Pieces.Heard.Ip = View.Header;
    }
    Pieces.Heard.Fragments++;
    // The header counts offsets in units of 8 bytes, so 185 means byte 1480. The map sorts pieces
    // that came out of order, and a repeated offset replaces the earlier bytes though Fragments
    // still counts it.
    Pieces.ByOffset[View.Header.FragmentOffset * 8U] = View.Payload;
    Pieces.SawLast = Pieces.SawLast || !View.Header.MoreFragments;
  }
  for (const auto &Key : Order) {
    PIECES &Pieces = Pending[Key];
    BYTES Whole;
    bool Gap = !Pieces.SawLast;
    for (const auto &[Offset, Bytes] : Pieces.ByOffset) {
      // Each piece must start where the joined bytes end. With pieces at 0, 1480 and 2960, losing
      // the middle one makes 2960 meet a size of 1480, and the datagram is left out.
      Gap = Gap || Offset != Whole.size();
      Whole.insert(Whole.end(), Bytes.begin(), Bytes.end());
    }
    if (Gap || Whole.size() < 8) {
      continue;
    }
    HEARD_UDP Heard = Pieces.Heard;
    Heard.Checksum = static_cast<UINT16>((Whole[6] << 8) | Whole[7]);
    ParseUdp(Whole, Heard.Ip.Source, Heard.Ip.Destination, &Heard.Udp);
    Result.push_back(Heard);
  }
  return Result;
}

BYTES Udp4Fixture::DataOf(const EFI_UDP4_RECEIVE_DATA *RxData) {
  // The bytes are copied out, so the result outlives a recycle. DataLength is not consulted here,
  // which is why tests compare it separately.
  BYTES Out;
  for (UINT32 Index = 0; Index < RxData->FragmentCount; Index++) {
    const auto *Bytes = static_cast<const UINT8 *>(RxData->FragmentTable[Index].FragmentBuffer);
    Out.insert(Out.end(), Bytes, Bytes + RxData->FragmentTable[Index].FragmentLength);
  }
  return Out;
}

BYTES Udp4Fixture::Pattern(size_t Length, UINT8 Seed) {
  BYTES Out(Length);
  for (size_t Index = 0; Index < Length; Index++) {
    // Steps of 7 modulo 256 repeat only after 256 bytes, and another seed changes every position.
    // Pattern(3, 5) is 5, 12, 19.
    Out[Index] = static_cast<UINT8>(Seed + Index * 7);
  }
  return Out;
}

void Udp4Fixture::Recycle(TOKEN *Token) {
  ASSERT_NE(Token->Token.Packet.RxData, nullptr);
  EXPECT_EQ(Bs->SignalEvent(Token->Token.Packet.RxData->RecycleSignal), EFI_SUCCESS);
  // Cleared so that TearDown does not signal the same datagram again; the data must not be read
  // through this token any more.
  Token->Token.Packet.RxData = nullptr;
}
