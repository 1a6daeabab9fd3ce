/*
 * Runs the pomodoro and countdown timers over HTTP. Actions go to the shared action-and-publish
 * functions, which return the view to send back. The two settings handlers do the saving and
 * broadcasting themselves, in that order, so a failed save is not broadcast. Successful changes
 * answer through ok_reply.
 */
#include "server/routes/timer_routes.hpp"

#include "server/commands/timer_commands.hpp"

#include "json/write.hpp"
#include "runtime/text.hpp"
#include "server/http/route.hpp"
#include "server/state/views.hpp"
#include "storage/input_records.hpp"
#include "widgets/countdown.hpp"
#include "widgets/timer_actions.hpp"

namespace bv {

namespace {

// {"ok":true,"<key>":view}
Response ok_reply(std::string_view key, json::Json view) {
  json::Json out = json::Json::object();
  json::append_member(out, "ok", true);
  json::append_member(out, key, std::move(view));
  return json_response(json::write(out));
}

}  // namespace

Response handle_get_pomodoro(AppState& app, Request&) {
  return json_response(json::write(pomodoro_snapshot_json(app)));
}

Response handle_pomodoro_action(AppState& app, Request& request) {
  PomodoroActionInput input;
  if (auto refused = read_json_body<InputRecord<PomodoroActionInput>>(request, input, app.clock.now_ms()))
    return *refused;
  // The action is trimmed first, so " start " and "start" are the same word to the action code.
  ApiResult<json::Json> view = pomodoro_action_and_publish(app, trim_unicode_space(input.action));
  if (!view) return json_error_response(view.error());
  return ok_reply("pomodoro", std::move(view).value());
}

Response handle_put_pomodoro_settings(AppState& app, Request& request) {
  PomodoroSettingsPatch patch;
  if (auto refused = read_json_body<InputRecord<PomodoroSettingsPatch>>(request, patch, app.clock.now_ms()))
    return *refused;
  ApiResult<json::Json> view = apply_pomodoro_settings(*app.store, app.clock, patch);
  if (!view) return json_error_response(view.error());
  // The broadcast uses the view before the reply moves it out; swapping the two would broadcast an
  // emptied value.
  broadcast_state_change(app, DataSourceKind::pomodoro, *view);
  return ok_reply("pomodoro", std::move(view).value());
}

Response handle_get_countdown(AppState& app, Request&) {
  return json_response(json::write(countdown_snapshot_json(app)));
}

Response handle_get_countdown_settings(AppState& app, Request&) {
  const CountdownConfig c = app.store->read([](const PersistentState& s) { return s.countdown; });
  // write_json needs a write context even for a single record.
  json::WriteCtx w;
  return json_response(json::write(write_json(c, w)));
}

Response handle_put_countdown_settings(AppState& app, Request& request) {
  CountdownConfig c;
  if (auto refused = read_json_body<StoredRecord<CountdownConfig>>(request, c, app.clock.now_ms())) return *refused;
  // Checked before anything is adjusted, so an invalid config is refused with 400 and leaves the
  // store as it was.
  if (Status ok = validate_countdown_config(c); !ok) return json_error_response({400, ok.error().message});
  // Works on the local copy before the view is computed, so the view, the stored config and the
  // broadcast agree on the active timer.
  fix_countdown_active_id(c);
  // Due timers in the body are left for the tick to finish, with their toasts.
  const std::int64_t now = app.clock.now_ms();
  // The server's time replaces whatever updatedAt the body held. The same instant feeds
  // countdown_compute, so the view matches the stamp.
  c.updatedAt = now;
  json::Json view = countdown_compute(c, now);
  // Replaces the whole countdown record, including timers the body left out. On failure the
  // handler returns before the broadcast.
  if (Status saved = app.store->mutate_state([&](PersistentState& s) { s.countdown = c; }); !saved)
    return json_error_response(internal_error(saved.error()));
  broadcast_state_change(app, DataSourceKind::countdown, view);
  return ok_reply("countdown", std::move(view));
}

Response handle_countdown_action(AppState& app, Request& request) {
  CountdownActionInput input;
  if (auto refused = read_json_body<InputRecord<CountdownActionInput>>(request, input, app.clock.now_ms()))
    return *refused;
  // Only the action is trimmed; the id and title are passed on as they were read.
  ApiResult<json::Json> view =
      countdown_action_and_publish(app, input.id, trim_unicode_space(input.action), input.durationSecs, input.title);
  if (!view) return json_error_response(view.error());
  return ok_reply("countdown", std::move(view).value());
}

}  // namespace bv
