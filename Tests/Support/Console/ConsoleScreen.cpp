// The console kit (see ConsoleScreen.h).
#include "ConsoleScreen.h"

#include <HostedBoard.h>
#include <HostedConsole.h>

namespace BrowserTest {

//
// The screen.
//
std::string SCREEN::Row(UINTN Row) const {
  // Each cell gives one UTF-16 unit, so the row is collected whole and converted to UTF-8 only
  // after trimming. Leading and inner blanks stay, and a blank row gives an empty string.
  std::u16string Text;
  for (const CELL &Cell : Cells[Row]) {
    Text.push_back(Cell.Char);
  }
  while (!Text.empty() && Text.back() == u' ') {
    Text.pop_back();
  }
  return HostedUcs2ToUtf8(Text);
}

UINTN SCREEN::Attribute(UINTN Column, UINTN Row) const { return Cells[Row][Column].Attribute; }

bool SCREEN::Shows(const std::string &Text) const {
  UINTN Column = 0, Row = 0;
  return Find(Text, &Column, &Row);
}

// A match must lie within one row, so text that wrapped onto the next is not found. Rows are
// searched untrimmed, from the top, and Column and Row are written only on success.
bool SCREEN::Find(const std::string &Text, UINTN *Column, UINTN *Row) const {
  std::u16string Wanted = HostedUtf8ToUcs2(Text);
  for (UINTN Line = 0; Line < Cells.size(); Line++) {
    std::u16string Chars;
    for (const CELL &Cell : Cells[Line]) {
      Chars.push_back(Cell.Char);
    }
    size_t At = Chars.find(Wanted);
    if (At != std::u16string::npos) {
      *Column = At;
      *Row = Line;
      return true;
    }
  }
  return false;
}

std::string SCREEN::Dump() const {
  std::string Text;
  for (UINTN Line = 0; Line < Cells.size(); Line++) {
    Text += "|" + Row(Line) + "\n";
  }
  return Text;
}

SCREEN LastScreen() {
  std::u16string Text = HostedConsoleText();
  std::vector<HOSTED_CONSOLE_EVENT> Events = HostedConsoleEvents();
  SCREEN Screen;
  auto Blank = [&] {
    Screen.Cells.assign(HOSTED_CONSOLE_ROWS, std::vector<CELL>(HOSTED_CONSOLE_COLUMNS));
  };
  Blank();
  SCREEN Before = Screen;
  bool Drawn = false;
  UINTN Column = 0, Row = 0, Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  // Index of the next character to replay. It carries over between calls of WriteUpTo, so no
  // character is drawn twice.
  size_t Written = 0;
  auto WriteUpTo = [&](size_t Offset) {
    for (; Written < Offset && Written < Text.size(); Written++) {
      CHAR16 Char = Text[Written];
      if (Char == u'\r') {
        Column = 0;
      } else if (Char == u'\n') {
        // The model does not scroll: on the bottom row the cursor stays there and later text
        // overwrites that row.
        Row = Row + 1 < HOSTED_CONSOLE_ROWS ? Row + 1 : Row;
      } else if (Char == u'\b') {
        Column = Column > 0 ? Column - 1 : 0;
      } else if (Char >= 0x20) {
        Screen.Cells[Row][Column] = CELL{Char, Attribute};
        Drawn = true;
        if (++Column == HOSTED_CONSOLE_COLUMNS) {
          Column = 0;
          Row = Row + 1 < HOSTED_CONSOLE_ROWS ? Row + 1 : Row;
        }
      }
    }
  };
  for (const HOSTED_CONSOLE_EVENT &Event : Events) {
    // Text written before the event has to be drawn with the old attribute and cursor. With "AB"
    // and an attribute event at offset 1, A keeps the old colour and B gets the new one.
    WriteUpTo(Event.TextOffset);
    switch (Event.Kind) {
    case HostedConsoleAttribute:
      Attribute = Event.Value;
      break;
    case HostedConsoleCursor:
      Column = Event.Value;
      Row = Event.Value2;
      break;
    case HostedConsoleClearScreen:
    case HostedConsoleReset:
      // Only a screen with something drawn on it is saved, so a second clear in a row does not
      // replace the saved one with blanks.
      if (Drawn) {
        Before = Screen;
      }
      Blank();
      Drawn = false;
      Column = Row = 0;
      break;
    default:
      break;
    }
  }
  WriteUpTo(Text.size());
  return Drawn ? Screen : Before;
}

//
// Keys.
//
const KEY Up = {SCAN_UP, 0}, Down = {SCAN_DOWN, 0}, Left = {SCAN_LEFT, 0}, Right = {SCAN_RIGHT, 0},
          Home = {SCAN_HOME, 0}, EndKey = {SCAN_END, 0}, Delete = {SCAN_DELETE, 0},
          Enter = {SCAN_NULL, CHAR_CARRIAGE_RETURN}, Escape = {SCAN_ESC, 0}, Backspace = {SCAN_NULL, CHAR_BACKSPACE},
          Space = {SCAN_NULL, u' '};

KEY Char(CHAR16 C) { return KEY{SCAN_NULL, C}; }

void PushKeys(const std::vector<KEY> &Keys) {
  for (const KEY &Key : Keys) {
    HostedConsolePushKey(Key.Scan, Key.Char);
  }
}

// Sends one key per UTF-16 unit, without a scan code.
void TypeText(const std::u16string &Text) {
  for (CHAR16 C : Text) {
    HostedConsolePushKey(SCAN_NULL, C);
  }
}

} // namespace BrowserTest
