#include "server/request_reader.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "base/numbers.h"
#include "http/header_map.h"
#include "http/status.h"
#include "http/tokens.h"
#include "http/url.h"

namespace sitesrv::server {
namespace {

// Bytes a client may leave after a POST body (a stray CRLF); at most this many are looked at.
constexpr size_t kPostLineBreakPeek = 4;

// ---- lines ----------------------------------------------------------------------------------

enum class LineStatus { kOk, kEnded, kFailed };

struct Line {
  LineStatus status = LineStatus::kOk;
  std::string_view text;  // valid until the next read from the reader
  bool partial = false;   // kEnded: some bytes of the line had arrived
};

// Reads up to LF and drops one CR before it. A line longer than the read buffer is gathered
// in `longLine`; otherwise the line is a view into the buffer.
Line readLine(ConnReader& reader, std::string& longLine) {
  longLine.clear();
  bool gathered = false;
  size_t scanned = 0;
  for (;;) {
    std::string_view have = reader.buffered();
    const void* lf = std::memchr(have.data() + scanned, '\n', have.size() - scanned);
    if (lf != nullptr) {
      size_t end = static_cast<size_t>(static_cast<const char*>(lf) - have.data());
      std::string_view text = have.substr(0, end);
      reader.consume(end + 1);
      if (gathered) text = longLine.append(text);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      return Line{LineStatus::kOk, text, false};
    }
    scanned = have.size();
    if (reader.full()) {
      longLine.append(have);
      reader.consume(have.size());
      gathered = true;
      scanned = 0;
    }
    Result<size_t> got = reader.fill();
    if (!got) return Line{LineStatus::kFailed, {}, false};
    if (*got == 0) {
      return Line{LineStatus::kEnded, {}, gathered || reader.bufferedSize() > 0};
    }
  }
}

// RFC 9112 2.2: a server that is expecting a request line may ignore line breaks left after
// a POST body by a client that counted wrong.
void skipLineBreaksAfterPost(ConnReader& reader) {
  while (reader.bufferedSize() < kPostLineBreakPeek) {
    Result<size_t> got = reader.fill();
    if (!got || *got == 0) break;
  }
  std::string_view have = reader.buffered().substr(0, kPostLineBreakPeek);
  size_t n = 0;
  while (n < have.size() && (have[n] == '\r' || have[n] == '\n'))
    ++n;
  reader.consume(n);
}

// ---- the request line -----------------------------------------------------------------------

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!http::isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// "HTTP/1.0" and "HTTP/1.1", or exactly "HTTP/" digit "." digit.
bool parseVersion(std::string_view version, int& major, int& minor) {
  if (version == "HTTP/1.1") {
    major = 1, minor = 1;
    return true;
  }
  if (version == "HTTP/1.0") {
    major = 1, minor = 0;
    return true;
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) ||
      version[6] != '.' || !isDigit(version[7])) {
    return false;
  }
  major = version[5] - '0';
  minor = version[7] - '0';
  return true;
}

// Sets a field of the request record to `text`. A worker's requests mostly repeat the fields
// of the last one ("GET", "/", "HTTP/1.1", the host), and a compare costs less than the copy.
void assignField(std::string& field, std::string_view text) {
  if (field.size() == text.size() &&
      (text.empty() || std::memcmp(field.data(), text.data(), text.size()) == 0)) {
    return;
  }
  field.assign(text);
}

// `taken`: the method, target and version were stored (they are left as they were before).
Refusal parseRequestLine(std::string_view line, Request& request, bool& taken) {
  size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return Refusal::kMalformedRequestLine;
  size_t secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return Refusal::kMalformedRequestLine;
  std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::string_view version = line.substr(secondSpace + 1);
  if (!isToken(method)) return Refusal::kInvalidMethod;
  if (!parseVersion(version, request.protoMajor, request.protoMinor)) {
    return Refusal::kMalformedVersion;
  }
  assignField(request.method, method);
  assignField(request.target, target);
  assignField(request.proto, version);
  taken = true;
  if (method == "CONNECT" && (target.empty() || target[0] != '/')) {
    request.url = http::authorityUrl(target);
    return Refusal::kNone;
  }
  if (!http::parseRequestTarget(target, request.url)) return Refusal::kInvalidTarget;
  return Refusal::kNone;
}

// ---- header fields --------------------------------------------------------------------------

bool isTrailingSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimFieldText(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && isTrailingSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

// Letters, digits and the given bytes.
constexpr std::array<bool, 256> alnumAnd(std::string_view extra) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  for (unsigned char c : extra)
    table[c] = true;
  return table;
}

// The token bytes, and the space: field names may hold spaces here; such a name is refused
// later, after the version check.
constexpr std::array<bool, 256> kFieldNameBytes = alnumAnd("!#$%&'*+-.^_`|~ ");

// RFC 9110 5.5: no control bytes other than HTAB, and no DEL. Eight bytes at a time up to the
// first word that holds a byte below 0x20 or a DEL (each test below is exact about whether a
// word holds one), and from there byte by byte.
bool isFieldValueText(std::string_view value) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  const char* p = value.data();
  size_t n = value.size();
  size_t i = 0;
  auto clean = [&](size_t at) {
    uint64_t word;
    std::memcpy(&word, p + at, sizeof word);
    uint64_t belowSpace = (word - kOnes * 0x20) & ~word & kHighBits;
    uint64_t notDel = word ^ (kOnes * 0x7f);
    uint64_t del = (notDel - kOnes) & ~notDel & kHighBits;
    return (belowSpace | del) == 0;
  };
  for (; i + 8 <= n; i += 8) {
    if (!clean(i)) break;
  }
  // Every whole word was clean: the rest is checked as the last word, overlapping the one
  // before it.
  if (i + 8 > n && i < n && n >= 8 && clean(n - 8)) return true;
  for (; i < n; ++i) {
    auto b = static_cast<unsigned char>(p[i]);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

// "Host" in any letter case: each byte with 0x20 set is the lower-case letter exactly when the
// byte is that letter in either case.
bool isHostName(std::string_view name) {
  if (name.size() != 4) return false;
  uint32_t word;
  std::memcpy(&word, name.data(), sizeof word);
  constexpr uint32_t kHost = uint32_t{'h'} | uint32_t{'o'} << 8 | uint32_t{'s'} << 16 |
                             uint32_t{'t'} << 24;  // the bytes in memory order
  static_assert(std::endian::native == std::endian::little);
  return (word | 0x20202020) == kHost;
}

// A field line goes into the header map at once, or a Host field into the scratch's host;
// the line's bytes are copied there, since the read buffer they lie in is reused for the lines
// after it. The name is checked as the colon is looked for: one pass up to the colon. Says
// whether the field was Host, whose continuation lines go to the host.
Refusal addField(std::string_view line, http::HeaderMap& header, HeadScratch& scratch,
                 bool& wasHost) {
  size_t colon = 0;
  while (colon < line.size() && kFieldNameBytes[static_cast<unsigned char>(line[colon])])
    ++colon;
  if (colon == line.size() || line[colon] != ':') {
    bool hasColon = line.find(':', colon) != std::string_view::npos;
    return hasColon ? Refusal::kInvalidFieldName : Refusal::kMissingColon;
  }
  if (colon == 0) return Refusal::kInvalidFieldName;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimFieldText(line.substr(colon + 1));
  if (!isFieldValueText(value)) return Refusal::kInvalidFieldValue;
  wasHost = isHostName(name);
  if (!wasHost) {
    header.add(name, value);
  } else if (scratch.hostFields++ == 0) {
    assignField(scratch.hostValue, value);
  }
  return Refusal::kNone;
}

// RFC 9112 5.2: an obs-fold is replaced by one space. The folded value is joined in
// `scratch.fieldValue` and replaces the field's value once the field ends. A second Host field
// is refused anyway, so its folded lines may join the first one's value.
void foldLine(std::string_view line, const http::HeaderMap& header, bool intoHost, bool& folding,
              HeadScratch& scratch) {
  std::string& joined = scratch.fieldValue;
  if (!folding) joined.assign(intoHost ? std::string_view(scratch.hostValue) : header.lastValue());
  folding = true;
  joined.push_back(' ');
  joined.append(trimFieldText(line));
}

Refusal endFold(bool& folding, bool intoHost, HeadScratch& scratch, http::HeaderMap& header) {
  if (!folding) return Refusal::kNone;
  folding = false;
  std::string_view value = trimFieldText(scratch.fieldValue);
  if (!isFieldValueText(value)) return Refusal::kInvalidFieldValue;
  if (intoHost) {
    scratch.hostValue.assign(value);
  } else {
    header.replaceLastValue(value);
  }
  return Refusal::kNone;
}

Refusal readHeaderFields(ConnReader& reader, HeadScratch& scratch, http::HeaderMap& header) {
  bool first = true;
  bool folding = false;
  bool lastWasHost = false;
  for (;;) {
    Line line = readLine(reader, scratch.longLine);
    if (line.status == LineStatus::kFailed) return Refusal::kClientGone;
    if (line.status == LineStatus::kEnded) return Refusal::kHeadEndedEarly;
    if (line.text.empty()) return endFold(folding, lastWasHost, scratch, header);
    bool continuation = line.text[0] == ' ' || line.text[0] == '\t';
    if (continuation) {
      if (first) return Refusal::kLeadingContinuation;
      foldLine(line.text, header, lastWasHost, folding, scratch);
      continue;
    }
    first = false;
    Refusal folded = endFold(folding, lastWasHost, scratch, header);
    if (folded != Refusal::kNone) return folded;
    Refusal added = addField(line.text, header, scratch, lastWasHost);
    if (added != Refusal::kNone) return added;
  }
}

// ---- framing and the checks after the head --------------------------------------------------

// 1*DIGIT below 2^63; no sign, no spaces (RFC 9110 8.6).
bool parseContentLength(std::string_view text, int64_t& length) {
  std::optional<uint64_t> value = parseDecimal(text, INT64_MAX);
  if (!value) return false;
  length = static_cast<int64_t>(*value);
  return true;
}

Refusal readContentLength(Request& request, HeadResult& result) {
  size_t count = request.header.count("Content-Length");
  if (count == 0) {
    request.contentLength = 0;
    return Refusal::kNone;
  }
  std::string first(request.header.get("Content-Length"));
  bool differ = false;
  request.header.forEachValue("Content-Length", [&](std::string_view v) { differ |= v != first; });
  if (differ) return Refusal::kConflictingContentLength;
  int64_t length = 0;
  if (!parseContentLength(first, length)) return Refusal::kInvalidContentLength;
  if (count > 1) request.header.set("Content-Length", first);  // the duplicates count as one
  request.contentLength = length;
  if (length > 0) result.framing = RequestBody::Framing::kLength;
  return Refusal::kNone;
}

// RFC 9112 6.1 and 6.3.
Refusal readBodyFraming(Request& request, HeadResult& result) {
  if (request.protoMajor == 1 && request.protoMinor == 0) {
    request.header.remove("Transfer-Encoding");  // HTTP/1.0 has no transfer codings
    return readContentLength(request, result);
  }
  size_t codings = request.header.count("Transfer-Encoding");
  if (codings == 0) return readContentLength(request, result);
  if (codings > 1 || !http::equalsIgnoreCase(request.header.get("Transfer-Encoding"), "chunked")) {
    return Refusal::kUnsupportedTransferCoding;
  }
  // RFC 9112 6.3: chunked framing overrides any Content-Length.
  request.header.remove("Content-Length");
  request.contentLength = -1;
  result.framing = RequestBody::Framing::kChunked;
  return Refusal::kNone;
}

bool computeCloseFlag(const Request& request) {
  bool asksClose = http::headerValuesHaveToken(request.header, "Connection", "close");
  if (request.protoMajor == 1 && request.protoMinor == 0) {
    return asksClose || !http::headerValuesHaveToken(request.header, "Connection", "keep-alive");
  }
  return asksClose;
}

// The preface has no fields, Host included.
bool isHttp2Preface(const Request& request, const HeadScratch& scratch) {
  return request.method == "PRI" && request.header.empty() && scratch.hostFields == 0 &&
         request.target == "*" && request.proto == "HTTP/2.0";
}

// Steps that read: the request line and the header block, then the framing.
Refusal readHeadProper(ConnReader& reader, Request& request, HeadScratch& scratch,
                       bool previousWasPost, HeadResult& result, bool& lineTaken) {
  if (previousWasPost) skipLineBreaksAfterPost(reader);
  Line line = readLine(reader, scratch.longLine);
  if (line.status == LineStatus::kFailed) return Refusal::kClientGone;
  if (line.status == LineStatus::kEnded) {
    return line.partial ? Refusal::kHeadEndedEarly : Refusal::kClientGone;
  }
  Refusal refusal = parseRequestLine(line.text, request, lineTaken);
  if (refusal != Refusal::kNone) return refusal;
  refusal = readHeaderFields(reader, scratch, request.header);
  if (refusal != Refusal::kNone) return refusal;
  if (scratch.hostFields > 1) return Refusal::kDuplicateHost;
  request.close = computeCloseFlag(request);
  refusal = readBodyFraming(request, result);
  if (refusal != Refusal::kNone) return refusal;
  if (isHttp2Preface(request, scratch)) {
    result.http2Preface = true;
    request.contentLength = -1;
    request.close = true;
  }
  return Refusal::kNone;
}

bool isServedVersion(const Request& request) {
  if (request.protoMajor == 1) return true;
  return request.protoMajor == 2 && request.protoMinor == 0 && request.method == "PRI" &&
         request.target == "*";
}

// RFC 9110 7.2 / RFC 3986 3.2.2: the bytes a host and port may be written with.
constexpr std::array<bool, 256> kHostBytes = alnumAnd("!$%&'()*+,-.:;=[]_~");

bool isValidHost(std::string_view host) {
  for (char c : host) {
    if (!kHostBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

Refusal checkHost(const Request& request, std::optional<std::string_view> host, bool http2Preface) {
  if (!host && request.protoAtLeast(1, 1) && request.method != "CONNECT" && !http2Preface) {
    return Refusal::kMissingHost;
  }
  if (host && !isValidHost(*host)) return Refusal::kMalformedHost;
  return Refusal::kNone;
}

bool hasSpaceInFieldName(const http::HeaderMap& header) {
  for (const http::HeaderMap::Entry& entry : header.entries()) {
    if (entry.name.find(' ') != std::string::npos) return true;
  }
  return false;
}

// The method, target, version and host keep the last request's bytes until they are set (see
// assignField), or cleared where this request does not set them.
void resetRequest(Request& request, HeadScratch& scratch) {
  scratch.hostFields = 0;
  request.protoMajor = 1;
  request.protoMinor = 1;
  request.header.clear();
  request.contentLength = 0;
  request.close = false;
  request.pattern.clear();
}

}  // namespace

HeadResult readRequestHead(ConnReader& reader, Request& request, HeadScratch& scratch,
                           bool previousWasPost) {
  resetRequest(request, scratch);
  HeadResult result;
  reader.setLimit(kHeadReadLimit);
  bool lineTaken = false;
  Refusal refusal = readHeadProper(reader, request, scratch, previousWasPost, result, lineTaken);
  if (!lineTaken) {
    request.method.clear();
    request.target.clear();
    request.proto.clear();
  }
  if (refusal != Refusal::kNone && reader.limitUsedUp()) refusal = Refusal::kHeadTooLarge;
  reader.liftLimit();
  if (refusal == Refusal::kNone && !isServedVersion(request)) {
    refusal = Refusal::kUnsupportedVersion;
  }
  std::optional<std::string_view> host;
  if (refusal == Refusal::kNone) {
    if (scratch.hostFields > 0) host = scratch.hostValue;
    refusal = checkHost(request, host, result.http2Preface);
  }
  if (refusal == Refusal::kNone && hasSpaceInFieldName(request.header)) {
    refusal = Refusal::kSpaceInFieldName;
  }
  result.refusal = refusal;
  if (refusal != Refusal::kNone) {
    request.host.clear();
    return result;
  }
  assignField(request.host,
              !request.url.host.empty() ? std::string_view(request.url.host) : host.value_or(""));
  return result;
}

std::string_view refusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone:
      return "none";
    case Refusal::kClientGone:
      return "client gone";
    case Refusal::kHeadTooLarge:
      return "head too large";
    case Refusal::kMalformedRequestLine:
      return "malformed HTTP request";
    case Refusal::kInvalidMethod:
      return "invalid method";
    case Refusal::kMalformedVersion:
      return "malformed HTTP version";
    case Refusal::kInvalidTarget:
      return "invalid request target";
    case Refusal::kHeadEndedEarly:
      return "stream ended within the head";
    case Refusal::kLeadingContinuation:
      return "first field line begins with white space";
    case Refusal::kMissingColon:
      return "field line without a colon";
    case Refusal::kInvalidFieldName:
      return "malformed field name";
    case Refusal::kInvalidFieldValue:
      return "control byte in a field value";
    case Refusal::kDuplicateHost:
      return "too many Host fields";
    case Refusal::kConflictingContentLength:
      return "differing Content-Length fields";
    case Refusal::kInvalidContentLength:
      return "malformed Content-Length";
    case Refusal::kUnsupportedTransferCoding:
      return "unsupported transfer coding";
    case Refusal::kUnsupportedVersion:
      return "unsupported protocol version";
    case Refusal::kMissingHost:
      return "missing required Host header";
    case Refusal::kMalformedHost:
      return "malformed Host header";
    case Refusal::kSpaceInFieldName:
      return "invalid header name";
  }
  return "unknown";
}

}  // namespace sitesrv::server
