/*
 * Checks that one holder per directory serves later starts over a Unix socket. acquire either
 * returns a live guard with Outcome::Acquired or passes the new start's arguments, directory and
 * token to the holder and returns Outcome::Handed without a guard. The holder's callback runs on
 * the guard's thread, so tests that look at what arrived go through Inbox and wait. The rest
 * covers what a holder leaves behind, bad directories, bad messages on the raw socket, release
 * with a stalled peer, and the message encoding.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/instance_guard.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;
using namespace std::chrono_literals;

namespace {

// Collects the starts the callback sees (it runs on the guard's thread).
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondStart> got;

  // The callback keeps a pointer to this Inbox, so the Inbox must outlive the guard. The tests
  // declare it first, which destroys it last.
  std::function<void(SecondStart)> callback() {
    return [this](SecondStart s) {
      std::lock_guard lk(m);
      got.push_back(std::move(s));
      cv.notify_all();
    };
  }
  // Returns false if fewer than n starts arrive within 3 s. The condition is checked before
  // sleeping, so a start that came in earlier is not missed.
  bool wait_for(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 3s, [&] { return got.size() >= n; });
  }
};

SecondStart start_of(std::vector<std::string> argv, std::string cwd = "/", std::string token = "") {
  return SecondStart{std::move(argv), std::move(cwd), std::move(token)};
}

// Returns a connected descriptor that the caller must close, or -1. The address is zeroed and one
// byte less than its size is copied, so the path stays terminated.
int connect_to(const std::filesystem::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(InstanceGuard, SecondStartIsHandedToTheHolder) {
  TempDir tmp;
  auto dir = tmp / "guard";
  Inbox inbox;
  auto first = InstanceGuard::acquire(dir, start_of({"brimvale"}), inbox.callback());
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->first, InstanceGuard::Outcome::Acquired);
  ASSERT_TRUE(first->second.has_value());
  EXPECT_EQ(test::mode_of(dir), 0700u);
  EXPECT_EQ(test::mode_of(dir / "instance.sock"), 0600u);

  auto second = InstanceGuard::acquire(dir, start_of({"brimvale", "--route", "/x y"}, "/home/u", "tok-1"),
                                       [](SecondStart) { ADD_FAILURE() << "second start must not serve"; });
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->first, InstanceGuard::Outcome::Handed);
  EXPECT_FALSE(second->second.has_value());

  // Handed comes back on this thread while the callback runs on another, so the entry is waited
  // for before the lock is taken and it is read.
  ASSERT_TRUE(inbox.wait_for(1));
  std::lock_guard lk(inbox.m);
  EXPECT_EQ(inbox.got[0].argv, (std::vector<std::string>{"brimvale", "--route", "/x y"}));
  EXPECT_EQ(inbox.got[0].cwd, "/home/u");
  EXPECT_EQ(inbox.got[0].activation_token, "tok-1");
}

TEST(InstanceGuard, ReleasedGuardCanBeTakenAgainAndMovesKeepServing) {
  TempDir tmp;
  Inbox inbox;
  {
    auto first = InstanceGuard::acquire(tmp.path(), start_of({"a"}), nullptr);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->first, InstanceGuard::Outcome::Acquired);
  }
  // Leaving the block destroyed the guard, which removes its socket file.
  EXPECT_FALSE(std::filesystem::exists(tmp / "instance.sock"));

  auto again = InstanceGuard::acquire(tmp.path(), start_of({"b"}), inbox.callback());
  ASSERT_TRUE(again) << again.error().chain();
  ASSERT_EQ(again->first, InstanceGuard::Outcome::Acquired);
  InstanceGuard moved = std::move(*again->second);
  // Destroys the moved-from guard. That must neither stop the serving nor remove the socket, or
  // the next acquire would not be handed over.
  again->second.reset();

  auto handed = InstanceGuard::acquire(tmp.path(), start_of({"c"}), nullptr);
  ASSERT_TRUE(handed) << handed.error().chain();
  EXPECT_EQ(handed->first, InstanceGuard::Outcome::Handed);
  ASSERT_TRUE(inbox.wait_for(1));
}

TEST(InstanceGuard, StaleLockAndSocketFilesDoNotBlock) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  test::write_file(tmp / "instance.lock", "");
  // A real socket file with nobody listening, as a killed holder leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (tmp / "instance.sock").c_str(), sizeof(addr.sun_path) - 1);
  // Bound but never listening: connections are refused, and the file stays after the descriptor is
  // closed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);

  Inbox inbox;
  auto g = InstanceGuard::acquire(tmp.path(), start_of({"a"}), inbox.callback());
  ASSERT_TRUE(g) << g.error().chain();
  EXPECT_EQ(g->first, InstanceGuard::Outcome::Acquired);
  auto h = InstanceGuard::acquire(tmp.path(), start_of({"b"}), nullptr);
  ASSERT_TRUE(h) << h.error().chain();
  EXPECT_EQ(h->first, InstanceGuard::Outcome::Handed);
  EXPECT_TRUE(inbox.wait_for(1));
}

TEST(InstanceGuard, HolderKilledWithSigkillLeavesNoBlock) {
  TempDir tmp;
  // The child reports through this pipe once it holds the guard; without the wait the parent could
  // kill it before there was anything to leave behind.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto g = InstanceGuard::acquire(tmp.path(), start_of({"child"}), nullptr);
    char ok = (g && g->first == InstanceGuard::Outcome::Acquired) ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    // The child must never return into the test framework, so it sleeps here, still holding the
    // guard, until it is killed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // SIGKILL lets no destructor run, so the socket file is still there for the next acquire to deal
  // with.
  EXPECT_TRUE(std::filesystem::exists(tmp / "instance.sock"));

  Inbox inbox;
  auto g = InstanceGuard::acquire(tmp.path(), start_of({"parent"}), inbox.callback());
  ASSERT_TRUE(g) << g.error().chain();
  EXPECT_EQ(g->first, InstanceGuard::Outcome::Acquired);
  auto h = InstanceGuard::acquire(tmp.path(), start_of({"later"}), nullptr);
  ASSERT_TRUE(h) << h.error().chain();
  EXPECT_EQ(h->first, InstanceGuard::Outcome::Handed);
  EXPECT_TRUE(inbox.wait_for(1));
}

TEST(InstanceGuard, RefusesAnOpenDirectory) {
  TempDir tmp;
  auto dir = tmp / "open";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // chmod is not subject to the umask, so the directory really becomes writable for everyone.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto g = InstanceGuard::acquire(dir, start_of({"a"}), nullptr);
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().chain().find("writable"), std::string::npos) << g.error().chain();
  // The refusal comes before the lock file is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "instance.lock"));

  test::write_file(tmp / "file", "");
  EXPECT_FALSE(InstanceGuard::acquire(tmp / "file", start_of({"a"}), nullptr));
}

TEST(InstanceGuard, MalformedMessagesAreDroppedAndServingGoesOn) {
  TempDir tmp;
  Inbox inbox;
  auto g = InstanceGuard::acquire(tmp.path(), start_of({"a"}), inbox.callback());
  ASSERT_TRUE(g);
  ASSERT_EQ(g->first, InstanceGuard::Outcome::Acquired);
  auto sock = tmp / "instance.sock";

  // The first four bytes give the body length, lowest byte first: \x05 announces the five bytes of
  // "hello". Explicit sizes are needed because a plain literal would end at its first NUL. The
  // literals are split before "BVI1" because B is a hex digit and would be read as part of the
  // \x00 before it.
  std::vector<std::string> junk = {
      std::string(),                            // connect and hang up
      std::string("\xff\xff\xff\x7f", 4),       // oversized length
      std::string("\x05\x00\x00\x00hello", 9),  // no magic
      std::string("\x08\x00\x00\x00"
                  "BVI1\xff\xff\xff\xff",
                  12),  // absurd argc
      std::string("\x04\x00\x00\x00"
                  "BVI1",
                  8),                      // truncated body
      std::string("\x10\x00\x00\x00", 4),  // promises a body, sends none
  };
  for (const auto& j : junk) {
    int fd = connect_to(sock);
    ASSERT_GE(fd, 0);
    if (!j.empty()) {
      ASSERT_EQ(::send(fd, j.data(), j.size(), MSG_NOSIGNAL), static_cast<ssize_t>(j.size()));
    }
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    // Zero means the guard closed the connection and a negative value an error; 1 would be an
    // acknowledgement.
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0) << "junk must not be acknowledged";
    ::close(fd);
  }

  auto h = InstanceGuard::acquire(tmp.path(), start_of({"b", "--x"}, "/tmp", ""), nullptr);
  ASSERT_TRUE(h) << h.error().chain();
  EXPECT_EQ(h->first, InstanceGuard::Outcome::Handed);
  ASSERT_TRUE(inbox.wait_for(1));
  std::lock_guard lk(inbox.m);
  // Exactly one entry shows that none of the junk reached the callback.
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].argv, (std::vector<std::string>{"b", "--x"}));
}

TEST(InstanceGuard, ReleaseIsPromptWhileAPeerStalls) {
  TempDir tmp;
  auto g = InstanceGuard::acquire(tmp.path(), start_of({"a"}), nullptr);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->first, InstanceGuard::Outcome::Acquired);
  int fd = connect_to(tmp / "instance.sock");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "\x10\x00", 2, MSG_NOSIGNAL), 2);  // half a header, then silence
  // Gives the guard time to accept the connection and start on the unfinished header, so that the
  // release meets a read in progress.
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  g->second.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_FALSE(std::filesystem::exists(tmp / "instance.sock"));
  ::close(fd);
}

TEST(InstanceGuard, MessageRoundTripsAndRejectsTrailingBytes) {
  // An empty argument and one with a NUL inside must survive, which an encoding that relies on
  // terminators could not manage. The size 3 keeps the bytes a, NUL and b.
  SecondStart s = start_of({"brimvale", "", std::string("a\0b", 3)}, "/w", "T");
  auto body = encode_second_start(s);
  auto back = decode_second_start(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->argv, s.argv);
  EXPECT_EQ(back->cwd, "/w");
  EXPECT_EQ(back->activation_token, "T");
  EXPECT_FALSE(decode_second_start(body + "x"));
  EXPECT_FALSE(decode_second_start(body.substr(0, body.size() - 1)));
}

TEST(InstanceGuard, DefaultDirFollowsRuntimeDir) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/42", 1);
  EXPECT_EQ(InstanceGuard::default_dir(), std::filesystem::path("/run/user/42/brimvale-panel"));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(InstanceGuard::default_dir(), std::filesystem::path("/tmp/brimvale-panel-" + std::to_string(::getuid())));
  // If the variable was not set before, the unsetenv above has already restored that state.
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
