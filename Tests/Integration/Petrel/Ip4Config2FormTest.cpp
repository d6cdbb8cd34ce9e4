// The configuration form of the Petrel image on the hosted core, driven as a setup browser drives it: the form
// published below the controller (path, packages, the help line with the MAC), gone with the service; the record
// ExtractConfig fills from the live configuration; RouteConfig committing a record through the configuration
// protocol; Callback checking each question against the browser's copy, with its messages in a pop-up on the
// console; the wait for a manual address that is not on the interface yet; and the platform's routing reaching
// the form of the right controller by PATH.
#include "Ip4Config2Form.h"
#include "Ip4FormAccess.h"
#include "PetrelFixture.h"

#include <HostedConsole.h>
#include <HostedNic.h>
#include <Uefi/Protocol/FormBrowser2.h>
#include <Uefi/Protocol/HiiString.h>
#include <Uefi/Protocol/ManagedNetwork.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace NetTest;
using namespace PetrelTest;
using namespace FormTest;

namespace {

// The browser's copy of the varstore, as BrowserCallback hands it out: a configuration body without routing.
struct FAKE_BROWSER {
  // InstallBrowser publishes the address of this member, so the struct has to outlive the
  // installation; TearDown uninstalls it before the fixture goes away.
  EFI_FORM_BROWSER2_PROTOCOL Protocol;
  // Empty stands for a browser that does not hold this varstore: BrowserCallback then answers
  // EFI_NOT_FOUND.
  std::optional<IP4_CONFIG2_IFR_NVDATA> Record;
  UINTN Reads = 0; // copies handed out
};
// BrowserCallback is a plain function and ignores its protocol argument, so it reaches the test's
// browser through this pointer. SetUp points it at the fixture's member and TearDown clears it.
FAKE_BROWSER *gBrowser = nullptr;

// Fills the first slot of the protocol; the tests call the form's Callback directly instead of
// having a browser display anything.
EFI_STATUS EFIAPI BrowserSendForm(IN CONST EFI_FORM_BROWSER2_PROTOCOL *, IN EFI_HII_HANDLE *, IN UINTN, IN EFI_GUID *,
                                  IN EFI_FORM_ID, IN CONST EFI_SCREEN_DESCRIPTOR *, OUT EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;
}

// Follows the two-call size convention: a buffer that is too small gets EFI_BUFFER_TOO_SMALL and
// the needed size in bytes, and a second call with enough room gets the text. Storing data back
// into the browser is refused.
EFI_STATUS EFIAPI BrowserCallback(IN CONST EFI_FORM_BROWSER2_PROTOCOL *, IN OUT UINTN *ResultsDataSize,
                                  IN OUT EFI_STRING ResultsData, IN BOOLEAN RetrieveData,
                                  IN CONST EFI_GUID *VariableGuid, IN CONST CHAR16 *VariableName) {
  if (!RetrieveData) {
    return EFI_UNSUPPORTED;
  }
  // GUID and name must both match the form's varstore, so a form asking with the wrong identity
  // gets nothing, just as if the browser had no copy.
  if (!gBrowser->Record.has_value() || VariableGuid == nullptr || VariableName == nullptr ||
      std::memcmp(VariableGuid, &FORM_SET_GUID, sizeof(EFI_GUID)) != 0 || VARSTORE_NAME != VariableName) {
    return EFI_NOT_FOUND;
  }
  // Body begins with the "&" that joins it to a routing header. There is no header here, so that
  // character is cut off and the text starts at its first OFFSET.
  std::u16string Text = Body(*gBrowser->Record).substr(1);
  // Counted in bytes and with the terminating null: a text of 10 characters needs 22.
  UINTN Needed = (Text.size() + 1) * sizeof(CHAR16);
  if (*ResultsDataSize < Needed) {
    *ResultsDataSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(ResultsData, Text.c_str(), Needed);
  *ResultsDataSize = Needed;
  // Counted after the copy, so a size probe followed by the real read adds one, not two. The tests
  // compare this number with the number of callbacks they made.
  gBrowser->Reads++;
  return EFI_SUCCESS;
}

// What the configuration protocol reports: policy, manual address, gateways, DNS servers.
struct SETTINGS {
  // The status is kept beside each value so that "not set" (EFI_NOT_FOUND with no bytes) can be
  // told from data that was read.
  EFI_STATUS PolicyStatus, ManualStatus, GatewayStatus, DnsStatus;
  BYTES Policy, Manual, Gateway, Dns;
  // Compares all eight members, so an item that appears or disappears counts as a change just as a
  // different value does.
  bool operator==(const SETTINGS &) const = default;
};

// Lays the addresses out in network byte order, as the configuration protocol takes and returns
// them: 0x0A000035 becomes 0A 00 00 35. A list of address and mask gives the eight bytes of a
// manual address; a list of servers gives the DNS array.
BYTES AddressBytes(std::initializer_list<IPV4> List) {
  BYTES Out;
  for (IPV4 Address : List) {
    Out.insert(Out.end(), {UINT8(Address >> 24), UINT8(Address >> 16), UINT8(Address >> 8), UINT8(Address)});
  }
  return Out;
}

// The manual address answers "not ready" as a configuration whose address is still being applied would; how
// and when it becomes ready is the test's.
enum class LATE { Never, AtOnce, After2Seconds };
EFI_IP4_CONFIG2_SET_DATA gRealSetData = nullptr;
// Not reset between tests, so each test of the wait sets it before it commits.
LATE gLate = LATE::Never;
// Created by SetDataNotReady in the After2Seconds case and closed in TearDown, whether it has
// fired or not.
EFI_EVENT gLateTimer = nullptr;
// With gLateAddress this holds the arguments of the postponed call. The bytes are copied because
// the caller's buffer need not exist any more when the timer fires.
EFI_IP4_CONFIG2_PROTOCOL *gLateConfig = nullptr;
BYTES gLateAddress;
// SetDataNotReady has no access to the fixture, so the wait fixture hands it the boot services
// here.
EFI_BOOT_SERVICES *gLateBs = nullptr;

// Runs when the timer of SetDataNotReady expires and carries out the postponed call, so the
// address reaches the interface while the commit is still waiting for it.
VOID EFIAPI ApplyLate(IN EFI_EVENT, IN VOID *) {
  gRealSetData(gLateConfig, Ip4Config2DataTypeManualAddress, gLateAddress.size(), gLateAddress.data());
}

// Replaces SetData in the live protocol. Policy, gateway and DNS pass straight through; a manual
// address gets EFI_NOT_READY in every case, and gLate decides whether the real call is made now,
// two seconds later or not at all.
EFI_STATUS EFIAPI SetDataNotReady(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                  IN UINTN DataSize, IN VOID *Data) {
  if (DataType != Ip4Config2DataTypeManualAddress) {
    return gRealSetData(This, DataType, DataSize, Data);
  }
  // The address is on the interface before "not ready" is returned, so the caller has to find out
  // by itself that the wait is already over.
  if (gLate == LATE::AtOnce) {
    gRealSetData(This, DataType, DataSize, Data);
  } else if (gLate == LATE::After2Seconds) {
    gLateConfig = This;
    gLateAddress.assign(static_cast<UINT8 *>(Data), static_cast<UINT8 *>(Data) + DataSize);
    gLateBs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ApplyLate, nullptr, &gLateTimer);
    // SetTimer counts in units of 100 ns, and ONE_SECOND is in the same unit. The timer is
    // relative and fires once.
    gLateBs->SetTimer(gLateTimer, TimerRelative, 2 * ONE_SECOND);
  }
  return EFI_NOT_READY;
}

// Base of all tests here. SetUp prepares the browser but starts no service, so each test chooses
// between StartService, StartConfigured and its own sequence, and calls InstallBrowser if Callback
// is to find a copy. Helpers that use ASSERT return only from themselves on failure, which is why
// the tests wrap them in ASSERT_NO_FATAL_FAILURE.
class Ip4Config2FormTest : public PetrelFixture {
protected:
  void SetUp() override {
    PetrelFixture::SetUp();
    // The table is filled but not installed, so a test can also see how the form behaves with no
    // browser present.
    Browser.Protocol = {BrowserSendForm, BrowserCallback};
    gBrowser = &Browser;
  }
  void TearDown() override {
    // Boot services can be called only while the hosted core runs, so this has to come before the
    // base TearDown. A null handle means that InstallBrowser was not used.
    if (HostedIsRunning() && BrowserHandle != nullptr) {
      Bs->UninstallProtocolInterface(BrowserHandle, &gEfiFormBrowser2ProtocolGuid, &Browser.Protocol);
    }
    if (HostedIsRunning() && gLateTimer != nullptr) {
      Bs->CloseEvent(gLateTimer);
    }
    // Cleared even if the core is no longer running; otherwise the next test would try to close an
    // event that belonged to an earlier core.
    gLateTimer = nullptr;
    gBrowser = nullptr;
    PetrelFixture::TearDown();
  }

  // Brings up one controller with the driver on it and leaves Config and Form filled. The
  // interface has no address yet, which the tests of an empty record rely on.
  void StartService() {
    Nic = AddNic();
    LoadPetrel();
    ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
    Config = Protocol<EFI_IP4_CONFIG2_PROTOCOL>(Nic, &gEfiIp4Config2ProtocolGuid);
    ASSERT_NE(Config, nullptr);
    Form = FindForm(Bs, Nic);
    ASSERT_NE(Form.Handle, nullptr);
    ASSERT_NE(Form.Access, nullptr);
  }
  // Sets address and mask but no gateway. Tests that expect the texts to be filled must add one
  // gateway, since ExtractConfig leaves them empty without it.
  void StartConfigured() {
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_EQ(SetStaticAddress(Nic, NIC_IP, SUBNET_MASK), EFI_SUCCESS);
  }
  void InstallBrowser() {
    // BrowserHandle is null at this point, so the core creates a new handle and stores it there;
    // TearDown needs it for the uninstall.
    ASSERT_EQ(Bs->InstallProtocolInterface(&BrowserHandle, &gEfiFormBrowser2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Browser.Protocol),
              EFI_SUCCESS);
  }

  // The protocol takes a non-const pointer for what is an input, hence the cast.
  EFI_STATUS Set(EFI_IP4_CONFIG2_DATA_TYPE Type, const BYTES &Data) {
    return Config->SetData(Config, Type, Data.size(), const_cast<UINT8 *>(Data.data()));
  }
  // The first call passes a size of 0 to learn the length. Any answer but EFI_BUFFER_TOO_SMALL,
  // such as EFI_NOT_FOUND for an item that is not set, is returned as it is with no bytes.
  std::pair<EFI_STATUS, BYTES> Get(EFI_IP4_CONFIG2_DATA_TYPE Type) {
    UINTN Size = 0;
    EFI_STATUS Status = Config->GetData(Config, Type, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return {Status, {}};
    }
    BYTES Data(Size);
    Status = Config->GetData(Config, Type, &Size, Data.data());
    return {Status, Data};
  }
  // Takes a snapshot of all four items. Tests compare one from before an action with one from
  // after it to prove that nothing, or just the intended part, has changed.
  SETTINGS Settings() {
    SETTINGS S;
    std::tie(S.PolicyStatus, S.Policy) = Get(Ip4Config2DataTypePolicy);
    std::tie(S.ManualStatus, S.Manual) = Get(Ip4Config2DataTypeManualAddress);
    std::tie(S.GatewayStatus, S.Gateway) = Get(Ip4Config2DataTypeGateway);
    std::tie(S.DnsStatus, S.Dns) = Get(Ip4Config2DataTypeDnsServer);
    return S;
  }
  // Reads the record through the form's ExtractConfig. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  IP4_CONFIG2_IFR_NVDATA Extracted() {
    IP4_CONFIG2_IFR_NVDATA Record;
    EXPECT_TRUE(Extract(Bs, Form, &Record));
    return Record;
  }
  // Hands the record to the form's RouteConfig as the browser does on a submit.
  EFI_STATUS Route(const IP4_CONFIG2_IFR_NVDATA &Record, EFI_STRING *Progress = nullptr) {
    // Joins the routing header of this form to the record's body and calls the form's own access
    // protocol, leaving out the platform's routing; that path has its own test with two
    // controllers.
    Routed = Header(Bs, Form.Handle) + Body(Record);
    EFI_STRING Ignored = nullptr;
    EFI_STATUS Status = Form.Access->RouteConfig(Form.Access, Routed.data(), &Ignored);
    if (Progress != nullptr) {
      *Progress = Ignored;
    }
    return Status;
  }
  // A key waits in ConIn for a pop-up that may come; whether it was taken says whether it came.
  void ArmKey() {
    // A key left from an earlier case would keep the pending count above zero after a pop-up had
    // taken one, and PopUp would then report that none came.
    while (HostedConsolePendingKeys() != 0) {
      EFI_INPUT_KEY Key;
      St->ConIn->ReadKeyStroke(St->ConIn, &Key);
    }
    // Exactly one key: it lets a pop-up return instead of waiting, and a pending count of 0
    // afterwards means that it was taken.
    HostedConsolePushKey(0, u'\r');
    // Drops the earlier output, so PopUp sees just what was drawn from here on.
    ClearConsole();
  }
  // The message of the pop-up since ArmKey, "" for none; a pop-up is drawn in light grey on blue and takes the key.
  std::string PopUp() {
    // Works only after ArmKey, which left one key pending; without it the count would be 0 from
    // the start and look like a pop-up.
    bool Shown = HostedConsolePendingKeys() == 0;
    bool Blue = false;
    for (const HOSTED_CONSOLE_EVENT &Event : HostedConsoleEvents()) {
      // In a console attribute the low four bits are the text colour and the next bits the
      // background: 0x17 is 7, light grey, on 0x10, blue.
      Blue = Blue || (Event.Kind == HostedConsoleAttribute && Event.Value == 0x17);
    }
    // Two independent signs have to agree. A box that did not wait for a key, or a key taken with
    // no box drawn, fails here.
    EXPECT_EQ(Shown, Blue) << "a key is taken exactly when the box is drawn";
    if (!Shown) {
      return "";
    }
    std::string Text = ConsoleText();
    for (const char *Message :
         {"Invalid IP address!", "Invalid Subnet Mask!", "Invalid Gateway!", "Invalid Dns Server!"}) {
      if (Text.find(Message) != std::string::npos) {
        return Message;
      }
    }
    // Equals no message that a test expects, so a box with some other text fails the comparison
    // instead of passing for no pop-up.
    return "<unknown message>";
  }

  // Null until StartService has found the protocol; the TearDown of the wait fixture depends on
  // that to know whether there is anything to restore.
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  // Belongs to the running service. After a disconnect it is out of date and must be looked up
  // again before Extracted or Route is used.
  FORM Form;
  std::u16string Routed; // the last string Route handed over (Progress points into it)
  FAKE_BROWSER Browser = {};
  EFI_HANDLE BrowserHandle = nullptr;
};

//
// Publication.
//
TEST_F(Ip4Config2FormTest, TheFormIsPublishedBelowTheControllerWithItsPackagesAndTheMacInItsHelp) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Form.Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)),
            EFI_SUCCESS);
  // Compares the bytes of the two paths, not the pointers, because the expected path is built
  // separately from the controller's own.
  EXPECT_EQ(PathBytes(Path), FormPathOf(Bs, Nic));

  // The form handle is recorded as a child of the controller, under the driver's agent.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Opens = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->OpenProtocolInformation(Nic, &gEfiManagedNetworkServiceBindingProtocolGuid, &Opens, &Count),
            EFI_SUCCESS);
  bool Child = false;
  for (UINTN Index = 0; Index < Count; Index++) {
    // One entry has to match in all three points. The scan covers the whole list because the
    // protocol may have other openers whose order is not fixed.
    Child = Child || (Opens[Index].ControllerHandle == Form.Handle &&
                      Opens[Index].Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER &&
                      Opens[Index].AgentHandle == Binding->DriverBindingHandle);
  }
  // OpenProtocolInformation allocates the array from pool and leaves it to the caller to free.
  Bs->FreePool(Opens);
  EXPECT_TRUE(Child);

  // The exported list: its GUID, the string package, the forms as built, the form's device path.
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database)),
            EFI_SUCCESS);
  UINTN Size = 0;
  // Size 0 with no buffer asks for the length of the export, which the second call then fills.
  ASSERT_EQ(Database->ExportPackageLists(Database, Form.Hii, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  BYTES List(Size);
  ASSERT_EQ(Database->ExportPackageLists(Database, Form.Hii, &Size,
                                         reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())),
            EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(List.data(), &FORM_SET_GUID, sizeof(EFI_GUID)), 0);
  std::vector<std::pair<UINT8, BYTES>> Packages;
  // A package starts with four bytes: a 24-bit little-endian length, which includes these four,
  // and the type. The bytes 34 00 00 04 mean 0x34 bytes of type 4, a string package, with 0x30
  // bytes of content after the header. Adding the length leads to the next package.
  for (size_t Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER); Offset + 4 <= List.size();) {
    UINT32 Length = List[Offset] | (List[Offset + 1] << 8) | (List[Offset + 2] << 16);
    Packages.push_back({List[Offset + 3], BYTES(List.begin() + Offset + 4, List.begin() + Offset + Length)});
    Offset += Length;
  }
  // Three packages with content and the end marker, which closes the list and is counted as a
  // package of its own.
  ASSERT_EQ(Packages.size(), 4u);
  EXPECT_EQ(Packages[0].first, EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(Packages[1].first, EFI_HII_PACKAGE_FORMS);
  const UINT8 *Built = Ip4Config2FormPackage.Bytes;
  // The loop above stored the content without the package header, so the first four bytes of the
  // built package are skipped here too.
  EXPECT_EQ(Packages[1].second, BYTES(Built + 4, Built + sizeof(Ip4Config2FormPackage)));
  EXPECT_EQ(Packages[2].first, EFI_HII_PACKAGE_DEVICE_PATH);
  EXPECT_EQ(Packages[2].second, FormPathOf(Bs, Nic));
  EXPECT_EQ(Packages[3].first, EFI_HII_PACKAGE_END);

  EFI_HII_STRING_PROTOCOL *Strings = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Strings)), EFI_SUCCESS);
  auto StringOf = [&](EFI_STRING_ID Id) {
    CHAR16 Text[128] = {};
    UINTN TextSize = sizeof(Text);
    EXPECT_EQ(Strings->GetString(Strings, "en-US", Form.Hii, Id, Text, &TextSize, nullptr), EFI_SUCCESS);
    return std::u16string(Text);
  };
  EXPECT_EQ(StringOf(2), u"IPv4 Network Configuration");
  // The address 02:00:00:00:00:01 of the first controller, written without separators.
  EXPECT_EQ(StringOf(3), u"Configure network parameters. (MAC:020000000001)");
  EXPECT_EQ(StringOf(16), u"Save Changes and Exit");
}

TEST_F(Ip4Config2FormTest, TheFormGoesWithTheServiceAndComesBackWithTheNext) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  EFI_HANDLE OldHandle = Form.Handle;
  ASSERT_EQ(Bs->DisconnectController(Nic, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Ip4Binding(Nic), nullptr);
  EXPECT_EQ(FindForm(Bs, Nic).Handle, nullptr);
  VOID *Access = nullptr;
  // The test accepts any failure here: whether the handle itself has gone or has just lost the
  // protocol gives a different status.
  EXPECT_NE(Bs->HandleProtocol(OldHandle, &gEfiHiiConfigAccessProtocolGuid, &Access), EFI_SUCCESS);
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database)),
            EFI_SUCCESS);
  UINTN Size = 0;
  // Asks about the whole database, so it also catches a package list that stayed registered after
  // its handle had gone.
  EXPECT_EQ(Database->ListPackageLists(Database, EFI_HII_PACKAGE_FORMS, nullptr, &Size, nullptr), EFI_NOT_FOUND);

  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  FORM Again = FindForm(Bs, Nic);
  ASSERT_NE(Again.Access, nullptr);
  // Extracted works on the member, and the old Access went away with the first service.
  Form = Again;
  // The new service starts with nothing configured, and its form reports that.
  EXPECT_EQ(Extracted().NetworkConfigured, 0);
}

// Refuses pool memory at each request of a connect in turn. After each attempt there must be
// either a service with its form or neither of them, and a disconnect must bring the pool and the
// HII database back to where they were.
TEST_F(Ip4Config2FormTest, AServiceThatCannotPublishItsFormDoesNotStartAndLeavesNothingBehind) {
  Nic = AddNic();
  LoadPetrel();
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database)),
            EFI_SUCCESS);
  // ListPackageLists reports its size in bytes of handles, so dividing by the size of a handle
  // gives the number of lists; with none registered this is 0.
  auto Lists = [&] {
    UINTN Size = 0;
    Database->ListPackageLists(Database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, nullptr);
    return Size / sizeof(EFI_HII_HANDLE);
  };
  // One whole cycle first, so that what the firmware keeps once (open records, caches) is there already.
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  ASSERT_EQ(Bs->DisconnectController(Nic, nullptr, nullptr), EFI_SUCCESS);
  // Measured after the warm-up cycle. Taken earlier, it would lack what the firmware keeps for
  // good, and each round below would look like a leak.
  const UINTN Pool = HostedPoolOutstanding();
  const UINTN Before = HostedPoolRequests();
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  // The number of requests in one good connect is the number of points at which it can be refused:
  // with 40 of them, Skip runs from 0 to 39.
  const UINTN Requests = HostedPoolRequests() - Before;
  ASSERT_EQ(Bs->DisconnectController(Nic, nullptr, nullptr), EFI_SUCCESS);
  UINTN Refused = 0;
  for (UINTN Skip = 0; Skip < Requests; Skip++) {
    SCOPED_TRACE(Skip);
    HostedFailPoolAllocationAfter(Skip);
    // The status is ignored on purpose: some refusals may be survived and others not, so the
    // resulting state is judged instead.
    Connect(Nic);
    // Ends the refusals before anything is looked at, since the lookups and the disconnect below
    // may need memory themselves.
    HostedFailPoolAllocations(0);
    const bool Service = Ip4Binding(Nic) != nullptr;
    const FORM Published = FindForm(Bs, Nic);
    EXPECT_EQ(Service, Published.Access != nullptr) << "a service has its form, and a form its service";
    Refused += Service ? 0 : 1;
    // Succeeds also when no driver took the controller, so it can follow a refused start as well
    // as a good one.
    ASSERT_EQ(Bs->DisconnectController(Nic, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Lists(), 0u);
    EXPECT_EQ(HostedPoolOutstanding(), Pool);
  }
  // Shows that the loop really hit the start of the service; without a single refusal the checks
  // above would prove nothing about failure.
  EXPECT_GT(Refused, 0u);
  // After all the refused starts the same controller must still be able to start normally.
  ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
  EXPECT_NE(FindForm(Bs, Nic).Access, nullptr);
}

TEST_F(Ip4Config2FormTest, TwoControllersHaveAFormEachAndTheRoutingFindsEachByItsPath) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  // A MAC of its own gives the second controller a different device path, and that is what the
  // routing tells the two forms apart by.
  EFI_HANDLE Second = AddNic(",mac=02:00:00:00:00:02");
  ASSERT_EQ(Connect(Second), EFI_SUCCESS);
  FORM Other = FindForm(Bs, Second);
  ASSERT_NE(Other.Access, nullptr);
  ASSERT_NE(Other.Handle, Form.Handle);

  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Routing)),
            EFI_SUCCESS);
  // Just the first controller has an address, so the configured flag shows whose form has
  // answered.
  for (const auto &[Which, Configured] : {std::pair{Form, 1}, std::pair{Other, 0}}) {
    std::u16string Request = Header(Bs, Which.Handle);
    EFI_STRING Progress = nullptr;
    EFI_STRING Results = nullptr;
    ASSERT_EQ(Routing->ExtractConfig(Routing, Request.data(), &Progress, &Results), EFI_SUCCESS);
    // Progress at the terminating null means that the whole request was handled.
    EXPECT_EQ(Progress, Request.data() + Request.size());
    IP4_CONFIG2_IFR_NVDATA Record;
    ASSERT_TRUE(RecordOf(Bs, Results, &Record));
    Bs->FreePool(Results);
    EXPECT_EQ(Record.NetworkConfigured, Configured);
  }

  // Both at once, and the whole database.
  std::u16string Both =
      Header(Bs, Other.Handle) + u"&OFFSET=0&WIDTH=1&" + Header(Bs, Form.Handle) + u"&OFFSET=0&WIDTH=1";
  EFI_STRING Progress = nullptr;
  EFI_STRING Results = nullptr;
  ASSERT_EQ(Routing->ExtractConfig(Routing, Both.data(), &Progress, &Results), EFI_SUCCESS);
  // The answers come in the order of the request, the second controller first. One byte at offset
  // 0 is the configured flag: 00 for the second, 01 for the first.
  EXPECT_EQ(std::u16string(Results), Header(Bs, Other.Handle) + u"&OFFSET=0&WIDTH=1&VALUE=00&" +
                                         Header(Bs, Form.Handle) + u"&OFFSET=0&WIDTH=1&VALUE=01");
  Bs->FreePool(Results);
  ASSERT_EQ(Routing->ExportConfig(Routing, &Results), EFI_SUCCESS);
  std::u16string All = Results;
  Bs->FreePool(Results);
  // The width is the whole record in hex: two flag bytes, three texts of 16 characters (96 bytes)
  // and the DNS text of 255 characters (510 bytes) make 608, which is 0x260.
  EXPECT_NE(All.find(Header(Bs, Form.Handle) + u"&OFFSET=0&WIDTH=0000000000000260&VALUE="), std::u16string::npos);
  EXPECT_NE(All.find(Header(Bs, Other.Handle) + u"&OFFSET=0&WIDTH=0000000000000260&VALUE="), std::u16string::npos);

  // A configuration routed to the second controller changes that one alone.
  SETTINGS FirstBefore = Settings();
  std::u16string Text =
      Header(Bs, Other.Handle) + Body(MakeRecord(1, 0, u"10.1.1.2", u"255.255.255.0", u"10.1.1.1", u""));
  ASSERT_EQ(Routing->RouteConfig(Routing, Text.data(), &Progress), EFI_SUCCESS);
  // Proves that the record went to the second controller alone; the checks below prove that it did
  // arrive there.
  EXPECT_EQ(Settings(), FirstBefore);
  auto *SecondConfig = Protocol<EFI_IP4_CONFIG2_PROTOCOL>(Second, &gEfiIp4Config2ProtocolGuid);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {};
  UINTN Size = sizeof(Manual);
  ASSERT_EQ(SecondConfig->GetData(SecondConfig, Ip4Config2DataTypeManualAddress, &Size, &Manual), EFI_SUCCESS);
  EXPECT_EQ(Manual.Address.Addr[0], 10);
  EXPECT_EQ(Manual.Address.Addr[3], 2);
}

//
// ExtractConfig.
//
TEST_F(Ip4Config2FormTest, AnUnconfiguredInterfaceGivesTheWholeRecordEmptyForANullRequest) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  // Starts as something other than null, so the null expected below must have been written by
  // ExtractConfig.
  EFI_STRING Progress = reinterpret_cast<EFI_STRING>(0x1);
  EFI_STRING Results = nullptr;
  ASSERT_EQ(Form.Access->ExtractConfig(Form.Access, nullptr, &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Progress, nullptr);
  // Two hex digits for each byte of the record: 608 bytes give 1216 zeros, so one stray byte in
  // any field would show.
  std::u16string Expected = Header(Bs, Form.Handle) + u"&OFFSET=0&WIDTH=0000000000000260&VALUE=" +
                            std::u16string(2 * sizeof(IP4_CONFIG2_IFR_NVDATA), u'0');
  EXPECT_EQ(std::u16string(Results), Expected);
  Bs->FreePool(Results);
}

TEST_F(Ip4Config2FormTest, AStaticConfigurationFillsTheTextsFromTheInterfaceGatewayAndServers) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  // Without a gateway the texts would stay empty, as the test of no gateway or two shows.
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, AddressBytes({PEER_IP})), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, AddressBytes({Ip(10, 0, 0, 53), Ip(10, 0, 0, 54)})), EFI_SUCCESS);
  IP4_CONFIG2_IFR_NVDATA Record = Extracted();
  EXPECT_EQ(Record.NetworkConfigured, 1);
  EXPECT_EQ(Record.UseDhcp, 0);
  EXPECT_EQ(Field(Record.AddressText, 16), u"192.168.7.2");
  EXPECT_EQ(Field(Record.MaskText, 16), u"255.255.255.0");
  EXPECT_EQ(Field(Record.GatewayText, 16), u"192.168.7.1");
  // Servers are joined by single spaces in the order they were set.
  EXPECT_EQ(Field(Record.DnsText, 255), u"10.0.0.53 10.0.0.54");

  // No DNS server: the rest is filled all the same.
  ASSERT_EQ(Set(Ip4Config2DataTypePolicy, {1, 0, 0, 0}), EFI_SUCCESS);
  // The change to DHCP above dropped the static data, so address and gateway are set again while
  // the servers are left out.
  ASSERT_EQ(SetStaticAddress(Nic, NIC_IP, SUBNET_MASK), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, AddressBytes({PEER_IP})), EFI_SUCCESS);
  Record = Extracted();
  EXPECT_EQ(Field(Record.GatewayText, 16), u"192.168.7.1");
  EXPECT_EQ(Field(Record.DnsText, 255), u"");
}

TEST_F(Ip4Config2FormTest, NoGatewayOrTwoGatewaysLeaveTheTextsEmpty) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  // The empty case has to come first: it relies on StartConfigured having set no gateway, and
  // nothing in the loop takes one away again.
  for (const BYTES &Gateways : {BYTES{}, AddressBytes({PEER_IP, Ip(192, 168, 7, 254)})}) {
    if (!Gateways.empty()) {
      ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Gateways), EFI_SUCCESS);
    }
    IP4_CONFIG2_IFR_NVDATA Record = Extracted();
    // The flags are still filled in; it is just the texts that cannot be given for anything but
    // exactly one gateway.
    EXPECT_EQ(Record.NetworkConfigured, 1);
    EXPECT_EQ(Record.UseDhcp, 0);
    EXPECT_EQ(Field(Record.AddressText, 16), u"");
    EXPECT_EQ(Field(Record.GatewayText, 16), u"");
  }
}

// The field holds 255 characters. The first server takes 14 and each further one 15, so 17 fit: 14
// + 16 * 15 = 254. An 18th would need 269 and must be left out whole, not cut off.
TEST_F(Ip4Config2FormTest, ManyDnsServersFillTheFieldWithThoseThatFitWhole) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, AddressBytes({PEER_IP})), EFI_SUCCESS);
  std::vector<IPV4> Servers;
  std::u16string Expected;
  for (UINT8 Index = 0; Index < 20; Index++) {
    Servers.push_back(Ip(10, 100, 100, 100 + Index)); // 14 characters and a space each
    // Builds the expected text by the same rule: a server is added if it fits together with its
    // separating space.
    if (Expected.size() + (Expected.empty() ? 14 : 15) <= 255) {
      // Writes the last part digit by digit: for Index 16 it is 116, giving "1", "1" and "6".
      Expected += (Expected.empty() ? u"" : u" ") + std::u16string(u"10.100.100.") +
                  std::u16string(1, u'0' + (100 + Index) / 100) + std::u16string(1, u'0' + (100 + Index) / 10 % 10) +
                  std::u16string(1, u'0' + (100 + Index) % 10);
    }
  }
  BYTES Bytes;
  for (IPV4 Server : Servers) {
    BYTES One = AddressBytes({Server});
    Bytes.insert(Bytes.end(), One.begin(), One.end());
  }
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, Bytes), EFI_SUCCESS);
  IP4_CONFIG2_IFR_NVDATA Record = Extracted();
  EXPECT_EQ(Field(Record.DnsText, 255), Expected);
  // The text ends at 254 characters, so the last place of the field has to hold the null.
  EXPECT_EQ(Record.DnsText[Expected.size()], 0);
}

TEST_F(Ip4Config2FormTest, ExtractConfigAnswersOnlyForItsVarstoreAndTheBlocksAskedFor) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, AddressBytes({PEER_IP})), EFI_SUCCESS);
  EFI_STRING Progress = nullptr;
  EFI_STRING Results = nullptr;
  const EFI_GUID Other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // A wrong GUID, a wrong varstore name and a string that does not begin with a GUID. Each is
  // refused with Progress at the very start, so a caller knows that no part was consumed.
  for (std::u16string Request : {Header(Bs, Form.Handle, Other) + u"&OFFSET=0&WIDTH=1",
                                 Header(Bs, Form.Handle, FORM_SET_GUID, u"OTHER") + u"&OFFSET=0&WIDTH=1",
                                 std::u16string(u"NAME=00&OFFSET=0&WIDTH=1")}) {
    EXPECT_EQ(Form.Access->ExtractConfig(Form.Access, Request.data(), &Progress, &Results), EFI_NOT_FOUND);
    EXPECT_EQ(Progress, Request.data());
  }

  // A header alone asks for everything.
  std::u16string Whole = Header(Bs, Form.Handle);
  ASSERT_EQ(Form.Access->ExtractConfig(Form.Access, Whole.data(), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Progress, Whole.data() + Whole.size());
  IP4_CONFIG2_IFR_NVDATA Record;
  ASSERT_TRUE(RecordOf(Bs, Results, &Record));
  Bs->FreePool(Results);
  EXPECT_EQ(Record.NetworkConfigured, 1);

  // Blocks: the answer holds those, and Progress is what the conversion left.
  std::u16string Blocks = Header(Bs, Form.Handle) + u"&OFFSET=0&WIDTH=2&OFFSET=2&WIDTH=4";
  ASSERT_EQ(Form.Access->ExtractConfig(Form.Access, Blocks.data(), &Progress, &Results), EFI_SUCCESS);
  // A value is written as a number, highest byte first. The two flags are stored as 01 00 and
  // print as 0001; the characters "1" and "9" are stored as 31 00 39 00 and print as 00390031.
  EXPECT_EQ(std::u16string(Results), Blocks.substr(0, Blocks.find(u"&OFFSET=2")) + u"&VALUE=0001&OFFSET=2&WIDTH=4" +
                                         u"&VALUE=00390031"); // "19" little-endian
  EXPECT_EQ(Progress, Blocks.data() + Blocks.size());
  Bs->FreePool(Results);
  // Offset 0x25F is the last byte of the record of 0x260, so a width of 2 reaches one byte past
  // its end.
  std::u16string Beyond = Header(Bs, Form.Handle) + u"&OFFSET=25F&WIDTH=2";
  EXPECT_EQ(Form.Access->ExtractConfig(Form.Access, Beyond.data(), &Progress, &Results), EFI_DEVICE_ERROR);
  // Progress points at the "&" in front of the block that could not be served.
  EXPECT_EQ(Progress, Beyond.data() + Beyond.find(u"&OFFSET"));

  EXPECT_EQ(Form.Access->ExtractConfig(Form.Access, nullptr, nullptr, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Form.Access->ExtractConfig(Form.Access, nullptr, &Progress, nullptr), EFI_INVALID_PARAMETER);
}

//
// RouteConfig.
//
TEST_F(Ip4Config2FormTest, ARoutedStaticRecordIsCommittedThroughTheConfigurationProtocol) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  EFI_STRING Progress = nullptr;
  // The DNS text has a leading space and a double one between the servers; both are skipped when
  // it is parsed.
  ASSERT_EQ(
      Route(MakeRecord(1, 0, u"192.168.7.9", u"255.255.255.0", u"192.168.7.1", u" 10.0.0.53  10.0.0.54"), &Progress),
      EFI_SUCCESS);
  // The form leaves Progress at the terminating null when the whole string has been taken.
  EXPECT_EQ(*Progress, 0);
  SETTINGS Now = Settings();
  EXPECT_EQ(Now.Policy, (BYTES{0, 0, 0, 0})) << "static";
  EXPECT_EQ(Now.Manual, AddressBytes({Ip(192, 168, 7, 9), SUBNET_MASK}));
  EXPECT_EQ(Now.Gateway, AddressBytes({PEER_IP}));
  EXPECT_EQ(Now.Dns, AddressBytes({Ip(10, 0, 0, 53), Ip(10, 0, 0, 54)}));

  // What the form shows now is what was committed.
  IP4_CONFIG2_IFR_NVDATA Record = Extracted();
  EXPECT_EQ(Field(Record.AddressText, 16), u"192.168.7.9");
  // The text is built anew from the committed addresses, so the extra spaces of the input are
  // gone.
  EXPECT_EQ(Field(Record.DnsText, 255), u"10.0.0.53 10.0.0.54");
}

TEST_F(Ip4Config2FormTest, RouteConfigCommitsWhatTheRecordSaysAndNothingForWhatItRefuses) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, AddressBytes({PEER_IP})), EFI_SUCCESS);
  const SETTINGS Before = Settings();

  // Not configured: nothing is done.
  EXPECT_EQ(Route(MakeRecord(0, 0, u"10.9.9.9", u"255.0.0.0", u"", u"")), EFI_SUCCESS);
  // The record holds an address that could have been set, so the cleared configured flag alone is
  // what kept it out.
  EXPECT_EQ(Settings(), Before);

  // Another varstore, more bytes than the record, a string that does not parse.
  std::u16string Foreign = Header(Bs, Form.Handle, FORM_SET_GUID, u"OTHER") + u"&OFFSET=0&WIDTH=1&VALUE=01";
  EFI_STRING Progress = nullptr;
  EXPECT_EQ(Form.Access->RouteConfig(Form.Access, Foreign.data(), &Progress), EFI_NOT_FOUND);
  EXPECT_EQ(Progress, Foreign.data());
  // The first block is good; the second starts at 0x260, the first byte behind the record. The
  // whole string is refused, not just the block that does not fit.
  std::u16string Longer = Header(Bs, Form.Handle) + u"&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=260&WIDTH=1&VALUE=00";
  EXPECT_EQ(Form.Access->RouteConfig(Form.Access, Longer.data(), &Progress), EFI_INVALID_PARAMETER);
  std::u16string Broken = Header(Bs, Form.Handle) + u"&OFFSET=0&WIDTH=1&VALUE=";
  EXPECT_EQ(Form.Access->RouteConfig(Form.Access, Broken.data(), &Progress), EFI_INVALID_PARAMETER);
  // The block with the empty VALUE is where parsing stopped, and Progress names its start.
  EXPECT_EQ(Progress, Broken.data() + Broken.find(u"&OFFSET"));
  EXPECT_EQ(Form.Access->RouteConfig(Form.Access, nullptr, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Settings(), Before);

  // A bad text is shown and changes nothing, the first in the order address, mask, gateway, DNS.
  struct BAD {
    IP4_CONFIG2_IFR_NVDATA Record;
    const char *Message;
  };
  for (const BAD &Case :
       {BAD{MakeRecord(1, 0, u"192.168.1.0", u"255.255.0.255", u"x", u"y"), "Invalid IP address!"},
        BAD{MakeRecord(1, 0, u"192.168.1.9", u"255.255.0.255", u"x", u"y"), "Invalid Subnet Mask!"},
        BAD{MakeRecord(1, 0, u"192.168.1.9", u"255.255.0.0", u"192.168.255.255", u"y"), "Invalid Gateway!"},
        BAD{MakeRecord(1, 0, u"192.168.1.9", u"255.255.0.0", u"0.0.0.0", u"10.0.0.53 10.0.0"),
            "Invalid Dns Server!"}}) {
    SCOPED_TRACE(Case.Message);
    // Needed for each case, because the pop-up of the previous one took the key.
    ArmKey();
    EXPECT_EQ(Route(Case.Record), EFI_INVALID_PARAMETER);
    EXPECT_EQ(PopUp(), Case.Message);
    EXPECT_EQ(Settings(), Before);
  }
}

TEST_F(Ip4Config2FormTest, DhcpInTheRecordOnlySwitchesThePolicy) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  ArmKey();
  // None of these texts would parse, so success shows that the DHCP flag is looked at before them.
  EXPECT_EQ(Route(MakeRecord(1, 1, u"not", u"an", u"address", u"at all")), EFI_SUCCESS);
  EXPECT_EQ(PopUp(), "") << "the texts are not looked at";
  SETTINGS Now = Settings();
  EXPECT_EQ(Now.Policy, (BYTES{1, 0, 0, 0}));
  // The manual address set by StartConfigured goes away with the change of policy.
  EXPECT_EQ(Now.ManualStatus, EFI_NOT_FOUND);
}

TEST_F(Ip4Config2FormTest, AZeroGatewayIsLeftOutAndTheServersStillGoIn) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_EQ(Route(MakeRecord(1, 0, u"192.168.7.9", u"0.0.0.0", u"0.0.0.0", u"10.0.0.53")), EFI_SUCCESS);
  SETTINGS Now = Settings();
  EXPECT_EQ(Now.ManualStatus, EFI_SUCCESS);
  EXPECT_EQ(Now.Manual, AddressBytes({Ip(192, 168, 7, 9), 0})) << "a mask of 0 is taken as it is";
  // Zero means "no gateway" in the form: it is not an error, and it is not handed to SetData as an
  // address either.
  EXPECT_EQ(Now.GatewayStatus, EFI_NOT_FOUND);
  EXPECT_EQ(Now.Dns, AddressBytes({Ip(10, 0, 0, 53)}));
}

//
// Callback.
//
struct QUESTION_CASE {
  // Goes into the trace, so a failure in the loop names its case.
  const char *What;
  EFI_QUESTION_ID Question;
  // What the browser is to hold when the question changes; the form has to take the text from
  // here.
  IP4_CONFIG2_IFR_NVDATA Record;
  EFI_STATUS Status;
  const char *Message; // "" for none
};

// This and the three helpers below vary one text and keep the others acceptable, so a refusal can
// come from that text alone.
IP4_CONFIG2_IFR_NVDATA WithAddress(const std::u16string &Text) {
  return MakeRecord(1, 0, Text, u"255.255.255.0", u"192.168.7.1", u"");
}
IP4_CONFIG2_IFR_NVDATA WithMask(const std::u16string &Text) {
  return MakeRecord(1, 0, u"192.168.7.9", Text, u"192.168.7.1", u"");
}
IP4_CONFIG2_IFR_NVDATA WithGateway(const std::u16string &Text) {
  return MakeRecord(1, 0, u"192.168.7.9", u"255.255.255.0", Text, u"");
}
IP4_CONFIG2_IFR_NVDATA WithDns(const std::u16string &Text) {
  return MakeRecord(1, 0, u"192.168.7.9", u"255.255.255.0", u"192.168.7.1", Text);
}
// 31 servers of seven characters and a space, then one more: 255 characters, no room for a null.
std::u16string FullDnsText() {
  std::u16string Text;
  for (int Index = 0; Index < 31; Index++) {
    Text += u"1.1.1.1 ";
  }
  // 31 * 8 + 7 = 255 characters fill the field completely, so whoever parses it has to stop at the
  // end of the array and not look for a null.
  return Text + u"1.1.1.1";
}

// Runs a table of changed questions through Callback. A bad text must give a message and an error,
// and in no case may a change of a question alter the interface; that is left to the save
// question.
TEST_F(Ip4Config2FormTest, EachQuestionIsCheckedAgainstTheBrowsersCopyAndABadOneIsShownAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  ASSERT_NO_FATAL_FAILURE(InstallBrowser());
  const SETTINGS Before = Settings();
  const std::vector<QUESTION_CASE> Cases = {
      {"an address", IP4_CONFIG2_Q_ADDRESS, WithAddress(u"192.168.7.9"), EFI_SUCCESS, ""},
      {"a subnet address", IP4_CONFIG2_Q_ADDRESS, WithAddress(u"192.168.1.0"), EFI_INVALID_PARAMETER,
       "Invalid IP address!"},
      {"a broadcast address", IP4_CONFIG2_Q_ADDRESS, WithAddress(u"10.255.255.255"), EFI_INVALID_PARAMETER,
       "Invalid IP address!"},
      {"a multicast address", IP4_CONFIG2_Q_ADDRESS, WithAddress(u"224.0.0.1"), EFI_INVALID_PARAMETER,
       "Invalid IP address!"},
      {"a short address", IP4_CONFIG2_Q_ADDRESS, WithAddress(u"10.0.0"), EFI_INVALID_PARAMETER, "Invalid IP address!"},
      {"no address", IP4_CONFIG2_Q_ADDRESS, WithAddress(u""), EFI_INVALID_PARAMETER, "Invalid IP address!"},
      {"a mask", IP4_CONFIG2_Q_MASK, WithMask(u"255.255.255.0"), EFI_SUCCESS, ""},
      {"a zero mask", IP4_CONFIG2_Q_MASK, WithMask(u"0.0.0.0"), EFI_SUCCESS, ""},
      {"a mask with a hole", IP4_CONFIG2_Q_MASK, WithMask(u"255.255.0.255"), EFI_INVALID_PARAMETER,
       "Invalid Subnet Mask!"},
      {"a gateway", IP4_CONFIG2_Q_GATEWAY, WithGateway(u"192.168.7.1"), EFI_SUCCESS, ""},
      {"a zero gateway", IP4_CONFIG2_Q_GATEWAY, WithGateway(u"0.0.0.0"), EFI_SUCCESS, ""},
      {"a broadcast gateway", IP4_CONFIG2_Q_GATEWAY, WithGateway(u"192.168.7.255"), EFI_INVALID_PARAMETER,
       "Invalid Gateway!"},
      {"a gateway of letters", IP4_CONFIG2_Q_GATEWAY, WithGateway(u"gateway"), EFI_INVALID_PARAMETER,
       "Invalid Gateway!"},
      {"servers between spaces", IP4_CONFIG2_Q_DNS, WithDns(u"  10.0.0.53   10.0.0.54 "), EFI_SUCCESS, ""},
      {"no servers", IP4_CONFIG2_Q_DNS, WithDns(u""), EFI_SUCCESS, ""},
      {"a field full to its end", IP4_CONFIG2_Q_DNS, WithDns(FullDnsText()), EFI_SUCCESS, ""},
      {"a server cut short", IP4_CONFIG2_Q_DNS, WithDns(u"10.0.0.53 10.0.0"), EFI_INVALID_PARAMETER,
       "Invalid Dns Server!"},
      {"a zero server", IP4_CONFIG2_Q_DNS, WithDns(u"10.0.0.53 0.0.0.0"), EFI_INVALID_PARAMETER, "Invalid Dns Server!"},
      {"the configured box", IP4_CONFIG2_Q_CONFIGURED, MakeRecord(0, 0, u"x", u"", u"", u""), EFI_SUCCESS, ""},
      {"the DHCP box", IP4_CONFIG2_Q_DHCP, MakeRecord(1, 1, u"x", u"", u"", u""), EFI_SUCCESS, ""},
  };
  for (const QUESTION_CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    // Set before Callback runs, since the form fetches the record from the browser during that
    // call.
    Browser.Record = Case.Record;
    ArmKey();
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    // Left empty on purpose: the texts to check are in the browser's copy, so the form must not
    // depend on this value.
    EFI_IFR_TYPE_VALUE Value = {};
    EXPECT_EQ(Form.Access->Callback(Form.Access, EFI_BROWSER_ACTION_CHANGED, Case.Question, EFI_IFR_TYPE_STRING, &Value,
                                    &Request),
              Case.Status);
    EXPECT_EQ(PopUp(), Case.Message);
    // Checking a question asks the browser for nothing, whether the text was good or bad.
    EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_NONE);
    EXPECT_EQ(Settings(), Before);
  }
  // Exactly one copy for each callback, the two check boxes included.
  EXPECT_EQ(Browser.Reads, Cases.size());
}

TEST_F(Ip4Config2FormTest, SaveCommitsTheBrowsersCopyAndAsksForASubmitEvenWhenTheCommitFails) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(InstallBrowser());
  const SETTINGS Before = Settings();
  EFI_IFR_TYPE_VALUE Value = {};
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;

  Browser.Record = MakeRecord(1, 0, u"192.168.7.9", u"255.255.255.0", u"192.168.7.1", u"10.0.0.53");
  ArmKey();
  EXPECT_EQ(Form.Access->Callback(Form.Access, EFI_BROWSER_ACTION_CHANGED, IP4_CONFIG2_Q_SAVE, EFI_IFR_TYPE_ACTION,
                                  &Value, &Request),
            EFI_SUCCESS);
  EXPECT_EQ(PopUp(), "");
  EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  SETTINGS Now = Settings();
  EXPECT_EQ(Now.Manual, AddressBytes({Ip(192, 168, 7, 9), SUBNET_MASK}));
  EXPECT_EQ(Now.Gateway, AddressBytes({PEER_IP}));
  EXPECT_EQ(Now.Dns, AddressBytes({Ip(10, 0, 0, 53)}));
  // Guards the comparison further down: the first save really did change something, so "equal to
  // Now" has a meaning there.
  EXPECT_NE(Now, Before);

  // The address is new and good, and just the last server is cut short. Since the settings stay as
  // they were, all texts must have been checked before the first one is set.
  Browser.Record = MakeRecord(1, 0, u"192.168.7.10", u"255.255.255.0", u"192.168.7.1", u"10.0.0.53 10.0.0");
  ArmKey();
  Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EXPECT_EQ(Form.Access->Callback(Form.Access, EFI_BROWSER_ACTION_CHANGED, IP4_CONFIG2_Q_SAVE, EFI_IFR_TYPE_ACTION,
                                  &Value, &Request),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(PopUp(), "Invalid Dns Server!");
  // The submit is requested although the commit failed, so a caller has to go by the returned
  // status to learn the result.
  EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  EXPECT_EQ(Settings(), Now);
}

TEST_F(Ip4Config2FormTest, CallbackAnswersOnlyChangesAndNeedsTheBrowsersCopy) {
  ASSERT_NO_FATAL_FAILURE(StartConfigured());
  EFI_IFR_TYPE_VALUE Value = {};
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  // Callback turns these actions away before it looks for a browser: none is installed yet, and
  // still the answer is EFI_UNSUPPORTED and not EFI_NOT_FOUND.
  for (EFI_BROWSER_ACTION Action : {EFI_BROWSER_ACTION_CHANGING, EFI_BROWSER_ACTION_RETRIEVE,
                                    EFI_BROWSER_ACTION_FORM_OPEN, EFI_BROWSER_ACTION_SUBMITTED}) {
    EXPECT_EQ(Form.Access->Callback(Form.Access, Action, IP4_CONFIG2_Q_ADDRESS, EFI_IFR_TYPE_STRING, &Value, &Request),
              EFI_UNSUPPORTED);
  }
  // No browser, or one without this varstore.
  EXPECT_EQ(Form.Access->Callback(Form.Access, EFI_BROWSER_ACTION_CHANGED, IP4_CONFIG2_Q_ADDRESS, EFI_IFR_TYPE_STRING,
                                  &Value, &Request),
            EFI_NOT_FOUND);
  // The browser now exists, but its Record is empty, so BrowserCallback itself answers
  // EFI_NOT_FOUND.
  ASSERT_NO_FATAL_FAILURE(InstallBrowser());
  EXPECT_EQ(Form.Access->Callback(Form.Access, EFI_BROWSER_ACTION_CHANGED, IP4_CONFIG2_Q_ADDRESS, EFI_IFR_TYPE_STRING,
                                  &Value, &Request),
            EFI_NOT_FOUND);
  EXPECT_EQ(Browser.Reads, 0u);
}

//
// The wait for the manual address.
//
class Ip4Config2FormWaitTest : public Ip4Config2FormTest {
protected:
  // Starts the service first, because the function table to be changed exists only once the
  // protocol is there. SetData is then replaced in the live protocol, so a commit by the form
  // meets SetDataNotReady.
  void SetUp() override {
    Ip4Config2FormTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartService());
    gRealSetData = Config->SetData;
    gLateBs = Bs;
    Config->SetData = SetDataNotReady;
  }
  void TearDown() override {
    // The original function goes back before the base TearDown stops the service. Either pointer
    // is null if SetUp failed before the replacement, and then there is nothing to restore.
    if (Config != nullptr && gRealSetData != nullptr) {
      Config->SetData = gRealSetData;
    }
    gRealSetData = nullptr;
    Ip4Config2FormTest::TearDown();
  }
  // Commits one good static record and measures how long RouteConfig took, in the unit of
  // ONE_SECOND. Gateway and server are in the record so that the tests can see whether the steps
  // after the address were carried out.
  EFI_STATUS Commit(UINT64 *Waited) {
    UINT64 Start = Now();
    EFI_STATUS Status = Route(MakeRecord(1, 0, u"192.168.7.9", u"255.255.255.0", u"192.168.7.1", u"10.0.0.53"));
    *Waited = Now() - Start;
    return Status;
  }
};

TEST_F(Ip4Config2FormWaitTest, AnAddressThatIsReadyAtOnceEndsTheWaitAndTheRestIsSet) {
  gLate = LATE::AtOnce;
  UINT64 Waited = 0;
  EXPECT_EQ(Commit(&Waited), EFI_SUCCESS);
  // In units of 100 ns this is 5 seconds, the time after which the form gives up, so the wait must
  // have ended because the address was seen.
  EXPECT_LT(Waited, 50000000u);
  SETTINGS Now = Settings();
  EXPECT_EQ(Now.Manual, AddressBytes({Ip(192, 168, 7, 9), SUBNET_MASK}));
  EXPECT_EQ(Now.Gateway, AddressBytes({PEER_IP}));
  EXPECT_EQ(Now.Dns, AddressBytes({Ip(10, 0, 0, 53)}));
}

TEST_F(Ip4Config2FormWaitTest, AnAddressThatComesLaterIsWaitedFor) {
  gLate = LATE::After2Seconds;
  UINT64 Waited = 0;
  EXPECT_EQ(Commit(&Waited), EFI_SUCCESS);
  // The address arrives when the timer fires after two seconds, so a shorter time would mean that
  // the form went on without it. The upper bound is the form's limit of five.
  EXPECT_GE(Waited, 2 * ONE_SECOND);
  EXPECT_LT(Waited, 5 * ONE_SECOND);
  // The gateway is set after the address, so finding it shows that the commit was resumed and
  // finished.
  EXPECT_EQ(Settings().Gateway, AddressBytes({PEER_IP}));
}

TEST_F(Ip4Config2FormWaitTest, AnAddressThatNeverComesEndsTheCommitAfterFiveSecondsWithNothingMoreSet) {
  gLate = LATE::Never;
  UINT64 Waited = 0;
  // The status of the manual address comes back to the caller when the time has run out.
  EXPECT_EQ(Commit(&Waited), EFI_NOT_READY);
  EXPECT_GE(Waited, 5 * ONE_SECOND);
  EXPECT_LT(Waited, 6 * ONE_SECOND);
  SETTINGS Now = Settings();
  // The commit goes in the order policy, address, gateway, DNS and takes nothing back, so a
  // timeout leaves the interface static but without gateway and servers.
  EXPECT_EQ(Now.Policy, (BYTES{0, 0, 0, 0})) << "the policy set before the address stays";
  EXPECT_EQ(Now.GatewayStatus, EFI_NOT_FOUND);
  EXPECT_EQ(Now.DnsStatus, EFI_NOT_FOUND);
}

} // namespace
