// The configuration form of the Petrel image through the platform's real browser, opened by the shell's setup
// command and driven by keys as a user at the console would: what the form shows under the DHCP policy, a static
// configuration typed in and saved (the configuration protocol and the stored record hold it), and bad texts
// that pop up their message and change nothing.
#include "Ip4FormAccess.h"
#include "PetrelFixture.h"

#include <ConsoleScreen.h>
#include <HostedBoard.h>
#include <HostedConsole.h>
#include <HostedShell.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace NetTest;
using namespace PetrelTest;
using namespace BrowserTest;

namespace {

// The title has spaces, so it is quoted to reach the setup command as one argument.
inline constexpr const char *OPEN_FORM = "setup \"IPv4 Network Configuration\"";
// The stored record of the controller with NIC_MAC.
inline constexpr const CHAR16 *NIC_VARIABLE = u"020000000001";

// Takes the left operand by value, so it can be extended and returned while the caller's vector
// stays as it was. Chains run from left to right, which keeps the keys in typing order.
std::vector<KEY> operator+(std::vector<KEY> First, const std::vector<KEY> &Second) {
  First.insert(First.end(), Second.begin(), Second.end());
  return First;
}

// Opens the string question below the selection and replaces its text (the editor starts on the old one).
std::vector<KEY> EditNext(const std::u16string &Text) {
  // Enter opens the editor of the question one line down. End puts the cursor behind the old text,
  // because Backspace removes what stands before it.
  std::vector<KEY> Keys = {Down, Enter, EndKey};
  // Twenty presses empty a text of up to 20 characters, enough for one dotted address (at most
  // 15). A longer old text would keep its beginning, so this count limits what may already stand
  // in the field.
  Keys.insert(Keys.end(), 20, Backspace);
  for (CHAR16 C : Text) {
    Keys.push_back(Char(C));
  }
  // Closes the editor with the selection still on this question, which is why the next EditNext
  // starts with Down.
  Keys.push_back(Enter);
  return Keys;
}

// From the first line: configured (DHCP stays clear), then the four texts.
std::vector<KEY> StaticEntry(const std::u16string &Address, const std::u16string &Mask,
                             const std::u16string &Gateway, const std::u16string &Dns) {
  // Space checks the first line and brings up the other questions, and Down moves to the DHCP box,
  // which is left alone. The Down inside the first EditNext then lands on the address, so the four
  // calls must follow the order of the form's lines.
  return std::vector<KEY>{Space, Down} + EditNext(Address) + EditNext(Mask) + EditNext(Gateway) + EditNext(Dns);
}

BYTES Be(std::initializer_list<IPV4> List) {
  BYTES Out;
  for (IPV4 Address : List) {
    Out.insert(Out.end(), {UINT8(Address >> 24), UINT8(Address >> 16), UINT8(Address >> 8), UINT8(Address)});
  }
  return Out;
}

// Each test feeds a whole key script to Setup and then looks at the result from outside the form:
// the last screen, the pop-up text, the protocol's data through Settings and the variable through
// StoredItems.
class Ip4FormBrowserTest : public PetrelFixture {
protected:
  void SetUp() override {
    PetrelFixture::SetUp();
    Nic = AddNic();
    // An ASSERT inside LoadPetrel only returns from LoadPetrel. The wrapper stops SetUp as well,
    // so nothing below runs without the driver.
    ASSERT_NO_FATAL_FAILURE(LoadPetrel());
    // The configuration protocol is looked up on the controller after this, because the driver has
    // to be bound there first.
    ASSERT_EQ(Connect(Nic), EFI_SUCCESS);
    Config = Protocol<EFI_IP4_CONFIG2_PROTOCOL>(Nic, &gEfiIp4Config2ProtocolGuid);
    ASSERT_NE(Config, nullptr);
    ASSERT_EQ(HostedShellStart({}), EFI_SUCCESS);
  }
  void TearDown() override {
    // The core may already be down when a test ends; then there is no shell to stop.
    if (HostedIsRunning()) {
      HostedShellStop();
    }
    PetrelFixture::TearDown();
  }

  // Runs the setup line with these keys and nothing after them.
  EFI_STATUS Setup(const std::vector<KEY> &Keys) {
    // Drops what earlier runs drew, so that PopUpText sees this run alone.
    ClearConsole();
    // The run below does not return until the form is left, so the whole script is queued before
    // it starts.
    PushKeys(Keys);
    // With the input marked as ended, a form still open after the last key gives up instead of
    // waiting for more. The tests see that as EFI_DEVICE_ERROR, while a form left by its own keys
    // gives EFI_SUCCESS.
    HostedConsoleEndInput(TRUE);
    bool Exit = false;
    EFI_STATUS Status = HostedShellRunLine(OPEN_FORM, &Exit);
    Errors = HostedUcs2ToUtf8(HostedErrorText());
    // A key left over means the form closed earlier than the script expected.
    EXPECT_EQ(HostedConsolePendingKeys(), 0u) << "every key was read";
    HostedConsoleEndInput(FALSE);
    return Status;
  }

  // The text drawn in a pop-up's colours (light grey on blue) since the console was cleared.
  static std::string PopUpText() {
    std::u16string Text = HostedConsoleText();
    std::vector<HOSTED_CONSOLE_EVENT> Events = HostedConsoleEvents();
    std::u16string Shown;
    bool InBox = false;
    size_t From = 0;
    for (const HOSTED_CONSOLE_EVENT &Event : Events) {
      // The characters since the previous event were drawn in the colours set before this one, so
      // they are taken before the event can change InBox. With the box colours set at offset 10,
      // another event at 18 and new colours at 30, the stretches 10 to 17 and 18 to 29 are joined.
      if (InBox) {
        Shown += Text.substr(From, Event.TextOffset - From);
      }
      if (Event.Kind == HostedConsoleAttribute) {
        InBox = Event.Value == EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLUE);
        From = Event.TextOffset;
      } else if (InBox) {
        From = Event.TextOffset;
      }
    }
    return HostedUcs2ToUtf8(Shown);
  }

  // Asks with size 0 first to learn the length, then reads. An answer other than
  // EFI_BUFFER_TOO_SMALL is passed on with Data emptied, so a type that is not set can be told by
  // its status.
  EFI_STATUS Get(EFI_IP4_CONFIG2_DATA_TYPE Type, BYTES *Data) {
    UINTN Size = 0;
    EFI_STATUS Status = Config->GetData(Config, Type, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      Data->clear();
      return Status;
    }
    Data->resize(Size);
    return Config->GetData(Config, Type, &Size, Data->data());
  }
  // The statuses are compared along with the bytes, so a value that goes from missing to present
  // but empty also counts as a change.
  struct SETTINGS {
    EFI_STATUS PolicyStatus, ManualStatus, GatewayStatus, DnsStatus;
    BYTES Policy, Manual, Gateway, Dns;
    bool operator==(const SETTINGS &) const = default;
  };
  SETTINGS Settings() {
    SETTINGS S;
    S.PolicyStatus = Get(Ip4Config2DataTypePolicy, &S.Policy);
    S.ManualStatus = Get(Ip4Config2DataTypeManualAddress, &S.Manual);
    S.GatewayStatus = Get(Ip4Config2DataTypeGateway, &S.Gateway);
    S.DnsStatus = Get(Ip4Config2DataTypeDnsServer, &S.Dns);
    return S;
  }

  // The stored record's items by data type; nullopt when there is no record or it does not parse.
  std::optional<std::map<UINT32, BYTES>> StoredItems() {
    UINTN Size = 0;
    CHAR16 *Name = const_cast<CHAR16 *>(NIC_VARIABLE);
    if (Rt->GetVariable(Name, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      return std::nullopt;
    }
    BYTES Record(Size);
    // The count read below ends at byte 4, so a shorter record is refused before anything is
    // indexed.
    if (EFI_ERROR(Rt->GetVariable(Name, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, Record.data())) || Size < 4) {
      return std::nullopt;
    }
    auto U16 = [&](size_t At) { return UINT32(Record[At] | (Record[At + 1] << 8)); };
    // The record is little-endian: bytes 34 12 read as 0x1234. U16 returns an unsigned 32-bit
    // value, so shifting the upper half by 16 does not touch a sign bit.
    auto U32 = [&](size_t At) { return U16(At) | (U16(At + 2) << 16); };
    std::map<UINT32, BYTES> Items;
    const UINT32 Count = U16(2);
    for (UINT32 Index = 0; Index < Count; Index++) {
      // The 12-byte item descriptors follow a 4-byte head. Item 2 starts at 4 + 24 = 28, so the
      // record must be at least 40 bytes long to hold it.
      const size_t Entry = 4 + 12 * size_t(Index);
      if (Entry + 12 > Record.size()) {
        return std::nullopt;
      }
      const UINT32 Offset = U16(Entry), Length = U32(Entry + 4), Type = U32(Entry + 8);
      // Offset counts from the start of the record. The item's data must end inside it before the
      // iterators below are formed.
      if (size_t(Offset) + Length > Record.size()) {
        return std::nullopt;
      }
      Items[Type] = BYTES(Record.begin() + Offset, Record.begin() + Offset + Length);
    }
    return Items;
  }

  // Owned by the driver and looked up in SetUp; the tests use it but do not free it.
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  std::string Errors; // what the last setup line wrote to StdErr
};

TEST_F(Ip4FormBrowserTest, TheFormOfAnUnconfiguredInterfaceShowsTheFieldsOnlyWhenConfiguredWithoutDhcp) {
  EXPECT_EQ(Setup({}), EFI_DEVICE_ERROR) << "the input ended with the form on the screen" << Errors;
  SCREEN Screen = LastScreen();
  SCOPED_TRACE(Screen.Dump());
  UINTN Column = 0, Row = 0;
  // Under the DHCP policy with no lease yet nothing is configured.
  ASSERT_TRUE(Screen.Find("Configured", &Column, &Row));
  // The box is looked for in the row where Find met the label, so the box of another line cannot
  // satisfy the check.
  EXPECT_NE(Screen.Row(Row).find("[ ]"), std::string::npos);
  EXPECT_EQ(Screen.Attribute(Column, Row), EFI_TEXT_ATTR(EFI_BLACK, EFI_LIGHTGRAY)) << "the first line is selected";
  EXPECT_FALSE(Screen.Shows("Enable DHCP"));
  EXPECT_FALSE(Screen.Shows("Local IP Address"));
  EXPECT_TRUE(Screen.Shows("Save Changes and Exit"));

  // Checking it brings the DHCP box, clear as the record of an unconfigured interface has it, and the fields.
  EXPECT_EQ(Setup({Space}), EFI_DEVICE_ERROR);
  // Setup opened the form anew, so what earlier scripts did without saving is gone and each script
  // starts again from the first line.
  Screen = LastScreen();
  ASSERT_TRUE(Screen.Find("Enable DHCP", &Column, &Row)) << Screen.Dump();
  EXPECT_NE(Screen.Row(Row).find("[ ]"), std::string::npos) << Screen.Dump();
  for (const char *Line : {"Local IP Address", "Local NetMask", "Local Gateway", "Local DNS Servers"}) {
    EXPECT_TRUE(Screen.Shows(Line)) << Line << "\n" << Screen.Dump();
  }

  // Checking DHCP takes them away again.
  EXPECT_EQ(Setup({Space, Down, Space}), EFI_DEVICE_ERROR);
  Screen = LastScreen();
  ASSERT_TRUE(Screen.Find("Enable DHCP", &Column, &Row)) << Screen.Dump();
  EXPECT_NE(Screen.Row(Row).find("[X]"), std::string::npos) << Screen.Dump();
  EXPECT_FALSE(Screen.Shows("Local IP Address")) << Screen.Dump();
  BYTES Policy;
  ASSERT_EQ(Get(Ip4Config2DataTypePolicy, &Policy), EFI_SUCCESS);
  // The policy is a 4-byte value with its low byte first.
  EXPECT_EQ(Policy, (BYTES{UINT8(Ip4Config2PolicyDhcp), 0, 0, 0})) << "nothing saved";
}

TEST_F(Ip4FormBrowserTest, AStaticConfigurationTypedInAndSavedIsLiveAndStored) {
  const IPV4 Address = Ip(192, 168, 7, 9), Mask = Ip(255, 255, 255, 0), Gateway = Ip(192, 168, 7, 1);
  const IPV4 Dns1 = Ip(192, 168, 7, 53), Dns2 = Ip(10, 0, 0, 54);
  // After the server text the selection is still on its line, so Down reaches the save line and
  // Enter runs it.
  const std::vector<KEY> Keys = StaticEntry(u"192.168.7.9", u"255.255.255.0", u"192.168.7.1",
                                            u"192.168.7.53 10.0.0.54") +
                                std::vector<KEY>{Down, Enter};
  ASSERT_EQ(Setup(Keys), EFI_SUCCESS) << LastScreen().Dump();
  EXPECT_EQ(PopUpText().find("Invalid"), std::string::npos) << PopUpText();

  SETTINGS Now = Settings();
  EXPECT_EQ(Now.PolicyStatus, EFI_SUCCESS);
  EXPECT_EQ(Now.Policy, (BYTES{UINT8(Ip4Config2PolicyStatic), 0, 0, 0}));
  EXPECT_EQ(Now.ManualStatus, EFI_SUCCESS);
  EXPECT_EQ(Now.Manual, Be({Address, Mask}));
  EXPECT_EQ(Now.Gateway, Be({Gateway}));
  EXPECT_EQ(Now.Dns, Be({Dns1, Dns2}));
  BYTES Info;
  ASSERT_EQ(Get(Ip4Config2DataTypeInterfaceInfo, &Info), EFI_SUCCESS);
  // The cast below needs a whole structure; more bytes than that are allowed.
  ASSERT_GE(Info.size(), sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO));
  const auto *Interface = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO *>(Info.data());
  EXPECT_EQ(BYTES(Interface->StationAddress.Addr, Interface->StationAddress.Addr + 4), Be({Address}));

  std::optional<std::map<UINT32, BYTES>> Stored = StoredItems();
  ASSERT_TRUE(Stored.has_value());
  // Indexing the map creates an empty item for a type that is missing, so a missing item fails the
  // comparison instead of stopping the test.
  EXPECT_EQ((*Stored)[Ip4Config2DataTypePolicy], (BYTES{UINT8(Ip4Config2PolicyStatic), 0, 0, 0}));
  EXPECT_EQ((*Stored)[Ip4Config2DataTypeManualAddress], Be({Address, Mask}));
  EXPECT_EQ((*Stored)[Ip4Config2DataTypeGateway], Be({Gateway}));
  EXPECT_EQ((*Stored)[Ip4Config2DataTypeDnsServer], Be({Dns1, Dns2}));

  // Opened again, the form shows what was saved.
  EXPECT_EQ(Setup({}), EFI_DEVICE_ERROR);
  SCREEN Screen = LastScreen();
  SCOPED_TRACE(Screen.Dump());
  // The brackets pin down the whole field, so a longer address with the same beginning would not
  // match.
  EXPECT_TRUE(Screen.Shows("[192.168.7.9]"));
  EXPECT_TRUE(Screen.Shows("[255.255.255.0]"));
  EXPECT_TRUE(Screen.Shows("[192.168.7.1]"));
  EXPECT_TRUE(Screen.Shows("192.168.7.53 10.0.0.54"));
}

// Holds one bad text among three good ones. Message is the text to expect and also tells the test
// which of the four fields is the bad one.
struct BAD_CASE {
  const char *What;
  std::u16string Address, Mask, Gateway, Dns;
  const char *Message;
};

TEST_F(Ip4FormBrowserTest, ABadTextPopsUpItsMessageAndNothingChanges) {
  // Both snapshots are taken once, before the first case, so a change left behind by one case also
  // shows in those after it. The stored one may well be nullopt, and must then stay so.
  const SETTINGS Before = Settings();
  const std::optional<std::map<UINT32, BYTES>> StoredBefore = StoredItems();
  const std::vector<BAD_CASE> Cases = {
      {"a multicast address", u"224.0.0.1", u"255.255.255.0", u"192.168.7.1", u"192.168.7.53", "Invalid IP address!"},
      {"a short address", u"192.168.7", u"255.255.255.0", u"192.168.7.1", u"192.168.7.53", "Invalid IP address!"},
      {"a mask with a hole", u"192.168.7.9", u"255.255.0.255", u"192.168.7.1", u"192.168.7.53",
       "Invalid Subnet Mask!"},
      {"a broadcast gateway", u"192.168.7.9", u"255.255.255.0", u"255.255.255.255", u"192.168.7.53",
       "Invalid Gateway!"},
      {"a gateway of letters", u"192.168.7.9", u"255.255.255.0", u"gateway", u"192.168.7.53", "Invalid Gateway!"},
      {"a server cut short", u"192.168.7.9", u"255.255.255.0", u"192.168.7.1", u"192.168.7.53 10.0.0",
       "Invalid Dns Server!"},
      {"a multicast server", u"192.168.7.9", u"255.255.255.0", u"192.168.7.1", u"192.168.7.53 239.1.1.1",
       "Invalid Dns Server!"},
  };
  for (const BAD_CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    // The bad text's pop-up takes an Enter; then Esc and 'n' leave without saving.
    const bool BadAt[4] = {std::string(Case.Message) == "Invalid IP address!",
                           std::string(Case.Message) == "Invalid Subnet Mask!",
                           std::string(Case.Message) == "Invalid Gateway!",
                           std::string(Case.Message) == "Invalid Dns Server!"};
    const std::u16string Texts[4] = {Case.Address, Case.Mask, Case.Gateway, Case.Dns};
    std::vector<KEY> WithDismissal = {Space, Down};
    for (int Index = 0; Index < 4; Index++) {
      WithDismissal = WithDismissal + EditNext(Texts[Index]);
      // The extra Enter goes right after the bad text, while its pop-up is up. Without it the
      // pop-up would get the Down meant for the next field, and the rest of the script would be
      // out of step.
      if (BadAt[Index]) {
        WithDismissal.push_back(Enter);
      }
    }
    WithDismissal = WithDismissal + std::vector<KEY>{Escape, Char(u'n')};
    EXPECT_EQ(Setup(WithDismissal), EFI_SUCCESS) << LastScreen().Dump();
    const std::string Shown = PopUpText();
    EXPECT_NE(Shown.find(Case.Message), std::string::npos) << Shown;
    // The good texts around the bad one must have been accepted without a pop-up of their own.
    for (const char *Other :
         {"Invalid IP address!", "Invalid Subnet Mask!", "Invalid Gateway!", "Invalid Dns Server!"}) {
      if (std::string(Other) != Case.Message) {
        EXPECT_EQ(Shown.find(Other), std::string::npos) << Other;
      }
    }
    EXPECT_EQ(Settings(), Before);
    EXPECT_EQ(StoredItems(), StoredBefore);
  }
}

} // namespace
