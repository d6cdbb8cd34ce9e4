// The routing header of configuration strings, the browser's copy of a varstore, and the pop-up.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/FormBrowser2.h>
#include <Uefi/Protocol/SimpleTextOut.h>

namespace {

constexpr CHAR16 kHexDigits[] = u"0123456789abcdef";

// Writes Value as Digits lower-case hex digits, most significant first.
CHAR16 *PutHex(CHAR16 *Out, UINTN Value, UINTN Digits) {
  for (UINTN Index = 0; Index < Digits; Index++) {
    Out[Index] = kHexDigits[(Value >> (4 * (Digits - 1 - Index))) & 0xF];
  }
  return Out + Digits;
}

CHAR16 *PutText(CHAR16 *Out, CONST CHAR16 *Text) {
  while (*Text != 0) {
    *Out++ = *Text++;
  }
  return Out;
}

// The value of Digits hex digits at Text, or -1 when one of them is not a hex digit (a null included).
INT64 ReadHex(CONST CHAR16 *Text, UINTN Digits) {
  INT64 Value = 0;
  for (UINTN Index = 0; Index < Digits; Index++) {
    if (!IsHexDigitChar(Text[Index])) {
      return -1;
    }
    Value = (Value << 4) | static_cast<INT64>(HexCharToUintn(Text[Index]));
  }
  return Value;
}

BOOLEAN StartsWith(CONST CHAR16 *Text, CONST CHAR16 *Prefix) {
  UINTN Length = StrLen(Prefix);
  return StrnCmp(Text, Prefix, Length) == 0;
}

// Writes Count characters of Text (or Count copies of Fill when Text is NULL) through a small stack buffer, so
// the pop-up needs no pool.
VOID PutRun(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut, CONST CHAR16 *Text, CHAR16 Fill, UINTN Count) {
  CHAR16 Piece[33];
  while (Count > 0) {
    UINTN Length = MIN(Count, UINTN(32));
    for (UINTN Index = 0; Index < Length; Index++) {
      Piece[Index] = Text != nullptr ? Text[Index] : Fill;
    }
    Piece[Length] = 0;
    ConOut->OutputString(ConOut, Piece);
    if (Text != nullptr) {
      Text += Length;
    }
    Count -= Length;
  }
}

} // namespace

EFI_STRING HiiConstructConfigHdrForPath(IN CONST EFI_GUID *Guid, IN CONST CHAR16 *Name OPTIONAL,
                                        IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL) {
  if (Guid == nullptr) {
    return nullptr;
  }
  // A path that is only its end node stands for "no device".
  constexpr UINT8 EndOnly[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0};
  CONST UINT8 *Path = EndOnly;
  UINTN PathSize = sizeof(EndOnly);
  if (DevicePath != nullptr) {
    PathSize = GetDevicePathSize(DevicePath);
    if (PathSize == 0) {
      return nullptr;
    }
    Path = reinterpret_cast<CONST UINT8 *>(DevicePath);
  }
  UINTN NameLength = Name != nullptr ? StrLen(Name) : 0;
  // "GUID=" 32 digits "&NAME=" 4 per character "&PATH=" 2 per byte, and the null.
  UINTN Length = 5 + 32 + 6 + 4 * NameLength + 6 + 2 * PathSize + 1;
  EFI_STRING Header = static_cast<EFI_STRING>(AllocateZeroPool(Length * sizeof(CHAR16)));
  if (Header == nullptr) {
    return nullptr;
  }
  CHAR16 *Out = PutText(Header, u"GUID=");
  CONST UINT8 *GuidBytes = reinterpret_cast<CONST UINT8 *>(Guid);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    Out = PutHex(Out, GuidBytes[Index], 2);
  }
  Out = PutText(Out, u"&NAME=");
  for (UINTN Index = 0; Index < NameLength; Index++) {
    Out = PutHex(Out, Name[Index], 4);
  }
  Out = PutText(Out, u"&PATH=");
  for (UINTN Index = 0; Index < PathSize; Index++) {
    Out = PutHex(Out, Path[Index], 2);
  }
  *Out = 0;
  return Header;
}

EFI_STRING HiiConstructConfigHdr(IN CONST EFI_GUID *Guid, IN CONST CHAR16 *Name OPTIONAL, IN EFI_HANDLE DriverHandle) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevicePathFromHandle(DriverHandle);
  if (DevicePath == nullptr) {
    return nullptr;
  }
  return HiiConstructConfigHdrForPath(Guid, Name, DevicePath);
}

BOOLEAN HiiIsConfigHdrMatch(IN CONST EFI_STRING ConfigHdr OPTIONAL, IN CONST EFI_GUID *Guid,
                            IN CONST CHAR16 *Name OPTIONAL) {
  if (ConfigHdr == nullptr || Guid == nullptr || !StartsWith(ConfigHdr, u"GUID=")) {
    return FALSE;
  }
  CONST CHAR16 *Text = ConfigHdr + 5;
  CONST UINT8 *GuidBytes = reinterpret_cast<CONST UINT8 *>(Guid);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++, Text += 2) {
    if (ReadHex(Text, 2) != GuidBytes[Index]) {
      return FALSE;
    }
  }
  if (!StartsWith(Text, u"&NAME=")) {
    return FALSE;
  }
  Text += 6;
  if (Name == nullptr) {
    return TRUE;
  }
  for (; *Name != 0; Name++, Text += 4) {
    if (ReadHex(Text, 4) != *Name) {
      return FALSE;
    }
  }
  // The name ends where the next part of the string starts.
  return (*Text == 0 || *Text == u'&') ? TRUE : FALSE;
}

BOOLEAN HiiGetBrowserData(IN CONST EFI_GUID *VariableGuid, IN CONST CHAR16 *VariableName, IN UINTN BlockSize,
                          OUT UINT8 *Block) {
  if (VariableGuid == nullptr || VariableName == nullptr || Block == nullptr || gBS == nullptr) {
    return FALSE;
  }
  EFI_FORM_BROWSER2_PROTOCOL *Browser = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Browser)))) {
    return FALSE;
  }
  if (gHiiConfigRouting == nullptr) {
    gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gHiiConfigRouting));
    if (gHiiConfigRouting == nullptr) {
      return FALSE;
    }
  }
  UINTN Size = 0;
  EFI_STATUS Status = Browser->BrowserCallback(Browser, &Size, nullptr, TRUE, VariableGuid, VariableName);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) {
    return FALSE;
  }
  // One more character, so that the text is terminated whatever the browser wrote.
  EFI_STRING Results = static_cast<EFI_STRING>(AllocateZeroPool(Size + sizeof(CHAR16)));
  if (Results == nullptr) {
    return FALSE;
  }
  Status = Browser->BrowserCallback(Browser, &Size, Results, TRUE, VariableGuid, VariableName);
  if (EFI_ERROR(Status)) {
    FreePool(Results);
    return FALSE;
  }

  // The browser's text carries no routing header; ConfigToBlock wants one, and does not care where it points.
  EFI_STRING Response = nullptr;
  if (StartsWith(Results, u"GUID=")) {
    Response = Results;
    Results = nullptr;
  } else {
    EFI_STRING Header = HiiConstructConfigHdrForPath(VariableGuid, VariableName, nullptr);
    if (Header != nullptr) {
      UINTN HeaderLength = StrLen(Header);
      UINTN BodyLength = StrLen(Results);
      BOOLEAN Separator = Results[0] != u'&' && Results[0] != 0;
      Response = static_cast<EFI_STRING>(
          AllocateZeroPool((HeaderLength + (Separator ? 1 : 0) + BodyLength + 1) * sizeof(CHAR16)));
      if (Response != nullptr) {
        CHAR16 *Out = PutText(Response, Header);
        if (Separator) {
          *Out++ = u'&';
        }
        PutText(Out, Results);
      }
      FreePool(Header);
    }
    FreePool(Results);
  }
  if (Response == nullptr) {
    return FALSE;
  }
  UINTN Used = BlockSize;
  EFI_STRING Progress = nullptr;
  Status = gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Response, Block, &Used, &Progress);
  FreePool(Response);
  return EFI_ERROR(Status) ? FALSE : TRUE;
}

VOID EFIAPI CreatePopUp(IN UINTN Attribute, OUT EFI_INPUT_KEY *Key OPTIONAL, ...) {
  if (Key != nullptr) {
    ZeroMem(Key, sizeof(*Key));
  }
  if (gST == nullptr || gST->ConOut == nullptr) {
    return;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;

  UINTN LineCount = 0;
  UINTN Longest = 0;
  VA_LIST Marker;
  VA_START(Marker, Key);
  for (CONST CHAR16 *Line = VA_ARG(Marker, CONST CHAR16 *); Line != nullptr; Line = VA_ARG(Marker, CONST CHAR16 *)) {
    LineCount++;
    Longest = MAX(Longest, StrLen(Line));
  }
  VA_END(Marker);

  UINTN Columns = 80;
  UINTN Rows = 25;
  EFI_SIMPLE_TEXT_OUTPUT_MODE Saved = {};
  if (ConOut->Mode != nullptr) {
    Saved = *ConOut->Mode;
    if (EFI_ERROR(ConOut->QueryMode(ConOut, static_cast<UINTN>(Saved.Mode), &Columns, &Rows))) {
      Columns = 80;
      Rows = 25;
    }
  }
  // A border and a blank on each side; what the screen cannot hold is cut.
  if (Columns < 5 || Rows < 3) {
    return;
  }
  UINTN Inner = MIN(Longest, Columns - 4);
  UINTN Width = Inner + 4;
  UINTN Shown = MIN(LineCount, Rows - 2);
  UINTN Left = (Columns - Width) / 2;
  UINTN Top = (Rows - (Shown + 2)) / 2;

  ConOut->EnableCursor(ConOut, FALSE);
  ConOut->SetAttribute(ConOut, Attribute);
  ConOut->SetCursorPosition(ConOut, Left, Top);
  PutRun(ConOut, nullptr, BOXDRAW_DOWN_RIGHT, 1);
  PutRun(ConOut, nullptr, BOXDRAW_HORIZONTAL, Width - 2);
  PutRun(ConOut, nullptr, BOXDRAW_DOWN_LEFT, 1);
  VA_START(Marker, Key);
  for (UINTN Index = 0; Index < Shown; Index++) {
    CONST CHAR16 *Line = VA_ARG(Marker, CONST CHAR16 *);
    UINTN Length = MIN(StrLen(Line), Inner);
    ConOut->SetCursorPosition(ConOut, Left, Top + 1 + Index);
    PutRun(ConOut, nullptr, BOXDRAW_VERTICAL, 1);
    PutRun(ConOut, nullptr, u' ', 1);
    PutRun(ConOut, Line, 0, Length);
    PutRun(ConOut, nullptr, u' ', Inner - Length + 1);
    PutRun(ConOut, nullptr, BOXDRAW_VERTICAL, 1);
  }
  VA_END(Marker);
  ConOut->SetCursorPosition(ConOut, Left, Top + 1 + Shown);
  PutRun(ConOut, nullptr, BOXDRAW_UP_RIGHT, 1);
  PutRun(ConOut, nullptr, BOXDRAW_HORIZONTAL, Width - 2);
  PutRun(ConOut, nullptr, BOXDRAW_UP_LEFT, 1);

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = gST->ConIn;
  if (ConIn != nullptr && gBS != nullptr) {
    EFI_INPUT_KEY Stroke = {};
    for (;;) {
      UINTN Index = 0;
      // Above TPL_APPLICATION nothing may block: poll instead.
      if (EFI_ERROR(gBS->WaitForEvent(1, &ConIn->WaitForKey, &Index))) {
        gBS->Stall(10000);
      }
      if (!EFI_ERROR(ConIn->ReadKeyStroke(ConIn, &Stroke))) {
        break;
      }
    }
    if (Key != nullptr) {
      *Key = Stroke;
    }
  }

  if (ConOut->Mode != nullptr) {
    ConOut->SetAttribute(ConOut, static_cast<UINTN>(Saved.Attribute));
    ConOut->SetCursorPosition(ConOut, static_cast<UINTN>(Saved.CursorColumn), static_cast<UINTN>(Saved.CursorRow));
    ConOut->EnableCursor(ConOut, Saved.CursorVisible);
  }
}
