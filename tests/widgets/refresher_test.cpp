/*
 * Tests when a widget feed is fetched, and the coroutine loop that does the fetching, on a clock
 * moved by hand. Pure timing functions are checked from tables; the loop runs inside a rig whose
 * callbacks record sleeps, attempts and the active mark. The loop waits while no screen needs the
 * feed, sleeps for the rest of the period otherwise, and reconsiders when the screens change. The
 * last test reads the endpoint settings through a lookup function, so the real environment is not
 * touched.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "widgets/endpoints.hpp"
#include "widgets/refresher.hpp"

using namespace bv;
namespace asio = boost::asio;

namespace {

TEST(RefreshTiming, DelayTable) {
  struct Case {
    std::optional<std::int64_t> last;
    std::int64_t period, now, want;
  } cases[] = {
      {std::nullopt, 600, 1000, 0},  // never attempted: at once
      {900, 600, 1000, 500},         // 100 s old: the rest of the period
      {300, 600, 1000, 0},           // 700 s old: at once
      {400, 600, 1000, 0},           // exactly one period
      {2000, 600, 1000, 600},        // clock set back: at most one period
      {1000, 30, 1000, 30},
  };
  // The delay is the period minus the age, kept between 0 and the period. For last 2000 and now
  // 1000 the age is -1000, and the 1600 that would follow is cut to 600.
  for (const auto& c : cases) EXPECT_EQ(refresh_delay_secs(c.last, c.period, c.now), c.want) << c.now;
  EXPECT_FALSE(cache_is_fresh(std::nullopt, 900, 0));
  // Fresh means younger than the period: 899 s passes, while 900 s on the next line does not.
  EXPECT_TRUE(cache_is_fresh(100, 900, 999));
  EXPECT_FALSE(cache_is_fresh(100, 900, 1000));
  EXPECT_TRUE(cache_is_fresh(100, 600, 50));  // stamped in the future
  EXPECT_FALSE(plan_refresh(false, 1, 600, 2).needed);
}

TEST(RefreshTiming, FeedNeeded) {
  int asked = 0;
  auto uses = [&](bool answer) {
    // answer is captured by value because it is a parameter that is gone when the returned
    // function runs; asked is shared by reference to count the calls.
    return [&, answer] {
      ++asked;
      return answer;
    };
  };
  EXPECT_TRUE(feed_needed({"news-ticker"}, "news-ticker", uses(false)));
  // The feed's own name is in the list, so the function is not asked. It may be costly, and the
  // count proves it is skipped.
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(feed_needed({"my-pack"}, "news-ticker", uses(true)));
  EXPECT_FALSE(feed_needed({}, "weather", uses(false)));
  EXPECT_EQ(asked, 2);
}

// A refresher over a manual clock: sleeping moves the clock, unless the
// sleep is told to hang until the screens change.
struct Rig {
  // Declared first and so destroyed last, after the members that use the context.
  asio::io_context io;
  ManualClock clock{1'700'000'000'000};
  ChangeSignal screens;
  std::vector<std::string> active;
  bool needed = false;
  std::int64_t period = 600;
  std::optional<std::int64_t> last_attempt;
  std::vector<std::int64_t> attempts, sleeps;
  bool hang = false;
  std::size_t stop_after = 3;
  asio::cancellation_signal cancel;

  // Ends the loop and lets it unwind, so nothing stays suspended.
  ~Rig() {
    // The loop holds references to screens and clock, so it must end before the members go. The
    // signal asks it to stop, and run lets the cancelled handlers unwind the coroutine. restart is
    // needed as an earlier run may have left the context stopped.
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run();
  }

  // The callbacks capture this, so the rig must stay in place while the loop is alive.
  FeedRefresher feed() {
    FeedRefresher f;
    f.feed_name = "news-ticker";
    f.needed = [this] { return needed; };
    f.period = [this](std::int64_t) { return period; };
    f.last_attempt = [this] { return last_attempt; };
    f.step = [this]() -> asio::awaitable<void> {
      // Stamps the attempt as the real step would; without it the next delay would be 0 again and
      // the loop would never wait.
      last_attempt = clock.now_ms() / 1000;
      attempts.push_back(*last_attempt);
      // Cancelling from inside the step ends the loop before another sleep is recorded.
      if (attempts.size() >= stop_after) cancel.emit(asio::cancellation_type::terminal);
      co_return;
    };
    f.sleep = [this](std::int64_t secs) -> asio::awaitable<void> {
      sleeps.push_back(secs);
      if (hang) {
        // A real timer far longer than the test, so cancellation or a screen change has to end the
        // wait.
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await forever.async_wait(asio::use_awaitable);
      }
      // The sleep is in seconds and the clock in milliseconds. Moving the clock at once keeps the
      // test from taking real time.
      clock.advance(secs * 1000);
    };
    f.mark_active = [this](bool on) {
      active.clear();
      if (on) active.push_back("news-ticker");
    };
    return f;
  }

  void start() {
    asio::co_spawn(io, widget_refresh_loop(feed(), screens, clock),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  }
  // Runs what is ready and returns; run would block on the 24 hour timer when hang is set.
  void run_pending() {
    io.restart();
    io.poll();
  }
};

TEST(WidgetRefresher, OneFetchPerPeriod) {
  Rig rig;
  rig.needed = true;
  rig.start();
  rig.io.run();
  // No attempt was recorded before, so the first delay is 0. After that a full period passes
  // between fetches, and the third one stops the loop.
  EXPECT_EQ(rig.sleeps, (std::vector<std::int64_t>{0, 600, 600}));
  const std::int64_t t0 = 1'700'000'000;
  EXPECT_EQ(rig.attempts, (std::vector<std::int64_t>{t0, t0 + 600, t0 + 1200}));
  EXPECT_EQ(rig.active, std::vector<std::string>{"news-ticker"});
}

TEST(WidgetRefresher, WaitsOutTheRestOfThePeriod) {
  Rig rig;
  rig.needed = true;
  rig.period = 30;
  rig.last_attempt = 1'700'000'000 - 10;
  rig.stop_after = 1;
  rig.start();
  rig.io.run();
  // The last attempt was 10 s ago in a period of 30 s, which leaves 20 s.
  EXPECT_EQ(rig.sleeps, std::vector<std::int64_t>{20});
}

TEST(WidgetRefresher, IdleUntilTheScreensChange) {
  Rig rig;
  rig.stop_after = 1;
  rig.start();
  rig.run_pending();
  EXPECT_TRUE(rig.attempts.empty());
  EXPECT_TRUE(rig.sleeps.empty());
  EXPECT_TRUE(rig.active.empty());

  // Set before notify, because the woken loop asks again whether the feed is needed and would
  // otherwise go back to waiting.
  rig.needed = true;
  rig.screens.notify();
  rig.io.restart();
  rig.io.run();
  EXPECT_EQ(rig.attempts.size(), 1u);
  EXPECT_EQ(rig.active, std::vector<std::string>{"news-ticker"});
}

TEST(WidgetRefresher, ScreenChangeDropsTheTimer) {
  Rig rig;
  rig.needed = true;
  // Equal to the clock's start, so the delay is a full period and the loop is in its sleep when
  // the change comes.
  rig.last_attempt = 1'700'000'000;
  rig.hang = true;
  rig.start();
  rig.run_pending();
  EXPECT_EQ(rig.sleeps, std::vector<std::int64_t>{600});

  // The last screen that showed the feed goes: no fetch, and the feed is idle.
  rig.needed = false;
  rig.screens.notify();
  rig.run_pending();
  EXPECT_TRUE(rig.attempts.empty());
  EXPECT_TRUE(rig.active.empty());
  // Still the one sleep from before: the loop went idle and did not start another timer.
  EXPECT_EQ(rig.sleeps.size(), 1u);
}

TEST(WidgetEndpoints, FromSettings) {
  std::map<std::string, std::string> env{
      {"BRIMVALE_WEATHER_FORECAST_URL", " http://127.0.0.1:9/ "},
      {"BRIMVALE_STOCK_QUOTE_URL", "http://example.com"},
      {"BRIMVALE_NEWS_HN_HOME_URL", "https://hn.example"},
      {"BRIMVALE_NETWORK_FETCH", " Off "},
  };
  std::vector<std::string> warnings;
  auto ep = widget_endpoints_from_env(
      [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
      },
      warnings);
  // Spaces and the trailing slash are removed, and plain http is accepted for a loopback host.
  EXPECT_EQ(ep.weather_forecast, "http://127.0.0.1:9");
  // Plain http to another host is refused: the default stays and one warning names the variable.
  EXPECT_EQ(ep.stock_quote, WidgetEndpoints{}.stock_quote);
  // Home addresses get a trailing slash instead of losing it, as paths are appended to them
  // directly.
  EXPECT_EQ(ep.news_hn_home, "https://hn.example/");
  // The switch is trimmed and compared without regard to case, so " Off " turns fetching off.
  EXPECT_FALSE(ep.network_fetch_enabled);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("BRIMVALE_STOCK_QUOTE_URL"), std::string::npos);
  for (const char* on : {"1", "yes", "anything"}) {
    env["BRIMVALE_NETWORK_FETCH"] = on;
    EXPECT_TRUE(widget_endpoints_from_env(
                    [&](const char* n) -> std::optional<std::string> {
                      auto it = env.find(n);
                      return it == env.end() ? std::nullopt : std::optional(it->second);
                    },
                    warnings)
                    .network_fetch_enabled);
  }
}

}  // namespace
