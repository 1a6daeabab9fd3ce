#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <string_view>

#include "net/websocket_stream_peer.hpp"
#include "net/websocket_upgrade.hpp"
#include "runtime/text.hpp"

namespace bv::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kDefaultMessageLimit = 64 * 1024;
// Beast names itself and its version in every handshake answer unless the
// answer names a server already.
constexpr std::string_view kServerName = "Brimvale";

bool is_base64_letter(char c) { return is_ascii_alnum(c) || c == '+' || c == '/'; }

// Keeps the connection that owns the TCP stream alive; a base of the peer so
// that it goes after the WebSocket stream on top of it.
struct StreamOwner {
  std::shared_ptr<void> owner;
};

class BeastPeer final : private StreamOwner,
                        public BeastWebSocketPeer<beast::tcp_stream&>,
                        public UpgradedConnection,
                        public std::enable_shared_from_this<BeastPeer> {
 public:
  BeastPeer(beast::tcp_stream& stream, std::shared_ptr<void> owner)
      : StreamOwner{std::move(owner)}, BeastWebSocketPeer(stream) {}

  void stop() override {
    if (closing()) return;
    asio::co_spawn(ws().get_executor(), close_detached(shared_from_this(), kWsCloseGoingAway), asio::detached);
  }

 private:
  static asio::awaitable<void> close_detached(std::shared_ptr<BeastPeer> self, std::uint16_t code) {
    co_await self->close(code);
  }
};

}  // namespace

bool is_websocket_key(const beast::http::request_header<>& request) {
  if (request.count(beast::http::field::sec_websocket_key) != 1) return false;
  const std::string_view key = request[beast::http::field::sec_websocket_key];
  // 16 bytes are 22 letters and "==". The last letter carries 2 bits of the
  // key and 4 zero bits, so only A, Q, g and w can stand there.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  if (!std::all_of(key.begin(), key.begin() + 22, is_base64_letter)) return false;
  return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

asio::awaitable<void> run_websocket(beast::tcp_stream& stream, std::shared_ptr<void> owner,
                                    beast::http::request<beast::http::empty_body> request, WebSocketHandler handler,
                                    std::chrono::seconds idle_timeout,
                                    std::function<void(std::shared_ptr<UpgradedConnection>)> opened) {
  auto peer = std::make_shared<BeastPeer>(stream, std::move(owner));
  auto& ws = peer->ws();
  // The WebSocket layer keeps its own time: a bounded handshake and close,
  // and pings on a quiet connection so that a dead peer goes away.
  stream.expires_never();
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = idle_timeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  // Beast's own default (16 MiB) would let any peer make the server buffer
  // that much per connection.
  ws.read_message_max(kDefaultMessageLimit);
  // Every message goes out as one frame.
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(beast::http::field::server, kServerName); }));
  auto [ec] = co_await ws.async_accept(request, kTuple);
  if (ec) {
    peer->abort();
    co_return;
  }
  opened(peer);
  try {
    co_await handler(peer);
  } catch (const std::exception&) {
    // The session ended by cancellation (a forced shutdown): nothing to tell.
  }
  peer->abort();
}

}  // namespace bv::detail
