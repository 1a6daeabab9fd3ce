/*
 * Checks a periodic wait against a hand-driven clock, and once against the system clock. A
 * coroutine loops on the tick and records the clock's reading at every pass, while the test moves
 * the clock and polls the io_context, so the recorded readings show exactly which moves fired.
 * Time on the manual clock stands still between moves, which makes the expected values exact. The
 * loop has no end of its own, so those tests abort its task and run the context before the locals
 * it refers to go away.
 */
#include "runtime/periodic_tick.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

using namespace bv;
namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// Records the clock's reading at every pass, the first-delay pass included.
asio::awaitable<void> tick_loop(const Clock& clock, milliseconds period, std::optional<milliseconds> first,
                                std::vector<std::int64_t>& fired) {
  // Built when the coroutine body first runs, not when it is spawned. This is why the tests poll
  // once before they move the clock.
  PeriodicTick tick(clock, period);
  if (first) {
    co_await tick.first_delay(*first);
    fired.push_back(clock.steady_ms());
  }
  for (;;) {
    co_await tick.next();
    fired.push_back(clock.steady_ms());
  }
}

// One scripted run with a period of 100 ms on a clock that starts at 0.
struct StepCase {
  const char* name;
  std::optional<milliseconds> first;
  std::vector<std::int64_t> steps;     // each advances the clock, then the loop runs
  std::vector<std::int64_t> expected;  // readings at the passes
};

TEST(PeriodicTick, PassesOnAManualClockFollowTheGrid) {
  // Points lie on a fixed grid and passed ones collapse. Steps of 60 read 60, 120, 180, 240: 120
  // takes the point 100, 180 is short of 200, and 240 takes it. A jump to 350 takes 100, 200 and
  // 300 as one pass, and the next comes at 400, not 450. After a first delay the grid counts from
  // the actual first pass, so a pass at 5300 is followed by 5400.
  const StepCase cases[] = {
      {"one pass per period", std::nullopt, {100, 100, 100}, {100, 200, 300}},
      {"nothing before the first period", std::nullopt, {99, 1}, {100}},
      {"short steps fire once a period", std::nullopt, {60, 60, 60, 60}, {120, 240}},
      {"a jump over three points fires once", std::nullopt, {350, 49, 1}, {350, 400}},
      {"a jump onto a point keeps the grid", std::nullopt, {300, 100}, {300, 400}},
      {"the first delay, then the grid from it", milliseconds(5000), {4999, 1, 99, 1}, {5000, 5100}},
      {"a late first pass moves the grid", milliseconds(5000), {5300, 99, 1}, {5300, 5400}},
      {"a zero first delay passes at once", milliseconds(0), {0, 100}, {0, 100}},
  };
  for (const StepCase& c : cases) {
    ManualClock clock(0);
    asio::io_context io;
    std::vector<std::int64_t> fired;
    TaskHandle task = spawn_task(io.get_executor(), tick_loop(clock, milliseconds(100), c.first, fired), "tick");
    io.poll();
    // Each step is polled separately; advancing several at once would merge their passes into one.
    for (std::int64_t step : c.steps) {
      clock.advance(step);
      io.poll();
    }
    EXPECT_EQ(fired, c.expected) << c.name;
    // The parked loop would keep run() from returning. It also holds references to this round's
    // clock and vector, so it has to end before they are destroyed.
    task.abort();
    io.run();
    EXPECT_TRUE(task.finished()) << c.name;
  }
}

TEST(PeriodicTick, SettingTheClockWakesTheTick) {
  ManualClock clock(1'000);
  asio::io_context io;
  std::vector<std::int64_t> fired;
  TaskHandle task = spawn_task(io.get_executor(), tick_loop(clock, milliseconds(100), std::nullopt, fired), "tick");
  io.poll();
  // Setting the clock from 1000 to 1250 passes 1100 and 1200, which count as one pass. 1299 is
  // still short of the next point, and 1300 reaches it.
  clock.set(1'250);
  io.poll();
  clock.set(1'299);
  io.poll();
  clock.set(1'300);
  io.poll();
  EXPECT_EQ(fired, (std::vector<std::int64_t>{1'250, 1'300}));
  task.abort();
  io.run();
}

TEST(PeriodicTick, MovedFromAnotherThreadTheTickResumesOnItsOwn) {
  ManualClock clock(0);
  asio::io_context io;
  // Atomics, because the runner thread writes them while the test thread reads.
  std::atomic<int> passes{0};
  std::atomic<std::thread::id> ran_on;
  auto loop = [](const Clock& clock, std::atomic<int>& passes,
                 std::atomic<std::thread::id>& ran_on) -> asio::awaitable<void> {
    PeriodicTick tick(clock, milliseconds(100));
    for (;;) {
      co_await tick.next();
      ran_on = std::this_thread::get_id();
      ++passes;
    }
  };
  TaskHandle task = spawn_task(io.get_executor(), loop(clock, passes, ran_on), "tick");
  io.poll();  // parked before the clock moves
  // The parked wait keeps run() going, as a timer would.
  std::thread runner([&] { io.run(); });
  // Called on the test thread, but the coroutine must continue on the thread inside run(), which
  // ran_on records.
  clock.advance(100);
  // Bounded, so a wake that never comes fails the check below instead of spinning forever.
  for (int k = 0; k < 1000 && passes.load() < 1; ++k) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(passes.load(), 1);
  EXPECT_EQ(ran_on.load(), runner.get_id());
  task.abort();
  runner.join();
  EXPECT_TRUE(task.finished());
}

TEST(PeriodicTick, AnAbortedWaitIsLeftAloneWhenTheClockMoves) {
  ManualClock clock(0);
  asio::io_context io;
  std::vector<std::int64_t> fired;
  TaskHandle task = spawn_task(io.get_executor(), tick_loop(clock, milliseconds(100), std::nullopt, fired), "tick");
  io.poll();
  task.abort();
  io.run();
  ASSERT_TRUE(task.finished());
  clock.advance(1'000);
  // The run() above ended for lack of work and left the context stopped. Without restart() the
  // next run() would return at once and could not show a stray resume.
  io.restart();
  io.run();
  EXPECT_TRUE(fired.empty());
}

TEST(PeriodicTick, AWaitThatLosesARaceIsLeftAlone) {
  using namespace asio::experimental::awaitable_operators;
  ManualClock clock(0);
  asio::io_context io;
  std::vector<std::int64_t> fired;
  bool timer_won = false;
  auto body = [](const Clock& clock, std::vector<std::int64_t>& fired, bool& timer_won) -> asio::awaitable<void> {
    PeriodicTick tick(clock, milliseconds(100));
    asio::steady_timer now(co_await asio::this_coro::executor, milliseconds(0));
    // The timer expires immediately while the clock stands at 0, so the tick loses and is
    // cancelled. Index 1 is the right-hand operand, the timer.
    auto won = co_await (tick.next() || now.async_wait(asio::use_awaitable));
    timer_won = won.index() == 1;
    co_await wait_until_steady(clock, 500);
    fired.push_back(clock.steady_ms());
  };
  TaskHandle task = spawn_task(io.get_executor(), body(clock, fired, timer_won), "race");
  io.poll();
  EXPECT_TRUE(timer_won);
  // The cancelled wait is gone from the clock: only the new one resumes.
  clock.advance(200);
  // At 200 the cancelled tick's point 100 has passed, but the body now waits for 500 and must stay
  // parked until the next 300 are added.
  io.poll();
  EXPECT_TRUE(fired.empty());
  clock.advance(300);
  io.run();
  EXPECT_EQ(fired, (std::vector<std::int64_t>{500}));
  EXPECT_TRUE(task.finished());
}

// The form for a loop that waits on other things too: taking checks the
// grid without waiting, waiting takes nothing.
TEST(PeriodicTick, TakingADuePointSkipsThePassedOnes) {
  ManualClock clock(0);
  PeriodicTick tick(clock, milliseconds(100));
  EXPECT_FALSE(tick.take_due());
  clock.advance(99);
  EXPECT_FALSE(tick.take_due());
  clock.advance(1);
  EXPECT_TRUE(tick.take_due());
  EXPECT_FALSE(tick.take_due());
  clock.advance(250);  // 350: the points 200 and 300 are taken as one
  EXPECT_TRUE(tick.take_due());
  EXPECT_FALSE(tick.take_due());

  // The clock stands at 350, so the next point is 400: 49 more gives 399 and wakes nothing, one
  // more reaches it.
  asio::io_context io;
  std::vector<std::int64_t> woke;
  auto waits = [](const Clock& clock, PeriodicTick& tick, std::vector<std::int64_t>& woke) -> asio::awaitable<void> {
    co_await tick.wait_due();
    woke.push_back(clock.steady_ms());
    co_await tick.wait_due();  // nothing was taken: the same point again
    woke.push_back(clock.steady_ms());
  };
  TaskHandle task = spawn_task(io.get_executor(), waits(clock, tick, woke), "due");
  io.poll();
  clock.advance(49);
  io.poll();
  EXPECT_TRUE(woke.empty());
  clock.advance(1);
  io.run();
  EXPECT_EQ(woke, (std::vector<std::int64_t>{400, 400}));
  // The point is still there to take after two waits that both returned for it.
  EXPECT_TRUE(tick.take_due());
  EXPECT_TRUE(task.finished());
}

TEST(PeriodicTick, OnTheSystemClockItWaitsOnATimer) {
  const Clock& clock = SystemClock::instance();
  asio::io_context io;
  std::vector<std::int64_t> fired;
  // Read before the tick exists, so it is a lower bound for the grid's start: the passes come no
  // earlier than start + 2, + 4 and + 6. Real timers can be late, so no upper bound is checked.
  const std::int64_t start = clock.steady_ms();
  TaskHandle task = spawn_task(io.get_executor(), tick_loop(clock, milliseconds(2), std::nullopt, fired), "tick");
  // Each round waits at most 5 ms for one handler, and the round limit stops the loop if the tick
  // never fires.
  for (int k = 0; k < 1000 && fired.size() < 3; ++k) io.run_one_for(milliseconds(5));
  task.abort();
  io.run();
  ASSERT_GE(fired.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(fired[i], start + 2 * static_cast<std::int64_t>(i + 1)) << i;
  // A deadline already reached still returns.
  asio::io_context again;
  bool returned = false;
  spawn_task(
      again.get_executor(),
      [](const Clock& c, bool& returned) -> asio::awaitable<void> {
        co_await wait_until_steady(c, c.steady_ms() - 10);
        returned = true;
      }(clock, returned),
      "past");
  again.run();
  EXPECT_TRUE(returned);
}

}  // namespace
