// The IPv4 children: each IP4_CHILD_INSTANCE carries one EFI_IP4_PROTOCOL. Configuration and mode data, the
// station addresses a child may ask for, transmit and receive tokens with their cancel and timeout, groups and
// routes.
//
// Byte order: ConfigData and Groups keep the protocol's network order; everything handed to the datapath is
// host order.
#pragma once
#include <Library/UefiLib.h>
#include "Ip4Driver.h"
#include "Ip4If.h"
#include "Ip4Route.h"

#include <Library/NetLib.h>
#include <Uefi.h>
#include <Uefi/Protocol/Ip4.h>

inline constexpr UINT32 IP4_PROTOCOL_SIGNATURE = SIGNATURE_32('I', 'P', '4', 'P');
static_assert(IP4_PROTOCOL_SIGNATURE == 0x50345049);

enum : INTN {
  Ip4InstanceUnconfigured = 0,
  Ip4InstanceConfigured = 1,
  Ip4InstanceDestroying = 2,
};

inline constexpr UINT32 IP4_SUPPORTED_ICMP_TYPE_COUNT = 23;
extern const EFI_IP4_ICMP_TYPE Ip4SupportedIcmpTypes[IP4_SUPPORTED_ICMP_TYPE_COUNT];

struct _IP4_CHILD_INSTANCE {
  UINT32 Signature;
  EFI_IP4_PROTOCOL Ip4Protocol;
  EFI_HANDLE ChildHandle;
  INTN State;
  IP4_SERVICE_CONTEXT *Service;
  LIST_ENTRY ListLink;                // in the service's Children
  NET_ITEM_MAP RxTokens;              // key: the token, value NULL
  NET_ITEM_MAP TxTokens;              // key: the token, value its IP4_TX_WRAP
  LIST_ENTRY Received;                // NET_BUFFER waiting for a token
  LIST_ENTRY Delivered;               // IP4_RX_WRAP not yet recycled
  EFI_LOCK RecycleLock;               // guards Delivered, at TPL_NOTIFY
  IP4_LINK_INTERFACE *Interface;      // one reference held; NULL while unconfigured
  LIST_ENTRY AddressLink;             // in the interface's IpInstances
  IP4_ROUTING_TABLE *RouteTable;      // for a default-address child Next is the service's default table
  EFI_IP4_ROUTE_TABLE *EfiRouteTable; // exported by GetModeData
  UINT32 EfiRouteCount;
  UINT32 *Groups; // joined groups, network order, in join order
  UINT32 GroupCount;
  EFI_IP4_CONFIG_DATA ConfigData; // addresses network order
  UINTN ReceivedCount;            // on Received, at most IP4_RECEIVED_QUEUE_MAX
  UINTN ReceivedDropped;          // taken off Received unread to make room
};
UEFI_OFFSET(IP4_CHILD_INSTANCE, Ip4Protocol, 8);
UEFI_OFFSET(IP4_CHILD_INSTANCE, ChildHandle, 72);
UEFI_OFFSET(IP4_CHILD_INSTANCE, State, 80);
UEFI_OFFSET(IP4_CHILD_INSTANCE, Service, 88);
UEFI_OFFSET(IP4_CHILD_INSTANCE, ListLink, 96);
UEFI_OFFSET(IP4_CHILD_INSTANCE, RxTokens, 112);
UEFI_OFFSET(IP4_CHILD_INSTANCE, TxTokens, 152);
UEFI_OFFSET(IP4_CHILD_INSTANCE, Received, 192);
UEFI_OFFSET(IP4_CHILD_INSTANCE, Delivered, 208);
UEFI_OFFSET(IP4_CHILD_INSTANCE, RecycleLock, 224);
UEFI_OFFSET(IP4_CHILD_INSTANCE, Interface, 248);
UEFI_OFFSET(IP4_CHILD_INSTANCE, AddressLink, 256);
UEFI_OFFSET(IP4_CHILD_INSTANCE, RouteTable, 272);
UEFI_OFFSET(IP4_CHILD_INSTANCE, EfiRouteTable, 280);
UEFI_OFFSET(IP4_CHILD_INSTANCE, EfiRouteCount, 288);
UEFI_OFFSET(IP4_CHILD_INSTANCE, Groups, 296);
UEFI_OFFSET(IP4_CHILD_INSTANCE, GroupCount, 304);
UEFI_OFFSET(IP4_CHILD_INSTANCE, ConfigData, 308);
UEFI_OFFSET(IP4_CHILD_INSTANCE, ReceivedCount, 336);
UEFI_OFFSET(IP4_CHILD_INSTANCE, ReceivedDropped, 344);
UEFI_LAYOUT(IP4_CHILD_INSTANCE, 352);

inline IP4_CHILD_INSTANCE *Ip4InstanceFromProtocol(EFI_IP4_PROTOCOL *Ip4) {
  return CR(Ip4, IP4_CHILD_INSTANCE, Ip4Protocol, IP4_PROTOCOL_SIGNATURE);
}

// One accepted transmit; freed only by Ip4TxWrapFree.
typedef struct {
  IP4_CHILD_INSTANCE *Instance;
  EFI_IP4_COMPLETION_TOKEN *Token;
  EFI_EVENT RecycleSignal; // IPsec's, when it replaced the datagram's data
  NET_BUFFER *Packet;      // built over the caller's fragments
  BOOLEAN Sent;            // only a sent datagram signals the caller
  INTN Life;               // seconds left, 0 = no limit
} IP4_TX_WRAP;
UEFI_LAYOUT(IP4_TX_WRAP, 48);
UEFI_OFFSET(IP4_TX_WRAP, Token, 8);
UEFI_OFFSET(IP4_TX_WRAP, RecycleSignal, 16);
UEFI_OFFSET(IP4_TX_WRAP, Packet, 24);
UEFI_OFFSET(IP4_TX_WRAP, Sent, 32);
UEFI_OFFSET(IP4_TX_WRAP, Life, 40);

// Configuration and mode data.
VOID Ip4InstanceInit(IN IP4_SERVICE_CONTEXT *IpSb, OUT IP4_CHILD_INSTANCE *Instance);
EFI_STATUS Ip4InstanceApplyConfig(IN OUT IP4_CHILD_INSTANCE *Instance, IN EFI_IP4_CONFIG_DATA *Config);
EFI_STATUS Ip4InstanceClean(IN OUT IP4_CHILD_INSTANCE *Instance);
// Before the record is freed: datagrams still held by the consumer move to a module-wide holder, so their
// recycle finds a lock and a list to leave.
VOID Ip4InstanceHandOffDelivered(IN OUT IP4_CHILD_INSTANCE *Instance);
// Host order.
BOOLEAN Ip4IsUsableStationAddress(IN IP4_ADDR Ip, IN IP4_ADDR Netmask);
EFI_STATUS Ip4InstanceExportRoutes(IN OUT IP4_CHILD_INSTANCE *Instance);

// The protocol members.
EFI_STATUS EFIAPI Ip4GetModeData(IN EFI_IP4_PROTOCOL *This, OUT EFI_IP4_MODE_DATA *Ip4ModeData OPTIONAL,
                                 OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
                                 OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
EFI_STATUS EFIAPI Ip4Configure(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_CONFIG_DATA *IpConfigData OPTIONAL);
EFI_STATUS EFIAPI Ip4Groups(IN EFI_IP4_PROTOCOL *This, IN BOOLEAN JoinFlag, IN EFI_IPv4_ADDRESS *GroupAddress OPTIONAL);
EFI_STATUS EFIAPI Ip4Routes(IN EFI_IP4_PROTOCOL *This, IN BOOLEAN DeleteRoute, IN EFI_IPv4_ADDRESS *SubnetAddress,
                            IN EFI_IPv4_ADDRESS *SubnetMask, IN EFI_IPv4_ADDRESS *GatewayAddress);
EFI_STATUS EFIAPI Ip4Transmit(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Ip4Receive(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Ip4Cancel(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token OPTIONAL);
EFI_STATUS EFIAPI Ip4Poll(IN EFI_IP4_PROTOCOL *This);

// Tokens.
EFI_STATUS Ip4ValidateTxToken(IN EFI_IP4_COMPLETION_TOKEN *Token, IN IP4_LINK_INTERFACE *IpIf, IN BOOLEAN RawData);
// Map callbacks; Context is the token looked for, or NULL for every entry where that applies.
EFI_STATUS EFIAPI Ip4TokenAlreadyQueued(IN NET_ITEM_MAP *Map, IN NET_ITEM *Item, IN VOID *Context);
EFI_STATUS EFIAPI Ip4CancelTxEntry(IN NET_ITEM_MAP *Map, IN NET_ITEM *Item, IN VOID *Context OPTIONAL);
EFI_STATUS EFIAPI Ip4CancelRxEntry(IN NET_ITEM_MAP *Map, IN NET_ITEM *Item, IN VOID *Context OPTIONAL);
EFI_STATUS EFIAPI Ip4TxLifeTick(IN NET_ITEM_MAP *Map, IN NET_ITEM *Item, IN VOID *Context OPTIONAL);
// CallBack on every entry of the child's TxTokens, in order, whatever it returns. CallBack may cancel frames and
// so run the DPC queue, which can complete and remove other entries while the walk goes on.
VOID Ip4TxTokensWalk(IN IP4_CHILD_INSTANCE *Instance, IN NET_ITEM_MAP_CALLBACK CallBack, IN VOID *Context OPTIONAL);
// The NET_VECTOR_FREE of transmitted datagrams; Arg is the wrap.
VOID EFIAPI Ip4TxWrapFree(IN VOID *Arg);
// The output completion; Context is the wrap.
VOID Ip4TxPacketDone(IN IP4_CHILD_INSTANCE *Instance OPTIONAL, IN NET_BUFFER *Packet OPTIONAL, IN EFI_STATUS IoStatus,
                     IN UINT32 LinkFlag, IN VOID *Context OPTIONAL);
EFI_STATUS Ip4InstanceCancel(IN IP4_CHILD_INSTANCE *IpInstance, IN EFI_IP4_COMPLETION_TOKEN *Token OPTIONAL);

// Groups; a NULL GroupAddress with JoinFlag FALSE leaves every group.
EFI_STATUS Ip4InstanceJoinLeave(IN OUT IP4_CHILD_INSTANCE *IpInstance, IN BOOLEAN JoinFlag,
                                IN EFI_IPv4_ADDRESS *GroupAddress OPTIONAL);
