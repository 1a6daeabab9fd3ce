// Children run to their end from plain test code: a run on the program's
// shared runner, waited for here, as the old blocking calls gave it.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/child_process.hpp"

namespace bv::test {

// The child's end whichever way it ended; the error is for one that did not
// start.
inline Result<ChildResult> as_result(ChildRun run) {
  if (run) return std::move(run).value();
  if (!run.error().started) return Error(run.error().message);
  return run.error().result;
}

inline Result<ChildResult> run_child(const ChildSpec& spec) {
  return as_result(shared_child_runner().run_blocking(spec));
}

inline Result<ChildResult> launch_handing_over(const std::vector<std::string>& argv, std::chrono::milliseconds grace,
                                               std::stop_token stop = {}) {
  return as_result(shared_child_runner().hand_over_blocking(argv, grace, std::move(stop)));
}

// "exit status 3", "killed by signal 9", "killed by signal 6 (core dumped)":
// an end in short, for test traces.
inline std::string describe_exit(const ChildResult& r) {
  if (r.signal != 0) return "killed by signal " + std::to_string(r.signal) + (r.core_dumped ? " (core dumped)" : "");
  return "exit status " + std::to_string(r.exit_code);
}

}  // namespace bv::test
