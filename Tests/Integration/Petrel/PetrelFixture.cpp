/*
 * Gives each test a core, a segment of its own and a scripted peer, plus the steps tests build on:
 * adding a controller, loading the driver image, setting an address, moving the clock and
 * searching the handle database. BringUpConfigured runs those steps in their usual order, while a
 * test that needs another order calls them itself. The handles obtained stay in the fixture's
 * fields, where TearDown finds the image it has to unload.
 */
#include "PetrelFixture.h"

#include <HiiDatabase.h>
#include <HostedBoard.h>
#include <NetworkInternal.h>

using namespace NetTest;
using namespace PetrelTest;

namespace {
// Outlives the single fixture, so every test in the process gets another segment name: petrel-1,
// then petrel-2.
UINTN gSegmentSerial = 0;
}

void PetrelFixture::SetUp() {
  CoreFixture::SetUp();
  SegmentName = "petrel-" + std::to_string(++gSegmentSerial);
  Segment = HostedSegment::Get(SegmentName);
  Peer = std::make_unique<ScriptedPeer>(Segment, PEER_MAC);
  Peer->AddAddress(PEER_IP);
  // The driver publishes its form: the firmware it runs in has HII.
  ASSERT_EQ(HiiDatabaseInstall(), EFI_SUCCESS);
}

void PetrelFixture::TearDown() {
  if (HostedIsRunning()) {
    // Controllers go first, then the driver, and last the database that holds the driver's form. A
    // test that unloads the image itself must set PetrelImage to null, or it is unloaded again
    // here.
    HostedNicRemoveAll();
    if (PetrelImage != nullptr) {
      EXPECT_EQ(Bs->UnloadImage(PetrelImage), EFI_SUCCESS);
    }
    HiiDatabaseUninstall();
  }
  Peer.reset();
  CoreFixture::TearDown();
}

EFI_HANDLE PetrelFixture::AddNic(const std::string &Options) {
  EFI_HANDLE Controller = nullptr;
  std::string Error;
  // Options follows the segment name directly, so it has to begin with a comma:
  // "virtual:petrel-1,mac=...".
  EXPECT_EQ(HostedNicAdd("virtual:" + SegmentName + Options, &Controller, &Error), EFI_SUCCESS) << Error;
  return Controller;
}

void PetrelFixture::LoadPetrel() {
  // After a restart of the core the database is to be installed again.
  EFI_STATUS Hii = HiiDatabaseInstall();
  // SetUp's installation normally still stands, which gives EFI_ALREADY_STARTED.
  ASSERT_TRUE(Hii == EFI_SUCCESS || Hii == EFI_ALREADY_STARTED);
  ASSERT_EQ(HostedLoadImageFile(PETREL_IMAGE, &PetrelImage), EFI_SUCCESS);
  ASSERT_EQ(Bs->StartImage(PetrelImage, nullptr, nullptr), EFI_SUCCESS);
  Binding = Protocol<EFI_DRIVER_BINDING_PROTOCOL>(PetrelImage, &gEfiDriverBindingProtocolGuid);
  ASSERT_NE(Binding, nullptr);
}

EFI_STATUS PetrelFixture::SetStaticAddress(EFI_HANDLE Controller, IPV4 Address, IPV4 Mask) {
  auto *Config = Protocol<EFI_IP4_CONFIG2_PROTOCOL>(Controller, &gEfiIp4Config2ProtocolGuid);
  if (Config == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  // The policy comes first because a manual address is refused while the policy is DHCP, which is
  // what the service starts with.
  EFI_STATUS Status = Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {EfiIpOf(Address), EfiIpOf(Mask)};
  Status = Config->SetData(Config, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The item says whether the address really went onto the interface.
  UINTN Size = sizeof(Manual);
  // Manual is reused as the output buffer. Only the status is passed on; the address read back is
  // not compared.
  return Config->GetData(Config, Ip4Config2DataTypeManualAddress, &Size, &Manual);
}

// A fatal assertion in LoadPetrel returns from that function only, and the steps here still run
// after it.
void PetrelFixture::BringUpConfigured() {
  Nic = AddNic();
  LoadPetrel();
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  ASSERT_NE(Ip4Binding(Nic), nullptr);
  ASSERT_EQ(SetStaticAddress(Nic, NIC_IP, SUBNET_MASK), EFI_SUCCESS);
  // Lets out what the bring-up sends, then drops it from the peer's record, so a test counts only
  // later frames.
  Run(MNP_TICK);
  Peer->Clear();
}

void PetrelFixture::Run(UINT64 Duration) {
  // Rounds up to whole ticks: a Duration of 250000 advances the clock by 300000, and zero does not
  // move it.
  for (UINT64 Done = 0; Done < Duration; Done += MNP_TICK) {
    Advance(MNP_TICK);
  }
}

std::vector<IPV4_VIEW> PetrelFixture::HeardIpv4(UINT8 Protocol) const {
  std::vector<IPV4_VIEW> Result;
  for (const ETHERNET_VIEW &Frame : Peer->HeardOfType(ETHER_TYPE_IP4)) {
    IPV4_VIEW View;
    // Frames that do not parse are passed over without a failure.
    if (ParseIpv4(Frame.Payload, &View) && View.Header.Protocol == Protocol) {
      Result.push_back(View);
    }
  }
  return Result;
}

bool PetrelFixture::HeldByUdp4(EFI_HANDLE Ip4Child) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;
  if (gUdp4DriverBinding.DriverBindingHandle == nullptr ||
      EFI_ERROR(Bs->OpenProtocolInformation(Ip4Child, &gEfiIp4ProtocolGuid, &Info, &Count))) {
    return false;
  }
  bool Held = false;
  for (UINTN Index = 0; Index < Count; Index++) {
    // Tested as a bit, since an open by driver may also carry the exclusive attribute.
    Held = Held || ((Info[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
                    Info[Index].AgentHandle == gUdp4DriverBinding.DriverBindingHandle);
  }
  Bs->FreePool(Info);
  return Held;
}

std::vector<EFI_HANDLE> PetrelFixture::Ip4ChildrenBesidesUdp4() {
  std::vector<EFI_HANDLE> Result;
  for (EFI_HANDLE Handle : HandlesWith(&gEfiIp4ProtocolGuid)) {
    if (!HeldByUdp4(Handle)) {
      Result.push_back(Handle);
    }
  }
  return Result;
}

std::vector<EFI_HANDLE> PetrelFixture::HandlesWith(EFI_GUID *Guid) {
  std::vector<EFI_HANDLE> Result;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // When no handle carries the protocol the call fails and the result is simply empty. Otherwise
  // the handles are copied out before the buffer is freed, so the list is a snapshot.
  if (!EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, Guid, nullptr, &Count, &Handles))) {
    Result.assign(Handles, Handles + Count);
    Bs->FreePool(Handles);
  }
  return Result;
}
