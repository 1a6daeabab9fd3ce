// Durable changes per second with W writers changing the state at once
// (group commit shares the flushes), with the p99 of one change. Run by hand:
// build/bench_writers [dir] [writers] [changes per writer]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage/first_run.hpp"
#include "storage/store.hpp"

using namespace bv;
using Clock_ = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "bv-writers-bench";
  const int writers = argc > 2 ? std::atoi(argv[2]) : 1;
  const int changes = argc > 3 ? std::atoi(argv[3]) : 200;
  std::filesystem::create_directories(dir);
  PersistentState initial = first_run_settings(1'767'225'570'000);
  // About 11 KB on disk, like a state with a few dozen to-dos.
  for (int i = 0; i < 40; ++i)
    initial.todos.push_back({"bench-" + std::to_string(i), "待办 " + std::to_string(i), false, TodoPriority::p2, "", "",
                             TodoSource::local, 0});
  StateStore store(dir / "state.json", initial);
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(writers));
  const auto start = Clock_::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int k = 0; k < changes; ++k) {
        const auto t0 = Clock_::now();
        auto r =
            store.mutate_state([&](PersistentState& s) { s.todos[static_cast<std::size_t>(w % 40)].done ^= true; });
        if (!r) std::fprintf(stderr, "save failed: %s\n", r.error().message.c_str());
        lat[static_cast<std::size_t>(w)].push_back(
            std::chrono::duration<double, std::milli>(Clock_::now() - t0).count());
      }
    });
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock_::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  std::printf("writers=%d changes=%zu  %.0f changes/s  p50 %.2f ms  p99 %.2f ms\n", writers, all.size(),
              static_cast<double>(all.size()) / secs, all[all.size() / 2], all[all.size() * 99 / 100]);
  std::filesystem::remove_all(dir);
}
