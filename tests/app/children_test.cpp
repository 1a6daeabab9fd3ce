// The real program's deck children, over HTTP: many at once hold no thread
// of the program and stall no save, launchers hand over together, and a stop
// starts nothing after the signal and ends the program at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "json/write.hpp"
#include "support/http_call.hpp"
#include "support/http_test_server.hpp"
#include "support/orphans.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;
using json::Json;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Seconds since the epoch, as bash's $EPOCHREALTIME gives them.
double wall_now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void executable(const fs::path& p, const std::string& text) {
  test::write_file(p, text);
  ::chmod(p.c_str(), 0755);
}

struct Slot {
  std::string id;
  std::string type;
  std::string target;
};

// The program headless, with a folder of tools and a folder where each child
// marks its start: `mark NAME CMD...` writes the time to marks/NAME, then
// runs CMD; the browser marks url-LAST-PATH-PART and stays.
struct Program {
  TempDir dir;
  fs::path marks = dir / "marks";
  fs::path tools = dir / "tools";
  test::Child child;
  std::uint16_t port = 0;

  Program() {
    for (const fs::path& d : {dir / "run", dir / "tmp", dir / "home", dir / "data", marks, tools})
      fs::create_directories(d);
    fs::permissions(dir / "run", fs::perms::owner_all);
    test::write_file(dir / "data" / "ota" / "config.json", R"({"autoCheck":false})");
    executable(tools / "mark", "#!/bin/bash\nprintf '%s\\n' \"$EPOCHREALTIME\" > \"$MARKS/$1\"\nshift\nexec \"$@\"\n");
    executable(
        tools / "browser",
        "#!/bin/bash\nprintf '%s\\n' \"$EPOCHREALTIME\" > \"$MARKS/url-${1##*/}\"\necho $$ >> \"$MARKS/browsers\"\n"
        "exec /bin/sleep 30\n");
    port = test::free_port();
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
    test::EnvList env = {{"BRIMVALE_HEADLESS", "1"},
                         {"BRIMVALE_PORT", std::to_string(port)},
                         {"BRIMVALE_DATA_DIR", (dir / "data").string()},
                         {"BRIMVALE_RELAY_URL", "off"},
                         {"BRIMVALE_OTA_URL", nowhere + "/m.json"},
                         {"XDG_RUNTIME_DIR", (dir / "run").string()},
                         {"TMPDIR", (dir / "tmp").string()},
                         {"HOME", (dir / "home").string()},
                         {"PATH", tools.string() + ":/usr/bin:/bin"},
                         {"MARKS", marks.string()},
                         {"TOOLS", tools.string()},
                         // A desktop xdg-open does not know: it runs $BROWSER in
                         // the foreground and waits for it.
                         {"BROWSER", (tools / "browser").string()},
                         {"XDG_CURRENT_DESKTOP", "\x01"},
                         {"DESKTOP_SESSION", "\x01"},
                         {"DISPLAY", "\x01"},
                         {"WAYLAND_DISPLAY", "\x01"},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                         {"XDG_DATA_HOME", (dir / "share").string()},
                         {"XDG_DATA_DIRS", (dir / "none").string()},
                         {"XDG_CONFIG_HOME", (dir / "config").string()}};
    test::add_widget_services(env, nowhere);
    child = test::start(dir, env, "program");
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { test::kill_and_reap(child); }
  std::string log() const { return test::read_file(child.stderr_path); }

  Response put_deck(const std::vector<Slot>& slots) {
    Json list = Json::array();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Json s = Json::object();
      json::append_member(s, "id", slots[i].id);
      json::append_member(s, "index", i);
      json::append_member(s, "label", slots[i].id);
      json::append_member(s, "icon", "globe");
      json::append_member(s, "actionType", slots[i].type);
      json::append_member(s, "target", slots[i].target);
      list.push_back(std::move(s));
    }
    Json page = Json::object();
    json::append_member(page, "id", "p1");
    json::append_member(page, "name", "p1");
    json::append_member(page, "rows", 16);
    json::append_member(page, "cols", 16);
    json::append_member(page, "slots", std::move(list));
    Json deck = Json::object();
    json::append_member(deck, "activePageIndex", 0);
    json::append_member(deck, "pages", Json::array({page}));
    return test::http_call(port, "PUT", "/api/deck", {{"content-type", "application/json"}}, json::write(deck));
  }

  // The reply's body, or none when the program no longer answers.
  std::optional<Json> invoke(const std::string& slot) {
    try {
      Response r = test::http_call(port, "POST", "/api/deck/invoke", {{"content-type", "application/json"}},
                                   R"({"slotId":")" + slot + "\"}");
      return json::parse(r.body, json::DupKeys::Keep).value;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::size_t threads() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(child.pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  }

  std::size_t marked() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(marks, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() != "browsers") ++n;
    return n;
  }

  // When the child of `name` started, or none.
  std::optional<double> started(const std::string& name) const {
    std::ifstream in(marks / name);
    double t = 0;
    if (in >> t) return t;
    return std::nullopt;
  }

  // The browsers left running, to be ended with the test.
  void hand_browsers_to(test::OrphanReaper& reaper) const {
    std::ifstream in(marks / "browsers");
    for (pid_t pid = 0; in >> pid;) reaper.end_session_of(pid);
  }

  // SIGTERM, then the exit status (-1: still running after 5 s) and how long
  // the program took to end.
  std::pair<int, Clock::duration> terminate() {
    const auto sent = Clock::now();
    ::kill(child.pid, SIGTERM);
    const int status = test::wait_for(child.pid, 5s);
    if (status >= 0) child.pid = -1;
    return {status, Clock::now() - sent};
  }
};

template <class F>
bool wait_until(F done, Clock::duration limit) {
  for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (done()) return true;
  return done();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Slots invoked all at once, each from a client thread of its own: what each
// answered and how long it took, once join() has returned.
struct InvokedTogether {
  std::vector<std::optional<Json>> replies;
  std::vector<Clock::duration> took;
  std::vector<std::thread> callers;

  InvokedTogether(Program& app, const std::vector<std::string>& ids) : replies(ids.size()), took(ids.size()) {
    for (std::size_t i = 0; i < ids.size(); ++i)
      callers.emplace_back([this, &app, id = ids[i], i] {
        const auto sent = Clock::now();
        replies[i] = app.invoke(id);
        took[i] = Clock::now() - sent;
      });
  }
  // Also on the way out of a failed assertion, so no thread is left joinable.
  ~InvokedTogether() { join(); }
  void join() {
    for (std::thread& t : callers)
      if (t.joinable()) t.join();
  }
};

}  // namespace

// 64 shell slots that stay, at once: each answers at the 10 s deadline, none
// later, while saves go on at once; the program's threads stay as they were.
TEST(DeckChildren, SixtyFourShellCommandsHoldNoThreadAndStallNoSave) {
  Program app;
  ASSERT_TRUE(test::healthy(app.port, 30s)) << app.log();
  const std::vector<Slot> slots = {{"stay", "shell", "exec \"$TOOLS/mark\" \"stay-$$\" /bin/sleep 30"}};
  ASSERT_EQ(app.put_deck(slots).status, 200);
  const std::string deck = test::http_call(app.port, "GET", "/api/deck").body;
  const std::size_t threads_before = app.threads();

  constexpr int kInvocations = 64;
  InvokedTogether calls(app, std::vector<std::string>(kInvocations, "stay"));
  const auto& replies = calls.replies;
  const auto& took = calls.took;
  ASSERT_TRUE(wait_until([&] { return app.marked() == kInvocations; }, 8s)) << app.marked() << " started";
  const std::size_t threads_during = app.threads();

  struct Save {
    const char* what;
    const char* method;
    const char* target;
    std::string body;
  };
  const Save saves[] = {
      {"a to-do create", "POST", "/api/todos", R"({"title":"during the deck"})"},
      {"the deck written back whole", "PUT", "/api/deck", deck},
  };
  for (const Save& s : saves) {
    SCOPED_TRACE(s.what);
    const auto sent = Clock::now();
    Response r = test::http_call(app.port, s.method, s.target, {{"content-type", "application/json"}}, s.body);
    const auto answered = Clock::now() - sent;
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_LT(answered, 1s) << seconds(answered) << " s";
  }
  // One runner's loop for all of them, not a thread per child.
  EXPECT_LT(threads_during, threads_before + 8) << threads_before << " before";

  calls.join();
  for (int i = 0; i < kInvocations; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(replies[i]);
    EXPECT_EQ((*replies[i])["ok"], false);
    EXPECT_EQ((*replies[i])["message"], "动作执行超时");
    EXPECT_GE(took[i], 9900ms) << seconds(took[i]) << " s";
    EXPECT_LT(took[i], 11s) << seconds(took[i]) << " s";
  }
  EXPECT_LT(app.threads(), threads_before + 8);
  const auto [status, stop_took] = app.terminate();
  EXPECT_EQ(status, 0) << app.log();
}

// 40 pages opened together through the real xdg-open, whose browser stays:
// each launcher has handed over after its grace, all within 3.5 s.
TEST(DeckChildren, FortyUrlOpenersHandOverTogether) {
  test::OrphanReaper reaper;
  Program app;
  ASSERT_TRUE(test::healthy(app.port, 30s)) << app.log();
  constexpr int kUrls = 40;
  std::vector<Slot> slots;
  for (int i = 0; i < kUrls; ++i)
    slots.push_back({"u" + std::to_string(i), "open_url", "https://example.org/page/u" + std::to_string(i)});
  ASSERT_EQ(app.put_deck(slots).status, 200);

  std::vector<std::string> ids;
  for (const Slot& slot : slots) ids.push_back(slot.id);
  InvokedTogether calls(app, ids);
  calls.join();
  const auto& replies = calls.replies;
  const auto& took = calls.took;
  for (int i = 0; i < kUrls; ++i) {
    SCOPED_TRACE(slots[i].id);
    ASSERT_TRUE(replies[i]);
    EXPECT_EQ((*replies[i])["ok"], true);
    EXPECT_EQ((*replies[i])["message"], "已执行：" + slots[i].id);
    EXPECT_LT(took[i], 3500ms) << seconds(took[i]) << " s";
    EXPECT_TRUE(app.started("url-" + slots[i].id)) << "the browser ran";
  }
  app.hand_browsers_to(reaper);
  EXPECT_EQ(app.terminate().first, 0) << app.log();
}

// SIGTERM while shell commands stay, quick commands and pages keep being
// invoked: nothing starts after the signal, a command that had ended answers
// by its end, those refused say the program is stopping, and the program
// ends within 2 s with status 0.
TEST(DeckChildren, AStopStartsNothingAfterTheSignalAndEndsAtOnce) {
  test::OrphanReaper reaper;
  Program app;
  ASSERT_TRUE(test::healthy(app.port, 30s)) << app.log();
  constexpr int kStaying = 16, kStreams = 8, kPerStream = 24;
  std::vector<Slot> slots;
  for (int i = 0; i < kStaying; ++i)
    slots.push_back(
        {"stay" + std::to_string(i), "shell", "\"$TOOLS/mark\" stay" + std::to_string(i) + " /bin/sleep 30"});
  for (int s = 0; s < kStreams; ++s)
    for (int k = 0; k < kPerStream; ++k) {
      const std::string id = "q" + std::to_string(s) + "-" + std::to_string(k);
      // Every third one opens a page; the others run a command that ends at once.
      if (k % 3 == 2) slots.push_back({id, "open_url", "https://example.org/page/" + id});
      else slots.push_back({id, "shell", "\"$TOOLS/mark\" " + id + " /bin/true"});
    }
  ASSERT_EQ(app.put_deck(slots).status, 200);

  std::mutex mu;
  std::map<std::string, std::optional<Json>> replies;
  std::vector<std::thread> callers;
  for (int i = 0; i < kStaying; ++i)
    callers.emplace_back([&, i] {
      const std::string id = "stay" + std::to_string(i);
      std::optional<Json> r = app.invoke(id);
      std::lock_guard lock(mu);
      replies[id] = std::move(r);
    });
  ASSERT_TRUE(wait_until([&] { return app.marked() >= kStaying; }, 8s));
  std::atomic<bool> signalled{false};
  std::atomic<int> after_signal{0};
  for (int s = 0; s < kStreams; ++s)
    callers.emplace_back([&, s] {
      for (int k = 0; k < kPerStream; ++k) {
        const std::string id = "q" + std::to_string(s) + "-" + std::to_string(k);
        const bool late = signalled.load();
        std::optional<Json> r = app.invoke(id);
        {
          std::lock_guard lock(mu);
          replies[id] = r;
        }
        if (late && ++after_signal > 3 * kStreams) return;
        if (!r) return;  // no longer answering
      }
    });

  // Some of each kind have run by then.
  std::this_thread::sleep_for(1500ms);
  const double signal_at = wall_now();
  signalled = true;
  const auto [status, took] = app.terminate();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(status, 0) << app.log();
  EXPECT_LT(took, 2s) << seconds(took) << " s";
  // Late browsers would have marked by now.
  std::this_thread::sleep_for(500ms);
  app.hand_browsers_to(reaper);

  int ran_before = 0, refused = 0;
  for (const auto& [id, reply] : replies) {
    SCOPED_TRACE(id);
    const std::string name = id.starts_with("stay") ? id : (app.started("url-" + id) ? "url-" + id : id);
    const std::optional<double> started = app.started(name);
    // A child that starts after the stop was asked for would mark after the
    // signal; what a stop finds starting still marks a moment later.
    if (started) {
      EXPECT_LT(*started, signal_at + 0.25) << "started " << *started - signal_at << " s after the signal";
    }
    if (!reply) continue;
    const std::string message = (*reply)["message"].get<std::string>();
    EXPECT_NE(message, "动作失败（exit status: 0）");
    if (id.starts_with("stay")) {
      EXPECT_EQ(message, "动作失败（signal: 9 (SIGKILL)）");
    } else if (message == "动作失败（signal: 9 (SIGKILL)）") {
      EXPECT_TRUE(started) << "running when the stop came";
    } else if (message == "程序正在退出，动作未执行") {
      ++refused;
      EXPECT_EQ((*reply)["ok"], false);
      EXPECT_FALSE(started) << "refused, yet it ran";
    } else {
      ++ran_before;
      EXPECT_EQ(message, "已执行：" + id);
      EXPECT_EQ((*reply)["ok"], true);
      EXPECT_TRUE(started);
    }
  }
  EXPECT_GT(ran_before, 0);
  std::cout << ran_before << " ran before the stop, " << refused << " were refused by it\n";
}
