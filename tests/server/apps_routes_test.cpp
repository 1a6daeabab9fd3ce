// The application and icon routes over real HTTP: installed applications
// with their cache, the picker's answers, preview pictures, and the icon set
// that the extraction task brings up to date after a deck change.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apps/fixtures.hpp"
#include "apps/platform_tools.hpp"
#include "json/json.hpp"
#include "json/write.hpp"
#include "server/tasks/icon_extraction.hpp"
#include "support/events.hpp"
#include "support/live_server.hpp"
#include "support/scoped_env.hpp"
#include "support/ws_client.hpp"

using namespace bv;
using bv::test::ScopedEnv;
using bv::test::Server;
using bv::test::TempDir;
using json::Json;

namespace {

// Keeps the parser's key order, which the installed list test compares. The parse result is taken
// without a check, so use it on bodies that are expected to be JSON.
Json body_json(const Response& r) { return json::parse(r.body, json::DupKeys::Keep).value; }

// Stands in for the desktop so that no real dialog opens. Reporting the picker as available is
// what turns canBrowse to true, and each browse request then gets whatever `answer` holds at that
// moment.
class PickerShell final : public DesktopShell {
 public:
  // Holds one of three outcomes: a path is a choice, an empty optional is a picker closed without
  // one, and an Error is a picker that failed. The default is the empty choice.
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  Result<bool> autostart_enabled() override { return false; }
  Status set_autostart(bool) override { return ok_status(); }
  void apply_theme(const std::string&) override {}
  bool focus_panel(const std::optional<std::string>&) override { return true; }
  bool restart_with_staged_update(const std::function<Status()>&) override { return false; }
  bool app_picker_available() override { return true; }
  Result<std::optional<std::string>> pick_application() override { return answer; }
};

// Applications of a temporary machine: bundles, desktop entries, icon
// files, and the built image tool.
class AppsRoutes : public ::testing::Test {
 protected:
  // Must stay the first member: members are built in declaration order and the ones below take
  // their paths from it. They are also destroyed in reverse, so the environment and the tools are
  // released before the folder.
  TempDir root;
  ScopedEnv home{"HOME", (root / "home").c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", (root / "xdg").c_str()};
  ScopedEnv data_dirs{"XDG_DATA_DIRS", (root / "share").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").c_str()};
  apps::ScopedPlatformTools tools{test::test_tools(root.path())};

  // Sets up three applications that differ in their icons: Notes has one in its bundle, Plain has
  // none, and Editor is a desktop entry whose Icon is an absolute path to a PNG. The tests count
  // on exactly these three.
  void SetUp() override {
    test::make_bundle(root / "Applications", "Notes.app", {{"CFBundleName", "Notes"}}, test::white_icns());
    test::make_bundle(root / "Applications", "Plain.app");
    test::write_at(root / "xdg/applications/editor.desktop",
                   "[Desktop Entry]\nType=Application\nName=Editor\nIcon=" + (root / "editor.png").string() + "\n");
    test::write_at(root / "editor.png", test::solid_png(0, 0, 0, 255));
  }
};

// The id doubles as the label and later as the key of the icon: slot "a" is read back as
// icons["a"] and as a.png. The target is the application name that the icon is looked up by.
Json app_slot(const char* id, const char* target, std::uint64_t index) {
  Json s = Json::object();
  json::append_member(s, "id", id);
  json::append_member(s, "index", index);
  json::append_member(s, "label", id);
  json::append_member(s, "icon", "notes");
  json::append_member(s, "iconSource", "app");
  json::append_member(s, "actionType", "open_app");
  json::append_member(s, "target", target);
  return s;
}

// Builds a whole deck with a single page of 2 rows and 4 columns. An empty vector gives a page
// without slots, which is how a test removes every application icon.
std::string deck_body(std::vector<Json> slots) {
  Json page = Json::object();
  json::append_member(page, "id", "p");
  json::append_member(page, "name", "P");
  json::append_member(page, "rows", 2);
  json::append_member(page, "cols", 4);
  json::append_member(page, "slots", Json(slots));
  Json d = Json::object();
  json::append_member(d, "activePageIndex", 0);
  json::append_member(d, "pages", Json::array({page}));
  return json::write(d);
}

// Polls until the icon set has `count` icons (the extraction runs in the
// background); the bound only keeps a broken build from hanging.
Json wait_for_icons(Server& s, std::size_t count) {
  // 500 rounds with a pause of 20 ms give about 10 seconds. The count must match exactly, and a
  // set that already has that size returns at once, so change the deck before waiting.
  for (int k = 0; k < 500; ++k) {
    Json j = body_json(s.call("GET", "/api/icons/app"));
    if (j["icons"].size() == count) return j;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After the last round the current set is returned whatever its size, so the caller has to check
  // the result itself.
  return body_json(s.call("GET", "/api/icons/app"));
}

TEST_F(AppsRoutes, InstalledListWithItsCacheAndRefreshRule) {
  Server s;
  Response first = s.call("GET", "/api/apps/installed");
  ASSERT_EQ(first.status, 200);
  Json j = body_json(first);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "platform", "canBrowse", "apps"}));
  EXPECT_EQ(j["platform"], "macos");
  EXPECT_EQ(j["canBrowse"], false);
  ASSERT_EQ(j["apps"].size(), 3u);
  EXPECT_EQ(j["apps"][0]["name"], "Editor");
  EXPECT_EQ(j["apps"][1]["name"], "Notes");
  EXPECT_EQ(j["apps"][1]["hasIcon"], true);

  // Added after the first answer, so the cached list of three does not know it. A fourth entry can
  // show up only after a new scan.
  test::make_bundle(root / "Applications", "Later.app");
  EXPECT_EQ(s.call("GET", "/api/apps/installed").body, first.body);
  // The refresh value is case sensitive: "True" still gets the cached body, while " true " with
  // spaces around it is accepted below.
  EXPECT_EQ(s.call("GET", "/api/apps/installed?refresh=True").body, first.body);
  EXPECT_EQ(body_json(s.call("GET", "/api/apps/installed?refresh=%20true%20"))["apps"].size(), 4u);
  // The refresh also replaced the cache, so a plain request now sees four applications too.
  EXPECT_EQ(body_json(s.call("GET", "/api/apps/installed"))["apps"].size(), 4u);
  // A repeated query key is refused, even when both values are the same.
  EXPECT_EQ(s.call("GET", "/api/apps/installed?refresh=1&refresh=1").status, 400);
}

TEST_F(AppsRoutes, BrowseAnswers) {
  {
    // Without a shell the request still succeeds, and `available` tells the client that there is
    // no picker. The inner scope ends this server before the next one starts.
    Server headless;
    Response r = headless.call("POST", "/api/apps/browse");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"available":false,"app":null})");
  }
  // The test keeps its own pointer to the shell, so it can change the answer between requests
  // while the server runs.
  auto shell = std::make_shared<PickerShell>();
  Server s(shell);
  EXPECT_EQ(body_json(s.call("GET", "/api/apps/installed"))["canBrowse"], true);
  EXPECT_EQ(s.call("POST", "/api/apps/browse").body, R"({"ok":true,"available":true,"app":null})");
  shell->answer = std::optional<std::string>((root / "Applications/Notes.app").string());
  Json picked = body_json(s.call("POST", "/api/apps/browse"));
  EXPECT_EQ(picked["app"]["name"], "Notes");
  EXPECT_EQ(picked["app"]["source"], "user");
  shell->answer = std::optional<std::string>((root / "xdg/applications/editor.desktop").string());
  EXPECT_EQ(body_json(s.call("POST", "/api/apps/browse"))["app"]["name"], "Editor");
  // A picked file that is no application gives the same null as a closed picker, not an error.
  shell->answer = std::optional<std::string>((root / "editor.png").string());
  EXPECT_EQ(s.call("POST", "/api/apps/browse").body, R"({"ok":true,"available":true,"app":null})");
  shell->answer = Error("无法切换到主线程打开应用选择器：the main loop is not running");
  Response failed = s.call("POST", "/api/apps/browse");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(body_json(failed)["message"],
            "打开应用选择器失败：无法切换到主线程打开应用选择器：the main loop is not running");
  // From here on requests seem to come from another machine. The shell still holds the error that
  // gave 500 above, so 403 shows that the peer is refused before that error can matter.
  s.peer("192.168.1.20");
  EXPECT_EQ(s.call("POST", "/api/apps/browse").status, 403);
}

TEST_F(AppsRoutes, PreviewPictures) {
  Server s;
  // The target decodes to "Notes" with spaces around it. The later request without spaces gets the
  // same picture, so both forms lead to one stored preview.
  Response png = s.call("GET", "/api/apps/icon?target=%20%20Notes%20");
  ASSERT_EQ(png.status, 200) << png.body;
  EXPECT_EQ(png.header("content-type"), "image/png");
  EXPECT_EQ(png.header("cache-control"), "public, max-age=3600");
  EXPECT_EQ(png.body.size(), 4196u);
  // The second answer comes from the preview folder: no tool is there now.
  apps::PlatformTools no_tool = test::test_tools(root.path());
  no_tool.image_tool = root / "no-such-tool";
  apps::ScopedPlatformTools scoped(no_tool);
  EXPECT_EQ(s.call("GET", "/api/apps/icon?target=Notes").body, png.body);
  // Editor has an icon but no stored preview, so the image tool is needed and its absence is a
  // server error. Having no icon at all is a 404 instead.
  EXPECT_EQ(s.call("GET", "/api/apps/icon?target=Editor").status, 500);

  // An absent, blank or NUL-carrying target is a bad request. Plain is installed without an icon
  // and Missing is not installed, yet both give the same 404.
  struct Case {
    const char* target;
    int status;
    const char* message;
  } cases[] = {
      {"/api/apps/icon", 400, "缺少有效的应用目标"},
      {"/api/apps/icon?target=%20%20", 400, "缺少有效的应用目标"},
      {"/api/apps/icon?target=a%00b", 400, "缺少有效的应用目标"},
      {"/api/apps/icon?target=Plain", 404, "未找到应用图标"},
      {"/api/apps/icon?target=Missing", 404, "未找到应用图标"},
  };
  for (const Case& c : cases) {
    Response r = s.call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(body_json(r)["message"], c.message) << c.target;
  }
  EXPECT_EQ(s.call("GET", "/api/apps/icon?target=a&target=b").status, 400);
}

TEST_F(AppsRoutes, EmptyIconSetAndFileRefusals) {
  Server s;
  EXPECT_EQ(s.call("GET", "/api/icons/app").body, R"({"version":"","size":32,"levels":16,"icons":{}})");
  // The ending is matched by case, so .PNG is an unsupported type. A bare ".png" passes that test
  // and then fails as an unknown icon, hence 404.
  Response upper = s.call("GET", "/api/icons/app/slot.PNG");
  EXPECT_EQ(upper.status, 415);
  EXPECT_EQ(body_json(upper)["message"], "仅支持 .png 预览");
  Response empty = s.call("GET", "/api/icons/app/.png");
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(body_json(empty)["message"], "图标不存在");
}

TEST_F(AppsRoutes, DeckChangeExtractsIconsPublishesAndSurvivesARestart) {
  // The data folder outlives the first server.
  const std::filesystem::path data = root / "data";
  std::string version;
  {
    Server s(nullptr, true, [&](ServerStartConfig& c) { c.data_dir = data; });
    // Set before the deck is saved, so that the change finds an executor and a pool for its
    // background extraction.
    set_icon_extraction_runtime(*s.app, s.io.get_executor(), s.pool);
    // Subscribed before the change, because the snapshots it causes are what the loop below reads.
    auto rx = s.app->events->subscribe();
    ASSERT_EQ(s.put_json("/api/deck", deck_body({app_slot("a", "Notes", 0), app_slot("b", "Editor", 1)})).status, 200);
    const Json set = wait_for_icons(s, 2);
    ASSERT_EQ(set["icons"].size(), 2u);
    version = set["version"].get<std::string>();
    EXPECT_EQ(version.size(), 12u);
    EXPECT_EQ(set["icons"]["a"]["hash"], "8705dcab");
    EXPECT_EQ(set["icons"]["a"]["data"].get<std::string>().size(), 684u);
    EXPECT_EQ(body_json(s.call("GET", "/api/deck"))["iconVersion"], version);
    Response png = s.call("GET", "/api/icons/app/a.png");
    EXPECT_EQ(png.status, 200);
    EXPECT_EQ(png.header("content-type"), "image/png");
    EXPECT_EQ(png.body.size(), 4196u);
    // The last snapshot carries the new version.
    std::string last_version;
    // Each snapshot overwrites the one before, so an earlier one that still has the old version
    // does no harm.
    for (const auto& e : test::drain_events(rx))
      if (e.type == "dock.snapshot") last_version = e.message["payload"]["deck"]["iconVersion"].get<std::string>();
    EXPECT_EQ(last_version, version);

    // A paired session (the local simulator) asks for the set and gets the
    // same payload.
    {
      test::WsClient glasses(s.port());
      // The hello must be acknowledged before icons are requested. Waiting for the ack keeps the
      // two steps in order.
      ASSERT_TRUE(glasses.send_text(R"({"type":"hello","client":"desktop-sim","version":"1"})"));
      ASSERT_TRUE(glasses.next_of("hello.ack"));
      ASSERT_TRUE(glasses.send_text(R"({"type":"icons.request"})"));
      auto icons = glasses.next_of("icons.app");
      ASSERT_TRUE(icons);
      // Compares the written texts, so the order of the keys has to match as well as the values.
      EXPECT_EQ((*icons)["payload"].dump(), set.dump());
    }

    // Removing the last application slot empties the set.
    ASSERT_EQ(s.put_json("/api/deck", deck_body({})).status, 200);
    // Waiting for the empty set first matters: without it the next wait for two icons could be met
    // by the old set, and the test would prove nothing.
    EXPECT_EQ(wait_for_icons(s, 0)["version"], "");
    ASSERT_EQ(s.put_json("/api/deck", deck_body({app_slot("a", "Notes", 0), app_slot("b", "Editor", 1)})).status, 200);
    // The same slots give the same version again, so it follows from the content and is not a
    // counter.
    EXPECT_EQ(wait_for_icons(s, 2)["version"], version);
    s.shutdown();
  }
  // At start the cached set is there before any extraction runs.
  Server again(nullptr, true, [&](ServerStartConfig& c) { c.data_dir = data; });
  // No deck change is made on this server, so the version comes from the data folder that the
  // first one left behind.
  EXPECT_EQ(body_json(again.call("GET", "/api/icons/app"))["version"], version);
}

}  // namespace
