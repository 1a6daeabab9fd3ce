#include "net/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "net/chunked_body.hpp"
#include "net/request_head.hpp"
#include "net/response_head.hpp"
#include "net/server_state.hpp"
#include "net/socket_send.hpp"

namespace bv::detail {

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

// The peer is gone or too slow: there is nobody to answer.
bool is_transport_end(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected;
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

// Sends a framed response; false when the peer is gone. The head goes out
// with the first bytes of the body in one write.
asio::awaitable<bool> send(HttpConnection& c, Outgoing out, const HttpServerOptions& o) {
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

// The bytes read and not yet taken.
std::string_view buffered(const beast::flat_buffer& buf) {
  return {static_cast<const char*>(buf.data().data()), buf.size()};
}

// Reads until `buf` holds a whole first line, or as much as a head may be
// (the parser then refuses it). False when the peer is gone.
// The whole line has one time limit: a peer that trickles its bytes cannot
// hold the connection.
asio::awaitable<bool> read_first_line(HttpConnection& c, beast::flat_buffer& buf, const HttpServerOptions& o) {
  auto whole = [&] {
    const std::string_view data = buffered(buf);
    return data.size() >= o.header_limit || data.find('\n') != std::string_view::npos;
  };
  // Most often the idle read brought the line whole: no deadline to arm.
  if (whole()) co_return true;
  c.stream.expires_after(o.idle_timeout);
  while (!whole()) {
    auto [ec, n] = co_await c.stream.async_read_some(buf.prepare(kFirstRead), kTuple);
    if (ec) {
      c.stream.expires_never();
      co_return false;
    }
    buf.commit(n);
  }
  c.stream.expires_never();
  co_return true;
}

Response checked(Response r, std::string_view context) {
  if (is_valid_response(r)) return r;
  report(context, "无效的响应（状态码或头部）");
  return bare(500);
}

// What the head of a request tells about its exchange.
struct Exchange {
  Request req;
  std::string context;  // what a report names: the method and path
  unsigned version;     // 10 or 11
  bool head_request;
  bool keep;  // the connection stays open after the response
  bool has_body;
  boost::optional<std::uint64_t> length;  // none when chunked
  bool expects_continue;
};

// Parses the head from what `buf` holds, then from the stream. The head
// most often came whole with the first read: parsed here, it needs no trip
// through the stream.
asio::awaitable<error_code> read_head(HttpConnection& c, beast::flat_buffer& buf,
                                      http::request_parser<http::empty_body>& hp, const HttpServerOptions& o) {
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
  co_return hec;
}

// Tells a client that waits for it to send the body; false when the peer is
// gone.
asio::awaitable<bool> send_continue(HttpConnection& c, const HttpServerOptions& o) {
  http::response<http::empty_body> go_on{http::status::continue_, 11};
  c.stream.expires_after(o.idle_timeout);
  auto [ec, n] = co_await http::async_write(c.stream, go_on, kTuple);
  (void)n;
  co_return !ec;
}

// A body of announced length, at most `limit`, through Beast's parser
// (which takes over `hp`), under one deadline.
asio::awaitable<error_code> read_counted_body(HttpConnection& c, beast::flat_buffer& buf,
                                              http::request_parser<http::empty_body>& hp, std::string& body,
                                              std::uint64_t limit, const HttpServerOptions& o) {
  http::request_parser<http::string_body> bp(std::move(hp));
  bp.body_limit(limit);
  c.stream.expires_after(o.idle_timeout);
  auto [ec, n] = co_await http::async_read(c.stream, buf, bp, kTuple);
  (void)n;
  c.stream.expires_never();
  if (!ec) body = std::move(bp.get().body());
  co_return ec;
}

// Reads the body the head announced into `body`, at most the body limit: a
// counted one through Beast's parser, a chunked one through the decoder.
// The whole body has one deadline either way: a peer that trickles bytes
// cannot hold it open.
asio::awaitable<error_code> read_body(HttpConnection& c, beast::flat_buffer& buf,
                                      http::request_parser<http::empty_body>& hp, std::string& body,
                                      const HttpServerOptions& o) {
  if (hp.content_length()) co_return co_await read_counted_body(c, buf, hp, body, o.body_limit, o);
  constexpr std::size_t kReadPart = 64 * 1024;
  ChunkedBody decoder(body, o.body_limit, o.header_limit);
  error_code ec;
  c.stream.expires_after(o.idle_timeout);
  for (;;) {
    if (buf.size() > 0) {
      buf.consume(decoder.put(buffered(buf), ec));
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

// The application answered from the head. The body is never handed over. A
// small announced one is read and dropped to keep the connection; any other
// closes it. A client waiting for 100-continue will not send it at all.
asio::awaitable<Next> answer_early(HttpServerState& st, HttpConnection& c, beast::flat_buffer& buf,
                                   http::request_parser<http::empty_body>& hp, Exchange& x, Response early) {
  const auto& o = st.options;
  early = checked(std::move(early), x.context);
  const bool drain = x.has_body && x.length && *x.length <= kDrainLimit && !x.expects_continue;
  if (x.has_body && !drain) x.keep = false;
  if (st.stopping.load() || asks_close(early)) x.keep = false;
  if (!co_await send(c, frame_response(std::move(early), x.version, x.head_request, x.keep), o)) co_return Next::gone;
  if (!x.has_body) co_return x.keep ? Next::keep_alive : Next::close;
  if (!x.keep) co_return Next::linger;
  std::string dropped;
  const error_code ec = co_await read_counted_body(c, buf, hp, dropped, kDrainLimit, o);
  co_return ec ? Next::gone : Next::keep_alive;
}

// A WebSocket upgrade request (no body). One the application takes is
// handed over to its conversation; one it refuses is answered and closed.
// None: the application leaves it to be served as an ordinary request.
asio::awaitable<std::optional<Next>> hand_off_upgrade(HttpServerState& st, HttpConnection& c,
                                                      const http::request_parser<http::empty_body>& hp,
                                                      const Exchange& x) {
  const auto& o = st.options;
  std::optional<UpgradeAnswer> up;
  if (!guarded_call(x.context, [&] { up = st.handler->on_upgrade(x.req); })) {
    if (!co_await send(c, frame_response(bare(500), x.version, x.head_request, false), o)) co_return Next::gone;
    co_return Next::close;
  }
  if (!up) co_return std::nullopt;
  // Only where a conversation would start: dropping the answer lets go of
  // whatever the application set aside for it.
  if (!is_websocket_key(hp.get())) {
    up.reset();
    if (!co_await send(c, frame_response(bare(400), x.version, false, false), o)) co_return Next::gone;
    co_return Next::close;
  }
  if (up->refusal) {
    if (!co_await send(c, frame_response(checked(std::move(*up->refusal), x.context), x.version, false, false), o))
      co_return Next::gone;
    co_return Next::close;
  }
  // Clients wait for the switch before they send frames, so the buffer holds
  // nothing the conversation needs.
  co_await run_websocket(c.stream, c.shared_from_this(), hp.get(), std::move(up->session), o.websocket_idle_timeout,
                         [&](std::shared_ptr<UpgradedConnection> u) {
                           c.upgraded = u;
                           if (st.stopping.load()) u->stop();
                         });
  co_return Next::gone;
}

// The application's answer to a body it could not have; the rest of the
// body is unread, so the connection always closes after it.
Outgoing body_error(HttpServerState& st, const Exchange& x, bool too_long, std::string reason) {
  Response r;
  if (!guarded_call(x.context, [&] { r = st.handler->on_body_error(x.req, too_long, std::move(reason)); }))
    r = bare(500);
  return frame_response(checked(std::move(r), x.context), x.version, x.head_request, false);
}

// The application's answer to the whole request, sent.
asio::awaitable<Next> answer(HttpServerState& st, HttpConnection& c, Exchange& x) {
  Response res;
  bool failed = false;
  try {
    res = co_await st.handler->on_request(std::move(x.req));
  } catch (const boost::system::system_error& e) {
    if (c.forced) co_return Next::gone;
    report(x.context, e.what());
    failed = true;
  } catch (const std::exception& e) {
    report(x.context, e.what());
    failed = true;
  } catch (...) {
    report(x.context, "未知异常");
    failed = true;
  }
  if (failed) {
    res = bare(500);
    x.keep = false;
  } else {
    res = checked(std::move(res), x.context);
  }
  if (st.stopping.load() || asks_close(res)) x.keep = false;
  // HEAD, 204 and 304 send no body, whatever the handler attached.
  if (!co_await send(c, frame_response(std::move(res), x.version, x.head_request, x.keep), st.options))
    co_return Next::gone;
  co_return x.keep ? Next::keep_alive : Next::close;
}

// One request: head, the application's answer, the response.
asio::awaitable<Next> serve_one(HttpServerState& st, HttpConnection& c, beast::flat_buffer& buf) {
  const auto& o = st.options;
  http::request_parser<http::empty_body> hp;
  hp.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(o.header_limit, UINT32_MAX)));
  // The body limit is checked against Content-Length below and enforced by
  // the body parser; here it would fail the head itself.
  hp.body_limit(boost::none);
  if (const error_code hec = co_await read_head(c, buf, hp, o)) {
    if (is_transport_end(hec)) co_return Next::gone;
    const int status = hec == http::error::header_limit ? 431 : 400;
    if (!co_await send(c, frame_response(bare(status), 11, false, false), o)) co_return Next::gone;
    co_return Next::linger;
  }

  const auto& h = hp.get();
  const unsigned version = h.version() >= 11 ? 11 : 10;
  if (const auto refusal = head_refusal(h)) {
    if (!co_await send(c, frame_response(bare(refusal->status), version, false, false), o)) co_return Next::gone;
    co_return refusal->framing_unknown || !hp.is_done() ? Next::linger : Next::close;
  }
  Exchange x{make_request(h, request_peer(st, c)),
             {},
             version,
             h.method() == http::verb::head,
             h.keep_alive(),
             !hp.is_done(),
             hp.content_length(),
             version >= 11 && http::token_list{h[http::field::expect]}.exists("100-continue")};
  x.context = x.req.method + " " + std::string(x.req.path());

  std::optional<Response> early;
  if (!guarded_call(x.context, [&] { early = st.handler->on_head(x.req); })) {
    early = bare(500);
    x.keep = false;
  }
  if (early) co_return co_await answer_early(st, c, buf, hp, x, std::move(*early));

  if (!x.has_body && beast::websocket::is_upgrade(h)) {
    if (const auto next = co_await hand_off_upgrade(st, c, hp, x)) co_return *next;
  }

  if (x.length && *x.length > o.body_limit) {
    if (!co_await send(c, body_error(st, x, true, "length limit exceeded"), o)) co_return Next::gone;
    co_return Next::linger;
  }
  if (x.has_body) {
    if (x.expects_continue && !co_await send_continue(c, o)) co_return Next::gone;
    if (const error_code bec = co_await read_body(c, buf, hp, x.req.body, o)) {
      if (bec != http::error::body_limit && is_transport_end(bec)) co_return Next::gone;
      const bool too_long = bec == http::error::body_limit;
      auto res = body_error(st, x, too_long, too_long ? "length limit exceeded" : bec.message());
      if (!co_await send(c, std::move(res), o)) co_return Next::gone;
      co_return Next::linger;
    }
  }
  co_return co_await answer(st, c, x);
}

}  // namespace

void HttpConnection::close() {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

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
      read_minor_version_as_11(std::span<char>(static_cast<char*>(buf.data().data()), buf.size()));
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

}  // namespace bv::detail
