// Codex tasks over real HTTP and WebSockets, with a fake `codex` first on
// PATH and a private HOME and CODEX_HOME.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "json/json.hpp"
#include "support/live_server.hpp"
#include "support/process_alive.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

using namespace bv;
using bv::test::ScopedEnv;
using bv::test::Server;
using bv::test::WsClient;
using json::Json;
using test::alive;
namespace fs = std::filesystem;

namespace {

// The paired device record and the glasses socket's query must carry the same value, so both take
// it from here.
constexpr const char* kToken = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

Json body_json(const Response& r) { return json::parse(r.body, json::DupKeys::Keep).value; }

// The shell's printf reuses its format for each argument, so this one command prints four lines,
// one JSON event per line. Tests count on that number and order, for example in the size of
// `logs`.
const std::string kFourEvents =
    "printf '%s\\n' '{\"type\":\"thread.started\",\"thread_id\":\"t1\"}' '{\"type\":\"turn.started\"}' "
    "'{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"ok\"}}' "
    "'{\"type\":\"turn.completed\"}'\n";

// The fake CLI's script, the environment it runs in, then the server.
struct Env {
  test::TempDir tools;
  std::string path, home, codex_home;
  // The bin directory exists even when nothing is installed in it. PATH is replaced rather than
  // extended, which hides a `codex` from the user's own directories, while /usr/bin and /bin stay
  // for the tools the scripts call, such as sleep and wc.
  Env(const std::string& body, bool install) {
    fs::create_directories(tools / "bin");
    fs::create_directories(tools / "home");
    fs::create_directories(tools / "codex-home");
    if (install) {
      test::write_file(tools / "bin" / "codex", "#!/bin/sh\n" + body);
      fs::permissions(tools / "bin" / "codex", fs::perms(0755));
    }
    path = (tools / "bin").string() + ":/usr/bin:/bin";
    home = (tools / "home").string();
    codex_home = (tools / "codex-home").string();
  }
};

class CodexRoutes : public ::testing::Test {
 protected:
  // The default arguments give an installed CLI that succeeds and no history; the derived fixtures
  // below change just the script or the flags. The history files are written before the server is
  // built, because the sessions are expected in its list from the start.
  explicit CodexRoutes(const std::string& body = kFourEvents, bool install = true, bool simulate = false,
                       bool history = false)
      : env_(body, install),
        path_("PATH", env_.path.c_str()),
        home_("HOME", env_.home.c_str()),
        codex_home_("CODEX_HOME", env_.codex_home.c_str()),
        history_(history) {
    if (history_) write_history();
    s_ = std::make_unique<Server>(nullptr, true, [&, simulate](ServerStartConfig& c) {
      c.home_override = env_.tools / "home";
      c.simulate_codex = simulate;
      c.scan_codex_sessions = history_;
    });
  }

  Server& s() { return *s_; }
  fs::path file(const std::string& name) const { return env_.tools / name; }

  // Two sessions on one day with different ends. s1 has a cwd and completes; s2 has no cwd and is
  // aborted, so it shows which values the server fills in. The events 30 and 5 minutes after the
  // start make startedAt and updatedAt differ.
  void write_history() {
    const fs::path day = env_.tools / "codex-home" / "sessions" / "2026" / "12" / "25";
    fs::create_directories(day);
    test::write_file(
        day / "rollout-2026-12-25T10-00-00-s1.jsonl",
        R"({"type":"session_meta","payload":{"id":"s1","cwd":"/work/app","timestamp":"2026-12-25T10:00:00Z"}})"
        "\n"
        R"({"timestamp":"2026-12-25T10:30:00Z","type":"event_msg","payload":{"type":"task_complete"}})"
        "\n");
    test::write_file(day / "rollout-2026-12-25T11-00-00-s2.jsonl",
                     R"({"type":"session_meta","payload":{"id":"s2","timestamp":"2026-12-25T11:00:00Z"}})"
                     "\n"
                     R"({"timestamp":"2026-12-25T11:05:00Z","type":"event_msg","payload":{"type":"turn_aborted"}})"
                     "\n");
  }

  Json tasks() {
    Response r = s().call("GET", "/api/codex/tasks");
    EXPECT_EQ(r.status, 200);
    return body_json(r);
  }
  // Gives JSON null for an id that is not listed, so callers that may look too early check
  // is_object() first, as reaches() does.
  Json task(const std::string& id) {
    for (const Json& t : tasks())
      if (t["id"] == id) return t;
    return nullptr;
  }
  // Waits (bounded) until the task shows `status`.
  bool reaches(const std::string& id, const std::string& status) {
    // 500 rounds with a 10 ms pause make about 5 s, plus the time of the requests themselves.
    for (int k = 0; k < 500; ++k) {
      const Json t = task(id);
      if (t.is_object() && t["status"] == status) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // codex.event messages of one task up to (and with) a terminal status.
  static std::vector<Json> events_until_end(WsClient& ws, const std::string& id) {
    std::vector<Json> out;
    for (;;) {
      // An empty result ends the collection, so a run that never reaches a terminal status yields
      // a shorter list for the caller's checks to reject. Events of other tasks are read off the
      // socket and dropped, which means they cannot be collected afterwards.
      auto m = ws.next_of("codex.event");
      if (!m) break;
      if ((*m)["taskId"] != id) continue;
      out.push_back(*m);
      const std::string st = (*m)["status"];
      if (st == "done" || st == "failed" || st == "cancelled") break;
    }
    return out;
  }
  static std::vector<std::string> progress_of(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e.value("progressText", ""));
    return out;
  }

  // Declaration order matters here. The ScopedEnv members are built from strings in env_, and the
  // server comes last, so it starts with the environment set and is destroyed before the variables
  // and the temporary directory go.
  Env env_;
  ScopedEnv path_, home_, codex_home_;
  bool history_;
  std::unique_ptr<Server> s_;
};

class CodexHistoryRoutes : public CodexRoutes {
 protected:
  CodexHistoryRoutes() : CodexRoutes(kFourEvents, true, false, true) {}
};
// Reports the failure twice, as an event and as exit code 1, so a test can tell what each of them
// does to the task.
class CodexFailing : public CodexRoutes {
 protected:
  CodexFailing() : CodexRoutes("echo '{\"type\":\"turn.failed\"}'\nexit 1\n") {}
};
// Builds a tree to be killed: a background sleep, a background shell, and that shell's own sleep.
// Their three pids go to $HOME/../pids, which is file("pids") in the fixture. turn.started is
// printed only once three lines are there, so a test that has seen this event can read all of
// them. The final exec turns the script's own process into a sleep, which adds no further pid to
// the file.
class CodexHanging : public CodexRoutes {
 protected:
  CodexHanging()
      : CodexRoutes(
            "sleep 300 & echo $! >> \"$HOME/../pids\"\n"
            "sh -c 'sleep 300 & echo $! >> \"$HOME/../pids\"; wait' & echo $! >> \"$HOME/../pids\"\n"
            "while [ $(wc -l < \"$HOME/../pids\") -lt 3 ]; do :; done\n"
            "echo '{\"type\":\"turn.started\"}'\n"
            "exec sleep 300\n") {}
};
class CodexMissing : public CodexRoutes {
 protected:
  CodexMissing() : CodexRoutes("", false) {}
};
// Also has no CLI installed, so a dispatch that succeeds here cannot have come from the fake
// script.
class CodexSimulated : public CodexRoutes {
 protected:
  CodexSimulated() : CodexRoutes("", false, true) {}
};

}  // namespace

TEST_F(CodexRoutes, EmptyListWithoutHistory) {
  Response r = s().call("GET", "/api/codex/tasks");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST_F(CodexRoutes, DispatchRunsAndEveryStepReachesThePanel) {
  WsClient panel(s().port(), "/ws/ui");
  ASSERT_EQ(panel.status(), 101);
  // Subscribed once its first snapshot is there.
  ASSERT_TRUE(panel.next_of("dock.snapshot"));
  // The blanks around the prompt tell the two fields apart: the title is trimmed, the prompt is
  // kept as sent.
  Response r = s().post_json("/api/codex/dispatch", R"({"prompt":"  fix the build  ","model":"gpt-5"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = body_json(r);
  EXPECT_EQ(reply["ok"], true);
  const Json& t = reply["task"];
  const std::string id = t["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(t["title"], "fix the build");
  EXPECT_EQ(t["prompt"], "  fix the build  ");
  EXPECT_EQ(t["status"], "queued");
  EXPECT_EQ(t["source"], "desktop");
  // With no cwd in the request the task gets the current directory of this process, in which the
  // server runs too. An explicit empty string is different and stays empty, as DispatchRefusals
  // checks.
  EXPECT_EQ(t["cwd"], fs::current_path().string());
  EXPECT_EQ(t["progressText"], "任务已入队");

  const auto events = events_until_end(panel, id);
  // Seven steps: queued and started come before any output, the next four match the four printed
  // lines in order, and the last follows the end of the run. Hence events[2] carries the
  // thread.started line, while the final event has no logLine.
  EXPECT_EQ(progress_of(events),
            (std::vector<std::string>{"任务已入队", "已启动 Codex 任务", "已创建 Codex 会话", "正在分析请求",
                                      "已完成执行步骤", "已收到执行结果", "Codex 任务已完成"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "done");
  EXPECT_FALSE(events.back().contains("logLine"));
  EXPECT_EQ(events[2]["logLine"], R"({"type":"thread.started","thread_id":"t1"})");

  // Polls the list instead of reading it once, so the check does not depend on the stored task
  // being updated before the event goes out.
  ASSERT_TRUE(reaches(id, "done"));
  const Json listed = tasks();
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["lastOutput"], R"({"type":"turn.completed"})");
  // Only the CLI's four lines are logged; the queued, started and finished steps add none.
  EXPECT_EQ(listed[0]["logs"].size(), 4u);

  const Json state = body_json(s().call("GET", "/api/state"));
  EXPECT_EQ(state["codex"]["activeModel"], "gpt-5");
  EXPECT_EQ(state["codex"]["tasks"][0]["id"], id);
  EXPECT_EQ(state["codex"]["tasks"][0]["status"], "done");

  // A cancel after the end is refused, and an unknown id is not found.
  EXPECT_EQ(s().call("POST", "/api/codex/tasks/" + id + "/cancel").status, 409);
  Response unknown = s().call("POST", "/api/codex/tasks/nope/cancel");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_json(unknown)["message"], "Codex 任务不存在");
}

TEST_F(CodexRoutes, DispatchRefusals) {
  struct Case {
    std::string body;
    bool json_type;
    int status;
    const char* message;  // JSON error reply, or none for the reader's plain text
  };
  // The status tells where a request stops: 415 for the content type, 400 for JSON that is cut
  // short, 422 for complete JSON of the wrong shape (wrong type, missing prompt, unknown source,
  // repeated key). Those replies are not JSON. The blank prompt has a valid shape and is refused
  // later, with 400 and a JSON message.
  const Case cases[] = {
      {R"({"prompt":"x"})", false, 415, nullptr},
      {R"({"prompt":)", true, 400, nullptr},
      {R"({"prompt":5})", true, 422, nullptr},
      {R"({"cwd":"/x"})", true, 422, nullptr},
      {R"({"prompt":"x","source":"phone"})", true, 422, nullptr},
      {R"({"prompt":"x","prompt":"y"})", true, 422, nullptr},
      {R"({"prompt":" \t\n "})", true, 400, "Codex 提示词不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Response r = c.json_type ? s().post_json("/api/codex/dispatch", c.body)
                             : s().call("POST", "/api/codex/dispatch", {{"content-type", "text/plain"}}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.message) {
      EXPECT_EQ(body_json(r)["message"], c.message);
    } else {
      EXPECT_NE(r.header("content-type"), "application/json");
    }
  }
  // A refused request must not leave a task behind, not even a failed one.
  EXPECT_EQ(tasks().size(), 0u);
  // A null source is the desktop's; glasses_voice is echoed.
  Response a = s().post_json("/api/codex/dispatch", R"({"prompt":"a","source":null,"cwd":""})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(body_json(a)["task"]["source"], "desktop");
  EXPECT_EQ(body_json(a)["task"]["cwd"], "");
  // The extra "unknown" field is ignored, unlike the repeated key above, which is refused.
  Response b = s().post_json("/api/codex/dispatch", R"({"prompt":"b","source":"glasses_voice","unknown":1})");
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(body_json(b)["task"]["source"], "glasses_voice");
  // The list has the newest task first, so b stands before a.
  EXPECT_EQ(tasks()[0]["prompt"], "b");
  EXPECT_TRUE(reaches(body_json(a)["task"]["id"], "done"));
  EXPECT_TRUE(reaches(body_json(b)["task"]["id"], "done"));
}

TEST_F(CodexFailing, ABadExitFailsTheTask) {
  WsClient panel(s().port(), "/ws/ui");
  ASSERT_EQ(panel.status(), 101);
  // Subscribed once its first snapshot is there.
  ASSERT_TRUE(panel.next_of("dock.snapshot"));
  Response r = s().post_json("/api/codex/dispatch", R"({"prompt":"x"})");
  ASSERT_EQ(r.status, 200);
  const std::string id = body_json(r)["task"]["id"];
  const auto events = events_until_end(panel, id);
  ASSERT_GE(events.size(), 2u);
  // The turn.failed line changes the progress text but leaves the task running; the failed status
  // comes with the exit code, whose text is the last logLine.
  EXPECT_EQ(events[events.size() - 2]["status"], "running");
  EXPECT_EQ(events[events.size() - 2]["progressText"], "Codex 返回错误");
  EXPECT_EQ(events.back()["status"], "failed");
  EXPECT_EQ(events.back()["progressText"], "Codex 运行失败");
  EXPECT_EQ(events.back()["logLine"], "exit status: 1");
}

TEST_F(CodexHanging, CancelEndsTheWholeTreeAndTheTaskStaysCancelled) {
  WsClient panel(s().port(), "/ws/ui");
  ASSERT_EQ(panel.status(), 101);
  // Subscribed once its first snapshot is there.
  ASSERT_TRUE(panel.next_of("dock.snapshot"));
  Response r = s().post_json("/api/codex/dispatch", R"({"prompt":"hang"})");
  ASSERT_EQ(r.status, 200);
  const std::string id = body_json(r)["task"]["id"];
  // Waits for the step caused by turn.started, which the script prints after recording its three
  // pids. Cancelling any earlier could find the tree half built.
  for (;;) {
    auto m = panel.next_of("codex.event");
    ASSERT_TRUE(m);
    if ((*m)["taskId"] == id && (*m)["progressText"] == "正在分析请求") break;
  }
  Response c = s().call("POST", "/api/codex/tasks/" + id + "/cancel");
  ASSERT_EQ(c.status, 200);
  EXPECT_EQ(body_json(c)["ok"], true);
  EXPECT_EQ(body_json(c)["task"]["status"], "cancelled");
  EXPECT_EQ(body_json(c)["task"]["progressText"], "Codex 任务已取消");
  // No filter on the task id is needed: this is the server's only task, and its script prints
  // nothing after turn.started, so the next codex.event is the cancellation.
  auto cancelled = panel.next_of("codex.event");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["status"], "cancelled");
  EXPECT_FALSE(cancelled->contains("logLine"));
  Response again = s().call("POST", "/api/codex/tasks/" + id + "/cancel");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(body_json(again)["message"], "Codex 任务已结束");

  std::vector<pid_t> pids;
  {
    std::ifstream in(file("pids"));
    // Extraction fails at the end of the file, which ends the loop; the count is then asserted so
    // that an empty file cannot pass as a tree that has ended.
    for (long p; in >> p;) pids.push_back(static_cast<pid_t>(p));
  }
  ASSERT_EQ(pids.size(), 3u);
  for (pid_t p : pids) {
    // Processes may take a moment to disappear after the cancel reply, so each pid gets up to 300
    // polls of 10 ms, about 3 s.
    for (int k = 0; k < 300 && alive(p); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(p)) << p;
  }
  // The run ended without changing the task again.
  for (int k = 0; k < 300; ++k) {
    {
      // An empty codex_runs means the run has been cleaned up. Checking the status before that
      // would prove little, since the ending run could still overwrite "cancelled". The lock is
      // released before the sleep so the server can remove its entry.
      std::lock_guard lock(s().app->codex_runs.mu);
      if (s().app->codex_runs.value.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(task(id)["status"], "cancelled");
  EXPECT_EQ(task(id)["progressText"], "Codex 任务已取消");
}

TEST_F(CodexMissing, NoCliNoTask) {
  Response r = s().post_json("/api/codex/dispatch", R"({"prompt":"x"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body_json(r)["message"], "未找到 Codex CLI");
  // A blank prompt gives 400 even though the CLI is absent, so the prompt is checked before the
  // CLI is looked for.
  Response blank = s().post_json("/api/codex/dispatch", R"({"prompt":""})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(tasks().size(), 0u);
}

TEST_F(CodexSimulated, ScriptedRunWithoutTheCli) {
  WsClient panel(s().port(), "/ws/ui");
  ASSERT_EQ(panel.status(), 101);
  // Subscribed once its first snapshot is there.
  ASSERT_TRUE(panel.next_of("dock.snapshot"));
  Response r = s().post_json("/api/codex/dispatch", R"({"prompt":"mock it"})");
  ASSERT_EQ(r.status, 200);
  const std::string id = body_json(r)["task"]["id"];
  // Six steps instead of seven, with texts of the simulation's own in the middle; the queued,
  // started and finished texts are the same as in a real run.
  EXPECT_EQ(progress_of(events_until_end(panel, id)),
            (std::vector<std::string>{"任务已入队", "已启动 Codex 任务", "正在读取工作区上下文", "正在分析请求",
                                      "已整理处理结果", "Codex 任务已完成"}));
  EXPECT_EQ(body_json(s().call("GET", "/api/state"))["codex"]["activeModel"], "mock");
}

TEST_F(CodexHistoryRoutes, FinishedSessionsAtStart) {
  const Json listed = tasks();
  ASSERT_EQ(listed.size(), 2u);
  // s2 started later and so comes first. The missing cwd becomes an empty string and the aborted
  // turn becomes "cancelled". updatedAt minus startedAt is 300000 ms, the five minutes between
  // 11:00 and 11:05 in the file.
  EXPECT_EQ(
      json::write(listed[0]),
      R"({"id":"history-s2","title":"本地 Codex 会话","prompt":"","status":"cancelled","cwd":"","source":"desktop",)"
      R"("progressText":"本地历史摘要","lastOutput":"","logs":[],"startedAt":1798196400000,"updatedAt":1798196700000})");
  EXPECT_EQ(listed[1]["id"], "history-s1");
  EXPECT_EQ(listed[1]["status"], "done");
  EXPECT_EQ(listed[1]["cwd"], "/work/app");
  Response r = s().call("POST", "/api/codex/tasks/history-s1/cancel");
  // 409 and not 404: a session from the history is a known task, but one that has already ended.
  EXPECT_EQ(r.status, 409);
  // A new task goes first.
  Response d = s().post_json("/api/codex/dispatch", R"({"prompt":"new"})");
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(tasks()[0]["prompt"], "new");
  EXPECT_TRUE(reaches(body_json(d)["task"]["id"], "done"));
}

TEST_F(CodexRoutes, GlassesAndDeckDispatchToo) {
  // Puts a paired device and a codex_macro slot straight into the stored state, so the test needs
  // neither the pairing steps nor a deck edit. The slot's target is the text that later becomes
  // the task's prompt.
  ASSERT_TRUE(s().app->store->mutate_state([&](PersistentState& st) {
    st.devices.push_back(PairedDevice{"pair-1", kToken, "Glasses", std::nullopt});
    DeckSlot slot;
    slot.id = "macro-1";
    slot.label = "Codex";
    slot.actionType = DeckActionType::codex_macro;
    slot.iconSource = DeckIconSource::preset;
    slot.target = "write the changelog";
    st.deck.pages.at(0).slots.push_back(slot);
  }));
  WsClient glasses(s().port(), std::string("/ws/glasses?token=") + kToken);
  ASSERT_EQ(glasses.status(), 101);
  // Waiting for the snapshot first means the socket is subscribed before the dispatch, so the
  // queued event cannot be missed.
  ASSERT_TRUE(glasses.next_of("dock.snapshot"));
  ASSERT_TRUE(glasses.send_text(R"({"type":"codex.dispatch","prompt":"from the glasses","cwd":"/tmp"})"));
  auto queued = glasses.next_of("codex.event");
  ASSERT_TRUE(queued);
  EXPECT_EQ((*queued)["status"], "queued");
  const std::string glasses_id = (*queued)["taskId"];

  Response inv = s().post_json("/api/deck/invoke", R"({"slotId":"macro-1"})");
  ASSERT_EQ(inv.status, 200);
  // The invoke reply confirms the dispatch in its text and the test does not take a task id from
  // it, so the macro's task is found in the list by position.
  EXPECT_NE(inv.body.find("已派发 Codex 任务"), std::string::npos) << inv.body;

  const Json listed = tasks();
  ASSERT_GE(listed.size(), 2u);
  // The macro was dispatched after the glasses' task and therefore heads the list. The sources
  // differ by entry point: a deck macro counts as "desktop", a dispatch over the glasses socket as
  // "glasses_voice".
  EXPECT_EQ(listed[0]["prompt"], "write the changelog");
  EXPECT_EQ(listed[0]["source"], "desktop");
  EXPECT_EQ(listed[1]["id"], glasses_id);
  EXPECT_EQ(listed[1]["source"], "glasses_voice");
  EXPECT_EQ(listed[1]["cwd"], "/tmp");
  EXPECT_TRUE(reaches(listed[0]["id"], "done"));
  EXPECT_TRUE(reaches(glasses_id, "done"));
}
