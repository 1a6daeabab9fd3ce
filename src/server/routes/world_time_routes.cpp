/*
 * Serves the world clocks, the catalog of cities to choose from, and the settings. The catalog
 * needs no application state. A settings change is stored first; then a new snapshot is taken,
 * broadcast and returned with the config.
 */
#include "server/routes/world_time_routes.hpp"

#include "server/commands/screen_commands.hpp"

#include "json/write.hpp"
#include "server/http/api_error.hpp"
#include "server/http/route.hpp"
#include "server/state/snapshot.hpp"
#include "server/state/views.hpp"
#include "widgets/world_time.hpp"

namespace bv {

Response handle_get_world_time(AppState& app, Request&) {
  return json_response(json::write(world_time_snapshot_json(app)));
}

Response handle_get_world_time_catalog(AppState&, Request&) {
  json::WriteCtx w;
  json::Json cities = json::Json::array();
  for (const WorldCity& c : world_city_catalog()) cities.push_back(write_json(c, w));
  json::Json out = json::Json::object();
  json::append_member(out, "cities", std::move(cities));
  return json_response(json::write(out));
}

Response handle_get_world_time_settings(AppState& app, Request&) {
  // The lambda returns by value, so this is a copy that stays valid after the read has ended.
  const WorldTimeConfig c = app.store->read([](const PersistentState& s) { return s.worldTime; });
  json::WriteCtx w;
  return json_response(json::write(write_json(c, w)));
}

Response handle_put_world_time_settings(AppState& app, Request& request) {
  WorldTimeConfig c;
  if (auto refused = read_json_body<StoredRecord<WorldTimeConfig>>(request, c, app.clock.now_ms())) return *refused;
  // A refusal ends the request here, so clients are not sent a snapshot for settings that were not
  // stored.
  if (ApiResult<Unit> stored = update_world_time_settings(app, c); !stored) return json_error_response(stored.error());
  // Computed from a fresh snapshot: a writer that came in between shows here.
  json::Json record = world_time_snapshot_json(app);
  // The same record is broadcast and then moved into the reply, so both show one moment.
  broadcast_state_change(app, DataSourceKind::world_time, record);
  json::WriteCtx w;
  json::Json out = json::Json::object();
  json::append_member(out, "ok", true);
  // This echoes the config from the request, while worldTime comes from the store; the two can
  // differ if another change was saved in between.
  json::append_member(out, "config", write_json(c, w));
  json::append_member(out, "worldTime", std::move(record));
  return json_response(json::write(out));
}

}  // namespace bv
