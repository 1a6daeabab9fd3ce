/*
 * Tests the pool that takes blocking jobs off an io_context: a coroutine awaits pool.run(job), the
 * job runs on a pool thread, and its value or exception comes back on the coroutine's own
 * executor. Other cases cover shutdown, where destroying a pool finishes its queue while stop()
 * drops it, and lifetime, meaning when a job's captures and the caller's executor are let go. Many
 * tests keep the pool in an inner block, so that its destructor has joined the threads before
 * results are checked.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.hpp"
#include "runtime/runtime_test_util.hpp"

using namespace bv;
namespace asio = boost::asio;

TEST(BlockingPool, ReturnsValues) {
  BlockingPool pool(2);
  asio::io_context io;
  EXPECT_EQ(testing_rt::run_sync(io, pool.run([] { return std::string("abc"); })), "abc");
  auto p = testing_rt::run_sync(io, pool.run([] { return std::make_unique<int>(5); }));
  EXPECT_EQ(*p, 5);
  // Move-only jobs are fine.
  EXPECT_EQ(testing_rt::run_sync(io, pool.run([q = std::make_unique<int>(4)] { return *q + 1; })), 5);
  int side = 0;
  testing_rt::run_sync(io, pool.run([&side] { side = 9; }));
  EXPECT_EQ(side, 9);
}

TEST(BlockingPool, RethrowsExceptionsInTheCaller) {
  BlockingPool pool(1);
  asio::io_context io;
  EXPECT_THROW(testing_rt::run_sync(io, pool.run([]() -> int { throw std::runtime_error("disk"); })),
               std::runtime_error);
  // A job without a return value has nothing to hand back, so its exception is checked separately.
  EXPECT_THROW(testing_rt::run_sync(io, pool.run([] { throw std::logic_error("void"); })), std::logic_error);
}

TEST(BlockingPool, RunsOnAnotherThreadAndResumesOnTheCallersExecutor) {
  BlockingPool pool(2);
  asio::io_context io;
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  bool resumed_on_io = false;
  // The lambda takes parameters instead of captures: the coroutine frame keeps its parameters,
  // whereas captures would live in the temporary lambda, gone before io.run() starts the body.
  asio::co_spawn(
      io,
      [](BlockingPool& pool, asio::io_context& io, std::thread::id& worker, bool& resumed) -> asio::awaitable<void> {
        worker = co_await pool.run([] { return std::this_thread::get_id(); });
        resumed = io.get_executor().running_in_this_thread();
      }(pool, io, worker, resumed_on_io),
      asio::detached);
  io.run();
  EXPECT_NE(worker, caller);
  // A default id means no thread; it would still be there if the coroutine had never got its
  // result.
  EXPECT_NE(worker, std::thread::id());
  EXPECT_TRUE(resumed_on_io);
}

TEST(BlockingPool, DestructionFinishesQueuedWork) {
  asio::io_context io;
  std::atomic<int> ran{0};
  // Sized in advance, because the coroutines hold references to the elements and growth would move
  // them.
  std::vector<std::optional<int>> results(6);
  {
    // A single thread and 1 ms jobs leave most of the queue waiting when the pool is destroyed.
    BlockingPool pool(1);
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(
          io,
          [](BlockingPool& pool, std::atomic<int>& ran, std::optional<int>& out, int i) -> asio::awaitable<void> {
            out = co_await pool.run([&ran, i] {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
              ++ran;
              return i * 10;
            });
          }(pool, ran, results[i], i),
          asio::detached);
    }
    io.poll();  // every job is now queued on the single pool thread
  }
  // The jobs have run, but their callers resume only when io.run() is called, after the pool
  // itself has gone.
  EXPECT_EQ(ran.load(), 6);
  io.run();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i], i * 10);
}

TEST(BlockingPool, ManyCallersOnAThreadPool) {
  BlockingPool pool(3);
  asio::io_context io;
  std::atomic<long> sum{0};
  for (int i = 1; i <= 200; ++i) {
    asio::co_spawn(
        io,
        [](BlockingPool& pool, std::atomic<long>& sum, int i) -> asio::awaitable<void> {
          sum += co_await pool.run([i] { return static_cast<long>(i); });
        }(pool, sum, i),
        asio::detached);
  }
  std::vector<std::thread> threads;
  // The threads start after the coroutines are spawned, so run() finds work. It must also not
  // return while a job is still on the pool, so a waiting caller has to count as work.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  // The sum of 1 to 200 is 20100; a lost or repeated job would change it.
  EXPECT_EQ(sum.load(), 200L * 201 / 2);
}

namespace {

// Counts how often it is destroyed, so a job's captures can be checked for
// being released exactly once.
struct DestroyCount {
  std::atomic<int>* count;
  explicit DestroyCount(std::atomic<int>* c) : count(c) {}
  // Deleting the copy also rules out a move, so each object adds to the count once and must be
  // held through a pointer.
  DestroyCount(const DestroyCount&) = delete;
  DestroyCount& operator=(const DestroyCount&) = delete;
  ~DestroyCount() { count->fetch_add(1); }
};

// Hands over jobs as named locals that are moved in, which leaves their pointers empty here. A
// second release by the pool or the coroutine would show as a count that is too high.
asio::awaitable<int> hand_owning_captures(BlockingPool& pool, std::atomic<int>& shared_gone,
                                          std::atomic<int>& unique_gone) {
  int total = 0;
  for (int i = 0; i < 3; ++i) {
    auto shared_job = [held = std::make_shared<DestroyCount>(&shared_gone)] { return held ? 1 : 0; };
    total += co_await pool.run(std::move(shared_job));
    auto unique_job = [held = std::make_unique<DestroyCount>(&unique_gone)] { return held ? 1 : 0; };
    total += co_await pool.run(std::move(unique_job));
  }
  // `kept` and the job share one object, so it is counted once, when the last of them goes.
  auto kept = std::make_shared<DestroyCount>(&shared_gone);
  auto copy_job = [kept] { return kept ? 1 : 0; };
  total += co_await pool.run(std::move(copy_job));
  co_return total;
}

}  // namespace

TEST(BlockingPool, OwningCapturesAreReleasedOnceFromACoroutine) {
  std::atomic<int> shared_gone{0};
  std::atomic<int> unique_gone{0};
  {
    BlockingPool pool(2);
    asio::io_context io;
    const int total = testing_rt::run_sync(io, hand_owning_captures(pool, shared_gone, unique_gone));
    EXPECT_EQ(total, 3 + 3 + 1);
  }
  // Read after the pool and the context are gone: three shared objects from the loop plus `kept`
  // make 4, and the unique ones make 3.
  EXPECT_EQ(shared_gone.load(), 4);
  EXPECT_EQ(unique_gone.load(), 3);
}

// A caller's context may go as soon as its last job is done: the pool must
// not hold any part of it (here a strand, whose last copy touches the
// context's strand service) past the moment the job stops counting as work.
TEST(BlockingPool, ACallersContextMayGoOnceItsJobIsDone) {
  BlockingPool pool(2);
  // A late release by a pool thread is a race that shows only now and then, hence the many rounds.
  // Each round destroys its context while the pool lives on.
  for (int round = 0; round < 300; ++round) {
    asio::io_context io;
    int got = 0;
    {
      // The inner block drops this copy before io.run(), leaving the strand to the coroutine and
      // the pool.
      auto strand = asio::make_strand(io.get_executor());
      // Captures are fine here: co_spawn receives the lambda itself, not a started coroutine, and
      // keeps it for as long as the body runs.
      asio::co_spawn(
          strand,
          [&pool, &got]() -> asio::awaitable<void> {
            auto job = [] { return 1; };
            got = co_await pool.run(std::move(job));
          },
          asio::detached);
    }
    io.run();
    ASSERT_EQ(got, 1);
  }
}

// The fetch pool gives up its queued jobs at the stop; the disk pool, never
// stopped, still finishes its queued saves.
TEST(BlockingPool, AStopDropsQueuedJobsOfThatPoolOnly) {
  asio::io_context io;
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::atomic<bool> running_saw_stop{false};
  std::atomic<int> fetch_ran{0}, disk_ran{0};
  enum class Outcome { pending, value, aborted, other };
  std::vector<Outcome> fetch_out(3, Outcome::pending), disk_out(3, Outcome::pending);
  // Records how the wait ended, so a dropped job (aborted) can be told from one that ran and from
  // a caller that never resumed (pending).
  auto caller = [](BlockingPool& pool, std::atomic<int>& ran, Outcome& out) -> asio::awaitable<void> {
    try {
      auto job = [&ran] {
        ++ran;
        return 1;
      };
      (void)co_await pool.run(std::move(job));
      out = Outcome::value;
    } catch (const boost::system::system_error& e) {
      out = e.code() == asio::error::operation_aborted ? Outcome::aborted : Outcome::other;
    } catch (...) {
      out = Outcome::other;
    }
  };
  {
    BlockingPool fetch(1), disk(1);
    // One job under way on each pool holds its only thread.
    fetch.post([&] {
      ++started;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The running job is not cut short by the stop; it can only notice it through the token.
      running_saw_stop = fetch.stop_token().stop_requested();
    });
    disk.post([&] {
      ++started;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(io, caller(fetch, fetch_ran, fetch_out[i]), asio::detached);
      asio::co_spawn(io, caller(disk, disk_ran, disk_out[i]), asio::detached);
    }
    // Jobs posted without a caller must follow the same rule as awaited ones.
    fetch.post([&] { ++fetch_ran; });
    disk.post([&] { ++disk_ran; });
    // Both threads must be busy before anything is judged; otherwise a queued fetch job could
    // start ahead of the stop.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         started.load() < 2 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(started.load(), 2);
    io.poll();  // every job is now queued behind the one under way
    // The stop comes before the release, while the first job still holds the thread and the others
    // are queued.
    fetch.stop();
    fetch.post([&] { ++fetch_ran; });  // after the stop: dropped as well
    release = true;
  }
  EXPECT_TRUE(running_saw_stop.load());
  // Five fetch jobs were dropped: three awaited, one posted before the stop and one after it. The
  // disk pool ran its three awaited jobs and the posted one, 4 in all.
  EXPECT_EQ(fetch_ran.load(), 0);
  EXPECT_EQ(disk_ran.load(), 4);
  // Every caller resumes: run() returns once none is left waiting.
  io.run();
  EXPECT_EQ(fetch_out, std::vector<Outcome>(3, Outcome::aborted));
  EXPECT_EQ(disk_out, std::vector<Outcome>(3, Outcome::value));
}
