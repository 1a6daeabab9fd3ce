// The local HTTP/1.1 server on Boost.Beast. Connections run as one coroutine
// each on their own strand; the application sees only bv::Request/Response.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http_types.hpp"
#include "net/websocket.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/result.hpp"

namespace bv {

namespace detail {
struct HttpServerState;
}

// The application's answer to a WebSocket upgrade request: a refusal sent
// as an ordinary reply, or the conversation to run once switched.
struct UpgradeAnswer {
  std::optional<Response> refusal;
  WebSocketHandler session;
};

// What the server asks of the application. Called concurrently from several
// connections (and threads); implementations synchronise their own state.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Called once the request head is read (body not read yet). A response here
  // is final: the body is never handed over (the server drains a small
  // Content-Length body to keep the connection, otherwise closes it).
  virtual std::optional<Response> on_head(const Request& head) = 0;
  // The whole request (body read, at most body_limit bytes).
  virtual boost::asio::awaitable<Response> on_request(Request request) = 0;
  // A WebSocket upgrade request (GET with the upgrade headers, no body) that
  // on_head let pass. Nothing: served as an ordinary request.
  virtual std::optional<UpgradeAnswer> on_upgrade(const Request&) { return std::nullopt; }
  // The body could not be buffered: `too_long` when over the limit (the text
  // then is "length limit exceeded"), else the reason text. The connection
  // closes after this response.
  virtual Response on_body_error(const Request& head, bool too_long, std::string reason) = 0;
};

struct HttpServerOptions {
  std::size_t body_limit = 2 * 1024 * 1024;
  std::size_t header_limit = 64 * 1024;
  // Keep-alive connections idle longer are closed; also bounds reading one
  // request and writing one response.
  std::chrono::seconds idle_timeout{60};
  std::chrono::milliseconds shutdown_grace{450};
  // When given, connections are spread over these executors in turn (one
  // single-threaded io_context each avoids contention on a shared
  // scheduler); otherwise they run on the server's executor, each on a
  // strand of its own. Each of these must run on one thread only: its
  // connections take no strand.
  std::vector<boost::asio::any_io_executor> connection_executors;
  // Where the file part of a response body is brought into the page cache
  // when it is not there; none reads on the connection's own thread. The
  // bytes go from the page cache to the socket with sendfile(2), so threads
  // that run connections have SIGPIPE blocked from their first file on.
  std::shared_ptr<BlockingPool> file_reads;
  // Connections from other machines, per peer address and in all. One over
  // either is closed as soon as it is accepted, so that descriptors are left
  // for loopback clients (the panel, the user's own tools), which are never
  // counted.
  std::size_t remote_connections_per_address = 32;
  std::size_t remote_connections_total = 512;
  // A WebSocket peer silent this long is dropped; a ping goes out at half.
  std::chrono::seconds websocket_idle_timeout{60};
  // Test seam: connections from these (loopback) addresses count as coming
  // from other machines, for the limits above.
  std::vector<std::string> remote_addresses_for_tests;
};

// Thread-safe: the io_context may run on several threads. The executor's
// context must outlive this object.
class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor ex, std::shared_ptr<HttpHandler> handler, HttpServerOptions options = {});
  // Stops accepting and closes every connection at once (no grace); use
  // shutdown() for an orderly end.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Takes over an already bound and listening acceptor (start-up binds the
  // port itself, so a port-in-use failure is reported before the server starts).
  // Called once.
  void start(boost::asio::ip::tcp::acceptor acceptor);
  // The listening port, read back from the listener at start(); 0 before.
  std::uint16_t port() const;

  // Stops accepting; requests in progress finish; idle keep-alive connections
  // close; WebSocket conversations are sent a close frame (1001); after the
  // grace period the remaining connections are closed (and
  // their handlers cancelled). Completes when all have ended.
  boost::asio::awaitable<void> shutdown();

  // Test seam: when set, requests carry this peer instead of the socket's.
  void override_peer_for_tests(std::optional<PeerAddress> peer);

 private:
  std::shared_ptr<detail::HttpServerState> state_;
};

// Binds and listens on addr:port (address reuse on, backlog 128).
Result<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::any_io_executor ex, const std::string& addr,
                                                     std::uint16_t port);

// The peer as requests carry it: IPv6 in its compressed form ("::1"), a
// v4-mapped peer kept as such ("::ffff:127.0.0.1").
PeerAddress peer_from_endpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace bv
