// Durable writes through the HTTP API of a running server: W keep-alive
// connections, each looping "POST /api/todos, then DELETE that to-do" for D
// seconds. Every acknowledged change (a 200 to either) is one op. Prints
// "ops ops_per_s p50_ms p99_ms errors".
//   bench_http_writers PORT W SECONDS
// Seeding: W connections create N to-dos in all and leave them; prints the
// count created.
//   bench_http_writers PORT W seed N
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using Client = bench::HttpClient;

// Drives a running server over several keep-alive connections, one thread each, either to leave a
// number of to-dos behind or to time create and delete pairs until a deadline. Both modes take a
// 200 as success, and a connection stops at its first other answer. In the timed mode the threads
// connect first and start together; each keeps its own samples and merges them at the end.
std::string created_id(const std::string& body) {
  const auto at = body.find("\"id\":\"");
  if (at == std::string::npos) return {};
  const auto end = body.find('"', at + 6);
  // Steps over the 6 characters of the key and opening quote: in {"id":"ab12"} the key is at 1 and
  // the closing quote at 11, which leaves 4 characters. Without a complete id the result is empty.
  return end == std::string::npos ? std::string() : body.substr(at + 6, end - at - 6);
}

using bench::pct;

// Workers draw numbers from one counter, so no title is used twice however many connections there
// are. Returns 0 only if the full count was created.
int seed(std::uint16_t port, int conns, int total) {
  std::atomic<int> next{0}, made{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c)
    threads.emplace_back([&] {
      Client client(port);
      std::string body;
      // The draw is atomic. Each worker that meets no error ends by drawing a number at or past
      // the total.
      for (int k; (k = next++) < total;) {
        const std::string payload = R"({"title":"seeded to-do )" + std::to_string(k) + R"("})";
        auto s = client.call(http::verb::post, "/api/todos", payload, body);
        if (!s || *s != 200) {
          std::fprintf(stderr, "seeding: POST answered %d: %s\n", s ? *s : -1, body.c_str());
          // This number is not drawn again, so the count falls short and the exit code becomes 1.
          return;
        }
        ++made;
      }
    });
  for (auto& t : threads) t.join();
  std::printf("%d\n", made.load());
  return made.load() == total ? 0 : 1;
}

int churn(std::uint16_t port, int conns, double seconds) {
  std::mutex mu;
  std::vector<double> all_ms;
  std::atomic<long> ops{0}, errors{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Not atomic: it is written before go is set and read only after go is seen, and that order
  // makes it visible to the threads.
  Clock::time_point until;
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c)
    threads.emplace_back([&, c] {
      Client client(port);
      std::vector<double> ms;
      std::string body;
      ++ready;
      while (!go) std::this_thread::yield();
      const std::string payload = R"({"title":"bench writer )" + std::to_string(c) + R"("})";
      while (Clock::now() < until) {
        auto t0 = Clock::now();
        auto s = client.call(http::verb::post, "/api/todos", payload, body);
        auto t1 = Clock::now();
        if (!s || *s != 200) {
          ++errors;
          std::fprintf(stderr, "POST answered %d: %s\n", s ? *s : -1, body.c_str());
          break;
        }
        // An answer that comes after the deadline is not counted, to match the fixed duration used
        // for the rate.
        if (t1 < until) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        const std::string id = created_id(body);
        // The to-do is removed even past the end, so the state ends as it began.
        s = client.call(http::verb::delete_, "/api/todos/" + id, "", body);
        auto t2 = Clock::now();
        if (!s || *s != 200) {
          ++errors;
          std::fprintf(stderr, "DELETE answered %d: %s\n", s ? *s : -1, body.c_str());
          break;
        }
        if (t2 < until) ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      }
      // Taken once per thread, after its loop, so the lock does not disturb the timings.
      std::lock_guard lock(mu);
      all_ms.insert(all_ms.end(), ms.begin(), ms.end());
    });
  while (ready < conns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = Clock::now();
  until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  // The planned length, not the time until the joins: 2,500 samples in 10 seconds print as 250.0
  // per second, even if the last deletes run over.
  const double wall = std::chrono::duration<double>(until - start).count();
  ops = static_cast<long>(all_ms.size());
  std::printf("%ld %.1f %.3f %.3f %ld\n", ops.load(), static_cast<double>(ops) / wall, pct(all_ms, 0.5),
              pct(all_ms, 0.99), errors.load());
  // One failed request is enough for exit code 1, though the figures are still printed.
  return errors ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT W SECONDS | %s PORT W seed N\n", argv[0], argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  // At least one connection, even for zero or text that is no number.
  const int conns = std::max(1, std::atoi(argv[2]));
  try {
    // Without N the total is 0: nothing is created, 0 is printed and the exit code is 0.
    if (std::string(argv[3]) == "seed") return seed(port, conns, argc > 4 ? std::atoi(argv[4]) : 0);
    return churn(port, conns, std::atof(argv[3]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
