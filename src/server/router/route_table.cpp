// The route table: every handler of the HTTP API in registration order, and
// the router built on it.
#include "server/router/router.hpp"
#include "server/routes/agents_routes.hpp"
#include "server/routes/apps_routes.hpp"
#include "server/routes/codex_routes.hpp"
#include "server/routes/custom_screens_routes.hpp"
#include "server/routes/deck_routes.hpp"
#include "server/routes/display_routes.hpp"
#include "server/routes/layout_routes.hpp"
#include "server/routes/news_routes.hpp"
#include "server/routes/ota_routes.hpp"
#include "server/routes/routes_core.hpp"
#include "server/routes/screens_routes.hpp"
#include "server/routes/stock_routes.hpp"
#include "server/routes/timer_routes.hpp"
#include "server/routes/todos_routes.hpp"
#include "server/routes/weather_routes.hpp"
#include "server/routes/world_time_routes.hpp"
#include "server/sessions/glasses_session.hpp"
#include "server/sessions/pairing.hpp"
#include "server/state/app_state.hpp"

namespace bv {

namespace {

// The relay answers the claim when the program wired it in.
Response pair_claim_route(AppState& app, Request& request) {
  if (!app.config.relay.pair_claim) return not_built(app, request);
  return app.config.relay.pair_claim(app, request);
}

}  // namespace

std::vector<Route> route_table() {
  auto get = [](RouteHandler h) { return RouteMethod{"GET", std::move(h)}; };
  auto post = [](RouteHandler h) { return RouteMethod{"POST", std::move(h)}; };
  auto put = [](RouteHandler h) { return RouteMethod{"PUT", std::move(h)}; };
  auto patch = [](RouteHandler h) { return RouteMethod{"PATCH", std::move(h)}; };
  auto del = [](RouteHandler h) { return RouteMethod{"DELETE", std::move(h)}; };
  auto aget = [](AsyncRouteHandler h) { return RouteMethod{"GET", nullptr, false, std::move(h)}; };
  auto apost = [](AsyncRouteHandler h) { return RouteMethod{"POST", nullptr, false, std::move(h)}; };
  // Handlers that wait on an outside service, with the answer from the cache when they need none.
  auto fetching = [](std::string method, RouteHandler h, QuickHandler quick = {}) {
    return RouteMethod{std::move(method), std::move(h), false, {}, true, std::move(quick)};
  };
  const RouteHandler nb = not_built;
  return {
      {"/api/health", {get(handle_health)}},
      {"/api/state", {get(handle_get_state)}},
      {"/api/pair/claim", {post(pair_claim_route)}},
      {"/api/pair/generate", {post(pair_generate)}},
      {"/api/todos", {get(handle_get_todos), post(handle_create_todo)}},
      {"/api/todos/{id}", {patch(handle_patch_todo), del(handle_delete_todo)}},
      {"/api/deck", {get(handle_get_deck), put(handle_put_deck)}},
      {"/api/deck/invoke", {apost(handle_invoke_deck)}},
      {"/api/layout", {get(handle_get_layout), put(handle_put_layout)}},
      {"/api/screens", {get(handle_get_screens), put(handle_put_screens)}},
      // The reading opens app-prefs.json and the autostart entry: the blocking pool.
      {"/api/app/settings", {RouteMethod{"GET", handle_get_app_settings, true}, put(handle_put_app_settings)}},
      {"/api/app/focus", {post(handle_app_focus)}},
      {"/api/ota/status", {get(handle_ota_status)}},
      // The check waits on the manifest server.
      {"/api/ota/check", {fetching("POST", handle_ota_check)}},
      {"/api/ota/apply", {post(handle_ota_apply)}},
      {"/api/ota/restart", {post(handle_ota_restart)}},
      {"/api/ota/settings", {put(handle_ota_settings)}},
      {"/api/codex/tasks", {get(handle_get_codex_tasks)}},
      {"/api/codex/dispatch", {post(handle_codex_dispatch)}},
      {"/api/codex/tasks/{id}/cancel", {post(handle_cancel_codex_task)}},
      {"/api/icons", {get(handle_icons)}},
      {"/api/icons/app", {get(handle_icons_app)}},
      {"/api/icons/app/{file}", {get(handle_icons_app_file)}},
      {"/api/apps/installed", {aget(handle_apps_installed)}},
      {"/api/apps/icon", {aget(handle_apps_icon)}},
      {"/api/apps/browse", {apost(handle_apps_browse)}},
      {"/ws/glasses", {get(ws_upgrade_required)}},
      {"/ws/ui", {get(ws_upgrade_required)}},
      {"/api/system", {get(handle_get_system)}},
      {"/api/custom-screens", {get(handle_list_custom_screens), post(handle_import_custom_screen)}},
      {"/api/custom-screens/{id}", {del(handle_delete_custom_screen), patch(handle_patch_custom_screen)}},
      // The preview fetches the package's http sources and unfetched widgets.
      {"/api/custom-screens/{id}/preview", {fetching("POST", handle_preview_custom_screen)}},
      {"/api/custom-screens/{id}/export", {get(handle_export_custom_screen)}},
      {"/api/custom-screens/{id}/secrets", {put(handle_put_custom_screen_secrets)}},
      // The reading may open files: the blocking pool.
      {"/api/agents", {RouteMethod{"GET", handle_get_agents, true}}},
      {"/api/agents/claude/connect", {post(handle_claude_connect)}},
      {"/api/agents/claude/disconnect", {post(handle_claude_disconnect)}},
      {"/api/weather", {fetching("GET", handle_get_weather, quick_get_weather)}},
      {"/api/weather/search", {fetching("GET", handle_weather_search)}},
      {"/api/settings/weather", {get(handle_get_weather_settings), fetching("PUT", handle_put_weather_settings)}},
      {"/api/stocks", {fetching("GET", handle_get_stocks, quick_get_stocks)}},
      {"/api/settings/stocks", {get(handle_get_stock_settings), fetching("PUT", handle_put_stock_settings)}},
      {"/api/pomodoro", {get(handle_get_pomodoro)}},
      {"/api/pomodoro/action", {post(handle_pomodoro_action)}},
      {"/api/settings/pomodoro", {put(handle_put_pomodoro_settings)}},
      {"/api/countdown", {get(handle_get_countdown)}},
      {"/api/countdown/action", {post(handle_countdown_action)}},
      {"/api/settings/countdown", {get(handle_get_countdown_settings), put(handle_put_countdown_settings)}},
      {"/api/settings/retro-clock", {get(handle_get_retro_clock_settings), put(handle_put_retro_clock_settings)}},
      {"/api/news", {fetching("GET", handle_get_news, quick_get_news)}},
      {"/api/news/refresh", {fetching("POST", handle_refresh_news)}},
      {"/api/settings/news", {get(handle_get_news_settings), fetching("PUT", handle_put_news_settings)}},
      {"/api/world-time", {get(handle_get_world_time)}},
      {"/api/world-time/catalog", {get(handle_get_world_time_catalog)}},
      {"/api/settings/world-time", {get(handle_get_world_time_settings), put(handle_put_world_time_settings)}},
      {"/api/settings/weather-display", {get(handle_get_weather_display), put(handle_put_weather_display)}},
      {"/api/settings/overhead", {get(handle_get_overhead_settings), put(handle_put_overhead_settings)}},
      {"/api/overhead/ufo-beam", {post(handle_ufo_beam)}},
  };
}

std::shared_ptr<Router> build_router(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> blocking) {
  return std::make_shared<Router>(std::move(app), std::move(blocking), route_table());
}

}  // namespace bv
