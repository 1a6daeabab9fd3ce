// The stock-quote widget below the server: the quote-line decoder, the
// market clock and trading hours, the cache with its sparklines, the merge
// of one fetch attempt, the stocks JSON, the watch-list check and the fetch
// of the reply body.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "net/http_client.hpp"
#include "runtime/result.hpp"

namespace bv {

struct StockQuote {
  std::string code;
  std::string name;
  double price = 0;
  double prevClose = 0;
  double change = 0;
  double changePct = 0;
  bool operator==(const StockQuote&) const = default;
};

struct SparklineHistory {
  std::chrono::year_month_day marketDay;
  std::vector<double> points;  // oldest first, at most kSparklinePoints
};

inline constexpr std::size_t kSparklinePoints = 120;

// Not persisted; stamps are whole Unix seconds.
struct StockCache {
  std::optional<std::int64_t> lastSuccessAt;
  std::optional<std::int64_t> lastAttemptAt;
  std::vector<StockQuote> quotes;  // reply order, unconfigured codes included
  std::optional<std::string> reason;
  std::map<std::string, SparklineHistory> history;
};

// One reply piece `v_CODE="f0~f1~...";` (white space around the parts does not
// matter). Nothing for a piece that is not a usable quote.
std::optional<StockQuote> parse_stock_quote_line(std::string_view piece);

// Every quote of a decoded reply, in order; pieces end at "\n" and at ";".
std::vector<StockQuote> parse_stock_quotes(std::string_view text);

struct MarketLocalTime {
  std::chrono::year_month_day date;
  std::chrono::weekday weekday;
  std::int64_t seconds_of_day = 0;
  std::int64_t nanos = 0;
};

// The instant (Unix ms) in the code's market clock: US Eastern with its
// summer time for "us" codes, UTC+8 for every other code.
MarketLocalTime market_local_time(std::string_view code, std::int64_t now_ms);

// Weekday trading hours of the code's market (no public holidays).
bool is_stock_market_open(std::string_view code, std::int64_t now_ms);

// 30 s when any configured code's market is open now, else 600 s.
std::int64_t stock_refresh_period(const std::vector<std::string>& codes, std::int64_t now_ms);

// Merges one completed attempt: `body` is the raw reply (empty and ok for an
// empty watch-list) or the failure text. Always stamps lastAttemptAt.
void merge_stock_attempt(StockCache& cache, const std::vector<std::string>& codes, const Result<std::string>& body,
                         std::int64_t now_ms);

// The quote entry of the first of `codes` that has a cached quote; `codes`
// is advanced past it (to its end when none has).
std::optional<json::Json> stock_quote_entry_json(std::vector<std::string>::const_iterator& next,
                                                 std::vector<std::string>::const_iterator end, const StockCache& cache);

// {quotes, observedAt, stale, reason} for the configured codes, in their order.
json::Json stock_quotes_json(const StockCache& cache, const std::vector<std::string>& codes);

// The watch-list of a settings body: trimmed, at most 8, each well-formed
// and given once. The error is the refusal message.
Result<std::vector<std::string>> check_stock_codes(const std::vector<std::string>& codes);

// base + "/q=" + the codes joined by ","; bytes other than ASCII letters,
// digits and "." are percent-encoded, so a code read from a hand-edited state
// file cannot reach into the path or the query.
std::string stock_quote_url(std::string_view base, const std::vector<std::string>& codes);

// The reply body of one quote request, or the failure text. An empty
// watch-list sends nothing and gives an empty body.
Result<std::string> fetch_stock_body(const HttpClient& client, std::string_view base,
                                     const std::vector<std::string>& codes, bool network_enabled);

}  // namespace bv
