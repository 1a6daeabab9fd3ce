// The update routes over real HTTP, against a fake release server on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "json/write.hpp"
#include "support/http_test_server.hpp"
#include "support/live_server.hpp"
#include "update/digest.hpp"
#include "update/paths.hpp"
#include "update/staging.hpp"
#include "update/update_support.hpp"

using namespace bv;
using bv::test::HttpTestServer;
using Doc = nlohmann::json;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Doc body_of(const Response& r) { return Doc::parse(r.body); }

// A release with a program delta and one changed panel file.
struct Release {
  // server is declared before the strings and index has a default initialiser, so both are ready
  // when the constructor body builds URLs and hashes.
  HttpTestServer server;
  std::string a, b, patch;
  const std::string index = "<!doctype html><title>panel v2</title>";

  // Writes program A to disk and publishes a manifest for B. B itself is not served: it can appear
  // at the program path only if the patch was fetched and applied to A.
  explicit Release(const fs::path& program) {
    // The literal is split because a hex escape takes as many hex digits as follow it, and the E
    // of ELF is one.
    a = "\x7f"
        "ELF" +
        test::random_bytes(8'000, 21);
    b = a + "program B";
    patch = test::make_bsdiff(a, b);
    fs::create_directories(program.parent_path());
    test::write_file(program, a);
    // The manifest lists app.js with the 65536 bytes the test panel already has. There is no route
    // for it here, so an update has to get by without fetching it.
    bv::json::Json m = {
        {"schema", 1},
        {"version", "0.3.0"},
        {"notes", "Faster panel"},
        {"uiVersion", "0.3.0"},
        {"uiBaseUrl", server.url("/rel")},
        {"uiFiles", {test::ui_entry("index.html", index), test::ui_entry("assets/app.js", std::string(65536, 'x'))}}};
    // The entry goes under this machine's own platform key, so the test finds a patch wherever it
    // runs. patchUrl is relative; its file is served under /rel beside the manifest.
    m["platforms"][std::string(update_platform_key())] = {{"binarySha256", sha256_hex(b)},
                                                          {"binarySize", b.size()},
                                                          {"patches",
                                                           {{{"fromSha256", sha256_hex(a)},
                                                             {"patchSha256", sha256_hex(patch)},
                                                             {"patchSize", patch.size()},
                                                             {"patchUrl", "delta.bin"}}}}};
    server.route("/rel/manifest.json", {200, {}, bv::json::write(m)});
    server.route("/rel/index.html", {200, {}, index});
    server.route("/rel/delta.bin", {200, {}, patch});
  }
  std::string manifest_url() const { return server.url("/rel/manifest.json"); }
};

// Both values are replaced on a running server, so a test can call this again between requests to
// move to another manifest. The override makes the update work on the test's temporary program.
void point_at(test::Server& s, const std::string& manifest, const fs::path& program) {
  s.app->updates->manifest_url.replace(manifest);
  s.app->updates->program_path_override.replace(program);
}

// The status once the apply task has settled (the task runs on its own).
Doc settled_status(test::Server& s) {
  Doc st;
  // At most 500 polls 10 ms apart, about 5 seconds plus the calls. When time runs out the last
  // status is returned as it is, so callers must check the phase themselves.
  for (int k = 0; k < 500; ++k) {
    st = body_of(s.call("GET", "/api/ota/status"));
    // These three phases mean the task is still at work. Any other one ends the wait, error
    // included.
    if (st["phase"] != "downloading" && st["phase"] != "verifying" && st["phase"] != "patching") break;
    std::this_thread::sleep_for(10ms);
  }
  return st;
}

TEST(OtaRoutes, StatusRightAfterStart) {
  test::Server s;
  auto r = s.call("GET", "/api/ota/status");
  ASSERT_EQ(r.status, 200);
  // Compared as text, not as parsed JSON, so that the order of the keys and the form of numbers
  // such as 0.0 are held too.
  EXPECT_EQ(r.body,
            R"({"phase":"idle","currentVersion":"0.2.8","latestVersion":null,"notes":null,"mode":"none",)"
            R"("progress":0.0,"downloadBytes":0,"fullBytes":0,"savedBytes":0,"changedFiles":0,"totalFiles":0,)"
            R"("restartRequired":false,"reloadRequired":false,"fallbackUrl":null,"error":null,"autoCheck":true,)"
            R"("ignoredVersion":null,"lastCheckedAt":null})");
}

TEST(OtaRoutes, CheckApplyServeAndRestart) {
  auto shell = std::make_shared<test::FakeShell>();
  test::Server s(shell);
  const fs::path program = s.dir / "bin/brimvale";
  Release rel(program);
  point_at(s, rel.manifest_url(), program);

  // Apply works from the result of an earlier check, so on a fresh server it is refused.
  EXPECT_EQ(s.call("POST", "/api/ota/apply").body, R"({"ok":false,"message":"请先检查更新"})");
  auto checked = s.call("POST", "/api/ota/check");
  ASSERT_EQ(checked.status, 200);
  Doc st = body_of(checked);
  EXPECT_EQ(st["phase"], "available") << st.dump();
  EXPECT_EQ(st["mode"], "binary_delta");
  EXPECT_EQ(st["notes"], "Faster panel");
  EXPECT_EQ(st["changedFiles"], 2);  // index.html and the program
  // The program counts with the size of its patch, not of the whole of B, and the unchanged app.js
  // adds nothing.
  EXPECT_EQ(st["downloadBytes"], rel.patch.size() + rel.index.size());

  auto applied = s.call("POST", "/api/ota/apply");
  ASSERT_EQ(applied.status, 200);
  // The answer comes while the task is still running, so the outcome has to be polled for.
  EXPECT_EQ(body_of(applied)["phase"], "downloading");
  st = settled_status(s);
  ASSERT_EQ(st["phase"], "ready") << st.dump();
  EXPECT_EQ(st["progress"], 1.0);

  // The panel is served from the overlay at once.
  EXPECT_EQ(s.call("GET", "/").body, rel.index);
  // The manifest lists this file but it was not downloaded: the panel must still serve it after
  // the switch to the overlay.
  EXPECT_EQ(s.call("GET", "/assets/app.js").body, std::string(65536, 'x'));

  auto restarted = s.call("POST", "/api/ota/restart");
  ASSERT_EQ(restarted.status, 200);
  EXPECT_EQ(restarted.body, R"({"ok":true,"restarting":true})");
  EXPECT_EQ(shell->calls.back(), "restart");
  // The restart is what puts the staged program in place. EXPECT_TRUE keeps 8 KB of binary out of
  // the failure message.
  EXPECT_TRUE(test::read_file(program) == rel.b);
  EXPECT_EQ(test::mode_of(program), 0755u);
  // The commit clears the description and the staged file, so that the next restart finds nothing
  // to install.
  EXPECT_FALSE(fs::exists(s.dir / "data/ota/staged/staged.json"));
  EXPECT_FALSE(fs::exists(s.dir / "data/ota/staged/brimvale-panel.new"));
  // Nothing staged any more: a plain restart.
  EXPECT_EQ(s.call("POST", "/api/ota/restart").status, 200);
}

TEST(OtaRoutes, RefusalsAndFailedChecks) {
  auto shell = std::make_shared<test::FakeShell>();
  test::Server s(shell);
  const fs::path program = s.dir / "bin/brimvale";
  Release rel(program);
  // Nothing listens on this port, so the connection itself fails, before any HTTP answer.
  point_at(s, "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/m.json", program);

  auto unreachable = s.call("POST", "/api/ota/check");
  // A failed check is still a 200: the failure is told in the phase and error fields of the
  // status.
  ASSERT_EQ(unreachable.status, 200);
  Doc st = body_of(unreachable);
  EXPECT_EQ(st["phase"], "error");
  // Just the start is compared, as the rest of the message follows the port and the system's error
  // text.
  EXPECT_TRUE(st["error"].get<std::string>().starts_with("请求 ")) << st.dump();
  EXPECT_TRUE(st["lastCheckedAt"].is_number());

  point_at(s, rel.server.url("/rel/absent.json"), program);
  EXPECT_EQ(body_of(s.call("POST", "/api/ota/check"))["error"], "线上暂未发布更新清单（HTTP 404）");

  {
    // Holds the permit that check and apply both need, which stands for a running task without any
    // timing. It is given back at the end of the block, before the restart below.
    auto permit = s.app->updates->ota_busy.try_acquire();
    auto busy = s.call("POST", "/api/ota/check");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, R"({"ok":false,"message":"正在检查或应用更新，请稍后再试"})");
    auto apply = s.call("POST", "/api/ota/apply");
    EXPECT_EQ(apply.status, 409);
    EXPECT_EQ(apply.body, R"({"ok":false,"message":"已有更新任务正在进行"})");
  }

  // A staged description that names a missing file is refused, the program stays.
  ASSERT_TRUE(stage_binary(s.dir / "data", "0.3.0", program, "new program"));
  // staged.json stays behind and now describes a file that is gone.
  fs::remove(s.dir / "data/ota/staged/brimvale-panel.new");
  auto refused = s.call("POST", "/api/ota/restart");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"ok":false,"message":"无法提交更新并重启应用"})");
  // The shell gets the precise reason from the commit, while the HTTP answer above carries a
  // general message.
  EXPECT_EQ(shell->calls.back(), "restart-failed:暂存的更新文件不存在");
  EXPECT_TRUE(test::read_file(program) == rel.a);

  // Without the desktop shell there is nothing to restart.
  test::Server headless;
  auto none = headless.call("POST", "/api/ota/restart");
  EXPECT_EQ(none.status, 501);
  EXPECT_EQ(none.body, R"({"ok":false,"message":"仅桌面 App 内支持自动重启"})");
}

TEST(OtaRoutes, SettingsTable) {
  test::Server s;
  struct Case {
    std::string body;
    int status;
    std::string message;  // for refusals
    Doc auto_check, ignored;
  };
  // The rows run in order on one server, so the last two columns are the settings after that row,
  // not its own input. A refused row changes nothing: autoCheck true beside a bad ignoredVersion
  // leaves false in place.
  const Case cases[] = {
      {R"({"autoCheck":false,"ignoredVersion":"  0.3.0  "})", 200, "", false, "0.3.0"},
      {"{}", 200, "", false, "0.3.0"},
      {R"({"lastCheckedAt":5})", 200, "", false, "0.3.0"},
      {R"({"autoCheck":"false"})", 400, "autoCheck 必须是布尔值", false, "0.3.0"},
      {R"({"autoCheck":true,"ignoredVersion":7})", 400, "ignoredVersion 必须是字符串或 null", false, "0.3.0"},
      {"[1]", 400, "请求体必须是 JSON 对象", false, "0.3.0"},
      {R"({"ignoredVersion":"   "})", 200, "", false, nullptr},
      {R"({"autoCheck":true,"ignoredVersion":null})", 200, "", true, nullptr},
  };
  for (const auto& c : cases) {
    auto r = s.put_json("/api/ota/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status != 200) {
      EXPECT_EQ(body_of(r)["message"], c.message) << c.body;
    } else {
      EXPECT_EQ(body_of(r)["phase"], "idle") << c.body;
    }
    // Read back with a new request, so that refused rows are checked as well.
    Doc st = body_of(s.call("GET", "/api/ota/status"));
    EXPECT_EQ(st["autoCheck"], c.auto_check) << c.body;
    EXPECT_EQ(st["ignoredVersion"], c.ignored) << c.body;
    // Stays null even after the row that sends lastCheckedAt 5: a client cannot set it.
    EXPECT_TRUE(st["lastCheckedAt"].is_null()) << c.body;
  }
  // The state after the last row, with null written out for unset fields and a newline at the end.
  EXPECT_EQ(test::read_file(s.dir / "data/ota/config.json"),
            "{\n  \"autoCheck\": true,\n  \"ignoredVersion\": null,\n  \"lastCheckedAt\": null\n}\n");
  EXPECT_EQ(s.call("GET", "/api/ota/settings").status, 405);
  EXPECT_EQ(s.call("PUT", "/api/ota/settings", {{"content-type", "text/plain"}}, "{}").status, 415);
}

TEST(OtaRoutes, StartUpReadsSettingsAndTheOverlay) {
  const std::string page = "<!doctype html><title>overlay</title>";
  // The callback puts the files into the data directory before the server starts, since settings
  // and overlay are read at start-up. config.json holds one key, and the others must fall back to
  // defaults.
  test::Server s(nullptr, true, [&](ServerStartConfig& c) {
    fs::create_directories(c.data_dir / "ota/ui/0.2.8");
    test::write_file(c.data_dir / "ota/config.json", R"({"autoCheck":false})");
    test::write_file(c.data_dir / "ota/ui/0.2.8/index.html", page);
    bv::json::Json active = {{"uiVersion", "0.2.8"}, {"files", {test::ui_entry("index.html", page)}}};
    test::write_file(c.data_dir / "ota/ui/active.json", bv::json::write(active, bv::json::Style::Pretty) + "\n");
  });
  EXPECT_EQ(s.call("GET", "/").body, page);
  EXPECT_EQ(body_of(s.call("GET", "/api/ota/status"))["autoCheck"], false);
}

// A check waits on the manifest server from the fetch pool: meanwhile every
// thread of the disk pool takes a job at once.
TEST(OtaRoutes, ACheckWaitingOnTheManifestHoldsNoDiskThread) {
  test::Server s;
  const fs::path program = s.dir / "bin/brimvale";
  // Held by pointer so that the test can destroy it midway, which hangs up on the waiting check.
  auto manifest = std::make_unique<HttpTestServer>();
  test::ScriptedReply stall;
  stall.mode = test::ScriptedReply::Mode::Stall;
  manifest->route("/m.json", stall);
  point_at(s, manifest->url("/m.json"), program);

  // The call blocks until the check ends, so it needs a thread of its own.
  auto check = std::async(std::launch::async, [&s] { return s.call("POST", "/api/ota/check"); });
  // Once the manifest server has a connection, the check is surely waiting on it. Filling the pool
  // earlier would prove nothing.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (manifest->connections() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(manifest->connections(), 1u);

  // One job per disk thread; each counts itself in and waits to be let go.
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t in = 0;
    bool go = false;
  };
  // Shared with the jobs, which hold their own copies of the pointer.
  auto meeting = std::make_shared<Meeting>();
  // With as many jobs as threads, all of them can be inside at once only if the check occupies
  // none. Otherwise the count stops short and the wait below times out.
  const std::size_t threads = s.pool->size();
  std::vector<std::future<void>> jobs;
  for (std::size_t k = 0; k < threads; ++k)
    jobs.push_back(boost::asio::co_spawn(s.io, s.pool->run([meeting] {
      std::unique_lock lock(meeting->mu);
      ++meeting->in;
      meeting->cv.notify_all();
      meeting->cv.wait(lock, [&] { return meeting->go; });
    }),
                                         boost::asio::use_future));
  bool all_in = false;
  {
    std::unique_lock lock(meeting->mu);
    all_in = meeting->cv.wait_for(lock, 3s, [&] { return meeting->in == threads; });
    // Set even after a timeout: without it the jobs would wait for good and so would the get calls
    // below.
    meeting->go = true;
  }
  meeting->cv.notify_all();
  EXPECT_TRUE(all_in) << "the check held a disk thread while it waited";

  // The server hangs up: the check ends in the error phase.
  manifest.reset();
  for (auto& j : jobs) j.get();
  Response r = check.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["phase"], "error") << r.body;
}

}  // namespace
