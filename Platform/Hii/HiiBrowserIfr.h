// The form browser's model of a form set: the IFR of one form set read into forms, statements, options,
// conditions and varstores, the browser's copies of the varstores, and the evaluation of the conditions against
// those copies.
//
// The parser takes the opcodes of a form package (the bytes after its package header). It knows the opcodes
// common forms use; any other opcode is skipped with its scope. A package it cannot walk safely (an opcode of
// length 0 or 1 or past the end, an END without a scope, a scope never closed, an expression that takes more
// values than it has or leaves other than one, scopes or expressions nested too deep, a question that lies
// beyond its varstore or names a varstore that is not there) is refused with EFI_INVALID_PARAMETER.
#pragma once
#include <Uefi.h>

#include <Uefi/Hii/HiiPackage.h>
#include <Uefi/Protocol/HiiConfigAccess.h>

inline constexpr UINTN BROWSER_MAX_SCOPE_DEPTH = 64;
inline constexpr UINTN BROWSER_MAX_EXPRESSION_DEPTH = 32;
// Index fields use 0 for "none" and the index plus one otherwise.
inline constexpr UINT32 BROWSER_NONE = 0;

enum BROWSER_CONDITION_KIND : UINT8 { BrowserConditionSuppress, BrowserConditionGrayOut, BrowserConditionDisable };

typedef struct {
  UINT8 Kind;
  // An expression with an opcode the browser does not evaluate: the condition never holds.
  BOOLEAN Unsupported;
  UINT32 Parent; // the enclosing condition (index + 1)
  UINT32 Expression;
  UINT32 ExpressionEnd; // offsets into the form set's IFR copy
} BROWSER_CONDITION;

typedef struct {
  EFI_VARSTORE_ID Id;
  // An EFI variable, which the browser reads and writes itself; otherwise a buffer reached through routing.
  BOOLEAN Efi;
  UINT32 Attributes;
  EFI_GUID Guid;
  CHAR16 *Name;
  UINT16 Size;
  UINT8 *Buffer; // the browser's copy
  UINT8 *Saved;  // what storage holds, as far as the browser knows
  // Extract or GetVariable gave the copy; otherwise it holds the form's defaults.
  BOOLEAN Loaded;
} BROWSER_VARSTORE;

typedef struct {
  EFI_STRING_ID Text;
  UINT8 Flags;
  UINT64 Value;
  UINT32 Condition;
} BROWSER_OPTION;

typedef struct {
  UINT8 OpCode;
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
  EFI_STRING_ID TextTwo;        // TEXT
  EFI_STRING_ID QuestionConfig; // ACTION
  EFI_QUESTION_ID QuestionId;   // 0 for statements that are no question
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Offset;
  UINT16 Width; // bytes of storage, 0 when it has none
  UINT8 QuestionFlags;
  UINT8 Flags; // the opcode's own flags
  UINT16 MinSize;
  UINT16 MaxSize; // characters, for STRING and PASSWORD
  UINT64 Minimum;
  UINT64 Maximum;
  UINT64 Step;
  EFI_FORM_ID RefFormId;
  UINT32 FirstOption;
  UINT32 OptionCount;
  UINT32 Condition;
  UINT32 Form; // index of its form
  BOOLEAN HasDefault;
  UINT64 Default;
  UINT64 Local; // the value of a question without a varstore
} BROWSER_STATEMENT;

typedef struct {
  EFI_FORM_ID FormId;
  EFI_STRING_ID Title;
  UINT32 FirstStatement;
  UINT32 StatementCount;
} BROWSER_FORM;

typedef struct {
  EFI_GUID Guid;
  EFI_STRING_ID Title;
  EFI_STRING_ID Help;
  UINT8 ClassGuidCount;
  EFI_GUID ClassGuid[3];
  UINT8 *Ifr; // copy of the form package's opcodes, which the conditions point into
  UINTN IfrSize;
  BROWSER_FORM *Forms;
  UINT32 FormCount;
  BROWSER_STATEMENT *Statements;
  UINT32 StatementCount;
  BROWSER_OPTION *Options;
  UINT32 OptionCount;
  BROWSER_CONDITION *Conditions;
  UINT32 ConditionCount;
  BROWSER_VARSTORE *Varstores;
  UINT32 VarstoreCount;
  // Where the form set came from (filled by the caller of the parser).
  EFI_HII_HANDLE HiiHandle;
  EFI_HANDLE DriverHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *ConfigAccess;
  // The string the browser passes edited text to the driver in (0 until first needed).
  EFI_STRING_ID ScratchString;
} BROWSER_FORMSET;

// Parses the first form set of Ifr (or the one whose GUID or a class GUID is FormSetGuid). EFI_NOT_FOUND when
// there is none; EFI_INVALID_PARAMETER when the opcodes are malformed. The varstore copies are allocated and hold
// the defaults the IFR gives (zero elsewhere).
EFI_STATUS BrowserParseFormSet(IN CONST UINT8 *Ifr, IN UINTN IfrSize, IN CONST EFI_GUID *FormSetGuid OPTIONAL,
                               OUT BROWSER_FORMSET **FormSet);
VOID BrowserFreeFormSet(IN BROWSER_FORMSET *FormSet);

// Exports the package list of Handle and parses the form set in its form packages as above.
EFI_STATUS BrowserLoadFormSet(IN EFI_HII_HANDLE Handle, IN CONST EFI_GUID *FormSetGuid OPTIONAL,
                              OUT BROWSER_FORMSET **FormSet);

BROWSER_STATEMENT *BrowserFindQuestion(IN BROWSER_FORMSET *FormSet, IN EFI_QUESTION_ID QuestionId);
BROWSER_VARSTORE *BrowserFindVarstore(IN BROWSER_FORMSET *FormSet, IN EFI_VARSTORE_ID Id);
// The form of FormId (0: the first), or NULL.
BROWSER_FORM *BrowserFindForm(IN BROWSER_FORMSET *FormSet, IN EFI_FORM_ID FormId);

// A question's value as a number (checkboxes 0 or 1); 0 for one without numeric storage.
UINT64 BrowserReadNumber(IN BROWSER_FORMSET *FormSet, IN CONST BROWSER_STATEMENT *Statement);
VOID BrowserWriteNumber(IN BROWSER_FORMSET *FormSet, IN BROWSER_STATEMENT *Statement, IN UINT64 Value);
// A string question's text, null-terminated, into Text (room for MaxSize + 1 characters); empty without storage.
VOID BrowserReadText(IN BROWSER_FORMSET *FormSet, IN CONST BROWSER_STATEMENT *Statement, OUT CHAR16 *Text);
// Stores Text (at most MaxSize characters, the rest of the field zeroed).
VOID BrowserWriteText(IN BROWSER_FORMSET *FormSet, IN BROWSER_STATEMENT *Statement, IN CONST CHAR16 *Text);

// Whether the condition (and those enclosing it) hides or grays what it holds, evaluated on the current copies.
typedef struct {
  BOOLEAN Suppressed; // suppress-if or disable-if
  BOOLEAN GrayedOut;
} BROWSER_VISIBILITY;
BROWSER_VISIBILITY BrowserEvaluateConditions(IN BROWSER_FORMSET *FormSet, IN UINT32 Condition);
// The value of one condition's expression: TRUE only when it evaluates to the boolean TRUE.
BOOLEAN BrowserEvaluateCondition(IN BROWSER_FORMSET *FormSet, IN CONST BROWSER_CONDITION *Condition);
