// The hosted console (see HostedConsole.h).
#include "HostedConsole.h"

#include "HostedInternal.h"

#include <Library/BaseLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/DevicePath.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

#pragma pack(push, 1)
// Gives the firmware core its text consoles inside a host process: two output protocols bound to
// stdout and stderr, and one input protocol fed from stdin or from keys a test queues. Output
// calls first update the cursor or attribute in the protocol's mode, then go either to the capture
// buffers or, as UTF-8 and ANSI escapes, to the descriptor. Terminal bytes pass through
// ReadTerminal and DecodeTerminal into a single key queue, which pushed keys share. All state sits
// in one static object. HostedConsoleInstall needs a working gBS and gST, and HostedConsoleRelease
// must come before the next install.
struct HOSTED_CONSOLE_PATH {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
// A device path is walked by node length, so the nodes must touch without padding: a 4-byte header
// and a 16-byte GUID, then the 4-byte end node.
static_assert(sizeof(HOSTED_CONSOLE_PATH) == 24);

constexpr HOSTED_CONSOLE_PATH ConsolePath(EFI_GUID Guid) {
  // Node lengths are stored as two bytes, low byte first. Both are below 256 (20 and 4), so the
  // high byte can be a constant 0.
  return {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, Guid},
          {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}}};
}

constexpr UINT32 HOSTED_TEXT_OUT_SIGNATURE = SIGNATURE_32('H', 'T', 'O', 'U');
constexpr UINTN HOSTED_DEFAULT_ATTRIBUTE = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);

// Protocol.Mode points at Mode in this same object, and callers are recognised by the address of
// Protocol, so an instance must stay where it is once InitTextOut has filled it.
struct HOSTED_TEXT_OUT {
  UINT32 Signature;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
  EFI_SIMPLE_TEXT_OUTPUT_MODE Mode;
  HOSTED_CONSOLE_PATH Path;
  EFI_HANDLE Handle;
  int Fd;       // where the text goes outside capture mode
  BOOLEAN Ansi; // that descriptor is a terminal
  std::u16string Captured;
  // Each event holds an offset into Captured, so the two must be cleared together.
  std::vector<HOSTED_CONSOLE_EVENT> Events;
};

struct HOSTED_TEXT_IN {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL Protocol;
  HOSTED_CONSOLE_PATH Path;
  EFI_HANDLE Handle;
  std::deque<EFI_INPUT_KEY> Keys;
  std::string Pending; // terminal bytes not yet decoded
  BOOLEAN Terminal;    // reads stdin
  BOOLEAN Ended;       // no key will come after the queued ones
  // TRUE only while the terminal runs with changed settings and SavedTermios holds the ones to put
  // back.
  BOOLEAN TermiosSaved;
  termios SavedTermios;
};

struct HOSTED_CONSOLE {
  BOOLEAN Installed = FALSE;
  BOOLEAN Capture = FALSE;
  HOSTED_TEXT_OUT Out = {};
  HOSTED_TEXT_OUT Err = {};
  HOSTED_TEXT_IN In = {};
};

// The object is built on first use, which comes before SetUpTerminal registers its exit handler,
// so it is still alive when that handler runs.
HOSTED_CONSOLE &Console() {
  static HOSTED_CONSOLE TheConsole;
  return TheConsole;
}

// Compares addresses only and never reads through This, so a null or foreign pointer yields
// nullptr, which the protocol functions turn into EFI_INVALID_PARAMETER.
HOSTED_TEXT_OUT *TextOutOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  HOSTED_CONSOLE &C = Console();
  if (This == &C.Out.Protocol) {
    return &C.Out;
  }
  if (This == &C.Err.Protocol) {
    return &C.Err;
  }
  return nullptr;
}

// Loops because write may take only part of the data: if 4 of 10 bytes go out, Data moves on by 4
// and the remaining 6 are tried again.
VOID WriteTerminal(HOSTED_TEXT_OUT *Out, const std::string &Bytes) {
  const char *Data = Bytes.data();
  size_t Left = Bytes.size();
  while (Left > 0) {
    ssize_t Count = write(Out->Fd, Data, Left);
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    // Any error but an interrupted call drops the rest of the text; the caller is not told.
    if (Count <= 0) {
      return;
    }
    Data += Count;
    Left -= static_cast<size_t>(Count);
  }
}

// The event is stamped with the length of the text captured so far: a colour change made after
// five characters gets offset 5 and applies to what follows.
VOID Record(HOSTED_TEXT_OUT *Out, HOSTED_CONSOLE_EVENT_KIND Kind, UINTN Value, UINTN Value2 = 0) {
  if (Console().Capture) {
    Out->Events.push_back(HOSTED_CONSOLE_EVENT{Kind, Out->Captured.size(), Value, Value2});
  }
}

// Escapes go only to a real terminal, so output redirected to a file or pipe stays plain text.
VOID Emit(HOSTED_TEXT_OUT *Out, const std::string &Escape) {
  if (!Console().Capture && Out->Ansi) {
    WriteTerminal(Out, Escape);
  }
}

// UEFI colour numbers to ANSI ones (blue and red, cyan and brown swap places).
constexpr int ANSI_COLOUR[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Bits 0-3 are the foreground, with bit 3 for bright, and bits 4-6 the background. For 0x1F the
// foreground is 90 + 7 = 97 and the background 40 + 4 = 44, giving "0;97;44"; the leading 0 drops
// earlier attributes first.
std::string AnsiAttribute(UINTN Attribute) {
  UINTN Foreground = Attribute & 0x0F;
  UINTN Background = (Attribute >> 4) & 0x07;
  int ForegroundCode = ((Foreground & EFI_BRIGHT) != 0 ? 90 : 30) + ANSI_COLOUR[Foreground & 0x07];
  char Text[32];
  std::snprintf(Text, sizeof(Text), "\x1b[0;%d;%dm", ForegroundCode, 40 + ANSI_COLOUR[Background]);
  return Text;
}

// Keeps the mode's cursor in step with the text by calculation, without asking the terminal. A
// line feed changes only the row, and the row stops at the last one, as on a screen that scrolls.
VOID AdvanceCursor(EFI_SIMPLE_TEXT_OUTPUT_MODE *Mode, CHAR16 Char) {
  INT32 LastRow = static_cast<INT32>(HOSTED_CONSOLE_ROWS) - 1;
  switch (Char) {
  case CHAR_CARRIAGE_RETURN:
    Mode->CursorColumn = 0;
    break;
  case CHAR_LINEFEED:
    Mode->CursorRow = MIN(Mode->CursorRow + 1, LastRow);
    break;
  case CHAR_BACKSPACE:
    if (Mode->CursorColumn > 0) {
      Mode->CursorColumn--;
    }
    break;
  default:
    // Other control characters take up no column.
    if (Char < 0x20) {
      break;
    }
    Mode->CursorColumn++;
    // Printing in the last column wraps at once to the start of the next row, so CursorColumn
    // stays below HOSTED_CONSOLE_COLUMNS.
    if (Mode->CursorColumn >= static_cast<INT32>(HOSTED_CONSOLE_COLUMNS)) {
      Mode->CursorColumn = 0;
      Mode->CursorRow = MIN(Mode->CursorRow + 1, LastRow);
    }
    break;
  }
}

EFI_STATUS EFIAPI TextClearScreen(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);

EFI_STATUS EFIAPI TextReset(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN BOOLEAN ExtendedVerification) {
  HOSTED_TEXT_OUT *Out = TextOutOf(This);
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A reset leaves two events in capture mode, this one and then the clear-screen event from
  // TextClearScreen.
  Record(Out, HostedConsoleReset, 0);
  Out->Mode.Attribute = static_cast<INT32>(HOSTED_DEFAULT_ATTRIBUTE);
  Emit(Out, "\x1b[0m");
  Out->Mode.CursorVisible = TRUE;
  return TextClearScreen(This);
}

EFI_STATUS EFIAPI TextOutputString(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN CHAR16 *String) {
  HOSTED_TEXT_OUT *Out = TextOutOf(This);
  if (Out == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string Text(String);
  // The cursor is tracked in both modes, so code that reads the mode sees the same positions under
  // capture as on a terminal.
  for (CHAR16 Char : Text) {
    AdvanceCursor(&Out->Mode, Char);
  }
  if (Console().Capture) {
    Out->Captured += Text;
  } else {
    WriteTerminal(Out, HostedUcs2ToUtf8(Text));
  }
  return EFI_SUCCESS;
}

// Every UCS-2 character has a UTF-8 form, so every string can be shown.
EFI_STATUS EFIAPI TextTestString(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN CHAR16 *String) {
  return (TextOutOf(This) == nullptr || String == nullptr) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextQueryMode(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN ModeNumber, OUT UINTN *Columns,
                                OUT UINTN *Rows) {
  HOSTED_TEXT_OUT *Out = TextOutOf(This);
  if (Out == nullptr || Columns == nullptr || Rows == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // InitTextOut sets MaxMode to 1, so mode 0 is the only one accepted.
  if (ModeNumber >= static_cast<UINTN>(Out->Mode.MaxMode)) {
    return EFI_UNSUPPORTED;
  }
  *Columns = HOSTED_CONSOLE_COLUMNS;
  *Rows = HOSTED_CONSOLE_ROWS;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextSetMode(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN ModeNumber) {
  HOSTED_TEXT_OUT *Out = TextOutOf(This);
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ModeNumber >= static_cast<UINTN>(Out->Mode.MaxMode)) {
    return EFI_UNSUPPORTED;
  }
  Out->Mode.Mode = static_cast<INT32>(ModeNumber);
  // The screen is cleared even when the mode asked for is already the current one.
  return TextClearScreen(This);
}

EFI_STATUS EFIAPI TextSetAttribute(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN Attribute) {
  HOSTED_TEXT_OUT *Out = TextOutOf(This);
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only seven bits carry colour. Anything above, such as 0x80, is refused before the mode or the
  // terminal changes.
  if ((Attribute & ~static_cast<UINTN>(0x7F)) != 0) {
    return EFI_UNSUPPORTED;
  }
  Out->Mode.Attribute = static_cast<INT32>(Attribute);
  Record(Out, HostedConsoleAttribute, Attribute);
  Emit(Out, AnsiAttribute(Attribute));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextClearScreen(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  HOSTED_TEXT_OUT *Out = TextOutOf(This);
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Out->Mode.CursorColumn = 0;
  Out->Mode.CursorRow = 0;
  Record(Out, HostedConsoleClearScreen, 0);
  Emit(Out, "\x1b[2J\x1b[H");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextSetCursorPosition(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN Column, IN UINTN Row) {
  HOSTED_TEXT_OUT *Out = TextOutOf(This);
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Column >= HOSTED_CONSOLE_COLUMNS || Row >= HOSTED_CONSOLE_ROWS) {
    return EFI_UNSUPPORTED;
  }
  Out->Mode.CursorColumn = static_cast<INT32>(Column);
  Out->Mode.CursorRow = static_cast<INT32>(Row);
  Record(Out, HostedConsoleCursor, Column, Row);
  char Escape[32];
  // Terminals count from 1 and take the row first: column 4, row 2 becomes "3;5H".
  std::snprintf(Escape, sizeof(Escape), "\x1b[%llu;%lluH", static_cast<unsigned long long>(Row + 1),
                static_cast<unsigned long long>(Column + 1));
  Emit(Out, Escape);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextEnableCursor(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN BOOLEAN Visible) {
  HOSTED_TEXT_OUT *Out = TextOutOf(This);
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Any non-zero Visible is stored as TRUE, so the recorded event value is 0 or 1.
  Out->Mode.CursorVisible = Visible ? TRUE : FALSE;
  Record(Out, HostedConsoleCursorVisible, Out->Mode.CursorVisible);
  Emit(Out, Visible ? "\x1b[?25h" : "\x1b[?25l");
  return EFI_SUCCESS;
}

VOID InitTextOut(HOSTED_TEXT_OUT *Out, EFI_GUID Guid, int Fd, BOOLEAN Capture) {
  Out->Signature = HOSTED_TEXT_OUT_SIGNATURE;
  Out->Protocol = {TextReset,        TextOutputString, TextTestString,        TextQueryMode,    TextSetMode,
                   TextSetAttribute, TextClearScreen,  TextSetCursorPosition, TextEnableCursor, &Out->Mode};
  Out->Mode = {1, 0, static_cast<INT32>(HOSTED_DEFAULT_ATTRIBUTE), 0, 0, TRUE};
  Out->Path = ConsolePath(Guid);
  // A null handle makes the protocol installation create a new one; a handle kept from an earlier
  // run would belong to a core that is gone.
  Out->Handle = nullptr;
  Out->Fd = Fd;
  Out->Ansi = !Capture && isatty(Fd) ? TRUE : FALSE;
  Out->Captured.clear();
  Out->Events.clear();
}

//
// Input.
//
VOID PushKey(UINT16 ScanCode, CHAR16 UnicodeChar) { Console().In.Keys.push_back(EFI_INPUT_KEY{ScanCode, UnicodeChar}); }

// Decodes what the terminal sent: UTF-8 text, control keys and the usual escape sequences. An escape sequence
// cut short by the read is kept for the next one, except a lone ESC, which is the escape key.
VOID DecodeTerminal(std::string &Bytes) {
  struct SEQUENCE {
    const char *Text;
    UINT16 ScanCode;
  };
  static const SEQUENCE Sequences[] = {
      {"\x1b[A", SCAN_UP},      {"\x1b[B", SCAN_DOWN},    {"\x1b[C", SCAN_RIGHT},    {"\x1b[D", SCAN_LEFT},
      {"\x1b[H", SCAN_HOME},    {"\x1b[F", SCAN_END},     {"\x1b[1~", SCAN_HOME},    {"\x1b[4~", SCAN_END},
      {"\x1b[2~", SCAN_INSERT}, {"\x1b[3~", SCAN_DELETE}, {"\x1b[5~", SCAN_PAGE_UP}, {"\x1b[6~", SCAN_PAGE_DOWN},
      {"\x1bOP", SCAN_F1},      {"\x1bOQ", SCAN_F2},      {"\x1bOR", SCAN_F3},       {"\x1bOS", SCAN_F4},
      {"\x1b[15~", SCAN_F5},    {"\x1b[17~", SCAN_F6},    {"\x1b[18~", SCAN_F7},     {"\x1b[19~", SCAN_F8},
      {"\x1b[20~", SCAN_F9},    {"\x1b[21~", SCAN_F10},
  };
  size_t Index = 0;
  while (Index < Bytes.size()) {
    UINT8 Byte = static_cast<UINT8>(Bytes[Index]);
    if (Byte == 0x1b) {
      std::string Rest = Bytes.substr(Index);
      BOOLEAN Matched = FALSE;
      BOOLEAN Prefix = FALSE;
      for (const SEQUENCE &Sequence : Sequences) {
        std::string Text = Sequence.Text;
        // A complete sequence wins at once, even if an earlier entry had marked the bytes as a
        // prefix.
        if (Rest.compare(0, Text.size(), Text) == 0) {
          PushKey(Sequence.ScanCode, CHAR_NULL);
          Index += Text.size();
          Matched = TRUE;
          break;
        }
        // "ESC [ 1" is shorter than "ESC [ 1 5 ~" and agrees with its start, so it may still
        // become F5. The size test above 1 keeps a lone ESC out of this.
        if (Rest.size() > 1 && Rest.size() < Text.size() && Text.compare(0, Rest.size(), Rest) == 0) {
          Prefix = TRUE;
        }
      }
      if (Matched) {
        continue;
      }
      if (Prefix) {
        // Index still points at the ESC, so the erase at the end leaves the unfinished sequence in
        // the buffer.
        break;
      }
      // An unknown sequence is not swallowed: "ESC [ Z" gives the escape key, then '[' and 'Z' as
      // ordinary keys.
      PushKey(SCAN_ESC, CHAR_NULL);
      Index++;
      continue;
    }
    // Enter may arrive as either byte, since SetUpTerminal leaves the terminal's input translation
    // alone; firmware code expects a carriage return.
    if (Byte == '\n' || Byte == '\r') {
      PushKey(SCAN_NULL, CHAR_CARRIAGE_RETURN);
      Index++;
      continue;
    }
    if (Byte == 0x7f || Byte == 0x08) {
      PushKey(SCAN_NULL, CHAR_BACKSPACE);
      Index++;
      continue;
    }
    if (Byte < 0x80) {
      PushKey(SCAN_NULL, Byte);
      Index++;
      continue;
    }
    // The lead byte gives the length of the character: 0xC3 means 2 bytes and 0xE2 means 3. A
    // stray continuation byte such as 0xA9 counts as 1, so the loop still moves on.
    size_t Length = (Byte & 0xE0) == 0xC0 ? 2 : (Byte & 0xF0) == 0xE0 ? 3 : (Byte & 0xF8) == 0xF0 ? 4 : 1;
    // A character cut short by the read waits in the buffer for its remaining bytes.
    if (Index + Length > Bytes.size()) {
      break;
    }
    for (CHAR16 Char : HostedUtf8ToUcs2(Bytes.substr(Index, Length))) {
      PushKey(SCAN_NULL, Char);
    }
    Index += Length;
  }
  Bytes.erase(0, Index);
}

// Moves whatever the terminal has sent into the key queue, without blocking.
VOID ReadTerminal() {
  HOSTED_TEXT_IN &In = Console().In;
  if (!In.Terminal) {
    return;
  }
  for (;;) {
    pollfd Input = {STDIN_FILENO, POLLIN, 0};
    // A closed pipe reports only POLLHUP: the read then sees the end.
    if (poll(&Input, 1, 0) <= 0 || (Input.revents & (POLLIN | POLLHUP)) == 0) {
      break;
    }
    char Buffer[256];
    ssize_t Count = read(STDIN_FILENO, Buffer, sizeof(Buffer));
    if (Count <= 0) {
      // End of input: nothing more will come.
      In.Terminal = FALSE;
      In.Ended = TRUE;
      break;
    }
    In.Pending.append(Buffer, static_cast<size_t>(Count));
  }
  DecodeTerminal(In.Pending);
}

EFI_STATUS EFIAPI InputReset(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, IN BOOLEAN ExtendedVerification) {
  HOSTED_TEXT_IN &In = Console().In;
  if (This != &In.Protocol) {
    return EFI_INVALID_PARAMETER;
  }
  // Reading before clearing also discards what was typed but not yet fetched; otherwise it would
  // turn up as keys after the reset.
  ReadTerminal();
  In.Keys.clear();
  In.Pending.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InputReadKeyStroke(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, OUT EFI_INPUT_KEY *Key) {
  HOSTED_TEXT_IN &In = Console().In;
  if (This != &In.Protocol || Key == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ReadTerminal();
  if (In.Keys.empty()) {
    // A reader waiting for keys that can never come would wait for ever.
    return In.Ended ? EFI_DEVICE_ERROR : EFI_NOT_READY;
  }
  *Key = In.Keys.front();
  In.Keys.pop_front();
  return EFI_SUCCESS;
}

// Called each time someone waits on or checks WaitForKey.
VOID EFIAPI WaitForKeyNotify(IN EFI_EVENT Event, IN VOID *Context) {
  ReadTerminal();
  if (!Console().In.Keys.empty() || Console().In.Ended) {
    gBS->SignalEvent(Event);
  }
}

VOID RestoreTerminal() {
  HOSTED_TEXT_IN &In = Console().In;
  // The flag makes a second call harmless, as when the exit handler runs after a release.
  if (In.TermiosSaved) {
    tcsetattr(STDIN_FILENO, TCSANOW, &In.SavedTermios);
    In.TermiosSaved = FALSE;
  }
}

// Keys arrive one by one, unechoed (the firmware echoes what it wants); the settings come back at release and,
// should the program end another way, at exit.
VOID SetUpTerminal() {
  HOSTED_TEXT_IN &In = Console().In;
  // When stdin is a pipe or file there is nothing to set up, and ReadTerminal still reads it.
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &In.SavedTermios) != 0) {
    return;
  }
  termios Raw = In.SavedTermios;
  // Signal keys are left on, so Ctrl-C still interrupts the program.
  Raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  Raw.c_cc[VMIN] = 0;
  Raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &Raw) == 0) {
    In.TermiosSaved = TRUE;
    // Installs can repeat within a process, but the exit handler needs registering only once.
    static BOOLEAN Registered = FALSE;
    if (!Registered) {
      Registered = TRUE;
      std::atexit(RestoreTerminal);
    }
  }
}

EFI_STATUS UpdateSystemTableCrc() {
  // The checksum is defined with its own field taken as zero, so the old value must go before the
  // sum is made.
  gST->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  EFI_STATUS Status = gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &Crc);
  gST->Hdr.CRC32 = Crc;
  return Status;
}

} // namespace

EFI_STATUS HostedConsoleInstall(BOOLEAN Capture) {
  HOSTED_CONSOLE &C = Console();
  if (C.Installed) {
    return EFI_ALREADY_STARTED;
  }
  C.Capture = Capture;
  InitTextOut(&C.Out, HOSTED_CONSOLE_OUT_GUID, STDOUT_FILENO, Capture);
  InitTextOut(&C.Err, HOSTED_CONSOLE_ERR_GUID, STDERR_FILENO, Capture);
  HOSTED_TEXT_IN &In = C.In;
  In.Protocol = {InputReset, InputReadKeyStroke, nullptr};
  In.Path = ConsolePath(HOSTED_CONSOLE_IN_GUID);
  In.Handle = nullptr;
  In.Keys.clear();
  In.Pending.clear();
  In.Terminal = Capture ? FALSE : TRUE;
  In.Ended = FALSE;

  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, &In.Protocol.WaitForKey);
  if (!EFI_ERROR(Status)) {
    Status = gBS->InstallMultipleProtocolInterfaces(&C.Out.Handle, &gEfiSimpleTextOutProtocolGuid, &C.Out.Protocol,
                                                    &gEfiDevicePathProtocolGuid, &C.Out.Path, nullptr);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->InstallMultipleProtocolInterfaces(&C.Err.Handle, &gEfiSimpleTextOutProtocolGuid, &C.Err.Protocol,
                                                    &gEfiDevicePathProtocolGuid, &C.Err.Path, nullptr);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->InstallMultipleProtocolInterfaces(&In.Handle, &gEfiSimpleTextInProtocolGuid, &In.Protocol,
                                                    &gEfiDevicePathProtocolGuid, &In.Path, nullptr);
  }
  if (EFI_ERROR(Status)) {
    // What was installed goes down with the core (HostedStart stops it on this failure).
    return Status;
  }
  gST->ConsoleInHandle = In.Handle;
  gST->ConIn = &In.Protocol;
  gST->ConsoleOutHandle = C.Out.Handle;
  gST->ConOut = &C.Out.Protocol;
  gST->StandardErrorHandle = C.Err.Handle;
  gST->StdErr = &C.Err.Protocol;
  Status = UpdateSystemTableCrc();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (In.Terminal) {
    SetUpTerminal();
  }
  C.Installed = TRUE;
  return EFI_SUCCESS;
}

VOID HostedConsoleRelease() {
  HOSTED_CONSOLE &C = Console();
  RestoreTerminal();
  if (C.Out.Ansi) {
    WriteTerminal(&C.Out, "\x1b[0m");
  }
  C.Installed = FALSE;
  C.In.Keys.clear();
  C.In.Pending.clear();
  C.In.Terminal = FALSE;
  C.In.Ended = FALSE;
  C.In.Protocol.WaitForKey = nullptr;
}

BOOLEAN HostedConsoleReadsTerminal() { return Console().Installed && Console().In.Terminal; }

VOID HostedConsoleReadInput() { ReadTerminal(); }

std::u16string HostedConsoleText() { return Console().Out.Captured; }

std::string HostedConsoleUtf8() { return HostedUcs2ToUtf8(Console().Out.Captured); }

std::u16string HostedErrorText() { return Console().Err.Captured; }

std::vector<HOSTED_CONSOLE_EVENT> HostedConsoleEvents() { return Console().Out.Events; }

// Empties the buffers only; the cursor position and attribute in the modes stay as they are.
VOID HostedConsoleClear() {
  HOSTED_CONSOLE &C = Console();
  C.Out.Captured.clear();
  C.Out.Events.clear();
  C.Err.Captured.clear();
  C.Err.Events.clear();
}

// Works outside capture mode too; the key queues up behind any already typed.
VOID HostedConsolePushKey(UINT16 ScanCode, CHAR16 UnicodeChar) { PushKey(ScanCode, UnicodeChar); }

// A newline becomes the Enter key: "ab\n" queues 'a', 'b' and a carriage return.
VOID HostedConsolePushText(const std::u16string &Text) {
  for (CHAR16 Char : Text) {
    PushKey(SCAN_NULL, Char == u'\n' ? CHAR_CARRIAGE_RETURN : Char);
  }
}

// Counts decoded keys only; it neither reads the terminal nor includes bytes of an unfinished
// sequence.
UINTN HostedConsolePendingKeys() { return Console().In.Keys.size(); }

VOID HostedConsoleEndInput(BOOLEAN Ended) { Console().In.Ended = Ended ? TRUE : FALSE; }
