// The form browser protocol and the form loop (see HiiBrowser.h).
#include "HiiBrowser.h"

#include "HiiBrowserIfr.h"
#include "HiiBrowserStorage.h"
#include "HiiBrowserUi.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/FormBrowser2.h>
#include <Uefi/Protocol/HiiDatabase.h>

namespace {

constexpr UINTN TEXT_MAX = 256;
constexpr UINTN FORM_STACK_DEPTH = 16;

// One SendForm (or one form set of its menu) on show; BrowserCallback reaches the innermost.
struct BROWSER_SESSION {
  BROWSER_FORMSET *FormSet;
  BROWSER_SCREEN Screen;
  BROWSER_SESSION *Outer;
};
BROWSER_SESSION *mActive = nullptr;
EFI_HANDLE mBrowserHandle = nullptr;

enum BROWSER_OUTCOME { BrowserStay, BrowserExitForm, BrowserExitFormSet };
enum BROWSER_SCOPE_KIND { BrowserScopeAll, BrowserScopeForm, BrowserScopeQuestion };

struct BROWSER_SCOPE {
  BROWSER_SCOPE_KIND Kind;
  UINT32 Form;      // form index for BrowserScopeForm
  UINT32 Statement; // statement index for BrowserScopeQuestion
};

// String Id of the form set's package list, cut to Count - 1 characters; empty when there is none.
VOID GetText(BROWSER_FORMSET *FormSet, EFI_STRING_ID Id, CHAR16 *Text, UINTN Count) {
  Text[0] = 0;
  if (Id == 0) {
    return;
  }
  EFI_STRING String = HiiGetString(FormSet->HiiHandle, Id, nullptr);
  if (String != nullptr) {
    StrnCpyS(Text, Count, String, MIN(StrLen(String), Count - 1));
    FreePool(String);
  }
}

BOOLEAN IsQuestion(CONST BROWSER_STATEMENT *Statement) {
  switch (Statement->OpCode) {
  case EFI_IFR_CHECKBOX_OP:
  case EFI_IFR_NUMERIC_OP:
  case EFI_IFR_ONE_OF_OP:
  case EFI_IFR_STRING_OP:
  case EFI_IFR_PASSWORD_OP:
  case EFI_IFR_ACTION_OP:
  case EFI_IFR_REF_OP:
    return TRUE;
  default:
    return FALSE;
  }
}

BOOLEAN IsSelectable(BROWSER_FORMSET *FormSet, CONST BROWSER_STATEMENT *Statement) {
  if (!IsQuestion(Statement) || (Statement->QuestionFlags & EFI_IFR_FLAG_READ_ONLY) != 0) {
    return FALSE;
  }
  BROWSER_VISIBILITY Visibility = BrowserEvaluateConditions(FormSet, Statement->Condition);
  return !Visibility.Suppressed && !Visibility.GrayedOut;
}

UINT8 ValueType(CONST BROWSER_STATEMENT *Statement) {
  switch (Statement->OpCode) {
  case EFI_IFR_CHECKBOX_OP:
    return EFI_IFR_TYPE_BOOLEAN;
  case EFI_IFR_NUMERIC_OP:
  case EFI_IFR_ONE_OF_OP:
    return Statement->Width == 1 ? EFI_IFR_TYPE_NUM_SIZE_8
           : Statement->Width == 2 ? EFI_IFR_TYPE_NUM_SIZE_16
           : Statement->Width == 4 ? EFI_IFR_TYPE_NUM_SIZE_32
                                   : EFI_IFR_TYPE_NUM_SIZE_64;
  case EFI_IFR_STRING_OP:
  case EFI_IFR_PASSWORD_OP:
    return EFI_IFR_TYPE_STRING;
  case EFI_IFR_ACTION_OP:
    return EFI_IFR_TYPE_ACTION;
  case EFI_IFR_REF_OP:
    return EFI_IFR_TYPE_REF;
  default:
    return EFI_IFR_TYPE_UNDEFINED;
  }
}

// Asks the driver; EFI_UNSUPPORTED for a question without the callback flag or a form set without a driver.
EFI_STATUS CallDriver(BROWSER_FORMSET *FormSet, EFI_BROWSER_ACTION Action, CONST BROWSER_STATEMENT *Statement,
                      EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *Request) {
  *Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (FormSet->ConfigAccess == nullptr || FormSet->ConfigAccess->Callback == nullptr ||
      (Statement->QuestionFlags & EFI_IFR_FLAG_CALLBACK) == 0) {
    return EFI_UNSUPPORTED;
  }
  return FormSet->ConfigAccess->Callback(FormSet->ConfigAccess, Action, Statement->QuestionId, ValueType(Statement),
                                         Value, Request);
}

// The string id the browser hands edited text over in.
EFI_STRING_ID PutScratch(BROWSER_FORMSET *FormSet, CONST CHAR16 *Text) {
  EFI_STRING_ID Id = HiiSetString(FormSet->HiiHandle, FormSet->ScratchString, const_cast<CHAR16 *>(Text), nullptr);
  if (Id != 0) {
    FormSet->ScratchString = Id;
  }
  return Id;
}

// The current value of a question as a driver sees it.
VOID CurrentValue(BROWSER_FORMSET *FormSet, CONST BROWSER_STATEMENT *Statement, EFI_IFR_TYPE_VALUE *Value) {
  ZeroMem(Value, sizeof(*Value));
  switch (Statement->OpCode) {
  case EFI_IFR_CHECKBOX_OP:
  case EFI_IFR_NUMERIC_OP:
  case EFI_IFR_ONE_OF_OP:
    Value->u64 = BrowserReadNumber(FormSet, Statement);
    break;
  case EFI_IFR_ACTION_OP:
    Value->string = Statement->QuestionConfig;
    break;
  case EFI_IFR_REF_OP:
    Value->ref.QuestionId = Statement->QuestionId;
    Value->ref.FormId = Statement->RefFormId;
    Value->ref.FormSetGuid = FormSet->Guid;
    break;
  default:
    break;
  }
}

VOID NotifyForm(BROWSER_FORMSET *FormSet, UINT32 FormIndex, EFI_BROWSER_ACTION Action) {
  CONST BROWSER_FORM *Form = &FormSet->Forms[FormIndex];
  for (UINT32 Index = 0; Index < Form->StatementCount; Index++) {
    CONST BROWSER_STATEMENT *Statement = &FormSet->Statements[Form->FirstStatement + Index];
    if (!IsQuestion(Statement)) {
      continue;
    }
    EFI_IFR_TYPE_VALUE Value;
    EFI_BROWSER_ACTION_REQUEST Ignored;
    CurrentValue(FormSet, Statement, &Value);
    CallDriver(FormSet, Action, Statement, &Value, &Ignored);
  }
}

BOOLEAN InScope(BROWSER_FORMSET *FormSet, UINT32 Statement, CONST BROWSER_SCOPE &Scope) {
  switch (Scope.Kind) {
  case BrowserScopeForm:
    return FormSet->Statements[Statement].Form == Scope.Form;
  case BrowserScopeQuestion:
    return Statement == Scope.Statement;
  default:
    return TRUE;
  }
}

BOOLEAN IsDirty(BROWSER_FORMSET *FormSet) {
  for (UINT32 Index = 0; Index < FormSet->VarstoreCount; Index++) {
    BROWSER_VARSTORE *Store = &FormSet->Varstores[Index];
    if (CompareMem(Store->Buffer, Store->Saved, Store->Size) != 0) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID Discard(BROWSER_FORMSET *FormSet, CONST BROWSER_SCOPE &Scope) {
  for (UINT32 Index = 0; Index < FormSet->StatementCount; Index++) {
    BROWSER_STATEMENT *Statement = &FormSet->Statements[Index];
    BROWSER_VARSTORE *Store = BrowserFindVarstore(FormSet, Statement->VarStoreId);
    if (Store != nullptr && Statement->Width != 0 && InScope(FormSet, Index, Scope)) {
      CopyMem(Store->Buffer + Statement->Offset, Store->Saved + Statement->Offset, Statement->Width);
    }
  }
  if (Scope.Kind == BrowserScopeAll) {
    for (UINT32 Index = 0; Index < FormSet->VarstoreCount; Index++) {
      CopyMem(FormSet->Varstores[Index].Buffer, FormSet->Varstores[Index].Saved, FormSet->Varstores[Index].Size);
    }
  }
}

// Writes what changed inside Scope to storage, varstore by varstore; what is outside it stays as storage has it.
EFI_STATUS Save(BROWSER_FORMSET *FormSet, CONST BROWSER_SCOPE &Scope) {
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINT32 Store = 0; Store < FormSet->VarstoreCount; Store++) {
    BROWSER_VARSTORE *Varstore = &FormSet->Varstores[Store];
    UINT8 *Block = static_cast<UINT8 *>(AllocateCopyPool(Varstore->Size, Varstore->Saved));
    if (Block == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (Scope.Kind == BrowserScopeAll) {
      CopyMem(Block, Varstore->Buffer, Varstore->Size);
    } else {
      for (UINT32 Index = 0; Index < FormSet->StatementCount; Index++) {
        BROWSER_STATEMENT *Statement = &FormSet->Statements[Index];
        if (Statement->VarStoreId == Varstore->Id && Statement->Width != 0 && InScope(FormSet, Index, Scope)) {
          CopyMem(Block + Statement->Offset, Varstore->Buffer + Statement->Offset, Statement->Width);
        }
      }
    }
    if (CompareMem(Block, Varstore->Saved, Varstore->Size) != 0) {
      EFI_STATUS Status = BrowserSubmitVarstore(FormSet, Varstore, Block);
      if (EFI_ERROR(Status)) {
        Result = Status;
      } else {
        CopyMem(Varstore->Saved, Block, Varstore->Size);
      }
    }
    FreePool(Block);
  }
  if (EFI_ERROR(Result)) {
    return Result;
  }
  for (UINT32 Index = 0; Index < FormSet->StatementCount; Index++) {
    BROWSER_STATEMENT *Statement = &FormSet->Statements[Index];
    if (IsQuestion(Statement) && InScope(FormSet, Index, Scope)) {
      EFI_IFR_TYPE_VALUE Value;
      EFI_BROWSER_ACTION_REQUEST Ignored;
      CurrentValue(FormSet, Statement, &Value);
      CallDriver(FormSet, EFI_BROWSER_ACTION_SUBMITTED, Statement, &Value, &Ignored);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS SaveOrSay(BROWSER_SESSION *Session, CONST BROWSER_SCOPE &Scope) {
  EFI_STATUS Status = Save(Session->FormSet, Scope);
  if (EFI_ERROR(Status)) {
    CHAR16 Line[80];
    UnicodeSPrint(Line, sizeof(Line), u"The changes could not be saved (%r).", Status);
    CONST CHAR16 *Lines[] = {Line};
    BrowserUiMessage(&Session->Screen, Lines, 1);
  }
  return Status;
}

// Carries out what a driver asked for. *Final receives the requests that end the form set.
BROWSER_OUTCOME Apply(BROWSER_SESSION *Session, EFI_BROWSER_ACTION_REQUEST Request, UINT32 FormIndex,
                      UINT32 StatementIndex, EFI_BROWSER_ACTION_REQUEST *Final) {
  BROWSER_FORMSET *FormSet = Session->FormSet;
  CONST BROWSER_SCOPE All = {BrowserScopeAll, 0, 0};
  CONST BROWSER_SCOPE Form = {BrowserScopeForm, FormIndex, 0};
  CONST BROWSER_SCOPE Question = {BrowserScopeQuestion, 0, StatementIndex};
  switch (Request) {
  case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
    if (EFI_ERROR(SaveOrSay(Session, All))) {
      return BrowserStay;
    }
    *Final = Request;
    return BrowserExitFormSet;
  case EFI_BROWSER_ACTION_REQUEST_EXIT:
  case EFI_BROWSER_ACTION_REQUEST_RESET:
  case EFI_BROWSER_ACTION_REQUEST_RECONNECT:
    Discard(FormSet, All);
    *Final = Request;
    return BrowserExitFormSet;
  case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
    return EFI_ERROR(SaveOrSay(Session, Form)) ? BrowserStay : BrowserExitForm;
  case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
    Discard(FormSet, Form);
    return BrowserExitForm;
  case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
    SaveOrSay(Session, Form);
    return BrowserStay;
  case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
    Discard(FormSet, Form);
    return BrowserStay;
  case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY:
    SaveOrSay(Session, Question);
    return BrowserStay;
  default:
    return BrowserStay;
  }
}

// A numeric, one-of or checkbox question takes New: CHANGING may replace it or refuse it, CHANGED may take it
// back. *Request is what the driver asked for.
VOID ChangeNumber(BROWSER_FORMSET *FormSet, BROWSER_STATEMENT *Statement, UINT64 New,
                  EFI_BROWSER_ACTION_REQUEST *Request) {
  *Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  UINT64 Old = BrowserReadNumber(FormSet, Statement);
  EFI_IFR_TYPE_VALUE Value;
  ZeroMem(&Value, sizeof(Value));
  Value.u64 = New;
  EFI_BROWSER_ACTION_REQUEST Asked = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS Status = CallDriver(FormSet, EFI_BROWSER_ACTION_CHANGING, Statement, &Value, &Asked);
  if (Status == EFI_SUCCESS) {
    New = Statement->OpCode == EFI_IFR_CHECKBOX_OP ? (Value.b ? 1 : 0) : Value.u64;
    *Request = Asked;
  } else if (Status != EFI_UNSUPPORTED) {
    return;
  }
  BrowserWriteNumber(FormSet, Statement, New);
  ZeroMem(&Value, sizeof(Value));
  Value.u64 = BrowserReadNumber(FormSet, Statement);
  Status = CallDriver(FormSet, EFI_BROWSER_ACTION_CHANGED, Statement, &Value, &Asked);
  if (Status == EFI_SUCCESS) {
    *Request = Asked != EFI_BROWSER_ACTION_REQUEST_NONE ? Asked : *Request;
  } else if (Status != EFI_UNSUPPORTED) {
    BrowserWriteNumber(FormSet, Statement, Old);
    *Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  }
}

// The same for a string or password question and its new text.
EFI_STATUS ChangeText(BROWSER_FORMSET *FormSet, BROWSER_STATEMENT *Statement, CONST CHAR16 *New,
                      EFI_BROWSER_ACTION_REQUEST *Request) {
  *Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  UINTN Units = Statement->MaxSize + 1U;
  CHAR16 *Old = static_cast<CHAR16 *>(AllocateZeroPool(Units * sizeof(CHAR16)));
  CHAR16 *Taken = static_cast<CHAR16 *>(AllocateZeroPool(Units * sizeof(CHAR16)));
  if (Old == nullptr || Taken == nullptr) {
    if (Old != nullptr) {
      FreePool(Old);
    }
    if (Taken != nullptr) {
      FreePool(Taken);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  BrowserReadText(FormSet, Statement, Old);
  StrnCpyS(Taken, Units, New, MIN(StrLen(New), Units - 1));
  BOOLEAN Callback = FormSet->ConfigAccess != nullptr && (Statement->QuestionFlags & EFI_IFR_FLAG_CALLBACK) != 0;
  EFI_IFR_TYPE_VALUE Value;
  ZeroMem(&Value, sizeof(Value));
  EFI_STATUS Status = EFI_SUCCESS;
  if (Callback) {
    Value.string = PutScratch(FormSet, Taken);
    Status = Value.string == 0 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  EFI_BROWSER_ACTION_REQUEST Asked = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (!EFI_ERROR(Status)) {
    Status = CallDriver(FormSet, EFI_BROWSER_ACTION_CHANGING, Statement, &Value, &Asked);
    if (Status == EFI_SUCCESS) {
      *Request = Asked;
      EFI_STRING Returned = HiiGetString(FormSet->HiiHandle, Value.string, nullptr);
      if (Returned != nullptr) {
        StrnCpyS(Taken, Units, Returned, MIN(StrLen(Returned), Units - 1));
        FreePool(Returned);
      }
    }
    if (Status == EFI_SUCCESS || Status == EFI_UNSUPPORTED) {
      BrowserWriteText(FormSet, Statement, Taken);
      ZeroMem(&Value, sizeof(Value));
      Value.string = Callback ? PutScratch(FormSet, Taken) : 0;
      Status = CallDriver(FormSet, EFI_BROWSER_ACTION_CHANGED, Statement, &Value, &Asked);
      if (Status == EFI_SUCCESS) {
        *Request = Asked != EFI_BROWSER_ACTION_REQUEST_NONE ? Asked : *Request;
      } else if (Status != EFI_UNSUPPORTED) {
        BrowserWriteText(FormSet, Statement, Old);
        *Request = EFI_BROWSER_ACTION_REQUEST_NONE;
      }
    }
    Status = EFI_SUCCESS;
  }
  FreePool(Old);
  FreePool(Taken);
  return Status;
}

// Actions and references only tell the driver.
VOID Press(BROWSER_FORMSET *FormSet, BROWSER_STATEMENT *Statement, BOOLEAN *Refused,
           EFI_BROWSER_ACTION_REQUEST *Request) {
  *Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_IFR_TYPE_VALUE Value;
  CurrentValue(FormSet, Statement, &Value);
  EFI_BROWSER_ACTION_REQUEST Asked = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS Status = CallDriver(FormSet, EFI_BROWSER_ACTION_CHANGING, Statement, &Value, &Asked);
  *Refused = Status != EFI_SUCCESS && Status != EFI_UNSUPPORTED;
  if (*Refused) {
    return;
  }
  *Request = Status == EFI_SUCCESS ? Asked : EFI_BROWSER_ACTION_REQUEST_NONE;
  CurrentValue(FormSet, Statement, &Value);
  Status = CallDriver(FormSet, EFI_BROWSER_ACTION_CHANGED, Statement, &Value, &Asked);
  if (Status == EFI_SUCCESS && Asked != EFI_BROWSER_ACTION_REQUEST_NONE) {
    *Request = Asked;
  }
}

// Signed display of a value of Width bytes.
INT64 SignExtend(UINT64 Value, UINTN Width) {
  if (Width >= sizeof(UINT64)) {
    return static_cast<INT64>(Value);
  }
  UINT64 Sign = static_cast<UINT64>(1) << (8 * Width - 1);
  return static_cast<INT64>((Value ^ Sign) - Sign);
}

VOID NumberText(CONST BROWSER_STATEMENT *Statement, UINT64 Value, CHAR16 *Text, UINTN Size) {
  switch (Statement->Flags & EFI_IFR_DISPLAY) {
  case EFI_IFR_DISPLAY_UINT_HEX:
    UnicodeSPrint(Text, Size, u"0x%lX", Value);
    break;
  case EFI_IFR_DISPLAY_INT_DEC:
    UnicodeSPrint(Text, Size, u"%ld", SignExtend(Value, Statement->Width));
    break;
  default:
    UnicodeSPrint(Text, Size, u"%lu", Value);
    break;
  }
}

// What the value column shows.
VOID ValueText(BROWSER_FORMSET *FormSet, CONST BROWSER_STATEMENT *Statement, CHAR16 *Text, UINTN Count) {
  CHAR16 Inner[TEXT_MAX];
  Inner[0] = 0;
  switch (Statement->OpCode) {
  case EFI_IFR_CHECKBOX_OP:
    StrCpyS(Text, Count, BrowserReadNumber(FormSet, Statement) != 0 ? u"[X]" : u"[ ]");
    return;
  case EFI_IFR_NUMERIC_OP:
    NumberText(Statement, BrowserReadNumber(FormSet, Statement), Inner, sizeof(Inner));
    break;
  case EFI_IFR_ONE_OF_OP: {
    UINT64 Value = BrowserReadNumber(FormSet, Statement);
    for (UINT32 Index = 0; Index < Statement->OptionCount; Index++) {
      CONST BROWSER_OPTION *Option = &FormSet->Options[Statement->FirstOption + Index];
      if (Option->Value == Value) {
        GetText(FormSet, Option->Text, Inner, TEXT_MAX);
        break;
      }
    }
    break;
  }
  case EFI_IFR_STRING_OP:
  case EFI_IFR_PASSWORD_OP: {
    CHAR16 *Stored = static_cast<CHAR16 *>(AllocateZeroPool((Statement->MaxSize + 1U) * sizeof(CHAR16)));
    if (Stored != nullptr) {
      BrowserReadText(FormSet, Statement, Stored);
      UINTN Length = MIN(StrLen(Stored), TEXT_MAX - 1);
      for (UINTN Index = 0; Index < Length; Index++) {
        Inner[Index] = Statement->OpCode == EFI_IFR_PASSWORD_OP ? u'*' : Stored[Index];
      }
      Inner[Length] = 0;
      FreePool(Stored);
    }
    break;
  }
  case EFI_IFR_TEXT_OP:
    GetText(FormSet, Statement->TextTwo, Text, Count);
    return;
  default:
    Text[0] = 0;
    return;
  }
  UnicodeSPrint(Text, Count * sizeof(CHAR16), u"[%s]", Inner);
}

// The lines of a form that are not suppressed, as statement indexes; their number.
UINT32 VisibleLines(BROWSER_FORMSET *FormSet, CONST BROWSER_FORM *Form, UINT32 *Lines) {
  UINT32 Count = 0;
  for (UINT32 Index = 0; Index < Form->StatementCount; Index++) {
    UINT32 Statement = Form->FirstStatement + Index;
    if (!BrowserEvaluateConditions(FormSet, FormSet->Statements[Statement].Condition).Suppressed) {
      Lines[Count++] = Statement;
    }
  }
  return Count;
}

// Writes Text over up to two rows from Row, breaking at a blank where one is near the end of the first.
VOID WriteHelp(CONST BROWSER_SCREEN *Screen, UINTN Row, CONST CHAR16 *Text) {
  UINTN Width = Screen->Columns - 4;
  UINTN Length = StrLen(Text);
  UINTN Break = MIN(Length, Width);
  if (Length > Width) {
    for (UINTN Index = Width; Index > Width / 2; Index--) {
      if (Text[Index] == u' ') {
        Break = Index;
        break;
      }
    }
  }
  CHAR16 First[TEXT_MAX];
  StrnCpyS(First, TEXT_MAX, Text, MIN(Break, TEXT_MAX - 1));
  BrowserUiWrite(Screen, 2, Row, Width, BROWSER_ATTRIBUTE_HELP, First);
  CONST CHAR16 *Rest = Text + Break;
  while (*Rest == u' ') {
    Rest++;
  }
  BrowserUiWrite(Screen, 2, Row + 1, Width, BROWSER_ATTRIBUTE_HELP, Rest);
}

VOID DrawFrame(CONST BROWSER_SCREEN *Screen, CONST CHAR16 *Title, CONST CHAR16 *Help, CONST CHAR16 *Keys) {
  BrowserUiWriteCentred(Screen, 0, 0, Screen->Columns, BROWSER_ATTRIBUTE_TITLE, Title);
  BrowserUiWrite(Screen, 0, 1, Screen->Columns, BROWSER_ATTRIBUTE_NORMAL, nullptr);
  CHAR16 Rule[TEXT_MAX];
  UINTN Width = MIN(Screen->Columns, TEXT_MAX - 1);
  for (UINTN Index = 0; Index < Width; Index++) {
    Rule[Index] = BOXDRAW_HORIZONTAL;
  }
  Rule[Width] = 0;
  BrowserUiWrite(Screen, 0, Screen->Rows - 4, Screen->Columns, BROWSER_ATTRIBUTE_NORMAL, Rule);
  BrowserUiWrite(Screen, 0, Screen->Rows - 3, Screen->Columns, BROWSER_ATTRIBUTE_NORMAL, nullptr);
  BrowserUiWrite(Screen, 0, Screen->Rows - 2, Screen->Columns, BROWSER_ATTRIBUTE_NORMAL, nullptr);
  WriteHelp(Screen, Screen->Rows - 3, Help);
  BrowserUiWrite(Screen, 0, Screen->Rows - 1, Screen->Columns, BROWSER_ATTRIBUTE_KEYS, Keys);
}

UINTN BodyRows(CONST BROWSER_SCREEN *Screen) { return Screen->Rows - 6; }

VOID DrawForm(BROWSER_SESSION *Session, CONST BROWSER_FORM *Form, CONST UINT32 *Lines, UINT32 Count,
              UINT32 Selected, UINT32 First) {
  BROWSER_FORMSET *FormSet = Session->FormSet;
  CONST BROWSER_SCREEN *Screen = &Session->Screen;
  CHAR16 Title[TEXT_MAX];
  CHAR16 Help[TEXT_MAX];
  GetText(FormSet, Form->Title, Title, TEXT_MAX);
  Help[0] = 0;
  CONST CHAR16 *Keys = u" Up/Down=Move  Enter=Select  Space=Toggle  Esc=Exit";
  if (Selected != BROWSER_NONE) {
    GetText(FormSet, FormSet->Statements[Selected - 1].Help, Help, TEXT_MAX);
  }
  DrawFrame(Screen, Title, Help, Keys);
  UINTN Half = Screen->Columns / 2;
  for (UINTN Row = 0; Row < BodyRows(Screen); Row++) {
    UINTN ScreenRow = Row + 2;
    if (First + Row >= Count) {
      BrowserUiWrite(Screen, 0, ScreenRow, Screen->Columns, BROWSER_ATTRIBUTE_NORMAL, nullptr);
      continue;
    }
    UINT32 Index = Lines[First + Row];
    CONST BROWSER_STATEMENT *Statement = &FormSet->Statements[Index];
    CHAR16 Prompt[TEXT_MAX];
    CHAR16 Value[TEXT_MAX];
    GetText(FormSet, Statement->Prompt, Prompt, TEXT_MAX);
    ValueText(FormSet, Statement, Value, TEXT_MAX);
    BOOLEAN Grayed = BrowserEvaluateConditions(FormSet, Statement->Condition).GrayedOut ||
                     (Statement->QuestionFlags & EFI_IFR_FLAG_READ_ONLY) != 0;
    UINTN Attribute = Index + 1 == Selected ? BROWSER_ATTRIBUTE_HIGHLIGHT
                      : Statement->OpCode == EFI_IFR_SUBTITLE_OP ? BROWSER_ATTRIBUTE_SUBTITLE
                      : Grayed ? BROWSER_ATTRIBUTE_GRAYED
                               : BROWSER_ATTRIBUTE_NORMAL;
    BrowserUiWrite(Screen, 0, ScreenRow, 1, BROWSER_ATTRIBUTE_NORMAL, nullptr);
    if (Statement->OpCode == EFI_IFR_SUBTITLE_OP) {
      BrowserUiWrite(Screen, 1, ScreenRow, Screen->Columns - 2, Attribute, Prompt);
    } else {
      BrowserUiWrite(Screen, 1, ScreenRow, 2, Attribute, Statement->OpCode == EFI_IFR_REF_OP ? u"> " : nullptr);
      BrowserUiWrite(Screen, 3, ScreenRow, Half - 3, Attribute, Prompt);
      BrowserUiWrite(Screen, Half, ScreenRow, Screen->Columns - Half - 1, Attribute, Value);
    }
    BrowserUiWrite(Screen, Screen->Columns - 1, ScreenRow, 1, BROWSER_ATTRIBUTE_NORMAL, nullptr);
  }
}

// The numeric editor: the value as text, checked against the question's bounds on Enter.
BOOLEAN EditNumber(BROWSER_SESSION *Session, BROWSER_STATEMENT *Statement, CONST CHAR16 *Title, UINT64 *Value,
                   EFI_STATUS *Status) {
  BROWSER_FORMSET *FormSet = Session->FormSet;
  UINTN Display = Statement->Flags & EFI_IFR_DISPLAY;
  BOOLEAN Hex = Display == EFI_IFR_DISPLAY_UINT_HEX;
  BOOLEAN Signed = Display == EFI_IFR_DISPLAY_INT_DEC;
  CHAR16 Text[24];
  UINT64 Current = BrowserReadNumber(FormSet, Statement);
  if (Hex) {
    UnicodeSPrint(Text, sizeof(Text), u"%lX", Current);
  } else {
    NumberText(Statement, Current, Text, sizeof(Text));
  }
  for (;;) {
    *Status = BrowserUiEditLine(&Session->Screen, Title, Text, 1, Hex ? 16 : 20, FALSE,
                                Hex ? u"0123456789abcdefABCDEF" : Signed ? u"-0123456789" : u"0123456789");
    if (EFI_ERROR(*Status)) {
      if (*Status == EFI_ABORTED) {
        *Status = EFI_SUCCESS;
      }
      return FALSE;
    }
    BOOLEAN Negative = Signed && Text[0] == u'-';
    CHAR16 *End = nullptr;
    UINT64 Parsed = 0;
    RETURN_STATUS Parse = Hex ? StrHexToUint64S(Text, &End, &Parsed)
                              : StrDecimalToUint64S(Text + (Negative ? 1 : 0), &End, &Parsed);
    BOOLEAN Fits = !RETURN_ERROR(Parse) && End != nullptr && *End == 0;
    UINT64 Limit = Statement->Width >= 8 ? MAX_UINT64 : (static_cast<UINT64>(1) << (8 * Statement->Width)) - 1;
    if (Fits && Signed) {
      UINT64 Magnitude = static_cast<UINT64>(1) << (8 * MIN(static_cast<UINTN>(Statement->Width), static_cast<UINTN>(8)) - 1);
      Fits = Negative ? Parsed <= Magnitude : Parsed < Magnitude;
      INT64 Number = Negative ? static_cast<INT64>(0 - Parsed) : static_cast<INT64>(Parsed);
      Fits = Fits && Number >= SignExtend(Statement->Minimum, Statement->Width) &&
             Number <= SignExtend(Statement->Maximum, Statement->Width);
      Parsed = static_cast<UINT64>(Number) & Limit;
    } else if (Fits) {
      Fits = Parsed <= Limit && Parsed >= Statement->Minimum && Parsed <= Statement->Maximum;
    }
    if (Fits) {
      *Value = Parsed;
      return TRUE;
    }
    CHAR16 Low[24];
    CHAR16 High[24];
    NumberText(Statement, Statement->Minimum, Low, sizeof(Low));
    NumberText(Statement, Statement->Maximum, High, sizeof(High));
    CHAR16 Line[80];
    UnicodeSPrint(Line, sizeof(Line), u"Please enter a value from %s to %s.", Low, High);
    CONST CHAR16 *Lines[] = {Line};
    *Status = BrowserUiMessage(&Session->Screen, Lines, 1);
    if (EFI_ERROR(*Status)) {
      return FALSE;
    }
  }
}

// Picks one of the options that are not suppressed.
BOOLEAN ChooseOption(BROWSER_SESSION *Session, BROWSER_STATEMENT *Statement, CONST CHAR16 *Title, UINT64 *Value,
                     EFI_STATUS *Status) {
  BROWSER_FORMSET *FormSet = Session->FormSet;
  *Status = EFI_SUCCESS;
  UINTN Count = Statement->OptionCount;
  if (Count == 0) {
    return FALSE;
  }
  CHAR16 **Items = static_cast<CHAR16 **>(AllocateZeroPool(Count * sizeof(CHAR16 *)));
  UINT32 *Which = static_cast<UINT32 *>(AllocateZeroPool(Count * sizeof(UINT32)));
  BOOLEAN Chosen = FALSE;
  if (Items == nullptr || Which == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
  }
  UINTN Shown = 0;
  UINTN Selected = 0;
  UINT64 Current = BrowserReadNumber(FormSet, Statement);
  for (UINT32 Index = 0; !EFI_ERROR(*Status) && Index < Count; Index++) {
    CONST BROWSER_OPTION *Option = &FormSet->Options[Statement->FirstOption + Index];
    if (BrowserEvaluateConditions(FormSet, Option->Condition).Suppressed) {
      continue;
    }
    Items[Shown] = static_cast<CHAR16 *>(AllocateZeroPool(TEXT_MAX * sizeof(CHAR16)));
    if (Items[Shown] == nullptr) {
      *Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    GetText(FormSet, Option->Text, Items[Shown], TEXT_MAX);
    if (Option->Value == Current) {
      Selected = Shown;
    }
    Which[Shown++] = Statement->FirstOption + Index;
  }
  if (!EFI_ERROR(*Status) && Shown > 0) {
    *Status = BrowserUiChoose(&Session->Screen, Title, Items, Shown, &Selected);
    if (*Status == EFI_ABORTED) {
      *Status = EFI_SUCCESS;
    } else if (!EFI_ERROR(*Status)) {
      *Value = FormSet->Options[Which[Selected]].Value;
      Chosen = TRUE;
    }
  }
  for (UINTN Index = 0; Items != nullptr && Index < Shown; Index++) {
    FreePool(Items[Index]);
  }
  if (Items != nullptr) {
    FreePool(Items);
  }
  if (Which != nullptr) {
    FreePool(Which);
  }
  return Chosen;
}

// What Enter (or Space on a checkbox) does to the selected question. *Goto receives a form to open.
EFI_STATUS Act(BROWSER_SESSION *Session, UINT32 Index, BOOLEAN Toggle, EFI_BROWSER_ACTION_REQUEST *Request,
               EFI_FORM_ID *Goto) {
  BROWSER_FORMSET *FormSet = Session->FormSet;
  BROWSER_STATEMENT *Statement = &FormSet->Statements[Index];
  *Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  *Goto = 0;
  CHAR16 Title[TEXT_MAX];
  GetText(FormSet, Statement->Prompt, Title, TEXT_MAX);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Toggle && Statement->OpCode != EFI_IFR_CHECKBOX_OP) {
    return EFI_SUCCESS;
  }
  switch (Statement->OpCode) {
  case EFI_IFR_CHECKBOX_OP:
    ChangeNumber(FormSet, Statement, BrowserReadNumber(FormSet, Statement) == 0 ? 1 : 0, Request);
    break;
  case EFI_IFR_NUMERIC_OP: {
    UINT64 Value = 0;
    if (EditNumber(Session, Statement, Title, &Value, &Status)) {
      ChangeNumber(FormSet, Statement, Value, Request);
    }
    break;
  }
  case EFI_IFR_ONE_OF_OP: {
    UINT64 Value = 0;
    if (ChooseOption(Session, Statement, Title, &Value, &Status)) {
      ChangeNumber(FormSet, Statement, Value, Request);
    }
    break;
  }
  case EFI_IFR_STRING_OP:
  case EFI_IFR_PASSWORD_OP: {
    CHAR16 *Text = static_cast<CHAR16 *>(AllocateZeroPool((Statement->MaxSize + 1U) * sizeof(CHAR16)));
    if (Text == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    BrowserReadText(FormSet, Statement, Text);
    Status = BrowserUiEditLine(&Session->Screen, Title, Text, Statement->MinSize, Statement->MaxSize,
                               Statement->OpCode == EFI_IFR_PASSWORD_OP, nullptr);
    if (!EFI_ERROR(Status)) {
      Status = ChangeText(FormSet, Statement, Text, Request);
    } else if (Status == EFI_ABORTED) {
      Status = EFI_SUCCESS;
    }
    FreePool(Text);
    break;
  }
  case EFI_IFR_ACTION_OP:
  case EFI_IFR_REF_OP: {
    BOOLEAN Refused = FALSE;
    Press(FormSet, Statement, &Refused, Request);
    if (!Refused && Statement->OpCode == EFI_IFR_REF_OP) {
      *Goto = Statement->RefFormId;
    }
    break;
  }
  default:
    break;
  }
  return Status;
}

// Asks what to do with unsaved changes: 'Y' saves, 'N' discards, Esc stays. TRUE when the form set may close.
BOOLEAN ConfirmLeave(BROWSER_SESSION *Session, EFI_STATUS *Status) {
  *Status = EFI_SUCCESS;
  if (!IsDirty(Session->FormSet)) {
    return TRUE;
  }
  CONST CHAR16 *Lines[] = {u"Changes have not been saved.",
                           u"Press 'Y' to save and exit, 'N' to discard and exit, 'ESC' to cancel."};
  BrowserUiPopup(&Session->Screen, Lines, 2, 0, 0);
  for (;;) {
    EFI_INPUT_KEY Key;
    *Status = BrowserUiReadKey(&Key);
    if (EFI_ERROR(*Status)) {
      return FALSE;
    }
    if (Key.ScanCode == SCAN_ESC) {
      return FALSE;
    }
    if (Key.UnicodeChar == u'y' || Key.UnicodeChar == u'Y') {
      return !EFI_ERROR(SaveOrSay(Session, BROWSER_SCOPE{BrowserScopeAll, 0, 0}));
    }
    if (Key.UnicodeChar == u'n' || Key.UnicodeChar == u'N') {
      Discard(Session->FormSet, BROWSER_SCOPE{BrowserScopeAll, 0, 0});
      return TRUE;
    }
  }
}

UINT32 FormIndexOf(BROWSER_FORMSET *FormSet, CONST BROWSER_FORM *Form) {
  return static_cast<UINT32>(Form - FormSet->Forms);
}

// Moves Selected to the next line that can be selected from Start in Direction, or leaves it.
UINT32 NextSelectable(BROWSER_FORMSET *FormSet, CONST UINT32 *Lines, UINT32 Count, UINT32 Start, INTN Direction) {
  for (INTN Line = static_cast<INTN>(Start); Line >= 0 && Line < static_cast<INTN>(Count); Line += Direction) {
    if (IsSelectable(FormSet, &FormSet->Statements[Lines[Line]])) {
      return static_cast<UINT32>(Line) + 1;
    }
  }
  return BROWSER_NONE;
}

// Shows the forms of the session's form set from FormId until the user or the driver closes it.
EFI_STATUS RunFormSet(BROWSER_SESSION *Session, EFI_FORM_ID FormId, EFI_BROWSER_ACTION_REQUEST *Final) {
  BROWSER_FORMSET *FormSet = Session->FormSet;
  *Final = EFI_BROWSER_ACTION_REQUEST_NONE;
  BROWSER_FORM *Start = BrowserFindForm(FormSet, FormId);
  if (Start == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT32 *Lines = static_cast<UINT32 *>(AllocateZeroPool((FormSet->StatementCount + 1) * sizeof(UINT32)));
  if (Lines == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The forms a REF left, with their selection, to come back to.
  struct {
    UINT32 Form;
    UINT32 Selected;
    UINT32 First;
  } Stack[FORM_STACK_DEPTH];
  UINTN Depth = 0;
  UINT32 Form = FormIndexOf(FormSet, Start);
  UINT32 SelectedStatement = BROWSER_NONE; // statement index + 1
  UINT32 First = 0;
  BOOLEAN Opened = FALSE;
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    if (!Opened) {
      NotifyForm(FormSet, Form, EFI_BROWSER_ACTION_FORM_OPEN);
      Opened = TRUE;
    }
    CONST BROWSER_FORM *Current = &FormSet->Forms[Form];
    UINT32 Count = VisibleLines(FormSet, Current, Lines);
    // Keep the selection on its statement; when that went away or cannot be selected now, take the next one.
    UINT32 Line = BROWSER_NONE;
    UINT32 After = SelectedStatement == BROWSER_NONE ? 0 : Count;
    for (UINT32 Index = 0; Index < Count; Index++) {
      if (SelectedStatement != BROWSER_NONE && Lines[Index] + 1 >= SelectedStatement) {
        After = Index;
        if (Lines[Index] + 1 == SelectedStatement && IsSelectable(FormSet, &FormSet->Statements[Lines[Index]])) {
          Line = Index + 1;
        }
        break;
      }
    }
    if (Line == BROWSER_NONE) {
      Line = NextSelectable(FormSet, Lines, Count, After, 1);
    }
    if (Line == BROWSER_NONE && After > 0) {
      Line = NextSelectable(FormSet, Lines, Count, After - 1, -1);
    }
    SelectedStatement = Line == BROWSER_NONE ? BROWSER_NONE : Lines[Line - 1] + 1;
    UINTN Rows = BodyRows(&Session->Screen);
    if (Line != BROWSER_NONE) {
      if (Line - 1 < First) {
        First = Line - 1;
      }
      if (Line - 1 >= First + Rows) {
        First = static_cast<UINT32>(Line - Rows);
      }
    }
    if (First > 0 && First + Rows > Count) {
      First = Count > Rows ? static_cast<UINT32>(Count - Rows) : 0;
    }
    DrawForm(Session, Current, Lines, Count, SelectedStatement, First);

    EFI_INPUT_KEY Key;
    Status = BrowserUiReadKey(&Key);
    if (EFI_ERROR(Status)) {
      break;
    }
    BROWSER_OUTCOME Outcome = BrowserStay;
    if (Key.ScanCode == SCAN_UP || Key.ScanCode == SCAN_DOWN) {
      if (Line != BROWSER_NONE) {
        UINT32 Moved = Key.ScanCode == SCAN_UP ? (Line >= 2 ? NextSelectable(FormSet, Lines, Count, Line - 2, -1) : 0)
                                               : NextSelectable(FormSet, Lines, Count, Line, 1);
        if (Moved != BROWSER_NONE) {
          SelectedStatement = Lines[Moved - 1] + 1;
        } else if (Key.ScanCode == SCAN_UP) {
          // Lines above the first question (subtitles, texts) come into view.
          First = 0;
        }
      }
      continue;
    }
    if (Key.ScanCode == SCAN_ESC) {
      Outcome = BrowserExitForm;
    } else if ((Key.UnicodeChar == CHAR_CARRIAGE_RETURN || Key.UnicodeChar == u' ') &&
               SelectedStatement != BROWSER_NONE) {
      EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
      EFI_FORM_ID Goto = 0;
      Status = Act(Session, SelectedStatement - 1, Key.UnicodeChar == u' ', &Request, &Goto);
      if (EFI_ERROR(Status)) {
        break;
      }
      Outcome = Apply(Session, Request, Form, SelectedStatement - 1, Final);
      BROWSER_FORM *Target = Goto != 0 ? BrowserFindForm(FormSet, Goto) : nullptr;
      if (Outcome == BrowserStay && Target != nullptr && FormIndexOf(FormSet, Target) != Form &&
          Depth < FORM_STACK_DEPTH) {
        NotifyForm(FormSet, Form, EFI_BROWSER_ACTION_FORM_CLOSE);
        Stack[Depth].Form = Form;
        Stack[Depth].Selected = SelectedStatement;
        Stack[Depth].First = First;
        Depth++;
        Form = FormIndexOf(FormSet, Target);
        SelectedStatement = BROWSER_NONE;
        First = 0;
        Opened = FALSE;
      }
    }
    if (Outcome == BrowserExitForm && Depth > 0) {
      NotifyForm(FormSet, Form, EFI_BROWSER_ACTION_FORM_CLOSE);
      Depth--;
      Form = Stack[Depth].Form;
      SelectedStatement = Stack[Depth].Selected;
      First = Stack[Depth].First;
      Opened = FALSE;
      continue;
    }
    if (Outcome == BrowserExitForm && Key.ScanCode == SCAN_ESC) {
      BOOLEAN Leave = ConfirmLeave(Session, &Status);
      if (EFI_ERROR(Status)) {
        break;
      }
      if (!Leave) {
        continue;
      }
    }
    if (Outcome != BrowserStay) {
      break;
    }
  }
  NotifyForm(FormSet, Form, EFI_BROWSER_ACTION_FORM_CLOSE);
  FreePool(Lines);
  return Status;
}

// Loads the form set of Handle, fills its copies from storage and shows it.
EFI_STATUS ShowHandle(CONST BROWSER_SCREEN *Screen, EFI_HII_HANDLE Handle, CONST EFI_GUID *FormSetGuid,
                      EFI_FORM_ID FormId, EFI_BROWSER_ACTION_REQUEST *Final) {
  BROWSER_FORMSET *FormSet = nullptr;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (FormSetGuid == nullptr) {
    Status = BrowserLoadFormSet(Handle, &gEfiHiiPlatformSetupFormsetGuid, &FormSet);
  }
  if (Status == EFI_NOT_FOUND) {
    Status = BrowserLoadFormSet(Handle, FormSetGuid, &FormSet);
  }
  if (EFI_ERROR(Status)) {
    // A form set that cannot be read is no form to show.
    return Status == EFI_OUT_OF_RESOURCES ? Status : EFI_NOT_FOUND;
  }
  for (UINT32 Index = 0; Index < FormSet->VarstoreCount; Index++) {
    BrowserExtractVarstore(FormSet, &FormSet->Varstores[Index]);
  }
  BROWSER_SESSION Session = {FormSet, *Screen, mActive};
  mActive = &Session;
  Status = RunFormSet(&Session, FormId, Final);
  mActive = Session.Outer;
  BrowserFreeFormSet(FormSet);
  return Status;
}

// The menu of several form sets: each opens with Enter, Esc leaves.
EFI_STATUS ShowMenu(CONST BROWSER_SCREEN *Screen, EFI_HII_HANDLE *Handles, UINTN Count,
                    EFI_BROWSER_ACTION_REQUEST *Final) {
  CHAR16 **Titles = static_cast<CHAR16 **>(AllocateZeroPool(Count * sizeof(CHAR16 *)));
  CHAR16 **Helps = static_cast<CHAR16 **>(AllocateZeroPool(Count * sizeof(CHAR16 *)));
  EFI_HII_HANDLE *Shown = static_cast<EFI_HII_HANDLE *>(AllocateZeroPool(Count * sizeof(EFI_HII_HANDLE)));
  EFI_STATUS Status = (Titles == nullptr || Helps == nullptr || Shown == nullptr) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  UINTN Entries = 0;
  for (UINTN Index = 0; !EFI_ERROR(Status) && Index < Count; Index++) {
    BROWSER_FORMSET *FormSet = nullptr;
    if (EFI_ERROR(BrowserLoadFormSet(Handles[Index], nullptr, &FormSet))) {
      continue;
    }
    Titles[Entries] = static_cast<CHAR16 *>(AllocateZeroPool(TEXT_MAX * sizeof(CHAR16)));
    Helps[Entries] = static_cast<CHAR16 *>(AllocateZeroPool(TEXT_MAX * sizeof(CHAR16)));
    if (Titles[Entries] != nullptr && Helps[Entries] != nullptr) {
      GetText(FormSet, FormSet->Title, Titles[Entries], TEXT_MAX);
      GetText(FormSet, FormSet->Help, Helps[Entries], TEXT_MAX);
      Shown[Entries] = Handles[Index];
    } else {
      Status = EFI_OUT_OF_RESOURCES;
    }
    Entries++;
    BrowserFreeFormSet(FormSet);
  }
  if (!EFI_ERROR(Status) && Entries == 0) {
    Status = EFI_NOT_FOUND;
  }
  UINTN Selected = 0;
  UINTN First = 0;
  UINTN Rows = BodyRows(Screen);
  while (!EFI_ERROR(Status)) {
    if (Selected < First) {
      First = Selected;
    }
    if (Selected >= First + Rows) {
      First = Selected - Rows + 1;
    }
    DrawFrame(Screen, u"Setup", Helps[Selected], u" Up/Down=Move  Enter=Open  Esc=Exit");
    for (UINTN Row = 0; Row < Rows; Row++) {
      UINTN Entry = First + Row;
      BrowserUiWrite(Screen, 0, Row + 2, 1, BROWSER_ATTRIBUTE_NORMAL, nullptr);
      BrowserUiWrite(Screen, 1, Row + 2, Screen->Columns - 2,
                     Entry == Selected ? BROWSER_ATTRIBUTE_HIGHLIGHT : BROWSER_ATTRIBUTE_NORMAL,
                     Entry < Entries ? Titles[Entry] : nullptr);
      BrowserUiWrite(Screen, Screen->Columns - 1, Row + 2, 1, BROWSER_ATTRIBUTE_NORMAL, nullptr);
    }
    EFI_INPUT_KEY Key;
    Status = BrowserUiReadKey(&Key);
    if (EFI_ERROR(Status) || Key.ScanCode == SCAN_ESC) {
      break;
    }
    if (Key.ScanCode == SCAN_UP && Selected > 0) {
      Selected--;
    } else if (Key.ScanCode == SCAN_DOWN && Selected + 1 < Entries) {
      Selected++;
    } else if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
      Status = ShowHandle(Screen, Shown[Selected], nullptr, 0, &Request);
      // A form set that vanished meanwhile leaves the menu as it is.
      if (Status == EFI_NOT_FOUND) {
        Status = EFI_SUCCESS;
      }
      // A reset or reconnect is for the caller to do; the others end only that form set.
      if (Request == EFI_BROWSER_ACTION_REQUEST_RESET || Request == EFI_BROWSER_ACTION_REQUEST_RECONNECT) {
        *Final = Request;
        break;
      }
    }
  }
  for (UINTN Index = 0; Index < Entries; Index++) {
    if (Titles[Index] != nullptr) {
      FreePool(Titles[Index]);
    }
    if (Helps[Index] != nullptr) {
      FreePool(Helps[Index]);
    }
  }
  VOID *Buffers[] = {Titles, Helps, Shown};
  for (VOID *Buffer : Buffers) {
    if (Buffer != nullptr) {
      FreePool(Buffer);
    }
  }
  return Status;
}

// Takes over the screen (or the rectangle of it given), shows the form set or the menu and gives the screen back.
EFI_STATUS Present(CONST BROWSER_SCREEN *Screen, BOOLEAN Whole, EFI_HII_HANDLE *Handle, UINTN HandleCount,
                   CONST EFI_GUID *FormSetGuid, EFI_FORM_ID FormId, BOOLEAN Menu, EFI_BROWSER_ACTION_REQUEST *Final) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  BOOLEAN CursorWasVisible = Out->Mode != nullptr ? Out->Mode->CursorVisible : TRUE;
  UINTN AttributeBefore = Out->Mode != nullptr ? static_cast<UINTN>(Out->Mode->Attribute) : BROWSER_ATTRIBUTE_NORMAL;
  Out->EnableCursor(Out, FALSE);
  if (Whole) {
    Out->SetAttribute(Out, BROWSER_ATTRIBUTE_NORMAL);
    Out->ClearScreen(Out);
  } else {
    BrowserUiClear(Screen);
  }
  *Final = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS Status = Menu ? ShowMenu(Screen, Handle, HandleCount, Final)
                           : ShowHandle(Screen, Handle[0], FormSetGuid, FormId, Final);
  if (Whole) {
    Out->SetAttribute(Out, BROWSER_ATTRIBUTE_NORMAL);
    Out->ClearScreen(Out);
  } else {
    BrowserUiClear(Screen);
  }
  Out->SetAttribute(Out, AttributeBefore);
  Out->EnableCursor(Out, CursorWasVisible);
  return Status;
}

EFI_STATUS EFIAPI BrowserSendForm(IN CONST EFI_FORM_BROWSER2_PROTOCOL *This, IN EFI_HII_HANDLE *Handle,
                                  IN UINTN HandleCount, IN EFI_GUID *FormSetGuid OPTIONAL,
                                  IN EFI_FORM_ID FormId OPTIONAL,
                                  IN CONST EFI_SCREEN_DESCRIPTOR *ScreenDimensions OPTIONAL,
                                  OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest OPTIONAL) {
  if (This == nullptr || Handle == nullptr || HandleCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    if (Handle[Index] == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (ActionRequest != nullptr) {
    *ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  }
  BROWSER_SCREEN Screen;
  EFI_STATUS Status = ScreenDimensions == nullptr
                          ? BrowserUiScreen(TRUE, 0, 0, 0, 0, &Screen)
                          : BrowserUiScreen(FALSE, ScreenDimensions->LeftColumn, ScreenDimensions->RightColumn,
                                            ScreenDimensions->TopRow, ScreenDimensions->BottomRow, &Screen);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_BROWSER_ACTION_REQUEST Final = EFI_BROWSER_ACTION_REQUEST_NONE;
  Status = Present(&Screen, ScreenDimensions == nullptr, Handle, HandleCount, FormSetGuid, FormId, HandleCount > 1,
                   &Final);
  if (ActionRequest != nullptr) {
    *ActionRequest = Final;
  }
  return Status;
}

BOOLEAN NameMatches(CONST CHAR16 *Name, CONST CHAR16 *Wanted) { return StrCmp(Name, Wanted) == 0; }

EFI_STATUS EFIAPI BrowserCallback(IN CONST EFI_FORM_BROWSER2_PROTOCOL *This, IN OUT UINTN *ResultsDataSize,
                                  IN OUT EFI_STRING ResultsData, IN BOOLEAN RetrieveData,
                                  IN CONST EFI_GUID *VariableGuid OPTIONAL, IN CONST CHAR16 *VariableName OPTIONAL) {
  if (This == nullptr || ResultsDataSize == nullptr || (!RetrieveData && ResultsData == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (mActive == nullptr) {
    return EFI_NOT_FOUND;
  }
  BROWSER_FORMSET *FormSet = mActive->FormSet;
  BROWSER_VARSTORE *Store = nullptr;
  for (UINT32 Index = 0; Index < FormSet->VarstoreCount && Store == nullptr; Index++) {
    BROWSER_VARSTORE *Candidate = &FormSet->Varstores[Index];
    if ((VariableGuid == nullptr || CompareGuid(&Candidate->Guid, VariableGuid)) &&
        (VariableName == nullptr || NameMatches(Candidate->Name, VariableName))) {
      Store = Candidate;
    }
  }
  if (Store == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (!RetrieveData) {
    return BrowserConfigToBlock(FormSet, Store, ResultsData, Store->Buffer);
  }
  CHAR16 *Config = nullptr;
  EFI_STATUS Status = BrowserBlockToConfig(FormSet, Store, Store->Buffer, &Config);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The caller gets the settings without routing information: from the first OFFSET on.
  CONST CHAR16 *Body = Config;
  for (CONST CHAR16 *Cursor = Config; *Cursor != 0; Cursor++) {
    if (StrnCmp(Cursor, u"&OFFSET=", 8) == 0) {
      Body = Cursor + 1;
      break;
    }
  }
  UINTN Size = StrSize(Body);
  if (*ResultsDataSize < Size || ResultsData == nullptr) {
    *ResultsDataSize = Size;
    FreePool(Config);
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(ResultsData, Body, Size);
  *ResultsDataSize = Size;
  FreePool(Config);
  return EFI_SUCCESS;
}

EFI_FORM_BROWSER2_PROTOCOL mFormBrowser = {BrowserSendForm, BrowserCallback};

} // namespace

EFI_STATUS HiiBrowserInstall(VOID) {
  VOID *Installed = nullptr;
  if (mBrowserHandle != nullptr &&
      !EFI_ERROR(gBS->HandleProtocol(mBrowserHandle, &gEfiFormBrowser2ProtocolGuid, &Installed)) &&
      Installed == &mFormBrowser) {
    return EFI_ALREADY_STARTED;
  }
  // A handle left by an earlier core went down with it.
  mBrowserHandle = nullptr;
  mActive = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiFormBrowser2ProtocolGuid, &mFormBrowser, nullptr);
  if (!EFI_ERROR(Status)) {
    mBrowserHandle = Handle;
  }
  return Status;
}

VOID HiiBrowserUninstall(VOID) {
  if (mBrowserHandle != nullptr && gBS != nullptr) {
    gBS->UninstallMultipleProtocolInterfaces(mBrowserHandle, &gEfiFormBrowser2ProtocolGuid, &mFormBrowser, nullptr);
  }
  mBrowserHandle = nullptr;
}

EFI_STATUS HiiBrowserSetupMenu(IN EFI_HII_HANDLE *Handles, IN UINTN Count,
                               OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Handles == nullptr || Count == 0 || ActionRequest == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  BROWSER_SCREEN Screen;
  EFI_STATUS Status = BrowserUiScreen(TRUE, 0, 0, 0, 0, &Screen);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Present(&Screen, TRUE, Handles, Count, nullptr, 0, TRUE, ActionRequest);
}

EFI_STATUS HiiBrowserGetFormSetTitle(IN EFI_HII_HANDLE Handle, OUT CHAR16 **Title) {
  if (Handle == nullptr || Title == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  BROWSER_FORMSET *FormSet = nullptr;
  EFI_STATUS Status = BrowserLoadFormSet(Handle, nullptr, &FormSet);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Title = HiiGetString(Handle, FormSet->Title, nullptr);
  BrowserFreeFormSet(FormSet);
  return *Title == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}
