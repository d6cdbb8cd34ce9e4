// What the browser tests build on: IFR and package builders (the screen model and the keys are the console
// kit's, ConsoleScreen.h), a test double of the configuration routing protocol, and a small driver with a form (config access,
// a device path, a varstore of its own and a scripted Callback).
#pragma once
#include <Uefi.h>

#include <Uefi/Hii/HiiPackage.h>
#include <Uefi/Protocol/HiiConfigAccess.h>
#include <Uefi/Protocol/HiiConfigRouting.h>

#include <ConsoleScreen.h>

#include <functional>
#include <string>
#include <vector>

namespace BrowserTest {

using BYTES = std::vector<UINT8>;

//
// IFR.
//
BYTES Op(UINT8 OpCode, bool Scope, const BYTES &Body = {});
BYTES End();
BYTES FormSet(const EFI_GUID &Guid, UINT16 Title, UINT16 Help, const BYTES &Inner,
              const std::vector<EFI_GUID> &Classes = {});
BYTES Form(UINT16 FormId, UINT16 Title, const BYTES &Inner);
BYTES Varstore(UINT16 Id, const EFI_GUID &Guid, UINT16 Size, const std::string &Name);
BYTES VarstoreEfi(UINT16 Id, const EFI_GUID &Guid, UINT32 Attributes, UINT16 Size, const std::string &Name);
BYTES Subtitle(UINT16 Prompt);
BYTES Text(UINT16 Prompt, UINT16 Help, UINT16 TextTwo);
BYTES Checkbox(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT16 VarStore, UINT16 Offset, UINT8 QuestionFlags = 0,
               UINT8 Flags = 0, const BYTES &Inner = {});
// Numeric and one-of of Width bytes (1, 2, 4, 8); a one-of takes its options as Inner.
BYTES Numeric(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT16 VarStore, UINT16 Offset, UINT8 QuestionFlags,
              UINT8 Width, UINT64 Minimum, UINT64 Maximum, UINT64 Step, UINT8 Display = EFI_IFR_DISPLAY_UINT_DEC);
BYTES OneOf(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT16 VarStore, UINT16 Offset, UINT8 QuestionFlags,
            UINT8 Width, const BYTES &Options);
BYTES Option(UINT16 Text, UINT8 Flags, UINT8 Type, UINT64 Value);
BYTES String(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT16 VarStore, UINT16 Offset, UINT8 QuestionFlags,
             UINT8 MinSize, UINT8 MaxSize);
BYTES Password(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT16 VarStore, UINT16 Offset, UINT8 QuestionFlags,
               UINT16 MinSize, UINT16 MaxSize);
BYTES Action(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT8 QuestionFlags, UINT16 Config = 0);
BYTES Ref(UINT16 Prompt, UINT16 Help, UINT16 Question, UINT16 FormId, UINT8 QuestionFlags = 0);
BYTES Default(UINT8 Type, UINT64 Value, UINT16 DefaultId = EFI_HII_DEFAULT_CLASS_STANDARD);
BYTES SuppressIf(const BYTES &Expression, const BYTES &Inner);
BYTES GrayOutIf(const BYTES &Expression, const BYTES &Inner);
BYTES DisableIf(const BYTES &Expression, const BYTES &Inner);
BYTES EqIdVal(UINT16 Question, UINT16 Value);
BYTES EqIdId(UINT16 First, UINT16 Second);
BYTES EqIdValList(UINT16 Question, const std::vector<UINT16> &Values);
BYTES QuestionRef(UINT16 Question);
BYTES Uint(UINT8 Width, UINT64 Value); // UINT8/16/32/64 by Width
BYTES True();
BYTES False();
BYTES Not();
BYTES And();
BYTES Or();
BYTES Equal();
BYTES NotEqual();
BYTES operator+(BYTES First, const BYTES &Second);

//
// Packages.
//
// Strings by id (1, 2, ...) of one language.
struct STRINGS {
  std::vector<std::u16string> Texts;
  UINT16 Add(const std::u16string &Text);
};
BYTES StringPackage(const STRINGS &Strings, const std::string &Language = "en-US");
BYTES FormPackage(const BYTES &Ifr);
BYTES PackageList(const EFI_GUID &Guid, const std::vector<BYTES> &Packages);

//
// The platform's configuration routing, watched: Install puts recorders in front of the real protocol's
// ExtractConfig and RouteConfig (requests by PATH reach the drivers through the real routing), Uninstall takes
// them away again.
//
class TEST_ROUTING {
public:
  TEST_ROUTING() = default;
  ~TEST_ROUTING();
  EFI_STATUS Install();
  void Uninstall();
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Protocol = nullptr; // the installed protocol
  std::vector<std::string> Routed;    // configurations RouteConfig was given
  std::vector<std::string> Extracted; // requests ExtractConfig was given

  static std::string Narrow(const CHAR16 *Text);

private:
  EFI_HII_CONFIG_ROUTING_PROTOCOL Real = {};
  static TEST_ROUTING *Current;
  static EFI_STATUS EFIAPI ExtractConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, CONST EFI_STRING Request,
                                         EFI_STRING *Progress, EFI_STRING *Results);
  static EFI_STATUS EFIAPI RouteConfig(CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This, CONST EFI_STRING Configuration,
                                       EFI_STRING *Progress);
};

// The header the browser builds for a varstore of a driver: GUID, NAME and PATH in hex.
std::string ConfigHeader(const EFI_GUID &Guid, const std::string &Name, const BYTES &Path);

//
// A driver with a form: a handle with a vendor device path and the config access protocol, its storage a block
// behind ExtractConfig/RouteConfig (through the routing double's conversions), its Callback answered by OnCallback.
//
struct CALLBACK_CALL {
  EFI_BROWSER_ACTION Action;
  EFI_QUESTION_ID Question;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE Value;
};
class TEST_DRIVER {
public:
  TEST_DRIVER(const EFI_GUID &VarstoreGuid, const std::string &VarstoreName, UINTN Size, UINT8 PathTag);
  ~TEST_DRIVER();
  // Installs the handle and registers the package list; the routing double learns its path.
  EFI_STATUS Start(TEST_ROUTING &Routing, const BYTES &PackageList);
  void Stop();

  EFI_HII_CONFIG_ACCESS_PROTOCOL Access;
  EFI_HANDLE Handle = nullptr;
  EFI_HII_HANDLE HiiHandle = nullptr;
  BYTES Storage;
  BYTES Path;
  EFI_GUID Guid;
  std::string Name;
  EFI_STATUS RouteStatus = EFI_SUCCESS; // what RouteConfig answers (storage unchanged on an error)
  std::vector<CALLBACK_CALL> Calls;     // every Callback, in order
  // Answers Callback; the default answers EFI_UNSUPPORTED.
  std::function<EFI_STATUS(EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *,
                           EFI_BROWSER_ACTION_REQUEST *)>
      OnCallback;
  // Calls of Action only.
  std::vector<CALLBACK_CALL> CallsOf(EFI_BROWSER_ACTION Action) const;

private:
  static EFI_STATUS EFIAPI ExtractConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Request,
                                         EFI_STRING *Progress, EFI_STRING *Results);
  static EFI_STATUS EFIAPI RouteConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Configuration,
                                       EFI_STRING *Progress);
  static EFI_STATUS EFIAPI Callback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                    EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                    EFI_BROWSER_ACTION_REQUEST *ActionRequest);
  TEST_ROUTING *Routing = nullptr;
};

} // namespace BrowserTest
