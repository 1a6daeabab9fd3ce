// To-do creates (POST /api/todos, each a save) with no deck child running,
// then while 64 deck shell commands stay, side by side. Each create is
// deleted again untimed, so both phases save a state of the same size.
// Prints the median and p99 of each and their ratio.
// Usage: bench_deck_children [client_threads] [creates_per_thread]
//        (cmake --build build-rel --target bench_deck_children)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "runtime/child_process.hpp"
#include "support/live_server.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Figures {
  double p50, p99;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

Figures measure(bv::test::Server& s, int threads, int per_thread) {
  std::vector<std::vector<double>> took(threads);
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t)
    clients.emplace_back([&, t] {
      for (int k = 0; k < per_thread; ++k) {
        const auto t0 = Clock::now();
        auto r = s.post_json("/api/todos", R"({"title":"bench"})");
        took[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (r.status != 200) std::fprintf(stderr, "status %d\n", r.status);
        // Taken away again, untimed, so every phase saves a state of one size.
        const bv::json::ParseResult created = bv::json::parse(r.body, bv::json::DupKeys::Keep);
        if (created.ok() && created.value.contains("id"))
          (void)s.call("DELETE", "/api/todos/" + created.value["id"].get<std::string>());
      }
    });
  for (auto& c : clients) c.join();
  std::vector<double> all;
  for (auto& v : took) all.insert(all.end(), v.begin(), v.end());
  return {percentile(all, 0.5), percentile(all, 0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  const int per_thread = argc > 2 ? std::atoi(argv[2]) : 250;
  constexpr int kChildren = 64;
  // The test server's blocking pool of two threads, fewer than the program's
  // sixteen, and a deadline past the run.
  bv::test::Server s(nullptr, true, [](bv::ServerStartConfig& c) { c.deck_action_timeout = 120s; });
  (void)s.app->store->mutate_state([](bv::PersistentState& st) {
    st.deck.pages.front().slots = {bv::DeckSlot{"stay", 0, "stay", "todo", bv::DeckIconSource::app,
                                                bv::DeckActionType::shell, "exec sleep 120", std::nullopt}};
  });

  (void)measure(s, threads, 20);  // warm-up
  const Figures idle = measure(s, threads, per_thread);

  std::vector<std::thread> invocations;
  for (int i = 0; i < kChildren; ++i)
    invocations.emplace_back([&s] { (void)s.post_json("/api/deck/invoke", R"({"slotId":"stay"})"); });
  for (int k = 0; k < 1000 && s.app->children->live_children() < kChildren; ++k) std::this_thread::sleep_for(10ms);
  const std::size_t running = s.app->children->live_children();
  const Figures busy = measure(s, threads, per_thread);
  bv::stop_children(*s.app);
  for (auto& t : invocations) t.join();

  std::printf("to-do creates, %d clients x %d each\n", threads, per_thread);
  std::printf("%-22s p50 %8.0f us   p99 %8.0f us\n", "0 deck children", idle.p50, idle.p99);
  std::printf("%-22s p50 %8.0f us   p99 %8.0f us   (%zu running)\n", "64 deck children", busy.p50, busy.p99, running);
  std::printf("ratio with/without    p50 %8.2f      p99 %8.2f\n", busy.p50 / idle.p50, busy.p99 / idle.p99);
  const bv::json::ParseResult left = bv::json::parse(s.call("GET", "/api/todos").body, bv::json::DupKeys::Keep);
  std::printf("to-dos left: %zu\n", left.ok() ? left.value.size() : std::size_t(0));
  return 0;
}
