#include "apps/command.hpp"

#include "runtime/child_process.hpp"

namespace bv::apps {

Result<CommandOutput> run_command_with_timeout(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                               std::stop_token stop) {
  ChildSpec spec;
  spec.argv = argv;
  spec.timeout = limit;
  spec.output_cap = 1024 * 1024;
  spec.stop = std::move(stop);
  // The icon pipelines that ask for these tools are synchronous work on the
  // blocking pool; the child itself is awaited on the program's runner, whose
  // stop ends it and refuses new ones.
  ChildRun run = shared_child_runner().run_blocking(std::move(spec));
  ChildResult r;
  if (run) {
    r = std::move(run).value();
  } else {
    const ChildError& e = run.error();
    switch (e.kind) {
      case ChildFailure::CouldNotStart: return Error(e.message);
      case ChildFailure::Stopped: return Error(kCommandStopped);
      case ChildFailure::TimedOut: return Error(kCommandTimedOut);
      case ChildFailure::Exited: r = e.result; break;
    }
  }
  CommandOutput out;
  out.exited_normally = r.signal == 0;
  out.exit_code = r.signal == 0 ? r.exit_code : -1;
  out.out = std::move(r.out);
  out.err = std::move(r.err);
  return out;
}

}  // namespace bv::apps
