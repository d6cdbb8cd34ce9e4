// The browser tests' kit (see BrowserTestKit.h).
#include "BrowserTestKit.h"

#include <HostedBoard.h>
#include <HostedConsole.h>

#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/HiiDatabase.h>

#include <cstdio>
#include <cstring>

namespace BrowserTest {

namespace {

// Appends Value in little-endian order, so 0x1234 with width 2 gives 34 12. Higher bytes that do
// not fit in Width are dropped. Past eight bytes it appends zeros, which also avoids shifting a
// 64-bit value by 64 or more; callers use that to write long zero fields.
void Put(BYTES &Bytes, UINT64 Value, UINTN Width) {
  for (UINTN Index = 0; Index < Width; Index++) {
    Bytes.push_back(Index < 8 ? static_cast<UINT8>(Value >> (8 * Index)) : 0);
  }
}

// Copies the GUID as it lies in memory, which is the form the packages hold.
void PutGuid(BYTES &Bytes, const EFI_GUID &Guid) {
  const UINT8 *Raw = reinterpret_cast<const UINT8 *>(&Guid);
  Bytes.insert(Bytes.end(), Raw, Raw + sizeof(Guid));
}

// The 11 bytes that open each question opcode here: prompt, help, question id, variable store,
// offset in the store, and flags.
BYTES QuestionHeader(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT16 VarStore, UINT16 Offset, UINT8 Flags) {
  BYTES Bytes;
  Put(Bytes, Prompt, 2);
  Put(Bytes, Help, 2);
  Put(Bytes, Question, 2);
  Put(Bytes, VarStore, 2);
  Put(Bytes, Offset, 2);
  Put(Bytes, Flags, 1);
  return Bytes;
}

// The size code in the flags of numeric and one-of questions: 1, 2, 4 and 8 bytes become 0, 1, 2
// and 3. Another width also gives 3, so callers must pass one of these four.
UINT8 SizeFlag(UINT8 Width) { return Width == 1 ? 0 : Width == 2 ? 1 : Width == 4 ? 2 : 3; }

std::string Hex(const UINT8 *Bytes, UINTN Size) {
  std::string Text;
  char Digits[3];
  for (UINTN Index = 0; Index < Size; Index++) {
    std::snprintf(Digits, sizeof(Digits), "%02x", Bytes[Index]);
    Text += Digits;
  }
  return Text;
}

} // namespace

// Builds one opcode: the opcode byte, a length byte and the body. The length counts its own two
// header bytes and shares its byte with the scope bit 0x80, so an empty body with a scope gives
// 0x82. A body may have at most 125 bytes, or the length would run into that bit. An opcode with
// Scope set needs a matching End() after its contents.
BYTES Op(UINT8 OpCode, bool Scope, const BYTES &Body) {
  BYTES Bytes = {OpCode, static_cast<UINT8>((Body.size() + 2) | (Scope ? 0x80 : 0))};
  Bytes.insert(Bytes.end(), Body.begin(), Body.end());
  return Bytes;
}

BYTES End() { return Op(EFI_IFR_END_OP, false); }

// Joins two pieces of bytecode. First is taken by value, so chains of + can build a whole form as
// one expression without changing the pieces.
BYTES operator+(BYTES First, const BYTES &Second) {
  First.insert(First.end(), Second.begin(), Second.end());
  return First;
}

// Wraps the forms in a form set scope. The number of class GUIDs goes into the flags byte in front
// of them, which is how a reader knows how many follow.
BYTES FormSet(const EFI_GUID &Guid, UINT16 Title, UINT16 Help, const BYTES &Inner,
              const std::vector<EFI_GUID> &Classes) {
  BYTES Body;
  PutGuid(Body, Guid);
  Put(Body, Title, 2);
  Put(Body, Help, 2);
  Put(Body, Classes.size(), 1);
  for (const EFI_GUID &Class : Classes) {
    PutGuid(Body, Class);
  }
  return Op(EFI_IFR_FORM_SET_OP, true, Body) + Inner + End();
}

BYTES Form(UINT16 FormId, UINT16 Title, const BYTES &Inner) {
  BYTES Body;
  Put(Body, FormId, 2);
  Put(Body, Title, 2);
  return Op(EFI_IFR_FORM_OP, true, Body) + Inner + End();
}

// The GUID comes before the id here, while VarstoreEfi() writes the id first. The name is stored
// as single bytes with a terminator inside the opcode, so its length counts towards the 125 bytes
// Op() can hold.
BYTES Varstore(UINT16 Id, const EFI_GUID &Guid, UINT16 Size, const std::string &Name) {
  BYTES Body;
  PutGuid(Body, Guid);
  Put(Body, Id, 2);
  Put(Body, Size, 2);
  Body.insert(Body.end(), Name.begin(), Name.end());
  Body.push_back(0);
  return Op(EFI_IFR_VARSTORE_OP, false, Body);
}

// Like Varstore(), but with the variable's attributes, and with the id in front of the GUID.
BYTES VarstoreEfi(UINT16 Id, const EFI_GUID &Guid, UINT32 Attributes, UINT16 Size, const std::string &Name) {
  BYTES Body;
  Put(Body, Id, 2);
  PutGuid(Body, Guid);
  Put(Body, Attributes, 4);
  Put(Body, Size, 2);
  Body.insert(Body.end(), Name.begin(), Name.end());
  Body.push_back(0);
  return Op(EFI_IFR_VARSTORE_EFI_OP, false, Body);
}

// Help and flags are zero, and no scope is opened, so statements that follow do not belong to the
// subtitle.
BYTES Subtitle(UINT16 Prompt) {
  BYTES Body;
  Put(Body, Prompt, 2);
  Put(Body, 0, 2);
  Put(Body, 0, 1);
  return Op(EFI_IFR_SUBTITLE_OP, false, Body);
}

BYTES Text(UINT16 Prompt, UINT16 Help, UINT16 TextTwo) {
  BYTES Body;
  Put(Body, Prompt, 2);
  Put(Body, Help, 2);
  Put(Body, TextTwo, 2);
  return Op(EFI_IFR_TEXT_OP, false, Body);
}

// Opens a scope only if there is something to put in it, such as a Default(); otherwise the opcode
// stands alone and needs no End().
BYTES Checkbox(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT16 VarStore, UINT16 Offset, UINT8 QuestionFlags,
               UINT8 Flags, const BYTES &Inner) {
  BYTES Body = QuestionHeader(Prompt, Help, Question, VarStore, Offset, QuestionFlags);
  Body.push_back(Flags);
  return Inner.empty() ? Op(EFI_IFR_CHECKBOX_OP, false, Body) : Op(EFI_IFR_CHECKBOX_OP, true, Body) + Inner + End();
}

// Minimum, maximum and step are each written in the question's own width. With Width 2 they take 6
// bytes and the body has 18. Display shares the flags byte with the size code.
BYTES Numeric(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT16 VarStore, UINT16 Offset, UINT8 QuestionFlags,
              UINT8 Width, UINT64 Minimum, UINT64 Maximum, UINT64 Step, UINT8 Display) {
  BYTES Body = QuestionHeader(Prompt, Help, Question, VarStore, Offset, QuestionFlags);
  Body.push_back(static_cast<UINT8>(SizeFlag(Width) | Display));
  Put(Body, Minimum, Width);
  Put(Body, Maximum, Width);
  Put(Body, Step, Width);
  return Op(EFI_IFR_NUMERIC_OP, false, Body);
}

BYTES OneOf(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT16 VarStore, UINT16 Offset, UINT8 QuestionFlags,
            UINT8 Width, const BYTES &Options) {
  BYTES Body = QuestionHeader(Prompt, Help, Question, VarStore, Offset, QuestionFlags);
  Body.push_back(SizeFlag(Width));
  // Minimum, maximum and step are present but zero. For width 8 this is 24 bytes, which relies on
  // Put() appending zeros past the eighth.
  Put(Body, 0, 3 * Width);
  return Op(EFI_IFR_ONE_OF_OP, true, Body) + Options + End();
}

// The value takes the number of bytes its type calls for; types other than the 16, 32 and 64-bit
// numbers are written as one byte.
BYTES Option(UINT16 Text, UINT8 Flags, UINT8 Type, UINT64 Value) {
  BYTES Body;
  Put(Body, Text, 2);
  Body.push_back(Flags);
  Body.push_back(Type);
  Put(Body, Value, Type == EFI_IFR_TYPE_NUM_SIZE_16 ? 2 : Type == EFI_IFR_TYPE_NUM_SIZE_32 ? 4
                   : Type == EFI_IFR_TYPE_NUM_SIZE_64 ? 8 : 1);
  return Op(EFI_IFR_ONE_OF_OPTION_OP, false, Body);
}

// Sizes are one byte each here, whereas Password() writes two, and a zero flags byte ends the
// body.
BYTES String(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT16 VarStore, UINT16 Offset, UINT8 QuestionFlags,
             UINT8 MinSize, UINT8 MaxSize) {
  BYTES Body = QuestionHeader(Prompt, Help, Question, VarStore, Offset, QuestionFlags);
  Body.push_back(MinSize);
  Body.push_back(MaxSize);
  Body.push_back(0);
  return Op(EFI_IFR_STRING_OP, false, Body);
}

BYTES Password(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT16 VarStore, UINT16 Offset, UINT8 QuestionFlags,
               UINT16 MinSize, UINT16 MaxSize) {
  BYTES Body = QuestionHeader(Prompt, Help, Question, VarStore, Offset, QuestionFlags);
  Put(Body, MinSize, 2);
  Put(Body, MaxSize, 2);
  return Op(EFI_IFR_PASSWORD_OP, false, Body);
}

// An action stores no value, so its variable store and offset are zero.
BYTES Action(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT8 QuestionFlags, UINT16 Config) {
  BYTES Body = QuestionHeader(Prompt, Help, Question, 0, 0, QuestionFlags);
  Put(Body, Config, 2);
  return Op(EFI_IFR_ACTION_OP, false, Body);
}

BYTES Ref(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT16 FormId, UINT8 QuestionFlags) {
  BYTES Body = QuestionHeader(Prompt, Help, Question, 0, 0, QuestionFlags);
  Put(Body, FormId, 2);
  return Op(EFI_IFR_REF_OP, false, Body);
}

// DefaultId is the last parameter but the first field written. The opcode belongs inside the scope
// of the question it applies to.
BYTES Default(UINT8 Type, UINT64 Value, UINT16 DefaultId) {
  BYTES Body;
  Put(Body, DefaultId, 2);
  Body.push_back(Type);
  Put(Body, Value, Type == EFI_IFR_TYPE_NUM_SIZE_16 ? 2 : Type == EFI_IFR_TYPE_NUM_SIZE_32 ? 4
                   : Type == EFI_IFR_TYPE_NUM_SIZE_64 ? 8 : 1);
  return Op(EFI_IFR_DEFAULT_OP, false, Body);
}

// The condition must come first inside the scope, followed by the statements it governs. The End()
// here closes the condition's own scope, so Inner has to be balanced already. GrayOutIf() and
// DisableIf() are built the same way.
BYTES SuppressIf(const BYTES &Expression, const BYTES &Inner) {
  return Op(EFI_IFR_SUPPRESS_IF_OP, true) + Expression + Inner + End();
}
BYTES GrayOutIf(const BYTES &Expression, const BYTES &Inner) {
  return Op(EFI_IFR_GRAY_OUT_IF_OP, true) + Expression + Inner + End();
}
BYTES DisableIf(const BYTES &Expression, const BYTES &Inner) {
  return Op(EFI_IFR_DISABLE_IF_OP, true) + Expression + Inner + End();
}

BYTES EqIdVal(UINT16 Question, UINT16 Value) {
  BYTES Body;
  Put(Body, Question, 2);
  Put(Body, Value, 2);
  return Op(EFI_IFR_EQ_ID_VAL_OP, false, Body);
}

BYTES EqIdId(UINT16 First, UINT16 Second) {
  BYTES Body;
  Put(Body, First, 2);
  Put(Body, Second, 2);
  return Op(EFI_IFR_EQ_ID_ID_OP, false, Body);
}

// The count goes before the values. With two bytes per value, at most 60 fit into one opcode.
BYTES EqIdValList(UINT16 Question, const std::vector<UINT16> &Values) {
  BYTES Body;
  Put(Body, Question, 2);
  Put(Body, Values.size(), 2);
  for (UINT16 Value : Values) {
    Put(Body, Value, 2);
  }
  return Op(EFI_IFR_EQ_ID_VAL_LIST_OP, false, Body);
}

BYTES QuestionRef(UINT16 Question) {
  BYTES Body;
  Put(Body, Question, 2);
  return Op(EFI_IFR_QUESTION_REF1_OP, false, Body);
}

// The opcode itself tells a reader how wide the operand is, so Width has to be 1, 2, 4 or 8.
BYTES Uint(UINT8 Width, UINT64 Value) {
  BYTES Body;
  Put(Body, Value, Width);
  UINT8 OpCode = Width == 1 ? EFI_IFR_UINT8_OP : Width == 2 ? EFI_IFR_UINT16_OP : Width == 4 ? EFI_IFR_UINT32_OP
                                                                                             : EFI_IFR_UINT64_OP;
  return Op(OpCode, false, Body);
}

BYTES True() { return Op(EFI_IFR_TRUE_OP, false); }
BYTES False() { return Op(EFI_IFR_FALSE_OP, false); }
// Expressions are in postfix order: operands come first, then the operator. Comparing a question
// with 3 is QuestionRef(Id) + Uint(2, 3) + Equal(), and a Not() may follow to invert the result.
BYTES Not() { return Op(EFI_IFR_NOT_OP, false); }
BYTES And() { return Op(EFI_IFR_AND_OP, false); }
BYTES Or() { return Op(EFI_IFR_OR_OP, false); }
BYTES Equal() { return Op(EFI_IFR_EQUAL_OP, false); }
BYTES NotEqual() { return Op(EFI_IFR_NOT_EQUAL_OP, false); }

// Returns the id of the new string. Ids start at 1, since the size is taken after the push, and 0
// stays free to mean no string.
UINT16 STRINGS::Add(const std::u16string &Text) {
  Texts.push_back(Text);
  return static_cast<UINT16>(Texts.size());
}

// Writes the strings in the order they were added. The blocks carry no ids, a reader counts them
// from 1, and so they match what Add() returned. Strings added after this call are not in the
// package.
BYTES StringPackage(const STRINGS &Strings, const std::string &Language) {
  BYTES Body;
  // The header runs up to and including the terminator of the language. With the fixed part at 46
  // bytes, "en-US" gives 52.
  UINT32 HeaderSize = static_cast<UINT32>(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + Language.size() + 1);
  Put(Body, HeaderSize, 4);
  // The same number again as the offset of the string blocks, because they follow the header
  // directly.
  Put(Body, HeaderSize, 4);
  Put(Body, 0, 32);
  Put(Body, 0, 2);
  Body.insert(Body.end(), Language.begin(), Language.end());
  Body.push_back(0);
  for (const std::u16string &Text : Strings.Texts) {
    Body.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (CHAR16 Char : Text) {
      Put(Body, Char, 2);
    }
    Put(Body, 0, 2);
  }
  Body.push_back(EFI_HII_SIBT_END);
  BYTES Package;
  // The package header packs the length into the low 24 bits and the type into the top 8. The
  // length includes these 4 bytes, hence the + 4.
  Put(Package, (Body.size() + 4) | (static_cast<UINT32>(EFI_HII_PACKAGE_STRINGS) << 24), 4);
  return Package + Body;
}

BYTES FormPackage(const BYTES &Ifr) {
  BYTES Package;
  Put(Package, (Ifr.size() + 4) | (static_cast<UINT32>(EFI_HII_PACKAGE_FORMS) << 24), 4);
  return Package + Ifr;
}

// Joins the packages behind a list header and closes them with an end package, which is a bare
// header of length 4.
BYTES PackageList(const EFI_GUID &Guid, const std::vector<BYTES> &Packages) {
  BYTES Body;
  for (const BYTES &Package : Packages) {
    Body = Body + Package;
  }
  Put(Body, 4 | (static_cast<UINT32>(EFI_HII_PACKAGE_END) << 24), 4);
  BYTES List;
  PutGuid(List, Guid);
  // The total length includes the 20 bytes of the list header: 16 for the GUID and 4 for this
  // field.
  Put(List, Body.size() + 20, 4);
  return List + Body;
}

//
// The routing, watched.
//
TEST_ROUTING *TEST_ROUTING::Current = nullptr;

TEST_ROUTING::~TEST_ROUTING() { Uninstall(); }

// Puts the two recording functions into the installed protocol itself, so callers that already
// hold a pointer to it are watched too. Uninstall() must come before another Install(): a second
// one would save the recorders as Real, and they would then call themselves.
EFI_STATUS TEST_ROUTING::Install() {
  EFI_STATUS Status =
      gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Protocol));
  if (EFI_ERROR(Status)) {
    Protocol = nullptr;
    return Status;
  }
  // Copied before the entries are replaced. The other functions stay as they were, and TEST_DRIVER
  // uses the protocol's block conversions through them.
  Real = *Protocol;
  Protocol->ExtractConfig = ExtractConfig;
  Protocol->RouteConfig = RouteConfig;
  // The replacement functions are static and receive no object, so they find their recorder here.
  // That allows one active recorder at a time.
  Current = this;
  return EFI_SUCCESS;
}

void TEST_ROUTING::Uninstall() {
  // Restores the entries only if this object is the active one, so a recorder that took over later
  // is not cut off. Clearing Protocol makes a repeated call harmless.
  if (Protocol != nullptr && Current == this) {
    Protocol->ExtractConfig = Real.ExtractConfig;
    Protocol->RouteConfig = Real.RouteConfig;
  }
  Protocol = nullptr;
  if (Current == this) {
    Current = nullptr;
  }
}

std::string TEST_ROUTING::Narrow(const CHAR16 *Text) { return HostedUcs2ToUtf8(Text); }

EFI_STATUS EFIAPI TEST_ROUTING::ExtractConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, CONST EFI_STRING Request,
                                              EFI_STRING *Progress, EFI_STRING *Results) {
  // Recorded before forwarding, so a request that fails is in the list as well.
  Current->Extracted.push_back(Narrow(Request));
  return Current->Real.ExtractConfig(This, Request, Progress, Results);
}

EFI_STATUS EFIAPI TEST_ROUTING::RouteConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                            CONST EFI_STRING Configuration, EFI_STRING *Progress) {
  Current->Routed.push_back(Narrow(Configuration));
  return Current->Real.RouteConfig(This, Configuration, Progress);
}

// Builds the header that identifies a variable store in a configuration string. GUID and path are
// the hex of their bytes in memory order, and each character of the name takes four digits, so "A"
// becomes 0041.
std::string ConfigHeader(const EFI_GUID &Guid, const std::string &Name, const BYTES &Path) {
  std::string Text = "GUID=" + Hex(reinterpret_cast<const UINT8 *>(&Guid), sizeof(Guid)) + "&NAME=";
  char Digits[5];
  for (char C : Name) {
    // The cast to UINT8 keeps a character above 0x7F from being sign-extended beyond its four
    // digits.
    std::snprintf(Digits, sizeof(Digits), "%04x", static_cast<unsigned>(static_cast<UINT8>(C)));
    Text += Digits;
  }
  return Text + "&PATH=" + Hex(Path.data(), Path.size());
}

//
// The driver.
//
namespace {
// Links a config access protocol to the driver that owns it, because the protocol functions
// receive nothing but This. Access points into the driver object, so a driver must stay at its
// address while it is listed.
struct DRIVER_ACCESS {
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access;
  TEST_DRIVER *Driver;
};
std::vector<DRIVER_ACCESS> gDrivers;

// Finds the driver behind a protocol pointer, or returns null. The protocol functions use the
// result unchecked, which relies on the entry existing from the constructor to the destructor.
TEST_DRIVER *DriverOf(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  for (const DRIVER_ACCESS &Entry : gDrivers) {
    if (Entry.Access == This) {
      return Entry.Driver;
    }
  }
  return nullptr;
}
} // namespace

// Sets up zero-filled storage and a device path, and enters the driver in gDrivers. Nothing is
// installed until Start(). Drivers installed at the same time need different PathTag values, or
// their device paths would be equal.
TEST_DRIVER::TEST_DRIVER(const EFI_GUID &VarstoreGuid, const std::string &VarstoreName, UINTN Size, UINT8 PathTag)
    : Access{ExtractConfig, RouteConfig, Callback}, Storage(Size, 0), Guid(VarstoreGuid), Name(VarstoreName) {
  // VenHw(<guid>) with the tag in the GUID's last byte, and the end node.
  EFI_GUID Vendor = {0x6a1d2c44, 0x3b1e, 0x4f55, {0x9e, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, PathTag}};
  // The node header: type, subtype, and the length as low and high byte. The GUID added next
  // completes the node.
  Path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), 0};
  const UINT8 *Raw = reinterpret_cast<const UINT8 *>(&Vendor);
  Path.insert(Path.end(), Raw, Raw + sizeof(Vendor));
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  // The default answer to callbacks, so that OnCallback can be called even if a test sets no
  // handler.
  OnCallback = [](EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *) {
    return EFI_UNSUPPORTED;
  };
  gDrivers.push_back({&Access, this});
}

TEST_DRIVER::~TEST_DRIVER() {
  // The protocol is removed first, while DriverOf() can still find this driver.
  Stop();
  for (size_t Index = 0; Index < gDrivers.size(); Index++) {
    if (gDrivers[Index].Driver == this) {
      gDrivers.erase(gDrivers.begin() + static_cast<long>(Index));
      break;
    }
  }
}

// Installs the device path and config access on a new handle, then registers the packages under
// that handle. RoutingDouble must have been installed, as ExtractConfig() and RouteConfig() work
// through its Protocol. If a later step fails, the protocols stay in place until Stop().
EFI_STATUS TEST_DRIVER::Start(TEST_ROUTING &RoutingDouble, const BYTES &PackageList) {
  Routing = &RoutingDouble;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Path.data(),
                                                             &gEfiHiiConfigAccessProtocolGuid, &Access, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  Status = gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database));
  if (!EFI_ERROR(Status)) {
    Status = Database->NewPackageList(Database,
                                      reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(PackageList.data()),
                                      Handle, &HiiHandle);
  }
  return Status;
}

// Undoes Start() in reverse order. Each handle is cleared once handled, so it can be called after
// a partly failed Start() and again from the destructor.
void TEST_DRIVER::Stop() {
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  if (HiiHandle != nullptr &&
      !EFI_ERROR(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database)))) {
    Database->RemovePackageList(Database, HiiHandle);
  }
  HiiHandle = nullptr;
  if (Handle != nullptr) {
    // The interface pointers must be the ones given at installation, so Path must not be resized
    // while the driver is started.
    gBS->UninstallMultipleProtocolInterfaces(Handle, &gEfiDevicePathProtocolGuid, Path.data(),
                                             &gEfiHiiConfigAccessProtocolGuid, &Access, nullptr);
    Handle = nullptr;
  }
}

std::vector<CALLBACK_CALL> TEST_DRIVER::CallsOf(EFI_BROWSER_ACTION Action) const {
  std::vector<CALLBACK_CALL> Result;
  for (const CALLBACK_CALL &Call : Calls) {
    if (Call.Action == Action) {
      Result.push_back(Call);
    }
  }
  return Result;
}

EFI_STATUS EFIAPI TEST_DRIVER::ExtractConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Request,
                                             EFI_STRING *Progress, EFI_STRING *Results) {
  TEST_DRIVER *Driver = DriverOf(This);
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = Driver->Routing->Protocol;
  // Turns the storage block into a configuration string. BlockToConfig takes Results before
  // Progress, the other way round from this function.
  return Routing->BlockToConfig(Routing, Request, Driver->Storage.data(), Driver->Storage.size(), Results, Progress);
}

EFI_STATUS EFIAPI TEST_DRIVER::RouteConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Configuration,
                                           EFI_STRING *Progress) {
  TEST_DRIVER *Driver = DriverOf(This);
  // A test sets RouteStatus to an error to play a driver that refuses the change; Storage then
  // keeps its old contents.
  if (EFI_ERROR(Driver->RouteStatus)) {
    return Driver->RouteStatus;
  }
  // ConfigToBlock may write to the size it is given, so it gets a local copy.
  UINTN Size = Driver->Storage.size();
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = Driver->Routing->Protocol;
  return Routing->ConfigToBlock(Routing, Configuration, Driver->Storage.data(), &Size, Progress);
}

EFI_STATUS EFIAPI TEST_DRIVER::Callback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                        EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                        EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  TEST_DRIVER *Driver = DriverOf(This);
  // The value is copied before the handler runs, so the record shows what the browser passed in
  // even if the handler changes it.
  Driver->Calls.push_back(CALLBACK_CALL{Action, QuestionId, Type, *Value});
  return Driver->OnCallback(Action, QuestionId, Type, Value, ActionRequest);
}

} // namespace BrowserTest
