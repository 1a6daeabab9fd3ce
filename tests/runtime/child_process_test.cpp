/*
 * Runs real shell commands and checks how their end, output and limits come back in a ChildResult.
 * Most tests build a ChildSpec, pass it to run_child and read the result, where a child that ran
 * and failed is still a result and only a failed start is an error. Commands that leave a process
 * behind print or write its pid, which the test then uses to see whether it lives. Time limits are
 * checked from both sides where an early return would be as wrong as a late one.
 */
#include "runtime/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/child_runs.hpp"
#include "support/orphans.hpp"
#include "support/process_alive.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using test::alive;
using test::describe_exit;
using test::launch_handing_over;
using test::run_child;
using namespace std::chrono_literals;

namespace {

ChildSpec shell(const std::string& line) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", line};
  return spec;
}

// A killed process may take a moment to disappear, so this looks up to 100 times, 10 ms apart, for
// about one second in all, and then reports the last look.
bool gone_soon(pid_t pid) {
  for (int k = 0; k < 100 && alive(pid); ++k) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

// stol stops at the first character that is not a digit, so the newline from echo does no harm;
// empty output makes it throw.
pid_t first_pid(const std::string& text) { return static_cast<pid_t>(std::stol(text)); }

}  // namespace

TEST(ChildProcess, OutputAndExitStatus) {
  struct Case {
    const char* line;
    int code;
    int signal;
    const char* out;
    const char* err;
    const char* described;
  };
  // A child ended by a signal has exit code -1 and the signal's number; one that exited has signal
  // 0. So "kill -9 $$", where the shell kills itself, gives -1 and 9, and success needs both
  // fields to be zero.
  const Case cases[] = {
      {"printf out; printf err >&2", 0, 0, "out", "err", "exit status 0"},
      {"printf 'a\\nb'; exit 3", 3, 0, "a\nb", "", "exit status 3"},
      {"kill -9 $$", -1, 9, "", "", "killed by signal 9"},
      {"", 0, 0, "", "", "exit status 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<ChildResult> r = run_child(shell(c.line));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->end, ChildResult::End::Exited);
    EXPECT_EQ(r->exit_code, c.code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(describe_exit(*r), c.described);
    EXPECT_EQ(r->success(), c.code == 0 && c.signal == 0);
  }
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(signal_name(SIGABRT), "SIGABRT");
}

TEST(ChildProcess, InputEnvironmentDirectoryAndCaps) {
  // More input and output than a pipe holds: both are moved while the child
  // runs, and only the cap is kept.
  ChildSpec cat;
  cat.argv = {"cat"};
  // 1 << 20 is 1048576 bytes. If all input were written before any output was read, cat would
  // block on its full output pipe and both sides would wait for each other.
  cat.stdin_data = std::string(1 << 20, 'x');
  cat.output_cap = 1000;
  Result<ChildResult> copied = run_child(cat);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_TRUE(copied->success());
  EXPECT_EQ(copied->out, std::string(1000, 'x'));
  EXPECT_TRUE(copied->out_truncated);
  EXPECT_FALSE(copied->err_truncated);

  // A child that never reads its input is no failure, and no SIGPIPE reaches us.
  ChildSpec deaf = shell("exit 0");
  deaf.stdin_data = std::string(1 << 20, 'y');
  Result<ChildResult> ignored = run_child(deaf);
  ASSERT_TRUE(ignored) << ignored.error().message;
  EXPECT_TRUE(ignored->success());

  test::TempDir dir;
  ChildSpec env = shell("printf '%s|%s|' \"$ONLY\" \"$HOME\"; pwd");
  // The list replaces the inherited environment instead of adding to it, so HOME expands to
  // nothing and the output begins with "1||".
  env.env = std::vector<std::string>{"ONLY=1"};
  env.cwd = dir.path();
  env.stderr_mode = ChildOutput::Discard;
  Result<ChildResult> seen = run_child(env);
  ASSERT_TRUE(seen) << seen.error().message;
  // The path is made canonical because pwd, with no PWD inherited, reports the directory with
  // symbolic links resolved.
  EXPECT_EQ(seen->out, "1||" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ChildProcess, TimeOutKillsTheGroupOrOnlyTheChild) {
  for (KillScope scope : {KillScope::Group, KillScope::Child}) {
    SCOPED_TRACE(scope == KillScope::Group ? "group" : "child");
    // The shell waits for a grandchild that would outlive the deadline.
    ChildSpec spec = shell("sleep 30 & echo $!; wait");
    spec.timeout = 300ms;
    spec.kill_scope = scope;
    // The lower bound shows that the deadline was waited for. The upper one shows that the call
    // does not stay for the 30 second sleep, which holds the output pipe open even when only the
    // shell is killed.
    const auto started = std::chrono::steady_clock::now();
    Result<ChildResult> r = run_child(spec);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->end, ChildResult::End::TimedOut);
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    const pid_t grandchild = first_pid(r->out);
    if (scope == KillScope::Group) {
      EXPECT_TRUE(gone_soon(grandchild));
    } else {
      // With the child scope the sleep survives, so the test has to kill it itself.
      EXPECT_TRUE(alive(grandchild));
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST(ChildProcess, BackgroundedCommandHoldingThePipesIsNoTimeOut) {
  ChildSpec spec = shell("sleep 30 & echo $!");
  spec.timeout = 500ms;
  // The shell exits at once while the sleep keeps the pipes open, so the call should end about 100
  // ms later. The 450 ms limit below lies under the 500 ms timeout, which shows that the grace
  // ended the wait and not the deadline.
  spec.exit_grace = 100ms;
  const auto started = std::chrono::steady_clock::now();
  Result<ChildResult> r = run_child(spec);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->end, ChildResult::End::Exited);
  EXPECT_TRUE(r->success());
  EXPECT_LT(took, 450ms);
  const pid_t background = first_pid(r->out);
  // It was started on purpose and is left running.
  EXPECT_TRUE(alive(background));
  ::kill(background, SIGKILL);
}

TEST(ChildProcess, StopRequestEndsTheCall) {
  std::stop_source source;
  ChildSpec spec = shell("sleep 30");
  spec.stop = source.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  Result<ChildResult> r = run_child(spec);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  stopper.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->end, ChildResult::End::Stopped);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A NUL byte would cut the text at exec: the child is not started at all.
TEST(ChildProcess, NulBytesAreRefusedBeforeTheStart) {
  using namespace std::string_literals;
  test::TempDir dir;
  const auto marker = dir / "ran";
  struct Case {
    const char* name;
    ChildSpec spec;
    std::string message;
  };
  // Each text would still be usable if cut at its NUL: the command would be a complete touch, the
  // variable X=a, and the directory the existing temporary one. A start with cut text would
  // therefore create the marker, which is checked after the loop. The s suffix keeps the bytes
  // behind the NUL in the string.
  std::vector<Case> cases;
  cases.push_back(
      {"argument", shell("touch '" + marker.string() + "'\0; rm -rf x"s), "无法启动 /bin/sh：参数含有 NUL 字节"});
  cases.push_back({"environment", shell("touch '" + marker.string() + "'"), "无法启动 /bin/sh：环境变量含有 NUL 字节"});
  cases.back().spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "X=a\0b"s};
  cases.push_back({"directory", shell("touch '" + marker.string() + "'"), "无法启动 /bin/sh：工作目录含有 NUL 字节"});
  cases.back().spec.cwd = std::filesystem::path(dir.path().string() + "\0/x"s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ChildResult> r = run_child(c.spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ChildProcess, StartFailuresAndProgramLookup) {
  ChildSpec missing;
  missing.argv = {"/nonexistent/program"};
  Result<ChildResult> r = run_child(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "无法启动 /nonexistent/program：No such file or directory");
  // An empty argv names no program and is an error too.
  EXPECT_FALSE(run_child(ChildSpec{}));

  test::TempDir dir;
  const auto tool = dir / "brimvale-test-tool";
  test::write_file(tool, "#!/bin/sh\necho found \"$@\"\n");
  // Lies in a directory on the PATH but gets no execute permission, so the lookup has to pass over
  // it.
  test::write_file(dir / "not-executable", "");
  ::chmod(tool.c_str(), 0755);
  test::ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
  EXPECT_EQ(find_program("brimvale-test-tool"), tool);
  EXPECT_EQ(find_program("not-executable"), std::nullopt);
  EXPECT_EQ(find_program("no-such-tool-anywhere"), std::nullopt);
  EXPECT_EQ(find_program("/bin/sh"), std::filesystem::path("/bin/sh"));

  ChildSpec on_path;
  on_path.argv = {"brimvale-test-tool", "a b"};
  Result<ChildResult> found = run_child(on_path);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->out, "found a b\n");
  on_path.argv = {"no-such-tool-anywhere"};
  EXPECT_EQ(run_child(on_path).error().message, "无法启动 no-such-tool-anywhere：No such file or directory");
}

// A launcher is reported as it ended when it ends within the grace; one still
// running then, or at a stop, is left to run in a session of its own, with
// nothing of ours: no pipe, no descriptor, no signal mask.
TEST(ChildProcess, LaunchersHandOverAfterTheGraceOrAtAStop) {
  test::OrphanReaper reaper;
  test::TempDir dir;
  const int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as a listener may be
  const std::string pid_file = (dir / "pid").string();
  // The shell records its pid first, then exits with 9 if the parent's descriptor number is open
  // in it. exec keeps the pid, so the number in the file becomes that of the sleep.
  const std::string stays =
      "echo $$ > '" + pid_file + "'; [ -e /proc/self/fd/" + std::to_string(leaked) + " ] && exit 9; exec /bin/sleep 30";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::chrono::milliseconds grace;
    bool stop_early;
    ChildResult::End end;
    int code;
    int signal;
    std::chrono::milliseconds within;
  };
  // The stopped case has a grace of 10 s but must return within 1.5 s, so only the stop can have
  // ended its wait. A launcher handed over has no end to report: its code stays -1 and its signal
  // 0.
  const Case cases[] = {
      {"exits 0", {"/bin/sh", "-c", "exit 0"}, 2000ms, false, ChildResult::End::Exited, 0, 0, 1500ms},
      {"fails", {"sh", "-c", "echo no >&2; exit 3"}, 2000ms, false, ChildResult::End::Exited, 3, 0, 1500ms},
      {"killed", {"sh", "-c", "kill -9 $$"}, 2000ms, false, ChildResult::End::Exited, -1, 9, 1500ms},
      {"stays", {"/bin/sh", "-c", stays}, 300ms, false, ChildResult::End::HandedOver, -1, 0, 1500ms},
      {"stays, stopped", {"/bin/sh", "-c", stays}, 10000ms, true, ChildResult::End::HandedOver, -1, 0, 1500ms},
      {"stays, no grace", {"/bin/sh", "-c", stays}, 0ms, false, ChildResult::End::HandedOver, -1, 0, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Otherwise the loop further down could read the pid left by the case before.
    std::filesystem::remove(pid_file);
    std::stop_source stop;
    if (c.stop_early) stop.request_stop();
    const auto started = std::chrono::steady_clock::now();
    Result<ChildResult> r = launch_handing_over(c.argv, c.grace, stop.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.within);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->end, c.end);
    EXPECT_TRUE(r->out.empty() && r->err.empty());
    if (c.end == ChildResult::End::Exited) {
      EXPECT_EQ(r->exit_code, c.code);
      EXPECT_EQ(r->signal, c.signal);
      continue;
    }
    // Only a case that waits out its grace has a least duration; a stop or a zero grace returns
    // early.
    if (c.grace > 0ms && !c.stop_early) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, c.grace);
    }
    pid_t pid = 0;
    // The call can return before the launcher has written its pid, above all with no grace, so the
    // file is read again for up to about 3 s.
    for (int k = 0; k < 300 && pid == 0; ++k) {
      std::ifstream f(pid_file);
      if (!(f >> pid)) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(pid, 0);
    reaper.end_session_of(pid);
    // The pid is written before the descriptor check, so the script gets time to reach its exit
    // before it is looked at.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(alive(pid));  // exit 9 had it seen our descriptor
    // A different session id shows that the launcher was detached from the test's own session.
    EXPECT_NE(::getsid(pid), ::getsid(0));
  }
  ::close(leaked);

  Result<ChildResult> missing = launch_handing_over({"no-such-launcher-here", "x"}, 100ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "无法启动 no-such-launcher-here：No such file or directory");
  const auto plain = dir / "plain";
  // The file exists but has no execute bit, so the start fails with a permission error and not
  // with a missing file.
  test::write_file(plain, "not a program");
  ::chmod(plain.c_str(), 0644);
  Result<ChildResult> denied = launch_handing_over(std::vector<std::string>{plain.string()}, 100ms);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "无法启动 " + plain.string() + "：Permission denied");
}
