// A virtual X display (Xvfb) for tests that run the program with its
// desktop shell, and a PATH lookup for the tools they need.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace bv::test {

inline std::optional<std::filesystem::path> find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t colon = dirs.find(':', start);
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, colon - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// Xvfb on a display number of its own choosing (-displayfd), so parallel
// runs never collide.
class VirtualDisplay {
 public:
  bool start(const TempDir& dir, const std::filesystem::path& xvfb) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (!freopen((dir / "xvfb.log").c_str(), "w", stderr)) _exit(126);
      const std::string fd = std::to_string(fds[1]);
      execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x1000x24", "-nolisten", "tcp",
            "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    std::string number;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) return false;
    name_ = ":" + number;
    return true;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_for(pid_, std::chrono::seconds(5));
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The folders of a desktop run under `dir`: its runtime folder (private),
// temporary files, home and the XDG config, data and cache homes.
inline void make_desktop_dirs(const std::filesystem::path& dir) {
  for (const char* d : {"run", "tmp", "home", "config", "share", "cache"}) std::filesystem::create_directories(dir / d);
  ::chmod((dir / "run").c_str(), 0700);
}
inline void make_desktop_dirs(const TempDir& dir) { make_desktop_dirs(dir.path()); }

// The environment of the program with its desktop shell on `display`,
// serving on `port`, with its data and everything else under `dir`.
inline EnvList desktop_env(const std::filesystem::path& dir, const std::string& display, std::uint16_t port) {
  return {{"DISPLAY", display},
          {"WAYLAND_DISPLAY", "\x01"},
          {"BRIMVALE_HEADLESS", "\x01"},
          {"BRIMVALE_PORT", std::to_string(port)},
          {"BRIMVALE_DATA_DIR", (dir / "data").string()},
          {"BRIMVALE_RELAY_URL", "off"},
          {"XDG_RUNTIME_DIR", (dir / "run").string()},
          {"TMPDIR", (dir / "tmp").string()},
          {"HOME", (dir / "home").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"XDG_DATA_HOME", (dir / "share").string()},
          {"XDG_CACHE_HOME", (dir / "cache").string()},
          // No session bus: the tray and the theme portal find none, at once.
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
          {"NO_AT_BRIDGE", "1"},
          // Software rendering: Xvfb has no GPU.
          {"LIBGL_ALWAYS_SOFTWARE", "1"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          // GTK and WebKit keep caches for the process's lifetime.
          {"ASAN_OPTIONS", "detect_leaks=0"}};
}
inline EnvList desktop_env(const TempDir& dir, const VirtualDisplay& display, std::uint16_t port) {
  return desktop_env(dir.path(), display.name(), port);
}

}  // namespace bv::test
