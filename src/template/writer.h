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

// Collects everything written, for callers that want the output as one string.
class StringWriter final : public Writer {
 public:
  Status write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

}  // namespace sitesrv::tmpl
