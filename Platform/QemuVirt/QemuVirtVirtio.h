// The virtio devices behind QEMU's virtio-mmio transports (legacy version 1 and version 2), polled: what the
// transport set-up shares between the drivers (QemuVirtVirtioTransport.cpp), and virtio-blk (QemuVirtVirtio.cpp).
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
inline constexpr UINT16 VIRTQ_USED_F_NO_NOTIFY = 1;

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

// A split virtqueue of Size entries in one block of pages, laid out as the legacy transport fixes it: the
// descriptors, the available ring (flags, index, ring) after them, the used ring (flags, index, ring) on the next
// VIRTIO_QUEUE_ALIGN boundary. Version 2 is given the same three addresses.
inline constexpr UINTN VIRTIO_QUEUE_ALIGN = 4096;
constexpr UINTN VirtqAvailOffset(UINT16 Size) { return sizeof(VIRTQ_DESC) * Size; }
constexpr UINTN VirtqUsedOffset(UINT16 Size) {
  return ALIGN_VALUE(VirtqAvailOffset(Size) + 6 + 2u * Size, VIRTIO_QUEUE_ALIGN);
}
constexpr UINTN VirtqPages(UINT16 Size) {
  return EFI_SIZE_TO_PAGES(VirtqUsedOffset(Size) + 6 + sizeof(VIRTQ_USED_ELEM) * Size);
}

// Ring writes must reach memory before the device hears of them, and its writes be seen before we read them.
inline VOID QemuVirtioDmaBarrier() {
#if defined(__aarch64__)
  __asm__ volatile("dmb sy" ::: "memory");
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

// Memory is identity-mapped: a buffer's address is what the device is given.
inline UINT64 QemuVirtioPhysical(CONST VOID *Pointer) { return static_cast<UINT64>(reinterpret_cast<UINTN>(Pointer)); }

// The transport set-up every driver goes through, in this order. A device we cannot drive gets EFI_UNSUPPORTED.
//
// Status 0, then (version 2) until it reads back as 0: afterwards the device owns no buffer of ours.
VOID QemuVirtioReset(IN QEMU_VIRTIO_MMIO *Mmio, IN BOOLEAN Modern);
// Reset, ACKNOWLEDGE, DRIVER and the features: *Features gets what the device offers of Wanted. Version 2 must
// offer VERSION_1 (taken on top of Wanted) and keep FEATURES_OK; legacy is told the page size.
EFI_STATUS QemuVirtioNegotiate(IN QEMU_VIRTIO_MMIO *Mmio, IN BOOLEAN Modern, IN UINT64 Wanted, OUT UINT64 *Features);
// Selects queue Index and picks its size: the largest power of two up to Wanted that the device allows, at least
// Minimum. A queue that is live already is refused.
EFI_STATUS QemuVirtioQueueSize(IN QEMU_VIRTIO_MMIO *Mmio, IN BOOLEAN Modern, IN UINT32 Index, IN UINT16 Wanted,
                               IN UINT16 Minimum, OUT UINT16 *Size);
// Hands the device queue Index of Size entries, its rings in Ring (VirtqPages(Size) pages laid out as above).
EFI_STATUS QemuVirtioQueueStart(IN QEMU_VIRTIO_MMIO *Mmio, IN BOOLEAN Modern, IN UINT32 Index, IN UINT16 Size,
                                IN VOID *Ring);
// DRIVER_OK; EFI_DEVICE_ERROR when the device answers it with FAILED or NEEDS_RESET.
EFI_STATUS QemuVirtioDriverOk(IN QEMU_VIRTIO_MMIO *Mmio);
// Words 32-bit words of the device configuration as one consistent snapshot (version 2 counts its changes,
// legacy has no counter).
EFI_STATUS QemuVirtioReadConfig(IN QEMU_VIRTIO_MMIO *Mmio, IN BOOLEAN Modern, IN UINT32 Words, OUT UINT32 *Values);

// The queue the blk driver uses (a power of two, at most what the device offers); the rings' layout in its pages.
inline constexpr UINT16 VIRTIO_QUEUE_SIZE = 8;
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
