// A core with the network drivers and controllers on a segment of the test's own. Time moves only by hand:
// Advance(MNP_TICK) lets the background poll take what waits on the links.
#pragma once
#include <CoreFixture.h>
#include <HostedNic.h>
#include <NetFrames.h>
#include <ScriptedPeer.h>
#include <Uefi/Protocol/Arp.h>
#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/ManagedNetwork.h>
#include <Uefi/Protocol/SimpleNetwork.h>

#include <memory>
#include <string>

inline constexpr UINT64 MNP_TICK = 100000;      // 10 ms
inline constexpr UINT64 ONE_SECOND = 10000000;  // in 100 ns units
inline constexpr NetTest::MAC NIC_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr NetTest::MAC PEER_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// Counts the signals of a notify event (TPL_NOTIFY, like every completion event of a network client).
struct SIGNAL_COUNTER {
  EFI_EVENT Event = nullptr;
  UINTN Count = 0;
};

class NetworkFixture : public CoreFixture {
protected:
  void SetUp() override;
  void TearDown() override;

  // A controller on this test's segment; Options are the --nic options after the backend (",vlan=5", ...).
  EFI_HANDLE AddNic(const std::string &Options = ",mac=02:00:00:00:00:01");
  std::shared_ptr<HostedSegment> Segment;
  std::string SegmentName;

  // An event whose notifications are counted in Counter.
  void MakeCounter(SIGNAL_COUNTER *Counter);
  template <typename P> P *ServiceChild(EFI_HANDLE Nic, EFI_GUID *BindingGuid, EFI_GUID *ProtocolGuid,
                                        EFI_HANDLE *Child) {
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Nic, BindingGuid, reinterpret_cast<VOID **>(&Binding)), EFI_SUCCESS);
    if (Binding == nullptr) {
      return nullptr;
    }
    *Child = nullptr;
    EXPECT_EQ(Binding->CreateChild(Binding, Child), EFI_SUCCESS);
    P *Protocol = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(*Child, ProtocolGuid, reinterpret_cast<VOID **>(&Protocol)), EFI_SUCCESS);
    return Protocol;
  }
  EFI_MANAGED_NETWORK_PROTOCOL *MnpChild(EFI_HANDLE Nic, EFI_HANDLE *Child = nullptr) {
    EFI_HANDLE Ignored = nullptr;
    return ServiceChild<EFI_MANAGED_NETWORK_PROTOCOL>(Nic, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                                      &gEfiManagedNetworkProtocolGuid, Child ? Child : &Ignored);
  }
  EFI_ARP_PROTOCOL *ArpChild(EFI_HANDLE Nic, EFI_HANDLE *Child = nullptr) {
    EFI_HANDLE Ignored = nullptr;
    return ServiceChild<EFI_ARP_PROTOCOL>(Nic, &gEfiArpServiceBindingProtocolGuid, &gEfiArpProtocolGuid,
                                          Child ? Child : &Ignored);
  }
  EFI_STATUS DestroyChild(EFI_HANDLE Nic, EFI_GUID *BindingGuid, EFI_HANDLE Child);
  static EFI_MANAGED_NETWORK_CONFIG_DATA Ip4Config();
};
