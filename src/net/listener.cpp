#include "net/listener.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "net/server_state.hpp"

namespace bv {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

}  // namespace

namespace detail {

namespace {

using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A failing accept (most often: out of descriptors) is retried after a
// pause that grows to the longest; one line per report period tells how
// often it failed.
constexpr auto kAcceptRetryPause = 10ms;
constexpr auto kAcceptRetryLongest = 500ms;
constexpr auto kAcceptReportPeriod = 10s;

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

// The address a connection is counted under, none for a loopback peer.
std::optional<std::string> remote_key(const HttpServerOptions& o, const error_code& ec, const tcp::endpoint& ep) {
  // A peer we cannot name is counted as one of another machine.
  if (ec) return std::string();
  std::string ip = ep.address().to_string();
  const auto& seam = o.remote_addresses_for_tests;
  if (is_loopback(ep.address()) && std::find(seam.begin(), seam.end(), ip) == seam.end()) return std::nullopt;
  return ip;
}

void spawn_connection(const std::shared_ptr<HttpServerState>& st, tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<HttpConnection>(std::move(sock));
  const auto ep = c->stream.socket().remote_endpoint(ec);
  if (!ec) c->peer = peer_from_endpoint(ep);
  c->remote = remote_key(st->options, ec, ep);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(st->mutex);
    if (st->stopping.load()) return;
    if (c->remote && !st->remote.acquire(*c->remote)) {
      // Over the limit: closed unanswered, before it costs anything more.
      c->stream.socket().close(ec);
      return;
    }
    id = st->next_id++;
    st->connections.emplace(id, c);
  }
  // The completion handler holds the connection so that its cancellation
  // signal outlives everything co_spawn does with the slot.
  asio::co_spawn(c->ex, run_connection(st, c),
                 asio::bind_cancellation_slot(c->cancel.slot(), [st, c, id](std::exception_ptr e) {
                   if (e) report("连接", "未捕获的异常");
                   std::shared_ptr<HttpConnection> last;
                   {
                     std::lock_guard lock(st->mutex);
                     auto it = st->connections.find(id);
                     if (it != st->connections.end()) {
                       last = std::move(it->second);
                       st->connections.erase(it);
                     }
                     if (c->remote) st->remote.release(*c->remote);
                   }
                   st->ended.notify();
                 }));
}

// Asio opens sockets without close-on-exec; programs the process starts
// (the web engine's helpers, a browser, the program itself after an update)
// must not inherit the port or its connections.
void mark_close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

bool RemoteConnectionCount::acquire(const std::string& address) {
  const auto it = counts_.find(address);
  const std::size_t mine = it == counts_.end() ? 0 : it->second;
  if (mine >= per_address_ || total_ >= most_) return false;
  if (it == counts_.end()) counts_.emplace(address, 1);
  else ++it->second;
  ++total_;
  return true;
}

void RemoteConnectionCount::release(const std::string& address) {
  const auto it = counts_.find(address);
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
  --total_;
}

std::size_t RemoteConnectionCount::from(const std::string& address) const {
  const auto it = counts_.find(address);
  return it == counts_.end() ? 0 : it->second;
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServerState> st) {
  const auto& spread = st->options.connection_executors;
  std::size_t next = 0;
  std::chrono::milliseconds pause = kAcceptRetryPause;
  std::uint64_t failures = 0;  // since the last report
  std::optional<std::chrono::steady_clock::time_point> last_report;
  for (;;) {
    // Each connection runs on its own strand, even with a multi-threaded pool.
    // A loop of its own runs on one thread, which orders the connection's
    // work as a strand would.
    asio::any_io_executor conn_ex =
        spread.empty() ? asio::any_io_executor(asio::make_strand(st->ex)) : spread[next++ % spread.size()];
    auto [ec, sock] = co_await st->acceptor->async_accept(conn_ex, kTuple);
    if (st->stopping.load() || ec == asio::error::operation_aborted) break;
    if (ec) {
      // A lasting failure (such as too many open files) must neither spin
      // nor fill the log.
      ++failures;
      const auto now = std::chrono::steady_clock::now();
      if (!last_report || now - *last_report >= kAcceptReportPeriod) {
        report("接受连接", ec.message() + (failures > 1 ? "（" + std::to_string(failures) + " 次）" : std::string()));
        last_report = now;
        failures = 0;
      }
      asio::steady_timer wait(co_await asio::this_coro::executor, pause);
      co_await wait.async_wait(kTuple);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kAcceptRetryLongest);
      continue;
    }
    pause = kAcceptRetryPause;
    mark_close_on_exec(sock.native_handle());
    spawn_connection(st, std::move(sock));
  }
  error_code ec;
  st->acceptor->close(ec);
}

}  // namespace detail

Result<tcp::acceptor> bind_listener(asio::any_io_executor ex, const std::string& addr, std::uint16_t port) {
  error_code ec;
  const auto address = asio::ip::make_address(addr, ec);
  if (ec) return Error("无效的监听地址：" + addr);
  const std::string shown = (address.is_v6() ? "[" + addr + "]" : addr) + ":" + std::to_string(port);
  const tcp::endpoint ep(address, port);
  tcp::acceptor acceptor(std::move(ex));
  auto fail = [&](const error_code& e) { return Error("无法监听 " + shown, Error(e.message())); };
  if (acceptor.open(ep.protocol(), ec); ec) return fail(ec);
  detail::mark_close_on_exec(acceptor.native_handle());
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail(ec);
  if (acceptor.bind(ep, ec); ec) return fail(ec);
  if (acceptor.listen(128, ec); ec) return fail(ec);
  return Result<tcp::acceptor>(std::move(acceptor));
}

PeerAddress peer_from_endpoint(const tcp::endpoint& ep) { return PeerAddress{ep.address().to_string(), ep.port()}; }

}  // namespace bv
