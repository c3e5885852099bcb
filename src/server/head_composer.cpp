#include "server/head_composer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "http/sniff.h"
#include "http/status.h"
#include "http/tokens.h"

namespace sitesrv::server {
namespace {

// Which of the header's own fields the head leaves out.
enum Omit : unsigned {
  kOmitContentLength = 1,
  kOmitTransferEncoding = 2,
  kOmitContentType = 4,
  kOmitConnection = 8,
};

// The fields the defaults add after the handler's, in this order.
struct AddedFields {
  bool date = false;
  bool contentLength = false;
  // For this view and the next, empty means the field is not added.
  std::string_view contentType;
  std::string_view connection;
  bool chunked = false;
};

// The media type sniffed last on this thread, with the bytes it was sniffed from (sniffing looks
// at no more): a worker sends the same few bodies again and again, and a compare of their first
// bytes costs a fraction of trying every signature on them. The type is a function of those
// bytes alone, so the memo never gives another answer than sniffing would.
struct SniffMemo {
  size_t size = SIZE_MAX;  // none yet
  std::string_view type;
  char bytes[http::kSniffLength];
};
thread_local SniffMemo lastSniff;

std::string_view sniffRemembered(std::string_view body) {
  body = body.substr(0, http::kSniffLength);
  SniffMemo& memo = lastSniff;
  if (memo.size == body.size() && std::memcmp(memo.bytes, body.data(), body.size()) == 0) {
    return memo.type;
  }
  memo.type = http::sniffContentType(body);
  std::memcpy(memo.bytes, body.data(), body.size());
  memo.size = body.size();
  return memo.type;
}

// A field name a head may carry: a field whose name could end the line early is dropped.
bool isWritableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!http::isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A line break in a value would end the field: each CR or LF becomes a space, and the value
// is trimmed of the spaces and tabs around it (those made of line breaks too).
void appendFieldValue(std::string& out, std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t first = 0;
  while (first < value.size() && blank(value[first]))
    ++first;
  size_t last = value.size();
  while (last > first && blank(value[last - 1]))
    --last;
  value = value.substr(first, last - first);
  if (value.find_first_of("\r\n") == std::string_view::npos) {
    out.append(value);
    return;
  }
  // Only inner breaks are left after the trim: CR LF "a" CR LF "b" goes out as "a", two spaces,
  // "b".
  for (char c : value)
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool hasOmitted(unsigned omit, std::string_view name) {
  using http::HeaderMap;
  return ((omit & kOmitContentLength) && HeaderMap::sameName(name, "Content-Length")) ||
         ((omit & kOmitTransferEncoding) && HeaderMap::sameName(name, "Transfer-Encoding")) ||
         ((omit & kOmitContentType) && HeaderMap::sameName(name, "Content-Type")) ||
         ((omit & kOmitConnection) && HeaderMap::sameName(name, "Connection"));
}

// The fixed parts of a head, put together in place: the status line, and the fields the
// defaults add with the blank line after them, each in one append to the head.
class LineBuilder {
 public:
  // Room for the status line or the added fields: each value they hold is short (a reason
  // phrase, a date, 20 digits, a sniffed media type, a Connection token).
  static constexpr size_t kCapacity = 256;

  void add(std::string_view text) {
    if (text.empty()) return;  // whose data may be null
    std::memcpy(bytes_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  std::string_view view() const { return {bytes_, size_}; }

 private:
  char bytes_[kCapacity];
  size_t size_ = 0;
};

// Codes are 100..999 here: three digits.
void appendStatusLine(int code, bool http11, std::string& out) {
  std::string_view phrase = http::reasonPhrase(code);
  if (phrase.empty() || phrase.size() > LineBuilder::kCapacity - 16) {
    out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    if (!phrase.empty()) {
      const char digits[4] = {static_cast<char>('0' + code / 100),
                              static_cast<char>('0' + code / 10 % 10),
                              static_cast<char>('0' + code % 10), ' '};
      out.append(digits, sizeof digits).append(phrase).append("\r\n");
      return;
    }
    char line[48];
    int n = std::snprintf(line, sizeof line, "%03d status code %d\r\n", code, code);
    out.append(line, static_cast<size_t>(n));
    return;
  }
  LineBuilder line;
  line.add(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  const char digits[4] = {static_cast<char>('0' + code / 100),
                          static_cast<char>('0' + code / 10 % 10),
                          static_cast<char>('0' + code % 10), ' '};
  line.add(std::string_view(digits, sizeof digits));
  line.add(phrase);
  line.add("\r\n");
  out.append(line.view());
}

// The handler's fields in ascending byte order of name, each value on a line of its own.
void appendFields(const http::HeaderMap& h, unsigned omit,
                  std::vector<http::HeaderMap::Entry>& order, std::string& out) {
  if (h.empty()) return;
  order.clear();
  for (http::HeaderMap::Entry e : h) {
    if (hasOmitted(omit, e.name) || !isWritableName(e.name)) continue;
    // Insertion keeps the values of one name in their order; heads have a handful of fields.
    auto at = std::upper_bound(order.begin(), order.end(), e,
                               [](const http::HeaderMap::Entry& a,
                                  const http::HeaderMap::Entry& b) { return a.name < b.name; });
    order.insert(at, e);
  }
  for (const http::HeaderMap::Entry& e : order) {
    out.append(e.name).append(": ");
    appendFieldValue(out, e.value);
    out.append("\r\n");
  }
}

// The decimal digits of a Content-Length, written from the last digit back: no formatting call
// and no allocation for the one number every head carries.
class Digits {
 public:
  explicit Digits(int64_t length) {
    auto value = static_cast<uint64_t>(length);
    do {
      digits_[--at_] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
  }
  std::string_view text() const { return {digits_ + at_, sizeof digits_ - at_}; }

 private:
  char digits_[20];
  size_t at_ = sizeof digits_;
};

// The added fields one by one, and the blank line, for values longer than LineBuilder holds.
void appendAddedFieldsLong(const AddedFields& added, const HeadFacts& facts, int64_t length,
                           std::string& out) {
  if (added.date) out.append("Date: ").append(facts.date).append("\r\n");
  if (added.contentLength) {
    Digits digits(length);
    out.append("Content-Length: ").append(digits.text()).append("\r\n");
  }
  if (!added.contentType.empty()) {
    out.append("Content-Type: ").append(added.contentType).append("\r\n");
  }
  if (!added.connection.empty()) {
    out.append("Connection: ").append(added.connection).append("\r\n");
  }
  if (added.chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
}

// The added fields and the blank line that ends the head.
void appendAddedFields(const AddedFields& added, const HeadFacts& facts, int64_t length,
                       std::string& out) {
  constexpr size_t kFixedBytes = sizeof "Date: \r\nContent-Length: 12345678901234567890\r\n"
                                        "Content-Type: \r\nConnection: \r\n"
                                        "Transfer-Encoding: chunked\r\n\r\n";
  size_t variable =
      (added.date ? facts.date.size() : 0) + added.contentType.size() + added.connection.size();
  if (kFixedBytes + variable > LineBuilder::kCapacity) {
    appendAddedFieldsLong(added, facts, length, out);
    return;
  }
  LineBuilder fields;
  if (added.date) {
    fields.add("Date: ");
    fields.add(facts.date);
    fields.add("\r\n");
  }
  if (added.contentLength) {
    Digits digits(length);
    fields.add("Content-Length: ");
    fields.add(digits.text());
    fields.add("\r\n");
  }
  if (!added.contentType.empty()) {
    fields.add("Content-Type: ");
    fields.add(added.contentType);
    fields.add("\r\n");
  }
  if (!added.connection.empty()) {
    fields.add("Connection: ");
    fields.add(added.connection);
    fields.add("\r\n");
  }
  if (added.chunked) fields.add("Transfer-Encoding: chunked\r\n");
  fields.add("\r\n");
  out.append(fields.view());
}

// RFC 9112 6.1-6.3: how the receiver will find the end of this body.
void applyFraming(const HeadFacts& f, std::string_view te, ComposedHead& head, ReuseFacts& reuse,
                  AddedFields& added, unsigned& omit) {
  if (f.isHead || !http::statusAllowsBody(f.status) || head.declaredLength != -1) {
    omit |= kOmitTransferEncoding;
  } else if (f.http11) {
    if (te == "identity") {
      reuse.delimitedByClose = true;
      omit |= kOmitTransferEncoding;
    } else {
      head.chunking = true;
      added.chunked = true;
      // A handler's own "chunked" would repeat the added field. Another coding, say "gzip", stays,
      // and the added line after it makes the list "gzip, chunked".
      if (te == "chunked") omit |= kOmitTransferEncoding;
    }
  } else {
    reuse.delimitedByClose = true;
    omit |= kOmitTransferEncoding;
  }
  // Chunked framing and Content-Length must not appear together; a handler's value that was not
  // valid is still in the map and would be written.
  if (head.chunking) omit |= kOmitContentLength;
}

}  // namespace

void applyAutomaticLength(HeadFacts& f) {
  const http::HeaderMap& h = *f.header;
  // Until the handler is done the first piece may be only part of the body. An empty piece gives a
  // GET "Content-Length: 0", but says nothing of the length for a HEAD, which then gets none.
  if (f.handlerDone && h.get("Transfer-Encoding").empty() && http::statusAllowsBody(f.status) &&
      !h.has("Content-Length") && (!f.isHead || !f.firstPiece.empty())) {
    f.declaredLength = static_cast<int64_t>(f.firstPiece.size());
    f.automaticLength = true;
  }
}

void addHeadReuseFacts(const HeadFacts& f, ReuseFacts& reuse) {
  reuse.selfDelimited = f.isHead || f.declaredLength != -1 || !http::statusAllowsBody(f.status);
  reuse.handlerAsksClose = f.header->get("Connection") == "close";
}

ComposedHead composeHead(const HeadFacts& f, ReuseFacts& reuse, bool overAllowanceNow,
                         std::vector<http::HeaderMap::Entry>& order, std::string& out) {
  const http::HeaderMap& h = *f.header;
  ComposedHead head;
  head.declaredLength = f.declaredLength;
  AddedFields added;
  added.contentLength = f.automaticLength;
  unsigned omit = 0;
  std::string_view te = h.get("Transfer-Encoding");
  if (keepAliveGranted(reuse) && !h.has("Connection")) added.connection = "keep-alive";
  if (overAllowanceNow) {
    omit |= kOmitConnection;
    added.connection = "close";
  }
  if (http::statusAllowsBody(f.status)) {
    if (!h.has("Content-Type") && h.get("Content-Encoding").empty() && te.empty() &&
        !f.firstPiece.empty()) {
      added.contentType = sniffRemembered(f.firstPiece);
    }
  } else if (f.status == 304) {
    omit |= kOmitContentType | kOmitContentLength | kOmitTransferEncoding;
  } else {
    omit |= kOmitContentLength | kOmitTransferEncoding;
  }
  added.date = !h.has("Date");
  if (head.declaredLength != -1 && !te.empty() && te != "identity") {
    head.lengthConflict = true;
    omit |= kOmitContentLength;
    head.declaredLength = -1;
  }
  applyFraming(f, te, head, reuse, added, omit);
  bool closeAfterReply = decideReuse(reuse) != Reuse::kKeep;
  bool switching = f.status == 101 && h.has("Upgrade");
  if (closeAfterReply && !switching && !http::headerValuesHaveToken(h, "Connection", "close")) {
    omit |= kOmitConnection;
    if (f.http11) added.connection = "close";
  }
  out.clear();
  appendStatusLine(f.status, f.http11, out);
  appendFields(h, omit, order, out);
  appendAddedFields(added, f, f.declaredLength, out);
  return head;
}

void composeInterimHead(int status, const http::HeaderMap& header, bool http11,
                        std::vector<http::HeaderMap::Entry>& order, std::string& out) {
  out.clear();
  appendStatusLine(status, http11, out);
  // None of the defaults, such as Date or a sniffed type, join an interim head.
  appendFields(header, kOmitContentLength | kOmitTransferEncoding, order, out);
  out.append("\r\n");
}

}  // namespace sitesrv::server
