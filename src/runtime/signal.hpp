// A version counter that others watch: cheaper than a channel when watchers
// only need to know "something changed, re-read the state".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/wait_list.hpp"

namespace bv {

// Thread-safe. Changes coalesce: a watcher that was not waiting when several
// notify() calls happened sees one change to the latest version.
class ChangeSignal {
 public:
  ChangeSignal() : core_(std::make_shared<Core>()) {}
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  void notify() {
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(core_->mutex);
      core_->version.fetch_add(1, std::memory_order_release);
      woken = core_->take_waiters();
    }
    detail::wake_all(std::move(woken));
  }

  std::uint64_t version() const { return core_->version.load(std::memory_order_acquire); }

  // Returns the current version as soon as it differs from `seen` (at once if
  // it already does). Cancellation throws system_error(operation_aborted).
  boost::asio::awaitable<std::uint64_t> wait_changed(std::uint64_t seen) {
    auto core = core_;
    for (;;) {
      const std::uint64_t v = core->version.load(std::memory_order_acquire);
      if (v != seen) co_return v;
      auto* c = core.get();
      co_await detail::async_wait_ready(
          core, [c, seen] { return c->version.load(std::memory_order_relaxed) != seen; }, boost::asio::use_awaitable);
    }
  }

 private:
  struct Core : detail::WaitCore {
    // Written under WaitCore::mutex (so wakers cannot miss a waiter), atomic
    // so version() needs no lock.
    std::atomic<std::uint64_t> version{0};
  };
  std::shared_ptr<Core> core_;
};

}  // namespace bv
