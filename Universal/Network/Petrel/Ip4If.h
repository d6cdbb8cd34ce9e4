// The link interface: the stack's attachment to the link through the service's MNP child, with an ARP child of
// its own once it has an address. It sends one frame at a time (broadcast, multicast mapping or ARP with a wait
// queue per unresolved next hop), keeps one MNP receive outstanding and cancels frames by filter. Every event
// notify only queues a DPC at TPL_CALLBACK; the real completions run from there.
//
// Byte order: every address here is host order, except the ARP wait queue's TargetAddress.
#pragma once
#include <Library/NetLib.h>
#include <Uefi.h>
#include <Uefi/Protocol/Arp.h>
#include <Uefi/Protocol/ManagedNetwork.h>

typedef struct _IP4_SERVICE_CONTEXT IP4_SERVICE_CONTEXT;
typedef struct _IP4_CHILD_INSTANCE IP4_CHILD_INSTANCE;
typedef struct _IP4_LINK_INTERFACE IP4_LINK_INTERFACE;
typedef struct _IP4_FRAME_RX_REQUEST IP4_FRAME_RX_REQUEST;

inline constexpr UINT32 IP4_INTERFACE_SIGNATURE = SIGNATURE_32('I', 'P', 'I', 'F');
inline constexpr UINT32 IP4_FRAME_TX_SIGNATURE = SIGNATURE_32('I', 'P', 'F', 'T');
inline constexpr UINT32 IP4_FRAME_ARP_SIGNATURE = SIGNATURE_32('I', 'P', 'F', 'A');
inline constexpr UINT32 IP4_FRAME_RX_SIGNATURE = SIGNATURE_32('I', 'P', 'F', 'R');
static_assert(IP4_INTERFACE_SIGNATURE == 0x46495049 && IP4_FRAME_TX_SIGNATURE == 0x54465049 &&
              IP4_FRAME_ARP_SIGNATURE == 0x41465049 && IP4_FRAME_RX_SIGNATURE == 0x52465049);

inline constexpr UINT16 IP4_ETHER_PROTO = 0x0800;

// Next hops one interface resolves at the same time, and frames waiting for each. A new next hop past the first
// cap takes the place of the one asked about longest ago; a frame past the second drops the oldest datagram
// waiting there. What gives way completes with EFI_OUT_OF_RESOURCES: there was no room to keep it.
inline constexpr UINTN IP4_ARP_QUEUE_MAX = 32;
inline constexpr UINTN IP4_ARP_QUEUE_FRAMES_MAX = 64;

// Link flags of a received frame; a transmit completion always gets 0.
inline constexpr UINT32 Ip4LinkBroadcast = 0x1;
inline constexpr UINT32 Ip4LinkMulticast = 0x2;
inline constexpr UINT32 Ip4LinkPromiscuous = 0x4;

// Called once per frame, for transmit and receive alike. Instance is NULL for the service's own frames.
typedef VOID (*IP4_FRAME_DONE)(IN IP4_CHILD_INSTANCE *Instance OPTIONAL, IN NET_BUFFER *Packet OPTIONAL,
                               IN EFI_STATUS IoStatus, IN UINT32 LinkFlag, IN VOID *Context OPTIONAL);

struct _IP4_LINK_INTERFACE {
  UINT32 Signature;
  LIST_ENTRY ListLink; // in the service's Interfaces
  INTN RefCnt;
  IP4_ADDR StationAddress; // 0: none yet
  IP4_ADDR SubnetMask;
  IP4_ADDR SubnetBroadcast;
  IP4_ADDR ClassBroadcast;
  BOOLEAN Configured; // also for address 0
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE ImageHandle;
  EFI_MANAGED_NETWORK_PROTOCOL *ManagedNetwork; // the service's, not owned
  EFI_ARP_PROTOCOL *ArpProtocol;                // NULL while the address is 0
  EFI_HANDLE ArpChild;
  LIST_ENTRY ArpQues;    // IP4_ARP_WAIT_QUEUE
  LIST_ENTRY SentFrames; // IP4_FRAME_TX_REQUEST handed to MNP
  IP4_FRAME_RX_REQUEST *ReceiveRequest;
  EFI_MAC_ADDRESS LinkAddress;
  EFI_MAC_ADDRESS LinkBroadcast;
  UINT32 HwAddressSize;
  LIST_ENTRY IpInstances; // IP4_CHILD_INSTANCE through AddressLink
  BOOLEAN PromiscuousReceive;
  UINTN ArpDropped; // frames given up for want of room while their next hop was resolved
};
UEFI_LAYOUT(IP4_LINK_INTERFACE, 240);
UEFI_OFFSET(IP4_LINK_INTERFACE, ListLink, 8);
UEFI_OFFSET(IP4_LINK_INTERFACE, RefCnt, 24);
UEFI_OFFSET(IP4_LINK_INTERFACE, StationAddress, 32);
UEFI_OFFSET(IP4_LINK_INTERFACE, ClassBroadcast, 44);
UEFI_OFFSET(IP4_LINK_INTERFACE, Configured, 48);
UEFI_OFFSET(IP4_LINK_INTERFACE, ControllerHandle, 56);
UEFI_OFFSET(IP4_LINK_INTERFACE, ArpChild, 88);
UEFI_OFFSET(IP4_LINK_INTERFACE, ArpQues, 96);
UEFI_OFFSET(IP4_LINK_INTERFACE, SentFrames, 112);
UEFI_OFFSET(IP4_LINK_INTERFACE, ReceiveRequest, 128);
UEFI_OFFSET(IP4_LINK_INTERFACE, LinkAddress, 136);
UEFI_OFFSET(IP4_LINK_INTERFACE, LinkBroadcast, 168);
UEFI_OFFSET(IP4_LINK_INTERFACE, HwAddressSize, 200);
UEFI_OFFSET(IP4_LINK_INTERFACE, IpInstances, 208);
UEFI_OFFSET(IP4_LINK_INTERFACE, PromiscuousReceive, 224);
UEFI_OFFSET(IP4_LINK_INTERFACE, ArpDropped, 232);

// One frame handed to the interface. Allocated with room for one TransmitData fragment entry per block of
// Packet, so TransmitData stays last.
typedef struct {
  UINT32 Signature;
  LIST_ENTRY ListLink; // in an ARP wait queue's PendingFrames or in SentFrames
  IP4_LINK_INTERFACE *Interface;
  IP4_CHILD_INSTANCE *Instance; // NULL for the service's own frames
  IP4_FRAME_DONE Completion;
  NET_BUFFER *Packet; // not owned: the completion decides
  VOID *CompletionContext;
  EFI_MAC_ADDRESS DestinationMac;
  EFI_MAC_ADDRESS SourceMac;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN LinkToken;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TransmitData;
} IP4_FRAME_TX_REQUEST;
UEFI_LAYOUT(IP4_FRAME_TX_REQUEST, 200);
UEFI_OFFSET(IP4_FRAME_TX_REQUEST, ListLink, 8);
UEFI_OFFSET(IP4_FRAME_TX_REQUEST, Interface, 24);
UEFI_OFFSET(IP4_FRAME_TX_REQUEST, Instance, 32);
UEFI_OFFSET(IP4_FRAME_TX_REQUEST, Completion, 40);
UEFI_OFFSET(IP4_FRAME_TX_REQUEST, Packet, 48);
UEFI_OFFSET(IP4_FRAME_TX_REQUEST, CompletionContext, 56);
UEFI_OFFSET(IP4_FRAME_TX_REQUEST, DestinationMac, 64);
UEFI_OFFSET(IP4_FRAME_TX_REQUEST, SourceMac, 96);
UEFI_OFFSET(IP4_FRAME_TX_REQUEST, LinkToken, 128);
UEFI_OFFSET(IP4_FRAME_TX_REQUEST, TransmitData, 152);

// One next hop whose MAC is being resolved.
typedef struct {
  UINT32 Signature;
  LIST_ENTRY ListLink; // in the interface's ArpQues
  LIST_ENTRY PendingFrames;
  IP4_LINK_INTERFACE *Interface;
  EFI_EVENT ResolvedEvent;
  IP4_ADDR TargetAddress; // network order: ARP reads it as it stands
  EFI_MAC_ADDRESS ResolvedMac;
} IP4_ARP_WAIT_QUEUE;
UEFI_LAYOUT(IP4_ARP_WAIT_QUEUE, 96);
UEFI_OFFSET(IP4_ARP_WAIT_QUEUE, ListLink, 8);
UEFI_OFFSET(IP4_ARP_WAIT_QUEUE, PendingFrames, 24);
UEFI_OFFSET(IP4_ARP_WAIT_QUEUE, Interface, 40);
UEFI_OFFSET(IP4_ARP_WAIT_QUEUE, ResolvedEvent, 48);
UEFI_OFFSET(IP4_ARP_WAIT_QUEUE, TargetAddress, 56);
UEFI_OFFSET(IP4_ARP_WAIT_QUEUE, ResolvedMac, 60);

// The one outstanding receive; lives until the packet built over the frame is released.
struct _IP4_FRAME_RX_REQUEST {
  UINT32 Signature;
  IP4_LINK_INTERFACE *Interface;
  IP4_CHILD_INSTANCE *Instance;
  IP4_FRAME_DONE Completion;
  VOID *CompletionContext;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN LinkToken;
};
UEFI_LAYOUT(IP4_FRAME_RX_REQUEST, 64);
UEFI_OFFSET(IP4_FRAME_RX_REQUEST, Interface, 8);
UEFI_OFFSET(IP4_FRAME_RX_REQUEST, Instance, 16);
UEFI_OFFSET(IP4_FRAME_RX_REQUEST, Completion, 24);
UEFI_OFFSET(IP4_FRAME_RX_REQUEST, CompletionContext, 32);
UEFI_OFFSET(IP4_FRAME_RX_REQUEST, LinkToken, 40);

// Selects the frames Ip4LinkCancelFrames cancels.
typedef BOOLEAN (*IP4_FRAME_TO_CANCEL)(IN IP4_FRAME_TX_REQUEST *Frame, IN VOID *Context OPTIONAL);

// RefCnt 1, unconfigured, link addresses from the MNP mode. NULL for a NULL MNP, short memory or a mode error.
IP4_LINK_INTERFACE *Ip4LinkCreate(IN EFI_MANAGED_NETWORK_PROTOCOL *Mnp, IN EFI_HANDLE Controller,
                                  IN EFI_HANDLE ImageHandle);
// Mask contiguous, a non-zero address of class A, B or C (preconditions). Rebuilds only the ARP child.
EFI_STATUS Ip4LinkSetStationAddress(IN OUT IP4_LINK_INTERFACE *Interface, IN IP4_ADDR StationAddress,
                                    IN IP4_ADDR SubnetMask);
// Cancels Instance's frames and drops one user; the last one tears the interface down.
EFI_STATUS Ip4LinkRelease(IN IP4_LINK_INTERFACE *Interface, IN IP4_CHILD_INSTANCE *Instance OPTIONAL);
// The interface must be Configured. EFI_SUCCESS: CallBack runs exactly once later; an error: it never runs.
EFI_STATUS Ip4LinkTransmit(IN IP4_LINK_INTERFACE *Interface, IN IP4_CHILD_INSTANCE *Instance OPTIONAL,
                           IN NET_BUFFER *Packet, IN IP4_ADDR NextHop, IN IP4_FRAME_DONE CallBack,
                           IN VOID *Context OPTIONAL);
// EFI_ALREADY_STARTED while a receive is outstanding.
EFI_STATUS Ip4LinkStartReceive(IN IP4_LINK_INTERFACE *Interface, IN IP4_CHILD_INSTANCE *Instance OPTIONAL,
                               IN IP4_FRAME_DONE CallBack, IN VOID *Context OPTIONAL);
VOID Ip4LinkStopReceive(IN IP4_LINK_INTERFACE *Interface);
// A NULL filter selects every frame. IoStatus applies to frames still waiting for ARP; sent frames complete
// with what MNP reports for the cancel.
VOID Ip4LinkCancelFrames(IN IP4_LINK_INTERFACE *Interface, IN EFI_STATUS IoStatus,
                         IN IP4_FRAME_TO_CANCEL FrameToCancel OPTIONAL, IN VOID *Context OPTIONAL);
// Context NULL selects the frames the service sent itself.
BOOLEAN Ip4LinkFrameOfInstance(IN IP4_FRAME_TX_REQUEST *Frame, IN VOID *Context OPTIONAL);
// Matches the packet and, through CompletionContext, its fragments.
BOOLEAN Ip4LinkFrameOfPacket(IN IP4_FRAME_TX_REQUEST *Frame, IN VOID *Context OPTIONAL);
VOID Ip4LinkCancelPacketFrames(IN IP4_LINK_INTERFACE *Interface, IN NET_BUFFER *Packet, IN EFI_STATUS IoStatus);
// An IP4_FRAME_DONE that drops the packet's reference and nothing else.
VOID Ip4LinkFreePacketOnSent(IN IP4_CHILD_INSTANCE *Instance OPTIONAL, IN NET_BUFFER *Packet OPTIONAL,
                             IN EFI_STATUS IoStatus, IN UINT32 LinkFlag, IN VOID *Context OPTIONAL);
