// The local server (real AppState, router and HTTP server) on a port, with a
// temporary data directory and a panel directory holding a 64 KiB file.
// Usage: bench_server PORT THREADS PANEL_DIR DATA_DIR
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <thread>
#include <vector>

#include "net/http_server.hpp"
#include "server/http/router.hpp"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int threads = std::atoi(argv[2]);
  boost::asio::io_context io(threads);
  auto acceptor = bv::bind_listener(io.get_executor(), "127.0.0.1", port);
  if (!acceptor) return 1;
  bv::ServerStartConfig c;
  c.panel_dir = argv[3];
  c.data_dir = argv[4];
  c.host_name = "bench";
  c.port = port;
  auto app = bv::build_app_state(c);
  if (!app) return 1;
  auto pool = std::make_shared<bv::BlockingPool>(4);
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  bv::HttpServerOptions options;
  options.file_reads = pool;
  for (int i = 1; i < threads; ++i) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    options.connection_executors.push_back(loops.back()->get_executor());
  }
  bv::HttpServer server(io.get_executor(), bv::build_router(*app, pool), options);
  server.start(std::move(*acceptor));
  std::vector<std::thread> pool_threads;
  for (auto& l : loops)
    pool_threads.emplace_back([&l] {
      auto guard = boost::asio::make_work_guard(*l);
      l->run();
    });
  io.run();
}
