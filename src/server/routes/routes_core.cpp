#include "server/routes/routes_core.hpp"

#include "json/write.hpp"
#include "runtime/platform_words.hpp"
#include "runtime/text.hpp"
#include "server/http/api_error.hpp"
#include "server/routes/app_settings.hpp"
#include "server/routes/deck_routes.hpp"
#include "server/routes/display_routes.hpp"
#include "storage/input_records.hpp"
#include "server/sessions/glasses_session.hpp"
#include "server/routes/layout_routes.hpp"
#include "server/sessions/pairing.hpp"
#include "server/http/router.hpp"
#include "server/routes/screens_routes.hpp"
#include "server/state/snapshot.hpp"
#include "server/routes/timer_routes.hpp"
#include "server/routes/todos_routes.hpp"
#include "server/routes/world_time_routes.hpp"
#include "server/desktop/deep_link.hpp"

namespace bv {

namespace {

bool all_of_bytes(std::string_view s, bool (*ok)(unsigned char)) {
  for (char c : s)
    if (!ok(static_cast<unsigned char>(c))) return false;
  return true;
}

bool slug_byte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

Response handle_health(AppState& app, Request&) {
  std::size_t glasses = 0;
  bool relay_connected = false;
  {
    std::lock_guard lock(app.live.mu);
    const LiveState& live = app.live.value;
    glasses = live.glasses_sessions_online.size() + live.relay_rooms_glasses_online.size();
    relay_connected = !live.relay_rooms_connected.empty();
  }
  std::string body;
  json::TextOut out(body, json::Style::Compact);
  out.begin_object();
  out.key("ok");
  out.boolean(true);
  out.key("version");
  out.string(kAppVersion);
  out.key("port");
  out.uinteger(app.config.port);
  out.key("lanUrls");
  out.begin_array();
  for (const std::string& u : local_lan_ip(app.config.port)) out.string(u);
  out.end_array();
  out.key("codexAvailable");
  out.boolean(app.codex_available);
  out.key("pairedDevices");
  out.uinteger(app.store->snapshot_state().devices.size());
  out.key("glassesOnline");
  out.uinteger(glasses);
  out.key("relayUrl");
  if (app.config.relay_url) out.string(*app.config.relay_url);
  else out.null();
  out.key("relayConnected");
  out.boolean(relay_connected);
  out.key("dataDir");
  out.string(to_valid_utf8(app.config.data_dir.string()));
  out.key("activeFeeds");
  out.begin_array();
  {
    std::lock_guard lock(app.active_feeds.mu);
    for (const std::string& f : app.active_feeds.value) out.string(f);
  }
  out.end_array();
  out.end_object();
  return json_response(std::move(body));
}

Response handle_get_state(AppState& app, Request&) { return json_response(write_dock_snapshot(snapshot_locked(app))); }

Response handle_get_app_settings(AppState& app, Request&) {
  ApiResult<std::string> view = app_settings_json(app);
  if (!view) return json_error_response(view.error());
  return json_response(std::move(view).value());
}

Response handle_put_app_settings(AppState& app, Request& request) {
  AppSettingsPut put;
  if (auto refused = read_json_body<InputRecord<AppSettingsPut>>(request, put, app.clock.now_ms())) return *refused;
  if (put.theme && !is_supported_theme(*put.theme))
    return json_error_response({400, "主题模式必须是 system、light 或 dark"});
  if (put.locale && !is_supported_locale(*put.locale))
    return json_error_response({400, "语言代码必须是 system、zh-CN、zh-TW、en、ja、ko、es、de 或 fr"});
  if (put.launchAtLogin) {
    if (!app.config.shell) return json_error_response({501, "仅桌面 App 内可修改应用设置"});
    if (Status s = app.config.shell->set_autostart(*put.launchAtLogin); !s)
      return json_error_response(internal_error(s.error()));
  }
  if (put.theme) {
    AppPrefs prefs = load_app_prefs(app.config.data_dir);
    prefs.theme = *put.theme;
    if (Status s = save_app_prefs(app.config.data_dir, prefs); !s) return json_error_response(internal_error(s.error()));
    if (app.config.shell) app.config.shell->apply_theme(*put.theme);
  }
  if (put.locale) {
    AppPrefs prefs = load_app_prefs(app.config.data_dir);
    prefs.locale = *put.locale;
    if (Status s = save_app_prefs(app.config.data_dir, prefs); !s) return json_error_response(internal_error(s.error()));
  }
  return handle_get_app_settings(app, request);
}

ApiResult<std::optional<std::string>> focus_route(const FocusPanelRequest& r) {
  if (r.importSlug) {
    const std::string_view slug = trim_unicode_space(*r.importSlug);
    if (!is_package_slug(slug)) return ApiError{400, "importSlug 格式无效"};
    std::string route = "#store?import=" + std::string(slug);
    const std::string_view kind = r.importKind ? trim_unicode_space(*r.importKind) : std::string_view();
    if (kind == "screen" || kind == "template") route += "&kind=" + std::string(kind);
    else if (!kind.empty()) return ApiError{400, "importKind 必须是 screen 或 template"};
    return std::optional<std::string>(route);
  }
  if (r.hash) {
    if (!is_valid_panel_route(*r.hash)) return ApiError{400, "hash 包含非法字符或超过长度限制"};
    return std::optional<std::string>(*r.hash);
  }
  if (r.route) {
    const std::string_view name = trim_unicode_space(*r.route);
    if (name.empty() || name.size() > 40 || !all_of_bytes(name, slug_byte)) return ApiError{400, "route 格式无效"};
    return std::optional<std::string>("#" + std::string(name));
  }
  return std::optional<std::string>();
}

Response handle_app_focus(AppState& app, Request& request) {
  std::optional<FocusPanelRequest> body = read_focus_body(request.body);
  if (!body) return json_error_response({400, "请求体必须是有效的 JSON"});
  ApiResult<std::optional<std::string>> route = focus_route(*body);
  if (!route) return json_error_response(route.error());
  const bool focused = app.config.shell && app.config.shell->focus_panel(route.value());
  std::string out;
  json::TextOut w(out, json::Style::Compact);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("focused");
  w.boolean(focused);
  w.key("hash");
  if (route.value()) w.string(*route.value());
  else w.null();
  w.end_object();
  return json_response(std::move(out));
}

// The relay answers the claim when the program wired it in.
Response pair_claim_route(AppState& app, Request& request) {
  if (!app.config.relay.pair_claim) return not_built(app, request);
  return app.config.relay.pair_claim(app, request);
}

std::vector<Route> route_table() {
  auto get = [](RouteHandler h) { return RouteMethod{"GET", std::move(h)}; };
  auto post = [](RouteHandler h) { return RouteMethod{"POST", std::move(h)}; };
  auto put = [](RouteHandler h) { return RouteMethod{"PUT", std::move(h)}; };
  auto patch = [](RouteHandler h) { return RouteMethod{"PATCH", std::move(h)}; };
  auto del = [](RouteHandler h) { return RouteMethod{"DELETE", std::move(h)}; };
  const RouteHandler nb = not_built;
  return {
      {"/api/health", {get(handle_health)}},
      {"/api/state", {get(handle_get_state)}},
      {"/api/pair/claim", {post(pair_claim_route)}},
      {"/api/pair/generate", {post(pair_generate)}},
      {"/api/todos", {get(handle_get_todos), post(handle_create_todo)}},
      {"/api/todos/{id}", {patch(handle_patch_todo), del(handle_delete_todo)}},
      {"/api/deck", {get(handle_get_deck), put(handle_put_deck)}},
      {"/api/deck/invoke", {post(handle_invoke_deck)}},
      {"/api/layout", {get(handle_get_layout), put(handle_put_layout)}},
      {"/api/screens", {get(handle_get_screens), put(handle_put_screens)}},
      {"/api/app/settings", {get(handle_get_app_settings), put(handle_put_app_settings)}},
      {"/api/app/focus", {post(handle_app_focus)}},
      {"/api/ota/status", {get(nb)}},
      {"/api/ota/check", {post(nb)}},
      {"/api/ota/apply", {post(nb)}},
      {"/api/ota/restart", {post(nb)}},
      {"/api/ota/settings", {put(nb)}},
      {"/api/codex/tasks", {get(nb)}},
      {"/api/codex/dispatch", {post(nb)}},
      {"/api/codex/tasks/{id}/cancel", {post(nb)}},
      {"/api/icons", {get(nb)}},
      {"/api/icons/app", {get(nb)}},
      {"/api/icons/app/{file}", {get(nb)}},
      {"/api/apps/installed", {get(nb)}},
      {"/api/apps/icon", {get(nb)}},
      {"/api/apps/browse", {post(nb)}},
      {"/ws/glasses", {get(ws_upgrade_required)}},
      {"/ws/ui", {get(ws_upgrade_required)}},
      {"/api/system", {get(handle_get_system)}},
      {"/api/custom-screens", {get(nb), post(nb)}},
      {"/api/custom-screens/{id}", {del(nb), patch(nb)}},
      {"/api/custom-screens/{id}/preview", {post(nb)}},
      {"/api/custom-screens/{id}/export", {get(nb)}},
      {"/api/custom-screens/{id}/secrets", {put(nb)}},
      {"/api/agents", {get(nb)}},
      {"/api/agents/claude/connect", {post(nb)}},
      {"/api/agents/claude/disconnect", {post(nb)}},
      {"/api/weather", {get(nb)}},
      {"/api/weather/search", {get(nb)}},
      {"/api/settings/weather", {get(nb), put(nb)}},
      {"/api/stocks", {get(nb)}},
      {"/api/settings/stocks", {get(nb), put(nb)}},
      {"/api/pomodoro", {get(handle_get_pomodoro)}},
      {"/api/pomodoro/action", {post(handle_pomodoro_action)}},
      {"/api/settings/pomodoro", {put(handle_put_pomodoro_settings)}},
      {"/api/countdown", {get(handle_get_countdown)}},
      {"/api/countdown/action", {post(handle_countdown_action)}},
      {"/api/settings/countdown", {get(handle_get_countdown_settings), put(handle_put_countdown_settings)}},
      {"/api/settings/retro-clock", {get(handle_get_retro_clock_settings), put(handle_put_retro_clock_settings)}},
      {"/api/news", {get(nb)}},
      {"/api/news/refresh", {post(nb)}},
      {"/api/settings/news", {get(nb), put(nb)}},
      {"/api/world-time", {get(handle_get_world_time)}},
      {"/api/world-time/catalog", {get(handle_get_world_time_catalog)}},
      {"/api/settings/world-time", {get(handle_get_world_time_settings), put(handle_put_world_time_settings)}},
      {"/api/settings/weather-display", {get(nb), put(nb)}},
      {"/api/settings/overhead", {get(handle_get_overhead_settings), put(handle_put_overhead_settings)}},
      {"/api/overhead/ufo-beam", {post(handle_ufo_beam)}},
  };
}

std::shared_ptr<Router> build_router(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> blocking) {
  return std::make_shared<Router>(std::move(app), std::move(blocking), route_table());
}

}  // namespace bv
