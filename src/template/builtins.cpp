#include "template/builtins.h"

#include <string>

#include "template/escape.h"
#include "template/format.h"

namespace sitesrv::tmpl {
namespace {

struct FunctionInfo {
  std::string_view name;
  Builtin id;
  int minArgs;
  int maxArgs;  // -1: any number
};

constexpr FunctionInfo kFunctions[] = {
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

const FunctionInfo& info(Builtin f) {
  return kFunctions[static_cast<size_t>(f)];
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
// `asString` tells which arguments count as strings.
template <typename AppendFn, typename IsStringFn>
std::string joinLikePrint(std::span<const Value> args, AppendFn append, IsStringFn isString) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !isString(args[i - 1]) && !isString(args[i])) out += ' ';
    append(out, args[i]);
  }
  return out;
}

std::string printText(std::span<const Value> args) {
  return joinLikePrint(args, appendForPrint,
                       [](const Value& v) { return v.kind() == ValueKind::kString; });
}

// The argument text of html, js and urlquery: one string argument as it is; otherwise each
// argument's printed form (the empty value and nil as "<no value>", counting as strings), joined
// like print.
std::string escaperText(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind() == ValueKind::kString) return std::string(args[0].str());
  return joinLikePrint(
      args, [](std::string& out, const Value& v) { appendPrinted(out, v); },
      [](const Value& v) { return v.kind() == ValueKind::kString || v.isEmptyOrNil(); });
}

// An escaping function applied to the argument text; a single string argument is escaped
// where it stands, without a copy.
template <typename EscapeFn>
std::string escaped(std::span<const Value> args, EscapeFn escape) {
  if (args.size() == 1 && args[0].kind() == ValueKind::kString) return escape(args[0].str());
  return escape(escaperText(args));
}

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

Result<Value> indexOf(std::span<const Value> args) {
  const Value& item = args[0];
  if (item.isEmptyOrNil()) return failure("index of untyped nil");
  if (args.size() == 1) return item;
  if (item.kind() != ValueKind::kString) {
    return failure("can't index item of type " + std::string(kindName(item.kind())));
  }
  Result<int64_t> x = indexArgument(args[1], item.str().size());
  if (!x) return x.error();
  if (args.size() > 2) return failure("can't index item of type uint8");
  return Value::byte(static_cast<uint8_t>(item.str()[static_cast<size_t>(*x)]));
}

Result<Value> sliceOf(std::span<const Value> args) {
  const Value& item = args[0];
  if (item.isEmptyOrNil()) return failure("slice of untyped nil");
  size_t indexes = args.size() - 1;
  if (indexes > 3) return failure("too many slice indexes: " + std::to_string(indexes));
  if (item.kind() != ValueKind::kString) {
    return failure("can't slice item of type " + std::string(kindName(item.kind())));
  }
  if (indexes == 3) return failure("cannot 3-index slice a string");
  std::string_view s = item.str();
  size_t bounds[2] = {0, s.size()};
  for (size_t i = 0; i < indexes; ++i) {
    // Slice bounds may equal the length.
    Result<int64_t> x = indexArgument(args[1 + i], s.size() + 1);
    if (!x) return x.error();
    bounds[i] = static_cast<size_t>(*x);
  }
  if (bounds[0] > bounds[1]) {
    return failure("invalid slice index: " + std::to_string(bounds[0]) + " > " +
                   std::to_string(bounds[1]));
  }
  return Value::string(std::string(s.substr(bounds[0], bounds[1] - bounds[0])));
}

enum class CompareKind { kInvalid, kBool, kInteger, kFloat, kComplex, kString };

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

// Equality of two values: integers and bytes by number; the empty value and nil equal each
// other and nothing else; any other pair of different kinds cannot be compared.
Result<bool> equal(const Value& a, const Value& b) {
  CompareKind ka = compareKind(a), kb = compareKind(b);
  if (ka != kb) {
    if (ka == CompareKind::kInvalid || kb == CompareKind::kInvalid) return false;
    return failure("incompatible types for comparison");
  }
  switch (ka) {
    case CompareKind::kInvalid:
      return true;
    case CompareKind::kBool:
      return a.asBool() == b.asBool();
    case CompareKind::kInteger:
      return a.asInt() == b.asInt();
    case CompareKind::kFloat:
      return a.asFloat() == b.asFloat();
    case CompareKind::kComplex:
      return a.real() == b.real() && a.imag() == b.imag();
    case CompareKind::kString:
      return a.str() == b.str();
  }
  return false;
}

Result<bool> equalAny(std::span<const Value> args) {
  if (args.size() < 2) return failure("missing argument for comparison");
  for (size_t i = 1; i < args.size(); ++i) {
    Result<bool> e = equal(args[0], args[i]);
    if (!e || *e) return e;
  }
  return false;
}

Result<bool> less(const Value& a, const Value& b) {
  CompareKind ka = compareKind(a), kb = compareKind(b);
  if (ka == CompareKind::kInvalid || kb == CompareKind::kInvalid)
    return failure("invalid type for comparison");
  if (ka != kb) return failure("incompatible types for comparison");
  switch (ka) {
    case CompareKind::kInteger:
      return a.asInt() < b.asInt();
    case CompareKind::kFloat:
      return a.asFloat() < b.asFloat();
    case CompareKind::kString:
      return a.str() < b.str();
    default:
      return failure("invalid type for comparison");
  }
}

Result<Value> boolean(Result<bool> r) {
  if (!r) return r.error();
  return Value::boolean(*r);
}

Result<Value> negated(Result<bool> r) {
  if (!r) return r.error();
  return Value::boolean(!*r);
}

Result<Value> lessOrEqual(const Value& a, const Value& b) {
  Result<bool> lt = less(a, b);
  if (!lt) return lt.error();
  if (*lt) return Value::boolean(true);
  return boolean(equal(a, b));
}

}  // namespace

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

bool argumentCountFits(Builtin f, size_t count) {
  const FunctionInfo& fn = info(f);
  if (count < static_cast<size_t>(fn.minArgs)) return false;
  return fn.maxArgs < 0 || count <= static_cast<size_t>(fn.maxArgs);
}

std::optional<std::string> checkArgumentCount(Builtin f, size_t count) {
  const FunctionInfo& fn = info(f);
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

Result<Value> callBuiltin(Builtin f, std::span<const Value> args) {
  switch (f) {
    case Builtin::kAnd:
    case Builtin::kOr:
      return failure("and/or are evaluated by the executor");
    case Builtin::kNot:
      return Value::boolean(!args[0].isTrue());
    case Builtin::kLen:
      if (args[0].kind() != ValueKind::kString) {
        return failure(args[0].isEmptyOrNil()
                           ? std::string("len of nil pointer")
                           : "len of type " + std::string(kindName(args[0].kind())));
      }
      return Value::integer(static_cast<int64_t>(args[0].str().size()));
    case Builtin::kIndex:
      return indexOf(args);
    case Builtin::kSlice:
      return sliceOf(args);
    case Builtin::kPrint:
      return Value::string(printText(args));
    case Builtin::kPrintln: {
      std::string out;
      for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        appendForPrint(out, args[i]);
      }
      out += '\n';
      return Value::string(std::move(out));
    }
    case Builtin::kPrintf:
      if (args[0].kind() != ValueKind::kString) {
        return failure("wrong type for value; expected string; got " +
                       std::string(kindName(args[0].kind())) +
                       (args[0].isEmptyOrNil() ? "" : " " + describe(args[0])));
      }
      return Value::string(formatPrintf(args[0].str(), args.subspan(1)));
    case Builtin::kHtml:
      return Value::string(escaped(args, escapeHtml));
    case Builtin::kJs:
      return Value::string(escaped(args, escapeJs));
    case Builtin::kUrlquery:
      return Value::string(escaped(args, escapeUrlQuery));
    case Builtin::kEq:
      return boolean(equalAny(args));
    case Builtin::kNe:
      return negated(equalAny(args));
    case Builtin::kLt:
      return boolean(less(args[0], args[1]));
    case Builtin::kLe:
      return lessOrEqual(args[0], args[1]);
    case Builtin::kGt: {
      Result<Value> le = lessOrEqual(args[0], args[1]);
      if (!le) return le;
      return Value::boolean(!le->asBool());
    }
    case Builtin::kGe:
      return negated(less(args[0], args[1]));
    case Builtin::kCall:
      if (args[0].isEmptyOrNil()) return failure("call of nil");
      return failure("non-function " + describe(args[0]) + " of type " +
                     std::string(kindName(args[0].kind())));
  }
  return failure("unknown function");
}

}  // namespace sitesrv::tmpl
