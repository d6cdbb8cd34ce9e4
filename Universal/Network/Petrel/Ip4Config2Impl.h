// The configuration of a service: EFI_IP4_CONFIG2_PROTOCOL with its five data items, the static and DHCP
// policies that put the address on the default interface, and the persisted record of the settable items.
//
// Byte order: the items hold the protocol's records as they are (network order); the handlers convert to host
// order before anything reaches the datapath.
#pragma once
#include "Ip4Config2Nv.h"

#include <Library/NetLib.h>
#include <Uefi.h>
#include <Uefi/Protocol/Dhcp4.h>
#include <Uefi/Protocol/Ip4Config2.h>

typedef struct _IP4_SERVICE_CONTEXT IP4_SERVICE_CONTEXT;
typedef struct _IP4_CONFIG2_CONTEXT IP4_CONFIG2_CONTEXT;

inline constexpr UINT32 IP4_CONFIG2_INSTANCE_SIGNATURE = SIGNATURE_32('I', 'P', 'C', '2');
static_assert(IP4_CONFIG2_INSTANCE_SIGNATURE == 0x32435049);

// Item flags: the buffer is a member of the context (fixed size, never freed); the item is never persisted.
inline constexpr UINT8 IP4_CONFIG2_ITEM_FIXED = 0x01;
inline constexpr UINT8 IP4_CONFIG2_ITEM_TRANSIENT = 0x02;

inline constexpr UINTN IP4_CONFIG2_ITEM_COUNT = Ip4Config2DataTypeMaximum;
static_assert(IP4_CONFIG2_ITEM_COUNT == 5);

typedef EFI_STATUS (*IP4_CONFIG2_SET_HANDLER)(IN IP4_CONFIG2_CONTEXT *Instance, IN UINTN DataSize, IN VOID *Data);
typedef EFI_STATUS (*IP4_CONFIG2_GET_HANDLER)(IN IP4_CONFIG2_CONTEXT *Instance, IN OUT UINTN *DataSize,
                                              IN VOID *Data OPTIONAL);

typedef struct {
  IP4_CONFIG2_SET_HANDLER SetHandler; // NULL: not settable
  IP4_CONFIG2_GET_HANDLER GetHandler; // NULL: GetData copies Buffer
  EFI_STATUS Status;                  // EFI_SUCCESS, EFI_NOT_FOUND (no data) or EFI_NOT_READY (apply failed)
  UINT8 Flags;
  NET_ITEM_MAP Watchers; // key: an event, value NULL
  VOID *Buffer;          // owned unless IP4_CONFIG2_ITEM_FIXED
  UINTN Size;
} IP4_CONFIG2_ITEM;
UEFI_LAYOUT(IP4_CONFIG2_ITEM, 88);
UEFI_OFFSET(IP4_CONFIG2_ITEM, GetHandler, 8);
UEFI_OFFSET(IP4_CONFIG2_ITEM, Status, 16);
UEFI_OFFSET(IP4_CONFIG2_ITEM, Flags, 24);
UEFI_OFFSET(IP4_CONFIG2_ITEM, Watchers, 32);
UEFI_OFFSET(IP4_CONFIG2_ITEM, Buffer, 72);
UEFI_OFFSET(IP4_CONFIG2_ITEM, Size, 80);

// The service's Config2 member, zero-filled by the service before setup.
struct _IP4_CONFIG2_CONTEXT {
  UINT32 Signature;
  BOOLEAN Ready;          // Teardown does nothing before Setup got this far
  BOOLEAN DhcpLeaseHeld;  // DhcpChild stays after its run to renew the lease on the interface
  LIST_ENTRY ContextLink; // in Ip4Config2Contexts, by InterfaceNumber
  UINT16 InterfaceNumber;
  EFI_IP4_CONFIG2_PROTOCOL ConfigProtocol;
  EFI_IP4_CONFIG2_INTERFACE_INFO IfInfoStore; // identity only; addresses and routes filled on each read
  UINT32 CurrentPolicy;
  IP4_CONFIG2_ITEM DataItem[IP4_CONFIG2_ITEM_COUNT];
  EFI_EVENT DhcpServiceWatch; // while a start waits for a DHCP4 service binding
  VOID *DhcpWatchKey;
  EFI_HANDLE DhcpChild;
  EFI_DHCP4_PROTOCOL *Dhcp4;
  EFI_EVENT DhcpDoneEvent;
  IP4_CONFIG2_FORM_CONTEXT Form;
};
UEFI_LAYOUT(IP4_CONFIG2_CONTEXT, 792);
UEFI_OFFSET(IP4_CONFIG2_CONTEXT, Ready, 4);
UEFI_OFFSET(IP4_CONFIG2_CONTEXT, DhcpLeaseHeld, 5);
UEFI_OFFSET(IP4_CONFIG2_CONTEXT, ContextLink, 8);
UEFI_OFFSET(IP4_CONFIG2_CONTEXT, InterfaceNumber, 24);
UEFI_OFFSET(IP4_CONFIG2_CONTEXT, ConfigProtocol, 32);
UEFI_OFFSET(IP4_CONFIG2_CONTEXT, IfInfoStore, 64);
UEFI_OFFSET(IP4_CONFIG2_CONTEXT, CurrentPolicy, 192);
UEFI_OFFSET(IP4_CONFIG2_CONTEXT, DataItem, 200);
UEFI_OFFSET(IP4_CONFIG2_CONTEXT, DhcpServiceWatch, 640);
UEFI_OFFSET(IP4_CONFIG2_CONTEXT, DhcpWatchKey, 648);
UEFI_OFFSET(IP4_CONFIG2_CONTEXT, DhcpChild, 656);
UEFI_OFFSET(IP4_CONFIG2_CONTEXT, Dhcp4, 664);
UEFI_OFFSET(IP4_CONFIG2_CONTEXT, DhcpDoneEvent, 672);
UEFI_OFFSET(IP4_CONFIG2_CONTEXT, Form, 680);

// The persisted record: this header, EntryCount entries, then the entries' data packed from the end of the
// record backwards. Little-endian, no padding; entries sit at offsets that are not naturally aligned, so they are
// only ever read and written by copy.
typedef struct {
  UINT16 Checksum; // complement of the RFC 1071 sum over the record with this field 0
  UINT16 EntryCount;
} IP4_CONFIG2_STORED_RECORD;
UEFI_LAYOUT(IP4_CONFIG2_STORED_RECORD, 4);
UEFI_OFFSET(IP4_CONFIG2_STORED_RECORD, EntryCount, 2);

typedef struct {
  UINT16 Offset; // of the data, from the start of the record
  UINT16 Reserved;
  UINT32 DataSize;
  UINT32 DataType; // EFI_IP4_CONFIG2_DATA_TYPE
} IP4_CONFIG2_STORED_ENTRY;
UEFI_LAYOUT(IP4_CONFIG2_STORED_ENTRY, 12);
UEFI_OFFSET(IP4_CONFIG2_STORED_ENTRY, Reserved, 2);
UEFI_OFFSET(IP4_CONFIG2_STORED_ENTRY, DataSize, 4);
UEFI_OFFSET(IP4_CONFIG2_STORED_ENTRY, DataType, 8);

inline constexpr UINT32 IP4_CONFIG2_VARIABLE_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
static_assert(IP4_CONFIG2_VARIABLE_ATTRIBUTES == 0x00000003);

inline IP4_CONFIG2_CONTEXT *Ip4Config2FromProtocol(EFI_IP4_CONFIG2_PROTOCOL *Protocol) {
  return CR(Protocol, IP4_CONFIG2_CONTEXT, ConfigProtocol, IP4_CONFIG2_INSTANCE_SIGNATURE);
}
inline IP4_CONFIG2_CONTEXT *Ip4Config2FromForm(IP4_CONFIG2_FORM_CONTEXT *Form) {
  return CR(Form, IP4_CONFIG2_CONTEXT, Form, IP4_CONFIG2_INSTANCE_SIGNATURE);
}

// Every context of the driver, in ascending InterfaceNumber.
extern LIST_ENTRY Ip4Config2Contexts;

// The protocol members.
EFI_STATUS EFIAPI Ip4Config2SetData(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                    IN UINTN DataSize, IN VOID *Data);
EFI_STATUS EFIAPI Ip4Config2GetData(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                    IN OUT UINTN *DataSize, IN VOID *Data OPTIONAL);
EFI_STATUS EFIAPI Ip4Config2RegisterDataNotify(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                               IN EFI_EVENT Event);
EFI_STATUS EFIAPI Ip4Config2UnregisterDataNotify(IN EFI_IP4_CONFIG2_PROTOCOL *This,
                                                 IN EFI_IP4_CONFIG2_DATA_TYPE DataType, IN EFI_EVENT Event);

// Called by the service once its default interface and route table exist, and at its teardown.
EFI_STATUS Ip4Config2Setup(IN OUT IP4_CONFIG2_CONTEXT *Instance);
VOID Ip4Config2Teardown(IN OUT IP4_CONFIG2_CONTEXT *Instance);

// The item handlers.
EFI_STATUS Ip4Config2SetPolicyItem(IN IP4_CONFIG2_CONTEXT *Instance, IN UINTN DataSize, IN VOID *Data);
EFI_STATUS Ip4Config2SetManualItem(IN IP4_CONFIG2_CONTEXT *Instance, IN UINTN DataSize, IN VOID *Data);
EFI_STATUS Ip4Config2SetGatewayItem(IN IP4_CONFIG2_CONTEXT *Instance, IN UINTN DataSize, IN VOID *Data);
EFI_STATUS Ip4Config2SetDnsItem(IN IP4_CONFIG2_CONTEXT *Instance, IN UINTN DataSize, IN VOID *Data);
EFI_STATUS Ip4Config2ReadInterfaceInfo(IN IP4_CONFIG2_CONTEXT *Instance, IN OUT UINTN *DataSize,
                                       IN VOID *Data OPTIONAL);
// EFI_ABORTED: the same set of servers as now.
EFI_STATUS Ip4Config2StoreDnsServers(IN IP4_CONFIG2_CONTEXT *Instance, IN UINTN DataSize, IN VOID *Data);
VOID Ip4Config2FillIdentity(IN IP4_SERVICE_CONTEXT *IpSb, OUT EFI_IP4_CONFIG2_INTERFACE_INFO *IfInfo);

// Policies; addresses host order. Once a failed rebuild has left the service without a default interface, an
// apply without Reconfiguring set answers EFI_NOT_STARTED.
EFI_STATUS Ip4Config2ApplyStation(IN IP4_SERVICE_CONTEXT *IpSb, IN IP4_ADDR StationAddress, IN IP4_ADDR SubnetMask);
EFI_STATUS Ip4Config2ApplyLease(IN IP4_CONFIG2_CONTEXT *Instance, IN IP4_ADDR StationAddress, IN IP4_ADDR SubnetMask,
                                IN IP4_ADDR GatewayAddress);
// Does nothing once the service is past unstarted or while a DHCP child exists; the policy is the caller's.
EFI_STATUS Ip4Config2BeginDhcp(IN IP4_CONFIG2_CONTEXT *Instance);
VOID EFIAPI Ip4Config2DhcpDone(IN EFI_EVENT Event, IN VOID *Context);
VOID Ip4Config2ReleaseDhcp(IN IP4_CONFIG2_CONTEXT *Instance);
EFI_STATUS Ip4Config2DropDhcp(IN IP4_CONFIG2_CONTEXT *Instance);
VOID EFIAPI Ip4Config2OnDhcpService(IN EFI_EVENT Event, IN VOID *Context);
// A lease applied under the DHCP policy keeps its child, which renews it; the one-second tick ends it when the
// lease is lost. TRUE while such a child is held.
BOOLEAN Ip4Config2HoldsLease(IN CONST IP4_CONFIG2_CONTEXT *Instance);
VOID Ip4Config2LeaseTick(IN IP4_CONFIG2_CONTEXT *Instance);
VOID Ip4Config2SwitchPolicy(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_CONFIG2_POLICY NewPolicy);

// The persisted record, one variable per controller named by its MAC string. The save writes every item that
// is not transient and holds valid data; EFI_BAD_BUFFER_SIZE (nothing written) for a record beyond the reach of
// its 16-bit offsets.
EFI_STATUS Ip4Config2SaveStored(IN CHAR16 *VariableName, IN IP4_CONFIG2_CONTEXT *Instance);
// EFI_NOT_FOUND when there is no usable record; a damaged one is deleted first. Only entries this module could
// have written are used: a persisted data type, a non-empty size, the data inside the data area, and for a
// fixed item its own size (and for the policy a policy value).
EFI_STATUS Ip4Config2LoadStored(IN CHAR16 *VariableName, IN OUT IP4_CONFIG2_CONTEXT *Instance);
