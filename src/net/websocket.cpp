#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <exception>

#include "net/websocket_upgrade.hpp"

namespace bv::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kDefaultMessageLimit = 64 * 1024;

class BeastPeer final : public WebSocketPeer,
                        public UpgradedConnection,
                        public std::enable_shared_from_this<BeastPeer> {
 public:
  BeastPeer(beast::tcp_stream& stream, std::shared_ptr<void> owner) : owner_(std::move(owner)), ws_(stream) {}

  websocket::stream<beast::tcp_stream&>& ws() { return ws_; }

  asio::awaitable<WsFrame> receive() override {
    read_buf_.clear();
    auto [ec, n] = co_await ws_.async_read(read_buf_, kTuple);
    (void)n;
    if (ec) co_return WsFrame{};
    co_return WsFrame{ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                      beast::buffers_to_string(read_buf_.data())};
  }

  asio::awaitable<bool> send_text(std::shared_ptr<const std::string> text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(*text), kTuple);
    (void)n;
    co_return !ec;
  }

  asio::awaitable<void> close(std::uint16_t code) override {
    if (closing_) co_return;
    closing_ = true;
    auto [ec] = co_await ws_.async_close(websocket::close_reason(code), kTuple);
    (void)ec;
  }

  void abort() override {
    auto& tcp = beast::get_lowest_layer(ws_);
    beast::error_code ec;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    tcp.close();
  }

  void set_message_limit(std::size_t bytes) override { ws_.read_message_max(bytes); }

  void stop() override {
    if (closing_) return;
    asio::co_spawn(ws_.get_executor(), close_detached(shared_from_this(), kWsCloseGoingAway), asio::detached);
  }

 private:
  static asio::awaitable<void> close_detached(std::shared_ptr<BeastPeer> self, std::uint16_t code) {
    co_await self->close(code);
  }

  std::shared_ptr<void> owner_;
  websocket::stream<beast::tcp_stream&> ws_;
  beast::flat_buffer read_buf_;
  bool closing_ = false;
};

}  // namespace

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
