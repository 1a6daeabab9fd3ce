// The part every client session shares (glasses, panel and relay): the
// broadcast subscription, the frame reader, the action queue, the fair turn
// over the sources, the revision check, lag recovery and the teardown. Each
// session is a small policy on top: when broadcasts go out, what a frame
// means, and one source of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>

#include "net/websocket.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "server/sessions/glasses_session.hpp"
#include "server/sessions/session_parts.hpp"
#include "server/state/messages.hpp"

namespace bv {

class SessionCore {
 public:
  SessionCore(std::shared_ptr<WebSocketPeer> peer, SessionServices services, std::uint_fast32_t seed);
  virtual ~SessionCore() = default;
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

 protected:
  // Subscribes, starts the frame reader, runs `start` and then the loop until
  // a source ends the session, and tears down: queues closed, the peer
  // aborted, the reader awaited. True when the calling task was cancelled.
  boost::asio::awaitable<bool> run_core();

  // Before the loop; false ends the session at once.
  virtual boost::asio::awaitable<bool> start() = 0;
  // Broadcasts go to the peer (and a lagging session gets a fresh snapshot).
  virtual bool listening() const = 0;
  // Results of queued actions go to the peer; otherwise they are dropped.
  virtual bool delivers_actions() const { return true; }
  virtual boost::asio::awaitable<SessionStep> on_frame(WsFrame frame) = 0;
  // The policy's own source, polled in the fair turn, and its wait.
  virtual boost::asio::awaitable<SessionStep> poll_own() = 0;
  virtual boost::asio::awaitable<void> wait_own() = 0;
  // When the policy's wait is only a channel (no timer), that channel: the
  // loop then parks once on all four sources instead of racing four waits.
  virtual std::optional<ReadySource> own_ready_source() const { return std::nullopt; }
  // First step of the teardown.
  virtual void on_end() {}

  boost::asio::awaitable<bool> send(const ServerMessage& m);
  // Handled when sent, End when the peer is gone.
  boost::asio::awaitable<SessionStep> reply(const ServerMessage& m);
  // A fresh snapshot; its revision becomes the last one sent.
  boost::asio::awaitable<bool> send_snapshot();

  std::shared_ptr<WebSocketPeer> peer_;
  SessionServices svc_;
  AppState& app_;
  std::uint64_t last_revision_ = 0;
  Channel<ServerMessage> actions_{kActionQueuePlaces};

 private:
  boost::asio::awaitable<void> loop();
  boost::asio::awaitable<SessionStep> poll(unsigned source);
  boost::asio::awaitable<SessionStep> on_event(Received<ServerMessage> r);

  Channel<WsFrame> frames_{1};
  std::optional<BroadcastReceiver<ServerMessage>> rx_;
  std::minstd_rand rng_;
};

}  // namespace bv
