/*
 * Wraps the shared file reader and the stat calls in plain values, turning a failed read into an
 * error number.
 */
#include "agents/file_read.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "fs/file_read.hpp"

namespace bv::agents {

bool FileRead::missing() const { return error == ENOENT; }

FileRead read_file_range(const std::filesystem::path& path, std::uint64_t offset, std::size_t limit) {
  FileRead out;
  auto part = read_file_part(path, FileReadOptions{.offset = offset, .max_bytes = limit});
  if (!part) {
    out.error = part.error().err;
    return out;
  }
  out.bytes = std::move(part->bytes);
  out.size = part->size;
  return out;
}

// The largest possible limit means the read is not cut short.
FileRead read_whole_file(const std::filesystem::path& path) { return read_file_range(path, 0, SIZE_MAX); }

std::optional<std::int64_t> modified_seconds(const std::filesystem::path& path, bool no_follow) {
  struct stat st {};
  const int rc = no_follow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  // Nanoseconds count forward from tv_sec, so dropping them rounds toward the past even before
  // 1970.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace bv::agents
