// Child processes with an argument list (never a shell of our own), captured
// and capped output, a time-out and process groups, awaited on an event loop.
//
// A ChildRunner owns the children it starts and waits for them on a loop of
// its own: a child's end is seen through a pidfd (or, where pidfd_open is not
// to be had, by a waitpid(WNOHANG) on a timer of that loop), its pipes are
// Asio descriptors and its deadline a timer, so no thread is held while a
// child runs, however many run. Nothing else here reaps: no SIGCHLD handler,
// no waitpid(-1). stop() ends every child by its scope and refuses new
// starts, which is the program's stop for all of its children.
//
// Every child starts in a process group of its own (its pid is the group id),
// so that a time-out or a stop can end everything it started
// (KillScope::Group), or only the child itself (KillScope::Child) where that
// is what the caller wants.
//
// A child that exits while something it started in the background still
// holds its output pipes (`nohup x &`, a launcher whose program lives on) is
// not waited for: once the child has exited, its pipes are read for at most
// `exit_grace` more, then closed, and the child's own exit is reported.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace bv {

enum class ChildOutput : std::uint8_t {
  Capture,  // a pipe, read while the child runs
  Discard,  // /dev/null
};

enum class ChildStream : std::uint8_t { Out, Err };

enum class KillScope : std::uint8_t {
  Group,  // kill(-pgid): the child and everything it started that stayed in its group
  Child,  // the child alone
};

struct ChildSpec {
  // argv[0] is the program; a name without "/" is looked up on PATH.
  std::vector<std::string> argv;
  // Written to the child's standard input, which is then closed; none gives
  // /dev/null. A child that stops reading early is no error.
  std::optional<std::string> stdin_data;
  // The child's whole environment as "NAME=value"; none inherits ours.
  std::optional<std::vector<std::string>> env;
  // None keeps our working directory.
  std::optional<std::filesystem::path> cwd;
  ChildOutput stdout_mode = ChildOutput::Capture;
  ChildOutput stderr_mode = ChildOutput::Capture;
  // Bytes kept per captured stream; later bytes are read and dropped, so a
  // chatty child never blocks on a full pipe.
  std::size_t output_cap = 64 * 1024;
  // Measured on the monotonic clock from just before the start; none waits
  // as long as the child runs.
  std::optional<std::chrono::milliseconds> timeout;
  // What a time-out or a stop kills (SIGKILL; the child is reaped before its
  // run ends).
  KillScope kill_scope = KillScope::Group;
  // How long the pipes are still read after the child itself has exited.
  std::chrono::milliseconds exit_grace{200};
  // A stop request of this one run ends it as the runner's stop does.
  std::stop_token stop;
  // Called on the runner's loop with every piece read from a captured
  // stream, as it arrives and whatever output_cap keeps, so a caller can
  // follow a long-running child as it goes. It must not block.
  std::function<void(ChildStream, std::string_view)> on_output;
};

struct ChildResult {
  // HandedOver comes only from ChildRunner::hand_over: still running and left
  // to run.
  enum class End : std::uint8_t { Exited, TimedOut, Stopped, HandedOver };
  End end = End::Exited;
  // How the child ended: a normal exit with exit_code, or a signal (then
  // exit_code is -1). After a time-out or a stop this is the kill.
  int exit_code = -1;
  int signal = 0;
  bool core_dumped = false;
  std::string out;  // at most output_cap bytes, raw
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;

  bool success() const { return end == End::Exited && signal == 0 && exit_code == 0; }
};

// Why a run did not end in an exit with status 0.
enum class ChildFailure : std::uint8_t {
  CouldNotStart,  // not started: no program, not executable, no pipe, no process
  TimedOut,       // killed at its deadline
  Stopped,        // killed by a stop, or not started because of one (`started` false)
  Exited,         // ended on its own, with another status or by a signal
};

struct ChildError {
  ChildFailure kind = ChildFailure::CouldNotStart;
  // CouldNotStart: "无法启动 prog：why" and the like; Stopped before the
  // start: kStoppingText; otherwise the exit text of `result`.
  std::string message;
  bool started = false;
  // How a started child ended and what it wrote.
  ChildResult result;
};

using ChildRun = Result<ChildResult, ChildError>;

// What a run refused by a stop says.
inline constexpr const char* kStoppingText = "程序正在退出";

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core
// dumped)": how every outcome of a child is worded toward users.
std::string exit_status_text(const ChildResult& result);

class ChildRunner {
 public:
  struct Options {
    // Off: the children's ends are looked for every 20 ms instead, as where
    // pidfd_open fails.
    bool use_pidfd = true;
  };
  ChildRunner() : ChildRunner(Options{}) {}
  explicit ChildRunner(Options options);
  // stop(), then waits for the runs under way to end and joins the loop.
  // Never destroyed on its own loop.
  ~ChildRunner();
  ChildRunner(const ChildRunner&) = delete;
  ChildRunner& operator=(const ChildRunner&) = delete;

  // Runs the child to its end; awaited from any executor, the caller resumes
  // on its own. Ok only for an exit with status 0.
  boost::asio::awaitable<ChildRun> run(ChildSpec spec);

  // Starts a launcher, a program that hands something over to the desktop
  // and is expected to return (`xdg-open`, `gio launch`), so that nothing of
  // ours holds what it starts: in a session of its own (a Ctrl+C in our
  // terminal does not reach it), standard streams on /dev/null, no other
  // descriptor of ours, default signal handling, our environment. It is
  // never killed, not by a stop either. A short-lived middle process starts
  // it and is reaped before the run ends, so the launcher's parent is then
  // init (or the nearest subreaper), which reaps it whenever it ends.
  //
  // Waits at most `grace` for the launcher to exit (End::Exited; `out` and
  // `err` stay empty); one still running then, or at a stop, has handed over
  // and is left to run (End::HandedOver, a success). An exit with another
  // status is ChildFailure::Exited.
  // `stop` ends the grace early (at once when already requested), as the
  // runner's stop does; unlike that, it refuses no start.
  boost::asio::awaitable<ChildRun> hand_over(std::vector<std::string> argv, std::chrono::milliseconds grace,
                                             std::stop_token stop = {});

  // The same, for a caller that has no loop to await on: it blocks until the
  // run ends. Never called on the runner's loop.
  ChildRun run_blocking(ChildSpec spec);
  ChildRun hand_over_blocking(std::vector<std::string> argv, std::chrono::milliseconds grace,
                              std::stop_token stop = {});

  // The runner's loop, where work that follows a child as it goes (a Codex
  // run) may live; it runs as long as the runner.
  boost::asio::any_io_executor executor() const;

  // Kills every child by its scope (launchers end their grace, handed over),
  // and from now on refuses every start. Thread-safe; later calls do nothing
  // more.
  void stop();
  bool stopped() const;
  // Children started and not yet reaped.
  std::size_t live_children() const;

  struct Loop;

 private:
  struct Live {
    pid_t pid = 0;
    KillScope scope = KillScope::Group;
    int control_fd = -1;  // a launcher's middle process: written to end its grace
    bool killed = false;  // by a stop
  };
  struct Reaped {
    int status = 0;
    bool killed = false;
  };
  boost::asio::awaitable<std::optional<ChildRun>> run_here(ChildSpec spec);
  boost::asio::awaitable<std::optional<ChildRun>> hand_over_here(std::vector<std::string> argv,
                                                                 std::chrono::milliseconds grace, std::stop_token stop);
  // Waits on the loop until the child has ended, then reaps it.
  boost::asio::awaitable<Reaped> await_exit(std::uint64_t id, pid_t pid);
  // Records a started child; 0 when the runner has stopped (`start` is then
  // not called). `start` returns the pid, or -1 with `errno`-like failure
  // kept by the caller.
  std::uint64_t start_child(const std::function<pid_t()>& start, KillScope scope, int control_fd);
  // Kills the child by its scope as a stop does, unless it is already reaped.
  void stop_one(std::uint64_t id);
  void kill_one(std::uint64_t id);
  // With mu_ held: SIGKILL to the child or its group.
  static void kill_by_scope(const Live& child);
  // With mu_ held: what a stop does to one child, once.
  static void end_child(Live& child);
  bool try_reap(std::uint64_t id, Reaped& out);

  Options options_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Live> live_;
  std::unique_ptr<Loop> loop_;
};

// The runner of the whole program, for the code that has none handed to it
// (the apps' helper tools, the shell's URL opener). Never destroyed.
ChildRunner& shared_child_runner();

// "SIGKILL" for 9; "SIG" followed by the number for a signal without a name.
std::string signal_name(int signal);

// The first executable regular file called `name` in the directories of
// PATH, or none. A name with "/" is returned as it is when executable.
std::optional<std::filesystem::path> find_program(std::string_view name);

// The desktop's URL opener for `url`, one argv element: `xdg-open`, else
// `gio open` where only that is on PATH, else `xdg-open` (which then fails
// to start as not found).
std::vector<std::string> url_opener_command(const std::string& url);

}  // namespace bv
