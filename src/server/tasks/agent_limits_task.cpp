#include "server/tasks/agent_limits_task.hpp"

#include <exception>

#include "runtime/log.hpp"
#include "runtime/periodic_tick.hpp"
#include "server/state/agent_limits.hpp"

namespace bv {

boost::asio::awaitable<void> agent_limits_poll_task(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> pool,
                                                    std::chrono::milliseconds period) {
  PeriodicTick tick(app->clock, period);
  for (;;) {
    try {
      auto job = [&] { (void)refresh_agent_limits(*app); };
      co_await pool->run(std::move(job));
    } catch (const std::exception& e) {
      log_line(std::string("Brimvale 操作失败：") + e.what());
    }
    co_await tick.next();
  }
}

}  // namespace bv
