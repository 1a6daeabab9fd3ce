// A minimal Beast server answering "hello" on every request: the yardstick
// for the local server's own overhead. Usage: bench_hello PORT THREADS
#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <cstdlib>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

static asio::awaitable<void> session(asio::ip::tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  try {
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(stream, buf, req, asio::use_awaitable);
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"hello":true})";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!req.keep_alive()) break;
    }
  } catch (...) {
  }
}

static asio::awaitable<void> listen(asio::ip::tcp::acceptor& acc) {
  for (;;) {
    auto sock = co_await acc.async_accept(asio::make_strand(acc.get_executor()), asio::use_awaitable);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, session(std::move(sock)), asio::detached);
  }
}

int main(int argc, char** argv) {
  const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 28500;
  const int threads = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());
  asio::io_context io(threads);
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), port});
  asio::co_spawn(io, listen(acc), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
}
