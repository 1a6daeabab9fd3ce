// The Linux desktop layer of the deck: desktop entries, the X11 active-window
// readings, the frontmost-application watcher (with a stub xprop), and what
// becomes of the processes deck actions start.
#include "server/desktop/deck_desktop.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <future>
#include <thread>

#include "apps/desktop_entry.hpp"
#include "json/json.hpp"
#include "runtime/runtime_test_util.hpp"
#include "runtime/task.hpp"
#include "support/live_server.hpp"
#include "support/orphans.hpp"
#include "support/process_alive.hpp"
#include "support/program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using namespace std::chrono_literals;
using bv::test::ScopedEnv;
using bv::test::TempDir;
using json::Json;

namespace {

// Exercises the deck's desktop functions on temporary directories, environment variables and
// shell-script stubs, so that little depends on the desktop of the machine. The entry tests write
// .desktop files and look them up by id, name or path. The watcher tests put a stub xprop on PATH
// and read the result from the live state. The lifetime tests invoke deck slots through a running
// server and follow the started processes by the pids they write to files. The environment is set
// before the state or server that depends on it is built.
void write_entry(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  test::write_file(p, body);
}

// The comment line, the translated name and the second group are decoys: a reader has to take the
// plain Name and stop at the next group header, or it would report "Übersetzt" or "Other". The
// extra text lands inside the main group, so it must consist of whole lines that end in a newline.
std::string app_entry(const std::string& name, const std::string& extra = "") {
  return "# comment\n[Desktop Entry]\nType=Application\nName=" + name + "\nName[de]=Übersetzt\n" + extra +
         "Exec=/bin/true\n[Desktop Action new]\nName=Other\n";
}

// The "applications" folders the deck's look-up reads, in precedence order.
std::vector<std::filesystem::path> application_dirs() {
  std::vector<std::filesystem::path> dirs;
  for (apps::DesktopDir& d : apps::desktop_application_dirs()) dirs.push_back(std::move(d.dir));
  return dirs;
}

std::vector<std::string> ids(const std::vector<DesktopEntry>& entries) {
  std::vector<std::string> out;
  for (const DesktopEntry& e : entries) out.push_back(e.id);
  return out;
}

}  // namespace

TEST(DesktopEntries, PrecedenceVisibilityAndLookup) {
  TempDir dir;
  const auto home = dir / "home-share";
  const auto sys = dir / "sys-share";
  ScopedEnv data_home("XDG_DATA_HOME", home.c_str());
  // The relative path has to be dropped, which leaves two folders with the home one first.
  ScopedEnv data_dirs("XDG_DATA_DIRS", ("relative/ignored:" + sys.string()).c_str());
  EXPECT_EQ(application_dirs(), (std::vector<std::filesystem::path>{home / "applications", sys / "applications"}));

  write_entry(home / "applications" / "editor.desktop", app_entry("My Editor"));
  write_entry(sys / "applications" / "editor.desktop", app_entry("System Editor"));
  // A hidden entry still claims its id, so it also masks the visible gone.desktop in the system
  // folder. Skipping hidden files before ids are compared would bring "Gone Too" back.
  write_entry(home / "applications" / "gone.desktop", app_entry("Gone", "Hidden=true\n"));
  write_entry(sys / "applications" / "gone.desktop", app_entry("Gone Too"));
  write_entry(sys / "applications" / "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\n");
  // An entry in a subfolder gets an id with the folder joined by a dash: kde/viewer.desktop
  // becomes kde-viewer.desktop.
  write_entry(sys / "applications" / "kde" / "viewer.desktop", app_entry("Viewer", "StartupWMClass=ViewerWin\n"));
  write_entry(sys / "applications" / "notes.txt", app_entry("Not an entry"));

  const std::vector<DesktopEntry> all = list_desktop_entries();
  // Seven files leave two entries: one editor is overridden, both "gone" files drop out, the link
  // is no application and notes.txt lacks the extension.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"editor.desktop", "kde-viewer.desktop"}));
  EXPECT_EQ(all[0].name, "My Editor");
  EXPECT_EQ(all[1].wm_class, "ViewerWin");

  auto found = [](std::string_view name) {
    std::optional<DesktopEntry> e = find_desktop_entry(name);
    return e ? e->path.string() : std::string("-");
  };
  // The look-up takes an id with or without its .desktop suffix, and a name in any letter case.
  EXPECT_EQ(found("editor"), (home / "applications" / "editor.desktop").string());
  EXPECT_EQ(found("kde-viewer.desktop"), (sys / "applications" / "kde" / "viewer.desktop").string());
  EXPECT_EQ(found("my EDITOR"), (home / "applications" / "editor.desktop").string());
  EXPECT_EQ(found("System Editor"), "-");  // hidden by the entry of the same id
  EXPECT_EQ(found("Gone Too"), "-");
  EXPECT_EQ(found("Link"), "-");
  EXPECT_EQ(found(""), "-");
  const auto loose = dir / "loose.desktop";
  write_entry(loose, app_entry("Loose"));
  // A path is read directly, even outside the applications folders. Its id stays empty, because
  // ids come from the place below such a folder.
  EXPECT_EQ(find_desktop_entry(loose.string()), (DesktopEntry{"", loose, "Loose", ""}));
  EXPECT_EQ(found((dir / "missing.desktop").string()), "-");
}

TEST(DesktopEntries, EscapesAreDecodedAndEntriesOutOfMenusStillLaunch) {
  TempDir dir;
  const auto share = dir / "share";
  const auto apps_dir = share / "applications";
  ScopedEnv data_home("XDG_DATA_HOME", share.c_str());
  ScopedEnv data_dirs("XDG_DATA_DIRS", (dir / "none").c_str());
  write_entry(apps_dir / "tools.desktop",
              "[Desktop Entry]\nType=Application\nName=My\\sTools\\\\Kit\nStartupWMClass=Tools\\tWin\n");
  write_entry(apps_dir / "quiet.desktop", app_entry("Quiet", "NoDisplay=true\n"));
  write_entry(apps_dir / "absent.desktop", app_entry("Absent", "TryExec=no-such-program-here\n"));

  // The vectors are compared in order, and that order is by id: tools.desktop was written first
  // but comes last.
  EXPECT_EQ(list_desktop_entries(), (std::vector<DesktopEntry>{
                                        {"absent.desktop", apps_dir / "absent.desktop", "Absent", ""},
                                        {"quiet.desktop", apps_dir / "quiet.desktop", "Quiet", ""},
                                        {"tools.desktop", apps_dir / "tools.desktop", "My Tools\\Kit", "Tools\tWin"},
                                    }));
  struct Lookup {
    std::string name;
    std::string id;  // "-": none
  };
  const Lookup lookups[] = {
      {"my tools\\KIT", "tools.desktop"},
      {"My\\sTools\\\\Kit", "-"},  // the text as written is no name
      {"quiet", "quiet.desktop"},
      {"Absent", "absent.desktop"},
  };
  for (const Lookup& l : lookups) {
    std::optional<DesktopEntry> e = find_desktop_entry(l.name);
    EXPECT_EQ(e ? e->id : "-", l.id) << l.name;
  }
  // The installed-applications scan keeps its own rule: only entries shown
  // in menus whose TryExec runs.
  std::vector<std::string> shown;
  for (const apps::FoundDesktopEntry& e : apps::list_visible_desktop_entries()) shown.push_back(e.desktop_id);
  EXPECT_EQ(shown, std::vector<std::string>{"tools.desktop"});

  const auto loose = dir / "loose.desktop";
  write_entry(loose, "[Desktop Entry]\nType=Application\nName=Loose\\sOne\n");
  EXPECT_EQ(find_desktop_entry(loose.string()), (DesktopEntry{"", loose, "Loose One", ""}));
}

TEST(FrontmostReadings, XpropOutput) {
  struct Window {
    const char* text;
    std::optional<std::string> id;
  };
  // Only a non-zero hexadecimal id counts as a window. 0x0 is how X11 says that none is active,
  // and 0xzz has the prefix but no valid digits.
  const Window windows[] = {
      {"_NET_ACTIVE_WINDOW(WINDOW): window id # 0x2c00004\n", "0x2c00004"},
      {"_NET_ACTIVE_WINDOW(WINDOW): window id # 0x0\n", std::nullopt},
      {"_NET_ACTIVE_WINDOW:  not found.\n", std::nullopt},
      {"_NET_ACTIVE_WINDOW(WINDOW): window id # 0xzz\n", std::nullopt},
  };
  for (const Window& w : windows) EXPECT_EQ(parse_active_window(w.text), w.id) << w.text;

  EXPECT_EQ(parse_window_props("WM_CLASS(STRING) = \"Navigator\", \"firefox\"\n"
                               "_NET_WM_NAME(UTF8_STRING) = \"Say \\\"hi\\\" \\\\ 中文\"\n"),
            (WindowProps{"Navigator", "firefox", "Say \"hi\" \\ 中文"}));
  EXPECT_EQ(parse_window_props("WM_CLASS:  not found.\n_NET_WM_NAME:  not found.\n"), WindowProps{});
  // With a single string only the first field is filled; it is not copied into the class.
  EXPECT_EQ(parse_window_props("WM_CLASS(STRING) = \"solo\"\n"), (WindowProps{"solo", "", ""}));
}

namespace {

// A stub xprop that answers from files: the active window, and the
// properties of that window.
class Frontmost : public ::testing::Test {
 protected:
  // Declared first because the members below build their values from it. Members are destroyed in
  // reverse order, so the state goes first, while the directory and the environment are still in
  // place.
  TempDir dir;
  ScopedEnv path{"PATH", dir.path().c_str()};
  // Needs no X server, as the stub never connects to one; it only has to be set, because without a
  // display no reading is made.
  ScopedEnv display{"DISPLAY", ":99"};
  ScopedEnv data_home{"XDG_DATA_HOME", (dir / "share").c_str()};
  ScopedEnv data_dirs{"XDG_DATA_DIRS", (dir / "none").c_str()};
  std::shared_ptr<AppState> app;

  void SetUp() override {
    // PATH holds nothing but the temporary directory, so the stub gets by with shell built-ins:
    // read loops in place of cat. It logs its arguments to "calls", then prints the line in "root"
    // when asked about the root window and the lines of "props" otherwise.
    const std::string stub = "#!/bin/sh\necho \"$@\" >> '" + (dir / "calls").string() + "'\n" +
                             "if [ \"$1\" = -root ]; then read -r l < '" + (dir / "root").string() +
                             "'; echo \"$l\"; else while read -r l; do echo \"$l\"; done < '" +
                             (dir / "props").string() + "'; fi\n";
    test::write_file(dir / "xprop", stub);
    ::chmod((dir / "xprop").c_str(), 0755);
    answer("0x3a00007", "WM_CLASS(STRING) = \"Navigator\", \"firefox\"\n_NET_WM_NAME(UTF8_STRING) = \"Inbox\"\n");
    ServerStartConfig c;
    c.data_dir = dir / "data";
    app = build_app_state(c).value();
  }

  // Replaces the two files one after the other, so call it between readings. A reading that fell
  // in the middle would pair the new window with the old properties.
  void answer(const std::string& window, const std::string& props) {
    test::write_file(dir / "root", "_NET_ACTIVE_WINDOW(WINDOW): window id # " + window + "\n");
    test::write_file(dir / "props", props);
  }

  // One tick of the watcher, waited for here.
  void read_once(DisplayNameCache& cache) {
    // The context and the pool serve a single reading; the cache belongs to the caller and so
    // carries over from one tick to the next.
    boost::asio::io_context io;
    BlockingPool pool(1);
    testing_rt::run_sync(io, query_frontmost_once(*app, pool, cache));
  }

  std::string active() {
    // The watcher may write these fields on another thread while a test polls them, hence the
    // lock. A bare "|" means that nothing has been recorded yet.
    std::lock_guard lock(app->live.mu);
    return app->live.value.active_app + "|" + app->live.value.active_app_display;
  }
};

}  // namespace

TEST_F(Frontmost, EachTickRecordsTheActiveWindowsApplication) {
  DisplayNameCache cache;
  // No desktop entry for the class: the window title is shown.
  read_once(cache);
  EXPECT_EQ(active(), "firefox|Inbox");
  // One reading is two xprop runs: the root window gives the id, and the second run asks for that
  // window's properties. The watcher test below relies on these two lines per reading.
  EXPECT_EQ(test::read_file(dir / "calls"), "-root _NET_ACTIVE_WINDOW\n-id 0x3a00007 WM_CLASS _NET_WM_NAME\n");

  // The entry's name, found by its window class, wins over the title.
  write_entry(dir / "share" / "applications" / "org.example.Term.desktop",
              app_entry("Example Terminal", "StartupWMClass=ExampleTerm\n"));
  // The class, the second string, is what gets recorded, and it matches the entry's
  // StartupWMClass. The title "~/src" must not show up.
  answer("0x10", "WM_CLASS(STRING) = \"exampleterm\", \"ExampleTerm\"\n_NET_WM_NAME(UTF8_STRING) = \"~/src\"\n");
  read_once(cache);
  EXPECT_EQ(active(), "ExampleTerm|Example Terminal");

  struct Ignored {
    const char* window;
    const char* props;
  };
  // Each of these readings must leave the last record standing rather than clear it: no active
  // window, a window with a title but no class, and the class "loginwindow".
  const Ignored ignored[] = {
      {"0x0", ""},
      {"0x11", "WM_CLASS:  not found.\n_NET_WM_NAME(UTF8_STRING) = \"untitled\"\n"},
      {"0x12", "WM_CLASS(STRING) = \"loginwindow\", \"loginwindow\"\n"},
  };
  for (const Ignored& i : ignored) {
    answer(i.window, i.props);
    read_once(cache);
    EXPECT_EQ(active(), "ExampleTerm|Example Terminal") << i.window;
  }
  // A class without entry or title shows the name twice.
  answer("0x13", "WM_CLASS(STRING) = \"tool\", \"Tool\"\n");
  read_once(cache);
  EXPECT_EQ(active(), "Tool|Tool");
}

TEST_F(Frontmost, NoDisplayNoQuery) {
  // Overrides the fixture's value for this test. The stub creates "calls" on its first run, so the
  // missing file proves that xprop was not started.
  ScopedEnv none("DISPLAY", nullptr);
  DisplayNameCache cache;
  read_once(cache);
  EXPECT_EQ(active(), "|");
  EXPECT_FALSE(std::filesystem::exists(dir / "calls"));
}

TEST_F(Frontmost, TheWatcherReadsAtOnce) {
  boost::asio::io_context io;
  auto pool = std::make_shared<BlockingPool>(1);
  TaskHandle watcher = spawn_task(io.get_executor(), query_frontmost_app(app, pool), "frontmost_app");
  // Started after the task is spawned, because io.run() returns as soon as it has no work; a
  // thread started earlier could end before the watcher was queued.
  std::thread runner([&] { io.run(); });
  // Waits at most 200 × 5 ms, about a second, for the first reading.
  for (int k = 0; k < 200 && active() == "|"; ++k) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(active(), "firefox|Inbox");
  watcher.abort();
  // The abort lets the watcher end and io.run() return, so after the join the finished flag is
  // settled.
  runner.join();
  EXPECT_TRUE(watcher.finished());
}

// A reading that fails, even with a system error of its own (here the
// look-up pool refuses its job as aborted), is logged and the watcher reads
// again at the next tick; only its own abort ends it.
TEST_F(Frontmost, AFailedReadingDoesNotEndTheWatcher) {
  boost::asio::io_context io;
  auto pool = std::make_shared<BlockingPool>(1);
  // Stopped before the watcher starts, so every look-up fails. The stub still logs its calls,
  // which makes the attempts countable.
  pool->stop();
  TaskHandle watcher = spawn_task(io.get_executor(), query_frontmost_app(app, pool), "frontmost_app");
  std::thread runner([&] { io.run(); });
  auto readings = [&] {
    std::error_code ec;
    if (!std::filesystem::exists(dir / "calls", ec)) return std::size_t(0);
    const std::string calls = test::read_file(dir / "calls");
    // Two lines make one reading, and the division rounds down: three lines, with a reading half
    // done, still count as one.
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n')) / 2;
  };
  // Allows up to 8 s, enough to take in the wait between ticks. The second reading is the proof
  // that the first failure did not end the loop.
  for (int k = 0; k < 800 && readings() < 2; ++k) std::this_thread::sleep_for(10ms);
  EXPECT_GE(readings(), 2u);
  EXPECT_FALSE(watcher.finished());
  EXPECT_EQ(active(), "|");
  watcher.abort();
  runner.join();
  EXPECT_TRUE(watcher.finished());
}

namespace {

// Reads a pid a command wrote, waiting up to 3 s for it; 0 when none came.
pid_t wait_for_pid(const std::filesystem::path& file) {
  for (int k = 0; k < 300; ++k) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      const std::string text = test::read_file(file);
      // The shell creates the file before it writes to it, so existence is not enough. The final
      // newline shows that the number is complete; without that check an empty file would make
      // stol throw, and a partial one could yield another pid.
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    }
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Polls for up to 200 × 10 ms = 2 s, since killed processes take a moment to disappear from the
// group.
bool group_gone(pid_t group) {
  for (int k = 0; k < 200; ++k) {
    if (test::group_members(group).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void executable(const std::filesystem::path& p, const std::string& text) {
  test::write_file(p, text);
  ::chmod(p.c_str(), 0755);
}

}  // namespace

// What the deck does with a process that stays, by action type: a shell
// slot's command goes with its whole group at the time limit and at a stop;
// what a launcher started is handed over, in a session of its own, and
// outlives both the limit and the stop.
TEST(DeckLifetimes, ShellCommandsEndWithTheDeckAndLaunchedAppsOutliveIt) {
  // AfterAnswer lets the action run to its reply and stops the deck later. WhileRunning stops it
  // as soon as the command has written its pid, while the request is still open.
  enum class Stop { AfterAnswer, WhileRunning };
  // StubsOnly limits PATH to the row's own bin folder, which is why commands and stubs call
  // /bin/sleep and /bin/sed by full path. System adds the system folders, where the real xdg-open
  // is found.
  enum class Tools { System, StubsOnly };
  struct Row {
    const char* what;
    DeckActionType type;
    std::string target;
    Tools tools;
    Stop stop;
    bool ok;
    std::string message;
    // The pid the command writes; none for a launcher that fails.
    bool writes_pid;
    bool outlives;
    // Counted from the request, or from the stop in the WhileRunning rows. Every bound is far
    // below the 30 s sleep, so a reply in time cannot have waited for the process to finish.
    std::chrono::milliseconds answered_within;
  };
  const std::string pid_file = "\"$PIDS/pid\"";
  // The trailing "true" keeps sleep from being the last command, which some shells run in their
  // own place. The shell and its sleep are thus two processes in one group, and the kill has to
  // reach both.
  const Row rows[] = {
      {"shell that stays, at the limit", DeckActionType::shell, "echo $$ > " + pid_file + "; /bin/sleep 30; true",
       Tools::StubsOnly, Stop::AfterAnswer, false, "动作执行超时", true, false, 1500ms},
      {"shell that stays, at a stop", DeckActionType::shell, "echo $$ > " + pid_file + "; /bin/sleep 30; true",
       Tools::StubsOnly, Stop::WhileRunning, false, "动作失败（signal: 9 (SIGKILL)）", true, false, 1000ms},
      {"url through xdg-open running the browser in the foreground", DeckActionType::open_url,
       "https://example.org/deck?q=1", Tools::System, Stop::AfterAnswer, true, "已执行：标签", true, true, 2900ms},
      {"url whose browser still starts when the deck stops", DeckActionType::open_url, "https://example.org/stop",
       Tools::System, Stop::WhileRunning, true, "已执行：标签", true, true, 1000ms},
      {"url whose launcher fails at once", DeckActionType::open_url, "https://example.org/fails", Tools::StubsOnly,
       Stop::AfterAnswer, false, "动作失败（exit status: 4）", false, false, 1000ms},
      {"app through a launcher that runs the entry's program in the foreground", DeckActionType::open_app, "Stays",
       Tools::StubsOnly, Stop::AfterAnswer, true, "已执行：标签", true, true, 2900ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // First, so that it outlives the server and reaps what the row left.
    test::OrphanReaper reaper;
    TempDir dir;
    const auto tools = dir / "bin";
    const auto pids = dir / "pids";
    std::filesystem::create_directories(tools);
    std::filesystem::create_directories(pids);
    const std::string path = tools.string() + (row.tools == Tools::System ? ":/usr/bin:/bin" : "");
    ScopedEnv path_env("PATH", path.c_str());
    ScopedEnv pids_env("PIDS", pids.c_str());
    ScopedEnv data_home("XDG_DATA_HOME", (dir / "share").c_str());
    ScopedEnv data_dirs("XDG_DATA_DIRS", (dir / "none").c_str());
    ScopedEnv config_home("XDG_CONFIG_HOME", (dir / "config").c_str());
    // A desktop xdg-open does not know (i3, sway, openbox): it runs $BROWSER
    // and waits for it.
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", nullptr);
    ScopedEnv session("DESKTOP_SESSION", nullptr);
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    // Names a socket that does not exist, so a launcher cannot hand the work to a desktop session
    // that happens to be running.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    // exec keeps the pid, so the number written is that of the long-running sleep itself and not
    // of a shell that has gone.
    const std::string stays = "#!/bin/sh\necho $$ > \"$PIDS/pid\"\nexec /bin/sleep 30\n";
    executable(tools / "browser", stays);
    ScopedEnv browser("BROWSER", (tools / "browser").c_str());
    // Its exit code 4 is the one the failing row expects in its message. System rows get no such
    // stub, because the row's folder comes first on PATH and would shadow the real tool.
    if (row.tools == Tools::StubsOnly) executable(tools / "xdg-open", "#!/bin/sh\necho no >&2\nexit 4\n");
    executable(tools / "stays", stays);
    write_entry(dir / "share" / "applications" / "stays.desktop",
                "[Desktop Entry]\nType=Application\nName=Stays\nExec=" + (tools / "stays").string() + "\n");
    executable(tools / "gio", "#!/bin/sh\n[ \"$1\" = launch ] || exit 9\nexec $(/bin/sed -n 's/^Exec=//p' \"$2\")\n");

    // Held by pointer so that the server can be destroyed in the middle of a row, before the last
    // check on the process. The 500 ms limit is what the staying shell command runs into.
    auto s = std::make_unique<test::Server>(nullptr, true, [](ServerStartConfig& c) { c.deck_action_timeout = 500ms; });
    (void)s->app->store->mutate_state([&](PersistentState& st) {
      st.deck.pages.front().slots = {
          DeckSlot{"x", 0, "标签", "todo", DeckIconSource::app, row.type, row.target, std::nullopt}};
      st.deck.pages.back().slots.clear();
    });
    auto started = std::chrono::steady_clock::now();
    std::promise<Response> answer;
    std::future<Response> answered = answer.get_future();
    // The request blocks until the action has its answer, so it gets a thread of its own; this one
    // has to be free to stop the deck meanwhile and to time the reply.
    std::thread caller([&] { answer.set_value(s->post_json("/api/deck/invoke", R"({"slotId":"x"})")); });
    pid_t pid = 0;
    if (row.stop == Stop::WhileRunning) {
      pid = wait_for_pid(pids / "pid");
      ASSERT_NE(pid, 0);
      stop_children(*s->app);
      // The clock starts again here, so the row's bound measures how quickly the stop ends the
      // action and leaves out the start of the command.
      started = std::chrono::steady_clock::now();
    }
    const bool in_time = answered.wait_for(5s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - started;
    caller.join();
    ASSERT_TRUE(in_time);
    const Json reply = json::parse(answered.get().body, json::DupKeys::Keep).value;
    EXPECT_EQ(reply["ok"], row.ok);
    EXPECT_EQ(reply["message"], row.message);
    EXPECT_LT(took, row.answered_within);
    // Rows stopped while running already have the pid. In the others a launched program may write
    // it only after the reply has come, hence the wait.
    if (row.writes_pid && pid == 0) pid = wait_for_pid(pids / "pid");
    if (!row.writes_pid) {
      EXPECT_FALSE(std::filesystem::exists(pids / "pid"));
      continue;
    }
    ASSERT_NE(pid, 0);
    reaper.end_session_of(pid);
    if (!row.outlives) {
      // The shell's pid is its group's: the sleep it forked went too.
      EXPECT_TRUE(group_gone(pid));
      // Finds nobody when the check above holds; after a failure it ends the leftovers so that
      // they do not sleep on.
      for (pid_t p : test::group_members(pid)) ::kill(p, SIGKILL);
      continue;
    }
    EXPECT_TRUE(test::alive(pid));
    // The server runs inside the test process, so session 0 here means the deck's own. A different
    // one shows that the launched program was detached.
    EXPECT_NE(::getsid(pid), ::getsid(0));
    // Past the limit, then the deck's stop and the state's end.
    std::this_thread::sleep_for(100ms);
    // For the row stopped while running this is the second stop, so stop_children has to bear
    // being called twice.
    stop_children(*s->app);
    s.reset();
    EXPECT_TRUE(test::alive(pid));
  }
}

// Once the children's stop has been asked, an invocation of any kind that
// would start a child answers that the program is stopping and starts none.
TEST(DeckLifetimes, AfterTheStopAnInvocationStartsNothing) {
  TempDir dir;
  const auto tools = dir / "bin";
  const auto pids = dir / "pids";
  std::filesystem::create_directories(tools);
  std::filesystem::create_directories(pids);
  ScopedEnv path_env("PATH", (tools.string() + ":/usr/bin:/bin").c_str());
  ScopedEnv pids_env("PIDS", pids.c_str());
  ScopedEnv data_home("XDG_DATA_HOME", (dir / "share").c_str());
  ScopedEnv data_dirs("XDG_DATA_DIRS", (dir / "none").c_str());
  // Each stub leaves a file under its own name, so an empty folder at the end means that none of
  // them ran. basename is a system tool, hence the system folders on PATH.
  const std::string marks = "#!/bin/sh\necho $$ > \"$PIDS/$(basename $0)\"\n";
  executable(tools / "xdg-open", marks);
  executable(tools / "gio", marks);
  executable(tools / "codex", marks);
  write_entry(dir / "share" / "applications" / "stays.desktop",
              "[Desktop Entry]\nType=Application\nName=Stays\nExec=/bin/true\n");
  test::Server s;
  (void)s.app->store->mutate_state([&](PersistentState& st) {
    // One slot for each kind of action that would start a child; the shell command leaves its mark
    // itself, under the name "sh".
    st.deck.pages.front().slots = {
        DeckSlot{"sh", 0, "命令", "todo", DeckIconSource::app, DeckActionType::shell, "echo $$ > \"$PIDS/sh\"",
                 std::nullopt},
        DeckSlot{"url", 1, "网页", "todo", DeckIconSource::app, DeckActionType::open_url, "https://example.org/",
                 std::nullopt},
        DeckSlot{"app", 2, "应用", "todo", DeckIconSource::app, DeckActionType::open_app, "Stays", std::nullopt},
        DeckSlot{"codex", 3, "代理", "todo", DeckIconSource::app, DeckActionType::codex_macro, "整理", std::nullopt}};
    st.deck.pages.back().slots.clear();
  });
  // Only the children are stopped. The server goes on answering, which is why the refusals below
  // arrive as ordinary replies.
  stop_children(*s.app);
  for (const char* id : {"sh", "url", "app", "codex"}) {
    SCOPED_TRACE(id);
    const Json reply = json::parse(s.post_json("/api/deck/invoke", std::string(R"({"slotId":")") + id + "\"}").body,
                                   json::DupKeys::Keep)
                           .value;
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["message"], "程序正在退出，动作未执行");
    EXPECT_FALSE(reply.contains("activeApp"));
  }
  // A task dispatched then is refused, not recorded as queued for a run that never comes.
  const auto dispatched = s.post_json("/api/codex/dispatch", R"({"prompt":"整理"})");
  EXPECT_EQ(dispatched.status, 503);
  EXPECT_EQ(json::parse(dispatched.body, json::DupKeys::Keep).value["message"], "程序正在退出，任务未派发");
  const std::string tasks = s.call("GET", "/api/codex/tasks").body;
  EXPECT_EQ(json::parse(tasks, json::DupKeys::Keep).value.size(), 0u) << tasks;
  // Gives a child started by mistake time to write its mark; checked at once, the folder could be
  // empty too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(std::filesystem::is_empty(pids));
}
