#pragma once
// The nineteen built-in functions, the only functions a template can call. The table is a
// compile-time constant, so it is shared by every execution without any locking.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "template/value.h"

namespace sitesrv::tmpl {

enum class Builtin : uint8_t {
  kAnd,
  kOr,
  kNot,
  kLen,
  kIndex,
  kSlice,
  kPrint,
  kPrintln,
  kPrintf,
  kHtml,
  kJs,
  kUrlquery,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kCall,
};

std::optional<Builtin> findBuiltin(std::string_view name);
std::string_view builtinName(Builtin f);

// Each function's name and the fewest and most arguments it takes, in Builtin order. Here, so
// that the check made at every call is a table lookup in line.
struct BuiltinInfo {
  std::string_view name;
  Builtin id;
  int8_t minArgs;
  int8_t maxArgs;  // -1: any number
};
inline constexpr BuiltinInfo kBuiltins[] = {
    {"and", Builtin::kAnd, 1, -1},       {"or", Builtin::kOr, 1, -1},
    {"not", Builtin::kNot, 1, 1},        {"len", Builtin::kLen, 1, 1},
    {"index", Builtin::kIndex, 1, -1},   {"slice", Builtin::kSlice, 1, -1},
    {"print", Builtin::kPrint, 0, -1},   {"println", Builtin::kPrintln, 0, -1},
    {"printf", Builtin::kPrintf, 1, -1}, {"html", Builtin::kHtml, 0, -1},
    {"js", Builtin::kJs, 0, -1},         {"urlquery", Builtin::kUrlquery, 0, -1},
    {"eq", Builtin::kEq, 1, -1},         {"ne", Builtin::kNe, 2, 2},
    {"lt", Builtin::kLt, 2, 2},          {"le", Builtin::kLe, 2, 2},
    {"gt", Builtin::kGt, 2, 2},          {"ge", Builtin::kGe, 2, 2},
    {"call", Builtin::kCall, 1, -1},
};

// Whether `count` arguments fit the function.
inline bool argumentCountFits(Builtin f, size_t count) {
  const BuiltinInfo& fn = kBuiltins[static_cast<size_t>(f)];
  return count >= static_cast<size_t>(fn.minArgs) &&
         (fn.maxArgs < 0 || count <= static_cast<size_t>(fn.maxArgs));
}
// "wrong number of args ..." when `count` arguments do not fit the function, else nothing.
std::optional<std::string> checkArgumentCount(Builtin f, size_t count);

// The evaluated arguments of a call: pointers to the values where they stand, so that a call
// copies none of them.
using Arguments = std::span<const Value* const>;

// Whether the function's result is text made of its arguments (print, println, printf, html,
// js, urlquery), which appendText can write into a buffer of the caller's. Inline: it is asked
// at every call.
inline bool makesText(Builtin f) {
  switch (f) {
    case Builtin::kPrint:
    case Builtin::kPrintln:
    case Builtin::kPrintf:
    case Builtin::kHtml:
    case Builtin::kJs:
    case Builtin::kUrlquery:
      return true;
    default:
      return false;
  }
}

// Appends the result of a function for which makesText holds to `out`. The error text is the
// message an execution error reports.
Status appendText(Builtin f, Arguments args, std::string& out);

// Calls a function other than "and" and "or" (which the executor evaluates lazily) with its
// evaluated arguments, none of which may be `result`. The error text is the message an
// execution error reports.
Status callBuiltin(Builtin f, Arguments args, Value& result);

}  // namespace sitesrv::tmpl
