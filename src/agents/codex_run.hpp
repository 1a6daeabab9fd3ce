// Running one Codex task: the Codex CLI in its JSON mode as a child with an
// argument list (never through a shell), its output followed line by line
// and turned into reports, or a short scripted run when simulating.
//
// The run is a coroutine on the runner's loop: the child is awaited there
// and its output followed as it comes, so a run, however long the agent
// works, holds no thread. Everything it learns goes to the reporter; nothing
// is returned and nothing fails toward the caller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/child_process.hpp"
#include "runtime/clock.hpp"

namespace bv::agents {

struct CodexRequest {
  std::string prompt;  // exactly as received, untrimmed
  std::optional<std::string> cwd;
  std::optional<std::string> model;
};

enum class CodexRunStatus : std::uint8_t { running, done, failed };

struct CodexReport {
  CodexRunStatus status = CodexRunStatus::running;
  std::string progress_text;
  std::optional<std::string> log_line;
  bool operator==(const CodexReport&) const = default;
};

// Applies one report to the task; false when the task is no longer live.
using CodexReporter = std::function<bool(const CodexReport&)>;

// Waits `delay`; false when the cancel came first (or had already come). For
// tests that count the steps.
using CodexStepWait = std::function<bool(std::chrono::milliseconds delay)>;

inline constexpr std::size_t kCodexReadBuffer = 8192;
// A line past this is cut; the rest up to its line feed is read and dropped.
inline constexpr std::size_t kCodexMaxLineBytes = 1024 * 1024;

// "codex", "exec", "--json", "--skip-git-repo-check", ["--cd", cwd],
// ["--model", model], "--", prompt.
std::vector<std::string> codex_command_line(const CodexRequest& request, std::string_view program = "codex");

// The progress text for one line of Codex's standard output, by its "type".
std::string_view codex_progress_text(std::string_view stdout_line);

// Splits a byte stream into lines: a line ends at a line feed, which (with a
// carriage return just before it) is not part of it. A line that is not
// UTF-8 is passed on with its faults replaced, so the stream is read to its
// end either way.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kCodexMaxLineBytes) : max_(max_line) {}
  void feed(std::string_view bytes, const std::function<void(std::string)>& line);
  // The last line when the stream ended without a line feed.
  void finish(const std::function<void(std::string)>& line);

 private:
  std::size_t max_;
  std::string pending_;
  bool cut_ = false;
  void emit(const std::function<void(std::string)>& line);
};

struct CodexRunOptions {
  bool simulate = false;
  std::string program = "codex";
  // Waits between the scripted steps; none waits on `clock` unless the
  // cancel comes first.
  CodexStepWait step_wait;
  // The clock of the scripted steps; none is the system's.
  const Clock* clock = nullptr;
};

// The whole run, on `children`: the start report, then the child (or the
// scripted steps) until the end report; a cancel ends the child's whole
// process group and the run without a report, and so does the runner's stop.
// The child's exit is worded as every child's (exit_status_text).
boost::asio::awaitable<void> run_codex(ChildRunner& children, CodexRequest request, CodexReporter report,
                                       std::stop_token cancel, CodexRunOptions options = {});

// Waits `delay` on `clock` unless `cancel` fires first; false when it did
// (or had already).
boost::asio::awaitable<bool> wait_unless_cancelled(const Clock& clock, std::stop_token cancel,
                                                   std::chrono::milliseconds delay);

}  // namespace bv::agents
