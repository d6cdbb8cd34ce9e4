// IPv4 configuration protocol (version 2): policy, manual address, gateways and DNS servers of one interface.
// Addresses in its data records are in network byte order.
#pragma once
#include <Uefi/Base.h>
#include <Uefi/Protocol/Ip4.h>

// Declares the interface for reading and changing the lasting IPv4 settings of a network
// interface, as opposed to those of one EFI_IP4_PROTOCOL instance. SetData and GetData are
// generic: DataType selects what the untyped Data buffer holds, and DataSize gives its length in
// bytes. The policy should be set first, because the manual address, gateways and DNS servers can
// be set just under the static policy. Changes may complete later, and RegisterDataNotify supplies
// an event for that.
#define EFI_IP4_CONFIG2_PROTOCOL_GUID                                                                                  \
  { 0x5b446ed1, 0xe30b, 0x4faa, { 0x87, 0x1a, 0x36, 0x54, 0xec, 0xa3, 0x60, 0x80 } }
inline EFI_GUID gEfiIp4Config2ProtocolGuid = EFI_IP4_CONFIG2_PROTOCOL_GUID;

typedef struct _EFI_IP4_CONFIG2_PROTOCOL EFI_IP4_CONFIG2_PROTOCOL;

typedef enum : UINT32 {
  Ip4Config2DataTypeInterfaceInfo,
  Ip4Config2DataTypePolicy,
  Ip4Config2DataTypeManualAddress,
  Ip4Config2DataTypeGateway,
  Ip4Config2DataTypeDnsServer,
  // This is the bound for range checks, with value 5, and not a data type.
  Ip4Config2DataTypeMaximum
} EFI_IP4_CONFIG2_DATA_TYPE;
static_assert(sizeof(EFI_IP4_CONFIG2_DATA_TYPE) == 4);

inline constexpr UINTN EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE = 32;

// On GetData the route table, when present, follows the record in the caller's buffer.
typedef struct {
  // The 32 units include the terminator, leaving 31 for the name.
  CHAR16 Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE];
  UINT8 IfType;
  UINT32 HwAddressSize;
  // The field has a fixed 32 bytes, of which the first HwAddressSize are meaningful.
  EFI_MAC_ADDRESS HwAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  // With two 12-byte routes the buffer takes 128 + 24 = 152 bytes. Copying just the record leaves
  // this pointer aimed at the old buffer.
  EFI_IP4_ROUTE_TABLE *RouteTable OPTIONAL;
} EFI_IP4_CONFIG2_INTERFACE_INFO;
UEFI_LAYOUT(EFI_IP4_CONFIG2_INTERFACE_INFO, 128);
UEFI_OFFSET(EFI_IP4_CONFIG2_INTERFACE_INFO, IfType, 64);
UEFI_OFFSET(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddressSize, 68);
UEFI_OFFSET(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddress, 72);
UEFI_OFFSET(EFI_IP4_CONFIG2_INTERFACE_INFO, StationAddress, 104);
UEFI_OFFSET(EFI_IP4_CONFIG2_INTERFACE_INFO, SubnetMask, 108);
UEFI_OFFSET(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTableSize, 112);
UEFI_OFFSET(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable, 120);

typedef enum : UINT32 { Ip4Config2PolicyStatic, Ip4Config2PolicyDhcp, Ip4Config2PolicyMax } EFI_IP4_CONFIG2_POLICY;
static_assert(sizeof(EFI_IP4_CONFIG2_POLICY) == 4);

typedef struct {
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS SubnetMask;
} EFI_IP4_CONFIG2_MANUAL_ADDRESS;
UEFI_LAYOUT(EFI_IP4_CONFIG2_MANUAL_ADDRESS, 8);
UEFI_OFFSET(EFI_IP4_CONFIG2_MANUAL_ADDRESS, SubnetMask, 4);

typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_SET_DATA)(IN EFI_IP4_CONFIG2_PROTOCOL *This,
                                                     IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN UINTN DataSize,
                                                     IN VOID *Data);
// Call first with DataSize zero and Data null to learn the size from EFI_BUFFER_TOO_SMALL.
// Gateways and DNS servers come as plain address arrays, so a size of 8 means two entries.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_GET_DATA)(IN EFI_IP4_CONFIG2_PROTOCOL *This,
                                                     IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN OUT UINTN *DataSize,
                                                     IN VOID *Data OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_REGISTER_NOTIFY)(IN EFI_IP4_CONFIG2_PROTOCOL *This,
                                                            IN EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                            IN EFI_EVENT Event);
// Pass the same DataType and Event pair that was registered, and do so before closing the event.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_UNREGISTER_NOTIFY)(IN EFI_IP4_CONFIG2_PROTOCOL *This,
                                                              IN EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                              IN EFI_EVENT Event);

struct _EFI_IP4_CONFIG2_PROTOCOL {
  EFI_IP4_CONFIG2_SET_DATA SetData;
  EFI_IP4_CONFIG2_GET_DATA GetData;
  EFI_IP4_CONFIG2_REGISTER_NOTIFY RegisterDataNotify;
  EFI_IP4_CONFIG2_UNREGISTER_NOTIFY UnregisterDataNotify;
};
UEFI_LAYOUT(EFI_IP4_CONFIG2_PROTOCOL, 4 * 8);
UEFI_OFFSET(EFI_IP4_CONFIG2_PROTOCOL, GetData, 8);
UEFI_OFFSET(EFI_IP4_CONFIG2_PROTOCOL, UnregisterDataNotify, 24);
