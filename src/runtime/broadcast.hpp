// Multi-producer broadcast channel over a fixed ring: slow receivers lose the
// oldest messages instead of slowing producers down or growing memory.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/wait_any.hpp"
#include "runtime/wait_list.hpp"

namespace bv {

template <class T>
struct Received {
  enum class Kind { Value, Lagged, Closed, Empty };
  Kind kind;
  std::optional<T> value;  // Kind::Value
  std::uint64_t lost = 0;  // Kind::Lagged
};

namespace detail {

template <class T>
struct BroadcastState : WaitCore {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}

  // Everything below is guarded by WaitCore::mutex. Message `seq` lives in
  // ring[seq % ring.size()]; the ring holds [oldest(), next_seq).
  std::vector<std::optional<T>> ring;
  std::uint64_t next_seq = 0;
  std::size_t receivers = 0;
  bool closed = false;

  std::uint64_t oldest() const { return next_seq > ring.size() ? next_seq - ring.size() : 0; }
};

}  // namespace detail

template <class T>
class Broadcast;

// Move-only; unsubscribes when destroyed. One receiver is used by one
// coroutine at a time; different receivers may be used from any threads.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      unsubscribe();
      state_ = std::move(o.state_);
      pos_ = o.pos_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { unsubscribe(); }

  // Never blocks; Empty when nothing new has arrived and the channel is open.
  Received<T> try_recv() {
    if (!state_) return {Received<T>::Kind::Closed, std::nullopt, 0};
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Suspends until a value, a lag report or the close; resumes on the
  // awaiting coroutine's executor. Cancellation (any kind, e.g. a task abort)
  // throws boost::system::system_error(operation_aborted) and loses nothing.
  // A pending recv counts as work on that executor.
  boost::asio::awaitable<Received<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r.kind != Received<T>::Kind::Empty) co_return r;
      auto* st = state_.get();
      const std::uint64_t pos = pos_;
      co_await detail::async_wait_ready(
          state_, [st, pos] { return st->closed || st->next_seq > pos; }, boost::asio::use_awaitable);
    }
  }

  // Completes once a receive would not wait (a value, a lag report or the
  // close); takes nothing, so it can race other sources without loss.
  // Cancellation completes it too, without throwing.
  boost::asio::awaitable<void> wait_ready() {
    if (!state_) co_return;
    auto* st = state_.get();
    const std::uint64_t pos = pos_;
    auto [ec] = co_await detail::async_wait_ready(
        state_, [st, pos] { return st->closed || st->next_seq > pos; },
        boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  }

  // The same readiness as a source for wait_any_ready (a receiver that was
  // moved from is always ready: its receive reports the close).
  ReadySource ready_source() const {
    if (!state_) return {std::make_shared<detail::WaitCore>(), [] { return true; }};
    auto* st = state_.get();
    const std::uint64_t pos = pos_;
    return {state_, [st, pos] { return st->closed || st->next_seq > pos; }};
  }

  // Messages sent since this receiver's last receive that it has not seen
  // yet, lost ones included.
  std::uint64_t pending() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->next_seq - pos_;
  }

 private:
  friend class Broadcast<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t pos)
      : state_(std::move(st)), pos_(pos) {}

  Received<T> take_locked() {
    auto& st = *state_;
    const std::uint64_t oldest = st.oldest();
    if (pos_ < oldest) {
      const std::uint64_t lost = oldest - pos_;
      pos_ = oldest;
      return {Received<T>::Kind::Lagged, std::nullopt, lost};
    }
    if (pos_ < st.next_seq) {
      // Copied under the lock: T is cheap to copy by contract, and the slot
      // may be overwritten as soon as the lock is released.
      Received<T> r{Received<T>::Kind::Value, st.ring[pos_ % st.ring.size()], 0};
      ++pos_;
      return r;
    }
    if (st.closed) return {Received<T>::Kind::Closed, std::nullopt, 0};
    return {Received<T>::Kind::Empty, std::nullopt, 0};
  }

  void unsubscribe() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t pos_ = 0;  // sequence of the next message to hand out
};

// Shared via std::shared_ptr; every member is thread-safe. Receivers keep the
// channel state alive, so they may outlive this object, which closes the
// channel when destroyed.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity = 128) {
    if (capacity == 0) throw std::invalid_argument("Broadcast capacity must be positive");
    state_ = std::make_shared<detail::BroadcastState<T>>(capacity);
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  // Nobody can send any more, so waiting receivers must not hang.
  ~Broadcast() { close(); }

  // Returns the number of receivers subscribed at the time (0 is not an
  // error). After close() nothing is stored and 0 is returned.
  std::size_t send(T value) {
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    std::size_t n = 0;
    {
      std::lock_guard lock(state_->mutex);
      auto& st = *state_;
      if (st.closed) return 0;
      n = st.receivers;
      // Nobody can ever read a message sent without receivers, so it only
      // advances the sequence instead of pinning the value in the ring.
      auto& slot = st.ring[st.next_seq % st.ring.size()];
      if (n > 0) {
        slot = std::move(value);
      } else {
        slot.reset();
      }
      ++st.next_seq;
      woken = st.take_waiters();
    }
    detail::wake_all(std::move(woken));
    return n;
  }

  // The receiver sees only messages sent after this call.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // Receivers drain what is still held, then get Closed. Idempotent.
  void close() {
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      woken = state_->take_waiters();
    }
    detail::wake_all(std::move(woken));
  }

  std::size_t capacity() const { return state_->ring.size(); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace bv
