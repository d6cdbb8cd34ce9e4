// 64-bit arithmetic helpers. Both boards have native 64-bit operations; the helpers exist for the
// shift-count and precondition contract callers rely on.
#include <Library/BaseLib.h>

#include <bit>

// Provides shifts, multiplication, division, bit searches, bit fields, unaligned access and CRC-32
// with defined results at the edges. Shift counts of 64 or more, which the language leaves
// undefined, are handled separately, and bit searches answer -1 for zero. Division and bit-field
// preconditions are only asserted, so callers must meet them. The functions keep no changing
// state; the sole shared data is a constant CRC table.
UINT64 LShiftU64(IN UINT64 Operand, IN UINTN Count) { return Count >= 64 ? 0 : Operand << Count; }
UINT64 RShiftU64(IN UINT64 Operand, IN UINTN Count) { return Count >= 64 ? 0 : Operand >> Count; }
// Copies of the sign bit fill from the left, so counts of 64 or more leave all ones for a negative
// value and 0 otherwise.
UINT64 ARShiftU64(IN UINT64 Operand, IN UINTN Count) {
  INT64 Value = static_cast<INT64>(Operand);
  return static_cast<UINT64>(Count >= 64 ? (Value < 0 ? -1 : 0) : Value >> Count);
}
UINT64 MultU64x32(IN UINT64 Multiplicand, IN UINT32 Multiplier) { return Multiplicand * Multiplier; }
UINT64 MultU64x64(IN UINT64 Multiplicand, IN UINT64 Multiplier) { return Multiplicand * Multiplier; }
// Multiplies as unsigned because signed overflow is undefined; the low 64 bits are the same either
// way.
INT64 MultS64x64(IN INT64 Multiplicand, IN INT64 Multiplier) {
  return static_cast<INT64>(static_cast<UINT64>(Multiplicand) * static_cast<UINT64>(Multiplier));
}
UINT64 DivU64x32(IN UINT64 Dividend, IN UINT32 Divisor) {
  ASSERT(Divisor != 0);
  return Dividend / Divisor;
}
// The remainder is smaller than the 32-bit Divisor, so the narrowing loses nothing.
UINT32 ModU64x32(IN UINT64 Dividend, IN UINT32 Divisor) {
  ASSERT(Divisor != 0);
  return static_cast<UINT32>(Dividend % Divisor);
}
UINT64 DivU64x32Remainder(IN UINT64 Dividend, IN UINT32 Divisor, OUT UINT32 *Remainder OPTIONAL) {
  ASSERT(Divisor != 0);
  if (Remainder != nullptr) {
    *Remainder = static_cast<UINT32>(Dividend % Divisor);
  }
  return Dividend / Divisor;
}
UINT64 DivU64x64Remainder(IN UINT64 Dividend, IN UINT64 Divisor, OUT UINT64 *Remainder OPTIONAL) {
  ASSERT(Divisor != 0);
  if (Remainder != nullptr) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}
INT64 DivS64x64Remainder(IN INT64 Dividend, IN INT64 Divisor, OUT INT64 *Remainder OPTIONAL) {
  ASSERT(Divisor != 0);
  if (Divisor == -1) {
    // INT64_MIN / -1 overflows; wrap as two's complement hardware does.
    if (Remainder != nullptr) {
      *Remainder = 0;
    }
    // Subtracting as unsigned negates ordinary values, 5 giving -5, and maps INT64_MIN to itself.
    return static_cast<INT64>(0 - static_cast<UINT64>(Dividend));
  }
  if (Remainder != nullptr) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}
UINT16 SwapBytes16(IN UINT16 Value) { return __builtin_bswap16(Value); }
UINT32 SwapBytes32(IN UINT32 Value) { return __builtin_bswap32(Value); }
UINT64 SwapBytes64(IN UINT64 Value) { return __builtin_bswap64(Value); }
// For 0x10 there are 27 leading zeros, and 31 - 27 gives bit 4.
INTN HighBitSet32(IN UINT32 Operand) { return Operand == 0 ? -1 : 31 - std::countl_zero(Operand); }
INTN HighBitSet64(IN UINT64 Operand) { return Operand == 0 ? -1 : 63 - std::countl_zero(Operand); }
INTN LowBitSet32(IN UINT32 Operand) { return Operand == 0 ? -1 : std::countr_zero(Operand); }
INTN LowBitSet64(IN UINT64 Operand) { return Operand == 0 ? -1 : std::countr_zero(Operand); }
// Rounds down to a power of two: 100 gives 64, and 64 stays 64.
UINT32 GetPowerOfTwo32(IN UINT32 Operand) { return Operand == 0 ? 0 : std::bit_floor(Operand); }
UINT64 GetPowerOfTwo64(IN UINT64 Operand) { return Operand == 0 ? 0 : std::bit_floor(Operand); }

// Both bit positions are inclusive. Reading bits 4 to 7 of 0xABCD uses mask 0xF and gives 0xC.
UINT32 BitFieldRead32(IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit) {
  ASSERT(StartBit <= EndBit && EndBit < 32);
  // A full 32-bit field needs its own case, because shifting 1u by 32 is undefined.
  UINT32 Mask = EndBit - StartBit >= 31 ? MAX_UINT32 : (1u << (EndBit - StartBit + 1)) - 1;
  return (Operand >> StartBit) & Mask;
}
UINT32 BitFieldWrite32(IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT32 Value) {
  ASSERT(StartBit <= EndBit && EndBit < 32);
  UINT32 Mask = EndBit - StartBit >= 31 ? MAX_UINT32 : (1u << (EndBit - StartBit + 1)) - 1;
  // Value bits beyond the field are dropped: writing 0x15 to bits 4 to 7 of 0xABCD stores 5 and
  // gives 0xAB5D.
  return (Operand & ~(Mask << StartBit)) | ((Value & Mask) << StartBit);
}

namespace {
// Copying bytes avoids dereferencing a pointer that may not be aligned for T.
template <typename T> T ReadU(const T *Buffer) {
  T Value;
  __builtin_memcpy(&Value, Buffer, sizeof(T));
  return Value;
}
template <typename T> T WriteU(T *Buffer, T Value) {
  __builtin_memcpy(Buffer, &Value, sizeof(T));
  return Value;
}
} // namespace

UINT16 ReadUnaligned16(IN CONST UINT16 *Buffer) { return ReadU(Buffer); }
UINT16 WriteUnaligned16(OUT UINT16 *Buffer, IN UINT16 Value) { return WriteU(Buffer, Value); }
UINT32 ReadUnaligned32(IN CONST UINT32 *Buffer) { return ReadU(Buffer); }
UINT32 WriteUnaligned32(OUT UINT32 *Buffer, IN UINT32 Value) { return WriteU(Buffer, Value); }
UINT64 ReadUnaligned64(IN CONST UINT64 *Buffer) { return ReadU(Buffer); }
UINT64 WriteUnaligned64(OUT UINT64 *Buffer, IN UINT64 Value) { return WriteU(Buffer, Value); }

namespace {
struct CRC_TABLE {
  UINT32 Entry[256];
};
// Runs at compile time, computing for each byte value the effect of eight bitwise steps with the
// reflected CRC-32 polynomial. Index 128 shifts down to 1 in seven steps, and the eighth yields
// 0xEDB88320 itself.
constexpr CRC_TABLE MakeCrcTable() {
  CRC_TABLE Table{};
  for (UINT32 Index = 0; Index < 256; Index++) {
    UINT32 Value = Index;
    for (int Bit = 0; Bit < 8; Bit++) {
      Value = (Value & 1) ? (Value >> 1) ^ 0xEDB88320u : Value >> 1;
    }
    Table.Entry[Index] = Value;
  }
  return Table;
}
constexpr CRC_TABLE mCrcTable = MakeCrcTable();
} // namespace

// Handles one byte per table lookup, with the register inverted at start and end. A Length of 0
// reads nothing and returns 0.
UINT32 CalculateCrc32(IN CONST VOID *Buffer, IN UINTN Length) {
  auto *Bytes = static_cast<const UINT8 *>(Buffer);
  UINT32 Crc = 0xFFFFFFFFu;
  for (UINTN Index = 0; Index < Length; Index++) {
    Crc = mCrcTable.Entry[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFu;
}
