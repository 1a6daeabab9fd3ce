// What the server's pieces share: its options and handler, the stop flag,
// the acceptor and the connections that are running.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/connection.hpp"
#include "net/http_server.hpp"
#include "net/listener.hpp"
#include "runtime/signal.hpp"

namespace bv::detail {

// One line on stderr about a request or the server that failed; `context`
// names what failed.
void report(std::string_view context, std::string_view what);

struct HttpServerState : std::enable_shared_from_this<HttpServerState> {
  HttpServerState(boost::asio::any_io_executor e, std::shared_ptr<HttpHandler> h, HttpServerOptions o);

  struct Entry {
    boost::asio::any_io_executor ex;
    // Weak so that the last reference is always dropped on the strand.
    std::weak_ptr<HttpConnection> conn;
  };

  // Sets the stop flag, closes the acceptor and returns the connections to
  // act on.
  std::vector<Entry> begin_stop();
  // No connection and no accept loop is left.
  bool all_ended();
  // Stops and closes every connection at once, cancelling its handler.
  void force_close();

  const boost::asio::any_io_executor ex;
  const std::shared_ptr<HttpHandler> handler;
  const HttpServerOptions options;
  boost::asio::strand<boost::asio::any_io_executor> accept_strand;
  // Set under `mutex`, then used only on accept_strand.
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> stopping{false};  // also written under `mutex`
  ChangeSignal ended;                 // a connection or the accept loop ended

  std::mutex mutex;  // guards what follows
  bool started = false;
  bool accepting = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<HttpConnection>> connections;
  RemoteConnectionCount remote;
  std::optional<PeerAddress> peer_override;
  // Lets every request skip the mutex unless a test set an override.
  std::atomic<bool> peer_override_set{false};
};

}  // namespace bv::detail
