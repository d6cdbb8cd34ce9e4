// Kestrel on the hosted core: the real image, started by the shell ("run") and as the boot manager would
// ("boot"), with the console compared line by line. Until the kernel start exists, a parse that succeeds ends in
// the starter's record line and "Not started".
#include "CoreFixture.h"
#include "HostedShell.h"

#include <CoreDevicePathProtocols.h>
#include <HiiDatabase.h>
#include <PlatformShell.h>

#include <Library/HiiLib.h>
#include <Uefi/Pi/Hob.h>
#include <Uefi/Protocol/LoadedImage.h>
#include <Uefi/Protocol/ShellParameters.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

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
const std::string Base = "SystemMemoryBase=0x0000000040000000";

std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Result;
  size_t Start = 0;
  for (;;) {
    size_t End = Text.find("\r\n", Start);
    if (End == std::string::npos) {
      if (Start < Text.size()) {
        Result.push_back(Text.substr(Start)); // a last line without CR LF
      }
      return Result;
    }
    Result.push_back(Text.substr(Start, End - Start));
    Start = End + 2;
  }
}

std::vector<std::string> Concat(std::vector<std::string> First, const std::vector<std::string> &Second) {
  First.insert(First.end(), Second.begin(), Second.end());
  return First;
}

std::string Starter(const std::string &Kernel, const std::string &Initrd, const std::string &Fdt,
                    const std::string &CommandLine, const std::string &MemoryBase = Base) {
  return "StarterBootWithFdt: " + MemoryBase + " Kernel=" + Kernel + " Initrd=" + Initrd + " Fdt=" + Fdt +
         " CommandLine=" + CommandLine;
}

const std::string NotStarted = "Linux boot loader error - Not started.";

class KestrelIntegrationTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    Directory =
        std::filesystem::temp_directory_path() / ("kestrel-volume-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Directory / "boot");
    for (const char *Name : {"Image", "fdt.dtb", "ramdisk.img", "boot/Image"}) {
      std::ofstream(Directory / Name) << Name;
    }
    ASSERT_EQ(HostedShellStart({Directory.string()}), EFI_SUCCESS);
  }

  void TearDown() override {
    HostedShellStop();
    CoreFixture::TearDown();
    std::filesystem::remove_all(Directory);
  }

  // Runs a shell line from a clean console and returns the status.
  EFI_STATUS Run(const std::string &Line) {
    ClearConsole();
    bool Exit = false;
    return HostedShellRunLine(Line, &Exit);
  }

  std::vector<std::string> Output() { return Lines(ConsoleText()); }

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

TEST_F(KestrelIntegrationTest, ShellStartHandsDevicePathsAndCommandLineToTheStarter) {
  const std::string Image = Volume0 + "/\\Image";
  const std::string Fdt = Volume0 + "/\\fdt.dtb";
  const std::string Ramdisk = Volume0 + "/\\ramdisk.img";
  const SHELL_CASE Cases[] = {
      {"run Kestrel fs0:Image -d fs0:fdt.dtb -f fs0:ramdisk.img -c \"console=ttyAMA0,115200 "
       "earlycon=pl011,0x7ff80000\"",
       EFI_NOT_STARTED,
       {Starter(Image, Ramdisk, Fdt, "\"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\""), NotStarted}},
      // No current directory: the path is device-path text.
      {"run Kestrel " + Volume0 + "/Image -f",
       EFI_NOT_STARTED,
       {Starter(Volume0 + "/Image", "<none>", "<none>", "<none>"), NotStarted}},
      // The value of -c still in double quotes loses them; a lone double quote stays.
      {"run Kestrel fs0:Image -c ^\"quiet^\"",
       EFI_NOT_STARTED,
       {Starter(Image, "<none>", "<none>", "\"quiet\""), NotStarted}},
      {"run Kestrel fs0:Image -c ^\"", EFI_NOT_STARTED, {Starter(Image, "<none>", "<none>", "\"\"\""), NotStarted}},
      // The last occurrence of a flag wins.
      {"run Kestrel fs0:Image -f fs0:fdt.dtb -f fs0:ramdisk.img",
       EFI_NOT_STARTED,
       {Starter(Image, Ramdisk, "<none>", "<none>"), NotStarted}},
      {"run Kestrel fs0:Image -?", EFI_NOT_STARTED, {Starter(Image, "<none>", "<none>", "<none>"), NotStarted}},
  };
  for (const SHELL_CASE &Case : Cases) {
    EXPECT_EQ(Run(Case.Line), Case.Status) << Case.Line;
    EXPECT_EQ(Output(), Case.Output) << Case.Line;
  }
}

TEST_F(KestrelIntegrationTest, ShellPathsFollowTheCurrentDirectory) {
  ASSERT_EQ(Run("fs0:"), EFI_SUCCESS);
  ASSERT_EQ(Run("cd boot"), EFI_SUCCESS);
  EXPECT_EQ(Run("run Kestrel Image -d ..\\fdt.dtb -f \\ramdisk.img"), EFI_NOT_STARTED);
  EXPECT_EQ(Output(), (std::vector<std::string>{Starter(Volume0 + "/\\boot\\Image", Volume0 + "/\\ramdisk.img",
                                                        Volume0 + "/\\fdt.dtb", "<none>"),
                                                NotStarted}));
}

TEST_F(KestrelIntegrationTest, ShellParametersGoAwayWithTheApplication) {
  EXPECT_EQ(Run("run Kestrel Image -f"), EFI_NOT_STARTED);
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
  const std::string Image = Volume0 + "/Image";
  const SHELL_CASE Cases[] = {
      {"boot " + Image + " -d " + Volume0 + "/fdt.dtb -f " + Volume0 +
           "/ramdisk.img -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"",
       EFI_NOT_STARTED,
       {Starter(Image, Volume0 + "/ramdisk.img", Volume0 + "/fdt.dtb",
                "\"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\""),
        NotStarted}},
      // A caret puts a double quote itself into the value.
      {"boot " + Image + " -c ^\"x", EFI_NOT_STARTED, {Starter(Image, "<none>", "<none>", "\"\"x\""), NotStarted}},
      {"boot " + Image + " -c a^^b", EFI_NOT_STARTED, {Starter(Image, "<none>", "<none>", "\"a^b\""), NotStarted}},
      // An empty quoted token ends the list: what follows is not looked at.
      {"boot " + Image + " \"\" -x", EFI_NOT_STARTED, {Starter(Image, "<none>", "<none>", "<none>"), NotStarted}},
      {"boot " + Image + " -f r.img   ", EFI_NOT_STARTED, {Starter(Image, "r.img", "<none>", "<none>"), NotStarted}},
      // A tab is an ordinary character of a token.
      {"boot " + Image + " -c a\tb", EFI_NOT_STARTED, {Starter(Image, "<none>", "<none>", "\"a\tb\""), NotStarted}},
      // A repeated flag replaces the earlier value.
      {"boot " + Image + " -f a -f b", EFI_NOT_STARTED, {Starter(Image, "b", "<none>", "<none>"), NotStarted}},
      // The 8-bit command line keeps the low byte of each character: U+0141 becomes 0x41, U+00E9 stays 0xE9.
      {"boot " + Image + " -c x\xC5\x81\xC3\xA9",
       EFI_NOT_STARTED,
       {Starter(Image, "<none>", "<none>", "\"xA\xC3\xA9\""), NotStarted}},
  };
  for (const SHELL_CASE &Case : Cases) {
    EXPECT_EQ(Run(Case.Line), Case.Status) << Case.Line;
    EXPECT_EQ(Output(), Case.Output) << Case.Line;
  }
}

TEST_F(KestrelIntegrationTest, SystemMemoryBaseIsTheLowestSystemMemoryRegion) {
  const CORE_RESOURCE Resources[] = {
      {EFI_RESOURCE_MEMORY_MAPPED_IO, 0, 0x1000, 0x1000},
      {EFI_RESOURCE_SYSTEM_MEMORY, 0, 0x80000000, 0x10000000},
      {EFI_RESOURCE_SYSTEM_MEMORY, 0, 0x60000000, 0x20000000},
  };
  ASSERT_EQ(CoreSetResourceHobs(Resources, 3), EFI_SUCCESS);
  EXPECT_EQ(Run("boot Image"), EFI_NOT_STARTED);
  EXPECT_EQ(Output()[0], Starter("Image", "<none>", "<none>", "<none>", "SystemMemoryBase=0x0000000060000000"));

  ASSERT_EQ(CoreSetResourceHobs(Resources, 1), EFI_SUCCESS);
  EXPECT_EQ(Run("boot Image"), EFI_NOT_STARTED);
  EXPECT_EQ(Output()[0], Starter("Image", "<none>", "<none>", "<none>", "SystemMemoryBase=0xFFFFFFFFFFFFFFFF"));
}

TEST_F(KestrelIntegrationTest, ScriptsRunTheirLinesUntilExit) {
  std::filesystem::path Script = Directory / "script.nsh";
  std::ofstream(Script) << "# a comment\r\nfs0:\nrun Kestrel Image\nexit\nboot Image\n";
  ClearConsole();
  bool Exit = false;
  EXPECT_EQ(HostedShellRunScript(Script.string(), &Exit), EFI_NOT_STARTED) << "exit hands on the last status";
  EXPECT_TRUE(Exit);
  EXPECT_EQ(Output(),
            (std::vector<std::string>{Starter(Volume0 + "/\\Image", "<none>", "<none>", "<none>"), NotStarted}));
  EXPECT_EQ(HostedShellRunScript((Directory / "missing.nsh").string(), &Exit), EFI_NOT_FOUND);
  EXPECT_EQ(HostedShellRunLines({"boot", "boot Image -a 1"}, &Exit), EFI_UNSUPPORTED);
  EXPECT_FALSE(Exit);
  EXPECT_EQ(Run("frobnicate"), EFI_NOT_FOUND);
  EXPECT_EQ(Run("run NoSuchImage"), EFI_NOT_FOUND);
}

TEST_F(KestrelIntegrationTest, InteractiveLinesComeFromTheConsole) {
  ClearConsole();
  HostedConsolePushText(u"fs0:\rrun Kestrl\b\brel Image\r");
  EXPECT_EQ(HostedShellRunInteractive(), EFI_NOT_STARTED);
  EXPECT_EQ(Output(), (std::vector<std::string>{"Shell> fs0:", "fs0:\\> run Kestrl\b \b\b \brel Image",
                                                Starter(Volume0 + "/\\Image", "<none>", "<none>", "<none>"), NotStarted,
                                                "fs0:\\> "}));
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

class KestrelStartTest : public KestrelIntegrationTest {
protected:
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

TEST_F(KestrelStartTest, EveryAllocationOfAStartFailsCleanly) {
  const std::u16string CommandLine = u"quiet loglevel=7";
  const std::string Quoted = "\"quiet loglevel=7\"";
  const std::u16string Options = u"Image -d fdt.dtb -f ramdisk.img -c \"" + CommandLine + u"\"";
  const SWEEP_CASE Cases[] = {
      {true,
       u"Kestrel fs0:Image -d fs0:fdt.dtb -f fs0:ramdisk.img -c \"" + CommandLine + u"\"",
       {Starter(Volume0 + "/\\Image", Volume0 + "/\\ramdisk.img", Volume0 + "/\\fdt.dtb", Quoted), NotStarted},
       {Utf16Size(u"fs0:Image"), Utf16Size(u"fs0:fdt.dtb"), Utf16Size(u"fs0:ramdisk.img"), Utf16Size(CommandLine)},
       0},
      {false, Options, {Starter("Image", "ramdisk.img", "fdt.dtb", Quoted), NotStarted}, {}, Utf16Size(Options)},
  };
  const UINTN NarrowCommandLine = CommandLine.size() + 1;
  for (const SWEEP_CASE &Case : Cases) {
    SCOPED_TRACE(HostedUcs2ToUtf8(Case.Line));
    // The first start leaves state the firmware makes on first use behind; count from the second.
    Start(Case.FromShell, Case.Line, MAX_UINTN);
    UINTN Outstanding = HostedPoolOutstanding();
    KESTREL_RUN Clean = Start(Case.FromShell, Case.Line, MAX_UINTN);
    ASSERT_EQ(Clean.Status, EFI_NOT_STARTED);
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
      EXPECT_EQ(HostedPoolOutstanding(), Outstanding) << "pool lost";
      EXPECT_EQ(LogLines(), std::vector<std::string>{});
      if (!Run.Started || Run.Output.empty()) {
        // Either the shell could not start the image, or the string package could not be registered.
        EXPECT_TRUE(!Run.Started || Run.Status == EFI_NOT_FOUND) << StatusName(Run.Status);
        EXPECT_EQ(Run.Output, std::vector<std::string>{});
      } else if (Run.Output.back() != LoaderError(StatusName(Run.Status))) {
        // The loader error itself could not be fetched or printed: a run that went through otherwise.
        EXPECT_EQ(Run.Status, EFI_NOT_STARTED);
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
