// Starting the built program (or another tool) as a child process for
// black-box tests, and waiting on it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_call.hpp"
#include "support/temp_dir.hpp"

namespace bv::test {

// A port for a program to listen on. It is drawn below the kernel's
// ephemeral range: a port from inside it can be taken meanwhile as the local
// end of any test's outbound connection, and the program's listen then fails.
// Each port handed out is held by an flock on a file of its own until this
// test process ends, so two tests running at once (or two threads of one)
// never start their programs on the same port and talk to each other's.
inline std::uint16_t free_port() {
  static std::mutex mu;
  static std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::lock_guard lock(mu);
  const std::filesystem::path locks = "/tmp/brimvale-test-ports-" + std::to_string(::getuid());
  std::error_code ec;
  std::filesystem::create_directories(locks, ec);
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(draw));
    const std::string lock_file = (locks / std::to_string(port)).string();
    const int held = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (held < 0) continue;
    if (::flock(held, LOCK_EX | LOCK_NB) != 0) {
      ::close(held);
      continue;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    // The lock stays held (its descriptor open) for the rest of the process.
    if (free) return port;
    ::close(held);
  }
  return 0;
}

struct Child {
  pid_t pid = -1;
  std::string stderr_path;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Points the base address of every widget service (weather, stocks, news) at
// `url`, so that a program under test never reaches outside.
inline void add_widget_services(EnvList& env, const std::string& url) {
  for (const char* name : {"BRIMVALE_WEATHER_FORECAST_URL", "BRIMVALE_WEATHER_GEOCODING_URL", "BRIMVALE_STOCK_QUOTE_URL",
                           "BRIMVALE_NEWS_HN_API_URL", "BRIMVALE_NEWS_V2EX_API_URL", "BRIMVALE_NEWS_AIHOT_API_URL",
                           "BRIMVALE_NEWS_HN_HOME_URL", "BRIMVALE_NEWS_V2EX_HOME_URL"})
    env.emplace_back(name, url);
}

// Starts `exe` with `args` and `env` (name=value; a value of "\x01" unsets);
// its standard error goes to <dir>/<tag>.err.
inline Child start_program(const TempDir& dir, const std::string& exe, const std::vector<std::string>& args,
                           const EnvList& env, const std::string& tag) {
  Child c;
  c.stderr_path = (dir / (tag + ".err")).string();
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  c.pid = fork();
  if (c.pid == 0) {
    for (const auto& [k, v] : env) {
      if (v == "\x01") unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
    if (!freopen(c.stderr_path.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(126);
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return c;
}

// The program under test, without arguments.
inline Child start(const TempDir& dir, const EnvList& env, const std::string& tag) {
  return start_program(dir, BRIMVALE_EXE, {}, env, tag);
}

// Exit status, or -1 when it did not end within `limit`.
inline int wait_for(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The end of a test: a child still running is killed and reaped.
inline void kill_and_reap(Child& child) {
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGKILL);
  wait_for(child.pid, std::chrono::seconds(10));
  child.pid = -1;
}

inline bool healthy(std::uint16_t port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    try {
      if (http_call(port, "GET", "/api/health").status == 200) return true;
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The live (not zombie) processes of a process group.
inline std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(it->path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    if (rest >> state >> parent >> pgrp && pgrp == group && state != "Z" && state != "X")
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace bv::test
