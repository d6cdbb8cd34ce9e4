// The HII configuration routing protocol: configuration strings split at each routing header and handed to the
// driver whose config access protocol sits on the handle with the header's device path, the whole database's
// configuration, and the conversions between <BlockConfig> strings and binary blocks.
//
// The string syntax: a <ConfigHdr> is GUID=<32 hex digits: the GUID's bytes in memory order>&NAME=<4 hex digits
// per character>&PATH=<2 hex digits per byte of the device path>. A request element is &OFFSET=<n>&WIDTH=<n>,
// a configuration element adds &VALUE=<n>; those numbers are hex, most significant digit first, and VALUE is the
// number that the block's bytes form read little-endian (its last two digits are the byte at OFFSET). Several
// requests or configurations in one string start each with its own header, joined by '&'. Keywords are upper
// case; digits may be either case, and what this protocol writes is lower case.
//
// Progress, on every error, points at the '&' before the name/value pair at fault (at the start of the string
// when the first pair is at fault); on success at the string's terminating null.
#include "HiiDatabaseInternal.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/HiiConfigAccess.h>

namespace {

constexpr CHAR16 kHexDigits[] = u"0123456789abcdef";

// The parts of a routing header found in a string.
struct CONFIG_HDR {
  CONST CHAR16 *Start;
  CONST CHAR16 *Guid; // 32 digits
  CONST CHAR16 *Name;
  UINTN NameDigits;
  CONST CHAR16 *Path;
  UINTN PathDigits;
  CONST CHAR16 *End; // the '&' after the header, or the null
};

// One block element: &OFFSET=..&WIDTH=..[&VALUE=..].
struct BLOCK_ELEMENT {
  UINTN Offset;
  UINTN Width;
  CONST CHAR16 *NameEnd; // after the width's digits
  CONST CHAR16 *Value;   // the value's first digit, or NULL
  UINTN ValueDigits;
  CONST CHAR16 *End; // the '&' after the element, or the null
};

BOOLEAN Keyword(CONST CHAR16 *Text, CONST CHAR16 *Word) { return StrnCmp(Text, Word, StrLen(Word)) == 0; }

UINTN HexRun(CONST CHAR16 *Text) {
  UINTN Count = 0;
  while (IsHexDigitChar(Text[Count])) {
    Count++;
  }
  return Count;
}

UINT8 HexByte(CONST CHAR16 *Text) {
  return static_cast<UINT8>((HexCharToUintn(Text[0]) << 4) | HexCharToUintn(Text[1]));
}

// A number of at least one digit that fits a UINTN; *Digits is its length.
BOOLEAN ReadNumber(CONST CHAR16 *Text, UINTN *Value, UINTN *Digits) {
  UINTN Count = HexRun(Text);
  if (Count == 0) {
    return FALSE;
  }
  UINTN Result = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    if ((Result >> (8 * sizeof(UINTN) - 4)) != 0) {
      return FALSE;
    }
    Result = (Result << 4) | HexCharToUintn(Text[Index]);
  }
  *Value = Result;
  *Digits = Count;
  return TRUE;
}

BOOLEAN AtPairEnd(CHAR16 Char) { return Char == 0 || Char == u'&'; }

// Parses the header that starts Text; on failure *Fault is where the pair at fault begins.
BOOLEAN ParseHeader(CONST CHAR16 *Text, CONFIG_HDR *Header, CONST CHAR16 **Fault) {
  *Fault = Text;
  Header->Start = Text;
  if (!Keyword(Text, u"GUID=") || HexRun(Text + 5) != 32 || Text[5 + 32] != u'&') {
    return FALSE;
  }
  Header->Guid = Text + 5;
  CONST CHAR16 *Pair = Text + 5 + 32;
  *Fault = Pair;
  if (!Keyword(Pair, u"&NAME=")) {
    return FALSE;
  }
  UINTN Digits = HexRun(Pair + 6);
  if (Digits % 4 != 0 || Pair[6 + Digits] != u'&') {
    return FALSE;
  }
  Header->Name = Pair + 6;
  Header->NameDigits = Digits;
  Pair += 6 + Digits;
  *Fault = Pair;
  if (!Keyword(Pair, u"&PATH=")) {
    return FALSE;
  }
  Digits = HexRun(Pair + 6);
  if (Digits == 0 || Digits % 2 != 0 || !AtPairEnd(Pair[6 + Digits])) {
    return FALSE;
  }
  Header->Path = Pair + 6;
  Header->PathDigits = Digits;
  Header->End = Pair + 6 + Digits;
  *Fault = nullptr;
  return TRUE;
}

// Parses the element at Text (its '&'); WantValue asks for the &VALUE= part. A zero width is no block.
BOOLEAN ParseElement(CONST CHAR16 *Text, BOOLEAN WantValue, BLOCK_ELEMENT *Element) {
  UINTN Digits = 0;
  if (!Keyword(Text, u"&OFFSET=") || !ReadNumber(Text + 8, &Element->Offset, &Digits)) {
    return FALSE;
  }
  Text += 8 + Digits;
  if (!Keyword(Text, u"&WIDTH=") || !ReadNumber(Text + 7, &Element->Width, &Digits) || Element->Width == 0) {
    return FALSE;
  }
  Text += 7 + Digits;
  Element->NameEnd = Text;
  Element->Value = nullptr;
  Element->ValueDigits = 0;
  if (WantValue) {
    if (!Keyword(Text, u"&VALUE=")) {
      return FALSE;
    }
    Digits = HexRun(Text + 7);
    if (Digits == 0) {
      return FALSE;
    }
    // Digits beyond the width may only be leading zeros.
    if (Element->Width < MAX_UINTN / 2 && Digits > 2 * Element->Width) {
      for (UINTN Index = 0; Index < Digits - 2 * Element->Width; Index++) {
        if (Text[7 + Index] != u'0') {
          return FALSE;
        }
      }
    }
    Element->Value = Text + 7;
    Element->ValueDigits = Digits;
    Text += 7 + Digits;
  }
  if (!AtPairEnd(*Text)) {
    return FALSE;
  }
  Element->End = Text;
  return Element->Offset <= MAX_UINTN - Element->Width;
}

// Byte Index (from OFFSET) of an element's value: the pair of digits that many pairs from the end.
UINT8 ValueByte(CONST BLOCK_ELEMENT &Element, UINTN Index) {
  if (Element.ValueDigits < 2 * Index + 1) {
    return 0;
  }
  UINTN Low = Element.ValueDigits - 2 * Index - 1;
  UINT8 Byte = static_cast<UINT8>(HexCharToUintn(Element.Value[Low]));
  if (Low > 0) {
    Byte = static_cast<UINT8>(Byte | (HexCharToUintn(Element.Value[Low - 1]) << 4));
  }
  return Byte;
}

// Where the configuration after the one at Text starts: the '&' of the next "&GUID=", or the null.
CONST CHAR16 *NextConfig(CONST CHAR16 *Text) {
  for (CONST CHAR16 *At = Text; *At != 0; At++) {
    if (*At == u'&' && Keyword(At, u"&GUID=")) {
      return At;
    }
  }
  return Text + StrLen(Text);
}

BOOLEAN SameGuid(CONST CONFIG_HDR &Header, CONST EFI_GUID *Guid) {
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Guid);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (HexByte(Header.Guid + 2 * Index) != Bytes[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN SameName(CONST CONFIG_HDR &Header, CONST CHAR16 *Name) {
  UINTN Length = StrLen(Name);
  if (Header.NameDigits != 4 * Length) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    CONST CHAR16 *Digits = Header.Name + 4 * Index;
    UINTN Char = (static_cast<UINTN>(HexByte(Digits)) << 8) | HexByte(Digits + 2);
    if (Char != Name[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN SamePath(CONST CONFIG_HDR &Header, CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = GetDevicePathSize(Path);
  if (Size == 0 || Header.PathDigits != 2 * Size) {
    return FALSE;
  }
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Path);
  for (UINTN Index = 0; Index < Size; Index++) {
    if (HexByte(Header.Path + 2 * Index) != Bytes[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// The config access protocol on the handle whose device path is the header's, or NULL.
EFI_HII_CONFIG_ACCESS_PROTOCOL *AccessOf(CONST CONFIG_HDR &Header) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
  for (UINTN Index = 0; Index < Count && Access == nullptr; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handles[Index]);
    if (Path != nullptr && SamePath(Header, Path)) {
      gBS->HandleProtocol(Handles[Index], &gEfiHiiConfigAccessProtocolGuid, reinterpret_cast<VOID **>(&Access));
    }
  }
  gBS->FreePool(Handles);
  return Access;
}

CHAR16 *CopyRange(CONST CHAR16 *Start, CONST CHAR16 *End) {
  UINTN Length = static_cast<UINTN>(End - Start);
  CHAR16 *Copy = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Copy != nullptr) {
    CopyMem(Copy, Start, Length * sizeof(CHAR16));
    Copy[Length] = 0;
  }
  return Copy;
}

// A growing answer: configurations joined by '&'.
struct JOINED {
  CHAR16 *Text = nullptr;
  UINTN Length = 0;

  BOOLEAN Append(CONST CHAR16 *Part) {
    UINTN PartLength = StrLen(Part);
    if (PartLength == 0) {
      return TRUE;
    }
    UINTN Separator = Length != 0 ? 1 : 0;
    UINTN NewLength = Length + Separator + PartLength;
    CHAR16 *Grown = static_cast<CHAR16 *>(AllocatePool((NewLength + 1) * sizeof(CHAR16)));
    if (Grown == nullptr) {
      return FALSE;
    }
    if (Text != nullptr) {
      CopyMem(Grown, Text, Length * sizeof(CHAR16));
      FreePool(Text);
    }
    if (Separator != 0) {
      Grown[Length] = u'&';
    }
    CopyMem(Grown + Length + Separator, Part, PartLength * sizeof(CHAR16));
    Grown[NewLength] = 0;
    Text = Grown;
    Length = NewLength;
    return TRUE;
  }
  // The text for the caller: an empty string when nothing was appended.
  CHAR16 *Take() {
    CHAR16 *Result = Text != nullptr ? Text : static_cast<CHAR16 *>(AllocateZeroPool(sizeof(CHAR16)));
    Text = nullptr;
    Length = 0;
    return Result;
  }
  VOID Release() {
    if (Text != nullptr) {
      FreePool(Text);
    }
    Text = nullptr;
    Length = 0;
  }
};

// The driver's Progress (inside Copy, the copy of the configuration at Start) as a place in the caller's string.
EFI_STRING MapProgress(CONST CHAR16 *Start, CONST CHAR16 *Copy, CONST CHAR16 *DriverProgress) {
  UINTN Length = StrLen(Copy);
  if (DriverProgress != nullptr && DriverProgress >= Copy && DriverProgress <= Copy + Length) {
    return const_cast<EFI_STRING>(Start + (DriverProgress - Copy));
  }
  return const_cast<EFI_STRING>(Start);
}

// Splits Multi at its headers and hands each configuration to its driver, Extract (ExtractConfig, answers
// joined into *Results) or not (RouteConfig).
EFI_STATUS Route(CONST CHAR16 *Multi, BOOLEAN Extract, EFI_STRING *Progress, EFI_STRING *Results) {
  JOINED Joined;
  CONST CHAR16 *Start = Multi;
  for (;;) {
    CONFIG_HDR Header;
    CONST CHAR16 *Fault = nullptr;
    if (!ParseHeader(Start, &Header, &Fault)) {
      *Progress = const_cast<EFI_STRING>(Fault);
      Joined.Release();
      return EFI_INVALID_PARAMETER;
    }
    CONST CHAR16 *End = NextConfig(Header.End);
    EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = AccessOf(Header);
    if (Access == nullptr) {
      *Progress = const_cast<EFI_STRING>(Start);
      Joined.Release();
      return EFI_NOT_FOUND;
    }
    CHAR16 *Copy = CopyRange(Start, End);
    if (Copy == nullptr) {
      *Progress = const_cast<EFI_STRING>(Start);
      Joined.Release();
      return EFI_OUT_OF_RESOURCES;
    }
    EFI_STRING DriverProgress = nullptr;
    EFI_STRING Answer = nullptr;
    EFI_STATUS Status = Extract ? Access->ExtractConfig(Access, Copy, &DriverProgress, &Answer)
                                : Access->RouteConfig(Access, Copy, &DriverProgress);
    if (EFI_ERROR(Status)) {
      *Progress = MapProgress(Start, Copy, DriverProgress);
      FreePool(Copy);
      if (Answer != nullptr) {
        FreePool(Answer);
      }
      Joined.Release();
      return Status;
    }
    FreePool(Copy);
    if (Answer != nullptr) {
      BOOLEAN Appended = Joined.Append(Answer);
      FreePool(Answer);
      if (!Appended) {
        *Progress = const_cast<EFI_STRING>(Start);
        Joined.Release();
        return EFI_OUT_OF_RESOURCES;
      }
    }
    if (*End == 0) {
      *Progress = const_cast<EFI_STRING>(End);
      break;
    }
    Start = End + 1;
  }
  if (Results != nullptr) {
    *Results = Joined.Take();
    if (*Results == nullptr) {
      *Progress = const_cast<EFI_STRING>(Multi);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiExtractConfig(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN CONST EFI_STRING Request,
                                   OUT EFI_STRING *Progress, OUT EFI_STRING *Results) {
  if (This == nullptr || Request == nullptr || Progress == nullptr || Results == nullptr) {
    if (Progress != nullptr) {
      *Progress = Request;
    }
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Request;
  return Route(Request, TRUE, Progress, Results);
}

EFI_STATUS EFIAPI HiiRouteConfig(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN CONST EFI_STRING Configuration,
                                 OUT EFI_STRING *Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) {
    if (Progress != nullptr) {
      *Progress = Configuration;
    }
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Configuration;
  return Route(Configuration, FALSE, Progress, nullptr);
}

EFI_STATUS EFIAPI HiiExportConfig(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, OUT EFI_STRING *Results) {
  if (This == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  JOINED Joined;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count, &Handles))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handles[Index]);
      BOOLEAN Published = FALSE;
      LIST_ENTRY *Lists = HiiPackageLists();
      for (LIST_ENTRY *Link = Lists->ForwardLink; Path != nullptr && Link != Lists && !Published;
           Link = Link->ForwardLink) {
        HII_PACKAGE_LIST *List = BASE_CR(Link, HII_PACKAGE_LIST, Link);
        Published = List->DevicePath != nullptr && CompareDevicePath(List->DevicePath, Path);
      }
      EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
      if (!Published || EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiHiiConfigAccessProtocolGuid,
                                                      reinterpret_cast<VOID **>(&Access)))) {
        continue;
      }
      // A driver that cannot answer for all its settings is left out; the others still are exported.
      EFI_STRING Progress = nullptr;
      EFI_STRING Answer = nullptr;
      if (EFI_ERROR(Access->ExtractConfig(Access, nullptr, &Progress, &Answer)) || Answer == nullptr) {
        continue;
      }
      BOOLEAN Appended = Joined.Append(Answer);
      FreePool(Answer);
      if (!Appended) {
        gBS->FreePool(Handles);
        Joined.Release();
        return EFI_OUT_OF_RESOURCES;
      }
    }
    gBS->FreePool(Handles);
  }
  *Results = Joined.Take();
  return *Results != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI HiiBlockToConfig(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN CONST EFI_STRING ConfigRequest,
                                   IN CONST UINT8 *Block, IN CONST UINTN BlockSize, OUT EFI_STRING *Config,
                                   OUT EFI_STRING *Progress) {
  if (This == nullptr || ConfigRequest == nullptr || Block == nullptr || Config == nullptr || Progress == nullptr) {
    if (Progress != nullptr) {
      *Progress = ConfigRequest;
    }
    return EFI_INVALID_PARAMETER;
  }
  *Progress = ConfigRequest;
  CONFIG_HDR Header;
  CONST CHAR16 *Fault = nullptr;
  if (!ParseHeader(ConfigRequest, &Header, &Fault)) {
    *Progress = const_cast<EFI_STRING>(Fault);
    return EFI_INVALID_PARAMETER;
  }
  // Checked whole first, so that nothing is allocated for a request that cannot be answered.
  UINTN Length = static_cast<UINTN>(Header.End - ConfigRequest);
  CONST CHAR16 *At = Header.End;
  while (*At != 0) {
    BLOCK_ELEMENT Element;
    if (!ParseElement(At, FALSE, &Element)) {
      *Progress = const_cast<EFI_STRING>(At);
      return EFI_INVALID_PARAMETER;
    }
    if (Element.Offset > BlockSize || Element.Width > BlockSize - Element.Offset) {
      *Progress = const_cast<EFI_STRING>(At);
      return EFI_DEVICE_ERROR;
    }
    Length += static_cast<UINTN>(Element.End - At) + 7 + 2 * Element.Width;
    At = Element.End;
  }
  CHAR16 *Answer = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Answer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN HeaderLength = static_cast<UINTN>(Header.End - ConfigRequest);
  CopyMem(Answer, ConfigRequest, HeaderLength * sizeof(CHAR16));
  CHAR16 *Out = Answer + HeaderLength;
  for (At = Header.End; *At != 0;) {
    BLOCK_ELEMENT Element;
    ParseElement(At, FALSE, &Element);
    UINTN NameLength = static_cast<UINTN>(Element.End - At);
    CopyMem(Out, At, NameLength * sizeof(CHAR16));
    Out += NameLength;
    CopyMem(Out, u"&VALUE=", 7 * sizeof(CHAR16));
    Out += 7;
    // The byte at the highest offset leads.
    for (UINTN Index = Element.Width; Index > 0; Index--) {
      UINT8 Byte = Block[Element.Offset + Index - 1];
      *Out++ = kHexDigits[Byte >> 4];
      *Out++ = kHexDigits[Byte & 0xF];
    }
    At = Element.End;
  }
  *Out = 0;
  *Config = Answer;
  *Progress = const_cast<EFI_STRING>(At);
  return EFI_SUCCESS;
}

// Writes the values of the elements in [From, To) that end within Capacity bytes.
VOID WriteElements(CONST CHAR16 *From, CONST CHAR16 *To, UINT8 *Block, UINTN Capacity) {
  for (CONST CHAR16 *At = From; At < To && *At != 0;) {
    BLOCK_ELEMENT Element;
    if (!ParseElement(At, TRUE, &Element)) {
      return;
    }
    if (Block != nullptr && Element.Offset + Element.Width <= Capacity) {
      for (UINTN Index = 0; Index < Element.Width; Index++) {
        Block[Element.Offset + Index] = ValueByte(Element, Index);
      }
    }
    At = Element.End;
  }
}

EFI_STATUS EFIAPI HiiConfigToBlock(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN CONST EFI_STRING ConfigResp,
                                   IN OUT UINT8 *Block, IN OUT UINTN *BlockSize, OUT EFI_STRING *Progress) {
  if (This == nullptr || ConfigResp == nullptr || BlockSize == nullptr || Progress == nullptr) {
    if (Progress != nullptr) {
      *Progress = ConfigResp;
    }
    return EFI_INVALID_PARAMETER;
  }
  *Progress = ConfigResp;
  CONFIG_HDR Header;
  CONST CHAR16 *Fault = nullptr;
  if (!ParseHeader(ConfigResp, &Header, &Fault)) {
    *Progress = const_cast<EFI_STRING>(Fault);
    return EFI_INVALID_PARAMETER;
  }
  UINTN Capacity = Block != nullptr ? *BlockSize : 0;
  UINTN Needed = 0;
  CONST CHAR16 *FirstBeyond = nullptr;
  CONST CHAR16 *At = Header.End;
  while (*At != 0) {
    BLOCK_ELEMENT Element;
    if (!ParseElement(At, TRUE, &Element)) {
      // What came before the bad pair is written, as far as the block holds it.
      WriteElements(Header.End, At, Block, Capacity);
      *Progress = const_cast<EFI_STRING>(At);
      return EFI_INVALID_PARAMETER;
    }
    UINTN End = Element.Offset + Element.Width;
    Needed = MAX(Needed, End);
    if (End > Capacity && FirstBeyond == nullptr) {
      FirstBeyond = At;
    }
    At = Element.End;
  }
  if (Needed > Capacity) {
    // Only the size is told: the block stays as it was.
    *BlockSize = Needed;
    *Progress = const_cast<EFI_STRING>(FirstBeyond);
    return EFI_BUFFER_TOO_SMALL;
  }
  WriteElements(Header.End, At, Block, Capacity);
  // The largest index written.
  *BlockSize = Needed != 0 ? Needed - 1 : 0;
  *Progress = const_cast<EFI_STRING>(At);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiGetAltConfig(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN CONST EFI_STRING ConfigResp,
                                  IN CONST EFI_GUID *Guid, IN CONST EFI_STRING Name,
                                  IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN CONST UINT16 *AltCfgId,
                                  OUT EFI_STRING *AltCfgResp) {
  if (This == nullptr || ConfigResp == nullptr || AltCfgResp == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (CONST CHAR16 *Start = ConfigResp; *Start != 0;) {
    CONFIG_HDR Header;
    CONST CHAR16 *Fault = nullptr;
    if (!ParseHeader(Start, &Header, &Fault)) {
      return EFI_INVALID_PARAMETER;
    }
    CONST CHAR16 *End = NextConfig(Header.End);
    CONST CHAR16 *Body = Header.End;
    BOOLEAN Alternate = FALSE;
    UINTN Id = 0;
    if (Keyword(Body, u"&ALTCFG=")) {
      UINTN Digits = 0;
      if (!ReadNumber(Body + 8, &Id, &Digits) || !AtPairEnd(Body[8 + Digits])) {
        return EFI_INVALID_PARAMETER;
      }
      Alternate = TRUE;
      Body += 8 + Digits;
    }
    BOOLEAN Wanted = (Guid == nullptr || SameGuid(Header, Guid)) && (Name == nullptr || SameName(Header, Name)) &&
                     (DevicePath == nullptr || SamePath(Header, DevicePath)) &&
                     (AltCfgId == nullptr ? !Alternate : (Alternate && Id == *AltCfgId));
    if (Wanted) {
      UINTN HeaderLength = static_cast<UINTN>(Header.End - Start);
      UINTN BodyLength = static_cast<UINTN>(End - Body);
      CHAR16 *Answer = static_cast<CHAR16 *>(AllocatePool((HeaderLength + BodyLength + 1) * sizeof(CHAR16)));
      if (Answer == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      CopyMem(Answer, Start, HeaderLength * sizeof(CHAR16));
      CopyMem(Answer + HeaderLength, Body, BodyLength * sizeof(CHAR16));
      Answer[HeaderLength + BodyLength] = 0;
      *AltCfgResp = Answer;
      return EFI_SUCCESS;
    }
    Start = *End == 0 ? End : End + 1;
  }
  return EFI_NOT_FOUND;
}

} // namespace

EFI_HII_CONFIG_ROUTING_PROTOCOL gHiiConfigRoutingProtocol = {HiiExtractConfig, HiiExportConfig,  HiiRouteConfig,
                                                             HiiBlockToConfig, HiiConfigToBlock, HiiGetAltConfig};
