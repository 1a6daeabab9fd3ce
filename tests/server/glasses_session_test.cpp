// The glasses and panel sockets over real WebSockets: pairing by code, the
// device token, what reaches which session, every refusal and malformed
// frames, the guessing limits and the orderly shutdown.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <fstream>
#include <sstream>

#include "json/json.hpp"
#include "server/sessions/pairing.hpp"
#include "support/events.hpp"
#include "support/live_server.hpp"
#include "support/ws_client.hpp"
#include "widgets/countdown.hpp"

using namespace bv;
using bv::test::Server;
using bv::test::WsClient;
using json::Json;
using namespace std::chrono_literals;

namespace {

// Start time of the manual clock, in milliseconds. Since it is fixed, expiry times and the server
// time in a pong can be compared exactly.
constexpr std::int64_t kNow = 1'767'225'570'000;
// The token of a device that add_device puts into the state, so tests can start with a paired
// session without going through a code. It works only after that call.
constexpr const char* kToken = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

Json body_json(const Response& r) { return json::parse(r.body, json::DupKeys::Keep).value; }

// A file that cannot be opened gives an empty string, so a missing state file shows up as a failed
// search for its content.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// False when no frame arrived in time, so the result of next() can be passed in unchecked. A toast
// without durationMs does not match either, such as the one the panel test sends itself.
bool is_toast(const std::optional<Json>& m, const std::string& level, const std::string& text) {
  return m && (*m)["type"] == "dock.toast" && (*m)["level"] == level && (*m)["text"] == text &&
         (*m)["durationMs"] == 2400;
}

class Sessions : public ::testing::Test {
 protected:
  // Declared before the server, which uses it until it is destroyed. Time moves only through
  // advance(); the real waits in next() do not touch it, so a code cannot expire by accident
  // during a slow test.
  ManualClock clock{kNow};
  Server s{nullptr, true, {}, clock};

  // Writes to the store directly, with no pairing and no confirmation sent. The pair id is fixed,
  // so call it once per test. A failed ASSERT leaves this helper only, not the test that called
  // it.
  void add_device(const std::string& token, const std::string& name = "Old Glasses") {
    ASSERT_TRUE(s.app->store->mutate_state([&](PersistentState& st) {
      st.devices.push_back(PairedDevice{"pair-1", token, name, std::nullopt});
    }));
  }
  // For connections that are expected to open. Tests of refused upgrades create a WsClient
  // themselves, because a status other than 101 counts as a failure here.
  std::unique_ptr<WsClient> connect(const std::string& target = "/ws/glasses", HeaderList headers = {}) {
    auto c = std::make_unique<WsClient>(s.port(), target, std::move(headers));
    EXPECT_EQ(c->status(), 101) << target;
    return c;
  }
  // A glasses session paired by its query token, its first snapshot read.
  std::unique_ptr<WsClient> paired(std::uint64_t* revision = nullptr) {
    // Needs add_device(kToken) first: with an unknown token the session opens unpaired and no
    // snapshot comes. As the first snapshot is read here, the caller's next frame is one sent
    // after the join. Without a snapshot the revision stays untouched.
    auto c = connect(std::string("/ws/glasses?token=") + kToken);
    auto first = c->next();
    EXPECT_TRUE(first && (*first)["type"] == "dock.snapshot");
    if (first && revision) *revision = (*first)["payload"]["revision"];
    return c;
  }
  // Asks for a new code each time it is called, which the guessing test uses to get a working code
  // after the old one was dropped.
  std::string panel_code() {
    Response r = s.call("POST", "/api/pair/generate");
    EXPECT_EQ(r.status, 200);
    return body_json(r)["code"];
  }
  // Goes through Json so that names and codes are escaped properly. Codes are not checked here,
  // and tests use that to send malformed ones.
  static std::string join(const std::string& code, const std::string& name = "My Glasses") {
    return Json{{"type", "pair.join"}, {"code", code}, {"deviceName", name}}.dump();
  }
  // Reads the live set under its lock. Tests poll it to learn that the server has noticed a closed
  // connection.
  std::size_t glasses_online() {
    std::lock_guard lock(s.app->live.mu);
    return s.app->live.value.glasses_sessions_online.size();
  }
};

TEST_F(Sessions, PairByThePanelsCodeThenReconnectWithTheToken) {
  Response gen = s.call("POST", "/api/pair/generate");
  ASSERT_EQ(gen.status, 200);
  Json g = body_json(gen);
  std::vector<std::string> keys;
  // Collects the names in the order of the reply, so this checks the order of the members and that
  // there are no others.
  for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "code", "expiresAt", "lanUrls"}));
  EXPECT_EQ(g["expiresAt"], kNow + 300'000);

  auto glasses = connect();
  // Unpaired: nothing arrives until it speaks.
  EXPECT_FALSE(glasses->next(200ms));
  ASSERT_TRUE(glasses->send_text(join(g["code"], "  Lens  ")));
  auto confirmed = glasses->next();
  ASSERT_TRUE(confirmed);
  ASSERT_EQ((*confirmed)["type"], "pair.confirmed");
  const std::string pair_id = (*confirmed)["pairId"];
  const std::string token = (*confirmed)["deviceToken"];
  // The usual layout of a UUID: groups of 8, 4, 4, 4 and 12 digits with hyphens between them,
  // which makes 36 characters and puts the hyphens at 8, 13, 18 and 23.
  ASSERT_EQ(pair_id.size(), 36u);
  for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(pair_id[at], '-');
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ((*confirmed)["lanUrls"].size(), 1u);
  // The board follows the confirmation without a further request, and its counts already include
  // this device and this session.
  auto board = glasses->next();
  ASSERT_TRUE(board && (*board)["type"] == "dock.snapshot");
  EXPECT_EQ((*board)["payload"]["connection"]["pairedCount"], 1);
  EXPECT_EQ((*board)["payload"]["connection"]["glassesOnline"], 1);

  // Saved before it was confirmed, with the name as given.
  const std::string file = read_file(s.dir / "data" / "state.json");
  EXPECT_NE(file.find(token), std::string::npos);
  EXPECT_NE(file.find("\"deviceName\": \"  Lens  \""), std::string::npos);

  // A used code is gone.
  auto other = connect();
  // A used code gets the same text as a wrong one, so the sender cannot tell which of the two it
  // was.
  ASSERT_TRUE(other->send_text(join(g["code"])));
  EXPECT_TRUE(is_toast(other->next(), "error", "配对码无效或已过期"));

  // The first session is ended so that it does not count next to the new one. `other` is still
  // connected, but it is not paired and so does not add to the online count.
  glasses.reset();
  auto again = connect("/ws/glasses?token=" + token);
  auto first = again->next();
  ASSERT_TRUE(first && (*first)["type"] == "dock.snapshot");
  EXPECT_EQ((*first)["payload"]["connection"]["glassesOnline"], 1);
  // hello on a paired session: the board again, at the current revision.
  ASSERT_TRUE(again->send_text(R"({"type":"hello","client":"glasses-aiui","version":"1.0"})"));
  auto ack = again->next();
  ASSERT_TRUE(ack);
  // Compared as text, which fixes the order of the members. The revision equals that of the first
  // snapshot: a hello on a paired session changes nothing in the state.
  EXPECT_EQ(ack->dump(), Json({{"type", "hello.ack"},
                               {"ok", true},
                               {"paired", true},
                               {"serverName", "desk"},
                               {"revision", (*first)["payload"]["revision"]}})
                             .dump());
  auto second = again->next();
  ASSERT_TRUE(second && (*second)["type"] == "dock.snapshot");
  EXPECT_EQ((*second)["payload"]["revision"], (*first)["payload"]["revision"]);
}

TEST_F(Sessions, WrongMalformedAndExpiredCodes) {
  const std::string code = panel_code();
  auto glasses = connect();
  // Picks a well-formed code that surely differs from the real one, whichever code the server
  // drew.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  // Five digits, seven digits, and a space followed by the last five digits of the real code. The
  // last has the right length, so checking the length alone would let it through to the lookup.
  for (const std::string& c : {std::string("12345"), std::string("1234567"), " " + code.substr(1)}) {
    ASSERT_TRUE(glasses->send_text(join(c)));
    EXPECT_TRUE(is_toast(glasses->next(), "error", "配对码必须是 6 位数字")) << c;
  }
  ASSERT_TRUE(glasses->send_text(join(wrong)));
  EXPECT_TRUE(is_toast(glasses->next(), "error", "配对码无效或已过期"));

  // Moves the clock exactly to expiresAt. The code is refused at that very moment, so its life
  // ends just before 300'000 ms have passed.
  clock.advance(300'000);
  ASSERT_TRUE(glasses->send_text(join(code)));
  EXPECT_TRUE(is_toast(glasses->next(), "error", "配对码无效或已过期"));
  EXPECT_TRUE(s.app->store->snapshot_state().devices.empty());
}

TEST_F(Sessions, CodeShownOnTheGlassesIsConfirmedThroughTheOutbox) {
  auto glasses = connect();
  ASSERT_TRUE(glasses->send_text(R"({"type":"pair.request","deviceName":"Desk Lens"})"));
  auto code = glasses->next();
  ASSERT_TRUE(code && (*code)["type"] == "pair.code");
  // Codes shown on the glasses last as long as those shown on the panel, 300'000 ms.
  EXPECT_EQ((*code)["expiresAt"], kNow + 300'000);
  // A glasses code cannot be joined as if the panel had shown it.
  auto thief = connect();
  // The sender of a pair.join must know a code from the panel. If glasses codes worked here too,
  // anyone who could read the lens could pair a device of their own.
  ASSERT_TRUE(thief->send_text(join((*code)["code"])));
  EXPECT_TRUE(is_toast(thief->next(), "error", "配对码无效或已过期"));

  // Confirms the code from the panel's side by calling the function directly. No name is passed,
  // so the device takes the one sent in pair.request.
  auto device = pair_join(*s.app, (*code)["code"].get<std::string>(), std::nullopt, false);
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->deviceName, "Desk Lens");
  auto confirmed = glasses->next();
  ASSERT_TRUE(confirmed && (*confirmed)["type"] == "pair.confirmed");
  // The waiting session gets the same token that the caller received, although the pairing was
  // completed outside its own connection.
  EXPECT_EQ((*confirmed)["deviceToken"], device->deviceToken);
  auto board = glasses->next_of("dock.snapshot");
  ASSERT_TRUE(board);
  EXPECT_EQ((*board)["payload"]["connection"]["glassesOnline"], 1);

  // Paired now: commands are carried out.
  ASSERT_TRUE(glasses->send_text(R"({"type":"todo.create","title":"校对"})"));
  // next_of passes over frames of other types, so this wait does not depend on whether something
  // else arrives first.
  auto created = glasses->next_of("dock.snapshot");
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["payload"]["todos"].back()["title"], "校对");

  // A session that ended takes its code with it.
  ASSERT_TRUE(glasses->send_text(R"({"type":"pair.request","deviceName":"x"})"));
  auto later = glasses->next_of("pair.code");
  ASSERT_TRUE(later);
  glasses.reset();
  // The server learns of the closed connection a little later, so the test waits up to 100 times
  // 10 ms for the session to leave the online set. Asking at once could still find the code in
  // place.
  for (int k = 0; k < 100 && glasses_online() > 0; ++k) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pair_join(*s.app, (*later)["code"].get<std::string>(), std::nullopt, false).error(),
            (ApiError{400, "配对码无效或已过期"}));
}

TEST_F(Sessions, AJoinWhoseSaveFailsKeepsTheCodeAndTellsNobody) {
  auto glasses = connect();
  ASSERT_TRUE(glasses->send_text(R"({"type":"pair.request","deviceName":"Desk Lens"})"));
  auto code = glasses->next_of("pair.code");
  ASSERT_TRUE(code);
  const std::string digits = (*code)["code"];
  // Read after the code was handed out, so the later comparison shows that the failed join itself
  // did not raise the revision.
  const std::uint64_t before = bv::test::current_revision(*s.app);

  // From here on saving fails. The join must then undo or hold back everything: no device in
  // memory, no confirmation and no new revision, or the glasses would keep a token that is gone
  // after a restart.
  bv::test::block_saves(s.app->config.data_dir);
  EXPECT_EQ(pair_join(*s.app, digits, std::nullopt, false).error(), (ApiError{500, "无法保存或读取本地数据"}));
  EXPECT_FALSE(glasses->next(150ms)) << "neither pair.confirmed nor a board after a failed save";
  EXPECT_EQ(bv::test::current_revision(*s.app), before);
  EXPECT_TRUE(s.app->store->snapshot_state().devices.empty());

  // The code was not used up: once saves work again it pairs.
  std::filesystem::remove_all(s.app->config.data_dir / "state.json");
  auto device = pair_join(*s.app, digits, std::nullopt, false);
  ASSERT_TRUE(device.ok());
  // next(), not next_of(), is used so that the confirmation must be the first frame. Anything left
  // over from the failed attempt would show up here.
  auto confirmed = glasses->next();
  ASSERT_TRUE(confirmed && (*confirmed)["type"] == "pair.confirmed");
  EXPECT_EQ((*confirmed)["deviceToken"], device->deviceToken);
  EXPECT_TRUE(glasses->next_of("dock.snapshot"));
  EXPECT_GT(bv::test::current_revision(*s.app), before);
  EXPECT_EQ(s.app->store->snapshot_state().devices.size(), 1u);
}

TEST_F(Sessions, TokensAndTheDesktopSimulator) {
  add_device(kToken);
  // A wrong or empty token starts the session unpaired.
  for (const std::string target : {"/ws/glasses?token=nope", "/ws/glasses?token=", "/ws/glasses?x=1"}) {
    // A bad token does not refuse the upgrade: the connection opens with 101 and stays silent.
    // hello is then answered, with ok and paired both false.
    auto c = connect(target);
    EXPECT_FALSE(c->next(150ms)) << target;
    ASSERT_TRUE(c->send_text(R"({"type":"hello","client":"glasses-aiui","version":"1"})"));
    auto ack = c->next();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["ok"], false);
    EXPECT_EQ((*ack)["paired"], false);
    EXPECT_FALSE(c->next(150ms)) << "no board for an unpaired session";
  }
  // The token given in hello pairs as well.
  {
    auto c = connect();
    // Here the token arrives after the connection is open. The session becomes paired at that
    // point and gets its board right after the acknowledgement.
    ASSERT_TRUE(c->send_text(std::string(R"({"type":"hello","client":"glasses-aiui","version":"1","deviceToken":")") +
                             kToken + "\"}"));
    auto ack = c->next();
    ASSERT_TRUE(ack && (*ack)["paired"] == true);
    auto board = c->next();
    ASSERT_TRUE(board && (*board)["type"] == "dock.snapshot");
  }
  // Sent as a plain request with the upgrade headers, so the status and text of the refusal can be
  // read. Two tokens are refused outright; neither is picked.
  Response dup = s.call("GET", "/ws/glasses?token=a&token=b",
                        {{"connection", "upgrade"},
                         {"upgrade", "websocket"},
                         {"sec-websocket-version", "13"},
                         {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body, "Failed to deserialize query string: duplicate field `token`");
  // Without the upgrade headers the route answers 426, the standard status for a request that
  // should have asked for another protocol.
  EXPECT_EQ(s.call("GET", "/ws/glasses").status, 426);

  const std::string sim = R"({"type":"hello","client":"desktop-sim","version":"1"})";
  {
    // Loopback without Origin: paired, but not counted as glasses.
    auto c = connect();
    ASSERT_TRUE(c->send_text(sim));
    auto ack = c->next();
    ASSERT_TRUE(ack && (*ack)["paired"] == true);
    EXPECT_EQ((*c->next())["payload"]["connection"]["glassesOnline"], 0);
  }
  {
    // A page of another origin in a local browser is not the simulator.
    auto c = connect("/ws/glasses", {{"origin", "http://evil.example"}});
    ASSERT_TRUE(c->send_text(sim));
    // The connection itself is accepted, and the foreign origin only matters when the client
    // claims to be the simulator.
    EXPECT_EQ((*c->next())["paired"], false);
  }
  {
    // An Origin that names the server's own loopback address and port counts as local, so the
    // simulator page served from there pairs.
    auto c = connect("/ws/glasses", {{"origin", "http://127.0.0.1:" + std::to_string(s.port())}});
    ASSERT_TRUE(c->send_text(sim));
    EXPECT_EQ((*c->next())["paired"], true);
  }
  // Changes the address the server sees for connections opened from now on. Without a loopback
  // address the simulator's claim is not accepted, even though no Origin is sent.
  s.peer("192.168.1.20");
  auto far = connect();
  ASSERT_TRUE(far->send_text(sim));
  EXPECT_EQ((*far->next())["paired"], false);
}

TEST_F(Sessions, PairedSimulatorHelloLeavesTheOnlineCount) {
  add_device(kToken);
  auto panel = connect("/ws/ui");
  // Takes the panel's opening snapshot out of the way, so the ones read below are those caused by
  // the glasses joining and then leaving the count.
  ASSERT_TRUE(panel->next_of("dock.snapshot"));
  auto c = paired();
  auto counted = panel->next_of("dock.snapshot");
  ASSERT_TRUE(counted);
  EXPECT_EQ((*counted)["payload"]["connection"]["glassesOnline"], 1);
  // The session was counted as glasses through its token. By calling itself the simulator it drops
  // out of the count, from 1 to 0, but stays paired.
  ASSERT_TRUE(c->send_text(R"({"type":"hello","client":"desktop-sim","version":"1"})"));
  auto left = panel->next_of("dock.snapshot");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["payload"]["connection"]["glassesOnline"], 0);
  EXPECT_EQ((*c->next_of("hello.ack"))["paired"], true);
}

TEST_F(Sessions, ToDoFromTheGlassesReachesEverySessionAsOneSnapshot) {
  add_device(kToken);
  auto panel = connect("/ws/ui");
  ASSERT_TRUE(panel->next_of("dock.snapshot"));
  std::uint64_t rev_a = 0, rev_b = 0;
  auto a = paired(&rev_a);
  auto b = paired(&rev_b);
  // Drain the online-count snapshots of both joins.
  std::uint64_t seen = rev_b;
  // Reads each session until it has been quiet for 200 ms and keeps the highest revision. Leftover
  // snapshots from the joins would otherwise be mistaken for the result of the command below.
  for (WsClient* c : {a.get(), panel.get()})
    while (auto m = c->next(200ms)) seen = std::max<std::uint64_t>(seen, (*m)["payload"]["revision"]);
  // If this fails, a change has not been delivered yet and the exact revisions expected below
  // would be off.
  ASSERT_EQ(seen, bv::test::current_revision(*s.app));

  ASSERT_TRUE(a->send_text(R"({"type":"todo.create","title":"  买牛奶 "})"));
  // The sender gets no reply of its own: it sees its change in the same snapshot as the others.
  // The title is trimmed, and the priority and source not named in the command are filled in with
  // "p2" and "local".
  for (WsClient* c : {a.get(), b.get(), panel.get()}) {
    auto m = c->next();
    ASSERT_TRUE(m);
    ASSERT_EQ((*m)["type"], "dock.snapshot");
    EXPECT_EQ((*m)["payload"]["revision"], seen + 1);
    const Json& todo = (*m)["payload"]["todos"].back();
    EXPECT_EQ(todo["title"], "买牛奶");
    EXPECT_EQ(todo["priority"], "p2");
    EXPECT_EQ(todo["source"], "local");
    EXPECT_FALSE(c->next(150ms)) << "one snapshot per change";
  }
  const std::string id = s.app->store->snapshot_state().todos.back().id;
  // The second session changes an item the first one created, so items belong to the shared state
  // and not to a session. This is the second change, hence seen + 2.
  ASSERT_TRUE(b->send_text(R"({"type":"todo.toggle","id":")" + id + "\"}"));
  auto toggled = panel->next();
  ASSERT_TRUE(toggled);
  EXPECT_EQ((*toggled)["payload"]["revision"], seen + 2);
  EXPECT_EQ((*toggled)["payload"]["todos"].back()["done"], true);
}

TEST_F(Sessions, EveryRefusalReachesTheSenderAlone) {
  add_device(kToken);
  auto c = paired();
  auto bystander = paired();
  // Reads until nothing comes for 150 ms, so a snapshot from either join is not taken for the
  // answer to a command. The bystander is drained for the same reason.
  while (c->next(150ms)) {
  }
  while (bystander->next(50ms)) {
  }
  struct Case {
    std::string frame;
    std::string text;
  };
  // These frames are all well formed and fail on their content, so each gets its own text. A
  // snapDeg of 5 is a readable number outside 2, 4 and 8, whereas 256 in the test of malformed
  // frames cannot be read at all. A countdown.action without an id means the target-date
  // countdown, which has no start or stop.
  const std::vector<Case> cases = {
      {R"({"type":"todo.toggle","id":"missing"})", "待办不存在"},
      {R"({"type":"todo.create","title":" \t"})", "待办标题不能为空"},
      {R"({"type":"deck.page","pageIndex":99})", "Deck 页码超出范围"},
      {R"({"type":"codex.dispatch","prompt":"  "})", "Codex 提示词不能为空"},
      {R"({"type":"codex.cancel","taskId":"nope"})", "Codex 任务不存在"},
      {R"({"type":"layout.update","patch":{"headGain":3}})", "头动增益需在 1.0 ~ 2.0 之间"},
      {R"({"type":"layout.update","patch":{"snapDeg":5}})", "吸附步长只能是 2°、4° 或 8°"},
      {R"({"type":"pomodoro.action","action":"jump"})",
       "不支持的番茄钟动作「jump」（start / pause / toggle / reset / skip）"},
      {R"({"type":"countdown.action","id":"missing","action":"start"})", "倒计时项不存在"},
      {R"({"type":"countdown.action","action":"start"})", "目标日期倒计时不支持启停操作"},
      {R"({"type":"overhead.update","overhead":{"minPitchDeg":5}})", "头顶内容仰角阈值必须在 14..=55 度之间"},
      {R"({"type":"overhead.update","overhead":{"meteorDensity":"heavy"}})", "流星密度必须是 low、normal 或 shower"},
  };
  const std::uint64_t before = bv::test::current_revision(*s.app);
  for (const Case& k : cases) {
    // Twelve refusals in a row leave the session open, while five failed joins close it. Reading
    // with next() makes sure that the toast is the very next frame.
    ASSERT_TRUE(c->send_text(k.frame));
    EXPECT_TRUE(is_toast(c->next(), "error", k.text)) << k.frame;
  }
  EXPECT_FALSE(bystander->next(150ms));
  // deck.page out of range saved again but published nothing; so did no
  // other refusal.
  EXPECT_EQ(bv::test::current_revision(*s.app), before);

  ASSERT_TRUE(c->send_text(R"({"type":"deck.invoke","slotId":"missing"})"));
  // An invocation is answered with deck.result, which names the slot, so the sender can match it
  // to its request.
  auto result = c->next_of("deck.result");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"type":"deck.result","slotId":"missing","ok":false,"message":"Deck 槽位不存在"})");

  // Unpaired: every command that needs pairing is refused with a warning.
  auto stranger = connect();
  // The ids do not exist, yet the answer is about pairing: that check comes before the command's
  // content is looked at. The level is "warn", not "error".
  for (const char* frame : {R"({"type":"todo.toggle","id":"x"})", R"({"type":"deck.invoke","slotId":"x"})",
                            R"({"type":"icons.request"})", R"({"type":"overhead.update","overhead":{}})"}) {
    ASSERT_TRUE(stranger->send_text(frame));
    EXPECT_TRUE(is_toast(stranger->next(), "warn", "请先完成配对")) << frame;
  }
}

TEST_F(Sessions, SuccessfulCommandsPublishTheirChanges) {
  add_device(kToken);
  auto c = paired();
  while (c->next(150ms)) {
  }
  ASSERT_TRUE(c->send_text(R"({"type":"deck.page","pageIndex":0})"));
  EXPECT_TRUE(c->next_of("dock.snapshot"));
  ASSERT_TRUE(c->send_text(R"({"type":"layout.update","patch":{"headGain":1.5}})"));
  auto l = c->next_of("dock.snapshot");
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)["payload"]["layout"]["headGain"], 1.5);
  // The value 4 was not sent by this test; it shows that the patch is merged into the layout and
  // does not replace it.
  EXPECT_EQ((*l)["payload"]["layout"]["snapDeg"], 4) << "a patch keeps what it does not name";
  ASSERT_TRUE(c->send_text(R"({"type":"overhead.update","overhead":{"ufo":false}})"));
  auto o = c->next_of("dock.snapshot");
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)["payload"]["overhead"]["ufo"], false);
  ASSERT_TRUE(c->send_text(R"({"type":"icons.request","version":"x"})"));
  auto icons = c->next_of("icons.app");
  ASSERT_TRUE(icons);
  EXPECT_EQ((*icons)["payload"]["size"], 32);
  // A frame may also be an array with the type first and the fields after it in order. The
  // timestamp is sent back unchanged, even when negative, and serverTs equals kNow because nothing
  // has moved the clock.
  ASSERT_TRUE(c->send_text(R"(["ping",-7])"));
  auto pong = c->next_of("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->dump(), Json({{"type", "pong"}, {"ts", -7}, {"serverTs", kNow}}).dump());
}

TEST_F(Sessions, MalformedFramesAreAnsweredAndTheSessionGoesOn) {
  auto c = connect();
  ASSERT_TRUE(c->send_binary("\x01\x02"));
  EXPECT_FALSE(c->next(150ms)) << "binary frames get no reply";
  // The type must match exactly, in case and without spaces. Other frames lack a field, repeat
  // one, have text after the object, or carry a value that does not fit: 5.0 is not an integer, -1
  // is not a page index, 256 is too large for snapDeg. The session is unpaired, yet deck.page gets
  // this text and not the pairing warning, so reading comes first.
  for (const char* frame : {"not json",
                            "{}",
                            "[]",
                            "null",
                            R"({"type":"nope"})",
                            R"({"type":"Ping","ts":1})",
                            R"({"type":" ping","ts":1})",
                            R"({"type":"ping"})",
                            R"({"type":"ping","ts":5.0})",
                            R"({"type":"ping","ts":"5"})",
                            R"({"type":"ping","ts":1,"ts":2})",
                            R"({"type":"ping","type":"ping","ts":1})",
                            R"(["ping"])",
                            R"(["ping",1,2])",
                            R"({"type":"ping","ts":1} x)",
                            R"({"type":"deck.page","pageIndex":-1})",
                            R"({"type":"codex.dispatch","prompt":"p","source":"desktop"})",
                            R"({"type":"layout.update","patch":{"snapDeg":256}})",
                            R"({"type":"hello","version":"1"})",
                            R"({"type":"pair.join","code":"123456"})"}) {
    ASSERT_TRUE(c->send_text(frame));
    EXPECT_TRUE(is_toast(c->next(), "error", "无法识别消息")) << frame;
  }
  // Unknown members are skipped and the type may come last. The pong also shows that the bad
  // frames before it did not end the session and that ping needs no pairing.
  ASSERT_TRUE(c->send_text(R"({"ts":123,"extra":[1,{"a":null}],"type":"ping"})"));
  auto pong = c->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["type"], "pong");
  EXPECT_EQ((*pong)["ts"], 123);
  EXPECT_EQ(s.call("GET", "/api/health").status, 200);
}

TEST_F(Sessions, PanelSocket) {
  add_device(kToken);
  const std::size_t todos = s.app->store->snapshot_state().todos.size();
  auto panel = connect("/ws/ui");
  auto first = panel->next();
  // The panel gets its board at once, without a token or a hello. It has to be read here, so that
  // the later waits for silence are not disturbed.
  ASSERT_TRUE(first && (*first)["type"] == "dock.snapshot");
  EXPECT_EQ((*first)["payload"]["connection"]["glassesOnline"], 0);
  ASSERT_TRUE(panel->send_text(R"({"type":"ping","ts":1})"));
  ASSERT_TRUE(panel->send_text(R"({"type":"todo.create","title":"x"})"));
  EXPECT_FALSE(panel->next(200ms)) << "the panel's frames are not read";
  EXPECT_EQ(s.app->store->snapshot_state().todos.size(), todos);
  auto second = connect("/ws/ui");
  ASSERT_TRUE(second->next_of("dock.snapshot"));
  EXPECT_FALSE(panel->next(100ms)) << "a panel does not change the online count";

  // Sent straight into the event channel that both panels listen to. A toast without a duration
  // leaves the member out instead of writing null.
  s.app->events->send(ServerMessage::dock_toast(Toast{"info", "hi", std::nullopt}));
  for (WsClient* c : {panel.get(), second.get()}) {
    auto t = c->next();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->dump(), R"({"type":"dock.toast","level":"info","text":"hi"})");
  }

  // Refused before the upgrade, so there is an HTTP status and a body to read. This is stricter
  // than the glasses socket, which lets a foreign origin connect but does not pair it.
  WsClient foreign(s.port(), "/ws/ui", {{"origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status(), 403);
  EXPECT_EQ(foreign.refusal_body(), R"({"ok":false,"message":"请在运行 Brimvale 的电脑上操作"})");
  EXPECT_EQ(WsClient(s.port(), "/ws/ui", {{"origin", "http://localhost:" + std::to_string(s.port())}}).status(), 101);
  EXPECT_EQ(s.call("GET", "/ws/ui").status, 426);
  // A caller from another machine is turned away even without an Origin. The glasses socket
  // accepts such connections, since the glasses come in over the network.
  s.peer("10.0.0.7");
  EXPECT_EQ(WsClient(s.port(), "/ws/ui").status(), 403);
}

TEST_F(Sessions, EndedSessionsLeaveTheOnlineSet) {
  add_device(kToken);
  auto panel = connect("/ws/ui");
  ASSERT_TRUE(panel->next_of("dock.snapshot"));
  auto c = paired();
  // Confirms that the session was counted first. Without this step the 0 below could just as well
  // come from before the join.
  EXPECT_EQ((*panel->next_of("dock.snapshot"))["payload"]["connection"]["glassesOnline"], 1);
  c->close();
  auto after = panel->next_of("dock.snapshot");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["payload"]["connection"]["glassesOnline"], 0);
}

TEST_F(Sessions, GuessingIsLimited) {
  const std::string code = panel_code();
  const std::string wrong = code == "000000" ? "000001" : "000000";
  // Five failures close the connection.
  auto a = connect();
  // Each of the five failures still gets its toast, the last one included; only then does the
  // server close the connection. 1008 is the WebSocket code for a violated policy.
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(a->send_text(join(wrong)));
    EXPECT_TRUE(is_toast(a->next(), "error", "配对码无效或已过期"));
  }
  EXPECT_TRUE(a->ended());
  EXPECT_EQ(a->close_code(), std::optional<std::uint16_t>(1008));

  // Twenty failures in all drop the panel's code; twenty from one address
  // within a minute stop that address for the rest of the minute.
  for (int session = 0; session < 3; ++session) {
    // New connections are needed because each one ends after five failures. Together with the
    // first session this makes 5 + 3 * 5 = 20, which reaches both limits at once.
    auto c = connect();
    for (int k = 0; k < 5; ++k) {
      ASSERT_TRUE(c->send_text(join(wrong)));
      ASSERT_TRUE(c->next());
    }
  }
  auto b = connect();
  // The right code is refused as well, so the limit on the address is checked before the code is
  // looked up. A new connection does not help, as the count belongs to the address.
  ASSERT_TRUE(b->send_text(join(code)));
  EXPECT_TRUE(is_toast(b->next(), "error", "配对尝试过多，请稍后再试"));
  // A minute lifts the limit on the address but is far less than the 300'000 ms a code lasts. The
  // refusal that follows therefore comes from the code having been dropped, not from its age.
  clock.advance(60'000);
  ASSERT_TRUE(b->send_text(join(code)));
  EXPECT_TRUE(is_toast(b->next(), "error", "配对码无效或已过期")) << "the guessed-at code was dropped";
  // A new code from the panel works at once, on the same connection: its own failures are still
  // below five.
  ASSERT_TRUE(b->send_text(join(panel_code())));
  EXPECT_EQ((*b->next())["type"], "pair.confirmed");
}

TEST_F(Sessions, ShutdownClosesEverySocket) {
  add_device(kToken);
  auto panel = connect("/ws/ui");
  auto glasses = paired();
  // Reading the first snapshot makes sure that the panel's session is fully running on the server
  // before the shutdown begins.
  ASSERT_TRUE(panel->next_of("dock.snapshot"));
  s.shutdown();
  for (WsClient* c : {panel.get(), glasses.get()}) {
    EXPECT_TRUE(c->ended(2000ms));
    // 1001 is the WebSocket code for an endpoint that is going away. It shows that each client
    // received a proper close frame and was not simply cut off.
    EXPECT_EQ(c->close_code(), std::optional<std::uint16_t>(1001));
  }
}

}  // namespace
