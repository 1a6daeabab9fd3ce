#include "server/sessions/client_dispatch.hpp"

#include <type_traits>

#include "server/commands/deck_commands.hpp"
#include "server/commands/display_commands.hpp"
#include "server/commands/layout_commands.hpp"
#include "server/commands/timer_commands.hpp"
#include "server/commands/todo_commands.hpp"
#include "server/desktop/codex_bridge.hpp"
#include "server/state/live_updates.hpp"

namespace bv {

namespace {

using M = ClientMessage;

template <class T>
ApiResult<Unit> done(const ApiResult<T>& r) {
  if (!r) return r.error();
  return Unit{};
}

}  // namespace

ApiResult<Unit> handle_client_message(AppState& app, ClientMessage message) {
  return std::visit(
      [&](auto&& m) -> ApiResult<Unit> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::TodoToggle>) {
          return done(toggle_todo_and_broadcast(app, m.id, m.done));
        } else if constexpr (std::is_same_v<T, M::TodoCreate>) {
          return done(create_todo_and_broadcast(app, TodoCreate{std::move(m.title), m.priority, {}, {}}));
        } else if constexpr (std::is_same_v<T, M::DeckPage>) {
          return select_deck_page(app, m.pageIndex);
        } else if constexpr (std::is_same_v<T, M::CodexDispatch>) {
          // Whatever the message says, a task from the glasses is theirs.
          return done(dispatch_codex_task(
              app, CodexDispatch{std::move(m.prompt), std::nullopt, std::move(m.cwd), CodexTaskSource::glasses_voice}));
        } else if constexpr (std::is_same_v<T, M::CodexCancel>) {
          return done(cancel_codex_task(app, m.taskId));
        } else if constexpr (std::is_same_v<T, M::LayoutUpdate>) {
          return done(update_layout(app, m.patch));
        } else if constexpr (std::is_same_v<T, M::PomodoroAction>) {
          return done(pomodoro_action_and_publish(app, m.action));
        } else if constexpr (std::is_same_v<T, M::CountdownAction>) {
          return done(countdown_action_and_publish(app, m.id, m.action, std::nullopt, std::nullopt));
        } else if constexpr (std::is_same_v<T, M::OverheadUpdate>) {
          return done(update_overhead_config(app, std::move(m.overhead)));
        } else {
          return ApiError{400, "不支持的操作"};
        }
      },
      std::move(message.value));
}

}  // namespace bv
