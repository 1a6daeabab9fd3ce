/*
 * Tests waiting on several sources at once, here channels and a broadcast receiver. wait_any_ready
 * parks an operation on every source's waiter list, and the first source to become ready, or a
 * cancellation, completes it. The tests then look at the lists directly, since an entry left
 * behind would outlive its wait. Waiting takes no value: the caller still has to receive from the
 * sources afterwards.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <thread>

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/wait_any.hpp"
#include "runtime_test_util.hpp"

using namespace bv;
namespace asio = boost::asio;

namespace {

// Counts the operations waiting on a source, under the source's own mutex because senders on other
// threads use the same list.
std::size_t parked(const ReadySource& s) {
  std::lock_guard lock(s.core->mutex);
  return s.core->waiters.size();
}

TEST(WaitAnyReady, ReadyAtOnceOrOnTheFirstWakeAndNothingLeftParked) {
  asio::io_context io;
  Channel<int> a, b;
  Broadcast<int> events(4);
  auto rx = events.subscribe();

  // A value already waiting: no parking at all.
  ASSERT_TRUE(b.try_send(1));
  const std::array<ReadySource, 3> first{a.ready_source(), b.ready_source(), rx.ready_source()};
  testing_rt::run_sync(io, wait_any_ready(first));
  // The value is still in the channel, so the wait only reported it.
  EXPECT_EQ(b.try_recv(), 1);

  // Woken by each source in turn; the other lists are empty afterwards.
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const std::array<ReadySource, 3> sources{a.ready_source(), b.ready_source(), rx.ready_source()};
          co_await wait_any_ready(sources);
          done = true;
        },
        asio::detached);
    io.restart();
    io.poll();
    // Holds in every round only because the previous one drained all three sources at its end; a
    // leftover value would complete the wait at once.
    EXPECT_FALSE(done);
    EXPECT_EQ(parked(a.ready_source()), 1u);
    EXPECT_EQ(parked(rx.ready_source()), 1u);
    if (which == 0) {
      ASSERT_TRUE(a.try_send(7));
    } else if (which == 1) {
      ASSERT_TRUE(b.try_send(8));
    } else {
      events.send(9);
    }
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(parked(a.ready_source()), 0u);
    EXPECT_EQ(parked(b.ready_source()), 0u);
    EXPECT_EQ(parked(rx.ready_source()), 0u);
    (void)a.try_recv();
    (void)b.try_recv();
    (void)rx.try_recv();
  }
}

TEST(WaitAnyReady, CancellationCompletesAndUnparks) {
  asio::io_context io;
  Channel<int> a, b;
  asio::cancellation_signal cancel;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const std::array<ReadySource, 2> sources{a.ready_source(), b.ready_source()};
        co_await wait_any_ready(sources);
        done = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  ASSERT_FALSE(done);
  // The wait returns normally on cancellation instead of throwing, which is why `done` is still
  // set.
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(parked(a.ready_source()), 0u);
  EXPECT_EQ(parked(b.ready_source()), 0u);
}

// Senders on other threads race the parking on every round: every value is
// seen, and no operation is left on a list.
TEST(WaitAnyReady, NoValueLostAgainstSendersOnOtherThreads) {
  asio::io_context io;
  Channel<int> a, b;
  constexpr int kEach = 2000;
  // Touched only by the coroutine and this thread, which also runs the context, so it needs no
  // atomic.
  int got = 0;
  std::thread ta([&] {
    for (int i = 0; i < kEach; ++i) (void)a.try_send(i);
  });
  std::thread tb([&] {
    for (int i = 0; i < kEach; ++i) (void)b.try_send(i);
  });
  testing_rt::run_sync(io, [&]() -> asio::awaitable<void> {
    // A wake says that something is ready, not which source or how many values, so both channels
    // are emptied before waiting again. A lost wake would leave this loop parked forever, short of
    // 4000.
    while (got < 2 * kEach) {
      const std::array<ReadySource, 2> sources{a.ready_source(), b.ready_source()};
      co_await wait_any_ready(sources);
      while (a.try_recv()) ++got;
      while (b.try_recv()) ++got;
    }
  }());
  ta.join();
  tb.join();
  EXPECT_EQ(got, 2 * kEach);
  EXPECT_EQ(parked(a.ready_source()), 0u);
  EXPECT_EQ(parked(b.ready_source()), 0u);
}

}  // namespace
