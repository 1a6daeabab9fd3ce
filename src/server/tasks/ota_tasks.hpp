// The update's background work: the automatic check and the apply task.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "update/state.hpp"

namespace bv {

// Waits `first_delay`, then ticks every `period` on a fixed grid (missed
// ticks skipped); a tick checks when automatic checks are on, the last check
// is at least a minute old and the offline rule allows the address. The
// check, a fetch, runs on `pool` (the fetch pool).
boost::asio::awaitable<void> ota_auto_check_loop(std::shared_ptr<OtaState> ota, const Clock& clock,
                                                 std::shared_ptr<BlockingPool> pool,
                                                 std::chrono::milliseconds first_delay = std::chrono::seconds(5),
                                                 std::chrono::milliseconds period = std::chrono::hours(4));

// Queues the apply task on `pool` (the fetch pool: it downloads); the permit
// is given back when it ends.
void spawn_ota_apply(BlockingPool& pool, std::shared_ptr<OtaState> ota, UpdatePlan plan, OtaBusy::Permit permit);

}  // namespace bv
