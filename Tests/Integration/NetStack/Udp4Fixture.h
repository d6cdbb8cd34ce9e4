// UDP4 children over the real Petrel image, on a virtual segment with a scripted peer that builds and checks
// real frames. Children come from the controller's UDP4 service binding as an upper driver's would; tokens have
// counted events, so a test sees both that a token completed and that it completed only once.
#pragma once
#include "PetrelFixture.h"
#include "ScriptedDhcp4.h"

#include <Uefi/Protocol/Udp4.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace Udp4Test {
inline constexpr UINT16 STATION_PORT = 5000;
inline constexpr UINT16 PEER_PORT = 6000;
inline constexpr NetTest::IPV4 LIMITED_BROADCAST = NetTest::Ip(255, 255, 255, 255);
// The host-order value of an address as the protocol records hold it.
inline NetTest::IPV4 HostOf(const EFI_IPv4_ADDRESS &Address) {
  return NetTest::Ip(Address.Addr[0], Address.Addr[1], Address.Addr[2], Address.Addr[3]);
}
} // namespace Udp4Test

class Udp4Fixture : public PetrelFixture {
protected:
  struct CHILD {
    EFI_HANDLE Handle = nullptr;
    EFI_UDP4_PROTOCOL *Udp = nullptr;
  };

  // A completion token whose event counts its signals, with room for a transmit's data and fragments.
  struct TOKEN {
    EFI_UDP4_COMPLETION_TOKEN Token = {};
    UINTN Signalled = 0;
    std::vector<UINT8> TxStorage;
    std::vector<NetTest::BYTES> Fragments;
    EFI_UDP4_SESSION_DATA Session = {};
    EFI_IPv4_ADDRESS Gateway = {};
    EFI_UDP4_TRANSMIT_DATA *TxData() { return reinterpret_cast<EFI_UDP4_TRANSMIT_DATA *>(TxStorage.data()); }
    EFI_UDP4_RECEIVE_DATA *RxData() const { return Token.Packet.RxData; }
  };

  // A datagram the peer heard, its IPv4 fragments joined.
  struct HEARD_UDP {
    NetTest::ETHERNET_VIEW Frame; // of the first fragment
    NetTest::IPV4_HEADER_SPEC Ip;
    size_t Fragments = 0;
    UINT16 Checksum = 0;
    NetTest::UDP_VIEW Udp;
  };

  void TearDown() override;

  // The NIC with Petrel and 192.168.7.2/24 on it; UDP4 has bound to it.
  void BringUpUdp();
  // The NIC with Petrel but no address at all.
  void BringUpWithoutAddress();
  EFI_SERVICE_BINDING_PROTOCOL *Udp4Binding() {
    return Protocol<EFI_SERVICE_BINDING_PROTOCOL>(Nic, &gEfiUdp4ServiceBindingProtocolGuid);
  }
  CHILD NewChild();
  EFI_STATUS Destroy(const CHILD &Child);

  // A child on the NIC's static address and Port, nothing accepted beyond its own datagrams.
  static EFI_UDP4_CONFIG_DATA StaticConfig(UINT16 Port = Udp4Test::STATION_PORT);
  // The same child configured; fails the test when Configure does not succeed.
  CHILD ConfiguredChild(const EFI_UDP4_CONFIG_DATA &Config);

  TOKEN *NewToken();
  // A transmit token over fragments of the given lengths, filled with a running byte pattern starting at Seed.
  TOKEN *TxToken(const std::vector<UINT32> &Lengths, UINT8 Seed = 0);
  // The same, sent to Destination:Port through the token's session data.
  TOKEN *TxTokenTo(NetTest::IPV4 Destination, UINT16 Port, const std::vector<UINT32> &Lengths, UINT8 Seed = 0);
  static NetTest::BYTES TxBytes(const TOKEN &Token);
  // Posts a receive token; fails the test when Receive refuses it.
  TOKEN *PostReceive(const CHILD &Child);

  // The peer sends a UDP datagram to the NIC (Edit may change the datagram's bytes before they go), then the clock
  // runs long enough for it to be taken in.
  void PeerSendsUdp(NetTest::IPV4 Source, UINT16 SourcePort, NetTest::IPV4 Destination, UINT16 DestinationPort,
                    const NetTest::BYTES &Payload,
                    const std::function<void(NetTest::BYTES &)> &Edit = nullptr);
  // The peer sends an IPv4 packet with this payload, in fragments of at most FragmentPayload bytes (0: whole).
  void PeerSendsIp(const NetTest::IPV4_HEADER_SPEC &Header, const NetTest::BYTES &Payload, size_t FragmentPayload = 0,
                   const NetTest::MAC &Destination = PetrelTest::NIC_MAC);

  std::vector<HEARD_UDP> HeardUdp() const;
  static NetTest::BYTES DataOf(const EFI_UDP4_RECEIVE_DATA *RxData);
  static NetTest::BYTES Pattern(size_t Length, UINT8 Seed = 0);
  // Gives a delivered datagram back.
  void Recycle(TOKEN *Token);

  std::vector<CHILD> Children;
  std::deque<std::unique_ptr<TOKEN>> Tokens;
  // A scripted DHCP4 service, for the tests that need one (taken away before the NIC).
  std::unique_ptr<NetTest::ScriptedDhcp4> Dhcp;
};
