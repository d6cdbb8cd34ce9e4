// Variable services on the real core: the statuses of every service, append and delete, the enumeration order,
// the limits, persistence of non-volatile variables across a restart of the core, a damaged store, the store
// file's write-then-rename, and what is left visible after ExitBootServices.
#include "CoreFixture.h"

#include <Library/BaseLib.h>
#include <Library/PrintLib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

// The two test vendors differ in nothing but the last GUID byte, so a lookup that compared less
// than the whole GUID would mix up their variables.
EFI_GUID kVendorA = {0x1d6a2f48, 0x93c0, 0x4b7e, {0xa2, 0x51, 0x0e, 0x7c, 0x33, 0x9d, 0x64, 0x01}};
EFI_GUID kVendorB = {0x1d6a2f48, 0x93c0, 0x4b7e, {0xa2, 0x51, 0x0e, 0x7c, 0x33, 0x9d, 0x64, 0x02}};
// The vendor of every hardware error record.
EFI_GUID kHwErrVendor = {0x414e6bdd, 0xe47b, 0x47cc, {0xb2, 0x44, 0xbb, 0x61, 0x02, 0x0c, 0xf5, 0x16}};

// Shorthand that keeps an attribute combination on one table row. APPEND qualifies a single write
// and is not kept with the variable: after an append, the attributes read back are still NV | BS.
constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE, BS = EFI_VARIABLE_BOOTSERVICE_ACCESS, RT = EFI_VARIABLE_RUNTIME_ACCESS,
                 HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD, APPEND = EFI_VARIABLE_APPEND_WRITE;

// What identifies a variable: the name together with the vendor GUID. The comparison lets a whole
// enumeration be checked against an expected vector with one EXPECT_EQ.
struct NAME {
  std::u16string Name;
  EFI_GUID Guid;
  bool operator==(const NAME &Other) const { return Name == Other.Name && Guid == Other.Guid; }
};

// Helpers around the runtime services table. Set() and Get() wrap single calls, Value() and
// Names() turn the visible state into something EXPECT_EQ can compare, and ExitBootServices()
// moves the core into its runtime phase, after which the same helpers show what an OS would see.
class VariableTest : public CoreFixture {
protected:
  // Writes a variable and returns the raw status. Empty data is passed as size 0 with a null
  // pointer, which deletes the variable, or does nothing to an existing one when APPEND is set.
  EFI_STATUS Set(const std::u16string &Name, UINT32 Attributes, const std::string &Data, EFI_GUID *Guid = &kVendorA) {
    // The service takes non-const pointers, so it works on copies and the caller's strings cannot
    // change.
    std::u16string Copy = Name;
    std::string Bytes = Data;
    return Rt->SetVariable(Copy.data(), Guid, Attributes, Bytes.size(), Bytes.empty() ? nullptr : Bytes.data());
  }

  // The data of a variable, or the status that says why there is none.
  EFI_STATUS Get(const std::u16string &Name, std::string *Data, UINT32 *Attributes = nullptr,
                 EFI_GUID *Guid = &kVendorA) {
    std::u16string Copy = Name;
    // Size 0 without a buffer asks for the size. A stored variable holds at least one byte, so an
    // existing one answers EFI_BUFFER_TOO_SMALL; another status is the final answer, and *Data is
    // then left untouched.
    UINTN Size = 0;
    EFI_STATUS Status = Rt->GetVariable(Copy.data(), Guid, Attributes, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    Data->assign(Size, '\0');
    return Rt->GetVariable(Copy.data(), Guid, Attributes, &Size, Data->data());
  }

  // Leaves boot services with a current memory map, as an OS loader does.
  EFI_STATUS ExitBootServices() {
    UINTN MapSize = 0, MapKey = 0, DescriptorSize = 0;
    UINT32 Version = 0;
    std::vector<UINT8> Map;
    EFI_STATUS Status;
    // The map has to fit in the buffer before its key is usable, so the call is repeated with a
    // larger buffer until it does.
    do {
      // On a short buffer GetMemoryMap puts the size it needs into MapSize. The extra 4096 bytes
      // give the map room to grow between two calls: a first answer of 5000 leads to a buffer of
      // 9096.
      Map.resize(MapSize + 4096);
      // MapSize is both input and output, so it must state the real capacity again before each
      // call.
      MapSize = Map.size();
      Status = Bs->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &MapKey,
                                &DescriptorSize, &Version);
    } while (Status == EFI_BUFFER_TOO_SMALL);
    // ExitBootServices accepts only the key of the current map, so no boot service may be called
    // between the last GetMemoryMap and this line.
    return EFI_ERROR(Status) ? Status : Bs->ExitBootServices(FirmwareImage, MapKey);
  }

  // Folds data and status into one string, so that a single comparison covers both: a variable
  // holding "r" gives "r", an absent one gives "<Not Found>".
  std::string Value(const std::u16string &Name, EFI_GUID *Guid = &kVendorA) {
    std::string Data;
    EFI_STATUS Status = Get(Name, &Data, nullptr, Guid);
    return Status == EFI_SUCCESS ? Data : "<" + std::string(EfiStatusName(Status)) + ">";
  }

  // Walks the variables from the empty name to the end and returns them in the order the core
  // reports them. Buffer and Guid carry the position: each call reads the previous name from them
  // and writes the next one back.
  std::vector<NAME> Names() {
    std::vector<NAME> Result;
    // One CHAR16 holds just the empty name that starts the walk, so the first variable found
    // already takes the path that grows the buffer.
    std::vector<CHAR16> Buffer(1, 0);
    EFI_GUID Guid = {};
    for (;;) {
      // The call overwrites Size with the length of the name, so it is set from the buffer again
      // on each round.
      UINTN Size = Buffer.size() * sizeof(CHAR16);
      EFI_STATUS Status = Rt->GetNextVariableName(&Size, Buffer.data(), &Guid);
      if (Status == EFI_BUFFER_TOO_SMALL) {
        // Size now holds the bytes needed, for example 12 for "Alpha" with its terminator, which
        // makes 6 CHAR16. resize() keeps the existing contents; the retry depends on that, because
        // the buffer still holds the previous name.
        Buffer.resize(Size / sizeof(CHAR16));
        Status = Rt->GetNextVariableName(&Size, Buffer.data(), &Guid);
      }
      if (Status != EFI_SUCCESS) {
        // The walk may end only with EFI_NOT_FOUND. Another status fails the test, but still
        // returns the names found so far instead of looping.
        EXPECT_EQ(Status, EFI_NOT_FOUND);
        return Result;
      }
      // The name is read up to its terminator, so remains of a longer earlier name further back in
      // the buffer do no harm.
      Result.push_back(NAME{Buffer.data(), Guid});
    }
  }

  // The room left in the storage class these attributes select. EXPECT is used because
  // googletest's ASSERT macros cannot be used in a function that returns a value; a failed query
  // returns 0.
  UINT64 Remaining(UINT32 Attributes) {
    UINT64 Maximum = 0, Left = 0, Largest = 0;
    EXPECT_EQ(Rt->QueryVariableInfo(Attributes, &Maximum, &Left, &Largest), EFI_SUCCESS);
    return Left;
  }
};

// Runs a table of calls against one core. The rows share state: "Existing" is there from the
// start, while "Fresh" must stay absent throughout, since the rows that delete it expect
// EFI_NOT_FOUND.
TEST_F(VariableTest, SetVariableStatuses) {
  ASSERT_EQ(Set(u"Existing", NV | BS, "old"), EFI_SUCCESS);
  CHAR16 Name[] = u"Fresh";
  CHAR16 Empty[] = u"";
  CHAR16 Existing[] = u"Existing";
  // A record name is "HwErrRec" followed by exactly four hexadecimal digits. 00A1 is valid; the
  // three names below break the rule with two digits, with five, and with a G.
  CHAR16 HwErrRec[] = u"HwErrRec00A1";
  CHAR16 HwErrShort[] = u"HwErrRec01";
  CHAR16 HwErrLong[] = u"HwErrRec00012";
  CHAR16 HwErrNotHex[] = u"HwErrRec00G1";
  UINT8 Data[4] = {1, 2, 3, 4};
  // 16383 characters and the terminator already use up the 32 KiB a variable may have.
  std::u16string LongName(16383, u'n');
  // The data alone is 32768 bytes, so together with a name it is above the limit.
  std::vector<UINT8> Huge(32 * 1024);
  // Raw pointers instead of strings, so that a row can pass a null name, GUID or data pointer,
  // which Set() could not do.
  struct CASE {
    const char *Name;
    CHAR16 *Variable;
    EFI_GUID *Guid;
    UINT32 Attributes;
    UINTN Size;
    VOID *Data;
    EFI_STATUS Expected;
  };
  // The rows run from top to bottom. Apart from the two that expect EFI_SUCCESS, they must leave
  // the variables as they were. The first of those two creates "Existing" under kVendorB with
  // attributes that differ from kVendorA's, which shows that the attribute check applies to one
  // name and vendor pair.
  const CASE Cases[] = {
      {"no name", nullptr, &kVendorA, NV | BS, 4, Data, EFI_INVALID_PARAMETER},
      {"no GUID", Name, nullptr, NV | BS, 4, Data, EFI_INVALID_PARAMETER},
      {"empty name", Empty, &kVendorA, NV | BS, 4, Data, EFI_INVALID_PARAMETER},
      {"size without data", Name, &kVendorA, NV | BS, 4, nullptr, EFI_INVALID_PARAMETER},
      {"runtime without boot service access", Name, &kVendorA, NV | RT, 4, Data, EFI_INVALID_PARAMETER},
      {"hardware error record without runtime access", Name, &kVendorA, NV | BS | HR, 4, Data, EFI_INVALID_PARAMETER},
      {"unknown attribute", Name, &kVendorA, BS | 0x100, 4, Data, EFI_INVALID_PARAMETER},
      {"authenticated write (deprecated)", Name, &kVendorA, NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, 4, Data,
       EFI_UNSUPPORTED},
      {"time-based authenticated write", Name, &kVendorA, NV | BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
       4, Data, EFI_SECURITY_VIOLATION},
      {"enhanced authenticated access", Name, &kVendorA, NV | BS | EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS, 4, Data,
       EFI_SECURITY_VIOLATION},
      {"delete of an absent variable (size 0)", Name, &kVendorA, NV | BS, 0, nullptr, EFI_NOT_FOUND},
      {"delete of an absent variable (attributes 0)", Name, &kVendorA, 0, 4, Data, EFI_NOT_FOUND},
      {"append of nothing to an absent variable", Name, &kVendorA, NV | BS | APPEND, 0, nullptr, EFI_NOT_FOUND},
      {"same name, other vendor: a new variable", Existing, &kVendorB, BS, 4, Data, EFI_SUCCESS},
      {"rewrite with other attributes", Existing, &kVendorA, BS, 4, Data, EFI_INVALID_PARAMETER},
      {"delete with other attributes", Existing, &kVendorA, BS | RT, 0, nullptr, EFI_INVALID_PARAMETER},
      {"data above the variable size limit", Name, &kVendorA, BS, Huge.size(), Huge.data(), EFI_INVALID_PARAMETER},
      {"name and data above the limit", LongName.data(), &kVendorA, BS, 4, Data, EFI_INVALID_PARAMETER},
      {"hardware error record of another vendor", HwErrRec, &kVendorB, NV | BS | RT | HR, 4, Data,
       EFI_INVALID_PARAMETER},
      {"hardware error record not named HwErrRec####", Name, &kHwErrVendor, NV | BS | RT | HR, 4, Data,
       EFI_INVALID_PARAMETER},
      {"hardware error record number too short", HwErrShort, &kHwErrVendor, NV | BS | RT | HR, 4, Data,
       EFI_INVALID_PARAMETER},
      {"hardware error record number too long", HwErrLong, &kHwErrVendor, NV | BS | RT | HR, 4, Data,
       EFI_INVALID_PARAMETER},
      {"hardware error record number not hexadecimal", HwErrNotHex, &kHwErrVendor, NV | BS | RT | HR, 4, Data,
       EFI_INVALID_PARAMETER},
      {"hardware error record", HwErrRec, &kHwErrVendor, NV | BS | RT | HR, 4, Data, EFI_SUCCESS},
  };
  for (const CASE &Case : Cases) {
    // Adds the row's name to a failure message; EXPECT then lets the remaining rows run.
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Rt->SetVariable(Case.Variable, Case.Guid, Case.Attributes, Case.Size, Case.Data), Case.Expected);
  }
  // Value() reads kVendorA's variable, so this also shows that the new one of the same name under
  // kVendorB did not touch it.
  EXPECT_EQ(Value(u"Existing"), "old") << "a refused rewrite changes nothing";
  EXPECT_EQ(Value(u"Fresh"), "<Not Found>");
}

// Checks the order in which GetVariable judges its arguments, and what it reports through Size and
// Attributes when it fails.
TEST_F(VariableTest, GetVariableStatuses) {
  ASSERT_EQ(Set(u"Answer", NV | BS | RT, "forty-two"), EFI_SUCCESS);
  CHAR16 Name[] = u"Answer";
  CHAR16 Absent[] = u"Question";
  CHAR16 Empty[] = u"";
  char Buffer[16] = {};
  UINTN Size = sizeof(Buffer);
  UINT32 Attributes = 0;
  EXPECT_EQ(Rt->GetVariable(nullptr, &kVendorA, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetVariable(Name, nullptr, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetVariable(Name, &kVendorA, nullptr, nullptr, Buffer), EFI_INVALID_PARAMETER);
  // Size says 16 bytes, enough for the 9 bytes of data, so the null buffer itself is the error.
  // With a size below 9 the same null buffer gives EFI_BUFFER_TOO_SMALL further down.
  EXPECT_EQ(Rt->GetVariable(Name, &kVendorA, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetVariable(Absent, &kVendorA, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Rt->GetVariable(Name, &kVendorB, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  // An empty name is merely not found here, whereas SetVariable refuses it as an invalid
  // parameter.
  EXPECT_EQ(Rt->GetVariable(Empty, &kVendorA, nullptr, &Size, Buffer), EFI_NOT_FOUND);

  Size = 4;
  EXPECT_EQ(Rt->GetVariable(Name, &kVendorA, &Attributes, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 9u);
  // The attributes are reported even though the data did not fit.
  EXPECT_EQ(Attributes, NV | BS | RT);
  // Buffer was zeroed at the start, so a partial copy would show up as an 'f' here.
  EXPECT_EQ(Buffer[0], 0) << "nothing is written into a buffer that is too small";
  Size = 0;
  EXPECT_EQ(Rt->GetVariable(Name, &kVendorA, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 9u);
  // Without a buffer a size that is too small is still just too small, and an absent variable still absent.
  Size = 4;
  EXPECT_EQ(Rt->GetVariable(Name, &kVendorA, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 9u);
  Size = sizeof(Buffer);
  // The lookup comes before the judgement of the buffer: the size is large enough and the buffer
  // null, yet the answer is that the variable is absent.
  EXPECT_EQ(Rt->GetVariable(Absent, &kVendorA, nullptr, &Size, nullptr), EFI_NOT_FOUND);
  Size = sizeof(Buffer);
  // Cleared so that the check below cannot pass on the value left by the earlier call.
  Attributes = 0;
  EXPECT_EQ(Rt->GetVariable(Name, &kVendorA, &Attributes, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer, Size), "forty-two");
  EXPECT_EQ(Attributes, NV | BS | RT);
}

// Steps through two variables by hand, with bad arguments in between, which must not move the
// position.
TEST_F(VariableTest, GetNextVariableNameStatuses) {
  ASSERT_EQ(Set(u"Long name of the first", BS, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"B", BS, "2"), EFI_SUCCESS);
  CHAR16 Buffer[64] = {};
  EFI_GUID Guid = {};
  UINTN Size = sizeof(Buffer);
  EXPECT_EQ(Rt->GetNextVariableName(nullptr, Buffer, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetNextVariableName(&Size, nullptr, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Buffer, nullptr), EFI_INVALID_PARAMETER);

  // Four bytes still hold the terminated empty name, so the input is valid and only the output
  // does not fit.
  Size = 4;
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Buffer, &Guid), EFI_BUFFER_TOO_SMALL);
  // The size needed counts the terminator: 23 CHAR16, or 46 bytes.
  EXPECT_EQ(Size, sizeof(u"Long name of the first"));
  Size = sizeof(Buffer);
  ASSERT_EQ(Rt->GetNextVariableName(&Size, Buffer, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"Long name of the first");
  EXPECT_EQ(Size, sizeof(u"Long name of the first"));
  EXPECT_EQ(Guid, kVendorA);

  // The name given back must be terminated within the size given.
  UINTN Short = 6;
  // Six bytes cover just "Lon" of the name in Buffer, with no terminator among them.
  EXPECT_EQ(Rt->GetNextVariableName(&Short, Buffer, &Guid), EFI_INVALID_PARAMETER);
  // The name in Buffer exists, but not under this vendor. The position is looked up by the pair,
  // and one that does not exist is an error, not the end of the list.
  EFI_GUID Other = kVendorB;
  Size = sizeof(Buffer);
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Buffer, &Other), EFI_INVALID_PARAMETER) << "no such variable";
  CHAR16 Unknown[64] = u"Nobody";
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Unknown, &Guid), EFI_INVALID_PARAMETER);

  // Continues from the first name. This works only because the refused calls left Buffer, Guid and
  // Size usable.
  ASSERT_EQ(Rt->GetNextVariableName(&Size, Buffer, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"B");
  // The last call reduced Size to the 4 bytes of "B", so it is set back before the step past the
  // end.
  Size = sizeof(Buffer);
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Buffer, &Guid), EFI_NOT_FOUND);
}

// One variable goes through its whole life, each step starting from the state the previous one
// left. Size 0 deletes in a plain write but changes nothing in an append, and attributes 0 delete
// even when data is given.
TEST_F(VariableTest, AppendAndDelete) {
  ASSERT_EQ(Set(u"Log", NV | BS, "abc"), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Log", NV | BS | APPEND, "def"), EFI_SUCCESS);
  EXPECT_EQ(Value(u"Log"), "abcdef");
  EXPECT_EQ(Set(u"Log", NV | BS | APPEND, ""), EFI_SUCCESS) << "appending nothing keeps the variable";
  EXPECT_EQ(Value(u"Log"), "abcdef");
  EXPECT_EQ(Set(u"Log", NV | BS, "xyz"), EFI_SUCCESS);
  EXPECT_EQ(Value(u"Log"), "xyz");
  EXPECT_EQ(Set(u"Log", NV | BS, ""), EFI_SUCCESS);
  EXPECT_EQ(Value(u"Log"), "<Not Found>");
  EXPECT_EQ(Set(u"Log", NV | BS | APPEND, "new"), EFI_SUCCESS) << "append creates a variable";
  EXPECT_EQ(Value(u"Log"), "new");
  EXPECT_EQ(Set(u"Log", 0, "ignored"), EFI_SUCCESS) << "attributes 0 delete whatever the size";
  EXPECT_EQ(Value(u"Log"), "<Not Found>");
  // Deleted variables leave no entry behind in the enumeration.
  EXPECT_EQ(Names(), std::vector<NAME>{});
}

// The order is that of creation, across volatile and non-volatile variables and across vendors.
TEST_F(VariableTest, EnumerationKeepsCreationOrder) {
  ASSERT_EQ(Set(u"Zeta", BS, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Alpha", NV | BS, "2"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Zeta", BS, "3", &kVendorB), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Mid", NV | BS | RT, "4"), EFI_SUCCESS);
  std::vector<NAME> Order = {{u"Zeta", kVendorA}, {u"Alpha", kVendorA}, {u"Zeta", kVendorB}, {u"Mid", kVendorA}};
  EXPECT_EQ(Names(), Order);
  // Updates keep a variable's place; a deleted one comes back at the end.
  ASSERT_EQ(Set(u"Alpha", NV | BS, "changed"), EFI_SUCCESS);
  // Goes to kVendorA's "Zeta", the default vendor; the one of kVendorB is a separate variable and
  // keeps its own place.
  ASSERT_EQ(Set(u"Zeta", BS | APPEND, "more"), EFI_SUCCESS);
  EXPECT_EQ(Names(), Order);
  ASSERT_EQ(Set(u"Zeta", 0, ""), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Zeta", BS, "again"), EFI_SUCCESS);
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(Names(),
            (std::vector<NAME>{{u"Alpha", kVendorA}, {u"Zeta", kVendorB}, {u"Mid", kVendorA}, {u"Zeta", kVendorA}}));
}

// First the attribute combinations the query accepts, then a volatile store filled to its limit.
TEST_F(VariableTest, QueryVariableInfoAndStorageLimits) {
  UINT64 Maximum = 0, Left = 0, Largest = 0;
  struct CASE {
    UINT32 Attributes;
    EFI_STATUS Expected;
  };
  // Attributes need boot service access, a hardware error record needs runtime access as well, and
  // APPEND selects no storage. Time-based authentication is EFI_UNSUPPORTED here, while
  // SetVariable answers it with EFI_SECURITY_VIOLATION.
  const CASE Cases[] = {
      {0, EFI_INVALID_PARAMETER},
      {NV, EFI_INVALID_PARAMETER},
      {NV | RT, EFI_INVALID_PARAMETER},
      {BS | APPEND, EFI_INVALID_PARAMETER},
      {NV | BS | HR, EFI_INVALID_PARAMETER},
      {NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED},
      {NV | BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED},
      {BS, EFI_SUCCESS},
      {NV | BS | RT | HR, EFI_SUCCESS},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Attributes);
    EXPECT_EQ(Rt->QueryVariableInfo(Case.Attributes, &Maximum, &Left, &Largest), Case.Expected);
  }
  EXPECT_EQ(Rt->QueryVariableInfo(BS, nullptr, &Left, &Largest), EFI_INVALID_PARAMETER);

  // Volatile storage fills up; the variable that does not fit is not created, and the others stay usable.
  ASSERT_EQ(Rt->QueryVariableInfo(BS, &Maximum, &Left, &Largest), EFI_SUCCESS);
  // Holds only while no volatile variable exists, so nothing volatile may be set before this
  // point.
  EXPECT_EQ(Left, Maximum);
  UINT64 NvBefore = Remaining(NV | BS);
  // Largest has to cover the name as well as the data, so 64 bytes are left for it; "FillA" with
  // its terminator takes 12.
  std::string Chunk(Largest - 64, 'x');
  UINTN Created = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  // The bound ends the loop if the storage never fills up. Status is then still EFI_SUCCESS and
  // the check after the loop fails.
  while (Status == EFI_SUCCESS && Created < 64) {
    // One variable per round: FillA, FillB and so on. Created grows only on success, so it also
    // equals the number of variables that must be listed afterwards.
    Status = Set(u"Fill" + std::u16string(1, static_cast<char16_t>(u'A' + Created)), BS, Chunk);
    Created += Status == EFI_SUCCESS ? 1 : 0;
  }
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_GT(Created, 0u);
  EXPECT_EQ(Names().size(), Created);
  EXPECT_LT(Remaining(BS), Chunk.size());
  EXPECT_EQ(Remaining(NV | BS), NvBefore) << "each storage class has its own room";
  EXPECT_EQ(Set(u"FillA", BS, "small"), EFI_SUCCESS) << "a rewrite counts the room it gives back";
  // Old and new data together exceed what one variable may hold, which is EFI_INVALID_PARAMETER
  // and not a lack of room. The check after it needs FillB to exist, so at least two chunks must
  // have fitted.
  EXPECT_EQ(Set(u"FillB", BS | APPEND, std::string(Largest, 'y')), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Value(u"FillB").size(), Chunk.size());
}

// Covers what must reach the store: a new variable, an append, a deletion and a hardware error
// record. "Lost" is volatile and must not come back.
TEST_F(VariableTest, NonVolatileVariablesSurviveARestart) {
  ASSERT_EQ(Set(u"Kept", NV | BS, "persisted"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Lost", BS | RT, "volatile"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Gone", NV | BS, "deleted later"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"HwErrRec0001", NV | BS | RT | HR, "hw", &kHwErrVendor), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Kept", NV | BS | APPEND, "+more"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Gone", 0, ""), EFI_SUCCESS);
  Restart();
  // A good store loads without a line in the log.
  EXPECT_TRUE(LogLines().empty());
  UINT32 Attributes = 0;
  std::string Data;
  EXPECT_EQ(Get(u"Kept", &Data, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(Data, "persisted+more");
  EXPECT_EQ(Attributes, NV | BS);
  EXPECT_EQ(Get(u"HwErrRec0001", &Data, &Attributes, &kHwErrVendor), EFI_SUCCESS);
  EXPECT_EQ(Attributes, NV | BS | RT | HR);
  // The order of creation survives the restart too.
  EXPECT_EQ(Names(), (std::vector<NAME>{{u"Kept", kVendorA}, {u"HwErrRec0001", kHwErrVendor}}));
}

// With store writes made to fail, a create, a rewrite, an append and a delete must each report
// EFI_DEVICE_ERROR and leave the variables in memory as they were.
TEST_F(VariableTest, AFailedStoreWriteUndoesTheChange) {
  ASSERT_EQ(Set(u"Stable", NV | BS, "before"), EFI_SUCCESS);
  HostedFailVariableWrites(TRUE);
  EXPECT_EQ(Set(u"New", NV | BS, "never"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"Stable", NV | BS, "after"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"Stable", NV | BS | APPEND, "+"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"Stable", 0, ""), EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"Volatile", BS, "fine"), EFI_SUCCESS) << "volatile variables need no store";
  EXPECT_EQ(Value(u"New"), "<Not Found>");
  EXPECT_EQ(Value(u"Stable"), "before");
  // "Stable" is still first, so the undone delete kept its place, and the refused "New" is not
  // listed.
  EXPECT_EQ(Names(), (std::vector<NAME>{{u"Stable", kVendorA}, {u"Volatile", kVendorA}}));
  // Switched back before the test ends, so that nothing later runs with failing writes.
  HostedFailVariableWrites(FALSE);
  ClearLog();
}

// After the exit, variables without runtime access behave as if they did not exist: they are not
// read, listed or deleted, and no new ones can be created.
TEST_F(VariableTest, AfterExitBootServicesOnlyRuntimeVariablesExist) {
  ASSERT_EQ(Set(u"BootOnly", NV | BS, "b"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Runtime", NV | BS | RT, "r"), EFI_SUCCESS);
  ASSERT_EQ(ExitBootServices(), EFI_SUCCESS);

  EXPECT_EQ(Value(u"BootOnly"), "<Not Found>");
  EXPECT_EQ(Value(u"Runtime"), "r");
  EXPECT_EQ(Names(), (std::vector<NAME>{{u"Runtime", kVendorA}}));
  EXPECT_EQ(Set(u"Later", NV | BS, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"BootOnly", 0, ""), EFI_NOT_FOUND) << "invisible variables cannot be deleted either";
  EXPECT_EQ(Set(u"Later", NV | BS | RT, "x"), EFI_SUCCESS);
  UINT64 Maximum = 0, Left = 0, Largest = 0;
  // Without runtime access the attributes are no longer valid for a query either.
  EXPECT_EQ(Rt->QueryVariableInfo(NV | BS, &Maximum, &Left, &Largest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->QueryVariableInfo(NV | BS | RT, &Maximum, &Left, &Largest), EFI_SUCCESS);
}

// A volatile variable with runtime access stays readable after the exit but can no longer be
// changed.
TEST_F(VariableTest, AfterExitBootServicesVolatileVariablesAreReadOnly) {
  ASSERT_EQ(Set(u"Volatile", BS | RT, "v"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Lasting", NV | BS | RT, "l"), EFI_SUCCESS);
  ASSERT_EQ(ExitBootServices(), EFI_SUCCESS);

  struct CASE {
    const char *Name;
    // Strings instead of raw pointers, since these rows go through Set(), which turns empty data
    // into size 0 and a null pointer.
    std::u16string Variable;
    UINT32 Attributes;
    std::string Data;
    EFI_STATUS Expected;
  };
  // An existing volatile variable answers EFI_WRITE_PROTECTED however it is changed, while
  // creating one is an invalid parameter.
  const CASE Cases[] = {
      {"rewrite of a volatile variable", u"Volatile", BS | RT, "w", EFI_WRITE_PROTECTED},
      {"append to a volatile variable", u"Volatile", BS | RT | APPEND, "w", EFI_WRITE_PROTECTED},
      {"delete of a volatile variable (size 0)", u"Volatile", BS | RT, "", EFI_WRITE_PROTECTED},
      {"delete of a volatile variable (attributes 0)", u"Volatile", 0, "", EFI_WRITE_PROTECTED},
      {"a new volatile variable", u"Fresh", BS | RT, "f", EFI_INVALID_PARAMETER},
      {"a non-volatile one is still writable", u"Lasting", NV | BS | RT, "m", EFI_SUCCESS},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Set(Case.Variable, Case.Attributes, Case.Data), Case.Expected);
  }
  EXPECT_EQ(Value(u"Volatile"), "v");
  EXPECT_EQ(Value(u"Fresh"), "<Not Found>");
  EXPECT_EQ(Value(u"Lasting"), "m");
}

//
// The store file.
//
class VariableFileTest : public VariableTest {
protected:
  // Gives each test its own directory and store path. The option is set in the constructor, which
  // googletest runs before SetUp().
  VariableFileTest() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char Template[] = "/tmp/core-variables-XXXXXX";
    Directory = mkdtemp(Template);
    File = Directory + "/vars";
    Options.VariableFile = File;
  }
  ~VariableFileTest() override {
    // rmdir removes only an empty directory, so both possible files go first. Removing one that
    // does not exist just fails.
    std::remove(File.c_str());
    std::remove((File + ".tmp").c_str());
    rmdir(Directory.c_str());
  }

  // Returns the raw bytes; a file that cannot be opened gives an empty string.
  static std::string Read(const std::string &Path) {
    std::ifstream Stream(Path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
  }
  static void Write(const std::string &Path, const std::string &Bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before a following Restart() reads it.
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << Bytes;
  }
  static bool Exists(const std::string &Path) { return access(Path.c_str(), F_OK) == 0; }

  std::string Directory;
  std::string File;
};

// Follows the store file through a first write, a volatile change, a leftover temporary file and a
// second write.
TEST_F(VariableFileTest, TheFileIsReplacedWholeAndALeftoverTempFileIsIgnored) {
  // Starting without a store does not create one; the first non-volatile change does.
  EXPECT_FALSE(Exists(File));
  ASSERT_EQ(Set(u"Boot0001", NV | BS | RT, "first"), EFI_SUCCESS);
  EXPECT_TRUE(Exists(File));
  EXPECT_FALSE(Exists(File + ".tmp")) << "the temporary file is renamed over the store";
  std::string Written = Read(File);
  EXPECT_EQ(Written.compare(0, 4, "FWVS"), 0);
  ASSERT_EQ(Set(u"Volatile", BS, "not in the file"), EFI_SUCCESS);
  EXPECT_EQ(Read(File), Written) << "a volatile change does not rewrite the store";

  // A write interrupted before its rename leaves FILE.tmp behind; the store is still FILE.
  Write(File + ".tmp", "half-written garbage");
  Restart();
  EXPECT_EQ(Value(u"Boot0001"), "first");
  EXPECT_EQ(LogCount("variable store damaged"), 0u);
  // The next store write goes through the same temporary name and renames it, so the leftover
  // disappears.
  ASSERT_EQ(Set(u"Boot0002", NV | BS | RT, "second"), EFI_SUCCESS);
  EXPECT_FALSE(Exists(File + ".tmp"));
  Restart();
  EXPECT_EQ(Names(), (std::vector<NAME>{{u"Boot0001", kVendorA}, {u"Boot0002", kVendorA}}));
}

// Builds damaged variants of a good store and starts the core on each of them. The patches rely on
// the file layout: a 32-byte header with the magic at offset 0 and the CRC at offset 12, then the
// body the CRC covers.
TEST_F(VariableFileTest, ADamagedStoreIsReportedAndIgnoredWhole) {
  ASSERT_EQ(Set(u"One", NV | BS, "1111"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Two", NV | BS, "2222"), EFI_SUCCESS);
  const std::string Good = Read(File);
  // More than the header, so there is a body to damage.
  ASSERT_GT(Good.size(), 32u);
  // A body changed in place, with the CRC made right for it.
  auto Patched = [](std::string Blob, size_t Offset, const std::string &Bytes) {
    // As many bytes are replaced as are put in, so the length of the blob stays right.
    Blob.replace(Offset, Bytes.size(), Bytes);
    // With a matching CRC the core cannot reject the blob on its checksum, and the check of the
    // record itself is what gets tested.
    UINT32 Crc = CalculateCrc32(Blob.data() + 32, Blob.size() - 32);
    std::memcpy(Blob.data() + 12, &Crc, sizeof(Crc));
    return Blob;
  };
  struct CASE {
    const char *Name;
    std::string Bytes;
  };
  std::string BadCrc = Good;
  // One flipped bit in the last byte, with the CRC left as it was.
  BadCrc.back() ^= 0x01;
  std::string WrongMagic = Good;
  WrongMagic[0] = 'X';
  std::string Extended = Good + "!";
  // A record that claims more than the body holds.
  std::string Overrun = Patched(Good, 32 + 20, std::string(1, '\x7F'));
  // A hardware error record is only ever stored under its vendor and a HwErrRec#### name.
  ASSERT_EQ(Set(u"HwErrRec0001", NV | BS | RT | HR, "err", &kHwErrVendor), EFI_SUCCESS);
  // Taken while the record exists; the deletion after it does not matter to this copy.
  const std::string WithRecord = Read(File);
  ASSERT_EQ(Set(u"HwErrRec0001", 0, "", &kHwErrVendor), EFI_SUCCESS);
  // The name starts 32 bytes into its record, so going back 32 from the match gives the start of
  // the record. The explicit length is needed because the UCS-2 text contains zero bytes.
  const size_t RecordAt = WithRecord.find(std::string("H\0w\0E\0r\0r\0R\0e\0c\0", 16)) - 32;
  // A failed search returns npos, which stays a huge number after subtracting 32 and is caught
  // here.
  ASSERT_LT(RecordAt, WithRecord.size());
  std::string OtherVendor(reinterpret_cast<const char *>(&kVendorB), sizeof(EFI_GUID));
  // In the misnamed record, offset 32 + 16 is the ninth character, so "HwErrRec0001" becomes
  // "HwErrRecX001". The vendor GUID sits at the very start of the record.
  const CASE Cases[] = {
      {"bad CRC", BadCrc},
      {"truncated", Good.substr(0, Good.size() - 3)},
      {"truncated header", Good.substr(0, 20)},
      {"wrong magic", WrongMagic},
      {"extended", Extended},
      {"record overrun", Overrun},
      {"hardware error record misnamed", Patched(WithRecord, RecordAt + 32 + 16, std::string("X\0", 2))},
      {"hardware error record of another vendor", Patched(WithRecord, RecordAt, OtherVendor)},
  };
  for (const CASE &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The file is replaced while the old core is still running; the restart then makes the new
    // core read it. The log is cleared in between, so the count below belongs to this row alone.
    Write(File, Case.Bytes);
    ClearLog();
    Restart();
    EXPECT_EQ(LogCount("variable store damaged"), 1u);
    EXPECT_EQ(Names(), std::vector<NAME>{}) << "nothing of a damaged store is used";
    EXPECT_EQ(Read(File), Case.Bytes) << "reading never repairs the file behind the firmware's back";
  }
  // The next change writes a good store again.
  ClearLog();
  ASSERT_EQ(Set(u"Three", NV | BS, "3"), EFI_SUCCESS);
  Restart();
  EXPECT_EQ(LogCount("variable store damaged"), 0u);
  // Only the new variable is there: the write started from the empty state and took over nothing
  // from the damaged file.
  EXPECT_EQ(Names(), (std::vector<NAME>{{u"Three", kVendorA}}));
}

} // namespace
