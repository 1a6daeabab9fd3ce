// The installed applications, the application picker, application preview
// pictures and the deck's application icons.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/http/route.hpp"

namespace bv {

// GET /api/apps/installed[?refresh=1]: the scan, reused for a minute.
boost::asio::awaitable<Response> handle_apps_installed(AppState& app, BlockingPool& pool, Request& request);
// POST /api/apps/browse: the picker dialog, then the chosen application.
boost::asio::awaitable<Response> handle_apps_browse(AppState& app, BlockingPool& pool, Request& request);
// GET /api/apps/icon?target=...: a 32x32 PNG of the application.
boost::asio::awaitable<Response> handle_apps_icon(AppState& app, BlockingPool& pool, Request& request);
// GET /api/icons/app: the icon set's version and packs.
Response handle_icons_app(AppState& app, Request& request);
// GET /api/icons/app/{slot}.png: one icon's PNG.
Response handle_icons_app_file(AppState& app, Request& request);

}  // namespace bv
