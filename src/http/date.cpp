#include "http/date.h"

#include <array>
#include <ctime>

namespace sitesrv::http {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr std::array<std::string_view, 7> kShortDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Floor division: the day of an instant before the epoch is the one that began before it.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The remainder that goes with floorDiv, in [0, b) for b > 0; never overflows.
constexpr int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar. Counts in 400-year
// eras starting on 1 March, so that the leap day is the last day of its year.
constexpr int64_t daysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = floorDiv(year, 400);
  const int64_t yearOfEra = year - era * 400;                        // 0..399
  const int64_t shiftedMonth = month > 2 ? month - 3 : month + 9;    // March is 0
  const int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;  // 0..365
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  constexpr int64_t kDaysFromEraZeroToEpoch = 719468;
  return era * 146097 + dayOfEra - kDaysFromEraZeroToEpoch;
}

// The inverse of daysFromCivil.
constexpr CivilDate civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = floorDiv(days, 146097);
  const int64_t dayOfEra = days - era * 146097;  // 0..146096
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(1, 1, 1) * kSecondsPerDay == kZeroTimeUnixSeconds);
static_assert(civilFromDays(-1).year == 1969 && civilFromDays(-1).day == 31);

constexpr bool isLeapYear(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr int daysInMonth(int64_t year, int month) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

void appendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// At least four digits, with a "-" before a negative year.
void appendYear(std::string& out, int64_t year) {
  if (year < 0) out.push_back('-');
  // The magnitude as unsigned, so that no year (however far) overflows on negation.
  uint64_t magnitude = year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (int pad = n; pad < 4; ++pad)
    out.push_back('0');
  while (n > 0)
    out.push_back(digits[--n]);
}

int64_t currentUnixSeconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

void appendHttpDate(std::string& out, int64_t unixSeconds) {
  const int64_t days = floorDiv(unixSeconds, kSecondsPerDay);
  const auto secondOfDay = static_cast<int>(floorMod(unixSeconds, kSecondsPerDay));
  const CivilDate date = civilFromDays(days);
  // 1970-01-01 was a Thursday (index 4).
  const auto weekday = static_cast<size_t>(floorMod(days + 4, 7));
  out.append(kShortDayNames[weekday]);
  out.append(", ");
  appendTwoDigits(out, date.day);
  out.push_back(' ');
  out.append(kMonthNames[static_cast<size_t>(date.month - 1)]);
  out.push_back(' ');
  appendYear(out, date.year);
  out.push_back(' ');
  appendTwoDigits(out, secondOfDay / 3600);
  out.push_back(':');
  appendTwoDigits(out, secondOfDay / 60 % 60);
  out.push_back(':');
  appendTwoDigits(out, secondOfDay % 60);
  out.append(" GMT");
}

std::string formatHttpDate(int64_t unixSeconds) {
  std::string out;
  out.reserve(kHttpDateLength);
  appendHttpDate(out, unixSeconds);
  return out;
}

std::string_view currentHttpDate() {
  struct Cache {
    int64_t second = INT64_MIN;
    std::string text;
  };
  thread_local Cache cache;
  const int64_t now = currentUnixSeconds();
  if (now != cache.second) {
    cache.text.clear();
    appendHttpDate(cache.text, now);
    cache.second = now;
  }
  return cache.text;
}

namespace {

// Reads the date forms left to right; every step either consumes exactly what the grammar
// names or fails, so a value is accepted only when a form reads all of it.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }

  [[nodiscard]] bool literal(std::string_view expected) {
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }

  // Exactly `width` decimal digits.
  [[nodiscard]] bool digits(size_t width, int& value) {
    if (text_.size() - pos_ < width) return false;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += width;
    value = v;
    return true;
  }

  // One of the names; its index in the table.
  template <size_t N>
  [[nodiscard]] bool name(const std::array<std::string_view, N>& names, int& index) {
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // time-of-day = hour ":" minute ":" second (RFC 9110 5.6.7).
  [[nodiscard]] bool timeOfDay(int& hour, int& minute, int& second) {
    return digits(2, hour) && literal(":") && digits(2, minute) && literal(":") &&
           digits(2, second);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

struct DateFields {
  int64_t year = 0;
  int month = 0;  // 0..11 as read
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

std::optional<int64_t> toUnixSeconds(const DateFields& f) {
  if (f.day < 1 || f.day > daysInMonth(f.year, f.month + 1)) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return daysFromCivil(f.year, f.month + 1, f.day) * kSecondsPerDay + f.hour * 3600 +
         f.minute * 60 + f.second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateFields> readImfFixdate(std::string_view value) {
  DateReader r(value);
  DateFields f;
  int weekday = 0;
  int year = 0;
  if (!(r.name(kShortDayNames, weekday) && r.literal(", ") && r.digits(2, f.day) &&
        r.literal(" ") && r.name(kMonthNames, f.month) && r.literal(" ") && r.digits(4, year) &&
        r.literal(" ") && r.timeOfDay(f.hour, f.minute, f.second) && r.literal(" GMT") &&
        r.atEnd())) {
    return std::nullopt;
  }
  f.year = year;
  return f;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the zone may also be "UTC", the one other name for the
// same offset. Other zone names are refused: their offsets are not knowable here.
std::optional<DateFields> readRfc850Date(std::string_view value, int currentYear) {
  DateReader r(value);
  DateFields f;
  int weekday = 0;
  int twoDigitYear = 0;
  if (!(r.name(kLongDayNames, weekday) && r.literal(", ") && r.digits(2, f.day) && r.literal("-") &&
        r.name(kMonthNames, f.month) && r.literal("-") && r.digits(2, twoDigitYear) &&
        r.literal(" ") && r.timeOfDay(f.hour, f.minute, f.second) && r.literal(" ") &&
        (r.literal("GMT") || r.literal("UTC")) && r.atEnd())) {
    return std::nullopt;
  }
  // RFC 9110 5.6.7: a year that would lie more than 50 years ahead is the most recent past
  // year with those digits; so the year is taken from [current - 49, current + 50].
  int64_t year = currentYear - currentYear % 100 + twoDigitYear;
  if (year > currentYear + 50) year -= 100;
  if (year < currentYear - 49) year += 100;
  f.year = year;
  return f;
}

// "Sun Nov  6 08:49:37 1994": a one-digit day is padded with a space.
std::optional<DateFields> readAsctimeDate(std::string_view value) {
  DateReader r(value);
  DateFields f;
  int weekday = 0;
  int year = 0;
  if (!(r.name(kShortDayNames, weekday) && r.literal(" ") && r.name(kMonthNames, f.month) &&
        r.literal(" "))) {
    return std::nullopt;
  }
  if (r.literal(" ")) {
    if (!r.digits(1, f.day)) return std::nullopt;
  } else if (!r.digits(2, f.day)) {
    return std::nullopt;
  }
  if (!(r.literal(" ") && r.timeOfDay(f.hour, f.minute, f.second) && r.literal(" ") &&
        r.digits(4, year) && r.atEnd())) {
    return std::nullopt;
  }
  f.year = year;
  return f;
}

int yearOf(int64_t unixSeconds) {
  return static_cast<int>(civilFromDays(floorDiv(unixSeconds, kSecondsPerDay)).year);
}

}  // namespace

std::optional<int64_t> parseHttpDate(std::string_view value, int currentYear) {
  if (auto f = readImfFixdate(value)) return toUnixSeconds(*f);
  if (auto f = readRfc850Date(value, currentYear)) return toUnixSeconds(*f);
  if (auto f = readAsctimeDate(value)) return toUnixSeconds(*f);
  return std::nullopt;
}

std::optional<int64_t> parseHttpDate(std::string_view value) {
  return parseHttpDate(value, yearOf(currentUnixSeconds()));
}

}  // namespace sitesrv::http
