// The configuration form: its publication on a handle of its own below the controller, the config access
// protocol the browser talks to, the NV record filled from and committed to the configuration, and the address
// texts with the checks the form makes before anything is changed.
#include "Ip4Config2Nv.h"

#include "Ip4Config2Form.h"
#include "Ip4Config2Impl.h"
#include "Ip4Driver.h"
#include "Ip4If.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/ManagedNetwork.h>
#include <Uefi/Protocol/SimpleTextOut.h>

#include <bit>

namespace {

constexpr UINTN kRecordSize = sizeof(IP4_CONFIG2_IFR_NVDATA);
// 5 seconds in 100 ns units: how long a commit waits for the manual address to go onto the interface.
constexpr UINT64 kManualAddressWait = 50000000;
// Between two looks at the flag; the stall lets the firmware run its timers and devices meanwhile.
constexpr UINTN kManualAddressPollMicroseconds = 10000;

constexpr CHAR16 kInvalidAddress[] = u"Invalid IP address!";
constexpr CHAR16 kInvalidMask[] = u"Invalid Subnet Mask!";
constexpr CHAR16 kInvalidGateway[] = u"Invalid Gateway!";
constexpr CHAR16 kInvalidDns[] = u"Invalid Dns Server!";

EFI_GUID FormSetGuid() { return Ip4Config2FormSetGuid; }

IP4_CONFIG2_CONTEXT *ContextOf(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  return Ip4Config2FromForm(Ip4FormFromConfigAccess(This));
}

EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  if (gHiiConfigRouting == nullptr) {
    gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gHiiConfigRouting));
  }
  return gHiiConfigRouting;
}

VOID ShowMessage(CONST CHAR16 *Message) {
  EFI_INPUT_KEY Key;
  CreatePopUp(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &Key, Message, nullptr);
}

// A record field as a terminated text: the field's end ends it when the browser filled it without a null.
template <UINTN N> struct FIELD_TEXT {
  CHAR16 Text[N + 1];
  explicit FIELD_TEXT(CONST CHAR16 (&Field)[N]) {
    CopyMem(Text, Field, sizeof(Field));
    Text[N] = 0;
  }
};

BOOLEAN IsUnicast(CONST EFI_IPv4_ADDRESS &Address) { return NetIsUnicastAddress(EFI_NTOHL(Address), 0); }

BOOLEAN CheckAddressText(CONST CHAR16 *Text, EFI_IPv4_ADDRESS *Address) {
  return !EFI_ERROR(Ip4Config2TextToAddress(Text, Address)) && IsUnicast(*Address);
}

BOOLEAN CheckMaskText(CONST CHAR16 *Text, EFI_IPv4_ADDRESS *Mask) {
  if (EFI_ERROR(Ip4Config2TextToAddress(Text, Mask))) {
    return FALSE;
  }
  IP4_ADDR Value = EFI_NTOHL(*Mask);
  return Value == 0 || Ip4Config2MaskLength(Value) != 0;
}

BOOLEAN CheckGatewayText(CONST CHAR16 *Text, EFI_IPv4_ADDRESS *Gateway) {
  if (EFI_ERROR(Ip4Config2TextToAddress(Text, Gateway))) {
    return FALSE;
  }
  return EFI_IP4(*Gateway) == 0 || IsUnicast(*Gateway);
}

// The DNS list: the parse status when it does not parse, EFI_INVALID_PARAMETER when a server is no unicast
// address. On success *List (possibly NULL, for no servers) is the caller's.
EFI_STATUS CheckDnsText(CONST CHAR16 *Text, EFI_IPv4_ADDRESS **List, UINTN *Count) {
  EFI_STATUS Status = Ip4Config2TextToAddressList(Text, List, Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < *Count; Index++) {
    if (!IsUnicast((*List)[Index])) {
      FreePool(*List);
      *List = nullptr;
      *Count = 0;
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

VOID FreeValues(IP4_CONFIG2_FORM_VALUES *Values) {
  if (Values->ManualAddress != nullptr) {
    FreePool(Values->ManualAddress);
  }
  if (Values->Gateways != nullptr) {
    FreePool(Values->Gateways);
  }
  if (Values->DnsServers != nullptr) {
    FreePool(Values->DnsServers);
  }
  Values->ManualAddress = nullptr;
  Values->ManualAddressCount = 0;
  Values->Gateways = nullptr;
  Values->GatewayCount = 0;
  Values->DnsServers = nullptr;
  Values->DnsServerCount = 0;
}

// Sets ManualAddress and, when the configuration answers that the address is not on the interface yet, waits
// up to five seconds for the item's watchers to be told that it is.
EFI_STATUS SetManualAddress(IP4_CONFIG2_CONTEXT *Instance) {
  EFI_IP4_CONFIG2_PROTOCOL *Config = &Instance->ConfigProtocol;
  IP4_CONFIG2_FORM_VALUES *Values = &Instance->Form.Values;
  EFI_EVENT Timer = nullptr;
  EFI_EVENT Notify = nullptr;
  BOOLEAN Ready = FALSE;
  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer);
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4Config2FormFlagReady, &Ready, &Notify);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Timer);
    return Status;
  }
  Status = Config->RegisterDataNotify(Config, Ip4Config2DataTypeManualAddress, Notify);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Notify);
    gBS->CloseEvent(Timer);
    return Status;
  }
  Status = Config->SetData(Config, Ip4Config2DataTypeManualAddress,
                           sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) * Values->ManualAddressCount, Values->ManualAddress);
  if (Status == EFI_NOT_READY) {
    gBS->SetTimer(Timer, TimerRelative, kManualAddressWait);
    while (gBS->CheckEvent(Timer) == EFI_NOT_READY) {
      if (Ready) {
        Status = EFI_SUCCESS;
        break;
      }
      gBS->Stall(kManualAddressPollMicroseconds);
    }
  }
  Config->UnregisterDataNotify(Config, Ip4Config2DataTypeManualAddress, Notify);
  gBS->CloseEvent(Notify);
  gBS->CloseEvent(Timer);
  return Status;
}

} // namespace

//
// Address texts.
//
EFI_STATUS Ip4Config2TextToAddress(IN CONST CHAR16 *Text, OUT EFI_IPv4_ADDRESS *Ip) {
  if (Text == nullptr || Ip == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Bytes[4] = {};
  UINTN Groups = 0;
  while (*Text != 0) {
    if (Groups == 4) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN Value = 0;
    for (; *Text >= u'0' && *Text <= u'9'; Text++) {
      Value = Value * 10 + (*Text - u'0');
      if (Value > 255) {
        return EFI_INVALID_PARAMETER;
      }
    }
    if (*Text != u'.' && *Text != 0) {
      return EFI_INVALID_PARAMETER;
    }
    Bytes[Groups++] = static_cast<UINT8>(Value);
    if (*Text == u'.') {
      Text++;
    }
  }
  if (Groups < 4) {
    return EFI_INVALID_PARAMETER;
  }
  CopyMem(Ip->Addr, Bytes, sizeof(Bytes));
  return EFI_SUCCESS;
}

EFI_STATUS Ip4Config2TextToAddressList(IN CONST CHAR16 *Text OPTIONAL, OUT EFI_IPv4_ADDRESS **List, OUT UINTN *Count) {
  if (List == nullptr || Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *List = nullptr;
  *Count = 0;
  if (Text == nullptr) {
    return EFI_SUCCESS;
  }
  UINTN Tokens = 0;
  for (CONST CHAR16 *At = Text; *At != 0; At++) {
    if (*At != u' ' && (At == Text || At[-1] == u' ')) {
      Tokens++;
    }
  }
  if (Tokens == 0) {
    return EFI_SUCCESS;
  }
  auto *Addresses = static_cast<EFI_IPv4_ADDRESS *>(AllocateZeroPool(Tokens * sizeof(EFI_IPv4_ADDRESS)));
  if (Addresses == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Index = 0;
  for (CONST CHAR16 *At = Text; *At != 0;) {
    if (*At == u' ') {
      At++;
      continue;
    }
    UINTN Length = 0;
    while (At[Length] != 0 && At[Length] != u' ') {
      Length++;
    }
    auto *Token = static_cast<CHAR16 *>(AllocateZeroPool((Length + 1) * sizeof(CHAR16)));
    if (Token == nullptr) {
      FreePool(Addresses);
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Token, At, Length * sizeof(CHAR16));
    EFI_STATUS Status = Ip4Config2TextToAddress(Token, &Addresses[Index]);
    FreePool(Token);
    if (EFI_ERROR(Status)) {
      FreePool(Addresses);
      return EFI_INVALID_PARAMETER;
    }
    Index++;
    At += Length;
  }
  *List = Addresses;
  *Count = Tokens;
  return EFI_SUCCESS;
}

VOID Ip4Config2AddressToText(IN EFI_IPv4_ADDRESS *Ip, OUT CHAR16 *Text) {
  UnicodeSPrint(Text, IP4_CONFIG2_ADDRESS_TEXT_SIZE * sizeof(CHAR16), u"%d.%d.%d.%d", UINT32(Ip->Addr[0]),
                UINT32(Ip->Addr[1]), UINT32(Ip->Addr[2]), UINT32(Ip->Addr[3]));
}

VOID Ip4Config2AddressListToText(IN EFI_IPv4_ADDRESS *List, IN UINTN Count, OUT CHAR16 *Text) {
  UINTN Used = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR16 One[IP4_CONFIG2_ADDRESS_TEXT_SIZE];
    Ip4Config2AddressToText(&List[Index], One);
    for (UINTN Char = 0; One[Char] != 0; Char++) {
      Text[Used++] = One[Char];
    }
    Text[Used++] = Index + 1 < Count ? u' ' : u'\0';
  }
}

UINT8 Ip4Config2MaskLength(IN IP4_ADDR Mask) {
  // One run of ones from the top bit: then the lowest set bit (the negation's) lies above every clear bit.
  if (((0u - Mask) & ~Mask) != 0) {
    return 0;
  }
  return static_cast<UINT8>(std::popcount(Mask));
}

//
// Record and configuration.
//
VOID EFIAPI Ip4Config2FormFlagReady(IN EFI_EVENT Event, IN VOID *Context) { *static_cast<BOOLEAN *>(Context) = TRUE; }

EFI_STATUS Ip4Config2FormFill(IN IP4_CONFIG2_CONTEXT *Instance, OUT IP4_CONFIG2_IFR_NVDATA *IfrNvData) {
  if (Instance == nullptr || IfrNvData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_SERVICE_CONTEXT *IpSb = Ip4ServiceFromConfig2(Instance);
  if (IpSb->DefaultInterface == nullptr || !IpSb->DefaultInterface->Configured) {
    IfrNvData->NetworkConfigured = 0;
    return EFI_SUCCESS;
  }
  IfrNvData->NetworkConfigured = 1;
  EFI_IP4_CONFIG2_PROTOCOL *Config = &Instance->ConfigProtocol;
  UINT32 Policy = 0;
  UINTN Size = sizeof(Policy);
  EFI_STATUS Status = Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, &Policy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Policy != Ip4Config2PolicyStatic) {
    IfrNvData->UseDhcp = 1;
    return EFI_SUCCESS;
  }
  IfrNvData->UseDhcp = 0;

  Size = 0;
  Status = Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  auto *IfInfo = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(AllocateZeroPool(Size));
  if (IfInfo == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, IfInfo);
  if (EFI_ERROR(Status)) {
    FreePool(IfInfo);
    return Status;
  }
  EFI_IPv4_ADDRESS Gateway = {};
  Size = sizeof(Gateway);
  Status = Config->GetData(Config, Ip4Config2DataTypeGateway, &Size, &Gateway);
  if (EFI_ERROR(Status)) {
    FreePool(IfInfo);
    return Status;
  }
  EFI_IPv4_ADDRESS *Dns = nullptr;
  Size = 0;
  Status = Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Dns = static_cast<EFI_IPv4_ADDRESS *>(AllocateZeroPool(Size));
    if (Dns == nullptr) {
      FreePool(IfInfo);
      return EFI_OUT_OF_RESOURCES;
    }
    Status = Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Size, Dns);
    if (EFI_ERROR(Status)) {
      FreePool(Dns);
      FreePool(IfInfo);
      return Status;
    }
  } else if (Status != EFI_NOT_FOUND) {
    FreePool(IfInfo);
    return Status;
  }

  Ip4Config2AddressToText(&IfInfo->StationAddress, IfrNvData->AddressText);
  Ip4Config2AddressToText(&IfInfo->SubnetMask, IfrNvData->MaskText);
  Ip4Config2AddressToText(&Gateway, IfrNvData->GatewayText);
  FreePool(IfInfo);
  if (Dns == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The field holds 255 characters: the servers that do not fit in whole are left out.
  UINTN Count = Size / sizeof(EFI_IPv4_ADDRESS);
  auto *Text = static_cast<CHAR16 *>(AllocateZeroPool((Count * IP4_CONFIG2_ADDRESS_TEXT_SIZE + 1) * sizeof(CHAR16)));
  if (Text == nullptr) {
    FreePool(Dns);
    return EFI_OUT_OF_RESOURCES;
  }
  Ip4Config2AddressListToText(Dns, Count, Text);
  UINTN Length = StrLen(Text);
  if (Length > IP4_CONFIG2_DNS_TEXT_SIZE) {
    Length = IP4_CONFIG2_DNS_TEXT_SIZE;
    while (Length > 0 && Text[Length] != u' ') {
      Length--;
    }
  }
  CopyMem(IfrNvData->DnsText, Text, Length * sizeof(CHAR16));
  if (Length < IP4_CONFIG2_DNS_TEXT_SIZE) {
    IfrNvData->DnsText[Length] = 0;
  }
  FreePool(Text);
  FreePool(Dns);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4Config2FormCommit(IN IP4_CONFIG2_IFR_NVDATA *IfrNvData, IN OUT IP4_CONFIG2_CONTEXT *Instance) {
  if (IfrNvData == nullptr || Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (IfrNvData->NetworkConfigured != 1) {
    return EFI_SUCCESS;
  }
  EFI_IP4_CONFIG2_PROTOCOL *Config = &Instance->ConfigProtocol;
  IP4_CONFIG2_FORM_VALUES *Values = &Instance->Form.Values;
  if (IfrNvData->UseDhcp == 1) {
    Values->Policy = Ip4Config2PolicyDhcp;
    return Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Values->Policy), &Values->Policy);
  }
  Values->Policy = Ip4Config2PolicyStatic;

  // Everything is checked before anything changes.
  FIELD_TEXT AddressText(IfrNvData->AddressText);
  FIELD_TEXT MaskText(IfrNvData->MaskText);
  FIELD_TEXT GatewayText(IfrNvData->GatewayText);
  FIELD_TEXT DnsText(IfrNvData->DnsText);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {};
  EFI_IPv4_ADDRESS Gateway = {};
  if (!CheckAddressText(AddressText.Text, &Manual.Address)) {
    ShowMessage(kInvalidAddress);
    return EFI_INVALID_PARAMETER;
  }
  if (!CheckMaskText(MaskText.Text, &Manual.SubnetMask)) {
    ShowMessage(kInvalidMask);
    return EFI_INVALID_PARAMETER;
  }
  if (!CheckGatewayText(GatewayText.Text, &Gateway)) {
    ShowMessage(kInvalidGateway);
    return EFI_INVALID_PARAMETER;
  }
  EFI_IPv4_ADDRESS *Dns = nullptr;
  UINTN DnsCount = 0;
  EFI_STATUS Status = CheckDnsText(DnsText.Text, &Dns, &DnsCount);
  if (EFI_ERROR(Status)) {
    ShowMessage(kInvalidDns);
    return Status;
  }

  // The Gateway item refuses 0.0.0.0, which the form takes for "no gateway": such a gateway is left out.
  BOOLEAN HasGateway = EFI_IP4(Gateway) != 0;
  auto *NewManual = static_cast<EFI_IP4_CONFIG2_MANUAL_ADDRESS *>(AllocateCopyPool(sizeof(Manual), &Manual));
  auto *NewGateways =
      HasGateway ? static_cast<EFI_IPv4_ADDRESS *>(AllocateCopyPool(sizeof(Gateway), &Gateway)) : nullptr;
  if (NewManual == nullptr || (HasGateway && NewGateways == nullptr)) {
    if (NewManual != nullptr) {
      FreePool(NewManual);
    }
    if (NewGateways != nullptr) {
      FreePool(NewGateways);
    }
    if (Dns != nullptr) {
      FreePool(Dns);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Policy = Values->Policy;
  FreeValues(Values);
  Values->Policy = Policy;
  Values->ManualAddress = NewManual;
  Values->ManualAddressCount = 1;
  Values->Gateways = NewGateways;
  Values->GatewayCount = HasGateway ? 1 : 0;
  Values->DnsServers = Dns;
  Values->DnsServerCount = static_cast<UINT32>(DnsCount);

  Status = Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Values->Policy), &Values->Policy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = SetManualAddress(Instance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Values->GatewayCount != 0) {
    Status = Config->SetData(Config, Ip4Config2DataTypeGateway, sizeof(EFI_IPv4_ADDRESS) * Values->GatewayCount,
                             Values->Gateways);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (Values->DnsServerCount != 0 && Values->DnsServers != nullptr) {
    Status = Config->SetData(Config, Ip4Config2DataTypeDnsServer, sizeof(EFI_IPv4_ADDRESS) * Values->DnsServerCount,
                             Values->DnsServers);
  }
  return Status;
}

//
// Publication.
//
EFI_STATUS Ip4Config2FormPublish(IN OUT IP4_CONFIG2_CONTEXT *Instance) {
  IP4_CONFIG2_FORM_CONTEXT *Form = &Instance->Form;
  IP4_SERVICE_CONTEXT *IpSb = Ip4ServiceFromConfig2(Instance);
  Form->Signature = IP4_FORM_CALLBACK_INFO_SIGNATURE;

  EFI_DEVICE_PATH_PROTOCOL *ParentPath = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(IpSb->ControllerHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&ParentPath));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VENDOR_DEVICE_PATH Node = {};
  Node.Header.Type = HARDWARE_DEVICE_PATH;
  Node.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&Node.Header, sizeof(Node));
  Node.Guid = Ip4Config2FormVendorGuid;
  Form->FormDevicePath = AppendDevicePathNode(ParentPath, &Node.Header);
  if (Form->FormDevicePath == nullptr) {
    Ip4Config2FormWithdraw(Instance);
    return EFI_OUT_OF_RESOURCES;
  }

  Form->ConfigAccess.ExtractConfig = Ip4FormExtractConfig;
  Form->ConfigAccess.RouteConfig = Ip4FormRouteConfig;
  Form->ConfigAccess.Callback = Ip4FormCallback;
  Status = gBS->InstallMultipleProtocolInterfaces(&Form->FormHandle, &gEfiDevicePathProtocolGuid, Form->FormDevicePath,
                                                  &gEfiHiiConfigAccessProtocolGuid, &Form->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    Form->FormHandle = nullptr;
    Ip4Config2FormWithdraw(Instance);
    return Status;
  }
  // The form handle is the controller's child, so that the firmware sees who owns it.
  VOID *MnpServiceBinding = nullptr;
  Status = gBS->OpenProtocol(IpSb->ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, &MnpServiceBinding,
                             IpSb->ImageHandle, Form->FormHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    Ip4Config2FormWithdraw(Instance);
    return Status;
  }

  EFI_GUID ListGuid = FormSetGuid();
  Form->HiiHandle =
      HiiAddPackages(&ListGuid, Form->FormHandle, Ip4Config2StringPackage.Bytes, Ip4Config2FormPackage.Bytes, nullptr);
  if (Form->HiiHandle == nullptr) {
    Ip4Config2FormWithdraw(Instance);
    return EFI_OUT_OF_RESOURCES;
  }

  CHAR16 *MacString = nullptr;
  Status = NetMacStringOf(IpSb->ControllerHandle, &MacString);
  if (EFI_ERROR(Status)) {
    Ip4Config2FormWithdraw(Instance);
    return Status;
  }
  EFI_STRING Help = HiiGetString(Form->HiiHandle, STR_IP4_CONFIG2_FORM_SET_HELP, nullptr);
  Status = EFI_OUT_OF_RESOURCES;
  if (Help != nullptr) {
    CHAR16 Text[64];
    UnicodeSPrint(Text, sizeof(Text), u"%s (MAC:%s)", Help, MacString);
    if (HiiSetString(Form->HiiHandle, STR_IP4_CONFIG2_FORM_SET_HELP, Text, nullptr) != 0) {
      Status = EFI_SUCCESS;
    }
    FreePool(Help);
  }
  FreePool(MacString);
  if (EFI_ERROR(Status)) {
    Ip4Config2FormWithdraw(Instance);
  }
  return Status;
}

VOID Ip4Config2FormWithdraw(IN OUT IP4_CONFIG2_CONTEXT *Instance) {
  IP4_CONFIG2_FORM_CONTEXT *Form = &Instance->Form;
  IP4_SERVICE_CONTEXT *IpSb = Ip4ServiceFromConfig2(Instance);
  if (Form->FormHandle != nullptr) {
    gBS->CloseProtocol(IpSb->ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, IpSb->ImageHandle,
                       Form->FormHandle);
    gBS->UninstallMultipleProtocolInterfaces(Form->FormHandle, &gEfiDevicePathProtocolGuid, Form->FormDevicePath,
                                             &gEfiHiiConfigAccessProtocolGuid, &Form->ConfigAccess, nullptr);
    Form->FormHandle = nullptr;
  }
  if (Form->FormDevicePath != nullptr) {
    FreePool(Form->FormDevicePath);
    Form->FormDevicePath = nullptr;
  }
  if (Form->HiiHandle != nullptr) {
    HiiRemovePackages(Form->HiiHandle);
    Form->HiiHandle = nullptr;
  }
  FreeValues(&Form->Values);
}

//
// The config access protocol.
//
EFI_STATUS EFIAPI Ip4FormExtractConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN CONST EFI_STRING Request,
                                       OUT EFI_STRING *Progress, OUT EFI_STRING *Results) {
  if (This == nullptr || Progress == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Request;
  EFI_GUID Guid = FormSetGuid();
  if (Request != nullptr && !HiiIsConfigHdrMatch(Request, &Guid, Ip4Config2VarStoreName)) {
    return EFI_NOT_FOUND;
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *ConfigRouting = Routing();
  if (ConfigRouting == nullptr) {
    return EFI_UNSUPPORTED;
  }
  IP4_CONFIG2_FORM_CONTEXT *Form = Ip4FormFromConfigAccess(This);
  auto *Record = static_cast<IP4_CONFIG2_IFR_NVDATA *>(AllocateZeroPool(kRecordSize));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Whatever the fill got to is what the browser sees.
  static_cast<VOID>(Ip4Config2FormFill(Ip4Config2FromForm(Form), Record));

  BOOLEAN Whole = Request == nullptr || StrStr(Request, u"OFFSET") == nullptr;
  EFI_STRING Built = nullptr;
  if (Whole) {
    EFI_STRING Header = HiiConstructConfigHdr(&Guid, Ip4Config2VarStoreName, Form->FormHandle);
    if (Header != nullptr) {
      UINTN Size = (StrLen(Header) + 33) * sizeof(CHAR16);
      Built = static_cast<EFI_STRING>(AllocateZeroPool(Size));
      if (Built != nullptr) {
        UnicodeSPrint(Built, Size, u"%s&OFFSET=0&WIDTH=%016LX", Header, UINT64(kRecordSize));
      }
      FreePool(Header);
    }
    if (Built == nullptr) {
      FreePool(Record);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  EFI_STRING Answer = nullptr;
  EFI_STATUS Status = ConfigRouting->BlockToConfig(ConfigRouting, Whole ? Built : Request,
                                                   reinterpret_cast<UINT8 *>(Record), kRecordSize, &Answer, Progress);
  FreePool(Record);
  if (Built != nullptr) {
    FreePool(Built);
  }
  if (!EFI_ERROR(Status)) {
    *Results = Answer;
  }
  if (Request == nullptr) {
    *Progress = nullptr;
  } else if (Whole) {
    *Progress = Request + StrLen(Request);
  }
  return Status;
}

EFI_STATUS EFIAPI Ip4FormRouteConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN CONST EFI_STRING Configuration,
                                     OUT EFI_STRING *Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Configuration;
  EFI_GUID Guid = FormSetGuid();
  if (!HiiIsConfigHdrMatch(Configuration, &Guid, Ip4Config2VarStoreName)) {
    return EFI_NOT_FOUND;
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *ConfigRouting = Routing();
  if (ConfigRouting == nullptr) {
    return EFI_UNSUPPORTED;
  }
  auto *Record = static_cast<UINT8 *>(AllocateZeroPool(kRecordSize));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Size = 0;
  EFI_STATUS Status = ConfigRouting->ConfigToBlock(ConfigRouting, Configuration, Record, &Size, Progress);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    if (Size > kRecordSize) {
      // Bytes beyond the record belong to nothing of this form.
      *Progress = Configuration;
      Status = EFI_INVALID_PARAMETER;
    } else {
      Status = ConfigRouting->ConfigToBlock(ConfigRouting, Configuration, Record, &Size, Progress);
      if (!EFI_ERROR(Status)) {
        Status = Ip4Config2FormCommit(reinterpret_cast<IP4_CONFIG2_IFR_NVDATA *>(Record), ContextOf(This));
      }
    }
  }
  FreePool(Record);
  return Status;
}

EFI_STATUS EFIAPI Ip4FormCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN EFI_BROWSER_ACTION Action,
                                  IN EFI_QUESTION_ID QuestionId, IN UINT8 Type, IN OUT EFI_IFR_TYPE_VALUE *Value,
                                  OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action != EFI_BROWSER_ACTION_CHANGED) {
    return EFI_UNSUPPORTED;
  }
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Record = static_cast<IP4_CONFIG2_IFR_NVDATA *>(AllocateZeroPool(kRecordSize));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_GUID Guid = FormSetGuid();
  if (!HiiGetBrowserData(&Guid, Ip4Config2VarStoreName, kRecordSize, reinterpret_cast<UINT8 *>(Record))) {
    FreePool(Record);
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_IPv4_ADDRESS Address;
  switch (QuestionId) {
  case IP4_CONFIG2_Q_ADDRESS:
    if (!CheckAddressText(FIELD_TEXT(Record->AddressText).Text, &Address)) {
      ShowMessage(kInvalidAddress);
      Status = EFI_INVALID_PARAMETER;
    }
    break;
  case IP4_CONFIG2_Q_MASK:
    if (!CheckMaskText(FIELD_TEXT(Record->MaskText).Text, &Address)) {
      ShowMessage(kInvalidMask);
      Status = EFI_INVALID_PARAMETER;
    }
    break;
  case IP4_CONFIG2_Q_GATEWAY:
    if (!CheckGatewayText(FIELD_TEXT(Record->GatewayText).Text, &Address)) {
      ShowMessage(kInvalidGateway);
      Status = EFI_INVALID_PARAMETER;
    }
    break;
  case IP4_CONFIG2_Q_DNS: {
    EFI_IPv4_ADDRESS *List = nullptr;
    UINTN Count = 0;
    Status = CheckDnsText(FIELD_TEXT(Record->DnsText).Text, &List, &Count);
    if (EFI_ERROR(Status)) {
      ShowMessage(kInvalidDns);
    } else if (List != nullptr) {
      FreePool(List);
    }
    break;
  }
  case IP4_CONFIG2_Q_SAVE:
    Status = Ip4Config2FormCommit(Record, ContextOf(This));
    if (ActionRequest != nullptr) {
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
    }
    break;
  default:
    break;
  }
  FreePool(Record);
  return Status;
}
