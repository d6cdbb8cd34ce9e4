// The support library's HII helpers for forms, on a hosted core with the platform's HII: the routing header
// built for a handle, matching a request against a varstore, the browser's copy of a varstore read through
// BrowserCallback, and the pop-up drawn on the console that waits for a key.
#include "CoreFixture.h"
#include "HiiDatabase.h"

#include <HostedConsole.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/FormBrowser2.h>
#include <Uefi/Protocol/SimpleTextOut.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr EFI_GUID kGuid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
// The GUID's bytes as they lie in memory: the first three fields are little-endian, so 00112233
// becomes 33221100 and 4455 becomes 5544, while the last eight bytes keep their order.
const std::u16string kGuidHex = u"33221100554477668899aabbccddeeff";

// The text BrowserCallback hands out. Without a value it answers as if the browser had no such
// varstore.
std::optional<std::u16string> gBrowserText;

// Fills the first slot of the protocol so that the structure is complete; these tests read browser
// data through the other function.
EFI_STATUS EFIAPI SendForm(IN CONST EFI_FORM_BROWSER2_PROTOCOL *, IN EFI_HII_HANDLE *, IN UINTN, IN EFI_GUID *,
                           IN EFI_FORM_ID, IN CONST EFI_SCREEN_DESCRIPTOR *, OUT EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BrowserCallback(IN CONST EFI_FORM_BROWSER2_PROTOCOL *, IN OUT UINTN *Size, IN OUT EFI_STRING Data,
                                  IN BOOLEAN Retrieve, IN CONST EFI_GUID *Guid, IN CONST CHAR16 *Name) {
  if (!Retrieve || !gBrowserText.has_value() || std::memcmp(Guid, &kGuid, sizeof(kGuid)) != 0 ||
      std::u16string(Name) != u"Store") {
    return EFI_NOT_FOUND;
  }
  // Sizes are in bytes and include the terminator: the 31 characters of
  // "OFFSET=0&WIDTH=4&VALUE=04030201" need (31 + 1) * 2 = 64. A smaller buffer gets that number
  // back, so the caller can allocate and ask again.
  UINTN Needed = (gBrowserText->size() + 1) * sizeof(CHAR16);
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Data, gBrowserText->c_str(), Needed);
  return EFI_SUCCESS;
}

class HiiLibConfigTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(HiiDatabaseInstall(), EFI_SUCCESS);
    // This global outlives a test, so it is cleared both here and in TearDown to keep a pointer
    // from one test's core out of the next.
    gHiiConfigRouting = nullptr;
    gBrowserText.reset();
  }
  void TearDown() override {
    // Both handles start null and are set by the tests that install something, so the others skip
    // these steps. The protocols point at members of this object and have to go before it does.
    if (PathHandle != nullptr) {
      Bs->UninstallProtocolInterface(PathHandle, &gEfiDevicePathProtocolGuid, Path.data());
    }
    if (BrowserHandle != nullptr) {
      Bs->UninstallProtocolInterface(BrowserHandle, &gEfiFormBrowser2ProtocolGuid, &Browser);
    }
    HiiDatabaseUninstall();
    gHiiConfigRouting = nullptr;
    CoreFixture::TearDown();
  }
  // Takes over a string allocated by the library: copies it, then frees it. A null becomes
  // readable text, so a failed call shows up as a mismatch in the comparison instead of a crash.
  static std::u16string Take(EFI_STRING Text) {
    std::u16string Result = Text != nullptr ? std::u16string(Text) : u"<null>";
    if (Text != nullptr) {
      FreePool(Text);
    }
    return Result;
  }

  // One node of 24 bytes followed by the 4 byte end node. The header under test has to carry all
  // 28 bytes, end node included, as 56 hex digits.
  std::vector<UINT8> Path = {HARDWARE_DEVICE_PATH,
                             HW_MEMMAP_DP,
                             24,
                             0,
                             1,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0x10,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0xff,
                             0xff,
                             0x1f,
                             0,
                             0,
                             0,
                             0,
                             0,
                             END_DEVICE_PATH_TYPE,
                             END_ENTIRE_DEVICE_PATH_SUBTYPE,
                             4,
                             0};
  EFI_HANDLE PathHandle = nullptr;
  EFI_FORM_BROWSER2_PROTOCOL Browser = {SendForm, BrowserCallback};
  EFI_HANDLE BrowserHandle = nullptr;
};

TEST_F(HiiLibConfigTest, TheHeaderSpellsTheGuidTheNameAndTheHandlesPath) {
  ASSERT_EQ(Bs->InstallProtocolInterface(&PathHandle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Path.data()),
            EFI_SUCCESS);
  std::u16string PathHex;
  // Two lower case digits per byte, high half first, in memory order: the length byte 24 becomes
  // "18". The check below pins the first four bytes, so an error in this loop cannot hide in the
  // expected text.
  for (UINT8 Byte : Path) {
    PathHex += u"0123456789abcdef"[Byte >> 4];
    PathHex += u"0123456789abcdef"[Byte & 0xF];
  }
  ASSERT_EQ(PathHex.substr(0, 8), u"01031800");
  // Unlike the GUID and the path, the name is written by character value, four digits each: 'A' is
  // 0041 and 'b' is 0062, with the high byte first.
  EXPECT_EQ(Take(HiiConstructConfigHdr(&kGuid, u"Ab", PathHandle)),
            u"GUID=" + kGuidHex + u"&NAME=00410062&PATH=" + PathHex);
  // A null name still leaves an empty NAME field in place, so the order of the fields does not
  // change.
  EXPECT_EQ(Take(HiiConstructConfigHdr(&kGuid, nullptr, PathHandle)), u"GUID=" + kGuidHex + u"&NAME=&PATH=" + PathHex);
  // Without a path the field holds a bare end node, 7f ff 04 00. The euro sign shows that a name
  // character above 0xFF keeps both of its bytes.
  EXPECT_EQ(Take(HiiConstructConfigHdrForPath(&kGuid, u"\u20ac", nullptr)),
            u"GUID=" + kGuidHex + u"&NAME=20ac&PATH=7fff0400");
  EXPECT_EQ(HiiConstructConfigHdr(&kGuid, u"Ab", FirmwareImage), nullptr) << "a handle without a path";
  EXPECT_EQ(HiiConstructConfigHdr(nullptr, u"Ab", PathHandle), nullptr);
}

TEST_F(HiiLibConfigTest, ARequestMatchesByGuidAndWholeName) {
  const std::u16string Name = u"&NAME=00530074006f00720065"; // "Store"
  struct CASE {
    std::u16string Header;
    const CHAR16 *Wanted;
    bool Match;
  };
  // The path is not compared and may be missing, the case of the GUID's digits does not matter,
  // and a null Wanted accepts any name. Names must agree in full: "Stor", "Stores" and a header
  // name with one more character all fail. So do a GUID of 30 digits instead of 32, a missing NAME
  // field, and a header that does not start with GUID.
  const std::vector<CASE> Cases = {
      {u"GUID=" + kGuidHex + Name + u"&PATH=7fff0400", u"Store", true},
      {u"GUID=33221100554477668899AABBCCDDEEFF" + Name + u"&PATH=7fff0400&OFFSET=0&WIDTH=1", u"Store", true},
      {u"GUID=" + kGuidHex + Name, u"Store", true},
      {u"GUID=" + kGuidHex + Name + u"&PATH=7fff0400", nullptr, true},
      {u"GUID=" + kGuidHex + Name + u"&PATH=7fff0400", u"Stor", false},
      {u"GUID=" + kGuidHex + Name + u"&PATH=7fff0400", u"Stores", false},
      {u"GUID=" + kGuidHex + Name + u"0041&PATH=7fff0400", u"Store", false},
      {u"GUID=43221100554477668899aabbccddeeff" + Name + u"&PATH=7fff0400", u"Store", false},
      {u"GUID=" + kGuidHex.substr(0, 30) + Name, u"Store", false},
      {u"GUID=" + kGuidHex + u"&PATH=7fff0400", u"Store", false},
      {u"NAME=0053&GUID=" + kGuidHex, nullptr, false},
      {u"", nullptr, false},
  };
  for (const CASE &Case : Cases) {
    // The function takes a pointer to writable text while the cases are const, so each call gets
    // its own copy.
    std::u16string Header = Case.Header;
    EXPECT_EQ(HiiIsConfigHdrMatch(Header.data(), &kGuid, Case.Wanted), Case.Match ? TRUE : FALSE)
        << std::string(Header.begin(), Header.end());
  }
  EXPECT_FALSE(HiiIsConfigHdrMatch(nullptr, &kGuid, u"Store"));
}

TEST_F(HiiLibConfigTest, TheBrowsersCopyIsReadIntoTheBlock) {
  UINT8 Block[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_FALSE(HiiGetBrowserData(&kGuid, u"Store", sizeof(Block), Block)) << "no browser";
  ASSERT_EQ(Bs->InstallProtocolInterface(&BrowserHandle, &gEfiFormBrowser2ProtocolGuid, EFI_NATIVE_INTERFACE, &Browser),
            EFI_SUCCESS);
  // The browser is installed now, but gBrowserText is still empty, so BrowserCallback answers
  // EFI_NOT_FOUND.
  EXPECT_FALSE(HiiGetBrowserData(&kGuid, u"Store", sizeof(Block), Block)) << "no such varstore";

  // The same data in three shapes: bare, with a leading '&', and behind a complete routing header.
  // VALUE is written as a number with its highest byte first, so 04030201 has to arrive in the
  // block as 1, 2, 3, 4.
  for (const std::u16string &Text :
       {std::u16string(u"OFFSET=0&WIDTH=4&VALUE=04030201"), std::u16string(u"&OFFSET=0&WIDTH=4&VALUE=04030201"),
        u"GUID=" + kGuidHex + u"&NAME=&PATH=7fff0400&OFFSET=0&WIDTH=4&VALUE=04030201"}) {
    gBrowserText = Text;
    // Refilled in each round, so bytes left by an earlier success cannot pass for a new one.
    std::memset(Block, 0xEE, sizeof(Block));
    ASSERT_TRUE(HiiGetBrowserData(&kGuid, u"Store", sizeof(Block), Block)) << std::string(Text.begin(), Text.end());
    EXPECT_EQ(std::vector<UINT8>(Block, Block + 4), (std::vector<UINT8>{1, 2, 3, 4}));
  }
  // Offset 2 plus width 4 ends at 6, past the block's 4 bytes.
  gBrowserText = u"OFFSET=2&WIDTH=4&VALUE=04030201";
  EXPECT_FALSE(HiiGetBrowserData(&kGuid, u"Store", sizeof(Block), Block)) << "more than the block holds";
  // A width of four with no digits behind VALUE has to fail too, not count as zeros.
  gBrowserText = u"OFFSET=0&WIDTH=4&VALUE=";
  EXPECT_FALSE(HiiGetBrowserData(&kGuid, u"Store", sizeof(Block), Block));
}

TEST_F(HiiLibConfigTest, ThePopUpDrawsItsLinesInAFramedBoxAndWaitsForAKey) {
  // A colour and a cursor position of the test's own, so that their return after the pop-up can be
  // seen. Both are set before ClearConsole, as the events expected below do not include them.
  St->ConOut->SetAttribute(St->ConOut, EFI_WHITE | EFI_BACKGROUND_BLACK);
  St->ConOut->SetCursorPosition(St->ConOut, 3, 4);
  ClearConsole();
  // The key is queued first because CreatePopUp does not return until it has read one. The null at
  // the end of its arguments closes the list of lines.
  HostedConsolePushKey(0, u'y');
  EFI_INPUT_KEY Key = {};
  CreatePopUp(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &Key, u"Invalid IP address!", u"Two", nullptr);
  EXPECT_EQ(Key.UnicodeChar, u'y');
  EXPECT_EQ(HostedConsolePendingKeys(), 0u);

  std::u16string Text = HostedConsoleText();
  // The longest line has 19 characters and gets a space on either side, which makes 21. "Two" is
  // padded to the same width.
  const std::u16string Rule(21, BOXDRAW_HORIZONTAL);
  // The four rows follow each other without line breaks, because each row is placed by moving the
  // cursor.
  const std::u16string Expected = std::u16string(1, BOXDRAW_DOWN_RIGHT) + Rule + BOXDRAW_DOWN_LEFT + BOXDRAW_VERTICAL +
                                  u" Invalid IP address! " + BOXDRAW_VERTICAL + BOXDRAW_VERTICAL +
                                  u" Two                 " + BOXDRAW_VERTICAL + BOXDRAW_UP_RIGHT + Rule +
                                  BOXDRAW_UP_LEFT;
  EXPECT_EQ(Text, Expected);

  // Centred on the 80 by 25 screen, in the box's colours, and the console's own state put back after.
  std::vector<std::pair<UINTN, UINTN>> Moves;
  std::vector<UINTN> Attributes;
  for (const HOSTED_CONSOLE_EVENT &Event : HostedConsoleEvents()) {
    if (Event.Kind == HostedConsoleCursor) {
      Moves.push_back({Event.Value, Event.Value2});
    } else if (Event.Kind == HostedConsoleAttribute) {
      Attributes.push_back(Event.Value);
    }
  }
  EXPECT_EQ(Moves, (std::vector<std::pair<UINTN, UINTN>>{{28, 10}, {28, 11}, {28, 12}, {28, 13}, {3, 4}}));
  // 0x17 is light gray, 7, on the blue background, 0x10. The second entry is the colour set before
  // the pop-up.
  EXPECT_EQ(Attributes, (std::vector<UINTN>{0x17, EFI_WHITE | EFI_BACKGROUND_BLACK}));
  EXPECT_EQ(St->ConOut->Mode->CursorColumn, 3);
  EXPECT_EQ(St->ConOut->Mode->CursorRow, 4);
}

} // namespace
