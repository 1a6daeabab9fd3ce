/*
 * Reads the battery's charge and charging state from one text format, that of the pmset report.
 * With a command configured, the command is run under a deadline and its output parsed; otherwise
 * a report of the same shape is composed from the power-supply directory, so both ways share one
 * parser. Child owns the process and its pipes: start comes first, then finish, and its destructor
 * cleans up on every way out. Any failure ends as "no battery information".
 */
#include "battery.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "runtime/text.hpp"

// POSIX leaves it to the program to declare this; the child gets our environment through it.
extern char** environ;

namespace bv {

namespace {

// A missing or unreadable attribute gives the same empty string as an empty one; callers need not
// tell them apart.
std::string first_line_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return std::string(trim_unicode_space(line));
}

// The pmset words the parser tells apart; the others only read well.
std::string pmset_state(const std::string& status) {
  if (status == "Charging") return "charging";
  if (status == "Discharging") return "discharging";
  if (status == "Full") return "charged";
  // The parser stops at the semicolon and sees "AC attached", which is not a charging word.
  if (status == "Not charging") return "AC attached; not charging";
  return "unknown";
}

// A minimal child-process runner for the one report program; it goes once a
// shared runner exists.
class Child {
 public:
  ~Child() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
    // Without a started child there is nothing to signal, and kill with -0 would hit our own
    // process group.
    if (pid_ <= 0) return;
    // Abandoned: end the whole group, which may outlive an exited leader
    // that left its pipes to a descendant.
    if (!reaped_ || abandoned_) ::kill(-pid_, SIGKILL);
    // An unreaped child was just sent SIGKILL, so this blocking wait is for a process that is
    // ending; it keeps a zombie from staying behind.
    if (!reaped_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }

  bool start(const std::filesystem::path& command) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    // The first pipe is not in fds_ yet, so the destructor would not close it; it has to be closed
    // here by hand.
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return false;
    }
    // From here the destructor owns the read ends, also when the spawn fails.
    fds_[0] = out[0];
    fds_[1] = err[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicates do not inherit close-on-exec, so the program keeps its standard streams while
    // the original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a time-out also ends what it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's pid, which is what makes the kill of
    // -pid_ reach it.
    posix_spawnattr_setpgroup(&attr, 0);
    std::string path = command.string();
    std::string a1 = "-g", a2 = "batt";
    char* argv[] = {path.data(), a1.data(), a2.data(), nullptr};
    // Our copies of the write ends are closed after this call, whatever its result. If they stayed
    // open, the reads would never see the end of the pipes.
    const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    // The pid is unspecified after a failed spawn; 0 tells the destructor that no child exists.
    if (rc != 0) pid_ = 0;
    return rc == 0;
  }

  // Reads both pipes to their end and reaps the child; false at the deadline.
  bool finish(std::chrono::steady_clock::time_point deadline, std::string& out, int& status) {
    abandoned_ = !drain(deadline, out, status);
    return !abandoned_;
  }

 private:
  // Alternates between a non-blocking look for the exit and a short poll of the open pipes. Both
  // pipes are read together, because a child blocked on a full standard error would never finish
  // its output.
  bool drain(std::chrono::steady_clock::time_point deadline, std::string& out, int& status) {
    constexpr std::size_t kCap = 64 * 1024;
    for (;;) {
      // Once reaped, the pid is no longer ours and may be reused, so waitpid is not called again
      // and status keeps its value.
      if (!reaped_) {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) reaped_ = true;
        else if (r < 0 && errno != EINTR) return false;
      }
      // Exit alone is not enough: output may still be in the pipes, or a descendant may hold them
      // open.
      if (reaped_ && fds_[0] < 0 && fds_[1] < 0) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The rest is cut to whole milliseconds, so less than one millisecond counts as expired.
      if (left.count() <= 0) return false;
      pollfd p[2];
      nfds_t n = 0;
      for (int fd : fds_)
        if (fd >= 0) p[n++] = pollfd{fd, POLLIN, 0};
      // Wake at least every 20 ms to look for the exit.
      const int wait = static_cast<int>(std::min<std::int64_t>(left.count(), 20));
      // Both pipes have ended but the child still runs; sleep instead of spinning.
      if (n == 0) {
        ::poll(nullptr, 0, wait);
        continue;
      }
      // After an interrupted poll the revents are still the zeros set above, so the loop below
      // skips every entry.
      if (::poll(p, n, wait) < 0 && errno != EINTR) return false;
      for (nfds_t k = 0; k < n; ++k) {
        // A closed write end may be reported as POLLHUP alone; ignoring it would leave the pipe
        // open until the deadline.
        if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t got = ::read(p[k].fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) {
          // Standard error is drained and dropped; standard output is kept up
          // to a cap.
          if (p[k].fd == fds_[0] && out.size() < kCap) out.append(buf, std::min<std::size_t>(got, kCap - out.size()));
          continue;
        }
        // End of file or a read error closes this pipe for good; -1 keeps it out of the next poll.
        int& slot = p[k].fd == fds_[0] ? fds_[0] : fds_[1];
        ::close(slot);
        slot = -1;
      }
    }
  }

  // Doubles as the process group id; 0 until a spawn succeeds.
  pid_t pid_ = 0;
  bool reaped_ = false;
  bool abandoned_ = false;
  int fds_[2] = {-1, -1};
};

}  // namespace

// Uses the first line that names an InternalBattery; later batteries are ignored. From
// "-InternalBattery-0 (id=0)\t87%; charging; present: true" it walks back from '%' to the digits
// 87, then takes the field after the semicolon, giving 87 and true.
std::optional<BatteryInfo> parse_pmset_battery(std::string_view report) {
  std::string_view line;
  bool found = false;
  while (!found) {
    const std::size_t nl = report.find('\n');
    std::string_view l = report.substr(0, nl);
    if (!l.empty() && l.back() == '\r' && nl != std::string_view::npos) l.remove_suffix(1);
    if (l.find("InternalBattery") != std::string_view::npos) {
      line = l;
      found = true;
    }
    if (nl == std::string_view::npos) break;
    report.remove_prefix(nl + 1);
  }
  if (!found) return std::nullopt;

  const std::size_t pct = line.find('%');
  if (pct == std::string_view::npos || pct == 0) return std::nullopt;
  std::size_t start = pct;
  while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
  // No digit stands before the percent sign, as in a composed report whose capacity could not be
  // read.
  if (start == pct) return std::nullopt;
  unsigned value = 0;
  for (std::size_t k = start; k < pct; ++k) {
    value = value * 10 + static_cast<unsigned>(line[k] - '0');
    // Leaving inside the loop keeps a long run of digits from overflowing: 4294967300 already
    // stops at 429.
    if (value > 255) return std::nullopt;
  }
  if (value > 100) return std::nullopt;

  std::string_view rest = line.substr(pct + 1);
  while (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
  // Without a further semicolon the whole remainder is the state. The comparison is exact, so
  // "discharging" does not pass as "charging".
  rest = trim_unicode_space(rest.substr(0, rest.find(';')));
  return BatteryInfo{static_cast<std::uint8_t>(value), rest == "charging" || rest == "finishing charge"};
}

std::string power_supply_report(const std::filesystem::path& root) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  // Directory order is unspecified; sorting makes the numbering, and so the battery the parser
  // picks, repeatable.
  std::sort(entries.begin(), entries.end());
  std::string out;
  int index = 0;
  for (const std::filesystem::path& dev : entries) {
    // Scope "Device" marks the battery of a peripheral such as a mouse. A missing scope file reads
    // as empty and passes.
    if (first_line_of(dev / "type") != "Battery" || first_line_of(dev / "scope") == "Device") continue;
    out += " -InternalBattery-" + std::to_string(index) + " (id=" + std::to_string(index) + ")\t" +
           first_line_of(dev / "capacity") + "%; " + pmset_state(first_line_of(dev / "status")) + "; present: true\n";
    ++index;
  }
  return out;
}

std::optional<std::string> run_battery_command(const std::filesystem::path& command, std::chrono::milliseconds timeout) {
  // Taken before the spawn, so starting the program counts against the limit too.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Child child;
  if (!child.start(command)) return std::nullopt;
  std::string out;
  int status = 0;
  // On return Child's destructor kills the group and reaps the process.
  if (!child.finish(deadline, out, status)) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return to_valid_utf8(out);
}

std::optional<BatteryInfo> read_battery(const BatterySource& source) {
  if (!source.command) return parse_pmset_battery(power_supply_report(source.power_supply_root));
  std::optional<std::string> report = run_battery_command(*source.command, source.timeout);
  if (!report) return std::nullopt;
  return parse_pmset_battery(*report);
}

}  // namespace bv
