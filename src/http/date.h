#pragma once
// HTTP dates (RFC 9110 5.6.7): written as IMF-fixdate, read in all three forms. Instants are
// whole seconds since the Unix epoch, UTC; no locale or time zone is ever consulted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sitesrv::http {

// 0001-01-01 00:00:00 UTC: the zero time, which a file system reports for "no time".
inline constexpr int64_t kZeroTimeUnixSeconds = -62135596800;
// IMF-fixdate is exactly this long for the years 0000 to 9999.
inline constexpr size_t kHttpDateLength = 29;

// True for the two instants that stand for an unknown time rather than a real one: the zero
// time and the Unix epoch.
constexpr bool isZeroTime(int64_t unixSeconds) {
  return unixSeconds == kZeroTimeUnixSeconds;
}
constexpr bool isUnixEpoch(int64_t unixSeconds) {
  return unixSeconds == 0;
}

// Appends the IMF-fixdate of the instant: "Sun, 06 Nov 1994 08:49:37 GMT". Any int64 works;
// a year outside 0000..9999 is written with its sign and as many digits as it needs.
void appendHttpDate(std::string& out, int64_t unixSeconds);
std::string formatHttpDate(int64_t unixSeconds);

// The IMF-fixdate of now, for the Date field of response heads. Cached per thread and
// recomputed at most once per second of the wall clock; the view is valid until the calling
// thread asks again.
std::string_view currentHttpDate();

// Reads an HTTP date in the three forms, tried in this order; the whole value must be one of
// them, without surrounding white space:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"  (zone "GMT" or "UTC")
//   asctime      "Sun Nov  6 08:49:37 1994"        (day padded with a space, or two digits)
// Names are case-sensitive, as the grammar has them. A day name must be a real one but need
// not agree with the date. Day, hour, minute and second must be in range (second 60 is
// refused) and the day must exist in its month. A two-digit year is completed to the year
// with those last digits between 49 years before and 50 years after the current year
// (RFC 9110 5.6.7 requires that a year no more than 50 years ahead is read as such).
std::optional<int64_t> parseHttpDate(std::string_view value);
// The same with the current year given, so that the two-digit year completion can be pinned.
std::optional<int64_t> parseHttpDate(std::string_view value, int currentYear);

}  // namespace sitesrv::http
