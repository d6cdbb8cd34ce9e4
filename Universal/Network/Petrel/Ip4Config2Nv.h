// The configuration form: the NV record the setup browser edits, the form's HII publication and its config
// access protocol. The form reads and writes the configuration only through the context's own
// EFI_IP4_CONFIG2_PROTOCOL.
#pragma once
#include <Library/NetLib.h>
#include <Uefi.h>
#include <Uefi/Hii/HiiPackage.h>
#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/HiiConfigAccess.h>
#include <Uefi/Protocol/Ip4Config2.h>

typedef struct _IP4_CONFIG2_CONTEXT IP4_CONFIG2_CONTEXT;

inline constexpr UINT32 IP4_FORM_CALLBACK_INFO_SIGNATURE = SIGNATURE_32('I', 'F', 'C', 'I');
static_assert(IP4_FORM_CALLBACK_INFO_SIGNATURE == 0x49434649);

inline constexpr EFI_QUESTION_ID IP4_CONFIG2_Q_CONFIGURED = 0x100;
inline constexpr EFI_QUESTION_ID IP4_CONFIG2_Q_DHCP = 0x101;
inline constexpr EFI_QUESTION_ID IP4_CONFIG2_Q_ADDRESS = 0x102;
inline constexpr EFI_QUESTION_ID IP4_CONFIG2_Q_MASK = 0x103;
inline constexpr EFI_QUESTION_ID IP4_CONFIG2_Q_GATEWAY = 0x104;
inline constexpr EFI_QUESTION_ID IP4_CONFIG2_Q_DNS = 0x105;
inline constexpr EFI_QUESTION_ID IP4_CONFIG2_Q_SAVE = 0x106;

inline constexpr UINTN IP4_CONFIG2_ADDRESS_TEXT_SIZE = 16;
inline constexpr UINTN IP4_CONFIG2_DNS_TEXT_SIZE = 255;

// The varstore record exchanged with the browser. DnsText may be full with no null: its end ends the text.
typedef struct {
  UINT8 NetworkConfigured;
  UINT8 UseDhcp;
  CHAR16 AddressText[IP4_CONFIG2_ADDRESS_TEXT_SIZE];
  CHAR16 MaskText[IP4_CONFIG2_ADDRESS_TEXT_SIZE];
  CHAR16 GatewayText[IP4_CONFIG2_ADDRESS_TEXT_SIZE];
  CHAR16 DnsText[IP4_CONFIG2_DNS_TEXT_SIZE];
} IP4_CONFIG2_IFR_NVDATA;
UEFI_LAYOUT(IP4_CONFIG2_IFR_NVDATA, 608);
UEFI_OFFSET(IP4_CONFIG2_IFR_NVDATA, UseDhcp, 1);
UEFI_OFFSET(IP4_CONFIG2_IFR_NVDATA, AddressText, 2);
UEFI_OFFSET(IP4_CONFIG2_IFR_NVDATA, MaskText, 34);
UEFI_OFFSET(IP4_CONFIG2_IFR_NVDATA, GatewayText, 66);
UEFI_OFFSET(IP4_CONFIG2_IFR_NVDATA, DnsText, 98);

// The last configuration committed from the form; the buffers are the form context's.
typedef struct {
  UINT32 Policy;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS *ManualAddress;
  UINT32 ManualAddressCount;
  EFI_IPv4_ADDRESS *Gateways;
  UINT32 GatewayCount;
  EFI_IPv4_ADDRESS *DnsServers;
  UINT32 DnsServerCount;
} IP4_CONFIG2_FORM_VALUES;
UEFI_LAYOUT(IP4_CONFIG2_FORM_VALUES, 56);
UEFI_OFFSET(IP4_CONFIG2_FORM_VALUES, ManualAddress, 8);
UEFI_OFFSET(IP4_CONFIG2_FORM_VALUES, Gateways, 24);
UEFI_OFFSET(IP4_CONFIG2_FORM_VALUES, DnsServers, 40);
UEFI_OFFSET(IP4_CONFIG2_FORM_VALUES, DnsServerCount, 48);

// The Form member of the configuration context.
typedef struct {
  UINT32 Signature;
  EFI_HANDLE FormHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_DEVICE_PATH_PROTOCOL *FormDevicePath; // owned
  EFI_HII_HANDLE HiiHandle;
  IP4_CONFIG2_FORM_VALUES Values;
} IP4_CONFIG2_FORM_CONTEXT;
UEFI_LAYOUT(IP4_CONFIG2_FORM_CONTEXT, 112);
UEFI_OFFSET(IP4_CONFIG2_FORM_CONTEXT, FormHandle, 8);
UEFI_OFFSET(IP4_CONFIG2_FORM_CONTEXT, ConfigAccess, 16);
UEFI_OFFSET(IP4_CONFIG2_FORM_CONTEXT, FormDevicePath, 40);
UEFI_OFFSET(IP4_CONFIG2_FORM_CONTEXT, HiiHandle, 48);
UEFI_OFFSET(IP4_CONFIG2_FORM_CONTEXT, Values, 56);

inline IP4_CONFIG2_FORM_CONTEXT *Ip4FormFromConfigAccess(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *ConfigAccess) {
  return CR(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(ConfigAccess), IP4_CONFIG2_FORM_CONTEXT, ConfigAccess,
            IP4_FORM_CALLBACK_INFO_SIGNATURE);
}

EFI_STATUS Ip4Config2FormPublish(IN OUT IP4_CONFIG2_CONTEXT *Instance);
VOID Ip4Config2FormWithdraw(IN OUT IP4_CONFIG2_CONTEXT *Instance);

EFI_STATUS EFIAPI Ip4FormExtractConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN CONST EFI_STRING Request,
                                       OUT EFI_STRING *Progress, OUT EFI_STRING *Results);
EFI_STATUS EFIAPI Ip4FormRouteConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN CONST EFI_STRING Configuration,
                                     OUT EFI_STRING *Progress);
EFI_STATUS EFIAPI Ip4FormCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN EFI_BROWSER_ACTION Action,
                                  IN EFI_QUESTION_ID QuestionId, IN UINT8 Type, IN OUT EFI_IFR_TYPE_VALUE *Value,
                                  OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// The commit's notification that the manual address went onto the interface: sets the BOOLEAN at Context.
VOID EFIAPI Ip4Config2FormFlagReady(IN EFI_EVENT Event, IN VOID *Context);

// Configuration to NV record, and back through SetData.
EFI_STATUS Ip4Config2FormFill(IN IP4_CONFIG2_CONTEXT *Instance, OUT IP4_CONFIG2_IFR_NVDATA *IfrNvData);
EFI_STATUS Ip4Config2FormCommit(IN IP4_CONFIG2_IFR_NVDATA *IfrNvData, IN OUT IP4_CONFIG2_CONTEXT *Instance);

// Address text; addresses network order.
EFI_STATUS Ip4Config2TextToAddress(IN CONST CHAR16 *Text, OUT EFI_IPv4_ADDRESS *Ip);
// *List is pool (the caller frees it), NULL when *Count is 0.
EFI_STATUS Ip4Config2TextToAddressList(IN CONST CHAR16 *Text OPTIONAL, OUT EFI_IPv4_ADDRESS **List, OUT UINTN *Count);
VOID Ip4Config2AddressToText(IN EFI_IPv4_ADDRESS *Ip, OUT CHAR16 *Text);
VOID Ip4Config2AddressListToText(IN EFI_IPv4_ADDRESS *List, IN UINTN Count, OUT CHAR16 *Text);
// Host-order mask; 0 for a mask that is not a prefix mask.
UINT8 Ip4Config2MaskLength(IN IP4_ADDR Mask);
