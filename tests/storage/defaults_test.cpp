/*
 * Checks the built-in defaults for countdowns, world clocks and the weather city. The new-year
 * countdown depends on the process's time zone, so the tests set TZ through WithTimeZone before
 * asking, and a fixed time in place of the current one keeps the results exact.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "storage/defaults.hpp"

using namespace bv;

namespace {

// TZ belongs to the whole process, and tzset() makes the C library read it again. The destructor
// removes TZ and does not put back an earlier value, so these scopes follow one another and are
// not nested.
class WithTimeZone {
 public:
  explicit WithTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~WithTimeZone() {
    unsetenv("TZ");
    tzset();
  }
};

constexpr std::int64_t k2025Dec31_235930Z = 1'767'225'570'000;

TEST(Defaults, NewYearCountdownTargetsNextLocalMidnight) {
  WithTimeZone utc("UTC");
  CountdownConfig c = default_countdown_config(k2025Dec31_235930Z);
  ASSERT_EQ(c.items.size(), 2u);
  const CountdownItem& ny = c.items[0];
  EXPECT_EQ(ny.id, "cd-newyear");
  EXPECT_EQ(ny.title, "2026 元旦");
  EXPECT_EQ(ny.status, CountdownStatus::running);
  // The start is 23:59:30 UTC on 31 December 2025, so midnight is 30 seconds away.
  EXPECT_EQ(ny.targetAtMs, k2025Dec31_235930Z + 30'000);
  EXPECT_FALSE(ny.endsAtMs);
  const CountdownItem& quick = c.items[1];
  EXPECT_EQ(quick.id, "cd-quick");
  EXPECT_EQ(quick.title, "快速计时 15 分钟");
  EXPECT_EQ(quick.mode, CountdownMode::timer);
  EXPECT_EQ(quick.durationSecs, 900u);
  EXPECT_EQ(quick.remainingSecs, 900u);
  EXPECT_EQ(c.activeId, "cd-newyear");
  EXPECT_EQ(c.updatedAt, k2025Dec31_235930Z);
}

TEST(Defaults, NewYearInAGapOrOverlapFallsBackToThirtyDays) {
  // Summer time starts at local midnight on 1 January: midnight never happens.
  {
    WithTimeZone gap("AAA3BBB,J1/0,J300/0");
    EXPECT_FALSE(local_new_year_ms(2027));
    // Thirty days are 30 * 86,400,000 = 2,592,000,000 ms.
    EXPECT_EQ(default_countdown_config(k2025Dec31_235930Z).items[0].targetAtMs, k2025Dec31_235930Z + 2'592'000'000);
  }
  // Summer time ends at 01:00 on 1 January: midnight happens twice.
  {
    WithTimeZone overlap("AAA3BBB,J300/0,J1/1");
    EXPECT_FALSE(local_new_year_ms(2027));
  }
  {
    // In POSIX notation CST-8 lies eight hours east of UTC, so local midnight is 16:00 UTC on 31
    // December 2026.
    WithTimeZone shanghai("CST-8");
    EXPECT_EQ(local_new_year_ms(2027), std::optional<std::int64_t>(1'798'732'800'000));
  }
}

TEST(Defaults, WorldTimeAndWeatherCity) {
  WorldTimeConfig w = default_world_time_config();
  ASSERT_EQ(w.cities.size(), 4u);
  EXPECT_EQ(w.cities[3].id, "new-york");
  EXPECT_EQ(w.cities[3].stdOffsetMins, -300);
  EXPECT_EQ(w.cities[3].dstRule, std::optional<std::string>("us"));
  EXPECT_FALSE(w.cities[0].dstRule);
  EXPECT_FALSE(w.showSeconds);
  City c = default_weather_city();
  EXPECT_EQ(c.admin1, std::optional<std::string>("上海市"));
  EXPECT_EQ(c.latitude, 31.22222);
}

}  // namespace
