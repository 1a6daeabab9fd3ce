// Every fetcher against scripted services on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "json/write.hpp"
#include "support/http_test_server.hpp"
#include "widgets/news.hpp"
#include "widgets/stocks.hpp"
#include "widgets/weather.hpp"

using namespace bv;
using bv::test::HttpTestServer;
using bv::test::ScriptedReply;
using json::Json;
using namespace std::chrono_literals;

namespace {

ScriptedReply body(std::string b, std::string type = "application/json") {
  ScriptedReply r;
  r.body = std::move(b);
  r.headers.emplace_back("Content-Type", std::move(type));
  return r;
}

ScriptedReply status(int s, std::string b = "") {
  ScriptedReply r;
  r.status = s;
  r.body = std::move(b);
  return r;
}

// The body sent in chunked transfer coding.
ScriptedReply chunked(const std::string& b) {
  ScriptedReply r;
  r.mode = ScriptedReply::Mode::NoLength;
  r.headers.emplace_back("Transfer-Encoding", "chunked");
  // The halves go out as separate chunks, so the client has to join them. The cut falls on bytes,
  // not characters. b needs at least two bytes: with one, the first half is empty and its
  // zero-size chunk would end the body early.
  std::string half = b.substr(0, b.size() / 2), rest = b.substr(b.size() / 2);
  auto chunk = [](const std::string& c) {
    char len[16];
    std::snprintf(len, sizeof len, "%zx", c.size());
    return std::string(len) + "\r\n" + c + "\r\n";
  };
  r.body = chunk(half) + chunk(rest) + "0\r\n\r\n";
  return r;
}

ScriptedReply stall() {
  ScriptedReply r;
  r.mode = ScriptedReply::Mode::Stall;
  return r;
}

// The general client's settings with a short time-out, so a stall costs
// little; the time-out text is the same.
HttpClient quick_client() {
  auto config = general_http_config();
  config.total_timeout = 300ms;
  return HttpClient(config);
}

std::string quote(const std::string& code, const std::string& name, const std::string& price) {
  std::string v = "1~" + name + "~" + code.substr(2) + "~" + price + "~" + price;
  // Counting from 0 between the ~ signs, the opening part fills fields 0 to 4 and this loop 5 to
  // 30, so 1.5 lands in field 31 and 0.2 in field 32. Changing the loop bounds would move those
  // two.
  for (int k = 5; k < 31; ++k) v += "~0";
  v += "~1.5~0.2~";
  return "v_" + code + "=\"" + v + "\";\n";
}

TEST(StockFetchHttp, RequestAndBodies) {
  HttpTestServer srv;
  const HttpClient client(general_http_config());
  // 上证指数 in GBK.
  srv.route("/q=sh000001,usNVDA", chunked(quote("sh000001", "\xC9\xCF\xD6\xA4\xD6\xB8\xCA\xFD", "3000")));
  // The reply has a line for sh000001 alone, so usNVDA is named as an invalid code in reason while
  // the quotes still count as fresh.
  std::vector<std::string> codes{"sh000001", "usNVDA"};
  auto got = fetch_stock_body(client, srv.origin(), codes, true);
  ASSERT_TRUE(got) << got.error().message;
  StockCache cache;
  merge_stock_attempt(cache, codes, got, 1'741'140'000'000);
  auto j = stock_quotes_json(cache, codes);
  EXPECT_EQ(j["quotes"][0]["name"], "上证指数");
  EXPECT_EQ(j["reason"], "代码无效：usNVDA");
  EXPECT_EQ(j["stale"], false);
  ASSERT_EQ(srv.requests().size(), 1u);
  const auto all = srv.requests();
  const auto& seen = all[0];
  EXPECT_EQ(seen.target, "/q=sh000001,usNVDA");
  EXPECT_EQ(seen.header("User-Agent"), "Brimvale/0.2.8");
  EXPECT_FALSE(seen.header("Accept").has_value() && *seen.header("Accept") != "*/*");
}

TEST(StockFetchHttp, Failures) {
  HttpTestServer srv;
  const HttpClient client(general_http_config());
  const HttpClient quick = quick_client();
  srv.route("/q=sh1", status(500, "down"));
  // The limit is 256 * 1024 = 262144 bytes, so this body is one byte too long, while the sh3 body
  // sits exactly at the limit and has to pass.
  srv.route("/q=sh2", body(std::string(262'145, 'x'), "text/plain"));
  srv.route("/q=sh3", body(std::string(262'144, ' '), "text/plain"));
  ScriptedReply declared;
  declared.mode = ScriptedReply::Mode::ShortBody;
  // Two bytes of body against a declared 300000: the size error shows that the announced length is
  // enough to refuse a reply.
  declared.declared_length = 300'000;
  declared.body = "v_";
  srv.route("/q=sh4", declared);
  srv.route("/q=sh5", stall());
  // A redirect to itself: the client stops following at some point and reports the 302 as an
  // ordinary status error.
  srv.redirect("/q=sh6", "/q=sh6");
  srv.redirect("/q=sh7", "file:///etc/passwd");
  struct Case {
    const char* code;
    std::string want;
    const HttpClient* with;
  } cases[] = {
      {"sh1", "HTTP 500", &client}, {"sh2", "响应超过 256 KB", &client}, {"sh4", "响应超过 256 KB", &client},
      {"sh5", "请求超时", &quick},  {"sh6", "HTTP 302", &client},        {"sh7", "重定向到不允许的地址", &client},
  };
  for (const auto& c : cases) {
    auto r = fetch_stock_body(*c.with, srv.origin(), {c.code}, true);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().message, c.want) << c.code;
  }
  // The body is nothing but spaces and still succeeds, because fetch_stock_body does not judge
  // whether the content holds any quotes.
  auto exact = fetch_stock_body(client, srv.origin(), {"sh3"}, true);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 262'144u);
  auto refused =
      fetch_stock_body(client, "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()), {"sh1"}, true);
  EXPECT_EQ(refused.error().message, "网络请求失败");
}

TEST(StockFetchHttp, OfflineAndEmptySendNothing) {
  HttpTestServer srv;
  const HttpClient client(general_http_config());
  EXPECT_EQ(fetch_stock_body(client, srv.origin(), {"sh000001"}, false).error().message, "离线模式：未启用联网抓取");
  // An empty code list is a success with an empty body, not an error, and like the offline call it
  // must not reach the server.
  auto empty = fetch_stock_body(client, srv.origin(), {}, true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_TRUE(srv.requests().empty());
}

// There is no hourly block and just three current values, so parsing has to cope with the other
// requested fields being absent.
const char* kForecast = R"({"current":{"temperature_2m":20.04,"weather_code":3,"is_day":1},
  "daily":{"time":["2025-03-03"],"temperature_2m_max":[22],"temperature_2m_min":[11],"weather_code":[3],
  "sunrise":["2025-03-03T06:31"],"sunset":["2025-03-03T18:02"]}})";

TEST(WeatherFetchHttp, Forecast) {
  HttpTestServer srv;
  const HttpClient client(general_http_config());
  // The extra 900 ms show that observedAt is cut to whole seconds: 1'700'000'000'900 becomes
  // 1'700'000'000, where rounding would give one more.
  ManualClock clock(1'700'000'000'900);
  srv.route("/v1/forecast", body(kForecast));
  City c{"上海", "上海市", "中国", 31.2304, 121.0, "Asia/Shanghai"};
  auto r = fetch_forecast(client, srv.origin(), c, true, clock);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["tempC"], 20.0);
  EXPECT_EQ((*r)["textZh"], "阴");
  EXPECT_EQ((*r)["observedAt"], 1'700'000'000);
  const auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target,
            "/v1/forecast?latitude=31.2304&longitude=121"
            "&current=temperature_2m,apparent_temperature,relative_humidity_2m,weather_code,wind_speed_10m,is_day"
            "&hourly=temperature_2m,precipitation_probability"
            "&daily=temperature_2m_max,temperature_2m_min,weather_code,sunrise,sunset"
            "&forecast_hours=12&forecast_days=3&timezone=auto");
  EXPECT_EQ(fetch_forecast(client, srv.origin(), c, false, clock).error().message, "离线模式：未启用联网抓取");
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(WeatherFetchHttp, ForecastAndQuotesSendNoAccept) {
  HttpTestServer srv;
  const HttpClient client(general_http_config());
  ManualClock clock(1'700'000'000'900);
  srv.route("/v1/forecast", body(kForecast));
  srv.route("/q=sh000001", body("v_sh000001=\"\";", "text/plain"));
  City c{"上海", "上海市", "中国", 31.2304, 121.0, "Asia/Shanghai"};
  ASSERT_TRUE(fetch_forecast(client, srv.origin(), c, true, clock));
  ASSERT_TRUE(fetch_stock_body(client, srv.origin(), {"sh000001"}, true));
  const auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("Accept"), std::nullopt) << r.target;
    EXPECT_EQ(r.header("User-Agent"), "Brimvale/0.2.8") << r.target;
  }
}

TEST(WeatherFetchHttp, Failures) {
  // The failures come in layers: status, size, valid JSON to the last byte, a current object, then
  // a temperature inside it. So an object followed by a stray x fails as JSON, while an empty
  // current object gets as far as the temperature check.
  struct Case {
    const char* what;
    ScriptedReply reply;
    std::string want;
  } cases[] = {
      {"server error", status(500), "HTTP 500"},
      {"too big", body(std::string(300'000, ' ')), "响应超过 256 KB"},
      {"html page", body("<html>oops</html>", "text/html"), "响应不是有效的 JSON"},
      {"trailing text", body("{} x"), "响应不是有效的 JSON"},
      {"truncated", body(R"({"current":{"temperature_2m":)"), "响应不是有效的 JSON"},
      {"no temperature", body(R"({"current":{}})"), "天气数据缺少温度"},
      {"chunked but no current", chunked(R"({"hourly":{}})"), "天气数据缺少 current"},
  };
  for (const auto& c : cases) {
    HttpTestServer srv;
    srv.route("/v1/forecast", c.reply);
    const HttpClient client(general_http_config());
    auto r = fetch_forecast(client, srv.origin(), City{"x", {}, {}, 1, 2, "auto"}, true, SystemClock::instance());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.want) << c.what;
  }
}

TEST(WeatherFetchHttp, CitySearch) {
  HttpTestServer srv;
  const HttpClient client(general_http_config());
  // The second result has a name but no coordinates and is dropped. The first has no timezone, so
  // it gets auto.
  srv.route(
      "/v1/search",
      body(R"({"results":[{"name":"New York","latitude":40.71,"longitude":-74.01,"country":"美国"},{"name":"x"}]})"));
  auto r = search_cities(client, srv.origin(), "  New York ", true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].timezone, "auto");
  EXPECT_EQ(srv.requests().at(0).target, "/v1/search?name=New%20York&count=8&language=zh");

  EXPECT_EQ(search_cities(client, srv.origin(), "   ", true).error().status, 400);
  EXPECT_EQ(search_cities(client, srv.origin(), std::string(65, 'a'), true).error().message,
            "请输入 1~64 个字符的城市名");
  auto offline = search_cities(client, srv.origin(), "Paris", false);
  EXPECT_EQ(offline.error().status, 503);
  EXPECT_EQ(offline.error().message, "离线模式：未启用联网抓取");
  // Still the one request from the first search: the blank, overlong and offline searches fail
  // before anything is sent.
  EXPECT_EQ(srv.requests().size(), 1u);

  HttpTestServer slow;
  slow.route("/v1/search", stall());
  auto timed_out = search_cities(quick_client(), slow.origin(), "Paris", true);
  EXPECT_EQ(timed_out.error().status, 502);
  EXPECT_EQ(timed_out.error().message, "城市搜索失败：请求超时");
  // A reply without a results key means no matches, not a failure.
  HttpTestServer none;
  none.route("/v1/search", body(R"({"generationtime_ms":1})"));
  EXPECT_TRUE(search_cities(client, none.origin(), "Nowhere", true)->empty());
}

// One server plays all three services, and their paths keep them apart. network_fetch_enabled
// keeps its default, which the online tests need to be on.
WidgetEndpoints endpoints_at(const HttpTestServer& srv) {
  WidgetEndpoints ep;
  ep.news_hn_api = ep.news_v2ex_api = ep.news_aihot_api = srv.origin();
  return ep;
}

TEST(NewsFetchHttp, SourcesAndFeeds) {
  HttpTestServer srv;
  const HttpClient client(general_http_config());
  srv.route("/api/v1/search", body(R"({"hits":[{"title":"HN one","objectID":"1","points":3},{"title":"Shared"}]})"));
  srv.route("/api/topics/hot.json", status(503));
  srv.route("/api/v1/hot-topics", body(R"({"items":[{"title":"shared"},{"title":"AI two","id":"a2"}]})"));
  srv.route("/api/v1/items", body("not json"));
  // The feed starts with a byte order mark and spaces, and the entity inside its CDATA title must
  // still be decoded.
  srv.route("/feed.xml", body("\xEF\xBB\xBF  <rss><item><title><![CDATA[Feed &amp; one]]></title>"
                              "<link>https://f.example/1</link></item></rss>",
                              "application/rss+xml"));
  srv.route("/empty.xml", body("<rss></rss>", "application/rss+xml"));
  NewsConfig config;
  // reddit is not a source the fetcher handles: it leads to neither a request nor an entry in the
  // error text.
  config.sources = {"hn", "v2ex", "aihot", "aihot_selected", "reddit"};
  // Padding around the name and address is trimmed, and the key is the name in lower case without
  // its space, custom-technews. Plain HTTP is accepted for this loopback address, while the
  // example.com feed is refused as an invalid address and not requested.
  config.customFeeds = {{" Tech News ", " " + srv.url("/feed.xml") + " "},
                        {"Blank", srv.url("/empty.xml")},
                        {"Far", "http://example.com/feed"}};
  auto out = fetch_news_sources(client, endpoints_at(srv), config);
  // Some sources delivered items, so the fetch counts as a success and the failures go into text,
  // built-in sources first and custom feeds after.
  ASSERT_TRUE(out.success);
  std::vector<std::string> titles;
  for (const auto& i : out.items) titles.push_back(i.title);
  // Items are taken one per source in rounds. The first round gives HN one, shared and Feed & one;
  // the second meets Shared, a duplicate once case is ignored, drops it and takes AI two. That is
  // why the lower-case spelling survives.
  EXPECT_EQ(titles, (std::vector<std::string>{"HN one", "shared", "Feed & one", "AI two"}));
  EXPECT_EQ(out.items[2].sourceKey, "custom-technews");
  EXPECT_EQ(out.items[2].source, "Tech News");
  EXPECT_EQ(out.text,
            "部分源异常：v2ex: HTTP 503；aihot_selected: 响应不是有效的 JSON；Blank 无可解析条目；Far: 地址无效");

  const auto seen = srv.requests();
  std::vector<std::string> targets;
  for (const auto& r : seen) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/search?tags=front_page&hitsPerPage=15", "/api/topics/hot.json",
                                               "/api/v1/hot-topics", "/api/v1/items?mode=selected&window=7d&limit=15",
                                               "/feed.xml", "/empty.xml"}));
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[4].header("Accept"),
            "application/rss+xml, application/atom+xml, application/xml, application/json, text/xml");
}

TEST(NewsFetchHttp, TotalFailureAndOffline) {
  HttpTestServer srv;
  const HttpClient quick = quick_client();
  srv.route("/api/v1/search", stall());
  NewsConfig config;
  config.sources = {"hn"};
  auto out = fetch_news_sources(quick, endpoints_at(srv), config);
  EXPECT_FALSE(out.success);
  // With no items at all, text is the bare error, without the prefix used for partial failures.
  EXPECT_EQ(out.text, "hn: 请求超时");

  WidgetEndpoints offline = endpoints_at(srv);
  offline.network_fetch_enabled = false;
  auto none = fetch_news_sources(quick, offline, config);
  EXPECT_EQ(none.text, "离线模式：未启用联网抓取");
  // The one request is the stalled one, so the offline call sent nothing.
  EXPECT_EQ(srv.requests().size(), 1u);
  config.sources.clear();
  EXPECT_EQ(fetch_news_sources(quick, endpoints_at(srv), config).text, "暂无热点新闻");
}

}  // namespace
