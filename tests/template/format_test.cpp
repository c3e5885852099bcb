// The printf formatter: verbs, flags, width and precision, and the in-place renderings of
// mistakes.

#include "template/format.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace sitesrv::tmpl {
namespace {

// The short helpers from here to None each build one kind of Value. The kind matters as much as
// the number, because a verb accepts or refuses an argument by its kind: %d prints I(5) as 5 but
// renders F(1.5) as %!d(float64=1.5). A character literal passed here becomes its code, as the %q
// cases need.
Value I(int64_t i) {
  return Value::integer(i);
}
// A byte is a kind of its own: %T calls it uint8, and %#v prints U8(10) as 0xa.
Value U8(uint8_t b) {
  return Value::byte(b);
}
Value F(double f) {
  return Value::floating(f);
}
Value C(double re, double im) {
  return Value::complex(re, im);
}
Value S(std::string_view s) {
  return Value::string(std::string(s));
}
// Text belongs in S: a string literal passed here would silently convert to true.
Value B(bool b) {
  return Value::boolean(b);
}
// Value::nil() is built separately; the cases use both because %v must print <nil> for either, and
// %d and %s must refuse either.
Value None() {
  return Value::empty();
}

// One row of a Printf table. The rows are built before the tests run, so the two views must refer
// to storage that outlives that, as string literals do; a view of a temporary std::string would
// dangle.
struct FormatCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique within its table.
  const char* name;
  std::string_view format;
  std::vector<Value> args;
  std::string_view output;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of FormatCase. Without it a failing case would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const FormatCase& c) {
  return os << c.name;
}

class Printf : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Printf, Formats) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(formatPrintf(c.format, c.args), c.output) << c.format;
}

// Passed as the last argument of each table, it replaces GoogleTest's running index with the case
// name, as in Integers/Printf.Formats/Decimal.
std::string name(const ::testing::TestParamInfo<FormatCase>& info) {
  return info.param.name;
}

// Width counts the sign, and zeros go after it: %05d of -42 is -0042. With a precision, the
// precision supplies the zeros and the width pads with spaces, so %08.3d of 7 is five spaces and
// 007. INT64_MIN matters because its magnitude does not fit in int64_t. A code outside Unicode's
// range prints as U+FFFD under %c.
INSTANTIATE_TEST_SUITE_P(
    Integers, Printf,
    ::testing::Values(
        FormatCase{"Decimal", "%d|%v", {I(7), I(-7)}, "7|-7"},
        FormatCase{
            "WidthAndLeftJustify", "%5d|%-5d|%05d", {I(42), I(42), I(42)}, "   42|42   |00042"},
        FormatCase{"ZeroPaddingGoesAfterSign", "%05d|%+05d", {I(-42), I(42)}, "-0042|+0042"},
        FormatCase{"DigitsOfEveryLengthAroundTheWordCopies",
                   "%d|%d|%d|%d|%d|%d|%d",
                   {I(7), I(1234), I(1234567), I(12345678), I(1234567890123456),
                    I(12345678901234567), I(INT64_MIN)},
                   "7|1234|1234567|12345678|1234567890123456|12345678901234567|"
                   "-9223372036854775808"},
        FormatCase{"SignFlags", "%+d|% d|% d", {I(5), I(5), I(-5)}, "+5| 5|-5"},
        FormatCase{"PrecisionIsMinimumDigits",
                   "%.3d|%8.3d|%08.3d",
                   {I(7), I(-7), I(7)},
                   "007|    -007|     007"},
        FormatCase{"ZeroPrecisionOfZeroPrintsNothing", "[%.0d][%3.0d]", {I(0), I(0)}, "[][   ]"},
        FormatCase{
            "Bases", "%x %X %o %O %b", {I(255), I(255), I(8), I(8), I(5)}, "ff FF 10 0o10 101"},
        FormatCase{"AlternateForms",
                   "%#x %#X %#o %#b %#o",
                   {I(255), I(255), I(8), I(5), I(0)},
                   "0xff 0XFF 010 0b101 0"},
        FormatCase{"NegativeHex", "%x", {I(-255)}, "-ff"},
        FormatCase{"SmallestInteger", "%d", {I(INT64_MIN)}, "-9223372036854775808"},
        FormatCase{"Characters",
                   "%c|%c|%c",
                   {I(233), I(-1), I(0x110000)},
                   "\xc3\xa9|\xef\xbf\xbd|\xef\xbf\xbd"},
        FormatCase{"QuotedCharacters",
                   "%q %q %+q %q",
                   {I('a'), I('\n'), I(233), I('\'')},
                   "'a' '\\n' '\\u00e9' '\\''"},
        FormatCase{"UnicodeNotation",
                   "%U %#U %U %.6U",
                   {I(233), I(233), I(0x1F600), I(65)},
                   "U+00E9 U+00E9 '\xc3\xa9' U+1F600 U+000041"},
        FormatCase{"Bytes",
                   "%d %x %v %#v %c",
                   {U8(255), U8(255), U8(7), U8(10), U8(65)},
                   "255 ff 7 0xa A"}),
    name);

// Width and precision count characters, not bytes: a two-byte letter under %4s gets three spaces.
// Under %x the precision limits the input bytes instead, so %.1x of "hi" gives both digits of the
// first byte, 68. %#q falls back to double quotes when the text itself contains a backquote, and
// %q writes an invalid byte as \xff.
INSTANTIATE_TEST_SUITE_P(
    Strings, Printf,
    ::testing::Values(
        FormatCase{"Plain", "%s|%v", {S("abc"), S("d")}, "abc|d"},
        // The common directives copy their pieces by words of four and eight bytes, and pad
        // by a block of sixteen.
        FormatCase{
            "PiecesOfEveryLengthAroundTheWordCopies",
            "%s|%s|%s|%s|%s|%s|%s|%s|%s|%s",
            {S("a"), S("ab"), S("abc"), S("abcd"), S("abcdefg"), S("abcdefgh"), S("abcdefghi"),
             S("abcdefghijklmno"), S("abcdefghijklmnop"), S("abcdefghijklmnopq")},
            "a|ab|abc|abcd|abcdefg|abcdefgh|abcdefghi|abcdefghijklmno|abcdefghijklmnop|"
            "abcdefghijklmnopq"},
        FormatCase{"PaddingShorterAndLongerThanSixteen",
                   "%16s|%-17s|%18d|%-16d|%017d|%-9s|%5v|",
                   {S("x"), S("y"), I(-5), I(12345), I(42), S("abcdefgh"), S("ab")},
                   "               x|y                |                -5|12345           |"
                   "00000000000000042|abcdefgh |   ab|"},
        FormatCase{"WidthCountsCharacters",
                   "%5s|%-5s|%4s|",
                   {S("ab"), S("ab"), S("\xc3\xa9")},
                   "   ab|ab   |   \xc3\xa9|"},
        FormatCase{"PrecisionTruncatesCharacters",
                   "%.2s|%5.1s|",
                   {S("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"), S("\xe6\x97\xa5\xe6\x9c\xac")},
                   "\xe6\x97\xa5\xe6\x9c\xac|    \xe6\x97\xa5|"},
        FormatCase{"ZeroFlagPadsStringsWithZeros", "%05s", {S("ab")}, "000ab"},
        FormatCase{"Quoted", "%q", {S("a\"b\n\\")}, "\"a\\\"b\\n\\\\\""},
        FormatCase{"QuotedEscapesWhatIsNotPrintable",
                   "%q",
                   {S("\xc3\xa9\x01\xff\xe2\x80\xa8")},
                   "\"\xc3\xa9\\x01\\xff\\u2028\""},
        FormatCase{
            "QuotedAsciiOnly", "%+q", {S("\xc3\xa9\xf0\x9f\x98\x80")}, "\"\\u00e9\\U0001f600\""},
        FormatCase{"Backquoted", "%#q|%#q", {S("a\"b"), S("a`b")}, "`a\"b`|\"a`b\""},
        FormatCase{"GoSyntaxQuotes", "%#v", {S("s")}, "\"s\""},
        FormatCase{"Hex",
                   "%x|%X|% x|%#x|%# x|%.1x",
                   {S("hi"), S("\xab"), S("hi"), S("hi"), S("hi"), S("hi")},
                   "6869|AB|68 69|0x6869|0x68 0x69|68"}),
    name);

// %.0f of 2.5 is 2, since an exact half rounds to the even digit. %.3g keeps three significant
// digits, so 1234567 becomes 1.23e+06. %b writes a decimal mantissa and a power of two:
// 4503599627370496 is 2 to the 52nd, so p-52 gives 1. For complex values the verb and precision
// apply to each part.
INSTANTIATE_TEST_SUITE_P(
    Floats, Printf,
    ::testing::Values(
        FormatCase{"Fixed",
                   "%f|%.2f|%F|%.0f",
                   {F(3.14159), F(3.14159), F(1.5), F(2.5)},
                   "3.141590|3.14|1.500000|2"},
        FormatCase{"FixedWidth",
                   "%8.3f|%-8.3f|%08.3f|%6.2f",
                   {F(3.14159), F(3.14159), F(-3.14159), F(1.0)},
                   "   3.142|3.142   |-003.142|  1.00"},
        FormatCase{"FixedSigns", "%+.1f|% .1f|%+.1f", {F(2.0), F(2.0), F(-2.0)}, "+2.0| 2.0|-2.0"},
        FormatCase{"Exponent",
                   "%e|%E|%.0e|%.2e",
                   {F(123456.789), F(1e-10), F(5.0), F(0.0)},
                   "1.234568e+05|1.000000E-10|5e+00|0.00e+00"},
        FormatCase{"General",
                   "%g|%g|%G|%.3g|%.3g|%v",
                   {F(1e6), F(100000.0), F(1e-7), F(3.14159), F(1234567.0), F(0.1)},
                   "1e+06|100000|1E-07|3.14|1.23e+06|0.1"},
        FormatCase{"HexAndBinaryExponent",
                   "%x|%X|%b",
                   {F(1.0), F(3.0), F(1.0)},
                   "0x1p+00|0X1.8P+01|4503599627370496p-52"},
        FormatCase{"Complex",
                   "%v|%.1f|%f",
                   {C(1, 2), C(1.5, 2.5), C(1, -2)},
                   "(1+2i)|(1.5+2.5i)|(1.000000-2.000000i)"}),
    name);

// Mistakes are rendered in the output and formatting goes on, so a bad star width still prints its
// value. A negative star width means left justify, and a negative star precision is ignored. After
// %[1]d the next plain %d takes argument 2. In the last case the view lengths are explicit because
// the text contains a zero byte, and the output literal is split so that the 1 is not read as part
// of the \xff escape.
INSTANTIATE_TEST_SUITE_P(
    Others, Printf,
    ::testing::Values(
        FormatCase{"Booleans", "%t %v|%5t|", {B(true), B(false), B(true)}, "true false| true|"},
        FormatCase{"EmptyValueUnderV", "%v|%5v|", {None(), Value::nil()}, "<nil>|<nil>|"},
        FormatCase{"KindNames",
                   "%T %T %T %T %T %T %T",
                   {I(1), U8(1), F(1), C(0, 1), S("s"), B(true), None()},
                   "int uint8 float64 complex128 string bool <nil>"},
        FormatCase{"PercentTakesNoArgument", "100%%", {}, "100%"},
        FormatCase{"MinusOverridesZero",
                   "%-05d|%0-5d|%-05s|%03v",
                   {I(-4), I(4), S("ab"), U8(7)},
                   "-4   |4    |ab   |007"},
        FormatCase{"WidthCountsCharactersOfAnyBytes",
                   "%4s|%-4v|",
                   {S("\xc3\xa9"), S("a\xff")},
                   "   \xc3\xa9|a\xff  |"},
        FormatCase{"VerbThatDoesNotFit",
                   "%d|%s|%t|%d|%z|%e|%s|%x",
                   {S("x"), I(5), I(1), F(1.5), I(5), B(true), U8(5), B(false)},
                   "%!d(string=x)|%!s(int=5)|%!t(int=1)|%!d(float64=1.5)|%!z(int=5)|%!e(bool=true)|"
                   "%!s(uint8=5)|%!x(bool=false)"},
        FormatCase{"VerbThatDoesNotFitEmptyValue",
                   "%d|%s",
                   {None(), Value::nil()},
                   "%!d(<nil>)|%!s(<nil>)"},
        FormatCase{"MissingArgument", "%d %d", {I(1)}, "1 %!d(MISSING)"},
        FormatCase{"ExtraArguments", "%d", {I(1), S("a"), None()}, "1%!(EXTRA string=a, <nil>)"},
        FormatCase{"ExtraArgumentWithoutVerbs", "x", {I(1)}, "x%!(EXTRA int=1)"},
        FormatCase{"TrailingPercentHasNoVerb", "abc%", {}, "abc%!(NOVERB)"},
        FormatCase{"StarWidthAndPrecision",
                   "%*d|%-*d|%*d|%.*f|%.*d",
                   {I(5), I(42), I(5), I(42), I(-5), I(42), I(2), F(3.14159), I(-1), I(42)},
                   "   42|42   |42   |3.14|42"},
        FormatCase{"StarNeedsAnInteger",
                   "%*d|%.*d",
                   {S("x"), I(42), S("y"), I(42)},
                   "%!(BADWIDTH)42|%!(BADPREC)42"},
        FormatCase{"HugeWidthIsRefused", "%10000000d", {I(1)}, "%!(BADWIDTH)1"},
        FormatCase{"ArgumentIndexes", "%[2]d %[1]d|%[1]d %d", {I(1), I(2)}, "2 1|1 2"},
        FormatCase{"BadArgumentIndex", "%[3]d|%[x]d", {I(1)}, "%!d(BADINDEX)|%!d(BADINDEX)"},
        FormatCase{"NonAsciiVerb", "%\xc3\xa9", {I(1)}, "%!\xc3\xa9(int=1)"},
        FormatCase{"TextIsCopiedAsBytes",
                   std::string_view("a\0\xff%d", 5),
                   {I(1)},
                   std::string_view("a\0\xff"
                                    "1",
                                    4)}),
    name);

// Output of any length, also where a format is mostly the directives the common cases use.
TEST(PrintfText, IsWhollyWrittenPastAnyBufferSize) {
  std::vector<Value> args = {S("a"), I(-5), S("b")};
  // Each directive yields 999 characters: 998 spaces and a letter, or a sign, 997 zeros and the 5.
  // The sign counts towards the width.
  std::string expected =
      std::string(998, ' ') + "a|-" + std::string(997, '0') + "5|" + std::string(998, ' ') + "b";
  EXPECT_EQ(formatPrintf("%999s|%0999d|%999v", args), expected);
  std::string longText(5000, 'x');
  // Only the first argument is used, so the other two must be reported after the long text; with
  // three verbs, as below, nothing is left over.
  EXPECT_EQ(formatPrintf(longText + "%s", args), longText + "a%!(EXTRA int=-5, string=b)");
  EXPECT_EQ(formatPrintf(longText + "%s%d%s", args), longText + "a-5b");
}

// The text has the fewest digits that read back as the same double, so 1.0 / 3 needs sixteen
// digits and 0.3 only one. The rows sit on both sides of the two thresholds: 999999 and 1e-4 stay
// plain, 1e6 and 1.5e-5 take an exponent.
TEST(ShortestFloat, UsesExponentFormOutsideTheThresholds) {
  struct Row {
    double v;
    const char* text;
  };
  for (const Row& r :
       {Row{1e6, "1e+06"}, Row{999999, "999999"}, Row{1e5, "100000"}, Row{1e-4, "0.0001"},
        Row{1.5e-5, "1.5e-05"}, Row{1e100, "1e+100"}, Row{5e-324, "5e-324"}, Row{0.3, "0.3"},
        Row{1.0 / 3, "0.3333333333333333"}, Row{-2.5, "-2.5"}, Row{0, "0"}}) {
    // The function appends, so each row needs its own empty string; otherwise the texts would run
    // together.
    std::string out;
    appendShortestFloat(out, r.v);
    EXPECT_EQ(out, r.text);
  }
}

}  // namespace
}  // namespace sitesrv::tmpl
