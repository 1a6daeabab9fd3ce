// Where the information widgets fetch from: one base address per outside
// service (tests point them at fakes on 127.0.0.1) and the offline switch.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

struct WidgetEndpoints {
  // API bases, without a trailing "/".
  std::string weather_forecast = "https://api.open-meteo.com";
  std::string weather_geocoding = "https://geocoding-api.open-meteo.com";
  std::string stock_quote = "https://qt.gtimg.cn";
  std::string news_hn_api = "https://hn.algolia.com";
  std::string news_v2ex_api = "https://www.v2ex.com";
  std::string news_aihot_api = "https://aihot.today";
  // Public pages written into news items, each with a trailing "/"; never fetched.
  std::string news_hn_home = "https://news.ycombinator.com/";
  std::string news_v2ex_home = "https://www.v2ex.com/";
  std::string news_aihot_home = "https://aihot.today/";
  bool network_fetch_enabled = true;
};

// Reads the BRIMVALE_WEATHER_*, BRIMVALE_STOCK_QUOTE_URL, BRIMVALE_NEWS_* and
// BRIMVALE_NETWORK_FETCH settings through `getenv` (a value is trimmed; an
// address that the URL check refuses keeps the default, and its warning line
// is added to `warnings`). The offline switch is off for "0", "off", "false"
// or "no" in any letter case.
WidgetEndpoints widget_endpoints_from_env(const std::function<std::optional<std::string>(const char*)>& getenv,
                                          std::vector<std::string>& warnings);

}  // namespace bv
