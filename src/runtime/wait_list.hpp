// The one wake-up primitive behind the channels, signals and task joins: a
// coroutine parks on a list guarded by its owner's mutex and is woken (or
// cancelled) from any thread.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace bv::detail {

// One parked operation. Whoever removes it from the owner's list (under the
// owner's mutex) is the only one allowed to complete it, which makes wake-up
// and cancellation race-free without extra flags.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Called exactly once, never with a lock held.
  virtual void complete(boost::system::error_code ec) = 0;
};

template <class Handler>
class WaiterOp final : public Waiter {
 public:
  explicit WaiterOp(Handler h)
      : work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(h))), handler_(std::move(h)) {}

  void complete(boost::system::error_code ec) override {
    // Always posted: the waker may hold other state on its stack, and the
    // coroutine must resume on its own executor, not the waker's thread.
    auto ex = work_.get_executor();
    boost::asio::post(ex, [h = std::move(handler_), ec]() mutable {
      // The slot belongs to the awaiting coroutine; clearing it here runs on
      // that coroutine's executor, serialised with any emit() on it.
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
    work_.reset();
  }

 private:
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

// Owners derive from this and guard their own state with `mutex`, so the
// readiness check and the parking happen atomically.
struct WaitCore {
  std::mutex mutex;
  std::vector<std::shared_ptr<Waiter>> waiters;

  // With `mutex` held; complete the result with wake_all() after unlocking.
  std::vector<std::shared_ptr<Waiter>> take_waiters() { return std::exchange(waiters, {}); }
};

inline void wake_all(std::vector<std::shared_ptr<Waiter>> ws, boost::system::error_code ec = {}) {
  for (auto& w : ws) w->complete(ec);
}

// Installed in the awaiting coroutine's cancellation slot. It holds the core
// alive (the owner object may already be gone) and only a weak reference to
// the waiter, so a stale handler can never touch a reused waiter.
class CancelWaiter {
 public:
  CancelWaiter(std::shared_ptr<WaitCore> core, std::weak_ptr<Waiter> target)
      : core_(std::move(core)), target_(std::move(target)) {}

  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    auto target = target_.lock();
    if (!target) return;
    std::shared_ptr<Waiter> claimed;
    {
      std::lock_guard lock(core_->mutex);
      auto& ws = core_->waiters;
      for (auto it = ws.begin(); it != ws.end(); ++it) {
        if (*it == target) {
          claimed = std::move(*it);
          ws.erase(it);
          break;
        }
      }
    }
    if (claimed) claimed->complete(boost::asio::error::operation_aborted);
  }

 private:
  std::shared_ptr<WaitCore> core_;
  std::weak_ptr<Waiter> target_;
};

// As everywhere in Asio, cancellation must be emitted on the awaiting
// coroutine's executor (spawn_task does so through its strand).
//
// Completes with success once `ready()` (evaluated under core->mutex) holds
// at the time of the call or a later wake_all(), or with operation_aborted on
// cancellation of any kind (nothing is consumed, so every kind is safe).
template <class Ready, class CompletionToken>
auto async_wait_ready(std::shared_ptr<WaitCore> core, Ready ready, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<WaitCore> core, Ready ready) {
        using Op = WaiterOp<std::decay_t<decltype(handler)>>;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<Op>(std::move(handler));
        // Installed before the waiter becomes visible to wakers (once
        // published, it may complete on another thread at any moment) and
        // outside the lock (replacing a previous handler runs its destructor).
        // Emission is serialised with this coroutine, so none can slip in
        // between.
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(core, std::weak_ptr<Waiter>(op));
        {
          std::lock_guard lock(core->mutex);
          if (!ready()) {
            core->waiters.push_back(std::move(op));
            return;
          }
        }
        op->complete({});
      },
      token, std::move(core), std::move(ready));
}

}  // namespace bv::detail
