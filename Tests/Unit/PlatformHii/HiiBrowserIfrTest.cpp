// The browser's IFR parser and condition evaluator over form packages built here: what a good package becomes,
// every kind of malformed package refused, unknown opcodes stepped over, the expressions against the copies,
// and every pool failure while parsing leaving nothing behind.
#include "BrowserTestKit.h"

#include <CoreFixture.h>
#include <HiiBrowserIfr.h>

#include <Library/BaseMemoryLib.h>

using namespace BrowserTest;

namespace {

// Builds IFR byte strings with the kit's opcode helpers, hands them to BrowserParseFormSet and
// checks the form set that comes back, or the status when there should be none. The fixture keeps
// one parsed form set at a time; the next Parse or TearDown releases it. Tests of conditions write
// new values straight into a varstore's Buffer after parsing and evaluate again, with no second
// parse. Two parameterised suites put tables of malformed packages and of expressions through one
// check each. The last test repeats a parse while a different pool allocation fails each time.
constexpr EFI_GUID FormSetGuid = {0x51a7e001, 0x0001, 0x4002, {0x80, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06}};
constexpr EFI_GUID ClassGuid = {0x51a7e001, 0x0001, 0x4002, {0x80, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x07}};
// Identifies varstores, so it must not select a form set: AGoodPackage expects EFI_NOT_FOUND for
// it until a form set carrying this GUID is appended. The three GUIDs differ only in their last
// byte, so a match needs the full comparison.
constexpr EFI_GUID StoreGuid = {0x51a7e001, 0x0001, 0x4002, {0x80, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x08}};

class HiiBrowserIfrTest : public CoreFixture {
protected:
  // Releases the form set before the base fixture is torn down. A test that never parsed, or whose
  // parse was refused, passes null here.
  void TearDown() override {
    BrowserFreeFormSet(Parsed);
    Parsed = nullptr;
    CoreFixture::TearDown();
  }
  // Drops the previous result first, so a test may parse repeatedly without leaking; every pointer
  // taken from the old Parsed is stale afterwards. Ifr is often a temporary that is gone when
  // Parsed is read, so the form set must not point into the package bytes. A null Guid asks for no
  // particular form set.
  EFI_STATUS Parse(const BYTES &Ifr, const EFI_GUID *Guid = nullptr) {
    BrowserFreeFormSet(Parsed);
    Parsed = nullptr;
    return BrowserParseFormSet(Ifr.data(), Ifr.size(), Guid, &Parsed);
  }
  BROWSER_FORMSET *Parsed = nullptr;
};

// A form set with one varstore of 16 bytes around Inner in form 1.
BYTES WithForm(const BYTES &Inner, const BYTES &Before = {}) {
  // Before lands ahead of varstore 1, inside the form set, which is how a case declares a second
  // varstore with the same id.
  return FormSet(FormSetGuid, 1, 2, Before + Varstore(1, StoreGuid, 16, "Data") + Form(1, 3, Inner));
}

TEST_F(HiiBrowserIfrTest, AGoodPackage) {
  // The questions fill varstore 1 exactly: checkbox at 0, numeric at 2 and 3, one-of at 4, form
  // 2's checkbox at 5, and the string at 6 with 5 characters of 2 bytes, ending at 16. The
  // password's 2 characters take all 4 bytes of varstore 2. Moving or widening a question can
  // therefore turn this into a refused package.
  BYTES Ifr = FormSet(
      FormSetGuid, 1, 2,
      Op(EFI_IFR_GUID_OP, false, BYTES(16, 0xAB)) + Op(EFI_IFR_DEFAULTSTORE_OP, false, {0, 0, 0, 0}) +
          Varstore(1, StoreGuid, 16, "Data") + VarstoreEfi(2, StoreGuid, 7, 4, "Efi") +
          Form(1, 3,
               Subtitle(4) + Checkbox(5, 6, 0x10, 1, 0, EFI_IFR_FLAG_CALLBACK, EFI_IFR_CHECKBOX_DEFAULT) +
                   Numeric(7, 0, 0x11, 1, 2, 0, 2, 5, 500, 5) +
                   OneOf(8, 0, 0x12, 1, 4, 0, 1,
                         Option(9, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1) +
                             SuppressIf(True(), Option(10, EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_8, 2))) +
                   String(11, 0, 0x13, 1, 6, 0, 1, 5) + Password(12, 0, 0x14, 2, 0, 0, 0, 2) +
                   GrayOutIf(EqIdVal(0x10, 0), Action(13, 0, 0x15, 0, 14)) + Text(15, 0, 16) + Ref(17, 0, 0x16, 2)) +
          Form(2, 18,
               Numeric(19, 0, 0x17, 0, 0, 0, 1, 0, 0, 0) +
                   Checkbox(20, 0, 0x18, 1, 5, 0, 0, Default(EFI_IFR_TYPE_BOOLEAN, 1))),
      {ClassGuid});
  ASSERT_EQ(Parse(Ifr), EFI_SUCCESS);
  EXPECT_TRUE(CompareGuid(&Parsed->Guid, &FormSetGuid));
  EXPECT_EQ(Parsed->Title, 1);
  EXPECT_EQ(Parsed->Help, 2);
  EXPECT_EQ(Parsed->ClassGuidCount, 1);
  // Asserted, not just expected, because the lines below index Forms; the same goes for the
  // varstore and option counts.
  ASSERT_EQ(Parsed->FormCount, 2u);
  EXPECT_EQ(Parsed->Forms[0].FormId, 1);
  // Subtitle, checkbox, numeric, one-of, string, password, action, text and reference make nine.
  // Options and condition opcodes are not statements.
  EXPECT_EQ(Parsed->Forms[0].StatementCount, 9u);
  // Statements of all forms share one array, so form 2 starts where form 1's nine end.
  EXPECT_EQ(Parsed->Forms[1].FirstStatement, 9u);
  ASSERT_EQ(Parsed->VarstoreCount, 2u);
  EXPECT_EQ(Parsed->Varstores[0].Size, 16);
  EXPECT_EQ(std::u16string(Parsed->Varstores[0].Name), u"Data");
  EXPECT_FALSE(Parsed->Varstores[0].Efi);
  EXPECT_TRUE(Parsed->Varstores[1].Efi);
  EXPECT_EQ(Parsed->Varstores[1].Attributes, 7u);

  BROWSER_STATEMENT *Checkbox = BrowserFindQuestion(Parsed, 0x10);
  ASSERT_NE(Checkbox, nullptr);
  EXPECT_EQ(Checkbox->Prompt, 5);
  EXPECT_EQ(Checkbox->Help, 6);
  EXPECT_EQ(Checkbox->QuestionFlags, EFI_IFR_FLAG_CALLBACK);
  EXPECT_EQ(BrowserReadNumber(Parsed, Checkbox), 1u) << "its default";
  BROWSER_STATEMENT *Numeric = BrowserFindQuestion(Parsed, 0x11);
  EXPECT_EQ(Numeric->Width, 2);
  EXPECT_EQ(Numeric->Minimum, 5u);
  EXPECT_EQ(Numeric->Maximum, 500u);
  EXPECT_EQ(Numeric->Step, 5u);
  BROWSER_STATEMENT *OneOf = BrowserFindQuestion(Parsed, 0x12);
  ASSERT_EQ(OneOf->OptionCount, 2u);
  // FirstOption is an index into the form set's shared option array, so the second option is
  // FirstOption + 1.
  EXPECT_EQ(Parsed->Options[OneOf->FirstOption + 1].Value, 2u);
  EXPECT_TRUE(BrowserEvaluateConditions(Parsed, Parsed->Options[OneOf->FirstOption + 1].Condition).Suppressed);
  // Option 2 is chosen as the default although its own condition suppresses it, as the line before
  // shows.
  EXPECT_EQ(BrowserReadNumber(Parsed, OneOf), 2u) << "the default option";
  BROWSER_STATEMENT *String = BrowserFindQuestion(Parsed, 0x13);
  // Width counts bytes, not characters: 5 characters of 2 bytes are 10. MinSize stays in
  // characters.
  EXPECT_EQ(String->Width, 10);
  EXPECT_EQ(String->MinSize, 1);
  EXPECT_EQ(BrowserFindQuestion(Parsed, 0x14)->VarStoreId, 2);
  BROWSER_STATEMENT *Action = BrowserFindQuestion(Parsed, 0x15);
  EXPECT_EQ(Action->QuestionConfig, 14);
  // The action is grayed out while question 0x10 equals 0, but that checkbox's default has already
  // set it to 1.
  EXPECT_TRUE(BrowserEvaluateConditions(Parsed, Action->Condition).GrayedOut == FALSE) << "the checkbox is on";
  EXPECT_EQ(BrowserFindQuestion(Parsed, 0x16)->RefFormId, 2);
  BROWSER_STATEMENT *Local = BrowserFindQuestion(Parsed, 0x17);
  // Minimum and maximum are both 0 in the package, which stands for no limits, so one byte gives
  // 0xFF. This question also names varstore 0, which is accepted without a declaration, unlike the
  // undeclared varstore 7 in the malformed table.
  EXPECT_EQ(Local->Maximum, 0xFFu) << "no bounds: the width's";
  EXPECT_EQ(BrowserReadNumber(Parsed, BrowserFindQuestion(Parsed, 0x18)), 1u) << "DEFAULT opcode";
  EXPECT_EQ(Parsed->Varstores[0].Buffer[5], 1);
  // Defaults go into Saved as well as Buffer, so a freshly parsed form set shows no difference
  // between the two.
  EXPECT_EQ(CompareMem(Parsed->Varstores[0].Buffer, Parsed->Varstores[0].Saved, 16), 0);

  // A form set is found by its GUID or a class GUID, and only those.
  EXPECT_EQ(Parse(Ifr, &ClassGuid), EFI_SUCCESS);
  EXPECT_EQ(Parse(Ifr, &StoreGuid), EFI_NOT_FOUND);
  // The wanted form set is the second in the package, so the parser has to pass over the whole
  // first one to reach title 9.
  EXPECT_EQ(Parse(Ifr + FormSet(StoreGuid, 9, 9, {}), &StoreGuid), EFI_SUCCESS);
  EXPECT_EQ(Parsed->Title, 9);
  EXPECT_EQ(Parse({}), EFI_NOT_FOUND);
}

// The reference forms differ in length; a short one at the end of the package is read within its own bytes.
TEST_F(HiiBrowserIfrTest, ReferencesOfEveryLength) {
  // Form 2 does not exist in this package; the parser records the target without requiring it.
  ASSERT_EQ(Parse(WithForm(Ref(1, 1, 1, 2))), EFI_SUCCESS);
  EXPECT_EQ(Parsed->Statements[0].RefFormId, 2);
  // Eleven bytes hold just the question header, with no FormId after it, so the target must come
  // out as 0 and not as bytes of the next opcode.
  BYTES Ref5 = Op(EFI_IFR_REF_OP, false, BYTES(11, 0));
  ASSERT_EQ(Parse(WithForm(Ref5)), EFI_SUCCESS);
  EXPECT_EQ(Parsed->Statements[0].RefFormId, 0);
  // REF3 into another form set is not followed.
  BYTES Body(31, 0);
  Body[11] = 2; // FormId
  Body[15] = 1; // a form set GUID that is not zero
  ASSERT_EQ(Parse(WithForm(Op(EFI_IFR_REF_OP, false, Body))), EFI_SUCCESS);
  EXPECT_EQ(Parsed->Statements[0].RefFormId, 0);
}

TEST_F(HiiBrowserIfrTest, UnknownOpcodesAreSteppedOverWithTheirScopes) {
  // The checkbox sits in the scope of an opcode the parser does not know, so it must vanish
  // together with that scope, up to the matching END.
  BYTES Unknown = Op(0x7E, true, {1, 2, 3}) + Checkbox(1, 1, 0x99, 1, 15) + Op(0x7F, false, {0xFF}) + End();
  // These opcodes nest in the known checkbox 0x20. Their scopes must be balanced without ending
  // the checkbox early, and the inconsistent-if must not count as a condition, hence the
  // ConditionCount of 1 below.
  BYTES Inside = Op(EFI_IFR_INCONSISTENT_IF_OP, true, {1, 0}) + False() + End() +
                 Op(EFI_IFR_REFRESH_OP, false, {5}) + Op(EFI_IFR_GUID_OP, true, BYTES(16, 1)) + End();
  BYTES Ifr = Op(0x7D, false, {9, 9}) +
              WithForm(Unknown + Checkbox(4, 4, 0x20, 1, 0, 0, 0, Inside) +
                       SuppressIf(QuestionRef(0x20) + Op(EFI_IFR_TO_BOOLEAN_OP, false) + Op(0x31, false), Text(5, 5, 5)) +
                       Op(EFI_IFR_IMAGE_OP, false, {1, 0}) + Text(6, 6, 6));
  ASSERT_EQ(Parse(Ifr), EFI_SUCCESS);
  ASSERT_EQ(Parsed->StatementCount, 3u) << "the checkbox inside the unknown scope is not one";
  EXPECT_EQ(BrowserFindQuestion(Parsed, 0x99), nullptr);
  EXPECT_EQ(Parsed->Statements[1].Prompt, 5);
  ASSERT_EQ(Parsed->ConditionCount, 1u);
  EXPECT_TRUE(Parsed->Conditions[0].Unsupported);
  EXPECT_FALSE(BrowserEvaluateConditions(Parsed, Parsed->Statements[1].Condition).Suppressed)
      << "an expression the browser cannot evaluate hides nothing";
}

// Name becomes part of the generated test name, so it must be unique in the table and hold only
// characters GoogleTest allows there.
struct MALFORMED_CASE {
  const char *Name;
  BYTES Ifr;
};

// Takes WithParamInterface beside the existing fixture; TestWithParam would bring in a second
// ::testing::Test base.
class HiiBrowserMalformedTest : public HiiBrowserIfrTest, public ::testing::WithParamInterface<MALFORMED_CASE> {};

TEST_P(HiiBrowserMalformedTest, IsRefused) {
  EXPECT_EQ(Parse(GetParam().Ifr), EFI_INVALID_PARAMETER);
  // Parse cleared the pointer beforehand, so null here means the parser handed out no half-built
  // form set.
  EXPECT_EQ(Parsed, nullptr);
}

// Only drops bytes; length bytes already written stay as they are. If more opcodes are appended
// after the cut piece, its header claims their first bytes as its own. Drop must not exceed the
// size, or the subtraction wraps around.
BYTES Truncated(BYTES Bytes, size_t Drop) {
  Bytes.resize(Bytes.size() - Drop);
  return Bytes;
}

// Depth counts only the suppress-if scopes; the form set and the form add theirs, so
// Nested(BROWSER_MAX_SCOPE_DEPTH) is already over the limit.
BYTES Nested(size_t Depth) {
  BYTES Inner = Text(1, 1, 1);
  for (size_t Index = 0; Index < Depth; Index++) {
    Inner = SuppressIf(False(), Inner);
  }
  return WithForm(Inner);
}

// Pushes all values before combining any, so the stack peaks at Count and ends with one result.
// Count 3 gives True True True And And: depth 3, then 2, then 1. The expression is well formed,
// leaving its depth as the only ground for refusal.
BYTES Pushes(size_t Count) {
  BYTES Expression;
  for (size_t Index = 0; Index < Count; Index++) {
    Expression = Expression + True();
  }
  for (size_t Index = 1; Index < Count; Index++) {
    Expression = Expression + And();
  }
  return WithForm(SuppressIf(Expression, Text(1, 1, 1)));
}

BYTES WithLength(BYTES Ifr, size_t Offset, UINT8 Length) {
  // The top bit of the second header byte is the scope flag and is kept; only the seven length
  // bits change.
  Ifr[Offset + 1] = static_cast<UINT8>((Ifr[Offset + 1] & 0x80) | Length);
  return Ifr;
}

// Some cases miss by little: a 2-byte numeric at offset 15 ends at 17 of 16 bytes, and a
// 5-character string at offset 8 ends at 18. The value list announces 3 values but carries 1, the
// short EQ_ID_VAL has a question but no value, and the form set announces 2 class GUIDs with room
// for 1. A length of 0 would never move the parser on, and 1 is less than the header itself.
INSTANTIATE_TEST_SUITE_P(
    Packages, HiiBrowserMalformedTest,
    ::testing::Values(
        MALFORMED_CASE{"LengthZero", WithLength(WithForm(Text(1, 1, 1)), 0, 0)},
        MALFORMED_CASE{"LengthOne", BYTES{0x7D, 0x01, 0x00, 0x00} + WithForm({})},
        MALFORMED_CASE{"LengthPastTheEnd", Truncated(WithForm(Text(1, 1, 1)), 3)},
        MALFORMED_CASE{"HalfAHeader", BYTES{EFI_IFR_TEXT_OP}},
        MALFORMED_CASE{"AScopeNeverClosed", Truncated(WithForm(Text(1, 1, 1)), 2)},
        MALFORMED_CASE{"AnUnknownScopeNeverClosed", WithForm({}) + Op(0x7E, true)},
        MALFORMED_CASE{"AFormWithoutAScope", FormSet(FormSetGuid, 1, 1, Op(EFI_IFR_FORM_OP, false, {1, 0, 1, 0}))},
        MALFORMED_CASE{"AFormInAForm", WithForm(Form(2, 2, {}))},
        MALFORMED_CASE{"AConditionWithoutAScope", WithForm(Op(EFI_IFR_SUPPRESS_IF_OP, false) + True())},
        MALFORMED_CASE{"AnEmptyExpression", WithForm(SuppressIf({}, Text(1, 1, 1)))},
        MALFORMED_CASE{"AnExpressionThatTakesTooMuch", WithForm(SuppressIf(True() + And(), Text(1, 1, 1)))},
        MALFORMED_CASE{"AnExpressionThatLeavesTwo", WithForm(SuppressIf(True() + True(), Text(1, 1, 1)))},
        MALFORMED_CASE{"AnExpressionTooDeep", Pushes(BROWSER_MAX_EXPRESSION_DEPTH + 1)},
        MALFORMED_CASE{"AShortExpressionOpcode", WithForm(SuppressIf(Op(EFI_IFR_EQ_ID_VAL_OP, false, {1, 0}),
                                                                     Text(1, 1, 1)))},
        MALFORMED_CASE{"AValueListLongerThanItsOpcode",
                       WithForm(SuppressIf(Op(EFI_IFR_EQ_ID_VAL_LIST_OP, false, {1, 0, 3, 0, 1, 0}), Text(1, 1, 1)))},
        MALFORMED_CASE{"ScopesTooDeep", Nested(BROWSER_MAX_SCOPE_DEPTH)},
        MALFORMED_CASE{"AQuestionBeyondItsVarstore", WithForm(Numeric(1, 1, 1, 1, 15, 0, 2, 0, 9, 1))},
        MALFORMED_CASE{"AStringBeyondItsVarstore", WithForm(String(1, 1, 1, 1, 8, 0, 0, 5))},
        MALFORMED_CASE{"AVarstoreThatIsNotThere", WithForm(Checkbox(1, 1, 1, 7, 0))},
        MALFORMED_CASE{"TwoVarstoresOfOneId", WithForm({}, Varstore(1, StoreGuid, 4, "Other"))},
        MALFORMED_CASE{"AVarstoreNameWithoutItsEnd",
                       FormSet(FormSetGuid, 1, 1, Truncated(Varstore(1, StoreGuid, 4, "Ab"), 1) + BYTES{}) },
        MALFORMED_CASE{"AShortCheckbox", WithForm(Truncated(Checkbox(1, 1, 1, 1, 0), 1))},
        MALFORMED_CASE{"ANumericShortOfItsBounds", WithForm(Truncated(Numeric(1, 1, 1, 1, 0, 0, 4, 0, 9, 1), 2))},
        MALFORMED_CASE{"AStringWhoseMinimumExceedsItsMaximum", WithForm(String(1, 1, 1, 1, 0, 0, 5, 2))},
        MALFORMED_CASE{"AFormSetShortOfItsClassGuids",
                       Op(EFI_IFR_FORM_SET_OP, true, BYTES(16, 0) + BYTES{1, 0, 1, 0, 2} + BYTES(16, 0)) + End()}),
    [](const ::testing::TestParamInfo<MALFORMED_CASE> &Info) { return std::string(Info.param.Name); });

//
// Expressions, on a checkbox (0x1, offset 0), a UINT8 numeric (0x2, offset 1), a UINT16 numeric (0x3, offset 2)
// and two strings (0x4 at 4, 0x5 at 10, three characters each).
//
// An expression opcode with its scope bit set: the opcodes after it, up to an END, are inside its scope.
BYTES Scoped(BYTES Opcode) {
  Opcode[1] |= 0x80;
  return Opcode;
}

struct EXPRESSION_CASE {
  const char *Name;
  BYTES Expression;
  bool Expected;
};

class HiiBrowserExpressionTest : public HiiBrowserIfrTest, public ::testing::WithParamInterface<EXPRESSION_CASE> {};

// The expression guards a text so that it passes through the parser as a real condition;
// evaluation then uses the values written below, not those at parse time.
TEST_P(HiiBrowserExpressionTest, Evaluates) {
  BYTES Questions = Checkbox(1, 1, 1, 1, 0) + Numeric(1, 1, 2, 1, 1, 0, 1, 0, 255, 1) +
                    Numeric(1, 1, 3, 1, 2, 0, 2, 0, 0xFFFF, 1) + String(1, 1, 4, 1, 4, 0, 0, 3) +
                    String(1, 1, 5, 1, 10, 0, 0, 3);
  ASSERT_EQ(Parse(WithForm(Questions + SuppressIf(GetParam().Expression, Text(1, 1, 1)))), EFI_SUCCESS);
  UINT8 *Copy = Parsed->Varstores[0].Buffer;
  Copy[0] = 1;    // checkbox on
  Copy[1] = 7;    // 0x2 = 7
  // Low byte first, so 0x34 then 0x12 reads as 0x1234.
  Copy[2] = 0x34; // 0x3 = 0x1234
  Copy[3] = 0x12;
  // Characters are 2 bytes wide, hence offsets 4 and 6; the untouched zero bytes supply the high
  // halves and the terminator.
  Copy[4] = 'a'; // "ab" twice
  Copy[6] = 'b';
  Copy[10] = 'a';
  Copy[12] = 'b';
  ASSERT_EQ(Parsed->ConditionCount, 1u);
  EXPECT_EQ(BrowserEvaluateCondition(Parsed, &Parsed->Conditions[0]), GetParam().Expected);
}

// Undefined and false both end as false, so the Not case tells them apart: Not of a plain false
// would be true, while Not of an undefined comparison stays false. In the scoped cases the END
// closes the first opcode's scope, not the suppress-if: 7 == 8 is false, the checkbox is 1, so Or
// gives true.
INSTANTIATE_TEST_SUITE_P(
    Opcodes, HiiBrowserExpressionTest,
    ::testing::Values(
        EXPRESSION_CASE{"True", True(), true}, EXPRESSION_CASE{"False", False(), false},
        EXPRESSION_CASE{"NotFalse", False() + Not(), true},
        EXPRESSION_CASE{"EqIdValCheckbox", EqIdVal(1, 1), true},
        EXPRESSION_CASE{"EqIdValNumber", EqIdVal(2, 7), true},
        EXPRESSION_CASE{"EqIdValOther", EqIdVal(2, 8), false},
        EXPRESSION_CASE{"EqIdValWide", EqIdVal(3, 0x1234), true},
        EXPRESSION_CASE{"EqIdValUnknownQuestion", EqIdVal(9, 0), false},
        EXPRESSION_CASE{"EqIdIdDiffer", EqIdId(2, 3), false},
        EXPRESSION_CASE{"EqIdIdSame", EqIdId(4, 5), true},
        EXPRESSION_CASE{"EqIdValListHit", EqIdValList(2, {1, 7, 9}), true},
        EXPRESSION_CASE{"EqIdValListMiss", EqIdValList(2, {1, 9}), false},
        EXPRESSION_CASE{"AndBoth", True() + EqIdVal(1, 1) + And(), true},
        EXPRESSION_CASE{"AndOne", True() + False() + And(), false},
        EXPRESSION_CASE{"OrOne", False() + EqIdVal(2, 7) + Or(), true},
        EXPRESSION_CASE{"OrNone", False() + False() + Or(), false},
        EXPRESSION_CASE{"QuestionRefEqualsUint8", QuestionRef(2) + Uint(1, 7) + Equal(), true},
        EXPRESSION_CASE{"QuestionRefEqualsUint16", QuestionRef(3) + Uint(2, 0x1234) + Equal(), true},
        EXPRESSION_CASE{"Uint32NotEqual", Uint(4, 5) + Uint(4, 6) + NotEqual(), true},
        EXPRESSION_CASE{"Uint64Equal", Uint(8, 0x123456789ULL) + Uint(8, 0x123456789ULL) + Equal(), true},
        EXPRESSION_CASE{"StringsEqual", QuestionRef(4) + QuestionRef(5) + Equal(), true},
        EXPRESSION_CASE{"BooleanAgainstNumberIsUndefined", QuestionRef(1) + Uint(1, 1) + Equal(), false},
        EXPRESSION_CASE{"UndefinedThroughNot", QuestionRef(1) + Uint(1, 1) + Equal() + Not(), false},
        EXPRESSION_CASE{"ANumberIsNoBoolean", Uint(1, 1), false},
        EXPRESSION_CASE{"AndOfANumberIsUndefined", Uint(1, 1) + True() + And(), false},
        EXPRESSION_CASE{"ScopedOrClosedByEnd", Scoped(EqIdVal(2, 8)) + EqIdVal(1, 1) + Or() + End(), true},
        EXPRESSION_CASE{"ScopedOrNeither", Scoped(EqIdVal(2, 8)) + EqIdVal(1, 0) + Or() + End(), false}),
    [](const ::testing::TestParamInfo<EXPRESSION_CASE> &Info) { return std::string(Info.param.Name); });

TEST_F(HiiBrowserIfrTest, AnExpressionScopeLeftOpenIsRefused) {
  // The missing END is what counts here. Question 1 is not declared either, but that alone parses,
  // as EqIdValUnknownQuestion shows.
  EXPECT_EQ(Parse(WithForm(SuppressIf(Scoped(EqIdVal(1, 1)) + True() + Or(), Text(1, 1, 1)))), EFI_INVALID_PARAMETER);
}

TEST_F(HiiBrowserIfrTest, NestedConditionsAddUp) {
  // Statement 0 is the checkbox, 1 the text inside both conditions, 2 the text under suppress-if
  // alone, 3 the one under disable-if. No default is given, so the checkbox starts at 0: 1 is
  // grayed out, 2 is plain and 3 is disabled, which is reported as Suppressed.
  BYTES Ifr = WithForm(Checkbox(1, 1, 1, 1, 0) +
                       SuppressIf(EqIdVal(1, 1), GrayOutIf(EqIdVal(1, 0), Text(2, 2, 2)) + Text(3, 3, 3)) +
                       DisableIf(EqIdVal(1, 0), Text(4, 4, 4)));
  ASSERT_EQ(Parse(Ifr), EFI_SUCCESS);
  auto Visibility = [&](UINT32 Index) { return BrowserEvaluateConditions(Parsed, Parsed->Statements[Index].Condition); };
  EXPECT_FALSE(Visibility(1).Suppressed);
  EXPECT_TRUE(Visibility(1).GrayedOut);
  EXPECT_FALSE(Visibility(2).Suppressed);
  EXPECT_TRUE(Visibility(3).Suppressed) << "disabled";
  // Turning the checkbox on flips every condition: 1 and 2 become suppressed, the gray-out ends
  // and 3 appears.
  Parsed->Varstores[0].Buffer[0] = 1;
  EXPECT_TRUE(Visibility(1).Suppressed);
  EXPECT_FALSE(Visibility(1).GrayedOut);
  EXPECT_TRUE(Visibility(2).Suppressed);
  EXPECT_FALSE(Visibility(3).Suppressed);
}

TEST_F(HiiBrowserIfrTest, APoolFailureAnywhereLeavesNothingBehind) {
  BYTES Ifr = WithForm(Checkbox(1, 1, 1, 1, 0) + SuppressIf(True(), Text(2, 2, 2)) +
                       OneOf(1, 1, 2, 1, 1, 0, 1, Option(1, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1)));
  // A first run that succeeds measures how many pool requests a parse makes, which sets the number
  // of rounds below.
  UINTN Before = HostedPoolRequests();
  ASSERT_EQ(Parse(Ifr), EFI_SUCCESS);
  UINTN Requests = HostedPoolRequests() - Before;
  BrowserFreeFormSet(Parsed);
  Parsed = nullptr;
  // Taken after the form set is released, so it is the level each failed parse must return to.
  UINTN Outstanding = HostedPoolOutstanding();
  for (UINTN Skip = 0; Skip < Requests; Skip++) {
    // Lets Skip allocations through and fails the next: with 3 requests the rounds fail the first,
    // second and third in turn.
    HostedFailPoolAllocationAfter(Skip);
    EFI_STATUS Status = Parse(Ifr);
    // Failure is switched off before the checks, so that nothing after the parse runs into it.
    HostedFailPoolAllocations(0);
    // The count of requests may take in one more than the parse makes.
    if (Status == EFI_SUCCESS && Skip + 1 == Requests) {
      // A form set from a parse that succeeded would count as outstanding below, so it has to go
      // first.
      BrowserFreeFormSet(Parsed);
      Parsed = nullptr;
    }
    EXPECT_TRUE(Status == EFI_OUT_OF_RESOURCES || Skip + 1 == Requests) << "failing allocation " << Skip;
    EXPECT_EQ(HostedPoolOutstanding(), Outstanding) << "failing allocation " << Skip;
  }
}

} // namespace
