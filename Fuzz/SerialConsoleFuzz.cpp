// The serial console over a line whose bytes come from the input: the input decoder (UTF-8, the terminal's CSI
// and SS3 sequences, a lone ESC that becomes the escape key once the line is quiet, and whatever is in between),
// key notifications and resets, with output calls on the side. Every key read is either a scan code or a UCS-2
// character, never both and never a surrogate; notifications come only for their key; a line that carried only
// well-formed UTF-8 text (no controls, no ESC) reads back as exactly its characters, in order; the cursor stays
// on the screen; and the console goes away leaving nothing behind.
//
// Input: records [control][length][bytes]. Control bits 0-2: 0 the bytes arrive on the line (a 32-byte receive
// FIFO, as the PL011 has: more is lost), 1 keys are read until none is left (bit 3: through the extended
// protocol), 2 bits 4-7 poll periods pass, 3 a notification is registered for the key in bytes[0..2] (scan code,
// character LE), 4 the oldest registration is taken back, 5 a reset (bit 3: the extended protocol's), 6 the bytes
// are written as UCS-2 text, 7 an output call picked by bytes[0] with bytes[1..2] as its arguments.
#include "FuzzCore.h"

#include "SerialConsole.h"

#include <Library/UefiBootServicesTableLib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

namespace {

constexpr size_t kMaxRecords = 64;
constexpr size_t kFifo = 32;
constexpr size_t kKeyQueue = 64;

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

std::deque<UINT8> gLine;
size_t gWritten = 0;

BOOLEAN PortRead(UINT8 *Byte) {
  if (gLine.empty()) {
    return FALSE;
  }
  *Byte = gLine.front();
  gLine.pop_front();
  return TRUE;
}

VOID PortWrite(UINT8) { gWritten++; }

const SERIAL_CONSOLE_PORT gPort = {PortRead, PortWrite};

// What a plain line must read back as: its characters while everything sent since the last reset was text.
struct EXPECTED {
  bool Plain = true;
  std::deque<CHAR16> Characters;
  std::vector<UINT8> Partial; // an unfinished UTF-8 sequence
  size_t Unread = 0;          // characters sent since the queue was last emptied

  void Reset() {
    Plain = true;
    Characters.clear();
    Partial.clear();
    Unread = 0;
  }

  // Decodes Bytes as strict UTF-8 text; anything else ends the comparison.
  void Arrive(const UINT8 *Bytes, size_t Length) {
    for (size_t Index = 0; Plain && Index < Length; Index++) {
      UINT8 Byte = Bytes[Index];
      if (Partial.empty()) {
        if (Byte >= 0x20 && Byte < 0x7F) {
          Characters.push_back(Byte);
          Unread++;
        } else if (Byte >= 0xC2 && Byte <= 0xEF) {
          Partial.push_back(Byte);
        } else {
          Plain = false;
        }
        continue;
      }
      if ((Byte & 0xC0) != 0x80) {
        Plain = false;
        continue;
      }
      Partial.push_back(Byte);
      size_t Need = Partial[0] >= 0xE0 ? 3 : 2;
      if (Partial.size() < Need) {
        continue;
      }
      UINT32 Code = Need == 2 ? ((Partial[0] & 0x1F) << 6) | (Partial[1] & 0x3F)
                              : ((Partial[0] & 0x0F) << 12) | ((Partial[1] & 0x3F) << 6) | (Partial[2] & 0x3F);
      Partial.clear();
      if ((Need == 3 && Code < 0x800) || (Code >= 0xD800 && Code <= 0xDFFF) || Code < 0xA0) {
        Plain = false; // overlong, a surrogate, or a C1 control
        continue;
      }
      Characters.push_back(static_cast<CHAR16>(Code));
      Unread++;
    }
    // A full key queue drops keys: past that the line is not compared.
    if (Unread > kKeyQueue) {
      Plain = false;
    }
  }
};

EXPECTED gExpected;

struct NOTIFIED {
  EFI_KEY_DATA Key;
  VOID *Handle;
};
std::vector<NOTIFIED> gRegistered;
size_t gNotifications = 0;

EFI_STATUS EFIAPI KeyNotify(IN EFI_KEY_DATA *Key) {
  bool Known = false;
  for (const NOTIFIED &Entry : gRegistered) {
    Known = Known || (Entry.Key.Key.ScanCode == Key->Key.ScanCode && Entry.Key.Key.UnicodeChar == Key->Key.UnicodeChar);
  }
  if (!Known) {
    Fail("a notification for a key nobody registered");
  }
  gNotifications++;
  return EFI_SUCCESS;
}

void CheckKey(const EFI_INPUT_KEY &Key) {
  if (Key.ScanCode != SCAN_NULL && Key.UnicodeChar != CHAR_NULL) {
    Fail("a key with both a scan code and a character");
  }
  if (Key.UnicodeChar >= 0xD800 && Key.UnicodeChar <= 0xDFFF) {
    Fail("a surrogate as a key");
  }
  if (Key.ScanCode > SCAN_F12 && Key.ScanCode != SCAN_ESC) {
    Fail("a scan code the decoder has no sequence for");
  }
  if (!gExpected.Plain) {
    return;
  }
  if (gExpected.Characters.empty() || Key.ScanCode != SCAN_NULL || Key.UnicodeChar != gExpected.Characters.front()) {
    Fail("plain text that does not read back as its characters");
  }
  gExpected.Characters.pop_front();
}

void ReadKeys(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InEx, bool Extended) {
  for (size_t Count = 0; Count <= kKeyQueue; Count++) {
    EFI_STATUS Status;
    EFI_INPUT_KEY Key = {};
    if (Extended) {
      EFI_KEY_DATA Data = {};
      Status = InEx->ReadKeyStrokeEx(InEx, &Data);
      Key = Data.Key;
      if (!EFI_ERROR(Status) && (Data.KeyState.KeyShiftState != 0 || Data.KeyState.KeyToggleState != 0)) {
        Fail("shift or lock states a serial line cannot know");
      }
    } else {
      Status = In->ReadKeyStroke(In, &Key);
    }
    if (Status == EFI_NOT_READY) {
      // The queue is empty and the line was drained: everything plain sent so far has been read.
      if (gExpected.Plain && gLine.empty() && gExpected.Partial.empty() && !gExpected.Characters.empty()) {
        Fail("plain text lost on the way to the keys");
      }
      gExpected.Unread = 0;
      return;
    }
    if (EFI_ERROR(Status)) {
      Fail("a key read failed");
    }
    CheckKey(Key);
  }
  Fail("more keys than the queue holds");
}

void Output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, const UINT8 *Bytes, size_t Length) {
  UINT8 Call = Length > 0 ? Bytes[0] : 0;
  UINTN A = Length > 1 ? Bytes[1] : 0, B = Length > 2 ? Bytes[2] : 0;
  UINTN Columns = 0, Rows = 0;
  switch (Call % 8) {
  case 0:
    Out->SetCursorPosition(Out, A, B);
    break;
  case 1:
    Out->SetAttribute(Out, A);
    break;
  case 2:
    Out->ClearScreen(Out);
    break;
  case 3:
    Out->EnableCursor(Out, (A & 1) != 0);
    break;
  case 4:
    if (Out->QueryMode(Out, A, &Columns, &Rows) == EFI_SUCCESS && (Columns != 80 || Rows != 25)) {
      Fail("a mode other than the one the console has");
    }
    break;
  case 5:
    Out->SetMode(Out, A);
    break;
  case 6:
    Out->Reset(Out, FALSE);
    break;
  default: {
    CHAR16 Text[] = {static_cast<CHAR16>(A | (B << 8)), 0};
    Out->TestString(Out, Text);
    break;
  }
  }
}

void Run(const uint8_t *Data, size_t Size) {
  FuzzCore::READER In{Data, Size};
  gLine.clear();
  gExpected.Reset();
  gRegistered.clear();
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *SavedIn = gST->ConIn;
  if (EFI_ERROR(SerialConsoleInstall(&gPort, nullptr))) {
    Fail("the console did not install");
  }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = gST->ConIn;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InEx = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid,
                                    reinterpret_cast<VOID **>(&InEx)))) {
    Fail("no extended input on the console");
  }
  for (size_t Record = 0; Record < kMaxRecords && In.Left() >= 2; Record++) {
    const UINT8 Control = In.Byte();
    size_t Length = In.Byte();
    const UINT8 *Bytes = In.Take(Length);
    switch (Control & 7) {
    case 0: {
      size_t Room = kFifo - gLine.size();
      size_t Taken = Length < Room ? Length : Room;
      gLine.insert(gLine.end(), Bytes, Bytes + Taken);
      gExpected.Arrive(Bytes, Taken);
      if (Taken != Length) {
        gExpected.Plain = false; // an overrun
      }
      break;
    }
    case 1:
      ReadKeys(ConIn, InEx, (Control & 0x08) != 0);
      break;
    case 2:
      // A sequence left open that long ends as the decoder sees fit.
      if (!gExpected.Partial.empty()) {
        gExpected.Plain = false;
      }
      HostedClockAdvance(SERIAL_CONSOLE_POLL_PERIOD * ((Control >> 4) + 1));
      break;
    case 3: {
      NOTIFIED Entry = {};
      Entry.Key.Key.ScanCode = Length > 0 ? Bytes[0] % 0x20 : 0;
      Entry.Key.Key.UnicodeChar = static_cast<CHAR16>((Length > 1 ? Bytes[1] : 0) | ((Length > 2 ? Bytes[2] : 0) << 8));
      if (InEx->RegisterKeyNotify(InEx, &Entry.Key, KeyNotify, &Entry.Handle) == EFI_SUCCESS) {
        gRegistered.push_back(Entry);
      }
      break;
    }
    case 4:
      if (!gRegistered.empty()) {
        if (InEx->UnregisterKeyNotify(InEx, gRegistered.front().Handle) == EFI_SUCCESS) {
          // Another registration of the same key and function shares the handle.
          VOID *Handle = gRegistered.front().Handle;
          std::vector<NOTIFIED> Kept;
          for (const NOTIFIED &Entry : gRegistered) {
            if (Entry.Handle != Handle) {
              Kept.push_back(Entry);
            }
          }
          gRegistered = Kept;
        } else {
          Fail("a registration cannot be taken back");
        }
      }
      break;
    case 5:
      if ((Control & 0x08) != 0) {
        InEx->Reset(InEx, FALSE);
      } else {
        ConIn->Reset(ConIn, FALSE);
      }
      // What the line had sent is gone with the queue.
      gExpected.Reset();
      break;
    case 6: {
      std::vector<CHAR16> Text;
      for (size_t Index = 0; Index + 1 < Length; Index += 2) {
        Text.push_back(static_cast<CHAR16>(Bytes[Index] | (Bytes[Index + 1] << 8)));
      }
      Text.push_back(0);
      ConOut->OutputString(ConOut, Text.data());
      break;
    }
    default:
      Output(ConOut, Bytes, Length);
      break;
    }
    const EFI_SIMPLE_TEXT_OUTPUT_MODE *Mode = ConOut->Mode;
    if (Mode->CursorColumn < 0 || Mode->CursorColumn >= 80 || Mode->CursorRow < 0 || Mode->CursorRow >= 25 ||
        Mode->Mode != 0 || Mode->MaxMode != 1) {
      Fail("a cursor off the screen, or a mode the console does not have");
    }
  }
  ReadKeys(ConIn, InEx, false);
  if (EFI_ERROR(SerialConsoleUninstall()) || gST->ConIn != SavedIn) {
    Fail("the console did not go, or left the system table changed");
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > 8192) {
    return 0;
  }
  FuzzCore::RunBalanced(Run, Data, Size, "the serial console");
  return 0;
}
