#pragma once
// Where an executing template sends its output. The engine keeps no output buffer: every
// text node and every printed value is exactly one write, in document order, and the first
// failed write ends the execution with that write's error.

#include <string>
#include <string_view>

#include "base/result.h"

namespace sitesrv::tmpl {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::string_view bytes) = 0;
};

// Collects everything written, for callers that want the output as one string. Its write is
// out of line on purpose: where the body is in view, the compiler guesses that every write of
// the executor goes to this writer, the only one it sees, and tests for it before each write,
// which costs a response writer's writes a few instructions each.
class StringWriter final : public Writer {
 public:
  Status write(std::string_view bytes) override;
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

}  // namespace sitesrv::tmpl
