// The serial console over a fake port: what programs write becomes the terminal's bytes, and what the terminal
// sends becomes keys.
#include "CoreFixture.h"
#include "SerialConsole.h"

#include <Library/BaseLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// A fake port joins the console to two buffers: Send queues bytes in gLine for the console to
// read, and what it writes collects in gTerminal. SetUp empties both, installs the console and
// picks up its protocols from the system table and the handle; TearDown uninstalls it and checks
// that the old consoles are back. Output tests clear gTerminal before a call and compare the exact
// bytes after it, and input tests send bytes and read keys. Cursor, attribute and decoder state
// live on between the cases of a table, so their order can matter.
std::deque<UINT8> gLine;  // bytes the terminal has sent, not yet read
std::string gTerminal;    // bytes the console wrote

// Answers at once either way: FALSE means that nothing has arrived, which is how the console sees
// a quiet line.
BOOLEAN FakeRead(UINT8 *Byte) {
  if (gLine.empty()) {
    return FALSE;
  }
  *Byte = gLine.front();
  gLine.pop_front();
  return TRUE;
}
VOID FakeWrite(UINT8 Byte) { gTerminal.push_back(static_cast<char>(Byte)); }

// The port stays at namespace scope so that it outlives every installed console.
const SERIAL_CONSOLE_PORT kPort = {FakeRead, FakeWrite};

// Bytes are appended behind whatever is still unread, and nothing is decoded here; that happens
// when a key is read or the console polls.
void Send(const std::string &Bytes) { gLine.insert(gLine.end(), Bytes.begin(), Bytes.end()); }

class SerialConsoleTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // The buffers are globals and would otherwise carry bytes from one test into the next.
    gLine.clear();
    gTerminal.clear();
    // The old pointers must be saved before the install replaces them; TearDown compares against
    // them.
    OriginalOut = St->ConOut;
    OriginalIn = St->ConIn;
    ASSERT_EQ(SerialConsoleInstall(&kPort, &Handle), EFI_SUCCESS);
    // Taken from the system table rather than the handle, so the tests use the console the way a
    // program would.
    Out = St->ConOut;
    In = St->ConIn;
    ASSERT_EQ(Bs->HandleProtocol(Handle, &gEfiSimpleTextInputExProtocolGuid, reinterpret_cast<VOID **>(&InEx)),
              EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(SerialConsoleUninstall(), EFI_SUCCESS);
    EXPECT_EQ(St->ConOut, OriginalOut);
    EXPECT_EQ(St->ConIn, OriginalIn);
    CoreFixture::TearDown();
  }

  // Every key the console has for us now.
  std::vector<EFI_INPUT_KEY> Keys() {
    std::vector<EFI_INPUT_KEY> Result;
    EFI_INPUT_KEY Key;
    // Reading stops at the first status other than success. An escape byte still waiting for its
    // sequence gives no key yet and therefore ends the list as well.
    while (In->ReadKeyStroke(In, &Key) == EFI_SUCCESS) {
      Result.push_back(Key);
    }
    return Result;
  }

  EFI_HANDLE Handle = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = nullptr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = nullptr;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InEx = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *OriginalOut = nullptr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *OriginalIn = nullptr;
};

TEST_F(SerialConsoleTest, SitsOnAUartHandleAsEveryConsoleOfTheSystemTable) {
  EXPECT_EQ(St->ConsoleOutHandle, Handle);
  EXPECT_EQ(St->ConsoleInHandle, Handle);
  EXPECT_EQ(St->StandardErrorHandle, Handle);
  EXPECT_EQ(St->StdErr, Out);
  UINT32 Crc = St->Hdr.CRC32, Computed = 0;
  // The checksum of a UEFI table is computed with its own field set to zero, so the field is
  // cleared for the calculation and put back afterwards. A match shows that the install renewed it
  // after changing the console pointers.
  St->Hdr.CRC32 = 0;
  Bs->CalculateCrc32(St, St->Hdr.HeaderSize, &Computed);
  St->Hdr.CRC32 = Crc;
  EXPECT_EQ(Computed, Crc);

  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)), EFI_SUCCESS);
  CHAR16 *Text = ConvertDevicePathToText(Path, FALSE, FALSE);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"VenHw(6B2F4C1E-0A7D-4E52-9C33-58E107B42D90)/Uart(115200,8,N,1)/VenVt100()");
  FreePool(Text);
  // A second install is refused while the first is active; the fixture's console stays in place
  // and TearDown can still remove it.
  EXPECT_EQ(SerialConsoleInstall(&kPort, nullptr), EFI_ALREADY_STARTED);
}

TEST_F(SerialConsoleTest, WritesUtf8AndFollowsTheCursor) {
  const struct {
    std::u16string Text;
    std::string Bytes;
    EFI_STATUS Status;
    // Where the cursor must stand afterwards, counted from 0,0. A line feed alone keeps the
    // column, so "no CR\n" ends at 5,1. In "ab\bc" the column goes 1, 2, 1, 2.
    INT32 Column, Row;
  } Cases[] = {
      {u"Boot\r\n", "Boot\r\n", EFI_SUCCESS, 0, 1},
      {u"no CR\n", "no CR\n", EFI_SUCCESS, 5, 1},
      {u"caf\u00e9 \u20ac \u2500", "caf\xc3\xa9 \xe2\x82\xac \xe2\x94\x80", EFI_SUCCESS, 8, 0},
      {u"ab\bc", "ab\bc", EFI_SUCCESS, 2, 0},
      {std::u16string(u"x") + char16_t(0xD800) + u"y", "x\xef\xbf\xbdy", EFI_WARN_UNKNOWN_GLYPH, 3, 0},
      {std::u16string(81, u'-'), std::string(81, '-'), EFI_SUCCESS, 1, 1},
      {u"\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n", std::string(30, '\n'), EFI_SUCCESS, 0, 24},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(testing::PrintToString(Case.Bytes));
    // Each case starts at the top left, because the expected positions count from there.
    ASSERT_EQ(Out->SetCursorPosition(Out, 0, 0), EFI_SUCCESS);
    // Drops the positioning sequence just written, so that only the text's own bytes are compared.
    gTerminal.clear();
    // OutputString takes a pointer to non-const text, so the constant case needs a copy that can
    // be changed.
    std::u16string Text = Case.Text;
    // A lone surrogate does not stop the output: it goes out as the three bytes of U+FFFD, the y
    // after it still follows, and the status is only a warning.
    EXPECT_EQ(Out->OutputString(Out, Text.data()), Case.Status);
    EXPECT_EQ(gTerminal, Case.Bytes);
    // Columns count characters and not bytes: the accented line is 13 bytes but moves the cursor 8
    // columns. With 80 columns, 81 dashes wrap to column 1 of row 1 without any added line break
    // in the bytes.
    EXPECT_EQ(Out->Mode->CursorColumn, Case.Column);
    // The row stops at the last line, so 30 line feeds end in row 24 while all 30 bytes are still
    // sent.
    EXPECT_EQ(Out->Mode->CursorRow, Case.Row);
  }
  std::u16string Good = u"\u00e9\u2588", Bad = std::u16string(u"a") + char16_t(0xDC00);
  EXPECT_EQ(Out->TestString(Out, Good.data()), EFI_SUCCESS);
  // TestString is stricter than OutputString: text that would print with a replacement character
  // counts as unsupported.
  EXPECT_EQ(Out->TestString(Out, Bad.data()), EFI_UNSUPPORTED);
}

TEST_F(SerialConsoleTest, ModesColoursAndCursorBecomeAnsiSequences) {
  UINTN Columns = 0, Rows = 0;
  // MaxMode is a count, so 1 means that mode 0 is the only one and mode 1 is already out of range.
  EXPECT_EQ(Out->Mode->MaxMode, 1);
  EXPECT_EQ(Out->QueryMode(Out, 0, &Columns, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Columns, 80u);
  EXPECT_EQ(Rows, 25u);
  EXPECT_EQ(Out->QueryMode(Out, 1, &Columns, &Rows), EFI_UNSUPPORTED);
  EXPECT_EQ(Out->SetMode(Out, 1), EFI_UNSUPPORTED);

  using CALL = std::function<EFI_STATUS()>;
  const struct {
    const char *What;
    // The call is stored and runs only in the loop below, after gTerminal has been cleared for its
    // case.
    CALL Call;
    EFI_STATUS Status;
    // Colours are renumbered on the way: blue is 1 in UEFI but 4 in ANSI, so a blue background
    // becomes 44. Yellow is a bright colour and becomes 1;33. Cursor positions change from column,
    // row counted from 0 to row;column counted from 1, so 5,2 is sent as 3;6.
    std::string Bytes;
  } Cases[] = {
      {"yellow on blue", [&] { return Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)); }, EFI_SUCCESS,
       "\x1b[0;1;33;44m"},
      {"light gray on black", [&] { return Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK)); },
       EFI_SUCCESS, "\x1b[0;37;40m"},
      {"cyan on red", [&] { return Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_CYAN, EFI_RED)); }, EFI_SUCCESS,
       "\x1b[0;36;41m"},
      {"attribute out of range", [&] { return Out->SetAttribute(Out, 0x80); }, EFI_UNSUPPORTED, ""},
      {"cursor to 5,2", [&] { return Out->SetCursorPosition(Out, 5, 2); }, EFI_SUCCESS, "\x1b[3;6H"},
      {"cursor to 79,24", [&] { return Out->SetCursorPosition(Out, 79, 24); }, EFI_SUCCESS, "\x1b[25;80H"},
      {"cursor past the last column", [&] { return Out->SetCursorPosition(Out, 80, 0); }, EFI_UNSUPPORTED, ""},
      {"cursor past the last row", [&] { return Out->SetCursorPosition(Out, 0, 25); }, EFI_UNSUPPORTED, ""},
      {"hide the cursor", [&] { return Out->EnableCursor(Out, FALSE); }, EFI_SUCCESS, "\x1b[?25l"},
      {"show the cursor", [&] { return Out->EnableCursor(Out, TRUE); }, EFI_SUCCESS, "\x1b[?25h"},
      {"clear", [&] { return Out->ClearScreen(Out); }, EFI_SUCCESS, "\x1b[2J\x1b[H"},
      {"mode 0", [&] { return Out->SetMode(Out, 0); }, EFI_SUCCESS, "\x1b[2J\x1b[H"},
      {"reset", [&] { return Out->Reset(Out, FALSE); }, EFI_SUCCESS, "\x1b[0;37;40m\x1b[?25h\x1b[2J\x1b[H"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.What);
    gTerminal.clear();
    EXPECT_EQ(Case.Call(), Case.Status);
    // A refused call must write nothing at all, so its expected text is empty.
    EXPECT_EQ(gTerminal, Case.Bytes);
  }
  // What the calls left: the cursor home after the reset, the attribute and the visibility recorded.
  EXPECT_EQ(Out->Mode->CursorColumn, 0);
  EXPECT_EQ(Out->Mode->CursorRow, 0);
  EXPECT_EQ(Out->Mode->Attribute, static_cast<INT32>(EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK)));
  EXPECT_TRUE(Out->Mode->CursorVisible);
  // Values other than zero show that the mode follows the call and does not merely keep what the
  // reset left.
  ASSERT_EQ(Out->SetCursorPosition(Out, 7, 3), EFI_SUCCESS);
  ASSERT_EQ(Out->EnableCursor(Out, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Out->Mode->CursorColumn, 7);
  EXPECT_EQ(Out->Mode->CursorRow, 3);
  EXPECT_FALSE(Out->Mode->CursorVisible);
}

// Stands in for EFI_INPUT_KEY in the comparisons, since that plain C structure has neither an
// equality operator nor a way to print itself.
struct KEY {
  UINT16 Scan;
  CHAR16 Char;
  bool operator==(const KEY &Other) const { return Scan == Other.Scan && Char == Other.Char; }
};
// The character is printed as a number so that control characters and U+FFFD can be told apart in
// a failure message.
std::ostream &operator<<(std::ostream &Stream, const KEY &Key) {
  return Stream << "{" << Key.Scan << "," << static_cast<unsigned>(Key.Char) << "}";
}

TEST_F(SerialConsoleTest, DecodesUtf8AndTerminalSequencesIntoKeys) {
  const struct {
    std::string Bytes;
    std::vector<KEY> Keys;
  } Cases[] = {
      {"a1 ~", {{0, u'a'}, {0, u'1'}, {0, u' '}, {0, u'~'}}},
      {"\r\t\x03", {{0, CHAR_CARRIAGE_RETURN}, {0, CHAR_TAB}, {0, 0x03}}},
      {"\x7f\x08", {{0, CHAR_BACKSPACE}, {0, CHAR_BACKSPACE}}},
      {"\xc3\xa9\xe2\x82\xac", {{0, 0xE9}, {0, 0x20AC}}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {{SCAN_UP, 0}, {SCAN_DOWN, 0}, {SCAN_RIGHT, 0}, {SCAN_LEFT, 0}}},
      {"\x1b[H\x1b[F\x1bOH\x1bOF", {{SCAN_HOME, 0}, {SCAN_END, 0}, {SCAN_HOME, 0}, {SCAN_END, 0}}},
      {"\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~",
       {{SCAN_HOME, 0}, {SCAN_INSERT, 0}, {SCAN_DELETE, 0}, {SCAN_END, 0}, {SCAN_PAGE_UP, 0}, {SCAN_PAGE_DOWN, 0}}},
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", {{SCAN_F1, 0}, {SCAN_F2, 0}, {SCAN_F3, 0}, {SCAN_F4, 0}}},
      {"\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~",
       {{SCAN_F1, 0}, {SCAN_F5, 0}, {SCAN_F6, 0}, {SCAN_F10, 0}, {SCAN_F11, 0}, {SCAN_F12, 0}}},
      // Modifiers do not change the key.
      {"\x1b[1;5C\x1b[3;2~", {{SCAN_RIGHT, 0}, {SCAN_DELETE, 0}}},
      // Sequences we do not know vanish whole; the keys around them stay.
      {"x\x1b[Zy\x1b[99~z\x1b[?1;2c", {{0, u'x'}, {0, u'y'}, {0, u'z'}}},
      // ESC before a plain key (Alt): the escape key, then the key.
      {"\x1b" "b", {{SCAN_ESC, 0}, {0, u'b'}}},
      // Broken UTF-8: a stray continuation, an overlong form, a surrogate, a character beyond UCS-2, a sequence
      // cut short by a plain byte.
      {"\x80", {{0, 0xFFFD}}},
      {"\xc0\xaf", {{0, 0xFFFD}, {0, 0xFFFD}}},
      {"\xe0\x80\xaf", {{0, 0xFFFD}}},
      {"\xed\xa0\x80", {{0, 0xFFFD}}},
      {"\xf0\x9f\x98\x80", {{0, 0xFFFD}}},
      {"\xe2\x82q", {{0, 0xFFFD}, {0, u'q'}}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(testing::PrintToString(Case.Bytes));
    // The whole case is on the line before the first read, so an ESC is followed at once by its
    // sequence and no waiting time comes into play.
    Send(Case.Bytes);
    std::vector<KEY> Got;
    for (const EFI_INPUT_KEY &Key : Keys()) {
      Got.push_back({Key.ScanCode, Key.UnicodeChar});
    }
    // Broken input gives one U+FFFD for each rejected piece. 0xC0 can never start a character, so
    // it and the 0xAF after it count separately, while E0 80 AF is read as one three-byte form and
    // replaced once. In E2 82 q the q ends the sequence but is kept as a key.
    EXPECT_EQ(Got, Case.Keys);
  }
}

TEST_F(SerialConsoleTest, ALoneEscapeIsTheEscapeKeyOnceTheLineIsQuiet) {
  EFI_INPUT_KEY Key;
  Send("\x1b");
  // ESC may be the key itself or the start of a sequence, so no key is reported until more bytes
  // or a quiet line decide it.
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  // The rest of a sequence that arrives within a poll period still completes it.
  ASSERT_EQ(Bs->Stall(SERIAL_CONSOLE_POLL_PERIOD / 10 / 2), EFI_SUCCESS);
  // These two bytes complete ESC [ A, so a single Up key comes out and no escape key before it.
  Send("[A");
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.ScanCode, SCAN_UP);

  Send("\x1b");
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  // The poll period is in units of 100 ns and Stall takes microseconds, hence the division by 10.
  // Three periods leave the poll timer enough time to notice the quiet line.
  ASSERT_EQ(Bs->Stall(3 * SERIAL_CONSOLE_POLL_PERIOD / 10), EFI_SUCCESS);
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.ScanCode, SCAN_ESC);
  EXPECT_EQ(Key.UnicodeChar, CHAR_NULL);
  // The escape is delivered once and leaves nothing pending.
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);

  // A sequence left unfinished is dropped, and what follows reads normally.
  Send("\x1b[1;");
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  // The wait has to come before the k: sent at once, k would be taken as the last byte of ESC [ 1
  // ; and vanish with it.
  ASSERT_EQ(Bs->Stall(3 * SERIAL_CONSOLE_POLL_PERIOD / 10), EFI_SUCCESS);
  Send("k");
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.UnicodeChar, u'k');
}

TEST_F(SerialConsoleTest, WaitForKeyAndTheExtendedProtocol) {
  EXPECT_EQ(Bs->CheckEvent(In->WaitForKey), EFI_NOT_READY);
  EXPECT_EQ(Bs->CheckEvent(InEx->WaitForKeyEx), EFI_NOT_READY);
  // A key the terminal sends while a program waits ends the wait (the poll timer finds it).
  EFI_EVENT Timer = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, TPL_APPLICATION, nullptr, nullptr, &Timer), EFI_SUCCESS);
  // A guard of ten poll periods: if the console never noticed the key, the wait would end with
  // index 0 instead of hanging the test.
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 10 * SERIAL_CONSOLE_POLL_PERIOD), EFI_SUCCESS);
  Send("\xc3\xa9");
  EFI_EVENT Events[] = {Timer, In->WaitForKey};
  // Neither event has this index, so the check below needs a value written by WaitForEvent.
  UINTN Index = 99;
  ASSERT_EQ(Bs->WaitForEvent(2, Events, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  // Waiting does not consume the key, and both protocols' events report the same one.
  EXPECT_EQ(Bs->CheckEvent(InEx->WaitForKeyEx), EFI_SUCCESS);
  EFI_KEY_DATA Data = {};
  ASSERT_EQ(InEx->ReadKeyStrokeEx(InEx, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data.Key.UnicodeChar, 0xE9);
  EXPECT_EQ(Data.KeyState.KeyShiftState, 0u);
  // One read empties the queue, although two events had announced the key.
  EXPECT_EQ(InEx->ReadKeyStrokeEx(InEx, &Data), EFI_NOT_READY);
  Bs->CloseEvent(Timer);

  // Key notifications: called for their key only, and no longer once unregistered.
  static std::vector<CHAR16> Notified;
  // The list is static because a lambda without captures is needed as a plain callback, so it has
  // to be emptied in case the test runs more than once.
  Notified.clear();
  EFI_KEY_DATA Wanted = {};
  Wanted.Key.UnicodeChar = u'q';
  VOID *Registration = nullptr;
  auto Notify = [](EFI_KEY_DATA *Key) -> EFI_STATUS {
    Notified.push_back(Key->Key.UnicodeChar);
    return EFI_SUCCESS;
  };
  ASSERT_EQ(InEx->RegisterKeyNotify(InEx, &Wanted, Notify, &Registration), EFI_SUCCESS);
  Send("aqbq");
  // A notification does not swallow its key: all four keys are still read, and the two q among
  // them are also reported.
  EXPECT_EQ(Keys().size(), 4u);
  EXPECT_EQ(Notified, (std::vector<CHAR16>{u'q', u'q'}));
  ASSERT_EQ(InEx->UnregisterKeyNotify(InEx, Registration), EFI_SUCCESS);
  // A registration is valid for one removal only.
  EXPECT_EQ(InEx->UnregisterKeyNotify(InEx, Registration), EFI_INVALID_PARAMETER);
  Send("q");
  EXPECT_EQ(Keys().size(), 1u);
  EXPECT_EQ(Notified.size(), 2u);

  // Reset drops what was typed.
  Send("zz");
  ASSERT_EQ(In->Reset(In, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Keys().empty());
  EFI_KEY_TOGGLE_STATE Toggle = EFI_TOGGLE_STATE_VALID;
  EXPECT_EQ(InEx->SetState(InEx, &Toggle), EFI_UNSUPPORTED);
}

} // namespace
