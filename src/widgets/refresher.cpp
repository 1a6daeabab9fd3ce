/*
 * Runs one feed's refreshes in an endless loop, asking the hooks afresh on each pass and waiting
 * on a delay or a screen change.
 */
#include "widgets/refresher.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace bv {

boost::asio::awaitable<void> widget_refresh_loop(FeedRefresher feed, ChangeSignal& screens_changed,
                                                 const Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Taken before needed() is asked, so a change made after that question differs from `seen`.
  std::uint64_t seen = screens_changed.version();
  for (;;) {
    const bool needed = feed.needed();
    feed.mark_active(needed);
    if (!needed) {
      seen = co_await screens_changed.wait_changed(seen);
      continue;
    }
    const std::int64_t now_ms = clock.now_ms();
    const std::int64_t period = feed.period(now_ms);
    const RefreshPlan plan = plan_refresh(true, feed.last_attempt(), period, now_ms / 1000);
    auto woke = co_await (feed.sleep(plan.delay_secs) || screens_changed.wait_changed(seen));
    // The screens changed first: the planned step is dropped, because the feed may no longer be
    // needed.
    if (woke.index() == 1) {
      seen = std::get<1>(woke);
      continue;
    }
    // The step has to stamp a new last attempt even when it fails; otherwise the next delay is 0
    // again and the loop fetches without a pause.
    co_await feed.step();
  }
}

}  // namespace bv
