// The hosted console: a simple text output protocol for ConOut and one for StdErr, writing UCS-2 as UTF-8 to
// stdout and stderr (with ANSI colours on a terminal) or into capture buffers, and a simple text input protocol
// fed by the terminal (non-blocking reads of stdin) or by keys a test queues. Each sits on its own handle with a
// vendor hardware device path, and the system table points at them.
#pragma once
#include "HostedBoard.h"

#include <Uefi/Protocol/SimpleTextIn.h>
#include <Uefi/Protocol/SimpleTextOut.h>

#define HOSTED_CONSOLE_OUT_GUID                                                                                        \
  {                                                                                                                    \
    0x3e0c2b6a, 0x5d41, 0x4f07, { 0x8b, 0x1e, 0x62, 0x9a, 0x0c, 0x44, 0xd1, 0x15 }                                     \
  }
#define HOSTED_CONSOLE_IN_GUID                                                                                         \
  {                                                                                                                    \
    0x3e0c2b6a, 0x5d41, 0x4f07, { 0x8b, 0x1e, 0x62, 0x9a, 0x0c, 0x44, 0xd1, 0x16 }                                     \
  }
#define HOSTED_CONSOLE_ERR_GUID                                                                                        \
  {                                                                                                                    \
    0x3e0c2b6a, 0x5d41, 0x4f07, { 0x8b, 0x1e, 0x62, 0x9a, 0x0c, 0x44, 0xd1, 0x17 }                                     \
  }

// The console's text mode: one mode of 80 by 25.
inline constexpr UINTN HOSTED_CONSOLE_COLUMNS = 80;
inline constexpr UINTN HOSTED_CONSOLE_ROWS = 25;

// Installs the three consoles and points the system table at them (called by HostedStart).
EFI_STATUS HostedConsoleInstall(BOOLEAN Capture);
// Forgets the console after the core went down (its protocols and event went with it) and gives the terminal
// its settings back.
VOID HostedConsoleRelease();
// TRUE when ConIn reads the terminal (the board's idle loop then waits on stdin).
BOOLEAN HostedConsoleReadsTerminal();
// Moves what stdin has into the key queue without blocking; at the end of the input ConIn stops reading it.
VOID HostedConsoleReadInput();

//
// Capture mode.
//
// What was written to ConOut (resp. StdErr) since the last clear, as UCS-2 and as UTF-8.
std::u16string HostedConsoleText();
std::string HostedConsoleUtf8();
std::u16string HostedErrorText();
// Everything else a program did to ConOut, in order: attribute changes, clears, cursor moves, resets. Each record
// notes how much text had been written before it.
enum HOSTED_CONSOLE_EVENT_KIND {
  HostedConsoleAttribute,
  HostedConsoleClearScreen,
  HostedConsoleCursor,
  HostedConsoleCursorVisible,
  HostedConsoleReset
};
struct HOSTED_CONSOLE_EVENT {
  HOSTED_CONSOLE_EVENT_KIND Kind;
  UINTN TextOffset;
  UINTN Value;  // attribute, visibility, or column
  UINTN Value2; // row for a cursor move
};
std::vector<HOSTED_CONSOLE_EVENT> HostedConsoleEvents();
VOID HostedConsoleClear();
// Queues keys for ConIn.
VOID HostedConsolePushKey(UINT16 ScanCode, CHAR16 UnicodeChar);
VOID HostedConsolePushText(const std::u16string &Text);
UINTN HostedConsolePendingKeys();
// Marks that no key will follow the queued ones (as the end of stdin does): once they are read, WaitForKey is
// signalled and ReadKeyStroke answers EFI_DEVICE_ERROR, so a program waiting for keys returns. FALSE undoes it.
VOID HostedConsoleEndInput(BOOLEAN Ended);
