#pragma once
// Request targets and URLs (RFC 9112 3.2, RFC 3986).

#include <string>
#include <string_view>

#include "base/result.h"

namespace sitesrv::http {

struct Url {
  std::string scheme;       // absolute form only, in lower case
  std::string host;         // absolute form only, percent-decoded (authority form: the authority)
  std::string opaque;       // an absolute target whose rest does not begin with "/" ("mailto:x")
  std::string path;         // percent-decoded
  std::string rawPath;      // the encoded form, only when it differs from escapePath(path)
  std::string rawQuery;     // the text after the first "?", without it, not decoded
  bool forceQuery = false;  // the target ended in its only "?", with nothing after it
};

// Why a target was refused; Error::code of a failed parseRequestTarget holds one of these.
enum class TargetError {
  kEmpty = 1,
  kControlByte,
  kFragment,
  kNotRequestUri,  // neither "*", nor "/...", nor "scheme:..."
  kBadEscape,      // "%" not followed by two hex digits
  kBadHost,
  kBadPort,
  kBadUserinfo,
};

// Parses a request target as a strict server must (RFC 9112 3.2): origin form "/p?q",
// absolute form "scheme://authority/p?q" (also "scheme:/p" and the opaque "scheme:rest"), or
// "*". Fails for an empty target, a control byte (below 0x20, or 0x7F), a "#" anywhere, a
// target that is neither "*" nor begins with "/" nor with a scheme, a path escape that is not
// "%" and two hex digits, and an authority with a bad port, an unclosed "[", a byte a host may
// not hold, or a host escape of an ASCII byte other than %25. The query is kept as sent.
Result<Url> parseRequestTarget(std::string_view target);
// The same into `url`, whose storage is reused; on failure `url` holds no meaning.
Status parseRequestTarget(std::string_view target, Url& url);
// The authority form of a CONNECT target ("host:port"): host is the target as sent, path
// empty. Never fails: the route table answers such a request by its empty path.
Url authorityUrl(std::string_view target);

// The form of the path that routing works on: the path exactly as the target wrote it when
// that text holds only letters, digits, percent-escapes, "@" and - . _ ~ ! $ & ' ( ) * + , ; =
// : / [ ]; otherwise escapePath(path). A target without a path gives "".
std::string escapedPath(const Url& url);
// True when every byte of the path text is one that the escaped path keeps exactly as the
// target wrote it (letters, digits, and - . _ ~ ! $ & ' ( ) * + , ; = : @ [ ] /) or the "%"
// of an escape of two hex digits: the escaped path is then the text itself.
bool isKeptEscapedPath(std::string_view text);
// Encodes a decoded path: letters, digits and @ - . _ ~ / ; : & = + $ , stay; every other
// byte becomes "%" and two upper-case hex digits.
std::string escapePath(std::string_view path);
void appendEscapedPath(std::string& out, std::string_view path);
// For a Location value (RFC 9110 10.2.2): every byte of 0x80 or above becomes "%" and two
// lower-case hex digits; all other bytes are copied unchanged.
std::string hexEscapeNonAscii(std::string_view text);
// Decodes percent-escapes ("+" stays "+"); fails on a "%" not followed by two hex digits.
Result<std::string> unescape(std::string_view text);

}  // namespace sitesrv::http
