// A core with the platform's network drivers, one controller on a segment of the test's own with a scripted peer,
// and the Petrel image loaded from its file. The clock moves only by hand: Run(Duration) advances it in steps of
// the MNP poll so frames flow both ways.
#pragma once
#include <CoreFixture.h>
#include <HostedNic.h>
#include <NetFrames.h>
#include <ScriptedPeer.h>
#include <Uefi/Protocol/DriverBinding.h>
#include <Uefi/Protocol/Ip4.h>
#include <Uefi/Protocol/Ip4Config2.h>

#include <memory>
#include <string>

namespace PetrelTest {
inline constexpr UINT64 MNP_TICK = 100000;     // 10 ms
inline constexpr UINT64 ONE_SECOND = 10000000; // in 100 ns units
inline constexpr NetTest::MAC NIC_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr NetTest::MAC PEER_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
inline constexpr NetTest::IPV4 NIC_IP = NetTest::Ip(192, 168, 7, 2);
inline constexpr NetTest::IPV4 PEER_IP = NetTest::Ip(192, 168, 7, 1);
inline constexpr NetTest::IPV4 SUBNET_MASK = NetTest::Ip(255, 255, 255, 0);
inline constexpr NetTest::IPV4 SUBNET_BROADCAST = NetTest::Ip(192, 168, 7, 255);
} // namespace PetrelTest

class PetrelFixture : public CoreFixture {
protected:
  void SetUp() override;
  void TearDown() override;

  // A controller on this test's segment (Options: the --nic options after the backend).
  EFI_HANDLE AddNic(const std::string &Options = ",mac=02:00:00:00:00:01");
  // Loads and starts the image; its driver binding in *Binding.
  void LoadPetrel();
  EFI_STATUS Connect(EFI_HANDLE Controller) { return Bs->ConnectController(Controller, nullptr, nullptr, TRUE); }
  // The NIC with Petrel on it and the station address 192.168.7.2/24 set through the configuration protocol.
  void BringUpConfigured();
  EFI_STATUS SetStaticAddress(EFI_HANDLE Controller, NetTest::IPV4 Address, NetTest::IPV4 Mask);

  void Run(UINT64 Duration);
  // The IPv4 frames the peer heard, parsed.
  std::vector<NetTest::IPV4_VIEW> HeardIpv4(UINT8 Protocol) const;

  template <typename P> P *Protocol(EFI_HANDLE Handle, EFI_GUID *Guid) {
    VOID *Interface = nullptr;
    return EFI_ERROR(Bs->HandleProtocol(Handle, Guid, &Interface)) ? nullptr : static_cast<P *>(Interface);
  }
  EFI_SERVICE_BINDING_PROTOCOL *Ip4Binding(EFI_HANDLE Controller) {
    return Protocol<EFI_SERVICE_BINDING_PROTOCOL>(Controller, &gEfiIp4ServiceBindingProtocolGuid);
  }
  // Handles that carry Guid, opened by driver by anybody.
  std::vector<EFI_HANDLE> HandlesWith(EFI_GUID *Guid);
  // Whether the platform's UDP4 driver holds this IPv4 child for a UDP child of its own.
  bool HeldByUdp4(EFI_HANDLE Ip4Child);
  // The IPv4 children but those: what the services over UDP4 keep for themselves (the UDP child of a DHCP4
  // service, say) is nobody's leftover.
  std::vector<EFI_HANDLE> Ip4ChildrenBesidesUdp4();

  std::shared_ptr<HostedSegment> Segment;
  std::string SegmentName;
  std::unique_ptr<NetTest::ScriptedPeer> Peer;
  EFI_HANDLE Nic = nullptr;
  EFI_HANDLE PetrelImage = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
};
