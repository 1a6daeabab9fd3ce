// The clock, timer and display widget routes over real HTTP: replies, every
// refusal, what each change publishes, and failed saves.
#include <gtest/gtest.h>

#include <filesystem>

#include "json/json.hpp"
#include "json/write.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime_test_util.hpp"
#include "server/tasks/ticks.hpp"
#include "support/events.hpp"
#include "support/live_server.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::Server;
using json::Json;
namespace fs = std::filesystem;

namespace {

// Thirty seconds before the new year in UTC, so a zone ahead of UTC already shows the next day: at
// +480 minutes it is 07:59:30 on 1 January.
constexpr std::int64_t kNow = 1'767'225'570'000;  // 2025-12-31 23:59:30 UTC

Json body_json(const Response& r) { return json::parse(r.body, json::DupKeys::Keep).value; }

std::string message_of(const Response& r) { return body_json(r).value("message", std::string("<none>")); }

// Keys come back in iteration order, so comparing with a literal list checks the order of the
// fields as well as their names.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

// A server on a manual clock whose layout shows one custom screen with a
// source of every timer and clock kind, so each change's data is published.
class Widgets : public ::testing::Test {
 protected:
  // Declared before the server, which is built with it and sees later calls to advance(). Members
  // are built in this order and destroyed in reverse, so the clock outlives the server.
  ManualClock clock{kNow};
  Server s{nullptr, true, {}, clock};
  // Empty until SetUp subscribes. Declared after the server so that the receiver is destroyed
  // first.
  std::optional<BroadcastReceiver<ServerMessage>> rx;

  void SetUp() override {
    ScreenPackage pack;
    pack.id = "desk";
    // The one-letter source ids come back as "source" in custom.data messages, which is how tests
    // tell the kinds apart: "custom.data:c" is the countdown source.
    pack.sources = {{"p", DataSourceKind::pomodoro},
                    {"c", DataSourceKind::countdown},
                    {"r", DataSourceKind::retro_clock},
                    {"w", DataSourceKind::world_time}};
    // The pack goes straight into the running app under its own id. The screen added below refers
    // to it through customId, so the two "desk" strings must match.
    s.app->custom_packs.value.valid.emplace(pack.id, ScreenPack{pack});
    ASSERT_TRUE(s.app->store->mutate_state([](PersistentState& st) {
      Screen sc;
      sc.id = "desk-screen";
      sc.kind = ScreenKind::custom;
      sc.customId = "desk";
      st.screens.push_back(sc);
    }));
    // Subscribing comes last so that nothing sent during the setup turns up in a test's first call
    // to sent().
    rx.emplace(s.app->events->subscribe());
  }

  // Draining empties the receiver, and sent_kinds() reads through here too. A message taken by one
  // is gone for the other, so a test keeps the result if it needs to look twice.
  std::vector<Json> sent() { return test::drain_messages(*rx); }
  // "type" or "type:source" of each message sent since the last call.
  std::vector<std::string> sent_kinds() {
    std::vector<std::string> out;
    for (const Json& m : sent()) {
      std::string k = m["type"];
      if (m.contains("source")) k += ":" + m["source"].get<std::string>();
      out.push_back(k);
    }
    return out;
  }
  Response put(const std::string& target, const std::string& body) { return s.put_json(target, body); }
  Response post(const std::string& target, const std::string& body) { return s.post_json(target, body); }

  struct Refusal {
    std::string body;
    std::string message;
  };
  // Each body PUT to `target` is refused with 400 and its message.
  void expect_refusals(const std::string& target, const std::vector<Refusal>& cases) {
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the body in the
    // output tells which case it was. Stored state and published messages are not looked at here;
    // callers check those afterwards.
    for (const Refusal& c : cases) {
      Response r = put(target, c.body);
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(message_of(r), c.message) << c.body;
    }
  }

  // Saving fails from now on, for every user: the data directory becomes a
  // regular file, so no temporary file can be made in it.
  void break_storage() {
    // The directory has to go first, because a file cannot be created under a name that a
    // directory still holds. To undo this, remove the file and create the directory again.
    fs::remove_all(s.dir / "data");
    test::write_file(s.dir / "data", "not a directory");
  }
};

// ---------------------------------------------------------------------------
// World time

std::string city(const std::string& id, Json fields = Json::object()) {
  // Starts from a record the route accepts, so a test names just the field it wants to break or
  // stretch. "Etc/Test" passes although it is no real zone: the name is checked for its form, not
  // looked up.
  Json c = Json::object();
  c["id"] = id;
  c["name"] = "城市";
  c["code"] = "CTY";
  c["timezone"] = "Etc/Test";
  c["stdOffsetMins"] = 0;
  c["dstRule"] = nullptr;
  c["lonDeg"] = 0.0;
  // Overlaying comes last so that given fields replace the defaults: city("a", {{"code", "X1"}})
  // differs from city("a") in its code alone.
  for (auto it = fields.begin(); it != fields.end(); ++it) c[it.key()] = it.value();
  return json::write(c);
}

// Takes cities already written as JSON text, so malformed records can be passed as well. `rest` is
// pasted after the array and must bring its own leading comma, as in ,"style":"compact". With no
// cities the result is {"cities":[]}.
std::string world_body(const std::vector<std::string>& cities, const std::string& rest = "") {
  std::string out = "{\"cities\":[";
  for (std::size_t k = 0; k < cities.size(); ++k) out += (k ? "," : "") + cities[k];
  return out + "]" + rest + "}";
}

TEST_F(Widgets, WorldTimeRefusals) {
  // One past the limit: an id of 32 characters is accepted in the next test.
  const std::string id33(33, 'a');
  // Names are limited in characters, not bytes. These 33 characters are refused, while 32 of them,
  // already 96 bytes in UTF-8, are accepted in the next test.
  std::string chinese33;
  for (int k = 0; k < 33; ++k) chinese33 += "城";
  // "Etc/" plus 61 letters makes 65 characters, one more than the longest zone name accepted.
  const std::string tz65 = "Etc/" + std::string(61, 'z');
  // The seven cities are valid and have distinct ids, so their number is the sole reason for the
  // refusal.
  std::vector<std::string> seven;
  for (int k = 0; k < 7; ++k) seven.push_back(city("c" + std::to_string(k)));
  // Numeric cases sit just outside the range where possible: -721 and 841 against -720..=840, and
  // 180.5 against 180. Messages quote the offending value as it was sent, spaces included. In the
  // duplicate case the two records differ in code but share the id, and that is enough to refuse
  // them.
  const std::vector<Refusal> cases = {
      {world_body({}), "世界时间城市数量必须在 1 到 6 个之间"},
      {world_body(seven), "世界时间城市数量必须在 1 到 6 个之间"},
      {world_body({city("a")}, ",\"style\":\"Cards\""), "世界时间样式必须是 cards、horizon 或 compact"},
      {world_body({city("a b")}), "城市 ID 无效：a b"},
      {world_body({city(id33)}), "城市 ID 无效：" + id33},
      {world_body({city("上海")}), "城市 ID 无效：上海"},
      {world_body({city("")}), "城市 ID 无效："},
      {world_body({city("a", {{"code", "X1"}}), city("a")}), "城市 ID 重复：a"},
      {world_body({city("a", {{"name", "   "}})}), "城市名称无效：a"},
      {world_body({city("a", {{"name", "上\n海"}})}), "城市名称无效：a"},
      {world_body({city("a", {{"name", chinese33}})}), "城市名称无效：a"},
      {world_body({city("a", {{"code", "A-B"}})}), "城市代码无效：A-B"},
      {world_body({city("a", {{"code", "ABCDEFG"}})}), "城市代码无效：ABCDEFG"},
      {world_body({city("a", {{"timezone", "Asia/ Shanghai"}})}), "城市时区无效：Asia/ Shanghai"},
      {world_body({city("a", {{"timezone", tz65}})}), "城市时区无效：" + tz65},
      {world_body({city("a", {{"timezone", "  "}})}), "城市时区无效：  "},
      {world_body({city("a", {{"stdOffsetMins", -721}})}), "城市标准偏移超出范围（-720..=840）：-721"},
      {world_body({city("a", {{"stdOffsetMins", 841}})}), "城市标准偏移超出范围（-720..=840）：841"},
      {world_body({city("a", {{"lonDeg", 180.5}})}), "城市经度无效：180.5"},
      {world_body({city("a", {{"lonDeg", -200}})}), "城市经度无效：-200"},
      {world_body({city("a", {{"dstRule", "US"}})}), "不支持的夏令时规则：US"},
      {world_body({city("a", {{"dstRule", "cn"}})}), "不支持的夏令时规则：cn"},
      // Only the first broken rule of the first bad city is reported.
      {world_body({city("a"), city("b", {{"code", "?"}, {"timezone", "a b"}})}), "城市代码无效：?"},
  };
  const std::string before = s.call("GET", "/api/settings/world-time").body;
  expect_refusals("/api/settings/world-time", cases);
  // The text is compared with the one taken before the refusals, so a partly applied configuration
  // would show up here.
  EXPECT_EQ(s.call("GET", "/api/settings/world-time").body, before);
  EXPECT_TRUE(sent().empty());

  // The reader refuses what does not fit the record before any check.
  EXPECT_EQ(put("/api/settings/world-time", world_body({city("a", {{"stdOffsetMins", 2147483648LL}})})).status, 422);
  // A record with just an id lacks required fields and gets 422 from the reader, not 400. The
  // field dstRule may be left out, as the "nz" city in the next test shows.
  EXPECT_EQ(put("/api/settings/world-time", world_body({R"({"id":"a"})"})).status, 422);
}

TEST_F(Widgets, WorldTimeAcceptsEveryLimitAndStoresAsSent) {
  std::string chinese32;
  for (int k = 0; k < 32; ++k) chinese32 += "城";
  // Six cities, the largest number allowed, together touch both ends of the offset range and of
  // the longitude range. "Ab_9-x" and "ab_9-x" are accepted side by side, so ids are compared with
  // case. The last record is written by hand to leave out dstRule.
  const std::vector<std::string> six = {
      city(std::string(32, 'z'), {{"name", " 伦敦 "}, {"stdOffsetMins", -720}, {"lonDeg", -180}}),
      city("Ab_9-x", {{"name", chinese32}, {"stdOffsetMins", 840}, {"lonDeg", 180}}),
      city("ab_9-x", {{"code", "abc123"}, {"timezone", "Etc/" + std::string(60, 'z')}}),
      city("ny", {{"dstRule", "us"}}),
      city("au", {{"dstRule", "au"}}),
      R"({"id":"nz","name":"奥克兰","code":"AKL","timezone":"Pacific/Auckland","stdOffsetMins":720,"lonDeg":174.8})"};
  // The unknown key "extra" is ignored instead of being refused.
  Response r = put("/api/settings/world-time", world_body(six, R"(,"style":"compact","extra":1)"));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = body_json(r);
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"ok", "config", "worldTime"}));
  // A dstRule that was not sent comes back as an explicit null. The two fields below were not sent
  // either and show their defaults.
  EXPECT_EQ(reply["config"]["cities"][5]["dstRule"], nullptr);
  EXPECT_EQ(reply["config"]["hour24"], true);
  EXPECT_EQ(reply["config"]["showSeconds"], false);
  EXPECT_EQ(reply["worldTime"]["style"], "compact");
  // The record carries seconds while the clock counts milliseconds, hence the division:
  // 1767225570000 becomes 1767225570.
  EXPECT_EQ(reply["worldTime"]["observedAt"], kNow / 1000);
  ASSERT_EQ(reply["worldTime"]["cities"].size(), 6u);
  EXPECT_EQ(reply["worldTime"]["cities"][1]["id"], "Ab_9-x");

  const Response stored = s.call("GET", "/api/settings/world-time");
  EXPECT_EQ(body_json(stored), reply["config"]);
  // The spaces around the name survive. A name of nothing but blanks is refused, yet an accepted
  // one is stored untrimmed.
  EXPECT_EQ(body_json(stored)["cities"][0]["name"], " 伦敦 ");
  EXPECT_EQ(body_json(s.call("GET", "/api/world-time"))["cities"][3]["id"], "ny");

  // One dock snapshot, then the record for the screens that show it.
  const std::vector<Json> msgs = sent();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["type"], "dock.snapshot");
  EXPECT_EQ(msgs[0]["payload"]["revision"], 2);
  EXPECT_EQ(msgs[1]["source"], "w");
  // Screens receive the same record that the caller got in the reply.
  EXPECT_EQ(msgs[1]["data"], reply["worldTime"]);

  // An empty body stores the whole default configuration.
  ASSERT_EQ(put("/api/settings/world-time", "{}").status, 200);
  // The six cities saved above are gone, so a PUT replaces the configuration and does not merge
  // into it. Leaving "cities" out is accepted, whereas sending it as an empty array is refused for
  // the count.
  const Json def = body_json(s.call("GET", "/api/settings/world-time"));
  EXPECT_EQ(def["cities"].size(), 4u);
  EXPECT_EQ(def["cities"][3]["id"], "new-york");
  EXPECT_EQ(def["style"], "cards");
}

TEST_F(Widgets, WorldTimeCatalogueAndRecord) {
  const Json cat = body_json(s.call("GET", "/api/world-time/catalog"));
  ASSERT_EQ(cat["cities"].size(), 25u);
  // Compared as text, which also pins the field order, the null and the way the longitude is
  // written.
  EXPECT_EQ(
      json::write(cat["cities"][0]),
      R"({"id":"shanghai","name":"上海","code":"SHA","timezone":"Asia/Shanghai","stdOffsetMins":480,"dstRule":null,"lonDeg":121.5})");
  EXPECT_EQ(cat["cities"][24]["dstRule"], "nz");

  const Json rec = body_json(s.call("GET", "/api/world-time"));
  EXPECT_EQ(keys_of(rec),
            (std::vector<std::string>{"style", "hour24", "showSeconds", "observedAt", "localOffsetMins", "cities"}));
  EXPECT_EQ(rec["cities"][0]["timeText"], "07:59");  // Shanghai, 23:59:30 UTC
  // Adding 480 minutes to 23:59:30 crosses midnight, so the date has to be worked out from the
  // shifted time and not from the UTC day.
  EXPECT_EQ(rec["cities"][0]["dateText"], "01/01");
}

// ---------------------------------------------------------------------------
// Countdown

std::string item(const std::string& id, const std::string& title, const std::string& rest = "") {
  // Id and title go through the JSON writer so that tabs and other special characters are escaped.
  // `rest` is raw JSON members without a leading comma, unlike the `rest` of world_body and
  // items_body.
  Json i = Json::object();
  i["id"] = id;
  i["title"] = title;
  std::string text = json::write(i);
  // Drops the closing brace, appends the extra members and closes again: {"id":"a","title":"T"}
  // with "mode":"timer" becomes {"id":"a","title":"T","mode":"timer"}. Without `rest` the item has
  // no mode at all.
  if (!rest.empty()) text = text.substr(0, text.size() - 1) + "," + rest + "}";
  return text;
}
std::string timer_item(const std::string& id, const std::string& title, std::uint64_t secs) {
  return item(id, title, R"("mode":"timer","durationSecs":)" + std::to_string(secs));
}
// The time is an absolute point in milliseconds, on the same scale as the manual clock, so tests
// can derive it from kNow.
std::string target_item(const std::string& id, const std::string& title, std::int64_t at) {
  return item(id, title, R"("mode":"target","targetAtMs":)" + std::to_string(at));
}
// As in world_body, `rest` must start with a comma.
std::string items_body(const std::vector<std::string>& items, const std::string& rest = "") {
  std::string out = "{\"items\":[";
  for (std::size_t k = 0; k < items.size(); ++k) out += (k ? "," : "") + items[k];
  return out + "]" + rest + "}";
}

TEST_F(Widgets, CountdownSettingsRefusals) {
  std::vector<std::string> seven;
  for (int k = 0; k < 7; ++k) seven.push_back(timer_item("t" + std::to_string(k), "T", 60));
  std::string chinese25;
  for (int k = 0; k < 25; ++k) chinese25 += "倒";
  // The item without a mode is refused for its missing target time, so target is the default mode.
  // Titles are quoted trimmed (" 生日 " is reported as 生日), but ids are quoted as sent. Durations
  // fail at 9 and at 604801 seconds, one outside 10 seconds to 7 days (7 * 86400 = 604800).
  const std::vector<Refusal> cases = {
      {items_body(seven), "倒计时最多 6 项"},
      {items_body({timer_item("Abc", "T", 60)}), "倒计时 ID「Abc」无效"},
      {items_body({timer_item("a.b", "T", 60)}), "倒计时 ID「a.b」无效"},
      {items_body({timer_item(std::string(33, 'a'), "T", 60)}), "倒计时 ID「" + std::string(33, 'a') + "」无效"},
      {items_body({timer_item("  ", "T", 60)}), "倒计时 ID「  」无效"},
      {items_body({timer_item("a", "   ", 60)}), "倒计时标题需为 1 ~ 24 个有效字符"},
      {items_body({timer_item("a", "泡\t茶", 60)}), "倒计时标题需为 1 ~ 24 个有效字符"},
      {items_body({timer_item("a", chinese25, 60)}), "倒计时标题需为 1 ~ 24 个有效字符"},
      {items_body({item("a", " 生日 ")}), "目标倒计时「生日」缺少目标时间"},
      {items_body({timer_item("a", " 泡茶 ", 9)}), "定时倒计时「泡茶」时长需在 10 秒 ~ 7 天之间"},
      {items_body({timer_item("a", "泡茶", 604'801)}), "定时倒计时「泡茶」时长需在 10 秒 ~ 7 天之间"},
      {items_body({timer_item("a", "T", 60), timer_item("a", "U", 60)}), "倒计时 ID「a」重复"},
  };
  const std::string before = s.call("GET", "/api/settings/countdown").body;
  expect_refusals("/api/settings/countdown", cases);
  EXPECT_EQ(s.call("GET", "/api/settings/countdown").body, before);
  EXPECT_TRUE(sent().empty());
  // These bodies do not fit the record and get 422 before the checks above: a null list, a
  // negative duration, a missing title and a mode in the wrong case. Leaving "items" out
  // altogether is accepted, as the next test shows.
  for (const char* bad : {R"({"items":null})", R"({"items":[{"id":"a","title":"T","durationSecs":-1}]})",
                          R"({"items":[{"id":"a"}]})", R"({"items":[{"id":"a","title":"T","mode":"Timer"}]})"})
    EXPECT_EQ(put("/api/settings/countdown", bad).status, 422) << bad;
}

TEST_F(Widgets, CountdownSettingsAcceptAndFixTheActiveId) {
  std::string chinese24;
  for (int k = 0; k < 24; ++k) chinese24 += "倒";
  // Moves the clock off kNow so that the updatedAt checked below can come neither from the start
  // time nor from the 7 in the body.
  clock.advance(5000);
  // Six items is the maximum, and the first two durations are the two ends of the range. " abc "
  // and "abc" count as different ids because ids are not trimmed. The target time already lies in
  // the past and is still accepted.
  Response r = put("/api/settings/countdown",
                   items_body({timer_item(" abc ", chinese24, 10), timer_item("abc", "T", 604'800),
                               target_item(std::string(32, 'z'), "过去", kNow - 1000), timer_item("d_1", "D", 60),
                               timer_item("e-2", "E", 60), timer_item("f", "F", 60)},
                              R"(,"activeId":"nobody","updatedAt":7)"));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = body_json(r);
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"ok", "countdown"}));
  // "nobody" matches no item, so the first item becomes the active one, with its id exactly as
  // stored.
  EXPECT_EQ(reply["countdown"]["activeId"], " abc ");
  EXPECT_EQ(reply["countdown"]["updatedAt"], kNow + 5000);
  // The target was kNow - 1000 and the clock stands at kNow + 5000. Six seconds late still
  // displays as zero, not as a negative time.
  EXPECT_EQ(reply["countdown"]["items"][2]["display"], "00:00");
  EXPECT_EQ(reply["countdown"]["items"][2]["status"], "done");
  const Json stored = body_json(s.call("GET", "/api/settings/countdown"));
  EXPECT_EQ(stored["activeId"], " abc ");
  EXPECT_EQ(stored["items"][0]["id"], " abc ");
  // The stored item holds raw fields and has no "display". That text belongs to the view returned
  // in the reply and by /api/countdown.
  EXPECT_EQ(keys_of(stored["items"][0]), (std::vector<std::string>{"id", "title", "mode", "targetAtMs", "durationSecs",
                                                                   "remainingSecs", "endsAtMs", "status"}));
  // Unlike world time, saving the countdown sends no dock snapshot, just the data for the screen
  // that shows it.
  EXPECT_EQ(sent_kinds(), std::vector<std::string>{"custom.data:c"});

  // An empty list is a valid setting and not the same as leaving it out: it gives an empty
  // activeId and placeholder texts, while "{}" below brings back the two default items.
  ASSERT_EQ(put("/api/settings/countdown", R"({"items":[]})").status, 200);
  const Json empty = body_json(s.call("GET", "/api/countdown"));
  EXPECT_EQ(empty["activeId"], "");
  EXPECT_EQ(empty["activeTitle"], "暂无倒计时");
  EXPECT_EQ(empty["activeDisplay"], "--:--");

  ASSERT_EQ(put("/api/settings/countdown", "{}").status, 200);
  const Json def = body_json(s.call("GET", "/api/settings/countdown"));
  EXPECT_EQ(def["activeId"], "cd-newyear");
  EXPECT_EQ(def["items"].size(), 2u);
  // The defaults are stamped with the time of the save as well.
  EXPECT_EQ(def["updatedAt"], kNow + 5000);
}

TEST_F(Widgets, CountdownActions) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // The actions run against the default list, in which cd-newyear counts towards a date and
  // cd-quick is a timer. Action names are matched with case, so "Start" is refused and quoted
  // back.
  const Case cases[] = {
      {R"({"action":"start","id":"cd-newyear"})", 400, "目标日期倒计时不支持启停操作"},
      {R"({"action":"Start","id":"cd-quick"})", 400,
       "不支持的倒计时动作「Start」（start / pause / toggle / reset / select / quick_start）"},
      {R"({"action":"start","id":"nope"})", 400, "倒计时项不存在"},
      {R"({"action":"select","id":"nope"})", 400, "倒计时项不存在"},
      {R"({"action":"quick_start","durationSecs":5})", 400, "快速计时时长需在 10 秒 ~ 7 天之间"},
      {R"({"action":"quick_start","durationSecs":604801})", 400, "快速计时时长需在 10 秒 ~ 7 天之间"},
  };
  for (const Case& c : cases) {
    Response r = post("/api/countdown/action", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(message_of(r), c.message) << c.body;
  }
  EXPECT_TRUE(sent().empty());
  // A body without an action does not fit the request and gets 422 instead of one of the messages
  // above.
  EXPECT_EQ(post("/api/countdown/action", R"({"id":"x"})").status, 422);

  // A date countdown cannot be started, but it can be selected.
  Response sel = post("/api/countdown/action", R"({"action":"select","id":"cd-newyear"})");
  ASSERT_EQ(sel.status, 200);
  EXPECT_EQ(keys_of(body_json(sel)), (std::vector<std::string>{"ok", "countdown"}));
  // The name is trimmed before it is matched, including the ideographic space U+3000 written here
  // as a JSON escape. A null title is accepted like a missing one.
  Response start = post("/api/countdown/action", "{\"action\":\" start\\u3000\",\"id\":\"cd-quick\",\"title\":null}");
  ASSERT_EQ(start.status, 200) << start.body;
  // Starting a timer also makes it the active item; the select just before had moved the choice to
  // cd-newyear.
  EXPECT_EQ(body_json(start)["countdown"]["activeId"], "cd-quick");
  EXPECT_EQ(body_json(start)["countdown"]["items"][1]["status"], "running");
  EXPECT_EQ(sent_kinds(), (std::vector<std::string>{"custom.data:c", "custom.data:c"}));

  // With neither id nor duration, quick_start falls back to cd-quick and 900 seconds. The title is
  // built from the duration: 900 / 60 = 15 minutes.
  Response quick = post("/api/countdown/action", R"({"action":"quick_start"})");
  ASSERT_EQ(quick.status, 200);
  const Json q = body_json(quick)["countdown"];
  EXPECT_EQ(q["activeId"], "cd-quick");
  EXPECT_EQ(q["activeTitle"], "计时 15 分钟");
  EXPECT_EQ(q["items"][1]["durationSecs"], 900);

  // After the deadline and before a tick: the stored list still runs, the
  // view already shows it done.
  clock.advance(900'000);
  const Json stored = body_json(s.call("GET", "/api/settings/countdown"));
  EXPECT_EQ(stored["items"][1]["status"], "running");
  // The clock has not moved between the fixture's start and the quick start, so the deadline is
  // exactly kNow plus 900 seconds.
  EXPECT_EQ(stored["items"][1]["endsAtMs"], kNow + 900'000);
  const Json view = body_json(s.call("GET", "/api/countdown"));
  EXPECT_EQ(view["items"][1]["status"], "done");
  EXPECT_EQ(view["items"][1]["finished"], true);
}

TEST_F(Widgets, CountdownEndsThroughThePersistTickOnce) {
  // "tea" is not in the default list, so this creates an item. It is found at index 0 below, ahead
  // of the default ones.
  ASSERT_EQ(post("/api/countdown/action", R"({"action":"quick_start","id":"tea","durationSecs":10})").status, 200);
  EXPECT_EQ(sent_kinds(), std::vector<std::string>{"custom.data:c"});
  // One millisecond short of the ten seconds: the pass must not round up and end the timer early.
  clock.advance(9'999);
  persist_tick_pass(*s.app);
  EXPECT_TRUE(sent().empty());

  // Now exactly at the deadline, which already counts as finished.
  clock.advance(1);
  persist_tick_pass(*s.app);
  const std::vector<Json> msgs = sent();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["type"], "custom.data");
  EXPECT_EQ(msgs[0]["source"], "c");
  EXPECT_EQ(msgs[0]["data"]["items"][0]["status"], "done");
  // The screen data goes out before the toast, and the toast names the item by the title that
  // quick_start built.
  EXPECT_EQ(json::write(msgs[1]),
            R"({"type":"dock.toast","level":"ok","text":"倒计时结束：计时 10 秒","durationMs":2400})");
  EXPECT_EQ(body_json(s.call("GET", "/api/settings/countdown"))["items"][0]["status"], "done");

  // The item is stored as done by now, so a later pass finds no change and does not announce the
  // end again.
  clock.advance(1000);
  persist_tick_pass(*s.app);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Widgets, PersistTickAfterAFailedSaveAnnouncesNothing) {
  ASSERT_EQ(post("/api/countdown/action", R"({"action":"quick_start","id":"tea","durationSecs":10})").status, 200);
  (void)sent();
  // Broken after the quick start, because that request has to be saved for a running timer to
  // exist.
  break_storage();
  clock.advance(10'000);
  persist_tick_pass(*s.app);
  EXPECT_TRUE(sent().empty());
  // The failed save leaves the item running in memory, which is what lets a later pass detect the
  // end again. Reads still answer although the data directory is gone.
  EXPECT_EQ(body_json(s.call("GET", "/api/settings/countdown"))["items"][0]["status"], "running");

  // Once saving works again the end is announced, once.
  fs::remove(s.dir / "data");
  // The clock stays where it is. The deadline has already passed, so the next pass needs nothing
  // more than working storage.
  fs::create_directories(s.dir / "data");
  persist_tick_pass(*s.app);
  EXPECT_EQ(sent_kinds(), (std::vector<std::string>{"custom.data:c", "dock.toast"}));
}

// ---------------------------------------------------------------------------
// Pomodoro

TEST_F(Widgets, PomodoroActionsAndRefusal) {
  Response bad = post("/api/pomodoro/action", R"({"action":"Start"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(message_of(bad), "不支持的番茄钟动作「Start」（start / pause / toggle / reset / skip）");
  EXPECT_TRUE(sent().empty());
  // Without an action the reader answers 422; a present but unknown action gets 400 and the
  // message above.
  EXPECT_EQ(post("/api/pomodoro/action", R"({})").status, 422);

  Response start = post("/api/pomodoro/action", R"({"action":"  start "})");
  ASSERT_EQ(start.status, 200);
  EXPECT_EQ(keys_of(body_json(start)), (std::vector<std::string>{"ok", "pomodoro"}));
  EXPECT_EQ(body_json(start)["pomodoro"]["status"], "running");
  EXPECT_EQ(sent_kinds(), std::vector<std::string>{"custom.data:p"});

  Response skip = post("/api/pomodoro/action", R"({"action":"skip"})");
  ASSERT_EQ(skip.status, 200);
  // Skipping the first focus phase leads to the short break, whose default of 5 minutes also
  // appears in the toast.
  EXPECT_EQ(body_json(skip)["pomodoro"]["phase"], "short_break");
  const std::vector<Json> msgs = sent();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["source"], "p");
  EXPECT_EQ(json::write(msgs[1]),
            R"({"type":"dock.toast","level":"info","text":"番茄钟专注完成，休息 5 分钟","durationMs":2400})");

  // GET shows an expired phase as ended without storing it.
  ASSERT_EQ(post("/api/pomodoro/action", R"({"action":"start"})").status, 200);
  // 300000 ms is the full 5 minutes of the short break just started, so the phase has expired but
  // no pass has run to store that.
  clock.advance(300'000);
  const Json view = body_json(s.call("GET", "/api/pomodoro"));
  EXPECT_EQ(view["phase"], "focus");
  EXPECT_EQ(view["status"], "idle");
  // The next phase is shown waiting with its whole length left, not counting down from the moment
  // the break ended.
  EXPECT_EQ(view["remainingSecs"], view["totalSecs"]);
  EXPECT_EQ(s.app->store->snapshot_state().pomodoro.status, PomodoroStatus::running);
}

TEST_F(Widgets, PomodoroSettingsRefusals) {
  // The numbers lie one step outside each range, for example 0 and 181 for 1 to 180 minutes. The
  // long label has 25 characters; 24 are accepted further down.
  const std::vector<Refusal> cases = {
      {R"({"focusMins":0})", "专注时长需在 1 ~ 180 分钟之间"},
      {R"({"focusMins":181})", "专注时长需在 1 ~ 180 分钟之间"},
      {R"({"shortBreakMins":0})", "短休息时长需在 1 ~ 60 分钟之间"},
      {R"({"shortBreakMins":61})", "短休息时长需在 1 ~ 60 分钟之间"},
      {R"({"longBreakMins":0})", "长休息时长需在 1 ~ 90 分钟之间"},
      {R"({"longBreakMins":91})", "长休息时长需在 1 ~ 90 分钟之间"},
      {R"({"cyclesBeforeLong":1})", "长休周期需在 2 ~ 8 轮之间"},
      {R"({"cyclesBeforeLong":9})", "长休周期需在 2 ~ 8 轮之间"},
      {R"({"label":"一二三四五六七八九十一二三四五六七八九十一二三四五"})", "专注标签不能超过 24 个字符"},
      {R"({"label":"深度\t专注"})", "专注标签不能包含控制字符"},
  };
  expect_refusals("/api/settings/pomodoro", cases);
  EXPECT_TRUE(sent().empty());
  // A negative number does not fit the field and is refused by the reader with 422, before the
  // range check that answers 0 with 400.
  EXPECT_EQ(put("/api/settings/pomodoro", R"({"focusMins":-5})").status, 422);

  // Fields before a refused one stay applied; nothing is published.
  Response r = put("/api/settings/pomodoro", R"({"focusMins":30,"shortBreakMins":0})");
  EXPECT_EQ(message_of(r), "短休息时长需在 1 ~ 60 分钟之间");
  EXPECT_EQ(s.app->store->snapshot_state().pomodoro.focusMins, 30u);
  EXPECT_EQ(s.app->store->snapshot_state().pomodoro.shortBreakMins, 5u);
  EXPECT_TRUE(sent().empty());

  Response ok =
      put("/api/settings/pomodoro",
          R"({"focusMins":50,"label":"  一二三四五六七八九十一二三四五六七八九十一二三四  ","longBreakMins":null})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const Json p = body_json(ok)["pomodoro"];
  // The timer is idle, so the new focus length shows at once: 50 * 60 = 3000 seconds.
  EXPECT_EQ(p["remainingSecs"], 3000);
  // The label is trimmed before it is counted. With its four outer spaces it would be 28
  // characters, but 24 remain.
  EXPECT_EQ(p["label"], "一二三四五六七八九十一二三四五六七八九十一二三四");
  // A null is treated as not sent, so the default of 15 minutes stays.
  EXPECT_EQ(p["longBreakMins"], 15);
  EXPECT_EQ(sent_kinds(), std::vector<std::string>{"custom.data:p"});
}

// ---------------------------------------------------------------------------
// Retro clock

TEST_F(Widgets, RetroClockSettings) {
  // Values must match exactly: "hybrid " with a trailing space is refused, whereas action names
  // are trimmed. When both fields are bad, style is reported because it is checked before motion.
  const std::vector<Refusal> cases = {
      {R"({"style":"Hybrid"})", "时钟样式必须是 hybrid、analog 或 flip"},
      {R"({"style":"hybrid "})", "时钟样式必须是 hybrid、analog 或 flip"},
      {R"({"motion":"hybrid"})", "走针方式必须是 sweep 或 tick"},
      {R"({"style":"x","motion":"y"})", "时钟样式必须是 hybrid、analog 或 flip"},
  };
  expect_refusals("/api/settings/retro-clock", cases);
  EXPECT_EQ(put("/api/settings/retro-clock", R"({"showSeconds":"true"})").status, 422);
  EXPECT_TRUE(sent().empty());

  // Moves the fields away from their defaults first, so that the next PUT can show what happens to
  // fields it leaves out.
  ASSERT_EQ(put("/api/settings/retro-clock", R"({"style":"analog","showSeconds":false,"motion":"tick"})").status, 200);
  (void)sent();
  Response flip = put("/api/settings/retro-clock", R"({"style":"flip","other":1})");
  ASSERT_EQ(flip.status, 200);
  // showSeconds and motion are back at true and "sweep": a PUT replaces the whole record, and
  // omitted fields take their defaults instead of the values saved before.
  EXPECT_EQ(flip.body,
            R"({"ok":true,"retroClock":{"style":"flip","showSeconds":true,"hour24":true,"motion":"sweep"}})");
  EXPECT_EQ(s.call("GET", "/api/settings/retro-clock").body, json::write(body_json(flip)["retroClock"]));
  const std::vector<Json> msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["source"], "r");
  EXPECT_EQ(msgs[0]["data"], body_json(flip)["retroClock"]);
}

// ---------------------------------------------------------------------------
// Overhead

TEST_F(Widgets, OverheadSettings) {
  // 13.9 and 55.1 lie just outside the pitch range, whose ends 14 and 55 are accepted below. The
  // text values are matched with case.
  const std::vector<Refusal> cases = {
      {R"({"minPitchDeg":13.9})", "头顶内容仰角阈值必须在 14..=55 度之间"},
      {R"({"minPitchDeg":55.1})", "头顶内容仰角阈值必须在 14..=55 度之间"},
      {R"({"meteorDensity":"Normal"})", "流星密度必须是 low、normal 或 shower"},
      {R"({"ufoBeamMode":"never"})", "UFO 光束模式必须是 auto、always 或 hover"},
      {R"({"ufoAbductTarget":"dog"})", "UFO 吸附目标必须是 cow、pine、orb 或 random"},
      {R"({"beamTriggerAt":-1})", "吸附触发时间戳不能为负数"},
  };
  expect_refusals("/api/settings/overhead", cases);
  EXPECT_EQ(put("/api/settings/overhead", R"({"enabled":"no"})").status, 422);
  // A fraction does not fit the whole-number field and gets 422, while -1 can be read and is then
  // refused with 400.
  EXPECT_EQ(put("/api/settings/overhead", R"({"beamTriggerAt":1.5})").status, 422);
  EXPECT_TRUE(sent().empty());

  // 9007199254740993 is 2^53 + 1, which a double cannot represent exactly; it must still be
  // accepted as a timestamp.
  for (const char* body : {R"({"minPitchDeg":14})", R"({"minPitchDeg":55,"meteorDensity":"shower"})",
                           R"({"beamTriggerAt":9007199254740993,"extra":true})"}) {
    Response r = put("/api/settings/overhead", body);
    ASSERT_EQ(r.status, 200) << body;
    const std::vector<Json> msgs = sent();
    ASSERT_EQ(msgs.size(), 1u) << body;
    EXPECT_EQ(msgs[0]["payload"]["overhead"], body_json(r)["overhead"]);
  }

  // Stored directly, without going through the route, so that the PUT below has a non-default
  // value to replace. It turns back to "cow", and the large beamTriggerAt from the loop turns back
  // to 0.
  ASSERT_TRUE(s.app->store->mutate_state([](PersistentState& st) { st.overhead.ufoAbductTarget = "orb"; }));
  Response off = put("/api/settings/overhead", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body,
            R"({"ok":true,"overhead":{"enabled":false,"minPitchDeg":22.0,"meteors":true,"meteorDensity":"normal",)"
            R"("constellations":true,"constellationLines":true,"constellationLabels":true,"ufo":true,)"
            R"("ufoBeamMode":"auto","ufoAbductTarget":"cow","beamTriggerAt":0}})");
  EXPECT_EQ(s.call("GET", "/api/settings/overhead").body, json::write(body_json(off)["overhead"]));
}

TEST_F(Widgets, UfoBeamStampsTheTime) {
  // Both switches start off so that the beam request has something to turn on. The pitch and beam
  // mode differ from the defaults to show that the request leaves them alone, unlike a PUT.
  ASSERT_EQ(
      put("/api/settings/overhead", R"({"enabled":false,"ufo":false,"minPitchDeg":30,"ufoBeamMode":"hover"})").status,
      200);
  // Reads the revision from the snapshot of the PUT and empties the receiver, so the later count
  // covers the beam request alone.
  const std::int64_t rev = sent().back()["payload"]["revision"].get<std::int64_t>();
  Response r = s.call("POST", "/api/overhead/ufo-beam");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json o = body_json(r)["overhead"];
  EXPECT_EQ(o["enabled"], true);
  EXPECT_EQ(o["ufo"], true);
  EXPECT_EQ(o["minPitchDeg"], 30.0);
  EXPECT_EQ(o["ufoBeamMode"], "hover");
  EXPECT_EQ(o["beamTriggerAt"], kNow);
  const std::vector<Json> msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  // Turning on two switches and setting the time is a single change: one snapshot and one revision
  // step.
  EXPECT_EQ(msgs[0]["payload"]["revision"], rev + 1);
  EXPECT_EQ(msgs[0]["payload"]["overhead"], o);

  // A repeated request gets a new stamp from the clock even one millisecond later, so it differs
  // from the previous one.
  clock.advance(1);
  EXPECT_EQ(body_json(s.call("POST", "/api/overhead/ufo-beam"))["overhead"]["beamTriggerAt"], kNow + 1);
}

// ---------------------------------------------------------------------------
// System statistics

TEST_F(Widgets, SystemRouteAndTick) {
  const Json first = body_json(s.call("GET", "/api/system"));
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"sampledAt", "cpuPercent", "cpuCores", "memUsedBytes",
                                                      "memTotalBytes", "swapUsedBytes", "loadAvg1", "uptimeSecs",
                                                      "battery", "netRxBps", "netTxBps", "cpuHistory"}));
  // No statistics pass has run yet, so there is no CPU figure and no history, and no battery
  // reading has been stored.
  EXPECT_TRUE(first["cpuPercent"].is_null());
  EXPECT_EQ(first["cpuHistory"], Json::array());
  EXPECT_TRUE(first["battery"].is_null());

  // The statistics pass reports the stored battery reading, so the test puts one there instead of
  // depending on the machine it runs on.
  s.app->battery_info.value = BatteryInfo{42, false};
  clock.advance(2000);
  system_stats_pass(*s.app);
  const std::vector<Json> msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(keys_of(msgs[0]), (std::vector<std::string>{"type", "system"}));
  EXPECT_EQ(msgs[0]["type"], "system.tick");
  EXPECT_EQ(msgs[0]["system"]["battery"], (Json{{"percent", 42}, {"charging", false}}));
  EXPECT_EQ(msgs[0]["system"]["cpuHistory"].size(), 1u);
  // GET returns the sample that was published and does not take a new one; its sampledAt and
  // history would otherwise differ.
  EXPECT_EQ(body_json(s.call("GET", "/api/system")), msgs[0]["system"]);
  EXPECT_EQ(body_json(s.call("GET", "/api/state"))["system"], msgs[0]["system"]);
}

TEST(SystemTicks, BatteryPassStoresTheReadingOrNone) {
  // Declared first so that it outlives the app, whose data directory lies inside it.
  test::TempDir dir;
  fs::create_directories(dir / "ps" / "BAT0");
  // Imitates the layout Linux uses for power supplies: a directory per supply with one value per
  // file, each ending in a newline that must not spoil the reading.
  test::write_file(dir / "ps" / "BAT0" / "type", "Battery\n");
  test::write_file(dir / "ps" / "BAT0" / "capacity", "64\n");
  test::write_file(dir / "ps" / "BAT0" / "status", "Charging\n");
  ServerStartConfig c;
  c.data_dir = dir / "data";
  // Points the battery reader at the imitation, so the result does not depend on a real battery.
  c.power_supply_root = dir / "ps";
  auto app = build_app_state(c).value();
  boost::asio::io_context io;
  BlockingPool pool(1);
  // Runs the pass to its end before returning, so the stored reading can be checked straight away.
  testing_rt::run_sync(io, battery_pass(*app, pool));
  EXPECT_EQ(app->battery_info.value, (BatteryInfo{64, true}));
  // With the battery directory gone, the second pass has to clear the old reading; keeping 64
  // percent would show a battery that is no longer there.
  fs::remove_all(dir / "ps" / "BAT0");
  testing_rt::run_sync(io, battery_pass(*app, pool));
  EXPECT_EQ(app->battery_info.value, std::nullopt);
}

// ---------------------------------------------------------------------------
// Failed saves

TEST_F(Widgets, FailedSavesAnswer500AndPublishNothing) {
  // Taken while storage still works, to compare with the settings after the failed requests.
  const std::string overhead_before = s.call("GET", "/api/settings/overhead").body;
  break_storage();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  // Two unknown actions and an out-of-range focus length are among the cases. With storage broken
  // they get the storage error too, not the 400 they get otherwise.
  const Case cases[] = {
      {"PUT", "/api/settings/world-time", "{}"},
      {"PUT", "/api/settings/countdown", "{}"},
      {"POST", "/api/countdown/action", R"({"action":"select","id":"cd-quick"})"},
      {"POST", "/api/countdown/action", R"({"action":"bogus","id":"cd-quick"})"},
      {"POST", "/api/pomodoro/action", R"({"action":"start"})"},
      {"POST", "/api/pomodoro/action", R"({"action":"bogus"})"},
      {"PUT", "/api/settings/pomodoro", R"({"focusMins":0})"},
      {"PUT", "/api/settings/retro-clock", "{}"},
      {"PUT", "/api/settings/overhead", "{}"},
      {"POST", "/api/overhead/ufo-beam", ""},
  };
  for (const Case& c : cases) {
    Response r = s.call(c.method, c.target, {{"content-type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 500) << c.target << " " << c.body;
    EXPECT_EQ(message_of(r), "无法保存或读取本地数据") << c.target;
  }
  EXPECT_TRUE(sent().empty());
  // A failed save must not leave the new values in memory: the settings read as before, and the
  // pomodoro below is still idle despite the start request.
  EXPECT_EQ(s.call("GET", "/api/settings/overhead").body, overhead_before);
  EXPECT_EQ(s.app->store->snapshot_state().pomodoro.status, PomodoroStatus::idle);
}

}  // namespace
