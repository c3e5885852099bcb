// Execution: values and truth, commands on the empty value, variables and scopes, control
// structures, template calls, and printing of every kind of value.

#include <gtest/gtest.h>

#include "render.h"

namespace sitesrv::tmpl::testing {
namespace {

using E = Expect;

// The page is rendered here with an empty value as its data, so dot, $ and a field of either print
// as <no value>. The cases pin two ways to show that value: plain output and html, urlquery and js
// work from the text <no value>, while print writes <nil>.
class EmptyValue : public ::testing::TestWithParam<Case> {};
// The body is the same in each parameterized suite of this file: the Case carries the template
// text, the expected kind of outcome, the output and, for failures, a part of the error text. A
// new behaviour therefore needs a new row, not a new test body.
TEST_P(EmptyValue, Render) {
  check(GetParam());
}
// A field chain on the empty value gives the empty value again and ignores arguments and a piped
// value, so {{.A 1 2}} is no error. On another value the chain fails during execution, and the
// output before it stays: "a{{with 1}}{{.A}}{{end}}" leaves "a" and names type int. In
// {{print.A}}, print is called first without arguments, so the error names its result type,
// string.
INSTANTIATE_TEST_SUITE_P(
    Execution, EmptyValue,
    ::testing::Values(
        Case{"DotAndFieldsPrintNoValue", "{{.}}|{{.Title}}|{{.A.B}}|{{$.A}}|{{$}}", E::kOutput,
             "<no value>|<no value>|<no value>|<no value>|<no value>"},
        Case{"PrintShowsNil", "{{print .}}", E::kOutput, "<nil>"},
        Case{"EscapersShowNoValue", "{{html .}}|{{urlquery .}}|{{js .}}", E::kOutput,
             "&lt;no value&gt;|%3Cno+value%3E|\\u003Cno value\\u003E"},
        Case{"FieldChainIgnoresArgumentsAndPipedValue", "{{.A 1 2}}|{{1 | .B}}|{{1 | $.C}}",
             E::kOutput, "<no value>|<no value>|<no value>"},
        Case{"FieldChainOnParenthesizedEmptyValue", "{{(.).A}}", E::kOutput, "<no value>"},
        Case{"FieldChainOnOtherValueFails", "a{{with 1}}{{.A}}{{end}}", E::kExecError, "a",
             "can't evaluate field chain .A in type int"},
        Case{"FieldChainOnVariableHoldingValueFails", "{{$x := 1}}{{$x.A}}", E::kExecError, "",
             "can't evaluate field chain"},
        Case{"FieldChainOnParenthesizedValueFails", "{{(1).A}}", E::kExecError, "",
             "can't evaluate field chain"},
        Case{"FieldChainOnFunctionResultFails", "{{print.A}}", E::kExecError, "", "in type string"},
        Case{"FieldChainInTemplateCalledWithValueFails",
             "{{define \"t\"}}{{.X}}{{end}}{{template \"t\" \"s\"}}", E::kExecError, "",
             "in type string"}),
    caseName);

// Covers what may stand as a command and how arguments and piped values reach it. The failures are
// execution errors, so these templates must get through the parser.
class Commands : public ::testing::TestWithParam<Case> {};
TEST_P(Commands, Render) {
  check(GetParam());
}
// A piped value is appended after the written arguments. In {{1 | print 2 | print 3}} the first
// print gets 2 and 1 and gives "2 1"; the second gets 3 and that string, and puts no space next to
// a string, hence "32 1". For a non-function, a piped value counts as an argument too, so {{1 |
// $}} fails. A bare declaration prints nothing, but in parentheses it is an operand with a value:
// {{($x := 4)}}{{$x}} prints 4 twice.
INSTANTIATE_TEST_SUITE_P(
    Execution, Commands,
    ::testing::Values(
        Case{"NilAsCommandFails", "{{nil}}", E::kExecError, "", "nil is not a command"},
        Case{"LiteralWithArgumentFails", "{{\"a\" \"b\"}}", E::kExecError, "",
             "can't give argument to non-function \"a\""},
        Case{"DotWithArgumentFails", "{{. 1}}", E::kExecError, "",
             "can't give argument to non-function ."},
        Case{"NilWithArgumentFails", "{{nil 1}}", E::kExecError, "",
             "can't give argument to non-function nil"},
        Case{"VariableWithPipedValueFails", "{{1 | $}}", E::kExecError, "",
             "can't give argument to non-function $"},
        Case{"ParenthesizedWithArgumentFails", "{{(1) 2}}", E::kExecError, "",
             "can't give argument"},
        Case{"ParenthesizedPipelineIsOneOperand",
             "{{(print 1 2)}} {{print (print 1) (len \"ab\")}}", E::kOutput, "1 2 12"},
        Case{"FunctionAsArgumentIsCalledWithoutArguments", "{{len print}}", E::kOutput, "0"},
        Case{"PipedValueIsTheLastArgument",
             "{{\"x\" | printf \"%s%s\" \"y\"}} {{1 | print 2 | print 3}}", E::kOutput, "yx 32 1"},
        Case{"DeclarationInParenthesesHoldsItsValue", "{{($x := 4)}}{{$x}}", E::kOutput, "44"}),
    caseName);

// Covers how long a variable lives, which declaration a name refers to, and what $ means across
// template calls. Reading an undeclared name is a parse error, whereas assigning to one fails only
// when execution reaches it, after the "a" before it is written.
class Variables : public ::testing::TestWithParam<Case> {};
TEST_P(Variables, Render) {
  check(GetParam());
}
// An assignment changes the outer variable for good; a declaration hides it until the construct's
// end, so the same template prints 2 with = and 21 with :=. A variable declared in the pipeline of
// an if or range is still visible in its else branch. Each call has its own $: "out" sets its $ to
// 2, "in" prints 3 from its own, and "out" still prints 2 afterwards, giving 3232 before the
// page's untouched $. In {{$n | and ($n = 2)}} the piped 1 was taken before the assignment, so and
// returns 1.
INSTANTIATE_TEST_SUITE_P(
    Execution, Variables,
    ::testing::Values(
        Case{"DeclarationPrintsNothing", "a{{$x := 5}}b{{$x}}", E::kOutput, "ab5"},
        // Arguments are taken left to right: one that a later argument assigns, or moves by
        // declaring more variables than were room for, keeps the value it had when taken.
        Case{"ArgumentKeepsItsValueWhenALaterOneAssignsIt",
             "{{$w := 1}}{{print $w ($w = 2) $w}} {{js ($v := \"a\") ($v = \"b\")}}", E::kOutput,
             "1 2 2 ab"},
        Case{"ArgumentsSurviveDeclarationsInLaterOnes",
             "{{$a := 1}}{{print $a ($b := 2) ($c := 3) ($d := 4) ($e := 5) ($f := 6) ($g := 7) "
             "($h := 8) ($i := 9) ($j := 10) $a}}",
             E::kOutput, "1 2 3 4 5 6 7 8 9 10 1"},
        Case{
            "PipedValueKeepsItsValueWhenAnArgumentAssignsIt",
            "{{$a := \"x\"}}{{$a | printf \"%s%s\" ($a = \"y\")}} {{$n := 1}}{{$n | and ($n = 2)}} "
            "{{$m := 1}}{{$m | and ($b := 2) ($c := 3) ($d := 4) ($e := 5) ($f := 6) ($g := 7) ($h "
            ":= 8) ($i := 9) ($j := 10)}}",
            E::kOutput, "yx 1 1"},
        Case{"AssignmentInIfOutlivesIt", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}",
             E::kOutput, "2"},
        Case{"DeclarationInIfHidesUntilEnd", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}",
             E::kOutput, "21"},
        Case{"AssignmentInRangeOutlivesIt", "{{$x := 0}}{{range $i := 3}}{{$x = $i}}{{end}}{{$x}}",
             E::kOutput, "2"},
        Case{"BodyVariablesAreDroppedEachIteration", "{{range 2}}{{$y := .}}{{$y}}{{end}}",
             E::kOutput, "01"},
        Case{"PipelineDeclarationLastsThroughElse", "{{if $x := 0}}a{{else}}{{$x}}{{end}}",
             E::kOutput, "0"},
        Case{"PipelineDeclarationEndsWithConstruct", "{{if $x := 1}}{{end}}{{$x}}", E::kParseError,
             "undefined variable \"$x\""},
        Case{"BodyDeclarationEndsWithConstruct", "{{with 1}}{{$x := 1}}{{end}}{{$x}}",
             E::kParseError, "undefined variable"},
        Case{"CalledTemplateSeesNoCallerVariables",
             "{{define \"t\"}}{{$x}}{{end}}{{$x := 1}}{{template \"t\"}}", E::kParseError,
             "undefined variable"},
        Case{"BlockBodySeesNoEnclosingVariables",
             "{{$x := 1}}{{if 1}}{{block \"b\" 2}}{{$x}}{{end}}{{end}}", E::kParseError,
             "undefined variable \"$x\""},
        Case{"EnclosingVariablesReturnAfterBlockBody",
             "{{$x := 1}}{{block \"b\" 2}}{{$y := .}}{{$y}}{{end}}{{$x}}", E::kOutput, "21"},
        Case{"DollarInCalledTemplateIsItsData",
             "{{define \"t\"}}{{$}}{{end}}{{template \"t\" 7}}{{$}}", E::kOutput, "7<no value>"},
        Case{"CallerVariablesSurviveTheCall",
             "{{define \"t\"}}{{$x := 9}}{{$x}}{{end}}{{$x := 1}}{{template \"t\"}}{{$x}}",
             E::kOutput, "91"},
        Case{"TemplatePipelineDeclarationPersists",
             "{{define \"t\"}}{{.}}{{end}}{{template \"t\" $v := 3}}{{$v}}", E::kOutput, "33"},
        Case{"AssignmentToUndeclaredNameFails", "a{{$x = 1}}b", E::kExecError, "a",
             "undefined variable: $x"},
        Case{"RangeVariableHoldsTheCounter", "{{range $i := 3}}{{$i}}{{.}}{{end}}", E::kOutput,
             "001122"},
        Case{"RangeAssignmentUpdatesOuterVariable", "{{$i := 9}}{{range $i = 2}}{{end}}{{$i}}",
             E::kOutput, "1"},
        Case{"DollarCanBeAssignedForTheRestOfItsTemplate",
             "{{define \"t\"}}{{$ = 2}}{{$}}{{end}}{{$ = 1}}{{template \"t\" 5}}{{$}}{{range $ = "
             "3}}{{end}}{{$}}",
             E::kOutput, "212"},
        Case{"CalleeAssigningDollarLeavesTheCallersDollar",
             "{{define \"in\"}}{{$ = 3}}{{$}}{{end}}{{define \"out\"}}{{$ = 2}}{{template \"in\"}}"
             "{{$}}{{template \"in\"}}{{$}}{{end}}{{template \"out\" 1}}{{$}}",
             E::kOutput, "3232<no value>"},
        Case{"DollarCanBeRedeclared", "{{$ := 1}}{{$}}{{with 2}}{{$ := .}}{{$}}{{end}}{{$}}",
             E::kOutput, "121"},
        Case{"RangeVariableWithoutIterationHoldsTheValue", "{{range $i := 0}}{{else}}{{$i}}{{end}}",
             E::kOutput, "0"}),
    caseName);

// Covers which values count as true, what range accepts, how break and continue act, and what
// remains of the page when execution fails midway.
class Control : public ::testing::TestWithParam<Case> {};
TEST_P(Control, Render) {
  check(GetParam());
}
// Zero of each numeric kind, the empty string, false and nil are false; the byte cases get their
// value from index on a one-byte string. Range counts from 0 up to the integer, and zero, a
// negative number or the empty value takes else. In BreakAndContinue, 0 is printed, 1 is skipped,
// 2 is printed and 3 ends the loop: "02". The names "ab", "ba" and "abc" share length, letters or
// a prefix, so a lookup that compares less than the whole name would show up.
INSTANTIATE_TEST_SUITE_P(
    Execution, Control,
    ::testing::Values(
        Case{"IfOnEmptyValueTakesElse", "{{if .}}A{{else}}B{{end}}", E::kOutput, "B"},
        Case{"WithOnEmptyFieldTakesElse", "{{with .X}}A{{else}}B{{end}}", E::kOutput, "B"},
        Case{"WithSetsDot", "{{with 5}}{{.}}{{end}}", E::kOutput, "5"},
        Case{"ElseOfWithKeepsDot", "{{with 0}}{{else}}{{.}}{{end}}", E::kOutput, "<no value>"},
        Case{"FalseValues",
             "{{if false}}1{{end}}{{if 0}}2{{end}}{{if 0.0}}3{{end}}{{if 0i}}4{{end}}{{if "
             "\"\"}}5{{end}}"
             "{{if index \"\\x00\" 0}}6{{end}}{{if and nil}}7{{end}}x",
             E::kOutput, "x"},
        Case{"TrueValues",
             "{{if true}}1{{end}}{{if -1}}2{{end}}{{if 0.5}}3{{end}}{{if 1i}}4{{end}}{{if \" "
             "\"}}5{{end}}"
             "{{if index \"\\x01\" 0}}6{{end}}",
             E::kOutput, "123456"},
        Case{"RangeOverInteger", "{{range 3}}{{.}}{{end}}", E::kOutput, "012"},
        Case{"RangeOverZeroTakesElse", "{{range 0}}a{{else}}b{{end}}", E::kOutput, "b"},
        Case{"RangeOverNegativeTakesElse", "{{range -2}}a{{else}}b{{end}}", E::kOutput, "b"},
        Case{"RangeOverEmptyValueTakesElse", "{{range .}}a{{else}}b{{end}}", E::kOutput, "b"},
        Case{"RangeOverByteCountsInBytes", "{{range index \"\\x03\" 0}}{{.}}{{end}}", E::kOutput,
             "012"},
        Case{"RangeOverStringFails", "x{{range \"ab\"}}{{end}}y", E::kExecError, "x",
             "range can't iterate over ab"},
        Case{"RangeOverFloatFails", "{{range 1.5}}{{end}}", E::kExecError, "",
             "range can't iterate over 1.5"},
        Case{"RangeOverBooleanFails", "{{range true}}{{end}}", E::kExecError, "",
             "range can't iterate over true"},
        Case{"RangeOverComplexFails", "{{range 1i}}{{end}}", E::kExecError, "", "can't iterate"},
        Case{"TwoVariablesOverIntegerFail", "{{range $i, $j := 3}}{{end}}", E::kExecError, "",
             "can't use 3 to iterate over more than one variable"},
        Case{"BreakAndContinue",
             "{{range $i := 4}}{{if eq $i 1}}{{continue}}{{end}}{{if eq $i "
             "3}}{{break}}{{end}}{{$i}}{{end}}",
             E::kOutput, "02"},
        Case{"BreakEndsOnlyTheInnermostLoop",
             "{{range $i := 2}}{{range 5}}{{break}}{{end}}{{$i}}{{end}}", E::kOutput, "01"},
        Case{"UndefinedTemplateFailsMidPage", "first{{template \"nope\"}}second", E::kExecError,
             "first", "template \"nope\" not defined"},
        Case{"CallsFindTheTemplateOfTheirName",
             "{{define \"ab\"}}1{{end}}{{define \"ba\"}}2{{end}}{{template \"ab\"}}{{template "
             "\"ab\"}}{{template \"ba\"}}{{template \"ab\"}}{{template \"abc\"}}",
             E::kExecError, "1121", "template \"abc\" not defined"},
        Case{"FirstErrorEndsEverything", "a{{range 2}}b{{index \"\" 1}}c{{end}}d", E::kExecError,
             "ab", "index out of range: 1"}),
    caseName);

// Covers how a bare action writes a value of each kind, without a printf directive to choose the
// form.
class Printing : public ::testing::TestWithParam<Case> {};
TEST_P(Printing, Render) {
  check(GetParam());
}
// Floats change to exponent form from 1e6 upwards and below 0.0001: 999999.0 prints as 999999, but
// 1e6 as 1e+06. Both parts of a complex value follow the same rule, and a missing real part prints
// as 0. A byte prints as its number, so \xff gives 255.
INSTANTIATE_TEST_SUITE_P(
    Execution, Printing,
    ::testing::Values(
        Case{"FloatsInShortestForm", "{{1.0}} {{0.1}} {{3.14159}} {{-0.0}} {{2.5e-3}} {{123456.7}}",
             E::kOutput, "1 0.1 3.14159 -0 0.0025 123456.7"},
        Case{"FloatExponentThresholds",
             "{{1e6}} {{100000.0}} {{0.0001}} {{1.5e-5}} {{999999.0}} {{1e21}}", E::kOutput,
             "1e+06 100000 0.0001 1.5e-05 999999 1e+21"},
        Case{"FloatsWithManyDigits", "{{123456789.0}} {{0.1e-300}} {{1.7976931348623157e308}}",
             E::kOutput, "1.23456789e+08 1e-301 1.7976931348623157e+308"},
        Case{"ComplexValues", "{{1+2i}} {{1-2i}} {{2.5i}} {{1e6+1e-5i}}", E::kOutput,
             "(1+2i) (1-2i) (0+2.5i) (1e+06+1e-05i)"},
        Case{"IntegersAndBytes", "{{-42}} {{index \"\\xff\" 0}}", E::kOutput, "-42 255"},
        Case{"OrOfNilPrintsNoValue", "{{or nil}}", E::kOutput, "<no value>"}),
    caseName);

TEST(ExecutionError, ReadsTemplateLocationNameNodeAndMessage) {
  Outcome o = render("{{define \"t\"}}\n  {{index \"abc\" 3}}{{end}}a{{template \"t\"}}");
  // The text that the called template wrote before its failing action is kept too: "a" from the
  // page, then the newline and two spaces from the body of "t".
  EXPECT_EQ(o.output, "a\n  ");
  EXPECT_EQ(o.error,
            "template: home.html:2:4: executing \"t\" at <index \"abc\" 3>: error calling index: "
            "index out of range: 3");
}

// For a template call the column is that of the opening braces, here 0, and the quoted node is the
// whole action with its braces and argument. Compare the index error above, which points inside
// the braces.
TEST(ExecutionError, OfTemplateCallNamesTheCall) {
  Outcome o = render("x\n{{template \"gone\" 1}}");
  EXPECT_EQ(
      o.error,
      "template: home.html:2:0: executing \"home.html\" at <{{template \"gone\" 1}}>: template "
      "\"gone\" not defined");
}

// Parses once and executes twice, so a run that left variables or loop state behind in the set
// would change the second result.
TEST(Execution, RunsTheSameSetAgainWithTheSameResult) {
  Result<TemplateSet> set =
      TemplateSet::parse("p", "{{$x := 1}}{{range 3}}{{$x = .}}{{end}}{{$x}}");
  // Stops the test when parsing failed, because the loop below dereferences the result.
  ASSERT_TRUE(set.ok());
  for (int i = 0; i < 2; ++i) {
    // The writer is new for each run; a shared one would hold "22" after the second. One run
    // starts $x at 1, assigns 0, 1 and 2 in the loop, and prints the last.
    StringWriter w;
    ASSERT_TRUE(set->execute("p", w).ok());
    EXPECT_EQ(w.str(), "2");
  }
}

}  // namespace
}  // namespace sitesrv::tmpl::testing
