/*
 * Runs the desktop's relay link against a fake relay and checks both ends: what reaches the relay,
 * and what the server reports through /api/health and its event channel. Most tests use
 * RelayDouble, which records room requests and can refuse, hang or drop them; the mask test uses
 * RawRoom, because it must see frame bytes. A test claims a room or spawns a link directly, then
 * waits with a time limit, so a link that stays down fails the test instead of blocking it. Gaps
 * between attempts are checked as lower bounds, since a busy machine can lengthen a delay.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <set>

#include "relay/link.hpp"
#include "relay/relay_test_util.hpp"
#include "support/events.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using namespace bv::test;
using json::Json;
using std::chrono::milliseconds;

namespace {

// Claims a room through the double and waits until its link is up.
void claim_room(Server& s, RelayDouble& relay) {
  // The relay seeing an open room and the server reporting it are separate events on different
  // threads. Both are awaited, so callers may read the health report straight away.
  ASSERT_EQ(claim(s, R"({"code":"123456"})").status, 200);
  ASSERT_TRUE(relay.wait_open_rooms(1, kWait));
  ASSERT_TRUE(wait_health(s, [](const Json& h) { return h["relayConnected"] == true; }));
}

// Null means that no such message came within kWait; callers assert on the result before they
// dereference it.
std::optional<Json> next_of_type(RelayDouble& relay, const std::string& type) {
  auto t = relay.next_of_type(type, kWait);
  if (!t) return std::nullopt;
  return parse_json(*t);
}

// `a` must be the earlier request, or the gap is negative. The cast truncates, so 19.9 ms counts
// as 19 and cannot pass for 20.
milliseconds gap(const RecordedRequest& a, const RecordedRequest& b) {
  return std::chrono::duration_cast<milliseconds>(b.at - a.at);
}

// A relay room seen as bytes on the wire: one loopback listener, and
// blocking reads and writes that give up after a bounded wait.
class RawRoom {
 public:
  RawRoom() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port stays 0 and the kernel picks a free one; parallel test runs do not
    // compete for a fixed port.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 4);
    // Reads back the port the kernel chose, which url() needs in host byte order.
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RawRoom() {
    // conn_ is still -1 if no connection was ever accepted.
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  // The destructor closes the descriptors, so a copy would close them a second time.
  RawRoom(const RawRoom&) = delete;
  RawRoom& operator=(const RawRoom&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Takes the next connection and switches it to WebSocket.
  bool accept_upgrade() {
    // A pending connection makes the listener readable, so accept does not block once this wait
    // succeeds.
    if (!ready(listener_)) return false;
    conn_ = ::accept(listener_, nullptr, nullptr);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string more;
      // One byte at a time, to stop exactly after the blank line: anything read beyond it would be
      // lost to next_mask, which must start on a frame boundary.
      if (!read(1, more)) return false;
      head += more;
    }
    const std::string name = "Sec-WebSocket-Key: ";
    const std::size_t at = head.find(name);
    if (at == std::string::npos) return false;
    const std::string key = head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
    // The WebSocket standard has the server append this fixed GUID to the client's key, hash the
    // result with SHA-1 and return the digest in base64. A client that checks the answer drops the
    // connection if it differs.
    const std::string accept_in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(accept_in.data()), accept_in.size(), digest);
    // The 20 digest bytes become 28 base64 characters, and EVP_EncodeBlock adds a terminating
    // zero, which the conversion to a string below relies on.
    unsigned char accept[64] = {};
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    return write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(reinterpret_cast<const char*>(accept)) + "\r\n\r\n");
  }

  bool write(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test program. A partial send counts as failure.
    return ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The next frame from the desktop: its mask key, or none when it is not
  // masked or does not come.
  std::optional<std::array<unsigned char, 4>> next_mask() {
    std::string h;
    if (!read(2, h)) return std::nullopt;
    // The low seven bits give the length up to 125. The value 126 means that two length bytes
    // follow and 127 that eight do, most significant first: 126 followed by 0x01 0x00 is 256.
    std::uint64_t length = static_cast<unsigned char>(h[1]) & 0x7f;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    std::string ext;
    if (extra && !read(extra, ext)) return std::nullopt;
    if (extra) {
      length = 0;
      for (char c : ext) length = length << 8 | static_cast<unsigned char>(c);
    }
    // The top bit of the second byte says whether a mask key follows.
    if (!(static_cast<unsigned char>(h[1]) & 0x80)) return std::nullopt;
    std::string mask;
    std::string payload;
    // The payload is not looked at, but it must be taken off the socket so that the next call
    // begins at a frame header.
    if (!read(4, mask) || !read(static_cast<std::size_t>(length), payload)) return std::nullopt;
    std::array<unsigned char, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(mask[i]);
    return out;
  }

 private:
  static bool ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Zero is a timeout and -1 an error; both count as not ready. A closed connection does count
    // as ready, and recv then reports the end.
    return ::poll(&p, 1, static_cast<int>(kWait.count())) == 1;
  }
  // Gathers exactly n bytes however the stream splits them. kWait limits each wait for more data,
  // not the whole read. With n at 0 it succeeds without touching the socket, which is how an empty
  // payload passes.
  bool read(std::size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      if (!ready(conn_)) return false;
      char buf[4096];
      // Asking for no more than is still missing leaves the following frame in the socket.
      const ssize_t got = ::recv(conn_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  int listener_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST(RelayLink, GlassesPresenceGreetingAndCommandsThroughTheRelay) {
  RelayDouble relay;
  auto s = relay_server(relay);
  claim_room(*s, relay);
  EXPECT_EQ(parse_json(s->call("GET", "/api/health").body)["glassesOnline"], 0);
  // Nothing is forwarded while the glasses are away.
  ASSERT_EQ(s->post_json("/api/todos", R"({"title":"unseen"})").status, 200);

  ASSERT_TRUE(relay.send_text(R"({"type":"relay.peer","role":"glasses","online":true})"));
  auto ack = next_of_type(relay, "hello.ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["paired"], true);
  EXPECT_EQ((*ack)["ok"], true);
  auto snap = next_of_type(relay, "dock.snapshot");
  ASSERT_TRUE(snap);
  // Equal revisions show that the greeting and the snapshot after it describe the same state.
  EXPECT_EQ((*snap)["payload"]["revision"], (*ack)["revision"]);
  EXPECT_EQ((*snap)["payload"]["connection"]["relayConnected"], true);
  EXPECT_EQ((*snap)["payload"]["connection"]["glassesOnline"], 1);
  EXPECT_TRUE(wait_health(*s, [](const Json& h) { return h["glassesOnline"] == 1; }));

  // A command from the glasses reaches the board; its snapshot comes back.
  ASSERT_TRUE(relay.send_text(R"({"type":"todo.create","title":"via relay"})"));
  // Snapshots without the new title may come first, so each is searched in turn. If the title
  // never turns up, the wait runs out and the ASSERT ends the loop.
  bool seen = false;
  while (!seen) {
    auto next = next_of_type(relay, "dock.snapshot");
    ASSERT_TRUE(next);
    for (const Json& t : (*next)["payload"]["todos"]) seen = seen || t["title"] == "via relay";
  }
  const auto todos = s->app->store->snapshot_state().todos;
  ASSERT_FALSE(todos.empty());
  EXPECT_EQ(todos.back().title, "via relay");

  // The relay path keeps the last of repeated keys.
  ASSERT_TRUE(relay.send_text(R"({"type":"ping","ts":1,"ts":2})"));
  auto pong = next_of_type(relay, "pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["ts"], 2);

  struct Refusal {
    std::string frame;
    std::string text;
  };
  // An unknown type gets the same text as broken JSON. pair.request gets a different one: the type
  // is recognised but not allowed on this path.
  const Refusal refusals[] = {
      {"not json", "无法识别消息"},
      {R"({"type":"nope"})", "无法识别消息"},
      {R"({"type":"pair.request","deviceName":"x"})", "不支持的操作"},
  };
  for (const Refusal& r : refusals) {
    ASSERT_TRUE(relay.send_text(r.frame));
    auto toast = next_of_type(relay, "dock.toast");
    ASSERT_TRUE(toast) << r.frame;
    EXPECT_EQ((*toast)["text"], r.text) << r.frame;
    EXPECT_EQ((*toast)["level"], "error");
    EXPECT_EQ((*toast)["durationMs"], 2400);
  }

  // The glasses leave: the count drops.
  ASSERT_TRUE(relay.send_text(R"({"type":"relay.peer","role":"glasses","online":"true"})"));
  // The frame above carries the string "true", not the boolean, and the glasses still count as
  // gone.
  EXPECT_TRUE(wait_health(*s, [](const Json& h) { return h["glassesOnline"] == 0; }));
}

TEST(RelayLink, DroppedConnectionIsMadeAgainAfterTheFirstDelay) {
  RelayDouble relay;
  auto s = relay_server(relay);
  claim_room(*s, relay);
  ASSERT_TRUE(relay.send_text(R"({"type":"relay.peer","role":"glasses","online":true})"));
  ASSERT_TRUE(next_of_type(relay, "hello.ack"));
  // Subscribed after the greeting and before the drop: the checks on marks[0] to marks[2] go by
  // position, so an earlier snapshot would shift them and a later start could miss one.
  auto rx = s->app->events->subscribe();
  relay.drop();
  // The count covers the whole life of the double: the first connection and the one after the
  // drop.
  ASSERT_TRUE(relay.wait_room_requests(2, kWait));
  ASSERT_TRUE(relay.wait_open_rooms(1, kWait));
  EXPECT_GE(gap(relay.room_requests()[0], relay.room_requests()[1]), fast_relay_timings().first_delay);
  // Presence does not survive the reconnect; the glasses stay at 0 until the relay announces them
  // again.
  EXPECT_TRUE(wait_health(*s, [](const Json& h) { return h["relayConnected"] == true && h["glassesOnline"] == 0; }));
  // The end of the session published the glasses leaving, then the relay.
  std::vector<std::pair<Json, Json>> marks;
  for (const Published& p : drain_events(rx))
    if (p.type == "dock.snapshot")
      marks.emplace_back(p.message["payload"]["connection"]["glassesOnline"],
                         p.message["payload"]["connection"]["relayConnected"]);
  // Snapshots may follow the reconnect, so only the first three are pinned: glasses gone with the
  // relay still up, relay down, relay up.
  ASSERT_GE(marks.size(), 3u);
  EXPECT_EQ(marks[0], (std::pair<Json, Json>{0, true}));
  EXPECT_EQ(marks[1], (std::pair<Json, Json>{0, false}));
  EXPECT_EQ(marks[2], (std::pair<Json, Json>{0, true}));
}

TEST(RelayLink, FailedAttemptsBackOffUpToTheMaximum) {
  RelayDouble relay;
  relay.set_room_mode(RelayDouble::RoomMode::Refuse, 500);
  auto s = relay_server(relay);
  ASSERT_EQ(claim(*s, R"({"code":"123456"})").status, 200);
  // Six requests give the five gaps compared below.
  ASSERT_TRUE(relay.wait_room_requests(6, kWait));
  const auto req = relay.room_requests();
  const RelayTimings t = fast_relay_timings();
  // With the fast timings this is 20, 40, 80, 80, 80 ms: the delay doubles until it meets the
  // maximum and then stays there.
  const milliseconds want[] = {t.first_delay, t.first_delay * 2, t.max_delay, t.max_delay, t.max_delay};
  for (std::size_t k = 0; k < std::size(want); ++k) EXPECT_GE(gap(req[k], req[k + 1]), want[k]) << k;
  // This wait is expected to fail and so lasts its full limit, hence 50 ms in place of kWait.
  EXPECT_FALSE(wait_health(
      *s, [](const Json& h) { return h["relayConnected"] == true; }, milliseconds(50)));
}

// Unlike the 500 above, a 403 is final: the link gives up instead of backing off.
TEST(RelayLink, RefusedCredentialsStopTheLink) {
  RelayDouble relay;
  relay.set_room_mode(RelayDouble::RoomMode::Refuse, 403);
  auto s = relay_server(relay);
  ASSERT_EQ(claim(*s, R"({"code":"123456"})").status, 200);
  ASSERT_TRUE(relay.wait_room_requests(1, kWait));
  // The first three back-off delays add up to 20 + 40 + 80 = 140 ms, so a link that still retried
  // would show itself well within 300 ms.
  EXPECT_FALSE(relay.wait_room_requests(2, milliseconds(300)));
}

TEST(RelayLink, UnansweredUpgradeEndsAtTheDeadlineAndIsRetried) {
  RelayDouble relay;
  relay.set_room_mode(RelayDouble::RoomMode::Hang);
  auto s = relay_server(relay);
  ASSERT_EQ(claim(*s, R"({"code":"123456"})").status, 200);
  ASSERT_TRUE(relay.wait_room_requests(3, kWait));
  const auto req = relay.room_requests();
  const RelayTimings t = fast_relay_timings();
  // The hanging attempt must last its full deadline before the next one starts. At 150 ms that is
  // longer than the largest back-off, so a delay alone does not explain the gap.
  EXPECT_GE(gap(req[0], req[1]), t.connect_deadline);
  // Once the relay answers again, the link comes up.
  relay.set_room_mode(RelayDouble::RoomMode::Accept);
  EXPECT_TRUE(relay.wait_open_rooms(1, kWait));
  EXPECT_TRUE(wait_health(*s, [](const Json& h) { return h["relayConnected"] == true; }));
}

TEST(RelayLink, ReplacementKeepsTheRoomConnected) {
  RelayDouble relay;
  auto s = relay_server(relay);
  claim_room(*s, relay);
  auto rx = s->app->events->subscribe();
  // Starts a second link for the binding the claim has just stored, while the first is still
  // connected.
  spawn_relay_link(*s->app, *s->app->store->snapshot_state().devices[0].relay);
  // The newest connection is the one that answers; the old one is gone.
  ASSERT_TRUE(relay.wait_rooms(2, 1, kWait));
  ASSERT_TRUE(relay.send_text(R"({"type":"ping","ts":7})"));
  auto pong = next_of_type(relay, "pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["ts"], 7);
  EXPECT_TRUE(wait_health(*s, [](const Json& h) { return h["relayConnected"] == true; }));
  // The old link's end must not mark the relay as down once its successor has taken over, so no
  // snapshot published during the change may say so.
  for (const Published& p : drain_events(rx)) {
    if (p.type == "dock.snapshot") {
      EXPECT_EQ(p.message["payload"]["connection"]["relayConnected"], true);
    }
  }
  // Network threads also use the task table, so it is read under its mutex. One entry means that
  // the new link took the old one's place.
  std::lock_guard lock(s->app->relay_links.mu);
  EXPECT_EQ(s->app->relay_links.tasks.size(), 1u);
}

TEST(RelayLink, StoredBindingsConnectWhenTheServerStarts) {
  RelayDouble relay;
  // Declared before both servers and so destroyed after them; it carries the binding from one to
  // the other.
  TempDir data;
  {
    auto first = relay_server(relay, data.path());
    claim_room(*first, relay);
  }
  ASSERT_TRUE(relay.wait_open_rooms(0, kWait));
  auto second = relay_server(relay, data.path());
  // The first server's request is counted too, so the second server's is number 2, at index 1.
  ASSERT_TRUE(relay.wait_room_requests(2, kWait));
  // The second server was never asked to claim, so the room and token can only come from the data
  // directory.
  EXPECT_EQ(relay.room_requests()[1].target, "/ws/room/room-1?role=desktop&token=tok-1");
  EXPECT_TRUE(wait_health(*second, [](const Json& h) { return h["relayConnected"] == true; }));
}

TEST(RelayLink, EveryAttemptSendsAFreshKey) {
  RelayDouble relay;
  relay.set_room_mode(RelayDouble::RoomMode::Refuse, 500);
  auto s = relay_server(relay);
  ASSERT_EQ(claim(*s, R"({"code":"123456"})").status, 200);
  // Attempts resume on any of the server's four threads: enough of them that
  // one thread makes more than four.
  ASSERT_TRUE(relay.wait_room_requests(17, kWait));
  // Four threads could share 16 attempts at four each; the seventeenth forces a fifth on one of
  // them.
  const auto requests = relay.room_requests();
  std::set<std::string> keys;
  for (const RecordedRequest& r : requests) {
    std::string key;
    for (const auto& [name, value] : r.headers)
      if (name == "Sec-WebSocket-Key") key = value;
    // 16 bytes in base64.
    EXPECT_EQ(key.size(), 24u) << key;
    // Fifteen of the 16 bytes fill 20 characters; the last one takes two more and two padding
    // signs, 24 in all.
    EXPECT_EQ(key.substr(22), "==") << key;
    keys.insert(key);
  }
  // The set merges equal keys, so one repeat makes it smaller than the request list.
  EXPECT_EQ(keys.size(), requests.size());
}

TEST(RelayLink, FrameMasksDoNotRepeat) {
  RawRoom room;
  Server s;
  // No claim is needed: the link is given RawRoom's address directly.
  spawn_relay_link(*s.app, RelayBinding{room.url(), "room-m", "tok-m"});
  ASSERT_TRUE(room.accept_upgrade());
  // Each ping is answered with a pong, a masked frame of its own. Enough of
  // them that every network thread makes more than sixteen.
  constexpr int kFrames = 80;
  std::set<std::array<unsigned char, 4>> masks;
  for (int i = 0; i < kFrames; ++i) {
    // 0x89 is a final ping frame and 0x00 says unmasked and empty. The explicit length keeps the
    // zero byte, at which a plain literal would end.
    ASSERT_TRUE(room.write(std::string("\x89\x00", 2)));
    // Reading one answer before the next ping keeps both sides in step.
    auto mask = room.next_mask();
    ASSERT_TRUE(mask) << i;
    masks.insert(*mask);
  }
  // Random masks could clash by chance, but 80 of them form 3160 pairs over 2^32 values, less than
  // one chance in a million.
  EXPECT_EQ(masks.size(), static_cast<std::size_t>(kFrames));
}
