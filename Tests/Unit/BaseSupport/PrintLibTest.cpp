/*
 * Checks the formatted-print library: the buffer functions, the length counters, status names,
 * CatSPrint and console output. Most format tests are tables of PRINT_ROW entries, each of which
 * wraps one format and its arguments in calls to six functions. RunCases passes these to
 * ExpectEveryBufferSize, which repeats a call with growing buffers to check truncation and
 * overruns, and then compares the counted lengths. The console tests read back text captured by
 * TestFirmware, and those that replace gST or its outputs restore them before they finish.
 */
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "TestFirmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Turns expected CHAR8 text into the CHAR16 form. The cast to unsigned char matters where char is
// signed: byte E9 must become 00E9, not the sign-extended FFE9.
std::u16string Widen(const std::string &Text) {
  std::u16string Wide;
  for (char Char : Text) {
    Wide.push_back(static_cast<unsigned char>(Char));
  }
  return Wide;
}

// SPrintLength takes a VA_LIST, so this wrapper lets a test pass ordinary arguments. The length is
// in characters, without the terminator.
UINTN LengthOf(const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = SPrintLength(Format, Marker);
  VA_END(Marker);
  return Length;
}

UINTN LengthOfAscii(const CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = SPrintLengthAsciiFormat(Format, Marker);
  VA_END(Marker);
  return Length;
}

// One row runs the same format and arguments through all four SPrint forms and both length counters.
struct PRINT_CASE {
  // Kept as a CHAR8 string only to label failures; the calls below have the format built in.
  const char *Format;
  std::string Expected;
  // The second argument is the buffer size in bytes, also for CHAR16 buffers, while the returned
  // count is in characters.
  std::function<UINTN(CHAR16 *, UINTN)> Unicode;
  std::function<UINTN(CHAR16 *, UINTN)> UnicodeAsciiFormat;
  std::function<UINTN(CHAR8 *, UINTN)> Ascii;
  std::function<UINTN(CHAR8 *, UINTN)> AsciiUnicodeFormat;
  std::function<UINTN()> Length;
  std::function<UINTN()> LengthAsciiFormat;
};

// Builds the six calls from one format and one argument list, so they cannot drift apart. Fmt must
// be a string literal, because u"" Fmt relies on joining literals to get the CHAR16 format.
// __VA_OPT__ drops the comma for rows without arguments. The lambdas capture by value, so they
// remain usable after the expression that made them, but a captured pointer still needs its target
// alive.
#define PRINT_ROW(Fmt, Exp, ...)                                                                                       \
  PRINT_CASE {                                                                                                         \
    Fmt, Exp, [=](CHAR16 *B, UINTN S) { return UnicodeSPrint(B, S, u"" Fmt __VA_OPT__(, ) __VA_ARGS__); },             \
        [=](CHAR16 *B, UINTN S) { return UnicodeSPrintAsciiFormat(B, S, Fmt __VA_OPT__(, ) __VA_ARGS__); },            \
        [=](CHAR8 *B, UINTN S) { return AsciiSPrint(B, S, Fmt __VA_OPT__(, ) __VA_ARGS__); },                          \
        [=](CHAR8 *B, UINTN S) { return AsciiSPrintUnicodeFormat(B, S, u"" Fmt __VA_OPT__(, ) __VA_ARGS__); },         \
        [=] { return LengthOf(u"" Fmt __VA_OPT__(, ) __VA_ARGS__); },                                                  \
        [=] { return LengthOfAscii(Fmt __VA_OPT__(, ) __VA_ARGS__); }                                                  \
  }

// Formats into every BufferSize from 0 to past the whole text: the result is the longest prefix that fits with
// its terminator, whole characters only, and no byte at or past BufferSize changes.
template <typename C>
void ExpectEveryBufferSize(const std::function<UINTN(C *, UINTN)> &Call, const std::basic_string<C> &Expected) {
  // A non-zero fill makes a written terminator visible as well as written text.
  constexpr UINT8 Fill = 0xA5;
  constexpr UINTN Guard = 16;
  // For "42" in CHAR16 this is (2 + 2) * 2 + 1 = 9, so sizes 0 to 9 are tried. They include the
  // exact fit of 6 bytes, room to spare, and odd sizes that end in half a character.
  UINTN Largest = (Expected.size() + 2) * sizeof(C) + 1;
  for (UINTN Size = 0; Size <= Largest; Size++) {
    // A fresh buffer for each size, with at least Guard bytes past the size announced to the call.
    // The + 1 makes up for the division rounding down.
    std::vector<C> Storage((Size + Guard) / sizeof(C) + 1);
    auto *Bytes = reinterpret_cast<UINT8 *>(Storage.data());
    UINTN ByteCount = Storage.size() * sizeof(C);
    std::memset(Bytes, Fill, ByteCount);
    UINTN Returned = Call(Storage.data(), Size);
    // Only whole characters count. With CHAR16 and Size 5, Capacity is 2, so one character and the
    // terminator fit and the fifth byte is left over.
    UINTN Capacity = Size / sizeof(C);
    // Without room for a terminator nothing may be stored and 0 is returned. Testing for 0 first
    // also keeps the unsigned Capacity - 1 from wrapping to a huge value.
    UINTN Kept = Capacity == 0 ? 0 : std::min<UINTN>(Expected.size(), Capacity - 1);
    EXPECT_EQ(Returned, Kept) << "BufferSize " << Size;
    if (Capacity > 0) {
      EXPECT_EQ(std::basic_string<C>(Storage.data(), Kept), Expected.substr(0, Kept)) << "BufferSize " << Size;
      EXPECT_EQ(Storage[Kept], C(0)) << "BufferSize " << Size;
    }
    // Starts at Size, not after the terminator: bytes inside the announced buffer belong to the
    // call, and only those beyond it must keep the fill. The loop stops at the first changed byte
    // to report an overrun once.
    for (UINTN Index = Size; Index < ByteCount; Index++) {
      if (Bytes[Index] != Fill) {
        ADD_FAILURE() << "byte " << Index << " written with BufferSize " << Size;
        break;
      }
    }
  }
}

void RunCases(const std::vector<PRINT_CASE> &Cases) {
  for (const PRINT_CASE &Case : Cases) {
    // The traces nest, so a failure names both the format and the function. The inner blocks end
    // each function's trace before the next begins.
    SCOPED_TRACE(::testing::Message() << "format \"" << Case.Format << "\"");
    std::u16string Wide = Widen(Case.Expected);
    {
      SCOPED_TRACE("UnicodeSPrint");
      ExpectEveryBufferSize(Case.Unicode, Wide);
    }
    {
      SCOPED_TRACE("UnicodeSPrintAsciiFormat");
      ExpectEveryBufferSize(Case.UnicodeAsciiFormat, Wide);
    }
    {
      SCOPED_TRACE("AsciiSPrint");
      ExpectEveryBufferSize(Case.Ascii, Case.Expected);
    }
    {
      SCOPED_TRACE("AsciiSPrintUnicodeFormat");
      ExpectEveryBufferSize(Case.AsciiUnicodeFormat, Case.Expected);
    }
    // The counters must give the full length whatever a buffer would hold. Expected.size() serves
    // both widths because the table texts have one byte per character.
    EXPECT_EQ(Case.Length(), Case.Expected.size()) << "SPrintLength";
    EXPECT_EQ(Case.LengthAsciiFormat(), Case.Expected.size()) << "SPrintLengthAsciiFormat";
  }
}

// Named constants because the minimum cannot be written directly: the minus sign applies to
// 2147483648, which does not fit INT32, so the expression would have a different type. The same
// holds for INT64, where the digits fit no signed 64-bit literal.
constexpr INT32 kInt32Min = std::numeric_limits<INT32>::min();
constexpr INT64 kInt64Min = std::numeric_limits<INT64>::min();

// A value passed through varargs must match what the placeholder reads: 'l', 'L' and "ll" take 64
// bits, and a '*' takes a UINTN, which is why those widths are written UINTN{6}.
// EFI_INVALID_PARAMETER is 0x8000000000000002, so plain %X keeps the low half and prints "2".
TEST(PrintLibTest, Integers) {
  // The rows pin how flags combine. Zero padding goes after the sign, so -42 in "%05d" is "-0042",
  // but a precision switches it off: 7 in "%06.3d" is "   007". '-' also beats '0'. With ',' the
  // padding zeros are not grouped, so 1234567 in "%0,10d" is "01,234,567", and %x ignores the
  // comma. "%.0d" of 0 prints "0", where standard C prints nothing.
  RunCases({
      PRINT_ROW("%d", "0", 0),
      PRINT_ROW("%d", "42", 42),
      PRINT_ROW("%d", "-42", -42),
      PRINT_ROW("%i", "-7", -7),
      PRINT_ROW("%d", "2147483647", MAX_INT32),
      PRINT_ROW("%d", "-2147483648", kInt32Min),
      PRINT_ROW("%u", "4294967295", MAX_UINT32),
      PRINT_ROW("%u", "4294967295", -1),
      PRINT_ROW("%x", "ffffffff", -1),
      PRINT_ROW("%ld", "9223372036854775807", MAX_INT64),
      PRINT_ROW("%ld", "-9223372036854775808", kInt64Min),
      PRINT_ROW("%Ld", "-9223372036854775808", kInt64Min),
      PRINT_ROW("%lld", "-1", INT64{-1}),
      PRINT_ROW("%lu", "18446744073709551615", MAX_UINT64),
      PRINT_ROW("%lx", "ffffffffffffffff", INT64{-1}),
      PRINT_ROW("%lX", "123456789ABCDEF0", UINT64{0x123456789ABCDEF0}),
      PRINT_ROW("%x", "abcdef", 0xABCDEF),
      PRINT_ROW("%X", "ABCDEF", 0xABCDEF),
      // Without 'l' only the low 32 bits of a 64-bit argument are taken.
      PRINT_ROW("%X", "2", EFI_INVALID_PARAMETER),
      PRINT_ROW("%016LX", "0000000000000260", UINT64{608}),
      PRINT_ROW("%08X", "0000BEEF", 0xBEEF),
      PRINT_ROW("%5d", "   42", 42),
      PRINT_ROW("%-5d|", "42   |", 42),
      PRINT_ROW("%05d", "00042", 42),
      PRINT_ROW("%05d", "-0042", -42),
      PRINT_ROW("%-05d|", "42   |", 42),
      PRINT_ROW("%5d", "  -42", -42),
      PRINT_ROW("%2d", "12345", 12345),
      PRINT_ROW("%+d", "+5", 5),
      PRINT_ROW("%+d", "-5", -5),
      PRINT_ROW("% d", " 5", 5),
      PRINT_ROW("% d", "-5", -5),
      PRINT_ROW("%+ d", "+5", 5),
      PRINT_ROW("%+05d", "+0005", 5),
      PRINT_ROW("%+u", "5", 5u),
      PRINT_ROW("% x", "ff", 255),
      PRINT_ROW("%.3d", "007", 7),
      PRINT_ROW("%.3d", "-007", -7),
      PRINT_ROW("%6.3d", "   007", 7),
      PRINT_ROW("%06.3d", "   007", 7),
      PRINT_ROW("%-6.3x|", "00a   |", 10),
      PRINT_ROW("%.0d", "0", 0),
      PRINT_ROW("%*d", "    42", UINTN{6}, 42),
      PRINT_ROW("%-*d|", "42    |", UINTN{6}, 42),
      PRINT_ROW("%.*d", "00042", UINTN{5}, 42),
      PRINT_ROW("%*.*d", "   042", UINTN{6}, UINTN{3}, 42),
      PRINT_ROW("%,d", "1,234,567", 1234567),
      PRINT_ROW("%,d", "999", 999),
      PRINT_ROW("%,d", "-1,000", -1000),
      PRINT_ROW("%,ld", "-9,223,372,036,854,775,808", kInt64Min),
      PRINT_ROW("%,lu", "18,446,744,073,709,551,615", MAX_UINT64),
      PRINT_ROW("%,x", "12345", 0x12345),
      PRINT_ROW("%0,10d", "01,234,567", 1234567),
      PRINT_ROW("%,12d", "   1,234,567", 1234567),
      PRINT_ROW("%d-%lx-%u", "1-ffffffffff-3", 1, UINT64{0xFFFFFFFFFF}, 3u),
  });
}

// Exactly three characters and no terminator, so a printer that looks for the end before applying
// the precision reads out of bounds.
const CHAR16 kUnterminated16[3] = {u'a', u'b', u'c'};
const CHAR8 kUnterminated8[3] = {'a', 'b', 'c'};
// Typed null pointers, so the variadic call passes the same pointer type as it would for a real
// string.
const CHAR16 *const kNullString16 = nullptr;
const CHAR8 *const kNullString8 = nullptr;

// The placeholder, not the function called, sets the string's width: %s reads CHAR16 and %a reads
// CHAR8, in both kinds of format. A NULL string is replaced by a text that obeys width and
// precision like any other, so "%.5s" gives "<null" and "%15a" puts two spaces before the 13
// characters. A zero character prints nothing, not even a terminator in mid-text.
TEST(PrintLibTest, CharactersAndStrings) {
  RunCases({
      PRINT_ROW("%c", "A", 'A'),
      PRINT_ROW("%c%c", "ok", u'o', u'k'),
      PRINT_ROW("%3c", "  A", 'A'),
      PRINT_ROW("%-3c|", "A  |", 'A'),
      PRINT_ROW("[%c]", "[]", 0),
      PRINT_ROW("%s", "hello", u"hello"),
      PRINT_ROW("%a", "hello", "hello"),
      PRINT_ROW("%10s", "     hello", u"hello"),
      PRINT_ROW("%-10a|", "hello     |", "hello"),
      PRINT_ROW("%.3s", "hel", u"hello"),
      PRINT_ROW("%.3a", "hel", "hello"),
      PRINT_ROW("%8.3s", "     hel", u"hello"),
      PRINT_ROW("%.0s|", "|", u"hello"),
      PRINT_ROW("%.*a", "he", UINTN{2}, "hello"),
      PRINT_ROW("%.9s", "hello", u"hello"),
      PRINT_ROW("%s|", "|", u""),
      PRINT_ROW("%5s|", "     |", u""),
      // Precision bounds what is read: these arrays have no terminator.
      PRINT_ROW("%.3s", "abc", kUnterminated16),
      PRINT_ROW("%5.3a", "  abc", kUnterminated8),
      PRINT_ROW("%s", "<null string>", kNullString16),
      PRINT_ROW("%a", "<null string>", kNullString8),
      PRINT_ROW("%15a|", "  <null string>|", kNullString8),
      PRINT_ROW("%.5s", "<null", kNullString16),
      PRINT_ROW("%s and %a", "one and two", u"one", "two"),
  });
}

// The first three fields print as numbers and the last eight bytes in storage order, with a dash
// after the second of them.
const EFI_GUID kGlobalVariableGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// Small values in every field, to show that leading zeros are kept.
const EFI_GUID kSmallGuid = {0x1, 0x2, 0x3, {0x0, 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7}};
const EFI_GUID *const kNullGuid = nullptr;
// The same GUID one byte into a packed record.
const UINT8 kPackedGuid[17] = {0xFF, 0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                               0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
// Starts one byte into the array, so the printer must not rely on the alignment of EFI_GUID. The
// numeric fields are little-endian in memory: 61 DF E4 8B reads as 8BE4DF61. The leading FF would
// change the text if reading began at the wrong byte.
const EFI_GUID *const kUnalignedGuid = reinterpret_cast<const EFI_GUID *>(kPackedGuid + 1);
// Single-digit month, day, hour and minute, to show the padding to two digits.
const EFI_TIME kTime = {2024, 3, 7, 9, 5, 30, 0, 0, 0, 0, 0};
// A second before midnight at the end of a year: the seconds are cut off, not rounded, so the text
// must stay at 23:59 on the same day.
const EFI_TIME kTimeLate = {1999, 12, 31, 23, 59, 59, 0, 999999999, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
const EFI_TIME *const kNullTime = nullptr;
VOID *const kPointer = reinterpret_cast<VOID *>(UINTN{0xDEADBEEF});
VOID *const kNullPointer = nullptr;

// These placeholders build a text first and then pad it as a string. A GUID has 36 characters, so
// "%40g" adds four spaces in front, and a time has 17, so "%20t" adds three. Pointers have 16
// digits, with zeros in front. The padding also applies to the fallback number of a status that
// has no name.
TEST(PrintLibTest, GuidsTimesPointersAndStatuses) {
  RunCases({
      PRINT_ROW("%g", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", &kGlobalVariableGuid),
      PRINT_ROW("%g", "00000001-0002-0003-0001-020304050607", &kSmallGuid),
      PRINT_ROW("%g", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", kUnalignedGuid),
      PRINT_ROW("%g", "<null guid>", kNullGuid),
      PRINT_ROW("%40g|", "    8BE4DF61-93CA-11D2-AA0D-00E098032B8C|", &kGlobalVariableGuid),
      PRINT_ROW("%-38g|", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C  |", &kGlobalVariableGuid),
      PRINT_ROW("%t", "03/07/2024  09:05", &kTime),
      PRINT_ROW("%t", "12/31/1999  23:59", &kTimeLate),
      PRINT_ROW("%t", "<null time>", kNullTime),
      PRINT_ROW("%20t|", "   03/07/2024  09:05|", &kTime),
      PRINT_ROW("%p", "00000000DEADBEEF", kPointer),
      PRINT_ROW("%p", "0000000000000000", kNullPointer),
      PRINT_ROW("%20p|", "    00000000DEADBEEF|", kPointer),
      PRINT_ROW("%-18p|", "00000000DEADBEEF  |", kPointer),
      PRINT_ROW("%r", "Success", EFI_SUCCESS),
      PRINT_ROW("%r", "Not Found", EFI_NOT_FOUND),
      PRINT_ROW("%20r|", "   Invalid Parameter|", EFI_INVALID_PARAMETER),
      PRINT_ROW("%-12r|", "Unsupported |", EFI_UNSUPPORTED),
      PRINT_ROW("%r", "8000000000000022", EFI_IP_ADDRESS_CONFLICT),
      PRINT_ROW("%r", "00000006", EFI_WARN_FILE_SYSTEM),
      PRINT_ROW("%10r|", "  00000006|", EFI_WARN_FILE_SYSTEM),
      PRINT_ROW("Linux boot loader error - %r.\r\n", "Linux boot loader error - Time out.\r\n", EFI_TIMEOUT),
  });
}

// A placeholder the library does not know is copied out as it was written, flags and width
// included, and so is one cut off by the end of the format. "%hd" belongs here too, since 'h' is
// not supported. Text after an unknown placeholder is still formatted.
TEST(PrintLibTest, LiteralsAndUnknownPlaceholders) {
  RunCases({
      PRINT_ROW("", ""),
      PRINT_ROW("plain text\r\n", "plain text\r\n"),
      PRINT_ROW("100%%", "100%"),
      PRINT_ROW("%%d", "%d"),
      PRINT_ROW("%q", "%q"),
      PRINT_ROW("%5q", "%5q"),
      PRINT_ROW("%-08.3lq", "%-08.3lq"),
      PRINT_ROW("%hd", "%hd"),
      PRINT_ROW("abc%", "abc%"),
      PRINT_ROW("abc%-0", "abc%-0"),
      // The width '*' took stays taken, so the next placeholder gets the next argument.
      PRINT_ROW("%*q|%d", "%*q|9", UINTN{4}, 9),
      PRINT_ROW("%s&OFFSET=0&WIDTH=%016LX", "GUID=01&OFFSET=0&WIDTH=0000000000000260", u"GUID=01", UINT64{608}),
  });
}

// Shared by both tables below. In the second, Name is the number %r prints, since EfiStatusName
// has no text for those values.
struct STATUS_NAME {
  EFI_STATUS Status;
  const char *Name;
};

// EFIERR sets the top bit, so EFIERR(2) is 0x8000000000000002 while EFIWARN(2) is plain 2. The
// same low number therefore has two different names, and a lookup must respect that bit.
const STATUS_NAME kStatusNames[] = {
    {EFI_SUCCESS, "Success"},
    {EFIWARN(1), "Warning Unknown Glyph"},
    {EFIWARN(2), "Warning Delete Failure"},
    {EFIWARN(3), "Warning Write Failure"},
    {EFIWARN(4), "Warning Buffer Too Small"},
    {EFIWARN(5), "Warning Stale Data"},
    {EFIERR(1), "Load Error"},
    {EFIERR(2), "Invalid Parameter"},
    {EFIERR(3), "Unsupported"},
    {EFIERR(4), "Bad Buffer Size"},
    {EFIERR(5), "Buffer Too Small"},
    {EFIERR(6), "Not Ready"},
    {EFIERR(7), "Device Error"},
    {EFIERR(8), "Write Protected"},
    {EFIERR(9), "Out of Resources"},
    {EFIERR(10), "Volume Corrupt"},
    {EFIERR(11), "Volume Full"},
    {EFIERR(12), "No Media"},
    {EFIERR(13), "Media changed"},
    {EFIERR(14), "Not Found"},
    {EFIERR(15), "Access Denied"},
    {EFIERR(16), "No Response"},
    {EFIERR(17), "No mapping"},
    {EFIERR(18), "Time out"},
    {EFIERR(19), "Not started"},
    {EFIERR(20), "Already started"},
    {EFIERR(21), "Aborted"},
    {EFIERR(22), "ICMP Error"},
    {EFIERR(23), "TFTP Error"},
    {EFIERR(24), "Protocol Error"},
    {EFIERR(25), "Incompatible Version"},
    {EFIERR(26), "Security Violation"},
    {EFIERR(27), "CRC Error"},
    {EFIERR(28), "End of Media"},
    {EFIERR(29), "Reserved (29)"},
    {EFIERR(30), "Reserved (30)"},
    {EFIERR(31), "End of File"},
    {EFIERR(32), "Invalid Language"},
    {EFIERR(33), "Compromised Data"},
};

// Statuses without a name print as the whole value, upper-case hexadecimal, at least eight digits.
const STATUS_NAME kUnnamedStatuses[] = {
    {EFI_WARN_FILE_SYSTEM, "00000006"},
    {EFI_WARN_RESET_REQUIRED, "00000007"},
    {0x12345678, "12345678"},
    {0x123456789, "123456789"},
    {EFIERR(0), "8000000000000000"},
    {EFI_IP_ADDRESS_CONFLICT, "8000000000000022"},
    {EFI_HTTP_ERROR, "8000000000000023"},
    {EFIERR(0xABCDEF), "8000000000ABCDEF"},
    {MAX_UINT64, "FFFFFFFFFFFFFFFF"},
};

// Checks the lookup directly and then through %r in the two functions whose format has the same
// width as the buffer. The next test takes the two mixed ones.
TEST(EfiStatusNameTest, EveryNamedStatus) {
  for (const STATUS_NAME &Entry : kStatusNames) {
    SCOPED_TRACE(Entry.Name);
    // Ends the test on a NULL, which the conversions and string comparisons below could not take.
    ASSERT_NE(EfiStatusName(Entry.Status), nullptr);
    EXPECT_STREQ(EfiStatusName(Entry.Status), Entry.Name);
    CHAR16 Wide[64];
    CHAR8 Narrow[64];
    // sizeof gives bytes, 128 for the 64 wide characters, as the functions expect; the result is
    // compared in characters.
    EXPECT_EQ(UnicodeSPrint(Wide, sizeof(Wide), u"%r", Entry.Status), std::strlen(Entry.Name));
    EXPECT_EQ(std::u16string(Wide), Widen(Entry.Name));
    EXPECT_EQ(AsciiSPrint(Narrow, sizeof(Narrow), "%r", Entry.Status), std::strlen(Entry.Name));
    EXPECT_STREQ(Narrow, Entry.Name);
  }
}

// NULL from EfiStatusName is what tells a caller there is no name. The printed number is padded to
// eight digits but not cut to them: 0x123456789 keeps its nine, and error values show all sixteen.
TEST(EfiStatusNameTest, UnnamedStatusesPrintAsHexadecimal) {
  for (const STATUS_NAME &Entry : kUnnamedStatuses) {
    SCOPED_TRACE(Entry.Name);
    EXPECT_EQ(EfiStatusName(Entry.Status), nullptr);
    CHAR16 Wide[64];
    CHAR8 Narrow[64];
    UnicodeSPrintAsciiFormat(Wide, sizeof(Wide), "%r", Entry.Status);
    EXPECT_EQ(std::u16string(Wide), Widen(Entry.Name));
    AsciiSPrintUnicodeFormat(Narrow, sizeof(Narrow), u"%r", Entry.Status);
    EXPECT_STREQ(Narrow, Entry.Name);
  }
}

TEST(PrintLibTest, CharactersOutsideAscii) {
  CHAR16 Wide[16];
  CHAR8 Narrow[16];
  // A CHAR16 character with no CHAR8 form becomes '?', one for one.
  EXPECT_EQ(AsciiSPrint(Narrow, sizeof(Narrow), "%s", u"caf\u00E9 \u2500"), 6u);
  // Six characters in and six out: the accented letter and the line-drawing character each became
  // one '?'.
  EXPECT_STREQ(Narrow, "caf? ?");
  // The replacement covers literal text in the format as well as arguments.
  EXPECT_EQ(AsciiSPrintUnicodeFormat(Narrow, sizeof(Narrow), u"\u00E9%d", 1), 2u);
  EXPECT_STREQ(Narrow, "?1");
  EXPECT_EQ(AsciiSPrint(Narrow, sizeof(Narrow), "%c%c", 0x2500, u'\u00E9'), 2u);
  EXPECT_STREQ(Narrow, "??");
  // CHAR8 bytes pass to a CHAR8 buffer untouched and widen as Latin-1.
  EXPECT_EQ(AsciiSPrint(Narrow, sizeof(Narrow), "%a\xE9", "\xC3\xA9"), 3u);
  // The two bytes of the argument and the one in the format come out unchanged, without being read
  // as UTF-8.
  EXPECT_STREQ(Narrow, "\xC3\xA9\xE9");
  EXPECT_EQ(UnicodeSPrintAsciiFormat(Wide, sizeof(Wide), "%a\xE9", "\xC3\xA9"), 3u);
  // The same three bytes become three wide characters, so no bytes are combined into one.
  EXPECT_EQ(std::u16string(Wide), u"\u00C3\u00A9\u00E9");
  EXPECT_EQ(UnicodeSPrint(Wide, sizeof(Wide), u"%s%c", u"\u2500\uFFFF", 0x2588), 3u);
  EXPECT_EQ(std::u16string(Wide), u"\u2500\uFFFF\u2588");
  // %c takes the low 16 bits of its promoted argument.
  EXPECT_EQ(UnicodeSPrint(Wide, sizeof(Wide), u"%c", 0x10041), 1u);
  // 0x10041 cut to 16 bits is 0x0041, which is 'A'.
  EXPECT_EQ(std::u16string(Wide), u"A");
}

TEST(PrintLibTest, NullBufferAndFormat) {
  // Filled with 'x' so that a terminator found in the first place must have been written by the
  // call.
  CHAR16 Wide[4] = {u'x', u'x', u'x', u'x'};
  CHAR8 Narrow[4] = {'x', 'x', 'x', 'x'};
  // A NULL buffer gives 0 even though the size claims 100 bytes.
  EXPECT_EQ(UnicodeSPrint(nullptr, 100, u"abc"), 0u);
  EXPECT_EQ(AsciiSPrint(nullptr, 100, "abc"), 0u);
  // A NULL format leaves an empty string where there is room for one.
  EXPECT_EQ(UnicodeSPrint(Wide, sizeof(Wide), nullptr), 0u);
  EXPECT_EQ(Wide[0], u'\0');
  EXPECT_EQ(AsciiSPrintUnicodeFormat(Narrow, sizeof(Narrow), nullptr), 0u);
  EXPECT_EQ(Narrow[0], '\0');
  EXPECT_EQ(LengthOf(nullptr), 0u);
  EXPECT_EQ(LengthOfAscii(nullptr), 0u);
}

// Counting and then formatting from one list is what CatVSPrint does.
UINTN CountThenFormat(CHAR16 *Buffer, UINTN BufferSize, UINTN *Counted, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  *Counted = SPrintLength(Format, Marker);
  // Uses Marker a second time without VA_COPY. That works only because SPrintLength leaves the
  // caller's list where it was; if it moved the list, these arguments would be read from the wrong
  // place.
  UINTN Written = UnicodeVSPrint(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return Written;
}

// The CHAR8 counterpart, which formats twice from one list. First and Second must come out equal.
UINTN FormatTwice(CHAR8 *First, CHAR8 *Second, UINTN BufferSize, const CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  AsciiVSPrint(First, BufferSize, Format, Marker);
  UINTN Written = AsciiVSPrint(Second, BufferSize, Format, Marker);
  VA_END(Marker);
  return Written;
}

// The arguments mix 32-bit, 64-bit and pointer values, so a list that had moved would give visibly
// different text on the second pass.
TEST(PrintLibTest, EngineLeavesTheCallersListInPlace) {
  CHAR16 Wide[32];
  UINTN Counted = 0;
  // "7 x 123456789 y" has 1 + 1 + 1 + 1 + 9 + 1 + 1 = 15 characters, for both the count and the
  // written text.
  EXPECT_EQ(CountThenFormat(Wide, sizeof(Wide), &Counted, u"%d %s %lx %a", 7, u"x", UINT64{0x123456789}, "y"), 15u);
  EXPECT_EQ(Counted, 15u);
  EXPECT_EQ(std::u16string(Wide), u"7 x 123456789 y");
  CHAR8 First[32];
  CHAR8 Second[32];
  EXPECT_EQ(FormatTwice(First, Second, sizeof(First), "%a=%u", "n", 12u), 4u);
  EXPECT_STREQ(First, "n=12");
  EXPECT_STREQ(Second, "n=12");
}

TEST(PrintLibTest, HugeWidthsAreCountedNotWalked) {
  // A billion columns of padding must be added to the count arithmetically; stepping through them
  // one by one would make the test crawl.
  EXPECT_EQ(LengthOf(u"%*d", UINTN{1000000000}, 5), 1000000000u);
  EXPECT_EQ(LengthOfAscii("%.*d|", UINTN{1000000000}, 5), 1000000001u);
  // Counts saturate rather than wrap.
  EXPECT_EQ(LengthOf(u"%*d%*d", MAX_UINTN, 1, MAX_UINTN, 1), MAX_UINTN);
  // Saturation also applies while the digits of a width are being read from the format.
  EXPECT_EQ(LengthOf(u"%99999999999999999999999d", 1), MAX_UINTN);
  // A full buffer ends the work.
  CHAR16 Wide[8];
  // Eight characters of room take seven spaces and the terminator. The 5 and the '|' lie far
  // beyond and are not reached.
  EXPECT_EQ(UnicodeSPrint(Wide, sizeof(Wide), u"%*d|", UINTN{1000000000}, 5), 7u);
  EXPECT_EQ(std::u16string(Wide), u"       ");
}

TEST(CatSPrintTest, AppendsToACopyAndFreesNothingItWasGiven) {
  // Counted relative to this value, so allocations made before the test do not matter.
  std::size_t Outstanding = TestFirmware::OutstandingPool();
  CHAR16 *Fresh = CatSPrint(nullptr, u"%d-%s", 5, u"x");
  ASSERT_NE(Fresh, nullptr);
  EXPECT_EQ(std::u16string(Fresh), u"5-x");
  // A string that is not pool: freeing it would be reported by the fixture.
  CHAR16 Stack[] = u"abc";
  // Fresh is only an argument here, and Stack is the string appended to. The parts are "abc",
  // "007" and "5-x".
  CHAR16 *Appended = CatSPrint(Stack, u"%03d%s", 7, Fresh);
  ASSERT_NE(Appended, nullptr);
  EXPECT_EQ(std::u16string(Appended), u"abc0075-x");
  EXPECT_EQ(std::u16string(Stack), u"abc");
  EXPECT_EQ(std::u16string(Fresh), u"5-x");
  // Two blocks are outstanding, Fresh and Appended: CatSPrint released neither its input nor
  // temporary memory of its own beyond that.
  EXPECT_EQ(TestFirmware::OutstandingPool(), Outstanding + 2);
  // The result is sized exactly (ASan reports any overrun), however long it is.
  CHAR16 *Long = CatSPrint(Appended, u"%5000d", 1);
  ASSERT_NE(Long, nullptr);
  // The 9 characters of Appended plus the padded number. The '1' is right-aligned, so it sits at
  // the very last index, 9 + 4999.
  EXPECT_EQ(StrLen(Long), 9u + 5000u);
  EXPECT_EQ(Long[9 + 4999], u'1');
  FreePool(Long);
  FreePool(Appended);
  FreePool(Fresh);
  EXPECT_EQ(TestFirmware::OutstandingPool(), Outstanding);
}

TEST(CatSPrintTest, FailuresAllocateNothing) {
  std::size_t Outstanding = TestFirmware::OutstandingPool();
  // Applies to the first call, whose format is fine, so its NULL comes from the failed allocation.
  // The second call returns NULL because of its NULL format.
  TestFirmware::FailNextPoolAllocations(1);
  EXPECT_EQ(CatSPrint(nullptr, u"%d", 1), nullptr);
  EXPECT_EQ(CatSPrint(nullptr, nullptr), nullptr);
  EXPECT_EQ(TestFirmware::OutstandingPool(), Outstanding);
}

// Empties the captured text on both sides of a test, so neither earlier output nor this test's own
// leaks into a comparison.
class PrintConsoleTest : public ::testing::Test {
protected:
  void SetUp() override { TestFirmware::ClearConsole(); }
  void TearDown() override { TestFirmware::ClearConsole(); }
};

TEST_F(PrintConsoleTest, ReachesConOutAndStdErr) {
  // The count is in characters and includes the line ending: "Hello 5 world" is 13, plus 2.
  EXPECT_EQ(Print(u"Hello %d %a\r\n", 5, "world"), 15u);
  EXPECT_EQ(AsciiPrint("%s=%r\r\n", u"Status", EFI_NOT_FOUND), 18u);
  EXPECT_EQ(TestFirmware::ConsoleText(), u"Hello 5 world\r\nStatus=Not Found\r\n");
  EXPECT_EQ(TestFirmware::ErrorText(), u"");
  EXPECT_EQ(ErrorPrint(u"E%02X", 0xA), 3u);
  EXPECT_EQ(AsciiErrorPrint("\u00E9"), 2u); // the UTF-8 bytes widen one by one
  EXPECT_EQ(TestFirmware::ErrorText(), u"E0A\u00C3\u00A9");
  // Read again to show that the two error prints did not also reach ConOut.
  EXPECT_EQ(TestFirmware::ConsoleText(), u"Hello 5 world\r\nStatus=Not Found\r\n");
}

TEST_F(PrintConsoleTest, LongTextArrivesWhole) {
  // Counting numbers instead of one repeated character, so a piece that was lost, doubled or out
  // of order would change the text.
  std::u16string Long;
  for (int Index = 0; Long.size() < 2000; Index++) {
    Long += Widen(std::to_string(Index)) + u' ';
  }
  EXPECT_EQ(Print(u"%s", Long.c_str()), Long.size());
  // 1000 columns and two brackets: 999 spaces stand before the 7.
  EXPECT_EQ(AsciiPrint("[%1000d]", 7), 1002u);
  EXPECT_EQ(TestFirmware::ConsoleText(), Long + u"[" + std::u16string(999, u' ') + u"7]");
}

TEST_F(PrintConsoleTest, NoConsolePrintsNothing) {
  // The originals are saved first and restored below. Only EXPECT checks stand in between, which
  // do not leave the test, so the restoring lines are reached even when one fails.
  EFI_SYSTEM_TABLE *SystemTable = gST;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr = gST->StdErr;
  gST->ConOut = nullptr;
  gST->StdErr = nullptr;
  EXPECT_EQ(Print(u"x"), 0u);
  EXPECT_EQ(AsciiPrint("x"), 0u);
  EXPECT_EQ(ErrorPrint(u"x"), 0u);
  EXPECT_EQ(AsciiErrorPrint("x"), 0u);
  gST->ConOut = ConOut;
  gST->StdErr = StdErr;
  // Done after the outputs are restored, because they can be reached only through gST.
  gST = nullptr;
  EXPECT_EQ(Print(u"x"), 0u);
  gST = SystemTable;
  // The console is back by now, so this 0 is due to the NULL format and not to missing output.
  EXPECT_EQ(Print(nullptr), 0u);
  EXPECT_EQ(TestFirmware::ConsoleText(), u"");
  EXPECT_EQ(TestFirmware::ErrorText(), u"");
}

// A console that takes a given number of pieces and then fails.
std::vector<std::u16string> gPieces;
// How many pieces the fake console takes before it fails. Set it and clear gPieces before use, as
// both outlive a test.
std::size_t gPiecesAccepted;

EFI_STATUS EFIAPI FailingOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String) {
  // Checked before storing, so the refused piece does not appear in gPieces.
  if (gPieces.size() == gPiecesAccepted) {
    return EFI_DEVICE_ERROR;
  }
  // Stores a copy of the text, so the pieces can be inspected after the print call has returned.
  gPieces.emplace_back(String);
  // The first piece succeeds with a warning, to show that a non-zero status without the error bit
  // does not stop the output.
  return gPieces.size() == 1 ? EFI_WARN_UNKNOWN_GLYPH : EFI_SUCCESS;
}

TEST_F(PrintConsoleTest, StopsAtAConsoleError) {
  // Zeroed apart from OutputString, so printing may use no other member of the protocol.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Failing = {};
  Failing.OutputString = FailingOutputString;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  gST->ConOut = &Failing;
  gPieces.clear();
  gPiecesAccepted = 2;
  // Long enough to need more than the two accepted pieces; the final comparison would fail if it
  // were not.
  std::u16string Long(5000, u'z');
  UINTN Printed = Print(u"%s", Long.c_str());
  // Put back before the ASSERT, which can leave the test. Otherwise ConOut would go on pointing at
  // Failing after this stack frame is gone.
  gST->ConOut = ConOut;
  // A warning still counts as printed; the error ends the output.
  ASSERT_EQ(gPieces.size(), 2u);
  // Only accepted characters are counted, so the refused third piece adds nothing and the total
  // stays below the full length.
  EXPECT_EQ(Printed, gPieces[0].size() + gPieces[1].size());
  EXPECT_LT(Printed, Long.size());
}

} // namespace
