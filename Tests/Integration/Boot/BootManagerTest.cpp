// The boot manager on the hosted core, with the boot volume over a temporary host directory: boot options, driver
// options, the startup script, and the shell the console offers at start-up.
#include "CoreFixture.h"
#include "HiiBrowser.h"
#include "HiiDatabase.h"
#include "HostedDisk.h"
#include "HostedNic.h"
#include "HostedVolume.h"
#include "NetFrames.h"
#include "QemuVirtBoot.h"
#include "ScriptedPeer.h"
#include "SerialConsole.h"
#include "TestProtocol.h"
#include "VolumePack.h"

#include <Library/BaseLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Uefi/Guid/GlobalVariable.h>
#include <Uefi/Protocol/DriverBinding.h>
#include <Uefi/Protocol/Ip4.h>
#include <Uefi/Protocol/Ip4Config2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// SetVariable stores load options with these attributes, and the tests expect the same ones on the
// variables the boot manager writes. dmpstore shows the combination as NV+BS+RT.
constexpr UINT32 kBootAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// How long the boot manager offers the shell (100 ns units).
constexpr UINT64 kShellKeyWait = 10000000;
// The option driver prints this number when it binds, which is where "started on controller 7" in
// the expected texts comes from.
constexpr UINT32 kControllerId = 7;

// The fixture gives a test its own host directory with TestApp.efi and Tools\Argv.efi in it. The
// test adds option files, a script or more images, queues the keys it wants typed, and then
// usually calls Boot, which publishes the directory as the boot volume and returns when the boot
// manager does. Results are read back from the console text, the global variables and the handle
// database.
class BootManagerTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // As on the board: the HII database is there before the boot manager runs (a network driver's form needs it).
    ASSERT_EQ(HiiDatabaseInstall(), EFI_SUCCESS);
    // The process id and the test's name keep the directories of tests running side by side apart.
    Directory = fs::temp_directory_path() /
                ("boot-manager-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers under the same name must go first: fs::copy_file without options fails when its
    // target exists.
    fs::remove_all(Directory);
    // The parents are made too, which a parameterized test needs: its name contains a '/', so its
    // Directory lies one level deeper.
    fs::create_directories(Directory / "Tools");
    fs::copy_file(TEST_APP_IMAGE, Directory / "TestApp.efi");
    fs::copy_file(ARGV_APP_IMAGE, Directory / "Tools" / "Argv.efi");
  }
  void TearDown() override {
    // The NICs, the test controller and the HII database live in the running core, so they are
    // taken down only while there is one.
    if (HostedIsRunning()) {
      HostedNicRemoveAll();
      if (Controller != nullptr) {
        // ControllerProtocol is a member of this object, so the handle database must let go of it
        // before the fixture is destroyed. The uninstall also disconnects a driver that still
        // holds the protocol BY_DRIVER.
        EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &gTestControllerProtocolGuid, &ControllerProtocol),
                  EFI_SUCCESS);
      }
    }
    HostedDiskRemoveAll();
    HostedVolumeRemoveAll();
    if (HostedIsRunning()) {
      HiiDatabaseUninstall();
    }
    // The directory goes after the disks and volumes, because those are backed by files inside it.
    fs::remove_all(Directory);
    CoreFixture::TearDown();
  }

  void Copy(const char *Image, const std::string &Name) { fs::copy_file(Image, Directory / Name); }

  // A controller with the test controller protocol, for the drivers to bind to.
  void AddController() {
    ControllerProtocol.ControllerId = kControllerId;
    // Controller is null at first, so the install creates a new handle and stores it there, and
    // the non-null value later tells TearDown to uninstall. Call this once per test and before
    // Boot, so that the controller is there when the boot manager connects drivers. A failed
    // ASSERT leaves only this helper, not the test.
    ASSERT_EQ(Bs->InstallProtocolInterface(&Controller, &gTestControllerProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &ControllerProtocol),
              EFI_SUCCESS);
  }
  // The driver images that hold the controller BY_DRIVER, through their binding handles.
  std::vector<UINT32> ControllerOwnerVersions() {
    std::vector<UINT32> Versions;
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
    UINTN Count = 0;
    // The entries come back in a pool buffer that the caller has to free.
    EXPECT_EQ(Bs->OpenProtocolInformation(Controller, &gTestControllerProtocolGuid, &Info, &Count), EFI_SUCCESS);
    for (UINTN Index = 0; Index < Count; Index++) {
      EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
      // One protocol can have several openers, and those without the BY_DRIVER bit are passed
      // over. For a driver the agent handle is the one carrying its driver binding, so the Version
      // read there tells which driver owns the controller: 0x20 for the option driver, 0x10 for
      // the test driver.
      if ((Info[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
          Bs->HandleProtocol(Info[Index].AgentHandle, &gEfiDriverBindingProtocolGuid,
                             reinterpret_cast<VOID **>(&Binding)) == EFI_SUCCESS) {
        Versions.push_back(Binding->Version);
      }
    }
    if (Info != nullptr) {
      Bs->FreePool(Info);
    }
    return Versions;
  }
  UINTN HandleCount(EFI_GUID *Protocol) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    // The locate fails when no handle carries the protocol, so there is a buffer to free only
    // after success.
    if (Bs->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles) == EFI_SUCCESS) {
      Bs->FreePool(Handles);
    }
    return Count;
  }
  // Driver bindings of one version: the OptionDriver images that stayed (0x20).
  UINTN BindingsOfVersion(UINT32 Version) {
    UINTN Count = 0, Found = 0;
    EFI_HANDLE *Handles = nullptr;
    if (Bs->LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS) {
      return 0;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
      // A handle can lose its binding between the locate and this lookup, so Binding is read only
      // after the lookup succeeded.
      if (Bs->HandleProtocol(Handles[Index], &gEfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding)) ==
              EFI_SUCCESS &&
          Binding->Version == Version) {
        Found++;
      }
    }
    Bs->FreePool(Handles);
    return Found;
  }

  static void PushEscape() { HostedConsolePushKey(SCAN_ESC, CHAR_NULL); }
  // The carriage return is the Enter key that hands the line to the shell. Lines are queued before
  // Boot runs and are consumed when the prompt reads them.
  static void PushLine(const std::u16string &Line) { HostedConsolePushText(Line + u"\r"); }

  // The temporary stream is closed at the end of the statement, so the whole text is in the file
  // before Boot reads it. An existing file is replaced.
  void Write(const std::string &Name, const std::string &Text) { std::ofstream(Directory / Name) << Text; }

  // Publishes Directory as a volume and runs the boot manager on it. The volume is added anew by
  // every call, so a test that boots twice calls HostedVolumeRemoveAll in between; the first
  // volume added is the one with the VenHw path that VolumeFilePath spells out. Clearing the
  // console drops earlier output, while keys queued beforehand must stay, since the prompt tests
  // push theirs first.
  EFI_STATUS Boot() {
    EFI_HANDLE Volume = nullptr;
    EXPECT_EQ(HostedVolumeAdd(Directory.string(), &Volume), EFI_SUCCESS);
    ClearConsole();
    return QemuVirtBootManager();
  }

  // A global variable's bytes and attributes; empty with EFI_NOT_FOUND when it is absent.
  std::vector<UINT8> Variable(const std::u16string &Name, UINT32 *Attributes = nullptr,
                              EFI_STATUS *Status = nullptr) {
    // GetVariable takes a pointer to non-const characters, hence the copy of the name.
    std::u16string Copy = Name;
    UINTN Size = 0;
    UINT32 Ignored = 0;
    // The first call passes no buffer and a size of 0: an existing variable answers
    // EFI_BUFFER_TOO_SMALL and sets Size to what it needs. An absent one answers EFI_NOT_FOUND,
    // which skips the second call and is what the caller gets in Status.
    EFI_STATUS Result = Rt->GetVariable(Copy.data(), &gEfiGlobalVariableGuid, nullptr, &Size, nullptr);
    std::vector<UINT8> Data(Size);
    if (Result == EFI_BUFFER_TOO_SMALL) {
      // Attributes are filled in only here, so for an absent variable the caller's value stays as
      // it was.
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
    // A failed ASSERT in this helper returns from the helper alone; the test goes on with the
    // failure recorded.
    ASSERT_EQ(Rt->SetVariable(Copy.data(), &gEfiGlobalVariableGuid, kBootAttributes, Bytes.size(), Bytes.data()),
              EFI_SUCCESS);
  }

  fs::path Directory;
  // Null until AddController has run.
  EFI_HANDLE Controller = nullptr;
  // This object itself is the installed interface, not a copy made for the test, so it has to stay
  // in place until TearDown uninstalls it.
  TEST_CONTROLLER_PROTOCOL ControllerProtocol = {};
};

// Copies the object's bytes as they lie in memory, which on a little-endian host is the order UEFI
// variables use: a UINT16 of 7 becomes 07 00.
void Append(std::vector<UINT8> &Bytes, const void *Data, size_t Size) {
  const UINT8 *First = static_cast<const UINT8 *>(Data);
  Bytes.insert(Bytes.end(), First, First + Size);
}
void AppendText(std::vector<UINT8> &Bytes, const std::u16string &Text) {
  // The terminating NUL is included, as load options and file path nodes require: "Old" takes (3 +
  // 1) * 2 = 8 bytes.
  Append(Bytes, Text.c_str(), (Text.size() + 1) * sizeof(char16_t));
}

// VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/\File, built by hand.
std::vector<UINT8> VolumeFilePath(const std::u16string &File) {
  // The vendor node is 20 bytes long: 4 bytes of type, subtype and length, then the 16 bytes of
  // the GUID.
  std::vector<UINT8> Path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  // The first three GUID fields are stored little-endian, so E7223039 begins with 39, while the
  // last eight bytes keep their written order.
  const UINT8 Guid[16] = {0x39, 0x30, 0x22, 0xE7, 0x36, 0x58, 0xE1, 0x41,
                          0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59};
  Append(Path, Guid, sizeof(Guid));
  // The node's length counts its 4-byte header and the NUL. For "\TestApp.efi", 12 characters, it
  // is 4 + 13 * 2 = 30.
  UINT16 Length = static_cast<UINT16>(4 + (File.size() + 1) * 2);
  Path.push_back(MEDIA_DEVICE_PATH);
  Path.push_back(MEDIA_FILEPATH_DP);
  Append(Path, &Length, sizeof(Length));
  AppendText(Path, File);
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

// Builds the bytes of a Boot#### or Driver#### variable independently of the boot manager, so that
// comparing the two checks the whole layout: attributes, length of the path, description with its
// NUL, path, then the optional data.
std::vector<UINT8> LoadOption(const std::u16string &Description, const std::vector<UINT8> &Path,
                              const std::u16string &Options, UINT32 Attributes = LOAD_OPTION_ACTIVE) {
  std::vector<UINT8> Bytes;
  UINT16 PathLength = static_cast<UINT16>(Path.size());
  Append(Bytes, &Attributes, sizeof(Attributes));
  Append(Bytes, &PathLength, sizeof(PathLength));
  AppendText(Bytes, Description);
  Append(Bytes, Path.data(), Path.size());
  // Empty options add nothing at all. Appending even a lone NUL would give two bytes of optional
  // data and no longer match an option whose third field is empty.
  if (!Options.empty()) {
    AppendText(Bytes, Options);
  }
  return Bytes;
}

// The numbers are stored in the order they are to be tried, two bytes each: {0, 1} becomes 00 00
// 01 00.
std::vector<UINT8> Order(std::initializer_list<UINT16> Numbers) {
  std::vector<UINT8> Bytes;
  for (UINT16 Number : Numbers) {
    Append(Bytes, &Number, sizeof(Number));
  }
  return Bytes;
}

// Each text is in Text, in this order, one after the other.
testing::AssertionResult InOrder(const std::string &Text, const std::vector<std::string> &Expected) {
  size_t At = 0;
  for (const std::string &Line : Expected) {
    // The search resumes behind the previous match, so a text listed twice has to occur twice.
    // Other output may stand between the matches.
    size_t Found = Text.find(Line, At);
    if (Found == std::string::npos) {
      return testing::AssertionFailure() << "missing, or out of order: \"" << Line << "\" in:\n" << Text;
    }
    At = Found + Line.size();
  }
  return testing::AssertionSuccess();
}

TEST_F(BootManagerTest, OptionsFileBecomesLoadOptionsThatStartTheImage) {
  // Comment and blank lines yield no option. Blanks around a field are trimmed while the two
  // spaces inside "hello  world" survive, and the bare file name is expected as "\TestApp.efi" in
  // the stored path.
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
  // The file has one usable line, so numbering must end at Boot0000.
  Variable(u"Boot0001", nullptr, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
}

TEST_F(BootManagerTest, AFailingOptionIsReportedAndTheNextOneBoots) {
  // What an earlier, longer file left goes away.
  SetVariable(u"Boot0007", LoadOption(u"Old", VolumeFilePath(u"\\Old.efi"), u""));
  SetVariable(u"BootOrder", Order({7}));
  // The image may be a rooted path, a full device path text or a path with '/', and all three are
  // stored as the volume's device path with '\'. Only the first two bars separate fields, so the
  // third one on the "Working" line belongs to its options. The two malformed lines count as lines
  // but take no option number, which makes "Working" Boot0002.
  Write("BootOptions.txt", "Missing | \\NoSuch.efi | x\n"
                           "Aborting | VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/\\TestApp.efi | abort\n"
                           "no bars on this line\n"
                           "| NoDescription.efi\n"
                           "Working | /TestApp.efi | second | with a bar\n"
                           "Never reached | TestApp.efi |\n");
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  const std::string Console = ConsoleText();
  SCOPED_TRACE(Console);
  // Both complaints about the file come before the first option is tried, so the file is read to
  // its end before anything is started.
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
  // A successful option prints no line of its own.
  EXPECT_EQ(Console.find("Boot0002:"), std::string::npos);
  EXPECT_EQ(Console.find("options \"\""), std::string::npos) << "the option after a successful one ran";

  // Options that failed and the one that was not reached stay in the order: what happens when an
  // image runs does not change what the file defined.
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
  // The first option ends with Aborted and the second with Not Found; the status returned is the
  // second one's.
  EXPECT_EQ(Boot(), EFI_NOT_FOUND);
  EXPECT_NE(ConsoleText().find("Boot0000: First: Aborted"), std::string::npos) << ConsoleText();
  EXPECT_NE(ConsoleText().find("Boot0001: Second: Not Found"), std::string::npos) << ConsoleText();
}

TEST_F(BootManagerTest, StartupScriptStartsImagesWithShellParameters) {
  // An options file without a usable option leaves the boot to the script.
  Write("BootOptions.txt", "# nothing here\n");
  // On the second command line the quotes join "two words", the carets make literal quotes, the
  // empty quotes still count as an argument and the text from '#' on is dropped. That leaves five
  // arguments, counting the command itself as it was typed, without the ".efi" that completes the
  // file name. The echo line keeps its double space.
  Write("startup.nsh", "# the script\r\n"
                       "\r\n"
                       "echo Starting  the tools\r\n"
                       "  Tools\\Argv \"two words\" plain ^\"quoted^\" \"\" # a comment\r\n"
                       "fs0:\\Tools\\Argv.efi fail\r\n"
                       "\\Tools\\Argv.efi last\r\n"
                       "Missing arg\r\n");
  // A failing line does not stop the script: the image after the aborted one still runs. The
  // status is that of the last line, whose image is not there.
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
  // An options file without a usable line must not create an empty BootOrder.
  EFI_STATUS Status = EFI_SUCCESS;
  Variable(u"BootOrder", nullptr, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
}

TEST_F(BootManagerTest, ScriptStopsAtExitAndSaysWhenThereIsNothingToBoot) {
  Write("startup.nsh", "Tools\\Argv one\nexit\nTools\\Argv two\n");
  // exit ends the script with success, and the line after it is not run.
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_NE(ConsoleText().find("ArgvApp: 2 [Tools\\Argv] [one]"), std::string::npos) << ConsoleText();
  EXPECT_EQ(ConsoleText().find("[two]"), std::string::npos) << ConsoleText();

  fs::remove(Directory / "startup.nsh");
  // Boot adds the volume again, so the first one has to go. With the script deleted and no options
  // file ever written, the volume now offers nothing to start.
  HostedVolumeRemoveAll();
  EXPECT_EQ(Boot(), EFI_NOT_FOUND);
  EXPECT_NE(ConsoleText().find("no boot options and no startup.nsh"), std::string::npos) << ConsoleText();
}

// Without a loader volume the boot manager takes the first file system that holds its files: here the partition of
// a GPT disk (our volume format in partition 1), ahead of a disk whose volume holds neither file.
TEST_F(BootManagerTest, WithoutALoaderVolumeADiskPartitionBoots) {
  // Packs the entries into a volume, puts that into the only partition of a GPT disk, writes the
  // disk to a file and attaches it.
  auto DiskOf = [&](const std::vector<VOLUME_PACK_ENTRY> &Entries, const std::string &Name) {
    std::vector<UINT8> Volume, Disk;
    std::string Error;
    EXPECT_TRUE(VolumePackBuild(Entries, u"DISK", &Volume, &Error)) << Error;
    VOLUME_PACK_PARTITION Partition;
    Partition.Content = Volume;
    EXPECT_TRUE(VolumePackDisk(VolumePackGpt, {Partition}, 0x1D15C0DE, &Disk, &Error)) << Error;
    fs::path File = Directory / Name;
    // The temporary stream is closed at the end of this statement, so the image is complete on the
    // host before the disk is attached.
    std::ofstream(File, std::ios::binary).write(reinterpret_cast<const char *>(Disk.data()), Disk.size());
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(HostedDiskAdd(File.string(), &Handle), EFI_SUCCESS);
  };
  std::ifstream App(TEST_APP_IMAGE, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<UINT8> AppBytes((std::istreambuf_iterator<char>(App)), std::istreambuf_iterator<char>());
  VOLUME_PACK_ENTRY Other;
  Other.Path = "readme.txt";
  Other.Data = {'n', 'o'};
  // This disk is attached before the one to boot from, so the boot manager has to look at what a
  // volume holds instead of settling for the first disk added.
  DiskOf({Other}, "other.img");
  VOLUME_PACK_ENTRY Options, Image;
  Options.Path = "BootOptions.txt";
  // The option aborts on purpose: a failure prints the option's number and description, which
  // shows that it came from the disk's own file.
  const std::string Text = "From the disk | TestApp.efi | abort\r\n";
  Options.Data.assign(Text.begin(), Text.end());
  Image.Path = "TestApp.efi";
  Image.Data = AppBytes;
  DiskOf({Options, Image}, "boot.img");
  ClearConsole();
  // QemuVirtBootManager is called directly because Boot would publish the temporary directory as
  // the loader volume.
  EXPECT_EQ(QemuVirtBootManager(), EFI_ABORTED);
  EXPECT_NE(ConsoleText().find("Boot0000: From the disk: Aborted"), std::string::npos) << ConsoleText();
  // The option's image is the partition's file, under the disk's path.
  std::vector<UINT8> Option = Variable(u"Boot0000");
  // The attributes and the path length take the first 6 bytes, so anything shorter could hold
  // neither a description nor a path.
  ASSERT_GT(Option.size(), 6u);
  // The bytes 04 01 are the type and subtype of a hard drive node, the part of a device path that
  // names a partition.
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
  // Boot is not used here either, as it would add a volume. The disk's file system has neither an
  // options file nor a script, and the message says that there is no boot volume, unlike the one
  // for a boot volume with nothing to start.
  EXPECT_EQ(QemuVirtBootManager(), EFI_NOT_FOUND);
  EXPECT_NE(ConsoleText().find("Boot: no boot volume: Not Found"), std::string::npos) << ConsoleText();
}

//
// Driver options.
//

TEST_F(BootManagerTest, DriverOptionsFileBecomesDriverVariablesStartedBeforeTheBoot) {
  // What an earlier, longer file left goes away.
  SetVariable(u"Driver0005", LoadOption(u"Old", VolumeFilePath(u"\\Old.efi"), u""));
  SetVariable(u"DriverOrder", Order({5}));
  Copy(OPTION_DRIVER_IMAGE, "OptionDriver.efi");
  Write("DriverOptions.txt", "# the drivers\r\n"
                             "\r\n"
                             "  Option driver  |  OptionDriver.efi  |  hello  driver \r\n");
  Write("BootOptions.txt", "Test application | TestApp.efi | app\r\n");
  // The controller must exist before the boot manager connects drivers, or the option driver would
  // find nothing to bind to.
  AddController();
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  // Started with its options, bound once every controller was connected again, before the prompt and the boot.
  EXPECT_TRUE(InOrder(ConsoleText(),
                      {"OptionDriver: options \"hello  driver\"\r\n", "OptionDriver: started on controller 7\r\n",
                       "Press Esc for the shell, F2 for setup\r\n", "TestApp: options \"app\"\r\n"}));
  // The braces give a list with one element, 0x20: exactly one driver holds the controller, and it
  // is the option driver.
  EXPECT_EQ(ControllerOwnerVersions(), std::vector<UINT32>{0x20});

  UINT32 Attributes = 0;
  EXPECT_EQ(Variable(u"Driver0000", &Attributes),
            LoadOption(u"Option driver", VolumeFilePath(u"\\OptionDriver.efi"), u"hello  driver"));
  EXPECT_EQ(Attributes, kBootAttributes);
  EXPECT_EQ(Variable(u"DriverOrder", &Attributes), Order({0}));
  EXPECT_EQ(Attributes, kBootAttributes);
  EFI_STATUS Status = EFI_SUCCESS;
  Variable(u"Driver0005", nullptr, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  // One usable line gives one driver variable, so the number after it stays free.
  Variable(u"Driver0001", nullptr, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  // The boot options are their own.
  EXPECT_EQ(Variable(u"BootOrder"), Order({0}));
  EXPECT_EQ(Variable(u"Boot0000"), LoadOption(u"Test application", VolumeFilePath(u"\\TestApp.efi"), u"app"));
}

TEST_F(BootManagerTest, DriversThatFailAreReportedAndTheBootGoesOn) {
  Copy(OPTION_DRIVER_IMAGE, "OptionDriver.efi");
  // Plain text under an .efi name: the file is found, but loading it as an image fails with
  // Unsupported.
  Write("Junk.efi", "this is no image of any kind");
  // The malformed fourth line takes no number, so "Working" becomes Driver0003. An empty third
  // field, as on the second line, is accepted.
  Write("DriverOptions.txt", "Missing | \\NoSuch.efi | x\n"
                             "Not an image | Junk.efi |\n"
                             "Failing | OptionDriver.efi | fail\n"
                             "no bars on this line\n"
                             "Working | OptionDriver.efi | works\n");
  Write("BootOptions.txt", "Test application | TestApp.efi | app\n");
  AddController();
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_TRUE(InOrder(ConsoleText(), {"DriverOptions.txt: line 4: expected DESCRIPTION | IMAGE | LOAD-OPTIONS\r\n",
                                      "Driver0000: Missing: Not Found\r\n", "Driver0001: Not an image: Unsupported\r\n",
                                      "OptionDriver: options \"fail\"\r\n", "Driver0002: Failing: Aborted\r\n",
                                      "OptionDriver: options \"works\"\r\n",
                                      "OptionDriver: started on controller 7\r\n", "TestApp: options \"app\"\r\n"}));
  // The driver that failed is gone with its image; the one that worked stayed and holds the controller.
  EXPECT_EQ(BindingsOfVersion(0x20), 1u);
  EXPECT_EQ(ControllerOwnerVersions(), std::vector<UINT32>{0x20});
  EXPECT_EQ(Variable(u"DriverOrder"), Order({0, 1, 2, 3}));
}

// Driver#### variables written directly (the file has no syntax for the attribute): a driver with
// LOAD_OPTION_FORCE_RECONNECT makes every controller let go and connect again, so that it takes the test
// controller from the lower-version driver that had it since the first connect. Without it the controller stays
// where it was. An inactive option asking for the reconnect is neither started nor heard.
struct RECONNECT_CASE {
  // Also becomes the last part of the test's name, where GoogleTest accepts only letters, digits
  // and underscores.
  const char *Name;
  // The attributes Driver0000 is stored with.
  UINT32 Attributes;
  // Whether the option driver is expected to end up with the controller.
  bool Reconnected;
};

// GoogleTest finds this by the argument's type, so it has to be in the same namespace as
// RECONNECT_CASE. Failure messages then show the name instead of raw bytes.
void PrintTo(const RECONNECT_CASE &Case, std::ostream *Stream) { *Stream << Case.Name; }

class DriverReconnectTest : public BootManagerTest, public testing::WithParamInterface<RECONNECT_CASE> {};

TEST_P(DriverReconnectTest, ForceReconnectHandsTheControllerToTheNewDriver) {
  const RECONNECT_CASE &Case = GetParam();
  Copy(OPTION_DRIVER_IMAGE, "OptionDriver.efi");
  Write("BootOptions.txt", "Test application | TestApp.efi | app\n");
  // The test writes no DriverOptions.txt, so the boot manager works from the variables set here.
  SetVariable(u"Driver0000", LoadOption(u"Option driver", VolumeFilePath(u"\\OptionDriver.efi"), u"active",
                                        Case.Attributes));
  // This option asks for the reconnect without being active. In the ConnectOnly case it is the
  // only one that asks, so a controller changing hands there would mean that it was heard.
  SetVariable(u"Driver0001", LoadOption(u"Inactive", VolumeFilePath(u"\\OptionDriver.efi"), u"inactive",
                                        LOAD_OPTION_FORCE_RECONNECT));
  // The attributes say active and the path length says 0x20 = 32 bytes, but the variable ends
  // after these 6 bytes, so it has neither a description nor the path it promises.
  SetVariable(u"Driver0003", {1, 0, 0, 0, 0x20, 0});
  // Driver0002 is listed but not set. The good option comes last, so it starts only if the
  // damaged, the absent and the inactive one before it do not stop the list.
  SetVariable(u"DriverOrder", Order({3, 2, 1, 0}));
  AddController();
  EFI_HANDLE TestDriver = nullptr;
  ASSERT_EQ(HostedLoadImageFile(TEST_DRIVER_IMAGE, &TestDriver), EFI_SUCCESS);
  // This driver is running before Boot, so it is there to take the controller at the first
  // connect. What it prints now is dropped when Boot clears the console.
  ASSERT_EQ(Bs->StartImage(TestDriver, nullptr, nullptr), EFI_SUCCESS);

  EXPECT_EQ(Boot(), EFI_SUCCESS);
  const std::string Console = ConsoleText();
  EXPECT_TRUE(InOrder(Console, {"Driver0003: damaged load option: Load Error\r\n", "Driver0002: Not Found\r\n",
                                "OptionDriver: options \"active\"\r\n", "Press Esc for the shell, F2 for setup\r\n",
                                "TestApp: options \"app\"\r\n"}));
  // The driver prints its options when it starts, so this text would appear if the inactive option
  // had been started.
  EXPECT_EQ(Console.find("inactive"), std::string::npos) << Console;
  EXPECT_EQ(BindingsOfVersion(0x20), 1u);
  if (Case.Reconnected) {
    EXPECT_TRUE(InOrder(Console, {"OptionDriver: options \"active\"\r\n", "OptionDriver: started on controller 7\r\n",
                                  "Press Esc for the shell, F2 for setup\r\n"}));
    EXPECT_EQ(ControllerOwnerVersions(), std::vector<UINT32>{0x20});
    // The test driver made a child handle when it bound. The disconnect has to destroy it before
    // the option driver takes over.
    EXPECT_EQ(HandleCount(&gTestChildProtocolGuid), 0u) << "the first driver's child outlived the disconnect";
  } else {
    // The image was started and stays loaded, but a controller already held BY_DRIVER is not
    // handed to another driver by connecting alone.
    EXPECT_EQ(Console.find("OptionDriver: started"), std::string::npos) << Console;
    EXPECT_EQ(ControllerOwnerVersions(), std::vector<UINT32>{0x10});
    EXPECT_EQ(HandleCount(&gTestChildProtocolGuid), 1u);
  }
  // The boot volume is found again after the reconnect: the boot went on from it.
  EXPECT_EQ(Console.find("no boot volume"), std::string::npos) << Console;
}

INSTANTIATE_TEST_SUITE_P(Attributes, DriverReconnectTest,
                         testing::Values(RECONNECT_CASE{"ForceReconnect",
                                                        LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT, true},
                                         RECONNECT_CASE{"ConnectOnly", LOAD_OPTION_ACTIVE, false}),
                         [](const testing::TestParamInfo<RECONNECT_CASE> &Info) { return Info.param.Name; });

//
// The shell on the console.
//

// The key at the prompt: Esc opens the shell (here left at once with exit), F2 the setup menu, any other key is taken
// and the boot goes on at once, no key lets the second run out. Keys typed before the prompt count.
TEST_F(BootManagerTest, TheStartUpKeyDecidesBetweenShellSetupAndBoot) {
  // Keys are queued before the boot. Shell, Waited and Setup say whether the prompt must open,
  // whether the full second must pass, and whether the setup command must have run.
  struct CASE {
    const char *Name;
    std::vector<EFI_INPUT_KEY> Keys;
    bool Shell;
    bool Waited;
    bool Setup = false;
  };
  // In the Esc case the first key opens the shell and the others type "exit" and Enter, so the
  // boot can go on without further input.
  const CASE Cases[] = {
      {"no key", {}, false, true},
      {"another key", {{SCAN_NULL, u'x'}}, false, false},
      {"another scan code", {{SCAN_UP, CHAR_NULL}}, false, false},
      {"F1", {{SCAN_F1, CHAR_NULL}}, false, false},
      {"Esc", {{SCAN_ESC, CHAR_NULL}, {0, u'e'}, {0, u'x'}, {0, u'i'}, {0, u't'}, {0, CHAR_CARRIAGE_RETURN}}, true,
       false},
      // The setup the shell's command runs; with no form registered it says so and the boot goes on.
      {"F2", {{SCAN_F2, CHAR_NULL}}, false, false, true},
  };
  ASSERT_EQ(HiiBrowserInstall(), EFI_SUCCESS);
  Write("BootOptions.txt", "Test application | TestApp.efi | app\n");
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    for (const EFI_INPUT_KEY &Key : Case.Keys) {
      HostedConsolePushKey(Key.ScanCode, Key.UnicodeChar);
    }
    HostedConsoleClear();
    // The clock counts in 100 ns units, so the full wait of 10000000 is one second.
    UINT64 Before = Now();
    EXPECT_EQ(Boot(), EFI_SUCCESS);
    UINT64 Waited = Now() - Before;
    const std::string Console = ConsoleText();
    const std::string Errors = HostedUcs2ToUtf8(HostedErrorText());
    // The comparison works both ways: the message has to be there for F2 and must be absent in the
    // other cases.
    EXPECT_EQ(Errors.find("setup: there are no forms") != std::string::npos, Case.Setup) << Errors;
    if (Case.Shell) {
      EXPECT_TRUE(InOrder(
          Console, {"Press Esc for the shell, F2 for setup\r\n", "Shell> exit\r\n", "TestApp: options \"app\"\r\n"}));
    } else {
      EXPECT_TRUE(InOrder(Console, {"Press Esc for the shell, F2 for setup\r\n", "TestApp: options \"app\"\r\n"}));
      EXPECT_EQ(Console.find("Shell>"), std::string::npos) << Console;
    }
    EXPECT_EQ(HostedConsolePendingKeys(), 0u) << "the key was left for the boot";
    if (Case.Waited) {
      EXPECT_GE(Waited, kShellKeyWait);
    } else {
      EXPECT_LT(Waited, kShellKeyWait);
    }
    // The next round's Boot adds the volume again, so this one has to be gone by then.
    HostedVolumeRemoveAll();
  }
  HiiBrowserUninstall();
}

// At the prompt: lines are edited (Backspace, Delete, Esc), run as a script's lines are (echo, the shell's
// commands, images with their shell parameters, boot with the load options), until exit; then the boot goes on.
TEST_F(BootManagerTest, ThePromptEditsAndRunsLinesUntilExit) {
  Copy(TEST_APP_IMAGE, "Kestrel.efi");
  Write("BootOptions.txt", "Test application | TestApp.efi | app\n");
  PushEscape();
  // Backspace removes the x before the c is typed, so the argument becomes abc. The terminal shows
  // each removal as backspace, space, backspace.
  HostedConsolePushText(u"Tools\\Argv abx");
  HostedConsolePushKey(SCAN_NULL, CHAR_BACKSPACE);
  PushLine(u"c");
  HostedConsolePushText(u"junk");
  // Within a line Esc clears what was typed, here four characters and therefore four erasures in
  // the expected text. It does not leave the shell.
  PushEscape();
  PushLine(u"echo cleared");
  HostedConsolePushText(u"echo ab");
  // Delete with the cursor at the end of the line takes away the last character as Backspace does:
  // "ab" becomes "a", and the c makes it "ac".
  HostedConsolePushKey(SCAN_DELETE, CHAR_NULL);
  PushLine(u"c");
  PushLine(u"help stall");
  // BootOrder is already written when the prompt opens: two bytes, 00 00, for the single option
  // Boot0000.
  PushLine(u"dmpstore BootOrder");
  // One space separates the command from its text and the second belongs to the load options, so
  // the application reports " from the prompt" with a leading space.
  PushLine(u"boot  from the prompt");
  PushLine(u"NoSuch");
  // An empty line does nothing but bring up the prompt again.
  PushLine(u"");
  // Commands are recognized whatever their case.
  PushLine(u"EXIT");
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_TRUE(InOrder(ConsoleText(),
                      {"Press Esc for the shell, F2 for setup\r\n",
                       "Shell> Tools\\Argv abx\b \bc\r\n", "ArgvApp: 2 [Tools\\Argv] [abc]\r\n",
                       "Shell> junk\b \b\b \b\b \b\b \becho cleared\r\n", "cleared\r\n",
                       "Shell> echo ab\b \bc\r\n", "ac\r\n",
                       "Shell> help stall\r\n", "stall MICROSECONDS", "wait, the platform running\r\n",
                       "Shell> dmpstore BootOrder\r\n",
                       "Variable NV+BS+RT '8BE4DF61-93CA-11D2-AA0D-00E098032B8C:BootOrder' DataSize = 0x2\r\n",
                       "00000000: 00 00", "Shell> boot  from the prompt\r\n",
                       "TestApp: options \" from the prompt\"\r\n", "Shell> NoSuch\r\n", "NoSuch: Not Found\r\n",
                       "Shell> \r\n", "Shell> EXIT\r\n", "TestApp: options \"app\"\r\n"}));
  EXPECT_EQ(HostedConsolePendingKeys(), 0u);
}

// startup.nsh hands the shell's commands to the shell too: help, dmpstore, stall, ifconfig, fsN: (a volume or
// not) and cd.
TEST_F(BootManagerTest, StartupScriptRunsTheShellCommands) {
  // The last line finds Argv.efi only because cd made Tools the current directory. The lines that
  // complain, such as fs9:, do not stop the script.
  Write("startup.nsh", "help dmpstore\r\n"
                       "dmpstore -guid 8BE4DF61-93CA-11D2-AA0D-00E098032B8C NoSuchVariable\r\n"
                       "stall 2500000\r\n"
                       "ifconfig -l\r\n"
                       "fs9:\r\n"
                       "fs0:\r\n"
                       "cd Tools\r\n"
                       "cd\r\n"
                       "Argv.efi from-tools\r\n");
  UINT64 Before = Now();
  // Success although dmpstore, ifconfig and fs9: reported errors: the last line's image ended
  // well.
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  // No key is pressed, so the prompt's second passes first. The stall of 2500000 microseconds is
  // 25000000 units of 100 ns, which makes at least 35000000 together, or 3.5 seconds.
  EXPECT_GE(Now() - Before, kShellKeyWait + 25000000) << "the stall did not wait";
  EXPECT_TRUE(InOrder(ConsoleText(), {"Press Esc for the shell, F2 for setup\r\n", "dmpstore [-guid GUID] [NAME]",
                                      "dump variables\r\n", "fs0:\\Tools\r\n",
                                      "ArgvApp: 2 [Argv.efi] [from-tools]\r\n"}));
  // Errors are collected apart from the console's normal output, so these texts have a check of
  // their own and their order relative to the others is not tested.
  const std::string Errors = HostedUcs2ToUtf8(HostedErrorText());
  EXPECT_TRUE(InOrder(Errors, {"dmpstore: no variable 'NoSuchVariable'\r\n",
                               "ifconfig: there is no network interface\r\n", "Shell: 'fs9:' is no volume\r\n"}));
  // None of them was taken for an image.
  EXPECT_EQ(ConsoleText().find(": Not Found"), std::string::npos) << ConsoleText();
}

// The whole way the QEMU board takes: the platform's network drivers on a controller, Petrel loaded from the boot
// volume as a driver option, bound once every controller is connected again, and the shell configuring the
// interface and pinging a peer on the segment through it.
TEST_F(BootManagerTest, ANetworkDriverFromTheVolumeServesTheShell) {
  using namespace NetTest;
  const MAC NicMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  const MAC PeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
  const IPV4 NicIp = Ip(192, 168, 7, 2), PeerIp = Ip(192, 168, 7, 1);
  // The segment is looked up by name. The NIC below names the same one, which puts it and the
  // scripted peer on one wire.
  std::shared_ptr<HostedSegment> Segment = HostedSegment::Get("boot-manager-petrel");
  ScriptedPeer Peer(Segment, PeerMac);
  Peer.AddAddress(PeerIp);
  size_t Echoes = 0;
  // Answers ICMP echo requests (type 8) sent to the peer's address and ignores every other frame
  // by returning no reply.
  Peer.OnFrame([&](const ETHERNET_VIEW &Frame) -> std::vector<BYTES> {
    IPV4_VIEW Datagram;
    ICMP_VIEW Icmp;
    if (Frame.EtherType != ETHER_TYPE_IP4 || !ParseIpv4(Frame.Payload, &Datagram) ||
        Datagram.Header.Protocol != IP_PROTOCOL_ICMP || Datagram.Header.Destination != PeerIp ||
        !ParseIcmp(Datagram.Payload, &Icmp) || Icmp.Type != 8) {
      return {};
    }
    // Counted after the filter, so the total is the number of pings that reached the peer.
    Echoes++;
    IPV4_HEADER_SPEC Header;
    Header.Source = PeerIp;
    Header.Destination = Datagram.Header.Source;
    Header.Protocol = IP_PROTOCOL_ICMP;
    // The upper 16 bits of Rest are the identifier and the lower 16 the sequence number. Both go
    // back unchanged with the data, because ping uses them to match a reply to its request.
    BYTES Reply = IcmpEcho(false, static_cast<UINT16>(Icmp.Rest >> 16), static_cast<UINT16>(Icmp.Rest), Icmp.Data);
    return {EthernetFrame(NicMac, PeerMac, ETHER_TYPE_IP4, Ipv4Packet(Header, Reply))};
  });
  EFI_HANDLE Nic = nullptr;
  std::string Error;
  // The MAC in the text has to equal NicMac, the address the peer sends its replies to.
  ASSERT_EQ(HostedNicAdd("virtual:boot-manager-petrel,mac=02:00:00:00:00:01", &Nic, &Error), EFI_SUCCESS) << Error;
  Copy(PETREL_IMAGE, "Petrel.efi");
  Write("DriverOptions.txt", "IPv4 | Petrel.efi |\n");
  Write("BootOptions.txt", "Test application | TestApp.efi | app\n");
  PushEscape();
  // Sets address, mask and gateway. This has to come before the ping, which needs a configured
  // interface.
  PushLine(u"ifconfig -s eth0 static 192.168.7.2 255.255.255.0 192.168.7.1");
  PushLine(u"ping -n 2 192.168.7.1");
  PushLine(u"exit");

  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_TRUE(InOrder(ConsoleText(), {"Shell> ifconfig -s eth0 static 192.168.7.2 255.255.255.0 192.168.7.1\r\n",
                                      "Shell> ping -n 2 192.168.7.1\r\n", "Ping 192.168.7.1 16 data bytes.",
                                      "2 packets transmitted, 2 received, 0% packet loss", "Shell> exit\r\n",
                                      "TestApp: options \"app\"\r\n"}));
  // Two requests for "-n 2": none was lost and none was repeated.
  EXPECT_EQ(Echoes, 2u);
  EXPECT_TRUE(HostedErrorText().empty()) << HostedUcs2ToUtf8(HostedErrorText());
  // Petrel serves the controller, configured as the shell said.
  VOID *Interface = nullptr;
  // The service binding on the NIC's own handle shows that the driver bound to this controller.
  EXPECT_EQ(Bs->HandleProtocol(Nic, &gEfiIp4ServiceBindingProtocolGuid, &Interface), EFI_SUCCESS);
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Nic, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config)), EFI_SUCCESS);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {};
  UINTN Size = sizeof(Manual);
  // Reads the address back through the driver's own protocol, so the check does not rest on what
  // the shell printed.
  ASSERT_EQ(Config->GetData(Config, Ip4Config2DataTypeManualAddress, &Size, &Manual), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Expected = EfiIpOf(NicIp);
  EXPECT_EQ(std::memcmp(&Manual.Address, &Expected, sizeof(Expected)), 0);
}

// The console of the QEMU board: a lone ESC on the serial line (nothing follows it for a while) is the escape key
// in time for the prompt, and the lines typed later reach the shell through the console's polling.
TEST_F(BootManagerTest, ALoneEscapeOnTheSerialLineOpensTheShell) {
  // The port below consists of plain function pointers, which can come only from lambdas without
  // captures, so the data they share has to be static. It is cleared first because statics outlive
  // a run of the test.
  static std::deque<std::pair<UINT64, UINT8>> Line; // (when it arrives, byte)
  static std::string Terminal;
  Line.clear();
  Terminal.clear();
  // Arrival times have to be passed in ascending order: the reader looks only at the front of the
  // queue, so an early byte behind a later one would be held up.
  auto Send = [](UINT64 At, const std::string &Bytes) {
    for (char Byte : Bytes) {
      Line.push_back({At, static_cast<UINT8>(Byte)});
    }
  };
  static const SERIAL_CONSOLE_PORT Port = {
      [](UINT8 *Byte) -> BOOLEAN {
        // A byte exists for the console only once the hosted clock has reached its arrival time;
        // until then the poll answers that there is none.
        if (Line.empty() || Line.front().first > HostedNow()) {
          return FALSE;
        }
        *Byte = Line.front().second;
        Line.pop_front();
        return TRUE;
      },
      [](UINT8 Byte) { Terminal.push_back(static_cast<char>(Byte)); }};
  Write("BootOptions.txt", "Test application | TestApp.efi | app\n");
  // The arrival times are relative to this moment, just before the boot: the ESC after 0.2 s,
  // "help exit" after 1.5 s and "exit" after 2 s.
  UINT64 Start = Now();
  // Nothing follows the ESC before the prompt's second is over: only the quiet line makes it the escape key.
  Send(Start + kShellKeyWait / 5, "\x1b");
  // This arrives after the prompt's second has passed, so it can reach a shell only if the lone
  // ESC was recognized in time.
  Send(Start + 3 * kShellKeyWait / 2, "help exit\r");
  Send(Start + 2 * kShellKeyWait, "exit\r");
  ASSERT_EQ(SerialConsoleInstall(&Port, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(SerialConsoleUninstall(), EFI_SUCCESS);
  // Terminal holds the bytes as they went out on the serial line, so the output is checked behind
  // the serial console and not in the hosted console's text.
  EXPECT_TRUE(InOrder(Terminal, {"Press Esc for the shell, F2 for setup\r\n", "Shell> help exit\r\n",
                                 "leave the shell\r\n", "Shell> exit\r\n", "TestApp: options \"app\"\r\n"}));
  // Every byte was read. Lines still queued would mean that the boot went on without the shell
  // taking them.
  EXPECT_TRUE(Line.empty());
}

} // namespace
