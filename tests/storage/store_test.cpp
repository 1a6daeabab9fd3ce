/*
 * Exercises save_state and StateStore on real files in a temporary directory: permissions, refused
 * and failed saves, concurrent writers, and processes killed while saving. States come from
 * versioned_state or first_run_settings, and read_back parses the file again so that disk and
 * snapshot_state can be compared. The kill tests fork a child that saves without end, and the
 * parent judges the file only after waitpid. The second of them also needs a pipe, over which the
 * child reports each change after its save has returned.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "json/json.hpp"
#include "storage/first_run.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

constexpr std::int64_t kNow = 1'767'225'570'000;

// A distinct, recognisable state per version number.
PersistentState versioned_state(int version) {
  PersistentState s = first_run_settings(kNow);
  for (int i = 0; i <= version % 40; ++i)
    s.todos.push_back({"v" + std::to_string(version) + "-" + std::to_string(i), "待办 " + std::to_string(i), i % 2 == 0,
                       TodoPriority::p2, "", "", TodoSource::local, version});
  return s;
}

Result<PersistentState> read_back(const std::filesystem::path& path) {
  json::ParseResult p = json::parse(test::read_file(path), json::DupKeys::Collapse);
  // A parse failure becomes an Error, so a damaged file shows up as a failed result with its
  // message.
  if (!p.ok()) return Error(p.error->message());
  return read_persistent_state(p.value, kNow);
}

TEST(StateStore, SaveWritesAPrivateFileAndNoTemporaryFile) {
  TempDir dir;
  auto path = dir / "state.json";
  // The old file starts with mode 0644, so the 0600 check shows that a save does not keep the mode
  // of the file it replaces.
  test::write_file(path, "old");
  ::chmod(path.c_str(), 0644);
  PersistentState s = versioned_state(3);
  ASSERT_TRUE(save_state(path, s));
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_TRUE(test::temp_files(dir.path()).empty());
  std::string text = test::read_file(path);
  // Stops the test on a shorter text, where size() - 2 would wrap around and substr would throw.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_EQ(read_back(path).value(), s);
}

TEST(StateStore, MutateInstallsOnlyAfterASuccessfulSave) {
  TempDir dir;
  auto path = dir / "state.json";
  StateStore store(path, versioned_state(1));
  ASSERT_TRUE(save_state(path, store.snapshot_state()));

  // Whatever the lambda returns comes back inside the result: the list is empty before the push,
  // so the size it reports is 1.
  auto added = store.mutate_state([](PersistentState& s) {
    s.hiddenCustom.push_back("x");
    return s.hiddenCustom.size();
  });
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 1u);
  EXPECT_EQ(read_back(path).value(), store.snapshot_state());

  // A change that fails saves nothing.
  const std::string before = test::read_file(path);
  // The declared return type lets the lambda return an Error. It clears the list before refusing,
  // so the size of 1 checked below shows that its edits did not reach the live state.
  auto refused = store.mutate_state([](PersistentState& s) -> Result<int> {
    s.hiddenCustom.clear();
    return Error("refused");
  });
  EXPECT_EQ(refused.error().message, "refused");
  EXPECT_EQ(store.snapshot_state().hiddenCustom.size(), 1u);
  EXPECT_EQ(test::read_file(path), before);

  // The directory is gone: the save fails and the live state is untouched.
  const PersistentState live = store.snapshot_state();
  std::filesystem::remove_all(dir.path());
  auto lost = store.mutate_state([](PersistentState& s) { s.todos.clear(); });
  ASSERT_FALSE(lost);
  const std::string& msg = lost.error().message;
  const std::string tail = " at path \"" + dir.path().string() + "/.tmp";
  ASSERT_NE(msg.find(tail), std::string::npos) << msg;
  // Pins the end of the message: after ".tmp" there is room for exactly six more characters and a
  // closing quote, hence 6 + 1.
  EXPECT_EQ(msg.size(), msg.find(tail) + tail.size() + 6 + 1) << msg;
  EXPECT_EQ(store.snapshot_state(), live);
}

TEST(StateStore, FileInPlaceOfTheDirectoryFailsTheSave) {
  TempDir dir;
  // A regular file in the middle of the path makes the save fail for root too, which a permission
  // bit would not.
  test::write_file(dir / "data", "not a directory");
  StateStore store(dir / "data" / "state.json", versioned_state(2));
  const PersistentState live = store.snapshot_state();
  auto r = store.mutate_state([](PersistentState& s) { s.todos.clear(); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Not a directory"), std::string::npos) << r.error().message;
  EXPECT_EQ(store.snapshot_state(), live);
  EXPECT_EQ(test::read_file(dir / "data"), "not a directory");
}

TEST(StateStore, ReadOnlyDirectoryFailsTheSave) {
  TempDir dir;
  auto path = dir / "state.json";
  const PersistentState initial = versioned_state(4);
  ASSERT_TRUE(save_state(path, initial));
  const std::string before = test::read_file(path);
  ::chmod(dir.path().c_str(), 0555);
  // Root ignores permission bits, so the save runs as an unprivileged user.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it. Exit codes carry the verdict to the parent: 3 could not drop root, 1 the save
    // succeeded, 2 wrong error text, 4 the live state changed, 0 as expected.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    StateStore store(path, initial);
    auto r = store.mutate_state([](PersistentState& s) { s.todos.clear(); });
    // _exit skips destructors and exit handlers, so the child does not tear down objects it shares
    // by copy with the parent's test, such as dir.
    if (r) _exit(1);
    if (r.error().message.find("Permission denied") == std::string::npos) _exit(2);
    _exit(store.snapshot_state() == initial ? 0 : 4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(test::read_file(path), before);
  EXPECT_TRUE(test::temp_files(dir.path()).empty());
}

TEST(StateStore, ConcurrentChangesSaveOneAfterAnother) {
  TempDir dir;
  auto path = dir / "state.json";
  StateStore store(path, first_run_settings(kNow));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k)
        ASSERT_TRUE(store.mutate_state([&](PersistentState& s) { s.hiddenCustom.push_back(std::to_string(t)); }));
    });
  for (auto& th : threads) th.join();
  // 8 threads times 10 changes. An update that overwrote another one would leave fewer than 80
  // entries.
  EXPECT_EQ(store.snapshot_state().hiddenCustom.size(), 80u);
  EXPECT_EQ(read_back(path).value(), store.snapshot_state());
  EXPECT_TRUE(test::temp_files(dir.path()).empty());
}

// A process killed at any moment of a save leaves a file that loads and holds
// one of the states that were written.
TEST(StateStore, SigkillDuringSavesNeverCorruptsTheFile) {
  TempDir dir;
  auto path = dir / "state.json";
  // A valid file must exist before the first fork, since a kill may land before the child has
  // finished any save.
  ASSERT_TRUE(save_state(path, versioned_state(0)));
  // The fixed seed repeats the same delays in every run, but where each kill lands still depends
  // on scheduling.
  std::mt19937 rng(12345);
  int next = 1;
  for (int round = 0; round < 60; ++round) {
    const int first = next;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The loop has no end, so the child leaves it only through SIGKILL and never runs the
      // parent's part below.
      for (int v = first;; ++v) (void)save_state(path, versioned_state(v));
    }
    usleep(std::uniform_int_distribution<int>(200, 15000)(rng));
    kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped nothing writes to the file any more, so the read below sees its
    // final content.
    waitpid(pid, &status, 0);
    next += 1000;

    auto loaded = read_back(path);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message;
    ASSERT_FALSE(loaded->todos.empty());
    const int version = static_cast<int>(loaded->todos[0].updatedAt);
    EXPECT_EQ(*loaded, versioned_state(version)) << "round " << round;
  }
  // Leftovers show that kills landed in the middle of saves.
  RecordProperty("interrupted_saves", static_cast<int>(test::temp_files(dir.path()).size()));
}

// Writers that save at the same time share saves; a failed save fails each
// change it holds and installs none of them.
TEST(StateStore, AFailedGroupSaveFailsEveryChangeInIt) {
  TempDir dir;
  test::write_file(dir / "data", "not a directory");
  StateStore store(dir / "data" / "state.json", versioned_state(2));
  const PersistentState live = store.snapshot_state();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k)
        if (!store.mutate_state([&](PersistentState& s) { s.hiddenCustom.push_back(std::to_string(t)); })) ++failed;
    });
  for (auto& th : threads) th.join();
  // 8 threads times 5 changes, and each caller must hear of the failure itself, even when its
  // change shared a save with others.
  EXPECT_EQ(failed.load(), 40);
  EXPECT_EQ(store.snapshot_state(), live);
  // A later change starts again from the installed state.
  std::filesystem::remove(dir / "data");
  // With a directory where the file was, the same store path can be written, so the next change
  // can succeed without a new store.
  std::filesystem::create_directory(dir / "data");
  ASSERT_TRUE(store.mutate_state([](PersistentState& s) { s.hiddenCustom = {"x"}; }));
  EXPECT_EQ(store.snapshot_state().hiddenCustom, std::vector<std::string>{"x"});
}

// Every change a writer was told is saved is in the file after a kill at any
// moment, with eight writers sharing saves.
TEST(StateStore, SigkillDuringGroupSavesKeepsEveryAcknowledgedChange) {
  TempDir dir;
  auto path = dir / "state.json";
  std::mt19937 rng(777);
  for (int round = 0; round < 30; ++round) {
    // Marks such as "0:0" repeat in each round. Starting from a fresh file keeps a mark saved in
    // an earlier round from standing in for one that was lost.
    ASSERT_TRUE(save_state(path, first_run_settings(kNow)));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // Created after the fork because fork copies only the calling thread; the store and its
      // writers live wholly in the child.
      StateStore store(path, first_run_settings(kNow));
      std::vector<std::thread> writers;
      for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
          for (int k = 0;; ++k) {
            // The newline belongs to the stored entry and also separates marks in the pipe. Writes
            // this short to a pipe are atomic, so marks from different threads do not mix.
            const std::string mark = std::to_string(t) + ":" + std::to_string(k) + "\n";
            // The mark is sent only after the save has returned. A kill between the two steps
            // leaves a saved change without a report, which the test accepts; the reverse is a
            // failure.
            if (!store.mutate_state([&](PersistentState& s) { s.hiddenCustom.push_back(mark); })) _exit(5);
            // Acknowledged: the change is durable.
            if (::write(fds[1], mark.data(), mark.size()) != static_cast<ssize_t>(mark.size())) _exit(6);
          }
        });
      for (auto& w : writers) w.join();
      _exit(0);
    }
    ::close(fds[1]);
    usleep(std::uniform_int_distribution<int>(2000, 20000)(rng));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string acked;
    char buf[4096];
    // read returns 0 only when no write end is open: the parent closed its own above, and the
    // child's went with its death.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) acked.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);

    auto loaded = read_back(path);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message;
    const std::set<std::string> saved(loaded->hiddenCustom.begin(), loaded->hiddenCustom.end());
    std::size_t count = 0;
    // Walks the marks by newline: in "0:0\n1:0\n" the first is found with nl = 3, the lookup uses
    // "0:0\n" and the next search starts at 4. Text after the last newline is ignored.
    for (std::size_t at = 0, nl; (nl = acked.find('\n', at)) != std::string::npos; at = nl + 1, ++count)
      ASSERT_TRUE(saved.count(acked.substr(at, nl - at + 1)))
          << "round " << round << ": lost " << acked.substr(at, nl - at);
    RecordProperty("acknowledged_round_" + std::to_string(round), static_cast<int>(count));
  }
}

}  // namespace
