// The bases of the tests that run the IPv4 modules on the real core. Ip4CoreFixture keeps the library tables of
// the program's other tests, which run on the library test firmware, and gives them back in TearDown.
// Ip4LinkFixture adds a controller of its own on a fresh virtual segment with a scripted peer, and the part of a
// service record an interface relies on: its MNP child, configured for IPv4 as the driver does it.
#pragma once
#include "Ip4Driver.h"
#include "Ip4If.h"
#include "Ip4ServiceRecords.h"

#include <CoreFixture.h>
#include <HostedLink.h>
#include <HostedNic.h>
#include <Library/DpcLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <NetFrames.h>
#include <ScriptedPeer.h>
#include <Uefi/Protocol/ManagedNetwork.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

class Ip4CoreFixture : public CoreFixture {
protected:
  void SetUp() override {
    SavedSt = gST;
    SavedBs = gBS;
    SavedRt = gRT;
    SavedImage = gImageHandle;
    CoreFixture::SetUp();
  }

  void TearDown() override {
    CoreFixture::TearDown();
    gST = SavedSt;
    gBS = SavedBs;
    gRT = SavedRt;
    gImageHandle = SavedImage;
  }

private:
  EFI_SYSTEM_TABLE *SavedSt = nullptr;
  EFI_BOOT_SERVICES *SavedBs = nullptr;
  EFI_RUNTIME_SERVICES *SavedRt = nullptr;
  EFI_HANDLE SavedImage = nullptr;
};

class Ip4LinkFixture : public Ip4CoreFixture {
protected:
  static constexpr UINT64 MNP_TICK = 100000; // the platform's background poll, 10 ms
  static constexpr NetTest::MAC NIC_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  static constexpr NetTest::MAC PEER_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
  static constexpr NetTest::IPV4 NIC_IP = NetTest::Ip(10, 9, 0, 2);
  static constexpr NetTest::IPV4 PEER_IP = NetTest::Ip(10, 9, 0, 1);
  static constexpr NetTest::IPV4 MASK_24 = NetTest::Ip(255, 255, 255, 0);

  void SetUp() override {
    Ip4CoreFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(DpcLibConstructor(FirmwareImage, St), EFI_SUCCESS);

    static UINTN Serial = 0;
    SegmentName = "petrel-link-" + std::to_string(++Serial);
    Segment = HostedSegment::Get(SegmentName);
    std::string Error;
    ASSERT_EQ(HostedNicAdd("virtual:" + SegmentName + ",mac=02:00:00:00:00:01", &Nic, &Error), EFI_SUCCESS)
        << Error;
    Peer = std::make_unique<NetTest::ScriptedPeer>(Segment, PEER_MAC);
    Peer->AddAddress(PEER_IP);

    Ip4InitServiceRecord(Service);
    Service.ImageHandle = FirmwareImage;
    Service.ControllerHandle = Nic;
    ASSERT_EQ(NetServiceChildCreate(Nic, FirmwareImage, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                    &Service.MnpChild),
              EFI_SUCCESS);
    ASSERT_EQ(Bs->OpenProtocol(Service.MnpChild, &gEfiManagedNetworkProtocolGuid,
                               reinterpret_cast<VOID **>(&Service.ManagedNetwork), FirmwareImage, Nic,
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
    Service.MnpConfig = {};
    Service.MnpConfig.ProtocolTypeFilter = IP4_ETHER_PROTO;
    Service.MnpConfig.EnableUnicastReceive = TRUE;
    Service.MnpConfig.EnableMulticastReceive = TRUE;
    Service.MnpConfig.EnableBroadcastReceive = TRUE;
    Service.MnpConfig.FlushQueuesOnReset = TRUE;
    ASSERT_EQ(Service.ManagedNetwork->Configure(Service.ManagedNetwork, &Service.MnpConfig), EFI_SUCCESS);
  }

  void TearDown() override {
    if (Service.ManagedNetwork != nullptr) {
      Bs->CloseProtocol(Service.MnpChild, &gEfiManagedNetworkProtocolGuid, Service.ImageHandle, Nic);
      NetServiceChildDestroy(Nic, Service.ImageHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                             Service.MnpChild);
    }
    Peer.reset();
    if (HostedIsRunning()) {
      HostedNicRemoveAll();
    }
    Ip4CoreFixture::TearDown();
  }

  // An interface on the service's MNP child, in the service's list, with the station address set if asked.
  IP4_LINK_INTERFACE *AddInterface(IP4_ADDR Address = NIC_IP, IP4_ADDR Mask = MASK_24, bool Configure = true) {
    IP4_LINK_INTERFACE *Created = Ip4LinkCreate(Service.ManagedNetwork, Nic, FirmwareImage);
    EXPECT_NE(Created, nullptr);
    if (Created != nullptr) {
      InsertTailList(&Service.Interfaces, &Created->ListLink);
      if (Configure) {
        EXPECT_EQ(Ip4LinkSetStationAddress(Created, Address, Mask), EFI_SUCCESS);
      }
    }
    return Created;
  }

  std::string SegmentName;
  std::shared_ptr<HostedSegment> Segment;
  EFI_HANDLE Nic = nullptr;
  std::unique_ptr<NetTest::ScriptedPeer> Peer;
  IP4_SERVICE_CONTEXT Service{};
};
