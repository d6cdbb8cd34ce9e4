// Kestrel through uefi-host from every kind of device a boot path can name (host directory volume, GPT and MBR
// partitions, a USB stick, firmware volumes, RAM ranges, a network boot file), with the firmware's own tree and
// core table, and every failure the kernel start and the tree preparation report to the user. Each case is its
// own uefi-host process: the jump ends it, and the hand-off it leaves is checked with libfdt and dtc.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <libfdt.h>

#include "FvPackImage.h"
#include "KestrelTestFiles.h"
#include "VolumePack.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace KestrelTest;

// Serves purely as a modulus in the checks: the entry point must leave exactly the case's text
// offset when divided by it, and the tree address in x0 must leave zero.
constexpr uint64_t TwoMiB = 0x200000;
// With RamSize this bounds the placement checks at 0x40000000 to 0x60000000. The fixed addresses
// of the memory cases, 0x50000000 up to the flood ranges from 0x54000000, have to stay inside that
// window.
constexpr uint64_t RamBase = 0x40000000;
constexpr uint64_t RamSize = 0x20000000; // uefi-host's default 512M
// Put in front of a partition node only by the full-path case; the short-form cases leave it out
// so that the partition has to be found by its signature.
const std::string FirstDisk = "VenHw(7A3C5E10-92B4-4F61-8D2E-61B0C4A5D3F7,00000000)";
const std::string FirstNic = "VenHw(862F51BD-CF14-40E9-80F2-4B70A30A61C9,00000000)";
const std::string PartitionGuid = "3C1F9A52-7D04-4E6B-A8C9-15B2E0F47D61";
constexpr uint32_t MbrSignature = 0x4B455354;
// Each of these three names is used twice, once to build the file into the firmware volume and
// once in the FvFile() path that asks for it, so both sides stay in step through the constant.
const std::string KernelFileGuid = "A1B2C3D4-0001-4E5F-8A9B-0C1D2E3F4A01";
const std::string InitrdFileGuid = "A1B2C3D4-0002-4E5F-8A9B-0C1D2E3F4A02";
const std::string TreeFileGuid = "A1B2C3D4-0003-4E5F-8A9B-0C1D2E3F4A03";

// Runs Command through the shell; its exit status, with standard output and error in *Output.
int RunCommandWithErrors(const std::string &Command, std::string *Output) {
  return RunCommand(Command + " 2>&1", Output);
}

// Gives upper-case digits without padding, so zero becomes "0x0". The longest result, "0x" with 16
// digits and the terminator, is 19 bytes and fits the buffer.
std::string Hex(uint64_t Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// Reports a bad text as a non-fatal failure and still returns an array, because the fatal ASSERT
// macros can't be used in a function that returns a value.
std::array<uint8_t, 16> Guid(const std::string &Text) {
  std::array<uint8_t, 16> Result{};
  EXPECT_TRUE(FvPackParseGuid(Text, &Result)) << Text;
  return Result;
}

// A tree of its own bootargs and no chosen-node initrd, as a firmware might publish it, without "chosen".
const std::string FirmwareTree = "/dts-v1/;\n/ { #address-cells = <2>; #size-cells = <2>; model = \"hosted\"; };\n";
// Cores that would take the spin-table start method if the loader installed its trampoline.
const std::string SpinTableTree = "/dts-v1/;\n/ { #address-cells = <2>; #size-cells = <2>; chosen { };\n"
                                  "  cpus { #address-cells = <2>; #size-cells = <0>;\n"
                                  "    cpu@0 { device_type = \"cpu\"; reg = <0 0>; enable-method = \"spin-table\"; };\n"
                                  "    cpu@1 { device_type = \"cpu\"; reg = <0 1>; enable-method = \"spin-table\"; };\n"
                                  "  };\n};\n";

// Where one run keeps its files, and what it hands uefi-host.
struct WORKSPACE {
  std::filesystem::path Root;
  // Options and values are separate elements in order. The test body quotes each one on its own,
  // so a path with shell characters in it stays one argument.
  std::vector<std::string> HostArguments;
  // The test body fills these before it calls the case's Prepare, which writes them to wherever
  // the case boots from and uses their sizes. The checks after the run compare against the same
  // bytes.
  BYTES Kernel, InitrdFile, Tree;

  std::string Path(const std::string &Name) const { return (Root / Name).string(); }
  void Write(const std::string &Name, const BYTES &Bytes) const { WriteBytes(Root / Name, Bytes); }
  void Host(const std::string &Option, const std::string &Value) {
    HostArguments.push_back(Option);
    HostArguments.push_back(Value);
  }
  // Compiles the case's source to a blob and reads it back. A dtc failure is recorded without
  // stopping here; the caller stops on an empty result.
  BYTES CompileTree(const std::string &Dts) const {
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before dtc opens it. A named stream would still be holding the text back.
    std::ofstream(Root / "source.dts", std::ios::trunc) << Dts;
    std::string Output;
    EXPECT_EQ(RunCommandWithErrors(
                  "dtc -q -I dts -O dtb -o " + Quote(Path("compiled.dtb")) + " " + Quote(Path("source.dts")), &Output),
              0)
        << "dtc (Debian package device-tree-compiler) is needed: " << Output;
    return ReadBytes(Root / "compiled.dtb");
  }
  // The three boot files in a host directory volume.
  void HostDirectory() const {
    Write("volume/Image", Kernel);
    Write("volume/initrd", InitrdFile);
    Write("volume/tree.dtb", Tree);
  }
  // Our volume format holding the three files, as a partition's content.
  BYTES VolumeImage() const {
    // The two files under boot/ are reached through a subdirectory. OnPartition spells the same
    // names with backslashes, so a change here needs the same change there.
    std::vector<VOLUME_PACK_ENTRY> Entries = {{"Image", Kernel}, {"boot/initrd", InitrdFile}, {"boot/tree.dtb", Tree}};
    BYTES Image;
    std::string Error;
    EXPECT_TRUE(VolumePackBuild(Entries, u"KESTREL", &Image, &Error)) << Error;
    return Image;
  }
  // A disk with that volume as its only partition; the partition's hard-drive node in text.
  std::string Disk(const std::string &Name, VOLUME_PACK_TABLE Table) const {
    std::vector<VOLUME_PACK_PARTITION> Partitions(1);
    Partitions[0].Content = VolumeImage();
    Partitions[0].ExtraBlocks = 8;
    Partitions[0].UniqueGuid = Guid(PartitionGuid);
    BYTES Image;
    std::string Error;
    EXPECT_TRUE(VolumePackDisk(Table, Partitions, MbrSignature, &Image, &Error)) << Error;
    Write(Name, Image);
    // A GPT node identifies the partition by its GUID, an MBR node by the disk's signature, here
    // "MBR,0x4B455354". The start and block count that follow are computed from the same partition
    // list as the image, so the text matches the disk even when the file sizes change.
    std::string Signature = Table == VolumePackGpt ? "GPT," + PartitionGuid : "MBR," + Hex(MbrSignature);
    return "HD(1," + Signature + "," + Hex(VolumePackPartitionStart(Partitions, 0)) + "," +
           Hex(VolumePackPartitionBlocks(Partitions[0])) + ")";
  }
  void FirmwareVolume(const std::string &Name, const std::vector<FV_PACK_FILE> &Files) const {
    std::string Error;
    // An empty image is how the builder's failure shows; the reason is then in Error.
    BYTES Image = FvPackBuild(Files, &Error);
    EXPECT_FALSE(Image.empty()) << Error;
    Write(Name, Image);
  }
};

// A file whose bytes the volume hands out whole.
FV_PACK_FILE RawFile(const std::string &Name, const BYTES &Data) {
  FV_PACK_FILE File;
  File.Name = Guid(Name);
  File.Type = FV_PACK_FILE_RAW;
  File.Data = Data;
  return File;
}

// An application file: a user-interface section, then the PE32 section that the loader takes alone.
FV_PACK_FILE Pe32File(const std::string &Name, const BYTES &Data) {
  FV_PACK_FILE File;
  File.Name = Guid(Name);
  File.Type = FV_PACK_FILE_APPLICATION;
  FV_PACK_SECTION Label;
  Label.Type = FV_PACK_SECTION_USER_INTERFACE;
  EXPECT_TRUE(FvPackUserInterface("Payload", &Label.Data));
  File.Sections.push_back(Label);
  // Data goes in as it is and need not be an executable: FirmwareVolumeRawKernel wraps the initrd
  // and the tree this way.
  File.Sections.push_back(FV_PACK_SECTION{FV_PACK_SECTION_PE32, Data});
  return File;
}

// The last field is Start + Size, so a size of zero yields two equal addresses, which is the range
// EmptyKernelRange expects to be refused.
std::string MemoryMapped(uint64_t Start, size_t Size) {
  return "MemoryMapped(0x0," + Hex(Start) + "," + Hex(Start + Size) + ")";
}

// The kernel, initrd and tree paths and the command line of one boot; an empty path leaves its flag out.
struct BOOT_PATHS {
  // Several helpers fill this by position, so the order kernel, initrd, tree, command line must
  // not change.
  std::string Kernel, Initrd, Tree, CommandLine;
};

// One row of the table, filled by position. The members with defaults can be left off the end, but
// a row that sets Cores or Reserved has to spell out what comes before, as in "0, {}, 6".
struct DEVICE_CASE {
  // Becomes part of the work directory and of the test's name, so it must be unique and hold only
  // letters, digits and underscores, as googletest requires.
  const char *Name;
  uint64_t TextOffset;
  bool LegacyKernel;
  bool LegacyInitrd;
  // The test body compares this pointer with &FirmwareTree and &SpinTableTree to choose its
  // checks. A row pointing at a copy with equal text would be judged by the wrong rules.
  const std::string *Dts;
  // Writes the files and adds the uefi-host options; answers the boot paths.
  std::function<BOOT_PATHS(WORKSPACE &)> Prepare;
  // Success: the expected cores (0: no core table, nodes untouched). Failure: the exit status and console lines.
  int ExitStatus = 0;
  // Each entry is searched for anywhere in the combined output, without regard to order, so a line
  // with a variable part can be given as two pieces.
  std::vector<std::string> Console = {};
  unsigned Cores = 0;
  // Host addresses that must be reserved in the tree handed over.
  std::vector<uint64_t> Reserved = {};
};

// Test names and failure reports show the case's name rather than its bytes.
void PrintTo(const DEVICE_CASE &Case, std::ostream *Out) { *Out << Case.Name; }

// Builds for example: boot KERNEL -f INITRD -d TREE -c "ARGS". The inner quotes keep a command
// line with spaces together, and the test body then quotes the whole line once more for the shell.
std::string BootLine(const BOOT_PATHS &Paths) {
  std::string Line = "boot " + Paths.Kernel;
  if (!Paths.Initrd.empty()) {
    Line += " -f " + Paths.Initrd;
  }
  if (!Paths.Tree.empty()) {
    Line += " -d " + Paths.Tree;
  }
  if (!Paths.CommandLine.empty()) {
    Line += " -c \"" + Paths.CommandLine + "\"";
  }
  return Line;
}

// The plain setup, which many other cases call first and then alter, either by changing the
// returned paths or by overwriting a file in the volume.
BOOT_PATHS FromHostDirectory(WORKSPACE &Work) {
  Work.HostDirectory();
  Work.Host("--volume", Work.Path("volume"));
  return {HostVolume + "/Image", HostVolume + "/initrd", HostVolume + "/tree.dtb", "console=ttyAMA0 root=/dev/ram0"};
}

// Prefix comes without a trailing slash. The slash added here separates device path nodes, while
// the backslashes belong to the file name inside the volume.
BOOT_PATHS OnPartition(const std::string &Prefix) {
  return {Prefix + "/\\Image", Prefix + "/\\boot\\initrd", Prefix + "/\\boot\\tree.dtb", "console=ttyAMA0 rootwait"};
}

// The paths name files only and no volume, so the loader's side has to find the volume that holds
// them.
BOOT_PATHS InFirmwareVolume() {
  return {"FvFile(" + KernelFileGuid + ")", "FvFile(" + InitrdFileGuid + ")", "FvFile(" + TreeFileGuid + ")",
          "console=ttyAMA0"};
}

// Many small reserved RAM ranges, apart so that no two descriptors merge: more reservations than the room the
// tree is given for its edits can hold.
constexpr int FloodRanges = 64;
// The ranges are 0x2000 apart and hold 16 bytes each, so a free page lies between neighbours. The
// last of the 64 starts at 0x54000000 + 63 * 0x2000 = 0x5407E000, well inside RAM.
constexpr uint64_t FloodBase = 0x54000000;
std::vector<uint64_t> FloodAddresses() {
  std::vector<uint64_t> Addresses;
  for (int Index = 0; Index < FloodRanges; Index++) {
    // EveryReservationFits repeats this formula for its --memory options; the two must change
    // together.
    Addresses.push_back(FloodBase + Index * 0x2000);
  }
  return Addresses;
}

// Building the table touches no files. The Prepare functions run later, each in its own test, once
// the workspace has a directory and its three boot files.
std::vector<DEVICE_CASE> Cases() {
  std::vector<DEVICE_CASE> Table = {
      {"HostDirectory", 0x80000, false, false, &PlainTree, FromHostDirectory},
      {"HostDirectoryLegacyHeaders", 0x80000, true, true, &PlainTree, FromHostDirectory},
      {"TextOffsetZero", 0, false, false, &PlainTree, FromHostDirectory},
      {"GptPartitionFullPath", 0x80000, false, false, &PlainTree,
       [](WORKSPACE &Work) {
         std::string Partition = Work.Disk("disk.img", VolumePackGpt);
         Work.Host("--disk", Work.Path("disk.img"));
         return OnPartition(FirstDisk + "/" + Partition);
       }},
      {"GptPartitionShortForm", 0x80000, true, false, &PlainTree,
       [](WORKSPACE &Work) {
         std::string Partition = Work.Disk("disk.img", VolumePackGpt);
         Work.Host("--disk", Work.Path("disk.img"));
         return OnPartition(Partition);
       }},
      {"MbrPartitionShortForm", 0x80000, false, true, &PlainTree,
       [](WORKSPACE &Work) {
         std::string Partition = Work.Disk("disk.img", VolumePackMbr);
         Work.Host("--disk", Work.Path("disk.img"));
         return OnPartition(Partition);
       }},
      {"UsbClassWildcard", 0x80000, false, false, &PlainTree,
       [](WORKSPACE &Work) {
         std::string Partition = Work.Disk("stick.img", VolumePackGpt);
         Work.Host("--usb-disk", Work.Path("stick.img"));
         // In a UsbClass node 0xFFFF as vendor and product and 0xFF as subclass and protocol match
         // anything, which leaves class 0x08, mass storage, as the condition.
         return OnPartition("UsbClass(0xFFFF,0xFFFF,0x08,0xFF,0xFF)/" + Partition);
       }},
      {"UsbWwid", 0x80000, false, true, &PlainTree,
       [](WORKSPACE &Work) {
         std::string Partition = Work.Disk("stick.img", VolumePackGpt);
         Work.Host("--usb-disk", Work.Path("stick.img") + ",vid=0x1209,pid=0x7501,serial=KESTREL01,wwid");
         // Vendor, product and serial number repeat the options given to the stick above, and must
         // be changed with them.
         return OnPartition("UsbWwid(0x1209,0x7501,0,\"KESTREL01\")/" + Partition);
       }},
      {"FirmwareVolumeKernelSection", 0x80000, false, true, &PlainTree,
       [](WORKSPACE &Work) {
         // The kernel sits in a PE32 section and the other two are raw files; the next case swaps
         // this round, so both ways of reading a file are used for the kernel and for the other
         // two.
         Work.FirmwareVolume("boot.fv", {Pe32File(KernelFileGuid, Work.Kernel),
                                         RawFile(InitrdFileGuid, Work.InitrdFile), RawFile(TreeFileGuid, Work.Tree)});
         Work.Host("--fv", Work.Path("boot.fv"));
         return InFirmwareVolume();
       }},
      {"FirmwareVolumeRawKernel", 0x80000, true, false, &PlainTree,
       [](WORKSPACE &Work) {
         Work.FirmwareVolume("boot.fv", {RawFile(KernelFileGuid, Work.Kernel),
                                         Pe32File(InitrdFileGuid, Work.InitrdFile), Pe32File(TreeFileGuid, Work.Tree)});
         Work.Host("--fv", Work.Path("boot.fv"));
         return InFirmwareVolume();
       }},
      {"MemoryRanges", 0x80000, false, true, &PlainTree,
       [](WORKSPACE &Work) {
         Work.Write("Image", Work.Kernel);
         Work.Write("initrd", Work.InitrdFile);
         Work.Write("tree.dtb", Work.Tree);
         Work.Host("--memory", Work.Path("Image") + "@0x50000000");
         Work.Host("--memory", Work.Path("initrd") + "@0x51000000");
         Work.Host("--memory", Work.Path("tree.dtb") + "@0x52000000");
         // The type is written out because a lambda's return type can't be deduced from a bare
         // braced list.
         return BOOT_PATHS{MemoryMapped(0x50000000, Work.Kernel.size()),
                           MemoryMapped(0x51000000, Work.InitrdFile.size()), MemoryMapped(0x52000000, Work.Tree.size()),
                           "earlycon"};
       },
       0, {}, 0, {0x50000000, 0x51000000, 0x52000000}},
      {"NetworkBootKernel", 0x80000, false, false, &PlainTree,
       [](WORKSPACE &Work) {
         BOOT_PATHS Paths = FromHostDirectory(Work);
         Work.Host("--nic", "virtual,mac=02:4B:45:53:00:01,pxe=" + Work.Path("volume/Image"));
         // The address is the one in the --nic option without its colons. Only the kernel comes
         // over the network; the initrd and the tree are still read from the host directory.
         Paths.Kernel = FirstNic + "/MAC(024B45530001,0x1)";
         return Paths;
       }},
      {"FirmwareTreeWithoutInitrd", 0x80000, false, false, &FirmwareTree,
       [](WORKSPACE &Work) {
         BOOT_PATHS Paths = FromHostDirectory(Work);
         // Here the compiled tree reaches the firmware through --dtb. Clearing the tree path below
         // drops -d from the boot line, so the copy in the volume is not named and the firmware's
         // tree is the one that gets used.
         Work.Write("firmware.dtb", Work.Tree);
         Work.Host("--dtb", Work.Path("firmware.dtb"));
         Paths.Initrd.clear();
         Paths.Tree.clear();
         return Paths;
       }},
      {"CoreTableBuildsTheCpus", 0x80000, false, false, &PlainTree,
       [](WORKSPACE &Work) {
         // PlainTree brings no cpus node, so the six nodes the test counts must come from the core
         // table.
         Work.Host("--cores", "6");
         return FromHostDirectory(Work);
       },
       0, {}, 6},
      {"CoreTableLeavesSpinTableCoresParked", 0x80000, false, false, &SpinTableTree,
       [](WORKSPACE &Work) {
         // Two cores to match the two cpu nodes SpinTableTree already has; the test expects the
         // count to remain two.
         Work.Host("--cores", "2");
         return FromHostDirectory(Work);
       },
       0, {}, 2},
      // The prepared tree may grow to the whole of its allocation: every one of them is reserved.
      {"EveryReservationFits", 0x80000, false, false, &PlainTree,
       [](WORKSPACE &Work) {
         Work.Write("word", BYTES(16, 0x77));
         for (int Index = 0; Index < FloodRanges; Index++) {
           Work.Host("--memory", Work.Path("word") + "@" + Hex(FloodBase + Index * 0x2000));
         }
         return FromHostDirectory(Work);
       },
       0, {}, 0, FloodAddresses()},
  };

  // Failures: the status is 100 plus the low byte of the EFI status the loader returns.
  auto Missing = [](std::string BOOT_PATHS::*Member, std::string Replacement) {
    // Captures by value because the returned function runs long after Missing has returned. Member
    // picks the path to replace, and an empty Replacement removes that path's flag from the boot
    // line, as NoTreeAtAll does.
    return [Member, Replacement](WORKSPACE &Work) {
      BOOT_PATHS Paths = FromHostDirectory(Work);
      Paths.*Member = Replacement;
      return Paths;
    };
  };
  // The statuses used are 114 for Not Found (14), 102 for Invalid Parameter (2) and 103 for
  // Unsupported (3).
  std::vector<DEVICE_CASE> Failures = {
      {"MissingKernel", 0x80000, false, false, &PlainTree, Missing(&BOOT_PATHS::Kernel, HostVolume + "/NoImage"), 114,
       {"ERROR: Did not find Linux kernel (Not Found).\n"}},
      {"EmptyKernelRange", 0x80000, false, false, &PlainTree, Missing(&BOOT_PATHS::Kernel, MemoryMapped(0x50000000, 0)),
       102, {"ERROR: Did not find Linux kernel (Invalid Parameter).\n"}},
      {"KernelOnANicWithoutNetworkBoot", 0x80000, false, false, &PlainTree,
       [](WORKSPACE &Work) {
         BOOT_PATHS Paths = FromHostDirectory(Work);
         // The same kind of card as in NetworkBootKernel but without pxe=. The device itself
         // exists, so the expected answer is Unsupported and not Not Found.
         Work.Host("--nic", "virtual,mac=02:4B:45:53:00:02");
         Paths.Kernel = FirstNic + "/MAC(024B45530002,0x1)";
         return Paths;
       },
       103, {"ERROR: Did not find Linux kernel (Unsupported).\n"}},
      {"KernelOnNoMatchingPartition", 0x80000, false, false, &PlainTree,
       [](WORKSPACE &Work) {
         std::string Partition = Work.Disk("disk.img", VolumePackGpt);
         Work.Host("--disk", Work.Path("disk.img"));
         BOOT_PATHS Paths = OnPartition(Partition);
         // The disk has a single partition. This node carries that partition's GUID but number 2,
         // and the case expects that it is not taken as a match.
         Paths.Kernel = "HD(2,GPT," + PartitionGuid + ",0x800,0x100)/\\Image";
         return Paths;
       },
       114, {"ERROR: Did not find Linux kernel (Not Found).\n"}},
      {"MissingInitrd", 0x80000, false, false, &PlainTree, Missing(&BOOT_PATHS::Initrd, HostVolume + "/noinitrd"), 114,
       {"ERROR: Did not find initrd image (Not Found).\n"}},
      {"InitrdNotInTheVolume", 0x80000, false, false, &PlainTree,
       [](WORKSPACE &Work) {
         BOOT_PATHS Paths = FromHostDirectory(Work);
         // The volume exists and holds a file, but not the one asked for, so it is the lookup
         // inside the volume that has to fail.
         Work.FirmwareVolume("boot.fv", {RawFile(TreeFileGuid, Work.Tree)});
         Work.Host("--fv", Work.Path("boot.fv"));
         Paths.Initrd = "FvFile(" + InitrdFileGuid + ")";
         return Paths;
       },
       114, {"ERROR: Did not find initrd image (Not Found).\n"}},
      {"MissingTreeFile", 0x80000, false, false, &PlainTree, Missing(&BOOT_PATHS::Tree, HostVolume + "/none.dtb"), 114,
       {"ERROR: Did not find Device Tree blob (Not Found).\n"}},
      {"NoTreeAtAll", 0x80000, false, false, &PlainTree, Missing(&BOOT_PATHS::Tree, ""), 114,
       {"ERROR: Did not get the Device Tree blob (Not Found).\n"}},
      {"TreeWithABadHeader", 0x80000, false, false, &PlainTree,
       [](WORKSPACE &Work) {
         BOOT_PATHS Paths = FromHostDirectory(Work);
         BYTES Broken = Work.Tree;
         // Spoils the first byte of the tree's magic number, 0xD0 to 0x2F. libfdt answers that
         // with -9, FDT_ERR_BADMAGIC, the number in the console line below.
         Broken[0] ^= 0xFF;
         // Must come after FromHostDirectory, which writes the intact tree under the same name.
         Work.Write("volume/tree.dtb", Broken);
         return Paths;
       },
       102,
       {"ERROR: Device Tree header not valid (err:-9)\n",
        "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\n"}},
      {"TreeCutShort", 0x80000, false, false, &PlainTree,
       [](WORKSPACE &Work) {
         BOOT_PATHS Paths = FromHostDirectory(Work);
         // The first 40 bytes are the header, so it survives whole and still states the full size.
         // That is what lets the loader report 64 bytes out of a total; the total depends on dtc,
         // hence the two pieces of the expected line.
         Work.Write("volume/tree.dtb", BYTES(Work.Tree.begin(), Work.Tree.begin() + 64));
         return Paths;
       },
       102,
       {"ERROR: Incomplete FDT. Only 64/", " bytes have been loaded.\n",
        "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\n"}},
  };
  Table.insert(Table.end(), Failures.begin(), Failures.end());
  return Table;
}

class KestrelDevicesTest : public ::testing::TestWithParam<DEVICE_CASE> {
protected:
  void SetUp() override {
    // The process id and the case name keep test processes running side by side out of each
    // other's files. The removal below clears what an earlier process with the same id may have
    // left.
    Work.Root = std::filesystem::temp_directory_path() /
                ("kestrel-devices-" + std::to_string(::getpid()) + "-" + GetParam().Name);
    std::filesystem::remove_all(Work.Root);
    std::filesystem::create_directories(Work.Root / "handoff");
  }
  void TearDown() override { std::filesystem::remove_all(Work.Root); }

  WORKSPACE Work;
};

// Reads a big-endian value of two cells. A missing property or one of another length is recorded
// as a failure and read as 0, so the caller can go on without touching bad memory.
uint64_t PropertyU64(const void *Fdt, int Node, const char *Name) {
  int Length = 0;
  const void *Value = fdt_getprop(Fdt, Node, Name, &Length);
  EXPECT_NE(Value, nullptr) << Name;
  EXPECT_EQ(Length, 8) << Name;
  return Value == nullptr || Length != 8 ? 0 : fdt64_ld(static_cast<const fdt64_t *>(Value));
}

TEST_P(KestrelDevicesTest, BootsAndHandsOver) {
  const DEVICE_CASE &Case = GetParam();
  // The file is 0x5123 bytes before any legacy header, while the image size it declares is
  // 0x400000. The checks below use the large figure for the memory the kernel occupies and the
  // real file size for kernel_size.
  Work.Kernel = Arm64Kernel(0x5000 + 0x123, Case.TextOffset, 0x400000, Case.LegacyKernel);
  Work.InitrdFile = Initrd(0x2345, Case.LegacyInitrd);
  Work.Tree = Work.CompileTree(*Case.Dts);
  ASSERT_FALSE(Work.Tree.empty());
  // Needs the three files above to be ready, and must run before the command is put together
  // because it adds the host arguments.
  BOOT_PATHS Paths = Case.Prepare(Work);

  std::string Command = UEFI_HOST;
  Command += " --clock manual --handoff " + Quote(Work.Path("handoff"));
  for (const std::string &Argument : Work.HostArguments) {
    Command += " " + Quote(Argument);
  }
  Command += " " + Quote(BootLine(Paths));
  std::string Output;
  int Status = RunCommandWithErrors(Command, &Output);
  // Fatal, since everything below reads files that exist only after the expected outcome. The
  // message holds the full command so that the run can be repeated by hand.
  ASSERT_EQ(Status, Case.ExitStatus) << Command << "\n" << Output;
  for (const std::string &Line : Case.Console) {
    EXPECT_NE(Output.find(Line), std::string::npos) << "missing \"" << Line << "\" in:\n" << Output;
  }
  if (Case.ExitStatus == 0) {
    EXPECT_EQ(Output.find("ERROR"), std::string::npos) << Output;
  } else {
    // A refused boot must end before the jump, so no hand-off may have been written; there is then
    // nothing more to check.
    EXPECT_FALSE(std::filesystem::exists(Work.Root / "handoff" / "handoff.txt")) << Output;
    return;
  }

  std::map<std::string, std::string> Handoff = KeyValues(ReadText(Work.Root / "handoff" / "handoff.txt"));
  for (const char *Key : {"entry", "x0", "x1", "x2", "x3", "kernel", "kernel_size"}) {
    // Checked first because operator[] on the map would create a missing key with an empty text,
    // and std::stoull throws on that.
    ASSERT_EQ(Handoff.count(Key), 1u) << Key << "\n" << Output;
  }
  uint64_t Kernel = std::stoull(Handoff["kernel"], nullptr, 16);
  uint64_t Entry = std::stoull(Handoff["entry"], nullptr, 16);
  uint64_t X0 = std::stoull(Handoff["x0"], nullptr, 16);
  // The Image itself, after a legacy header, is what sits text_offset above a 2 MiB boundary.
  EXPECT_EQ(Entry % TwoMiB, Case.TextOffset) << Handoff["entry"];
  EXPECT_GE(Kernel, RamBase);
  EXPECT_LE(Kernel + 0x400000, RamBase + RamSize);
  // Legacy kernels are left out because the 64-byte header moves the load address: with the entry
  // at 0x80000 above a boundary, the file starts at 0x7FFC0.
  if (Case.TextOffset == 0x80000 && !Case.LegacyKernel) {
    EXPECT_EQ(Kernel, RamBase + 0x80000) << "the first choice of place is free on a fresh machine";
  }
  EXPECT_EQ(Entry, Kernel + (Case.LegacyKernel ? 64 : 0));
  EXPECT_EQ(Handoff["kernel_size"], std::to_string(Work.Kernel.size()));
  EXPECT_EQ(Handoff["x1"], "0x0");
  EXPECT_EQ(Handoff["x2"], "0x0");
  EXPECT_EQ(Handoff["x3"], "0x0");
  EXPECT_NE(X0, 0u);
  EXPECT_EQ(X0 % TwoMiB, 0u) << Handoff["x0"];
  EXPECT_GE(X0, RamBase);
  EXPECT_LT(X0, RamBase + RamSize);

  BYTES Fdt = ReadBytes(Work.Root / "handoff" / "fdt.dtb");
  // 40 bytes is the size of the tree header, so the libfdt calls that follow don't read past the
  // end of a short file.
  ASSERT_GE(Fdt.size(), 40u);
  ASSERT_EQ(fdt_check_header(Fdt.data()), 0);
  ASSERT_EQ(fdt_totalsize(Fdt.data()), Fdt.size());
  std::string Dts;
  // A second reader besides libfdt has to accept the tree, and its text serves as the report for
  // the failures below.
  ASSERT_EQ(RunCommandWithErrors("dtc -q -I dtb -O dts " + Quote(Work.Path("handoff/fdt.dtb")), &Dts), 0) << Dts;
  ASSERT_NE(Dts.find("chosen {"), std::string::npos) << Dts;

  int Chosen = fdt_path_offset(Fdt.data(), "/chosen");
  ASSERT_GE(Chosen, 0) << Dts;
  const char *BootArgs = static_cast<const char *>(fdt_getprop(Fdt.data(), Chosen, "bootargs", nullptr));
  ASSERT_NE(BootArgs, nullptr) << Dts;
  EXPECT_EQ(std::string(BootArgs), Paths.CommandLine);
  if (Paths.Initrd.empty()) {
    EXPECT_EQ(fdt_getprop(Fdt.data(), Chosen, "linux,initrd-start", nullptr), nullptr) << Dts;
    EXPECT_EQ(fdt_getprop(Fdt.data(), Chosen, "linux,initrd-end", nullptr), nullptr) << Dts;
  } else {
    // The initrd's pages start on a page; the start handed over skips a legacy header.
    uint64_t Start = PropertyU64(Fdt.data(), Chosen, "linux,initrd-start");
    uint64_t End = PropertyU64(Fdt.data(), Chosen, "linux,initrd-end");
    EXPECT_EQ(Start % 4096, Case.LegacyInitrd ? 64u : 0u) << Hex(Start);
    EXPECT_EQ(End - Start, Work.InitrdFile.size() - (Case.LegacyInitrd ? 64 : 0));
    EXPECT_GE(Start, RamBase);
    // The limit works out as 0x48000000.
    EXPECT_LE(End, RamBase + 0x08000000) << "the initrd is loaded below base + 128 MiB";
    // Either wholly below or wholly above the kernel's full 4 MiB, not just the bytes of its file:
    // a kernel uses memory past its file's end, and an initrd there would be overwritten.
    EXPECT_TRUE(End <= Kernel || Start >= Kernel + 0x400000) << "the initrd overlaps the kernel's image_size";
  }

  if (Case.Dts == &FirmwareTree) {
    const char *Model = static_cast<const char *>(fdt_getprop(Fdt.data(), 0, "model", nullptr));
    ASSERT_NE(Model, nullptr) << "the firmware's own tree is the one edited:\n" << Dts;
    EXPECT_STREQ(Model, "hosted");
  }

  // libfdt also matches a node with a unit address, such as memory@40000000, when the name asked
  // for has none.
  int Memory = fdt_subnode_offset(Fdt.data(), 0, "memory");
  ASSERT_GE(Memory, 0) << Dts;
  int RegLength = 0;
  const fdt64_t *Reg = static_cast<const fdt64_t *>(fdt_getprop(Fdt.data(), Memory, "reg", &RegLength));
  // Two address cells and two size cells, so exactly one range.
  ASSERT_EQ(RegLength, 16) << Dts;
  EXPECT_EQ(fdt64_ld(&Reg[0]), RamBase);

  for (uint64_t Address : Case.Reserved) {
    bool Found = false;
    for (int Index = 0; Index < fdt_num_mem_rsv(Fdt.data()); Index++) {
      uint64_t Start = 0, Size = 0;
      ASSERT_EQ(fdt_get_mem_rsv(Fdt.data(), Index, &Start, &Size), 0);
      // It is enough that some reservation covers the address; it may begin lower or span more
      // than the one range.
      Found = Found || (Start <= Address && Address < Start + Size);
    }
    EXPECT_TRUE(Found) << Hex(Address) << " is not reserved:\n" << Dts;
  }

  // With the spin table off no core is given a release address or parked: the kernel starts them its own way.
  int Cpus = fdt_subnode_offset(Fdt.data(), 0, "cpus");
  if (Case.Cores == 0) {
    // Without a core table the loader may neither add nor drop the node: it is present only if the
    // source tree had it.
    EXPECT_EQ(Cpus < 0, Case.Dts != &SpinTableTree) << Dts;
  } else {
    ASSERT_GE(Cpus, 0) << Dts;
    unsigned Count = 0;
    int Cpu;
    fdt_for_each_subnode(Cpu, Fdt.data(), Cpus) {
      Count++;
      EXPECT_EQ(fdt_getprop(Fdt.data(), Cpu, "cpu-release-addr", nullptr), nullptr) << Dts;
      EXPECT_EQ(fdt_getprop(Fdt.data(), Cpu, "status", nullptr), nullptr) << Dts;
    }
    EXPECT_EQ(Count, Case.Cores) << Dts;
    if (Case.Dts != &SpinTableTree) {
      // Four cores a cluster: the fifth is core 0 of cluster 1.
      int Fifth = fdt_subnode_offset(Fdt.data(), Cpus, "cpu@100");
      ASSERT_GE(Fifth, 0) << Dts;
      // The reg value holds the cluster in bits 8 and up and the core below, so cluster 1, core 0
      // is 0x100. Reading it as eight bytes fits the two address cells checked next.
      EXPECT_EQ(PropertyU64(Fdt.data(), Fifth, "reg"), 0x100u);
      const uint32_t *Cells = static_cast<const uint32_t *>(fdt_getprop(Fdt.data(), Cpus, "#address-cells", nullptr));
      ASSERT_NE(Cells, nullptr);
      EXPECT_EQ(fdt32_to_cpu(*Cells), 2u);
    }
  }

  // The wake-up interrupt goes out before the summary on the serial port.
  BYTES Mmio = ReadBytes(Work.Root / "handoff" / "mmio.txt");
  // rfind with position 0 tries only the start of the text, so this demands that the write is the
  // very first line and not merely present.
  EXPECT_EQ(std::string(Mmio.begin(), Mmio.end()).rfind("0xF6801F00=0x10E0000\n", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Devices, KestrelDevicesTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DEVICE_CASE> &Info) { return Info.param.Name; });

} // namespace
