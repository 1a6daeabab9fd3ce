// GET /api/state and a cached GET /api/weather under load, first with no
// widget fetch under way, then while every outside service stalls (news
// refreshes, watch-list saves and city searches waiting out the 10-second
// time-out). Prints p50 and p99 of each.
// Usage: bench_widget_stall [client_threads] [requests_per_thread]
//        (cmake --build build --target bench_widget_stall)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/live_server.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// All four values are in microseconds. The return statement of measure fills them by position, so
// the order here matters.
struct Figures {
  double p50_state, p99_state, p50_weather, p99_weather;
};

// Takes the samples by value because it sorts them. The index p * size is cut to a whole number:
// with 10 samples, p 0.5 gives index 5 and p 0.99 gives index 9, the largest. The min keeps p 1
// inside the vector, and an empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

Figures measure(bv::test::Server& s, int threads, int per_thread) {
  // Thread t appends just to state[t] and weather[t], so the timing loop needs no lock that would
  // add waiting to the figures.
  std::vector<std::vector<double>> state(threads), weather(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int k = 0; k < per_thread; ++k) {
        // Even k asks for the state and odd k for the weather: 500 requests per thread give 250
        // samples of each.
        const bool w = k % 2 == 1;
        const auto t0 = Clock::now();
        auto r = s.call("GET", w ? "/api/weather" : "/api/state");
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        // A reply other than 200 is reported, but its time still counts.
        if (r.status != 200) std::fprintf(stderr, "status %d\n", r.status);
        (w ? weather : state)[t].push_back(us);
      }
    });
  }
  // The per-thread samples may be read only after their threads have ended.
  for (auto& th : pool) th.join();
  std::vector<double> all_state, all_weather;
  for (int t = 0; t < threads; ++t) {
    all_state.insert(all_state.end(), state[t].begin(), state[t].end());
    all_weather.insert(all_weather.end(), weather[t].begin(), weather[t].end());
  }
  return {percentile(all_state, 0.5), percentile(all_state, 0.99), percentile(all_weather, 0.5),
          percentile(all_weather, 0.99)};
}

void print(const char* what, const Figures& f) {
  std::printf("%-22s /api/state p50 %7.0f us  p99 %7.0f us   /api/weather p50 %7.0f us  p99 %7.0f us\n", what,
              f.p50_state, f.p99_state, f.p50_weather, f.p99_weather);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int per_thread = argc > 2 ? std::atoi(argv[2]) : 500;
  bv::test::HttpTestServer upstream;
  bv::test::ScriptedReply forecast;
  forecast.body = R"({"current":{"temperature_2m":18.2,"weather_code":2,"is_day":1}})";
  upstream.route("/v1/forecast", forecast);
  // These widget addresses point at the local upstream, so its routes decide whether a fetch
  // answers or stalls.
  bv::test::Server s(nullptr, true, [&](bv::ServerStartConfig& c) {
    c.widgets.weather_forecast = c.widgets.weather_geocoding = c.widgets.stock_quote = upstream.origin();
    c.widgets.news_hn_api = c.widgets.news_v2ex_api = c.widgets.news_aihot_api = upstream.origin();
    c.widgets.network_fetch_enabled = true;
  });
  if (s.call("GET", "/api/weather").status != 200) return 1;  // the cache holds a forecast from now on

  print("no fetch under way", measure(s, threads, per_thread));
  print("  and once more", measure(s, threads, per_thread));

  bv::test::ScriptedReply stall;
  stall.mode = bv::test::ScriptedReply::Mode::Stall;
  // The forecast route is replaced too, so a weather request that went past the cache would now
  // wait as well.
  for (const char* path :
       {"/v1/search", "/api/v1/search", "/api/topics/hot.json", "/api/v1/hot-topics", "/q=sh600519", "/v1/forecast"})
    upstream.route(path, stall);
  std::vector<std::thread> stalled;
  // Four refreshes, two saves and two searches make the 8 of the label below. These threads are
  // not joined, so main must not return normally: destroying a joinable std::thread ends the
  // program through std::terminate.
  for (int k = 0; k < 4; ++k) stalled.emplace_back([&] { (void)s.call("POST", "/api/news/refresh"); });
  for (int k = 0; k < 2; ++k)
    stalled.emplace_back([&] { (void)s.put_json("/api/settings/stocks", R"({"codes":["sh600519"]})"); });
  for (int k = 0; k < 2; ++k) stalled.emplace_back([&] { (void)s.call("GET", "/api/weather/search?q=Paris"); });
  // Gives the eight requests time to get under way before the timing starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = Clock::now();
  const Figures f = measure(s, threads, per_thread);
  // Covers the first stalled run alone. Close to 10 s, some samples may have been taken after the
  // fetches had timed out.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  print("8 fetches stalled", f);
  print("  and once more", measure(s, threads, per_thread));
  // One request is subtracted for the forecast fetched before the stall.
  std::printf(
      "(%d client threads x %d requests; the stalled run took %.1f s of the 10 s time-out; %zu requests "
      "reached the stalled service)\n",
      threads, per_thread, secs, upstream.requests().size() - 1);
  // _Exit does not flush stdio buffers, so the figures could be lost without this.
  std::fflush(stdout);
  // The stalled fetches would hold the orderly shutdown for their time-out.
  std::_Exit(0);
}
