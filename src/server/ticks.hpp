// The background tasks of the server core: the persistence tick that ends
// timers on time, and the start of every background task in its order.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "server/app_state.hpp"

namespace bv {

// One pass of the persistence tick at the app's clock: when a pomodoro or a
// timer runs, end what is due, save, and only after a successful save
// announce the widget data and the toasts (pomodoro first).
void persist_tick_pass(AppState& app);

// Runs persist_tick_pass every `period` on a fixed grid from the start; the
// first tick is consumed at once, late ticks are skipped.
boost::asio::awaitable<void> persist_tick_task(std::shared_ptr<AppState> app,
                                               std::chrono::milliseconds period = std::chrono::seconds(1));

// Starts the background tasks whose subsystems exist, in their fixed order,
// and returns their handles (the caller aborts them when serving ends). Their
// blocking work (files, child processes) runs on `blocking`.
std::vector<TaskHandle> spawn_background_tasks(std::shared_ptr<AppState> app, boost::asio::any_io_executor ex,
                                               std::shared_ptr<BlockingPool> blocking);

}  // namespace bv
