/*
 * Runs the accept loop and brings the server down in stages. HttpServer is a thin owner of a
 * shared HttpServerState, which the accept loop and posted work keep alive after the server object
 * is gone. The mutex guards the connection list and the start and stop flags, while the acceptor
 * is closed on accept_strand and each connection is touched on its own executor. Every end is
 * announced through `ended`, which shutdown waits on.
 */
#include "net/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/connection.hpp"
#include "net/listener.hpp"
#include "net/server_state.hpp"
#include "runtime/log.hpp"

namespace bv {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

}  // namespace

namespace detail {

void report(std::string_view context, std::string_view what) {
  log_line("Brimvale HTTP 请求失败（" + std::string(context) + "）：" + std::string(what));
}

// The strand and `remote` are built from the members `ex` and `options`, so those have to be
// declared before them.
HttpServerState::HttpServerState(asio::any_io_executor e, std::shared_ptr<HttpHandler> h, HttpServerOptions o)
    : ex(std::move(e)),
      handler(std::move(h)),
      options(o),
      accept_strand(asio::make_strand(ex)),
      remote(options.remote_connections_per_address, options.remote_connections_total) {}

std::vector<HttpServerState::Entry> HttpServerState::begin_stop() {
  std::vector<Entry> out;
  {
    std::lock_guard lock(mutex);
    // Set under the same lock as the snapshot and as the check in start, so a start either comes
    // first and has its acceptor closed below, or sees the flag and does nothing.
    stopping.store(true);
    for (const auto& [id, c] : connections) out.push_back({c->ex, c});
  }
  // Posted to the strand because the accept loop uses the acceptor there; `keep` holds the state
  // until the close has run.
  asio::post(accept_strand, [this, keep = shared_from_this()] {
    error_code ec;
    if (acceptor) acceptor->close(ec);
  });
  return out;
}

bool HttpServerState::all_ended() {
  std::lock_guard lock(mutex);
  return connections.empty() && !accepting;
}

// Calling begin_stop again after shutdown did is intended: it takes a fresh snapshot of the
// connections still open.
void HttpServerState::force_close() {
  for (auto& e : begin_stop()) {
    asio::post(e.ex, [w = e.conn] {
      // Held weakly, so a connection that ended in the meantime is skipped.
      auto c = w.lock();
      if (!c) return;
      c->forced = true;
      c->cancel.emit(asio::cancellation_type::terminal);
      c->close();
    });
  }
}

}  // namespace detail

using detail::accept_loop;
using detail::HttpServerState;
using detail::report;

HttpServer::HttpServer(asio::any_io_executor ex, std::shared_ptr<HttpHandler> handler, HttpServerOptions options)
    : state_(std::make_shared<HttpServerState>(std::move(ex), std::move(handler), options)) {}

// Only posts the closing work and does not wait for it; await shutdown first to know that
// everything has ended.
HttpServer::~HttpServer() { state_->force_close(); }

void HttpServer::start(tcp::acceptor acceptor) {
  auto st = state_;
  error_code ec;
  // Read before the acceptor is moved away; on failure port() reports 0.
  const auto ep = acceptor.local_endpoint(ec);
  {
    std::lock_guard lock(st->mutex);
    // Only the first start counts, and none after a stop. The acceptor passed in is then closed as
    // it goes out of scope.
    if (st->started || st->stopping.load()) return;
    st->started = true;
    st->accepting = true;
    st->port.store(ec ? 0 : ep.port());
    st->acceptor.emplace(std::move(acceptor));
  }
  asio::co_spawn(st->accept_strand, accept_loop(st), [st](std::exception_ptr e) {
    if (e) report("接受连接", "未捕获的异常");
    {
      std::lock_guard lock(st->mutex);
      // Cleared before notify, or a waiting shutdown could wake, still see `accepting` set and
      // sleep again.
      st->accepting = false;
    }
    st->ended.notify();
  });
}

std::uint16_t HttpServer::port() const { return state_->port.load(); }

asio::awaitable<void> HttpServer::shutdown() {
  using namespace asio::experimental::awaitable_operators;
  auto st = state_;
  for (auto& e : st->begin_stop()) {
    asio::post(e.ex, [w = e.conn] {
      auto c = w.lock();
      if (!c) return;
      // Idle connections close at once and upgraded ones are asked to stop; a request in progress
      // may finish within the grace period.
      if (c->idle) c->close();
      else if (auto u = c->upgraded.lock()) u->stop();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + st->options.shutdown_grace;
  auto ex = co_await asio::this_coro::executor;
  bool forced = false;
  for (;;) {
    // The version is read first so that an end between the check and the
    // wait is not missed.
    const std::uint64_t seen = st->ended.version();
    if (st->all_ended()) break;
    if (forced) {
      // After the forced close there is no deadline left, so this waits until the last connection
      // and the accept loop are gone.
      co_await st->ended.wait_changed(seen);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      st->force_close();
      forced = true;
      continue;
    }
    asio::steady_timer timer(ex, deadline);
    // Wakes on an end or at the deadline, whichever is first; the loop then checks both again.
    co_await (st->ended.wait_changed(seen) || timer.async_wait(asio::use_awaitable));
  }
}

void HttpServer::override_peer_for_tests(std::optional<PeerAddress> peer) {
  std::lock_guard lock(state_->mutex);
  state_->peer_override_set.store(peer.has_value(), std::memory_order_release);
  state_->peer_override = std::move(peer);
}

}  // namespace bv
