// The volume packing tool's command-line entries and GUID text, and that what it packs is a volume the driver takes.
#include <FvPackImage.h>
#include <StorageFirmwareVolume.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

// Checks the packing code stage by stage: GUID text into 16 bytes, a command-line entry into an
// FV_PACK_FILE, and a list of such files into a volume image. Accepted entries go the whole way,
// each built into a volume of its own and passed to StorageCheckFirmwareVolume, which holds packer
// and driver to the same format. A refusal shows as a false result or an empty image, and for
// entries and volumes also as a text in Error.
TEST(FvPackTest, ParsesGuidTextIntoEfiGuidBytes) {
  std::array<uint8_t, 16> Guid{};
  // Letter case does not matter: the upper-case B21E gives 0xb2, 0x1e.
  ASSERT_TRUE(FvPackParseGuid("a4ee0728-e5d7-4ac5-B21E-658ed857e834", &Guid));
  // Data1 to Data3 little-endian, Data4 in text order.
  std::array<uint8_t, 16> Expected = {0x28, 0x07, 0xee, 0xa4, 0xd7, 0xe5, 0xc5, 0x4a,
                                      0xb2, 0x1e, 0x65, 0x8e, 0xd8, 0x57, 0xe8, 0x34};
  EXPECT_EQ(Guid, Expected);
  // In turn: empty, one digit short, one digit long, a misplaced hyphen at the right length, a
  // last character that is not a hex digit, and a brace in place of the first digit.
  for (const char *Bad : {"", "a4ee0728-e5d7-4ac5-b21e-658ed857e83", "a4ee0728-e5d7-4ac5-b21e-658ed857e8345",
                          "a4ee0728e-5d7-4ac5-b21e-658ed857e834", "a4ee0728-e5d7-4ac5-b21e-658ed857e83g",
                          "{4ee0728-e5d7-4ac5-b21e-658ed857e834"}) {
    EXPECT_FALSE(FvPackParseGuid(Bad, &Guid)) << Bad;
  }
}

TEST(FvPackTest, ParsesEntriesAndRefusesMalformedOnes) {
  std::string Path = ::testing::TempDir() + "FvPackTestInput.bin";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before an entry refers to it.
  std::ofstream(Path, std::ios::binary) << "data";
  const std::string Guid = "6c1e0b0a-3f4d-4e8a-9b21-5d7e3a90c001";
  struct {
    // The form is guid:type:path, optionally followed by a section type and a user interface name.
    // Without a section type a driver gets PE32 and a freeform file gets raw, while a raw file has
    // no sections and refuses one. A name that is present but empty, as in ":pe32:", is refused
    // too.
    std::string Entry;
    bool Accepted;
    uint8_t Type;
    std::vector<uint8_t> SectionTypes;
  } Cases[] = {
      {Guid + ":raw:" + Path, true, FV_PACK_FILE_RAW, {}},
      {Guid + ":driver:" + Path, true, FV_PACK_FILE_DRIVER, {FV_PACK_SECTION_PE32}},
      {Guid + ":freeform:" + Path, true, FV_PACK_FILE_FREEFORM, {FV_PACK_SECTION_RAW}},
      {Guid + ":application:" + Path + ":raw:Shell",
       true,
       FV_PACK_FILE_APPLICATION,
       {FV_PACK_SECTION_RAW, FV_PACK_SECTION_USER_INTERFACE}},
      {Guid + ":raw:" + Path + ":pe32", false, 0, {}},
      {Guid + ":driver:" + Path + ":te", false, 0, {}},
      {Guid + ":peim:" + Path, false, 0, {}},
      {Guid + ":driver", false, 0, {}},
      {"not-a-guid:driver:" + Path, false, 0, {}},
      {Guid + ":driver:" + Path + ".missing", false, 0, {}},
      {Guid + ":driver:" + Path + ":pe32:", false, 0, {}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Entry);
    FV_PACK_FILE File;
    std::string Error;
    ASSERT_EQ(FvPackParseEntry(Case.Entry, &File, &Error), Case.Accepted);
    if (!Case.Accepted) {
      // File is not looked at after a refusal; only the message counts.
      EXPECT_FALSE(Error.empty());
      continue;
    }
    EXPECT_EQ(File.Type, Case.Type);
    std::vector<uint8_t> Types;
    for (const FV_PACK_SECTION &Section : File.Sections) {
      Types.push_back(Section.Type);
    }
    EXPECT_EQ(Types, Case.SectionTypes);
    std::vector<uint8_t> Image = FvPackBuild({File}, &Error);
    ASSERT_FALSE(Image.empty()) << Error;
    EXPECT_EQ(StorageCheckFirmwareVolume(Image.data(), Image.size()), EFI_SUCCESS);
  }
  std::remove(Path.c_str());
}

TEST(FvPackTest, RefusesVolumesItCannotPack) {
  FV_PACK_FILE Raw;
  Raw.Type = FV_PACK_FILE_RAW;
  // Each variant starts as a copy of Raw and breaks one rule. {Raw, Raw} needs no change of its
  // own, because both files carry the same name.
  FV_PACK_FILE WithSections = Raw;
  WithSections.Sections.push_back({FV_PACK_SECTION_RAW, {1}});
  FV_PACK_FILE UnknownType = Raw;
  UnknownType.Type = 0x05;
  FV_PACK_FILE UnknownSection = Raw;
  UnknownSection.Type = FV_PACK_FILE_FREEFORM;
  UnknownSection.Sections.push_back({0x01, {}});
  std::string Error;
  for (const auto &Files :
       std::vector<std::vector<FV_PACK_FILE>>{{Raw, Raw}, {WithSections}, {UnknownType}, {UnknownSection}}) {
    // Cleared so that the message of the previous list cannot satisfy the check for this one.
    Error.clear();
    EXPECT_TRUE(FvPackBuild(Files, &Error).empty());
    EXPECT_FALSE(Error.empty());
  }
}

} // namespace
