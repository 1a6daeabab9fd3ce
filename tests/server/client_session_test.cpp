// The session routine against a fake socket: what a client that reads slowly
// gets after falling behind, and the bounded deck action queue.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "json/json.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "server/sessions/glasses_session.hpp"
#include "support/temp_dir.hpp"
#include "widgets/countdown.hpp"

using namespace bv;
using json::Json;
using namespace std::chrono_literals;

namespace {

// A socket whose sends can be held back, and whose frames the test feeds.
class FakePeer final : public WebSocketPeer {
 public:
  Channel<WsFrame> in{0};
  std::atomic<bool> hold{false};
  Channel<Unit> released{0};

  // Queued frames are handed out before the closed flag is looked at, so closing `in` still
  // delivers what was sent earlier; the empty frame comes after those. The wake-up carries no
  // frame itself, hence the loop back to try_recv.
  boost::asio::awaitable<WsFrame> receive() override {
    for (;;) {
      if (auto f = in.try_recv()) co_return std::move(*f);
      if (in.is_closed()) co_return WsFrame{};
      co_await in.wait_ready();
    }
  }
  // The attempt is counted before the possible pause and the message is stored after it, so
  // attempts_ == 1 with out_ empty means the session is stuck inside its first send. Each lock has
  // its own block because mu_ must not be held across the co_await.
  boost::asio::awaitable<bool> send_text(std::shared_ptr<const std::string> text) override {
    {
      std::lock_guard lock(mu_);
      ++attempts_;
    }
    cv_.notify_all();
    if (hold) co_await released.wait_ready();
    {
      std::lock_guard lock(mu_);
      out_.push_back(json::parse(*text, json::DupKeys::Keep).value);
    }
    cv_.notify_all();
    co_return true;
  }
  boost::asio::awaitable<void> close(std::uint16_t) override {
    in.close();
    co_return;
  }
  // Closes both channels that a coroutine can be waiting on here: `in` for receive() and
  // `released` for a held send_text().
  void abort() override {
    in.close();
    released.close();
  }

  // ASSERT_TRUE returns from this helper alone; the calling test carries on after a failure.
  void text(const std::string& frame) { ASSERT_TRUE(in.try_send(WsFrame{WsFrame::Kind::Text, frame})); }
  void release() { (void)released.try_send(Unit{}); }
  // Waits until `pred(sent messages, send attempts)` holds.
  template <class P>
  bool wait(P pred, std::chrono::milliseconds timeout = 3000ms) {
    // The predicate runs with mu_ held, so it must use its arguments and not call sent(), which
    // would lock mu_ again. The result is false on timeout, which the tests also use with 100ms to
    // check that nothing more arrives.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(out_, attempts_); });
  }
  std::vector<Json> sent() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> out_;
  std::size_t attempts_ = 0;
};

std::size_t count_type(const std::vector<Json>& v, const std::string& type) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [&](const Json& m) { return m["type"] == type; }));
}

class Session : public ::testing::Test {
 protected:
  bv::test::TempDir dir;
  ManualClock clock{1'767'225'570'000};
  std::shared_ptr<AppState> app;
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(1);
  boost::asio::io_context io;
  // The io thread starts in SetUp, before start() spawns anything; without this guard io.run()
  // could return at once for lack of work.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
  // Fulfilled when the session coroutine finishes, so each test calls start() exactly once: a
  // second session would set the promise twice, and with none TearDown would time out.
  std::promise<void> ended;
  std::future<void> ended_f = ended.get_future();
  // One token lets one deck action finish.
  Channel<Unit> deck_tokens{0};

  void SetUp() override {
    ServerStartConfig c;
    c.data_dir = dir / "data";
    c.panel_dir = dir / "panel";
    c.host_name = "desk";
    app = build_app_state(c, clock).value();
    thread = std::thread([this] { io.run(); });
  }
  // The peer and the tokens are closed first so that the session and any gated action can finish.
  // Only then is the work guard dropped, since join() waits for io.run() to return.
  void TearDown() override {
    peer->abort();
    deck_tokens.close();
    EXPECT_EQ(ended_f.wait_for(3s), std::future_status::ready);
    work.reset();
    thread.join();
  }
  void start(SessionStart flags) {
    SessionServices svc = session_services(app, pool);
    Channel<Unit> tokens = deck_tokens;
    svc.run_deck_slot = [tokens](std::string slot) { return gated_action(tokens, std::move(slot)); };
    boost::asio::co_spawn(boost::asio::make_strand(io), ws_glasses_session(peer, std::move(svc), flags),
                          [this](std::exception_ptr) { ended.set_value(); });
  }
  // Parameters are taken by value so the coroutine frame owns them after the calling lambda has
  // returned. Copies of the channel share one queue: tokens sent through deck_tokens arrive here.
  static boost::asio::awaitable<DeckInvokeResult> gated_action(Channel<Unit> tokens, std::string slot) {
    for (;;) {
      if (tokens.try_recv()) co_return DeckInvokeResult{"ran " + slot, std::nullopt, true};
      if (tokens.is_closed()) co_return DeckInvokeResult{"stopped", std::nullopt, false};
      co_await tokens.wait_ready();
    }
  }
};

TEST_F(Session, AClientThatFellBehindGetsOneFreshSnapshotInsteadOfTheLostEvents) {
  peer->hold = true;
  SessionStart flags;
  flags.panel = true;
  start(flags);
  // Stuck sending its first snapshot while 200 toasts go by.
  ASSERT_TRUE(peer->wait([](auto&, std::size_t attempts) { return attempts == 1; }));
  for (int k = 0; k < 200; ++k)
    app->events->send(ServerMessage::dock_toast(Toast{"info", std::to_string(k), std::nullopt}));
  // Cleared before the release, so the sends that follow the resumed one do not pause as well.
  peer->hold = false;
  peer->release();
  // Two snapshots, the held one and the fresh one, plus the 128 newest toasts. Of texts 0 to 199
  // the first 72 are lost, so the toasts start at "72".
  ASSERT_TRUE(peer->wait([](auto& out, auto) { return out.size() == 2 + 128; }));
  const std::vector<Json> out = peer->sent();
  EXPECT_EQ(out[0]["type"], "dock.snapshot");
  EXPECT_EQ(out[1]["type"], "dock.snapshot");
  EXPECT_EQ(count_type(out, "dock.toast"), 128u);
  EXPECT_EQ(out[2]["text"], "72") << "the oldest event still held comes next";
  EXPECT_FALSE(peer->wait([](auto& out, auto) { return out.size() > 130; }, 100ms));
}

TEST_F(Session, DeckActionsAreBoundedBySixteenPlaces) {
  SessionStart flags;
  flags.paired = true;
  start(flags);
  ASSERT_TRUE(peer->wait([](auto& out, auto) { return out.size() == 1; }));
  // Without tokens no action can finish, so s0 to s15 fill the sixteen places and s16 draws the
  // warning toast, which is therefore the last message out.
  for (int k = 0; k < 17; ++k) peer->text(R"({"type":"deck.invoke","slotId":"s)" + std::to_string(k) + "\"}");
  ASSERT_TRUE(peer->wait([](auto& out, auto) { return count_type(out, "dock.toast") == 1; }));
  std::vector<Json> out = peer->sent();
  EXPECT_EQ(out.back().dump(), R"({"type":"dock.toast","level":"warn","text":"动作队列已满","durationMs":2400})");

  // One result out frees one place.
  ASSERT_TRUE(deck_tokens.try_send(Unit{}));
  ASSERT_TRUE(peer->wait([](auto& out, auto) { return count_type(out, "deck.result") == 1; }));
  // "late" takes the place just freed and "full" is refused, giving the second toast.
  peer->text(R"({"type":"deck.invoke","slotId":"late"})");
  peer->text(R"({"type":"deck.invoke","slotId":"full"})");
  ASSERT_TRUE(peer->wait([](auto& out, auto) { return count_type(out, "dock.toast") == 2; }));
  // Fifteen of the first sixteen actions are left, plus "late": 16 tokens bring the results from 1
  // to 17.
  for (int k = 0; k < 16; ++k) ASSERT_TRUE(deck_tokens.try_send(Unit{}));
  ASSERT_TRUE(peer->wait([](auto& out, auto) { return count_type(out, "deck.result") == 17; }));
  out = peer->sent();
  EXPECT_EQ(count_type(out, "dock.toast"), 2u);
  const Json& r = *std::find_if(out.begin(), out.end(), [](const Json& m) { return m["type"] == "deck.result"; });
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["message"], "ran " + r["slotId"].get<std::string>());
}

TEST_F(Session, ActionsStillRunningWhenTheSessionEndsAreDropped) {
  SessionStart flags;
  flags.paired = true;
  start(flags);
  peer->text(R"({"type":"deck.invoke","slotId":"slow"})");
  ASSERT_TRUE(peer->wait([](auto& out, auto) { return out.size() == 1; }));
  // Only the incoming side is closed, as when a client goes away. The deck.invoke queued before it
  // is still read, and its action waits for a token that is sent after the session has ended.
  peer->in.close();
  ASSERT_EQ(ended_f.wait_for(3s), std::future_status::ready);
  ASSERT_TRUE(deck_tokens.try_send(Unit{}));
  EXPECT_FALSE(peer->wait([](auto& out, auto) { return out.size() > 1; }, 100ms));
}

}  // namespace
