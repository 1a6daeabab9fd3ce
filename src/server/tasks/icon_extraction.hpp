// The application icon extraction: brings the deck's icon set up to date
// with the image tool allowed, stores it, and publishes a dock snapshot when
// the set changed. Started once with the background tasks and again after
// every deck replacement; one run at a time, a later run waiting for the
// earlier one and then reading the newer deck.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "runtime/blocking_pool.hpp"
#include "server/state/app_state.hpp"

namespace bv {

boost::asio::awaitable<void> app_icon_extraction_task(std::shared_ptr<AppState> app,
                                                      std::shared_ptr<BlockingPool> pool);

// Where runs are started from now on (the server's executor and pool).
void set_icon_extraction_runtime(AppState& app, boost::asio::any_io_executor ex, std::shared_ptr<BlockingPool> pool);

// Starts one run and returns at once; does nothing before the runtime is set
// or after the stop.
void spawn_icon_extraction(AppState& app);

// At shutdown: no new run starts, a running one stops its tools and ends
// from the cache; completes once no run is left, so no blocking job of the
// extraction outlives the server's executor.
boost::asio::awaitable<void> stop_icon_extraction(AppState& app);

}  // namespace bv
