#include "template/value.h"

#include <utility>

#include "template/format.h"

namespace sitesrv::tmpl {

Value Value::boolean(bool b) {
  Value v = withKind(ValueKind::kBool);
  v.b_ = b;
  return v;
}

Value Value::integer(int64_t i) {
  Value v = withKind(ValueKind::kInt);
  v.i_ = i;
  return v;
}

Value Value::byte(uint8_t b) {
  Value v = withKind(ValueKind::kByte);
  v.i_ = b;
  return v;
}

Value Value::floating(double f) {
  Value v = withKind(ValueKind::kFloat);
  v.re_ = f;
  return v;
}

Value Value::complex(double re, double im) {
  Value v = withKind(ValueKind::kComplex);
  v.re_ = re;
  v.im_ = im;
  return v;
}

Value Value::string(std::string bytes) {
  Value v = withKind(ValueKind::kString);
  v.owned_ = true;
  v.bytes_ = std::move(bytes);
  v.view_ = v.bytes_;
  return v;
}

Value Value::borrowed(std::string_view bytes) {
  Value v = withKind(ValueKind::kString);
  v.view_ = bytes;
  return v;
}

bool Value::isTrue() const {
  switch (kind_) {
    case ValueKind::kEmpty:
    case ValueKind::kNil:
      return false;
    case ValueKind::kBool:
      return b_;
    case ValueKind::kInt:
    case ValueKind::kByte:
      return i_ != 0;
    case ValueKind::kFloat:
      return re_ != 0;
    case ValueKind::kComplex:
      return re_ != 0 || im_ != 0;
    case ValueKind::kString:
      return !view_.empty();
  }
  return false;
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
  return "?";
}

}  // namespace sitesrv::tmpl
