// Memory routines. The compiler's builtins map to the host C library on the hosted board and to the
// freestanding routines of AArch64/CRuntime.cpp on the target.
#include <Library/BaseMemoryLib.h>

// Overlapping ranges are allowed because the copy goes through memmove. With Length 0 or identical
// pointers the builtin isn't called and the buffers aren't touched.
VOID *CopyMem(OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length) {
  if (Length != 0 && DestinationBuffer != SourceBuffer) {
    __builtin_memmove(DestinationBuffer, SourceBuffer, Length);
  }
  return DestinationBuffer;
}

// Length comes before Value, the reverse of the order memset takes, so the two are swapped in the
// call below.
VOID *SetMem(OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value) {
  if (Length != 0) {
    __builtin_memset(Buffer, Value, Length);
  }
  return Buffer;
}

namespace {
// Length counts bytes, not elements, and a tail shorter than T is left alone: 7 bytes of UINT16
// fill offsets 0, 2 and 4, and byte 6 keeps its value. Copying with memcpy lets Buffer have any
// alignment.
template <typename T> VOID *SetMemN(VOID *Buffer, UINTN Length, T Value) {
  auto *Out = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index + sizeof(T) <= Length; Index += sizeof(T)) {
    __builtin_memcpy(Out + Index, &Value, sizeof(T));
  }
  return Buffer;
}

// Steps by whole elements from Buffer, so a match that straddles two elements isn't found, and a
// short tail isn't examined. The result points at the first match, or is NULL.
template <typename T> VOID *ScanMemN(CONST VOID *Buffer, UINTN Length, T Value) {
  auto *In = static_cast<const UINT8 *>(Buffer);
  for (UINTN Index = 0; Index + sizeof(T) <= Length; Index += sizeof(T)) {
    T Item;
    __builtin_memcpy(&Item, In + Index, sizeof(T));
    if (Item == Value) {
      return const_cast<UINT8 *>(In + Index);
    }
  }
  return nullptr;
}
} // namespace

VOID *SetMem16(OUT VOID *Buffer, IN UINTN Length, IN UINT16 Value) { return SetMemN(Buffer, Length, Value); }
VOID *SetMem32(OUT VOID *Buffer, IN UINTN Length, IN UINT32 Value) { return SetMemN(Buffer, Length, Value); }
VOID *SetMem64(OUT VOID *Buffer, IN UINTN Length, IN UINT64 Value) { return SetMemN(Buffer, Length, Value); }
VOID *ZeroMem(OUT VOID *Buffer, IN UINTN Length) { return SetMem(Buffer, Length, 0); }

// Returns the difference of the first unequal bytes, taken as unsigned: 0x80 against 0x7F gives 1.
// Callers may rely on the sign, not on -1 or 1.
INTN CompareMem(IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length) {
  auto *A = static_cast<const UINT8 *>(DestinationBuffer);
  auto *B = static_cast<const UINT8 *>(SourceBuffer);
  if (Length == 0 || A == B) {
    return 0;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return static_cast<INTN>(A[Index]) - static_cast<INTN>(B[Index]);
    }
  }
  return 0;
}

VOID *ScanMem8(IN CONST VOID *Buffer, IN UINTN Length, IN UINT8 Value) { return ScanMemN(Buffer, Length, Value); }
VOID *ScanMem16(IN CONST VOID *Buffer, IN UINTN Length, IN UINT16 Value) { return ScanMemN(Buffer, Length, Value); }
VOID *ScanMem32(IN CONST VOID *Buffer, IN UINTN Length, IN UINT32 Value) { return ScanMemN(Buffer, Length, Value); }

// An empty buffer counts as zero, since the loop never finds a byte to object to.
BOOLEAN IsZeroBuffer(IN CONST VOID *Buffer, IN UINTN Length) {
  auto *In = static_cast<const UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (In[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN CompareGuid(IN CONST GUID *Guid1, IN CONST GUID *Guid2) { return *Guid1 == *Guid2 ? TRUE : FALSE; }

GUID *CopyGuid(OUT GUID *DestinationGuid, IN CONST GUID *SourceGuid) {
  *DestinationGuid = *SourceGuid;
  return DestinationGuid;
}

BOOLEAN IsZeroGuid(IN CONST GUID *Guid) { return IsZeroBuffer(Guid, sizeof(GUID)); }
