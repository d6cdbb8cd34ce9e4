// The console over a serial line: simple text output (UCS-2 written as UTF-8, colours, clearing and cursor moves
// as ANSI sequences of a VT100-like terminal, one 80x25 mode) and simple text input, plain and extended (UTF-8
// and the terminal's escape sequences for cursor, editing and function keys decoded into keys), over a byte port
// the board gives (the QEMU virt board: the PL011).
//
// One console at a time. It sits on a handle with the device path VenHw(SERIAL_CONSOLE_GUID)/Uart(115200,8,N,1)/
// VenVt100() and becomes ConIn, ConOut and StdErr of the system table.
#pragma once
#include <Uefi.h>

#include <Uefi/Protocol/SimpleTextIn.h>
#include <Uefi/Protocol/SimpleTextInEx.h>
#include <Uefi/Protocol/SimpleTextOut.h>

#define SERIAL_CONSOLE_GUID                                                                                            \
  { 0x6b2f4c1e, 0x0a7d, 0x4e52, { 0x9c, 0x33, 0x58, 0xe1, 0x07, 0xb4, 0x2d, 0x90 } }

typedef struct {
  // TRUE with the next received byte in *Byte; FALSE at once when none is waiting.
  BOOLEAN (*Read)(OUT UINT8 *Byte);
  // Sends one byte (waits while the transmitter is full).
  VOID (*Write)(IN UINT8 Byte);
} SERIAL_CONSOLE_PORT;

inline constexpr UINTN SERIAL_CONSOLE_COLUMNS = 80;
inline constexpr UINTN SERIAL_CONSOLE_ROWS = 25;
// How often the port is polled for input, and how long a lone ESC waits for the rest of a sequence before it
// counts as the escape key (100 ns units).
inline constexpr UINT64 SERIAL_CONSOLE_POLL_PERIOD = 100000;

// Publishes the console over Port (which must outlive it) and makes it the system table's console. *Handle (if
// given) receives the console's handle.
EFI_STATUS SerialConsoleInstall(IN CONST SERIAL_CONSOLE_PORT *Port, OUT EFI_HANDLE *Handle OPTIONAL);
// Takes the console down and gives the system table back the consoles it had before.
EFI_STATUS SerialConsoleUninstall(VOID);
