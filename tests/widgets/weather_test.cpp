/*
 * Checks the weather widget from the service's reply to the JSON handed out: decoding a forecast,
 * looking up weather codes, caching, and adding the display block with an optional simulated
 * condition. Forecast results go into the cache through record_weather_attempt(),
 * weather_data_json() reads them out, and weather_view_json() then changes that JSON in place. The
 * remaining tests cover settings checks, request addresses and city search, which need no cache.
 * No request is sent; replies are parsed from text in the tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/write.hpp"
#include "support/json_parse.hpp"
#include "widgets/weather.hpp"

using namespace bv;
using json::Json;
using test::parse;

namespace {

// A forecast reply as the service describes it: current readings, 12 hourly
// and 3 daily entries in the place's own time.
const char* kForecast = R"({
  "current": {"temperature_2m": 21.35, "apparent_temperature": -0.05, "relative_humidity_2m": 65,
              "weather_code": 61, "wind_speed_10m": 12, "is_day": 0},
  "hourly": {"time": ["2025-03-03T06:00", "2025-03-03T07:00", "x"],
             "temperature_2m": [-2.25, 3, "warm"],
             "precipitation_probability": [10, 65.0]},
  "daily": {"time": ["2025-03-03", "03/03/2025", "2025-02-30"],
            "temperature_2m_max": [14, 15.55], "temperature_2m_min": [2.04],
            "weather_code": [0, 3.0], "sunrise": ["2025-03-03T06:31"], "sunset": ["2025-03-03T18:02:11"]}
})";

TEST(WeatherForecast, DecodesTheRecord) {
  // Readings are rounded to one decimal, halves away from zero: 21.35 gives 21.4 and -0.05 gives
  // -0.1. The time lists set the number of entries, and shorter lists are filled with null. Counts
  // and codes must be JSON integers, so a chance of 65.0 becomes null and a code of 3.0 becomes
  // -1. An unreadable time or an impossible date such as 30 February gives an empty label, but the
  // entry stays.
  auto r = weather_parse_forecast(parse(kForecast), "上海", 1'700'000'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write(*r),
            R"({"city":"上海","tempC":21.4,"feelsC":-0.1,"humidity":65,"windKmh":12.0,"code":61,"isDay":false,)"
            R"("textZh":"小雨","icon":"rain","hourly":[{"t":"06:00","tempC":-2.3,"pop":10},)"
            R"({"t":"07:00","tempC":3.0,"pop":null},{"t":"","tempC":null,"pop":null}],)"
            R"("daily":[{"d":"周一","maxC":14.0,"minC":2.0,"code":0,"icon":"clear"},)"
            R"({"d":"","maxC":15.6,"minC":null,"code":-1,"icon":"cloudy"},)"
            R"({"d":"","maxC":null,"minC":null,"code":-1,"icon":"cloudy"}],)"
            R"("sunrise":"06:31","sunset":"18:02","observedAt":1700000000,"stale":false,"reason":null})");
}

TEST(WeatherForecast, CurrentVariants) {
  // The is_day rows show that only the integer 0 means night: 0.0 is not accepted as one and a
  // missing value counts as day. A missing code becomes -1, and a code that is not in the table,
  // such as 4, gets the cloudy icon.
  struct Case {
    const char* current;
    const char* key;
    Json want;
  } cases[] = {
      {R"({"temperature_2m": 1, "is_day": 1, "weather_code": 0})", "icon", "clear"},
      {R"({"temperature_2m": 1, "is_day": 0.0, "weather_code": 0})", "icon", "clear"},
      {R"({"temperature_2m": 1, "weather_code": 0})", "isDay", true},
      {R"({"temperature_2m": 1, "is_day": 0, "weather_code": 1})", "icon", "clear_night"},
      {R"({"temperature_2m": 1})", "textZh", "未知"},
      {R"({"temperature_2m": 1})", "code", -1},
      {R"({"temperature_2m": 1, "weather_code": 4})", "icon", "cloudy"},
      {R"({"temperature_2m": 1, "relative_humidity_2m": 65.0})", "humidity", nullptr},
      {R"({"temperature_2m": 1})", "sunrise", nullptr},
  };
  for (const auto& c : cases) {
    auto r = weather_parse_forecast(parse(std::string(R"({"current":)") + c.current + "}"), "x", 0);
    ASSERT_TRUE(r) << c.current;
    EXPECT_EQ((*r)[c.key], c.want) << c.current << " " << c.key;
    EXPECT_EQ((*r)["hourly"], Json::array());
  }
  EXPECT_EQ(weather_parse_forecast(parse("[]"), "x", 0).error().message, "天气数据缺少 current");
  EXPECT_EQ(weather_parse_forecast(parse(R"({"x":1})"), "x", 0).error().message, "天气数据缺少 current");
  EXPECT_EQ(weather_parse_forecast(parse(R"({"current":{}})"), "x", 0).error().message, "天气数据缺少温度");
  // A current that is present but no object fails at the temperature, not as a missing current.
  EXPECT_EQ(weather_parse_forecast(parse(R"({"current":5})"), "x", 0).error().message, "天气数据缺少温度");
  // Without a "T" between date and time the sunrise is unreadable and becomes an empty string,
  // while a missing daily block gives null.
  auto no_t = weather_parse_forecast(
      parse(R"({"current":{"temperature_2m":1},"daily":{"time":["2025-03-03"],"sunrise":["06:31"]}})"), "x", 0);
  EXPECT_EQ((*no_t)["sunrise"], "");
}

TEST(WeatherCodes, Lookup) {
  // Only the icon changes at night, not the text, and rain has the same icon day and night. Codes
  // outside the table fall back to the unknown text and the cloudy icon.
  EXPECT_EQ(weather_code_lookup(1, false).icon, "clear_night");
  EXPECT_EQ(weather_code_lookup(1, false).textZh, "晴间多云");
  EXPECT_EQ(weather_code_lookup(61, false).icon, "rain");
  EXPECT_EQ(weather_code_lookup(4, true).textZh, "未知");
  EXPECT_EQ(weather_code_lookup(-1, true).icon, "cloudy");
  EXPECT_EQ(weather_code_lookup(99, true).textZh, "强雷暴伴冰雹");
  EXPECT_EQ(weather_codes_table()["codes"].size(), 28u);
}

TEST(WeatherCache, PayloadAndFailures) {
  WeatherCache cache;
  // With nothing recorded yet, the city is the one passed in, the readings are null, and the
  // payload already counts as stale.
  EXPECT_EQ(json::write(weather_data_json(cache, "上海")),
            R"({"city":"上海","tempC":null,"feelsC":null,"humidity":null,"windKmh":null,"code":null,"isDay":null,)"
            R"("textZh":null,"icon":null,"hourly":[],"daily":[],"sunrise":null,"sunset":null,"observedAt":null,)"
            R"("stale":true,"reason":"暂无数据"})");
  record_weather_attempt(cache, Result<Json>(Error("离线模式：未启用联网抓取")), 10);
  EXPECT_EQ(weather_data_json(cache, "x")["reason"], "离线模式：未启用联网抓取");
  EXPECT_EQ(cache.lastAttemptAt, 10);

  record_weather_attempt(cache, weather_parse_forecast(parse(kForecast), "上海", 20), 20);
  EXPECT_EQ(weather_data_json(cache, "x")["stale"], false);
  // A failure after a success keeps the old record: observedAt stays 20 although the attempt was
  // at 30, and the reason and stale flag tell of the failure. The city comes from the record as
  // well, not from the "x" passed in.
  record_weather_attempt(cache, Result<Json>(Error("HTTP 500")), 30);
  Json j = weather_data_json(cache, "x");
  EXPECT_EQ(j["observedAt"], 20);
  EXPECT_EQ(j["stale"], true);
  EXPECT_EQ(j["reason"], "HTTP 500");
  EXPECT_EQ(j["city"], "上海");
}

TEST(WeatherView, DisplayBlockAndPreview) {
  WeatherCache cache;
  record_weather_attempt(cache, weather_parse_forecast(parse(kForecast), "上海", 20), 20);
  Json live = weather_data_json(cache, "上海");
  WeatherDisplayConfig snow;
  snow.previewCondition = "snow";
  weather_view_json(live, snow);
  // The preview replaces the condition and the wind but keeps live temperature and humidity.
  EXPECT_EQ(live["icon"], "snow");
  EXPECT_EQ(live["textZh"], "小雪");
  EXPECT_EQ(live["code"], 71);
  // Comparing the written text also fixes the decimal form, 14.0 and not 14.
  EXPECT_EQ(json::write(live["windKmh"]), "14.0");
  EXPECT_EQ(live["tempC"], 21.4);
  EXPECT_EQ(live["humidity"], 65);
  EXPECT_EQ(live["stale"], false);
  auto last = live.items().begin();
  std::vector<std::string> keys;
  for (auto it = live.begin(); it != live.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 2u);
  // The order of the keys is part of the output: the two added ones come last.
  EXPECT_EQ(keys[keys.size() - 2], "display");
  EXPECT_EQ(keys.back(), "simulated");
  (void)last;

  Json placeholder = weather_data_json(WeatherCache{}, "上海");
  WeatherDisplayConfig night;
  night.previewCondition = "clear_night";
  weather_view_json(placeholder, night);
  // An empty cache has no readings to keep, so the preview supplies them, and it also clears stale
  // and reason as if the data were live.
  EXPECT_EQ(json::write(placeholder["tempC"]), "14.0");
  EXPECT_EQ(placeholder["feelsC"], 13.0);
  EXPECT_EQ(placeholder["humidity"], 58);
  EXPECT_EQ(placeholder["isDay"], false);
  EXPECT_EQ(placeholder["stale"], false);
  EXPECT_EQ(placeholder["reason"], nullptr);

  Json plain = weather_data_json(WeatherCache{}, "x");
  weather_view_json(plain, WeatherDisplayConfig{});
  EXPECT_EQ(json::write(plain["display"]),
            R"({"style":"classic","windowFrame":"casement","animate":true,"previewCondition":null})");
  // The key is absent, not false, when no preview is chosen.
  EXPECT_FALSE(plain.contains("simulated"));
  Json not_object = 5;
  weather_view_json(not_object, snow);
  EXPECT_EQ(not_object, 5);
}

TEST(WeatherSettings, CityChecks) {
  City ok{" 上海 ", std::nullopt, std::nullopt, 90, -180, "auto"};
  EXPECT_FALSE(check_weather_city(ok));
  // Changes one thing in a copy of the valid city, so the cases stay independent. An empty result
  // means accepted.
  auto with = [&](auto change) {
    City c = ok;
    change(c);
    return check_weather_city(c).value_or("");
  };
  std::string han64;
  // Length is counted in characters: 64 of these take 192 bytes in UTF-8 and still pass, and one
  // more is refused.
  for (int k = 0; k < 64; ++k) han64 += "上";
  EXPECT_EQ(with([&](City& c) { c.name = han64; }), "");
  EXPECT_EQ(with([&](City& c) { c.name = han64 + "上"; }), "城市名称无效");
  EXPECT_EQ(with([](City& c) { c.name = "   "; }), "城市名称无效");
  EXPECT_EQ(with([&](City& c) { c.country = han64 + "x"; }), "城市名称无效");
  EXPECT_EQ(with([](City& c) { c.latitude = 90.0001; }), "城市经纬度无效");
  EXPECT_EQ(with([](City& c) { c.longitude = std::nan(""); }), "城市经纬度无效");
  EXPECT_EQ(with([](City& c) { c.timezone = ""; }), "城市时区无效");
  EXPECT_EQ(with([](City& c) { c.timezone = std::string(65, 'a'); }), "城市时区无效");
  EXPECT_EQ(with([](City& c) { c.timezone = "Asia/Shanghai"; }), "");
}

TEST(WeatherSettings, DisplayChecks) {
  auto check = [](std::string style, std::string frame, std::optional<std::string> preview) {
    return check_weather_display({std::move(style), std::move(frame), true, std::move(preview)}).value_or("");
  };
  EXPECT_EQ(check("window", "arch", std::nullopt), "");
  // All three values are wrong here and the style is reported, so it is checked first. Names are
  // case-sensitive.
  EXPECT_EQ(check("Classic", "bad", "bad"), "天气样式必须是 classic、diorama3d、window 或 compact");
  EXPECT_EQ(check("compact", "Arch", std::nullopt), "窗框样式必须是 casement、arch 或 panorama");
  EXPECT_EQ(check("diorama3d", "panorama", "partly_cloudy"), "无效的天气预览条件: partly_cloudy");
  // An empty preview is a value and is refused; only a missing one means no preview.
  EXPECT_EQ(check("classic", "casement", ""), "无效的天气预览条件: ");
  EXPECT_EQ(check("classic", "casement", "partly"), "");
}

TEST(WeatherRequests, Addresses) {
  City c{"上海", std::nullopt, std::nullopt, 31.2304, 31.0, "Asia/Shanghai"};
  // The longitude 31.0 is written without a fraction, and the zone is requested as auto whatever
  // the city's own setting.
  EXPECT_EQ(forecast_url("https://f.example", c),
            "https://f.example/v1/forecast?latitude=31.2304&longitude=31"
            "&current=temperature_2m,apparent_temperature,relative_humidity_2m,weather_code,wind_speed_10m,is_day"
            "&hourly=temperature_2m,precipitation_probability"
            "&daily=temperature_2m_max,temperature_2m_min,weather_code,sunrise,sunset"
            "&forecast_hours=12&forecast_days=3&timezone=auto");
  EXPECT_EQ(geocoding_url("https://g.example", "New York"),
            "https://g.example/v1/search?name=New%20York&count=8&language=zh");
  // Letters and the marks - . _ ~ stay as they are; other characters are encoded byte by byte, so
  // this one takes three groups.
  EXPECT_EQ(percent_encode_component("上-._~a/"), "%E4%B8%8A-._~a%2F");
}

TEST(WeatherSearch, GeocodingResults) {
  auto cities = geocoding_results(parse(R"({"results":[
    {"name":"New York","admin1":"New York","country":"United States","latitude":40.7,"longitude":-74,"timezone":"America/New_York","id":5},
    {"name":"No Lat","longitude":1},
    {"name":"Nowhere","latitude":1,"longitude":2,"admin1":7}]})"));
  // The entry without a latitude is dropped. An admin1 that is no string becomes null, a missing
  // time zone becomes auto, and the extra id is not carried over.
  ASSERT_EQ(cities.size(), 2u);
  EXPECT_EQ(
      json::write(city_to_json(cities[0])),
      R"({"name":"New York","admin1":"New York","country":"United States","latitude":40.7,"longitude":-74.0,"timezone":"America/New_York"})");
  EXPECT_EQ(json::write(city_to_json(cities[1])),
            R"({"name":"Nowhere","admin1":null,"country":null,"latitude":1.0,"longitude":2.0,"timezone":"auto"})");
  // A reply without a list of results counts as no match, not as an error.
  EXPECT_TRUE(geocoding_results(parse(R"({"generationtime_ms":0.5})")).empty());
  EXPECT_TRUE(geocoding_results(parse(R"({"results":{}})")).empty());
}

}  // namespace
