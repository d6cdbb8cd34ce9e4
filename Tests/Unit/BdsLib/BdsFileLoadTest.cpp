// Reading a file through each device kind: file systems, firmware volumes, memory ranges and network boot, with
// the caller's allocation types, and the answers for paths nobody can read.
#include "BdsFileFixture.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstring>

namespace {

// Runs tables of device paths through the boot file loader and compares status, placement and
// contents. Nearly every test first puts its devices on the fixture's core, builds a path from
// text or from a handle, and hands it to LoadAndCheck with an allocation type and a base address
// that is both input and output. The rows of a table share one core, so whatever a row holds or
// leaves running is still there for the next row. Only the argument checks call the library
// directly, since they need null pointers and a damaged path.
class BdsFileLoadTest : public BdsFileFixture {};

// Serves as an AllocateMaxAddress limit that no page can meet: local loads then fall back to any
// address, while network boot reports the failure.
constexpr EFI_PHYSICAL_ADDRESS BELOW_RAM = 0x100000; // nothing lies below this in the hosted RAM

// A file of Size bytes that no other test file equals.
BYTES Pattern(UINTN Size, UINT8 Seed) {
  BYTES Data(Size);
  for (UINTN Index = 0; Index < Size; Index++) {
    Data[Index] = static_cast<UINT8>(Seed + Index * 7 + (Index >> 8));
  }
  return Data;
}

enum class SOURCE { FileSystem, FirmwareVolume, Memory };

// Where tells the loop how to prepare the base address before the load and which check on the
// returned address applies; Type alone cannot, since two rows share AllocateMaxAddress and two
// share AllocateAddress.
struct ALLOCATION_CASE {
  const char *Name;
  EFI_ALLOCATE_TYPE Type;
  enum { Anywhere, GenerousLimit, LimitBelowRam, FreeAddress, TakenAddress } Where;
  EFI_STATUS Expected;
};

// Loads 1 to 3 share the allocation: only a lack of room under a limit falls back to anywhere; a taken address
// reaches the caller as the firmware reported it.
TEST_F(BdsFileLoadTest, EachLocalKindAllocatesAsTheCallerAsked) {
  const ALLOCATION_CASE Cases[] = {
      {"any pages ignore the base", AllocateAnyPages, ALLOCATION_CASE::Anywhere, EFI_SUCCESS},
      {"a limit above the pages", AllocateMaxAddress, ALLOCATION_CASE::GenerousLimit, EFI_SUCCESS},
      {"a limit below all RAM falls back", AllocateMaxAddress, ALLOCATION_CASE::LimitBelowRam, EFI_SUCCESS},
      {"a free address is used exactly", AllocateAddress, ALLOCATION_CASE::FreeAddress, EFI_SUCCESS},
      {"a taken address is refused", AllocateAddress, ALLOCATION_CASE::TakenAddress, EFI_NOT_FOUND},
  };
  // 12411 bytes, so the load needs four pages and the last one is only partly filled; this catches
  // a size rounded down to three pages.
  const BYTES Kernel = Pattern(3 * EFI_PAGE_SIZE + 123, 0x11);
  EFI_HANDLE Volume = AddVolume({{u"kernel", Kernel}});
  AddFirmwareVolume(u"VenHw(0D4A7C35-2B9E-4F16-8A03-6E51C2B7D940)",
                    {{"8C1E2F3A-4B5D-4E6F-9A0B-1C2D3E4F5A6B", {Kernel, {}}}});
  // The memory range source needs real pages holding the file. They stay allocated for the whole
  // test, so no load can be placed on top of its own source.
  EFI_PHYSICAL_ADDRESS Source = TestPages(EFI_SIZE_TO_PAGES(Kernel.size()));
  std::memcpy(reinterpret_cast<VOID *>(static_cast<UINTN>(Source)), Kernel.data(), Kernel.size());
  char MemoryText[128];
  // The end address is exclusive: start plus size, one past the last byte, so end minus start
  // gives exactly the 12411 bytes.
  std::snprintf(MemoryText, sizeof(MemoryText), "MemoryMapped(0xB,0x%llX,0x%llX)",
                static_cast<unsigned long long>(Source), static_cast<unsigned long long>(Source + Kernel.size()));

  BYTES FilePath = PathOf(Volume, u"\\kernel");
  BYTES VolumePath =
      PathBytes(u"VenHw(0D4A7C35-2B9E-4F16-8A03-6E51C2B7D940)/FvFile(8C1E2F3A-4B5D-4E6F-9A0B-1C2D3E4F5A6B)");
  BYTES MemoryPath = PathBytes(HostedUtf8ToUcs2(MemoryText));
  // Pointers rather than copies, because AsPath needs a modifiable vector and returns a pointer
  // into its storage.
  const std::pair<const char *, BYTES *> Sources[] = {
      {"file system", &FilePath}, {"firmware volume", &VolumePath}, {"memory range", &MemoryPath}};

  for (const auto &[SourceName, Path] : Sources) {
    // Fifteen loads run on the same core, so each case has to return its pages or a later one
    // would meet a different memory map.
    for (const ALLOCATION_CASE &Case : Cases) {
      SCOPED_TRACE(std::string(SourceName) + ": " + Case.Name);
      EFI_PHYSICAL_ADDRESS Held = 0;
      EFI_PHYSICAL_ADDRESS Base = 0;
      switch (Case.Where) {
      case ALLOCATION_CASE::Anywhere:
        Base = 0x1234; // not even page aligned: must not matter
        break;
      case ALLOCATION_CASE::GenerousLimit:
        // The limit is the last usable byte, hence the minus one: 0x40000000 plus 48 MB gives
        // 0x42FFFFFF.
        Base = 0x40000000ull + 48 * SIZE_1MB - 1;
        break;
      case ALLOCATION_CASE::LimitBelowRam:
        Base = BELOW_RAM;
        break;
      case ALLOCATION_CASE::FreeAddress:
        // Allocating and freeing at once is how the test learns an address that is free right now.
        // Eight pages leave room for the four that the load needs.
        Base = TestPages(8);
        ASSERT_EQ(Bs->FreePages(Base, 8), EFI_SUCCESS);
        break;
      case ALLOCATION_CASE::TakenAddress:
        // These pages stay allocated during the load, which is what makes the address taken.
        Held = TestPages(8);
        Base = Held;
        break;
      }
      // The load may overwrite Base, so the requested value is kept for the comparisons below.
      EFI_PHYSICAL_ADDRESS Asked = Base;
      // An assertion rather than an expectation, because the address checks that follow mean
      // nothing if the status is wrong.
      ASSERT_EQ(LoadAndCheck(AsPath(*Path), Case.Type, &Base, Kernel), Case.Expected);
      if (Case.Where == ALLOCATION_CASE::FreeAddress) {
        EXPECT_EQ(Base, Asked);
      } else if (Case.Where == ALLOCATION_CASE::GenerousLimit) {
        // Checks the last byte of the last page, not just the start. Four pages span 0x4000 bytes,
        // so the highest base that passes is 0x42FFC000, which ends exactly at 0x42FFFFFF.
        EXPECT_LE(Base + EFI_PAGES_TO_SIZE(EFI_SIZE_TO_PAGES(Kernel.size())) - 1, Asked);
      } else if (Case.Where == ALLOCATION_CASE::LimitBelowRam) {
        // An address above the limit proves that the fallback took place, as the status is the
        // same success as for a limit that was met.
        EXPECT_GT(Base, BELOW_RAM);
      } else if (Case.Where == ALLOCATION_CASE::TakenAddress) {
        EXPECT_EQ(Base, Asked) << "a failed load changed the base address";
        // Given back here so that the next source starts with the same free memory.
        EXPECT_EQ(Bs->FreePages(Held, 8), EFI_SUCCESS);
      }
    }
  }
}

TEST_F(BdsFileLoadTest, FileSystemLoadLetsGoOfTheVolume) {
  const BYTES Kernel = Pattern(5000, 0x21);
  EFI_HANDLE Volume = AddVolume({{u"kernel", Kernel}, {u"empty", {}}});
  struct CASE {
    const char16_t *Name;
    EFI_STATUS Expected;
  } Cases[] = {
      {u"\\kernel", EFI_SUCCESS},
      {u"\\missing", EFI_NOT_FOUND},
      {u"\\empty", EFI_INVALID_PARAMETER}, // nothing to place in pages
  };
  // The failing rows matter as much as the good one: the volume has to be closed again when the
  // file is missing or empty, not only after a complete read.
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(HostedUcs2ToUtf8(Case.Name));
    BYTES Path = PathOf(Volume, Case.Name);
    EFI_PHYSICAL_ADDRESS Base = 0;
    EXPECT_EQ(LoadAndCheck(AsPath(Path), AllocateAnyPages, &Base, Kernel), Case.Expected);
    // Opened by driver for the load only: nobody holds the volume afterwards.
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    // The core returns one entry per recorded open in a pool buffer that the caller must free.
    ASSERT_EQ(Bs->OpenProtocolInformation(Volume, &gEfiSimpleFileSystemProtocolGuid, &Entries, &Count), EFI_SUCCESS);
    for (UINTN Index = 0; Index < Count; Index++) {
      // Attributes is a set of flags, so only the driver bit is tested; entries left by other
      // kinds of open are acceptable.
      EXPECT_EQ(Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER, 0u);
    }
    if (Entries != nullptr) {
      FreePool(Entries);
    }
  }
}

// The section, its enclosing file and the raw files differ in size and seed, so returning the
// wrong one cannot pass the content check.
TEST_F(BdsFileLoadTest, FirmwareVolumeLoadsThePe32SectionOrTheWholeFile) {
  const BYTES Section = Pattern(2 * EFI_PAGE_SIZE + 9, 0x31);
  const BYTES Image = Pattern(3 * EFI_PAGE_SIZE, 0x41);
  const BYTES Raw = Pattern(777, 0x51);
  const BYTES Second = Pattern(1500, 0x61);
  // The first file carries a PE32 section that must win over the whole file; the second has an
  // empty one, which stands for no section and makes the whole file the result.
  AddFirmwareVolume(u"VenHw(1F3B5D7E-9A0C-4B2D-8E4F-6A7B8C9D0E01)",
                    {{"A0000000-0000-4000-8000-000000000001", {Image, Section}},
                     {"A0000000-0000-4000-8000-000000000002", {Raw, {}}}});
  AddFirmwareVolume(u"VenHw(1F3B5D7E-9A0C-4B2D-8E4F-6A7B8C9D0E02)",
                    {{"A0000000-0000-4000-8000-000000000003", {Second, {}}}});
  // The third row names the first volume although its file is only in the second, so the device
  // nodes before the file name do not confine the search. The last row's expected contents play no
  // part, as its load fails.
  struct CASE {
    const char *What;
    const char16_t *Path;
    const BYTES *Expected;
    EFI_STATUS Status;
  } Cases[] = {
      {"PE32 section alone",
       u"VenHw(1F3B5D7E-9A0C-4B2D-8E4F-6A7B8C9D0E01)/FvFile(A0000000-0000-4000-8000-000000000001)", &Section,
       EFI_SUCCESS},
      {"whole file without a section",
       u"VenHw(1F3B5D7E-9A0C-4B2D-8E4F-6A7B8C9D0E01)/FvFile(A0000000-0000-4000-8000-000000000002)", &Raw, EFI_SUCCESS},
      {"file in a later volume",
       u"VenHw(1F3B5D7E-9A0C-4B2D-8E4F-6A7B8C9D0E01)/FvFile(A0000000-0000-4000-8000-000000000003)", &Second,
       EFI_SUCCESS},
      {"file name alone", u"FvFile(A0000000-0000-4000-8000-000000000002)", &Raw, EFI_SUCCESS},
      {"file in no volume", u"FvFile(A0000000-0000-4000-8000-0000000000FF)", &Raw, EFI_NOT_FOUND},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    BYTES Path = PathBytes(Case.Path);
    EFI_PHYSICAL_ADDRESS Base = 0;
    EXPECT_EQ(LoadAndCheck(AsPath(Path), AllocateAnyPages, &Base, *Case.Expected), Case.Status);
  }
}

// Having no firmware volume at all gives the same answer as having volumes that lack the file.
TEST_F(BdsFileLoadTest, FirmwareVolumeLoadWithoutAnyVolumeIsNotFound) {
  BYTES Path = PathBytes(u"FvFile(A0000000-0000-4000-8000-000000000001)");
  EFI_PHYSICAL_ADDRESS Base = 0;
  EXPECT_EQ(LoadAndCheck(AsPath(Path), AllocateAnyPages, &Base, {}), EFI_NOT_FOUND);
}

TEST_F(BdsFileLoadTest, MemoryRangeIsCopiedFromItsStart) {
  const BYTES Data = Pattern(2 * EFI_PAGE_SIZE + 5, 0x71);
  EFI_PHYSICAL_ADDRESS Source = TestPages(3);
  std::memcpy(reinterpret_cast<VOID *>(static_cast<UINTN>(Source)), Data.data(), Data.size());
  // This handle has a device path and no interfaces; it lets the prefix in the second row match a
  // real device, with the memory range as what remains.
  AddHandle(u"VenHw(2C4E6A8B-0D1F-4A3B-9C5D-7E8F90A1B2C3)", {});
  // Both bad ranges must be refused before a length is computed: with end 16 below start, the
  // unsigned difference would wrap to 0xFFFFFFFFFFFFFFF0.
  struct CASE {
    const char *What;
    const char *Format;
    UINT64 Start, End;
    EFI_STATUS Status;
  } Cases[] = {
      {"whole path is the range", "MemoryMapped(0xB,0x%llX,0x%llX)", Source, Source + Data.size(), EFI_SUCCESS},
      {"range after a device", "VenHw(2C4E6A8B-0D1F-4A3B-9C5D-7E8F90A1B2C3)/MemoryMapped(0xB,0x%llX,0x%llX)", Source,
       Source + Data.size(), EFI_SUCCESS},
      {"end equals start", "MemoryMapped(0xB,0x%llX,0x%llX)", Source, Source, EFI_INVALID_PARAMETER},
      {"end below start", "MemoryMapped(0xB,0x%llX,0x%llX)", Source + 16, Source, EFI_INVALID_PARAMETER},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    char Text[160];
    std::snprintf(Text, sizeof(Text), Case.Format, static_cast<unsigned long long>(Case.Start),
                  static_cast<unsigned long long>(Case.End));
    BYTES Path = PathBytes(HostedUtf8ToUcs2(Text));
    EFI_PHYSICAL_ADDRESS Base = 0;
    EXPECT_EQ(LoadAndCheck(AsPath(Path), AllocateAnyPages, &Base, Data), Case.Status);
  }
}

// The status of a failed stop reaches the caller unchanged, and a limit without room is final
// here, unlike for the three local kinds.
TEST_F(BdsFileLoadTest, NetworkBootStopsABaseCodeLeftRunning) {
  const BYTES Image = Pattern(4 * EFI_PAGE_SIZE + 1, 0x81);
  struct CASE {
    const char *What;
    BOOLEAN Started;
    BOOLEAN StopFails;
    BOOLEAN OtherDeviceFirst; // another network device's base code was installed earlier
    EFI_ALLOCATE_TYPE Type;
    EFI_PHYSICAL_ADDRESS Base;
    EFI_STATUS Status;
  } Cases[] = {
      {"idle base code", FALSE, FALSE, FALSE, AllocateAnyPages, 0, EFI_SUCCESS},
      {"base code left running", TRUE, FALSE, FALSE, AllocateAnyPages, 0, EFI_SUCCESS},
      {"running on this device, another one first", TRUE, FALSE, TRUE, AllocateAnyPages, 0, EFI_SUCCESS},
      {"base code that cannot be stopped", TRUE, TRUE, FALSE, AllocateAnyPages, 0, EFI_ALREADY_STARTED},
      {"no fallback below a limit", FALSE, FALSE, FALSE, AllocateMaxAddress, BELOW_RAM, EFI_OUT_OF_RESOURCES},
  };
  // Gives every network device a path of its own. Devices of earlier rows stay installed, so a
  // repeated path could lead to one of them; the third row uses numbers 3 and 4.
  UINTN Serial = 0;
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    char Text[96];
    if (Case.OtherDeviceFirst) {
      std::snprintf(Text, sizeof(Text), "VenHw(3D5F7A9B-1C2E-4F40-8B6D-8F9A0B1C2D%02X)/MAC(020000000099,0x1)",
                    static_cast<unsigned>(++Serial));
      // Installed before the device under test, so a loader that simply took the first base code
      // it found would look at the wrong one.
      AddNic(HostedUtf8ToUcs2(Text), Pattern(10, 0));
    }
    std::snprintf(Text, sizeof(Text), "VenHw(3D5F7A9B-1C2E-4F40-8B6D-8F9A0B1C2D%02X)/MAC(020000000001,0x1)",
                  static_cast<unsigned>(++Serial));
    TEST_NIC *Nic = AddNic(HostedUtf8ToUcs2(Text), Image);
    // The device is already installed; the fixture owns it and its mode data, so changing the
    // state here is what the load will find.
    Nic->Mode.Started = Case.Started;
    Nic->StopFails = Case.StopFails;
    BYTES Path = PathBytes(HostedUtf8ToUcs2(Text));
    EFI_PHYSICAL_ADDRESS Base = Case.Base;
    EXPECT_EQ(LoadAndCheck(AsPath(Path), Case.Type, &Base, Image), Case.Status);
    // A second boot from the same device finds the base code the first one left running.
    if (Case.Status == EFI_SUCCESS) {
      // Without a running base code the second load below would not exercise the stop at all.
      EXPECT_TRUE(Nic->Mode.Started);
      Base = 0;
      EXPECT_EQ(LoadAndCheck(AsPath(Path), AllocateAnyPages, &Base, Image), EFI_SUCCESS);
    }
  }
}

// Every device named here exists, so each refusal comes from what the device offers or from what
// is left of the path. A network device accepts only a path that ends at it, and a file system
// only one that goes on to a file name.
TEST_F(BdsFileLoadTest, PathsNoKindAcceptsAreUnsupported) {
  EFI_HANDLE Volume = AddVolume({{u"kernel", Pattern(10, 1)}});
  AddHandle(u"VenHw(4E6A8C0D-2F3B-4C5D-9E7F-A0B1C2D3E4F5)", {});
  AddNic(u"VenHw(5F7B9D1E-3A4C-4D6E-8F0A-B1C2D3E4F506)/MAC(020000000002,0x1)", Pattern(10, 2));
  struct CASE {
    const char *What;
    BYTES Path;
  } Cases[] = {
      {"file on a device without a file system", PathBytes(u"VenHw(4E6A8C0D-2F3B-4C5D-9E7F-A0B1C2D3E4F5)/\\kernel")},
      {"a device alone, without load file", PathBytes(u"VenHw(4E6A8C0D-2F3B-4C5D-9E7F-A0B1C2D3E4F5)")},
      {"a file system without a file", PathOf(Volume, u"VenMedia(6A8C0E2F-4B5D-4E6F-A0B1-C2D3E4F50617)")},
      {"network device with more nodes",
       PathBytes(u"VenHw(5F7B9D1E-3A4C-4D6E-8F0A-B1C2D3E4F506)/MAC(020000000002,0x1)/"
                 u"VenMsg(7B9D1F3A-5C6E-4F70-B1C2-D3E4F5061728)")},
  };
  // Not const, because AsPath takes a modifiable vector.
  for (CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    EFI_PHYSICAL_ADDRESS Base = 0;
    EXPECT_EQ(LoadAndCheck(AsPath(Case.Path), AllocateAnyPages, &Base, {}), EFI_UNSUPPORTED);
  }
}

TEST_F(BdsFileLoadTest, MissingArgumentsAreInvalid) {
  EFI_PHYSICAL_ADDRESS Base = 0;
  UINTN Size = 0;
  // A valid pointer to a null path: the functions that take the path by reference must check both
  // levels.
  EFI_DEVICE_PATH_PROTOCOL *None = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  // Well formed, so in the calls that use it the null argument is the only thing to object to.
  BYTES Path = PathBytes(u"VenHw(4E6A8C0D-2F3B-4C5D-9E7F-A0B1C2D3E4F5)/\\kernel");
  EFI_DEVICE_PATH_PROTOCOL *Some = AsPath(Path);
  EXPECT_EQ(BdsFileLoad(nullptr, AllocateAnyPages, &Base, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BdsFileLoadAndUpdatePath(nullptr, AllocateAnyPages, &Base, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BdsFileLoadAndUpdatePath(&None, AllocateAnyPages, &Base, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BdsFileLoad(Some, AllocateAnyPages, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BdsFileResolve(nullptr, &Handle, &Remaining), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BdsFileResolve(&None, &Handle, &Remaining), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BdsFileResolve(&Some, nullptr, &Remaining), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BdsFileResolve(&Some, &Handle, nullptr), EFI_INVALID_PARAMETER);
  // A node shorter than its own header would stall any walk: refused before anything walks it.
  BYTES Broken = Path;
  // Bytes 2 and 3 hold the node's length, low byte first. It becomes 2, while the header alone
  // takes 4 bytes.
  Broken[2] = 2;
  Broken[3] = 0;
  EXPECT_EQ(BdsFileLoad(AsPath(Broken), AllocateAnyPages, &Base, &Size), EFI_INVALID_PARAMETER);
}

} // namespace
