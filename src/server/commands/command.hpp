// The one road for a change of persisted state, shared by the HTTP routes and
// the client messages: the change on a copy of the stored state (saved before
// it is installed, in a group with the changes made at the same time), then
// one dock.snapshot under the live-state lock when it succeeded. The lock is
// not held during the save, so readers never wait for a flush; a snapshot
// always shows the installed board, which already holds the change. Nothing
// is published for a refusal or a failed save.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "server/state/app_state.hpp"
#include "server/state/snapshot.hpp"
#include "storage/refusal.hpp"

namespace bv {

// What a change returns when its refusal is still saved: a timer caught up
// with the clock, a page index out of range. The state is saved either way;
// `result` is the answer, and only a success is published.
// `save` false makes a refusal save nothing after all, for a change that
// refuses in both ways.
template <class T>
struct SavedAnyway {
  ApiResult<T> result;
  bool save = true;
};

// One dock.snapshot of the installed board, under the live-state lock.
inline void publish_board(AppState& app) {
  std::lock_guard lock(app.live.mu);
  broadcast_dock_snapshot(app, app.live.value);
}

// The same, after `live_change(LiveState&)` under the same lock, so a change
// of live state that goes with the save is seen together with the board.
template <class G>
void publish_board(AppState& app, G&& live_change) {
  std::lock_guard lock(app.live.mu);
  live_change(app.live.value);
  broadcast_dock_snapshot(app, app.live.value);
}

namespace command_detail {

template <class R>
struct Shape {
  using value = R;
  static constexpr bool refusable = false, saved_anyway = false;
};
template <>
struct Shape<void> {
  using value = Unit;
  static constexpr bool refusable = false, saved_anyway = false;
};
template <class T>
struct Shape<Result<T, ApiError>> {
  using value = T;
  static constexpr bool refusable = true, saved_anyway = false;
};
template <class T>
struct Shape<SavedAnyway<T>> {
  using value = T;
  static constexpr bool refusable = true, saved_anyway = true;
};

}  // namespace command_detail

// Runs `change(PersistentState&)` as one command. `change` returns void, a
// value, an ApiResult (a refusal saves nothing) or a SavedAnyway. The answer
// is the value, the refusal, or internal_error when the save failed. On
// success `live_change(LiveState&)` runs under the live-state lock just before
// the publish (the live part of a change: a pairing code used up, a message
// to a waiting session); it never runs for a refusal or a failed save.
template <class F, class G>
auto change_state_and_publish(AppState& app, F&& change, G&& live_change) {
  using R = std::invoke_result_t<F&, PersistentState&>;
  using S = command_detail::Shape<R>;
  using T = typename S::value;
  std::optional<ApiError> refused;
  bool refuse_save = false;
  Result<T> saved = app.store->mutate_state([&](PersistentState& s) -> Result<T> {
    if constexpr (std::is_void_v<R>) {
      change(s);
      return Unit{};
    } else if constexpr (!S::refusable) {
      return change(s);
    } else {
      bool keep = false;
      ApiResult<T> r = [&] {
        if constexpr (S::saved_anyway) {
          SavedAnyway<T> out = change(s);
          keep = out.save;
          return std::move(out.result);
        } else {
          return change(s);
        }
      }();
      if (!r) {
        refused = r.error();
        if (!keep) refuse_save = true;
        // Otherwise the state is saved with nothing to answer but the refusal.
        return keep ? Result<T>(T{}) : Result<T>(Error("refused"));
      }
      return std::move(*r);
    }
  });
  // A failed save wins over a refusal that was to be saved.
  if (refuse_save) return ApiResult<T>(*refused);
  if (!saved) return ApiResult<T>(internal_error(saved.error()));
  if (refused) return ApiResult<T>(*refused);
  publish_board(app, live_change);
  return ApiResult<T>(std::move(*saved));
}

template <class F>
auto change_state_and_publish(AppState& app, F&& change) {
  return change_state_and_publish(app, std::forward<F>(change), [](LiveState&) {});
}

// For services that save on their own (the to-do provider): `op()` returns an
// ApiResult; a success is published.
template <class F>
auto publish_on_success(AppState& app, F&& op) {
  auto result = op();
  if (result) publish_board(app);
  return result;
}

}  // namespace bv
