// The tokenizer, both parsers and the shell library's command-line parser, table-driven, on the hosted core with
// the platform's HII, shell and device path services.
#include "CoreFixture.h"
#include "HostedShell.h"
#include "Kestrel.h"

#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/ShellCommandLineLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/LoadedImage.h>

#include <optional>

namespace {

using OPTIONAL_TEXT = std::optional<std::u16string>;

// Keeps a null pointer apart from an empty string, which matters for a command line given as an
// empty pair of quotes. The text is copied, so the result outlives the source.
OPTIONAL_TEXT Text(const CHAR16 *String) { return String == nullptr ? OPTIONAL_TEXT() : OPTIONAL_TEXT(String); }

// Runs each test with a started shell and the string package registered under gKestrelHiiHandle.
// Tests compare console output exactly, so setup ends by clearing what was printed so far.
// Teardown goes in reverse, and the shell library lets go of the shell before the shell itself
// stops.
class KestrelParseTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(HostedShellStart({}), EFI_SUCCESS);
    gKestrelHiiHandle = HiiAddPackages(&gKestrelPackageListGuid, nullptr, gKestrelStringPackage, nullptr);
    ASSERT_NE(gKestrelHiiHandle, nullptr);
    ClearConsole();
  }
  void TearDown() override {
    HiiRemovePackages(gKestrelHiiHandle);
    gKestrelHiiHandle = nullptr;
    ShellUninitialize();
    HostedShellStop();
    CoreFixture::TearDown();
  }
};

//
// The tokenizer.
//
struct TOKEN_CASE {
  std::u16string Input;
  EFI_STATUS Status;
  std::u16string Token;
  UINTN Consumed; // where the cursor is left
};

TEST_F(KestrelParseTest, TokenizerAppliesBlankCaretAndQuoteRules) {
  // The cursor stops on the blank that ends a token, not after it: three blanks and abc leave it
  // at 6. Only the space separates, so a tab stays in the token. Quotes may open and close in
  // mid-token and are dropped, but their characters count as consumed: x"a b"y gives the five
  // characters xa by and moves the cursor by 7. A token that comes out empty, as from a pair of
  // quotes or a lone caret, is reported as EFI_NOT_FOUND.
  const TOKEN_CASE Cases[] = {
      {u"abc def", EFI_SUCCESS, u"abc", 3},
      {u"   abc", EFI_SUCCESS, u"abc", 6},
      {u"a\tb c", EFI_SUCCESS, u"a\tb", 3},
      {u"\"a b\" c", EFI_SUCCESS, u"a b", 5},
      {u"x\"a b\"y z", EFI_SUCCESS, u"xa by", 7},
      {u"^\"a", EFI_SUCCESS, u"\"a", 3},
      {u"a^^b", EFI_SUCCESS, u"a^b", 4},
      // A caret before a blank or the end leaves them their meaning.
      {u"a^ b", EFI_SUCCESS, u"a", 2},
      {u"ab^", EFI_SUCCESS, u"ab", 3},
      // Inside quotes a caret still protects a double quote.
      {u"\"a^\"b\"", EFI_SUCCESS, u"a\"b", 6},
      {u"\"unterminated quote", EFI_SUCCESS, u"unterminated quote", 19},
      {u"", EFI_NOT_FOUND, u"", 0},
      {u"    ", EFI_NOT_FOUND, u"", 0},
      {u"\"\"", EFI_NOT_FOUND, u"", 0},
      {u"^", EFI_NOT_FOUND, u"", 0},
  };
  for (const TOKEN_CASE &Case : Cases) {
    // The tokenizer takes a pointer to mutable text, so each case works on its own copy, which
    // must outlive the cursor.
    std::u16string Buffer = Case.Input;
    CHAR16 *Cursor = Buffer.data();
    CHAR16 *Token = nullptr;
    EXPECT_EQ(KestrelNextToken(&Cursor, &Token), Case.Status) << std::string(Case.Input.begin(), Case.Input.end());
    if (Case.Status == EFI_SUCCESS) {
      ASSERT_NE(Token, nullptr);
      EXPECT_EQ(std::u16string(Token), Case.Token);
      // Pointer difference, so the count is in characters and not in bytes.
      EXPECT_EQ(static_cast<UINTN>(Cursor - Buffer.data()), Case.Consumed);
      // The token is a pool allocation that the caller owns.
      FreePool(Token);
    } else {
      // Without a token the cursor must not move, not even past blanks that were scanned: four
      // blanks leave it at 0.
      EXPECT_EQ(Cursor, Buffer.data());
    }
  }
}

TEST_F(KestrelParseTest, TokenizerReportsMemoryShortage) {
  std::u16string Buffer = u"abc";
  CHAR16 *Cursor = Buffer.data();
  CHAR16 *Token = nullptr;
  HostedFailPoolAllocations(1);
  EXPECT_EQ(KestrelNextToken(&Cursor, &Token), EFI_OUT_OF_RESOURCES);
  // The shortage must not consume input either, so the cursor still stands at the token.
  EXPECT_EQ(Cursor, Buffer.data());
}

//
// The load-option parser.
//
struct ARGUMENTS_CASE {
  std::u16string Input;
  EFI_STATUS Status;
  // None stands for a null pointer. A failed parse is expected to hand back nothing, even for
  // flags it had already read: a good -f followed by a -c without a value still leaves Initrd at
  // None.
  OPTIONAL_TEXT Kernel, Fdt, Initrd, CommandLine;
  UINTN Atag;
  std::string Console;
};

constexpr UINTN NoAtag = KESTREL_ATAG_MACHINE_TYPE_NONE;
const OPTIONAL_TEXT None;

// Checks the parsed fields only; the callers compare status and console. It also runs after failed
// parses on a structure the caller never initialized, so the parsers must set every one of these
// fields whatever they return.
void ExpectArguments(const KESTREL_BOOT_ARGUMENTS &Arguments, const ARGUMENTS_CASE &Case) {
  EXPECT_EQ(Text(Arguments.KernelPath), Case.Kernel);
  EXPECT_EQ(Text(Arguments.FdtPath), Case.Fdt);
  EXPECT_EQ(Text(Arguments.InitrdPath), Case.Initrd);
  EXPECT_EQ(Text(Arguments.CommandLine), Case.CommandLine);
  EXPECT_EQ(Arguments.AtagMachineType, Case.Atag);
}

TEST_F(KestrelParseTest, LoadOptionParser) {
  const std::string Missing = "Missing value for flag '-c'\r\n";
  // The first token must be the kernel, so a leading flag fails. The number after -a is decimal:
  // leading blanks, tabs and zeros are passed over, 12x stops at 12, text without digits gives 0
  // and overflow is held at MAX_UINTN. A repeated flag keeps its last value. An empty pair of
  // quotes ends the parse with success, so the bad -x behind it is never seen. Messages about a
  // bad flag show just two characters, so foo is reported as fo.
  const ARGUMENTS_CASE Cases[] = {
      {u"Image", EFI_SUCCESS, u"Image", None, None, None, NoAtag, ""},
      {u"Image -d a.dtb -f r.img -c \"quiet splash\"", EFI_SUCCESS, u"Image", u"a.dtb", u"r.img", u"quiet splash",
       NoAtag, ""},
      {u"Image -a 0002272", EFI_SUCCESS, u"Image", None, None, None, 2272, ""},
      {u"Image -a \"\t 12x\"", EFI_SUCCESS, u"Image", None, None, None, 12, ""},
      {u"Image -a none", EFI_SUCCESS, u"Image", None, None, None, 0, ""},
      {u"Image -a 99999999999999999999999", EFI_SUCCESS, u"Image", None, None, None, MAX_UINTN, ""},
      {u"Image -c one -c two", EFI_SUCCESS, u"Image", None, None, u"two", NoAtag, ""},
      {u"Image \"\" -x", EFI_SUCCESS, u"Image", None, None, None, NoAtag, ""},
      {u"Image -f r.img  ", EFI_SUCCESS, u"Image", None, u"r.img", None, NoAtag, ""},
      {u"-c foo Image", EFI_NOT_FOUND, None, None, None, None, NoAtag, "Path to the Linux kernel not defined.\r\n"},
      {u"Image -c", EFI_INVALID_PARAMETER, None, None, None, None, NoAtag, Missing},
      {u"Image -c -d", EFI_INVALID_PARAMETER, None, None, None, None, NoAtag, Missing},
      {u"Image -f r.img -c", EFI_INVALID_PARAMETER, None, None, None, None, NoAtag, Missing},
      {u"Image -cx foo", EFI_INVALID_PARAMETER, None, None, None, None, NoAtag, "Invalid flag or flag value '-c'.\r\n"},
      {u"Image foo", EFI_INVALID_PARAMETER, None, None, None, None, NoAtag, "Invalid flag or flag value 'fo'.\r\n"},
      {u"Image -b x.dtb", EFI_INVALID_PARAMETER, None, None, None, None, NoAtag,
       "Invalid flag or flag value '-b'.\r\n"},
      {u"Image -d a.dtb -a 2272", EFI_INVALID_PARAMETER, None, None, None, None, NoAtag,
       "The Linux Kernel can not have both ATAG and FDT support.\r\n"},
      {u"Image -a 2272 -d a.dtb", EFI_INVALID_PARAMETER, None, None, None, None, NoAtag,
       "The Linux Kernel can not have both ATAG and FDT support.\r\n"},
  };
  // This is the live interface of the running image, so writing its LoadOptions changes what the
  // parser reads.
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)),
            EFI_SUCCESS);
  for (const ARGUMENTS_CASE &Case : Cases) {
    SCOPED_TRACE(std::string(Case.Input.begin(), Case.Input.end()));
    // LoadOptions points into this copy, so it has to live until the parse is done. The loop
    // leaves LoadOptionsSize alone; these strings end in a NUL.
    std::u16string Options = Case.Input;
    Loaded->LoadOptions = Options.data();
    ClearConsole();
    KESTREL_BOOT_ARGUMENTS Arguments;
    EXPECT_EQ(KestrelParseLoadOptions(&Arguments), Case.Status);
    ExpectArguments(Arguments, Case);
    EXPECT_EQ(ConsoleText(), Case.Console);
    // Called after failures too, so freeing has to accept arguments that hold no strings.
    KestrelFreeBootArguments(&Arguments);
  }
  // The optional data of a boot variable need not end in a NUL: the size bounds it. Each buffer holds exactly
  // the options, so a read past them is caught.
  struct SIZED_CASE {
    std::u16string Data;
    // In bytes, with two to a character: 28 covers all 14 characters, 10 covers just Image, and 27
    // holds 13 whole characters, which cuts quiet to quie.
    UINTN Size;
    OPTIONAL_TEXT Kernel, CommandLine;
  } SizedCases[] = {
      {u"Image -c quiet", 28, u"Image", u"quiet"},
      {u"Image -c quiet", 10, u"Image", None},
      {u"Image -c quiet", 27, u"Image", u"quie"}, // an odd size ends at the last whole character
      {std::u16string(u"Image\0-c quiet", 14), 28, u"Image", None}, // a NUL inside ends them as before
  };
  for (const SIZED_CASE &Case : SizedCases) {
    SCOPED_TRACE(Case.Size);
    // The division drops an odd last byte, and no terminator is added. The source string with a
    // NUL inside is built with an explicit length of 14, otherwise it would end at that NUL.
    std::vector<CHAR16> Data(Case.Data.begin(), Case.Data.begin() + Case.Size / sizeof(CHAR16));
    Loaded->LoadOptions = Data.data();
    Loaded->LoadOptionsSize = static_cast<UINT32>(Case.Size);
    KESTREL_BOOT_ARGUMENTS Arguments;
    ASSERT_EQ(KestrelParseLoadOptions(&Arguments), EFI_SUCCESS);
    EXPECT_EQ(Text(Arguments.KernelPath), Case.Kernel);
    EXPECT_EQ(Text(Arguments.CommandLine), Case.CommandLine);
    KestrelFreeBootArguments(&Arguments);
  }
  // Both fields still describe the last buffer, which no longer exists, so they are cleared before
  // the case without options.
  Loaded->LoadOptionsSize = 0;

  Loaded->LoadOptions = nullptr;
  ClearConsole();
  KESTREL_BOOT_ARGUMENTS Arguments;
  EXPECT_EQ(KestrelParseLoadOptions(&Arguments), EFI_INVALID_PARAMETER);
  // Only the first line of the usage text is compared, so the rest can change without touching
  // this test.
  EXPECT_EQ(ConsoleText().substr(0, 8), "USAGE:\r\n");

  // An image handle without the loaded-image protocol: its status, nothing printed.
  EFI_GUID Other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Installing a protocol on a null handle creates a new one. An unrelated GUID is used so that
  // the handle exists but has no loaded image on it.
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &Other, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EFI_HANDLE Saved = gImageHandle;
  gImageHandle = Handle;
  ClearConsole();
  EXPECT_EQ(KestrelParseLoadOptions(&Arguments), EFI_UNSUPPORTED);
  // Put back at once, before the console check, since the fixture and later code go on using the
  // real image handle.
  gImageHandle = Saved;
  EXPECT_EQ(ConsoleText(), "");
  // Removing its only protocol also does away with the temporary handle.
  ASSERT_EQ(Bs->UninstallProtocolInterface(Handle, &Other, nullptr), EFI_SUCCESS);
}

//
// The shell-flag parser, over shell parameters installed on the image handle.
//
struct SHELL_ARGUMENTS_CASE {
  // Argv[0] is the name of the command, so the kernel is the next positional argument.
  std::vector<std::u16string> Argv;
  EFI_STATUS Status;
  OPTIONAL_TEXT Kernel, Fdt, Initrd, CommandLine;
  UINTN Atag;
  std::string Console;
};

TEST_F(KestrelParseTest, ShellParser) {
  // Unlike the load-option parser, this one treats a flag without its value as if it were absent:
  // a final -f succeeds, and a bare -d does not clash with -a. Quotes come off the command line
  // only as a pair around it, so a single quote or an unclosed one is kept, while an empty pair
  // gives an empty string rather than None. Unknown flags are reported in full.
  const SHELL_ARGUMENTS_CASE Cases[] = {
      {{u"Kestrel", u"Image", u"-f", u"r.img", u"-d", u"a.dtb", u"-c", u"quiet"},
       EFI_SUCCESS,
       u"Image",
       u"a.dtb",
       u"r.img",
       u"quiet",
       NoAtag,
       ""},
      {{u"Kestrel", u"Image", u"-f"}, EFI_SUCCESS, u"Image", None, None, None, NoAtag, ""},
      {{u"Kestrel", u"Image", u"-c", u"\"a b\""}, EFI_SUCCESS, u"Image", None, None, u"a b", NoAtag, ""},
      {{u"Kestrel", u"Image", u"-c", u"\""}, EFI_SUCCESS, u"Image", None, None, u"\"", NoAtag, ""},
      {{u"Kestrel", u"Image", u"-c", u"\"\""}, EFI_SUCCESS, u"Image", None, None, u"", NoAtag, ""},
      {{u"Kestrel", u"Image", u"-c", u"\"a"}, EFI_SUCCESS, u"Image", None, None, u"\"a", NoAtag, ""},
      {{u"Kestrel", u"Image", u"-a", u"  07"}, EFI_SUCCESS, u"Image", None, None, None, 7, ""},
      {{u"Kestrel", u"Image", u"-a", u"1", u"-d"}, EFI_SUCCESS, u"Image", None, None, None, 1, ""},
      {{u"Kestrel", u"Image", u"-a", u"1", u"-d", u"x"},
       EFI_INVALID_PARAMETER,
       None,
       None,
       None,
       None,
       NoAtag,
       "The Linux Kernel can not have both ATAG and FDT support.\r\n"},
      {{u"Kestrel", u"Image", u"-x"},
       EFI_VOLUME_CORRUPTED,
       None,
       None,
       None,
       None,
       NoAtag,
       "Invalid parameter : '-x'\r\n"},
      {{u"Kestrel", u"Image", u"/f"},
       EFI_VOLUME_CORRUPTED,
       None,
       None,
       None,
       None,
       NoAtag,
       "Invalid parameter : '/f'\r\n"},
  };
  for (const SHELL_ARGUMENTS_CASE &Case : Cases) {
    std::vector<std::u16string> Strings = Case.Argv;
    // These pointers lead into Strings, which must not be resized or destroyed while the
    // parameters are installed.
    std::vector<CHAR16 *> Argv;
    for (std::u16string &String : Strings) {
      Argv.push_back(String.data());
    }
    EFI_SHELL_PARAMETERS_PROTOCOL Parameters = {Argv.data(), Argv.size(), nullptr, nullptr, nullptr};
    // The install call takes the handle by address, so a copy is passed. As it is not null, the
    // protocol is added to the existing image handle and no new one is made.
    EFI_HANDLE Image = gImageHandle;
    ASSERT_EQ(Bs->InstallProtocolInterface(&Image, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE, &Parameters),
              EFI_SUCCESS);
    // The shell library may still hold parameters from earlier. Dropping them makes the parser
    // start it again with the ones just installed.
    ShellUninitialize();
    ClearConsole();
    KESTREL_BOOT_ARGUMENTS Arguments;
    EXPECT_EQ(KestrelParseShellArguments(&Arguments), Case.Status) << Case.Argv.size();
    // Repacks the case so that both parsers share one check. The input is left empty because the
    // check does not read it.
    ExpectArguments(Arguments, ARGUMENTS_CASE{u"", Case.Status, Case.Kernel, Case.Fdt, Case.Initrd, Case.CommandLine,
                                              Case.Atag, Case.Console});
    EXPECT_EQ(ConsoleText(), Case.Console);
    KestrelFreeBootArguments(&Arguments);
    // Parameters is local to this pass, so it must come off the handle before it goes out of
    // scope. The next pass could not install the same protocol on the handle otherwise.
    ASSERT_EQ(Bs->UninstallProtocolInterface(Image, &gEfiShellParametersProtocolGuid, &Parameters), EFI_SUCCESS);
  }
  // No shell parameters on the image: the shell library cannot start.
  ShellUninitialize();
  KESTREL_BOOT_ARGUMENTS Arguments;
  // The loop removed its last parameters, so the handle has none left here.
  EXPECT_EQ(KestrelParseShellArguments(&Arguments), EFI_ABORTED);
}

//
// The shell library's command-line parser.
//
struct COMMAND_LINE_CASE {
  std::vector<std::u16string> Argv;
  BOOLEAN AllowNumbers;
  EFI_STATUS Status;
  // Compared only for EFI_VOLUME_CORRUPTED, where it is the whole offending argument. Flags and
  // Positional are not looked at in that case.
  std::u16string Problem;
  // Flags present, with their values (None: a switch); then the positional arguments.
  std::vector<std::pair<std::u16string, OPTIONAL_TEXT>> Flags;
  // Includes the command name at index 0.
  std::vector<std::u16string> Positional;
};

TEST_F(KestrelParseTest, ShellCommandLineParser) {
  // The entry with a null name ends the table. A TypeValue flag takes the next argument as its
  // value, while a TypeFlag one stands alone.
  const SHELL_PARAM_ITEM Table[] = {{u"-f", TypeValue}, {u"-v", TypeFlag}, {nullptr, TypeFlag}};
  // In -f -v the second argument is itself a flag, so -f is left without a value and counts as
  // absent. -? and -b are accepted though the table does not list them, and -b does not swallow
  // the x after it. -5 looks like a flag unless numbers are allowed, and then it can be a value.
  // Names are case-sensitive, a leading plus or slash marks a flag too, and an empty argument is
  // positional.
  const COMMAND_LINE_CASE Cases[] = {
      {{u"cmd", u"a", u"-f", u"x", u"b"}, FALSE, EFI_SUCCESS, u"", {{u"-f", u"x"}}, {u"cmd", u"a", u"b"}},
      {{u"cmd", u"-f"}, FALSE, EFI_SUCCESS, u"", {}, {u"cmd"}},
      {{u"cmd", u"-f", u"-v"}, FALSE, EFI_SUCCESS, u"", {{u"-v", None}}, {u"cmd"}},
      {{u"cmd", u"-f", u"1", u"-f", u"2"}, FALSE, EFI_SUCCESS, u"", {{u"-f", u"2"}}, {u"cmd"}},
      // The last occurrence decides, even without a value.
      {{u"cmd", u"-f", u"1", u"-f"}, FALSE, EFI_SUCCESS, u"", {}, {u"cmd"}},
      {{u"cmd", u"-?", u"-b", u"x"}, FALSE, EFI_SUCCESS, u"", {{u"-?", None}, {u"-b", None}}, {u"cmd", u"x"}},
      {{u"cmd", u"-f", u"-5"}, FALSE, EFI_VOLUME_CORRUPTED, u"-5", {}, {}},
      {{u"cmd", u"-f", u"-5"}, TRUE, EFI_SUCCESS, u"", {{u"-f", u"-5"}}, {u"cmd"}},
      {{u"cmd", u"-F"}, FALSE, EFI_VOLUME_CORRUPTED, u"-F", {}, {}},
      {{u"cmd", u"+v"}, FALSE, EFI_VOLUME_CORRUPTED, u"+v", {}, {}},
      {{u"cmd", u"/x"}, FALSE, EFI_VOLUME_CORRUPTED, u"/x", {}, {}},
      {{u"cmd", u"-"}, FALSE, EFI_VOLUME_CORRUPTED, u"-", {}, {}},
      {{u"cmd", u""}, FALSE, EFI_SUCCESS, u"", {}, {u"cmd", u""}},
  };
  for (const COMMAND_LINE_CASE &Case : Cases) {
    std::vector<const CHAR16 *> Argv;
    for (const std::u16string &String : Case.Argv) {
      Argv.push_back(String.c_str());
    }
    LIST_ENTRY *Package = nullptr;
    CHAR16 *Problem = nullptr;
    EFI_STATUS Status =
        ShellCommandLineParseArguments(Argv.data(), Argv.size(), Table, &Package, &Problem, FALSE, Case.AllowNumbers);
    EXPECT_EQ(Status, Case.Status) << Argv.size();
    if (Status == EFI_VOLUME_CORRUPTED) {
      ASSERT_NE(Problem, nullptr);
      EXPECT_EQ(std::u16string(Problem), Case.Problem);
      // The problem text is handed over as a pool allocation that the caller frees. No package
      // comes with it, so there is nothing else to release.
      FreePool(Problem);
      EXPECT_EQ(Package, nullptr);
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(Problem, nullptr);
    // Every flag is probed in every case, so one that turns up unexpectedly fails too. A switch
    // and an absent flag both have a null value, and only ShellCommandLineGetFlag tells them
    // apart.
    for (const CHAR16 *Flag : {u"-f", u"-v", u"-?", u"-b"}) {
      auto Found =
          std::find_if(Case.Flags.begin(), Case.Flags.end(), [&](const auto &Entry) { return Entry.first == Flag; });
      EXPECT_EQ(ShellCommandLineGetFlag(Package, Flag), Found != Case.Flags.end() ? TRUE : FALSE);
      EXPECT_EQ(Text(ShellCommandLineGetValue(Package, Flag)), Found != Case.Flags.end() ? Found->second : None);
    }
    // Stops the test on a wrong count, so that the loop below compares matching positions.
    ASSERT_EQ(ShellCommandLineGetCount(Package), Case.Positional.size());
    for (UINTN Index = 0; Index < Case.Positional.size(); Index++) {
      EXPECT_EQ(Text(ShellCommandLineGetRawValue(Package, Index)), OPTIONAL_TEXT(Case.Positional[Index]));
    }
    // One past the last argument gives null, so a caller can also walk the arguments until null.
    EXPECT_EQ(ShellCommandLineGetRawValue(Package, Case.Positional.size()), nullptr);
    ShellCommandLineFreeVarList(Package);
  }
}

TEST_F(KestrelParseTest, ShellCommandLineParserSwitchesOnPageBreak) {
  ASSERT_EQ(ShellInitialize(), EFI_NOT_FOUND); // no parameters on this image; the shell protocol is found anyway
  EFI_SHELL_PROTOCOL *Shell = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&gEfiShellProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Shell)), EFI_SUCCESS);
  // Set by hand because the initialization above failed. The parser and this test then look at the
  // same shell instance.
  gEfiShellProtocol = Shell;
  const SHELL_PARAM_ITEM Table[] = {{nullptr, TypeFlag}};
  const CHAR16 *Argv[] = {u"cmd", u"-b"};
  LIST_ENTRY *Package = nullptr;
  // The problem pointer may be null when the caller does not want the text. With the sixth
  // argument FALSE, -b is parsed but leaves the shell's page break alone.
  ASSERT_EQ(ShellCommandLineParseArguments(Argv, 2, Table, &Package, nullptr, FALSE, FALSE), EFI_SUCCESS);
  ShellCommandLineFreeVarList(Package);
  EXPECT_FALSE(Shell->GetPageBreak());
  // The same arguments with automatic page break on. This has to come second, because the switch
  // stays set in the shell and would spoil the check that it is off.
  ASSERT_EQ(ShellCommandLineParseArguments(Argv, 2, Table, &Package, nullptr, TRUE, FALSE), EFI_SUCCESS);
  ShellCommandLineFreeVarList(Package);
  EXPECT_TRUE(Shell->GetPageBreak());
  // The fixture's teardown calls this again, so a repeated call must do no harm.
  ShellUninitialize();
}

} // namespace
