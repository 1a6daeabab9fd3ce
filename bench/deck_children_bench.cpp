// To-do creates (POST /api/todos, each a save) with no deck child running and
// while 64 deck shell commands stay, side by side in one run. The two phases
// alternate in rounds, so the machine's own drift falls on both alike, and
// each create is deleted again untimed, so every phase saves a state of one
// size. Prints the median and p99 of each and their ratio.
// Usage: bench_deck_children [client_threads] [creates_per_thread_per_round] [rounds]
//        (cmake --build build-rel --target bench_deck_children)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "runtime/child_process.hpp"
#include "support/live_server.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void measure(bv::test::Server& s, int threads, int per_thread, std::vector<double>& into) {
  std::vector<std::vector<double>> took(threads);
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t)
    clients.emplace_back([&, t] {
      for (int k = 0; k < per_thread; ++k) {
        const auto t0 = Clock::now();
        auto r = s.post_json("/api/todos", R"({"title":"bench"})");
        took[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (r.status != 200) std::fprintf(stderr, "status %d\n", r.status);
        const bv::json::ParseResult created = bv::json::parse(r.body, bv::json::DupKeys::Keep);
        if (created.ok() && created.value.contains("id"))
          (void)s.call("DELETE", "/api/todos/" + created.value["id"].get<std::string>());
      }
    });
  for (auto& c : clients) c.join();
  for (auto& v : took) into.insert(into.end(), v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  const int per_thread = argc > 2 ? std::atoi(argv[2]) : 100;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 6;
  constexpr std::size_t kChildren = 64;
  // The test server's blocking pool of two threads, fewer than the program's
  // sixteen, and a deadline past the run.
  bv::test::Server s(nullptr, true, [](bv::ServerStartConfig& c) { c.deck_action_timeout = 120s; });
  const std::filesystem::path pids = s.dir / "pids";
  (void)s.app->store->mutate_state([&](bv::PersistentState& st) {
    st.deck.pages.front().slots = {bv::DeckSlot{"stay", 0, "stay", "todo", bv::DeckIconSource::app,
                                                bv::DeckActionType::shell,
                                                "echo $$ >> '" + pids.string() + "'; exec sleep 120", std::nullopt}};
  });

  std::vector<double> idle, busy;
  std::vector<double> warm;
  measure(s, threads, 20, warm);
  for (int round = 0; round < rounds; ++round) {
    measure(s, threads, per_thread, idle);
    std::vector<std::thread> invocations;
    for (std::size_t i = 0; i < kChildren; ++i)
      invocations.emplace_back([&s] { (void)s.post_json("/api/deck/invoke", R"({"slotId":"stay"})"); });
    for (int k = 0; k < 1000 && s.app->children->live_children() < kChildren; ++k) std::this_thread::sleep_for(10ms);
    if (s.app->children->live_children() != kChildren) std::fprintf(stderr, "not all children ran\n");
    measure(s, threads, per_thread, busy);
    // Ended from outside, as a user's kill would: the runner goes on.
    std::ifstream in(pids);
    for (long pid = 0; in >> pid;) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    for (auto& t : invocations) t.join();
    std::filesystem::remove(pids);
  }

  std::printf("to-do creates, %d clients x %d each, %d rounds of each phase\n", threads, per_thread, rounds);
  std::printf("%-20s p50 %8.0f us   p99 %8.0f us\n", "0 deck children", percentile(idle, 0.5), percentile(idle, 0.99));
  std::printf("%-20s p50 %8.0f us   p99 %8.0f us\n", "64 deck children", percentile(busy, 0.5), percentile(busy, 0.99));
  std::printf("ratio with/without  p50 %8.2f      p99 %8.2f\n", percentile(busy, 0.5) / percentile(idle, 0.5),
              percentile(busy, 0.99) / percentile(idle, 0.99));
  return 0;
}
