// The files the hosted machine writes when a loader jumps to a kernel: the kernel and the initial RAM disk as they
// lie in the emulated RAM, and nothing read for a range that lies outside it.
#include "CoreFixture.h"

#include <HostedMachine.h>

#include <libfdt.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

using BYTES = std::vector<UINT8>;

// A file that cannot be opened reads as empty, just like one of no length. The tests therefore
// check separately for existence where a file must be absent.
BYTES ReadBytes(const std::filesystem::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  return BYTES(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

class HostedMachineTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // The process id and the test's name keep runs side by side out of each other's files.
    // Anything left under the same name by an aborted run is removed before use.
    Directory =
        std::filesystem::temp_directory_path() / ("hosted-machine-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Directory);
    std::filesystem::create_directories(Directory);
  }
  void TearDown() override {
    std::filesystem::remove_all(Directory);
    CoreFixture::TearDown();
  }

  // Pages filled with a pattern that tells each region and each offset apart.
  EFI_PHYSICAL_ADDRESS Region(UINTN Pages, UINT8 Seed) {
    EFI_PHYSICAL_ADDRESS Address = 0;
    EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiLoaderData, Pages, &Address), EFI_SUCCESS);
    UINT8 *Bytes = At(Address);
    for (UINTN Index = 0; Index < EFI_PAGES_TO_SIZE(Pages); Index++) {
      // Multiplying by 7 alone would repeat every 256 bytes, since 256 * 7 is a multiple of 256.
      // Adding Index >> 8 shifts each block by one: offset 0 holds Seed, offset 256 holds Seed +
      // 1. A copy taken from the wrong offset then differs.
      Bytes[Index] = static_cast<UINT8>(Seed + Index * 7 + (Index >> 8));
    }
    return Address;
  }
  static UINT8 *At(EFI_PHYSICAL_ADDRESS Address) { return reinterpret_cast<UINT8 *>(static_cast<UINTN>(Address)); }
  static BYTES Bytes(EFI_PHYSICAL_ADDRESS Address, UINTN Size) { return BYTES(At(Address), At(Address) + Size); }

  std::filesystem::path Directory;
};

// The first address past the emulated RAM, taken as 64 MB from its base. The cases near the end of
// RAM depend on this size being the real one.
constexpr UINT64 RAM_END = HOSTED_RAM_BASE + 64 * SIZE_1MB;

TEST_F(HostedMachineTest, KernelAndInitialRamDiskComeFromRamWhenTheyLieInIt) {
  // The regions are allocated once and shared by all cases. The kernel and the RAM disk are only
  // read, while the tree is built anew in its two pages for each case.
  EFI_PHYSICAL_ADDRESS Kernel = Region(4, 0x10);
  EFI_PHYSICAL_ADDRESS Initrd = Region(2, 0x80);
  EFI_PHYSICAL_ADDRESS TreePages = Region(2, 0);
  VOID *Tree = At(TreePages);

  // Which properties the tree gets: none, both as 4 or as 8 byte cells, the start alone, or a
  // start of 12 bytes that is neither size.
  enum CELLS { None, Cells32, Cells64, StartOnly, OddLength };
  struct CASE {
    const char *What;
    CELLS Initrd;
    // Bends the otherwise good values of a case. Start and End are changed before they are written
    // into the tree, the handoff before it is passed on. In the case of the wrapping size, adding
    // ~0 - 0x100 to the kernel's address gives a sum 0x101 below it, so a plain check of the end
    // address would let it through.
    std::function<void(HOSTED_MACHINE_HANDOFF &, UINT64 &Start, UINT64 &End)> Change;
    bool KernelWritten, TreeWritten, InitrdWritten;
    std::string Complaint; // on stderr; empty: none
  } Cases[] = {
      {"64-bit cells", Cells64, [](HOSTED_MACHINE_HANDOFF &, UINT64 &, UINT64 &) {}, true, true, true, ""},
      {"32-bit cells", Cells32, [](HOSTED_MACHINE_HANDOFF &, UINT64 &, UINT64 &) {}, true, true, true, ""},
      {"no initial RAM disk", None, [](HOSTED_MACHINE_HANDOFF &, UINT64 &, UINT64 &) {}, true, true, false, ""},
      {"a start without an end", StartOnly, [](HOSTED_MACHINE_HANDOFF &, UINT64 &, UINT64 &) {}, true, true, false, ""},
      {"an empty initial RAM disk", Cells64, [](HOSTED_MACHINE_HANDOFF &, UINT64 &Start, UINT64 &End) { End = Start; },
       true, true, true, ""},
      {"cells of neither size", OddLength, [](HOSTED_MACHINE_HANDOFF &, UINT64 &, UINT64 &) {}, true, true, false,
       "/chosen/linux,initrd-start has 12 bytes; initrd.bin not written"},
      {"an initial RAM disk below RAM", Cells64,
       [](HOSTED_MACHINE_HANDOFF &, UINT64 &Start, UINT64 &End) {
         Start = 0x1000;
         End = 0x3000;
       },
       true, true, false, "linux,initrd-start=0x1000 linux,initrd-end=0x3000 lie outside RAM; initrd.bin not written"},
      {"an initial RAM disk past the end of RAM", Cells64,
       [](HOSTED_MACHINE_HANDOFF &, UINT64 &Start, UINT64 &End) {
         // Starts 0x800 bytes before the end of RAM and stops 0x800 after it, so checking the
         // start alone would not be enough.
         Start = RAM_END - 0x800;
         End = RAM_END + 0x800;
       },
       true, true, false, "lie outside RAM; initrd.bin not written"},
      {"an end before the start", Cells64,
       [](HOSTED_MACHINE_HANDOFF &, UINT64 &Start, UINT64 &End) { std::swap(Start, End); }, true, true, false,
       "lie outside RAM; initrd.bin not written"},
      {"a kernel below RAM", None, [](HOSTED_MACHINE_HANDOFF &H, UINT64 &, UINT64 &) { H.Kernel = 0x80000; }, false,
       true, false, "kernel=0x80000 kernel_size=12288 lies outside RAM; kernel.bin not written"},
      {"a kernel past the end of RAM", None,
       [](HOSTED_MACHINE_HANDOFF &H, UINT64 &, UINT64 &) { H.Kernel = RAM_END - 0x1000; }, false, true, false,
       "lies outside RAM; kernel.bin not written"},
      {"a kernel size that wraps", None,
       [](HOSTED_MACHINE_HANDOFF &H, UINT64 &, UINT64 &) { H.KernelSize = ~0ull - 0x100; }, false, true, false,
       "lies outside RAM; kernel.bin not written"},
      {"a tree outside RAM", Cells64, [](HOSTED_MACHINE_HANDOFF &H, UINT64 &, UINT64 &) { H.X0 = 0x2000; }, true, false,
       false, "the tree at x0=0x2000 lies outside RAM; fdt.dtb not written"},
      {"a tree in the last bytes of RAM", Cells64,
       [](HOSTED_MACHINE_HANDOFF &H, UINT64 &, UINT64 &) { H.X0 = RAM_END - 8; }, true, false, false,
       "lies outside RAM; fdt.dtb not written"},
      {"a tree whose size runs past RAM", Cells64, [](HOSTED_MACHINE_HANDOFF &, UINT64 &, UINT64 &) {}, true, false,
       false, "of 268435456 bytes does not fit in RAM; fdt.dtb not written"},
      {"no tree", Cells64, [](HOSTED_MACHINE_HANDOFF &H, UINT64 &, UINT64 &) { H.X0 = 0; }, true, true, false, ""},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    // Files of an earlier jump must not pass for this one's.
    for (const char *Name : {"kernel.bin", "initrd.bin", "fdt.dtb"}) {
      std::ofstream(Directory / Name) << "stale";
    }
    // The kernel's size is 0x3000, the 12288 bytes named in one of the complaints: three of the
    // four pages allocated.
    HOSTED_MACHINE_HANDOFF Handoff = {Kernel, TreePages, 0, 0, 0, Kernel, 0x3000};
    // Neither end is page aligned and the range crosses a page boundary: 0x1900 - 0x100 leaves
    // 0x1800 bytes. End is exclusive.
    UINT64 Start = Initrd + 0x100;
    UINT64 End = Initrd + 0x1900;
    // Starts from an empty tree each time, which also undoes the false total size one of the cases
    // writes.
    ASSERT_EQ(fdt_create_empty_tree(Tree, 2 * EFI_PAGE_SIZE), 0);
    // Has to come before the properties are set, since they store the changed Start and End.
    Case.Change(Handoff, Start, End);
    int Chosen = fdt_add_subnode(Tree, 0, "chosen");
    ASSERT_GE(Chosen, 0);
    if (Case.Initrd == Cells32) {
      // The cast drops the upper half, so this case holds only while the RAM disk lies below 4 GB.
      ASSERT_EQ(fdt_setprop_u32(Tree, Chosen, "linux,initrd-start", static_cast<UINT32>(Start)), 0);
      ASSERT_EQ(fdt_setprop_u32(Tree, Chosen, "linux,initrd-end", static_cast<UINT32>(End)), 0);
    } else if (Case.Initrd == Cells64 || Case.Initrd == StartOnly) {
      ASSERT_EQ(fdt_setprop_u64(Tree, Chosen, "linux,initrd-start", Start), 0);
      if (Case.Initrd == Cells64) {
        ASSERT_EQ(fdt_setprop_u64(Tree, Chosen, "linux,initrd-end", End), 0);
      }
    } else if (Case.Initrd == OddLength) {
      UINT8 Twelve[12] = {};
      ASSERT_EQ(fdt_setprop(Tree, Chosen, "linux,initrd-start", Twelve, sizeof(Twelve)), 0);
      ASSERT_EQ(fdt_setprop_u64(Tree, Chosen, "linux,initrd-end", End), 0);
    }
    // Only once the tree is built: libfdt would believe the size too.
    if (std::string(Case.What) == "a tree whose size runs past RAM") {
      // 0x10000000 is 268435456 bytes, four times the 64 MB of RAM, though the tree itself starts
      // at a good address.
      fdt_set_totalsize(Tree, 0x10000000);
    }

    ::testing::internal::CaptureStderr();
    // A refused range is reported on stderr and its file is left out, but the call as a whole
    // still succeeds.
    EXPECT_TRUE(HostedMachineWriteHandoff(Directory.string(), Handoff));
    std::string Errors = ::testing::internal::GetCapturedStderr();

    if (Case.KernelWritten) {
      EXPECT_EQ(ReadBytes(Directory / "kernel.bin"), Bytes(Kernel, 0x3000));
    } else {
      EXPECT_FALSE(std::filesystem::exists(Directory / "kernel.bin"));
    }
    if (Case.TreeWritten) {
      // Without a tree, fdt.dtb is expected to read as empty and not as the stale text, and
      // nothing is said on stderr. Otherwise the file has as many bytes as the tree's header
      // states.
      EXPECT_EQ(ReadBytes(Directory / "fdt.dtb"), Handoff.X0 == 0 ? BYTES() : Bytes(TreePages, fdt_totalsize(Tree)));
    } else {
      EXPECT_FALSE(std::filesystem::exists(Directory / "fdt.dtb"));
    }
    // The range of the RAM disk is read from the tree, so the cases with a refused or absent tree
    // expect no initrd.bin either, even though the cells were written correctly.
    if (Case.InitrdWritten) {
      EXPECT_EQ(ReadBytes(Directory / "initrd.bin"), Bytes(Start, End - Start));
    } else {
      EXPECT_FALSE(std::filesystem::exists(Directory / "initrd.bin"));
    }
    // The good cases must be silent, so the whole of stderr is compared. For the others the prefix
    // and the case's own part of the message are enough.
    if (Case.Complaint.empty()) {
      EXPECT_EQ(Errors, "");
    } else {
      EXPECT_NE(Errors.find("uefi-host: --handoff: "), std::string::npos) << Errors;
      EXPECT_NE(Errors.find(Case.Complaint), std::string::npos) << Errors;
    }
    // These two are expected in every case, whichever of the memory ranges were refused.
    EXPECT_TRUE(std::filesystem::exists(Directory / "handoff.txt"));
    EXPECT_TRUE(std::filesystem::exists(Directory / "mmio.txt"));
  }
}

TEST_F(HostedMachineTest, ADirectoryThatCannotBeWrittenIsAFailure) {
  EFI_PHYSICAL_ADDRESS Kernel = Region(1, 0x20);
  HOSTED_MACHINE_HANDOFF Handoff = {Kernel, 0, 0, 0, 0, Kernel, 100};
  // The kernel's range is good, so the failure can only come from the directory, which does not
  // exist and is not created by the call.
  EXPECT_FALSE(HostedMachineWriteHandoff((Directory / "missing").string(), Handoff));
}

} // namespace
