/*
 * Checks that HTML escaping replaces five special characters, passes other bytes through, and
 * appends without touching what the string already holds.
 */
#include "http/escape.h"

#include <gtest/gtest.h>

namespace sitesrv::http {
namespace {

TEST(HtmlEscape, ReplacesTheFiveSpecialCharacters) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"/static/", "/static/"},
      {"/static/?a=1&b=2", "/static/?a=1&amp;b=2"},
      {"<a href=\"x\">'y'</a>", "&lt;a href=&#34;x&#34;&gt;&#39;y&#39;&lt;/a&gt;"},
      {"&&", "&amp;&amp;"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
      {"\xC3\xA9\x01", "\xC3\xA9\x01"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(htmlEscape(c.in), c.out) << c.in;
}

TEST(HtmlEscape, AppendsToExistingTextAndKeepsNulBytes) {
  std::string out = "<a href=\"";
  // The explicit lengths carry the NUL: 9 bytes of prefix, x, NUL and the 4 of &lt; make 15.
  appendHtmlEscaped(out, std::string_view("x\0<", 3));
  EXPECT_EQ(out, std::string("<a href=\"x\0&lt;", 15));
}

}  // namespace
}  // namespace sitesrv::http
