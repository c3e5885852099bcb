/*
 * Checks which status codes have a reason phrase and which may carry a body. A table compares 25
 * phrases word for word, and a sweep then counts the codes that have one, so a phrase added or
 * dropped outside the table still shows. The body test is separate, since that rule also covers
 * codes without a phrase.
 */
#include "http/status.h"

#include <gtest/gtest.h>

namespace sitesrv::http {
namespace {

TEST(ReasonPhrase, GivesTheTextOfEveryKnownCode) {
  struct Case {
    int code;
    std::string_view phrase;
  } cases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {103, "Early Hints"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {206, "Partial Content"},
      {226, "IM Used"},
      {301, "Moved Permanently"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Entity"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reasonPhrase(c.code), c.phrase) << c.code;
}

TEST(ReasonPhrase, CountsSixtyTwoCodesWithAPhrase) {
  int withPhrase = 0;
  // The sweep runs from -1000 to 1999, so a lookup that answers for negative or four-digit codes
  // would raise the count too.
  for (int code = -1000; code < 2000; ++code)
    withPhrase += reasonPhrase(code).empty() ? 0 : 1;
  EXPECT_EQ(withPhrase, 62);
}

TEST(ReasonPhrase, IsEmptyForCodesWithoutOne) {
  for (int code : {0,   99,  104, 199, 209, 299, 306, 309, 419,  420, 427,
                   430, 432, 450, 509, 512, 599, 600, 999, 1000, -404}) {
    EXPECT_EQ(reasonPhrase(code), "") << code;
  }
}

TEST(StatusAllowsBody, IsFalseForInformationalNoContentAndNotModified) {
  // 150 and 199 stand for the whole 1xx range, while 204 and 304 are single exceptions: their
  // neighbours 205, 303 and 305 allow a body.
  for (int code : {100, 101, 150, 199, 204, 304})
    EXPECT_FALSE(statusAllowsBody(code)) << code;
  for (int code : {200, 201, 205, 206, 299, 301, 303, 305, 400, 404, 500, 999}) {
    EXPECT_TRUE(statusAllowsBody(code)) << code;
  }
}

}  // namespace
}  // namespace sitesrv::http
