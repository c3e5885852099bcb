// The %q form of the log lines: quotes and control bytes escaped, valid UTF-8 kept, and every
// byte of anything that is not UTF-8 written as \xNN.

#include "server/server_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sitesrv::server {
namespace {

TEST(QuoteForLog, EscapesWhatIsNotPrintableUtf8) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  } const cases[] = {
      {"chunked", "\"chunked\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\r\n\t", "\"\\r\\n\\t\""},
      {std::string_view("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xC3", "\"\\xc3\""},                             // cut short
      {"\xE0\x80\xAF", "\"\\xe0\\x80\\xaf\""},           // overlong
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},           // surrogate
      {"\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xF8\x88\x80\x80", "\"\\xf8\\x88\\x80\\x80\""},  // no such lead byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteForLog(c.text), c.quoted);
  }
}

TEST(LineRateLimit, LetsOneLineThroughPerIntervalAndCountsTheOthers) {
  using std::chrono::milliseconds;
  const LineRateLimit::Clock::time_point t0{};
  LineRateLimit limit(milliseconds(1000));
  EXPECT_EQ(limit.admit(t0), 0u);
  EXPECT_EQ(limit.admit(t0), std::nullopt);
  EXPECT_EQ(limit.admit(t0 + milliseconds(999)), std::nullopt);
  EXPECT_EQ(limit.admit(t0 + milliseconds(1000)), 2u);
  EXPECT_EQ(limit.admit(t0 + milliseconds(1500)), std::nullopt);
  EXPECT_EQ(limit.admit(t0 + milliseconds(5000)), 1u);
  EXPECT_EQ(limit.admit(t0 + milliseconds(6000)), 0u);
}

}  // namespace
}  // namespace sitesrv::server
