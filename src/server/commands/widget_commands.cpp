#include "server/commands/widget_commands.hpp"

#include "server/commands/command.hpp"

namespace bv {

namespace {

template <class F>
ApiResult<Unit> save_quietly(AppState& app, F&& change) {
  Status saved = app.store->mutate_state([&](PersistentState& s) { change(s); });
  if (!saved) return internal_error(saved.error());
  return Unit{};
}

}  // namespace

ApiResult<Unit> update_weather_city(AppState& app, const City& city) {
  auto saved = save_quietly(app, [&](PersistentState& s) { s.weatherCity = city; });
  if (!saved) return saved;
  // The record and error of the previous place must not show for the new one.
  std::lock_guard lock(app.weather_cache.mu);
  app.weather_cache.value = WeatherCache{};
  return saved;
}

ApiResult<Unit> update_weather_display(AppState& app, const WeatherDisplayConfig& display) {
  return change_state_and_publish(app, [&](PersistentState& s) { s.weatherDisplay = display; });
}

ApiResult<Unit> update_stock_codes(AppState& app, const std::vector<std::string>& codes) {
  return save_quietly(app, [&](PersistentState& s) { s.stockCodes = codes; });
}

ApiResult<Unit> update_news_config(AppState& app, const NewsConfig& config) {
  auto saved = save_quietly(app, [&](PersistentState& s) { s.newsConfig = config; });
  if (!saved) return saved;
  std::lock_guard lock(app.news_cache.mu);
  app.news_cache.value = NewsCache{};
  return saved;
}

}  // namespace bv
