// The platform's configuration routing: the string syntax of BlockToConfig and ConfigToBlock with the place
// Progress points at on every error, the routing of requests and configurations to the driver whose handle has
// the header's device path, the export of every published driver's settings, and alternate configurations.
// Drivers are test doubles on real handles: a device path and a config access protocol that record what they are
// asked and answer as told.
#include "CoreFixture.h"
#include "HiiDatabase.h"

#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/HiiConfigAccess.h>
#include <Uefi/Protocol/HiiConfigRouting.h>
#include <Uefi/Protocol/HiiDatabase.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using BYTES = std::vector<UINT8>;

// The bytes all differ, so a wrong byte order shows in the string: Data1 0x11223344 lies in
// little-endian memory as 44 33 22 11, and a header therefore begins GUID=44332211.
constexpr EFI_GUID kVarGuid = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};
constexpr EFI_GUID kOtherGuid = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};

// Two lower-case digits per byte in memory order, high half first. The end node {0x7f, 0xff, 0x04,
// 0x00} gives 7fff0400, the shortest path the literal requests below use.
std::u16string Hex(const BYTES &Bytes) {
  static const char16_t Digits[] = u"0123456789abcdef";
  std::u16string Out;
  for (UINT8 Byte : Bytes) {
    Out += Digits[Byte >> 4];
    Out += Digits[Byte & 0xF];
  }
  return Out;
}

BYTES GuidBytes(const EFI_GUID &Guid) {
  BYTES Out(sizeof(Guid));
  std::memcpy(Out.data(), &Guid, sizeof(Guid));
  return Out;
}

// A hardware vendor node of Tag's GUID and the end node.
BYTES PathBytes(UINT8 Tag) {
  // The last two bytes are the node length, low byte first: a 4-byte node header plus the 16-byte
  // GUID make 20. The count must follow if the node's contents change, as it is how a path walker
  // finds the end node.
  BYTES Path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  EFI_GUID Guid = kOtherGuid;
  // Paths of different tags differ in this one byte and have the same length, so only a comparison
  // of the whole path tells two drivers apart.
  Guid.Data4[7] = Tag;
  BYTES G = GuidBytes(Guid);
  Path.insert(Path.end(), G.begin(), G.end());
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

// The header as the syntax spells it, written here independently of the code under test.
std::u16string Header(const EFI_GUID &Guid, const std::u16string &Name, const BYTES &Path) {
  std::u16string Out = u"GUID=" + Hex(GuidBytes(Guid)) + u"&NAME=";
  static const char16_t Digits[] = u"0123456789abcdef";
  // Each character becomes four digits, highest first, whatever the byte order in memory: A is
  // 0041. This is the opposite of the GUID and the path, which are spelled byte by byte as they
  // lie in memory.
  for (char16_t Char : Name) {
    for (int Shift = 12; Shift >= 0; Shift -= 4) {
      Out += Digits[(Char >> Shift) & 0xF];
    }
  }
  return Out + u"&PATH=" + Hex(Path);
}

// Null gets a text of its own, so a recorded call or a result tells a missing string from an empty
// one.
std::u16string Str(const CHAR16 *Text) { return Text != nullptr ? std::u16string(Text) : u"<null>"; }

// A driver double: a handle with a device path and a config access protocol.
struct FAKE_DRIVER {
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access; // first: the protocol pointer is the record
  EFI_HANDLE Handle = nullptr;
  // The handle is given a raw pointer to these bytes, so the vector must not be resized or
  // reassigned while the protocol is installed.
  BYTES Path;
  std::string Name;
  std::vector<std::u16string> Extracted; // requests received ("<null>" for none)
  std::vector<std::u16string> Routed;
  EFI_STATUS Status = EFI_SUCCESS;
  std::optional<size_t> ProgressAt; // on failure, Progress at this index of the request (else its start)
  // The protocol functions are static and see no fixture, so each driver carries the boot services
  // that Extract allocates from.
  EFI_BOOT_SERVICES *Bs = nullptr;

  // The protocol hands This over as const, but the double records every call in itself, hence the
  // const_cast.
  static FAKE_DRIVER *Of(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
    return reinterpret_cast<FAKE_DRIVER *>(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This));
  }
  // The answer: the request with a value per driver, or the driver's whole settings for none.
  std::u16string AnswerTo(const std::u16string &Request) const {
    std::u16string Tag(Name.begin(), Name.end());
    // A null request gets a full string with its own header, since there is no request text to
    // build on. For a driver named A and a request R the answer is R&VALUE=0a; every other name
    // answers 0b, so a joined result shows who gave which part.
    return (Request == u"<null>" ? Header(kVarGuid, Tag, Path) + u"&OFFSET=0&WIDTH=1" : Request) + u"&VALUE=" +
           (Name == "A" ? u"0a" : u"0b");
  }
  static EFI_STATUS EFIAPI Extract(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN CONST EFI_STRING Request,
                                   OUT EFI_STRING *Progress, OUT EFI_STRING *Results) {
    FAKE_DRIVER *Self = Of(This);
    // Recorded before the status is looked at, so a refused request counts as received too.
    Self->Extracted.push_back(Str(Request));
    if (EFI_ERROR(Self->Status)) {
      *Progress = Request + (Self->ProgressAt.value_or(0));
      return Self->Status;
    }
    std::u16string Answer = Self->AnswerTo(Str(Request));
    VOID *Buffer = nullptr;
    // The answer goes into pool memory because results change owner and are released with
    // FreePool. The extra character is the terminating null, which the copy below takes from
    // c_str().
    Self->Bs->AllocatePool(EfiBootServicesData, (Answer.size() + 1) * sizeof(CHAR16), &Buffer);
    std::memcpy(Buffer, Answer.c_str(), (Answer.size() + 1) * sizeof(CHAR16));
    *Results = static_cast<EFI_STRING>(Buffer);
    *Progress = Request != nullptr ? Request + Str(Request).size() : nullptr;
    return EFI_SUCCESS;
  }
  // Records the configuration exactly as received, which lets a test see where the router cut a
  // joined string. On success Progress is put on the terminating null, on failure ProgressAt
  // characters in.
  static EFI_STATUS EFIAPI Route(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, IN CONST EFI_STRING Configuration,
                                 OUT EFI_STRING *Progress) {
    FAKE_DRIVER *Self = Of(This);
    Self->Routed.push_back(Str(Configuration));
    *Progress = Configuration + (EFI_ERROR(Self->Status) ? Self->ProgressAt.value_or(0) : Str(Configuration).size());
    return Self->Status;
  }
  static EFI_STATUS EFIAPI Callback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, IN EFI_BROWSER_ACTION,
                                    IN EFI_QUESTION_ID, IN UINT8, IN OUT EFI_IFR_TYPE_VALUE *,
                                    OUT EFI_BROWSER_ACTION_REQUEST *) {
    // Only fills the third member of the protocol; the tests here exercise extraction and routing.
    return EFI_UNSUPPORTED;
  }
};

// Gives each test a fresh core with the HII database and routing protocols installed, and owns the
// drivers and package lists a test adds, so that TearDown can take them out again even after a
// failed assertion.
class HiiConfigRoutingTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // The install must come before the two lookups, which find the protocols it publishes. These
    // are ASSERTs because the tests call through both pointers without checking them.
    ASSERT_EQ(HiiDatabaseInstall(), EFI_SUCCESS);
    ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Routing)),
              EFI_SUCCESS);
    ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database)),
              EFI_SUCCESS);
  }
  void TearDown() override {
    // The package lists go first, while the database that removes them and the driver handles they
    // were published for still exist.
    for (EFI_HII_HANDLE List : Lists) {
      Database->RemovePackageList(Database, List);
    }
    for (auto &Driver : Drivers) {
      // Uninstalling needs the same interface pointers that AddDriver installed. It has to happen
      // before Drivers is cleared, or the handles would keep pointers into freed records.
      Bs->UninstallMultipleProtocolInterfaces(Driver->Handle, &gEfiDevicePathProtocolGuid, Driver->Path.data(),
                                              &gEfiHiiConfigAccessProtocolGuid, &Driver->Access, nullptr);
    }
    Drivers.clear();
    HiiDatabaseUninstall();
    CoreFixture::TearDown();
  }

  FAKE_DRIVER &AddDriver(const std::string &Name, UINT8 Tag) {
    // Each record is allocated on its own, so its address stays the same when Drivers grows. Both
    // the installed protocol pointer and the reference returned to the test depend on that.
    auto Driver = std::make_unique<FAKE_DRIVER>();
    Driver->Access = {FAKE_DRIVER::Extract, FAKE_DRIVER::Route, FAKE_DRIVER::Callback};
    Driver->Path = PathBytes(Tag);
    Driver->Name = Name;
    Driver->Bs = Bs;
    // Handle is null on entry, so the call creates a new handle and stores it. Path and Access
    // must be filled before this, since their addresses are what gets published.
    EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Driver->Handle, &gEfiDevicePathProtocolGuid, Driver->Path.data(),
                                                    &gEfiHiiConfigAccessProtocolGuid, &Driver->Access, nullptr),
              EFI_SUCCESS);
    Drivers.push_back(std::move(Driver));
    // Driver has been moved from by now, so the record is reached through the vector.
    return *Drivers.back();
  }
  // An empty package list (the end package only) for Handle.
  EFI_HII_HANDLE Publish(const EFI_GUID &Guid, EFI_HANDLE Handle) {
    // The list header plus one 4-byte package header: 20 + 4 = 24 bytes, which is also the total
    // length written into the list header.
    BYTES List(sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4);
    EFI_HII_PACKAGE_LIST_HEADER Header = {Guid, static_cast<UINT32>(List.size())};
    std::memcpy(List.data(), &Header, sizeof(Header));
    // A package header is one 32-bit word, with the length in the low 24 bits and the type in the
    // top 8. Length 4 thus lands in byte 0 and the type in byte 3; bytes 1 and 2 stay zero from
    // the vector.
    List[sizeof(Header) + 0] = 4;
    List[sizeof(Header) + 3] = EFI_HII_PACKAGE_END;
    EFI_HII_HANDLE Hii = nullptr;
    EXPECT_EQ(
        Database->NewPackageList(Database, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), Handle, &Hii),
        EFI_SUCCESS);
    Lists.push_back(Hii);
    return Hii;
  }
  // The result string, freed.
  static std::u16string Take(EFI_STRING Text) {
    // The text is copied before the pool is freed. A null result comes back as <null>, so
    // comparing with an empty string also proves that a string was returned.
    std::u16string Result = Str(Text);
    if (Text != nullptr) {
      FreePool(Text);
    }
    return Result;
  }

  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  std::vector<std::unique_ptr<FAKE_DRIVER>> Drivers;
  std::vector<EFI_HII_HANDLE> Lists;
};

// No driver is installed for this path in the block conversion tests: those conversions work on
// the string and the block alone, and the header only has to be well formed.
const std::u16string kHdr = Header(kVarGuid, u"Store", PathBytes(1));

// Where Progress is expected: the start, the end, or the N-th '&' of the string (from 1).
struct AT {
  int Ampersand; // 0: the start; -1: the terminating null
};

size_t IndexOf(const std::u16string &Text, AT At) {
  if (At.Ampersand == 0) {
    return 0;
  }
  if (At.Ampersand < 0) {
    return Text.size();
  }
  // npos marks that nothing has been found yet, so the first search starts at 0 and each later one
  // just past the previous hit. With kHdr + &OFFSET=0&WIDTH=1, 1 is the ampersand before NAME, 2
  // before PATH, 3 before OFFSET and 4 before WIDTH. Text must hold at least as many as are asked
  // for.
  size_t Index = std::u16string::npos;
  for (int Count = 0; Count < At.Ampersand; Count++) {
    Index = Text.find(u'&', Index == std::u16string::npos ? 0 : Index + 1);
  }
  return Index;
}

//
// BlockToConfig.
//
struct BLOCK_TO_CONFIG_CASE {
  // Shown by SCOPED_TRACE when a case fails, as the loop gives all cases the same source line.
  const char *What;
  std::u16string Request; // whole
  EFI_STATUS Status;
  std::u16string Answer; // on success
  AT Progress;
};

// Offsets and widths are hexadecimal, and a faulty element is reported at the ampersand before its
// OFFSET, even when the width is to blame. A well-formed element outside the block gives
// EFI_DEVICE_ERROR: F + 2 is 17, past the 16 bytes. Malformed text gives EFI_INVALID_PARAMETER, as
// does an offset of 17 digits, which no 64-bit number holds. Header errors point at the part at
// fault: 0 for GUID, 1 for NAME, 2 for PATH.
TEST_F(HiiConfigRoutingTest, BlockToConfigAnswersEachBlockNameWithItsBytesHighestFirst) {
  BYTES Block(16);
  for (size_t Index = 0; Index < Block.size(); Index++) {
    // Each byte tells its own offset: offset 2 with width 4 covers 12 13 14 15, and the value
    // reads 15141312 because the highest byte is written first.
    Block[Index] = static_cast<UINT8>(0x10 + Index);
  }
  // kHdr holds two '&': the pairs of the body count from 3.
  const std::vector<BLOCK_TO_CONFIG_CASE> Cases = {
      {"one byte", kHdr + u"&OFFSET=0&WIDTH=1", EFI_SUCCESS, kHdr + u"&OFFSET=0&WIDTH=1&VALUE=10", {-1}},
      {"little-endian value",
       kHdr + u"&OFFSET=2&WIDTH=4",
       EFI_SUCCESS,
       kHdr + u"&OFFSET=2&WIDTH=4&VALUE=15141312",
       {-1}},
      {"names kept as written",
       kHdr + u"&OFFSET=0002&WIDTH=0002&OFFSET=F&WIDTH=1",
       EFI_SUCCESS,
       kHdr + u"&OFFSET=0002&WIDTH=0002&VALUE=1312&OFFSET=F&WIDTH=1&VALUE=1f",
       {-1}},
      {"the whole block",
       kHdr + u"&OFFSET=0&WIDTH=10",
       EFI_SUCCESS,
       kHdr + u"&OFFSET=0&WIDTH=10&VALUE=1f1e1d1c1b1a19181716151413121110",
       {-1}},
      {"a header alone", kHdr, EFI_SUCCESS, kHdr, {-1}},
      {"past the block", kHdr + u"&OFFSET=F&WIDTH=2", EFI_DEVICE_ERROR, u"", {3}},
      {"second past the block", kHdr + u"&OFFSET=0&WIDTH=1&OFFSET=10&WIDTH=1", EFI_DEVICE_ERROR, u"", {5}},
      {"zero width", kHdr + u"&OFFSET=0&WIDTH=0", EFI_INVALID_PARAMETER, u"", {3}},
      {"a label", kHdr + u"&OFFSET=0&WIDTH=1&LABEL=1", EFI_INVALID_PARAMETER, u"", {5}},
      {"a trailing ampersand", kHdr + u"&OFFSET=0&WIDTH=1&", EFI_INVALID_PARAMETER, u"", {5}},
      {"an empty offset", kHdr + u"&OFFSET=&WIDTH=1", EFI_INVALID_PARAMETER, u"", {3}},
      {"a value in a request", kHdr + u"&OFFSET=0&WIDTH=1&VALUE=00", EFI_INVALID_PARAMETER, u"", {5}},
      {"an offset beyond any number", kHdr + u"&OFFSET=10000000000000000&WIDTH=1", EFI_INVALID_PARAMETER, u"", {3}},
      {"lower-case keyword", kHdr + u"&offset=0&width=1", EFI_INVALID_PARAMETER, u"", {3}},
      {"no GUID", u"NAME=0041&PATH=7fff0400&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, u"", {0}},
      {"a short GUID",
       u"GUID=" + Hex(GuidBytes(kVarGuid)).substr(1) + u"&NAME=0041&PATH=7fff0400",
       EFI_INVALID_PARAMETER,
       u"",
       {0}},
      {"a name of three digits",
       u"GUID=" + Hex(GuidBytes(kVarGuid)) + u"&NAME=041&PATH=7fff0400",
       EFI_INVALID_PARAMETER,
       u"",
       {1}},
      {"no path",
       u"GUID=" + Hex(GuidBytes(kVarGuid)) + u"&NAME=0041&OFFSET=0&WIDTH=1",
       EFI_INVALID_PARAMETER,
       u"",
       {2}},
      {"an odd path",
       u"GUID=" + Hex(GuidBytes(kVarGuid)) + u"&NAME=0041&PATH=7fff040",
       EFI_INVALID_PARAMETER,
       u"",
       {2}},
  };
  for (const BLOCK_TO_CONFIG_CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    // The protocol takes a writable string, so each case works on a copy. Progress points into
    // that same copy, which must outlive the comparison below.
    std::u16string Request = Case.Request;
    EFI_STRING Config = nullptr;
    EFI_STRING Progress = nullptr;
    ASSERT_EQ(Routing->BlockToConfig(Routing, Request.data(), Block.data(), Block.size(), &Config, &Progress),
              Case.Status);
    // The difference of the two pointers counts characters, not bytes, and so compares directly
    // with an index into the string.
    EXPECT_EQ(static_cast<size_t>(Progress - Request.data()), IndexOf(Request, Case.Progress));
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(Take(Config), Case.Answer);
    } else {
      // Config went in as null, so this shows that a failed call hands out no string and there is
      // nothing to free.
      EXPECT_EQ(Config, nullptr);
    }
  }
}

TEST_F(HiiConfigRoutingTest, BlockToConfigRefusesMissingArgumentsWithProgressAtTheStart) {
  // A request that would succeed on the one-byte block, so each refusal below comes from the one
  // argument that is missing.
  std::u16string Request = kHdr + u"&OFFSET=0&WIDTH=1";
  UINT8 Block[1] = {0};
  EFI_STRING Config = nullptr;
  EFI_STRING Progress = nullptr;
  EXPECT_EQ(Routing->BlockToConfig(Routing, nullptr, Block, 1, &Config, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Routing->BlockToConfig(Routing, Request.data(), nullptr, 1, &Config, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Progress, Request.data());
  EXPECT_EQ(Routing->BlockToConfig(Routing, Request.data(), Block, 1, nullptr, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Routing->BlockToConfig(Routing, Request.data(), Block, 1, &Config, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Config, nullptr);

  HostedFailPoolAllocationAfter(0);
  // All arguments are good here, so the status can only come from the failed pool allocation.
  // Progress must return to the start rather than stay where parsing ended.
  EXPECT_EQ(Routing->BlockToConfig(Routing, Request.data(), Block, 1, &Config, &Progress), EFI_OUT_OF_RESOURCES);
  HostedFailPoolAllocations(0);
  EXPECT_EQ(Progress, Request.data());
  EXPECT_EQ(Config, nullptr);
}

//
// ConfigToBlock.
//
struct CONFIG_TO_BLOCK_CASE {
  const char *What;
  std::u16string Body; // after kHdr
  // The size the call is told, which may be less than the 8 bytes really there; bytes beyond it
  // can then be checked as untouched.
  UINTN BlockSize;
  EFI_STATUS Status;
  BYTES Block;   // what the 8-byte block (0xAA each) holds afterwards
  // On success this is the offset of the last byte written, not a count: offset 1 with width 2
  // gives 2. When the block is too small it is the size needed, so offset 3 with width 2 gives 5.
  // On a syntax error it keeps the value passed in.
  UINTN SizeOut; // *BlockSize afterwards
  AT Progress;
};

TEST_F(HiiConfigRoutingTest, ConfigToBlockWritesEachValueLittleEndianAndSaysWhereItStopped) {
  // No case writes 0xAA, so a byte that still holds it was not written.
  const BYTES Untouched(8, 0xAA);
  auto With = [&](std::initializer_list<std::pair<size_t, UINT8>> Bytes) {
    BYTES Block = Untouched;
    for (auto [Index, Value] : Bytes) {
      Block[Index] = Value;
    }
    return Block;
  };
  // The two kinds of failure leave different blocks. A syntax error in the second element leaves
  // the first one written, as in "good then bad". A second element past the block (3 + 6 = 9 of 8
  // bytes) leaves even the first unwritten, so the size is settled before anything is stored.
  // Offset ffffffffffffffff with width 2 would wrap round to 1, and is refused as invalid instead
  // of passing as a small end.
  const std::vector<CONFIG_TO_BLOCK_CASE> Cases = {
      {"two bytes", u"&OFFSET=1&WIDTH=2&VALUE=beef", 8, EFI_SUCCESS, With({{1, 0xef}, {2, 0xbe}}), 2, {-1}},
      {"upper-case digits", u"&OFFSET=1&WIDTH=2&VALUE=BEEF", 8, EFI_SUCCESS, With({{1, 0xef}, {2, 0xbe}}), 2, {-1}},
      {"a short value is a number",
       u"&OFFSET=0&WIDTH=2&VALUE=1",
       8,
       EFI_SUCCESS,
       With({{0, 0x01}, {1, 0x00}}),
       1,
       {-1}},
      {"leading zeros", u"&OFFSET=7&WIDTH=1&VALUE=00ff", 8, EFI_SUCCESS, With({{7, 0xff}}), 7, {-1}},
      {"two elements",
       u"&OFFSET=0&WIDTH=1&VALUE=11&OFFSET=5&WIDTH=1&VALUE=22",
       8,
       EFI_SUCCESS,
       With({{0, 0x11}, {5, 0x22}}),
       5,
       {-1}},
      {"no element", u"", 8, EFI_SUCCESS, Untouched, 0, {-1}},
      {"a value too big for its width", u"&OFFSET=0&WIDTH=1&VALUE=1ff", 8, EFI_INVALID_PARAMETER, Untouched, 8, {3}},
      {"no value", u"&OFFSET=0&WIDTH=1", 8, EFI_INVALID_PARAMETER, Untouched, 8, {3}},
      {"an empty value", u"&OFFSET=0&WIDTH=1&VALUE=", 8, EFI_INVALID_PARAMETER, Untouched, 8, {3}},
      {"good then bad",
       u"&OFFSET=0&WIDTH=1&VALUE=11&OFFSET=1&WIDTH=1&VALUE=zz",
       8,
       EFI_INVALID_PARAMETER,
       With({{0, 0x11}}),
       8,
       {6}},
      {"a label", u"&OFFSET=0&WIDTH=1&VALUE=11&LABEL=2", 8, EFI_INVALID_PARAMETER, With({{0, 0x11}}), 8, {6}},
      {"an end beyond any address",
       u"&OFFSET=ffffffffffffffff&WIDTH=2&VALUE=0",
       8,
       EFI_INVALID_PARAMETER,
       Untouched,
       8,
       {3}},
      {"past the block", u"&OFFSET=3&WIDTH=2&VALUE=0102", 4, EFI_BUFFER_TOO_SMALL, Untouched, 5, {3}},
      {"the second past the block",
       u"&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=3&WIDTH=6&VALUE=0",
       8,
       EFI_BUFFER_TOO_SMALL,
       Untouched,
       9,
       {6}},
      {"a size of zero", u"&OFFSET=0&WIDTH=1&VALUE=01", 0, EFI_BUFFER_TOO_SMALL, Untouched, 1, {3}},
  };
  for (const CONFIG_TO_BLOCK_CASE &Case : Cases) {
    SCOPED_TRACE(Case.What);
    std::u16string Config = kHdr + Case.Body;
    // A fresh block and size for each case, since the call changes both.
    BYTES Block = Untouched;
    UINTN Size = Case.BlockSize;
    EFI_STRING Progress = nullptr;
    ASSERT_EQ(Routing->ConfigToBlock(Routing, Config.data(), Block.data(), &Size, &Progress), Case.Status);
    EXPECT_EQ(Block, Case.Block);
    EXPECT_EQ(Size, Case.SizeOut);
    EXPECT_EQ(static_cast<size_t>(Progress - Config.data()), IndexOf(Config, Case.Progress));
  }
}

TEST_F(HiiConfigRoutingTest, ConfigToBlockWithoutABlockOnlyTellsTheSizeAndRefusesMissingArguments) {
  std::u16string Config = kHdr + u"&OFFSET=4&WIDTH=4&VALUE=01020304";
  // Larger than the 8 bytes needed (offset 4 + width 4), so the too-small status comes from the
  // missing block and not from the size.
  UINTN Size = 100;
  EFI_STRING Progress = nullptr;
  EXPECT_EQ(Routing->ConfigToBlock(Routing, Config.data(), nullptr, &Size, &Progress), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 8u);
  UINT8 Block[8] = {};
  EXPECT_EQ(Routing->ConfigToBlock(Routing, nullptr, Block, &Size, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Routing->ConfigToBlock(Routing, Config.data(), Block, nullptr, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Progress, Config.data());
  EXPECT_EQ(Routing->ConfigToBlock(Routing, Config.data(), Block, &Size, nullptr), EFI_INVALID_PARAMETER);
  // Only the header is missing; the element itself is the one accepted above. The error is
  // therefore placed at the very start.
  std::u16string NoHeader = u"&OFFSET=4&WIDTH=4&VALUE=01020304";
  EXPECT_EQ(Routing->ConfigToBlock(Routing, NoHeader.data(), Block, &Size, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Progress, NoHeader.data());
}

TEST_F(HiiConfigRoutingTest, ABlockGoesThroughBothConversionsUnchanged) {
  // 608 is 0x260, the width in the request below, so one element covers the whole block.
  BYTES Block(608);
  for (size_t Index = 0; Index < Block.size(); Index++) {
    // The step of 7 is odd, so the values run through all 256 bytes before repeating: index 36
    // gives 255, and 37 gives 262, cut to 6. Misplaced or swapped bytes therefore show up in the
    // comparison.
    Block[Index] = static_cast<UINT8>(Index * 7 + 3);
  }
  // The width is padded to 16 digits, the full length of a 64-bit number, so leading zeros must
  // not count as overflow.
  std::u16string Request = kHdr + u"&OFFSET=0&WIDTH=0000000000000260";
  EFI_STRING Config = nullptr;
  EFI_STRING Progress = nullptr;
  ASSERT_EQ(Routing->BlockToConfig(Routing, Request.data(), Block.data(), Block.size(), &Config, &Progress),
            EFI_SUCCESS);
  BYTES Back(608);
  UINTN Size = Back.size();
  // The answer of one conversion is passed on unedited: a request with its values filled in is
  // already a complete configuration.
  EXPECT_EQ(Routing->ConfigToBlock(Routing, Config, Back.data(), &Size, &Progress), EFI_SUCCESS);
  EXPECT_EQ(*Progress, 0);
  // The offset of the last byte written, 0 + 608 - 1.
  EXPECT_EQ(Size, 607u);
  EXPECT_EQ(Back, Block);
  // Freed only now, because Progress points into this string and was read above.
  FreePool(Config);
}

//
// Routing to drivers.
//
TEST_F(HiiConfigRoutingTest, ExtractConfigHandsEachRequestToTheDriverOfItsPathAndJoinsTheAnswers) {
  FAKE_DRIVER &A = AddDriver("A", 1);
  FAKE_DRIVER &B = AddDriver("B", 2);
  std::u16string ForA = Header(kVarGuid, u"A", A.Path) + u"&OFFSET=0&WIDTH=1";
  std::u16string ForB = Header(kVarGuid, u"B", B.Path) + u"&OFFSET=1&WIDTH=1";

  // Only B is asked although A is there as well, which shows that the path picks the driver and
  // not the order of installation.
  std::u16string One = ForB;
  EFI_STRING Progress = nullptr;
  EFI_STRING Results = nullptr;
  ASSERT_EQ(Routing->ExtractConfig(Routing, One.data(), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Take(Results), ForB + u"&VALUE=0b");
  EXPECT_EQ(Progress, One.data() + One.size());
  EXPECT_TRUE(A.Extracted.empty());
  EXPECT_EQ(B.Extracted, std::vector<std::u16string>{ForB});

  // B comes first although A was added first, so the joined answers must follow the order of the
  // requests.
  std::u16string Both = ForB + u"&" + ForA;
  B.Extracted.clear();
  ASSERT_EQ(Routing->ExtractConfig(Routing, Both.data(), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Take(Results), ForB + u"&VALUE=0b&" + ForA + u"&VALUE=0a");
  EXPECT_EQ(Progress, Both.data() + Both.size());
  // The driver sees its own request alone, without the ampersand that joined it to the one before.
  EXPECT_EQ(A.Extracted, std::vector<std::u16string>{ForA});
  EXPECT_EQ(B.Extracted, std::vector<std::u16string>{ForB});
}

TEST_F(HiiConfigRoutingTest, ExtractConfigPointsAtTheRequestOrPairThatFailed) {
  FAKE_DRIVER &A = AddDriver("A", 1);
  std::u16string ForA = Header(kVarGuid, u"A", A.Path) + u"&OFFSET=0&WIDTH=1";
  // Well formed, but no driver has a path with tag 9, so the lookup fails and not the parsing.
  std::u16string Nobody = Header(kVarGuid, u"A", PathBytes(9)) + u"&OFFSET=0&WIDTH=1";

  std::u16string Unknown = ForA + u"&" + Nobody;
  EFI_STRING Progress = nullptr;
  // A marker that is compared but not dereferenced. It would change if a failing call stored
  // anything, even null.
  EFI_STRING Results = reinterpret_cast<EFI_STRING>(0x1);
  EXPECT_EQ(Routing->ExtractConfig(Routing, Unknown.data(), &Progress, &Results), EFI_NOT_FOUND);
  // The + 1 steps over the joining ampersand, so Progress is on the header itself and not on the
  // separator.
  EXPECT_EQ(Progress, Unknown.data() + ForA.size() + 1) << "at the G of the header nobody has";
  EXPECT_EQ(Results, reinterpret_cast<EFI_STRING>(0x1)) << "no results on failure";

  // The driver's own Progress, moved into the caller's string.
  std::u16string Twice = ForA + u"&" + ForA;
  A.Status = EFI_INVALID_PARAMETER;
  // The driver reports an index into the request it was handed. Here the first of the two requests
  // fails, which starts at 0 in the caller's string, so the index carries over unchanged.
  A.ProgressAt = ForA.find(u"&WIDTH");
  EXPECT_EQ(Routing->ExtractConfig(Routing, Twice.data(), &Progress, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Progress, Twice.data() + ForA.find(u"&WIDTH"));

  std::u16string BadSecond = ForA + u"&GUID=12&NAME=&PATH=7fff0400";
  // A answers again, so the failure must come from the second header, whose GUID has two digits
  // and whose name is empty. ProgressAt stays set but counts only when Status is an error.
  A.Status = EFI_SUCCESS;
  EXPECT_EQ(Routing->ExtractConfig(Routing, BadSecond.data(), &Progress, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Progress, BadSecond.data() + ForA.size() + 1);

  EXPECT_EQ(Routing->ExtractConfig(Routing, nullptr, &Progress, &Results), EFI_INVALID_PARAMETER);
  // Progress is the start of the request, and for a null request that is null.
  EXPECT_EQ(Progress, nullptr);
  EXPECT_EQ(Routing->ExtractConfig(Routing, ForA.data(), &Progress, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HiiConfigRoutingTest, RouteConfigHandsEachConfigurationToItsDriver) {
  FAKE_DRIVER &A = AddDriver("A", 1);
  FAKE_DRIVER &B = AddDriver("B", 2);
  std::u16string ForA = Header(kVarGuid, u"A", A.Path) + u"&OFFSET=0&WIDTH=1&VALUE=01";
  std::u16string ForB = Header(kVarGuid, u"B", B.Path) + u"&OFFSET=1&WIDTH=1&VALUE=02";
  std::u16string Both = ForA + u"&" + ForB;
  EFI_STRING Progress = nullptr;
  ASSERT_EQ(Routing->RouteConfig(Routing, Both.data(), &Progress), EFI_SUCCESS);
  EXPECT_EQ(Progress, Both.data() + Both.size());
  EXPECT_EQ(A.Routed, std::vector<std::u16string>{ForA});
  EXPECT_EQ(B.Routed, std::vector<std::u16string>{ForB});

  // A still accepts its part, so the error lies in the second configuration. Its place in the
  // joined string is the length of ForA, 1 for the ampersand, and then the index B reported within
  // its own part.
  B.Status = EFI_DEVICE_ERROR;
  B.ProgressAt = ForB.find(u"&VALUE");
  EXPECT_EQ(Routing->RouteConfig(Routing, Both.data(), &Progress), EFI_DEVICE_ERROR);
  EXPECT_EQ(Progress, Both.data() + ForA.size() + 1 + ForB.find(u"&VALUE"));

  std::u16string Nobody = Header(kVarGuid, u"A", PathBytes(7)) + u"&OFFSET=0&WIDTH=1&VALUE=01";
  EXPECT_EQ(Routing->RouteConfig(Routing, Nobody.data(), &Progress), EFI_NOT_FOUND);
  EXPECT_EQ(Progress, Nobody.data());
  EXPECT_EQ(Routing->RouteConfig(Routing, nullptr, &Progress), EFI_INVALID_PARAMETER);
}

TEST_F(HiiConfigRoutingTest, ExportConfigAsksEveryDriverWithAPublishedPathForAllItsSettings) {
  FAKE_DRIVER &A = AddDriver("A", 1);
  FAKE_DRIVER &B = AddDriver("B", 2);
  EFI_STRING Results = nullptr;
  ASSERT_EQ(Routing->ExportConfig(Routing, &Results), EFI_SUCCESS);
  // The export succeeds with an empty string: Take would have returned <null> for a null pointer.
  EXPECT_EQ(Take(Results), u"") << "nothing is published yet";
  EXPECT_TRUE(A.Extracted.empty());

  Publish(kVarGuid, B.Handle);
  // A package list without a driver handle has nobody to ask; the export passes over it and still
  // succeeds.
  Publish(kOtherGuid, nullptr);
  ASSERT_EQ(Routing->ExportConfig(Routing, &Results), EFI_SUCCESS);
  EXPECT_EQ(Take(Results), B.AnswerTo(u"<null>"));
  EXPECT_TRUE(A.Extracted.empty()) << "A published no package list";
  // The driver is called with a null request, which stands for all its settings, and the double
  // records it as <null>.
  EXPECT_EQ(B.Extracted, std::vector<std::u16string>{u"<null>"});

  Publish(kVarGuid, A.Handle);
  A.Extracted.clear();
  ASSERT_EQ(Routing->ExportConfig(Routing, &Results), EFI_SUCCESS);
  std::u16string Joined = Take(Results);
  EXPECT_NE(Joined.find(A.AnswerTo(u"<null>")), std::u16string::npos);
  EXPECT_NE(Joined.find(B.AnswerTo(u"<null>")), std::u16string::npos);
  // The order of the drivers is left open, so each answer is searched for. The length then proves
  // that there is nothing besides the two and one joining ampersand.
  EXPECT_EQ(Joined.size(), A.AnswerTo(u"<null>").size() + 1 + B.AnswerTo(u"<null>").size());

  // A driver that cannot answer is left out.
  A.Status = EFI_DEVICE_ERROR;
  ASSERT_EQ(Routing->ExportConfig(Routing, &Results), EFI_SUCCESS);
  EXPECT_EQ(Take(Results), B.AnswerTo(u"<null>"));
  EXPECT_EQ(Routing->ExportConfig(Routing, nullptr), EFI_INVALID_PARAMETER);
}

//
// Alternate configurations.
//
TEST_F(HiiConfigRoutingTest, GetAltConfigFindsTheCurrentOrTheAlternateOfTheRoutingAskedFor) {
  const BYTES Path = PathBytes(1);
  const std::u16string Hdr = Header(kVarGuid, u"Store", Path);
  // Three parts share one header: the current settings without ALTCFG, then alternates 0000 and
  // 0001. Their values 01, 02 and 03 show which part an answer was taken from.
  std::u16string Config = Hdr + u"&OFFSET=0&WIDTH=1&VALUE=01&" + Hdr + u"&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=02&" +
                          Hdr + u"&ALTCFG=0001&OFFSET=0&WIDTH=1&VALUE=03";
  EFI_STRING Name = const_cast<EFI_STRING>(u"Store");
  auto Path16 = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  EFI_STRING Answer = nullptr;
  // A null identifier asks for the current settings, the part that has no ALTCFG.
  ASSERT_EQ(Routing->GetAltConfig(Routing, Config.data(), &kVarGuid, Name, Path16, nullptr, &Answer), EFI_SUCCESS);
  EXPECT_EQ(Take(Answer), Hdr + u"&OFFSET=0&WIDTH=1&VALUE=01");
  const UINT16 Standard = 0;
  const UINT16 Manufacturing = 1;
  // No part carries ALTCFG=0002, so this one must not be found, even though GUID, name and path
  // all match.
  const UINT16 Safe = 2;
  ASSERT_EQ(Routing->GetAltConfig(Routing, Config.data(), &kVarGuid, Name, Path16, &Standard, &Answer), EFI_SUCCESS);
  // The answer leaves out the ALTCFG pair, so an alternate has the same form as a current
  // configuration.
  EXPECT_EQ(Take(Answer), Hdr + u"&OFFSET=0&WIDTH=1&VALUE=02");
  // Null for GUID, name and path matches any header; the identifier alone picks the part here.
  ASSERT_EQ(Routing->GetAltConfig(Routing, Config.data(), nullptr, nullptr, nullptr, &Manufacturing, &Answer),
            EFI_SUCCESS);
  EXPECT_EQ(Take(Answer), Hdr + u"&OFFSET=0&WIDTH=1&VALUE=03");
  EXPECT_EQ(Routing->GetAltConfig(Routing, Config.data(), &kVarGuid, Name, Path16, &Safe, &Answer), EFI_NOT_FOUND);
  EXPECT_EQ(Routing->GetAltConfig(Routing, Config.data(), &kOtherGuid, nullptr, nullptr, nullptr, &Answer),
            EFI_NOT_FOUND);
  // A beginning of the real name, to show that names are compared in full and not as prefixes.
  EFI_STRING Other = const_cast<EFI_STRING>(u"Stor");
  EXPECT_EQ(Routing->GetAltConfig(Routing, Config.data(), nullptr, Other, nullptr, nullptr, &Answer), EFI_NOT_FOUND);
  // Differs from the stored path only in the tag byte, so a comparison of length or node type
  // would wrongly match.
  const BYTES Elsewhere = PathBytes(2);
  EXPECT_EQ(Routing->GetAltConfig(Routing, Config.data(), nullptr, nullptr,
                                  reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Elsewhere.data()), nullptr,
                                  &Answer),
            EFI_NOT_FOUND);
  // The GUID is one byte long. With no filter given every header would match, so the refusal comes
  // from its syntax and is told apart from EFI_NOT_FOUND.
  std::u16string Broken = u"GUID=00&NAME=&PATH=7fff0400";
  EXPECT_EQ(Routing->GetAltConfig(Routing, Broken.data(), nullptr, nullptr, nullptr, nullptr, &Answer),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Routing->GetAltConfig(Routing, nullptr, nullptr, nullptr, nullptr, nullptr, &Answer),
            EFI_INVALID_PARAMETER);
}

} // namespace
