#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace bv;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

// An io_context running on its own threads for the length of a test.
class Loop {
 public:
  explicit Loop(int threads = 1) : guard_(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Echoes the request; a few targets behave specially.
class EchoHandler : public HttpHandler {
 public:
  std::optional<Response> on_head(const Request& head) override {
    if (head.path() == "/early") return text_response(403, "early");
    return std::nullopt;
  }

  asio::awaitable<Response> on_request(Request r) override {
    const auto path = r.path();
    if (path == "/throw") throw std::runtime_error("boom");
    if (path == "/slow" || path == "/hang") {
      slow_started.fetch_add(1);
      asio::steady_timer t(co_await asio::this_coro::executor, path == "/slow" ? 100ms : 1h);
      co_await t.async_wait(asio::use_awaitable);
      co_return text_response(200, "slow done");
    }
    std::string out = r.method + "\n" + r.target + "\n";
    out += r.peer ? r.peer->ip + ":" + std::to_string(r.peer->port) : std::string("-");
    out += "\n";
    for (const auto& [name, value] : r.headers)
      if (name.rfind("X-", 0) == 0) out += name + "=" + value + "\n";
    out += r.body;
    Response res = text_response(200, std::move(out));
    res.add_header("X-Echo", "1");
    co_return res;
  }

  Response on_body_error(const Request&, bool too_long, std::string reason) override {
    std::lock_guard lock(mutex);
    body_errors.emplace_back(too_long, reason);
    return text_response(413, reason);
  }

  std::atomic<int> slow_started{0};
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> body_errors;
};

struct Reply {
  int status = 0;
  unsigned version = 0;
  HeaderList headers;
  std::string body;

  std::string header(std::string_view name) const { return std::string(find_header(headers, name)); }
  bool has(std::string_view name) const { return has_header(headers, name); }
};

// A blocking loopback client with time-outs on every wait, so a failing
// server fails the test instead of hanging it.
class Client {
 public:
  // `from`: the loopback address to connect from (127.0.0.1 when none).
  explicit Client(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  std::uint16_t local_port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response; nullopt on time-out, close before a whole response, or
  // bytes that are no response.
  std::optional<Reply> read(bool head_request = false, std::chrono::milliseconds timeout = 5000ms) {
    http::response_parser<http::string_body> p;
    p.eager(true);
    p.body_limit(boost::none);
    if (head_request) p.skip(true);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!pending_.empty() && !p.is_done()) {
        boost::system::error_code ec;
        const std::size_t n = p.put(asio::buffer(pending_), ec);
        pending_.erase(0, n);
        if (ec == http::error::need_more) break;
        if (ec) return std::nullopt;
        if (n == 0) break;
      }
      if (p.is_done()) break;
      if (fill(deadline) != Got::data) return std::nullopt;
    }
    Reply r;
    const auto& m = p.get();
    r.status = static_cast<int>(m.result_int());
    r.version = m.version();
    for (const auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = m.body();
    return r;
  }

  // True when the server ends the connection within the time-out; any bytes
  // that arrive first are kept.
  bool closed_by_server(std::chrono::milliseconds timeout = 2000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      switch (fill(deadline)) {
        case Got::data: continue;
        case Got::closed: return true;
        case Got::timeout: return false;
      }
    }
  }

  const std::string& pending() const { return pending_; }

 private:
  enum class Got { data, closed, timeout };

  Got fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Got::timeout;
      pollfd pfd{fd_, POLLIN, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Got::timeout;
      char buf[16 * 1024];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Got::closed;
      pending_.append(buf, static_cast<std::size_t>(n));
      return Got::data;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string chunked_post(std::string_view target, const std::vector<std::size_t>& chunks) {
  std::string out =
      "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  char hex[32];
  for (std::size_t n : chunks) {
    std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    out += hex + std::string(n, 'c') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A started server on 127.0.0.1 with an ephemeral port.
struct Served {
  explicit Served(HttpServerOptions options = {}, int threads = 1) : loop(threads) {
    handler = std::make_shared<EchoHandler>();
    server = std::make_unique<HttpServer>(loop.io.get_executor(), handler, options);
    auto listener = bind_listener(loop.io.get_executor(), "127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error().chain());
    server->start(std::move(listener.value()));
  }

  bool shut_down(std::chrono::milliseconds timeout = 3000ms) {
    auto done = asio::co_spawn(loop.io, server->shutdown(), asio::use_future);
    if (done.wait_for(timeout) != std::future_status::ready) return false;
    done.get();
    return true;
  }

  Loop loop;
  std::shared_ptr<EchoHandler> handler;
  std::unique_ptr<HttpServer> server;
};

}  // namespace

TEST(HttpServer, EchoesMethodTargetPeerHeadersAndBody) {
  Served s;
  ASSERT_NE(s.server->port(), 0);
  Client c(s.server->port());
  ASSERT_TRUE(c.connected());
  const std::string peer = "127.0.0.1:" + std::to_string(c.local_port());

  ASSERT_TRUE(
      c.send("PATCH /a%20b/%2F?x=1&y=%41 HTTP/1.1\r\nHost: h\r\nX-One: 1\r\nX-Two: 2\r\nX-One: 3\r\n"
             "Content-Length: 5\r\n\r\nhello"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Repeated fields keep their order (Beast groups them after the first of
  // that name; the order of different names carries no meaning in HTTP).
  EXPECT_EQ(r->body, "PATCH\n/a%20b/%2F?x=1&y=%41\n" + peer + "\nX-One=1\nX-One=3\nX-Two=2\nhello");
  EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_EQ(r->header("X-Echo"), "1");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r->has("Server"));

  // A method Beast does not know still arrives as sent.
  ASSERT_TRUE(c.send("BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.substr(0, 10), "BREW\n/pot\n");
}

TEST(HttpServer, KeepsTheConnectionAliveAcrossRequests) {
  Served s;
  Client c(s.server->port());
  ASSERT_TRUE(c.send(get("/one")));
  auto first = c.read();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has("Connection"));
  ASSERT_TRUE(c.send(get("/two")));
  auto second = c.read();
  ASSERT_TRUE(second);
  EXPECT_NE(second->body.find("/two"), std::string::npos);

  // Pipelined requests are answered in order.
  ASSERT_TRUE(c.send(get("/three") + get("/four")));
  auto third = c.read();
  auto fourth = c.read();
  ASSERT_TRUE(third && fourth);
  EXPECT_NE(third->body.find("/three"), std::string::npos);
  EXPECT_NE(fourth->body.find("/four"), std::string::npos);
  EXPECT_FALSE(c.closed_by_server(50ms));
}

TEST(HttpServer, HonoursConnectionClose) {
  Served s;
  Client c(s.server->port());
  ASSERT_TRUE(c.send(get("/", "Connection: close\r\n")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
}

TEST(HttpServer, Http10ClosesUnlessKeepAliveIsAsked) {
  Served s;
  {
    Client c(s.server->port());
    ASSERT_TRUE(c.send("GET /old HTTP/1.0\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->version, 10u);
    EXPECT_TRUE(c.closed_by_server());
  }
  Client c(s.server->port());
  ASSERT_TRUE(c.send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  ASSERT_TRUE(c.send("GET /again HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_TRUE(c.read());
}

TEST(HttpServer, AcceptsABodyOfExactlyTheLimit) {
  HttpServerOptions o;
  o.body_limit = 1024;
  Served s(o);
  Client c(s.server->port());
  ASSERT_TRUE(c.send(post("/p", std::string(1024, 'b'))));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(std::string(1024, 'b')), std::string::npos);

  ASSERT_TRUE(c.send(chunked_post("/p", {512, 512})));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(std::string(1024, 'c')), std::string::npos);
  EXPECT_TRUE(s.handler->body_errors.empty());
}

TEST(HttpServer, RefusesABodyOneByteOverTheLimit) {
  HttpServerOptions o;
  o.body_limit = 1024;
  Served s(o);
  {
    Client c(s.server->port());
    ASSERT_TRUE(c.send(post("/p", std::string(1025, 'b'))));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "length limit exceeded");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    Client c(s.server->port());
    ASSERT_TRUE(c.send(chunked_post("/p", {600, 425})));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(c.closed_by_server());
  }
  std::lock_guard lock(s.handler->mutex);
  ASSERT_EQ(s.handler->body_errors.size(), 2u);
  for (const auto& [too_long, reason] : s.handler->body_errors) {
    EXPECT_TRUE(too_long);
    EXPECT_EQ(reason, "length limit exceeded");
  }
}

TEST(HttpServer, ReportsABrokenChunkedBody) {
  Served s;
  Client c(s.server->port());
  ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  std::lock_guard lock(s.handler->mutex);
  ASSERT_EQ(s.handler->body_errors.size(), 1u);
  EXPECT_FALSE(s.handler->body_errors[0].first);
  EXPECT_FALSE(s.handler->body_errors[0].second.empty());
}

TEST(HttpServer, SendsContinueBeforeReadingAnExpectedBody) {
  Served s;
  Client c(s.server->port());
  ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("data"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("data"), std::string::npos);
}

TEST(HttpServer, AnEarlyAnswerDoesNotWaitForTheBody) {
  Served s;
  Client c(s.server->port());
  ASSERT_TRUE(c.send("PUT /early HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n"));
  auto r = c.read(false, 2000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "early");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
}

TEST(HttpServer, AnEarlyAnswerWithASmallBodyKeepsTheConnection) {
  Served s;
  Client c(s.server->port());
  ASSERT_TRUE(c.send(post("/early", "small") + get("/next")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_FALSE(r->has("Connection"));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body.substr(0, 10), "GET\n/next\n");
}

TEST(HttpServer, HeadSendsTheLengthButNoBody) {
  Served s;
  Client c(s.server->port());
  ASSERT_TRUE(c.send(get("/same")));
  auto g = c.read();
  ASSERT_TRUE(g);
  ASSERT_TRUE(c.send("HEAD /same HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto h = c.read(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  // The echo differs only in the method name: "HEAD" is one byte longer.
  EXPECT_EQ(h->header("Content-Length"), std::to_string(g->body.size() + 1));
  EXPECT_TRUE(h->body.empty());
  // Any stray body byte would break the next response on this connection.
  EXPECT_FALSE(c.closed_by_server(50ms));
  EXPECT_TRUE(c.pending().empty());
  ASSERT_TRUE(c.send(get("/after")));
  auto after = c.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body.substr(0, 11), "GET\n/after\n");
}

TEST(HttpServer, AnswersAMalformedHeadWith400AndCloses) {
  Served s;
  for (const char* bad : {"NOT HTTP AT ALL\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                          "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
    Client c(s.server->port());
    ASSERT_TRUE(c.send(bad));
    auto r = c.read();
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_TRUE(r->body.empty());
    EXPECT_TRUE(c.closed_by_server()) << bad;
  }
}

TEST(HttpServer, AnHttp11RequestWithoutHostGets400) {
  Served s;
  {
    Client c(s.server->port());
    ASSERT_TRUE(c.send("GET /p HTTP/1.1\r\nX-A: 1\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closed_by_server());
  }
  // HTTP/1.0 has no Host rule.
  Client old(s.server->port());
  ASSERT_TRUE(old.send("GET /p HTTP/1.0\r\n\r\n"));
  auto r = old.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Holds a connection open once one request on it was answered (so the
// server has counted it).
bool served(Client& c) {
  if (!c.connected() || !c.send(get("/p"))) return false;
  auto r = c.read();
  return r && r->status == 200;
}

TEST(HttpServer, CapsConnectionsOfOtherMachinesButNotLoopback) {
  HttpServerOptions o;
  o.remote_connections_per_address = 2;
  o.remote_connections_total = 3;
  // Clients bound to these loopback addresses stand for two LAN peers.
  o.remote_addresses_for_tests = {"127.0.0.2", "127.0.0.3"};
  Served s(o);
  const auto port = s.server->port();

  auto a1 = std::make_unique<Client>(port, "127.0.0.2");
  Client a2(port, "127.0.0.2");
  ASSERT_TRUE(served(*a1));
  ASSERT_TRUE(served(a2));
  // A third from the same address is closed unanswered.
  Client a3(port, "127.0.0.2");
  EXPECT_FALSE(served(a3));
  EXPECT_TRUE(a3.pending().empty());

  // Another address gets what is left of the total, then no more.
  Client b1(port, "127.0.0.3");
  ASSERT_TRUE(served(b1));
  Client b2(port, "127.0.0.3");
  EXPECT_FALSE(served(b2));

  // Loopback is never counted.
  std::vector<std::unique_ptr<Client>> local;
  for (int k = 0; k < 8; ++k) {
    local.push_back(std::make_unique<Client>(port));
    EXPECT_TRUE(served(*local.back())) << k;
  }

  // A connection that ends gives its place back.
  a1.reset();
  bool again = false;
  for (int attempt = 0; attempt < 200 && !again; ++attempt) {
    Client b3(port, "127.0.0.3");
    again = served(b3);
    if (!again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again);
}

// Upgrades every WebSocket request to a conversation that only listens.
class ListeningHandler : public EchoHandler {
 public:
  std::optional<UpgradeAnswer> on_upgrade(const Request&) override {
    UpgradeAnswer a;
    a.session = [](std::shared_ptr<WebSocketPeer> peer) -> asio::awaitable<void> {
      while ((co_await peer->receive()).kind != WsFrame::Kind::End) {
      }
    };
    return a;
  }
};

TEST(HttpServer, AWebSocketPeerThatNeverAnswersIsPingedThenDropped) {
  Loop loop;
  HttpServerOptions o;
  o.websocket_idle_timeout = std::chrono::seconds(1);
  HttpServer server(loop.io.get_executor(), std::make_shared<ListeningHandler>(), o);
  auto listener = bind_listener(loop.io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener);
  server.start(std::move(listener.value()));
  Client c(server.port());
  ASSERT_TRUE(
      c.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  // This peer reads but never answers: a ping comes, then the end.
  EXPECT_TRUE(c.closed_by_server(5000ms));
  const std::string& got = c.pending();
  const std::size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u);
  ASSERT_GT(got.size(), head_end + 4);
  EXPECT_EQ(static_cast<unsigned char>(got[head_end + 4]), 0x89u) << "a ping frame first";
  auto done = asio::co_spawn(loop.io, server.shutdown(), asio::use_future);
  EXPECT_EQ(done.wait_for(3s), std::future_status::ready);
}

TEST(HttpServer, AnswersAnOversizedHeadWith431) {
  HttpServerOptions o;
  o.header_limit = 1024;
  Served s(o);
  Client c(s.server->port());
  ASSERT_TRUE(c.send(get("/", "X-Big: " + std::string(2000, 'h') + "\r\n")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(c.closed_by_server());
}

TEST(HttpServer, AnExceptionAnswers500AndTheServerGoesOn) {
  Served s;
  testing::internal::CaptureStderr();
  {
    Client c(s.server->port());
    ASSERT_TRUE(c.send(get("/throw?secret=1")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(r->header("Content-Length"), "0");
    EXPECT_TRUE(c.closed_by_server());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("GET /throw"), std::string::npos) << err;
  EXPECT_NE(err.find("boom"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;

  Client other(s.server->port());
  ASSERT_TRUE(other.send(get("/fine")));
  auto r = other.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HttpServer, OverriddenPeerReplacesTheSocketPeer) {
  Served s;
  s.server->override_peer_for_tests(PeerAddress{"::ffff:10.1.2.3", 4242});
  Client c(s.server->port());
  ASSERT_TRUE(c.send(get("/p")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\n::ffff:10.1.2.3:4242\n"), std::string::npos) << r->body;

  s.server->override_peer_for_tests(std::nullopt);
  ASSERT_TRUE(c.send(get("/p")));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\n127.0.0.1:" + std::to_string(c.local_port()) + "\n"), std::string::npos) << r->body;
}

TEST(HttpServer, PeerTextKeepsTheAddressFamily) {
  using asio::ip::make_address;
  using asio::ip::tcp;
  EXPECT_EQ(peer_from_endpoint(tcp::endpoint(make_address("::1"), 5)).ip, "::1");
  EXPECT_EQ(peer_from_endpoint(tcp::endpoint(make_address("::ffff:127.0.0.1"), 5)).ip, "::ffff:127.0.0.1");
  const auto v4 = peer_from_endpoint(tcp::endpoint(make_address("127.0.0.1"), 8080));
  EXPECT_EQ(v4.ip, "127.0.0.1");
  EXPECT_EQ(v4.port, 8080);
}

TEST(HttpServer, BindReportsAPortInUse) {
  asio::io_context io;
  auto first = bind_listener(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(first);
  // Programs started later (the web engine's helpers, a browser) must not hold the port.
  EXPECT_TRUE(::fcntl(first->native_handle(), F_GETFD) & FD_CLOEXEC);
  const auto port = first->local_endpoint().port();
  auto second = bind_listener(io.get_executor(), "127.0.0.1", port);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().chain().find(std::to_string(port)), std::string::npos);
  EXPECT_FALSE(bind_listener(io.get_executor(), "not-an-address", 0));
}

TEST(HttpServer, ShutdownFinishesInFlightWorkAndClosesIdleConnections) {
  Served s;
  Client idle(s.server->port());
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.read());
  Client fresh(s.server->port());  // connected, nothing sent yet
  ASSERT_TRUE(fresh.connected());

  Client slow(s.server->port());
  ASSERT_TRUE(slow.send(get("/slow")));
  for (int i = 0; i < 200 && s.handler->slow_started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(s.handler->slow_started.load(), 1);

  auto done = asio::co_spawn(s.loop.io, s.server->shutdown(), asio::use_future);
  EXPECT_TRUE(idle.closed_by_server(1000ms));
  EXPECT_TRUE(fresh.closed_by_server(1000ms));
  auto r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "slow done");
  EXPECT_EQ(r->header("Connection"), "close");
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  done.get();

  Client late(s.server->port());
  EXPECT_FALSE(late.connected());
}

TEST(HttpServer, ShutdownClosesWhatOutlivesTheGracePeriod) {
  HttpServerOptions o;
  o.shutdown_grace = 100ms;
  Served s(o);
  Client hung(s.server->port());
  ASSERT_TRUE(hung.send(get("/hang")));
  for (int i = 0; i < 200 && s.handler->slow_started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(s.handler->slow_started.load(), 1);
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.shut_down());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(hung.closed_by_server(1000ms));
  EXPECT_TRUE(hung.pending().empty());
  // A cancelled handler is no failure worth a report.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HttpServer, ServesManyClientsOnAThreadPool) {
  Served s({}, 4);
  constexpr int kClients = 16;
  constexpr int kRequests = 50;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client c(s.server->port());
      if (!c.connected()) return;
      for (int j = 0; j < kRequests; ++j) {
        const std::string body = "client " + std::to_string(i) + " request " + std::to_string(j);
        const std::string target = "/c/" + std::to_string(i) + "/" + std::to_string(j);
        if (!c.send(post(target, body))) return;
        auto r = c.read();
        if (!r || r->status != 200) return;
        if (r->body != "POST\n" + target + "\n127.0.0.1:" + std::to_string(c.local_port()) + "\n" + body) return;
        good.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
  EXPECT_TRUE(s.shut_down());
}
