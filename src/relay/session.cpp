#include "relay/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <random>

#include "json/json.hpp"
#include "widgets/countdown.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "server/sessions/client_dispatch.hpp"
#include "server/sessions/client_message.hpp"
#include "server/state/live_updates.hpp"
#include "server/sessions/session_parts.hpp"
#include "server/state/snapshot.hpp"
#include "server/state/views.hpp"

namespace bv {

namespace {

namespace asio = boost::asio;
using M = ClientMessage;
using Clock = std::chrono::steady_clock;

using Step = SessionStep;

const json::Json* member(const json::Json& v, const char* key) {
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The relay's own word on who is in the room.
bool is_presence_message(const json::Json& v) {
  if (!v.is_object()) return false;
  const json::Json* type = member(v, "type");
  return type && type->is_string() && type->get_ref<const std::string&>() == "relay.peer";
}

class RelaySession {
 public:
  RelaySession(std::shared_ptr<RelayPeer> peer, SessionServices services, const RelayBinding& binding,
               std::chrono::milliseconds keep_alive)
      : peer_(std::move(peer)),
        svc_(std::move(services)),
        app_(*svc_.app),
        room_(binding.roomId),
        period_(keep_alive),
        rng_(std::random_device{}()) {}

  asio::awaitable<void> run(const std::function<void()>& marked) {
    guard_.emplace(svc_.app, room_);
    if (marked) marked();
    rx_.emplace(app_.events->subscribe());
    auto ex = co_await asio::this_coro::executor;
    ping_timer_.emplace(ex);
    start_ = Clock::now();
    next_ping_ = start_ + period_;
    auto [done_tx, done_rx] = make_oneshot<Unit>();
    asio::co_spawn(ex, pump_frames(peer_, frames_, std::move(done_tx)), asio::detached);
    bool aborted = false;
    try {
      co_await loop();
    } catch (const std::exception&) {
      // An abort of the link task lands here; so does a failed call, which
      // ends only this connection.
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) aborted = true;
    ping_timer_.reset();
    actions_.close();
    rx_.reset();
    frames_.close();
    peer_->abort();
    co_await asio::this_coro::reset_cancellation_state();
    co_await done_rx.wait();
    guard_.reset();
    if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  asio::awaitable<void> loop() {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      const Step step = co_await poll_sources_fairly(rng_, 4, [this](unsigned i) { return poll(i); });
      if (step == Step::End) co_return;
      if (step == Step::Idle)
        co_await (actions_.wait_ready() || rx_->wait_ready() || frames_.wait_ready() || ping_due());
    }
  }

  asio::awaitable<void> ping_due() {
    ping_timer_->expires_at(next_ping_);
    auto [ec] = co_await ping_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  asio::awaitable<Step> poll(unsigned source) {
    switch (source) {
      case 0:
        if (auto m = actions_.try_recv()) {
          // Results that come back while the glasses are away are dropped.
          if (!peer_online_) co_return Step::Handled;
          co_return co_await reply(*m);
        }
        co_return Step::Idle;
      case 1: {
        Received<ServerMessage> r = rx_->try_recv();
        if (r.kind == Received<ServerMessage>::Kind::Empty) co_return Step::Idle;
        co_return co_await on_event(std::move(r));
      }
      case 2: {
        const auto now = Clock::now();
        if (now < next_ping_) co_return Step::Idle;
        // Missed ticks are skipped: the next one is on the grid from the start.
        next_ping_ = start_ + period_ * ((now - start_) / period_ + 1);
        co_return co_await peer_->send_ping() ? Step::Handled : Step::End;
      }
      default:
        if (auto f = frames_.try_recv()) co_return co_await on_frame(std::move(*f));
        co_return Step::Idle;
    }
  }

  asio::awaitable<Step> reply(const ServerMessage& m) {
    co_return co_await relay_send_message(*peer_, m) ? Step::Handled : Step::End;
  }

  asio::awaitable<Step> greet() {
    co_return co_await relay_send_hello_and_snapshot(*peer_, app_, last_revision_) ? Step::Handled : Step::End;
  }

  asio::awaitable<Step> on_event(Received<ServerMessage> r) {
    using K = Received<ServerMessage>::Kind;
    if (r.kind == K::Closed) co_return Step::End;
    if (!peer_online_) co_return Step::Handled;
    if (r.kind == K::Lagged) {
      // The lost events are not replayed; the board catches up at once.
      const DockSnapshot snap = snapshot_locked(app_);
      last_revision_ = snap.revision;
      co_return co_await reply(ServerMessage::dock_snapshot(snap.revision, write_dock_snapshot(snap)));
    }
    const ServerMessage& m = *r.value;
    if (auto rev = m.revision()) {
      if (*rev <= last_revision_) co_return Step::Handled;
      last_revision_ = *rev;
    }
    co_return co_await reply(m);
  }

  void set_peer_online(bool online) {
    peer_online_ = online;
    guard_->set_glasses_online(online);
  }

  asio::awaitable<Step> on_frame(WsFrame f) {
    if (f.kind == WsFrame::Kind::End) co_return Step::End;
    if (f.kind == WsFrame::Kind::Binary) co_return Step::Handled;
    // Parsed once; the relay path keeps the last of repeated keys.
    json::ParseResult p = json::parse(f.data, json::DupKeys::Collapse);
    if (!p.ok()) co_return co_await reply(session_toast("error", "无法识别消息"));
    if (is_presence_message(p.value)) {
      const json::Json* role = member(p.value, "role");
      if (!role || !role->is_string() || role->get_ref<const std::string&>() != "glasses") co_return Step::Handled;
      const json::Json* online = member(p.value, "online");
      const bool now_online = online && online->is_boolean() && online->get<bool>();
      const bool was_online = peer_online_;
      set_peer_online(now_online);
      if (now_online && !was_online) co_return co_await greet();
      co_return Step::Handled;
    }
    Result<ClientMessage> msg = client_message_from_value(p.value);
    if (!msg) co_return co_await reply(session_toast("error", "无法识别消息"));
    // Every valid message shows the glasses are there.
    if (!peer_online_) set_peer_online(true);
    co_return co_await on_message(std::move(msg).value());
  }

  asio::awaitable<Step> on_message(ClientMessage msg) {
    if (std::holds_alternative<M::Hello>(msg.value)) co_return co_await greet();
    if (auto* m = std::get_if<M::Ping>(&msg.value))
      co_return co_await reply(ServerMessage::pong(m->ts, app_.clock.now_ms()));
    // Pairing messages end here too: the dispatcher refuses them.
    std::optional<ServerMessage> answer = co_await run_paired_command(app_, svc_, actions_, std::move(msg));
    if (answer) co_return co_await reply(*answer);
    co_return Step::Handled;
  }

  std::shared_ptr<RelayPeer> peer_;
  SessionServices svc_;
  AppState& app_;
  const std::string room_;
  const Clock::duration period_;
  std::optional<RelayPresenceGuard> guard_;
  bool peer_online_ = false;
  std::uint64_t last_revision_ = 0;
  Channel<ServerMessage> actions_{kActionQueuePlaces};
  Channel<WsFrame> frames_{1};
  std::optional<BroadcastReceiver<ServerMessage>> rx_;
  std::optional<asio::steady_timer> ping_timer_;
  Clock::time_point start_;
  Clock::time_point next_ping_;
  std::minstd_rand rng_;
};

}  // namespace

asio::awaitable<bool> relay_send_message(RelayPeer& socket, const ServerMessage& message) {
  const std::shared_ptr<const std::string>& text = message.shared_text();
  if (!text) co_return false;
  co_return co_await socket.send_text(text);
}

asio::awaitable<bool> relay_send_hello_and_snapshot(RelayPeer& socket, AppState& state,
                                                   std::uint64_t& last_snapshot_revision) {
  const DockSnapshot snap = snapshot_locked(state);
  if (!co_await relay_send_message(socket, ServerMessage::hello_ack(true, snap.connection.serverName, snap.revision)))
    co_return false;
  last_snapshot_revision = snap.revision;
  co_return co_await relay_send_message(socket, ServerMessage::dock_snapshot(snap.revision, write_dock_snapshot(snap)));
}

asio::awaitable<void> relay_session(std::shared_ptr<RelayPeer> socket, SessionServices services,
                                    const RelayBinding& binding, std::chrono::milliseconds keep_alive,
                                    std::function<void()> marked) {
  RelaySession session(std::move(socket), std::move(services), binding, keep_alive);
  co_await session.run(marked);
}

}  // namespace bv
