/*
 * Serves the stock quotes and the watch-list behind them. Reads go through quick_get_stocks, which
 * answers from the cache while it is fresh, and fetch otherwise. A new watch-list is checked and
 * stored, then quotes are fetched for the reply.
 */
#include "server/routes/stock_routes.hpp"

#include "json/write.hpp"
#include "server/commands/widget_commands.hpp"
#include "server/state/app_state.hpp"
#include "server/state/widget_data.hpp"
#include "storage/input_records.hpp"
#include "widgets/refresh.hpp"
#include "widgets/stocks.hpp"

namespace bv {

namespace {

json::Json codes_json(const std::vector<std::string>& codes) {
  json::Json arr = json::Json::array();
  for (const auto& c : codes) arr.push_back(c);
  return arr;
}

}  // namespace

std::optional<Response> quick_get_stocks(AppState& app, Request&) {
  const auto codes = app.store->read([](const PersistentState& s) { return s.stockCodes; });
  const auto last = stocks_last_attempt(app);
  // With no attempt recorded there is nothing to measure an age from, so the caller goes on to
  // fetch.
  if (!last) return std::nullopt;
  // Read once, so the refresh period and the cache's age are judged at the same instant. The
  // period depends on the codes as well as the time; the age is compared in whole seconds, so
  // 61500 ms counts as 61.
  const std::int64_t now_ms = app.clock.now_ms();
  if (!cache_is_fresh(last, stock_refresh_period(codes, now_ms), now_ms / 1000)) return std::nullopt;
  return json_response(json::write(stocks_snapshot_json(app)));
}

Response handle_get_stocks(AppState& app, Request& request) {
  if (auto cached = quick_get_stocks(app, request)) return std::move(*cached);
  return json_response(json::write(stocks_fetch_quotes(app)));
}

Response handle_get_stock_settings(AppState& app, Request&) {
  const auto codes = app.store->read([](const PersistentState& s) { return s.stockCodes; });
  json::Json out = json::Json::object();
  json::append_member(out, "codes", codes_json(codes));
  return json_response(json::write(out));
}

Response handle_put_stock_settings(AppState& app, Request& request) {
  StockSettings body;
  if (auto refused = read_json_body<InputRecord<StockSettings>>(request, body, app.clock.now_ms())) return *refused;
  // From here on the checked list is used, for storing and for the reply, and not the one in the
  // body.
  auto codes = check_stock_codes(body.codes);
  if (!codes) return json_error_response(ApiError{400, codes.error().message});
  if (auto stored = update_stock_codes(app, *codes); !stored) return json_error_response(stored.error());
  // Takes no codes, so the new list must already be stored.
  json::Json stocks = stocks_fetch_quotes(app);
  json::Json out = json::Json::object();
  json::append_member(out, "ok", true);
  json::append_member(out, "codes", codes_json(*codes));
  json::append_member(out, "stocks", std::move(stocks));
  return json_response(json::write(out));
}

}  // namespace bv
