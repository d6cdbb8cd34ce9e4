// Simple text input protocol.
#pragma once
#include <Uefi/Base.h>

#define EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID                                                                            \
  { 0x387477c1, 0x69c7, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }
inline EFI_GUID gEfiSimpleTextInProtocolGuid = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;

typedef struct _EFI_SIMPLE_TEXT_INPUT_PROTOCOL EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

// A key with a character arrives in UnicodeChar with ScanCode zero; arrows, function keys and
// Escape arrive the other way round. Test both fields.
typedef struct {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
} EFI_INPUT_KEY;
UEFI_LAYOUT(EFI_INPUT_KEY, 4);

// The jump from F10 (0x14) to Escape (0x17) leaves 0x15 and 0x16 for F11 and F12, which the
// extended protocol defines.
inline constexpr UINT16 SCAN_NULL = 0x00, SCAN_UP = 0x01, SCAN_DOWN = 0x02, SCAN_RIGHT = 0x03, SCAN_LEFT = 0x04,
                        SCAN_HOME = 0x05, SCAN_END = 0x06, SCAN_INSERT = 0x07, SCAN_DELETE = 0x08,
                        SCAN_PAGE_UP = 0x09, SCAN_PAGE_DOWN = 0x0A, SCAN_F1 = 0x0B, SCAN_F2 = 0x0C, SCAN_F3 = 0x0D,
                        SCAN_F4 = 0x0E, SCAN_F5 = 0x0F, SCAN_F6 = 0x10, SCAN_F7 = 0x11, SCAN_F8 = 0x12,
                        SCAN_F9 = 0x13, SCAN_F10 = 0x14, SCAN_ESC = 0x17;
// The Enter key is reported as a carriage return, not a line feed.
inline constexpr CHAR16 CHAR_NULL = 0x0000, CHAR_BACKSPACE = 0x0008, CHAR_TAB = 0x0009, CHAR_LINEFEED = 0x000A,
                        CHAR_CARRIAGE_RETURN = 0x000D;

typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, IN BOOLEAN ExtendedVerification);
// Does not wait: EFI_NOT_READY means no key is pending.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, OUT EFI_INPUT_KEY *Key);

struct _EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  // Pass this to WaitForEvent to block until a key is available, then call ReadKeyStroke.
  EFI_EVENT WaitForKey;
};
UEFI_LAYOUT(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, 24);
