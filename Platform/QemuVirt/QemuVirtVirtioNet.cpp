// virtio-net on virtio-mmio: receive queue 0 keeps every one of its buffers with the device, transmit queue 1
// copies each frame into a buffer of its own and returns at once. Nothing is interrupt-driven: the board's poll
// points call Pending and Receive, and transmits reclaim what the device finished on the way. Every used-ring
// entry is checked before it is believed; a device that keeps handing back bad ones is stopped for good.
#include "QemuVirtVirtioNet.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

inline constexpr UINT32 VIRTIO_NET_SIGNATURE = SIGNATURE_32('V', 'i', 'N', 't');
inline constexpr UINT16 VIRTQ_AVAIL_F_NO_INTERRUPT = 1;
inline constexpr UINT16 MAX_QUEUE_SIZE = VIRTIO_NET_RX_QUEUE_SIZE > VIRTIO_NET_TX_QUEUE_SIZE
                                             ? VIRTIO_NET_RX_QUEUE_SIZE
                                             : VIRTIO_NET_TX_QUEUE_SIZE;

struct VIRTIO_NET_QUEUE {
  UINT32 Index;
  UINT16 Size;
  UINT8 *Ring; // VirtqPages(Size) pages
  UINT8 *Buffers; // Size buffers of VIRTIO_NET_BUFFER_STRIDE bytes
  UINTN BufferPages;
  UINT16 AvailIndex;
  UINT16 UsedIndex;
  // Which buffers the device holds, and how many.
  BOOLEAN Outstanding[MAX_QUEUE_SIZE];
  UINT16 OutstandingCount;
  // The device's used index when each buffer was last offered: an entry before it was written before the offer,
  // so it cannot hand that buffer back.
  UINT16 OfferedAt[MAX_QUEUE_SIZE];
  // Receive buffers taken back and not yet posted again.
  UINT16 Returned[MAX_QUEUE_SIZE];
  UINT16 ReturnedCount;
};

struct VIRTIO_NET {
  UINT32 Signature;
  NETWORK_LINK Link;
  QEMU_VIRTIO_MMIO *Mmio;
  BOOLEAN Modern;
  BOOLEAN Broken; // stopped for good: reset, every later call fails
  UINT64 Features;
  UINT32 HeaderSize;
  UINT32 Faults;
  EFI_EVENT ExitEvent;
  VIRTIO_NET_QUEUE Rx;
  VIRTIO_NET_QUEUE Tx;
};

enum USED_ENTRY { UsedNone, UsedEntry, UsedBad };

VIRTIO_NET *NetOfLink(NETWORK_LINK *Link) { return BASE_CR(Link, VIRTIO_NET, Link); }

inline VOID Write(VIRTIO_NET *Net, UINT32 Offset, UINT32 Value) { Net->Mmio->Write32(Net->Mmio, Offset, Value); }

volatile VIRTQ_DESC *Descriptors(VIRTIO_NET_QUEUE *Queue) {
  return reinterpret_cast<volatile VIRTQ_DESC *>(Queue->Ring);
}
// Flags, index, then the ring.
volatile UINT16 *Avail(VIRTIO_NET_QUEUE *Queue) {
  return reinterpret_cast<volatile UINT16 *>(Queue->Ring + VirtqAvailOffset(Queue->Size));
}
volatile UINT16 *UsedHeader(VIRTIO_NET_QUEUE *Queue) {
  return reinterpret_cast<volatile UINT16 *>(Queue->Ring + VirtqUsedOffset(Queue->Size));
}
volatile VIRTQ_USED_ELEM *UsedRing(VIRTIO_NET_QUEUE *Queue) {
  return reinterpret_cast<volatile VIRTQ_USED_ELEM *>(Queue->Ring + VirtqUsedOffset(Queue->Size) + 4);
}
UINT8 *BufferOf(VIRTIO_NET_QUEUE *Queue, UINT16 Id) { return Queue->Buffers + UINTN{Id} * VIRTIO_NET_BUFFER_STRIDE; }

inline VOID CpuRelax() {
#if defined(__aarch64__)
  __asm__ volatile("yield" ::: "memory");
#elif defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

VOID Stop(VIRTIO_NET *Net, CONST CHAR8 *Why) {
  if (!Net->Broken) {
    DEBUG((DEBUG_ERROR, "virtio-net 0x%lx: %a, device stopped\n", Net->Mmio->Base, Why));
    Net->Broken = TRUE;
    QemuVirtioReset(Net->Mmio, Net->Modern);
  }
}

// One bad entry is dropped; a device that keeps sending them is not to be trusted with our memory any longer.
VOID Fault(VIRTIO_NET *Net, VIRTIO_NET_QUEUE *Queue, UINT32 Id, UINT32 Length) {
  DEBUG((DEBUG_WARN, "virtio-net 0x%lx: queue %u: bad used entry (id %u, length %u) dropped\n", Net->Mmio->Base,
         Queue->Index, Id, Length));
  if (++Net->Faults >= VIRTIO_NET_FAULT_LIMIT) {
    Stop(Net, "too many bad used entries");
  }
}

// Makes the new available entries visible, then tells the device unless it said it is looking anyway. The full
// barrier between the index store and the flags load pairs with the device's re-check after it turns
// notifications back on.
VOID Publish(VIRTIO_NET *Net, VIRTIO_NET_QUEUE *Queue) {
  QemuVirtioDmaBarrier();
  Avail(Queue)[1] = Queue->AvailIndex;
  QemuVirtioDmaBarrier();
  if ((UsedHeader(Queue)[0] & VIRTQ_USED_F_NO_NOTIFY) == 0) {
    Write(Net, VIRTIO_MMIO_QUEUE_NOTIFY, Queue->Index);
  }
}

VOID Offer(VIRTIO_NET_QUEUE *Queue, UINT16 Id) {
  Avail(Queue)[2 + Queue->AvailIndex % Queue->Size] = Id;
  Queue->AvailIndex++;
  Queue->Outstanding[Id] = TRUE;
  Queue->OutstandingCount++;
  Queue->OfferedAt[Id] = UsedHeader(Queue)[1];
}

// The next entry of the used ring: its id names a buffer the device holds (which is ours again after this).
USED_ENTRY TakeUsed(VIRTIO_NET *Net, VIRTIO_NET_QUEUE *Queue, UINT16 *Id, UINT32 *Length) {
  UINT16 Seen = UsedHeader(Queue)[1];
  if (Seen == Queue->UsedIndex) {
    return UsedNone;
  }
  // The entry is read only after the index that covers it.
  QemuVirtioDmaBarrier();
  if (static_cast<UINT16>(Seen - Queue->UsedIndex) > Queue->OutstandingCount) {
    // More completions than buffers it holds: nothing the ring says can be trusted.
    Stop(Net, "used index beyond the buffers posted");
    return UsedBad;
  }
  UINT16 Position = Queue->UsedIndex;
  volatile VIRTQ_USED_ELEM *Element = &UsedRing(Queue)[Position % Queue->Size];
  UINT32 EntryId = Element->Id;
  UINT32 EntryLength = Element->Length;
  Queue->UsedIndex++;
  // A buffer offered again while older entries still waited is not handed back by those entries.
  if (EntryId >= Queue->Size || !Queue->Outstanding[EntryId] ||
      static_cast<INT16>(Position - Queue->OfferedAt[EntryId]) < 0) {
    Fault(Net, Queue, EntryId, EntryLength);
    return UsedBad;
  }
  Queue->Outstanding[EntryId] = FALSE;
  Queue->OutstandingCount--;
  *Id = static_cast<UINT16>(EntryId);
  *Length = EntryLength;
  return UsedEntry;
}

VOID RepostReceiveBuffers(VIRTIO_NET *Net) {
  VIRTIO_NET_QUEUE *Queue = &Net->Rx;
  if (Queue->ReturnedCount == 0 || Net->Broken) {
    return;
  }
  for (UINT16 Index = 0; Index < Queue->ReturnedCount; Index++) {
    Offer(Queue, Queue->Returned[Index]);
  }
  Queue->ReturnedCount = 0;
  Publish(Net, Queue);
}

// Finished transmits free their slots; FALSE once the device has been stopped.
BOOLEAN ReclaimTransmits(VIRTIO_NET *Net) {
  for (;;) {
    UINT16 Id = 0;
    UINT32 Length = 0;
    // The device writes nothing into a transmit buffer: the length it reports carries no meaning.
    USED_ENTRY Entry = TakeUsed(Net, &Net->Tx, &Id, &Length);
    if (Net->Broken) {
      return FALSE;
    }
    if (Entry == UsedNone) {
      return TRUE;
    }
  }
}

EFI_STATUS EFIAPI NetTransmit(IN NETWORK_LINK *Link, IN CONST VOID *Frame, IN UINTN Length) {
  VIRTIO_NET *Net = NetOfLink(Link);
  if (Net->Broken) {
    return EFI_DEVICE_ERROR;
  }
  if (Frame == nullptr || Length > VIRTIO_NET_MAX_FRAME) {
    return EFI_INVALID_PARAMETER;
  }
  VIRTIO_NET_QUEUE *Queue = &Net->Tx;
  // A full ring gets a short grace: the device drains it on its own time.
  for (UINTN Poll = 0; ReclaimTransmits(Net) && Queue->OutstandingCount == Queue->Size; Poll++) {
    if (Poll == VIRTIO_NET_TX_WAIT_POLLS) {
      return EFI_NOT_READY;
    }
    CpuRelax();
  }
  if (Net->Broken) {
    return EFI_DEVICE_ERROR;
  }
  // Slots come back in the order they went out, so the one after the newest is most likely free.
  UINT16 Slot = Queue->AvailIndex % Queue->Size;
  while (Queue->Outstanding[Slot]) {
    Slot = static_cast<UINT16>((Slot + 1) % Queue->Size);
  }
  UINT8 *Buffer = BufferOf(Queue, Slot);
  ZeroMem(Buffer, Net->HeaderSize);
  CopyMem(Buffer + Net->HeaderSize, Frame, Length);
  Descriptors(Queue)[Slot].Length = static_cast<UINT32>(Net->HeaderSize + Length);
  Offer(Queue, Slot);
  Publish(Net, Queue);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NetReceive(IN NETWORK_LINK *Link, OUT VOID *Buffer, IN UINTN Size, OUT UINTN *Length) {
  VIRTIO_NET *Net = NetOfLink(Link);
  VIRTIO_NET_QUEUE *Queue = &Net->Rx;
  // Each pass takes one entry off the used ring, of which there are at most as many as buffers posted.
  while (!Net->Broken) {
    UINT16 Id = 0;
    UINT32 Written = 0;
    USED_ENTRY Entry = TakeUsed(Net, Queue, &Id, &Written);
    if (Entry == UsedNone) {
      RepostReceiveBuffers(Net);
      return EFI_NOT_READY;
    }
    if (Entry == UsedBad) {
      continue;
    }
    Queue->Returned[Queue->ReturnedCount++] = Id;
    if (Written < Net->HeaderSize || Written > Net->HeaderSize + VIRTIO_NET_MAX_FRAME) {
      Fault(Net, Queue, Id, Written);
      continue;
    }
    UINTN FrameLength = Written - Net->HeaderSize;
    CopyMem(Buffer, BufferOf(Queue, Id) + Net->HeaderSize, MIN(FrameLength, Size));
    *Length = FrameLength;
    // Buffers go back in batches: when the ring is drained, or before the device runs short.
    if (UsedHeader(Queue)[1] == Queue->UsedIndex || Queue->ReturnedCount >= Queue->Size / 2) {
      RepostReceiveBuffers(Net);
    }
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

BOOLEAN EFIAPI NetPending(IN NETWORK_LINK *Link) {
  VIRTIO_NET *Net = NetOfLink(Link);
  return !Net->Broken && UsedHeader(&Net->Rx)[1] != Net->Rx.UsedIndex;
}

// Without the control queue there is nothing to program: the device hands up every frame it gets, and the
// controller above filters them again.
VOID EFIAPI NetSetReceiveFilter(IN NETWORK_LINK *Link, IN BOOLEAN Promiscuous, IN BOOLEAN AllMulticast,
                                IN UINTN Count, IN CONST EFI_MAC_ADDRESS *Addresses OPTIONAL) {}

BOOLEAN EFIAPI NetMediaPresent(IN NETWORK_LINK *Link) {
  VIRTIO_NET *Net = NetOfLink(Link);
  if (Net->Broken) {
    return FALSE;
  }
  if ((Net->Features & VIRTIO_NET_F_STATUS) == 0) {
    return TRUE;
  }
  // One aligned word holds the last two bytes of the address and the status.
  UINT32 Word = Net->Mmio->Read32(Net->Mmio, VIRTIO_MMIO_CONFIG + OFFSET_OF(VIRTIO_NET_CONFIG, Status) - 2);
  return ((Word >> 16) & VIRTIO_NET_S_LINK_UP) != 0 ? TRUE : FALSE;
}

VOID FreeQueue(VIRTIO_NET_QUEUE *Queue) {
  if (Queue->Ring != nullptr) {
    FreePages(Queue->Ring, VirtqPages(Queue->Size));
  }
  if (Queue->Buffers != nullptr) {
    FreePages(Queue->Buffers, Queue->BufferPages);
  }
}

VOID FreeNet(VIRTIO_NET *Net) {
  if (Net->ExitEvent != nullptr) {
    gBS->CloseEvent(Net->ExitEvent);
  }
  FreeQueue(&Net->Rx);
  FreeQueue(&Net->Tx);
  Net->Signature = 0;
  FreePool(Net);
}

VOID EFIAPI NetClose(IN NETWORK_LINK *Link) {
  VIRTIO_NET *Net = NetOfLink(Link);
  // The device lets go of our buffers before they are freed.
  QemuVirtioReset(Net->Mmio, Net->Modern);
  FreeNet(Net);
}

// The OS takes the device over from a clean reset; nothing of ours may be used by it after the exit.
VOID EFIAPI OnExitBootServices(IN EFI_EVENT Event, IN VOID *Context) {
  VIRTIO_NET *Net = static_cast<VIRTIO_NET *>(Context);
  Write(Net, VIRTIO_MMIO_STATUS, 0);
}

EFI_STATUS AllocateQueue(VIRTIO_NET_QUEUE *Queue) {
  Queue->Ring = static_cast<UINT8 *>(AllocatePages(VirtqPages(Queue->Size)));
  Queue->BufferPages = EFI_SIZE_TO_PAGES(UINTN{Queue->Size} * VIRTIO_NET_BUFFER_STRIDE);
  Queue->Buffers = static_cast<UINT8 *>(AllocatePages(Queue->BufferPages));
  if (Queue->Ring == nullptr || Queue->Buffers == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  SetMem(Queue->Ring, EFI_PAGES_TO_SIZE(VirtqPages(Queue->Size)), 0);
  // Interrupts are never taken: the device need not raise them.
  Avail(Queue)[0] = VIRTQ_AVAIL_F_NO_INTERRUPT;
  volatile VIRTQ_DESC *Desc = Descriptors(Queue);
  for (UINT16 Id = 0; Id < Queue->Size; Id++) {
    Desc[Id].Address = QemuVirtioPhysical(BufferOf(Queue, Id));
    Desc[Id].Length = 0;
    Desc[Id].Flags = 0;
    Desc[Id].Next = 0;
  }
  return EFI_SUCCESS;
}

// Negotiation, both queues, every receive buffer posted, DRIVER_OK; on failure the caller resets and frees.
EFI_STATUS StartDevice(VIRTIO_NET *Net) {
  QEMU_VIRTIO_MMIO *Mmio = Net->Mmio;
  EFI_STATUS Status = QemuVirtioNegotiate(Mmio, Net->Modern, VIRTIO_NET_F_MAC | VIRTIO_NET_F_STATUS, &Net->Features);
  Net->HeaderSize = static_cast<UINT32>((Net->Features & VIRTIO_F_VERSION_1) != 0 ? VIRTIO_NET_HEADER_SIZE
                                                                                  : VIRTIO_NET_LEGACY_HEADER_SIZE);
  Net->Rx.Index = VIRTIO_NET_RX_QUEUE;
  Net->Tx.Index = VIRTIO_NET_TX_QUEUE;
  if (!EFI_ERROR(Status)) {
    Status = QemuVirtioQueueSize(Mmio, Net->Modern, VIRTIO_NET_RX_QUEUE, VIRTIO_NET_RX_QUEUE_SIZE,
                                 VIRTIO_NET_MIN_QUEUE_SIZE, &Net->Rx.Size);
  }
  if (!EFI_ERROR(Status)) {
    Status = QemuVirtioQueueSize(Mmio, Net->Modern, VIRTIO_NET_TX_QUEUE, VIRTIO_NET_TX_QUEUE_SIZE,
                                 VIRTIO_NET_MIN_QUEUE_SIZE, &Net->Tx.Size);
  }
  if (!EFI_ERROR(Status)) {
    Status = AllocateQueue(&Net->Rx);
  }
  if (!EFI_ERROR(Status)) {
    Status = AllocateQueue(&Net->Tx);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  volatile VIRTQ_DESC *Desc = Descriptors(&Net->Rx);
  for (UINT16 Id = 0; Id < Net->Rx.Size; Id++) {
    Desc[Id].Length = static_cast<UINT32>(Net->HeaderSize + VIRTIO_NET_MAX_FRAME);
    Desc[Id].Flags = VIRTQ_DESC_F_WRITE;
    Offer(&Net->Rx, Id);
  }
  QemuVirtioDmaBarrier();
  Avail(&Net->Rx)[1] = Net->Rx.AvailIndex;
  Status = QemuVirtioQueueStart(Mmio, Net->Modern, VIRTIO_NET_RX_QUEUE, Net->Rx.Size, Net->Rx.Ring);
  if (!EFI_ERROR(Status)) {
    Status = QemuVirtioQueueStart(Mmio, Net->Modern, VIRTIO_NET_TX_QUEUE, Net->Tx.Size, Net->Tx.Ring);
  }
  if (!EFI_ERROR(Status)) {
    Status = QemuVirtioDriverOk(Mmio);
  }
  if (!EFI_ERROR(Status)) {
    // The buffers went up before the device was live: it hears of them now.
    Write(Net, VIRTIO_MMIO_QUEUE_NOTIFY, VIRTIO_NET_RX_QUEUE);
  }
  return Status;
}

// The device's address when it gives one; otherwise, or when it gives a group or empty address, a locally
// administered one made from the transport base, which is unique on the machine.
EFI_STATUS SetPermanentAddress(VIRTIO_NET *Net) {
  UINT8 *Mac = Net->Link.PermanentAddress.Addr;
  ZeroMem(&Net->Link.PermanentAddress, sizeof(Net->Link.PermanentAddress));
  if ((Net->Features & VIRTIO_NET_F_MAC) != 0) {
    UINT32 Words[2];
    EFI_STATUS Status = QemuVirtioReadConfig(Net->Mmio, Net->Modern, ARRAY_SIZE(Words), Words);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    CopyMem(Mac, Words, 6);
    if ((Mac[0] & 1) == 0 && (Mac[0] | Mac[1] | Mac[2] | Mac[3] | Mac[4] | Mac[5]) != 0) {
      return EFI_SUCCESS;
    }
    DEBUG((DEBUG_WARN, "virtio-net 0x%lx: the device's address is no station address\n", Net->Mmio->Base));
  }
  UINT64 Base = Net->Mmio->Base;
  CONST UINT8 Made[6] = {0x02,
                         0x00,
                         static_cast<UINT8>(Base >> 24),
                         static_cast<UINT8>(Base >> 16),
                         static_cast<UINT8>(Base >> 8),
                         static_cast<UINT8>(Base)};
  CopyMem(Mac, Made, sizeof(Made));
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS QemuVirtioNetCreate(IN QEMU_VIRTIO_MMIO *Mmio, OUT NETWORK_LINK **Link) {
  if (gBS == nullptr) {
    return EFI_NOT_READY;
  }
  if (Mmio == nullptr || Link == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Mmio->Read32(Mmio, VIRTIO_MMIO_MAGIC_VALUE) != VIRTIO_MMIO_MAGIC) {
    return EFI_UNSUPPORTED;
  }
  UINT32 Version = Mmio->Read32(Mmio, VIRTIO_MMIO_VERSION);
  if ((Version != 1 && Version != 2) || Mmio->Read32(Mmio, VIRTIO_MMIO_DEVICE_ID) != VIRTIO_DEVICE_ID_NET) {
    return EFI_UNSUPPORTED;
  }
  VIRTIO_NET *Net = static_cast<VIRTIO_NET *>(AllocateZeroPool(sizeof(VIRTIO_NET)));
  if (Net == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Net->Signature = VIRTIO_NET_SIGNATURE;
  Net->Mmio = Mmio;
  Net->Modern = Version == 2;
  Net->Link.Transmit = NetTransmit;
  Net->Link.Receive = NetReceive;
  Net->Link.Pending = NetPending;
  Net->Link.SetReceiveFilter = NetSetReceiveFilter;
  Net->Link.MediaPresent = NetMediaPresent;
  Net->Link.Close = NetClose;
  EFI_STATUS Status = StartDevice(Net);
  if (!EFI_ERROR(Status)) {
    Status = SetPermanentAddress(Net);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, OnExitBootServices, Net, &Net->ExitEvent);
  }
  if (EFI_ERROR(Status)) {
    if (Status != EFI_UNSUPPORTED) {
      Write(Net, VIRTIO_MMIO_STATUS, VIRTIO_STATUS_FAILED);
    }
    QemuVirtioReset(Mmio, Net->Modern);
    FreeNet(Net);
    return Status;
  }
  *Link = &Net->Link;
  return EFI_SUCCESS;
}
