#include "server/tasks/agent_limits_task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "runtime/log.hpp"
#include "server/state/agent_limits.hpp"

namespace bv {

boost::asio::awaitable<void> agent_limits_poll_task(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> pool,
                                                    std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  std::int64_t tick = 0;
  for (;;) {
    try {
      auto job = [&] { (void)refresh_agent_limits(*app); };
      co_await pool->run(std::move(job));
    } catch (const std::exception& e) {
      log_line(std::string("Brimvale 操作失败：") + e.what());
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    tick = std::max<std::int64_t>(tick + 1, elapsed / period + 1);
    timer.expires_at(start + tick * period);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace bv
