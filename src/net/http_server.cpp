#include "net/http_server.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/websocket_upgrade.hpp"
#include "runtime/signal.hpp"

namespace bv {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// First read of a new request; whatever else arrives is read by the parser.
constexpr std::size_t kFirstRead = 8 * 1024;
// An early answer keeps the connection only when the announced body is this
// small: it is cheap to read and throw away.
constexpr std::uint64_t kDrainLimit = 64 * 1024;
// Before closing with unread request bytes in flight, read (and drop) up to
// this much for this long, so the kernel does not reset the connection and
// destroy the response before the client has read it.
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr auto kLingerTime = 1s;
// A failing accept (most often: out of descriptors) is retried after a
// pause that grows to the longest; one line per report period tells how
// often it failed.
constexpr auto kAcceptRetryPause = 10ms;
constexpr auto kAcceptRetryLongest = 500ms;
constexpr auto kAcceptReportPeriod = 10s;

void report(std::string_view context, std::string_view what) {
  // One write so that concurrent reports do not interleave mid-line.
  std::string line = "Brimvale HTTP 请求失败（";
  line += context;
  line += "）：";
  line += what;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The peer is gone or too slow: there is nobody to answer.
bool is_transport_end(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected;
}

bool is_tchar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

// A handler bug must not split the response (CR/LF) or break its framing.
bool is_valid_response(const Response& r) {
  if (r.status < 200 || r.status > 999) return false;
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar)) return false;
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  }
  return true;
}

bool is_decimal(std::string_view s) {
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool asks_close(const Response& r) {
  for (const auto& [name, value] : r.headers)
    if (beast::iequals(name, "connection") && http::token_list{value}.exists("close")) return true;
  return false;
}

Response bare(int status) {
  Response r;
  r.status = status;
  return r;
}

// A response on its way out: the head with the body's framing, then `body`,
// then the file bytes. The head's body buffer is pointed at the first bytes
// only in send(), once the value no longer moves.
struct Outgoing {
  http::response<http::buffer_body> head;
  std::string body;
  std::shared_ptr<const FileBody> file;
};

Outgoing to_beast(Response r, unsigned version, bool head_request, bool keep_alive) {
  Outgoing out;
  auto& h = out.head;
  h.version(version);
  h.result(static_cast<unsigned>(r.status));
  std::string_view app_length;
  for (const auto& [name, value] : r.headers) {
    // The framing is the server's: it never chunks and counts the body itself.
    if (beast::iequals(name, "content-length")) {
      if (app_length.empty()) app_length = value;
      continue;
    }
    if (beast::iequals(name, "transfer-encoding")) continue;
    h.insert(name, value);
  }
  const bool bodiless = r.status == 204 || r.status == 304 || head_request;
  if (r.status == 204) {
    // Neither a length nor a body is allowed.
  } else if ((r.status == 304 || (head_request && r.body.empty())) && is_decimal(app_length)) {
    // The size of the representation the application chose not to produce.
    h.set(http::field::content_length, app_length);
  } else if (r.status != 304) {
    h.content_length(r.body.size() + (r.file ? r.file->size() : 0));
  }
  if (!bodiless) {
    out.body = std::move(r.body);
    out.file = std::move(r.file);
  }
  h.keep_alive(keep_alive);
  return out;
}

Request make_request(const http::request_header<>& h, std::optional<PeerAddress> peer) {
  Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.peer = std::move(peer);
  return req;
}

template <class F>
bool guarded_call(std::string_view context, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    report(context, e.what());
  } catch (...) {
    report(context, "未知异常");
  }
  return false;
}

}  // namespace

namespace detail {

struct HttpConnection : std::enable_shared_from_this<HttpConnection> {
  explicit HttpConnection(tcp::socket s) : ex(s.get_executor()), stream(std::move(s)) {}

  // On the strand. Pending operations end with operation_aborted.
  void close() {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }

  const asio::any_io_executor ex;  // the connection's strand
  beast::tcp_stream stream;
  std::optional<PeerAddress> peer;
  // The address it is counted under when it comes from another machine.
  std::optional<std::string> remote;
  // Touched only on the strand.
  asio::cancellation_signal cancel;
  bool idle = false;    // waiting for the first byte of a request
  bool forced = false;  // closed by shutdown after the grace period
  // Set once the connection speaks WebSocket.
  std::weak_ptr<UpgradedConnection> upgraded;
};

struct HttpServerState : std::enable_shared_from_this<HttpServerState> {
  HttpServerState(asio::any_io_executor e, std::shared_ptr<HttpHandler> h, HttpServerOptions o)
      : ex(std::move(e)), handler(std::move(h)), options(o), accept_strand(asio::make_strand(ex)) {}

  struct Entry {
    asio::any_io_executor ex;
    // Weak so that the last reference is always dropped on the strand.
    std::weak_ptr<HttpConnection> conn;
  };

  // Sets the stop flag and returns the connections to act on.
  std::vector<Entry> begin_stop() {
    std::vector<Entry> out;
    {
      std::lock_guard lock(mutex);
      stopping.store(true);
      for (const auto& [id, c] : connections) out.push_back({c->ex, c});
    }
    asio::post(accept_strand, [this, keep = shared_from_this()] {
      error_code ec;
      if (acceptor) acceptor->close(ec);
    });
    return out;
  }

  bool all_ended() {
    std::lock_guard lock(mutex);
    return connections.empty() && !accepting;
  }

  void force_close() {
    for (auto& e : begin_stop()) {
      asio::post(e.ex, [w = e.conn] {
        auto c = w.lock();
        if (!c) return;
        c->forced = true;
        c->cancel.emit(asio::cancellation_type::terminal);
        c->close();
      });
    }
  }

  const asio::any_io_executor ex;
  const std::shared_ptr<HttpHandler> handler;
  const HttpServerOptions options;
  asio::strand<asio::any_io_executor> accept_strand;
  std::optional<tcp::acceptor> acceptor;  // set under `mutex`, then used only on accept_strand
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> stopping{false};  // also written under `mutex`
  ChangeSignal ended;                 // a connection or the accept loop ended

  std::mutex mutex;  // guards what follows
  bool started = false;
  bool accepting = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<HttpConnection>> connections;
  std::unordered_map<std::string, std::size_t> remote_per_address;
  std::size_t remote_total = 0;
  std::optional<PeerAddress> peer_override;
  // Lets every request skip the mutex unless a test set an override.
  std::atomic<bool> peer_override_set{false};
};

}  // namespace detail

namespace {

using detail::HttpConnection;
using detail::HttpServerState;

enum class Next {
  keep_alive,  // read the next request
  close,       // the exchange is complete: close
  linger,      // request bytes may still arrive: drain briefly, then close
  gone,        // the transport failed: close at once
};

std::optional<PeerAddress> request_peer(HttpServerState& st, const HttpConnection& c) {
  if (st.peer_override_set.load(std::memory_order_acquire)) {
    std::lock_guard lock(st.mutex);
    if (st.peer_override) return st.peer_override;
  }
  return c.peer;
}

// Writes bytes under the idle time-out; false when the peer is gone.
asio::awaitable<bool> write_bytes(HttpConnection& c, const char* data, std::size_t size, const HttpServerOptions& o) {
  c.stream.expires_after(o.idle_timeout);
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(data, size), kTuple);
  (void)n;
  c.stream.expires_never();
  co_return !ec;
}

// Reads what the page cache holds right away on this thread and waits for the
// disk only on the blocking pool (when the server has one). 0 at the end of
// the file.
asio::awaitable<std::size_t> read_file_part(int fd, std::uint64_t offset, char* out, std::size_t want,
                                            const HttpServerOptions& o) {
  iovec v{out, want};
  ssize_t now = 0;
  do now = ::preadv2(fd, &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
  while (now < 0 && errno == EINTR);
  if (now >= 0) co_return static_cast<std::size_t>(now);
  auto read = [&]() -> std::size_t {
    ssize_t n = 0;
    do n = ::pread(fd, out, want, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  };
  co_return o.file_reads ? co_await o.file_reads->run(read) : read();
}

// The rest of a body from its file, read and written part by part. A file
// that shrank after its length went out in the head cannot be framed any
// more: false, and the connection closes.
asio::awaitable<bool> send_file_rest(HttpConnection& c, const FileBody& file, const HttpServerOptions& o) {
  constexpr std::size_t kPart = 65536;
  if (file.length == 0) co_return true;
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(file.length, kPart));
  const auto part = std::make_unique_for_overwrite<char[]>(size);
  std::uint64_t offset = file.offset;
  std::uint64_t left = file.length;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPart));
    const std::size_t got = co_await read_file_part(file.fd, offset, part.get(), want, o);
    if (got == 0 || !co_await write_bytes(c, part.get(), got, o)) co_return false;
    offset += got;
    left -= got;
  }
  co_return true;
}

asio::awaitable<bool> send(HttpConnection& c, Outgoing out, const HttpServerOptions& o) {
  // The head goes out with the first bytes of the body in one write.
  const FileBody* file = out.file.get();
  auto& b = out.head.body();
  b.more = false;
  const bool lead_with_head = out.body.empty() && file && file->lead_size > 0;
  if (!out.body.empty()) {
    b.data = out.body.data();
    b.size = out.body.size();
  } else if (lead_with_head) {
    b.data = file->lead.get();  // read only by the writer
    b.size = file->lead_size;
  }
  c.stream.expires_after(o.idle_timeout);
  auto [ec, n] = co_await http::async_write(c.stream, out.head, kTuple);
  (void)n;
  c.stream.expires_never();
  if (ec) co_return false;
  if (!file) co_return true;
  if (!lead_with_head && file->lead_size > 0 && !co_await write_bytes(c, file->lead.get(), file->lead_size, o))
    co_return false;
  co_return co_await send_file_rest(c, *file, o);
}

asio::awaitable<void> linger(HttpConnection& c) {
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  c.stream.expires_after(kLingerTime);
  std::vector<char> scratch(16 * 1024);
  for (std::size_t total = 0; total < kLingerBytes;) {
    auto [e, n] = co_await c.stream.async_read_some(asio::buffer(scratch), kTuple);
    if (e) break;
    total += n;
  }
}

Response checked(Response r, std::string_view context) {
  if (is_valid_response(r)) return r;
  report(context, "无效的响应（状态码或头部）");
  return bare(500);
}

// One request: head, the application's answer, the response.
asio::awaitable<Next> serve_one(HttpServerState& st, HttpConnection& c, beast::flat_buffer& buf) {
  const auto& o = st.options;
  http::request_parser<http::empty_body> hp;
  hp.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(o.header_limit, UINT32_MAX)));
  // The body limit is checked against Content-Length below and enforced by
  // the body parser; here it would fail the head itself.
  hp.body_limit(boost::none);
  c.stream.expires_after(o.idle_timeout);
  auto [hec, hn] = co_await http::async_read_header(c.stream, buf, hp, kTuple);
  (void)hn;
  c.stream.expires_never();
  if (hec) {
    if (is_transport_end(hec)) co_return Next::gone;
    const int status = hec == http::error::header_limit ? 431 : 400;
    if (!co_await send(c, to_beast(bare(status), 11, false, false), o)) co_return Next::gone;
    co_return Next::linger;
  }

  const auto& h = hp.get();
  const unsigned version = h.version() >= 11 ? 11 : 10;
  // HTTP/1.1 makes Host mandatory.
  if (h.version() >= 11 && h.find(http::field::host) == h.end()) {
    if (!co_await send(c, to_beast(bare(400), version, false, false), o)) co_return Next::gone;
    co_return hp.is_done() ? Next::close : Next::linger;
  }
  const bool head_request = h.method() == http::verb::head;
  bool keep = h.keep_alive();
  const bool has_body = !hp.is_done();
  const boost::optional<std::uint64_t> length = hp.content_length();  // none when chunked
  const bool expects_continue = version >= 11 && http::token_list{h[http::field::expect]}.exists("100-continue");
  Request req = make_request(h, request_peer(st, c));
  const std::string context = req.method + " " + std::string(req.path());

  std::optional<Response> early;
  if (!guarded_call(context, [&] { early = st.handler->on_head(req); })) {
    early = bare(500);
    keep = false;
  }
  if (early) {
    *early = checked(std::move(*early), context);
    // The body is never handed over. A small announced one is read and
    // dropped to keep the connection; any other closes it. A client waiting
    // for 100-continue will not send it at all.
    const bool drain = has_body && length && *length <= kDrainLimit && !expects_continue;
    if (has_body && !drain) keep = false;
    if (st.stopping.load() || asks_close(*early)) keep = false;
    if (!co_await send(c, to_beast(std::move(*early), version, head_request, keep), o)) co_return Next::gone;
    if (!has_body) co_return keep ? Next::keep_alive : Next::close;
    if (!keep) co_return Next::linger;
    http::request_parser<http::string_body> dp(std::move(hp));
    dp.body_limit(kDrainLimit);
    c.stream.expires_after(o.idle_timeout);
    auto [dec, dn] = co_await http::async_read(c.stream, buf, dp, kTuple);
    (void)dn;
    c.stream.expires_never();
    co_return dec ? Next::gone : Next::keep_alive;
  }

  if (!has_body && beast::websocket::is_upgrade(h)) {
    std::optional<UpgradeAnswer> up;
    if (!guarded_call(context, [&] { up = st.handler->on_upgrade(req); })) {
      if (!co_await send(c, to_beast(bare(500), version, head_request, false), o)) co_return Next::gone;
      co_return Next::close;
    }
    if (up && up->refusal) {
      if (!co_await send(c, to_beast(checked(std::move(*up->refusal), context), version, false, false), o))
        co_return Next::gone;
      co_return Next::close;
    }
    if (up) {
      // Clients wait for the switch before they send frames, so `buf` holds
      // nothing the conversation needs.
      co_await detail::run_websocket(c.stream, c.shared_from_this(), hp.get(), std::move(up->session),
                                     o.websocket_idle_timeout, [&](std::shared_ptr<detail::UpgradedConnection> u) {
                                       c.upgraded = u;
                                       if (st.stopping.load()) u->stop();
                                     });
      co_return Next::gone;
    }
  }

  // After a body error the rest of the body is unread: always close.
  auto answer_body_error = [&](bool too_long, std::string reason) -> Outgoing {
    Response r;
    if (!guarded_call(context, [&] { r = st.handler->on_body_error(req, too_long, std::move(reason)); })) r = bare(500);
    return to_beast(checked(std::move(r), context), version, head_request, false);
  };

  if (length && *length > o.body_limit) {
    if (!co_await send(c, answer_body_error(true, "length limit exceeded"), o)) co_return Next::gone;
    co_return Next::linger;
  }
  if (has_body) {
    if (expects_continue) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      c.stream.expires_after(o.idle_timeout);
      auto [cec, cn] = co_await http::async_write(c.stream, go_on, kTuple);
      (void)cn;
      if (cec) co_return Next::gone;
    }
    http::request_parser<http::string_body> bp(std::move(hp));
    bp.body_limit(o.body_limit);
    c.stream.expires_after(o.idle_timeout);
    auto [bec, bn] = co_await http::async_read(c.stream, buf, bp, kTuple);
    (void)bn;
    c.stream.expires_never();
    if (bec) {
      if (bec != http::error::body_limit && is_transport_end(bec)) co_return Next::gone;
      const bool too_long = bec == http::error::body_limit;
      auto res = answer_body_error(too_long, too_long ? "length limit exceeded" : bec.message());
      if (!co_await send(c, std::move(res), o)) co_return Next::gone;
      co_return Next::linger;
    }
    req.body = std::move(bp.get().body());
  }

  Response res;
  bool failed = false;
  try {
    res = co_await st.handler->on_request(std::move(req));
  } catch (const boost::system::system_error& e) {
    if (c.forced) co_return Next::gone;
    report(context, e.what());
    failed = true;
  } catch (const std::exception& e) {
    report(context, e.what());
    failed = true;
  } catch (...) {
    report(context, "未知异常");
    failed = true;
  }
  if (failed) {
    res = bare(500);
    keep = false;
  } else {
    res = checked(std::move(res), context);
  }
  if (st.stopping.load() || asks_close(res)) keep = false;
  // HEAD, 204 and 304 send no body, whatever the handler attached.
  if (!co_await send(c, to_beast(std::move(res), version, head_request, keep), o)) co_return Next::gone;
  co_return keep ? Next::keep_alive : Next::close;
}

asio::awaitable<void> run_connection(std::shared_ptr<HttpServerState> st, std::shared_ptr<HttpConnection> c) {
  beast::flat_buffer buf;
  try {
    Next next = Next::close;
    for (;;) {
      if (buf.size() == 0) {
        // Idle until the first byte: shutdown closes connections in this
        // state. The flag is set before the stop check so that a shutdown
        // either is seen here or finds the connection idle.
        c->idle = true;
        if (st->stopping.load()) break;
        c->stream.expires_after(st->options.idle_timeout);
        auto [ec, n] = co_await c->stream.async_read_some(buf.prepare(kFirstRead), kTuple);
        c->idle = false;
        c->stream.expires_never();
        if (ec) {
          next = Next::gone;
          break;
        }
        buf.commit(n);
      }
      next = co_await serve_one(*st, *c, buf);
      if (next != Next::keep_alive) break;
    }
    if (next == Next::linger) co_await linger(*c);
  } catch (const std::exception& e) {
    if (!c->forced) report("连接", e.what());
  }
  c->idle = false;
  c->close();
}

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

void release_remote(HttpServerState& st, const std::string& key) {
  auto it = st.remote_per_address.find(key);
  if (it != st.remote_per_address.end() && --it->second == 0) st.remote_per_address.erase(it);
  --st.remote_total;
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
    if (c->remote) {
      std::size_t& mine = st->remote_per_address[*c->remote];
      if (mine >= st->options.remote_connections_per_address ||
          st->remote_total >= st->options.remote_connections_total) {
        if (mine == 0) st->remote_per_address.erase(*c->remote);
        // Over the limit: closed unanswered, before it costs anything more.
        c->stream.socket().close(ec);
        return;
      }
      ++mine;
      ++st->remote_total;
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
                     if (c->remote) release_remote(*st, *c->remote);
                   }
                   st->ended.notify();
                 }));
}

// Asio opens sockets without close-on-exec; programs the process starts
// (the web engine's helpers, a browser, the program itself after an update)
// must not inherit the port or its connections.
void mark_close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServerState> st) {
  const auto& spread = st->options.connection_executors;
  std::size_t next = 0;
  std::chrono::milliseconds pause = kAcceptRetryPause;
  std::uint64_t failures = 0;  // since the last report
  std::optional<std::chrono::steady_clock::time_point> last_report;
  for (;;) {
    // Each connection runs on its own strand, even with a multi-threaded pool.
    asio::any_io_executor conn_ex = asio::make_strand(spread.empty() ? st->ex : spread[next++ % spread.size()]);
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

}  // namespace

HttpServer::HttpServer(asio::any_io_executor ex, std::shared_ptr<HttpHandler> handler, HttpServerOptions options)
    : state_(std::make_shared<HttpServerState>(std::move(ex), std::move(handler), options)) {}

HttpServer::~HttpServer() { state_->force_close(); }

void HttpServer::start(tcp::acceptor acceptor) {
  auto st = state_;
  error_code ec;
  const auto ep = acceptor.local_endpoint(ec);
  {
    std::lock_guard lock(st->mutex);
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
      co_await st->ended.wait_changed(seen);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      st->force_close();
      forced = true;
      continue;
    }
    asio::steady_timer timer(ex, deadline);
    co_await (st->ended.wait_changed(seen) || timer.async_wait(asio::use_awaitable));
  }
}

void HttpServer::override_peer_for_tests(std::optional<PeerAddress> peer) {
  std::lock_guard lock(state_->mutex);
  state_->peer_override_set.store(peer.has_value(), std::memory_order_release);
  state_->peer_override = std::move(peer);
}

Result<tcp::acceptor> bind_listener(asio::any_io_executor ex, const std::string& addr, std::uint16_t port) {
  error_code ec;
  const auto address = asio::ip::make_address(addr, ec);
  if (ec) return Error("无效的监听地址：" + addr);
  const std::string shown = (address.is_v6() ? "[" + addr + "]" : addr) + ":" + std::to_string(port);
  const tcp::endpoint ep(address, port);
  tcp::acceptor acceptor(std::move(ex));
  auto fail = [&](const error_code& e) { return Error("无法监听 " + shown, Error(e.message())); };
  if (acceptor.open(ep.protocol(), ec); ec) return fail(ec);
  mark_close_on_exec(acceptor.native_handle());
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail(ec);
  if (acceptor.bind(ep, ec); ec) return fail(ec);
  if (acceptor.listen(128, ec); ec) return fail(ec);
  return Result<tcp::acceptor>(std::move(acceptor));
}

PeerAddress peer_from_endpoint(const tcp::endpoint& ep) { return PeerAddress{ep.address().to_string(), ep.port()}; }

}  // namespace bv
