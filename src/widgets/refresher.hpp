// One widget refresher: keeps a feed no older than its period while a layout
// screen shows it, and does nothing but wait for screen changes otherwise.
// Everything it touches comes in as hooks, so the loop runs with any step,
// any clock and any sleep.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/clock.hpp"
#include "runtime/signal.hpp"
#include "widgets/refresh.hpp"

namespace bv {

struct FeedRefresher {
  std::string feed_name;
  // Whether a placed screen package shows the feed (its own package, or one
  // with a data source of its type).
  std::function<bool()> needed;
  // The period in seconds at `now_ms` (the stocks period follows the markets).
  std::function<std::int64_t(std::int64_t now_ms)> period;
  // The cache's last attempt, read under the cache's own lock.
  std::function<std::optional<std::int64_t>()> last_attempt;
  // One fetch that stores and publishes; its result is not looked at.
  std::function<boost::asio::awaitable<void>()> step;
  // Waits that many whole seconds (a steady timer in the server).
  std::function<boost::asio::awaitable<void>(std::int64_t secs)> sleep;
  // Records whether the feed is kept fresh (the set of active feeds).
  std::function<void(bool active)> mark_active;
};

// Runs until cancelled. Each pass: decide whether the feed is needed, mark it
// active or not, then wait for the screens to change (idle) or for the delay
// (scheduled), whichever comes first; a delay that ends runs the step once.
boost::asio::awaitable<void> widget_refresh_loop(FeedRefresher feed, ChangeSignal& screens_changed, const Clock& clock);

}  // namespace bv
