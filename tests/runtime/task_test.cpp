/*
 * Covers the life of a spawned coroutine as seen through its TaskHandle: abort, join, finished,
 * and what is written to stderr when the body throws. Bodies park on a long timer or on a oneshot
 * receiver, so a test can choose whether to act before the start, during the wait or after the
 * end. Handles are copies that refer to the same task, and dropping them leaves the task running.
 * The io_context runs only when a test drives it, which keeps these orders under control.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/oneshot.hpp"
#include "runtime/runtime_test_util.hpp"
#include "runtime/task.hpp"

using namespace bv;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Waits an hour and reports through the flags how that wait ended. The flags are references, so
// the caller must keep them alive until the task is over.
asio::awaitable<void> sleep_long(bool& reached, bool& aborted) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  try {
    co_await t.async_wait(asio::use_awaitable);
    reached = true;
  } catch (const boost::system::system_error& e) {
    aborted = e.code() == asio::error::operation_aborted;
    // Rethrown so that the abort travels on into the task's own handling, instead of looking like
    // a normal return.
    throw;
  }
}

asio::awaitable<void> wait_for(OneShotReceiver<int> rx) { (void)co_await rx.wait(); }

}  // namespace

TEST(Task, AbortInterruptsATimerWait) {
  asio::io_context io;
  bool reached = false;
  bool aborted = false;
  // An abort that was asked for must not be logged as a failure, so the captured text has to be
  // empty.
  testing::internal::CaptureStderr();
  auto task = spawn_task(io.get_executor(), sleep_long(reached, aborted), "sleeper");
  EXPECT_EQ(task.name(), "sleeper");
  io.poll();
  EXPECT_FALSE(task.finished());
  task.abort();
  io.run();  // returns only because the hour-long timer was abandoned
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(reached);
}

TEST(Task, AbortFromAnotherThreadWhileRunningOnAPool) {
  asio::io_context io;
  bool reached = false;
  bool aborted = false;
  auto task = spawn_task(io.get_executor(), sleep_long(reached, aborted), "sleeper");
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  // The abort may land before the body has started or while it waits on the timer. `aborted`
  // depends on that order and is therefore not checked; in both cases the task must finish and let
  // the three run() calls return.
  std::thread aborter([task]() mutable { task.abort(); });
  aborter.join();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(reached);
}

TEST(Task, AbortBeforeTheBodyStartsStillStopsIt) {
  asio::io_context io;
  bool reached = false;
  bool aborted = false;
  auto task = spawn_task(io.get_executor(), sleep_long(reached, aborted), "early");
  // Nothing has driven the context yet, so the body has not begun when the abort arrives.
  task.abort();
  io.run();
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(reached);
}

TEST(Task, ExceptionIsCaughtAndLoggedAsOneLine) {
  asio::io_context io;
  testing::internal::CaptureStderr();
  auto task = spawn_task(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        // Makes the lambda a coroutine. Without a co_await or co_return it would be a plain
        // function and throw at the call, before spawn_task was entered.
        co_await asio::this_coro::executor;
        throw std::runtime_error("boom");
      }(),
      "demo");
  io.run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Brimvale 任务失败（demo）：boom\n");
  EXPECT_TRUE(task.finished());
}

TEST(Task, OperationAbortedWithoutAbortIsStillReported) {
  asio::io_context io;
  testing::internal::CaptureStderr();
  spawn_task(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        co_await asio::this_coro::executor;
        // The same error code an abort produces, but nobody called abort(), so it has to be
        // reported like any other failure.
        throw boost::system::system_error(asio::error::operation_aborted, "op");
      }(),
      "odd");
  io.run();
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the start is compared, because the text that follows comes from the error code's message
  // and varies by platform.
  EXPECT_EQ(err.rfind("Brimvale 任务失败（odd）：op", 0), 0u) << err;
}

TEST(Task, JoinAfterTheEndReturnsAtOnce) {
  asio::io_context io;
  auto task = spawn_task(
      io.get_executor(), []() -> asio::awaitable<void> { co_return; }(), "quick");
  io.run();
  ASSERT_TRUE(task.finished());
  // run_sync restarts the context, which the earlier run() left stopped. It would hang here if
  // join() waited for an end that has already happened.
  testing_rt::run_sync(io, task.join());
  task.abort();  // harmless after the end
  task.abort();
  io.restart();
  io.run();
  EXPECT_TRUE(task.finished());
}

TEST(Task, JoinWaitsForTheEnd) {
  auto [tx, rx] = make_oneshot<int>();
  asio::io_context io;
  auto task = spawn_task(io.get_executor(), wait_for(std::move(rx)), "waiting");
  bool joined = false;
  asio::co_spawn(
      io,
      [](TaskHandle t, bool& joined) -> asio::awaitable<void> {
        co_await t.join();
        joined = true;
      }(task, joined),
      asio::detached);
  io.poll();
  EXPECT_FALSE(joined);
  EXPECT_FALSE(task.finished());
  tx.send(1);
  io.run();
  EXPECT_TRUE(joined);
  EXPECT_TRUE(task.finished());
}

TEST(Task, DroppingTheHandleDetaches) {
  auto [tx, rx] = make_oneshot<int>();
  asio::io_context io;
  bool ended = false;
  // The returned handle is destroyed at once. The body must still be parked after the poll and
  // then receive the 2.
  spawn_task(
      io.get_executor(),
      [](OneShotReceiver<int> rx, bool& ended) -> asio::awaitable<void> { ended = (co_await rx.wait()).has_value(); }(
                                                   std::move(rx), ended),
      "detached");
  io.poll();
  EXPECT_FALSE(ended);
  tx.send(2);
  io.run();
  EXPECT_TRUE(ended);
}

TEST(Task, AbortTwiceIsHarmless) {
  asio::io_context io;
  bool reached = false;
  bool aborted = false;
  auto task = spawn_task(io.get_executor(), sleep_long(reached, aborted), "twice");
  TaskHandle copy = task;
  io.poll();
  task.abort();
  // The second abort goes through a copy, with the first one still pending because the context has
  // not run in between.
  copy.abort();
  io.run();
  EXPECT_TRUE(copy.finished());
  EXPECT_TRUE(aborted);
}

TEST(Task, EmptyHandleIsInert) {
  // A default handle has no task: it counts as finished, so join() returns without waiting.
  TaskHandle none;
  none.abort();
  EXPECT_TRUE(none.finished());
  EXPECT_EQ(none.name(), "");
  asio::io_context io;
  testing_rt::run_sync(io, none.join());
}
