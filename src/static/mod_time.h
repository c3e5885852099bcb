#pragma once
// A file's modification time as the file system reports it (st_mtim).

#include <sys/stat.h>

#include <cstdint>

#include "http/date.h"

namespace sitesrv::staticfiles {

struct ModTime {
  int64_t seconds = 0;  // since the Unix epoch, rounded down (tv_sec of st_mtim)
  int32_t nanos = 0;    // 0..999'999'999 past `seconds`

  static ModTime fromStat(const struct stat& st) {
    return ModTime{static_cast<int64_t>(st.st_mtim.tv_sec),
                   static_cast<int32_t>(st.st_mtim.tv_nsec)};
  }

  static constexpr int64_t kZeroTimeSeconds = http::kZeroTimeUnixSeconds;

  bool isZeroTime() const { return seconds == kZeroTimeSeconds && nanos == 0; }
  bool isUnixEpoch() const { return seconds == 0 && nanos == 0; }
  // Neither of the two instants that stand for "unknown" rather than a real modification.
  bool isKnown() const { return !isZeroTime() && !isUnixEpoch(); }
};

}  // namespace sitesrv::staticfiles
