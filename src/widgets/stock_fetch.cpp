/*
 * Fetches the quote text for a list of codes; an empty list succeeds with an empty body before the
 * network switch is looked at.
 */
#include "widgets/stocks.hpp"
#include "widgets/widget_texts.hpp"

namespace bv {

Result<std::string> fetch_stock_body(const HttpClient& client, std::string_view base,
                                     const std::vector<std::string>& codes, bool network_enabled) {
  if (codes.empty()) return std::string();
  if (!network_enabled) return Error(std::string(kOfflineText));
  HttpRequest req;
  req.url = stock_quote_url(base, codes);
  return read_body_limited(client, req, kWidgetBodyLimit);
}

}  // namespace bv
