// MTFTPv4 protocol (TFTP with the multicast and option extensions) and its service binding. Packets are kept as on
// the wire: opcodes, block numbers and error codes in network byte order.
#pragma once
#include <Uefi/Base.h>
#include <Uefi/Protocol/ServiceBinding.h>

#define EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID                                                                       \
  { 0x2fe800be, 0x8f01, 0x4aa6, { 0x94, 0x6b, 0xd7, 0x13, 0x88, 0xe1, 0x83, 0x3f } }
#define EFI_MTFTP4_PROTOCOL_GUID                                                                                       \
  { 0x78247c57, 0x63db, 0x4708, { 0x99, 0xc2, 0xa8, 0xb4, 0xa9, 0xa6, 0x1f, 0x6b } }
// The first GUID finds the service binding, whose CreateChild yields a handle; the second GUID
// then opens the MTFTP4 protocol on that child handle. Each child carries its own configuration,
// and it goes back through DestroyChild of the same binding.
inline EFI_GUID gEfiMtftp4ServiceBindingProtocolGuid = EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiMtftp4ProtocolGuid = EFI_MTFTP4_PROTOCOL_GUID;

typedef EFI_SERVICE_BINDING_PROTOCOL EFI_MTFTP4_SERVICE_BINDING_PROTOCOL;
typedef struct _EFI_MTFTP4_PROTOCOL EFI_MTFTP4_PROTOCOL;
typedef struct _EFI_MTFTP4_TOKEN EFI_MTFTP4_TOKEN;

// The constants are in host order while a packet's OpCode is not, so one side must be swapped
// before comparing: on a little-endian machine a DATA packet, bytes 00 03, reads as 0x0300. DATA8
// and ACK8 are the forms with 64-bit block numbers.
inline constexpr UINT16 EFI_MTFTP4_OPCODE_RRQ = 1, EFI_MTFTP4_OPCODE_WRQ = 2, EFI_MTFTP4_OPCODE_DATA = 3,
                        EFI_MTFTP4_OPCODE_ACK = 4, EFI_MTFTP4_OPCODE_ERROR = 5, EFI_MTFTP4_OPCODE_OACK = 6,
                        EFI_MTFTP4_OPCODE_DIR = 7, EFI_MTFTP4_OPCODE_DATA8 = 8, EFI_MTFTP4_OPCODE_ACK8 = 9;

// These need the same swap before they are compared with ErrorCode in an error packet.
inline constexpr UINT16 EFI_MTFTP4_ERRORCODE_NOT_DEFINED = 0, EFI_MTFTP4_ERRORCODE_FILE_NOT_FOUND = 1,
                        EFI_MTFTP4_ERRORCODE_ACCESS_VIOLATION = 2, EFI_MTFTP4_ERRORCODE_DISK_FULL = 3,
                        EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION = 4, EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID = 5,
                        EFI_MTFTP4_ERRORCODE_FILE_ALREADY_EXISTS = 6, EFI_MTFTP4_ERRORCODE_NO_SUCH_USER = 7,
                        EFI_MTFTP4_ERRORCODE_REQUEST_DENIED = 8;

// The one-element arrays are the first byte (or word) of data that runs to the end of the packet.
#pragma pack(push, 1)
typedef struct {
  UINT16 OpCode;
  // The name ends with a NUL and is followed by the mode string and then any option name and value
  // pairs, each NUL-terminated as well. Only the name has a fixed place; the rest is found by
  // walking the strings.
  UINT8 Filename[1];
} EFI_MTFTP4_REQ_HEADER;

typedef struct {
  UINT16 OpCode;
  // There is no block number in an option acknowledgement, so the name and value strings start
  // right after the opcode, at offset 2.
  UINT8 Data[1];
} EFI_MTFTP4_OACK_HEADER;

typedef struct {
  UINT16 OpCode;
  // Sixteen bits count up to 65535 blocks, which is 33,553,920 bytes at the standard 512 bytes a
  // block; larger files need bigger blocks, wrapping numbers or the 64-bit form.
  UINT16 Block;
  // The payload length is the packet length minus the 4 header bytes, so a 516-byte packet carries
  // 512 bytes. A block shorter than the agreed size marks the end of the file.
  UINT8 Data[1];
} EFI_MTFTP4_DATA_HEADER;

typedef struct {
  UINT16 OpCode;
  UINT16 Block[1];
} EFI_MTFTP4_ACK_HEADER;

typedef struct {
  UINT16 OpCode;
  // Packing keeps this field at offset 2, right behind the opcode; natural alignment would move it
  // to 8 and no longer match the wire. Its address is therefore often unaligned, so read it
  // through the record, not through a UINT64 pointer.
  UINT64 Block;
  UINT8 Data[1];
} EFI_MTFTP4_DATA8_HEADER;

typedef struct {
  UINT16 OpCode;
  UINT64 Block[1];
} EFI_MTFTP4_ACK8_HEADER;

typedef struct {
  UINT16 OpCode;
  UINT16 ErrorCode;
  UINT8 ErrorMessage[1];
} EFI_MTFTP4_ERROR_HEADER;

// OpCode sits at offset 0 in every member, so it can be read first and then used to pick the
// member that applies. The data, error and acknowledgement members overlap, and reading the wrong
// one gives meaningless values.
typedef union {
  UINT16 OpCode;
  EFI_MTFTP4_REQ_HEADER Rrq;
  EFI_MTFTP4_REQ_HEADER Wrq;
  EFI_MTFTP4_OACK_HEADER Oack;
  EFI_MTFTP4_DATA_HEADER Data;
  EFI_MTFTP4_ACK_HEADER Ack;
  EFI_MTFTP4_DATA8_HEADER Data8;
  EFI_MTFTP4_ACK8_HEADER Ack8;
  EFI_MTFTP4_ERROR_HEADER Error;
} EFI_MTFTP4_PACKET;
#pragma pack(pop)
UEFI_LAYOUT(EFI_MTFTP4_REQ_HEADER, 3);
UEFI_LAYOUT(EFI_MTFTP4_OACK_HEADER, 3);
UEFI_LAYOUT(EFI_MTFTP4_DATA_HEADER, 5);
UEFI_OFFSET(EFI_MTFTP4_DATA_HEADER, Block, 2);
UEFI_OFFSET(EFI_MTFTP4_DATA_HEADER, Data, 4);
UEFI_LAYOUT(EFI_MTFTP4_ACK_HEADER, 4);
UEFI_LAYOUT(EFI_MTFTP4_DATA8_HEADER, 11);
UEFI_OFFSET(EFI_MTFTP4_DATA8_HEADER, Block, 2);
UEFI_OFFSET(EFI_MTFTP4_DATA8_HEADER, Data, 10);
UEFI_LAYOUT(EFI_MTFTP4_ACK8_HEADER, 10);
UEFI_LAYOUT(EFI_MTFTP4_ERROR_HEADER, 5);
UEFI_OFFSET(EFI_MTFTP4_ERROR_HEADER, ErrorMessage, 4);
// Eleven bytes is the largest fixed header here, DATA8 with one data byte, not the size of a real
// packet. Real lengths travel separately, as PacketLen or PacketLength, and a short packet may be
// smaller than this union.
UEFI_LAYOUT(EFI_MTFTP4_PACKET, 11);
// Alignment 1 lets a pointer to this union refer to a packet at any address in a receive buffer.
static_assert(alignof(EFI_MTFTP4_PACKET) == 1);

// Both strings are null-terminated 8-bit text.
typedef struct {
  UINT8 *OptionStr;
  UINT8 *ValueStr;
} EFI_MTFTP4_OPTION;
UEFI_LAYOUT(EFI_MTFTP4_OPTION, 16);

// Defaults for the requests of one child, given to Configure. Addresses are byte arrays and need
// no alignment, so StationIp follows the BOOLEAN at 1 and SubnetMask ends at 9; one padding byte
// then brings LocalPort to 10.
typedef struct {
  // When TRUE, the station address and mask come from the default IPv4 configuration and the two
  // fields below are not used.
  BOOLEAN UseDefaultSetting;
  EFI_IPv4_ADDRESS StationIp;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 LocalPort;
  EFI_IPv4_ADDRESS GatewayIp;
  EFI_IPv4_ADDRESS ServerIp;
  // Only the opening request goes to this port; under TFTP the server answers from a port it picks
  // for the transfer. Unlike the fields of a packet, the ports here are in host byte order.
  UINT16 InitialServerPort;
  UINT16 TryCount;
  // Counted in seconds, and it applies to each of the TryCount attempts.
  UINT16 TimeoutValue;
} EFI_MTFTP4_CONFIG_DATA;
UEFI_LAYOUT(EFI_MTFTP4_CONFIG_DATA, 26);
UEFI_OFFSET(EFI_MTFTP4_CONFIG_DATA, StationIp, 1);
UEFI_OFFSET(EFI_MTFTP4_CONFIG_DATA, SubnetMask, 5);
UEFI_OFFSET(EFI_MTFTP4_CONFIG_DATA, LocalPort, 10);
UEFI_OFFSET(EFI_MTFTP4_CONFIG_DATA, GatewayIp, 12);
UEFI_OFFSET(EFI_MTFTP4_CONFIG_DATA, ServerIp, 16);
UEFI_OFFSET(EFI_MTFTP4_CONFIG_DATA, InitialServerPort, 20);
UEFI_OFFSET(EFI_MTFTP4_CONFIG_DATA, TryCount, 22);
UEFI_OFFSET(EFI_MTFTP4_CONFIG_DATA, TimeoutValue, 24);

// The option-list members keep the spelling under which the interface was published.
typedef struct {
  EFI_MTFTP4_CONFIG_DATA ConfigData;
  UINT8 SupportedOptionCount;
  UINT8 **SupportedOptoins;
  UINT8 UnsupportedOptionCount;
  UINT8 **UnsupportedOptoins;
} EFI_MTFTP4_MODE_DATA;
UEFI_LAYOUT(EFI_MTFTP4_MODE_DATA, 56);
// ConfigData takes 26 bytes and the one-byte count fits directly behind it; the pointer then moves
// up to the next multiple of 8, which is 32.
UEFI_OFFSET(EFI_MTFTP4_MODE_DATA, SupportedOptionCount, 26);
UEFI_OFFSET(EFI_MTFTP4_MODE_DATA, SupportedOptoins, 32);
UEFI_OFFSET(EFI_MTFTP4_MODE_DATA, UnsupportedOptionCount, 40);
UEFI_OFFSET(EFI_MTFTP4_MODE_DATA, UnsupportedOptoins, 48);

// Replaces the server, gateway and retry settings for a single request, reached through the token
// or GetInfo; a NULL pointer there keeps the configured values. The station address and local port
// cannot be changed this way.
typedef struct {
  EFI_IPv4_ADDRESS GatewayIp;
  EFI_IPv4_ADDRESS ServerIp;
  UINT16 ServerPort;
  UINT16 TryCount;
  UINT16 TimeoutValue;
} EFI_MTFTP4_OVERRIDE_DATA;
UEFI_LAYOUT(EFI_MTFTP4_OVERRIDE_DATA, 14);
UEFI_OFFSET(EFI_MTFTP4_OVERRIDE_DATA, ServerPort, 8);
UEFI_OFFSET(EFI_MTFTP4_OVERRIDE_DATA, TimeoutValue, 12);

// Runs for packets that arrive during a transfer, before their data is accepted. An error return
// aborts the transfer, so return EFI_SUCCESS for packets of no interest. Packet is in network byte
// order and only PacketLen bytes of it are valid.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_CHECK_PACKET)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token,
                                                    IN UINT16 PacketLen, IN EFI_MTFTP4_PACKET *Packet);
// Called when a wait for the server expires; EFI_SUCCESS lets the retries go on and an error gives
// the transfer up.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_TIMEOUT_CALLBACK)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token);
// Supplies upload data piece by piece when the token has no Buffer. Length arrives as the amount
// wanted and leaves as the amount provided.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_PACKET_NEEDED)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token,
                                                     IN OUT UINT16 *Length, OUT VOID **Buffer);

// Describes one transfer. With an Event the call returns at once, and the token with all it points
// to must stay in place until the event is signaled; with a NULL Event the call blocks until the
// transfer is over.
struct _EFI_MTFTP4_TOKEN {
  // Meaningful only once the transfer has completed; the value returned by the starting call just
  // tells whether it was accepted.
  EFI_STATUS Status;
  EFI_EVENT Event;
  EFI_MTFTP4_OVERRIDE_DATA *OverrideData;
  UINT8 *Filename;
  UINT8 *ModeStr;
  // This count is 32 bits wide, whereas GetInfo takes a UINT8, so a list shared by both must not
  // exceed 255 entries.
  UINT32 OptionCount;
  EFI_MTFTP4_OPTION *OptionList;
  // Holds the capacity of Buffer on input and the number of bytes transferred on output, so set it
  // again before reusing a token.
  UINT64 BufferSize;
  VOID *Buffer;
  // Left for the caller's callbacks, which receive the token and can find their own state through
  // it.
  VOID *Context;
  EFI_MTFTP4_CHECK_PACKET CheckPacket;
  EFI_MTFTP4_TIMEOUT_CALLBACK TimeoutCallback;
  EFI_MTFTP4_PACKET_NEEDED PacketNeeded;
};
UEFI_LAYOUT(EFI_MTFTP4_TOKEN, 104);
UEFI_OFFSET(EFI_MTFTP4_TOKEN, Event, 8);
UEFI_OFFSET(EFI_MTFTP4_TOKEN, OverrideData, 16);
UEFI_OFFSET(EFI_MTFTP4_TOKEN, Filename, 24);
UEFI_OFFSET(EFI_MTFTP4_TOKEN, ModeStr, 32);
UEFI_OFFSET(EFI_MTFTP4_TOKEN, OptionCount, 40);
UEFI_OFFSET(EFI_MTFTP4_TOKEN, OptionList, 48);
UEFI_OFFSET(EFI_MTFTP4_TOKEN, BufferSize, 56);
UEFI_OFFSET(EFI_MTFTP4_TOKEN, Buffer, 64);
UEFI_OFFSET(EFI_MTFTP4_TOKEN, Context, 72);
UEFI_OFFSET(EFI_MTFTP4_TOKEN, CheckPacket, 80);
UEFI_OFFSET(EFI_MTFTP4_TOKEN, TimeoutCallback, 88);
UEFI_OFFSET(EFI_MTFTP4_TOKEN, PacketNeeded, 96);

typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_GET_MODE_DATA)(IN EFI_MTFTP4_PROTOCOL *This, OUT EFI_MTFTP4_MODE_DATA *ModeData);
// A NULL configuration resets the child and drops its pending transfers; a configuration must be
// set before any transfer is started.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_CONFIGURE)(IN EFI_MTFTP4_PROTOCOL *This,
                                                 IN EFI_MTFTP4_CONFIG_DATA *MtftpConfigData OPTIONAL);
// Asks the server about a file without downloading it, for instance its size through the tsize
// option. The reply comes back in Packet, with PacketLength to hand on to ParseOptions; the caller
// frees the packet.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_GET_INFO)(IN EFI_MTFTP4_PROTOCOL *This,
                                                IN EFI_MTFTP4_OVERRIDE_DATA *OverrideData OPTIONAL,
                                                IN UINT8 *Filename, IN UINT8 *ModeStr OPTIONAL, IN UINT8 OptionCount,
                                                IN EFI_MTFTP4_OPTION *OptionList OPTIONAL, OUT UINT32 *PacketLength,
                                                OUT EFI_MTFTP4_PACKET **Packet OPTIONAL);
// Turns the strings of an option acknowledgement into an array of pairs. A NULL OptionList asks
// for the count alone; otherwise the caller frees the array.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_PARSE_OPTIONS)(IN EFI_MTFTP4_PROTOCOL *This, IN UINT32 PacketLen,
                                                     IN EFI_MTFTP4_PACKET *Packet, OUT UINT32 *OptionCount,
                                                     OUT EFI_MTFTP4_OPTION **OptionList OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_READ_FILE)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_WRITE_FILE)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_READ_DIRECTORY)(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token);
// Drives the network stack by hand; a caller that busy-waits on a token's event should call it in
// the loop so that packets are not lost.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_POLL)(IN EFI_MTFTP4_PROTOCOL *This);

// The firmware fills this table, so the order of the members is a binary contract: ReadFile is the
// fifth pointer and must sit at offset 32.
struct _EFI_MTFTP4_PROTOCOL {
  EFI_MTFTP4_GET_MODE_DATA GetModeData;
  EFI_MTFTP4_CONFIGURE Configure;
  EFI_MTFTP4_GET_INFO GetInfo;
  EFI_MTFTP4_PARSE_OPTIONS ParseOptions;
  EFI_MTFTP4_READ_FILE ReadFile;
  EFI_MTFTP4_WRITE_FILE WriteFile;
  EFI_MTFTP4_READ_DIRECTORY ReadDirectory;
  EFI_MTFTP4_POLL Poll;
};
UEFI_LAYOUT(EFI_MTFTP4_PROTOCOL, 8 * 8);
UEFI_OFFSET(EFI_MTFTP4_PROTOCOL, ReadFile, 4 * 8);
UEFI_OFFSET(EFI_MTFTP4_PROTOCOL, Poll, 7 * 8);
