/*
 * Serves screen packages: listing, import, removal, hiding, export, secrets and a preview with
 * data. Changes go through the command functions, which return a value or a refusal that the
 * handler turns into a reply; reads copy or walk the shared package map under its lock. The
 * preview does the most: it copies one package, then fills a data entry per source from the cached
 * limits, a first fetch, the live state or an HTTP request. Lookups by id treat a missing path
 * parameter as the empty id.
 */
#include "server/routes/custom_screens_routes.hpp"

#include <mutex>

#include "json/record.hpp"
#include "json/write.hpp"
#include "screens/fetch.hpp"
#include "server/commands/custom_screen_commands.hpp"
#include "server/http/api_error.hpp"
#include "server/http/route.hpp"
#include "server/state/agent_limits.hpp"
#include "server/state/snapshot.hpp"
#include "server/state/views.hpp"
#include "server/state/widget_data.hpp"

namespace bv {

namespace {

struct CustomPatch {
  bool hidden = false;
};

}  // namespace

namespace json {
template <>
struct RecordSpec<CustomPatch> {
  static constexpr std::string_view name = "CustomPatch";
  static constexpr auto fields = std::make_tuple(req("hidden", &CustomPatch::hidden));
};
}  // namespace json

namespace {

// Connects the record reader to `read_json_body`, which is given a type with `type` and `read`.
struct CustomPatchC {
  using type = CustomPatch;
  static bool read(const json::Json& v, CustomPatch& out, json::ReadCtx& c) { return json::read_record(v, out, c); }
};

// Any JSON object, kept as it is (the secrets body: source name -> text or null).
struct ObjectBodyC {
  using type = json::Json;
  static bool read(const json::Json& v, json::Json& out, json::ReadCtx& c) {
    // Only the outer shape is checked; the member values are passed on unread to the secrets
    // command.
    if (!v.is_object()) return c.fail(json::invalid_type(v, "a map"));
    out = v;
    return true;
  }
};

Response json_value_response(const json::Json& value) { return json_response(json::write(value)); }

Response list_refusal_response(const ListRefusal& r) {
  // `errors` must not be empty: the first entry serves as the main message and the full list goes
  // along with it.
  return validation_error_response(r.status, r.errors.front(), r.errors);
}

json::Json string_array(const std::vector<std::string>& items) {
  json::Json a = json::Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

const std::string& path_id(const Request& request) {
  // Static, because the function returns a reference, which must outlive the call; a found id
  // lives in the request.
  static const std::string none;
  auto it = request.params.find("id");
  return it == request.params.end() ? none : it->second;
}

}  // namespace

Response handle_list_custom_screens(AppState& app, Request&) {
  const std::vector<std::string> hidden = app.store->read([](const PersistentState& s) { return s.hiddenCustom; });
  json::Json list = json::Json::array();
  // Both locks are held to the return, as each valid record joins a package with the secrets.
  // Other code that takes both must keep this order, packages then secrets, or the two could
  // deadlock.
  std::lock_guard packs(app.custom_packs.mu);
  std::lock_guard secrets(app.custom_secrets.mu);
  for (const auto& [id, pack] : app.custom_packs.value.valid) {
    const bool is_hidden = std::find(hidden.begin(), hidden.end(), id) != hidden.end();
    list.push_back(screens::list_custom_screens(pack, is_hidden, app.custom_secrets.value));
  }
  for (const auto& [stem, messages] : app.custom_packs.value.invalid)
    list.push_back(screens::invalid_pack_record(stem, messages));
  return json_value_response(list);
}

Response handle_import_custom_screen(AppState& app, Request& request) {
  auto imported = import_custom_screen(app, request.body);
  if (!imported) {
    // The error is one of two kinds: a list of messages, answered with all of them, or a single
    // ApiError.
    if (const auto* list = std::get_if<ListRefusal>(&imported.error())) return list_refusal_response(*list);
    return json_error_response(std::get<ApiError>(imported.error()));
  }
  json::Json reply = json::Json::object();
  json::append_member(reply, "ok", true);
  // The view is looked up again by the new id; if there is none, the member is null and the import
  // still counts as done.
  json::append_member(reply, "package", custom_screen_view(app, imported->id).value_or(nullptr));
  json::append_member(reply, "hosts", string_array(imported->hosts));
  json::append_member(reply, "strippedAuthorization", imported->stripped_authorization);
  return json_value_response(reply);
}

Response handle_delete_custom_screen(AppState& app, Request& request) {
  ApiResult<std::size_t> removed = delete_custom_screen(app, path_id(request));
  if (!removed) return json_error_response(removed.error());
  json::Json reply = json::Json::object();
  json::append_member(reply, "ok", true);
  json::append_member(reply, "removedScreens", static_cast<std::uint64_t>(*removed));
  return json_value_response(reply);
}

Response handle_patch_custom_screen(AppState& app, Request& request) {
  CustomPatch patch;
  if (auto refused = read_json_body<CustomPatchC>(request, patch, app.clock.now_ms())) return *refused;
  const std::string& id = path_id(request);
  if (ApiResult<Unit> done = set_custom_screen_hidden(app, id, patch.hidden); !done)
    return json_error_response(done.error());
  return json_value_response(custom_screen_view(app, id).value_or(nullptr));
}

Response handle_export_custom_screen(AppState& app, Request& request) {
  const std::string& id = path_id(request);
  json::Json document;
  {
    std::lock_guard lock(app.custom_packs.mu);
    auto it = app.custom_packs.value.valid.find(id);
    if (it == app.custom_packs.value.valid.end()) return json_error_response(ApiError{404, "屏幕包不存在"});
    document = it->second.package.document;
  }
  // Works on the copy taken under the lock, so the exported file loses its authorization headers
  // while the stored package keeps them.
  screens::strip_authorization_headers(document);
  Response r = json_response(screens::pack_file_text(document));
  r.set_header("content-disposition", "attachment; filename=\"" + id + ".bvscreen\"");
  return r;
}

Response handle_put_custom_screen_secrets(AppState& app, Request& request) {
  json::Json body;
  if (auto refused = read_json_body<ObjectBodyC>(request, body, app.clock.now_ms())) return *refused;
  auto names = update_custom_screen_secrets(app, path_id(request), body);
  if (!names) return json_error_response(names.error());
  json::Json reply = json::Json::object();
  json::append_member(reply, "ok", true);
  json::append_member(reply, "secrets", string_array(*names));
  return json_value_response(reply);
}

Response handle_preview_custom_screen(AppState& app, Request& request) {
  ScreenPackage pkg;
  {
    // A copy lets the slow fetches below run without the lock, and keeps `pkg.sources` valid if
    // the package is deleted meanwhile.
    std::lock_guard lock(app.custom_packs.mu);
    auto it = app.custom_packs.value.valid.find(path_id(request));
    if (it == app.custom_packs.value.valid.end()) return json_error_response(ApiError{404, "屏幕包不存在"});
    pkg = it->second.package;
  }
  // Taken once, so that the live sources of one preview are built from the same snapshot.
  const DockSnapshot snapshot = snapshot_locked(app);
  json::Json data = json::Json::object();
  json::Json errors = json::Json::array();
  // One source after another; no lock is held while fetching.
  for (const DataSourceDecl& source : pkg.sources) {
    if (source.kind == DataSourceKind::agents) {
      // Read now when nothing is stored yet.
      json::append_member(data, source.name, cached_agent_limits(app));
      continue;
    }
    // A widget that has never fetched fetches now (blocking: this route runs
    // on the fetch pool).
    if (source.kind == DataSourceKind::weather && !weather_last_attempt(app)) {
      json::append_member(data, source.name, weather_fetch_forecast(app));
      continue;
    }
    if (source.kind == DataSourceKind::stocks && !stocks_last_attempt(app)) {
      json::append_member(data, source.name, stocks_fetch_quotes(app));
      continue;
    }
    if (source.kind == DataSourceKind::news && !news_last_attempt(app)) {
      json::append_member(data, source.name, news_fetch_all(app));
      continue;
    }
    // Weather, stocks and news also end here once an attempt is recorded: they are not http, so
    // this handler starts no new fetch for them.
    if (source.kind != DataSourceKind::http) {
      json::append_member(data, source.name, build_live_data_json(app, pkg.id, source.name, source.kind, snapshot));
      continue;
    }
    // The package may have been replaced since it was copied.
    const std::optional<std::string> secret = secret_for_source_fetch(app, pkg.id, source);
    Result<json::Json> value = screens::fetch_custom_source(*app.http, source, secret);
    if (value) {
      json::append_member(data, source.name, std::move(value).value());
    } else {
      // A failed source does not end the preview: with sources a and b where b fails, `data` holds
      // a's value and a null for b, `errors` holds one text beginning with b's name, and the reply
      // is still a normal one.
      json::append_member(data, source.name, nullptr);
      errors.push_back(source.name + "：" + value.error().message);
    }
  }
  json::Json reply = json::Json::object();
  json::append_member(reply, "template", screens::screen_template_json(pkg));
  json::append_member(reply, "data", std::move(data));
  json::append_member(reply, "errors", std::move(errors));
  return json_value_response(reply);
}

Response handle_icons(AppState& app, Request&) {
  // Without a dictionary the answer is an empty object, not an error.
  if (!app.icon_dictionary) return json_value_response(json::Json::object());
  return json_value_response(screens::icon_dictionary_to_json(*app.icon_dictionary));
}

}  // namespace bv
