// The deck routes over real HTTP, with slots invoked as real child processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "json/json.hpp"
#include "json/write.hpp"
#include "support/events.hpp"
#include "support/live_server.hpp"
#include "support/process_alive.hpp"
#include "support/program.hpp"
#include "support/scoped_env.hpp"

using namespace bv;
using test::alive;
using namespace std::chrono_literals;
using bv::test::ScopedEnv;
using bv::test::Server;
using bv::test::TempDir;
using json::Json;

namespace {

// Gives tests a JSON value for checking single fields. Where member order or absent members
// matter, the tests compare the body text instead, as the PUT test does.
Json body_json(const Response& r) { return json::parse(r.body, json::DupKeys::Keep).value; }

// Builds the smallest slot a PUT accepts: iconSource and matchApp are left out on purpose, so a
// test that wants them appends them. The label is derived from the id, so "s-a" gets "L-s-a".
Json slot_json(const char* id, std::uint64_t index, const char* icon) {
  Json s = Json::object();
  json::append_member(s, "id", id);
  json::append_member(s, "index", index);
  json::append_member(s, "label", std::string("L-") + id);
  json::append_member(s, "icon", icon);
  json::append_member(s, "actionType", "shell");
  json::append_member(s, "target", "true");
  return s;
}

// The id doubles as the name. Rows and columns are 64-bit so that a test can ask for a grid whose
// cell count does not fit in 64 bits. An empty slot list becomes "slots":[], not a missing member.
Json page_json(const char* id, std::uint64_t rows, std::uint64_t cols, std::vector<Json> slots) {
  Json p = Json::object();
  json::append_member(p, "id", id);
  json::append_member(p, "name", id);
  json::append_member(p, "rows", rows);
  json::append_member(p, "cols", cols);
  json::append_member(p, "slots", Json(slots));
  return p;
}

// Leaves out iconVersion, which a PUT may omit. The active index is not checked against the pages,
// so callers can build a deck that the server must refuse.
Json deck_json(std::uint64_t active, std::vector<Json> pages) {
  Json d = Json::object();
  json::append_member(d, "activePageIndex", active);
  json::append_member(d, "pages", Json(pages));
  return d;
}

// The execute bit is needed because the server starts these files as child processes. Calling it
// again for the same path swaps the stub's behaviour while the server keeps running.
void make_executable(const std::filesystem::path& p, const std::string& text) {
  test::write_file(p, text);
  ::chmod(p.c_str(), 0755);
}

}  // namespace

TEST(DeckRoutes, GetAndPutUseTheLiveIconVersionAndMoveDeckScreens) {
  Server s;
  {
    // The running server shares this cache, so it is changed under its mutex. The inner block ends
    // before the request, because a handler that needs the version must not find the mutex still
    // held by the test.
    std::lock_guard lock(s.app->app_icon_cache.mu);
    s.app->app_icon_cache.value.version = "v7";
  }
  Response got = s.call("GET", "/api/deck");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(body_json(got)["iconVersion"], "v7");
  // The deck a new server starts with has two pages. DeckInvoke::slots depends on this too.
  EXPECT_EQ(body_json(got)["pages"].size(), 2u);

  (void)s.app->store->mutate_state([](PersistentState& st) {
    // Copying an existing screen keeps the remaining fields valid, so only the id, the kind and
    // the page index differ. Index 4 lies past the two pages sent below, and the second copy has
    // no index at all.
    Screen far = st.screens.front();
    far.id = "far";
    far.kind = ScreenKind::deck;
    far.deckPageIndex = 4;
    Screen unbound = far;
    unbound.id = "unbound";
    unbound.deckPageIndex.reset();
    st.screens.push_back(far);
    st.screens.push_back(unbound);
  });
  // Subscribing after the screens were added keeps that change out of the receiver. With the
  // revision read before the PUT as well, the checks below see the effect of the PUT alone.
  auto rx = s.app->events->subscribe();
  const std::uint64_t rev = test::current_revision(*s.app);

  // In a grid of 2 rows and 3 columns the cells run from 0 to 5, so index 5 tests the last one
  // allowed. The icon "custom:" shows that nothing needs to follow the colon.
  Json slot = slot_json("s-a", 5, "custom:");
  Json kept = slot_json("s-b", 0, "globe");
  json::append_member(kept, "iconSource", "preset");
  json::append_member(kept, "matchApp", "Web");
  Json deck = deck_json(1, {page_json("p1", 2, 3, {slot, kept}), page_json("p2", 1, 1, {})});
  // A version sent by the client is accepted but has no effect: the reply carries "v7" from the
  // server's icon cache.
  json::append_member(deck, "iconVersion", "from-the-client");
  Response put = s.put_json("/api/deck", json::write(deck));
  ASSERT_EQ(put.status, 200) << put.body;
  // Compared as text, so member order counts. iconSource comes out between icon and actionType
  // although it was appended last, s-a gets the default "app", and its absent matchApp is left
  // out, not written as null. Slots keep the order sent, index 5 before 0.
  EXPECT_EQ(
      put.body,
      R"({"activePageIndex":1,"iconVersion":"v7","pages":[{"id":"p1","name":"p1","rows":2,"cols":3,"slots":[)"
      R"({"id":"s-a","index":5,"label":"L-s-a","icon":"custom:","iconSource":"app","actionType":"shell","target":"true"},)"
      R"({"id":"s-b","index":0,"label":"L-s-b","icon":"globe","iconSource":"preset","actionType":"shell","target":"true","matchApp":"Web"}]},)"
      R"({"id":"p2","name":"p2","rows":1,"cols":1,"slots":[]}]})");
  EXPECT_EQ(s.call("GET", "/api/deck").body, put.body);
  auto events = test::drain_events(rx);
  // Saving the deck and moving the screens count as one change: one event, one step of the
  // revision. A second event here would mean that sessions saw a deck whose screens had not been
  // moved yet.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message["payload"]["revision"], rev + 1);
  EXPECT_EQ(events[0].message["payload"]["deck"], body_json(put));

  // Deck screens are held to the new pages: 4 becomes the last page, none
  // becomes 0.
  std::map<std::string, std::optional<std::uint64_t>> pages;
  // The index is stored as an optional, so a screen left without one would differ from a screen on
  // page 0. "scr-deck" was in the state before this test added its own two: 4 is held to 2 - 1 =
  // 1, the others end at 0.
  for (const Screen& screen : s.app->store->snapshot_state().screens)
    if (screen.kind == ScreenKind::deck) pages[screen.id] = screen.deckPageIndex;
  EXPECT_EQ(pages, (std::map<std::string, std::optional<std::uint64_t>>{{"far", 1}, {"scr-deck", 0}, {"unbound", 0}}));
  // Two pages may use the same cell number.
  Json again = deck_json(
      0, {page_json("p1", 1, 1, {slot_json("a", 0, "todo")}), page_json("p2", 1, 1, {slot_json("b", 0, "sync")})});
  // Cell numbers are counted per page, while slot ids must be unique in the whole deck. The slots
  // are therefore named "a" and "b", and the refusal test covers the same id on two pages.
  EXPECT_EQ(s.put_json("/api/deck", json::write(again)).status, 200);
}

TEST(DeckRoutes, PutRefusalsChangeNothing) {
  Server s;
  // The reply, the bytes of the state file and the subscription are all taken before the first
  // PUT, so one set of checks at the end covers the whole run of refusals.
  const std::string before = s.call("GET", "/api/deck").body;
  const std::string file_before = test::read_file(s.dir / "data" / "state.json");
  auto rx = s.app->events->subscribe();
  const std::string pages_msg = "请配置至少一页 Deck，并选择有效的当前页";
  const std::string slot_msg = "Deck 槽位 ID 或索引无效";
  // The message is matched in full, so a deck refused for a different reason than the intended one
  // fails its case. The short text in what only labels the failure output.
  struct Case {
    const char* what;
    Json deck;
    std::string message;
  };
  // Two cases rest on arithmetic. 2^63 rows times 2 columns is 2^64, which wraps to 0 in 64-bit
  // unsigned arithmetic, so the product cannot be trusted without an overflow check. A grid of 2
  // by 3 has cells 0 to 5, so 6 is the first one outside.
  const Case cases[] = {
      {"no pages", deck_json(0, {}), pages_msg},
      {"current page past the end", deck_json(1, {page_json("p", 1, 1, {})}), pages_msg},
      {"page ids repeat", deck_json(0, {page_json("p", 1, 1, {}), page_json("p", 1, 1, {})}), "Deck 分页 ID 重复"},
      {"no rows", deck_json(0, {page_json("p", 0, 4, {})}), "Deck 行列数无效"},
      {"grid overflows", deck_json(0, {page_json("p", 1ull << 63, 2, {})}), "Deck 行列数无效"},
      {"slot ids repeat across pages",
       deck_json(
           0, {page_json("p", 1, 1, {slot_json("a", 0, "todo")}), page_json("q", 1, 1, {slot_json("a", 0, "todo")})}),
       slot_msg},
      {"cell used twice", deck_json(0, {page_json("p", 1, 2, {slot_json("a", 1, "todo"), slot_json("b", 1, "todo")})}),
       slot_msg},
      {"cell outside the grid", deck_json(0, {page_json("p", 2, 3, {slot_json("a", 6, "todo")})}), slot_msg},
      {"icon without the colon", deck_json(0, {page_json("p", 1, 1, {slot_json("a", 0, "custom")})}),
       "Deck 图标 ID 无效"},
      {"icon prefix in capitals", deck_json(0, {page_json("p", 1, 1, {slot_json("a", 0, "Custom:x")})}),
       "Deck 图标 ID 无效"},
      {"unknown icon", deck_json(0, {page_json("p", 1, 1, {slot_json("a", 0, "Terminal")})}), "Deck 图标 ID 无效"},
      // Slot by slot: the first slot's icon fails before the second slot's index.
      {"order inside a page",
       deck_json(0, {page_json("p", 1, 1, {slot_json("a", 0, "nope"), slot_json("b", 9, "todo")})}),
       "Deck 图标 ID 无效"},
  };
  // The cases share one server. That works because a refused deck leaves the state as it was, so
  // no case depends on the one before it.
  for (const Case& c : cases) {
    Response r = s.put_json("/api/deck", json::write(c.deck));
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, R"({"ok":false,"message":")" + c.message + "\"}") << c.what;
  }
  // An unknown action word fails while the body is being turned into a deck, before the deck rules
  // run. That is why the reply is 422 with plain text and not 400 with the JSON message.
  Json bad_word = deck_json(0, {page_json("p", 1, 1, {slot_json("a", 0, "todo")})});
  bad_word["pages"][0]["slots"][0]["actionType"] = "launch";
  Response word = s.put_json("/api/deck", json::write(bad_word));
  EXPECT_EQ(word.status, 422);
  EXPECT_NE(word.body.find(
                "unknown variant `launch`, expected one of `open_app`, `open_url`, `shell`, `codex_macro`, `hotkey`"),
            std::string::npos)
      << word.body;
  // An array is read as the deck's fields by position and refused for its length. The 2 in the
  // text is not the number of elements sent, since [0] has one.
  EXPECT_EQ(
      s.put_json("/api/deck", "[0]").body,
      "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct DeckState with 3 "
      "elements at line 1 column 3");

  EXPECT_EQ(s.call("GET", "/api/deck").body, before);
  // Identical file bytes show more than an unchanged reply: a refusal must not write altered
  // content to disk either.
  EXPECT_EQ(test::read_file(s.dir / "data" / "state.json"), file_before);
  EXPECT_TRUE(test::drain_events(rx).empty());

  // From here on saving fails. The deck sent next breaks no rule, so the 500 comes from the save
  // alone, and the deck in memory must still be the old one. A server that changed memory before
  // saving would fail the GET below.
  test::block_saves(s.dir / "data");
  Response failed = s.put_json("/api/deck", json::write(deck_json(0, {page_json("p", 1, 1, {})})));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"ok":false,"message":"无法保存或读取本地数据"})");
  EXPECT_EQ(s.call("GET", "/api/deck").body, before);
  EXPECT_TRUE(test::drain_events(rx).empty());
}

namespace {

// A server whose deck actions run for real, with stub launchers first on
// PATH (only they: no `which`, so no Codex CLI either) and desktop entries in
// a folder of the test's own.
class DeckInvoke : public ::testing::Test {
 protected:
  // Declaration order matters. The environment members below take their values from this folder,
  // so it must exist first. Destruction runs in reverse, so the receiver and the server go before
  // the variables and the folder they depend on.
  TempDir tools;
  // With nothing else on PATH, the shell slots in these tests must name /bin/sleep in full and
  // otherwise keep to commands built into the shell, such as printf, echo and kill.
  ScopedEnv path{"PATH", tools.path().c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", (tools.path() / "share").c_str()};
  // Points at a folder that is not created. Leaving the variable unset would bring in the default
  // system folders, and applications installed on the machine could then change the results.
  ScopedEnv data_dirs{"XDG_DATA_DIRS", (tools.path() / "none").c_str()};
  std::unique_ptr<Server> s;
  std::optional<BroadcastReceiver<ServerMessage>> rx;

  // Can be called again to replace the server, as the simulation test does. The receiver is
  // replaced along with it, because the old one belongs to the former server's events. The 400 ms
  // limit keeps the time-out tests short.
  void start(bool simulate = false) {
    s = std::make_unique<Server>(nullptr, true, [simulate](ServerStartConfig& c) {
      c.deck_action_timeout = 400ms;
      c.simulate_deck_actions = simulate;
    });
    rx.emplace(s->app->events->subscribe());
  }

  void SetUp() override {
    std::filesystem::create_directories(tools / "share" / "applications");
    // Each stub writes its argument count and arguments, one per line.
    const std::string record = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.args\"\n";
    make_executable(tools / "xdg-open", record);
    make_executable(tools / "gio", record);
    start();
  }

  // Writes to the store directly and so skips the checks of the PUT route, which lets many slots
  // share index 0. The last page is cleared so that its own slots cannot answer. The deck needs at
  // least two pages: with one, front and back are the same page and the new list would be emptied.
  void slots(std::vector<DeckSlot> list) {
    (void)s->app->store->mutate_state([&](PersistentState& st) {
      st.deck.pages.front().slots = list;
      st.deck.pages.back().slots.clear();
    });
  }

  // The id is copied, not moved, because the label is built from it as well. Tests recognise the
  // label in replies: id "url" gives "标签url".
  static DeckSlot slot(std::string id, DeckActionType type, std::string target,
                       std::optional<std::string> match = std::nullopt) {
    return DeckSlot{id, 0, "标签" + id, "todo", DeckIconSource::app, type, std::move(target), std::move(match)};
  }

  // The reply, after checking the one toast every invocation publishes.
  Json invoke(const std::string& id) {
    // The id is pasted into the body without escaping, so it must not contain quotes or
    // backslashes. Failed actions also come back with status 200; success or failure is told by
    // the ok member.
    Response r =
        s->call("POST", "/api/deck/invoke", {{"content-type", "application/json"}}, R"({"slotId":")" + id + "\"}");
    EXPECT_EQ(r.status, 200);
    Json reply = body_json(r);
    std::vector<Json> toasts;
    // Empties the queue, so each call sees its own toast only. Events of other types are added to
    // last_events, which is not cleared here: a test that wants to look at one invocation must
    // clear it first.
    for (auto& e : test::drain_events(*rx)) {
      if (e.type == "dock.toast") toasts.push_back(e.message);
      else last_events.push_back(e.type);
    }
    // EXPECT is used because ASSERT cannot return from a function with a result. The check of the
    // size below then keeps toasts[0] from being read when there is none.
    EXPECT_EQ(toasts.size(), 1u) << id;
    if (toasts.size() == 1) {
      EXPECT_EQ(json::write(toasts[0]), json::write(Json{{"type", "dock.toast"},
                                                         {"level", reply["ok"].get<bool>() ? "ok" : "error"},
                                                         {"text", reply["message"]},
                                                         {"durationMs", 2400}}))
          << id;
    }
    return reply;
  }

  std::string args_of(const char* tool) { return test::read_file(tools / (std::string(tool) + ".args")); }
  // Both names are read under one lock, so they belong to the same moment. A reply without
  // matchApp shows the same text on both sides of the bar.
  std::string active_app() {
    std::lock_guard lock(s->app->live.mu);
    return s->app->live.value.active_app + "|" + s->app->live.value.active_app_display;
  }

  std::vector<std::string> last_events;
};

}  // namespace

TEST_F(DeckInvoke, ShellSlotsReportOutputAndExitStatus) {
  // "long" prints 600 digits and "cut" prints 511 digits followed by two three-byte characters, to
  // probe the limit of 512 bytes. In "killed", $$ is the shell's own process id, so the shell dies
  // by signal instead of exiting.
  slots({slot("out", DeckActionType::shell, "printf '  hello\\n'"),
         slot("fail", DeckActionType::shell, "printf 'oops ' >&2; exit 3"), slot("empty", DeckActionType::shell, ""),
         slot("long", DeckActionType::shell, "printf '%0600d' 0"),
         slot("cut", DeckActionType::shell, "printf '%0511d中文' 0"),
         slot("killed", DeckActionType::shell, "kill -9 $$"), slot("hotkey", DeckActionType::hotkey, "ctrl+c")});
  struct Case {
    const char* id;
    bool ok;
    std::string message;
  };
  // Output is trimmed: "  hello\n" becomes "hello". A command that succeeds silently falls back to
  // the slot's label, and a failed one appends its error output to the status. The limit counts
  // bytes, so a split character ends as U+FFFD, written here as its three bytes.
  const Case cases[] = {
      {"out", true, "hello"},
      {"fail", false, "动作失败（exit status: 3）oops"},
      {"empty", true, "已执行：标签empty"},
      {"long", true, std::string(512, '0')},
      {"cut", true, std::string(511, '0') + "\xEF\xBF\xBD"},  // 中 cut after its first byte
      {"killed", false, "动作失败（signal: 9 (SIGKILL)）"},
      {"hotkey", false, "当前版本未启用快捷键动作"},
      {"no-such-slot", false, "Deck 槽位不存在"},
  };
  for (const Case& c : cases) {
    Json r = invoke(c.id);
    EXPECT_EQ(r["ok"], c.ok) << c.id;
    EXPECT_EQ(r["message"], c.message) << c.id;
    EXPECT_FALSE(r.contains("activeApp")) << c.id;
  }
  // Covers the whole loop, as nothing cleared the list: apart from the toasts, these actions
  // published nothing.
  EXPECT_TRUE(last_events.empty());
  // Sent without invoke(), which expects status 200 and a toast. This request is refused before a
  // slot is looked up.
  Response empty = s->call("POST", "/api/deck/invoke", {{"content-type", "application/json"}}, "{}");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(empty.body,
            "Failed to deserialize the JSON body into the target type: missing field `slotId` at line 1 column 2");
}

TEST_F(DeckInvoke, TimeOutKillsTheShellAndABackgroundedCommandIsNoTimeOut) {
  const auto pid_file = tools / "sh.pid";
  // "slow" leaves its process id behind and then outlasts the 400 ms limit. "bg" leaves a sleep
  // that inherits the shell's output and could hold it open for 30 seconds, so a server that
  // waited for the end of the output would run into the limit.
  slots({slot("slow", DeckActionType::shell, "echo $$ > '" + pid_file.string() + "'; /bin/sleep 3"),
         slot("bg", DeckActionType::shell, "/bin/sleep 30 & echo $!")});
  auto started = std::chrono::steady_clock::now();
  Json slow = invoke("slow");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(slow["ok"], false);
  EXPECT_EQ(slow["message"], "动作执行超时");
  EXPECT_GE(took, 400ms);
  // The command would sleep for 3 seconds, so a reply within 2 shows that it was cut short and not
  // waited for.
  EXPECT_LT(took, 2s);
  // Checked at once, without a waiting loop: the shell must already be gone when the reply
  // arrives.
  EXPECT_FALSE(alive(std::stoi(test::read_file(pid_file))));

  started = std::chrono::steady_clock::now();
  Json bg = invoke("bg");
  took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(bg["ok"], true);
  EXPECT_LT(took, 400ms);
  // The slot printed $!, the id of the background process, and the reply message is that output.
  // The process must survive its shell's normal end, so the test has to kill it itself.
  const pid_t background = std::stoi(bg["message"].get<std::string>());
  EXPECT_TRUE(alive(background));
  ::kill(background, SIGKILL);
}

// The shell forks for a command that is not its last: the deadline ends
// that command too, not only the shell.
TEST_F(DeckInvoke, TimeOutEndsTheWholeProcessGroup) {
  const auto pid_file = tools / "sh.pid";
  // The trailing `true` makes the sleep a command that is not the last. The shell's own id also
  // serves as the group id below, which requires the server to start the shell as leader of a
  // group of its own.
  slots({slot("slow", DeckActionType::shell, "echo $$ > '" + pid_file.string() + "'; /bin/sleep 30; true")});
  Json slow = invoke("slow");
  EXPECT_EQ(slow["ok"], false);
  EXPECT_EQ(slow["message"], "动作执行超时");
  const pid_t group = std::stoi(test::read_file(pid_file));
  bool gone = false;
  // Waits for at most 200 times 10 ms, about 2 seconds, as the members may vanish shortly after
  // the reply. The sleep lasts 30 seconds, so an empty group cannot come from it ending by itself.
  for (int k = 0; k < 200 && !gone; ++k) {
    gone = test::group_members(group).empty();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  // Does nothing when the check passed. After a failure it stops the leftover processes from
  // outliving the test.
  for (pid_t p : test::group_members(group)) ::kill(p, SIGKILL);
}

TEST_F(DeckInvoke, UrlsGoToTheOpenerAsOneArgument) {
  // Holds a space, &, ;, $( ) and both kinds of quotes. Passing it through a shell or splitting it
  // at spaces would change it, so the recorded count of 1 and the unchanged text show that it went
  // over as a single argument.
  const std::string url = "https://example.org/a b?x=1&y=$(id);'\"";
  // A leading dash could be taken for an option by the opener, and "example.org" has no scheme;
  // both are refused. "mailto:a@b" shows that a scheme without slashes is enough.
  slots({slot("url", DeckActionType::open_url, url), slot("dash", DeckActionType::open_url, "-https://example.org"),
         slot("bare", DeckActionType::open_url, "example.org"), slot("mail", DeckActionType::open_url, "mailto:a@b")});
  Json r = invoke("url");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["message"], "已执行：标签url");
  EXPECT_EQ(args_of("xdg-open"), "1\n" + url + "\n");
  // Without removing the record of the first call, the check after the loop could not tell that
  // the opener was not started for the refused URLs.
  std::filesystem::remove(tools / "xdg-open.args");
  for (const char* id : {"dash", "bare"}) {
    Json refused = invoke(id);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["message"], "无效的 URL");
  }
  EXPECT_FALSE(std::filesystem::exists(tools / "xdg-open.args"));
  // Without xdg-open the URL goes to `gio open`.
  std::filesystem::remove(tools / "xdg-open");
  EXPECT_EQ(invoke("mail")["ok"], true);
  EXPECT_EQ(args_of("gio"), "2\nopen\nmailto:a@b\n");
}

TEST_F(DeckInvoke, ApplicationsAreFoundThroughTheirDesktopEntries) {
  const auto entry = tools / "share" / "applications" / "demo-app.desktop";
  test::write_file(entry, "[Desktop Entry]\nType=Application\nName=Demo App\nExec=/bin/true\n");
  // "  demo app " must match the name "Demo App" after trimming and without regard to case, and
  // "demo-app" matches the file name without its extension. A blank matchApp counts as absent.
  // U+3000 is a wide space, so "blank" holds nothing but white space.
  slots({slot("app", DeckActionType::open_app, "  demo app ", "  "),
         slot("by-id", DeckActionType::open_app, "demo-app", "Demo"), slot("missing", DeckActionType::open_app, "Nope"),
         slot("blank", DeckActionType::open_app, " \u3000")});
  // activeApp falls back to the trimmed target as the slot spelled it, "demo app", not to the name
  // in the desktop entry.
  Json r = invoke("app");
  EXPECT_EQ(json::write(r), R"({"ok":true,"message":"已执行：标签app","activeApp":"demo app"})");
  EXPECT_EQ(args_of("gio"), "2\nlaunch\n" + entry.string() + "\n");
  EXPECT_EQ(active_app(), "demo app|demo app");
  EXPECT_EQ(last_events, std::vector<std::string>{"dock.snapshot"});
  // last_events grows from call to call, so it is cleared here and again after "by-id", whose
  // snapshot would otherwise spoil the final check.
  last_events.clear();

  EXPECT_EQ(invoke("by-id")["activeApp"], "Demo");
  EXPECT_EQ(active_app(), "Demo|Demo");
  last_events.clear();

  Json missing = invoke("missing");
  EXPECT_EQ(json::write(missing),
            R"({"ok":false,"message":"动作失败（exit status: 1）Unable to find application named 'Nope'"})");
  EXPECT_EQ(invoke("blank")["message"], "无效的动作目标");
  // A launcher that fails leaves the active application alone.
  make_executable(tools / "gio", "#!/bin/sh\nexit 2\n");
  // The entry is still found, but the launcher now exits with 2. The reply has no activeApp, the
  // name set by "by-id" stays, and no snapshot was published since the last clear.
  Json failed = invoke("app");
  EXPECT_EQ(json::write(failed), R"({"ok":false,"message":"动作失败（exit status: 2）"})");
  EXPECT_EQ(active_app(), "Demo|Demo");
  EXPECT_TRUE(last_events.empty());
}

// The first-run deck names macOS applications; on this desktop they start
// their Linux counterparts.
TEST_F(DeckInvoke, MacApplicationNamesStartTheirLinuxCounterparts) {
  const auto apps_dir = tools / "share" / "applications";
  // Dolphin is a second file manager that must lose: Finder has to open the handler registered for
  // folders, which the xdg-mime stub below reports as org.example.Files.
  test::write_file(apps_dir / "org.kde.dolphin.desktop",
                   "[Desktop Entry]\nType=Application\nName=Dolphin\nExec=dolphin\n");
  test::write_file(apps_dir / "org.example.Files.desktop",
                   "[Desktop Entry]\nType=Application\nName=Files\nExec=files\n");
  test::write_file(apps_dir / "org.gnome.Console.desktop",
                   "[Desktop Entry]\nType=Application\nName=Console\nExec=kgx\n");
  test::write_file(apps_dir / "chromium.desktop", "[Desktop Entry]\nType=Application\nName=Chromium\nExec=chromium\n");
  // Answers one exact question. For other arguments the test in brackets fails, so the stub prints
  // nothing and exits with an error.
  make_executable(tools / "xdg-mime",
                  "#!/bin/sh\n[ \"$*\" = 'query default inode/directory' ] && echo org.example.Files.desktop\n");
  slots({slot("finder", DeckActionType::open_app, "Finder", "Finder"),
         slot("terminal", DeckActionType::open_app, "Terminal", "Terminal"),
         slot("chrome", DeckActionType::open_app, "Google Chrome", "Google Chrome")});
  const std::pair<const char*, const char*> cases[] = {{"finder", "org.example.Files.desktop"},
                                                       {"terminal", "org.gnome.Console.desktop"},
                                                       {"chrome", "chromium.desktop"}};
  for (const auto& [id, entry] : cases) {
    SCOPED_TRACE(id);
    Json r = invoke(id);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(args_of("gio"), "2\nlaunch\n" + (apps_dir / entry).string() + "\n");
  }
  // The active application keeps the name from matchApp, here that of the last slot invoked, and
  // not the name of the Linux program that was started.
  EXPECT_EQ(active_app(), "Google Chrome|Google Chrome");
}

TEST_F(DeckInvoke, CodexMacrosAndTheFirstSlotOfAnId) {
  // A precondition: with a Codex CLI present, "macro" would not give the message expected below.
  // The blank prompt is reported as blank even without the CLI, so that check comes first.
  ASSERT_FALSE(s->app->codex_available);
  slots({slot("blank", DeckActionType::codex_macro, " \t"), slot("macro", DeckActionType::codex_macro, "总结")});
  EXPECT_EQ(invoke("blank")["message"], "Codex 提示词不能为空");
  EXPECT_EQ(invoke("macro")["message"], "未找到 Codex CLI");

  (void)s->app->store->mutate_state([&](PersistentState& st) {
    // A PUT refuses an id used on two pages, so the state is written directly. The search takes
    // the pages in order, which makes the slot on the front page win.
    st.deck.pages.front().slots = {slot("twice", DeckActionType::shell, "echo first")};
    st.deck.pages.back().slots = {slot("twice", DeckActionType::shell, "echo second")};
  });
  EXPECT_EQ(invoke("twice")["message"], "first");
}

TEST_F(DeckInvoke, SimulatedActionsRunNothing) {
  // Replaces the server that SetUp started. The slots are set afterwards, since the new server has
  // a state of its own.
  start(true);
  const auto marker = tools / "ran";
  // Simulation skips the running, not the checks: the URL with a leading dash is still refused.
  // What would need the machine passes, as with an application that has no desktop entry and a
  // macro without the CLI.
  slots({slot("sh", DeckActionType::shell, "echo > '" + marker.string() + "'"),
         slot("app", DeckActionType::open_app, "Anything", "Shown"), slot("url", DeckActionType::open_url, "-x:y"),
         slot("macro", DeckActionType::codex_macro, "总结")});
  EXPECT_EQ(json::write(invoke("sh")), R"({"ok":true,"message":"模拟执行：标签sh"})");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(json::write(invoke("app")), R"({"ok":true,"message":"模拟执行：标签app","activeApp":"Shown"})");
  // A simulated open_app still changes the active application, so the display behaves as it would
  // after a real launch.
  EXPECT_EQ(active_app(), "Shown|Shown");
  EXPECT_EQ(invoke("url")["message"], "无效的 URL");
  EXPECT_EQ(invoke("macro")["message"], "模拟执行：标签macro");
}
