#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/url_check.hpp"

using namespace bv;

namespace {

struct UrlCase {
  std::string url;
  bool allowed;
};

TEST(UrlCheck, CaseTable) {
  const std::string nul_inside("https://example.com/a\0b", 23);
  const std::vector<UrlCase> cases = {
      // Encrypted HTTP to any host.
      {"https://example.com/", true},
      {"https://example.com", true},
      {"https://sub.example.com/feed.xml?x=1&y=2#frag", true},
      {"https://8.8.8.8/", true},
      {"https://example.com:443/", true},
      {"https://[::1]:443/", true},
      {"https://[2001:db8::1]/x", true},
      // Plain HTTP only to the local machine.
      {"http://127.0.0.1", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:8080/api/data", true},
      {"http://localhost", true},
      {"http://localhost:3000/path", true},
      {"http://LocalHost/", true},
      {"http://LOCALHOST:8080/x?y", true},
      {"http://127.0.0.2/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://127.000.000.001/", false},
      {"http://2130706433/", false},
      {"http://[::1]/", false},
      {"http://[::1]:8080/", false},
      {"http://example.com/", false},
      {"http://192.0.2.1/", false},
      // Schemes are matched case-sensitively; nothing but http and https.
      {"HTTPS://example.com/", false},
      {"Https://example.com/", false},
      {"HTTP://localhost/", false},
      {"ftp://example.com/", false},
      {"file:///etc/passwd", false},
      {"ws://localhost/", false},
      {"//example.com/", false},
      {"example.com", false},
      {"", false},
      // Empty authority or empty host.
      {"https://", false},
      {"http://", false},
      {"https:///path", false},
      {"https://?q", false},
      {"https://#f", false},
      {"https://:443/", false},
      {"http://:8080", false},
      // Credentials in the authority; an '@' elsewhere is fine.
      {"https://user:pass@example.com/", false},
      {"https://user@example.com", false},
      {"http://x@localhost/", false},
      {"https://example.com\\@evil.example/", false},
      {"https://example.com/a@b", true},
      {"https://example.com/?mail=a@b", true},
      {"https://example.com/#a@b", true},
      // Port: one to five digits, value not examined.
      {"https://example.com:99999/", true},
      {"https://example.com:0/", true},
      {"https://example.com:123456/", false},
      {"https://example.com:/", false},
      {"https://example.com:", false},
      {"https://example.com:8a/", false},
      {"https://example.com:+80/", false},
      {"https://example.com::443/", false},
      {"https://[::1]x/", false},
      {"https://[::1]:/", false},
      {"https://[::1]:1234567/", false},
      // Bracketed hosts are taken unchanged once closed.
      {"https://[::1", false},
      {"https://[::1/x]", false},
      {"https://[not-examined]/", true},
      // Host bytes: ASCII letters, digits, '-', '.', '_' only.
      {"https://ex_am-ple.co.uk/", true},
      {"https://bücher.example/", false},
      {"https://例子.测试/", false},
      {"https://exa%41mple.com/", false},
      {"https://exa!mple.com/", false},
      // The host ends at '/', '?' or '#'.
      {"https://example.com?x=1", true},
      {"https://example.com#top", true},
      {"http://localhost?x=1", true},
      {"http://localhost#top", true},
      {"http://localhost?@evil", true},
      // White space and control characters anywhere, path and query included.
      {"https://exa mple.com/", false},
      {"https://example.com/a b", false},
      {"https://example.com/?q=a\nb", false},
      {"https://example.com/?q=a\r", false},
      {"https://example.com/\t", false},
      {"https://example.com/\v", false},
      {"https://example.com/\f", false},
      {"https://example.com/?q=\u00A0", false},
      {"https://example.com/\u0085", false},
      {"https://example.com/\u1680", false},
      {"https://example.com/\u2000", false},
      {"https://example.com/\u200A", false},
      {"https://example.com/\u2028", false},
      {"https://example.com/\u2029", false},
      {"https://example.com/\u202F", false},
      {"https://example.com/\u205F", false},
      {"https://example.com/?q=\u3000", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\u0080", false},
      {"https://example.com/\u009F", false},
      {"https://example.com/\x01", false},
      {nul_inside, false},
      // Other non-ASCII text in the path or query is not examined.
      {"https://example.com/\u200B", true},
      {"https://example.com/天气?城市=北京", true},
      {"https://example.com/\u00A1", true},
      // Malformed UTF-8 is not text, so not a valid address.
      {"https://example.com/\xff", false},
      {"https://example.com/\xc3", false},
      {"https://example.com/\xc0\xaf", false},
      {"https://example.com/\xed\xa0\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_is_allowed(c.url), c.allowed) << c.url;
}

TEST(UrlCheck, LengthLimitIs2048Bytes) {
  std::string base = "https://example.com/";
  std::string exact = base + std::string(2048 - base.size(), 'a');
  ASSERT_EQ(exact.size(), 2048u);
  EXPECT_TRUE(url_is_allowed(exact));
  EXPECT_FALSE(url_is_allowed(exact + "a"));
  std::string local = "http://localhost/" + std::string(2049 - 17, 'a');
  ASSERT_EQ(local.size(), 2049u);
  EXPECT_FALSE(url_is_allowed(local));
}

TEST(UrlParseHost, ReportsSchemeAndHostSlice) {
  std::string text = "https://[::1]:443/x";
  auto r = parse_http_url_host(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scheme, UrlScheme::Https);
  EXPECT_EQ(r->host, "[::1]");
  EXPECT_EQ(r->host.data(), text.data() + 8);  // a slice, not a copy

  auto plain = parse_http_url_host("http://LocalHost:8080/a?b#c");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scheme, UrlScheme::Http);
  EXPECT_EQ(plain->host, "LocalHost");

  auto query = parse_http_url_host("https://example.com?x=/y");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->host, "example.com");
  auto frag = parse_http_url_host("https://example.com#/y");
  ASSERT_TRUE(frag);
  EXPECT_EQ(frag->host, "example.com");

  // Parses, but plain HTTP to another host is not allowed.
  auto other = parse_http_url_host("http://127.0.0.2:80/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->host, "127.0.0.2");
  EXPECT_FALSE(parse_http_url_host("https://user@example.com/"));
}

TEST(UrlRedirectPolicy, CountsVisitedAddressesAndChecksTarget) {
  std::vector<std::string> visited{"https://a.example/"};
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(redirect_policy(4, visited, "https://b.example/"), RedirectAction::Follow) << i;
    visited.push_back("https://b.example/" + std::to_string(i));
  }
  EXPECT_EQ(visited.size(), 5u);
  EXPECT_EQ(redirect_policy(4, visited, "https://b.example/"), RedirectAction::Stop);
  EXPECT_EQ(redirect_policy(7, visited, "https://b.example/"), RedirectAction::Follow);

  std::vector<std::string> one{"https://a.example/"};
  EXPECT_EQ(redirect_policy(4, one, "http://b.example/"), RedirectAction::Stop);
  EXPECT_EQ(redirect_policy(7, one, "http://127.0.0.1:8080/x"), RedirectAction::Follow);
  EXPECT_EQ(redirect_policy(7, one, "http://127.0.0.2/"), RedirectAction::Stop);
}

}  // namespace
