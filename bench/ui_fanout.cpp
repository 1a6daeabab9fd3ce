// Fan-out of one change to N panel sessions of a running server: N /ws/ui
// clients listen while a to-do is toggled through the HTTP API; a round's
// time runs from sending the PATCH to the last session's receipt of the
// dock.snapshot that carries the change. Prints
// "N receipt_p50_ms receipt_p99_ms ack_p99_ms rounds".
// Usage: bench_ui_fanout PORT N ROUNDS   (BENCH_CLIENT_THREADS, default 4,
// sets the session threads)
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// "revision":N of a dock.snapshot, found without parsing the whole text.
std::uint64_t snapshot_revision(const std::string& text) {
  // Only the start of the text is compared, so type has to be the first key. 0 stands for "no
  // snapshot revision", which the reader skips.
  if (text.rfind(R"({"type":"dock.snapshot")", 0) != 0) return 0;
  const auto at = text.find("\"revision\":");
  // 11 is the length of the key with its quotes and colon; for "revision":42, the parse starts at
  // 4 and stops at the comma, giving 42.
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 11, nullptr, 10);
}

// Shared by main, which arms and ends rounds, and the session threads, which record arrivals. Hold
// mu for every field; cv is signalled after each message.
struct Round {
  std::mutex mu;
  std::condition_variable cv;
  int number = 0;           // the round under way; 0 between rounds
  std::uint64_t above = 0;  // a snapshot past this revision carries the change
  std::size_t got = 0;
  Clock::time_point last;
  // Sessions that have had their first snapshot; unlike got, it is not reset between rounds.
  std::size_t ready = 0;
  std::uint64_t max_rev = 0;
};

// Each pending read holds a shared_ptr to its session, so a session must be owned by one before
// start(). Its handlers run on a strand, one at a time, hence buf_ needs no lock. The Round must
// outlive the reads.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& io, Round& r) : ws_(asio::make_strand(io)), r_(r) {}

  // Connects and shakes hands blocking on the caller's thread, and throws on failure. Only then
  // does the read loop begin, posted to the strand.
  void start(std::uint16_t port) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws/ui");
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->read(); });
  }
  // Posted because the stream may only be touched on its strand. Closing the socket makes the
  // pending read fail, which ends the loop and drops its reference.
  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { beast::get_lowest_layer(self->ws_).close(); });
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Taken before the text is scanned and before waiting for the mutex, so contention between
      // sessions does not inflate the receipt time.
      const auto now = Clock::now();
      const std::uint64_t rev = snapshot_revision(beast::buffers_to_string(self->buf_.data()));
      // async_read appends to the buffer; without this the next message would follow the old one
      // and the prefix test would see the old text.
      self->buf_.consume(self->buf_.size());
      if (rev) {
        std::lock_guard lock(self->r_.mu);
        self->r_.max_rev = std::max(self->r_.max_rev, rev);
        if (!self->seen_first_) {
          self->seen_first_ = true;
          ++self->r_.ready;
        }
        // Counts a session once per round. With above at 41, a late snapshot 41 is ignored, 42
        // counts, and 43 in the same round does not, since counted_ already equals number.
        if (self->r_.number && rev > self->r_.above && self->counted_ != self->r_.number) {
          self->counted_ = self->r_.number;
          ++self->r_.got;
          // Threads may get the lock in another order than their timestamps, so the latest time is
          // kept, not the last one stored.
          self->r_.last = std::max(self->r_.last, now);
        }
      }
      self->r_.cv.notify_all();
      self->read();
    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  bool seen_first_ = false;
  int counted_ = 0;
  Round& r_;
};

// Fails loudly: a lost connection ends the run.
class Http {
 public:
  explicit Http(std::uint16_t port) : client_(port) {}
  // Throws only when no status came back; other statuses are left to the caller.
  int call(http::verb verb, const std::string& target, const std::string& payload, std::string& body) {
    std::optional<int> s = client_.call(verb, target, payload, body);
    if (!s) throw std::runtime_error("lost the HTTP connection");
    return *s;
  }

 private:
  bench::HttpClient client_;
};

using bench::pct;

int client_threads() {
  const char* v = std::getenv("BENCH_CLIENT_THREADS");
  // Text that is not a number reads as 0 and is raised to 1, as the sessions need a thread to run
  // on.
  return v ? std::max(1, std::atoi(v)) : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT N ROUNDS\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::size_t n = std::strtoul(argv[2], nullptr, 10);
  const int rounds = std::atoi(argv[3]);

  asio::io_context io;
  // Keeps run() from returning while no session has work queued yet.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int t = 0; t < client_threads(); ++t) threads.emplace_back([&] { io.run(); });
  Round r;
  std::vector<std::shared_ptr<Session>> sessions;
  int status = 0;
  // Errors are caught here so that the threads still get joined below; destroying a joinable
  // std::thread ends the process.
  try {
    for (std::size_t k = 0; k < n; ++k) {
      sessions.push_back(std::make_shared<Session>(io, r));
      sessions.back()->start(port);
    }
    {
      std::unique_lock lock(r.mu);
      if (!r.cv.wait_for(lock, std::chrono::seconds(20), [&] { return r.ready == n; }))
        throw std::runtime_error("only " + std::to_string(r.ready) + " sessions got their first snapshot");
    }
    Http api(port);
    std::string body;
    if (api.call(http::verb::post, "/api/todos", R"({"title":"fan-out probe"})", body) != 200)
      throw std::runtime_error("POST /api/todos: " + body);
    const auto at = body.find("\"id\":\"");
    // Skips the 6 characters of the key and opening quote. With at = 1 and the closing quote at
    // 10, the id starts at 7 and is 10 - 1 - 6 = 3 long.
    const std::string id = body.substr(at + 6, body.find('"', at + 6) - at - 6);
    // Gives snapshots caused by the POST time to raise max_rev; one arriving after round 1 is
    // armed would be counted as its change.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<double> receipt, ack;
    for (int k = 1; k <= rounds; ++k) {
      {
        // The round is armed before the PATCH goes out, because snapshots can arrive ahead of the
        // HTTP answer. Rounds count from 1 since 0 means none is under way.
        std::lock_guard lock(r.mu);
        r.number = k;
        r.above = r.max_rev;
        r.got = 0;
        r.last = {};
      }
      const auto t0 = Clock::now();
      const int s =
          api.call(http::verb::patch, "/api/todos/" + id, k % 2 ? R"({"done":true})" : R"({"done":false})", body);
      const auto t1 = Clock::now();
      if (s != 200) throw std::runtime_error("PATCH answered " + std::to_string(s) + ": " + body);
      std::unique_lock lock(r.mu);
      if (!r.cv.wait_for(lock, std::chrono::seconds(10), [&] { return r.got == n; }))
        throw std::runtime_error("round " + std::to_string(k) + ": only " + std::to_string(r.got) + " of " +
                                 std::to_string(n) + " sessions got the change");
      // From here late snapshots only raise max_rev, the baseline of the next round.
      r.number = 0;
      receipt.push_back(std::chrono::duration<double, std::milli>(r.last - t0).count());
      ack.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      // Released before the pause, or the session threads would block on mu.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)api.call(http::verb::delete_, "/api/todos/" + id, "", body);
    std::printf("%zu %.3f %.3f %.3f %zu\n", n, pct(receipt, 0.5), pct(receipt, 0.99), pct(ack, 0.99), receipt.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fan-out: %s\n", e.what());
    status = 1;
  }
  // Reached after success and failure alike. The reads must end and the guard must go before the
  // joins, otherwise run() would not return.
  for (auto& s : sessions) s->close();
  work.reset();
  for (auto& t : threads) t.join();
  return status;
}
