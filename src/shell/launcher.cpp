#include "shell/launcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fs/atomic_write.hpp"
#include "runtime/child_process.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace bv {

namespace {

bool is_web_url(std::string_view url) {
  return starts_with_ignoring_ascii_case(url, "http://") || starts_with_ignoring_ascii_case(url, "https://");
}

void mark_descriptors_close_on_exec() {
#ifdef SYS_close_range
  // CLOSE_RANGE_CLOEXEC (Linux 5.11); older kernels take the loop below.
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(d);
  }
}

}  // namespace

Status launch_url_opener(const std::string& url) {
  if (!is_web_url(url)) return Error("只能用浏览器打开 http 或 https 地址");
  const std::vector<std::string> argv = url_opener_command(url);
  if (!find_program(argv[0])) return Error(os_error_text(ENOENT));
  // Handed over at once: the window's thread never waits for the browser,
  // only for the middle process to start it. Nothing starts after a stop.
  ChildRun run = shared_child_runner().hand_over_blocking(argv, std::chrono::milliseconds(0));
  if (!run) return Error(run.error().message);
  return ok_status();
}

void open_in_browser(const std::string& url) {
  if (Status s = launch_url_opener(url); !s) log_line("无法打开浏览器 " + url + ": " + s.error().chain());
}

ProgramImage capture_program_image(int argc, const char* const* argv) {
  ProgramImage image;
  std::error_code ec;
  image.path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec && argc > 0 && argv[0]) image.path = std::filesystem::absolute(argv[0], ec);
  for (int i = 0; i < argc; ++i) image.argv.emplace_back(argv[i] ? argv[i] : "");
  if (image.argv.empty()) image.argv.push_back(image.path.string());
  return image;
}

Error exec_program(const ProgramImage& image) {
  if (image.path.empty()) return Error("程序路径未知，无法重新启动");
  std::vector<char*> argv;
  for (const std::string& a : image.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  mark_descriptors_close_on_exec();
  ::execv(image.path.c_str(), argv.data());
  return Error("无法重新启动 " + image.path.string(), Error(os_error_text(errno)));
}

Error restart_after_update(const std::function<void()>& notify_shutdown, const std::atomic<bool>& server_stopped,
                           const ProgramImage& image) {
  using namespace std::chrono_literals;
  std::this_thread::sleep_for(150ms);
  if (notify_shutdown) notify_shutdown();
  const auto until = std::chrono::steady_clock::now() + 450ms;
  while (!server_stopped.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(15ms);
  return exec_program(image);
}

}  // namespace bv
