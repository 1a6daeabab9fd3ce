// The one live copy of the persisted state and the only ways to read and
// change it: a snapshot (lock, copy, unlock) or mutate_state (change a copy,
// save it, install the copy only after the save succeeded).
//
// Saves are committed in groups: changes made while a save runs are saved
// together by the next one, so concurrent writers share the disk flushes.
// Each mutate_state returns only once the save that holds its change is
// durable; a failed save fails every change in it (and the changes made on
// top of them), and readers never wait for a flush.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "storage/records.hpp"

namespace bv {

// Writes `state` to `path`: a private temporary file beside it, a full write,
// fsync, rename over the target, fsync of the directory. On failure the target
// is left as it was and no temporary file remains; once renamed the state is
// saved, and a directory that cannot be synced is only logged.
Status save_state(const std::filesystem::path& path, const PersistentState& state);

class StateStore {
 public:
  StateStore(std::filesystem::path path, PersistentState state)
      : path_(std::move(path)), state_(std::make_shared<const PersistentState>(std::move(state))), head_(state_) {}
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  PersistentState snapshot_state() const {
    std::lock_guard lock(mu_);
    return *state_;
  }

  // Copies out only what `f` takes from the state, under the lock.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mu_);
    return f(static_cast<const PersistentState&>(*state_));
  }
  // The same, with the number of the installed state, which a successful
  // save raises by one: readers that keep something derived from the state
  // can tell whether it is still current.
  template <class F>
  auto read_at(F&& f) const {
    std::lock_guard lock(mu_);
    return f(static_cast<const PersistentState&>(*state_), generation_);
  }

  // Runs `change` on a copy of the newest state (saved or about to be), then
  // waits until a save holds it and installs it. The change returns a value,
  // or a Result whose error is handed back unchanged (nothing is saved then).
  // Changes run one at a time, in the order they are installed, so the file
  // always holds the last installed state.
  template <class F>
  auto mutate_state(F&& change) {
    using R = std::invoke_result_t<F&, PersistentState&>;
    if constexpr (is_result<R>::value) {
      std::unique_lock lock(mu_);
      PersistentState work = *head_;
      R out = change(work);
      if (!out) return out;
      head_ = std::make_shared<const PersistentState>(std::move(work));
      auto commit = std::make_shared<Commit>();
      pending_.push_back(commit);
      if (Status saved = wait_committed(lock, *commit); !saved) return R(saved.error());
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

  struct Commit {
    bool done = false;
    Status status = ok_status();
  };

  // Until `commit` is done: leads a save when none runs, else waits for one.
  Status wait_committed(std::unique_lock<std::mutex>& lock, const Commit& commit);

  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::condition_variable committed_;
  // What readers see: the last state a save made durable. Shared with the
  // save that wrote it, so a save copies nothing.
  std::shared_ptr<const PersistentState> state_;
  std::uint64_t generation_ = 0;
  // The newest state: `state_` plus the changes waiting for a save.
  std::shared_ptr<const PersistentState> head_;
  std::vector<std::shared_ptr<Commit>> pending_;
  bool saving_ = false;
};

// Makes the data directory (0700 when created), then loads state.json: the
// first-run state when it is missing, the current form with its repairs, or
// the older form migrated. Saves only when something changed.
Result<std::shared_ptr<StateStore>> load_state(const std::filesystem::path& data_dir, const Clock& clock);

}  // namespace bv
