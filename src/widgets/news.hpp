// The news widget below the server: the built-in sources' entry builders,
// the fetch of every configured source and feed, the merge of their lists,
// the cache, the payload and the settings checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "net/http_client.hpp"
#include "storage/records.hpp"
#include "widgets/endpoints.hpp"
#include "widgets/news_feed.hpp"

namespace bv {

// Not persisted; stamps in whole Unix seconds.
struct NewsCache {
  std::optional<std::int64_t> lastSuccessAt;
  std::optional<std::int64_t> lastAttemptAt;
  std::vector<NewsItem> items;
  std::optional<std::string> reason;
};

inline constexpr std::int64_t kNewsPeriodSecs = 600;

// Entry builders of the built-in sources, for the element at 0-based
// `position` of the reply's entry array; nothing without a usable title.
std::optional<NewsItem> hn_hit_item(const json::Json& hit, std::size_t position, const WidgetEndpoints& ep);
std::optional<NewsItem> v2ex_topic_item(const json::Json& topic, std::size_t position, const WidgetEndpoints& ep);
std::optional<NewsItem> aihot_topic_item(const json::Json& topic, std::size_t position, const WidgetEndpoints& ep);
std::optional<NewsItem> aihot_selected_item(const json::Json& item, std::size_t position, const WidgetEndpoints& ep);

// The items of one built-in source's parsed reply (entry array per source);
// an unknown key gives none.
std::vector<NewsItem> builtin_source_items(std::string_view key, const json::Json& reply, const WidgetEndpoints& ep);

// The request address of a built-in source, or nothing for an unknown key.
std::optional<std::string> builtin_source_url(std::string_view key, const WidgetEndpoints& ep);

struct NewsOutcome {
  bool success = false;
  std::vector<NewsItem> items;
  std::optional<std::string> text;  // failure text, or the warning of a partial success
};

// Interleaves the lists by position, drops repeated titles (ASCII case
// ignored) and caps the result at maxItems clamped to 5..40.
NewsOutcome merge_news_lists(const std::vector<std::vector<NewsItem>>& lists, const std::vector<std::string>& failures,
                             std::uint64_t max_items);

// Asks every configured source and feed, one after the other.
NewsOutcome fetch_news_sources(const HttpClient& client, const WidgetEndpoints& ep, const NewsConfig& config);

void record_news_attempt(NewsCache& cache, const NewsOutcome& outcome, std::int64_t now_s);

// The news payload: items, mode, speed, rotateSecs, sources, observedAt, stale, reason.
json::Json news_items_json(const NewsCache& cache, const NewsConfig& config);

// Nothing, or the refusal message of the first failing check.
std::optional<std::string> check_news_config(const NewsConfig& config);

json::Json news_config_json(const NewsConfig& config);

}  // namespace bv
