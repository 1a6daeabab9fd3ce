// The real router behind the real HTTP server on an ephemeral port, with a
// temporary data directory.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "json/json.hpp"
#include "json/write.hpp"
#include "net/http_server.hpp"
#include "runtime/text.hpp"
#include "server/router/router.hpp"
#include "support/http_call.hpp"
#include "support/live_server.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::FakeShell;
using bv::test::Server;
using bv::test::TempDir;
using json::Json;

namespace {

// Returns the keys in the order of the object, which the callers compare with an ordered list.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

Json body_json(const Response& r) { return json::parse(r.body, json::DupKeys::Keep).value; }

// Checks the method tables twice: some paths with their exact allow header, then the whole route
// table with a method no route has.
TEST(ServerRoutes, MethodTablesAnd405) {
  Server s;
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  // The allow header lists methods in a fixed order without blanks, and a path that serves GET
  // also names HEAD.
  const Case cases[] = {
      {"GET", "/api/ota/settings", "PUT"},
      {"GET", "/api/settings/pomodoro", "PUT"},
      {"POST", "/api/todos/abc", "PATCH,DELETE"},
      {"POST", "/api/layout", "GET,HEAD,PUT"},
      {"DELETE", "/api/health", "GET,HEAD"},
      {"PUT", "/api/custom-screens/x/preview", "POST"},
      {"GET", "/api/custom-screens/x/secrets", "PUT"},
  };
  for (const auto& c : cases) {
    // The method is turned into a string so that the comparison looks at the text and not at two
    // pointers.
    Response r = s.call(c.method, c.path, {}, c.method == std::string("GET") ? "" : "{}");
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.path;
  }
  // Every route answers an unknown method with 405, never with the fallback.
  for (const Route& route : route_table()) {
    // Each parameter in braces becomes x, to get a path that matches the route: /a/{id}/b has its
    // braces at 3 and 6, so 4 characters are replaced and /a/x/b is left.
    std::string path = route.pattern;
    for (auto at = path.find('{'); at != std::string::npos; at = path.find('{'))
      path.replace(at, path.find('}', at) - at + 1, "x");
    EXPECT_EQ(s.call("TRACE", path).status, 405) << path;
  }
  // Every route is built now; the answer for one that is not stays as it was.
  Request unbuilt;
  // Called as a function, because no route leads to it any more.
  Response nb = not_built(*s.app, unbuilt);
  EXPECT_EQ(nb.status, 501);
  EXPECT_EQ(nb.body, R"({"ok":false,"message":"功能尚未实现"})");
}

TEST(ServerRoutes, HeadFallbackAndCrossOriginHeaders) {
  Server s;
  // A HEAD answer has the headers of the GET with no body. Its length is compared further down
  // with the body the GET really sends.
  Response head = s.call("HEAD", "/api/state");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_GT(std::stoul(std::string(head.header("content-length"))), 100u);

  // Paths no route serves reach the fallback: API paths get its JSON 404,
  // the rest the panel page.
  for (const char* path : {"/api/todos/", "/api/no-such-route"}) {
    Response r = s.call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.header("content-type"), "application/json") << path;
  }
  Response page = s.call("GET", "/settings");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>panel</title>"), std::string::npos);

  Response state = s.call("GET", "/api/state");
  // The answer is sent in parts (live text and the board's shared parts):
  // whole, one JSON object, as long as the HEAD said.
  EXPECT_EQ(std::stoul(std::string(head.header("content-length"))), state.body.size());
  // The size is the number of top-level keys; HealthAndState names them.
  auto parsed = json::parse(state.body, json::DupKeys::Keep);
  ASSERT_FALSE(parsed.error) << state.body;
  EXPECT_EQ(parsed.value.size(), 14u);
  EXPECT_EQ(state.header("access-control-allow-origin"), "*");
  EXPECT_EQ(state.header("access-control-expose-headers"), "*");
  EXPECT_EQ(state.header("access-control-allow-private-network"), "true");
  EXPECT_EQ(state.header("vary"), "origin, access-control-request-method, access-control-request-headers");

  const std::string panel = "http://127.0.0.1:" + std::to_string(s.port());
  // The panel's own origin is echoed instead of a star, and vary names origin because the answer
  // depends on it.
  Response pre = s.call("OPTIONS", "/api/layout", {{"origin", panel}, {"access-control-request-method", "PUT"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(pre.header("access-control-allow-origin"), panel);
  EXPECT_EQ(pre.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "*");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "*");
  EXPECT_EQ(pre.header("access-control-allow-private-network"), "true");
  EXPECT_FALSE(has_header(pre.headers, "access-control-max-age"));
  EXPECT_FALSE(has_header(pre.headers, "access-control-allow-credentials"));
  EXPECT_FALSE(has_header(pre.headers, "access-control-expose-headers"));
  // A path outside /api/ gets its preflight answered too, but without the private network header.
  Response pre_file = s.call("OPTIONS", "/index.html");
  EXPECT_EQ(pre_file.status, 200);
  EXPECT_FALSE(has_header(pre_file.headers, "access-control-allow-private-network"));
  EXPECT_FALSE(has_header(s.call("GET", "/index.html").headers, "access-control-allow-private-network"));
}

// Sends no Host at all (over HTTP/1.0, the only version that may).
constexpr const char* kNoHost = "(none)";

// A call as a browser page, a native tool or an old client makes it. `host`:
// nullptr sends the usual 127.0.0.1:{port}. Targets under /ws/ ask for the
// WebSocket upgrade.
Response guard_call(std::uint16_t port, const std::string& method, const std::string& target, const HeaderList& headers,
                    const std::string& body, const char* host, bool http10) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  // Everything here is blocking, so the context is needed to build the stream but is not run.
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  stream.expires_after(std::chrono::seconds(5));
  http::request<http::string_body> req;
  // Set as text, so that the table can name methods freely.
  req.method_string(method);
  req.target(target);
  // Compares addresses, not text, so a caller has to pass kNoHost itself. HTTP/1.1 requires a Host
  // field, hence the older version here.
  req.version(http10 || host == kNoHost ? 10 : 11);
  // nullptr and an empty string differ: the first sends the usual address, the second an empty
  // Host field, which the guard must refuse.
  if (host != kNoHost) req.set(http::field::host, host ? std::string(host) : "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  // A complete handshake, so that an upgrade the guard lets through can really end in 101.
  if (target.rfind("/ws/", 0) == 0) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  }
  req.body() = body;
  // Adds Content-Length. Requests without a body go out without the field.
  if (!body.empty()) req.prepare_payload();
  http::write(stream, req);
  // The reader has to be told about HEAD: the length in its answer announces a body that does not
  // follow.
  return test::read_response(stream, method == "HEAD");
}

// Each row is one request as a given caller would make it. The guard looks at three things: where
// the connection comes from, which site the page belongs to and which name was used to reach the
// server. A row may be refused for any of them, with the same 403 text.
TEST(ServerRoutes, GuardByPeerOriginAndHost) {
  Server s;
  const std::string port = std::to_string(s.port());
  const std::string own = "http://127.0.0.1:" + port;
  const std::string own_name = "http://localhost:" + port;
  // A foreign name with the right port, as sent by a page whose site name resolves to this
  // machine. Its origin matches its host, so comparing the two would let it in; the name itself
  // has to be refused.
  const std::string rebound = "evil.example:" + port;
  const std::string rebound_origin = "http://" + rebound;
  const std::string localhost = "localhost:" + port;
  const std::string v6 = "[::1]:" + port;
  const char* evil = "http://evil.example";
  // refused and allow are separate because a request can be answered and still be closed to the
  // page that made it: the answer then simply lacks the headers a browser asks for.
  struct Case {
    const char* peer;
    const char* method;
    const char* target;
    const char* origin;  // nullptr: none
    const char* host;    // nullptr: 127.0.0.1:{port}
    bool refused;
    // The access-control-allow-origin expected; nullptr: none of the headers
    // that let a page read the answer or pass a preflight.
    const char* allow;
    bool http10 = false;
  };
  const Case cases[] = {
      // Writes: the peer and the origin.
      {"192.168.1.20", "PUT", "/api/app/settings", nullptr, nullptr, true, "*"},
      {"127.0.0.1", "PUT", "/api/app/settings", nullptr, nullptr, false, "*"},
      {"127.5.6.7", "PUT", "/api/app/settings", nullptr, nullptr, false, "*"},
      {"::1", "PUT", "/api/app/settings", nullptr, nullptr, false, "*"},
      {"::ffff:127.0.0.1", "PUT", "/api/app/settings", nullptr, nullptr, true, "*"},
      {"127.0.0.1", "PUT", "/api/app/settings", evil, nullptr, true, nullptr},
      {"127.0.0.1", "PUT", "/api/app/settings", "null", nullptr, true, nullptr},
      {"127.0.0.1", "PUT", "/api/app/settings", own.c_str(), nullptr, false, own.c_str()},
      {"127.0.0.1", "PUT", "/api/app/settings", own_name.c_str(), nullptr, false, own_name.c_str()},
      {"127.0.0.1", "PUT", "/api/app/settings", "http://127.0.0.1:1", nullptr, true, nullptr},
      {"127.0.0.1", "POST", "/api/app/focus", evil, nullptr, false, nullptr},
      {"192.168.1.20", "POST", "/api/app/focus", nullptr, nullptr, true, "*"},
      {"192.168.1.20", "POST", "/api/pair/claim", nullptr, nullptr, true, "*"},
      {"192.168.1.20", "POST", "/api/no-such-route", nullptr, nullptr, true, "*"},
      {"192.168.1.20", "DELETE", "/api/custom-screens/abc?x=1", nullptr, nullptr, true, "*"},
      {"192.168.1.20", "GET", "/api/state", nullptr, nullptr, false, "*"},
      {"192.168.1.20", "HEAD", "/api/state", nullptr, nullptr, false, "*"},
      {"192.168.1.20", "POST", "/api", nullptr, nullptr, false, "*"},
      {"192.168.1.20", "POST", "/API/layout", nullptr, nullptr, false, "*"},
      {"192.168.1.20", "POST", "/apix/layout", nullptr, nullptr, false, "*"},
      // Reads by pages of other sites: answered, but not readable by them.
      {"127.0.0.1", "GET", "/api/state", evil, nullptr, false, nullptr},
      {"127.0.0.1", "GET", "/api/deck", evil, nullptr, false, nullptr},
      {"127.0.0.1", "GET", "/api/codex/tasks", evil, nullptr, false, nullptr},
      {"127.0.0.1", "GET", "/api/apps/installed", evil, nullptr, false, nullptr},
      {"127.0.0.1", "GET", "/api/health", evil, nullptr, false, nullptr},
      {"127.0.0.1", "GET", "/api/health", "null", nullptr, false, nullptr},
      {"192.168.1.20", "GET", "/api/state", "http://192.168.1.5:8080", nullptr, false, nullptr},
      {"127.0.0.1", "GET", "/index.html", evil, nullptr, false, nullptr},
      {"127.0.0.1", "OPTIONS", "/api/layout", evil, nullptr, false, nullptr},
      {"192.168.1.20", "OPTIONS", "/api/state", evil, nullptr, false, nullptr},
      // The panel's own pages, and tools without an origin.
      {"127.0.0.1", "GET", "/api/state", own.c_str(), nullptr, false, own.c_str()},
      {"127.0.0.1", "GET", "/api/state", own_name.c_str(), localhost.c_str(), false, own_name.c_str()},
      {"127.0.0.1", "GET", "/index.html", own.c_str(), nullptr, false, own.c_str()},
      {"127.0.0.1", "OPTIONS", "/api/layout", own.c_str(), nullptr, false, own.c_str()},
      {"127.0.0.1", "OPTIONS", "/api/layout", nullptr, nullptr, false, "*"},
      // Host names: this machine's, or refused like a rebound name.
      {"127.0.0.1", "GET", "/api/state", nullptr, "evil.example", true, "*"},
      {"127.0.0.1", "GET", "/api/state", rebound_origin.c_str(), rebound.c_str(), true, nullptr},
      {"127.0.0.1", "GET", "/api/deck", rebound_origin.c_str(), rebound.c_str(), true, nullptr},
      {"127.0.0.1", "POST", "/api/todos", nullptr, rebound.c_str(), true, "*"},
      {"127.0.0.1", "OPTIONS", "/api/layout", nullptr, rebound.c_str(), true, "*"},
      {"127.0.0.1", "GET", "/index.html", nullptr, "127.0.0.1.nip.io", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "local", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, ".local", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "desk.example", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "::1", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "[::1", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "desk:x", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "evil.com/.local", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "evil.com?.local", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "evil.com#.local", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "evil_com.local", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "desk..local", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "localhost:99999999", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "localhost:65536", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "localhost:", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "127.0.0.1:123456", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "[::1]:99999", true, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "localhost:65535", false, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "127.0.0.1:8", false, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "my-desk-2.Local.", false, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, localhost.c_str(), false, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "LocalHost.", false, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "desk", false, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "DESK.:80", false, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "desk.local", false, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "Kitchen-PC.Local.:1", false, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, v6.c_str(), false, "*"},
      {"192.168.1.20", "GET", "/api/state", nullptr, "192.168.1.2:28420", false, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, kNoHost, false, "*"},
      {"127.0.0.1", "GET", "/api/state", nullptr, "evil.example", true, "*", true},
      // Upgrades check the name too.
      {"127.0.0.1", "GET", "/ws/ui", nullptr, rebound.c_str(), true, "*"},
      {"127.0.0.1", "GET", "/ws/glasses", nullptr, rebound.c_str(), true, "*"},
      {"127.0.0.1", "GET", "/ws/ui", own.c_str(), localhost.c_str(), false, nullptr},
      {"127.0.0.1", "GET", "/ws/glasses", nullptr, "desk.local", false, nullptr},
  };
  for (const auto& c : cases) {
    // Sets the address the server takes for the caller, as the real connections here all come from
    // 127.0.0.1. It stays until the next call.
    s.peer(c.peer);
    const std::string method = c.method;
    HeaderList h = {{"content-type", "application/json"}};
    if (c.origin) h.emplace_back("origin", c.origin);
    // Makes the OPTIONS request a true preflight, which names the method it wants to use.
    if (method == "OPTIONS") h.emplace_back("access-control-request-method", "PUT");
    // These three go out without a body; the others carry an empty object.
    const bool reads = method == "GET" || method == "HEAD" || method == "OPTIONS";
    Response r = guard_call(s.port(), method, c.target, h, reads ? "" : "{}", c.host, c.http10);
    SCOPED_TRACE(std::string(c.peer) + " " + c.method + " " + c.target + " origin " + (c.origin ? c.origin : "-") +
                 " host " + (c.host ? c.host : "-"));
    if (c.refused) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, R"({"ok":false,"message":"请在运行 Brimvale 的电脑上操作"})");
    } else if (std::string_view(c.target).rfind("/ws/", 0) == 0) {
      // The upgrade rows end here: the header checks below are for plain HTTP answers.
      EXPECT_EQ(r.status, 101);
      continue;
    } else {
      // Only 403 is ruled out, since an allowed request may still fail for reasons of its own,
      // such as a path without a route.
      EXPECT_NE(r.status, 403);
      if (method == "OPTIONS") {
        EXPECT_EQ(r.status, 200);
      }
    }
    // Same prefix as the guard uses, with the closing slash: /api alone does not count.
    const bool api = std::string_view(c.target).rfind("/api/", 0) == 0;
    // Holds for refused answers too. Without it a cache could hand the answer for one origin to
    // another.
    EXPECT_NE(r.header("vary").find("origin"), std::string_view::npos);
    if (c.allow) {
      EXPECT_EQ(r.header("access-control-allow-origin"), std::string(c.allow));
      // The private network header has to be there on API paths and absent elsewhere, so equality
      // checks both ways.
      EXPECT_EQ(has_header(r.headers, "access-control-allow-private-network"), api);
      if (api) {
        EXPECT_EQ(r.header("access-control-allow-private-network"), "true");
      }
      // A refused preflight is left out, as its row promises nothing about these two headers.
      if (method == "OPTIONS" && !c.refused) {
        EXPECT_EQ(r.header("access-control-allow-methods"), "*");
        EXPECT_EQ(r.header("access-control-allow-headers"), "*");
      }
    } else {
      // Without these headers a browser keeps the answer from the page, and a preflight fails.
      for (const char* name : {"access-control-allow-origin", "access-control-allow-methods",
                               "access-control-allow-headers", "access-control-allow-private-network"})
        EXPECT_FALSE(has_header(r.headers, name)) << name;
    }
  }
  s.peer("192.168.1.20");
  EXPECT_FALSE(has_header(s.call("POST", "/api", {}, "{}").headers, "access-control-allow-private-network"));
}

// What came back for bytes sent as they are: the first status, whether the
// server ended the connection, and everything it sent.
struct RawExchange {
  // Stays 0 when nothing that looks like an HTTP/1 answer came back.
  int status = 0;
  bool closed = false;
  std::string bytes;
};

// The request cut after every CR and LF.
std::vector<std::string> split_at_line_ends(const std::string& bytes) {
  // CR and LF each end a piece, so "a\r\nb" gives "a\r", "\n" and "b". The server then has to cope
  // with a read that stops between the two.
  std::vector<std::string> pieces(1);
  for (char ch : bytes) {
    pieces.back() += ch;
    if (ch == '\r' || ch == '\n') pieces.emplace_back();
  }
  // Bytes that end in a line end leave an empty piece behind, which would be a write of nothing.
  if (pieces.back().empty()) pieces.pop_back();
  return pieces;
}

bool send_all(int fd, std::string_view data) {
  // send may take just a part of the data, so the rest is offered again until nothing is left.
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a write to a connection the server has closed would raise SIGPIPE and
    // end the whole test program.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // Interrupted by a signal before anything was sent: not a failure, try again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `pieces` go out in separate writes, a moment apart, so that the server
// reads them one by one. `complete` tells when all that is awaited has come;
// by default, any answer.
RawExchange raw_exchange(std::uint16_t port, const std::vector<std::string>& pieces,
                         const std::function<bool(const std::string&)>& complete = {}) {
  using namespace std::chrono;
  // Plain sockets instead of an HTTP client, since a client would correct or refuse the malformed
  // requests the tests need to send.
  RawExchange out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Turns off Nagle's algorithm, which would otherwise hold small writes back and join the pieces
  // again.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The caller sees status 0 and closed false, which no row of the tables expects, so the test
  // fails there.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return out;
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The pause gives the server time to read one piece before the next arrives.
    if (i > 0) std::this_thread::sleep_for(milliseconds(2));
    // A server that has answered and closed takes no more.
    if (!send_all(fd, pieces[i])) break;
  }
  // Until the server closes; a connection it keeps is given up once what is
  // awaited has come and nothing more follows for a while.
  const auto deadline = steady_clock::now() + seconds(3);
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Without a test of its own, any byte counts as the awaited answer.
    const bool done = complete ? complete(out.bytes) : !out.bytes.empty();
    // Before the answer is complete the wait may use all the time left. Afterwards 300 ms show
    // whether the server closes the connection or sends a second answer, both of which the tests
    // check.
    const int wait = done ? 300 : static_cast<int>(left.count());
    if (::poll(&p, 1, wait) <= 0) {
      if (done) break;
      continue;
    }
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly end and a negative value an error such as a reset. Both count as closed.
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // In "HTTP/1.1 200 OK" the code starts at index 9, so 12 bytes are needed to have its three
  // digits.
  if (out.bytes.rfind("HTTP/1.", 0) == 0 && out.bytes.size() >= 12) out.status = std::atoi(out.bytes.c_str() + 9);
  return out;
}

// Sends requests whose end is stated in odd or contradictory ways. If the server misjudged where a
// body ends, the bytes after it would run as a request of their own, so the test counts answers
// and to-dos besides looking at the status.
TEST(ServerRoutes, RequestFraming) {
  Server s;
  // The title marks a to-do that can exist only if the hidden request was run.
  const std::string smuggled = R"({"title":"smuggled"})";
  // A whole request hidden where a body would be.
  const std::string hidden =
      "POST /api/todos HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
  // fields must hold complete lines with their own CRLF; the empty line that ends the header is
  // added here.
  auto post = [](const std::string& fields, const std::string& body) {
    return "POST /api/todos HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + fields + "\r\n" + body;
  };
  // Size in hex, line end, data, line end. The 18 bytes of the to-do below give a size of 12. eol
  // can be a bare LF, to build the faulty rows.
  auto chunk = [](const std::string& data, const char* eol = "\r\n") {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return size + std::string(eol) + data + eol;
  };
  const std::string todo = R"({"title":"framed"})";
  const std::string length = "Content-Length: " + std::to_string(todo.size()) + "\r\n";
  const std::string chunked = chunk(todo);
  // The to-do's chunk with `ext` after its size.
  auto extended = [&](const std::string& ext) {
    // Written by hand because chunk has no place for an extension. The last chunk is already
    // included here.
    char size[16];
    std::snprintf(size, sizeof size, "%zx", todo.size());
    return size + ext + "\r\n" + todo + "\r\n0\r\n\r\n";
  };
  // The request asks to be kept alive and a second one follows it, so a server that went on
  // reading would run the hidden to-do.
  const std::string http10_chunked =
      "POST /api/todos HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      chunked + "0\r\n\r\n" + hidden;
  // Two of these exceed the trailer's limit together though neither does alone: one field of 40 KB
  // is accepted in a row below.
  const std::string field_34k = "X-A: " + std::string(34000, 'a') + "\r\n";
  const std::string field_40k = "X-A: " + std::string(40000, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    // Where the end of the body is in doubt the connection has to be closed, as the next request
    // could not be found reliably.
    bool closed;
    std::size_t todos_added;
  };
  // Codings other than plain chunked get 501, broken framing 400. Line ends inside a chunked body
  // must be CRLF, even within a quoted extension. The sizes bracket the limits: an extension of
  // 60,000 bytes passes and one of 70,000 does not. The last rows show that valid but unusual
  // forms still work, such as capitals, blanks around the coding and a trailer.
  const Case cases[] = {
      {"unknown coding", post("Transfer-Encoding: xchunked\r\n", hidden), 501, true, 0},
      {"identity", post("Transfer-Encoding: identity\r\n", hidden), 501, true, 0},
      {"chunked then gzip", post("Transfer-Encoding: chunked, gzip\r\n", hidden), 501, true, 0},
      {"gzip then chunked", post("Transfer-Encoding: gzip, chunked\r\n", chunked + "0\r\n\r\n"), 501, true, 0},
      {"two fields, gzip and chunked",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked + "0\r\n\r\n"), 501, true, 0},
      {"empty coding", post("Transfer-Encoding: \r\n", hidden), 501, true, 0},
      {"two Host fields", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400, true, 0},
      {"two Host fields with a body", post("Host: 127.0.0.1\r\n" + length, todo), 400, true, 0},
      {"bare LF after the size", post("Transfer-Encoding: chunked\r\n", chunk(todo, "\n") + "0\n\n"), 400, true, 0},
      {"bare LF after the data",
       post("Transfer-Encoding: chunked\r\n", chunked.substr(0, chunked.size() - 2) + "\n0\r\n\r\n"), 400, true, 0},
      {"bare LF after the last chunk", post("Transfer-Encoding: chunked\r\n", chunked + "0\n\r\n"), 400, true, 0},
      {"bare LF in the trailer", post("Transfer-Encoding: chunked\r\n", chunked + "0\r\nX-T: 1\n\r\n"), 400, true, 0},
      {"HTTP/1.0 with Transfer-Encoding", http10_chunked, 400, true, 0},
      {"bare LF in a quoted extension", post("Transfer-Encoding: chunked\r\n", extended(";a=\"\n\"")), 400, true, 0},
      {"bare LF in an extension", post("Transfer-Encoding: chunked\r\n", extended(";a\nb")), 400, true, 0},
      {"bare CR in an extension", post("Transfer-Encoding: chunked\r\n", extended(";a=\"\r\"")), 400, true, 0},
      {"control byte in a quoted extension", post("Transfer-Encoding: chunked\r\n", extended(";a=\"\x01\"")), 400, true,
       0},
      {"DEL in an extension", post("Transfer-Encoding: chunked\r\n", extended(";a=b\x7f")), 400, true, 0},
      {"control byte in the trailer", post("Transfer-Encoding: chunked\r\n", chunked + "0\r\nX-T: a\x02\tb\r\n\r\n"),
       400, true, 0},
      {"extension of 70,000 bytes", post("Transfer-Encoding: chunked\r\n", extended(";a=" + std::string(70000, 'x'))),
       400, true, 0},
      {"extension of 120,000 bytes", post("Transfer-Encoding: chunked\r\n", extended(";a=" + std::string(120000, 'x'))),
       400, true, 0},
      {"trailer of two 34 KB fields",
       post("Transfer-Encoding: chunked\r\n", chunked + "0\r\n" + field_34k + field_34k + "\r\n"), 400, true, 0},
      {"trailer field of 66 KB",
       post("Transfer-Encoding: chunked\r\n", chunked + "0\r\nX-T: " + std::string(66000, 't') + "\r\n\r\n"), 400, true,
       0},
      {"chunked", post("Transfer-Encoding: chunked\r\n", chunked + "0\r\n\r\n"), 200, false, 1},
      {"extensions with blanks, tabs and quoted pairs",
       post("Transfer-Encoding: chunked\r\n", extended(" ; a = \"b\tc\\\"d\" ;e;f=g")), 200, false, 1},
      {"extension of 60,000 bytes", post("Transfer-Encoding: chunked\r\n", extended(";a=" + std::string(60000, 'x'))),
       200, false, 1},
      {"trailer of one 40 KB field", post("Transfer-Encoding: chunked\r\n", chunked + "0\r\n" + field_40k + "\r\n"),
       200, false, 1},
      {"chunked in capitals, with a trailer",
       post("Transfer-Encoding:  CHUNKED \r\n",
            chunk(todo.substr(0, 5)) + chunk(todo.substr(5)) + "0\r\nX-T: 1\r\n\r\n"),
       200, false, 1},
      {"length", post(length, todo), 200, false, 1},
  };
  // Collects the log for the whole table. It is read once, after the loop.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    // The same verdict whether the bytes come in one read or in many.
    for (const bool split : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (split ? ", split at every line end" : ", whole"));
      // Counted anew for each run, since accepted rows add a to-do and the store is shared by the
      // whole table.
      const auto todos_before = s.app->store->snapshot_state().todos;
      const std::size_t before = todos_before.size();
      // Looked at apart from the total, so that a hidden request that ran is seen even where a
      // to-do is expected.
      const auto smuggled_before =
          std::count_if(todos_before.begin(), todos_before.end(), [&](const auto& t) { return t.title == "smuggled"; });
      const RawExchange r =
          raw_exchange(s.port(), split ? split_at_line_ends(c.bytes) : std::vector<std::string>{c.bytes});
      // The first 300 bytes are enough to see the answer and keep the message short.
      EXPECT_EQ(r.status, c.status) << r.bytes.substr(0, 300);
      EXPECT_EQ(r.closed, c.closed) << r.bytes.substr(0, 300);
      // Exactly one answer: nothing after the first was read as a request.
      EXPECT_EQ(r.bytes.find("HTTP/1.", 1), std::string::npos) << r.bytes.substr(0, 300);
      const auto todos = s.app->store->snapshot_state().todos;
      // A refused request must add nothing, and an accepted one exactly one to-do.
      EXPECT_EQ(todos.size(), before + c.todos_added);
      EXPECT_EQ(std::count_if(todos.begin(), todos.end(), [&](const auto& t) { return t.title == "smuggled"; }),
                smuggled_before);
    }
  }
  // Faulty framing is the peer's fault: it leaves no line in the log.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("请求失败"), std::string::npos);
}

// The status of every answer in `bytes`, in order, up to a switch to
// WebSocket (frames follow it).
std::vector<int> statuses_of(std::string_view bytes) {
  // Walks from answer to answer by their lengths instead of searching for status lines, so text
  // inside a body is not taken for an answer.
  std::vector<int> out;
  while (bytes.size() >= 12 && bytes.starts_with("HTTP/1.")) {
    out.push_back(std::atoi(std::string(bytes.substr(9, 3)).c_str()));
    const std::size_t end = bytes.find("\r\n\r\n");
    // A header that has not fully arrived still counts with its status, but nothing after it can
    // be found.
    if (end == std::string_view::npos || out.back() == 101) break;
    // Field names may come in any case.
    const std::string head = lower_ascii(bytes.substr(0, end));
    const std::size_t field = head.find("\r\ncontent-length:");
    // 17 is the length of the searched text, two line end characters and "content-length:".
    // strtoul skips the blank after it. An answer without the field is taken to have no body.
    const std::size_t length = field == std::string::npos ? 0 : std::strtoul(head.c_str() + field + 17, nullptr, 10);
    // The minimum keeps the step inside the view while a body is still arriving.
    bytes.remove_prefix(std::min(bytes.size(), end + 4 + length));
  }
  return out;
}

// Request targets, Host ports, the WebSocket key, an empty line before a
// request line and later minor versions, as RFC 9112, 9110 and 6455 write
// them: raw requests against every answer's status, whether the server
// closed, and what ran.
TEST(ServerRoutes, RequestLineHostAndUpgradeLetter) {
  Server s;
  // This to-do makes the list recognisable, so that a row can show it was the list that answered.
  ASSERT_EQ(s.post_json("/api/todos", R"({"title":"listed"})").status, 200);
  const std::string port = std::to_string(s.port());
  const std::string own = "127.0.0.1:" + port;
  const std::string host = "Host: " + own + "\r\n";
  const std::string todo = R"({"title":"added"})";
  auto post = [&](const std::string& target, const char* version = "HTTP/1.1") {
    return "POST " + target + " " + version + "\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(todo.size()) + "\r\n\r\n" + todo;
  };
  // An empty fields string gives a request without Host, which some rows need.
  auto get = [&](const std::string& target, const std::string& fields, const char* version = "HTTP/1.1") {
    return "GET " + target + " " + version + "\r\n" + fields + "\r\n";
  };
  const std::string list = get("/api/todos", host);
  const std::string upgrading = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  auto key = [](const std::string& k, const char* version = "13") {
    return "Sec-WebSocket-Version: " + std::string(version) + "\r\nSec-WebSocket-Key: " + k + "\r\n";
  };
  // Host comes first and key lines last, so that a row can leave the key out or give it twice.
  auto upgrade = [&](const std::string& fields, const char* path = "/ws/glasses") {
    return get(path, host + upgrading + fields);
  };
  const char* sample_key = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455 1.3: "the sample nonce"
  const std::string at_own = "http://" + own;
  // Scheme and host name are not case-sensitive, so this has to work like the lower-case form.
  const std::string by_name = "HTTP://LOCALHOST:" + port;
  const char* listed = R"("title":"listed")";
  // Also compared by address in the loop below, so the root row has to use this very pointer.
  const char* panel = "<title>panel</title>";
  struct Case {
    const char* name;
    std::string bytes;
    // One entry per expected answer, in order: the rows that send two requests in a row expect
    // two.
    std::vector<int> statuses;
    bool closed;
    std::size_t todos_added;
    const char* shows = nullptr;  // in what came back
  };
  // An absolute target decides the site by itself: a foreign Host beside it is ignored, and a good
  // Host does not save a foreign target. A refusal by the guard keeps the connection open, while a
  // faulty request line or handshake closes it. The bangs have the right length for a key and
  // still fail, so length alone is not the test. On an ordinary route the upgrade fields are
  // ignored and the list is served.
  const Case cases[] = {
      // Absolute form: the target's authority names the site, not Host.
      {"absolute GET", get(at_own + "/api/todos", host), {200}, false, 0, listed},
      {"absolute GET in capitals", get(by_name + "/api/todos", "Host: localhost\r\n"), {200}, false, 0, listed},
      {"absolute GET of the root", get(at_own, host), {200}, false, 0, panel},
      {"absolute POST", post(at_own + "/api/todos"), {200}, false, 1},
      {"absolute GET, Host ignored", get(at_own + "/api/todos", "Host: evil.com\r\n"), {200}, false, 0, listed},
      {"absolute GET, foreign site", get("http://evil.com/api/todos", "Host: localhost\r\n"), {403}, false, 0},
      {"absolute POST, foreign site", post("http://evil.com/api/todos"), {403}, false, 0},
      {"absolute GET, user info", get("http://evil.com@" + own + "/api/todos", host), {403}, false, 0},
      {"absolute GET, no name", get("http:///api/todos", host), {403}, false, 0},
      {"absolute GET, HTTP/1.0", get(at_own + "/api/todos", "", "HTTP/1.0"), {200}, true, 0, listed},
      {"absolute GET, HTTP/1.0, foreign site", get("http://evil.com/api/todos", "", "HTTP/1.0"), {403}, true, 0},
      {"absolute upgrade", get(at_own + "/ws/glasses", host + upgrading + key(sample_key)), {101}, false, 0},
      // Port 0 names no listener.
      {"Host port 0", get("/api/todos", "Host: localhost:0\r\n"), {403}, false, 0},
      {"Host port 00000", get("/api/todos", "Host: 127.0.0.1:00000\r\n"), {403}, false, 0},
      {"IPv6 Host port 0", get("/api/todos", "Host: [::1]:0\r\n"), {403}, false, 0},
      {"Host port 1", get("/api/todos", "Host: localhost:1\r\n"), {200}, false, 0, listed},
      // The WebSocket key: base64 of 16 bytes, given once.
      {"sample key", upgrade(key(sample_key)), {101}, false, 0},
      {"key abc", upgrade(key("abc")), {400}, true, 0},
      {"key of 15 bytes", upgrade(key("dGhlIHNhbXBsZSBub25j")), {400}, true, 0},
      {"key of 17 bytes", upgrade(key("dGhlIHNhbXBsZSBub25jZXM=")), {400}, true, 0},
      {"key of 24 bangs", upgrade(key("!!!!!!!!!!!!!!!!!!!!!!!!")), {400}, true, 0},
      {"key with stray bits", upgrade(key("dGhlIHNhbXBsZSBub25jZR==")), {400}, true, 0},
      {"two keys", upgrade(key(sample_key) + "Sec-WebSocket-Key: " + sample_key + "\r\n"), {400}, true, 0},
      {"no key", upgrade("Sec-WebSocket-Version: 13\r\n"), {400}, true, 0},
      {"panel socket, key abc", upgrade(key("abc"), "/ws/ui"), {400}, true, 0},
      {"upgrade fields on a route, no key", upgrade("Sec-WebSocket-Version: 13\r\n", "/api/todos"), {200}, false, 0,
       listed},
      {"panel socket, sample key", upgrade(key(sample_key), "/ws/ui"), {101}, false, 0},
      {"version 8", upgrade(key(sample_key, "8")), {426}, true, 0},
      // One empty line before a request line is ignored.
      {"CRLF after a POST body, then a GET", post("/api/todos") + "\r\n" + list, {200, 200}, false, 1, listed},
      {"CRLF before the first request", "\r\n" + list, {200}, false, 0, listed},
      {"two CRLF before a request", "\r\n\r\n" + list, {400}, true, 0},
      // Later minor versions of HTTP/1 are read as 1.1.
      {"HTTP/1.2", get("/api/todos", host, "HTTP/1.2"), {200}, false, 0, "HTTP/1.1 200 OK\r\n"},
      {"HTTP/1.9 POST, then a GET", post("/api/todos", "HTTP/1.9") + list, {200, 200}, false, 1, listed},
      {"HTTP/1.2 without Host", get("/api/todos", "", "HTTP/1.2"), {400}, true, 0},
      {"HTTP/2.0", get("/api/todos", host, "HTTP/2.0"), {400}, true, 0},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    // The same verdict whether the bytes come in one read or in many.
    for (const bool split : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (split ? ", split at every line end" : ", whole"));
      const std::size_t before = s.app->store->snapshot_state().todos.size();
      // Waits for as many answers as the row expects, since the first of two would otherwise end
      // the long wait. The quiet time after it would still catch one too many.
      const RawExchange r =
          raw_exchange(s.port(), split ? split_at_line_ends(c.bytes) : std::vector<std::string>{c.bytes},
                       [&](const std::string& bytes) { return statuses_of(bytes).size() >= c.statuses.size(); });
      // Comparing the lists checks the number of answers and their order together.
      EXPECT_EQ(statuses_of(r.bytes), c.statuses) << r.bytes.substr(0, 300);
      EXPECT_EQ(r.closed, c.closed) << r.bytes.substr(0, 300);
      EXPECT_EQ(s.app->store->snapshot_state().todos.size(), before + c.todos_added);
      if (c.shows) {
        EXPECT_NE(r.bytes.find(c.shows), std::string::npos) << r.bytes.substr(0, 300);
      }
      // The panel page is the fallback for unknown paths. Its title in any other row means that
      // the target was not recognised as a route.
      if (c.shows != panel) {
        EXPECT_EQ(r.bytes.find(panel), std::string::npos) << r.bytes.substr(0, 300);
      }
      // No answer names the libraries the server is made of.
      for (const char* library : {"beast", "boost", "asio"})
        EXPECT_EQ(lower_ascii(r.bytes).find(library), std::string::npos) << r.bytes.substr(0, 300);
    }
  }
  // Ends the capture as well as reading it, so it must run once for the call above. Refused
  // requests leave no failure line.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("请求失败"), std::string::npos);
}

// Follows one route through the stages at which a body can be refused: caller, content type, size,
// syntax and shape.
TEST(ServerRoutes, BodyRefusals) {
  Server s;
  Response plain = s.call("PUT", "/api/app/settings", {{"content-type", "text/plain"}}, "{}");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(s.call("PUT", "/api/app/settings", {}, "{}").status, 415);
  s.peer("192.168.1.20");
  // The same request gave 415 from this machine. Here the guard answers first, before the content
  // type is looked at.
  EXPECT_EQ(s.call("PUT", "/api/app/settings", {{"content-type", "text/plain"}}, "{}").status, 403);
  // The address would otherwise stay in force and turn the rest of the test into 403 answers.
  s.peer("127.0.0.1");

  // Blanks alone are not valid JSON either, so the 413 shows that the size is checked before the
  // text is parsed.
  Response big = s.put_json("/api/app/settings", std::string(3 * 1024 * 1024, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");

  struct Case {
    const char* body;
    int status;
    const char* text;
  };
  // Text that is not JSON gives 400, JSON that does not fit gives 422. Columns count from 1 and
  // point at the offending value, or at the second key for a repeated field. Input that stops
  // early is reported one past its end: 10 characters give column 11. The array is read as fields
  // in order, so its first value meets a boolean field.
  const Case cases[] = {
      {"{\"theme\": ", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 11"},
      {"{} x", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 4"},
      {R"({"launchAtLogin":"yes"})", 422,
       "Failed to deserialize the JSON body into the target type: launchAtLogin: invalid type: string \"yes\", "
       "expected a boolean at line 1 column 18"},
      {R"({"theme":"dark","theme":"light"})", 422,
       "Failed to deserialize the JSON body into the target type: theme: duplicate field `theme` at line 1 column 17"},
      {R"(["dark"])", 422,
       "Failed to deserialize the JSON body into the target type: [0]: invalid type: string \"dark\", expected a "
       "boolean at line 1 column 2"},
  };
  for (const auto& c : cases) {
    Response r = s.put_json("/api/app/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.body;
  }
  EXPECT_EQ(s.put_json("/api/app/settings", "{\"theme\":\"dark\"}").status, 200);
  // A type that ends in +json is accepted like application/json, and an empty object is a valid
  // change of nothing.
  EXPECT_EQ(s.call("PUT", "/api/app/settings", {{"content-type", "application/merge-patch+json"}}, "{}").status, 200);
}

TEST(ServerRoutes, HealthAndState) {
  Server s;
  Json h = body_json(s.call("GET", "/api/health"));
  // The order of the keys is part of the check, not just their presence.
  EXPECT_EQ(keys_of(h),
            (std::vector<std::string>{"ok", "version", "port", "lanUrls", "codexAvailable", "pairedDevices",
                                      "glassesOnline", "relayUrl", "relayConnected", "dataDir", "activeFeeds"}));
  EXPECT_EQ(h["version"], "0.2.8");
  // The port the system picked for this run, not a configured one.
  EXPECT_EQ(h["port"], s.port());
  EXPECT_EQ(h["relayUrl"], nullptr);
  EXPECT_EQ(h["pairedDevices"], 0);
  EXPECT_EQ(json::write(h["activeFeeds"]), "[]");
  EXPECT_EQ(h["dataDir"], (s.dir / "data").string());
  // Two reads in a row are identical, so nothing in the answer may depend on the time of the call.
  EXPECT_EQ(s.call("GET", "/api/health").body, s.call("GET", "/api/health").body);

  Response st = s.call("GET", "/api/state");
  EXPECT_EQ(st.header("content-type"), "application/json");
  Json state = body_json(st);
  EXPECT_EQ(keys_of(state),
            (std::vector<std::string>{"version", "revision", "updatedAt", "connection", "layout", "screens", "profile",
                                      "todos", "codex", "deck", "topRail", "system", "customScreens", "overhead"}));
  // The state goes out as a single line, without pretty printing.
  EXPECT_EQ(st.body.find('\n'), std::string::npos);
}

TEST(ServerRoutes, AppSettingsWithoutAndWithAShell) {
  {
    Server s;
    EXPECT_EQ(s.call("GET", "/api/app/settings").body, R"({"available":false,"theme":"system","locale":"system"})");
    // Starting at login needs the desktop shell, so without one the answer is 501 and not a silent
    // success.
    EXPECT_EQ(s.put_json("/api/app/settings", R"({"launchAtLogin":true})").status, 501);
    // Asks for something unavailable and also gives a bad theme. The 400 shows that values are
    // checked first.
    Response bad = s.put_json("/api/app/settings", R"({"theme":"Dark","launchAtLogin":true})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"ok":false,"message":"主题模式必须是 system、light 或 dark"})");
    // The theme is fine and the locale is not: nothing may be saved, as the check for the file
    // below confirms.
    Response bad_locale = s.put_json("/api/app/settings", R"({"theme":"dark","locale":"zh-cn"})");
    EXPECT_EQ(body_json(bad_locale)["message"], "语言代码必须是 system、zh-CN、zh-TW、en、ja、ko、es、de 或 fr");
    EXPECT_FALSE(std::filesystem::exists(s.dir / "data" / "app-prefs.json"));
    // Null means leave as it is, the same as an absent key, and a change of nothing does not
    // create the file.
    EXPECT_EQ(s.put_json("/api/app/settings", R"({"theme":null,"locale":null,"launchAtLogin":null})").body,
              R"({"available":false,"theme":"system","locale":"system"})");
    EXPECT_FALSE(std::filesystem::exists(s.dir / "data" / "app-prefs.json"));
    EXPECT_EQ(s.put_json("/api/app/settings", R"({"theme":"system","locale":"ja","extra":1})").body,
              R"({"available":false,"theme":"system","locale":"ja"})");
  }
  auto shell = std::make_shared<FakeShell>();
  Server s(shell);
  EXPECT_EQ(
      s.call("GET", "/api/app/settings").body,
      R"({"available":true,"launchAtLogin":false,"theme":"system","locale":"system","version":"0.2.8","platform":"macos"})");
  Response r = s.put_json("/api/app/settings", R"({"locale":"en","theme":"dark","launchAtLogin":true})");
  EXPECT_EQ(
      r.body,
      R"({"available":true,"launchAtLogin":true,"theme":"dark","locale":"en","version":"0.2.8","platform":"macos"})");
  // The shell is told in this order whatever the order in the body. The locale does not reach it.
  EXPECT_EQ(shell->calls, (std::vector<std::string>{"autostart:on", "theme:dark"}));
  // Autostart is not in the file: it is set through the shell and asked from it again on each
  // read.
  EXPECT_EQ(test::read_file(s.dir / "data" / "app-prefs.json"), "{\n  \"theme\": \"dark\",\n  \"locale\": \"en\"\n}\n");
}

// The settings read opens app-prefs.json and asks the shell for the autostart
// entry: on the blocking pool, never on a thread that serves connections.
TEST(ServerRoutes, AppSettingsAreReadOffTheNetworkThreads) {
  // Notes the thread of each autostart question and gives the simplest answer to everything else.
  class ThreadShell final : public DesktopShell {
   public:
    // Guards asked_on, which a server thread fills and the test reads.
    std::mutex mu;
    std::vector<std::thread::id> asked_on;
    Result<bool> autostart_enabled() override {
      std::lock_guard lock(mu);
      asked_on.push_back(std::this_thread::get_id());
      return true;
    }
    Status set_autostart(bool) override { return ok_status(); }
    void apply_theme(const std::string&) override {}
    bool focus_panel(const std::optional<std::string>&) override { return true; }
    bool restart_with_staged_update(const std::function<Status()>&) override { return false; }
  };
  auto shell = std::make_shared<ThreadShell>();
  Server s(shell);
  // Written after the server has started, so the values in the answer prove that the request
  // itself reads the file.
  test::write_file(s.dir / "data" / "app-prefs.json", R"({"theme":"dark","locale":"ko"})");
  EXPECT_EQ(
      s.call("GET", "/api/app/settings").body,
      R"({"available":true,"launchAtLogin":true,"theme":"dark","locale":"ko","version":"0.2.8","platform":"macos"})");
  std::lock_guard lock(shell->mu);
  // One request asks once, so the single entry belongs to the call above.
  ASSERT_EQ(shell->asked_on.size(), 1u);
  for (const std::thread& network : s.threads) EXPECT_NE(shell->asked_on[0], network.get_id());
}

TEST(ServerRoutes, PanelFocus) {
  {
    // Without a shell the call still succeeds and says that nothing was focused. An empty body,
    // blanks and an empty object all count as no wish.
    Server s;
    for (const char* body : {"", "  \n", "\f", "{}"})
      EXPECT_EQ(s.call("POST", "/api/app/focus", {}, body).body, R"({"ok":true,"focused":false,"hash":null})") << body;
  }
  auto shell = std::make_shared<FakeShell>();
  Server s(shell);
  struct Case {
    const char* body;
    int status;
    const char* reply;
  };
  // The import slug is trimmed, and an explicit hash wins over a route. The array form gives the
  // fields in order. Names are matched exactly, so Screen and Pair with capitals are refused.
  const Case cases[] = {
      {R"({"importSlug":" weather-pro ","importKind":"screen"})", 200,
       R"({"ok":true,"focused":true,"hash":"#store?import=weather-pro&kind=screen"})"},
      {R"({"importSlug":"weather-pro"})", 200, R"({"ok":true,"focused":true,"hash":"#store?import=weather-pro"})"},
      {R"({"hash":"#settings","route":"pair"})", 200, R"({"ok":true,"focused":true,"hash":"#settings"})"},
      {R"({"route":"pair"})", 200, R"({"ok":true,"focused":true,"hash":"#pair"})"},
      {R"(["#a",null,null,null])", 200, R"({"ok":true,"focused":true,"hash":"#a"})"},
      {R"({"importSlug":"ab"})", 400, R"({"ok":false,"message":"importSlug 格式无效"})"},
      {R"({"importSlug":"abc","importKind":"Screen"})", 400,
       R"({"ok":false,"message":"importKind 必须是 screen 或 template"})"},
      {R"({"hash":"settings"})", 400, R"({"ok":false,"message":"hash 包含非法字符或超过长度限制"})"},
      {R"({"route":"Pair"})", 400, R"({"ok":false,"message":"route 格式无效"})"},
      {"null", 400, R"({"ok":false,"message":"请求体必须是有效的 JSON"})"},
      {"{} x", 400, R"({"ok":false,"message":"请求体必须是有效的 JSON"})"},
  };
  for (const auto& c : cases) {
    Response r = s.call("POST", "/api/app/focus", {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // The five accepted rows each reached the shell; the refused ones stopped before it.
  EXPECT_EQ(shell->calls.size(), 5u);
  EXPECT_EQ(shell->calls[0], "focus:#store?import=weather-pro&kind=screen");
  // 128 characters with the hash sign is the longest accepted; one more is refused.
  const std::string hash128 = "#" + std::string(127, 'a');
  EXPECT_EQ(s.call("POST", "/api/app/focus", {}, "{\"hash\":\"" + hash128 + "\"}").status, 200);
  EXPECT_EQ(s.call("POST", "/api/app/focus", {}, "{\"hash\":\"" + hash128 + "a\"}").status, 400);
}

TEST(ServerRoutes, LargePanelFilesAreSentWhole) {
  Server s;
  // Larger than a socket buffer, with a pattern so that a wrong offset shows.
  std::string big(8 * 1024 * 1024 + 3, '\0');
  // The letters repeat every 26 bytes and shift by one every 4096, so a block sent twice or from
  // the wrong place does not match.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  test::write_file(s.dir / "panel" / "big.bin", big);
  Response whole = s.call("GET", "/big.bin");
  ASSERT_EQ(whole.status, 200);
  // EXPECT_TRUE, as EXPECT_EQ would print megabytes when it fails.
  EXPECT_TRUE(whole.body == big) << whole.body.size();
  Response part = s.call("GET", "/big.bin", {{"range", "bytes=100000-150000"}});
  ASSERT_EQ(part.status, 206);
  // Both ends of a range are included: 150000 - 100000 + 1 gives 50001 bytes.
  EXPECT_TRUE(part.body == big.substr(100000, 50001));
  Response head = s.call("HEAD", "/big.bin");
  EXPECT_EQ(head.header("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(head.body.empty());
  // Exactly one part, and one byte more.
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    const std::string cut = big.substr(777, size);
    // The same name is written anew for each size, so the second read must also notice that the
    // file has changed.
    test::write_file(s.dir / "panel" / "cut.bin", cut);
    EXPECT_TRUE(s.call("GET", "/cut.bin").body == cut) << size;
  }
}

TEST(ServerRoutes, PanelFilesOverHttp) {
  Server s;
  Response js = s.call("GET", "/assets/app.js");
  ASSERT_EQ(js.status, 200);
  EXPECT_EQ(js.body.size(), 65536u);
  // Copied, since the text has to be sent back in the next request.
  const std::string modified(js.header("last-modified"));
  ASSERT_FALSE(modified.empty());
  // The file has not changed since the date it was served with, so 304 without a body is enough.
  Response again = s.call("GET", "/assets/app.js", {{"if-modified-since", modified}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  Response part = s.call("GET", "/assets/app.js", {{"range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "xxxxxxxxxx");
  // The file ends at 65536, so a range that starts at 70000 has nothing to give.
  EXPECT_EQ(s.call("GET", "/assets/app.js", {{"range", "bytes=70000-"}}).status, 416);
  // The slash encoded, the dots encoded and neither. Any status will do, as long as the contents
  // of the password file do not come back.
  for (const char* evil : {"/..%2f..%2fetc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/assets/../../../etc/passwd"}) {
    Response r = s.call("GET", evil);
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << evil;
  }
  // A server without panel files: the root falls back to the health reply, while a file path gets
  // 404.
  Server missing(nullptr, false);
  Response root = missing.call("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("\"ok\":true"), std::string::npos);  // the health reply
  EXPECT_EQ(missing.call("GET", "/assets/app.js").status, 404);
}

}  // namespace
