// A panel-file update cut short by kill -9 at every stage of its install,
// each time on a fresh data directory: the next start of the real program
// leaves no staging or backup directory behind and serves either the old
// panel files or the new ones, never a mix.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <vector>

#include "json/write.hpp"
#include "support/http_call.hpp"
#include "support/http_test_server.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "update/digest.hpp"

using namespace bv;
using bv::test::TempDir;
using bv::test::entries_starting;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// Files written so far into the staging set (not counting a file being written).
std::size_t staged_files(const fs::path& ui) {
  std::size_t n = 0;
  for (const fs::path& staging : entries_starting(ui, ".staging-")) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file(ec) && !it->path().filename().string().starts_with(".tmp")) ++n;
  }
  return n;
}

// Starts `exe` with this process's environment and `env` on top, its
// standard error into `err`. posix_spawn: the rounds start programs from
// several threads at once.
pid_t spawn_program(const std::string& exe, const test::EnvList& env, const fs::path& err) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    bool replaced = false;
    for (const auto& [k, _] : env) replaced |= v.starts_with(k + "=");
    if (!replaced) vars.emplace_back(v);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string arg0 = exe;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A started program that is killed if the round ends before it did.
struct Running {
  pid_t pid;
  explicit Running(pid_t p) : pid(p) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    test::wait_for(pid, 5s);
  }
  int wait(std::chrono::milliseconds limit) {
    const int status = test::wait_for(pid, limit);
    if (status >= 0) pid = -1;
    return status;
  }
};

TEST(UpdateKill, AnInstallCutShortLeavesNoLeftoversAndNoMixedPanel) {
  TempDir dir;
  // A release of panel files only: many files, so that their install takes
  // long enough to be cut at every stage.
  constexpr std::size_t kFiles = 120;
  const std::string index_new = "<!doctype html><title>panel 0.3.0</title>";
  std::vector<std::pair<std::string, std::string>> files{{"index.html", index_new}};
  for (std::size_t i = 0; i < kFiles; ++i)
    files.emplace_back("assets/part-" + std::to_string(i) + ".js",
                       "part(" + std::to_string(i) + ");" + std::string(2048, static_cast<char>('a' + i % 26)));
  test::HttpTestServer server;
  bv::json::Json ui_files = bv::json::Json::array();
  for (const auto& [path, bytes] : files) {
    ui_files.push_back({{"path", path}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
    server.route("/rel/" + path, {200, {}, bytes});
  }
  bv::json::Json manifest = {{"schema", 1},          {"version", "0.3.0"},
                             {"uiVersion", "0.3.0"}, {"uiBaseUrl", server.url("/rel/")},
                             {"uiFiles", ui_files},  {"platforms", bv::json::Json::object()}};
  server.route("/rel/manifest.json", {200, {}, bv::json::write(manifest)});
  const std::string index_old = test::read_file(fs::path(BRIMVALE_SOURCE_DIR) / "desktop-ui/dist/index.html");

  // Where each round is cut: after k staged files, once the new set is in
  // place, once active.json names it, and during the downloads.
  struct Cut {
    std::string name;
    std::function<bool(const fs::path& ui)> reached;
  };
  std::vector<Cut> cuts;
  cuts.push_back({"during the downloads", [](const fs::path&) { return true; }});
  for (std::size_t k = 0; k < 17; ++k)
    cuts.push_back({"after " + std::to_string(k * kFiles / 16) + " staged files", [k](const fs::path& ui) {
                      return !entries_starting(ui, ".staging-").empty() && staged_files(ui) >= k * kFiles / 16;
                    }});
  cuts.push_back({"once the set is in place", [](const fs::path& ui) { return fs::exists(ui / "0.3.0"); }});
  cuts.push_back({"once active.json names it", [](const fs::path& ui) { return fs::exists(ui / "active.json"); }});
  ASSERT_EQ(cuts.size(), 20u);

  struct Outcome {
    bool cut_with_leftovers = false, old_panel = false, new_panel = false;
  };
  auto run_round = [&](std::size_t round, Outcome& outcome) {
    const Cut& cut = cuts[round];
    SCOPED_TRACE(cut.name);
    const fs::path base = dir / ("round-" + std::to_string(round));
    const fs::path data = base / "data", ui = data / "ota/ui";
    for (const char* d : {"run", "tmp", "home", "data/ota"}) fs::create_directories(base / d);
    fs::permissions(base / "run", fs::perms::owner_all);
    test::write_file(data / "ota/config.json", R"({"autoCheck":false})");
    auto start = [&](const std::string& tag) {
      const std::uint16_t port = test::free_port();
      pid_t pid = spawn_program(BRIMVALE_EXE,
                                {{"BRIMVALE_HEADLESS", "1"},
                                 {"BRIMVALE_PORT", std::to_string(port)},
                                 {"BRIMVALE_DATA_DIR", data.string()},
                                 {"BRIMVALE_RELAY_URL", "off"},
                                 {"BRIMVALE_OTA_URL", server.url("/rel/manifest.json")},
                                 {"XDG_RUNTIME_DIR", (base / "run").string()},
                                 {"TMPDIR", (base / "tmp").string()},
                                 {"HOME", (base / "home").string()}},
                                base / (tag + ".err"));
      return std::make_pair(pid, port);
    };

    const auto [app, port] = start("apply");
    ASSERT_GT(app, 0);
    Running apply_run{app};
    ASSERT_TRUE(test::healthy(port, 30s)) << test::read_file(base / "apply.err");
    auto checked = test::http_call(port, "POST", "/api/ota/check");
    ASSERT_NE(checked.body.find(R"("phase":"available")"), std::string::npos) << checked.body;
    auto applied = test::http_call(port, "POST", "/api/ota/apply");
    ASSERT_EQ(applied.status, 200) << applied.body;
    // An install that ran to its end before the cut was seen is cut after it.
    for (const auto until = Clock::now() + 60s;
         !cut.reached(ui) && !fs::exists(ui / "active.json") && Clock::now() < until;) {
    }
    ::kill(app, SIGKILL);
    ASSERT_EQ(apply_run.wait(10s), 128 + SIGKILL);
    outcome.cut_with_leftovers =
        !entries_starting(ui, ".staging-").empty() || !entries_starting(ui, ".backup-").empty();

    // The next start.
    const auto [next, again] = start("next");
    ASSERT_GT(next, 0);
    Running next_run{next};
    ASSERT_TRUE(test::healthy(again, 30s)) << test::read_file(base / "next.err");
    EXPECT_EQ(entries_starting(ui, ".staging-"), std::vector<fs::path>{});
    EXPECT_EQ(entries_starting(ui, ".backup-"), std::vector<fs::path>{});
    std::size_t new_served = 0;
    for (const auto& [path, bytes] : files) {
      const std::string target = path == "index.html" ? "/" : "/" + path;
      if (test::http_call(again, "GET", target).body == bytes) ++new_served;
    }
    if (new_served == files.size()) {
      outcome.new_panel = true;
    } else {
      EXPECT_EQ(new_served, 0u) << "a mix of old and new panel files";
      EXPECT_EQ(test::http_call(again, "GET", "/").body, index_old);
      outcome.old_panel = true;
    }
    ::kill(next, SIGTERM);
    EXPECT_EQ(next_run.wait(10s), 0) << test::read_file(base / "next.err");
  };
  // A few rounds at a time: each start hashes the program file for its
  // update check, which takes a while in a sanitizer build.
  std::vector<Outcome> outcomes(cuts.size());
  constexpr std::size_t kAtOnce = 4;
  for (std::size_t first = 0; first < cuts.size(); first += kAtOnce) {
    std::vector<std::thread> rounds;
    for (std::size_t r = first; r < std::min(first + kAtOnce, cuts.size()); ++r)
      rounds.emplace_back(run_round, r, std::ref(outcomes[r]));
    for (std::thread& t : rounds) t.join();
  }
  std::size_t cut_with_leftovers = 0, old_panels = 0, new_panels = 0;
  for (const Outcome& o : outcomes) {
    cut_with_leftovers += o.cut_with_leftovers;
    old_panels += o.old_panel;
    new_panels += o.new_panel;
  }
  // The cuts fell inside the install, and on both sides of its end.
  EXPECT_GE(cut_with_leftovers, 10u);
  EXPECT_GE(old_panels, 1u);
  EXPECT_GE(new_panels, 1u);
}

}  // namespace
