// A blocking HTTP/1.1 call to a server on 127.0.0.1, with the target sent
// exactly as given.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string>
#include <utility>
#include <vector>

#include "net/http_types.hpp"

namespace bv::test {

// Reads one response from `stream` (a HEAD's without its body).
inline Response read_response(boost::beast::tcp_stream& stream, bool head = false) {
  namespace http = boost::beast::http;
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Sets the limit to 64 MiB in place of the parser's smaller default; a longer body makes the
  // read throw.
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD reply may give a Content-Length with no body after it. Without the skip the read would
  // wait for bytes that do not come.
  parser.skip(head);
  http::read(stream, buf, parser);
  auto res = parser.release();
  Response out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

inline Response http_call(std::uint16_t port, const std::string& method, const std::string& target,
                          const HeaderList& headers = {}, const std::string& body = {}) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // set replaces a field of the same name, so a caller can override Host, and of a name given
  // twice the last value stays.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Adds the Content-Length. An empty POST thus sends a length of 0, while a GET without a body
  // sends none.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") req.prepare_payload();
  http::write(stream, req);
  Response out = read_response(stream, method == "HEAD");
  // Takes the shutdown error and drops it, since the peer may already have closed the connection.
  beast::error_code ec;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  return out;
}

}  // namespace bv::test
