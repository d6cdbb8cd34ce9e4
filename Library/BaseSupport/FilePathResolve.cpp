// One resolver of '\'-separated file paths for the shell and the volumes, which only differ in whether a path
// starts with '\'.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

// Joins Base and Name into one normalised path in a pool buffer the caller frees, or returns null
// when allocation fails. Both '\' and '/' separate names, repeated separators and "." vanish, and
// ".." removes the last name written. For example, Base "\a\b" with Name "..\c" and Rooted set
// gives "\a\c".
CHAR16 *FilePathResolve(IN CONST CHAR16 *Base, IN CONST CHAR16 *Name, IN BOOLEAN Rooted) {
  // Each part can gain one leading separator it did not have, and the terminator is the third
  // extra character.
  UINTN Size = (StrLen(Base) + StrLen(Name) + 3) * sizeof(CHAR16);
  CHAR16 *Path = static_cast<CHAR16 *>(AllocateZeroPool(Size));
  if (Path == nullptr) {
    return nullptr;
  }
  UINTN Length = 0;
  CONST CHAR16 *Parts[2] = {Name[0] == u'\\' || Name[0] == u'/' ? u"" : Base, Name};
  for (CONST CHAR16 *Next : Parts) {
    while (*Next != 0) {
      while (*Next == u'\\' || *Next == u'/') {
        Next++;
      }
      CONST CHAR16 *Start = Next;
      while (*Next != 0 && *Next != u'\\' && *Next != u'/') {
        Next++;
      }
      UINTN NameLength = static_cast<UINTN>(Next - Start);
      if (NameLength == 0 || (NameLength == 1 && Start[0] == u'.')) {
        continue;
      }
      if (NameLength == 2 && Start[0] == u'.' && Start[1] == u'.') {
        // Backs up over the last name and then its separator; at Length 0 nothing moves, so ".."
        // cannot climb above the start.
        while (Length > 0 && Path[Length - 1] != u'\\') {
          Length--;
        }
        if (Length > 0) {
          Length--;
        }
        Path[Length] = 0;
        continue;
      }
      if (Rooted || Length > 0) {
        Path[Length++] = u'\\';
      }
      CopyMem(Path + Length, Start, NameLength * sizeof(CHAR16));
      Length += NameLength;
      Path[Length] = 0;
    }
  }
  if (Rooted && Length == 0) {
    Path[0] = u'\\';
    Path[1] = 0;
  }
  return Path;
}
