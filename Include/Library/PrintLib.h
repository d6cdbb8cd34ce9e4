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
// Output always ends with a terminating null inside BufferSize (bytes); text that does not fit is cut.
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

// Pool-allocated result (caller frees with FreePool); NULL when out of memory. CatSPrint appends to a copy of
// String (which may be NULL) and leaves String untouched.
CHAR16 *EFIAPI CatVSPrint(IN CHAR16 *String OPTIONAL, IN CONST CHAR16 *FormatString, IN VA_LIST Marker);
CHAR16 *EFIAPI CatSPrint(IN CHAR16 *String OPTIONAL, IN CONST CHAR16 *FormatString, ...);

// Console output through the image's system table (ConOut, StdErr for the Error forms). Return the number of
// characters printed; 0 when there is no console.
UINTN Print(IN CONST CHAR16 *Format, ...);
UINTN AsciiPrint(IN CONST CHAR8 *Format, ...);
UINTN ErrorPrint(IN CONST CHAR16 *Format, ...);
UINTN AsciiErrorPrint(IN CONST CHAR8 *Format, ...);
