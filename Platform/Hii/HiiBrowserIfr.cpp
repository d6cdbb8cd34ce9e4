// The IFR parser and the condition evaluator of the form browser (see HiiBrowserIfr.h).
#include "HiiBrowserIfr.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Hii/HiiPackage.h>
#include <Uefi/Protocol/HiiDatabase.h>

namespace {

// Pool arrays that grow as the parser finds records; the form set takes the items over at the end.
template <typename T> struct GROWING {
  T *Items = nullptr;
  UINT32 Count = 0;
  UINT32 Capacity = 0;

  // Growth doubles from 8 (8, 16, 32 and so on), and the array may move when it grows. A pointer
  // got from an earlier Append is therefore good only until the next one on the same array, which
  // is why the parser keeps indexes. The new item comes back zeroed. A null return leaves the
  // existing items as they were, still to be released by Free.
  T *Append() {
    if (Count == Capacity) {
      UINT32 Grown = Capacity == 0 ? 8 : Capacity * 2;
      // Bounding the count this way keeps both the doubling and the byte size Grown * sizeof(T)
      // from wrapping around.
      if (Grown > MAX_UINT32 / 2 / sizeof(T)) {
        return nullptr;
      }
      T *Bigger = static_cast<T *>(ReallocatePool(Capacity * sizeof(T), Grown * sizeof(T), Items));
      if (Bigger == nullptr) {
        return nullptr;
      }
      // Items is replaced only once the larger block exists. ReallocatePool leaves the old block
      // alone when it fails, so Free can still release it.
      Items = Bigger;
      Capacity = Grown;
    }
    T *Item = &Items[Count++];
    ZeroMem(Item, sizeof(T));
    return Item;
  }
  VOID Free() {
    if (Items != nullptr) {
      FreePool(Items);
    }
    Items = nullptr;
    Count = Capacity = 0;
  }
};

// Opcodes follow each other at odd addresses as often as even ones, so the header is copied out
// rather than read through a cast pointer.
EFI_IFR_OP_HEADER ReadHeader(CONST UINT8 *At) {
  EFI_IFR_OP_HEADER Header;
  CopyMem(&Header, At, sizeof(Header));
  return Header;
}

// A record of type T out of an opcode of Length bytes: the bytes it has, zero past them.
template <typename T> T ReadRecord(CONST UINT8 *At, UINTN Length) {
  // Zeroing first lets one record type serve the shorter forms of an opcode: fields beyond Length
  // read as 0. Callers still check Length for the fields they cannot do without.
  T Record;
  ZeroMem(&Record, sizeof(Record));
  CopyMem(&Record, At, MIN(Length, sizeof(Record)));
  return Record;
}

// Builds the number byte by byte, so neither alignment nor the width matters: the bytes 34 12 with
// Width 2 give 0x1234. Width must be at most 8, because a larger shift would leave the 64 bits.
UINT64 ReadLittle(CONST UINT8 *At, UINTN Width) {
  UINT64 Value = 0;
  for (UINTN Index = 0; Index < Width; Index++) {
    Value |= static_cast<UINT64>(At[Index]) << (8 * Index);
  }
  return Value;
}

// The inverse of ReadLittle. Bits of Value above Width bytes are dropped.
VOID WriteLittle(UINT8 *At, UINTN Width, UINT64 Value) {
  for (UINTN Index = 0; Index < Width; Index++) {
    At[Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

// Bytes a value of an IFR type takes inside an option or default; 0 for types the browser does not keep.
UINTN TypeWidth(UINT8 Type) {
  switch (Type) {
  case EFI_IFR_TYPE_NUM_SIZE_8:
  case EFI_IFR_TYPE_BOOLEAN:
    return 1;
  case EFI_IFR_TYPE_NUM_SIZE_16:
    return 2;
  case EFI_IFR_TYPE_NUM_SIZE_32:
    return 4;
  case EFI_IFR_TYPE_NUM_SIZE_64:
    return 8;
  default:
    return 0;
  }
}

// An expression carries no length or end mark of its own, so this test decides where
// ParseExpression stops and the body of the condition begins. An expression opcode left out here
// would be taken for the first opcode of that body.
BOOLEAN IsExpressionOpcode(UINT8 OpCode) {
  return (OpCode >= EFI_IFR_EQ_ID_VAL_OP && OpCode <= EFI_IFR_NOT_OP) ||
         (OpCode >= EFI_IFR_TO_LOWER_OP && OpCode <= EFI_IFR_MAP_OP) ||
         (OpCode >= EFI_IFR_MATCH_OP && OpCode <= EFI_IFR_SPAN_OP) || OpCode == EFI_IFR_CATENATE_OP ||
         OpCode == EFI_IFR_SECURITY_OP || OpCode == EFI_IFR_MATCH2_OP;
}

struct SCOPE {
  UINT8 OpCode;
  UINT32 Statement;         // the statement whose scope this is (index + 1)
  UINT32 OuterCondition;    // the condition in force before a condition's scope opened
  UINT32 OuterForm;         // the form in force before a form's scope opened
};

struct PARSER {
  // Borrowed from the caller for the length of the parse; the finished form set gets a copy of its
  // own.
  CONST UINT8 *Ifr;
  UINTN Size;
  GROWING<BROWSER_FORM> Forms;
  GROWING<BROWSER_STATEMENT> Statements;
  GROWING<BROWSER_OPTION> Options;
  GROWING<BROWSER_CONDITION> Conditions;
  GROWING<BROWSER_VARSTORE> Varstores;
  // A stack of the scopes now open, with the form set's own scope at the bottom. Depth is the
  // number in use.
  SCOPE Scopes[BROWSER_MAX_SCOPE_DEPTH];
  UINTN Depth;
  // The current form and, below, the innermost condition in force, both as index + 1 into their
  // arrays, with BROWSER_NONE for none. PushScope saves them and the matching END restores them.
  UINT32 Form;
  UINT32 Condition;
};

// The opcode header at Offset, when a whole opcode of at least two bytes lies there.
BOOLEAN OpcodeAt(CONST PARSER &P, UINTN Offset, EFI_IFR_OP_HEADER *Header) {
  // The remaining size is found by subtraction, after Offset is known to lie inside, so no sum can
  // overflow. With Size 10, offset 9 fails because one byte is no header.
  if (Offset > P.Size || P.Size - Offset < sizeof(EFI_IFR_OP_HEADER)) {
    return FALSE;
  }
  *Header = ReadHeader(P.Ifr + Offset);
  // The lower bound makes each step move forward, so the loops that add Length to an offset come
  // to an end. The upper bound keeps the whole opcode inside the package.
  return Header->Length >= sizeof(EFI_IFR_OP_HEADER) && Header->Length <= P.Size - Offset;
}

// Steps over the opcode at *Offset and, when it opens a scope, over everything up to its END.
EFI_STATUS Skip(CONST PARSER &P, UINTN *Offset) {
  // Depth counts the scopes opened since the start. An opener, a plain opcode and an END give 1,
  // 1, 0, and the walk stops after the END. A plain opcode leaves Depth at 0 and ends the walk at
  // once. Running out of data with a scope still open is an error.
  UINTN Depth = 0;
  do {
    EFI_IFR_OP_HEADER Header;
    if (!OpcodeAt(P, *Offset, &Header)) {
      return EFI_INVALID_PARAMETER;
    }
    *Offset += Header.Length;
    if (Header.Scope != 0) {
      Depth++;
    } else if (Header.OpCode == EFI_IFR_END_OP && Depth > 0) {
      Depth--;
    }
    if (Depth == 0) {
      break;
    }
  } while (TRUE);
  return EFI_SUCCESS;
}

// Walks the expression at *Offset (postfix opcodes up to the first opcode that is no expression), checking that
// it leaves exactly one value; one with an opcode the browser does not evaluate is kept as unsupported.
EFI_STATUS ParseExpression(CONST PARSER &P, UINTN *Offset, BROWSER_CONDITION *Condition) {
  // Only offsets are kept, not a decoded expression. They stay valid because BrowserParseFormSet
  // copies the package whole, from its first byte, into the form set.
  Condition->Expression = static_cast<UINT32>(*Offset);
  // The number of values the evaluator's stack would hold at this point. Two EQ_ID_VAL opcodes
  // followed by AND give 1, 2, 1.
  UINTN Depth = 0;
  // An expression opcode may open a scope around the ones after it; its END belongs to the expression.
  UINTN OpenScopes = 0;
  for (;;) {
    EFI_IFR_OP_HEADER Header;
    if (!OpcodeAt(P, *Offset, &Header)) {
      return EFI_INVALID_PARAMETER;
    }
    // With no expression scope open, an END is left in place: it closes the condition itself,
    // whose body is then empty, and it drops out of the loop at the test below.
    if (Header.OpCode == EFI_IFR_END_OP && OpenScopes > 0) {
      OpenScopes--;
      *Offset += Header.Length;
      continue;
    }
    if (!IsExpressionOpcode(Header.OpCode)) {
      break;
    }
    // Needed is the least length at which the evaluator can read the opcode's operands, and Pops
    // the number of values it takes off the stack. Each supported opcode pushes exactly one value
    // back.
    UINTN Needed = sizeof(EFI_IFR_OP_HEADER);
    UINTN Pops = 0;
    BOOLEAN Known = TRUE;
    switch (Header.OpCode) {
    case EFI_IFR_EQ_ID_VAL_OP:
      Needed = sizeof(EFI_IFR_EQ_ID_VAL);
      break;
    case EFI_IFR_EQ_ID_ID_OP:
      Needed = sizeof(EFI_IFR_EQ_ID_ID);
      break;
    case EFI_IFR_EQ_ID_VAL_LIST_OP: {
      Needed = offsetof(EFI_IFR_EQ_ID_VAL_LIST, ValueList);
      // The list length may be read only when the fixed part is there. Three list entries add 6
      // bytes to Needed. When the fixed part is cut short, Needed stays as it is and the length
      // check below refuses the opcode.
      if (Header.Length >= Needed) {
        UINT16 Count = ReadRecord<EFI_IFR_EQ_ID_VAL_LIST>(P.Ifr + *Offset, Header.Length).ListLength;
        Needed += Count * sizeof(UINT16);
      }
      break;
    }
    case EFI_IFR_QUESTION_REF1_OP:
      Needed = sizeof(EFI_IFR_QUESTION_REF1);
      break;
    case EFI_IFR_UINT8_OP:
      Needed = sizeof(EFI_IFR_UINT8);
      break;
    case EFI_IFR_UINT16_OP:
      Needed = sizeof(EFI_IFR_UINT16);
      break;
    case EFI_IFR_UINT32_OP:
      Needed = sizeof(EFI_IFR_UINT32);
      break;
    case EFI_IFR_UINT64_OP:
      Needed = sizeof(EFI_IFR_UINT64);
      break;
    case EFI_IFR_TRUE_OP:
    case EFI_IFR_FALSE_OP:
      break;
    case EFI_IFR_NOT_OP:
      Pops = 1;
      break;
    case EFI_IFR_AND_OP:
    case EFI_IFR_OR_OP:
    case EFI_IFR_EQUAL_OP:
    case EFI_IFR_NOT_EQUAL_OP:
      Pops = 2;
      break;
    default:
      Known = FALSE;
      break;
    }
    if (!Known) {
      // From here the whole condition counts as unsupported, and BrowserEvaluateCondition answers
      // FALSE for it without looking at the opcodes.
      Condition->Unsupported = TRUE;
      EFI_STATUS Status = Skip(P, Offset);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      continue;
    }
    if (Header.Length < Needed) {
      return EFI_INVALID_PARAMETER;
    }
    if (Depth < Pops) {
      return EFI_INVALID_PARAMETER;
    }
    // An operator with two operands at Depth 2 leaves 2 - 2 + 1 = 1, and a constant at Depth 1
    // leaves 2.
    Depth = Depth - Pops + 1;
    // BROWSER_MAX_EXPRESSION_DEPTH is also the size of the evaluator's stack, which pushes without
    // a check of its own. The two have to stay equal.
    if (Depth > BROWSER_MAX_EXPRESSION_DEPTH || (Header.Scope != 0 && ++OpenScopes > BROWSER_MAX_EXPRESSION_DEPTH)) {
      return EFI_INVALID_PARAMETER;
    }
    *Offset += Header.Length;
  }
  Condition->ExpressionEnd = static_cast<UINT32>(*Offset);
  if (OpenScopes != 0 || (!Condition->Unsupported && Depth != 1)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// The statement whose scope the parser is in (index + 1), looking through conditions.
UINT32 EnclosingStatement(CONST PARSER &P) {
  // Walks from the innermost scope outwards. For an option in a suppress-if in a one-of it passes
  // the suppress-if and returns the one-of; a form or form set scope ends the search, so nothing
  // is credited to a statement further out.
  for (UINTN Index = P.Depth; Index > 0; Index--) {
    CONST SCOPE &Scope = P.Scopes[Index - 1];
    if (Scope.Statement != BROWSER_NONE) {
      return Scope.Statement;
    }
    if (Scope.OpCode != EFI_IFR_SUPPRESS_IF_OP && Scope.OpCode != EFI_IFR_GRAY_OUT_IF_OP &&
        Scope.OpCode != EFI_IFR_DISABLE_IF_OP) {
      return BROWSER_NONE;
    }
  }
  return BROWSER_NONE;
}

// Adds a varstore with its name and two zeroed buffers of the declared size. Names without a
// terminator inside the opcode, empty names, a zero id or size and an id already taken are
// refused. Id 0 has to stay free, because in a question it means that there is no varstore.
EFI_STATUS AddVarstore(PARSER &P, CONST UINT8 *At, UINTN Length, BOOLEAN Efi) {
  EFI_VARSTORE_ID Id;
  EFI_GUID Guid;
  UINT16 Size;
  UINT32 Attributes = 0;
  UINTN NameOffset;
  if (Efi) {
    // The form without a size and name keeps no buffer: it is not offered.
    if (Length <= offsetof(EFI_IFR_VARSTORE_EFI, Name)) {
      return EFI_SUCCESS;
    }
    EFI_IFR_VARSTORE_EFI Record = ReadRecord<EFI_IFR_VARSTORE_EFI>(At, Length);
    Id = Record.VarStoreId;
    CopyMem(&Guid, At + offsetof(EFI_IFR_VARSTORE_EFI, Guid), sizeof(Guid));
    Size = Record.Size;
    Attributes = Record.Attributes;
    NameOffset = offsetof(EFI_IFR_VARSTORE_EFI, Name);
  } else {
    if (Length <= offsetof(EFI_IFR_VARSTORE, Name)) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_IFR_VARSTORE Record = ReadRecord<EFI_IFR_VARSTORE>(At, Length);
    Id = Record.VarStoreId;
    CopyMem(&Guid, At + offsetof(EFI_IFR_VARSTORE, Guid), sizeof(Guid));
    Size = Record.Size;
    NameOffset = offsetof(EFI_IFR_VARSTORE, Name);
  }
  UINTN NameLength = 0;
  // The name is a string of single bytes at the end of the opcode. The scan is bounded by Length,
  // so a missing null shows up as reaching Length and is refused below.
  while (NameOffset + NameLength < Length && At[NameOffset + NameLength] != 0) {
    NameLength++;
  }
  if (NameOffset + NameLength >= Length || NameLength == 0 || Id == 0 || Size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINT32 Index = 0; Index < P.Varstores.Count; Index++) {
    if (P.Varstores.Items[Index].Id == Id) {
      return EFI_INVALID_PARAMETER;
    }
  }
  BROWSER_VARSTORE *Store = P.Varstores.Append();
  if (Store == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The record is already counted in P.Varstores, so when one of the allocations below fails,
  // whatever was allocated is released by the failure path of BrowserParseFormSet. The fields not
  // reached are null from Append.
  Store->Id = Id;
  Store->Efi = Efi;
  Store->Attributes = Attributes;
  Store->Guid = Guid;
  Store->Size = Size;
  Store->Name = static_cast<CHAR16 *>(AllocateZeroPool((NameLength + 1) * sizeof(CHAR16)));
  // Buffer is the copy the questions read and write; Saved is a second copy of the same size, set
  // equal to Buffer at the end of the parse.
  Store->Buffer = static_cast<UINT8 *>(AllocateZeroPool(Size));
  Store->Saved = static_cast<UINT8 *>(AllocateZeroPool(Size));
  if (Store->Name == nullptr || Store->Buffer == nullptr || Store->Saved == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < NameLength; Index++) {
    // Widens each byte to a CHAR16; the zeroed allocation supplies the terminator.
    Store->Name[Index] = At[NameOffset + Index];
  }
  return EFI_SUCCESS;
}

VOID ReadQuestionHeader(BROWSER_STATEMENT *Statement, CONST EFI_IFR_QUESTION_HEADER &Question) {
  Statement->Prompt = Question.Header.Prompt;
  Statement->Help = Question.Header.Help;
  Statement->QuestionId = Question.QuestionId;
  Statement->VarStoreId = Question.VarStoreId;
  // The offset is taken unchecked here, since the varstore may be declared after the question.
  // BrowserParseFormSet checks all of them once the form set has been read.
  Statement->Offset = Question.VarStoreInfo.VarOffset;
  Statement->QuestionFlags = Question.Flags;
}

// Reads a statement or question opcode into a new statement of the current form.
EFI_STATUS AddStatement(PARSER &P, CONST UINT8 *At, EFI_IFR_OP_HEADER Header, UINT32 *Added) {
  UINTN Length = Header.Length;
  // The statement is built on the stack and appended only after its checks, so a refused opcode
  // adds nothing to the array or to the form's count.
  BROWSER_STATEMENT Statement;
  ZeroMem(&Statement, sizeof(Statement));
  Statement.OpCode = Header.OpCode;
  // P.Form is index + 1, while the statement keeps the plain index. The caller must therefore be
  // inside a form.
  Statement.Form = P.Form - 1;
  Statement.Condition = P.Condition;
  switch (Header.OpCode) {
  case EFI_IFR_SUBTITLE_OP: {
    // Flags may be missing at the end of the opcode; ReadRecord then gives 0 for it.
    if (Length < offsetof(EFI_IFR_SUBTITLE, Flags)) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_IFR_SUBTITLE Record = ReadRecord<EFI_IFR_SUBTITLE>(At, Length);
    Statement.Prompt = Record.Statement.Prompt;
    Statement.Help = Record.Statement.Help;
    Statement.Flags = Record.Flags;
    break;
  }
  case EFI_IFR_TEXT_OP: {
    if (Length < sizeof(EFI_IFR_TEXT)) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_IFR_TEXT Record = ReadRecord<EFI_IFR_TEXT>(At, Length);
    Statement.Prompt = Record.Statement.Prompt;
    Statement.Help = Record.Statement.Help;
    Statement.TextTwo = Record.TextTwo;
    break;
  }
  case EFI_IFR_CHECKBOX_OP: {
    if (Length < sizeof(EFI_IFR_CHECKBOX)) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_IFR_CHECKBOX Record = ReadRecord<EFI_IFR_CHECKBOX>(At, Length);
    ReadQuestionHeader(&Statement, Record.Question);
    Statement.Flags = Record.Flags;
    Statement.Width = 1;
    // The flag can only ask for a checked default. A separate default opcode in the checkbox's
    // scope, read later by AddDefault, replaces it.
    Statement.HasDefault = (Record.Flags & EFI_IFR_CHECKBOX_DEFAULT) != 0;
    Statement.Default = Statement.HasDefault ? 1 : 0;
    break;
  }
  case EFI_IFR_NUMERIC_OP:
  case EFI_IFR_ONE_OF_OP: {
    if (Length < offsetof(EFI_IFR_NUMERIC, data)) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_IFR_NUMERIC Record = ReadRecord<EFI_IFR_NUMERIC>(At, Length);
    ReadQuestionHeader(&Statement, Record.Question);
    Statement.Flags = Record.Flags;
    // The low flag bits hold the power of two of the width: 0, 1, 2 and 3 give 1, 2, 4 and 8
    // bytes.
    UINTN Width = static_cast<UINTN>(1) << (Record.Flags & EFI_IFR_NUMERIC_SIZE);
    // Minimum, maximum and step follow each other, each Width bytes wide. With Width 2 that is 6
    // bytes after the fixed part, and a numeric of narrow values may be shorter than the full
    // record.
    if (Length < offsetof(EFI_IFR_NUMERIC, data) + 3 * Width) {
      return EFI_INVALID_PARAMETER;
    }
    CONST UINT8 *Bounds = At + offsetof(EFI_IFR_NUMERIC, data);
    Statement.Width = static_cast<UINT16>(Width);
    Statement.Minimum = ReadLittle(Bounds, Width);
    Statement.Maximum = ReadLittle(Bounds + Width, Width);
    Statement.Step = ReadLittle(Bounds + 2 * Width, Width);
    // A numeric with both bounds 0 is taken to have no limits and gets the full range of its
    // width, such as 65535 for 2 bytes. Width 8 is set apart because shifting a 64-bit value by 64
    // is undefined.
    if (Header.OpCode == EFI_IFR_NUMERIC_OP && Statement.Maximum == 0 && Statement.Minimum == 0) {
      Statement.Maximum = Width == 8 ? MAX_UINT64 : (static_cast<UINT64>(1) << (8 * Width)) - 1;
    }
    break;
  }
  case EFI_IFR_STRING_OP: {
    if (Length < sizeof(EFI_IFR_STRING)) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_IFR_STRING Record = ReadRecord<EFI_IFR_STRING>(At, Length);
    ReadQuestionHeader(&Statement, Record.Question);
    Statement.Flags = Record.Flags;
    Statement.MinSize = Record.MinSize;
    Statement.MaxSize = Record.MaxSize;
    if (Statement.MinSize > Statement.MaxSize) {
      return EFI_INVALID_PARAMETER;
    }
    break;
  }
  case EFI_IFR_PASSWORD_OP: {
    if (Length < sizeof(EFI_IFR_PASSWORD)) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_IFR_PASSWORD Record = ReadRecord<EFI_IFR_PASSWORD>(At, Length);
    ReadQuestionHeader(&Statement, Record.Question);
    Statement.MinSize = Record.MinSize;
    Statement.MaxSize = Record.MaxSize;
    // The field's storage is counted in bytes of 16 bits.
    if (Statement.MinSize > Statement.MaxSize || Statement.MaxSize > MAX_UINT16 / sizeof(CHAR16)) {
      return EFI_INVALID_PARAMETER;
    }
    break;
  }
  case EFI_IFR_ACTION_OP: {
    if (Length < sizeof(EFI_IFR_ACTION_1)) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_IFR_ACTION Record = ReadRecord<EFI_IFR_ACTION>(At, Length);
    ReadQuestionHeader(&Statement, Record.Question);
    // The shorter form of the opcode has no configuration string, and 0 stands for that.
    Statement.QuestionConfig = Length >= sizeof(EFI_IFR_ACTION) ? Record.QuestionConfig : 0;
    break;
  }
  case EFI_IFR_REF_OP: {
    // The several forms of this opcode grow by adding fields at the end. REF5 is the shortest,
    // with no target at all, so each later field counts only when Length reaches the form that has
    // it.
    if (Length < sizeof(EFI_IFR_REF5)) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_IFR_REF4 Record = ReadRecord<EFI_IFR_REF4>(At, Length);
    ReadQuestionHeader(&Statement, Record.Question);
    Statement.RefFormId = Length >= sizeof(EFI_IFR_REF) ? Record.FormId : 0;
    // A jump into another form set is not followed.
    EFI_GUID Zero;
    EFI_GUID Target;
    ZeroMem(&Zero, sizeof(Zero));
    ZeroMem(&Target, sizeof(Target));
    // Target stays zero when the opcode is too short to name a form set, and a zero GUID leaves
    // RefFormId as read.
    if (Length >= sizeof(EFI_IFR_REF3)) {
      CopyMem(&Target, At + offsetof(EFI_IFR_REF3, FormSetId), sizeof(Target));
    }
    if (!CompareGuid(&Target, &Zero)) {
      Statement.RefFormId = 0;
    }
    break;
  }
  default:
    return EFI_INVALID_PARAMETER;
  }
  if (Statement.OpCode == EFI_IFR_STRING_OP || Statement.OpCode == EFI_IFR_PASSWORD_OP) {
    // Characters take two bytes in storage: a MaxSize of 20 gives 40. The largest password size
    // let through, 32767, gives 65534, which still fits the 16-bit Width.
    Statement.Width = static_cast<UINT16>(Statement.MaxSize * sizeof(CHAR16));
  }
  // Only values of a varstore or of the browser's own keeping have a width.
  if (Statement.VarStoreId == 0 && Statement.Width > sizeof(UINT64)) {
    Statement.Width = 0;
  }
  // These hold no value. Clearing the varstore id also exempts them from the check that questions
  // fit their varstore, whatever their header named.
  if (Statement.OpCode == EFI_IFR_ACTION_OP || Statement.OpCode == EFI_IFR_REF_OP ||
      Statement.OpCode == EFI_IFR_SUBTITLE_OP || Statement.OpCode == EFI_IFR_TEXT_OP) {
    Statement.Width = 0;
    Statement.VarStoreId = 0;
  }
  BROWSER_STATEMENT *Slot = P.Statements.Append();
  if (Slot == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Slot = Statement;
  // Forms cannot nest, so the statements of one form lie together in the array: StatementCount of
  // them from FirstStatement on.
  P.Forms.Items[P.Form - 1].StatementCount++;
  *Added = P.Statements.Count;
  return EFI_SUCCESS;
}

// Adds an option to the one-of around it. An option that is cut short fails the parse, while one
// with no owner, with a type the browser does not keep or inside another kind of statement is
// passed over with success.
EFI_STATUS AddOption(PARSER &P, CONST UINT8 *At, UINTN Length) {
  UINT32 Owner = EnclosingStatement(P);
  if (Length < offsetof(EFI_IFR_ONE_OF_OPTION, Value)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_IFR_ONE_OF_OPTION Record = ReadRecord<EFI_IFR_ONE_OF_OPTION>(At, Length);
  UINTN Width = TypeWidth(Record.Type);
  if (Length < offsetof(EFI_IFR_ONE_OF_OPTION, Value) + Width) {
    return EFI_INVALID_PARAMETER;
  }
  if (Owner == BROWSER_NONE || Width == 0) {
    return EFI_SUCCESS;
  }
  BROWSER_STATEMENT *Statement = &P.Statements.Items[Owner - 1];
  // Options belong to a one-of and follow each other.
  if (Statement->OpCode != EFI_IFR_ONE_OF_OP ||
      (Statement->OptionCount != 0 && Statement->FirstOption + Statement->OptionCount != P.Options.Count)) {
    return EFI_SUCCESS;
  }
  BROWSER_OPTION *Option = P.Options.Append();
  if (Option == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Statement = &P.Statements.Items[Owner - 1];
  if (Statement->OptionCount == 0) {
    // Append has already counted the new option, so its index is Count - 1.
    Statement->FirstOption = P.Options.Count - 1;
  }
  Statement->OptionCount++;
  Option->Text = Record.Option;
  Option->Flags = Record.Flags;
  Option->Value = ReadLittle(At + offsetof(EFI_IFR_ONE_OF_OPTION, Value), Width);
  // The innermost condition is enough, as its Parent chain leads to the outer ones, including
  // those around the one-of itself.
  Option->Condition = P.Condition;
  // Among options flagged as default the first one wins, and a default opcode read before it keeps
  // its place.
  if ((Record.Flags & EFI_IFR_OPTION_DEFAULT) != 0 && !Statement->HasDefault) {
    Statement->HasDefault = TRUE;
    Statement->Default = Option->Value;
  }
  return EFI_SUCCESS;
}

// Takes a default opcode for the statement around it. Unlike a flagged option it overwrites what
// is there, so the last one read counts. Other default classes and types without a kept width,
// strings among them, are ignored without an error.
VOID AddDefault(PARSER &P, CONST UINT8 *At, UINTN Length) {
  UINT32 Owner = EnclosingStatement(P);
  if (Owner == BROWSER_NONE || Length < offsetof(EFI_IFR_DEFAULT, Value)) {
    return;
  }
  EFI_IFR_DEFAULT Record = ReadRecord<EFI_IFR_DEFAULT>(At, Length);
  UINTN Width = TypeWidth(Record.Type);
  if (Record.DefaultId != EFI_HII_DEFAULT_CLASS_STANDARD || Width == 0 ||
      Length < offsetof(EFI_IFR_DEFAULT, Value) + Width) {
    return;
  }
  BROWSER_STATEMENT *Statement = &P.Statements.Items[Owner - 1];
  Statement->HasDefault = TRUE;
  Statement->Default = ReadLittle(At + offsetof(EFI_IFR_DEFAULT, Value), Width);
}

// Saves the form and condition now in force, so a caller must push first and change P.Form or
// P.Condition afterwards. The other way round, the matching END would restore the inner values and
// the scope would seem to go on.
EFI_STATUS PushScope(PARSER &P, UINT8 OpCode, UINT32 Statement) {
  if (P.Depth == BROWSER_MAX_SCOPE_DEPTH) {
    return EFI_INVALID_PARAMETER;
  }
  P.Scopes[P.Depth++] = SCOPE{OpCode, Statement, P.Condition, P.Form};
  return EFI_SUCCESS;
}

// A form set matches by its own GUID or by one of its class GUIDs; a null Wanted takes any form
// set. The caller must have checked that the opcode is long enough for the class GUIDs its flags
// announce.
BOOLEAN FormSetMatches(CONST EFI_IFR_FORM_SET &Record, CONST UINT8 *At, CONST EFI_GUID *Wanted) {
  EFI_GUID Guid;
  CopyMem(&Guid, At + offsetof(EFI_IFR_FORM_SET, Guid), sizeof(Guid));
  if (Wanted == nullptr || CompareGuid(&Guid, Wanted)) {
    return TRUE;
  }
  // The two low flag bits count the class GUIDs, 0 to 3, which follow the fixed part of the
  // opcode.
  for (UINTN Index = 0; Index < (Record.Flags & 3U); Index++) {
    EFI_GUID Class;
    CopyMem(&Class, At + offsetof(EFI_IFR_FORM_SET, ClassGuid) + Index * sizeof(EFI_GUID), sizeof(Class));
    if (CompareGuid(&Class, Wanted)) {
      return TRUE;
    }
  }
  return FALSE;
}

// Parses the body of the form set whose opcode is at Offset.
EFI_STATUS ParseFormSetBody(PARSER &P, UINTN Offset) {
  EFI_IFR_OP_HEADER Header;
  // The result needs no test, since the caller has already accepted the opcode at this offset.
  OpcodeAt(P, Offset, &Header);
  if (Header.Scope == 0) {
    return EFI_SUCCESS;
  }
  Offset += Header.Length;
  P.Depth = 0;
  // The form set's own scope goes on the stack first, so the loop ends when its END brings Depth
  // back to 0. Each case below has to move Offset past what it used, or return an error.
  EFI_STATUS Status = PushScope(P, EFI_IFR_FORM_SET_OP, BROWSER_NONE);
  while (!EFI_ERROR(Status) && P.Depth > 0) {
    if (!OpcodeAt(P, Offset, &Header)) {
      return EFI_INVALID_PARAMETER;
    }
    CONST UINT8 *At = P.Ifr + Offset;
    UINTN Length = Header.Length;
    switch (Header.OpCode) {
    case EFI_IFR_END_OP: {
      // Depth is above 0 by the loop condition, so there is a scope to take off. Restoring both
      // values suits each kind of scope, as one that changed neither restores the same values.
      SCOPE Scope = P.Scopes[--P.Depth];
      P.Condition = Scope.OuterCondition;
      P.Form = Scope.OuterForm;
      Offset += Length;
      break;
    }
    case EFI_IFR_FORM_OP: {
      // A form inside a form is refused, which keeps each form's statements in one run. A form
      // without a scope could hold no statements and have no END.
      if (Length < sizeof(EFI_IFR_FORM) || P.Form != BROWSER_NONE || Header.Scope == 0) {
        return EFI_INVALID_PARAMETER;
      }
      EFI_IFR_FORM Record = ReadRecord<EFI_IFR_FORM>(At, Length);
      BROWSER_FORM *Form = P.Forms.Append();
      if (Form == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      Form->FormId = Record.FormId;
      Form->Title = Record.FormTitle;
      Form->FirstStatement = P.Statements.Count;
      Status = PushScope(P, EFI_IFR_FORM_OP, BROWSER_NONE);
      P.Form = P.Forms.Count;
      Offset += Length;
      break;
    }
    case EFI_IFR_SUPPRESS_IF_OP:
    case EFI_IFR_GRAY_OUT_IF_OP:
    case EFI_IFR_DISABLE_IF_OP: {
      if (Header.Scope == 0) {
        return EFI_INVALID_PARAMETER;
      }
      BROWSER_CONDITION *Condition = P.Conditions.Append();
      if (Condition == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      Condition->Kind = Header.OpCode == EFI_IFR_SUPPRESS_IF_OP   ? BrowserConditionSuppress
                        : Header.OpCode == EFI_IFR_GRAY_OUT_IF_OP ? BrowserConditionGrayOut
                                                                  : BrowserConditionDisable;
      // The parent was added earlier and so has the smaller index. BrowserEvaluateConditions
      // relies on this for its walk to end.
      Condition->Parent = P.Condition;
      Offset += Length;
      // Leaves Offset on the first opcode after the expression, which is the body of the condition
      // or its END. The condition's scope is opened only then, so the END opcodes within the
      // expression do not touch P.Scopes.
      Status = ParseExpression(P, &Offset, Condition);
      if (!EFI_ERROR(Status)) {
        Status = PushScope(P, Header.OpCode, BROWSER_NONE);
        P.Condition = P.Conditions.Count;
      }
      break;
    }
    case EFI_IFR_VARSTORE_OP:
    case EFI_IFR_VARSTORE_EFI_OP:
      Status = AddVarstore(P, At, Length, Header.OpCode == EFI_IFR_VARSTORE_EFI_OP);
      if (!EFI_ERROR(Status)) {
        // Skip goes from the opcode itself, so Offset must not have been moved before. It also
        // passes anything the opcode holds in a scope.
        Status = Skip(P, &Offset);
      }
      break;
    case EFI_IFR_SUBTITLE_OP:
    case EFI_IFR_TEXT_OP:
    case EFI_IFR_CHECKBOX_OP:
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP:
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_REF_OP: {
      // Outside a form a statement has nowhere to show.
      if (P.Form == BROWSER_NONE) {
        Status = Skip(P, &Offset);
        break;
      }
      UINT32 Added = BROWSER_NONE;
      Status = AddStatement(P, At, Header, &Added);
      // An opened scope carries the statement's index + 1, by which the options and defaults that
      // follow find their owner through EnclosingStatement.
      if (!EFI_ERROR(Status) && Header.Scope != 0) {
        Status = PushScope(P, Header.OpCode, Added);
      }
      Offset += Length;
      break;
    }
    case EFI_IFR_ONE_OF_OPTION_OP:
      Status = AddOption(P, At, Length);
      if (!EFI_ERROR(Status)) {
        Status = Skip(P, &Offset);
      }
      break;
    case EFI_IFR_DEFAULT_OP:
      AddDefault(P, At, Length);
      Status = Skip(P, &Offset);
      break;
    default:
      // An opcode not handled above is passed over together with its whole scope, so its END
      // opcodes do not reach the END case and take off a scope they do not belong to.
      Status = Skip(P, &Offset);
      break;
    }
  }
  return Status;
}

// Frees what each varstore owns but not the array, which the caller releases afterwards. Null
// members are skipped, so it also serves a varstore whose allocations failed halfway.
VOID FreeVarstoreBuffers(BROWSER_VARSTORE *Varstores, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Varstores[Index].Name != nullptr) {
      FreePool(Varstores[Index].Name);
    }
    if (Varstores[Index].Buffer != nullptr) {
      FreePool(Varstores[Index].Buffer);
    }
    if (Varstores[Index].Saved != nullptr) {
      FreePool(Varstores[Index].Saved);
    }
  }
}

//
// Expressions.
//
enum VALUE_KIND : UINT8 { ValueUndefined, ValueNumber, ValueBoolean, ValueString };

// Text points into a varstore's Buffer and is not owned, so a value may be used only while the
// form set stays unchanged, as it does within one evaluation.
struct VALUE {
  UINT8 Kind;
  UINT64 Number;
  CONST UINT8 *Text; // little-endian UCS-2 in a varstore copy
  UINTN Units;       // at most this many characters (it may end sooner in a null)
};

VALUE QuestionValue(BROWSER_FORMSET *FormSet, EFI_QUESTION_ID QuestionId) {
  VALUE Value = {ValueUndefined, 0, nullptr, 0};
  BROWSER_STATEMENT *Statement = BrowserFindQuestion(FormSet, QuestionId);
  if (Statement == nullptr) {
    // An unknown question gives an undefined value rather than an error, and a condition resting
    // on it does not hold.
    return Value;
  }
  switch (Statement->OpCode) {
  case EFI_IFR_CHECKBOX_OP:
    Value.Kind = ValueBoolean;
    // Any nonzero byte in storage counts as checked and is brought to 1, so that it compares equal
    // to a literal 1 and to another checked box.
    Value.Number = BrowserReadNumber(FormSet, Statement) != 0 ? 1 : 0;
    break;
  case EFI_IFR_NUMERIC_OP:
  case EFI_IFR_ONE_OF_OP:
    Value.Kind = ValueNumber;
    Value.Number = BrowserReadNumber(FormSet, Statement);
    break;
  case EFI_IFR_STRING_OP:
  case EFI_IFR_PASSWORD_OP: {
    BROWSER_VARSTORE *Store = BrowserFindVarstore(FormSet, Statement->VarStoreId);
    Value.Kind = ValueString;
    // A string with no storage stays at zero units and compares as an empty string. TextUnit does
    // not touch the null Text then.
    if (Store != nullptr && Statement->Width != 0) {
      Value.Text = Store->Buffer + Statement->Offset;
      Value.Units = Statement->MaxSize;
    }
    break;
  }
  default:
    break;
  }
  return Value;
}

CHAR16 TextUnit(CONST VALUE &Value, UINTN Index) {
  // Reading past the field gives 0, so a string that fills its field without a null still ends.
  // "AB" in a field of 2 equals "AB" with a null in a field of 10: at index 2 both give 0.
  return Index < Value.Units ? static_cast<CHAR16>(Value.Text[2 * Index] | (Value.Text[2 * Index + 1] << 8)) : 0;
}

// EQUAL of two values: a boolean result, or undefined when they cannot be compared.
VALUE Compare(CONST VALUE &Left, CONST VALUE &Right, BOOLEAN Negate) {
  VALUE Result = {ValueUndefined, 0, nullptr, 0};
  BOOLEAN Same;
  // A number and a boolean are not comparable even when both hold 1, so comparing a checkbox with
  // a numeric by EQ_ID_ID is undefined.
  if ((Left.Kind == ValueNumber || Left.Kind == ValueBoolean) && Left.Kind == Right.Kind) {
    Same = Left.Number == Right.Number;
  } else if (Left.Kind == ValueString && Right.Kind == ValueString) {
    Same = TRUE;
    for (UINTN Index = 0;; Index++) {
      CHAR16 A = TextUnit(Left, Index);
      CHAR16 B = TextUnit(Right, Index);
      if (A != B) {
        Same = FALSE;
        break;
      }
      if (A == 0) {
        break;
      }
    }
  } else {
    return Result;
  }
  Result.Kind = ValueBoolean;
  // With Negate the truth is turned round: equal values give 1 != 1, hence 0. Values that cannot
  // be compared have returned undefined above, also for NOT_EQUAL.
  Result.Number = (Same != Negate) ? 1 : 0;
  return Result;
}

VALUE Boolean(BOOLEAN Truth) { return VALUE{ValueBoolean, Truth ? 1U : 0U, nullptr, 0}; }

} // namespace

// Walks the package, builds the first matching form set in a PARSER on the stack, checks it and
// hands its arrays to the result. EFI_NOT_FOUND means a well-formed package without a match, which
// lets BrowserLoadFormSet try the next one; malformed data gives EFI_INVALID_PARAMETER. On failure
// all that was built is freed and the output stays null.
EFI_STATUS BrowserParseFormSet(IN CONST UINT8 *Ifr, IN UINTN IfrSize, IN CONST EFI_GUID *FormSetGuid OPTIONAL,
                               OUT BROWSER_FORMSET **FormSet) {
  // Sizes above 32 bits are refused because conditions keep their expression offsets as UINT32.
  if ((Ifr == nullptr && IfrSize != 0) || FormSet == nullptr || IfrSize > MAX_UINT32) {
    return EFI_INVALID_PARAMETER;
  }
  *FormSet = nullptr;
  PARSER P;
  ZeroMem(&P, sizeof(P));
  P.Ifr = Ifr;
  P.Size = IfrSize;
  EFI_STATUS Status = EFI_NOT_FOUND;
  UINTN Offset = 0;
  EFI_IFR_FORM_SET Record;
  ZeroMem(&Record, sizeof(Record));
  EFI_IFR_FORM_SET Chosen;
  ZeroMem(&Chosen, sizeof(Chosen));
  BOOLEAN Found = FALSE;
  while (Offset < IfrSize) {
    EFI_IFR_OP_HEADER Header;
    if (!OpcodeAt(P, Offset, &Header)) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    if (Header.OpCode == EFI_IFR_FORM_SET_OP) {
      if (Header.Length < offsetof(EFI_IFR_FORM_SET, ClassGuid)) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      Record = ReadRecord<EFI_IFR_FORM_SET>(Ifr + Offset, Header.Length);
      // The announced class GUIDs must lie inside the opcode before FormSetMatches reads them: a
      // count of 2 needs 32 bytes after the fixed part.
      if (Header.Length < offsetof(EFI_IFR_FORM_SET, ClassGuid) + (Record.Flags & 3U) * sizeof(EFI_GUID)) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      // Only the first match is parsed. Form sets after it are stepped over opcode by opcode, so
      // their framing is checked but not their contents.
      if (!Found && FormSetMatches(Record, Ifr + Offset, FormSetGuid)) {
        // Offset is passed by value, so it still stands on the form set's opcode and the Skip
        // below steps over the same form set once more.
        Status = ParseFormSetBody(P, Offset);
        if (EFI_ERROR(Status)) {
          break;
        }
        Found = TRUE;
        Chosen = Record;
      }
    } else if (Header.OpCode == EFI_IFR_END_OP) {
      // An END that closes no scope.
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    // The rest of the package is walked too: a package is taken whole or not at all.
    Status = Skip(P, &Offset);
    if (EFI_ERROR(Status)) {
      break;
    }
    Status = Found ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  // Every question must fit its varstore.
  for (UINT32 Index = 0; Status == EFI_SUCCESS && Index < P.Statements.Count; Index++) {
    BROWSER_STATEMENT *Statement = &P.Statements.Items[Index];
    if (Statement->VarStoreId == 0) {
      continue;
    }
    BROWSER_VARSTORE *Store = nullptr;
    for (UINT32 Other = 0; Other < P.Varstores.Count; Other++) {
      if (P.Varstores.Items[Other].Id == Statement->VarStoreId) {
        Store = &P.Varstores.Items[Other];
      }
    }
    // The sum is made in UINTN because in 16 bits it could wrap: offset 65535 with width 2 gives
    // 65537, not 1. For a store of 4 bytes, offset 2 with width 2 just fits and offset 3 does not.
    // The functions that read and write values rely on this and do not check the range again.
    if (Store == nullptr || static_cast<UINTN>(Statement->Offset) + Statement->Width > Store->Size) {
      Status = EFI_INVALID_PARAMETER;
    }
  }

  BROWSER_FORMSET *Result = nullptr;
  if (Status == EFI_SUCCESS) {
    Result = static_cast<BROWSER_FORMSET *>(AllocateZeroPool(sizeof(BROWSER_FORMSET)));
    UINT8 *Copy = static_cast<UINT8 *>(AllocateCopyPool(IfrSize == 0 ? 1 : IfrSize, Ifr));
    if (Result == nullptr || Copy == nullptr) {
      if (Result != nullptr) {
        FreePool(Result);
      }
      if (Copy != nullptr) {
        FreePool(Copy);
      }
      Result = nullptr;
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      Result->Ifr = Copy;
      Result->IfrSize = IfrSize;
    }
  }
  if (EFI_ERROR(Status)) {
    FreeVarstoreBuffers(P.Varstores.Items, P.Varstores.Count);
    P.Forms.Free();
    P.Statements.Free();
    P.Options.Free();
    P.Conditions.Free();
    P.Varstores.Free();
    return Status;
  }
  CopyMem(&Result->Guid, reinterpret_cast<CONST UINT8 *>(&Chosen) + offsetof(EFI_IFR_FORM_SET, Guid),
          sizeof(Result->Guid));
  Result->Title = Chosen.FormSetTitle;
  Result->Help = Chosen.Help;
  Result->ClassGuidCount = static_cast<UINT8>(Chosen.Flags & 3U);
  // From here the arrays belong to the form set and P must not be freed; BrowserFreeFormSet
  // releases them.
  Result->Forms = P.Forms.Items;
  Result->FormCount = P.Forms.Count;
  Result->Statements = P.Statements.Items;
  Result->StatementCount = P.Statements.Count;
  Result->Options = P.Options.Items;
  Result->OptionCount = P.Options.Count;
  Result->Conditions = P.Conditions.Items;
  Result->ConditionCount = P.Conditions.Count;
  Result->Varstores = P.Varstores.Items;
  Result->VarstoreCount = P.Varstores.Count;
  // The defaults stand until storage says otherwise.
  for (UINT32 Index = 0; Index < Result->StatementCount; Index++) {
    BROWSER_STATEMENT *Statement = &Result->Statements[Index];
    // BrowserWriteNumber looks up the varstore through the form set, so this has to follow the
    // hand-over of the arrays. Where two questions share storage, the default of the later one
    // stands.
    if (Statement->HasDefault && Statement->Width != 0 && Statement->Width <= sizeof(UINT64)) {
      BrowserWriteNumber(Result, Statement, Statement->Default);
    }
  }
  // Taken after the defaults are written, so both copies start out equal.
  for (UINT32 Index = 0; Index < Result->VarstoreCount; Index++) {
    CopyMem(Result->Varstores[Index].Saved, Result->Varstores[Index].Buffer, Result->Varstores[Index].Size);
  }
  *FormSet = Result;
  return EFI_SUCCESS;
}

VOID BrowserFreeFormSet(IN BROWSER_FORMSET *FormSet) {
  if (FormSet == nullptr) {
    return;
  }
  // Must come before the loop below, which frees the Varstores array these buffers are found
  // through.
  FreeVarstoreBuffers(FormSet->Varstores, FormSet->VarstoreCount);
  VOID *Buffers[] = {FormSet->Forms, FormSet->Statements, FormSet->Options, FormSet->Conditions, FormSet->Varstores,
                   FormSet->Ifr};
  for (VOID *Buffer : Buffers) {
    if (Buffer != nullptr) {
      FreePool(Buffer);
    }
  }
  FreePool(FormSet);
}

// Exports the package list of Handle and tries its form packages in order until one holds a wanted
// form set. The output is meaningful only on success, and the caller then owns the form set and
// releases it with BrowserFreeFormSet.
EFI_STATUS BrowserLoadFormSet(IN EFI_HII_HANDLE Handle, IN CONST EFI_GUID *FormSetGuid OPTIONAL,
                              OUT BROWSER_FORMSET **FormSet) {
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  EFI_STATUS Status =
      gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database));
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }
  UINTN Size = 0;
  // The call with size 0 only asks for the size needed. A success here means there was nothing to
  // export and is reported as EFI_NOT_FOUND.
  Status = Database->ExportPackageLists(Database, Handle, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  UINT8 *List = static_cast<UINT8 *>(AllocatePool(Size));
  if (List == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = Database->ExportPackageLists(Database, Handle, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List));
  EFI_STATUS Result = EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) {
    Result = Status;
  }
  UINTN Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (!EFI_ERROR(Status) && Offset + sizeof(EFI_HII_PACKAGE_HEADER) <= Size) {
    EFI_HII_PACKAGE_HEADER Package;
    CopyMem(&Package, List + Offset, sizeof(Package));
    // A package length includes its header. One shorter than that would keep the walk from moving
    // on as it should, and one past the end would reach outside the list.
    if (Package.Length < sizeof(Package) || Package.Length > Size - Offset || Package.Type == EFI_HII_PACKAGE_END) {
      break;
    }
    if (Package.Type == EFI_HII_PACKAGE_FORMS) {
      Result = BrowserParseFormSet(List + Offset + sizeof(Package), Package.Length - sizeof(Package), FormSetGuid,
                                   FormSet);
      // Only a package without a match lets the search go on. A malformed package ends it with its
      // error, even if a later one might match.
      if (Result != EFI_NOT_FOUND) {
        break;
      }
    }
    Offset += Package.Length;
  }
  // The list can go already, because the parser made its own copy of the package and keeps no
  // pointer into this one.
  FreePool(List);
  if (EFI_ERROR(Result)) {
    return Result;
  }
  BROWSER_FORMSET *Loaded = *FormSet;
  Loaded->HiiHandle = Handle;
  // Neither the driver handle nor its configuration access protocol is required. Without them
  // ConfigAccess is null and the load still succeeds, so users of the form set must test it.
  if (!EFI_ERROR(Database->GetPackageListHandle(Database, Handle, &Loaded->DriverHandle))) {
    if (EFI_ERROR(gBS->HandleProtocol(Loaded->DriverHandle, &gEfiHiiConfigAccessProtocolGuid,
                                      reinterpret_cast<VOID **>(&Loaded->ConfigAccess)))) {
      Loaded->ConfigAccess = nullptr;
    }
  }
  return EFI_SUCCESS;
}

BROWSER_STATEMENT *BrowserFindQuestion(IN BROWSER_FORMSET *FormSet, IN EFI_QUESTION_ID QuestionId) {
  for (UINT32 Index = 0; Index < FormSet->StatementCount; Index++) {
    BROWSER_STATEMENT *Statement = &FormSet->Statements[Index];
    // Subtitles and texts carry no question id and keep the zero of their record, so they are left
    // out lest a search for id 0 find them. If an id occurs twice, the first in IFR order wins.
    if (Statement->QuestionId == QuestionId && Statement->OpCode != EFI_IFR_SUBTITLE_OP &&
        Statement->OpCode != EFI_IFR_TEXT_OP) {
      return Statement;
    }
  }
  return nullptr;
}

BROWSER_VARSTORE *BrowserFindVarstore(IN BROWSER_FORMSET *FormSet, IN EFI_VARSTORE_ID Id) {
  for (UINT32 Index = 0; Index < FormSet->VarstoreCount; Index++) {
    // Id 0 matches nothing, as AddVarstore refuses it, so questions without a varstore get null
    // here.
    if (FormSet->Varstores[Index].Id == Id) {
      return &FormSet->Varstores[Index];
    }
  }
  return nullptr;
}

BROWSER_FORM *BrowserFindForm(IN BROWSER_FORMSET *FormSet, IN EFI_FORM_ID FormId) {
  for (UINT32 Index = 0; Index < FormSet->FormCount; Index++) {
    // Form id 0 stands for the first form. The result is null if the form set has no forms or the
    // id is unknown.
    if (FormId == 0 || FormSet->Forms[Index].FormId == FormId) {
      return &FormSet->Forms[Index];
    }
  }
  return nullptr;
}

UINT64 BrowserReadNumber(IN BROWSER_FORMSET *FormSet, IN CONST BROWSER_STATEMENT *Statement) {
  // Statements without a value and strings longer than 8 bytes read as 0, so callers need not sort
  // them out first.
  if (Statement->Width == 0 || Statement->Width > sizeof(UINT64)) {
    return 0;
  }
  if (Statement->VarStoreId == 0) {
    return Statement->Local;
  }
  BROWSER_VARSTORE *Store = BrowserFindVarstore(FormSet, Statement->VarStoreId);
  return Store == nullptr ? 0 : ReadLittle(Store->Buffer + Statement->Offset, Statement->Width);
}

VOID BrowserWriteNumber(IN BROWSER_FORMSET *FormSet, IN BROWSER_STATEMENT *Statement, IN UINT64 Value) {
  if (Statement->Width == 0 || Statement->Width > sizeof(UINT64)) {
    return;
  }
  // Cuts the value to the question's width: 0x1FF in one byte becomes 0xFF. Local thus reads back
  // just as a varstore would. Width 8 needs no mask, and its shift by 64 would be undefined.
  if (Statement->Width < sizeof(UINT64)) {
    Value &= (static_cast<UINT64>(1) << (8 * Statement->Width)) - 1;
  }
  if (Statement->VarStoreId == 0) {
    Statement->Local = Value;
    return;
  }
  BROWSER_VARSTORE *Store = BrowserFindVarstore(FormSet, Statement->VarStoreId);
  if (Store != nullptr) {
    // Changes only the working Buffer; Saved keeps its earlier contents.
    WriteLittle(Store->Buffer + Statement->Offset, Statement->Width, Value);
  }
}

// Text must have room for MaxSize + 1 characters. A field filled to the end holds no null in
// storage, and the terminator then goes to index MaxSize.
VOID BrowserReadText(IN BROWSER_FORMSET *FormSet, IN CONST BROWSER_STATEMENT *Statement, OUT CHAR16 *Text) {
  Text[0] = 0;
  BROWSER_VARSTORE *Store = BrowserFindVarstore(FormSet, Statement->VarStoreId);
  if (Store == nullptr || Statement->Width == 0) {
    return;
  }
  CONST UINT8 *At = Store->Buffer + Statement->Offset;
  UINTN Index = 0;
  for (; Index < Statement->MaxSize; Index++) {
    Text[Index] = static_cast<CHAR16>(ReadLittle(At + 2 * Index, 2));
    if (Text[Index] == 0) {
      break;
    }
  }
  Text[Index] = 0;
}

VOID BrowserWriteText(IN BROWSER_FORMSET *FormSet, IN BROWSER_STATEMENT *Statement, IN CONST CHAR16 *Text) {
  BROWSER_VARSTORE *Store = BrowserFindVarstore(FormSet, Statement->VarStoreId);
  if (Store == nullptr || Statement->Width == 0) {
    return;
  }
  UINT8 *At = Store->Buffer + Statement->Offset;
  BOOLEAN Ended = FALSE;
  // Fills the whole field, so no rest of a longer old value stays behind: "AB" in a field of 4 is
  // stored as A, B, 0, 0. Once Ended is set, Text is not read any further. A longer text is cut at
  // MaxSize and stored without a null.
  for (UINTN Index = 0; Index < Statement->MaxSize; Index++) {
    Ended = Ended || Text[Index] == 0;
    WriteLittle(At + 2 * Index, 2, Ended ? 0 : Text[Index]);
  }
}

BOOLEAN BrowserEvaluateCondition(IN BROWSER_FORMSET *FormSet, IN CONST BROWSER_CONDITION *Condition) {
  // A condition that cannot be worked out counts as not holding, so what it guards stays shown and
  // usable.
  if (Condition->Unsupported) {
    return FALSE;
  }
  // Holds the operands of the postfix expression. For "question 5 equals 1, NOT" with the question
  // at 0, EQ_ID_VAL pushes false, NOT takes it off and pushes true, and the condition holds.
  VALUE Stack[BROWSER_MAX_EXPRESSION_DEPTH];
  UINTN Depth = 0;
  CONST UINT8 *Ifr = FormSet->Ifr;
  // The parser checked the lengths and the stack depth of every opcode here.
  for (UINTN Offset = Condition->Expression; Offset < Condition->ExpressionEnd;) {
    EFI_IFR_OP_HEADER Header = ReadHeader(Ifr + Offset);
    CONST UINT8 *At = Ifr + Offset;
    // The end of a scope an expression opcode opened adds nothing to the value.
    if (Header.OpCode == EFI_IFR_END_OP) {
      Offset += Header.Length;
      continue;
    }
    VALUE Result = {ValueUndefined, 0, nullptr, 0};
    switch (Header.OpCode) {
    case EFI_IFR_EQ_ID_VAL_OP: {
      EFI_IFR_EQ_ID_VAL Record = ReadRecord<EFI_IFR_EQ_ID_VAL>(At, Header.Length);
      VALUE Question = QuestionValue(FormSet, Record.QuestionId);
      // Here a checkbox may be compared with a number, unlike in Compare. A string question leaves
      // the result undefined.
      if (Question.Kind == ValueNumber || Question.Kind == ValueBoolean) {
        Result = Boolean(Question.Number == Record.Value);
      }
      break;
    }
    case EFI_IFR_EQ_ID_ID_OP: {
      EFI_IFR_EQ_ID_ID Record = ReadRecord<EFI_IFR_EQ_ID_ID>(At, Header.Length);
      Result = Compare(QuestionValue(FormSet, Record.QuestionId1), QuestionValue(FormSet, Record.QuestionId2), FALSE);
      break;
    }
    case EFI_IFR_EQ_ID_VAL_LIST_OP: {
      EFI_IFR_EQ_ID_VAL_LIST Record = ReadRecord<EFI_IFR_EQ_ID_VAL_LIST>(At, Header.Length);
      VALUE Question = QuestionValue(FormSet, Record.QuestionId);
      if (Question.Kind == ValueNumber || Question.Kind == ValueBoolean) {
        BOOLEAN Found = FALSE;
        for (UINTN Index = 0; Index < Record.ListLength && !Found; Index++) {
          // The list entries are two bytes each, and ParseExpression made sure that ListLength of
          // them lie inside the opcode.
          Found = ReadLittle(At + offsetof(EFI_IFR_EQ_ID_VAL_LIST, ValueList) + 2 * Index, 2) == Question.Number;
        }
        Result = Boolean(Found);
      }
      break;
    }
    case EFI_IFR_QUESTION_REF1_OP:
      Result = QuestionValue(FormSet, ReadRecord<EFI_IFR_QUESTION_REF1>(At, Header.Length).QuestionId);
      break;
    case EFI_IFR_UINT8_OP:
    case EFI_IFR_UINT16_OP:
    case EFI_IFR_UINT32_OP:
    case EFI_IFR_UINT64_OP:
      Result.Kind = ValueNumber;
      Result.Number = ReadLittle(At + sizeof(EFI_IFR_OP_HEADER),
                                 Header.OpCode == EFI_IFR_UINT8_OP    ? 1
                                 : Header.OpCode == EFI_IFR_UINT16_OP ? 2
                                 : Header.OpCode == EFI_IFR_UINT32_OP ? 4
                                                                      : 8);
      break;
    case EFI_IFR_TRUE_OP:
      Result = Boolean(TRUE);
      break;
    case EFI_IFR_FALSE_OP:
      Result = Boolean(FALSE);
      break;
    case EFI_IFR_NOT_OP: {
      VALUE Operand = Stack[--Depth];
      // An undefined operand stays undefined, so NOT cannot turn a question that was not found
      // into a condition that holds.
      if (Operand.Kind == ValueBoolean) {
        Result = Boolean(Operand.Number == 0);
      }
      break;
    }
    case EFI_IFR_AND_OP:
    case EFI_IFR_OR_OP: {
      // The right operand was pushed last and comes off first.
      VALUE Right = Stack[--Depth];
      VALUE Left = Stack[--Depth];
      // Both sides must be booleans. There is no short cut: TRUE OR an undefined value is
      // undefined, and so the condition does not hold.
      if (Left.Kind == ValueBoolean && Right.Kind == ValueBoolean) {
        Result = Boolean(Header.OpCode == EFI_IFR_AND_OP ? (Left.Number != 0 && Right.Number != 0)
                                                         : (Left.Number != 0 || Right.Number != 0));
      }
      break;
    }
    case EFI_IFR_EQUAL_OP:
    case EFI_IFR_NOT_EQUAL_OP: {
      VALUE Right = Stack[--Depth];
      VALUE Left = Stack[--Depth];
      Result = Compare(Left, Right, Header.OpCode == EFI_IFR_NOT_EQUAL_OP);
      break;
    }
    default:
      return FALSE;
    }
    Stack[Depth++] = Result;
    Offset += Header.Length;
  }
  // Only a true boolean makes the condition hold; an undefined value or a bare number, even a
  // nonzero one, does not.
  return Depth == 1 && Stack[0].Kind == ValueBoolean && Stack[0].Number != 0;
}

// Condition is index + 1 of the innermost condition, as statements and options store it. The walk
// follows Parent outwards and gathers the effects, so a gray-out that holds inside a suppress-if
// that holds sets both flags.
BROWSER_VISIBILITY BrowserEvaluateConditions(IN BROWSER_FORMSET *FormSet, IN UINT32 Condition) {
  BROWSER_VISIBILITY Visibility = {FALSE, FALSE};
  // The parser only links a condition to ones made before it, so the walk ends.
  while (Condition != BROWSER_NONE && Condition <= FormSet->ConditionCount) {
    CONST BROWSER_CONDITION *Current = &FormSet->Conditions[Condition - 1];
    if (BrowserEvaluateCondition(FormSet, Current)) {
      if (Current->Kind == BrowserConditionGrayOut) {
        Visibility.GrayedOut = TRUE;
      } else {
        // Suppress-if and disable-if have the same effect here.
        Visibility.Suppressed = TRUE;
      }
    }
    Condition = Current->Parent;
  }
  return Visibility;
}
