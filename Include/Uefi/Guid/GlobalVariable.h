// The vendor GUID of the architecturally defined variables (BootOrder, Boot####, ConIn, ...), their names, and
// the load option record that Boot####, Driver#### and SysPrep#### hold.
#pragma once
#include <Uefi.h>

#define EFI_GLOBAL_VARIABLE                                                                                           \
  { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } }
#define EFI_GLOBAL_VARIABLE_GUID EFI_GLOBAL_VARIABLE
inline EFI_GUID gEfiGlobalVariableGuid = EFI_GLOBAL_VARIABLE;

#define EFI_LANG_CODES_VARIABLE_NAME u"LangCodes"
#define EFI_LANG_VARIABLE_NAME u"Lang"
#define EFI_TIME_OUT_VARIABLE_NAME u"Timeout"
#define EFI_PLATFORM_LANG_CODES_VARIABLE_NAME u"PlatformLangCodes"
#define EFI_PLATFORM_LANG_VARIABLE_NAME u"PlatformLang"
#define EFI_CON_OUT_VARIABLE_NAME u"ConOut"
#define EFI_STD_ERR_VARIABLE_NAME u"ErrOut"
#define EFI_CON_IN_VARIABLE_NAME u"ConIn"
#define EFI_CON_OUT_DEV_VARIABLE_NAME u"ConOutDev"
#define EFI_ERR_OUT_DEV_VARIABLE_NAME u"ErrOutDev"
#define EFI_CON_IN_DEV_VARIABLE_NAME u"ConInDev"
#define EFI_BOOT_ORDER_VARIABLE_NAME u"BootOrder"
#define EFI_BOOT_NEXT_VARIABLE_NAME u"BootNext"
#define EFI_BOOT_CURRENT_VARIABLE_NAME u"BootCurrent"
#define EFI_BOOT_OPTION_SUPPORT_VARIABLE_NAME u"BootOptionSupport"
#define EFI_DRIVER_ORDER_VARIABLE_NAME u"DriverOrder"
#define EFI_SYS_PREP_ORDER_VARIABLE_NAME u"SysPrepOrder"
#define EFI_HW_ERR_REC_SUPPORT_VARIABLE_NAME u"HwErrRecSupport"
#define EFI_SETUP_MODE_NAME u"SetupMode"
#define EFI_PLATFORM_KEY_NAME u"PK"
#define EFI_KEY_EXCHANGE_KEY_NAME u"KEK"
#define EFI_SECURE_BOOT_MODE_NAME u"SecureBoot"
#define EFI_OS_INDICATIONS_SUPPORT_VARIABLE_NAME u"OsIndicationsSupported"
#define EFI_OS_INDICATIONS_VARIABLE_NAME u"OsIndications"
#define EFI_VENDOR_KEYS_VARIABLE_NAME u"VendorKeys"

//
// Load options.
//
inline constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001, LOAD_OPTION_FORCE_RECONNECT = 0x00000002,
                        LOAD_OPTION_HIDDEN = 0x00000008, LOAD_OPTION_CATEGORY = 0x00001F00,
                        LOAD_OPTION_CATEGORY_BOOT = 0x00000000, LOAD_OPTION_CATEGORY_APP = 0x00000100;

// BootOptionSupport bits; the count field is the number of keys a Key#### option may hold.
inline constexpr UINT32 EFI_BOOT_OPTION_SUPPORT_KEY = 0x00000001, EFI_BOOT_OPTION_SUPPORT_APP = 0x00000002,
                        EFI_BOOT_OPTION_SUPPORT_SYSPREP = 0x00000010, EFI_BOOT_OPTION_SUPPORT_COUNT = 0x00000300;

#pragma pack(push, 1)
// The fixed head of a load option. After it, unaligned and packed: CHAR16 Description[] (NUL-terminated),
// EFI_DEVICE_PATH_PROTOCOL FilePathList[] (FilePathListLength bytes), then UINT8 OptionalData[] to the end
// of the variable.
typedef struct {
  UINT32 Attributes;
  UINT16 FilePathListLength;
} EFI_LOAD_OPTION;
#pragma pack(pop)
UEFI_LAYOUT(EFI_LOAD_OPTION, 6);
UEFI_OFFSET(EFI_LOAD_OPTION, FilePathListLength, 4);
