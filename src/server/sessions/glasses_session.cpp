#include "server/sessions/glasses_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/rand.h>

#include <random>
#include <stdexcept>

#include "widgets/countdown.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/text.hpp"
#include "server/sessions/client_dispatch.hpp"
#include "server/sessions/client_message.hpp"
#include "server/sessions/pairing.hpp"
#include "server/http/router.hpp"
#include "server/sessions/session_parts.hpp"
#include "server/state/snapshot.hpp"
#include "server/state/views.hpp"

namespace bv {

namespace {

namespace asio = boost::asio;
using M = ClientMessage;

ServerMessage warn_toast(std::string text) { return session_toast("warn", std::move(text)); }
ServerMessage error_toast(std::string text) { return session_toast("error", std::move(text)); }

asio::awaitable<DeckInvokeResult> invoke_on_pool(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> pool,
                                                 std::string slot_id) {
  co_return co_await pool->run([&] { return invoke_deck_slot(*app, slot_id); });
}

std::string form_decode(std::string_view s) { return to_valid_utf8(percent_decode(s, true)); }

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

class ClientSession {
 public:
  ClientSession(std::shared_ptr<WebSocketPeer> peer, SessionServices services, SessionStart start)
      : peer_(std::move(peer)),
        svc_(std::move(services)),
        app_(*svc_.app),
        id_(new_session_id()),
        guard_{svc_.app, id_},
        panel_(start.panel),
        paired_(start.paired),
        local_(start.local),
        peer_ip_(std::move(start.peer_ip)),
        rng_(static_cast<std::uint_fast32_t>(id_.lo)) {}

  asio::awaitable<void> run() {
    if (!panel_ && paired_) set_glasses_online(app_, id_, true);
    rx_.emplace(app_.events->subscribe());
    auto [done_tx, done_rx] = make_oneshot<Unit>();
    asio::co_spawn(co_await asio::this_coro::executor, pump_frames(peer_, frames_, std::move(done_tx)),
                   asio::detached);
    try {
      if (!(panel_ || paired_) || co_await send_snapshot()) co_await loop();
    } catch (const boost::system::system_error&) {
      // Cancelled: the server is going away.
    } catch (const std::exception& e) {
      log_line(std::string("Brimvale 任务失败（会话）：") + e.what());
    }
    // Whatever is queued or still to come is dropped; the reader ends once
    // the connection is gone.
    outbox_.close();
    actions_.close();
    frames_.close();
    rx_.reset();
    peer_->abort();
    co_await asio::this_coro::reset_cancellation_state();
    co_await done_rx.wait();
  }

 private:
  asio::awaitable<void> loop() {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      const Step step = co_await poll_sources_fairly(rng_, 4, [this](unsigned i) { return poll(i); });
      if (step == Step::End) co_return;
      if (step == Step::Idle)
        co_await (outbox_.wait_ready() || actions_.wait_ready() || rx_->wait_ready() || frames_.wait_ready());
    }
  }

  asio::awaitable<Step> poll(unsigned source) {
    switch (source) {
      case 0:
        if (auto m = outbox_.try_recv()) co_return co_await on_confirmation(std::move(*m));
        co_return Step::Idle;
      case 1:
        if (auto m = actions_.try_recv()) co_return co_await send(*m) ? Step::Handled : Step::End;
        co_return Step::Idle;
      case 2: {
        Received<ServerMessage> r = rx_->try_recv();
        if (r.kind == Received<ServerMessage>::Kind::Empty) co_return Step::Idle;
        co_return co_await on_event(std::move(r));
      }
      default:
        if (auto f = frames_.try_recv()) co_return co_await on_frame(std::move(*f));
        co_return Step::Idle;
    }
  }

  asio::awaitable<bool> send(const ServerMessage& m) { co_return co_await peer_->send_text(m.shared_text()); }

  asio::awaitable<bool> send_snapshot() {
    const DockSnapshot snap = snapshot_locked(app_);
    last_revision_ = snap.revision;
    co_return co_await send(ServerMessage::dock_snapshot(snap.revision, write_dock_snapshot(snap)));
  }

  asio::awaitable<bool> send_both(const ServerMessage& m) {
    co_return co_await send(m) && co_await send_snapshot();
  }

  // The panel claimed the code this session asked for.
  asio::awaitable<Step> on_confirmation(ServerMessage m) {
    paired_ = true;
    if (!panel_ && client_ == DockProfile::glasses_aiui) set_glasses_online(app_, id_, true);
    co_return co_await send_both(m) ? Step::Handled : Step::End;
  }

  asio::awaitable<Step> on_event(Received<ServerMessage> r) {
    using K = Received<ServerMessage>::Kind;
    if (r.kind == K::Closed) co_return Step::End;
    if (r.kind == K::Lagged) {
      // The lost events are not replayed; the board catches up at once.
      if (panel_ || paired_) co_return co_await send_snapshot() ? Step::Handled : Step::End;
      co_return Step::Handled;
    }
    const ServerMessage& m = *r.value;
    if (!panel_ && !paired_) co_return Step::Handled;
    if (auto rev = m.revision()) {
      if (*rev <= last_revision_) co_return Step::Handled;
      last_revision_ = *rev;
    }
    co_return co_await send(m) ? Step::Handled : Step::End;
  }

  asio::awaitable<Step> on_frame(WsFrame f) {
    if (f.kind == WsFrame::Kind::End) co_return Step::End;
    if (f.kind == WsFrame::Kind::Binary || panel_) co_return Step::Handled;
    Result<ClientMessage> msg = parse_client_message(f.data, json::DupKeys::Keep);
    if (!msg) co_return co_await send(error_toast("无法识别消息")) ? Step::Handled : Step::End;
    co_return co_await on_message(std::move(msg).value());
  }

  asio::awaitable<Step> reply(const ServerMessage& m) { co_return co_await send(m) ? Step::Handled : Step::End; }

  asio::awaitable<Step> on_message(ClientMessage msg) {
    if (auto* m = std::get_if<M::Hello>(&msg.value)) co_return co_await on_hello(*m);
    if (auto* m = std::get_if<M::PairRequest>(&msg.value)) {
      ApiResult<IssuedPairCode> code =
          create_pair_code(app_, WaitingSession{std::move(m->deviceName), outbox_, id_});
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
    if (client_ == DockProfile::desktop_sim) set_glasses_online(app_, id_, false);
    else if (paired_) set_glasses_online(app_, id_, true);
    const DockSnapshot snap = snapshot_locked(app_);
    if (!co_await send(ServerMessage::hello_ack(paired_, snap.connection.serverName, snap.revision)))
      co_return Step::End;
    if (!paired_) co_return Step::Handled;
    last_revision_ = snap.revision;
    co_return co_await reply(ServerMessage::dock_snapshot(snap.revision, write_dock_snapshot(snap)));
  }

  asio::awaitable<Step> on_join(const M::PairJoin& m) {
    const std::optional<std::string> peer = peer_ip_;
    ApiResult<PairedDevice> device = co_await svc_.blocking->run(
        [&] { return pair_join(app_, m.code, m.deviceName, /*panel_code=*/true, peer); });
    if (!device) {
      if (!co_await send(error_toast(device.error().message))) co_return Step::End;
      if (device.error().status != 500 && ++failed_joins_ >= kPairJoinFailuresPerSession) {
        // Enough guessing on one connection.
        co_await peer_->close(kWsClosePolicyViolation);
        co_return Step::End;
      }
      co_return Step::Handled;
    }
    paired_ = true;
    if (client_ == DockProfile::glasses_aiui) set_glasses_online(app_, id_, true);
    co_return co_await send_both(pair_confirmed_message(*device, local_lan_ip(app_.config.port))) ? Step::Handled
                                                                                                 : Step::End;
  }

  std::shared_ptr<WebSocketPeer> peer_;
  SessionServices svc_;
  AppState& app_;
  SessionId id_;
  SessionGuard guard_;
  const bool panel_;
  bool paired_;
  const bool local_;
  const std::string peer_ip_;
  DockProfile client_ = DockProfile::glasses_aiui;
  std::uint64_t last_revision_ = 0;
  unsigned failed_joins_ = 0;
  Channel<ServerMessage> outbox_{0};
  Channel<ServerMessage> actions_{kActionQueuePlaces};
  Channel<WsFrame> frames_{1};
  std::optional<BroadcastReceiver<ServerMessage>> rx_;
  std::minstd_rand rng_;
};

UpgradeAnswer start_session(const SessionServices& services, SessionStart start) {
  UpgradeAnswer out;
  out.session = [services, start](std::shared_ptr<WebSocketPeer> peer) {
    return ws_glasses_session(std::move(peer), services, start);
  };
  return out;
}

}  // namespace

SessionServices session_services(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> blocking) {
  SessionServices s{app, blocking, {}};
  s.run_deck_slot = [app, blocking](std::string slot_id) {
    return invoke_on_pool(app, blocking, std::move(slot_id));
  };
  return s;
}

asio::awaitable<void> ws_glasses_session(std::shared_ptr<WebSocketPeer> peer, SessionServices services,
                                         SessionStart start) {
  ClientSession session(std::move(peer), std::move(services), std::move(start));
  co_await session.run();
}

Result<std::optional<std::string>> read_glasses_query(std::string_view query) {
  std::optional<std::string> token;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != "token") continue;
    if (token) return Error("duplicate field `token`");
    token = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return token;
}

UpgradeAnswer ws_glasses_handler(const SessionServices& services, const Request& head) {
  AppState& app = *services.app;
  Result<std::optional<std::string>> token = read_glasses_query(head.query());
  if (!token) {
    UpgradeAnswer refused;
    refused.refusal = text_response(400, "Failed to deserialize query string: " + token.error().message);
    return refused;
  }
  SessionStart start;
  // A browser page on this machine is a loopback peer too: it must not pass
  // for the desktop simulator.
  start.local = is_local_peer(head.peer) &&
                (!has_header(head.headers, "origin") || is_panel_origin(head.header("origin"), app.config.port));
  start.paired = token_matches_device(*token, app);
  start.peer_ip = head.peer ? head.peer->ip : std::string();
  return start_session(services, std::move(start));
}

UpgradeAnswer ws_ui_handler(const SessionServices& services, const Request& head) {
  const AppState& app = *services.app;
  // Every broadcast goes out on this socket: only the panel of this machine
  // may listen.
  if (!is_local_peer(head.peer) ||
      (has_header(head.headers, "origin") && !is_panel_origin(head.header("origin"), app.config.port))) {
    UpgradeAnswer refused;
    refused.refusal = json_error_response({403, "请在运行 Brimvale 的电脑上操作"});
    return refused;
  }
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
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("secure random generator failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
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
