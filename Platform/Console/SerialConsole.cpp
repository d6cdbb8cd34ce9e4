// The serial console. Output keeps the cursor position the terminal should have (so that Mode tells programs
// where they are) and writes every change as the terminal's own sequence. Input is polled: a periodic timer, the
// wait events and every read drain the port into a decoder that turns bytes into keys; a lone ESC becomes the
// escape key once the line has been quiet for a full poll period, since a terminal sends a sequence in one burst.
#include "SerialConsole.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/DevicePath.h>

namespace {

// Keys is a ring of this size; QueueKey and TakeKey both wrap their indexes by it.
constexpr UINTN KEY_QUEUE_SIZE = 64;
constexpr UINTN MAX_KEY_NOTIFIES = 8;
constexpr UINTN MAX_CSI_PARAMETERS = 4;
// Bytes one poll takes from the port at most, so that a chattering line cannot hold the caller forever.
constexpr UINTN MAX_BYTES_PER_POLL = 256;
constexpr UINTN DEFAULT_ATTRIBUTE = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
// Stands in for what cannot be represented, both for surrogates on output and for malformed or too
// large UTF-8 on input.
constexpr CHAR16 REPLACEMENT_CHARACTER = 0xFFFD;

// DecoderGround must stay the first value: zeroing a KEY_DECODER is how installation and
// ResetInput put it between sequences. The others tell what has been read so far: ESC, ESC [, ESC
// O, or the lead byte of a UTF-8 character.
enum DECODER_STATE { DecoderGround, DecoderEscape, DecoderCsi, DecoderSs3, DecoderUtf8 };

// Holds a half-received sequence between polls, so bytes of one key may arrive in different timer
// ticks. The CSI parameters and the UTF-8 fields are set up anew when their state is entered and
// mean nothing outside it.
typedef struct {
  DECODER_STATE State;
  UINT32 Parameters[MAX_CSI_PARAMETERS];
  UINTN ParameterCount;
  BOOLEAN ParameterOverflow;
  UINT32 CodePoint; // UTF-8 sequence so far
  UINT32 Minimum;   // smallest code point its length may encode
  UINTN Remaining;  // continuation bytes still expected
  UINTN QuietPolls; // timer polls without a byte while a sequence is open
} KEY_DECODER;

// The address of a slot is also the handle given to whoever registered, so slots must not be moved
// or compacted.
typedef struct {
  EFI_KEY_DATA Key;
  EFI_KEY_NOTIFY_FUNCTION Function; // NULL: a free slot
} KEY_NOTIFY;

// The protocol interfaces live inside this one allocation, and the system table and handle
// database point into it. It must therefore stay where it is until the protocols are uninstalled
// and the table is restored.
typedef struct {
  CONST SERIAL_CONSOLE_PORT *Port;
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out;
  EFI_SIMPLE_TEXT_OUTPUT_MODE Mode;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL InEx;
  EFI_EVENT PollTimer;
  KEY_DECODER Decoder;
  EFI_KEY_DATA Keys[KEY_QUEUE_SIZE];
  // Index of the oldest key; the next free entry lies KeyCount places further, modulo the queue
  // size.
  UINTN KeyHead;
  UINTN KeyCount;
  KEY_NOTIFY Notifies[MAX_KEY_NOTIFIES];
  // What the system table had before.
  EFI_HANDLE SavedConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *SavedConIn;
  EFI_HANDLE SavedConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *SavedConOut;
  EFI_HANDLE SavedStandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *SavedStdErr;
} SERIAL_CONSOLE;

// The one console there can be. The callbacks reach their state through it rather than through
// This or Context, and null means not installed.
SERIAL_CONSOLE *mConsole = nullptr;

//
// Output.
//
VOID WriteBytes(CONST CHAR8 *Text) {
  for (; *Text != '\0'; Text++) {
    mConsole->Port->Write(static_cast<UINT8>(*Text));
  }
}

// Appends the decimal digits of Value at *Cursor.
VOID AppendDecimal(CHAR8 **Cursor, UINTN Value) {
  // A 64-bit value has at most 20 digits. They come out lowest first, so 42 is stored as '2', '4'
  // and then emitted backwards; the do loop gives zero its single digit. No terminator is written.
  CHAR8 Digits[24];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) {
    *(*Cursor)++ = Digits[--Count];
  }
}

// The terminal counts from 1 and wants the row first: column 4, row 2 is sent as ESC [ 3 ; 5 H.
// OutSetCursorPosition checks the range before calling, which keeps the text well inside the
// buffer.
VOID WriteCursorPosition(UINTN Column, UINTN Row) {
  CHAR8 Sequence[32] = "\x1b[";
  CHAR8 *Cursor = Sequence + 2;
  AppendDecimal(&Cursor, Row + 1);
  *Cursor++ = ';';
  AppendDecimal(&Cursor, Column + 1);
  *Cursor++ = 'H';
  *Cursor = '\0';
  WriteBytes(Sequence);
}

// UEFI colour numbers run blue-green-red; ANSI ones red-green-blue.
constexpr UINT8 ANSI_COLOUR[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The leading 0 resets the terminal's attributes, or bold from an earlier bright colour would
// stick. Attribute 0x1E has the bright bit, foreground 6 and background 1, and becomes ESC [
// 0;1;33;44 m.
VOID WriteAttribute(UINTN Attribute) {
  CHAR8 Sequence[32] = "\x1b[0;";
  CHAR8 *Cursor = Sequence + 4;
  if ((Attribute & EFI_BRIGHT) != 0) {
    *Cursor++ = '1';
    *Cursor++ = ';';
  }
  *Cursor++ = '3';
  *Cursor++ = static_cast<CHAR8>('0' + ANSI_COLOUR[Attribute & 7]);
  *Cursor++ = ';';
  *Cursor++ = '4';
  *Cursor++ = static_cast<CHAR8>('0' + ANSI_COLOUR[(Attribute >> 4) & 7]);
  *Cursor++ = 'm';
  *Cursor = '\0';
  WriteBytes(Sequence);
}

// Three bytes are enough because the caller passes UCS-2 characters. U+00E9 goes out as C3 A9 and
// U+20AC as E2 82 AC.
VOID WriteUtf8(UINT32 CodePoint) {
  CONST SERIAL_CONSOLE_PORT *Port = mConsole->Port;
  if (CodePoint < 0x80) {
    Port->Write(static_cast<UINT8>(CodePoint));
  } else if (CodePoint < 0x800) {
    Port->Write(static_cast<UINT8>(0xC0 | (CodePoint >> 6)));
    Port->Write(static_cast<UINT8>(0x80 | (CodePoint & 0x3F)));
  } else {
    Port->Write(static_cast<UINT8>(0xE0 | (CodePoint >> 12)));
    Port->Write(static_cast<UINT8>(0x80 | ((CodePoint >> 6) & 0x3F)));
    Port->Write(static_cast<UINT8>(0x80 | (CodePoint & 0x3F)));
  }
}

// Surrogates are not UCS-2 characters: nothing can show them.
constexpr BOOLEAN IsPrintable(CHAR16 Character) { return Character < 0xD800 || Character > 0xDFFF; }

// Moves the recorded cursor as the terminal moves its own for one character.
VOID AdvanceCursor(CHAR16 Character) {
  EFI_SIMPLE_TEXT_OUTPUT_MODE &Mode = mConsole->Mode;
  switch (Character) {
  case CHAR_CARRIAGE_RETURN:
    Mode.CursorColumn = 0;
    return;
  case CHAR_LINEFEED:
    // On the bottom row the terminal scrolls instead of moving down, so the recorded row stays. A
    // line feed leaves the column alone; programs send a carriage return for that.
    if (Mode.CursorRow + 1 < static_cast<INT32>(SERIAL_CONSOLE_ROWS)) {
      Mode.CursorRow++;
    }
    return;
  case CHAR_BACKSPACE:
    if (Mode.CursorColumn > 0) {
      Mode.CursorColumn--;
    }
    return;
  default:
    break;
  }
  // The remaining control characters are sent to the terminal but take no cell.
  if (Character < 0x20) {
    return;
  }
  Mode.CursorColumn++;
  // Filling the last column moves the record to the start of the next row at once, so CursorColumn
  // always stays below the column count.
  if (Mode.CursorColumn >= static_cast<INT32>(SERIAL_CONSOLE_COLUMNS)) {
    Mode.CursorColumn = 0;
    if (Mode.CursorRow + 1 < static_cast<INT32>(SERIAL_CONSOLE_ROWS)) {
      Mode.CursorRow++;
    }
  }
}

// A surrogate does not stop the output: it is replaced, takes one column like other characters,
// and turns the result into a warning, which EFI_ERROR does not count as a failure.
EFI_STATUS EFIAPI OutString(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN CHAR16 *String) {
  if (This == nullptr || String == nullptr || mConsole == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  for (; *String != 0; String++) {
    CHAR16 Character = *String;
    if (!IsPrintable(Character)) {
      Character = REPLACEMENT_CHARACTER;
      Status = EFI_WARN_UNKNOWN_GLYPH;
    }
    WriteUtf8(Character);
    AdvanceCursor(Character);
  }
  return Status;
}

// Applies the same test as OutString but writes nothing, so a caller can learn beforehand whether
// replacements would be needed.
EFI_STATUS EFIAPI OutTestString(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN CHAR16 *String) {
  if (This == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (; *String != 0; String++) {
    if (!IsPrintable(*String)) {
      return EFI_UNSUPPORTED;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutQueryMode(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN ModeNumber, OUT UINTN *Columns,
                               OUT UINTN *Rows) {
  if (This == nullptr || Columns == nullptr || Rows == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Mode 0 is the one mode there is, in agreement with MaxMode being 1.
  if (ModeNumber != 0) {
    return EFI_UNSUPPORTED;
  }
  *Columns = SERIAL_CONSOLE_COLUMNS;
  *Rows = SERIAL_CONSOLE_ROWS;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutClearScreen(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  if (This == nullptr || mConsole == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The terminal fills the cleared screen with the current background.
  WriteBytes("\x1b[2J\x1b[H");
  mConsole->Mode.CursorColumn = 0;
  mConsole->Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

// With a single fixed size there is nothing to switch; selecting mode 0 amounts to clearing the
// screen and homing the cursor.
EFI_STATUS EFIAPI OutSetMode(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN ModeNumber) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ModeNumber != 0) {
    return EFI_UNSUPPORTED;
  }
  mConsole->Mode.Mode = 0;
  return OutClearScreen(This);
}

EFI_STATUS EFIAPI OutSetAttribute(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN Attribute) {
  if (This == nullptr || mConsole == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Bits 0 to 3 are the foreground with its bright bit and bits 4 to 6 the background. Anything
  // above has no sequence in WriteAttribute and is refused before a byte is sent.
  if ((Attribute & ~UINTN{0x7F}) != 0) {
    return EFI_UNSUPPORTED;
  }
  WriteAttribute(Attribute);
  mConsole->Mode.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutSetCursorPosition(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN UINTN Column, IN UINTN Row) {
  if (This == nullptr || mConsole == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Columns and rows count from 0, so the counts themselves are already outside. Refusing them
  // keeps the recorded position one that the terminal can really have.
  if (Column >= SERIAL_CONSOLE_COLUMNS || Row >= SERIAL_CONSOLE_ROWS) {
    return EFI_UNSUPPORTED;
  }
  WriteCursorPosition(Column, Row);
  mConsole->Mode.CursorColumn = static_cast<INT32>(Column);
  mConsole->Mode.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutEnableCursor(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN BOOLEAN Visible) {
  if (This == nullptr || mConsole == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  WriteBytes(Visible ? "\x1b[?25h" : "\x1b[?25l");
  mConsole->Mode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutReset(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN BOOLEAN ExtendedVerification) {
  (VOID) ExtendedVerification;
  if (This == nullptr || mConsole == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The attribute must be set before the screen is cleared, because clearing paints with the
  // background in force at that moment.
  OutSetAttribute(This, DEFAULT_ATTRIBUTE);
  OutEnableCursor(This, TRUE);
  return OutClearScreen(This);
}

//
// Input.
//
VOID QueueKey(UINT16 ScanCode, CHAR16 UnicodeChar) {
  SERIAL_CONSOLE *Console = mConsole;
  // The early return also skips the notifications, so a key that finds no room is not announced
  // either.
  if (Console->KeyCount == KEY_QUEUE_SIZE) {
    // A full queue drops the newest key, as a keyboard controller does.
    return;
  }
  // The first free entry after the stored keys: with KeyHead 62 and KeyCount 3 it is 65 % 64 = 1.
  EFI_KEY_DATA &Key = Console->Keys[(Console->KeyHead + Console->KeyCount) % KEY_QUEUE_SIZE];
  Key.Key.ScanCode = ScanCode;
  Key.Key.UnicodeChar = UnicodeChar;
  // A serial line says nothing about shift keys or lock states.
  Key.KeyState.KeyShiftState = 0;
  Key.KeyState.KeyToggleState = 0;
  Console->KeyCount++;
  // The callbacks get a copy, so what they do to it cannot alter the queued key. The key stays in
  // the queue whether or not a callback matched.
  EFI_KEY_DATA Pressed = Key;
  // Scan code and character must both match. A registration that asks for a valid shift state is
  // passed over, since this console never has one to compare. The callbacks run inside the poll,
  // at the task priority of whoever polls.
  for (KEY_NOTIFY &Notify : Console->Notifies) {
    if (Notify.Function != nullptr && Notify.Key.Key.ScanCode == ScanCode &&
        Notify.Key.Key.UnicodeChar == UnicodeChar &&
        (Notify.Key.KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) == 0) {
      Notify.Function(&Pressed);
    }
  }
}

// The scan code of "ESC [ n ~" (VT220 editing and function keys).
UINT16 TildeKey(UINT32 Number) {
  // The terminal's numbers have gaps at 16 and 22, hence separate ranges: 15 gives SCAN_F1 + 4,
  // which is F5, and 21 gives SCAN_F6 + 4, which is F10. A missing number arrives as 0 and yields
  // SCAN_NULL, meaning no key.
  switch (Number) {
  case 1:
  case 7:
    return SCAN_HOME;
  case 2:
    return SCAN_INSERT;
  case 3:
    return SCAN_DELETE;
  case 4:
  case 8:
    return SCAN_END;
  case 5:
    return SCAN_PAGE_UP;
  case 6:
    return SCAN_PAGE_DOWN;
  case 11:
  case 12:
  case 13:
  case 14:
  case 15:
    return static_cast<UINT16>(SCAN_F1 + (Number - 11));
  case 17:
  case 18:
  case 19:
  case 20:
  case 21:
    return static_cast<UINT16>(SCAN_F6 + (Number - 17));
  case 23:
    return SCAN_F11;
  case 24:
    return SCAN_F12;
  default:
    return SCAN_NULL;
  }
}

// The scan code of a sequence ending in Final ("ESC [ A", "ESC O P", ...).
UINT16 FinalKey(CHAR8 Final) {
  // Shared by the ESC [ and ESC O forms, as terminals send either for the same key depending on
  // their mode. SCAN_NULL tells the caller to queue nothing.
  switch (Final) {
  case 'A':
    return SCAN_UP;
  case 'B':
    return SCAN_DOWN;
  case 'C':
    return SCAN_RIGHT;
  case 'D':
    return SCAN_LEFT;
  case 'H':
    return SCAN_HOME;
  case 'F':
    return SCAN_END;
  case 'P':
    return SCAN_F1;
  case 'Q':
    return SCAN_F2;
  case 'R':
    return SCAN_F3;
  case 'S':
    return SCAN_F4;
  default:
    return SCAN_NULL;
  }
}

// Handles a byte that starts something new. DecodeByte also comes here with a byte that broke off
// another sequence, after setting the state to ground, because this may open the next sequence at
// once.
VOID DecodeGround(KEY_DECODER &Decoder, UINT8 Byte) {
  if (Byte == 0x1B) {
    Decoder.State = DecoderEscape;
    Decoder.QuietPolls = 0;
    return;
  }
  if (Byte < 0x80) {
    // Terminals send DEL for the backspace key.
    QueueKey(SCAN_NULL, Byte == 0x7F ? CHAR_BACKSPACE : static_cast<CHAR16>(Byte));
    return;
  }
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms, and bytes above 0xF4
  // because they would exceed U+10FFFF. The lead byte gives its low bits, the number of bytes to
  // follow and the smallest value that needs this length.
  if (Byte >= 0xC2 && Byte <= 0xDF) {
    Decoder.CodePoint = Byte & 0x1F;
    Decoder.Remaining = 1;
    Decoder.Minimum = 0x80;
  } else if (Byte >= 0xE0 && Byte <= 0xEF) {
    Decoder.CodePoint = Byte & 0x0F;
    Decoder.Remaining = 2;
    Decoder.Minimum = 0x800;
  } else if (Byte >= 0xF0 && Byte <= 0xF4) {
    Decoder.CodePoint = Byte & 0x07;
    Decoder.Remaining = 3;
    Decoder.Minimum = 0x10000;
  } else {
    // A stray continuation byte or one that cannot start a sequence.
    QueueKey(SCAN_NULL, REPLACEMENT_CHARACTER);
    return;
  }
  Decoder.State = DecoderUtf8;
}

// Advances the decoder by one byte and queues a key when a sequence is complete. A byte that
// cannot continue the open sequence is mostly decoded again from the ground state, so a broken
// sequence does not swallow the key after it.
VOID DecodeByte(UINT8 Byte) {
  KEY_DECODER &Decoder = mConsole->Decoder;
  Decoder.QuietPolls = 0;
  switch (Decoder.State) {
  case DecoderGround:
    DecodeGround(Decoder, Byte);
    return;
  case DecoderEscape:
    if (Byte == '[') {
      Decoder.State = DecoderCsi;
      Decoder.ParameterCount = 0;
      Decoder.ParameterOverflow = FALSE;
      ZeroMem(Decoder.Parameters, sizeof(Decoder.Parameters));
      return;
    }
    if (Byte == 'O') {
      Decoder.State = DecoderSs3;
      return;
    }
    // ESC before anything else is the escape key followed by that key (how terminals send Alt).
    QueueKey(SCAN_ESC, CHAR_NULL);
    // The state goes back to ground before the byte is decoded, not after: in ESC ESC the second
    // byte opens a new sequence, and resetting the state later would lose it.
    Decoder.State = DecoderGround;
    DecodeGround(Decoder, Byte);
    return;
  case DecoderCsi:
    if (Byte >= '0' && Byte <= '9') {
      if (Decoder.ParameterCount == 0) {
        Decoder.ParameterCount = 1;
      }
      UINT32 &Parameter = Decoder.Parameters[Decoder.ParameterCount - 1];
      // Digits are ignored once the value exceeds 9999, so it never passes 99999 and a long run of
      // digits cannot wrap round to the number of a real key.
      Parameter = Parameter > 9999 ? Parameter : Parameter * 10 + (Byte - '0');
      return;
    }
    if (Byte == ';') {
      if (Decoder.ParameterCount == 0) {
        Decoder.ParameterCount = 1;
      }
      // A fifth parameter has no slot. Its digits would run into the fourth, so the sequence is
      // marked and yields no key, but is still read up to its final byte.
      if (Decoder.ParameterCount == MAX_CSI_PARAMETERS) {
        Decoder.ParameterOverflow = TRUE;
      } else {
        Decoder.ParameterCount++;
      }
      return;
    }
    // A byte in this range ends the sequence. For ESC [ 3 ~ the first parameter selects
    // SCAN_DELETE; for ESC [ 1 ; 5 A the letter alone decides and gives SCAN_UP.
    if (Byte >= 0x40 && Byte <= 0x7E) {
      // Modifier parameters ("ESC [ 1 ; 5 A") do not change the key; unknown sequences are dropped whole.
      UINT16 Scan = Byte == '~' ? TildeKey(Decoder.Parameters[0]) : FinalKey(static_cast<CHAR8>(Byte));
      if (Scan != SCAN_NULL && !Decoder.ParameterOverflow) {
        QueueKey(Scan, CHAR_NULL);
      }
      Decoder.State = DecoderGround;
      return;
    }
    if (Byte >= 0x20 && Byte <= 0x3F) {
      return; // intermediate and private parameter bytes
    }
    // A control or non-ASCII byte cannot belong to the sequence. What came before is dropped and
    // the byte starts afresh, so an ESC here begins the next sequence.
    Decoder.State = DecoderGround;
    DecodeGround(Decoder, Byte);
    return;
  // ESC O takes exactly one more byte. An unknown one is dropped together with the sequence.
  case DecoderSs3: {
    UINT16 Scan = FinalKey(static_cast<CHAR8>(Byte));
    if (Scan != SCAN_NULL) {
      QueueKey(Scan, CHAR_NULL);
    }
    Decoder.State = DecoderGround;
    return;
  }
  case DecoderUtf8:
    // The character was cut short: it becomes one replacement key, and the byte that interrupted
    // it is decoded in its own right.
    if ((Byte & 0xC0) != 0x80) {
      QueueKey(SCAN_NULL, REPLACEMENT_CHARACTER);
      Decoder.State = DecoderGround;
      DecodeGround(Decoder, Byte);
      return;
    }
    // Each continuation byte adds six bits. E2 82 AC starts as 0x02, becomes 0x82 and ends as
    // 0x20AC.
    Decoder.CodePoint = (Decoder.CodePoint << 6) | (Byte & 0x3F);
    if (--Decoder.Remaining == 0) {
      Decoder.State = DecoderGround;
      UINT32 CodePoint = Decoder.CodePoint;
      // Overlong forms, surrogates and characters beyond UCS-2 have no key to become.
      if (CodePoint < Decoder.Minimum || (CodePoint >= 0xD800 && CodePoint <= 0xDFFF) || CodePoint > 0xFFFF) {
        QueueKey(SCAN_NULL, REPLACEMENT_CHARACTER);
      } else {
        QueueKey(SCAN_NULL, static_cast<CHAR16>(CodePoint));
      }
    }
    return;
  }
}

VOID PollPort() {
  UINT8 Byte;
  // The count is tested before the port is read, so a byte beyond the limit stays there for the
  // next poll. The callers run at TPL_NOTIFY, which keeps the timer from entering the decoder
  // halfway through a byte.
  for (UINTN Count = 0; Count < MAX_BYTES_PER_POLL && mConsole->Port->Read(&Byte); Count++) {
    DecodeByte(Byte);
  }
}

// A sequence the line has left unfinished for a whole poll period ends: a lone ESC is the escape key, anything
// longer is dropped.
VOID ExpireSequence() {
  KEY_DECODER &Decoder = mConsole->Decoder;
  if (Decoder.State == DecoderGround) {
    return;
  }
  // The tick that reads the ESC already raises the count from 0 to 1, although the byte may have
  // just arrived. Only the next tick without a byte reaches 2, so at least one full period has
  // been quiet.
  if (++Decoder.QuietPolls < 2) {
    return;
  }
  if (Decoder.State == DecoderEscape) {
    QueueKey(SCAN_ESC, CHAR_NULL);
  } else if (Decoder.State == DecoderUtf8) {
    QueueKey(SCAN_NULL, REPLACEMENT_CHARACTER);
  }
  Decoder.State = DecoderGround;
  Decoder.QuietPolls = 0;
}

VOID EFIAPI PollTimerNotify(IN EFI_EVENT Event, IN VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  // The timer is started before installation sets mConsole, so a tick may find no console yet.
  if (mConsole == nullptr) {
    return;
  }
  // Reading comes first: bytes already waiting in the port reset the quiet count and save a
  // sequence that would otherwise be expired.
  PollPort();
  ExpireSequence();
}

// Runs when a program checks or waits on one of the key events, and signals it only if a key is
// queued. It leaves expiry to the timer, since these calls come at no fixed rate and would end a
// sequence too early.
VOID EFIAPI WaitForKeyNotify(IN EFI_EVENT Event, IN VOID *Context) {
  (VOID) Context;
  if (mConsole == nullptr) {
    return;
  }
  PollPort();
  if (mConsole->KeyCount != 0) {
    gBS->SignalEvent(Event);
  }
}

EFI_STATUS TakeKey(OUT EFI_KEY_DATA *Key) {
  // Raising to TPL_NOTIFY holds off the poll timer, which changes the same queue and decoder.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
  PollPort();
  EFI_STATUS Status = EFI_NOT_READY;
  // An ESC still waiting for its quiet period is in the decoder, not the queue, so the read
  // reports EFI_NOT_READY until the timer settles it.
  if (mConsole->KeyCount != 0) {
    *Key = mConsole->Keys[mConsole->KeyHead];
    mConsole->KeyHead = (mConsole->KeyHead + 1) % KEY_QUEUE_SIZE;
    mConsole->KeyCount--;
    Status = EFI_SUCCESS;
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

VOID ResetInput() {
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
  // What the line had already sent is dropped with the queue.
  PollPort();
  mConsole->KeyHead = 0;
  mConsole->KeyCount = 0;
  // Zero is the ground state, so the rest of a sequence that was cut here is later decoded as
  // ordinary keys.
  ZeroMem(&mConsole->Decoder, sizeof(mConsole->Decoder));
  gBS->RestoreTPL(OldTpl);
}

EFI_STATUS EFIAPI InReset(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, IN BOOLEAN ExtendedVerification) {
  (VOID) ExtendedVerification;
  if (This == nullptr || mConsole == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ResetInput();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InReadKeyStroke(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, OUT EFI_INPUT_KEY *Key) {
  if (This == nullptr || Key == nullptr || mConsole == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_KEY_DATA Data;
  EFI_STATUS Status = TakeKey(&Data);
  // The simple protocol has no room for shift and toggle states, so only the key part is passed
  // on. Both input protocols take from one queue: a key read through one is gone for the other.
  if (!EFI_ERROR(Status)) {
    *Key = Data.Key;
  }
  return Status;
}

EFI_STATUS EFIAPI InExReset(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, IN BOOLEAN ExtendedVerification) {
  (VOID) ExtendedVerification;
  if (This == nullptr || mConsole == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ResetInput();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InExReadKeyStroke(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, OUT EFI_KEY_DATA *KeyData) {
  if (This == nullptr || KeyData == nullptr || mConsole == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return TakeKey(KeyData);
}

// The line carries no lock state to set.
EFI_STATUS EFIAPI InExSetState(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, IN EFI_KEY_TOGGLE_STATE *KeyToggleState) {
  if (This == nullptr || KeyToggleState == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI InExRegisterKeyNotify(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, IN EFI_KEY_DATA *KeyData,
                                        IN EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction, OUT VOID **NotifyHandle) {
  if (This == nullptr || KeyData == nullptr || KeyNotificationFunction == nullptr || NotifyHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  KEY_NOTIFY *Free = nullptr;
  // The search goes on after a free slot is found, because the same registration may lie further
  // along. Registering a key and function again returns the existing handle instead of using a
  // second slot.
  for (KEY_NOTIFY &Notify : mConsole->Notifies) {
    if (Notify.Function == KeyNotificationFunction && Notify.Key.Key.ScanCode == KeyData->Key.ScanCode &&
        Notify.Key.Key.UnicodeChar == KeyData->Key.UnicodeChar) {
      *NotifyHandle = &Notify;
      return EFI_SUCCESS;
    }
    if (Notify.Function == nullptr && Free == nullptr) {
      Free = &Notify;
    }
  }
  if (Free == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Free->Key = *KeyData;
  // The function is stored after the key, since a non-null Function is what makes QueueKey
  // consider the slot.
  Free->Function = KeyNotificationFunction;
  *NotifyHandle = Free;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InExUnregisterKeyNotify(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, IN VOID *NotificationHandle) {
  if (This == nullptr || NotificationHandle == nullptr || mConsole == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (KEY_NOTIFY &Notify : mConsole->Notifies) {
    // The handle is compared with the slot addresses and never dereferenced, so a foreign pointer
    // is simply refused, as is a handle already unregistered.
    if (&Notify == NotificationHandle && Notify.Function != nullptr) {
      Notify.Function = nullptr;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

//
// The handle.
//
EFI_DEVICE_PATH_PROTOCOL *BuildDevicePath() {
  // Builds the path as a vendor hardware node, the UART settings, a messaging node naming the
  // VT100 terminal type, and the end node. The buffer comes from boot services pool and is
  // released by FreeConsole.
  constexpr UINTN Size = sizeof(VENDOR_DEVICE_PATH) + sizeof(UART_DEVICE_PATH) + sizeof(VENDOR_DEVICE_PATH) +
                         END_DEVICE_PATH_LENGTH;
  UINT8 *Path = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, reinterpret_cast<VOID **>(&Path)))) {
    return nullptr;
  }
  VENDOR_DEVICE_PATH Hardware = {};
  Hardware.Header.Type = HARDWARE_DEVICE_PATH;
  Hardware.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&Hardware, sizeof(Hardware));
  Hardware.Guid = SERIAL_CONSOLE_GUID;
  UART_DEVICE_PATH Uart = {};
  Uart.Header.Type = MESSAGING_DEVICE_PATH;
  Uart.Header.SubType = MSG_UART_DP;
  SetDevicePathNodeLength(&Uart, sizeof(Uart));
  Uart.BaudRate = 115200;
  Uart.DataBits = 8;
  Uart.Parity = 1;   // none
  Uart.StopBits = 1; // one
  VENDOR_DEVICE_PATH Terminal = {};
  Terminal.Header.Type = MESSAGING_DEVICE_PATH;
  Terminal.Header.SubType = MSG_VENDOR_DP;
  SetDevicePathNodeLength(&Terminal, sizeof(Terminal));
  Terminal.Guid = gEfiVT100Guid;
  UINT8 *Cursor = Path;
  // The nodes are built as locals and copied because they must follow one another without padding,
  // wherever that puts them. The order from hardware to terminal is part of the path's meaning.
  CopyMem(Cursor, &Hardware, sizeof(Hardware));
  Cursor += sizeof(Hardware);
  CopyMem(Cursor, &Uart, sizeof(Uart));
  Cursor += sizeof(Uart);
  CopyMem(Cursor, &Terminal, sizeof(Terminal));
  Cursor += sizeof(Terminal);
  SetDevicePathEndNode(Cursor);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

VOID UpdateSystemTableCrc() {
  // The checksum covers the header that contains it, so the field must be zero while it is
  // computed. This has to be repeated after every change to the system table.
  gST->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &Crc);
  gST->Hdr.CRC32 = Crc;
}

// Works on a half-built console as well: the structure was zeroed at first, so a null member is
// one that was never created. The caller must have uninstalled the protocols and cleared mConsole
// beforehand, if they were set.
VOID FreeConsole(SERIAL_CONSOLE *Console) {
  if (Console->In.WaitForKey != nullptr) {
    gBS->CloseEvent(Console->In.WaitForKey);
  }
  if (Console->InEx.WaitForKeyEx != nullptr) {
    gBS->CloseEvent(Console->InEx.WaitForKeyEx);
  }
  if (Console->PollTimer != nullptr) {
    gBS->CloseEvent(Console->PollTimer);
  }
  if (Console->DevicePath != nullptr) {
    gBS->FreePool(Console->DevicePath);
  }
  gBS->FreePool(Console);
}

} // namespace

// Builds the console completely, then publishes it, and redirects the system table last, so a
// failure on the way leaves the previous console in use. Port is kept as a pointer and must stay
// valid until the console is uninstalled.
EFI_STATUS SerialConsoleInstall(IN CONST SERIAL_CONSOLE_PORT *Port, OUT EFI_HANDLE *Handle OPTIONAL) {
  if (Port == nullptr || Port->Read == nullptr || Port->Write == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mConsole != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  SERIAL_CONSOLE *Console = nullptr;
  EFI_STATUS Status =
      gBS->AllocatePool(EfiBootServicesData, sizeof(SERIAL_CONSOLE), reinterpret_cast<VOID **>(&Console));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Zero makes the queue empty, the decoder idle and the notify slots free, and lets FreeConsole
  // tell what exists.
  ZeroMem(Console, sizeof(*Console));
  Console->Port = Port;
  Console->Out = {OutReset,        OutString,           OutTestString,        OutQueryMode, OutSetMode,
                  OutSetAttribute, OutClearScreen,      OutSetCursorPosition, OutEnableCursor, &Console->Mode};
  Console->Mode.MaxMode = 1;
  Console->Mode.Mode = 0;
  // Recorded without being sent; installation writes nothing to the terminal. OutReset brings the
  // terminal itself to this state.
  Console->Mode.Attribute = DEFAULT_ATTRIBUTE;
  Console->Mode.CursorVisible = TRUE;
  Console->In.Reset = InReset;
  Console->In.ReadKeyStroke = InReadKeyStroke;
  Console->InEx.Reset = InExReset;
  Console->InEx.ReadKeyStrokeEx = InExReadKeyStroke;
  Console->InEx.SetState = InExSetState;
  Console->InEx.RegisterKeyNotify = InExRegisterKeyNotify;
  Console->InEx.UnregisterKeyNotify = InExUnregisterKeyNotify;
  Console->DevicePath = BuildDevicePath();
  if (Console->DevicePath == nullptr) {
    FreeConsole(Console);
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, &Console->In.WaitForKey);
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, &Console->InEx.WaitForKeyEx);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, PollTimerNotify, nullptr, &Console->PollTimer);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->SetTimer(Console->PollTimer, TimerPeriodic, SERIAL_CONSOLE_POLL_PERIOD);
  }
  if (EFI_ERROR(Status)) {
    FreeConsole(Console);
    return Status;
  }
  // Must precede the protocol installation: that can run other drivers' notifications, which may
  // call the new interfaces at once, and these depend on mConsole.
  mConsole = Console;
  Status = gBS->InstallMultipleProtocolInterfaces(&Console->Handle, &gEfiDevicePathProtocolGuid, Console->DevicePath,
                                                  &gEfiSimpleTextInProtocolGuid, &Console->In,
                                                  &gEfiSimpleTextInputExProtocolGuid, &Console->InEx,
                                                  &gEfiSimpleTextOutProtocolGuid, &Console->Out, nullptr);
  if (EFI_ERROR(Status)) {
    // Cleared before the memory is released, so a timer tick in between finds null rather than
    // freed state.
    mConsole = nullptr;
    FreeConsole(Console);
    return Status;
  }
  // The old values are saved before they are replaced, so that uninstalling can put them back.
  // Standard error shares the output interface, and with it one cursor record.
  Console->SavedConsoleInHandle = gST->ConsoleInHandle;
  Console->SavedConIn = gST->ConIn;
  Console->SavedConsoleOutHandle = gST->ConsoleOutHandle;
  Console->SavedConOut = gST->ConOut;
  Console->SavedStandardErrorHandle = gST->StandardErrorHandle;
  Console->SavedStdErr = gST->StdErr;
  gST->ConsoleInHandle = Console->Handle;
  gST->ConIn = &Console->In;
  gST->ConsoleOutHandle = Console->Handle;
  gST->ConOut = &Console->Out;
  gST->StandardErrorHandle = Console->Handle;
  gST->StdErr = &Console->Out;
  UpdateSystemTableCrc();
  if (Handle != nullptr) {
    *Handle = Console->Handle;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SerialConsoleUninstall(VOID) {
  SERIAL_CONSOLE *Console = mConsole;
  if (Console == nullptr) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Console->Handle, &gEfiDevicePathProtocolGuid, Console->DevicePath, &gEfiSimpleTextInProtocolGuid, &Console->In,
      &gEfiSimpleTextInputExProtocolGuid, &Console->InEx, &gEfiSimpleTextOutProtocolGuid, &Console->Out, nullptr);
  // If a protocol cannot be removed, the console stays installed and working, with the system
  // table untouched.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Each entry is restored only while it still points at this console. One that was redirected
  // since then belongs to someone else and is left alone.
  if (gST->ConIn == &Console->In) {
    gST->ConsoleInHandle = Console->SavedConsoleInHandle;
    gST->ConIn = Console->SavedConIn;
  }
  if (gST->ConOut == &Console->Out) {
    gST->ConsoleOutHandle = Console->SavedConsoleOutHandle;
    gST->ConOut = Console->SavedConOut;
  }
  if (gST->StdErr == &Console->Out) {
    gST->StandardErrorHandle = Console->SavedStandardErrorHandle;
    gST->StdErr = Console->SavedStdErr;
  }
  UpdateSystemTableCrc();
  // As on the failure path of installation, the pointer goes first, because the timer runs until
  // FreeConsole closes it.
  mConsole = nullptr;
  FreeConsole(Console);
  return EFI_SUCCESS;
}
