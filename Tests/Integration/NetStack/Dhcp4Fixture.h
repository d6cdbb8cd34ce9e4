// The platform's DHCP4 driver over UDP4 and the real Petrel image, on a virtual segment whose peer is a scripted
// DHCP server: it reads the client's frames (Ethernet, IPv4, UDP, DHCP) and answers DISCOVER with OFFER and REQUEST
// with ACK, NAK or nothing, as the test's script says. Children come from the controller's DHCP4 service binding;
// a callback records every event.
#pragma once
#include "PetrelFixture.h"

#include <Dhcp4Messages.h>

#include <Uefi/Protocol/Dhcp4.h>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace Dhcp4Stack {
inline constexpr NetTest::IPV4 OFFERED = NetTest::Ip(192, 168, 7, 50);
inline constexpr NetTest::IPV4 ROUTER = NetTest::Ip(192, 168, 7, 254);
inline constexpr NetTest::IPV4 LIMITED_BROADCAST = 0xFFFFFFFF;
inline NetTest::IPV4 HostOf(const EFI_IPv4_ADDRESS &Address) { return NetTest::Dhcp4ReadBe32(Address.Addr); }
} // namespace Dhcp4Stack

class Dhcp4Fixture : public PetrelFixture {
protected:
  struct CHILD {
    EFI_HANDLE Handle = nullptr;
    EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
  };
  // A DHCP message the client put on the wire, with its frame's layers and the time it was heard.
  struct HEARD {
    UINT64 Time = 0;
    NetTest::ETHERNET_VIEW Frame;
    NetTest::IPV4_VIEW Ip;
    NetTest::UDP_VIEW Udp;
    NetTest::DHCP4_MESSAGE Message;
  };
  // How the server answers. A zero answer is silence.
  struct SCRIPT {
    bool Offer = true;
    UINT8 RequestAnswer = NetTest::DHCP4_ACK; // to a REQUEST without ciaddr (SELECTING, INIT-REBOOT)
    UINT8 RenewAnswer = NetTest::DHCP4_ACK;   // to a REQUEST with ciaddr (RENEWING, REBINDING)
    UINT32 Lease = 3600;
    NetTest::DHCP4_OPTIONS Extra;                          // after the standard options of OFFER and ACK
    std::function<void(NetTest::DHCP4_MESSAGE &)> Rewrite; // last word on an answer
  };
  struct EVENT {
    EFI_DHCP4_STATE State;
    EFI_DHCP4_EVENT Event;
  };

  void SetUp() override;
  void TearDown() override;

  // The NIC with Petrel, UDP4 and DHCP4 on it and no address.
  void BringUp();
  EFI_SERVICE_BINDING_PROTOCOL *Dhcp4Binding() {
    return Protocol<EFI_SERVICE_BINDING_PROTOCOL>(Nic, &gEfiDhcp4ServiceBindingProtocolGuid);
  }
  CHILD &NewChild();
  EFI_STATUS Destroy(CHILD &Child);
  // Configures the child with the fixture's callback, its options and timeouts.
  EFI_STATUS Configure(CHILD &Child, const std::vector<NetTest::BYTES> &Options = {},
                       const std::vector<UINT32> &DiscoverTimeouts = {});
  // A child holding the server's lease, taken with a blocking Start.
  CHILD &Leased();

  EFI_DHCP4_MODE_DATA Mode(CHILD &Child);
  std::vector<HEARD> Heard(UINT8 Type = 0) const;
  void RunUntil(UINT64 When) {
    if (When > Now()) {
      Run(When - Now());
    }
  }
  // Seconds between two moments, to a tenth.
  static double Seconds(UINT64 From, UINT64 To) {
    return static_cast<double>((To - From) / (PetrelTest::ONE_SECOND / 10)) / 10.0;
  }
  std::vector<EFI_DHCP4_EVENT> EventKinds() const;
  EFI_EVENT NewEvent(UINTN *Counter);

  SCRIPT Server;
  std::vector<HEARD> Messages;
  std::vector<EVENT> Events;
  // Answers the callback gives (EFI_SUCCESS when unset).
  std::function<EFI_STATUS(EFI_DHCP4_EVENT, EFI_DHCP4_PACKET *, EFI_DHCP4_PACKET **)> Decide;
  std::deque<CHILD> Children;
  std::vector<EFI_EVENT> EventsMade;
  // Frames the server sends besides its answers (a test's own), by Rules of its own.
  std::vector<NetTest::BYTES> AnswerTo(const NetTest::ETHERNET_VIEW &Frame);
  // A DHCP reply from the peer to the client port: to all, or to the leased address when Unicast says so.
  void SendReply(const NetTest::DHCP4_MESSAGE &Reply, NetTest::IPV4 Destination = Dhcp4Stack::LIMITED_BROADCAST,
                 UINT16 Port = NetTest::DHCP4_CLIENT_PORT);

private:
  static EFI_STATUS EFIAPI Callback(IN EFI_DHCP4_PROTOCOL *This, IN VOID *Context, IN EFI_DHCP4_STATE CurrentState,
                                    IN EFI_DHCP4_EVENT Dhcp4Event, IN EFI_DHCP4_PACKET *Packet OPTIONAL,
                                    OUT EFI_DHCP4_PACKET **NewPacket OPTIONAL);
  std::vector<NetTest::BYTES> OptionStorage;
  std::vector<EFI_DHCP4_PACKET_OPTION *> OptionTable;
  std::vector<UINT32> Timeouts;
};
