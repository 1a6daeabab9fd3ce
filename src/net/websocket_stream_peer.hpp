// One Beast WebSocket stream seen as a WebSocketPeer: the frame operations
// that server connections and outbound client connections share. For the
// files that own such a stream only; the rest of the program sees the
// interface without Beast types.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "net/websocket.hpp"

namespace bv::detail {

// `Interface` is WebSocketPeer or an interface derived from it.
template <class Stream, class Interface = WebSocketPeer>
class BeastWebSocketPeer : public Interface {
 public:
  template <class... Args>
  explicit BeastWebSocketPeer(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  boost::beast::websocket::stream<Stream>& ws() { return ws_; }

  boost::asio::awaitable<WsFrame> receive() override {
    read_buf_.clear();
    auto [ec, n] = co_await ws_.async_read(read_buf_, as_tuple());
    (void)n;
    if (ec) co_return WsFrame{};
    co_return WsFrame{ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                      boost::beast::buffers_to_string(read_buf_.data())};
  }

  boost::asio::awaitable<bool> send_text(std::shared_ptr<const std::string> text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(*text), as_tuple());
    (void)n;
    co_return !ec;
  }

  boost::asio::awaitable<void> close(std::uint16_t code) override {
    if (closing_) co_return;
    closing_ = true;
    auto [ec] = co_await ws_.async_close(boost::beast::websocket::close_reason(code), as_tuple());
    (void)ec;
  }

  void abort() override {
    auto& tcp = boost::beast::get_lowest_layer(ws_);
    boost::beast::error_code ec;
    tcp.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    tcp.close();
  }

  void set_message_limit(std::size_t bytes) override { ws_.read_message_max(bytes); }

 protected:
  static constexpr auto as_tuple() { return boost::asio::as_tuple(boost::asio::use_awaitable); }
  bool closing() const { return closing_; }

 private:
  boost::beast::websocket::stream<Stream> ws_;
  boost::beast::flat_buffer read_buf_;
  bool closing_ = false;
};

}  // namespace bv::detail
