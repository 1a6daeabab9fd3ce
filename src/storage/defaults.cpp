#include "storage/defaults.hpp"

#include <ctime>
#include <set>

#include "storage/world_cities.hpp"

namespace bv {

std::vector<std::string> default_stock_codes() { return {"sh000001", "hkHSI", "usAAPL", "usNVDA"}; }

LayoutConfig default_layout_config() { return LayoutConfig{}; }

PomodoroState default_pomodoro_state(std::int64_t now_ms) {
  PomodoroState p;
  p.updatedAt = now_ms;
  return p;
}

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::optional<std::int64_t> local_new_year_ms(int year) {
  std::tm want{};
  want.tm_year = year - 1900;
  want.tm_mon = 0;
  want.tm_mday = 1;
  const std::time_t as_utc = timegm(&want);
  // Every offset the zone uses around that day gives one candidate; a
  // candidate counts when it reads back as local midnight.
  std::set<std::time_t> hits;
  for (int day = -2; day <= 2; ++day) {
    std::time_t probe = as_utc + day * 86400;
    std::tm lt{};
    if (!localtime_r(&probe, &lt)) continue;
    std::time_t cand = as_utc - lt.tm_gmtoff;
    std::tm back{};
    if (!localtime_r(&cand, &back)) continue;
    if (back.tm_year == want.tm_year && back.tm_mon == 0 && back.tm_mday == 1 && back.tm_hour == 0 &&
        back.tm_min == 0 && back.tm_sec == 0)
      hits.insert(cand);
  }
  if (hits.size() != 1) return std::nullopt;
  return static_cast<std::int64_t>(*hits.begin()) * 1000;
}

CountdownConfig default_countdown_config(std::int64_t now_ms) {
  std::time_t now_s = static_cast<std::time_t>(floor_div(now_ms, 1000));
  std::tm local{};
  localtime_r(&now_s, &local);
  const int next_year = local.tm_year + 1900 + 1;

  CountdownItem newyear;
  newyear.id = "cd-newyear";
  newyear.title = std::to_string(next_year) + " 元旦";
  newyear.mode = CountdownMode::target;
  newyear.status = CountdownStatus::running;
  newyear.targetAtMs = local_new_year_ms(next_year).value_or(now_ms + 2'592'000'000);

  CountdownItem quick;
  quick.id = "cd-quick";
  quick.title = "快速计时 15 分钟";
  quick.mode = CountdownMode::timer;
  quick.status = CountdownStatus::idle;
  quick.durationSecs = 900;
  quick.remainingSecs = 900;

  CountdownConfig c;
  c.activeId = "cd-newyear";
  c.items = {std::move(newyear), std::move(quick)};
  c.updatedAt = now_ms;
  return c;
}

RetroClockConfig default_retro_clock_config() { return RetroClockConfig{}; }

WorldTimeConfig default_world_time_config() {
  WorldTimeConfig w;
  const std::vector<WorldCity> catalog = world_city_catalog();
  for (const char* id : {"shanghai", "tokyo", "london", "new-york"})
    for (const WorldCity& c : catalog)
      if (c.id == id) w.cities.push_back(c);
  return w;
}

City default_weather_city() { return City{"上海", "上海市", "中国", 31.22222, 121.45806, "Asia/Shanghai"}; }

WeatherDisplayConfig default_weather_display_config() { return WeatherDisplayConfig{}; }

NewsConfig default_news_config() { return NewsConfig{}; }

OverheadConfig default_overhead_config() { return OverheadConfig{}; }

}  // namespace bv
