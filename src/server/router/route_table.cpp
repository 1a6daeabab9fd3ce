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
  // Tested at each request because the relay's handler is optional. Without it the path still
  // matches and answers through not_built, rather than falling through to the panel files as an
  // unknown path would.
  if (!app.config.relay.pair_claim) return not_built(app, request);
  return app.config.relay.pair_claim(app, request);
}

}  // namespace

// The router keeps this list for its lifetime and splits the patterns into a second vector with
// the same indexes. The note a request carries from on_head to on_request is such an index plus 2
// (the first route is 2, no route is 1), so the order must not change once the router is built. A
// path that fits no pattern, even one under /api/, goes to the panel-file fallback once past the
// write guard. OPTIONS needs no entry, since on_head answers it before matching.
std::vector<Route> route_table() {
  // Reads from memory answer on the network loop; every write saves to disk
  // and reads that open files go to the blocking pool; handlers that wait on
  // an outside service go to the fetch pool, with the answer from the cache,
  // when they need none, given on the loop.
  constexpr RouteThread loop = RouteThread::Loop;
  // on_request is suspended while the pool runs the handler, so the loop can serve other
  // connections. A handler marked `loop` is called inline and holds the loop up for as long as it
  // runs, so one that gains a disk access or a wait needs a different mark.
  constexpr RouteThread pool = RouteThread::Blocking;
  // Where an entry has a second function, such as quick_get_weather, on_request calls it on the
  // loop first: a response it returns is used at once, and nullopt sends the main handler to the
  // fetch pool. The quick function must therefore not wait. Fetch entries without one go to that
  // pool each time.
  constexpr RouteThread fetch = RouteThread::Fetch;
  using M = RouteMethod;
  return {
      {"/api/health", {M{"GET", loop, handle_health}}},
      {"/api/state", {M{"GET", loop, handle_get_state}}},
      {"/api/pair/claim", {M{"POST", pool, pair_claim_route}}},
      {"/api/pair/generate", {M{"POST", pool, pair_generate}}},
      {"/api/todos", {M{"GET", loop, handle_get_todos}, M{"POST", pool, handle_create_todo}}},
      {"/api/todos/{id}", {M{"PATCH", pool, handle_patch_todo}, M{"DELETE", pool, handle_delete_todo}}},
      {"/api/deck", {M{"GET", loop, handle_get_deck}, M{"PUT", pool, handle_put_deck}}},
      {"/api/deck/invoke", {M{"POST", handle_invoke_deck}}},
      {"/api/layout", {M{"GET", loop, handle_get_layout}, M{"PUT", pool, handle_put_layout}}},
      {"/api/screens", {M{"GET", loop, handle_get_screens}, M{"PUT", pool, handle_put_screens}}},
      // The reading opens app-prefs.json and the autostart entry: the blocking pool.
      {"/api/app/settings", {M{"GET", pool, handle_get_app_settings}, M{"PUT", pool, handle_put_app_settings}}},
      {"/api/app/focus", {M{"POST", pool, handle_app_focus}}},
      {"/api/ota/status", {M{"GET", loop, handle_ota_status}}},
      // The check waits on the manifest server.
      {"/api/ota/check", {M{"POST", fetch, handle_ota_check}}},
      {"/api/ota/apply", {M{"POST", pool, handle_ota_apply}}},
      {"/api/ota/restart", {M{"POST", pool, handle_ota_restart}}},
      {"/api/ota/settings", {M{"PUT", pool, handle_ota_settings}}},
      {"/api/codex/tasks", {M{"GET", loop, handle_get_codex_tasks}}},
      {"/api/codex/dispatch", {M{"POST", pool, handle_codex_dispatch}}},
      {"/api/codex/tasks/{id}/cancel", {M{"POST", pool, handle_cancel_codex_task}}},
      {"/api/icons", {M{"GET", loop, handle_icons}}},
      {"/api/icons/app", {M{"GET", loop, handle_icons_app}}},
      {"/api/icons/app/{file}", {M{"GET", loop, handle_icons_app_file}}},
      {"/api/apps/installed", {M{"GET", handle_apps_installed}}},
      {"/api/apps/icon", {M{"GET", handle_apps_icon}}},
      {"/api/apps/browse", {M{"POST", handle_apps_browse}}},
      {"/ws/glasses", {M{"GET", loop, ws_upgrade_required}}},
      {"/ws/ui", {M{"GET", loop, ws_upgrade_required}}},
      {"/api/system", {M{"GET", loop, handle_get_system}}},
      {"/api/custom-screens", {M{"GET", loop, handle_list_custom_screens}, M{"POST", pool, handle_import_custom_screen}}},
      {"/api/custom-screens/{id}", {M{"DELETE", pool, handle_delete_custom_screen}, M{"PATCH", pool, handle_patch_custom_screen}}},
      // The preview fetches the package's http sources and unfetched widgets.
      {"/api/custom-screens/{id}/preview", {M{"POST", fetch, handle_preview_custom_screen}}},
      {"/api/custom-screens/{id}/export", {M{"GET", loop, handle_export_custom_screen}}},
      {"/api/custom-screens/{id}/secrets", {M{"PUT", pool, handle_put_custom_screen_secrets}}},
      // The reading may open files: the blocking pool.
      {"/api/agents", {M{"GET", pool, handle_get_agents}}},
      {"/api/agents/claude/connect", {M{"POST", pool, handle_claude_connect}}},
      {"/api/agents/claude/disconnect", {M{"POST", pool, handle_claude_disconnect}}},
      {"/api/weather", {M{"GET", fetch, handle_get_weather, quick_get_weather}}},
      {"/api/weather/search", {M{"GET", fetch, handle_weather_search}}},
      {"/api/settings/weather", {M{"GET", loop, handle_get_weather_settings}, M{"PUT", fetch, handle_put_weather_settings}}},
      {"/api/stocks", {M{"GET", fetch, handle_get_stocks, quick_get_stocks}}},
      {"/api/settings/stocks", {M{"GET", loop, handle_get_stock_settings}, M{"PUT", fetch, handle_put_stock_settings}}},
      {"/api/pomodoro", {M{"GET", loop, handle_get_pomodoro}}},
      {"/api/pomodoro/action", {M{"POST", pool, handle_pomodoro_action}}},
      {"/api/settings/pomodoro", {M{"PUT", pool, handle_put_pomodoro_settings}}},
      {"/api/countdown", {M{"GET", loop, handle_get_countdown}}},
      {"/api/countdown/action", {M{"POST", pool, handle_countdown_action}}},
      {"/api/settings/countdown", {M{"GET", loop, handle_get_countdown_settings}, M{"PUT", pool, handle_put_countdown_settings}}},
      {"/api/settings/retro-clock", {M{"GET", loop, handle_get_retro_clock_settings}, M{"PUT", pool, handle_put_retro_clock_settings}}},
      {"/api/news", {M{"GET", fetch, handle_get_news, quick_get_news}}},
      {"/api/news/refresh", {M{"POST", fetch, handle_refresh_news}}},
      {"/api/settings/news", {M{"GET", loop, handle_get_news_settings}, M{"PUT", fetch, handle_put_news_settings}}},
      {"/api/world-time", {M{"GET", loop, handle_get_world_time}}},
      {"/api/world-time/catalog", {M{"GET", loop, handle_get_world_time_catalog}}},
      {"/api/settings/world-time", {M{"GET", loop, handle_get_world_time_settings}, M{"PUT", pool, handle_put_world_time_settings}}},
      {"/api/settings/weather-display", {M{"GET", loop, handle_get_weather_display}, M{"PUT", pool, handle_put_weather_display}}},
      {"/api/settings/overhead", {M{"GET", loop, handle_get_overhead_settings}, M{"PUT", pool, handle_put_overhead_settings}}},
      {"/api/overhead/ufo-beam", {M{"POST", pool, handle_ufo_beam}}},
  };
}

// `app` must not be null, and its config.port must be final by now: the constructor reads it once
// to build the panel's two origins and their cross-origin lists, while the write guard reads the
// config anew. A later change of port would leave the two disagreeing.
std::shared_ptr<Router> build_router(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> blocking) {
  // The router takes shared ownership of both, so the state and the pool live at least as long as
  // it does.
  return std::make_shared<Router>(std::move(app), std::move(blocking), route_table());
}

}  // namespace bv
