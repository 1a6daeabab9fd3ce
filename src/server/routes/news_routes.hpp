// The news widget's routes: the payload, a forced fetch and the settings.
#pragma once

#include <optional>

#include "server/http/route.hpp"

namespace bv {

// GET /api/news: `quick_get_news` answers from a cache younger than the
// period; the handler fetches first otherwise.
std::optional<Response> quick_get_news(AppState& app, Request& request);
Response handle_get_news(AppState& app, Request& request);
Response handle_refresh_news(AppState& app, Request& request);
Response handle_get_news_settings(AppState& app, Request& request);
Response handle_put_news_settings(AppState& app, Request& request);

}  // namespace bv
