// The weather widget below the server: the forecast request and its
// decoder, the built-in weather-codes table, the cache and the payload
// built from it, the display settings' view step, the city search and the
// checks of a new city and of the display settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "storage/records.hpp"

namespace bv {

// Not persisted; lastAttemptAt in whole Unix seconds.
struct WeatherCache {
  std::optional<std::int64_t> lastAttemptAt;
  std::optional<std::string> lastError;
  std::optional<json::Json> record;  // the last good weather record
};

inline constexpr std::int64_t kWeatherPeriodSecs = 900;

// The parsed built-in "weather-codes.json" ({fallback, codes}); parsed once.
const json::Json& weather_codes_table();

struct WeatherCondition {
  std::string textZh;
  std::string icon;
};
WeatherCondition weather_code_lookup(std::int64_t code, bool is_day);

// Decodes a forecast reply into the weather record, or fails with
// "天气数据缺少 current" / "天气数据缺少温度".
Result<json::Json> weather_parse_forecast(const json::Json& reply, std::string_view city_name, std::int64_t now_s);

// base + "/v1/forecast?latitude=..&longitude=..&current=..&..&timezone=auto".
std::string forecast_url(std::string_view base, const City& city);

// Shortest decimal text that reads back to the same double (31 for 31.0).
std::string shortest_number_text(double d);

// GET with the client, the widget body limit, then strict JSON. Failure
// texts are read_body_limited's or "响应不是有效的 JSON".
Result<json::Json> fetch_weather_json(const HttpClient& client, const std::string& url);

// One forecast attempt for `city`: the record, or the failure text (the
// offline text without any request). The record is stamped with the clock's
// time after the reply arrived.
Result<json::Json> fetch_forecast(const HttpClient& client, std::string_view base, const City& city,
                                  bool network_enabled, const Clock& clock);

// Stores one attempt's outcome.
void record_weather_attempt(WeatherCache& cache, const Result<json::Json>& outcome, std::int64_t now_s);

// The payload before the display step: the record (stale with the stored
// error when one is stored) or the placeholder for `city_name`.
json::Json weather_data_json(const WeatherCache& cache, std::string_view city_name);

// Adds the `display` block and, for a preview condition, the simulated
// reading. Leaves a payload that is not an object alone.
void weather_view_json(json::Json& payload, const WeatherDisplayConfig& display);

// The nine condition words a preview may name.
bool is_weather_condition_word(std::string_view word);

// Nothing, or the refusal message of the first failing check.
std::optional<std::string> check_weather_city(const City& city);
std::optional<std::string> check_weather_display(const WeatherDisplayConfig& display);

json::Json city_to_json(const City& city);

// A refusal with its HTTP status (the city search answers 400, 502, 503).
struct WidgetRefusal {
  int status = 400;
  std::string message;
};

// "%XX" for every UTF-8 byte except ASCII letters, digits and "-._~".
std::string percent_encode_component(std::string_view s);

// base + "/v1/search?name=..&count=8&language=zh".
std::string geocoding_url(std::string_view base, std::string_view name);

// One geocoding element as a City: nothing without a text name and numeric
// coordinates; a missing time zone becomes "auto".
std::optional<City> geocoding_result_to_city(const json::Json& element);
std::vector<City> geocoding_results(const json::Json& reply);

// The whole search for the query text `q` as sent.
Result<std::vector<City>, WidgetRefusal> search_cities(const HttpClient& client, std::string_view base,
                                                       std::string_view q, bool network_enabled);

}  // namespace bv
