// The configuration form's pure parts: the address text syntax, the address list, the texts written back, the
// mask length, and the two packages the form publishes, read back opcode by opcode and string by string.
#include "Ip4Config2Nv.h"
#include "Ip4Config2Form.h"

#include <Library/MemoryAllocationLib.h>
#include <TestFirmware.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ADDRESS = std::array<UINT8, 4>;

ADDRESS Bytes(const EFI_IPv4_ADDRESS &Address) {
  return {Address.Addr[0], Address.Addr[1], Address.Addr[2], Address.Addr[3]};
}

EFI_IPv4_ADDRESS Efi(ADDRESS Address) {
  EFI_IPv4_ADDRESS Result;
  std::memcpy(Result.Addr, Address.data(), 4);
  return Result;
}

std::u16string Text(const CHAR16 *Chars) { return Chars; }

//
// Ip4Config2TextToAddress.
//
struct ADDRESS_CASE {
  const char16_t *Text;
  std::optional<ADDRESS> Expected; // nullopt: refused
};

void PrintTo(const ADDRESS_CASE &Case, std::ostream *Out) {
  for (const char16_t *Char = Case.Text; *Char != 0; Char++) {
    *Out << static_cast<char>(*Char);
  }
}

class Ip4Config2TextToAddressTest : public ::testing::TestWithParam<ADDRESS_CASE> {};

TEST_P(Ip4Config2TextToAddressTest, ReadsFourGroupsOrRefusesTheText) {
  const ADDRESS_CASE &Case = GetParam();
  EFI_IPv4_ADDRESS Address = {{0xAA, 0xAA, 0xAA, 0xAA}};
  EFI_STATUS Status = Ip4Config2TextToAddress(Case.Text, &Address);
  if (Case.Expected.has_value()) {
    ASSERT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(Bytes(Address), *Case.Expected);
  } else {
    EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(Bytes(Address), (ADDRESS{0xAA, 0xAA, 0xAA, 0xAA})) << "a refused text leaves the address alone";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Ip4Config2TextToAddressTest,
    ::testing::Values(ADDRESS_CASE{u"10.0.0.1", ADDRESS{10, 0, 0, 1}}, ADDRESS_CASE{u"10.0.0.1.", ADDRESS{10, 0, 0, 1}},
                      ADDRESS_CASE{u"10..0.1", ADDRESS{10, 0, 0, 1}}, ADDRESS_CASE{u"0.0.0.0", ADDRESS{0, 0, 0, 0}},
                      ADDRESS_CASE{u"255.255.255.255", ADDRESS{255, 255, 255, 255}},
                      ADDRESS_CASE{u"192.168.010.001", ADDRESS{192, 168, 10, 1}},
                      ADDRESS_CASE{u"1.2.3.", std::nullopt}, // the text ends before a fourth group starts
                      ADDRESS_CASE{u"....", ADDRESS{0, 0, 0, 0}}, ADDRESS_CASE{u"10.0.0", std::nullopt},
                      ADDRESS_CASE{u"10.0.0.1.5", std::nullopt}, ADDRESS_CASE{u"1.2.3.4..", std::nullopt},
                      ADDRESS_CASE{u"10.0.0.1 ", std::nullopt}, ADDRESS_CASE{u" 10.0.0.1", std::nullopt},
                      ADDRESS_CASE{u"10. 0.0.1", std::nullopt}, ADDRESS_CASE{u"", std::nullopt},
                      ADDRESS_CASE{u"256.0.0.1", std::nullopt}, ADDRESS_CASE{u"10.0.0.1000", std::nullopt},
                      ADDRESS_CASE{u"a.b.c.d", std::nullopt}, ADDRESS_CASE{u"10.0.0.1/24", std::nullopt},
                      ADDRESS_CASE{u"10.0.0.-1", std::nullopt}, ADDRESS_CASE{u"...", std::nullopt}));

TEST(Ip4Config2TextToAddress, RefusesMissingArguments) {
  EFI_IPv4_ADDRESS Address;
  EXPECT_EQ(Ip4Config2TextToAddress(nullptr, &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4Config2TextToAddress(u"10.0.0.1", nullptr), EFI_INVALID_PARAMETER);
}

//
// Ip4Config2TextToAddressList.
//
struct LIST_CASE {
  const char16_t *Text;
  EFI_STATUS Status;
  std::vector<ADDRESS> Expected;
};

class Ip4Config2TextToAddressListTest : public ::testing::TestWithParam<LIST_CASE> {};

TEST_P(Ip4Config2TextToAddressListTest, SplitsAtSpacesAndParsesEveryToken) {
  const LIST_CASE &Case = GetParam();
  std::size_t Before = TestFirmware::OutstandingPool();
  EFI_IPv4_ADDRESS *List = reinterpret_cast<EFI_IPv4_ADDRESS *>(0x1);
  UINTN Count = 99;
  ASSERT_EQ(Ip4Config2TextToAddressList(Case.Text, &List, &Count), Case.Status);
  std::vector<ADDRESS> Got;
  for (UINTN Index = 0; Index < Count; Index++) {
    Got.push_back(Bytes(List[Index]));
  }
  EXPECT_EQ(Got, Case.Expected);
  if (Case.Expected.empty()) {
    EXPECT_EQ(List, nullptr);
    EXPECT_EQ(Count, 0u);
  } else {
    FreePool(List);
  }
  EXPECT_EQ(TestFirmware::OutstandingPool(), Before);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Ip4Config2TextToAddressListTest,
    ::testing::Values(LIST_CASE{u"  10.0.0.53   10.0.0.54 ", EFI_SUCCESS, {{10, 0, 0, 53}, {10, 0, 0, 54}}},
                      LIST_CASE{u"10.0.0.53", EFI_SUCCESS, {{10, 0, 0, 53}}},
                      LIST_CASE{u"10.0.0.53 10.0.0", EFI_INVALID_PARAMETER, {}},
                      LIST_CASE{u"x 10.0.0.53", EFI_INVALID_PARAMETER, {}},
                      LIST_CASE{u"10.0.0.53\t10.0.0.54", EFI_INVALID_PARAMETER, {}}, LIST_CASE{u"", EFI_SUCCESS, {}},
                      LIST_CASE{u"   ", EFI_SUCCESS, {}}, LIST_CASE{nullptr, EFI_SUCCESS, {}}));

TEST(Ip4Config2TextToAddressList, AListThatCannotBeAllocatedIsOutOfResources) {
  EFI_IPv4_ADDRESS *List = nullptr;
  UINTN Count = 0;
  std::size_t Before = TestFirmware::OutstandingPool();
  TestFirmware::FailNextPoolAllocations(1);
  EXPECT_EQ(Ip4Config2TextToAddressList(u"10.0.0.53 10.0.0.54", &List, &Count), EFI_OUT_OF_RESOURCES);
  TestFirmware::FailNextPoolAllocations(0);
  EXPECT_EQ(List, nullptr);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(TestFirmware::OutstandingPool(), Before);
}

//
// The texts written back.
//
TEST(Ip4Config2AddressToText, WritesDottedDecimalOfTheBytesInOrder) {
  const std::vector<std::pair<ADDRESS, std::u16string>> Cases = {
      {{0, 0, 0, 0}, u"0.0.0.0"}, {{192, 168, 7, 2}, u"192.168.7.2"}, {{255, 255, 255, 255}, u"255.255.255.255"}};
  for (const auto &[Address, Expected] : Cases) {
    EFI_IPv4_ADDRESS Efi4 = Efi(Address);
    CHAR16 Out[IP4_CONFIG2_ADDRESS_TEXT_SIZE + 1];
    std::fill(std::begin(Out), std::end(Out), u'#');
    Ip4Config2AddressToText(&Efi4, Out);
    EXPECT_EQ(Text(Out), Expected);
    EXPECT_EQ(Out[IP4_CONFIG2_ADDRESS_TEXT_SIZE], u'#') << "nothing past the 16 characters";
  }
}

TEST(Ip4Config2AddressListToText, SeparatesBySpacesAndEndsAfterTheLast) {
  std::vector<EFI_IPv4_ADDRESS> List = {Efi({10, 0, 0, 53}), Efi({10, 0, 0, 54}), Efi({192, 168, 100, 200})};
  CHAR16 Out[64];
  std::fill(std::begin(Out), std::end(Out), u'#');
  Ip4Config2AddressListToText(List.data(), List.size(), Out);
  EXPECT_EQ(Text(Out), u"10.0.0.53 10.0.0.54 192.168.100.200");

  std::fill(std::begin(Out), std::end(Out), u'#');
  Ip4Config2AddressListToText(List.data(), 0, Out);
  EXPECT_EQ(Out[0], u'#') << "no address, nothing written";

  // Read back, the text is the same list.
  Ip4Config2AddressListToText(List.data(), List.size(), Out);
  EFI_IPv4_ADDRESS *Parsed = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Ip4Config2TextToAddressList(Out, &Parsed, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, List.size());
  EXPECT_EQ(std::memcmp(Parsed, List.data(), Count * sizeof(EFI_IPv4_ADDRESS)), 0);
  FreePool(Parsed);
}

//
// Ip4Config2MaskLength.
//
TEST(Ip4Config2MaskLength, CountsAPrefixFromTheTopBitAndAnswersZeroForAnythingElse) {
  const std::vector<std::pair<IP4_ADDR, UINT8>> Cases = {
      {0x00000000, 0}, {0xFFFFFFFF, 32}, {0xFFFFFF00, 24}, {0x80000000, 1}, {0xFFFE0000, 15}, {0xFFFFFFFE, 31},
      {0xFFFF00FF, 0}, {0xFF00FF00, 0},  {0x7FFFFFFF, 0},  {0x00000001, 0}, {0xFFFFFF01, 0},  {0xC0000000, 2}};
  for (const auto &[Mask, Length] : Cases) {
    EXPECT_EQ(Ip4Config2MaskLength(Mask), Length) << std::hex << Mask;
  }
}

//
// The packages.
//
struct OPCODE {
  UINT8 OpCode;
  bool Scope;
  bool operator==(const OPCODE &) const = default;
};

std::vector<OPCODE> Opcodes(const UINT8 *Package) {
  UINT32 Length = Package[0] | (Package[1] << 8) | (Package[2] << 16);
  std::vector<OPCODE> Result;
  for (UINT32 Offset = 4; Offset < Length;) {
    UINT8 Size = Package[Offset + 1] & 0x7F;
    EXPECT_GE(Size, 2) << "at " << Offset;
    if (Size < 2) {
      break;
    }
    Result.push_back({Package[Offset], (Package[Offset + 1] & 0x80) != 0});
    Offset += Size;
    EXPECT_LE(Offset, Length);
  }
  return Result;
}

// The opcode record at the Index-th opcode.
template <typename T> T RecordAt(const UINT8 *Package, std::size_t Index) {
  UINT32 Offset = 4;
  for (std::size_t Skip = 0; Skip < Index; Skip++) {
    Offset += Package[Offset + 1] & 0x7F;
  }
  T Record;
  std::memcpy(&Record, Package + Offset, sizeof(T));
  EXPECT_EQ(Record.Header.Length, sizeof(T));
  return Record;
}

TEST(Ip4Config2FormPackage, HoldsTheOpcodesInOrderWithEveryScopeClosed) {
  const UINT8 *Package = Ip4Config2FormPackage.Bytes;
  EXPECT_EQ(Package[3], EFI_HII_PACKAGE_FORMS);
  EXPECT_EQ(UINT32(Package[0] | (Package[1] << 8) | (Package[2] << 16)), sizeof(Ip4Config2FormPackage));
  const std::vector<OPCODE> Expected = {
      {EFI_IFR_FORM_SET_OP, true},      {EFI_IFR_GUID_OP, false},         {EFI_IFR_GUID_OP, false},
      {EFI_IFR_DEFAULTSTORE_OP, false}, {EFI_IFR_DEFAULTSTORE_OP, false}, {EFI_IFR_VARSTORE_OP, false},
      {EFI_IFR_FORM_OP, true},          {EFI_IFR_CHECKBOX_OP, true},      {EFI_IFR_END_OP, false},
      {EFI_IFR_SUPPRESS_IF_OP, true},   {EFI_IFR_EQ_ID_VAL_OP, false},    {EFI_IFR_CHECKBOX_OP, true},
      {EFI_IFR_END_OP, false},          {EFI_IFR_END_OP, false},          {EFI_IFR_SUPPRESS_IF_OP, true},
      {EFI_IFR_EQ_ID_VAL_OP, true},     {EFI_IFR_EQ_ID_VAL_OP, false},    {EFI_IFR_OR_OP, false},
      {EFI_IFR_END_OP, false},          {EFI_IFR_STRING_OP, true},        {EFI_IFR_END_OP, false},
      {EFI_IFR_STRING_OP, true},        {EFI_IFR_END_OP, false},          {EFI_IFR_STRING_OP, true},
      {EFI_IFR_END_OP, false},          {EFI_IFR_STRING_OP, true},        {EFI_IFR_END_OP, false},
      {EFI_IFR_END_OP, false},          {EFI_IFR_SUBTITLE_OP, true},      {EFI_IFR_END_OP, false},
      {EFI_IFR_ACTION_OP, true},        {EFI_IFR_END_OP, false},          {EFI_IFR_END_OP, false},
      {EFI_IFR_END_OP, false}};
  const std::vector<OPCODE> Got = Opcodes(Package);
  EXPECT_EQ(Got, Expected);
  int Depth = 0;
  for (const OPCODE &Op : Got) {
    Depth += Op.Scope ? 1 : 0;
    Depth -= Op.OpCode == EFI_IFR_END_OP ? 1 : 0;
    EXPECT_GE(Depth, 0);
  }
  EXPECT_EQ(Depth, 0);
}

TEST(Ip4Config2FormPackage, CarriesTheFormSetVarstoreAndQuestionsAsPublished) {
  const UINT8 *Package = Ip4Config2FormPackage.Bytes;
  const EFI_GUID FormSet = {0x9b942747, 0x154e, 0x4d29, {0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b}};
  const EFI_GUID SetupClass = {0x93039971, 0x8545, 0x4b04, {0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e}};
  const EFI_GUID Extension = {0x0f0b1735, 0x87a0, 0x4193, {0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce}};

  auto Set = RecordAt<EFI_IFR_FORM_SET>(Package, 0);
  EXPECT_EQ(std::memcmp(&Set.Guid, &FormSet, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(+Set.FormSetTitle, 2);
  EXPECT_EQ(+Set.Help, 3);
  EXPECT_EQ(Set.Flags & 0x3, 1);
  EXPECT_EQ(std::memcmp(&Set.ClassGuid[0], &SetupClass, sizeof(EFI_GUID)), 0);

  auto Class = RecordAt<IFR_GUID_CLASS_EXTENSION>(Package, 1);
  auto SubClass = RecordAt<IFR_GUID_CLASS_EXTENSION>(Package, 2);
  EXPECT_EQ(std::memcmp(&Class.Guid, &Extension, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(std::memcmp(&SubClass.Guid, &Extension, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(+Class.ExtendOpCode, 3);
  EXPECT_EQ(+Class.Value, 0x0004);
  EXPECT_EQ(+SubClass.ExtendOpCode, 4);
  EXPECT_EQ(+SubClass.Value, 0x0003);
  EXPECT_EQ(+RecordAt<EFI_IFR_DEFAULTSTORE>(Package, 3).DefaultId, 0);
  EXPECT_EQ(+RecordAt<EFI_IFR_DEFAULTSTORE>(Package, 4).DefaultId, 1);
  EXPECT_EQ(+RecordAt<EFI_IFR_DEFAULTSTORE>(Package, 4).DefaultName, 0);

  // The varstore opcode runs on with its name.
  UINT32 Offset = 4;
  for (int Skip = 0; Skip < 5; Skip++) {
    Offset += Package[Offset + 1] & 0x7F;
  }
  EFI_IFR_VARSTORE Store;
  std::memcpy(&Store, Package + Offset, sizeof(Store));
  EXPECT_EQ(std::memcmp(&Store.Guid, &FormSet, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(+Store.VarStoreId, 1);
  EXPECT_EQ(+Store.Size, 608);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(Package + Offset + 22)), "IP4_CONFIG2_IFR_NVDATA");
  EXPECT_EQ(+Store.Header.Length, 22 + sizeof("IP4_CONFIG2_IFR_NVDATA"));

  auto Form = RecordAt<EFI_IFR_FORM>(Package, 6);
  EXPECT_EQ(+Form.FormId, 1);
  EXPECT_EQ(+Form.FormTitle, 4);

  struct QUESTION {
    std::size_t Index;
    EFI_QUESTION_ID Id;
    EFI_STRING_ID Prompt;
    EFI_STRING_ID Help;
    UINT16 Offset;
  };
  for (const QUESTION &Q : {QUESTION{7, 0x100, 6, 6, 0}, QUESTION{11, 0x101, 7, 7, 1}}) {
    auto Box = RecordAt<EFI_IFR_CHECKBOX>(Package, Q.Index);
    EXPECT_EQ(+Box.Question.QuestionId, Q.Id);
    EXPECT_EQ(+Box.Question.Header.Prompt, Q.Prompt);
    EXPECT_EQ(+Box.Question.Header.Help, Q.Help);
    EXPECT_EQ(+Box.Question.VarStoreId, 1);
    EXPECT_EQ(+Box.Question.VarStoreInfo.VarOffset, Q.Offset);
    EXPECT_EQ(+Box.Question.Flags, EFI_IFR_FLAG_CALLBACK);
    EXPECT_EQ(+Box.Flags, 0);
  }
  auto Hide = RecordAt<EFI_IFR_EQ_ID_VAL>(Package, 10);
  EXPECT_EQ(+Hide.QuestionId, 0x100);
  EXPECT_EQ(+Hide.Value, 0);
  auto Dhcp = RecordAt<EFI_IFR_EQ_ID_VAL>(Package, 15);
  auto Unconfigured = RecordAt<EFI_IFR_EQ_ID_VAL>(Package, 16);
  EXPECT_EQ(+Dhcp.QuestionId, 0x101);
  EXPECT_EQ(+Dhcp.Value, 1);
  EXPECT_EQ(+Unconfigured.QuestionId, 0x100);
  EXPECT_EQ(+Unconfigured.Value, 0);

  struct TEXT_QUESTION {
    std::size_t Index;
    EFI_QUESTION_ID Id;
    EFI_STRING_ID Prompt;
    EFI_STRING_ID Help;
    UINT16 Offset;
    UINT8 Max;
  };
  for (const TEXT_QUESTION &Q : {TEXT_QUESTION{19, 0x102, 8, 9, 2, 15}, TEXT_QUESTION{21, 0x103, 10, 11, 34, 15},
                                 TEXT_QUESTION{23, 0x104, 12, 13, 66, 15}, TEXT_QUESTION{25, 0x105, 14, 15, 98, 255}}) {
    auto Field = RecordAt<EFI_IFR_STRING>(Package, Q.Index);
    EXPECT_EQ(+Field.Question.QuestionId, Q.Id);
    EXPECT_EQ(+Field.Question.Header.Prompt, Q.Prompt);
    EXPECT_EQ(+Field.Question.Header.Help, Q.Help);
    EXPECT_EQ(+Field.Question.VarStoreId, 1);
    EXPECT_EQ(+Field.Question.VarStoreInfo.VarOffset, Q.Offset);
    EXPECT_EQ(+Field.Question.Flags, EFI_IFR_FLAG_CALLBACK);
    EXPECT_EQ(+Field.MinSize, 7);
    EXPECT_EQ(+Field.MaxSize, Q.Max);
  }
  auto Subtitle = RecordAt<EFI_IFR_SUBTITLE>(Package, 28);
  EXPECT_EQ(+Subtitle.Statement.Prompt, 17);
  EXPECT_EQ(+Subtitle.Statement.Help, 0);
  EXPECT_EQ(+Subtitle.Flags, 0);
  auto Save = RecordAt<EFI_IFR_ACTION>(Package, 30);
  EXPECT_EQ(+Save.Question.QuestionId, 0x106);
  EXPECT_EQ(+Save.Question.Header.Prompt, 16);
  EXPECT_EQ(+Save.Question.Header.Help, 16);
  EXPECT_EQ(+Save.Question.VarStoreId, 0);
  EXPECT_EQ(+Save.Question.VarStoreInfo.VarOffset, 0xFFFF);
  EXPECT_EQ(+Save.Question.Flags, EFI_IFR_FLAG_CALLBACK);
  EXPECT_EQ(+Save.QuestionConfig, 0);
}

TEST(Ip4Config2StringPackage, HoldsTheEnglishStringsByIdFromOne) {
  const UINT8 *Package = Ip4Config2StringPackage.Bytes;
  ASSERT_EQ(Package[3], EFI_HII_PACKAGE_STRINGS);
  UINT32 Length = Package[0] | (Package[1] << 8) | (Package[2] << 16);
  EXPECT_EQ(Length, sizeof(Ip4Config2StringPackage));
  EFI_HII_STRING_PACKAGE_HDR Header;
  std::memcpy(&Header, Package, sizeof(Header));
  EXPECT_EQ(+Header.HdrSize, 46 + sizeof("en-US"));
  EXPECT_EQ(+Header.StringInfoOffset, Header.HdrSize);
  EXPECT_EQ(+Header.LanguageName, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(Package + 46)), "en-US");

  std::vector<std::u16string> Strings;
  UINT32 Offset = Header.StringInfoOffset;
  while (Offset < Length && Package[Offset] == EFI_HII_SIBT_STRING_UCS2) {
    std::u16string One;
    for (Offset++; Package[Offset] != 0 || Package[Offset + 1] != 0; Offset += 2) {
      One.push_back(static_cast<char16_t>(Package[Offset] | (Package[Offset + 1] << 8)));
    }
    Offset += 2;
    Strings.push_back(One);
  }
  ASSERT_LT(Offset, Length);
  EXPECT_EQ(Package[Offset], EFI_HII_SIBT_END);
  EXPECT_EQ(Offset + 1, Length);
  const std::vector<std::u16string> Expected = {
      u"English",
      u"IPv4 Network Configuration",
      u"Configure network parameters.",
      u"",
      u"",
      u"Configured",
      u"Enable DHCP",
      u"Local IP Address",
      u"Enter IP address in dotted-decimal notation. Example: 192.168.10.12\r\n",
      u"Local NetMask",
      u"Enter NetMask in dotted-decimal notation. Example: 255.255.255.0\r\n",
      u"Local Gateway",
      u"Enter Gateway in dotted-decimal notation. Example: 192.168.10.1\r\n",
      u"Local DNS Servers",
      u"Enter DNS Servers in dotted-decimal notation. Example: 192.168.10.8 192.168.10.9\r\n",
      u"Save Changes and Exit",
      u""};
  EXPECT_EQ(Strings, Expected);
}

} // namespace
