// The console's line reader over the hosted console's scripted keys: what each key does to the line and to the
// screen, and where one line ends and the next begins.
#include "CoreFixture.h"
#include "PlatformShell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr EFI_INPUT_KEY Char(CHAR16 Character) { return {SCAN_NULL, Character}; }
constexpr EFI_INPUT_KEY Scan(UINT16 Code) { return {Code, CHAR_NULL}; }
constexpr EFI_INPUT_KEY kEnter = Char(CHAR_CARRIAGE_RETURN);
constexpr EFI_INPUT_KEY kLineFeed = Char(CHAR_LINEFEED);
constexpr EFI_INPUT_KEY kBackspace = Char(CHAR_BACKSPACE);

std::vector<EFI_INPUT_KEY> Text(const std::u16string &Characters) {
  std::vector<EFI_INPUT_KEY> Keys;
  for (CHAR16 Character : Characters) {
    Keys.push_back(Char(Character));
  }
  return Keys;
}

std::vector<EFI_INPUT_KEY> operator+(std::vector<EFI_INPUT_KEY> Keys, const std::vector<EFI_INPUT_KEY> &More) {
  Keys.insert(Keys.end(), More.begin(), More.end());
  return Keys;
}

class ShellLineTest : public CoreFixture {
protected:
  // Reads as many lines as Lines expects from Keys, all with one reader.
  void ExpectLines(const std::vector<EFI_INPUT_KEY> &Keys, UINTN Capacity, const std::vector<std::u16string> &Lines,
                   const std::u16string &Screen) {
    ClearConsole();
    for (const EFI_INPUT_KEY &Key : Keys) {
      HostedConsolePushKey(Key.ScanCode, Key.UnicodeChar);
    }
    SHELL_LINE_READER Reader = {};
    for (const std::u16string &Expected : Lines) {
      std::vector<CHAR16> Line(Capacity, u'?');
      ASSERT_EQ(ShellReadLine(&Reader, Line.data(), Capacity), EFI_SUCCESS);
      EXPECT_EQ(std::u16string(Line.data()), Expected);
    }
    EXPECT_EQ(HostedConsoleText(), Screen);
    EXPECT_EQ(HostedConsolePendingKeys(), 0u);
    // Whatever the test queued and the reader left must not reach the next case.
    EFI_INPUT_KEY Key;
    while (St->ConIn->ReadKeyStroke(St->ConIn, &Key) == EFI_SUCCESS) {
    }
  }
};

TEST_F(ShellLineTest, KeysEditTheLineAndTheScreen) {
  struct CASE {
    const char *Name;
    std::vector<EFI_INPUT_KEY> Keys;
    UINTN Capacity;
    std::vector<std::u16string> Lines;
    std::u16string Screen;
  };
  const CASE Cases[] = {
      {"plain", Text(u"run a b") + std::vector{kEnter}, 64, {u"run a b"}, u"run a b\r\n"},
      {"backspace", Text(u"abx") + std::vector{kBackspace} + Text(u"c") + std::vector{kEnter}, 64, {u"abc"},
       u"abx\b \bc\r\n"},
      {"backspace on an empty line", std::vector{kBackspace} + Text(u"a") + std::vector{kEnter}, 64, {u"a"},
       u"a\r\n"},
      {"delete and DEL", Text(u"abc") + std::vector{Scan(SCAN_DELETE), Char(0x7F)} + std::vector{kEnter}, 64,
       {u"a"}, u"abc\b \b\b \b\r\n"},
      {"escape clears", Text(u"abc") + std::vector{Scan(SCAN_ESC)} + Text(u"d") + std::vector{kEnter}, 64, {u"d"},
       u"abc\b \b\b \b\b \bd\r\n"},
      {"escape on an empty line", std::vector{Scan(SCAN_ESC), kEnter}, 64, {u""}, u"\r\n"},
      {"other keys ignored",
       Text(u"a") + std::vector{Char(u'\t'), Char(0x01), Scan(SCAN_UP), Scan(SCAN_LEFT), Scan(SCAN_F1), Char(0xD800)} +
           Text(u"b") + std::vector{kEnter},
       64, {u"ab"}, u"ab\r\n"},
      {"beyond ASCII", Text(u"h\u00e9\u4e16") + std::vector{kEnter}, 64, {u"h\u00e9\u4e16"}, u"h\u00e9\u4e16\r\n"},
      {"full line drops the rest", Text(u"abcdef") + std::vector{kBackspace} + Text(u"z") + std::vector{kEnter}, 4,
       {u"abz"}, u"abc\b \bz\r\n"},
      {"line feed ends a line", Text(u"ab") + std::vector{kLineFeed}, 64, {u"ab"}, u"ab\r\n"},
      {"CR LF is one end", Text(u"ab") + std::vector{kEnter, kLineFeed} + Text(u"cd") + std::vector{kEnter}, 64,
       {u"ab", u"cd"}, u"ab\r\ncd\r\n"},
      {"LF LF is two", Text(u"ab") + std::vector{kLineFeed, kLineFeed}, 64, {u"ab", u""}, u"ab\r\n\r\n"},
      {"CR CR is two", std::vector{kEnter, kEnter}, 64, {u"", u""}, u"\r\n\r\n"},
      {"a LF later is a line", Text(u"ab") + std::vector{kEnter} + Text(u"c") + std::vector{kLineFeed}, 64,
       {u"ab", u"c"}, u"ab\r\nc\r\n"},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    ExpectLines(Case.Keys, Case.Capacity, Case.Lines, Case.Screen);
  }
}

TEST_F(ShellLineTest, BadArgumentsAreRefused) {
  SHELL_LINE_READER Reader = {};
  CHAR16 Line[4];
  EXPECT_EQ(ShellReadLine(nullptr, Line, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShellReadLine(&Reader, nullptr, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShellReadLine(&Reader, Line, 0), EFI_INVALID_PARAMETER);
}

} // namespace
