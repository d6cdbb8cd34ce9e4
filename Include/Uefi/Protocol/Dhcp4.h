// DHCPv4 protocol and its service binding. Packets are kept as on the wire: multi-byte header fields and addresses
// in network byte order.
#pragma once
#include <Uefi/Base.h>
#include <Uefi/Protocol/ServiceBinding.h>

// Lays out the binary interface to a DHCPv4 driver: the packets it exchanges, the structures a
// caller fills in or reads back, and the table of functions it is called through. A caller passes
// its settings to Configure, begins the exchange with Start and reads the state and addresses with
// GetModeData. During the exchange the driver can report each step through the callback named in
// the settings. Build, Parse and TransmitReceive work on packet buffers directly. Both sides must
// agree on every offset, so the layout lines after the structures belong to the contract.
#define EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID                                                                        \
  { 0x9d9a39d8, 0xbd42, 0x4a73, { 0xa4, 0xd5, 0x8e, 0xe9, 0x4b, 0xe1, 0x13, 0x80 } }
#define EFI_DHCP4_PROTOCOL_GUID                                                                                        \
  { 0x8a219718, 0x4ef5, 0x4761, { 0x91, 0xc8, 0xc0, 0xf0, 0x4b, 0xda, 0x9e, 0x56 } }
// An inline variable is one object across all translation units, so its address can be passed
// around without a separate definition. It is not const, which lets it go where a plain EFI_GUID
// pointer is expected.
inline EFI_GUID gEfiDhcp4ServiceBindingProtocolGuid = EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiDhcp4ProtocolGuid = EFI_DHCP4_PROTOCOL_GUID;

typedef EFI_SERVICE_BINDING_PROTOCOL EFI_DHCP4_SERVICE_BINDING_PROTOCOL;
typedef struct _EFI_DHCP4_PROTOCOL EFI_DHCP4_PROTOCOL;

#pragma pack(push, 1)
// Data holds Length bytes.
typedef struct {
  UINT8 OpCode;
  // Counts only Data, so a walker steps by 2 + Length. The pad (0) and end (255) options are a
  // lone OpCode byte with no Length, and must be tested for before this field is read.
  UINT8 Length;
  // Placeholder for a variable-length tail. The 3 bytes of sizeof already include one data byte:
  // an option with 4 bytes of data takes 2 + 4 = 6 bytes, not sizeof + 4 = 7.
  UINT8 Data[1];
} EFI_DHCP4_PACKET_OPTION;

typedef struct {
  UINT8 OpCode;
  UINT8 HwType;
  UINT8 HwAddrLen;
  UINT8 Hops;
  UINT32 Xid;
  UINT16 Seconds;
  UINT16 Reserved;
  EFI_IPv4_ADDRESS ClientAddr;
  EFI_IPv4_ADDRESS YourAddr;
  EFI_IPv4_ADDRESS ServerAddr;
  EFI_IPv4_ADDRESS GatewayAddr;
  // HwAddrLen tells how many of the 16 bytes count; an Ethernet address uses the first 6.
  UINT8 ClientHwAddr[16];
  CHAR8 ServerName[64];
  CHAR8 BootFileName[128];
} EFI_DHCP4_HEADER;

// Size is the buffer's size, Length the bytes of Dhcp4 in use; the options run on past Option[0].
typedef struct {
  // Size also covers these two leading fields, while Length starts counting at Header, so 8 +
  // Length must not exceed Size. With 60 bytes of options, Length is 236 + 4 + 60 = 300 and Size
  // at least 308.
  UINT32 Size;
  UINT32 Length;
  struct {
    EFI_DHCP4_HEADER Header;
    // The cookie that marks what follows as DHCP options. It ends 240 bytes into Dhcp4, so the
    // options take Length - 240 bytes.
    UINT32 Magik;
    UINT8 Option[1];
  } Dhcp4;
} EFI_DHCP4_PACKET;
#pragma pack(pop)
UEFI_LAYOUT(EFI_DHCP4_PACKET_OPTION, 3);
UEFI_OFFSET(EFI_DHCP4_PACKET_OPTION, Data, 2);
UEFI_LAYOUT(EFI_DHCP4_HEADER, 236);
UEFI_OFFSET(EFI_DHCP4_HEADER, Xid, 4);
UEFI_OFFSET(EFI_DHCP4_HEADER, Seconds, 8);
UEFI_OFFSET(EFI_DHCP4_HEADER, ClientAddr, 12);
UEFI_OFFSET(EFI_DHCP4_HEADER, YourAddr, 16);
UEFI_OFFSET(EFI_DHCP4_HEADER, ServerAddr, 20);
UEFI_OFFSET(EFI_DHCP4_HEADER, GatewayAddr, 24);
UEFI_OFFSET(EFI_DHCP4_HEADER, ClientHwAddr, 28);
UEFI_OFFSET(EFI_DHCP4_HEADER, ServerName, 44);
UEFI_OFFSET(EFI_DHCP4_HEADER, BootFileName, 108);
// 8 + 236 + 4 + 1. Without packing, the compiler would pad the tail to a multiple of four.
UEFI_LAYOUT(EFI_DHCP4_PACKET, 249);
UEFI_OFFSET(EFI_DHCP4_PACKET, Length, 4);
UEFI_OFFSET(EFI_DHCP4_PACKET, Dhcp4, 8);
UEFI_OFFSET(EFI_DHCP4_PACKET, Dhcp4.Magik, 244);
UEFI_OFFSET(EFI_DHCP4_PACKET, Dhcp4.Option, 248);

// The fixed underlying type keeps the value at four bytes, both as a callback argument and inside
// EFI_DHCP4_MODE_DATA. A new lease goes from Init through Selecting and Requesting to Bound;
// InitReboot and Rebooting are the shorter path that asks for an earlier address again.
typedef enum : UINT32 {
  Dhcp4Stopped = 0x0,
  Dhcp4Init = 0x1,
  Dhcp4Selecting = 0x2,
  Dhcp4Requesting = 0x3,
  Dhcp4Bound = 0x4,
  Dhcp4Renewing = 0x5,
  Dhcp4Rebinding = 0x6,
  Dhcp4InitReboot = 0x7,
  Dhcp4Rebooting = 0x8
} EFI_DHCP4_STATE;
static_assert(sizeof(EFI_DHCP4_STATE) == 4);

typedef enum : UINT32 {
  Dhcp4SendDiscover = 0x01,
  Dhcp4RcvdOffer = 0x02,
  Dhcp4SelectOffer = 0x03,
  Dhcp4SendRequest = 0x04,
  Dhcp4RcvdAck = 0x05,
  Dhcp4RcvdNak = 0x06,
  Dhcp4SendDecline = 0x07,
  Dhcp4BoundCompleted = 0x08,
  Dhcp4EnterRenewing = 0x09,
  Dhcp4EnterRebinding = 0x0a,
  Dhcp4AddressLost = 0x0b,
  Dhcp4Fail = 0x0c
} EFI_DHCP4_EVENT;
static_assert(sizeof(EFI_DHCP4_EVENT) == 4);

// Context is the CallbackContext from the configuration. Packet and NewPacket can be null,
// depending on the event, so test them before use. NewPacket is a pointer to a pointer so that the
// callback can hand back a packet of its own. The returned status steers the driver: an error can
// end the exchange.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_CALLBACK)(IN EFI_DHCP4_PROTOCOL *This, IN VOID *Context,
                                               IN EFI_DHCP4_STATE CurrentState, IN EFI_DHCP4_EVENT Dhcp4Event,
                                               IN EFI_DHCP4_PACKET *Packet OPTIONAL,
                                               OUT EFI_DHCP4_PACKET **NewPacket OPTIONAL);

typedef struct {
  // Also the number of entries in DiscoverTimeout, one wait in seconds per try: {4, 8, 16} needs a
  // count of 3. Zero selects the driver's defaults. The request pair below works the same way.
  UINT32 DiscoverTryCount;
  UINT32 *DiscoverTimeout;
  UINT32 RequestTryCount;
  UINT32 *RequestTimeout;
  // Zero starts from Dhcp4Init; an address leased earlier starts from Dhcp4InitReboot.
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_DHCP4_CALLBACK Dhcp4Callback;
  VOID *CallbackContext;
  UINT32 OptionCount;
  // An array of pointers, because options differ in length and cannot be indexed as an array of
  // structures.
  EFI_DHCP4_PACKET_OPTION **OptionList;
} EFI_DHCP4_CONFIG_DATA;
UEFI_LAYOUT(EFI_DHCP4_CONFIG_DATA, 72);
UEFI_OFFSET(EFI_DHCP4_CONFIG_DATA, DiscoverTimeout, 8);
UEFI_OFFSET(EFI_DHCP4_CONFIG_DATA, RequestTryCount, 16);
UEFI_OFFSET(EFI_DHCP4_CONFIG_DATA, RequestTimeout, 24);
UEFI_OFFSET(EFI_DHCP4_CONFIG_DATA, ClientAddress, 32);
UEFI_OFFSET(EFI_DHCP4_CONFIG_DATA, Dhcp4Callback, 40);
UEFI_OFFSET(EFI_DHCP4_CONFIG_DATA, CallbackContext, 48);
UEFI_OFFSET(EFI_DHCP4_CONFIG_DATA, OptionCount, 56);
UEFI_OFFSET(EFI_DHCP4_CONFIG_DATA, OptionList, 64);

typedef struct {
  EFI_DHCP4_STATE State;
  EFI_DHCP4_CONFIG_DATA ConfigData;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_MAC_ADDRESS ClientMacAddress;
  EFI_IPv4_ADDRESS ServerAddress;
  EFI_IPv4_ADDRESS RouterAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 LeaseTime;
  EFI_DHCP4_PACKET *ReplyPacket;
} EFI_DHCP4_MODE_DATA;
UEFI_LAYOUT(EFI_DHCP4_MODE_DATA, 144);
UEFI_OFFSET(EFI_DHCP4_MODE_DATA, ConfigData, 8);
UEFI_OFFSET(EFI_DHCP4_MODE_DATA, ClientAddress, 80);
UEFI_OFFSET(EFI_DHCP4_MODE_DATA, ClientMacAddress, 84);
UEFI_OFFSET(EFI_DHCP4_MODE_DATA, ServerAddress, 116);
UEFI_OFFSET(EFI_DHCP4_MODE_DATA, RouterAddress, 120);
UEFI_OFFSET(EFI_DHCP4_MODE_DATA, SubnetMask, 124);
UEFI_OFFSET(EFI_DHCP4_MODE_DATA, LeaseTime, 128);
UEFI_OFFSET(EFI_DHCP4_MODE_DATA, ReplyPacket, 136);

typedef struct {
  EFI_IPv4_ADDRESS ListenAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 ListenPort;
} EFI_DHCP4_LISTEN_POINT;
UEFI_LAYOUT(EFI_DHCP4_LISTEN_POINT, 10);
UEFI_OFFSET(EFI_DHCP4_LISTEN_POINT, ListenPort, 8);

typedef struct {
  EFI_STATUS Status;
  EFI_EVENT CompletionEvent;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  // Follows RemotePort at offset 22 with no gap, which works only because the address type has
  // byte alignment; the next UINT32 then moves from 26 to 28.
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT32 ListenPointCount;
  EFI_DHCP4_LISTEN_POINT *ListenPoints;
  UINT32 TimeoutValue;
  EFI_DHCP4_PACKET *Packet;
  UINT32 ResponseCount;
  EFI_DHCP4_PACKET *ResponseList;
} EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN;
UEFI_LAYOUT(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, 72);
UEFI_OFFSET(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, CompletionEvent, 8);
UEFI_OFFSET(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, RemoteAddress, 16);
UEFI_OFFSET(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, RemotePort, 20);
UEFI_OFFSET(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, GatewayAddress, 22);
UEFI_OFFSET(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ListenPointCount, 28);
UEFI_OFFSET(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ListenPoints, 32);
UEFI_OFFSET(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, TimeoutValue, 40);
UEFI_OFFSET(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, Packet, 48);
UEFI_OFFSET(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ResponseCount, 56);
UEFI_OFFSET(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ResponseList, 64);

typedef EFI_STATUS(EFIAPI *EFI_DHCP4_GET_MODE_DATA)(IN EFI_DHCP4_PROTOCOL *This,
                                                    OUT EFI_DHCP4_MODE_DATA *Dhcp4ModeData);
// A null Dhcp4CfgData gives up the configuration, so that another instance can configure the
// driver.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_CONFIGURE)(IN EFI_DHCP4_PROTOCOL *This,
                                                IN EFI_DHCP4_CONFIG_DATA *Dhcp4CfgData OPTIONAL);
// With a null CompletionEvent the call blocks until the exchange ends; otherwise it returns early
// and signals the event.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_START)(IN EFI_DHCP4_PROTOCOL *This, IN EFI_EVENT CompletionEvent OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_RENEW_REBIND)(IN EFI_DHCP4_PROTOCOL *This, IN BOOLEAN RebindRequest,
                                                   IN EFI_EVENT CompletionEvent OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_RELEASE)(IN EFI_DHCP4_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_STOP)(IN EFI_DHCP4_PROTOCOL *This);
// Copies SeedPacket without the options whose codes are in DeleteList, then adds those in
// AppendList. The new packet is allocated by the driver and freed by the caller.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_BUILD)(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_PACKET *SeedPacket,
                                            IN UINT32 DeleteCount, IN UINT8 *DeleteList OPTIONAL,
                                            IN UINT32 AppendCount, IN EFI_DHCP4_PACKET_OPTION *AppendList[] OPTIONAL,
                                            OUT EFI_DHCP4_PACKET **NewPacket);
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_TRANSMIT_RECEIVE)(IN EFI_DHCP4_PROTOCOL *This,
                                                       IN EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token);
// Usually called twice: first with a count of zero to learn the number of options, then with an
// array that large. The entries point into Packet, which must outlive them.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_PARSE)(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_PACKET *Packet,
                                            IN OUT UINT32 *OptionCount,
                                            OUT EFI_DHCP4_PACKET_OPTION *PacketOptionList[] OPTIONAL);

// Callers reach each function by its offset, so the members cannot be reordered or have others
// inserted between them.
struct _EFI_DHCP4_PROTOCOL {
  EFI_DHCP4_GET_MODE_DATA GetModeData;
  EFI_DHCP4_CONFIGURE Configure;
  EFI_DHCP4_START Start;
  EFI_DHCP4_RENEW_REBIND RenewRebind;
  EFI_DHCP4_RELEASE Release;
  EFI_DHCP4_STOP Stop;
  EFI_DHCP4_BUILD Build;
  EFI_DHCP4_TRANSMIT_RECEIVE TransmitReceive;
  EFI_DHCP4_PARSE Parse;
};
UEFI_LAYOUT(EFI_DHCP4_PROTOCOL, 9 * 8);
UEFI_OFFSET(EFI_DHCP4_PROTOCOL, Start, 2 * 8);
UEFI_OFFSET(EFI_DHCP4_PROTOCOL, Stop, 5 * 8);
UEFI_OFFSET(EFI_DHCP4_PROTOCOL, Parse, 8 * 8);
