// The formatted-print engine: one single-pass formatter, templated on where the text goes (a caller's buffer,
// a counter, console pieces) and on the format's character type, behind every SPrint form, SPrintLength and
// the console printers. Nothing here allocates.
#include <Library/PrintLib.h>
#include <Uefi.h>

#include "PrintInternal.h"

namespace {

// Reads a format string once, left to right, and sends the resulting characters to one of three
// sinks. FormatText parses each placeholder into a PRINT_SPEC, takes the matching argument and
// calls an Emit helper, which pads through EmitField where a width asks for it. The sinks share an
// interface (Done, Put, Write, Repeat) that is resolved at compile time, with no base class to
// enforce it. FormatToBuffer, CountText and FormatPieces build the sink and check the arguments;
// the public functions choose the character types and, in the variadic forms, open and close the
// argument list.
constexpr UINT32 PRINT_LEFT = BIT0;      // '-'
constexpr UINT32 PRINT_SIGN = BIT1;      // '+'
constexpr UINT32 PRINT_BLANK = BIT2;     // ' '
constexpr UINT32 PRINT_ZERO = BIT3;      // '0'
constexpr UINT32 PRINT_COMMA = BIT4;     // ','
constexpr UINT32 PRINT_LONG = BIT5;      // 'l' or 'L'
constexpr UINT32 PRINT_PRECISION = BIT6; // a precision was given, even an empty one

// One parsed placeholder. Width is a minimum in characters, and 0 means no padding. Precision
// counts only when PRINT_PRECISION is set in Flags, because a precision of 0 differs from none:
// "%.0s" prints nothing while "%s" prints the whole string.
struct PRINT_SPEC {
  UINT32 Flags;
  UINTN Width;
  UINTN Precision;
};

constexpr CHAR8 mUpperDigits[] = "0123456789ABCDEF";
constexpr CHAR8 mLowerDigits[] = "0123456789abcdef";

// Widths and precisions come from callers' arguments and may be absurd; counts saturate instead of wrapping.
constexpr UINTN SaturatingAdd(UINTN A, UINTN B) { return A > MAX_UINTN - B ? MAX_UINTN : A + B; }

// Goes through the unsigned type of the same width so that a signed CHAR8 is not sign-extended:
// byte 0xE9 gives 0xE9 and not 0xFFFFFFE9. ConvertChar depends on this when it widens.
template <typename C> constexpr UINT32 CharUnit(C Char) { return static_cast<std::make_unsigned_t<C>>(Char); }

// CHAR8 text reaches a CHAR16 buffer as Latin-1 and a CHAR8 buffer byte for byte (UTF-8 messages survive);
// a CHAR16 character above 0x7F has no CHAR8 form and becomes '?'.
template <typename To, typename From> constexpr To ConvertChar(From Char) {
  if constexpr (sizeof(To) == 1 && sizeof(From) > 1) {
    return CharUnit(Char) > 0x7F ? '?' : static_cast<To>(CharUnit(Char));
  } else {
    return static_cast<To>(CharUnit(Char));
  }
}

// A caller's buffer with room for Limit characters and the terminator; formatting stops once it is full.
template <typename C> struct PRINT_BUFFER_SINK {
  C *Buffer;
  // Excludes the terminator, so Buffer must hold Limit + 1 characters. Count stays at or below
  // Limit, which keeps the subtractions from wrapping and the write in Finish inside the buffer.
  UINTN Limit;
  UINTN Count;

  bool Done() const { return Count == Limit; }
  template <typename From> void Put(From Char) {
    if (Count < Limit) {
      Buffer[Count++] = ConvertChar<C>(Char);
    }
  }
  template <typename From> void Write(const From *Text, UINTN Length) {
    Length = MIN(Length, Limit - Count);
    for (UINTN Index = 0; Index < Length; Index++) {
      Buffer[Count + Index] = ConvertChar<C>(Text[Index]);
    }
    Count += Length;
  }
  void Repeat(CHAR8 Char, UINTN Length) {
    Length = MIN(Length, Limit - Count);
    for (UINTN Index = 0; Index < Length; Index++) {
      Buffer[Count + Index] = static_cast<C>(Char);
    }
    Count += Length;
  }
  UINTN Finish() {
    Buffer[Count] = 0;
    return Count;
  }
};

// Counts without writing; padding is counted arithmetically, so a huge width costs nothing.
struct PRINT_COUNT_SINK {
  UINTN Count;

  bool Done() const { return Count == MAX_UINTN; }
  template <typename From> void Put(From) { Count = SaturatingAdd(Count, 1); }
  template <typename From> void Write(const From *, UINTN Length) { Count = SaturatingAdd(Count, Length); }
  void Repeat(CHAR8, UINTN Length) { Count = SaturatingAdd(Count, Length); }
};

// Fills a small buffer and hands it on, terminated, each time it is full and at the end.
struct PRINT_PIECE_SINK {
  CHAR16 *Buffer;
  // FormatPieces sets this to Capacity - 1, leaving a slot for the terminator that Drain writes at
  // index Used, which may equal Limit.
  UINTN Limit;
  PRINT_PIECE_HANDLER Handler;
  VOID *Context;
  UINTN Used;
  UINTN Total;
  // Stays set once the handler refuses a piece: no later text is stored or delivered, and Done
  // makes FormatText stop. Total then holds only the characters of accepted pieces.
  bool Failed;

  bool Done() const { return Failed; }
  void Drain() {
    Buffer[Used] = 0;
    if (Handler(Context, Buffer)) {
      Total += Used;
    } else {
      Failed = true;
    }
    Used = 0;
  }
  template <typename From> void Put(From Char) {
    // Drains only when another character arrives, so text that exactly fills the buffer is
    // delivered once, by Finish, with no empty piece after it. With Limit 4, 'abcdef' goes out as
    // 'abcd' and then 'ef'.
    if (!Failed && Used == Limit) {
      Drain();
    }
    if (!Failed) {
      Buffer[Used++] = ConvertChar<CHAR16>(Char);
    }
  }
  template <typename From> void Write(const From *Text, UINTN Length) {
    for (UINTN Index = 0; Index < Length && !Failed; Index++) {
      Put(Text[Index]);
    }
  }
  void Repeat(CHAR8 Char, UINTN Length) {
    for (UINTN Index = 0; Index < Length && !Failed; Index++) {
      Put(Char);
    }
  }
  UINTN Finish() {
    if (!Failed && Used > 0) {
      Drain();
    }
    return Total;
  }
};

// Pads with spaces around Body, which must write exactly Length characters or the column is off. A
// long field is not cut: Width 5 with Length 3 gives two spaces, on the left unless PRINT_LEFT is
// set, and Length 7 gives none. Zero padding is not done here; EmitNumber puts its zeros inside
// the field.
template <typename SINK, typename BODY> void EmitField(SINK &Sink, const PRINT_SPEC &Spec, UINTN Length, BODY &&Body) {
  UINTN Padding = Spec.Width > Length ? Spec.Width - Length : 0;
  if ((Spec.Flags & PRINT_LEFT) == 0) {
    Sink.Repeat(' ', Padding);
  }
  Body();
  if ((Spec.Flags & PRINT_LEFT) != 0) {
    Sink.Repeat(' ', Padding);
  }
}

template <typename SINK, typename SRC>
void EmitChars(SINK &Sink, const PRINT_SPEC &Spec, const SRC *Text, UINTN Length) {
  EmitField(Sink, Spec, Length, [&] { Sink.Write(Text, Length); });
}

// Precision limits the characters read, so a precision-bounded string need not be terminated.
template <typename SINK, typename SRC> void EmitString(SINK &Sink, const PRINT_SPEC &Spec, const SRC *Text) {
  UINTN Max = (Spec.Flags & PRINT_PRECISION) != 0 ? Spec.Precision : MAX_UINTN;
  // With no width there is no padding to work out, so characters go out as they are read, and a
  // full buffer or failed handler ends the walk without measuring the rest of the string.
  if (Spec.Width == 0) {
    for (UINTN Index = 0; Index < Max && Text[Index] != 0 && !Sink.Done(); Index++) {
      Sink.Put(Text[Index]);
    }
    return;
  }
  UINTN Length = 0;
  while (Length < Max && Text[Length] != 0) {
    Length++;
  }
  EmitChars(Sink, Spec, Text, Length);
}

// Precision is the minimum number of digits and overrides '0'; separators group the significant digits only.
template <typename SINK>
void EmitNumber(SINK &Sink, const PRINT_SPEC &Spec, UINT64 Value, CHAR8 Sign, bool Hex, bool Upper) {
  // Room for the longest case: a UINT64 has at most 20 decimal digits, which take 6 separators, 26
  // characters in all.
  CHAR8 Text[32];
  // Digits come out lowest first, so the text is built backwards from the end. It has no
  // terminator; Length carries its size.
  CHAR8 *Digits = Text + sizeof(Text);
  UINTN DigitCount = 0;
  bool Group = !Hex && (Spec.Flags & PRINT_COMMA) != 0;
  // Runs at least once, so the value 0 prints as '0' even with a precision of 0.
  do {
    if (Group && DigitCount > 0 && DigitCount % 3 == 0) {
      *--Digits = ',';
    }
    if (Hex) {
      *--Digits = (Upper ? mUpperDigits : mLowerDigits)[Value & 0xF];
      Value >>= 4;
    } else {
      *--Digits = static_cast<CHAR8>('0' + Value % 10);
      Value /= 10;
    }
    DigitCount++;
  } while (Value != 0);
  UINTN Length = static_cast<UINTN>(Text + sizeof(Text) - Digits);
  UINTN Fixed = Length + (Sign != 0 ? 1 : 0);
  UINTN Zeros = 0;
  // Separators are not part of DigitCount, so 1234567 with ',' and precision 9 gets two zeros and
  // prints as 001,234,567.
  if ((Spec.Flags & PRINT_PRECISION) != 0) {
    Zeros = Spec.Precision > DigitCount ? Spec.Precision - DigitCount : 0;
  } else if ((Spec.Flags & (PRINT_ZERO | PRINT_LEFT)) == PRINT_ZERO && Spec.Width > Fixed) {
    // The zeros fill the field up to Width and follow the sign: 42 with '+', '0' and width 6 has
    // Fixed 3, so three zeros give +00042. EmitField then finds nothing left to pad.
    Zeros = Spec.Width - Fixed;
  }
  EmitField(Sink, Spec, SaturatingAdd(Fixed, Zeros), [&] {
    if (Sign != 0) {
      Sink.Put(Sign);
    }
    Sink.Repeat('0', Zeros);
    Sink.Write(Digits, Length);
  });
}

void AppendHex(CHAR8 *&Out, UINT32 Value, UINTN Digits) {
  for (UINTN Index = Digits; Index > 0; Index--) {
    Out[Index - 1] = mUpperDigits[Value & 0xF];
    Value >>= 4;
  }
  Out += Digits;
}

// Pads with zeros up to MinDigits but does not cut a larger value: with MinDigits 2, 7 gives 07
// and 123 gives 123.
void AppendDecimal(CHAR8 *&Out, UINT32 Value, UINTN MinDigits) {
  CHAR8 Reversed[10];
  UINTN Count = 0;
  do {
    Reversed[Count++] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (; MinDigits > Count; MinDigits--) {
    *Out++ = '0';
  }
  while (Count > 0) {
    *Out++ = Reversed[--Count];
  }
}

// Starts from the last byte so that the first ends up lowest: 78 56 34 12 gives 0x12345678. Length
// may be at most 4, or the highest bytes are shifted out.
constexpr UINT32 LittleEndian(const UINT8 *Bytes, UINTN Length) {
  UINT32 Value = 0;
  for (UINTN Index = Length; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }
  return Value;
}

// Read byte by byte: GUIDs inside device-path nodes and packed records are often unaligned.
template <typename SINK> void EmitGuid(SINK &Sink, const PRINT_SPEC &Spec, const EFI_GUID *Guid) {
  if (Guid == NULL) {
    EmitChars(Sink, Spec, "<null guid>", 11);
    return;
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Guid);
  CHAR8 Text[36];
  CHAR8 *Out = Text;
  // The first three fields are stored little-endian and are put back into value order; the last
  // eight bytes print in memory order, with a dash after the first two.
  AppendHex(Out, LittleEndian(Bytes, 4), 8);
  *Out++ = '-';
  AppendHex(Out, LittleEndian(Bytes + 4, 2), 4);
  *Out++ = '-';
  AppendHex(Out, LittleEndian(Bytes + 6, 2), 4);
  *Out++ = '-';
  for (UINTN Index = 8; Index < 16; Index++) {
    if (Index == 10) {
      *Out++ = '-';
    }
    AppendHex(Out, Bytes[Index], 2);
  }
  EmitChars(Sink, Spec, Text, sizeof(Text));
}

template <typename SINK> void EmitTime(SINK &Sink, const PRINT_SPEC &Spec, const EFI_TIME *Time) {
  if (Time == NULL) {
    EmitChars(Sink, Spec, "<null time>", 11);
    return;
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Time);
  // Sized for out-of-range fields too, since nothing is validated: four three-digit bytes and a
  // five-digit year make 17 digits, and 5 separators bring that to 22.
  CHAR8 Text[24];
  CHAR8 *Out = Text;
  AppendDecimal(Out, Bytes[offsetof(EFI_TIME, Month)], 2);
  *Out++ = '/';
  AppendDecimal(Out, Bytes[offsetof(EFI_TIME, Day)], 2);
  *Out++ = '/';
  AppendDecimal(Out, LittleEndian(Bytes + offsetof(EFI_TIME, Year), 2), 4);
  *Out++ = ' ';
  *Out++ = ' ';
  AppendDecimal(Out, Bytes[offsetof(EFI_TIME, Hour)], 2);
  *Out++ = ':';
  AppendDecimal(Out, Bytes[offsetof(EFI_TIME, Minute)], 2);
  EmitChars(Sink, Spec, Text, static_cast<UINTN>(Out - Text));
}

template <typename SINK> void EmitStatus(SINK &Sink, const PRINT_SPEC &Spec, EFI_STATUS Status) {
  const CHAR8 *Name = EfiStatusName(Status);
  if (Name != NULL) {
    UINTN Length = 0;
    while (Name[Length] != 0) {
      Length++;
    }
    EmitChars(Sink, Spec, Name, Length);
    return;
  }
  // A status without a name prints as uppercase hex of at least 8 digits, so 7 gives 00000007.
  // Only '-' and the width carry over from the placeholder.
  PRINT_SPEC Number = {(Spec.Flags & PRINT_LEFT) | PRINT_PRECISION, Spec.Width, 8};
  EmitNumber(Sink, Number, Status, 0, true, true);
}

template <typename FMT> UINT32 FlagOf(FMT Char) {
  switch (Char) {
  case '-':
    return PRINT_LEFT;
  case '+':
    return PRINT_SIGN;
  case ' ':
    return PRINT_BLANK;
  case '0':
    return PRINT_ZERO;
  case ',':
    return PRINT_COMMA;
  default:
    return 0;
  }
}

// Leaves Cursor on the first character that is not a digit. No digits give 0, so "%.s" has a
// precision of 0. Once saturated, Value fails the same test again and stays at MAX_UINTN.
template <typename FMT> UINTN ParseCount(const FMT *&Cursor) {
  UINTN Value = 0;
  while (*Cursor >= '0' && *Cursor <= '9') {
    UINTN Digit = static_cast<UINTN>(*Cursor - '0');
    Value = Value > (MAX_UINTN - Digit) / 10 ? MAX_UINTN : Value * 10 + Digit;
    Cursor++;
  }
  return Value;
}

// The engine works on a copy of Marker, so the caller's list is where it was afterwards on every architecture
// (CatVSPrint counts and then formats from the same list).
template <typename SINK, typename FMT> void FormatText(SINK &Sink, const FMT *Format, VA_LIST Marker) {
  VA_LIST Args;
  VA_COPY(Args, Marker);
  const FMT *Cursor = Format;
  while (*Cursor != 0 && !Sink.Done()) {
    if (*Cursor != '%') {
      Sink.Put(*Cursor++);
      continue;
    }
    const FMT *Start = Cursor++;
    PRINT_SPEC Spec = {0, 0, 0};
    // Flags may come in any order and repeat. A leading zero is taken here, so %08x is the '0'
    // flag with width 8.
    for (UINT32 Flag = FlagOf(*Cursor); Flag != 0; Flag = FlagOf(*++Cursor)) {
      Spec.Flags |= Flag;
    }
    if (*Cursor == '*') {
      // Read as UINTN, so the caller must pass an argument of that type. In the list the width
      // comes first, then the precision, then the value itself.
      Spec.Width = VA_ARG(Args, UINTN);
      Cursor++;
    } else {
      Spec.Width = ParseCount(Cursor);
    }
    if (*Cursor == '.') {
      Cursor++;
      Spec.Flags |= PRINT_PRECISION;
      if (*Cursor == '*') {
        Spec.Precision = VA_ARG(Args, UINTN);
        Cursor++;
      } else {
        Spec.Precision = ParseCount(Cursor);
      }
    }
    while (*Cursor == 'l' || *Cursor == 'L') {
      Spec.Flags |= PRINT_LONG;
      Cursor++;
    }
    bool Long = (Spec.Flags & PRINT_LONG) != 0;
    switch (*Cursor) {
    case 'd':
    case 'i': {
      INT64 Value = Long ? VA_ARG(Args, INT64) : VA_ARG(Args, int);
      // Negating in unsigned arithmetic also gives the right magnitude for the smallest INT64,
      // whose positive value no INT64 can hold.
      UINT64 Magnitude = Value < 0 ? 0 - static_cast<UINT64>(Value) : static_cast<UINT64>(Value);
      CHAR8 Sign = Value < 0 ? '-' : (Spec.Flags & PRINT_SIGN) != 0 ? '+' : (Spec.Flags & PRINT_BLANK) != 0 ? ' ' : 0;
      EmitNumber(Sink, Spec, Magnitude, Sign, false, false);
      break;
    }
    case 'u':
    case 'x':
    case 'X': {
      UINT64 Value = Long ? VA_ARG(Args, UINT64) : VA_ARG(Args, unsigned int);
      EmitNumber(Sink, Spec, Value, 0, *Cursor != 'u', *Cursor == 'X');
      break;
    }
    case 'p': {
      // Replaces the caller's precision and drops flags other than '-', so a pointer has 16 digits
      // whatever the placeholder says.
      PRINT_SPEC Pointer = {(Spec.Flags & PRINT_LEFT) | PRINT_PRECISION, Spec.Width, 16};
      EmitNumber(Sink, Pointer, reinterpret_cast<UINTN>(VA_ARG(Args, VOID *)), 0, true, true);
      break;
    }
    case 'c': {
      // A character argument arrives promoted; its low 16 bits are the CHAR16. A null character would end the
      // text early, so it prints nothing and the count stays the length of the text.
      CHAR16 Char = static_cast<CHAR16>(VA_ARG(Args, UINT32));
      EmitField(Sink, Spec, Char != 0 ? 1 : 0, [&] {
        if (Char != 0) {
          Sink.Put(Char);
        }
      });
      break;
    }
    case 's':
    case 'a': {
      const VOID *Text = VA_ARG(Args, const VOID *);
      if (Text == NULL) {
        EmitString(Sink, Spec, "<null string>");
      } else if (*Cursor == 's') {
        // %s is CHAR16 text and %a is CHAR8 text, whichever character type the format itself has.
        EmitString(Sink, Spec, static_cast<const CHAR16 *>(Text));
      } else {
        EmitString(Sink, Spec, static_cast<const CHAR8 *>(Text));
      }
      break;
    }
    case 'g':
      EmitGuid(Sink, Spec, VA_ARG(Args, const EFI_GUID *));
      break;
    case 't':
      EmitTime(Sink, Spec, VA_ARG(Args, const EFI_TIME *));
      break;
    case 'r':
      EmitStatus(Sink, Spec, VA_ARG(Args, EFI_STATUS));
      break;
    case '%':
      Sink.Put('%');
      break;
    case 0:
      // The format ends inside a placeholder: what there is of it prints as text.
      Sink.Write(Start, static_cast<UINTN>(Cursor - Start));
      // Cursor is on the terminator; the continue skips the increment after the switch, which
      // would step past the end of the format.
      continue;
    default:
      // An unknown placeholder prints itself; arguments its '*' took stay taken.
      Sink.Write(Start, static_cast<UINTN>(Cursor + 1 - Start));
      break;
    }
    Cursor++;
  }
  VA_END(Args);
}

// BufferSize is in bytes and includes the terminator: 10 bytes of CHAR16 give a Limit of 4. A
// buffer with room for at least one character always ends up terminated, and a NULL Format leaves
// it an empty string.
template <typename C, typename FMT>
UINTN FormatToBuffer(C *Buffer, UINTN BufferSize, const FMT *Format, VA_LIST Marker) {
  if (Buffer == NULL || BufferSize < sizeof(C)) {
    return 0;
  }
  PRINT_BUFFER_SINK<C> Sink = {Buffer, BufferSize / sizeof(C) - 1, 0};
  if (Format != NULL) {
    FormatText(Sink, Format, Marker);
  }
  return Sink.Finish();
}

// The result leaves out the terminator, so a buffer for the text needs one character more.
template <typename FMT> UINTN CountText(const FMT *Format, VA_LIST Marker) {
  if (Format == NULL) {
    return 0;
  }
  PRINT_COUNT_SINK Sink = {0};
  FormatText(Sink, Format, Marker);
  return Sink.Count;
}

// Capacity is in characters, not bytes. It must be at least 2: with a Limit of 0, Used would pass
// Limit after the first character and the full-buffer test in Put would no longer match.
template <typename FMT>
UINTN FormatPieces(CHAR16 *Buffer, UINTN Capacity, PRINT_PIECE_HANDLER Handler, VOID *Context, const FMT *Format,
                   VA_LIST Marker) {
  if (Buffer == NULL || Capacity < 2 || Handler == NULL || Format == NULL) {
    return 0;
  }
  PRINT_PIECE_SINK Sink = {Buffer, Capacity - 1, Handler, Context, 0, 0, false};
  FormatText(Sink, Format, Marker);
  return Sink.Finish();
}

} // namespace

UINTN UnicodeVSPrint(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, IN VA_LIST Marker) {
  return FormatToBuffer(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN UnicodeSPrint(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = FormatToBuffer(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

UINTN UnicodeVSPrintAsciiFormat(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString,
                                IN VA_LIST Marker) {
  return FormatToBuffer(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN UnicodeSPrintAsciiFormat(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = FormatToBuffer(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

UINTN AsciiVSPrint(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN VA_LIST Marker) {
  return FormatToBuffer(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN AsciiSPrint(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = FormatToBuffer(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

UINTN AsciiVSPrintUnicodeFormat(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString,
                                IN VA_LIST Marker) {
  return FormatToBuffer(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN AsciiSPrintUnicodeFormat(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = FormatToBuffer(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

UINTN SPrintLength(IN CONST CHAR16 *FormatString, IN VA_LIST Marker) { return CountText(FormatString, Marker); }

UINTN SPrintLengthAsciiFormat(IN CONST CHAR8 *FormatString, IN VA_LIST Marker) {
  return CountText(FormatString, Marker);
}

UINTN InternalPrintPieces(CHAR16 *Buffer, UINTN Capacity, PRINT_PIECE_HANDLER Handler, VOID *Context,
                          CONST CHAR16 *FormatString, VA_LIST Marker) {
  return FormatPieces(Buffer, Capacity, Handler, Context, FormatString, Marker);
}

UINTN InternalPrintPieces(CHAR16 *Buffer, UINTN Capacity, PRINT_PIECE_HANDLER Handler, VOID *Context,
                          CONST CHAR8 *FormatString, VA_LIST Marker) {
  return FormatPieces(Buffer, Capacity, Handler, Context, FormatString, Marker);
}
