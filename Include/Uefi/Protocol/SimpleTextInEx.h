// The extended simple text input protocol: key strokes with shift and toggle state, and key notifications.
#pragma once
#include <Uefi.h>

#define EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID                                                                        \
  { 0xdd9e7534, 0x7762, 0x4698, { 0x8c, 0x14, 0xf5, 0x85, 0x17, 0xa6, 0x25, 0xaa } }
// Consoles may offer this protocol next to the simple one, so a caller can look for it first and
// fall back to the simple protocol.
inline EFI_GUID gEfiSimpleTextInputExProtocolGuid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;

// Scan codes beyond the simple text input set.
inline constexpr UINT16 SCAN_F11 = 0x15, SCAN_F12 = 0x16, SCAN_PAUSE = 0x48, SCAN_F13 = 0x68, SCAN_F14 = 0x69,
                        SCAN_F15 = 0x6A, SCAN_F16 = 0x6B, SCAN_F17 = 0x6C, SCAN_F18 = 0x6D, SCAN_F19 = 0x6E,
                        SCAN_F20 = 0x6F, SCAN_F21 = 0x70, SCAN_F22 = 0x71, SCAN_F23 = 0x72, SCAN_F24 = 0x73,
                        SCAN_MUTE = 0x7F, SCAN_VOLUME_UP = 0x80, SCAN_VOLUME_DOWN = 0x81,
                        SCAN_BRIGHTNESS_UP = 0x100, SCAN_BRIGHTNESS_DOWN = 0x101, SCAN_SUSPEND = 0x102,
                        SCAN_HIBERNATE = 0x103, SCAN_TOGGLE_DISPLAY = 0x104, SCAN_RECOVERY = 0x105,
                        SCAN_EJECT = 0x106;

using EFI_KEY_TOGGLE_STATE = UINT8;

// Both fields carry their own valid bit, so zero means unknown rather than nothing pressed. Left
// Shift with Caps Lock on gives 0x80000002 and 0x84. The 5 bytes used are padded to 8 by the
// alignment of the UINT32.
typedef struct {
  UINT32 KeyShiftState;
  EFI_KEY_TOGGLE_STATE KeyToggleState;
} EFI_KEY_STATE;
UEFI_LAYOUT(EFI_KEY_STATE, 8);

// Key comes first and has the layout of the simple protocol, so code written for EFI_INPUT_KEY can
// be handed this member. Its 4 bytes already meet the alignment of KeyState, hence 12 bytes
// without a gap.
typedef struct {
  EFI_INPUT_KEY Key;
  EFI_KEY_STATE KeyState;
} EFI_KEY_DATA;
UEFI_LAYOUT(EFI_KEY_DATA, 12);
UEFI_OFFSET(EFI_KEY_DATA, KeyState, 4);

// Shift state; the bits mean something only when EFI_SHIFT_STATE_VALID is set.
inline constexpr UINT32 EFI_SHIFT_STATE_VALID = 0x80000000, EFI_RIGHT_SHIFT_PRESSED = 0x00000001,
                        EFI_LEFT_SHIFT_PRESSED = 0x00000002, EFI_RIGHT_CONTROL_PRESSED = 0x00000004,
                        EFI_LEFT_CONTROL_PRESSED = 0x00000008, EFI_RIGHT_ALT_PRESSED = 0x00000010,
                        EFI_LEFT_ALT_PRESSED = 0x00000020, EFI_RIGHT_LOGO_PRESSED = 0x00000040,
                        EFI_LEFT_LOGO_PRESSED = 0x00000080, EFI_MENU_KEY_PRESSED = 0x00000100,
                        EFI_SYS_REQ_PRESSED = 0x00000200;

// Toggle state; likewise only with EFI_TOGGLE_STATE_VALID.
inline constexpr EFI_KEY_TOGGLE_STATE EFI_TOGGLE_STATE_VALID = 0x80, EFI_KEY_STATE_EXPOSED = 0x40,
                                      EFI_SCROLL_LOCK_ACTIVE = 0x01, EFI_NUM_LOCK_ACTIVE = 0x02,
                                      EFI_CAPS_LOCK_ACTIVE = 0x04;

typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET_EX)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                               IN BOOLEAN ExtendedVerification);
// Returns EFI_NOT_READY when no key is pending. If EFI_KEY_STATE_EXPOSED was set, a modifier
// pressed alone is also reported, with both ScanCode and UnicodeChar zero, so a caller must accept
// such strokes.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY_EX)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                                  OUT EFI_KEY_DATA *KeyData);
// Takes the whole toggle byte, not a change to it: include EFI_TOGGLE_STATE_VALID and each lock
// that is to stay on. For Num Lock with partial keys exposed that is 0x80 | 0x40 | 0x02 = 0xC2.
typedef EFI_STATUS(EFIAPI *EFI_SET_STATE)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                          IN EFI_KEY_TOGGLE_STATE *KeyToggleState);
typedef EFI_STATUS(EFIAPI *EFI_KEY_NOTIFY_FUNCTION)(IN EFI_KEY_DATA *KeyData);
// KeyData is the pattern to match, both key and state. NotifyHandle receives the only means of
// removing the registration, so keep it.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_KEYSTROKE_NOTIFY)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                                          IN EFI_KEY_DATA *KeyData,
                                                          IN EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction,
                                                          OUT VOID **NotifyHandle);
// Must be called before the code holding the notification function is unloaded, or the firmware
// would call into freed memory.
typedef EFI_STATUS(EFIAPI *EFI_UNREGISTER_KEYSTROKE_NOTIFY)(IN EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                                            IN VOID *NotificationHandle);

// The tag is the one SystemTable.h forward-declares.
struct _EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL {
  EFI_INPUT_RESET_EX Reset;
  EFI_INPUT_READ_KEY_EX ReadKeyStrokeEx;
  // Signaled when a stroke is available; wait on it and then read with ReadKeyStrokeEx.
  EFI_EVENT WaitForKeyEx;
  EFI_SET_STATE SetState;
  EFI_REGISTER_KEYSTROKE_NOTIFY RegisterKeyNotify;
  EFI_UNREGISTER_KEYSTROKE_NOTIFY UnregisterKeyNotify;
};
UEFI_LAYOUT(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, 48);
// The event is a pointer-sized handle like its neighbours, so the third member starts at 16 and
// the whole table is six slots, 48 bytes.
UEFI_OFFSET(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, WaitForKeyEx, 16);
UEFI_OFFSET(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, UnregisterKeyNotify, 40);
