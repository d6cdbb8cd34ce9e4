// IPv4 protocol and its service binding. Every address and header field crossing this interface is in network
// byte order.
#pragma once
#include <Uefi/Base.h>
#include <Uefi/SystemTable.h>
#include <Uefi/Protocol/ManagedNetwork.h>
#include <Uefi/Protocol/ServiceBinding.h>
#include <Uefi/Protocol/SimpleNetwork.h>

// Declares the interface for sending and receiving IPv4 datagrams and the records it exchanges. A
// user creates a child through the service binding, opens EFI_IP4_PROTOCOL on the child handle and
// calls Configure before moving data. Transmit and Receive queue an EFI_IP4_COMPLETION_TOKEN and
// return; the outcome arrives later in the token's Status, when its Event is signaled. Payload is
// described by fragment tables in both directions, so it need not be contiguous. GetModeData
// reports the resulting configuration, groups and routes.
#define EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID                                                                          \
  { 0xc51711e7, 0xb4bf, 0x404a, { 0xbf, 0xb8, 0x0a, 0x04, 0x8e, 0xf1, 0xff, 0xe4 } }
#define EFI_IP4_PROTOCOL_GUID                                                                                          \
  { 0x41d94cd2, 0x35b6, 0x455a, { 0x82, 0x58, 0xd4, 0xe5, 0x13, 0x34, 0xaa, 0xdd } }
inline EFI_GUID gEfiIp4ServiceBindingProtocolGuid = EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiIp4ProtocolGuid = EFI_IP4_PROTOCOL_GUID;

// This is an alias and not a distinct type, so the compiler cannot tell it from another service
// binding; the GUID used in the lookup makes the difference.
typedef EFI_SERVICE_BINDING_PROTOCOL EFI_IP4_SERVICE_BINDING_PROTOCOL;
typedef struct _EFI_IP4_PROTOCOL EFI_IP4_PROTOCOL;

typedef struct {
  EFI_HANDLE InstanceHandle;
  EFI_IPv4_ADDRESS Ip4Address;
  EFI_IPv4_ADDRESS SubnetMask;
} EFI_IP4_ADDRESS_PAIR;
UEFI_LAYOUT(EFI_IP4_ADDRESS_PAIR, 16);
UEFI_OFFSET(EFI_IP4_ADDRESS_PAIR, Ip4Address, 8);
UEFI_OFFSET(EFI_IP4_ADDRESS_PAIR, SubnetMask, 12);

// AddressPairs is the first of AddressCount entries that follow the record.
typedef struct {
  EFI_HANDLE DriverHandle;
  UINT32 AddressCount;
  // The 32 bytes of the record already hold one entry, so size a buffer as 16 + AddressCount * 16:
  // three pairs take 64.
  EFI_IP4_ADDRESS_PAIR AddressPairs[1];
} EFI_IP4_VARIABLE_DATA;
UEFI_LAYOUT(EFI_IP4_VARIABLE_DATA, 32);
UEFI_OFFSET(EFI_IP4_VARIABLE_DATA, AddressPairs, 16);

typedef struct {
  // This protocol number filters received datagrams unless AcceptAnyProtocol is TRUE, and goes
  // into the header of sent ones unless override data replaces it.
  UINT8 DefaultProtocol;
  BOOLEAN AcceptAnyProtocol;
  BOOLEAN AcceptIcmpErrors;
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  // When TRUE, the instance takes the interface's default address, and StationAddress and
  // SubnetMask below are ignored.
  BOOLEAN UseDefaultAddress;
  // The address starts at offset 6, directly after six one-byte fields, because EFI_IPv4_ADDRESS
  // needs no alignment. Do not read it through a UINT32 pointer.
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  BOOLEAN RawData;
  // Both timeouts are in microseconds, so two seconds is 2000000; zero means that packets are not
  // dropped for age.
  UINT32 ReceiveTimeout;
  UINT32 TransmitTimeout;
} EFI_IP4_CONFIG_DATA;
UEFI_LAYOUT(EFI_IP4_CONFIG_DATA, 28);
UEFI_OFFSET(EFI_IP4_CONFIG_DATA, UseDefaultAddress, 5);
UEFI_OFFSET(EFI_IP4_CONFIG_DATA, StationAddress, 6);
UEFI_OFFSET(EFI_IP4_CONFIG_DATA, SubnetMask, 10);
UEFI_OFFSET(EFI_IP4_CONFIG_DATA, TypeOfService, 14);
UEFI_OFFSET(EFI_IP4_CONFIG_DATA, RawData, 17);
UEFI_OFFSET(EFI_IP4_CONFIG_DATA, ReceiveTimeout, 20);
UEFI_OFFSET(EFI_IP4_CONFIG_DATA, TransmitTimeout, 24);

typedef struct {
  // A route applies when the destination ANDed with SubnetMask equals SubnetAddress. A zero
  // address with a zero mask thus matches every destination and serves as the default route.
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
} EFI_IP4_ROUTE_TABLE;
UEFI_LAYOUT(EFI_IP4_ROUTE_TABLE, 12);
UEFI_OFFSET(EFI_IP4_ROUTE_TABLE, GatewayAddress, 8);

typedef struct {
  UINT8 Type;
  UINT8 Code;
} EFI_IP4_ICMP_TYPE;
UEFI_LAYOUT(EFI_IP4_ICMP_TYPE, 2);

typedef struct {
  // IsStarted turns TRUE once Configure has succeeded, and ConfigData has no meaning before that.
  // IsConfigured also requires a usable station address, which can come later when the default
  // address is used.
  BOOLEAN IsStarted;
  UINT32 MaxPacketSize;
  EFI_IP4_CONFIG_DATA ConfigData;
  BOOLEAN IsConfigured;
  UINT32 GroupCount;
  // The three tables lie outside the record, so copying the record copies just their pointers.
  // Each count gives entries, not bytes.
  EFI_IPv4_ADDRESS *GroupTable;
  UINT32 RouteCount;
  EFI_IP4_ROUTE_TABLE *RouteTable;
  UINT32 IcmpTypeCount;
  EFI_IP4_ICMP_TYPE *IcmpTypeList;
} EFI_IP4_MODE_DATA;
UEFI_LAYOUT(EFI_IP4_MODE_DATA, 88);
UEFI_OFFSET(EFI_IP4_MODE_DATA, MaxPacketSize, 4);
UEFI_OFFSET(EFI_IP4_MODE_DATA, ConfigData, 8);
UEFI_OFFSET(EFI_IP4_MODE_DATA, IsConfigured, 36);
UEFI_OFFSET(EFI_IP4_MODE_DATA, GroupCount, 40);
UEFI_OFFSET(EFI_IP4_MODE_DATA, GroupTable, 48);
UEFI_OFFSET(EFI_IP4_MODE_DATA, RouteCount, 56);
UEFI_OFFSET(EFI_IP4_MODE_DATA, RouteTable, 64);
UEFI_OFFSET(EFI_IP4_MODE_DATA, IcmpTypeCount, 72);
UEFI_OFFSET(EFI_IP4_MODE_DATA, IcmpTypeList, 80);

// The fixed part of the wire header. The first byte carries HeaderLength (in 32-bit words) in its low nibble and
// Version in its high nibble, which is what these bit fields give on both little-endian boards.
#pragma pack(push, 1)
typedef struct {
  // A header without options holds 5 here, for 20 bytes, which makes the first byte 0x45. The
  // largest value, 15, gives 60 bytes and so leaves at most 40 for options.
  UINT8 HeaderLength : 4;
  UINT8 Version : 4;
  UINT8 TypeOfService;
  UINT16 TotalLength;
  UINT16 Identification;
  // After conversion to host order the top three bits are flags and the low 13 an offset in 8-byte
  // units: 0x20B9 means more fragments follow and the data starts at 185 * 8 = 1480.
  UINT16 Fragmentation;
  UINT8 TimeToLive;
  UINT8 Protocol;
  UINT16 Checksum;
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS DestinationAddress;
} EFI_IP4_HEADER;
#pragma pack(pop)
UEFI_LAYOUT(EFI_IP4_HEADER, 20);
UEFI_OFFSET(EFI_IP4_HEADER, TypeOfService, 1);
UEFI_OFFSET(EFI_IP4_HEADER, TotalLength, 2);
UEFI_OFFSET(EFI_IP4_HEADER, Identification, 4);
UEFI_OFFSET(EFI_IP4_HEADER, Fragmentation, 6);
UEFI_OFFSET(EFI_IP4_HEADER, TimeToLive, 8);
UEFI_OFFSET(EFI_IP4_HEADER, Protocol, 9);
UEFI_OFFSET(EFI_IP4_HEADER, Checksum, 10);
UEFI_OFFSET(EFI_IP4_HEADER, SourceAddress, 12);
UEFI_OFFSET(EFI_IP4_HEADER, DestinationAddress, 16);
// Packing adds no gaps to close here but lowers the alignment to 1, so a header pointer may refer
// to any byte position in a packet buffer.
static_assert(alignof(EFI_IP4_HEADER) == 1);

typedef struct {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
} EFI_IP4_FRAGMENT_DATA;
UEFI_LAYOUT(EFI_IP4_FRAGMENT_DATA, 16);
UEFI_OFFSET(EFI_IP4_FRAGMENT_DATA, FragmentBuffer, 8);

// FragmentTable is the first of FragmentCount entries that follow the record.
typedef struct {
  EFI_TIME TimeStamp;
  // The receiver signals this event when it has finished with the data. Header, Options and the
  // fragments must not be used afterwards, so copy out what is needed first.
  EFI_EVENT RecycleSignal;
  UINT32 HeaderLength;
  EFI_IP4_HEADER *Header;
  UINT32 OptionsLength;
  VOID *Options;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
} EFI_IP4_RECEIVE_DATA;
UEFI_LAYOUT(EFI_IP4_RECEIVE_DATA, 80);
UEFI_OFFSET(EFI_IP4_RECEIVE_DATA, RecycleSignal, 16);
UEFI_OFFSET(EFI_IP4_RECEIVE_DATA, HeaderLength, 24);
UEFI_OFFSET(EFI_IP4_RECEIVE_DATA, Header, 32);
UEFI_OFFSET(EFI_IP4_RECEIVE_DATA, OptionsLength, 40);
UEFI_OFFSET(EFI_IP4_RECEIVE_DATA, Options, 48);
UEFI_OFFSET(EFI_IP4_RECEIVE_DATA, DataLength, 56);
UEFI_OFFSET(EFI_IP4_RECEIVE_DATA, FragmentCount, 60);
UEFI_OFFSET(EFI_IP4_RECEIVE_DATA, FragmentTable, 64);

typedef struct {
  // No flag marks single fields as unset, so a caller that passes this record has to fill in all
  // of them, not just the one it wants to change.
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT8 Protocol;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
} EFI_IP4_OVERRIDE_DATA;
UEFI_LAYOUT(EFI_IP4_OVERRIDE_DATA, 12);
UEFI_OFFSET(EFI_IP4_OVERRIDE_DATA, Protocol, 8);
UEFI_OFFSET(EFI_IP4_OVERRIDE_DATA, DoNotFragment, 11);

// FragmentTable is the first of FragmentCount entries that follow the record.
typedef struct {
  EFI_IPv4_ADDRESS DestinationAddress;
  EFI_IP4_OVERRIDE_DATA *OverrideData;
  UINT32 OptionsLength;
  VOID *OptionsBuffer;
  // This must equal the sum of the FragmentLength values. Three fragments need a record of 40 + 3
  // * 16 = 88 bytes.
  UINT32 TotalDataLength;
  UINT32 FragmentCount;
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
} EFI_IP4_TRANSMIT_DATA;
UEFI_LAYOUT(EFI_IP4_TRANSMIT_DATA, 56);
UEFI_OFFSET(EFI_IP4_TRANSMIT_DATA, OverrideData, 8);
UEFI_OFFSET(EFI_IP4_TRANSMIT_DATA, OptionsLength, 16);
UEFI_OFFSET(EFI_IP4_TRANSMIT_DATA, OptionsBuffer, 24);
UEFI_OFFSET(EFI_IP4_TRANSMIT_DATA, TotalDataLength, 32);
UEFI_OFFSET(EFI_IP4_TRANSMIT_DATA, FragmentCount, 36);
UEFI_OFFSET(EFI_IP4_TRANSMIT_DATA, FragmentTable, 40);

typedef struct {
  EFI_EVENT Event;
  EFI_STATUS Status;
  // Nothing in the token tells which member is in use; the call it was passed to decides. The
  // token must stay in place until Event is signaled.
  union {
    EFI_IP4_RECEIVE_DATA *RxData;
    EFI_IP4_TRANSMIT_DATA *TxData;
  } Packet;
} EFI_IP4_COMPLETION_TOKEN;
UEFI_LAYOUT(EFI_IP4_COMPLETION_TOKEN, 24);
UEFI_OFFSET(EFI_IP4_COMPLETION_TOKEN, Status, 8);
UEFI_OFFSET(EFI_IP4_COMPLETION_TOKEN, Packet, 16);

typedef EFI_STATUS(EFIAPI *EFI_IP4_GET_MODE_DATA)(IN EFI_IP4_PROTOCOL *This,
                                                  OUT EFI_IP4_MODE_DATA *Ip4ModeData OPTIONAL,
                                                  OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
                                                  OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
// A null IpConfigData resets the instance, which drops its configuration and pending work.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIGURE)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_CONFIG_DATA *IpConfigData OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_IP4_GROUPS)(IN EFI_IP4_PROTOCOL *This, IN BOOLEAN JoinFlag,
                                           IN EFI_IPv4_ADDRESS *GroupAddress OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_IP4_ROUTES)(IN EFI_IP4_PROTOCOL *This, IN BOOLEAN DeleteRoute,
                                           IN EFI_IPv4_ADDRESS *SubnetAddress, IN EFI_IPv4_ADDRESS *SubnetMask,
                                           IN EFI_IPv4_ADDRESS *GatewayAddress);
typedef EFI_STATUS(EFIAPI *EFI_IP4_TRANSMIT)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_IP4_RECEIVE)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token);
// A null Token cancels all pending tokens of this instance.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CANCEL)(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_IP4_POLL)(IN EFI_IP4_PROTOCOL *This);

struct _EFI_IP4_PROTOCOL {
  EFI_IP4_GET_MODE_DATA GetModeData;
  EFI_IP4_CONFIGURE Configure;
  EFI_IP4_GROUPS Groups;
  EFI_IP4_ROUTES Routes;
  EFI_IP4_TRANSMIT Transmit;
  EFI_IP4_RECEIVE Receive;
  EFI_IP4_CANCEL Cancel;
  EFI_IP4_POLL Poll;
};
UEFI_LAYOUT(EFI_IP4_PROTOCOL, 8 * 8);
UEFI_OFFSET(EFI_IP4_PROTOCOL, Routes, 3 * 8);
UEFI_OFFSET(EFI_IP4_PROTOCOL, Transmit, 4 * 8);
UEFI_OFFSET(EFI_IP4_PROTOCOL, Poll, 7 * 8);
