/*
 * Turns forecast replies into the JSON payload of the weather widget and answers city searches. A
 * fetch builds a URL, reads and parses the reply, and decodes it into one record.
 * `record_weather_attempt` stores that outcome in a `WeatherCache`, `weather_data_json` turns the
 * cache into a payload, and `weather_view_json` then adds the display settings and, for a preview,
 * simulated values. The search shares the fetch step but stores nothing. Apart from the codes
 * table, which is parsed on first use and then kept, the functions hold no state: the cache
 * belongs to the caller.
 */
#include "widgets/weather.hpp"

#include <charconv>
#include <cmath>
#include <mutex>

#include "json/members.hpp"
#include "json/write.hpp"
#include "runtime/text.hpp"
#include "widgets/widget_texts.hpp"

namespace bv {

namespace {

using json::Json;

// Keys are the decimal text of the code, because the lookup goes through `std::to_string`. Only
// codes 0 and 1 carry a `nightIcon`; the others show the same icon day and night.
constexpr std::string_view kWeatherCodesJson = R"({
  "fallback": {"textZh": "未知", "icon": "cloudy"},
  "codes": {
    "0": {"textZh": "晴", "icon": "clear", "nightIcon": "clear_night"},
    "1": {"textZh": "晴间多云", "icon": "partly", "nightIcon": "clear_night"},
    "2": {"textZh": "多云", "icon": "partly"},
    "3": {"textZh": "阴", "icon": "cloudy"},
    "45": {"textZh": "雾", "icon": "fog"},
    "48": {"textZh": "冻雾", "icon": "fog"},
    "51": {"textZh": "小毛毛雨", "icon": "drizzle"},
    "53": {"textZh": "毛毛雨", "icon": "drizzle"},
    "55": {"textZh": "大毛毛雨", "icon": "drizzle"},
    "56": {"textZh": "冻毛毛雨", "icon": "drizzle"},
    "57": {"textZh": "强冻毛毛雨", "icon": "drizzle"},
    "61": {"textZh": "小雨", "icon": "rain"},
    "63": {"textZh": "中雨", "icon": "rain"},
    "65": {"textZh": "大雨", "icon": "rain"},
    "66": {"textZh": "冻雨", "icon": "rain"},
    "67": {"textZh": "强冻雨", "icon": "rain"},
    "71": {"textZh": "小雪", "icon": "snow"},
    "73": {"textZh": "中雪", "icon": "snow"},
    "75": {"textZh": "大雪", "icon": "snow"},
    "77": {"textZh": "米雪", "icon": "snow"},
    "80": {"textZh": "阵雨", "icon": "rain"},
    "81": {"textZh": "强阵雨", "icon": "rain"},
    "82": {"textZh": "暴雨", "icon": "rain"},
    "85": {"textZh": "阵雪", "icon": "snow"},
    "86": {"textZh": "强阵雪", "icon": "snow"},
    "95": {"textZh": "雷暴", "icon": "storm"},
    "96": {"textZh": "雷暴伴冰雹", "icon": "storm"},
    "99": {"textZh": "强雷暴伴冰雹", "icon": "storm"}
  }
})";

// One simulated reading per condition word; `word` doubles as the icon name in the payload.
struct PreviewRow {
  std::string_view word, textZh;
  bool isDay;
  std::uint64_t code;
  double windKmh, tempC, feelsC;
  std::uint64_t humidity;
};

// These words are also the accepted preview conditions, so adding or removing a row changes what
// `check_weather_display` lets through.
constexpr PreviewRow kPreviewRows[] = {
    {"clear", "晴", true, 0, 8.0, 24.0, 24.0, 42},     {"clear_night", "晴夜", false, 0, 6.0, 14.0, 13.0, 58},
    {"partly", "多云", true, 2, 11.0, 21.0, 20.5, 55}, {"cloudy", "阴", true, 3, 12.0, 18.0, 17.5, 68},
    {"fog", "雾", true, 45, 5.0, 12.0, 11.5, 94},      {"drizzle", "毛毛雨", true, 53, 12.0, 17.0, 16.0, 84},
    {"rain", "中雨", true, 63, 18.0, 16.0, 14.5, 88},  {"snow", "小雪", true, 71, 14.0, -2.0, -6.0, 82},
    {"storm", "雷暴", true, 95, 42.0, 19.0, 17.0, 92},
};

// The pointer refers to the constant table, so it stays valid for the whole run; null means the
// word is unknown.
const PreviewRow* preview_row(std::string_view word) {
  for (const auto& r : kPreviewRows)
    if (r.word == word) return &r;
  return nullptr;
}

using json::member;

// Gives null for a missing key, a non-array or an index past the end, so a value array shorter
// than `time` yields null fields instead of an out-of-range read.
const Json* element(const Json& obj, std::string_view key, std::size_t i) {
  const Json* arr = member(obj, key);
  if (!arr || !arr->is_array() || i >= arr->size()) return nullptr;
  return &(*arr)[i];
}

// Rounds to one decimal, halves away from zero: 21.26 becomes 212.6, then 213, then 21.3. Missing
// and non-numeric values become JSON null.
Json rounded1(const Json* v) {
  if (!v || !v->is_number()) return nullptr;
  double r = std::round(v->get<double>() * 10.0) / 10.0;
  // Multiplying a huge value by 10 can overflow to infinity, which JSON cannot express, so it
  // becomes null too.
  if (!std::isfinite(r)) return nullptr;
  return r;
}

Json int_or_null(const Json* v) {
  auto i = json::int_value(v);
  return i ? Json(*i) : Json(nullptr);
}

// The (at most five) characters after the first "T".
std::optional<std::string> clock_text(const Json* v) {
  // Callers tell two cases apart: no text at all gives nothing, while a text without a "T" gives
  // an empty string.
  if (!v || !v->is_string()) return std::nullopt;
  const std::string& s = v->get_ref<const std::string&>();
  std::size_t t = s.find('T');
  if (t == std::string::npos) return std::string();
  std::size_t end = t + 1;
  for (int n = 0; n < 5 && end < s.size(); ++n) {
    // One character is the lead byte plus its UTF-8 continuation bytes (10xxxxxx), so the cut
    // never splits a character. "2026-12-25T07:41:30" gives "07:41".
    ++end;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  }
  return s.substr(t + 1, end - t - 1);
}

// Reads between `min` and `max` digits at `i` and moves `i` past them, even when there are too few
// and it returns false. Callers allow at most four digits, so the conversion cannot overflow an
// int.
bool read_digits(std::string_view s, std::size_t& i, std::size_t min, std::size_t max, int& out) {
  std::size_t start = i;
  while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') ++i;
  if (i - start < min) return false;
  std::from_chars(s.data() + start, s.data() + i, out);
  return true;
}

// Takes a bare date only, with one or two digits for month and day; anything else gives an empty
// string. "2026-12-25" is a Friday, index 5, so the result is "周五".
std::string weekday_text(const Json* v) {
  if (!v || !v->is_string()) return "";
  std::string_view s = v->get_ref<const std::string&>();
  std::size_t i = 0;
  int y = 0, m = 0, d = 0;
  // The short-circuit order matters: the length is tested before each `s[i++]`, and that increment
  // steps over the dash. The final `i != s.size()` rejects trailing text such as a time.
  if (!read_digits(s, i, 4, 4, y) || i >= s.size() || s[i++] != '-' || !read_digits(s, i, 1, 2, m) || i >= s.size() ||
      s[i++] != '-' || !read_digits(s, i, 1, 2, d) || i != s.size())
    return "";
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
  // The digits alone allow dates like 2026-02-30 or month 13; `sys_days` below needs a real date.
  if (!ymd.ok()) return "";
  static constexpr std::string_view kNames[] = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
  // `c_encoding` counts from 0 for Sunday, which fixes the order of `kNames`.
  return std::string(kNames[weekday(sys_days(ymd)).c_encoding()]);
}

// The entries of hourly/daily: one per element of its `time` array.
std::size_t series_length(const Json& reply, std::string_view key) {
  // A result above zero also proves that the series is an object, which the loops in
  // `weather_parse_forecast` rely on when they dereference it.
  const Json* series = member(reply, key);
  if (!series || !series->is_object()) return 0;
  const Json* time = member(*series, "time");
  return time && time->is_array() ? time->size() : 0;
}

// Only an integer 0 means night; a missing or unusable value counts as day.
bool is_day_value(const Json* v) {
  auto i = json::int_value(v);
  return !(i && *i == 0);
}

}  // namespace

// The local static makes the first call parse the table, even with several threads calling, and
// later calls return the same object.
const Json& weather_codes_table() {
  static const Json table = [] {
    auto p = json::parse(kWeatherCodesJson, json::DupKeys::Collapse);
    // The text is compiled in, so a parse failure is a programming mistake in the literal and not
    // a runtime condition to report.
    if (!p.ok()) throw std::logic_error("valid weather-codes.json");
    return std::move(p.value);
  }();
  return table;
}

// Resolves a code to text and icon. Code 0 at night keeps "晴" but switches to "clear_night"; code
// 2 at night stays "partly", having no night icon. The literals used here apply only when the
// chosen entry lacks a text value.
WeatherCondition weather_code_lookup(std::int64_t code, bool is_day) {
  const Json& table = weather_codes_table();
  // `table` is const, so `[]` cannot insert a missing key: "codes" and "fallback" must both exist
  // in the literal.
  const Json* entry = member(table["codes"], std::to_string(code));
  if (!entry || !entry->is_object()) entry = &table["fallback"];
  auto text = [&](std::string_view key) -> const std::string* {
    const Json* v = member(*entry, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
  };
  WeatherCondition c;
  c.textZh = text("textZh") ? *text("textZh") : "未知";
  const std::string* icon = !is_day && text("nightIcon") ? text("nightIcon") : text("icon");
  c.icon = icon ? *icon : "cloudy";
  return c;
}

// A missing `current` or temperature fails the whole decode. Every other gap is tolerated and
// becomes null, -1, an empty text or an empty list.
Result<Json> weather_parse_forecast(const Json& reply, std::string_view city_name, std::int64_t now_s) {
  const Json* current = member(reply, "current");
  if (!current) return Error("天气数据缺少 current");
  const Json* temp = member(*current, "temperature_2m");
  if (!temp || !temp->is_number()) return Error("天气数据缺少温度");
  // -1 is not in the table, so a missing code ends up with the fallback condition.
  const std::int64_t code = json::int_value(member(*current, "weather_code")).value_or(-1);
  const bool is_day = is_day_value(member(*current, "is_day"));
  const WeatherCondition cond = weather_code_lookup(code, is_day);

  Json hourly = Json::array();
  const Json* h = member(reply, "hourly");
  // `h` may be null, but then the length is 0 and the body never runs. The daily loop depends on
  // the same guarantee.
  for (std::size_t i = 0, n = series_length(reply, "hourly"); i < n; ++i) {
    Json e = Json::object();
    e["t"] = clock_text(element(*h, "time", i)).value_or("");
    e["tempC"] = rounded1(element(*h, "temperature_2m", i));
    e["pop"] = int_or_null(element(*h, "precipitation_probability", i));
    hourly.push_back(std::move(e));
  }
  Json daily = Json::array();
  const Json* d = member(reply, "daily");
  for (std::size_t i = 0, n = series_length(reply, "daily"); i < n; ++i) {
    Json e = Json::object();
    const std::int64_t dcode = json::int_value(element(*d, "weather_code", i)).value_or(-1);
    e["d"] = weekday_text(element(*d, "time", i));
    e["maxC"] = rounded1(element(*d, "temperature_2m_max", i));
    e["minC"] = rounded1(element(*d, "temperature_2m_min", i));
    e["code"] = dcode;
    // A daily entry covers a whole day, so it takes the daytime icon whatever `is_day` says.
    e["icon"] = weather_code_lookup(dcode, true).icon;
    daily.push_back(std::move(e));
  }
  // Uses the first daily element only. A missing value becomes null, while a text without a "T"
  // becomes an empty string.
  auto first_clock = [&](std::string_view key) -> Json {
    const Json* dd = member(reply, "daily");
    auto t = dd ? clock_text(element(*dd, key, 0)) : std::nullopt;
    return t ? Json(*t) : Json(nullptr);
  };

  Json r = Json::object();
  r["city"] = std::string(city_name);
  r["tempC"] = rounded1(temp);
  r["feelsC"] = rounded1(member(*current, "apparent_temperature"));
  r["humidity"] = int_or_null(member(*current, "relative_humidity_2m"));
  r["windKmh"] = rounded1(member(*current, "wind_speed_10m"));
  r["code"] = code;
  r["isDay"] = is_day;
  r["textZh"] = cond.textZh;
  r["icon"] = cond.icon;
  r["hourly"] = std::move(hourly);
  r["daily"] = std::move(daily);
  r["sunrise"] = first_clock("sunrise");
  r["sunset"] = first_clock("sunset");
  r["observedAt"] = now_s;
  // A new record starts as fresh; `weather_data_json` overrides these two members on its copy when
  // a later attempt has failed.
  r["stale"] = false;
  r["reason"] = nullptr;
  return r;
}

std::string shortest_number_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// The requested fields must match the names that `weather_parse_forecast` reads: one dropped here
// turns into nulls there, or into a failure for `temperature_2m`. `base` is joined as it is, so it
// should not end in a slash.
std::string forecast_url(std::string_view base, const City& city) {
  std::string url(base);
  url += "/v1/forecast?latitude=" + shortest_number_text(city.latitude);
  url += "&longitude=" + shortest_number_text(city.longitude);
  url +=
      "&current=temperature_2m,apparent_temperature,relative_humidity_2m,weather_code,wind_speed_10m,is_day"
      "&hourly=temperature_2m,precipitation_probability"
      "&daily=temperature_2m_max,temperature_2m_min,weather_code,sunrise,sunset"
      "&forecast_hours=12&forecast_days=3&timezone=auto";
  return url;
}

// Shared by the forecast and the city search. A read failure is passed on unchanged, and a parse
// failure is replaced by one fixed text.
Result<Json> fetch_weather_json(const HttpClient& client, const std::string& url) {
  HttpRequest req;
  req.url = url;
  auto body = read_body_limited(client, req, kWidgetBodyLimit);
  if (!body) return body.error();
  auto parsed = json::parse(*body, json::DupKeys::Collapse);
  if (!parsed.ok()) return Error(std::string(kNotJsonText));
  return std::move(parsed.value);
}

Result<Json> fetch_forecast(const HttpClient& client, std::string_view base, const City& city, bool network_enabled,
                            const Clock& clock) {
  if (!network_enabled) return Error(std::string(kOfflineText));
  auto reply = fetch_weather_json(client, forecast_url(base, city));
  if (!reply) return reply.error();
  // The record's `observedAt` is in whole seconds, so the milliseconds are dropped.
  return weather_parse_forecast(*reply, city.name, clock.now_ms() / 1000);
}

// A failure leaves the previous record in place next to the new error, and that pair is what makes
// the payload stale. A success clears the error.
void record_weather_attempt(WeatherCache& cache, const Result<Json>& outcome, std::int64_t now_s) {
  cache.lastAttemptAt = now_s;
  if (outcome) {
    cache.record = *outcome;
    cache.lastError.reset();
  } else {
    cache.lastError = outcome.error().message;
  }
}

// `city_name` is used only when there is no record; a stored record keeps the name it was fetched
// with.
Json weather_data_json(const WeatherCache& cache, std::string_view city_name) {
  if (cache.record) {
    // Works on a copy, so the stale mark never gets into the cache.
    Json out = *cache.record;
    if (cache.lastError) {
      out["stale"] = true;
      out["reason"] = *cache.lastError;
    }
    return out;
  }
  // The placeholder has the same keys as a real record, so a reader finds each member whether or
  // not data has arrived. Keep it in step with `weather_parse_forecast`.
  Json out = Json::object();
  out["city"] = std::string(city_name);
  for (auto key : {"tempC", "feelsC", "humidity", "windKmh", "code", "isDay", "textZh", "icon"}) out[key] = nullptr;
  out["hourly"] = Json::array();
  out["daily"] = Json::array();
  out["sunrise"] = nullptr;
  out["sunset"] = nullptr;
  out["observedAt"] = nullptr;
  out["stale"] = true;
  out["reason"] = cache.lastError ? *cache.lastError : std::string(kNoDataText);
  return out;
}

bool is_weather_condition_word(std::string_view word) { return preview_row(word) != nullptr; }

// Changes the payload in place, in two stages: the display block is always written, then a known
// preview word overwrites the condition fields. An unknown word leaves the readings untouched.
void weather_view_json(Json& payload, const WeatherDisplayConfig& display) {
  if (!payload.is_object()) return;
  Json block = Json::object();
  block["style"] = display.style;
  block["windowFrame"] = display.windowFrame;
  block["animate"] = display.animate;
  block["previewCondition"] = display.previewCondition ? Json(*display.previewCondition) : Json(nullptr);
  payload["display"] = std::move(block);
  if (!display.previewCondition) return;
  const PreviewRow* row = preview_row(*display.previewCondition);
  if (!row) return;
  payload["icon"] = std::string(row->word);
  payload["textZh"] = std::string(row->textZh);
  payload["isDay"] = row->isDay;
  payload["windKmh"] = row->windKmh;
  payload["code"] = row->code;
  payload["simulated"] = true;
  auto has_number = [&](const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_number();
  };
  // With a real temperature present, the preview changes only the condition, wind and day flag;
  // the measured temperature and the stale state stay. Without one, the row also fills the gaps
  // below.
  if (has_number("tempC")) return;
  payload["tempC"] = row->tempC;
  if (!has_number("feelsC")) payload["feelsC"] = row->feelsC;
  if (!has_number("humidity")) payload["humidity"] = row->humidity;
  // The placeholder's stale mark and reason no longer apply once the row has supplied the reading.
  payload["stale"] = false;
  payload["reason"] = nullptr;
}

// Name lengths are counted in characters, but the time zone limit is in bytes.
std::optional<std::string> check_weather_city(const City& city) {
  const std::string bad_name = "城市名称无效";
  if (trim_unicode_space(city.name).empty() || count_chars(city.name) > 64) return bad_name;
  if (city.admin1 && count_chars(*city.admin1) > 64) return bad_name;
  if (city.country && count_chars(*city.country) > 64) return bad_name;
  // The finite test is needed because NaN compares false with every bound and would pass the range
  // checks.
  if (!std::isfinite(city.latitude) || !std::isfinite(city.longitude) || city.latitude < -90 || city.latitude > 90 ||
      city.longitude < -180 || city.longitude > 180)
    return "城市经纬度无效";
  if (city.timezone.empty() || city.timezone.size() > 64) return "城市时区无效";
  return std::nullopt;
}

std::optional<std::string> check_weather_display(const WeatherDisplayConfig& display) {
  auto one_of = [](std::string_view w, std::initializer_list<std::string_view> words) {
    for (auto x : words)
      if (x == w) return true;
    return false;
  };
  if (!one_of(display.style, {"classic", "compact", "window", "diorama3d"}))
    return "天气样式必须是 classic、diorama3d、window 或 compact";
  if (!one_of(display.windowFrame, {"casement", "arch", "panorama"}))
    return "窗框样式必须是 casement、arch 或 panorama";
  if (display.previewCondition && !is_weather_condition_word(*display.previewCondition))
    return "无效的天气预览条件: " + *display.previewCondition;
  return std::nullopt;
}

Json city_to_json(const City& city) {
  json::WriteCtx w;
  return write_json(city, w);
}

// Works byte by byte, so "北" (E5 8C 97) becomes "%E5%8C%97" and a space becomes "%20".
std::string percent_encode_component(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Where plain `char` is signed, bytes from 0x80 up would be negative and `b >> 4` would index
    // before `kHex`.
    const auto b = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(ch) || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Encoding the name keeps a "&" or "=" typed by the user from changing the query's parameters.
std::string geocoding_url(std::string_view base, std::string_view name) {
  return std::string(base) + "/v1/search?name=" + percent_encode_component(name) + "&count=8&language=zh";
}

std::optional<City> geocoding_result_to_city(const Json& e) {
  const Json* name = member(e, "name");
  const Json* lat = member(e, "latitude");
  const Json* lon = member(e, "longitude");
  // Each null test comes before the dereference of the same pointer.
  if (!name || !name->is_string() || !lat || !lat->is_number() || !lon || !lon->is_number()) return std::nullopt;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Json* v = member(e, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  City c;
  c.name = name->get<std::string>();
  c.admin1 = text("admin1");
  c.country = text("country");
  c.latitude = lat->get<double>();
  c.longitude = lon->get<double>();
  // `check_weather_city` refuses an empty time zone, so a missing one needs a value here.
  c.timezone = text("timezone").value_or("auto");
  return c;
}

// Unusable elements are skipped and the rest keep their order. A reply without a `results` array
// gives an empty list, so finding nothing is a success.
std::vector<City> geocoding_results(const Json& reply) {
  std::vector<City> out;
  const Json* results = member(reply, "results");
  if (!results || !results->is_array()) return out;
  for (const auto& e : *results)
    if (auto c = geocoding_result_to_city(e)) out.push_back(std::move(*c));
  return out;
}

// The checks run in a fixed order: a blank or overlong query gives 400 even when offline, then
// offline gives 503, and only a failed request gives 502. The trimmed text is what is measured and
// sent.
Result<std::vector<City>, WidgetRefusal> search_cities(const HttpClient& client, std::string_view base,
                                                       std::string_view q, bool network_enabled) {
  std::string_view name = trim_unicode_space(q);
  if (name.empty() || count_chars(name) > 64) return WidgetRefusal{400, "请输入 1~64 个字符的城市名"};
  if (!network_enabled) return WidgetRefusal{503, std::string(kOfflineText)};
  auto reply = fetch_weather_json(client, geocoding_url(base, name));
  if (!reply) return WidgetRefusal{502, "城市搜索失败：" + reply.error().message};
  return geocoding_results(*reply);
}

}  // namespace bv
