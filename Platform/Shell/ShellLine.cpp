// The console's line reader: keys from ConIn become a line, echoed on ConOut as they come.
#include "ShellInternal.h"

#include <Library/UefiBootServicesTableLib.h>

namespace {

VOID Echo(CONST CHAR16 *Text) {
  if (gST->ConOut != nullptr) {
    gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(Text));
  }
}

// Takes the last character off the screen: back, over it with a blank, back again.
VOID EraseOne() { Echo(u"\b \b"); }

// The next key, waiting for one as long as it takes.
EFI_STATUS NextKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In, EFI_INPUT_KEY *Key) {
  for (;;) {
    EFI_STATUS Status = In->ReadKeyStroke(In, Key);
    if (Status != EFI_NOT_READY) {
      return Status;
    }
    UINTN Index = 0;
    Status = gBS->WaitForEvent(1, &In->WaitForKey, &Index);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
}

} // namespace

EFI_STATUS ShellReadLine(IN OUT SHELL_LINE_READER *Reader, OUT CHAR16 *Line, IN UINTN Capacity) {
  if (Reader == nullptr || Line == nullptr || Capacity == 0) {
    return EFI_INVALID_PARAMETER;
  }
  Line[0] = 0;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = gST->ConIn;
  if (In == nullptr || In->ReadKeyStroke == nullptr || In->WaitForKey == nullptr) {
    return EFI_UNSUPPORTED;
  }
  UINTN Length = 0;
  for (;;) {
    EFI_INPUT_KEY Key;
    EFI_STATUS Status = NextKey(In, &Key);
    if (EFI_ERROR(Status)) {
      Line[Length] = 0;
      return Status;
    }
    BOOLEAN AfterCarriageReturn = Reader->AfterCarriageReturn;
    Reader->AfterCarriageReturn = FALSE;
    CHAR16 Character = Key.ScanCode == SCAN_NULL ? Key.UnicodeChar : CHAR_NULL;
    if (Character == CHAR_LINEFEED && AfterCarriageReturn) {
      continue;
    }
    if (Character == CHAR_CARRIAGE_RETURN || Character == CHAR_LINEFEED) {
      Reader->AfterCarriageReturn = Character == CHAR_CARRIAGE_RETURN;
      Echo(u"\r\n");
      Line[Length] = 0;
      return EFI_SUCCESS;
    }
    // Terminals send DEL for the backspace key; there is no cursor to delete under, so Delete erases too.
    if (Character == CHAR_BACKSPACE || Character == 0x7F || Key.ScanCode == SCAN_DELETE) {
      if (Length > 0) {
        Length--;
        EraseOne();
      }
      continue;
    }
    if (Key.ScanCode == SCAN_ESC) {
      for (; Length > 0; Length--) {
        EraseOne();
      }
      continue;
    }
    // Control characters and the halves of surrogate pairs have nothing to show.
    if (Character < 0x20 || (Character >= 0xD800 && Character <= 0xDFFF) || Length + 1 >= Capacity) {
      continue;
    }
    Line[Length++] = Character;
    CHAR16 Shown[2] = {Character, 0};
    Echo(Shown);
  }
}
