// The real program with its desktop shell, on a virtual X display (Xvfb).
// Skipped when Xvfb is not installed; scripts/install-deps installs it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "support/http_call.hpp"
#include "support/program.hpp"
#include "support/program_copy.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_display.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

using bv::test::find_tool;
using bv::test::VirtualDisplay;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test's own X connection: finds the panel window, asks it to close as
// a window manager would, and reads whether it is mapped and where it is.
class XClient {
 public:
  explicit XClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // The largest top-level window with that title (GTK also names its small
  // unmapped group-leader window after the program).
  std::optional<Window> find(const std::string& title) {
    Window root = DefaultRootWindow(d_), parent = 0, *children = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    long best = 0;
    if (!XQueryTree(d_, root, &root, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      if (XFetchName(d_, children[i], &name) && name) {
        XWindowAttributes a{};
        if (title == name && XGetWindowAttributes(d_, children[i], &a) && !a.override_redirect &&
            long(a.width) * a.height > best) {
          best = long(a.width) * a.height;
          found = children[i];
        }
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  bool mapped(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  // The window of that title once it is mapped; none if it is not by then.
  std::optional<Window> wait_mapped(const std::string& title, std::chrono::milliseconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (auto w = find(title); w && mapped(*w)) return w;
    return std::nullopt;
  }

  // The window's rectangle on the root window.
  std::optional<std::array<int, 4>> geometry(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w, &a)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return std::array<int, 4>{x, y, a.width, a.height};
  }

  void request_close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }

 private:
  Display* d_;
};

class Desktop : public ::testing::Test {
 protected:
  TempDir dir;
  VirtualDisplay display;
  fs::path probe = dir / "probe.json";

  void SetUp() override {
    std::optional<fs::path> xvfb = find_tool("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(display.start(dir, *xvfb)) << test::read_file(dir / "xvfb.log");
    test::make_desktop_dirs(dir);
  }

  test::EnvList env(std::uint16_t port) {
    test::EnvList e = test::desktop_env(dir, display, port);
    e.emplace_back("BRIMVALE_OTA_URL", "http://127.0.0.1:9/m.json");
    e.emplace_back("BRIMVALE_TEST_PROBE", probe.string());
    return e;
  }

  // The last probe record, with its page part parsed.
  std::optional<nlohmann::json> read_probe() {
    try {
      nlohmann::json j = nlohmann::json::parse(test::read_file(probe));
      if (j["page"].is_string()) j["page"] = nlohmann::json::parse(j["page"].get<std::string>());
      return j;
    } catch (...) {
      return std::nullopt;
    }
  }

  nlohmann::json wait_probe(const std::function<bool(const nlohmann::json&)>& want, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    std::optional<nlohmann::json> last;
    while (Clock::now() < until) {
      last = read_probe();
      if (last && want(*last)) return *last;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "probe did not get there; last: " << (last ? last->dump() : "(none)");
    return last.value_or(nlohmann::json::object());
  }
};

bool page_loaded(const nlohmann::json& p) { return p.value("event", "") == "load" && p["page"].is_object(); }

std::string pixel_at(const fs::path& png, int x, int y) {
  const fs::path out = png.parent_path() / "pixel.txt";
  const std::string cmd = "convert '" + png.string() + "' -format '%[pixel:p{" + std::to_string(x) + "," +
                          std::to_string(y) + "}]' info: > '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return "";
  return test::read_file(out);
}

TEST_F(Desktop, PanelWindowThemeCloseAndDeepLink) {
  const auto started = Clock::now();
  fs::create_directories(dir / "data");
  test::write_file(dir / "data" / "app-prefs.json", R"({"theme": "light", "locale": "zh-TW"})");
  const std::uint16_t port = test::free_port();
  test::Child app = test::start(dir, env(port), "app");
  ASSERT_TRUE(test::healthy(port, 15s)) << test::read_file(app.stderr_path);

  // The page has loaded with the start-up values in place before its scripts.
  nlohmann::json p = wait_probe(page_loaded, 20s);
  ASSERT_TRUE(p["page"].is_object()) << test::read_file(app.stderr_path);
  EXPECT_EQ(p["page"]["href"], "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(p["page"]["shell"], "macos");
  EXPECT_EQ(p["page"]["theme"], "light");
  EXPECT_EQ(p["page"]["locale"], "zh-TW");
  EXPECT_EQ(p["visible"], true);
  EXPECT_EQ(p["background"], "#F2F2F6");

  XClient x(display.name());
  ASSERT_TRUE(x.ok());
  std::optional<Window> window;
  for (auto until = Clock::now() + 5s; !window && Clock::now() < until; std::this_thread::sleep_for(20ms))
    window = x.find("Brimvale Panel");
  ASSERT_TRUE(window);
  EXPECT_TRUE(x.mapped(*window));
  auto rect = x.geometry(*window);
  ASSERT_TRUE(rect);
  EXPECT_EQ((*rect)[2], 1280);
  EXPECT_GE((*rect)[3], 820);  // the page's 820 plus the menu bar

  // A screenshot of the placeholder panel, kept with the build.
  const fs::path artifacts = BRIMVALE_TEST_ARTIFACT_DIR;
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / "desktop-panel.png";
  fs::remove(shot);
  if (find_tool("import") && find_tool("convert")) {
    // Near the window's lower left corner lies the placeholder's own
    // background, once the first frame has been painted.
    const std::string cmd = "DISPLAY=" + display.name() + " import -window root '" + shot.string() + "'";
    std::string pixel;
    for (int attempt = 0; attempt < 10 && pixel != "srgb(244,245,247)"; ++attempt) {
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      pixel = pixel_at(shot, (*rect)[0] + 40, (*rect)[1] + (*rect)[3] - 40);
    }
    EXPECT_EQ(pixel, "srgb(244,245,247)");
  } else {
    ADD_FAILURE() << "imagemagick is not installed: no screenshot";
  }

  // The theme changes the window's background; the page's start-up values
  // stay those of its creation.
  auto put =
      test::http_call(port, "PUT", "/api/app/settings", {{"content-type", "application/json"}}, R"({"theme":"dark"})");
  ASSERT_EQ(put.status, 200) << put.body;
  p = wait_probe([](const nlohmann::json& j) { return j["background"] == "#1E1E20"; }, 10s);
  EXPECT_EQ(p["page"]["theme"], "light");

  // The login item is an autostart entry that starts this very program file.
  put = test::http_call(port, "PUT", "/api/app/settings", {{"content-type", "application/json"}},
                        R"({"launchAtLogin":true})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_NE(put.body.find(R"("launchAtLogin":true)"), std::string::npos) << put.body;
  const std::string autostart = test::read_file(dir / "config" / "autostart" / "com.tovanek.brimvale.panel.desktop");
  EXPECT_NE(autostart.find("\nExec=" + fs::canonical(BRIMVALE_EXE).string() + "\n"), std::string::npos) << autostart;

  // Closing hides the window; the server keeps running.
  x.request_close(*window);
  p = wait_probe([](const nlohmann::json& j) { return j["visible"] == false; }, 10s);
  for (auto until = Clock::now() + 5s; x.mapped(*window) && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(x.mapped(*window));
  EXPECT_EQ(test::http_call(port, "GET", "/api/health").status, 200);

  // A second start with a deep link hands it over and ends; the panel comes
  // back at the route, and the page is told.
  test::Child second =
      test::start_program(dir, BRIMVALE_EXE, {"brimvale://settings"}, env(test::free_port()), "second");
  EXPECT_EQ(test::wait_for(second.pid, 10s), 0) << test::read_file(second.stderr_path);
  p = wait_probe(
      [](const nlohmann::json& j) {
        return j["visible"] == true && j["page"].is_object() && j["page"]["hash"] == "#settings";
      },
      10s);
  EXPECT_EQ(p["page"]["href"], "http://127.0.0.1:" + std::to_string(port) + "/#settings");
  const auto events = p["page"]["events"];
  EXPECT_NE(std::find(events.begin(), events.end(), "handoff:#settings"), events.end()) << events.dump();
  for (auto until = Clock::now() + 5s; !x.mapped(*window) && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(x.mapped(*window));

  // The same route again still reaches the page as an event.
  test::Child third =
      test::start_program(dir, BRIMVALE_EXE, {"brimvale://open#settings"}, env(test::free_port()), "third");
  EXPECT_EQ(test::wait_for(third.pid, 10s), 0);
  p = wait_probe(
      [](const nlohmann::json& j) {
        if (!j["page"].is_object()) return false;
        const auto& e = j["page"]["events"];
        return std::count(e.begin(), e.end(), "handoff:#settings") == 2;
      },
      10s);
  const auto again = p["page"]["events"];
  EXPECT_EQ(std::count(again.begin(), again.end(), "hashchange:#settings"), 2) << again.dump();

  // A local program asks the server to focus the panel at a route.
  auto focus =
      test::http_call(port, "POST", "/api/app/focus", {{"content-type", "application/json"}}, R"({"route":"pair"})");
  EXPECT_EQ(focus.body, R"({"ok":true,"focused":true,"hash":"#pair"})");
  wait_probe([](const nlohmann::json& j) { return j["page"].is_object() && j["page"]["hash"] == "#pair"; }, 10s);

  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(test::wait_for(app.pid, 10s), 0) << test::read_file(app.stderr_path);

  // A link given at launch is the window's first address.
  test::Child linked =
      test::start_program(dir, BRIMVALE_EXE, {"--x", "brimvale://store?import=weather-pack"}, env(port), "linked");
  p = wait_probe(
      [&](const nlohmann::json& j) {
        return page_loaded(j) && j["page"]["href"] != "http://127.0.0.1:" + std::to_string(port) + "/#pair";
      },
      20s);
  EXPECT_EQ(p["page"]["href"], "http://127.0.0.1:" + std::to_string(port) + "/#store?import=weather-pack");
  EXPECT_EQ(p["page"]["theme"], "dark");  // the stored theme, as saved by the PUT above
  EXPECT_EQ(p["background"], "#1E1E20");
  ::kill(linked.pid, SIGTERM);
  EXPECT_EQ(test::wait_for(linked.pid, 10s), 0) << test::read_file(linked.stderr_path);
  EXPECT_LT(Clock::now() - started, 60s);
}

TEST_F(Desktop, StartupFailureWaitsForItsDialog) {
  // Someone else holds the port.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(blocker, 1);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);

  test::Child app = test::start(dir, env(port), "busy");
  XClient x(display.name());
  ASSERT_TRUE(x.ok());
  const std::optional<Window> dialog = x.wait_mapped("Brimvale Panel", 15s);
  ASSERT_TRUE(dialog && x.mapped(*dialog)) << test::read_file(app.stderr_path);
  // The process waits for the user before it ends.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(test::wait_for(app.pid, 0ms), -1);
  x.request_close(*dialog);
  EXPECT_EQ(test::wait_for(app.pid, 10s), 1);
  ::close(blocker);
  const std::string err = test::read_file(app.stderr_path);
  EXPECT_NE(err.find("Brimvale Panel 启动失败：\n\n端口 " + std::to_string(port) + " 已被占用或无法监听："),
            std::string::npos)
      << err;
}

// A start that fails while it holds its port lets the port go before the
// dialog comes: a client is refused at once, not left waiting unanswered
// until someone closes the dialog.
TEST_F(Desktop, AFailedStartLetsItsPortGoWhileTheDialogIsUp) {
  test::StandInSourceTree build_tree;
  // A program whose build tree holds no panel folder, standing where no
  // other candidate is.
  const fs::path no_panel = dir / "no-panel/brimvale";
  const bool with_no_panel = !build_tree.top().empty() && build_tree.program_from_stand_in(no_panel) >= 1;
  fs::create_directories(dir / "damaged");
  test::write_file(dir / "damaged/state.json", "{");
  struct Case {
    const char* name;
    fs::path program;
    test::EnvList env;  // added to the desktop's
    std::string failure;
  };
  const Case cases[] = {
      {"no panel folder qualifies", no_panel, {}, "Brimvale Panel 启动失败：\n\n未找到内置界面资源"},
      {"no data directory",
       BRIMVALE_EXE,
       {{"BRIMVALE_DATA_DIR", "\x01"}, {"HOME", "\x01"}},
       "Brimvale Panel 启动失败：\n\n无法确定数据目录"},
      {"a damaged state.json",
       BRIMVALE_EXE,
       {{"BRIMVALE_DATA_DIR", (dir / "damaged").string()}},
       "Brimvale 服务异常退出："},
  };
  XClient x(display.name());
  ASSERT_TRUE(x.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.program == no_panel && !with_no_panel) {
      std::cout << "skipped, the source tree's path is too short to stand in for: " << c.name << "\n";
      continue;
    }
    const std::uint16_t port = test::free_port();
    test::EnvList e = env(port);
    e.insert(e.end(), c.env.begin(), c.env.end());
    test::Child app = test::start_program(dir, c.program.string(), {}, e, "failed");
    const std::optional<Window> dialog = x.wait_mapped("Brimvale Panel", 30s);
    const bool shown = dialog.has_value();
    EXPECT_TRUE(shown) << test::read_file(app.stderr_path);
    if (shown) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      const int connected = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      const int err = errno;
      ::close(s);
      EXPECT_NE(connected, 0);
      EXPECT_EQ(err, ECONNREFUSED);
      x.request_close(*dialog);
    }
    const int status = test::wait_for(app.pid, 10s);
    if (status == -1) test::kill_and_reap(app);
    EXPECT_EQ(status, 1);
    const std::string err = test::read_file(app.stderr_path);
    EXPECT_NE(err.find(c.failure), std::string::npos) << err;
  }
}

TEST(DesktopFallback, WithoutAUsableDisplayTheServerRunsAlone) {
  struct Case {
    const char* display;
    const char* note;
  };
  // No display at all, and one that cannot be opened.
  for (const Case c : {Case{"\x01", "none"}, Case{":64999", "unreachable"}}) {
    TempDir dir;
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    fs::create_directories(dir / "tmp");
    const std::uint16_t port = test::free_port();
    test::Child child = test::start(dir,
                                    {{"DISPLAY", c.display},
                                     {"WAYLAND_DISPLAY", "\x01"},
                                     {"BRIMVALE_HEADLESS", "\x01"},
                                     {"BRIMVALE_PORT", std::to_string(port)},
                                     {"BRIMVALE_DATA_DIR", (dir / "data").string()},
                                     {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                     {"TMPDIR", (dir / "tmp").string()},
                                     {"BRIMVALE_RELAY_URL", "off"},
                                     {"BRIMVALE_OTA_URL", "http://127.0.0.1:9/m.json"}},
                                    "headless");
    ASSERT_TRUE(test::healthy(port, 10s)) << c.note << ": " << test::read_file(child.stderr_path);
    // Without a shell the settings say so, and the login item cannot be changed.
    auto get = test::http_call(port, "GET", "/api/app/settings");
    EXPECT_EQ(get.body, R"({"available":false,"theme":"system","locale":"system"})") << c.note;
    auto put = test::http_call(port, "PUT", "/api/app/settings", {{"content-type", "application/json"}},
                               R"({"launchAtLogin":true})");
    EXPECT_EQ(put.status, 501) << c.note;
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(test::wait_for(child.pid, 5s), 0) << c.note;
    const bool said =
        test::read_file(child.stderr_path).find("无法打开桌面显示，以无界面方式运行") != std::string::npos;
    EXPECT_EQ(said, std::string(c.display) != "\x01") << c.note;
  }
}

}  // namespace

namespace {

TEST(Packaging, DesktopEntryRegistersTheScheme) {
  const std::string entry = test::read_file(BRIMVALE_DESKTOP_ENTRY);
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/brimvale;\n"), std::string::npos);
  EXPECT_NE(entry.find("/brimvale %u\n"), std::string::npos);  // the link arrives as one argument
  EXPECT_NE(entry.find("\nIcon=com.tovanek.brimvale.panel\n"), std::string::npos);
  if (std::optional<fs::path> validate = find_tool("desktop-file-validate")) {
    const std::string cmd = validate->string() + " '" + std::string(BRIMVALE_DESKTOP_ENTRY) + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
}

TEST(Packaging, TrayImageIsA44PixelRgbaPng) {
  const std::string png =
      test::read_file(fs::path(BRIMVALE_SOURCE_DIR) / "packaging" / "icons" / "brimvale-panel-tray.png");
  ASSERT_GE(png.size(), 26u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 44u);
  EXPECT_EQ(be32(20), 44u);
  EXPECT_EQ(png[24], 8);  // bits per channel
  EXPECT_EQ(png[25], 6);  // RGBA
}

}  // namespace
