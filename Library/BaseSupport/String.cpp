// UCS-2 and ASCII strings. Each operation is written once over the character type; the public names are
// thin instantiations.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include <limits>

namespace {

// Measures, compares, copies, converts and parses terminated strings. The copying templates share
// one order of steps: CheckDestination, a bounded length, the size test, Overlaps, and only then
// the write, so a refused call leaves the destination as it was. The parsers rest on DigitValue;
// their field helpers take String by reference and advance it past what they accept. Addresses and
// GUIDs reach the caller only once fully parsed, and text after them is not an error; EndPointer,
// where offered, shows where it starts.
template <typename C> UINTN Length(const C *String) {
  UINTN Count = 0;
  while (String[Count] != 0) {
    Count++;
  }
  return Count;
}

// Tests the count before reading the character, so at most MaxSize characters are touched. A
// result equal to MaxSize means no terminator was found, which the copying templates use to detect
// text that is too long.
template <typename C> UINTN BoundedLength(const C *String, UINTN MaxSize) {
  if (String == nullptr || MaxSize == 0) {
    return 0;
  }
  UINTN Count = 0;
  while (Count < MaxSize && String[Count] != 0) {
    Count++;
  }
  return Count;
}

// Adds one for the terminator even when none was found: 'abcd' in CHAR16 with MaxSize 3 gives (3 +
// 1) * 2 = 8 bytes.
template <typename C> UINTN BoundedSize(const C *String, UINTN MaxSize) {
  if (String == nullptr || MaxSize == 0) {
    return 0;
  }
  return (BoundedLength(String, MaxSize) + 1) * sizeof(C);
}

// Keeps characters above 0x7F positive where CHAR8 is signed, so Compare orders them after ASCII
// and Convert widens 0xE9 to 0x00E9.
template <typename C> constexpr UINT32 Unit(C Char) { return static_cast<std::make_unsigned_t<C>>(Char); }

// Only a to z change; accented and other letters stay as they are, so the case-insensitive
// comparisons still tell those apart.
template <typename C> constexpr C Upper(C Char) {
  return (Char >= 'a' && Char <= 'z') ? static_cast<C>(Char - ('a' - 'A')) : Char;
}

// Returns the difference of the first unequal pair, or 0 when Max characters match or both strings
// end together. The test of A for 0 stops at a shared terminator. 'ab' against 'abc' gives 0 - 'c'
// = -99.
template <typename C> INTN Compare(const C *First, const C *Second, UINTN Max, bool IgnoreCase) {
  for (UINTN Index = 0; Index < Max; Index++) {
    UINT32 A = Unit(IgnoreCase ? Upper(First[Index]) : First[Index]);
    UINT32 B = Unit(IgnoreCase ? Upper(Second[Index]) : Second[Index]);
    if (A != B || A == 0) {
      return static_cast<INTN>(A) - static_cast<INTN>(B);
    }
  }
  return 0;
}

template <typename C> C *Find(const C *String, const C *SearchString) {
  // An empty SearchString matches at the start, even in an empty String, for which the loop below
  // would not run at all.
  if (*SearchString == 0) {
    return const_cast<C *>(String);
  }
  for (; *String != 0; String++) {
    UINTN Index = 0;
    // The terminator of String cannot equal a non-zero search character, so a partial match at the
    // end stops there without reading on.
    while (SearchString[Index] != 0 && String[Index] == SearchString[Index]) {
      Index++;
    }
    if (SearchString[Index] == 0) {
      return const_cast<C *>(String);
    }
  }
  return nullptr;
}

template <typename C> constexpr UINTN MaxChars() { return sizeof(C) == 1 ? ASCII_RSIZE_MAX : RSIZE_MAX; }

// The ranges exclude their end, so areas that only touch do not overlap. Two areas overlap exactly
// when one of them starts inside the other.
bool Overlaps(const void *A, UINTN SizeA, const void *B, UINTN SizeB) {
  auto StartA = reinterpret_cast<UINTN>(A);
  auto StartB = reinterpret_cast<UINTN>(B);
  return (StartA >= StartB && StartA < StartB + SizeB) || (StartB >= StartA && StartB < StartA + SizeA);
}

template <typename C> RETURN_STATUS CheckDestination(const C *Destination, UINTN DestMax, const void *Source) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0 || DestMax > MaxChars<C>()) {
    return RETURN_INVALID_PARAMETER;
  }
  return RETURN_SUCCESS;
}

// Copies up to Limit characters of Source into Destination (which has room for DestMax).
template <typename C> RETURN_STATUS Copy(C *Destination, UINTN DestMax, const C *Source, UINTN Limit) {
  RETURN_STATUS Status = CheckDestination(Destination, DestMax, Source);
  if (RETURN_ERROR(Status)) {
    return Status;
  }
  // Looking at DestMax characters is enough, since that many already leave no room for the
  // terminator. With DestMax 4, 'abc' gives 3 and fits, while 'abcd' gives 4 and is refused. A
  // Limit below DestMax shortens the copy instead of failing it.
  UINTN SourceLength = BoundedLength(Source, MIN(DestMax, Limit));
  if (SourceLength >= DestMax) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  if (Overlaps(Destination, DestMax * sizeof(C), Source, (SourceLength + 1) * sizeof(C))) {
    return RETURN_ACCESS_DENIED;
  }
  // The terminator is written separately because a source cut by Limit has none at that place.
  CopyMem(Destination, Source, SourceLength * sizeof(C));
  Destination[SourceLength] = 0;
  return RETURN_SUCCESS;
}

// DestMax is the full size of Destination, not the space left. With DestMax 8 and 'abcde' already
// there, Room is 3, so two characters and the terminator can still be added.
template <typename C> RETURN_STATUS Append(C *Destination, UINTN DestMax, const C *Source, UINTN Limit) {
  RETURN_STATUS Status = CheckDestination(Destination, DestMax, Source);
  if (RETURN_ERROR(Status)) {
    return Status;
  }
  UINTN DestinationLength = BoundedLength(Destination, DestMax);
  UINTN Room = DestMax - DestinationLength;
  // Destination has no terminator within DestMax, so there is no end to append to.
  if (Room == 0) {
    return RETURN_BAD_BUFFER_SIZE;
  }
  UINTN SourceLength = BoundedLength(Source, MIN(Room, Limit));
  if (SourceLength >= Room) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  if (Overlaps(Destination, DestMax * sizeof(C), Source, (SourceLength + 1) * sizeof(C))) {
    return RETURN_ACCESS_DENIED;
  }
  CopyMem(Destination + DestinationLength, Source, SourceLength * sizeof(C));
  Destination[DestinationLength + SourceLength] = 0;
  return RETURN_SUCCESS;
}

// Narrowing or widening copy of up to Limit characters; DestMax counts destination characters.
template <typename From, typename To>
RETURN_STATUS Convert(const From *Source, UINTN Limit, To *Destination, UINTN DestMax, UINTN *DestinationLength) {
  RETURN_STATUS Status = CheckDestination(Destination, DestMax, Source);
  if (RETURN_ERROR(Status)) {
    return Status;
  }
  UINTN SourceLength = BoundedLength(Source, MIN(DestMax, Limit));
  if (SourceLength >= DestMax) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  // The two sides have different character sizes, so the ranges are compared in bytes.
  if (Overlaps(Destination, DestMax * sizeof(To), Source, (SourceLength + 1) * sizeof(From))) {
    return RETURN_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < SourceLength; Index++) {
    // Characters outside Latin-1 have no 8-bit form; keeping the low byte is the long-standing behaviour.
    Destination[Index] = static_cast<To>(Unit(Source[Index]) & (sizeof(To) == 1 ? 0xFF : 0xFFFF));
  }
  Destination[SourceLength] = 0;
  if (DestinationLength != nullptr) {
    *DestinationLength = SourceLength;
  }
  return RETURN_SUCCESS;
}

// Gives -1 for a character that is not a digit of Base, the terminator included, so digit loops
// stop at the end of a string by themselves. 'a' is 10 in base 16 and -1 in base 10.
template <typename C> constexpr int DigitValue(C Char, unsigned Base) {
  int Value = -1;
  if (Char >= '0' && Char <= '9') {
    Value = Char - '0';
  } else if (Char >= 'a' && Char <= 'f') {
    Value = Char - 'a' + 10;
  } else if (Char >= 'A' && Char <= 'F') {
    Value = Char - 'A' + 10;
  }
  return (Value >= 0 && static_cast<unsigned>(Value) < Base) ? Value : -1;
}

// Skips blanks and, in base 16, a 0x prefix, then reads up to the first character that is no
// digit. Finding no digits is not an error: Data becomes 0, the status is success, and EndPointer
// goes back to the very start, before the blanks.
template <typename C, typename T>
RETURN_STATUS ParseNumber(const C *String, C **EndPointer, T *Data, unsigned Base) {
  if (String == nullptr || Data == nullptr) {
    return RETURN_INVALID_PARAMETER;
  }
  const C *Start = String;
  while (*String == ' ' || *String == '\t') {
    String++;
  }
  // The prefix counts only with a hex digit after it. In '0xg' the 0 is read as the number and
  // EndPointer is left on the x.
  if (Base == 16 && String[0] == '0' && (String[1] == 'x' || String[1] == 'X') && DigitValue(String[2], 16) >= 0) {
    String += 2;
  }
  T Value = 0;
  bool Overflow = false;
  const C *Digits = String;
  for (int Digit; (Digit = DigitValue(*String, Base)) >= 0; String++) {
    // Tested before multiplying so that nothing wraps: for a 64-bit T, 1844674407370955161 can
    // take a further 5 but not a 6. Reading goes on after an overflow so that EndPointer still
    // ends up behind the last digit.
    if (Value > (std::numeric_limits<T>::max() - static_cast<T>(Digit)) / Base) {
      Overflow = true;
    } else {
      Value = Value * Base + static_cast<T>(Digit);
    }
  }
  if (EndPointer != nullptr) {
    *EndPointer = const_cast<C *>(String == Digits ? Start : String);
  }
  if (Overflow) {
    *Data = std::numeric_limits<T>::max();
    return RETURN_UNSUPPORTED;
  }
  *Data = Value;
  return RETURN_SUCCESS;
}

// The status is dropped: an overflow yields the largest T, and a NULL String leaves the initial 0.
template <typename T, typename C> T ParsePlain(const C *String, unsigned Base) {
  T Value = 0;
  ParseNumber<C, T>(String, nullptr, &Value, Base);
  return Value;
}

// One decimal field of at least one digit and at most Max; advances String past it.
template <typename C> bool ParseDecimalField(const C *&String, UINTN Max, UINTN *Value) {
  UINTN Result = 0;
  const C *Cursor = String;
  for (; DigitValue(*Cursor, 10) >= 0; Cursor++) {
    Result = Result * 10 + static_cast<UINTN>(*Cursor - '0');
    // Tested after each digit, so Result cannot grow far enough to wrap however long the field is.
    // Leading zeros are accepted.
    if (Result > Max) {
      return false;
    }
  }
  if (Cursor == String) {
    return false;
  }
  String = Cursor;
  *Value = Result;
  return true;
}

// String moves only on success, but Bytes may be partly filled on failure, so both callers pass a
// local buffer.
template <typename C> bool ParseDottedQuad(const C *&String, UINT8 *Bytes) {
  const C *Cursor = String;
  for (int Part = 0; Part < 4; Part++) {
    UINTN Value;
    if ((Part > 0 && *Cursor++ != '.') || !ParseDecimalField(Cursor, 255, &Value)) {
      return false;
    }
    Bytes[Part] = static_cast<UINT8>(Value);
  }
  String = Cursor;
  return true;
}

// Prefix is MAX_UINT8 when no '/' follows, a value outside both limits in use, 32 and 128. A '/'
// without a valid number after it fails the whole address.
template <typename C> bool ParsePrefix(const C *&String, UINTN Max, UINT8 *Prefix) {
  *Prefix = MAX_UINT8;
  if (*String != '/') {
    return true;
  }
  const C *Cursor = String + 1;
  UINTN Value;
  if (!ParseDecimalField(Cursor, Max, &Value)) {
    return false;
  }
  *Prefix = static_cast<UINT8>(Value);
  String = Cursor;
  return true;
}

template <typename C> RETURN_STATUS ParseIpv4(const C *String, C **EndPointer, EFI_IPv4_ADDRESS *Address,
                                              UINT8 *PrefixLength) {
  if (String == nullptr || Address == nullptr) {
    return RETURN_INVALID_PARAMETER;
  }
  EFI_IPv4_ADDRESS Result;
  UINT8 Prefix;
  // Parsed into locals so that a bad prefix leaves the caller's Address untouched.
  if (!ParseDottedQuad(String, Result.Addr) || !ParsePrefix(String, 32, &Prefix)) {
    return RETURN_UNSUPPORTED;
  }
  *Address = Result;
  if (PrefixLength != nullptr) {
    *PrefixLength = Prefix;
  }
  if (EndPointer != nullptr) {
    *EndPointer = const_cast<C *>(String);
  }
  return RETURN_SUCCESS;
}

// Full and "::"-compressed forms, optionally ending in a dotted IPv4 address.
template <typename C> RETURN_STATUS ParseIpv6(const C *String, C **EndPointer, EFI_IPv6_ADDRESS *Address,
                                              UINT8 *PrefixLength) {
  if (String == nullptr || Address == nullptr) {
    return RETURN_INVALID_PARAMETER;
  }
  UINT8 Bytes[16] = {};
  UINTN Count = 0;      // bytes parsed
  UINTN Gap = MAX_UINTN; // byte index of the "::"
  if (String[0] == ':' && String[1] == ':') {
    Gap = 0;
    String += 2;
  }
  while (Count < 16) {
    // Looks ahead for decimal digits followed by a dot, since '12' could begin either a hex group
    // or the dotted IPv4 ending.
    const C *Digits = String;
    while (DigitValue(*Digits, 10) >= 0) {
      Digits++;
    }
    if (*Digits == '.' && Digits != String) {
      // Four bytes must still fit into the 16, and the dotted form has to be the last part of the
      // address.
      if (Count > 12 || !ParseDottedQuad(String, Bytes + Count)) {
        return RETURN_UNSUPPORTED;
      }
      Count += 4;
      break;
    }
    UINTN Length = 0;
    UINT32 Group = 0;
    for (; Length < 4 && DigitValue(String[Length], 16) >= 0; Length++) {
      Group = (Group << 4) | static_cast<UINT32>(DigitValue(String[Length], 16));
    }
    if (Length == 0) {
      if (Gap == Count && Count != 0) {
        break; // text ends right after "::"
      }
      if (Gap == 0 && Count == 0) {
        break; // "::" alone
      }
      return RETURN_UNSUPPORTED;
    }
    if (DigitValue(String[Length], 16) >= 0) {
      return RETURN_UNSUPPORTED; // more than four digits
    }
    String += Length;
    Bytes[Count++] = static_cast<UINT8>(Group >> 8);
    Bytes[Count++] = static_cast<UINT8>(Group);
    if (String[0] != ':') {
      break;
    }
    // Only one '::' can be allowed: with two, the number of zero bytes each stands for would be
    // undecided.
    if (String[1] == ':') {
      if (Gap != MAX_UINTN) {
        return RETURN_UNSUPPORTED;
      }
      Gap = Count;
      String += 2;
    } else {
      // A single ':' must lead to another group, so a trailing colon or a ninth group is refused.
      if (Count == 16 || DigitValue(String[1], 16) < 0) {
        return RETURN_UNSUPPORTED;
      }
      String++;
    }
  }
  // Without a gap all 16 bytes must be given; with one, at most 14, since '::' has to stand for at
  // least one group.
  if (Gap == MAX_UINTN ? Count != 16 : Count > 14) {
    return RETURN_UNSUPPORTED;
  }
  UINT8 Prefix;
  if (!ParsePrefix(String, 128, &Prefix)) {
    return RETURN_UNSUPPORTED;
  }
  EFI_IPv6_ADDRESS Result = {};
  if (Gap == MAX_UINTN) {
    CopyMem(Result.Addr, Bytes, 16);
  } else {
    // Bytes before the gap go to the front and the rest to the end, with the zeros of the
    // initialiser between them. fe80::1 is parsed to fe 80 00 01 with Gap 2 and Count 4, so the
    // last two bytes land at index 14.
    CopyMem(Result.Addr, Bytes, Gap);
    CopyMem(Result.Addr + 16 - (Count - Gap), Bytes + Gap, Count - Gap);
  }
  *Address = Result;
  if (PrefixLength != nullptr) {
    *PrefixLength = Prefix;
  }
  if (EndPointer != nullptr) {
    *EndPointer = const_cast<C *>(String);
  }
  return RETURN_SUCCESS;
}

// Needs exactly Digits hex digits; a string that ends early fails at its terminator. Digits may be
// at most 16, or the first ones are shifted out of Result.
template <typename C> bool ParseHexField(const C *&String, UINTN Digits, UINT64 *Value) {
  UINT64 Result = 0;
  for (UINTN Index = 0; Index < Digits; Index++) {
    int Digit = DigitValue(String[Index], 16);
    if (Digit < 0) {
      return false;
    }
    Result = (Result << 4) | static_cast<UINT64>(Digit);
  }
  String += Digits;
  *Value = Result;
  return true;
}

template <typename C> RETURN_STATUS ParseGuid(const C *String, GUID *Guid) {
  if (String == nullptr || Guid == nullptr) {
    return RETURN_INVALID_PARAMETER;
  }
  // Hex digits per group. The last group is 48 bits wide, which is why Values holds UINT64.
  static constexpr UINTN Groups[] = {8, 4, 4, 4, 12};
  UINT64 Values[5];
  for (UINTN Group = 0; Group < 5; Group++) {
    if (Group > 0) {
      if (*String != '-') {
        return RETURN_UNSUPPORTED;
      }
      String++;
    }
    if (!ParseHexField(String, Groups[Group], &Values[Group])) {
      return RETURN_UNSUPPORTED;
    }
  }
  Guid->Data1 = static_cast<UINT32>(Values[0]);
  Guid->Data2 = static_cast<UINT16>(Values[1]);
  Guid->Data3 = static_cast<UINT16>(Values[2]);
  // Data4 keeps the order of the text: for a fourth group of a1b2, Data4[0] is a1 and Data4[1] is
  // b2. The last group likewise goes in highest byte first.
  Guid->Data4[0] = static_cast<UINT8>(Values[3] >> 8);
  Guid->Data4[1] = static_cast<UINT8>(Values[3]);
  for (int Index = 0; Index < 6; Index++) {
    Guid->Data4[2 + Index] = static_cast<UINT8>(Values[4] >> (8 * (5 - Index)));
  }
  return RETURN_SUCCESS;
}

} // namespace

UINTN StrLen(IN CONST CHAR16 *String) { return Length(String); }
UINTN StrSize(IN CONST CHAR16 *String) { return (Length(String) + 1) * sizeof(CHAR16); }
UINTN StrnLenS(IN CONST CHAR16 *String, IN UINTN MaxSize) { return BoundedLength(String, MaxSize); }
UINTN StrnSizeS(IN CONST CHAR16 *String, IN UINTN MaxSize) { return BoundedSize(String, MaxSize); }
INTN StrCmp(IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString) {
  return Compare(FirstString, SecondString, MAX_UINTN, false);
}
INTN StrnCmp(IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString, IN UINTN Length) {
  return Compare(FirstString, SecondString, Length, false);
}
INTN StriCmp(IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString) {
  return Compare(FirstString, SecondString, MAX_UINTN, true);
}
CHAR16 *StrStr(IN CONST CHAR16 *String, IN CONST CHAR16 *SearchString) { return Find(String, SearchString); }
RETURN_STATUS StrCpyS(OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source) {
  return Copy(Destination, DestMax, Source, MAX_UINTN);
}
// Length limits what is taken from Source, and the terminator comes on top, so copying Length
// characters needs a DestMax of at least Length + 1.
RETURN_STATUS StrnCpyS(OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source, IN UINTN Length) {
  return Copy(Destination, DestMax, Source, Length);
}
RETURN_STATUS StrCatS(IN OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source) {
  return Append(Destination, DestMax, Source, MAX_UINTN);
}
RETURN_STATUS StrnCatS(IN OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source, IN UINTN Length) {
  return Append(Destination, DestMax, Source, Length);
}
CHAR16 CharToUpper(IN CHAR16 Char) { return Upper(Char); }
CHAR8 AsciiCharToUpper(IN CHAR8 Chr) { return Upper(Chr); }

// In these plain forms a 0 may be a real zero, text without digits or a NULL String; the forms
// ending in S return a status and can report where reading stopped.
UINTN StrDecimalToUintn(IN CONST CHAR16 *String) { return ParsePlain<UINTN>(String, 10); }
UINT64 StrDecimalToUint64(IN CONST CHAR16 *String) { return ParsePlain<UINT64>(String, 10); }
UINTN StrHexToUintn(IN CONST CHAR16 *String) { return ParsePlain<UINTN>(String, 16); }
UINT64 StrHexToUint64(IN CONST CHAR16 *String) { return ParsePlain<UINT64>(String, 16); }
RETURN_STATUS StrDecimalToUintnS(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINTN *Data) {
  return ParseNumber(String, EndPointer, Data, 10);
}
RETURN_STATUS StrDecimalToUint64S(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINT64 *Data) {
  return ParseNumber(String, EndPointer, Data, 10);
}
RETURN_STATUS StrHexToUintnS(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINTN *Data) {
  return ParseNumber(String, EndPointer, Data, 16);
}
RETURN_STATUS StrHexToUint64S(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINT64 *Data) {
  return ParseNumber(String, EndPointer, Data, 16);
}
RETURN_STATUS StrToIpv4Address(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL,
                               OUT EFI_IPv4_ADDRESS *Address, OUT UINT8 *PrefixLength OPTIONAL) {
  return ParseIpv4(String, EndPointer, Address, PrefixLength);
}
RETURN_STATUS StrToIpv6Address(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL,
                               OUT EFI_IPv6_ADDRESS *Address, OUT UINT8 *PrefixLength OPTIONAL) {
  return ParseIpv6(String, EndPointer, Address, PrefixLength);
}
RETURN_STATUS StrToGuid(IN CONST CHAR16 *String, OUT GUID *Guid) { return ParseGuid(String, Guid); }

RETURN_STATUS StrHexToBytes(IN CONST CHAR16 *String, IN UINTN Length, OUT UINT8 *Buffer, IN UINTN MaxBufferSize) {
  if (String == nullptr || Buffer == nullptr || (Length % 2) != 0) {
    return RETURN_INVALID_PARAMETER;
  }
  if (Length / 2 > MaxBufferSize) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  // Checks all the digits before writing, so bad input leaves Buffer untouched. A String shorter
  // than Length is refused at its terminator, which is not a hex digit.
  for (UINTN Index = 0; Index < Length; Index++) {
    if (DigitValue(String[Index], 16) < 0) {
      return RETURN_UNSUPPORTED;
    }
  }
  for (UINTN Index = 0; Index < Length; Index += 2) {
    // The first digit of a pair is the high half: '4f' gives 0x4F.
    Buffer[Index / 2] = static_cast<UINT8>((DigitValue(String[Index], 16) << 4) | DigitValue(String[Index + 1], 16));
  }
  return RETURN_SUCCESS;
}

RETURN_STATUS UnicodeStrToAsciiStrS(IN CONST CHAR16 *Source, OUT CHAR8 *Destination, IN UINTN DestMax) {
  return Convert(Source, MAX_UINTN, Destination, DestMax, nullptr);
}
RETURN_STATUS UnicodeStrnToAsciiStrS(IN CONST CHAR16 *Source, IN UINTN Length, OUT CHAR8 *Destination,
                                     IN UINTN DestMax, OUT UINTN *DestinationLength) {
  // Convert treats the length pointer as optional, so the counted forms enforce it here. It is
  // written only on success.
  if (DestinationLength == nullptr) {
    return RETURN_INVALID_PARAMETER;
  }
  return Convert(Source, Length, Destination, DestMax, DestinationLength);
}
RETURN_STATUS AsciiStrToUnicodeStrS(IN CONST CHAR8 *Source, OUT CHAR16 *Destination, IN UINTN DestMax) {
  return Convert(Source, MAX_UINTN, Destination, DestMax, nullptr);
}
RETURN_STATUS AsciiStrnToUnicodeStrS(IN CONST CHAR8 *Source, IN UINTN Length, OUT CHAR16 *Destination,
                                     IN UINTN DestMax, OUT UINTN *DestinationLength) {
  if (DestinationLength == nullptr) {
    return RETURN_INVALID_PARAMETER;
  }
  return Convert(Source, Length, Destination, DestMax, DestinationLength);
}

UINTN AsciiStrLen(IN CONST CHAR8 *String) { return Length(String); }
UINTN AsciiStrSize(IN CONST CHAR8 *String) { return Length(String) + 1; }
UINTN AsciiStrnLenS(IN CONST CHAR8 *String, IN UINTN MaxSize) { return BoundedLength(String, MaxSize); }
UINTN AsciiStrnSizeS(IN CONST CHAR8 *String, IN UINTN MaxSize) { return BoundedSize(String, MaxSize); }
INTN AsciiStrCmp(IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString) {
  return Compare(FirstString, SecondString, MAX_UINTN, false);
}
INTN AsciiStrnCmp(IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString, IN UINTN Length) {
  return Compare(FirstString, SecondString, Length, false);
}
INTN AsciiStriCmp(IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString) {
  return Compare(FirstString, SecondString, MAX_UINTN, true);
}
CHAR8 *AsciiStrStr(IN CONST CHAR8 *String, IN CONST CHAR8 *SearchString) { return Find(String, SearchString); }
RETURN_STATUS AsciiStrCpyS(OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source) {
  return Copy(Destination, DestMax, Source, MAX_UINTN);
}
RETURN_STATUS AsciiStrnCpyS(OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source, IN UINTN Length) {
  return Copy(Destination, DestMax, Source, Length);
}
RETURN_STATUS AsciiStrCatS(IN OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source) {
  return Append(Destination, DestMax, Source, MAX_UINTN);
}
RETURN_STATUS AsciiStrnCatS(IN OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source, IN UINTN Length) {
  return Append(Destination, DestMax, Source, Length);
}
UINTN AsciiStrDecimalToUintn(IN CONST CHAR8 *String) { return ParsePlain<UINTN>(String, 10); }
UINT64 AsciiStrDecimalToUint64(IN CONST CHAR8 *String) { return ParsePlain<UINT64>(String, 10); }
UINTN AsciiStrHexToUintn(IN CONST CHAR8 *String) { return ParsePlain<UINTN>(String, 16); }
UINT64 AsciiStrHexToUint64(IN CONST CHAR8 *String) { return ParsePlain<UINT64>(String, 16); }
RETURN_STATUS AsciiStrDecimalToUintnS(IN CONST CHAR8 *String, OUT CHAR8 **EndPointer OPTIONAL, OUT UINTN *Data) {
  return ParseNumber(String, EndPointer, Data, 10);
}
RETURN_STATUS AsciiStrDecimalToUint64S(IN CONST CHAR8 *String, OUT CHAR8 **EndPointer OPTIONAL, OUT UINT64 *Data) {
  return ParseNumber(String, EndPointer, Data, 10);
}
RETURN_STATUS AsciiStrHexToUintnS(IN CONST CHAR8 *String, OUT CHAR8 **EndPointer OPTIONAL, OUT UINTN *Data) {
  return ParseNumber(String, EndPointer, Data, 16);
}
RETURN_STATUS AsciiStrHexToUint64S(IN CONST CHAR8 *String, OUT CHAR8 **EndPointer OPTIONAL, OUT UINT64 *Data) {
  return ParseNumber(String, EndPointer, Data, 16);
}
RETURN_STATUS AsciiStrToIpv4Address(IN CONST CHAR8 *String, OUT CHAR8 **EndPointer OPTIONAL,
                                    OUT EFI_IPv4_ADDRESS *Address, OUT UINT8 *PrefixLength OPTIONAL) {
  return ParseIpv4(String, EndPointer, Address, PrefixLength);
}
RETURN_STATUS AsciiStrToGuid(IN CONST CHAR8 *String, OUT GUID *Guid) { return ParseGuid(String, Guid); }

BOOLEAN IsHexDigitChar(IN CHAR16 Char) { return DigitValue(Char, 16) >= 0 ? TRUE : FALSE; }
// Returns 0 for a character that is not a hex digit, the same as for '0'; IsHexDigitChar tells the
// two apart.
UINTN HexCharToUintn(IN CHAR16 Char) {
  int Value = DigitValue(Char, 16);
  return Value < 0 ? 0 : static_cast<UINTN>(Value);
}
