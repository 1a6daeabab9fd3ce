// News headlines and the text tools that make them: the title cleaner, the
// element-text reader and the reader of users' own JSON, RSS and Atom feeds.
// Feeds are read by plain text search, never as a document tree, and
// stop after 15 entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace bv {

struct NewsItem {
  std::string id;
  std::string source;
  std::string sourceKey;
  std::uint64_t rank = 0;
  std::string title;  // cleaned, 1 to 120 characters
  std::string heat;
  std::string url;
  std::optional<std::int64_t> publishedAt;
  bool operator==(const NewsItem&) const = default;
};

inline constexpr std::size_t kFeedItemLimit = 15;

// The eight keys in their order; an absent publishedAt as null.
json::Json news_item_json(const NewsItem& item);

// White-space runs become one space, the ends are cut, and only the first
// 120 characters stay.
std::string clean_text(std::string_view text);

// The cleaned text of the first `<tag ...>...</tag>` in `block` (CDATA
// unwrapped, seven entities decoded), or nothing when the element is
// missing, unclosed or self-closing.
std::optional<std::string> extract_tag_text(std::string_view block, std::string_view tag);

// An RFC 3339 time ("T", "t" or a space between date and clock) as Unix
// seconds.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// One element of a JSON feed at 0-based position `p`; nothing when it has no
// usable title.
std::optional<NewsItem> feed_json_item(const json::Json& element, std::size_t p, std::string_view key,
                                       std::string_view name, std::string_view feed_url);

// At most 15 items from a decoded, trimmed feed text: a JSON entry array
// when the text is JSON with one, else RSS items or Atom entries.
std::vector<NewsItem> parse_feed_body(std::string_view text, std::string_view key, std::string_view name,
                                      std::string_view feed_url);

// "custom-" and the ASCII letters and digits of the trimmed name, lower-cased.
std::string custom_feed_key(std::string_view name);

}  // namespace bv
