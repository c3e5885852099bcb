// Request targets: any bytes are parsed without fault; the escaped path of an accepted target
// holds only the bytes routing allows and decodes to the parsed path; escapePath round-trips.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"

namespace {

bool isAllowedEscapedPathByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@[]/%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

void checkEscapedPath(const sitesrv::http::Url& url) {
  const std::string escaped = sitesrv::http::escapedPath(url);
  for (char c : escaped) {
    if (!isAllowedEscapedPathByte(static_cast<unsigned char>(c))) std::abort();
  }
  sitesrv::Result<std::string> decoded = sitesrv::http::unescape(escaped);
  if (!decoded || *decoded != url.path) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  sitesrv::Result<sitesrv::http::Url> url = sitesrv::http::parseRequestTarget(input);
  if (url) checkEscapedPath(*url);
  checkEscapedPath(sitesrv::http::authorityUrl(input));
  sitesrv::Result<std::string> back = sitesrv::http::unescape(sitesrv::http::escapePath(input));
  if (!back || *back != input) std::abort();
  return 0;
}
