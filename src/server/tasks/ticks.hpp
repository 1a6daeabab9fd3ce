// The background tasks of the server core: the persistence tick that ends
// timers on time, the statistics tick and the battery reader, and the start
// of every background task in its order.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "server/state/app_state.hpp"

namespace bv {

// One pass of the persistence tick at the app's clock: when a pomodoro or a
// timer runs, end what is due, save, and only after a successful save
// announce the widget data and the toasts (pomodoro first).
void persist_tick_pass(AppState& app);

// Runs persist_tick_pass on `pool` every `period` on a fixed grid from the
// start; the first tick is consumed at once, late ticks are skipped.
boost::asio::awaitable<void> persist_tick_task(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> pool,
                                               std::chrono::milliseconds period = std::chrono::seconds(1));

// One pass of the statistics tick: copy the battery reading, take a sample,
// store it as the newest, send it as `system.tick`. The three locks are taken
// one after another, never together. Blocking (reads /proc).
void system_stats_pass(AppState& app);

// Every 2 s on the grid from the start (first tick consumed, late ticks
// skipped), one pass on the blocking pool.
boost::asio::awaitable<void> system_stats_tick(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> pool,
                                               std::chrono::milliseconds period = std::chrono::seconds(2));

// One battery reading stored in `battery_info` (none replaces an earlier
// reading). The report program, which may take up to 5 s, is awaited on the
// state's runner.
boost::asio::awaitable<void> battery_pass(AppState& app, BlockingPool& pool);

// A reading at once, then every 30 s on the grid; late ticks skipped.
boost::asio::awaitable<void> battery_sample(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> pool,
                                            std::chrono::milliseconds period = std::chrono::seconds(30));

// Looks the LAN address up again every `period` on the grid (first tick
// consumed, late ticks skipped), on the blocking pool and outside every lock.
boost::asio::awaitable<void> lan_address_watch(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> pool,
                                               std::chrono::milliseconds period = std::chrono::seconds(1));

// Starts the background tasks whose subsystems exist, in their fixed order,
// and returns their handles (the caller aborts them when serving ends). Their
// blocking work (files, child processes) runs on `blocking`.
std::vector<TaskHandle> spawn_background_tasks(std::shared_ptr<AppState> app, boost::asio::any_io_executor ex,
                                               std::shared_ptr<BlockingPool> blocking);

}  // namespace bv
