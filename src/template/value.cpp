/*
 * Builds string values that own their bytes and turns values into text: the printed form, appended
 * to a caller's string or returned as a new one, and the kind's name.
 */
#include "template/value.h"

#include <utility>

#include "template/format.h"

namespace sitesrv::tmpl {

Value Value::string(std::string bytes) {
  Value v = withKind(ValueKind::kString);
  v.owned_ = new std::string(std::move(bytes));
  // The view is taken from the heap string, after the move: a short string keeps its bytes inside
  // the object, so a view of the parameter would dangle on return.
  v.u_.s = {v.owned_->data(), v.owned_->size()};
  return v;
}

void appendPrinted(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::kEmpty:
    case ValueKind::kNil:  // reaches printing only through "and" or "or"
      out += "<no value>";
      return;
    case ValueKind::kBool:
      out += v.asBool() ? "true" : "false";
      return;
    case ValueKind::kInt:
    case ValueKind::kByte:
      // A byte prints as its number: byte(65) gives "65", not "A".
      out += std::to_string(v.asInt());
      return;
    case ValueKind::kFloat:
      appendShortestFloat(out, v.asFloat());
      return;
    case ValueKind::kComplex:
      appendShortestComplex(out, v.real(), v.imag());
      return;
    case ValueKind::kString:
      out += v.str();
      return;
  }
}

std::string printed(const Value& v) {
  std::string out;
  appendPrinted(out, v);
  return out;
}

std::string_view kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kEmpty:
    case ValueKind::kNil:
      return "<nil>";
    case ValueKind::kBool:
      return "bool";
    case ValueKind::kInt:
      return "int";
    case ValueKind::kByte:
      return "uint8";
    case ValueKind::kFloat:
      return "float64";
    case ValueKind::kComplex:
      return "complex128";
    case ValueKind::kString:
      return "string";
  }
  // Reached only by a number that is no enumerator.
  return "?";
}

}  // namespace sitesrv::tmpl
