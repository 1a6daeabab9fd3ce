// Child processes with an argument list (never a shell of our own), captured
// and capped output, a time-out and process groups.
//
// run_child blocks until the child is done: call it on the blocking pool,
// never on a network thread. Several calls may run at once from different
// threads.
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  // What a time-out or a stop request kills (SIGKILL; the child is reaped
  // before run_child returns).
  KillScope kill_scope = KillScope::Group;
  // How long the pipes are still read after the child itself has exited.
  std::chrono::milliseconds exit_grace{200};
  // A stop request ends the call as if the time-out had passed, with
  // End::Stopped.
  std::stop_token stop;
  // Called on the calling thread with every piece read from a captured
  // stream, as it arrives and whatever output_cap keeps, so a caller can
  // follow a long-running child as it goes.
  std::function<void(ChildStream, std::string_view)> on_output;
};

struct ChildResult {
  // HandedOver comes only from launch_handing_over: still running and left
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

// Runs the child to its end. The error value is for what kept the child from
// running or being watched: it could not be started (program not found, not
// executable, ...), a pipe could not be made or read, or waiting failed; the
// child is killed and reaped first in the last two cases.
Result<ChildResult> run_child(const ChildSpec& spec);

// Starts a launcher, a program that hands something over to the desktop and
// is expected to return (`xdg-open`, `gio launch`), so that nothing of ours
// holds what it starts: in a session of its own (a Ctrl+C in our terminal
// does not reach it), standard streams on /dev/null, no other descriptor of
// ours, default signal handling, our environment. It is never killed. A
// short-lived middle process starts it and is reaped before this returns, so
// the launcher's parent is then init (or the nearest subreaper), which reaps
// it whenever it ends.
//
// Waits at most `grace` for the launcher to exit and reports how it ended
// (End::Exited; `out` and `err` stay empty). One still running then, or when
// `stop` is requested, has handed over and is left to run
// (End::HandedOver). The error value is for what kept it from starting
// (program not found or not executable, no process to be had), worded as
// run_child words it. Blocking, for the grace at most once the program runs.
Result<ChildResult> launch_handing_over(const std::vector<std::string>& argv, std::chrono::milliseconds grace,
                                        std::stop_token stop = {});

// "exit status 3", "killed by signal 9", "killed by signal 6 (core dumped)".
std::string describe_exit(const ChildResult& result);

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
