// The language's syntax: text, trim markers, comments, literals, actions, structure and
// template sets. Each row is a page text and what parsing and running it gives.

#include <gtest/gtest.h>

#include <algorithm>

#include "render.h"

namespace sitesrv::tmpl::testing {
namespace {

using E = Expect;

// Rows on copied text, trim markers, comments and broken delimiters. A trim marker needs white
// space on its inner side: "a {{-3}}" writes "a -3", while "x {{- 3}} y" loses the space before
// the action and writes "x3 y". The fixture holds no state, since check() parses and runs a fresh
// template set for each row, so rows can be added or reordered without affecting one another.
class TextAndComments : public ::testing::TestWithParam<Case> {};
// The row carries its own verdict, so one call is the whole test. An output row fails on an error
// in either step. A parse error row fails if the text parses at all, and its message must begin
// with "template: " as well as contain the row's part. An execution error row also compares what
// was written before the failure.
TEST_P(TextAndComments, Render) {
  // An ASSERT that fails inside check() returns from check() alone, so a statement added after
  // this call would still run.
  check(GetParam());
}
// caseName makes the row's name part of the test's name, so names must be unique within a table
// and made of letters and digits. A string_view built from a plain literal ends at the first NUL,
// so the row with NUL bytes gives its lengths: 9 for the page, 5 for the output. In
// DelimitersInsideAnActionStartNothing the two strings write "{{{" and "{{", the comment writes
// nothing, and the text "}}", the number 1 and the text "{" follow, which gives "{{{{{}}1{".
INSTANTIATE_TEST_SUITE_P(
    Syntax, TextAndComments,
    ::testing::Values(
        Case{"TextWithoutActionsIsCopiedByteForByte", "a\r\n\tb\xff\xef\xbb\xbf}}c{", E::kOutput,
             "a\r\n\tb\xff\xef\xbb\xbf}}c{"},
        Case{"EmptyTextWritesNothing", "", E::kOutput, ""},
        Case{"TextHoldingNulBytesIsCopied", std::string_view("a\0b{{1}}\0", 9), E::kOutput,
             std::string_view("a\0b1\0", 5)},
        Case{"TrimMarkersRemoveWhiteSpaceAcrossLines", "a \n {{- 1 -}} \n b", E::kOutput, "a1b"},
        Case{"HyphenBeforeDigitIsNoTrimMarker", "a {{-3}}", E::kOutput, "a -3"},
        Case{"LeftTrimMarkerAlone", "x {{- 3}} y", E::kOutput, "x3 y"},
        Case{"RightTrimMarkerAlone", "x {{3 -}}\r\n\t y", E::kOutput, "x 3y"},
        Case{"TrimMarkerTakesAnyOfFourSpaceKinds", "a\t\r\n {{-\t1\n-}}\t\r\n b", E::kOutput,
             "a1b"},
        Case{"TrimLeavesOtherWhiteSpace", "a\v{{- 1 -}}\fb", E::kOutput, "a\v1\fb"},
        Case{"RightTrimMarkerAfterManySpaces", "{{1    -}}  x", E::kOutput, "1x"},
        Case{"CommentWritesNothing", "x{{/* note */}}y", E::kOutput, "xy"},
        Case{"CommentWithTrimMarkers", "x {{- /* note */ -}} y", E::kOutput, "xy"},
        Case{"CommentSpansLines", "a{{/* one\ntwo }} */}}b", E::kOutput, "ab"},
        Case{"CommentsDoNotNest", "{{/* a /* b */}} c */}}", E::kOutput, " c */}}"},
        Case{"CommentAfterWhiteSpaceIsAnError", "{{ /* note */ }}", E::kParseError,
             "unexpected \"/\""},
        Case{"CommentFollowedByMoreIsAnError", "{{/* note */ 1}}", E::kParseError,
             "comment ends before closing delimiter"},
        Case{"CommentWithoutEndIsAnError", "a{{/* note", E::kParseError, "unclosed comment"},
        Case{"StringLiteralIsHowTheDelimiterIsWritten", "{{\"{{\"}}", E::kOutput, "{{"},
        Case{"DelimitersInsideAnActionStartNothing", "{{\"{{{\"}}{{`{{`}}{{/* {{ */}}}}{{1}}{",
             E::kOutput, "{{{{{}}1{"},
        Case{"ActionRightAfterAnotherAndAfterBraces", "}}{{1}}{{2}}{ {{3}}{{- 4}}", E::kOutput,
             "}}12{ 34"},
        Case{"ActionMaySpanLines", "{{\n1\n}}", E::kOutput, "1"},
        Case{"EndOfFileInsideActionIsAnError", "a{{1", E::kParseError, "unclosed action"},
        Case{"ThirdBraceIsAnError", "{{{x}}}", E::kParseError, "unexpected \"{\""},
        Case{"LoneColonIsAnError", "{{:}}", E::kParseError, "expected :="},
        Case{"EmptyActionIsAnError", "{{}}", E::kParseError, "missing value for command"},
        Case{"SpaceOnlyActionIsAnError", "{{ }}", E::kParseError, "missing value for command"},
        Case{"DelimiterInsideParenthesesIsAnError", "{{(1}}", E::kParseError,
             "unclosed left paren"},
        Case{"UnopenedParenthesisIsAnError", "{{1)}}", E::kParseError, "unexpected right paren"},
        Case{"NonAsciiCharacterInActionIsAnError", "{{1 \xc2\xa7}}", E::kParseError,
             "unrecognized character in action: U+00A7"},
        Case{"InvalidUtf8InActionIsAnError", "{{\xff}}", E::kParseError,
             "unrecognized character in action: U+FFFD"},
        Case{"ParseErrorNamesTemplateAndLine", "a\nb\n{{foo}}", E::kParseError,
             "template: home.html:3: function \"foo\" not defined"}),
    caseName);

// Rows on quoted strings, raw strings, character constants, booleans and nil. A character constant
// is a number, so 'a' prints as 97. The two quoted forms differ in which quote may be escaped: a
// string refuses an escaped apostrophe and a character constant refuses an escaped double quote,
// though each accepts the other quote as it is.
class Literals : public ::testing::TestWithParam<Case> {};
TEST_P(Literals, Render) {
  check(GetParam());
}
// Page texts in R"(...)" reach the template language with their backslashes intact, so its own
// escapes are tested. In the other literals C++ resolves the escapes first: "{{\"a\xff\"}}" puts
// the raw byte FF into the page. Changing a row from one form to the other changes what it tests.
// As worked values, \x41 and \101 are both 65, the letter A, and \400 is 4 * 64 = 256, one more
// than a byte holds.
INSTANTIATE_TEST_SUITE_P(
    Syntax, Literals,
    ::testing::Values(
        Case{"StringControlEscapes", R"({{"\a\b\f\n\r\t\v\\\""}})", E::kOutput,
             "\a\b\f\n\r\t\v\\\""},
        Case{"StringCodeEscapes", R"({{"\x41\101\u00e9\U0001F600"}})", E::kOutput,
             "AA\xc3\xa9\xf0\x9f\x98\x80"},
        Case{"StringByteEscapesNeedNotBeUtf8", R"({{"\xff\377"}})", E::kOutput, "\xff\xff"},
        Case{"StringKeepsRawBytesThatAreNotUtf8", "{{\"a\xff\"}}", E::kOutput, "a\xff"},
        Case{"StringUnknownEscapeIsAnError", R"({{"\q"}})", E::kParseError, "invalid syntax"},
        Case{"StringApostropheEscapeIsAnError", R"({{"\'"}})", E::kParseError, "invalid syntax"},
        Case{"StringShortHexEscapeIsAnError", R"({{"\x4"}})", E::kParseError, "invalid syntax"},
        Case{"StringSurrogateEscapeIsAnError", R"({{"\ud800"}})", E::kParseError, "invalid syntax"},
        Case{"StringOctalAbove255IsAnError", R"({{"\400"}})", E::kParseError, "invalid syntax"},
        Case{"StringWithLineBreakIsAnError", "{{\"a\nb\"}}", E::kParseError,
             "unterminated quoted string"},
        Case{"StringWithoutClosingQuoteIsAnError", "{{\"abc}}", E::kParseError,
             "unterminated quoted string"},
        Case{"RawStringKeepsBackslashesAndDropsCarriageReturns", "{{`a\\n\r\nb`}}", E::kOutput,
             "a\\n\nb"},
        Case{"RawStringMayHoldDelimiters", "{{`}}{{`}}", E::kOutput, "}}{{"},
        Case{"RawStringWithoutEndIsAnError", "{{`abc}}", E::kParseError,
             "unterminated raw quoted string"},
        Case{"CharacterIsItsCodePoint",
             "{{'a'}} {{'\\n'}} {{'\\''}} {{'\xc3\xa9'}} {{'\\u00e9'}} {{'\"'}}", E::kOutput,
             "97 10 39 233 233 34"},
        Case{"CharacterWithTwoCharactersIsAnError", "{{'ab'}}", E::kParseError,
             "malformed character constant"},
        Case{"EmptyCharacterIsAnError", "{{''}}", E::kParseError, "malformed character constant"},
        Case{"CharacterEscapedDoubleQuoteIsAnError", R"({{'\"'}})", E::kParseError,
             "invalid syntax"},
        Case{"CharacterWithoutEndIsAnError", "{{'a}}", E::kParseError,
             "unterminated character constant"},
        Case{"BooleansAndNil", "{{true}} {{false}} {{print nil}}", E::kOutput, "true false <nil>"}),
    caseName);

// Number literals, in the order of their grammar: sign, base prefix, digits and underscores,
// fraction, exponent, "i", complex pairs; then the kind of value and its range.
class NumberLiterals : public ::testing::TestWithParam<Case> {};
// The comparison is on printed text, which does not always show the kind of a number: 5. prints as
// 5 and 1e3 as 1000, just as integers would. A row that has to prove a value is a float needs one
// whose text shows it, such as 0.5 or 1e+10.
TEST_P(NumberLiterals, Render) {
  check(GetParam());
}
// The same characters mean different things by context. 010 is octal 8, but 010.5 and 010i are
// decimal, 10.5 and 10i. In 0x1e+2i the e is a hex digit, so the plus begins the imaginary part
// and the value is 30+2i; in 1e+2+3i the first plus belongs to the exponent, which gives 100+3i.
// 0x1.8p1 is 1.5 * 2 = 3. As for range, 9223372036854775808 (2 to the 63rd) parses without a sign
// and fails when evaluated, so behind "if 0" such a number does no harm; with a plus sign it fails
// in the parse.
INSTANTIATE_TEST_SUITE_P(
    Syntax, NumberLiterals,
    ::testing::Values(
        Case{"DecimalWithSigns", "{{0}} {{42}} {{+5}} {{-0}} {{-7}}", E::kOutput, "0 42 5 0 -7"},
        Case{"BasePrefixesInEitherCase",
             "{{0x10}} {{0X1F}} {{0o17}} {{0O7}} {{0b101}} {{0B1}} {{-0x10}} {{+0b11}}", E::kOutput,
             "16 31 15 7 5 1 -16 3"},
        Case{"LeadingZeroMakesAnOctalInteger", "{{017}} {{00}} {{0_7}} {{-010}}", E::kOutput,
             "15 0 7 -8"},
        Case{"OctalLookingIntegerWithEightIsAnError", "{{08}}", E::kParseError,
             "illegal number syntax: \"08\""},
        Case{"OctalLookingIntegerWithNineIsAnError", "{{0779}}", E::kParseError,
             "illegal number syntax: \"0779\""},
        Case{"UnderscoresBetweenDigitsAndAfterAPrefix",
             "{{1_000}} {{0x_ff}} {{0b_1_0}} {{0o_7}} {{1_0.2_5}} {{1e1_0}}", E::kOutput,
             "1000 255 2 7 10.25 1e+10"},
        Case{"DoubleUnderscoreIsAnError", "{{1__0}}", E::kParseError, "illegal number syntax"},
        Case{"TrailingUnderscoreIsAnError", "{{1_}}", E::kParseError, "illegal number syntax"},
        Case{"UnderscoreBeforeTheFractionIsAnError", "{{1_.5}}", E::kParseError,
             "illegal number syntax"},
        Case{"UnderscoreAfterThePointIsAnError", "{{1._5}}", E::kParseError,
             "illegal number syntax"},
        Case{"HexIntegerMayHoldLetterE", "{{0x1e}} {{0x1E5}}", E::kOutput, "30 485"},
        Case{"PrefixWithoutDigitsIsAnError", "{{0x}}", E::kParseError, "illegal number syntax"},
        Case{"SignAloneIsAnError", "{{+}}", E::kParseError, "illegal number syntax"},
        Case{"DigitOutsideTheBaseIsAnError", "{{0b102}}", E::kParseError, "bad number syntax"},
        Case{"OctalDigitEightAfterPrefixIsAnError", "{{0o8}}", E::kParseError, "bad number syntax"},
        Case{"LetterAfterNumberIsAnError", "{{1a}}", E::kParseError, "bad number syntax"},
        Case{"DecimalFloats",
             "{{1.0}} {{.5}} {{5.}} {{1e3}} {{1E3}} {{1e+3}} {{1e-3}} {{-1.5}} {{+2.5}}",
             E::kOutput, "1 0.5 5 1000 1000 1000 0.001 -1.5 2.5"},
        Case{"OctalLookingFloatIsDecimal", "{{09.5}} {{08e1}} {{010.5}}", E::kOutput,
             "9.5 80 10.5"},
        Case{"HexFloatsWithAndWithoutExponent",
             "{{0x1p4}} {{0x1.8p1}} {{0X.8P0}} {{0x1p-2}} {{0x1.8}} {{0x.8}} {{-0x1.8}}",
             E::kOutput, "16 3 0.5 0.25 1.5 0.5 -1.5"},
        Case{"ExponentWithoutDigitsIsAnError", "{{1e}}", E::kParseError, "illegal number syntax"},
        Case{"HexExponentWithoutDigitsIsAnError", "{{0x1p}}", E::kParseError,
             "illegal number syntax"},
        Case{"BinaryFractionIsAnError", "{{0b1.1}}", E::kParseError, "illegal number syntax"},
        Case{"OctalFractionIsAnError", "{{0o7.5}}", E::kParseError, "illegal number syntax"},
        Case{"ImaginaryInEveryBase",
             "{{1i}} {{1.5i}} {{1e2i}} {{0x10i}} {{0b11i}} {{0o7i}} {{0x1p1i}} {{0x1.8i}} {{-2i}}",
             E::kOutput, "(0+1i) (0+1.5i) (0+100i) (0+16i) (0+3i) (0+7i) (0+2i) (0+1.5i) (0-2i)"},
        Case{"ImaginaryWithLeadingZeroIsDecimal", "{{08i}} {{010i}} {{0_9i}}", E::kOutput,
             "(0+8i) (0+10i) (0+9i)"},
        Case{"LongBinaryImaginaryKeepsItsValue",
             "{{0b1_0000000000000000000000000000000000000000000000000000000000000000i}}",
             E::kOutput, "(0+1.8446744073709552e+19i)"},
        Case{"ComplexPairs",
             "{{1+2i}} {{1.5-0.5i}} {{-2e1+1e-1i}} {{0x10+0b11i}} {{0x1e+2i}} {{1e+2+3i}}",
             E::kOutput, "(1+2i) (1.5-0.5i) (-20+0.1i) (16+3i) (30+2i) (100+3i)"},
        Case{"ComplexOfTwoImaginaryNumbersIsAnError", "{{1i+2i}}", E::kParseError,
             "illegal number syntax"},
        Case{"SumWithoutImaginaryPartIsAnError", "{{1+2}}", E::kParseError, "bad number syntax"},
        Case{"SmallestAndLargestSignedIntegers", "{{-9223372036854775808}} {{9223372036854775807}}",
             E::kOutput, "-9223372036854775808 9223372036854775807"},
        // Runs of digits before a delimiter, a space, "|" or ")" are read apart from the rest of
        // the number grammar, up to eighteen digits; nineteen go through it.
        Case{"DecimalIntegersAroundEighteenDigits",
             "{{999999999999999999}} {{1000000000000000000}} {{0}} {{7|print}} {{(3)}}", E::kOutput,
             "999999999999999999 1000000000000000000 0 7 3"},
        Case{"DigitsBeforeALetterOfAnyScriptAreAnError", "{{12\xc3\xa9}}", E::kParseError,
             "bad number syntax: 12\xc3\xa9"},
        Case{"FloatBeyondRangeIsAnError", "{{1e400}}", E::kParseError, "illegal number syntax"},
        Case{"IntegerOfTwoToTheSixtyFourIsAnError", "{{18446744073709551616}}", E::kParseError,
             "integer overflow"},
        Case{"NegativeIntegerBelowRangeIsAnError", "{{-9223372036854775809}}", E::kParseError,
             "integer overflow"},
        Case{"SignedIntegerAboveRangeIsAnError", "{{+9223372036854775808}}", E::kParseError,
             "integer overflow"},
        Case{"UnsignedOnlyIntegerFailsWhenEvaluated", "a{{9223372036854775808}}", E::kExecError,
             "a", "9223372036854775808 overflows int"},
        Case{"LargestUnsignedIntegerFailsOnlyWhenEvaluated",
             "{{if 0}}{{0xffffffffffffffff}}{{end}}x", E::kOutput, "x"}),
    caseName);

// Rows on what may stand as a word of a command: functions, variables, field chains and
// declarations, and which commands may follow a "|". Apart from the last two error rows, which
// fail while running because an int has no fields, the errors here come from the parse, before any
// output.
class Operands : public ::testing::TestWithParam<Case> {};
TEST_P(Operands, Render) {
  check(GetParam());
}
INSTANTIATE_TEST_SUITE_P(
    Syntax, Operands,
    ::testing::Values(
        Case{"UnknownFunctionIsAnError", "{{foo}}", E::kParseError, "function \"foo\" not defined"},
        Case{"UndeclaredVariableIsAnError", "{{$y}}", E::kParseError, "undefined variable \"$y\""},
        Case{"KeywordIsNoOperand", "{{len if}}", E::kParseError, "unexpected \"if\" in operand"},
        Case{"NameFollowedByEqualsIsAnError", "{{$x=1}}", E::kParseError, "bad character U+003D"},
        Case{"DeclarationNeedsNoSpaceAroundIt", "{{$x:=1}}{{$x}}", E::kOutput, "1"},
        Case{"NamesMayBeNonAscii", "{{$\xc3\xa9 := 1}}{{$\xc3\xa9}}{{.\xe5\x90\x8d}}", E::kOutput,
             "1<no value>"},
        Case{"OperandsNeedSpaceBetweenThem", "{{print 1\"x\"}}", E::kParseError, "in operand"},
        Case{"FieldChainAfterLiteralIsAnError", "{{\"a\".A}}", E::kParseError,
             "unexpected . after term"},
        Case{"FieldChainAfterBooleanIsAnError", "{{true.A}}", E::kParseError,
             "unexpected . after term"},
        Case{"FieldChainAfterNilIsAnError", "{{nil.A}}", E::kParseError, "unexpected . after term"},
        Case{"FieldChainAfterNumberIsAnError", "{{1.A}}", E::kParseError, "bad number syntax"},
        Case{"LiteralInLaterStageIsAnError", "{{1 | 2}}", E::kParseError,
             "non executable command in pipeline stage 2"},
        Case{"DotInLaterStageIsAnError", "{{1 | print | .}}", E::kParseError, "pipeline stage 3"},
        Case{"NilInLaterStageIsAnError", "{{1 | nil}}", E::kParseError, "pipeline stage 2"},
        Case{"PipeWithoutCommandIsAnError", "{{1 |}}", E::kParseError, "missing command after |"},
        Case{"TwoDeclarationsOutsideRangeAreAnError", "{{$a, $b := 1}}", E::kParseError,
             "too many declarations in command"},
        Case{"ThreeRangeVariablesAreAnError", "{{range $a, $b, $c := 1}}{{end}}", E::kParseError,
             "too many declarations in range"},
        Case{"RangeDeclarationOfNonVariableIsAnError", "{{range $a, 1 := 2}}{{end}}",
             E::kParseError, "range can only initialize variables"},
        Case{"FunctionAsFirstWordOfLaterStage", "{{\"x\" | printf \"%s%s\" \"y\"}}", E::kOutput,
             "yx"},
        // The texts that execution errors show of a field chain of more than one field, after a
        // function and on a variable that begins the command (which the parse took to see
        // whether it declares).
        Case{"FieldChainTextSpansEveryField", "{{$x := 1}}{{print $x.A.B 2}}", E::kExecError, "",
             "at <print $x.A.B 2>: can't evaluate field chain $x.A.B in type int"},
        Case{"FieldChainTextBeginsAtVariableThatDeclaresNothing", "{{$x := 1}}{{$x.A.B 2}}",
             E::kExecError, "",
             "home.html:1:13: executing \"home.html\" at <$x.A.B 2>: can't evaluate field chain "
             "$x.A.B in type int"}),
    caseName);

// Rows on how the constructs nest and close. An else may continue a chain with the keyword that
// opened it: "else if" after if and "else with" after with; a range takes neither. The errors are
// parts of messages, so several rows match just the clause they blame, such as "in end" or "after
// else".
class Structure : public ::testing::TestWithParam<Case> {};
TEST_P(Structure, Render) {
  check(GetParam());
}
// Whether break and continue are allowed is settled in the parse. An if within a range's body
// leaves them allowed: "range 3" writes 0 and the break ends it before 1. The else branch of a
// range is outside its loop, and so is the body of a block, which is a template of its own even
// when it is written inside the range.
INSTANTIATE_TEST_SUITE_P(
    Syntax, Structure,
    ::testing::Values(
        Case{"ElseIfChainTakesFirstTrueBranch",
             "{{if 0}}a{{else if 1}}b{{else if 1}}c{{else}}d{{end}}", E::kOutput, "b"},
        Case{"ElseWithChainSetsDotPerBranch", "{{with 0}}a{{else with 2}}{{.}}{{else}}c{{end}}",
             E::kOutput, "2"},
        Case{"BreakInsideIfInsideRange", "{{range 3}}{{.}}{{if 1}}{{break}}{{end}}{{end}}",
             E::kOutput, "0"},
        Case{"MissingEndIsAnError", "{{if 1}}a", E::kParseError, "unexpected EOF"},
        Case{"LoneEndIsAnError", "{{end}}", E::kParseError, "unexpected {{end}}"},
        Case{"LoneElseIsAnError", "a{{else}}", E::kParseError, "unexpected {{else}}"},
        Case{"SecondElseIsAnError", "{{if 1}}a{{else}}b{{else}}c{{end}}", E::kParseError,
             "expected end"},
        Case{"ElseIfInWithChainIsAnError", "{{with 1}}{{else if 1}}{{end}}", E::kParseError,
             "after else"},
        Case{"ElseWithInIfChainIsAnError", "{{if 1}}{{else with 1}}{{end}}", E::kParseError,
             "after else"},
        Case{"ElseIfInRangeIsAnError", "{{range 1}}{{else if 1}}{{end}}", E::kParseError,
             "after else"},
        Case{"ElseFollowedByOtherWordIsAnError", "{{if 1}}{{else 1}}{{end}}", E::kParseError,
             "in else"},
        Case{"EndWithMoreIsAnError", "{{if 1}}{{end 1}}", E::kParseError, "in end"},
        Case{"BreakWithMoreIsAnError", "{{range 1}}{{break 1}}{{end}}", E::kParseError,
             "{{break}}"},
        Case{"ContinueWithMoreIsAnError", "{{range 1}}{{continue .}}{{end}}", E::kParseError,
             "{{continue}}"},
        Case{"BreakOutsideRangeIsAnError", "{{break}}", E::kParseError,
             "{{break}} outside {{range}}"},
        Case{"ContinueOutsideRangeIsAnError", "{{if 1}}{{continue}}{{end}}", E::kParseError,
             "outside {{range}}"},
        Case{"BreakInRangeElseIsAnError", "{{range 3}}{{else}}{{break}}{{end}}", E::kParseError,
             "outside {{range}}"},
        Case{"BreakInBlockInsideRangeIsAnError",
             "{{range 1}}{{block \"b\" .}}{{break}}{{end}}{{end}}", E::kParseError,
             "outside {{range}}"},
        Case{"DefineInsideConstructIsAnError", "{{if 1}}{{define \"x\"}}{{end}}{{end}}",
             E::kParseError, "unexpected \"define\""},
        Case{"DefineInsideDefineIsAnError", "{{define \"a\"}}{{define \"b\"}}{{end}}{{end}}",
             E::kParseError, "unexpected \"define\""},
        Case{"TemplateNameMustBeString", "{{template x}}", E::kParseError, "in template clause"},
        Case{"DefineNameMustBeString", "{{define 1}}{{end}}", E::kParseError, "in define clause"},
        Case{"BlockNameMustBeString", "{{block . 1}}{{end}}", E::kParseError, "in block clause"},
        Case{"BlockNeedsPipeline", "{{block \"x\"}}{{end}}", E::kParseError,
             "missing value for block clause"},
        Case{"IfNeedsPipeline", "{{if}}{{end}}", E::kParseError, "missing value for if"},
        Case{"WithNeedsPipeline", "{{with }}{{end}}", E::kParseError, "missing value for with"},
        Case{"RangeNeedsPipeline", "{{range}}{{end}}", E::kParseError, "missing value for range"},
        Case{"DefineBodyCannotHaveElse", "{{define \"t\"}}a{{else}}b{{end}}", E::kParseError,
             "unexpected {{else}} in define clause"},
        Case{"KeywordMustBeFirstWord", "{{print if}}", E::kParseError, "in operand"}),
    caseName);

// Rows on how definitions share one set of names. The page text itself is a template under the
// file's name, so it follows the same rules: a definition called home.html takes its place when
// the text is empty or white space, and conflicts with it when the text has anything else.
class TemplateSets : public ::testing::TestWithParam<Case> {};
TEST_P(TemplateSets, Render) {
  check(GetParam());
}
// A body of white space and comments counts as empty, and an empty definition never conflicts: the
// one with content wins in either order. White space here is wider than for trim markers, as the
// row with U+00A0, U+2003 and U+0085 shows. A block is a definition plus a call where it stands,
// so {{block "b" 5}}[{{.}}]{{end}} followed by a call with 6 writes "[5][6]". A block in a branch
// not taken makes no call but still defines its name. A call without data sets dot to no value.
INSTANTIATE_TEST_SUITE_P(
    Syntax, TemplateSets,
    ::testing::Values(
        Case{"DefinitionMakesNoOutputWhereItStands", "a{{define \"t\"}}x{{end}}\nb", E::kOutput,
             "a\nb"},
        Case{"TemplateCallWithAndWithoutData",
             "{{define \"t\"}}[{{.}}]{{end}}{{template \"t\" 5}}{{template \"t\"}}", E::kOutput,
             "[5][<no value>]"},
        Case{"TwoNonEmptyDefinitionsAreAnError", "{{define \"t\"}}x{{end}}{{define \"t\"}}y{{end}}",
             E::kParseError, "template: multiple definition of template \"t\""},
        Case{"EmptyDefinitionIsReplaced",
             "{{define \"t\"}} \n{{end}}{{define \"t\"}}y{{end}}{{template \"t\"}}", E::kOutput,
             "y"},
        Case{"LaterEmptyDefinitionIsDropped",
             "{{define \"t\"}}y{{end}}{{define \"t\"}}\t{{end}}{{template \"t\"}}", E::kOutput,
             "y"},
        Case{"UnicodeWhiteSpaceMakesAnEmptyDefinition",
             "{{define \"t\"}}\xc2\xa0\xe2\x80\x83\xc2\x85{{end}}{{define "
             "\"t\"}}y{{end}}{{template \"t\"}}",
             E::kOutput, "y"},
        Case{"CommentMakesAnEmptyDefinition",
             "{{define \"t\"}}{{/* c */}}{{end}}{{define \"t\"}}y{{end}}{{template \"t\"}}",
             E::kOutput, "y"},
        Case{"DefinitionNamedLikeFileIsThePageWhenTextIsEmpty",
             "{{define \"home.html\"}}page{{end}}", E::kOutput, "page"},
        Case{"DefinitionNamedLikeFileIsThePageWhenTextIsWhiteSpace",
             "\n{{define \"home.html\"}}page{{end}}\n", E::kOutput, "page"},
        Case{"DefinitionNamedLikeFileConflictsWithText", "x{{define \"home.html\"}}page{{end}}",
             E::kParseError, "multiple definition of template \"home.html\""},
        Case{"BlockDefinesAndCalls", "{{block \"b\" 5}}[{{.}}]{{end}}{{template \"b\" 6}}",
             E::kOutput, "[5][6]"},
        Case{"BlockInBranchNotTakenStillDefines",
             "{{if 0}}{{block \"b\" 1}}x{{end}}{{end}}{{template \"b\"}}", E::kOutput, "x"},
        Case{"BlockAndDefineOfOneNameConflict", "{{block \"b\" 1}}x{{end}}{{define \"b\"}}y{{end}}",
             E::kParseError, "multiple definition of template \"b\""},
        Case{"BlockInsideDefinitionIsEnteredFirst",
             "{{define \"a\"}}{{block \"b\" .}}B{{end}}A{{end}}{{template \"a\"}}", E::kOutput,
             "BA"},
        Case{"TemplateNameWithEscapes", "{{define \"a\\tb\"}}x{{end}}{{template `a\tb`}}",
             E::kOutput, "x"},
        Case{"ParseErrorAfterGoodDefinitionFailsTheWholeSet", "{{define \"t\"}}x{{end}}{{foo}}",
             E::kParseError, "function \"foo\" not defined"}),
    caseName);

// An empty definition, a block and the page itself all count as names of the set.
TEST(TemplateSet, NamesEveryDefinitionAndTheMainTemplate) {
  Result<TemplateSet> set =
      TemplateSet::parse("home.html", "{{define \"a\"}}{{end}}{{block \"b\" 1}}{{end}}");
  // A failed parse leaves no set to look into, so the test has to stop here rather than go on to
  // use set->.
  ASSERT_TRUE(set.ok()) << set.error().text;
  // The comparison is between whole vectors, so it also fixes the order: names come back sorted,
  // not in the order of definition, and without duplicates.
  EXPECT_EQ(set->names(), (std::vector<std::string>{"a", "b", "home.html"}));
  EXPECT_TRUE(set->contains("b"));
  EXPECT_FALSE(set->contains("c"));
}

// More names than a file usually holds, so that the set looks them up by hash rather than
// by a scan: replacement of empty definitions, conflicts, calls and names must not change.
TEST(TemplateSet, ManyDefinitionsBehaveLikeAFew) {
  // Gives t0 to t39. The literal names further down depend on this count: t39 must be the last one
  // defined and t40 must not exist.
  constexpr int kTemplates = 40;
  std::string text, expected;
  // The page's own name is put in by hand, since no define in the text produces it.
  std::vector<std::string> names{"home.html"};
  // The first pass defines each name once: i = 3 gives the body "<3>", and i = 5 gives a single
  // space.
  for (int i = 0; i < kTemplates; ++i) {
    std::string n = std::to_string(i);
    // Every fifth one starts empty and gets its body from a later definition.
    text +=
        "{{define \"t" + n + "\"}}" + (i % 5 == 0 ? std::string(" ") : "<" + n + ">") + "{{end}}";
    // The name is added once here and not again in the loop below, although every fifth template
    // is defined twice: a replaced definition must still be listed as one name.
    names.push_back("t" + n);
  }
  // The step must match the i % 5 test above. A second body for any other name would be a multiple
  // definition and fail the whole parse.
  for (int i = 0; i < kTemplates; i += 5)
    text += "{{define \"t" + std::to_string(i) + "\"}}[" + std::to_string(i) + "]{{end}}";
  // The calls run against the order of definition, so a lookup that merely followed that order
  // would give other output. The result starts "<39><38><37><36>[35]".
  for (int i = kTemplates - 1; i >= 0; --i) {
    std::string n = std::to_string(i);
    text += "{{template \"t" + n + "\"}}";
    // The brackets tell which definition ran: square ones come from the replacement, angle ones
    // from the first pass. An empty definition left in place would show as a space.
    expected += i % 5 == 0 ? "[" + n + "]" : "<" + n + ">";
  }
  Result<TemplateSet> set = TemplateSet::parse("home.html", text);
  ASSERT_TRUE(set.ok()) << set.error().text;
  StringWriter w;
  ASSERT_TRUE(set->execute("home.html", w).ok());
  EXPECT_EQ(w.str(), expected);
  // The order is that of text, not of numbers: home.html comes first, then t0, t1, t10, t11, with
  // t2 only after t19. The loop adds them by number, so without the sort the comparison would
  // fail.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(set->names(), names);
  EXPECT_TRUE(set->contains("t39"));
  EXPECT_FALSE(set->contains("t40"));

  // t7 is not a multiple of five, so it has had content since the first pass, and this adds a
  // second non-empty body.
  Outcome conflict = render(text + "{{define \"t7\"}}again{{end}}");
  EXPECT_FALSE(conflict.parsed);
  // Compared whole, unlike the message for a missing template below: a conflict is reported
  // without a file name or line, where an unknown function gives both.
  EXPECT_EQ(conflict.error, "template: multiple definition of template \"t7\"");
  // A call to a name that is not defined passes the parse and fails when it is reached. As it
  // stands last, all forty calls before it have already written their output, which the outcome
  // keeps along with the error.
  Outcome missing = render(text + "{{template \"t40\"}}");
  EXPECT_EQ(missing.output, expected);
  EXPECT_NE(missing.error.find("template \"t40\" not defined"), std::string::npos) << missing.error;
}

// Any template in the set can be the starting point, not just the one named like the file.
TEST(TemplateSet, RunsAnyTemplateByNameAndRefusesUnknownNames) {
  Result<TemplateSet> set = TemplateSet::parse("home.html", "{{define \"a\"}}A{{.}}{{end}}page");
  ASSERT_TRUE(set.ok());
  StringWriter w;
  // The third argument becomes dot in the template that is run. Starting at "a" runs that body
  // alone, so the result is "A3" and the text "page" is not written.
  ASSERT_TRUE(set->execute("a", w, Value::integer(3)).ok());
  EXPECT_EQ(w.str(), "A3");
  // An unknown starting name is an error of the execution and comes back as a Status; the set
  // itself stays usable.
  Status s = set->execute("zz", w);
  ASSERT_FALSE(s.ok());
  // The message gives both names: the one asked for and the one the set was parsed under.
  EXPECT_EQ(s.error().text, "template: no template \"zz\" associated with template \"home.html\"");
}

// The set must own all it needs once parse() returns, because the caller's text may change or go
// away while the set is still in use.
TEST(TemplateSet, OutlivesTheTextItWasParsedFrom) {
  // Three kinds of content are covered: a string with an escape, which has to be decoded into new
  // bytes; the plain text "-"; and a string without escapes, whose value is the same bytes as in
  // the source.
  std::string text = "{{define \"t\"}}{{\"lit\\t\"}}{{end}}{{template \"t\"}}-{{\"abc\"}}";
  Result<TemplateSet> parsed = TemplateSet::parse("p", text);
  ASSERT_TRUE(parsed.ok());
  // Assigning the same number of characters overwrites the string's buffer in place. A view still
  // pointing into it would then read X, which shows up as wrong output.
  text.assign(text.size(), 'X');
  // The move comes before the run so that anything in the set that refers to its own storage is
  // tried at the new address too. After this, parsed holds a moved-from set and is not used again.
  TemplateSet moved = std::move(*parsed);
  StringWriter w;
  ASSERT_TRUE(moved.execute("p", w).ok());
  EXPECT_EQ(w.str(), "lit\t-abc");
}

}  // namespace
}  // namespace sitesrv::tmpl::testing
