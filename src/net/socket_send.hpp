// Bytes from memory and from open files onto a TCP stream, as fast as the
// kernel moves them: one gather write (MSG_MORE when file bytes follow
// soon), file ranges by sendfile(2) from the page cache, with a copy through
// memory where sendfile cannot read. Knows nothing of what the bytes mean.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "runtime/blocking_pool.hpp"

namespace bv::detail {

// Where bytes go. A peer that takes nothing for `idle_timeout` is given up.
// A file part not in the page cache is read into it on `file_reads` first,
// so that the sending thread never waits for the disk; without a pool the
// reads happen on the sending thread.
struct SendTarget {
  boost::beast::tcp_stream& stream;
  std::chrono::seconds idle_timeout;
  BlockingPool* file_reads = nullptr;
};

// `length` bytes of the open file `fd` from `offset`; the descriptor stays
// the caller's.
struct FileRange {
  int fd;
  std::uint64_t offset;
  std::uint64_t length;
};

// Sends `buffers` (adjusted as they go), then `file` when given. False when
// the peer is gone or too slow, when the file holds fewer bytes than the
// range (it shrank: the bytes promised cannot all come), or on a read error.
// A thread that sends a file has SIGPIPE blocked from then on (sendfile(2)
// cannot be told MSG_NOSIGNAL).
boost::asio::awaitable<bool> send_all(SendTarget t, std::span<boost::asio::const_buffer> buffers,
                                      std::optional<FileRange> file);

}  // namespace bv::detail
