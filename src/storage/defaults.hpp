// Default values of the state file's records. `now_ms` is the moment the
// default is taken at (the time of the read, or of the first run).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/records.hpp"

namespace bv {

std::vector<std::string> default_stock_codes();
LayoutConfig default_layout_config();
PomodoroState default_pomodoro_state(std::int64_t now_ms);
// Reads the machine's local time zone for the New Year target.
CountdownConfig default_countdown_config(std::int64_t now_ms);
RetroClockConfig default_retro_clock_config();
WorldTimeConfig default_world_time_config();
City default_weather_city();
WeatherDisplayConfig default_weather_display_config();
NewsConfig default_news_config();
OverheadConfig default_overhead_config();

// The instant of local 00:00:00 on 1 January of `year`, when that local time
// names exactly one instant (not in a gap or an overlap of the local zone).
std::optional<std::int64_t> local_new_year_ms(int year);

}  // namespace bv
