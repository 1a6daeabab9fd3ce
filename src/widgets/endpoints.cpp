#include "widgets/endpoints.hpp"

#include "net/url_check.hpp"
#include "runtime/text.hpp"

namespace bv {

WidgetEndpoints widget_endpoints_from_env(const std::function<std::optional<std::string>(const char*)>& getenv,
                                          std::vector<std::string>& warnings) {
  WidgetEndpoints e;
  auto address = [&](const char* name, std::string& slot, bool home_page) {
    auto raw = getenv(name);
    if (!raw) return;
    std::string v(trim_unicode_space(*raw));
    if (v.empty()) return;
    if (!url_is_allowed(v)) {
      warnings.push_back(std::string(name) + " 地址无效，使用默认地址 " + slot);
      return;
    }
    while (v.size() > 1 && v.back() == '/') v.pop_back();
    if (home_page) v += '/';
    slot = std::move(v);
  };
  address("BRIMVALE_WEATHER_FORECAST_URL", e.weather_forecast, false);
  address("BRIMVALE_WEATHER_GEOCODING_URL", e.weather_geocoding, false);
  address("BRIMVALE_STOCK_QUOTE_URL", e.stock_quote, false);
  address("BRIMVALE_NEWS_HN_API_URL", e.news_hn_api, false);
  address("BRIMVALE_NEWS_V2EX_API_URL", e.news_v2ex_api, false);
  address("BRIMVALE_NEWS_AIHOT_API_URL", e.news_aihot_api, false);
  address("BRIMVALE_NEWS_HN_HOME_URL", e.news_hn_home, true);
  address("BRIMVALE_NEWS_V2EX_HOME_URL", e.news_v2ex_home, true);
  address("BRIMVALE_NEWS_AIHOT_HOME_URL", e.news_aihot_home, true);
  if (auto sw = getenv("BRIMVALE_NETWORK_FETCH")) {
    const std::string w = lower_ascii(trim_unicode_space(*sw));
    if (w == "0" || w == "off" || w == "false" || w == "no") e.network_fetch_enabled = false;
  }
  return e;
}

}  // namespace bv
