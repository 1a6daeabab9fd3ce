// The information widgets' data as the server holds it: the payloads read
// from the caches, and the one fetch of each feed (fetch, store, publish).
#pragma once

#include "json/json.hpp"
#include "server/state/app_state.hpp"

namespace bv {

// From the caches, never fetching.
json::Json weather_snapshot_json(const AppState& app);
json::Json stocks_snapshot_json(const AppState& app);
json::Json news_snapshot_json(const AppState& app);

// One attempt each: the request with no lock held, the outcome stored under
// the cache's own lock, the payload published under its widget key and
// returned. They block for the length of the requests: callers run them on
// `app.fetches`.
json::Json weather_fetch_forecast(AppState& app);
json::Json stocks_fetch_quotes(AppState& app);
json::Json news_fetch_all(AppState& app);

// The cache's last attempt, in whole Unix seconds.
std::optional<std::int64_t> weather_last_attempt(const AppState& app);
std::optional<std::int64_t> stocks_last_attempt(const AppState& app);
std::optional<std::int64_t> news_last_attempt(const AppState& app);

}  // namespace bv
