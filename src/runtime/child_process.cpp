#include "runtime/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "fs/descriptor.hpp"

extern char** environ;

namespace bv {

namespace asio = boost::asio;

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

std::string exit_status_text(const ChildResult& r) {
  if (r.signal != 0)
    return "signal: " + std::to_string(r.signal) + " (" + signal_name(r.signal) + ")" +
           (r.core_dumped ? " (core dumped)" : "");
  return "exit status: " + std::to_string(r.exit_code);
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

std::vector<std::string> url_opener_command(const std::string& url) {
  if (!find_program("xdg-open") && find_program("gio")) return {"gio", "open", url};
  return {"xdg-open", url};
}

// ---------------------------------------------------------------------------
// The runner

struct ChildRunner::Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  // The runs whose child has exited and whose pipes are still read; touched
  // on the loop alone.
  std::set<asio::steady_timer*> graces;
};

namespace {

ChildRun start_failure(std::string message) {
  ChildError e;
  e.kind = ChildFailure::CouldNotStart;
  e.message = std::move(message);
  return e;
}

ChildRun refused_by_stop() {
  ChildError e;
  e.kind = ChildFailure::Stopped;
  e.message = kStoppingText;
  return e;
}

// How a started child's run ends toward the caller: ok only for exit 0.
ChildRun outcome(ChildResult r) {
  if (r.success() || r.end == ChildResult::End::HandedOver) return r;
  ChildError e;
  e.started = true;
  switch (r.end) {
    case ChildResult::End::TimedOut:
      e.kind = ChildFailure::TimedOut;
      e.message = "子进程运行超时";
      break;
    case ChildResult::End::Stopped:
      e.kind = ChildFailure::Stopped;
      e.message = kStoppingText;
      break;
    default:
      e.kind = ChildFailure::Exited;
      e.message = exit_status_text(r);
      break;
  }
  e.result = std::move(r);
  return e;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The refusal of an argument list with a NUL byte, which no exec can pass.
std::optional<std::string> argv_nul_fault(const std::vector<std::string>& argv) {
  if (std::none_of(argv.begin(), argv.end(), has_nul)) return std::nullopt;
  return "无法启动 " + std::string(argv[0].c_str()) + "：参数含有 NUL 字节";
}

std::optional<std::string> nul_fault(const ChildSpec& spec) {
  if (auto fault = argv_nul_fault(spec.argv)) return fault;
  const std::string shown(spec.argv[0].c_str());
  if (spec.env && std::any_of(spec.env->begin(), spec.env->end(), has_nul))
    return "无法启动 " + shown + "：环境变量含有 NUL 字节";
  if (spec.cwd && has_nul(spec.cwd->native())) return "无法启动 " + shown + "：工作目录含有 NUL 字节";
  return std::nullopt;
}

// What the pipes of one run share with their completion handlers, which may
// run after the run has ended (then they only see `finished`).
struct RunPipes {
  explicit RunPipes(const asio::any_io_executor& ex) : wake(ex) {}
  std::optional<asio::posix::stream_descriptor> streams[2];
  std::optional<asio::posix::stream_descriptor> input;
  std::string input_data;
  std::array<char, 16384> buffers[2]{};
  std::function<void(ChildStream, std::string_view)> on_output;
  std::size_t cap = 0;
  ChildResult* result = nullptr;
  int open_streams = 0;
  bool finished = false;
  // Kept here, not in the run's frame: a deadline that fired just as the
  // child was reaped still runs its handler after the run has ended.
  bool timed_out = false;
  // Cancelled when the last stream closes, to end the grace early.
  asio::steady_timer wake;
};

void keep_output(RunPipes& p, int k, std::string_view piece) {
  const ChildStream which = k == 0 ? ChildStream::Out : ChildStream::Err;
  if (p.on_output) p.on_output(which, piece);
  std::string& sink = k == 0 ? p.result->out : p.result->err;
  bool& truncated = k == 0 ? p.result->out_truncated : p.result->err_truncated;
  const std::size_t room = p.cap > sink.size() ? p.cap - sink.size() : 0;
  const std::size_t take = std::min(room, piece.size());
  sink.append(piece.data(), take);
  if (take < piece.size()) truncated = true;
}

void read_stream(const std::shared_ptr<RunPipes>& p, int k) {
  p->streams[k]->async_read_some(asio::buffer(p->buffers[k]),
                                 [p, k](const boost::system::error_code& ec, std::size_t n) {
                                   if (p->finished) return;
                                   if (n > 0) keep_output(*p, k, std::string_view(p->buffers[k].data(), n));
                                   if (!ec) {
                                     read_stream(p, k);
                                     return;
                                   }
                                   // The end of the stream, or a read that failed: either way it is done.
                                   p->streams[k].reset();
                                   if (--p->open_streams == 0) p->wake.cancel();
                                 });
}

void write_input(const std::shared_ptr<RunPipes>& p) {
  asio::async_write(*p->input, asio::buffer(p->input_data), [p](const boost::system::error_code&, std::size_t) {
    // Written, or the child does not want the rest (EPIPE): closed either way.
    if (!p->finished) p->input.reset();
  });
}

UniqueFd open_pidfd(pid_t pid, bool wanted) {
  if (!wanted) return UniqueFd();
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace

ChildRunner::ChildRunner(Options options) : options_(options), loop_(std::make_unique<Loop>()) {
  Loop* l = loop_.get();
  std::promise<void> running;
  std::future<void> up = running.get_future();
  l->thread = std::thread([l, &running] {
    // A write to a child that closed its input fails with EPIPE instead;
    // the signal stays pending on this thread alone. The stop signals go to
    // the program's own threads, which handle them until the process ends.
    sigset_t taken_elsewhere;
    sigemptyset(&taken_elsewhere);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&taken_elsewhere, s);
    pthread_sigmask(SIG_BLOCK, &taken_elsewhere, nullptr);
    running.set_value();
    l->io.run();
  });
  up.wait();
}

ChildRunner::~ChildRunner() {
  stop();
  loop_->work.reset();
  if (std::this_thread::get_id() == loop_->thread.get_id()) {
    // Not to be done (see the header); the loop is left to end by itself
    // rather than torn down under its own feet.
    loop_->thread.detach();
    (void)loop_.release();
    return;
  }
  loop_->thread.join();
}

asio::any_io_executor ChildRunner::executor() const { return loop_->io.get_executor(); }

void ChildRunner::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [id, child] : live_) end_child(child);
  }
  // A child that has exited is not killed (what it left in the background
  // stays), but its pipes are no longer waited for. Posted after the flag is
  // set, so a run that looks at the flag after this has run sees it.
  asio::post(loop_->io, [l = loop_.get()] {
    for (asio::steady_timer* grace : l->graces) grace->cancel();
  });
}

bool ChildRunner::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::size_t ChildRunner::live_children() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

std::uint64_t ChildRunner::start_child(const std::function<pid_t()>& start, KillScope scope, int control_fd) {
  std::lock_guard lock(mu_);
  // Checked and started under one lock: a stop either comes first and
  // nothing starts, or after, and it sees the child.
  if (stopped_) return 0;
  const pid_t pid = start();
  if (pid <= 0) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t id = next_id_++;
  live_.emplace(id, Live{pid, scope, control_fd, false});
  return id;
}

// A child stays in live_ until it is reaped, so its pid (and group id) cannot
// have been taken by another process while it is killed here.
void ChildRunner::kill_one(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  kill_by_scope(it->second);
}

void ChildRunner::stop_one(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it != live_.end()) end_child(it->second);
}

void ChildRunner::kill_by_scope(const Live& child) {
  ::kill(child.scope == KillScope::Group ? -child.pid : child.pid, SIGKILL);
}

void ChildRunner::end_child(Live& child) {
  if (child.killed) return;
  child.killed = true;
  if (child.control_fd >= 0) {
    // A launcher's middle process: its grace ends and it hands over.
    const char one = 1;
    [[maybe_unused]] ssize_t n = ::write(child.control_fd, &one, 1);
  } else {
    kill_by_scope(child);
  }
}

bool ChildRunner::try_reap(std::uint64_t id, Reaped& out) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return true;
  int status = 0;
  pid_t got = 0;
  do got = ::waitpid(it->second.pid, &status, WNOHANG);
  while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  // ECHILD: nothing of ours reaps behind the runner, so this is not to be
  // seen; the child is gone either way.
  out.status = got == it->second.pid ? status : -1;
  out.killed = it->second.killed;
  live_.erase(it);
  return true;
}

asio::awaitable<ChildRunner::Reaped> ChildRunner::await_exit(std::uint64_t id, pid_t pid) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Reaped out;
  std::optional<asio::posix::stream_descriptor> pidfd;
  if (UniqueFd fd = open_pidfd(pid, options_.use_pidfd)) pidfd.emplace(ex, fd.release());
  asio::steady_timer poll(ex);
  for (;;) {
    if (try_reap(id, out)) co_return out;
    boost::system::error_code ec;
    if (pidfd) {
      co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      // A pidfd the reactor will not take: look on the timer instead.
      if (ec) pidfd.reset();
    } else {
      poll.expires_after(std::chrono::milliseconds(20));
      co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

asio::awaitable<std::optional<ChildRun>> ChildRunner::run_here(ChildSpec spec) {
  if (spec.argv.empty()) co_return start_failure("没有要运行的程序");
  if (std::optional<std::string> fault = nul_fault(spec)) co_return start_failure(*fault);
  if (spec.stop.stop_requested()) co_return refused_by_stop();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const auto started = Clock::now();
  const std::string& program = spec.argv[0];

  Pipe in, out, err;
  if (spec.stdin_data && !make_pipe(in)) co_return start_failure("无法创建管道：" + errno_text(errno));
  if (spec.stdout_mode == ChildOutput::Capture && !make_pipe(out))
    co_return start_failure("无法创建管道：" + errno_text(errno));
  if (spec.stderr_mode == ChildOutput::Capture && !make_pipe(err))
    co_return start_failure("无法创建管道：" + errno_text(errno));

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
  int rc = 0;
  const bool search = program.find('/') == std::string::npos;
  const std::uint64_t id = start_child(
      [&]() -> pid_t {
        rc = search ? posix_spawnp(&pid, program.c_str(), fa, &setup.attr, argv.data(), env)
                    : posix_spawn(&pid, program.c_str(), fa, &setup.attr, argv.data(), env);
        return rc == 0 ? pid : -1;
      },
      spec.kill_scope, -1);
  if (id == 0) co_return refused_by_stop();
  if (rc != 0) co_return start_failure("无法启动 " + program + "：" + errno_text(rc));

  // The child's ends belong to the child now.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  ChildResult result;
  auto pipes = std::make_shared<RunPipes>(ex);
  pipes->result = &result;
  pipes->cap = spec.output_cap;
  pipes->on_output = spec.on_output;
  UniqueFd* ends[2] = {&out.read, &err.read};
  for (int k = 0; k < 2; ++k)
    if (ends[k]->valid()) {
      pipes->streams[k].emplace(ex, ends[k]->release());
      ++pipes->open_streams;
    }
  for (int k = 0; k < 2; ++k)
    if (pipes->streams[k]) read_stream(pipes, k);
  if (in.write.valid()) {
    pipes->input.emplace(ex, in.write.release());
    pipes->input_data = *spec.stdin_data;
    write_input(pipes);
  }

  asio::steady_timer deadline(ex);
  if (spec.timeout) {
    deadline.expires_at(started + *spec.timeout);
    deadline.async_wait([this, id, pipes](const boost::system::error_code& ec) {
      if (ec) return;
      pipes->timed_out = true;
      // Does nothing once the child is reaped: its id has left the live ones.
      kill_one(id);
    });
  }
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (spec.stop.stop_possible()) on_stop.emplace(spec.stop, std::function<void()>([this, id] { stop_one(id); }));

  const Reaped reaped = co_await await_exit(id, pid);
  // What a deadline does after the reap no longer counts.
  const bool timed_out = pipes->timed_out;
  on_stop.reset();
  deadline.cancel();
  if (reaped.status >= 0) fill_status(result, reaped.status);
  // Nobody reads the rest of the input now.
  pipes->input.reset();
  if (pipes->open_streams > 0 && !stopped()) {
    pipes->wake.expires_after(spec.exit_grace);
    loop_->graces.insert(&pipes->wake);
    boost::system::error_code ec;
    co_await pipes->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    loop_->graces.erase(&pipes->wake);
  }
  pipes->finished = true;
  pipes->streams[0].reset();
  pipes->streams[1].reset();
  pipes->result = nullptr;

  // A child that ended on its own before the kill reached it ends as it did.
  const bool ours = result.signal != 0 && (timed_out || reaped.killed);
  if (ours) result.end = timed_out ? ChildResult::End::TimedOut : ChildResult::End::Stopped;
  co_return outcome(std::move(result));
}

asio::awaitable<std::optional<ChildRun>> ChildRunner::hand_over_here(std::vector<std::string> argv,
                                                                     std::chrono::milliseconds grace,
                                                                     std::stop_token stop) {
  if (argv.empty()) co_return start_failure("没有要运行的程序");
  const std::string program = argv[0];
  if (std::optional<std::string> fault = argv_nul_fault(argv)) co_return start_failure(*fault);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Looked up here: the middle process may not allocate.
  std::optional<std::filesystem::path> path;
  if (program.find('/') != std::string::npos) path = std::filesystem::path(program);
  else path = find_program(program);
  if (!path) co_return start_failure("无法启动 " + program + "：" + errno_text(ENOENT));
  const std::string path_text = path->string();

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Pipe report, control;
  if (!make_pipe(report) || !make_pipe(control)) co_return start_failure("无法创建管道：" + errno_text(errno));
  lift_above_stdio(report.write);
  lift_above_stdio(control.read);
  if (!report.write.valid() || !control.read.valid()) co_return start_failure("无法创建管道：" + errno_text(errno));
  set_nonblocking(control.write.get());

  MiddlePlan plan;
  plan.path = path_text.c_str();
  plan.argv = args.data();
  plan.envp = environ;
  plan.report_fd = report.write.get();
  plan.control_fd = control.read.get();
  if (const long open_max = ::sysconf(_SC_OPEN_MAX); open_max > 0) plan.max_fd = open_max;
  plan.grace_ms = static_cast<long>(std::max<std::int64_t>(0, grace.count()));

  pid_t middle = 0;
  int fork_error = 0;
  const std::uint64_t id = start_child(
      [&]() -> pid_t {
        middle = ::fork();
        if (middle == 0) run_middle(plan);
        if (middle < 0) fork_error = errno;
        return middle;
      },
      KillScope::Child, control.write.get());
  if (id == 0) co_return refused_by_stop();
  if (middle < 0) co_return start_failure("无法启动 " + program + "：" + errno_text(fork_error));
  report.write.reset();
  control.read.reset();

  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop.stop_possible()) on_stop.emplace(stop, std::function<void()>([this, id] { stop_one(id); }));

  HandOverReport r;
  std::size_t got = 0;
  {
    asio::posix::stream_descriptor from_middle(ex, report.read.release());
    boost::system::error_code ec;
    got = co_await asio::async_read(from_middle, asio::buffer(&r, sizeof r),
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  (void)co_await await_exit(id, middle);
  on_stop.reset();
  if (got < sizeof r) co_return start_failure("等待子进程失败：" + errno_text(EPIPE));

  ChildResult result;
  if (r.kind == HandOverReport::Exited) fill_status(result, r.value);
  else if (r.kind == HandOverReport::HandedOver) result.end = ChildResult::End::HandedOver;
  else co_return start_failure("无法启动 " + program + "：" + errno_text(r.value));
  co_return outcome(std::move(result));
}

namespace {

// The caller's cancellation is not handed to the run on the runner's loop: a
// run ends by its child alone (a caller cancelled while it waits still gets
// the end, and the child is always reaped), and Asio's cross-executor
// hand-off of a cancellation posts a pointer into the caller's slot that the
// run's end may already have destroyed.
auto uncancelled() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

}  // namespace

asio::awaitable<ChildRun> ChildRunner::run(ChildSpec spec) {
  auto body = run_here(std::move(spec));
  std::optional<ChildRun> r = co_await asio::co_spawn(executor(), std::move(body), uncancelled());
  co_return std::move(*r);
}

asio::awaitable<ChildRun> ChildRunner::hand_over(std::vector<std::string> argv, std::chrono::milliseconds grace,
                                                 std::stop_token stop) {
  auto body = hand_over_here(std::move(argv), grace, std::move(stop));
  std::optional<ChildRun> r = co_await asio::co_spawn(executor(), std::move(body), uncancelled());
  co_return std::move(*r);
}

namespace {

ChildRun wait_for(const asio::any_io_executor& ex, asio::awaitable<std::optional<ChildRun>> body) {
  std::promise<std::optional<ChildRun>> done;
  std::future<std::optional<ChildRun>> result = done.get_future();
  asio::co_spawn(ex, std::move(body), [&done](std::exception_ptr e, std::optional<ChildRun> r) {
    if (e) done.set_exception(e);
    else done.set_value(std::move(r));
  });
  return std::move(*result.get());
}

}  // namespace

ChildRun ChildRunner::run_blocking(ChildSpec spec) { return wait_for(executor(), run_here(std::move(spec))); }

ChildRun ChildRunner::hand_over_blocking(std::vector<std::string> argv, std::chrono::milliseconds grace,
                                         std::stop_token stop) {
  return wait_for(executor(), hand_over_here(std::move(argv), grace, std::move(stop)));
}

ChildRunner& shared_child_runner() {
  // Never destroyed: tools may be run until the process ends.
  static ChildRunner* const runner = new ChildRunner();
  return *runner;
}

}  // namespace bv
