// Range values: any bytes against any file size parse without fault, and every range given
// back lies within the file.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "static/byte_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(uint16_t)) return 0;
  // Small sizes find the edge cases; the top bit reaches sizes near the int64 limit.
  uint16_t sizeBits;
  std::memcpy(&sizeBits, data, sizeof sizeBits);
  int64_t fileSize = (sizeBits & 0x8000) ? INT64_MAX - (sizeBits & 0x7FFF) : (sizeBits & 0x7FFF);
  std::string_view text(reinterpret_cast<const char*>(data) + sizeof sizeBits,
                        size - sizeof sizeBits);
  sitesrv::Result<std::vector<sitesrv::staticfiles::ByteRange>> ranges =
      sitesrv::staticfiles::parseRanges(text, fileSize);
  if (!ranges) {
    int code = ranges.error().code;
    if (code != sitesrv::staticfiles::kInvalidRange && code != sitesrv::staticfiles::kNoOverlap) {
      std::abort();
    }
    return 0;
  }
  if (text.empty() && !ranges->empty()) std::abort();
  for (const sitesrv::staticfiles::ByteRange& r : *ranges) {
    if (r.start < 0 || r.length < 1 || r.start > fileSize - r.length) std::abort();
  }
  return 0;
}
