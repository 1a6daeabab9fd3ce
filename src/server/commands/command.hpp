// The one road for a change of persisted state, shared by the HTTP routes and
// the client messages: the live-state lock, the change on a copy of the
// stored state (saved before it is installed), then one dock.snapshot when it
// succeeded. Nothing is published for a refusal or a failed save.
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
// is the value, the refusal, or internal_error when the save failed.
template <class F>
auto change_state_and_publish(AppState& app, F&& change) {
  using R = std::invoke_result_t<F&, PersistentState&>;
  using S = command_detail::Shape<R>;
  using T = typename S::value;
  std::lock_guard lock(app.live.mu);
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
  broadcast_dock_snapshot(app, app.live.value);
  return ApiResult<T>(std::move(*saved));
}

// For services that save on their own (the to-do provider): `op()` returns an
// ApiResult and runs under the live-state lock; a success is published.
template <class F>
auto publish_on_success(AppState& app, F&& op) {
  std::lock_guard lock(app.live.mu);
  auto result = op();
  if (result) broadcast_dock_snapshot(app, app.live.value);
  return result;
}

}  // namespace bv
