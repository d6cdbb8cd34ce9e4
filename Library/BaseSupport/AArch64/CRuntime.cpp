// The C library routines that the compiler and libfdt call on the freestanding target. There is no C
// library in a firmware image, so these are the only definitions of the names below.
//
// GCC recognises byte and word copy loops and may replace them by a call to memcpy, memmove or memset, which
// inside those very functions would recurse forever. Each such loop therefore passes its cursor through an
// empty asm statement: the compiler can no longer see an induction variable, so it keeps the loop. This needs
// no special flags for this file and survives any optimisation level.
//
// These may run with the MMU off, where an unaligned access faults (the build uses -mstrict-align for the same
// reason), so wide accesses are only made when both pointers are aligned to the width.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace {
using WORD = std::uint64_t;
constexpr std::size_t WORD_SIZE = sizeof(WORD);

template <typename T> inline void HideFromIdiomRecognition(T *&Cursor) { __asm__ volatile("" : "+r"(Cursor)); }

inline bool BothAligned(const void *A, const void *B) {
  return ((reinterpret_cast<std::uintptr_t>(A) | reinterpret_cast<std::uintptr_t>(B)) & (WORD_SIZE - 1)) == 0;
}

inline bool SameAlignment(const void *A, const void *B) {
  return ((reinterpret_cast<std::uintptr_t>(A) ^ reinterpret_cast<std::uintptr_t>(B)) & (WORD_SIZE - 1)) == 0;
}

void CopyForward(unsigned char *Dest, const unsigned char *Src, std::size_t Length) {
  if (SameAlignment(Dest, Src)) {
    while (Length != 0 && !BothAligned(Dest, Src)) {
      *Dest++ = *Src++;
      Length--;
      HideFromIdiomRecognition(Dest);
    }
    while (Length >= WORD_SIZE) {
      *reinterpret_cast<WORD *>(Dest) = *reinterpret_cast<const WORD *>(Src);
      Dest += WORD_SIZE;
      Src += WORD_SIZE;
      Length -= WORD_SIZE;
      HideFromIdiomRecognition(Dest);
    }
  }
  while (Length != 0) {
    *Dest++ = *Src++;
    Length--;
    HideFromIdiomRecognition(Dest);
  }
}

// Copies from the end, for an overlapping move to a higher address.
void CopyBackward(unsigned char *Dest, const unsigned char *Src, std::size_t Length) {
  Dest += Length;
  Src += Length;
  if (SameAlignment(Dest, Src)) {
    while (Length != 0 && !BothAligned(Dest, Src)) {
      *--Dest = *--Src;
      Length--;
      HideFromIdiomRecognition(Dest);
    }
    while (Length >= WORD_SIZE) {
      Dest -= WORD_SIZE;
      Src -= WORD_SIZE;
      *reinterpret_cast<WORD *>(Dest) = *reinterpret_cast<const WORD *>(Src);
      Length -= WORD_SIZE;
      HideFromIdiomRecognition(Dest);
    }
  }
  while (Length != 0) {
    *--Dest = *--Src;
    Length--;
    HideFromIdiomRecognition(Dest);
  }
}

bool IsSpace(char C) { return C == ' ' || (C >= '\t' && C <= '\r'); }

// Value of C as a digit in any base up to 36, or 36 when C is no digit at all.
unsigned DigitValue(char C) {
  if (C >= '0' && C <= '9') {
    return static_cast<unsigned>(C - '0');
  }
  if (C >= 'a' && C <= 'z') {
    return static_cast<unsigned>(C - 'a') + 10;
  }
  if (C >= 'A' && C <= 'Z') {
    return static_cast<unsigned>(C - 'A') + 10;
  }
  return 36;
}
} // namespace

extern "C" {

void *memcpy(void *Dest, const void *Src, std::size_t Length) {
  CopyForward(static_cast<unsigned char *>(Dest), static_cast<const unsigned char *>(Src), Length);
  return Dest;
}

void *memmove(void *Dest, const void *Src, std::size_t Length) {
  auto *D = static_cast<unsigned char *>(Dest);
  const auto *S = static_cast<const unsigned char *>(Src);
  // Unsigned distance: a forward copy is safe unless the destination starts inside the source.
  if (reinterpret_cast<std::uintptr_t>(D) - reinterpret_cast<std::uintptr_t>(S) >= Length) {
    CopyForward(D, S, Length);
  } else if (D != S) {
    CopyBackward(D, S, Length);
  }
  return Dest;
}

void *memset(void *Buffer, int Value, std::size_t Length) {
  auto *P = static_cast<unsigned char *>(Buffer);
  const auto Byte = static_cast<unsigned char>(Value);
  while (Length != 0 && (reinterpret_cast<std::uintptr_t>(P) & (WORD_SIZE - 1)) != 0) {
    *P++ = Byte;
    Length--;
    HideFromIdiomRecognition(P);
  }
  const WORD Pattern = Byte * WORD{0x0101010101010101};
  while (Length >= WORD_SIZE) {
    *reinterpret_cast<WORD *>(P) = Pattern;
    P += WORD_SIZE;
    Length -= WORD_SIZE;
    HideFromIdiomRecognition(P);
  }
  while (Length != 0) {
    *P++ = Byte;
    Length--;
    HideFromIdiomRecognition(P);
  }
  return Buffer;
}

int memcmp(const void *First, const void *Second, std::size_t Length) {
  const auto *A = static_cast<const unsigned char *>(First);
  const auto *B = static_cast<const unsigned char *>(Second);
  for (std::size_t Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return A[Index] < B[Index] ? -1 : 1;
    }
  }
  return 0;
}

void *memchr(const void *Buffer, int Value, std::size_t Length) {
  const auto *P = static_cast<const unsigned char *>(Buffer);
  const auto Byte = static_cast<unsigned char>(Value);
  for (std::size_t Index = 0; Index < Length; Index++) {
    if (P[Index] == Byte) {
      return const_cast<unsigned char *>(P + Index);
    }
  }
  return nullptr;
}

std::size_t strlen(const char *String) {
  std::size_t Length = 0;
  while (String[Length] != '\0') {
    Length++;
  }
  return Length;
}

std::size_t strnlen(const char *String, std::size_t MaxLength) {
  std::size_t Length = 0;
  while (Length < MaxLength && String[Length] != '\0') {
    Length++;
  }
  return Length;
}

// The terminator is part of the string: searching for '\0' finds it.
char *strchr(const char *String, int Value) {
  const char C = static_cast<char>(Value);
  for (;; String++) {
    if (*String == C) {
      return const_cast<char *>(String);
    }
    if (*String == '\0') {
      return nullptr;
    }
  }
}

char *strrchr(const char *String, int Value) {
  const char C = static_cast<char>(Value);
  const char *Last = nullptr;
  for (;; String++) {
    if (*String == C) {
      Last = String;
    }
    if (*String == '\0') {
      return const_cast<char *>(Last);
    }
  }
}

// C semantics without errno: leading white space, an optional sign (a minus negates the result modulo 2^64),
// base 0 picks 16 for "0x", 8 for a leading 0 and 10 otherwise, base 16 accepts the "0x" prefix too. An
// overflowing number gives ULONG_MAX. With no digits the result is 0 and *EndPointer is the start of the string.
unsigned long strtoul(const char *String, char **EndPointer, int Base) {
  const char *P = String;
  unsigned long Result = 0;
  bool Negative = false;
  bool Overflow = false;
  bool AnyDigit = false;

  if (Base < 0 || Base == 1 || Base > 36) {
    if (EndPointer != nullptr) {
      *EndPointer = const_cast<char *>(String);
    }
    return 0;
  }

  while (IsSpace(*P)) {
    P++;
  }
  if (*P == '+' || *P == '-') {
    Negative = (*P == '-');
    P++;
  }
  // "0x" only counts as a prefix when a hex digit follows; otherwise the 0 alone is the number.
  if ((Base == 0 || Base == 16) && P[0] == '0' && (P[1] == 'x' || P[1] == 'X') && DigitValue(P[2]) < 16) {
    P += 2;
    Base = 16;
  } else if (Base == 0) {
    Base = (P[0] == '0') ? 8 : 10;
  }

  const unsigned long Max = std::numeric_limits<unsigned long>::max();
  const unsigned long Limit = Max / static_cast<unsigned long>(Base);
  const unsigned long LimitDigit = Max % static_cast<unsigned long>(Base);
  for (;; P++) {
    const unsigned Digit = DigitValue(*P);
    if (Digit >= static_cast<unsigned>(Base)) {
      break;
    }
    AnyDigit = true;
    if (Overflow || Result > Limit || (Result == Limit && Digit > LimitDigit)) {
      Overflow = true;
    } else {
      Result = Result * static_cast<unsigned long>(Base) + Digit;
    }
  }

  if (EndPointer != nullptr) {
    *EndPointer = const_cast<char *>(AnyDigit ? P : String);
  }
  if (!AnyDigit) {
    return 0;
  }
  if (Overflow) {
    return Max;
  }
  return Negative ? (0ul - Result) : Result;
}

// The canary compiled-in code compares frames against. The low byte is zero so that a string copy running
// off the end of a buffer cannot reproduce it.
std::uintptr_t __stack_chk_guard = 0x2f8d5c3e9a71b600ull;

// A smashed stack leaves nothing to return to. The break traps into the firmware's exception handler, which
// can report where it happened; should that handler return, the core parks here.
// It must not be instrumented itself, or a protected build would recurse on the failure.
[[noreturn]] __attribute__((no_stack_protector)) void __stack_chk_fail(void) {
  for (;;) {
    __asm__ volatile("brk #0x5c0");
    __asm__ volatile("wfi");
  }
}

} // extern "C"
