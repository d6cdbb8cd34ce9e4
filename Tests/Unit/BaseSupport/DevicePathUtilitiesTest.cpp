/*
 * Checks the device path library against paths written out by hand as hexadecimal text. Hex turns
 * the text into bytes, AsPath hands those bytes to the library, and PathBytes reads a returned
 * path back for a byte-by-byte comparison. One table of good and broken paths drives two suites:
 * the validator gets a size bound, while the walkers get only the rows whose fault they can find
 * without one. Paths the library allocates are held in POOL_PATH, so they go back to the pool even
 * when a check ends the test early. The handle and allocation-failure tests replace entries of the
 * shared gBS table and put them back afterwards.
 */
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "PoolFailure.h"
#include "TestFirmware.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using BYTES = std::vector<UINT8>;

// "01 01 06 00" and the like.
BYTES Hex(const std::string &Text) {
  // Splits on whitespace, so doubled or trailing spaces do no harm and fragments can be joined
  // with +. A token that is not hexadecimal makes std::stoul throw, which fails the test.
  BYTES Result;
  std::istringstream Stream(Text);
  std::string Token;
  while (Stream >> Token) {
    Result.push_back(static_cast<UINT8>(std::stoul(Token, nullptr, 16)));
  }
  return Result;
}

// A node is a type byte, a subtype byte, a 16-bit little-endian length that includes this 4-byte
// header, and then its data. Here 06 00 is length 6, leaving two data bytes: function 00 and
// device 01. The trailing space keeps the last byte apart from the first byte of whatever is
// appended. These strings must stay above the tables that join them, because globals of one file
// are initialized from top to bottom.
const std::string kPci1 = "01 01 06 00 00 01 ";                   // Pci(0x1,0x0)
const std::string kPci2 = "01 01 06 00 00 02 ";                   // Pci(0x2,0x0)
const std::string kRoot = "02 01 0c 00 d0 41 03 0a 00 00 00 00 "; // PciRoot(0x0)
const std::string kEnd = "7f ff 04 00 ";
// Shares type 7f with the end node and differs in the subtype: 01 closes one instance and another
// follows, ff closes the whole path.
const std::string kEndInstance = "7f 01 04 00 ";

// A view and not a copy: the pointer is good only while Bytes lives and is not resized. Nothing is
// checked, which lets the tests pass malformed paths.
EFI_DEVICE_PATH_PROTOCOL *AsPath(BYTES &Bytes) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data()); }

// Lets unique_ptr return memory to the pool rather than to operator delete. unique_ptr does not
// call it for a null pointer, so holding a failed result is harmless.
struct POOL_DELETER {
  void operator()(void *Buffer) const { FreePool(Buffer); }
};
using POOL_PATH = std::unique_ptr<EFI_DEVICE_PATH_PROTOCOL, POOL_DELETER>;

// The length comes from the path's own nodes through GetDevicePathSize, end node included. A path
// the library refuses has size 0 and gives an empty vector, which then differs from the expected
// bytes.
BYTES PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = GetDevicePathSize(Path);
  const auto *Data = reinterpret_cast<const UINT8 *>(Path);
  return BYTES(Data, Data + Size);
}

// The nodes start at offsets 0, 6 and 10. The second has the end type but the end-of-instance
// subtype, so it separates the check that looks at the type alone from the two that also look at
// the subtype.
TEST(DevicePathNodes, AccessorsReadTheHeader) {
  BYTES Path = Hex(kPci1 + kEndInstance + kEnd);
  EXPECT_EQ(DevicePathType(Path.data()), HARDWARE_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(Path.data()), HW_PCI_DP);
  EXPECT_EQ(DevicePathNodeLength(Path.data()), 6u);
  EFI_DEVICE_PATH_PROTOCOL *Second = NextDevicePathNode(Path.data());
  EXPECT_EQ(reinterpret_cast<UINT8 *>(Second), Path.data() + 6);
  EXPECT_TRUE(IsDevicePathEndType(Second));
  EXPECT_TRUE(IsDevicePathEndInstance(Second));
  EXPECT_FALSE(IsDevicePathEnd(Second));
  EFI_DEVICE_PATH_PROTOCOL *Third = NextDevicePathNode(Second);
  EXPECT_TRUE(IsDevicePathEnd(Third));
  EXPECT_FALSE(IsDevicePathEndInstance(Third));
  EXPECT_FALSE(IsDevicePathEndType(Path.data()));
}

TEST(DevicePathNodes, BrokenStepsStopAWalk) {
  // A node shorter than its header cannot be stepped over; NULL reads as the end so loops terminate.
  BYTES Short = Hex("01 01 03 00 " + kEnd);
  // A length of 3 would put the next node inside this node's own header.
  EXPECT_EQ(NextDevicePathNode(Short.data()), nullptr);
  EXPECT_TRUE(IsDevicePathEnd(nullptr));
  EXPECT_EQ(DevicePathNodeLength(nullptr), 0u);
}

// The buffer is 0x200 bytes so that a length of 0x1ff, which needs both length bytes, still lies
// inside it: the low byte ff goes first, then 01.
TEST(DevicePathNodes, SettersWriteLittleEndianLengthAndRefuseImpossibleOnes) {
  BYTES Node(0x200, 0);
  EXPECT_EQ(SetDevicePathNodeLength(Node.data(), 0x1ff), 0x1ff);
  EXPECT_EQ(Node[2], 0xff);
  EXPECT_EQ(Node[3], 0x01);
  // 3 is below the 4-byte header and 0x10000 does not fit 16 bits. A refusal returns 0 and leaves
  // the earlier length in place, as the read of 0x1ff afterwards shows.
  EXPECT_EQ(SetDevicePathNodeLength(Node.data(), 3), 0);
  EXPECT_EQ(SetDevicePathNodeLength(Node.data(), 0x10000), 0);
  EXPECT_EQ(DevicePathNodeLength(Node.data()), 0x1ffu);
  // The end node must overwrite the stale length ff 01 with 04 00, not just set type and subtype.
  SetDevicePathEndNode(Node.data());
  EXPECT_EQ(BYTES(Node.begin(), Node.begin() + 4), Hex(kEnd));
}

// A row cannot know how many bytes its text parses to, so this stands for that size until the test
// has the buffer. It is all ones because 0 already means an unknown size.
constexpr UINTN kWholeBuffer = ~UINTN(0);

struct VALIDITY_CASE {
  const char *Name;
  std::string Bytes;
  UINTN MaxSize; // kWholeBuffer: the buffer's size; 0: unknown
  bool Valid;
  // Whether the fault shows before the buffer ends, so that the unbounded walkers must see it too.
  bool SeenWithoutSize;
};

// The last rows are valid as far as the buffer goes and fail only at its edge. "node past the
// buffer" claims 0x10 = 16 bytes in a buffer of 10, and "end past the bound" has 10 bytes but a
// bound of 9. A walker without a size would read past the buffer on some of these, so they carry
// false in the last column.
const VALIDITY_CASE kValidityCases[] = {
    {"end only", kEnd, kWholeBuffer, true, true},
    {"two nodes", kRoot + kPci1 + kEnd, kWholeBuffer, true, true},
    {"size unknown", kRoot + kPci1 + kEnd, 0, true, true},
    {"two instances", kPci1 + kEndInstance + kPci2 + kEnd, kWholeBuffer, true, true},
    {"node length 0", "01 01 00 00 00 01 " + kEnd, kWholeBuffer, false, true},
    {"node length 1", "01 01 01 00 00 01 " + kEnd, kWholeBuffer, false, true},
    {"node length 3", "01 01 03 00 00 01 " + kEnd, kWholeBuffer, false, true},
    {"node length 3 after a good node", kPci1 + "01 01 03 00 00 01 " + kEnd, kWholeBuffer, false, true},
    {"end node with data", kPci1 + "7f ff 05 00 00", kWholeBuffer, false, true},
    {"end of instance with data", kPci1 + "7f 01 05 00 00 " + kEnd, kWholeBuffer, false, true},
    {"unknown end subtype", kPci1 + "7f 02 04 00 " + kEnd, kWholeBuffer, false, true},
    {"node past the buffer", "01 01 10 00 00 01 " + kEnd, kWholeBuffer, false, false},
    {"end past the bound", kPci1 + kEnd, 9, false, false},
    {"bound below a header", kEnd, 3, false, false},
    {"no end", kPci1 + kPci2, kWholeBuffer, false, false},
    {"no end after an instance", kPci1 + kEndInstance + kPci2, kWholeBuffer, false, false},
};

// GoogleTest finds this overload by argument type and prints the row's name in place of a dump of
// the struct's bytes.
void PrintTo(const VALIDITY_CASE &Case, std::ostream *Stream) { *Stream << Case.Name; }

// The invalid paths whose fault lies inside their buffer: the walkers, which know no size, must refuse them.
std::vector<VALIDITY_CASE> FaultsInsideTheBuffer() {
  std::vector<VALIDITY_CASE> Result;
  for (const VALIDITY_CASE &Case : kValidityCases) {
    // Both conditions matter: a valid path would not be refused, and a fault that only the size
    // reveals would send a walker out of the buffer.
    if (!Case.Valid && Case.SeenWithoutSize) {
      Result.push_back(Case);
    }
  }
  return Result;
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so "node length 3"
// becomes "node_length_3". Names must also stay different after this replacement, or registration
// fails.
std::string ValidityCaseName(const ::testing::TestParamInfo<VALIDITY_CASE> &Info) {
  std::string Name = Info.param.Name;
  for (char &C : Name) {
    // The cast is needed because std::isalnum is undefined for negative char values.
    C = std::isalnum(static_cast<unsigned char>(C)) ? C : '_';
  }
  return Name;
}

class DevicePathValidity : public ::testing::TestWithParam<VALIDITY_CASE> {};
class DevicePathInvalid : public ::testing::TestWithParam<VALIDITY_CASE> {};

TEST_P(DevicePathValidity, IsDevicePathValidJudgesWithinTheBound) {
  const VALIDITY_CASE &Case = GetParam();
  BYTES Path = Hex(Case.Bytes);
  // Only the kWholeBuffer marker is replaced. A 0 goes through unchanged, to test the unknown-size
  // case.
  UINTN MaxSize = Case.MaxSize == kWholeBuffer ? Path.size() : Case.MaxSize;
  EXPECT_EQ(IsDevicePathValid(AsPath(Path), MaxSize) != FALSE, Case.Valid);
  // The size is measured without a bound, so it is asked only of paths known to have an end node
  // inside the buffer.
  if (Case.Valid) {
    EXPECT_EQ(GetDevicePathSize(AsPath(Path)), Path.size());
  }
}

TEST_P(DevicePathInvalid, WalkersRefuseThePath) {
  const VALIDITY_CASE &Case = GetParam();
  BYTES Path = Hex(Case.Bytes);
  // A sound partner for the two-path functions. The bad path is tried in both positions, so a NULL
  // result can only come from the bad argument.
  BYTES Good = Hex(kPci1 + kEnd);
  EFI_DEVICE_PATH_PROTOCOL *Bad = AsPath(Path);
  EXPECT_EQ(GetDevicePathSize(Bad), 0u);
  EXPECT_EQ(DuplicateDevicePath(Bad), nullptr);
  EXPECT_EQ(AppendDevicePath(Bad, AsPath(Good)), nullptr);
  EXPECT_EQ(AppendDevicePath(AsPath(Good), Bad), nullptr);
  // NULL counts as an empty path when appending, yet that must not turn this call into an
  // unchecked copy of the first path.
  EXPECT_EQ(AppendDevicePath(Bad, nullptr), nullptr);
  EXPECT_EQ(AppendDevicePathNode(Bad, AsPath(Good)), nullptr);
  EXPECT_EQ(AppendDevicePathInstance(Bad, AsPath(Good)), nullptr);
  EXPECT_EQ(AppendDevicePathInstance(AsPath(Good), Bad), nullptr);
  EXPECT_FALSE(IsDevicePathMultiInstance(Bad));
  EXPECT_EQ(GetDevicePathInstanceSize(Bad), 0u);
  // Comparing the path with itself still gives FALSE: identical pointers are no shortcut around
  // the validity check.
  EXPECT_FALSE(CompareDevicePath(Bad, Bad));
  EFI_DEVICE_PATH_PROTOCOL *Cursor = Bad;
  // Starts at a value the call would not produce, so the later check for 0 proves that Size was
  // written. Cursor must become NULL too, or a caller looping on it would meet the same broken
  // path again.
  UINTN Size = 99;
  EXPECT_EQ(GetNextDevicePathInstance(&Cursor, &Size), nullptr);
  EXPECT_EQ(Cursor, nullptr);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(ConvertDevicePathToText(Bad, FALSE, FALSE), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, DevicePathValidity, ::testing::ValuesIn(kValidityCases), ValidityCaseName);
// Runs only the filtered rows. A row added to the table with Valid false and SeenWithoutSize true
// joins this suite by itself.
INSTANTIATE_TEST_SUITE_P(Cases, DevicePathInvalid, ::testing::ValuesIn(FaultsInsideTheBuffer()), ValidityCaseName);

TEST(DevicePathUtilities, SizeOfNullIsZero) { EXPECT_EQ(GetDevicePathSize(nullptr), 0u); }

TEST(DevicePathUtilities, DuplicateIsAnEqualCopy) {
  BYTES Path = Hex(kRoot + kPci1 + kEnd);
  POOL_PATH Copy(DuplicateDevicePath(AsPath(Path)));
  ASSERT_NE(Copy, nullptr);
  // Equal bytes alone would also pass if the input pointer came back, and POOL_PATH would then
  // free memory owned by the vector.
  EXPECT_NE(reinterpret_cast<UINT8 *>(Copy.get()), Path.data());
  EXPECT_EQ(PathBytes(Copy.get()), Path);
  EXPECT_TRUE(CompareDevicePath(Copy.get(), AsPath(Path)));
  EXPECT_EQ(DuplicateDevicePath(nullptr), nullptr);
}

// The first two paths are both 22 bytes long and differ in a single byte, the PCI device number 01
// against 02. The third is shorter, so there the sizes differ. Two NULLs are not equal, since
// neither is a path.
TEST(DevicePathUtilities, CompareSeesEveryByte) {
  BYTES First = Hex(kRoot + kPci1 + kEnd);
  BYTES Second = Hex(kRoot + kPci2 + kEnd);
  BYTES Shorter = Hex(kRoot + kEnd);
  EXPECT_FALSE(CompareDevicePath(AsPath(First), AsPath(Second)));
  EXPECT_FALSE(CompareDevicePath(AsPath(First), AsPath(Shorter)));
  EXPECT_FALSE(CompareDevicePath(nullptr, nullptr));
}

// The inputs are C strings rather than std::string so that a row can say NULL, which is a
// different case from an empty path holding just an end node.
struct APPEND_CASE {
  const char *Name;
  const char *First;  // nullptr: NULL argument
  const char *Second; // nullptr: NULL argument
  std::string Expected;
};

TEST(DevicePathUtilities, AppendTreatsNullAsEmpty) {
  // Named variables, because the rows keep c_str() pointers into them. A temporary would be gone
  // before the loop ran.
  const std::string Root = kRoot + kEnd;
  const std::string Pci = kPci1 + kEnd;
  const APPEND_CASE Cases[] = {
      {"both NULL", nullptr, nullptr, kEnd},
      {"first NULL", nullptr, Pci.c_str(), kPci1 + kEnd},
      {"second NULL", Root.c_str(), nullptr, kRoot + kEnd},
      {"both paths", Root.c_str(), Pci.c_str(), kRoot + kPci1 + kEnd},
      {"first empty", kEnd.c_str(), Pci.c_str(), kPci1 + kEnd},
      {"second empty", Root.c_str(), kEnd.c_str(), kRoot + kEnd},
  };
  for (const APPEND_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // NULL is chosen explicitly in the call below, because data() of an empty vector is not
    // guaranteed to be null.
    BYTES First = Case.First != nullptr ? Hex(Case.First) : BYTES();
    BYTES Second = Case.Second != nullptr ? Hex(Case.Second) : BYTES();
    POOL_PATH Result(AppendDevicePath(Case.First != nullptr ? AsPath(First) : nullptr,
                                      Case.Second != nullptr ? AsPath(Second) : nullptr));
    ASSERT_NE(Result, nullptr);
    EXPECT_EQ(PathBytes(Result.get()), Hex(Case.Expected));
  }
}

TEST(DevicePathUtilities, AppendNodeCopiesExactlyOneNode) {
  BYTES Path = Hex(kRoot + kEnd);
  // The node is not followed by an end node: only its own length may be read.
  BYTES Node = Hex(kPci1);
  // Here First and Second act only as present-or-absent flags; the texts "p" and "n" are never
  // parsed. The arguments are the Path and Node buffers above.
  const APPEND_CASE Cases[] = {
      {"path and node", "p", "n", kRoot + kPci1 + kEnd},
      {"no path", nullptr, "n", kPci1 + kEnd},
      {"no node", "p", nullptr, kRoot + kEnd},
      {"neither", nullptr, nullptr, kEnd},
  };
  for (const APPEND_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    POOL_PATH Result(AppendDevicePathNode(Case.First != nullptr ? AsPath(Path) : nullptr,
                                          Case.Second != nullptr ? AsPath(Node) : nullptr));
    ASSERT_NE(Result, nullptr);
    EXPECT_EQ(PathBytes(Result.get()), Hex(Case.Expected));
  }
  // The buffer has a full 4-byte header, but its length field says 3, so the node is refused.
  BYTES ShortNode = Hex("01 01 03 00");
  EXPECT_EQ(AppendDevicePathNode(AsPath(Path), AsPath(ShortNode)), nullptr);
}

TEST(DevicePathUtilities, InstancesAreAddedWalkedAndMeasured) {
  BYTES First = Hex(kRoot + kPci1 + kEnd);
  BYTES Second = Hex(kPci2 + kEnd);
  EXPECT_EQ(AppendDevicePathInstance(AsPath(First), nullptr), nullptr);
  // With no path to add to, the result is a plain copy of the instance, without an end-of-instance
  // node.
  POOL_PATH Single(AppendDevicePathInstance(nullptr, AsPath(First)));
  ASSERT_NE(Single, nullptr);
  EXPECT_EQ(PathBytes(Single.get()), First);
  EXPECT_FALSE(IsDevicePathMultiInstance(Single.get()));

  POOL_PATH Two(AppendDevicePathInstance(AsPath(First), AsPath(Second)));
  ASSERT_NE(Two, nullptr);
  POOL_PATH Three(AppendDevicePathInstance(Two.get(), AsPath(Second)));
  ASSERT_NE(Three, nullptr);
  EXPECT_EQ(PathBytes(Three.get()), Hex(kRoot + kPci1 + kEndInstance + kPci2 + kEndInstance + kPci2 + kEnd));
  EXPECT_TRUE(IsDevicePathMultiInstance(Three.get()));
  // The first instance measures 12 + 6 + 4 = 22 bytes: its terminator counts, though here that is
  // an end-of-instance node and in First an end node of the same length.
  EXPECT_EQ(GetDevicePathInstanceSize(Three.get()), First.size());

  const BYTES Expected[] = {First, Second, Second};
  // Cursor moves through the memory owned by Three, so Three must outlive the loop. The copies
  // returned are separate allocations, and each ends in a full end node whatever closed it in the
  // original.
  EFI_DEVICE_PATH_PROTOCOL *Cursor = Three.get();
  for (const BYTES &Instance : Expected) {
    ASSERT_NE(Cursor, nullptr);
    UINTN Size = 0;
    POOL_PATH Copy(GetNextDevicePathInstance(&Cursor, &Size));
    ASSERT_NE(Copy, nullptr);
    EXPECT_EQ(Size, Instance.size());
    EXPECT_EQ(PathBytes(Copy.get()), Instance);
  }
  // After the last instance Cursor is NULL, and a further call returns NULL with Size 0 instead of
  // starting over.
  EXPECT_EQ(Cursor, nullptr);
  UINTN Size = 7;
  EXPECT_EQ(GetNextDevicePathInstance(&Cursor, &Size), nullptr);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(GetNextDevicePathInstance(nullptr, nullptr), nullptr);
}

TEST(DevicePathUtilities, CreateDeviceNodeGivesAZeroedNode) {
  // 3 is less than the 4-byte header, so no node can be made.
  EXPECT_EQ(CreateDeviceNode(HARDWARE_DEVICE_PATH, HW_PCI_DP, 3), nullptr);
  POOL_PATH Node(CreateDeviceNode(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof(IPv4_DEVICE_PATH)));
  ASSERT_NE(Node, nullptr);
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Node.get());
  BYTES Expected = Hex("03 0c 1b 00");
  // The header's length 1b is 27, the size of IPv4_DEVICE_PATH. The expected bytes grow from 4 to
  // that size with zeros, since the data must come back cleared.
  Expected.resize(sizeof(IPv4_DEVICE_PATH), 0);
  EXPECT_EQ(BYTES(Bytes, Bytes + sizeof(IPv4_DEVICE_PATH)), Expected);
}

// HandleProtocol for the handle tests: one handle carries a device path.
BYTES gHandlePath;
// Only the addresses of these two integers matter: they serve as distinct handles, and their
// values are not used.
int gHandleWithPath;
int gHandleWithoutPath;

EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  if (Handle == &gHandleWithPath && *Protocol == gEfiDevicePathProtocolGuid) {
    *Interface = gHandlePath.data();
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// Sends HandleProtocol to the fake for the length of one test. Saved must be taken before the
// replacement, and TearDown restores it so that later tests get the real service back.
class DevicePathHandles : public ::testing::Test {
protected:
  void SetUp() override {
    gHandlePath = Hex(kRoot + kPci1 + kEnd);
    Saved = gBS->HandleProtocol;
    gBS->HandleProtocol = FakeHandleProtocol;
  }
  void TearDown() override { gBS->HandleProtocol = Saved; }
  EFI_HANDLE_PROTOCOL Saved = nullptr;
};

TEST_F(DevicePathHandles, DevicePathFromHandle) {
  // The very same pointer is expected, not a copy, so it still belongs to the handle and must not
  // go into a POOL_PATH.
  EXPECT_EQ(DevicePathFromHandle(&gHandleWithPath), AsPath(gHandlePath));
  EXPECT_EQ(DevicePathFromHandle(&gHandleWithoutPath), nullptr);
  EXPECT_EQ(DevicePathFromHandle(nullptr), nullptr);
}

TEST_F(DevicePathHandles, FileDevicePathFollowsTheDevicePath) {
  // Length 0a is 10: the 4-byte header plus three 2-byte characters, 5c 00 for the backslash, 61
  // 00 for 'a' and 00 00 for the terminator.
  const std::string File = "04 04 0a 00 5c 00 61 00 00 00 "; // "\a" with its terminator
  POOL_PATH OnDevice(FileDevicePath(&gHandleWithPath, u"\\a"));
  ASSERT_NE(OnDevice, nullptr);
  EXPECT_EQ(PathBytes(OnDevice.get()), Hex(kRoot + kPci1 + File + kEnd));
  POOL_PATH Alone(FileDevicePath(nullptr, u"\\a"));
  ASSERT_NE(Alone, nullptr);
  EXPECT_EQ(PathBytes(Alone.get()), Hex(File + kEnd));
  // A handle without a device path is treated like no handle: the result holds the file node
  // alone.
  POOL_PATH NoPath(FileDevicePath(&gHandleWithoutPath, u"\\a"));
  ASSERT_NE(NoPath, nullptr);
  EXPECT_EQ(PathBytes(NoPath.get()), Hex(File + kEnd));
  EXPECT_EQ(FileDevicePath(nullptr, nullptr), nullptr);
}

// Runs each operation repeatedly, failing its first allocation, then its second and so on, until a
// run finishes without reaching the failing one. An operation with one allocation fails at FailAt
// 1 and succeeds at FailAt 2, which ends its loop. The number of allocations therefore need not be
// known here. It is a fixture test because the file path operation needs the fake handle.
TEST_F(DevicePathHandles, EveryAllocationFailureGivesNullAndLeaksNothing) {
  BYTES First = Hex(kRoot + kPci1 + kEnd);
  BYTES Second = Hex(kPci2 + kEnd);
  struct OPERATION {
    const char *Name;
    // The lambdas capture nothing, which is what lets them convert to this plain function pointer.
    EFI_DEVICE_PATH_PROTOCOL *(*Run)(BYTES &, BYTES &);
  };
  const OPERATION Operations[] = {
      {"duplicate", [](BYTES &A, BYTES &) { return DuplicateDevicePath(AsPath(A)); }},
      {"append", [](BYTES &A, BYTES &B) { return AppendDevicePath(AsPath(A), AsPath(B)); }},
      {"append nothing", [](BYTES &, BYTES &) { return AppendDevicePath(nullptr, nullptr); }},
      {"append node", [](BYTES &A, BYTES &B) { return AppendDevicePathNode(AsPath(A), AsPath(B)); }},
      {"append instance", [](BYTES &A, BYTES &B) { return AppendDevicePathInstance(AsPath(A), AsPath(B)); }},
      {"file path", [](BYTES &, BYTES &) { return FileDevicePath(&gHandleWithPath, u"\\Image"); }},
      {"create node", [](BYTES &, BYTES &) { return CreateDeviceNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 8); }},
  };
  for (const OPERATION &Operation : Operations) {
    SCOPED_TRACE(Operation.Name);
    for (UINTN FailAt = 1;; FailAt++) {
      std::size_t Before = TestFirmware::OutstandingPool();
      // Declared before Result, so Result is freed first and the hook removed afterwards. The
      // counter and the saved service are static, so two of these must not be alive at once: the
      // second would save the hook itself as the real service.
      POOL_FAILURE Failure(FailAt);
      POOL_PATH Result(Operation.Run(First, Second));
      if (!POOL_FAILURE::Fired()) {
        EXPECT_NE(Result, nullptr);
        break;
      }
      EXPECT_EQ(Result, nullptr) << "allocation " << FailAt;
      // With a NULL result nothing is held here, so a higher count would mean that the operation
      // kept an earlier allocation.
      EXPECT_EQ(TestFirmware::OutstandingPool(), Before) << "allocation " << FailAt;
    }
  }
}

// A failed copy must be distinguishable from the end of the path. Both return NULL with Size 0,
// but here Cursor keeps its place, so the same call can be repeated and then gives the first
// instance.
TEST(DevicePathUtilities, NextInstanceStaysInPlaceWhenItCannotCopy) {
  BYTES Path = Hex(kPci1 + kEndInstance + kPci2 + kEnd);
  EFI_DEVICE_PATH_PROTOCOL *Cursor = AsPath(Path);
  TestFirmware::FailNextPoolAllocations(1);
  UINTN Size = 5;
  EXPECT_EQ(GetNextDevicePathInstance(&Cursor, &Size), nullptr);
  EXPECT_EQ(Cursor, AsPath(Path));
  EXPECT_EQ(Size, 0u);
  POOL_PATH Copy(GetNextDevicePathInstance(&Cursor, &Size));
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(PathBytes(Copy.get()), Hex(kPci1 + kEnd));
}

} // namespace
