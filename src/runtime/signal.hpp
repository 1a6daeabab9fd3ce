// A version counter that others watch: cheaper than a channel when watchers
// only need to know "something changed, re-read the state".
#pragma once

#include <cstdint>
#include <memory>

// Declared only: waiters are coroutines and include Asio themselves.
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace bv {

// Thread-safe. Changes coalesce: a watcher that was not waiting when several
// notify() calls happened sees one change to the latest version.
class ChangeSignal {
 public:
  ChangeSignal();
  ~ChangeSignal();
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  void notify();

  std::uint64_t version() const;

  // Returns the current version as soon as it differs from `seen` (at once if
  // it already does). Cancellation throws system_error(operation_aborted).
  boost::asio::awaitable<std::uint64_t, boost::asio::any_io_executor> wait_changed(std::uint64_t seen);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace bv
