// Pool: buffers from the board's allocator, each recorded with its memory type and the image that asked for it.
//
// The records live in an open-addressing hash table keyed by the buffer address, so that FreePool can tell a
// live buffer from any other pointer in constant time without reading memory that is not ours. The buffer
// itself is exactly what the board handed out (no header in front of it), so on the hosted board the
// sanitizers see every overrun of a pool buffer.
#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include <bit>

namespace {

typedef struct {
  VOID *Buffer;      // what the caller got, 8-byte aligned; nullptr marks an empty slot
  VOID *Raw;         // what the board returned (differs from Buffer only if the board aligns to less than 8)
  UINTN Size;
  EFI_HANDLE Owner;  // nullptr for the firmware image (the core itself and the platform's drivers)
  UINT32 Type;
} POOL_ENTRY;

constexpr UINTN POOL_ALIGNMENT = 8;
constexpr UINTN POOL_INITIAL_CAPACITY = 64; // a power of two

POOL_ENTRY *mPoolTable = nullptr;
UINTN mPoolCapacity = 0;
UINTN mPoolCount = 0;

UINTN PoolSlot(CONST VOID *Buffer, UINTN Capacity) {
  // Fibonacci hashing: buffers are at least 8 apart, so the low bits carry nothing.
  UINT64 Key = reinterpret_cast<UINT64>(Buffer) >> 3;
  return static_cast<UINTN>((Key * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(Capacity)));
}

POOL_ENTRY *PoolFind(CONST VOID *Buffer) {
  if (mPoolTable == nullptr || Buffer == nullptr) {
    return nullptr;
  }
  for (UINTN Slot = PoolSlot(Buffer, mPoolCapacity);; Slot = (Slot + 1) & (mPoolCapacity - 1)) {
    if (mPoolTable[Slot].Buffer == nullptr) {
      return nullptr;
    }
    if (mPoolTable[Slot].Buffer == Buffer) {
      return &mPoolTable[Slot];
    }
  }
}

VOID PoolPlace(POOL_ENTRY *Table, UINTN Capacity, CONST POOL_ENTRY &Entry) {
  UINTN Slot = PoolSlot(Entry.Buffer, Capacity);
  while (Table[Slot].Buffer != nullptr) {
    Slot = (Slot + 1) & (Capacity - 1);
  }
  Table[Slot] = Entry;
}

// Keeps the table at most half full.
BOOLEAN PoolReserveSlot() {
  if (mPoolTable != nullptr && (mPoolCount + 1) * 2 <= mPoolCapacity) {
    return TRUE;
  }
  UINTN Capacity = mPoolTable == nullptr ? POOL_INITIAL_CAPACITY : mPoolCapacity * 2;
  if (Capacity > MAX_UINTN / sizeof(POOL_ENTRY)) {
    return FALSE;
  }
  auto *Table = static_cast<POOL_ENTRY *>(gCoreBoard->PoolAllocate(Capacity * sizeof(POOL_ENTRY)));
  if (Table == nullptr) {
    return FALSE;
  }
  ZeroMem(Table, Capacity * sizeof(POOL_ENTRY));
  for (UINTN Slot = 0; Slot < mPoolCapacity; Slot++) {
    if (mPoolTable[Slot].Buffer != nullptr) {
      PoolPlace(Table, Capacity, mPoolTable[Slot]);
    }
  }
  if (mPoolTable != nullptr) {
    gCoreBoard->PoolFree(mPoolTable);
  }
  mPoolTable = Table;
  mPoolCapacity = Capacity;
  return TRUE;
}

// Backward-shift deletion: no tombstones, so lookups of absent pointers stay short.
VOID PoolRemove(POOL_ENTRY *Entry) {
  UINTN Hole = static_cast<UINTN>(Entry - mPoolTable);
  UINTN Mask = mPoolCapacity - 1;
  for (UINTN Slot = (Hole + 1) & Mask; mPoolTable[Slot].Buffer != nullptr; Slot = (Slot + 1) & Mask) {
    UINTN Home = PoolSlot(mPoolTable[Slot].Buffer, mPoolCapacity);
    // The entry may move into the hole only if its home is not cyclically within (Hole, Slot].
    if (((Slot - Home) & Mask) >= ((Slot - Hole) & Mask)) {
      mPoolTable[Hole] = mPoolTable[Slot];
      Hole = Slot;
    }
  }
  mPoolTable[Hole] = {};
  mPoolCount--;
}

VOID PoolRelease(POOL_ENTRY *Entry) {
  VOID *Raw = Entry->Raw;
  PoolRemove(Entry);
  gCoreBoard->PoolFree(Raw);
}

EFI_STATUS PoolAllocate(UINT32 Type, UINTN Size, EFI_HANDLE Owner, VOID **Buffer) {
  if (gCoreBoard == nullptr) {
    return EFI_NOT_READY;
  }
  // A zero-byte request still gets a buffer of its own that FreePool accepts.
  UINTN Request = Size == 0 ? 1 : Size;
  if (!PoolReserveSlot()) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Raw = gCoreBoard->PoolAllocate(Request);
  if (Raw == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Aligned = Raw;
  if ((reinterpret_cast<UINTN>(Raw) & (POOL_ALIGNMENT - 1)) != 0) {
    gCoreBoard->PoolFree(Raw);
    if (Request > MAX_UINTN - (POOL_ALIGNMENT - 1)) {
      return EFI_OUT_OF_RESOURCES;
    }
    Raw = gCoreBoard->PoolAllocate(Request + POOL_ALIGNMENT - 1);
    if (Raw == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Aligned = ALIGN_POINTER(Raw, POOL_ALIGNMENT);
  }
  PoolPlace(mPoolTable, mPoolCapacity, POOL_ENTRY{Aligned, Raw, Size, Owner, Type});
  mPoolCount++;
  *Buffer = Aligned;
  return EFI_SUCCESS;
}

// The owner recorded for Handle: the firmware image is stored as nullptr, so that records made before the
// images module knew its own handle belong to it as well.
EFI_HANDLE PoolOwnerKey(EFI_HANDLE Handle) {
  return Handle == CoreFirmwareImageHandle() ? nullptr : Handle;
}

// A type a caller may ask pool or pages for. The OEM (0x70000000..0x7FFFFFFF) and OS (0x80000000 and up)
// ranges are allowed. Conventional memory is refused: an allocation of it would look free in the memory map.
BOOLEAN IsAllocatableType(UINT32 Type) {
  if (Type >= EfiMaxMemoryType) {
    return Type >= 0x70000000u;
  }
  return Type != EfiConventionalMemory && Type != EfiPersistentMemory && Type != EfiUnacceptedMemoryType;
}

} // namespace

// Shared with CoreMemory.cpp (AllocatePages applies the same rule).
BOOLEAN CoreIsAllocatableMemoryType(IN UINT32 Type) { return IsAllocatableType(Type); }

__attribute__((noinline)) EFI_STATUS EFIAPI CoreAllocatePool(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size,
                                                              OUT VOID **Buffer) {
  CORE_REFUSE_AFTER_EXIT();
  // OEM and OS types lie outside the enumeration's range: read the raw value, not the enumerator.
  UINT32 Type;
  __builtin_memcpy(&Type, &PoolType, sizeof(Type));
  if (Buffer == nullptr || !IsAllocatableType(Type)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE Owner = PoolOwnerKey(CoreImageFromAddress(__builtin_return_address(0)));
  return PoolAllocate(Type, Size, Owner, Buffer);
}

VOID *CoreAllocatePoolForCaller(IN CONST VOID *CallerAddress, IN UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(PoolAllocate(EfiBootServicesData, Size, PoolOwnerKey(CoreImageFromAddress(CallerAddress)), &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

EFI_STATUS EFIAPI CoreFreePool(IN VOID *Buffer) {
  CORE_REFUSE_AFTER_EXIT();
  POOL_ENTRY *Entry = PoolFind(Buffer);
  if (Entry == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PoolRelease(Entry);
  return EFI_SUCCESS;
}

VOID *CoreAllocateInternal(IN UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(PoolAllocate(EfiBootServicesData, Size, nullptr, &Buffer))) {
    return nullptr;
  }
  ZeroMem(Buffer, Size);
  return Buffer;
}

VOID CoreFreeInternal(IN VOID *Buffer) {
  POOL_ENTRY *Entry = PoolFind(Buffer);
  if (Entry == nullptr) {
    if (Buffer != nullptr) {
      CoreLog("core: freeing %p, which is not a pool buffer\n", Buffer);
    }
    return;
  }
  PoolRelease(Entry);
}

UINTN CorePoolCountImage(IN EFI_HANDLE ImageHandle) {
  if (ImageHandle == nullptr || mPoolTable == nullptr) {
    return 0;
  }
  EFI_HANDLE Owner = PoolOwnerKey(ImageHandle);
  UINTN Count = 0;
  for (UINTN Slot = 0; Slot < mPoolCapacity; Slot++) {
    if (mPoolTable[Slot].Buffer != nullptr && mPoolTable[Slot].Owner == Owner) {
      Count++;
    }
  }
  return Count;
}

UINTN CorePoolReleaseImage(IN EFI_HANDLE ImageHandle) {
  // The firmware's own pool holds the core's records: it is never released while the core runs.
  if (ImageHandle == nullptr || mPoolTable == nullptr || PoolOwnerKey(ImageHandle) == nullptr) {
    return 0;
  }
  UINTN Count = 0;
  UINTN Bytes = 0;
  UINTN Slot = 0;
  while (Slot < mPoolCapacity) {
    POOL_ENTRY *Entry = &mPoolTable[Slot];
    if (Entry->Buffer == nullptr || Entry->Owner != ImageHandle) {
      Slot++;
      continue;
    }
    Count++;
    Bytes += Entry->Size;
    // Removal shifts later entries back, possibly into this slot: look at it again.
    PoolRelease(Entry);
  }
  if (Count != 0) {
    CoreLog("image %p leaked %lu pool buffers (%lu bytes)\n", ImageHandle, Count, Bytes);
  }
  return Count;
}

// What is still allocated when the core goes down belongs to the firmware: report it and give it back.
VOID CorePoolShutdown(VOID) {
  if (mPoolTable == nullptr) {
    return;
  }
  UINTN Count = 0;
  UINTN Bytes = 0;
  for (UINTN Slot = 0; Slot < mPoolCapacity; Slot++) {
    if (mPoolTable[Slot].Buffer != nullptr) {
      Count++;
      Bytes += mPoolTable[Slot].Size;
      gCoreBoard->PoolFree(mPoolTable[Slot].Raw);
    }
  }
  if (Count != 0) {
    CoreLog("firmware leaked %lu pool buffers (%lu bytes)\n", Count, Bytes);
  }
  gCoreBoard->PoolFree(mPoolTable);
  mPoolTable = nullptr;
  mPoolCapacity = 0;
  mPoolCount = 0;
}

EFI_STATUS EFIAPI CoreCalculateCrc32(IN VOID *Data, IN UINTN DataSize, OUT UINT32 *Crc32) {
  CORE_REFUSE_AFTER_EXIT();
  if (Data == nullptr || DataSize == 0 || Crc32 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Crc32 = CalculateCrc32(Data, DataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI CoreCopyMem(IN VOID *Destination, IN VOID *Source, IN UINTN Length) {
  if (gCoreBootServicesExited) {
    return;
  }
  CopyMem(Destination, Source, Length);
}

VOID EFIAPI CoreSetMem(IN VOID *Buffer, IN UINTN Size, IN UINT8 Value) {
  if (gCoreBootServicesExited) {
    return;
  }
  SetMem(Buffer, Size, Value);
}
