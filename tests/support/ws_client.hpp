// A WebSocket client for black-box tests: one connection to 127.0.0.1 with
// its own I/O thread, so every wait is bounded by a timeout and reading
// nothing for a while leaves the connection usable.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "json/json.hpp"
#include "net/http_types.hpp"

namespace bv::test {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

class WsClient {
 public:
  using Ms = std::chrono::milliseconds;
  using tcp = boost::asio::ip::tcp;

  // Connects and completes the handshake; `status()` tells how it went (101
  // when switched, else the refusal's status and `refusal_body()`).
  explicit WsClient(std::uint16_t port, std::string target = "/ws/glasses", HeaderList headers = {})
      : work_(boost::asio::make_work_guard(io_)), ws_(io_) {
    thread_ = std::thread([this] { io_.run(); });
    std::promise<void> ready;
    auto done = ready.get_future();
    boost::asio::post(io_, [&, target = std::move(target), headers = std::move(headers)] {
      beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
      beast::get_lowest_layer(ws_).async_connect(
          tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
          [&, port, target, headers](beast::error_code ec) {
            if (ec) {
              status_ = -1;
              ready.set_value();
              return;
            }
            ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
              for (const auto& [k, v] : headers) req.set(k, v);
            }));
            ws_.async_handshake(res_, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code hec) {
              beast::get_lowest_layer(ws_).expires_never();
              status_ = hec ? static_cast<int>(res_.result_int()) : 101;
              if (hec && status_ == 0) status_ = -1;
              if (!hec) read_next();
              ready.set_value();
            });
          });
    });
    if (done.wait_for(std::chrono::seconds(6)) != std::future_status::ready) status_ = -2;
  }

  ~WsClient() {
    boost::asio::post(io_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).close();
    });
    work_.reset();
    thread_.join();
  }

  int status() const { return status_; }
  const std::string& refusal_body() const { return res_.body(); }
  std::string refusal_header(std::string_view name) const { return std::string(res_[name]); }

  // False when the frame could not be written within the time.
  bool send_text(const std::string& text, Ms timeout = Ms(3000)) { return write(text, true, timeout); }
  bool send_binary(const std::string& data, Ms timeout = Ms(3000)) { return write(data, false, timeout); }

  // The next text frame as JSON; none on time-out or when the connection
  // ended.
  std::optional<json::Json> next(Ms timeout = Ms(5000)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !frames_.empty() || ended_; })) return std::nullopt;
    if (frames_.empty()) return std::nullopt;
    std::string text = std::move(frames_.front());
    frames_.pop_front();
    return json::parse(text, json::DupKeys::Keep).value;
  }

  // The next message of `type`, skipping others; none when it does not come.
  std::optional<json::Json> next_of(std::string_view type, Ms timeout = Ms(5000)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<Ms>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = next(left);
      if (!m) return std::nullopt;
      if ((*m)["type"] == type) return m;
    }
  }

  // True once the server ended the connection (within the time).
  bool ended(Ms timeout = Ms(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  // The code of the server's close frame, if it sent one.
  std::optional<std::uint16_t> close_code() {
    std::lock_guard lock(mu_);
    return close_code_;
  }

  // Sends a close frame and waits for the end.
  void close(Ms timeout = Ms(3000)) {
    std::promise<void> p;
    auto f = p.get_future();
    boost::asio::post(
        io_, [&] { ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { p.set_value(); }); });
    (void)f.wait_for(timeout);
  }

 private:
  void read_next() {
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        ended_ = true;
        if (ws_.reason().code != websocket::close_code::none) close_code_ = ws_.reason().code;
      } else if (ws_.got_text()) {
        frames_.push_back(beast::buffers_to_string(buf_.data()));
      } else {
        binary_frames_++;
      }
      buf_.consume(buf_.size());
      cv_.notify_all();
      if (!ec) read_next();
    });
  }

  bool write(const std::string& data, bool text, Ms timeout) {
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    auto copy = std::make_shared<std::string>(data);
    boost::asio::post(io_, [this, p, copy, text] {
      ws_.text(text);
      ws_.async_write(boost::asio::buffer(*copy), [p, copy](beast::error_code ec, std::size_t) { p->set_value(!ec); });
    });
    return f.wait_for(timeout) == std::future_status::ready && f.get();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type res_;
  beast::flat_buffer buf_;
  std::thread thread_;
  int status_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  std::size_t binary_frames_ = 0;
  bool ended_ = false;
  std::optional<std::uint16_t> close_code_;
};

}  // namespace bv::test
