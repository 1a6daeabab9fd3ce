#include "net/http_server.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "net/websocket_upgrade.hpp"
#include "runtime/log.hpp"
#include "runtime/signal.hpp"
#include "runtime/text.hpp"

namespace bv {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// First read of a new request; whatever else arrives is read by the parser.
constexpr std::size_t kFirstRead = 8 * 1024;
// An early answer keeps the connection only when the announced body is this
// small: it is cheap to read and throw away.
constexpr std::uint64_t kDrainLimit = 64 * 1024;
// Before closing with unread request bytes in flight, read (and drop) up to
// this much for this long, so the kernel does not reset the connection and
// destroy the response before the client has read it.
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr auto kLingerTime = 1s;
// A failing accept (most often: out of descriptors) is retried after a
// pause that grows to the longest; one line per report period tells how
// often it failed.
constexpr auto kAcceptRetryPause = 10ms;
constexpr auto kAcceptRetryLongest = 500ms;
constexpr auto kAcceptReportPeriod = 10s;

void report(std::string_view context, std::string_view what) {
  log_line("Brimvale HTTP 请求失败（" + std::string(context) + "）：" + std::string(what));
}

// The peer is gone or too slow: there is nobody to answer.
bool is_transport_end(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected;
}

constexpr std::array<bool, 256> kTchar = [] {
  std::array<bool, 256> t{};
  for (unsigned char c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (unsigned char c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool is_tchar(char ch) { return kTchar[static_cast<unsigned char>(ch)]; }

bool is_valid_header(const std::pair<std::string, std::string>& h) {
  const auto& [name, value] = h;
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar)) return false;
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// A handler bug must not split the response (CR/LF) or break its framing.
bool is_valid_response(const Response& r) {
  if (r.status < 200 || r.status > 999) return false;
  if (!std::all_of(r.headers.begin(), r.headers.end(), is_valid_header)) return false;
  return !r.shared_headers || std::all_of(r.shared_headers->begin(), r.shared_headers->end(), is_valid_header);
}

bool is_decimal(std::string_view s) {
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool asks_close(const Response& r) {
  for (const auto& [name, value] : r.headers)
    if (beast::iequals(name, "connection") && http::token_list{value}.exists("close")) return true;
  return false;
}

Response bare(int status) {
  Response r;
  r.status = status;
  return r;
}

// A response on its way out: the head with the body's framing, then `body`,
// then the file bytes.
// Shared body parts that go out in one gather write with the head.
constexpr std::size_t kSharedPartsPerWrite = 13;

struct Outgoing {
  std::string head;  // the status line and fields, up to the blank line
  std::string body;
  std::vector<SharedBytes> shared;
  std::shared_ptr<const FileBody> file;
};

// Every header of a response: its own, then the shared ones.
template <class F>
void for_each_header(const Response& r, F&& f) {
  for (const auto& h : r.headers) f(h);
  if (r.shared_headers)
    for (const auto& h : *r.shared_headers) f(h);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += trim_ows(value);
  out += "\r\n";
}

// The framing is the server's: it never chunks and counts the body itself.
bool is_framing(std::string_view name) {
  return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding");
}

// The head as Beast's serializer writes it, without building its field
// container: fields of one name stay together where the first of them
// stands, values trimmed; the length and connection fields Beast sets go
// last. A response that names a connection field of its own is left to
// Beast, whose token handling it needs.
bool write_head_directly(std::string& out, const Response& r, unsigned version, std::string_view length,
                         bool keep_alive) {
  boost::container::small_vector<const std::pair<std::string, std::string>*, 24> fields;
  bool own_connection = false;
  for_each_header(r, [&](const auto& h) {
    if (beast::iequals(h.first, "connection")) own_connection = true;
    if (!is_framing(h.first)) fields.push_back(&h);
  });
  if (own_connection) return false;
  const auto code = static_cast<unsigned>(r.status);
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + (code / 10) % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  out.reserve(256);
  out.append(line, sizeof line);
  out += http::obsolete_reason(static_cast<http::status>(code));
  out += "\r\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i]->first;
    bool later = false;
    for (std::size_t j = 0; j < i && !later; ++j) later = beast::iequals(fields[j]->first, name);
    if (later) continue;  // went out with the first of its name
    append_field(out, name, fields[i]->second);
    for (std::size_t j = i + 1; j < fields.size(); ++j)
      if (beast::iequals(fields[j]->first, name)) append_field(out, fields[j]->first, fields[j]->second);
  }
  if (!length.empty()) append_field(out, "Content-Length", length);
  if (version >= 11 && !keep_alive) append_field(out, "Connection", "close");
  if (version < 11 && keep_alive) append_field(out, "Connection", "keep-alive");
  out += "\r\n";
  return true;
}

std::string head_through_beast(const Response& r, unsigned version, std::string_view length, bool keep_alive) {
  http::response<http::empty_body> h;
  h.version(version);
  h.result(static_cast<unsigned>(r.status));
  for_each_header(r, [&](const auto& f) {
    if (!is_framing(f.first)) h.insert(f.first, f.second);
  });
  if (!length.empty()) h.set(http::field::content_length, length);
  h.keep_alive(keep_alive);
  std::ostringstream os;
  os << h.base();
  return std::move(os).str();
}

Outgoing to_beast(Response r, unsigned version, bool head_request, bool keep_alive) {
  Outgoing out;
  std::string_view app_length;
  for_each_header(r, [&](const auto& h) {
    if (app_length.empty() && beast::iequals(h.first, "content-length")) app_length = h.second;
  });
  const bool bodiless = r.status == 204 || r.status == 304 || head_request;
  char digits[24];
  std::string_view length;
  if (r.status == 204) {
    // Neither a length nor a body is allowed.
  } else if ((r.status == 304 || (head_request && r.body.empty() && r.shared_body.empty())) && is_decimal(app_length)) {
    // The size of the representation the application chose not to produce.
    length = app_length;
  } else if (r.status != 304) {
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body_size(r));
    (void)ec;
    length = std::string_view(digits, static_cast<std::size_t>(end - digits));
  }
  if (!write_head_directly(out.head, r, version, length, keep_alive))
    out.head = head_through_beast(r, version, length, keep_alive);
  if (!bodiless) {
    out.body = std::move(r.body);
    // More parts than one write takes are joined here; answers have few.
    if (r.shared_body.size() > kSharedPartsPerWrite) {
      for (const SharedBytes& b : r.shared_body) out.body.append(b.bytes);
    } else {
      out.shared = std::move(r.shared_body);
    }
    out.file = std::move(r.file);
  }
  return out;
}

// An absolute-form target ("http://authority/path?query", as proxies send
// it) names the site itself: a server must take it, and its authority
// counts instead of Host. Returns the authority and leaves `target` as the
// path and query; none for any other form.
std::optional<std::string_view> take_absolute_form(std::string_view& target) {
  std::size_t scheme = 0;
  if (starts_with_ignoring_ascii_case(target, "http://")) scheme = 7;
  else if (starts_with_ignoring_ascii_case(target, "https://")) scheme = 8;
  else return std::nullopt;
  target.remove_prefix(scheme);
  const std::size_t end = std::min(target.find_first_of("/?"), target.size());
  const std::string_view authority = target.substr(0, end);
  target.remove_prefix(end);
  return authority;
}

Request make_request(const http::request_header<>& h, std::optional<PeerAddress> peer) {
  Request req;
  req.method = std::string(h.method_string());
  std::string_view target = h.target();
  const std::optional<std::string_view> authority = take_absolute_form(target);
  // An empty path is the root, as in origin form.
  if (authority && (target.empty() || target.front() == '?')) req.target = "/";
  req.target += target;
  for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (authority) {
    // The Host check then judges the name the target gave, whatever Host says
    // (there is at most one: two were refused).
    auto host = std::find_if(req.headers.begin(), req.headers.end(),
                             [](const auto& f) { return equal_ignoring_ascii_case(f.first, "host"); });
    if (host != req.headers.end()) host->second = std::string(*authority);
    else req.headers.emplace_back("Host", std::string(*authority));
  }
  req.peer = std::move(peer);
  return req;
}

template <class F>
bool guarded_call(std::string_view context, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    report(context, e.what());
  } catch (...) {
    report(context, "未知异常");
  }
  return false;
}

}  // namespace

namespace detail {

struct HttpConnection : std::enable_shared_from_this<HttpConnection> {
  explicit HttpConnection(tcp::socket s) : ex(s.get_executor()), stream(std::move(s)) {}

  // On the strand. Pending operations end with operation_aborted.
  void close() {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }

  const asio::any_io_executor ex;  // the connection's strand
  beast::tcp_stream stream;
  std::optional<PeerAddress> peer;
  // The address it is counted under when it comes from another machine.
  std::optional<std::string> remote;
  // Touched only on the strand.
  asio::cancellation_signal cancel;
  bool idle = false;    // waiting for the first byte of a request
  bool forced = false;  // closed by shutdown after the grace period
  // Set once the connection speaks WebSocket.
  std::weak_ptr<UpgradedConnection> upgraded;
};

struct HttpServerState : std::enable_shared_from_this<HttpServerState> {
  HttpServerState(asio::any_io_executor e, std::shared_ptr<HttpHandler> h, HttpServerOptions o)
      : ex(std::move(e)), handler(std::move(h)), options(o), accept_strand(asio::make_strand(ex)) {}

  struct Entry {
    asio::any_io_executor ex;
    // Weak so that the last reference is always dropped on the strand.
    std::weak_ptr<HttpConnection> conn;
  };

  // Sets the stop flag and returns the connections to act on.
  std::vector<Entry> begin_stop() {
    std::vector<Entry> out;
    {
      std::lock_guard lock(mutex);
      stopping.store(true);
      for (const auto& [id, c] : connections) out.push_back({c->ex, c});
    }
    asio::post(accept_strand, [this, keep = shared_from_this()] {
      error_code ec;
      if (acceptor) acceptor->close(ec);
    });
    return out;
  }

  bool all_ended() {
    std::lock_guard lock(mutex);
    return connections.empty() && !accepting;
  }

  void force_close() {
    for (auto& e : begin_stop()) {
      asio::post(e.ex, [w = e.conn] {
        auto c = w.lock();
        if (!c) return;
        c->forced = true;
        c->cancel.emit(asio::cancellation_type::terminal);
        c->close();
      });
    }
  }

  const asio::any_io_executor ex;
  const std::shared_ptr<HttpHandler> handler;
  const HttpServerOptions options;
  asio::strand<asio::any_io_executor> accept_strand;
  std::optional<tcp::acceptor> acceptor;  // set under `mutex`, then used only on accept_strand
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> stopping{false};  // also written under `mutex`
  ChangeSignal ended;                 // a connection or the accept loop ended

  std::mutex mutex;  // guards what follows
  bool started = false;
  bool accepting = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<HttpConnection>> connections;
  std::unordered_map<std::string, std::size_t> remote_per_address;
  std::size_t remote_total = 0;
  std::optional<PeerAddress> peer_override;
  // Lets every request skip the mutex unless a test set an override.
  std::atomic<bool> peer_override_set{false};
};

}  // namespace detail

namespace {

using detail::HttpConnection;
using detail::HttpServerState;

enum class Next {
  keep_alive,  // read the next request
  close,       // the exchange is complete: close
  linger,      // request bytes may still arrive: drain briefly, then close
  gone,        // the transport failed: close at once
};

std::optional<PeerAddress> request_peer(HttpServerState& st, const HttpConnection& c) {
  if (st.peer_override_set.load(std::memory_order_acquire)) {
    std::lock_guard lock(st.mutex);
    if (st.peer_override) return st.peer_override;
  }
  return c.peer;
}

// Writes bytes under the idle time-out; false when the peer is gone.
asio::awaitable<bool> write_bytes(HttpConnection& c, const char* data, std::size_t size, const HttpServerOptions& o) {
  c.stream.expires_after(o.idle_timeout);
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(data, size), kTuple);
  (void)n;
  c.stream.expires_never();
  co_return !ec;
}

// Reads what the page cache holds right away on this thread and waits for the
// disk only on the blocking pool (when the server has one). 0 at the end of
// the file.
asio::awaitable<std::size_t> read_file_part(int fd, std::uint64_t offset, char* out, std::size_t want,
                                            const HttpServerOptions& o) {
  iovec v{out, want};
  ssize_t now = 0;
  do now = ::preadv2(fd, &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
  while (now < 0 && errno == EINTR);
  if (now >= 0) co_return static_cast<std::size_t>(now);
  auto read = [&]() -> std::size_t {
    ssize_t n = 0;
    do n = ::pread(fd, out, want, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  };
  co_return o.file_reads ? co_await o.file_reads->run(std::move(read)) : read();
}

// The range read and written part by part through this process: for
// descriptors sendfile(2) cannot read.
asio::awaitable<bool> copy_through_memory(HttpConnection& c, int fd, std::uint64_t offset, std::uint64_t left,
                                          const HttpServerOptions& o) {
  constexpr std::size_t kPart = 65536;
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPart));
  const auto part = std::make_unique_for_overwrite<char[]>(size);
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPart));
    const std::size_t got = co_await read_file_part(fd, offset, part.get(), want, o);
    if (got == 0 || !co_await write_bytes(c, part.get(), got, o)) co_return false;
    offset += got;
    left -= got;
  }
  co_return true;
}

// A file body goes from the page cache straight to the socket. Each part is
// first checked to be in the cache; one that is not is read on the blocking
// pool first, so that sendfile(2) does not wait for the disk on a network
// thread.
constexpr std::uint64_t kSendPart = 4 * 1024 * 1024;

#ifndef __NR_cachestat
#define __NR_cachestat 451  // the same number on every architecture
#endif

struct CachestatRange {
  std::uint64_t off;
  std::uint64_t len;
};
struct Cachestat {
  std::uint64_t nr_cache;
  std::uint64_t nr_dirty;
  std::uint64_t nr_writeback;
  std::uint64_t nr_evicted;
  std::uint64_t nr_recently_evicted;
};

// Kernels before 6.5 lack cachestat(2); mincore(2) over a mapping answers the
// same in three calls.
std::atomic<bool> no_cachestat{false};

bool range_is_cached(int fd, std::uint64_t offset, std::uint64_t length) {
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t first = offset / page;
  const std::uint64_t pages = (offset + length + page - 1) / page - first;
  if (!no_cachestat.load(std::memory_order_relaxed)) {
    CachestatRange range{first * page, pages * page};
    Cachestat cs{};
    if (::syscall(__NR_cachestat, fd, &range, &cs, 0) == 0) return cs.nr_cache >= pages;
    if (errno != ENOSYS) return false;
    no_cachestat.store(true, std::memory_order_relaxed);
  }
  void* map = ::mmap(nullptr, pages * page, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(first * page));
  if (map == MAP_FAILED) return false;
  std::vector<unsigned char> resident(pages);
  const bool all = ::mincore(map, pages * page, resident.data()) == 0 &&
                   std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
  ::munmap(map, pages * page);
  return all;
}

// On the blocking pool: brings the range into the page cache.
void warm_range(int fd, std::uint64_t offset, std::uint64_t length) {
  constexpr std::size_t kScratch = 65536;
  const auto scratch = std::make_unique_for_overwrite<char[]>(kScratch);
  while (length > 0) {
    const ssize_t n = ::pread(fd, scratch.get(), static_cast<std::size_t>(std::min<std::uint64_t>(length, kScratch)),
                              static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
}

// sendfile(2) cannot be told MSG_NOSIGNAL: writing to a peer that has gone
// raises SIGPIPE on the sending thread, which would end the process. Each
// network thread blocks it once for good (child processes are started with
// an empty mask), and one raised by a failed send is taken back.
void block_sigpipe_on_this_thread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  blocked = true;
}

void take_back_sigpipe() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const timespec zero{0, 0};
  while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
  }
}

// Until the socket takes more bytes, under the idle time-out; false when the
// peer is gone or too slow.
asio::awaitable<bool> wait_writable(HttpConnection& c, const HttpServerOptions& o) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(c.ex, o.idle_timeout);
  auto done = co_await (c.stream.socket().async_wait(tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
  if (done.index() != 0) co_return false;
  const auto [ec] = std::get<0>(done);
  co_return !ec;
}

enum class Sent { all, failed, unsupported };

// The range straight from the file to the socket.
asio::awaitable<Sent> sendfile_range(HttpConnection& c, int fd, std::uint64_t offset, std::uint64_t left,
                                     const HttpServerOptions& o) {
  auto& sock = c.stream.socket();
  error_code ec;
  if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
  if (ec) co_return Sent::unsupported;
  block_sigpipe_on_this_thread();
  const int out = sock.native_handle();
  auto pos = static_cast<off_t>(offset);
  bool sent_any = false;
  while (left > 0) {
    constexpr std::uint64_t kMostPerCall = 0x7ffff000;  // what Linux moves at most in one call
    const ssize_t n = ::sendfile(out, fd, &pos, static_cast<std::size_t>(std::min(left, kMostPerCall)));
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      sent_any = true;
      continue;
    }
    // Nothing left to read: the file shrank after its length went out.
    if (n == 0) co_return Sent::failed;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      if (!co_await wait_writable(c, o)) co_return Sent::failed;
      continue;
    }
    if (err == EPIPE) take_back_sigpipe();
    if (!sent_any && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) co_return Sent::unsupported;
    co_return Sent::failed;
  }
  co_return Sent::all;
}

// The rest of a body from its file. A file that shrank after its length went
// out in the head cannot be framed any more: false, and the connection
// closes.
asio::awaitable<bool> send_file_rest(HttpConnection& c, const FileBody& file, const HttpServerOptions& o) {
  std::uint64_t offset = file.offset;
  std::uint64_t left = file.length;
  const int fd = file.fd;
  while (left > 0) {
    const std::uint64_t part = o.file_reads ? std::min(left, kSendPart) : left;
    // Without a pool the reads happen on this thread anyway.
    if (o.file_reads && !range_is_cached(fd, offset, part)) {
      auto warm = [fd, offset, part] { warm_range(fd, offset, part); };
      co_await o.file_reads->run(std::move(warm));
    }
    const Sent sent = co_await sendfile_range(c, fd, offset, part, o);
    if (sent == Sent::unsupported) co_return co_await copy_through_memory(c, fd, offset, left, o);
    if (sent == Sent::failed) co_return false;
    offset += part;
    left -= part;
  }
  co_return true;
}

// Writes the buffers: straight away as far as the socket takes them, which
// is most often all of it, and the rest through the stream under the idle
// time-out. `more`: a few file bytes follow at once and may share the last
// packet. False when the peer is gone.
using WriteParts = std::array<asio::const_buffer, 3 + kSharedPartsPerWrite>;

asio::awaitable<bool> write_all(HttpConnection& c, std::span<asio::const_buffer> parts, bool more,
                                const HttpServerOptions& o) {
  std::array<iovec, std::tuple_size_v<WriteParts>> iov{};
  std::size_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    iov[i] = {const_cast<void*>(parts[i].data()), parts[i].size()};
    total += parts[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = parts.size();
  ssize_t n = 0;
  do n = ::sendmsg(c.stream.socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN) co_return false;
  std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (done == total) co_return true;
  for (auto& p : parts) {
    const std::size_t skip = std::min(done, p.size());
    p += skip;
    done -= skip;
  }
  c.stream.expires_after(o.idle_timeout);
  auto [ec, written] = co_await asio::async_write(c.stream, parts, kTuple);
  (void)written;
  c.stream.expires_never();
  co_return !ec;
}

asio::awaitable<bool> send(HttpConnection& c, Outgoing out, const HttpServerOptions& o) {
  // The head goes out with the first bytes of the body in one write.
  const FileBody* file = out.file.get();
  WriteParts parts;
  std::size_t count = 0;
  parts[count++] = asio::buffer(out.head);
  parts[count++] = asio::buffer(out.body);
  for (const SharedBytes& b : out.shared) parts[count++] = asio::const_buffer(b.bytes.data(), b.bytes.size());
  if (file) parts[count++] = asio::const_buffer(file->lead.get(), file->lead_size);
  // Held back for the file's first bytes, the head of a small file shares
  // their packets; ahead of a large one, holding it back slowed the whole
  // transfer.
  constexpr std::uint64_t kJoinHeadBelow = 256 * 1024;
  const bool more = file && file->length > 0 && file->length < kJoinHeadBelow;
  if (!co_await write_all(c, std::span<asio::const_buffer>(parts.data(), count), more, o)) co_return false;
  if (!file) co_return true;
  co_return co_await send_file_rest(c, *file, o);
}

asio::awaitable<void> linger(HttpConnection& c) {
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  c.stream.expires_after(kLingerTime);
  std::vector<char> scratch(16 * 1024);
  for (std::size_t total = 0; total < kLingerBytes;) {
    auto [e, n] = co_await c.stream.async_read_some(asio::buffer(scratch), kTuple);
    if (e) break;
    total += n;
  }
}

// The request's codings are exactly "chunked", over all its
// Transfer-Encoding fields.
bool is_chunked_alone(const http::request_header<>& h) {
  std::size_t codings = 0;
  bool chunked = false;
  for (auto [it, end] = h.equal_range(http::field::transfer_encoding); it != end; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view coding = trim_ows(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (coding.empty()) continue;
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
  }
  return codings == 1 && chunked;
}

// Bytes that may stand nowhere in a chunk line or trailer field: the
// controls other than HTAB (a bare CR or LF among them).
bool is_control(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

bool is_ows(char ch) { return ch == ' ' || ch == '\t'; }

// *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ). With the
// controls ruled out before, any byte may stand in a quoted string.
bool is_chunk_extensions(std::string_view s) {
  std::size_t i = 0;
  auto skip_ows = [&] {
    while (i < s.size() && is_ows(s[i])) ++i;
  };
  auto token = [&] {
    const std::size_t start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    return i > start;
  };
  while (i < s.size()) {
    skip_ows();
    if (i == s.size() || s[i] != ';') return false;
    ++i;
    skip_ows();
    if (!token()) return false;
    const std::size_t after_name = i;
    skip_ows();
    if (i == s.size() || s[i] != '=') {
      i = after_name;  // the blanks belong to the next extension, if any
      continue;
    }
    ++i;
    skip_ows();
    if (i < s.size() && s[i] == '"') {
      bool closed = false;
      for (++i; i < s.size() && !closed; ++i) {
        if (s[i] == '"') closed = true;
        else if (s[i] == '\\' && ++i == s.size()) return false;
      }
      if (!closed) return false;
    } else if (!token()) {
      return false;
    }
  }
  return true;
}

// A trailer field line: name ":" value, or the continuation of the field
// before it (obsolete folding, as a head may have it).
bool is_trailer_line(std::string_view line, bool after_field) {
  if (is_ows(line.front())) return after_field;
  const std::size_t colon = line.find(':');
  return colon != 0 && colon != std::string_view::npos &&
         std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_tchar);
}

// Decodes a chunked body as its bytes come. Each chunk line and the trailer
// section is judged only once whole, so the verdict never depends on how the
// bytes were split; either is bounded by the head limit, before its end has
// come too. The trailer fields are checked and dropped: the request was
// made from the head.
class ChunkedBody {
 public:
  ChunkedBody(std::string& body, std::size_t body_limit, std::size_t line_limit)
      : body_(body), body_limit_(body_limit), line_limit_(line_limit) {}

  bool done() const { return state_ == State::done; }

  // Takes what it can from the front of `in`: chunk data, whole lines. The
  // rest is given again, with more behind it, on the next call.
  std::size_t put(std::string_view in, error_code& ec) {
    std::size_t used = 0;
    while (used < in.size() && state_ != State::done && !ec) {
      const std::string_view rest = in.substr(used);
      switch (state_) {
        case State::data: {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
          body_.append(rest.data(), n);
          used += n;
          left_ -= n;
          if (left_ == 0) state_ = State::data_end;
          break;
        }
        case State::data_end:
          if (rest[0] != '\r' || (rest.size() > 1 && rest[1] != '\n')) {
            ec = http::error::bad_chunk;
          } else if (rest.size() > 1) {
            used += 2;
            state_ = State::size_line;
          } else {
            return used;
          }
          break;
        case State::size_line:
        case State::trailer: {
          const std::size_t budget = state_ == State::trailer ? line_limit_ - trailer_size_ : line_limit_;
          const std::size_t lf = rest.find('\n', scanned_);
          if (lf == std::string_view::npos) {
            if (rest.size() > budget) ec = limit_error();
            scanned_ = rest.size();
            return used;
          }
          scanned_ = 0;
          if (lf + 1 > budget) {
            ec = limit_error();
            break;
          }
          const std::string_view line = rest.substr(0, lf == 0 ? 0 : lf - 1);
          if (lf == 0 || rest[lf - 1] != '\r' || std::any_of(line.begin(), line.end(), is_control)) {
            ec = http::error::bad_line_ending;
            break;
          }
          used += lf + 1;
          if (state_ == State::size_line) take_size_line(line, ec);
          else take_trailer_line(line, lf + 1, ec);
          break;
        }
        case State::done: break;
      }
    }
    return used;
  }

 private:
  enum class State { size_line, data, data_end, trailer, done };

  error_code limit_error() const {
    return state_ == State::trailer ? error_code(http::error::header_limit) : error_code(http::error::bad_chunk);
  }

  void take_size_line(std::string_view line, error_code& ec) {
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < line.size(); ++i) {
      const int digit = hex_digit_value(line[i]);
      if (digit < 0) break;
      if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
        ec = http::error::body_limit;
        return;
      }
      size = size * 16 + static_cast<unsigned>(digit);
    }
    if (i == 0) {
      ec = http::error::bad_chunk;
      return;
    }
    if (!is_chunk_extensions(line.substr(i))) {
      ec = http::error::bad_chunk_extension;
      return;
    }
    if (size > body_limit_ - std::min(body_limit_, body_.size())) {
      ec = http::error::body_limit;
      return;
    }
    left_ = size;
    state_ = size == 0 ? State::trailer : State::data;
  }

  void take_trailer_line(std::string_view line, std::size_t size, error_code& ec) {
    trailer_size_ += size;
    if (line.empty()) {
      state_ = State::done;
      return;
    }
    if (!is_trailer_line(line, after_field_)) ec = http::error::bad_field;
    after_field_ = true;
  }

  std::string& body_;
  const std::size_t body_limit_;
  const std::size_t line_limit_;
  State state_ = State::size_line;
  std::uint64_t left_ = 0;        // chunk data still to come
  std::size_t scanned_ = 0;       // of the pending line, looked at already
  std::size_t trailer_size_ = 0;  // of the trailer section so far
  bool after_field_ = false;
};

// Reads a chunked body into `body`. The whole body has one deadline, as a
// counted one has: a peer that trickles bytes cannot hold it open.
asio::awaitable<error_code> read_chunked_body(HttpConnection& c, beast::flat_buffer& buf, std::string& body,
                                              const HttpServerOptions& o) {
  constexpr std::size_t kReadPart = 64 * 1024;
  ChunkedBody decoder(body, o.body_limit, o.header_limit);
  error_code ec;
  c.stream.expires_after(o.idle_timeout);
  for (;;) {
    if (buf.size() > 0) {
      buf.consume(decoder.put(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()), ec));
      if (ec || decoder.done()) break;
    }
    auto [rec, n] = co_await c.stream.async_read_some(buf.prepare(kReadPart), kTuple);
    if (rec) {
      ec = rec == asio::error::eof ? error_code(http::error::partial_message) : rec;
      break;
    }
    buf.commit(n);
  }
  c.stream.expires_never();
  co_return ec;
}

std::string_view buffered(const beast::flat_buffer& buf) {
  return {static_cast<const char*>(buf.data().data()), buf.size()};
}

// Reads until `buf` holds a whole first line, or as much as a head may be
// (the parser then refuses it). False when the peer is gone.
asio::awaitable<bool> read_first_line(HttpConnection& c, beast::flat_buffer& buf, const HttpServerOptions& o) {
  for (;;) {
    const std::string_view data = buffered(buf);
    if (data.size() >= o.header_limit || data.find('\n') != std::string_view::npos) co_return true;
    c.stream.expires_after(o.idle_timeout);
    auto [ec, n] = co_await c.stream.async_read_some(buf.prepare(kFirstRead), kTuple);
    c.stream.expires_never();
    if (ec) co_return false;
    buf.commit(n);
  }
}

// A later minor version of HTTP/1 is understood as the highest this server
// speaks, 1.1; the parser knows only 1.0 and 1.1, so the request line that
// `buf` begins with is told so.
void read_minor_version_as_11(beast::flat_buffer& buf) {
  char* const data = static_cast<char*>(buf.data().data());
  const std::string_view line(data, std::min(buffered(buf).find('\n'), buf.size()));
  constexpr std::string_view kVersion = " HTTP/1.";
  if (line.size() < kVersion.size() + 2 || line.back() != '\r') return;
  const std::size_t minor = line.size() - 2;
  if (line.substr(minor - kVersion.size(), kVersion.size()) == kVersion && line[minor] >= '2' && line[minor] <= '9')
    data[minor] = '1';
}

Response checked(Response r, std::string_view context) {
  if (is_valid_response(r)) return r;
  report(context, "无效的响应（状态码或头部）");
  return bare(500);
}

// One request: head, the application's answer, the response.
asio::awaitable<Next> serve_one(HttpServerState& st, HttpConnection& c, beast::flat_buffer& buf) {
  const auto& o = st.options;
  http::request_parser<http::empty_body> hp;
  hp.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(o.header_limit, UINT32_MAX)));
  // The body limit is checked against Content-Length below and enforced by
  // the body parser; here it would fail the head itself.
  hp.body_limit(boost::none);
  // The head most often came whole with the first read: parsed here, it
  // needs no trip through the stream.
  error_code hec;
  if (buf.size() > 0) buf.consume(hp.put(buf.data(), hec));
  if (hec == http::error::need_more) hec = {};
  if (!hec && !hp.is_header_done()) {
    c.stream.expires_after(o.idle_timeout);
    auto [rec, rn] = co_await http::async_read_header(c.stream, buf, hp, kTuple);
    (void)rn;
    c.stream.expires_never();
    hec = rec;
  }
  if (hec) {
    if (is_transport_end(hec)) co_return Next::gone;
    const int status = hec == http::error::header_limit ? 431 : 400;
    if (!co_await send(c, to_beast(bare(status), 11, false, false), o)) co_return Next::gone;
    co_return Next::linger;
  }

  const auto& h = hp.get();
  const unsigned version = h.version() >= 11 ? 11 : 10;
  // HTTP/1.1 makes Host mandatory; with two, which one names the site is
  // anyone's guess.
  const std::size_t hosts = h.count(http::field::host);
  if ((h.version() >= 11 && hosts == 0) || hosts > 1) {
    if (!co_await send(c, to_beast(bare(400), version, false, false), o)) co_return Next::gone;
    co_return hp.is_done() ? Next::close : Next::linger;
  }
  // An HTTP/1.0 peer may not know chunked, so a message that names a coding
  // anyway cannot be framed with trust: it ends the connection.
  if (h.version() < 11 && h.find(http::field::transfer_encoding) != h.end()) {
    if (!co_await send(c, to_beast(bare(400), version, false, false), o)) co_return Next::gone;
    co_return Next::linger;
  }
  // Chunked is the only coding understood. With any other, where the body
  // ends is unknown: its bytes must never be read as the next request.
  if (h.find(http::field::transfer_encoding) != h.end() && !is_chunked_alone(h)) {
    if (!co_await send(c, to_beast(bare(501), version, false, false), o)) co_return Next::gone;
    co_return Next::linger;
  }
  const bool head_request = h.method() == http::verb::head;
  bool keep = h.keep_alive();
  const bool has_body = !hp.is_done();
  const boost::optional<std::uint64_t> length = hp.content_length();  // none when chunked
  const bool expects_continue = version >= 11 && http::token_list{h[http::field::expect]}.exists("100-continue");
  Request req = make_request(h, request_peer(st, c));
  const std::string context = req.method + " " + std::string(req.path());

  std::optional<Response> early;
  if (!guarded_call(context, [&] { early = st.handler->on_head(req); })) {
    early = bare(500);
    keep = false;
  }
  if (early) {
    *early = checked(std::move(*early), context);
    // The body is never handed over. A small announced one is read and
    // dropped to keep the connection; any other closes it. A client waiting
    // for 100-continue will not send it at all.
    const bool drain = has_body && length && *length <= kDrainLimit && !expects_continue;
    if (has_body && !drain) keep = false;
    if (st.stopping.load() || asks_close(*early)) keep = false;
    if (!co_await send(c, to_beast(std::move(*early), version, head_request, keep), o)) co_return Next::gone;
    if (!has_body) co_return keep ? Next::keep_alive : Next::close;
    if (!keep) co_return Next::linger;
    http::request_parser<http::string_body> dp(std::move(hp));
    dp.body_limit(kDrainLimit);
    c.stream.expires_after(o.idle_timeout);
    auto [dec, dn] = co_await http::async_read(c.stream, buf, dp, kTuple);
    (void)dn;
    c.stream.expires_never();
    co_return dec ? Next::gone : Next::keep_alive;
  }

  if (!has_body && beast::websocket::is_upgrade(h)) {
    if (!detail::is_websocket_key(h)) {
      if (!co_await send(c, to_beast(bare(400), version, false, false), o)) co_return Next::gone;
      co_return Next::close;
    }
    std::optional<UpgradeAnswer> up;
    if (!guarded_call(context, [&] { up = st.handler->on_upgrade(req); })) {
      if (!co_await send(c, to_beast(bare(500), version, head_request, false), o)) co_return Next::gone;
      co_return Next::close;
    }
    if (up && up->refusal) {
      if (!co_await send(c, to_beast(checked(std::move(*up->refusal), context), version, false, false), o))
        co_return Next::gone;
      co_return Next::close;
    }
    if (up) {
      // Clients wait for the switch before they send frames, so `buf` holds
      // nothing the conversation needs.
      co_await detail::run_websocket(c.stream, c.shared_from_this(), hp.get(), std::move(up->session),
                                     o.websocket_idle_timeout, [&](std::shared_ptr<detail::UpgradedConnection> u) {
                                       c.upgraded = u;
                                       if (st.stopping.load()) u->stop();
                                     });
      co_return Next::gone;
    }
  }

  // After a body error the rest of the body is unread: always close.
  auto answer_body_error = [&](bool too_long, std::string reason) -> Outgoing {
    Response r;
    if (!guarded_call(context, [&] { r = st.handler->on_body_error(req, too_long, std::move(reason)); })) r = bare(500);
    return to_beast(checked(std::move(r), context), version, head_request, false);
  };

  if (length && *length > o.body_limit) {
    if (!co_await send(c, answer_body_error(true, "length limit exceeded"), o)) co_return Next::gone;
    co_return Next::linger;
  }
  if (has_body) {
    if (expects_continue) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      c.stream.expires_after(o.idle_timeout);
      auto [cec, cn] = co_await http::async_write(c.stream, go_on, kTuple);
      (void)cn;
      if (cec) co_return Next::gone;
    }
    error_code bec;
    if (length) {
      http::request_parser<http::string_body> bp(std::move(hp));
      bp.body_limit(o.body_limit);
      c.stream.expires_after(o.idle_timeout);
      auto [lec, ln] = co_await http::async_read(c.stream, buf, bp, kTuple);
      (void)ln;
      c.stream.expires_never();
      bec = lec;
      if (!bec) req.body = std::move(bp.get().body());
    } else {
      bec = co_await read_chunked_body(c, buf, req.body, o);
    }
    if (bec) {
      if (bec != http::error::body_limit && is_transport_end(bec)) co_return Next::gone;
      const bool too_long = bec == http::error::body_limit;
      auto res = answer_body_error(too_long, too_long ? "length limit exceeded" : bec.message());
      if (!co_await send(c, std::move(res), o)) co_return Next::gone;
      co_return Next::linger;
    }
  }

  Response res;
  bool failed = false;
  try {
    res = co_await st.handler->on_request(std::move(req));
  } catch (const boost::system::system_error& e) {
    if (c.forced) co_return Next::gone;
    report(context, e.what());
    failed = true;
  } catch (const std::exception& e) {
    report(context, e.what());
    failed = true;
  } catch (...) {
    report(context, "未知异常");
    failed = true;
  }
  if (failed) {
    res = bare(500);
    keep = false;
  } else {
    res = checked(std::move(res), context);
  }
  if (st.stopping.load() || asks_close(res)) keep = false;
  // HEAD, 204 and 304 send no body, whatever the handler attached.
  if (!co_await send(c, to_beast(std::move(res), version, head_request, keep), o)) co_return Next::gone;
  co_return keep ? Next::keep_alive : Next::close;
}

asio::awaitable<void> run_connection(std::shared_ptr<HttpServerState> st, std::shared_ptr<HttpConnection> c) {
  beast::flat_buffer buf;
  try {
    Next next = Next::close;
    // One empty line may come before a request line: some clients end a
    // body with CRLF that its length does not count.
    bool blank_allowed = true;
    for (;;) {
      if (buf.size() == 0) {
        // Idle until the first byte: shutdown closes connections in this
        // state. The flag is set before the stop check so that a shutdown
        // either is seen here or finds the connection idle.
        c->idle = true;
        if (st->stopping.load()) break;
        c->stream.expires_after(st->options.idle_timeout);
        auto [ec, n] = co_await c->stream.async_read_some(buf.prepare(kFirstRead), kTuple);
        c->idle = false;
        c->stream.expires_never();
        if (ec) {
          next = Next::gone;
          break;
        }
        buf.commit(n);
      }
      if (!co_await read_first_line(*c, buf, st->options)) {
        next = Next::gone;
        break;
      }
      if (blank_allowed && buffered(buf).starts_with("\r\n")) {
        buf.consume(2);
        blank_allowed = false;
        continue;
      }
      read_minor_version_as_11(buf);
      next = co_await serve_one(*st, *c, buf);
      blank_allowed = true;
      if (next != Next::keep_alive) break;
    }
    if (next == Next::linger) co_await linger(*c);
  } catch (const std::exception& e) {
    if (!c->forced) report("连接", e.what());
  }
  c->idle = false;
  c->close();
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

// The address a connection is counted under, none for a loopback peer.
std::optional<std::string> remote_key(const HttpServerOptions& o, const error_code& ec, const tcp::endpoint& ep) {
  // A peer we cannot name is counted as one of another machine.
  if (ec) return std::string();
  std::string ip = ep.address().to_string();
  const auto& seam = o.remote_addresses_for_tests;
  if (is_loopback(ep.address()) && std::find(seam.begin(), seam.end(), ip) == seam.end()) return std::nullopt;
  return ip;
}

void release_remote(HttpServerState& st, const std::string& key) {
  auto it = st.remote_per_address.find(key);
  if (it != st.remote_per_address.end() && --it->second == 0) st.remote_per_address.erase(it);
  --st.remote_total;
}

void spawn_connection(const std::shared_ptr<HttpServerState>& st, tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<HttpConnection>(std::move(sock));
  const auto ep = c->stream.socket().remote_endpoint(ec);
  if (!ec) c->peer = peer_from_endpoint(ep);
  c->remote = remote_key(st->options, ec, ep);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(st->mutex);
    if (st->stopping.load()) return;
    if (c->remote) {
      std::size_t& mine = st->remote_per_address[*c->remote];
      if (mine >= st->options.remote_connections_per_address ||
          st->remote_total >= st->options.remote_connections_total) {
        if (mine == 0) st->remote_per_address.erase(*c->remote);
        // Over the limit: closed unanswered, before it costs anything more.
        c->stream.socket().close(ec);
        return;
      }
      ++mine;
      ++st->remote_total;
    }
    id = st->next_id++;
    st->connections.emplace(id, c);
  }
  // The completion handler holds the connection so that its cancellation
  // signal outlives everything co_spawn does with the slot.
  asio::co_spawn(c->ex, run_connection(st, c),
                 asio::bind_cancellation_slot(c->cancel.slot(), [st, c, id](std::exception_ptr e) {
                   if (e) report("连接", "未捕获的异常");
                   std::shared_ptr<HttpConnection> last;
                   {
                     std::lock_guard lock(st->mutex);
                     auto it = st->connections.find(id);
                     if (it != st->connections.end()) {
                       last = std::move(it->second);
                       st->connections.erase(it);
                     }
                     if (c->remote) release_remote(*st, *c->remote);
                   }
                   st->ended.notify();
                 }));
}

// Asio opens sockets without close-on-exec; programs the process starts
// (the web engine's helpers, a browser, the program itself after an update)
// must not inherit the port or its connections.
void mark_close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServerState> st) {
  const auto& spread = st->options.connection_executors;
  std::size_t next = 0;
  std::chrono::milliseconds pause = kAcceptRetryPause;
  std::uint64_t failures = 0;  // since the last report
  std::optional<std::chrono::steady_clock::time_point> last_report;
  for (;;) {
    // Each connection runs on its own strand, even with a multi-threaded pool.
    // A loop of its own runs on one thread, which orders the connection's
    // work as a strand would.
    asio::any_io_executor conn_ex =
        spread.empty() ? asio::any_io_executor(asio::make_strand(st->ex)) : spread[next++ % spread.size()];
    auto [ec, sock] = co_await st->acceptor->async_accept(conn_ex, kTuple);
    if (st->stopping.load() || ec == asio::error::operation_aborted) break;
    if (ec) {
      // A lasting failure (such as too many open files) must neither spin
      // nor fill the log.
      ++failures;
      const auto now = std::chrono::steady_clock::now();
      if (!last_report || now - *last_report >= kAcceptReportPeriod) {
        report("接受连接", ec.message() + (failures > 1 ? "（" + std::to_string(failures) + " 次）" : std::string()));
        last_report = now;
        failures = 0;
      }
      asio::steady_timer wait(co_await asio::this_coro::executor, pause);
      co_await wait.async_wait(kTuple);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kAcceptRetryLongest);
      continue;
    }
    pause = kAcceptRetryPause;
    mark_close_on_exec(sock.native_handle());
    spawn_connection(st, std::move(sock));
  }
  error_code ec;
  st->acceptor->close(ec);
}

}  // namespace

HttpServer::HttpServer(asio::any_io_executor ex, std::shared_ptr<HttpHandler> handler, HttpServerOptions options)
    : state_(std::make_shared<HttpServerState>(std::move(ex), std::move(handler), options)) {}

HttpServer::~HttpServer() { state_->force_close(); }

void HttpServer::start(tcp::acceptor acceptor) {
  auto st = state_;
  error_code ec;
  const auto ep = acceptor.local_endpoint(ec);
  {
    std::lock_guard lock(st->mutex);
    if (st->started || st->stopping.load()) return;
    st->started = true;
    st->accepting = true;
    st->port.store(ec ? 0 : ep.port());
    st->acceptor.emplace(std::move(acceptor));
  }
  asio::co_spawn(st->accept_strand, accept_loop(st), [st](std::exception_ptr e) {
    if (e) report("接受连接", "未捕获的异常");
    {
      std::lock_guard lock(st->mutex);
      st->accepting = false;
    }
    st->ended.notify();
  });
}

std::uint16_t HttpServer::port() const { return state_->port.load(); }

asio::awaitable<void> HttpServer::shutdown() {
  using namespace asio::experimental::awaitable_operators;
  auto st = state_;
  for (auto& e : st->begin_stop()) {
    asio::post(e.ex, [w = e.conn] {
      auto c = w.lock();
      if (!c) return;
      if (c->idle) c->close();
      else if (auto u = c->upgraded.lock()) u->stop();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + st->options.shutdown_grace;
  auto ex = co_await asio::this_coro::executor;
  bool forced = false;
  for (;;) {
    // The version is read first so that an end between the check and the
    // wait is not missed.
    const std::uint64_t seen = st->ended.version();
    if (st->all_ended()) break;
    if (forced) {
      co_await st->ended.wait_changed(seen);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      st->force_close();
      forced = true;
      continue;
    }
    asio::steady_timer timer(ex, deadline);
    co_await (st->ended.wait_changed(seen) || timer.async_wait(asio::use_awaitable));
  }
}

void HttpServer::override_peer_for_tests(std::optional<PeerAddress> peer) {
  std::lock_guard lock(state_->mutex);
  state_->peer_override_set.store(peer.has_value(), std::memory_order_release);
  state_->peer_override = std::move(peer);
}

Result<tcp::acceptor> bind_listener(asio::any_io_executor ex, const std::string& addr, std::uint16_t port) {
  error_code ec;
  const auto address = asio::ip::make_address(addr, ec);
  if (ec) return Error("无效的监听地址：" + addr);
  const std::string shown = (address.is_v6() ? "[" + addr + "]" : addr) + ":" + std::to_string(port);
  const tcp::endpoint ep(address, port);
  tcp::acceptor acceptor(std::move(ex));
  auto fail = [&](const error_code& e) { return Error("无法监听 " + shown, Error(e.message())); };
  if (acceptor.open(ep.protocol(), ec); ec) return fail(ec);
  mark_close_on_exec(acceptor.native_handle());
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail(ec);
  if (acceptor.bind(ep, ec); ec) return fail(ec);
  if (acceptor.listen(128, ec); ec) return fail(ec);
  return Result<tcp::acceptor>(std::move(acceptor));
}

PeerAddress peer_from_endpoint(const tcp::endpoint& ep) { return PeerAddress{ep.address().to_string(), ep.port()}; }

}  // namespace bv
