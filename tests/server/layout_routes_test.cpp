// The layout routes over real HTTP.
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "server/commands/layout_commands.hpp"
#include "server/routes/layout_routes.hpp"
#include "support/events.hpp"
#include "support/live_server.hpp"

using namespace bv;
using bv::test::Server;
using json::Json;

namespace {

Json body_json(const Response& r) { return json::parse(r.body, json::DupKeys::Keep).value; }

// Compared with reply bodies as text, so it also fixes the order of the keys and the form of the
// numbers: the angles and the gain carry a decimal point, while `snapDeg` and `dwellMs` are whole
// numbers.
const char* kDefaults =
    R"({"fovYawMaxDeg":60.0,"fovPitchMaxDeg":30.0,"centerClearHalfYawDeg":20.0,"centerClearPitchMinDeg":-10.0,)"
    R"("centerClearPitchMaxDeg":12.0,"headGain":1.0,"snapDeg":4,"dwellEnabled":false,"dwellMs":850,)"
    R"("recenterMode":"gravity","centerClearBlank":false})";

}  // namespace

TEST(LayoutRoutes, PutReplacesTheWholeLayoutAndPublishesOnce) {
  Server s;
  auto rx = s.app->events->subscribe();
  // Read just before the PUT, since the test expects the published revision to be exactly one
  // higher. A change that raised it twice would fail here even if the layout were right.
  std::uint64_t rev = test::current_revision(*s.app);
  Response changed = s.put_json("/api/layout", R"({"fovYawMaxDeg":90,"dwellEnabled":true,"recenterMode":"full"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(body_json(changed)["fovYawMaxDeg"], 90.0);
  EXPECT_EQ(body_json(changed)["recenterMode"], "full");
  EXPECT_EQ(s.call("GET", "/api/layout").body, changed.body);
  auto events = test::drain_events(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message["payload"]["revision"], rev + 1);
  // The event carries the complete stored layout, equal to the PUT's reply, and not just the keys
  // that were sent.
  EXPECT_EQ(events[0].message["payload"]["layout"], body_json(changed));

  // Keys left out take their defaults, not the stored values.
  rev = test::current_revision(*s.app);
  Response reset = s.put_json("/api/layout", "{}");
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, kDefaults);
  EXPECT_EQ(s.call("GET", "/api/layout").body, kDefaults);
  EXPECT_EQ(test::drain_events(rx).size(), 1u);
  EXPECT_EQ(test::current_revision(*s.app), rev + 1);
  // The array form: missing trailing values take their defaults too.
  Response short_array = s.put_json("/api/layout", "[61,31]");
  EXPECT_EQ(body_json(short_array)["fovPitchMaxDeg"], 31.0);
  EXPECT_EQ(body_json(short_array)["dwellMs"], 850);
}

TEST(LayoutRoutes, RangesAndRefusals) {
  Server s;
  // Without screens every layout fits, so only the ranges decide.
  ASSERT_EQ(s.put_json("/api/screens", "[]").status, 200);
  // Subscribed after the screens are cleared, so that change is not counted among the events of
  // the first case.
  auto rx = s.app->events->subscribe();
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* body;
    int status;
    std::string message;  // error text, or "" for a stored layout
  };
  // Limits are tried on both sides, such as 20 and 19.9. Where two values are wrong, as with pitch
  // 61 and gain 0.5, the pitch is reported. Equal pitch bounds (5 and 5) are allowed. In the 422
  // texts the column is where the offending token starts, counted from 1: in `{"snapDeg":256}` the
  // value starts at 12, and for the repeated `headGain` it is the second key, at 15.
  const Case cases[] = {
      {R"({"fovYawMaxDeg":20})", 200, ""},
      {R"({"fovYawMaxDeg":170})", 200, ""},
      {R"({"fovYawMaxDeg":19.9})", 400, "水平视野上限需在 20° ~ 170° 之间"},
      {R"({"fovYawMaxDeg":170.1})", 400, "水平视野上限需在 20° ~ 170° 之间"},
      {R"({"fovPitchMaxDeg":7.9})", 400, "俯仰视野上限需在 8° ~ 60° 之间"},
      {R"({"headGain":2.0})", 200, ""},
      {R"({"headGain":2.01})", 400, "头动增益需在 1.0 ~ 2.0 之间"},
      {R"({"fovPitchMaxDeg":61,"headGain":0.5})", 400, "俯仰视野上限需在 8° ~ 60° 之间"},
      {R"({"snapDeg":3})", 400, "吸附步长只能是 2°、4° 或 8°"},
      {R"({"snapDeg":8})", 200, ""},
      {R"({"centerClearHalfYawDeg":0})", 200, ""},
      {R"({"centerClearHalfYawDeg":-0.5})", 400, "正中净空水平半角需在 0° ~ 170° 之间"},
      {R"({"centerClearPitchMinDeg":5,"centerClearPitchMaxDeg":5})", 200, ""},
      {R"({"centerClearPitchMinDeg":6,"centerClearPitchMaxDeg":5})", 400, "正中净空俯仰范围无效"},
      {R"({"centerClearPitchMinDeg":-60.5})", 400, "正中净空俯仰范围无效"},
      {R"({"centerClearPitchMaxDeg":60.5})", 400, "正中净空俯仰范围无效"},
      {R"({"dwellMs":0})", 200, ""},
      {R"({"dwellMs":18446744073709551615})", 200, ""},
      {R"({"snapDeg":4.0})", 422,
       prefix + "snapDeg: invalid type: floating point `4.0`, expected u8 at line 1 column 12"},
      {R"({"snapDeg":256})", 422, prefix + "snapDeg: invalid value: integer `256`, expected u8 at line 1 column 12"},
      {R"({"dwellMs":-1})", 422, prefix + "dwellMs: invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {R"({"recenterMode":"auto"})", 422,
       prefix + "recenterMode: unknown variant `auto`, expected `gravity` or `full` at line 1 column 17"},
      {R"({"headGain":null})", 422, prefix + "headGain: invalid type: null, expected f64 at line 1 column 13"},
      {R"({"headGain":1,"headGain":1})", 422, prefix + "headGain: duplicate field `headGain` at line 1 column 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Taken anew for each case, because accepted cases replace the stored layout. Each PUT
    // replaces it whole, so a case does not depend on the values stored by the one before.
    const std::string before = s.call("GET", "/api/layout").body;
    const std::uint64_t rev = test::current_revision(*s.app);
    Response r = s.put_json("/api/layout", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(s.call("GET", "/api/layout").body, r.body);
      EXPECT_EQ(test::drain_events(rx).size(), 1u);
      EXPECT_EQ(test::current_revision(*s.app), rev + 1);
      continue;
    }
    // A refusal by the range checks is JSON with a message, while a decoding error is sent as bare
    // text.
    EXPECT_EQ(r.body, c.status == 400 ? R"({"ok":false,"message":")" + c.message + "\"}" : c.message);
    EXPECT_EQ(s.call("GET", "/api/layout").body, before);
    EXPECT_TRUE(test::drain_events(rx).empty());
  }
  // The largest 64-bit unsigned value must come back exactly; a detour through a double would
  // round it to 2^64.
  EXPECT_EQ(body_json(s.put_json("/api/layout", R"({"dwellMs":18446744073709551615})"))["dwellMs"].get<std::uint64_t>(),
            18446744073709551615u);
}

TEST(LayoutRoutes, StoredScreensMustStillFit) {
  Server s;
  // The first-run screens sit at ±32° yaw: a 30° limit no longer holds them.
  const std::string before = s.call("GET", "/api/layout").body;
  // The file is compared too, so a refused layout must leave both the state in memory and the one
  // on disk as they were.
  const std::string file_before = test::read_file(s.dir / "data" / "state.json");
  auto rx = s.app->events->subscribe();
  Response r = s.put_json("/api/layout", R"({"fovYawMaxDeg":30})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("超出视野上限 ±30°"), std::string::npos) << r.body;
  EXPECT_EQ(s.call("GET", "/api/layout").body, before);
  EXPECT_EQ(test::read_file(s.dir / "data" / "state.json"), file_before);
  EXPECT_TRUE(test::drain_events(rx).empty());

  // A failed save answers 500, also where the screens would not fit.
  test::block_saves(s.dir / "data");
  for (const char* body : {"{}", R"({"fovYawMaxDeg":30})"}) {
    Response failed = s.put_json("/api/layout", body);
    EXPECT_EQ(failed.status, 500) << body;
    EXPECT_EQ(failed.body, R"({"ok":false,"message":"无法保存或读取本地数据"})");
  }
  EXPECT_EQ(s.call("GET", "/api/layout").body, before);
  EXPECT_TRUE(test::drain_events(rx).empty());
}

// Calls the check directly, because JSON has no way to write infinity or NaN. With an infinite yaw
// limit and a wrong snap step together, the yaw limit is reported first.
TEST(LayoutRoutes, ValidationOrderWithoutHttp) {
  LayoutConfig l;
  l.fovYawMaxDeg = std::numeric_limits<double>::infinity();
  l.snapDeg = 3;
  EXPECT_EQ(validate_layout_patch(l).error().message, "水平视野上限需在 20° ~ 170° 之间");
  l = LayoutConfig{};
  // Comparisons with NaN are false, so a check that only asks whether the value is above the
  // maximum would let it pass. This expects it to be refused.
  l.centerClearPitchMaxDeg = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(validate_layout_patch(l).error().message, "正中净空俯仰范围无效");
  EXPECT_TRUE(validate_layout_patch(LayoutConfig{}));
}
