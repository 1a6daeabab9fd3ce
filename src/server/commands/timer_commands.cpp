#include "server/commands/timer_commands.hpp"

#include "runtime/broadcast.hpp"
#include "server/state/views.hpp"
#include "widgets/timer_actions.hpp"

namespace bv {

ApiResult<json::Json> pomodoro_action_and_publish(AppState& app, std::string_view action) {
  ApiResult<PomodoroActionDone> done = apply_pomodoro_action(*app.store, app.clock, action);
  if (!done) return done.error();
  broadcast_state_change(app, DataSourceKind::pomodoro, done->view);
  if (done->toast) app.events->send(ServerMessage::dock_toast(*done->toast));
  return std::move(done->view);
}

ApiResult<json::Json> countdown_action_and_publish(AppState& app, const std::optional<std::string>& id,
                                                   std::string_view action, std::optional<std::uint64_t> durationSecs,
                                                   const std::optional<std::string>& title) {
  ApiResult<json::Json> view = apply_countdown_action(*app.store, app.clock, id, action, durationSecs, title);
  if (!view) return view;
  broadcast_state_change(app, DataSourceKind::countdown, *view);
  return view;
}

}  // namespace bv
