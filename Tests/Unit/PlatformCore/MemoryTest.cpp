// Pages, the memory map, ExitBootServices and pool on the real core.
#include "CoreFixture.h"
#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Uefi/Pe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr UINTN kPage = EFI_PAGE_SIZE;

// An image whose code is a section of this program, so that the return addresses of its calls lie inside it
// as they do in a real image: what it allocates must be charged to it.
struct POOL_IMAGE_FILE {
  // The text "pool test image" is 15 characters, so with its terminator it fills the 16 bytes
  // exactly. PoolImageLoad compares all 16, terminator included.
  char Magic[16];
};
constexpr char POOL_IMAGE_MAGIC[16] = "pool test image";
// Only the address of this variable matters: it goes into BoardContext at load time, and
// PoolImageUnload knows its own image by it.
char gPoolImageMarker;
// The entry point stores its two measurements here because they must be taken while the image is
// still alive. The test reads them after the image has been unloaded.
UINTN gPoolImageCount;
UINTN gPoolFirmwareGrowth;
// The linker defines these two symbols for a section whose name is a valid C identifier. They
// bound memtest_image, so renaming the section means renaming both of them too.
extern "C" char __start_memtest_image[];
extern "C" char __stop_memtest_image[];

// Enough buffers to fill runs of neighbouring slots in the pool's table, which releasing them must cope with.
constexpr UINTN kPoolImageBuffers = 200;

// Without noinline the body could be merged into a caller outside the section, and the return
// addresses of its boot service calls would no longer lie in the range PoolImageLoad reports. The
// calls go through the system table, as a real image makes them.
__attribute__((section("memtest_image"), noinline)) EFI_STATUS EFIAPI PoolImageEntry(EFI_HANDLE ImageHandle,
                                                                                     EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  UINTN Firmware = CorePoolCountImage(CoreFirmwareImageHandle());
  VOID *Buffer = nullptr;
  // Each pass overwrites Buffer, so the 200 allocations stay live with no pointer left to free
  // them. They are what the unload has to find. The two memory types alternate, so ownership is
  // tested across types.
  for (UINTN Index = 0; Index < kPoolImageBuffers; Index++) {
    if (EFI_ERROR(Bs->AllocatePool(Index % 2 == 0 ? EfiBootServicesData : EfiLoaderData, 64, &Buffer))) {
      return EFI_DEVICE_ERROR;
    }
  }
  // One more buffer is taken and given back at once. It must show up neither in the count of 200
  // nor in the leak report, whose 12800 bytes are 200 times 64.
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, 50, &Buffer)) || EFI_ERROR(Bs->FreePool(Buffer))) {
    return EFI_DEVICE_ERROR;
  }
  gPoolImageCount = CorePoolCountImage(ImageHandle);
  // The difference is unsigned: a firmware count that went down would wrap to a huge value, so the
  // test's comparison with 0 catches a change in either direction.
  gPoolFirmwareGrowth = CorePoolCountImage(CoreFirmwareImageHandle()) - Firmware;
  // A failed start unloads the image: what it still holds is reported and released.
  return EFI_ABORTED;
}

// The loader hook claims a file only when its size and magic both match, and passes everything
// else to the hosted loader, so ordinary images still load in these tests. The size is compared
// before the contents, which keeps memcmp within the buffer.
EFI_STATUS PoolImageLoad(CONST VOID *Buffer, UINTN Size, CORE_IMAGE_FORMAT *Format) {
  if (Buffer == nullptr || Size != sizeof(POOL_IMAGE_FILE) ||
      std::memcmp(Buffer, POOL_IMAGE_MAGIC, sizeof(POOL_IMAGE_MAGIC)) != 0) {
    return HostedImageLoad(Buffer, Size, Format);
  }
  // The image is not copied anywhere: its base and size describe the section inside the running
  // program, and the entry point lies within that range.
  Format->ImageBase = __start_memtest_image;
  Format->ImageSize = static_cast<UINT64>(__stop_memtest_image - __start_memtest_image);
  Format->Entry = PoolImageEntry;
  Format->Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  Format->BoardContext = &gPoolImageMarker;
  return EFI_SUCCESS;
}

// The pool image occupies memory of the program itself, so there is nothing to give back for it.
// Only images that came from HostedImageLoad may go to HostedImageUnload.
VOID PoolImageUnload(CORE_IMAGE_FORMAT *Format) {
  if (Format->BoardContext != &gPoolImageMarker) {
    HostedImageUnload(Format);
  }
}

class MemoryTest : public CoreFixture {
protected:
  // The hooks are set in the constructor because googletest runs it before SetUp.
  // PoolLeftAtShutdownIsReportedAndReleased passes the same Options again when it restarts the
  // core.
  MemoryTest() {
    Options.ImageLoad = PoolImageLoad;
    Options.ImageUnload = PoolImageUnload;
  }
  static constexpr EFI_PHYSICAL_ADDRESS RamBase = HOSTED_RAM_BASE;
  const UINT64 kRamSize = Options.RamSize;
};

// The map as the caller sees it, read with the descriptor size the firmware reports.
std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap(UINTN *Key = nullptr) {
  UINTN Size = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  UINTN MapKey = 0;
  std::vector<EFI_MEMORY_DESCRIPTOR> Map;
  // The first call offers no room and must fail, reporting the size needed. The buffer for the
  // second call comes from the C++ heap, not from the core's pool, so the helper itself makes no
  // core allocation between the two calls.
  EXPECT_EQ(CoreGetMemoryMap(&Size, nullptr, &MapKey, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> Buffer(Size);
  EFI_STATUS Status = CoreGetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer.data()), &MapKey,
                                       &DescriptorSize, &Version);
  EXPECT_EQ(Status, EFI_SUCCESS);
  // The loop below steps by DescriptorSize and copies a whole struct each time. A size of 0 would
  // never end, and one smaller than the struct could read past the buffer, so both return an empty
  // map.
  if (EFI_ERROR(Status) || DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    return Map;
  }
  EXPECT_EQ(Version, EFI_MEMORY_DESCRIPTOR_VERSION);
  for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR Descriptor;
    // The step is the reported size, not sizeof. GetMemoryMapSizesAndCoalescing expects 48 bytes
    // for a descriptor whose fields take up 40, so indexing the buffer as an array would go wrong
    // from the second entry on.
    std::memcpy(&Descriptor, Buffer.data() + Offset, sizeof(Descriptor));
    Map.push_back(Descriptor);
  }
  if (Key != nullptr) {
    *Key = MapKey;
  }
  return Map;
}

UINTN MapKeyNow() {
  UINTN Key = 0;
  MemoryMap(&Key);
  return Key;
}

// The descriptor holding Address, or one of type ~0 when none does.
EFI_MEMORY_DESCRIPTOR DescriptorAt(EFI_PHYSICAL_ADDRESS Address) {
  for (const EFI_MEMORY_DESCRIPTOR &Descriptor : MemoryMap()) {
    // The end is exclusive: a range of 2 pages at 0x1000 holds 0x2FFF but not 0x3000. The map is
    // read anew on every call, so the result reflects the state at that moment.
    if (Address >= Descriptor.PhysicalStart && Address < Descriptor.PhysicalStart + Descriptor.NumberOfPages * kPage) {
      return Descriptor;
    }
  }
  EFI_MEMORY_DESCRIPTOR None = {};
  // Type 0 is EfiReservedMemoryType, so a zeroed descriptor could pass for a real reserved range.
  // This value keeps "not found" distinct from it.
  None.Type = ~0u;
  return None;
}

// Sorted, no overlap, no neighbours left unmerged.
void ExpectWellFormed(const std::vector<EFI_MEMORY_DESCRIPTOR> &Map) {
  // Starting at 1 pairs each entry with the one before it, so an empty map or a single descriptor
  // passes without a check.
  for (UINTN Index = 1; Index < Map.size(); Index++) {
    const EFI_MEMORY_DESCRIPTOR &A = Map[Index - 1];
    const EFI_MEMORY_DESCRIPTOR &B = Map[Index];
    UINT64 End = A.PhysicalStart + A.NumberOfPages * kPage;
    // Gaps are allowed, because RAM banks and devices need not touch. Only a start below the
    // previous end fails, which covers both overlap and wrong order.
    EXPECT_LE(End, B.PhysicalStart) << "descriptor " << Index;
    // Touching ranges of one type may remain separate when their attributes differ, so all three
    // conditions have to hold before it counts as a missed merge.
    EXPECT_FALSE(End == B.PhysicalStart && A.Type == B.Type && A.Attribute == B.Attribute)
        << "unmerged neighbours at 0x" << std::hex << B.PhysicalStart;
  }
}

// The highest free page range, to predict where AllocateAnyPages lands.
EFI_MEMORY_DESCRIPTOR HighestFree() {
  // The last free descriptor wins, which is the highest only because the map is sorted by address.
  // With no free memory the result has 0 pages.
  EFI_MEMORY_DESCRIPTOR Highest = {};
  for (const EFI_MEMORY_DESCRIPTOR &Descriptor : MemoryMap()) {
    if (Descriptor.Type == EfiConventionalMemory) {
      Highest = Descriptor;
    }
  }
  return Highest;
}

// OEM and OS types lie outside the enumeration's values: never hold one in an enum variable, which the
// sanitizer checks on every load; hand the converted value straight to the call.
EFI_MEMORY_TYPE RawType(UINT32 Value) { return static_cast<EFI_MEMORY_TYPE>(Value); }

// The notify functions take no context here, so they count in globals. These keep their values
// from one test to the next, and a test has to clear them before it registers events.
UINTN gBefore;
UINTN gExit;
VOID EFIAPI CountBefore(EFI_EVENT, VOID *) { gBefore++; }
VOID EFIAPI CountExit(EFI_EVENT, VOID *) { gExit++; }

TEST_F(MemoryTest, MapKeyTracksEveryChangeAndExitBootServicesNeedsTheCurrentOne) {
  UINTN Key0 = MapKeyNow();
  EXPECT_EQ(MapKeyNow(), Key0) << "reading the map is not a change";
  EFI_PHYSICAL_ADDRESS Page = 0;
  ASSERT_EQ(CoreAllocatePages(AllocateAnyPages, EfiLoaderData, 1, &Page), EFI_SUCCESS);
  UINTN Key1 = MapKeyNow();
  EXPECT_NE(Key1, Key0);
  ASSERT_EQ(CoreFreePages(Page, 1), EFI_SUCCESS);
  UINTN Key2 = MapKeyNow();
  EXPECT_NE(Key2, Key1);
  EXPECT_NE(Key2, Key0) << "the same map contents after a change still need a new key";
  EXPECT_EQ(CoreFreePages(Page, 1), EFI_NOT_FOUND);
  EXPECT_EQ(MapKeyNow(), Key2) << "a refused free changes nothing";

  // Three events are registered: one in the before-exit group, and two for the exit itself, once
  // through the group GUID and once through the older event type. Both exit events share
  // CountExit, hence the expected total of 2.
  gBefore = gExit = 0;
  EFI_EVENT Before = nullptr, Exit = nullptr, Typed = nullptr;
  ASSERT_EQ(CoreCreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountBefore, nullptr,
                              &gEfiEventBeforeExitBootServicesGuid, &Before),
            EFI_SUCCESS);
  ASSERT_EQ(CoreCreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountExit, nullptr, &gEfiEventExitBootServicesGuid,
                              &Exit),
            EFI_SUCCESS);
  ASSERT_EQ(CoreCreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, CountExit, nullptr, &Typed), EFI_SUCCESS);

  // The allocation on the next line makes this key outdated. The refused exit must leave
  // everything working: no exit event has run, the table still points to the boot services, and
  // pool can still be allocated.
  UINTN Stale = MapKeyNow();
  ASSERT_EQ(CoreAllocatePages(AllocateAnyPages, EfiLoaderData, 1, &Page), EFI_SUCCESS);
  EXPECT_EQ(CoreExitBootServices(CoreFirmwareImageHandle(), Stale), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gExit, 0u);
  EXPECT_FALSE(gCoreBootServicesExited);
  EXPECT_EQ(gCoreSystemTable.BootServices, &gCoreBootServices);
  VOID *Buffer = nullptr;
  EXPECT_EQ(CoreAllocatePool(EfiBootServicesData, 16, &Buffer), EFI_SUCCESS) << "boot services stay usable";
  EXPECT_EQ(CoreFreePool(Buffer), EFI_SUCCESS);

  // The deadline is noted before the watchdog is armed. Seeing it change, and later seeing this
  // same value again, shows that a successful exit cancelled the watchdog and no other timer.
  UINT64 Deadline = CoreNextTimerDeadline();
  ASSERT_EQ(CoreSetWatchdogTimer(1, 0x10000, 0, nullptr), EFI_SUCCESS);
  ASSERT_NE(CoreNextTimerDeadline(), Deadline);
  // The key is read last, after the pool calls and the watchdog setup, so any change they made to
  // the map is already included in it.
  UINTN Fresh = MapKeyNow();
  ASSERT_EQ(CoreExitBootServices(CoreFirmwareImageHandle(), Fresh), EFI_SUCCESS);
  // The count covers both exit calls, the refused one and the successful one: the before-exit
  // group is signalled once in total.
  EXPECT_EQ(gBefore, 1u);
  EXPECT_EQ(gExit, 2u) << "the group member and the EVT_SIGNAL_EXIT_BOOT_SERVICES event, once each";
  EXPECT_TRUE(gCoreBootServicesExited);
  EXPECT_EQ(gCoreSystemTable.BootServices, nullptr);
  EXPECT_EQ(gCoreSystemTable.ConOut, nullptr);
  UINT32 Crc = gCoreSystemTable.Hdr.CRC32;
  // The checksum is defined over the table with its own CRC field set to zero. Working on a copy
  // leaves the live table as the exit left it.
  EFI_SYSTEM_TABLE Copy = gCoreSystemTable;
  Copy.Hdr.CRC32 = 0;
  EXPECT_EQ(CalculateCrc32(&Copy, sizeof(Copy)), Crc);

  EXPECT_EQ(CoreAllocatePool(EfiBootServicesData, 16, &Buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(CoreAllocatePages(AllocateAnyPages, EfiLoaderData, 1, &Page), EFI_UNSUPPORTED);
  UINTN Size = 0;
  EXPECT_EQ(CoreGetMemoryMap(&Size, nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
  // The key that succeeded a moment ago is refused with EFI_UNSUPPORTED, and the exit events do
  // not run a second time.
  EXPECT_EQ(CoreExitBootServices(CoreFirmwareImageHandle(), Fresh), EFI_UNSUPPORTED);
  EXPECT_EQ(gExit, 2u);
  EXPECT_EQ(CoreNextTimerDeadline(), Deadline) << "the watchdog ended with the boot services";
}

TEST_F(MemoryTest, BeforeExitHandlersMayChangeTheMapAndTheRetryGetsThrough) {
  // A handler of the last-chance group allocates: the key the loader had is stale afterwards.
  static EFI_PHYSICAL_ADDRESS Taken;
  // A lambda converts to a plain notify function only if it captures nothing. That is why Taken is
  // static: it can be used inside without a capture.
  auto Allocate = [](EFI_EVENT, VOID *) {
    EXPECT_EQ(CoreAllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Taken), EFI_SUCCESS);
  };
  gBefore = 0;
  EFI_EVENT Before = nullptr;
  ASSERT_EQ(CoreCreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Allocate, nullptr,
                              &gEfiEventBeforeExitBootServicesGuid, &Before),
            EFI_SUCCESS);
  // The key is current when the call is made, but the handler allocates a page before it is
  // compared. The second call succeeds with a new key, which shows that the handler did not run
  // again: another allocation would have made that key stale as well.
  EXPECT_EQ(CoreExitBootServices(CoreFirmwareImageHandle(), MapKeyNow()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DescriptorAt(Taken).Type, UINT32(EfiBootServicesData));
  EXPECT_EQ(CoreExitBootServices(CoreFirmwareImageHandle(), MapKeyNow()), EFI_SUCCESS);
}

struct PAGE_CASE {
  const char *Name;
  // Both types are kept as plain integers so that a row can hold values the enumerations do not
  // define, such as 0x70000000.
  UINT32 AllocateType;
  UINT32 MemoryType;
  UINTN Pages;
  // Memory on input, as an offset from the start of RAM (MAX_UINT64: the literal value in Absolute).
  UINT64 Offset;
  UINT64 Absolute;
  EFI_STATUS Status;
};

TEST_F(MemoryTest, AllocatePagesArgumentsAndLimits) {
  const UINT64 Abs = MAX_UINT64;
  // Some rows sit right on an edge. Two pages at 0xFFFFFFFFFFFFF000 would end past the 64-bit
  // range. Two pages at kRamSize - kPage have only their first page in RAM. Sixteen pages cannot
  // fit under a limit of 15 pages and give EFI_NOT_FOUND, while a limit that merely lies below RAM
  // gives EFI_OUT_OF_RESOURCES.
  const PAGE_CASE Cases[] = {
      {"bad allocate type", MaxAllocateType, EfiLoaderData, 1, 0, 0, EFI_INVALID_PARAMETER},
      {"EfiMaxMemoryType", AllocateAnyPages, EfiMaxMemoryType, 1, 0, 0, EFI_INVALID_PARAMETER},
      {"last reserved type", AllocateAnyPages, 0x6FFFFFFF, 1, 0, 0, EFI_INVALID_PARAMETER},
      {"conventional", AllocateAnyPages, EfiConventionalMemory, 1, 0, 0, EFI_INVALID_PARAMETER},
      {"persistent", AllocateAnyPages, EfiPersistentMemory, 1, 0, 0, EFI_INVALID_PARAMETER},
      {"unaccepted", AllocateAnyPages, EfiUnacceptedMemoryType, 1, 0, 0, EFI_INVALID_PARAMETER},
      {"zero pages", AllocateAnyPages, EfiLoaderData, 0, 0, 0, EFI_INVALID_PARAMETER},
      {"unaligned address", AllocateAddress, EfiLoaderData, 1, 0x800, 0, EFI_INVALID_PARAMETER},
      {"more than RAM", AllocateAnyPages, EfiLoaderData, kRamSize / kPage + 1, 0, 0, EFI_OUT_OF_RESOURCES},
      {"more than the address space", AllocateAnyPages, EfiLoaderData, MAX_UINTN, 0, 0, EFI_OUT_OF_RESOURCES},
      {"address past the top", AllocateAddress, EfiLoaderData, 2, Abs, 0xFFFFFFFFFFFFF000ull, EFI_NOT_FOUND},
      {"address below RAM", AllocateAddress, EfiLoaderData, 1, Abs, 0x1000, EFI_NOT_FOUND},
      {"address running off RAM", AllocateAddress, EfiLoaderData, 2, kRamSize - kPage, 0, EFI_NOT_FOUND},
      {"limit below RAM", AllocateMaxAddress, EfiLoaderData, 1, Abs, 0xFFFFF, EFI_OUT_OF_RESOURCES},
      {"limit below the size", AllocateMaxAddress, EfiLoaderData, 16, Abs, 15 * kPage, EFI_NOT_FOUND},
      {"OEM type", AllocateAnyPages, 0x70000000, 1, 0, 0, EFI_SUCCESS},
      {"OS type", AllocateAnyPages, 0x80000001, 1, 0, 0, EFI_SUCCESS},
      {"reserved type", AllocateAnyPages, EfiReservedMemoryType, 1, 0, 0, EFI_SUCCESS},
  };
  for (const PAGE_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    UINTN Key = MapKeyNow();
    EFI_PHYSICAL_ADDRESS Memory = Case.Offset == Abs ? Case.Absolute : RamBase + Case.Offset;
    EFI_ALLOCATE_TYPE Type;
    // The bits are copied into the enum without a conversion. This relies on EFI_ALLOCATE_TYPE
    // being no wider than the 4 bytes of the field.
    std::memcpy(&Type, &Case.AllocateType, sizeof(Type));
    EXPECT_EQ(CoreAllocatePages(Type, RawType(Case.MemoryType), Case.Pages, &Memory), Case.Status);
    // A successful row frees its pages, so each row finds the same free memory. A refused row must
    // leave the map key alone, and the key is read per row because the successful ones move it.
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(DescriptorAt(Memory).Type, Case.MemoryType);
      EXPECT_EQ(CoreFreePages(Memory, Case.Pages), EFI_SUCCESS);
    } else {
      EXPECT_EQ(MapKeyNow(), Key);
    }
  }
  EXPECT_EQ(CoreAllocatePages(AllocateAnyPages, EfiLoaderData, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryTest, AllocatePagesPlacement) {
  // Any: the top of the highest free range.
  EFI_MEMORY_DESCRIPTOR Free = HighestFree();
  UINT64 FreeEnd = Free.PhysicalStart + Free.NumberOfPages * kPage;
  EFI_PHYSICAL_ADDRESS Any = 0;
  ASSERT_EQ(CoreAllocatePages(AllocateAnyPages, EfiBootServicesCode, 3, &Any), EFI_SUCCESS);
  EXPECT_EQ(Any, FreeEnd - 3 * kPage);

  // At an address: exactly there, and only while every page of it is free.
  EFI_PHYSICAL_ADDRESS At = RamBase + 16 * kPage;
  ASSERT_EQ(CoreAllocatePages(AllocateAddress, EfiLoaderCode, 4, &At), EFI_SUCCESS);
  EXPECT_EQ(At, RamBase + 16 * kPage);
  // The block at At covers pages 16 to 19. Offset 16 hits it exactly, 13 asks for pages 13 to 16
  // and touches only its first page, and 19 asks for 19 to 22 and touches only its last.
  for (UINT64 Offset : {16, 13, 19}) {
    SCOPED_TRACE(Offset);
    EFI_PHYSICAL_ADDRESS Collide = RamBase + Offset * kPage;
    EXPECT_EQ(CoreAllocatePages(AllocateAddress, EfiLoaderData, 4, &Collide), EFI_NOT_FOUND);
    EXPECT_EQ(Collide, RamBase + Offset * kPage) << "Memory is left alone on failure";
  }
  EFI_PHYSICAL_ADDRESS Adjacent = RamBase + 20 * kPage;
  EXPECT_EQ(CoreAllocatePages(AllocateAddress, EfiLoaderData, 1, &Adjacent), EFI_SUCCESS);

  // Below a limit: the highest fit whose last byte is at or under it, an unaligned limit rounded down.
  for (UINT64 Limit : {RamBase + 64 * kPage - 1, RamBase + 64 * kPage + 0x7FF}) {
    SCOPED_TRACE(Limit);
    EFI_PHYSICAL_ADDRESS Below = Limit;
    ASSERT_EQ(CoreAllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &Below), EFI_SUCCESS);
    // Both limits give page 62. The first is the last byte of page 63, so pages 62 and 63 fit. The
    // second ends 0x7FF bytes into page 64, which is not whole and does not count.
    EXPECT_EQ(Below, RamBase + 62 * kPage);
    EXPECT_EQ(CoreFreePages(Below, 2), EFI_SUCCESS);
  }
  // When the top of the space under the limit is taken, the fit moves down below it.
  EFI_PHYSICAL_ADDRESS Below = At + 4 * kPage + kPage - 1; // up to the end of Adjacent
  ASSERT_EQ(CoreAllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &Below), EFI_SUCCESS);
  // The limit is the end of page 20. Pages 16 to 20 are taken, so the highest free pair below it
  // is 14 and 15.
  EXPECT_EQ(Below, RamBase + 14 * kPage);
  // Exhausting what is under a limit fails without touching what lies above.
  EFI_PHYSICAL_ADDRESS Rest = RamBase + 14 * kPage - 1;
  // Exactly the 14 pages from 0 to 13 remain under this limit, so the request has a single place
  // to go, the start of RAM.
  ASSERT_EQ(CoreAllocatePages(AllocateMaxAddress, EfiBootServicesData, 14, &Rest), EFI_SUCCESS);
  EXPECT_EQ(Rest, RamBase);
  // Pages 0 to 20 are now all in use. Memory above page 20 is still free, but the limit rules it
  // out.
  EFI_PHYSICAL_ADDRESS None = RamBase + 21 * kPage - 1;
  EXPECT_EQ(CoreAllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &None), EFI_OUT_OF_RESOURCES);

  // Runtime memory is marked for the OS; the mark goes when it is freed.
  EFI_PHYSICAL_ADDRESS Runtime = 0;
  ASSERT_EQ(CoreAllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 1, &Runtime), EFI_SUCCESS);
  EXPECT_NE(DescriptorAt(Runtime).Attribute & EFI_MEMORY_RUNTIME, 0u);
  EXPECT_NE(DescriptorAt(Runtime).Attribute & EFI_MEMORY_WB, 0u);
  ASSERT_EQ(CoreFreePages(Runtime, 1), EFI_SUCCESS);
  EXPECT_EQ(DescriptorAt(Runtime).Attribute & EFI_MEMORY_RUNTIME, 0u);
  ExpectWellFormed(MemoryMap());
}

TEST_F(MemoryTest, FreePagesOfPartOfAnAllocationSplitsIt) {
  std::vector<EFI_MEMORY_DESCRIPTOR> Initial = MemoryMap();
  EFI_PHYSICAL_ADDRESS Base = RamBase + 32 * kPage;
  ASSERT_EQ(CoreAllocatePages(AllocateAddress, EfiLoaderData, 8, &Base), EFI_SUCCESS);
  ASSERT_EQ(DescriptorAt(Base).NumberOfPages, 8u);

  // Of pages 32 to 39, the middle three, 34 to 36, are freed. What remains is 2 pages on the left
  // and 3 on the right, each with its own descriptor.
  ASSERT_EQ(CoreFreePages(Base + 2 * kPage, 3), EFI_SUCCESS);
  EFI_MEMORY_DESCRIPTOR Left = DescriptorAt(Base);
  EFI_MEMORY_DESCRIPTOR Hole = DescriptorAt(Base + 2 * kPage);
  EFI_MEMORY_DESCRIPTOR Right = DescriptorAt(Base + 5 * kPage);
  EXPECT_EQ(Left.Type, UINT32(EfiLoaderData));
  EXPECT_EQ(Left.PhysicalStart, Base);
  EXPECT_EQ(Left.NumberOfPages, 2u);
  EXPECT_EQ(Hole.Type, UINT32(EfiConventionalMemory));
  EXPECT_EQ(Hole.PhysicalStart, Base + 2 * kPage);
  EXPECT_EQ(Hole.NumberOfPages, 3u);
  EXPECT_EQ(Right.Type, UINT32(EfiLoaderData));
  EXPECT_EQ(Right.PhysicalStart, Base + 5 * kPage);
  EXPECT_EQ(Right.NumberOfPages, 3u);

  // Refused, each leaving the map as it was: a range that takes in free pages, free pages, bad arguments.
  UINTN Key = MapKeyNow();
  // This range covers pages 32 to 34, and 34 is already free. The whole request is refused, and
  // pages 32 and 33 stay allocated.
  EXPECT_EQ(CoreFreePages(Base, 3), EFI_NOT_FOUND);
  EXPECT_EQ(CoreFreePages(Base + 2 * kPage, 1), EFI_NOT_FOUND);
  EXPECT_EQ(CoreFreePages(RamBase + kRamSize, 1), EFI_NOT_FOUND);
  EXPECT_EQ(CoreFreePages(Base + 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreFreePages(Base, 0), EFI_INVALID_PARAMETER);
  // The page count is so large that its size in bytes does not fit in 64 bits. It is rejected as a
  // bad argument, unlike the well-formed range just past RAM two lines up.
  EXPECT_EQ(CoreFreePages(Base, MAX_UINTN), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MapKeyNow(), Key);
  EXPECT_EQ(DescriptorAt(Base).NumberOfPages, 2u);

  // Freeing the rest brings back the map of the start, merged again.
  ASSERT_EQ(CoreFreePages(Base, 2), EFI_SUCCESS);
  ASSERT_EQ(CoreFreePages(Base + 5 * kPage, 3), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> Final = MemoryMap();
  ASSERT_EQ(Final.size(), Initial.size());
  for (UINTN Index = 0; Index < Final.size(); Index++) {
    // Comparing the bytes checks type, start, page count and attributes together, so even a
    // leftover attribute on the merged range would show.
    EXPECT_EQ(std::memcmp(&Final[Index], &Initial[Index], sizeof(EFI_MEMORY_DESCRIPTOR)), 0) << Index;
  }
}

// Error paths release pages while pool may be exhausted: giving back a whole allocation must never need a record,
// also when it lies next to another allocation of the same type.
TEST_F(MemoryTest, FreeingWholeAllocationsNeedsNoPool) {
  EFI_PHYSICAL_ADDRESS First = RamBase + 64 * kPage;
  EFI_PHYSICAL_ADDRESS Second = First + 4 * kPage;
  EFI_PHYSICAL_ADDRESS Third = Second + 2 * kPage;
  ASSERT_EQ(CoreAllocatePages(AllocateAddress, EfiBootServicesCode, 4, &First), EFI_SUCCESS);
  ASSERT_EQ(CoreAllocatePages(AllocateAddress, EfiBootServicesCode, 2, &Second), EFI_SUCCESS);
  ASSERT_EQ(CoreAllocatePages(AllocateAddress, EfiBootServicesCode, 3, &Third), EFI_SUCCESS);
  // From here until the call with 0, pool allocations fail. The three statuses are kept and
  // checked only afterwards, so a failed expectation cannot leave the failure mode switched on.
  HostedFailPoolAllocations(MAX_UINTN);
  // The middle block goes first because it still has a live neighbour of the same type on both
  // sides. The map shows the three as one run, and cutting that run apart must not require a new
  // record.
  EFI_STATUS Middle = CoreFreePages(Second, 2);
  EFI_STATUS Low = CoreFreePages(First, 4);
  EFI_STATUS High = CoreFreePages(Third, 3);
  HostedFailPoolAllocations(0);
  EXPECT_EQ(Middle, EFI_SUCCESS);
  EXPECT_EQ(Low, EFI_SUCCESS);
  EXPECT_EQ(High, EFI_SUCCESS);
  EXPECT_EQ(DescriptorAt(First + 5 * kPage).Type, UINT32(EfiConventionalMemory));
}

TEST_F(MemoryTest, GetMemoryMapSizesAndCoalescing) {
  UINTN Size = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  UINTN Key = 0;
  EXPECT_EQ(CoreGetMemoryMap(nullptr, nullptr, &Key, &DescriptorSize, &Version), EFI_INVALID_PARAMETER);
  ASSERT_EQ(CoreGetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(DescriptorSize, 48u);
  EXPECT_EQ(Size % DescriptorSize, 0u);
  UINTN Needed = Size;
  // The buffer has one descriptor of spare room filled with 0xAA. The first byte shows whether a
  // refused call wrote anything, and the byte at Needed shows whether the successful one wrote too
  // far.
  std::vector<UINT8> Buffer(Needed + DescriptorSize, 0xAA);
  auto *Map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer.data());
  Size = Needed - 1;
  EXPECT_EQ(CoreGetMemoryMap(&Size, Map, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Needed);
  EXPECT_EQ(Buffer[0], 0xAA) << "nothing written into a buffer that is too small";
  // Size is both input and output, and the failed call set it to Needed, so it is set again. With
  // enough room announced, a null map is a bad argument and no longer a query for the size.
  Size = Needed + DescriptorSize;
  EXPECT_EQ(CoreGetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_INVALID_PARAMETER);
  ASSERT_EQ(CoreGetMemoryMap(&Size, Map, &Key, &DescriptorSize, &Version), EFI_SUCCESS);
  EXPECT_EQ(Size, Needed) << "the size written, not the size of the buffer";
  EXPECT_EQ(Buffer[Needed], 0xAA);

  // The whole of RAM is described, in order, by merged descriptors.
  std::vector<EFI_MEMORY_DESCRIPTOR> Initial = MemoryMap();
  ExpectWellFormed(Initial);
  ASSERT_FALSE(Initial.empty());
  EXPECT_EQ(Initial.front().PhysicalStart, RamBase);
  UINT64 Pages = 0;
  for (const EFI_MEMORY_DESCRIPTOR &Descriptor : Initial) {
    Pages += Descriptor.NumberOfPages;
  }
  // The first descriptor starts at RamBase and none overlap, so a page total equal to that of RAM
  // shows that no page is missing.
  EXPECT_EQ(Pages, kRamSize / kPage);

  // Neighbouring allocations of one type show as one descriptor, of two types as two.
  EFI_PHYSICAL_ADDRESS A = RamBase + 40 * kPage, B = A + kPage, C = B + kPage;
  ASSERT_EQ(CoreAllocatePages(AllocateAddress, EfiBootServicesData, 1, &A), EFI_SUCCESS);
  ASSERT_EQ(CoreAllocatePages(AllocateAddress, EfiBootServicesData, 1, &B), EFI_SUCCESS);
  ASSERT_EQ(CoreAllocatePages(AllocateAddress, EfiLoaderData, 1, &C), EFI_SUCCESS);
  EXPECT_EQ(DescriptorAt(A).PhysicalStart, A);
  // A and B were allocated separately but have one type, so the map reports pages 40 and 41 as a
  // single descriptor. C at page 42 has another type and stays apart.
  EXPECT_EQ(DescriptorAt(A).NumberOfPages, 2u);
  EXPECT_EQ(DescriptorAt(C).PhysicalStart, C);
  EXPECT_EQ(DescriptorAt(C).NumberOfPages, 1u);
  ExpectWellFormed(MemoryMap());
  EXPECT_EQ(MemoryMap().size(), Initial.size() + 3); // free, two allocations, free
  // Freed one by one, the two halves of the first descriptor are still both needed to free it.
  ASSERT_EQ(CoreFreePages(A, 2), EFI_SUCCESS);
  ASSERT_EQ(CoreFreePages(C, 1), EFI_SUCCESS);
  EXPECT_EQ(MemoryMap().size(), Initial.size());
}

TEST_F(MemoryTest, BoardRangesJoinTheMap) {
  const EFI_PHYSICAL_ADDRESS Mmio = 0x09000000;
  EXPECT_EQ(CoreAddMemoryRange(EfiMemoryMappedIO, Mmio, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  EFI_MEMORY_DESCRIPTOR Device = DescriptorAt(Mmio);
  EXPECT_EQ(Device.Type, UINT32(EfiMemoryMappedIO));
  EXPECT_EQ(Device.Attribute, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  EXPECT_EQ(CoreFreePages(Mmio, 1), EFI_NOT_FOUND) << "board ranges are not the callers' to free";
  EFI_PHYSICAL_ADDRESS At = Mmio;
  EXPECT_EQ(CoreAllocatePages(AllocateAddress, EfiLoaderData, 1, &At), EFI_NOT_FOUND);

  // A reservation inside free RAM splits it; one over memory in use, or an overlap with a device, is refused.
  EFI_PHYSICAL_ADDRESS Reserved = RamBase + 100 * kPage;
  EXPECT_EQ(CoreAddMemoryRange(EfiReservedMemoryType, Reserved, 2 * kPage, 0), EFI_SUCCESS);
  EXPECT_EQ(DescriptorAt(Reserved).Type, UINT32(EfiReservedMemoryType));
  EXPECT_EQ(DescriptorAt(Reserved + 2 * kPage).Type, UINT32(EfiConventionalMemory));
  // Pages 100 and 101 are reserved, and this range covers 101 and 102, so one page of overlap is
  // enough to refuse it. The device range on the next line fails the same way, with only its
  // second page on the device.
  EXPECT_EQ(CoreAddMemoryRange(EfiReservedMemoryType, Reserved + kPage, 2 * kPage, 0), EFI_ACCESS_DENIED);
  EXPECT_EQ(CoreAddMemoryRange(EfiMemoryMappedIO, Mmio - kPage, 2 * kPage, EFI_MEMORY_UC), EFI_ACCESS_DENIED);
  EXPECT_EQ(CoreAddMemoryRange(EfiMemoryMappedIO, Mmio + 1, kPage, EFI_MEMORY_UC), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreAddMemoryRange(EfiMemoryMappedIO, Mmio, 0, EFI_MEMORY_UC), EFI_INVALID_PARAMETER);
  // The page is the device's own, yet the answer is EFI_INVALID_PARAMETER and not
  // EFI_ACCESS_DENIED: the arguments are judged before the overlap.
  EXPECT_EQ(CoreAddMemoryRange(RawType(EfiMaxMemoryType), Mmio, kPage, 0), EFI_INVALID_PARAMETER);

  // A second bank of RAM is free memory like the first.
  EFI_PHYSICAL_ADDRESS Bank = 0x0000100000000000ull;
  EXPECT_EQ(CoreAddMemoryRange(EfiConventionalMemory, Bank, 4 * kPage, EFI_MEMORY_WB), EFI_SUCCESS);
  // The second of the bank's four pages is taken, which splits the new free range just as it would
  // in the first bank.
  EFI_PHYSICAL_ADDRESS InBank = Bank + kPage;
  EXPECT_EQ(CoreAllocatePages(AllocateAddress, EfiLoaderData, 1, &InBank), EFI_SUCCESS);
  ExpectWellFormed(MemoryMap());
}

// Pool in both of its modes: every buffer straight from the board (what the core does under the sanitizers) and
// buffers of up to 4 KiB from the size classes (what it does everywhere else). The classes are turned on after
// the core came up, so buffers of both kinds are out together.
class PoolTest : public MemoryTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    MemoryTest::SetUp();
    CorePoolSetClasses(GetParam() ? TRUE : FALSE);
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, PoolTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "Classes" : "Board"; });

TEST_P(PoolTest, PoolBuffersAndTheirOwner) {
  EFI_HANDLE Firmware = CoreFirmwareImageHandle();
  ASSERT_NE(Firmware, nullptr);
  UINTN Owned = CorePoolCountImage(Firmware);
  std::vector<VOID *> Buffers;
  for (UINTN Size : {0, 1, 7, 8, 13, 4096, 100000}) {
    VOID *Buffer = nullptr;
    ASSERT_EQ(CoreAllocatePool(EfiBootServicesData, Size, &Buffer), EFI_SUCCESS) << Size;
    ASSERT_NE(Buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<UINTN>(Buffer) % 8, 0u) << Size;
    std::memset(Buffer, 0x5A, Size);
    Buffers.push_back(Buffer);
  }
  // Allocations made outside any image belong to the firmware image.
  EXPECT_EQ(CorePoolCountImage(Firmware), Owned + Buffers.size());
  EXPECT_EQ(CorePoolCountImage(nullptr), 0u);
  EXPECT_EQ(CorePoolReleaseImage(Firmware), 0u) << "the firmware's own pool is never released under it";
  for (VOID *Buffer : Buffers) {
    EXPECT_EQ(CoreFreePool(Buffer), EFI_SUCCESS);
  }
  EXPECT_EQ(CorePoolCountImage(Firmware), Owned);

  VOID *Buffer = nullptr;
  EXPECT_EQ(CoreAllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  for (UINT32 Bad : {UINT32(EfiMaxMemoryType), 0x6FFFFFFFu, UINT32(EfiConventionalMemory)}) {
    EXPECT_EQ(CoreAllocatePool(RawType(Bad), 8, &Buffer), EFI_INVALID_PARAMETER) << Bad;
  }
  for (UINT32 Good : {0x70000000u, 0xFFFFFFFFu, UINT32(EfiRuntimeServicesData)}) {
    ASSERT_EQ(CoreAllocatePool(RawType(Good), 8, &Buffer), EFI_SUCCESS) << Good;
    EXPECT_EQ(CoreFreePool(Buffer), EFI_SUCCESS);
  }
}

TEST_P(PoolTest, FreePoolRefusesWhatIsNotALiveBuffer) {
  VOID *Buffer = nullptr;
  ASSERT_EQ(CoreAllocatePool(EfiLoaderData, 64, &Buffer), EFI_SUCCESS);
  UINT64 OnStack = 0;
  VOID *Freed = nullptr;
  ASSERT_EQ(CoreAllocatePool(EfiLoaderData, 64, &Freed), EFI_SUCCESS);
  ASSERT_EQ(CoreFreePool(Freed), EFI_SUCCESS);
  UINTN Count = CorePoolCountImage(CoreFirmwareImageHandle());
  for (VOID *Bad : {static_cast<VOID *>(nullptr), static_cast<VOID *>(&OnStack),
                    static_cast<VOID *>(static_cast<UINT8 *>(Buffer) + 8), Freed,
                    reinterpret_cast<VOID *>(RamBase), reinterpret_cast<VOID *>(UINTN(0xDEAD0000))}) {
    EXPECT_EQ(CoreFreePool(Bad), EFI_INVALID_PARAMETER) << Bad;
  }
  EXPECT_EQ(CorePoolCountImage(CoreFirmwareImageHandle()), Count);
  EXPECT_EQ(CoreFreePool(Buffer), EFI_SUCCESS);
}

TEST_P(PoolTest, ManyBuffersFreedInAnyOrder) {
  // Enough to grow the table several times; frees in random order move entries around inside it.
  std::vector<VOID *> Buffers(3000);
  for (UINTN Index = 0; Index < Buffers.size(); Index++) {
    ASSERT_EQ(CoreAllocatePool(EfiBootServicesData, Index % 97, &Buffers[Index]), EFI_SUCCESS);
  }
  std::mt19937 Random(7);
  std::shuffle(Buffers.begin(), Buffers.end(), Random);
  for (UINTN Index = 0; Index < Buffers.size(); Index++) {
    ASSERT_EQ(CoreFreePool(Buffers[Index]), EFI_SUCCESS) << Index;
    if (Index % 3 == 0) {
      ASSERT_EQ(CoreFreePool(Buffers[Index]), EFI_INVALID_PARAMETER) << Index;
    }
  }
}

TEST_P(PoolTest, PoolIsChargedToTheImageThatAskedAndReleasedWithIt) {
  POOL_IMAGE_FILE File;
  std::memcpy(File.Magic, POOL_IMAGE_MAGIC, sizeof(File.Magic));
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, FirmwareImage, nullptr, &File, sizeof(File), &Image), EFI_SUCCESS);
  gPoolImageCount = 0;
  gPoolFirmwareGrowth = ~0ull;
  UINTN ExitDataSize = 0;
  EXPECT_EQ(Bs->StartImage(Image, &ExitDataSize, nullptr), EFI_ABORTED);
  EXPECT_EQ(gPoolImageCount, kPoolImageBuffers) << "the image's live buffers, and only those";
  EXPECT_EQ(gPoolFirmwareGrowth, 0u) << "none of them charged to the firmware";
  EXPECT_EQ(CorePoolCountImage(Image), 0u) << "released with the image";
  CHAR8 Expected[96];
  std::snprintf(Expected, sizeof(Expected), "image %016llX leaked 200 pool buffers (12800 bytes)",
                static_cast<unsigned long long>(reinterpret_cast<UINTN>(Image)));
  EXPECT_EQ(LogCount(Expected), 1u);
  ClearLog();
}

TEST_P(PoolTest, PoolLeftAtShutdownIsReportedAndReleased) {
  VOID *Buffer = nullptr;
  ASSERT_EQ(CoreAllocatePool(EfiBootServicesData, 24, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(CoreAllocatePool(EfiBootServicesData, 40, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(CoreAllocatePool(EfiRuntimeServicesData, 5000, &Buffer), EFI_SUCCESS);
  HostedStop();
  EXPECT_EQ(LogCount("firmware leaked 3 pool buffers (5064 bytes)"), 1u);
  EXPECT_EQ(HostedPoolOutstanding(), 0u);
  ClearLog();
  ASSERT_EQ(HostedStart(Options), EFI_SUCCESS);
}

// Every size up to past the largest class, each buffer filled to its last byte (the sanitizer sees an
// overrun), each sharing nothing with another.
TEST_P(PoolTest, EverySizeGetsRoomOfItsOwn) {
  std::vector<std::pair<UINT8 *, UINTN>> Buffers;
  for (UINTN Size = 0; Size <= 4200; Size += Size < 64 ? 1 : 37) {
    VOID *Buffer = nullptr;
    ASSERT_EQ(CoreAllocatePool(EfiBootServicesData, Size, &Buffer), EFI_SUCCESS) << Size;
    ASSERT_EQ(reinterpret_cast<UINTN>(Buffer) % 8, 0u) << Size;
    std::memset(Buffer, static_cast<int>(Size), Size);
    Buffers.emplace_back(static_cast<UINT8 *>(Buffer), Size);
  }
  for (const auto &[Buffer, Size] : Buffers) {
    for (UINTN Index = 0; Index < Size; Index++) {
      ASSERT_EQ(Buffer[Index], static_cast<UINT8>(Size)) << "the buffer of " << Size << " bytes was overwritten";
    }
    EXPECT_EQ(CoreFreePool(Buffer), EFI_SUCCESS);
  }
}



// The size classes' own rules.
class PoolClassTest : public MemoryTest {
protected:
  void SetUp() override {
    MemoryTest::SetUp();
    CorePoolSetClasses(TRUE);
  }
};

// An entry given back waits for a request of its own type: an entry of one type is never handed out as
// another, whatever the sizes.
TEST_F(PoolClassTest, AFreedEntryServesOnlyItsOwnType) {
  const UINT32 Types[] = {EfiBootServicesData, EfiLoaderData, EfiRuntimeServicesData, EfiBootServicesCode,
                          0x80000001u};
  for (UINTN Size : {1, 24, 100, 1500, 4096}) {
    for (UINT32 Freed : Types) {
      VOID *Buffer = nullptr;
      ASSERT_EQ(CoreAllocatePool(RawType(Freed), Size, &Buffer), EFI_SUCCESS);
      ASSERT_EQ(CoreFreePool(Buffer), EFI_SUCCESS);
      std::vector<VOID *> Others;
      for (UINT32 Other : Types) {
        if (Other == Freed) {
          continue;
        }
        VOID *Taken = nullptr;
        ASSERT_EQ(CoreAllocatePool(RawType(Other), Size, &Taken), EFI_SUCCESS);
        EXPECT_NE(Taken, Buffer) << Size << " bytes of type " << Freed << " handed out as type " << Other;
        Others.push_back(Taken);
      }
      for (VOID *Taken : Others) {
        EXPECT_EQ(CoreFreePool(Taken), EFI_SUCCESS);
      }
    }
  }
}

// Blocks come from the board and go back to it: freeing everything leaves at most one idle block (its header
// and its region) per class, and turning the classes off gives those back too.
TEST_F(PoolClassTest, IdleBlocksGoBackToTheBoard) {
  const UINTN Before = HostedPoolOutstanding();
  std::vector<VOID *> Buffers;
  for (UINTN Index = 0; Index < 2000; Index++) {
    VOID *Buffer = nullptr;
    ASSERT_EQ(CoreAllocatePool(EfiLoaderData, 100 + Index % 3, &Buffer), EFI_SUCCESS);
    Buffers.push_back(Buffer);
  }
  const UINTN Full = HostedPoolOutstanding();
  EXPECT_LT(Full - Before, 200u) << "entries come many to a block";
  std::mt19937 Random(11);
  std::shuffle(Buffers.begin(), Buffers.end(), Random);
  for (VOID *Buffer : Buffers) {
    ASSERT_EQ(CoreFreePool(Buffer), EFI_SUCCESS);
  }
  EXPECT_LE(HostedPoolOutstanding(), Before + 2) << "one idle block stays";
  CorePoolSetClasses(FALSE);
  EXPECT_EQ(HostedPoolOutstanding(), Before);
}

// A block needs three things from the board (room in the table, its header, its region); whichever of them is
// refused, the allocation fails with nothing taken, and the next one gets through.
TEST_F(PoolClassTest, ABoardThatRefusesABlockLeavesNothingBehind) {
  for (UINTN Skip = 0;; Skip++) {
    ASSERT_LT(Skip, 8u) << "the allocation never got through";
    const UINTN Before = HostedPoolOutstanding();
    const UINTN Requests = HostedPoolRequests();
    HostedFailPoolAllocationAfter(Skip);
    VOID *Buffer = nullptr;
    // A type no class has served yet, so that the request needs a block.
    EFI_STATUS Status = CoreAllocatePool(RawType(0x70000000u + static_cast<UINT32>(Skip)), 700, &Buffer);
    HostedFailPoolAllocations(0);
    if (Status == EFI_SUCCESS) {
      EXPECT_LE(HostedPoolRequests() - Requests, Skip) << "an injected failure was passed over";
      EXPECT_GE(Skip, 2u) << "a block has a header and a region";
      EXPECT_EQ(CoreFreePool(Buffer), EFI_SUCCESS);
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Skip;
    EXPECT_EQ(HostedPoolOutstanding(), Before) << "after the refusal of request " << Skip;
  }
}

// The board's buffers and the classes' entries are told apart by address alone: a pointer into a block that is
// not a live entry, the entry after a live one, the page a block starts on, are all refused.
TEST_F(PoolClassTest, PointersIntoABlockThatAreNoLiveEntryAreRefused) {
  VOID *First = nullptr;
  VOID *Second = nullptr;
  ASSERT_EQ(CoreAllocatePool(EfiACPIReclaimMemory, 40, &First), EFI_SUCCESS);
  ASSERT_EQ(CoreAllocatePool(EfiACPIReclaimMemory, 40, &Second), EFI_SUCCESS);
  UINT8 *Base = static_cast<UINT8 *>(First);
  const INTN Stride = static_cast<UINT8 *>(Second) - Base;
  ASSERT_NE(Stride, 0);
  const INTN Step = Stride > 0 ? Stride : -Stride;
  UINT8 *Page = reinterpret_cast<UINT8 *>(reinterpret_cast<UINTN>(Base) & ~UINTN(EFI_PAGE_SIZE - 1));
  UINT8 *Unused = Base + (Stride > 0 ? 2 * Step : Step);
  for (VOID *Bad : {static_cast<VOID *>(Base + 16), static_cast<VOID *>(Base + Step / 2), static_cast<VOID *>(Unused),
                    static_cast<VOID *>(Page + EFI_PAGE_SIZE - 8)}) {
    if (Bad == First || Bad == Second) {
      continue;
    }
    EXPECT_EQ(CoreFreePool(Bad), EFI_INVALID_PARAMETER) << Bad;
  }
  EXPECT_EQ(CoreFreePool(First), EFI_SUCCESS);
  EXPECT_EQ(CoreFreePool(First), EFI_INVALID_PARAMETER) << "freed twice";
  EXPECT_EQ(CoreFreePool(Second), EFI_SUCCESS);
}

#if defined(__SANITIZE_ADDRESS__)
// With classes on under the sanitizer, an entry waiting in its class and the slack behind a buffer are
// poisoned: touching either is reported as it would be for a buffer of the board.
TEST_F(PoolClassTest, TheSanitizerSeesUseAfterFreeAndOverrunsInAClass) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VOID *Buffer = nullptr;
  ASSERT_EQ(CoreAllocatePool(EfiBootServicesData, 20, &Buffer), EFI_SUCCESS);
  volatile UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  Bytes[19] = 1;
  EXPECT_DEATH(Bytes[20] = 1, "use-after-poison");
  ASSERT_EQ(CoreFreePool(Buffer), EFI_SUCCESS);
  EXPECT_DEATH(Bytes[0] = 1, "use-after-poison");
}
#endif

TEST_F(MemoryTest, Crc32CopyMemAndSetMem) {
  CHAR8 Text[] = "123456789";
  UINT32 Crc = 0;
  EXPECT_EQ(CoreCalculateCrc32(Text, 9, &Crc), EFI_SUCCESS);
  // This is the well-known check value of CRC-32 for the text "123456789". The length of 9 leaves
  // out the terminator.
  EXPECT_EQ(Crc, 0xCBF43926u);
  EXPECT_EQ(CoreCalculateCrc32(nullptr, 9, &Crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreCalculateCrc32(Text, 0, &Crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreCalculateCrc32(Text, 9, nullptr), EFI_INVALID_PARAMETER);

  CHAR8 Forward[] = "abcdefgh";
  // The target overlaps the source from above. Copying from the first byte upwards would read
  // bytes already overwritten and give "abababah".
  CoreCopyMem(Forward + 2, Forward, 5);
  EXPECT_STREQ(Forward, "ababcdeh");
  CHAR8 Backward[] = "abcdefgh";
  // Here the target lies below the source, and copying from the last byte down would give
  // "gfgfgfgh". Together the two cases require the direction to follow the overlap.
  CoreCopyMem(Backward, Backward + 2, 5);
  EXPECT_STREQ(Backward, "cdefgfgh");
  CHAR8 Filled[] = "abcdefgh";
  // The size comes before the value, the reverse of memset. Bytes 1 to 3 change, and the letters
  // on both sides show that the fill stays within its range.
  CoreSetMem(Filled + 1, 3, 'x');
  EXPECT_STREQ(Filled, "axxxefgh");
}

} // namespace
