/*
 * Exercises a single-use channel whose two halves come from make_oneshot. One value can cross it;
 * once that value is taken, or the sender is destroyed unsent, the receiver reads as closed and
 * waits give an empty optional. The tests that need a parked receiver poll the io_context first,
 * check that nothing has happened yet, and only then send or drop the sender and let run() finish
 * the coroutine.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime/oneshot.hpp"
#include "runtime/runtime_test_util.hpp"
#include "runtime/task.hpp"

using namespace bv;
namespace asio = boost::asio;

TEST(OneShot, SendThenWaitDeliversTheValue) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send("done"));
  EXPECT_FALSE(tx.send("again"));
  asio::io_context io;
  EXPECT_EQ(testing_rt::run_sync(io, rx.wait()), std::optional<std::string>("done"));
  // Taking the value is what closes the receiving side, so the second wait returns nullopt instead
  // of parking.
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(testing_rt::run_sync(io, rx.wait()), std::nullopt);
}

TEST(OneShot, WaitingReceiverWakesOnSendFromAnotherThread) {
  auto [tx, rx] = make_oneshot<int>();
  asio::io_context io;
  std::optional<int> got;
  asio::co_spawn(
      io,
      [](OneShotReceiver<int>& rx, std::optional<int>& got) -> asio::awaitable<void> { got = co_await rx.wait(); }(rx,
                                                                                                                   got),
      asio::detached);
  // Parks the receiver before the sender thread exists. The parked wait counts as work, so poll()
  // does not leave the context stopped and run() needs no restart().
  io.poll();
  EXPECT_FALSE(got);
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(42)); });
  io.run();
  sender.join();
  EXPECT_EQ(got, 42);
}

TEST(OneShot, DroppingTheSenderWakesTheReceiverClosed) {
  auto pair = make_oneshot<int>();
  auto rx = std::move(pair.second);
  auto tx = std::make_unique<OneShotSender<int>>(std::move(pair.first));
  asio::io_context io;
  bool woke = false;
  // Starts with a value so that the nullopt checked at the end must have been written by the wait.
  std::optional<int> got = 1;
  asio::co_spawn(
      io,
      [](OneShotReceiver<int>& rx, bool& woke, std::optional<int>& got) -> asio::awaitable<void> {
        got = co_await rx.wait();
        woke = true;
      }(rx, woke, got),
      asio::detached);
  io.poll();
  EXPECT_FALSE(woke);
  EXPECT_FALSE(rx.is_closed());
  tx.reset();
  io.run();
  EXPECT_TRUE(woke);
  EXPECT_EQ(got, std::nullopt);
  EXPECT_TRUE(rx.is_closed());
}

TEST(OneShot, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto payload = std::make_shared<int>(1);
  EXPECT_FALSE(tx.send(payload));
  EXPECT_EQ(payload.use_count(), 1);  // not retained anywhere
}

TEST(OneShot, TryTakeNeverBlocks) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(rx.try_take(), std::nullopt);
  EXPECT_FALSE(rx.is_closed());
  tx.send(3);
  EXPECT_FALSE(rx.is_closed());  // a value is waiting
  EXPECT_EQ(rx.try_take(), 3);
  EXPECT_EQ(rx.try_take(), std::nullopt);
  EXPECT_TRUE(rx.is_closed());
}

TEST(OneShot, ServesAsACancelSignalForATask) {
  auto pair = make_oneshot<bool>();
  std::optional<OneShotSender<bool>> tx(std::move(pair.first));
  asio::io_context io;
  bool stopped = false;
  auto task = spawn_task(
      io.get_executor(),
      [](OneShotReceiver<bool> rx, bool& stopped) -> asio::awaitable<void> {
        (void)co_await rx.wait();
        stopped = true;
      }(std::move(pair.second), stopped),
      "cancel-signal");
  io.poll();
  EXPECT_FALSE(task.finished());
  // No value is sent at all: destroying the sender is the signal, and it ends the wait inside the
  // task.
  tx.reset();
  io.run();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(task.finished());
}
