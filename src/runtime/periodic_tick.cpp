/*
 * Waits for readings of a Clock and builds a periodic grid on them. Deadlines are computed from
 * the grid's start and a point index, not from the last wake-up, so lateness does not add up. The
 * waiting and polling calls share that index.
 */
#include "runtime/periodic_tick.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>

#include "runtime/wait_list.hpp"

namespace bv {

boost::asio::awaitable<void> wait_until_steady(const Clock& clock, std::int64_t at_ms) {
  std::shared_ptr<detail::WaitCore> parked = clock.steady_waits();
  if (!parked) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::milliseconds(at_ms)));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return;
  }
  // A wake-up only says the clock moved; it may not have moved far enough.
  while (clock.steady_ms() < at_ms) {
    const Clock* c = &clock;
    co_await detail::async_wait_ready(
        parked, [c, at_ms] { return c->steady_ms() >= at_ms; }, boost::asio::use_awaitable);
  }
}

// The period must be at least 1 ms, since the grid calculations divide by it.
PeriodicTick::PeriodicTick(const Clock& clock, std::chrono::milliseconds period)
    : clock_(clock), period_ms_(period.count()), start_ms_(clock.steady_ms()) {}

boost::asio::awaitable<void> PeriodicTick::first_delay(std::chrono::milliseconds delay) {
  co_await wait_until_steady(clock_, clock_.steady_ms() + delay.count());
  start_ms_ = clock_.steady_ms();
  k_ = 0;
}

boost::asio::awaitable<void> PeriodicTick::next() {
  const std::int64_t elapsed = clock_.steady_ms() - start_ms_;
  // With a period of 100, point 1 taken and 350 elapsed, this is max(2, 4) = 4, so the wait ends
  // at 400. The k_ + 1 keeps one point from being waited for twice.
  k_ = std::max<std::int64_t>(k_ + 1, elapsed / period_ms_ + 1);
  co_await wait_until_steady(clock_, start_ms_ + k_ * period_ms_);
}

bool PeriodicTick::take_due() {
  const std::int64_t elapsed = clock_.steady_ms() - start_ms_;
  if (elapsed < (k_ + 1) * period_ms_) return false;
  // With the same numbers 350 is past 200, so point 3 is taken and 400 is due next.
  k_ = elapsed / period_ms_;
  return true;
}

boost::asio::awaitable<void> PeriodicTick::wait_due() const {
  co_await wait_until_steady(clock_, start_ms_ + (k_ + 1) * period_ms_);
}

}  // namespace bv
