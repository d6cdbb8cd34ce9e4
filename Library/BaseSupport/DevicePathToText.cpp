// Device nodes and paths to their text forms.
//
// A node gets its own form only when that form reads back to the very same bytes; a node too short for its
// type, with reserved combinations or with text that would not read back, gets the generic form of its type
// (HardwarePath(...), Msg(...), Path(...) and so on), which always does.
#include "DevicePathText.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>

using namespace DevicePathText;

namespace {

// Pool text that grows as pieces are printed into it. Once an allocation fails the text is lost and Take
// answers NULL.
class TEXT_BUFFER {
public:
  TEXT_BUFFER() = default;
  // The buffer owns its pool allocation, so copying is forbidden: two objects holding the same
  // Text would both free it in their destructors.
  TEXT_BUFFER(const TEXT_BUFFER &) = delete;
  TEXT_BUFFER &operator=(const TEXT_BUFFER &) = delete;
  ~TEXT_BUFFER() {
    // After Take the pointer is null and nothing is freed here. After a failed growth the earlier
    // allocation is still held in Text and is released here.
    if (Text != nullptr) {
      FreePool(Text);
    }
  }

  // Works in two passes: the arguments are first measured to learn the exact length, then printed
  // into the reserved space. If the space cannot be had, the piece is dropped and Length stays as
  // it was.
  void Print(const CHAR16 *Format, ...) {
    VA_LIST Marker;
    VA_START(Marker, Format);
    // Measuring consumes an argument list, so it runs on a copy and leaves Marker at the first
    // argument for the real print.
    VA_LIST Measure;
    VA_COPY(Measure, Marker);
    UINTN Count = SPrintLength(Format, Measure);
    VA_END(Measure);
    if (Reserve(Count)) {
      // The size passed covers the terminator, but the returned count does not. Length therefore
      // ends up on the terminator, where the next piece overwrites it.
      Length += UnicodeVSPrint(Text + Length, (Count + 1) * sizeof(CHAR16), Format, Marker);
    }
    VA_END(Marker);
  }

  // Appends the character as it is, without going through a format string. Text taken from a node
  // uses this path, so a percent sign in it is not taken for a format.
  void Char(CHAR16 Value) {
    if (Reserve(1)) {
      Text[Length++] = Value;
      Text[Length] = 0;
    }
  }

  void Hex(const UINT8 *Data, UINTN Count) {
    for (UINTN Index = 0; Index < Count; Index++) {
      // Two digits for each byte, leading zero included, keep the byte boundaries recoverable:
      // 0x07 0xa0 becomes 07a0, not 7a0.
      Print(u"%02x", Data[Index]);
    }
  }

  UINTN Mark() const { return Length; }
  // Drops what was printed since Mark.
  void Rewind(UINTN Mark) {
    // Text is null when nothing has been stored yet, and then there is nothing to cut back. The
    // capacity is kept for whatever is printed next.
    if (Text != nullptr && Mark <= Length) {
      Length = Mark;
      Text[Length] = 0;
    }
  }

  // Hands the pool buffer to the caller, who must free it, and leaves this object empty. Reserving
  // zero characters makes a buffer even when nothing was printed, so an empty result is an empty
  // string, while NULL means that an allocation failed.
  CHAR16 *Take() {
    if (!Reserve(0)) {
      return nullptr;
    }
    CHAR16 *Result = Text;
    Text = nullptr;
    Length = Capacity = 0;
    return Result;
  }

private:
  // Room for More characters and the terminator.
  bool Reserve(UINTN More) {
    // Failure is sticky: once a piece has been lost, no later one is added, so a text with a gap
    // in it cannot come out of Take.
    if (Failed) {
      return false;
    }
    UINTN Needed = Length + More + 1;
    if (Needed <= Capacity) {
      return true;
    }
    // Growth at least doubles the buffer, starting from 64 characters, so that many small prints
    // do not each reallocate. With a capacity of 64, a need of 65 gives 128, while a need of 200
    // gives exactly 200.
    UINTN NewCapacity = MAX<UINTN>(MAX<UINTN>(Needed, Capacity * 2), 64);
    auto *NewText =
        static_cast<CHAR16 *>(ReallocatePool(Capacity * sizeof(CHAR16), NewCapacity * sizeof(CHAR16), Text));
    // A failed reallocation leaves the old buffer allocated, so Text must keep pointing to it for
    // the destructor to free.
    if (NewText == nullptr) {
      Failed = true;
      return false;
    }
    // A first allocation holds no text yet. The terminator makes it a valid empty string for a
    // Take that follows without any print.
    if (Text == nullptr) {
      NewText[0] = 0;
    }
    Text = NewText;
    Capacity = NewCapacity;
    return true;
  }

  CHAR16 *Text = nullptr;
  UINTN Length = 0;
  UINTN Capacity = 0;
  bool Failed = false;
};

// Fields are read byte by byte: nodes have no alignment, and device paths are little-endian on every board.
UINT64 ReadField(const UINT8 *Node, UINTN Offset, UINTN Size) {
  // The byte at the lowest offset becomes the lowest eight bits: 0x34 0x12 gives 0x1234. Size must
  // not exceed 8, or the shift would pass the width of the result.
  UINT64 Value = 0;
  for (UINTN Index = 0; Index < Size; Index++) {
    Value |= static_cast<UINT64>(Node[Offset + Index]) << (8 * Index);
  }
  return Value;
}
UINT16 Read16(const UINT8 *Node, UINTN Offset) { return static_cast<UINT16>(ReadField(Node, Offset, 2)); }
UINT32 Read32(const UINT8 *Node, UINTN Offset) { return static_cast<UINT32>(ReadField(Node, Offset, 4)); }
UINT64 Read64(const UINT8 *Node, UINTN Offset) { return ReadField(Node, Offset, 8); }
// For fields that are byte arrays rather than integers. The first byte becomes the most
// significant, so sixteen printed digits show the bytes in the order they have in the node.
UINT64 ReadBigEndian64(const UINT8 *Node, UINTN Offset) {
  UINT64 Value = 0;
  for (UINTN Index = 0; Index < 8; Index++) {
    Value = (Value << 8) | Node[Offset + Index];
  }
  return Value;
}
EFI_GUID ReadGuid(const UINT8 *Node, UINTN Offset) {
  EFI_GUID Guid;
  // Copied rather than cast, because the offset inside a node need not be aligned for an EFI_GUID.
  CopyMem(&Guid, Node + Offset, sizeof(Guid));
  return Guid;
}

// An empty range counts as zero. WifiText relies on this when the name fills its whole field and
// no padding is left to check.
bool IsZero(const UINT8 *Data, UINTN Count) { return Count == 0 || IsZeroBuffer(Data, Count); }

// Text placed unquoted between the separators of the path syntax must not contain them.
bool IsBareText(CHAR16 Value) {
  return Value != u',' && Value != u'/' && Value != u'(' && Value != u')' && Value != u'"';
}

// ASCII bytes up to the first null (or Count); FALSE when they would not read back as one argument.
bool AsciiLength(const UINT8 *Data, UINTN Count, bool Quoted, UINTN *Length) {
  UINTN Index = 0;
  for (; Index < Count && Data[Index] != 0; Index++) {
    // Between quotes only a quote would end the argument early; without them every separator of
    // the syntax would. On failure Length is not written, so callers must test the result first.
    if (Quoted ? Data[Index] == u'"' : !IsBareText(Data[Index])) {
      return false;
    }
  }
  *Length = Index;
  return true;
}

void PrintAscii(TEXT_BUFFER &Text, const UINT8 *Data, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    Text.Char(Data[Index]);
  }
}

void PrintIpv4(TEXT_BUFFER &Text, const UINT8 *Address) {
  Text.Print(u"%u.%u.%u.%u", Address[0], Address[1], Address[2], Address[3]);
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more zero groups (the first of equals) as "::".
void PrintIpv6(TEXT_BUFFER &Text, const UINT8 *Address) {
  UINT16 Groups[8];
  for (UINTN Index = 0; Index < 8; Index++) {
    // Groups are stored high byte first, unlike the little-endian integers elsewhere in a node.
    Groups[Index] = static_cast<UINT16>((Address[2 * Index] << 8) | Address[2 * Index + 1]);
  }
  INTN BestStart = -1;
  // Starting from 1 with a strict comparison below does two things: a single zero group is never
  // shortened, and of two equally long runs the first is kept.
  INTN BestLength = 1;
  for (INTN Start = 0; Start < 8;) {
    if (Groups[Start] != 0) {
      Start++;
      continue;
    }
    INTN End = Start;
    while (End < 8 && Groups[End] == 0) {
      End++;
    }
    if (End - Start > BestLength) {
      BestStart = Start;
      BestLength = End - Start;
    }
    Start = End;
  }
  // Groups 1,0,0,2,0,0,0,3 have runs of two at 1 and of three at 4, so BestStart is 4 and
  // BestLength 3. The loop prints 1:0:0:2, then the double colon, then jumps to group 7 and prints
  // 3, giving 1:0:0:2::3.
  for (INTN Index = 0; Index < 8;) {
    if (Index == BestStart) {
      Text.Print(u"::");
      Index += BestLength;
      continue;
    }
    // The group right after the shortened run gets no colon, since the double colon already
    // separates it. Without a run, BestStart + BestLength is 0, and every group but the first gets
    // its colon.
    if (Index > 0 && Index != BestStart + BestLength) {
      Text.Char(u':');
    }
    Text.Print(u"%x", Groups[Index]);
    Index++;
  }
}

void PrintGuid(TEXT_BUFFER &Text, const UINT8 *Node, UINTN Offset) {
  EFI_GUID Guid = ReadGuid(Node, Offset);
  Text.Print(u"%g", &Guid);
}

// Answers NULL for a value without a name. Callers then choose between a number and refusing the
// form.
const CHAR16 *NameOf(const NAMED_VALUE *Names, UINTN Count, UINT32 Value) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Names[Index].Value == Value) {
      return Names[Index].Name;
    }
  }
  return nullptr;
}
template <UINTN N> const CHAR16 *NameOf(const NAMED_VALUE (&Names)[N], UINT32 Value) { return NameOf(Names, N, Value); }

// A compressed EISA identifier as its three letters and four hex digits ("PNP0A03"), anything else as a number.
void PrintEisaId(TEXT_BUFFER &Text, UINT32 Id) {
  // The low half holds three letters of five bits each, with A as 1, and the high half holds the
  // number. For 0x0a0341d0 the low half 0x41d0 splits into 16, 14 and 16, that is P, N, P, and the
  // result is PNP0A03.
  UINT32 Vendor = Id & PNP_EISA_ID_MASK;
  UINT32 Letters[3] = {(Vendor >> 10) & 0x1f, (Vendor >> 5) & 0x1f, Vendor & 0x1f};
  bool Compressed = (Vendor & 0x8000) == 0;
  // A letter value of 0 or above 26, or a set top bit, has no spelling in letters. An identifier
  // of zero is therefore printed as 0x0.
  for (UINT32 Letter : Letters) {
    Compressed = Compressed && Letter >= 1 && Letter <= 26;
  }
  if (Compressed) {
    Text.Print(u"%c%c%c%04X", u'A' + Letters[0] - 1, u'A' + Letters[1] - 1, u'A' + Letters[2] - 1, EISA_ID_TO_NUM(Id));
  } else {
    Text.Print(u"0x%x", Id);
  }
}

struct NODE_VIEW {
  const UINT8 *Bytes;
  UINTN Length;
  BOOLEAN DisplayOnly;
  BOOLEAN AllowShortcuts;
};

// A formatter prints the node's own form and answers TRUE, or answers FALSE (what it printed is dropped) when
// the node must take the generic form.
typedef bool (*NODE_FORMATTER)(TEXT_BUFFER &Text, const NODE_VIEW &Node);

// Serves the hardware, messaging and media vendor nodes, which share one layout and differ in
// keyword. The type byte selects the keyword.
bool VendorText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if (Node.Length < sizeof(VENDOR_DEVICE_PATH)) {
    return false;
  }
  EFI_GUID Guid = ReadGuid(Node.Bytes, OFFSET_OF(VENDOR_DEVICE_PATH, Guid));
  const CHAR16 *Keyword = u"VenHw";
  if (Node.Bytes[0] == MESSAGING_DEVICE_PATH) {
    Keyword = u"VenMsg";
    for (const GUID_KEYWORD &Shortcut : kVendorMessagingShortcuts) {
      // The length test matters as much as the GUID: a shortcut has no place for data, so a node
      // carrying vendor data must go on to the VenMsg form, which prints it.
      if (Guid == Shortcut.Guid && Node.Length == sizeof(VENDOR_DEVICE_PATH)) {
        Text.Print(u"%s()", Shortcut.Keyword);
        return true;
      }
    }
    if (Guid == kUartFlowControlGuid && Node.Length == sizeof(UART_FLOW_CONTROL_DEVICE_PATH)) {
      const CHAR16 *Name = NameOf(kUartFlowControlNames, Read32(Node.Bytes, 20));
      // A flow control value without a name falls through to VenMsg, where its four bytes appear
      // as data.
      if (Name != nullptr) {
        Text.Print(u"UartFlowCtrl(%s)", Name);
        return true;
      }
    }
  } else if (Node.Bytes[0] == MEDIA_DEVICE_PATH) {
    Keyword = u"VenMedia";
  }
  Text.Print(u"%s(%g", Keyword, &Guid);
  if (Node.Length > sizeof(VENDOR_DEVICE_PATH)) {
    Text.Char(u',');
    Text.Hex(Node.Bytes + sizeof(VENDOR_DEVICE_PATH), Node.Length - sizeof(VENDOR_DEVICE_PATH));
  }
  Text.Char(u')');
  return true;
}

bool AcpiText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if (Node.Length != sizeof(ACPI_HID_DEVICE_PATH)) {
    return false;
  }
  UINT32 Hid = Read32(Node.Bytes, 4);
  UINT32 Uid = Read32(Node.Bytes, 8);
  // The shortcuts are keyed by the number alone, so the vendor half must be PNP first. A HID of
  // 0x0a0341d0 with UID 0 gives PciRoot(0x0), while the same number under another vendor stays in
  // the Acpi form.
  if ((Hid & PNP_EISA_ID_MASK) == PNP_EISA_ID_CONST) {
    for (const ACPI_SHORTCUT &Shortcut : kAcpiShortcuts) {
      if (EISA_ID_TO_NUM(Hid) == Shortcut.PnpId) {
        Text.Print(u"%s(0x%x)", Shortcut.Keyword, Uid);
        return true;
      }
    }
  }
  Text.Print(u"Acpi(");
  PrintEisaId(Text, Hid);
  Text.Print(u",0x%x)", Uid);
  return true;
}

bool AcpiExText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  const UINTN Base = sizeof(ACPI_EXTENDED_HID_DEVICE_PATH);
  // Three empty strings still need three terminators, hence the 3 bytes beyond the fixed part.
  if (Node.Length < Base + 3) {
    return false;
  }
  // HIDSTR, UIDSTR, CIDSTR follow one another, each with its terminator, and fill the node exactly.
  const UINT8 *Strings[3];
  UINTN Lengths[3];
  UINTN Offset = Base;
  for (UINTN Index = 0; Index < 3; Index++) {
    // The first test catches a node used up by the earlier strings, before its remaining length is
    // computed. The last one catches a string that ran to the end of the node without a
    // terminator.
    if (Offset >= Node.Length || !AsciiLength(Node.Bytes + Offset, Node.Length - Offset, false, &Lengths[Index]) ||
        Offset + Lengths[Index] >= Node.Length) {
      return false;
    }
    Strings[Index] = Node.Bytes + Offset;
    Offset += Lengths[Index] + 1;
  }
  // Bytes left after the third terminator have no place in the text, so the node is refused.
  if (Offset != Node.Length) {
    return false;
  }
  UINT32 Hid = Read32(Node.Bytes, 4);
  UINT32 Uid = Read32(Node.Bytes, 8);
  UINT32 Cid = Read32(Node.Bytes, 12);
  // The short form names just HID, CID and UIDSTR, so it is allowed only when UID, HIDSTR and
  // CIDSTR are all empty or zero and there is a UIDSTR to show.
  if (Lengths[0] == 0 && Lengths[2] == 0 && Uid == 0 && Lengths[1] != 0) {
    Text.Print(u"AcpiExp(");
    PrintEisaId(Text, Hid);
    Text.Char(u',');
    PrintEisaId(Text, Cid);
    Text.Char(u',');
    PrintAscii(Text, Strings[1], Lengths[1]);
    Text.Char(u')');
    return true;
  }
  Text.Print(u"AcpiEx(");
  PrintEisaId(Text, Hid);
  Text.Char(u',');
  PrintEisaId(Text, Cid);
  // The text order is HID, CID, UID, HIDSTR, CIDSTR, UIDSTR, whereas the node stores UID before
  // CID and UIDSTR before CIDSTR. This is why index 2 is printed ahead of index 1 below.
  Text.Print(u",0x%x,", Uid);
  PrintAscii(Text, Strings[0], Lengths[0]);
  Text.Char(u',');
  PrintAscii(Text, Strings[2], Lengths[2]);
  Text.Char(u',');
  PrintAscii(Text, Strings[1], Lengths[1]);
  Text.Char(u')');
  return true;
}

bool AcpiAdrText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  // The node is a list of 32-bit values with at least one entry. A length of 12 leaves 8 bytes
  // after the header and prints two values; a length of 10 is refused.
  if (Node.Length < sizeof(ACPI_ADR_DEVICE_PATH) || (Node.Length - kHeaderSize) % 4 != 0) {
    return false;
  }
  Text.Print(u"AcpiAdr(");
  for (UINTN Offset = kHeaderSize; Offset < Node.Length; Offset += 4) {
    Text.Print(Offset == kHeaderSize ? u"0x%x" : u",0x%x", Read32(Node.Bytes, Offset));
  }
  Text.Char(u')');
  return true;
}

void PrintNamedOrHex(TEXT_BUFFER &Text, const NAMED_VALUE *Names, UINTN Count, UINT32 Value) {
  const CHAR16 *Name = NameOf(Names, Count, Value);
  if (Name != nullptr) {
    Text.Print(u"%s", Name);
  } else {
    Text.Print(u"0x%x", Value);
  }
}

bool AtaText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if (Node.Length != sizeof(ATAPI_DEVICE_PATH)) {
    return false;
  }
  Text.Print(u"Ata(");
  // Values beyond the two named ones are printed as numbers instead of being refused: 0 gives
  // Primary, 2 gives 0x2.
  PrintNamedOrHex(Text, kAtaControllerNames, ARRAY_SIZE(kAtaControllerNames), Node.Bytes[4]);
  Text.Char(u',');
  PrintNamedOrHex(Text, kAtaDriveNames, ARRAY_SIZE(kAtaDriveNames), Node.Bytes[5]);
  Text.Print(u",0x%x)", Read16(Node.Bytes, 6));
  return true;
}

bool FibreExText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if (Node.Length != sizeof(FIBRECHANNELEX_DEVICE_PATH)) {
    return false;
  }
  Text.Print(u"FibreEx(0x%016lx,0x%016lx)", ReadBigEndian64(Node.Bytes, 8), ReadBigEndian64(Node.Bytes, 16));
  return true;
}

bool MacText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if (Node.Length != sizeof(MAC_ADDR_DEVICE_PATH)) {
    return false;
  }
  UINT8 IfType = Node.Bytes[36];
  // Ethernet-like interfaces show their six bytes, when nothing else is in the field.
  UINTN Count = (IfType <= 1 && IsZero(Node.Bytes + 4 + 6, 32 - 6)) ? 6 : 32;
  Text.Print(u"MAC(");
  // The address field is 32 bytes long and starts at offset 4, so the text has either 12 or 64
  // digits. Non-zero bytes after the sixth force the long form, as the short one would lose them.
  Text.Hex(Node.Bytes + 4, Count);
  Text.Print(u",0x%x)", IfType);
  return true;
}

void PrintIpProtocol(TEXT_BUFFER &Text, UINT16 Protocol) {
  const CHAR16 *Name = NameOf(kIpProtocolNames, Protocol);
  if (Name != nullptr) {
    Text.Print(u"%s", Name);
  } else {
    Text.Print(u"%u", Protocol);
  }
}

// The standard text has no ports; they appear, between the local address and the gateway, only when set, so
// that such a node still reads back to the same bytes.
void PrintPorts(TEXT_BUFFER &Text, UINT16 RemotePort, UINT16 LocalPort) {
  if (RemotePort != 0 || LocalPort != 0) {
    // Both branches bring their own separators on either side, so callers must not print a comma
    // before or after this call.
    Text.Print(u",%u,%u,", RemotePort, LocalPort);
  } else {
    Text.Char(u',');
  }
}

bool Ipv4Text(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  // The text has just two words for the address origin, Static and DHCP, so a value above 1 in
  // byte 18 could not be told from 1 and takes the generic form.
  if (Node.Length != sizeof(IPv4_DEVICE_PATH) || Node.Bytes[18] > 1) {
    return false;
  }
  Text.Print(u"IPv4(");
  // The remote address comes first although the local one precedes it in the node. It is also all
  // that the display form shows.
  PrintIpv4(Text, Node.Bytes + 8);
  if (!Node.DisplayOnly) {
    Text.Char(u',');
    PrintIpProtocol(Text, Read16(Node.Bytes, 16));
    Text.Print(Node.Bytes[18] != 0 ? u",Static," : u",DHCP,");
    PrintIpv4(Text, Node.Bytes + 4);
    PrintPorts(Text, Read16(Node.Bytes, 14), Read16(Node.Bytes, 12));
    PrintIpv4(Text, Node.Bytes + 19);
    Text.Char(u',');
    PrintIpv4(Text, Node.Bytes + 23);
  }
  Text.Char(u')');
  return true;
}

bool Ipv6Text(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if (Node.Length != sizeof(IPv6_DEVICE_PATH)) {
    return false;
  }
  // The origin is looked up before anything is printed, and also for the display form, which does
  // not show it. An origin without a name therefore gives the generic form in both cases.
  const CHAR16 *Origin = NameOf(kIpv6OriginNames, Node.Bytes[42]);
  if (Origin == nullptr) {
    return false;
  }
  Text.Print(u"IPv6(");
  PrintIpv6(Text, Node.Bytes + 20);
  if (!Node.DisplayOnly) {
    Text.Char(u',');
    PrintIpProtocol(Text, Read16(Node.Bytes, 40));
    Text.Print(u",%s,", Origin);
    PrintIpv6(Text, Node.Bytes + 4);
    PrintPorts(Text, Read16(Node.Bytes, 38), Read16(Node.Bytes, 36));
    PrintIpv6(Text, Node.Bytes + 44);
    Text.Print(u",%u", Node.Bytes[43]);
  }
  Text.Char(u')');
  return true;
}

bool UartText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  // Parity and stop bits index the name tables directly, so these bounds must hold before the
  // print below. Parity 1 and stop bits 1 with 8 data bits at 115200 give Uart(115200,8,N,1).
  if (Node.Length != sizeof(UART_DEVICE_PATH) || Node.Bytes[17] >= ARRAY_SIZE(kUartParityNames) ||
      Node.Bytes[18] >= ARRAY_SIZE(kUartStopBitsNames)) {
    return false;
  }
  Text.Print(u"Uart(%lu,%u,%s,%s)", Read64(Node.Bytes, 8), Node.Bytes[16], kUartParityNames[Node.Bytes[17]],
             kUartStopBitsNames[Node.Bytes[18]]);
  return true;
}

bool UsbClassText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if (Node.Length != sizeof(USB_CLASS_DEVICE_PATH)) {
    return false;
  }
  UINT16 VendorId = Read16(Node.Bytes, 4);
  UINT16 ProductId = Read16(Node.Bytes, 6);
  UINT8 Class = Node.Bytes[8];
  UINT8 SubClass = Node.Bytes[9];
  UINT8 Protocol = Node.Bytes[10];
  // Of the formatters here, this is the one that looks at AllowShortcuts.
  if (Node.AllowShortcuts) {
    for (const USB_CLASS_SHORTCUT &Shortcut : kUsbClassShortcuts) {
      // Class 0xfe has keywords for particular subclasses only. Subclass 0x02 gives UsbIrdaBridge
      // without printing the subclass, while subclass 0x04 matches no row and falls to the
      // UsbClass form with all five numbers.
      if (Shortcut.Class != Class || (Shortcut.FixedSubClass && Shortcut.SubClass != SubClass)) {
        continue;
      }
      if (Shortcut.FixedSubClass) {
        Text.Print(u"%s(0x%x,0x%x,0x%x)", Shortcut.Keyword, VendorId, ProductId, Protocol);
      } else {
        Text.Print(u"%s(0x%x,0x%x,0x%x,0x%x)", Shortcut.Keyword, VendorId, ProductId, SubClass, Protocol);
      }
      return true;
    }
  }
  Text.Print(u"UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", VendorId, ProductId, Class, SubClass, Protocol);
  return true;
}

bool UsbWwidText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  const UINTN Base = sizeof(USB_WWID_DEVICE_PATH);
  if (Node.Length < Base || (Node.Length - Base) % 2 != 0) {
    return false;
  }
  UINTN Count = (Node.Length - Base) / 2;
  // Some devices store a terminator; it adds nothing to the text.
  if (Count > 0 && Read16(Node.Bytes, Base + 2 * (Count - 1)) == 0) {
    Count--;
  }
  // The string is checked in full before printing starts. A quote would close the quoted argument
  // early, and a null inside it would end the pool text.
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR16 Value = Read16(Node.Bytes, Base + 2 * Index);
    if (Value == 0 || Value == u'"') {
      return false;
    }
  }
  // Vendor and product are printed before the interface number, which precedes them in the node.
  Text.Print(u"UsbWwid(0x%x,0x%x,0x%x,\"", Read16(Node.Bytes, 6), Read16(Node.Bytes, 8), Read16(Node.Bytes, 4));
  for (UINTN Index = 0; Index < Count; Index++) {
    Text.Char(Read16(Node.Bytes, Base + 2 * Index));
  }
  Text.Print(u"\")");
  return true;
}

bool IscsiText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  const UINTN Base = sizeof(ISCSI_DEVICE_PATH);
  if (Node.Length < Base) {
    return false;
  }
  UINTN NameLength = 0;
  // The name has no terminator in the node but runs to its end. A null found earlier makes
  // NameLength shorter than the remaining bytes, and the node is refused.
  if (!AsciiLength(Node.Bytes + Base, Node.Length - Base, false, &NameLength) || NameLength != Node.Length - Base) {
    return false;
  }
  UINT16 Options = Read16(Node.Bytes, 6);
  constexpr UINT16 Known = ISCSI_LOGIN_OPTION_HEADER_DIGEST_USING_CRC32C | ISCSI_LOGIN_OPTION_DATA_DIGEST_USING_CRC32C |
                           ISCSI_LOGIN_OPTION_AUTHMETHOD_NON | ISCSI_LOGIN_OPTION_CHAP_UNI;
  bool NoAuthentication = (Options & ISCSI_LOGIN_OPTION_AUTHMETHOD_NON) != 0;
  bool ChapUni = (Options & ISCSI_LOGIN_OPTION_CHAP_UNI) != 0;
  // The text offers three authentication words, where neither bit set means CHAP_BI. Both bits
  // together, or a bit outside Known, could not be expressed and would be lost.
  if ((Options & ~Known) != 0 || (NoAuthentication && ChapUni)) {
    return false;
  }
  Text.Print(u"iSCSI(");
  PrintAscii(Text, Node.Bytes + Base, NameLength);
  Text.Print(u",0x%x,0x%016lx,%s,%s,%s,", Read16(Node.Bytes, 16), ReadBigEndian64(Node.Bytes, 8),
             (Options & ISCSI_LOGIN_OPTION_HEADER_DIGEST_USING_CRC32C) ? u"CRC32C" : u"None",
             (Options & ISCSI_LOGIN_OPTION_DATA_DIGEST_USING_CRC32C) ? u"CRC32C" : u"None",
             NoAuthentication ? u"None" : (ChapUni ? u"CHAP_UNI" : u"CHAP_BI"));
  UINT16 Protocol = Read16(Node.Bytes, 4);
  if (Protocol == 0) {
    Text.Print(u"TCP)");
  } else {
    Text.Print(u"0x%x)", Protocol);
  }
  return true;
}

bool NvmeText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if (Node.Length != sizeof(NVME_NAMESPACE_DEVICE_PATH)) {
    return false;
  }
  Text.Print(u"NVMe(0x%x,", Read32(Node.Bytes, 4));
  for (UINTN Index = 0; Index < 8; Index++) {
    Text.Print(Index == 0 ? u"%02x" : u"-%02x", Node.Bytes[8 + Index]);
  }
  Text.Char(u')');
  return true;
}

bool UriText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  // The URI is the whole argument, so only a quote or unbalanced parentheses would keep it from reading back.
  INTN Depth = 0;
  for (UINTN Offset = kHeaderSize; Offset < Node.Length; Offset++) {
    UINT8 Value = Node.Bytes[Offset];
    // The depth is tested at every byte and not just at the end, because text such as a)(b sums to
    // zero but closes the argument before it is opened.
    Depth += Value == u'(' ? 1 : (Value == u')' ? -1 : 0);
    if (Value == 0 || Value == u'"' || Depth < 0) {
      return false;
    }
  }
  if (Depth != 0) {
    return false;
  }
  Text.Print(u"Uri(");
  PrintAscii(Text, Node.Bytes + kHeaderSize, Node.Length - kHeaderSize);
  Text.Char(u')');
  return true;
}

bool BluetoothText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if (Node.Length != sizeof(BLUETOOTH_DEVICE_PATH)) {
    return false;
  }
  Text.Print(u"Bluetooth(");
  Text.Hex(Node.Bytes + 4, 6);
  Text.Char(u')');
  return true;
}

bool BluetoothLeText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if (Node.Length != sizeof(BLUETOOTH_LE_DEVICE_PATH)) {
    return false;
  }
  Text.Print(u"BluetoothLE(");
  Text.Hex(Node.Bytes + 4, 6);
  Text.Print(u",0x%x)", Node.Bytes[10]);
  return true;
}

bool WifiText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if (Node.Length != sizeof(WIFI_DEVICE_PATH)) {
    return false;
  }
  UINTN Length = 0;
  // The name ends at its first null, so anything but zeros behind it would vanish from the text. A
  // name of all 32 bytes has no null and passes with an empty remainder.
  if (!AsciiLength(Node.Bytes + 4, 32, false, &Length) || !IsZero(Node.Bytes + 4 + Length, 32 - Length)) {
    return false;
  }
  Text.Print(u"Wi-Fi(");
  PrintAscii(Text, Node.Bytes + 4, Length);
  Text.Char(u')');
  return true;
}

bool DnsText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  const UINTN Base = sizeof(DNS_DEVICE_PATH);
  // The list must hold at least one whole entry. Entries have the size of EFI_IP_ADDRESS for
  // either family, and byte 4 tells which family applies to all of them.
  if (Node.Length <= Base || (Node.Length - Base) % sizeof(EFI_IP_ADDRESS) != 0 || Node.Bytes[4] > 1) {
    return false;
  }
  bool IsIpv6 = Node.Bytes[4] != 0;
  for (UINTN Offset = Base; Offset < Node.Length; Offset += sizeof(EFI_IP_ADDRESS)) {
    // An IPv4 address fills the first four bytes of its entry, and the text shows no more than
    // those. All entries are checked before printing starts.
    if (!IsIpv6 && !IsZero(Node.Bytes + Offset + 4, sizeof(EFI_IP_ADDRESS) - 4)) {
      return false;
    }
  }
  Text.Print(u"Dns(");
  for (UINTN Offset = Base; Offset < Node.Length; Offset += sizeof(EFI_IP_ADDRESS)) {
    if (Offset != Base) {
      Text.Char(u',');
    }
    if (IsIpv6) {
      PrintIpv6(Text, Node.Bytes + Offset);
    } else {
      PrintIpv4(Text, Node.Bytes + Offset);
    }
  }
  Text.Char(u')');
  return true;
}

bool HardDriveText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if (Node.Length != sizeof(HARDDRIVE_DEVICE_PATH)) {
    return false;
  }
  UINT8 MbrType = Node.Bytes[40];
  UINT8 SignatureType = Node.Bytes[41];
  // The text names one type for both fields, and an MBR signature has four bytes.
  bool Mbr = SignatureType == SIGNATURE_TYPE_MBR && MbrType == MBR_TYPE_PCAT && IsZero(Node.Bytes + 28, 12);
  bool Gpt = SignatureType == SIGNATURE_TYPE_GUID && MbrType == MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  if (!Mbr && !Gpt) {
    return false;
  }
  Text.Print(u"HD(%u,", Read32(Node.Bytes, 4));
  if (Mbr) {
    // The signature is printed as a little-endian number padded to eight digits: bytes 0x78 0x56
    // 0x34 0x12 give 0x12345678.
    Text.Print(u"MBR,0x%08x", Read32(Node.Bytes, 24));
  } else {
    Text.Print(u"GPT,");
    PrintGuid(Text, Node.Bytes, 24);
  }
  // Start and size of the partition are left out of the display form, which identifies it by
  // number and signature alone.
  if (!Node.DisplayOnly) {
    Text.Print(u",0x%lx,0x%lx", Read64(Node.Bytes, 8), Read64(Node.Bytes, 16));
  }
  Text.Char(u')');
  return true;
}

// The name is printed bare, without keyword or parentheses, up to its first null or the end of the
// node, so a name without a terminator is not read past the node.
bool FilePathText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if ((Node.Length - kHeaderSize) % 2 != 0) {
    return false;
  }
  for (UINTN Offset = kHeaderSize; Offset < Node.Length; Offset += 2) {
    CHAR16 Value = Read16(Node.Bytes, Offset);
    if (Value == 0) {
      break;
    }
    Text.Char(Value);
  }
  return true;
}

bool RamDiskText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if (Node.Length != sizeof(MEDIA_RAM_DISK_DEVICE_PATH)) {
    return false;
  }
  EFI_GUID Type = ReadGuid(Node.Bytes, 20);
  UINT64 Start = Read64(Node.Bytes, 4);
  UINT64 End = Read64(Node.Bytes, 12);
  UINT16 Instance = Read16(Node.Bytes, 36);
  for (const GUID_KEYWORD &Shortcut : kRamDiskShortcuts) {
    // A known type is implied by its keyword and not printed; any other type goes into the RamDisk
    // form as a fourth argument.
    if (Type == Shortcut.Guid) {
      Text.Print(u"%s(0x%lx,0x%lx,%u)", Shortcut.Keyword, Start, End, Instance);
      return true;
    }
  }
  Text.Print(u"RamDisk(0x%lx,0x%lx,%u,%g)", Start, End, Instance, &Type);
  return true;
}

bool BbsText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  const UINTN Base = OFFSET_OF(BBS_BBS_DEVICE_PATH, String);
  UINTN Length = 0;
  // The string must end with the node, its single terminator being the last byte. It is quoted in
  // the text, so commas, slashes and parentheses are accepted and only a quote is refused.
  if (Node.Length <= Base || !AsciiLength(Node.Bytes + Base, Node.Length - Base, true, &Length) ||
      Base + Length + 1 != Node.Length) {
    return false;
  }
  Text.Print(u"BBS(");
  PrintNamedOrHex(Text, kBbsTypeNames, ARRAY_SIZE(kBbsTypeNames), Read16(Node.Bytes, 4));
  Text.Print(u",\"");
  PrintAscii(Text, Node.Bytes + Base, Length);
  Text.Print(u"\",0x%x)", Read16(Node.Bytes, 6));
  return true;
}

// Reached when a single end node is converted: the path loop handles end nodes itself and does not
// pass them to PrintNode. An end of the entire path gives an empty text, an end of an instance a
// comma.
bool EndText(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  if (Node.Length != kHeaderSize) {
    return false;
  }
  if (Node.Bytes[1] == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
    Text.Char(u',');
  }
  return true;
}

struct FORMATTER_ENTRY {
  UINT8 Type;
  UINT8 SubType;
  NODE_FORMATTER Formatter;
};
// PrintNode searches this table before kFixedNodes and settles on the first row with the same type
// and subtype, so a pair listed here hides any row for it in kFixedNodes.
constexpr FORMATTER_ENTRY kFormatters[] = {
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, VendorText},
    {ACPI_DEVICE_PATH, ACPI_DP, AcpiText},
    {ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, AcpiExText},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, AcpiAdrText},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, AtaText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, FibreExText},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, VendorText},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacText},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Ipv4Text},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Ipv6Text},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, UartText},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, UsbClassText},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, UsbWwidText},
    {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, IscsiText},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, NvmeText},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, UriText},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, BluetoothText},
    {MESSAGING_DEVICE_PATH, MSG_WIFI_DP, WifiText},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, BluetoothLeText},
    {MESSAGING_DEVICE_PATH, MSG_DNS_DP, DnsText},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, HardDriveText},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, VendorText},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FilePathText},
    {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, RamDiskText},
    {BBS_DEVICE_PATH, BBS_BBS_DP, BbsText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, EndText},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, EndText},
};

// The caller must already have matched the node's length to the entry, since the field offsets are
// used here without a check.
void PrintFixedNode(TEXT_BUFFER &Text, const FIXED_NODE &Entry, const NODE_VIEW &Node) {
  Text.Print(u"%s(", Entry.Keyword);
  UINTN Count = Node.DisplayOnly ? Entry.DisplayFieldCount : Entry.FieldCount;
  for (UINTN Index = 0; Index < Count; Index++) {
    // Fields follow the order of the text. For Pci, offset 5 comes before offset 4, so bytes 0x02
    // 0x1f at offset 4 print as Pci(0x1f,0x2).
    const NODE_FIELD &Field = Entry.Fields[Index];
    if (Index > 0) {
      Text.Char(u',');
    }
    if (Field.Format == FieldGuid) {
      PrintGuid(Text, Node.Bytes, Field.Offset);
    } else {
      UINT64 Value = ReadField(Node.Bytes, Field.Offset, Field.Size);
      Text.Print(Field.Format == FieldDecimal ? u"%lu" : u"0x%lx", Value);
    }
  }
  Text.Char(u')');
}

void PrintGenericNode(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  const CHAR16 *Keyword = nullptr;
  for (const GENERIC_KEYWORD &Generic : kGenericKeywords) {
    if (Generic.Type == Node.Bytes[0]) {
      Keyword = Generic.Keyword;
    }
  }
  // A type with a keyword of its own needs only the subtype as a number; any other type is printed
  // with both. A hardware node of subtype 9 begins HardwarePath(9, and a node of type 9 and
  // subtype 1 begins Path(9,1.
  if (Keyword != nullptr) {
    Text.Print(u"%s(%u", Keyword, Node.Bytes[1]);
  } else {
    Text.Print(u"%s(%u,%u", kGenericPathKeyword, Node.Bytes[0], Node.Bytes[1]);
  }
  // A node that is all header gets no comma, so the text has no empty data argument.
  if (Node.Length > kHeaderSize) {
    Text.Char(u',');
    Text.Hex(Node.Bytes + kHeaderSize, Node.Length - kHeaderSize);
  }
  Text.Char(u')');
}

void PrintNode(TEXT_BUFFER &Text, const NODE_VIEW &Node) {
  UINT8 Type = Node.Bytes[0];
  UINT8 SubType = Node.Bytes[1];
  for (const FORMATTER_ENTRY &Entry : kFormatters) {
    if (Entry.Type == Type && Entry.SubType == SubType) {
      UINTN Mark = Text.Mark();
      if (Entry.Formatter(Text, Node)) {
        return;
      }
      // A formatter may refuse after it has begun printing. Going back to the mark removes its
      // partial text before the generic form is added.
      Text.Rewind(Mark);
      PrintGenericNode(Text, Node);
      return;
    }
  }
  for (const FIXED_NODE &Entry : kFixedNodes) {
    if (Entry.Type == Type && Entry.SubType == SubType) {
      // The type is known but the length is not the expected one. Printing the fields could read
      // past the node or leave out its extra bytes, so it goes to the generic form.
      if (Entry.Length == Node.Length) {
        PrintFixedNode(Text, Entry, Node);
        return;
      }
      break;
    }
  }
  PrintGenericNode(Text, Node);
}

} // namespace

CHAR16 *EFIAPI ConvertDeviceNodeToText(IN CONST EFI_DEVICE_PATH_PROTOCOL *DeviceNode, IN BOOLEAN DisplayOnly,
                                       IN BOOLEAN AllowShortcuts) {
  UINTN Length = DevicePathNodeLength(DeviceNode);
  // Formatters subtract the header size from the length without checking, so a shorter length
  // would wrap around to a huge count.
  if (Length < kHeaderSize) {
    return nullptr;
  }
  TEXT_BUFFER Text;
  PrintNode(Text, {reinterpret_cast<const UINT8 *>(DeviceNode), Length, DisplayOnly, AllowShortcuts});
  return Text.Take();
}

CHAR16 *EFIAPI ConvertDevicePathToText(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN BOOLEAN DisplayOnly,
                                       IN BOOLEAN AllowShortcuts) {
  // The size is 0 for a null pointer and for a path that fails validation, which lets the loop
  // below follow the node lengths to the end node.
  if (GetDevicePathSize(DevicePath) == 0) {
    return nullptr;
  }
  TEXT_BUFFER Text;
  // True at the start and after each comma, so a slash appears only between two nodes of the same
  // instance. Nodes A and B, an instance end and node C give A/B,C.
  bool InstanceStart = true;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (IsDevicePathEndInstance(Node)) {
      Text.Char(u',');
      InstanceStart = true;
      continue;
    }
    if (!InstanceStart) {
      Text.Char(u'/');
    }
    PrintNode(Text, {reinterpret_cast<const UINT8 *>(Node), DevicePathNodeLength(Node), DisplayOnly, AllowShortcuts});
    InstanceStart = false;
  }
  // The caller frees the returned text with FreePool. A path made of just its end node gives an
  // empty string, not NULL.
  return Text.Take();
}
