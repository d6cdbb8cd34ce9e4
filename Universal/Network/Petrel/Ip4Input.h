// The input path: header checks of every frame from the default interface, reassembly, the IPsec hook and the
// dispatch by protocol; the delivery of datagrams to the instances' receive queues and tokens; the per-second
// ageing of reassembly entries, received queues and transmit tokens.
//
// Byte order: after the checks a packet's recorded header (Ip.Ip4) is host order; what the user receives is
// network order again.
#pragma once
#include "Ip4If.h"

#include <Library/NetLib.h>
#include <Uefi.h>
#include <Uefi/Protocol/Ip4.h>
#include <Uefi/Protocol/IpSec2.h>

typedef struct _IP4_SERVICE_CONTEXT IP4_SERVICE_CONTEXT;
typedef struct _IP4_CHILD_INSTANCE IP4_CHILD_INSTANCE;

inline constexpr UINTN IP4_REASSEMBLY_BUCKETS = 31;
inline constexpr INTN IP4_FRAGMENT_LIFE = 120; // seconds an incomplete datagram is kept
inline constexpr UINT32 IP4_MAX_PACKET_SIZE = 65535;
inline constexpr UINT32 IP4_MIN_HEADLEN = 20;
inline constexpr UINT32 IP4_MAX_HEADLEN = 60;

// What incomplete datagrams may hold, all of them together, in bytes charged. A fragment is charged the buffer
// it keeps from the link, never less than a full Ethernet frame since the link sizes its receive buffers for
// one whatever arrives, and the descriptors that come with a received frame at the link and here; a datagram
// is charged its own record too. A fragment that would go past the cap first drops the datagrams that heard
// nothing for longest. A build may set PETREL_REASSEMBLY_MAX_BYTES.
#ifndef PETREL_REASSEMBLY_MAX_BYTES
#define PETREL_REASSEMBLY_MAX_BYTES 0x400000
#endif
inline constexpr UINTN IP4_REASSEMBLY_MAX_BYTES = PETREL_REASSEMBLY_MAX_BYTES;
inline constexpr UINTN IP4_FRAGMENT_LINK_BUFFER = 1536;
inline constexpr UINTN IP4_FRAGMENT_OVERHEAD = 2048;
// Fragments one datagram may be held in; one that needs more is dropped. A 65535-byte datagram over Ethernet
// takes 45.
inline constexpr UINT32 IP4_REASSEMBLY_MAX_FRAGMENTS = 64;

// Datagrams a child keeps for receive tokens it has not posted yet; the oldest goes when another arrives.
inline constexpr UINTN IP4_RECEIVED_QUEUE_MAX = 128;

inline constexpr UINT16 IP4_HEAD_DF_MASK = 0x4000;
inline constexpr UINT16 IP4_HEAD_MF_MASK = 0x2000;
inline constexpr UINT16 IP4_HEAD_OFFSET_MASK = 0x1FFF;

// Lives in the ProtocolData of every received packet and travels with its clones.
typedef struct {
  UINTN LinkFlags;
  INTN CastClass;
  INTN Start;            // first payload byte in the datagram
  INTN End;              // one past the last
  INTN Length;           // Start + Length == End
  UINT32 RemainingTicks; // in a Received queue: seconds left, 0 = never dropped
  EFI_STATUS DeliveryStatus;
} IP4_FRAGMENT_INFO;
UEFI_LAYOUT(IP4_FRAGMENT_INFO, 56);
UEFI_OFFSET(IP4_FRAGMENT_INFO, CastClass, 8);
UEFI_OFFSET(IP4_FRAGMENT_INFO, Start, 16);
UEFI_OFFSET(IP4_FRAGMENT_INFO, End, 24);
UEFI_OFFSET(IP4_FRAGMENT_INFO, Length, 32);
UEFI_OFFSET(IP4_FRAGMENT_INFO, RemainingTicks, 40);
UEFI_OFFSET(IP4_FRAGMENT_INFO, DeliveryStatus, 48);
static_assert(sizeof(IP4_FRAGMENT_INFO) <= NET_PROTO_DATA_SIZE);

inline IP4_FRAGMENT_INFO *Ip4FragmentInfoOf(NET_BUFFER *Packet) {
  return reinterpret_cast<IP4_FRAGMENT_INFO *>(Packet->ProtocolData);
}

// One datagram under reassembly.
typedef struct {
  LIST_ENTRY ListLink; // in its bucket
  IP4_ADDR Destination;
  IP4_ADDR Source;
  UINT16 Identification;
  UINT8 Protocol;
  INTN ExpectedLength; // 0 until the last fragment arrived
  INTN ReceivedLength;
  LIST_ENTRY FragmentList; // NET_BUFFER by Start, non-overlapping
  EFI_IP4_HEADER *Head;    // of the offset-0 fragment, NULL until it arrives
  IP4_FRAGMENT_INFO *Info; // likewise
  INTN RemainingTicks;
  LIST_ENTRY AgeLink;    // in the table's Age, last heard from at the tail
  UINTN Charge;          // bytes charged to the table for this datagram
  UINT32 FragmentCount;  // on FragmentList
} IP4_REASSEMBLY;
UEFI_LAYOUT(IP4_REASSEMBLY, 120);
UEFI_OFFSET(IP4_REASSEMBLY, Destination, 16);
UEFI_OFFSET(IP4_REASSEMBLY, Source, 20);
UEFI_OFFSET(IP4_REASSEMBLY, Identification, 24);
UEFI_OFFSET(IP4_REASSEMBLY, Protocol, 26);
UEFI_OFFSET(IP4_REASSEMBLY, ExpectedLength, 32);
UEFI_OFFSET(IP4_REASSEMBLY, ReceivedLength, 40);
UEFI_OFFSET(IP4_REASSEMBLY, FragmentList, 48);
UEFI_OFFSET(IP4_REASSEMBLY, Head, 64);
UEFI_OFFSET(IP4_REASSEMBLY, Info, 72);
UEFI_OFFSET(IP4_REASSEMBLY, RemainingTicks, 80);
UEFI_OFFSET(IP4_REASSEMBLY, AgeLink, 88);
UEFI_OFFSET(IP4_REASSEMBLY, Charge, 104);
UEFI_OFFSET(IP4_REASSEMBLY, FragmentCount, 112);

// The service's ReassemblyTable. The caps keep every bucket short: at most IP4_REASSEMBLY_MAX_BYTES over the
// smallest charge entries exist at all.
typedef struct {
  LIST_ENTRY Bucket[IP4_REASSEMBLY_BUCKETS];
  LIST_ENTRY Age;  // every entry, the one that heard nothing for longest first
  UINTN HeldBytes; // charged by the entries, at most IP4_REASSEMBLY_MAX_BYTES
  UINTN EntryCount;
  UINTN Evicted; // entries dropped to make room for newer fragments
  UINTN Refused; // datagrams dropped for holding too many fragments or more than the cap
} IP4_REASSEMBLY_TABLE;
UEFI_OFFSET(IP4_REASSEMBLY_TABLE, Age, IP4_REASSEMBLY_BUCKETS * sizeof(LIST_ENTRY));
UEFI_LAYOUT(IP4_REASSEMBLY_TABLE, (IP4_REASSEMBLY_BUCKETS + 1) * sizeof(LIST_ENTRY) + 4 * sizeof(UINTN));
// Room at least for one datagram in the most fragments, each a full Ethernet frame.
static_assert(IP4_REASSEMBLY_MAX_BYTES >= sizeof(IP4_REASSEMBLY) + IP4_REASSEMBLY_MAX_FRAGMENTS *
                                                                 (IP4_FRAGMENT_LINK_BUFFER + IP4_FRAGMENT_OVERHEAD),
              "the reassembly cap must hold a datagram of the most fragments");

// Unsigned 32-bit arithmetic, host-order values.
constexpr UINTN Ip4ReassemblyBucket(IP4_ADDR Destination, IP4_ADDR Source, UINT16 Identification, UINT8 Protocol) {
  return static_cast<UINTN>(
      static_cast<UINT32>(Destination + Source + (static_cast<UINT32>(Identification) << 16) + Protocol) %
      IP4_REASSEMBLY_BUCKETS);
}

// A datagram handed to the user; allocated with room for one RxData fragment entry per block of Packet, so
// RxData stays last.
typedef struct {
  LIST_ENTRY ListLink; // in the instance's Delivered
  IP4_CHILD_INSTANCE *Instance;
  NET_BUFFER *Packet; // owned, never shared
  EFI_IP4_RECEIVE_DATA RxData;
} IP4_RX_WRAP;
UEFI_LAYOUT(IP4_RX_WRAP, 112);
UEFI_OFFSET(IP4_RX_WRAP, Instance, 16);
UEFI_OFFSET(IP4_RX_WRAP, Packet, 24);
UEFI_OFFSET(IP4_RX_WRAP, RxData, 32);

// The IP4_FRAME_DONE of the default interface's receive; Context is the service.
VOID Ip4InputFrame(IN IP4_CHILD_INSTANCE *Instance OPTIONAL, IN NET_BUFFER *Packet OPTIONAL, IN EFI_STATUS IoStatus,
                   IN UINT32 LinkFlag, IN VOID *Context OPTIONAL);
// EFI_SUCCESS with *Packet the whole datagram. EFI_INVALID_PARAMETER with *Packet NULL: the fragment was kept
// for reassembly; otherwise the packet is still the caller's.
EFI_STATUS Ip4InputCheck(IN IP4_SERVICE_CONTEXT *IpSb, IN OUT NET_BUFFER **Packet, IN EFI_IP4_HEADER *Head,
                         IN UINT8 *Option OPTIONAL, IN UINT32 OptionLen, IN UINT32 LinkFlag);
// Takes Packet; the reassembled datagram or NULL.
NET_BUFFER *Ip4ReassemblyInsert(IN OUT IP4_REASSEMBLY_TABLE *Table, IN NET_BUFFER *Packet);
VOID Ip4ReassemblyTableInit(IN OUT IP4_REASSEMBLY_TABLE *Table);
VOID Ip4ReassemblyTableFlush(IN OUT IP4_REASSEMBLY_TABLE *Table);
VOID Ip4InputTick(IN IP4_SERVICE_CONTEXT *IpSb);

// Takes the packet. EFI_SUCCESS when some instance queued it, else EFI_NOT_FOUND.
EFI_STATUS Ip4DeliverToInterfaces(IN IP4_SERVICE_CONTEXT *IpSb, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet,
                                  IN UINT8 *Option OPTIONAL, IN UINT32 OptionLen);
// Pairs queued datagrams with posted tokens, oldest with oldest.
EFI_STATUS Ip4InstanceDeliver(IN IP4_CHILD_INSTANCE *IpInstance);
BOOLEAN Ip4InstanceAccepts(IN IP4_CHILD_INSTANCE *IpInstance, IN EFI_IP4_HEADER *Head, IN NET_BUFFER *Packet);
// Notify of RxData.RecycleSignal; Context is the wrap.
VOID EFIAPI Ip4RxWrapRecycled(IN EFI_EVENT Event, IN VOID *Context);

// Shows the datagram to IPsec when the platform has it. Head is host order; Context is the transmit wrap of an
// instance's datagram, else NULL. On success the packet and options may have been replaced.
EFI_STATUS Ip4IpSecHook(IN IP4_SERVICE_CONTEXT *IpSb, IN OUT EFI_IP4_HEADER **Head, IN OUT NET_BUFFER **Netbuf,
                        IN OUT UINT8 **Options, IN OUT UINT32 *OptionsLength, IN EFI_IPSEC_TRAFFIC_DIR Direction,
                        IN VOID *Context OPTIONAL);
// Gives back a packet the hook rebuilt for a datagram without context that is not going to be sent: IPsec gets
// its buffers back, and the packet it replaced stays with its owner.
VOID Ip4IpSecGiveBack(IN NET_BUFFER *Replacement);
