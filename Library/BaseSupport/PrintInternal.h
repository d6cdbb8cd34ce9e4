// The print engine's entry for the console printers: formatting through a small caller buffer that is handed
// on, terminated, each time it fills, so text of any length goes out without allocation and without being cut.
#pragma once
#include <Uefi/Base.h>

// Receives one terminated piece; returns FALSE to stop the formatting (the piece was not taken).
typedef BOOLEAN (*PRINT_PIECE_HANDLER)(VOID *Context, CHAR16 *Piece);

// Buffer holds Capacity characters, the terminator included (Capacity at least 2). Returns the number of
// characters of the pieces the handler took.
UINTN InternalPrintPieces(CHAR16 *Buffer, UINTN Capacity, PRINT_PIECE_HANDLER Handler, VOID *Context,
                          CONST CHAR16 *FormatString, VA_LIST Marker);
UINTN InternalPrintPieces(CHAR16 *Buffer, UINTN Capacity, PRINT_PIECE_HANDLER Handler, VOID *Context,
                          CONST CHAR8 *FormatString, VA_LIST Marker);
