// The form browser on the hosted core: forms of the tests' own making registered by a small driver with config
// access, storage reached through a test double of the routing protocol, keys fed to ConIn and the screen read
// back from what ConOut was told.
#include "BrowserTestKit.h"

#include <CoreFixture.h>
#include <HiiBrowserIfr.h>
#include <HostedShell.h>

#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/FormBrowser2.h>

#include <map>
#include <memory>

using namespace BrowserTest;

namespace {

// The two form set GUIDs differ only in their last byte, as do the two list GUIDs, so a lookup
// that compared less than the whole GUID would confuse them.
constexpr EFI_GUID FormSetGuid = {0x1c0ffee1, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x01}};
constexpr EFI_GUID OtherFormSetGuid = {0x1c0ffee1, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x02}};
// Shared by the sample form set and the second one of the setup tests, so storage cannot be told
// apart by this GUID alone.
constexpr EFI_GUID VarstoreGuid = {0x7e57da7a, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
constexpr EFI_GUID ListGuid = {0x9a11a711, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
constexpr EFI_GUID OtherListGuid = {0x9a11a711, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};
constexpr UINT16 VARSTORE_ID = 1;
// In configuration strings this is WIDTH=0040, and OFFSET=0040 is the first offset beyond the
// store. The last question sits at 45, which leaves zero bytes behind it that must stay zero.
constexpr UINT16 STORE_SIZE = 64;

// The ids run on from 0x100, so QEnabled is 0x100 and QDeep is 0x109. They share no value with the
// form ids 1 and 2, so a mix-up of the two kinds shows.
enum : UINT16 {
  QEnabled = 0x100,
  QVerbose,
  QCount,
  QMode,
  QName,
  QSecret,
  QLocked,
  QApply,
  QMore,
  QDeep,
};
// Where the sample form keeps its questions.
enum : UINT16 { OffEnabled = 0, OffVerbose = 1, OffCount = 2, OffMode = 3, OffName = 4, OffSecret = 28, OffLocked = 44,
                // The gaps follow from the longest texts at two bytes a character: Name takes 12
                // characters, 24 bytes from 4 to 27, and Secret takes 8, 16 bytes from 28 to 43. A
                // longer maximum for either would run into the question after it.
                OffDeep = 45 };

// The sample form set: every kind of question, a suppressed one, a grayed one, a second form.
BYTES SampleIfr(STRINGS &S, UINT8 CallbackFlags) {
  // Each Add returns the id by which the opcodes below refer to the text, so S has to go into the
  // same package list as the opcodes returned here.
  UINT16 Title = S.Add(u"Test Setup");
  UINT16 Help = S.Add(u"The tests' form set.");
  UINT16 Main = S.Add(u"Main");
  UINT16 General = S.Add(u"General");
  UINT16 Enabled = S.Add(u"Enabled");
  UINT16 EnabledHelp = S.Add(u"Turns the feature on.");
  UINT16 Verbose = S.Add(u"Verbose");
  UINT16 Count = S.Add(u"Count");
  UINT16 Mode = S.Add(u"Mode");
  UINT16 Alpha = S.Add(u"Alpha");
  UINT16 Beta = S.Add(u"Beta");
  UINT16 Gamma = S.Add(u"Gamma");
  UINT16 Name = S.Add(u"Name");
  UINT16 Secret = S.Add(u"Secret");
  UINT16 Locked = S.Add(u"Locked");
  UINT16 Version = S.Add(u"Version");
  UINT16 One = S.Add(u"1.0");
  UINT16 Apply = S.Add(u"Apply");
  UINT16 More = S.Add(u"More");
  UINT16 MoreTitle = S.Add(u"More Settings");
  UINT16 Deep = S.Add(u"Deep");
  // String id 0 names no string, so questions given it have no help text.
  UINT16 Empty = 0;
  // Put on each question that has storage. With 0 the driver's callback is wired to Apply alone,
  // which keeps the other questions out of tests that don't concern callbacks.
  const UINT8 Cb = CallbackFlags;
  // The order here is the order of the screen's lines, and the key scripts count on it. While
  // Enabled is off, Verbose is hidden and Locked is skipped, so Down goes Count, Mode, Name,
  // Secret, Apply, More: six presses to More. With Enabled on it goes Verbose, Count, Mode, Name,
  // Secret, Locked, Apply, More: six presses to Locked, seven to Apply. Adding or moving a
  // question means recounting the scripts and the row numbers.
  BYTES MainForm =
      Subtitle(General) + Checkbox(Enabled, EnabledHelp, QEnabled, VARSTORE_ID, OffEnabled, Cb) +
      SuppressIf(EqIdVal(QEnabled, 0), Checkbox(Verbose, Empty, QVerbose, VARSTORE_ID, OffVerbose, Cb)) +
      Numeric(Count, Empty, QCount, VARSTORE_ID, OffCount, Cb, 1, 1, 10, 1) +
      OneOf(Mode, Empty, QMode, VARSTORE_ID, OffMode, Cb, 1,
            Option(Alpha, EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_8, 0) +
                Option(Beta, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1) + Option(Gamma, 0, EFI_IFR_TYPE_NUM_SIZE_8, 2)) +
      String(Name, Empty, QName, VARSTORE_ID, OffName, Cb, 2, 12) +
      Password(Secret, Empty, QSecret, VARSTORE_ID, OffSecret, Cb, 0, 8) +
      GrayOutIf(EqIdVal(QEnabled, 0), Checkbox(Locked, Empty, QLocked, VARSTORE_ID, OffLocked, Cb)) +
      Text(Version, Empty, One) + Action(Apply, Empty, QApply, EFI_IFR_FLAG_CALLBACK) +
      Ref(More, Empty, QMore, 2);
  // A form of its own with one stored question, reached through the Ref to form 2, so that a
  // change made there must travel back and be saved with the rest.
  BYTES MoreForm = Checkbox(Deep, Empty, QDeep, VARSTORE_ID, OffDeep, Cb);
  return FormSet(FormSetGuid, Title, Help,
                 Varstore(VARSTORE_ID, VarstoreGuid, STORE_SIZE, "TestData") + Form(1, Main, MainForm) +
                     Form(2, MoreTitle, MoreForm));
}

BYTES SamplePackageList(UINT8 CallbackFlags = EFI_IFR_FLAG_CALLBACK) {
  STRINGS S;
  // The opcodes have to be built before the string package, since building them is what fills S.
  BYTES Ifr = SampleIfr(S, CallbackFlags);
  return PackageList(ListGuid, {StringPackage(S), FormPackage(Ifr)});
}

// Writes each character low byte first and adds no terminator; the zeroed storage around the text
// ends it. With Offset 4, "hello" puts its 'o' at byte 12. The caller keeps the text within
// Storage.
void PutText(BYTES &Storage, UINTN Offset, const std::u16string &Text) {
  for (size_t Index = 0; Index < Text.size(); Index++) {
    Storage[Offset + 2 * Index] = static_cast<UINT8>(Text[Index]);
    Storage[Offset + 2 * Index + 1] = static_cast<UINT8>(Text[Index] >> 8);
  }
}

std::string Hex(const BYTES &Bytes) {
  std::string Text;
  // Two digits and the terminator that snprintf writes.
  char Digits[3];
  for (UINT8 Byte : Bytes) {
    std::snprintf(Digits, sizeof(Digits), "%02x", Byte);
    Text += Digits;
  }
  return Text;
}

class HiiBrowserTest : public CoreFixture {
protected:
  // The core comes first because Bs and the protocol calls need it. A failed ASSERT returns from
  // here at once and googletest then skips the test body, so no test runs with Browser still null.
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(HostedShellStart({}), EFI_SUCCESS);
    ASSERT_EQ(Routing.Install(), EFI_SUCCESS);
    ASSERT_EQ(Bs->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Browser)),
              EFI_SUCCESS);
  }
  // Undoes SetUp in reverse. The drivers were started against Routing, so they go while it is
  // still installed and the core still runs. The end-of-input switch is put back because many
  // tests leave it on, and the next test's keys would otherwise meet it.
  void TearDown() override {
    Drivers.clear();
    Routing.Uninstall();
    HostedConsoleEndInput(FALSE);
    HostedShellStop();
    CoreFixture::TearDown();
  }

  TEST_DRIVER &AddDriver(const BYTES &List, UINT8 Tag = 1) {
    // Held by pointer so that the reference returned here stays good when a second driver makes
    // the vector grow. Each driver has the same varstore GUID and name; tests with two drivers
    // pass a different Tag for the second.
    Drivers.push_back(std::make_unique<TEST_DRIVER>(VarstoreGuid, "TestData", STORE_SIZE, Tag));
    TEST_DRIVER &Driver = *Drivers.back();
    // EXPECT rather than ASSERT, because googletest's fatal assertions only work in functions that
    // return void.
    EXPECT_EQ(Driver.Start(Routing, List), EFI_SUCCESS);
    return Driver;
  }

  // Runs SendForm on the driver's form set with Keys; with EndInput the input ends after them, so the browser
  // stops where a user would be looking at the screen.
  EFI_STATUS Show(TEST_DRIVER &Driver, const std::vector<KEY> &Keys, bool EndInput,
                  EFI_BROWSER_ACTION_REQUEST *Request = nullptr) {
    // SendForm doesn't return until the browser is done, so the whole script must be queued
    // beforehand. When the input ends under it, SendForm returns EFI_DEVICE_ERROR; without
    // EndInput the script itself has to leave the browser, and the result is then EFI_SUCCESS.
    PushKeys(Keys);
    HostedConsoleEndInput(EndInput ? TRUE : FALSE);
    EFI_BROWSER_ACTION_REQUEST Ignored;
    // No form set GUID and form id 0 leave the choice to the browser, which opens the first form;
    // no rectangle means the whole screen.
    return Browser->SendForm(Browser, &Driver.HiiHandle, 1, nullptr, 0, nullptr,
                             Request != nullptr ? Request : &Ignored);
  }

  TEST_ROUTING Routing;
  // Owns the drivers in the order they were added; the setup tests reach the second one as
  // Drivers[1].
  std::vector<std::unique_ptr<TEST_DRIVER>> Drivers;
  EFI_FORM_BROWSER2_PROTOCOL *Browser = nullptr;
};

std::vector<KEY> Repeat(const KEY &Key, size_t Count) { return std::vector<KEY>(Count, Key); }
// Joins the runs end to end, so a script can mix single keys with the results of Repeat and Typed.
std::vector<KEY> Keys(std::initializer_list<std::vector<KEY>> Runs) {
  std::vector<KEY> All;
  for (const std::vector<KEY> &Run : Runs) {
    All.insert(All.end(), Run.begin(), Run.end());
  }
  return All;
}
std::vector<KEY> Typed(const std::u16string &Text) {
  std::vector<KEY> Result;
  for (CHAR16 C : Text) {
    Result.push_back(Char(C));
  }
  return Result;
}
// Works only where something was changed: Escape then brings up the question that 'y' answers.
// With nothing changed Escape leaves at once and the 'y' stays in the queue, which is why such
// scripts end in a plain Escape.
const std::vector<KEY> SaveAndLeave = {Escape, Char(u'y')};

//
// Navigation and editing: each script ends by leaving (saving where it changed something); storage must then
// hold exactly the changes.
//
struct EDIT_CASE {
  // Becomes part of the test's name, so it has to be unique in the list and hold only letters,
  // digits or underscores.
  const char *Name;
  std::vector<KEY> Keys;
  // Laid over an all-zero store to make the expected contents. An empty map also says that nothing
  // may be routed to the driver.
  std::map<UINTN, BYTES> Changes; // offset -> bytes
};

class HiiBrowserEditTest : public HiiBrowserTest, public ::testing::WithParamInterface<EDIT_CASE> {};

// Low byte first and without a terminator, as the store holds it: "ab" gives 61 00 62 00.
BYTES Utf16(const std::u16string &Text) {
  BYTES Bytes;
  for (CHAR16 C : Text) {
    Bytes.push_back(static_cast<UINT8>(C));
    Bytes.push_back(static_cast<UINT8>(C >> 8));
  }
  return Bytes;
}

TEST_P(HiiBrowserEditTest, StorageHoldsWhatTheKeysDid) {
  const EDIT_CASE &Case = GetParam();
  TEST_DRIVER &Driver = AddDriver(SamplePackageList(0));
  EXPECT_EQ(Show(Driver, Case.Keys, false), EFI_SUCCESS);
  // A browser that left too early could still leave the right bytes behind; the unread keys give
  // it away.
  EXPECT_EQ(HostedConsolePendingKeys(), 0u) << "the browser left before the script ended";
  BYTES Expected(STORE_SIZE, 0);
  for (const auto &[Offset, Bytes] : Case.Changes) {
    std::copy(Bytes.begin(), Bytes.end(), Expected.begin() + static_cast<long>(Offset));
  }
  // The whole store is compared, so a write to a wrong offset or past a text's end fails too. In
  // hex, a mismatch can be read off the failure message.
  EXPECT_EQ(Hex(Driver.Storage), Hex(Expected)) << LastScreen().Dump();
  // One save is one routing call, however many questions changed: the case that turns on both
  // Enabled and Verbose still expects 1.
  EXPECT_EQ(Routing.Routed.size(), Case.Changes.empty() ? 0u : 1u);
}

// Scripts start on Enabled with an all-zero store. The out-of-range number, traced: Down reaches
// Count, Enter opens its editor on "0", Backspace empties it, "11" is refused for exceeding 10,
// Space only dismisses the message, Backspace leaves "1" and Enter accepts it. The editing keys,
// traced: "ab", Left and X give "aXb", Home and Y give "YaXb", End and Z give "YaXbZ". In the
// cases with a refused value, the key after the refusing Enter must go to the message and not into
// the text.
INSTANTIATE_TEST_SUITE_P(
    Scripts, HiiBrowserEditTest,
    ::testing::Values(
        EDIT_CASE{"SpaceTogglesACheckbox", Keys({{Space}, SaveAndLeave}), {{OffEnabled, {1}}}},
        EDIT_CASE{"EnterTogglesTooAndAgainClears", Keys({{Enter, Enter, Space}, SaveAndLeave}), {{OffEnabled, {1}}}},
        EDIT_CASE{"DownSkipsTheSuppressedLine",
                  Keys({{Down, Enter, Backspace, Char(u'7'), Enter}, SaveAndLeave}),
                  {{OffCount, {7}}}},
        EDIT_CASE{"AChangeShowsTheSuppressedLine", Keys({{Space, Down, Space}, SaveAndLeave}),
                  {{OffEnabled, {1}}, {OffVerbose, {1}}}},
        EDIT_CASE{"UpMovesBack", Keys({{Down, Down, Up, Up, Space}, SaveAndLeave}), {{OffEnabled, {1}}}},
        EDIT_CASE{"ANumberOutOfRangeIsRefusedUntilFixed",
                  Keys({{Down, Enter, Backspace, Char(u'1'), Char(u'1'), Enter, Space, Backspace, Enter},
                        SaveAndLeave}),
                  {{OffCount, {1}}}},
        EDIT_CASE{"NumbersTakeDigitsOnly",
                  Keys({{Down, Enter, Backspace, Char(u'x'), Char(u'3'), Char(u'-'), Enter}, SaveAndLeave}),
                  {{OffCount, {3}}}},
        EDIT_CASE{"OneOfPicksFromItsList", Keys({{Down, Down, Enter, Down, Down, Enter}, SaveAndLeave}),
                  {{OffMode, {2}}}},
        EDIT_CASE{"OneOfEscKeepsTheValue", {Down, Down, Enter, Down, Escape, Escape}, {}},
        EDIT_CASE{"StringEditingKeys",
                  Keys({Repeat(Down, 3), {Enter, Char(u'a'), Char(u'b'), Left, Char(u'X'), Home, Char(u'Y'), EndKey,
                                          Char(u'Z'), Enter},
                        SaveAndLeave}),
                  {{OffName, Utf16(u"YaXbZ")}}},
        EDIT_CASE{"BackspaceAndDelete",
                  Keys({Repeat(Down, 3), {Enter}, Typed(u"abcd"), {Home, Delete, EndKey, Backspace, Left, Right, Enter},
                        SaveAndLeave}),
                  {{OffName, Utf16(u"bc")}}},
        EDIT_CASE{"TooShortATextIsRefused",
                  Keys({Repeat(Down, 3), {Enter, Char(u'a'), Enter, Space, Char(u'b'), Enter}, SaveAndLeave}),
                  {{OffName, Utf16(u"ab")}}},
        EDIT_CASE{"TextStopsAtItsMaximum",
                  Keys({Repeat(Down, 3), {Enter}, Typed(u"abcdefghijklmnop"), {Enter}, SaveAndLeave}),
                  {{OffName, Utf16(u"abcdefghijkl")}}},
        EDIT_CASE{"EscCancelsAnEdit", Keys({Repeat(Down, 3), {Enter, Char(u'a'), Char(u'b'), Escape, Escape}}), {}},
        EDIT_CASE{"Password", Keys({Repeat(Down, 4), {Enter}, Typed(u"pw12"), {Enter}, SaveAndLeave}),
                  {{OffSecret, Utf16(u"pw12")}}},
        EDIT_CASE{"AGrayedLineIsSkippedAndARefOpensItsForm",
                  Keys({Repeat(Down, 6), {Enter, Space, Escape}, SaveAndLeave}), {{OffDeep, {1}}}},
        EDIT_CASE{"AGrayedLineComesBackWithItsCondition", Keys({{Space}, Repeat(Down, 6), {Space}, SaveAndLeave}),
                  {{OffEnabled, {1}}, {OffLocked, {1}}}},
        EDIT_CASE{"NDiscards", {Space, Escape, Char(u'n')}, {}},
        EDIT_CASE{"EscAtTheQuestionStays", Keys({{Space, Escape, Escape}, SaveAndLeave}), {{OffEnabled, {1}}}}),
    [](const ::testing::TestParamInfo<EDIT_CASE> &Info) { return std::string(Info.param.Name); });

//
// The screen.
//
TEST_F(HiiBrowserTest, TheFormAsAUserSeesIt) {
  TEST_DRIVER &Driver = AddDriver(SamplePackageList(0));
  // No keys at all, so the input ends on the first screen, which is what gets examined.
  EXPECT_EQ(Show(Driver, {}, true), EFI_DEVICE_ERROR);
  SCREEN Screen = LastScreen();
  SCOPED_TRACE(Screen.Dump());
  UINTN Column = 0, Row = 0;
  ASSERT_TRUE(Screen.Find("Main", &Column, &Row));
  EXPECT_EQ(Row, 0u);
  // The title is centred over 80 columns: (80 - 4) / 2 = 38 for the four letters of "Main".
  EXPECT_EQ(Column, 38u);
  EXPECT_EQ(Screen.Attribute(0, 0), EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE));
  EXPECT_EQ(Screen.Row(2), " General");
  EXPECT_EQ(Screen.Row(3), "   Enabled                              [ ]");
  // Attribute takes the column first, then the row; column 3 is where a question's prompt begins.
  EXPECT_EQ(Screen.Attribute(3, 3), EFI_TEXT_ATTR(EFI_BLACK, EFI_LIGHTGRAY)) << "the first question is selected";
  // The zeroed store holds 0, which is below the question's minimum of 1. The browser shows it as
  // it stands; the range is applied to what is typed.
  EXPECT_EQ(Screen.Row(4), "   Count                                [0]");
  EXPECT_EQ(Screen.Row(5), "   Mode                                 [Alpha]");
  EXPECT_EQ(Screen.Row(6), "   Name                                 []");
  EXPECT_EQ(Screen.Row(7), "   Secret                               []");
  EXPECT_EQ(Screen.Row(8), "   Locked                               [ ]");
  EXPECT_EQ(Screen.Attribute(3, 8), EFI_TEXT_ATTR(EFI_DARKGRAY, EFI_BLACK)) << "grayed out";
  EXPECT_EQ(Screen.Row(9), "   Version                              1.0");
  EXPECT_EQ(Screen.Row(10), "   Apply");
  EXPECT_EQ(Screen.Row(11), " > More");
  // A suppressed question takes no row either: Count stands directly under Enabled above.
  EXPECT_FALSE(Screen.Shows("Verbose"));
  EXPECT_EQ(Screen.Row(22), "  Turns the feature on.");
  EXPECT_TRUE(Screen.Shows("Up/Down=Move  Enter=Select"));
}

TEST_F(HiiBrowserTest, TheFormShowsWhatStorageHolds) {
  TEST_DRIVER &Driver = AddDriver(SamplePackageList(0));
  // The bytes go straight into the driver's store before the form is opened, so what appears on
  // the screen has to come from the browser's own read.
  Driver.Storage[OffEnabled] = 1;
  Driver.Storage[OffCount] = 9;
  Driver.Storage[OffMode] = 1;
  PutText(Driver.Storage, OffName, u"hello");
  PutText(Driver.Storage, OffSecret, u"abcd");
  EXPECT_EQ(Show(Driver, {Down}, true), EFI_DEVICE_ERROR);
  SCREEN Screen = LastScreen();
  SCOPED_TRACE(Screen.Dump());
  EXPECT_EQ(Screen.Row(3), "   Enabled                              [X]");
  // With Enabled stored as 1 the line is no longer suppressed, and each line below sits one row
  // lower than in the test above.
  EXPECT_EQ(Screen.Row(4), "   Verbose                              [ ]");
  EXPECT_EQ(Screen.Attribute(3, 4), EFI_TEXT_ATTR(EFI_BLACK, EFI_LIGHTGRAY)) << "Down selected the shown line";
  EXPECT_EQ(Screen.Row(5), "   Count                                [9]");
  EXPECT_EQ(Screen.Row(6), "   Mode                                 [Beta]");
  EXPECT_EQ(Screen.Row(7), "   Name                                 [hello]");
  // One star for each character and never the text itself.
  EXPECT_EQ(Screen.Row(8), "   Secret                               [****]");
  EXPECT_EQ(Screen.Attribute(3, 9), EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK)) << "no longer grayed";
  // The whole varstore is read in a single request, 0x40 being its 64 bytes, not once for each
  // question.
  ASSERT_EQ(Routing.Extracted.size(), 1u);
  EXPECT_EQ(Routing.Extracted[0], ConfigHeader(VarstoreGuid, "TestData", Driver.Path) + "&OFFSET=0000&WIDTH=0040");
}

TEST_F(HiiBrowserTest, TheUnsavedChangesQuestion) {
  TEST_DRIVER &Driver = AddDriver(SamplePackageList(0));
  // Space makes the change and Escape raises the question; the input ends before an answer, so the
  // box is still on the screen.
  EXPECT_EQ(Show(Driver, {Space, Escape}, true), EFI_DEVICE_ERROR);
  SCREEN Screen = LastScreen();
  SCOPED_TRACE(Screen.Dump());
  UINTN Column = 0, Row = 0;
  ASSERT_TRUE(Screen.Find("Changes have not been saved.", &Column, &Row));
  // Searched for within the row because the box's border characters take several bytes each in
  // UTF-8, so a byte index into the row is not a screen column.
  EXPECT_TRUE(Screen.Row(Row + 1).find("Press 'Y' to save and exit, 'N' to discard and exit, 'ESC' to cancel.") !=
              std::string::npos);
  EXPECT_EQ(Screen.Attribute(Column, Row), EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLUE));
  EXPECT_EQ(Screen.Row(Row - 1).substr(0, 2), "  ") << "the box stands clear of the screen's edge";
  // The box holds two lines of text, so its edges are one row above the first and two rows below
  // it.
  EXPECT_TRUE(Screen.Row(Row - 1).find("┌───") != std::string::npos);
  EXPECT_TRUE(Screen.Row(Row + 2).find("└───") != std::string::npos);
  EXPECT_EQ(Driver.Storage[OffEnabled], 0) << "nothing saved when the input ended";
}

TEST_F(HiiBrowserTest, TheLineEditorAndItsMessage) {
  TEST_DRIVER &Driver = AddDriver(SamplePackageList(0));
  // Three Downs reach Name. Left moves only the cursor, so the text must still read "qr".
  EXPECT_EQ(Show(Driver, Keys({Repeat(Down, 3), {Enter, Char(u'q'), Char(u'r'), Left}}), true), EFI_DEVICE_ERROR);
  SCREEN Screen = LastScreen();
  UINTN Column = 0, Row = 0;
  ASSERT_TRUE(Screen.Find("Enter=Accept  Esc=Cancel", &Column, &Row)) << Screen.Dump();
  ASSERT_TRUE(Screen.Find("qr", &Column, &Row)) << Screen.Dump();
  EXPECT_EQ(Screen.Attribute(Column, Row), EFI_TEXT_ATTR(EFI_BLACK, EFI_LIGHTGRAY));

  // Starts the second run with a clean record, so that nothing the first run drew can satisfy the
  // checks below.
  HostedConsoleClear();
  // One character, where Name asks for at least two.
  EXPECT_EQ(Show(Driver, Keys({Repeat(Down, 3), {Enter, Char(u'q'), Enter}}), true), EFI_DEVICE_ERROR);
  Screen = LastScreen();
  EXPECT_TRUE(Screen.Shows("Please enter at least 2 characters.")) << Screen.Dump();
  EXPECT_TRUE(Screen.Shows("Press any key to continue."));
}

TEST_F(HiiBrowserTest, AScreenRectangleHoldsTheForm) {
  // With callbacks on, since the CHANGING call is the moment at which the screen is captured.
  TEST_DRIVER &Driver = AddDriver(SamplePackageList());
  // Left, right, top and bottom: columns 10 to 70 and rows 3 to 20, which makes the form 60
  // columns wide.
  EFI_SCREEN_DESCRIPTOR Dimensions = {10, 70, 3, 20};
  // The browser gives the rectangle back blank, so the screen is taken while the form is up.
  SCREEN Screen;
  // Holds the test's locals by reference, as the other callbacks here do, so it may only run while
  // the test body does.
  Driver.OnCallback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *,
                          EFI_BROWSER_ACTION_REQUEST *) {
    if (Action == EFI_BROWSER_ACTION_CHANGING) {
      Screen = LastScreen();
    }
    // EFI_UNSUPPORTED leaves the browser to carry on with the value as it is.
    return EFI_UNSUPPORTED;
  };
  PushKeys({Space});
  HostedConsoleEndInput(TRUE);
  EFI_BROWSER_ACTION_REQUEST Request;
  EXPECT_EQ(Browser->SendForm(Browser, &Driver.HiiHandle, 1, nullptr, 0, &Dimensions, &Request), EFI_DEVICE_ERROR);
  EXPECT_FALSE(LastScreen().Shows("Enabled")) << "the rectangle is blank again";
  UINTN Column = 0, Row = 0;
  ASSERT_TRUE(Screen.Find("Main", &Column, &Row)) << Screen.Dump();
  EXPECT_EQ(Row, 3u);
  // Centred in the rectangle, not on the screen: (60 - 4) / 2 = 28, counted from its left edge at
  // 10.
  EXPECT_EQ(Column, 10u + 28u);
  EXPECT_EQ(Screen.Attribute(9, 3), EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK)) << "nothing left of the rectangle";
  ASSERT_TRUE(Screen.Find("Enabled", &Column, &Row));
  // The full-screen position, column 3 and row 3, moved by the rectangle's corner: 10 + 3 and 3 +
  // 3.
  EXPECT_EQ(Column, 13u);
  EXPECT_EQ(Row, 6u);

  // Twenty columns are too few for a form, and a right edge of 81 lies beyond the 80-column
  // screen. Both are refused as bad parameters.
  EFI_SCREEN_DESCRIPTOR TooNarrow = {10, 30, 3, 20};
  EFI_SCREEN_DESCRIPTOR TooWide = {10, 81, 3, 20};
  EXPECT_EQ(Browser->SendForm(Browser, &Driver.HiiHandle, 1, nullptr, 0, &TooNarrow, &Request),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Browser->SendForm(Browser, &Driver.HiiHandle, 1, nullptr, 0, &TooWide, &Request), EFI_INVALID_PARAMETER);
}

TEST_F(HiiBrowserTest, SendFormRefusesWhatItCannotShow) {
  TEST_DRIVER &Driver = AddDriver(SamplePackageList(0));
  EFI_BROWSER_ACTION_REQUEST Request;
  // A missing handle array and a count of zero are bad parameters; a form set or form that doesn't
  // exist, below, is EFI_NOT_FOUND.
  EXPECT_EQ(Browser->SendForm(Browser, nullptr, 1, nullptr, 0, nullptr, &Request), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Browser->SendForm(Browser, &Driver.HiiHandle, 0, nullptr, 0, nullptr, &Request), EFI_INVALID_PARAMETER);
  // A copy, because SendForm takes a pointer to a non-const GUID.
  EFI_GUID Unknown = OtherFormSetGuid;
  EXPECT_EQ(Browser->SendForm(Browser, &Driver.HiiHandle, 1, &Unknown, 0, nullptr, &Request), EFI_NOT_FOUND);
  // The sample has only forms 1 and 2.
  EXPECT_EQ(Browser->SendForm(Browser, &Driver.HiiHandle, 1, nullptr, 7, nullptr, &Request), EFI_NOT_FOUND);
  // A form package the parser refuses: a checkbox beyond its varstore.
  STRINGS S;
  UINT16 Title = S.Add(u"Broken");
  // The varstore is 4 bytes long, so its offsets run from 0 to 3 and the checkbox at 4 is the
  // first one out of bounds.
  BYTES Ifr = FormSet(OtherFormSetGuid, Title, 0,
                      Varstore(1, VarstoreGuid, 4, "Small") + Form(1, Title, Checkbox(Title, 0, 1, 1, 4)));
  // The driver still starts, as the EXPECT in AddDriver demands: the list can be registered, and
  // the refusal comes only when the form set is to be shown.
  TEST_DRIVER &Broken = AddDriver(PackageList(OtherListGuid, {StringPackage(S), FormPackage(Ifr)}), 2);
  // Taken before the call so that only reads made for the broken form set count.
  size_t Extracted = Routing.Extracted.size();
  EXPECT_EQ(Browser->SendForm(Browser, &Broken.HiiHandle, 1, nullptr, 0, nullptr, &Request), EFI_NOT_FOUND);
  EXPECT_EQ(Routing.Extracted.size(), Extracted) << "nothing of a refused form set is read";
}

TEST_F(HiiBrowserTest, TheSecondFormAndBackAgain) {
  TEST_DRIVER &Driver = AddDriver(SamplePackageList(0));
  // Six Downs reach More while Enabled is off; Enter on it opens form 2.
  EXPECT_EQ(Show(Driver, Keys({Repeat(Down, 6), {Enter}}), true), EFI_DEVICE_ERROR);
  SCREEN Screen = LastScreen();
  EXPECT_TRUE(Screen.Row(0).find("More Settings") != std::string::npos) << Screen.Dump();
  EXPECT_EQ(Screen.Row(2), "   Deep                                 [ ]");

  HostedConsoleClear();
  // Escape on the second form goes back to the first instead of ending the browser.
  EXPECT_EQ(Show(Driver, Keys({Repeat(Down, 6), {Enter, Escape}}), true), EFI_DEVICE_ERROR);
  Screen = LastScreen();
  EXPECT_TRUE(Screen.Row(0).find("Main") != std::string::npos) << Screen.Dump();
  // Row 11 is More's line, and column 1 is where its '>' marker stands.
  EXPECT_EQ(Screen.Attribute(1, 11), EFI_TEXT_ATTR(EFI_BLACK, EFI_LIGHTGRAY)) << "the selection stays on More";
}

TEST_F(HiiBrowserTest, TheEndOfTheInputEndsTheBrowser) {
  TEST_DRIVER &Driver = AddDriver(SamplePackageList(0));
  // The change is made but never confirmed. Running out of input must count as neither a yes nor a
  // save.
  EXPECT_EQ(Show(Driver, {Space}, true), EFI_DEVICE_ERROR);
  EXPECT_EQ(Driver.Storage[OffEnabled], 0);
  EXPECT_TRUE(Routing.Routed.empty());
}

TEST_F(HiiBrowserTest, AFailedSaveIsSaidAndTheFormStays) {
  TEST_DRIVER &Driver = AddDriver(SamplePackageList(0));
  Driver.RouteStatus = EFI_DEVICE_ERROR;
  // The 'y' tries the save and the driver refuses it. The next Space dismisses the message, and
  // Escape asks again because the change is still pending; 'n' then leaves without it.
  EXPECT_EQ(Show(Driver, {Space, Escape, Char(u'y'), Space, Escape, Char(u'n')}, false), EFI_SUCCESS);
  EXPECT_EQ(HostedConsolePendingKeys(), 0u);
  // Only the 'y' reached the driver; discarding routes nothing.
  EXPECT_EQ(Routing.Routed.size(), 1u);
  EXPECT_EQ(Driver.Storage[OffEnabled], 0);
  // Looked for in all the output, since the message is long gone from the last screen by the time
  // the browser has left.
  EXPECT_NE(HostedConsoleUtf8().find("The changes could not be saved (Device Error)."), std::string::npos);
}

//
// Callbacks.
//
struct CALLBACK_CASE {
  const char *Name;
  EFI_STATUS Changing;
  bool ChangingReplaces; // CHANGING answers success with the value set back to off
  EFI_STATUS Changed;
  const char *Shown;
  // 0 where CHANGING refuses: a change that never took place is not announced as done.
  size_t ChangedCalls;
};

class HiiBrowserCallbackTest : public HiiBrowserTest, public ::testing::WithParamInterface<CALLBACK_CASE> {};

TEST_P(HiiBrowserCallbackTest, TheDriversAnswersDecideTheValue) {
  const CALLBACK_CASE &Case = GetParam();
  TEST_DRIVER &Driver = AddDriver(SamplePackageList());
  Driver.OnCallback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question, UINT8, EFI_IFR_TYPE_VALUE *Value,
                          EFI_BROWSER_ACTION_REQUEST *) -> EFI_STATUS {
    if (Question != QEnabled) {
      return EFI_UNSUPPORTED;
    }
    if (Action == EFI_BROWSER_ACTION_CHANGING) {
      // Also done in the case that then answers EFI_UNSUPPORTED, which checks that the browser
      // ignores a replaced value unless the answer is success.
      if (Case.ChangingReplaces) {
        Value->b = FALSE;
      }
      return Case.Changing;
    }
    return Action == EFI_BROWSER_ACTION_CHANGED ? Case.Changed : EFI_UNSUPPORTED;
  };
  // The input ends straight after the toggle, so the last screen shows the value the answers led
  // to, before a save comes into it.
  EXPECT_EQ(Show(Driver, {Space}, true), EFI_DEVICE_ERROR);
  EXPECT_EQ(LastScreen().Row(3), std::string("   Enabled                              ") + Case.Shown);
  std::vector<CALLBACK_CALL> Changing = Driver.CallsOf(EFI_BROWSER_ACTION_CHANGING);
  ASSERT_EQ(Changing.size(), 1u);
  EXPECT_EQ(Changing[0].Question, QEnabled);
  EXPECT_EQ(Changing[0].Type, EFI_IFR_TYPE_BOOLEAN);
  // What the browser offers is the new value, on, while storage still holds off. This holds for
  // the replacing case too, so the driver's record has to be made before OnCallback alters the
  // value.
  EXPECT_EQ(Changing[0].Value.b, TRUE);
  EXPECT_EQ(Driver.CallsOf(EFI_BROWSER_ACTION_CHANGED).size(), Case.ChangedCalls);
}

// Read together: an error from CHANGING other than EFI_UNSUPPORTED stops the change, and such an
// error from CHANGED takes it back after the fact. EFI_UNSUPPORTED from either lets the toggled
// value stand. A value replaced in CHANGING is still followed by CHANGED.
INSTANTIATE_TEST_SUITE_P(
    Answers, HiiBrowserCallbackTest,
    ::testing::Values(CALLBACK_CASE{"BothSucceed", EFI_SUCCESS, false, EFI_SUCCESS, "[X]", 1},
                      CALLBACK_CASE{"ChangingReplacesTheValue", EFI_SUCCESS, true, EFI_SUCCESS, "[ ]", 1},
                      CALLBACK_CASE{"ChangingUnsupported", EFI_UNSUPPORTED, true, EFI_SUCCESS, "[X]", 1},
                      CALLBACK_CASE{"ChangingRefuses", EFI_INVALID_PARAMETER, false, EFI_SUCCESS, "[ ]", 0},
                      CALLBACK_CASE{"ChangedRefuses", EFI_SUCCESS, false, EFI_INVALID_PARAMETER, "[ ]", 1},
                      CALLBACK_CASE{"ChangedFails", EFI_SUCCESS, false, EFI_DEVICE_ERROR, "[ ]", 1},
                      CALLBACK_CASE{"ChangedUnsupported", EFI_SUCCESS, false, EFI_UNSUPPORTED, "[X]", 1}),
    [](const ::testing::TestParamInfo<CALLBACK_CASE> &Info) { return std::string(Info.param.Name); });

TEST_F(HiiBrowserTest, CallbacksSeeTheFormOpenAndCloseAndTheValuesInOrder) {
  TEST_DRIVER &Driver = AddDriver(SamplePackageList());
  EXPECT_EQ(Show(Driver, Keys({{Space}, SaveAndLeave}), false), EFI_SUCCESS);
  std::vector<std::pair<EFI_BROWSER_ACTION, EFI_QUESTION_ID>> Seen;
  for (const CALLBACK_CALL &Call : Driver.Calls) {
    // The form's other questions get open and close calls as well, so only Enabled's are kept to
    // give one plain sequence.
    if (Call.Question == QEnabled) {
      Seen.emplace_back(Call.Action, Call.Question);
    }
  }
  std::vector<std::pair<EFI_BROWSER_ACTION, EFI_QUESTION_ID>> Expected = {
      {EFI_BROWSER_ACTION_FORM_OPEN, QEnabled},
      {EFI_BROWSER_ACTION_CHANGING, QEnabled},
      {EFI_BROWSER_ACTION_CHANGED, QEnabled},
      {EFI_BROWSER_ACTION_SUBMITTED, QEnabled},
      {EFI_BROWSER_ACTION_FORM_CLOSE, QEnabled}};
  // Compared as a whole, so an additional call, a missing one or a different order fails.
  // SUBMITTED has to come after CHANGED and before the form closes.
  EXPECT_EQ(Seen, Expected);
  // Questions of the other form only hear of it while it is open.
  EXPECT_TRUE(Driver.CallsOf(EFI_BROWSER_ACTION_FORM_OPEN).size() > 0);
  for (const CALLBACK_CALL &Call : Driver.CallsOf(EFI_BROWSER_ACTION_FORM_OPEN)) {
    EXPECT_NE(Call.Question, QDeep);
  }
  EXPECT_EQ(Driver.Storage[OffEnabled], 1);
}

TEST_F(HiiBrowserTest, AStringReachesTheDriverByStringIdAndMayComeBackChanged) {
  TEST_DRIVER &Driver = AddDriver(SamplePackageList());
  std::u16string Seen;
  Driver.OnCallback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                          EFI_BROWSER_ACTION_REQUEST *) -> EFI_STATUS {
    if (Question != QName || Action != EFI_BROWSER_ACTION_CHANGING) {
      return EFI_UNSUPPORTED;
    }
    EXPECT_EQ(Type, EFI_IFR_TYPE_STRING);
    // Value carries a string id, not the text. HiiGetString fetches the text from the driver's own
    // package list into a new buffer, which is freed below once it has been copied.
    EFI_STRING Text = HiiGetString(Driver.HiiHandle, Value->string, nullptr);
    EXPECT_NE(Text, nullptr);
    // EXPECT doesn't stop the callback, so a null text has to be turned away before it is copied.
    if (Text == nullptr) {
      return EFI_DEVICE_ERROR;
    }
    Seen = Text;
    FreePool(Text);
    // Id 0 asks HiiSetString to make a new string and return its id. Handing that id back with
    // success replaces what the user typed.
    Value->string = HiiSetString(Driver.HiiHandle, 0, const_cast<CHAR16 *>(u"ABC"), nullptr);
    return EFI_SUCCESS;
  };
  EXPECT_EQ(Show(Driver, Keys({Repeat(Down, 3), {Enter}, Typed(u"abc"), {Enter}, SaveAndLeave}), false), EFI_SUCCESS);
  EXPECT_EQ(Seen, u"abc");
  BYTES Expected(STORE_SIZE, 0);
  // Storage must hold the characters of the replacement, 41 00 42 00 43 00 from offset 4, and not
  // the string's id.
  BYTES Name = Utf16(u"ABC");
  std::copy(Name.begin(), Name.end(), Expected.begin() + OffName);
  EXPECT_EQ(Hex(Driver.Storage), Hex(Expected));
}

//
// Action requests: the Apply action's CHANGED answers with a request after Enabled was turned on; what is left
// of the keys shows whether the browser stayed.
//
struct REQUEST_CASE {
  const char *Name;
  EFI_BROWSER_ACTION_REQUEST Request;
  bool Saved;
  // Counted from the two keys after Enter, Escape and 'n'. 2 left means the browser ended at the
  // request. 1 means it stayed and Escape left without a question, nothing being unsaved. 0 means
  // it stayed with the change pending, so that 'n' was needed to answer.
  UINTN KeysLeft;
  EFI_BROWSER_ACTION_REQUEST Returned;
};

class HiiBrowserRequestTest : public HiiBrowserTest, public ::testing::WithParamInterface<REQUEST_CASE> {};

TEST_P(HiiBrowserRequestTest, TheBrowserDoesWhatTheDriverAsks) {
  const REQUEST_CASE &Case = GetParam();
  // Without callbacks on the stored questions, only Apply can put a request to the browser.
  TEST_DRIVER &Driver = AddDriver(SamplePackageList(0));
  Driver.OnCallback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question, UINT8, EFI_IFR_TYPE_VALUE *,
                          EFI_BROWSER_ACTION_REQUEST *Request) -> EFI_STATUS {
    if (Question == QApply && Action == EFI_BROWSER_ACTION_CHANGED) {
      *Request = Case.Request;
      return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
  };
  // A value that is none of the requests in the table, so the check below fails if SendForm
  // doesn't write its answer.
  EFI_BROWSER_ACTION_REQUEST Returned = 0xFF;
  // Turning Enabled on brings in Verbose and Locked, so Apply is seven Downs away instead of five.
  EXPECT_EQ(Show(Driver, Keys({{Space}, Repeat(Down, 7), {Enter, Escape, Char(u'n')}}), false, &Returned),
            EFI_SUCCESS);
  EXPECT_EQ(Driver.Storage[OffEnabled], Case.Saved ? 1 : 0);
  EXPECT_EQ(HostedConsolePendingKeys(), Case.KeysLeft);
  EXPECT_EQ(Returned, Case.Returned);
  // Takes out the keys that an early exit left behind, so that they can't reach a later test.
  while (HostedConsolePendingKeys() > 0) {
    EFI_INPUT_KEY Key;
    St->ConIn->ReadKeyStroke(St->ConIn, &Key);
  }
}

// The requests for the whole browser (submit, exit, reset) are passed on to SendForm's caller, and
// a reset is only reported there. The form-level ones are carried out by the browser and come back
// as none. Apply and discard keep the form open, and both leave nothing unsaved.
INSTANTIATE_TEST_SUITE_P(
    Requests, HiiBrowserRequestTest,
    ::testing::Values(
        REQUEST_CASE{"None", EFI_BROWSER_ACTION_REQUEST_NONE, false, 0, EFI_BROWSER_ACTION_REQUEST_NONE},
        REQUEST_CASE{"Submit", EFI_BROWSER_ACTION_REQUEST_SUBMIT, true, 2, EFI_BROWSER_ACTION_REQUEST_SUBMIT},
        REQUEST_CASE{"Exit", EFI_BROWSER_ACTION_REQUEST_EXIT, false, 2, EFI_BROWSER_ACTION_REQUEST_EXIT},
        REQUEST_CASE{"Reset", EFI_BROWSER_ACTION_REQUEST_RESET, false, 2, EFI_BROWSER_ACTION_REQUEST_RESET},
        REQUEST_CASE{"FormSubmitExit", EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT, true, 2,
                     EFI_BROWSER_ACTION_REQUEST_NONE},
        REQUEST_CASE{"FormDiscardExit", EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT, false, 2,
                     EFI_BROWSER_ACTION_REQUEST_NONE},
        REQUEST_CASE{"FormApply", EFI_BROWSER_ACTION_REQUEST_FORM_APPLY, true, 1, EFI_BROWSER_ACTION_REQUEST_NONE},
        REQUEST_CASE{"FormDiscard", EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD, false, 1,
                     EFI_BROWSER_ACTION_REQUEST_NONE}),
    [](const ::testing::TestParamInfo<REQUEST_CASE> &Info) { return std::string(Info.param.Name); });

//
// BrowserCallback.
//
TEST_F(HiiBrowserTest, BrowserCallbackHandsOutAndTakesTheCopy) {
  TEST_DRIVER &Driver = AddDriver(SamplePackageList());
  UINTN Size = 0;
  // BrowserCallback works on the form set being shown, so outside SendForm there is nothing to
  // hand out.
  EXPECT_EQ(Browser->BrowserCallback(Browser, &Size, nullptr, TRUE, nullptr, nullptr), EFI_NOT_FOUND)
      << "no form set on show";
  std::string Retrieved;
  EFI_STATUS WrongName = EFI_SUCCESS;
  EFI_STATUS TooSmall = EFI_SUCCESS;
  UINTN Needed = 0;
  Driver.OnCallback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question, UINT8, EFI_IFR_TYPE_VALUE *,
                          EFI_BROWSER_ACTION_REQUEST *) -> EFI_STATUS {
    // At CHANGED the browser's copy already holds the new value of Enabled while the form is still
    // up, which is when a driver can ask for it.
    if (Question != QEnabled || Action != EFI_BROWSER_ACTION_CHANGED) {
      return EFI_UNSUPPORTED;
    }
    // The size in bytes of the two characters in Small. The call fails and puts the size it needs
    // into Needed, which then sizes the real buffer.
    Needed = 4;
    CHAR16 Small[2];
    TooSmall = Browser->BrowserCallback(Browser, &Needed, Small, TRUE, &VarstoreGuid, u"TestData");
    std::vector<CHAR16> Buffer(Needed / sizeof(CHAR16));
    // The size goes in and out by pointer, so each call gets its own copy and Needed keeps the
    // first answer for the check at the end.
    UINTN BufferSize = Needed;
    EXPECT_EQ(Browser->BrowserCallback(Browser, &BufferSize, Buffer.data(), TRUE, nullptr, nullptr), EFI_SUCCESS);
    Retrieved = TEST_ROUTING::Narrow(Buffer.data());
    UINTN Other = Needed;
    // The right GUID with a wrong name must not match: both identify the storage.
    WrongName = Browser->BrowserCallback(Browser, &Other, Buffer.data(), TRUE, &VarstoreGuid, u"Other");
    // The driver sets Mode to Gamma in the browser's copy, with and without the header.
    std::u16string Values = u"&OFFSET=0003&WIDTH=0001&VALUE=02";
    // Sizes are in bytes and include the terminator: 32 characters here, so 33 * 2 = 66.
    UINTN ValuesSize = (Values.size() + 1) * sizeof(CHAR16);
    EXPECT_EQ(Browser->BrowserCallback(Browser, &ValuesSize, const_cast<CHAR16 *>(Values.c_str()), FALSE,
                                       &VarstoreGuid, u"TestData"),
              EFI_SUCCESS);
    // Sets Count, at offset 2, to 5. The header inside the string says which storage is meant, so
    // no GUID or name is passed along.
    std::u16string Whole = HostedUtf8ToUcs2(ConfigHeader(VarstoreGuid, "TestData", Driver.Path) +
                                            "&OFFSET=0002&WIDTH=0001&VALUE=05");
    UINTN WholeSize = (Whole.size() + 1) * sizeof(CHAR16);
    EXPECT_EQ(Browser->BrowserCallback(Browser, &WholeSize, const_cast<CHAR16 *>(Whole.c_str()), FALSE, nullptr,
                                       nullptr),
              EFI_SUCCESS);
    // 0x40 is 64, the first offset past the end of the store.
    std::u16string Bad = u"OFFSET=0040&WIDTH=0001&VALUE=01";
    UINTN BadSize = (Bad.size() + 1) * sizeof(CHAR16);
    EXPECT_TRUE(EFI_ERROR(Browser->BrowserCallback(Browser, &BadSize, const_cast<CHAR16 *>(Bad.c_str()), FALSE,
                                                   nullptr, nullptr)))
        << "beyond the varstore";
    return EFI_SUCCESS;
  };
  EXPECT_EQ(Show(Driver, {Space}, true), EFI_DEVICE_ERROR);
  BYTES Copy(STORE_SIZE, 0);
  // Only Enabled, since the copy was taken before the callback set Mode and Count.
  Copy[OffEnabled] = 1;
  // No routing information, and VALUE as the configuration-string syntax has it: the number the bytes make read
  // little-endian, most significant digit first.
  std::string Expected = "OFFSET=0000&WIDTH=0040&VALUE=" + Hex(BYTES(Copy.rbegin(), Copy.rend()));
  EXPECT_EQ(TooSmall, EFI_BUFFER_TOO_SMALL);
  // 29 characters up to "VALUE=", 128 digits and the terminator make 158 characters, or 316 bytes.
  EXPECT_EQ(Needed, (Expected.size() + 1) * sizeof(CHAR16));
  EXPECT_EQ(Retrieved, Expected);
  EXPECT_EQ(WrongName, EFI_NOT_FOUND);
  SCREEN Screen = LastScreen();
  // The values the driver set show up on the form without a key being pressed for them. Count is
  // on row 5 because Verbose is now shown above it.
  EXPECT_EQ(Screen.Row(5), "   Count                                [5]") << Screen.Dump();
  EXPECT_EQ(Screen.Row(6), "   Mode                                 [Gamma]");
}

//
// The setup command.
//
class HiiBrowserSetupTest : public HiiBrowserTest {
protected:
  // Adds a form set with a single checkbox at offset 0, using the same varstore GUID and name as
  // the sample, so a save sent to the wrong driver would show in the sample's store. Called after
  // the sample is added, which makes this one Drivers[1].
  void AddSecond() {
    STRINGS S;
    UINT16 Title = S.Add(u"Network Settings");
    UINT16 Help = S.Add(u"Addresses and such.");
    UINT16 Form1 = S.Add(u"Network");
    UINT16 Dhcp = S.Add(u"Use DHCP");
    BYTES Ifr = FormSet(OtherFormSetGuid, Title, Help,
                        Varstore(1, VarstoreGuid, STORE_SIZE, "TestData") +
                            Form(1, Form1, Checkbox(Dhcp, 0, 1, 1, 0)));
    AddDriver(PackageList(OtherListGuid, {StringPackage(S), FormPackage(Ifr)}), 2);
  }
};

TEST_F(HiiBrowserSetupTest, TheMenuListsEveryFormSet) {
  AddDriver(SamplePackageList(0));
  AddSecond();
  // The menu waits for a key as a form does, so the ended input stops it with its first screen
  // still up.
  HostedConsoleEndInput(TRUE);
  bool Exit = false;
  EXPECT_EQ(HostedShellRunLine("setup", &Exit), EFI_DEVICE_ERROR);
  SCREEN Screen = LastScreen();
  SCOPED_TRACE(Screen.Dump());
  EXPECT_TRUE(Screen.Row(0).find("Setup") != std::string::npos);
  // Listed in the order they were added, the first one selected and its help text at the bottom.
  EXPECT_EQ(Screen.Row(2), " Test Setup");
  EXPECT_EQ(Screen.Attribute(1, 2), EFI_TEXT_ATTR(EFI_BLACK, EFI_LIGHTGRAY));
  EXPECT_EQ(Screen.Row(3), " Network Settings");
  EXPECT_EQ(Screen.Row(22), "  The tests' form set.");
}

TEST_F(HiiBrowserSetupTest, EnterOpensAFormSetAndEscComesBack) {
  TEST_DRIVER &First = AddDriver(SamplePackageList(0));
  AddSecond();
  bool Exit = false;
  // Down and Enter open the second form set and Space turns its checkbox on. Escape and 'y' save
  // and return to the menu, not to the shell; the last Escape leaves the menu.
  PushKeys({Down, Enter, Space, Escape, Char(u'y'), Escape});
  EXPECT_EQ(HostedShellRunLine("setup", &Exit), EFI_SUCCESS);
  EXPECT_EQ(HostedConsolePendingKeys(), 0u);
  EXPECT_EQ(Drivers[1]->Storage[0], 1) << "the second form set's checkbox";
  // Same offset, GUID and name as the byte that was saved, but in the other driver's store.
  EXPECT_EQ(First.Storage[0], 0);

  PushKeys({Down, Enter});
  HostedConsoleEndInput(TRUE);
  HostedConsoleClear();
  EXPECT_EQ(HostedShellRunLine("setup", &Exit), EFI_DEVICE_ERROR);
  // Row 0 is the form's title. Searching the whole screen would prove nothing, as the menu lists
  // "Network Settings" too.
  EXPECT_TRUE(LastScreen().Row(0).find("Network") != std::string::npos) << LastScreen().Dump();
}

TEST_F(HiiBrowserSetupTest, SetupNameOpensTheFormSetOfThatTitle) {
  AddDriver(SamplePackageList(0));
  AddSecond();
  bool Exit = false;
  HostedConsoleEndInput(TRUE);
  // The quotes keep the two words together as one argument, and the different case shows that
  // titles are matched without regard to it.
  EXPECT_EQ(HostedShellRunLine("setup \"network SETTINGS\"", &Exit), EFI_DEVICE_ERROR);
  EXPECT_EQ(LastScreen().Row(2), "   Use DHCP                             [ ]") << LastScreen().Dump();

  // A title that matches nothing is EFI_NOT_FOUND and is named in the message; more than one
  // argument, below, is a mistake in the command line itself.
  EXPECT_EQ(HostedShellRunLine("setup Nothing", &Exit), EFI_NOT_FOUND);
  EXPECT_NE(HostedUcs2ToUtf8(HostedErrorText()).find("setup: no form set is titled 'Nothing'"), std::string::npos);
  EXPECT_EQ(HostedShellRunLine("setup a b", &Exit), EFI_INVALID_PARAMETER);
}

TEST_F(HiiBrowserSetupTest, WithoutFormsSetupSaysSo) {
  bool Exit = false;
  // No driver was added, so the command has to report that and end by itself; no keys are queued
  // and the input isn't ended either.
  EXPECT_EQ(HostedShellRunLine("setup", &Exit), EFI_NOT_FOUND);
  EXPECT_NE(HostedUcs2ToUtf8(HostedErrorText()).find("setup: there are no forms"), std::string::npos);
}

TEST_F(HiiBrowserSetupTest, HelpDescribesSetup) {
  bool Exit = false;
  // Leaves only the output of the help command to be searched.
  HostedConsoleClear();
  EXPECT_EQ(HostedShellRunLine("help setup", &Exit), EFI_SUCCESS);
  std::string Text = HostedConsoleUtf8();
  EXPECT_NE(Text.find("setup NAME"), std::string::npos) << Text;
  EXPECT_NE(Text.find("open the form set titled NAME"), std::string::npos);
}

} // namespace
