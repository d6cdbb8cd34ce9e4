// Kestrel through uefi-host as a user runs it: kernel, initial RAM disk and tree from a host directory volume,
// the jump taken by the hosted machine, and the hand-off files checked (the tree with dtc).
#include <gtest/gtest.h>

#include "KestrelTestFiles.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace KestrelTest;

// Each test gets its own Root: SetUp fills volume, the side uefi-host reads, and leaves handoff
// empty for what it writes. The tests run uefi-host as a child process and then compare the two
// sides, so nothing but these files and the captured output carries results back.
class KestrelHandoffTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's files. The remove_all below clears what an earlier process with the same id may have
    // left.
    Root = std::filesystem::temp_directory_path() /
           ("kestrel-handoff-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Root);
    std::filesystem::create_directories(Root / "volume");
    std::filesystem::create_directories(Root / "handoff");
    // An arm64 image: text_offset 0x80000, image_size 256 KiB (beyond the file).
    WriteBytes(Root / "volume" / "Image", Arm64Kernel(0x3000, 0x80000, 0x40000, false));
    WriteBytes(Root / "volume" / "initrd", Initrd(0x1800, false));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before dtc opens it.
    std::ofstream(Root / "tree.dts") << PlainTree;
    std::string Output;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // volume without a tree.
    ASSERT_EQ(RunCommand("dtc -q -I dts -O dtb -o " + Quote((Root / "volume" / "tree.dtb").string()) + " " +
                      Quote((Root / "tree.dts").string()),
                  &Output),
              0)
        << "dtc (Debian package device-tree-compiler) is needed";
  }
  void TearDown() override { std::filesystem::remove_all(Root); }

  // The double quotes around the -c value belong to the boot line itself; callers wrap the whole
  // line in Quote so that it reaches uefi-host as one argument.
  std::string BootLine() const {
    return "boot " + HostVolume + "/Image -f " + HostVolume + "/initrd -d " + HostVolume +
           "/tree.dtb -c \"console=ttyAMA0\"";
  }

  std::filesystem::path Root;
};

TEST_F(KestrelHandoffTest, JumpWritesTheHandoffTheTreeAndTheMmio) {
  std::string Output;
  int Status = RunCommand(std::string(UEFI_HOST) + " --volume " + Quote((Root / "volume").string()) + " --handoff " +
                       Quote((Root / "handoff").string()) + " " + Quote(BootLine()),
                   &Output);
  ASSERT_EQ(Status, 0) << Output;

  std::map<std::string, std::string> Handoff = KeyValues(ReadText(Root / "handoff" / "handoff.txt"));
  // The operator[] lookups below insert an empty string for a missing key, so presence is checked
  // here first. A missing x0 would still make std::stoull throw, which also fails the test.
  for (const char *Key : {"entry", "x0", "x1", "x2", "x3", "kernel", "kernel_size"}) {
    EXPECT_EQ(Handoff.count(Key), 1u) << Key;
  }
  unsigned long long X0 = std::stoull(Handoff["x0"], nullptr, 16);
  // Zero is a multiple of 2 MiB too, so the alignment check alone would accept a null tree
  // address.
  EXPECT_NE(X0, 0u);
  EXPECT_EQ(X0 % 0x200000, 0u) << "the tree must start on a 2 MiB boundary";
  EXPECT_EQ(Handoff["entry"], "0x40080000") << "base + text_offset for a text_offset 0x80000 image";
  EXPECT_EQ(Handoff["kernel"], "0x40080000");
  // 12288 is 0x3000, the length of the Image file, and not the 0x40000 its header gives as
  // image_size.
  EXPECT_EQ(Handoff["kernel_size"], "12288");
  EXPECT_EQ(Handoff["x1"], "0x0");
  EXPECT_EQ(Handoff["x2"], "0x0");
  EXPECT_EQ(Handoff["x3"], "0x0");

  // The wake-up interrupt, then the summary on the PL011, byte by byte.
  std::istringstream Mmio(ReadText(Root / "handoff" / "mmio.txt"));
  std::string Line;
  ASSERT_TRUE(std::getline(Mmio, Line));
  EXPECT_EQ(Line, "0xF6801F00=0x10E0000");
  std::string Summary;
  while (std::getline(Mmio, Line)) {
    // rfind with position 0 matches only at the start of the line. The prefix is 11 characters
    // long, so substr(11) is the value: "0xF7113000=0x54" adds 'T'. The assertion stops the test
    // before a write to another address is taken for text.
    ASSERT_EQ(Line.rfind("0xF7113000=", 0), 0u) << Line;
    Summary += static_cast<char>(std::stoul(Line.substr(11), nullptr, 16));
  }
  EXPECT_EQ(Summary, "Total Time = 0 ms\n\n");

  std::string Dts;
  ASSERT_EQ(RunCommand("dtc -q -I dtb -O dts " + Quote((Root / "handoff" / "fdt.dtb").string()), &Dts), 0);
  size_t Chosen = Dts.find("chosen {");
  ASSERT_NE(Chosen, std::string::npos) << Dts;
  // The node's text runs to the first "};" after its name. A subnode would end it early, but dtc
  // prints properties ahead of subnodes, so the ones checked below are still inside.
  std::string Node = Dts.substr(Chosen, Dts.find("};", Chosen) - Chosen);
  EXPECT_NE(Node.find("bootargs = \"console=ttyAMA0\";"), std::string::npos) << Node;
  EXPECT_NE(Node.find("linux,initrd-start"), std::string::npos) << Node;
  EXPECT_NE(Node.find("linux,initrd-end"), std::string::npos) << Node;

  // What the kernel finds in memory is what was on the volume, byte for byte.
  EXPECT_EQ(ReadBytes(Root / "handoff" / "kernel.bin"), ReadBytes(Root / "volume" / "Image"));
  EXPECT_EQ(ReadBytes(Root / "handoff" / "initrd.bin"), ReadBytes(Root / "volume" / "initrd"));
}

TEST_F(KestrelHandoffTest, ATreeWithoutAnInitialRamDiskWritesNoneOfIt) {
  // A file of an earlier jump must not pass for this one's.
  WriteBytes(Root / "handoff" / "initrd.bin", {1, 2, 3});
  std::string Output;
  int Status = RunCommand(std::string(UEFI_HOST) + " --volume " + Quote((Root / "volume").string()) + " --handoff " +
                              Quote((Root / "handoff").string()) + " " +
                              Quote("boot " + HostVolume + "/Image -d " + HostVolume + "/tree.dtb -c \"quiet\""),
                          &Output);
  ASSERT_EQ(Status, 0) << Output;
  EXPECT_EQ(ReadBytes(Root / "handoff" / "kernel.bin"), ReadBytes(Root / "volume" / "Image"));
  // The three bytes planted above must have been deleted by the run, not merely left alone.
  EXPECT_FALSE(std::filesystem::exists(Root / "handoff" / "initrd.bin"));
}

// The loader keeps a tree's own initrd properties when it is given no initial RAM disk: the board reads them
// as they stand, in either cell size, and refuses ranges outside RAM.
TEST_F(KestrelHandoffTest, TheInitialRamDiskIsReadWhereTheTreeSaysWithinRam) {
  // The end address is exclusive: 0x40080000 to 0x40081000 is 0x1000 bytes. With RAM from
  // 0x40000000, 512 MiB ends at 0x60000000, so the range up to 0x60001000 starts inside and
  // overruns by 0x1000.
  struct CASE {
    const char *What;
    // Pasted as it stands into the chosen node of the generated tree source.
    const char *Properties;
    bool Written;
  } Cases[] = {
      {"32-bit cells over the kernel", "linux,initrd-start = <0x40080000>; linux,initrd-end = <0x40081000>;", true},
      {"64-bit cells over the kernel",
       "linux,initrd-start = /bits/ 64 <0x40080800>; linux,initrd-end = /bits/ 64 <0x40082800>;", true},
      {"below RAM", "linux,initrd-start = /bits/ 64 <0x1000>; linux,initrd-end = /bits/ 64 <0x2000>;", false},
      {"running past the end of 512 MiB of RAM",
       "linux,initrd-start = /bits/ 64 <0x5FFFF000>; linux,initrd-end = /bits/ 64 <0x60001000>;", false},
      {"an end before the start", "linux,initrd-start = <0x40081000>; linux,initrd-end = <0x40080000>;", false},
  };
  const BYTES Kernel = ReadBytes(Root / "volume" / "Image");
  // All cases share one handoff directory, and the refused ones come after the written ones. Their
  // check that initrd.bin is absent therefore also needs the run to remove the file of the case
  // before.
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    std::string Output;
    std::ofstream(Root / "initrd.dts", std::ios::trunc)
        << "/dts-v1/;\n/ { #address-cells = <2>; #size-cells = <2>; chosen { " << Case.Properties << " }; };\n";
    ASSERT_EQ(RunCommand("dtc -q -I dts -O dtb -o " + Quote((Root / "volume" / "initrd.dtb").string()) + " " +
                             Quote((Root / "initrd.dts").string()),
                         &Output),
              0);
    // The 512M fixes where RAM ends for the overrun case, and 2>&1 brings standard error into
    // Output, where the refusal message is looked for.
    int Status = RunCommand(std::string(UEFI_HOST) + " --ram 512M --volume " + Quote((Root / "volume").string()) +
                                " --handoff " + Quote((Root / "handoff").string()) + " " +
                                Quote("boot " + HostVolume + "/Image -d " + HostVolume + "/initrd.dtb") + " 2>&1",
                            &Output);
    // A refused range does not fail the run: the status is still 0 and the kernel is still
    // written.
    ASSERT_EQ(Status, 0) << Output;
    EXPECT_EQ(ReadBytes(Root / "handoff" / "kernel.bin"), Kernel);
    if (Case.Written) {
      // Both ranges lie inside the kernel's 12 KiB at 0x40080000.
      std::string Dts = Case.Properties;
      // The range is told from the property text: 0x40080800 lies 0x800 into the kernel and runs
      // 0x2000 bytes, ending at 0x2800 of 0x3000. Another written case with a different range
      // needs its own offset and size here.
      size_t Offset = Dts.find("0x40080800") != std::string::npos ? 0x800 : 0;
      size_t Size = Offset != 0 ? 0x2000 : 0x1000;
      EXPECT_EQ(ReadBytes(Root / "handoff" / "initrd.bin"),
                BYTES(Kernel.begin() + static_cast<std::ptrdiff_t>(Offset),
                      Kernel.begin() + static_cast<std::ptrdiff_t>(Offset + Size)));
      EXPECT_EQ(Output.find("initrd.bin not written"), std::string::npos) << Output;
    } else {
      EXPECT_FALSE(std::filesystem::exists(Root / "handoff" / "initrd.bin"));
      EXPECT_NE(Output.find("uefi-host: --handoff: linux,initrd-start="), std::string::npos) << Output;
      EXPECT_NE(Output.find("lie outside RAM; initrd.bin not written"), std::string::npos) << Output;
    }
  }
}

TEST_F(KestrelHandoffTest, WithoutADirectoryTheHandoffGoesToStandardOutput) {
  std::string Output;
  int Status =
      RunCommand(std::string(UEFI_HOST) + " --volume " + Quote((Root / "volume").string()) + " " + Quote(BootLine()),
                 &Output);
  ASSERT_EQ(Status, 0) << Output;
  EXPECT_NE(Output.find("entry=0x40080000\n"), std::string::npos) << Output;
  // One string with its line breaks pins the order of these keys as well as their values.
  EXPECT_NE(Output.find("x1=0x0\nx2=0x0\nx3=0x0\nkernel=0x40080000\nkernel_size=12288\n"), std::string::npos)
      << Output;
  // SetUp made the directory, but this command line never names it, so it must stay without a
  // hand-off file.
  EXPECT_FALSE(std::filesystem::exists(Root / "handoff" / "handoff.txt"));
}

} // namespace
