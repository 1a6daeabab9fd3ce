/*
 * Serves the forecast, the city search, the chosen city and the display settings. Forecast reads
 * use the cache while it is fresh and fetch otherwise. Storing a city leads to a fetch, whereas
 * storing display settings only rebuilds and broadcasts the snapshot. Both changes are checked
 * before they are stored, and their replies carry the saved value beside the weather.
 */
#include "server/routes/weather_routes.hpp"

#include "json/write.hpp"
#include "net/form_query.hpp"
#include "server/commands/widget_commands.hpp"
#include "server/state/app_state.hpp"
#include "server/state/views.hpp"
#include "server/state/widget_data.hpp"
#include "widgets/refresh.hpp"
#include "widgets/weather.hpp"

namespace bv {

namespace {

// The one key `q` of the search query, form-decoded.
Result<std::string> read_search_query(std::string_view query) {
  // Three outcomes: a query that cannot be decoded is an error, a missing key is a different
  // error, and otherwise the text is returned. The double dereference below unwraps the result,
  // then the optional inside it.
  Result<std::optional<std::string>> q = form_query_value(query, "q", BadUtf8::Refuse);
  if (!q) return q.error();
  if (!*q) return Error("missing field `q`");
  return std::move(**q);
}

}  // namespace

std::optional<Response> quick_get_weather(AppState& app, Request&) {
  // The clock's milliseconds are divided down to the seconds the period is given in. When the
  // cache is stale the empty result sends handle_get_weather on to fetch.
  if (!cache_is_fresh(weather_last_attempt(app), kWeatherPeriodSecs, app.clock.now_ms() / 1000)) return std::nullopt;
  return json_response(json::write(weather_snapshot_json(app)));
}

Response handle_get_weather(AppState& app, Request& request) {
  // Moved out because returning the dereferenced optional would copy the whole response.
  if (auto cached = quick_get_weather(app, request)) return std::move(*cached);
  return json_response(json::write(weather_fetch_forecast(app)));
}

Response handle_weather_search(AppState& app, Request& request) {
  Result<std::string> q = read_search_query(request.query());
  // A bad query is answered in plain text, unlike the JSON errors used for the other failures
  // here.
  if (!q) return text_response(400, "Failed to deserialize query string: " + q.error().message);
  auto found =
      search_cities(*app.http, app.config.widgets.weather_geocoding, *q, app.config.widgets.network_fetch_enabled);
  // The search error brings its own HTTP status, which is passed on rather than replaced by a
  // fixed one.
  if (!found)
    return json_error_response(ApiError{static_cast<std::uint16_t>(found.error().status), found.error().message});
  json::Json results = json::Json::array();
  for (const City& c : *found) results.push_back(city_to_json(c));
  json::Json out = json::Json::object();
  json::append_member(out, "results", std::move(results));
  return json_response(json::write(out));
}

Response handle_get_weather_settings(AppState& app, Request&) {
  const City city = app.store->read([](const PersistentState& s) { return s.weatherCity; });
  return json_response(json::write(city_to_json(city)));
}

Response handle_put_weather_settings(AppState& app, Request& request) {
  City city;
  if (auto refused = read_json_body<StoredRecord<City>>(request, city, app.clock.now_ms())) return *refused;
  if (auto bad = check_weather_city(city)) return json_error_response(ApiError{400, *bad});
  if (auto stored = update_weather_city(app, city); !stored) return json_error_response(stored.error());
  // The fetch gets only app, so the city must be in the store before this call.
  json::Json weather = weather_fetch_forecast(app);
  json::Json out = json::Json::object();
  json::append_member(out, "ok", true);
  json::append_member(out, "city", city_to_json(city));
  json::append_member(out, "weather", std::move(weather));
  return json_response(json::write(out));
}

Response handle_get_weather_display(AppState& app, Request&) {
  const auto display = app.store->read([](const PersistentState& s) { return s.weatherDisplay; });
  json::WriteCtx w;
  return json_response(json::write(write_json(display, w)));
}

Response handle_put_weather_display(AppState& app, Request& request) {
  WeatherDisplayConfig display;
  if (auto refused = read_json_body<StoredRecord<WeatherDisplayConfig>>(request, display, app.clock.now_ms()))
    return *refused;
  if (auto bad = check_weather_display(display)) return json_error_response(ApiError{400, *bad});
  if (auto stored = update_weather_display(app, display); !stored) return json_error_response(stored.error());
  // Built after the store update so that it can show the new display settings. No forecast is
  // fetched here.
  json::Json weather = weather_snapshot_json(app);
  // Must come before the move into the reply below, which empties the value.
  broadcast_state_change(app, DataSourceKind::weather, weather);
  json::WriteCtx w;
  json::Json out = json::Json::object();
  json::append_member(out, "ok", true);
  json::append_member(out, "weatherDisplay", write_json(display, w));
  json::append_member(out, "weather", std::move(weather));
  return json_response(json::write(out));
}

}  // namespace bv
