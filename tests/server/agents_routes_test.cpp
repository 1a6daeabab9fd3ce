// The agents' usage limits and the Claude Code link over real HTTP, with a
// private home folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agents/claude_link.hpp"
#include "json/json.hpp"
#include "json/write.hpp"
#include "runtime/task.hpp"
#include "server/state/agent_limits.hpp"
#include "server/tasks/agent_limits_task.hpp"
#include "support/child_runs.hpp"
#include "support/live_server.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

using namespace bv;
using bv::test::Server;
using json::Json;
using test::run_child;
namespace fs = std::filesystem;

namespace {

Json body_json(const Response& r) { return json::parse(r.body, json::DupKeys::Keep).value; }

// Compared as exact text, so the order of the keys and the explicit nulls are part of the
// expectation.
const std::string kNotConnected =
    R"({"available":false,"reason":"not_connected","fiveHour":null,"weekly":null,"observedAt":null,"source":null})";

// The member order matters. The folder comes first because the server's configuration callback
// reads its path, and it is destroyed last, after the server. The paths come after the server
// because they need its data folder.
class AgentsRoutes : public ::testing::Test {
 protected:
  test::TempDir home_dir;
  Server s{nullptr, true, [this](ServerStartConfig& c) {
             c.home_override = home_dir.path();
             c.scan_codex_sessions = false;
           }};
  agents::ClaudeStatuslinePaths paths = agents::claude_statusline_paths(home_dir.path(), s.app->config.data_dir);
};

}  // namespace

TEST_F(AgentsRoutes, LimitsRightAfterStart) {
  Response r = s.call("GET", "/api/agents");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The whole body is compared, so both agents must be present, codex first, even when neither has
  // a reading to show.
  EXPECT_EQ(r.body, R"({"codex":{"available":false,"reason":"not_installed","fiveHour":null,"weekly":null,)"
                    R"("observedAt":null,"source":null},"claude":)" +
                        kNotConnected + "}");
  // Stored by that first reading.
  std::lock_guard lock(s.app->agent_limits.mu);
  EXPECT_TRUE(s.app->agent_limits.value.has_value());
}

TEST_F(AgentsRoutes, ConnectThenDisconnectWithoutSettings) {
  Response c = s.call("POST", "/api/agents/claude/connect");
  ASSERT_EQ(c.status, 200) << c.body;
  // Linked but without a reading yet gives no_data, which is distinct from not_connected.
  EXPECT_EQ(body_json(c)["claude"]["reason"], "no_data");
  ASSERT_TRUE(fs::exists(paths.settings));
  // The script path goes into the settings as one single-quoted shell word, so a blank or special
  // character in the folder name cannot split the command.
  EXPECT_EQ(json::parse(test::read_file(paths.settings), json::DupKeys::Keep).value["statusLine"]["command"],
            agents::shell_single_quote(paths.tee_script.string()));
  EXPECT_TRUE(fs::exists(paths.tee_script));

  // The tee script runs once: the reading shows the window.
  ChildSpec spec;
  // Plays the part of the status line call: the script gets the JSON on standard input and keeps
  // it for the next reading.
  spec.argv = {"/bin/sh", paths.tee_script.string()};
  spec.stdin_data = R"({"rate_limits":{"five_hour":{"used_percentage":12.5,"resets_at":4102444800}}})";
  ASSERT_TRUE(run_child(spec).ok());
  // Connecting while already linked succeeds and takes a fresh reading. GET would not do here,
  // because it answers the stored one.
  Response again = s.call("POST", "/api/agents/claude/connect");
  ASSERT_EQ(again.status, 200);
  const Json claude = body_json(again)["claude"];
  EXPECT_EQ(claude["available"], true);
  // The percentage and the reset time pass through unchanged, while the window length of 300
  // minutes is added for the five-hour window.
  EXPECT_EQ(json::write(claude["fiveHour"]), R"({"usedPercent":12.5,"resetsAt":4102444800,"windowMinutes":300})");
  EXPECT_EQ(claude["source"], "claude-statusline");

  Response d = s.call("POST", "/api/agents/claude/disconnect");
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(json::write(body_json(d)["claude"]), kNotConnected);
  // There was no settings file before the link, so unlinking removes the file instead of leaving
  // an empty one.
  EXPECT_FALSE(fs::exists(paths.settings));
  EXPECT_FALSE(fs::exists(paths.tee_script));
  // GET now answers the stored reading.
  EXPECT_EQ(json::write(body_json(s.call("GET", "/api/agents"))["claude"]), kNotConnected);
}

TEST_F(AgentsRoutes, LinkRefusals) {
  fs::create_directories(paths.settings.parent_path());
  // Valid JSON of the wrong shape gets its own message; the cut-off text further down gets the
  // syntax message. That one ends in parser detail, so only its beginning is compared, with rfind
  // at position 0.
  test::write_file(paths.settings, "[1]");
  Response c = s.call("POST", "/api/agents/claude/connect");
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(body_json(c)["message"], "Claude Code 设置不是 JSON 对象");

  test::write_file(paths.settings, "{\"a\":");
  c = s.call("POST", "/api/agents/claude/connect");
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(body_json(c)["message"].get<std::string>().rfind("Claude Code 设置不是有效的 JSON: ", 0), 0u);

  // Not linked: disconnect succeeds and says so.
  Response d = s.call("POST", "/api/agents/claude/disconnect");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(body_json(d)["claude"]["reason"], "not_connected");

  fs::create_directories(paths.link_record.parent_path());
  // A damaged link record stops the disconnect, and the record must keep its bytes, as the last
  // check shows.
  test::write_file(paths.link_record, "not json");
  d = s.call("POST", "/api/agents/claude/disconnect");
  EXPECT_EQ(d.status, 400);
  EXPECT_EQ(body_json(d)["message"].get<std::string>().rfind("接入记录已损坏", 0), 0u);
  EXPECT_EQ(test::read_file(paths.link_record), "not json");
}

TEST_F(AgentsRoutes, WritesFromAnotherMachineAreRefused) {
  s.peer("192.168.1.20");
  EXPECT_EQ(s.call("POST", "/api/agents/claude/connect").status, 403);
  // The refusal has to come before any file work, so no settings file may appear.
  EXPECT_FALSE(fs::exists(paths.settings));
}

// The poll task reads at once, before its first period has passed.
TEST_F(AgentsRoutes, PollTaskReadsAtOnce) {
  // With a period of one hour, a reading that appears during the test can only be the one taken at
  // the start.
  TaskHandle poll = spawn_task(s.io.get_executor(), agent_limits_poll_task(s.app, s.pool, std::chrono::hours(1)),
                               "agent_limits_poll");
  bool stored = false;
  // Waits up to about 5 s, 500 rounds of 10 ms. The lock is released before each sleep, so the
  // task can store its reading in between.
  for (int k = 0; k < 500 && !stored; ++k) {
    {
      std::lock_guard lock(s.app->agent_limits.mu);
      stored = s.app->agent_limits.value.has_value();
    }
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  poll.abort();
  EXPECT_TRUE(stored);
}

// A custom screen that shows the agents' limits is sent each new reading.
TEST_F(AgentsRoutes, ACustomScreenWithAnAgentsSourceGetsTheNewReading) {
  {
    // The pack is put straight into the shared table under its lock, and the block ends before the
    // store and the server are used again.
    std::lock_guard lock(s.app->custom_packs.mu);
    ScreenPackage pack;
    pack.id = "agent-limits";
    pack.sources = {{"limits", DataSourceKind::agents}};
    pack.widthM = 0.6;
    pack.heightM = 0.4;
    s.app->custom_packs.value.valid["agent-limits"] = ScreenPack{pack};
  }
  // A layout screen has to name the pack through customId; an installed pack alone is not sent
  // data.
  ASSERT_TRUE(s.app->store->mutate_state([](PersistentState& st) {
    Screen screen;
    screen.id = "limits-screen";
    screen.kind = ScreenKind::custom;
    screen.customId = "agent-limits";
    st.screens.push_back(screen);
  }));
  test::WsClient panel(s.port(), "/ws/ui");
  ASSERT_EQ(panel.status(), 101);
  // Waiting for the first snapshot makes sure the panel is being served before the reading
  // changes; otherwise the custom.data message could be missed.
  ASSERT_TRUE(panel.next_of("dock.snapshot"));
  Response c = s.call("POST", "/api/agents/claude/connect");
  ASSERT_EQ(c.status, 200);
  auto data = panel.next_of("custom.data");
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["customId"], "agent-limits");
  EXPECT_EQ((*data)["source"], "limits");
  // The source carries the complete reply of the connect call, both agents included, not just the
  // part that changed.
  EXPECT_EQ(json::write((*data)["data"]), c.body);
}
