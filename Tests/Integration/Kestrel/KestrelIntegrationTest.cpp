// Kestrel on the hosted core: the real image, started by the shell ("run") and as the boot manager would
// ("boot"). Failures run in this process, with the console compared line by line. A start that gets through
// jumps to the kernel and ends the program, so those run uefi-host as a separate process with --handoff: the
// kernel size it records, and the prepared tree's /model, /chosen bootargs and initrd range, say which kernel,
// initial RAM disk, tree and command line reached the kernel.
#include "CoreFixture.h"
#include "HostedShell.h"
#include "KestrelTestFiles.h"

#include <CoreDevicePathProtocols.h>
#include <HiiDatabase.h>
#include <PlatformShell.h>

#include <Library/HiiLib.h>
#include <Uefi/Pi/Hob.h>
#include <Uefi/Protocol/LoadedImage.h>
#include <Uefi/Protocol/ShellParameters.h>

#include <Uefi/Protocol/HostedMachine.h>

#include <libfdt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using KestrelTest::Arm64Kernel;
using KestrelTest::BYTES;
using KestrelTest::Initrd;
using KestrelTest::KeyValues;
using KestrelTest::Quote;
using KestrelTest::ReadText;
using KestrelTest::WriteBytes;

const std::vector<std::string> UsageLines = {
    "USAGE:",
    "Kestrel KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]",
    "",
    " -f  Path to the RAM root file system.",
    " -a  Indicate a Linux kernel with ATAG support.",
    " -b  Path to the Flat Device Tree.",
    " -c  Linux Kernel command line.",
    "",
    "The 'Kestrel.efi' UEFI application is intended to boot Linux Kernel",
    "images containing or not an 'EFI Boot Stub' (see https://docs.kernel.org/",
    "admin-guide/efi-stub.html for more information).",
    "",
    "This application can be called either from the EFI Shell or during the",
    "Boot Device Selection (BDS) phase of the boot flow.",
    "",
    "If the application is called during the BDS phase then all the paths",
    "must be device paths in the text form.",
    "",
    "If the application is called from the EFI Shell, the usual alias",
    "and variable substitutions apply. Moreover, each path can be either",
    "an EFI Shell file path or a device path in the text form. The application",
    "first tries to interpret the path as an EFI Shell file path. If the",
    "interpretation fails then the path is handled as a device path in the",
    "text form.",
    "",
    "EXAMPLES:",
    "  * Boot from the EFI Shell the Linux kernel 'Image' with the command",
    "    line 'console=ttyAMA0,115200 earlycon=pl011,0x7ff80000' using the FDT",
    "    'fdt.dtb' and the RAM boot file system 'ramdisk.img', all files",
    "    being located at the root of the 'fs2:' volume :",
    "    Shell> Kestrel fs2:Image -d fs2:fdt.dtb -f fs2:ramdisk.img \\",
    "           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"",
    "    fs2:\\> Kestrel Image -b fdt.dtb -f ramdisk.img             \\",
    "           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"",
    "  * Arguments to pass to the application for the same boot but from",
    "    the boot manager, the device path to the 'fs2:' volume being ",
    "    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59) :",
    "    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\",
    "    -d VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/fdt.dtb     \\",
    "    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\",
    "    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"",
    "  * Arguments to pass to boot ATAG linux kernel:",
    "    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\",
    "    -a 2272                                                    \\",
    "    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\",
    "    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"",
};

const std::string Volume0 = "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)";

std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Result;
  std::istringstream Stream(Text);
  std::string Line;
  while (std::getline(Stream, Line)) {
    if (!Line.empty() && Line.back() == '\r') {
      Line.pop_back();
    }
    Result.push_back(Line);
  }
  return Result;
}

std::vector<std::string> Concat(std::vector<std::string> First, const std::vector<std::string> &Second) {
  First.insert(First.end(), Second.begin(), Second.end());
  return First;
}

// The volume: kernels and initial RAM disks told apart by their sizes, trees by their /model.
const std::map<std::string, UINTN> Kernels = {{"Image", 0x3000}, {"boot/Image", 0x5000}};
const std::map<std::string, UINTN> Initrds = {{"ramdisk.img", 0x1800}, {"a", 0x1000}, {"b", 0x2000}, {"r.img", 0x2800}};
const char *const VolumeTree = "fdt.dtb";
const char *const FirmwareTree = "firmware";

BYTES Tree(const char *Model) {
  BYTES Blob(4096);
  EXPECT_EQ(fdt_create_empty_tree(Blob.data(), static_cast<int>(Blob.size())), 0);
  EXPECT_EQ(fdt_setprop_string(Blob.data(), 0, "model", Model), 0);
  EXPECT_GE(fdt_add_subnode(Blob.data(), 0, "chosen"), 0);
  fdt_pack(Blob.data());
  Blob.resize(fdt_totalsize(Blob.data()));
  return Blob;
}

// What reached the kernel, as "Kernel=NAME Initrd=NAME Fdt=MODEL CommandLine=TEXT" (<none> when absent).
std::string Started(const std::string &Kernel, const std::string &Initrd, const std::string &Fdt,
                    const std::string &CommandLine) {
  return "Kernel=" + Kernel + " Initrd=" + Initrd + " Fdt=" + Fdt + " CommandLine=" + CommandLine;
}

template <typename MAP> std::string NameOfSize(const MAP &Files, UINT64 Size) {
  for (const auto &[Name, FileSize] : Files) {
    if (FileSize == Size) {
      return Name;
    }
  }
  return "size " + std::to_string(Size);
}

UINT64 CellsValue(const void *Blob, int Node, const char *Name, bool *Found) {
  int Length = 0;
  const UINT8 *Bytes = static_cast<const UINT8 *>(fdt_getprop(Blob, Node, Name, &Length));
  *Found = Bytes != nullptr && (Length == 4 || Length == 8);
  UINT64 Value = 0;
  for (int Index = 0; *Found && Index < Length; Index++) {
    Value = Value << 8 | Bytes[Index];
  }
  return Value;
}

// A kernel start through uefi-host.
struct HOST_RUN {
  int ExitCode;
  std::vector<std::string> Output; // the console
  std::string Loaded;              // Started(...) read back from the hand-off, empty without one
  UINT64 Kernel;                   // where the kernel was placed
};

const std::string NotFound = "Linux boot loader error - Not Found.";

class KestrelIntegrationTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    Root = std::filesystem::temp_directory_path() /
           ("kestrel-volume-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Directory = Root / "volume";
    std::filesystem::remove_all(Root);
    std::filesystem::create_directories(Directory / "boot");
    std::filesystem::create_directories(Root / "handoff");
    for (const auto &[Name, Size] : Kernels) {
      WriteBytes(Directory / Name, Arm64Kernel(Size, 0x80000, 0x40000, false));
    }
    for (const auto &[Name, Size] : Initrds) {
      WriteBytes(Directory / Name, Initrd(Size, false));
    }
    WriteBytes(Directory / VolumeTree, Tree(VolumeTree));
    WriteBytes(Directory / "bad.dtb", {'n', 'o', 't', ' ', 'a', ' ', 't', 'r', 'e', 'e'});
    WriteBytes(Root / "firmware.dtb", Tree(FirmwareTree));
    ASSERT_EQ(HostedShellStart({Directory.string()}), EFI_SUCCESS);
  }

  void TearDown() override {
    HostedShellStop();
    CoreFixture::TearDown();
    std::filesystem::remove_all(Root);
  }

  // Runs a shell line from a clean console and returns the status.
  EFI_STATUS Run(const std::string &Line) {
    ClearConsole();
    bool Exit = false;
    return HostedShellRunLine(Line, &Exit);
  }

  std::vector<std::string> Output() { return Lines(ConsoleText()); }

  // Runs uefi-host on the volume, with the firmware tree published, Arguments after the options and Input as the
  // terminal (none when empty).
  HOST_RUN RunHost(const std::vector<std::string> &Arguments, const std::string &Input = "") {
    HOST_RUN Result = {-1, {}, "", 0};
    std::filesystem::path Handoff = Root / "handoff";
    std::filesystem::remove(Handoff / "handoff.txt");
    std::filesystem::remove(Handoff / "fdt.dtb");
    std::string Command = std::string(UEFI_HOST) + " --volume " + Quote(Directory.string()) + " --dtb " +
                          Quote((Root / "firmware.dtb").string()) + " --handoff " + Quote(Handoff.string());
    for (const std::string &Argument : Arguments) {
      Command += " " + Quote(Argument);
    }
    std::filesystem::path Terminal = Root / "terminal";
    std::ofstream(Terminal, std::ios::binary) << Input;
    Command += " <" + Quote(Terminal.string()) + " 2>/dev/null";
    FILE *Pipe = popen(Command.c_str(), "r");
    if (Pipe == nullptr) {
      ADD_FAILURE() << "cannot run " << Command;
      return Result;
    }
    std::string Text;
    char Buffer[4096];
    size_t Count;
    while ((Count = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) {
      Text.append(Buffer, Count);
    }
    int Status = pclose(Pipe);
    Result.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    Result.Output = Lines(Text);
    if (!std::filesystem::exists(Handoff / "handoff.txt")) {
      return Result;
    }

    std::map<std::string, std::string> Values = KeyValues(ReadText(Handoff / "handoff.txt"));
    Result.Kernel = std::stoull(Values["kernel"], nullptr, 16);
    std::string Kernel = NameOfSize(Kernels, std::stoull(Values["kernel_size"]));
    std::string Blob = ReadText(Handoff / "fdt.dtb");
    if (Blob.size() < sizeof(fdt_header) || fdt_check_header(Blob.data()) != 0) {
      Result.Loaded = Started(Kernel, "?", "no valid tree at x0", "?");
      return Result;
    }
    const char *Model = static_cast<const char *>(fdt_getprop(Blob.data(), 0, "model", nullptr));
    int Chosen = fdt_path_offset(Blob.data(), "/chosen");
    int Length = 0;
    const char *BootArgs = static_cast<const char *>(fdt_getprop(Blob.data(), Chosen, "bootargs", &Length));
    bool HasStart = false;
    bool HasEnd = false;
    UINT64 Start = CellsValue(Blob.data(), Chosen, "linux,initrd-start", &HasStart);
    UINT64 End = CellsValue(Blob.data(), Chosen, "linux,initrd-end", &HasEnd);
    std::string Initrd = HasStart != HasEnd ? "half a range" : !HasStart ? "<none>" : NameOfSize(Initrds, End - Start);
    Result.Loaded = Started(Kernel, Initrd, Model != nullptr ? Model : "<no model>",
                            BootArgs != nullptr && Length > 0 ? std::string(BootArgs, Length - 1) : "<none>");
    return Result;
  }

  // Expects the start to have reached the kernel with Loaded, printing nothing on the way.
  static void ExpectStarted(const HOST_RUN &Run, const std::string &Loaded, const std::string &What) {
    EXPECT_EQ(Run.ExitCode, 0) << What;
    EXPECT_EQ(Run.Loaded, Loaded) << What;
    EXPECT_EQ(Run.Output, std::vector<std::string>{}) << What;
  }

  std::filesystem::path Root;
  std::filesystem::path Directory;
};

//
// Started from the shell.
//
struct SHELL_CASE {
  std::string Line;
  EFI_STATUS Status;
  std::vector<std::string> Output;
};

TEST_F(KestrelIntegrationTest, ShellStartFailuresPrintTheirMessagesThenTheLoaderError) {
  const std::vector<std::string> Usage = Concat(UsageLines, {"Linux boot loader error - Invalid Parameter."});
  const SHELL_CASE Cases[] = {
      {"run Kestrel", EFI_INVALID_PARAMETER, Usage},
      {"run Kestrel Image fdt.dtb", EFI_INVALID_PARAMETER, Usage},
      // -b is the shell library's page-break switch: fdt.dtb is a second path.
      {"run Kestrel Image -b fdt.dtb", EFI_INVALID_PARAMETER, Usage},
      {"run Kestrel Image -x",
       EFI_VOLUME_CORRUPTED,
       {"Invalid parameter : '-x'", "Linux boot loader error - Volume Corrupt."}},
      {"run Kestrel Image +f r.img",
       EFI_VOLUME_CORRUPTED,
       {"Invalid parameter : '+f'", "Linux boot loader error - Volume Corrupt."}},
      // A value that looks like a flag is parsed as one.
      {"run Kestrel Image -a -5",
       EFI_VOLUME_CORRUPTED,
       {"Invalid parameter : '-5'", "Linux boot loader error - Volume Corrupt."}},
      {"run Kestrel Image -a 2272 -d fdt.dtb",
       EFI_INVALID_PARAMETER,
       {"The Linux Kernel can not have both ATAG and FDT support.", "Linux boot loader error - Invalid Parameter."}},
      {"run Kestrel Image -d fdt.dtb -a 2272",
       EFI_INVALID_PARAMETER,
       {"The Linux Kernel can not have both ATAG and FDT support.", "Linux boot loader error - Invalid Parameter."}},
      {"run Kestrel Image -a 2272", EFI_UNSUPPORTED, {"Linux boot loader error - Unsupported."}},
      // No digits: machine type 0, still the ATAG boot.
      {"run Kestrel Image -a abc", EFI_UNSUPPORTED, {"Linux boot loader error - Unsupported."}},
      // A value-less -d counts as absent, so -a stands alone.
      {"run Kestrel Image -a 1 -d", EFI_UNSUPPORTED, {"Linux boot loader error - Unsupported."}},
      {"run Kestrel VenHw(zz)", EFI_INVALID_PARAMETER, {"Linux boot loader error - Invalid Parameter."}},
  };
  for (const SHELL_CASE &Case : Cases) {
    EXPECT_EQ(Run(Case.Line), Case.Status) << Case.Line;
    EXPECT_EQ(Output(), Case.Output) << Case.Line;
  }
}

struct START_CASE {
  std::vector<std::string> Lines;
  std::string Loaded;
};

TEST_F(KestrelIntegrationTest, ShellStartHandsDevicePathsAndCommandLineToTheStarter) {
  const std::string Console = "console=ttyAMA0,115200 earlycon=pl011,0x7ff80000";
  const START_CASE Cases[] = {
      {{"run Kestrel fs0:Image -d fs0:fdt.dtb -f fs0:ramdisk.img -c \"" + Console + "\""},
       Started("Image", "ramdisk.img", VolumeTree, Console)},
      // No current directory: the path is device-path text. A value-less -f counts as absent; without -d the
      // firmware's tree is the one.
      {{"run Kestrel " + Volume0 + "/Image -f"}, Started("Image", "<none>", FirmwareTree, "<none>")},
      {{"run Kestrel " + Volume0 + "/\\boot\\Image -d " + Volume0 + "/fdt.dtb"},
       Started("boot/Image", "<none>", VolumeTree, "<none>")},
      // The value of -c still in double quotes loses them; a lone double quote stays.
      {{"run Kestrel fs0:Image -c ^\"quiet^\""}, Started("Image", "<none>", FirmwareTree, "quiet")},
      {{"run Kestrel fs0:Image -c ^\""}, Started("Image", "<none>", FirmwareTree, "\"")},
      // The last occurrence of a flag wins.
      {{"run Kestrel fs0:Image -f fs0:a -f fs0:ramdisk.img"}, Started("Image", "ramdisk.img", FirmwareTree, "<none>")},
      {{"run Kestrel fs0:Image -?"}, Started("Image", "<none>", FirmwareTree, "<none>")},
  };
  for (const START_CASE &Case : Cases) {
    ExpectStarted(RunHost(Case.Lines), Case.Loaded, Case.Lines.back());
  }
}

TEST_F(KestrelIntegrationTest, ShellPathsFollowTheCurrentDirectory) {
  const START_CASE Cases[] = {
      {{"fs0:", "cd boot", "run Kestrel Image -d ..\\fdt.dtb -f \\ramdisk.img"},
       Started("boot/Image", "ramdisk.img", VolumeTree, "<none>")},
      {{"fs0:", "cd boot", "cd ..", "run Kestrel Image -f b"}, Started("Image", "b", FirmwareTree, "<none>")},
  };
  for (const START_CASE &Case : Cases) {
    ExpectStarted(RunHost(Case.Lines), Case.Loaded, Case.Lines.back());
  }
  // The same file in another directory is not there.
  EXPECT_EQ(Run("fs0:"), EFI_SUCCESS);
  EXPECT_EQ(Run("cd boot"), EFI_SUCCESS);
  EXPECT_EQ(Run("run Kestrel Image -f ramdisk.img"), EFI_NOT_FOUND);
  EXPECT_EQ(Output(), (std::vector<std::string>{"ERROR: Did not find initrd image (Not Found).", NotFound}));
}

TEST_F(KestrelIntegrationTest, ShellParametersGoAwayWithTheApplication) {
  // Every file loads and is released again: this process has no machine to start a kernel on.
  EXPECT_EQ(Run("run Kestrel fs0:Image -d fs0:fdt.dtb -f fs0:ramdisk.img -c x"), EFI_NOT_FOUND);
  EXPECT_EQ(Output(), std::vector<std::string>{NotFound});
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &gEfiShellParametersProtocolGuid, nullptr, &Count, &Handles),
            EFI_NOT_FOUND);
  // The core takes what the shell put on the image handle away with the image, as expected: nothing to report.
  for (const std::string &Line : LogLines()) {
    ADD_FAILURE() << Line;
  }
}

TEST_F(KestrelIntegrationTest, LongMessagesAreCutAtTheMessageBuffer) {
  std::string Flag = "-" + std::string(100, 'x');
  EXPECT_EQ(Run("run Kestrel Image " + Flag), EFI_VOLUME_CORRUPTED);
  std::string Message = ("Invalid parameter : '" + Flag).substr(0, 79);
  EXPECT_EQ(Output(), (std::vector<std::string>{Message + "Linux boot loader error - Volume Corrupt."}));
}

TEST_F(KestrelIntegrationTest, WithoutTheShellProtocolTheShellStartAborts) {
  ShellServiceUninstall();
  EXPECT_EQ(Run("run Kestrel Image"), EFI_ABORTED);
  EXPECT_EQ(Output(), (std::vector<std::string>{"Linux boot loader error - Aborted."}));
}

//
// Started with load options.
//
TEST_F(KestrelIntegrationTest, LoadOptionFailuresPrintTheirMessagesThenTheLoaderError) {
  const std::vector<std::string> Usage = Concat(UsageLines, {"Linux boot loader error - Invalid Parameter."});
  const SHELL_CASE Cases[] = {
      {"boot", EFI_INVALID_PARAMETER, Usage},
      {"boot    ", EFI_INVALID_PARAMETER, Usage},
      {"boot \"\"", EFI_INVALID_PARAMETER, Usage},
      {"boot -c foo Image",
       EFI_NOT_FOUND,
       {"Path to the Linux kernel not defined.", "Linux boot loader error - Not Found."}},
      {"boot Image -c",
       EFI_INVALID_PARAMETER,
       {"Missing value for flag '-c'", "Linux boot loader error - Invalid Parameter."}},
      {"boot Image -c -f",
       EFI_INVALID_PARAMETER,
       {"Missing value for flag '-c'", "Linux boot loader error - Invalid Parameter."}},
      {"boot Image -c \"\"",
       EFI_INVALID_PARAMETER,
       {"Missing value for flag '-c'", "Linux boot loader error - Invalid Parameter."}},
      {"boot Image -cx foo",
       EFI_INVALID_PARAMETER,
       {"Invalid flag or flag value '-c'.", "Linux boot loader error - Invalid Parameter."}},
      {"boot Image foo",
       EFI_INVALID_PARAMETER,
       {"Invalid flag or flag value 'fo'.", "Linux boot loader error - Invalid Parameter."}},
      {"boot Image x",
       EFI_INVALID_PARAMETER,
       {"Invalid flag or flag value 'x'.", "Linux boot loader error - Invalid Parameter."}},
      {"boot Image -b x.dtb",
       EFI_INVALID_PARAMETER,
       {"Invalid flag or flag value '-b'.", "Linux boot loader error - Invalid Parameter."}},
      {"boot Image -e x",
       EFI_INVALID_PARAMETER,
       {"Invalid flag or flag value '-e'.", "Linux boot loader error - Invalid Parameter."}},
      {"boot Image -d a.dtb -a 2272",
       EFI_INVALID_PARAMETER,
       {"The Linux Kernel can not have both ATAG and FDT support.", "Linux boot loader error - Invalid Parameter."}},
      {"boot Image -a 2272 -d a.dtb",
       EFI_INVALID_PARAMETER,
       {"The Linux Kernel can not have both ATAG and FDT support.", "Linux boot loader error - Invalid Parameter."}},
      {"boot Image -a 2272", EFI_UNSUPPORTED, {"Linux boot loader error - Unsupported."}},
      {"boot Image -a zz", EFI_UNSUPPORTED, {"Linux boot loader error - Unsupported."}},
      {"boot VenHw(zz)", EFI_INVALID_PARAMETER, {"Linux boot loader error - Invalid Parameter."}},
      {"boot Image -d VenHw(zz)", EFI_INVALID_PARAMETER, {"Linux boot loader error - Invalid Parameter."}},
  };
  for (const SHELL_CASE &Case : Cases) {
    EXPECT_EQ(Run(Case.Line), Case.Status) << Case.Line;
    EXPECT_EQ(Output(), Case.Output) << Case.Line;
  }
}

TEST_F(KestrelIntegrationTest, LoadOptionsReachTheStarter) {
  const std::string Boot = "boot " + Volume0 + "/Image";
  const std::string Console = "console=ttyAMA0,115200 earlycon=pl011,0x7ff80000";
  const START_CASE Cases[] = {
      {{Boot + " -d " + Volume0 + "/fdt.dtb -f " + Volume0 + "/ramdisk.img -c \"" + Console + "\""},
       Started("Image", "ramdisk.img", VolumeTree, Console)},
      {{"boot " + Volume0 + "/\\boot\\Image -f " + Volume0 + "/b"}, Started("boot/Image", "b", FirmwareTree, "<none>")},
      // A caret puts a double quote itself into the value.
      {{Boot + " -c ^\"x"}, Started("Image", "<none>", FirmwareTree, "\"x")},
      {{Boot + " -c a^^b"}, Started("Image", "<none>", FirmwareTree, "a^b")},
      // An empty quoted token ends the list: what follows is not looked at.
      {{Boot + " \"\" -x"}, Started("Image", "<none>", FirmwareTree, "<none>")},
      {{Boot + " -f " + Volume0 + "/r.img   "}, Started("Image", "r.img", FirmwareTree, "<none>")},
      // A tab is an ordinary character of a token.
      {{Boot + " -c a\tb"}, Started("Image", "<none>", FirmwareTree, "a\tb")},
      // A repeated flag replaces the earlier value.
      {{Boot + " -f " + Volume0 + "/a -f " + Volume0 + "/b"}, Started("Image", "b", FirmwareTree, "<none>")},
      // The 8-bit command line keeps the low byte of each character: U+0141 becomes 0x41, U+00E9 stays 0xE9.
      {{Boot + " -c x\xC5\x81\xC3\xA9"}, Started("Image", "<none>", FirmwareTree, "xA\xE9")},
  };
  for (const START_CASE &Case : Cases) {
    ExpectStarted(RunHost(Case.Lines), Case.Loaded, Case.Lines.back());
  }
  // A path that is not device-path text names no file.
  EXPECT_EQ(Run(Boot + " -f r.img"), EFI_UNSUPPORTED);
  EXPECT_EQ(Output(), (std::vector<std::string>{"ERROR: Did not find initrd image (Unsupported).",
                                                "Linux boot loader error - Unsupported."}));
}

TEST_F(KestrelIntegrationTest, SystemMemoryBaseIsTheLowestSystemMemoryRegion) {
  // uefi-host's one region is the board's RAM: the kernel goes text_offset above its base.
  HOST_RUN Host = RunHost({"boot " + Volume0 + "/Image"});
  ExpectStarted(Host, Started("Image", "<none>", FirmwareTree, "<none>"), "uefi-host");
  EXPECT_EQ(Host.Kernel, 0x40080000u);

  // Here the regions are described by hand, and the page requests at a fixed address are watched: the kernel's
  // is the first, at the base plus text_offset (the start then goes on elsewhere and ends at the missing machine).
  const CORE_RESOURCE Mmio = {EFI_RESOURCE_MEMORY_MAPPED_IO, 0, 0x1000, 0x1000};
  const CORE_RESOURCE Ram = {EFI_RESOURCE_SYSTEM_MEMORY, 0, 0x40000000, 0x4000000};
  const CORE_RESOURCE Low = {EFI_RESOURCE_SYSTEM_MEMORY, 0, 0x60000000, 0x20000000};
  const CORE_RESOURCE High = {EFI_RESOURCE_SYSTEM_MEMORY, 0, 0x80000000, 0x10000000};
  struct BASE_CASE {
    std::vector<CORE_RESOURCE> Resources;
    UINT64 Base;
  } Cases[] = {
      // Memory-mapped I/O is not system memory; the lowest region wins over the first one listed.
      {{Mmio, High, Low}, 0x60000000},
      {{High, Ram, Low}, 0x40000000},
      // No system memory at all: the base is the largest address.
      {{Mmio}, MAX_UINT64},
  };
  static std::vector<EFI_PHYSICAL_ADDRESS> Fixed;
  static EFI_ALLOCATE_PAGES CoreAllocatePages;
  CoreAllocatePages = Bs->AllocatePages;
  Bs->AllocatePages = [](EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                         EFI_PHYSICAL_ADDRESS *Memory) -> EFI_STATUS {
    if (Type == AllocateAddress) {
      Fixed.push_back(*Memory);
    }
    return CoreAllocatePages(Type, MemoryType, Pages, Memory);
  };
  for (const BASE_CASE &Case : Cases) {
    SCOPED_TRACE(::testing::Message() << "base 0x" << std::hex << Case.Base);
    ASSERT_EQ(CoreSetResourceHobs(Case.Resources.data(), Case.Resources.size()), EFI_SUCCESS);
    Fixed.clear();
    EXPECT_EQ(Run("boot " + Volume0 + "/Image -d " + Volume0 + "/fdt.dtb"), EFI_NOT_FOUND);
    EXPECT_EQ(Output(), std::vector<std::string>{NotFound});
    ASSERT_FALSE(Fixed.empty());
    // Without system memory the sum saturates instead of wrapping round to low memory.
    EXPECT_EQ(Fixed[0], Case.Base == MAX_UINT64 ? MAX_UINT64 : Case.Base + 0x80000);
  }
  Bs->AllocatePages = CoreAllocatePages;
}

TEST_F(KestrelIntegrationTest, ScriptsRunTheirLinesUntilExit) {
  std::filesystem::path Script = Root / "script.nsh";
  std::ofstream(Script) << "# a comment\r\nfs0:\nrun Kestrel Image -f nothere\nexit\nboot " << Volume0 << "/Image\n";
  ClearConsole();
  bool Exit = false;
  EXPECT_EQ(HostedShellRunScript(Script.string(), &Exit), EFI_NOT_FOUND) << "exit hands on the last status";
  EXPECT_TRUE(Exit);
  EXPECT_EQ(Output(), (std::vector<std::string>{"ERROR: Did not find initrd image (Not Found).", NotFound}));
  EXPECT_EQ(HostedShellRunScript((Root / "missing.nsh").string(), &Exit), EFI_NOT_FOUND);
  EXPECT_EQ(HostedShellRunLines({"boot", "boot Image -a 1"}, &Exit), EFI_UNSUPPORTED);
  EXPECT_FALSE(Exit);
  EXPECT_EQ(Run("frobnicate"), EFI_NOT_FOUND);
  EXPECT_EQ(Run("run NoSuchImage"), EFI_NOT_FOUND);

  // Through uefi-host, a script line reaches the kernel in the script's current directory.
  std::ofstream(Script, std::ios::trunc) << "# a comment\r\nfs0:\ncd boot\nrun Kestrel Image -f ..\\a -c \"s\"\n";
  ExpectStarted(RunHost({"--script", Script.string()}), Started("boot/Image", "a", FirmwareTree, "s"), "script");
}

TEST_F(KestrelIntegrationTest, InteractiveLinesComeFromTheConsole) {
  HOST_RUN Host = RunHost({}, "fs0:\rrun Kestrl\b\brel boot\\Image -f a\r");
  EXPECT_EQ(Host.ExitCode, 0);
  EXPECT_EQ(Host.Loaded, Started("boot/Image", "a", FirmwareTree, "<none>"));
  EXPECT_EQ(Host.Output,
            (std::vector<std::string>{"Shell> fs0:", "fs0:\\> run Kestrl\b \b\b \brel boot\\Image -f a"}));
}

TEST(KestrelExitCode, IsTheLowByteOfTheErrorPlusOneHundred) {
  EXPECT_EQ(HostedShellExitCode(EFI_SUCCESS), 0);
  EXPECT_EQ(HostedShellExitCode(EFI_INVALID_PARAMETER), 102);
  EXPECT_EQ(HostedShellExitCode(EFI_UNSUPPORTED), 103);
  EXPECT_EQ(HostedShellExitCode(EFI_VOLUME_CORRUPTED), 110);
  EXPECT_EQ(HostedShellExitCode(EFI_NOT_FOUND), 114);
}

//
// The platform services Kestrel cannot do without.
//
TEST_F(KestrelIntegrationTest, WithoutDevicePathFromTextNothingIsPrinted) {
  CoreUninstallDevicePathProtocols();
  EXPECT_EQ(Run("boot Image"), EFI_NOT_FOUND);
  EXPECT_EQ(ConsoleText(), "");
}

TEST_F(KestrelIntegrationTest, WithoutItsStringPackageNothingIsPrinted) {
  // Another list under the loader's package-list GUID makes the registration fail.
  EFI_GUID Guid = {0xd5d16edc, 0x35c5, 0x4866, {0xbd, 0xe5, 0x2b, 0x64, 0xa2, 0x26, 0x55, 0x6e}};
  EFI_HII_HANDLE Taken = HiiAddPackages(&Guid, nullptr, nullptr);
  ASSERT_NE(Taken, nullptr);
  EXPECT_EQ(Run("boot Image -x"), EFI_NOT_FOUND);
  EXPECT_EQ(ConsoleText(), "");
  HiiRemovePackages(Taken);

  HiiDatabaseUninstall();
  gHiiDatabase = nullptr;
  gHiiString = nullptr;
  EXPECT_EQ(Run("boot Image -x"), EFI_NOT_FOUND);
  EXPECT_EQ(ConsoleText(), "");
}


//
// Out of memory, and a start without the loaded image protocol. These tests load and start the image
// themselves, so that they can arm a failure right before the start and act on the image handle.
//
std::string LoaderError(const std::string &StatusName) { return "Linux boot loader error - " + StatusName + "."; }

std::string StatusName(EFI_STATUS Status) {
  switch (Status) {
  case EFI_OUT_OF_RESOURCES:
    return "Out of Resources";
  case EFI_INVALID_PARAMETER:
    return "Invalid Parameter";
  case EFI_NOT_FOUND:
    return "Not Found";
  case EFI_NOT_STARTED:
    return "Not started";
  case EFI_UNSUPPORTED:
    return "Unsupported";
  default:
    return "status " + std::to_string(Status);
  }
}

UINTN Utf16Size(const std::u16string &Text) { return (Text.size() + 1) * sizeof(CHAR16); }

struct KESTREL_RUN {
  bool Started; // false: the failure hit the shell before the image ran
  EFI_STATUS Status;
  std::vector<std::string> Output;
  UINTN FailedSize; // what the failed allocation asked for (0: nothing failed)
};

// A machine for the sweeps: found by the start, never jumped to (their trees are not valid).
VOID EFIAPI SweepMmioWrite32(HOSTED_MACHINE_PROTOCOL *This, UINT64 Address, UINT32 Value) {}
UINT32 EFIAPI SweepMmioRead32(HOSTED_MACHINE_PROTOCOL *This, UINT64 Address) { return 0; }
VOID EFIAPI SweepStartKernel(HOSTED_MACHINE_PROTOCOL *This, CONST HOSTED_MACHINE_HANDOFF *Handoff) {
  std::fprintf(stderr, "the start jumped to a kernel with a tree that is not valid\n");
  std::abort();
}
HOSTED_MACHINE_PROTOCOL gSweepMachine = {HOSTED_MACHINE_PROTOCOL_REVISION, 1000, SweepMmioWrite32, SweepMmioRead32,
                                         SweepStartKernel};

class KestrelStartTest : public KestrelIntegrationTest {
protected:
  void SetUp() override {
    KestrelIntegrationTest::SetUp();
    ASSERT_EQ(Bs->InstallProtocolInterface(&Machine, &gHostedMachineProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &gSweepMachine),
              EFI_SUCCESS);
  }
  void TearDown() override {
    if (Machine != nullptr) {
      EXPECT_EQ(Bs->UninstallProtocolInterface(Machine, &gHostedMachineProtocolGuid, &gSweepMachine), EFI_SUCCESS);
    }
    KestrelIntegrationTest::TearDown();
  }

  // Starts Kestrel from the shell (Line is split as the shell splits it, the command first) or with Line as its
  // load options, with pool allocation Skip from here on failed (none for MAX_UINTN).
  KESTREL_RUN Start(bool FromShell, const std::u16string &Line, UINTN Skip) {
    KESTREL_RUN Run = {false, EFI_SUCCESS, {}, 0};
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(HostedLoadImageFile(KESTREL_IMAGE, &Image), EFI_SUCCESS);
    CHAR16 **Argv = nullptr;
    UINTN Argc = 0;
    if (FromShell) {
      EXPECT_EQ(ShellSplitLine(reinterpret_cast<CONST CHAR16 *>(Line.c_str()), &Argv, &Argc), EFI_SUCCESS);
    }
    if (Image == nullptr || (FromShell && Argv == nullptr)) {
      return Run;
    }
    ClearConsole();
    if (Skip != MAX_UINTN) {
      HostedFailPoolAllocationAfter(Skip);
    }
    UINTN Before = HostedPoolRequests();
    EFI_STATUS Status =
        FromShell ? ShellStartImage(Image, Argv, Argc, &Run.Status)
                  : ShellStartImageWithOptions(Image, reinterpret_cast<CONST CHAR16 *>(Line.c_str()), &Run.Status);
    Requests = HostedPoolRequests() - Before;
    Run.FailedSize = Skip < Requests ? HostedPoolFailedSize() : 0;
    HostedFailPoolAllocations(0);
    Run.Started = !EFI_ERROR(Status);
    if (!Run.Started) {
      Run.Status = Status;
      EXPECT_EQ(Bs->UnloadImage(Image), EFI_SUCCESS);
    }
    if (FromShell) {
      ShellFreeArguments(Argv, Argc);
    }
    Run.Output = Output();
    return Run;
  }

  // Pool allocations the last Start asked for.
  UINTN Requests = 0;
  EFI_HANDLE Machine = nullptr;
};

struct SWEEP_CASE {
  bool FromShell;
  std::u16string Line;
  std::vector<std::string> Clean;
  // The sizes of the argument copies the shell start makes, in its order; empty for load options.
  std::vector<UINTN> Copies;
  // The size of the first token's buffer (load options only, else 0).
  UINTN FirstToken;
};

// Every file loads and the machine is found; the tree edit is the last step, and it fails.
TEST_F(KestrelStartTest, EveryAllocationOfAStartFailsCleanly) {
  const std::u16string CommandLine = u"quiet loglevel=7";
  const std::u16string Volume = HostedUtf8ToUcs2(Volume0);
  const std::u16string Options = Volume + u"/Image -d " + Volume + u"/bad.dtb -f " + Volume + u"/ramdisk.img -c \"" +
                                 CommandLine + u"\"";
  const std::vector<std::string> CleanOutput = {"ERROR: Device Tree header not valid (err:-8)",
                                          "ERROR: Can not load Linux kernel with Device Tree. Status=0x2",
                                                LoaderError("Invalid Parameter")};
  const EFI_STATUS CleanStatus = EFI_INVALID_PARAMETER;
  const SWEEP_CASE Cases[] = {
      {true,
       u"Kestrel fs0:Image -d fs0:bad.dtb -f fs0:ramdisk.img -c \"" + CommandLine + u"\"",
       CleanOutput,
       {Utf16Size(u"fs0:Image"), Utf16Size(u"fs0:bad.dtb"), Utf16Size(u"fs0:ramdisk.img"), Utf16Size(CommandLine)},
       0},
      {false, Options, CleanOutput, {}, Utf16Size(Options)},
  };
  const UINTN NarrowCommandLine = CommandLine.size() + 1;
  for (const SWEEP_CASE &Case : Cases) {
    SCOPED_TRACE(HostedUcs2ToUtf8(Case.Line));
    // The first start leaves state the firmware makes on first use behind; count from the second.
    Start(Case.FromShell, Case.Line, MAX_UINTN);
    UINTN Outstanding = HostedPoolOutstanding();
    KESTREL_RUN Clean = Start(Case.FromShell, Case.Line, MAX_UINTN);
    ASSERT_EQ(Clean.Status, CleanStatus);
    ASSERT_EQ(Clean.Output, Case.Clean);
    ASSERT_EQ(HostedPoolOutstanding(), Outstanding);
    const UINTN Total = Requests;
    std::vector<KESTREL_RUN> Runs;
    for (UINTN Skip = 0; Skip < Total; Skip++) {
      SCOPED_TRACE("allocation " + std::to_string(Skip) + " failed");
      HostedClearLog();
      KESTREL_RUN Run = Start(Case.FromShell, Case.Line, Skip);
      EXPECT_NE(Run.FailedSize, 0u) << "the start asked for fewer allocations than the clean one";
      EXPECT_TRUE(EFI_ERROR(Run.Status));
      EXPECT_EQ(HostedPoolOutstanding(), Outstanding)
          << "pool lost; " << Run.FailedSize << " bytes refused, last line: "
          << (Run.Output.empty() ? std::string("none") : Run.Output.back());
      EXPECT_EQ(LogLines(), std::vector<std::string>{});
      if (!Run.Started || Run.Output.empty()) {
        // Either the shell could not start the image, or the string package could not be registered.
        EXPECT_TRUE(!Run.Started || Run.Status == EFI_NOT_FOUND) << StatusName(Run.Status);
        EXPECT_EQ(Run.Output, std::vector<std::string>{});
      } else if (Run.Output.back() != LoaderError(StatusName(Run.Status))) {
        // The loader error itself could not be fetched or printed: a run that went through otherwise.
        EXPECT_EQ(Run.Status, CleanStatus);
        EXPECT_EQ(Run.Output, std::vector<std::string>(Case.Clean.begin(), Case.Clean.end() - 1));
      }
      Runs.push_back(Run);
    }

    const std::vector<std::string> OutOfResources = {LoaderError("Out of Resources")};
    auto ExpectOutOfResources = [&](UINTN Skip, const char *What) {
      EXPECT_TRUE(Runs[Skip].Started) << What;
      EXPECT_EQ(Runs[Skip].Status, EFI_OUT_OF_RESOURCES) << What;
      EXPECT_EQ(Runs[Skip].Output, OutOfResources) << What;
    };
    auto StartedWithSize = [&](UINTN Size) {
      std::vector<UINTN> Found;
      for (UINTN Skip = 0; Skip < Runs.size(); Skip++) {
        if (Runs[Skip].Started && Runs[Skip].FailedSize == Size) {
          Found.push_back(Skip);
        }
      }
      return Found;
    };

    // The 8-bit command line is the only buffer of its size.
    std::vector<UINTN> Narrow = StartedWithSize(NarrowCommandLine);
    ASSERT_EQ(Narrow.size(), 1u);
    ExpectOutOfResources(Narrow[0], "8-bit command line");

    // The shell start copies its four arguments one after the other, after the parser made its own copies.
    if (!Case.Copies.empty()) {
      UINTN Found = MAX_UINTN;
      for (UINTN Skip = 0; Skip + Case.Copies.size() <= Runs.size(); Skip++) {
        bool Match = true;
        for (UINTN Index = 0; Index < Case.Copies.size(); Index++) {
          Match = Match && Runs[Skip + Index].FailedSize == Case.Copies[Index];
        }
        if (Match) {
          Found = Skip;
        }
      }
      ASSERT_NE(Found, MAX_UINTN) << "no run of allocations with the sizes of the argument copies";
      for (UINTN Index = 0; Index < Case.Copies.size(); Index++) {
        ExpectOutOfResources(Found + Index, "argument copy");
      }
    }

    // The tokenizer's first buffer holds the whole load options (the board's own copy of them came before).
    if (Case.FirstToken != 0) {
      std::vector<UINTN> First = StartedWithSize(Case.FirstToken);
      ASSERT_EQ(First.size(), 1u);
      ExpectOutOfResources(First[0], "first token");
    }
  }
}

// Puts the loaded image protocol back on Kestrel's handle at its first console output: by then it has asked for
// the protocol, and the core finds it again when it unloads the application on return.
struct LOADED_IMAGE_RESTORE {
  EFI_HANDLE Handle;
  VOID *Interface;
  EFI_TEXT_STRING OutputString;
  bool Restored;
};
LOADED_IMAGE_RESTORE gRestore;

EFI_STATUS EFIAPI RestoreThenOutput(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, IN CHAR16 *String) {
  if (!gRestore.Restored) {
    gRestore.Restored = true;
    EFI_STATUS Status = CoreSystemTable()->BootServices->InstallProtocolInterface(
        &gRestore.Handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, gRestore.Interface);
    EXPECT_EQ(Status, EFI_SUCCESS);
  }
  return gRestore.OutputString(This, String);
}

TEST_F(KestrelStartTest, WithoutTheLoadedImageProtocolTheLoadOptionStartFailsWithItsStatus) {
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(HostedLoadImageFile(KESTREL_IMAGE, &Image), EFI_SUCCESS);
  VOID *Loaded = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Loaded), EFI_SUCCESS);
  // The device path protocol of the loaded image stays, so the handle survives the uninstall.
  ASSERT_EQ(Bs->UninstallProtocolInterface(Image, &gEfiLoadedImageProtocolGuid, Loaded), EFI_SUCCESS);
  gRestore = {Image, Loaded, St->ConOut->OutputString, false};
  St->ConOut->OutputString = RestoreThenOutput;
  ClearConsole();
  EFI_STATUS Status = Bs->StartImage(Image, nullptr, nullptr);
  St->ConOut->OutputString = gRestore.OutputString;
  EXPECT_EQ(Status, EFI_UNSUPPORTED);
  EXPECT_EQ(Output(), std::vector<std::string>{LoaderError("Unsupported")});
  EXPECT_TRUE(gRestore.Restored);
  // The core unloaded the application with its protocols, so the handle is gone.
  EXPECT_EQ(Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Loaded), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

} // namespace
