// HTTP date parsing: any bytes are read without fault, and every instant that is read is
// written back as an IMF-fixdate that reads as the same instant.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/date.h"

namespace {

// The instants an IMF-fixdate can name: years 0000 to 9999.
constexpr int64_t kFirstFourDigitYear = -62167219200;
constexpr int64_t kLastFourDigitYear = 253402300799;

void checkRoundTrip(int64_t instant) {
  const std::string text = sitesrv::http::formatHttpDate(instant);
  if (text.size() != sitesrv::http::kHttpDateLength) std::abort();
  std::optional<int64_t> again = sitesrv::http::parseHttpDate(text);
  if (!again || *again != instant) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (std::optional<int64_t> parsed = sitesrv::http::parseHttpDate(input, 2025)) {
    if (*parsed < kFirstFourDigitYear || *parsed > kLastFourDigitYear) std::abort();
    checkRoundTrip(*parsed);
  }
  if (size >= sizeof(int64_t)) {
    uint64_t bits = 0;
    std::memcpy(&bits, data, sizeof bits);
    const auto span = static_cast<uint64_t>(kLastFourDigitYear - kFirstFourDigitYear + 1);
    checkRoundTrip(kFirstFourDigitYear + static_cast<int64_t>(bits % span));
    // Any instant at all is formatted without fault.
    (void)sitesrv::http::formatHttpDate(static_cast<int64_t>(bits));
  }
  return 0;
}
