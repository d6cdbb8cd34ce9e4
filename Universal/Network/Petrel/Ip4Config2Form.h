// The configuration form's packages, built at compile time: the form set (IFR opcodes) and its string table
// ("en-US", UCS-2 strings in SIBT records). Both start with their EFI_HII_PACKAGE_HEADER, as HiiAddPackages
// wants them.
#pragma once
#include "Ip4Config2Nv.h"

#include <Uefi.h>
#include <Uefi/Hii/HiiPackage.h>
#include <Uefi/Hii/IfrClassExtension.h>

// The form set, its package list and its varstore share this GUID.
#define IP4_CONFIG2_FORMSET_GUID                                                                                       \
  {                                                                                                                    \
    0x9b942747, 0x154e, 0x4d29, { 0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b }                                     \
  }
// The vendor node that makes the form's device path out of the controller's.
#define IP4_CONFIG2_FORM_VENDOR_GUID                                                                                   \
  {                                                                                                                    \
    0x9fb1a1f3, 0x3b71, 0x4324, { 0xb3, 0x9a, 0x74, 0x5c, 0xbb, 0x01, 0x5f, 0xff }                                     \
  }

inline constexpr EFI_GUID Ip4Config2FormSetGuid = IP4_CONFIG2_FORMSET_GUID;
inline constexpr EFI_GUID Ip4Config2FormVendorGuid = IP4_CONFIG2_FORM_VENDOR_GUID;
// Spells in UCS-2 the same name that Ip4Config2VarStoreAsciiName puts into the varstore opcode, so
// a change to one belongs in the other as well.
inline constexpr CHAR16 Ip4Config2VarStoreName[] = u"IP4_CONFIG2_IFR_NVDATA";
// Must not be 0: a question header with varstore id 0 has no storage behind it, which is how the
// save action is emitted.
inline constexpr EFI_VARSTORE_ID IP4_CONFIG2_VARSTORE_ID = 1;
inline constexpr EFI_FORM_ID IP4_CONFIG2_FORM_ID = 1;

// The string ids the form uses.
inline constexpr EFI_STRING_ID STR_IP4_CONFIG2_LANGUAGE = 1, STR_IP4_CONFIG2_FORM_SET_TITLE = 2,
                               STR_IP4_CONFIG2_FORM_SET_HELP = 3, STR_IP4_CONFIG2_FORM_TITLE = 4,
                               STR_IP4_CONFIG2_FORM_HELP = 5, STR_IP4_CONFIG2_CONFIGURED = 6,
                               STR_IP4_CONFIG2_ENABLE_DHCP = 7, STR_IP4_CONFIG2_LOCAL_ADDRESS = 8,
                               STR_IP4_CONFIG2_LOCAL_ADDRESS_HELP = 9, STR_IP4_CONFIG2_LOCAL_MASK = 10,
                               STR_IP4_CONFIG2_LOCAL_MASK_HELP = 11, STR_IP4_CONFIG2_LOCAL_GATEWAY = 12,
                               STR_IP4_CONFIG2_LOCAL_GATEWAY_HELP = 13, STR_IP4_CONFIG2_LOCAL_DNS = 14,
                               STR_IP4_CONFIG2_LOCAL_DNS_HELP = 15, STR_IP4_CONFIG2_SAVE_CHANGES = 16,
                               STR_IP4_CONFIG2_SUBTITLE = 17;

namespace Ip4FormBuild {

// Writes little-endian bytes, or only counts them when Out is NULL; Bad notes an opcode whose bytes do not add
// up to its record's size.
struct WRITER {
  // While this is null a run of the emitter measures; once it points at a buffer the same run
  // fills it.
  UINT8 *Out = nullptr;
  UINTN Length = 0;
  bool Bad = false;

  // Length advances whether or not a byte is stored, so the counting pass and the writing pass
  // agree on each position.
  constexpr void U8(UINTN Value) {
    if (Out != nullptr) {
      Out[Length] = static_cast<UINT8>(Value);
    }
    Length++;
  }
  // Low byte first: 0x1234 goes out as 34 12. Wider values are built from this, so U32 is
  // little-endian too.
  constexpr void U16(UINTN Value) {
    U8(Value & 0xFF);
    U8((Value >> 8) & 0xFF);
  }
  constexpr void U32(UINTN Value) {
    U16(Value & 0xFFFF);
    U16((Value >> 16) & 0xFFFF);
  }
  // The first three fields are integers and go out little-endian, while Data4 is a byte array kept
  // in order. The form set's Data1, 0x9b942747, becomes 47 27 94 9b.
  constexpr void Guid(const EFI_GUID &Value) {
    U32(Value.Data1);
    U16(Value.Data2);
    U16(Value.Data3);
    for (UINT8 Byte : Value.Data4) {
      U8(Byte);
    }
  }
  // An opcode header for a record of Size bytes; Done checks that exactly that many were written.
  constexpr UINTN Op(UINT8 OpCode, UINTN Size, bool Scope) {
    UINTN Start = Length;
    U8(OpCode);
    // The length shares its byte with the scope flag: seven bits of size, bit 7 for "opens a
    // scope". A 14-byte checkbox that opens a scope gives 0x0E | 0x80 = 0x8E.
    U8(Size | (Scope ? 0x80 : 0x00));
    return Start;
  }
  // Bad is sticky, so one wrong opcode spoils the whole run and SizeOf then reports 0. A size
  // above 0x7F is refused because it would spill into the scope bit.
  constexpr void Done(UINTN Start, UINTN Size) { Bad = Bad || Length - Start != Size || Size > 0x7F; }
  // Closes the innermost open scope. Each Op with Scope set needs one matching End, and nothing
  // here counts them; the byte total stays right even when the nesting is wrong.
  constexpr void End() { Done(Op(EFI_IFR_END_OP, sizeof(EFI_IFR_END), false), sizeof(EFI_IFR_END)); }
  // The statement and question headers that follow the opcode header, 11 bytes in all. For a
  // question kept in the buffer varstore, VarInfo is the byte offset of its field.
  constexpr void Question(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id, EFI_VARSTORE_ID VarStore,
                          UINT16 VarInfo, UINT8 Flags) {
    U16(Prompt);
    U16(Help);
    U16(Id);
    U16(VarStore);
    U16(VarInfo);
    U8(Flags);
  }
  // The prompt doubles as the help text. The callback flag makes the browser report changes to the
  // driver, and the scope is closed at once because no options nest inside.
  constexpr void Checkbox(EFI_QUESTION_ID Id, EFI_STRING_ID Prompt, UINT16 Offset) {
    UINTN Start = Op(EFI_IFR_CHECKBOX_OP, sizeof(EFI_IFR_CHECKBOX), true);
    Question(Prompt, Prompt, Id, IP4_CONFIG2_VARSTORE_ID, Offset, EFI_IFR_FLAG_CALLBACK);
    U8(0);
    Done(Start, sizeof(EFI_IFR_CHECKBOX));
    End();
  }
  // The three bytes after the question header are the minimum length, the maximum length and the
  // flags. Both lengths count characters, not bytes, and Max has to fit a UINT8.
  constexpr void String(EFI_QUESTION_ID Id, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT16 Offset, UINT8 Max) {
    UINTN Start = Op(EFI_IFR_STRING_OP, sizeof(EFI_IFR_STRING), true);
    Question(Prompt, Help, Id, IP4_CONFIG2_VARSTORE_ID, Offset, EFI_IFR_FLAG_CALLBACK);
    U8(7);
    U8(Max);
    U8(0);
    Done(Start, sizeof(EFI_IFR_STRING));
    End();
  }
  // Leaves one boolean on the expression stack: whether question Id holds Value. Scope is set when
  // further operands and an operator follow as part of the same expression.
  constexpr void EqIdVal(EFI_QUESTION_ID Id, UINT16 Value, bool Scope) {
    UINTN Start = Op(EFI_IFR_EQ_ID_VAL_OP, sizeof(EFI_IFR_EQ_ID_VAL), Scope);
    U16(Id);
    U16(Value);
    Done(Start, sizeof(EFI_IFR_EQ_ID_VAL));
  }
  // A vendor opcode: the extension GUID tells the browser how to read the code byte and the 16-bit
  // value after it.
  constexpr void ClassExtension(UINT8 Code, UINT16 Value) {
    constexpr EFI_GUID ExtensionGuid = IFR_CLASS_EXTENSION_GUID;
    UINTN Start = Op(EFI_IFR_GUID_OP, sizeof(IFR_GUID_CLASS_EXTENSION), false);
    Guid(ExtensionGuid);
    U8(Code);
    U16(Value);
    Done(Start, sizeof(IFR_GUID_CLASS_EXTENSION));
  }
};

// The varstore opcode holds its name in single bytes, terminator included, hence this second
// spelling.
inline constexpr char Ip4Config2VarStoreAsciiName[] = "IP4_CONFIG2_IFR_NVDATA";

// Emits the form package front to back in one pass. Scopes nest as form set, form, then
// suppress-if blocks, so the order of the calls is the structure of the form; moving a statement
// across an End changes what it belongs to.
constexpr void EmitForms(WRITER &W) {
  constexpr EFI_GUID FormSet = IP4_CONFIG2_FORMSET_GUID;
  constexpr EFI_GUID PlatformSetup = EFI_HII_PLATFORM_SETUP_FORMSET_GUID;
  // The header is patched relative to this start, not to offset 0 of the buffer.
  UINTN Package = W.Length;
  W.U32(0); // the package header, patched below

  UINTN Start = W.Op(EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET), true);
  W.Guid(FormSet);
  W.U16(STR_IP4_CONFIG2_FORM_SET_TITLE);
  W.U16(STR_IP4_CONFIG2_FORM_SET_HELP);
  W.U8(1); // one class GUID
  W.Guid(PlatformSetup);
  W.Done(Start, sizeof(EFI_IFR_FORM_SET));

  W.ClassExtension(IFR_EXTEND_OP_CLASS, IFR_CLASS_NETWORK_DEVICE);
  W.ClassExtension(IFR_EXTEND_OP_SUBCLASS, IFR_SUBCLASS_SETUP_APPLICATION);
  constexpr EFI_DEFAULT_ID Defaults[] = {EFI_HII_DEFAULT_CLASS_STANDARD, EFI_HII_DEFAULT_CLASS_MANUFACTURING};
  // Declares both default classes by id; the 0 in front means that neither has a name string.
  for (EFI_DEFAULT_ID Default : Defaults) {
    Start = W.Op(EFI_IFR_DEFAULTSTORE_OP, sizeof(EFI_IFR_DEFAULTSTORE), false);
    W.U16(0);
    W.U16(Default);
    W.Done(Start, sizeof(EFI_IFR_DEFAULTSTORE));
  }

  // The record ends in a variable-length name, so sizeof of the structure would not do. The fixed
  // part is 22 bytes and the name with its terminator 23, which makes 45.
  constexpr UINTN VarStoreSize = offsetof(EFI_IFR_VARSTORE, Name) + sizeof(Ip4Config2VarStoreAsciiName);
  Start = W.Op(EFI_IFR_VARSTORE_OP, VarStoreSize, false);
  W.Guid(FormSet);
  W.U16(IP4_CONFIG2_VARSTORE_ID);
  // The store is the whole structure, and the questions below address it with offsetof into the
  // same type, so a changed layout moves both together.
  W.U16(sizeof(IP4_CONFIG2_IFR_NVDATA));
  for (char Char : Ip4Config2VarStoreAsciiName) {
    W.U8(static_cast<UINT8>(Char));
  }
  W.Done(Start, VarStoreSize);

  Start = W.Op(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), true);
  W.U16(IP4_CONFIG2_FORM_ID);
  W.U16(STR_IP4_CONFIG2_FORM_TITLE);
  W.Done(Start, sizeof(EFI_IFR_FORM));

  // Stands outside the suppress-if blocks, since both of them test its value and it has to stay
  // visible to be switched back on.
  W.Checkbox(IP4_CONFIG2_Q_CONFIGURED, STR_IP4_CONFIG2_CONFIGURED, offsetof(IP4_CONFIG2_IFR_NVDATA, NetworkConfigured));

  // A suppress-if scope holds its condition first and then the statements it hides, up to the
  // matching End.
  Start = W.Op(EFI_IFR_SUPPRESS_IF_OP, sizeof(EFI_IFR_SUPPRESS_IF), true);
  W.Done(Start, sizeof(EFI_IFR_SUPPRESS_IF));
  // The condition is a single opcode, so it needs no scope of its own.
  W.EqIdVal(IP4_CONFIG2_Q_CONFIGURED, 0, false);
  W.Checkbox(IP4_CONFIG2_Q_DHCP, STR_IP4_CONFIG2_ENABLE_DHCP, offsetof(IP4_CONFIG2_IFR_NVDATA, UseDhcp));
  W.End();

  // DHCP on, or not configured at all: the address fields go.
  Start = W.Op(EFI_IFR_SUPPRESS_IF_OP, sizeof(EFI_IFR_SUPPRESS_IF), true);
  W.Done(Start, sizeof(EFI_IFR_SUPPRESS_IF));
  // A compound condition in postfix order: two operands, then OR. The first operand opens a scope
  // that holds the rest. With Configured 1 and DHCP 0 the result is 0 OR 0, so the address fields
  // show.
  W.EqIdVal(IP4_CONFIG2_Q_DHCP, 1, true);
  W.EqIdVal(IP4_CONFIG2_Q_CONFIGURED, 0, false);
  Start = W.Op(EFI_IFR_OR_OP, sizeof(EFI_IFR_OR), false);
  W.Done(Start, sizeof(EFI_IFR_OR));
  // Closes the expression opened by the first operand, not the suppress-if; the four fields that
  // follow are still inside that.
  W.End();
  // A dotted address has at most 15 characters, as in 255.255.255.255.
  W.String(IP4_CONFIG2_Q_ADDRESS, STR_IP4_CONFIG2_LOCAL_ADDRESS, STR_IP4_CONFIG2_LOCAL_ADDRESS_HELP,
           offsetof(IP4_CONFIG2_IFR_NVDATA, AddressText), 15);
  W.String(IP4_CONFIG2_Q_MASK, STR_IP4_CONFIG2_LOCAL_MASK, STR_IP4_CONFIG2_LOCAL_MASK_HELP,
           offsetof(IP4_CONFIG2_IFR_NVDATA, MaskText), 15);
  W.String(IP4_CONFIG2_Q_GATEWAY, STR_IP4_CONFIG2_LOCAL_GATEWAY, STR_IP4_CONFIG2_LOCAL_GATEWAY_HELP,
           offsetof(IP4_CONFIG2_IFR_NVDATA, GatewayText), 15);
  // 255 is the most the one-byte maximum can hold. It takes 16 addresses of 15 characters with 15
  // separators: 240 + 15 = 255.
  W.String(IP4_CONFIG2_Q_DNS, STR_IP4_CONFIG2_LOCAL_DNS, STR_IP4_CONFIG2_LOCAL_DNS_HELP,
           offsetof(IP4_CONFIG2_IFR_NVDATA, DnsText), 255);
  W.End();

  Start = W.Op(EFI_IFR_SUBTITLE_OP, sizeof(EFI_IFR_SUBTITLE), true);
  W.U16(STR_IP4_CONFIG2_SUBTITLE);
  W.U16(0);
  W.U8(0);
  W.Done(Start, sizeof(EFI_IFR_SUBTITLE));
  W.End();

  // An action carries no value: varstore 0 and offset 0xFFFF give it no storage, so choosing it
  // does nothing but reach the driver's callback.
  Start = W.Op(EFI_IFR_ACTION_OP, sizeof(EFI_IFR_ACTION), true);
  W.Question(STR_IP4_CONFIG2_SAVE_CHANGES, STR_IP4_CONFIG2_SAVE_CHANGES, IP4_CONFIG2_Q_SAVE, 0, 0xFFFF,
             EFI_IFR_FLAG_CALLBACK);
  W.U16(0);
  W.Done(Start, sizeof(EFI_IFR_ACTION));
  W.End();

  W.End(); // form
  W.End(); // form set

  if (W.Out != nullptr) {
    // The length counts the package header itself and takes the low 24 bits, with the type in the
    // top byte. A forms package of 0x123 bytes starts with 23 01 00 02.
    UINTN Size = W.Length - Package;
    UINTN Header = Size | (UINTN(EFI_HII_PACKAGE_FORMS) << 24);
    for (UINTN Index = 0; Index < 4; Index++) {
      W.Out[Package + Index] = static_cast<UINT8>(Header >> (8 * Index));
    }
  }
}

// The string table, in id order from 1.
inline constexpr const char16_t *Ip4Config2Strings[] = {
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
    u"",
};
// Ties the table to the last string id, so a string added without an id, or the reverse, stops the
// build. It compares counts, not order.
static_assert(sizeof(Ip4Config2Strings) / sizeof(Ip4Config2Strings[0]) == STR_IP4_CONFIG2_SUBTITLE);

inline constexpr char Ip4Config2Language[] = "en-US";

// Emits the string package: a fixed header with the language tag, one block per string, and an end
// block. The header size is 46 bytes up to the tag plus 6 for "en-US" with its terminator, 52 in
// total.
constexpr void EmitStrings(WRITER &W) {
  constexpr UINTN HeaderSize = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + sizeof(Ip4Config2Language);
  UINTN Package = W.Length;
  W.U32(0); // patched below
  // Header size and offset of the string blocks are the same number because the blocks start right
  // behind the header.
  W.U32(HeaderSize);
  W.U32(HeaderSize);
  for (UINTN Index = 0; Index < 16; Index++) {
    W.U16(0); // no language window
  }
  W.U16(STR_IP4_CONFIG2_LANGUAGE);
  for (char Char : Ip4Config2Language) {
    W.U8(static_cast<UINT8>(Char));
  }
  // This header is not an opcode and has no Done call, so its length is checked here by hand.
  W.Bad = W.Bad || W.Length - Package != HeaderSize;
  // Blocks carry no id: the first one is string 1 and each further block takes the next number, so
  // the array order decides which text an id names. "English" takes 1 + 14 + 2 = 17 bytes.
  for (const char16_t *Text : Ip4Config2Strings) {
    W.U8(EFI_HII_SIBT_STRING_UCS2);
    for (; *Text != 0; Text++) {
      W.U16(*Text);
    }
    W.U16(0);
  }
  W.U8(EFI_HII_SIBT_END);
  if (W.Out != nullptr) {
    UINTN Header = (W.Length - Package) | (UINTN(EFI_HII_PACKAGE_STRINGS) << 24);
    for (UINTN Index = 0; Index < 4; Index++) {
      W.Out[Package + Index] = static_cast<UINT8>(Header >> (8 * Index));
    }
  }
}

// The counting pass. With Out left null the emitter stores nothing, and a failed size check turns
// the result into 0 for the assertions below to catch.
template <void (*Emit)(WRITER &)> constexpr UINTN SizeOf() {
  WRITER W;
  Emit(W);
  return W.Bad ? 0 : W.Length;
}

// An array cannot be returned from a function, hence the wrapper. Holding nothing but bytes, it
// has no padding, so its sizeof is the package length.
template <UINTN Size> struct PACKAGE_BYTES { UINT8 Bytes[Size]; };

// The writing pass over a buffer that SizeOf measured. Emit must produce the same number of bytes
// both times; writing past the array would end constant evaluation with a compile error.
template <void (*Emit)(WRITER &)> constexpr PACKAGE_BYTES<SizeOf<Emit>()> Build() {
  PACKAGE_BYTES<SizeOf<Emit>()> Package{};
  WRITER W;
  W.Out = Package.Bytes;
  Emit(W);
  return Package;
}

} // namespace Ip4FormBuild

inline constexpr auto Ip4Config2FormPackage = Ip4FormBuild::Build<Ip4FormBuild::EmitForms>();
inline constexpr auto Ip4Config2StringPackage = Ip4FormBuild::Build<Ip4FormBuild::EmitStrings>();

// Every opcode's bytes add up to its record: a mismatch makes the size 0.
static_assert(sizeof(Ip4Config2FormPackage) == Ip4FormBuild::SizeOf<Ip4FormBuild::EmitForms>() &&
              Ip4FormBuild::SizeOf<Ip4FormBuild::EmitForms>() != 0);
static_assert(Ip4FormBuild::SizeOf<Ip4FormBuild::EmitStrings>() != 0);
// The form set opcode opens the package, a scope, and the last two opcodes close the form and the form set.
static_assert(Ip4Config2FormPackage.Bytes[sizeof(EFI_HII_PACKAGE_HEADER)] == EFI_IFR_FORM_SET_OP);
static_assert(Ip4Config2FormPackage.Bytes[sizeof(EFI_HII_PACKAGE_HEADER) + 1] == (sizeof(EFI_IFR_FORM_SET) | 0x80));
static_assert(Ip4Config2FormPackage.Bytes[sizeof(Ip4Config2FormPackage) - 2] == EFI_IFR_END_OP);
// An End opcode is two bytes long, so the last one starts 2 bytes before the end and the one
// before it 4 bytes.
static_assert(Ip4Config2FormPackage.Bytes[sizeof(Ip4Config2FormPackage) - 4] == EFI_IFR_END_OP);
// Byte 3 of the little-endian header is the package type, which shows that the patch ran.
static_assert(Ip4Config2FormPackage.Bytes[3] == EFI_HII_PACKAGE_FORMS);
static_assert(Ip4Config2StringPackage.Bytes[3] == EFI_HII_PACKAGE_STRINGS);
static_assert(Ip4Config2StringPackage.Bytes[sizeof(Ip4Config2StringPackage) - 1] == EFI_HII_SIBT_END);
