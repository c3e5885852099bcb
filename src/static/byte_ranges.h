#pragma once
// The Range field (RFC 9110 14.1.2) in the "bytes" unit.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace sitesrv::staticfiles {

// Bytes [start, start + length) of a file; 0 <= start, 1 <= length, start + length <= size.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Error codes of parseRanges.
enum RangeError : int {
  kInvalidRange = 1,  // text "invalid range"
  kNoOverlap = 2,     // text "invalid range: failed to overlap"
};

// The ranges of a Range value for a file of `size` bytes, in the order given (neither merged
// nor reordered); empty text gives no ranges. Pieces that start at or past the end are
// skipped; when that leaves none, the failure is kNoOverlap. Any malformed piece makes the
// whole value kInvalidRange.
Result<std::vector<ByteRange>> parseRanges(std::string_view text, int64_t size);

// A decimal number that fits int64: an optional "+" and one or more digits, nothing else.
std::optional<int64_t> parseRangeNumber(std::string_view text);

}  // namespace sitesrv::staticfiles
