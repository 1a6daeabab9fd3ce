// What a hostile peer can make a session cost, over real sockets: message
// limits before and after pairing, the unpaired places per address and in
// all, the pairing deadline, two Origin headers, and folder redirects.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "support/http_call.hpp"
#include "support/live_server.hpp"
#include "support/ws_client.hpp"

using namespace bv;
using bv::test::Server;
using bv::test::WsClient;
using json::Json;
using namespace std::chrono_literals;

namespace {

// The fixture stores this token for its one paired device. Tests present it in the query string of
// the upgrade or as deviceToken in a hello.
constexpr const char* kToken = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::size_t kKiB = 1024;
// This hello carries no deviceToken, yet over loopback the tests expect a hello.ack with paired
// true in answer to it.
constexpr const char* kSimHello = R"({"type":"hello","client":"desktop-sim","version":"1"})";

// The request bytes exactly as given (headers may repeat), the response
// read back.
Response raw_call(std::uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  stream.expires_after(5s);
  // write loops until every byte is sent, so the server is not left waiting for the rest of a
  // half-sent request.
  boost::asio::write(stream, boost::asio::buffer(bytes));
  return test::read_response(stream);
}

// extra must be empty or whole header lines, each ending in CRLF, because the CRLF added after it
// is the blank line that ends the head.
std::string upgrade_request(const std::string& target, std::uint16_t port, const std::string& extra) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extra + "\r\n";
}

bool stays_open(WsClient& c) {
  // A ping is answered only while the session runs.
  if (!c.send_text(R"({"type":"ping","ts":7})")) return false;
  // The pong is the proof. A send alone can succeed locally after the other side has already gone.
  return c.next_of("pong").has_value();
}

// Each test gets its own server with one paired device in its store. Derived fixtures hand in a
// configure function to change the session limits that server starts with.
class SessionLimitsTest : public ::testing::Test {
 protected:
  explicit SessionLimitsTest(Server::Configure configure = {}) : s(nullptr, true, std::move(configure)) {
    // EXPECT and not ASSERT, since ASSERT returns from the enclosing function and does not compile
    // in a constructor.
    EXPECT_TRUE(s.app->store->mutate_state([&](PersistentState& st) {
      st.devices.push_back(PairedDevice{"pair-9", kToken, "Glasses", std::nullopt});
    }));
  }
  // Clients are owned through a pointer so that a test can hold several open at once and end one
  // of them by dropping it.
  std::unique_ptr<WsClient> connect(const std::string& target = "/ws/glasses") {
    return std::make_unique<WsClient>(s.port(), target);
  }

  Server s;
};

TEST_F(SessionLimitsTest, MessagesAreLimitedBeforeAndAfterPairing) {
  struct Case {
    const char* name;
    std::string target;
    bool pair_by_hello;
    std::size_t limit;
  };
  // Unpaired is 64 * 1024 = 65536 bytes, paired is 1048576. The third case starts unpaired on the
  // same target as the first, so it shows that the limit rises on a socket that is already open.
  const std::vector<Case> cases{
      {"unpaired", "/ws/glasses", false, 64 * kKiB},
      {"paired by token", std::string("/ws/glasses?token=") + kToken, false, 1024 * kKiB},
      {"paired by hello", "/ws/glasses", true, 1024 * kKiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = connect(c.target);
    ASSERT_EQ(ws->status(), 101);
    if (c.pair_by_hello) {
      ASSERT_TRUE(ws->send_text(kSimHello));
      // The ack has to arrive before the large message goes out, or that message could still meet
      // the smaller limit.
      auto ack = ws->next_of("hello.ack");
      ASSERT_TRUE(ack && (*ack)["paired"] == true);
    }
    // Exactly the limit is read (and refused as no message).
    ASSERT_TRUE(ws->send_text(std::string(c.limit, 'x')));
    // A run of x is not JSON, so this toast shows that the whole message was read and then refused
    // for its content, with the session still running.
    auto toast = ws->next_of("dock.toast");
    ASSERT_TRUE(toast);
    EXPECT_EQ((*toast)["text"], "无法识别消息");
    // One byte more ends the session with 1009.
    (void)ws->send_text(std::string(c.limit + 1, 'x'));
    // The result of the send is dropped because the server may close while bytes are still going
    // out. The close code decides.
    EXPECT_TRUE(ws->ended());
    EXPECT_EQ(ws->close_code(), std::optional<std::uint16_t>(1009));
  }
  // The panel socket reads nothing, but not without bound either.
  auto panel = connect("/ws/ui");
  ASSERT_EQ(panel->status(), 101);
  (void)panel->send_text(std::string(1024 * kKiB + 1, 'x'));
  EXPECT_TRUE(panel->ended());
  EXPECT_EQ(panel->close_code(), std::optional<std::uint16_t>(1009));
}

TEST_F(SessionLimitsTest, EightUnpairedSessionsPerAddress) {
  s.peer("10.0.0.5");
  std::vector<std::unique_ptr<WsClient>> held;
  for (int k = 0; k < 8; ++k) {
    held.push_back(connect());
    ASSERT_EQ(held.back()->status(), 101) << k;
  }
  // The ninth start is refused at the HTTP stage, so there is a status and a JSON body to read
  // instead of a close code.
  auto over = connect();
  EXPECT_EQ(over->status(), 503);
  EXPECT_EQ(json::parse(over->refusal_body(), json::DupKeys::Keep).value["message"], "未配对的连接过多，请稍后再试");
  // A paired start takes no place.
  auto with_token = connect(std::string("/ws/glasses?token=") + kToken);
  EXPECT_EQ(with_token->status(), 101);
  // Another address has places of its own.
  s.peer("10.0.0.6");
  // This client is a temporary that goes at the end of the statement. Only the status matters
  // here.
  EXPECT_EQ(connect()->status(), 101);

  // Pairing gives the place back at once.
  ASSERT_TRUE(held[0]->send_text(
      std::string(R"({"type":"hello","client":"glasses-aiui","version":"1","deviceToken":")") + kToken + "\"}"));
  auto ack = held[0]->next_of("hello.ack");
  ASSERT_TRUE(ack && (*ack)["paired"] == true);
  s.peer("10.0.0.5");
  // Seven unpaired sessions are left, so this one takes the eighth place. It must stay in a
  // variable, or the refusal expected below would depend on when its place came back.
  auto next = connect();
  EXPECT_EQ(next->status(), 101);
  EXPECT_EQ(connect()->status(), 503);

  // So does a session that ends (once the server has seen it go).
  held[1].reset();
  bool again = false;
  // The server notices the closed socket in its own time, so the test retries, up to 200 pauses of
  // 10 ms or about two seconds.
  for (int attempt = 0; attempt < 200 && !again; ++attempt) {
    again = connect()->status() == 101;
    if (!again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again);
}

class SessionTotalTest : public SessionLimitsTest {
 protected:
  // A total of 3 lies below the eight places per address, so a refusal in this fixture comes from
  // the total.
  SessionTotalTest() : SessionLimitsTest([](ServerStartConfig& c) { c.session_limits.unpaired_total = 3; }) {}
};

TEST_F(SessionTotalTest, UnpairedSessionsOfOtherMachinesAreCappedInAllButLoopbackIsNot) {
  std::vector<std::unique_ptr<WsClient>> held;
  for (const char* ip : {"10.0.0.1", "10.0.0.1", "10.0.0.2"}) {
    s.peer(ip);
    held.push_back(connect());
    ASSERT_EQ(held.back()->status(), 101) << ip;
  }
  s.peer("10.0.0.3");
  EXPECT_EQ(connect()->status(), 503);
  // The panel's own machine still gets in.
  s.server->override_peer_for_tests(std::nullopt);
  auto local = connect();
  EXPECT_EQ(local->status(), 101);
  EXPECT_TRUE(stays_open(*local));
}

class PairingDeadlineTest : public SessionLimitsTest {
 protected:
  PairingDeadlineTest() : SessionLimitsTest([](ServerStartConfig& c) { c.session_limits.unpaired_deadline = 300ms; }) {}
};

TEST_F(PairingDeadlineTest, AnUnpairedSessionIsClosedAfterTheDeadline) {
  // The two sessions that pair are opened before the waiting one. They are older when it is
  // closed, so their survival comes from pairing and not from a later start.
  auto with_token = connect(std::string("/ws/glasses?token=") + kToken);
  auto paired_later = connect();
  ASSERT_TRUE(paired_later->send_text(kSimHello));
  ASSERT_TRUE(paired_later->next_of("hello.ack"));
  auto waiting = connect();
  ASSERT_EQ(waiting->status(), 101);
  // Talking does not count as pairing.
  ASSERT_TRUE(stays_open(*waiting));
  // The wait is far longer than the 300 ms deadline to leave room for a slow machine.
  EXPECT_TRUE(waiting->ended(5000ms));
  EXPECT_EQ(waiting->close_code(), std::optional<std::uint16_t>(1008));
  // The paired ones outlive it.
  EXPECT_TRUE(stays_open(*with_token));
  EXPECT_TRUE(stays_open(*paired_later));
}

TEST_F(SessionLimitsTest, TwoOriginHeadersAreRefused) {
  // The origin is built from the port the server really got, so the first case is a true match.
  const std::string panel = "Origin: http://127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  const std::string foreign = "Origin: http://evil.example\r\n";
  struct Case {
    const char* name;
    std::string origins;
    int status;
  };
  // The third case repeats an origin that is accepted alone, so the count of headers matters and
  // not only their values.
  for (const Case& c : {Case{"panel only", panel, 101}, Case{"panel then foreign", panel + foreign, 403},
                        Case{"twice the panel", panel + panel, 403}}) {
    SCOPED_TRACE(c.name);
    for (const char* target : {"/ws/glasses", "/ws/ui"})
      EXPECT_EQ(raw_call(s.port(), upgrade_request(target, s.port(), c.origins)).status, c.status) << target;
    const std::string body = R"({"title":"x"})";
    Response put = raw_call(
        s.port(), "POST /api/todos HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + c.origins +
                      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    if (c.status == 403) {
      EXPECT_EQ(put.status, 403);
      EXPECT_EQ(json::parse(put.body, json::DupKeys::Keep).value["message"], "请在运行 Brimvale 的电脑上操作");
    } else {
      // The allowed case only shows that the origin did not stop the request. What else the route
      // answers is not judged here.
      EXPECT_NE(put.status, 403) << put.body;
    }
  }
}

TEST_F(SessionLimitsTest, FolderRedirectsNeverNameAHost) {
  std::filesystem::create_directories(s.dir / "panel" / "sub");
  // On POSIX systems a backslash is an ordinary character in a file name, so this makes a folder
  // called \odd.
  std::filesystem::create_directories(s.dir / "panel" / "\\odd");
  struct Case {
    const char* target;
    const char* location;
  };
  // Browsers read a Location that starts with // as a host name, and treat a backslash there like
  // a slash. So leading slashes collapse to one, the backslash is escaped as %5C, and the query is
  // kept after the added slash.
  for (const Case& c :
       {Case{"/sub", "/sub/"}, Case{"//sub", "/sub/"}, Case{"///sub?a=1", "/sub/?a=1"}, Case{"/\\odd", "/%5Codd/"}}) {
    Response r = raw_call(s.port(), std::string("GET ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(r.status, 307) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
  }
}

}  // namespace
