// A queue between coroutines (and threads): bounded or not, with places that
// can be reserved ahead of the value, and a readiness wait that takes
// nothing, so a session can wait on several sources and lose no item when
// the others win.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/wait_any.hpp"
#include "runtime/wait_list.hpp"

namespace bv {

namespace detail {

template <class T>
struct ChannelState : WaitCore {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  // Guarded by WaitCore::mutex.
  const std::size_t capacity;  // 0: unbounded
  std::deque<T> items;
  std::size_t reserved = 0;
  bool closed = false;

  bool has_room() const { return capacity == 0 || items.size() + reserved < capacity; }
};

}  // namespace detail

// Copies are handles to the same queue. Thread-safe. Once closed, sends fail
// and whatever was queued is dropped.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : state_(std::make_shared<detail::ChannelState<T>>(capacity)) {}

  // A place held for one value; dropping it unsent frees the place.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : state_(std::move(o.state_)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() { release(std::nullopt); }
    // False when the channel was closed meanwhile (the value is dropped).
    bool send(T value) { return release(std::move(value)); }

   private:
    friend class Channel;
    explicit Permit(std::shared_ptr<detail::ChannelState<T>> st) : state_(std::move(st)) {}
    bool release(std::optional<T> value) {
      if (!state_) return false;
      auto st = std::move(state_);
      std::vector<std::shared_ptr<detail::Waiter>> woken;
      bool delivered = false;
      {
        std::lock_guard lock(st->mutex);
        --st->reserved;
        if (value && !st->closed) {
          st->items.push_back(std::move(*value));
          delivered = true;
        }
        woken = st->take_waiters();
      }
      detail::wake_all(std::move(woken));
      return delivered;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
  };

  // False when closed or full.
  bool try_send(T value) {
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed || !state_->has_room()) return false;
      state_->items.push_back(std::move(value));
      woken = state_->take_waiters();
    }
    detail::wake_all(std::move(woken));
    return true;
  }

  // Waits for room; false once the channel is closed.
  boost::asio::awaitable<bool> send(T value) {
    for (;;) {
      std::vector<std::shared_ptr<detail::Waiter>> woken;
      bool placed = false;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) co_return false;
        // Moved from only once it has a place.
        if (state_->has_room()) {
          state_->items.push_back(std::move(value));
          woken = state_->take_waiters();
          placed = true;
        }
      }
      if (placed) {
        detail::wake_all(std::move(woken));
        co_return true;
      }
      auto* st = state_.get();
      co_await detail::async_wait_ready(
          state_, [st] { return st->closed || st->has_room(); }, boost::asio::use_awaitable);
    }
  }

  // Never waits: a place, or none when closed or full.
  std::optional<Permit> try_reserve() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || !state_->has_room()) return std::nullopt;
    ++state_->reserved;
    return Permit(state_);
  }

  std::optional<T> try_recv() {
    std::optional<T> out;
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) return std::nullopt;
      out.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      // A sender may be waiting for the place just freed.
      if (state_->capacity != 0) woken = state_->take_waiters();
    }
    detail::wake_all(std::move(woken));
    return out;
  }

  // Completes once a value waits or the channel is closed; takes nothing.
  // Cancellation completes it too, without throwing: racing several of these
  // (one wins, the rest are cancelled) then costs no exceptions.
  boost::asio::awaitable<void> wait_ready() {
    auto* st = state_.get();
    auto [ec] = co_await detail::async_wait_ready(
        state_, [st] { return st->closed || !st->items.empty(); }, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  }

  // The same readiness as a source for wait_any_ready.
  ReadySource ready_source() const {
    auto* st = state_.get();
    return {state_, [st] { return st->closed || !st->items.empty(); }};
  }

  void close() {
    std::deque<T> dropped;  // destroyed outside the lock
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      dropped.swap(state_->items);
      woken = state_->take_waiters();
    }
    detail::wake_all(std::move(woken));
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace bv
