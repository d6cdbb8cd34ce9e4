// Option lists: validation in both modes (each rule of each kind, truncated options, the 40-byte limit) and the
// options carried by first and later fragments, byte for byte. Lists are copied into buffers of exactly their
// size so that any read past the end is caught by the address sanitizer.
#include "Ip4Option.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<UINT8>;

// Exactly Len bytes on the heap; nullptr for an empty list.
std::unique_ptr<UINT8[]> Exact(const Bytes &List) {
  // An empty list thus reaches the code as a null pointer with length 0, which must be accepted.
  // Null with a length is a separate test.
  if (List.empty()) {
    return nullptr;
  }
  auto Copy = std::make_unique<UINT8[]>(List.size());
  std::copy(List.begin(), List.end(), Copy.get());
  return Copy;
}

// The parentheses matter: with braces the vector would hold the two elements Count and Value.
Bytes Repeat(UINT8 Value, std::size_t Count) { return Bytes(Count, Value); }

// Joins parts in order, for lists too long to write out: {7, 39, 4}, 36 zeros and {1} make exactly
// 40 bytes.
Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes All;
  for (const auto &Part : Parts) {
    All.insert(All.end(), Part.begin(), Part.end());
  }
  return All;
}

// One list with the expected answer for each mode of Ip4OptionsValidate. The two answers differ
// just for source routes, kinds 131 and 137.
struct ValidateCase {
  const char *Name;
  Bytes List;
  bool Received;
  bool ToSend;
};

// Pointers count from 1 at the type byte, so 4 is the first data byte. Route data comes in 4-byte
// addresses, which makes 3, 7, 11 and 39 good lengths, and the pointer steps by 4 up to length +
// 1: {7, 7, 8} is full, while 12 is too far. A source route to send must not have started (pointer
// 4), and a received one must be used up (pointer 12 for length 11), so pointer 8 of 11 fails both
// ways.
const ValidateCase kValidateCases[] = {
    {"Empty", {}, true, true},
    {"EndOnly", {0}, true, true},
    {"EndStopsTheWalk", {0, 0x44, 0, 7}, true, true},
    {"NoOperations", {1, 1, 1}, true, true},
    {"NoOperationThenEnd", {1, 0, 0, 0}, true, true},
    {"RecordRouteLength7Pointer4", {7, 7, 4, 0, 0, 0, 0}, true, true},
    {"RecordRouteFull", {7, 7, 8, 1, 2, 3, 4}, true, true},
    {"RecordRouteNoData", {7, 3, 4}, true, true},
    {"RecordRouteLength6", {7, 6, 4, 0, 0, 0}, false, false},
    {"RecordRoutePointer5", {7, 7, 5, 0, 0, 0, 0}, false, false},
    {"RecordRoutePointer12", {7, 7, 12, 0, 0, 0, 0}, false, false},
    {"RecordRouteLength2", {7, 2, 4, 0}, false, false},
    {"RecordRouteLength0", {7, 0, 4, 0}, false, false},
    {"RecordRoutePastTheEnd", {7, 11, 4, 0, 0, 0, 0}, false, false},
    {"RecordRouteTypeByteOnly", {1, 7}, false, false},
    {"RecordRouteWithoutPointer", {1, 7, 2}, false, false},
    {"LooseRouteNotStarted", {131, 7, 4, 1, 2, 3, 4}, false, true},
    {"LooseRouteUsedUp", {131, 7, 8, 1, 2, 3, 4}, true, false},
    {"StrictRouteNotStarted", {137, 11, 4, 1, 2, 3, 4, 5, 6, 7, 8}, false, true},
    {"StrictRouteHalfWay", {137, 11, 8, 1, 2, 3, 4, 5, 6, 7, 8}, false, false},
    {"StrictRouteUsedUp", {137, 11, 12, 1, 2, 3, 4, 5, 6, 7, 8}, true, false},
    {"SourceRouteLength6", {131, 6, 4, 0, 0, 0}, false, false},
    {"SourceRoutePointer13", {137, 11, 13, 1, 2, 3, 4, 5, 6, 7, 8}, false, false},
    {"RouterAlert", {0x94, 4, 0, 0}, true, true},
    {"UnknownKindWellFormed", {0xFE, 3, 9}, true, true},
    {"GenericLength2", {0x88, 2}, true, true},
    {"GenericLength1", {0x94, 1, 0, 0}, false, false},
    {"GenericLength0", {0x44, 0, 0, 0}, false, false},
    {"GenericPastTheEnd", {0x44, 8, 0, 0}, false, false},
    {"GenericTypeByteOnly", {1, 1, 1, 0x44}, false, false},
    {"GoodThenBad", {0x94, 4, 0, 0, 0x44, 1}, false, false},
    {"Mixed", {1, 0x94, 4, 0, 0, 7, 7, 4, 0, 0, 0, 0, 0}, true, true},
    {"FortyNoOperations", Repeat(1, 40), true, true},
    {"FortyBytesOfOptions", Concat({{7, 39, 4}, Repeat(0, 36), {1}}), true, true},
    {"FortyOneBytes", Repeat(1, 41), false, false},
    {"FortyOneBytesEndingInEnd", Concat({Repeat(1, 40), {0}}), false, false},
};

// Cases print as their names.
void PrintTo(const ValidateCase &Case, std::ostream *Out) { *Out << Case.Name; }

class Ip4OptionValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Ip4OptionValidateTest, BothModes) {
  const ValidateCase &Case = GetParam();
  auto List = Exact(Case.List);
  const UINT32 Len = static_cast<UINT32>(Case.List.size());
  // Comparing with FALSE turns the BOOLEAN into a bool, so another nonzero value would also count
  // as true.
  EXPECT_EQ(Ip4OptionsValidate(List.get(), Len, TRUE) != FALSE, Case.Received) << "received";
  EXPECT_EQ(Ip4OptionsValidate(List.get(), Len, FALSE) != FALSE, Case.ToSend) << "to send";
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Lists, Ip4OptionValidateTest, ::testing::ValuesIn(kValidateCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The length claims bytes that a null pointer cannot supply, so the list has to be refused before
// the walk starts.
TEST(Ip4OptionValidate, MissingListWithALengthIsRefused) {
  EXPECT_FALSE(Ip4OptionsValidate(nullptr, 4, TRUE));
  EXPECT_FALSE(Ip4OptionsValidate(nullptr, 4, FALSE));
}

// One list with the options expected in each kind of fragment. An empty result means that the
// fragment carries no options.
struct FragmentCase {
  const char *Name;
  Bytes List;
  Bytes First; // result for the first fragment
  Bytes Later; // result for every other fragment
};

// Later fragments keep the kinds with the top bit set (131, 137, 0x94) and the one-byte
// no-operation; 7 and 0x44 stay in the first. Results are padded with zeros to a multiple of 4. In
// Mixed the first fragment has 1 + 7 + 7 + 4 = 19 bytes, padded to 20; without the record route 12
// remain and need no padding. What follows an end byte is not copied.
const FragmentCase kFragmentCases[] = {
    {"Empty", {}, {}, {}},
    {"ThreeNoOperations", {1, 1, 1}, {1, 1, 1, 0}, {1, 1, 1, 0}},
    {"RecordRouteIsNotCopied", {7, 7, 4, 1, 2, 3, 4}, {7, 7, 4, 1, 2, 3, 4, 0}, {}},
    {"LooseRouteIsCopied", {131, 7, 4, 1, 2, 3, 4}, {131, 7, 4, 1, 2, 3, 4, 0}, {131, 7, 4, 1, 2, 3, 4, 0}},
    {"TimestampIsNotCopied", {0x44, 4, 5, 0}, {0x44, 4, 5, 0}, {}},
    {"Mixed",
     {1, 7, 7, 4, 1, 2, 3, 4, 131, 7, 4, 5, 6, 7, 8, 0x94, 4, 0, 0},
     {1, 7, 7, 4, 1, 2, 3, 4, 131, 7, 4, 5, 6, 7, 8, 0x94, 4, 0, 0, 0},
     {1, 131, 7, 4, 5, 6, 7, 8, 0x94, 4, 0, 0}},
    {"EndStopsTheWalk", {0x94, 4, 0, 0, 0, 137, 3, 4}, {0x94, 4, 0, 0}, {0x94, 4, 0, 0}},
    {"OnlyEnd", {0, 0x94, 4, 0, 0}, {}, {}},
    {"FortyBytes", Concat({{7, 39, 4}, Repeat(0, 36), {1}}), Concat({{7, 39, 4}, Repeat(0, 36), {1}}), {1, 0, 0, 0}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FragmentCase.
void PrintTo(const FragmentCase &Case, std::ostream *Out) { *Out << Case.Name; }

class Ip4OptionFragmentTest : public ::testing::TestWithParam<FragmentCase> {};

TEST_P(Ip4OptionFragmentTest, ExactBytes) {
  const FragmentCase &Case = GetParam();
  auto List = Exact(Case.List);
  const UINT32 Len = static_cast<UINT32>(Case.List.size());
  for (bool First : {true, false}) {
    SCOPED_TRACE(First ? "first fragment" : "later fragment");
    const Bytes &Want = First ? Case.First : Case.Later;

    // A junk start value: the call must write the size itself, even when the result is 0 bytes.
    UINT32 Size = 1234;
    EFI_STATUS Status = Ip4OptionsForFragment(List.get(), Len, First, nullptr, &Size);
    // Without a buffer the call is a size query. An empty result fits even there, so it succeeds;
    // otherwise the needed size comes with the error.
    EXPECT_EQ(Status, Want.empty() ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Size, Want.size());

    // A buffer one byte larger than needed, pre-filled: only the result is written.
    Bytes Buf(Want.size() + 1, 0xAA);
    // Size goes in as the capacity and comes out as the bytes written.
    Size = static_cast<UINT32>(Buf.size());
    ASSERT_EQ(Ip4OptionsForFragment(List.get(), Len, First, Buf.data(), &Size), EFI_SUCCESS);
    // Fatal on mismatch, because the next line uses Size as the end of a range in Buf.
    ASSERT_EQ(Size, Want.size());
    EXPECT_EQ(Bytes(Buf.begin(), Buf.begin() + Size), Want);
    EXPECT_EQ(Buf.back(), 0xAA);
    // The IPv4 header length counts 4-byte words, so options of another size could not be
    // expressed.
    EXPECT_EQ(Size % 4, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, Ip4OptionFragmentTest, ::testing::ValuesIn(kFragmentCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(Ip4OptionFragment, ShortBufferIsLeftUntouched) {
  auto List = Exact({131, 7, 4, 1, 2, 3, 4});
  Bytes Buf(7, 0xAA);
  // The list itself would fit in 7 bytes, but the padded result takes 8. The check has to use the
  // padded size and come before the first write.
  UINT32 Size = 7;
  EXPECT_EQ(Ip4OptionsForFragment(List.get(), 7, FALSE, Buf.data(), &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 8u);
  EXPECT_EQ(Buf, Bytes(7, 0xAA));
  Buf.resize(8, 0xAA);
  // Size still holds the 8 reported by the failed call, which is now the true capacity, so a
  // caller can retry with the value it was given.
  EXPECT_EQ(Ip4OptionsForFragment(List.get(), 7, FALSE, Buf.data(), &Size), EFI_SUCCESS);
  EXPECT_EQ(Buf, (Bytes{131, 7, 4, 1, 2, 3, 4, 0}));
}

TEST(Ip4OptionFragment, MalformedOrOverlongListIsRefusedNotWalked) {
  // A zero length would never advance; the others would run past the list or the 40-byte work area.
  const Bytes Lists[] = {{0x44, 0, 0, 0}, {0x94, 1}, {1, 1, 0x44}, {0x44, 9, 0, 0}, Repeat(1, 41)};
  for (const Bytes &Bad : Lists) {
    auto List = Exact(Bad);
    // Larger than the longest list here (41 bytes), so a refusal cannot come from a short buffer.
    // The status checked is the one for bad input, not EFI_BUFFER_TOO_SMALL.
    UINT8 Buf[60];
    UINT32 Size = sizeof(Buf);
    EXPECT_EQ(Ip4OptionsForFragment(List.get(), static_cast<UINT32>(Bad.size()), TRUE, Buf, &Size),
              EFI_INVALID_PARAMETER)
        << Bad.size() << " bytes";
  }
}

// The list is well formed, so the refusal is due to the null size pointer alone: without it there
// is neither a capacity to read nor a place for the result size.
TEST(Ip4OptionFragment, MissingLengthPointerIsRefused) {
  auto List = Exact({1, 1, 1});
  EXPECT_EQ(Ip4OptionsForFragment(List.get(), 3, TRUE, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

} // namespace
