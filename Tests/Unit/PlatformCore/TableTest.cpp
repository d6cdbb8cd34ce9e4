// Configuration tables, the HOB list, the DXE services and the runtime services other than the variables.
#include "CoreFixture.h"
#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Uefi/Guid/HobList.h>
#include <Uefi/Pe.h>
#include <Uefi/Pi/Hob.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr UINTN kPage = EFI_PAGE_SIZE;

// The core is already running when a test body starts, so tests here read its tables at once.
class TableTest : public CoreFixture {
protected:
  static constexpr EFI_PHYSICAL_ADDRESS RamBase = HOSTED_RAM_BASE;
  // Read from the fixture's options while the test object is constructed, after the base class, so
  // the size expected in the HOB test is the one the fixture asked for.
  const UINT64 kRamSize = Options.RamSize;
};

// The time services over a clock that takes whatever it is given, so that only the core's checks stand
// between a caller and the clock.
EFI_TIME gClock;
// Counts the calls that reach the board, which tells a refused time from one that was passed on
// and happened to leave the same value.
UINTN gSetTimeCalls;
UINT64 gNow;
// A request for 0 bytes becomes one for 1, because malloc(0) may return null and a null here would
// read as running out of memory.
VOID *BoardPoolAllocate(UINTN Size) { return std::malloc(Size == 0 ? 1 : Size); }
VOID BoardPoolFree(VOID *Buffer) { std::free(Buffer); }
UINT64 BoardNow() { return gNow; }
// Idling moves the clock by itself, so no real time passes. A deadline of MAX_UINT64 means nothing
// is due, and the clock then moves on by 10000000 units. MAX keeps it from running backwards: with
// gNow at 80, a deadline of 50 leaves 80.
VOID BoardIdle(UINT64 Deadline) { gNow = Deadline == MAX_UINT64 ? gNow + 10000000 : MAX(gNow, Deadline); }
// Reports that no stored variables exist, so the core starts without any. Writes are accepted and
// dropped, so nothing carries over a Restart through this store.
EFI_STATUS BoardNoStore(VOID **, UINTN *) { return EFI_NOT_FOUND; }
EFI_STATUS BoardStoreWrite(CONST VOID *, UINTN) { return EFI_SUCCESS; }
EFI_STATUS BoardGetTime(EFI_TIME *Time) {
  *Time = gClock;
  return EFI_SUCCESS;
}
EFI_STATUS BoardSetTime(CONST EFI_TIME *Time) {
  gClock = *Time;
  gSetTimeCalls++;
  return EFI_SUCCESS;
}
VOID BoardLog(CONST CHAR8 *) {}

class ClockTest : public ::testing::Test {
protected:
  // The clock state lives in globals that outlast a test, so it is reset here. The board must be
  // filled in before CoreInitialize, which receives it along with the RAM block.
  void SetUp() override {
    gNow = 0;
    gClock = {2024, 5, 17, 12, 30, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
    gSetTimeCalls = 0;
    Board.PoolAllocate = BoardPoolAllocate;
    Board.PoolFree = BoardPoolFree;
    Board.Now = BoardNow;
    Board.Idle = BoardIdle;
    Board.VariableStoreRead = BoardNoStore;
    Board.VariableStoreWrite = BoardStoreWrite;
    Board.GetTime = BoardGetTime;
    Board.SetTime = BoardSetTime;
    Board.Log = BoardLog;
    Board.FirmwareVendor = const_cast<CHAR16 *>(u"Test");
    // aligned_alloc wants a size that is a multiple of the alignment; 4 MiB is 1024 pages of 4
    // KiB. The page alignment lets the block stand in for physical pages.
    Ram = std::aligned_alloc(kPage, kRamSize);
    ASSERT_EQ(CoreInitialize(&Board, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Ram), kRamSize), EFI_SUCCESS);
  }
  // The core goes down first, because its structures may lie in this block until it has shut down.
  void TearDown() override {
    CoreShutdown();
    std::free(Ram);
  }
  // Brings the core up again on the same board and RAM, for tests that change the board's hooks
  // after SetUp. A failing ASSERT leaves only this helper, not the test that called it.
  void Restart() {
    CoreShutdown();
    ASSERT_EQ(CoreInitialize(&Board, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Ram), kRamSize), EFI_SUCCESS);
  }

  static constexpr UINT64 kRamSize = 4 * SIZE_1MB;
  CORE_BOARD Board = {};
  VOID *Ram = nullptr;
};

// Reads the count and the array pointer afresh on each call, since installing a table can move the
// array. The first match wins, and null means that no entry has the GUID.
VOID *FindTable(CONST EFI_GUID &Guid) {
  EFI_SYSTEM_TABLE *St = CoreSystemTable();
  for (UINTN Index = 0; Index < St->NumberOfTableEntries; Index++) {
    if (St->ConfigurationTable[Index].VendorGuid == Guid) {
      return St->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

// FindTable stops at the first match, so a GUID entered twice would go unnoticed there; this scan
// goes through the whole array.
UINTN CountTables(CONST EFI_GUID &Guid) {
  EFI_SYSTEM_TABLE *St = CoreSystemTable();
  UINTN Count = 0;
  for (UINTN Index = 0; Index < St->NumberOfTableEntries; Index++) {
    Count += St->ConfigurationTable[Index].VendorGuid == Guid ? 1 : 0;
  }
  return Count;
}

// A table header's CRC is that of the table with the CRC field zero.
template <typename TABLE> void ExpectCrcValid(const TABLE &Table) {
  std::vector<UINT8> Copy(Table.Hdr.HeaderSize);
  // Must come before the memcpy: the copy is sized by the header's own HeaderSize, and a smaller
  // value would let sizeof(TABLE) bytes run past its end.
  ASSERT_EQ(Table.Hdr.HeaderSize, sizeof(TABLE));
  std::memcpy(Copy.data(), &Table, sizeof(TABLE));
  // Only the copy's field is zeroed, so the live table keeps its checksum and can be checked again
  // after the next change.
  reinterpret_cast<EFI_TABLE_HEADER *>(Copy.data())->CRC32 = 0;
  EXPECT_EQ(CalculateCrc32(Copy.data(), Copy.size()), Table.Hdr.CRC32);
}

UINTN gSignals;
VOID EFIAPI CountSignal(EFI_EVENT, VOID *) { gSignals++; }

EFI_GUID kVendorGuid = {0x6a1e3c55, 0x9b2f, 0x4e07, {0x8d, 0x44, 0x1f, 0x2a, 0x73, 0x90, 0xce, 0x5b}};

// Takes one entry through its whole life. After each step the count, the pointer, the system
// table's CRC and the number of signals must agree, since an install has to update all of them
// together.
TEST_F(TableTest, ConfigurationTableAddReplaceRemove) {
  EFI_SYSTEM_TABLE *St = CoreSystemTable();
  // The core publishes tables of its own, so the later counts are relative to this number.
  UINTN Initial = St->NumberOfTableEntries;
  ExpectCrcValid(*St);
  gSignals = 0;
  EFI_EVENT Watch = nullptr;
  // The event joins the group named by the table's own GUID, which an install of that table
  // signals. The count is read right after each install, so the notification has to run before the
  // call returns.
  ASSERT_EQ(CoreCreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, nullptr, &kVendorGuid, &Watch),
            EFI_SUCCESS);

  UINT32 First = 1, Second = 2;
  ASSERT_EQ(CoreInstallConfigurationTable(&kVendorGuid, &First), EFI_SUCCESS);
  EXPECT_EQ(St->NumberOfTableEntries, Initial + 1);
  EXPECT_EQ(FindTable(kVendorGuid), &First);
  ExpectCrcValid(*St);
  EXPECT_EQ(gSignals, 1u);

  // Installing under a GUID already present swaps the pointer in the existing entry; the count
  // stays at Initial + 1 and the group is signalled again.
  ASSERT_EQ(CoreInstallConfigurationTable(&kVendorGuid, &Second), EFI_SUCCESS);
  EXPECT_EQ(St->NumberOfTableEntries, Initial + 1);
  EXPECT_EQ(CountTables(kVendorGuid), 1u);
  EXPECT_EQ(FindTable(kVendorGuid), &Second);
  ExpectCrcValid(*St);
  EXPECT_EQ(gSignals, 2u);

  // A null table pointer means removal. It counts as a change too, so the watcher sees a third
  // signal.
  ASSERT_EQ(CoreInstallConfigurationTable(&kVendorGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(St->NumberOfTableEntries, Initial);
  EXPECT_EQ(FindTable(kVendorGuid), nullptr);
  ExpectCrcValid(*St);
  EXPECT_EQ(gSignals, 3u);
  EXPECT_NE(FindTable(gEfiHobListGuid), nullptr) << "removal keeps the others";
  EXPECT_NE(FindTable(gEfiDxeServicesTableGuid), nullptr);

  // Removing an absent entry and passing a null GUID both fail without a trace: the count and the
  // number of signals stay as they were.
  EXPECT_EQ(CoreInstallConfigurationTable(&kVendorGuid, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(CoreInstallConfigurationTable(nullptr, &First), EFI_INVALID_PARAMETER);
  EXPECT_EQ(St->NumberOfTableEntries, Initial);
  EXPECT_EQ(gSignals, 3u);
}

TEST_F(TableTest, ConfigurationTableGrowsInRuntimeMemory) {
  // More entries than one page holds: the array moves, in runtime data, and keeps every entry.
  std::vector<EFI_GUID> Guids(300, kVendorGuid);
  for (UINTN Index = 0; Index < Guids.size(); Index++) {
    // Data1 alone makes the 300 GUIDs distinct. With 64-bit pointers an entry takes 24 bytes, so
    // they need 7200 bytes against a page of 4096. The vector has its full size beforehand, so the
    // addresses installed as tables stay valid.
    Guids[Index].Data1 = UINT32(Index);
    ASSERT_EQ(CoreInstallConfigurationTable(&Guids[Index], &Guids[Index]), EFI_SUCCESS) << Index;
  }
  for (UINTN Index = 0; Index < Guids.size(); Index++) {
    ASSERT_EQ(FindTable(Guids[Index]), &Guids[Index]) << Index;
  }
  EFI_SYSTEM_TABLE *St = CoreSystemTable();
  ExpectCrcValid(*St);
  // Taken only after the last install, because an earlier pointer could name an array that has
  // since been outgrown.
  EFI_PHYSICAL_ADDRESS Array = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(St->ConfigurationTable);
  UINTN Size = 0, DescriptorSize = 0, Key = 0;
  UINT32 Version = 0;
  // The first call passes no buffer and learns the size; the second fills a buffer of that size.
  ASSERT_EQ(CoreGetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> Map(Size);
  ASSERT_EQ(CoreGetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key, &DescriptorSize,
                             &Version),
            EFI_SUCCESS);
  BOOLEAN InRuntimeData = FALSE;
  // The step is the reported DescriptorSize, not sizeof, because UEFI allows a descriptor to be
  // larger than the structure the caller was built with.
  for (UINTN Offset = 0; Offset < Size; Offset += DescriptorSize) {
    auto *Descriptor = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data() + Offset);
    // The end is exclusive, so an array at the first page after a region is not counted as inside
    // it.
    if (Array >= Descriptor->PhysicalStart && Array < Descriptor->PhysicalStart + Descriptor->NumberOfPages * kPage) {
      InRuntimeData = Descriptor->Type == EfiRuntimeServicesData;
    }
  }
  EXPECT_TRUE(InRuntimeData);
  // Goes from 299 down to 0: the test in the loop header compares before it decrements, which ends
  // an unsigned index cleanly. The entries point into Guids, so they must be gone before the
  // vector is.
  for (UINTN Index = Guids.size(); Index-- > 0;) {
    ASSERT_EQ(CoreInstallConfigurationTable(&Guids[Index], nullptr), EFI_SUCCESS) << Index;
  }
  EXPECT_NE(FindTable(gEfiHobListGuid), nullptr);
}

TEST_F(TableTest, ServiceTablesCarryValidCrcs) {
  ExpectCrcValid(gCoreBootServices);
  ExpectCrcValid(gCoreRuntimeServices);
  auto *Dxe = static_cast<DXE_SERVICES *>(FindTable(gEfiDxeServicesTableGuid));
  // The published pointer must be the core's own table and not a copy, so that a change to the
  // table is seen by whoever looked it up.
  ASSERT_EQ(Dxe, &gCoreDxeServices);
  EXPECT_EQ(Dxe->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  EXPECT_EQ(Dxe->Hdr.Revision, DXE_SERVICES_REVISION);
  ExpectCrcValid(*Dxe);
}

// Resource descriptors of the list, in list order; the walk must reach the end HOB inside the list's pages.
std::vector<EFI_HOB_RESOURCE_DESCRIPTOR> WalkResources(const VOID *List) {
  std::vector<EFI_HOB_RESOURCE_DESCRIPTOR> Found;
  auto *Handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(List);
  EXPECT_EQ(Handoff->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(Handoff->Version, EFI_HOB_HANDOFF_TABLE_VERSION);
  const VOID *Limit = reinterpret_cast<const VOID *>(Handoff->EfiMemoryTop);
  const VOID *Hob = List;
  while ((Hob = Uefi::GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, Hob, Limit)) != nullptr) {
    Found.push_back(*static_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *>(Hob));
    // The search also considers the HOB it starts from, so without this step it would find the
    // same descriptor for ever.
    Hob = GET_NEXT_HOB(Hob);
  }
  const VOID *End = Uefi::GetNextHob(EFI_HOB_TYPE_END_OF_HOB_LIST, List, Limit);
  EXPECT_NE(End, nullptr);
  EXPECT_EQ(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(End), Handoff->EfiEndOfHobList);
  return Found;
}

TEST_F(TableTest, HobListDescribesRamAndCanBeReplaced) {
  VOID *List = FindTable(gEfiHobListGuid);
  ASSERT_NE(List, nullptr);
  // HOBs are laid out in multiples of 8 bytes, so a start that is aligned keeps every following
  // header aligned.
  EXPECT_EQ(reinterpret_cast<UINTN>(List) % 8, 0u);
  std::vector<EFI_HOB_RESOURCE_DESCRIPTOR> Ram = WalkResources(List);
  ASSERT_EQ(Ram.size(), 1u);
  EXPECT_EQ(Ram[0].ResourceType, EFI_RESOURCE_SYSTEM_MEMORY);
  EXPECT_EQ(Ram[0].PhysicalStart, RamBase);
  EXPECT_EQ(Ram[0].ResourceLength, kRamSize);
  // Comparing the masked value with the whole mask demands all four bits, while still allowing
  // others to be set.
  const UINT32 Wanted = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                        EFI_RESOURCE_ATTRIBUTE_TESTED | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;
  EXPECT_EQ(Ram[0].ResourceAttribute & Wanted, Wanted);

  // The list's own pages are boot-services data, and its allocation HOB says so.
  auto *Allocation =
      static_cast<EFI_HOB_MEMORY_ALLOCATION *>(Uefi::GetNextHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, List));
  ASSERT_NE(Allocation, nullptr);
  EXPECT_EQ(Allocation->AllocDescriptor.MemoryBaseAddress, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(List));
  EXPECT_EQ(Allocation->AllocDescriptor.MemoryType, EfiBootServicesData);

  // The order is deliberately not that of the addresses, and 0x1000 to 0x2000 touches 0x2000 to
  // 0x3000 with the same type and attributes. Three descriptors in the given order therefore show
  // that the core neither sorts nor merges them.
  const CORE_RESOURCE Resources[] = {
      {EFI_RESOURCE_SYSTEM_MEMORY, EFI_RESOURCE_ATTRIBUTE_PRESENT, 0x2000, 0x1000},
      {EFI_RESOURCE_MEMORY_MAPPED_IO, EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE, 0x09000000, 0x1000},
      {EFI_RESOURCE_SYSTEM_MEMORY, EFI_RESOURCE_ATTRIBUTE_PRESENT, 0x1000, 0x1000},
  };
  ASSERT_EQ(CoreSetResourceHobs(Resources, ARRAY_SIZE(Resources)), EFI_SUCCESS);
  VOID *Replaced = FindTable(gEfiHobListGuid);
  ASSERT_NE(Replaced, nullptr);
  // The new list takes over the entry of the old one; a second entry would leave readers to find
  // either.
  EXPECT_EQ(CountTables(gEfiHobListGuid), 1u);
  std::vector<EFI_HOB_RESOURCE_DESCRIPTOR> Found = WalkResources(Replaced);
  ASSERT_EQ(Found.size(), ARRAY_SIZE(Resources));
  for (UINTN Index = 0; Index < Found.size(); Index++) {
    EXPECT_EQ(Found[Index].ResourceType, Resources[Index].ResourceType) << Index;
    EXPECT_EQ(Found[Index].ResourceAttribute, Resources[Index].ResourceAttribute) << Index;
    EXPECT_EQ(Found[Index].PhysicalStart, Resources[Index].PhysicalStart) << Index;
    EXPECT_EQ(Found[Index].ResourceLength, Resources[Index].ResourceLength) << Index;
  }
  ExpectCrcValid(*CoreSystemTable());

  // Null with a count of 0 is a valid empty set. The list is still published, with its handoff and
  // end HOBs, which WalkResources checks.
  ASSERT_EQ(CoreSetResourceHobs(nullptr, 0), EFI_SUCCESS);
  EXPECT_TRUE(WalkResources(FindTable(gEfiHobListGuid)).empty());
  VOID *Kept = FindTable(gEfiHobListGuid);
  // Null with a count of 1 is refused, and the list published before stays in place at the same
  // address.
  EXPECT_EQ(CoreSetResourceHobs(nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindTable(gEfiHobListGuid), Kept);
}

TEST_F(ClockTest, SetTimeValidatesEveryField) {
  struct CASE {
    const char *Name;
    EFI_TIME Time;
    EFI_STATUS Status;
  };
  // This marker lies outside the range from -1440 to 1440, so the check has to accept it
  // separately from the range.
  const INT16 Unspecified = EFI_UNSPECIFIED_TIMEZONE;
  // The values run year, month, day, hour, minute, second, padding, nanosecond, time zone,
  // daylight, padding. Each refused row has one wrong field, mostly a single step past its limit,
  // so no other check can account for the refusal. 2000 is a leap year because 400 divides it;
  // 2100 is not, being divisible by 100 but not by 400.
  const CASE Cases[] = {
      {"ordinary", {2024, 5, 17, 12, 30, 0, 0, 0, Unspecified, 0, 0}, EFI_SUCCESS},
      {"earliest", {1900, 1, 1, 0, 0, 0, 0, 0, -1440, 0, 0}, EFI_SUCCESS},
      {"latest", {9999, 12, 31, 23, 59, 59, 0, 999999999, 1440, EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT, 0},
       EFI_SUCCESS},
      {"leap day", {2024, 2, 29, 0, 0, 0, 0, 0, 60, 0, 0}, EFI_SUCCESS},
      {"leap day of 2000", {2000, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_SUCCESS},
      {"year 1899", {1899, 12, 31, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"year 10000", {10000, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"month 0", {2024, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"month 13", {2024, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"day 0", {2024, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"April 31", {2024, 4, 31, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"February 29 of 2023", {2023, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"February 29 of 2100", {2100, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"hour 24", {2024, 1, 1, 24, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"minute 60", {2024, 1, 1, 0, 60, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"second 60", {2024, 1, 1, 0, 0, 60, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"a whole second of nanoseconds", {2024, 1, 1, 0, 0, 0, 0, 1000000000, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"time zone -1441", {2024, 1, 1, 0, 0, 0, 0, 0, -1441, 0, 0}, EFI_INVALID_PARAMETER},
      {"time zone 1441", {2024, 1, 1, 0, 0, 0, 0, 0, 1441, 0, 0}, EFI_INVALID_PARAMETER},
      {"unknown daylight bit", {2024, 1, 1, 0, 0, 0, 0, 0, 0, 0x04, 0}, EFI_INVALID_PARAMETER},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The clock carries over from row to row, so what a refused row must leave alone is the state
    // right before its call, not the one from SetUp.
    EFI_TIME Before = gClock;
    UINTN Calls = gSetTimeCalls;
    EFI_TIME Time = Case.Time;
    EXPECT_EQ(CoreSetTime(&Time), Case.Status);
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(gSetTimeCalls, Calls + 1);
      // A byte comparison works because EFI_TIME names its padding fields and has no hidden gaps;
      // it therefore covers the padding too.
      EXPECT_EQ(std::memcmp(&gClock, &Case.Time, sizeof(EFI_TIME)), 0);
    } else {
      EXPECT_EQ(gSetTimeCalls, Calls) << "the clock is not touched";
      EXPECT_EQ(std::memcmp(&gClock, &Before, sizeof(EFI_TIME)), 0);
    }
  }
  EXPECT_EQ(CoreSetTime(nullptr), EFI_INVALID_PARAMETER);

  EFI_TIME Now = {};
  EFI_TIME_CAPABILITIES Capabilities = {};
  ASSERT_EQ(CoreGetTime(&Now, &Capabilities), EFI_SUCCESS);
  // The clock still holds the last accepted row, the leap day of 2000, because the refused rows
  // after it never reached the board.
  EXPECT_EQ(std::memcmp(&Now, &gClock, sizeof(EFI_TIME)), 0);
  EXPECT_EQ(Capabilities.Resolution, 1u);
  // The unit is a millionth of a part per million, so 50000000 stands for 50 parts per million.
  // Resolution is in counts per second.
  EXPECT_EQ(Capabilities.Accuracy, 50000000u);
  EXPECT_EQ(Capabilities.SetsToZero, FALSE);
  // The capabilities are optional, the time is not.
  EXPECT_EQ(CoreGetTime(&Now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CoreGetTime(nullptr, &Capabilities), EFI_INVALID_PARAMETER);
}

TEST_F(ClockTest, NoClockMeansUnsupported) {
  // The hooks are cleared before Restart so that the core initializes against a board without a
  // clock. Both services must then answer with a status instead of calling through null.
  Board.GetTime = nullptr;
  Board.SetTime = nullptr;
  Restart();
  EFI_TIME Time = gClock;
  EFI_TIME_CAPABILITIES Capabilities = {};
  EXPECT_EQ(CoreGetTime(&Time, &Capabilities), EFI_UNSUPPORTED);
  EXPECT_EQ(CoreSetTime(&Time), EFI_UNSUPPORTED);
}

// The 64-bit count has a low half that each plain call advances and a high half that the high call
// advances. The reset part then checks that the core's record, the board's record and the event
// agree.
TEST_F(TableTest, MonotonicCountAndReset) {
  UINT64 First = 0, Second = 0, Third = 0;
  ASSERT_EQ(CoreGetNextMonotonicCount(&First), EFI_SUCCESS);
  ASSERT_EQ(CoreGetNextMonotonicCount(&Second), EFI_SUCCESS);
  EXPECT_EQ(Second, First + 1);
  UINT32 High = 0, NextHigh = 0;
  ASSERT_EQ(CoreGetNextHighMonotonicCount(&High), EFI_SUCCESS);
  // The high call returns the value after its increment. If Second is 0x100000005, High is 2 and
  // NextHigh is 3.
  EXPECT_EQ(High, UINT32(Second >> 32) + 1);
  ASSERT_EQ(CoreGetNextHighMonotonicCount(&NextHigh), EFI_SUCCESS);
  EXPECT_EQ(NextHigh, High + 1);
  ASSERT_EQ(CoreGetNextMonotonicCount(&Third), EFI_SUCCESS);
  EXPECT_EQ(Third >> 32, NextHigh);
  // Raising the high half leaves the low half running on: in the same example Third is
  // 0x300000006.
  EXPECT_EQ(UINT32(Third), UINT32(Second) + 1);
  EXPECT_EQ(CoreGetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreGetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);

  // Before any reset there is nothing to report, and both output pointers may be null.
  EXPECT_FALSE(CoreLastReset(nullptr, nullptr));
  gSignals = 0;
  EFI_EVENT Watch = nullptr;
  ASSERT_EQ(CoreCreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, nullptr, &gEfiEventResetSystemGuid,
                              &Watch),
            EFI_SUCCESS);
  CoreResetSystem(EfiResetWarm, EFI_ABORTED, 0, nullptr);
  // The starting values differ from the ones expected below, so an output that was never written
  // fails the comparison. Reaching this line at all relies on the hosted reset returning to its
  // caller.
  EFI_RESET_TYPE Type = EfiResetCold;
  EFI_STATUS Status = EFI_SUCCESS;
  ASSERT_TRUE(CoreLastReset(&Type, &Status));
  EXPECT_EQ(Type, EfiResetWarm);
  EXPECT_EQ(Status, EFI_ABORTED);
  EXPECT_TRUE(HostedLastReset(&Type, &Status)) << "the board is asked after the core recorded it";
  EXPECT_EQ(Type, EfiResetWarm);
  EXPECT_EQ(gSignals, 1u);
}

// The GCD map as a vector, checked to cover the space without gaps.
std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> SpaceMap() {
  UINTN Count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Map = nullptr;
  EXPECT_EQ(gCoreDxeServices.GetMemorySpaceMap(&Count, &Map), EFI_SUCCESS);
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Result(Map, Map + Count);
  EXPECT_EQ(CoreFreePool(Map), EFI_SUCCESS);
  UINT64 Next = 0;
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &Descriptor : Result) {
    EXPECT_EQ(Descriptor.BaseAddress, Next);
    Next = Descriptor.BaseAddress + Descriptor.Length;
  }
  return Result;
}

// Returns the whole descriptor that covers the address, so its base and length can reach beyond
// the address asked for.
EFI_GCD_MEMORY_SPACE_DESCRIPTOR SpaceAt(EFI_PHYSICAL_ADDRESS Address) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor = {};
  EXPECT_EQ(gCoreDxeServices.GetMemorySpaceDescriptor(Address, &Descriptor), EFI_SUCCESS);
  return Descriptor;
}

// Runs through ownership of RAM, then the life of a device window, then memory added at run time.
// Each part undoes or builds on the state before it, so the order of the calls matters.
TEST_F(TableTest, MemorySpaceFollowsTheMemoryMap) {
  DXE_SERVICES &Ds = gCoreDxeServices;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Map = SpaceMap();
  ASSERT_FALSE(Map.empty());
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Ram = SpaceAt(RamBase);
  EXPECT_EQ(Ram.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(Ram.BaseAddress, RamBase);
  EXPECT_EQ(Ram.ImageHandle, CoreFirmwareImageHandle()) << "RAM belongs to the memory services";
  EXPECT_NE(Ram.Capabilities & EFI_MEMORY_WB, 0u);
  EXPECT_EQ(SpaceAt(0).GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Out = {};
  EXPECT_EQ(Ds.GetMemorySpaceDescriptor(1ull << 60, &Out), EFI_NOT_FOUND);
  EXPECT_EQ(Ds.GetMemorySpaceDescriptor(RamBase, nullptr), EFI_INVALID_PARAMETER);

  // What the memory services own cannot be taken away or handed out again.
  EXPECT_EQ(Ds.RemoveMemorySpace(RamBase, kPage), EFI_ACCESS_DENIED);
  // The two refusals differ: removal is denied because the range has an owner, while freeing does
  // not find it as an allocation made through this service.
  EXPECT_EQ(Ds.FreeMemorySpace(RamBase, kPage), EFI_NOT_FOUND);
  EXPECT_EQ(Ds.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, RamBase, kPage, EFI_MEMORY_UC), EFI_ACCESS_DENIED);

  // A device window: added, allocated from the top, freed, removed.
  const EFI_PHYSICAL_ADDRESS Window = 0x10000000;
  ASSERT_EQ(Ds.AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, Window, 16 * kPage, EFI_MEMORY_UC | EFI_MEMORY_WC),
            EFI_SUCCESS);
  EXPECT_EQ(SpaceAt(Window).Length, 16 * kPage);
  // A device window has no owner until part of it is allocated, unlike system memory.
  EXPECT_EQ(SpaceAt(Window).ImageHandle, nullptr);
  EFI_PHYSICAL_ADDRESS Bar = 0;
  EFI_HANDLE Owner = CoreFirmwareImageHandle();
  // The alignment is given as a power of two: 14 means 16 KiB, or 4 pages. Two pages fit highest
  // at page 14 of 16, which rounds down to page 12, so Bar is 0x1000C000 and pages 14 and 15 stay
  // free.
  ASSERT_EQ(Ds.AllocateMemorySpace(EfiGcdAllocateAnySearchTopDown, EfiGcdMemoryTypeMemoryMappedIo, 14, 2 * kPage,
                                   &Bar, Owner, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Bar, Window + 12 * kPage) << "highest 16 KiB-aligned fit";
  EFI_PHYSICAL_ADDRESS Low = 0;
  ASSERT_EQ(Ds.AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 0, kPage, &Low,
                                   Owner, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Low, Window);
  EFI_PHYSICAL_ADDRESS Taken = Bar;
  // Bar is already allocated, so a request for exactly that address finds no free range there.
  EXPECT_EQ(Ds.AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, kPage, &Taken, Owner,
                                   nullptr),
            EFI_NOT_FOUND);
  // Free pages exist, so only the null image handle can cause this refusal: an allocation needs an
  // owner.
  EXPECT_EQ(Ds.AllocateMemorySpace(EfiGcdAllocateAnySearchTopDown, EfiGcdMemoryTypeMemoryMappedIo, 0, kPage, &Taken,
                                   nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  // Attributes must be among the capabilities, and the window was added with UC and WC only.
  EXPECT_EQ(Ds.SetMemorySpaceAttributes(Bar, 2 * kPage, EFI_MEMORY_WB), EFI_UNSUPPORTED);
  ASSERT_EQ(Ds.SetMemorySpaceAttributes(Bar, 2 * kPage, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(SpaceAt(Bar).Attributes, EFI_MEMORY_UC);
  EXPECT_EQ(Ds.SetMemorySpaceCapabilities(Bar, 2 * kPage, EFI_MEMORY_WC), EFI_UNSUPPORTED)
      << "capabilities must keep the attributes in force";
  // One allocated part is enough to keep the whole window from being removed, so both allocations
  // have to be freed first.
  EXPECT_EQ(Ds.RemoveMemorySpace(Window, 16 * kPage), EFI_ACCESS_DENIED);
  ASSERT_EQ(Ds.FreeMemorySpace(Bar, 2 * kPage), EFI_SUCCESS);
  ASSERT_EQ(Ds.FreeMemorySpace(Low, kPage), EFI_SUCCESS);
  EXPECT_EQ(Ds.FreeMemorySpace(Low, kPage), EFI_NOT_FOUND);
  // The window goes in one call although the allocations and the attribute change had split it
  // into several descriptors.
  ASSERT_EQ(Ds.RemoveMemorySpace(Window, 16 * kPage), EFI_SUCCESS);
  EXPECT_EQ(SpaceAt(Window).GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(Ds.RemoveMemorySpace(Window, kPage), EFI_NOT_FOUND);

  // System memory added here is memory the page allocator hands out.
  const EFI_PHYSICAL_ADDRESS Bank = 0x0000200000000000ull;
  ASSERT_EQ(Ds.AddMemorySpace(EfiGcdMemoryTypeSystemMemory, Bank, 4 * kPage, EFI_MEMORY_WB | EFI_MEMORY_UC),
            EFI_SUCCESS);
  // Added RAM belongs to the memory services straight away, which is why the next step can get a
  // page from the page allocator.
  EXPECT_EQ(SpaceAt(Bank).ImageHandle, CoreFirmwareImageHandle());
  EFI_PHYSICAL_ADDRESS InBank = Bank;
  ASSERT_EQ(CoreAllocatePages(AllocateAddress, EfiLoaderData, 1, &InBank), EFI_SUCCESS);
  // Its capabilities change in the memory map as well.
  ASSERT_EQ(Ds.SetMemorySpaceCapabilities(Bank, 4 * kPage, EFI_MEMORY_WB | EFI_MEMORY_UC | EFI_MEMORY_XP),
            EFI_SUCCESS);
  // The new capabilities replace the old ones over the allocated page and the free pages alike.
  EXPECT_EQ(SpaceAt(Bank).Capabilities, EFI_MEMORY_WB | EFI_MEMORY_UC | EFI_MEMORY_XP);
  UINTN Size = 0, DescriptorSize = 0, Key = 0;
  UINT32 Version = 0;
  ASSERT_EQ(CoreGetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> Memory(Size);
  ASSERT_EQ(CoreGetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Memory.data()), &Key,
                             &DescriptorSize, &Version),
            EFI_SUCCESS);
  UINTN BankDescriptors = 0;
  for (UINTN Offset = 0; Offset < Size; Offset += DescriptorSize) {
    auto *Descriptor = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Memory.data() + Offset);
    if (Descriptor->PhysicalStart >= Bank && Descriptor->PhysicalStart < Bank + 4 * kPage) {
      BankDescriptors++;
      EXPECT_EQ(Descriptor->Attribute, EFI_MEMORY_WB | EFI_MEMORY_UC | EFI_MEMORY_XP);
    }
  }
  // The page allocated above is loader data and the other three are free, so the 4 pages appear as
  // two descriptors. Both must carry the new attributes.
  EXPECT_EQ(BankDescriptors, 2u);

  // No I/O space on these boards; bad arguments.
  EFI_GCD_IO_SPACE_DESCRIPTOR Io = {};
  EXPECT_EQ(Ds.AddIoSpace(EfiGcdIoTypeIo, 0, 0x100), EFI_UNSUPPORTED);
  EXPECT_EQ(Ds.GetIoSpaceDescriptor(0, &Io), EFI_UNSUPPORTED);
  // The window has been removed by now, so the range is free and the refusals come from the type
  // and from the zero length.
  EXPECT_EQ(Ds.AddMemorySpace(EfiGcdMemoryTypeNonExistent, Window, kPage, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ds.AddMemorySpace(EfiGcdMemoryTypeReserved, Window, 0, 0), EFI_INVALID_PARAMETER);
  // The same address that the lookup above did not find lies outside the space, so nothing can be
  // added there.
  EXPECT_EQ(Ds.AddMemorySpace(EfiGcdMemoryTypeReserved, 1ull << 60, kPage, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(Ds.GetMemorySpaceMap(nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Called for its checks alone: after all the splitting and removing, the map must still be free
  // of gaps.
  SpaceMap();
}

TEST_F(TableTest, DispatchStartsScheduledDriversInOrderUntilNoneIsLeft) {
  DXE_SERVICES *Ds = static_cast<DXE_SERVICES *>(FindTable(gEfiDxeServicesTableGuid));
  ASSERT_NE(Ds, nullptr);
  EXPECT_EQ(Ds->Dispatch(), EFI_NOT_FOUND);

  std::vector<char> Order;
  EFI_STATUS Nested = EFI_SUCCESS;
  // Loaded first because the driver below names its handle. Loading does not schedule it, so it
  // runs only once that driver asks for it.
  EFI_HANDLE Late = LoadImageOf(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    Order.push_back('C');
    return EFI_SUCCESS;
  });
  EFI_HANDLE First = LoadImageOf(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    Order.push_back('A');
    // Scheduled from inside the dispatch: it runs in this same pass.
    EXPECT_EQ(CoreScheduleDriver(Late), EFI_SUCCESS);
    return EFI_SUCCESS;
  });
  EFI_HANDLE Second = LoadImageOf(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    Order.push_back('B');
    // A driver that calls Dispatch from its entry point is told that one is under way, so the
    // outer pass keeps control of the order. Nested starts as success to show that it was
    // overwritten.
    Nested = Ds->Dispatch();
    return EFI_SUCCESS;
  });
  EFI_HANDLE Gone = LoadImageOf(EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    Order.push_back('X');
    return EFI_SUCCESS;
  });
  // The queue starts as First, Gone, Second. First records A and puts Late at the end, Gone is no
  // longer there, Second records B, and Late records C, which gives ABC.
  ASSERT_EQ(CoreScheduleDriver(First), EFI_SUCCESS);
  ASSERT_EQ(CoreScheduleDriver(Gone), EFI_SUCCESS);
  ASSERT_EQ(CoreScheduleDriver(Second), EFI_SUCCESS);
  // A driver still waiting for its turn cannot be queued twice.
  EXPECT_EQ(CoreScheduleDriver(First), EFI_ALREADY_STARTED);
  ASSERT_EQ(Bs->UnloadImage(Gone), EFI_SUCCESS) << "unloaded before its turn";

  EXPECT_EQ(Ds->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(std::string(Order.begin(), Order.end()), "ABC");
  EXPECT_EQ(Nested, EFI_ALREADY_STARTED);
  // The earlier pass emptied the queue, and drivers that have run are not started again.
  EXPECT_EQ(Ds->Dispatch(), EFI_NOT_FOUND);

  // The address of a plain variable stands for a handle the core never made. The firmware's own
  // image below is a real handle, but not one that can be scheduled.
  UINT64 NotAnImage = 0;
  EXPECT_EQ(CoreScheduleDriver(&NotAnImage), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreScheduleDriver(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreScheduleDriver(FirmwareImage), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ds->Schedule(nullptr, &kVendorGuid), EFI_NOT_FOUND);
  EXPECT_EQ(Ds->Trust(nullptr, &kVendorGuid), EFI_NOT_FOUND);
  EFI_HANDLE Volume = nullptr;
  EXPECT_EQ(Ds->ProcessFirmwareVolume(nullptr, 0, &Volume), EFI_UNSUPPORTED);
}

} // namespace
