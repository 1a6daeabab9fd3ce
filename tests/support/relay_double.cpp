/*
 * Runs a scripted HTTP and WebSocket server on one io_context thread. An accept loop spawns a
 * coroutine per connection, which reads one request, records it, and sends the scripted reply or,
 * for a WebSocket upgrade, follows the room mode. An accepted room then stays in a read loop that
 * queues its text frames for the test thread. Records, counters, texts and script settings are
 * shared under `mu`, and `cv` wakes the waiting callers; sockets and room lists belong to the io
 * thread, so calls from a test reach them by posting work to it.
 */
#include "support/relay_double.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <future>
#include <list>

#include "json/json.hpp"

namespace bv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so a client that
// disconnects ends a coroutine through a plain `if (ec)`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Room {
  websocket::stream<beast::tcp_stream> ws;
  // Lets close_room run twice for one room, from drop() and then from the failing read loop, while
  // open_count goes down once.
  bool open = true;
  explicit Room(beast::tcp_stream s) : ws(std::move(s)) {}
};

struct RelayDouble::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Mutable, with `cv`, so that the const getters and waits can lock.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int claim_status = 200;
  std::string claim_body = R"({"roomId":"room-1","relayToken":"tok-1"})";
  RoomMode mode = RoomMode::Accept;
  int refuse_status = 403;
  std::vector<RecordedRequest> claims;
  std::vector<RecordedRequest> rooms;
  std::deque<std::string> texts;
  // Touched on the io thread only.
  std::list<std::shared_ptr<Room>> open;
  // Holding the stream here keeps its socket open. If it were destroyed, the client would see the
  // connection end instead of silence.
  std::list<std::shared_ptr<beast::tcp_stream>> hung;
  // Follows the list of open rooms but is guarded by `mu`, so a test thread can read it.
  // accepted_count does not go down when a room closes, which lets wait_rooms tell a reconnect
  // from the first connection.
  std::size_t open_count = 0;
  std::size_t accepted_count = 0;

  void notify() { cv.notify_all(); }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Spawned, not awaited, so a long-lived room does not hold up the next accept.
      asio::co_spawn(io, serve(beast::tcp_stream(std::move(sock))), asio::detached);
    }
  }

  static RecordedRequest record(const http::request<http::string_body>& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    r.at = std::chrono::steady_clock::now();
    return r;
  }

  // Handles a single request per connection. Returning destroys the stream, which closes the
  // socket unless it was moved into `hung` or a Room.
  asio::awaitable<void> serve(beast::tcp_stream stream) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buf, req, kTuple);
    (void)n;
    if (ec) co_return;
    if (websocket::is_upgrade(req)) {
      RoomMode m;
      int status;
      {
        // Copies the script settings in the same locked step as the recording. The lock must end
        // before the next co_await: another coroutine on this one thread could otherwise block on
        // the mutex and never let this one resume.
        std::lock_guard lock(mu);
        rooms.push_back(record(req));
        m = mode;
        status = refuse_status;
      }
      notify();
      if (m == RoomMode::Hang) {
        hung.push_back(std::make_shared<beast::tcp_stream>(std::move(stream)));
        co_return;
      }
      if (m == RoomMode::Refuse) {
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.body() = "refused";
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
        (void)wec;
        (void)wn;
        co_return;
      }
      auto room = std::make_shared<Room>(std::move(stream));
      // The upgrade request has already been read from the socket, so it is handed over here and
      // the handshake only has to send its answer.
      auto [aec] = co_await room->ws.async_accept(req, kTuple);
      if (aec) co_return;
      // Added after the handshake succeeds, so send_text and drop pick among rooms that can carry
      // frames, the newest at the back.
      open.push_back(room);
      {
        std::lock_guard lock(mu);
        ++open_count;
        ++accepted_count;
      }
      notify();
      co_await read_room(room);
      co_return;
    }
    int status;
    std::string body;
    {
      std::lock_guard lock(mu);
      claims.push_back(record(req));
      status = claim_status;
      body = claim_body;
    }
    notify();
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "application/json");
    res.body() = body;
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    (void)wec;
    (void)wn;
  }

  asio::awaitable<void> read_room(std::shared_ptr<Room> room) {
    for (;;) {
      // A fresh buffer per message; a reused one would put earlier frames in front of the new
      // text.
      beast::flat_buffer b;
      auto [ec, n] = co_await room->ws.async_read(b, kTuple);
      (void)n;
      if (ec) break;
      if (room->ws.got_text()) {
        std::lock_guard lock(mu);
        texts.push_back(beast::buffers_to_string(b.data()));
      }
      notify();
    }
    close_room(room);
  }

  // Ends the TCP connection without a WebSocket close frame. When drop() calls this, the pending
  // read in read_room fails and calls it again, and that second call returns at the `open` check.
  void close_room(std::shared_ptr<Room> room) {
    if (!room->open) return;
    room->open = false;
    // The by-value parameter keeps the Room alive after the list lets go of it; drop() passes the
    // list's own element.
    open.remove(room);
    beast::error_code ec;
    beast::get_lowest_layer(room->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(room->ws).close();
    {
      std::lock_guard lock(mu);
      --open_count;
    }
    notify();
  }

  // Runs f on the io thread and waits (bounded) for its result.
  template <class F>
  auto on_io(F f) -> decltype(f()) {
    // The task carries the result, or an exception thrown by f, to the waiting thread. Calling
    // this from the io thread would make it wait for itself.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      throw std::runtime_error("relay double stuck");
    return fut.get();
  }
};

RelayDouble::RelayDouble() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system pick a free port, which is known only after bind and is read back
  // below.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the io_context has no
  // work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

RelayDouble::~RelayDouble() {
  // Makes run() return even with reads and accepts still pending, so the join does not depend on
  // clients leaving.
  impl_->io.stop();
  thread_.join();
}

std::string RelayDouble::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RelayDouble::set_claim_reply(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->claim_status = status;
  impl_->claim_body = std::move(body);
}

std::vector<RecordedRequest> RelayDouble::claims() const {
  std::lock_guard lock(impl_->mu);
  return impl_->claims;
}

void RelayDouble::set_room_mode(RoomMode mode, int refuse_status) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
  impl_->refuse_status = refuse_status;
}

std::vector<RecordedRequest> RelayDouble::room_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rooms;
}

bool RelayDouble::wait_room_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->rooms.size() >= n; });
}

std::size_t RelayDouble::open_rooms() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_count;
}

bool RelayDouble::wait_open_rooms(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Tests for equality, so n = 0 waits until the rooms have closed. A count that reaches n and
  // moves on before this thread wakes is missed.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->open_count == n; });
}

bool RelayDouble::wait_rooms(std::size_t accepted, std::size_t open, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit,
                            [&] { return impl_->accepted_count >= accepted && impl_->open_count == open; });
}

bool RelayDouble::send_text(const std::string& text) {
  // The list belongs to the io thread, so the pointer is fetched there. The shared pointer then
  // keeps the room alive if it closes before the write.
  auto room = impl_->on_io([this] { return impl_->open.empty() ? nullptr : impl_->open.back(); });
  if (!room) return false;
  std::promise<bool> done;
  auto fut = done.get_future();
  asio::co_spawn(
      impl_->io,
      [room, text, &done]() -> asio::awaitable<void> {
        room->ws.text(true);
        auto [ec, n] = co_await room->ws.async_write(asio::buffer(text), kTuple);
        (void)n;
        done.set_value(!ec);
      },
      asio::detached);
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  return fut.get();
}

void RelayDouble::drop() {
  impl_->on_io([this] {
    if (!impl_->open.empty()) impl_->close_room(impl_->open.back());
    return 0;
  });
}

std::optional<std::string> RelayDouble::next_text(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->texts.empty(); })) return std::nullopt;
  // Takes the frame out of the queue, which holds the frames of the rooms together in order of
  // arrival, including those from rooms since closed.
  std::string t = std::move(impl_->texts.front());
  impl_->texts.pop_front();
  return t;
}

std::optional<std::string> RelayDouble::next_of_type(const std::string& type, std::chrono::milliseconds limit) {
  // One deadline covers the whole call: with a limit of 1000 ms and an unwanted frame after 300
  // ms, about 700 ms remain. Skipped frames are consumed, so later calls do not see them.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> t = next_text(left);
    if (!t) return std::nullopt;
    json::ParseResult p = json::parse(*t, json::DupKeys::Collapse);
    if (p.ok() && p.value.is_object() && p.value.value("type", std::string()) == type) return t;
  }
}

}  // namespace bv::test
