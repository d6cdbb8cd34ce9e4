// The formatted-print engine.
//
// Placeholders: %[flags][width][.precision][size]type, width and precision may be '*' (taken from the
// arguments as UINTN).
//   flags: '-' left-justify, '+' sign, ' ' blank for positive, '0' zero padding, ',' thousands separators
//   size:  'l' or 'L' for a 64-bit argument (otherwise integers are 32-bit)
//   type:  %d %i signed decimal, %u unsigned decimal, %x lower-case and %X upper-case hexadecimal,
//          %p pointer, %c character, %s CHAR16 string, %a CHAR8 string (in every variant of the engine),
//          %g GUID (EFI_GUID *, upper-case registry form), %t EFI_TIME *, %r EFI_STATUS name, %% a percent
//          sign; a NULL %s/%a/%g prints "<null string>"/"<null guid>".
// %r prints the standard name of a status; any other value as the whole 64-bit number in upper-case
// hexadecimal with at least eight digits.
//
// The finer points:
//   - '+' and ' ' apply to %d/%i only and ',' to decimal only. On integers the precision is the minimum number
//     of digits and overrides '0'; '0' is also ignored with '-'. At least one digit is always printed.
//     Separators group the significant digits, not the padding zeros.
//   - Width and '-' apply to every type; precision limits the characters of %s/%a (and no more than that many
//     are read, so the string need not be terminated) and is ignored by %c %p %g %t %r.
//   - %c takes a promoted argument (read as UINT32) whose low 16 bits are the CHAR16; a null character prints
//     nothing, so the count always equals the length of the text.
//   - %p prints 16 upper-case hexadecimal digits. %t prints "MM/DD/YYYY  HH:MM" (two blanks); a NULL
//     EFI_TIME * prints "<null time>". A NULL %s/%a prints as if "<null string>" were the string (precision
//     applies to it). %g reads the GUID byte by byte, so it may be unaligned.
//   - An unknown placeholder prints itself, from '%' to the unknown character ('*' arguments stay taken); a
//     format that ends inside a placeholder prints what there is of it.
//   - Into a CHAR8 buffer a CHAR16 character above 0x7F becomes '?'; CHAR8 text reaches a CHAR16 buffer as
//     Latin-1 and a CHAR8 buffer byte for byte.
//   - The engine works on a copy of Marker: the caller's list is unchanged afterwards, on every architecture.
//   - Widths and precisions that no buffer could hold saturate; SPrintLength then returns MAX_UINTN.
//
// Output always ends with a terminating null inside BufferSize (bytes); text that does not fit is cut at a
// whole character. A BufferSize too small for the terminator writes nothing; a NULL buffer writes nothing; a
// NULL format leaves an empty string. All three return 0.
// The functions return the number of characters written, not counting the null.
#pragma once
#include <Uefi/Base.h>

UINTN UnicodeVSPrint(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString,
                     IN VA_LIST Marker);
UINTN UnicodeSPrint(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...);
UINTN UnicodeVSPrintAsciiFormat(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString,
                                IN VA_LIST Marker);
UINTN UnicodeSPrintAsciiFormat(OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);
UINTN AsciiVSPrint(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN VA_LIST Marker);
UINTN AsciiSPrint(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);
UINTN AsciiVSPrintUnicodeFormat(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString,
                                IN VA_LIST Marker);
UINTN AsciiSPrintUnicodeFormat(OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...);

// Number of characters the formatted text would have, without writing it (the terminator not counted).
UINTN SPrintLength(IN CONST CHAR16 *FormatString, IN VA_LIST Marker);
UINTN SPrintLengthAsciiFormat(IN CONST CHAR8 *FormatString, IN VA_LIST Marker);

// The name %r prints for Status, or NULL when the status has no standard name.
CONST CHAR8 *EfiStatusName(IN EFI_STATUS Status);

// Pool-allocated result (caller frees with FreePool); NULL when out of memory or FormatString is NULL.
// CatSPrint appends to a copy of String (which may be NULL) and leaves String untouched.
CHAR16 *EFIAPI CatVSPrint(IN CHAR16 *String OPTIONAL, IN CONST CHAR16 *FormatString, IN VA_LIST Marker);
CHAR16 *EFIAPI CatSPrint(IN CHAR16 *String OPTIONAL, IN CONST CHAR16 *FormatString, ...);

// Console output through the image's system table (ConOut, StdErr for the Error forms). Return the number of
// characters printed; 0 when there is no console or no format. Text of any length goes out whole, in pieces of
// at most 319 characters formatted on the stack (no pool); the first console error ends it, and only the pieces
// the console took are counted (a warning such as an unknown glyph still counts as printed).
UINTN Print(IN CONST CHAR16 *Format, ...);
UINTN AsciiPrint(IN CONST CHAR8 *Format, ...);
UINTN ErrorPrint(IN CONST CHAR16 *Format, ...);
UINTN AsciiErrorPrint(IN CONST CHAR8 *Format, ...);
