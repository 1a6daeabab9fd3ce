// One accepted connection and the requests it carries, one after another:
// head, the application's answer, body, response, until the connection is
// not kept alive or it switches to WebSocket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <optional>
#include <string>

#include "net/http_types.hpp"
#include "net/websocket_upgrade.hpp"

namespace bv::detail {

struct HttpServerState;

struct HttpConnection : std::enable_shared_from_this<HttpConnection> {
  explicit HttpConnection(boost::asio::ip::tcp::socket s) : ex(s.get_executor()), stream(std::move(s)) {}

  // On the strand. Pending operations end with operation_aborted.
  void close();

  const boost::asio::any_io_executor ex;  // the connection's strand
  boost::beast::tcp_stream stream;
  std::optional<PeerAddress> peer;
  // The address it is counted under when it comes from another machine.
  std::optional<std::string> remote;
  // Touched only on the strand.
  boost::asio::cancellation_signal cancel;
  bool idle = false;    // waiting for the first byte of a request
  bool forced = false;  // closed by shutdown after the grace period
  // Set once the connection speaks WebSocket.
  std::weak_ptr<UpgradedConnection> upgraded;
};

// Serves requests on `c` until it ends, then closes it. Exceptions end here:
// one that escapes a request is reported, unless shutdown forced the close.
boost::asio::awaitable<void> run_connection(std::shared_ptr<HttpServerState> st, std::shared_ptr<HttpConnection> c);

}  // namespace bv::detail
