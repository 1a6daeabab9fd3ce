#include "runtime/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "fs/descriptor.hpp"

extern char** environ;

namespace bv {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writing to a pipe whose reader has gone raises SIGPIPE; while the child's
// input is written it is blocked in this thread, and one that came up is
// taken back before the old mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

struct Stream {
  UniqueFd fd;
  ChildStream which = ChildStream::Out;
  const std::function<void(ChildStream, std::string_view)>* on_output = nullptr;
  std::string* sink = nullptr;
  bool* truncated = nullptr;
};

// Reads what is there; false on EOF or a read error (errno kept in `err`).
bool drain(Stream& s, std::size_t cap, int& err) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n > 0) {
      if (s.on_output && *s.on_output) (*s.on_output)(s.which, std::string_view(buf, static_cast<std::size_t>(n)));
      const std::size_t room = cap > s.sink->size() ? cap - s.sink->size() : 0;
      const std::size_t take = std::min(room, static_cast<std::size_t>(n));
      s.sink->append(buf, take);
      if (take < static_cast<std::size_t>(n)) *s.truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    err = errno;
    return false;
  }
}

void fill_status(ChildResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
    r.signal = 0;
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.signal = WTERMSIG(status);
    r.core_dumped = WCOREDUMP(status);
  }
}

int wait_blocking(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return 0;
    if (errno != EINTR) return errno;
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// What the middle process of a hand-over reports, in one write (well under
// PIPE_BUF, so never torn).
struct HandOverReport {
  enum Kind : int { Exited, HandedOver, ExecFailed, StartFailed };
  int kind = StartFailed;
  int value = 0;  // the wait status, or an errno
};

// Everything the middle process needs, made before the fork: after it only
// async-signal-safe calls are allowed (other threads may hold the allocator).
struct MiddlePlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int report_fd = -1;   // >= 3
  int control_fd = -1;  // >= 3; readable once the caller wants no more waiting
  long max_fd = 1024;
  long grace_ms = 0;
};

// Closes the descriptors from `from` to `to`, both included.
void close_span(unsigned from, unsigned to, long max_fd) {
  if (from > to) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, from, to, 0u) == 0) return;
#endif
  for (unsigned fd = from; fd <= to && fd < static_cast<unsigned long>(max_fd); ++fd) ::close(static_cast<int>(fd));
}

long ms_since(const timespec& start) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// The middle process: a session of its own, the launcher started in it, its
// exit awaited for the grace at most, then a report and an exit, which leaves
// a launcher still running to init.
[[noreturn]] void run_middle(const MiddlePlan& plan) {
  auto report = [&](int kind, int value) {
    const HandOverReport r{kind, value};
    [[maybe_unused]] ssize_t n = ::write(plan.report_fd, &r, sizeof r);
    ::_exit(0);
  };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Nothing of ours goes along (a launcher that kept the listener would hold
  // the port after we exit).
  const int low = std::min(plan.report_fd, plan.control_fd), high = std::max(plan.report_fd, plan.control_fd);
  close_span(3, static_cast<unsigned>(low) - 1, plan.max_fd);
  close_span(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, plan.max_fd);
  close_span(static_cast<unsigned>(high) + 1, ~0u, plan.max_fd);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd <= 2; ++fd)
      if (fd != null_fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
  }
  ::setsid();

  // Closed by a successful exec; an exec error comes back through it.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) report(HandOverReport::StartFailed, errno);
  const pid_t launcher = ::fork();
  if (launcher < 0) report(HandOverReport::StartFailed, errno);
  if (launcher == 0) {
    ::close(exec_pipe[0]);
    ::close(plan.report_fd);
    ::close(plan.control_fd);
    ::execve(plan.path, plan.argv, plan.envp);
    const int err = errno;
    [[maybe_unused]] ssize_t n = ::write(exec_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  int exec_err = 0;
  ssize_t got = 0;
  while ((got = ::read(exec_pipe[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  int status = 0;
  if (got == static_cast<ssize_t>(sizeof exec_err)) {
    while (::waitpid(launcher, &status, 0) < 0 && errno == EINTR) {
    }
    report(HandOverReport::ExecFailed, exec_err);
  }

  auto exited = [&] { return ::waitpid(launcher, &status, WNOHANG) == launcher; };
  // Wakes on the launcher's exit; without pidfds, poll looks every 10 ms.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, launcher, 0));
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (exited()) report(HandOverReport::Exited, status);
    const long left = plan.grace_ms - ms_since(start);
    if (left <= 0) break;
    pollfd fds[2] = {{plan.control_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(pidfd >= 0 ? left : std::min(left, 10L)));
    if (ready > 0 && fds[0].revents) break;
  }
  if (exited()) report(HandOverReport::Exited, status);
  report(HandOverReport::HandedOver, 0);
  ::_exit(0);  // not reached: report exits
}

// A pipe end moved above the standard streams, which the middle process
// points at /dev/null.
void lift_above_stdio(UniqueFd& fd) {
  if (fd.valid() && fd.get() <= STDERR_FILENO) fd.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

}  // namespace

std::string signal_name(int sig) {
  if (const char* abbrev = sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "SIG" + std::to_string(sig);
}

std::string describe_exit(const ChildResult& r) {
  if (r.signal != 0) return "killed by signal " + std::to_string(r.signal) + (r.core_dumped ? " (core dumped)" : "");
  return "exit status " + std::to_string(r.exit_code);
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  auto runnable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (runnable(std::string(name))) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    if (runnable(candidate)) return std::filesystem::path(candidate);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<ChildResult> run_child(const ChildSpec& spec) {
  if (spec.argv.empty()) return Error("没有要运行的程序");
  const auto started = Clock::now();
  const std::string& program = spec.argv[0];
  // exec takes C strings: a NUL byte would silently cut the text there.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  const std::string shown(program.c_str());
  if (std::any_of(spec.argv.begin(), spec.argv.end(), has_nul))
    return Error("无法启动 " + shown + "：参数含有 NUL 字节");
  if (spec.env && std::any_of(spec.env->begin(), spec.env->end(), has_nul))
    return Error("无法启动 " + shown + "：环境变量含有 NUL 字节");
  if (spec.cwd && has_nul(spec.cwd->native())) return Error("无法启动 " + shown + "：工作目录含有 NUL 字节");

  Pipe in, out, err;
  if (spec.stdin_data && !make_pipe(in)) return Error("无法创建管道：" + errno_text(errno));
  if (spec.stdout_mode == ChildOutput::Capture && !make_pipe(out)) return Error("无法创建管道：" + errno_text(errno));
  if (spec.stderr_mode == ChildOutput::Capture && !make_pipe(err)) return Error("无法创建管道：" + errno_text(errno));

  SpawnSetup setup;
  posix_spawn_file_actions_t* fa = &setup.actions;
  if (in.read.valid()) posix_spawn_file_actions_adddup2(fa, in.read.get(), STDIN_FILENO);
  else posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out.write.valid()) posix_spawn_file_actions_adddup2(fa, out.write.get(), STDOUT_FILENO);
  else posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (err.write.valid()) posix_spawn_file_actions_adddup2(fa, err.write.get(), STDERR_FILENO);
  else posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(fa, spec.cwd->c_str());
  // Whatever the server has open (listener, sockets, lock files) stays ours,
  // even where a descriptor lacks close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);

  // Own process group; default dispositions and an empty mask, whatever the
  // server ignores or blocks (SIGPIPE above all).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const std::string& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = spec.env ? envp.data() : environ;

  pid_t pid = 0;
  const bool search = program.find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, program.c_str(), fa, &setup.attr, argv.data(), env)
                        : posix_spawn(&pid, program.c_str(), fa, &setup.attr, argv.data(), env);
  if (rc != 0) return Error("无法启动 " + program + "：" + errno_text(rc));

  // The child's ends belong to the child now.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  ChildResult result;
  Stream streams[2];
  streams[0].fd = std::move(out.read);
  streams[0].sink = &result.out;
  streams[0].truncated = &result.out_truncated;
  streams[1].fd = std::move(err.read);
  streams[1].sink = &result.err;
  streams[1].truncated = &result.err_truncated;
  streams[1].which = ChildStream::Err;
  streams[0].on_output = streams[1].on_output = &spec.on_output;
  for (Stream& s : streams)
    if (s.fd.valid()) set_nonblocking(s.fd.get());

  std::optional<SigpipeBlock> sigpipe;
  std::size_t written = 0;
  if (in.write.valid()) {
    set_nonblocking(in.write.get());
    sigpipe.emplace();
  }

  // The child's exit wakes poll through a pidfd; without one, poll wakes
  // every 20 ms to look.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  UniqueFd stop_fd;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (spec.stop.stop_possible()) {
    stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int efd = stop_fd.get();
    on_stop.emplace(spec.stop, std::function<void()>([efd] {
                      const std::uint64_t one = 1;
                      [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
                    }));
  }

  const auto deadline = spec.timeout ? std::optional(started + *spec.timeout) : std::nullopt;
  bool exited = false;
  Clock::time_point grace_end{};

  auto kill_child = [&] {
    if (spec.kill_scope == KillScope::Group) ::kill(-pid, SIGKILL);
    else ::kill(pid, SIGKILL);
  };
  // Ends the call early: kill, reap, report.
  auto abandon = [&](ChildResult::End end) -> Result<ChildResult> {
    kill_child();
    int status = 0;
    if (int e = wait_blocking(pid, status)) return Error("等待子进程失败：" + errno_text(e));
    fill_status(result, status);
    result.end = end;
    return result;
  };
  auto fail = [&](const std::string& what, int e) -> Result<ChildResult> {
    if (!exited) {
      kill_child();
      int status = 0;
      wait_blocking(pid, status);
    }
    return Error(what + errno_text(e));
  };

  for (;;) {
    const bool streams_open = streams[0].fd.valid() || streams[1].fd.valid();
    if (exited && !streams_open) break;
    const auto now = Clock::now();
    if (exited && now >= grace_end) break;
    if (!exited && deadline && now >= *deadline) return abandon(ChildResult::End::TimedOut);

    // Longest sleep allowed: until the deadline or the end of the grace.
    int wait_ms = -1;
    auto limit = [&](Clock::time_point until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      const int ms = static_cast<int>(std::max<std::int64_t>(0, left));
      wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
    };
    if (exited) limit(grace_end);
    else if (deadline) limit(*deadline);
    if (!exited && !pidfd.valid()) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);

    pollfd fds[5];
    nfds_t n = 0;
    int stream_slot[2] = {-1, -1};
    for (int k = 0; k < 2; ++k)
      if (streams[k].fd.valid()) {
        stream_slot[k] = static_cast<int>(n);
        fds[n++] = {streams[k].fd.get(), POLLIN, 0};
      }
    int in_slot = -1, pid_slot = -1, stop_slot = -1;
    if (in.write.valid()) {
      in_slot = static_cast<int>(n);
      fds[n++] = {in.write.get(), POLLOUT, 0};
    }
    if (!exited && pidfd.valid()) {
      pid_slot = static_cast<int>(n);
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (stop_fd.valid() && !exited) {
      stop_slot = static_cast<int>(n);
      fds[n++] = {stop_fd.get(), POLLIN, 0};
    }
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("等待子进程失败：", errno);
    }

    if (stop_slot >= 0 && fds[stop_slot].revents) return abandon(ChildResult::End::Stopped);

    for (int k = 0; k < 2; ++k) {
      if (stream_slot[k] < 0 || !fds[stream_slot[k]].revents) continue;
      int e = 0;
      if (!drain(streams[k], spec.output_cap, e)) {
        streams[k].fd.reset();
        if (e) return fail("读取子进程输出失败：", e);
      }
    }

    if (in_slot >= 0 && fds[in_slot].revents) {
      const std::string& data = *spec.stdin_data;
      while (written < data.size()) {
        const ssize_t w = ::write(in.write.get(), data.data() + written, data.size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // EPIPE and the like: the child does not want the rest.
        written = data.size();
      }
      if (written >= data.size()) in.write.reset();
    }

    if (!exited && (pid_slot < 0 || fds[pid_slot].revents)) {
      int status = 0;
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        exited = true;
        fill_status(result, status);
        grace_end = Clock::now() + spec.exit_grace;
        // Nobody reads the rest of the input now.
        in.write.reset();
      } else if (got < 0 && errno != EINTR) {
        const int e = errno;
        return Error("等待子进程失败：" + errno_text(e));
      }
    }
  }
  result.end = ChildResult::End::Exited;
  return result;
}

std::vector<std::string> url_opener_command(const std::string& url) {
  if (!find_program("xdg-open") && find_program("gio")) return {"gio", "open", url};
  return {"xdg-open", url};
}

Result<ChildResult> launch_handing_over(const std::vector<std::string>& argv, std::chrono::milliseconds grace,
                                        std::stop_token stop) {
  if (argv.empty()) return Error("没有要运行的程序");
  const std::string& program = argv[0];
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (std::any_of(argv.begin(), argv.end(), has_nul))
    return Error("无法启动 " + std::string(program.c_str()) + "：参数含有 NUL 字节");
  // Looked up here: the middle process may not allocate.
  std::optional<std::filesystem::path> path;
  if (program.find('/') != std::string::npos) path = std::filesystem::path(program);
  else path = find_program(program);
  if (!path) return Error("无法启动 " + program + "：" + errno_text(ENOENT));
  const std::string path_text = path->string();

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Pipe report, control;
  if (!make_pipe(report) || !make_pipe(control)) return Error("无法创建管道：" + errno_text(errno));
  lift_above_stdio(report.write);
  lift_above_stdio(control.read);
  if (!report.write.valid() || !control.read.valid()) return Error("无法创建管道：" + errno_text(errno));

  MiddlePlan plan;
  plan.path = path_text.c_str();
  plan.argv = args.data();
  plan.envp = environ;
  plan.report_fd = report.write.get();
  plan.control_fd = control.read.get();
  if (const long open_max = ::sysconf(_SC_OPEN_MAX); open_max > 0) plan.max_fd = open_max;
  plan.grace_ms = static_cast<long>(std::max<std::int64_t>(0, grace.count()));

  const pid_t middle = ::fork();
  if (middle < 0) return Error("无法启动 " + program + "：" + errno_text(errno));
  if (middle == 0) run_middle(plan);
  report.write.reset();
  control.read.reset();

  HandOverReport r;
  std::size_t got = 0;
  {
    // A stop ends the grace: the launcher is handed over as it is.
    const int wake = control.write.get();
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (stop.stop_possible())
      on_stop.emplace(stop, std::function<void()>([wake] {
                        const char one = 1;
                        [[maybe_unused]] ssize_t n = ::write(wake, &one, 1);
                      }));
    auto* bytes = reinterpret_cast<char*>(&r);
    while (got < sizeof r) {
      const ssize_t n = ::read(report.read.get(), bytes + got, sizeof r - got);
      if (n > 0) got += static_cast<std::size_t>(n);
      else if (n == 0 || errno != EINTR) break;
    }
  }
  int status = 0;
  if (int e = wait_blocking(middle, status)) return Error("等待子进程失败：" + errno_text(e));
  if (got < sizeof r) return Error("等待子进程失败：" + errno_text(EPIPE));

  ChildResult result;
  if (r.kind == HandOverReport::Exited) fill_status(result, r.value);
  else if (r.kind == HandOverReport::HandedOver) result.end = ChildResult::End::HandedOver;
  else return Error("无法启动 " + program + "：" + errno_text(r.value));
  return result;
}

}  // namespace bv
