/*
 * Reads files through one loop on a raw descriptor, read_file_part, and wraps it for callers that
 * differ in how a failure should look. An error records whether the file had been opened: before
 * that point it always comes back as an error, after it the options may turn it into a shortened
 * text. The wrappers build on that flag to return an error, give nothing or throw.
 */
#include "fs/file_read.hpp"

#include <algorithm>
#include <cerrno>
#include <ios>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/atomic_write.hpp"
#include "fs/descriptor.hpp"

namespace bv {

Result<FilePart, FileReadError> read_file_part(const std::filesystem::path& path, const FileReadOptions& options) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Saved at once, because building the error text may change errno.
    int err = errno;
    return FileReadError{err, os_error_text(err)};
  }
  FilePart out;
  // Handles failures after the open: either the bytes gathered so far pass as a success, or the
  // error is marked as opened.
  auto failed = [&](int err) -> Result<FilePart, FileReadError> {
    if (options.failure_ends_text) return std::move(out);
    return FileReadError{err, os_error_text(err), true};
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  // Set before the directory check, so a result that ends there still carries the size.
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  // Offset 0 needs no seek, which lets a pipe, where seeking fails, be read from its start.
  if (options.offset > 0 && ::lseek(fd.get(), static_cast<off_t>(options.offset), SEEK_SET) < 0) return failed(errno);
  char buf[65536];
  while (out.bytes.size() < options.max_bytes) {
    // Never asks for more than the limit leaves: with max_bytes 100000 the first request is 65536
    // bytes, and after a full read the next is 34464.
    const std::size_t want = std::min(sizeof buf, options.max_bytes - out.bytes.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    // The end is found by reading and not from the size, so a file that grows or reports size 0 is
    // still read to its end.
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string, FileReadError> read_file(const std::filesystem::path& path, const FileReadOptions& options) {
  auto part = read_file_part(path, options);
  if (!part) return part.error();
  return std::move(part->bytes);
}

Result<std::string, FileReadError> read_whole_file(const std::filesystem::path& path) { return read_file(path, {}); }

void throw_stream_read_failure(const FileReadError& e) {
  // The errno value travels in the exception's error code, so a handler can still tell the causes
  // apart.
  throw std::ios_base::failure("basic_filebuf::underflow error reading the file",
                               std::error_code(e.err, std::generic_category()));
}

Result<std::string> read_file_as_stream(const std::filesystem::path& path) {
  auto bytes = read_file(path, FileReadOptions{.failure_ends_text = true});
  // With failure_ends_text set, only a failed open can arrive here.
  if (!bytes) return Error(bytes.error().text);
  return std::move(*bytes);
}

std::optional<std::string> read_whole_file_if_opens(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    // Opened but unreadable must not look like absent, so it throws; only a failed open gives
    // none.
    if (bytes.error().opened) throw_stream_read_failure(bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

bool is_regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  // The overload with an error code does not throw for a missing or unreachable path; it gives
  // false.
  return std::filesystem::is_regular_file(path, ec);
}

bool is_directory_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace bv
