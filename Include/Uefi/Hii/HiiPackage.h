// HII package formats: package lists, string packages and their blocks, form packages and the IFR opcodes a
// configuration form is built from. All of it is a byte stream, so every record is packed; read fields through
// their records (or copy them out), never through pointers to them.
#pragma once
#include <Uefi/Base.h>

using EFI_HII_HANDLE = VOID *;
using EFI_STRING = CHAR16 *;
using EFI_STRING_ID = UINT16;
using EFI_IMAGE_ID = UINT16;
using EFI_ANIMATION_ID = UINT16;
using EFI_QUESTION_ID = UINT16;
using EFI_FORM_ID = UINT16;
using EFI_VARSTORE_ID = UINT16;
using EFI_DEFAULT_ID = UINT16;
using EFI_HII_FONT_STYLE = UINT32;

// Form sets the platform's setup browser lists.
#define EFI_HII_PLATFORM_SETUP_FORMSET_GUID                                                                            \
  { 0x93039971, 0x8545, 0x4b04, { 0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e } }
inline EFI_GUID gEfiHiiPlatformSetupFormsetGuid = EFI_HII_PLATFORM_SETUP_FORMSET_GUID;

// Styles are bits to be joined with OR: bold italic is 0x00000003. NORMAL is zero, so test for it
// by equality, since an AND with it never matches.
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_NORMAL = 0x00000000, EFI_HII_FONT_STYLE_BOLD = 0x00000001,
                                    EFI_HII_FONT_STYLE_ITALIC = 0x00000002, EFI_HII_FONT_STYLE_EMBOSS = 0x00010000,
                                    EFI_HII_FONT_STYLE_OUTLINE = 0x00020000, EFI_HII_FONT_STYLE_SHADOW = 0x00040000,
                                    EFI_HII_FONT_STYLE_UNDERLINE = 0x00080000,
                                    EFI_HII_FONT_STYLE_DBL_UNDER = 0x00100000;

// Font description used by the string and font services; FontName runs on past its first character.
typedef struct {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  CHAR16 FontName[1];
} EFI_FONT_INFO;
UEFI_LAYOUT(EFI_FONT_INFO, 8);
UEFI_OFFSET(EFI_FONT_INFO, FontName, 6);

#pragma pack(push, 1)

//
// Package lists and packages.
//
// PackageLength covers the header and every package, the end package included.
typedef struct {
  // A list that holds nothing but its end package is 20 + 4 bytes long, so PackageLength is 24.
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;
} EFI_HII_PACKAGE_LIST_HEADER;

typedef struct {
  // Length includes these four bytes and shares one 32-bit word with Type, which limits a package
  // to 0xFFFFFF bytes. A form package with 100 bytes of opcodes has Length 104 and Type 0x02,
  // stored on a little-endian machine as the word 0x02000068.
  UINT32 Length : 24;
  UINT32 Type : 8;
} EFI_HII_PACKAGE_HEADER;

// These go into the 8-bit Type field. ALL is a wildcard for asking the database for packages, not
// the type of a real one, and END marks the package that closes a list.
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_ALL = 0x00, EFI_HII_PACKAGE_TYPE_GUID = 0x01,
                       EFI_HII_PACKAGE_FORMS = 0x02, EFI_HII_PACKAGE_STRINGS = 0x04, EFI_HII_PACKAGE_FONTS = 0x05,
                       EFI_HII_PACKAGE_IMAGES = 0x06, EFI_HII_PACKAGE_SIMPLE_FONTS = 0x07,
                       EFI_HII_PACKAGE_DEVICE_PATH = 0x08, EFI_HII_PACKAGE_KEYBOARD_LAYOUT = 0x09,
                       EFI_HII_PACKAGE_ANIMATIONS = 0x0a, EFI_HII_PACKAGE_END = 0xdf,
                       EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN = 0xe0, EFI_HII_PACKAGE_TYPE_SYSTEM_END = 0xff;

typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  EFI_GUID Guid;
} EFI_HII_GUID_PACKAGE_HDR;

// A keyboard layout as the database hands it out; LayoutLength bytes of key descriptors and the description
// strings follow.
typedef struct {
  // The odd mix of widths puts Guid at 2 and the string offset at 18, so neither is naturally
  // aligned even when the record itself is.
  UINT16 LayoutLength;
  EFI_GUID Guid;
  UINT32 LayoutDescriptorStringOffset;
  UINT8 DescriptorCount;
} EFI_HII_KEYBOARD_LAYOUT;

//
// String packages.
//
// HdrSize covers Language up to and including its null; the string blocks start at StringInfoOffset.
typedef struct {
  // For the language en-US the name takes 6 bytes with its null, so HdrSize is 46 + 6 = 52. The
  // sizeof of 47 already counts one character; adding the string length without the null gives the
  // same 52.
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  CHAR8 Language[1];
} EFI_HII_STRING_PACKAGE_HDR;

typedef struct {
  // A reader looks at this byte first and then picks the matching record. Most blocks carry no
  // length, so the next one is found only by working out the size of the current one, text
  // included. String IDs are not stored either: they are counted from 1 as the blocks go by, so a
  // block read wrongly shifts all later IDs.
  UINT8 BlockType;
} EFI_HII_STRING_BLOCK;

// Note the order of the skip codes: SKIP2 is 0x21 and SKIP1 is 0x22, the reverse of the EXT codes,
// where the narrower form comes first.
inline constexpr UINT8 EFI_HII_SIBT_END = 0x00, EFI_HII_SIBT_STRING_SCSU = 0x10, EFI_HII_SIBT_STRING_SCSU_FONT = 0x11,
                       EFI_HII_SIBT_STRINGS_SCSU = 0x12, EFI_HII_SIBT_STRINGS_SCSU_FONT = 0x13,
                       EFI_HII_SIBT_STRING_UCS2 = 0x14, EFI_HII_SIBT_STRING_UCS2_FONT = 0x15,
                       EFI_HII_SIBT_STRINGS_UCS2 = 0x16, EFI_HII_SIBT_STRINGS_UCS2_FONT = 0x17,
                       EFI_HII_SIBT_DUPLICATE = 0x20, EFI_HII_SIBT_SKIP2 = 0x21, EFI_HII_SIBT_SKIP1 = 0x22,
                       EFI_HII_SIBT_EXT1 = 0x30, EFI_HII_SIBT_EXT2 = 0x31, EFI_HII_SIBT_EXT4 = 0x32,
                       EFI_HII_SIBT_FONT = 0x40;

// The text members are the first unit of null-terminated text (several texts one after another for the STRINGS
// blocks) that runs on to the next block.
typedef struct {
  EFI_HII_STRING_BLOCK Header;
} EFI_HII_SIBT_END_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 StringText[1];
} EFI_HII_SIBT_STRING_SCSU_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  // Refers to the FontId that a font block in the same package defines.
  UINT8 FontIdentifier;
  UINT8 StringText[1];
} EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  UINT8 StringText[1];
} EFI_HII_SIBT_STRINGS_SCSU_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  UINT8 StringText[1];
} EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRING_UCS2_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRINGS_UCS2_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  // Names the string whose text is reused; the block itself still takes the next ID in the count.
  EFI_STRING_ID StringId;
} EFI_HII_SIBT_DUPLICATE_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  // Moves the ID count on without giving any text. If the next ID is 5 and SkipCount is 3, the
  // next text gets ID 8. Gaps above 255 need the two-byte form or several blocks.
  UINT8 SkipCount;
} EFI_HII_SIBT_SKIP1_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16 SkipCount;
} EFI_HII_SIBT_SKIP2_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  // The real kind of an extended block. Length covers the whole block from the first header byte,
  // so a reader that does not know BlockType2 can still step over it. The three EXT records differ
  // only in the width of Length.
  UINT8 BlockType2;
  UINT8 Length;
} EFI_HII_SIBT_EXT1_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT16 Length;
} EFI_HII_SIBT_EXT2_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT32 Length;
} EFI_HII_SIBT_EXT4_BLOCK;

typedef struct {
  // The font block is an EXT2 block whose BlockType2 is EFI_HII_SIBT_FONT. Its Length has to count
  // the name: for Arial that is 11 + 12 = 23 bytes. It defines a font for later text blocks and
  // uses no string ID.
  EFI_HII_SIBT_EXT2_BLOCK Header;
  UINT8 FontId;
  UINT16 FontSize;
  EFI_HII_FONT_STYLE FontStyle;
  CHAR16 FontName[1];
} EFI_HII_SIBT_FONT_BLOCK;

//
// Form packages: a package header followed by IFR opcodes.
//
typedef struct {
  // The first opcode therefore lies 4 bytes into the package.
  EFI_HII_PACKAGE_HEADER Header;
} EFI_HII_FORM_PACKAGE_HDR;

typedef struct {
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
} EFI_HII_TIME;

typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
} EFI_HII_DATE;

typedef struct {
  // The largest member of EFI_IFR_TYPE_VALUE: 2 + 2 + 16 + 2 = 22 bytes set the size of that
  // union.
  EFI_QUESTION_ID QuestionId;
  EFI_FORM_ID FormId;
  EFI_GUID FormSetGuid;
  EFI_STRING_ID DevicePath;
} EFI_HII_REF;

// The value of a question as the browser passes it to a driver; an opcode carries only as many bytes of it as its
// type needs.
typedef union {
  // All members start at offset 0. Writing u8 leaves the other bytes as they were, so a later read
  // through u64 gives the same number only if the union was cleared first. The question's type
  // says which member holds the value.
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_HII_TIME time;
  EFI_HII_DATE date;
  EFI_STRING_ID string;
  EFI_HII_REF ref;
} EFI_IFR_TYPE_VALUE;

// The first four codes equal the EFI_IFR_NUMERIC_SIZE_ values, and 1 shifted left by the code is
// the width in bytes: code 2 gives 4.
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_8 = 0x00, EFI_IFR_TYPE_NUM_SIZE_16 = 0x01,
                       EFI_IFR_TYPE_NUM_SIZE_32 = 0x02, EFI_IFR_TYPE_NUM_SIZE_64 = 0x03, EFI_IFR_TYPE_BOOLEAN = 0x04,
                       EFI_IFR_TYPE_TIME = 0x05, EFI_IFR_TYPE_DATE = 0x06, EFI_IFR_TYPE_STRING = 0x07,
                       EFI_IFR_TYPE_OTHER = 0x08, EFI_IFR_TYPE_UNDEFINED = 0x09, EFI_IFR_TYPE_ACTION = 0x0a,
                       EFI_IFR_TYPE_BUFFER = 0x0b, EFI_IFR_TYPE_REF = 0x0c;

// A reader switches on these values and moves on by the header's Length, so it can step over an
// opcode it does not handle. It must still look at Scope there, or it will pair a later END with
// the wrong opener.
inline constexpr UINT8 EFI_IFR_FORM_OP = 0x01, EFI_IFR_SUBTITLE_OP = 0x02, EFI_IFR_TEXT_OP = 0x03,
                       EFI_IFR_IMAGE_OP = 0x04, EFI_IFR_ONE_OF_OP = 0x05, EFI_IFR_CHECKBOX_OP = 0x06,
                       EFI_IFR_NUMERIC_OP = 0x07, EFI_IFR_PASSWORD_OP = 0x08, EFI_IFR_ONE_OF_OPTION_OP = 0x09,
                       EFI_IFR_SUPPRESS_IF_OP = 0x0a, EFI_IFR_LOCKED_OP = 0x0b, EFI_IFR_ACTION_OP = 0x0c,
                       EFI_IFR_RESET_BUTTON_OP = 0x0d, EFI_IFR_FORM_SET_OP = 0x0e, EFI_IFR_REF_OP = 0x0f,
                       EFI_IFR_NO_SUBMIT_IF_OP = 0x10, EFI_IFR_INCONSISTENT_IF_OP = 0x11,
                       EFI_IFR_EQ_ID_VAL_OP = 0x12, EFI_IFR_EQ_ID_ID_OP = 0x13, EFI_IFR_EQ_ID_VAL_LIST_OP = 0x14,
                       EFI_IFR_AND_OP = 0x15, EFI_IFR_OR_OP = 0x16, EFI_IFR_NOT_OP = 0x17, EFI_IFR_RULE_OP = 0x18,
                       EFI_IFR_GRAY_OUT_IF_OP = 0x19, EFI_IFR_DATE_OP = 0x1a, EFI_IFR_TIME_OP = 0x1b,
                       EFI_IFR_STRING_OP = 0x1c, EFI_IFR_REFRESH_OP = 0x1d, EFI_IFR_DISABLE_IF_OP = 0x1e,
                       EFI_IFR_ANIMATION_OP = 0x1f, EFI_IFR_TO_LOWER_OP = 0x20, EFI_IFR_TO_UPPER_OP = 0x21,
                       EFI_IFR_MAP_OP = 0x22, EFI_IFR_ORDERED_LIST_OP = 0x23, EFI_IFR_VARSTORE_OP = 0x24,
                       EFI_IFR_VARSTORE_NAME_VALUE_OP = 0x25, EFI_IFR_VARSTORE_EFI_OP = 0x26,
                       EFI_IFR_VARSTORE_DEVICE_OP = 0x27, EFI_IFR_VERSION_OP = 0x28, EFI_IFR_END_OP = 0x29,
                       EFI_IFR_MATCH_OP = 0x2a, EFI_IFR_GET_OP = 0x2b, EFI_IFR_SET_OP = 0x2c,
                       EFI_IFR_READ_OP = 0x2d, EFI_IFR_WRITE_OP = 0x2e, EFI_IFR_EQUAL_OP = 0x2f,
                       EFI_IFR_NOT_EQUAL_OP = 0x30, EFI_IFR_GREATER_THAN_OP = 0x31,
                       EFI_IFR_GREATER_EQUAL_OP = 0x32, EFI_IFR_LESS_THAN_OP = 0x33, EFI_IFR_LESS_EQUAL_OP = 0x34,
                       EFI_IFR_BITWISE_AND_OP = 0x35, EFI_IFR_BITWISE_OR_OP = 0x36, EFI_IFR_BITWISE_NOT_OP = 0x37,
                       EFI_IFR_SHIFT_LEFT_OP = 0x38, EFI_IFR_SHIFT_RIGHT_OP = 0x39, EFI_IFR_ADD_OP = 0x3a,
                       EFI_IFR_SUBTRACT_OP = 0x3b, EFI_IFR_MULTIPLY_OP = 0x3c, EFI_IFR_DIVIDE_OP = 0x3d,
                       EFI_IFR_MODULO_OP = 0x3e, EFI_IFR_RULE_REF_OP = 0x3f, EFI_IFR_QUESTION_REF1_OP = 0x40,
                       EFI_IFR_QUESTION_REF2_OP = 0x41, EFI_IFR_UINT8_OP = 0x42, EFI_IFR_UINT16_OP = 0x43,
                       EFI_IFR_UINT32_OP = 0x44, EFI_IFR_UINT64_OP = 0x45, EFI_IFR_TRUE_OP = 0x46,
                       EFI_IFR_FALSE_OP = 0x47, EFI_IFR_TO_UINT_OP = 0x48, EFI_IFR_TO_STRING_OP = 0x49,
                       EFI_IFR_TO_BOOLEAN_OP = 0x4a, EFI_IFR_MID_OP = 0x4b, EFI_IFR_FIND_OP = 0x4c,
                       EFI_IFR_TOKEN_OP = 0x4d, EFI_IFR_STRING_REF1_OP = 0x4e, EFI_IFR_STRING_REF2_OP = 0x4f,
                       EFI_IFR_CONDITIONAL_OP = 0x50, EFI_IFR_QUESTION_REF3_OP = 0x51, EFI_IFR_ZERO_OP = 0x52,
                       EFI_IFR_ONE_OP = 0x53, EFI_IFR_ONES_OP = 0x54, EFI_IFR_UNDEFINED_OP = 0x55,
                       EFI_IFR_LENGTH_OP = 0x56, EFI_IFR_DUP_OP = 0x57, EFI_IFR_THIS_OP = 0x58,
                       EFI_IFR_SPAN_OP = 0x59, EFI_IFR_VALUE_OP = 0x5a, EFI_IFR_DEFAULT_OP = 0x5b,
                       EFI_IFR_DEFAULTSTORE_OP = 0x5c, EFI_IFR_FORM_MAP_OP = 0x5d, EFI_IFR_CATENATE_OP = 0x5e,
                       EFI_IFR_GUID_OP = 0x5f, EFI_IFR_SECURITY_OP = 0x60, EFI_IFR_MODAL_TAG_OP = 0x61,
                       EFI_IFR_REFRESH_ID_OP = 0x62, EFI_IFR_WARNING_IF_OP = 0x63, EFI_IFR_MATCH2_OP = 0x64;

// Length counts the whole opcode, header included; Scope set opens a scope that an END opcode closes.
typedef struct {
  // Length has seven bits, so no opcode is longer than 127 bytes, and it is never below the 2
  // bytes of this header. On the usual little-endian layout Scope is the top bit: a 6-byte form
  // opcode that opens a scope starts with 0x01, 0x86.
  UINT8 OpCode;
  UINT8 Length : 7;
  UINT8 Scope : 1;
} EFI_IFR_OP_HEADER;

typedef struct {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
} EFI_IFR_STATEMENT_HEADER;

typedef struct {
  // Together with the opcode header this makes 2 + 11 = 13 bytes, which is why the fields special
  // to a question start at offset 13.
  EFI_IFR_STATEMENT_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;
  // Which member applies depends on the store that VarStoreId names: VarName is the string ID of
  // the name in a name/value store, VarOffset the byte offset in a buffer or EFI variable store.
  union {
    EFI_STRING_ID VarName;
    UINT16 VarOffset;
  } VarStoreInfo;
  UINT8 Flags;
} EFI_IFR_QUESTION_HEADER;

// Bits to be joined with OR: a question that calls its driver and needs a reset has 0x04 | 0x10 =
// 0x14.
inline constexpr UINT8 EFI_IFR_FLAG_READ_ONLY = 0x01, EFI_IFR_FLAG_CALLBACK = 0x04, EFI_IFR_FLAG_RESET_REQUIRED = 0x10,
                       EFI_IFR_FLAG_REST_STYLE = 0x20, EFI_IFR_FLAG_RECONNECT_REQUIRED = 0x40,
                       EFI_IFR_FLAG_OPTIONS_ONLY = 0x80;

// ClassGuid holds as many GUIDs as the low two bits of Flags say.
typedef struct {
  // Length is 23 + 16 bytes for each class GUID: 23, 39, 55 or 71 for none to three. The sizeof of
  // 39 fits just the case of one, so it must not be used as the length in general. The forms are
  // nested in this opcode's scope.
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;
  EFI_GUID ClassGuid[1];
} EFI_IFR_FORM_SET;

typedef struct {
  // The statements of a form follow as separate opcodes in its scope, so Scope must be set and an
  // END must come after the last one.
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
} EFI_IFR_FORM;

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_END;

// For the Flags of EFI_IFR_SUBTITLE.
inline constexpr UINT8 EFI_IFR_FLAGS_HORIZONTAL = 0x01;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
} EFI_IFR_SUBTITLE;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  EFI_STRING_ID TextTwo;
} EFI_IFR_TEXT;

// For the last Flags byte of EFI_IFR_STRING. In Question.Flags the same 0x01 would mean read-only.
inline constexpr UINT8 EFI_IFR_STRING_MULTI_LINE = 0x01;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // Limits in characters, not bytes. They are one byte wide here and two in EFI_IFR_PASSWORD, so
  // the two records cannot be read through each other.
  UINT8 MinSize;
  UINT8 MaxSize;
  UINT8 Flags;
} EFI_IFR_STRING;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT16 MinSize;
  UINT16 MaxSize;
} EFI_IFR_PASSWORD;

// Numeric and one-of questions carry the bounds in the width their flags select.
typedef union {
  // MaxValue lies at 1, 2, 4 or 8 according to the width, so the member must be chosen from the
  // flags before a bound is read or written.
  struct {
    UINT8 MinValue;
    UINT8 MaxValue;
    UINT8 Step;
  } u8;
  struct {
    UINT16 MinValue;
    UINT16 MaxValue;
    UINT16 Step;
  } u16;
  struct {
    UINT32 MinValue;
    UINT32 MaxValue;
    UINT32 Step;
  } u32;
  struct {
    UINT64 MinValue;
    UINT64 MaxValue;
    UINT64 Step;
  } u64;
} MINMAXSTEP_DATA;

// SIZE and DISPLAY are masks, the rest are values within them. Mask first and then compare,
// because SIZE_1 and INT_DEC are zero. Flags 0x12 means a 4-byte value shown as unsigned decimal.
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE = 0x03, EFI_IFR_NUMERIC_SIZE_1 = 0x00, EFI_IFR_NUMERIC_SIZE_2 = 0x01,
                       EFI_IFR_NUMERIC_SIZE_4 = 0x02, EFI_IFR_NUMERIC_SIZE_8 = 0x03, EFI_IFR_DISPLAY = 0x30,
                       EFI_IFR_DISPLAY_INT_DEC = 0x00, EFI_IFR_DISPLAY_UINT_DEC = 0x10,
                       EFI_IFR_DISPLAY_UINT_HEX = 0x20;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;
} EFI_IFR_NUMERIC;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;
} EFI_IFR_ONE_OF;

// Both bits may be set in the option's Flags, giving 0x30, when one choice is the standard and the
// manufacturing default.
inline constexpr UINT8 EFI_IFR_OPTION_DEFAULT = 0x10, EFI_IFR_OPTION_DEFAULT_MFG = 0x20;

typedef struct {
  // Cut short after the value its Type needs: 6 + 1 = 7 bytes for an 8-bit option, 6 + 8 = 14 for
  // a 64-bit one. Only a reference value fills all 28.
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE Value;
} EFI_IFR_ONE_OF_OPTION;

// For the checkbox's own Flags at offset 13, not for Question.Flags.
inline constexpr UINT8 EFI_IFR_CHECKBOX_DEFAULT = 0x01, EFI_IFR_CHECKBOX_DEFAULT_MFG = 0x02;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
} EFI_IFR_CHECKBOX;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // The most entries the list can hold. Its storage is an array of this many values, each as wide
  // as the type of its options.
  UINT8 MaxContainers;
  UINT8 Flags;
} EFI_IFR_ORDERED_LIST;

// For the last byte of EFI_IFR_ORDERED_LIST.
inline constexpr UINT8 EFI_IFR_UNIQUE_SET = 0x01, EFI_IFR_NO_EMPTY_SET = 0x02;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_STRING_ID QuestionConfig;
} EFI_IFR_ACTION;

// The action form without a configuration string.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
} EFI_IFR_ACTION_1;

typedef struct {
  // The five reference records share EFI_IFR_REF_OP, and the first four extend one another field
  // by field. Length says which one is present: 15, 17, 33 or 35, and 13 for EFI_IFR_REF5. A field
  // beyond Length belongs to the next opcode.
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
} EFI_IFR_REF;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
} EFI_IFR_REF2;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
} EFI_IFR_REF3;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
  EFI_STRING_ID DevicePath;
} EFI_IFR_REF4;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
} EFI_IFR_REF5;

// Name is null-terminated 8-bit text that runs on past its first character.
typedef struct {
  // Length is 22 plus the name with its null: 28 for Setup. As an opcode ends at 127 bytes, the
  // name can have at most 104 characters.
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Size;
  UINT8 Name[1];
} EFI_IFR_VARSTORE;

typedef struct {
  // VarStoreId comes before Guid here but after it in EFI_IFR_VARSTORE, so the two records share
  // no layout past the header. The longer fixed part of 26 bytes leaves 100 characters for the
  // name.
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
  UINT32 Attributes;
  UINT16 Size;
  UINT8 Name[1];
} EFI_IFR_VARSTORE_EFI;

typedef struct {
  // Has no Size, since its values are found by name and not by offset.
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
} EFI_IFR_VARSTORE_NAME_VALUE;

// The first three are single classes; each BEGIN and END pair bounds a range, both ends included.
inline constexpr EFI_DEFAULT_ID EFI_HII_DEFAULT_CLASS_STANDARD = 0x0000, EFI_HII_DEFAULT_CLASS_MANUFACTURING = 0x0001,
                                EFI_HII_DEFAULT_CLASS_SAFE = 0x0002, EFI_HII_DEFAULT_CLASS_PLATFORM_BEGIN = 0x4000,
                                EFI_HII_DEFAULT_CLASS_PLATFORM_END = 0x7fff,
                                EFI_HII_DEFAULT_CLASS_HARDWARE_BEGIN = 0x8000,
                                EFI_HII_DEFAULT_CLASS_HARDWARE_END = 0xbfff,
                                EFI_HII_DEFAULT_CLASS_FIRMWARE_BEGIN = 0xc000,
                                EFI_HII_DEFAULT_CLASS_FIRMWARE_END = 0xffff;

typedef struct {
  // Gives a default class its displayed name. EFI_IFR_DEFAULT opcodes refer to the class through
  // the same DefaultId.
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  EFI_DEFAULT_ID DefaultId;
} EFI_IFR_DEFAULTSTORE;

typedef struct {
  // Sits in the scope of its question and ends after the bytes Type needs: a 16-bit default is 5 +
  // 2 = 7 bytes long, against a sizeof of 27.
  EFI_IFR_OP_HEADER Header;
  EFI_DEFAULT_ID DefaultId;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE Value;
} EFI_IFR_DEFAULT;

// The default whose value is given by a nested expression rather than inline.
typedef struct {
  // Shares EFI_IFR_DEFAULT_OP with the inline form and is known by its Length of 5. Scope must be
  // set, as the expression follows inside it.
  EFI_IFR_OP_HEADER Header;
  EFI_DEFAULT_ID DefaultId;
  UINT8 Type;
} EFI_IFR_DEFAULT_2;

// Conditions and the expression opcodes they need.
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_SUPPRESS_IF;

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_GRAY_OUT_IF;

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_DISABLE_IF;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Error;
} EFI_IFR_INCONSISTENT_IF;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Error;
} EFI_IFR_NO_SUBMIT_IF;

typedef struct {
  // Compares with a 16-bit constant, so a value above 65535 cannot be tested with this opcode.
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  UINT16 Value;
} EFI_IFR_EQ_ID_VAL;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId1;
  EFI_QUESTION_ID QuestionId2;
} EFI_IFR_EQ_ID_ID;

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_AND;

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_OR;

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_NOT;

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_TRUE;

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_FALSE;

// ValueList holds ListLength values; the opcode's length covers them.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  UINT16 ListLength;
  UINT16 ValueList[1];
} EFI_IFR_EQ_ID_VAL_LIST;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
} EFI_IFR_QUESTION_REF1;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT8 Value;
} EFI_IFR_UINT8;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT16 Value;
} EFI_IFR_UINT16;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT32 Value;
} EFI_IFR_UINT32;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT64 Value;
} EFI_IFR_UINT64;

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_EQUAL;

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_NOT_EQUAL;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  // In seconds, so at most 255; zero turns the automatic refresh off.
  UINT8 RefreshInterval;
} EFI_IFR_REFRESH;

// Vendor extension opcode; what follows the GUID is the vendor's.
typedef struct {
  // The fixed 18 bytes leave at most 109 for the vendor's data, which Length must include.
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
} EFI_IFR_GUID;

#pragma pack(pop)

UEFI_LAYOUT(EFI_HII_PACKAGE_LIST_HEADER, 20);
UEFI_OFFSET(EFI_HII_PACKAGE_LIST_HEADER, PackageLength, 16);
UEFI_LAYOUT(EFI_HII_PACKAGE_HEADER, 4);
UEFI_LAYOUT(EFI_HII_GUID_PACKAGE_HDR, 20);
UEFI_LAYOUT(EFI_HII_KEYBOARD_LAYOUT, 23);
UEFI_OFFSET(EFI_HII_KEYBOARD_LAYOUT, LayoutDescriptorStringOffset, 18);
UEFI_OFFSET(EFI_HII_KEYBOARD_LAYOUT, DescriptorCount, 22);
UEFI_LAYOUT(EFI_HII_STRING_PACKAGE_HDR, 47);
UEFI_OFFSET(EFI_HII_STRING_PACKAGE_HDR, HdrSize, 4);
UEFI_OFFSET(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset, 8);
UEFI_OFFSET(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow, 12);
UEFI_OFFSET(EFI_HII_STRING_PACKAGE_HDR, LanguageName, 44);
UEFI_OFFSET(EFI_HII_STRING_PACKAGE_HDR, Language, 46);
UEFI_LAYOUT(EFI_HII_STRING_BLOCK, 1);
UEFI_LAYOUT(EFI_HII_SIBT_END_BLOCK, 1);
UEFI_LAYOUT(EFI_HII_SIBT_STRING_SCSU_BLOCK, 2);
UEFI_LAYOUT(EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK, 3);
UEFI_LAYOUT(EFI_HII_SIBT_STRINGS_SCSU_BLOCK, 4);
UEFI_LAYOUT(EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK, 5);
UEFI_LAYOUT(EFI_HII_SIBT_STRING_UCS2_BLOCK, 3);
UEFI_OFFSET(EFI_HII_SIBT_STRING_UCS2_BLOCK, StringText, 1);
UEFI_LAYOUT(EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK, 4);
UEFI_LAYOUT(EFI_HII_SIBT_STRINGS_UCS2_BLOCK, 5);
UEFI_OFFSET(EFI_HII_SIBT_STRINGS_UCS2_BLOCK, StringText, 3);
UEFI_LAYOUT(EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK, 6);
UEFI_LAYOUT(EFI_HII_SIBT_DUPLICATE_BLOCK, 3);
UEFI_LAYOUT(EFI_HII_SIBT_SKIP1_BLOCK, 2);
UEFI_LAYOUT(EFI_HII_SIBT_SKIP2_BLOCK, 3);
UEFI_LAYOUT(EFI_HII_SIBT_EXT1_BLOCK, 3);
UEFI_LAYOUT(EFI_HII_SIBT_EXT2_BLOCK, 4);
UEFI_LAYOUT(EFI_HII_SIBT_EXT4_BLOCK, 6);
UEFI_LAYOUT(EFI_HII_SIBT_FONT_BLOCK, 13);
UEFI_OFFSET(EFI_HII_SIBT_FONT_BLOCK, FontStyle, 7);
UEFI_OFFSET(EFI_HII_SIBT_FONT_BLOCK, FontName, 11);
UEFI_LAYOUT(EFI_HII_FORM_PACKAGE_HDR, 4);
UEFI_LAYOUT(EFI_HII_TIME, 3);
UEFI_LAYOUT(EFI_HII_DATE, 4);
UEFI_LAYOUT(EFI_HII_REF, 22);
UEFI_OFFSET(EFI_HII_REF, FormSetGuid, 4);
UEFI_OFFSET(EFI_HII_REF, DevicePath, 20);
UEFI_LAYOUT(EFI_IFR_TYPE_VALUE, 22);
UEFI_LAYOUT(EFI_IFR_OP_HEADER, 2);
UEFI_LAYOUT(EFI_IFR_STATEMENT_HEADER, 4);
UEFI_LAYOUT(EFI_IFR_QUESTION_HEADER, 11);
UEFI_OFFSET(EFI_IFR_QUESTION_HEADER, QuestionId, 4);
UEFI_OFFSET(EFI_IFR_QUESTION_HEADER, VarStoreId, 6);
UEFI_OFFSET(EFI_IFR_QUESTION_HEADER, VarStoreInfo, 8);
UEFI_OFFSET(EFI_IFR_QUESTION_HEADER, Flags, 10);
UEFI_LAYOUT(EFI_IFR_FORM_SET, 39);
UEFI_OFFSET(EFI_IFR_FORM_SET, Guid, 2);
UEFI_OFFSET(EFI_IFR_FORM_SET, FormSetTitle, 18);
UEFI_OFFSET(EFI_IFR_FORM_SET, Help, 20);
UEFI_OFFSET(EFI_IFR_FORM_SET, Flags, 22);
UEFI_OFFSET(EFI_IFR_FORM_SET, ClassGuid, 23);
UEFI_LAYOUT(EFI_IFR_FORM, 6);
UEFI_LAYOUT(EFI_IFR_END, 2);
UEFI_LAYOUT(EFI_IFR_SUBTITLE, 7);
UEFI_LAYOUT(EFI_IFR_TEXT, 8);
UEFI_LAYOUT(EFI_IFR_STRING, 16);
UEFI_OFFSET(EFI_IFR_STRING, MinSize, 13);
UEFI_OFFSET(EFI_IFR_STRING, Flags, 15);
UEFI_LAYOUT(EFI_IFR_PASSWORD, 17);
UEFI_LAYOUT(MINMAXSTEP_DATA, 24);
UEFI_LAYOUT(EFI_IFR_NUMERIC, 38);
UEFI_OFFSET(EFI_IFR_NUMERIC, Flags, 13);
UEFI_OFFSET(EFI_IFR_NUMERIC, data, 14);
UEFI_LAYOUT(EFI_IFR_ONE_OF, 38);
UEFI_LAYOUT(EFI_IFR_ONE_OF_OPTION, 28);
UEFI_OFFSET(EFI_IFR_ONE_OF_OPTION, Flags, 4);
UEFI_OFFSET(EFI_IFR_ONE_OF_OPTION, Type, 5);
UEFI_OFFSET(EFI_IFR_ONE_OF_OPTION, Value, 6);
UEFI_LAYOUT(EFI_IFR_CHECKBOX, 14);
UEFI_OFFSET(EFI_IFR_CHECKBOX, Flags, 13);
UEFI_LAYOUT(EFI_IFR_ORDERED_LIST, 15);
UEFI_LAYOUT(EFI_IFR_ACTION, 15);
UEFI_OFFSET(EFI_IFR_ACTION, QuestionConfig, 13);
UEFI_LAYOUT(EFI_IFR_ACTION_1, 13);
UEFI_LAYOUT(EFI_IFR_REF, 15);
UEFI_LAYOUT(EFI_IFR_REF2, 17);
UEFI_LAYOUT(EFI_IFR_REF3, 33);
UEFI_LAYOUT(EFI_IFR_REF4, 35);
UEFI_LAYOUT(EFI_IFR_REF5, 13);
UEFI_LAYOUT(EFI_IFR_VARSTORE, 23);
UEFI_OFFSET(EFI_IFR_VARSTORE, VarStoreId, 18);
UEFI_OFFSET(EFI_IFR_VARSTORE, Size, 20);
UEFI_OFFSET(EFI_IFR_VARSTORE, Name, 22);
UEFI_LAYOUT(EFI_IFR_VARSTORE_EFI, 27);
UEFI_OFFSET(EFI_IFR_VARSTORE_EFI, Guid, 4);
UEFI_OFFSET(EFI_IFR_VARSTORE_EFI, Attributes, 20);
UEFI_OFFSET(EFI_IFR_VARSTORE_EFI, Size, 24);
UEFI_OFFSET(EFI_IFR_VARSTORE_EFI, Name, 26);
UEFI_LAYOUT(EFI_IFR_VARSTORE_NAME_VALUE, 20);
UEFI_LAYOUT(EFI_IFR_DEFAULTSTORE, 6);
UEFI_LAYOUT(EFI_IFR_DEFAULT, 27);
UEFI_OFFSET(EFI_IFR_DEFAULT, Value, 5);
UEFI_LAYOUT(EFI_IFR_DEFAULT_2, 5);
UEFI_LAYOUT(EFI_IFR_SUPPRESS_IF, 2);
UEFI_LAYOUT(EFI_IFR_GRAY_OUT_IF, 2);
UEFI_LAYOUT(EFI_IFR_DISABLE_IF, 2);
UEFI_LAYOUT(EFI_IFR_INCONSISTENT_IF, 4);
UEFI_LAYOUT(EFI_IFR_NO_SUBMIT_IF, 4);
UEFI_LAYOUT(EFI_IFR_EQ_ID_VAL, 6);
UEFI_LAYOUT(EFI_IFR_EQ_ID_ID, 6);
UEFI_LAYOUT(EFI_IFR_AND, 2);
UEFI_LAYOUT(EFI_IFR_OR, 2);
UEFI_LAYOUT(EFI_IFR_NOT, 2);
UEFI_LAYOUT(EFI_IFR_TRUE, 2);
UEFI_LAYOUT(EFI_IFR_FALSE, 2);
UEFI_LAYOUT(EFI_IFR_EQ_ID_VAL_LIST, 8);
UEFI_OFFSET(EFI_IFR_EQ_ID_VAL_LIST, QuestionId, 2);
UEFI_OFFSET(EFI_IFR_EQ_ID_VAL_LIST, ListLength, 4);
UEFI_OFFSET(EFI_IFR_EQ_ID_VAL_LIST, ValueList, 6);
UEFI_LAYOUT(EFI_IFR_QUESTION_REF1, 4);
UEFI_LAYOUT(EFI_IFR_UINT8, 3);
UEFI_LAYOUT(EFI_IFR_UINT16, 4);
UEFI_LAYOUT(EFI_IFR_UINT32, 6);
UEFI_LAYOUT(EFI_IFR_UINT64, 10);
UEFI_LAYOUT(EFI_IFR_EQUAL, 2);
UEFI_LAYOUT(EFI_IFR_NOT_EQUAL, 2);
UEFI_LAYOUT(EFI_IFR_REFRESH, 3);
UEFI_LAYOUT(EFI_IFR_GUID, 18);
