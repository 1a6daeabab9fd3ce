// Start-up of a server program: exec to the first 200 answer to
// GET /api/health, over RUNS starts, and the resident memory RSS_DELAY_MS
// after the last start. The child is pinned to CPU (when given >= 0) before
// exec, so the figures are those of the same one core the load runs used.
// Prints "median_ms min_ms max_ms rss_kib".
// Usage: bench_start_probe PORT RUNS RSS_DELAY_MS CPU -- PROGRAM [ARGS...]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// True when the server answers the health request with 200.
bool healthy(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req =
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      std::size_t got = 0;
      while (got < 12) {
        const ssize_t n = ::recv(fd, buf + got, sizeof buf - 1 - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ok = got >= 12 && std::strncmp(buf, "HTTP/1.1 200", 12) == 0;
    }
  }
  ::close(fd);
  return ok;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || std::string(argv[5]) != "--") {
    std::fprintf(stderr, "usage: %s PORT RUNS RSS_DELAY_MS CPU -- PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int runs = std::max(1, std::atoi(argv[2]));
  const int rss_delay = std::atoi(argv[3]);
  const int cpu = std::atoi(argv[4]);
  char** program = argv + 6;
  std::vector<double> ms;
  long rss = 0;
  for (int k = 0; k < runs; ++k) {
    if (healthy(port)) {
      std::fprintf(stderr, "port %u already answers: something else runs there\n", port);
      return 1;
    }
    const auto t0 = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      // The program's own log would interleave with the figures.
      if (const int null_fd = ::open("/dev/null", O_WRONLY); null_fd >= 0) {
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) std::_Exit(126);
      }
      ::execvp(program[0], program);
      std::_Exit(127);
    }
    bool up = false;
    while (!up) {
      up = healthy(port);
      if (up) break;
      int st = 0;
      if (::waitpid(child, &st, WNOHANG) == child) {
        std::fprintf(stderr, "the program ended before answering (status %d)\n", st);
        return 1;
      }
      if (Clock::now() - t0 > std::chrono::seconds(20)) {
        std::fprintf(stderr, "no answer within 20 s\n");
        ::kill(child, SIGKILL);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (k == runs - 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rss_delay));
      rss = rss_kib(child);
    }
    ::kill(child, SIGINT);
    int st = 0;
    ::waitpid(child, &st, 0);
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("%.3f %.3f %.3f %ld\n", sorted[(sorted.size() - 1) / 2], sorted.front(), sorted.back(), rss);
}
