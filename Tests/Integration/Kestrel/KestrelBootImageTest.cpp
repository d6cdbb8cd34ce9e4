// Kestrel through uefi-host from an Android boot image on a GPT partition of a --disk image: the kernel comes out
// of the image by the partition's range path, named by a Boot0000 option in the variable store, and the tree
// appended to the kernel is the one handed over. The RAM disk goes in by -f from a volume on the second partition
// holding the same bytes as the image's RAM disk (the loader hands the image's own copy to nobody).
#include <gtest/gtest.h>

#include <unistd.h>

#include <libfdt.h>

#include "KestrelTestFiles.h"
#include "VolumePack.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace KestrelTest;

const std::string Disk = "VenHw(7A3C5E10-92B4-4F61-8D2E-61B0C4A5D3F7,00000000)";
const std::string ImageGuid = "5B8D2E41-6C3A-4F19-9E07-A4D1C2B3E5F6";
const std::string VolumeGuid = "5B8D2E41-6C3A-4F19-9E07-A4D1C2B3E5F7";
constexpr uint32_t KernelAddress = 0x48000000;
constexpr uint32_t PageSize = 2048;

std::string Hex(uint64_t Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

void Put16(BYTES &Data, size_t Offset, uint16_t Value) { std::memcpy(Data.data() + Offset, &Value, 2); }
void Put32(BYTES &Data, size_t Offset, uint32_t Value) { std::memcpy(Data.data() + Offset, &Value, 4); }
void Put64(BYTES &Data, size_t Offset, uint64_t Value) { std::memcpy(Data.data() + Offset, &Value, 8); }
void Append(BYTES &Data, const BYTES &More) { Data.insert(Data.end(), More.begin(), More.end()); }

// A GUID in its text form, in the mixed-endian byte order of UEFI.
std::array<uint8_t, 16> Guid(const std::string &Text) {
  unsigned A, B, C, D[8];
  std::sscanf(Text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &A, &B, &C, &D[0], &D[1], &D[2], &D[3], &D[4],
              &D[5], &D[6], &D[7]);
  std::array<uint8_t, 16> Bytes{};
  std::memcpy(Bytes.data(), &A, 4);
  uint16_t B16 = static_cast<uint16_t>(B), C16 = static_cast<uint16_t>(C);
  std::memcpy(Bytes.data() + 4, &B16, 2);
  std::memcpy(Bytes.data() + 6, &C16, 2);
  for (int Index = 0; Index < 8; Index++) {
    Bytes[8 + Index] = static_cast<uint8_t>(D[Index]);
  }
  return Bytes;
}

// The binary path of the first disk's partition Number with the range node behind it, as the option holds it.
BYTES RangePath(uint32_t Number, uint64_t Start, uint64_t Blocks, const std::string &PartitionGuid) {
  BYTES Path = {1, 4, 24, 0}; // VenHw with a 4-byte controller number
  auto Vendor = Guid("7A3C5E10-92B4-4F61-8D2E-61B0C4A5D3F7");
  Path.insert(Path.end(), Vendor.begin(), Vendor.end());
  Path.insert(Path.end(), {0, 0, 0, 0});
  BYTES Hd(42, 0);
  Hd[0] = 4, Hd[1] = 1, Hd[2] = 42;
  Put32(Hd, 4, Number);
  Put64(Hd, 8, Start);
  Put64(Hd, 16, Blocks);
  auto Signature = Guid(PartitionGuid);
  std::memcpy(Hd.data() + 24, Signature.data(), 16);
  Hd[40] = 2, Hd[41] = 2;
  Append(Path, Hd);
  BYTES Range(24, 0);
  Range[0] = 4, Range[1] = 8, Range[2] = 24;
  Append(Path, Range);
  Append(Path, {0x7F, 0xFF, 4, 0});
  return Path;
}

uint32_t Crc32(const BYTES &Data, size_t Offset) {
  uint32_t Crc = 0xFFFFFFFF;
  for (size_t Index = Offset; Index < Data.size(); Index++) {
    Crc ^= Data[Index];
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc >> 1) ^ (0xEDB88320 & (0u - (Crc & 1)));
    }
  }
  return ~Crc;
}

// uefi-host's variable store file (--vars) holding Boot0000 alone: a 32-byte header ("FWVS", version 1, body
// length and CRC-32, record count), then the record (GUID, attributes, name and data sizes, name, data).
BYTES VariableStore(const BYTES &Option) {
  const std::u16string Name = u"Boot0000";
  BYTES Record(32, 0);
  auto Global = Guid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  std::memcpy(Record.data(), Global.data(), 16);
  Put32(Record, 16, 7);
  Put32(Record, 20, static_cast<uint32_t>((Name.size() + 1) * 2));
  Put32(Record, 24, static_cast<uint32_t>(Option.size()));
  const uint8_t *Text = reinterpret_cast<const uint8_t *>(Name.c_str());
  Record.insert(Record.end(), Text, Text + (Name.size() + 1) * 2);
  Append(Record, Option);
  BYTES Store(32, 0);
  Put32(Store, 0, 0x53565746);
  Put16(Store, 4, 1);
  Put16(Store, 6, 32);
  Put32(Store, 8, static_cast<uint32_t>(Record.size()));
  Put32(Store, 16, 1);
  Append(Store, Record);
  Put32(Store, 12, Crc32(Store, 32));
  return Store;
}

BYTES LoadOption(const BYTES &Path) {
  BYTES Option(6, 0);
  Put32(Option, 0, 1);
  Put16(Option, 4, static_cast<uint16_t>(Path.size()));
  const std::u16string Description = u"Android";
  const uint8_t *Text = reinterpret_cast<const uint8_t *>(Description.c_str());
  Option.insert(Option.end(), Text, Text + (Description.size() + 1) * 2);
  Append(Option, Path);
  return Option;
}

class KestrelBootImageTest : public ::testing::Test {
protected:
  void SetUp() override {
    Root = std::filesystem::temp_directory_path() / ("kestrel-bootimg-" + std::to_string(::getpid()));
    std::filesystem::remove_all(Root);
    std::filesystem::create_directories(Root / "handoff");
  }
  void TearDown() override { std::filesystem::remove_all(Root); }
  std::string Path(const std::string &Name) const { return (Root / Name).string(); }

  // Kernel with the tree appended and the two section words at 300 and 304 pointing at it.
  BYTES KernelWithTree(BYTES *Tree) {
    std::ofstream(Root / "tree.dts", std::ios::trunc)
        << "/dts-v1/;\n/ { #address-cells = <2>; #size-cells = <2>; model = \"android-appended\"; };\n";
    std::string Output;
    EXPECT_EQ(RunCommand("dtc -q -I dts -O dtb -o " + Quote(Path("tree.dtb")) + " " + Quote(Path("tree.dts")) +
                             " 2>&1",
                         &Output),
              0)
        << Output;
    *Tree = ReadBytes(Root / "tree.dtb");
    // libfdt takes a tree on an 8-byte boundary only; a real kernel's sections end on far larger ones.
    BYTES Kernel = Arm64Kernel(0x5000 + 0x128, 0x80000, 0x400000, false);
    size_t Proper = Kernel.size();
    Put32(Kernel, 300, static_cast<uint32_t>(Proper - 0x200));
    Put32(Kernel, 304, 0x200);
    Append(Kernel, *Tree);
    return Kernel;
  }

  std::filesystem::path Root;
};

TEST_F(KestrelBootImageTest, BootsTheKernelAndTreeOfAnAndroidBootImage) {
  BYTES Tree;
  const BYTES Kernel = KernelWithTree(&Tree);
  BYTES Ramdisk = Initrd(0x2345, false);
  for (size_t Index = 0; Index < Ramdisk.size(); Index++) {
    Ramdisk[Index] = static_cast<uint8_t>(Index * 5 + 1);
  }

  // Header page, kernel from the next page, RAM disk from the page after the kernel.
  BYTES Image(PageSize, 0);
  std::memcpy(Image.data(), "ANDROID!", 8);
  Put32(Image, 8, static_cast<uint32_t>(Kernel.size()));
  Put32(Image, 12, KernelAddress);
  Put32(Image, 16, static_cast<uint32_t>(Ramdisk.size()));
  Put32(Image, 20, 0x10000000);
  Put32(Image, 36, PageSize);
  Append(Image, Kernel);
  Image.resize((Image.size() + PageSize - 1) / PageSize * PageSize, 0);
  Append(Image, Ramdisk);

  std::vector<VOLUME_PACK_PARTITION> Partitions(2);
  Partitions[0].Content = Image;
  Partitions[0].ExtraBlocks = 4;
  Partitions[0].UniqueGuid = Guid(ImageGuid);
  std::string Error;
  ASSERT_TRUE(VolumePackBuild({{"initrd", Ramdisk}}, u"RAMDISK", &Partitions[1].Content, &Error)) << Error;
  Partitions[1].UniqueGuid = Guid(VolumeGuid);
  BYTES DiskImage;
  ASSERT_TRUE(VolumePackDisk(VolumePackGpt, Partitions, 0, &DiskImage, &Error)) << Error;
  WriteBytes(Root / "disk.img", DiskImage);

  const uint64_t Start = VolumePackPartitionStart(Partitions, 0);
  const uint64_t Blocks = VolumePackPartitionBlocks(Partitions[0]);
  WriteBytes(Root / "vars", VariableStore(LoadOption(RangePath(1, Start, Blocks, ImageGuid))));
  const std::string KernelPath =
      Disk + "/HD(1,GPT," + ImageGuid + "," + Hex(Start) + "," + Hex(Blocks) + ")/Offset(0x0,0x0)";
  const std::string InitrdPath = Disk + "/HD(2,GPT," + VolumeGuid + "," + Hex(VolumePackPartitionStart(Partitions, 1)) +
                                 "," + Hex(VolumePackPartitionBlocks(Partitions[1])) + ")/\\initrd";

  std::string Command = std::string(UEFI_HOST) + " --clock manual --handoff " + Quote(Path("handoff")) + " --disk " +
                        Quote(Path("disk.img")) + " --vars " + Quote(Path("vars")) + " " +
                        Quote("boot " + KernelPath + " -f " + InitrdPath + " -c \"console=ttyAMA0\"");
  std::string Output;
  ASSERT_EQ(RunCommand(Command + " 2>&1", &Output), 0) << Command << "\n" << Output;
  EXPECT_EQ(Output.find("ERROR"), std::string::npos) << Output;

  std::map<std::string, std::string> Handoff = KeyValues(ReadText(Root / "handoff" / "handoff.txt"));
  EXPECT_EQ(Handoff["kernel_size"], std::to_string(Kernel.size())) << Output;
  EXPECT_EQ(ReadBytes(Root / "handoff" / "kernel.bin"), Kernel);
  EXPECT_EQ(ReadBytes(Root / "handoff" / "initrd.bin"), Ramdisk);
  // No -d: the tree handed over is the one appended to the kernel, prepared.
  BYTES Fdt = ReadBytes(Root / "handoff" / "fdt.dtb");
  ASSERT_GE(Fdt.size(), 40u);
  ASSERT_EQ(fdt_check_header(Fdt.data()), 0);
  const char *Model = static_cast<const char *>(fdt_getprop(Fdt.data(), 0, "model", nullptr));
  ASSERT_NE(Model, nullptr);
  EXPECT_STREQ(Model, "android-appended");
  int Chosen = fdt_path_offset(Fdt.data(), "/chosen");
  ASSERT_GE(Chosen, 0);
  EXPECT_STREQ(static_cast<const char *>(fdt_getprop(Fdt.data(), Chosen, "bootargs", nullptr)), "console=ttyAMA0");
}

struct REFUSED_CASE {
  const char *Name;
  bool Option;                 // Boot0000 names the path
  std::function<void(BYTES &)> Spoil; // applied to the boot image
  int ExitStatus;
  const char *Console;
};

// Without a Boot#### option for the path the kernel is not found; a header whose fields do not fit the partition
// is refused before anything is placed. Either way nothing starts.
TEST_F(KestrelBootImageTest, RefusedImagesStartNothing) {
  const REFUSED_CASE Cases[] = {
      {"no boot option", false, [](BYTES &) {}, 114, "ERROR: Did not find Linux kernel (Not Found).\n"},
      {"page size not a power of two", true, [](BYTES &Image) { Put32(Image, 36, 3000); }, 102,
       "ERROR: Did not find Linux kernel (Invalid Parameter).\n"},
      {"kernel past the partition", true, [](BYTES &Image) { Put32(Image, 8, 0x01000000); }, 102,
       "ERROR: Did not find Linux kernel (Invalid Parameter).\n"},
      {"tree words past the kernel", true, [](BYTES &Image) { Put32(Image, PageSize + 300, 0xFFFFFF00); }, 102,
       "ERROR: Did not find Linux kernel (Invalid Parameter).\n"},
      {"no kernel", true, [](BYTES &Image) { Put32(Image, 8, 0); }, 114,
       "ERROR: Did not find Linux kernel (Not Found).\n"},
  };
  BYTES Tree;
  const BYTES Kernel = KernelWithTree(&Tree);
  for (const REFUSED_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::filesystem::remove_all(Root / "handoff");
    std::filesystem::create_directories(Root / "handoff");
    BYTES Image(PageSize, 0);
    std::memcpy(Image.data(), "ANDROID!", 8);
    Put32(Image, 8, static_cast<uint32_t>(Kernel.size()));
    Put32(Image, 12, KernelAddress);
    Put32(Image, 36, PageSize);
    Append(Image, Kernel);
    Case.Spoil(Image);
    std::vector<VOLUME_PACK_PARTITION> Partitions(1);
    Partitions[0].Content = Image;
    Partitions[0].UniqueGuid = Guid(ImageGuid);
    std::string Error;
    BYTES DiskImage;
    ASSERT_TRUE(VolumePackDisk(VolumePackGpt, Partitions, 0, &DiskImage, &Error)) << Error;
    WriteBytes(Root / "disk.img", DiskImage);
    const uint64_t Start = VolumePackPartitionStart(Partitions, 0);
    const uint64_t Blocks = VolumePackPartitionBlocks(Partitions[0]);
    std::filesystem::remove(Root / "vars");
    if (Case.Option) {
      WriteBytes(Root / "vars", VariableStore(LoadOption(RangePath(1, Start, Blocks, ImageGuid))));
    }
    const std::string KernelPath =
        Disk + "/HD(1,GPT," + ImageGuid + "," + Hex(Start) + "," + Hex(Blocks) + ")/Offset(0x0,0x0)";
    std::string Command = std::string(UEFI_HOST) + " --clock manual --handoff " + Quote(Path("handoff")) +
                          " --disk " + Quote(Path("disk.img")) + " --vars " + Quote(Path("vars")) + " " +
                          Quote("boot " + KernelPath);
    std::string Output;
    EXPECT_EQ(RunCommand(Command + " 2>&1", &Output), Case.ExitStatus) << Output;
    EXPECT_NE(Output.find(Case.Console), std::string::npos) << Output;
    EXPECT_FALSE(std::filesystem::exists(Root / "handoff" / "handoff.txt"));
  }
}

} // namespace
