// A minimal Beast coroutine server answering every request with one fixed
// body: the yardstick for the local server's own overhead. It links Boost
// alone, so its start time and memory are those of a bare server.
// Usage: bench_hello PORT [THREADS [BODY_FILE]]   (THREADS defaults to 1;
// BODY_FILE, when given, is served as application/json instead of a short
// JSON object)
#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

static std::string g_body = R"({"hello":true})";

static asio::awaitable<void> session(asio::ip::tcp::socket sock) {
  sock.set_option(asio::ip::tcp::no_delay(true));
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  try {
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(stream, buf, req, asio::use_awaitable);
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = g_body;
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
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  if (argc > 3) {
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[3]);
      return 1;
    }
    g_body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  asio::io_context io(threads);
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), port});
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, listen(acc), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
