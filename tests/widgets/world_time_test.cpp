/*
 * Checks the world clock's calendar helpers, summer-time rules and JSON output against fixed UTC
 * instants of 2025 and 2026. Most cases build a city with a helper, run it through
 * world_time_compute at a chosen second, and read fields from the first entry of the "cities"
 * array. Offsets are minutes east of UTC, and the constants below are seconds, turned into
 * milliseconds at the call. Numbers whose decimal form matters are compared as written JSON text,
 * because 0 and 0.0 would otherwise compare equal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/write.hpp"
#include "widgets/world_time.hpp"

using namespace bv;
using json::Json;

namespace {

// 2026: 1 March and 1 November are Sundays.
constexpr std::int64_t kUsBegin = 1'772'953'200;  // 2026-03-08 07:00 UTC
// 02:00 daylight time at UTC-5 is UTC-4 on the clock, hence 06:00 UTC, while the March change at
// 02:00 standard time falls at 07:00 UTC.
constexpr std::int64_t kUsEnd = 1'793'512'800;    // 2026-11-01 06:00 UTC
constexpr std::int64_t kEuBegin = 1'774'746'000;  // 2026-03-29 01:00 UTC
constexpr std::int64_t kEuEnd = 1'792'890'000;    // 2026-10-25 01:00 UTC
// Already Sunday 5 April locally: 02:00 at the standard offset of 600 minutes, or 03:00 on the
// summer clock.
constexpr std::int64_t kAuEnd = 1'775'318'400;    // 2026-04-04 16:00 UTC
constexpr std::int64_t kAuBegin = 1'791'043'200;  // 2026-10-03 16:00 UTC
// 02:00 standard time on Sunday 27 September at 720 minutes east, so the UTC date is one day
// behind the local one.
constexpr std::int64_t kNzBegin = 1'790'431'200;  // 2026-09-26 14:00 UTC
constexpr std::int64_t kNzEnd = 1'775'311'200;    // 2026-04-04 14:00 UTC
constexpr std::int64_t kNewYear = 1'767'225'600;  // 2026-01-01 00:00 UTC
constexpr std::int64_t kMarch5 = 1'772'668'800;   // 2026-03-05 00:00 UTC

// Only the offset, rule and id vary between tests; the longitude of 10.0 shows up again in the
// record test.
WorldCity city(std::int32_t std_offset, std::optional<std::string> rule, std::string id = "c") {
  return WorldCity{std::move(id), "城", "C", "Etc/Test", std_offset, std::move(rule), 10.0};
}

// Takes seconds and multiplies by 1000 for the call. With the default host offset of 0, the host's
// calendar day is the UTC day.
Json compute_one(const WorldCity& c, std::int64_t now_s, std::int32_t host = 0, bool hour24 = true,
                 bool seconds = false) {
  WorldTimeConfig config{{c}, "cards", hour24, seconds};
  return world_time_compute(config, now_s * 1000, host);
}

// Covers a month that starts on a Sunday, one that starts the day before a Sunday, and last
// Sundays in months of 30 and 31 days.
TEST(WorldCalendar, SundaysOfAMonth) {
  EXPECT_EQ(nth_sunday_of_month(2026, 3, 2), (CivilDate{2026, 3, 8}));  // the 1st is a Sunday
  EXPECT_EQ(nth_sunday_of_month(2025, 3, 2), (CivilDate{2025, 3, 9}));  // the 1st is a Saturday
  EXPECT_EQ(nth_sunday_of_month(2026, 11, 1), (CivilDate{2026, 11, 1}));
  EXPECT_EQ(nth_sunday_of_month(2026, 4, 1), (CivilDate{2026, 4, 5}));
  EXPECT_EQ(last_sunday_of_month(2026, 3), (CivilDate{2026, 3, 29}));
  EXPECT_EQ(last_sunday_of_month(2026, 9), (CivilDate{2026, 9, 27}));
  EXPECT_EQ(last_sunday_of_month(2026, 10), (CivilDate{2026, 10, 25}));
  EXPECT_EQ(last_sunday_of_month(2020, 5), (CivilDate{2020, 5, 31}));  // the last day is itself a Sunday
  // The leap day must survive the trip to a day number and back.
  EXPECT_EQ(civil_from_days(days_from_civil({2024, 2, 29})), (CivilDate{2024, 2, 29}));
  // Day 0 is 1 January 1970, so earlier dates give negative numbers.
  EXPECT_EQ(days_from_civil({1969, 12, 31}), -1);
}

// Each change is probed a second before and at the exact instant, so the period includes its first
// second and excludes its last boundary.
TEST(WorldClock, SummerTimeAtEachTransition) {
  struct Case {
    const char* rule;
    std::int32_t std_offset;
    std::int64_t at;
    bool in_force;
  };
  const Case cases[] = {
      // us: begins 02:00 local standard, ends 02:00 local daylight.
      {"us", -300, kUsBegin - 3600, false},
      {"us", -300, kUsBegin - 1, false},
      {"us", -300, kUsBegin, true},
      {"us", -300, kUsBegin + 3600, true},
      {"us", -300, kUsEnd - 3600, true},
      {"us", -300, kUsEnd - 1, true},
      {"us", -300, kUsEnd, false},
      {"us", -300, kUsEnd + 3600, false},
      {"us", -480, kUsBegin + 3 * 3600 - 1, false},  // Los Angeles changes three hours later
      {"us", -480, kUsBegin + 3 * 3600, true},
      // eu: 01:00 UTC whatever the offset.
      {"eu", 0, kEuBegin - 3600, false},
      {"eu", 0, kEuBegin - 1, false},
      {"eu", 0, kEuBegin, true},
      {"eu", 60, kEuBegin - 1, false},
      {"eu", 60, kEuBegin, true},
      {"eu", 60, kEuEnd - 1, true},
      {"eu", 0, kEuEnd, false},
      {"eu", 60, kEuEnd, false},
      {"eu", 60, kEuEnd + 3600, false},
      // au: in force from October to April (southern summer).
      {"au", 600, kNewYear, true},
      {"au", 600, kAuEnd - 3600, true},
      {"au", 600, kAuEnd - 1, true},
      {"au", 600, kAuEnd, false},
      {"au", 600, kAuEnd + 3600, false},
      {"au", 600, kAuBegin - 1, false},
      {"au", 600, kAuBegin, true},
      {"au", 600, kAuBegin + 3600, true},
      // nz: begins on the last Sunday of September.
      {"nz", 720, kNzEnd - 1, true},
      {"nz", 720, kNzEnd, false},
      {"nz", 720, kNzBegin - 3600, false},
      {"nz", 720, kNzBegin - 1, false},
      {"nz", 720, kNzBegin, true},
      // Words that are none of the four mean no summer time.
      {"US", -300, kUsBegin + 3600, false},
      {"usa", -300, kUsBegin + 3600, false},
      {"", -300, kUsBegin + 3600, false},
  };
  for (const Case& c : cases) {
    // The rule is wrapped in a std::string even when empty, so the last case tests an empty word,
    // not an absent rule.
    const Json e = compute_one(city(c.std_offset, std::string(c.rule)), c.at)["cities"][0];
    EXPECT_EQ(e["dstActive"], c.in_force) << c.rule << " " << c.std_offset << " @" << c.at;
    // Summer time adds 60 minutes to offsetMins, -300 becoming -240, while stdOffsetMins must stay
    // at the standard value.
    EXPECT_EQ(e["offsetMins"], c.std_offset + (c.in_force ? 60 : 0)) << c.rule << " @" << c.at;
    EXPECT_EQ(e["stdOffsetMins"], c.std_offset);
  }
  // The same offset and instant give true under the "us" rule above, so only the absent rule can
  // make this false.
  EXPECT_FALSE(dst_in_force(city(-300, std::nullopt), kUsBegin + 3600));
}

// Pins the exact shape of the record, including key order, number formatting and the null written
// for a longitude that is not a number.
TEST(WorldClock, RecordKeysAndValues) {
  WorldTimeConfig config{{city(480, std::nullopt, "shanghai"), city(-300, "us", "new-york")}, "horizon", true, true};
  config.cities[0].lonDeg = std::numeric_limits<double>::quiet_NaN();
  // 3723 seconds is 01:02:03 UTC, which 480 minutes turn into 09:02:03. The extra 999 milliseconds
  // must be dropped, not rounded up, in observedAt.
  const Json r = world_time_compute(config, (kMarch5 + 3723) * 1000 + 999, 480);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(json::write(r).rfind(R"({"style":"horizon","hour24":true,"showSeconds":true,"observedAt":1772672523,)"
                                 R"("localOffsetMins":480,"cities":[{"id":"shanghai")",
                                 0),
            0u);
  EXPECT_EQ(r["localOffsetMins"], 480);
  const Json& sh = r["cities"][0];
  // Keys are collected in iteration order, so moving a field in the record fails this test even if
  // its value is unchanged.
  std::vector<std::string> keys;
  for (auto it = sh.begin(); it != sh.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "code", "timezone", "offsetMins", "stdOffsetMins",
                                            "dstActive", "diffHours", "lonDeg", "hh", "mm", "ss", "timeText", "period",
                                            "dateText", "dayDelta", "isDay", "sunProgress"}));
  EXPECT_TRUE(sh["lonDeg"].is_null());
  EXPECT_EQ(sh["timeText"], "09:02:03");
  EXPECT_EQ(sh["dateText"], "03/05");
  EXPECT_EQ(json::write(sh["diffHours"]), "0.0");
  // 5 March is before the US change, so the gap is (-300 - 480) / 60 = -13 hours.
  EXPECT_EQ(json::write(r["cities"][1]["diffHours"]), "-13.0");
  EXPECT_EQ(json::write(r["cities"][1]["lonDeg"]), "10.0");
  // 01:02 UTC less five hours is 20:02 on the previous day, while the host is already on 5 March.
  EXPECT_EQ(r["cities"][1]["dateText"], "03/04");
  EXPECT_EQ(r["cities"][1]["dayDelta"], -1);

  config.cities.clear();
  // With no cities the key still holds an empty array, not null.
  EXPECT_EQ(world_time_compute(config, kMarch5 * 1000, 0)["cities"], Json::array());
}

// On the 12-hour clock both midnight and noon show 12, told apart by the period; on the 24-hour
// clock the period is empty.
TEST(WorldClock, ClockTexts) {
  struct Case {
    std::int64_t local_s;  // seconds of the day at offset 0
    bool hour24;
    bool seconds;
    const char* hh;
    const char* time_text;
    const char* period;
  };
  // 11:59:59 must read 11:59, so hidden seconds are cut off and never round the minute up.
  const Case cases[] = {
      {5 * 60, false, false, "12", "12:05", "AM"},
      {12 * 3600, false, false, "12", "12:00", "PM"},
      {13 * 3600 + 7 * 60 + 9, false, true, "01", "01:07:09", "PM"},
      {11 * 3600 + 59 * 60 + 59, false, false, "11", "11:59", "AM"},
      {5 * 60, true, false, "00", "00:05", ""},
      {23 * 3600 + 1, true, false, "23", "23:00", ""},
  };
  for (const Case& c : cases) {
    const Json e = compute_one(city(0, std::nullopt), kMarch5 + c.local_s, 0, c.hour24, c.seconds)["cities"][0];
    EXPECT_EQ(e["hh"], c.hh) << c.local_s;
    EXPECT_EQ(e["timeText"], c.time_text) << c.local_s;
    EXPECT_EQ(e["period"], c.period) << c.local_s;
    // The ss field keeps two characters even where timeText leaves the seconds out.
    EXPECT_EQ(e["ss"].get<std::string>().size(), 2u);
  }
}

// Day runs from 06:00 up to but not including 18:00. Progress is the share of those twelve hours
// gone by, so 09:00 gives 3 / 12 = 0.25, and at night it is 0.0.
TEST(WorldClock, DayAndSunProgress) {
  struct Case {
    std::int64_t local_s;
    bool is_day;
    const char* progress;
  };
  // One second before 18:00 the share is 43199 / 43200, which is written as 1.0 after rounding.
  const Case cases[] = {
      {6 * 3600 - 1, false, "0.0"}, {6 * 3600, true, "0.0"},   {12 * 3600, true, "0.5"},
      {18 * 3600 - 1, true, "1.0"}, {18 * 3600, false, "0.0"}, {9 * 3600, true, "0.25"},
  };
  for (const Case& c : cases) {
    const Json e = compute_one(city(0, std::nullopt), kMarch5 + c.local_s)["cities"][0];
    EXPECT_EQ(e["isDay"], c.is_day) << c.local_s;
    EXPECT_EQ(json::write(e["sunProgress"]), c.progress) << c.local_s;
  }
}

// dayDelta compares each city's date with the host's local date, not with the UTC date.
TEST(WorldClock, HostOffsetDayDeltaAndDifference) {
  // 00:30 on 1 January in a host 8 hours east; UTC is still 31 December.
  const std::int64_t now = kNewYear - 8 * 3600 + 1800;
  WorldTimeConfig config{
      {city(-300, std::nullopt, "ny"), city(330, std::nullopt, "bom"), city(480, std::nullopt, "sh")},
      "cards",
      true,
      false};
  // At 16:30 UTC the three cities read 11:30 and 22:00 on 31 December and 00:30 on 1 January.
  const Json r = world_time_compute(config, now * 1000, 480);
  EXPECT_EQ(r["cities"][0]["dayDelta"], -1);
  EXPECT_EQ(json::write(r["cities"][0]["diffHours"]), "-13.0");
  // (330 - 480) / 60 keeps its half hour, so the difference cannot be worked out in whole hours.
  EXPECT_EQ(json::write(r["cities"][1]["diffHours"]), "-2.5");
  EXPECT_EQ(r["cities"][1]["dayDelta"], -1);
  EXPECT_EQ(r["cities"][2]["dayDelta"], 0);
  EXPECT_EQ(r["cities"][2]["dateText"], "01/01");

  // Out-of-range host offsets are limited before anything is compared.
  const Json far = world_time_compute(config, now * 1000, 900);
  // 900 is cut to 840, and the difference uses the cut value: (480 - 840) / 60 = -6.0. The lower
  // limit is -720.
  EXPECT_EQ(far["localOffsetMins"], 840);
  EXPECT_EQ(json::write(far["cities"][2]["diffHours"]), "-6.0");
  EXPECT_EQ(world_time_compute(config, now * 1000, -800)["localOffsetMins"], -720);
}

// Fixes the size of the catalogue and its two ends, then passes every entry through the
// configuration check.
TEST(WorldClock, CatalogueEntriesPassTheChecks) {
  const std::vector<WorldCity> all = world_city_catalog();
  ASSERT_EQ(all.size(), 25u);
  EXPECT_EQ(all.front().id, "shanghai");
  EXPECT_EQ(all.back().id, "auckland");
  // Groups of at most six: 25 entries make four full groups and a last one holding a single city.
  // The printed k is the index of the group's first city.
  for (std::size_t k = 0; k < all.size(); k += 6) {
    WorldTimeConfig chunk;
    for (std::size_t j = k; j < std::min(all.size(), k + 6); ++j) chunk.cities.push_back(all[j]);
    EXPECT_TRUE(validate_world_time_config(chunk).ok()) << k;
  }
}

}  // namespace
