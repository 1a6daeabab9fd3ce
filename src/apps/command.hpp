// External tools of the icon pipeline, run with a hard time limit.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace bv::apps {

struct CommandOutput {
  int exit_code = -1;  // -1 when the child ended by a signal
  bool exited_normally = false;
  std::string out;
  std::string err;
  bool success() const { return exited_normally && exit_code == 0; }
};

inline constexpr const char* kCommandTimedOut = "等待系统命令超时";
inline constexpr const char* kCommandStopped = "系统命令已中止";

// Runs argv with standard input on /dev/null and both outputs captured
// (drained while it runs, so a chatty tool never stalls on a full pipe). A
// child still running at the limit is killed with SIGKILL and reaped, and the
// result is the error kCommandTimedOut; a stop request, or the program's stop
// (which also refuses new starts), ends it the same way with kCommandStopped.
// A start failure is the system's error; a non-zero exit is no error here.
// Blocking.
Result<CommandOutput> run_command_with_timeout(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                               std::stop_token stop = {});

}  // namespace bv::apps
