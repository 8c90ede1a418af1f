/*
 * Checks URL parsing, escaping and query values against exact expected text. Parse runs over a
 * table in which a row gives either the expected parts or the expected error, and a few direct
 * checks then cover rebuilding the text and splitting host from port. The second test compares the
 * escapers on reserved characters, then follows pairs through Values and ParseQuery.
 */
#include "neturl/neturl.h"

#include <gtest/gtest.h>

namespace neturl {
namespace {

TEST(Parse, Parts) {
  struct Case {
    std::string in, scheme, host, path, query, err;
  };
  std::vector<Case> cases = {
      {"https://auth.example.com", "https", "auth.example.com", "", "", ""},
      {"HTTPS://h:1/a%2Fb?x=1#f", "https", "h:1", "/a/b", "x=1", ""},
      {"/just/a/path", "", "", "/just/a/path", "", ""},
      {"http://[::1]:80/", "http", "[::1]:80", "/", "", ""},
      {"::", "", "", "", "", "parse \"::\": missing protocol scheme"},
      {"http://h/%zz", "", "", "", "", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h\x01", "", "", "", "", "parse \"http://h\\x01\": net/url: invalid control character in URL"},
      {"http://[::1", "", "", "", "", "parse \"http://[::1\": missing ']' in host"},
      // The text is quoted without a password or token in its userinfo.
      {"https://u:p@host/%zz", "", "", "", "", "parse \"https://[redacted]@host/%zz\": invalid URL escape \"%zz\""},
      {"https://tok@h:x/", "", "", "", "", "parse \"https://[redacted]@h:x/\": invalid port \":x\" after host"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    // A row with err set expects failure and leaves its other fields empty, so the part checks
    // below are skipped.
    if (!c.err.empty()) {
      ASSERT_FALSE(u.ok()) << c.in;
      EXPECT_EQ(u.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(u.ok()) << c.in << " " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
  }
  // The unescaped path reads /a/b here, so only raw_path can bring back the %2F.
  EXPECT_EQ(Parse("https://h:1/a%2Fb?x=1")->String(), "https://h:1/a%2Fb?x=1");
  EXPECT_EQ(Parse("http://[::1]:80/")->Hostname(), "::1");
  EXPECT_EQ(Parse("http://h:8080")->Port(), "8080");
  EXPECT_FALSE(ParseRequestURI("relative/path").ok());
}

TEST(Escape, Table) {
  std::string pem = "-----BEGIN X-----\nab+/c=\n-----END X-----\n";
  EXPECT_EQ(QueryEscape("a b+/=\n"), "a+b%2B%2F%3D%0A");
  // A plus in the text must leave as %2B, since a bare plus reads back as a blank.
  EXPECT_EQ(*QueryUnescape(QueryEscape(pem)), pem);
  EXPECT_EQ(PathEscape("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  EXPECT_EQ(EscapeRFC3986("a b+~"), "a%20b%2B~");
  EXPECT_EQ(UserinfoEscape("u:p@h/x!$~é"), "u%3Ap%40h%2Fx!$~%C3%A9");
  Values v;
  v.Add("b", "2");
  v.Add("a", "x y");
  v.Add("b", "1");
  // Keys are sorted, but b keeps 2 before 1, the order of the Add calls.
  EXPECT_EQ(v.Encode(), "a=x+y&b=2&b=1");
  base::Error err;
  auto p = ParseQuery("a=1&b=%zz&c=x+y", &err);
  EXPECT_TRUE(err);
  EXPECT_EQ(p.Get("c"), "x y");
  base::Error semi;
  // The semicolon spoils the whole piece up to the ampersand, so a is dropped and c survives.
  auto q = ParseQuery("a=1;b=2&c=3", &semi);
  ASSERT_TRUE(semi);
  EXPECT_EQ(semi.Message(), "invalid semicolon separator in query");
  EXPECT_FALSE(q.Has("a"));
  EXPECT_EQ(q.Get("c"), "3");
}

}  // namespace
}  // namespace neturl
