/*
 * Runs the Codex task coroutine against a shell script posing as `codex` and compares the exact
 * sequence of reports it sends. FakeCodex has to exist before the run starts, because the script
 * is found through the PATH it sets. run() then drives the coroutine to its end on a ChildRunner's
 * loop while a Recorder collects each report; the reporter's return value and the stop token are
 * two separate ways to end a run early. The simulated runs start no program and go through the
 * step_wait hook instead. The command line, progress texts, line splitter and clock wait are also
 * tested directly.
 */
#include "agents/codex_run.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/process_alive.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using namespace bv::agents;
using test::alive;
namespace fs = std::filesystem;

namespace {

constexpr auto R = CodexRunStatus::running;
constexpr auto D = CodexRunStatus::done;
constexpr auto F = CodexRunStatus::failed;

// A private HOME and CODEX_HOME, and a fake `codex` first on PATH.
class FakeCodex {
 public:
  // `body` is the shell script after the `#!` line. The system directories stay on PATH behind
  // bin(), so scripts can still call sleep, head or touch. HOME is the "home" folder inside the
  // temp directory, so a script writing to "$HOME/../name" creates what file("name") returns.
  explicit FakeCodex(const std::string& body)
      : home_("HOME", (tmp_ / "home").c_str()),
        codex_home_("CODEX_HOME", (tmp_ / "codex-home").c_str()),
        path_("PATH", (bin().string() + ":/usr/bin:/bin").c_str()) {
    fs::create_directories(bin());
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "codex-home");
    test::write_file(bin() / "codex", "#!/bin/sh\n" + body);
    fs::permissions(bin() / "codex", fs::perms(0755));
  }
  fs::path bin() const { return tmp_ / "bin"; }
  fs::path file(const std::string& name) const { return tmp_ / name; }
  const fs::path& dir() const { return tmp_.path(); }

 private:
  // Declared before the environment members because their initialisers build paths from it; it is
  // also destroyed after them.
  test::TempDir tmp_;
  test::ScopedEnv home_, codex_home_, path_;
};

// Collects what a run reports. `live` is the answer given back to the run, and `on_report` lets a
// test react while the run is still going. The reporter captures `this`, so the Recorder must
// outlive the run.
struct Recorder {
  std::mutex mu;
  std::vector<CodexReport> reports;
  bool live = true;
  std::function<void(const CodexReport&)> on_report;
  CodexReporter reporter() {
    return [this](const CodexReport& r) {
      {
        std::lock_guard lock(mu);
        reports.push_back(r);
      }
      // Called after the lock is released: `mu` is not recursive, so a hook that locked it would
      // otherwise deadlock.
      if (on_report) on_report(r);
      return live;
    };
  }
};

// The run on a runner's loop, waited for here.
void run_sync(const CodexRequest& request, const CodexReporter& reporter, std::stop_token cancel,
              const CodexRunOptions& options = {}) {
  ChildRunner children;
  std::promise<void> done;
  auto body = run_codex(children, request, reporter, std::move(cancel), options);
  // The completion handler passes an exception from the coroutine into the promise, so get() below
  // rethrows it in the test's own thread instead of losing it on the loop.
  boost::asio::co_spawn(children.executor(), std::move(body), [&done](std::exception_ptr e) {
    if (e) done.set_exception(e);
    else done.set_value();
  });
  done.get_future().get();
}

// With `rec`, the caller's `live` and `on_report` take effect; otherwise a local recorder just
// collects. The reports are read without the lock because run_sync returns only after the
// coroutine has completed.
std::vector<CodexReport> run(const CodexRequest& request, std::stop_token cancel = {}, Recorder* rec = nullptr) {
  Recorder local;
  Recorder& r = rec ? *rec : local;
  run_sync(request, r.reporter(), cancel);
  return r.reports;
}

// The coroutine runs on a second thread so that `meanwhile` can be called here about every 10 ms
// until the wait ends. Without `meanwhile` nothing here can end the wait, so it must finish by
// itself or the join blocks for good.
bool wait_sync(const Clock& clock, std::stop_token cancel, std::chrono::milliseconds delay,
               const std::function<void()>& meanwhile = {}) {
  boost::asio::io_context io;
  std::future<bool> waited =
      boost::asio::co_spawn(io, wait_unless_cancelled(clock, std::move(cancel), delay), boost::asio::use_future);
  std::thread loop([&io] { io.run(); });
  while (meanwhile && waited.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) meanwhile();
  loop.join();
  return waited.get();
}

// Leaving out `log` means a report without a log line, which differs from an empty one when
// compared.
CodexReport rep(CodexRunStatus s, const char* text, std::optional<std::string> log = std::nullopt) {
  return {s, text, std::move(log)};
}

// Polls for up to 200 × 10 ms, about 2 s, since a killed process need not have disappeared by the
// time the run returns.
bool gone_soon(pid_t pid) {
  for (int k = 0; k < 200 && alive(pid); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !alive(pid);
}

std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  long p;
  while (in >> p) out.push_back(static_cast<pid_t>(p));
  return out;
}

// Blank lines are kept, a final line feed adds no extra entry, and a file that cannot be opened
// gives an empty list.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(CodexRun, CommandLine) {
  EXPECT_EQ(codex_command_line({"fix it", std::nullopt, std::nullopt}),
            (std::vector<std::string>{"codex", "exec", "--json", "--skip-git-repo-check", "--", "fix it"}));
  // The prompt follows `--`, so one that looks like an option, here "-rf", remains a plain
  // argument.
  EXPECT_EQ(codex_command_line({"-rf", std::string("/w"), std::string("o3")}),
            (std::vector<std::string>{"codex", "exec", "--json", "--skip-git-repo-check", "--cd", "/w", "--model", "o3",
                                      "--", "-rf"}));
}

TEST(CodexRun, ProgressTextByEventType) {
  // The last four rows share the fallback text: an unknown type, a type that is not a string, JSON
  // that is not an object, and text that is not JSON.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"thread.started","thread_id":"t"})", "已创建 Codex 会话"},
      {R"({"type":"turn.started"})", "正在分析请求"},
      {R"({"type":"item.started"})", "正在执行步骤"},
      {R"({"type":"item.completed"})", "已完成执行步骤"},
      {R"({"type":"turn.completed"})", "已收到执行结果"},
      {R"({"type":"turn.failed"})", "Codex 返回错误"},
      {R"({"type":"error"})", "Codex 返回错误"},
      {R"({"type":"other"})", "正在接收 Codex 输出"},
      {R"({"type":5})", "正在接收 Codex 输出"},
      {R"(["type"])", "正在接收 Codex 输出"},
      {"plain text", "正在接收 Codex 输出"},
  };
  for (const auto& [line, text] : cases) EXPECT_EQ(codex_progress_text(line), text) << line;
  // The Codex run words its exit as every child's end is worded.
  auto ended = [](int code, int signal, bool core) {
    // A nonzero signal decides the wording; the -1 exit code that goes with it never shows.
    ChildResult r;
    r.exit_code = code;
    r.signal = signal;
    r.core_dumped = core;
    return exit_status_text(r);
  };
  EXPECT_EQ(ended(1, 0, false), "exit status: 1");
  EXPECT_EQ(ended(-1, 9, false), "signal: 9 (SIGKILL)");
  EXPECT_EQ(ended(-1, 6, true), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(CodexRun, LineSplitter) {
  // The limit of 8 counts incoming bytes: "0123456789abc" is cut to "01234567" and the rest
  // dropped up to the line feed. The "\xff\xfe ok" line is 5 bytes coming in and passes whole,
  // although its two replacement characters make it 9 bytes going out.
  LineSplitter s(8);
  std::vector<std::string> got;
  auto keep = [&](std::string l) { got.push_back(std::move(l)); };
  // "abc" is split over two feeds and ends in CR LF, so the partial line must be carried over and
  // the CR removed. "last" has no line feed and comes out only through finish().
  s.feed("ab", keep);
  s.feed("c\r\nde\n\n0123456789abc", keep);
  s.feed("\n\xff\xfe ok\nlast", keep);
  s.finish(keep);
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "de", "", "01234567", "\xEF\xBF\xBD\xEF\xBF\xBD ok", "last"}));
}

TEST(CodexRun, ReportsFollowTheEventLines) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<CodexReport> reports;
  };
  const std::string l1 = R"({"type":"thread.started","thread_id":"abc"})", l2 = R"({"type":"turn.started"})",
                    l3 = R"({"type":"item.completed","item":{"type":"agent_message","text":"好"}})",
                    l4 = R"({"type":"turn.completed","usage":{}})";
  // Each list opens with the start report, sent before any output, and closes with the result;
  // only a failed result carries a log line, naming the exit status or signal. In the first script
  // printf repeats its format for each argument, giving four lines. In the last, `$$` is the
  // script's own process, so the signal hits the program being run.
  const Case cases[] = {
      {"four events, exit 0",
       "printf '%s\\n' '" + l1 + "' '" + l2 + "' '" + l3 + "' '" + l4 + "'\n",
       {rep(R, "已启动 Codex 任务"), rep(R, "已创建 Codex 会话", l1), rep(R, "正在分析请求", l2),
        rep(R, "已完成执行步骤", l3), rep(R, "已收到执行结果", l4), rep(D, "Codex 任务已完成")}},
      {"not JSON",
       "echo 'hello there'\n",
       {rep(R, "已启动 Codex 任务"), rep(R, "正在接收 Codex 输出", "hello there"), rep(D, "Codex 任务已完成")}},
      {"turn.failed then exit 1",
       "echo '{\"type\":\"turn.failed\"}'\nexit 1\n",
       {rep(R, "已启动 Codex 任务"), rep(R, "Codex 返回错误", R"({"type":"turn.failed"})"),
        rep(F, "Codex 运行失败", "exit status: 1")}},
      {"standard error only",
       "echo 'warning: slow' >&2\n",
       {rep(R, "已启动 Codex 任务"), rep(R, "收到 Codex 诊断信息", "warning: slow"), rep(D, "Codex 任务已完成")}},
      {"last line without a line feed",
       "printf 'tail'\n",
       {rep(R, "已启动 Codex 任务"), rep(R, "正在接收 Codex 输出", "tail"), rep(D, "Codex 任务已完成")}},
      {"a line that is not UTF-8 does not close the stream",
       "printf 'bad \\377\\n{\"type\":\"turn.started\"}\\n'\n",
       {rep(R, "已启动 Codex 任务"), rep(R, "正在接收 Codex 输出", "bad \xEF\xBF\xBD"),
        rep(R, "正在分析请求", R"({"type":"turn.started"})"), rep(D, "Codex 任务已完成")}},
      {"ended by a signal",
       "kill -9 $$\n",
       {rep(R, "已启动 Codex 任务"), rep(F, "Codex 运行失败", "signal: 9 (SIGKILL)")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCodex fake(c.body);
    EXPECT_EQ(run({"do it", std::nullopt, std::nullopt}), c.reports);
  }
}

TEST(CodexRun, ArgumentsReachTheProgramUntouched) {
  // Writes one argument per line. If a shell ever expanded the prompt, its `$(touch ...)` would
  // leave the "pwned" file checked for below.
  FakeCodex fake("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$HOME/../args\"\n");
  const std::string prompt = "--help $(touch \"$HOME/../pwned\") `id` ; echo 'x'";
  run({prompt, std::string("/some dir"), std::string("gpt-5")});
  EXPECT_EQ(lines_of(fake.file("args")), (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "--cd",
                                                                   "/some dir", "--model", "gpt-5", "--", prompt}));
  EXPECT_FALSE(fs::exists(fake.file("pwned")));
}

TEST(CodexRun, NoCodexOnThePath) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path().c_str());
  const auto reports = run({"x", std::nullopt, std::nullopt});
  // Fatal on a mismatch, because the lines below index the second report.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].status, F);
  EXPECT_EQ(reports[1].progress_text, "无法启动 Codex");
  ASSERT_TRUE(reports[1].log_line);
  EXPECT_FALSE(reports[1].log_line->empty());
}

// A NUL byte cannot travel in an argument: the run fails to start rather
// than handing Codex part of the text.
TEST(CodexRun, NulByteInTheRequestIsAStartFailure) {
  FakeCodex fake("touch \"$HOME/../ran\"\n");
  using namespace std::string_literals;
  // The `s` suffix keeps the full length of each string; a plain literal would end at the NUL and
  // the case would test nothing. The prompt, the directory and the model are each covered once.
  const CodexRequest cases[] = {
      {"fix\0 the rest"s, std::nullopt, std::nullopt},
      {"fix", "/w\0ork"s, std::nullopt},
      {"fix", std::nullopt, "o3\0-mini"s},
  };
  for (const CodexRequest& c : cases) {
    const auto reports = run(c);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], rep(R, "已启动 Codex 任务"));
    EXPECT_EQ(reports[1].status, F);
    EXPECT_EQ(reports[1].progress_text, "无法启动 Codex");
    EXPECT_EQ(reports[1].log_line, std::optional<std::string>("无法启动 codex：参数含有 NUL 字节"));
  }
  EXPECT_FALSE(fs::exists(fake.file("ran")));
}

TEST(CodexRun, CancelledBeforeTheStartRunsNothing) {
  FakeCodex fake("touch \"$HOME/../ran\"\n");
  Recorder rec;
  // The cancel comes through the reporter's answer, not the stop token: the start report is still
  // delivered, and its false return keeps the program from being started.
  rec.live = false;
  run({"x", std::nullopt, std::nullopt}, {}, &rec);
  EXPECT_EQ(rec.reports.size(), 1u);
  EXPECT_FALSE(fs::exists(fake.file("ran")));
}

// The fake starts a child and a grandchild that would outlive it, says one
// line, then hangs; the cancel comes with that line's report.
TEST(CodexRun, CancelEndsTheWholeProcessTree) {
  // The loop holds back the event line until all three pids are written, so the cancel cannot
  // arrive before the tree is complete. The final exec turns the script itself into a sleep that
  // would not end by itself in time.
  FakeCodex fake(
      "sleep 300 & echo $! >> \"$HOME/../pids\"\n"
      "sh -c 'sleep 300 & echo $! >> \"$HOME/../pids\"; wait' & echo $! >> \"$HOME/../pids\"\n"
      "while [ $(wc -l < \"$HOME/../pids\") -lt 3 ]; do :; done\n"
      "echo '{\"type\":\"turn.started\"}'\n"
      "exec sleep 300\n");
  std::stop_source cancel;
  Recorder rec;
  rec.on_report = [&](const CodexReport& r) {
    // The start report has no log line, so this fires on the event line and not before the program
    // runs.
    if (r.log_line) cancel.request_stop();
  };
  run({"x", std::nullopt, std::nullopt}, cancel.get_token(), &rec);
  // Two reports only: a cancelled run sends no closing done or failed report.
  ASSERT_EQ(rec.reports.size(), 2u);
  EXPECT_EQ(rec.reports[1].progress_text, "正在分析请求");
  const auto pids = pids_in(fake.file("pids"));
  ASSERT_EQ(pids.size(), 3u);
  for (pid_t p : pids) EXPECT_TRUE(gone_soon(p)) << p;
}

TEST(CodexRun, FloodIsReadAsItComesAndLinesAreCut) {
  // Standard output gets one line of 3,000,000 bytes, 3000 short lines and an event; standard
  // error gets 200,000 bytes with no line feed, which must still count as a single diagnostic.
  FakeCodex fake(
      "head -c 3000000 /dev/zero | tr '\\0' 'a'\n"
      "echo\n"
      "i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done\n"
      "head -c 200000 /dev/zero | tr '\\0' 'e' >&2\n"
      "echo '{\"type\":\"turn.completed\"}'\n");
  Recorder rec;
  std::size_t longest = 0, count = 0, diagnostics = 0;
  rec.on_report = [&](const CodexReport& r) {
    if (r.log_line) longest = std::max(longest, r.log_line->size());
    ++count;
    if (r.progress_text == "收到 Codex 诊断信息") ++diagnostics;
  };
  run({"x", std::nullopt, std::nullopt}, {}, &rec);
  EXPECT_EQ(longest, kCodexMaxLineBytes);
  // Start report, long line, short lines, diagnostic, turn.completed and the final result: 3005 in
  // all.
  EXPECT_EQ(count, 1u + 1u + 3000u + 1u + 1u + 1u);
  EXPECT_EQ(diagnostics, 1u);
  EXPECT_EQ(rec.reports.back(), rep(D, "Codex 任务已完成"));
  // Searched for anywhere in the list, since the two output streams are separate pipes and their
  // reports may interleave differently from run to run.
  const bool completed_seen = std::any_of(rec.reports.begin(), rec.reports.end(), [](const CodexReport& r) {
    return r.log_line == std::optional<std::string>(R"({"type":"turn.completed"})");
  });
  EXPECT_TRUE(completed_seen);
}

// A child left behind that still holds the output pipes does not keep the
// task running once Codex itself has exited.
TEST(CodexRun, ExitIsReportedWhileALeftoverHoldsThePipes) {
  // The background sleep inherits both output pipes, so waiting for end of file would hold the run
  // for 300 s.
  FakeCodex fake("sleep 300 & echo $! > \"$HOME/../pids\"\necho done\n");
  const auto reports = run({"x", std::nullopt, std::nullopt});
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), rep(D, "Codex 任务已完成"));
  for (pid_t p : pids_in(fake.file("pids"))) ::kill(p, SIGKILL);
}

TEST(CodexRun, SimulatedRun) {
  // Compared exactly, including the space that ends the fourth report's log line.
  const std::vector<CodexReport> all = {
      rep(R, "已启动 Codex 任务"),
      rep(R, "正在读取工作区上下文", R"({"type":"thread.started","thread_id":"mock"})"),
      rep(R, "正在分析请求", R"({"type":"turn.started"})"),
      rep(R, "已整理处理结果",
          R"({"type":"item.completed","item":{"type":"agent_message","text":"已完成模拟分析。"}} )"),
      rep(D, "Codex 任务已完成", R"({"type":"turn.completed"})"),
  };
  // `cancel_at` is the index of the wait that answers false. 99 is never reached, so all five
  // reports arrive; 2 lets two waits pass and leaves three reports; 0 leaves just the first.
  for (std::size_t cancel_at : {std::size_t(99), std::size_t(2), std::size_t(0)}) {
    SCOPED_TRACE(cancel_at);
    Recorder rec;
    std::size_t waits = 0;
    CodexRunOptions options;
    options.simulate = true;
    // No such program exists, so an attempt to start it would show up as a failed report.
    options.program = "/nonexistent/codex";
    options.step_wait = [&](std::chrono::milliseconds delay) {
      EXPECT_EQ(delay, std::chrono::milliseconds(50));
      return waits++ != cancel_at;
    };
    run_sync({"x", std::nullopt, std::nullopt}, rec.reporter(), {}, options);
    const std::size_t expected = std::min(all.size(), cancel_at + 1);
    EXPECT_EQ(rec.reports, std::vector<CodexReport>(all.begin(), all.begin() + static_cast<long>(expected)));
  }
}

TEST(CodexRun, SimulatedRunStopsWhenTheTaskIsNoLongerLive) {
  Recorder rec;
  std::size_t n = 0;
  CodexRunOptions options;
  options.simulate = true;
  options.step_wait = [](std::chrono::milliseconds) { return true; };
  run_sync(
      {"x", std::nullopt, std::nullopt},
      [&](const CodexReport& r) {
        rec.reports.push_back(r);
        // False on the third report, which must be the last even though every wait succeeds.
        return ++n < 3;
      },
      {}, options);
  EXPECT_EQ(rec.reports.size(), 3u);
}

// The scripted steps wait on the injected clock: they end when it gets
// there, or at the cancel, and never by the real clock's passing.
TEST(CodexRun, WaitUnlessCancelled) {
  ManualClock clock(1000);
  std::stop_source s;
  EXPECT_TRUE(wait_sync(clock, s.get_token(), std::chrono::milliseconds(0)));
  // Each poll advances the clock again, so an advance made before the wait has read its starting
  // time does no harm.
  EXPECT_TRUE(wait_sync(clock, s.get_token(), std::chrono::milliseconds(50), [&] { clock.advance(50); }));
  bool cancelled = false;
  EXPECT_FALSE(wait_sync(clock, s.get_token(), std::chrono::milliseconds(100000), [&] {
    // The clock stands still here, so only the stop request can end the wait; exchange makes it
    // once, however many polls follow.
    if (!std::exchange(cancelled, true)) s.request_stop();
  }));
  // The token is already stopped, so the wait has to return at once with nobody advancing the
  // clock.
  EXPECT_FALSE(wait_sync(clock, s.get_token(), std::chrono::milliseconds(100000)));
}
