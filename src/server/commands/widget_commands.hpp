// The information widgets' settings changes. The weather place, the
// watch-list and the news settings are saved without a dock snapshot (their
// fresh payload is what announces them); the weather display settings go out
// with one.
#pragma once

#include <string>
#include <vector>

#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"

namespace bv {

ApiResult<Unit> update_weather_city(AppState& app, const City& city);
ApiResult<Unit> update_weather_display(AppState& app, const WeatherDisplayConfig& display);
ApiResult<Unit> update_stock_codes(AppState& app, const std::vector<std::string>& codes);
// Also empties the news cache, so nothing of the old sources shows.
ApiResult<Unit> update_news_config(AppState& app, const NewsConfig& config);

}  // namespace bv
