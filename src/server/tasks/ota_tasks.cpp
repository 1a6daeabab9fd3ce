#include "server/tasks/ota_tasks.hpp"

#include "runtime/periodic_tick.hpp"
#include "update/apply.hpp"
#include "update/check.hpp"

namespace bv {

boost::asio::awaitable<void> ota_auto_check_loop(std::shared_ptr<OtaState> ota, const Clock& clock,
                                                 std::shared_ptr<BlockingPool> pool,
                                                 std::chrono::milliseconds first_delay,
                                                 std::chrono::milliseconds period) {
  PeriodicTick tick(clock, period);
  // The grid starts where the first delay ends; ticks missed while a check
  // ran or the machine slept are not made up.
  co_await tick.first_delay(first_delay);
  for (;;) {
    if (auto_check_due(*ota, clock.now_ms())) {
      // A refusal (a check or apply already running) is dropped.
      auto job = [&] { (void)ota_check_once(*ota, clock); };
      co_await pool->run(std::move(job));
    }
    co_await tick.next();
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
