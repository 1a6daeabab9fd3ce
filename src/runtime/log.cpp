/*
 * Appends the newline first and holds one mutex across the write loop, so a line continued after a
 * short write stays whole; a failed write drops the rest.
 */
#include "runtime/log.hpp"

#include <unistd.h>

#include <mutex>

namespace bv {

void log_line(const std::string& line) {
  static std::mutex mu;
  std::string text = line + "\n";
  std::lock_guard lock(mu);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace bv
