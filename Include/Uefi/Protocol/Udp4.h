// UDPv4 protocol and its service binding. Ports in its records are in host byte order, addresses in network byte
// order.
#pragma once
#include <Uefi/Base.h>
#include <Uefi/SystemTable.h>
#include <Uefi/Protocol/Ip4.h>
#include <Uefi/Protocol/ManagedNetwork.h>
#include <Uefi/Protocol/ServiceBinding.h>
#include <Uefi/Protocol/SimpleNetwork.h>

#define EFI_UDP4_SERVICE_BINDING_PROTOCOL_GUID                                                                         \
  { 0x83f01464, 0x99bd, 0x45e5, { 0xb3, 0x83, 0xaf, 0x63, 0x05, 0xd8, 0xe9, 0xe6 } }
#define EFI_UDP4_PROTOCOL_GUID                                                                                         \
  { 0x3ad9df29, 0x4501, 0x478d, { 0xb1, 0xf8, 0x7f, 0x7f, 0xe7, 0x0e, 0x50, 0xf3 } }
// CreateChild on the service binding makes a handle, and the second GUID opens the UDP4 protocol
// on it. Every child is a separate endpoint with its own port and filters.
inline EFI_GUID gEfiUdp4ServiceBindingProtocolGuid = EFI_UDP4_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiUdp4ProtocolGuid = EFI_UDP4_PROTOCOL_GUID;

typedef EFI_SERVICE_BINDING_PROTOCOL EFI_UDP4_SERVICE_BINDING_PROTOCOL;
typedef struct _EFI_UDP4_PROTOCOL EFI_UDP4_PROTOCOL;

// IPv4 addresses are byte arrays with alignment 1, so RemoteAddress follows LocalPort directly at
// 14, which is not a multiple of 4. The fields end at 20, and the handle's 8-byte alignment rounds
// the record up to 24.
typedef struct {
  EFI_HANDLE InstanceHandle;
  EFI_IPv4_ADDRESS LocalAddress;
  UINT16 LocalPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
} EFI_UDP4_SERVICE_POINT;
UEFI_LAYOUT(EFI_UDP4_SERVICE_POINT, 24);
UEFI_OFFSET(EFI_UDP4_SERVICE_POINT, LocalAddress, 8);
UEFI_OFFSET(EFI_UDP4_SERVICE_POINT, LocalPort, 12);
UEFI_OFFSET(EFI_UDP4_SERVICE_POINT, RemoteAddress, 14);
UEFI_OFFSET(EFI_UDP4_SERVICE_POINT, RemotePort, 18);

// Services is the first of ServiceCount entries that follow the record.
typedef struct {
  EFI_HANDLE DriverHandle;
  UINT32 ServiceCount;
  EFI_UDP4_SERVICE_POINT Services[1];
} EFI_UDP4_VARIABLE_DATA;
// Forty bytes already include one service point. A record with n of them takes 16 + n * 24 bytes,
// for example 88 for three; sizeof alone is right only for one.
UEFI_LAYOUT(EFI_UDP4_VARIABLE_DATA, 40);
UEFI_OFFSET(EFI_UDP4_VARIABLE_DATA, Services, 16);

// One piece of a datagram that need not be contiguous in memory. The length is in bytes, and 4
// bytes of padding follow it to align the pointer.
typedef struct {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
} EFI_UDP4_FRAGMENT_DATA;
UEFI_LAYOUT(EFI_UDP4_FRAGMENT_DATA, 16);
UEFI_OFFSET(EFI_UDP4_FRAGMENT_DATA, FragmentBuffer, 8);

// Source and destination are seen from the packet: on receive the source is the remote peer, on
// transmit it is this station.
typedef struct {
  EFI_IPv4_ADDRESS SourceAddress;
  UINT16 SourcePort;
  EFI_IPv4_ADDRESS DestinationAddress;
  UINT16 DestinationPort;
} EFI_UDP4_SESSION_DATA;
UEFI_LAYOUT(EFI_UDP4_SESSION_DATA, 12);
UEFI_OFFSET(EFI_UDP4_SESSION_DATA, SourcePort, 4);
UEFI_OFFSET(EFI_UDP4_SESSION_DATA, DestinationAddress, 6);
UEFI_OFFSET(EFI_UDP4_SESSION_DATA, DestinationPort, 10);

// Filters, IP header values and addresses for one child, given to Configure. The three groups mix
// byte-aligned addresses with wider fields, so the gaps are uneven: one byte is lost after
// DoNotFragment and another before StationPort.
typedef struct {
  // Receiving parameters
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  // When TRUE, datagrams for any destination port are accepted, and StationPort no longer limits
  // what is received.
  BOOLEAN AcceptAnyPort;
  BOOLEAN AllowDuplicatePort;
  // I/O parameters
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  // Both timeouts are in microseconds, and zero means never: 2000000 drops data left unreceived
  // for two seconds.
  UINT32 ReceiveTimeout;
  UINT32 TransmitTimeout;
  // Access point
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 StationPort;
  // Zero leaves the child open to any peer, and each transmit must then name its destination in
  // UdpSessionData. A nonzero address ties the child to that peer.
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
} EFI_UDP4_CONFIG_DATA;
UEFI_LAYOUT(EFI_UDP4_CONFIG_DATA, 36);
UEFI_OFFSET(EFI_UDP4_CONFIG_DATA, TypeOfService, 4);
UEFI_OFFSET(EFI_UDP4_CONFIG_DATA, ReceiveTimeout, 8);
UEFI_OFFSET(EFI_UDP4_CONFIG_DATA, TransmitTimeout, 12);
UEFI_OFFSET(EFI_UDP4_CONFIG_DATA, UseDefaultAddress, 16);
UEFI_OFFSET(EFI_UDP4_CONFIG_DATA, StationAddress, 17);
UEFI_OFFSET(EFI_UDP4_CONFIG_DATA, SubnetMask, 21);
// UseDefaultAddress at 16 is followed by addresses at 17 and 21 that end at 25, so StationPort is
// pushed to the even offset 26.
UEFI_OFFSET(EFI_UDP4_CONFIG_DATA, StationPort, 26);
UEFI_OFFSET(EFI_UDP4_CONFIG_DATA, RemoteAddress, 28);
UEFI_OFFSET(EFI_UDP4_CONFIG_DATA, RemotePort, 32);

// FragmentTable is the first of FragmentCount entries that follow the record.
typedef struct {
  // NULL sends with the configured addresses and ports, which works only if a remote address was
  // configured.
  EFI_UDP4_SESSION_DATA *UdpSessionData OPTIONAL;
  EFI_IPv4_ADDRESS *GatewayAddress OPTIONAL;
  // Must equal the sum of the FragmentLength values, or the transmit is refused.
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];
} EFI_UDP4_TRANSMIT_DATA;
// Room for one fragment is included: n fragments need 24 + n * 16 bytes, so a header and a payload
// sent as two pieces take 56.
UEFI_LAYOUT(EFI_UDP4_TRANSMIT_DATA, 40);
UEFI_OFFSET(EFI_UDP4_TRANSMIT_DATA, GatewayAddress, 8);
UEFI_OFFSET(EFI_UDP4_TRANSMIT_DATA, DataLength, 16);
UEFI_OFFSET(EFI_UDP4_TRANSMIT_DATA, FragmentCount, 20);
UEFI_OFFSET(EFI_UDP4_TRANSMIT_DATA, FragmentTable, 24);

// FragmentTable is the first of FragmentCount entries that follow the record.
typedef struct {
  EFI_TIME TimeStamp;
  // The record and its fragments belong to the driver. The receiver signals this event when done
  // with them; without that the buffers are never returned, and after it they must not be touched.
  EFI_EVENT RecycleSignal;
  EFI_UDP4_SESSION_DATA UdpSession;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];
} EFI_UDP4_RECEIVE_DATA;
UEFI_LAYOUT(EFI_UDP4_RECEIVE_DATA, 64);
UEFI_OFFSET(EFI_UDP4_RECEIVE_DATA, RecycleSignal, 16);
UEFI_OFFSET(EFI_UDP4_RECEIVE_DATA, UdpSession, 24);
UEFI_OFFSET(EFI_UDP4_RECEIVE_DATA, DataLength, 36);
UEFI_OFFSET(EFI_UDP4_RECEIVE_DATA, FragmentCount, 40);
// FragmentCount ends at 44, and the pointer inside each fragment needs 8-byte alignment, so the
// table starts at 48.
UEFI_OFFSET(EFI_UDP4_RECEIVE_DATA, FragmentTable, 48);

// Tracks one asynchronous transmit or receive. It must stay in memory until Event is signaled, and
// Status is valid only from then on. Event comes before Status here, the reverse of the MTFTP4
// token.
typedef struct {
  EFI_EVENT Event;
  EFI_STATUS Status;
  // The call that takes the token decides which member counts: Transmit reads TxData from the
  // caller, while Receive stores RxData on completion.
  union {
    EFI_UDP4_RECEIVE_DATA *RxData;
    EFI_UDP4_TRANSMIT_DATA *TxData;
  } Packet;
} EFI_UDP4_COMPLETION_TOKEN;
UEFI_LAYOUT(EFI_UDP4_COMPLETION_TOKEN, 24);
UEFI_OFFSET(EFI_UDP4_COMPLETION_TOKEN, Status, 8);
UEFI_OFFSET(EFI_UDP4_COMPLETION_TOKEN, Packet, 16);

// Each output may be NULL, so a caller can ask for just the layer it needs.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_GET_MODE_DATA)(IN EFI_UDP4_PROTOCOL *This,
                                                   OUT EFI_UDP4_CONFIG_DATA *Udp4ConfigData OPTIONAL,
                                                   OUT EFI_IP4_MODE_DATA *Ip4ModeData OPTIONAL,
                                                   OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
                                                   OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
// NULL resets the child: pending tokens are aborted and it must be configured again before use.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_CONFIGURE)(IN EFI_UDP4_PROTOCOL *This,
                                               IN EFI_UDP4_CONFIG_DATA *UdpConfigData OPTIONAL);
// Leaving with a NULL address leaves all joined groups; joining needs an address.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_GROUPS)(IN EFI_UDP4_PROTOCOL *This, IN BOOLEAN JoinFlag,
                                            IN EFI_IPv4_ADDRESS *MulticastAddress OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_ROUTES)(IN EFI_UDP4_PROTOCOL *This, IN BOOLEAN DeleteRoute,
                                            IN EFI_IPv4_ADDRESS *SubnetAddress, IN EFI_IPv4_ADDRESS *SubnetMask,
                                            IN EFI_IPv4_ADDRESS *GatewayAddress);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_TRANSMIT)(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_RECEIVE)(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token);
// A NULL token cancels all pending ones. Cancelled tokens still complete, with EFI_ABORTED in
// Status and their event signaled.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_CANCEL)(IN EFI_UDP4_PROTOCOL *This, IN EFI_UDP4_COMPLETION_TOKEN *Token OPTIONAL);
// Call this while busy-waiting on a token, so that packets move without waiting for the background
// timer.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_POLL)(IN EFI_UDP4_PROTOCOL *This);

// The table is filled by the firmware and called by position, so members must not be moved; all
// eight are plain 8-byte pointers.
struct _EFI_UDP4_PROTOCOL {
  EFI_UDP4_GET_MODE_DATA GetModeData;
  EFI_UDP4_CONFIGURE Configure;
  EFI_UDP4_GROUPS Groups;
  EFI_UDP4_ROUTES Routes;
  EFI_UDP4_TRANSMIT Transmit;
  EFI_UDP4_RECEIVE Receive;
  EFI_UDP4_CANCEL Cancel;
  EFI_UDP4_POLL Poll;
};
UEFI_LAYOUT(EFI_UDP4_PROTOCOL, 8 * 8);
UEFI_OFFSET(EFI_UDP4_PROTOCOL, Routes, 3 * 8);
UEFI_OFFSET(EFI_UDP4_PROTOCOL, Poll, 7 * 8);
