#include "shell/launcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fs/atomic_write.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

extern char** environ;

namespace bv {

namespace {

bool is_web_url(std::string_view url) {
  return starts_with_ignoring_ascii_case(url, "http://") || starts_with_ignoring_ascii_case(url, "https://");
}

// Spawns argv with stdin/stdout/stderr on /dev/null, no other descriptor
// and default signal handling; the child is reaped by a thread of its own so it never lingers
// as a zombie. The exec error, if any, comes back from posix_spawnp.
int spawn_detached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Nothing else of ours goes along: a browser that kept the listening
  // socket would hold the port after we exit.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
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
  int rc = spawn_detached({"xdg-open", url});
  if (rc == ENOENT) rc = spawn_detached({"gio", "open", url});
  if (rc != 0) return Error(os_error_text(rc));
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
