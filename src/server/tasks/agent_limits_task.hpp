// The background refresh of the coding agents' usage limits.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "server/state/app_state.hpp"

namespace bv {

// A refresh at once, then one every `period` on the grid from the start; a
// tick missed while a refresh ran is skipped, not made up. The reading runs
// on `pool`.
boost::asio::awaitable<void> agent_limits_poll_task(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> pool,
                                                    std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace bv
