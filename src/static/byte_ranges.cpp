/*
 * Turns the text of a Range value into start and length pairs that lie within a file of known
 * size. The value is cut at its commas, each piece at its first dash, and the piece is then read
 * as a suffix or as a bounded range. Each piece reports one of three outcomes, so that a
 * well-formed range outside the file can be told from a malformed one until the whole value has
 * been read.
 */
#include "static/byte_ranges.h"

#include <limits>

#include "static/entity_tag.h"

namespace sitesrv::staticfiles {
namespace {

constexpr std::string_view kUnitPrefix = "bytes=";

Error invalidRange() {
  return Error{kInvalidRange, "invalid range"};
}

enum class PieceOutcome { kRange, kNoOverlap, kInvalid };

struct Piece {
  PieceOutcome outcome;
  ByteRange range;
};

// "-n": the last n bytes (RFC 9110 14.1.2 suffix-range).
Piece parseSuffix(std::string_view last, int64_t size) {
  if (last.empty() || last.front() == '-') return {PieceOutcome::kInvalid, {}};
  std::optional<int64_t> n = parseRangeNumber(last);
  if (!n) return {PieceOutcome::kInvalid, {}};
  // For a size of 100, "-30" gives start 70 and length 30, while "-500" is cut to the whole file.
  int64_t length = *n > size ? size : *n;
  // A zero-length suffix selects nothing, like a range past the end.
  if (length == 0) return {PieceOutcome::kNoOverlap, {}};
  return {PieceOutcome::kRange, {size - length, length}};
}

// "first-" or "first-last".
Piece parseBounded(std::string_view first, std::string_view last, int64_t size) {
  std::optional<int64_t> start = parseRangeNumber(first);
  if (!start || *start < 0) return {PieceOutcome::kInvalid, {}};
  // This comes before the end is parsed. It also means that an empty file has no overlap with a
  // bounded range, whatever its start.
  if (*start >= size) return {PieceOutcome::kNoOverlap, {}};
  if (last.empty()) return {PieceOutcome::kRange, {*start, size - *start}};
  std::optional<int64_t> end = parseRangeNumber(last);
  if (!end || *end < *start) return {PieceOutcome::kInvalid, {}};
  // The last position is inclusive: with a size of 100, "90-200" ends at 99 and has length 10.
  int64_t lastPos = *end >= size ? size - 1 : *end;
  return {PieceOutcome::kRange, {*start, lastPos - *start + 1}};
}

Piece parsePiece(std::string_view piece, int64_t size) {
  size_t dash = piece.find('-');
  if (dash == std::string_view::npos) return {PieceOutcome::kInvalid, {}};
  std::string_view first = trimFieldSpace(piece.substr(0, dash));
  std::string_view last = trimFieldSpace(piece.substr(dash + 1));
  if (first.empty()) return parseSuffix(last, size);
  return parseBounded(first, last, size);
}

}  // namespace

std::optional<int64_t> parseRangeNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, because signed overflow is undefined. The maximum ends in 7, so
    // after 922337203685477580 a digit 7 still passes and an 8 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::vector<ByteRange>> parseRanges(std::string_view text, int64_t size) {
  std::vector<ByteRange> ranges;
  if (text.empty()) return ranges;
  if (text.substr(0, kUnitPrefix.size()) != kUnitPrefix) return invalidRange();
  text.remove_prefix(kUnitPrefix.size());
  bool someNoOverlap = false;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = trimFieldSpace(text.substr(0, comma));
    // Empty pieces are passed over, so "bytes=0-1,,5-" holds two ranges and "bytes=" alone yields
    // an empty list without an error.
    if (!piece.empty()) {
      Piece parsed = parsePiece(piece, size);
      if (parsed.outcome == PieceOutcome::kInvalid) return invalidRange();
      if (parsed.outcome == PieceOutcome::kNoOverlap) someNoOverlap = true;
      if (parsed.outcome == PieceOutcome::kRange) ranges.push_back(parsed.range);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (ranges.empty() && someNoOverlap) {
    return Error{kNoOverlap, "invalid range: failed to overlap"};
  }
  return ranges;
}

}  // namespace sitesrv::staticfiles
