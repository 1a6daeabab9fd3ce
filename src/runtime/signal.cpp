/*
 * Lets coroutines sleep until a counter differs from the value they last saw. notify() raises the
 * version and empties the waiter list under one lock, then wakes outside it; wait_changed() parks
 * through async_wait_ready, whose check runs under the same mutex.
 */
#include "runtime/signal.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <vector>

#include "runtime/wait_list.hpp"

namespace bv {

struct ChangeSignal::Core : detail::WaitCore {
  // Written under WaitCore::mutex (so wakers cannot miss a waiter), atomic
  // so version() needs no lock.
  std::atomic<std::uint64_t> version{0};
};

ChangeSignal::ChangeSignal() : core_(std::make_shared<Core>()) {}
ChangeSignal::~ChangeSignal() = default;

void ChangeSignal::notify() {
  std::vector<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lock(core_->mutex);
    core_->version.fetch_add(1, std::memory_order_release);
    woken = core_->take_waiters();
  }
  detail::wake_all(std::move(woken));
}

std::uint64_t ChangeSignal::version() const { return core_->version.load(std::memory_order_acquire); }

boost::asio::awaitable<std::uint64_t> ChangeSignal::wait_changed(std::uint64_t seen) {
  // Keeps the core alive while suspended, even if the ChangeSignal is destroyed meanwhile.
  auto core = core_;
  for (;;) {
    const std::uint64_t v = core->version.load(std::memory_order_acquire);
    if (v != seen) co_return v;
    auto* c = core.get();
    // Relaxed is enough under the mutex; after waking, the loop reloads to return the newest
    // version.
    co_await detail::async_wait_ready(
        core, [c, seen] { return c->version.load(std::memory_order_relaxed) != seen; }, boost::asio::use_awaitable);
  }
}

}  // namespace bv
