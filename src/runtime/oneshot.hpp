// One value, once, from one side to the other. Also serves as a cancel
// signal: both sending and dropping the sender wake the waiting receiver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/wait_list.hpp"

namespace bv {

namespace detail {

template <class T>
struct OneShotState : WaitCore {
  // Guarded by WaitCore::mutex.
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped: nothing more will arrive
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

// Move-only. Destroying it without sending wakes the receiver with "closed".
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& o) noexcept : state_(std::move(o.state_)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      finish(std::nullopt);
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { finish(std::nullopt); }

  // False when the receiver is gone or a value was already sent; the value is
  // then dropped. Safe to call while the receiver is used on another thread.
  bool send(T value) { return finish(std::move(value)); }

  // True once the receiver is gone (sending would be pointless).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : state_(std::move(st)) {}

  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto st = std::move(state_);
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    bool delivered = false;
    {
      std::lock_guard lock(st->mutex);
      st->sender_done = true;
      if (value && st->receiver_alive) {
        st->value = std::move(value);
        delivered = true;
      }
      woken = st->take_waiters();
    }
    detail::wake_all(std::move(woken));
    return delivered;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;  // null once sent or dropped
};

// Move-only. A single coroutine waits on it at a time.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&& o) noexcept : state_(std::move(o.state_)) {}
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { release(); }

  // The value, or nullopt once the sender was dropped without sending (or the
  // value was already taken). Resumes on the awaiting coroutine's executor;
  // cancellation throws system_error(operation_aborted).
  boost::asio::awaitable<std::optional<T>> wait() {
    for (;;) {
      if (!state_) co_return std::nullopt;
      std::optional<T> got;
      bool settled = false;
      {
        std::lock_guard lock(state_->mutex);
        got = take_locked();
        settled = got || state_->sender_done;
      }
      if (settled) co_return got;
      auto* st = state_.get();
      co_await detail::async_wait_ready(
          state_, [st] { return st->sender_done; }, boost::asio::use_awaitable);
    }
  }

  // Never blocks: the value if it has arrived and was not taken yet.
  std::optional<T> try_take() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // True once nothing can be taken any more: the sender is gone and no value
  // is waiting (dropped without sending, or the value was already taken).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->sender_done && !state_->value;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : state_(std::move(st)) {}

  std::optional<T> take_locked() { return std::exchange(state_->value, std::nullopt); }

  void release() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped = std::exchange(state_->value, std::nullopt);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace bv
