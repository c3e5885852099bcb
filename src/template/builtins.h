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

// The fewest and the most arguments each function takes, by Builtin; -1: any number. Here,
// so that the check made at every call is a table lookup in line.
inline constexpr int8_t kMinArgs[] = {1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 1, 2, 2, 2, 2, 2, 1};
inline constexpr int8_t kMaxArgs[] = {-1, -1, 1,  1, -1, -1, -1, -1, -1, -1,
                                      -1, -1, -1, 2, 2,  2,  2,  2,  -1};

// Whether `count` arguments fit the function.
inline bool argumentCountFits(Builtin f, size_t count) {
  auto i = static_cast<size_t>(f);
  return count >= static_cast<size_t>(kMinArgs[i]) &&
         (kMaxArgs[i] < 0 || count <= static_cast<size_t>(kMaxArgs[i]));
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
