#include "http/url.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"

namespace sitesrv::http {
namespace {

constexpr bool isAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
constexpr bool isAlnum(unsigned char c) {
  return isAlpha(c) || isDigit(c);
}
constexpr std::array<bool, 256> makeByteSet(std::string_view extra) {
  std::array<bool, 256> set{};
  for (int c = 0; c < 256; ++c)
    set[c] = isAlnum(static_cast<unsigned char>(c));
  for (unsigned char c : extra)
    set[c] = true;
  return set;
}

// Bytes escapePath leaves alone: unreserved, and the sub-delims and ":" "@" "/" that a path
// may hold unescaped (RFC 3986 3.3) except those some software takes for delimiters.
constexpr std::array<bool, 256> kPathPlain = makeByteSet("-._~$&+,/:;=@");
// Bytes that may stand unescaped in the path text routing uses as it came.
constexpr std::array<bool, 256> kEncodedPathBytes = makeByteSet("-._~!$&'()*+,;=:@[]/%");
// Bytes a host may hold as written: reg-name and IP-literal characters (RFC 3986 3.2.2),
// plus < > " which some clients send unescaped. Bytes of 0x80 and above pass as well.
constexpr std::array<bool, 256> kHostBytes = makeByteSet("-._~!$&'()*+,;=:[]<>\"");
// Bytes of a userinfo (RFC 3986 3.2.1), "%" for its escapes and "@" for lax clients.
constexpr std::array<bool, 256> kUserinfoBytes = makeByteSet("-._:~!$&'()*+,;=%@");

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

Error targetError(TargetError reason, std::string_view text) {
  return Error{static_cast<int>(reason), std::string(text)};
}

enum class EscapeContext { kPath, kHost, kZone };

// Checks the escapes and bytes of a component and decodes it. In a host an escape may only
// stand for a byte of 0x80 and above, or be %25 (RFC 6874 2); in an IPv6 zone it may also
// stand for a host byte or a space.
Result<std::string> decodeComponent(std::string_view text, EscapeContext context) {
  std::string out;
  out.reserve(text.size());
  const bool inHost = context != EscapeContext::kPath;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (inHost && c < 0x80 && !kHostBytes[c]) {
        return targetError(TargetError::kBadHost, "invalid character in host");
      }
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
      return targetError(TargetError::kBadEscape, "invalid percent-escape");
    }
    auto decoded =
        static_cast<unsigned char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
    const bool isPercent = decoded == '%';
    if (context == EscapeContext::kHost && decoded < 0x80 && !isPercent) {
      return targetError(TargetError::kBadHost, "invalid escape in host");
    }
    if (context == EscapeContext::kZone && decoded < 0x80 && !isPercent && decoded != ' ' &&
        !kHostBytes[decoded]) {
      return targetError(TargetError::kBadHost, "invalid escape in zone");
    }
    out.push_back(static_cast<char>(decoded));
    i += 2;
  }
  return out;
}

// "" or ":" followed by digits only.
bool isValidOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(),
                     [](char c) { return isDigit(static_cast<unsigned char>(c)); });
}

// An IP-literal "[...]" with an optional port; a "%25" inside starts an IPv6 zone.
Result<std::string> parseBracketHost(std::string_view host) {
  const size_t close = host.rfind(']');
  if (close == std::string_view::npos) return targetError(TargetError::kBadHost, "missing ']'");
  if (!isValidOptionalPort(host.substr(close + 1))) {
    return targetError(TargetError::kBadPort, "invalid port after host");
  }
  const size_t zone = host.substr(0, close).find("%25");
  if (zone == std::string_view::npos) return decodeComponent(host, EscapeContext::kHost);
  Result<std::string> address = decodeComponent(host.substr(0, zone), EscapeContext::kHost);
  if (!address) return address;
  Result<std::string> zoneId =
      decodeComponent(host.substr(zone, close - zone), EscapeContext::kZone);
  if (!zoneId) return zoneId;
  Result<std::string> tail = decodeComponent(host.substr(close), EscapeContext::kHost);
  if (!tail) return tail;
  return *address + *zoneId + *tail;
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) return parseBracketHost(host);
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !isValidOptionalPort(host.substr(colon))) {
    return targetError(TargetError::kBadPort, "invalid port after host");
  }
  return decodeComponent(host, EscapeContext::kHost);
}

// authority = [ userinfo "@" ] host [ ":" port ]; the userinfo is checked and dropped, as a
// server has no use for it.
Result<std::string> parseAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return parseHost(authority);
  Result<std::string> host = parseHost(authority.substr(at + 1));
  if (!host) return host;
  std::string_view userinfo = authority.substr(0, at);
  if (!std::all_of(userinfo.begin(), userinfo.end(),
                   [](char c) { return kUserinfoBytes[static_cast<unsigned char>(c)]; })) {
    return targetError(TargetError::kBadUserinfo, "invalid userinfo");
  }
  Result<std::string> decoded = decodeComponent(userinfo, EscapeContext::kPath);
  if (!decoded) return decoded.error();
  return host;
}

// RFC 3986 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ended by ":". Returns
// the length of the scheme, 0 when the target does not begin with one.
Result<size_t> schemeLength(std::string_view target) {
  for (size_t i = 0; i < target.size(); ++i) {
    auto c = static_cast<unsigned char>(target[i]);
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return size_t{0};
      continue;
    }
    if (c == ':') {
      if (i == 0) return targetError(TargetError::kNotRequestUri, "missing scheme");
      return i;
    }
    return size_t{0};
  }
  return size_t{0};
}

// True when escapePath(path) == text, found without building the escaped form: this runs
// for every request.
bool escapesTo(std::string_view path, std::string_view text) {
  size_t j = 0;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (kPathPlain[c]) {
      if (j >= text.size() || text[j] != ch) return false;
      ++j;
      continue;
    }
    if (text.size() - j < 3 || text[j] != '%' || text[j + 1] != kUpperHex[c >> 4] ||
        text[j + 2] != kUpperHex[c & 0xF]) {
      return false;
    }
    j += 3;
  }
  return j == text.size();
}

// Fills path and rawPath from the path text as sent.
Status setPath(Url& url, std::string_view text) {
  if (text.find('%') == std::string_view::npos) {
    url.path.assign(text);  // nothing to decode: the storage of the last request is reused
  } else {
    Result<std::string> path = decodeComponent(text, EscapeContext::kPath);
    if (!path) return path.error();
    url.path = std::move(*path);
  }
  if (!escapesTo(url.path, text)) url.rawPath.assign(text);
  return {};
}

// Splits off the query: a lone final "?" is kept as forceQuery, so that it survives a
// round trip; with several, everything after the first belongs to the query.
std::string_view splitQuery(Url& url, std::string_view rest) {
  const size_t question = rest.find('?');
  if (question == std::string_view::npos) return rest;
  if (question + 1 == rest.size()) {
    url.forceQuery = true;
  } else {
    url.rawQuery.assign(rest.substr(question + 1));
  }
  return rest.substr(0, question);
}

// An origin-form path of bytes that escapePath leaves as they are: no escapes, no query, no
// fragment, no control bytes.
bool isPlainPath(std::string_view target) {
  if (target.empty() || target[0] != '/') return false;
  return std::all_of(target.begin(), target.end(),
                     [](char c) { return kPathPlain[static_cast<unsigned char>(c)]; });
}

Status checkTargetBytes(std::string_view target) {
  if (target.empty()) return targetError(TargetError::kEmpty, "empty request target");
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      return targetError(TargetError::kControlByte, "control byte in request target");
    }
    // RFC 9112 3.2: a request target never carries a fragment.
    if (c == '#') return targetError(TargetError::kFragment, "fragment in request target");
  }
  return {};
}

}  // namespace

Result<Url> parseRequestTarget(std::string_view target) {
  Url url;
  if (Status s = parseRequestTarget(target, url); !s) return s.error();
  return url;
}

Status parseRequestTarget(std::string_view target, Url& url) {
  url.scheme.clear();
  url.host.clear();
  url.opaque.clear();
  url.rawPath.clear();
  url.rawQuery.clear();
  url.forceQuery = false;
  // The common target, a path of bytes that need neither decoding nor escaping ("/",
  // "/robots.txt"), is its own path: what the steps below find for it, in one pass. A URL
  // parsed again and again mostly holds that path already, and a compare costs less than the
  // copy.
  if (isPlainPath(target)) {
    if (url.path != target) url.path.assign(target);
    return {};
  }
  url.path.clear();
  if (Status s = checkTargetBytes(target); !s) return s;
  if (target == "*") {  // RFC 9112 3.2.4: asterisk form
    url.path = "*";
    url.rawPath = "*";
    return {};
  }
  Result<size_t> scheme = schemeLength(target);
  if (!scheme) return scheme.error();
  std::string_view rest = target;
  if (*scheme > 0) {
    url.scheme.assign(target.substr(0, *scheme));
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    rest.remove_prefix(*scheme + 1);
  }
  rest = splitQuery(url, rest);
  if (!rest.starts_with('/')) {
    if (url.scheme.empty()) {
      return targetError(TargetError::kNotRequestUri, "request target without leading '/'");
    }
    url.opaque.assign(rest);
    return {};
  }
  if (!url.scheme.empty() && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    Result<std::string> host = parseAuthority(rest.substr(0, slash));
    if (!host) return host.error();
    url.host = std::move(*host);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return setPath(url, rest);
}

Url authorityUrl(std::string_view target) {
  Url url;
  url.host.assign(target);
  return url;
}

void appendEscapedPath(std::string& out, std::string_view path) {
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (kPathPlain[c]) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kUpperHex[c >> 4]);
    out.push_back(kUpperHex[c & 0xF]);
  }
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  appendEscapedPath(out, path);
  return out;
}

bool isKeptEscapedPath(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!kEncodedPathBytes[c]) return false;
    if (c != '%') continue;
    if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
      return false;
    }
    i += 2;
  }
  return true;
}

std::string escapedPath(const Url& url) {
  const std::string_view raw = url.rawPath;
  const bool rawIsClean = !raw.empty() && std::all_of(raw.begin(), raw.end(), [](char c) {
    return kEncodedPathBytes[static_cast<unsigned char>(c)];
  });
  if (rawIsClean) {
    // Only a rawPath that still spells this path counts; a stale one is ignored.
    Result<std::string> decoded = unescape(raw);
    if (decoded && *decoded == url.path) return url.rawPath;
  }
  return escapePath(url.path);
}

std::string hexEscapeNonAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kLowerHex[c >> 4]);
    out.push_back(kLowerHex[c & 0xF]);
  }
  return out;
}

Result<std::string> unescape(std::string_view text) {
  return decodeComponent(text, EscapeContext::kPath);
}

}  // namespace sitesrv::http
