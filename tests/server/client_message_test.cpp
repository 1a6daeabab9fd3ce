// The client message reader and the server message writer.
#include <gtest/gtest.h>

#include "server/sessions/client_message.hpp"
#include "server/state/messages.hpp"
#include "storage/defaults.hpp"
#include "widgets/countdown.hpp"

using namespace bv;
using json::DupKeys;
using M = ClientMessage;

namespace {

// A refused text is recorded as a failure and the test goes on with a ping of 0. If the caller
// expects another message type, its std::get then throws, which also fails the test.
ClientMessage read_ok(const std::string& text, DupKeys mode = DupKeys::Keep) {
  Result<ClientMessage> r = parse_client_message(text, mode);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : ClientMessage{M::Ping{0}};
}

}  // namespace

TEST(ClientMessageReader, AcceptedFormsAndTheirValues) {
  EXPECT_EQ(std::get<M::Ping>(read_ok(R"({"type":"ping","ts":5})").value).ts, 5);
  // A message may also be an array: the type comes first and the fields follow by position. Spaces
  // around the frame are allowed.
  EXPECT_EQ(std::get<M::Ping>(read_ok(R"( ["ping",-7] )").value).ts, -7);
  // The type need not be the first key, and the largest signed 64-bit value is read without loss.
  // One more is refused in the test below.
  EXPECT_EQ(std::get<M::Ping>(read_ok(R"({"ts":9223372036854775807,"type":"ping"})").value).ts, INT64_MAX);
  // An absent optional field and an explicit null mean the same: `done` stays empty, which differs
  // from false.
  for (const char* t : {R"({"type":"todo.toggle","id":"a"})", R"({"type":"todo.toggle","id":"a","done":null})"}) {
    M::TodoToggle m = std::get<M::TodoToggle>(read_ok(t).value);
    EXPECT_EQ(m.id, "a");
    EXPECT_FALSE(m.done);
  }
  // The extra key "x" with its nested value is skipped, so a client may send fields that this
  // reader does not know.
  EXPECT_EQ(std::get<M::DeckInvoke>(read_ok(R"({"type":"deck.invoke","slotId":"s","x":{"y":[1]}})").value).slotId, "s");
  // A client name may be given as an object with the name as its only key and null as its value,
  // besides the plain string.
  M::Hello h = std::get<M::Hello>(read_ok(R"({"type":"hello","client":{"desktop-sim":null},"version":"2"})").value);
  EXPECT_EQ(h.client, DockProfile::desktop_sim);
  EXPECT_FALSE(h.deviceToken);
  // Each piece starts with its own comma because it is put between the prompt and the closing
  // brace. The empty piece leaves the field out.
  for (const char* src : {"", R"(,"source":null)", R"(,"source":"glasses_voice")"})
    EXPECT_TRUE(
        parse_client_message(std::string(R"({"type":"codex.dispatch","prompt":"p")") + src + "}", DupKeys::Keep))
        << src;
  // A patch carries only the changed fields, so it is applied to a default layout to see the
  // result.
  M::LayoutUpdate l = std::get<M::LayoutUpdate>(read_ok(R"({"type":"layout.update","patch":{"snapDeg":5}})").value);
  EXPECT_EQ(apply_layout_patch(LayoutConfig{}, l.patch).snapDeg, 5);
  // An empty patch is valid and changes nothing, whereas leaving out `patch` is refused.
  EXPECT_EQ(std::get<M::LayoutUpdate>(read_ok(R"({"type":"layout.update","patch":{}})").value).patch, LayoutPatch{});
  // Missing overhead fields are filled with their defaults, so an empty object equals the default
  // configuration.
  EXPECT_EQ(std::get<M::OverheadUpdate>(read_ok(R"({"type":"overhead.update","overhead":{}})").value).overhead,
            default_overhead_config());
  // In the array form an optional field cannot be left out, as the action behind it would move up.
  // Null holds its place.
  M::CountdownAction c = std::get<M::CountdownAction>(read_ok(R"(["countdown.action",null,"quick_start"])").value);
  EXPECT_FALSE(c.id);
  EXPECT_EQ(c.action, "quick_start");
  EXPECT_EQ(read_ok(R"({"type":"icons.request"})").tag(), "icons.request");

  // The relay path keeps the last of a repeated key; the local one refuses it.
  const std::string twice = R"({"type":"deck.invoke","slotId":"a","slotId":"b"})";
  EXPECT_EQ(std::get<M::DeckInvoke>(read_ok(twice, DupKeys::Collapse).value).slotId, "b");
  EXPECT_FALSE(parse_client_message(twice, DupKeys::Keep));
}

TEST(ClientMessageReader, RefusedFrames) {
  // Near misses of the accepted forms. Type names must match exactly, so "PING" and "ping " fail.
  // Integers take no fraction, string or null: even 5.0 is refused for ts, as is
  // 9223372036854775808, one above the signed 64-bit maximum. An array needs exactly its number of
  // fields: ["ping"] is too short and ["ping",7,8] too long. A second value after the first and a
  // repeated type key are refused too.
  for (const char* t : {"",
                        "nope",
                        "5",
                        "null",
                        "\"ping\"",
                        "{}",
                        "[]",
                        "[5]",
                        R"({"type":5})",
                        R"({"type":"PING","ts":1})",
                        R"({"type":"ping "})",
                        R"({"type":"ping"})",
                        R"({"type":"ping","ts":5.0})",
                        R"({"type":"ping","ts":"5"})",
                        R"({"type":"ping","ts":null})",
                        R"({"type":"ping","ts":9223372036854775808})",
                        R"(["ping"])",
                        R"(["ping",7,8])",
                        R"({"type":"ping","ts":1}{})",
                        R"({"type":"ping","type":"ping","ts":1})",
                        R"({"type":"hello","version":"1"})",
                        R"({"type":"hello","client":"glasses-aiui","version":1})",
                        R"({"type":"hello","client":"glasses","version":"1"})",
                        R"({"type":"pair.join","code":"123456"})",
                        R"({"type":"deck.page","pageIndex":-1})",
                        R"({"type":"deck.page","pageIndex":1.5})",
                        R"({"type":"codex.dispatch","prompt":"p","source":"desktop"})",
                        R"({"type":"layout.update"})",
                        R"({"type":"layout.update","patch":{"snapDeg":256}})",
                        R"({"type":"layout.update","patch":{"snapDeg":4.0}})",
                        R"({"type":"layout.update","patch":[1,2]})",
                        R"({"type":"overhead.update","overhead":null})",
                        R"({"type":"overhead.update","overhead":{"ufo":1}})",
                        R"({"type":"todo.create","title":"t","priority":"p4"})",
                        R"({"type":"countdown.action","id":"x"})"}) {
    // The text is printed with a failure, and the loop goes on, so one run shows each frame that
    // was wrongly accepted.
    EXPECT_FALSE(parse_client_message(t, DupKeys::Keep)) << t;
  }
  // Looks up the type name alone. The error quotes the unknown name and also names known types, in
  // backquotes.
  Result<std::size_t> unknown = deserialize_client_message("todo.delete");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("`todo.delete`"), std::string::npos);
  EXPECT_NE(unknown.error().message.find("`overhead.update`"), std::string::npos);
  EXPECT_EQ(deserialize_client_message("overhead.update").value(), 14u);
}

// Whole texts are compared, so the key order, the absence of spaces and the left-out keys are all
// part of what clients receive. An empty optional leaves its key out and is not written as null.
TEST(ServerMessageWriter, KeysInOrderAndLeftOutOptionals) {
  EXPECT_EQ(ServerMessage::pong(-5, 10).text(), R"({"type":"pong","ts":-5,"serverTs":10})");
  // The text holds a quote, a backslash, a line feed and a Chinese character. The first three are
  // escaped, and the last is written as it is.
  EXPECT_EQ(ServerMessage::dock_toast(Toast{"warn", "a\"\\\n中", std::nullopt}).text(),
            R"({"type":"dock.toast","level":"warn","text":"a\"\\\n中"})");
  EXPECT_EQ(ServerMessage::deck_result("s", false, "m", std::nullopt).text(),
            R"({"type":"deck.result","slotId":"s","ok":false,"message":"m"})");
  EXPECT_EQ(ServerMessage::deck_result("s", true, "m", std::string("Files")).text(),
            R"({"type":"deck.result","slotId":"s","ok":true,"message":"m","activeApp":"Files"})");
  EXPECT_EQ(ServerMessage::codex_event("t", "running", std::nullopt, std::nullopt).text(),
            R"({"type":"codex.event","taskId":"t","status":"running"})");
  EXPECT_EQ(ServerMessage::codex_event("t", "done", std::string("p"), std::string("l")).text(),
            R"({"type":"codex.event","taskId":"t","status":"done","progressText":"p","logLine":"l"})");
  // The single false sets both `ok` and `paired`.
  EXPECT_EQ(ServerMessage::hello_ack(false, "desk", 3).text(),
            R"({"type":"hello.ack","ok":false,"paired":false,"serverName":"desk","revision":3})");
  // The code is text, so its leading zeros survive. As a number, 004200 would become 4200.
  EXPECT_EQ(ServerMessage::pair_code("004200", 7).text(), R"({"type":"pair.code","code":"004200","expiresAt":7})");
  EXPECT_EQ(ServerMessage::pair_confirmed("p", "t", {"ws://1.2.3.4:1/ws/glasses"}).text(),
            R"({"type":"pair.confirmed","pairId":"p","deviceToken":"t","lanUrls":["ws://1.2.3.4:1/ws/glasses"]})");
  // The payload is passed as finished JSON and placed in the message unchanged. The revision is
  // given separately, so the caller must pass the same one that the payload has, here 9 in both.
  ServerMessage snap = ServerMessage::dock_snapshot(9, R"({"revision":9})");
  EXPECT_EQ(snap.text(), R"({"type":"dock.snapshot","payload":{"revision":9}})");
  EXPECT_EQ(snap.revision(), std::optional<std::uint64_t>(9));
  // Messages without a revision of their own, such as a pong, return an empty optional and not 0.
  EXPECT_FALSE(ServerMessage::pong(1, 2).revision());
}
