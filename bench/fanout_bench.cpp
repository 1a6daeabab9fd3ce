// Fan-out of one change to N paired glasses sessions: from the to-do toggle a
// session sends to the last session's dock.snapshot, against the bare save of
// the same state; and the server's memory per idle session.
//
// The server runs in a child process (so its RSS is its own); the sessions
// are async clients in this process.
// Usage: bench_fanout [rounds]    (cmake --build build --target bench_fanout)
// BENCH_CLIENT_THREADS sets the client threads (default 4).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.hpp"
#include "server/router/router.hpp"
#include "storage/store.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// For each session count, forks a server on a fresh data directory, connects the sessions, and
// times rounds in which the first session toggles a to-do and every session must report the next
// revision. The token is shared by both sides: the child stores it with a paired device and the
// clients present it in the handshake. Client threads record arrivals in one Fanout under its
// mutex, while run sets the awaited revision and sleeps on its condition variable. The bare save
// is timed last, on the directory the stopped server leaves behind.
constexpr const char* kToken = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// The child: the real server on an ephemeral port, written to `port_fd`.
[[noreturn]] void run_server(const std::string& data_dir, int port_fd) {
  asio::io_context io(1);
  auto acceptor = bv::bind_listener(io.get_executor(), "127.0.0.1", 0);
  // _Exit skips the flush of stdio buffers copied from the parent at the fork, which would
  // otherwise print earlier results twice.
  if (!acceptor) std::_Exit(1);
  bv::ServerStartConfig c;
  c.data_dir = data_dir;
  c.panel_dir = data_dir;
  c.host_name = "bench";
  // Port 0 let the kernel choose, so the listener has to be bound before the configuration can
  // name the port.
  c.port = acceptor->local_endpoint().port();
  auto app = bv::build_app_state(c);
  if (!app) std::_Exit(1);
  (void)(*app)->store->mutate_state([](bv::PersistentState& s) {
    s.devices.push_back(bv::PairedDevice{"bench", kToken, "Bench", std::nullopt});
  });
  (void)(*app)->todos->create_todo(bv::TodoCreate{"toggle me", std::nullopt, std::nullopt, std::nullopt});
  auto pool = std::make_shared<bv::BlockingPool>(4);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  bv::HttpServerOptions options;
  for (int i = 0; i < 3; ++i) {
    // Held by pointer, so each loop keeps its address, and its executor stays valid, as the vector
    // grows.
    loops.push_back(std::make_unique<asio::io_context>(1));
    options.connection_executors.push_back(loops.back()->get_executor());
  }
  bv::HttpServer server(io.get_executor(), bv::build_router(*app, pool), options);
  server.start(std::move(*acceptor));
  const std::uint16_t port = server.port();
  // Sent after start, so the parent cannot connect too early. Raw bytes will do, as both ends are
  // the same program.
  if (::write(port_fd, &port, sizeof port) != sizeof port) std::_Exit(1);
  ::close(port_fd);
  std::vector<std::thread> threads;
  for (auto& l : loops)
    threads.emplace_back([&l] {
      // Without the guard, run would return at once on a loop that has no connection yet.
      auto keep = asio::make_work_guard(*l);
      l->run();
    });
  auto keep = asio::make_work_guard(io);
  io.run();
  std::_Exit(0);
}

// Resident memory from /proc, or 0 if the process or the line is not there. A line "VmRSS:   5120
// kB" gives 5120.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// "revision":N of a dock.snapshot, found without parsing the whole text.
std::uint64_t snapshot_revision(const std::string& text) {
  // The literal is 24 characters long. 0 means "no snapshot", and the read handler ignores it.
  if (text.compare(0, 24, R"({"type":"dock.snapshot",)") != 0) return 0;
  const auto at = text.find("\"revision\":");
  // Skips the 11 characters of the key; strtoull stops at the first non-digit, so "revision":42,
  // gives 42.
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 11, nullptr, 10);
}

// Every field is guarded by mu. The object must outlive the client threads, whose sessions hold a
// reference to it.
struct Fanout {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t want = 0;  // revision the round waits for
  std::size_t got = 0;
  Clock::time_point last;
  std::size_t ready = 0;
  // Highest revision seen by any session; the next round waits for this plus one.
  std::uint64_t max_rev = 0;
  std::string first_text;
};

// One client connection. Each pending operation holds a shared pointer to the session, and the
// strand keeps its handlers from running at the same time on different client threads.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& io, Fanout& f) : ws_(asio::make_strand(io)), f_(f) {}
  websocket::stream<beast::tcp_stream> ws_;

  void start(std::uint16_t port) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", std::string("/ws/glasses?token=") + kToken);
    read();
  }
  void send(const std::string& text) {
    // Posted so that the write starts on the strand, where reads also complete. out_ keeps the
    // bytes alive until the write ends, so a second send must not overlap the first; run waits out
    // each round before sending again.
    asio::post(ws_.get_executor(), [self = shared_from_this(), text] {
      self->out_ = text;
      self->ws_.async_write(asio::buffer(self->out_), [self](beast::error_code, std::size_t) {});
    });
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // A failed read, such as after the close at the end of run, starts no further one and so
      // lets go of the session.
      if (ec) return;
      // Taken before the copy and the wait for the lock, so neither adds to the measured time.
      const auto now = Clock::now();
      std::string text = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      const std::uint64_t rev = snapshot_revision(text);
      {
        std::lock_guard lock(self->f_.mu);
        self->f_.max_rev = std::max(self->f_.max_rev, rev);
        // The first snapshot marks the session as ready and is never counted towards a round.
        if (!self->seen_first_ && rev) {
          self->seen_first_ = true;
          ++self->f_.ready;
          if (self->f_.first_text.empty()) self->f_.first_text = text;
        } else if (rev && rev == self->f_.want) {
          ++self->f_.got;
          // Threads may take the lock in another order than they took their times, so the later
          // time is kept.
          self->f_.last = std::max(self->f_.last, now);
        }
      }
      self->f_.cv.notify_all();
      self->read();
    });
  }
  beast::flat_buffer buf_;
  std::string out_;
  bool seen_first_ = false;
  Fanout& f_;
};

// Unset gives 4; zero, a negative number or text that is no number gives 1.
int client_threads() {
  const char* v = std::getenv("BENCH_CLIENT_THREADS");
  return v ? std::max(1, std::atoi(v)) : 4;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Nearest rank: for 200 samples, 0.5 picks index 100 and 0.99 picks index 197.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// Reloads the state from disk and saves one copy of it repeatedly under another file name, leaving
// the original alone. Returns the p99 in milliseconds, or -1 if loading fails.
double bare_save_ms(const std::string& data_dir, int rounds) {
  auto store = bv::load_state(data_dir, bv::SystemClock::instance());
  if (!store) return -1;
  const bv::PersistentState state = (*store)->snapshot_state();
  const std::string tmp = data_dir + "/save-bench.json";
  std::vector<double> ms;
  for (int k = 0; k < rounds; ++k) {
    const auto t0 = Clock::now();
    (void)bv::save_state(tmp, state);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("  bare save of the same state: median %.3f ms, p99 %.3f ms\n", pct(ms, 0.5), pct(ms, 0.99));
  return pct(ms, 0.99);
}

void run(std::size_t n, int rounds) {
  char tmpl[] = "/tmp/brimvale-fanout-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  // Forked before this run starts its client threads; those of the previous run have been joined
  // by then.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    run_server(dir, fds[1]);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  // Blocks until the port arrives. If the child exits first, the pipe closes and the short read
  // ends the program.
  if (::read(fds[0], &port, sizeof port) != sizeof port) std::exit(1);
  ::close(fds[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rss_before = rss_kib(child);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int t = 0; t < client_threads(); ++t) threads.emplace_back([&] { io.run(); });
  Fanout f;
  std::vector<std::shared_ptr<Session>> sessions;
  for (std::size_t k = 0; k < n; ++k) {
    sessions.push_back(std::make_shared<Session>(io, f));
    sessions.back()->start(port);
  }
  {
    std::unique_lock lock(f.mu);
    f.cv.wait(lock, [&] { return f.ready == n; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_after = rss_kib(child);

  // Relies on the id being the first key of the first to-do; the searched text is 16 characters
  // long.
  const auto id_at = f.first_text.find("\"todos\":[{\"id\":\"");
  const std::string id = f.first_text.substr(id_at + 16, 36);
  // The online-count snapshots of the joins settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    {
      std::lock_guard lock(f.mu);
      f.got = 0;
      f.last = {};
      // Set before the toggle is sent, or an early snapshot would be missed. The toggle is
      // expected to raise the revision by one: after 7, the round waits for 8.
      f.want = f.max_rev + 1;
    }
    const auto t0 = Clock::now();
    sessions[0]->send(R"({"type":"todo.toggle","id":")" + id + "\"}");
    std::unique_lock lock(f.mu);
    if (!f.cv.wait_for(lock, std::chrono::seconds(10), [&] { return f.got == n; })) {
      std::printf("  round %d: only %zu of %zu sessions got revision %llu\n", r, f.got, n,
                  static_cast<unsigned long long>(f.want));
      // Later rounds are given up, but the samples gathered so far are still reported.
      break;
    }
    // Uses the last arrival time, so the delay in waking this thread is left out.
    ms.push_back(std::chrono::duration<double, std::milli>(f.last - t0).count());
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("N=%zu: toggle to last snapshot: median %.3f ms, p99 %.3f ms (%zu rounds)\n", n, pct(ms, 0.5),
              pct(ms, 0.99), ms.size());
  std::printf("  server RSS %ld KiB idle -> %ld KiB with %zu sessions: %.1f KiB per session\n", rss_before, rss_after,
              n, static_cast<double>(rss_after - rss_before) / static_cast<double>(n));
  // Closed on each session's strand so as not to race with its read. The reads then fail, and with
  // the guard released the client threads run out of work and can be joined.
  for (auto& s : sessions) asio::post(s->ws_.get_executor(), [s] { beast::get_lowest_layer(s->ws_).close(); });
  work.reset();
  for (auto& t : threads) t.join();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  bare_save_ms(dir, 200);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  for (std::size_t n : {10u, 100u, 500u}) run(n, rounds);
}
