// virtio-net over QEMU's virtio-mmio transports (legacy version 1 and version 2), polled: a receive queue with
// every buffer posted and a transmit queue with buffers of its own, behind a NETWORK_LINK for the platform's
// network controllers (NetworkControllerCreate puts SNP, MNP and ARP on top).
#pragma once
#include "QemuVirtVirtio.h"

#include <Network.h>

inline constexpr UINT32 VIRTIO_DEVICE_ID_NET = 1;

inline constexpr UINT64 VIRTIO_NET_F_MAC = 1ull << 5;
inline constexpr UINT64 VIRTIO_NET_F_STATUS = 1ull << 16;
inline constexpr UINT16 VIRTIO_NET_S_LINK_UP = 1;

inline constexpr UINT32 VIRTIO_NET_RX_QUEUE = 0;
inline constexpr UINT32 VIRTIO_NET_TX_QUEUE = 1;

#pragma pack(push, 1)
// The header in front of every frame both ways; NumBuffers only with VERSION_1 (there is no MRG_RXBUF).
typedef struct {
  UINT8 Flags;
  UINT8 GsoType;
  UINT16 HdrLen;
  UINT16 GsoSize;
  UINT16 CsumStart;
  UINT16 CsumOffset;
  UINT16 NumBuffers;
} VIRTIO_NET_HEADER;

// The start of the configuration space.
typedef struct {
  UINT8 Mac[6];
  UINT16 Status;
} VIRTIO_NET_CONFIG;
#pragma pack(pop)
UEFI_LAYOUT(VIRTIO_NET_HEADER, 12);
UEFI_OFFSET(VIRTIO_NET_HEADER, CsumOffset, 8);
UEFI_OFFSET(VIRTIO_NET_HEADER, NumBuffers, 10);
UEFI_LAYOUT(VIRTIO_NET_CONFIG, 8);
UEFI_OFFSET(VIRTIO_NET_CONFIG, Status, 6);

inline constexpr UINTN VIRTIO_NET_LEGACY_HEADER_SIZE = OFFSET_OF(VIRTIO_NET_HEADER, NumBuffers);
inline constexpr UINTN VIRTIO_NET_HEADER_SIZE = sizeof(VIRTIO_NET_HEADER);
// An untagged maximum frame plus a VLAN tag.
inline constexpr UINTN VIRTIO_NET_MAX_FRAME = 1514 + 4;

// The queues the driver asks for (a lock-step transfer keeps up to this many frames queued towards us), cut to
// what the device allows; each buffer takes VIRTIO_NET_BUFFER_STRIDE bytes of boot-services pages.
inline constexpr UINT16 VIRTIO_NET_RX_QUEUE_SIZE = 128;
inline constexpr UINT16 VIRTIO_NET_TX_QUEUE_SIZE = 32;
inline constexpr UINT16 VIRTIO_NET_MIN_QUEUE_SIZE = 2;
inline constexpr UINTN VIRTIO_NET_BUFFER_STRIDE = 1536;
static_assert(VIRTIO_NET_HEADER_SIZE + VIRTIO_NET_MAX_FRAME <= VIRTIO_NET_BUFFER_STRIDE, "a buffer holds a frame");
// Bad used-ring entries a device may hand back before it is stopped for good.
inline constexpr UINT32 VIRTIO_NET_FAULT_LIMIT = 8;
// Used-ring polls a transmit makes for a free slot when every one is still with the device.
inline constexpr UINTN VIRTIO_NET_TX_WAIT_POLLS = 100000;

// Sets the network device at Mmio up (Mmio must outlive the link) and returns its link, which the caller hands to
// NetworkControllerCreate. EFI_UNSUPPORTED when no network device is behind the transport or it offers nothing we
// can drive, EFI_DEVICE_ERROR when it fails set-up. The link's Close resets the device and frees everything; the
// device is also reset at ExitBootServices.
EFI_STATUS QemuVirtioNetCreate(IN QEMU_VIRTIO_MMIO *Mmio, OUT NETWORK_LINK **Link);
