#include "widgets/news.hpp"

#include <set>

#include "json/members.hpp"
#include "json/write.hpp"
#include "net/url_check.hpp"
#include "runtime/text.hpp"
#include "widgets/widget_texts.hpp"

namespace bv {

namespace {

using json::Json;

using json::count_member;
using json::int_member;
using json::member;
using json::text_member;

// The usable title of an entry, or nothing.
std::optional<std::string> entry_title(const Json& e) {
  const std::string* t = text_member(e, "title");
  if (!t) return std::nullopt;
  std::string c = clean_text(*t);
  if (c.empty()) return std::nullopt;
  return c;
}

std::string aihot_url(const Json& e, const WidgetEndpoints& ep) {
  if (const Json* links = member(e, "links"); links && links->is_object()) {
    if (const auto* a = text_member(*links, "aihot")) return *a;
    if (const auto* o = text_member(*links, "original")) return *o;
  }
  return ep.news_aihot_home;
}

std::optional<std::int64_t> rfc3339_member(const Json& e, std::string_view key) {
  const auto* t = text_member(e, key);
  return t ? parse_rfc3339(*t) : std::nullopt;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  return out;
}

constexpr std::string_view kFeedAccept =
    "application/rss+xml, application/atom+xml, application/xml, application/json, text/xml";

}  // namespace

std::optional<NewsItem> hn_hit_item(const Json& hit, std::size_t position, const WidgetEndpoints& ep) {
  auto title = entry_title(hit);
  if (!title) return std::nullopt;
  NewsItem item;
  const std::string* object_id = text_member(hit, "objectID");
  if (object_id && object_id->empty()) object_id = nullptr;
  item.id = "hn-" + (object_id ? *object_id : std::to_string(position));
  item.rank = position + 1;
  if (auto points = count_member(hit, "points")) item.heat = "▲" + std::to_string(*points);
  if (const auto* u = text_member(hit, "url"); u && !u->empty()) {
    item.url = *u;
  } else if (object_id) {
    std::string home = ep.news_hn_home;
    while (!home.empty() && home.back() == '/') home.pop_back();
    item.url = home + "/item?id=" + *object_id;
  } else {
    item.url = ep.news_hn_home;
  }
  item.title = std::move(*title);
  item.source = "HN";
  item.sourceKey = "hn";
  item.publishedAt = int_member(hit, "created_at_i");
  return item;
}

std::optional<NewsItem> v2ex_topic_item(const Json& topic, std::size_t position, const WidgetEndpoints& ep) {
  auto title = entry_title(topic);
  if (!title) return std::nullopt;
  NewsItem item;
  auto id = int_member(topic, "id");
  item.id = "v2ex-" + std::to_string(id ? *id : static_cast<std::int64_t>(position));
  item.rank = position + 1;
  if (auto replies = count_member(topic, "replies")) item.heat = std::to_string(*replies) + "评";
  const auto* u = text_member(topic, "url");
  item.url = u ? *u : ep.news_v2ex_home;
  item.title = std::move(*title);
  item.source = "V2EX";
  item.sourceKey = "v2ex";
  item.publishedAt = int_member(topic, "created");
  return item;
}

std::optional<NewsItem> aihot_topic_item(const Json& topic, std::size_t position, const WidgetEndpoints& ep) {
  auto title = entry_title(topic);
  if (!title) return std::nullopt;
  NewsItem item;
  const auto* id = text_member(topic, "id");
  item.id = "aihot-" + (id ? *id : std::to_string(position));
  item.rank = count_member(topic, "rank").value_or(position + 1);
  for (auto k : {"participantCount", "signalCount", "score"}) {
    if (auto n = count_member(topic, k)) {
      item.heat = "▲" + std::to_string(*n);
      break;
    }
  }
  item.url = aihot_url(topic, ep);
  item.title = std::move(*title);
  item.source = "AIHOT";
  item.sourceKey = "aihot";
  item.publishedAt = rfc3339_member(topic, "latestAt");
  return item;
}

std::optional<NewsItem> aihot_selected_item(const Json& e, std::size_t position, const WidgetEndpoints& ep) {
  auto title = entry_title(e);
  if (!title) return std::nullopt;
  NewsItem item;
  const auto* id = text_member(e, "id");
  item.id = "aihot-sel-" + (id ? *id : std::to_string(position));
  item.rank = position + 1;
  if (auto score = count_member(e, "score")) item.heat = std::to_string(*score) + "分";
  item.url = aihot_url(e, ep);
  item.title = std::move(*title);
  item.source = "AIHOT精选";
  item.sourceKey = "aihot_selected";
  item.publishedAt = rfc3339_member(e, "publishedAt");
  return item;
}

std::optional<std::string> builtin_source_url(std::string_view key, const WidgetEndpoints& ep) {
  if (key == "hn") return ep.news_hn_api + "/api/v1/search?tags=front_page&hitsPerPage=15";
  if (key == "v2ex") return ep.news_v2ex_api + "/api/topics/hot.json";
  if (key == "aihot") return ep.news_aihot_api + "/api/v1/hot-topics";
  if (key == "aihot_selected") return ep.news_aihot_api + "/api/v1/items?mode=selected&window=7d&limit=15";
  return std::nullopt;
}

std::vector<NewsItem> builtin_source_items(std::string_view key, const Json& reply, const WidgetEndpoints& ep) {
  std::vector<NewsItem> items;
  const Json* entries = nullptr;
  std::optional<NewsItem> (*build)(const Json&, std::size_t, const WidgetEndpoints&) = nullptr;
  if (key == "hn") {
    entries = member(reply, "hits");
    build = hn_hit_item;
  } else if (key == "v2ex") {
    entries = &reply;
    build = v2ex_topic_item;
  } else if (key == "aihot" || key == "aihot_selected") {
    entries = member(reply, "items");
    build = key == "aihot" ? aihot_topic_item : aihot_selected_item;
  }
  if (!entries || !entries->is_array()) return items;
  for (std::size_t p = 0; p < entries->size(); ++p)
    if (auto item = build((*entries)[p], p, ep)) items.push_back(std::move(*item));
  return items;
}

NewsOutcome merge_news_lists(const std::vector<std::vector<NewsItem>>& lists, const std::vector<std::string>& failures,
                             std::uint64_t max_items) {
  const std::size_t cap = static_cast<std::size_t>(std::clamp<std::uint64_t>(max_items, 5, 40));
  NewsOutcome out;
  std::set<std::string> seen;
  std::size_t longest = 0;
  for (const auto& l : lists) longest = std::max(longest, l.size());
  for (std::size_t pos = 0; pos < longest; ++pos) {
    for (const auto& l : lists) {
      if (pos >= l.size()) continue;
      if (!seen.insert(lower_ascii(l[pos].title)).second) continue;
      if (out.items.size() >= cap) continue;
      out.items.push_back(l[pos]);
    }
  }
  if (!out.items.empty()) {
    out.success = true;
    if (!failures.empty()) out.text = "部分源异常：" + join(failures, "；");
  } else {
    out.text = failures.empty() ? std::string("暂无热点新闻") : join(failures, "；");
  }
  return out;
}

NewsOutcome fetch_news_sources(const HttpClient& client, const WidgetEndpoints& ep, const NewsConfig& config) {
  if (!ep.network_fetch_enabled) return NewsOutcome{false, {}, std::string(kOfflineText)};
  std::vector<std::vector<NewsItem>> lists;
  std::vector<std::string> failures;
  for (const auto& key : config.sources) {
    auto url = builtin_source_url(key, ep);
    if (!url) continue;
    HttpRequest req;
    req.url = *url;
    req.headers.emplace_back("Accept", "application/json");
    auto body = read_body_limited(client, req, kWidgetBodyLimit);
    if (!body) {
      failures.push_back(key + ": " + body.error().message);
      continue;
    }
    auto parsed = json::parse(*body, json::DupKeys::Collapse);
    if (!parsed.ok()) {
      failures.push_back(key + ": " + std::string(kNotJsonText));
      continue;
    }
    auto items = builtin_source_items(key, parsed.value, ep);
    if (items.empty()) failures.push_back(key + " 无数据");
    else lists.push_back(std::move(items));
  }
  for (const auto& feed : config.customFeeds) {
    const std::string url(trim_unicode_space(feed.url));
    if (!url_is_allowed(url)) {
      failures.push_back(feed.name + ": 地址无效");
      continue;
    }
    HttpRequest req;
    req.url = url;
    req.headers.emplace_back("Accept", std::string(kFeedAccept));
    auto body = read_body_limited(client, req, kWidgetBodyLimit);
    if (!body) {
      failures.push_back(feed.name + ": " + body.error().message);
      continue;
    }
    std::string text = to_valid_utf8(*body);
    std::string_view view = text;
    while (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    view = trim_unicode_space(view);
    const std::string name(trim_unicode_space(feed.name));
    auto items = parse_feed_body(view, custom_feed_key(name), name, url);
    if (items.empty()) failures.push_back(feed.name + " 无可解析条目");
    else lists.push_back(std::move(items));
  }
  return merge_news_lists(lists, failures, config.maxItems);
}

void record_news_attempt(NewsCache& cache, const NewsOutcome& outcome, std::int64_t now_s) {
  cache.lastAttemptAt = now_s;
  if (outcome.success) {
    cache.items = outcome.items;
    cache.lastSuccessAt = now_s;
    cache.reason = outcome.text;
  } else {
    cache.reason = outcome.text;
  }
}

Json news_items_json(const NewsCache& cache, const NewsConfig& config) {
  Json items = Json::array();
  for (const auto& i : cache.items) items.push_back(news_item_json(i));
  Json o = Json::object();
  o["items"] = std::move(items);
  o["mode"] = config.mode;
  o["speed"] = config.speed;
  o["rotateSecs"] = config.rotateSecs;
  Json sources = Json::array();
  for (const auto& s : config.sources) sources.push_back(s);
  o["sources"] = std::move(sources);
  o["observedAt"] = cache.lastSuccessAt ? Json(*cache.lastSuccessAt) : Json(nullptr);
  o["stale"] = !cache.lastSuccessAt || (cache.lastAttemptAt && *cache.lastAttemptAt > *cache.lastSuccessAt);
  if (cache.reason) o["reason"] = *cache.reason;
  else if (!cache.lastSuccessAt) o["reason"] = std::string(kNoDataText);
  else o["reason"] = nullptr;
  return o;
}

std::optional<std::string> check_news_config(const NewsConfig& c) {
  static constexpr std::string_view kSources[] = {"aihot", "aihot_selected", "hn", "v2ex"};
  std::set<std::string_view> seen;
  for (const auto& s : c.sources) {
    if (std::find(std::begin(kSources), std::end(kSources), s) == std::end(kSources))
      return "不支持的新闻源「" + s + "」（可选：aihot / aihot_selected / hn / v2ex）";
    if (!seen.insert(s).second) return "新闻源「" + s + "」重复";
  }
  if (c.customFeeds.size() > 4) return "自定义订阅源最多 4 个";
  for (const auto& f : c.customFeeds) {
    const std::string_view name = trim_unicode_space(f.name);
    if (name.empty() || count_chars(name) > 16 || has_control_char(name)) return "自定义源名称需为 1 ~ 16 个有效字符";
    if (!url_is_allowed(trim_unicode_space(f.url)))
      return "自定义源「" + std::string(name) + "」地址无效（仅允许 https:// 或本机地址）";
  }
  if (c.sources.empty() && c.customFeeds.empty()) return "请至少启用一个新闻源或自定义订阅源";
  if (c.mode != "marquee" && c.mode != "carousel") return "展示模式必须是 marquee 或 carousel";
  if (c.speed != "slow" && c.speed != "normal" && c.speed != "fast") return "滚动速度必须是 slow、normal 或 fast";
  if (c.rotateSecs < 4 || c.rotateSecs > 30) return "轮播间隔需在 4 ~ 30 秒之间";
  if (c.maxItems < 5 || c.maxItems > 40) return "条数上限需在 5 ~ 40 之间";
  return std::nullopt;
}

Json news_config_json(const NewsConfig& config) {
  json::WriteCtx w;
  return write_json(config, w);
}

}  // namespace bv
