/*
 * Tests a broadcast channel with a ring of limited size: each receiver keeps its own place, and
 * one that falls behind is told how many messages it lost. Single-threaded tests fix the results
 * of recv and try_recv (a value, empty, lagged or closed) and what subscribing, moving and closing
 * do to a receiver. Later ones send from other threads, abort waiting receivers and count every
 * message under load. Coroutines take receivers by reference, so the receivers must stay in place
 * until the io_context has finished.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/runtime_test_util.hpp"
#include "runtime/task.hpp"

using namespace bv;
namespace asio = boost::asio;
using Kind = Received<int>::Kind;

namespace {

// Stops early at anything but a value, so a lag or a close shows up as a short result. The event
// that ended the loop is used up and not reported.
asio::awaitable<std::vector<int>> recv_n(BroadcastReceiver<int>& r, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    auto got = co_await r.recv();
    if (got.kind != Kind::Value) break;
    out.push_back(*got.value);
  }
  co_return out;
}

}  // namespace

TEST(Broadcast, DeliversValuesInOrderToTwoReceivers) {
  Broadcast<int> b;
  auto r1 = b.subscribe();
  auto r2 = b.subscribe();
  EXPECT_EQ(b.receiver_count(), 2u);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(b.send(i), 2u);

  asio::io_context io;
  const std::vector<int> want{1, 2, 3, 4, 5};
  EXPECT_EQ(testing_rt::run_sync(io, recv_n(r1, 5)), want);
  // The first receiver has already read everything, yet the second still gets all five: reading
  // takes nothing away from others.
  EXPECT_EQ(testing_rt::run_sync(io, recv_n(r2, 5)), want);
  EXPECT_EQ(r1.try_recv().kind, Kind::Empty);
}

TEST(Broadcast, SendWithoutReceiverReturnsZero) {
  Broadcast<int> b;
  EXPECT_EQ(b.send(1), 0u);
  {
    auto r = b.subscribe();
    EXPECT_EQ(b.send(2), 1u);
  }
  EXPECT_EQ(b.receiver_count(), 0u);
  EXPECT_EQ(b.send(3), 0u);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItLost) {
  Broadcast<int> b(128);
  auto r = b.subscribe();
  // The ring holds 128, so sending 0 to 129 overwrites 0 and 1.
  for (int i = 0; i < 130; ++i) b.send(i);

  // The lag comes in place of a value and moves the receiver to the oldest message still kept,
  // here 2. The 128 that remain can then be read without another lag.
  auto first = r.try_recv();
  EXPECT_EQ(first.kind, Kind::Lagged);
  EXPECT_EQ(first.lost, 2u);
  EXPECT_FALSE(first.value.has_value());

  asio::io_context io;
  auto rest = testing_rt::run_sync(io, recv_n(r, 128));
  ASSERT_EQ(rest.size(), 128u);
  EXPECT_EQ(rest.front(), 2);
  EXPECT_EQ(rest.back(), 129);
  EXPECT_EQ(r.try_recv().kind, Kind::Empty);
}

TEST(Broadcast, LagIsReportedThroughRecvToo) {
  Broadcast<int> b(4);
  auto r = b.subscribe();
  for (int i = 0; i < 10; ++i) b.send(i);
  asio::io_context io;
  auto lag = testing_rt::run_sync(io, r.recv());
  EXPECT_EQ(lag.kind, Kind::Lagged);
  // Ten sent into a ring of four leaves 6 to 9, so six are lost and the next value is 6.
  EXPECT_EQ(lag.lost, 6u);
  auto next = testing_rt::run_sync(io, r.recv());
  ASSERT_EQ(next.kind, Kind::Value);
  EXPECT_EQ(*next.value, 6);
}

TEST(Broadcast, LateSubscriberSeesOnlyLaterMessages) {
  Broadcast<int> b;
  auto early = b.subscribe();
  b.send(1);
  // A receiver starts at the point where it subscribes; message 1 is already behind this one but
  // still ahead of `early`.
  auto late = b.subscribe();
  b.send(2);
  auto got = late.try_recv();
  ASSERT_EQ(got.kind, Kind::Value);
  EXPECT_EQ(*got.value, 2);
  EXPECT_EQ(late.try_recv().kind, Kind::Empty);
  EXPECT_EQ(*early.try_recv().value, 1);
}

TEST(Broadcast, CloseWakesWaitingReceiverAfterDraining) {
  Broadcast<int> b;
  auto r = b.subscribe();
  asio::io_context io;
  std::vector<Kind> kinds;
  asio::co_spawn(
      io,
      [](BroadcastReceiver<int>& r, std::vector<Kind>& kinds) -> asio::awaitable<void> {
        for (;;) {
          auto got = co_await r.recv();
          kinds.push_back(got.kind);
          if (got.kind == Kind::Closed) co_return;
        }
      }(r, kinds),
      asio::detached);
  // Runs the coroutine up to its first wait, so the send and the close below meet a receiver that
  // is already parked.
  io.poll();
  EXPECT_TRUE(kinds.empty());
  b.send(7);
  b.close();
  io.run();
  // Both events happened before the coroutine could run again; the value still comes first, so
  // closing loses nothing already sent.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Value, Kind::Closed}));
  // A closed channel reaches nobody, though `r` is still subscribed.
  EXPECT_EQ(b.send(8), 0u);
  EXPECT_EQ(r.try_recv().kind, Kind::Closed);
}

TEST(Broadcast, ReceiverOutlivesChannel) {
  auto b = std::make_shared<Broadcast<std::shared_ptr<const std::string>>>();
  auto r = b->subscribe();
  b->send(std::make_shared<const std::string>("hello"));
  // Destroying the channel acts as a close: the buffered message can still be read, then Closed
  // follows.
  b.reset();
  auto got = r.try_recv();
  ASSERT_EQ(got.kind, Received<std::shared_ptr<const std::string>>::Kind::Value);
  EXPECT_EQ(**got.value, "hello");
  EXPECT_EQ(r.try_recv().kind, Received<std::shared_ptr<const std::string>>::Kind::Closed);
}

TEST(Broadcast, MovedReceiverKeepsItsPlace) {
  Broadcast<int> b;
  auto r = b.subscribe();
  b.send(1);
  auto moved = std::move(r);
  // The moved-from receiver no longer counts, and the new one reads on from the same place.
  EXPECT_EQ(b.receiver_count(), 1u);
  EXPECT_EQ(*moved.try_recv().value, 1);
  BroadcastReceiver<int> other = b.subscribe();
  other = std::move(moved);
  // The count was two before the assignment; `other` gave up its own subscription when it took
  // over the moved one.
  EXPECT_EQ(b.receiver_count(), 1u);
}

TEST(Broadcast, RecvResumesOnItsExecutorWhenProducerIsAnotherThread) {
  Broadcast<int> b;
  auto r = b.subscribe();
  asio::io_context io;
  const auto io_thread = std::this_thread::get_id();
  std::vector<int> got;
  bool on_io_thread = true;
  asio::co_spawn(
      io,
      [](BroadcastReceiver<int>& r, std::vector<int>& got, bool& on_io,
         std::thread::id io_thread) -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          auto v = co_await r.recv();
          // Checked after every resume, since a single wake-up on the producer's thread would be
          // the fault looked for.
          on_io = on_io && std::this_thread::get_id() == io_thread;
          // A lag would end the loop early and fail the size check, so the ring must be large
          // enough for however far the producer gets ahead.
          if (v.kind != Kind::Value) co_return;
          got.push_back(*v.value);
        }
      }(r, got, on_io_thread, io_thread),
      asio::detached);
  io.poll();  // parks the receiver before the producer starts
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) b.send(i);
  });
  io.run();
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  EXPECT_TRUE(on_io_thread);
}

TEST(Broadcast, WaitingRecvIsCancelledByTaskAbort) {
  Broadcast<int> b;
  auto r = b.subscribe();
  asio::io_context io;
  bool returned = false;
  bool aborted = false;
  // An abort is a normal end for a task, so nothing may be written to stderr for it.
  testing::internal::CaptureStderr();
  auto task = spawn_task(
      io.get_executor(),
      [](BroadcastReceiver<int>& r, bool& returned, bool& aborted) -> asio::awaitable<void> {
        try {
          (void)co_await r.recv();
          returned = true;
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
          // Passed on, so that spawn_task sees the cancellation itself and not a normal return.
          throw;
        }
      }(r, returned, aborted),
      "broadcast-wait");
  io.poll();
  EXPECT_FALSE(task.finished());
  // Only requests the end; the waiting coroutine sees the error once io.run() lets it resume.
  task.abort();
  io.run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(returned);
  // Nothing was consumed by the cancelled wait.
  b.send(5);
  // The receiver is still subscribed after the abort and can be used again.
  EXPECT_EQ(*r.try_recv().value, 5);
}

namespace {

constexpr int kProducers = 4;
// Must stay within 65536, because a message keeps its sequence number in the low 16 bits.
constexpr int kPerProducer = 1000;

// 4 producer threads, 2 receivers on a 4-thread io_context: each receiver
// accounts for every message as received or lost, and sees each producer's
// messages in the order they were sent.
void stress(std::size_t capacity) {
  Broadcast<std::uint32_t> b(capacity);
  asio::io_context io;

  struct Tally {
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    bool ordered = true;
  };
  // Filled completely before the coroutines start, as they hold references to the elements; a
  // later push_back could move them.
  std::vector<BroadcastReceiver<std::uint32_t>> receivers;
  receivers.push_back(b.subscribe());
  receivers.push_back(b.subscribe());
  std::vector<Tally> tallies(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    asio::co_spawn(
        io,
        [](BroadcastReceiver<std::uint32_t>& r, Tally& t) -> asio::awaitable<void> {
          // Starts at -1 so that sequence number 0 counts as newer.
          std::vector<int> last(kProducers, -1);
          for (;;) {
            auto got = co_await r.recv();
            using K = Received<std::uint32_t>::Kind;
            if (got.kind == K::Closed) co_return;
            if (got.kind == K::Lagged) {
              t.lost += got.lost;
              continue;
            }
            ++t.received;
            // Undoes the packing done by the producers: producer 2 with number 5 is sent as 131072
            // + 5 = 131077.
            const int producer = static_cast<int>(*got.value >> 16);
            const int seq = static_cast<int>(*got.value & 0xffff);
            // Lost messages leave gaps, so a jump forward is fine; only a repeat or a step back
            // breaks the order.
            if (seq <= last[producer]) t.ordered = false;
            last[producer] = seq;
          }
        }(receivers[i], tallies[i]),
        asio::detached);
  }

  std::vector<std::thread> io_threads;
  for (int i = 0; i < 4; ++i) io_threads.emplace_back([&] { io.run(); });
  std::vector<std::thread> producers;
  std::atomic<std::uint64_t> delivered{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) delivered += b.send((static_cast<std::uint32_t>(p) << 16) | i);
    });
  }
  // The producers must finish before the close: a send to a closed channel reaches nobody and
  // would leave `delivered` short.
  for (auto& t : producers) t.join();
  b.close();
  for (auto& t : io_threads) t.join();

  // send() counts receivers, including any that later lose the message: 2 × 4 × 1000 = 8000,
  // whatever the ring size.
  EXPECT_EQ(delivered.load(), 2u * kProducers * kPerProducer);
  for (const auto& t : tallies) {
    // Values and reported losses together must make 4000 for each receiver; a miscounted lag
    // breaks the sum.
    EXPECT_EQ(t.received + t.lost, static_cast<std::uint64_t>(kProducers * kPerProducer));
    EXPECT_TRUE(t.ordered);
  }
}

}  // namespace

TEST(BroadcastStress, EveryMessageIsReceivedOrCountedLost) { stress(128); }

// A tiny ring makes losses certain, so the Lagged accounting is exercised.
TEST(BroadcastStress, EveryMessageIsAccountedForWithATinyRing) { stress(4); }

TEST(BroadcastStress, AbortsRaceWithSends) {
  Broadcast<int> b(8);
  asio::io_context io;
  std::vector<BroadcastReceiver<int>> receivers;
  // All subscribed before the loop below takes references to them.
  for (int i = 0; i < 32; ++i) receivers.push_back(b.subscribe());
  std::vector<TaskHandle> tasks;
  for (auto& r : receivers) {
    tasks.push_back(spawn_task(
        io.get_executor(),
        [](BroadcastReceiver<int>& r) -> asio::awaitable<void> {
          // The channel is never closed, so an abort is the only way out of this loop. If one
          // abort got lost, io.run() would not return and the joins below would hang.
          for (;;) (void)co_await r.recv();
        }(r),
        "stress-recv"));
  }
  testing::internal::CaptureStderr();
  std::vector<std::thread> io_threads;
  for (int i = 0; i < 4; ++i) io_threads.emplace_back([&] { io.run(); });
  std::thread producer([&] {
    for (int i = 0; i < 2000; ++i) b.send(i);
  });
  // Runs while the producer is sending, so an abort can meet a task that is waiting, being woken
  // or not yet started.
  for (auto& t : tasks) t.abort();
  producer.join();
  for (auto& t : io_threads) t.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (auto& t : tasks) EXPECT_TRUE(t.finished());
}
