/*
 * Drives HttpServer over real loopback sockets and checks what goes over the wire: framing,
 * limits, deadlines, connection caps, shutdown and bodies sent from files. Served and FnServed
 * join a server to a Loop, whose threads run the handlers, while the test thread talks to it
 * through Client, which parses responses, or RawClient, which keeps the bytes as they came.
 * Shutdown is a coroutine spawned on that same loop and waited for from outside, so the loop must
 * still be running then. State that handlers share with the test thread needs care for the same
 * reason.
 */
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
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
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
  // The work guard keeps run() from returning while no work is queued, which is the case until a
  // server is started.
  explicit Loop(int threads = 1) : guard_(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  // stop() drops what is still pending, such as a handler waiting on a long timer, so the joins do
  // not wait for it.
  ~Loop() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }

  // Declared before the guard and the threads, which both use it, so it is built first and
  // destroyed last.
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Echoes the request; a few targets behave specially.
class EchoHandler : public HttpHandler {
 public:
  // Runs on the head alone. A response from here answers /early before the body is read; nullopt
  // lets the request go on to on_request.
  std::optional<Response> on_head(const Request& head) override {
    if (head.path() == "/early") return text_response(403, "early");
    return std::nullopt;
  }

  asio::awaitable<Response> on_request(Request r) override {
    const auto path = r.path();
    if (path == "/throw") throw std::runtime_error("boom");
    if (path == "/slow" || path == "/hang") {
      // Tells the test that the handler is running, so that a shutdown can be started with the
      // request surely in flight.
      slow_started.fetch_add(1);
      // /hang waits an hour, longer than any test, so it ends by being cancelled and not by its
      // timer.
      asio::steady_timer t(co_await asio::this_coro::executor, path == "/slow" ? 100ms : 1h);
      co_await t.async_wait(asio::use_awaitable);
      co_return text_response(200, "slow done");
    }
    std::string out = r.method + "\n" + r.target + "\n";
    out += r.peer ? r.peer->ip + ":" + std::to_string(r.peer->port) : std::string("-");
    out += "\n";
    // Just the fields starting with "X-" are echoed, which keeps Host and Content-Length out of
    // the expected text.
    for (const auto& [name, value] : r.headers)
      if (name.rfind("X-", 0) == 0) out += name + "=" + value + "\n";
    out += r.body;
    Response res = text_response(200, std::move(out));
    res.add_header("X-Echo", "1");
    co_return res;
  }

  // Answers 413 for a broken body as well as for one too long, so tests tell the two apart by the
  // recorded flag and not by the status.
  Response on_body_error(const Request&, bool too_long, std::string reason) override {
    std::lock_guard lock(mutex);
    body_errors.emplace_back(too_long, reason);
    return text_response(413, reason);
  }

  std::atomic<int> slow_started{0};
  // Guards body_errors, which is filled on the loop's threads and read on the test's.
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
    // The local port stays 0, so the system picks one; the address is all that matters to the
    // server's counting.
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
    // A refused connection is kept as a flag and not reported here, since one test expects the
    // refusal.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // The port the server sees as its peer's, for comparing with the address it echoes.
  std::uint16_t local_port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  // One ::send may take just part of the data, so the rest is sent in turn. MSG_NOSIGNAL makes a
  // closed connection return false here where SIGPIPE would end the test program.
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
    // Eager parsing lets one put go on from the head into the body; otherwise it would stop after
    // the head.
    p.eager(true);
    // Beast's default limit for a response body is 8 MB, and the file tests read more than 9 MiB
    // through here.
    p.body_limit(boost::none);
    // The answer to a HEAD request announces a length but has no body; without this the parser
    // would wait for bytes that do not come.
    if (head_request) p.skip(true);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!pending_.empty() && !p.is_done()) {
        boost::system::error_code ec;
        const std::size_t n = p.put(asio::buffer(pending_), ec);
        // Just the bytes the parser used are removed. What follows may be the start of the next
        // pipelined response and waits in pending_ for the next call.
        pending_.erase(0, n);
        // The parser has too little to go on with: its unused bytes stay in pending_ and fill adds
        // to them.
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
    // Fixed once, so a server that keeps sending cannot stretch the wait. Callers also use this
    // method as a pause that notices a close at once.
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
      // Worked out anew in each round, so a wait broken off by a signal goes on with the time that
      // is left and does not start over.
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
      // Zero is an orderly end and a negative result an error such as a reset; both count as
      // closed.
      if (n <= 0) return Got::closed;
      pending_.append(buf, static_cast<std::size_t>(n));
      return Got::data;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet parsed, shared by read and closed_by_server, so waiting for a close
  // loses nothing that came before it.
  std::string pending_;
};

// `extra` holds whole header lines, each with its own CRLF; the CRLF added at the end is the blank
// line that closes the head.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Sizes go out in hex, so a chunk of 600 bytes starts with "258". A size of 0 in the list would
// end the body early, as the closing line does.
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
    // Port 0 has the system choose a free port, so tests can run side by side; server->port()
    // tells which one it was.
    auto listener = bind_listener(loop.io.get_executor(), "127.0.0.1", 0);
    // A constructor cannot use the ASSERT macros, so a failed bind is thrown and fails the test
    // that way.
    if (!listener) throw std::runtime_error(listener.error().chain());
    server->start(std::move(listener.value()));
  }

  // To be called from the test thread, since it blocks until the loop has run the shutdown. False
  // means it did not finish in time; get() rethrows what the coroutine threw.
  bool shut_down(std::chrono::milliseconds timeout = 3000ms) {
    auto done = asio::co_spawn(loop.io, server->shutdown(), asio::use_future);
    if (done.wait_for(timeout) != std::future_status::ready) return false;
    done.get();
    return true;
  }

  // First among the members because the server takes its executor, and so destroyed after the
  // server.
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

  // The target has to arrive undecoded: %20, %2F and %41 stay as they were sent.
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
  // Staying open is the default in HTTP/1.1, so the server does not spell it out.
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
  // Silence for 50 ms stands for a connection that is still open.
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
    // Beast writes versions as major times ten plus minor, so 10 is HTTP/1.0: the reply keeps to
    // the version of the request.
    EXPECT_EQ(r->version, 10u);
    EXPECT_TRUE(c.closed_by_server());
  }
  Client c(s.server->port());
  ASSERT_TRUE(c.send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  // A second exchange proves that the connection really stayed open and that the header was no
  // empty promise.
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

  // Two chunks of 512 add up to the limit exactly, on the connection that has just carried a full
  // counted body.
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
    // The rest of the refused body is not read, so no further request could be found on this
    // connection and it has to end.
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    Client c(s.server->port());
    // 600 + 425 = 1025: each chunk is below the limit, and the sum is one byte over it.
    ASSERT_TRUE(c.send(chunked_post("/p", {600, 425})));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(c.closed_by_server());
  }
  // The handler filled the list on the loop's thread, hence the lock for reading it.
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
  // The flag is false: "zz" is no chunk size, which makes the body broken and not too long.
  EXPECT_FALSE(s.handler->body_errors[0].first);
  EXPECT_FALSE(s.handler->body_errors[0].second.empty());
}

// A chunked body has one deadline for all of it, as a counted one has: a
// peer that sends a byte now and then, each well inside the idle limit, is
// cut off once the limit has passed since the body began.
TEST(HttpServer, AChunkedBodyHasOneDeadline) {
  HttpServerOptions o;
  o.idle_timeout = 1s;
  Served s(o);
  Client c(s.server->port());
  // The chunk size 20 is hex and announces 32 bytes, one for each round of the loop below.
  ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n"));
  // 32 bytes, one every 200 ms: 6.4 s in all, never 1 s apart.
  bool closed = false;
  // closed_by_server waits the 200 ms between bytes and sees the close if it comes meanwhile. With
  // a limit of 1 s the end should come after about five bytes, long before the 32 are sent.
  for (int i = 0; i < 32 && !closed; ++i) closed = !c.send("c") || c.closed_by_server(200ms);
  EXPECT_TRUE(closed);
  // Dropped unanswered, as a peer too slow with a counted body is.
  EXPECT_TRUE(c.pending().empty()) << c.pending();
  EXPECT_TRUE(s.handler->body_errors.empty());
}

// The head has a deadline as the body does: a peer that trickles its
// request line, or the fields after it, is cut off once the idle limit has
// passed, however short its pauses.
TEST(HttpServer, ARequestHeadHasOneDeadline) {
  HttpServerOptions o;
  o.idle_timeout = 1s;
  Served s(o);
  // The empty start trickles the request line itself; the other sends that line whole and trickles
  // a header name that does not end.
  for (const std::string& sent : {std::string(), std::string("GET /p HTTP/1.1\r\n")}) {
    SCOPED_TRACE(sent.empty() ? "the request line" : "the fields");
    Client c(s.server->port());
    ASSERT_TRUE(sent.empty() || c.send(sent));
    // A byte every 200 ms for 6.4 s, never 1 s apart.
    bool closed = false;
    for (int i = 0; i < 32 && !closed; ++i) closed = !c.send(sent.empty() ? "G" : "X") || c.closed_by_server(200ms);
    EXPECT_TRUE(closed);
  }
}

TEST(HttpServer, SendsContinueBeforeReadingAnExpectedBody) {
  Served s;
  Client c(s.server->port());
  ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The interim answer reads as a response of its own with no body, so the final one takes a
  // second read.
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  // Sent after the 100 has arrived, as a client that asked for it would do.
  ASSERT_TRUE(c.send("data"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("data"), std::string::npos);
}

TEST(HttpServer, AnEarlyAnswerDoesNotWaitForTheBody) {
  Served s;
  Client c(s.server->port());
  // Announces 100 MB and sends none of it, so an answer can come just if the server does not wait
  // for the body.
  ASSERT_TRUE(c.send("PUT /early HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n"));
  auto r = c.read(false, 2000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "early");
  // The announced bytes might still follow and would be taken for a request, so the connection
  // cannot be kept.
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
}

TEST(HttpServer, AnEarlyAnswerWithASmallBodyKeepsTheConnection) {
  Served s;
  Client c(s.server->port());
  // The body "small" was not needed for the answer, but the server has to read past its five bytes
  // to find the GET behind it.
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
  // A broken request line, a field without a colon and a length that is no number.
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

  // Held by pointer so that it can be closed in the middle of the test, while a2 and b1 keep their
  // places.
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
  // a1, a2 and b1 fill the total of 3, so b2 is refused although its address holds just one of its
  // two places.
  EXPECT_FALSE(served(b2));

  // Loopback is never counted.
  std::vector<std::unique_ptr<Client>> local;
  // Eight is more than both caps, and the total for remote peers is already used up at this point.
  for (int k = 0; k < 8; ++k) {
    local.push_back(std::make_unique<Client>(port));
    EXPECT_TRUE(served(*local.back())) << k;
  }

  // A connection that ends gives its place back.
  a1.reset();
  bool again = false;
  // The server learns of the closed connection in its own time, so this tries again, up to 200
  // times with 10 ms between.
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
    // The lambda captures nothing and takes the peer by value. The coroutine keeps its parameters
    // in its own frame, whereas captures would stay behind in the closure object.
    a.session = [](std::shared_ptr<WebSocketPeer> peer) -> asio::awaitable<void> {
      // Frames of other kinds are dropped; End is the one that finishes the session.
      while ((co_await peer->receive()).kind != WsFrame::Kind::End) {
      }
    };
    return a;
  }
};

TEST(HttpServer, AWebSocketPeerThatNeverAnswersIsPingedThenDropped) {
  Loop loop;
  HttpServerOptions o;
  // The idle limit is 1 s and the wait below 5 s, which leaves room for a ping and then the drop.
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
  // 0x89 is the final-fragment bit 0x80 together with opcode 9, the ping. It is the first byte
  // after the blank line of the 101 answer.
  EXPECT_EQ(static_cast<unsigned char>(got[head_end + 4]), 0x89u) << "a ping frame first";
  auto done = asio::co_spawn(loop.io, server.shutdown(), asio::use_future);
  EXPECT_EQ(done.wait_for(3s), std::future_status::ready);
}

TEST(HttpServer, AnswersAnOversizedHeadWith431) {
  HttpServerOptions o;
  o.header_limit = 1024;
  Served s(o);
  Client c(s.server->port());
  // A single field of 2000 bytes, about twice the 1024 allowed for the head.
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
    // The query holds a marker that must not reach the log: the report names the method and the
    // path and leaves the query out.
    ASSERT_TRUE(c.send(get("/throw?secret=1")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(r->body.empty());
    // The exception's text goes to stderr and not to the client, which gets an empty body.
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
  // Given as an IPv4-mapped address, which has to reach the handler in just that form.
  s.server->override_peer_for_tests(PeerAddress{"::ffff:10.1.2.3", 4242});
  Client c(s.server->port());
  ASSERT_TRUE(c.send(get("/p")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\n::ffff:10.1.2.3:4242\n"), std::string::npos) << r->body;

  // Taking the override away works on the open connection too: the next request on it shows the
  // real peer again.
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
  // The context is not run: binding and listening are done within the call itself.
  asio::io_context io;
  auto first = bind_listener(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(first);
  // Programs started later (the web engine's helpers, a browser) must not hold the port.
  EXPECT_TRUE(::fcntl(first->native_handle(), F_GETFD) & FD_CLOEXEC);
  const auto port = first->local_endpoint().port();
  auto second = bind_listener(io.get_executor(), "127.0.0.1", port);
  ASSERT_FALSE(second);
  // The message names the port, so a user can tell which one is taken.
  EXPECT_NE(second.error().chain().find(std::to_string(port)), std::string::npos);
  EXPECT_FALSE(bind_listener(io.get_executor(), "not-an-address", 0));
}

// Three connections in different states: one between requests, one that has sent nothing, and one
// whose handler is at work. The first two are closed at once; the third gets its answer first.
TEST(HttpServer, ShutdownFinishesInFlightWorkAndClosesIdleConnections) {
  Served s;
  Client idle(s.server->port());
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.read());
  Client fresh(s.server->port());  // connected, nothing sent yet
  ASSERT_TRUE(fresh.connected());

  Client slow(s.server->port());
  ASSERT_TRUE(slow.send(get("/slow")));
  // Polls for up to a second until the handler has begun. A shutdown before that could meet the
  // connection while its request is still unread.
  for (int i = 0; i < 200 && s.handler->slow_started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(s.handler->slow_started.load(), 1);

  // Spawned by hand, since shut_down() would block until the end and the clients have to be
  // watched while the shutdown goes on.
  auto done = asio::co_spawn(s.loop.io, s.server->shutdown(), asio::use_future);
  EXPECT_TRUE(idle.closed_by_server(1000ms));
  EXPECT_TRUE(fresh.closed_by_server(1000ms));
  auto r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "slow done");
  // The last answer tells the client that no further request will be served on this connection.
  EXPECT_EQ(r->header("Connection"), "close");
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  done.get();

  Client late(s.server->port());
  // The listening socket is gone as well, so a new connection is refused.
  EXPECT_FALSE(late.connected());
}

TEST(HttpServer, ShutdownClosesWhatOutlivesTheGracePeriod) {
  HttpServerOptions o;
  // The handler would wait an hour, so the shutdown can finish in time just by cancelling it after
  // these 100 ms.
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
  // A request cut off by the shutdown gets no answer at all, not even part of one.
  EXPECT_TRUE(hung.pending().empty());
  // A cancelled handler is no failure worth a report.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HttpServer, ServesManyClientsOnAThreadPool) {
  // Four threads run one io_context, so connections are served side by side and a coroutine may go
  // on in another thread after a wait.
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
        // The echo holds the client's own target, port and body, so an answer that strayed to
        // another connection is noticed.
        if (r->body != "POST\n" + target + "\n127.0.0.1:" + std::to_string(c.local_port()) + "\n" + body) return;
        good.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  // A client that meets trouble just returns, which leaves the count short of 16 * 50 = 800.
  EXPECT_EQ(good.load(), kClients * kRequests);
  EXPECT_TRUE(s.shut_down());
}

namespace {

// Answers every request with what the test function makes of it.
class FnHandler : public HttpHandler {
 public:
  // The function runs on the loop's thread. What it captures by reference has to outlive the
  // server, so tests declare those objects before it.
  explicit FnHandler(std::function<Response(const Request&)> f) : f_(std::move(f)) {}
  std::optional<Response> on_head(const Request&) override { return std::nullopt; }
  asio::awaitable<Response> on_request(Request r) override { co_return f_(r); }
  Response on_body_error(const Request&, bool, std::string) override { return text_response(400, "body"); }

 private:
  std::function<Response(const Request&)> f_;
};

// Does what Served does, with a function in place of the echo. Its loop has one thread, so two
// calls of the function do not overlap.
struct FnServed {
  FnServed(std::function<Response(const Request&)> f, HttpServerOptions options = {}) {
    server = std::make_unique<HttpServer>(loop.io.get_executor(), std::make_shared<FnHandler>(std::move(f)), options);
    auto listener = bind_listener(loop.io.get_executor(), "127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error().chain());
    server->start(std::move(listener.value()));
  }

  bool shut_down() {
    auto done = asio::co_spawn(loop.io, server->shutdown(), asio::use_future);
    if (done.wait_for(3000ms) != std::future_status::ready) return false;
    done.get();
    return true;
  }

  Loop loop;
  std::unique_ptr<HttpServer> server;
};

// The same seed gives the same bytes, and they have no simple pattern, so a block sent twice or
// from a wrong offset does not match.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  // A state of zero would stay zero through the shifts below; the + 1 keeps seed 0 from starting
  // there.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A file in a private directory, out of the page cache as far as the system
// lets go of it, so that both the cached and the uncached way are taken.
struct BigFile {
  BigFile(std::size_t size, unsigned seed) : content(random_bytes(size, seed)) {
    char tmpl[] = "/tmp/brimvale-sendfile-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/file.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // One write may take just part of the data. The sync after the loop has to come before the
    // advice to drop the pages, because pages not yet on disk are not dropped.
    for (std::size_t done = 0; done < content.size();) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  // The file goes first, since rmdir removes just an empty directory.
  ~BigFile() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }

  // The body `lead` then the file's bytes [offset, offset + length).
  Response answer(std::uint64_t offset, std::uint64_t length, std::string lead = "") const {
    Response r;
    r.body = std::move(lead);
    // Opens the file anew for each answer and gives the descriptor to the FileBody; the test that
    // counts descriptors shows that it is closed again afterwards.
    r.file = std::make_shared<FileBody>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), offset, length);
    return r;
  }

  // Stays whole when a test truncates the file on disk, so it still serves as the reference for
  // what was sent.
  std::string content;
  std::string dir;
  std::string path;
};

// Targets "/{offset}/{length}" with an optional "?lead=text".
Response range_answer(const BigFile& f, const Request& r) {
  std::uint64_t offset = 0, length = 0;
  // "/7/3?lead=ab" gives offset 7, length 3 and the lead "ab". A path of another shape leaves both
  // numbers at 0.
  std::sscanf(std::string(r.path()).c_str(), "/%lu/%lu", &offset, &length);
  std::string lead(r.query().starts_with("lead=") ? r.query().substr(5) : std::string_view());
  return f.answer(offset, length, std::move(lead));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // Listing the directory takes a descriptor too, but it does so in both counts that are compared.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A raw loopback socket with a small receive buffer that reads as slowly as
// the test asks.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receive_buffer = 4096) {
    // The receive buffer is set before connecting, because the window offered to the server is
    // settled from the handshake on. A small one soon makes the server wait for the reader.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { close(); }

  bool connected() const { return connected_; }
  // Sends in one go and reports a partial send as failure, which is enough for the short requests
  // used here.
  bool send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
  }

  // Reads until `want` bytes are held (`piece` at a time), the peer closes
  // or nothing comes for a long while; what came is in data().
  void read_until(std::size_t want, std::size_t piece = 1024) {
    std::vector<char> buf(piece);
    while (data_.size() < want) {
      pollfd pfd{fd_, POLLIN, 0};
      const int r = ::poll(&pfd, 1, 10000);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      // Takes no more than is still wanted, so later bytes stay in the socket and the server stays
      // held up.
      const ssize_t n = ::recv(fd_, buf.data(), std::min(piece, want - data_.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Set when the connection ends and not on a time-out, so closed() tells the two apart.
        closed_ = true;
        return;
      }
      data_.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  // The size asked for is out of reach, so reading stops at the close or after 10 s of silence.
  void read_to_close() { read_until(std::numeric_limits<std::size_t>::max(), 64 * 1024); }
  // Reads up to the end of a response head, a byte at a time so that
  // nothing after it is taken; returns the head (empty if none came).
  std::string read_head() {
    while (data_.find("\r\n\r\n") == std::string::npos && !closed_) {
      const std::size_t before = data_.size();
      read_until(before + 1, 1);
      // Nothing came, by time-out or close; without this check a silent server would keep the loop
      // going.
      if (data_.size() == before) break;
    }
    const auto end = data_.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    std::string head = data_.substr(0, end + 4);
    data_.erase(0, end + 4);
    return head;
  }
  // No more requests: the server closes after its answer.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // Ends at once: a reset when `abort`, otherwise a plain close.
  void close(bool abort = false) {
    // A second call does nothing, so the destructor may follow an explicit close.
    if (fd_ < 0) return;
    if (abort) {
      // Lingering switched on with a time of zero makes close send a reset and throw away unsent
      // data.
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
  }

  std::string& data() { return data_; }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string data_;
};

// The head of a response in data(), or empty when it has not all come.
std::string take_head(std::string& data) {
  const auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  std::string head = data.substr(0, end + 4);
  data.erase(0, end + 4);
  return head;
}

std::string request_for(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

}  // namespace

// A file larger than any socket buffer goes out whole and exact to a reader
// that takes small bites, with or without a pool for the disk, and the
// connection carries the next response after it.
TEST(HttpServerFiles, ALargeFileReachesASlowReaderWholeAndExact) {
  for (const bool pool : {true, false}) {
    SCOPED_TRACE(pool ? "with a pool" : "without a pool");
    // The odd 123 bytes make the length no multiple of a block, so the last piece is a short one.
    // The seed differs between the two rounds.
    const BigFile f(6 * 1024 * 1024 + 123, pool ? 1 : 2);
    HttpServerOptions o;
    // Without a pool the option stays unset and the server has to manage its disk reads some other
    // way.
    if (pool) o.file_reads = std::make_shared<BlockingPool>(2);
    FnServed s([&](const Request& r) { return range_answer(f, r); }, o);
    RawClient c(s.server->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(request_for("/0/" + std::to_string(f.content.size()))));
    const std::string head = c.read_head();
    c.read_until(f.content.size(), 1024);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(f.content.size()) + "\r\n"), std::string::npos) << head;
    ASSERT_EQ(c.data().size(), f.content.size());
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(c.data() == f.content);
    c.data().clear();
    // The same connection again: two bytes from memory and three from the file make the five
    // awaited. A wrong length for the big file would show up here.
    ASSERT_TRUE(c.send(request_for("/7/3?lead=ab")));
    ASSERT_FALSE(c.read_head().empty());
    c.read_until(5);
    EXPECT_EQ(c.data(), "ab" + f.content.substr(7, 3));
    EXPECT_TRUE(s.shut_down());
  }
}

// Parts of a file, alone or after bytes in memory, across the boundaries
// the server sends by, on one connection.
TEST(HttpServerFiles, RangesOfAFileAreSentExactly) {
  const BigFile f(9 * 1024 * 1024 + 7, 3);
  HttpServerOptions o;
  o.file_reads = std::make_shared<BlockingPool>(2);
  FnServed s([&](const Request& r) { return range_answer(f, r); }, o);
  Client c(s.server->port());
  const std::uint64_t mib = 1024 * 1024, size = f.content.size();
  struct Case {
    std::uint64_t offset, length;
    std::string lead;
  };
  // The ranges sit around multiples of 4 MiB. The one at 4 MiB - 1 with length 4 MiB + 2 ends at 8
  // MiB + 1 and so crosses two of them. The last case has an empty file part behind its lead.
  const std::vector<Case> cases = {
      {0, 1, ""},
      {size - 1, 1, ""},
      {5, 100000, ""},
      {4 * mib - 10, 20, ""},
      {4 * mib - 1, 4 * mib + 2, "lead-"},
      {0, size, "x"},
      {8 * mib + 3, size - 8 * mib - 3, ""},
      {123, 0, "only"},
  };
  for (const Case& k : cases) {
    const std::string target =
        "/" + std::to_string(k.offset) + "/" + std::to_string(k.length) + (k.lead.empty() ? "" : "?lead=" + k.lead);
    ASSERT_TRUE(c.send(get(target))) << target;
    auto r = c.read(false, 20000ms);
    ASSERT_TRUE(r) << target;
    // Lead and file part share one Content-Length.
    EXPECT_EQ(r->header("Content-Length"), std::to_string(k.lead.size() + k.length)) << target;
    EXPECT_TRUE(r->body == k.lead + f.content.substr(k.offset, k.length)) << target;
  }
  EXPECT_TRUE(s.shut_down());
}

// A file that shrank after the head announced its length: what is left goes
// out, then the connection closes, since the length cannot be kept; the
// server goes on serving.
TEST(HttpServerFiles, AFileTruncatedAfterOpenEndsTheConnection) {
  const BigFile f(2 * 1024 * 1024, 4);
  HttpServerOptions o;
  o.file_reads = std::make_shared<BlockingPool>(2);
  FnServed s(
      [&](const Request& r) {
        if (r.path() == "/small") return text_response(200, "fine");
        // The length is settled here, while the file still has its full 2 MiB; the truncation then
        // comes before the answer is handed to the server.
        Response a = f.answer(0, f.content.size());
        // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda has to
        // return a Response.
        EXPECT_EQ(::truncate(f.path.c_str(), 300000), 0);
        return a;
      },
      o);
  RawClient c(s.server->port());
  ASSERT_TRUE(c.send(request_for("/file")));
  c.read_to_close();
  EXPECT_TRUE(c.closed());
  const std::string head = take_head(c.data());
  EXPECT_NE(head.find("Content-Length: 2097152\r\n"), std::string::npos) << head;
  // 2097152 bytes were promised and 300000 exist. Closing is how the client learns that the body
  // is incomplete; padding would look like content.
  EXPECT_EQ(c.data().size(), 300000u);
  EXPECT_TRUE(c.data() == f.content.substr(0, 300000));

  Client next(s.server->port());
  ASSERT_TRUE(next.send(get("/small")));
  auto r = next.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
  EXPECT_TRUE(s.shut_down());
}

// The same while the file is on its way: the reader has part of it when
// the file is cut short.
TEST(HttpServerFiles, AFileTruncatedWhileSentEndsTheConnection) {
  // 40 MiB is meant to be far more than the socket buffers hold, so the server is still sending
  // once 64 KiB have been read.
  BigFile f(40 * 1024 * 1024, 5);
  HttpServerOptions o;
  o.file_reads = std::make_shared<BlockingPool>(2);
  FnServed s([&](const Request&) { return f.answer(0, f.content.size()); }, o);
  RawClient c(s.server->port());
  ASSERT_TRUE(c.send(request_for("/file")));
  c.read_until(64 * 1024);
  ASSERT_EQ(::truncate(f.path.c_str(), 1024 * 1024), 0);
  c.read_to_close();
  EXPECT_TRUE(c.closed());
  ASSERT_FALSE(take_head(c.data()).empty());
  // How much arrives depends on how far the server was at the truncation, so the test asks for
  // less than the whole and for a correct beginning, not for an exact size.
  EXPECT_LT(c.data().size(), f.content.size());
  EXPECT_TRUE(c.data() == f.content.substr(0, c.data().size()));
  EXPECT_TRUE(s.shut_down());
}

// Readers that leave in the middle of a file, with a reset or a plain
// close, cost the server nothing: it stays up (no SIGPIPE ends it), answers
// the next client, and keeps no descriptor of theirs.
TEST(HttpServerFiles, AClientLeavingMidFileLeavesTheServerWhole) {
  const BigFile f(32 * 1024 * 1024, 6);
  // Counted before the server exists and again after the inner block has destroyed it, so whatever
  // is open in between has to be closed.
  const std::size_t descriptors = open_descriptors();
  {
    HttpServerOptions o;
    o.file_reads = std::make_shared<BlockingPool>(2);
    FnServed s(
        [&](const Request& r) {
          if (r.path() == "/small") return text_response(200, "still here");
          return f.answer(0, f.content.size());
        },
        o);
    for (const bool abort : {true, false, true}) {
      RawClient c(s.server->port());
      ASSERT_TRUE(c.send(request_for("/file")));
      // Makes sure that the body is on its way before the reader leaves, with most of the 32 MiB
      // still to come.
      c.read_until(100 * 1024);
      EXPECT_GE(c.data().size(), 100u * 1024);
      // A reset fails the server's next send at once, while after a plain close the failure comes
      // once data reaches the closed socket.
      c.close(abort);
      Client next(s.server->port());
      ASSERT_TRUE(next.send(get("/small")));
      auto r = next.read(false, 20000ms);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "still here");
    }
    EXPECT_TRUE(s.shut_down());
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

namespace {

// The head Beast's serializer writes for an answer, framed as the server
// frames it: the reference for the server's own head writer.
std::string beast_head(const Response& r, unsigned version, bool head_request, bool keep_alive,
                       std::uint64_t body_size) {
  http::response<http::empty_body> h;
  h.version(version);
  h.result(static_cast<unsigned>(r.status));
  std::string_view app_length;
  HeaderList all = r.headers;
  // Shared headers come after the answer's own, and a name in both lists is sent twice, not
  // replaced.
  if (r.shared_headers) all.insert(all.end(), r.shared_headers->begin(), r.shared_headers->end());
  for (const auto& [name, value] : all) {
    if (boost::beast::iequals(name, "content-length")) {
      // Keeps the first length that is not empty. The view points into `all`, which lives until
      // the function returns.
      if (app_length.empty()) app_length = value;
      continue;
    }
    if (boost::beast::iequals(name, "transfer-encoding")) continue;
    h.insert(name, value);
  }
  const bool decimal = !app_length.empty() && app_length.find_first_not_of("0123456789") == std::string_view::npos;
  // 204 carries no length. A 304, or a HEAD answer with no body set, keeps the handler's own
  // length if it is all digits; a 304 without one gets none. The rest get the true size: a
  // handler's "99" with the body "abc" goes out as 3.
  if (r.status == 204) {
  } else if ((r.status == 304 || (head_request && r.body.empty())) && decimal) {
    h.set(http::field::content_length, app_length);
  } else if (r.status != 304) {
    h.content_length(body_size);
  }
  // Comes last because it edits the Connection field in place, next to tokens such as "upgrade"
  // that the handler may have put there.
  h.keep_alive(keep_alive);
  std::ostringstream os;
  os << h.base();
  return os.str();
}

// At namespace scope because a Response holds just a pointer to it and may be sent after the
// handler has returned.
const HeaderList kShared = {{"vary", "origin"}, {"access-control-allow-origin", "*"}};

}  // namespace

// The server writes heads itself; byte for byte they are what Beast writes.
TEST(HttpServerFiles, HeadsAreWhatBeastWrites) {
  struct Case {
    std::string name;
    int status;
    HeaderList headers;
    std::string body;
    bool shared = false;
  };
  const std::vector<Case> cases = {
      {"plain", 200, {{"content-type", "text/plain"}}, "hello"},
      {"duplicates", 200, {{"X-A", "1"}, {"x-b", "2"}, {"x-a", "3"}, {"X-B", "4"}, {"y", "5"}}, "b"},
      {"whitespace", 200, {{"x-pad", " \t padded\t "}, {"x-empty", ""}, {"x-blank", "  "}}, ""},
      {"own framing", 200, {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"x", "y"}}, "abc"},
      {"unknown status", 299, {{"x", "1"}}, "z"},
      {"other unknown status", 799, {}, ""},
      {"no content", 204, {{"content-length", "4"}}, "dropped"},
      {"not modified", 304, {{"content-length", "12"}, {"etag", "\"e\""}}, ""},
      {"not modified without length", 304, {{"content-length", "x1"}}, ""},
      {"not found", 404, {}, "gone"},
      {"own connection", 200, {{"Connection", "keep-alive, upgrade"}, {"x", "1"}}, "c"},
      {"own close", 200, {{"connection", "close"}}, "c"},
      {"shared", 200, {{"content-type", "a/b"}}, "s", true},
      {"shared and duplicate", 200, {{"Vary", "accept"}, {"x", "1"}}, "s", true},
      {"shared after own connection", 200, {{"Connection", "x-y"}}, "s", true},
  };
  struct Ask {
    std::string name;
    std::string method;
    unsigned version;
    std::string extra;
  };
  const std::vector<Ask> asks = {
      {"1.1", "GET", 11, ""},   {"1.1 close", "GET", 11, "Connection: close\r\n"},
      {"1.0", "GET", 10, ""},   {"1.0 keep-alive", "GET", 10, "Connection: keep-alive\r\n"},
      {"head", "HEAD", 11, ""},
  };
  // Read by the handler on the loop's thread. The test moves it on between connections, after the
  // last answer has been read to its end.
  std::size_t index = 0;
  FnServed s([&](const Request&) {
    const Case& k = cases[index];
    Response r;
    r.status = k.status;
    r.headers = k.headers;
    r.body = k.body;
    if (k.shared) r.shared_headers = &kShared;
    return r;
  });
  for (index = 0; index < cases.size(); ++index) {
    const Case& k = cases[index];
    for (const Ask& a : asks) {
      SCOPED_TRACE(k.name + ", " + a.name);
      RawClient c(s.server->port(), 1 << 16);
      ASSERT_TRUE(
          c.send(a.method + " /x HTTP/1." + std::to_string(a.version % 10) + "\r\nHost: h\r\n" + a.extra + "\r\n"));
      // With the sending side closed even a kept-alive connection ends after its answer, so
      // read_to_close returns without waiting for a time-out.
      c.finish_sending();
      c.read_to_close();
      Response expected;
      expected.status = k.status;
      expected.headers = k.headers;
      expected.body = k.body;
      if (k.shared) expected.shared_headers = &kShared;
      const bool head_request = a.method == "HEAD";
      // An extra header turns the version's default round: 1.1 stays open unless it says close,
      // and 1.0 closes unless it says keep-alive.
      bool keep = a.version >= 11 ? a.extra.empty() : !a.extra.empty();
      // A handler that sends "close" itself overrules what the request asked for.
      for (const auto& [name, value] : k.headers)
        if (boost::beast::iequals(name, "connection") && http::token_list{value}.exists("close")) keep = false;
      // The 204 case sets the body "dropped" for this: it must not appear on the wire. A HEAD
      // answer likewise ends after its head.
      const bool bodiless = k.status == 204 || k.status == 304 || head_request;
      const std::string head = take_head(c.data());
      EXPECT_EQ(head, beast_head(expected, a.version, head_request, keep, k.body.size()));
      EXPECT_EQ(c.data(), bodiless ? "" : k.body);
    }
  }
  EXPECT_TRUE(s.shut_down());
}
