// The Petrel image on the hosted core: which controllers it takes, the protocols it publishes there, a second
// Start, every kind of Stop, children made and destroyed through its service binding, unload.
#include "PetrelFixture.h"

#include <Uefi/Protocol/Arp.h>
#include <Uefi/Protocol/ManagedNetwork.h>
#include <HostedNic.h>

#include <algorithm>
#include <cstring>

using namespace NetTest;
using namespace PetrelTest;

namespace {

// Fails without touching the handle, so a Start that gets as far as asking for a child sees
// EFI_DEVICE_ERROR.
EFI_STATUS EFIAPI RefuseChild(IN EFI_SERVICE_BINDING_PROTOCOL *, IN OUT EFI_HANDLE *) { return EFI_DEVICE_ERROR; }
EFI_STATUS EFIAPI RefuseDestroy(IN EFI_SERVICE_BINDING_PROTOCOL *, IN EFI_HANDLE) { return EFI_DEVICE_ERROR; }
// Enough for a check that only looks for the protocol's presence, but failing as soon as it is
// used. The same table is installed under both the MNP and the ARP service binding GUID.
EFI_SERVICE_BINDING_PROTOCOL gRefusingBinding = {RefuseChild, RefuseDestroy};
// A protocol of this test's own, to make handles that are nobody's.
EFI_GUID gTestMarkerGuid = {0x5f0b7f4e, 0x1c2d, 0x4e3f, {0x9a, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
IPV4 HostOrder(const EFI_IPv4_ADDRESS &Address) {
  return (static_cast<IPV4>(Address.Addr[0]) << 24) | (static_cast<IPV4>(Address.Addr[1]) << 16) |
         (static_cast<IPV4>(Address.Addr[2]) << 8) | Address.Addr[3];
}

class PetrelServiceTest : public PetrelFixture {
protected:
  // Handles on which somebody opened MNP by driver: the MNP children, one of them the service's.
  size_t MnpChildren() { return HandlesWith(&gEfiManagedNetworkProtocolGuid).size(); }

  EFI_HANDLE CreateChild(EFI_HANDLE Controller, EFI_HANDLE Existing = nullptr) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = Ip4Binding(Controller);
    EXPECT_NE(Sb, nullptr);
    // In and out: null asks the service for a new handle, while any other value names the handle
    // that is to receive the protocol.
    EFI_HANDLE Child = Existing;
    EXPECT_EQ(Sb->CreateChild(Sb, &Child), EFI_SUCCESS);
    return Child;
  }
  bool IsIp4Child(EFI_HANDLE Handle) { return Protocol<EFI_IP4_PROTOCOL>(Handle, &gEfiIp4ProtocolGuid) != nullptr; }
  // The handle of the MNP child the service made: the one whose MNP protocol Petrel opened by driver.
  EFI_HANDLE ServiceMnpChild() {
    // Other drivers have MNP children too, so the open records decide, matched by agent. With
    // Petrel started on two controllers this returns whichever child is listed first, so it suits
    // tests with a single one.
    for (EFI_HANDLE Handle : HandlesWith(&gEfiManagedNetworkProtocolGuid)) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
      UINTN Count = 0;
      if (EFI_ERROR(Bs->OpenProtocolInformation(Handle, &gEfiManagedNetworkProtocolGuid, &Info, &Count))) {
        continue;
      }
      bool Ours = false;
      for (UINTN Index = 0; Index < Count; Index++) {
        Ours |= Info[Index].AgentHandle == PetrelImage && (Info[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
      }
      Bs->FreePool(Info);
      if (Ours) {
        return Handle;
      }
    }
    return nullptr;
  }
};

TEST_F(PetrelServiceTest, StartPublishesTheServiceBindingAndConfigurationOnTheController) {
  Nic = AddNic();
  // Counted before Petrel is loaded, so that MNP children already there drop out of the
  // comparison.
  const size_t MnpBefore = MnpChildren();
  LoadPetrel();
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);

  ASSERT_NE(Ip4Binding(Nic), nullptr);
  auto *Config = Protocol<EFI_IP4_CONFIG2_PROTOCOL>(Nic, &gEfiIp4Config2ProtocolGuid);
  ASSERT_NE(Config, nullptr);
  EXPECT_EQ(MnpChildren(), MnpBefore + 1);
  EXPECT_NE(ServiceMnpChild(), nullptr);

  // The identity of the first interface, unconfigured: no address, no routes, DHCP policy.
  std::vector<UINT8> Buffer(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + 64);
  // The 64 spare bytes hold five 12-byte routes, so an unexpected route shows up in RouteTableSize
  // rather than as a failed read.
  UINTN Size = Buffer.size();
  ASSERT_EQ(Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer.data()), EFI_SUCCESS);
  EFI_IP4_CONFIG2_INTERFACE_INFO Info;
  std::memcpy(&Info, Buffer.data(), sizeof(Info));
  EXPECT_EQ(std::u16string(Info.Name), u"eth0");
  EXPECT_EQ(Info.HwAddressSize, 6U);
  EXPECT_EQ(MacOf(Info.HwAddress), NIC_MAC);
  EXPECT_EQ(HostOrder(Info.StationAddress), 0U);
  EXPECT_EQ(Info.RouteTableSize, 0U);
  // Starts as the opposite of the expected value, so a GetData that wrote nothing could not pass.
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  Size = sizeof(Policy);
  ASSERT_EQ(Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, &Policy), EFI_SUCCESS);
  EXPECT_EQ(Policy, Ip4Config2PolicyDhcp);
}

TEST_F(PetrelServiceTest, OnlyControllersWithBothMnpAndArpServiceBindingsAreSupported) {
  LoadPetrel();
  struct CASE {
    const char *Name;
    bool Mnp, Arp;
    EFI_STATUS Supported;
  } Cases[] = {
      {"neither", false, false, EFI_UNSUPPORTED},
      {"ARP only", false, true, EFI_UNSUPPORTED},
      {"MNP only", true, false, EFI_UNSUPPORTED},
      {"both", true, true, EFI_SUCCESS},
  };
  for (const CASE &Case : Cases) {
    // Null makes the first installation create a new handle for this case.
    EFI_HANDLE Handle = nullptr;
    // Something on the handle, so that it exists in every case.
    ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &gEfiIp4Config2ProtocolGuid, EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
    if (Case.Mnp) {
      ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                             EFI_NATIVE_INTERFACE, &gRefusingBinding),
                EFI_SUCCESS);
    }
    if (Case.Arp) {
      ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &gEfiArpServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &gRefusingBinding),
                EFI_SUCCESS);
    }
    // The driver is asked directly, so the answer is its own and not the outcome of the core's
    // search for drivers.
    EXPECT_EQ(Binding->Supported(Binding, Handle, nullptr), Case.Supported) << Case.Name;
    if (Case.Mnp && Case.Arp) {
      // A controller whose MNP child cannot be made: Start reports that and leaves nothing behind.
      EXPECT_EQ(Binding->Start(Binding, Handle, nullptr), EFI_DEVICE_ERROR);
      EXPECT_EQ(Ip4Binding(Handle), nullptr);
    } else {
      // The status is ignored, because it also depends on whether any other driver takes the
      // handle. What counts is that no IPv4 service appears.
      Bs->ConnectController(Handle, nullptr, nullptr, TRUE);
      EXPECT_EQ(Ip4Binding(Handle), nullptr) << Case.Name;
    }
    if (Case.Mnp) {
      // Uninstalling has to name the same interface pointer that was installed.
      Bs->UninstallProtocolInterface(Handle, &gEfiManagedNetworkServiceBindingProtocolGuid, &gRefusingBinding);
    }
    if (Case.Arp) {
      Bs->UninstallProtocolInterface(Handle, &gEfiArpServiceBindingProtocolGuid, &gRefusingBinding);
    }
    // With its last protocol removed the handle itself ceases to exist, so nothing of this case is
    // left in the database for the next one.
    Bs->UninstallProtocolInterface(Handle, &gEfiIp4Config2ProtocolGuid, nullptr);
  }
}

TEST_F(PetrelServiceTest, ASecondStartOnTheSameControllerCreatesNothing) {
  Nic = AddNic();
  LoadPetrel();
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  // Kept so that the later comparison shows the same instance is still published, not a
  // replacement.
  EFI_SERVICE_BINDING_PROTOCOL *First = Ip4Binding(Nic);
  const size_t MnpBefore = MnpChildren();

  // Calling Start directly bypasses the core's own choice of drivers, so the refusal has to come
  // from Petrel. The Connect that follows takes the ordinary way through the core.
  EXPECT_EQ(Binding->Start(Binding, Nic, nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(Connect(Nic), EFI_SUCCESS);
  EXPECT_EQ(Ip4Binding(Nic), First);
  EXPECT_EQ(MnpChildren(), MnpBefore);
  EXPECT_EQ(HandlesWith(&gEfiIp4ServiceBindingProtocolGuid).size(), 1U);
}

TEST_F(PetrelServiceTest, ChildrenAreMadeOnNewOrExistingHandlesAndTiedToTheMnpChild) {
  Nic = AddNic();
  LoadPetrel();
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Ip4Binding(Nic);
  ASSERT_NE(Sb, nullptr);

  EXPECT_EQ(Sb->CreateChild(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sb->CreateChild(Sb, nullptr), EFI_INVALID_PARAMETER);
  EFI_HANDLE Fresh = CreateChild(Nic);
  ASSERT_NE(Fresh, nullptr);
  EXPECT_TRUE(IsIp4Child(Fresh));

  // An existing handle gets the protocol added.
  EFI_HANDLE Existing = nullptr;
  // Static, so the installed interface pointer stays valid even if a fatal assertion ends the test
  // before the marker is uninstalled.
  static UINT32 Marker = 0;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Existing, &gTestMarkerGuid, EFI_NATIVE_INTERFACE, &Marker), EFI_SUCCESS);
  EXPECT_EQ(CreateChild(Nic, Existing), Existing);
  EXPECT_TRUE(IsIp4Child(Existing));

  // Each child holds the service's MNP child open as its child controller.
  EFI_HANDLE Mnp = ServiceMnpChild();
  ASSERT_NE(Mnp, nullptr);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->OpenProtocolInformation(Mnp, &gEfiManagedNetworkProtocolGuid, &Info, &Count), EFI_SUCCESS);
  std::vector<EFI_HANDLE> ByChild;
  for (UINTN Index = 0; Index < Count; Index++) {
    // In these records AgentHandle is the driver and ControllerHandle the IPv4 child. Connect is
    // recursive, so the platform's UDP4 driver may have started on the new service and taken a
    // child of its own, which is left out here.
    if (Info[Index].Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER && Info[Index].AgentHandle == PetrelImage &&
        !HeldByUdp4(Info[Index].ControllerHandle)) {
      ByChild.push_back(Info[Index].ControllerHandle);
    }
  }
  Bs->FreePool(Info);
  // The order of the open records does not matter, so both lists are sorted before they are
  // compared. A child recorded twice would still show as a difference.
  std::sort(ByChild.begin(), ByChild.end());
  std::vector<EFI_HANDLE> Expected = {Fresh, Existing};
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(ByChild, Expected);

  // Destroy: a handle without the protocol, twice the same child.
  EXPECT_EQ(Sb->DestroyChild(Sb, nullptr), EFI_INVALID_PARAMETER);
  // This handle is valid but carries no IPv4 protocol, which is answered differently from a null
  // handle.
  EXPECT_EQ(Sb->DestroyChild(Sb, Mnp), EFI_UNSUPPORTED);
  EXPECT_EQ(Sb->DestroyChild(Sb, Existing), EFI_SUCCESS);
  EXPECT_FALSE(IsIp4Child(Existing));
  // The marker protocol keeps the handle alive after the first destroy, so this call fails for
  // want of the IPv4 protocol and not because the handle is gone.
  EXPECT_EQ(Sb->DestroyChild(Sb, Existing), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Existing, &gTestMarkerGuid, &Marker), EFI_SUCCESS);
  EXPECT_TRUE(IsIp4Child(Fresh));
}

TEST_F(PetrelServiceTest, AChildOfOneServiceCannotBeDestroyedThroughAnother) {
  Nic = AddNic();
  EFI_HANDLE Other = AddNic(",mac=02:00:00:00:00:02");
  LoadPetrel();
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  ASSERT_EQ(Connect(Other), EFI_SUCCESS);
  EFI_HANDLE Child = CreateChild(Nic);
  EFI_SERVICE_BINDING_PROTOCOL *OtherSb = Ip4Binding(Other);
  ASSERT_NE(OtherSb, nullptr);
  // The child does carry the IPv4 protocol, so the answer is not the EFI_UNSUPPORTED given for a
  // handle without it: what is wrong is the service it is passed to.
  EXPECT_EQ(OtherSb->DestroyChild(OtherSb, Child), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(IsIp4Child(Child));

  // The two services number their interfaces apart.
  for (auto [Controller, Name] : {std::pair{Nic, u"eth0"}, std::pair{Other, u"eth1"}}) {
    auto *Config = Protocol<EFI_IP4_CONFIG2_PROTOCOL>(Controller, &gEfiIp4Config2ProtocolGuid);
    ASSERT_NE(Config, nullptr);
    // No room for routes is needed, since neither service has been given an address. With a route
    // in the table this read would end in EFI_BUFFER_TOO_SMALL. Nic was connected first and is
    // therefore expected to be eth0.
    std::vector<UINT8> Buffer(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO));
    UINTN Size = Buffer.size();
    ASSERT_EQ(Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer.data()), EFI_SUCCESS);
    EFI_IP4_CONFIG2_INTERFACE_INFO Info;
    std::memcpy(&Info, Buffer.data(), sizeof(Info));
    EXPECT_EQ(std::u16string(Info.Name), Name);
  }
}

TEST_F(PetrelServiceTest, StopActsOnlyOnWhatItIsGiven) {
  Nic = AddNic();
  LoadPetrel();
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  EFI_HANDLE Kept = CreateChild(Nic);
  EFI_HANDLE Named = CreateChild(Nic);
  EFI_HANDLE Mnp = ServiceMnpChild();
  ASSERT_NE(Mnp, nullptr);

  // A handle that is none of the service's: nothing happens.
  EFI_HANDLE Stranger = nullptr;
  static UINT32 Marker = 0;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Stranger, &gTestMarkerGuid, EFI_NATIVE_INTERFACE, &Marker), EFI_SUCCESS);
  // Nic carries the published protocols, yet Stop on it does nothing either, because the service
  // is tied to its MNP child and not to the controller's handle.
  for (EFI_HANDLE Handle : {Stranger, Nic}) {
    EXPECT_EQ(Binding->Stop(Binding, Handle, 0, nullptr), EFI_SUCCESS);
    EXPECT_NE(Ip4Binding(Nic), nullptr);
  }
  // No children named while children remain: the service stays.
  EXPECT_EQ(Binding->Stop(Binding, Mnp, 0, nullptr), EFI_SUCCESS);
  EXPECT_NE(Ip4Binding(Nic), nullptr);
  EXPECT_TRUE(IsIp4Child(Kept) && IsIp4Child(Named));

  // Named children go, the others stay; handles in the buffer that are not children change nothing.
  EFI_HANDLE Buffer[] = {Stranger, Named};
  // The stranger stands first in the buffer, so Stop has to pass over it and still reach the named
  // child.
  EXPECT_EQ(Binding->Stop(Binding, Mnp, 2, Buffer), EFI_SUCCESS);
  EXPECT_FALSE(IsIp4Child(Named));
  EXPECT_TRUE(IsIp4Child(Kept));
  EXPECT_NE(Ip4Binding(Nic), nullptr);
  Bs->UninstallProtocolInterface(Stranger, &gTestMarkerGuid, &Marker);

  // The service lives on the MNP child it opened by driver: disconnecting Petrel from that handle takes the
  // remaining child first, then the service with both protocols and the MNP child itself.
  const size_t MnpBefore = MnpChildren();
  // The core gathers the children from the opens by child controller on this handle, so Kept is
  // found through the open made when it was created. It then calls Stop with those children, and
  // once more with none, which is when the service goes.
  ASSERT_EQ(Bs->DisconnectController(Mnp, PetrelImage, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(IsIp4Child(Kept));
  EXPECT_EQ(Ip4Binding(Nic), nullptr);
  EXPECT_EQ(Protocol<EFI_IP4_CONFIG2_PROTOCOL>(Nic, &gEfiIp4Config2ProtocolGuid), nullptr);
  EXPECT_EQ(MnpChildren(), MnpBefore - 1);

  // And the controller can be taken again.
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  EXPECT_NE(Ip4Binding(Nic), nullptr);
}

TEST_F(PetrelServiceTest, UnloadDisconnectsEveryControllerAndRemovesTheBinding) {
  Nic = AddNic();
  EFI_HANDLE Other = AddNic(",mac=02:00:00:00:00:02");
  LoadPetrel();
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  ASSERT_EQ(Connect(Other), EFI_SUCCESS);
  // Deliberately not destroyed, so unloading also has to deal with a child still in existence.
  CreateChild(Nic);
  ASSERT_EQ(Bs->UnloadImage(PetrelImage), EFI_SUCCESS);
  // Keeps TearDown from unloading the image a second time.
  PetrelImage = nullptr;
  EXPECT_EQ(Ip4Binding(Nic), nullptr);
  EXPECT_EQ(Ip4Binding(Other), nullptr);
  // Not filtered by HeldByUdp4: with the services gone, the children that UDP4 held must be gone
  // as well.
  EXPECT_TRUE(HandlesWith(&gEfiIp4ProtocolGuid).empty());
}

TEST_F(PetrelServiceTest, AStaticAddressGoesOntoTheDefaultInterface) {
  BringUpConfigured();
  auto *Config = Protocol<EFI_IP4_CONFIG2_PROTOCOL>(Nic, &gEfiIp4Config2ProtocolGuid);
  std::vector<UINT8> Buffer(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + 4 * sizeof(EFI_IP4_ROUTE_TABLE));
  UINTN Size = 0;
  // Asks for the size only. A null buffer is allowed because the size passed in is zero, and the
  // call replaces it with the size needed: the structure and one route.
  EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + sizeof(EFI_IP4_ROUTE_TABLE));
  Size = Buffer.size();
  ASSERT_EQ(Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer.data()), EFI_SUCCESS);
  EFI_IP4_CONFIG2_INTERFACE_INFO Info;
  std::memcpy(&Info, Buffer.data(), sizeof(Info));
  EXPECT_EQ(HostOrder(Info.StationAddress), NIC_IP);
  EXPECT_EQ(HostOrder(Info.SubnetMask), SUBNET_MASK);
  ASSERT_EQ(Info.RouteTableSize, 1U);
  EFI_IP4_ROUTE_TABLE Route;
  // The route table is read from the bytes directly behind the structure in the same buffer.
  std::memcpy(&Route, Buffer.data() + sizeof(Info), sizeof(Route));
  EXPECT_EQ(HostOrder(Route.SubnetAddress), NIC_IP & SUBNET_MASK);
  EXPECT_EQ(HostOrder(Route.GatewayAddress), 0U);

  // The peer can resolve the station now.
  Peer->SendArpRequest(NIC_IP);
  // Five ticks are 50 ms of the hand-driven clock. Without them neither the request nor the reply
  // would be processed.
  Run(5 * MNP_TICK);
  auto Replies = Peer->ArpHeard(ARP_REPLY);
  ASSERT_EQ(Replies.size(), 1U);
  EXPECT_EQ(Replies[0].SenderIp, NIC_IP);
  EXPECT_EQ(Replies[0].SenderMac, NIC_MAC);
}

TEST_F(PetrelServiceTest, LosingTheDefaultInterfacesArpChildLeavesAFreshUnconfiguredInterface) {
  BringUpConfigured();
  EFI_HANDLE Child = CreateChild(Nic);
  std::vector<EFI_HANDLE> ArpChildren;
  // Looks for the ARP child in the way ServiceMnpChild looks for the MNP one: by an open by driver
  // whose agent is Petrel.
  for (EFI_HANDLE Handle : HandlesWith(&gEfiArpProtocolGuid)) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
    UINTN Count = 0;
    ASSERT_EQ(Bs->OpenProtocolInformation(Handle, &gEfiArpProtocolGuid, &Info, &Count), EFI_SUCCESS);
    for (UINTN Index = 0; Index < Count; Index++) {
      if (Info[Index].AgentHandle == PetrelImage && (Info[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        ArpChildren.push_back(Handle);
      }
    }
    Bs->FreePool(Info);
  }
  // Just the default interface has one. The child made above is still unconfigured and has added
  // none.
  ASSERT_EQ(ArpChildren.size(), 1U);
  const size_t ArpBefore = HandlesWith(&gEfiArpProtocolGuid).size();

  // Stop is given the ARP child here, not the MNP child, so only the interface on it is replaced:
  // the service, its MNP child and the IPv4 child stay.
  EXPECT_EQ(Binding->Stop(Binding, ArpChildren[0], 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(HandlesWith(&gEfiArpProtocolGuid).size(), ArpBefore - 1);
  EXPECT_TRUE(IsIp4Child(Child));
  auto *Config = Protocol<EFI_IP4_CONFIG2_PROTOCOL>(Nic, &gEfiIp4Config2ProtocolGuid);
  std::vector<UINT8> Buffer(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + sizeof(EFI_IP4_ROUTE_TABLE));
  UINTN Size = Buffer.size();
  ASSERT_EQ(Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer.data()), EFI_SUCCESS);
  EFI_IP4_CONFIG2_INTERFACE_INFO Info;
  std::memcpy(&Info, Buffer.data(), sizeof(Info));
  EXPECT_EQ(HostOrder(Info.StationAddress), 0U);
  EXPECT_EQ(Info.RouteTableSize, 0U);

  // The fresh interface receives (its receive was armed) and takes an address again.
  Peer->SendArpRequest(NIC_IP);
  Run(5 * MNP_TICK);
  EXPECT_TRUE(Peer->ArpHeard(ARP_REPLY).empty());
  // Sent straight to the NIC's MAC, so delivery does not depend on the ARP request that went
  // unanswered. The silence shows that the old address is no longer taken as the station's own.
  Peer->SendEthernet(NIC_MAC, ETHER_TYPE_IP4,
                     Ipv4Packet({.Source = PEER_IP, .Destination = NIC_IP, .Protocol = IP_PROTOCOL_ICMP},
                                IcmpEcho(true, 1, 1, BYTES(8, 0xAB))));
  Run(5 * MNP_TICK);
  EXPECT_TRUE(HeardIpv4(IP_PROTOCOL_ICMP).empty());
  // A new manual address goes onto the fresh interface.
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {EfiIpOf(Ip(192, 168, 7, 3)), EfiIpOf(SUBNET_MASK)};
  // No policy is set first: the static policy from BringUpConfigured belongs to the service and
  // must have outlived the interface. Had it gone back to DHCP, this call would be refused.
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual), EFI_SUCCESS);
  // Empties the record so that the single reply counted below belongs to the request for the new
  // address.
  Peer->Clear();
  Peer->SendArpRequest(Ip(192, 168, 7, 3));
  Run(5 * MNP_TICK);
  EXPECT_EQ(Peer->ArpHeard(ARP_REPLY).size(), 1U);
}

TEST_F(PetrelServiceTest, TheLargestPayloadLeavesRoomForTheHeaderAndAVlanTag) {
  // From a 1500-byte packet the 20-byte IPv4 header leaves 1480, and a 4-byte VLAN tag brings that
  // down to 1476.
  struct CASE {
    const char *Options;
    UINT32 MaxPacketSize;
  } Cases[] = {{",mac=02:00:00:00:00:31", 1480}, {",mac=02:00:00:00:00:32,vlan=5", 1476}};
  LoadPetrel();
  for (const CASE &Case : Cases) {
    EFI_HANDLE Controller = AddNic(Case.Options);
    ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
    EFI_HANDLE Child = CreateChild(Controller);
    auto *Ip4 = Protocol<EFI_IP4_PROTOCOL>(Child, &gEfiIp4ProtocolGuid);
    ASSERT_NE(Ip4, nullptr);
    EFI_IP4_MODE_DATA Mode = {};
    EFI_SIMPLE_NETWORK_MODE Snp = {};
    // The child has not been configured, so the limit must be readable before that. The null
    // argument leaves out the MNP configuration, which is not needed.
    ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, &Snp), EFI_SUCCESS);
    // The link's own figure is the same with and without a VLAN, so the tag is accounted for only
    // in the IPv4 limit.
    EXPECT_EQ(Snp.MaxPacketSize, 1500U) << Case.Options;
    EXPECT_EQ(Mode.MaxPacketSize, Case.MaxPacketSize) << Case.Options;
    EFI_SERVICE_BINDING_PROTOCOL *Sb = Ip4Binding(Controller);
    EXPECT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS);
  }
}

TEST_F(PetrelServiceTest, TheLinkIsPromiscuousExactlyWhileAChildAsksForIt) {
  BringUpConfigured();
  // The flag is read at the NIC's end of the segment, so it shows what reached the link and not
  // merely what a child was told.
  std::shared_ptr<HostedSegmentEndpoint> Cable = HostedNicEndpoint(Nic);
  ASSERT_NE(Cable, nullptr);
  EXPECT_FALSE(Cable->Promiscuous);
  EFI_HANDLE Quiet = CreateChild(Nic);
  EFI_HANDLE Listener = CreateChild(Nic);
  // Both children get the same settings apart from AcceptPromiscuous, so a change of the link's
  // mode can only come from that field.
  auto Configure = [&](EFI_HANDLE Child, bool Promiscuous) {
    auto *Ip4 = Protocol<EFI_IP4_PROTOCOL>(Child, &gEfiIp4ProtocolGuid);
    EFI_IP4_CONFIG_DATA Config = {};
    Config.DefaultProtocol = IP_PROTOCOL_UDP;
    Config.AcceptPromiscuous = Promiscuous;
    Config.StationAddress = EfiIpOf(NIC_IP);
    Config.SubnetMask = EfiIpOf(SUBNET_MASK);
    Config.TimeToLive = 64;
    return Ip4->Configure(Ip4, &Config);
  };
  ASSERT_EQ(Configure(Quiet, false), EFI_SUCCESS);
  EXPECT_FALSE(Cable->Promiscuous);
  ASSERT_EQ(Configure(Listener, true), EFI_SUCCESS);
  EXPECT_TRUE(Cable->Promiscuous);
  auto *Ip4 = Protocol<EFI_IP4_PROTOCOL>(Listener, &gEfiIp4ProtocolGuid);
  // A null configuration resets the listener while Quiet stays configured, so the mode has to
  // follow the requests still standing and not whether any child is left.
  ASSERT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Cable->Promiscuous);
}

} // namespace
