// The server side of the WebSocket switch, for the HTTP server only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "net/websocket.hpp"

namespace bv::detail {

// What the server's shutdown can do to an upgraded connection.
class UpgradedConnection {
 public:
  virtual ~UpgradedConnection() = default;
  // Sends a close frame (1001) so the conversation ends on its own.
  virtual void stop() = 0;
};

// An upgrade request's Sec-WebSocket-Key: given once, and the base64 of
// exactly 16 bytes. A client that sends anything else is not speaking the
// protocol; the switch is refused.
bool is_websocket_key(const boost::beast::http::request_header<>& request);

// Completes the handshake for `request` on `stream` (which must outlive the
// peer: `owner` keeps it alive) and runs `handler` until it returns, then
// drops the connection. `opened` runs once the switch is made. A request the
// handshake refuses gets its rejection reply and no handler. A peer silent
// for `idle_timeout` is dropped (a ping goes out at half of it); messages
// are taken up to 64 KiB until the handler sets another limit.
boost::asio::awaitable<void> run_websocket(boost::beast::tcp_stream& stream, std::shared_ptr<void> owner,
                                           boost::beast::http::request<boost::beast::http::empty_body> request,
                                           WebSocketHandler handler, std::chrono::seconds idle_timeout,
                                           std::function<void(std::shared_ptr<UpgradedConnection>)> opened);

}  // namespace bv::detail
