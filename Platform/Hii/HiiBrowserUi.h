// The form browser's text screen: rows of text in a rectangle of the console, framed pop-ups, the line editor
// and the list chooser. Everything goes through ConOut and ConIn, so it works the same on the serial console and
// on the hosted terminal.
#pragma once
#include <Uefi.h>

#include <Uefi/Protocol/SimpleTextIn.h>
#include <Uefi/Protocol/SimpleTextOut.h>

typedef struct {
  UINTN Left;
  UINTN Top;
  UINTN Columns;
  UINTN Rows;
  // The rectangle reaches the console's last row (whose last column is never written, or the terminal scrolls).
  BOOLEAN AtBottom;
} BROWSER_SCREEN;

inline constexpr UINTN BROWSER_ATTRIBUTE_NORMAL = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
inline constexpr UINTN BROWSER_ATTRIBUTE_TITLE = EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE);
inline constexpr UINTN BROWSER_ATTRIBUTE_SUBTITLE = EFI_TEXT_ATTR(EFI_WHITE, EFI_BLACK);
inline constexpr UINTN BROWSER_ATTRIBUTE_GRAYED = EFI_TEXT_ATTR(EFI_DARKGRAY, EFI_BLACK);
inline constexpr UINTN BROWSER_ATTRIBUTE_HIGHLIGHT = EFI_TEXT_ATTR(EFI_BLACK, EFI_LIGHTGRAY);
inline constexpr UINTN BROWSER_ATTRIBUTE_HELP = EFI_TEXT_ATTR(EFI_CYAN, EFI_BLACK);
inline constexpr UINTN BROWSER_ATTRIBUTE_KEYS = EFI_TEXT_ATTR(EFI_BLACK, EFI_CYAN);
inline constexpr UINTN BROWSER_ATTRIBUTE_POPUP = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLUE);
inline constexpr UINTN BROWSER_ATTRIBUTE_FIELD = EFI_TEXT_ATTR(EFI_BLACK, EFI_LIGHTGRAY);

// The whole console, or the rectangle ScreenDimensions-like bounds give (EFI_INVALID_PARAMETER when they do not fit the
// console or leave too little room).
EFI_STATUS BrowserUiScreen(IN BOOLEAN Whole, IN UINTN Left, IN UINTN Right, IN UINTN Top, IN UINTN Bottom,
                           OUT BROWSER_SCREEN *Screen);
// Writes Text at (Column, Row) of the screen, cut or padded with blanks to Width columns, in Attribute.
VOID BrowserUiWrite(IN CONST BROWSER_SCREEN *Screen, IN UINTN Column, IN UINTN Row, IN UINTN Width,
                    IN UINTN Attribute, IN CONST CHAR16 *Text);
// Text centred in a row of Width columns from Column.
VOID BrowserUiWriteCentred(IN CONST BROWSER_SCREEN *Screen, IN UINTN Column, IN UINTN Row, IN UINTN Width,
                           IN UINTN Attribute, IN CONST CHAR16 *Text);
VOID BrowserUiClear(IN CONST BROWSER_SCREEN *Screen);
// The next key; waits for it. An error of ConIn other than "no key yet" ends the wait.
EFI_STATUS BrowserUiReadKey(OUT EFI_INPUT_KEY *Key);

// A framed box centred on the screen holding Lines; its inner area is returned for what the caller adds below
// them (Rows extra rows).
typedef struct {
  UINTN Column; // first inner column
  UINTN Row;    // first inner row after the lines
  UINTN Width;  // inner columns
} BROWSER_POPUP;
BROWSER_POPUP BrowserUiPopup(IN CONST BROWSER_SCREEN *Screen, IN CONST CHAR16 *CONST *Lines, IN UINTN Count,
                             IN UINTN ExtraRows, IN UINTN MinimumWidth);
// Shows Lines in a pop-up until a key is pressed.
EFI_STATUS BrowserUiMessage(IN CONST BROWSER_SCREEN *Screen, IN CONST CHAR16 *CONST *Lines, IN UINTN Count);

// The line editor in a pop-up titled Title: Text (room for MaxLength + 1) is edited in place. Enter accepts when
// the text has at least MinLength characters, Esc cancels (EFI_ABORTED). Masked shows '*' for each character;
// Allowed (NULL: any printable character) lists the characters it takes.
EFI_STATUS BrowserUiEditLine(IN CONST BROWSER_SCREEN *Screen, IN CONST CHAR16 *Title, IN OUT CHAR16 *Text,
                             IN UINTN MinLength, IN UINTN MaxLength, IN BOOLEAN Masked,
                             IN CONST CHAR16 *Allowed OPTIONAL);
// A list in a pop-up titled Title; Enter picks (*Selected), Esc cancels (EFI_ABORTED).
EFI_STATUS BrowserUiChoose(IN CONST BROWSER_SCREEN *Screen, IN CONST CHAR16 *Title, IN CONST CHAR16 *CONST *Items,
                           IN UINTN Count, IN OUT UINTN *Selected);
