// Base types, status codes and the few macros every firmware source needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The UEFI calling convention is the platform ABI on both boards (SysV on the hosted x86-64, AAPCS64 on AArch64).
#define EFIAPI
#define IN
#define OUT
#define OPTIONAL
// Unlike IN, OUT and OPTIONAL, which expand to nothing, this marker changes the type, so dropping
// or adding it can break callers and function pointer assignments.
#define CONST const

using UINT8 = std::uint8_t;
using UINT16 = std::uint16_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using INT8 = std::int8_t;
using INT16 = std::int16_t;
using INT32 = std::int32_t;
using INT64 = std::int64_t;
using UINTN = std::uint64_t;
using INTN = std::int64_t;
using BOOLEAN = unsigned char;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;

// UINTN is fixed at 64 bits above, and pointers are cast to it and back, as in ALIGN_POINTER; a
// different pointer size would break those round trips.
static_assert(sizeof(void *) == 8, "both boards are 64-bit");
static_assert(sizeof(CHAR16) == 2 && sizeof(BOOLEAN) == 1);

// BOOLEAN is a plain byte, not bool. Storing 0x100 in one keeps the low byte and reads as FALSE,
// while storing 2 passes an if but does not equal TRUE. Reduce a masked value with != 0 before
// storing it.
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

#ifndef NULL
// A standard header may have defined NULL already, so code cannot count on its type being
// nullptr_t, for instance to pick an overload.
#define NULL nullptr
#endif

inline constexpr UINT8 MAX_UINT8 = 0xFF;
inline constexpr UINT16 MAX_UINT16 = 0xFFFF;
inline constexpr UINT32 MAX_UINT32 = 0xFFFFFFFFu;
inline constexpr UINT64 MAX_UINT64 = 0xFFFFFFFFFFFFFFFFull;
inline constexpr INT32 MAX_INT32 = 0x7FFFFFFF;
inline constexpr INT64 MAX_INT64 = 0x7FFFFFFFFFFFFFFFll;
inline constexpr UINTN MAX_UINTN = MAX_UINT64;
inline constexpr INTN MAX_INTN = MAX_INT64;
inline constexpr UINTN MAX_ADDRESS = MAX_UINT64;

// These are 32-bit values, so ~BIT3 is 0xFFFFFFF7 and widens with zeros: using it to mask a UINT64
// also clears the upper half. Widen the bit before inverting it.
inline constexpr UINT32 BIT0 = 1u << 0, BIT1 = 1u << 1, BIT2 = 1u << 2, BIT3 = 1u << 3, BIT4 = 1u << 4,
                        BIT5 = 1u << 5, BIT6 = 1u << 6, BIT7 = 1u << 7, BIT8 = 1u << 8, BIT9 = 1u << 9,
                        BIT10 = 1u << 10, BIT11 = 1u << 11, BIT12 = 1u << 12, BIT13 = 1u << 13, BIT14 = 1u << 14,
                        BIT15 = 1u << 15, BIT31 = 1u << 31;

inline constexpr UINTN SIZE_1KB = 0x400, SIZE_4KB = 0x1000, SIZE_64KB = 0x10000, SIZE_1MB = 0x100000,
                       SIZE_2MB = 0x200000, SIZE_16MB = 0x1000000, SIZE_128MB = 0x8000000, SIZE_1GB = 0x40000000;

// The first three fields are native integers and the last eight are bytes in order, so on a
// little-endian machine the memory image differs from the printed form in the first half only.
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
// The size check rules out padding. The alignment of 4 means a GUID found at an odd address in a
// packed record has to be copied out before it is used through an EFI_GUID pointer.
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);
using GUID = EFI_GUID;

// Comparing field by field keeps this usable in constant expressions. Both operands are
// references, so a pointer that may be NULL must be checked before it is dereferenced for the
// comparison.
constexpr bool operator==(const EFI_GUID &A, const EFI_GUID &B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) {
    return false;
  }
  for (int I = 0; I < 8; I++) {
    if (A.Data4[I] != B.Data4[I]) {
      return false;
    }
  }
  return true;
}

using EFI_STATUS = UINTN;
using RETURN_STATUS = UINTN;
using EFI_HANDLE = VOID *;
using EFI_EVENT = VOID *;
using EFI_TPL = UINTN;
using EFI_LBA = UINT64;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;
using PHYSICAL_ADDRESS = UINT64;

typedef struct {
  UINT8 Addr[4];
} EFI_IPv4_ADDRESS;
typedef struct {
  UINT8 Addr[16];
} EFI_IPv6_ADDRESS;
// The array has room for the longest hardware address; an Ethernet address fills just 6 bytes, so
// the real length has to travel separately.
typedef struct {
  UINT8 Addr[32];
} EFI_MAC_ADDRESS;
// The UINT32 view raises the alignment to 4. Writing v4 sets the first four bytes and leaves the
// other twelve as they were, so clear the union first if it will be compared whole.
typedef union {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
} EFI_IP_ADDRESS;
static_assert(sizeof(EFI_IPv4_ADDRESS) == 4 && sizeof(EFI_MAC_ADDRESS) == 32 && sizeof(EFI_IP_ADDRESS) == 16);
using IPv4_ADDRESS = EFI_IPv4_ADDRESS;
using IPv6_ADDRESS = EFI_IPv6_ADDRESS;

// Status codes: errors have the top bit set, warnings do not.
inline constexpr UINTN MAX_BIT = 0x8000000000000000ull;
// Sets the top bit over the code: EFIERR(14) is 0x800000000000000E.
constexpr EFI_STATUS EFIERR(UINTN Code) { return MAX_BIT | Code; }
constexpr EFI_STATUS EFIWARN(UINTN Code) { return Code; }
// The top bit is the sign bit, so a signed comparison tests it. Warnings give false here, hence
// "not an error" is weaker than "equals EFI_SUCCESS".
constexpr bool EFI_ERROR(EFI_STATUS Status) { return static_cast<INTN>(Status) < 0; }
#define RETURN_ERROR(S) EFI_ERROR(S)

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFIERR(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFIERR(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFIERR(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFIERR(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFIERR(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EFIERR(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFIERR(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFIERR(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFIERR(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFIERR(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EFIERR(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EFIERR(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFIERR(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFIERR(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFIERR(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EFIERR(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EFIERR(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EFIERR(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EFIERR(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EFIERR(20);
inline constexpr EFI_STATUS EFI_ABORTED = EFIERR(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EFIERR(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EFIERR(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFIERR(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EFIERR(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFIERR(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EFIERR(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EFIERR(28);
// The numbering jumps from 28 to 31, so a table indexed directly by code needs entries for the
// gap.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EFIERR(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EFIERR(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EFIERR(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EFIERR(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EFIERR(35);

// Warnings reuse the low numbers of errors: 1 is also the code inside EFI_LOAD_ERROR. Compare
// whole status values, never the code with its top bit removed.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = EFIWARN(1);
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = EFIWARN(2);
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = EFIWARN(3);
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = EFIWARN(4);
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = EFIWARN(5);
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = EFIWARN(6);
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = EFIWARN(7);

inline constexpr RETURN_STATUS RETURN_SUCCESS = EFI_SUCCESS;
inline constexpr RETURN_STATUS RETURN_LOAD_ERROR = EFI_LOAD_ERROR;
inline constexpr RETURN_STATUS RETURN_INVALID_PARAMETER = EFI_INVALID_PARAMETER;
inline constexpr RETURN_STATUS RETURN_UNSUPPORTED = EFI_UNSUPPORTED;
inline constexpr RETURN_STATUS RETURN_BAD_BUFFER_SIZE = EFI_BAD_BUFFER_SIZE;
inline constexpr RETURN_STATUS RETURN_BUFFER_TOO_SMALL = EFI_BUFFER_TOO_SMALL;
inline constexpr RETURN_STATUS RETURN_OUT_OF_RESOURCES = EFI_OUT_OF_RESOURCES;
inline constexpr RETURN_STATUS RETURN_NOT_FOUND = EFI_NOT_FOUND;
inline constexpr RETURN_STATUS RETURN_ACCESS_DENIED = EFI_ACCESS_DENIED;

// Variable argument lists without the C library's header.
using VA_LIST = __builtin_va_list;
#define VA_START(Marker, Parameter) __builtin_va_start(Marker, Parameter)
// Arguments passed through an ellipsis are promoted, so a CHAR16, UINT16 or BOOLEAN must be
// fetched as a 32-bit type; naming the narrow type is undefined behaviour.
#define VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker) __builtin_va_end(Marker)
// On some ABIs, x86-64 SysV among them, VA_LIST is an array, so a callee that reads it advances
// the caller's list. Take a copy for each extra walk, and end each copy with VA_END.
#define VA_COPY(Dest, Start) __builtin_va_copy(Dest, Start)

// Records found from an embedded member carry a four-character signature, first character in the lowest byte.
constexpr UINT16 SIGNATURE_16(char A, char B) { return static_cast<UINT16>(UINT8(A) | (UINT8(B) << 8)); }
// 'I','P' gives 0x5049 and '4','S' gives 0x5334; shifted up and joined they make 0x53345049.
// Widening to UINT32 before the shift keeps it out of signed int arithmetic.
constexpr UINT32 SIGNATURE_32(char A, char B, char C, char D) {
  return UINT32(SIGNATURE_16(A, B)) | (UINT32(SIGNATURE_16(C, D)) << 16);
}
// The upper half must be widened first, since shifting a 32-bit value by 32 is undefined.
constexpr UINT64 SIGNATURE_64(char A, char B, char C, char D, char E, char F, char G, char H) {
  return UINT64(SIGNATURE_32(A, B, C, D)) | (UINT64(SIGNATURE_32(E, F, G, H)) << 32);
}
static_assert(SIGNATURE_32('I', 'P', '4', 'S') == 0x53345049);

namespace Uefi {
// Typed container-of: the member pointer fixes both the record type and the member's type, so a record
// reached through the wrong member does not compile.
template <typename Record, typename Member> Record *ContainerOf(Member *Field, std::size_t Offset) {
  // The offset is in bytes, hence the UINT8 pointer. With a member at offset 16, a field at 0x1010
  // yields a record at 0x1000. There is no NULL check, and a list head that is not embedded in a
  // Record gives a meaningless pointer.
  return reinterpret_cast<Record *>(reinterpret_cast<UINT8 *>(Field) - Offset);
}
} // namespace Uefi

// The null pointer appears only inside decltype, which is not evaluated. Naming the member type
// explicitly also rejects a pointer to const.
#define BASE_CR(Record, TYPE, Field)                                                                                   \
  (::Uefi::ContainerOf<TYPE, std::remove_reference_t<decltype(((TYPE *)nullptr)->Field)>>((Record),                   \
                                                                                       offsetof(TYPE, Field)))

// The signature check is a debug assertion: a wrong signature is a broken precondition, not a runtime error.
#define CR(Record, TYPE, Field, TestSignature)                                                                         \
  ([&]() {                                                                                                             \
    TYPE *CrRecord_ = BASE_CR(Record, TYPE, Field);                                                                    \
    ASSERT(CrRecord_->Signature == (TestSignature));                                                                   \
    return CrRecord_;                                                                                                  \
  }())

// Works on true arrays only; an array parameter has decayed to a pointer, and the result would be
// wrong.
#define ARRAY_SIZE(Array) (sizeof(Array) / sizeof((Array)[0]))
#define OFFSET_OF(TYPE, Field) offsetof(TYPE, Field)

// Both arguments must have the same type, so mixing UINT32 and UINTN needs a cast. Being a
// function, it evaluates each argument once.
template <typename T> constexpr T MIN(T A, T B) { return A < B ? A : B; }
template <typename T> constexpr T MAX(T A, T B) { return A > B ? A : B; }
// Alignment must be a nonzero power of two. With 0x1000, 0x1001 becomes 0x2000 and 0x1000 stays. A
// Value within Alignment - 1 of MAX_UINTN can wrap to 0.
constexpr UINTN ALIGN_VALUE(UINTN Value, UINTN Alignment) { return (Value + (Alignment - 1)) & ~(Alignment - 1); }
// Rounds up, so the buffer behind the pointer needs as many as Alignment - 1 spare bytes.
#define ALIGN_POINTER(Pointer, Alignment)                                                                              \
  ((VOID *)(ALIGN_VALUE((UINTN)(Pointer), (Alignment))))

// Size, mask and shift describe the same page and must change together.
inline constexpr UINTN EFI_PAGE_SIZE = 0x1000;
inline constexpr UINTN EFI_PAGE_MASK = 0xFFF;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;
// Adding the partial page after the shift avoids the overflow that rounding up first would risk
// near MAX_UINTN. 0 gives 0 pages, 0x1000 gives 1 and 0x1001 gives 2.
constexpr UINTN EFI_SIZE_TO_PAGES(UINTN Size) { return (Size >> EFI_PAGE_SHIFT) + ((Size & EFI_PAGE_MASK) ? 1 : 0); }
// Not an exact inverse: 0x1001 bytes come back as 0x2000. Page counts of 2^52 or more lose their
// high bits.
constexpr UINTN EFI_PAGES_TO_SIZE(UINTN Pages) { return Pages << EFI_PAGE_SHIFT; }

// Compile-time layout checks for records whose layout a specification or the wire fixes.
#define UEFI_LAYOUT(TYPE, Size) static_assert(sizeof(TYPE) == (Size), #TYPE " has the wrong size")
// Catches fields that were swapped or shifted while the total size stayed the same, which
// UEFI_LAYOUT alone would accept.
#define UEFI_OFFSET(TYPE, Field, Offset)                                                                               \
  static_assert(offsetof(TYPE, Field) == (Offset), #TYPE "." #Field " is at the wrong offset")

#include <Library/DebugLib.h>
