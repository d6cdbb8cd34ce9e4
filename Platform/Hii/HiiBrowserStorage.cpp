// The form browser's access to storage (see HiiBrowserStorage.h).
#include "HiiBrowserStorage.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/HiiConfigRouting.h>

namespace {

EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Protocol = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Protocol)))) {
    return nullptr;
  }
  return Protocol;
}

constexpr CHAR16 HexDigits[] = u"0123456789abcdef";

VOID PutHex(CHAR16 *&Out, UINT64 Value, UINTN Digits) {
  for (UINTN Index = Digits; Index > 0; Index--) {
    *Out++ = HexDigits[(Value >> (4 * (Index - 1))) & 0xF];
  }
}

// The request for the whole of Store: header, OFFSET and WIDTH.
EFI_STATUS Request(BROWSER_FORMSET *FormSet, CONST BROWSER_VARSTORE *Store, CHAR16 **Text) {
  CHAR16 *Header = nullptr;
  EFI_STATUS Status = BrowserConfigHeader(FormSet, Store, &Header);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Text = CatSPrint(nullptr, u"%s&OFFSET=0000&WIDTH=%04x", Header, static_cast<UINT32>(Store->Size));
  FreePool(Header);
  return *Text == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

BOOLEAN StartsWith(CONST CHAR16 *Text, CONST CHAR16 *Prefix) {
  return StrnCmp(Text, Prefix, StrLen(Prefix)) == 0;
}

} // namespace

EFI_STATUS BrowserConfigHeader(IN BROWSER_FORMSET *FormSet, IN CONST BROWSER_VARSTORE *Store, OUT CHAR16 **Header) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (FormSet->DriverHandle == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(FormSet->DriverHandle, &gEfiDevicePathProtocolGuid,
                                    reinterpret_cast<VOID **>(&Path)))) {
    return EFI_NOT_FOUND;
  }
  UINTN PathSize = GetDevicePathSize(Path);
  UINTN NameLength = StrLen(Store->Name);
  UINTN Length = 5 + 2 * sizeof(EFI_GUID) + 6 + 4 * NameLength + 6 + 2 * PathSize;
  CHAR16 *Text = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 *Out = Text;
  CopyMem(Out, u"GUID=", 5 * sizeof(CHAR16));
  Out += 5;
  CONST UINT8 *Guid = reinterpret_cast<CONST UINT8 *>(&Store->Guid);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    PutHex(Out, Guid[Index], 2);
  }
  CopyMem(Out, u"&NAME=", 6 * sizeof(CHAR16));
  Out += 6;
  for (UINTN Index = 0; Index < NameLength; Index++) {
    PutHex(Out, Store->Name[Index], 4);
  }
  CopyMem(Out, u"&PATH=", 6 * sizeof(CHAR16));
  Out += 6;
  CONST UINT8 *PathBytes = reinterpret_cast<CONST UINT8 *>(Path);
  for (UINTN Index = 0; Index < PathSize; Index++) {
    PutHex(Out, PathBytes[Index], 2);
  }
  *Out = 0;
  *Header = Text;
  return EFI_SUCCESS;
}

EFI_STATUS BrowserExtractVarstore(IN BROWSER_FORMSET *FormSet, IN BROWSER_VARSTORE *Store) {
  UINT8 *Block = static_cast<UINT8 *>(AllocateZeroPool(Store->Size));
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status;
  if (Store->Efi) {
    UINTN Size = 0;
    Status = gRT->GetVariable(Store->Name, &Store->Guid, nullptr, &Size, nullptr);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // A variable longer than the form's view of it gives its first bytes; a shorter one leaves zeros after.
      UINT8 *Whole = static_cast<UINT8 *>(AllocateZeroPool(Size));
      Status = Whole == nullptr ? EFI_OUT_OF_RESOURCES : gRT->GetVariable(Store->Name, &Store->Guid, nullptr, &Size, Whole);
      if (!EFI_ERROR(Status)) {
        CopyMem(Block, Whole, MIN(Size, static_cast<UINTN>(Store->Size)));
      }
      if (Whole != nullptr) {
        FreePool(Whole);
      }
    } else if (!EFI_ERROR(Status)) {
      Status = EFI_NOT_FOUND;
    }
  } else {
    EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
    CHAR16 *Text = nullptr;
    Status = Router == nullptr ? EFI_NOT_FOUND : Request(FormSet, Store, &Text);
    if (!EFI_ERROR(Status)) {
      EFI_STRING Progress = nullptr;
      EFI_STRING Results = nullptr;
      Status = Router->ExtractConfig(Router, Text, &Progress, &Results);
      if (!EFI_ERROR(Status) && Results == nullptr) {
        Status = EFI_NOT_FOUND;
      }
      if (!EFI_ERROR(Status)) {
        UINTN Size = Store->Size;
        Status = Router->ConfigToBlock(Router, Results, Block, &Size, &Progress);
      }
      if (Results != nullptr) {
        FreePool(Results);
      }
      FreePool(Text);
    }
  }
  if (!EFI_ERROR(Status)) {
    CopyMem(Store->Buffer, Block, Store->Size);
    CopyMem(Store->Saved, Block, Store->Size);
    Store->Loaded = TRUE;
  }
  FreePool(Block);
  return Status;
}

EFI_STATUS BrowserSubmitVarstore(IN BROWSER_FORMSET *FormSet, IN BROWSER_VARSTORE *Store, IN CONST UINT8 *Block) {
  if (Store->Efi) {
    // Attributes of zero would delete the variable.
    UINT32 Attributes = Store->Attributes != 0 ? Store->Attributes
                                               : EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    return gRT->SetVariable(Store->Name, &Store->Guid, Attributes, Store->Size, const_cast<UINT8 *>(Block));
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) {
    return EFI_NOT_FOUND;
  }
  CHAR16 *Config = nullptr;
  EFI_STATUS Status = BrowserBlockToConfig(FormSet, Store, Block, &Config);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_STRING Progress = nullptr;
  Status = Router->RouteConfig(Router, Config, &Progress);
  FreePool(Config);
  return Status;
}

EFI_STATUS BrowserBlockToConfig(IN BROWSER_FORMSET *FormSet, IN CONST BROWSER_VARSTORE *Store, IN CONST UINT8 *Block,
                                OUT CHAR16 **Config) {
  *Config = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) {
    return EFI_NOT_FOUND;
  }
  CHAR16 *Text = nullptr;
  EFI_STATUS Status = Request(FormSet, Store, &Text);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_STRING Progress = nullptr;
  EFI_STRING Result = nullptr;
  Status = Router->BlockToConfig(Router, Text, Block, Store->Size, &Result, &Progress);
  FreePool(Text);
  if (!EFI_ERROR(Status) && Result == nullptr) {
    Status = EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Status)) {
    if (Result != nullptr) {
      FreePool(Result);
    }
    return Status;
  }
  *Config = Result;
  return EFI_SUCCESS;
}

EFI_STATUS BrowserConfigToBlock(IN BROWSER_FORMSET *FormSet, IN CONST BROWSER_VARSTORE *Store, IN CONST CHAR16 *Config,
                                IN OUT UINT8 *Block) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Values alone get this varstore's header, so the routing protocol sees a whole <ConfigResp>.
  CHAR16 *Whole = nullptr;
  if (!StartsWith(Config, u"GUID=")) {
    CHAR16 *Header = nullptr;
    EFI_STATUS Status = BrowserConfigHeader(FormSet, Store, &Header);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Whole = CatSPrint(nullptr, Config[0] == u'&' ? u"%s%s" : u"%s&%s", Header, Config);
    FreePool(Header);
    if (Whole == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  UINT8 *Copy = static_cast<UINT8 *>(AllocateCopyPool(Store->Size, Block));
  if (Copy == nullptr) {
    if (Whole != nullptr) {
      FreePool(Whole);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Size = Store->Size;
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status =
      Router->ConfigToBlock(Router, Whole != nullptr ? Whole : const_cast<CHAR16 *>(Config), Copy, &Size, &Progress);
  if (!EFI_ERROR(Status)) {
    CopyMem(Block, Copy, Store->Size);
  }
  FreePool(Copy);
  if (Whole != nullptr) {
    FreePool(Whole);
  }
  return Status;
}
