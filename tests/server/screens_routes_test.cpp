// The screen rule set, and the screen list routes over real HTTP.
#include "server/routes/screens_routes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "json/json.hpp"
#include "support/events.hpp"
#include "support/live_server.hpp"

using namespace bv;
using bv::test::Server;
using json::Json;

namespace {

// A todo screen left of the clear zone, well inside the default field of view.
Screen base_screen(std::string id = "s1") {
  // 0.8 m wide at 2 m gives a half angle of atan(0.4 / 2), about 11.3 degrees. The screen spans
  // about -51.3 to -28.7, between the limit at -60 and the clear zone that starts at -20. Tests
  // change one thing at a time, so the base must pass every rule.
  Screen s;
  s.id = std::move(id);
  s.kind = ScreenKind::todo;
  s.yawDeg = -40;
  s.pitchDeg = 0;
  s.distanceM = 2.0;
  s.widthM = 0.8;
  s.heightM = 0.4;
  return s;
}

// Takes a string because one Chinese character is three bytes in UTF-8. 24 of them make 72 bytes,
// which shows that the limits count characters.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += unit;
  return out;
}

// Turns the result into text: an empty string for an accepted list, else the message of the
// refusal. Two deck pages and the two packages are known unless a test says otherwise.
std::string fault(const std::vector<Screen>& screens, const LayoutConfig& layout = {}, std::size_t pages = 2) {
  Status r = validate_screens(screens, layout, pages, {"pkg", "hidden-pkg"});
  return r ? "" : r.error().message;
}

// 0.2 is half the width over the distance, 0.4 / 2.0, and the long number is 180 / pi. It must
// follow base_screen: a change to its width or distance moves the edges that the rows below aim
// at.
const double kHalf = std::atan(0.2) * 57.29577951308232;  // half width of base_screen, degrees

}  // namespace

// Each row changes the base screen and names the exact message expected, so the table also fixes
// which rule speaks first when several are broken.
TEST(ScreenRules, FieldsKindsAndRanges) {
  struct Case {
    const char* what;
    std::function<void(Screen&)> change;
    std::string expected;  // "" passes
  };
  using W = ScreenWidget;
  // Some rows change a second field to keep other rules quiet: at 0.8 m a width of 0.8 would span
  // 26.6 degrees each way and leave the field of view, so that row narrows the screen too. NaN
  // compares false with everything, so a range test must be written to refuse it. The edge rows
  // show a small tolerance at the outer limit: 0.0009 past -60 passes and 0.002 does not, although
  // the message rounds -60.002 to -60. Touching the clear zone is allowed.
  const Case cases[] = {
      {"base", [](Screen&) {}, ""},
      {"one-letter id", [](Screen& s) { s.id = "a"; }, ""},
      {"32-byte id", [](Screen& s) { s.id = std::string(32, 'z'); }, ""},
      {"hyphens only", [](Screen& s) { s.id = "---"; }, ""},
      {"empty id", [](Screen& s) { s.id = ""; }, "屏幕 ID「」无效：只能使用 1~32 位小写字母、数字或 -"},
      {"33-byte id", [](Screen& s) { s.id = std::string(33, 'z'); },
       "屏幕 ID「" + std::string(33, 'z') + "」无效：只能使用 1~32 位小写字母、数字或 -"},
      {"upper case", [](Screen& s) { s.id = "Ab"; }, "屏幕 ID「Ab」无效：只能使用 1~32 位小写字母、数字或 -"},
      {"underscore", [](Screen& s) { s.id = "a_b"; }, "屏幕 ID「a_b」无效：只能使用 1~32 位小写字母、数字或 -"},
      {"chinese id", [](Screen& s) { s.id = "屏"; }, "屏幕 ID「屏」无效：只能使用 1~32 位小写字母、数字或 -"},
      {"24-char title", [](Screen& s) { s.title = repeat("标", 24); }, ""},
      {"empty title", [](Screen& s) { s.title = ""; }, ""},
      {"25-char title", [](Screen& s) { s.title = repeat("标", 25); }, "屏幕「s1」的标题不能超过 24 个字符"},
      {"yaw 170 passes its own check", [](Screen& s) { s.yawDeg = 170; },
       "屏幕「s1」水平范围 [158.7, 181.3] 超出视野上限 ±60°"},
      {"yaw 170.001", [](Screen& s) { s.yawDeg = 170.001; }, "屏幕「s1」的水平角需在 -170° ~ 170° 之间"},
      {"yaw nan", [](Screen& s) { s.yawDeg = NAN; }, "屏幕「s1」的水平角需在 -170° ~ 170° 之间"},
      {"pitch -60.001", [](Screen& s) { s.pitchDeg = -60.001; }, "屏幕「s1」的俯仰角需在 -60° ~ 60° 之间"},
      {"distance 0.8", [](Screen& s) { s.distanceM = 0.8, s.widthM = 0.2, s.yawDeg = -30; }, ""},
      {"distance 4.0", [](Screen& s) { s.distanceM = 4.0; }, ""},
      {"distance 0.79", [](Screen& s) { s.distanceM = 0.79; }, "屏幕「s1」的距离需在 0.8 ~ 4.0 米之间"},
      {"distance 4.01", [](Screen& s) { s.distanceM = 4.01; }, "屏幕「s1」的距离需在 0.8 ~ 4.0 米之间"},
      {"width 2.0", [](Screen& s) { s.widthM = 2.0, s.distanceM = 4.0; }, ""},
      {"width 0.19", [](Screen& s) { s.widthM = 0.19; }, "屏幕「s1」的宽度需在 0.2 ~ 2.0 米之间"},
      {"width 2.01", [](Screen& s) { s.widthM = 2.01; }, "屏幕「s1」的宽度需在 0.2 ~ 2.0 米之间"},
      {"height 0.1", [](Screen& s) { s.heightM = 0.1; }, ""},
      {"height 1.5", [](Screen& s) { s.heightM = 1.5, s.distanceM = 4.0; }, ""},
      {"height 0.09", [](Screen& s) { s.heightM = 0.09; }, "屏幕「s1」的高度需在 0.1 ~ 1.5 米之间"},
      {"height 1.51", [](Screen& s) { s.heightM = 1.51; }, "屏幕「s1」的高度需在 0.1 ~ 1.5 米之间"},
      {"deck without page", [](Screen& s) { s.kind = ScreenKind::deck; }, "Deck 屏「s1」需绑定有效的 Deck 页（0 ~ 1）"},
      {"deck page 2 of 2", [](Screen& s) { s.kind = ScreenKind::deck, s.deckPageIndex = 2; },
       "Deck 屏「s1」需绑定有效的 Deck 页（0 ~ 1）"},
      {"deck page 1", [](Screen& s) { s.kind = ScreenKind::deck, s.deckPageIndex = 1; }, ""},
      {"deck with note", [](Screen& s) { s.kind = ScreenKind::deck, s.deckPageIndex = 1, s.noteText = ""; },
       "屏幕「s1」不是便签屏，noteText 必须为 null"},
      {"todo with page", [](Screen& s) { s.deckPageIndex = 0; }, "屏幕「s1」不是 Deck 屏，deckPageIndex 必须为 null"},
      {"note without text", [](Screen& s) { s.kind = ScreenKind::note; }, "便签屏「s1」需填写 noteText"},
      {"empty note", [](Screen& s) { s.kind = ScreenKind::note, s.noteText = ""; }, ""},
      {"400-char note", [](Screen& s) { s.kind = ScreenKind::note, s.noteText = repeat("字", 400); }, ""},
      {"401-char note", [](Screen& s) { s.kind = ScreenKind::note, s.noteText = repeat("字", 401); },
       "便签屏「s1」的文字不能超过 400 个字符"},
      {"note with widgets", [](Screen& s) { s.kind = ScreenKind::note, s.noteText = "", s.widgets.emplace(); },
       "屏幕「s1」不是状态屏，widgets 必须为 null"},
      {"custom without id", [](Screen& s) { s.kind = ScreenKind::custom; }, "自定义屏「s1」需填写 customId"},
      {"hidden package", [](Screen& s) { s.kind = ScreenKind::custom, s.customId = "hidden-pkg"; }, ""},
      {"package in other case", [](Screen& s) { s.kind = ScreenKind::custom, s.customId = "PKG"; },
       "自定义屏「s1」引用的屏幕包「PKG」未安装"},
      {"todo with package", [](Screen& s) { s.customId = "pkg"; }, "屏幕「s1」不是自定义屏，customId 必须为 null"},
      {"status without widgets", [](Screen& s) { s.kind = ScreenKind::status; }, "状态屏「s1」需填写 widgets"},
      {"status with none", [](Screen& s) { s.kind = ScreenKind::status, s.widgets.emplace(); }, ""},
      {"status repeating",
       [](Screen& s) {
         // The repeated item is not next to its twin, so comparing neighbours would not find it.
         s.kind = ScreenKind::status, s.widgets = std::vector<W>{W::cpu, W::net, W::cpu};
       },
       "状态屏「s1」的显示项不能重复"},
      {"todo with empty widgets", [](Screen& s) { s.widgets.emplace(); }, "屏幕「s1」不是状态屏，widgets 必须为 null"},
      {"beyond the field of view", [](Screen& s) { s.yawDeg = 160, s.widthM = 1.0, s.distanceM = 1.0; },
       "屏幕「s1」水平范围 [133.4, 186.6] 超出视野上限 ±60°"},
      {"edge on the limit", [](Screen& s) { s.yawDeg = -60 + kHalf; }, ""},
      {"edge 0.0009 past it", [](Screen& s) { s.yawDeg = -60 + kHalf - 0.0009; }, ""},
      {"edge 0.002 past it", [](Screen& s) { s.yawDeg = -60 + kHalf - 0.002; },
       "屏幕「s1」水平范围 [-60, -37.4] 超出视野上限 ±60°"},
      {"above the pitch limit", [](Screen& s) { s.pitchDeg = 25; },
       "屏幕「s1」俯仰范围 [19.3, 30.7] 超出视野上限 ±30°"},
      {"straight ahead", [](Screen& s) { s.yawDeg = 0; },
       "屏幕「s1」不能遮挡正前方净空区（水平 ±20°、俯仰 -10° ~ 12°）"},
      {"touching the zone", [](Screen& s) { s.yawDeg = -20 - kHalf; }, ""},
      {"0.002 into the zone", [](Screen& s) { s.yawDeg = -20 - kHalf + 0.002; },
       "屏幕「s1」不能遮挡正前方净空区（水平 ±20°、俯仰 -10° ~ 12°）"},
  };
  for (const Case& c : cases) {
    // A fresh screen for each row, so that no change carries over to the next.
    Screen s = base_screen();
    c.change(s);
    EXPECT_EQ(fault({s}), c.expected) << c.what;
  }
}

TEST(ScreenRules, ListRulesLayoutsAndDegrees) {
  std::vector<Screen> many;
  // All 24 stand in the same place: screens may overlap each other, only ids have to differ.
  for (int k = 0; k < 24; ++k) many.push_back(base_screen("s" + std::to_string(k)));
  EXPECT_EQ(fault(many), "");
  many.push_back(base_screen(""));  // counted before any screen is looked at
  EXPECT_EQ(fault(many), "最多只能配置 24 块屏幕");

  Screen bad_twin = base_screen();
  // The twin has both a repeated id and a bad width. The expected width message shows that a
  // screen's own fields are looked at before its id is compared.
  bad_twin.widthM = 5;
  EXPECT_EQ(fault({base_screen(), base_screen()}), "屏幕 ID「s1」重复");
  EXPECT_EQ(fault({base_screen(), bad_twin}), "屏幕「s1」的宽度需在 0.2 ~ 2.0 米之间");

  Screen deck = base_screen();
  deck.kind = ScreenKind::deck;
  deck.deckPageIndex = 0;
  // With no pages at all even index 0 is refused. The upper bound in the message stays at 0
  // instead of turning into -1.
  EXPECT_EQ(fault({deck}, {}, 0), "Deck 屏「s1」需绑定有效的 Deck 页（0 ~ 0）");
  Screen custom = base_screen();
  custom.kind = ScreenKind::custom;
  custom.customId = "pkg";
  // Called directly because fault passes its own package list, and here none is installed.
  EXPECT_EQ(validate_screens({custom}, {}, 2, {}).error().message, "自定义屏「s1」引用的屏幕包「pkg」未安装");

  // An empty clear zone refuses nothing.
  Screen ahead = base_screen();
  // Straight ahead is refused under the default layout, so passing here is due to the changed zone
  // alone.
  ahead.yawDeg = 0;
  LayoutConfig no_width;
  no_width.centerClearHalfYawDeg = 0;
  EXPECT_EQ(fault({ahead}, no_width), "");
  LayoutConfig no_height;
  // Equal bounds give the zone no height, although pitch 5 lies within the screen's span of about
  // -5.7 to 5.7.
  no_height.centerClearPitchMinDeg = no_height.centerClearPitchMaxDeg = 5;
  EXPECT_EQ(fault({ahead}, no_height), "");

  // One decimal, with a closing .0 dropped. The sign outlives the rounding, so -0.04 gives -0.
  EXPECT_EQ(format_degrees(30), "30");
  EXPECT_EQ(format_degrees(133.43494882292202), "133.4");
  EXPECT_EQ(format_degrees(-32.5), "-32.5");
  EXPECT_EQ(format_degrees(186.56), "186.6");
  EXPECT_EQ(format_degrees(-0.04), "-0");
}

namespace {

Json body_json(const Response& r) { return json::parse(r.body, json::DupKeys::Keep).value; }

}  // namespace

TEST(ScreenRoutes, PutStoresPublishesAndWakesTheRefresher) {
  Server s;
  // Subscribed before the write, so that its event is in the queue when it is drained below.
  auto rx = s.app->events->subscribe();
  // Revision and version are taken first and compared as differences, as their starting values do
  // not matter here.
  const std::uint64_t rev = test::current_revision(*s.app);
  const std::uint64_t refresh = s.app->screens_changed.version();
  // The two accepted forms in one list: the first screen is an object with a null slot, an unknown
  // key and no widgets, the second an array with its 13 values in field order.
  const std::string body =
      R"([{"id":"st","kind":"status","slot":null,"yawDeg":-40,"pitchDeg":0,"distanceM":2,"widthM":0.8,"heightM":0.4,"x":[1]},)"
      R"(["nt","top_left","note","便签",40,0,2,0.8,0.4,null,"",null,null]])";
  Response r = s.put_json("/api/screens", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // What the input becomes: the null slot turns into free, whole numbers gain a decimal, absent
  // widgets turn into the full set of four, the unknown key is gone and the array form is written
  // as an object.
  const std::string stored =
      R"([{"id":"st","slot":"free","kind":"status","title":null,"yawDeg":-40.0,"pitchDeg":0.0,"distanceM":2.0,)"
      R"("widthM":0.8,"heightM":0.4,"deckPageIndex":null,"noteText":null,"customId":null,)"
      R"("widgets":["cpu","mem","battery","net"]},)"
      R"({"id":"nt","slot":"top_left","kind":"note","title":"便签","yawDeg":40.0,"pitchDeg":0.0,"distanceM":2.0,)"
      R"("widthM":0.8,"heightM":0.4,"deckPageIndex":null,"noteText":"","customId":null,"widgets":null}])";
  EXPECT_EQ(r.body, stored);
  EXPECT_EQ(s.call("GET", "/api/screens").body, stored);
  auto events = test::drain_events(rx);
  // One write makes one event, whose snapshot carries the next revision and the same list as the
  // answer.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "dock.snapshot");
  EXPECT_EQ(events[0].message["payload"]["revision"], rev + 1);
  EXPECT_EQ(events[0].message["payload"]["screens"], body_json(r));
  // Moved on by exactly one, so the refresher is woken once for the write.
  EXPECT_EQ(s.app->screens_changed.version(), refresh + 1);

  // An explicit empty widget list stays empty; the empty list is a valid list.
  Response empty_widgets = s.put_json(
      "/api/screens",
      R"([{"id":"st","kind":"status","yawDeg":-40,"pitchDeg":0,"distanceM":2,"widthM":0.8,"heightM":0.4,"widgets":[]}])");
  EXPECT_EQ(body_json(empty_widgets)[0]["widgets"], Json::array());
  Response none = s.put_json("/api/screens", "[]");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]");
  EXPECT_EQ(s.call("GET", "/api/screens").body, "[]");

  // A custom screen of an installed package.
  {
    // The lock ends with this block, before the request. A handler that needs the same mutex would
    // otherwise wait for this thread, which waits for its answer.
    std::lock_guard lock(s.app->custom_packs.mu);
    ScreenPackage pack;
    pack.id = "clock-pack";
    pack.widthM = 0.8;
    pack.heightM = 0.4;
    s.app->custom_packs.value.valid["clock-pack"] = ScreenPack{pack};
  }
  Response custom = s.put_json(
      "/api/screens",
      R"([{"id":"c","kind":"custom","customId":"clock-pack","yawDeg":-40,"pitchDeg":0,"distanceM":2,"widthM":0.8,"heightM":0.4}])");
  EXPECT_EQ(custom.status, 200) << custom.body;
}

TEST(ScreenRoutes, RefusalsKeepTheListAndPublishNothing) {
  Server s;
  const std::string before = s.call("GET", "/api/screens").body;
  // The file is compared as well as the answer, so a refused list that reached the disk would
  // show.
  const std::string file_before = test::read_file(s.dir / "data" / "state.json");
  auto rx = s.app->events->subscribe();
  const std::uint64_t refresh = s.app->screens_changed.version();
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Three kinds of refusal: 400 with a JSON message for a broken screen rule, 422 for JSON of the
  // wrong shape, 400 with plain text for broken JSON. The columns count from 1: in the null kind
  // row the value starts at column 19, and a missing field is reported at the closing brace,
  // column 25.
  const Case cases[] = {
      {R"([{"id":"w","kind":"todo","yawDeg":-40,"pitchDeg":0,"distanceM":2,"widthM":3,"heightM":0.4}])", 400,
       R"({"ok":false,"message":"屏幕「w」的宽度需在 0.2 ~ 2.0 米之间"})"},
      {R"([{"id":"k","kind":null,"yawDeg":-40,"pitchDeg":0,"distanceM":2,"widthM":0.8,"heightM":0.4}])", 422,
       prefix + "[0].kind: invalid type: null, expected string or map at line 1 column 19"},
      {R"([{"id":"k","kind":"todo"}])", 422, prefix + "[0]: missing field `yawDeg` at line 1 column 25"},
      {R"({"id":"k"})", 422, prefix + "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([["k","free","todo",null,-40,0,2,0.8]])", 422,
       prefix + "[0]: invalid length 8, expected struct Screen with 13 elements at line 1 column 37"},
      {R"([{"id":"k","kind":"tv"}])", 422,
       prefix + "[0].kind: unknown variant `tv`, expected one of `todo`, `codex`, `deck`, `status`, `note`, `custom` "
                "at line 1 column 19"},
      {"[] x", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    Response r = s.put_json("/api/screens", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(s.call("PUT", "/api/screens", {{"content-type", "text/plain"}}, "[]").status, 415);
  EXPECT_EQ(s.call("GET", "/api/screens").body, before);
  EXPECT_EQ(test::read_file(s.dir / "data" / "state.json"), file_before);
  EXPECT_TRUE(test::drain_events(rx).empty());
  // The refresher must not be woken for a list that was not stored.
  EXPECT_EQ(s.app->screens_changed.version(), refresh);

  // From here on saves in this directory fail. The second body breaks the id rule and would earn a
  // 400 on its own, yet the 500 is what comes back.
  test::block_saves(s.dir / "data");
  // The failed save wins over the refused list.
  for (const char* body :
       {"[]", R"([{"id":"W","kind":"todo","yawDeg":0,"pitchDeg":0,"distanceM":2,"widthM":1,"heightM":1}])"}) {
    Response r = s.put_json("/api/screens", body);
    EXPECT_EQ(r.status, 500) << body;
    EXPECT_EQ(r.body, R"({"ok":false,"message":"无法保存或读取本地数据"})");
  }
  // The list in memory is unchanged too, so a failed save leaves no half-made change behind.
  EXPECT_EQ(s.call("GET", "/api/screens").body, before);
  EXPECT_TRUE(test::drain_events(rx).empty());
}
