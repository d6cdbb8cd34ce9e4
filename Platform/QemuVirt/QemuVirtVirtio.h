// virtio-blk over QEMU's virtio-mmio transports (legacy version 1 and version 2), polled, one split virtqueue.
// Each disk gets a handle with VenHw(FB3BC8A5-925F-49F9-8CFE-CF1E9ED4D31F, <transport base, UINT64 LE>) and
// EFI_BLOCK_IO_PROTOCOL; the platform's storage drivers bind on top (partitions, disk I/O, volumes).
//
// The register window is reached through QEMU_VIRTIO_MMIO so that the same code runs against a device model in
// host memory in the unit tests; on the board it is plain device memory.
#pragma once
#include <Uefi.h>

#define QEMU_VIRTIO_MMIO_DEVICE_PATH_GUID                                                                              \
  {                                                                                                                    \
    0xfb3bc8a5, 0x925f, 0x49f9, { 0x8c, 0xfe, 0xcf, 0x1e, 0x9e, 0xd4, 0xd3, 0x1f }                                     \
  }
inline EFI_GUID gQemuVirtioMmioDevicePathGuid = QEMU_VIRTIO_MMIO_DEVICE_PATH_GUID;

typedef struct _QEMU_VIRTIO_MMIO QEMU_VIRTIO_MMIO;
struct _QEMU_VIRTIO_MMIO {
  UINT32 (*Read32)(IN QEMU_VIRTIO_MMIO *This, IN UINT32 Offset);
  VOID (*Write32)(IN QEMU_VIRTIO_MMIO *This, IN UINT32 Offset, IN UINT32 Value);
  // The transport's physical base: the device path names it.
  UINT64 Base;
};

// Direct access to the window at Mmio->Base (the board's accessors).
VOID QemuVirtioMmioDirect(OUT QEMU_VIRTIO_MMIO *Mmio, IN UINT64 Base);

// Register offsets, status bits and features the driver and its tests share.
inline constexpr UINT32 VIRTIO_MMIO_MAGIC_VALUE = 0x000;
inline constexpr UINT32 VIRTIO_MMIO_VERSION = 0x004;
inline constexpr UINT32 VIRTIO_MMIO_DEVICE_ID = 0x008;
inline constexpr UINT32 VIRTIO_MMIO_VENDOR_ID = 0x00C;
inline constexpr UINT32 VIRTIO_MMIO_DEVICE_FEATURES = 0x010;
inline constexpr UINT32 VIRTIO_MMIO_DEVICE_FEATURES_SEL = 0x014;
inline constexpr UINT32 VIRTIO_MMIO_DRIVER_FEATURES = 0x020;
inline constexpr UINT32 VIRTIO_MMIO_DRIVER_FEATURES_SEL = 0x024;
inline constexpr UINT32 VIRTIO_MMIO_GUEST_PAGE_SIZE = 0x028; // legacy
inline constexpr UINT32 VIRTIO_MMIO_QUEUE_SEL = 0x030;
inline constexpr UINT32 VIRTIO_MMIO_QUEUE_NUM_MAX = 0x034;
inline constexpr UINT32 VIRTIO_MMIO_QUEUE_NUM = 0x038;
inline constexpr UINT32 VIRTIO_MMIO_QUEUE_ALIGN = 0x03C; // legacy
inline constexpr UINT32 VIRTIO_MMIO_QUEUE_PFN = 0x040;   // legacy
inline constexpr UINT32 VIRTIO_MMIO_QUEUE_READY = 0x044;
inline constexpr UINT32 VIRTIO_MMIO_QUEUE_NOTIFY = 0x050;
inline constexpr UINT32 VIRTIO_MMIO_INTERRUPT_STATUS = 0x060;
inline constexpr UINT32 VIRTIO_MMIO_INTERRUPT_ACK = 0x064;
inline constexpr UINT32 VIRTIO_MMIO_STATUS = 0x070;
inline constexpr UINT32 VIRTIO_MMIO_QUEUE_DESC_LOW = 0x080;
inline constexpr UINT32 VIRTIO_MMIO_QUEUE_DESC_HIGH = 0x084;
inline constexpr UINT32 VIRTIO_MMIO_QUEUE_DRIVER_LOW = 0x090;
inline constexpr UINT32 VIRTIO_MMIO_QUEUE_DRIVER_HIGH = 0x094;
inline constexpr UINT32 VIRTIO_MMIO_QUEUE_DEVICE_LOW = 0x0A0;
inline constexpr UINT32 VIRTIO_MMIO_QUEUE_DEVICE_HIGH = 0x0A4;
inline constexpr UINT32 VIRTIO_MMIO_CONFIG_GENERATION = 0x0FC;
inline constexpr UINT32 VIRTIO_MMIO_CONFIG = 0x100;
inline constexpr UINT32 VIRTIO_MMIO_WINDOW_SIZE = 0x200;

inline constexpr UINT32 VIRTIO_MMIO_MAGIC = 0x74726976; // "virt"
inline constexpr UINT32 VIRTIO_DEVICE_ID_BLOCK = 2;

inline constexpr UINT32 VIRTIO_STATUS_ACKNOWLEDGE = 1;
inline constexpr UINT32 VIRTIO_STATUS_DRIVER = 2;
inline constexpr UINT32 VIRTIO_STATUS_DRIVER_OK = 4;
inline constexpr UINT32 VIRTIO_STATUS_FEATURES_OK = 8;
inline constexpr UINT32 VIRTIO_STATUS_NEEDS_RESET = 64;
inline constexpr UINT32 VIRTIO_STATUS_FAILED = 128;

inline constexpr UINT64 VIRTIO_BLK_F_RO = 1ull << 5;
inline constexpr UINT64 VIRTIO_BLK_F_BLK_SIZE = 1ull << 6;
inline constexpr UINT64 VIRTIO_BLK_F_FLUSH = 1ull << 9;
inline constexpr UINT64 VIRTIO_F_VERSION_1 = 1ull << 32;

inline constexpr UINT32 VIRTIO_BLK_T_IN = 0;
inline constexpr UINT32 VIRTIO_BLK_T_OUT = 1;
inline constexpr UINT32 VIRTIO_BLK_T_FLUSH = 4;
inline constexpr UINT32 VIRTIO_BLK_T_GET_ID = 8;
inline constexpr UINT8 VIRTIO_BLK_S_OK = 0;
inline constexpr UINT32 VIRTIO_BLK_ID_BYTES = 20;

inline constexpr UINT16 VIRTQ_DESC_F_NEXT = 1;
inline constexpr UINT16 VIRTQ_DESC_F_WRITE = 2;

#pragma pack(push, 1)
typedef struct {
  UINT64 Address;
  UINT32 Length;
  UINT16 Flags;
  UINT16 Next;
} VIRTQ_DESC;

typedef struct {
  UINT32 Id;
  UINT32 Length;
} VIRTQ_USED_ELEM;

typedef struct {
  UINT32 Type;
  UINT32 Reserved;
  UINT64 Sector;
} VIRTIO_BLK_REQ_HEADER;
#pragma pack(pop)
UEFI_LAYOUT(VIRTQ_DESC, 16);
UEFI_OFFSET(VIRTQ_DESC, Flags, 12);
UEFI_LAYOUT(VIRTQ_USED_ELEM, 8);
UEFI_LAYOUT(VIRTIO_BLK_REQ_HEADER, 16);
UEFI_OFFSET(VIRTIO_BLK_REQ_HEADER, Sector, 8);

// The queue the driver uses (a power of two, at most what the device offers); the rings' layout in its pages.
inline constexpr UINT16 VIRTIO_QUEUE_SIZE = 8;
inline constexpr UINTN VIRTIO_QUEUE_ALIGN = 4096;
inline constexpr UINTN VIRTIO_QUEUE_PAGES = 2; // descriptors, available ring and request header; used ring
// A request's data is cut into transfers of at most this many bytes.
inline constexpr UINTN VIRTIO_BLK_MAX_TRANSFER = 1024 * 1024;

// Sets the device at Mmio up (which must outlive it) and publishes its disk; EFI_UNSUPPORTED when no block
// device is behind the transport or it offers nothing we can drive, EFI_DEVICE_ERROR when it fails set-up.
// The storage drivers are installed and connected on top. Serial (VIRTIO_BLK_ID_BYTES + 1 bytes) gets the
// device's serial as printable text, empty when it gives none.
EFI_STATUS QemuVirtioBlkCreate(IN QEMU_VIRTIO_MMIO *Mmio, OUT EFI_HANDLE *Handle, OUT CHAR8 *Serial OPTIONAL);
// Resets the device, removes the handle and frees what the disk took (the storage drivers are disconnected).
EFI_STATUS QemuVirtioBlkDestroy(IN EFI_HANDLE Handle);
