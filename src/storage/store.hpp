// The one live copy of the persisted state and the only ways to read and
// change it: a snapshot (lock, copy, unlock) or mutate_state (lock, change a
// copy, save it, install the copy only after the save succeeded).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "storage/records.hpp"

namespace bv {

// Writes `state` to `path`: a private temporary file beside it, a full write,
// fsync, rename over the target, fsync of the directory. On failure the target
// is left as it was and no temporary file remains.
Status save_state(const std::filesystem::path& path, const PersistentState& state);

class StateStore {
 public:
  StateStore(std::filesystem::path path, PersistentState state) : path_(std::move(path)), state_(std::move(state)) {}
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  PersistentState snapshot_state() const {
    std::lock_guard lock(mu_);
    return state_;
  }

  // Copies out only what `f` takes from the state, under the lock.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mu_);
    return f(static_cast<const PersistentState&>(state_));
  }

  // Runs `change` on a copy of the state, saves the copy and installs it. The
  // change returns a value, or a Result whose error is handed back unchanged
  // (nothing is saved then). The lock is held for the whole change and save,
  // so saves never overlap and the file always holds the last installed state.
  template <class F>
  auto mutate_state(F&& change) {
    using R = std::invoke_result_t<F&, PersistentState&>;
    if constexpr (is_result<R>::value) {
      std::lock_guard lock(mu_);
      PersistentState work = state_;
      R out = change(work);
      if (!out) return out;
      if (Status saved = save_state(path_, work); !saved) return R(saved.error());
      state_ = std::move(work);
      return out;
    } else if constexpr (std::is_void_v<R>) {
      return mutate_state([&](PersistentState& s) -> Status {
        change(s);
        return ok_status();
      });
    } else {
      return mutate_state([&](PersistentState& s) -> Result<R> { return change(s); });
    }
  }

 private:
  template <class X>
  struct is_result : std::false_type {};
  template <class X>
  struct is_result<Result<X>> : std::true_type {
    using value_type = X;
  };

  std::filesystem::path path_;
  mutable std::mutex mu_;
  PersistentState state_;
};

// Makes the data directory (0700 when created), then loads state.json: the
// first-run state when it is missing, the current form with its repairs, or
// the older form migrated. Saves only when something changed.
Result<std::shared_ptr<StateStore>> load_state(const std::filesystem::path& data_dir, const Clock& clock);

}  // namespace bv
