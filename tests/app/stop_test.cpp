// The real program stopped by SIGTERM while downloads run or wait: it ends
// within moments, not at the downloads' time-outs, and the next start on the
// same data directory finds nothing the cut-off update left half done.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "json/write.hpp"
#include "runtime/platform_words.hpp"
#include "support/http_call.hpp"
#include "support/http_test_server.hpp"
#include "support/process_alive.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "update/digest.hpp"
#include "update/paths.hpp"

using namespace bv;
using bv::test::HttpTestServer;
using bv::test::ScriptedReply;
using bv::test::TempDir;
using bv::test::entries_starting;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the stop may take, and how long the test waits for it at most.
constexpr auto kStopWithin = 2s;
constexpr auto kStopWaitLimit = 5s;

// A program started headless on `data`, with every outside service on
// loopback, killed at the end of the test if it is still running.
struct Program {
  test::Child child;
  std::uint16_t port = 0;
  Program(const TempDir& dir, const fs::path& data, const std::string& manifest_url, const std::string& tag) {
    for (const char* d : {"run", "tmp", "home"}) fs::create_directories(dir / d);
    fs::permissions(dir / "run", fs::perms::owner_all);
    port = test::free_port();
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
    test::EnvList env = {{"BRIMVALE_HEADLESS", "1"},           {"BRIMVALE_PORT", std::to_string(port)},
                         {"BRIMVALE_DATA_DIR", data.string()}, {"BRIMVALE_RELAY_URL", "off"},
                         {"BRIMVALE_OTA_URL", manifest_url},   {"XDG_RUNTIME_DIR", (dir / "run").string()},
                         {"TMPDIR", (dir / "tmp").string()},   {"HOME", (dir / "home").string()}};
    test::add_widget_services(env, nowhere);
    child = test::start(dir, env, tag);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { test::kill_and_reap(child); }
  std::string log() const { return test::read_file(child.stderr_path); }

  // SIGTERM, then the exit status (-1: still running at the wait's limit)
  // and how long the program took to end.
  std::pair<int, Clock::duration> terminate() {
    const auto sent = Clock::now();
    ::kill(child.pid, SIGTERM);
    const int status = test::wait_for(child.pid, kStopWaitLimit);
    const auto took = Clock::now() - sent;
    if (status >= 0) child.pid = -1;
    return {status, took};
  }
};

bool seen(const HttpTestServer& server, const std::string& target) {
  for (const auto& r : server.requests())
    if (r.target == target) return true;
  return false;
}

template <class F>
bool wait_until(F done, Clock::duration limit) {
  for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (done()) return true;
  return done();
}


// Files under `dir` a save or a staging cut short would leave: the atomic
// write's temporary files and a staged program without its description.
std::vector<fs::path> half_written(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().starts_with(".tmp")) out.push_back(it->path());
  if (fs::exists(dir / "ota/staged/brimvale-panel.new") && !fs::exists(dir / "ota/staged/staged.json"))
    out.push_back(dir / "ota/staged/brimvale-panel.new");
  return out;
}

// A data folder with automatic checks off, and on `server` a release whose
// one part trickles far longer than any stop takes (a byte a second): a
// panel file, or with `slow_delta` the program's delta. The manifest is at
// /rel/manifest.json; the path of the slow part is returned.
std::string serve_slow_release(HttpTestServer& server, const fs::path& data, bool slow_delta) {
  const std::string slow(1000, 's');
  const std::string page = "<!doctype html><title>panel 9.0.0</title>";
  fs::create_directories(data / "ota");
  test::write_file(data / "ota/config.json", R"({"autoCheck":false})");
  ScriptedReply trickle;
  trickle.mode = ScriptedReply::Mode::Trickle;
  trickle.body = slow;
  trickle.declared_length = slow.size();
  bv::json::Json files = bv::json::Json::array();
  files.push_back({{"path", "index.html"}, {"size", page.size()}, {"sha256", sha256_hex(page)}});
  server.route("/rel/index.html", {200, {}, page});
  std::string slow_target;
  if (slow_delta) {
    slow_target = "/rel/delta.bin";
  } else {
    slow_target = "/rel/assets/slow.js";
    files.push_back({{"path", "assets/slow.js"}, {"size", slow.size()}, {"sha256", sha256_hex(slow)}});
  }
  server.route(slow_target, trickle);
  bv::json::Json manifest = {{"schema", 1},          {"version", "9.0.0"},
                             {"uiVersion", "9.0.0"}, {"uiBaseUrl", server.url("/rel/")},
                             {"uiFiles", files},     {"platforms", bv::json::Json::object()}};
  if (slow_delta)
    manifest["platforms"][std::string(update_platform_key())] = {{"binarySha256", std::string(64, 'a')},
                                                                 {"binarySize", 1},
                                                                 {"patches",
                                                                  {{{"fromVersion", kAppVersion},
                                                                    {"patchSha256", sha256_hex(slow)},
                                                                    {"patchSize", slow.size()},
                                                                    {"patchUrl", "delta.bin"}}}}};
  server.route("/rel/manifest.json", {200, {}, bv::json::write(manifest)});
  return slow_target;
}

TEST(StopDuringDownloads, AnUpdateApplyDownloadingSlowlyDoesNotHoldTheStop) {
  struct Case {
    const char* name;
    bool slow_delta;  // else a panel file trickles
  };
  for (const Case c : {Case{"a panel file", false}, Case{"a program delta", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "data";
    HttpTestServer server;
    const std::string slow_target = serve_slow_release(server, data, c.slow_delta);

    {
      Program app(dir, data, server.url("/rel/manifest.json"), "apply");
      ASSERT_TRUE(test::healthy(app.port, 30s)) << app.log();
      auto checked = test::http_call(app.port, "POST", "/api/ota/check");
      ASSERT_NE(checked.body.find(c.slow_delta ? R"("mode":"binary_delta")" : R"("mode":"ui_delta")"),
                std::string::npos)
          << checked.body;
      auto applied = test::http_call(app.port, "POST", "/api/ota/apply");
      ASSERT_EQ(applied.status, 200) << applied.body;
      ASSERT_TRUE(wait_until([&] { return seen(server, slow_target); }, 60s)) << app.log();
      std::this_thread::sleep_for(1500ms);  // a byte or two of it are in

      const auto [status, took] = app.terminate();
      ASSERT_EQ(status, 0) << "still running " << kStopWaitLimit.count() << " s after SIGTERM\n" << app.log();
      EXPECT_LT(took, kStopWithin) << std::chrono::duration<double>(took).count() << " s";
    }

    // The next start on the same data directory.
    Program next(dir, data, server.url("/rel/manifest.json"), "next");
    ASSERT_TRUE(test::healthy(next.port, 30s)) << next.log();
    EXPECT_EQ(entries_starting(data / "ota/ui", ".staging-"), std::vector<fs::path>{});
    EXPECT_EQ(entries_starting(data / "ota/ui", ".backup-"), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(data / "ota/ui/active.json"));
    EXPECT_EQ(half_written(data), std::vector<fs::path>{});
    // The built-in panel, not a half-installed one.
    EXPECT_EQ(test::http_call(next.port, "GET", "/").body,
              test::read_file(fs::path(BRIMVALE_SOURCE_DIR) / "desktop-ui/dist/index.html"));
    EXPECT_EQ(next.terminate().first, 0) << next.log();
  }
}

TEST(StopDuringDownloads, QueuedCustomScreenFetchesDoNotHoldTheStop) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "ota");
  test::write_file(data / "ota/config.json", R"({"autoCheck":false})");
  HttpTestServer server;
  ScriptedReply stall;
  stall.mode = ScriptedReply::Mode::Stall;
  // Four packages of four sources: more than the fetch pool runs at once,
  // so some wait in its queue when the stop comes.
  constexpr int kPackages = 4, kSources = 4;
  // Beside one another, clear of the view straight ahead.
  constexpr int kYaws[kPackages] = {-50, -30, 30, 50};
  std::vector<std::string> package_texts;
  std::string screens = "[";
  for (int p = 0; p < kPackages; ++p) {
    const std::string id = "feed-" + std::to_string(p);
    bv::json::Json sources = bv::json::Json::object();
    for (int s = 0; s < kSources; ++s) {
      const std::string path = "/" + id + "/s" + std::to_string(s);
      server.route(path, stall);
      sources["s" + std::to_string(s)] = {{"type", "http"}, {"url", server.url(path)}, {"intervalSecs", 60}};
    }
    bv::json::Json package = {{"format", "brimvale.screen/1"},
                              {"id", id},
                              {"name", "Feed " + std::to_string(p)},
                              {"author", "Me"},
                              {"version", "1.0.0"},
                              {"size", {{"widthM", 0.5}, {"heightM", 0.3}}},
                              {"sources", sources},
                              {"root", {{"type", "text"}, {"text", "{{s0.v}}"}}}};
    package_texts.push_back(bv::json::write(package));
    if (p > 0) screens += ",";
    screens += R"({"id":"w)" + std::to_string(p) + R"(","kind":"custom","customId":")" + id + R"(","yawDeg":)" +
               std::to_string(kYaws[p]) + R"(,"pitchDeg":0,"distanceM":2,"widthM":0.5,"heightM":0.3})";
  }
  screens += "]";

  Program app(dir, data, "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/m.json", "app");
  ASSERT_TRUE(test::healthy(app.port, 30s)) << app.log();
  for (const std::string& package : package_texts) {
    auto imported = test::http_call(app.port, "POST", "/api/custom-screens", {}, package);
    ASSERT_EQ(imported.status, 200) << imported.body;
  }
  auto placed = test::http_call(app.port, "PUT", "/api/screens", {{"Content-Type", "application/json"}}, screens);
  ASSERT_EQ(placed.status, 200) << placed.body;
  // The pool's threads all wait on an answer that never comes.
  ASSERT_TRUE(wait_until([&] { return server.requests().size() >= 8; }, 30s)) << app.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.requests().size(), 8u) << "the rest wait in the queue";

  const auto [status, took] = app.terminate();
  ASSERT_EQ(status, 0) << "still running " << kStopWaitLimit.count() << " s after SIGTERM\n" << app.log();
  EXPECT_LT(took, kStopWithin) << std::chrono::duration<double>(took).count() << " s";
  // The queued fetches were given up, not started on the way out.
  EXPECT_EQ(server.requests().size(), 8u);
}

// Further stop signals while the stop waits for a cut-off update download
// are taken and ignored, whenever they come: the exit status stays 0 and the
// data directory holds nothing half done. A stream of them, sent without a
// pause until the process has ended, finds no instant of its ending in which
// a signal still kills it.
TEST(StopDuringDownloads, FurtherStopSignalsDuringTheStopAreIgnored) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first_again;  // then every 0.1 s
    bool stream;
  };
  for (const Case& c : {Case{"at once, then every 0.1 s", 0ms, false}, Case{"after 50 ms, then every 0.1 s", 50ms, false},
                        Case{"without a pause to the end", 0ms, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "data";
    HttpTestServer server;
    const std::string slow_target = serve_slow_release(server, data, false);

    Program app(dir, data, server.url("/rel/manifest.json"), "again");
    ASSERT_TRUE(test::healthy(app.port, 30s)) << app.log();
    ASSERT_EQ(test::http_call(app.port, "POST", "/api/ota/check").status, 200);
    ASSERT_EQ(test::http_call(app.port, "POST", "/api/ota/apply").status, 200);
    ASSERT_TRUE(wait_until([&] { return seen(server, slow_target); }, 60s)) << app.log();
    std::this_thread::sleep_for(500ms);

    const auto sent = Clock::now();
    ::kill(app.child.pid, SIGTERM);
    std::this_thread::sleep_for(c.first_again);
    int status = -1;
    std::atomic<int> signals = 1;
    if (c.stream) {
      // Until the process is a zombie, which keeps its pid until it is reaped.
      std::atomic<bool> ended = false;
      std::thread sender([&] {
        while (!ended)
          if (::kill(app.child.pid, SIGTERM) == 0) ++signals;
      });
      bool gone = false;
      while (!gone && Clock::now() - sent < kStopWaitLimit) {
        gone = !test::alive(app.child.pid);
        if (!gone) std::this_thread::sleep_for(1ms);
      }
      ended = true;
      sender.join();
      if (gone) status = test::wait_for(app.child.pid, 1s);
    } else {
      while (Clock::now() - sent < kStopWaitLimit) {
        if (::kill(app.child.pid, SIGTERM) == 0) ++signals;
        status = test::wait_for(app.child.pid, 100ms);
        if (status >= 0) break;
      }
    }
    const auto took = Clock::now() - sent;
    if (status >= 0) app.child.pid = -1;
    EXPECT_EQ(status, 0) << signals << " signals\n" << app.log();
    EXPECT_LT(took, kStopWithin) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_GT(signals, 1);
    EXPECT_EQ(half_written(data), std::vector<fs::path>{});
    EXPECT_EQ(entries_starting(data / "ota/ui", ".staging-"), std::vector<fs::path>{});
  }
}

}  // namespace
