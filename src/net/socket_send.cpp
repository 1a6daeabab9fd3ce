#include "net/socket_send.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>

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
#include <atomic>
#include <memory>
#include <variant>
#include <vector>

namespace bv::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Writes bytes under the idle time-out; false when the peer is gone.
asio::awaitable<bool> write_bytes(const SendTarget& t, const char* data, std::size_t size) {
  t.stream.expires_after(t.idle_timeout);
  auto [ec, n] = co_await asio::async_write(t.stream, asio::buffer(data, size), kTuple);
  (void)n;
  t.stream.expires_never();
  co_return !ec;
}

// Reads what the page cache holds right away on this thread and waits for the
// disk only on the blocking pool (when the server has one). 0 at the end of
// the file.
asio::awaitable<std::size_t> read_file_part(const SendTarget& t, int fd, std::uint64_t offset, char* out,
                                            std::size_t want) {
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
  co_return t.file_reads ? co_await t.file_reads->run(std::move(read)) : read();
}

// The range read and written part by part through this process: for
// descriptors sendfile(2) cannot read.
asio::awaitable<bool> copy_through_memory(const SendTarget& t, int fd, std::uint64_t offset, std::uint64_t left) {
  constexpr std::size_t kPart = 65536;
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPart));
  const auto part = std::make_unique_for_overwrite<char[]>(size);
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPart));
    const std::size_t got = co_await read_file_part(t, fd, offset, part.get(), want);
    if (got == 0 || !co_await write_bytes(t, part.get(), got)) co_return false;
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
asio::awaitable<bool> wait_writable(const SendTarget& t) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(t.stream.get_executor(), t.idle_timeout);
  auto done = co_await (t.stream.socket().async_wait(tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
  if (done.index() != 0) co_return false;
  const auto [ec] = std::get<0>(done);
  co_return !ec;
}

enum class Sent { all, failed, unsupported };

// The range straight from the file to the socket.
asio::awaitable<Sent> sendfile_range(const SendTarget& t, int fd, std::uint64_t offset, std::uint64_t left) {
  auto& sock = t.stream.socket();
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
      if (!co_await wait_writable(t)) co_return Sent::failed;
      continue;
    }
    if (err == EPIPE) take_back_sigpipe();
    if (!sent_any && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) co_return Sent::unsupported;
    co_return Sent::failed;
  }
  co_return Sent::all;
}

// Writes the buffers: straight away as far as the socket takes them, which
// is most often all of it, and the rest through the stream under the idle
// time-out. `more`: a few file bytes follow at once and may share the last
// packet. False when the peer is gone.
asio::awaitable<bool> write_all(const SendTarget& t, std::span<asio::const_buffer> parts, bool more) {
  boost::container::small_vector<iovec, 16> iov(parts.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    iov[i] = {const_cast<void*>(parts[i].data()), parts[i].size()};
    total += parts[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = parts.size();
  ssize_t n = 0;
  do n = ::sendmsg(t.stream.socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN) co_return false;
  std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (done == total) co_return true;
  for (auto& p : parts) {
    const std::size_t skip = std::min(done, p.size());
    p += skip;
    done -= skip;
  }
  t.stream.expires_after(t.idle_timeout);
  auto [ec, written] = co_await asio::async_write(t.stream, parts, kTuple);
  (void)written;
  t.stream.expires_never();
  co_return !ec;
}

asio::awaitable<bool> send_file_range(const SendTarget& t, const FileRange& file) {
  std::uint64_t offset = file.offset;
  std::uint64_t left = file.length;
  const int fd = file.fd;
  while (left > 0) {
    const std::uint64_t part = t.file_reads ? std::min(left, kSendPart) : left;
    // Without a pool the reads happen on this thread anyway.
    if (t.file_reads && !range_is_cached(fd, offset, part)) {
      auto warm = [fd, offset, part] { warm_range(fd, offset, part); };
      co_await t.file_reads->run(std::move(warm));
    }
    const Sent sent = co_await sendfile_range(t, fd, offset, part);
    if (sent == Sent::unsupported) co_return co_await copy_through_memory(t, fd, offset, left);
    if (sent == Sent::failed) co_return false;
    offset += part;
    left -= part;
  }
  co_return true;
}

}  // namespace

asio::awaitable<bool> send_all(SendTarget t, std::span<asio::const_buffer> buffers, std::optional<FileRange> file) {
  // Held back for the file's first bytes, the last buffers of a small file
  // share their packets; ahead of a large one, holding them back slowed the
  // whole transfer.
  constexpr std::uint64_t kJoinBelow = 256 * 1024;
  const bool more = file && file->length > 0 && file->length < kJoinBelow;
  if (!co_await write_all(t, buffers, more)) co_return false;
  if (!file) co_return true;
  co_return co_await send_file_range(t, *file);
}

}  // namespace bv::detail
