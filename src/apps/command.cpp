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
  Result<ChildResult> r = run_child(spec);
  if (!r) return r.error();
  if (r->end == ChildResult::End::Stopped) return Error(kCommandStopped);
  if (r->end != ChildResult::End::Exited) return Error(kCommandTimedOut);
  CommandOutput out;
  out.exited_normally = r->signal == 0;
  out.exit_code = r->signal == 0 ? r->exit_code : -1;
  out.out = std::move(r->out);
  out.err = std::move(r->err);
  return out;
}

}  // namespace bv::apps
