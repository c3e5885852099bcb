#pragma once
// The values that occur while a template executes. The data is always the empty value and no
// functions are added, so there are no records, lists, maps or callables: only these kinds.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace sitesrv::tmpl {

enum class ValueKind : uint8_t {
  kEmpty,  // the data, and every field of it; prints "<no value>"
  kNil,    // the literal nil
  kBool,
  kInt,      // signed 64 bits: integer and character literals, len, range counters
  kByte,     // unsigned 8 bits: index of a string
  kFloat,    // IEEE 754 double
  kComplex,  // two doubles
  kString,   // bytes
};

// A value. A string either borrows bytes that outlive it (literal text held by the template
// set) or owns them (results of functions); copies of an owning value own their own bytes.
class Value {
 public:
  Value() = default;
  static Value empty() { return Value(); }
  static Value nil() { return withKind(ValueKind::kNil); }
  static Value boolean(bool b);
  static Value integer(int64_t i);
  static Value byte(uint8_t b);
  static Value floating(double f);
  static Value complex(double re, double im);
  static Value string(std::string bytes);         // owns the bytes
  static Value borrowed(std::string_view bytes);  // the bytes must outlive every copy

  // Inline, since values are copied and moved at every step of an evaluation and most of
  // them own nothing.
  Value(const Value& other) { adopt(other); }
  Value(Value&& other) noexcept { adopt(std::move(other)); }
  Value& operator=(const Value& other) {
    if (this != &other) adopt(other);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) adopt(std::move(other));
    return *this;
  }
  ~Value() = default;

  ValueKind kind() const { return kind_; }
  bool isEmptyOrNil() const { return kind_ == ValueKind::kEmpty || kind_ == ValueKind::kNil; }
  bool isInteger() const { return kind_ == ValueKind::kInt || kind_ == ValueKind::kByte; }
  bool asBool() const { return b_; }
  int64_t asInt() const { return i_; }  // also the number of a byte
  double asFloat() const { return re_; }
  double real() const { return re_; }
  double imag() const { return im_; }
  std::string_view str() const { return view_; }

  // Truth: false for the empty value, nil, false, numeric zero and the empty string.
  bool isTrue() const;

 private:
  static Value withKind(ValueKind kind) {
    Value v;
    v.kind_ = kind;
    return v;
  }
  void copyScalars(const Value& other) {
    kind_ = other.kind_;
    owned_ = other.owned_;
    b_ = other.b_;
    i_ = other.i_;
    re_ = other.re_;
    im_ = other.im_;
  }
  void adopt(const Value& other) {
    copyScalars(other);
    if (owned_) {
      bytes_ = other.bytes_;
      view_ = bytes_;
    } else {
      view_ = other.view_;
    }
  }
  void adopt(Value&& other) {
    copyScalars(other);
    if (owned_) {
      // A short string lives inside the object, so the view is made again after the move.
      bytes_ = std::move(other.bytes_);
      view_ = bytes_;
    } else {
      view_ = other.view_;
    }
  }

  ValueKind kind_ = ValueKind::kEmpty;
  bool owned_ = false;
  bool b_ = false;
  int64_t i_ = 0;
  double re_ = 0;
  double im_ = 0;
  std::string_view view_;
  std::string bytes_;
};

// The value's printed form as an action writes it.
void appendPrinted(std::string& out, const Value& v);
std::string printed(const Value& v);

// The name of a value's kind in renderings such as "%!d(string=x)".
std::string_view kindName(ValueKind kind);

}  // namespace sitesrv::tmpl
