/*
 * Computes a JSON record of the local time in each configured city by arithmetic on UTC seconds.
 * `world_time_compute` reduces the moment to whole seconds and finds the host's day once, then
 * builds one entry per city, where `dst_in_force` decides whether an hour is added to the standard
 * offset. The Sunday helpers turn a summer-time rule into two UTC instants.
 * `validate_world_time_config` is a separate step for the caller, which the computation does not
 * run itself. Only `host_offset_mins` consults the system's time zone.
 */
#include "widgets/world_time.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "json/write.hpp"
#include "runtime/text.hpp"

namespace bv {

namespace {

constexpr std::int64_t kDay = 86400;

// Rounds toward negative infinity, where plain division rounds toward zero. One second before the
// epoch must be day -1, not day 0: -1 / 86400 is 0, less 1 for the inexact negative result.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// 0 = Sunday ... 6 = Saturday; 1970-01-01 was a Thursday.
unsigned weekday_of(std::int64_t days) { return static_cast<unsigned>(((days % 7) + 11) % 7); }

// Expects a non-negative number, since a negative one would get its zero before the minus sign.
std::string two_digits(std::int64_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

// Rounds half away from zero to `scale` (100 or 1000) and never gives -0.0.
double round_to(double v, double scale) {
  const double r = std::round(v * scale) / scale;
  // -0.0 equals 0.0, so this branch replaces it with the positive zero.
  return r == 0.0 ? 0.0 : r;
}

// A rule's two instants in seconds since the epoch, for the rule year.
struct Transitions {
  // For a southern rule `begin` falls later in the year than `end`, because both belong to the
  // same calendar year.
  std::int64_t begin = 0;
  std::int64_t end = 0;
  bool southern = false;  // in force outside [end, begin) instead of inside [begin, end)
};

// A change at local wall time `wall_s` on `date`, with the given offset in force.
std::int64_t at_local(const CivilDate& date, std::int64_t wall_s, std::int64_t offset_mins) {
  // Subtracting the offset turns wall time into UTC: 02:00 at -300 minutes is 7200 + 18000
  // seconds, or 07:00 UTC.
  return days_from_civil(date) * kDay + wall_s - 60 * offset_mins;
}

// Gives nothing for an unknown rule word. Each start is a wall time under standard offset and each
// end a wall time under summer offset, hence `dst_mins` for the ends.
std::optional<Transitions> rule_transitions(std::string_view rule, std::int64_t year, std::int64_t std_mins) {
  const std::int64_t dst_mins = std_mins + 60;
  if (rule == "us")
    return Transitions{at_local(nth_sunday_of_month(year, 3, 2), 2 * 3600, std_mins),
                       at_local(nth_sunday_of_month(year, 11, 1), 2 * 3600, dst_mins), false};
  // The change happens at 01:00 UTC in each city with this rule, so the city's own offset plays no
  // part.
  if (rule == "eu")
    return Transitions{at_local(last_sunday_of_month(year, 3), 3600, 0),
                       at_local(last_sunday_of_month(year, 10), 3600, 0), false};
  if (rule == "au")
    return Transitions{at_local(nth_sunday_of_month(year, 10, 1), 2 * 3600, std_mins),
                       at_local(nth_sunday_of_month(year, 4, 1), 3 * 3600, dst_mins), true};
  if (rule == "nz")
    return Transitions{at_local(last_sunday_of_month(year, 9), 2 * 3600, std_mins),
                       at_local(nth_sunday_of_month(year, 4, 1), 3 * 3600, dst_mins), true};
  return std::nullopt;
}

bool ascii_id_byte(char c) {
  return is_ascii_alnum(c) || c == '_' || c == '-';
}

// Plain decimal with the fewest digits that read back: "200", "180.5".
std::string plain_decimal(double d) {
  // Fixed notation writes out all digits, over 300 for the largest doubles, so a small buffer
  // would not do.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return json::format_double(d);
  return std::string(buf, end);
}

json::Json city_entry(const WorldCity& c, const WorldTimeConfig& config, std::int64_t now_s, std::int32_t local_offset,
                      std::int64_t host_days) {
  const bool dst = dst_in_force(c, now_s);
  const std::int64_t offset = std::int64_t{c.stdOffsetMins} + (dst ? 60 : 0);
  // The clamp affects only the clock and date; `offsetMins` and `diffHours` report the unclamped
  // offset. Validated settings stay inside it, since 840 plus the summer hour is exactly 900.
  const std::int64_t clock_offset = std::clamp<std::int64_t>(offset, -840, 900);
  const std::int64_t local_s = now_s + clock_offset * 60;
  const std::int64_t days = floor_div(local_s, kDay);
  // The floored day keeps this within 0 to 86399 even before 1970, so hour, minute and second are
  // never negative.
  const std::int64_t sod = local_s - days * kDay;
  const std::int64_t hour = sod / 3600, minute = sod % 3600 / 60, second = sod % 60;
  const CivilDate date = civil_from_days(days);

  // On the 12-hour clock 0 and 12 both show as 12, and 13 shows as 1.
  const std::int64_t shown_hour = config.hour24 ? hour : (hour % 12 == 0 ? 12 : hour % 12);
  const std::string hh = two_digits(shown_hour), mm = two_digits(minute), ss = two_digits(second);
  std::string time_text = hh + ":" + mm;
  if (config.showSeconds) time_text += ":" + ss;

  const double decimal_hour =
      static_cast<double>(hour) + static_cast<double>(minute) / 60.0 + static_cast<double>(second) / 3600.0;
  // Day is fixed at 06:00 up to but not including 18:00, whatever the season or latitude.
  const bool is_day = decimal_hour >= 6.0 && decimal_hour < 18.0;
  // The share of that day already past: 15:00 gives (15 - 6) / 12 = 0.75. At night it is 0.
  const double sun = is_day ? round_to(std::clamp((decimal_hour - 6.0) / 12.0, 0.0, 1.0), 1000.0) : 0.0;

  json::Json e = json::Json::object();
  json::append_member(e, "id", c.id);
  json::append_member(e, "name", c.name);
  json::append_member(e, "code", c.code);
  json::append_member(e, "timezone", c.timezone);
  json::append_member(e, "offsetMins", offset);
  json::append_member(e, "stdOffsetMins", c.stdOffsetMins);
  json::append_member(e, "dstActive", dst);
  // Two decimals keep quarter-hour offsets exact: 345 against a host at 480 gives -2.25.
  json::append_member(e, "diffHours", round_to(static_cast<double>(offset - local_offset) / 60.0, 100.0));
  // JSON has no NaN or infinity.
  json::append_member(e, "lonDeg", std::isfinite(c.lonDeg) ? json::Json(c.lonDeg) : json::Json(nullptr));
  json::append_member(e, "hh", hh);
  json::append_member(e, "mm", mm);
  json::append_member(e, "ss", ss);
  json::append_member(e, "timeText", time_text);
  json::append_member(e, "period", config.hour24 ? "" : (sod < 43200 ? "AM" : "PM"));
  json::append_member(e, "dateText", two_digits(date.month) + "/" + two_digits(date.day));
  // Compares calendar days, not hours: 1 means the city is already on the host's tomorrow, -1
  // still on its yesterday.
  json::append_member(e, "dayDelta", days - host_days);
  json::append_member(e, "isDay", is_day);
  json::append_member(e, "sunProgress", sun);
  return e;
}

}  // namespace

// Finds the month's last day as the day before the next month, then steps back by its weekday
// number. 31 October 2026 is a Saturday (6), which gives the 25th.
CivilDate last_sunday_of_month(std::int64_t year, unsigned month) {
  const CivilDate next = month == 12 ? CivilDate{year + 1, 1, 1} : CivilDate{year, month + 1, 1};
  const std::int64_t last = days_from_civil(next) - 1;
  return civil_from_days(last - weekday_of(last));
}

// Moves from the 1st to the first Sunday, then adds whole weeks. 1 April 2026 is a Wednesday (3),
// so the first Sunday is the 5th. An `n` beyond the month's Sundays would run into the next month.
CivilDate nth_sunday_of_month(std::int64_t year, unsigned month, unsigned n) {
  const std::int64_t first = days_from_civil(CivilDate{year, month, 1});
  const unsigned wd = weekday_of(first);
  return civil_from_days(first + (wd == 0 ? 0 : 7 - wd) + 7 * (std::int64_t{n} - 1));
}

bool dst_in_force(const WorldCity& city, std::int64_t now_s) {
  if (!city.dstRule) return false;
  // This is the UTC year, which can differ from the city's own around New Year. The answer is the
  // same, because the rules change only between March and November.
  const std::int64_t year = civil_from_days(floor_div(now_s, kDay)).year;
  const std::optional<Transitions> t = rule_transitions(*city.dstRule, year, city.stdOffsetMins);
  if (!t) return false;
  // The start instant already counts as summer time and the end instant no longer does, here as in
  // the northern case.
  if (t->southern) return now_s < t->end || now_s >= t->begin;
  return t->begin <= now_s && now_s < t->end;
}

// All cities are computed from the same second, so their clocks agree. The clamped host offset is
// the one used for the differences and the one reported.
json::Json world_time_compute(const WorldTimeConfig& config, std::int64_t now_ms, std::int32_t host_offset) {
  const std::int64_t now_s = floor_div(now_ms, 1000);
  const std::int32_t local_offset = std::clamp<std::int32_t>(host_offset, -720, 840);
  const std::int64_t host_days = floor_div(now_s + std::int64_t{local_offset} * 60, kDay);

  json::Json cities = json::Json::array();
  for (const WorldCity& c : config.cities) cities.push_back(city_entry(c, config, now_s, local_offset, host_days));
  json::Json out = json::Json::object();
  json::append_member(out, "style", config.style);
  json::append_member(out, "hour24", config.hour24);
  json::append_member(out, "showSeconds", config.showSeconds);
  json::append_member(out, "observedAt", now_s);
  json::append_member(out, "localOffsetMins", local_offset);
  json::append_member(out, "cities", std::move(cities));
  return out;
}

std::int32_t host_offset_mins(std::int64_t now_ms) {
  const std::time_t t = static_cast<std::time_t>(floor_div(now_ms, 1000));
  std::tm local{};
  // Falls back to UTC when the time cannot be converted.
  if (!localtime_r(&t, &local)) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

// Returns at the first failure, so the order of the checks decides which message appears. The ID
// is checked first because later messages quote it.
Status validate_world_time_config(const WorldTimeConfig& config) {
  if (config.cities.empty() || config.cities.size() > 6) return Error("世界时间城市数量必须在 1 到 6 个之间");
  if (config.style != "cards" && config.style != "horizon" && config.style != "compact")
    return Error("世界时间样式必须是 cards、horizon 或 compact");
  for (std::size_t k = 0; k < config.cities.size(); ++k) {
    const WorldCity& c = config.cities[k];
    if (c.id.empty() || c.id.size() > 32 || !std::all_of(c.id.begin(), c.id.end(), ascii_id_byte))
      return Error("城市 ID 无效：" + c.id);
    // Comparing with earlier cities only is enough to find any pair, and the list is already
    // limited to six.
    for (std::size_t j = 0; j < k; ++j)
      if (config.cities[j].id == c.id) return Error("城市 ID 重复：" + c.id);
    if (trim_unicode_space(c.name).empty() || count_chars(c.name) > 32 || has_control_char(c.name))
      return Error("城市名称无效：" + c.id);
    if (c.code.empty() || c.code.size() > 6 || !std::all_of(c.code.begin(), c.code.end(), is_ascii_alnum))
      return Error("城市代码无效：" + c.code);
    if (trim_unicode_space(c.timezone).empty() || c.timezone.size() > 64 || has_unicode_space(c.timezone) ||
        has_control_char(c.timezone))
      return Error("城市时区无效：" + c.timezone);
    if (c.stdOffsetMins < -720 || c.stdOffsetMins > 840)
      return Error("城市标准偏移超出范围（-720..=840）：" + std::to_string(c.stdOffsetMins));
    // The finite test must stay: a NaN is not greater than 180 and would pass the second
    // comparison.
    if (!std::isfinite(c.lonDeg) || std::abs(c.lonDeg) > 180.0)
      return Error("城市经度无效：" + plain_decimal(c.lonDeg));
    // `dst_in_force` treats an unknown word as no summer time, so a mistyped rule has to be caught
    // here.
    if (c.dstRule && *c.dstRule != "us" && *c.dstRule != "eu" && *c.dstRule != "au" && *c.dstRule != "nz")
      return Error("不支持的夏令时规则：" + *c.dstRule);
  }
  return ok_status();
}

}  // namespace bv
