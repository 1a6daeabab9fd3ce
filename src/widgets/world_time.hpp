// The world clock: each city's local time from a fixed standard offset and
// one of four built-in summer-time rules, with no time-zone database. The
// city's `timezone` text is only copied to the output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "runtime/civil_date.hpp"
#include "runtime/result.hpp"
#include "storage/records.hpp"
#include "storage/world_cities.hpp"

namespace bv {

// The last Sunday of `month` in `year` (used with March, September and
// October).
CivilDate last_sunday_of_month(std::int64_t year, unsigned month);
// The `n`-th (1-based) Sunday of `month` in `year`.
CivilDate nth_sunday_of_month(std::int64_t year, unsigned month, unsigned n);

// Whether the city's rule ("us", "eu", "au", "nz") is in force at `now_s`
// (seconds since the epoch). Any other word, or none, means no summer time.
bool dst_in_force(const WorldCity& city, std::int64_t now_s);

// The world-time record of `config` at `now_ms` (UTC), seen from a host whose
// local offset is `host_offset_mins` minutes east of UTC. Both are read by the
// caller at the same moment.
json::Json world_time_compute(const WorldTimeConfig& config, std::int64_t now_ms, std::int32_t host_offset_mins);

// The machine's offset from UTC at `now_ms` in minutes east, from the local
// time zone (seconds divided by 60, truncated toward zero).
std::int32_t host_offset_mins(std::int64_t now_ms);

// Nothing when the settings may be stored, else the text of the first check
// they fail.
Status validate_world_time_config(const WorldTimeConfig& config);

}  // namespace bv
