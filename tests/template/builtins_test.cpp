// The nineteen built-in functions: results, argument rules and failures.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "render.h"
#include "template/builtins.h"

namespace sitesrv::tmpl::testing {
namespace {

using E = Expect;

// The empty fixture only gives gtest a suite name and a parameter type; Render then runs once per
// Case row of the instantiation below, and the Strings, Printers, Escapers and Comparisons suites
// are built the same way. A row holds a name, the template source, the expected kind of result and
// the output, or for kExecError an empty output and message text. New behaviour is covered by
// adding a row, whose name must be unique in its suite because gtest rejects duplicate test names.
class Logic : public ::testing::TestWithParam<Case> {};
TEST_P(Logic, Render) {
  check(GetParam());
}
// The and/or rows expect the deciding argument itself, not a boolean: {{and 1 0 2}} gives 0, and
// {{and 1 2}} gives the last argument, 2. The final space in "0 2 " is the literal one before the
// third action, which prints an empty string. A piped value is appended as the last argument, so
// {{5 | or 0}} means or 0 5 and gives 5. In the StopsBefore rows (index "" 5) would fail if
// evaluated, so a plain result proves the short circuit.
INSTANTIATE_TEST_SUITE_P(
    Builtins, Logic,
    ::testing::Values(
        Case{"AndReturnsFirstFalseArgument", "{{and 1 0 2}} {{and 1 2}} {{and 1 \"\" 3}}",
             E::kOutput, "0 2 "},
        Case{"OrReturnsFirstTrueArgument", "{{or 0 \"\" \"z\"}} {{or 0 0}} {{or 0 1.5 2}}",
             E::kOutput, "z 0 1.5"},
        Case{"AndReturnsTheEmptyValueItself", "{{and . 1}}", E::kOutput, "<no value>"},
        Case{"AndStopsBeforeFailingArgument", "{{and 0 (index \"\" 5)}}", E::kOutput, "0"},
        Case{"OrStopsBeforeFailingArgument", "{{or 1 (index \"\" 5)}}", E::kOutput, "1"},
        Case{"AndEvaluatesUpToTheFailingArgument", "{{and 1 (index \"\" 5)}}", E::kExecError, "",
             "index out of range"},
        Case{"PipedValueIsLastForAndOr", "{{1 | and 2}} {{0 | and 2}} {{0 | or 0}} {{5 | or 0}}",
             E::kOutput, "1 0 0 5"},
        Case{"AndWithoutArgumentsFails", "{{and}}", E::kExecError, "",
             "wrong number of args for and: want at least 1 got 0"},
        Case{"OrWithoutArgumentsFails", "{{or}}", E::kExecError, "", "wrong number of args for or"},
        Case{"NotNegatesTruth", "{{not .}} {{not 1}} {{not \"\"}}", E::kOutput, "true false true"},
        Case{"NotWithTwoArgumentsFails", "{{not 1 2}}", E::kExecError, "",
             "wrong number of args for not: want 1 got 2"},
        Case{"CallAlwaysFails", "{{call 1}}", E::kExecError, "", "non-function 1 of type int"},
        Case{"CallOfNothingFails", "{{call .}}", E::kExecError, "", "call of nil"}),
    caseName);

// Lengths and indexes count bytes, not characters, and a bad index or operand is an execution
// error, not a parse error.
class Strings : public ::testing::TestWithParam<Case> {};
TEST_P(Strings, Render) {
  check(GetParam());
}
// Escapes work on two levels: "\xc3\xa9" puts two raw bytes into the template, so len gives 2,
// while "\\x02" reaches the template as an escape that it decodes itself. That byte then serves as
// index 2 and yields 99, the letter c. The length is a valid bound for slice but not for index:
// {{slice "abc" 3}} is empty, {{index "abc" 3}} fails. A second index applies to the result of the
// first, here a uint8, which cannot be indexed.
INSTANTIATE_TEST_SUITE_P(
    Builtins, Strings,
    ::testing::Values(
        Case{"LenCountsBytes", "{{len \"abc\"}} {{len \"\xc3\xa9\"}} {{len \"\"}}", E::kOutput,
             "3 2 0"},
        Case{"LenOfEmptyValueFails", "{{len .}}", E::kExecError, "", "error calling len"},
        Case{"LenOfNumberFails", "{{len 3}}", E::kExecError, "", "len of type int"},
        Case{"IndexGivesAByte", "{{index \"abc\" 1}} {{index \"abc\" (index \"\\x02\" 0)}}",
             E::kOutput, "98 99"},
        Case{"IndexWithoutIndexesGivesTheArgument", "{{index 5}} {{index \"s\"}}", E::kOutput,
             "5 s"},
        Case{"IndexAtLengthFails", "{{index \"abc\" 3}}", E::kExecError, "",
             "index out of range: 3"},
        Case{"NegativeIndexFails", "{{index \"abc\" -1}}", E::kExecError, "",
             "index out of range: -1"},
        Case{"IndexOfEmptyValueFails", "{{index .}}", E::kExecError, "", "index of untyped nil"},
        Case{"IndexOfNilFails", "{{index nil}}", E::kExecError, "", "index of untyped nil"},
        Case{"SecondIndexFails", "{{index \"abc\" 1 0}}", E::kExecError, "",
             "can't index item of type uint8"},
        Case{"FloatIndexFails", "{{index \"abc\" 1.0}}", E::kExecError, "",
             "cannot index slice/array with type float64"},
        Case{"IndexOfNumberFails", "{{index 5 0}}", E::kExecError, "",
             "can't index item of type int"},
        Case{"SliceOfString",
             "{{slice \"abc\" 1 2}}|{{slice \"abc\"}}|{{slice \"abc\" 1}}|{{slice \"abc\" "
             "3}}|{{slice \"abc\" 3 3}}",
             E::kOutput, "b|abc|bc||"},
        Case{"SliceWithLowAboveHighFails", "{{slice \"abc\" 2 1}}", E::kExecError, "",
             "invalid slice index: 2 > 1"},
        Case{"SliceBeyondLengthFails", "{{slice \"abc\" 0 4}}", E::kExecError, "",
             "index out of range: 4"},
        Case{"SliceWithThreeIndexesFails", "{{slice \"abc\" 0 1 2}}", E::kExecError, "",
             "cannot 3-index slice a string"},
        Case{"SliceWithFourIndexesFails", "{{slice \"abc\" 0 1 2 3}}", E::kExecError, "",
             "too many slice indexes: 4"},
        Case{"SliceOfNumberFails", "{{slice 5}}", E::kExecError, "",
             "can't slice item of type int"},
        Case{"SliceOfEmptyValueFails", "{{slice .}}", E::kExecError, "", "slice of untyped nil"}),
    caseName);

class Printers : public ::testing::TestWithParam<Case> {};
TEST_P(Printers, Render) {
  check(GetParam());
}
// print puts a space between two neighbours only when neither is a string, hence "1 2" but "1a2";
// println puts one between all operands and adds a line feed even when it has none. The two spaces
// in "<nil>  3.14|" are one literal space and one of padding, as %5.2f widens 3.14 to five
// columns. The empty value prints as <nil> here, but as <no value> when an action outputs it
// directly.
INSTANTIATE_TEST_SUITE_P(
    Builtins, Printers,
    ::testing::Values(
        Case{"PrintSpacesOnlyBetweenNonStrings",
             "{{print 1 2}}|{{print \"a\" 1 \"b\"}}|{{print 1 \"a\" 2}}|{{print \"a\" \"b\"}}",
             E::kOutput, "1 2|a1b|1a2|ab"},
        Case{"PrintShowsNilForEmptyAndNil", "{{print . nil}}", E::kOutput, "<nil> <nil>"},
        Case{"PrintOfEveryKind", "{{print}}|{{print 1.5 true (index \"a\" 0) 1+2i}}", E::kOutput,
             "|1.5 true 97 (1+2i)"},
        Case{"PrintlnSeparatesEverythingAndEndsTheLine",
             "{{println 1 \"a\" 2}}|{{println}}|{{println .}}", E::kOutput, "1 a 2\n|\n|<nil>\n"},
        Case{"PrintfFormats",
             "{{printf \"%d-%s\" 7 \"x\"}} {{printf \"%v\" .}} {{printf \"%5.2f|\" 3.14159}}",
             E::kOutput, "7-x <nil>  3.14|"},
        Case{"PrintfNeedsAStringFormat", "{{printf 1}}", E::kExecError, "",
             "expected string; got int"},
        Case{"PrintfOfEmptyValueFormatFails", "{{printf .}}", E::kExecError, "", "expected string"},
        Case{"PrintfWithoutArgumentsFails", "{{printf}}", E::kExecError, "",
             "wrong number of args for printf"}),
    caseName);

class Escapers : public ::testing::TestWithParam<Case> {};
TEST_P(Escapers, Render) {
  check(GetParam());
}
INSTANTIATE_TEST_SUITE_P(
    Builtins, Escapers,
    ::testing::Values(
        Case{"HtmlReplacesFiveCharactersAndNul", "{{html \"a'b<c&d\\\"e>f\\x00g\xff\"}}",
             E::kOutput, "a&#39;b&lt;c&amp;d&#34;e&gt;f\xef\xbf\xbdg\xff"},
        Case{"HtmlJoinsArgumentsLikePrint",
             "{{html 1 2}}|{{html \"a\" 1}}|{{html}}|{{html . 1}}|{{html 1 \"<\"}}", E::kOutput,
             "1 2|a1||&lt;no value&gt;1|1&lt;"},
        Case{"JsEscapesQuotesAngleBracketsAndControls",
             "{{js \"\\\\'\\\"<>&=\\x01\\n\\x1f\\x7f\"}}", E::kOutput,
             "\\\\\\'\\\"\\u003C\\u003E\\u0026\\u003D\\u0001\\u000A\\u001F\x7f"},
        Case{"JsKeepsPrintableNonAscii", "{{js \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}}",
             E::kOutput, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        Case{"JsEscapesNonPrintableNonAscii", "{{js \"\\u2028\\u00ad\\u00a0\\U000E0001\\ue000\"}}",
             E::kOutput, "\\u2028\\u00AD\\u00A0\\uE0001\\uE000"},
        Case{"JsKeepsBytesThatAreNotUtf8", "{{js \"\\xff\"}}", E::kOutput, "\xff"},
        Case{"UrlqueryEscapesAllButUnreserved", "{{urlquery \"a b&c=d/\xc3\xa9~-_.+%\"}}",
             E::kOutput, "a+b%26c%3Dd%2F%C3%A9~-_.%2B%25"},
        Case{"UrlqueryJoinsArguments", "{{urlquery 1 2}}|{{urlquery \"a\" \"b\"}}", E::kOutput,
             "1+2|ab"}),
    caseName);

// Escaped text goes through a buffer of the escaper's own, in runs of what fits: text whose
// escaped form is longer than the buffer comes out whole.
TEST(HtmlEscaping, OfTextLongerThanItsBufferIsWhole) {
  // Each round adds six characters once the template has decoded \", and 24 after escaping, so the
  // expected output is 2400 bytes. The test covers the refill of the buffer only while that
  // exceeds the buffer's size; raise the round count if the buffer grows.
  std::string text, escaped;
  for (int i = 0; i < 100; ++i) {
    text += "<&>'\\\"x";
    escaped += "&lt;&amp;&gt;&#39;&#34;x";
  }
  Outcome o = render("{{html \"" + text + "\"}}");
  // Stops here on failure, so the template's error is reported instead of a mismatch between two
  // long strings.
  ASSERT_TRUE(o.executed) << o.error;
  EXPECT_EQ(o.output, escaped);
}

class Comparisons : public ::testing::TestWithParam<Case> {};
TEST_P(Comparisons, Render) {
  check(GetParam());
}
// eq compares its first argument with the later ones from left to right and stops at the first
// match: {{eq 1 1 "a"}} is true although "a" is incomparable with 1, while {{eq 1 "a" 1}} fails
// before reaching the match. Bytes and integers mix by value, so -1 is less than byte 0, which an
// unsigned comparison would get wrong. Integers and floats do not mix, and booleans, complex
// numbers and the empty value can be tested for equality but not ordered.
INSTANTIATE_TEST_SUITE_P(
    Builtins, Comparisons,
    ::testing::Values(
        Case{"EqOfEmptyValueAndNil", "{{eq . nil}} {{eq . .}} {{eq nil nil}}", E::kOutput,
             "true true true"},
        Case{"EqOfEmptyValueAndOtherIsFalse", "{{eq . 1}} {{eq 1 .}} {{eq \"\" .}}", E::kOutput,
             "false false false"},
        Case{"EqComparesByteWithInteger", "{{eq (index \"a\" 0) 97}} {{eq 97 (index \"a\" 0)}}",
             E::kOutput, "true true"},
        Case{"EqOfEachKind",
             "{{eq \"a\" \"a\"}} {{eq true false}} {{eq 1.5 1.5}} {{eq 1i 1i}} {{eq 1+1i 1+2i}}",
             E::kOutput, "true false true true false"},
        Case{"EqFindsAnyEqualArgument", "{{eq 1 2 3 1}} {{eq 1 2 3}}", E::kOutput, "true false"},
        Case{"EqStopsAtFirstEqualArgument", "{{eq 1 1 \"a\"}}", E::kOutput, "true"},
        Case{"EqOfFloatAndIntegerFails", "{{eq 1 1.0}}", E::kExecError, "",
             "incompatible types for comparison"},
        Case{"EqFailsAtIncomparableBeforeEqual", "{{eq 1 \"a\" 1}}", E::kExecError, "",
             "incompatible types"},
        Case{"EqWithOneArgumentFails", "{{eq 1}}", E::kExecError, "",
             "missing argument for comparison"},
        Case{"NeNegatesEq", "{{ne 1 2}} {{ne . nil}} {{ne \"a\" \"a\"}}", E::kOutput,
             "true false false"},
        Case{"NeWithThreeArgumentsFails", "{{ne 1 2 3}}", E::kExecError, "",
             "wrong number of args for ne: want 2 got 3"},
        Case{"OrderOfStringsIntegersAndFloats",
             "{{lt \"a\" \"b\"}} {{lt 1 2}} {{lt 2.5 1.5}} {{lt \"b\" \"ab\"}}", E::kOutput,
             "true true false false"},
        Case{"OrderMixesBytesAndIntegers",
             "{{lt (index \"\\xff\" 0) 256}} {{lt -1 (index \"\\x00\" 0)}} {{gt (index \"\\x05\" "
             "0) 4}}",
             E::kOutput, "true true true"},
        Case{"LeGtGe", "{{le 2 2}} {{le 3 2}} {{gt 3 2}} {{gt 2 2}} {{ge 2 2}} {{ge 2 3}}",
             E::kOutput, "true false true false true false"},
        Case{"OrderOfIntegerAndFloatFails", "{{lt 1 1.5}}", E::kExecError, "",
             "incompatible types for comparison"},
        Case{"OrderOfEmptyValueFails", "{{lt . 1}}", E::kExecError, "",
             "invalid type for comparison"},
        Case{"OrderOfBooleansFails", "{{gt true false}}", E::kExecError, "",
             "invalid type for comparison"},
        Case{"OrderOfComplexFails", "{{ge 1i 2i}}", E::kExecError, "",
             "invalid type for comparison"},
        Case{"OrderWithOneArgumentFails", "{{lt 1}}", E::kExecError, "",
             "wrong number of args for lt: want 2 got 1"}),
    caseName);

// Names are looked up by length and first letter before their bytes are compared: each of the
// nineteen must still be found, and names that share a length and first letter must not.
TEST(Names, EachOfTheNineteenIsFoundAndNoOther) {
  // The loop relies on the enumerators running from 0 without gaps and on kCall being the last; a
  // built-in added after kCall would not be checked.
  for (int i = 0; i <= static_cast<int>(Builtin::kCall); ++i) {
    Builtin f = static_cast<Builtin>(i);
    // findBuiltin returns an optional, and an empty one equals no value, so a name that is not
    // found fails here as surely as one mapped to the wrong function.
    EXPECT_EQ(findBuiltin(builtinName(f)), f) << builtinName(f);
  }
  // Most of these differ from a real name only after the first letter, such as "ox" for or and
  // "printlx" for println, so a lookup that skipped the byte comparison would accept them. Others
  // have a length or first letter that no built-in has, and "Print" checks that case matters.
  for (std::string_view miss :
       {"",      "o",     "ox",     "jx",      "ex",       "nx",      "lx",   "gx",    "ax",
        "ant",   "nox",   "lex",    "xyz",     "htmx",     "calx",    "xxxx", "indey", "slicx",
        "prinx", "xxxxx", "printx", "printlx", "urlquerx", "printfx", "Print"}) {
    EXPECT_FALSE(findBuiltin(miss).has_value()) << miss;
    // With an empty name the source would be {{ 1}}, a bare number with no function name to
    // reject.
    if (!miss.empty()) {
      // An unknown name must already fail at parsing, unlike a wrong argument count, which the
      // suites above expect only at execution.
      EXPECT_FALSE(render("{{" + std::string(miss) + " 1}}").parsed) << miss;
    }
  }
}

}  // namespace
}  // namespace sitesrv::tmpl::testing
