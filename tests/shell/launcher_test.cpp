#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "shell/launcher.hpp"
#include "support/orphans.hpp"
#include "support/process_alive.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::ScopedEnv;
using bv::test::TempDir;

namespace {

using namespace std::chrono_literals;

// A stand-in opener on PATH that records each argument on its own line.
void install_fake_opener(const TempDir& dir, const std::string& name) {
  const auto script = dir / name;
  test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (dir / "args").string() +
                               ".tmp\"\n/bin/mv \"" + (dir / "args").string() + ".tmp\" \"" + (dir / "args").string() +
                               "\"\n");
  ::chmod(script.c_str(), 0700);
}

std::string wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 300 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(10ms);
  return test::read_file(p);
}

TEST(Launcher, BrowserGetsTheAddressAsOneArgumentAndNoDescriptors) {
  TempDir dir;
  // Opened without O_CLOEXEC, as a listening socket may be.
  const int leaked = ::open("/dev/null", O_RDONLY);
  const auto script = dir / "xdg-open";
  // Ends with 0 as a real opener does: a quick failure would be reported as one.
  test::write_file(script, "#!/bin/sh\n[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo leaked > \"" +
                               (dir / "fd").string() + "\"\nexit 0\n");
  ::chmod(script.c_str(), 0700);
  install_fake_opener(dir, "gio");
  {
    ScopedEnv path("PATH", dir.path().c_str());
    ASSERT_TRUE(launch_url_opener("https://example.com/"));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(dir / "fd"));
  ::close(leaked);

  std::filesystem::remove(script);
  install_fake_opener(dir, "xdg-open");
  ScopedEnv path("PATH", dir.path().c_str());
  const std::string url = "https://example.com/a b?q=$(touch " + (dir / "pwned").string() + ");x=`id`&y='z'";
  ASSERT_TRUE(launch_url_opener(url));
  EXPECT_EQ(wait_for_file(dir / "args"), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(Launcher, FallsBackToGioAndRefusesOtherSchemes) {
  TempDir dir;
  install_fake_opener(dir, "gio");
  ScopedEnv path("PATH", dir.path().c_str());
  ASSERT_TRUE(launch_url_opener("http://example.com/"));
  EXPECT_EQ(wait_for_file(dir / "args"), "open\nhttp://example.com/\n");
  for (const char* bad : {"file:///etc/passwd", "-x", "brimvale://settings", "javascript:alert(1)"})
    EXPECT_FALSE(launch_url_opener(bad)) << bad;

  ScopedEnv empty("PATH", (dir / "none").c_str());
  EXPECT_FALSE(launch_url_opener("https://example.com/"));
}

// The browser the opener runs may stay in the foreground: the window's
// thread does not wait for it, and it lives on in a session of its own.
TEST(Launcher, OpenerIsHandedOverAtOnceInASessionOfItsOwn) {
  test::OrphanReaper reaper;
  TempDir dir;
  const auto script = dir / "xdg-open";
  test::write_file(script, "#!/bin/sh\necho $$ > '" + (dir / "pid").string() + "'\nexec /bin/sleep 30\n");
  ::chmod(script.c_str(), 0700);
  ScopedEnv path("PATH", dir.path().c_str());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(launch_url_opener("https://example.com/"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  const std::string pid_text = wait_for_file(dir / "pid");
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  reaper.end_session_of(pid);
  EXPECT_TRUE(test::alive(pid));
  EXPECT_NE(::getsid(pid), ::getsid(0));
}

TEST(Launcher, ProgramImageIsCapturedOnce) {
  const char* argv[] = {"prog", "brimvale://pair"};
  const ProgramImage image = capture_program_image(2, argv);
  EXPECT_EQ(image.path, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(image.argv, (std::vector<std::string>{"prog", "brimvale://pair"}));
}

// Runs `body` in a child and gives back its exit status.
template <class F>
int in_child(F body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Launcher, ExecClosesInheritedDescriptors) {
  // A descriptor opened without O_CLOEXEC (as a listener may be) must not
  // reach the new program.
  const int status = in_child([] {
    const int fd = ::open("/dev/null", O_RDONLY);
    const std::string check = "test ! -e /proc/self/fd/" + std::to_string(fd) + " && exit 7";
    exec_program(ProgramImage{"/bin/sh", {"sh", "-c", check}});
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(in_child([] { exec_program(ProgramImage{"/nonexistent/brimvale", {"brimvale"}}); }), 99);
}

TEST(Launcher, RestartStopsTheServerFirstButWaitsBoundedly) {
  // The server stops at once: the restart goes ahead without the full wait.
  EXPECT_EQ(in_child([] {
              std::atomic<bool> stopped{false};
              restart_after_update([&] { stopped = true; }, stopped, ProgramImage{"/bin/sh", {"sh", "-c", "exit 5"}});
            }),
            5);
  // A server that never stops delays the restart by about 150 + 450 ms only.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(in_child([] {
              std::atomic<bool> stopped{false};
              restart_after_update([] {}, stopped, ProgramImage{"/bin/sh", {"sh", "-c", "exit 6"}});
            }),
            6);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 590ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
