#include "relay/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include "net/websocket_stream_peer.hpp"
#include "runtime/text.hpp"

namespace bv {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using ConnectResult = Result<std::shared_ptr<RelayPeer>, RelayConnectError>;

RelayConnectError failure(RelayConnectError::Kind kind, std::string detail, int status = 0) {
  return RelayConnectError{kind, status, std::move(detail)};
}

RelayConnectError io_failure(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return failure(RelayConnectError::Kind::Timeout, "connection attempt timed out");
  return failure(RelayConnectError::Kind::Io, ec.message());
}

bool is_loopback_name(std::string_view host) {
  return host == "127.0.0.1" || equal_ignoring_ascii_case(host, "localhost");
}

// A base of the peer, so that the TLS context outlives the stream made on it.
struct TlsContextHold {
  std::shared_ptr<ssl::context> ctx;
};

template <class Next>
class BeastRelayPeer final : private TlsContextHold, public detail::BeastWebSocketPeer<Next, RelayPeer> {
 public:
  template <class... Args>
  explicit BeastRelayPeer(std::shared_ptr<ssl::context> ctx, Args&&... args)
      : TlsContextHold{std::move(ctx)}, detail::BeastWebSocketPeer<Next, RelayPeer>(std::forward<Args>(args)...) {}

  asio::awaitable<bool> send_ping() override {
    auto [ec] = co_await this->ws().async_ping({}, kTuple);
    co_return !ec;
  }
};

// Exactly Host, Connection, Upgrade, Sec-WebSocket-Version and
// Sec-WebSocket-Key, in this order; nothing else (no User-Agent).
void set_request_headers(websocket::request_type& req) {
  const std::string host(req[beast::http::field::host]);
  const std::string key(req[beast::http::field::sec_websocket_key]);
  req.clear();
  req.insert(beast::http::field::host, host);
  req.insert(beast::http::field::connection, "Upgrade");
  req.insert(beast::http::field::upgrade, "websocket");
  req.insert(beast::http::field::sec_websocket_version, "13");
  req.insert(beast::http::field::sec_websocket_key, key);
}

template <class Next>
asio::awaitable<ConnectResult> upgrade(std::shared_ptr<BeastRelayPeer<Next>> peer, std::string host_header,
                                       std::string target, std::chrono::steady_clock::time_point deadline) {
  auto& ws = peer->ws();
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout t{};
  const auto left = deadline - std::chrono::steady_clock::now();
  t.handshake_timeout = left > std::chrono::steady_clock::duration::zero()
                            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(left)
                            : std::chrono::steady_clock::duration(1);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator(set_request_headers));
  ws.auto_fragment(false);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, host_header, target, kTuple);
  if (ec) {
    if (ec == websocket::error::upgrade_declined && res.result_int() != 101)
      co_return failure(RelayConnectError::Kind::HttpStatus, "", static_cast<int>(res.result_int()));
    if (ec.category() == beast::websocket::make_error_code(websocket::error::closed).category())
      co_return failure(RelayConnectError::Kind::Protocol, ec.message());
    co_return io_failure(ec);
  }
  if (res.find(beast::http::field::sec_websocket_protocol) != res.end()) {
    peer->abort();
    co_return failure(RelayConnectError::Kind::Protocol, "unexpected subprotocol");
  }
  // Open: the session keeps its own time from here on.
  t.handshake_timeout = std::chrono::seconds(5);
  ws.set_option(t);
  co_return std::shared_ptr<RelayPeer>(std::move(peer));
}

}  // namespace

std::string RelayConnectError::describe() const {
  switch (kind) {
    case Kind::Url: return "URL error: " + detail;
    case Kind::Tls: return "TLS error: " + detail;
    case Kind::HttpStatus: return "HTTP status " + std::to_string(status);
    case Kind::Protocol: return "WebSocket protocol error: " + detail;
    case Kind::Timeout: return "I/O error: " + detail;
    case Kind::Io: break;
  }
  return "I/O error: " + detail;
}

asio::awaitable<ConnectResult> connect_relay_room(std::string room_url, std::chrono::milliseconds deadline_in) {
  using K = RelayConnectError::Kind;
  const auto deadline = std::chrono::steady_clock::now() + deadline_in;
  auto parsed = boost::urls::parse_uri(room_url);
  if (!parsed) co_return failure(K::Url, "invalid address");
  const boost::urls::url_view u = *parsed;
  const std::string scheme = u.scheme();
  bool tls = false;
  if (u.scheme_id() == boost::urls::scheme::wss) tls = true;
  else if (u.scheme_id() != boost::urls::scheme::ws) co_return failure(K::Url, "unsupported scheme " + scheme);
  if (!u.has_authority() || u.encoded_host().empty()) co_return failure(K::Url, "no host");
  std::string host = u.host();
  // An IPv6 literal without its brackets.
  if (u.host_type() == boost::urls::host_type::ipv6) host = u.host_address();
  if (!tls && !is_loopback_name(host)) co_return failure(K::Url, "plain ws is only allowed to this machine");
  std::string port = u.has_port() ? std::string(u.port()) : std::string(tls ? "443" : "80");
  std::string host_header = std::string(u.encoded_host_and_port());
  std::string target = std::string(u.encoded_target());
  if (target.empty() || target[0] != '/') target = "/" + target;

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec) co_return failure(K::Io, rec.message());
  if (endpoints.empty()) co_return failure(K::Io, "no address for the host");

  if (!tls) {
    auto peer = std::make_shared<BeastRelayPeer<beast::tcp_stream>>(nullptr, ex);
    auto& stream = beast::get_lowest_layer(peer->ws());
    stream.expires_at(deadline);
    auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
    (void)ep;
    if (cec) co_return io_failure(cec);
    co_return co_await upgrade(std::move(peer), std::move(host_header), std::move(target), deadline);
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  auto peer = std::make_shared<BeastRelayPeer<Tls>>(ctx, ex, *ctx);
  Tls& tls_stream = peer->ws().next_layer();
  auto& stream = beast::get_lowest_layer(peer->ws());
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
  (void)ep;
  if (cec) co_return io_failure(cec);
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), host.c_str()))
    co_return failure(K::Tls, "server name not accepted");
  tls_stream.set_verify_callback(ssl::host_name_verification(host));
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) {
    if (hec == beast::error::timeout) co_return io_failure(hec);
    co_return failure(K::Tls, hec.message());
  }
  co_return co_await upgrade(std::move(peer), std::move(host_header), std::move(target), deadline);
}

}  // namespace bv
