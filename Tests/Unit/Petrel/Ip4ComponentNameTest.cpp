// Component names on the real core: the driver name in both language modes, every status of the controller-name
// call, and the child name built from the address of the interface a child is bound to, rebuilt when it changes.
#include "Ip4Driver.h"
#include "Ip4If.h"
#include "Ip4Impl.h"
#include "Ip4LinkFixture.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Protocol/Ip4.h>
#include <Uefi/Protocol/ManagedNetwork.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using NetTest::Ip;

// A null name turns into the text "<null>", because a string can't be built from a null pointer. A
// name that was never set then shows up as a failed comparison instead of stopping the program.
std::u16string Text(const CHAR16 *Name) { return Name == nullptr ? u"<null>" : std::u16string(Name); }

// What FakeGetModeData returns. A test that sets an error here makes it return before it touches
// the mode data. SetUp puts both globals back, since they outlive a single test.
EFI_STATUS gModeDataStatus = EFI_SUCCESS;
UINTN gModeDataCalls = 0;

// Stands in for the child's GetModeData with the fields a name is made of: started and configured, and the
// station address of the bound interface, network order.
EFI_STATUS EFIAPI FakeGetModeData(IN EFI_IP4_PROTOCOL *This, OUT EFI_IP4_MODE_DATA *Ip4ModeData,
                                  OUT EFI_MANAGED_NETWORK_CONFIG_DATA *, OUT EFI_SIMPLE_NETWORK_MODE *) {
  // Counted ahead of the status check, so a failing call counts as well.
  gModeDataCalls++;
  if (EFI_ERROR(gModeDataStatus)) {
    return gModeDataStatus;
  }
  // CR steps back from the embedded Ip4Protocol member to the instance around it. The protocol
  // passed in must therefore sit inside an IP4_CHILD_INSTANCE whose Signature is set, as SetUp
  // does.
  IP4_CHILD_INSTANCE *Instance = CR(This, IP4_CHILD_INSTANCE, Ip4Protocol, IP4_PROTOCOL_SIGNATURE);
  *Ip4ModeData = {};
  Ip4ModeData->IsStarted = Instance->State == Ip4InstanceConfigured;
  Ip4ModeData->ConfigData = Instance->ConfigData;
  // The interface is read only for a configured instance. For any other state IsConfigured keeps
  // the FALSE it got when the structure was cleared.
  if (Ip4ModeData->IsStarted) {
    IP4_ADDR Station = HTONL(Instance->Interface->StationAddress);
    CopyMem(&Ip4ModeData->ConfigData.StationAddress, &Station, sizeof(Station));
    // Separate from IsStarted: a configured child on an interface that has no address yet is
    // started but not configured, and its name must then read "Not started".
    Ip4ModeData->IsConfigured = Instance->Interface->Configured;
  }
  return EFI_SUCCESS;
}

// Both component name protocols have the same layout, two functions and a language string, so the
// cast lets one test table drive either of them. The language codes they accept are what differs.
EFI_COMPONENT_NAME2_PROTOCOL *Iso639() { return reinterpret_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(&gIp4ComponentName); }
EFI_COMPONENT_NAME2_PROTOCOL *Rfc4646() { return &gIp4ComponentName2; }

// Sets up one configured child bound to one interface, linked to its MNP handle the way the
// controller-name call expects to find it. Tests change Instance, Interface or the mode data
// globals and then ask for the name again.
class Ip4ComponentNameTest : public Ip4CoreFixture {
protected:
  void SetUp() override {
    Ip4CoreFixture::SetUp();
    // The same handle is the agent in the OpenProtocol calls of these tests, so the opens count as
    // made by the driver's own image.
    gImageHandle = FirmwareImage;
    gModeDataStatus = EFI_SUCCESS;
    gModeDataCalls = 0;

    // A service's MNP child and a child handle that opened its MNP protocol by child controller, as CreateChild
    // leaves them.
    ASSERT_EQ(Bs->InstallProtocolInterface(&MnpChild, &gEfiManagedNetworkProtocolGuid, EFI_NATIVE_INTERFACE, &Mnp),
              EFI_SUCCESS);
    // A second handle with MNP that the child never opens. It lets a test pass a controller that
    // has the right protocol but no tie to the child.
    ASSERT_EQ(Bs->InstallProtocolInterface(&OtherMnpChild, &gEfiManagedNetworkProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &OtherMnp),
              EFI_SUCCESS);

    // Host order; FakeGetModeData does the conversion.
    Interface.StationAddress = Ip(192, 168, 1, 10);
    Interface.SubnetMask = Ip(255, 255, 255, 0);
    Interface.Configured = TRUE;
    Instance.Signature = IP4_PROTOCOL_SIGNATURE;
    Instance.Ip4Protocol.GetModeData = FakeGetModeData;
    Instance.State = Ip4InstanceConfigured;
    Instance.Interface = &Interface;
    // ChildHandle is null at this point, so the call creates a new handle and writes it back. That
    // is why Instance.ChildHandle can only be filled in afterwards.
    ASSERT_EQ(Bs->InstallProtocolInterface(&ChildHandle, &gEfiIp4ProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Instance.Ip4Protocol),
              EFI_SUCCESS);
    Instance.ChildHandle = ChildHandle;
    VOID *Opened = nullptr;
    // This open is the tie between parent and child. A handle with the same IPv4 protocol but
    // without such an open is refused, as ControllerNameStatuses shows with NotAChild.
    ASSERT_EQ(Bs->OpenProtocol(MnpChild, &gEfiManagedNetworkProtocolGuid, &Opened, FirmwareImage, ChildHandle,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
  }

  void TearDown() override {
    // The name table lives on between requests, so it is freed here, ahead of the base fixture's
    // own TearDown, and no test hands its table to the next one.
    Ip4FreeControllerNames();
    Ip4CoreFixture::TearDown();
  }

  // Puts the language ahead of the handles, so calls read like the rows of the tables. The cast is
  // needed because the protocol takes a non-const CHAR8 pointer.
  EFI_STATUS ControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, const char *Language, EFI_HANDLE Controller,
                            EFI_HANDLE Child, CHAR16 **Name) {
    return This->GetControllerName(This, Controller, Child, const_cast<CHAR8 *>(Language), Name);
  }
  // For calls that must succeed. The status check doesn't end the test, so after a failure Name
  // may still be null and Text reports that.
  std::u16string NameOf(EFI_COMPONENT_NAME2_PROTOCOL *This, const char *Language) {
    CHAR16 *Name = nullptr;
    EXPECT_EQ(ControllerName(This, Language, MnpChild, ChildHandle, &Name), EFI_SUCCESS) << Language;
    return Text(Name);
  }

  // Left zeroed, since the tests need only the presence of the protocol on a handle; a call
  // through one of its members would go to a null pointer.
  EFI_MANAGED_NETWORK_PROTOCOL Mnp = {};
  EFI_MANAGED_NETWORK_PROTOCOL OtherMnp = {};
  EFI_HANDLE MnpChild = nullptr;
  EFI_HANDLE OtherMnpChild = nullptr;
  EFI_HANDLE ChildHandle = nullptr;
  IP4_LINK_INTERFACE Interface = {};
  IP4_CHILD_INSTANCE Instance = {};
};

TEST(Ip4ComponentNameRecords, LanguagesOfTheTwoProtocols) {
  EXPECT_STREQ(gIp4ComponentName.SupportedLanguages, "eng");
  EXPECT_STREQ(gIp4ComponentName2.SupportedLanguages, "en");
}

// Runs each protocol through exact, longer, foreign and empty language codes. Name starts out null
// for every row, so a refused call that still wrote a name is caught.
TEST(Ip4ComponentNameRecords, DriverNameByLanguage) {
  struct CASE {
    EFI_COMPONENT_NAME2_PROTOCOL *This;
    const char *Language;
    EFI_STATUS Status;
  };
  const CASE Cases[] = {
      {Iso639(), "eng", EFI_SUCCESS},
      {Iso639(), "en", EFI_UNSUPPORTED},     // too short for a three-letter code
      {Iso639(), "engl", EFI_SUCCESS},       // ISO 639-2 codes are read three characters at a time
      {Iso639(), "fra", EFI_UNSUPPORTED},
      {Iso639(), "", EFI_UNSUPPORTED},
      {Rfc4646(), "en", EFI_SUCCESS},
      {Rfc4646(), "en-US", EFI_SUCCESS},     // the best match drops the region
      {Rfc4646(), "eng", EFI_UNSUPPORTED},   // an ISO code is not an RFC 4646 tag here
      {Rfc4646(), "enx", EFI_UNSUPPORTED},
      {Rfc4646(), "fr-FR", EFI_UNSUPPORTED},
      {Rfc4646(), "", EFI_UNSUPPORTED},
  };
  for (const CASE &Case : Cases) {
    CHAR16 *Name = nullptr;
    EXPECT_EQ(Case.This->GetDriverName(Case.This, const_cast<CHAR8 *>(Case.Language), &Name), Case.Status)
        << Case.Language;
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(Text(Name), u"IP4 Network Service Driver") << Case.Language;
    } else {
      EXPECT_EQ(Name, nullptr) << Case.Language;
    }
  }
}

TEST(Ip4ComponentNameRecords, DriverNameNullArguments) {
  for (EFI_COMPONENT_NAME2_PROTOCOL *This : {Iso639(), Rfc4646()}) {
    CHAR16 *Name = nullptr;
    EXPECT_EQ(This->GetDriverName(This, nullptr, &Name), EFI_INVALID_PARAMETER);
    // The protocol's own language string is passed, so the null name pointer is the only thing
    // left to object to.
    EXPECT_EQ(This->GetDriverName(This, This->SupportedLanguages, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Name, nullptr);
  }
}

// Each refused row takes a call that works and spoils one argument, so the status can be put down
// to that argument. The name pointer must stay null on every refusal.
TEST_F(Ip4ComponentNameTest, ControllerNameStatuses) {
  EFI_HANDLE NotAChild = nullptr;
  // NotAChild carries the very same IPv4 protocol as the real child but never opened MNP on
  // MnpChild, so its refusal comes from the missing tie and not from a missing protocol.
  ASSERT_EQ(Bs->InstallProtocolInterface(&NotAChild, &gEfiIp4ProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Instance.Ip4Protocol),
            EFI_SUCCESS);
  // A child of the MNP child that carries no IPv4 protocol.
  EFI_HANDLE BareChild = nullptr;
  // A handle comes into being only together with a protocol, so this marker interface is there
  // just to give BareChild something to carry.
  UINT8 Marker = 0;
  EFI_GUID MarkerGuid = {0x5d1e3a70, 0x2b4c, 0x4f11, {0x9a, 0x0e, 0x61, 0x7c, 0x33, 0x48, 0x02, 0xd5}};
  ASSERT_EQ(Bs->InstallProtocolInterface(&BareChild, &MarkerGuid, EFI_NATIVE_INTERFACE, &Marker),
            EFI_SUCCESS);
  VOID *Opened = nullptr;
  // Gives BareChild a proper tie to MnpChild, so it gets past the parent check and fails for want
  // of the IPv4 protocol.
  ASSERT_EQ(Bs->OpenProtocol(MnpChild, &gEfiManagedNetworkProtocolGuid, &Opened, FirmwareImage, BareChild,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);

  struct CASE {
    const char *What;
    EFI_COMPONENT_NAME2_PROTOCOL *This;
    const char *Language;
    EFI_HANDLE Controller;
    EFI_HANDLE Child;
    // False passes a null pointer in place of the address of Name.
    bool NameBuffer;
    EFI_STATUS Status;
  };
  const CASE Cases[] = {
      {"ISO child", Iso639(), "eng", MnpChild, ChildHandle, true, EFI_SUCCESS},
      {"RFC child", Rfc4646(), "en-US", MnpChild, ChildHandle, true, EFI_SUCCESS},
      {"ISO code read by three", Iso639(), "engl", MnpChild, ChildHandle, true, EFI_SUCCESS},
      {"no child handle", Rfc4646(), "en", MnpChild, nullptr, true, EFI_UNSUPPORTED},
      {"controller not managed", Rfc4646(), "en", OtherMnpChild, ChildHandle, true, EFI_UNSUPPORTED},
      {"controller without MNP", Rfc4646(), "en", ChildHandle, ChildHandle, true, EFI_UNSUPPORTED},
      {"controller NULL", Rfc4646(), "en", nullptr, ChildHandle, true, EFI_UNSUPPORTED},
      {"child handle not opened on it", Rfc4646(), "en", MnpChild, NotAChild, true, EFI_UNSUPPORTED},
      {"the controller as its own child", Rfc4646(), "en", MnpChild, MnpChild, true, EFI_UNSUPPORTED},
      {"child without IPv4", Rfc4646(), "en", MnpChild, BareChild, true, EFI_UNSUPPORTED},
      {"ISO language not offered", Iso639(), "fra", MnpChild, ChildHandle, true, EFI_UNSUPPORTED},
      {"RFC tag to ISO protocol", Iso639(), "en", MnpChild, ChildHandle, true, EFI_UNSUPPORTED},
      {"ISO code to RFC protocol", Rfc4646(), "eng", MnpChild, ChildHandle, true, EFI_UNSUPPORTED},
      {"language NULL", Rfc4646(), nullptr, MnpChild, ChildHandle, true, EFI_INVALID_PARAMETER},
      {"name pointer NULL", Iso639(), "eng", MnpChild, ChildHandle, false, EFI_INVALID_PARAMETER},
  };
  for (const CASE &Case : Cases) {
    CHAR16 *Name = nullptr;
    EXPECT_EQ(ControllerName(Case.This, Case.Language, Case.Controller, Case.Child, Case.NameBuffer ? &Name : nullptr),
              Case.Status)
        << Case.What;
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(Text(Name), u"IPv4 (SrcIP=192.168.1.10)") << Case.What;
    } else {
      EXPECT_EQ(Name, nullptr) << Case.What;
    }
  }
  // Takes back the open this test made for BareChild.
  Bs->CloseProtocol(MnpChild, &gEfiManagedNetworkProtocolGuid, FirmwareImage, BareChild);
}

// An error from GetModeData must come through unchanged, both from the protocol call and from the
// direct refresh, and no name may be handed out.
TEST_F(Ip4ComponentNameTest, ModeDataFailureIsReturned) {
  gModeDataStatus = EFI_DEVICE_ERROR;
  CHAR16 *Name = nullptr;
  EXPECT_EQ(ControllerName(Rfc4646(), "en", MnpChild, ChildHandle, &Name), EFI_DEVICE_ERROR);
  EXPECT_EQ(Name, nullptr);
  EXPECT_EQ(Ip4RefreshControllerName(&Instance.Ip4Protocol), EFI_DEVICE_ERROR);
}

TEST_F(Ip4ComponentNameTest, NameFollowsTheInterfaceAddress) {
  struct CASE {
    const char *What;
    INTN State;
    BOOLEAN Configured;
    IP4_ADDR Address;
    const char16_t *Name;
  };
  const CASE Cases[] = {
      {"configured", Ip4InstanceConfigured, TRUE, Ip(192, 168, 1, 10), u"IPv4 (SrcIP=192.168.1.10)"},
      {"address changed", Ip4InstanceConfigured, TRUE, Ip(10, 0, 0, 254), u"IPv4 (SrcIP=10.0.0.254)"},
      {"widest text", Ip4InstanceConfigured, TRUE, Ip(255, 255, 255, 255), u"IPv4 (SrcIP=255.255.255.255)"},
      {"zeros", Ip4InstanceConfigured, TRUE, Ip(0, 0, 0, 0), u"IPv4 (SrcIP=0.0.0.0)"},
      {"default address not arrived", Ip4InstanceConfigured, FALSE, Ip(0, 0, 0, 0), u"IPv4 (Not started)"},
      {"unconfigured child", Ip4InstanceUnconfigured, TRUE, Ip(192, 168, 1, 10), u"IPv4 (Not started)"},
      {"configured again", Ip4InstanceConfigured, TRUE, Ip(172, 16, 5, 1), u"IPv4 (SrcIP=172.16.5.1)"},
  };
  for (const CASE &Case : Cases) {
    Instance.State = Case.State;
    Interface.Configured = Case.Configured;
    Interface.StationAddress = Case.Address;
    // The two protocols read the one table, rebuilt on each request.
    EXPECT_EQ(NameOf(Iso639(), "eng"), Case.Name) << Case.What;
    EXPECT_EQ(NameOf(Rfc4646(), "en"), Case.Name) << Case.What;
  }
  // Two requests for each of the seven rows make 14 calls. A smaller count would mean that a name
  // was served from the table without asking for the mode data again.
  EXPECT_EQ(gModeDataCalls, 2 * (sizeof(Cases) / sizeof(Cases[0])));
}

TEST_F(Ip4ComponentNameTest, FreedTableIsRebuilt) {
  // Makes sure there is a table to free; the request at the end must then build a new one.
  ASSERT_EQ(Ip4RefreshControllerName(&Instance.Ip4Protocol), EFI_SUCCESS);
  Ip4FreeControllerNames();
  Ip4FreeControllerNames(); // the final Stop of a second service finds it gone
  EXPECT_EQ(NameOf(Rfc4646(), "en"), u"IPv4 (SrcIP=192.168.1.10)");
}

} // namespace
