#include "server/sessions/client_dispatch.hpp"

#include <mutex>
#include <type_traits>

#include "server/desktop/codex_bridge.hpp"
#include "server/routes/deck_routes.hpp"
#include "server/routes/display_routes.hpp"
#include "server/routes/layout_routes.hpp"
#include "server/state/live_updates.hpp"
#include "server/state/snapshot.hpp"
#include "server/routes/timer_routes.hpp"
#include "widgets/timer_actions.hpp"

namespace bv {

namespace {

using M = ClientMessage;

template <class T>
ApiResult<Unit> done(const ApiResult<T>& r) {
  if (!r) return r.error();
  return Unit{};
}

ApiResult<Unit> toggle(AppState& app, const M::TodoToggle& m) {
  std::lock_guard lock(app.live.mu);
  Result<std::optional<TodoItem>> changed = app.todos->toggle_todo(m.id, m.done);
  if (!changed) return internal_error(changed.error());
  if (!*changed) return ApiError{404, "待办不存在"};
  broadcast_dock_snapshot(app, app.live.value);
  return Unit{};
}

ApiResult<Unit> update_layout(AppState& app, const M::LayoutUpdate& m) {
  // Checked over the stored layout, so the lock is held from the read on.
  std::lock_guard lock(app.live.mu);
  const LayoutConfig candidate =
      apply_layout_patch(app.store->read([](const PersistentState& s) { return s.layout; }), m.patch);
  if (Status valid = validate_layout_patch(candidate); !valid) return ApiError{400, valid.error().message};
  if (ApiResult<Unit> applied = apply_layout_update(app, candidate); !applied) return applied;
  broadcast_dock_snapshot(app, app.live.value);
  return Unit{};
}

ApiResult<Unit> update_overhead(AppState& app, M::OverheadUpdate m) {
  if (Status valid = validate_overhead_config(m.overhead); !valid) return ApiError{400, valid.error().message};
  return done(store_overhead_config(app, std::move(m.overhead)));
}

}  // namespace

ApiResult<Unit> handle_client_message(AppState& app, ClientMessage message) {
  return std::visit(
      [&](auto&& m) -> ApiResult<Unit> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::TodoToggle>) {
          return toggle(app, m);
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
          return update_layout(app, m);
        } else if constexpr (std::is_same_v<T, M::PomodoroAction>) {
          return done(pomodoro_action_and_publish(app, m.action));
        } else if constexpr (std::is_same_v<T, M::CountdownAction>) {
          return done(countdown_action_and_publish(app, m.id, m.action, std::nullopt, std::nullopt));
        } else if constexpr (std::is_same_v<T, M::OverheadUpdate>) {
          return update_overhead(app, std::move(m));
        } else {
          return ApiError{400, "不支持的操作"};
        }
      },
      std::move(message.value));
}

}  // namespace bv
