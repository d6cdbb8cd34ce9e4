/*
 * Checks the base library's bounded string copies, length and comparison helpers, character
 * conversions, and its parsers for numbers, IP addresses, GUIDs and hex bytes. Each test calls the
 * library with literals and compares both the returned status and what was written. The tests
 * share no state, but inside a test the order matters, because a later call often starts from the
 * text an earlier one left in the buffer. The larger parsers run from tables whose rows pair a
 * text with its expected outcome.
 */
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Wrapping the text in a string object makes EXPECT_EQ compare characters; two raw pointers would
// be compared by address. Text must be non-null and terminated.
std::u16string Str(const CHAR16 *Text) { return Text; }

TEST(SafeString, CopyAndAppendContract) {
  // Six elements hold five characters and the terminator, so "hello" just fits and the size
  // argument 5 below is one too few.
  CHAR16 Buffer[6];
  EXPECT_EQ(StrCpyS(Buffer, 6, u"hello"), RETURN_SUCCESS);
  EXPECT_EQ(Str(Buffer), u"hello");
  // Too small leaves the destination as it was.
  EXPECT_EQ(StrCpyS(Buffer, 5, u"world"), RETURN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Str(Buffer), u"hello");
  EXPECT_EQ(StrCpyS(nullptr, 6, u"x"), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(Buffer, 0, u"x"), RETURN_INVALID_PARAMETER);
  // The upper limit applies to the size argument itself, so this fails although the text is a
  // single character.
  EXPECT_EQ(StrCpyS(Buffer, RSIZE_MAX + 1, u"x"), RETURN_INVALID_PARAMETER);
  // The source lies inside the destination, and overlapping ranges are refused.
  EXPECT_EQ(StrCpyS(Buffer, 6, Buffer + 1), RETURN_ACCESS_DENIED);

  EXPECT_EQ(StrnCpyS(Buffer, 6, u"abcdefgh", 3), RETURN_SUCCESS);
  EXPECT_EQ(Str(Buffer), u"abc");
  // Copying six characters needs seven elements with the terminator. The next call passes a count
  // of 9 and still succeeds, because the source ends after five characters.
  EXPECT_EQ(StrnCpyS(Buffer, 6, u"abcdefgh", 6), RETURN_BUFFER_TOO_SMALL);
  EXPECT_EQ(StrnCpyS(Buffer, 6, u"abcde", 9), RETURN_SUCCESS);

  EXPECT_EQ(StrCpyS(Buffer, 6, u"ab"), RETURN_SUCCESS);
  EXPECT_EQ(StrCatS(Buffer, 6, u"cde"), RETURN_SUCCESS);
  EXPECT_EQ(Str(Buffer), u"abcde");
  // Five characters are present, so one more plus the terminator would need seven elements.
  EXPECT_EQ(StrCatS(Buffer, 6, u"f"), RETURN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Str(Buffer), u"abcde");
  EXPECT_EQ(StrCpyS(Buffer, 6, u"ab"), RETURN_SUCCESS);
  EXPECT_EQ(StrnCatS(Buffer, 6, u"cdefgh", 2), RETURN_SUCCESS);
  EXPECT_EQ(Str(Buffer), u"abcd");
  // An unterminated destination cannot be appended to.
  CHAR16 Full[3] = {u'a', u'b', u'c'};
  // Even an empty source is refused, since no end of text is found within the three elements.
  EXPECT_EQ(StrCatS(Full, 3, u""), RETURN_BAD_BUFFER_SIZE);

  CHAR8 Ascii[4];
  EXPECT_EQ(AsciiStrCpyS(Ascii, 4, "abc"), RETURN_SUCCESS);
  EXPECT_EQ(AsciiStrCatS(Ascii, 4, "d"), RETURN_BUFFER_TOO_SMALL);
  EXPECT_STREQ(Ascii, "abc");
}

TEST(SafeString, LengthsAndComparisons) {
  EXPECT_EQ(StrLen(u""), 0u);
  // Sizes are in bytes and include the terminator: (2 + 1) * 2 = 6. The bounded form below gives
  // (3 + 1) * 2 = 8.
  EXPECT_EQ(StrSize(u"ab"), 6u);
  EXPECT_EQ(StrnLenS(u"abcdef", 3), 3u);
  EXPECT_EQ(StrnLenS(nullptr, 3), 0u);
  EXPECT_EQ(StrnSizeS(u"abcdef", 3), 8u);
  EXPECT_EQ(AsciiStrSize("ab"), 3u);
  EXPECT_LT(StrCmp(u"abc", u"abd"), 0);
  EXPECT_GT(StrCmp(u"abc", u"ab"), 0);
  // The texts differ only in the fourth character, which a limit of 3 does not reach.
  EXPECT_EQ(StrnCmp(u"abcx", u"abcy", 3), 0);
  EXPECT_EQ(StrnCmp(u"a", u"b", 0), 0);
  EXPECT_EQ(StriCmp(u"Fs0:", u"FS0:"), 0);
  // Characters above 0x7FFF compare as unsigned.
  EXPECT_GT(StrCmp(u"\xFFFF", u"a"), 0);
  EXPECT_GT(AsciiStrCmp("\xFF", "a"), 0);
  EXPECT_EQ(Str(StrStr(u"one two", u"two")), u"two");
  EXPECT_EQ(StrStr(u"one", u"two"), nullptr);
  // An empty search text matches at the very start, so the whole string comes back.
  EXPECT_EQ(Str(StrStr(u"one", u"")), u"one");
}

TEST(SafeString, Conversions) {
  CHAR8 Ascii[8];
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"kernel", Ascii, 8), RETURN_SUCCESS);
  EXPECT_STREQ(Ascii, "kernel");
  // Eight characters need nine elements with the terminator.
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"too long", Ascii, 8), RETURN_BUFFER_TOO_SMALL);
  UINTN Length = 0;
  EXPECT_EQ(UnicodeStrnToAsciiStrS(u"abcdef", 3, Ascii, 8, &Length), RETURN_SUCCESS);
  EXPECT_STREQ(Ascii, "abc");
  EXPECT_EQ(Length, 3u);
  CHAR16 Wide[8];
  EXPECT_EQ(AsciiStrToUnicodeStrS("initrd", Wide, 8), RETURN_SUCCESS);
  EXPECT_EQ(Str(Wide), u"initrd");
  EXPECT_EQ(AsciiStrToUnicodeStrS("12345678", Wide, 8), RETURN_BUFFER_TOO_SMALL);
}

// One row of the number table. Base selects the decimal or hex parser, and Consumed is how many
// characters lie before the returned end pointer, leading blanks and a hex prefix included.
struct NUMBER_CASE {
  const char16_t *Text;
  unsigned Base;
  RETURN_STATUS Status;
  UINT64 Value;
  UINTN Consumed;
};

TEST(SafeString, NumberParsing) {
  const NUMBER_CASE Cases[] = {
      {u"123", 10, RETURN_SUCCESS, 123, 3},
      {u"  \t42abc", 10, RETURN_SUCCESS, 42, 5},
      {u"007", 10, RETURN_SUCCESS, 7, 3},
      {u"x", 10, RETURN_SUCCESS, 0, 0},
      {u"   ", 10, RETURN_SUCCESS, 0, 0},
      {u"18446744073709551615", 10, RETURN_SUCCESS, MAX_UINT64, 20},
      {u"18446744073709551616", 10, RETURN_UNSUPPORTED, MAX_UINT64, 20},
      {u"0x1F", 16, RETURN_SUCCESS, 0x1F, 4},
      {u"1f", 16, RETURN_SUCCESS, 0x1F, 2},
      {u"0X80000000", 16, RETURN_SUCCESS, 0x80000000, 10},
      {u"0xg", 16, RETURN_SUCCESS, 0, 1},
      {u"FFFFFFFFFFFFFFFF", 16, RETURN_SUCCESS, MAX_UINT64, 16},
      {u"10000000000000000", 16, RETURN_UNSUPPORTED, MAX_UINT64, 17},
  };
  for (const auto &Case : Cases) {
    // Names the failing row in the output. Narrowing each character is lossless because the table
    // holds only ASCII.
    SCOPED_TRACE(std::string(Case.Text, Case.Text + StrLen(Case.Text)));
    // No row expects 1234, so a parser that fails to write its result is caught even where zero is
    // expected.
    UINT64 Value = 1234;
    CHAR16 *End = nullptr;
    RETURN_STATUS Status = Case.Base == 10 ? StrDecimalToUint64S(Case.Text, &End, &Value)
                                           : StrHexToUint64S(Case.Text, &End, &Value);
    EXPECT_EQ(Status, Case.Status);
    EXPECT_EQ(Value, Case.Value);
    // For "  \t42abc" the end is 5: two spaces, a tab and two digits. Without digits nothing is
    // consumed, not even blanks, and "0xg" stops after the 0.
    EXPECT_EQ(static_cast<UINTN>(End - Case.Text), Case.Consumed);
    // The form without a status has to return the same value, including the clamp to MAX_UINT64 on
    // overflow.
    EXPECT_EQ(Case.Base == 10 ? StrDecimalToUint64(Case.Text) : StrHexToUint64(Case.Text), Case.Value);
  }
  UINTN Data;
  EXPECT_EQ(StrDecimalToUintnS(nullptr, nullptr, &Data), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(StrDecimalToUintnS(u"1", nullptr, nullptr), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrHexToUintn("0xdeadBEEF"), 0xDEADBEEFu);
  EXPECT_EQ(AsciiStrDecimalToUintn("99 bottles"), 99u);
}

TEST(SafeString, Ipv4Addresses) {
  struct {
    const char16_t *Text;
    RETURN_STATUS Status;
    UINT8 Bytes[4];
    // MAX_UINT8 is the expected result when the text carries no prefix length.
    UINT8 Prefix;
    UINTN Consumed;
  } const Cases[] = {
      {u"192.168.0.1", RETURN_SUCCESS, {192, 168, 0, 1}, MAX_UINT8, 11},
      {u"10.0.0.0/8", RETURN_SUCCESS, {10, 0, 0, 0}, 8, 10},
      {u"0.0.0.0/32,", RETURN_SUCCESS, {0, 0, 0, 0}, 32, 10},
      {u"1.2.3.4)", RETURN_SUCCESS, {1, 2, 3, 4}, MAX_UINT8, 7},
      {u"256.0.0.1", RETURN_UNSUPPORTED, {}, 0, 0},
      {u"1.2.3", RETURN_UNSUPPORTED, {}, 0, 0},
      {u"1..2.3", RETURN_UNSUPPORTED, {}, 0, 0},
      {u"1.2.3.4/33", RETURN_UNSUPPORTED, {}, 0, 0},
      {u"1.2.3.4/", RETURN_UNSUPPORTED, {}, 0, 0},
      {u"a.b.c.d", RETURN_UNSUPPORTED, {}, 0, 0},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(std::string(Case.Text, Case.Text + StrLen(Case.Text)));
    // The nines and the 77 below are markers: a failed parse must leave the address alone, and a
    // successful one must replace the prefix.
    EFI_IPv4_ADDRESS Address = {{9, 9, 9, 9}};
    UINT8 Prefix = 77;
    CHAR16 *End = nullptr;
    EXPECT_EQ(StrToIpv4Address(Case.Text, &End, &Address, &Prefix), Case.Status);
    if (Case.Status == RETURN_SUCCESS) {
      EXPECT_EQ(CompareMem(Address.Addr, Case.Bytes, 4), 0);
      EXPECT_EQ(Prefix, Case.Prefix);
      EXPECT_EQ(static_cast<UINTN>(End - Case.Text), Case.Consumed);
    } else {
      EXPECT_EQ(Address.Addr[0], 9) << "a failed parse must not write the result";
    }
  }
  EFI_IPv4_ADDRESS Address;
  EXPECT_EQ(AsciiStrToIpv4Address("172.16.1.2", nullptr, &Address, nullptr), RETURN_SUCCESS);
  EXPECT_EQ(Address.Addr[3], 2);
}

TEST(SafeString, Ipv6Addresses) {
  struct {
    const char16_t *Text;
    bool Valid;
    const char *Hex; // expected 16 bytes as 32 hex digits
  } const Cases[] = {
      {u"2001:db8:0:0:0:0:0:1", true, "20010db8000000000000000000000001"},
      {u"2001:db8::1", true, "20010db8000000000000000000000001"},
      {u"::", true, "00000000000000000000000000000000"},
      {u"::1", true, "00000000000000000000000000000001"},
      {u"fe80::", true, "fe800000000000000000000000000000"},
      {u"::ffff:192.168.0.1", true, "00000000000000000000ffffc0a80001"},
      {u"1:2:3:4:5:6:7::", true, "00010002000300040005000600070000"},
      {u"1:2:3:4:5:6:7:8:9", false, nullptr},
      {u"1::2::3", false, nullptr},
      {u"12345::1", false, nullptr},
      {u"1:2:3", false, nullptr},
      {u"1:2:3:4:5:6:7:8::", false, nullptr},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(std::string(Case.Text, Case.Text + StrLen(Case.Text)));
    EFI_IPv6_ADDRESS Address;
    RETURN_STATUS Status = StrToIpv6Address(Case.Text, nullptr, &Address, nullptr);
    // A fatal check, so that Address is not read below when the parse did not fill it.
    ASSERT_EQ(Status == RETURN_SUCCESS, Case.Valid);
    if (Case.Valid) {
      char Hex[33];
      for (int Index = 0; Index < 16; Index++) {
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator lands in Hex[32].
        snprintf(Hex + 2 * Index, 3, "%02x", Address.Addr[Index]);
      }
      EXPECT_STREQ(Hex, Case.Hex);
    }
  }
  UINT8 Prefix = 0;
  EFI_IPv6_ADDRESS Address;
  EXPECT_EQ(StrToIpv6Address(u"fd00::/64", nullptr, &Address, &Prefix), RETURN_SUCCESS);
  EXPECT_EQ(Prefix, 64);
  // An IPv6 address has 128 bits, so 129 is out of range.
  EXPECT_EQ(StrToIpv6Address(u"fd00::/129", nullptr, &Address, &Prefix), RETURN_UNSUPPORTED);
}

TEST(SafeString, GuidsAndHexBytes) {
  GUID Guid;
  ASSERT_EQ(StrToGuid(u"e7223039-5836-41e1-B542-D7EC736C5E59", &Guid), RETURN_SUCCESS);
  // The first three groups are numbers, while the last two fill Data4 byte by byte in text order.
  const GUID Expected = {0xE7223039, 0x5836, 0x41E1, {0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59}};
  EXPECT_TRUE(CompareGuid(&Guid, &Expected));
  // The three rejected texts are one digit short, have a colon for a dash, and contain a non-hex
  // letter.
  EXPECT_EQ(StrToGuid(u"e7223039-5836-41e1-B542-D7EC736C5E5", &Guid), RETURN_UNSUPPORTED);
  EXPECT_EQ(StrToGuid(u"e7223039:5836-41e1-B542-D7EC736C5E59", &Guid), RETURN_UNSUPPORTED);
  EXPECT_EQ(StrToGuid(u"e722303g-5836-41e1-B542-D7EC736C5E59", &Guid), RETURN_UNSUPPORTED);
  EXPECT_EQ(AsciiStrToGuid("8be4df61-93ca-11d2-aa0d-00e098032b8c", &Guid), RETURN_SUCCESS);
  EXPECT_EQ(Guid.Data4[7], 0x8C);

  UINT8 Bytes[3];
  // The length counts characters, two for each byte, so 6 characters fill 3 bytes. An odd count is
  // an invalid parameter, and 8 characters would need a fourth byte.
  EXPECT_EQ(StrHexToBytes(u"0aFf10", 6, Bytes, 3), RETURN_SUCCESS);
  EXPECT_EQ(Bytes[0], 0x0A);
  EXPECT_EQ(Bytes[1], 0xFF);
  EXPECT_EQ(Bytes[2], 0x10);
  EXPECT_EQ(StrHexToBytes(u"0aF", 3, Bytes, 3), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(StrHexToBytes(u"0aFf1011", 8, Bytes, 3), RETURN_BUFFER_TOO_SMALL);
  EXPECT_EQ(StrHexToBytes(u"0z", 2, Bytes, 3), RETURN_UNSUPPORTED);
}

} // namespace
