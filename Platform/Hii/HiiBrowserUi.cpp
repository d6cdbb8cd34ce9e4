// The form browser's text screen (see HiiBrowserUi.h).
#include "HiiBrowserUi.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

constexpr UINTN MAX_ROW = 256;
// Below this the form's two columns and the pop-ups do not fit.
constexpr UINTN MIN_COLUMNS = 40;
constexpr UINTN MIN_ROWS = 10;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() { return gST->ConOut; }

UINTN Length(CONST CHAR16 *Text) { return Text == nullptr ? 0 : StrLen(Text); }

} // namespace

EFI_STATUS BrowserUiScreen(IN BOOLEAN Whole, IN UINTN Left, IN UINTN Right, IN UINTN Top, IN UINTN Bottom,
                           OUT BROWSER_SCREEN *Screen) {
  if (Out() == nullptr || gST->ConIn == nullptr) {
    return EFI_UNSUPPORTED;
  }
  UINTN Columns = 80, Rows = 25;
  if (Out()->Mode == nullptr ||
      EFI_ERROR(Out()->QueryMode(Out(), static_cast<UINTN>(Out()->Mode->Mode), &Columns, &Rows))) {
    Columns = 80;
    Rows = 25;
  }
  Columns = MIN(Columns, MAX_ROW - 1);
  if (Whole) {
    Left = 0;
    Right = Columns;
    Top = 0;
    Bottom = Rows;
  }
  if (Right > Columns || Bottom > Rows || Left >= Right || Top >= Bottom || Right - Left < MIN_COLUMNS ||
      Bottom - Top < MIN_ROWS) {
    return EFI_INVALID_PARAMETER;
  }
  Screen->Left = Left;
  Screen->Top = Top;
  Screen->Columns = Right - Left;
  Screen->Rows = Bottom - Top;
  Screen->AtBottom = Bottom == Rows && Right == Columns;
  return EFI_SUCCESS;
}

VOID BrowserUiWrite(IN CONST BROWSER_SCREEN *Screen, IN UINTN Column, IN UINTN Row, IN UINTN Width,
                    IN UINTN Attribute, IN CONST CHAR16 *Text) {
  if (Column >= Screen->Columns || Row >= Screen->Rows) {
    return;
  }
  Width = MIN(Width, Screen->Columns - Column);
  if (Screen->AtBottom && Row == Screen->Rows - 1 && Column + Width == Screen->Columns) {
    Width--;
  }
  if (Width == 0) {
    return;
  }
  CHAR16 Line[MAX_ROW];
  UINTN Used = 0;
  for (; Text != nullptr && Text[Used] != 0 && Used < Width; Used++) {
    // Control characters would move the cursor.
    Line[Used] = Text[Used] < 0x20 ? u' ' : Text[Used];
  }
  for (UINTN Index = Used; Index < Width; Index++) {
    Line[Index] = u' ';
  }
  Line[Width] = 0;
  Out()->SetAttribute(Out(), Attribute);
  Out()->SetCursorPosition(Out(), Screen->Left + Column, Screen->Top + Row);
  Out()->OutputString(Out(), Line);
}

VOID BrowserUiWriteCentred(IN CONST BROWSER_SCREEN *Screen, IN UINTN Column, IN UINTN Row, IN UINTN Width,
                           IN UINTN Attribute, IN CONST CHAR16 *Text) {
  UINTN Used = MIN(Length(Text), Width);
  UINTN Before = (Width - Used) / 2;
  CHAR16 Line[MAX_ROW];
  UINTN Index = 0;
  for (; Index < Before && Index < MAX_ROW - 1; Index++) {
    Line[Index] = u' ';
  }
  for (UINTN From = 0; From < Used && Index < MAX_ROW - 1; From++) {
    Line[Index++] = Text[From];
  }
  Line[Index] = 0;
  BrowserUiWrite(Screen, Column, Row, Width, Attribute, Line);
}

VOID BrowserUiClear(IN CONST BROWSER_SCREEN *Screen) {
  for (UINTN Row = 0; Row < Screen->Rows; Row++) {
    BrowserUiWrite(Screen, 0, Row, Screen->Columns, BROWSER_ATTRIBUTE_NORMAL, nullptr);
  }
}

EFI_STATUS BrowserUiReadKey(OUT EFI_INPUT_KEY *Key) {
  for (;;) {
    EFI_STATUS Status = gST->ConIn->ReadKeyStroke(gST->ConIn, Key);
    if (Status != EFI_NOT_READY) {
      return Status;
    }
    UINTN Index = 0;
    Status = gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
}

BROWSER_POPUP BrowserUiPopup(IN CONST BROWSER_SCREEN *Screen, IN CONST CHAR16 *CONST *Lines, IN UINTN Count,
                             IN UINTN ExtraRows, IN UINTN MinimumWidth) {
  UINTN Width = MinimumWidth;
  for (UINTN Index = 0; Index < Count; Index++) {
    Width = MAX(Width, Length(Lines[Index]));
  }
  Width = MIN(Width, Screen->Columns - 6);
  UINTN Height = MIN(Count + ExtraRows + 2, Screen->Rows);
  UINTN Column = (Screen->Columns - (Width + 4)) / 2;
  UINTN Row = (Screen->Rows - Height) / 2;
  CHAR16 Edge[MAX_ROW];
  for (UINTN Index = 0; Index < Width + 2; Index++) {
    Edge[Index + 1] = BOXDRAW_HORIZONTAL;
  }
  Edge[0] = BOXDRAW_DOWN_RIGHT;
  Edge[Width + 3] = BOXDRAW_DOWN_LEFT;
  Edge[Width + 4] = 0;
  BrowserUiWrite(Screen, Column, Row, Width + 4, BROWSER_ATTRIBUTE_POPUP, Edge);
  CONST CHAR16 Side[] = {BOXDRAW_VERTICAL, 0};
  for (UINTN Index = 1; Index + 1 < Height; Index++) {
    BrowserUiWrite(Screen, Column, Row + Index, 1, BROWSER_ATTRIBUTE_POPUP, Side);
    UINTN Line = Index - 1;
    if (Line < Count) {
      BrowserUiWriteCentred(Screen, Column + 1, Row + Index, Width + 2, BROWSER_ATTRIBUTE_POPUP, Lines[Line]);
    } else {
      BrowserUiWrite(Screen, Column + 1, Row + Index, Width + 2, BROWSER_ATTRIBUTE_POPUP, nullptr);
    }
    BrowserUiWrite(Screen, Column + Width + 3, Row + Index, 1, BROWSER_ATTRIBUTE_POPUP, Side);
  }
  Edge[0] = BOXDRAW_UP_RIGHT;
  Edge[Width + 3] = BOXDRAW_UP_LEFT;
  BrowserUiWrite(Screen, Column, Row + Height - 1, Width + 4, BROWSER_ATTRIBUTE_POPUP, Edge);
  return BROWSER_POPUP{Column + 2, Row + 1 + Count, Width};
}

EFI_STATUS BrowserUiMessage(IN CONST BROWSER_SCREEN *Screen, IN CONST CHAR16 *CONST *Lines, IN UINTN Count) {
  CONST CHAR16 *Hint = u"Press any key to continue.";
  BROWSER_POPUP Popup = BrowserUiPopup(Screen, Lines, Count, 2, Length(Hint));
  BrowserUiWriteCentred(Screen, Popup.Column, Popup.Row + 1, Popup.Width, BROWSER_ATTRIBUTE_POPUP, Hint);
  EFI_INPUT_KEY Key;
  return BrowserUiReadKey(&Key);
}

EFI_STATUS BrowserUiEditLine(IN CONST BROWSER_SCREEN *Screen, IN CONST CHAR16 *Title, IN OUT CHAR16 *Text,
                             IN UINTN MinLength, IN UINTN MaxLength, IN BOOLEAN Masked,
                             IN CONST CHAR16 *Allowed OPTIONAL) {
  CONST CHAR16 *Hint = u"Enter=Accept  Esc=Cancel";
  UINTN Field = MIN(MAX(MaxLength + 1, static_cast<UINTN>(30)), Screen->Columns - 10);
  UINTN Used = StrLen(Text);
  UINTN Cursor = Used;
  UINTN Scroll = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  BOOLEAN Draw = TRUE;
  BROWSER_POPUP Popup = {0, 0, 0};
  for (;;) {
    if (Draw) {
      CONST CHAR16 *Lines[] = {Title};
      Popup = BrowserUiPopup(Screen, Lines, 1, 3, Field);
      BrowserUiWriteCentred(Screen, Popup.Column, Popup.Row + 2, Popup.Width, BROWSER_ATTRIBUTE_POPUP, Hint);
      Draw = FALSE;
    }
    if (Cursor < Scroll) {
      Scroll = Cursor;
    }
    if (Cursor - Scroll >= Field) {
      Scroll = Cursor - Field + 1;
    }
    CHAR16 Shown[MAX_ROW];
    UINTN Index = 0;
    for (; Index < Field && Scroll + Index < Used; Index++) {
      Shown[Index] = Masked ? u'*' : Text[Scroll + Index];
    }
    Shown[Index] = 0;
    UINTN FieldColumn = Popup.Column + (Popup.Width - Field) / 2;
    BrowserUiWrite(Screen, FieldColumn, Popup.Row, Field, BROWSER_ATTRIBUTE_FIELD, Shown);
    Out()->SetCursorPosition(Out(), Screen->Left + FieldColumn + (Cursor - Scroll), Screen->Top + Popup.Row);
    Out()->EnableCursor(Out(), TRUE);

    EFI_INPUT_KEY Key;
    Status = BrowserUiReadKey(&Key);
    if (EFI_ERROR(Status)) {
      break;
    }
    if (Key.ScanCode == SCAN_ESC) {
      Status = EFI_ABORTED;
      break;
    }
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      if (Used >= MinLength) {
        Status = EFI_SUCCESS;
        break;
      }
      CHAR16 Message[64];
      UnicodeSPrint(Message, sizeof(Message), u"Please enter at least %u characters.",
                    static_cast<UINT32>(MinLength));
      CONST CHAR16 *Lines[] = {Message};
      Out()->EnableCursor(Out(), FALSE);
      Status = BrowserUiMessage(Screen, Lines, 1);
      if (EFI_ERROR(Status)) {
        break;
      }
      Draw = TRUE;
      continue;
    }
    switch (Key.ScanCode) {
    case SCAN_LEFT:
      Cursor -= Cursor > 0 ? 1 : 0;
      continue;
    case SCAN_RIGHT:
      Cursor += Cursor < Used ? 1 : 0;
      continue;
    case SCAN_HOME:
      Cursor = 0;
      continue;
    case SCAN_END:
      Cursor = Used;
      continue;
    case SCAN_DELETE:
      if (Cursor < Used) {
        CopyMem(&Text[Cursor], &Text[Cursor + 1], (Used - Cursor) * sizeof(CHAR16));
        Used--;
      }
      continue;
    default:
      break;
    }
    if (Key.UnicodeChar == CHAR_BACKSPACE) {
      if (Cursor > 0) {
        CopyMem(&Text[Cursor - 1], &Text[Cursor], (Used - Cursor + 1) * sizeof(CHAR16));
        Cursor--;
        Used--;
      }
      continue;
    }
    CHAR16 Char = Key.UnicodeChar;
    if (Key.ScanCode != SCAN_NULL || Char < 0x20 || Char == 0x7F || Used >= MaxLength) {
      continue;
    }
    if (Allowed != nullptr) {
      BOOLEAN Taken = FALSE;
      for (CONST CHAR16 *Candidate = Allowed; *Candidate != 0 && !Taken; Candidate++) {
        Taken = *Candidate == Char;
      }
      if (!Taken) {
        continue;
      }
    }
    CopyMem(&Text[Cursor + 1], &Text[Cursor], (Used - Cursor + 1) * sizeof(CHAR16));
    Text[Cursor++] = Char;
    Used++;
  }
  Out()->EnableCursor(Out(), FALSE);
  return Status;
}

EFI_STATUS BrowserUiChoose(IN CONST BROWSER_SCREEN *Screen, IN CONST CHAR16 *Title, IN CONST CHAR16 *CONST *Items,
                           IN UINTN Count, IN OUT UINTN *Selected) {
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  UINTN Width = 20;
  for (UINTN Index = 0; Index < Count; Index++) {
    Width = MAX(Width, Length(Items[Index]) + 2);
  }
  UINTN Visible = MIN(Count, Screen->Rows - 6);
  UINTN Current = *Selected < Count ? *Selected : 0;
  UINTN First = 0;
  CONST CHAR16 *Lines[] = {Title};
  BROWSER_POPUP Popup = BrowserUiPopup(Screen, Lines, 1, Visible, Width);
  for (;;) {
    if (Current < First) {
      First = Current;
    }
    if (Current >= First + Visible) {
      First = Current - Visible + 1;
    }
    for (UINTN Row = 0; Row < Visible; Row++) {
      UINTN Item = First + Row;
      BrowserUiWrite(Screen, Popup.Column, Popup.Row + Row, Popup.Width,
                     Item == Current ? BROWSER_ATTRIBUTE_HIGHLIGHT : BROWSER_ATTRIBUTE_POPUP, Items[Item]);
    }
    EFI_INPUT_KEY Key;
    EFI_STATUS Status = BrowserUiReadKey(&Key);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Key.ScanCode == SCAN_ESC) {
      return EFI_ABORTED;
    }
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      *Selected = Current;
      return EFI_SUCCESS;
    }
    if (Key.ScanCode == SCAN_UP && Current > 0) {
      Current--;
    } else if (Key.ScanCode == SCAN_DOWN && Current + 1 < Count) {
      Current++;
    }
  }
}
