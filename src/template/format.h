#pragma once
// Number printing and the printf formatter of the template function "printf".
//
// Format language (printf-style, as site owners know it from C and Go):
//   %v  the value in its ordinary form: as an action prints it, but the empty value and nil
//       are "<nil>"; %#v quotes strings and writes bytes as 0x.. hexadecimal
//   %s  a string; %q  a double-quoted string with escapes (%+q: ASCII only, %#q: backquoted
//       when possible), or for an integer a single-quoted character
//   %d %b %o %O %x %X  integers in base 10, 2, 8, 8 with "0o", 16 (%x and %X also take strings:
//       two hexadecimal digits per byte; and floats: hexadecimal mantissa, "p" exponent)
//   %c  the character of an integer code point; %U  "U+0041" (%#U adds " 'A'")
//   %e %E %f %F %g %G  floats and complex values (%g without precision: the shortest form
//       that reads back, exponent form from 1e+06 and below 0.0001); %b  binary exponent form
//   %t  a boolean;  %T  the name of the value's kind;  %%  a percent sign
// Flags: "+" always a sign, "-" pad on the right, "#" alternate form, "0" pad with zeros
// after the sign, " " a space where a sign is left out. Width and precision are decimal
// numbers or "*" (taken from the next argument, which must be an integer); width counts
// characters, precision is the number of digits (floats), minimum digits (integers) or
// maximum characters (strings). "%[n]d" takes the n-th argument (from 1).
// Mistakes are rendered in place, never fatal: "%!d(string=x)" for a verb that does not fit,
// "%!d(MISSING)" for a missing argument, "%!(EXTRA int=1, string=x)" for unused ones,
// "%!(NOVERB)" for a lone trailing "%", "%!(BADWIDTH)", "%!(BADPREC)", "%!d(BADINDEX)".

#include <span>
#include <string>
#include <string_view>

#include "template/value.h"

namespace sitesrv::tmpl {

// The shortest decimal that reads back as `v`; exponent form (at least two exponent digits)
// when the decimal exponent is below -4 or at least 6. `exponentChar` is 'e' or 'E'.
void appendShortestFloat(std::string& out, double v, char exponentChar = 'e');
// "(" real part, imaginary part with its sign, "i)", both parts as appendShortestFloat.
void appendShortestComplex(std::string& out, double re, double im);

// Appends the text of printf with `format` and the arguments to `out`.
void appendPrintf(std::string& out, std::string_view format, std::span<const Value* const> args);
// The same, as a string of its own.
std::string formatPrintf(std::string_view format, std::span<const Value> args);

// A double-quoted string literal of `bytes`, escaping what is not printable; invalid UTF-8
// bytes become \xNN. With asciiOnly, every non-ASCII character is escaped too.
void appendQuoted(std::string& out, std::string_view bytes, bool asciiOnly = false);
// A single-quoted character literal of `rune`.
void appendQuotedRune(std::string& out, char32_t rune, bool asciiOnly = false);

}  // namespace sitesrv::tmpl
