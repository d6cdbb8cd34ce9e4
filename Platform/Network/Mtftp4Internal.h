// The MTFTPv4 driver's records: one service per controller with a UDP4 service binding, one instance per child,
// each instance with its own UDP4 child and at most one transfer at a time.
#pragma once
#include "NetworkInternal.h"

#include <Uefi/Protocol/Mtftp4.h>
#include <Uefi/Protocol/Udp4.h>

inline constexpr UINT32 MTFTP4_SERVICE_SIGNATURE = 0x5354464D;  // "MFTS"
inline constexpr UINT32 MTFTP4_INSTANCE_SIGNATURE = 0x4954464D; // "MFTI"

inline constexpr UINT16 MTFTP4_DEFAULT_SERVER_PORT = 69;
inline constexpr UINT16 MTFTP4_DEFAULT_TRY_COUNT = 3;
inline constexpr UINT16 MTFTP4_DEFAULT_TIMEOUT = 3; // seconds
inline constexpr UINT32 MTFTP4_DEFAULT_BLOCK_SIZE = 512;
inline constexpr UINT32 MTFTP4_MIN_BLOCK_SIZE = 8;
inline constexpr UINT32 MTFTP4_MAX_BLOCK_SIZE = 65464;
inline constexpr UINT32 MTFTP4_MAX_WINDOW_SIZE = 65535;
inline constexpr UINT32 MTFTP4_MAX_TIMEOUT = 255;
// RFC 2347 keeps a request, options and all, within 512 octets.
inline constexpr UINT32 MTFTP4_MAX_REQUEST = 512;
inline constexpr UINT32 MTFTP4_HEADER_SIZE = 4; // opcode and block number, or opcode and error code
// The timeouts count in ticks of 100 ms (the timer runs in 100 ns units).
inline constexpr UINT64 MTFTP4_TICK = 1000000;
inline constexpr UINT32 MTFTP4_TICKS_PER_SECOND = 10;
// Receives kept posted on the UDP child, so that a window's blocks find a token waiting.
inline constexpr UINTN MTFTP4_RX_SLOTS = 4;
// Datagrams in flight at once (acknowledgements, the request, error answers to strangers).
inline constexpr UINTN MTFTP4_TX_SLOTS = 8;
// A slot whose receives keep failing rests until the next transfer rather than spin.
inline constexpr UINT32 MTFTP4_RX_ERROR_STREAK = 4;
// Blocking calls poll the UDP child this many times without news before they let time pass with Stall.
inline constexpr UINTN MTFTP4_SPIN_POLLS = 256;
inline constexpr UINTN MTFTP4_STALL_US = 200;

// The options this driver negotiates, in the order of the mode data's list.
enum MTFTP4_OPTION_KIND : UINT32 {
  Mtftp4OptionBlksize,
  Mtftp4OptionTimeout,
  Mtftp4OptionTsize,
  Mtftp4OptionWindowsize,
  Mtftp4OptionKinds
};

struct MTFTP4_OPTIONS {
  UINT32 Present; // bit (1 << kind)
  UINT64 Value[Mtftp4OptionKinds];
};

struct MTFTP4_INSTANCE;

enum MTFTP4_RX_STATE : UINT8 {
  Mtftp4RxIdle,     // ours, not with UDP
  Mtftp4RxPosted,   // with UDP
  Mtftp4RxQueued,   // completed, its DPC queued
  Mtftp4RxOrphaned, // completed, but no DPC could be queued: the next transfer start collects it
};

struct MTFTP4_RX {
  MTFTP4_INSTANCE *Instance;
  EFI_UDP4_COMPLETION_TOKEN Token;
  MTFTP4_RX_STATE State;
  UINT32 ErrorStreak;
};

struct MTFTP4_TX {
  MTFTP4_INSTANCE *Instance;
  EFI_UDP4_COMPLETION_TOKEN Token;
  EFI_UDP4_TRANSMIT_DATA TxData;
  EFI_UDP4_SESSION_DATA Session;
  BOOLEAN Busy;
  UINT8 Packet[MTFTP4_MAX_REQUEST];
};

// One read (ReadFile) or one question (GetInfo).
struct MTFTP4_TRANSFER {
  BOOLEAN Active;
  BOOLEAN Info;     // GetInfo: the server's first answer ends it
  BOOLEAN Blocking; // no event: the caller polls until the end
  UINTN Generation;
  EFI_MTFTP4_TOKEN *Token;
  EFI_IPv4_ADDRESS ServerIp;
  UINT16 ServerPort; // where requests go
  BOOLEAN Locked;    // the server's transfer port is known
  UINT16 LockedPort;
  UINT16 TryCount;
  UINT16 TriesLeft; // retransmissions before the last wait
  UINT32 TicksPerTimeout;
  UINT32 TicksLeft;
  MTFTP4_OPTIONS Requested;
  UINT32 BlockSize;
  UINT32 WindowSize;
  BOOLEAN HaveTsize;
  UINT64 Tsize;
  UINT64 Blocks;   // in-order blocks taken (counts past the 16-bit wrap)
  UINT64 Received; // bytes taken
  UINT32 InWindow; // blocks since the last acknowledgement
  BOOLEAN GapAcked;
  UINT32 RequestLength;
  UINT8 Request[MTFTP4_MAX_REQUEST];
  EFI_MTFTP4_PACKET *Answer; // GetInfo's answer, pool
  UINT32 AnswerLength;
};

struct MTFTP4_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE Controller;
  EFI_HANDLE Agent;
  EFI_SERVICE_BINDING_PROTOCOL *UdpBinding;
  // A UDP child the service holds by driver, so that the UDP driver's stop reaches this driver.
  EFI_HANDLE UdpAnchor;
  BOOLEAN AnchorOpened;
  LIST_ENTRY Children;
  UINTN ChildCount;
};

struct MTFTP4_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;
  MTFTP4_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_MTFTP4_PROTOCOL Protocol;
  EFI_HANDLE UdpChild;
  EFI_UDP4_PROTOCOL *Udp;
  BOOLEAN UdpOpened;
  BOOLEAN UdpConfigured;
  BOOLEAN Configured;
  BOOLEAN Destroyed;
  BOOLEAN InInput;  // a received packet is being handled
  UINTN InCallback; // a token callback runs
  UINTN Blocking;   // blocking calls waiting on this instance
  UINTN Progress;   // counts packets that moved a transfer on
  EFI_MTFTP4_CONFIG_DATA Config;
  EFI_UDP4_CONFIG_DATA UdpConfig;
  EFI_EVENT Timer; // the event-mode tick
  MTFTP4_TRANSFER Op;
  EFI_MTFTP4_TOKEN InfoToken;
  MTFTP4_RX Rx[MTFTP4_RX_SLOTS];
  MTFTP4_TX Tx[MTFTP4_TX_SLOTS];
  // Completions that arrived while a packet was being handled (a callback that polled), oldest first.
  MTFTP4_RX *Deferred[MTFTP4_RX_SLOTS];
  UINTN DeferredHead;
  UINTN DeferredCount;
  // A contiguous copy of a datagram that came in fragments; grown on demand, kept for the instance's life.
  UINT8 *Scratch;
  UINT32 ScratchSize;
};
