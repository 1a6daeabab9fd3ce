// Makes this process the reaper of orphans for a scope, so that what a test
// hands over (a launcher's program, left by a middle process that has
// exited) comes back here to be killed and reaped instead of lingering.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace bv::test {

class OrphanReaper {
 public:
  OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  // Kills the sessions named, then reaps every child left, for 5 s at most.
  ~OrphanReaper() {
    for (pid_t sid : sessions_) ::kill(-sid, SIGKILL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      const pid_t got = ::waitpid(-1, &status, WNOHANG);
      if (got < 0 && errno == ECHILD) break;
      if (got <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

  // The session `pid` runs in (its group too: a launcher's session leader
  // leads both) goes at the end.
  void end_session_of(pid_t pid) {
    if (const pid_t sid = ::getsid(pid); sid > 0 && sid != ::getsid(0)) sessions_.push_back(sid);
  }

 private:
  std::vector<pid_t> sessions_;
};

}  // namespace bv::test
