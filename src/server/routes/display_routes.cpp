/*
 * Reads and changes the clock and overhead settings and reports the newest system statistics.
 * Reads copy the state out first and write it as JSON afterwards. The clock handler checks, stores
 * and broadcasts by itself, while both overhead changes go through command functions and answer
 * with the configuration those return.
 */
#include "server/routes/display_routes.hpp"

#include "server/commands/display_commands.hpp"

#include "json/write.hpp"
#include "server/http/route.hpp"
#include "server/state/snapshot.hpp"
#include "server/state/views.hpp"
#include "widgets/timer_actions.hpp"

namespace bv {

namespace {

Response overhead_reply(const OverheadConfig& config) {
  json::Json out = json::Json::object();
  json::append_member(out, "ok", true);
  json::append_member(out, "overhead", overhead_settings_response(config));
  return json_response(json::write(out));
}

}  // namespace

Response handle_get_retro_clock_settings(AppState& app, Request&) {
  const RetroClockConfig c = app.store->read([](const PersistentState& s) { return s.retroClock; });
  return json_response(json::write(retro_clock_json(c)));
}

Response handle_put_retro_clock_settings(AppState& app, Request& request) {
  RetroClockConfig c;
  if (auto refused = read_json_body<StoredRecord<RetroClockConfig>>(request, c, app.clock.now_ms())) return *refused;
  // Both word checks come before the store is touched, so a refused value leaves the saved clock
  // as it was.
  if (c.style != "hybrid" && c.style != "analog" && c.style != "flip")
    return json_error_response({400, "时钟样式必须是 hybrid、analog 或 flip"});
  if (c.motion != "sweep" && c.motion != "tick") return json_error_response({400, "走针方式必须是 sweep 或 tick"});
  // The broadcast below follows only a successful save, so clients are not told of settings that
  // were not stored.
  if (Status saved = app.store->mutate_state([&](PersistentState& s) { s.retroClock = c; }); !saved)
    return json_error_response(internal_error(saved.error()));
  json::Json view = retro_clock_json(c);
  // The view is passed on here before it is moved into the reply, so this call must stay ahead of
  // that move; both carry the same content.
  broadcast_state_change(app, DataSourceKind::retro_clock, view);
  json::Json out = json::Json::object();
  json::append_member(out, "ok", true);
  json::append_member(out, "retroClock", std::move(view));
  return json_response(json::write(out));
}

std::string serialize_overhead_config(const OverheadConfig& config) {
  std::string out;
  json::TextOut sink(out, json::Style::Compact);
  emit_stored(config, sink);
  return out;
}

// Gives a JSON value for nesting inside a larger reply; the text writer above serves the reply
// that is the configuration alone.
json::Json overhead_settings_response(const OverheadConfig& config) {
  json::WriteCtx w;
  return write_json(config, w);
}

Response handle_get_overhead_settings(AppState& app, Request&) {
  const OverheadConfig c = app.store->read([](const PersistentState& s) { return s.overhead; });
  return json_response(serialize_overhead_config(c));
}

Response handle_put_overhead_settings(AppState& app, Request& request) {
  OverheadConfig c;
  if (auto refused = read_json_body<StoredRecord<OverheadConfig>>(request, c, app.clock.now_ms())) return *refused;
  ApiResult<OverheadConfig> stored = update_overhead_config(app, std::move(c));
  if (!stored) return json_error_response(stored.error());
  // Sends back what the command returned, which need not equal the body the client sent.
  return overhead_reply(*stored);
}

Response handle_ufo_beam(AppState& app, Request&) {
  ApiResult<OverheadConfig> stored = trigger_ufo_beam(app);
  if (!stored) return json_error_response(stored.error());
  return overhead_reply(*stored);
}

Response handle_get_system(AppState& app, Request&) {
  SystemStats s;
  {
    std::lock_guard lock(app.system_stats.mu);
    // Copied under the lock and written out after its release.
    s = app.system_stats.value;
  }
  std::string out;
  json::TextOut sink(out, json::Style::Compact);
  emit_system_stats(s, sink);
  return json_response(std::move(out));
}

}  // namespace bv
