#include "server/sessions/glasses_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <random>
#include <stdexcept>

#include "net/form_query.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/text.hpp"
#include "runtime/uuid.hpp"
#include "server/http/api_error.hpp"
#include "server/sessions/client_dispatch.hpp"
#include "server/sessions/client_message.hpp"
#include "server/sessions/pairing.hpp"
#include "server/sessions/session_core.hpp"
#include "server/sessions/session_parts.hpp"
#include "server/state/snapshot.hpp"
#include "server/state/views.hpp"
#include "widgets/countdown.hpp"

namespace bv {

namespace {

namespace asio = boost::asio;
using M = ClientMessage;

ServerMessage warn_toast(std::string text) { return session_toast("warn", std::move(text)); }
ServerMessage error_toast(std::string text) { return session_toast("error", std::move(text)); }

// The child is awaited on the runner; only the desktop-entry look-up takes
// a pool thread.
asio::awaitable<DeckInvokeResult> invoke_slot(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> pool,
                                              std::string slot_id) {
  co_return co_await invoke_deck_slot(*app, *pool, std::move(slot_id));
}

struct SessionGuard {
  std::shared_ptr<AppState> app;
  SessionId id;
  ~SessionGuard() {
    try {
      release_session(*app, id);
    } catch (const std::exception& e) {
      log_line(std::string("Brimvale 任务失败（会话）：") + e.what());
    }
  }
};

using Step = SessionStep;

class ClientSession final : public SessionCore {
 public:
  ClientSession(std::shared_ptr<WebSocketPeer> peer, SessionServices services, SessionStart start, SessionId id)
      : SessionCore(std::move(peer), std::move(services), static_cast<std::uint_fast32_t>(id.lo)),
        id_(id),
        guard_{svc_.app, id_},
        panel_(start.panel),
        paired_(start.paired),
        local_(start.local),
        peer_ip_(std::move(start.peer_ip)),
        unpaired_slot_(std::move(start.unpaired_slot)) {}

  asio::awaitable<void> run() {
    if (!panel_ && paired_) set_glasses_online(app_, id_, true);
    peer_->set_message_limit(listening() ? kPairedMessageLimit : kUnpairedMessageLimit);
    if (!listening()) pair_deadline_ = std::chrono::steady_clock::now() + app_.config.session_limits.unpaired_deadline;
    co_await run_core();
  }

 private:
  // A session that listens starts with the board.
  asio::awaitable<bool> start() override {
    if (!listening()) co_return true;
    co_return co_await send_snapshot();
  }
  bool listening() const override { return panel_ || paired_; }
  void on_end() override { outbox_.close(); }

  asio::awaitable<Step> poll_own() override {
    if (auto m = outbox_.try_recv()) co_return co_await on_confirmation(std::move(*m));
    if (pair_deadline_ && std::chrono::steady_clock::now() >= *pair_deadline_) {
      // Not paired in time: the place goes to someone else.
      co_await peer_->close(kWsClosePolicyViolation);
      co_return Step::End;
    }
    co_return Step::Idle;
  }
  std::optional<ReadySource> own_ready_source() const override {
    if (pair_deadline_) return std::nullopt;
    return outbox_.ready_source();
  }
  asio::awaitable<void> wait_own() override {
    using namespace asio::experimental::awaitable_operators;
    if (!pair_deadline_) co_return co_await outbox_.wait_ready();
    asio::steady_timer deadline(co_await asio::this_coro::executor, *pair_deadline_);
    co_await (outbox_.wait_ready() || deadline.async_wait(asio::use_awaitable));
  }

  // Paired from now on: larger messages, no deadline, the place given back.
  void became_paired() {
    paired_ = true;
    peer_->set_message_limit(kPairedMessageLimit);
    pair_deadline_.reset();
    if (unpaired_slot_) unpaired_slot_->release();
  }

  // The message, then a fresh board.
  asio::awaitable<Step> send_both(ServerMessage m) {
    if (!co_await send(m)) co_return Step::End;
    const bool sent = co_await send_snapshot();
    co_return sent ? Step::Handled : Step::End;
  }

  // The panel claimed the code this session asked for.
  asio::awaitable<Step> on_confirmation(ServerMessage m) {
    became_paired();
    if (!panel_ && client_ == DockProfile::glasses_aiui) set_glasses_online(app_, id_, true);
    co_return co_await send_both(std::move(m));
  }

  asio::awaitable<Step> on_frame(WsFrame f) override {
    if (f.kind == WsFrame::Kind::End) co_return Step::End;
    if (f.kind == WsFrame::Kind::Binary || panel_) co_return Step::Handled;
    Result<ClientMessage> msg = parse_client_message(f.data, json::DupKeys::Keep);
    if (!msg) co_return co_await reply(error_toast("无法识别消息"));
    co_return co_await on_message(std::move(msg).value());
  }

  asio::awaitable<Step> on_message(ClientMessage msg) {
    if (auto* m = std::get_if<M::Hello>(&msg.value)) co_return co_await on_hello(*m);
    if (auto* m = std::get_if<M::PairRequest>(&msg.value)) {
      ApiResult<IssuedPairCode> code = create_pair_code(app_, WaitingSession{std::move(m->deviceName), outbox_, id_});
      if (!code) co_return co_await reply(error_toast(code.error().message));
      co_return co_await reply(ServerMessage::pair_code(code->code, code->expiresAt));
    }
    if (auto* m = std::get_if<M::PairJoin>(&msg.value)) co_return co_await on_join(*m);
    if (auto* m = std::get_if<M::Ping>(&msg.value))
      co_return co_await reply(ServerMessage::pong(m->ts, app_.clock.now_ms()));

    if (!paired_) co_return co_await reply(warn_toast("请先完成配对"));
    std::optional<ServerMessage> answer = co_await run_paired_command(app_, svc_, actions_, std::move(msg));
    if (answer) co_return co_await reply(*answer);
    co_return Step::Handled;
  }

  asio::awaitable<Step> on_hello(const M::Hello& m) {
    client_ = m.client;
    if (!paired_)
      paired_ = (local_ && client_ == DockProfile::desktop_sim) || token_matches_device(m.deviceToken, app_);
    if (paired_ && !panel_) became_paired();
    if (client_ == DockProfile::desktop_sim) set_glasses_online(app_, id_, false);
    else if (paired_) set_glasses_online(app_, id_, true);
    SnapshotText snap = current_snapshot_text(app_);
    if (!co_await send(ServerMessage::hello_ack(paired_, app_.config.host_name, snap.revision))) co_return Step::End;
    if (!paired_) co_return Step::Handled;
    last_revision_ = snap.revision;
    co_return co_await reply(ServerMessage::dock_snapshot(snap.revision, std::move(snap.text)));
  }

  asio::awaitable<Step> on_join(const M::PairJoin& m) {
    const std::optional<std::string> peer = peer_ip_;
    auto join = [&] { return pair_join(app_, m.code, m.deviceName, /*panel_code=*/true, peer); };
    ApiResult<PairedDevice> device = co_await svc_.blocking->run(std::move(join));
    if (!device) {
      if (!co_await send(error_toast(device.error().message))) co_return Step::End;
      if (device.error().status != 500 && ++failed_joins_ >= kPairJoinFailuresPerSession) {
        // Enough guessing on one connection.
        co_await peer_->close(kWsClosePolicyViolation);
        co_return Step::End;
      }
      co_return Step::Handled;
    }
    became_paired();
    if (client_ == DockProfile::glasses_aiui) set_glasses_online(app_, id_, true);
    co_return co_await send_both(pair_confirmed_message(*device, local_lan_ip(app_.config.port)));
  }

  SessionId id_;
  SessionGuard guard_;
  const bool panel_;
  bool paired_;
  const bool local_;
  const std::string peer_ip_;
  DockProfile client_ = DockProfile::glasses_aiui;
  unsigned failed_joins_ = 0;
  Channel<ServerMessage> outbox_{0};
  std::shared_ptr<UnpairedSlot> unpaired_slot_;
  std::optional<std::chrono::steady_clock::time_point> pair_deadline_;
};

UpgradeAnswer start_session(const SessionServices& services, SessionStart start) {
  UpgradeAnswer out;
  out.session = [services, start](std::shared_ptr<WebSocketPeer> peer) {
    return ws_glasses_session(std::move(peer), services, start);
  };
  return out;
}

UpgradeAnswer refuse_upgrade(std::uint16_t status, std::string message) {
  UpgradeAnswer out;
  out.refusal = json_error_response({status, std::move(message)});
  return out;
}

}  // namespace

SessionServices session_services(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> blocking) {
  SessionServices s{app,
                    blocking,
                    {},
                    std::make_shared<UnpairedSlots>(app->config.session_limits.unpaired_per_address,
                                                    app->config.session_limits.unpaired_total)};
  s.run_deck_slot = [app, blocking](std::string slot_id) { return invoke_slot(app, blocking, std::move(slot_id)); };
  return s;
}

asio::awaitable<void> ws_glasses_session(std::shared_ptr<WebSocketPeer> peer, SessionServices services,
                                         SessionStart start) {
  ClientSession session(std::move(peer), std::move(services), std::move(start), new_session_id());
  co_await session.run();
}

Result<std::optional<std::string>> read_glasses_query(std::string_view query) {
  return form_query_value(query, "token");
}

UpgradeAnswer ws_glasses_handler(const SessionServices& services, const Request& head) {
  AppState& app = *services.app;
  // Which of two origins counts is anyone's guess: neither does.
  if (header_count(head.headers, "origin") > 1) return refuse_upgrade(403, kPanelOnlyMessage);
  Result<std::optional<std::string>> token = read_glasses_query(head.query());
  if (!token) {
    UpgradeAnswer refused;
    refused.refusal = text_response(400, "Failed to deserialize query string: " + token.error().message);
    return refused;
  }
  SessionStart start;
  // A browser page on this machine is a loopback peer too: it must not pass
  // for the desktop simulator.
  start.local = is_panel_peer(head, app.config.port);
  start.paired = token_matches_device(*token, app);
  start.peer_ip = head.peer ? head.peer->ip : std::string();
  if (!start.paired && services.unpaired) {
    start.unpaired_slot = services.unpaired->take(start.peer_ip, is_local_peer(head.peer));
    if (!start.unpaired_slot) return refuse_upgrade(503, "未配对的连接过多，请稍后再试");
  }
  return start_session(services, std::move(start));
}

UpgradeAnswer ws_ui_handler(const SessionServices& services, const Request& head) {
  const AppState& app = *services.app;
  // Every broadcast goes out on this socket: only the panel of this machine
  // may listen.
  if (!is_panel_peer(head, app.config.port)) return refuse_upgrade(403, kPanelOnlyMessage);
  SessionStart start;
  start.panel = true;
  return start_session(services, std::move(start));
}

Response ws_upgrade_required(AppState&, Request&) {
  Response r = text_response(426, "Expected a WebSocket upgrade request");
  r.set_header("upgrade", "websocket");
  r.set_header("sec-websocket-version", "13");
  return r;
}

SessionId new_session_id() {
  Result<UuidBytes> random = random_uuid_v4_bytes();
  if (!random) throw std::runtime_error("secure random generator failed");
  const UuidBytes& b = *random;
  SessionId id;
  for (int k = 0; k < 8; ++k) id.hi = (id.hi << 8) | b[k];
  for (int k = 8; k < 16; ++k) id.lo = (id.lo << 8) | b[k];
  return id;
}

void release_session(AppState& app, SessionId session) {
  std::lock_guard lock(app.live.mu);
  LiveState& live = app.live.value;
  remove_session_pair_codes(live.pending_pairings, session);
  if (live.glasses_sessions_online.erase(session) > 0) broadcast_dock_snapshot(app, live);
}

}  // namespace bv
