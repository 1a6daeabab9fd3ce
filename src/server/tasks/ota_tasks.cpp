#include "server/tasks/ota_tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "update/apply.hpp"
#include "update/check.hpp"

namespace bv {

boost::asio::awaitable<void> ota_auto_check_loop(std::shared_ptr<OtaState> ota, const Clock& clock,
                                                 std::shared_ptr<BlockingPool> pool,
                                                 std::chrono::milliseconds first_delay,
                                                 std::chrono::milliseconds period) {
  using SteadyClock = std::chrono::steady_clock;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(first_delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  const auto start = SteadyClock::now();
  for (std::int64_t tick = 0;; ++tick) {
    if (auto_check_due(*ota, clock.now_ms())) {
      // A refusal (a check or apply already running) is dropped.
      auto job = [&] { (void)ota_check_once(*ota, clock); };
      co_await pool->run(std::move(job));
    }
    // The next multiple of the period from the first tick; ticks missed
    // while a check ran or the machine slept are not made up.
    const auto elapsed = SteadyClock::now() - start;
    const std::int64_t next = std::max<std::int64_t>(tick + 1, elapsed / period + 1);
    tick = next - 1;
    timer.expires_at(start + period * next);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

void spawn_ota_apply(BlockingPool& pool, std::shared_ptr<OtaState> ota, UpdatePlan plan, OtaBusy::Permit permit) {
  try {
    pool.post([ota, plan = std::move(plan), permit = std::move(permit)]() mutable {
      ota_apply_task(std::move(plan), *ota, std::move(permit));
    });
  } catch (const std::exception& e) {
    // Not queued: the apply never started, so it must not stay "downloading".
    std::lock_guard lock(ota->status_mu);
    ota->status.phase = OtaPhase::error;
    ota->status.error = e.what();
  }
}

}  // namespace bv
