#include "net/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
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
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "net/chunked_body.hpp"
#include "net/connection.hpp"
#include "net/http_date.hpp"
#include "net/response_head.hpp"
#include "net/server_state.hpp"
#include "net/socket_send.hpp"
#include "net/websocket_upgrade.hpp"
#include "runtime/log.hpp"
#include "runtime/signal.hpp"
#include "runtime/text.hpp"

namespace bv {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

}  // namespace

namespace detail {

void report(std::string_view context, std::string_view what) {
  log_line("Brimvale HTTP 请求失败（" + std::string(context) + "）：" + std::string(what));
}

namespace {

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

// The peer is gone or too slow: there is nobody to answer.
bool is_transport_end(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected;
}

// An absolute-form target ("http://authority/path?query", as proxies send
// it) names the site itself: a server must take it, and its authority
// counts instead of Host. Returns the authority and leaves `target` as the
// path and query; none for any other form.
std::optional<std::string_view> take_absolute_form(std::string_view& target) {
  std::size_t scheme = 0;
  if (starts_with_ignoring_ascii_case(target, "http://")) scheme = 7;
  else if (starts_with_ignoring_ascii_case(target, "https://")) scheme = 8;
  else return std::nullopt;
  target.remove_prefix(scheme);
  const std::size_t end = std::min(target.find_first_of("/?"), target.size());
  const std::string_view authority = target.substr(0, end);
  target.remove_prefix(end);
  return authority;
}

Request make_request(const http::request_header<>& h, std::optional<PeerAddress> peer) {
  Request req;
  req.method = std::string(h.method_string());
  std::string_view target = h.target();
  const std::optional<std::string_view> authority = take_absolute_form(target);
  // An empty path is the root, as in origin form.
  if (authority && (target.empty() || target.front() == '?')) req.target = "/";
  req.target += target;
  for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (authority) {
    // The Host check then judges the name the target gave, whatever Host says
    // (there is at most one: two were refused).
    auto host = std::find_if(req.headers.begin(), req.headers.end(),
                             [](const auto& f) { return equal_ignoring_ascii_case(f.first, "host"); });
    if (host != req.headers.end()) host->second = std::string(*authority);
    else req.headers.emplace_back("Host", std::string(*authority));
  }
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

void HttpConnection::close() {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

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
    stopping.store(true);
    for (const auto& [id, c] : connections) out.push_back({c->ex, c});
  }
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

void HttpServerState::force_close() {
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

namespace {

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

asio::awaitable<bool> send(HttpConnection& c, Outgoing out, const HttpServerOptions& o) {
  // The head goes out with the first bytes of the body in one write.
  const FileBody* file = out.file.get();
  std::array<asio::const_buffer, 3 + kSharedPartsPerWrite> parts;
  std::size_t count = 0;
  parts[count++] = asio::buffer(out.head);
  parts[count++] = asio::buffer(out.body);
  for (const SharedBytes& b : out.shared) parts[count++] = asio::const_buffer(b.bytes.data(), b.bytes.size());
  std::optional<FileRange> rest;
  if (file) {
    parts[count++] = asio::const_buffer(file->lead.get(), file->lead_size);
    rest = FileRange{file->fd, file->offset, file->length};
  }
  co_return co_await send_all({c.stream, o.idle_timeout, o.file_reads.get()},
                              std::span<asio::const_buffer>(parts.data(), count), rest);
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

// The request's codings are exactly "chunked", over all its
// Transfer-Encoding fields.
bool is_chunked_alone(const http::request_header<>& h) {
  std::size_t codings = 0;
  bool chunked = false;
  for (auto [it, end] = h.equal_range(http::field::transfer_encoding); it != end; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view coding = trim_ows(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (coding.empty()) continue;
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
  }
  return codings == 1 && chunked;
}

// Reads a chunked body into `body`. The whole body has one deadline, as a
// counted one has: a peer that trickles bytes cannot hold it open.
asio::awaitable<error_code> read_chunked_body(HttpConnection& c, beast::flat_buffer& buf, std::string& body,
                                              const HttpServerOptions& o) {
  constexpr std::size_t kReadPart = 64 * 1024;
  ChunkedBody decoder(body, o.body_limit, o.header_limit);
  error_code ec;
  c.stream.expires_after(o.idle_timeout);
  for (;;) {
    if (buf.size() > 0) {
      buf.consume(decoder.put(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()), ec));
      if (ec || decoder.done()) break;
    }
    auto [rec, n] = co_await c.stream.async_read_some(buf.prepare(kReadPart), kTuple);
    if (rec) {
      ec = rec == asio::error::eof ? error_code(http::error::partial_message) : rec;
      break;
    }
    buf.commit(n);
  }
  c.stream.expires_never();
  co_return ec;
}

std::string_view buffered(const beast::flat_buffer& buf) {
  return {static_cast<const char*>(buf.data().data()), buf.size()};
}

// Reads until `buf` holds a whole first line, or as much as a head may be
// (the parser then refuses it). False when the peer is gone.
asio::awaitable<bool> read_first_line(HttpConnection& c, beast::flat_buffer& buf, const HttpServerOptions& o) {
  for (;;) {
    const std::string_view data = buffered(buf);
    if (data.size() >= o.header_limit || data.find('\n') != std::string_view::npos) co_return true;
    c.stream.expires_after(o.idle_timeout);
    auto [ec, n] = co_await c.stream.async_read_some(buf.prepare(kFirstRead), kTuple);
    c.stream.expires_never();
    if (ec) co_return false;
    buf.commit(n);
  }
}

// A later minor version of HTTP/1 is understood as the highest this server
// speaks, 1.1; the parser knows only 1.0 and 1.1, so the request line that
// `buf` begins with is told so.
void read_minor_version_as_11(beast::flat_buffer& buf) {
  char* const data = static_cast<char*>(buf.data().data());
  const std::string_view line(data, std::min(buffered(buf).find('\n'), buf.size()));
  constexpr std::string_view kVersion = " HTTP/1.";
  if (line.size() < kVersion.size() + 2 || line.back() != '\r') return;
  const std::size_t minor = line.size() - 2;
  if (line.substr(minor - kVersion.size(), kVersion.size()) == kVersion && line[minor] >= '2' && line[minor] <= '9')
    data[minor] = '1';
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
  // The head most often came whole with the first read: parsed here, it
  // needs no trip through the stream.
  error_code hec;
  if (buf.size() > 0) buf.consume(hp.put(buf.data(), hec));
  if (hec == http::error::need_more) hec = {};
  if (!hec && !hp.is_header_done()) {
    c.stream.expires_after(o.idle_timeout);
    auto [rec, rn] = co_await http::async_read_header(c.stream, buf, hp, kTuple);
    (void)rn;
    c.stream.expires_never();
    hec = rec;
  }
  if (hec) {
    if (is_transport_end(hec)) co_return Next::gone;
    const int status = hec == http::error::header_limit ? 431 : 400;
    if (!co_await send(c, frame_response(bare(status), 11, false, false), o)) co_return Next::gone;
    co_return Next::linger;
  }

  const auto& h = hp.get();
  const unsigned version = h.version() >= 11 ? 11 : 10;
  // HTTP/1.1 makes Host mandatory; with two, which one names the site is
  // anyone's guess.
  const std::size_t hosts = h.count(http::field::host);
  if ((h.version() >= 11 && hosts == 0) || hosts > 1) {
    if (!co_await send(c, frame_response(bare(400), version, false, false), o)) co_return Next::gone;
    co_return hp.is_done() ? Next::close : Next::linger;
  }
  // An HTTP/1.0 peer may not know chunked, so a message that names a coding
  // anyway cannot be framed with trust: it ends the connection.
  if (h.version() < 11 && h.find(http::field::transfer_encoding) != h.end()) {
    if (!co_await send(c, frame_response(bare(400), version, false, false), o)) co_return Next::gone;
    co_return Next::linger;
  }
  // Chunked is the only coding understood. With any other, where the body
  // ends is unknown: its bytes must never be read as the next request.
  if (h.find(http::field::transfer_encoding) != h.end() && !is_chunked_alone(h)) {
    if (!co_await send(c, frame_response(bare(501), version, false, false), o)) co_return Next::gone;
    co_return Next::linger;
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
    if (!co_await send(c, frame_response(std::move(*early), version, head_request, keep), o)) co_return Next::gone;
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
    if (!detail::is_websocket_key(h)) {
      if (!co_await send(c, frame_response(bare(400), version, false, false), o)) co_return Next::gone;
      co_return Next::close;
    }
    std::optional<UpgradeAnswer> up;
    if (!guarded_call(context, [&] { up = st.handler->on_upgrade(req); })) {
      if (!co_await send(c, frame_response(bare(500), version, head_request, false), o)) co_return Next::gone;
      co_return Next::close;
    }
    if (up && up->refusal) {
      if (!co_await send(c, frame_response(checked(std::move(*up->refusal), context), version, false, false), o))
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
    return frame_response(checked(std::move(r), context), version, head_request, false);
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
    error_code bec;
    if (length) {
      http::request_parser<http::string_body> bp(std::move(hp));
      bp.body_limit(o.body_limit);
      c.stream.expires_after(o.idle_timeout);
      auto [lec, ln] = co_await http::async_read(c.stream, buf, bp, kTuple);
      (void)ln;
      c.stream.expires_never();
      bec = lec;
      if (!bec) req.body = std::move(bp.get().body());
    } else {
      bec = co_await read_chunked_body(c, buf, req.body, o);
    }
    if (bec) {
      if (bec != http::error::body_limit && is_transport_end(bec)) co_return Next::gone;
      const bool too_long = bec == http::error::body_limit;
      auto res = answer_body_error(too_long, too_long ? "length limit exceeded" : bec.message());
      if (!co_await send(c, std::move(res), o)) co_return Next::gone;
      co_return Next::linger;
    }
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
  if (!co_await send(c, frame_response(std::move(res), version, head_request, keep), o)) co_return Next::gone;
  co_return keep ? Next::keep_alive : Next::close;
}

}  // namespace

asio::awaitable<void> run_connection(std::shared_ptr<HttpServerState> st, std::shared_ptr<HttpConnection> c) {
  beast::flat_buffer buf;
  try {
    Next next = Next::close;
    // One empty line may come before a request line: some clients end a
    // body with CRLF that its length does not count.
    bool blank_allowed = true;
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
      if (!co_await read_first_line(*c, buf, st->options)) {
        next = Next::gone;
        break;
      }
      if (blank_allowed && buffered(buf).starts_with("\r\n")) {
        buf.consume(2);
        blank_allowed = false;
        continue;
      }
      read_minor_version_as_11(buf);
      next = co_await serve_one(*st, *c, buf);
      blank_allowed = true;
      if (next != Next::keep_alive) break;
    }
    if (next == Next::linger) co_await linger(*c);
  } catch (const std::exception& e) {
    if (!c->forced) report("连接", e.what());
  }
  c->idle = false;
  c->close();
}

}  // namespace detail

using detail::accept_loop;
using detail::HttpServerState;
using detail::report;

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

}  // namespace bv
