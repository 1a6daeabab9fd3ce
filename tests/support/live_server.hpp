// The real router behind the real HTTP server on an ephemeral port, with a
// temporary data directory and panel folder, for black-box tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.hpp"
#include "relay/hooks.hpp"
#include "relay/link.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/router/router.hpp"
#include "server/state/app_state.hpp"
#include "support/http_call.hpp"
#include "support/temp_dir.hpp"

namespace bv::test {

class FakeShell final : public DesktopShell {
 public:
  bool login = false;
  std::vector<std::string> calls;
  Result<bool> autostart_enabled() override { return login; }
  Status set_autostart(bool on) override {
    calls.push_back(on ? "autostart:on" : "autostart:off");
    login = on;
    return ok_status();
  }
  void apply_theme(const std::string& t) override { calls.push_back("theme:" + t); }
  bool focus_panel(const std::optional<std::string>& route) override {
    calls.push_back("focus:" + route.value_or("-"));
    return true;
  }
  // Installs as the real shell does, and records the restart instead of
  // making it.
  bool restart_with_staged_update(const std::function<Status()>& install) override {
    if (Status s = install(); !s) {
      calls.push_back("restart-failed:" + s.error().chain());
      return false;
    }
    calls.push_back("restart");
    return true;
  }
};

class Server {
 public:
  // `configure` may change the start configuration before the state is built.
  using Configure = std::function<void(ServerStartConfig&)>;

  // `clock` must outlive the server.
  explicit Server(std::shared_ptr<DesktopShell> shell = nullptr, bool with_panel = true, Configure configure = {},
                  const Clock& clock = SystemClock::instance()) {
    std::filesystem::create_directories(dir / "panel" / "assets");
    if (with_panel) {
      write_file(dir / "panel" / "index.html", "<!doctype html><title>panel</title>");
      write_file(dir / "panel" / "assets" / "app.js", std::string(65536, 'x'));
    } else {
      std::filesystem::remove_all(dir / "panel");
    }
    auto acceptor = bind_listener(io.get_executor(), "127.0.0.1", 0);
    port_ = acceptor->local_endpoint().port();
    ServerStartConfig c;
    c.data_dir = dir / "data";
    c.panel_dir = dir / "panel";
    c.host_name = "desk";
    c.port = port_;
    c.shell = std::move(shell);
    c.relay = relay_hooks();
    // Widget fetches stay off unless a test points them at a fake.
    c.widgets.network_fetch_enabled = false;
    if (configure) configure(c);
    app = build_app_state(c, clock).value();
    HttpServerOptions options;
    options.file_reads = pool;
    server = std::make_unique<HttpServer>(io.get_executor(), build_router(app, pool), options);
    server->start(std::move(*acceptor));
    // Links of stored bindings start as at a real start. The relay address
    // is none unless `configure` sets one: nothing here leaves loopback.
    start_relay_links(app, io.get_executor(), pool);
    for (int k = 0; k < 4; ++k) threads.emplace_back([this] { io.run(); });
  }
  ~Server() {
    shutdown();
    server.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  Response call(const std::string& method, const std::string& target, const HeaderList& headers = {},
                const std::string& body = {}) {
    return http_call(port_, method, target, headers, body);
  }
  Response put_json(const std::string& target, const std::string& body, HeaderList extra = {}) {
    extra.emplace_back("content-type", "application/json");
    return call("PUT", target, extra, body);
  }
  Response post_json(const std::string& target, const std::string& body, HeaderList extra = {}) {
    extra.emplace_back("content-type", "application/json");
    return call("POST", target, extra, body);
  }
  // The orderly end: WebSocket sessions are sent a close frame and end, so
  // nothing is left waiting when the loop stops. Bounded by the grace time.
  void shutdown() {
    if (!server || stopped_) return;
    stopped_ = true;
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::co_spawn(
        io,
        [this]() -> boost::asio::awaitable<void> {
          co_await stop_relay_links(*app);
          co_await server->shutdown();
        },
        [&](std::exception_ptr) { done.set_value(); });
    (void)finished.wait_for(std::chrono::seconds(5));
  }
  void peer(const char* ip) { server->override_peer_for_tests(PeerAddress{ip, 40000}); }
  std::uint16_t port() const { return port_; }

  TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
  std::shared_ptr<AppState> app;
  std::unique_ptr<HttpServer> server;
  std::vector<std::thread> threads;

 private:
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace bv::test
