// Console printing through the image's system table, and the pool-allocating CatSPrint.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "PrintInternal.h"

namespace {

// Text goes to the console in pieces of this many characters (terminator included), so a message of any
// length arrives whole and printing needs no pool, which may not be available at every TPL.
constexpr UINTN PRINT_PIECE_CHARACTERS = 320;

BOOLEAN OutputPiece(VOID *Context, CHAR16 *Piece) {
  auto *Console = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Context);
  // A warning (an unknown glyph) still printed the text.
  return EFI_ERROR(Console->OutputString(Console, Piece)) ? FALSE : TRUE;
}

template <typename FMT>
UINTN PrintToConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console, const FMT *Format, VA_LIST Marker) {
  if (Console == NULL || Console->OutputString == NULL || Format == NULL) {
    return 0;
  }
  CHAR16 Buffer[PRINT_PIECE_CHARACTERS];
  return InternalPrintPieces(Buffer, PRINT_PIECE_CHARACTERS, OutputPiece, Console, Format, Marker);
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConsoleOut() { return gST != NULL ? gST->ConOut : NULL; }
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConsoleError() { return gST != NULL ? gST->StdErr : NULL; }

} // namespace

UINTN Print(IN CONST CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Count = PrintToConsole(ConsoleOut(), Format, Marker);
  VA_END(Marker);
  return Count;
}

UINTN AsciiPrint(IN CONST CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Count = PrintToConsole(ConsoleOut(), Format, Marker);
  VA_END(Marker);
  return Count;
}

UINTN ErrorPrint(IN CONST CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Count = PrintToConsole(ConsoleError(), Format, Marker);
  VA_END(Marker);
  return Count;
}

UINTN AsciiErrorPrint(IN CONST CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Count = PrintToConsole(ConsoleError(), Format, Marker);
  VA_END(Marker);
  return Count;
}

CHAR16 *EFIAPI CatVSPrint(IN CHAR16 *String OPTIONAL, IN CONST CHAR16 *FormatString, IN VA_LIST Marker) {
  if (FormatString == NULL) {
    return NULL;
  }
  UINTN Prefix = String != NULL ? StrLen(String) : 0;
  // The engine leaves Marker where it was, so the same list serves for counting and for formatting.
  UINTN Appended = SPrintLength(FormatString, Marker);
  if (Prefix >= MAX_UINTN / sizeof(CHAR16) - 1 || Appended >= MAX_UINTN / sizeof(CHAR16) - 1 - Prefix) {
    return NULL;
  }
  UINTN Size = (Prefix + Appended + 1) * sizeof(CHAR16);
  auto *Result = static_cast<CHAR16 *>(AllocatePool(Size));
  if (Result == NULL) {
    return NULL;
  }
  if (Prefix > 0) {
    CopyMem(Result, String, Prefix * sizeof(CHAR16));
  }
  UnicodeVSPrint(Result + Prefix, Size - Prefix * sizeof(CHAR16), FormatString, Marker);
  return Result;
}

CHAR16 *EFIAPI CatSPrint(IN CHAR16 *String OPTIONAL, IN CONST CHAR16 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  CHAR16 *Result = CatVSPrint(String, FormatString, Marker);
  VA_END(Marker);
  return Result;
}
