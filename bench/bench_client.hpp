// What the load tools share: a blocking keep-alive HTTP client on
// 127.0.0.1 and a percentile of a sample.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port) : port_(port), sock_(io_) {
    namespace asio = boost::asio;
    sock_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    sock_.set_option(asio::ip::tcp::no_delay(true));
  }

  // The status, with the body in `body`; none when the connection failed.
  std::optional<int> call(boost::beast::http::verb verb, const std::string& target, const std::string& payload,
                          std::string& body) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    if (!payload.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = payload;
    }
    req.prepare_payload();
    boost::beast::error_code ec;
    http::write(sock_, req, ec);
    if (ec) return std::nullopt;
    http::response<http::string_body> res;
    http::read(sock_, buf_, res, ec);
    if (ec) return std::nullopt;
    body = std::move(res.body());
    return res.result_int();
  }

 private:
  std::uint16_t port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

// The p-th quantile (0..1) of `v`, nearest rank; 0 for no sample.
inline double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace bench
