/*
 * Tests a version counter that coroutines can wait on. Each notify() adds one, and wait_changed(v)
 * returns the current version once it differs from v. A watcher passes back the version it saw
 * last, so it cannot miss a change made between two waits, though several changes may reach it as
 * one.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/runtime_test_util.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"

using namespace bv;
namespace asio = boost::asio;

TEST(ChangeSignal, ReturnsAtOnceWhenAlreadyChanged) {
  ChangeSignal s;
  EXPECT_EQ(s.version(), 0u);
  s.notify();
  EXPECT_EQ(s.version(), 1u);
  asio::io_context io;
  EXPECT_EQ(testing_rt::run_sync(io, s.wait_changed(0)), 1u);
  // The test is for a different version, not a greater one: 7 is ahead of the current 1, and the
  // wait still returns 1 at once.
  EXPECT_EQ(testing_rt::run_sync(io, s.wait_changed(7)), 1u);
}

TEST(ChangeSignal, WakesOncePerChange) {
  ChangeSignal s;
  asio::io_context io;
  std::vector<std::uint64_t> seen;
  asio::co_spawn(
      io,
      [](ChangeSignal& s, std::vector<std::uint64_t>& seen) -> asio::awaitable<void> {
        std::uint64_t v = 0;
        // Ends the watcher at version 4, the last notify below, so the final run() can return.
        while (v < 4) {
          v = co_await s.wait_changed(v);
          seen.push_back(v);
        }
      }(s, seen),
      asio::detached);
  io.poll();
  EXPECT_TRUE(seen.empty());
  s.notify();
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1}));
  io.poll();
  EXPECT_EQ(seen.size(), 1u);  // no wake without a change
  s.notify();
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
  // Changes made while the watcher is not looking coalesce into one wake.
  s.notify();
  s.notify();
  io.run();
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 4}));
}

TEST(ChangeSignal, WakesEveryWatcherFromAnotherThread) {
  ChangeSignal s;
  asio::io_context io;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [](ChangeSignal& s, int& woken) -> asio::awaitable<void> {
          (void)co_await s.wait_changed(0);
          ++woken;
        }(s, woken),
        asio::detached);
  }
  // Parks all three watchers first, so that a single notify() has to wake every one of them.
  io.poll();
  std::thread notifier([&] { s.notify(); });
  io.run();
  notifier.join();
  EXPECT_EQ(woken, 3);
}

TEST(ChangeSignal, WaitIsCancelledByTaskAbort) {
  ChangeSignal s;
  asio::io_context io;
  bool returned = false;
  auto task = spawn_task(
      io.get_executor(),
      [](ChangeSignal& s, bool& returned) -> asio::awaitable<void> {
        (void)co_await s.wait_changed(0);
        returned = true;
      }(s, returned),
      "watch");
  io.poll();
  task.abort();
  io.run();
  EXPECT_TRUE(task.finished());
  // The line after the wait was not reached: an abort does not look like a change to the waiting
  // code.
  EXPECT_FALSE(returned);
}
