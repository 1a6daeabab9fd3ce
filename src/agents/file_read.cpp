#include "agents/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/descriptor.hpp"

namespace bv::agents {

bool FileRead::missing() const { return error == ENOENT; }

FileRead read_file_range(const std::filesystem::path& path, std::uint64_t offset, std::size_t limit) {
  FileRead out;
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    out.error = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) {
    out.error = errno;
    return out;
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISDIR(st.st_mode)) {
    out.error = EISDIR;
    return out;
  }
  if (offset > 0 && ::lseek(f.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    out.error = errno;
    return out;
  }
  char buf[65536];
  while (out.bytes.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.bytes.size());
    const ssize_t n = ::read(f.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

FileRead read_whole_file(const std::filesystem::path& path) { return read_file_range(path, 0, SIZE_MAX); }

std::optional<std::int64_t> modified_seconds(const std::filesystem::path& path, bool no_follow) {
  struct stat st {};
  const int rc = no_follow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace bv::agents
