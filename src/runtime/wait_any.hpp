// Waiting on several channels at once with one parked operation: it sits on
// every source's list together and the first wake (or a cancellation) wins.
// Racing one wait per source costs a coroutine, a cancellation and a post for
// each loser on every wake-up; this costs a lock and an erase.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/wait_list.hpp"

namespace bv {

// One source to wait on: its owner's core and the test, evaluated under the
// core's mutex, that says a try-receive would not come back empty.
struct ReadySource {
  std::shared_ptr<detail::WaitCore> core;
  std::function<bool()> ready;
};

namespace detail {

template <class Handler, std::size_t N>
class AnyWaiterOp final : public Waiter, public std::enable_shared_from_this<AnyWaiterOp<Handler, N>> {
 public:
  AnyWaiterOp(Handler h, std::array<std::shared_ptr<WaitCore>, N> cores)
      : cores_(std::move(cores)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(h))),
        handler_(std::move(h)) {}

  bool fired() const { return fired_.load(); }

  void complete(boost::system::error_code ec) override {
    if (fired_.exchange(true)) return;  // another source or the cancellation came first
    auto ex = work_.get_executor();
    boost::asio::post(ex, [self = this->shared_from_this(), ec]() mutable {
      // Off every other list before the coroutine resumes, so nothing stale
      // is left behind to keep this operation alive.
      for (const auto& core : self->cores_) {
        std::lock_guard lock(core->mutex);
        auto& ws = core->waiters;
        ws.erase(std::remove(ws.begin(), ws.end(), self), ws.end());
      }
      auto slot = boost::asio::get_associated_cancellation_slot(self->handler_);
      if (slot.is_connected()) slot.clear();
      Handler h = std::move(self->handler_);
      self->work_.reset();
      self.reset();
      std::move(h)(ec);
    });
  }

 private:
  std::array<std::shared_ptr<WaitCore>, N> cores_;
  std::atomic<bool> fired_{false};
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

class CancelAnyWaiter {
 public:
  explicit CancelAnyWaiter(std::weak_ptr<Waiter> target) : target_(std::move(target)) {}
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto t = target_.lock()) t->complete(boost::asio::error::operation_aborted);
  }

 private:
  std::weak_ptr<Waiter> target_;
};

template <std::size_t N, class CompletionToken>
auto async_wait_any_ready(const std::array<ReadySource, N>& sources, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [](auto handler, const std::array<ReadySource, N>* sources) {
        using Op = AnyWaiterOp<std::decay_t<decltype(handler)>, N>;
        std::array<std::shared_ptr<WaitCore>, N> cores;
        for (std::size_t i = 0; i < N; ++i) cores[i] = (*sources)[i].core;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<Op>(std::move(handler), std::move(cores));
        if (slot.is_connected()) slot.template emplace<CancelAnyWaiter>(std::weak_ptr<Waiter>(op));
        bool ready = false;
        for (const ReadySource& s : *sources) {
          std::lock_guard lock(s.core->mutex);
          // Fired from a list it already sits on: it must not join another.
          if (op->fired()) break;
          if (s.ready()) {
            ready = true;
            break;
          }
          s.core->waiters.push_back(op);
        }
        if (ready) op->complete({});
      },
      token, &sources);
}

}  // namespace detail

// Completes once any source is ready (at the call or on a later wake-up), or
// on cancellation of any kind; takes nothing from any source, so nothing is
// lost whichever wins. `sources` is read while the wait begins; keep it in a
// named local (GCC 12 mishandles temporaries made inside a co_await).
template <std::size_t N>
boost::asio::awaitable<void> wait_any_ready(const std::array<ReadySource, N>& sources) {
  auto [ec] = co_await detail::async_wait_any_ready(sources, boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
}

}  // namespace bv
