// Hostile-peer benchmark, run by hand (bench/limits_bench.sh). The server
// runs in a child whose open-file limit is 1,024 (soft and hard), with
// connections from 127.0.0.2 counted as from another machine.
//  1. One peer address tries to hold 1,000 idle connections (and keeps
//     reopening the ones closed on it) while GET /api/health from loopback is
//     timed.
//  2. 64 unpaired glasses sessions (8 each from 127.0.0.10-17) each start a
//     15 MiB frame and send as much of it as the server reads; the child's
//     resident memory is sampled throughout.
//  3. With the child's limit lowered to 200 for a while, 300 idle loopback
//     connections (never refused) use up its descriptors for 12 s: the
//     accept-failure lines in its log are counted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.hpp"
#include "runtime/open_files.hpp"
#include "server/router/router.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLanPeer = "127.0.0.2";

[[noreturn]] void run_server(int port_pipe, const fs::path& dir) {
  if (!std::freopen((dir / "server.err").c_str(), "w", stderr)) std::_Exit(4);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  rlimit limit{1024, 1024};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
  (void)bv::raise_open_file_limit();  // as at a real start: nothing to raise here
  boost::asio::io_context io(1);
  auto acceptor = bv::bind_listener(io.get_executor(), "127.0.0.1", 0);
  if (!acceptor) std::_Exit(1);
  bv::ServerStartConfig c;
  c.panel_dir = dir / "panel";
  c.data_dir = dir / "data";
  c.host_name = "bench";
  c.port = acceptor->local_endpoint().port();
  auto app = bv::build_app_state(c);
  if (!app) std::_Exit(1);
  auto pool = std::make_shared<bv::BlockingPool>(4);
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  bv::HttpServerOptions options;
  options.file_reads = pool;
  options.remote_addresses_for_tests = {kLanPeer};
  for (int i = 0; i < 3; ++i) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    options.connection_executors.push_back(loops.back()->get_executor());
  }
  bv::HttpServer server(io.get_executor(), bv::build_router(*app, pool), options);
  server.start(std::move(*acceptor));
  const std::uint16_t port = server.port();
  if (::write(port_pipe, &port, sizeof port) != sizeof port) std::_Exit(1);
  std::vector<std::thread> threads;
  for (auto& l : loops)
    threads.emplace_back([&l] {
      auto guard = boost::asio::make_work_guard(*l);
      l->run();
    });
  io.run();
  std::_Exit(0);
}

int connect_from(const char* from, std::uint16_t port, bool blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the end of a response head (or the time runs out).
std::string read_head(int fd, int timeout_ms = 5000) {
  std::string got;
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.find("\r\n\r\n") == std::string::npos && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

double health_ms(std::uint16_t port) {
  const auto t0 = Clock::now();
  int fd = connect_from("127.0.0.1", port, true);
  if (fd < 0) return -1;
  send_all(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string head = read_head(fd);
  ::close(fd);
  if (head.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

std::size_t open_fds(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// True while the server has not closed it.
bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
}

// 50 calls of GET /api/health from loopback, 20 ms apart.
void time_health(std::uint16_t port, const char* when) {
  std::vector<double> times;
  int failures = 0;
  for (int k = 0; k < 50; ++k) {
    const double ms = health_ms(port);
    if (ms < 0) ++failures;
    else times.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(times.begin(), times.end());
  if (times.empty()) {
    std::printf("/api/health from loopback %s: every one of 50 calls failed\n", when);
    return;
  }
  std::printf("/api/health from loopback %s: 50 calls, %d failed, median %.2f ms, max %.2f ms\n", when, failures,
              times[times.size() / 2], times.back());
}

void idle_flood(std::uint16_t port, pid_t child) {
  const std::size_t quiet_fds = open_fds(child);
  std::vector<int> held;
  for (int k = 0; k < 1000; ++k) held.push_back(connect_from(kLanPeer, port, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("idle flood: 1000 connections from %s; server descriptors %zu before, %zu after 0.5 s\n", kLanPeer,
              quiet_fds, open_fds(child));

  time_health(port, "while it holds them");
  // Then it keeps reopening whatever was closed on it, as fast as it can.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> reopened{0};
  std::thread churn([&] {
    while (!stop.load()) {
      for (int& fd : held) {
        if (fd >= 0 && still_open(fd)) continue;
        if (fd >= 0) ::close(fd);
        fd = connect_from(kLanPeer, port, false);
        reopened.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  time_health(port, "while it reconnects without pause");
  stop.store(true);
  churn.join();
  std::printf("(%zu reconnects meanwhile; server descriptors %zu)\n", reopened.load(), open_fds(child));
  for (int fd : held)
    if (fd >= 0) ::close(fd);
}

void oversize_frames(std::uint16_t port, pid_t child) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = status_kib(child, "VmRSS");
  std::vector<int> socks;
  int upgraded = 0;
  for (int a = 10; a < 18; ++a) {
    const std::string from = "127.0.0." + std::to_string(a);
    for (int k = 0; k < 8; ++k) {
      int fd = connect_from(from.c_str(), port, true);
      if (fd < 0) continue;
      send_all(fd,
               "GET /ws/glasses HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
      if (read_head(fd).rfind("HTTP/1.1 101", 0) == 0) ++upgraded;
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      socks.push_back(fd);
    }
  }
  // A masked text frame announcing 15 MiB; most of it follows.
  constexpr std::uint64_t kFrame = 15ull * 1024 * 1024;
  constexpr std::uint64_t kSend = 14ull * 1024 * 1024;
  std::string head = {'\x81', '\xff'};
  for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>((kFrame >> (8 * i)) & 0xff));
  head += std::string("\x12\x34\x56\x78", 4);
  std::vector<std::uint64_t> sent(socks.size(), 0);
  std::vector<bool> done(socks.size(), false);
  for (std::size_t i = 0; i < socks.size(); ++i) done[i] = !send_all(socks[i], head);
  const std::string chunk(64 * 1024, 'x');
  long peak = before;
  std::uint64_t total = 0;
  const auto started = Clock::now();
  const auto until = Clock::now() + std::chrono::seconds(20);
  for (bool busy = true; busy && Clock::now() < until;) {
    busy = false;
    for (std::size_t i = 0; i < socks.size(); ++i) {
      if (done[i]) continue;
      ssize_t n = ::send(socks[i], chunk.data(), std::min<std::uint64_t>(chunk.size(), kSend - sent[i]),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent[i] += static_cast<std::uint64_t>(n);
        total += static_cast<std::uint64_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The server is not reading: wait for it or for its close.
      } else {
        done[i] = true;
      }
      if (sent[i] >= kSend) done[i] = true;
      busy = busy || !done[i];
    }
    peak = std::max(peak, status_kib(child, "VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Each should have had a close frame with 1009, then the end.
  std::size_t too_big = 0;
  std::size_t ended = 0;
  for (int fd : socks) {
    std::string got;
    const auto stop = Clock::now() + std::chrono::seconds(2);
    bool end = false;
    while (!end && Clock::now() < stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) end = true;
    }
    if (got.rfind(std::string("\x88\x02\x03\xf1", 4), 0) == 0) ++too_big;
    if (end) ++ended;
  }
  std::printf(
      "oversize frames: %d of 64 unpaired sessions upgraded; %.1f MiB of payload taken by the server in "
      "all (%.1f s); %zu answered with close 1009, %zu connections ended by the server\n",
      upgraded, static_cast<double>(total) / (1024.0 * 1024.0),
      std::chrono::duration<double>(Clock::now() - started).count(), too_big, ended);
  std::printf("server RSS: %.1f MB before, %.1f MB peak while sampled, high-water mark %.1f MB\n", before / 1024.0,
              peak / 1024.0, status_kib(child, "VmHWM") / 1024.0);
  for (int fd : socks) ::close(fd);
}

std::size_t accept_lines(const fs::path& dir) {
  std::ifstream in(dir / "server.err");
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line))
    if (line.find("接受连接") != std::string::npos) ++n;
  return n;
}

// Loopback clients are never refused: 300 idle ones use up the child's
// descriptors (its limit lowered to 200) for 12 s. Accept then fails; the log should get a line per
// 10 s, and the server should answer again once they are gone.
void loopback_exhaustion(std::uint16_t port, pid_t child, const fs::path& dir) {
  const std::size_t lines_before = accept_lines(dir);
  // Fewer descriptors for the child meanwhile, so that a few hundred
  // connections use them up at once.
  rlimit low{200, 1024};
  rlimit normal{1024, 1024};
  if (::prlimit(child, RLIMIT_NOFILE, &low, nullptr) != 0) std::perror("prlimit");
  std::vector<int> held;
  for (int k = 0; k < 300; ++k) held.push_back(connect_from("127.0.0.1", port, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("loopback exhaustion: 300 idle loopback connections, child limit 200; server descriptors %zu\n",
              open_fds(child));
  std::this_thread::sleep_for(std::chrono::milliseconds(11500));
  std::printf("  after 12 s: server descriptors %zu\n", open_fds(child));
  ::prlimit(child, RLIMIT_NOFILE, &normal, nullptr);
  for (int fd : held)
    if (fd >= 0) ::close(fd);
  const auto t0 = Clock::now();
  double ms = -1;
  while (ms < 0 && Clock::now() - t0 < std::chrono::seconds(10)) ms = health_ms(port);
  std::printf("accept-failure log lines over 12 s: %zu; first /api/health after release: %.1f ms after the close\n",
              accept_lines(dir) - lines_before, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  std::fflush(stdout);
  std::ifstream in(dir / "server.err");
  for (std::string line; std::getline(in, line);)
    if (line.find("接受连接") != std::string::npos) std::printf("  log: %s\n", line.c_str());
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/brimvale-limits-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "panel");
  std::ofstream(dir / "panel" / "index.html") << "<!doctype html><title>bench</title>";
  // The flood itself needs more than 1,024 descriptors on this side.
  (void)bv::raise_open_file_limit();
  int p[2];
  if (::pipe(p) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    run_server(p[1], dir);
  }
  ::close(p[1]);
  std::uint16_t port = 0;
  if (::read(p[0], &port, sizeof port) != sizeof port) return 1;
  std::printf("server in child %d on 127.0.0.1:%u, open-file limit 1024\n", static_cast<int>(child), port);
  const double quiet = health_ms(port);
  std::printf("/api/health from loopback, quiet: %.2f ms\n", quiet);
  idle_flood(port, child);
  oversize_frames(port, child);
  loopback_exhaustion(port, child, dir);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
