// The device tree the kernel gets: trees built with libfdt, prepared with a memory map, memory regions and a
// core table the test gives, and read back with libfdt.
#include "CoreFixture.h"
#include "KestrelFdt.h"
#include "KestrelHelper.h"
#include "KestrelTestHobs.h"

#include <HostedConsole.h>

#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Guid/Fdt.h>

#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs KestrelPrepareFdt, and the variant that takes settings, against boot services whose page
// and memory map calls pass through hooks, so that a test sees both the tree that comes out and
// the pages taken and given back. The fixture points gBS at a copy of the core's table holding the
// hooks, which share gPages: the record of allocations plus the faults and the map a test asks
// for. Typically a test builds a tree with MakeTree, passes it to Prepare and reads the result
// back with Property, PropertyNames or Reservations. Faults and maps must be set before the call
// under test.
constexpr UINT64 kRamBase = 0x40000000;
constexpr UINT8 kPattern = 0xA5;

// Boot services that forward to the core but hand out the test's memory map, refuse page allocations on
// request, paint new pages and check that every release matches an allocation exactly.
struct PAGE_SERVICES {
  EFI_BOOT_SERVICES *Core = nullptr;
  // Start address to page count of each allocation not yet given back. Ordered by address, which
  // lets CheckRoom find the allocation that holds a given address.
  std::map<EFI_PHYSICAL_ADDRESS, UINTN> Allocations;
  UINTN FailMaxAddress = 0; // refuse this many AllocateMaxAddress requests
  UINTN FailAfter = MAX_UINTN; // after this many successful allocations, refuse every further one
  // Counts successes only and is not lowered by a release, so FailAfter limits how many
  // allocations succeed in total, not how many are held at once.
  UINTN Allocated = 0;
  std::vector<EFI_MEMORY_DESCRIPTOR> Map;
  UINTN DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8; // the walk must step by the firmware's size
  bool MapFails = false;
  // Places a large request (the copy) one page above a 2 MiB boundary: the least room the alignment leaves.
  bool SkewLarge = false;
};
PAGE_SERVICES gPages;

// The refusals come before the forwarding, so a refused request leaves no record and does not
// count as allocated. FailMaxAddress is tested first and uses up one refusal for each request it
// turns down.
EFI_STATUS EFIAPI TestAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS *Memory) {
  if (Type == AllocateMaxAddress && gPages.FailMaxAddress > 0) {
    gPages.FailMaxAddress--;
    return EFI_NOT_FOUND;
  }
  if (gPages.Allocated >= gPages.FailAfter) {
    return EFI_OUT_OF_RESOURCES;
  }
  // More than 512 pages counts as large. The request is turned into one for the fixed address
  // 0x41001000, so that range must be free: a copy left over from an earlier run there would make
  // it fail.
  if (gPages.SkewLarge && Type != AllocateAddress && Pages > EFI_SIZE_TO_PAGES(SIZE_2MB)) {
    Type = AllocateAddress;
    *Memory = kRamBase + 0x01000000 + EFI_PAGE_SIZE;
  }
  EFI_STATUS Status = gPages.Core->AllocatePages(Type, MemoryType, Pages, Memory);
  if (!EFI_ERROR(Status)) {
    gPages.Allocated++;
    gPages.Allocations[*Memory] = Pages;
    // The pattern lets CheckRoom tell untouched bytes from written ones, and keeps code from
    // relying on new pages being zero.
    std::memset(reinterpret_cast<void *>(*Memory), kPattern, EFI_PAGES_TO_SIZE(Pages));
  }
  return Status;
}

// A release must name the start and the full page count of one recorded allocation. A partial,
// repeated or foreign release fails the test and is not passed on to the core.
EFI_STATUS EFIAPI TestFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  auto It = gPages.Allocations.find(Memory);
  if (It == gPages.Allocations.end() || It->second != Pages) {
    ADD_FAILURE() << "FreePages(0x" << std::hex << Memory << ", " << std::dec << Pages
                  << ") does not match an allocation";
    return EFI_NOT_FOUND;
  }
  gPages.Allocations.erase(It);
  return gPages.Core->FreePages(Memory, Pages);
}

// Follows the two-call protocol: a call with a null or too small buffer gets the needed size and
// EFI_BUFFER_TOO_SMALL, and the caller comes back with a larger buffer. The descriptor size is
// filled in on that first call too.
EFI_STATUS EFIAPI TestGetMemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey, UINTN *DescriptorSize,
                                   UINT32 *DescriptorVersion) {
  UINTN Needed = gPages.Map.size() * gPages.DescriptorSize;
  *DescriptorSize = gPages.DescriptorSize;
  *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  *MapKey = 1;
  if (*MapSize < Needed || Map == nullptr) {
    *MapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (gPages.MapFails) {
    return EFI_DEVICE_ERROR;
  }
  UINT8 *Cursor = reinterpret_cast<UINT8 *>(Map);
  for (const EFI_MEMORY_DESCRIPTOR &Descriptor : gPages.Map) {
    // The bytes after each descriptor stay 0xEE. With 40-byte descriptors 48 bytes apart, a walk
    // that steps by sizeof would read the second one from offset 40 and find type 0xEEEEEEEE, so
    // the mistake shows up in the reservations.
    std::memset(Cursor, 0xEE, gPages.DescriptorSize);
    std::memcpy(Cursor, &Descriptor, sizeof(Descriptor));
    Cursor += gPages.DescriptorSize;
  }
  *MapSize = Needed;
  return EFI_SUCCESS;
}

// Stands for the boot core's ID register. TestReadMpidr goes into KESTREL_FDT_SETTINGS as a plain
// function pointer, so the value has to live in a global; SetUp sets it back to 0.
UINT64 gMpidr;
UINT64 TestReadMpidr() { return gMpidr; }

// Type is a UINT32 rather than the enum so that OEM values such as 0x80000001 can be given.
// Virtual address and attributes stay 0.
EFI_MEMORY_DESCRIPTOR Descriptor(UINT32 Type, UINT64 Start, UINT64 Pages) {
  EFI_MEMORY_DESCRIPTOR D = {};
  D.Type = Type;
  D.PhysicalStart = Start;
  D.NumberOfPages = Pages;
  return D;
}

// A packed tree made by Build on an empty one.
std::vector<UINT8> MakeTree(const std::function<void(void *)> &Build = {}, int Size = 0x4000) {
  std::vector<UINT8> Tree(Size);
  EXPECT_EQ(fdt_create_empty_tree(Tree.data(), Size), 0);
  if (Build) {
    Build(Tree.data());
  }
  EXPECT_EQ(fdt_pack(Tree.data()), 0);
  Tree.resize(fdt_totalsize(Tree.data()));
  return Tree;
}

// The returned offset holds only until the next edit, since libfdt moves what follows an
// insertion. This is why the helpers take paths and look them up afresh each time.
int AddNode(void *Fdt, const char *Parent, const char *Name) {
  int Offset = fdt_path_offset(Fdt, Parent);
  EXPECT_GE(Offset, 0) << Parent;
  int Node = fdt_add_subnode(Fdt, Offset, Name);
  EXPECT_GE(Node, 0) << Name;
  return Node;
}

// A path that does not exist gives a negative offset, which libfdt refuses, so the expectation
// fails instead of the wrong node being changed.
void SetString(void *Fdt, const char *Path, const char *Name, const char *Value) {
  EXPECT_EQ(fdt_setprop_string(Fdt, fdt_path_offset(Fdt, Path), Name, Value), 0) << Path << " " << Name;
}

// A missing node and a missing property both give nullopt, while a property without a value gives
// an empty vector. The bytes are copied, so the result outlives the tree.
std::optional<std::vector<UINT8>> Property(const void *Fdt, const char *Path, const char *Name) {
  int Node = fdt_path_offset(Fdt, Path);
  if (Node < 0) {
    return std::nullopt;
  }
  int Length = 0;
  const UINT8 *Value = static_cast<const UINT8 *>(fdt_getprop(Fdt, Node, Name, &Length));
  if (Value == nullptr) {
    return std::nullopt;
  }
  return std::vector<UINT8>(Value, Value + Length);
}

// Includes the terminating zero, because a devicetree string property stores it as part of the
// value.
std::vector<UINT8> Bytes(const char *Text) { return std::vector<UINT8>(Text, Text + std::strlen(Text) + 1); }

// Each value becomes eight bytes, highest first, as devicetree cells are stored: 0x40000000 gives
// 00 00 00 00 40 00 00 00.
std::vector<UINT8> Cells64(std::initializer_list<UINT64> Values) {
  std::vector<UINT8> Result;
  for (UINT64 Value : Values) {
    for (int Shift = 56; Shift >= 0; Shift -= 8) {
      Result.push_back(static_cast<UINT8>(Value >> Shift));
    }
  }
  return Result;
}

std::vector<UINT8> Cell32(UINT32 Value) {
  return {static_cast<UINT8>(Value >> 24), static_cast<UINT8>(Value >> 16), static_cast<UINT8>(Value >> 8),
          static_cast<UINT8>(Value)};
}

// Names of the properties of the node at Path, sorted (libfdt puts a new property first).
std::vector<std::string> PropertyNames(const void *Fdt, const char *Path) {
  std::vector<std::string> Names;
  int Offset;
  // For a path that does not exist the offset is negative and the loop does not run, so an empty
  // list can mean a missing node as well as one without properties.
  fdt_for_each_property_offset(Offset, Fdt, fdt_path_offset(Fdt, Path)) {
    const char *Name = nullptr;
    fdt_getprop_by_offset(Fdt, Offset, &Name, nullptr);
    Names.emplace_back(Name);
  }
  std::sort(Names.begin(), Names.end());
  return Names;
}

// The root's subnodes whose name starts with "memory".
std::vector<std::string> MemoryNodes(const void *Fdt) {
  std::vector<std::string> Names;
  int Node;
  fdt_for_each_subnode(Node, Fdt, 0) {
    std::string Name = fdt_get_name(Fdt, Node, nullptr);
    // A prefix test: searching backwards from position 0 can match only at the start. It takes
    // both "memory" and names with a unit address such as "memory@0".
    if (Name.rfind("memory", 0) == 0) {
      Names.push_back(Name);
    }
  }
  return Names;
}

// Keeps the order of the tree's reservation map and leaves duplicates in, so that tests can check
// the order and number of entries as well as their contents.
std::vector<std::pair<UINT64, UINT64>> Reservations(const void *Fdt) {
  std::vector<std::pair<UINT64, UINT64>> Result;
  for (int Index = 0; Index < fdt_num_mem_rsv(Fdt); Index++) {
    uint64_t Address = 0;
    uint64_t Size = 0;
    EXPECT_EQ(fdt_get_mem_rsv(Fdt, Index, &Address, &Size), 0);
    Result.emplace_back(Address, Size);
  }
  return Result;
}

// Narrows each 16-bit unit to one byte, which is right for ASCII text only.
std::string Utf8(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

class KestrelFdtTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    gPages = PAGE_SERVICES{};
    // Must come before gBS is pointed at Services; otherwise the hooks would forward to themselves
    // without end.
    gPages.Core = gBS;
    Services = *gBS;
    Services.AllocatePages = TestAllocatePages;
    Services.FreePages = TestFreePages;
    Services.GetMemoryMap = TestGetMemoryMap;
    gBS = &Services;
    gMpidr = 0;
    // 64 MiB of RAM from kRamBase. The global points into the vector's storage, so a test that
    // assigns Hobs again must set gKestrelHobList again too.
    Hobs = KestrelTest::SystemMemoryHobList({{kRamBase, 64 * SIZE_1MB}});
    gKestrelHobList = Hobs.data();
    // Info and verbose messages are switched on as well, because tests look for them in Log().
    gDebugPrintErrorLevel = DEBUG_ERROR | DEBUG_WARN | DEBUG_INFO | DEBUG_VERBOSE;
    HostedConsoleClear();
  }
  void TearDown() override {
    gDebugPrintErrorLevel = 0;
    gKestrelHobList = nullptr;
    // Needs the core, so it runs before the base class takes that down. The hooks are dropped only
    // afterwards.
    ReleasePages();
    gBS = gPages.Core;
    CoreFixture::TearDown();
  }

  // Gives back whatever the test and the code under test still hold, and clears the page faults asked for.
  static void ReleasePages() {
    while (!gPages.Allocations.empty()) {
      auto It = gPages.Allocations.begin();
      gPages.Core->FreePages(It->first, It->second);
      gPages.Allocations.erase(It);
    }
    gPages.FailMaxAddress = 0;
    gPages.FailAfter = MAX_UINTN;
    gPages.Allocated = 0;
  }

  // The tree as a file would be loaded: in its own pages, LoadedSize bytes of it (0: all).
  EFI_PHYSICAL_ADDRESS LoadFile(const std::vector<UINT8> &Tree, UINTN LoadedSize = 0) {
    UINTN Size = LoadedSize != 0 ? LoadedSize : Tree.size();
    EFI_PHYSICAL_ADDRESS Address = 0;
    EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, EFI_SIZE_TO_PAGES(Size), &Address),
              EFI_SUCCESS);
    std::memcpy(reinterpret_cast<void *>(Address), Tree.data(), std::min<UINTN>(Size, Tree.size()));
    return Address;
  }

  void PublishCores(const std::vector<PLATFORM_CORE_ENTRY> &Entries) {
    // The table holds a pointer to the entries, so both are kept in the fixture, where they
    // outlive the call. Publishing again under the same GUID replaces the earlier table.
    CoreEntries = Entries;
    CoreTable = {};
    CoreTable.CoreCount = CoreEntries.size();
    CoreTable.CoreEntries = CoreEntries.data();
    ASSERT_EQ(Bs->InstallConfigurationTable(&gPlatformCoreTableGuid, &CoreTable), EFI_SUCCESS);
  }

  struct RESULT {
    EFI_STATUS Status;
    EFI_PHYSICAL_ADDRESS Address;
    UINTN Size;
    const void *Fdt() const { return reinterpret_cast<const void *>(Address); }
  };

  // Prepares a tree loaded from a file and checks what every successful preparation must give: a valid tree
  // whose size is its total size, and, for a prepared copy, the 2 MiB alignment, the released source pages and
  // an allocation untouched outside the copy's room.
  RESULT Prepare(const std::vector<UINT8> &Tree, const char *CommandLine = nullptr, UINT64 InitrdStart = 0,
                 UINTN InitrdSize = 0, const KESTREL_FDT_SETTINGS *Settings = nullptr, UINT64 Base = kRamBase) {
    EFI_PHYSICAL_ADDRESS Source = LoadFile(Tree);
    RESULT Result = {EFI_SUCCESS, Source, Tree.size()};
    Result.Status = Settings != nullptr
                        ? KestrelPrepareFdtWithSettings(Settings, Base, CommandLine, InitrdStart, InitrdSize,
                                                        &Result.Address, &Result.Size)
                        : KestrelPrepareFdt(Base, CommandLine, InitrdStart, InitrdSize, &Result.Address, &Result.Size);
    EXPECT_EQ(Result.Status, EFI_SUCCESS);
    EXPECT_EQ(fdt_check_header(Result.Fdt()), 0);
    EXPECT_EQ(Result.Size, fdt_totalsize(Result.Fdt()));
    if (Result.Address != Source) {
      EXPECT_EQ(Result.Address % SIZE_2MB, 0u);
      EXPECT_EQ(gPages.Allocations.count(Source), 0u) << "the source tree's pages were kept";
      CheckRoom(Result.Address);
    }
    return Result;
  }

  // Nothing of the allocation that holds Copy was written before Copy or beyond the room a kernel can take
  // (2 MiB from Copy, and never past the allocation's end).
  void CheckRoom(EFI_PHYSICAL_ADDRESS Copy) {
    // upper_bound gives the first allocation that starts above Copy, so the one before it is the
    // only candidate to hold Copy. If there is none before it, Copy lies in no allocation.
    auto It = gPages.Allocations.upper_bound(Copy);
    ASSERT_NE(It, gPages.Allocations.begin());
    --It;
    EFI_PHYSICAL_ADDRESS End = It->first + EFI_PAGES_TO_SIZE(It->second);
    ASSERT_LT(Copy, End);
    // For an allocation at 0x41001000 and a copy at 0x41200000, the 0x1FF000 bytes in front must
    // still hold the pattern, as must everything from 0x41400000 on.
    UINTN Room = std::min<UINTN>(SIZE_2MB, End - Copy);
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(It->first);
    UINTN Written = 0;
    for (EFI_PHYSICAL_ADDRESS At = It->first; At < End; At++) {
      if ((At < Copy || At >= Copy + Room) && Bytes[At - It->first] != kPattern) {
        Written++;
      }
    }
    EXPECT_EQ(Written, 0u) << "bytes written outside the copy's room";
  }

  static std::string Log() { return Utf8(HostedErrorText()); }
  static std::string Console() { return HostedConsoleUtf8(); }

  EFI_BOOT_SERVICES Services = {};
  std::vector<UINT64> Hobs;
  PLATFORM_CORE_TABLE CoreTable = {};
  std::vector<PLATFORM_CORE_ENTRY> CoreEntries;
};

// None of these trees may be accepted: the call must fail with EFI_INVALID_PARAMETER, print one
// exact message, leave address and size as they were and hold no pages. The numbers in the
// messages are libfdt's error codes, such as -9 for a bad magic and -11 for a bad structure.
TEST_F(KestrelFdtTest, RejectsTreesThatCannotBeRead) {
  std::vector<UINT8> Good = MakeTree();
  std::vector<UINT8> BadMagic = Good;
  BadMagic[0] ^= 0xFF;
  // The header says 0x2000 bytes; only 0x1000 arrived.
  std::vector<UINT8> Large(0x2000);
  // Not made by MakeTree, since packing would shrink the total size. An empty tree left unpacked
  // claims its whole buffer, here 8192 bytes.
  ASSERT_EQ(fdt_create_empty_tree(Large.data(), 0x2000), 0);
  // A valid header over blocks that overlap: the structure starts inside the reservation map.
  std::vector<UINT8> Overlapping = Good;
  fdt_set_off_dt_struct(Overlapping.data(), fdt_off_mem_rsvmap(Overlapping.data()));
  // A property whose length takes libfdt's walk back to its own tag: any lookup would never return.
  std::vector<UINT8> Looping = MakeTree([](void *Fdt) { SetString(Fdt, "/", "model", "board"); });
  // A sound tree the kernel cannot take: more than 2 MiB.
  std::vector<UINT8> Huge(SIZE_2MB + 8);
  ASSERT_EQ(fdt_create_empty_tree(Huge.data(), static_cast<int>(Huge.size())), 0);
  // Inside this test Property is this offset and hides the helper function of the same name.
  const int Property = fdt_first_property_offset(Looping.data(), 0);
  ASSERT_GE(Property, 0);
  // The length field sits 4 bytes into the property, after its tag. A property takes 12 bytes of
  // header plus its length, and 12 + 0xFFFFFFF4 wraps to 0 in 32 bits, so the next tag would be
  // this one again.
  fdt32_st(Looping.data() + fdt_off_dt_struct(Looping.data()) + Property + 4, 0xFFFFFFF4);
  struct CASE {
    const char *Name;
    std::vector<UINT8> Bytes; // exactly what was loaded, so that any read beyond it is caught
    std::string Message;
  } Cases[] = {
      {"bad magic", BadMagic, "ERROR: Device Tree header not valid (err:-9)\n"},
      {"shorter than a header", std::vector<UINT8>(Good.begin(), Good.begin() + 16),
       "ERROR: Device Tree header not valid (err:-8)\n"},
      {"incomplete", std::vector<UINT8>(Large.begin(), Large.begin() + 0x1000),
       "ERROR: Incomplete FDT. Only 4096/8192 bytes have been loaded.\n"},
      {"overlapping blocks", Overlapping, "ERROR: Device Tree header not valid (err:-12)\n"},
      {"a property length that loops", Looping, "ERROR: Device Tree header not valid (err:-11)\n"},
      {"larger than 2 MiB", Huge, "ERROR: Device Tree of 2097160 bytes is larger than the 2 MiB a kernel accepts.\n"},
  };
  for (CASE &Case : Cases) {
    HostedConsoleClear();
    // The address is that of the vector, not of allocated pages, so an attempt to release the
    // rejected tree would be reported by TestFreePages.
    EFI_PHYSICAL_ADDRESS Address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Case.Bytes.data());
    UINTN Size = Case.Bytes.size();
    EXPECT_EQ(KestrelPrepareFdt(kRamBase, "console=ttyAMA0", 0, 0, &Address, &Size), EFI_INVALID_PARAMETER)
        << Case.Name;
    EXPECT_EQ(Console(), Case.Message) << Case.Name;
    EXPECT_EQ(Address, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Case.Bytes.data())) << Case.Name;
    EXPECT_EQ(Size, Case.Bytes.size()) << Case.Name;
    EXPECT_TRUE(gPages.Allocations.empty()) << Case.Name;
  }
}

// The initrd start is passed in each case, but the properties may change only when the size is not
// 0. The end is the first address after the initrd: 0x48000000 + 0x123456 = 0x48123456.
TEST_F(KestrelFdtTest, FillsTheChosenNode) {
  constexpr UINT64 Initrd = 0x48000000;
  auto WithChosen = [](void *Fdt) {
    AddNode(Fdt, "/", "chosen");
    SetString(Fdt, "/chosen", "bootargs", "root=/dev/old");
    // The old values are single 32-bit cells, so a replaced property differs from a kept one in
    // length as well as in value.
    UINT32 Old = cpu_to_fdt32(0x1234);
    fdt_setprop(Fdt, fdt_path_offset(Fdt, "/chosen"), "linux,initrd-start", &Old, sizeof(Old));
    fdt_setprop(Fdt, fdt_path_offset(Fdt, "/chosen"), "linux,initrd-end", &Old, sizeof(Old));
  };
  struct CASE {
    const char *Name;
    bool TreeHasChosen;
    const char *CommandLine;
    UINTN InitrdSize;
    // nullopt means that the property must not exist.
    std::optional<std::vector<UINT8>> BootArgs, InitrdStart, InitrdEnd;
  } Cases[] = {
      {"no chosen node: created and filled", false, "console=ttyAMA0 root=/dev/vda", 0x123456,
       Bytes("console=ttyAMA0 root=/dev/vda"), Cells64({Initrd}), Cells64({Initrd + 0x123456})},
      {"no chosen node, nothing to say: an empty one", false, nullptr, 0, std::nullopt, std::nullopt, std::nullopt},
      {"a new command line replaces the old", true, "quiet", 0, Bytes("quiet"), Cell32(0x1234), Cell32(0x1234)},
      {"no command line: the tree's own stays", true, nullptr, 0, Bytes("root=/dev/old"), Cell32(0x1234),
       Cell32(0x1234)},
      {"an empty command line: the tree's own stays", true, "", 0x1000, Bytes("root=/dev/old"), Cells64({Initrd}),
       Cells64({Initrd + 0x1000})},
  };
  for (const CASE &Case : Cases) {
    RESULT Result = Prepare(Case.TreeHasChosen ? MakeTree(WithChosen) : MakeTree(), Case.CommandLine, Initrd,
                            Case.InitrdSize);
    EXPECT_GE(fdt_path_offset(Result.Fdt(), "/chosen"), 0) << Case.Name;
    EXPECT_EQ(Property(Result.Fdt(), "/chosen", "bootargs"), Case.BootArgs) << Case.Name;
    EXPECT_EQ(Property(Result.Fdt(), "/chosen", "linux,initrd-start"), Case.InitrdStart) << Case.Name;
    EXPECT_EQ(Property(Result.Fdt(), "/chosen", "linux,initrd-end"), Case.InitrdEnd) << Case.Name;
  }
  // The output is not cleared between the cases, so one check after the loop covers them all.
  EXPECT_EQ(Log().find("Fail to set"), std::string::npos) << Log();
}

// Big-endian cells of the widths given, one value each.
std::vector<UINT8> Cells(std::initializer_list<std::pair<UINT64, int>> Values) {
  std::vector<UINT8> Result;
  for (const auto &[Value, Count] : Values) {
    for (int Byte = Count * 4 - 1; Byte >= 0; Byte--) {
      // Shifting a 64-bit value by 64 or more is undefined, so bytes above the eighth are written
      // as 0. With three cells, 0x40000000 becomes four zero bytes followed by its eight-byte
      // form.
      Result.push_back(Byte >= 8 ? 0 : static_cast<UINT8>(Value >> (Byte * 8)));
    }
  }
  return Result;
}

// A new memory node gets its reg in the cell widths of the root: 0x880000000 needs two address
// cells and becomes 00000008 80000000. If one cell cannot hold it, the node is still made, but
// without reg.
TEST_F(KestrelFdtTest, DescribesMemoryOnlyWhenTheTreeDoesNot) {
  auto WithMemory = [](void *Fdt) {
    AddNode(Fdt, "/", "memory@0");
    UINT64 Reg[2] = {cpu_to_fdt64(0), cpu_to_fdt64(0x1000)};
    fdt_setprop(Fdt, fdt_path_offset(Fdt, "/memory@0"), "reg", Reg, sizeof(Reg));
  };
  struct CASE {
    const char *Name;
    bool TreeHasMemory;
    int AddressCells, SizeCells; // of the root; 0: no property
    std::vector<std::pair<UINT64, UINT64>> Ram;
    const char *Path;
    std::vector<std::string> Names;
    std::optional<std::vector<UINT8>> Reg;
  } Cases[] = {
      {"the first region only", false, 2, 2, {{kRamBase, 0x4000000}, {0x80000000, 0x1000000}}, "/memory",
       {"device_type", "name", "reg"}, Cells64({kRamBase, 0x4000000})},
      {"a root of one cell each", false, 1, 1, {{kRamBase, 0x4000000}}, "/memory", {"device_type", "name", "reg"},
       Cells({{kRamBase, 1}, {0x4000000, 1}})},
      {"two address cells, one size cell", false, 2, 1, {{0x880000000, 0x4000000}}, "/memory",
       {"device_type", "name", "reg"}, Cells({{0x880000000, 2}, {0x4000000, 1}})},
      {"no cell counts: the devicetree defaults", false, 0, 0, {{kRamBase, 0x4000000}}, "/memory",
       {"device_type", "name", "reg"}, Cells({{kRamBase, 2}, {0x4000000, 1}})},
      {"three address cells", false, 3, 2, {{kRamBase, 0x4000000}}, "/memory", {"device_type", "name", "reg"},
       Cells({{kRamBase, 3}, {0x4000000, 2}})},
      {"a start the cells cannot hold: no reg", false, 1, 1, {{0x880000000, 0x4000000}}, "/memory",
       {"device_type", "name"}, std::nullopt},
      {"no regions: no reg", false, 2, 2, {}, "/memory", {"device_type", "name"}, std::nullopt},
      {"a memory node is left alone", true, 2, 2, {{kRamBase, 0x4000000}}, "/memory@0", {"reg"},
       Cells64({0, 0x1000})},
  };
  for (const CASE &Case : Cases) {
    // Assigning the vector may move its storage, so the global has to be set again before the tree
    // is prepared.
    Hobs = KestrelTest::SystemMemoryHobList(Case.Ram);
    gKestrelHobList = Hobs.data();
    auto Build = [&](void *Fdt) {
      if (Case.AddressCells != 0) {
        EXPECT_EQ(fdt_setprop_u32(Fdt, 0, "#address-cells", Case.AddressCells), 0);
        EXPECT_EQ(fdt_setprop_u32(Fdt, 0, "#size-cells", Case.SizeCells), 0);
      }
      if (Case.TreeHasMemory) {
        WithMemory(Fdt);
      }
    };
    RESULT Result = Prepare(MakeTree(Build));
    // Path + 1 skips the leading slash. Comparing the whole list also proves that no second memory
    // node was added.
    EXPECT_EQ(MemoryNodes(Result.Fdt()), std::vector<std::string>{Case.Path + 1}) << Case.Name;
    EXPECT_EQ(PropertyNames(Result.Fdt(), Case.Path), Case.Names) << Case.Name;
    if (!Case.TreeHasMemory) {
      EXPECT_EQ(Property(Result.Fdt(), Case.Path, "name"), Bytes("memory")) << Case.Name;
      EXPECT_EQ(Property(Result.Fdt(), Case.Path, "device_type"), Bytes("memory")) << Case.Name;
    }
    EXPECT_EQ(Property(Result.Fdt(), Case.Path, "reg"), Case.Reg) << Case.Name;
  }
}

// Covers types that must be reserved and types that must not, such as boot services data, loader
// code, memory-mapped I/O and an OEM type. The descriptors are out of address order in places, and
// the result must follow the map's order.
TEST_F(KestrelFdtTest, ReservesEveryRegionTheKernelMustNotUse) {
  gPages.Map = {
      Descriptor(EfiConventionalMemory, 0x40000000, 0x100),
      Descriptor(EfiRuntimeServicesCode, 0x40100000, 2),
      Descriptor(EfiRuntimeServicesCode, 0x40102000, 1), // adjacent: a reservation of its own
      Descriptor(EfiACPIMemoryNVS, 0x40200000, 4),
      Descriptor(EfiBootServicesData, 0x40300000, 8),
      Descriptor(EfiReservedMemoryType, 0x40400000, 1),
      Descriptor(EfiLoaderCode, 0x40500000, 1),
      Descriptor(EfiRuntimeServicesData, 0x40600000, 3),
      Descriptor(EfiUnusableMemory, 0x40700000, 1),
      Descriptor(EfiACPIReclaimMemory, 0x40800000, 5),
      Descriptor(EfiMemoryMappedIO, 0x09000000, 1),
      Descriptor(EfiPersistentMemory, 0x50000000, 1),
      Descriptor(0x80000001, 0x60000000, 1), // an OEM type
  };
  // The source tree's own reservations come first and stay; so does its memory node.
  RESULT Result = Prepare(MakeTree([](void *Fdt) {
    fdt_add_mem_rsv(Fdt, 0x1000, 0x1000);
    AddNode(Fdt, "/", "memory@0");
  }));
  // Sizes are pages times 4 KiB, so 2 pages give 0x2000. The regions at 0x40100000 and 0x40102000
  // touch but must stay two entries.
  std::vector<std::pair<UINT64, UINT64>> Expected = {
      {0x1000, 0x1000},     {0x40100000, 0x2000}, {0x40102000, 0x1000}, {0x40200000, 0x4000},
      {0x40400000, 0x1000}, {0x40600000, 0x3000}, {0x40700000, 0x1000}, {0x40800000, 0x5000},
  };
  EXPECT_EQ(Reservations(Result.Fdt()), Expected);
  // Type 5 is EfiRuntimeServicesCode. The end printed is the first address after the region:
  // 0x40100000 + 2 * 0x1000.
  EXPECT_NE(Log().find("Reserved region of type 5 [0x40100000, 0x40102000]\n"), std::string::npos) << Log();
  EXPECT_EQ(Console(), "");
  EXPECT_EQ(MemoryNodes(Result.Fdt()), std::vector<std::string>{"memory@0"});
}

// A tree that leaves about 0x3A0 bytes of the 2 MiB a kernel can take.
std::vector<UINT8> NearlyFullTree() {
  return MakeTree(
      [](void *Fdt) {
        // The blob is 0x400 bytes short of 2 MiB; the header, the structure around it and its name
        // take part of that remainder.
        std::vector<UINT8> Blob(SIZE_2MB - 0x400, 0x42);
        EXPECT_EQ(fdt_setprop(Fdt, 0, "blob", Blob.data(), static_cast<int>(Blob.size())), 0);
      },
      SIZE_2MB);
}

// 60 entries need 960 bytes, more than the tree leaves even before the chosen and memory nodes are
// added. Some must go in, and each one refused must give its own warning.
TEST_F(KestrelFdtTest, ReservationsThatDoNotFitAreReportedAndTheRestGoesOn) {
  // 16 bytes an entry: 60 of them cannot all fit in what the tree leaves of 2 MiB.
  for (UINT64 Index = 0; Index < 60; Index++) {
    gPages.Map.push_back(Descriptor(EfiRuntimeServicesData, 0x40000000 + Index * 0x2000, 1));
  }
  RESULT Result = Prepare(NearlyFullTree(), "console=ttyAMA0");
  int Added = fdt_num_mem_rsv(Result.Fdt());
  EXPECT_GT(Added, 0);
  EXPECT_LT(Added, 60);
  std::string Warning = "Warning: Fail to add 'memreserve' (err:-3)\n";
  std::string Expected;
  // How many entries fit depends on what else was added, so the expected text is worked out from
  // the count found: one warning for each of the 60 that is missing. The -3 is libfdt's code for
  // no space.
  for (int Index = Added; Index < 60; Index++) {
    Expected += Warning;
  }
  EXPECT_EQ(Console(), Expected);
  EXPECT_EQ(Property(Result.Fdt(), "/chosen", "bootargs"), Bytes("console=ttyAMA0"));
}

// A 4 KiB command line and a memory map full of runtime regions all go in, wherever the copy's pages land.
TEST_F(KestrelFdtTest, ALongCommandLineAndEveryReservationFit) {
  constexpr UINTN Regions = 600; // 9600 bytes of reservations: more than the slack of any placement
  for (UINT64 Index = 0; Index < Regions; Index++) {
    gPages.Map.push_back(Descriptor(EfiRuntimeServicesData, 0x40000000 + Index * 0x2000, 1));
  }
  std::string Long(4095, 'x');
  // The copy's start lands on the allocation's start or anywhere up to 2 MiB above it: as the allocator gives it,
  // and with the pages one page above a boundary (the least room after the alignment).
  for (bool Skew : {false, true}) {
    // Gives back the copy of the first run, so that the fixed address used by the skewed run is
    // free. The memory map stays.
    ReleasePages();
    HostedConsoleClear();
    gPages.SkewLarge = Skew;
    RESULT Result = Prepare(MakeTree(), Long.c_str(), 0x48000000, 0x1000);
    gPages.SkewLarge = false;
    if (Skew) {
      // The pages start at 0x41001000, and the next 2 MiB boundary is 0x41200000, which is
      // kRamBase + 0x01200000.
      EXPECT_EQ(Result.Address, kRamBase + 0x01200000);
    }
    EXPECT_EQ(Property(Result.Fdt(), "/chosen", "bootargs"), Bytes(Long.c_str())) << Skew;
    EXPECT_EQ(Reservations(Result.Fdt()).size(), Regions) << Skew;
    EXPECT_EQ(Property(Result.Fdt(), "/chosen", "linux,initrd-start"), Cells64({0x48000000})) << Skew;
    EXPECT_EQ(Console(), "") << Skew;
    EXPECT_EQ(Log().find("Fail to set"), std::string::npos) << Log();
  }
}

// One that cannot be set (the kernel takes no tree beyond 2 MiB) is said on the console; the rest goes on.
TEST_F(KestrelFdtTest, ACommandLineThatCannotBeSetIsReportedAndTheEditGoesOn) {
  // With its terminating zero the string alone is longer than 2 MiB, so it cannot fit however
  // small the tree is.
  std::string Long(SIZE_2MB, 'x');
  RESULT Result = Prepare(MakeTree(), Long.c_str(), 0x48000000, 0x1000);
  EXPECT_NE(Log().find("Fail to set new 'bootarg' (err:-3)\n"), std::string::npos) << Log();
  EXPECT_EQ(Console(), "Warning: The command line could not be set in the Device Tree (err:-3); the kernel starts "
                       "without it.\n");
  // The property must be absent altogether, not cut short; the initrd and the memory node must
  // still be there.
  EXPECT_EQ(Property(Result.Fdt(), "/chosen", "bootargs"), std::nullopt);
  EXPECT_EQ(Property(Result.Fdt(), "/chosen", "linux,initrd-start"), Cells64({0x48000000}));
  EXPECT_GE(fdt_path_offset(Result.Fdt(), "/memory"), 0);
  EXPECT_LE(Result.Size, SIZE_2MB);
}

// The source tree has no cpus node, so the node and one child per table entry are made. The first
// two fields of an entry form the name and the reg value: {1, 2} gives 0x102, and the name is in
// hexadecimal.
TEST_F(KestrelFdtTest, CreatesCpuNodesFromTheCoreTable) {
  PublishCores({{0, 0, 0x1000, {}}, {0, 1, 0x2000, {}}, {1, 2, 0x3000, {}}});
  KESTREL_FDT_SETTINGS Settings = {FdtAlignment, FdtLoadWindow, FdtExtraRoom, TRUE, TestReadMpidr};
  RESULT Result = Prepare(MakeTree(), nullptr, 0, 0, &Settings);
  EXPECT_EQ(PropertyNames(Result.Fdt(), "/cpus"), (std::vector<std::string>{"#address-cells", "#size-cells", "name"}));
  EXPECT_EQ(Property(Result.Fdt(), "/cpus", "name"), Bytes("cpus"));
  EXPECT_EQ(Property(Result.Fdt(), "/cpus", "#address-cells"), Cell32(2));
  EXPECT_EQ(Property(Result.Fdt(), "/cpus", "#size-cells"), Cell32(0));
  const std::pair<const char *, UINT64> Cpus[] = {{"/cpus/cpu@0", 0}, {"/cpus/cpu@1", 1}, {"/cpus/cpu@102", 0x102}};
  for (const auto &[Path, Reg] : Cpus) {
    // No enable-method on a new node, so no spin-table properties even with the setting on.
    EXPECT_EQ(PropertyNames(Result.Fdt(), Path), (std::vector<std::string>{"device_type", "reg"})) << Path;
    EXPECT_EQ(Property(Result.Fdt(), Path, "device_type"), Bytes("cpu")) << Path;
    EXPECT_EQ(Property(Result.Fdt(), Path, "reg"), Cells64({Reg})) << Path;
  }
}

// When the tree brings its own cpus node, it is only completed. Cores with the spin-table method
// get the release address from the core table, and those other than the boot core are marked
// disabled; the psci core is left alone, and entry {0, 3}, which has no node, gets none.
TEST_F(KestrelFdtTest, CompletesSpinTableCores) {
  auto WithCpus = [](void *Fdt) {
    AddNode(Fdt, "/", "cpus");
    for (const char *Name : {"cpu@0", "cpu@1", "cpu@2"}) {
      AddNode(Fdt, "/cpus", Name);
      std::string Path = std::string("/cpus/") + Name;
      SetString(Fdt, Path.c_str(), "enable-method", std::strcmp(Name, "cpu@2") == 0 ? "psci" : "spin-table");
    }
  };
  const std::vector<PLATFORM_CORE_ENTRY> Entries = {
      {0, 0, 0x1000, {}}, {0, 1, 0x2000, {}}, {0, 2, 0x3000, {}}, {0, 3, 0x4000, {}}};
  struct CASE {
    const char *Name;
    BOOLEAN SpinTable;
    // Bit 31 is set in the register values, so the boot core is found only if that bit is left out
    // of the comparison: 0x80000001 must match core 1.
    UINT64 Mpidr;
    std::vector<std::string> Cpu0, Cpu1;
  } Cases[] = {
      {"boot core 0", TRUE, 0x80000000, {"cpu-release-addr", "enable-method"},
       {"cpu-release-addr", "enable-method", "status"}},
      {"boot core 1", TRUE, 0x80000001, {"cpu-release-addr", "enable-method", "status"},
       {"cpu-release-addr", "enable-method"}},
      {"spin table off", FALSE, 0, {"enable-method"}, {"enable-method"}},
  };
  for (const CASE &Case : Cases) {
    ReleasePages();
    PublishCores(Entries);
    gMpidr = Case.Mpidr;
    KESTREL_FDT_SETTINGS Settings = {FdtAlignment, FdtLoadWindow, FdtExtraRoom, Case.SpinTable, TestReadMpidr};
    RESULT Result = Prepare(MakeTree(WithCpus), nullptr, 0, 0, &Settings);
    EXPECT_EQ(PropertyNames(Result.Fdt(), "/cpus/cpu@0"), Case.Cpu0) << Case.Name;
    EXPECT_EQ(PropertyNames(Result.Fdt(), "/cpus/cpu@1"), Case.Cpu1) << Case.Name;
    EXPECT_EQ(PropertyNames(Result.Fdt(), "/cpus/cpu@2"), std::vector<std::string>{"enable-method"}) << Case.Name;
    EXPECT_LT(fdt_path_offset(Result.Fdt(), "/cpus/cpu@3"), 0) << Case.Name;
    // No cell counts are added to a cpus node that was already there, unlike one that is newly
    // made.
    EXPECT_TRUE(PropertyNames(Result.Fdt(), "/cpus").empty()) << Case.Name;
    if (Case.SpinTable) {
      EXPECT_EQ(Property(Result.Fdt(), "/cpus/cpu@0", "cpu-release-addr"), Cells64({0x1000})) << Case.Name;
      EXPECT_EQ(Property(Result.Fdt(), "/cpus/cpu@1", "cpu-release-addr"), Cells64({0x2000})) << Case.Name;
      const char *Disabled = Case.Mpidr == 0x80000000 ? "/cpus/cpu@1" : "/cpus/cpu@0";
      EXPECT_EQ(Property(Result.Fdt(), Disabled, "status"), Bytes("disabled")) << Case.Name;
    }
  }
}

// The copy is first sought below the base plus 0x20000000, and if that fails, anywhere, with a
// warning. With a base of MAX_UINT64 the sum would wrap to 0x1FFFFFFF, below the RAM, and the
// warning would appear where none is expected.
TEST_F(KestrelFdtTest, PlacesTheCopyBelowTheWindowOrAnywhere) {
  struct CASE {
    const char *Name;
    UINT64 Base;
    UINTN FailMaxAddress;
    const char *Warning; // NULL: none
  } Cases[] = {
      {"below the window", kRamBase, 0, nullptr},
      // Without any system memory the base is the highest address; the window must not wrap round.
      {"a base at the top", MAX_UINT64, 0, nullptr},
      {"no room below the window", 0, 0,
       "Warning: Failed to load FDT below address 0x20000000 (Out of Resources). Will try again at a random address "
       "anywhere.\nWARNING: Loaded FDT at random address 0x"},
      {"refused below the window", kRamBase, 1,
       "Warning: Failed to load FDT below address 0x60000000 (Not Found). Will try again at a random address "
       "anywhere.\nWARNING: Loaded FDT at random address 0x"},
  };
  for (const CASE &Case : Cases) {
    HostedConsoleClear();
    // One refusal makes the first attempt fail and lets the second through, because that one does
    // not ask for a maximum address.
    gPages.FailMaxAddress = Case.FailMaxAddress;
    RESULT Result = Prepare(MakeTree(), "quiet", 0, 0, nullptr, Case.Base);
    EXPECT_EQ(Property(Result.Fdt(), "/chosen", "bootargs"), Bytes("quiet")) << Case.Name;
    if (Case.Warning == nullptr) {
      EXPECT_EQ(Log().find("FDT"), std::string::npos) << Case.Name << ": " << Log();
      EXPECT_LT(Result.Address + Result.Size, kRamBase + 0x20000000) << Case.Name;
    } else {
      EXPECT_NE(Log().find(Case.Warning), std::string::npos) << Case.Name << ": " << Log();
      EXPECT_NE(Log().find("WARNING: There is a risk of accidental overwriting by other code/data.\n"),
                std::string::npos)
          << Case.Name;
    }
  }
}

// Does not use Prepare, which expects the source pages to be released. Here the source is the tree
// published in the configuration table, and releasing it would be reported by TestFreePages.
TEST_F(KestrelFdtTest, TheFirmwaresTreeIsNotReleased) {
  // Exactly the tree's bytes, so that a read beyond them is caught.
  std::vector<UINT8> Tree = MakeTree();
  ASSERT_EQ(Bs->InstallConfigurationTable(&gFdtTableGuid, Tree.data()), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Tree.data());
  UINTN Size = Tree.size();
  ASSERT_EQ(KestrelPrepareFdt(kRamBase, "quiet", 0, 0, &Address, &Size), EFI_SUCCESS);
  EXPECT_NE(Address, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Tree.data()));
  EXPECT_EQ(Property(reinterpret_cast<void *>(Address), "/chosen", "bootargs"), Bytes("quiet"));
  EXPECT_EQ(gPages.Allocations.size(), 1u) << "only the prepared copy stays";
}

// A preparation that cannot be finished must still succeed, handing back the source tree byte for
// byte at its own address, with the copy and the map buffer released.
TEST_F(KestrelFdtTest, AbandonedEditsBootTheTreeAsLoaded) {
  std::vector<UINT8> Good = MakeTree([](void *Fdt) { AddNode(Fdt, "/", "soc"); });
  // A version 16 tree has no structure size: libfdt has to walk it, and a broken tag stops it.
  std::vector<UINT8> Walk = Good;
  fdt_set_version(Walk.data(), 16);
  int Soc = fdt_path_offset(Walk.data(), "/soc");
  ASSERT_GE(Soc, 0);
  // Overwrites the tag that opens the soc node. Broken reuses the offset, since both trees start
  // as the same bytes.
  std::memset(Walk.data() + fdt_off_dt_struct(Walk.data()) + Soc, 0x77, 4);
  // Version 17 keeps its size, so the copy succeeds, but no node can be found or added in it.
  std::vector<UINT8> Broken = Good;
  std::memset(Broken.data() + fdt_off_dt_struct(Broken.data()) + Soc, 0x77, 4);
  std::vector<UINT8> Full = NearlyFullTree();
  std::vector<PLATFORM_CORE_ENTRY> ManyCores;
  // Four cores to a group, ten groups. A new node takes 52 bytes (4 and 4 for its tags, 8 for the
  // name, 16 and 20 for its two properties), so 40 of them need 2080 bytes where fewer than 0x400
  // are left.
  for (UINT32 Core = 0; Core < 40; Core++) {
    ManyCores.push_back({Core / 4, Core % 4, 0, {}});
  }
  struct CASE {
    const char *Name;
    // References, so the 2 MiB tree is not copied; the vectors above outlive the table.
    const std::vector<UINT8> &Tree;
    UINTN FailAfter; // page allocations that succeed, the source tree's included
    bool Cores;
    const char *Log; // NULL: none
  } Cases[] = {
      {"no pages for the copy", Good, 1, false, nullptr},
      {"no pages for the memory map", Good, 2, false, nullptr},
      {"the copy is refused", Walk, MAX_UINTN, false, "fdt_open_into(): FDT_ERR_BADSTRUCTURE\n"},
      {"no chosen node", Broken, MAX_UINTN, false, "Error on finding 'chosen' node\n"},
      {"cpu nodes beyond the room", Full, MAX_UINTN, true, "Failed to add the cpu@"},
  };
  gPages.Map = {Descriptor(EfiRuntimeServicesCode, 0x40100000, 1)};
  for (const CASE &Case : Cases) {
    ReleasePages();
    HostedConsoleClear();
    if (Case.Cores) {
      PublishCores(ManyCores);
    } else {
      // A null table removes the entry. The status is ignored because there may be nothing to
      // remove.
      Bs->InstallConfigurationTable(&gPlatformCoreTableGuid, nullptr);
    }
    // The file is reported as at least 0x3000 bytes long, more than the small trees need, so the
    // check on Size proves that it is set to the tree's own size even when the edit is given up.
    const UINTN Loaded = std::max<UINTN>(0x3000, Case.Tree.size());
    EFI_PHYSICAL_ADDRESS Source = LoadFile(Case.Tree, Loaded);
    // Set after LoadFile, whose allocation is already counted: a limit of 1 refuses the copy, a
    // limit of 2 lets the copy through and refuses the map.
    gPages.FailAfter = Case.FailAfter;
    EFI_PHYSICAL_ADDRESS Address = Source;
    UINTN Size = Loaded;
    EXPECT_EQ(KestrelPrepareFdt(kRamBase, "quiet", 0x48000000, 0x1000, &Address, &Size), EFI_SUCCESS) << Case.Name;
    EXPECT_EQ(Address, Source) << Case.Name;
    EXPECT_EQ(Size, Case.Tree.size()) << Case.Name;
    // The edits must have been made in the copy only, since this tree is the one the kernel gets.
    EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(Source), Case.Tree.data(), Case.Tree.size()), 0) << Case.Name;
    // Only the source tree is left; the copy and the map went back whole.
    EXPECT_EQ(gPages.Allocations.size(), 1u) << Case.Name;
    EXPECT_EQ(gPages.Allocations.count(Source), 1u) << Case.Name;
    if (Case.Log != nullptr) {
      EXPECT_NE(Log().find(Case.Log), std::string::npos) << Case.Name << ": " << Log();
    }
    EXPECT_EQ(Console(), "") << Case.Name;
  }
}

} // namespace
