/*
 * Lets one process hold a directory's lock and receive the starts of later processes over a Unix
 * socket. Acquiring checks the directory, then tries the lock: the winner binds the socket and
 * starts a serving thread, while a loser encodes its start, sends it and waits for an
 * acknowledgement. The serving thread handles one client at a time, checking its user, reading a
 * length-prefixed body, answering and then running the callback. The heap-held state is shared by
 * the guard and that thread, so release must wake and join the thread before it frees anything.
 */
#include "runtime/instance_guard.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fs/descriptor.hpp"

namespace bv {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The sender refuses a larger body, and the receiver checks the announced size against this before
// allocating.
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr char kMagic[4] = {'B', 'V', 'I', '1'};
// Applied separately to connecting and to the exchange that follows, so a hand-over can take about
// two seconds in all. On the serving side one such span covers a whole client.
constexpr auto kIoTimeout = 1000ms;

Error sys_error(const std::string& what) { return Error(what, Error(std::strerror(errno))); }

// Low byte first, whatever the machine's own order: 300 is 0x12C and goes out as 2C 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  // Going through unsigned char stops a byte such as 0xFF from being sign-extended over the higher
  // bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

void put_str(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// Clamped at 0 because poll takes a negative timeout as "wait forever". With 0 it still reports a
// descriptor that is ready already.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes; a readable
// `wake` fd (the stop pipe) counts as failure so a slow peer never delays stop.
bool wait_ready(int fd, short events, Clock::time_point deadline, int wake = -1) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, wake >= 0 ? 2 : 1, ms_left(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (wake >= 0 && p[1].revents) return false;
    return p[0].revents != 0;
  }
}

// The deadline covers the whole read, not each recv, so a peer that trickles bytes cannot extend
// it. End of stream before n bytes is a failure, and n of 0 succeeds without waiting.
bool read_exact(int fd, char* buf, std::size_t n, Clock::time_point deadline, int wake = -1) {
  while (n > 0) {
    if (!wait_ready(fd, POLLIN, deadline, wake)) return false;
    ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
    // Readiness is only a hint, so a recv that finds nothing goes back to waiting under the same
    // deadline.
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL: a peer that went away must not kill us with SIGPIPE.
    ssize_t r = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(r));
  }
  return true;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = p.native();
  // The terminating NUL must fit too, so a path exactly as long as sun_path is refused rather than
  // cut short.
  if (s.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The directory holds the rendezvous socket; if anyone else could write it
// they could plant a socket of their own and collect our arguments.
Status prepare_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sys_error("cannot create " + dir.string());
  struct stat st {};
  // lstat does not follow a symbolic link, so a link placed under this name fails the directory
  // test below. The checks run for a directory just created as well as for one that existed.
  if (::lstat(dir.c_str(), &st) != 0) return sys_error("cannot inspect " + dir.string());
  if (!S_ISDIR(st.st_mode)) return Error(dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) return Error(dir.string() + " is owned by another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Error(dir.string() + " is writable by group or others");
  return ok_status();
}

// Connects to the running holder, which may still be between taking the lock
// and listening, so refusals are retried for a short while.
// The holder's port when its acknowledgement carries one.
Result<std::optional<std::uint16_t>> hand_off(const std::filesystem::path& sock_path, const SecondStart& self) {
  auto addr = socket_address(sock_path);
  if (!addr) return Error("socket path too long: " + sock_path.string());
  std::string frame;
  std::string body = encode_second_start(self);
  if (body.size() > kMaxBody) return Error("start arguments too large to hand over");
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  frame += body;

  const auto connect_deadline = Clock::now() + kIoTimeout;
  UniqueFd fd;
  for (;;) {
    // Each attempt gets a new socket, since POSIX leaves a socket's state unspecified after a
    // failed connect.
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return sys_error("cannot create socket");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) break;
    if (errno == EINTR) continue;
    // ENOENT means the holder has not bound its socket yet, and ECONNREFUSED that nobody is
    // listening on the file found there. Both can pass within moments of the holder taking the
    // lock.
    if ((errno != ECONNREFUSED && errno != ENOENT && errno != EAGAIN) || Clock::now() >= connect_deadline)
      return sys_error("cannot reach the running instance at " + sock_path.string());
    std::this_thread::sleep_for(20ms);
  }

  const auto deadline = Clock::now() + kIoTimeout;
  if (!write_all(fd.get(), frame, deadline)) return Error("cannot hand this start to the running instance");
  char ack = 0;
  if (!read_exact(fd.get(), &ack, 1, deadline)) return Error("the running instance did not acknowledge this start");
  char port[2];
  // The first byte alone settles that the start was received. Missing port bytes therefore give
  // success without a port, not an error.
  if (!read_exact(fd.get(), port, sizeof port, deadline)) return std::optional<std::uint16_t>();
  // The low byte comes first: 8080 is 0x1F90, arrives as 90 1F and is put together again here.
  const auto value =
      static_cast<std::uint16_t>(static_cast<unsigned char>(port[0]) | (static_cast<unsigned char>(port[1]) << 8));
  if (value == 0) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(value);
}

}  // namespace

// Layout: the 4 magic bytes, the argument count, then each argument, the directory and the token,
// each string preceded by its 4-byte length. One argument "p", directory "/" and no token take 4 +
// 4 + 5 + 5 + 4 = 22 bytes. The length of the whole body is not included; hand_off puts it in
// front.
std::string encode_second_start(const SecondStart& s) {
  std::string out(kMagic, sizeof(kMagic));
  put_u32(out, static_cast<std::uint32_t>(s.argv.size()));
  for (const auto& a : s.argv) put_str(out, a);
  put_str(out, s.cwd);
  put_str(out, s.activation_token);
  return out;
}

// The two helpers consume the view from the front, so the reads must follow the order in which
// encode_second_start writes.
std::optional<SecondStart> decode_second_start(std::string_view body) {
  if (body.size() < sizeof(kMagic) || body.substr(0, sizeof(kMagic)) != std::string_view(kMagic, sizeof(kMagic)))
    return std::nullopt;
  body.remove_prefix(sizeof(kMagic));
  auto take_u32 = [&](std::uint32_t& v) {
    if (body.size() < 4) return false;
    v = get_u32(body.data());
    body.remove_prefix(4);
    return true;
  };
  auto take_str = [&](std::string& s) {
    std::uint32_t n = 0;
    // The length is compared with what remains before the copy, so a false length fails instead of
    // yielding a shortened string.
    if (!take_u32(n) || body.size() < n) return false;
    s.assign(body.substr(0, n));
    body.remove_prefix(n);
    return true;
  };
  SecondStart s;
  std::uint32_t argc = 0;
  // Every argument costs at least its 4-byte length, which bounds argc
  // before anything is allocated for it.
  if (!take_u32(argc) || argc > body.size() / 4) return std::nullopt;
  s.argv.resize(argc);
  for (auto& a : s.argv)
    if (!take_str(a)) return std::nullopt;
  if (!take_str(s.cwd) || !take_str(s.activation_token) || !body.empty()) return std::nullopt;
  return s;
}

SecondStart this_start(int argc, const char* const* argv) {
  SecondStart s;
  for (int i = 0; i < argc; ++i) s.argv.emplace_back(argv[i] ? argv[i] : "");
  std::error_code ec;
  // With the error_code overload a failure, such as a deleted working directory, leaves cwd empty
  // instead of throwing.
  s.cwd = std::filesystem::current_path(ec).string();
  const char* tok = std::getenv("XDG_ACTIVATION_TOKEN");
  // A variable that is set but empty counts as unset, so the second one still gets its turn.
  if (!tok || !*tok) tok = std::getenv("DESKTOP_STARTUP_ID");
  if (tok) s.activation_token = tok;
  return s;
}

// Once the thread runs it uses this object through a plain pointer, so the object must neither
// move nor be freed until the thread is joined.
struct InstanceGuard::State {
  UniqueFd lock;
  UniqueFd listener;
  // One byte written to wake_write tells the thread to stop. Nothing reads it back, so wake_read
  // stays readable and ends both a client read in progress and the next poll in serve().
  UniqueFd wake_read, wake_write;
  std::filesystem::path sock_path;
  std::function<void(SecondStart)> on_second_start;
  std::atomic<std::uint16_t> port{0};  // 0 until the holder tells it
  std::thread thread;

  void serve();
  void serve_one(int client);
};

void InstanceGuard::State::serve() {
  for (;;) {
    pollfd p[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is tested before the listener, so clients still queued cannot hold it up.
    if (p[1].revents) return;
    if (!p[0].revents) continue;
    UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;  // e.g. the peer gave up before we got to it
    serve_one(client.get());
  }
}

void InstanceGuard::State::serve_one(int client) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel supplies the peer's credentials, not the peer itself. Another user's connection is
  // dropped before any of its bytes are read.
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return;

  const auto deadline = Clock::now() + kIoTimeout;
  char head[4];
  if (!read_exact(client, head, sizeof(head), deadline, wake_read.get())) return;
  std::uint32_t size = get_u32(head);
  if (size > kMaxBody) return;
  std::string body(size, '\0');
  if (!read_exact(client, body.data(), body.size(), deadline, wake_read.get())) return;
  auto start = decode_second_start(body);
  if (!start) return;

  // Ack first: the later start is waiting to exit and our callback may be slow.
  const std::uint16_t p = port.load();
  // The byte 1 followed by the port, low byte first, as hand_off reads it. A port of 0 tells the
  // later start that none is known.
  const char ack[3] = {1, static_cast<char>(p & 0xff), static_cast<char>(p >> 8)};
  (void)write_all(client, std::string_view(ack, sizeof ack), deadline);
  // The result of the write is ignored: the start has arrived whole, so the callback gets it even
  // if the sender has gone.
  if (!on_second_start) return;
  try {
    on_second_start(std::move(*start));
  } catch (...) {
    // A throwing callback must not take the serving thread (and the process) down.
  }
}

// The user id in the fallback name keeps users apart in the shared /tmp. prepare_dir creates just
// this last directory, so its parent must exist.
std::filesystem::path InstanceGuard::default_dir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && *rt) return std::filesystem::path(rt) / "brimvale-panel";
  return std::filesystem::path("/tmp") / ("brimvale-panel-" + std::to_string(::getuid()));
}

Result<std::pair<InstanceGuard::Outcome, std::optional<InstanceGuard>>> InstanceGuard::acquire(
    const std::filesystem::path& dir, const SecondStart& self, std::function<void(SecondStart)> on_second_start,
    std::optional<std::uint16_t>* holder_port) {
  using R = std::pair<Outcome, std::optional<InstanceGuard>>;
  if (auto st = prepare_dir(dir); !st) return st.error();

  auto state = std::make_unique<State>();
  state->sock_path = dir / "instance.sock";
  state->on_second_start = std::move(on_second_start);
  auto addr = socket_address(state->sock_path);
  if (!addr) return Error("socket path too long: " + state->sock_path.string());

  const auto lock_path = dir / "instance.lock";
  // The lock file is never unlinked: removing it would let two processes hold
  // flocks on different inodes under the same name.
  state->lock = UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!state->lock) return sys_error("cannot open " + lock_path.string());
  // The loop repeats only after an interrupting signal. A lock held elsewhere makes this process
  // the later start, and a failed hand-over is returned as an error without another try for the
  // lock.
  while (::flock(state->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return sys_error("cannot lock " + lock_path.string());
    auto h = hand_off(state->sock_path, self);
    if (!h) return Error("another instance is running", h.error());
    if (holder_port) *holder_port = *h;
    return R{Outcome::Handed, std::nullopt};
  }

  // Holding the lock, any socket file left here belongs to a dead holder.
  if (::unlink(state->sock_path.c_str()) != 0 && errno != ENOENT)
    return sys_error("cannot remove stale " + state->sock_path.string());
  state->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->listener) return sys_error("cannot create socket");
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return sys_error("cannot bind " + state->sock_path.string());
  // chmod after bind (not umask, which is process-wide); the 0700 directory
  // already keeps others out in between.
  if (::chmod(state->sock_path.c_str(), 0600) != 0 || ::listen(state->listener.get(), 16) != 0) {
    // The error is built before the unlink, which could overwrite errno.
    Error e = sys_error("cannot listen on " + state->sock_path.string());
    ::unlink(state->sock_path.c_str());
    return e;
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error e = sys_error("cannot create wake-up pipe");
    ::unlink(state->sock_path.c_str());
    return e;
  }
  state->wake_read = UniqueFd(pipefd[0]);
  state->wake_write = UniqueFd(pipefd[1]);
  State* raw = state.get();
  // Started last, when every field it reads is set; the failure returns above therefore have no
  // thread to join.
  state->thread = std::thread([raw] { raw->serve(); });
  return R{Outcome::Acquired, InstanceGuard(std::move(state))};
}

InstanceGuard::InstanceGuard(std::unique_ptr<State> s) : state_(std::move(s)) {}
InstanceGuard::InstanceGuard(InstanceGuard&&) noexcept = default;
// The guard being replaced is shut down fully before the other's state is taken over. The source
// is left with a null state, which makes its own release() do nothing.
InstanceGuard& InstanceGuard::operator=(InstanceGuard&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}
InstanceGuard::~InstanceGuard() { release(); }

// Atomic because the serving thread loads it for each acknowledgement; starts answered earlier are
// not told again.
void InstanceGuard::set_port(std::uint16_t port) {
  if (state_) state_->port.store(port);
}

// Does nothing on a moved-from or already released guard. The order is fixed: wake the thread,
// join it, remove the socket file, then let go of the lock.
void InstanceGuard::release() {
  if (!state_) return;
  char b = 1;
  while (::write(state_->wake_write.get(), &b, 1) < 0 && errno == EINTR) {
  }
  // The join also waits for a callback that is running, so release can take as long as that
  // callback does.
  if (state_->thread.joinable()) state_->thread.join();
  // Unlink while still holding the lock so we never remove a successor's socket.
  ::unlink(state_->sock_path.c_str());
  state_->listener.reset();
  state_->lock.reset();
  state_.reset();
}

}  // namespace bv
