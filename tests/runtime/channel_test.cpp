// The session queue: places held ahead of the value, waiting senders that
// keep their value, readiness that takes nothing, close.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/channel.hpp"
#include "runtime/runtime_test_util.hpp"

using namespace bv;

// Exercises the session queue through its immediate calls, its coroutine calls and its close. A
// place taken with try_reserve counts against the capacity until it is sent into or dropped, so a
// queue of two with one place held takes one value. In the coroutine tests wait_ready only
// announces that something is there; the value is still taken with try_recv. Closing discards what
// is queued, fails later sends and wakes a waiter.
TEST(Channel, PlacesAndReservations) {
  Channel<int> ch(2);
  auto held = ch.try_reserve();
  ASSERT_TRUE(held);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_FALSE(ch.try_send(2)) << "the held place counts";
  EXPECT_FALSE(ch.try_reserve());
  held.reset();  // dropped unsent: the place is free again
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_EQ(ch.try_recv(), 1);
  auto place = ch.try_reserve();
  ASSERT_TRUE(place);
  EXPECT_TRUE(place->send(3));
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.try_recv(), 3);
  EXPECT_FALSE(ch.try_recv());

  auto late = ch.try_reserve();
  ch.try_send(4);
  ch.close();
  EXPECT_FALSE(late->send(5)) << "a result for a closed queue is dropped";
  EXPECT_FALSE(ch.try_recv()) << "closing drops what was queued";
  EXPECT_FALSE(ch.try_send(6));
}

TEST(Channel, WaitingSenderKeepsItsValue) {
  boost::asio::io_context io;
  Channel<std::string> ch(1);
  // Fills the only slot, so the send below has to wait until the receiver takes this value.
  ASSERT_TRUE(ch.try_send("first"));
  auto sender = [&]() -> boost::asio::awaitable<bool> { co_return co_await ch.send(std::string("second")); };
  auto receiver = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (got.size() < 2) {
      co_await ch.wait_ready();
      while (auto v = ch.try_recv()) got.push_back(*v);
    }
    co_return got;
  };
  auto sent = boost::asio::co_spawn(io, sender(), boost::asio::use_future);
  auto got = testing_rt::run_sync(io, receiver());
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

TEST(Channel, UnboundedQueueAndCloseWakeTheWaiter) {
  boost::asio::io_context io;
  Channel<int> ch;
  for (int k = 0; k < 1000; ++k) ASSERT_TRUE(ch.try_send(k));
  auto waiter = [&]() -> boost::asio::awaitable<bool> {
    while (ch.try_recv()) {
    }
    co_await ch.wait_ready();
    co_return ch.is_closed();
  };
  auto done = boost::asio::co_spawn(io, waiter(), boost::asio::use_future);
  io.run_one();
  ch.close();
  // run_one may leave the context stopped, and run would then return at once without resuming the
  // waiter.
  io.restart();
  io.run();
  EXPECT_TRUE(done.get());
}
