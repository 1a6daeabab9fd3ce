/*
 * Turns quote text into cached stock data and JSON, and decides how often it is refreshed.
 * merge_stock_attempt decodes a fetched body, parses it piece by piece and updates the cache's
 * quotes, price history and reason; stock_quotes_json then reads that cache in the order of the
 * configured codes. Market hours and the dates of the price history both rest on
 * market_local_time. Cache and time come from the caller, and no lock is taken here.
 */
#include "widgets/stocks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "runtime/text.hpp"
#include "widgets/gbk.hpp"
#include "widgets/widget_texts.hpp"

namespace bv {

namespace {

using namespace std::chrono;

// Sign, digits with an optional fraction (or a fraction alone), optional
// exponent; nothing else, so "inf" and "NaN" are refused by their form.
std::optional<double> read_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t int_start = i;
  while (i < s.size() && is_ascii_digit(s[i])) ++i;
  std::size_t digits = i - int_start;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    digits += i - frac_start;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "-" do not.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // from_chars takes a leading minus but no plus. front() is valid because at least one digit was
  // found.
  std::string_view body = s.front() == '+' ? s.substr(1) : s;
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  // The form alone does not bound the size: "1e999" is well formed but out of range for a double.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Empty fields are kept, so later fields hold their positions: "a~~b" gives three parts, and an
// empty text gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t k = s.find(sep, start);
    out.push_back(s.substr(start, k == std::string_view::npos ? std::string_view::npos : k - start));
    if (k == std::string_view::npos) return out;
    start = k + 1;
  }
}

// US clocks change at 2:00 local time on the second Sunday of March, which is 07:00 UTC, and on
// the first Sunday of November, which is 06:00 UTC because summer time still applies.
bool us_summer_time(sys_days day, std::int64_t now_ms) {
  const year y = year_month_day(day).year();
  const auto start = sys_days(y / March / Sunday[2]) + hours(7);
  const auto end = sys_days(y / November / Sunday[1]) + hours(6);
  const sys_time<milliseconds> t{milliseconds(now_ms)};
  return t >= start && t < end;
}

bool has_prefix(std::string_view code, std::string_view p) { return code.substr(0, 2) == p; }

bool valid_code(std::string_view c) {
  auto all = [&](std::size_t from, auto pred) { return std::all_of(c.begin() + from, c.end(), pred); };
  // Must come first: for a one-letter code, all(2, ...) would start past the end.
  if (c.size() < 3) return false;
  if (has_prefix(c, "sh") || has_prefix(c, "sz")) return c.size() == 8 && all(2, is_ascii_digit);
  if (has_prefix(c, "hk")) return c.size() <= 10 && all(2, is_ascii_alnum);
  if (has_prefix(c, "us"))
    return c.size() <= 12 && all(2, [](char x) { return is_ascii_alnum(x) || x == '.'; });
  return false;
}

}  // namespace

std::optional<StockQuote> parse_stock_quote_line(std::string_view piece) {
  std::string_view line = trim_unicode_space(piece);
  if (!line.starts_with("v_")) return std::nullopt;
  line.remove_prefix(2);
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view code = trim_unicode_space(line.substr(0, eq));
  std::string_view value = trim_unicode_space(line.substr(eq + 1));
  // The size test refuses a lone quote, which would otherwise pass as both the opening and the
  // closing one.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  const auto fields = split(value.substr(1, value.size() - 2), '~');
  // 32 is the highest index read below, so 33 fields are the least that will do.
  if (fields.size() < 33) return std::nullopt;
  StockQuote q;
  const std::pair<std::size_t, double*> numbers[] = {
      {3, &q.price}, {4, &q.prevClose}, {31, &q.change}, {32, &q.changePct}};
  for (auto [index, slot] : numbers) {
    auto d = read_decimal(trim_unicode_space(fields[index]));
    // One unreadable number discards the whole quote, so no half-filled entry gets out.
    if (!d) return std::nullopt;
    *slot = *d;
  }
  std::string_view name = trim_unicode_space(fields[1]);
  if (name.empty()) return std::nullopt;
  q.code = std::string(code);
  q.name = std::string(name);
  return q;
}

std::vector<StockQuote> parse_stock_quotes(std::string_view text) {
  std::vector<StockQuote> out;
  std::size_t start = 0;
  // After a final separator `start` equals the text size; the empty last piece gives no quote and
  // ends the loop.
  while (start <= text.size()) {
    std::size_t k = text.find_first_of("\n;", start);
    std::string_view piece = text.substr(start, k == std::string_view::npos ? std::string_view::npos : k - start);
    if (auto q = parse_stock_quote_line(piece)) out.push_back(std::move(*q));
    if (k == std::string_view::npos) break;
    start = k + 1;
  }
  return out;
}

MarketLocalTime market_local_time(std::string_view code, std::int64_t now_ms) {
  const sys_time<milliseconds> t{milliseconds(now_ms)};
  // UTC+8 serves any code that does not start with "us", unknown prefixes included.
  std::int64_t offset_s = 8 * 3600;
  if (has_prefix(code, "us")) offset_s = us_summer_time(floor<days>(t), now_ms) ? -4 * 3600 : -5 * 3600;
  // Shifts the time point itself, so its calendar fields read as local time although the type
  // still says system time.
  const auto local = t + seconds(offset_s);
  // floor keeps the time of day from going negative, even before 1970. For a "sh" code, now_ms =
  // 1000 gives 1970-01-01 and 28801 seconds of day.
  const sys_days day = floor<days>(local);
  const auto in_day = local - day;
  MarketLocalTime m;
  m.date = year_month_day(day);
  m.weekday = weekday(day);
  m.seconds_of_day = duration_cast<seconds>(in_day).count();
  m.nanos = duration_cast<nanoseconds>(in_day - seconds(m.seconds_of_day)).count();
  return m;
}

// Goes by weekday and clock alone; exchange holidays are not taken into account.
bool is_stock_market_open(std::string_view code, std::int64_t now_ms) {
  const MarketLocalTime local = market_local_time(code, now_ms);
  if (local.weekday == Saturday || local.weekday == Sunday) return false;
  if (code.size() < 2) return false;
  // A third byte that continues a UTF-8 character means the first two bytes do not end on a
  // character boundary.
  if (code.size() > 2 && (static_cast<unsigned char>(code[2]) & 0xC0) == 0x80) return false;
  // Minutes since local midnight: 570 is 09:30, 690 is 11:30, 780 is 13:00, 900 is 15:00 and 960
  // is 16:00. The closing minute itself counts as closed.
  const std::int64_t t = local.seconds_of_day / 60;
  const std::string_view p = code.substr(0, 2);
  if (p == "sh" || p == "sz") return (t >= 570 && t < 690) || (t >= 780 && t < 900);
  if (p == "hk") return (t >= 570 && t < 720) || (t >= 780 && t < 960);
  if (p == "us") return t >= 570 && t < 960;
  return false;
}

// One open market is enough to put the whole list on the 30-second period; an empty list gets 600.
std::int64_t stock_refresh_period(const std::vector<std::string>& codes, std::int64_t now_ms) {
  for (const auto& c : codes)
    if (is_stock_market_open(c, now_ms)) return 30;
  return 600;
}

void merge_stock_attempt(StockCache& cache, const std::vector<std::string>& codes, const Result<std::string>& body,
                         std::int64_t now_ms) {
  const std::int64_t now_s = floor<seconds>(sys_time<milliseconds>(milliseconds(now_ms))).time_since_epoch().count();
  // Stamped before the outcome is known, so failures count as attempts too. They leave quotes and
  // lastSuccessAt alone, and the old data is served as stale.
  cache.lastAttemptAt = now_s;
  if (!body) {
    cache.reason = body.error().message;
    return;
  }
  std::vector<StockQuote> quotes = parse_stock_quotes(decode_quote_body(*body));
  // With no codes configured, an empty result is a success and clears the quotes.
  if (quotes.empty() && !codes.empty()) {
    cache.reason = "行情数据无效或代码不存在";
    return;
  }
  for (const auto& q : quotes) {
    const auto day = market_local_time(q.code, now_ms).date;
    auto [it, added] = cache.history.try_emplace(q.code, SparklineHistory{day, {}});
    SparklineHistory& h = it->second;
    // The history covers one day by the market's own date; the first quote of a new date starts it
    // over.
    if (h.marketDay != day) {
      h.points.clear();
      h.marketDay = day;
    }
    // Drops the oldest point to make room, so the list does not grow past the limit.
    if (h.points.size() >= kSparklinePoints) h.points.erase(h.points.begin());
    h.points.push_back(q.price);
  }
  const std::set<std::string_view> configured(codes.begin(), codes.end());
  // Runs after the points were added, so a quote for a code that is not configured leaves no
  // history behind.
  std::erase_if(cache.history, [&](const auto& e) { return !configured.contains(e.first); });
  std::string missing;
  // Missing codes make a partial success: they are named in the reason, while the quotes that did
  // arrive are stored and the success time moves on.
  for (const auto& c : codes) {
    bool found = std::any_of(quotes.begin(), quotes.end(), [&](const StockQuote& q) { return q.code == c; });
    if (found) continue;
    if (!missing.empty()) missing += ", ";
    missing += c;
  }
  if (missing.empty()) cache.reason.reset();
  else cache.reason = "代码无效：" + missing;
  // Has to wait until here, since the loops above still read `quotes`.
  cache.quotes = std::move(quotes);
  cache.lastSuccessAt = now_s;
}

// Yields one entry per call and leaves `next` behind the code it used, so repeated calls walk the
// list once. Codes without a cached quote are skipped.
std::optional<json::Json> stock_quote_entry_json(std::vector<std::string>::const_iterator& next,
                                                 std::vector<std::string>::const_iterator end,
                                                 const StockCache& cache) {
  for (; next != end; ++next) {
    auto q =
        std::find_if(cache.quotes.begin(), cache.quotes.end(), [&](const StockQuote& x) { return x.code == *next; });
    if (q == cache.quotes.end()) continue;
    ++next;
    json::Json e = json::Json::object();
    e["code"] = q->code;
    e["name"] = q->name;
    e["price"] = q->price;
    e["prevClose"] = q->prevClose;
    e["change"] = q->change;
    e["changePct"] = q->changePct;
    json::Json spark = json::Json::array();
    if (auto h = cache.history.find(q->code); h != cache.history.end())
      for (double p : h->second.points) spark.push_back(p);
    e["spark"] = std::move(spark);
    return e;
  }
  return std::nullopt;
}

json::Json stock_quotes_json(const StockCache& cache, const std::vector<std::string>& codes) {
  json::Json quotes = json::Json::array();
  auto next = codes.cbegin();
  while (auto e = stock_quote_entry_json(next, codes.cend(), cache)) quotes.push_back(std::move(*e));
  json::Json out = json::Json::object();
  out["quotes"] = std::move(quotes);
  out["observedAt"] = cache.lastSuccessAt ? json::Json(*cache.lastSuccessAt) : json::Json(nullptr);
  // A success gives both stamps the same second, so a later attempt stamp means that the latest
  // try failed.
  out["stale"] = !cache.lastSuccessAt || (cache.lastAttemptAt && *cache.lastAttemptAt > *cache.lastSuccessAt);
  // A stored reason comes first; without one, a past success gives null and a cache that never
  // succeeded gives the no-data text.
  if (cache.reason) out["reason"] = *cache.reason;
  else if (cache.lastSuccessAt) out["reason"] = nullptr;
  else out["reason"] = std::string(kNoDataText);
  return out;
}

Result<std::vector<std::string>> check_stock_codes(const std::vector<std::string>& codes) {
  std::vector<std::string> trimmed;
  trimmed.reserve(codes.size());
  for (const auto& c : codes) trimmed.emplace_back(trim_unicode_space(c));
  if (trimmed.size() > 8) return Error("自选最多 8 个");
  for (std::size_t k = 0; k < trimmed.size(); ++k) {
    const std::string& c = trimmed[k];
    if (!valid_code(c)) return Error("代码「" + c + "」无效（格式如 sh600519 / sz000001 / hkHSI / usAAPL）");
    // Compares only with earlier codes, after trimming, so "sh600519" and " sh600519" clash at the
    // second one. Case counts.
    if (std::find(trimmed.begin(), trimmed.begin() + static_cast<std::ptrdiff_t>(k), c) !=
        trimmed.begin() + static_cast<std::ptrdiff_t>(k))
      return Error("代码「" + c + "」重复");
  }
  return trimmed;
}

// Commas between codes stay bare, while other bytes outside ASCII letters, digits and the dot are
// percent-encoded: a space (0x20) becomes "%20". Two codes give "/q=sh600519,usAAPL" after the
// base.
std::string stock_quote_url(std::string_view base, const std::vector<std::string>& codes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(base);
  url += "/q=";
  for (std::size_t k = 0; k < codes.size(); ++k) {
    if (k) url += ',';
    for (char ch : codes[k]) {
      if (is_ascii_alnum(ch) || ch == '.') {
        url += ch;
      } else {
        const auto b = static_cast<unsigned char>(ch);
        url += '%';
        url += kHex[b >> 4];
        url += kHex[b & 0xF];
      }
    }
  }
  return url;
}

}  // namespace bv
