// The stocks widget's routes: the quotes and the watch-list.
#pragma once

#include <optional>

#include "server/http/route.hpp"

namespace bv {

// GET /api/stocks: `quick_get_stocks` answers from a cache younger than the
// period the markets give now; the handler fetches first otherwise.
std::optional<Response> quick_get_stocks(AppState& app, Request& request);
Response handle_get_stocks(AppState& app, Request& request);
Response handle_get_stock_settings(AppState& app, Request& request);
Response handle_put_stock_settings(AppState& app, Request& request);

}  // namespace bv
