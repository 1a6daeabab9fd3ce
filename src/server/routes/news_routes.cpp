/*
 * Answers the news widget's requests from the cache or by fetching, and stores its settings. A GET
 * tries quick_get_news first and falls through to news_fetch_all, while the refresh handler skips
 * the freshness test. A settings change is checked, stored and then followed by a fetch, so its
 * reply carries both the config and the news.
 */
#include "server/routes/news_routes.hpp"

#include "json/write.hpp"
#include "server/commands/widget_commands.hpp"
#include "server/state/app_state.hpp"
#include "server/state/widget_data.hpp"
#include "widgets/news.hpp"
#include "widgets/refresh.hpp"

namespace bv {

std::optional<Response> quick_get_news(AppState& app, Request&) {
  // The clock gives milliseconds and the period is in seconds, hence the division. An empty result
  // means "not answered here", not an error.
  if (!cache_is_fresh(news_last_attempt(app), kNewsPeriodSecs, app.clock.now_ms() / 1000)) return std::nullopt;
  return json_response(json::write(news_snapshot_json(app)));
}

Response handle_get_news(AppState& app, Request& request) {
  if (auto cached = quick_get_news(app, request)) return std::move(*cached);
  return json_response(json::write(news_fetch_all(app)));
}

Response handle_refresh_news(AppState& app, Request&) {
  json::Json out = json::Json::object();
  json::append_member(out, "ok", true);
  json::append_member(out, "news", news_fetch_all(app));
  return json_response(json::write(out));
}

Response handle_get_news_settings(AppState& app, Request&) {
  const NewsConfig config = app.store->read([](const PersistentState& s) { return s.newsConfig; });
  return json_response(json::write(news_config_json(config)));
}

Response handle_put_news_settings(AppState& app, Request& request) {
  NewsConfig config;
  if (auto refused = read_json_body<StoredRecord<NewsConfig>>(request, config, app.clock.now_ms())) return *refused;
  if (auto bad = check_news_config(config)) return json_error_response(ApiError{400, *bad});
  if (auto stored = update_news_config(app, config); !stored) return json_error_response(stored.error());
  // The fetch is given only app, not the new config, so it has to come after the config is stored.
  json::Json news = news_fetch_all(app);
  json::Json out = json::Json::object();
  json::append_member(out, "ok", true);
  json::append_member(out, "config", news_config_json(config));
  json::append_member(out, "news", std::move(news));
  return json_response(json::write(out));
}

}  // namespace bv
