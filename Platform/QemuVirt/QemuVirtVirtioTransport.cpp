// The virtio-mmio transport as the device drivers share it: the register accessors of the board, reset, feature
// negotiation, queue set-up for either transport version, and configuration snapshots.
#include "QemuVirtVirtio.h"

#include <Library/UefiBootServicesTableLib.h>

namespace {

UINT32 EFIAPI DirectRead32(QEMU_VIRTIO_MMIO *This, UINT32 Offset) {
  return *reinterpret_cast<volatile UINT32 *>(static_cast<UINTN>(This->Base) + Offset);
}

VOID EFIAPI DirectWrite32(QEMU_VIRTIO_MMIO *This, UINT32 Offset, UINT32 Value) {
  *reinterpret_cast<volatile UINT32 *>(static_cast<UINTN>(This->Base) + Offset) = Value;
}

inline UINT32 Read(QEMU_VIRTIO_MMIO *Mmio, UINT32 Offset) { return Mmio->Read32(Mmio, Offset); }
inline VOID Write(QEMU_VIRTIO_MMIO *Mmio, UINT32 Offset, UINT32 Value) { Mmio->Write32(Mmio, Offset, Value); }

VOID WriteAddress(QEMU_VIRTIO_MMIO *Mmio, UINT32 LowOffset, UINT64 Address) {
  Write(Mmio, LowOffset, static_cast<UINT32>(Address));
  Write(Mmio, LowOffset + 4, static_cast<UINT32>(Address >> 32));
}

} // namespace

VOID QemuVirtioMmioDirect(OUT QEMU_VIRTIO_MMIO *Mmio, IN UINT64 Base) {
  Mmio->Read32 = DirectRead32;
  Mmio->Write32 = DirectWrite32;
  Mmio->Base = Base;
}

VOID QemuVirtioReset(IN QEMU_VIRTIO_MMIO *Mmio, IN BOOLEAN Modern) {
  Write(Mmio, VIRTIO_MMIO_STATUS, 0);
  // A legacy device resets at once.
  for (UINTN Poll = 0; Modern && Poll < 1000 && Read(Mmio, VIRTIO_MMIO_STATUS) != 0; Poll++) {
    gBS->Stall(10);
  }
}

EFI_STATUS QemuVirtioNegotiate(IN QEMU_VIRTIO_MMIO *Mmio, IN BOOLEAN Modern, IN UINT64 Wanted, OUT UINT64 *Features) {
  QemuVirtioReset(Mmio, Modern);
  Write(Mmio, VIRTIO_MMIO_STATUS, VIRTIO_STATUS_ACKNOWLEDGE);
  Write(Mmio, VIRTIO_MMIO_STATUS, VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER);
  Write(Mmio, VIRTIO_MMIO_DEVICE_FEATURES_SEL, 0);
  UINT64 Offered = Read(Mmio, VIRTIO_MMIO_DEVICE_FEATURES);
  if (Modern) {
    Write(Mmio, VIRTIO_MMIO_DEVICE_FEATURES_SEL, 1);
    Offered |= static_cast<UINT64>(Read(Mmio, VIRTIO_MMIO_DEVICE_FEATURES)) << 32;
    if ((Offered & VIRTIO_F_VERSION_1) == 0) {
      return EFI_UNSUPPORTED; // a version 2 transport with a device that does not speak version 1
    }
    Wanted |= VIRTIO_F_VERSION_1;
  } else {
    Wanted &= ~VIRTIO_F_VERSION_1;
  }
  *Features = Offered & Wanted;
  Write(Mmio, VIRTIO_MMIO_DRIVER_FEATURES_SEL, 0);
  Write(Mmio, VIRTIO_MMIO_DRIVER_FEATURES, static_cast<UINT32>(*Features));
  Write(Mmio, VIRTIO_MMIO_DRIVER_FEATURES_SEL, 1);
  Write(Mmio, VIRTIO_MMIO_DRIVER_FEATURES, static_cast<UINT32>(*Features >> 32));
  if (Modern) {
    Write(Mmio, VIRTIO_MMIO_STATUS, VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER | VIRTIO_STATUS_FEATURES_OK);
    if ((Read(Mmio, VIRTIO_MMIO_STATUS) & VIRTIO_STATUS_FEATURES_OK) == 0) {
      return EFI_UNSUPPORTED;
    }
  } else {
    Write(Mmio, VIRTIO_MMIO_GUEST_PAGE_SIZE, EFI_PAGE_SIZE);
  }
  return EFI_SUCCESS;
}

EFI_STATUS QemuVirtioQueueSize(IN QEMU_VIRTIO_MMIO *Mmio, IN BOOLEAN Modern, IN UINT32 Index, IN UINT16 Wanted,
                               IN UINT16 Minimum, OUT UINT16 *Size) {
  Write(Mmio, VIRTIO_MMIO_QUEUE_SEL, Index);
  UINT32 Max = Read(Mmio, VIRTIO_MMIO_QUEUE_NUM_MAX);
  BOOLEAN InUse = Modern ? Read(Mmio, VIRTIO_MMIO_QUEUE_READY) != 0 : Read(Mmio, VIRTIO_MMIO_QUEUE_PFN) != 0;
  UINT32 Chosen = 0;
  for (UINT32 Power = 1; Power <= Wanted && Power <= Max; Power <<= 1) {
    Chosen = Power;
  }
  if (InUse || Chosen == 0 || Chosen < Minimum) {
    return EFI_UNSUPPORTED;
  }
  *Size = static_cast<UINT16>(Chosen);
  return EFI_SUCCESS;
}

EFI_STATUS QemuVirtioQueueStart(IN QEMU_VIRTIO_MMIO *Mmio, IN BOOLEAN Modern, IN UINT32 Index, IN UINT16 Size,
                                IN VOID *Ring) {
  UINT64 Base = QemuVirtioPhysical(Ring);
  Write(Mmio, VIRTIO_MMIO_QUEUE_SEL, Index);
  Write(Mmio, VIRTIO_MMIO_QUEUE_NUM, Size);
  if (Modern) {
    WriteAddress(Mmio, VIRTIO_MMIO_QUEUE_DESC_LOW, Base);
    WriteAddress(Mmio, VIRTIO_MMIO_QUEUE_DRIVER_LOW, Base + VirtqAvailOffset(Size));
    WriteAddress(Mmio, VIRTIO_MMIO_QUEUE_DEVICE_LOW, Base + VirtqUsedOffset(Size));
    QemuVirtioDmaBarrier();
    Write(Mmio, VIRTIO_MMIO_QUEUE_READY, 1);
    return EFI_SUCCESS;
  }
  if ((Base & EFI_PAGE_MASK) != 0 || (Base >> EFI_PAGE_SHIFT) > MAX_UINT32) {
    return EFI_UNSUPPORTED;
  }
  Write(Mmio, VIRTIO_MMIO_QUEUE_ALIGN, VIRTIO_QUEUE_ALIGN);
  QemuVirtioDmaBarrier();
  Write(Mmio, VIRTIO_MMIO_QUEUE_PFN, static_cast<UINT32>(Base >> EFI_PAGE_SHIFT));
  return EFI_SUCCESS;
}

EFI_STATUS QemuVirtioDriverOk(IN QEMU_VIRTIO_MMIO *Mmio) {
  Write(Mmio, VIRTIO_MMIO_STATUS, Read(Mmio, VIRTIO_MMIO_STATUS) | VIRTIO_STATUS_DRIVER_OK);
  if ((Read(Mmio, VIRTIO_MMIO_STATUS) & (VIRTIO_STATUS_NEEDS_RESET | VIRTIO_STATUS_FAILED)) != 0) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS QemuVirtioReadConfig(IN QEMU_VIRTIO_MMIO *Mmio, IN BOOLEAN Modern, IN UINT32 Words, OUT UINT32 *Values) {
  for (UINTN Attempt = 0; Attempt < 16; Attempt++) {
    UINT32 Generation = Modern ? Read(Mmio, VIRTIO_MMIO_CONFIG_GENERATION) : 0;
    for (UINT32 Word = 0; Word < Words; Word++) {
      Values[Word] = Read(Mmio, VIRTIO_MMIO_CONFIG + 4 * Word);
    }
    if (!Modern || Generation == Read(Mmio, VIRTIO_MMIO_CONFIG_GENERATION)) {
      return EFI_SUCCESS;
    }
  }
  return EFI_DEVICE_ERROR;
}
