// The platform services the loader runs on: the shell's line splitter and path conversions, the HII string
// database and the file system over a host directory.
#include "CoreFixture.h"
#include "HostedShell.h"
#include "HostedVolume.h"

#include <PlatformShell.h>

#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Uefi/Guid/FileInfo.h>
#include <Uefi/Protocol/Shell.h>
#include <Uefi/Protocol/SimpleFileSystem.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Drives the shell, HII and file-system services through their protocols and library calls and
// compares the results with literal values. The fixture builds a small directory tree, starts the
// hosted shell over it and looks up three protocols, so a test begins with fs0: on the tree's root
// and fs1: on its dir subdirectory. Device paths that come back belong to the caller, so they are
// freed by the test or by PathText. For HII, StringPackage assembles package bytes by hand, so the
// same helper yields both good and malformed packages.
class KestrelPlatformTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // The process id and the test name keep the directories of tests running in parallel processes
    // apart.
    Directory =
        std::filesystem::temp_directory_path() / ("platform-volume-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Directory / "dir");
    // Exactly 13 bytes with no line end; the read lengths and the FileSize check below count on
    // that.
    std::ofstream(Directory / "file.txt") << "hello, volume";
    std::ofstream(Directory / "dir" / "inner");
    // The order decides the names: the first directory becomes fs0:, the second fs1:. As the
    // second lies inside the first, inner can be reached as fs0:\dir\inner and as fs1:\inner.
    ASSERT_EQ(HostedShellStart({Directory.string(), Directory.string() + "/dir"}), EFI_SUCCESS);
    ASSERT_EQ(Bs->LocateProtocol(&gEfiShellProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Shell)), EFI_SUCCESS);
    ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database)),
              EFI_SUCCESS);
    ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Strings)),
              EFI_SUCCESS);
  }
  void TearDown() override {
    // The directory goes last, once the shell and the core that served it are down.
    HostedShellStop();
    CoreFixture::TearDown();
    std::filesystem::remove_all(Directory);
  }

  // Takes ownership of Path and frees it, so a call that returns a path can be passed in directly.
  // A null path turns into the text "<null>", which lets a refused conversion be compared like any
  // other result.
  std::string PathText(EFI_DEVICE_PATH_PROTOCOL *Path) {
    if (Path == nullptr) {
      return "<null>";
    }
    CHAR16 *Text = ConvertDevicePathToText(Path, FALSE, FALSE);
    std::string Result = HostedUcs2ToUtf8(Text);
    FreePool(Text);
    FreePool(Path);
    return Result;
  }

  std::filesystem::path Directory;
  EFI_SHELL_PROTOCOL *Shell = nullptr;
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  EFI_HII_STRING_PROTOCOL *Strings = nullptr;
};

// A string package for Language whose string blocks are Blocks.
std::vector<UINT8> StringPackage(const std::string &Language, const std::vector<UINT8> &Blocks) {
  // The language name is the last, variable part of the header: for "en-US" this is 46 + 5 + 1 =
  // 52 bytes with the terminator.
  UINT32 HeaderSize = static_cast<UINT32>(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + Language.size() + 1);
  std::vector<UINT8> Bytes(HeaderSize, 0);
  // The common package header is one word, with the length in the low 24 bits and the type in the
  // top 8. For "en" with three block bytes the length is 49 + 3 = 52.
  UINT32 Length = static_cast<UINT32>(HeaderSize + Blocks.size()) | (UINT32(EFI_HII_PACKAGE_STRINGS) << 24);
  std::memcpy(Bytes.data(), &Length, 4);
  std::memcpy(Bytes.data() + 4, &HeaderSize, 4);
  // The offset of the string blocks equals the header size, because they follow the header
  // directly.
  std::memcpy(Bytes.data() + 8, &HeaderSize, 4);
  Bytes[44] = 1; // the language name would be string 1
  std::memcpy(Bytes.data() + 46, Language.c_str(), Language.size() + 1);
  Bytes.insert(Bytes.end(), Blocks.begin(), Blocks.end());
  return Bytes;
}

struct SPLIT_CASE {
  std::u16string Line;
  std::vector<std::u16string> Arguments;
};

TEST_F(KestrelPlatformTest, SplitterFollowsTheShellQuotingRules) {
  // Quotes group but do not split, so a"b c"d is the single argument ab cd, while a bare pair of
  // quotes still yields an empty argument. A caret takes the next character literally, and #
  // starts a comment unless it is quoted or escaped. A blank line gives no arguments at all.
  const SPLIT_CASE Cases[] = {
      {u"run Kestrel  Image\t-f x", {u"run", u"Kestrel", u"Image", u"-f", u"x"}},
      {u"a \"b c\" d", {u"a", u"b c", u"d"}},
      {u"a\"b c\"d", {u"ab cd"}},
      {u"a \"\" b", {u"a", u"", u"b"}},
      {u"a ^\"b^\"", {u"a", u"\"b\""}},
      {u"a^ b", {u"a b"}},
      {u"a ^^", {u"a", u"^"}},
      {u"a # comment", {u"a"}},
      {u"a^#b \"c#d\"", {u"a#b", u"c#d"}},
      {u"   ", {}},
  };
  for (const SPLIT_CASE &Case : Cases) {
    CHAR16 **Argv = nullptr;
    UINTN Argc = 0;
    ASSERT_EQ(ShellSplitLine(Case.Line.c_str(), &Argv, &Argc), EFI_SUCCESS);
    std::vector<std::u16string> Arguments(Argv, Argv + Argc);
    EXPECT_EQ(Arguments, Case.Arguments) << HostedUcs2ToUtf8(Case.Line);
    // The array is closed by a null pointer beyond the count, even for the blank line, where Argc
    // is 0.
    EXPECT_EQ(Argv[Argc], nullptr);
    ShellFreeArguments(Argv, Argc);
  }
}

TEST_F(KestrelPlatformTest, ShellPathsBecomeDevicePathsAndBack) {
  // The text of the node each volume sits on. A converted path is this node, the slash between
  // nodes, and a file path that starts with a backslash.
  const std::string Fs0 = "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)";
  const std::string Fs1 = "VenHw(5F9C3E2A-1D47-4B8E-9A61-3C2E70B40001)";
  // Without a current volume a relative path means nothing.
  EXPECT_EQ(PathText(Shell->GetDevicePathFromFilePath(u"file.txt")), "<null>");
  // An unknown mapping gives null instead of falling back to a volume that exists.
  EXPECT_EQ(PathText(Shell->GetDevicePathFromFilePath(u"fs7:file.txt")), "<null>");
  EXPECT_EQ(Shell->GetCurDir(nullptr), nullptr);
  // Mapping names ignore case. The path is folded before conversion: ".." cancels dir and "."
  // drops out, leaving \file.txt.
  EXPECT_EQ(PathText(Shell->GetDevicePathFromFilePath(u"FS0:\\dir\\..\\.\\file.txt")), Fs0 + "/\\file.txt");
  EXPECT_EQ(PathText(Shell->GetDevicePathFromFilePath(u"fs1:inner")), Fs1 + "/\\inner");

  // Sets the current volume and its directory in one call; the relative paths below are resolved
  // against both.
  EXPECT_EQ(Shell->SetCurDir(nullptr, u"fs0:dir"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Shell->GetCurDir(nullptr)), u"fs0:\\dir");
  EXPECT_EQ(PathText(Shell->GetDevicePathFromFilePath(u"inner")), Fs0 + "/\\dir\\inner");
  // The first ".." goes from \dir to the root and the second has nowhere further to go, so it has
  // no effect.
  EXPECT_EQ(PathText(Shell->GetDevicePathFromFilePath(u"..\\..\\file.txt")), Fs0 + "/\\file.txt");
  // Both names are looked up under fs0:\dir, which holds only inner. A refused change must leave
  // the current directory as it was.
  EXPECT_EQ(Shell->SetCurDir(nullptr, u"file.txt"), EFI_NOT_FOUND);
  EXPECT_EQ(Shell->SetCurDir(nullptr, u"missing"), EFI_NOT_FOUND);
  EXPECT_EQ(std::u16string(Shell->GetCurDir(nullptr)), u"fs0:\\dir");

  EFI_DEVICE_PATH_PROTOCOL *Path = Shell->GetDevicePathFromFilePath(u"fs1:\\inner");
  ASSERT_NE(Path, nullptr);
  CHAR16 *Back = Shell->GetFilePathFromDevicePath(Path);
  ASSERT_NE(Back, nullptr);
  EXPECT_EQ(std::u16string(Back), u"fs1:\\inner");
  FreePool(Back);
  // The call moves the pointer it is given past the volume's node, so it gets a copy and Path
  // stays valid for FreePool. What remains is the file path node, of media type.
  EFI_DEVICE_PATH_PROTOCOL *Rest = Path;
  EXPECT_EQ(std::u16string(Shell->GetMapFromDevicePath(&Rest)), u"fs1:");
  EXPECT_EQ(DevicePathType(Rest), MEDIA_DEVICE_PATH);
  FreePool(Path);
}

TEST_F(KestrelPlatformTest, VolumesReadHostFilesAndRefuseWrites) {
  EFI_DEVICE_PATH_PROTOCOL *Path = Shell->GetDevicePathFromFilePath(u"fs0:\\file.txt");
  ASSERT_NE(Path, nullptr);
  // LocateDevicePath advances this pointer too; the original is needed to free the path.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(Bs->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Device), EFI_SUCCESS);
  FreePool(Path);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Device, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&FileSystem)),
            EFI_SUCCESS);
  EFI_FILE_PROTOCOL *Root = nullptr;
  ASSERT_EQ(FileSystem->OpenVolume(FileSystem, &Root), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *File = nullptr;
  EXPECT_EQ(Root->Open(Root, &File, const_cast<CHAR16 *>(u"file.txt"), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(Root->Open(Root, &File, const_cast<CHAR16 *>(u"missing"), EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // Write without read is not a valid open mode, so the argument is refused before write
  // protection matters, unlike the read and write request above.
  EXPECT_EQ(Root->Open(Root, &File, const_cast<CHAR16 *>(u"x"), EFI_FILE_MODE_WRITE, 0), EFI_INVALID_PARAMETER);
  // ".." never leaves the volume.
  EXPECT_EQ(Root->Open(Root, &File, const_cast<CHAR16 *>(u"..\\..\\dir\\..\\file.txt"), EFI_FILE_MODE_READ, 0),
            EFI_SUCCESS);
  char Buffer[64] = {};
  // Reads continue where the last one stopped: 5 of the 13 bytes here, then the remaining 8, then
  // 0 with success at the end of the file.
  UINTN Size = 5;
  EXPECT_EQ(File->Read(File, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer, Size), "hello");
  Size = sizeof(Buffer);
  EXPECT_EQ(File->Read(File, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer, Size), ", volume");
  Size = sizeof(Buffer);
  EXPECT_EQ(File->Read(File, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  // Seeking beyond the end is allowed, but a read from there is an error, not the empty success
  // seen exactly at the end.
  EXPECT_EQ(File->SetPosition(File, 100), EFI_SUCCESS);
  Size = sizeof(Buffer);
  EXPECT_EQ(File->Read(File, &Size, Buffer), EFI_DEVICE_ERROR);
  Size = 1;
  EXPECT_EQ(File->Write(File, &Size, Buffer), EFI_ACCESS_DENIED);
  // Size 0 with no buffer asks for the needed size, which comes back in InfoSize and sizes the
  // vector.
  UINTN InfoSize = 0;
  EXPECT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> Info(InfoSize);
  ASSERT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info.data()), EFI_SUCCESS);
  EFI_FILE_INFO *FileInfo = reinterpret_cast<EFI_FILE_INFO *>(Info.data());
  EXPECT_EQ(FileInfo->FileSize, 13u);
  EXPECT_EQ(std::u16string(FileInfo->FileName), u"file.txt");
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);

  // The root lists its entries in name order, one EFI_FILE_INFO per read.
  std::vector<std::u16string> Names;
  for (;;) {
    // Room for the fixed part and 256 bytes of name, that is 128 characters with the terminator.
    UINT8 Entry[SIZE_OF_EFI_FILE_INFO + 256];
    // Set again for each read, because the call replaces it with the size of the entry it
    // returned. Size 0 marks the end of the listing.
    UINTN EntrySize = sizeof(Entry);
    ASSERT_EQ(Root->Read(Root, &EntrySize, Entry), EFI_SUCCESS);
    if (EntrySize == 0) {
      break;
    }
    Names.push_back(reinterpret_cast<EFI_FILE_INFO *>(Entry)->FileName);
  }
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"dir", u"file.txt"}));
  EXPECT_EQ(Root->Close(Root), EFI_SUCCESS);
}

TEST_F(KestrelPlatformTest, HiiStringsByIdAndBestLanguage) {
  // Two string packages: "en-US" with ids 1 and 3 (2 skipped), "fr-FR" with id 1.
  std::vector<UINT8> EnglishPackage =
      StringPackage("en-US", {EFI_HII_SIBT_STRING_UCS2, 'H', 0, 'i', 0, 0, 0, EFI_HII_SIBT_SKIP1, 1,
                              EFI_HII_SIBT_STRING_UCS2, 'Y', 0, 'o', 0, 0, 0, EFI_HII_SIBT_END});
  std::vector<UINT8> FrenchPackage = StringPackage(
      "fr-FR", {EFI_HII_SIBT_STRING_UCS2, 'S', 0, 'a', 0, 'l', 0, 'u', 0, 't', 0, 0, 0, EFI_HII_SIBT_END});
  EFI_GUID Guid = {0x1b2a4c3d, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_HII_HANDLE Handle = HiiAddPackages(&Guid, nullptr, EnglishPackage.data(), FrenchPackage.data(), nullptr);
  ASSERT_NE(Handle, nullptr);
  EXPECT_EQ(HiiAddPackages(&Guid, nullptr, EnglishPackage.data(), nullptr), nullptr) << "the GUID is taken";

  CHAR8 *Languages = HiiGetSupportedLanguages(Handle);
  ASSERT_NE(Languages, nullptr);
  EXPECT_STREQ(Languages, "en-US;fr-FR");
  FreePool(Languages);

  // Copies the string and frees the pool memory, with "<null>" standing for no string. Handle is
  // captured by reference, so the lambda follows a later change of it.
  auto Get = [&](EFI_STRING_ID Id, const CHAR8 *Language) {
    EFI_STRING String = HiiGetString(Handle, Id, Language);
    std::u16string Result = String == nullptr ? u"<null>" : String;
    if (String != nullptr) {
      FreePool(String);
    }
    return Result;
  };
  EXPECT_EQ(Get(1, nullptr), u"Hi"); // PlatformLang is en-US
  EXPECT_EQ(Get(3, "en-US"), u"Yo");
  EXPECT_EQ(Get(2, "en-US"), u"<null>");
  EXPECT_EQ(Get(1, "fr-FR"), u"Salut");
  EXPECT_EQ(Get(1, "fr"), u"Hi") << "\"fr\" is no prefix of \"fr-FR\": the platform language decides";
  // Matching shortens the request, not the supported language: fr-FR-x without its last part is
  // fr-FR.
  EXPECT_EQ(Get(1, "fr-FR-x"), u"Salut");

  CHAR16 Buffer[8];
  UINTN Size = sizeof(Buffer);
  // The protocol itself does no language matching. Id 3 exists only in English, so asking for it
  // in French is a language error; id 9 exists in no language and is not found.
  EXPECT_EQ(Strings->GetString(Strings, "fr-FR", Handle, 3, Buffer, &Size, nullptr), EFI_INVALID_LANGUAGE);
  EXPECT_EQ(Strings->GetString(Strings, "en-US", Handle, 9, Buffer, &Size, nullptr), EFI_NOT_FOUND);
  // Two bytes hold only the terminator; "Hi" needs three characters of two bytes, so 6 is
  // reported.
  Size = 2;
  EXPECT_EQ(Strings->GetString(Strings, "en-US", Handle, 1, Buffer, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 6u);

  // Id 0 asks for a new string. Ids 1 to 3 count as used, the skipped 2 included, so it becomes 4;
  // without a language it is added to both.
  EFI_STRING_ID Added = HiiSetString(Handle, 0, const_cast<CHAR16 *>(u"New"), nullptr);
  EXPECT_EQ(Added, 4);
  EXPECT_EQ(Get(4, "fr-FR"), u"New");
  EXPECT_EQ(HiiSetString(Handle, 1, const_cast<CHAR16 *>(u"Hello"), "en-US"), 1);
  EXPECT_EQ(Get(1, "en-US"), u"Hello");

  // What is exported registers again as the same strings.
  UINTN ExportSize = 0;
  ASSERT_EQ(Database->ExportPackageLists(Database, Handle, &ExportSize, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> Exported(ExportSize);
  ASSERT_EQ(Database->ExportPackageLists(Database, Handle, &ExportSize,
                                         reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exported.data())),
            EFI_SUCCESS);
  // Removal comes before the import because the exported list carries the same GUID, which would
  // otherwise still be taken.
  HiiRemovePackages(Handle);
  EXPECT_EQ(Database->RemovePackageList(Database, Handle), EFI_NOT_FOUND);
  EFI_HII_HANDLE Again = nullptr;
  ASSERT_EQ(Database->NewPackageList(Database, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exported.data()),
                                     nullptr, &Again),
            EFI_SUCCESS);
  Handle = Again;
  EXPECT_EQ(Get(1, "en-US"), u"Hello");
  // The gap must survive the export; if it closed up, the later strings would change their ids.
  EXPECT_EQ(Get(2, "en-US"), u"<null>");
  EXPECT_EQ(Get(4, "en-US"), u"New");
  UINTN HandlesSize = 0;
  EXPECT_EQ(Database->ListPackageLists(Database, EFI_HII_PACKAGE_STRINGS, nullptr, &HandlesSize, nullptr),
            EFI_BUFFER_TOO_SMALL);
  // Room for one handle: the removed list is no longer counted.
  EXPECT_EQ(HandlesSize, sizeof(EFI_HII_HANDLE));
  HiiRemovePackages(Handle);
}

TEST_F(KestrelPlatformTest, HiiRefusesMalformedPackageLists) {
  struct {
    const char *Name;
    std::vector<UINT8> Package;
  } Cases[] = {
      {"a package longer than its list", {0xFF, 0, 0, EFI_HII_PACKAGE_STRINGS}},
      {"a string running off the package", StringPackage("en", {EFI_HII_SIBT_STRING_UCS2, 'x', 0})},
      {"string blocks without an end", StringPackage("en", {EFI_HII_SIBT_STRING_UCS2, 'x', 0, 0, 0})},
      {"a duplicate of a string that is not there", StringPackage("en", {EFI_HII_SIBT_DUPLICATE, 5, 0, 0})},
      {"an unknown block", StringPackage("en", {0x7E, EFI_HII_SIBT_END})},
      {"an extension block of length 0", StringPackage("en", {EFI_HII_SIBT_EXT1, 0x40, 0, EFI_HII_SIBT_END})},
  };
  for (auto &Case : Cases) {
    // A list is its 20-byte header, the package under test and a well-formed end package, so the
    // package is the only thing wrong. The first case claims 255 bytes in a list of 20 + 4 + 4 =
    // 28.
    std::vector<UINT8> List(sizeof(EFI_HII_PACKAGE_LIST_HEADER), 0);
    List.insert(List.end(), Case.Package.begin(), Case.Package.end());
    List.insert(List.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
    UINT32 Length = static_cast<UINT32>(List.size());
    // The list length follows the 16-byte GUID and covers the header as well.
    std::memcpy(List.data() + 16, &Length, sizeof(Length));
    EFI_HII_HANDLE Handle = nullptr;
    EXPECT_EQ(Database->NewPackageList(Database, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), nullptr,
                                       &Handle),
              EFI_INVALID_PARAMETER)
        << Case.Name;
  }
}

} // namespace
