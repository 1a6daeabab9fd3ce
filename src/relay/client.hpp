// The outbound WebSocket to a relay room: one connection attempt (address,
// TCP, TLS for wss, the upgrade) bounded by a deadline, and the connected
// socket seen as a WebSocketPeer that can also send keep-alive pings.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "net/websocket.hpp"
#include "runtime/result.hpp"

namespace bv {

// The connected room. Ping frames from the relay are answered by the
// WebSocket layer with a Pong of the same payload.
class RelayPeer : public WebSocketPeer {
 public:
  // A Ping frame with an empty payload; false when it could not be written.
  virtual boost::asio::awaitable<bool> send_ping() = 0;
};

struct RelayConnectError {
  enum class Kind { Url, Io, Tls, HttpStatus, Protocol, Timeout };
  Kind kind = Kind::Io;
  int status = 0;  // HttpStatus only
  std::string detail;

  // Names the kind and its detail, e.g. "HTTP status 500" or "I/O error: ...".
  // Never the address or the token.
  std::string describe() const;
};

// Plain ws is refused for every host but 127.0.0.1 and localhost: the room
// token travels in the query. `deadline` bounds TCP, TLS and the upgrade.
// Runs on the caller's executor, which must be a strand or single-threaded.
boost::asio::awaitable<Result<std::shared_ptr<RelayPeer>, RelayConnectError>> connect_relay_room(
    std::string room_url, std::chrono::milliseconds deadline);

}  // namespace bv
