/*
 * Finds, checks and runs the functions a template calls by name. findBuiltin turns the name into
 * an id, checkArgumentCount tests the number of arguments against the table, and callBuiltin or
 * appendText does the work. Several functions read their first arguments without testing that they
 * exist, so the count check has to come first. Text functions append to the caller's string, and
 * callBuiltin wraps that text in a value. Comparisons hand back a constant message or none, which
 * becomes a Status at the end.
 */
#include "template/builtins.h"

#include <iterator>
#include <string>

#include "template/escape.h"
#include "template/format.h"

namespace sitesrv::tmpl {
namespace {

// The table is indexed by Builtin.
constexpr bool inBuiltinOrder() {
  for (size_t i = 0; i < std::size(kBuiltins); ++i) {
    if (static_cast<size_t>(kBuiltins[i].id) != i) return false;
  }
  return true;
}
// info() indexes the table by id without searching, so an entry out of place would give a function
// another one's name and argument limits. This turns such a slip into a build error.
static_assert(inBuiltinOrder());

const BuiltinInfo& info(Builtin f) {
  return kBuiltins[static_cast<size_t>(f)];
}

Error failure(std::string text) {
  return Error{0, std::move(text)};
}

// The value as a function argument shows it in messages.
std::string describe(const Value& v) {
  if (v.isEmptyOrNil()) return "<nil>";
  return printed(v);
}

// Text for print and println: the empty value and nil print "<nil>".
void appendForPrint(std::string& out, const Value& v) {
  if (v.isEmptyOrNil()) {
    out += "<nil>";
  } else {
    appendPrinted(out, v);
  }
}

// Joined as print joins its operands: a space between two neighbours when neither is a string.
// `isString` tells which arguments count as strings.
template <typename AppendFn, typename IsStringFn>
void joinLikePrint(std::string& out, Arguments args, AppendFn append, IsStringFn isString) {
  // With the string test of print, the arguments 1, 2, "a", 3 give "1 2a3": only the first pair
  // has no string in it.
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !isString(*args[i - 1]) && !isString(*args[i])) out += ' ';
    append(out, *args[i]);
  }
}

// Nil is not a string here, so two nils print as "<nil> <nil>". In appendEscaped they count as
// strings and get no space between them.
void appendPrintText(std::string& out, Arguments args) {
  joinLikePrint(out, args, appendForPrint,
                [](const Value& v) { return v.kind() == ValueKind::kString; });
}

// An escaping function applied to the argument text: one string argument as it is; otherwise
// each argument's printed form (the empty value and nil as "<no value>", counting as strings),
// joined like print.
template <typename EscapeFn>
void appendEscaped(std::string& out, Arguments args, EscapeFn escape) {
  // A lone string is escaped straight into the output, without the intermediate copy that the
  // joined form needs.
  if (args.size() == 1 && args[0]->kind() == ValueKind::kString) return escape(out, args[0]->str());
  std::string text;
  joinLikePrint(
      text, args, [](std::string& to, const Value& v) { appendPrinted(to, v); },
      [](const Value& v) { return v.kind() == ValueKind::kString || v.isEmptyOrNil(); });
  escape(out, text);
}

// The limit is exclusive. For "abc" an index call passes 3 and refuses 3, while a slice call
// passes 4 and accepts 3 as a bound. The negative test has to precede the cast, which would turn
// -1 into a huge number.
Result<int64_t> indexArgument(const Value& index, size_t limit) {
  if (index.isEmptyOrNil()) return failure("cannot index slice/array with nil");
  if (!index.isInteger()) {
    return failure("cannot index slice/array with type " + std::string(kindName(index.kind())));
  }
  int64_t x = index.asInt();
  if (x < 0 || static_cast<uint64_t>(x) >= limit)
    return failure("index out of range: " + std::to_string(x));
  return x;
}

// Indexes count bytes, not characters: index "abc" 1 gives the byte 98. Without an index the item
// itself is the result, whatever its kind, as long as it is not nil.
Status indexOf(Arguments args, Value& result) {
  const Value& item = *args[0];
  if (item.isEmptyOrNil()) return failure("index of untyped nil");
  if (args.size() == 1) {
    result = item;
    return {};
  }
  if (item.kind() != ValueKind::kString) {
    return failure("can't index item of type " + std::string(kindName(item.kind())));
  }
  Result<int64_t> x = indexArgument(*args[1], item.str().size());
  if (!x) return x.error();
  // A byte cannot be indexed further. This comes after the first index has been checked, so index
  // "abc" 9 0 reports the range error and not the type.
  if (args.size() > 2) return failure("can't index item of type uint8");
  result = Value::byte(static_cast<uint8_t>(item.str()[static_cast<size_t>(*x)]));
  return {};
}

// Bounds are byte offsets, so a cut can fall inside a multi-byte character. For "abcdef" with 1
// and 3 the bounds become {1, 3} and the result is "bc"; with 1 alone the end stays at 6 and the
// result is "bcdef".
Status sliceOf(Arguments args, Value& result) {
  const Value& item = *args[0];
  if (item.isEmptyOrNil()) return failure("slice of untyped nil");
  size_t indexes = args.size() - 1;
  if (indexes > 3) return failure("too many slice indexes: " + std::to_string(indexes));
  if (item.kind() != ValueKind::kString) {
    return failure("can't slice item of type " + std::string(kindName(item.kind())));
  }
  // Refusing the third index here also keeps the loop below within the two elements of bounds.
  if (indexes == 3) return failure("cannot 3-index slice a string");
  std::string_view s = item.str();
  size_t bounds[2] = {0, s.size()};
  for (size_t i = 0; i < indexes; ++i) {
    // Slice bounds may equal the length.
    Result<int64_t> x = indexArgument(*args[1 + i], s.size() + 1);
    if (!x) return x.error();
    bounds[i] = static_cast<size_t>(*x);
  }
  // Each bound is already within the string, but their order is not yet known: 2 and 1 on "abc"
  // pass the loop and fail here. Past this point the subtraction cannot wrap around.
  if (bounds[0] > bounds[1]) {
    return failure("invalid slice index: " + std::to_string(bounds[0]) + " > " +
                   std::to_string(bounds[1]));
  }
  result = Value::string(std::string(s.substr(bounds[0], bounds[1] - bounds[0])));
  return {};
}

enum class CompareKind { kInvalid, kBool, kInteger, kFloat, kComplex, kString };

// Integers and bytes share one class, so a byte taken out of a string by index can be compared
// with a plain number: index "a" 0 equals 97.
CompareKind compareKind(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kEmpty:
    case ValueKind::kNil:
      return CompareKind::kInvalid;
    case ValueKind::kBool:
      return CompareKind::kBool;
    case ValueKind::kInt:
    case ValueKind::kByte:
      return CompareKind::kInteger;
    case ValueKind::kFloat:
      return CompareKind::kFloat;
    case ValueKind::kComplex:
      return CompareKind::kComplex;
    case ValueKind::kString:
      return CompareKind::kString;
  }
  return CompareKind::kInvalid;
}

// The comparisons give their answer in `out`, or the message of their failure, a constant:
// they run for nearly every if of a page, which should not pay for a Result.
using CompareFailure = const char*;  // nullptr: none
constexpr CompareFailure kIncompatible = "incompatible types for comparison";
constexpr CompareFailure kInvalidType = "invalid type for comparison";

// Equality of two values: integers and bytes by number; the empty value and nil equal each
// other and nothing else; any other pair of different kinds cannot be compared.
CompareFailure equal(const Value& a, const Value& b, bool& out) {
  CompareKind ka = compareKind(a), kb = compareKind(b);
  if (ka != kb) {
    // Nil against 5 is a valid comparison with the answer false, while 5 against "5" is a failure.
    out = false;
    if (ka == CompareKind::kInvalid || kb == CompareKind::kInvalid) return nullptr;
    return kIncompatible;
  }
  switch (ka) {
    case CompareKind::kInvalid:
      out = true;
      break;
    case CompareKind::kBool:
      out = a.asBool() == b.asBool();
      break;
    case CompareKind::kInteger:
      out = a.asInt() == b.asInt();
      break;
    case CompareKind::kFloat:
      out = a.asFloat() == b.asFloat();
      break;
    case CompareKind::kComplex:
      out = a.real() == b.real() && a.imag() == b.imag();
      break;
    case CompareKind::kString:
      out = a.str() == b.str();
      break;
  }
  return nullptr;
}

// Compares the first argument with each later one and is true when one of them matches: 3 against
// 1, 3, 5 stops at the second.
CompareFailure equalAny(Arguments args, bool& out) {
  if (args.size() < 2) return "missing argument for comparison";
  for (size_t i = 1; i < args.size(); ++i) {
    CompareFailure f = equal(*args[0], *args[i], out);
    // A match or a failure ends the loop, so arguments after it are not looked at: 1 against 1,
    // "a" is true, but 1 against "a", 1 fails.
    if (f != nullptr || out) return f;
  }
  out = false;
  return nullptr;
}

// Stricter than equal: nil has no order even against nil. On a failure the output is left
// untouched, so callers must look at the returned message first.
CompareFailure less(const Value& a, const Value& b, bool& out) {
  CompareKind ka = compareKind(a), kb = compareKind(b);
  if (ka == CompareKind::kInvalid || kb == CompareKind::kInvalid) return kInvalidType;
  if (ka != kb) return kIncompatible;
  switch (ka) {
    case CompareKind::kInteger:
      out = a.asInt() < b.asInt();
      return nullptr;
    case CompareKind::kFloat:
      out = a.asFloat() < b.asFloat();
      return nullptr;
    case CompareKind::kString:
      // Strings are ordered by byte value, so "Z" comes before "a".
      out = a.str() < b.str();
      return nullptr;
    // Booleans and complex numbers can be equal but have no order.
    default:
      return kInvalidType;
  }
}

CompareFailure lessOrEqual(const Value& a, const Value& b, bool& out) {
  CompareFailure f = less(a, b, out);
  // less has by now refused pairs of different or unordered kinds, so equal only settles ties: for
  // 2 and 2 less is false and equal makes it true.
  if (f != nullptr || out) return f;
  return equal(a, b, out);
}

// The boolean result of a comparison, negated if asked.
Status compared(CompareFailure f, bool answer, bool negate, Value& result) {
  // A failure is reported before the negation, so a pair that cannot be compared never turns into
  // true.
  if (f != nullptr) return failure(f);
  result = Value::boolean(answer != negate);
  return {};
}

}  // namespace

// The switch only narrows the choice, and the full comparison in the lambda decides: "nil" is led
// to kNot by its length and first letter, differs from that name and gives nothing. A function
// added to the table also needs a branch here, or it is not found.
std::optional<Builtin> findBuiltin(std::string_view name) {
  // The length and the first letter leave at most two candidates to compare.
  auto is = [&](Builtin f) -> std::optional<Builtin> {
    if (info(f).name == name) return f;
    return std::nullopt;
  };
  if (name.empty()) return std::nullopt;
  switch (name.size()) {
    case 2:
      switch (name[0]) {
        case 'o':
          return is(Builtin::kOr);
        case 'j':
          return is(Builtin::kJs);
        case 'e':
          return is(Builtin::kEq);
        case 'n':
          return is(Builtin::kNe);
        case 'l':
          return name[1] == 't' ? is(Builtin::kLt) : is(Builtin::kLe);
        case 'g':
          return name[1] == 't' ? is(Builtin::kGt) : is(Builtin::kGe);
        default:
          return std::nullopt;
      }
    case 3:
      if (name[0] == 'a') return is(Builtin::kAnd);
      return name[0] == 'n' ? is(Builtin::kNot) : is(Builtin::kLen);
    case 4:
      return name[0] == 'h' ? is(Builtin::kHtml) : is(Builtin::kCall);
    case 5:
      if (name[0] == 'i') return is(Builtin::kIndex);
      return name[0] == 's' ? is(Builtin::kSlice) : is(Builtin::kPrint);
    case 6:
      return is(Builtin::kPrintf);
    case 7:
      return is(Builtin::kPrintln);
    case 8:
      return is(Builtin::kUrlquery);
    default:
      return std::nullopt;
  }
}

std::string_view builtinName(Builtin f) {
  return info(f).name;
}

// An empty result means the count is accepted; otherwise it holds the message. A negative maxArgs
// stands for no upper limit and must be handled before the cast to size_t below.
std::optional<std::string> checkArgumentCount(Builtin f, size_t count) {
  const BuiltinInfo& fn = info(f);
  size_t min = static_cast<size_t>(fn.minArgs);
  if (fn.maxArgs < 0) {
    if (count >= min) return std::nullopt;
    return "wrong number of args for " + std::string(fn.name) + ": want at least " +
           std::to_string(min) + " got " + std::to_string(count);
  }
  if (count >= min && count <= static_cast<size_t>(fn.maxArgs)) return std::nullopt;
  return "wrong number of args for " + std::string(fn.name) + ": want " +
         std::to_string(fn.maxArgs) + " got " + std::to_string(count);
}

// Appends after whatever the string already holds. The failures come before anything is appended,
// so they leave it as it was.
Status appendText(Builtin f, Arguments args, std::string& out) {
  switch (f) {
    case Builtin::kPrint:
      appendPrintText(out, args);
      return {};
    case Builtin::kPrintln:
      for (size_t i = 0; i < args.size(); ++i) {
        // Unlike print, the space does not depend on the kinds: "a" and "b" give "a b" and a line
        // end here, but "ab" from print.
        if (i > 0) out += ' ';
        appendForPrint(out, *args[i]);
      }
      out += '\n';
      return {};
    case Builtin::kPrintf:
      if (args[0]->kind() != ValueKind::kString) {
        return failure("wrong type for value; expected string; got " +
                       std::string(kindName(args[0]->kind())) +
                       (args[0]->isEmptyOrNil() ? "" : " " + describe(*args[0])));
      }
      appendPrintf(out, args[0]->str(), args.subspan(1));
      return {};
    case Builtin::kHtml:
      appendEscaped(out, args, appendEscapedHtml);
      return {};
    case Builtin::kJs:
      appendEscaped(out, args, appendEscapedJs);
      return {};
    case Builtin::kUrlquery:
      appendEscaped(out, args, appendEscapedUrlQuery);
      return {};
    default:
      return failure("not a text function");
  }
}

// The result is assigned only on success; after a failure it keeps its former value.
Status callBuiltin(Builtin f, Arguments args, Value& result) {
  bool answer = false;
  switch (f) {
    case Builtin::kAnd:
    case Builtin::kOr:
      // Arguments arrive here already evaluated, too late for and/or to skip the ones they do not
      // need.
      return failure("and/or are evaluated by the executor");
    case Builtin::kNot:
      result = Value::boolean(!args[0]->isTrue());
      return {};
    case Builtin::kLen:
      if (args[0]->kind() != ValueKind::kString) {
        return failure(args[0]->isEmptyOrNil()
                           ? std::string("len of nil pointer")
                           : "len of type " + std::string(kindName(args[0]->kind())));
      }
      // The length is in bytes: a two-byte UTF-8 character counts as 2.
      result = Value::integer(static_cast<int64_t>(args[0]->str().size()));
      return {};
    case Builtin::kIndex:
      return indexOf(args, result);
    case Builtin::kSlice:
      return sliceOf(args, result);
    case Builtin::kPrint:
    case Builtin::kPrintln:
    case Builtin::kPrintf:
    case Builtin::kHtml:
    case Builtin::kJs:
    case Builtin::kUrlquery: {
      std::string text;
      Status s = appendText(f, args, text);
      if (s) result = Value::string(std::move(text));
      return s;
    }
    case Builtin::kEq: {
      CompareFailure e = equalAny(args, answer);
      return compared(e, answer, false, result);
    }
    case Builtin::kNe: {
      CompareFailure e = equalAny(args, answer);
      return compared(e, answer, true, result);
    }
    case Builtin::kLt: {
      CompareFailure e = less(*args[0], *args[1], answer);
      return compared(e, answer, false, result);
    }
    case Builtin::kLe: {
      CompareFailure e = lessOrEqual(*args[0], *args[1], answer);
      return compared(e, answer, false, result);
    }
    // Greater is the negation of less-or-equal: for 3 and 2 both less and equal are false, which
    // negated gives true. Greater-or-equal below negates less in the same way.
    case Builtin::kGt: {
      CompareFailure e = lessOrEqual(*args[0], *args[1], answer);
      return compared(e, answer, true, result);
    }
    case Builtin::kGe: {
      CompareFailure e = less(*args[0], *args[1], answer);
      return compared(e, answer, true, result);
    }
    // Each outcome is a failure, because no kind of value handled here is a function.
    case Builtin::kCall:
      if (args[0]->isEmptyOrNil()) return failure("call of nil");
      return failure("non-function " + describe(*args[0]) + " of type " +
                     std::string(kindName(args[0]->kind())));
  }
  // Each case above returns, so only an id without a case gets here.
  return failure("unknown function");
}

}  // namespace sitesrv::tmpl
