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
  Value(const Value& other) : kind_(other.kind_), u_(other.u_) { copyOwned(other); }
  Value(Value&& other) noexcept : kind_(other.kind_), u_(other.u_), owned_(other.owned_) {
    other.owned_ = nullptr;
  }
  Value& operator=(const Value& other) {
    if (this != &other) {
      delete owned_;
      owned_ = nullptr;
      kind_ = other.kind_;
      u_ = other.u_;
      copyOwned(other);
    }
    return *this;
  }
  // Built in wherever it is used, which the compiler does not always choose for itself: a
  // function's result is moved into its place at every call.
  [[gnu::always_inline]] Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      delete owned_;
      kind_ = other.kind_;
      u_ = other.u_;
      owned_ = std::exchange(other.owned_, nullptr);
    }
    return *this;
  }
  ~Value() { delete owned_; }

  // Makes this value integer(i) (kind kInt) or byte(i) (kind kByte), as assigning one would:
  // the counter of a range and its variable take every iteration's number in place.
  void setInteger(ValueKind kind, int64_t i) {
    delete owned_;
    owned_ = nullptr;
    kind_ = kind;
    u_.c = {0, 0};
    u_.i = i;
  }

  // Each reading is zero, false or empty for a value of another kind.
  ValueKind kind() const { return kind_; }
  bool isEmptyOrNil() const { return kind_ == ValueKind::kEmpty || kind_ == ValueKind::kNil; }
  bool isInteger() const { return kind_ == ValueKind::kInt || kind_ == ValueKind::kByte; }
  bool asBool() const { return kind_ == ValueKind::kBool && u_.b; }
  int64_t asInt() const { return isInteger() ? u_.i : 0; }  // also the number of a byte
  double asFloat() const { return real(); }
  double real() const {
    return kind_ == ValueKind::kFloat || kind_ == ValueKind::kComplex ? u_.c.re : 0;
  }
  double imag() const { return kind_ == ValueKind::kComplex ? u_.c.im : 0; }
  std::string_view str() const {
    return kind_ == ValueKind::kString ? std::string_view(u_.s.data, u_.s.size)
                                       : std::string_view();
  }

  // Truth: false for the empty value, nil, false, numeric zero and the empty string. Inline:
  // every if, with, and, or and not asks it.
  bool isTrue() const {
    switch (kind_) {
      case ValueKind::kEmpty:
      case ValueKind::kNil:
        return false;
      case ValueKind::kBool:
        return u_.b;
      case ValueKind::kInt:
      case ValueKind::kByte:
        return u_.i != 0;
      case ValueKind::kFloat:
        return u_.c.re != 0;
      case ValueKind::kComplex:
        return u_.c.re != 0 || u_.c.im != 0;
      case ValueKind::kString:
        return u_.s.size != 0;
    }
    return false;
  }

 private:
  static Value withKind(ValueKind kind) {
    Value v;
    v.kind_ = kind;
    return v;
  }
  void copyOwned(const Value& other) {
    if (other.owned_ == nullptr) return;
    owned_ = new std::string(*other.owned_);
    u_.s.data = owned_->data();
  }

  // A value is 32 bytes: one payload by kind, and an owned string kept on the heap, where a
  // move leaves it and the view into it stays valid.
  ValueKind kind_ = ValueKind::kEmpty;
  union Payload {
    bool b;
    int64_t i;
    struct {
      double re, im;
    } c;
    struct {
      const char* data;
      size_t size;
    } s;
  } u_{.c = {0, 0}};
  std::string* owned_ = nullptr;  // the bytes of an owning string
};

// The factories of the kinds that own nothing are inline: execution makes one at every range
// iteration and comparison, and parsing one per literal.
inline Value Value::boolean(bool b) {
  Value v = withKind(ValueKind::kBool);
  v.u_.b = b;
  return v;
}

inline Value Value::integer(int64_t i) {
  Value v = withKind(ValueKind::kInt);
  v.u_.i = i;
  return v;
}

inline Value Value::byte(uint8_t b) {
  Value v = withKind(ValueKind::kByte);
  v.u_.i = b;
  return v;
}

inline Value Value::floating(double f) {
  Value v = withKind(ValueKind::kFloat);
  v.u_.c.re = f;
  return v;
}

inline Value Value::complex(double re, double im) {
  Value v = withKind(ValueKind::kComplex);
  v.u_.c.re = re;
  v.u_.c.im = im;
  return v;
}

inline Value Value::borrowed(std::string_view bytes) {
  Value v = withKind(ValueKind::kString);
  v.u_.s = {bytes.data(), bytes.size()};
  return v;
}

// The value's printed form as an action writes it.
void appendPrinted(std::string& out, const Value& v);
std::string printed(const Value& v);

// The name of a value's kind in renderings such as "%!d(string=x)".
std::string_view kindName(ValueKind kind);

}  // namespace sitesrv::tmpl
