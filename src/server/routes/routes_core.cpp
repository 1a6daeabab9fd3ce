/*
 * Serves health, the full state, the application settings and panel focus. Health gathers values
 * from the config, the store and two separately locked live records. The settings handlers combine
 * saved preferences with the desktop shell, and a successful PUT answers through the GET handler.
 * A focus request is first turned into a panel route by focus_route, then passed to the shell if
 * there is one.
 */
#include "server/routes/routes_core.hpp"

#include "json/write.hpp"
#include "runtime/platform_words.hpp"
#include "runtime/text.hpp"
#include "shell_api/deep_link.hpp"
#include "server/http/api_error.hpp"
#include "server/http/route.hpp"
#include "server/routes/app_settings.hpp"
#include "server/state/snapshot.hpp"
#include "storage/input_records.hpp"

namespace bv {

namespace {

// True for an empty string, so callers must test for emptiness themselves. The cast keeps bytes
// above 127 from reaching the predicate as negative values.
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
    // The lock covers only the reading of the counts; the JSON is written after it is released.
    // Two online sessions and one online relay room give 3 glasses.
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
  out.uinteger(app.store->read([](const PersistentState& s) { return s.devices.size(); }));
  out.key("glassesOnline");
  out.uinteger(glasses);
  out.key("relayUrl");
  if (app.config.relay_url) out.string(*app.config.relay_url);
  else out.null();
  out.key("relayConnected");
  out.boolean(relay_connected);
  out.key("dataDir");
  // A path may hold bytes that are not valid UTF-8, which JSON text must be.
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

Response handle_get_state(AppState& app, Request&) {
  Response r = json_response(std::string());
  // json_response supplies the reply around an empty body, and the snapshot's parts are then
  // attached as the shared body instead of being joined into one string.
  r.shared_body = current_snapshot_pieces(app).parts;
  return r;
}

Response handle_get_app_settings(AppState& app, Request&) {
  ApiResult<std::string> view = app_settings_json(app);
  if (!view) return json_error_response(view.error());
  return json_response(std::move(view).value());
}

Response handle_put_app_settings(AppState& app, Request& request) {
  AppSettingsPut put;
  if (auto refused = read_json_body<InputRecord<AppSettingsPut>>(request, put, app.clock.now_ms())) return *refused;
  // Theme and locale are both checked before anything is changed, so a bad locale cannot leave a
  // new theme or autostart setting behind.
  if (put.theme && !is_supported_theme(*put.theme))
    return json_error_response({400, "主题模式必须是 system、light 或 dark"});
  if (put.locale && !is_supported_locale(*put.locale))
    return json_error_response({400, "语言代码必须是 system、zh-CN、zh-TW、en、ja、ko、es、de 或 fr"});
  // Comes before the preferences are saved: without a shell, a request with launchAtLogin and a
  // theme gets 501 and the theme is not stored.
  if (put.launchAtLogin) {
    if (!app.config.shell) return json_error_response({501, "仅桌面 App 内可修改应用设置"});
    if (Status s = app.config.shell->set_autostart(*put.launchAtLogin); !s)
      return json_error_response(internal_error(s.error()));
  }
  if (put.theme) {
    // Loads the record, changes one field and saves it all, so the other preferences survive. The
    // theme reaches the shell only after the save has succeeded.
    AppPrefs prefs = load_app_prefs(app.config.data_dir);
    prefs.theme = *put.theme;
    if (Status s = save_app_prefs(app.config.data_dir, prefs); !s)
      return json_error_response(internal_error(s.error()));
    if (app.config.shell) app.config.shell->apply_theme(*put.theme);
  }
  if (put.locale) {
    // Loaded again so that a theme saved just above is part of what is written back.
    AppPrefs prefs = load_app_prefs(app.config.data_dir);
    prefs.locale = *put.locale;
    if (Status s = save_app_prefs(app.config.data_dir, prefs); !s)
      return json_error_response(internal_error(s.error()));
  }
  return handle_get_app_settings(app, request);
}

ApiResult<std::optional<std::string>> focus_route(const FocusPanelRequest& r) {
  // The first field present decides, in the order importSlug, hash, route. A bad value there is
  // refused even if a later field would be valid.
  if (r.importSlug) {
    const std::string_view slug = trim_unicode_space(*r.importSlug);
    if (!is_package_slug(slug)) return ApiError{400, "importSlug 格式无效"};
    std::string route = "#store?import=" + std::string(slug);
    const std::string_view kind = r.importKind ? trim_unicode_space(*r.importKind) : std::string_view();
    // An importSlug of " abc " with the kind "screen" becomes "#store?import=abc&kind=screen". A
    // kind that is blank after trimming counts as left out.
    if (kind == "screen" || kind == "template") route += "&kind=" + std::string(kind);
    else if (!kind.empty()) return ApiError{400, "importKind 必须是 screen 或 template"};
    return std::optional<std::string>(route);
  }
  if (r.hash) {
    // The hash is used exactly as sent: not trimmed, and no "#" is added, unlike the route below.
    if (!is_valid_panel_route(*r.hash)) return ApiError{400, "hash 包含非法字符或超过长度限制"};
    return std::optional<std::string>(*r.hash);
  }
  if (r.route) {
    const std::string_view name = trim_unicode_space(*r.route);
    // The limit counts bytes after trimming, so 40 pass and 41 are refused. Capitals are refused
    // too; "my-page" becomes "#my-page".
    if (name.empty() || name.size() > 40 || !all_of_bytes(name, slug_byte)) return ApiError{400, "route 格式无效"};
    return std::optional<std::string>("#" + std::string(name));
  }
  // Success without a route: the panel is to be focused but no page was asked for.
  return std::optional<std::string>();
}

Response handle_app_focus(AppState& app, Request& request) {
  std::optional<FocusPanelRequest> body = read_focus_body(request.body);
  if (!body) return json_error_response({400, "请求体必须是有效的 JSON"});
  ApiResult<std::optional<std::string>> route = focus_route(*body);
  if (!route) return json_error_response(route.error());
  // Without a shell this is false, and the request still succeeds: the reply has "ok" true and
  // "focused" false.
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

}  // namespace bv
