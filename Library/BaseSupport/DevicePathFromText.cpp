// Text forms to device nodes and paths.
//
// The text is taken apart on a private copy: nodes are split at "/" (and instances at ",") outside
// parentheses and double quotes, a node is Keyword(Arguments) with its arguments split at "," outside quotes,
// and a quoted argument loses its quotes. An empty argument counts as an absent one. A node text without
// parentheses is a file path; Identifier(...) with an unknown identifier is an error rather than a file name,
// so that a mistyped keyword is reported instead of being looked up as a file.
#include "DevicePathText.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>

using namespace DevicePathText;

namespace {

// The length field of a device path header has 16 bits, so a longer node can't be described.
constexpr UINTN kMaxNodeLength = MAX_UINT16;

// A node being built: zero-filled, header set, and followed by an end node so that the buffer is also a
// one-node path. Freed unless released.
class NODE_BUFFER {
public:
  // A length out of range or a failed allocation leaves Bytes NULL, so callers test Ok before they
  // use Data. The parsers lean on the zero fill: reserved bytes, string terminators and omitted
  // optional fields are simply not written.
  NODE_BUFFER(UINT8 Type, UINT8 SubType, UINTN Length) {
    if (Length < kHeaderSize || Length > kMaxNodeLength) {
      return;
    }
    // The end node is extra room behind the node and isn't counted in the length stored in its
    // header.
    Bytes = static_cast<UINT8 *>(AllocateZeroPool(Length + END_DEVICE_PATH_LENGTH));
    if (Bytes != nullptr) {
      Bytes[0] = Type;
      Bytes[1] = SubType;
      SetDevicePathNodeLength(Bytes, Length);
      SetDevicePathEndNode(Bytes + Length);
    }
  }
  NODE_BUFFER(const NODE_BUFFER &) = delete;
  NODE_BUFFER &operator=(const NODE_BUFFER &) = delete;
  ~NODE_BUFFER() {
    if (Bytes != nullptr) {
      FreePool(Bytes);
    }
  }
  bool Ok() const { return Bytes != nullptr; }
  UINT8 *Data() const { return Bytes; }
  // Hands the buffer to the caller, who frees it with FreePool. Clearing Bytes keeps the
  // destructor from freeing it as well, while an early return without Release frees the unfinished
  // node.
  EFI_DEVICE_PATH_PROTOCOL *Release() {
    UINT8 *Result = Bytes;
    Bytes = nullptr;
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
  }

private:
  UINT8 *Bytes = nullptr;
};

// The nodes of a path as they are parsed.
class PATH_BUILDER {
public:
  PATH_BUILDER() = default;
  PATH_BUILDER(const PATH_BUILDER &) = delete;
  PATH_BUILDER &operator=(const PATH_BUILDER &) = delete;
  ~PATH_BUILDER() {
    if (Bytes != nullptr) {
      FreePool(Bytes);
    }
  }
  // Copies Length bytes behind those already held, so the caller keeps ownership of Data. On
  // failure the builder keeps its old buffer and size.
  bool Append(const VOID *Data, UINTN Length) {
    // Keeps Size + Length from wrapping around in the capacity test.
    if (Length > MAX_UINTN - Size) {
      return false;
    }
    if (Size + Length > Capacity) {
      // Doubles the capacity, with 128 as the least and the needed size as a floor. A first
      // 20-byte node allocates 128 bytes; with 120 used and 20 more to come, the larger of 140 and
      // 256 is taken.
      UINTN NewCapacity = MAX<UINTN>(MAX<UINTN>(Size + Length, Capacity * 2), 128);
      auto *NewBytes = static_cast<UINT8 *>(ReallocatePool(Capacity, NewCapacity, Bytes));
      if (NewBytes == nullptr) {
        return false;
      }
      Bytes = NewBytes;
      Capacity = NewCapacity;
    }
    CopyMem(Bytes + Size, Data, Length);
    Size += Length;
    return true;
  }
  // SetDevicePathEndNode writes the end of an entire path, so the subtype is replaced afterwards
  // to let the same code also write the end of an instance.
  bool AppendEnd(UINT8 SubType) {
    EFI_DEVICE_PATH_PROTOCOL End;
    SetDevicePathEndNode(&End);
    End.SubType = SubType;
    return Append(&End, sizeof(End));
  }
  // The caller now owns the path and frees it with FreePool. Size and Capacity keep their values,
  // so nothing may be appended after this.
  EFI_DEVICE_PATH_PROTOCOL *Release() {
    UINT8 *Result = Bytes;
    Bytes = nullptr;
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
  }

private:
  UINT8 *Bytes = nullptr;
  UINTN Size = 0;
  UINTN Capacity = 0;
};

// The arguments of one node, split in place. Take hands them out in order; past the last one it gives NULL,
// which the parsers treat like an empty argument.
class ARG_READER {
public:
  // Splits by writing terminators over the commas, so the arguments stay in the caller's buffer,
  // which has to outlive the reader. Empty text has no arguments at all, while "1,,3" has three,
  // the middle one empty. Raw text is one argument with its commas and quotes kept.
  ARG_READER(CHAR16 *Inside, bool Raw) : Next(Inside), Raw(Raw) {
    if (*Inside == 0) {
      return;
    }
    Left = 1;
    if (Raw) {
      return;
    }
    bool Quoted = false;
    for (CHAR16 *Cursor = Inside; *Cursor != 0; Cursor++) {
      if (*Cursor == u'"') {
        Quoted = !Quoted;
      } else if (*Cursor == u',' && !Quoted) {
        *Cursor = 0;
        Left++;
      }
    }
    // A quote may only enclose a whole argument.
    CHAR16 *Argument = Inside;
    // The pieces now lie one after another, each with its own terminator, so this walk needs the
    // count in Left to know where to stop.
    for (UINTN Index = 0; Index < Left; Index++) {
      UINTN Length = StrLen(Argument);
      UINTN Quotes = 0;
      for (UINTN Position = 0; Position < Length; Position++) {
        Quotes += Argument[Position] == u'"' ? 1 : 0;
      }
      // Accepts an argument with no quotes, or with exactly two that are its first and last
      // characters. "a,b" in quotes passes as one argument; a"b" doesn't, and neither does a third
      // quote.
      if (Quotes != 0 && (Quotes != 2 || Argument[0] != u'"' || Argument[Length - 1] != u'"')) {
        Valid = false;
      }
      Argument += Length + 1;
    }
  }

  bool IsValid() const { return Valid; }
  // ParseNodeText uses this to refuse surplus arguments, and the parsers with a variable number of
  // arguments use it to size their node before taking any.
  UINTN Remaining() const { return Left; }

  // The next argument as written (quotes included), without taking it.
  const CHAR16 *Peek() const { return Left == 0 ? nullptr : Next; }

  // Length is measured with the quotes still on, so Next lands behind the original terminator
  // whether or not the quotes are stripped. After the last argument Next points past the text, and
  // Left being 0 keeps it from being read.
  CHAR16 *Take() {
    if (Left == 0) {
      return nullptr;
    }
    CHAR16 *Argument = Next;
    UINTN Length = StrLen(Argument);
    Next = Argument + Length + 1;
    Left--;
    if (!Raw && Length >= 2 && Argument[0] == u'"' && Argument[Length - 1] == u'"') {
      Argument[Length - 1] = 0;
      Argument++;
    }
    return Argument;
  }

private:
  CHAR16 *Next;
  bool Raw;
  UINTN Left = 0;
  bool Valid = true;
};

// Since Take strips quotes first, a quoted empty argument also counts as absent.
bool IsAbsent(const CHAR16 *Argument) { return Argument == nullptr || *Argument == 0; }

bool IsDecimalDigit(CHAR16 Value) { return Value >= u'0' && Value <= u'9'; }

// Decimal, or hexadecimal after "0x"; the whole argument, no sign, no blanks, at most Max.
bool ParseNumber(const CHAR16 *Argument, UINT64 Max, UINT64 *Value) {
  // The library conversions skip leading blanks, so demanding a digit up front is what refuses "
  // 5" as well as signs.
  if (IsAbsent(Argument) || !IsDecimalDigit(Argument[0])) {
    return false;
  }
  CHAR16 *End = nullptr;
  RETURN_STATUS Status;
  // Only the 0x prefix selects hexadecimal; a leading zero doesn't mean octal, so "010" is ten. A
  // prefix with no digit behind it is refused before the conversion.
  if (Argument[0] == u'0' && (Argument[1] == u'x' || Argument[1] == u'X')) {
    if (!IsHexDigitChar(Argument[2])) {
      return false;
    }
    Status = StrHexToUint64S(Argument, &End, Value);
  } else {
    Status = StrDecimalToUint64S(Argument, &End, Value);
  }
  // The conversion stops at the first character it can't use, so End must be at the terminator:
  // "12ab" fails here. "256" fails when Max is 255. Value may already be overwritten when the
  // answer is false, so callers must not use it then.
  return !RETURN_ERROR(Status) && End != nullptr && *End == 0 && *Value <= Max;
}

// Size is in bytes: 2 gives 0xFFFF. Eight is handled apart because shifting a 64-bit value by 64
// is undefined.
UINT64 MaxOfSize(UINTN Size) { return Size >= 8 ? MAX_UINT64 : (1ull << (8 * Size)) - 1; }

// The next argument as a number; an absent optional one gives Default.
bool TakeNumber(ARG_READER &Args, bool Optional, UINT64 Default, UINT64 Max, UINT64 *Value) {
  CHAR16 *Argument = Args.Take();
  // The absent argument has still been taken, so later arguments keep their places. Value gets
  // Default even when a required argument is missing and the call fails.
  if (IsAbsent(Argument)) {
    *Value = Default;
    return Optional;
  }
  return ParseNumber(Argument, Max, Value);
}

// Writes the low Size bytes of Value, least significant first: 0x1234 in two bytes becomes 34 12.
// Going byte by byte allows unaligned offsets. Higher bits are dropped without notice, so callers
// limit the value beforehand.
void WriteField(UINT8 *Node, UINTN Offset, UINTN Size, UINT64 Value) {
  for (UINTN Index = 0; Index < Size; Index++) {
    Node[Offset + Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

// The most significant byte goes first: the value 1 becomes seven zero bytes followed by 01.
void WriteBigEndian64(UINT8 *Node, UINTN Offset, UINT64 Value) {
  for (UINTN Index = 0; Index < 8; Index++) {
    Node[Offset + Index] = static_cast<UINT8>(Value >> (8 * (7 - Index)));
  }
}

// The exact length check makes sure that nothing follows the GUID text.
bool ParseGuidText(const CHAR16 *Argument, EFI_GUID *Guid) {
  return !IsAbsent(Argument) && StrLen(Argument) == 36 && !RETURN_ERROR(StrToGuid(Argument, Guid));
}

// Parses into a local first and then copies, because a node offset need not be aligned for a GUID.
// There is no default, so an absent GUID is a failure.
bool TakeGuid(ARG_READER &Args, UINT8 *Node, UINTN Offset) {
  EFI_GUID Guid;
  if (!ParseGuidText(Args.Take(), &Guid)) {
    return false;
  }
  CopyMem(Node + Offset, &Guid, sizeof(Guid));
  return true;
}

// Hexadecimal digits, two per byte; at most Max bytes. An absent argument is no bytes.
bool HexByteCount(const CHAR16 *Argument, UINTN Max, UINTN *Count) {
  // Counting comes before writing so that callers can size the node first: "A0B1C2" gives 3. An
  // odd number of digits is refused rather than padded.
  UINTN Digits = IsAbsent(Argument) ? 0 : StrLen(Argument);
  if (Digits % 2 != 0 || Digits / 2 > Max) {
    return false;
  }
  for (UINTN Index = 0; Index < Digits; Index++) {
    if (!IsHexDigitChar(Argument[Index])) {
      return false;
    }
  }
  *Count = Digits / 2;
  return true;
}

// Expects text that HexByteCount has accepted, with the count it gave. The test for zero comes
// first because Argument may be NULL when there are no bytes.
bool WriteHexBytes(const CHAR16 *Argument, UINT8 *Buffer, UINTN Count) {
  return Count == 0 || !RETURN_ERROR(StrHexToBytes(Argument, 2 * Count, Buffer, Count));
}

// Exactly Count bytes of hexadecimal.
bool TakeHexExact(ARG_READER &Args, UINT8 *Buffer, UINTN Count) {
  CHAR16 *Argument = Args.Take();
  UINTN Found = 0;
  // HexByteCount refuses too many bytes and the comparison refuses too few, so a Count of 6 takes
  // exactly 12 digits. The buffer isn't written until both tests have passed.
  return !IsAbsent(Argument) && HexByteCount(Argument, Count, &Found) && Found == Count &&
         WriteHexBytes(Argument, Buffer, Count);
}

bool ParseIpv4Text(const CHAR16 *Argument, EFI_IPv4_ADDRESS *Address) {
  if (IsAbsent(Argument)) {
    return false;
  }
  CHAR16 *End = nullptr;
  UINT8 Prefix = 0;
  return !RETURN_ERROR(StrToIpv4Address(Argument, &End, Address, &Prefix)) && End != nullptr && *End == 0 &&
         Prefix == MAX_UINT8;
}

bool ParseIpv6Text(const CHAR16 *Argument, EFI_IPv6_ADDRESS *Address) {
  if (IsAbsent(Argument)) {
    return false;
  }
  CHAR16 *End = nullptr;
  UINT8 Prefix = 0;
  return !RETURN_ERROR(StrToIpv6Address(Argument, &End, Address, &Prefix)) && End != nullptr && *End == 0 &&
         Prefix == MAX_UINT8;
}

// An absent optional address is 0.0.0.0 (or ::).
template <typename ADDRESS, bool (*PARSE)(const CHAR16 *, ADDRESS *)>
bool TakeAddress(ARG_READER &Args, bool Optional, UINT8 *Destination) {
  CHAR16 *Argument = Args.Take();
  if (IsAbsent(Argument)) {
    // Destination isn't written for an absent address, so the zero address comes from the node's
    // zero fill.
    return Optional;
  }
  ADDRESS Address;
  if (!PARSE(Argument, &Address)) {
    return false;
  }
  CopyMem(Destination, &Address, sizeof(Address));
  return true;
}

constexpr auto TakeIpv4 = TakeAddress<EFI_IPv4_ADDRESS, ParseIpv4Text>;
constexpr auto TakeIpv6 = TakeAddress<EFI_IPv6_ADDRESS, ParseIpv6Text>;

// Names match exactly, upper and lower case included, and Value is untouched when nothing matches.
// Argument must not be NULL; TakeNamed has dealt with absent arguments before it calls this.
bool FindName(const NAMED_VALUE *Names, UINTN Count, const CHAR16 *Argument, UINT32 *Value) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (StrCmp(Names[Index].Name, Argument) == 0) {
      *Value = Names[Index].Value;
      return true;
    }
  }
  return false;
}

// A name of the list or, when NumberMax is not 0, a number up to it; an absent optional argument is Default.
template <UINTN N>
bool TakeNamed(ARG_READER &Args, const NAMED_VALUE (&Names)[N], UINT64 NumberMax, bool Optional, UINT32 Default,
               UINT32 *Value) {
  CHAR16 *Argument = Args.Take();
  if (IsAbsent(Argument)) {
    *Value = Default;
    return Optional;
  }
  // Names are tried before numbers. A NumberMax of 0 switches numbers off, so then even "0" is
  // refused unless it is a listed name.
  if (FindName(Names, N, Argument, Value)) {
    return true;
  }
  UINT64 Number = 0;
  // The cast loses nothing as long as NumberMax fits in 32 bits; callers pass at most MAX_UINT16.
  if (NumberMax != 0 && ParseNumber(Argument, NumberMax, &Number)) {
    *Value = static_cast<UINT32>(Number);
    return true;
  }
  return false;
}

// 8-bit text (characters up to 0xFF) of at most Max characters; absent is empty.
bool AsciiTextLength(const CHAR16 *Argument, UINTN Max, UINTN *Length) {
  UINTN Count = IsAbsent(Argument) ? 0 : StrLen(Argument);
  if (Count > Max) {
    return false;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    // WriteAscii later keeps only the low byte, so a wider character is refused here instead of
    // turning into a different one.
    if (Argument[Index] > 0xff) {
      return false;
    }
  }
  *Length = Count;
  return true;
}

// Writes no terminator; callers that need one reserve an extra byte and let the zero fill provide
// it. Source may be NULL when Length is 0, since the loop then doesn't run.
void WriteAscii(UINT8 *Destination, const CHAR16 *Source, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    Destination[Index] = static_cast<UINT8>(Source[Index]);
  }
}

// Goes through WriteField because the text may start at an address that isn't aligned for CHAR16.
// As with WriteAscii, the terminator is left to the caller.
void WriteChar16(UINT8 *Destination, const CHAR16 *Source, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    WriteField(Destination, 2 * Index, 2, Source[Index]);
  }
}

//
// Node parsers. Each takes its arguments from Args (the caller rejects any left over) and returns the node,
// or NULL.
//
typedef EFI_DEVICE_PATH_PROTOCOL *(*NODE_PARSER)(const CHAR16 *Keyword, ARG_READER &Args);

// Builds a node wholly from its table entry: the arguments are read in the order of Entry.Fields,
// while Field.Offset decides where each one lands, so the two orders may differ.
EFI_DEVICE_PATH_PROTOCOL *ParseFixedNode(const FIXED_NODE &Entry, ARG_READER &Args) {
  NODE_BUFFER Node(Entry.Type, Entry.SubType, Entry.Length);
  if (!Node.Ok()) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Entry.FieldCount; Index++) {
    const NODE_FIELD &Field = Entry.Fields[Index];
    if (Field.Format == FieldGuid) {
      if (!TakeGuid(Args, Node.Data(), Field.Offset)) {
        return nullptr;
      }
      continue;
    }
    UINT64 Value = 0;
    // A Max of 0 in the table means the full range of the field, so a one-byte field then accepts
    // 0 to 255. The limit also guarantees that WriteField drops no bits.
    if (!TakeNumber(Args, Field.Optional, 0, Field.Max != 0 ? Field.Max : MaxOfSize(Field.Size), &Value)) {
      return nullptr;
    }
    WriteField(Node.Data(), Field.Offset, Field.Size, Value);
  }
  return Node.Release();
}

// Type and subtype of a vendor node from its keyword.
EFI_DEVICE_PATH_PROTOCOL *ParseVendor(const CHAR16 *Keyword, ARG_READER &Args) {
  // The last case takes whatever isn't VenHw or VenMsg, which works because kParsers sends only
  // VenHw, VenMsg and VenMedia here. Another keyword routed to this parser would need its own
  // case.
  UINT8 Type = StrCmp(Keyword, u"VenHw") == 0    ? HARDWARE_DEVICE_PATH
               : StrCmp(Keyword, u"VenMsg") == 0 ? MESSAGING_DEVICE_PATH
                                                 : MEDIA_DEVICE_PATH;
  UINT8 SubType = Type == HARDWARE_DEVICE_PATH    ? HW_VENDOR_DP
                  : Type == MESSAGING_DEVICE_PATH ? MSG_VENDOR_DP
                                                  : MEDIA_VENDOR_DP;
  EFI_GUID Guid;
  if (!ParseGuidText(Args.Take(), &Guid)) {
    return nullptr;
  }
  CHAR16 *Data = Args.Take();
  UINTN Count = 0;
  // Subtracting the fixed part keeps the whole node within the 16-bit length. Absent data is
  // allowed and gives a node with only the GUID.
  if (!HexByteCount(Data, kMaxNodeLength - sizeof(VENDOR_DEVICE_PATH), &Count)) {
    return nullptr;
  }
  NODE_BUFFER Node(Type, SubType, sizeof(VENDOR_DEVICE_PATH) + Count);
  if (!Node.Ok() || !WriteHexBytes(Data, Node.Data() + sizeof(VENDOR_DEVICE_PATH), Count)) {
    return nullptr;
  }
  CopyMem(Node.Data() + OFFSET_OF(VENDOR_DEVICE_PATH, Guid), &Guid, sizeof(Guid));
  return Node.Release();
}

// The keyword alone fixes the GUID, so Args isn't read. Anything written between the parentheses
// stays in Args and makes ParseNodeText refuse the node.
EFI_DEVICE_PATH_PROTOCOL *ParseVendorMessagingShortcut(const GUID_KEYWORD &Shortcut, ARG_READER &Args) {
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH));
  if (!Node.Ok()) {
    return nullptr;
  }
  CopyMem(Node.Data() + OFFSET_OF(VENDOR_DEVICE_PATH, Guid), &Shortcut.Guid, sizeof(EFI_GUID));
  return Node.Release();
}

EFI_DEVICE_PATH_PROTOCOL *ParseUartFlowControl(const CHAR16 *, ARG_READER &Args) {
  UINT32 Map = 0;
  // Numbers are switched off and the argument is required, so only a listed name is accepted.
  if (!TakeNamed(Args, kUartFlowControlNames, 0, false, 0, &Map)) {
    return nullptr;
  }
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(UART_FLOW_CONTROL_DEVICE_PATH));
  if (!Node.Ok()) {
    return nullptr;
  }
  CopyMem(Node.Data() + OFFSET_OF(UART_FLOW_CONTROL_DEVICE_PATH, Guid), &kUartFlowControlGuid, sizeof(EFI_GUID));
  WriteField(Node.Data(), OFFSET_OF(UART_FLOW_CONTROL_DEVICE_PATH, FlowControlMap), 4, Map);
  return Node.Release();
}

bool IsUpperLetter(CHAR16 Value) { return Value >= u'A' && Value <= u'Z'; }

// "PNP0A03" (three capitals, four hex digits) or a 32-bit number.
bool ParseEisaId(const CHAR16 *Argument, UINT32 *Id) {
  if (IsAbsent(Argument)) {
    return false;
  }
  // Seven characters starting with three capitals can't be a number, which must start with a
  // digit, so a bad hex digit fails at once without trying the numeric form.
  if (StrLen(Argument) == 7 && IsUpperLetter(Argument[0]) && IsUpperLetter(Argument[1]) && IsUpperLetter(Argument[2])) {
    UINT32 Product = 0;
    for (UINTN Index = 3; Index < 7; Index++) {
      if (!IsHexDigitChar(Argument[Index])) {
        return false;
      }
      Product = (Product << 4) | static_cast<UINT32>(HexCharToUintn(Argument[Index]));
    }
    // Packs the letters as five bits each, with A as 1. For PNP0A03, P is 16 and N is 14, so
    // Vendor is 16 << 10 | 14 << 5 | 16 = 0x41D0 and Product is 0x0A03.
    UINT32 Vendor = (static_cast<UINT32>(Argument[0] - u'A' + 1) << 10) |
                    (static_cast<UINT32>(Argument[1] - u'A' + 1) << 5) | static_cast<UINT32>(Argument[2] - u'A' + 1);
    *Id = EISA_ID(Vendor, Product);
    return true;
  }
  UINT64 Value = 0;
  if (!ParseNumber(Argument, MAX_UINT32, &Value)) {
    return false;
  }
  *Id = static_cast<UINT32>(Value);
  return true;
}

// Shared by the Acpi keyword and the shortcuts, so both give the same bytes for the same device.
// The fields follow the 4-byte header.
EFI_DEVICE_PATH_PROTOCOL *MakeAcpiNode(UINT32 Hid, UINT32 Uid) {
  NODE_BUFFER Node(ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH));
  if (!Node.Ok()) {
    return nullptr;
  }
  WriteField(Node.Data(), 4, 4, Hid);
  WriteField(Node.Data(), 8, 4, Uid);
  return Node.Release();
}

EFI_DEVICE_PATH_PROTOCOL *ParseAcpi(const CHAR16 *, ARG_READER &Args) {
  UINT32 Hid = 0;
  UINT64 Uid = 0;
  // The UID is optional, so Acpi(PNP0A03) means the same as Acpi(PNP0A03,0). The || also fixes the
  // order in which the arguments are taken.
  if (!ParseEisaId(Args.Take(), &Hid) || !TakeNumber(Args, true, 0, MAX_UINT32, &Uid)) {
    return nullptr;
  }
  return MakeAcpiNode(Hid, static_cast<UINT32>(Uid));
}

// The hardware ID comes from the table, so the only argument is the optional UID.
EFI_DEVICE_PATH_PROTOCOL *ParseAcpiShortcut(const ACPI_SHORTCUT &Shortcut, ARG_READER &Args) {
  UINT64 Uid = 0;
  if (!TakeNumber(Args, true, 0, MAX_UINT32, &Uid)) {
    return nullptr;
  }
  return MakeAcpiNode(EISA_PNP_ID(Shortcut.PnpId), static_cast<UINT32>(Uid));
}

// Both AcpiEx(HID,CID,UID,HIDSTR,CIDSTR,UIDSTR) and AcpiExp(HID,CID,UIDSTR).
EFI_DEVICE_PATH_PROTOCOL *ParseAcpiEx(const CHAR16 *Keyword, ARG_READER &Args) {
  bool Expanded = StrCmp(Keyword, u"AcpiExp") == 0;
  UINT32 Hid = 0;
  UINT32 Cid = 0;
  UINT64 Uid = 0;
  if (!ParseEisaId(Args.Take(), &Hid)) {
    return nullptr;
  }
  CHAR16 *CidText = Args.Take();
  // An absent CID stays 0, but one that is present and malformed fails the node.
  if (!IsAbsent(CidText) && !ParseEisaId(CidText, &Cid)) {
    return nullptr;
  }
  if (!Expanded && !TakeNumber(Args, true, 0, MAX_UINT32, &Uid)) {
    return nullptr;
  }
  // In node order: HIDSTR, UIDSTR, CIDSTR.
  const CHAR16 *Strings[3] = {nullptr, nullptr, nullptr};
  // The text gives the strings as HIDSTR, CIDSTR, UIDSTR, so the second one goes to slot 2 and the
  // third to slot 1. AcpiExp has only UIDSTR; its other two slots stay NULL and are stored as
  // empty strings.
  if (Expanded) {
    Strings[1] = Args.Take();
  } else {
    Strings[0] = Args.Take();
    Strings[2] = Args.Take();
    Strings[1] = Args.Take();
  }
  UINTN Lengths[3];
  UINTN Length = sizeof(ACPI_EXTENDED_HID_DEVICE_PATH);
  for (UINTN Index = 0; Index < 3; Index++) {
    if (!AsciiTextLength(Strings[Index], kMaxNodeLength, &Lengths[Index])) {
      return nullptr;
    }
    // One extra byte per string is for its terminator, so lengths of 0, 3 and 0 add 6 bytes. Each
    // string is limited on its own, and a total that is too long is caught by NODE_BUFFER.
    Length += Lengths[Index] + 1;
  }
  NODE_BUFFER Node(ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, Length);
  if (!Node.Ok()) {
    return nullptr;
  }
  WriteField(Node.Data(), 4, 4, Hid);
  // The node holds UID before CID, the reverse of the order in the text.
  WriteField(Node.Data(), 8, 4, Uid);
  WriteField(Node.Data(), 12, 4, Cid);
  UINTN Offset = sizeof(ACPI_EXTENDED_HID_DEVICE_PATH);
  for (UINTN Index = 0; Index < 3; Index++) {
    WriteAscii(Node.Data() + Offset, Strings[Index], Lengths[Index]);
    // Skipping one byte past the text leaves a zero from the fill as the terminator.
    Offset += Lengths[Index] + 1;
  }
  return Node.Release();
}

EFI_DEVICE_PATH_PROTOCOL *ParseAcpiAdr(const CHAR16 *, ARG_READER &Args) {
  UINTN Count = Args.Remaining();
  // The node is sized from the number of arguments before any is read, so the count is limited
  // here to what a 16-bit length can hold. An empty list is refused.
  if (Count == 0 || Count > (kMaxNodeLength - kHeaderSize) / 4) {
    return nullptr;
  }
  NODE_BUFFER Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, kHeaderSize + 4 * Count);
  if (!Node.Ok()) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT64 Adr = 0;
    // The addresses are not optional, so an empty place, as in AcpiAdr(1,,2), fails the node
    // instead of becoming 0.
    if (!TakeNumber(Args, false, 0, MAX_UINT32, &Adr)) {
      return nullptr;
    }
    WriteField(Node.Data(), kHeaderSize + 4 * Index, 4, Adr);
  }
  return Node.Release();
}

EFI_DEVICE_PATH_PROTOCOL *ParseAta(const CHAR16 *, ARG_READER &Args) {
  UINT32 Controller = 0;
  UINT32 Drive = 0;
  UINT64 Lun = 0;
  // Controller and drive may be a listed name or a number up to 255, which is why the one-byte
  // casts below lose nothing. All three arguments are required.
  if (!TakeNamed(Args, kAtaControllerNames, MAX_UINT8, false, 0, &Controller) ||
      !TakeNamed(Args, kAtaDriveNames, MAX_UINT8, false, 0, &Drive) || !TakeNumber(Args, false, 0, MAX_UINT16, &Lun)) {
    return nullptr;
  }
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, sizeof(ATAPI_DEVICE_PATH));
  if (!Node.Ok()) {
    return nullptr;
  }
  Node.Data()[4] = static_cast<UINT8>(Controller);
  Node.Data()[5] = static_cast<UINT8>(Drive);
  WriteField(Node.Data(), 6, 2, Lun);
  return Node.Release();
}

EFI_DEVICE_PATH_PROTOCOL *ParseFibreEx(const CHAR16 *, ARG_READER &Args) {
  UINT64 Wwn = 0;
  UINT64 Lun = 0;
  if (!TakeNumber(Args, false, 0, MAX_UINT64, &Wwn) || !TakeNumber(Args, false, 0, MAX_UINT64, &Lun)) {
    return nullptr;
  }
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, sizeof(FIBRECHANNELEX_DEVICE_PATH));
  if (!Node.Ok()) {
    return nullptr;
  }
  // Both values are stored with the most significant byte first, unlike the fields written by
  // WriteField. Bytes 4 to 7 are not set and stay zero.
  WriteBigEndian64(Node.Data(), 8, Wwn);
  WriteBigEndian64(Node.Data(), 16, Lun);
  return Node.Release();
}

EFI_DEVICE_PATH_PROTOCOL *ParseMac(const CHAR16 *, ARG_READER &Args) {
  CHAR16 *Address = Args.Take();
  UINTN Count = 0;
  UINT64 IfType = 0;
  // HexByteCount accepts an absent argument as no bytes, so absence is tested separately. The
  // address may be shorter than its 32-byte field: "001122334455" fills 6 bytes and the other 26
  // stay zero.
  if (IsAbsent(Address) || !HexByteCount(Address, sizeof(EFI_MAC_ADDRESS), &Count) ||
      !TakeNumber(Args, true, 0, MAX_UINT8, &IfType)) {
    return nullptr;
  }
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH));
  if (!Node.Ok() || !WriteHexBytes(Address, Node.Data() + 4, Count)) {
    return nullptr;
  }
  // The interface type follows the 4-byte header and the 32-byte address field, hence offset 36.
  Node.Data()[36] = static_cast<UINT8>(IfType);
  return Node.Release();
}

bool TakeIpProtocol(ARG_READER &Args, UINT8 *Node, UINTN Offset) {
  UINT32 Protocol = 0;
  // Accepts a listed name or any 16-bit number; an absent protocol becomes kIpDefaultProtocol
  // rather than 0.
  if (!TakeNamed(Args, kIpProtocolNames, MAX_UINT16, true, kIpDefaultProtocol, &Protocol)) {
    return false;
  }
  WriteField(Node, Offset, 2, Protocol);
  return true;
}

// After the local address come either RemotePort,LocalPort,Gateway,Mask (or prefix length) or, in the shorter
// form without ports, the gateway at once; an address in the fifth place tells them apart.
bool PortsFollow(const ARG_READER &Args, CHAR16 Separator) {
  const CHAR16 *Fifth = Args.Peek();
  if (IsAbsent(Fifth)) {
    return true;
  }
  for (; *Fifth != 0; Fifth++) {
    if (*Fifth == Separator) {
      return false;
    }
  }
  return true;
}

// Takes two arguments even if they are empty, so the gateway that follows is found in its place.
// Omitted ports become 0.
bool TakePorts(ARG_READER &Args, UINT8 *Node, UINTN RemoteOffset, UINTN LocalOffset) {
  UINT64 RemotePort = 0;
  UINT64 LocalPort = 0;
  if (!TakeNumber(Args, true, 0, MAX_UINT16, &RemotePort) || !TakeNumber(Args, true, 0, MAX_UINT16, &LocalPort)) {
    return false;
  }
  WriteField(Node, RemoteOffset, 2, RemotePort);
  WriteField(Node, LocalOffset, 2, LocalPort);
  return true;
}

// IPv4(RemoteIp,Protocol,Static|DHCP,LocalIp,GatewayIp,SubnetMask); RemotePort,LocalPort may follow LocalIp
EFI_DEVICE_PATH_PROTOCOL *ParseIpv4(const CHAR16 *, ARG_READER &Args) {
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof(IPv4_DEVICE_PATH));
  if (!Node.Ok()) {
    return nullptr;
  }
  UINT8 *Data = Node.Data();
  CHAR16 *Type = nullptr;
  // The arguments are taken in text order, while the offsets follow the node, where the local
  // address (4) lies before the remote one (8). The remote address is the only one that must be
  // given.
  if (!TakeIpv4(Args, false, Data + 8) || !TakeIpProtocol(Args, Data, 16)) {
    return nullptr;
  }
  Type = Args.Take();
  // An absent type means DHCP, stored as FALSE. The names must match exactly, so "static" is
  // refused.
  if (IsAbsent(Type) || StrCmp(Type, u"DHCP") == 0) {
    Data[18] = FALSE;
  } else if (StrCmp(Type, u"Static") == 0) {
    Data[18] = TRUE;
  } else {
    return nullptr;
  }
  // When PortsFollow answers false, TakePorts is skipped and takes nothing, so the fifth argument
  // goes to the gateway at 19 and the sixth to the mask at 23. With ports, these two are the
  // seventh and eighth arguments. Reordering the calls would shift every later argument.
  if (!TakeIpv4(Args, true, Data + 4) || (PortsFollow(Args, u'.') && !TakePorts(Args, Data, 14, 12)) ||
      !TakeIpv4(Args, true, Data + 19) || !TakeIpv4(Args, true, Data + 23)) {
    return nullptr;
  }
  return Node.Release();
}

// IPv6(RemoteIp,Protocol,Origin,LocalIp,GatewayIp,PrefixLength); RemotePort,LocalPort may follow LocalIp
EFI_DEVICE_PATH_PROTOCOL *ParseIpv6(const CHAR16 *, ARG_READER &Args) {
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, sizeof(IPv6_DEVICE_PATH));
  if (!Node.Ok()) {
    return nullptr;
  }
  UINT8 *Data = Node.Data();
  UINT32 Origin = 0;
  UINT64 Prefix = 0;
  // Follows the same pattern as ParseIpv4, with a colon marking an address in the fifth place and
  // a prefix length of up to 128 in place of the mask. The origin must be a listed name, and an
  // absent one means manual.
  if (!TakeIpv6(Args, false, Data + 20) || !TakeIpProtocol(Args, Data, 40) ||
      !TakeNamed(Args, kIpv6OriginNames, 0, true, IP6_ORIGIN_MANUAL, &Origin) || !TakeIpv6(Args, true, Data + 4) ||
      (PortsFollow(Args, u':') && !TakePorts(Args, Data, 38, 36)) || !TakeIpv6(Args, true, Data + 44) ||
      !TakeNumber(Args, true, 0, 128, &Prefix)) {
    return nullptr;
  }
  Data[42] = static_cast<UINT8>(Origin);
  Data[43] = static_cast<UINT8>(Prefix);
  return Node.Release();
}

// The index of the argument in an indexed name list; absent is 0 (the default).
template <UINTN N> bool TakeIndexedName(ARG_READER &Args, const CHAR16 *const (&Names)[N], UINT8 *Value) {
  CHAR16 *Argument = Args.Take();
  if (IsAbsent(Argument)) {
    *Value = 0;
    return true;
  }
  // The position in the list is the value stored in the node, so the order of the names matters
  // and can't be changed freely. Numbers are not accepted here.
  for (UINTN Index = 0; Index < N; Index++) {
    if (StrCmp(Names[Index], Argument) == 0) {
      *Value = static_cast<UINT8>(Index);
      return true;
    }
  }
  return false;
}

// Uart(BaudRate,DataBits,Parity,StopBits); every field may be left to the default (0).
EFI_DEVICE_PATH_PROTOCOL *ParseUart(const CHAR16 *, ARG_READER &Args) {
  UINT64 BaudRate = 0;
  UINT64 DataBits = 0;
  UINT8 Parity = 0;
  UINT8 StopBits = 0;
  // Nothing is required, so Uart() is valid and leaves all four fields 0.
  if (!TakeNumber(Args, true, 0, MAX_UINT64, &BaudRate) || !TakeNumber(Args, true, 0, MAX_UINT8, &DataBits) ||
      !TakeIndexedName(Args, kUartParityNames, &Parity) || !TakeIndexedName(Args, kUartStopBitsNames, &StopBits)) {
    return nullptr;
  }
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_UART_DP, sizeof(UART_DEVICE_PATH));
  if (!Node.Ok()) {
    return nullptr;
  }
  WriteField(Node.Data(), 8, 8, BaudRate);
  Node.Data()[16] = static_cast<UINT8>(DataBits);
  Node.Data()[17] = Parity;
  Node.Data()[18] = StopBits;
  return Node.Release();
}

// Absent fields of a USB class node match anything.
EFI_DEVICE_PATH_PROTOCOL *MakeUsbClass(ARG_READER &Args, bool HasClass, UINT8 Class, bool HasSubClass, UINT8 SubClass) {
  UINT64 VendorId = 0;
  UINT64 ProductId = 0;
  UINT64 ClassValue = Class;
  UINT64 SubClassValue = SubClass;
  UINT64 Protocol = 0;
  // A class or subclass fixed by the keyword takes no argument, so the ones after it move up.
  // UsbClass reads five arguments, a shortcut with a fixed class reads VID, PID, subclass and
  // protocol, and one that also fixes the subclass reads three.
  if (!TakeNumber(Args, true, MAX_UINT16, MAX_UINT16, &VendorId) ||
      !TakeNumber(Args, true, MAX_UINT16, MAX_UINT16, &ProductId) ||
      (!HasClass && !TakeNumber(Args, true, MAX_UINT8, MAX_UINT8, &ClassValue)) ||
      (!HasSubClass && !TakeNumber(Args, true, MAX_UINT8, MAX_UINT8, &SubClassValue)) ||
      !TakeNumber(Args, true, MAX_UINT8, MAX_UINT8, &Protocol)) {
    return nullptr;
  }
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH));
  if (!Node.Ok()) {
    return nullptr;
  }
  WriteField(Node.Data(), 4, 2, VendorId);
  WriteField(Node.Data(), 6, 2, ProductId);
  Node.Data()[8] = static_cast<UINT8>(ClassValue);
  Node.Data()[9] = static_cast<UINT8>(SubClassValue);
  Node.Data()[10] = static_cast<UINT8>(Protocol);
  return Node.Release();
}

EFI_DEVICE_PATH_PROTOCOL *ParseUsbClass(const CHAR16 *, ARG_READER &Args) {
  return MakeUsbClass(Args, false, 0, false, 0);
}

// The class is fixed for these keywords; FixedSubClass in the table tells whether the subclass is
// fixed too or is read from the text.
EFI_DEVICE_PATH_PROTOCOL *ParseUsbClassShortcut(const USB_CLASS_SHORTCUT &Shortcut, ARG_READER &Args) {
  return MakeUsbClass(Args, true, Shortcut.Class, Shortcut.FixedSubClass, Shortcut.SubClass);
}

// UsbWwid(VID,PID,InterfaceNumber,"SerialNumber")
EFI_DEVICE_PATH_PROTOCOL *ParseUsbWwid(const CHAR16 *, ARG_READER &Args) {
  UINT64 VendorId = 0;
  UINT64 ProductId = 0;
  UINT64 Interface = 0;
  if (!TakeNumber(Args, false, 0, MAX_UINT16, &VendorId) || !TakeNumber(Args, false, 0, MAX_UINT16, &ProductId) ||
      !TakeNumber(Args, false, 0, MAX_UINT16, &Interface)) {
    return nullptr;
  }
  CHAR16 *Serial = Args.Take();
  UINTN Count = IsAbsent(Serial) ? 0 : StrLen(Serial);
  // Halved because a character takes two bytes in the node. The serial number is stored without a
  // terminator, so its length follows from the node length alone.
  if (Count > (kMaxNodeLength - sizeof(USB_WWID_DEVICE_PATH)) / 2) {
    return nullptr;
  }
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH) + 2 * Count);
  if (!Node.Ok()) {
    return nullptr;
  }
  // The interface number comes first in the node although it is the third argument.
  WriteField(Node.Data(), 4, 2, Interface);
  WriteField(Node.Data(), 6, 2, VendorId);
  WriteField(Node.Data(), 8, 2, ProductId);
  WriteChar16(Node.Data() + sizeof(USB_WWID_DEVICE_PATH), Serial, Count);
  return Node.Release();
}

constexpr NAMED_VALUE kDigestNames[] = {{u"None", 0}, {u"CRC32C", 1}};
// The values are ready-made login option bits, which ParseIscsi combines with the digest bits
// without further translation.
constexpr NAMED_VALUE kIscsiAuthenticationNames[] = {
    {u"CHAP_BI", ISCSI_LOGIN_OPTION_AUTHMETHOD_CHAP | ISCSI_LOGIN_OPTION_CHAP_BI},
    {u"CHAP_UNI", ISCSI_LOGIN_OPTION_AUTHMETHOD_CHAP | ISCSI_LOGIN_OPTION_CHAP_UNI},
    {u"None", ISCSI_LOGIN_OPTION_AUTHMETHOD_NON},
};
constexpr NAMED_VALUE kIscsiProtocolNames[] = {{u"TCP", 0}};

// iSCSI(TargetName,PortalGroup,LUN,HeaderDigest,DataDigest,Authentication,Protocol)
EFI_DEVICE_PATH_PROTOCOL *ParseIscsi(const CHAR16 *, ARG_READER &Args) {
  CHAR16 *Name = Args.Take();
  UINTN NameLength = 0;
  UINT64 PortalGroup = 0;
  UINT64 Lun = 0;
  UINT32 HeaderDigest = 0;
  UINT32 DataDigest = 0;
  UINT32 Authentication = 0;
  UINT32 Protocol = 0;
  if (!AsciiTextLength(Name, kMaxNodeLength - sizeof(ISCSI_DEVICE_PATH), &NameLength) ||
      !TakeNumber(Args, true, 0, MAX_UINT16, &PortalGroup) || !TakeNumber(Args, true, 0, MAX_UINT64, &Lun) ||
      !TakeNamed(Args, kDigestNames, 0, true, 0, &HeaderDigest) ||
      !TakeNamed(Args, kDigestNames, 0, true, 0, &DataDigest) ||
      !TakeNamed(Args, kIscsiAuthenticationNames, 0, true, 0, &Authentication) ||
      !TakeNamed(Args, kIscsiProtocolNames, MAX_UINT16, true, 0, &Protocol)) {
    return nullptr;
  }
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, sizeof(ISCSI_DEVICE_PATH) + NameLength);
  if (!Node.Ok()) {
    return nullptr;
  }
  // The digest values only say whether CRC32C was chosen; each one sets its own option bit.
  // CRC32C,None,CHAP_UNI therefore gives the header digest bit combined with the CHAP_UNI bits.
  UINT32 Options = Authentication | (HeaderDigest != 0 ? ISCSI_LOGIN_OPTION_HEADER_DIGEST_USING_CRC32C : 0) |
                   (DataDigest != 0 ? ISCSI_LOGIN_OPTION_DATA_DIGEST_USING_CRC32C : 0);
  WriteField(Node.Data(), 4, 2, Protocol);
  WriteField(Node.Data(), 6, 2, Options);
  // The LUN is the one field here stored with the most significant byte first.
  WriteBigEndian64(Node.Data(), 8, Lun);
  WriteField(Node.Data(), 16, 2, PortalGroup);
  // The target name has no terminator; it runs to the end of the node. An empty name is accepted.
  WriteAscii(Node.Data() + sizeof(ISCSI_DEVICE_PATH), Name, NameLength);
  return Node.Release();
}

// NVMe(NSID,xx-xx-xx-xx-xx-xx-xx-xx)
EFI_DEVICE_PATH_PROTOCOL *ParseNvme(const CHAR16 *, ARG_READER &Args) {
  UINT64 NamespaceId = 0;
  if (!TakeNumber(Args, false, 0, MAX_UINT32, &NamespaceId)) {
    return nullptr;
  }
  CHAR16 *Eui = Args.Take();
  // Eight pairs of digits and seven hyphens make 23 characters. The fixed length is what allows
  // the loop to index the text without checking for its end.
  if (IsAbsent(Eui) || StrLen(Eui) != 23) {
    return nullptr;
  }
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH));
  if (!Node.Ok()) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < 8; Index++) {
    const CHAR16 *Byte = Eui + 3 * Index;
    // A group is two digits and a hyphen, three characters apart. The last group starts at 21 and
    // is followed by the terminator, so its hyphen isn't checked.
    if ((Index < 7 && Byte[2] != u'-') || !IsHexDigitChar(Byte[0]) || !IsHexDigitChar(Byte[1])) {
      return nullptr;
    }
    Node.Data()[8 + Index] = static_cast<UINT8>((HexCharToUintn(Byte[0]) << 4) | HexCharToUintn(Byte[1]));
  }
  WriteField(Node.Data(), 4, 4, NamespaceId);
  return Node.Release();
}

EFI_DEVICE_PATH_PROTOCOL *ParseUri(const CHAR16 *, ARG_READER &Args) {
  CHAR16 *Uri = Args.Take();
  UINTN Length = 0;
  // ParseNodeText reads Uri arguments raw, so commas and quotes arrive here as part of the
  // address. Uri() is allowed and gives a node of just the header.
  if (!AsciiTextLength(Uri, kMaxNodeLength - kHeaderSize, &Length)) {
    return nullptr;
  }
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, kHeaderSize + Length);
  if (!Node.Ok()) {
    return nullptr;
  }
  WriteAscii(Node.Data() + kHeaderSize, Uri, Length);
  return Node.Release();
}

EFI_DEVICE_PATH_PROTOCOL *ParseBluetooth(const CHAR16 *, ARG_READER &Args) {
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, sizeof(BLUETOOTH_DEVICE_PATH));
  // Ok is tested first, since Data is NULL when the node couldn't be allocated. The address is 12
  // hex digits without separators, stored in the order written.
  if (!Node.Ok() || !TakeHexExact(Args, Node.Data() + 4, 6)) {
    return nullptr;
  }
  return Node.Release();
}

EFI_DEVICE_PATH_PROTOCOL *ParseBluetoothLe(const CHAR16 *, ARG_READER &Args) {
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, sizeof(BLUETOOTH_LE_DEVICE_PATH));
  UINT64 Type = 0;
  if (!Node.Ok() || !TakeHexExact(Args, Node.Data() + 4, 6) || !TakeNumber(Args, true, 0, MAX_UINT8, &Type)) {
    return nullptr;
  }
  Node.Data()[10] = static_cast<UINT8>(Type);
  return Node.Release();
}

EFI_DEVICE_PATH_PROTOCOL *ParseWifi(const CHAR16 *, ARG_READER &Args) {
  CHAR16 *Ssid = Args.Take();
  UINTN Length = 0;
  // The name goes into a field of fixed size, so 32 characters is a hard limit. A shorter name is
  // followed by zeros, one of exactly 32 by no terminator.
  if (!AsciiTextLength(Ssid, 32, &Length)) {
    return nullptr;
  }
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_WIFI_DP, sizeof(WIFI_DEVICE_PATH));
  if (!Node.Ok()) {
    return nullptr;
  }
  WriteAscii(Node.Data() + 4, Ssid, Length);
  return Node.Release();
}

// Dns(Address,...): all IPv4 or all IPv6.
EFI_DEVICE_PATH_PROTOCOL *ParseDns(const CHAR16 *, ARG_READER &Args) {
  // One slot of 16 bytes is reserved per argument, whichever family the addresses belong to. An
  // empty list is refused, and an empty argument fails because neither address parser accepts it.
  UINTN Count = Args.Remaining();
  const UINTN Base = sizeof(DNS_DEVICE_PATH);
  if (Count == 0 || Count > (kMaxNodeLength - Base) / sizeof(EFI_IP_ADDRESS)) {
    return nullptr;
  }
  NODE_BUFFER Node(MESSAGING_DEVICE_PATH, MSG_DNS_DP, Base + Count * sizeof(EFI_IP_ADDRESS));
  if (!Node.Ok()) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR16 *Argument = Args.Take();
    UINT8 *Destination = Node.Data() + Base + Index * sizeof(EFI_IP_ADDRESS);
    EFI_IPv4_ADDRESS V4;
    EFI_IPv6_ADDRESS V6;
    bool IsIpv6;
    // An IPv4 address fills only the first 4 bytes of its slot; the other 12 stay zero.
    if (ParseIpv4Text(Argument, &V4)) {
      IsIpv6 = false;
      CopyMem(Destination, &V4, sizeof(V4));
    } else if (ParseIpv6Text(Argument, &V6)) {
      IsIpv6 = true;
      CopyMem(Destination, &V6, sizeof(V6));
    } else {
      return nullptr;
    }
    // The first address sets the family byte of the node and the others are compared with it, so a
    // mix of both families is refused.
    if (Index == 0) {
      Node.Data()[4] = IsIpv6 ? 1 : 0;
    } else if ((Node.Data()[4] != 0) != IsIpv6) {
      return nullptr;
    }
  }
  return Node.Release();
}

// HD(Partition,MBR|GPT,Signature,Start,Size); start and size may be left out (0), as the short form shows them.
EFI_DEVICE_PATH_PROTOCOL *ParseHardDrive(const CHAR16 *, ARG_READER &Args) {
  UINT64 Partition = 0;
  if (!TakeNumber(Args, false, 0, MAX_UINT32, &Partition)) {
    return nullptr;
  }
  // The signature is taken together with the type because its form depends on it: a 32-bit number
  // for MBR, a GUID for GPT. A missing signature is refused by whichever of the two parsers runs.
  CHAR16 *Type = Args.Take();
  CHAR16 *Signature = Args.Take();
  NODE_BUFFER Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH));
  if (!Node.Ok() || IsAbsent(Type)) {
    return nullptr;
  }
  UINT8 *Data = Node.Data();
  if (StrCmp(Type, u"MBR") == 0) {
    UINT64 Value = 0;
    if (!ParseNumber(Signature, MAX_UINT32, &Value)) {
      return nullptr;
    }
    // An MBR signature uses 4 bytes of the field that a GUID fills completely; the other 12 stay
    // zero from the node's fill.
    WriteField(Data, 24, 4, Value);
    Data[40] = MBR_TYPE_PCAT;
    Data[41] = SIGNATURE_TYPE_MBR;
  } else if (StrCmp(Type, u"GPT") == 0) {
    EFI_GUID Guid;
    if (!ParseGuidText(Signature, &Guid)) {
      return nullptr;
    }
    CopyMem(Data + 24, &Guid, sizeof(Guid));
    Data[40] = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    Data[41] = SIGNATURE_TYPE_GUID;
  } else {
    return nullptr;
  }
  UINT64 Start = 0;
  UINT64 Size = 0;
  if (!TakeNumber(Args, true, 0, MAX_UINT64, &Start) || !TakeNumber(Args, true, 0, MAX_UINT64, &Size)) {
    return nullptr;
  }
  WriteField(Data, 4, 4, Partition);
  WriteField(Data, 8, 8, Start);
  WriteField(Data, 16, 8, Size);
  return Node.Release();
}

EFI_DEVICE_PATH_PROTOCOL *MakeRamDisk(ARG_READER &Args, const EFI_GUID *Type) {
  UINT64 Start = 0;
  UINT64 End = 0;
  UINT64 Instance = 0;
  EFI_GUID Guid;
  if (!TakeNumber(Args, false, 0, MAX_UINT64, &Start) || !TakeNumber(Args, false, 0, MAX_UINT64, &End) ||
      !TakeNumber(Args, true, 0, MAX_UINT16, &Instance)) {
    return nullptr;
  }
  // For the RamDisk keyword the GUID is the fourth argument, so an omitted instance still needs
  // its comma. The shortcuts pass the GUID of their table entry, and a fourth argument is then
  // left over and refused. Guid is declared outside this block because Type points to it until the
  // copy below.
  if (Type == nullptr) {
    if (!ParseGuidText(Args.Take(), &Guid)) {
      return nullptr;
    }
    Type = &Guid;
  }
  NODE_BUFFER Node(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, sizeof(MEDIA_RAM_DISK_DEVICE_PATH));
  if (!Node.Ok()) {
    return nullptr;
  }
  WriteField(Node.Data(), 4, 8, Start);
  WriteField(Node.Data(), 12, 8, End);
  CopyMem(Node.Data() + 20, Type, sizeof(EFI_GUID));
  WriteField(Node.Data(), 36, 2, Instance);
  return Node.Release();
}

EFI_DEVICE_PATH_PROTOCOL *ParseRamDisk(const CHAR16 *, ARG_READER &Args) { return MakeRamDisk(Args, nullptr); }

// BBS(Type,"Description",Flags)
EFI_DEVICE_PATH_PROTOCOL *ParseBbs(const CHAR16 *, ARG_READER &Args) {
  UINT32 Type = 0;
  if (!TakeNamed(Args, kBbsTypeNames, MAX_UINT16, false, 0, &Type)) {
    return nullptr;
  }
  CHAR16 *Description = Args.Take();
  UINTN Length = 0;
  UINT64 Flags = 0;
  // Counts from the start of the string rather than from the size of the structure; the terminator
  // is added separately as the + 1 in the node length.
  const UINTN Base = OFFSET_OF(BBS_BBS_DEVICE_PATH, String);
  if (!AsciiTextLength(Description, kMaxNodeLength - Base - 1, &Length) ||
      !TakeNumber(Args, true, 0, MAX_UINT16, &Flags)) {
    return nullptr;
  }
  NODE_BUFFER Node(BBS_DEVICE_PATH, BBS_BBS_DP, Base + Length + 1);
  if (!Node.Ok()) {
    return nullptr;
  }
  WriteField(Node.Data(), 4, 2, Type);
  WriteField(Node.Data(), 6, 2, Flags);
  WriteAscii(Node.Data() + Base, Description, Length);
  return Node.Release();
}

// Stores the data bytes as given, without checking that they suit the subtype. Absent data gives a
// node of just the header.
EFI_DEVICE_PATH_PROTOCOL *MakeGenericNode(UINT8 Type, ARG_READER &Args) {
  UINT64 SubType = 0;
  if (!TakeNumber(Args, false, 0, MAX_UINT8, &SubType)) {
    return nullptr;
  }
  CHAR16 *Data = Args.Take();
  UINTN Count = 0;
  if (!HexByteCount(Data, kMaxNodeLength - kHeaderSize, &Count)) {
    return nullptr;
  }
  NODE_BUFFER Node(Type, static_cast<UINT8>(SubType), kHeaderSize + Count);
  if (!Node.Ok() || !WriteHexBytes(Data, Node.Data() + kHeaderSize, Count)) {
    return nullptr;
  }
  return Node.Release();
}

// Path(Type,SubType,Data). An end node from text would cut the path short, so end types are refused.
EFI_DEVICE_PATH_PROTOCOL *ParseGenericPath(const CHAR16 *, ARG_READER &Args) {
  UINT64 Type = 0;
  if (!TakeNumber(Args, false, 0, MAX_UINT8, &Type) || Type == END_DEVICE_PATH_TYPE) {
    return nullptr;
  }
  return MakeGenericNode(static_cast<UINT8>(Type), Args);
}

// The keyword is passed on to the parser so that one function can serve several entries, as
// ParseVendor and ParseAcpiEx do.
struct PARSER_ENTRY {
  const CHAR16 *Keyword;
  NODE_PARSER Parser;
};
constexpr PARSER_ENTRY kParsers[] = {
    {u"VenHw", ParseVendor},
    {u"VenMsg", ParseVendor},
    {u"VenMedia", ParseVendor},
    {u"UartFlowCtrl", ParseUartFlowControl},
    {u"Acpi", ParseAcpi},
    {u"AcpiEx", ParseAcpiEx},
    {u"AcpiExp", ParseAcpiEx},
    {u"AcpiAdr", ParseAcpiAdr},
    {u"Ata", ParseAta},
    {u"FibreEx", ParseFibreEx},
    {u"MAC", ParseMac},
    {u"IPv4", ParseIpv4},
    {u"IPv6", ParseIpv6},
    {u"Uart", ParseUart},
    {u"UsbClass", ParseUsbClass},
    {u"UsbWwid", ParseUsbWwid},
    {u"iSCSI", ParseIscsi},
    {u"NVMe", ParseNvme},
    {u"Uri", ParseUri},
    {u"Bluetooth", ParseBluetooth},
    {u"BluetoothLE", ParseBluetoothLe},
    {u"Wi-Fi", ParseWifi},
    {u"Dns", ParseDns},
    {u"HD", ParseHardDrive},
    {u"RamDisk", ParseRamDisk},
    {u"BBS", ParseBbs},
    {u"Path", ParseGenericPath},
};

// The parser of a keyword: calls it and answers TRUE, or answers FALSE when no node has that keyword.
bool ParseKeyword(const CHAR16 *Keyword, ARG_READER *Args, EFI_DEVICE_PATH_PROTOCOL **Node) {
  // Without arguments only the question is answered.
  auto Found = [&](auto &&Parse) {
    // The lambdas touch Args only when they run, so ParseNodeText can pass NULL for both pointers
    // to ask whether a keyword exists. TRUE means only that the keyword is known; Node is NULL
    // when its arguments were wrong.
    if (Args != nullptr) {
      *Node = Parse();
    }
    return true;
  };
  // The tables are searched one after another and the first match wins, so a keyword repeated in a
  // later table would never be reached there. Matching is exact, including case.
  for (const FIXED_NODE &Entry : kFixedNodes) {
    if (StrCmp(Entry.Keyword, Keyword) == 0) {
      return Found([&] { return ParseFixedNode(Entry, *Args); });
    }
  }
  for (const PARSER_ENTRY &Entry : kParsers) {
    if (StrCmp(Entry.Keyword, Keyword) == 0) {
      return Found([&] { return Entry.Parser(Keyword, *Args); });
    }
  }
  for (const ACPI_SHORTCUT &Entry : kAcpiShortcuts) {
    if (StrCmp(Entry.Keyword, Keyword) == 0) {
      return Found([&] { return ParseAcpiShortcut(Entry, *Args); });
    }
  }
  for (const USB_CLASS_SHORTCUT &Entry : kUsbClassShortcuts) {
    if (StrCmp(Entry.Keyword, Keyword) == 0) {
      return Found([&] { return ParseUsbClassShortcut(Entry, *Args); });
    }
  }
  for (const GUID_KEYWORD &Entry : kVendorMessagingShortcuts) {
    if (StrCmp(Entry.Keyword, Keyword) == 0) {
      return Found([&] { return ParseVendorMessagingShortcut(Entry, *Args); });
    }
  }
  for (const GUID_KEYWORD &Entry : kRamDiskShortcuts) {
    if (StrCmp(Entry.Keyword, Keyword) == 0) {
      return Found([&] { return MakeRamDisk(*Args, &Entry.Guid); });
    }
  }
  for (const GENERIC_KEYWORD &Entry : kGenericKeywords) {
    if (StrCmp(Entry.Keyword, Keyword) == 0) {
      return Found([&] { return MakeGenericNode(Entry.Type, *Args); });
    }
  }
  return false;
}

// The hyphen has to be allowed for names like Wi-Fi. Empty text isn't an identifier, because the
// first character must be a letter.
bool IsIdentifier(const CHAR16 *Text) {
  if (!((*Text >= u'A' && *Text <= u'Z') || (*Text >= u'a' && *Text <= u'z'))) {
    return false;
  }
  for (; *Text != 0; Text++) {
    bool Letter = (*Text >= u'A' && *Text <= u'Z') || (*Text >= u'a' && *Text <= u'z');
    if (!Letter && !IsDecimalDigit(*Text) && *Text != u'-' && *Text != u'_') {
      return false;
    }
  }
  return true;
}

// The parenthesis that closes Open, quotes respected; NULL when there is none.
CHAR16 *MatchingClose(CHAR16 *Open) {
  // Open must point at a parenthesis: it raises Depth to 1 before any closing one can lower it, so
  // the unsigned counter doesn't wrap. In "(a(b)c)" Depth goes 1, 2, 1, 0 and the last character
  // is returned.
  UINTN Depth = 0;
  bool Quoted = false;
  for (CHAR16 *Cursor = Open; *Cursor != 0; Cursor++) {
    if (*Cursor == u'"') {
      Quoted = !Quoted;
    } else if (!Quoted && *Cursor == u'(') {
      Depth++;
    } else if (!Quoted && *Cursor == u')' && --Depth == 0) {
      return Cursor;
    }
  }
  return nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *MakeFilePathNode(const CHAR16 *Text) {
  UINTN Count = StrLen(Text);
  // The comparison leaves room for the terminator, which is part of this node's length. With a
  // 4-byte header the limit is 32765, so the longest text has 32764 characters and gives 4 + 2 *
  // 32765 = 65534 bytes.
  if (Count >= (kMaxNodeLength - SIZE_OF_FILEPATH_DEVICE_PATH) / 2) {
    return nullptr;
  }
  NODE_BUFFER Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH + 2 * (Count + 1));
  if (!Node.Ok()) {
    return nullptr;
  }
  WriteChar16(Node.Data() + SIZE_OF_FILEPATH_DEVICE_PATH, Text, Count);
  return Node.Release();
}

// One node from its text, which is taken apart in place.
EFI_DEVICE_PATH_PROTOCOL *ParseNodeText(CHAR16 *Text) {
  // An empty piece is an error, so a path with a leading or doubled "/" fails as a whole.
  if (*Text == 0) {
    return nullptr;
  }
  CHAR16 *Open = Text;
  while (*Open != 0 && *Open != u'(') {
    Open++;
  }
  if (*Open == 0) {
    return MakeFilePathNode(Text);
  }
  CHAR16 *Close = MatchingClose(Open);
  // Whole means that the matching parenthesis is the last character of the text, so "Uart()x"
  // isn't whole.
  bool Whole = Close != nullptr && Close[1] == 0;
  *Open = 0;
  // Asks about the keyword before any argument is split, because splitting changes the text and an
  // unknown name may still be needed intact as a file name.
  bool Known = ParseKeyword(Text, nullptr, nullptr);
  if (!Known) {
    // "Foo(1)" looks like a mistyped keyword and is refused. "copy (2)" has a blank in its name
    // and "a(1).efi" has text after the parenthesis, so both become file paths, once the
    // parenthesis overwritten above is put back.
    bool LooksLikeNode = Whole && IsIdentifier(Text);
    *Open = u'(';
    return LooksLikeNode ? nullptr : MakeFilePathNode(Text);
  }
  // A known keyword is never taken as a file name, so text after its closing parenthesis, or a
  // missing one, is an error.
  if (!Whole) {
    return nullptr;
  }
  *Close = 0;
  // Close has just been overwritten with a terminator, so the reader sees only the text between
  // the parentheses. Uri is read raw because an address may itself contain commas or quotes.
  ARG_READER Args(Open + 1, StrCmp(Text, u"Uri") == 0);
  if (!Args.IsValid()) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
  ParseKeyword(Text, &Args, &Node);
  // Surplus arguments show only after the parser has returned a node, which belongs to this
  // function by then and has to be freed.
  if (Node != nullptr && Args.Remaining() != 0) {
    FreePool(Node);
    return nullptr;
  }
  return Node;
}

// Gives NULL for missing or empty text, which makes both converters return NULL. The copy is
// needed because parsing writes terminators into the text, while the caller's string is constant.
// It includes the terminator, and the caller frees it.
CHAR16 *CopyText(const CHAR16 *Text) {
  if (Text == nullptr) {
    return nullptr;
  }
  UINTN Length = StrnLenS(Text, RSIZE_MAX);
  if (Length == 0 || Length >= RSIZE_MAX) {
    return nullptr;
  }
  return static_cast<CHAR16 *>(AllocateCopyPool((Length + 1) * sizeof(CHAR16), Text));
}

} // namespace

// Doesn't split at "/" or ",", so "a/b" becomes a single file path node with that text. The caller
// frees the result with FreePool.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDeviceNode(IN CONST CHAR16 *TextDeviceNode) {
  CHAR16 *Copy = CopyText(TextDeviceNode);
  if (Copy == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Node = ParseNodeText(Copy);
  FreePool(Copy);
  return Node;
}

// Scans once, cutting out a piece at each separator outside parentheses and quotes. In
// "Uart(9600,8)/a.efi,Uart()" the first comma is at depth 1 and ignored, the slash ends the first
// node, the second comma ends a.efi and adds an instance end, and the terminator ends the last
// node. The caller frees the result with FreePool.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDevicePath(IN CONST CHAR16 *TextDevicePath) {
  CHAR16 *Copy = CopyText(TextDevicePath);
  if (Copy == nullptr) {
    return nullptr;
  }
  PATH_BUILDER Path;
  bool Ok = true;
  // Signed, so that a closing parenthesis without an opening one gives -1 and stops the loop.
  INTN Depth = 0;
  bool Quoted = false;
  CHAR16 *Start = Copy;
  for (CHAR16 *Cursor = Copy; Ok; Cursor++) {
    // Keeps the separator, because its place in the text is overwritten with a terminator before
    // the code below asks which one it was.
    CHAR16 Value = *Cursor;
    if (Value == u'"') {
      Quoted = !Quoted;
      continue;
    }
    // The terminator gets through even inside quotes, because the loop has no other end-of-text
    // test and would run past the buffer.
    if (Quoted && Value != 0) {
      continue;
    }
    if (Value == u'(') {
      Depth++;
    } else if (Value == u')') {
      Ok = --Depth >= 0;
    } else if (Value == 0 || (Depth == 0 && (Value == u'/' || Value == u','))) {
      // Text that ends inside parentheses or quotes is refused before its last piece is parsed.
      if (Value == 0 && (Depth != 0 || Quoted)) {
        Ok = false;
        break;
      }
      *Cursor = 0;
      EFI_DEVICE_PATH_PROTOCOL *Node = ParseNodeText(Start);
      // Append copies the node, so the original can be freed right after it whether or not the
      // append worked.
      Ok = Node != nullptr && Path.Append(Node, DevicePathNodeLength(Node));
      if (Node != nullptr) {
        FreePool(Node);
      }
      if (Ok && Value == u',') {
        // The end of an instance must be followed by another node: after a trailing comma the next
        // piece is empty, and ParseNodeText refuses it.
        Ok = Path.AppendEnd(END_INSTANCE_DEVICE_PATH_SUBTYPE);
      }
      if (Value == 0) {
        break;
      }
      Start = Cursor + 1;
    }
  }
  FreePool(Copy);
  // The closing end node is added only after the whole text has parsed. On failure the destructor
  // of Path frees the nodes gathered so far, so a partial path is never returned.
  if (!Ok || !Path.AppendEnd(END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
    return nullptr;
  }
  return Path.Release();
}
