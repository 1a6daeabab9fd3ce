// The weather widget's routes: the payload, the city search, the place and
// the display settings.
#pragma once

#include <optional>

#include "server/http/route.hpp"

namespace bv {

// GET /api/weather: `quick_get_weather` answers from a cache younger than the
// period; the handler fetches first otherwise.
std::optional<Response> quick_get_weather(AppState& app, Request& request);
Response handle_get_weather(AppState& app, Request& request);
Response handle_weather_search(AppState& app, Request& request);
Response handle_get_weather_settings(AppState& app, Request& request);
Response handle_put_weather_settings(AppState& app, Request& request);
Response handle_get_weather_display(AppState& app, Request& request);
Response handle_put_weather_display(AppState& app, Request& request);

}  // namespace bv
