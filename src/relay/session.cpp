#include "relay/session.hpp"

#include <boost/system/system_error.hpp>

#include <optional>
#include <random>

#include "json/json.hpp"
#include "json/members.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/periodic_tick.hpp"
#include "server/sessions/client_dispatch.hpp"
#include "server/sessions/client_message.hpp"
#include "server/sessions/session_core.hpp"
#include "server/sessions/session_parts.hpp"
#include "server/state/live_updates.hpp"
#include "server/state/snapshot.hpp"
#include "server/state/views.hpp"
#include "widgets/countdown.hpp"

namespace bv {

namespace {

namespace asio = boost::asio;
using M = ClientMessage;

using Step = SessionStep;

using json::member;

// The relay's own word on who is in the room.
bool is_presence_message(const json::Json& v) {
  if (!v.is_object()) return false;
  const json::Json* type = member(v, "type");
  return type && type->is_string() && type->get_ref<const std::string&>() == "relay.peer";
}

class RelaySession final : public SessionCore {
 public:
  RelaySession(std::shared_ptr<RelayPeer> peer, SessionServices services, const RelayBinding& binding,
               std::chrono::milliseconds keep_alive)
      : SessionCore(peer, std::move(services), std::random_device{}()),
        relay_peer_(std::move(peer)),
        room_(binding.roomId),
        period_(keep_alive) {}

  asio::awaitable<void> run(const std::function<void()>& marked) {
    guard_.emplace(svc_.app, room_);
    if (marked) marked();
    const bool aborted = co_await run_core();
    guard_.reset();
    if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  asio::awaitable<bool> start() override {
    ping_tick_.emplace(app_.clock, period_);
    co_return true;
  }
  bool listening() const override { return peer_online_; }
  // Results that come back while the glasses are away are dropped.
  bool delivers_actions() const override { return peer_online_; }
  void on_end() override { ping_tick_.reset(); }

  // The keep-alive ping.
  asio::awaitable<Step> poll_own() override {
    // Missed ticks are skipped: the next one is on the grid from the start.
    if (!ping_tick_->take_due()) co_return Step::Idle;
    co_return co_await relay_peer_->send_ping() ? Step::Handled : Step::End;
  }

  asio::awaitable<void> wait_own() override {
    try {
      co_await ping_tick_->wait_due();
    } catch (const boost::system::system_error&) {
      // Ended by another source or the abort: the loop looks again.
    }
  }

  asio::awaitable<Step> greet() {
    co_return co_await relay_send_hello_and_snapshot(*relay_peer_, app_, last_revision_) ? Step::Handled : Step::End;
  }

  void set_peer_online(bool online) {
    peer_online_ = online;
    guard_->set_glasses_online(online);
  }

  asio::awaitable<Step> on_frame(WsFrame f) override {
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

  std::shared_ptr<RelayPeer> relay_peer_;
  const std::string room_;
  const std::chrono::milliseconds period_;
  std::optional<RelayPresenceGuard> guard_;
  bool peer_online_ = false;
  std::optional<PeriodicTick> ping_tick_;
};

}  // namespace

asio::awaitable<bool> relay_send_message(RelayPeer& socket, const ServerMessage& message) {
  const std::shared_ptr<const std::string>& text = message.shared_text();
  if (!text) co_return false;
  co_return co_await socket.send_text(text);
}

asio::awaitable<bool> relay_send_hello_and_snapshot(RelayPeer& socket, AppState& state,
                                                    std::uint64_t& last_snapshot_revision) {
  SnapshotText snap = current_snapshot_text(state);
  if (!co_await relay_send_message(socket, ServerMessage::hello_ack(true, state.config.host_name, snap.revision)))
    co_return false;
  last_snapshot_revision = snap.revision;
  co_return co_await relay_send_message(socket, ServerMessage::dock_snapshot(snap.revision, std::move(snap.text)));
}

asio::awaitable<void> relay_session(std::shared_ptr<RelayPeer> socket, SessionServices services,
                                    const RelayBinding& binding, std::chrono::milliseconds keep_alive,
                                    std::function<void()> marked) {
  RelaySession session(std::move(socket), std::move(services), binding, keep_alive);
  co_await session.run(marked);
}

}  // namespace bv
