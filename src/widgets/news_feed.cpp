/*
 * Turns feed text into news items. parse_feed_body tries JSON first and hands the array elements
 * to feed_json_item; text that does not parse, or holds no entry array, goes on to a plain search
 * for RSS items or Atom entries, whose elements extract_tag_text reads. Both paths put titles
 * through clean_text and drop an entry whose title comes out empty. No state is kept between
 * calls, and the items own copies of their strings, so the views passed in need to live only for
 * the call.
 */
#include "widgets/news_feed.hpp"
#include "json/members.hpp"

#include <chrono>
#include <limits>

#include "runtime/text.hpp"

namespace bv {

namespace {

using json::Json;

// Covers the Unicode White_Space code points, so a no-break or ideographic space (0x3000) in a
// title collapses like a plain blank.
bool is_space_cp(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one scalar value of well-formed UTF-8 at s[i] and moves i past it;
// a stray byte counts as one character of its own.
char32_t next_cp(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps s[i + k] below
  // in range.
  if (i + n > s.size()) n = 1;
  // The mask strips the length bits: for n = 3, 0x7F >> 3 is 0x0F, the four payload bits of the
  // lead byte.
  char32_t cp = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Works in one pass from left to right, so inserted text is not searched again. `from` must not be
// empty, or the search would never move on.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t k = s.find(from, start);
    if (k == std::string::npos) break;
    out.append(s, start, k - start);
    out += to;
    start = k + from.size();
  }
  if (start == 0) return;
  out.append(s, start);
  s = std::move(out);
}

void unwrap_cdata(std::string& s) {
  // 9 and 3 are the lengths of the opening and closing marks; the shortest match, 12 characters,
  // leaves an empty string.
  if (s.size() >= 12 && s.starts_with("<![CDATA[") && s.ends_with("]]>")) s = s.substr(9, s.size() - 12);
}

using json::count_member;
using json::int_member;
using json::member;
using json::text_member;

// Reads exactly n digits, with no sign or blank allowed. `out` has a meaning only when the result
// is true.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t k = at; k < at + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

}  // namespace

Json news_item_json(const NewsItem& item) {
  Json o = Json::object();
  o["id"] = item.id;
  o["source"] = item.source;
  o["sourceKey"] = item.sourceKey;
  o["rank"] = item.rank;
  o["title"] = item.title;
  o["heat"] = item.heat;
  o["url"] = item.url;
  o["publishedAt"] = item.publishedAt ? Json(*item.publishedAt) : Json(nullptr);
  return o;
}

std::string clean_text(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size() && chars < 120;) {
    const std::size_t start = i;
    const char32_t cp = next_cp(text, i);
    if (is_space_cp(cp)) {
      // A blank is only noted here and written before the next visible character. Leading runs
      // vanish because `out` is still empty, trailing ones because nothing follows.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      ++chars;
      pending_space = false;
      // The space counts toward the 120 as well, so the limit is tested again before the character
      // is added.
      if (chars == 120) break;
    }
    // Copies the original bytes rather than re-encoding cp, so a multi-byte character stays whole.
    out.append(text, start, i - start);
    ++chars;
  }
  return out;
}

std::optional<std::string> extract_tag_text(std::string_view block, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  const std::size_t at = block.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  // The name was matched without its closing bracket, so attributes may stand between it and this
  // one.
  const std::size_t gt = block.find('>', at + open.size());
  if (gt == std::string_view::npos) return std::nullopt;
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t end = block.find(close, gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string text(trim_unicode_space(block.substr(gt + 1, end - gt - 1)));
  unwrap_cdata(text);
  // The order matters: with this step first, text escaped twice is decoded fully, as "&amp;lt;"
  // becomes "&lt;" here and a less-than sign in the next step.
  replace_all(text, "&amp;", "&");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&apos;", "'");
  replace_all(text, "&#39;", "'");
  replace_all(text, "&#x27;", "'");
  // The CDATA marks may themselves have been escaped, and then they show up only after the
  // decoding.
  unwrap_cdata(text);
  return clean_text(text);
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test comes before s[4] is read, so the fixed positions up to 18 can be indexed from
  // here on.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    // A fraction needs at least one digit but is otherwise ignored: the time is cut to whole
    // seconds, not rounded.
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  // A time without a zone is refused, since it names no definite moment.
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // Seconds east of UTC: "+08:00" gives 28800, "-05:30" gives -19800.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone is refused. Second 60 is let through for leap seconds and counts as the
  // first second of the next minute.
  if (i != s.size() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Catches dates that have valid digits but do not exist, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days_since = sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted to get back to UTC: 1970-01-01T08:00:00+08:00 gives 0 + 28800 - 28800
  // = 0.
  return days_since * 86400 + h * 3600 + mi * 60 + sec - offset;
}

std::optional<NewsItem> feed_json_item(const Json& e, std::size_t p, std::string_view key, std::string_view name,
                                       std::string_view feed_url) {
  // "name" is tried only when no title text is found; a title that cleans to nothing drops the
  // entry without a look at "name".
  const std::string* raw_title = text_member(e, "title");
  if (!raw_title) raw_title = text_member(e, "name");
  if (!raw_title) return std::nullopt;
  NewsItem item;
  item.title = clean_text(*raw_title);
  if (item.title.empty()) return std::nullopt;
  // The first address found wins; the feed's own address is the last resort, so a headline still
  // has something to open.
  if (const auto* u = text_member(e, "url")) item.url = *u;
  else if (const auto* l = text_member(e, "link")) item.url = *l;
  else if (const Json* links = member(e, "links"); links && links->is_object() && text_member(*links, "original"))
    item.url = *text_member(*links, "original");
  else item.url = std::string(feed_url);
  for (auto k : {"score", "points", "replies"}) {
    if (auto n = count_member(e, k)) {
      item.heat = "▲" + std::to_string(*n);
      break;
    }
  }
  // Id and rank follow the position in the array, so a dropped entry leaves a gap: the third
  // element is always "-2" with rank 3.
  item.id = std::string(key) + "-" + std::to_string(p);
  item.rank = p + 1;
  item.source = std::string(name);
  item.sourceKey = std::string(key);
  if (auto t = int_member(e, "created_at_i")) item.publishedAt = t;
  else if (auto c = int_member(e, "created")) item.publishedAt = c;
  else if (const auto* pa = text_member(e, "publishedAt")) item.publishedAt = parse_rfc3339(*pa);
  return item;
}

std::vector<NewsItem> parse_feed_body(std::string_view text, std::string_view key, std::string_view name,
                                      std::string_view feed_url) {
  std::vector<NewsItem> items;
  // The first character only hints at JSON. Leading blanks would hide it, so the text must come in
  // trimmed.
  if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
    auto parsed = json::parse(text, json::DupKeys::Collapse);
    if (parsed.ok()) {
      const Json* entries = nullptr;
      if (parsed.value.is_array()) {
        entries = &parsed.value;
      } else if (parsed.value.is_object()) {
        // A member of the right name that is not an array is passed over, and the next name is
        // tried.
        for (auto k : {"items", "hits", "data"})
          if (const Json* v = member(parsed.value, k); v && v->is_array()) {
            entries = v;
            break;
          }
      }
      if (entries) {
        // The limit counts elements looked at, dropped ones included; the tag search below counts
        // kept items instead.
        for (std::size_t p = 0; p < entries->size() && p < kFeedItemLimit; ++p)
          if (auto item = feed_json_item((*entries)[p], p, key, name, feed_url)) items.push_back(std::move(*item));
        return items;
      }
    }
  }
  std::string_view open, close;
  if (text.find("<item") != std::string_view::npos) {
    open = "<item";
    close = "</item>";
  } else if (text.find("<entry") != std::string_view::npos) {
    open = "<entry";
    close = "</entry>";
  } else {
    return items;
  }
  std::size_t pos = 0;
  while (items.size() < kFeedItemLimit) {
    const std::size_t at = text.find(open, pos);
    if (at == std::string_view::npos) break;
    const std::size_t body_start = at + open.size();
    const std::size_t end = text.find(close, body_start);
    // An entry that is never closed ends the reading; the items found before it are kept.
    if (end == std::string_view::npos) break;
    const std::string_view block = text.substr(body_start, end - body_start);
    pos = end + close.size();
    auto title = extract_tag_text(block, "title");
    if (!title || title->empty()) continue;
    std::string link;
    // RSS writes the address as the element's text. Atom keeps it in an href attribute, which the
    // other branch looks for.
    if (auto rss = extract_tag_text(block, "link"); rss && rss->size() > 3 && rss->starts_with("http")) {
      link = *rss;
    } else {
      link = std::string(feed_url);
      const std::size_t l = block.find("<link");
      const std::size_t gt = l == std::string_view::npos ? l : block.find('>', l);
      if (gt != std::string_view::npos) {
        const std::string_view tag = block.substr(l + 5, gt - l - 5);
        const std::size_t h = tag.find("href=");
        if (h != std::string_view::npos && h + 5 < tag.size() && (tag[h + 5] == '"' || tag[h + 5] == '\'')) {
          // The value ends at the same kind of quote that opened it. For ` href="x"`, h is 1, the
          // quotes are at 6 and 8, and the substring of length 1 from 7 is x.
          const std::size_t q = tag.find(tag[h + 5], h + 6);
          if (q != std::string_view::npos) link = std::string(trim_unicode_space(tag.substr(h + 6, q - h - 6)));
        }
      }
    }
    NewsItem item;
    // Numbered by items kept so far, so ids and ranks have no gaps here, unlike those from JSON.
    const std::size_t n = items.size();
    item.id = std::string(key) + "-" + std::to_string(n);
    item.rank = n + 1;
    item.source = std::string(name);
    item.sourceKey = std::string(key);
    item.title = std::move(*title);
    item.url = std::move(link);
    items.push_back(std::move(item));
  }
  return items;
}

// Names that differ only in case or in dropped characters share a key: "My Feed!" and "myfeed"
// both give "custom-myfeed". A name with no ASCII letter or digit gives the bare prefix.
std::string custom_feed_key(std::string_view name) {
  std::string key = "custom-";
  for (char c : trim_unicode_space(name))
    if (is_ascii_alnum(c)) key += c;
  return lower_ascii(key);
}

}  // namespace bv
