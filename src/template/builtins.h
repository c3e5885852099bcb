#pragma once
// The nineteen built-in functions, the only functions a template can call. The table is a
// compile-time constant, so it is shared by every execution without any locking.

#include <cstdint>
#include <optional>
#include <span>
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

// Whether `count` arguments fit the function.
bool argumentCountFits(Builtin f, size_t count);
// "wrong number of args ..." when `count` arguments do not fit the function, else nothing.
std::optional<std::string> checkArgumentCount(Builtin f, size_t count);

// Calls a function other than "and" and "or" (which the executor evaluates lazily) with its
// evaluated arguments. The error text is the message an execution error reports.
Result<Value> callBuiltin(Builtin f, std::span<const Value> args);

}  // namespace sitesrv::tmpl
