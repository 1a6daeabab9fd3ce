/*
 * Drives fetch_custom_source against a scripted local HTTP server and pins which replies come back
 * as JSON and which as one fixed error message. Small helpers build the source declaration and the
 * reply, and outcome() folds success and failure into one string so that a single table can
 * compare both. Later tests read the server's request log to see which headers left the client,
 * above all where the stored secret goes. Routes must be set before the fetch that uses them, and
 * the log is read after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/write.hpp"
#include "screens/fetch.hpp"
#include "support/http_test_server.hpp"

using namespace bv;
using namespace bv::screens;
using bv::test::HttpTestServer;
using bv::test::ScriptedReply;

namespace {

// The headers given here are the ones a package declares. A stored secret is not part of the
// declaration; it reaches the fetch as a separate argument.
DataSourceDecl source(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  DataSourceDecl d;
  d.name = "feed";
  d.kind = DataSourceKind::http;
  d.url = std::move(url);
  d.headers = std::move(headers);
  d.intervalSecs = 60;
  return d;
}

// An empty content_type leaves the header out altogether instead of sending it with an empty
// value.
ScriptedReply reply(int status, std::string content_type, std::string body) {
  ScriptedReply r;
  r.status = status;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// Without Content-Length: the body ends when the connection closes.
ScriptedReply streamed(ScriptedReply r) {
  r.mode = ScriptedReply::Mode::NoLength;
  return r;
}

// Prefixing failures with "error: " keeps them apart from a JSON reply, so one expected string per
// case covers both outcomes.
std::string outcome(const Result<json::Json>& r) { return r ? json::write(*r) : "error: " + r.error().message; }

TEST(SourceFetch, ContentTypesAndStatuses) {
  HttpTestServer srv;
  struct Case {
    ScriptedReply reply;
    std::string expected;
  };
  // The limit is 262144 bytes (256 * 1024): 262145 spaces are too many, while "[" plus 262142
  // spaces plus "]" is exactly 262144 and parses to []. Status is judged first, then content type,
  // then size, then the JSON itself, so a reply with several problems reports just the earliest
  // one.
  const std::vector<Case> cases = {
      {reply(200, "application/json", R"({"a":1})"), R"({"a":1})"},
      {reply(200, "Application/JSON; charset=utf-8", "42"), "42"},
      {reply(200, "application/problem+json", "\"text\""), "\"text\""},
      {reply(200, " application/json ", "[1.0]"), "[1.0]"},
      {reply(200, "text/json", "{}"), "error: 响应不是 application/json"},
      {reply(200, "", "{}"), "error: 响应不是 application/json"},
      {reply(200, "text/html", "<html></html>"), "error: 响应不是 application/json"},
      {reply(200, "application/json", "<html>"), "error: 响应不是有效的 JSON"},
      {reply(200, "application/json", ""), "error: 响应不是有效的 JSON"},
      {reply(404, "text/html", "<h1>nope</h1>"), "error: HTTP 404"},
      {reply(500, "application/json", "{}"), "error: HTTP 500"},
      // A failure status is reported, its large body never read.
      {reply(500, "text/plain", std::string(300000, 'x')), "error: HTTP 500"},
      {reply(200, "application/json", std::string(262145, ' ')), "error: 响应超过 256 KB"},
      {reply(200, "application/json", "[" + std::string(262142, ' ') + "]"), "[]"},
      // The content type is judged before the size, declared or streamed.
      {reply(200, "text/html", std::string(300000, 'x')), "error: 响应不是 application/json"},
      {streamed(reply(200, "text/html", std::string(300000, 'x'))), "error: 响应不是 application/json"},
      {streamed(reply(200, "application/json", std::string(300000, ' '))), "error: 响应超过 256 KB"},
  };
  HttpClient client(general_http_config());
  // Each case gets a path of its own, /c0, /c1 and so on, so no reply replaces another; the index
  // is printed on failure to find the row.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string path = "/c" + std::to_string(i);
    srv.route(path, cases[i].reply);
    EXPECT_EQ(outcome(fetch_custom_source(client, source(srv.url(path)), std::nullopt)), cases[i].expected) << i;
  }
  // Two bytes outside ASCII directly after "json" must make the type fail to match, not be dropped
  // or ignored.
  ScriptedReply nonascii = reply(200, "application/json\xc3\xa9", "{}");
  srv.route("/nonascii", nonascii);
  EXPECT_EQ(outcome(fetch_custom_source(client, source(srv.url("/nonascii")), std::nullopt)),
            "error: 响应不是 application/json");
}

TEST(SourceFetch, HeadersAndSecret) {
  HttpTestServer srv;
  srv.route("/data", reply(200, "application/json", "{}"));
  HttpClient client(general_http_config());

  // The odd letter case shows that header names are matched without regard to case: "accept" is
  // sent on, while "AUTHORIZATION" from the package is left out.
  auto declared =
      source(srv.url("/data"), {{"accept", "application/vnd+json"}, {"AUTHORIZATION", "Bearer in-package"}});
  ASSERT_TRUE(fetch_custom_source(client, declared, std::nullopt));
  ASSERT_TRUE(fetch_custom_source(client, source(srv.url("/data")), std::string("Bearer stored")));

  // The log is in order of arrival, so seen[0] is the fetch with declared headers and seen[1] the
  // one with the stored secret.
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Accept"), "application/vnd+json");
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[0].header("User-Agent"), "Brimvale/0.2.8");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer stored");
  // No Accept of the fetch's own: only the client's default.
  EXPECT_NE(seen[1].header("Accept"), "application/json");
  // And none from the HTTP library either.
  EXPECT_EQ(seen[1].header("Accept"), std::nullopt);
}

TEST(SourceFetch, SecretStaysWithItsOrigin) {
  HttpTestServer srv;
  srv.route("/there", reply(200, "application/json", "1"));
  // Same port, other host name: another origin.
  srv.redirect("/away", "http://localhost:" + std::to_string(srv.port()) + "/there");
  HttpClient client(general_http_config());
  // One fetch makes two requests, because the client follows the redirect. The secret goes with
  // the first and must be gone from the second.
  auto r = fetch_custom_source(client, source(srv.url("/away")), std::string("Bearer stored"));
  ASSERT_TRUE(r) << r.error().message;
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer stored");
  EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);
}

TEST(SourceFetch, AddressCheckedBeforeEveryFetch) {
  HttpClient client(general_http_config());
  // Plain http to a LAN address is refused by the fetch itself, even though no package validation
  // ran before it.
  auto r = fetch_custom_source(client, source("http://192.168.1.20/x"), std::string("Bearer stored"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "地址不被允许");
}

TEST(SourceFetch, RequestErrors) {
  HttpClient client(general_http_config());
  auto r = fetch_custom_source(client, source("http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/"),
                               std::string("Bearer stored"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "网络请求失败");
  // The whole error chain is searched, not just the top message, since a lower layer could quote
  // the request headers.
  EXPECT_EQ(r.error().chain().find("stored"), std::string::npos);
}

// A missing header, a trailing control byte and a longer subtype such as "jsonp" all fail, so a
// prefix comparison would not do; parameters after ";" and "+json" subtypes pass.
TEST(SourceFetch, JsonContentTypeRule) {
  EXPECT_TRUE(is_json_content_type("application/json"));
  EXPECT_TRUE(is_json_content_type("application/json;\tcharset=utf-8"));
  EXPECT_TRUE(is_json_content_type("application/ld+json"));
  EXPECT_FALSE(is_json_content_type(std::nullopt));
  EXPECT_FALSE(is_json_content_type("text/plain"));
  EXPECT_FALSE(is_json_content_type("application/json\x01"));
  EXPECT_FALSE(is_json_content_type("application/jsonp"));
}

}  // namespace
