#include "fs/file_read.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "fs/atomic_write.hpp"
#include "fs/descriptor.hpp"

namespace bv {

Result<std::string, FileReadError> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    return FileReadError{err, os_error_text(err)};
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return FileReadError{err, os_error_text(err)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace bv
