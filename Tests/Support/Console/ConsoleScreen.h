// The hosted console as a user sees it: a screen model that replays what was written to ConOut (text, cursor
// moves, attributes, clears), and keys queued for ConIn.
#pragma once
#include <Uefi.h>

#include <string>
#include <vector>

namespace BrowserTest {

//
// The screen.
//
struct CELL {
  CHAR16 Char = u' ';
  UINTN Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
};
struct SCREEN {
  std::vector<std::vector<CELL>> Cells;
  std::string Row(UINTN Row) const;                    // UTF-8, trailing blanks dropped
  UINTN Attribute(UINTN Column, UINTN Row) const;
  bool Shows(const std::string &Text) const;           // some row contains Text
  // The row holding Text and the column it starts at; false when none does.
  bool Find(const std::string &Text, UINTN *Column, UINTN *Row) const;
  std::string Dump() const;
};
// What ConOut showed just before its last ClearScreen (the browser clears the screen as it leaves), or at the
// end when it was never cleared after drawing.
SCREEN LastScreen();

//
// Keys.
//
struct KEY {
  UINT16 Scan;
  CHAR16 Char;
};
extern const KEY Up, Down, Left, Right, Home, EndKey, Delete, Enter, Escape, Backspace, Space;
KEY Char(CHAR16 C);
// Queues keys for ConIn.
void PushKeys(const std::vector<KEY> &Keys);
void TypeText(const std::u16string &Text);

} // namespace BrowserTest
