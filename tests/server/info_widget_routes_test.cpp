// The weather, stocks and news routes over real HTTP, with their outside
// services faked on 127.0.0.1: replies, refusals, cache freshness, what is
// published, the offline switch and failed saves.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "json/write.hpp"
#include "server/tasks/widget_refreshers.hpp"
#include "support/events.hpp"
#include "support/http_test_server.hpp"
#include "support/live_server.hpp"

using namespace bv;
using bv::test::HttpTestServer;
using bv::test::ScriptedReply;
using bv::test::Server;
using json::Json;

namespace {

constexpr std::int64_t kNow = 1'741'140'000'000;  // 2025-03-05 02:00 UTC, a Wednesday: Shanghai is trading

// A body that does not parse is recorded as a failure and printed, but the test goes on with
// whatever value the parser left.
Json body_json(const Response& r) {
  auto p = json::parse(r.body, json::DupKeys::Keep);
  EXPECT_TRUE(p.ok()) << r.body;
  return p.value;
}

// The fallback makes a reply without a message show up as a plain text mismatch.
std::string message_of(const Response& r) { return body_json(r).value("message", std::string("<none>")); }

ScriptedReply reply(std::string body) {
  ScriptedReply r;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// Builds one line of the quote service's reply, with fields joined by `~`. Counting from 0, the
// name is field 1 and the price fills fields 3 and 4. The loop adds fields 5 to 30 as zeros, so
// that 1.5 lands in field 31 and 0.2 in field 32. The name goes in byte for byte, which lets a
// caller pass text that is not UTF-8.
std::string quote(const std::string& code, const std::string& name, const std::string& price) {
  std::string v = "1~" + name + "~0~" + price + "~" + price;
  for (int k = 5; k < 31; ++k) v += "~0";
  return "v_" + code + "=\"" + v + "~1.5~0.2\";\n";
}

// 18.25 sits halfway between two tenths on purpose: the weather test expects it rounded up to
// 18.3.
const char* kForecast = R"({"current":{"temperature_2m":18.25,"weather_code":2,"is_day":1},"hourly":{"time":[]}})";

// A server on a manual clock whose outside services are one fake, and whose
// layout shows a package with a weather, a stocks and a news source.
class InfoWidgets : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the receiver goes first, then the server, and only
  // then the clock and the fake service that the server was set up with.
  HttpTestServer upstream;
  ManualClock clock{kNow};
  // Read only while start() configures a server. A test that changes it must call start() again
  // for it to have an effect.
  bool online = true;
  std::unique_ptr<Server> s;
  std::optional<BroadcastReceiver<ServerMessage>> rx;

  // Builds the server, then gives it a layout that needs all three feeds. A second call builds the
  // new server before the old one is destroyed, and replaces the receiver at the end. A failed
  // ASSERT in here leaves only this function, not the test that called it.
  void start() {
    s = std::make_unique<Server>(
        nullptr, true,
        [this](ServerStartConfig& c) {
          // Every service gets the same origin, so the request path alone tells which one was
          // called.
          c.widgets.weather_forecast = c.widgets.weather_geocoding = c.widgets.stock_quote = upstream.origin();
          c.widgets.news_hn_api = c.widgets.news_v2ex_api = c.widgets.news_aihot_api = upstream.origin();
          c.widgets.network_fetch_enabled = online;
        },
        clock);
    ScreenPackage pack;
    pack.id = "desk";
    // The ids `w`, `s` and `n` come back as the suffix in published(), for example
    // `custom.data:w`.
    pack.sources = {{"w", DataSourceKind::weather}, {"s", DataSourceKind::stocks}, {"n", DataSourceKind::news}};
    // The package goes straight into the map in memory, while the screen that shows it goes
    // through the store. The two are tied by the id: `customId` must equal `pack.id`, or no feed
    // counts as needed.
    s->app->custom_packs.value.valid.emplace(pack.id, ScreenPack{pack});
    ASSERT_TRUE(s->app->store->mutate_state([](PersistentState& st) {
      Screen sc;
      sc.id = "desk-screen";
      sc.kind = ScreenKind::custom;
      sc.customId = "desk";
      st.screens.push_back(sc);
    }));
    // Subscribed last, so that the lists the tests compare start after the set-up.
    rx.emplace(s->app->events->subscribe());
  }
  void SetUp() override {
    // Only the forecast has a reply by default. Tests that need quotes, news or a city search add
    // their own routes.
    upstream.route("/v1/forecast", reply(kForecast));
    start();
  }

  // Empties the receiver and returns one string for each event in order: the type, plus `:` and
  // the source if the message has one. Since it drains, each call covers only what came after the
  // previous call.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    for (const auto& p : test::drain_events(*rx)) {
      std::string k = p.type;
      if (p.message.contains("source")) k += ":" + p.message["source"].get<std::string>();
      out.push_back(k);
    }
    return out;
  }
  // Counts requests by path without the query string. A target with no `?` is compared whole,
  // because `find` then returns `npos`; that is how the `/q=...` quote paths are matched in full,
  // codes included.
  std::size_t upstream_calls(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : upstream.requests())
      if (r.target.substr(0, r.target.find('?')) == path) ++n;
    return n;
  }
};

TEST_F(InfoWidgets, WeatherIsFetchedOncePerPeriod) {
  Response first = s->call("GET", "/api/weather");
  ASSERT_EQ(first.status, 200);
  Json w = body_json(first);
  EXPECT_EQ(w["city"], "上海");
  EXPECT_EQ(w["tempC"], 18.3);
  EXPECT_EQ(w["textZh"], "多云");
  // The clock counts milliseconds and `observedAt` counts seconds, hence the division.
  EXPECT_EQ(w["observedAt"], kNow / 1000);
  EXPECT_EQ(json::write(w["display"]),
            R"({"style":"classic","windowFrame":"casement","animate":true,"previewCondition":null})");
  // The GET that had to fetch also publishes, once, for the package's weather source.
  EXPECT_EQ(published(), std::vector<std::string>{"custom.data:w"});

  // A reading is fresh for 900 seconds. At 899 the stored body comes back unchanged and the fake
  // still has one request; one second later the same GET fetches again and `observedAt` moves by
  // 900.
  clock.advance(899'000);
  EXPECT_EQ(s->call("GET", "/api/weather").body, first.body);
  EXPECT_EQ(upstream_calls("/v1/forecast"), 1u);
  clock.advance(1'000);
  EXPECT_EQ(body_json(s->call("GET", "/api/weather"))["observedAt"], kNow / 1000 + 900);
  EXPECT_EQ(upstream_calls("/v1/forecast"), 2u);

  // A failure keeps the last good reading, stale, with the reason.
  upstream.route("/v1/forecast", ScriptedReply{500, {}, "down"});
  // The reading must expire first; otherwise the GET would be answered from the cache and never
  // meet the 500.
  clock.advance(900'000);
  Json failed = body_json(s->call("GET", "/api/weather"));
  EXPECT_EQ(failed["tempC"], 18.3);
  EXPECT_EQ(failed["stale"], true);
  EXPECT_EQ(failed["reason"], "HTTP 500");
}

TEST_F(InfoWidgets, WeatherSettings) {
  EXPECT_EQ(
      s->call("GET", "/api/settings/weather").body,
      R"({"name":"上海","admin1":"上海市","country":"中国","latitude":31.22222,"longitude":121.45806,"timezone":"Asia/Shanghai"})");
  // Each body here can be decoded but breaks one rule, which gives 400 with a message. 90.0001 is
  // just past the latitude limit; the accepted city further down uses exactly 90 and -180 to show
  // that the limits themselves are allowed.
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string message;
  } refused[] = {
      {"blank name", R"({"name":"  ","latitude":1,"longitude":2,"timezone":"auto"})", 400, "城市名称无效"},
      {"latitude", R"({"name":"x","latitude":90.0001,"longitude":2,"timezone":"auto"})", 400, "城市经纬度无效"},
      {"empty zone", R"({"name":"x","latitude":1,"longitude":2,"timezone":""})", 400, "城市时区无效"},
  };
  for (const auto& c : refused) {
    Response r = s->put_json("/api/settings/weather", c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(message_of(r), c.message) << c.what;
  }
  // A field that is absent fails while the body is decoded, so it gives 422, unlike the empty zone
  // above, which is decoded and then refused with 400.
  Response no_zone = s->put_json("/api/settings/weather", R"({"name":"x","latitude":1,"longitude":2})");
  EXPECT_EQ(no_zone.status, 422);
  EXPECT_NE(no_zone.body.find("missing field `timezone`"), std::string::npos) << no_zone.body;
  // Refused settings neither fetch nor publish. Both checks must come before the valid PUT, which
  // does both.
  EXPECT_EQ(upstream_calls("/v1/forecast"), 0u);
  EXPECT_TRUE(published().empty());

  // The spaces around the name are kept as sent, in the settings and in the reading. Only a name
  // that is blank throughout is refused.
  Response ok =
      s->put_json("/api/settings/weather", R"({"name":" 北京 ","latitude":90,"longitude":-180,"timezone":"auto"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json j = body_json(ok);
  EXPECT_EQ(json::write(j["city"]),
            R"({"name":" 北京 ","admin1":null,"country":null,"latitude":90.0,"longitude":-180.0,"timezone":"auto"})");
  EXPECT_EQ(j["weather"]["city"], " 北京 ");
  EXPECT_EQ(j["ok"], true);
  // The first 44 characters end just inside the next parameter, which is enough to show the new
  // coordinates in use. They are written as 90 and -180 in the URL, though the JSON reply has 90.0
  // and -180.0.
  EXPECT_EQ(upstream.requests().back().target.substr(0, 44), "/v1/forecast?latitude=90&longitude=-180&curr");
  EXPECT_EQ(body_json(s->call("GET", "/api/settings/weather"))["admin1"], nullptr);
  EXPECT_EQ(published(), std::vector<std::string>{"custom.data:w"});

  // From here on saves fail, so this must follow the PUT that stored the city. The last check
  // shows that the city stored before is still the one in use.
  test::block_saves(s->dir / "data");
  Response failed =
      s->put_json("/api/settings/weather", R"({"name":"x","latitude":1,"longitude":2,"timezone":"auto"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"ok":false,"message":"无法保存或读取本地数据"})");
  EXPECT_EQ(body_json(s->call("GET", "/api/settings/weather"))["name"], " 北京 ");
}

TEST_F(InfoWidgets, CitySearch) {
  upstream.route("/v1/search",
                 reply(R"({"results":[{"name":"New York","latitude":40.7,"longitude":-74,"admin1":"NY"}]})"));
  // The query is decoded and then encoded again for the outside service, so the space leaves as
  // `%20`. The fake's result has no country or timezone: the reply fills these with null and
  // `auto`.
  Response r = s->call("GET", "/api/weather/search?q=New%20York");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"results":[{"name":"New York","admin1":"NY","country":null,"latitude":40.7,"longitude":-74.0,"timezone":"auto"}]})");
  EXPECT_EQ(upstream.requests().back().target, "/v1/search?name=New%20York&count=8&language=zh");
  EXPECT_EQ(s->call("GET", "/api/weather/search").status, 400);
  // In a query string `+` stands for a space, so this is a blank name and is refused like a
  // missing one.
  Response blank = s->call("GET", "/api/weather/search?q=+++");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(message_of(blank), "请输入 1~64 个字符的城市名");
  // A failure of the outside service becomes 502 here, with the service's own status only in the
  // message. Unlike the weather reading, a search has no earlier result to fall back on.
  upstream.route("/v1/search", ScriptedReply{503, {}, ""});
  Response down = s->call("GET", "/api/weather/search?q=Paris");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(message_of(down), "城市搜索失败：HTTP 503");
}

TEST_F(InfoWidgets, WeatherDisplaySettings) {
  Response defaults = s->put_json("/api/settings/weather-display", "{}");
  ASSERT_EQ(defaults.status, 200);
  Json d = body_json(defaults);
  EXPECT_EQ(json::write(d["weatherDisplay"]),
            R"({"style":"classic","windowFrame":"casement","animate":true,"previewCondition":null})");
  // Saving display settings changes the snapshot as well as the weather source, so two events are
  // expected, in this order.
  EXPECT_EQ(published(), (std::vector<std::string>{"dock.snapshot", "custom.data:w"}));

  // Style names are case-sensitive, and when the window frame is wrong too, the style is the one
  // reported.
  EXPECT_EQ(message_of(s->put_json("/api/settings/weather-display", R"({"style":"Classic","windowFrame":"x"})")),
            "天气样式必须是 classic、diorama3d、window 或 compact");
  // An empty string is not the same as null: it is taken as a condition name and refused.
  EXPECT_EQ(message_of(s->put_json("/api/settings/weather-display", R"({"previewCondition":""})")),
            "无效的天气预览条件: ");
  EXPECT_EQ(s->put_json("/api/settings/weather-display", R"({"style":5})").status, 422);
  EXPECT_TRUE(published().empty());

  // With a preview condition the reading is made up: 14.0 degrees, marked as simulated and not
  // stale. The forecast service is not called at any point in this test.
  Json preview = body_json(s->put_json("/api/settings/weather-display",
                                       R"({"style":"window","windowFrame":"arch","previewCondition":"clear_night"})"));
  EXPECT_EQ(preview["weather"]["tempC"], 14.0);
  EXPECT_EQ(preview["weather"]["stale"], false);
  EXPECT_EQ(preview["weather"]["simulated"], true);
  EXPECT_EQ(body_json(s->call("GET", "/api/settings/weather-display"))["previewCondition"], "clear_night");
  EXPECT_EQ(upstream_calls("/v1/forecast"), 0u);
}

TEST_F(InfoWidgets, StocksAndTheirWatchList) {
  // The escaped bytes are not valid UTF-8, so the name expected below holds only if the reply is
  // converted. Two of the four default codes are answered; the other two are then listed in
  // `reason`, in watch-list order.
  upstream.route("/q=sh000001,hkHSI,usAAPL,usNVDA",
                 reply(quote("sh000001", "\xC9\xCF\xD6\xA4\xD6\xB8\xCA\xFD", "3000") + quote("hkHSI", "HSI", "2")));
  Json first = body_json(s->call("GET", "/api/stocks"));
  ASSERT_EQ(first["quotes"].size(), 2u);
  EXPECT_EQ(first["quotes"][0]["name"], "上证指数");
  EXPECT_EQ(first["reason"], "代码无效：usAAPL, usNVDA");
  clock.advance(29'000);  // Shanghai is open: a 30-second period
  s->call("GET", "/api/stocks");
  EXPECT_EQ(upstream.requests().size(), 1u);
  clock.advance(1'000);
  s->call("GET", "/api/stocks");
  EXPECT_EQ(upstream.requests().size(), 2u);
  // Called only to drop the events of the GETs above, so that the later check for no events speaks
  // of the refused PUTs alone.
  published();

  EXPECT_EQ(s->call("GET", "/api/settings/stocks").body, R"({"codes":["sh000001","hkHSI","usAAPL","usNVDA"]})");
  struct Case {
    std::string body;
    std::string message;
  } refused[] = {
      {R"({"codes":["sh1","sh2","sh3","sh4","sh5","sh6","sh7","sh8","sh9"]})", "自选最多 8 个"},
      {R"({"codes":["usBRK-B"]})", "代码「usBRK-B」无效（格式如 sh600519 / sz000001 / hkHSI / usAAPL）"},
      {R"({"codes":["usAAPL","usAAPL"]})", "代码「usAAPL」重复"},
  };
  for (const auto& c : refused) {
    Response r = s->put_json("/api/settings/stocks", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(message_of(r), c.message);
  }
  EXPECT_EQ(s->put_json("/api/settings/stocks", "{}").status, 422);
  EXPECT_EQ(upstream.requests().size(), 2u);
  EXPECT_TRUE(published().empty());

  // The codes are trimmed before use: with the spaces left in ` sh600519 `, the request would not
  // match this path.
  upstream.route("/q=sh600519,hkHSI", reply(quote("sh600519", "A", "1") + quote("hkHSI", "HSI", "2")));
  Response ok = s->put_json("/api/settings/stocks", R"({"codes":[" sh600519 ","hkHSI"]})");
  ASSERT_EQ(ok.status, 200);
  Json j = body_json(ok);
  EXPECT_EQ(json::write(j["codes"]), R"(["sh600519","hkHSI"])");
  EXPECT_EQ(j["stocks"]["reason"], nullptr);
  EXPECT_EQ(j["stocks"]["quotes"].size(), 2u);
  EXPECT_EQ(published(), std::vector<std::string>{"custom.data:s"});

  // An empty list is allowed and needs no request, so the count stays at 3: two from the GETs and
  // one from the PUT before. `observedAt` is still set to now, 29 + 1 seconds after the start.
  Json empty = body_json(s->put_json("/api/settings/stocks", R"({"codes":[]})"));
  EXPECT_EQ(json::write(empty["stocks"]),
            R"({"quotes":[],"observedAt":)" + std::to_string(kNow / 1000 + 30) + R"(,"stale":false,"reason":null})");
  EXPECT_EQ(upstream.requests().size(), 3u);
}

TEST_F(InfoWidgets, NewsRoutes) {
  upstream.route("/api/v1/search", reply(R"({"hits":[{"title":"HN one","objectID":"1"}]})"));
  upstream.route("/feed.xml", reply("<rss><item><title>Feed one</title></item></rss>"));
  EXPECT_EQ(
      s->call("GET", "/api/settings/news").body,
      R"({"sources":["aihot","hn","v2ex"],"customFeeds":[],"mode":"marquee","speed":"normal","rotateSecs":8,"maxItems":20})");
  // `HN` is refused although `hn` is known, so source names are case-sensitive. An https address
  // or one on this machine is needed for a feed, which is why the plain http feed on the fake is
  // accepted below.
  struct Case {
    std::string body;
    std::string message;
  } refused[] = {
      {R"({"sources":["hn","HN"]})", "不支持的新闻源「HN」（可选：aihot / aihot_selected / hn / v2ex）"},
      {R"({"sources":[],"customFeeds":[]})", "请至少启用一个新闻源或自定义订阅源"},
      {R"({"customFeeds":[{"name":"a","url":"http://example.com/f"}]})",
       "自定义源「a」地址无效（仅允许 https:// 或本机地址）"},
      {R"({"maxItems":41})", "条数上限需在 5 ~ 40 之间"},
  };
  for (const auto& c : refused) EXPECT_EQ(message_of(s->put_json("/api/settings/news", c.body)), c.message) << c.body;
  EXPECT_EQ(s->put_json("/api/settings/news", R"({"rotateSecs":-1})").status, 422);
  EXPECT_TRUE(upstream.requests().empty());

  const std::string body = R"({"sources":["hn"],"customFeeds":[{"name":" Tech ","url":")" + upstream.url("/feed.xml") +
                           R"("}],"mode":"carousel"})";
  Response ok = s->put_json("/api/settings/news", body);
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json j = body_json(ok);
  // The name is stored as sent, spaces included, while the item key is made from its trimmed,
  // lower-case form: ` Tech ` gives `custom-tech`. The feed's item follows the built-in source's
  // item.
  EXPECT_EQ(j["config"]["customFeeds"][0]["name"], " Tech ");
  EXPECT_EQ(j["news"]["items"].size(), 2u);
  EXPECT_EQ(j["news"]["items"][1]["sourceKey"], "custom-tech");
  EXPECT_EQ(j["news"]["mode"], "carousel");
  EXPECT_EQ(published(), std::vector<std::string>{"custom.data:n"});

  // After 599 seconds the news is still fresh, so the GET adds nothing to the two requests made by
  // the PUT. The refresh ignores that and asks both sources again, which makes four.
  clock.advance(599'000);
  s->call("GET", "/api/news");
  EXPECT_EQ(upstream.requests().size(), 2u);
  Json refreshed = body_json(s->call("POST", "/api/news/refresh"));
  EXPECT_EQ(refreshed["ok"], true);
  EXPECT_EQ(refreshed["news"]["observedAt"], kNow / 1000 + 599);
  EXPECT_EQ(upstream.requests().size(), 4u);
}

TEST_F(InfoWidgets, OfflineSendsNothing) {
  online = false;
  // The server from SetUp was configured while online, so a new one is needed to take up the
  // changed switch.
  start();
  Json w = body_json(s->call("GET", "/api/weather"));
  EXPECT_EQ(w["tempC"], nullptr);
  EXPECT_EQ(w["stale"], true);
  EXPECT_EQ(w["reason"], "离线模式：未启用联网抓取");
  // The search answers 503 because it has nothing to show, while the three feeds give the reason
  // inside their normal JSON.
  Response search = s->call("GET", "/api/weather/search?q=Paris");
  EXPECT_EQ(search.status, 503);
  EXPECT_EQ(message_of(search), "离线模式：未启用联网抓取");
  EXPECT_EQ(body_json(s->call("GET", "/api/stocks"))["reason"], "离线模式：未启用联网抓取");
  EXPECT_EQ(body_json(s->call("GET", "/api/news"))["reason"], "离线模式：未启用联网抓取");
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(InfoWidgets, WritesOnlyFromThisMachine) {
  // The address is checked before the body: `{}` for the stocks gives 422 from this machine, but
  // 403 here. Reading the settings stays open to other machines.
  s->peer("192.168.1.20");
  for (const char* path :
       {"/api/settings/stocks", "/api/settings/news", "/api/settings/weather", "/api/settings/weather-display"}) {
    Response r = s->put_json(path, "{}");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(message_of(r), "请在运行 Brimvale 的电脑上操作") << path;
  }
  EXPECT_EQ(s->call("POST", "/api/news/refresh").status, 403);
  EXPECT_EQ(s->call("GET", "/api/settings/stocks").status, 200);
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(InfoWidgets, FailedSavesChangeNothing) {
  test::block_saves(s->dir / "data");
  // All three bodies are valid, so the 500 can come only from the save. The checks after the loop
  // show that saving comes first: no new value is visible, nothing is published and nothing is
  // fetched.
  for (auto [path, body] : {std::pair{"/api/settings/stocks", R"({"codes":[]})"},
                            {"/api/settings/news", "{}"},
                            {"/api/settings/weather-display", R"({"animate":false})"}}) {
    Response r = s->put_json(path, body);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, R"({"ok":false,"message":"无法保存或读取本地数据"})");
  }
  EXPECT_EQ(s->call("GET", "/api/settings/stocks").body, R"({"codes":["sh000001","hkHSI","usAAPL","usNVDA"]})");
  EXPECT_EQ(body_json(s->call("GET", "/api/settings/weather-display"))["animate"], true);
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(upstream.requests().empty());
}

// Polls until `done` holds (bounded), for what background tasks do.
bool eventually(const std::function<bool()>& done) {
  // Measured in real time, because the tasks run on a real thread and the fixture's manual clock
  // does not move by itself. The ten seconds are spent only when the condition never holds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(InfoWidgets, RefreshersFetchWhatTheLayoutShows) {
  upstream.route("/api/v1/search", reply(R"({"hits":[{"title":"HN one"}]})"));
  // The refreshers run on a loop of their own that ends before the server does.
  boost::asio::io_context loop;
  // Keeps `run()` from returning while no handler is pending, for instance before the refreshers
  // are spawned.
  auto work = boost::asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });
  std::vector<TaskHandle> tasks = spawn_widget_refreshers(s->app, loop.get_executor());
  EXPECT_TRUE(eventually([&] {
    return upstream_calls("/v1/forecast") == 1 && upstream_calls("/q=sh000001,hkHSI,usAAPL,usNVDA") == 1 &&
           upstream_calls("/api/v1/search") == 1;
  }));
  EXPECT_TRUE(eventually([&] {
    return json::write(body_json(s->call("GET", "/api/health"))["activeFeeds"]) ==
           R"(["news-ticker","stocks","weather"])";
  }));
  // The screen goes: every refresher drops its timer and becomes idle.
  ASSERT_TRUE(s->app->store->mutate_state([](PersistentState& st) { st.screens.pop_back(); }));
  // The store was changed directly, not through a route, so the test itself tells the refreshers
  // that the screens changed.
  s->app->screens_changed.notify();
  EXPECT_TRUE(eventually([&] { return json::write(body_json(s->call("GET", "/api/health"))["activeFeeds"]) == "[]"; }));
  EXPECT_EQ(upstream_calls("/v1/forecast"), 1u);
  // The order matters: abort the tasks, release the guard so that `run()` can return, then join.
  // Joining first would wait forever. Only after the join is it certain that the loop has handled
  // the aborts.
  for (auto& t : tasks) t.abort();
  work.reset();
  runner.join();
  EXPECT_TRUE(std::all_of(tasks.begin(), tasks.end(), [](const TaskHandle& t) { return t.finished(); }));
}

TEST_F(InfoWidgets, FeedsThatTheLayoutNeeds) {
  EXPECT_TRUE(widget_feed_needed(*s->app, "weather", DataSourceKind::weather));
  EXPECT_TRUE(widget_feed_needed(*s->app, "news-ticker", DataSourceKind::news));
  // The last screen is the one start() added. Its package id now matches nothing, so the weather
  // feed is no longer needed.
  ASSERT_TRUE(
      s->app->store->mutate_state([](PersistentState& st) { st.screens[st.screens.size() - 1].customId = "gone"; }));
  EXPECT_FALSE(widget_feed_needed(*s->app, "weather", DataSourceKind::weather));
  // `stocks` was never added to the custom packages, yet it is recognised and needs the stocks
  // feed only.
  ASSERT_TRUE(s->app->store->mutate_state([](PersistentState& st) { st.screens.back().customId = "stocks"; }));
  EXPECT_TRUE(widget_feed_needed(*s->app, "stocks", DataSourceKind::stocks));
  EXPECT_FALSE(widget_feed_needed(*s->app, "news-ticker", DataSourceKind::news));

  // Marking a feed twice counts once, so a single `false` is enough to clear it. The list comes
  // back in alphabetical order, not in the order of the calls.
  set_feed_active(*s->app, "weather", true);
  set_feed_active(*s->app, "news-ticker", true);
  set_feed_active(*s->app, "weather", true);
  EXPECT_EQ(json::write(body_json(s->call("GET", "/api/health"))["activeFeeds"]), R"(["news-ticker","weather"])");
  set_feed_active(*s->app, "weather", false);
  EXPECT_EQ(json::write(body_json(s->call("GET", "/api/health"))["activeFeeds"]), R"(["news-ticker"])");
}

}  // namespace
