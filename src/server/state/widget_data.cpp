#include "server/state/widget_data.hpp"

#include <mutex>

#include "server/state/views.hpp"

namespace bv {

namespace {

std::int64_t now_secs(const AppState& app) { return app.clock.now_ms() / 1000; }

}  // namespace

json::Json weather_snapshot_json(const AppState& app) {
  const auto [city, display] =
      app.store->read([](const PersistentState& s) { return std::make_pair(s.weatherCity.name, s.weatherDisplay); });
  json::Json payload;
  {
    std::lock_guard lock(app.weather_cache.mu);
    payload = weather_data_json(app.weather_cache.value, city);
  }
  weather_view_json(payload, display);
  return payload;
}

json::Json stocks_snapshot_json(const AppState& app) {
  const auto codes = app.store->read([](const PersistentState& s) { return s.stockCodes; });
  std::lock_guard lock(app.stock_cache.mu);
  return stock_quotes_json(app.stock_cache.value, codes);
}

json::Json news_snapshot_json(const AppState& app) {
  const NewsConfig config = app.store->read([](const PersistentState& s) { return s.newsConfig; });
  std::lock_guard lock(app.news_cache.mu);
  return news_items_json(app.news_cache.value, config);
}

json::Json weather_fetch_forecast(AppState& app) {
  const City city = app.store->read([](const PersistentState& s) { return s.weatherCity; });
  const auto outcome = fetch_forecast(*app.http, app.config.widgets.weather_forecast, city,
                                      app.config.widgets.network_fetch_enabled, app.clock);
  // An attempt for a place that has been replaced meanwhile is dropped, so
  // the previous place's forecast never shows under the new one.
  const auto [current, display] =
      app.store->read([](const PersistentState& s) { return std::make_pair(s.weatherCity, s.weatherDisplay); });
  json::Json payload;
  {
    std::lock_guard lock(app.weather_cache.mu);
    if (current == city) record_weather_attempt(app.weather_cache.value, outcome, now_secs(app));
    payload = weather_data_json(app.weather_cache.value, current.name);
  }
  weather_view_json(payload, display);
  broadcast_state_change(app, DataSourceKind::weather, payload);
  return payload;
}

json::Json stocks_fetch_quotes(AppState& app) {
  const auto codes = app.store->read([](const PersistentState& s) { return s.stockCodes; });
  const auto body =
      fetch_stock_body(*app.http, app.config.widgets.stock_quote, codes, app.config.widgets.network_fetch_enabled);
  json::Json payload;
  {
    std::lock_guard lock(app.stock_cache.mu);
    merge_stock_attempt(app.stock_cache.value, codes, body, app.clock.now_ms());
    payload = stock_quotes_json(app.stock_cache.value, codes);
  }
  broadcast_state_change(app, DataSourceKind::stocks, payload);
  return payload;
}

json::Json news_fetch_all(AppState& app) {
  const NewsConfig config = app.store->read([](const PersistentState& s) { return s.newsConfig; });
  const NewsOutcome outcome = fetch_news_sources(*app.http, app.config.widgets, config);
  json::Json payload;
  {
    std::lock_guard lock(app.news_cache.mu);
    record_news_attempt(app.news_cache.value, outcome, now_secs(app));
    payload = news_items_json(app.news_cache.value, config);
  }
  broadcast_state_change(app, DataSourceKind::news, payload);
  return payload;
}

std::optional<std::int64_t> weather_last_attempt(const AppState& app) {
  std::lock_guard lock(app.weather_cache.mu);
  return app.weather_cache.value.lastAttemptAt;
}

std::optional<std::int64_t> stocks_last_attempt(const AppState& app) {
  std::lock_guard lock(app.stock_cache.mu);
  return app.stock_cache.value.lastAttemptAt;
}

std::optional<std::int64_t> news_last_attempt(const AppState& app) {
  std::lock_guard lock(app.news_cache.mu);
  return app.news_cache.value.lastAttemptAt;
}

}  // namespace bv
