// Cost of one mutate_state (copy, change, serialize, atomic save) on a state
// of 200 to-dos, against the bare write + fsync + rename of the same bytes in
// the same directory. Run by hand: build/bench_store [dir] [iterations]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/atomic_write.hpp"
#include "runtime/clock.hpp"
#include "storage/first_run.hpp"
#include "storage/store.hpp"

using namespace bv;
using Clock_ = std::chrono::steady_clock;

// Takes its own copy, so sorting leaves the caller's run order alone. The list must not be empty.
// An even count gives the upper of the two middle values: 200 runs pick index 100, the 101st
// smallest.
static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The file is synced before the rename, so the final name does not come to point at data still
// waiting to reach the disk. The temporary file sits in the same directory because rename cannot
// cross file systems.
static void bare_write(const std::filesystem::path& dir, const std::string& bytes, bool dir_sync) {
  auto tmp = dir / ".tmpbench";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::perror("write");
  ::fsync(fd);
  ::rename(tmp.c_str(), (dir / "bare.json").c_str());
  ::close(fd);
  // Syncing the file does not cover its directory entry; this extra sync makes the rename itself
  // durable, and its cost shows as the difference between the two bare series.
  if (dir_sync) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dfd);
    ::close(dfd);
  }
}

int main(int argc, char** argv) {
  std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "brimvale-bench";
  int iterations = argc > 2 ? std::atoi(argv[2]) : 200;
  std::filesystem::create_directories(dir);

  ManualClock clock(1'767'225'570'000);
  PersistentState s = first_run_state(clock);
  for (int k = 0; k < 196; ++k)
    s.todos.push_back({"todo-" + std::to_string(k + 10), "整理第 " + std::to_string(k) + " 项任务的记录与后续计划",
                       false, TodoPriority::p2, "DEV", "补充说明", TodoSource::local, clock.now_ms()});
  StateStore store(dir / "state.json", s);
  const std::string bytes = *write_persistent_state_json(s);

  std::vector<double> store_us, bare_us, bare_dir_us, atomic_us;
  // The four writes take turns within each iteration, so a slow spell of the disk tends to touch
  // all four series instead of skewing one. Each timestamp ends one interval and starts the next,
  // so nothing else belongs between them.
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock_::now();
    (void)store.mutate_state([&](PersistentState& st) { st.todos[0].done = !st.todos[0].done; });
    auto t1 = Clock_::now();
    bare_write(dir, bytes, false);
    auto t2 = Clock_::now();
    bare_write(dir, bytes, true);
    auto t3 = Clock_::now();
    (void)write_file_atomically(dir / "atomic.json", bytes);
    auto t4 = Clock_::now();
    atomic_us.push_back(std::chrono::duration<double, std::micro>(t4 - t3).count());
    store_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    bare_dir_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  const double m_store = median(store_us), m_bare = median(bare_us), m_dir = median(bare_dir_us);
  std::printf("state bytes: %zu, iterations: %d, dir: %s\n", bytes.size(), iterations, dir.c_str());
  std::printf("mutate_state median: %.1f us\n", m_store);
  // A ratio of 1.5 means the store call took half as long again as the plain write.
  std::printf("bare write+fsync+rename median: %.1f us (ratio %.3f)\n", m_bare, m_store / m_bare);
  std::printf("bare write+fsync+rename+dir fsync median: %.1f us (ratio %.3f)\n", m_dir, m_store / m_dir);
  std::printf("write_file_atomically of the same bytes median: %.1f us\n", median(atomic_us));
  std::filesystem::remove_all(dir);
}
