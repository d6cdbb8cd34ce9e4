// The firmware's base library: linked lists, strings (UCS-2 and ASCII) with their bounded "S" forms,
// number parsing and 64-bit arithmetic.
//
// The bounded forms follow the usual contract: RETURN_INVALID_PARAMETER for a NULL pointer, a zero or
// oversized maximum, RETURN_BAD_BUFFER_SIZE when a destination to append to has no terminator within its
// maximum, RETURN_BUFFER_TOO_SMALL when the result does not fit, RETURN_ACCESS_DENIED when source and
// destination overlap. On any error the destination is left as it was.
#pragma once
#include <Uefi/Base.h>

//
// Doubly linked lists with a head record.
//
typedef struct _LIST_ENTRY LIST_ENTRY;
struct _LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};

#define INITIALIZE_LIST_HEAD_VARIABLE(ListHead) {&(ListHead), &(ListHead)}

LIST_ENTRY *InitializeListHead(IN OUT LIST_ENTRY *ListHead);
LIST_ENTRY *InsertHeadList(IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry);
LIST_ENTRY *InsertTailList(IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry);
LIST_ENTRY *GetFirstNode(IN CONST LIST_ENTRY *List);
LIST_ENTRY *GetNextNode(IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
LIST_ENTRY *GetPreviousNode(IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
BOOLEAN IsListEmpty(IN CONST LIST_ENTRY *ListHead);
// TRUE when Node is the head itself, i.e. a walk has come back round.
BOOLEAN IsNull(IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
BOOLEAN IsNodeAtEnd(IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
LIST_ENTRY *SwapListEntries(IN OUT LIST_ENTRY *FirstEntry, IN OUT LIST_ENTRY *SecondEntry);
// Unlinks Entry and returns the entry that followed it.
LIST_ENTRY *RemoveEntryList(IN CONST LIST_ENTRY *Entry);
// Number of entries, not counting the head.
UINTN ListLength(IN CONST LIST_ENTRY *ListHead);

#define BASE_LIST_FOR_EACH(Entry, ListHead)                                                                            \
  for ((Entry) = (ListHead)->ForwardLink; (Entry) != (ListHead); (Entry) = (Entry)->ForwardLink)
#define BASE_LIST_FOR_EACH_SAFE(Entry, NextEntry, ListHead)                                                            \
  for ((Entry) = (ListHead)->ForwardLink, (NextEntry) = (Entry)->ForwardLink; (Entry) != (ListHead);                   \
       (Entry) = (NextEntry), (NextEntry) = (Entry)->ForwardLink)

//
// UCS-2 strings.
//
inline constexpr UINTN RSIZE_MAX = 1000000; // bound of every "S" function, in characters
inline constexpr UINTN ASCII_RSIZE_MAX = 1000000;

UINTN StrLen(IN CONST CHAR16 *String);
UINTN StrSize(IN CONST CHAR16 *String);
UINTN StrnLenS(IN CONST CHAR16 *String, IN UINTN MaxSize);
UINTN StrnSizeS(IN CONST CHAR16 *String, IN UINTN MaxSize);
INTN StrCmp(IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString);
INTN StrnCmp(IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString, IN UINTN Length);
// Case-insensitive for the ASCII letters only.
INTN StriCmp(IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString);
CHAR16 *StrStr(IN CONST CHAR16 *String, IN CONST CHAR16 *SearchString);
RETURN_STATUS StrCpyS(OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source);
RETURN_STATUS StrnCpyS(OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source, IN UINTN Length);
RETURN_STATUS StrCatS(IN OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source);
RETURN_STATUS StrnCatS(IN OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source, IN UINTN Length);
CHAR16 CharToUpper(IN CHAR16 Char);
CHAR8 AsciiCharToUpper(IN CHAR8 Chr);

// Number parsing: leading spaces and tabs are skipped, parsing stops at the first character that is not a
// digit of the base; hexadecimal accepts an optional "0x"/"0X" prefix (when a hex digit follows it). With no
// digit at all the value is 0 and EndPointer is the start of String. On overflow the plain forms return
// MAX_UINTN (MAX_UINT64) and the "S" forms store that maximum and return RETURN_UNSUPPORTED. The "S" forms
// return RETURN_INVALID_PARAMETER for a NULL String or Data, and report where parsing stopped through
// EndPointer when it is not NULL.
UINTN StrDecimalToUintn(IN CONST CHAR16 *String);
UINT64 StrDecimalToUint64(IN CONST CHAR16 *String);
UINTN StrHexToUintn(IN CONST CHAR16 *String);
UINT64 StrHexToUint64(IN CONST CHAR16 *String);
RETURN_STATUS StrDecimalToUintnS(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINTN *Data);
RETURN_STATUS StrDecimalToUint64S(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINT64 *Data);
RETURN_STATUS StrHexToUintnS(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINTN *Data);
RETURN_STATUS StrHexToUint64S(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINT64 *Data);

// "a.b.c.d" with optional "/prefix"; each part decimal 0..255 (prefix 0..32). Without a prefix in the text,
// PrefixLength is set to MAX_UINT8.
RETURN_STATUS StrToIpv4Address(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL,
                               OUT EFI_IPv4_ADDRESS *Address, OUT UINT8 *PrefixLength OPTIONAL);
// Full and compressed forms ("::"), optional "/prefix".
RETURN_STATUS StrToIpv6Address(IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL,
                               OUT EFI_IPv6_ADDRESS *Address, OUT UINT8 *PrefixLength OPTIONAL);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", registry byte order; exactly that shape.
RETURN_STATUS StrToGuid(IN CONST CHAR16 *String, OUT GUID *Guid);
// Exactly Length hexadecimal digits into Length / 2 bytes, first digit the high nibble of the first byte.
RETURN_STATUS StrHexToBytes(IN CONST CHAR16 *String, IN UINTN Length, OUT UINT8 *Buffer, IN UINTN MaxBufferSize);

RETURN_STATUS UnicodeStrToAsciiStrS(IN CONST CHAR16 *Source, OUT CHAR8 *Destination, IN UINTN DestMax);
RETURN_STATUS UnicodeStrnToAsciiStrS(IN CONST CHAR16 *Source, IN UINTN Length, OUT CHAR8 *Destination,
                                     IN UINTN DestMax, OUT UINTN *DestinationLength);
RETURN_STATUS AsciiStrToUnicodeStrS(IN CONST CHAR8 *Source, OUT CHAR16 *Destination, IN UINTN DestMax);
RETURN_STATUS AsciiStrnToUnicodeStrS(IN CONST CHAR8 *Source, IN UINTN Length, OUT CHAR16 *Destination,
                                     IN UINTN DestMax, OUT UINTN *DestinationLength);

//
// ASCII strings: the same operations over CHAR8.
//
UINTN AsciiStrLen(IN CONST CHAR8 *String);
UINTN AsciiStrSize(IN CONST CHAR8 *String);
UINTN AsciiStrnLenS(IN CONST CHAR8 *String, IN UINTN MaxSize);
UINTN AsciiStrnSizeS(IN CONST CHAR8 *String, IN UINTN MaxSize);
INTN AsciiStrCmp(IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString);
INTN AsciiStrnCmp(IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString, IN UINTN Length);
INTN AsciiStriCmp(IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString);
CHAR8 *AsciiStrStr(IN CONST CHAR8 *String, IN CONST CHAR8 *SearchString);
RETURN_STATUS AsciiStrCpyS(OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source);
RETURN_STATUS AsciiStrnCpyS(OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source, IN UINTN Length);
RETURN_STATUS AsciiStrCatS(IN OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source);
RETURN_STATUS AsciiStrnCatS(IN OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source, IN UINTN Length);
UINTN AsciiStrDecimalToUintn(IN CONST CHAR8 *String);
UINT64 AsciiStrDecimalToUint64(IN CONST CHAR8 *String);
UINTN AsciiStrHexToUintn(IN CONST CHAR8 *String);
UINT64 AsciiStrHexToUint64(IN CONST CHAR8 *String);
RETURN_STATUS AsciiStrDecimalToUintnS(IN CONST CHAR8 *String, OUT CHAR8 **EndPointer OPTIONAL, OUT UINTN *Data);
RETURN_STATUS AsciiStrDecimalToUint64S(IN CONST CHAR8 *String, OUT CHAR8 **EndPointer OPTIONAL, OUT UINT64 *Data);
RETURN_STATUS AsciiStrHexToUintnS(IN CONST CHAR8 *String, OUT CHAR8 **EndPointer OPTIONAL, OUT UINTN *Data);
RETURN_STATUS AsciiStrHexToUint64S(IN CONST CHAR8 *String, OUT CHAR8 **EndPointer OPTIONAL, OUT UINT64 *Data);
RETURN_STATUS AsciiStrToIpv4Address(IN CONST CHAR8 *String, OUT CHAR8 **EndPointer OPTIONAL,
                                    OUT EFI_IPv4_ADDRESS *Address, OUT UINT8 *PrefixLength OPTIONAL);
RETURN_STATUS AsciiStrToGuid(IN CONST CHAR8 *String, OUT GUID *Guid);

BOOLEAN IsHexDigitChar(IN CHAR16 Char);
UINTN HexCharToUintn(IN CHAR16 Char);

//
// Integer helpers. Division by zero is a precondition violation, as in every firmware of this family.
//
UINT64 LShiftU64(IN UINT64 Operand, IN UINTN Count);
UINT64 RShiftU64(IN UINT64 Operand, IN UINTN Count);
UINT64 ARShiftU64(IN UINT64 Operand, IN UINTN Count);
UINT64 MultU64x32(IN UINT64 Multiplicand, IN UINT32 Multiplier);
UINT64 MultU64x64(IN UINT64 Multiplicand, IN UINT64 Multiplier);
INT64 MultS64x64(IN INT64 Multiplicand, IN INT64 Multiplier);
UINT64 DivU64x32(IN UINT64 Dividend, IN UINT32 Divisor);
UINT32 ModU64x32(IN UINT64 Dividend, IN UINT32 Divisor);
UINT64 DivU64x32Remainder(IN UINT64 Dividend, IN UINT32 Divisor, OUT UINT32 *Remainder OPTIONAL);
UINT64 DivU64x64Remainder(IN UINT64 Dividend, IN UINT64 Divisor, OUT UINT64 *Remainder OPTIONAL);
INT64 DivS64x64Remainder(IN INT64 Dividend, IN INT64 Divisor, OUT INT64 *Remainder OPTIONAL);
UINT16 SwapBytes16(IN UINT16 Value);
UINT32 SwapBytes32(IN UINT32 Value);
UINT64 SwapBytes64(IN UINT64 Value);
INTN HighBitSet32(IN UINT32 Operand); // -1 for 0
INTN HighBitSet64(IN UINT64 Operand);
INTN LowBitSet32(IN UINT32 Operand);
INTN LowBitSet64(IN UINT64 Operand);
UINT32 GetPowerOfTwo32(IN UINT32 Operand);
UINT64 GetPowerOfTwo64(IN UINT64 Operand);
UINT32 BitFieldRead32(IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit);
UINT32 BitFieldWrite32(IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT32 Value);
UINT16 ReadUnaligned16(IN CONST UINT16 *Buffer);
UINT16 WriteUnaligned16(OUT UINT16 *Buffer, IN UINT16 Value);
UINT32 ReadUnaligned32(IN CONST UINT32 *Buffer);
UINT32 WriteUnaligned32(OUT UINT32 *Buffer, IN UINT32 Value);
UINT64 ReadUnaligned64(IN CONST UINT64 *Buffer);
UINT64 WriteUnaligned64(OUT UINT64 *Buffer, IN UINT64 Value);

// CRC-32 (IEEE 802.3, reflected, as boot services CalculateCrc32 computes it).
UINT32 CalculateCrc32(IN CONST VOID *Buffer, IN UINTN Length);

// Name taken relative to the directory Base, or from the root when it starts with '\' or '/'; both separate names,
// "." stays and ".." goes up (the root's parent is the root). Rooted: "\a\b" with "\" for the root; otherwise
// "a\b" with "" for the root. Pool; NULL when out of memory.
CHAR16 *FilePathResolve(IN CONST CHAR16 *Base, IN CONST CHAR16 *Name, IN BOOLEAN Rooted);
