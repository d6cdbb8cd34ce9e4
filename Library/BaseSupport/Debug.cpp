/*
 * Filters debug messages by a bit mask, formats them into a fixed 256-character buffer and writes
 * them to the UEFI standard error console. DebugPrint drops a message unless its level shares a
 * bit with the mask, which starts at 0. DebugAssert ignores the mask and traps after writing.
 * Output is silently skipped while the system table or its error console is missing.
 */
#include <Library/BaseLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

unsigned long long gDebugPrintErrorLevel = 0;

bool DebugPrintEnabled() { return gDebugPrintErrorLevel != 0; }

bool DebugPrintLevelEnabled(unsigned long long ErrorLevel) { return (gDebugPrintErrorLevel & ErrorLevel) != 0; }

namespace {
void DebugWrite(const CHAR8 *Text) {
  if (gST == nullptr || gST->StdErr == nullptr) {
    return;
  }
  CHAR16 Line[256];
  UINTN Length = 0;
  for (; Text[Length] != 0 && Length + 1 < ARRAY_SIZE(Line); Length++) {
    // The cast keeps a byte such as 0xE9 at 0x00E9 where CHAR8 is signed, instead of extending it
    // to 0xFFE9.
    Line[Length] = static_cast<UINT8>(Text[Length]);
  }
  Line[Length] = 0;
  gST->StdErr->OutputString(gST->StdErr, Line);
}
} // namespace

void DebugPrint(unsigned long long ErrorLevel, const char *Format, ...) {
  if (!DebugPrintLevelEnabled(ErrorLevel) || Format == nullptr) {
    return;
  }
  CHAR8 Buffer[256];
  VA_LIST Marker;
  VA_START(Marker, Format);
  AsciiVSPrint(Buffer, sizeof(Buffer), Format, Marker);
  VA_END(Marker);
  DebugWrite(Buffer);
}

void DebugAssert(const char *FileName, unsigned long long LineNumber, const char *Description) {
  CHAR8 Buffer[256];
  AsciiSPrint(Buffer, sizeof(Buffer), "ASSERT %a(%ld): %a\n", FileName, static_cast<UINT64>(LineNumber), Description);
  DebugWrite(Buffer);
  __builtin_trap();
}
