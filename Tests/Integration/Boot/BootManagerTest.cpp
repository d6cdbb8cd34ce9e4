// The boot manager on the hosted core, with the boot volume over a temporary host directory.
#include "CoreFixture.h"
#include "HostedDisk.h"
#include "HostedVolume.h"
#include "VolumePack.h"
#include "QemuVirtBoot.h"

#include <Library/BaseLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Uefi/Guid/GlobalVariable.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr UINT32 kBootAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class BootManagerTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    Directory = fs::temp_directory_path() /
                ("boot-manager-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Directory);
    fs::create_directories(Directory / "Tools");
    fs::copy_file(TEST_APP_IMAGE, Directory / "TestApp.efi");
    fs::copy_file(ARGV_APP_IMAGE, Directory / "Tools" / "Argv.efi");
  }
  void TearDown() override {
    HostedDiskRemoveAll();
    HostedVolumeRemoveAll();
    fs::remove_all(Directory);
    CoreFixture::TearDown();
  }

  void Write(const std::string &Name, const std::string &Text) { std::ofstream(Directory / Name) << Text; }

  EFI_STATUS Boot() {
    EFI_HANDLE Volume = nullptr;
    EXPECT_EQ(HostedVolumeAdd(Directory.string(), &Volume), EFI_SUCCESS);
    ClearConsole();
    return QemuVirtBootManager();
  }

  // A global variable's bytes and attributes; empty with EFI_NOT_FOUND when it is absent.
  std::vector<UINT8> Variable(const std::u16string &Name, UINT32 *Attributes = nullptr,
                              EFI_STATUS *Status = nullptr) {
    std::u16string Copy = Name;
    UINTN Size = 0;
    UINT32 Ignored = 0;
    EFI_STATUS Result = Rt->GetVariable(Copy.data(), &gEfiGlobalVariableGuid, nullptr, &Size, nullptr);
    std::vector<UINT8> Data(Size);
    if (Result == EFI_BUFFER_TOO_SMALL) {
      Result = Rt->GetVariable(Copy.data(), &gEfiGlobalVariableGuid, Attributes ? Attributes : &Ignored, &Size,
                               Data.data());
    }
    if (Status != nullptr) {
      *Status = Result;
    }
    return Result == EFI_SUCCESS ? Data : std::vector<UINT8>();
  }

  void SetVariable(const std::u16string &Name, const std::vector<UINT8> &Data) {
    std::u16string Copy = Name;
    std::vector<UINT8> Bytes = Data;
    ASSERT_EQ(Rt->SetVariable(Copy.data(), &gEfiGlobalVariableGuid, kBootAttributes, Bytes.size(), Bytes.data()),
              EFI_SUCCESS);
  }

  fs::path Directory;
};

void Append(std::vector<UINT8> &Bytes, const void *Data, size_t Size) {
  const UINT8 *First = static_cast<const UINT8 *>(Data);
  Bytes.insert(Bytes.end(), First, First + Size);
}
void AppendText(std::vector<UINT8> &Bytes, const std::u16string &Text) {
  Append(Bytes, Text.c_str(), (Text.size() + 1) * sizeof(char16_t));
}

// VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/\File, built by hand.
std::vector<UINT8> VolumeFilePath(const std::u16string &File) {
  std::vector<UINT8> Path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  const UINT8 Guid[16] = {0x39, 0x30, 0x22, 0xE7, 0x36, 0x58, 0xE1, 0x41,
                          0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59};
  Append(Path, Guid, sizeof(Guid));
  UINT16 Length = static_cast<UINT16>(4 + (File.size() + 1) * 2);
  Path.push_back(MEDIA_DEVICE_PATH);
  Path.push_back(MEDIA_FILEPATH_DP);
  Append(Path, &Length, sizeof(Length));
  AppendText(Path, File);
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

std::vector<UINT8> LoadOption(const std::u16string &Description, const std::vector<UINT8> &Path,
                              const std::u16string &Options) {
  std::vector<UINT8> Bytes;
  UINT32 Attributes = LOAD_OPTION_ACTIVE;
  UINT16 PathLength = static_cast<UINT16>(Path.size());
  Append(Bytes, &Attributes, sizeof(Attributes));
  Append(Bytes, &PathLength, sizeof(PathLength));
  AppendText(Bytes, Description);
  Append(Bytes, Path.data(), Path.size());
  if (!Options.empty()) {
    AppendText(Bytes, Options);
  }
  return Bytes;
}

std::vector<UINT8> Order(std::initializer_list<UINT16> Numbers) {
  std::vector<UINT8> Bytes;
  for (UINT16 Number : Numbers) {
    Append(Bytes, &Number, sizeof(Number));
  }
  return Bytes;
}

TEST_F(BootManagerTest, OptionsFileBecomesLoadOptionsThatStartTheImage) {
  Write("BootOptions.txt", "# the test image\r\n"
                           "\r\n"
                           "  Test application  |  TestApp.efi  |  hello  world \r\n");
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_NE(ConsoleText().find("TestApp: options \"hello  world\""), std::string::npos) << ConsoleText();

  UINT32 Attributes = 0;
  EXPECT_EQ(Variable(u"Boot0000", &Attributes), LoadOption(u"Test application", VolumeFilePath(u"\\TestApp.efi"),
                                                            u"hello  world"));
  EXPECT_EQ(Attributes, kBootAttributes);
  EXPECT_EQ(Variable(u"BootOrder", &Attributes), Order({0}));
  EXPECT_EQ(Attributes, kBootAttributes);
  EFI_STATUS Status = EFI_SUCCESS;
  Variable(u"Boot0001", nullptr, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
}

TEST_F(BootManagerTest, AFailingOptionIsReportedAndTheNextOneBoots) {
  // What an earlier, longer file left goes away.
  SetVariable(u"Boot0007", LoadOption(u"Old", VolumeFilePath(u"\\Old.efi"), u""));
  SetVariable(u"BootOrder", Order({7}));
  Write("BootOptions.txt", "Missing | \\NoSuch.efi | x\n"
                           "Aborting | VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/\\TestApp.efi | abort\n"
                           "no bars on this line\n"
                           "| NoDescription.efi\n"
                           "Working | /TestApp.efi | second | with a bar\n"
                           "Never reached | TestApp.efi |\n");
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  const std::string Console = ConsoleText();
  SCOPED_TRACE(Console);
  const std::string Expected[] = {
      "BootOptions.txt: line 3: expected DESCRIPTION | IMAGE | LOAD-OPTIONS",
      "BootOptions.txt: line 4: expected DESCRIPTION | IMAGE | LOAD-OPTIONS",
      "Boot0000: Missing: Not Found",
      "TestApp: options \"abort\"",
      "Boot0001: Aborting: Aborted",
      "TestApp: options \"second | with a bar\"",
  };
  size_t At = 0;
  for (const std::string &Line : Expected) {
    size_t Found = Console.find(Line, At);
    ASSERT_NE(Found, std::string::npos) << "missing, or out of order: " << Line;
    At = Found + Line.size();
  }
  EXPECT_EQ(Console.find("Boot0002:"), std::string::npos);
  EXPECT_EQ(Console.find("options \"\""), std::string::npos) << "the option after a successful one ran";

  EXPECT_EQ(Variable(u"BootOrder"), Order({0, 1, 2, 3}));
  EXPECT_EQ(Variable(u"Boot0001"),
            LoadOption(u"Aborting", VolumeFilePath(u"\\TestApp.efi"), u"abort"));
  EXPECT_EQ(Variable(u"Boot0002"),
            LoadOption(u"Working", VolumeFilePath(u"\\TestApp.efi"), u"second | with a bar"));
  // No options: no optional data.
  EXPECT_EQ(Variable(u"Boot0003"), LoadOption(u"Never reached", VolumeFilePath(u"\\TestApp.efi"), u""));
  EFI_STATUS Status = EFI_SUCCESS;
  Variable(u"Boot0007", nullptr, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
}

TEST_F(BootManagerTest, WhenEveryOptionFailsTheLastStatusIsReturned) {
  Write("BootOptions.txt", "First | TestApp.efi | abort\nSecond | Gone.efi\n");
  EXPECT_EQ(Boot(), EFI_NOT_FOUND);
  EXPECT_NE(ConsoleText().find("Boot0000: First: Aborted"), std::string::npos) << ConsoleText();
  EXPECT_NE(ConsoleText().find("Boot0001: Second: Not Found"), std::string::npos) << ConsoleText();
}

TEST_F(BootManagerTest, StartupScriptStartsImagesWithShellParameters) {
  // An options file without a usable option leaves the boot to the script.
  Write("BootOptions.txt", "# nothing here\n");
  Write("startup.nsh", "# the script\r\n"
                       "\r\n"
                       "echo Starting  the tools\r\n"
                       "  Tools\\Argv \"two words\" plain ^\"quoted^\" \"\" # a comment\r\n"
                       "fs0:\\Tools\\Argv.efi fail\r\n"
                       "\\Tools\\Argv.efi last\r\n"
                       "Missing arg\r\n");
  EXPECT_EQ(Boot(), EFI_NOT_FOUND);
  const std::string Console = ConsoleText();
  SCOPED_TRACE(Console);
  const std::string Expected[] = {
      "Starting  the tools\r\n",
      "ArgvApp: 5 [Tools\\Argv] [two words] [plain] [\"quoted\"] []\r\n",
      "ArgvApp: 2 [fs0:\\Tools\\Argv.efi] [fail]\r\n",
      "fs0:\\Tools\\Argv.efi: Aborted\r\n",
      "ArgvApp: 2 [\\Tools\\Argv.efi] [last]\r\n",
      "Missing: Not Found\r\n",
  };
  size_t At = 0;
  for (const std::string &Line : Expected) {
    size_t Found = Console.find(Line, At);
    ASSERT_NE(Found, std::string::npos) << "missing, or out of order: " << Line;
    At = Found + Line.size();
  }
  // Only the failing image is reported.
  EXPECT_EQ(Console.find("Argv.efi: "), Console.rfind("Argv.efi: "));
  EFI_STATUS Status = EFI_SUCCESS;
  Variable(u"BootOrder", nullptr, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
}

TEST_F(BootManagerTest, ScriptStopsAtExitAndSaysWhenThereIsNothingToBoot) {
  Write("startup.nsh", "Tools\\Argv one\nexit\nTools\\Argv two\n");
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_NE(ConsoleText().find("ArgvApp: 2 [Tools\\Argv] [one]"), std::string::npos) << ConsoleText();
  EXPECT_EQ(ConsoleText().find("[two]"), std::string::npos) << ConsoleText();

  fs::remove(Directory / "startup.nsh");
  HostedVolumeRemoveAll();
  EXPECT_EQ(Boot(), EFI_NOT_FOUND);
  EXPECT_NE(ConsoleText().find("no boot options and no startup.nsh"), std::string::npos) << ConsoleText();
}

// Without a loader volume the boot manager takes the first file system that holds its files: here the partition of
// a GPT disk (our volume format in partition 1), ahead of a disk whose volume holds neither file.
TEST_F(BootManagerTest, WithoutALoaderVolumeADiskPartitionBoots) {
  auto DiskOf = [&](const std::vector<VOLUME_PACK_ENTRY> &Entries, const std::string &Name) {
    std::vector<UINT8> Volume, Disk;
    std::string Error;
    EXPECT_TRUE(VolumePackBuild(Entries, u"DISK", &Volume, &Error)) << Error;
    VOLUME_PACK_PARTITION Partition;
    Partition.Content = Volume;
    EXPECT_TRUE(VolumePackDisk(VolumePackGpt, {Partition}, 0x1D15C0DE, &Disk, &Error)) << Error;
    fs::path File = Directory / Name;
    std::ofstream(File, std::ios::binary).write(reinterpret_cast<const char *>(Disk.data()), Disk.size());
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(HostedDiskAdd(File.string(), &Handle), EFI_SUCCESS);
  };
  std::ifstream App(TEST_APP_IMAGE, std::ios::binary);
  std::vector<UINT8> AppBytes((std::istreambuf_iterator<char>(App)), std::istreambuf_iterator<char>());
  VOLUME_PACK_ENTRY Other;
  Other.Path = "readme.txt";
  Other.Data = {'n', 'o'};
  DiskOf({Other}, "other.img");
  VOLUME_PACK_ENTRY Options, Image;
  Options.Path = "BootOptions.txt";
  const std::string Text = "From the disk | TestApp.efi | abort\r\n";
  Options.Data.assign(Text.begin(), Text.end());
  Image.Path = "TestApp.efi";
  Image.Data = AppBytes;
  DiskOf({Options, Image}, "boot.img");
  ClearConsole();
  EXPECT_EQ(QemuVirtBootManager(), EFI_ABORTED);
  EXPECT_NE(ConsoleText().find("Boot0000: From the disk: Aborted"), std::string::npos) << ConsoleText();
  // The option's image is the partition's file, under the disk's path.
  std::vector<UINT8> Option = Variable(u"Boot0000");
  ASSERT_GT(Option.size(), 6u);
  EXPECT_NE(std::string(Option.begin(), Option.end()).find(std::string("\x04\x01", 2)), std::string::npos)
      << "no HD node in the option's path";
}

TEST_F(BootManagerTest, ADiskWithoutTheFilesIsNoBootVolume) {
  std::vector<UINT8> Volume, Disk;
  std::string Error;
  VOLUME_PACK_ENTRY Other;
  Other.Path = "readme.txt";
  Other.Data = {'n', 'o'};
  ASSERT_TRUE(VolumePackBuild({Other}, u"DISK", &Volume, &Error)) << Error;
  VOLUME_PACK_PARTITION Partition;
  Partition.Content = Volume;
  ASSERT_TRUE(VolumePackDisk(VolumePackGpt, {Partition}, 0x1D15C0DE, &Disk, &Error)) << Error;
  fs::path File = Directory / "other.img";
  std::ofstream(File, std::ios::binary).write(reinterpret_cast<const char *>(Disk.data()), Disk.size());
  ASSERT_EQ(HostedDiskAdd(File.string()), EFI_SUCCESS);
  ClearConsole();
  EXPECT_EQ(QemuVirtBootManager(), EFI_NOT_FOUND);
  EXPECT_NE(ConsoleText().find("Boot: no boot volume: Not Found"), std::string::npos) << ConsoleText();
}

} // namespace
