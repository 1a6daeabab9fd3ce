// The child runner: children awaited on its loop, through a pidfd or by
// looking on a timer, each end told by its kind; one stop for all of them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "runtime/child_process.hpp"
#include "runtime/runtime_test_util.hpp"
#include "runtime/task.hpp"

using namespace bv;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

ChildSpec shell(const std::string& line, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", line};
  spec.timeout = timeout;
  return spec;
}

std::size_t own_threads() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

const char* mode_name(bool pidfd) { return pidfd ? "pidfd" : "polling"; }

}  // namespace

// Each way a run ends, seen through a pidfd and by looking on a timer alike.
TEST(ChildRunner, EachEndHasItsKindWithPidfdsAndWithout) {
  struct Case {
    const char* what;
    ChildSpec spec;
    bool ok;
    ChildFailure kind;
    bool started;
    std::string message;
    std::string out;
  };
  std::vector<Case> cases = {
      {"exit 0", shell("echo hi"), true, ChildFailure::Exited, true, "", "hi\n"},
      {"exit 3", shell("echo no; exit 3"), false, ChildFailure::Exited, true, "exit status: 3", "no\n"},
      {"killed", shell("kill -9 $$"), false, ChildFailure::Exited, true, "signal: 9 (SIGKILL)", ""},
      {"timed out", shell("echo a; exec sleep 30", 300ms), false, ChildFailure::TimedOut, true, "子进程运行超时",
       "a\n"},
      {"not found", [] {
         ChildSpec spec;
         spec.argv = {"no-such-program-here"};
         return spec;
       }(), false, ChildFailure::CouldNotStart, false,
       "无法启动 no-such-program-here：No such file or directory", ""},
  };
  for (const bool pidfd : {true, false}) {
    ChildRunner runner(ChildRunner::Options{pidfd});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode_name(pidfd)) + ": " + c.what);
      const auto started = Clock::now();
      ChildRun r = runner.run_blocking(c.spec);
      EXPECT_LT(Clock::now() - started, 3s);
      ASSERT_EQ(r.ok(), c.ok);
      if (c.ok) {
        EXPECT_EQ(r->out, c.out);
        continue;
      }
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().started, c.started);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().result.out, c.out);
    }
    EXPECT_EQ(runner.live_children(), 0u);
  }
}

// The stop kills what runs (a child that had already ended answers by its
// end) and refuses every later start, awaited or not.
TEST(ChildRunner, OneStopEndsEveryChildAndRefusesNewOnes) {
  for (const bool pidfd : {true, false}) {
    SCOPED_TRACE(mode_name(pidfd));
    ChildRunner runner(ChildRunner::Options{pidfd});
    boost::asio::io_context io;
    std::vector<std::optional<ChildRun>> ends(3);
    // Stays; ended already, with a grandchild holding its output; stays in
    // a run that waits as long as it takes.
    std::vector<ChildSpec> specs = {shell("exec sleep 30"), shell("(sleep 30 &); exit 0"), shell("sleep 30")};
    specs[1].exit_grace = 20s;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      auto body = [&runner, &ends, i, spec = specs[i]]() -> boost::asio::awaitable<void> {
        ends[i].emplace(co_await runner.run(spec));
      };
      boost::asio::co_spawn(io, std::move(body), boost::asio::detached);
    }
    std::thread loop([&io] { io.run(); });
    for (int k = 0; k < 300 && runner.live_children() < specs.size(); ++k) std::this_thread::sleep_for(10ms);
    // The second has exited by now and waits in its grace.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(runner.live_children(), 2u);
    const auto stopped = Clock::now();
    runner.stop();
    loop.join();
    EXPECT_LT(Clock::now() - stopped, 2s);

    for (std::size_t i : {std::size_t(0), std::size_t(2)}) {
      ASSERT_TRUE(ends[i]);
      ASSERT_FALSE(*ends[i]);
      EXPECT_EQ(ends[i]->error().kind, ChildFailure::Stopped);
      EXPECT_TRUE(ends[i]->error().started);
      EXPECT_EQ(exit_status_text(ends[i]->error().result), "signal: 9 (SIGKILL)");
    }
    ASSERT_TRUE(ends[1]);
    EXPECT_TRUE(*ends[1]) << ends[1]->error().message;

    ChildRun refused = runner.run_blocking(shell("exit 0"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ChildFailure::Stopped);
    EXPECT_FALSE(refused.error().started);
    EXPECT_EQ(refused.error().message, kStoppingText);
    ChildRun not_handed = runner.hand_over_blocking({"/bin/true"}, 100ms);
    ASSERT_FALSE(not_handed);
    EXPECT_FALSE(not_handed.error().started);
    EXPECT_EQ(runner.live_children(), 0u);
  }
}

// Many children at once take no thread each: they are all awaited on the
// runner's one loop.
TEST(ChildRunner, ManyChildrenAtOnceTakeNoThreadEach) {
  ChildRunner runner;
  boost::asio::io_context io;
  const std::size_t before = own_threads();
  constexpr int kChildren = 48;
  int ended = 0;
  for (int i = 0; i < kChildren; ++i) {
    auto body = [&runner, &ended]() -> boost::asio::awaitable<void> {
      ChildRun r = co_await runner.run(shell("exec sleep 1"));
      if (r) ++ended;
    };
    boost::asio::co_spawn(io, std::move(body), boost::asio::detached);
  }
  std::thread loop([&io] { io.run(); });
  for (int k = 0; k < 300 && runner.live_children() < kChildren; ++k) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runner.live_children(), static_cast<std::size_t>(kChildren));
  // The test's own loop thread is the only one added.
  EXPECT_LE(own_threads(), before + 1);
  loop.join();
  EXPECT_EQ(ended, kChildren);
}

// A caller cancelled while its child runs does not leave the child behind:
// the run goes on to the child's end, which is reaped.
TEST(ChildRunner, ACancelledCallerStillHasItsChildReaped) {
  ChildRunner runner;
  boost::asio::io_context io;
  auto body = [&runner]() -> boost::asio::awaitable<void> { (void)co_await runner.run(shell("exec sleep 1")); };
  TaskHandle caller = spawn_task(io.get_executor(), body(), "caller");
  std::thread loop([&io] { io.run(); });
  for (int k = 0; k < 300 && runner.live_children() == 0; ++k) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(runner.live_children(), 1u);
  caller.abort();
  loop.join();
  EXPECT_TRUE(caller.finished());
  EXPECT_EQ(runner.live_children(), 0u);
}

// A cancellation that reaches a caller just as its child ends must not
// touch what the ended run leaves behind: the abort is raced against the
// end many times, at spread-out moments, and every caller still finishes.
TEST(ChildRunner, ACallerCancelledAsItsChildEndsFinishesCleanly) {
  ChildRunner runner;
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  auto body = [&runner]() -> boost::asio::awaitable<void> {
    for (;;) (void)co_await runner.run(shell("exit 0"));
  };
  for (int k = 0; k < 60; ++k) {
    TaskHandle caller = spawn_task(io.get_executor(), body(), "caller");
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 97 * (k % 40)));
    caller.abort();
    for (int w = 0; w < 500 && !caller.finished(); ++w) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(caller.finished()) << k;
  }
  guard.reset();
  loop.join();
  for (int w = 0; w < 300 && runner.live_children() > 0; ++w) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runner.live_children(), 0u);
}
