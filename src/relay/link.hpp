// The relay link: one task per room keeps the room connection open, runs a
// relay session over each connection and reconnects with a growing delay.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "runtime/task.hpp"
#include "server/state/app_state.hpp"
#include "storage/records.hpp"

namespace bv {

// Runs until the relay refuses the room credentials (403) or the task is
// aborted. Waits follow `state->config.relay_timings`. `replaces` is the
// room's earlier link: it is aborted once this link has marked the room
// connected (or its first attempt failed), so a replacement never shows the
// room as disconnected; it is awaited before this task ends.
boost::asio::awaitable<void> relay_connect_loop(std::shared_ptr<AppState> state, RelayBinding binding,
                                                TaskHandle replaces = {});

// Starts a link for the binding's room, replacing the room's earlier link,
// which the new one aborts (see relay_connect_loop). Nothing happens while the
// server is not serving.
void spawn_relay_link(AppState& state, RelayBinding binding);

// At server start: links run on `ex` from now on, and one starts for every
// stored device with a binding, in list order.
void start_relay_links(const std::shared_ptr<AppState>& state, boost::asio::any_io_executor ex,
                       std::shared_ptr<BlockingPool> blocking);

// When serving ends: empties the table, aborts every link and starts no
// more; returns once every link has ended, so no session is left waiting on
// the shared channels.
boost::asio::awaitable<void> stop_relay_links(AppState& state);

}  // namespace bv
