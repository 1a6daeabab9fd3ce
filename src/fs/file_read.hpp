// Whole-file reads that report the system's error text (a directory, for
// one, is an error and not an empty text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace bv {

struct FileReadError {
  int err = 0;  // errno
  std::string text;
  // The file opened and a later step failed (reading a directory fails so).
  bool opened = false;
};

struct FileReadOptions {
  std::uint64_t offset = 0;
  std::size_t max_bytes = SIZE_MAX;
  // A failure once the file is open ends the text there instead of failing,
  // as a stream read does: a directory then reads as empty.
  bool failure_ends_text = false;
};

// Bytes read and the size the file had when it was opened.
struct FilePart {
  std::string bytes;
  std::uint64_t size = 0;
};

Result<std::string, FileReadError> read_whole_file(const std::filesystem::path& path);

// At most `max_bytes` from `offset` on.
Result<FilePart, FileReadError> read_file_part(const std::filesystem::path& path, const FileReadOptions& options);

// The bytes of read_file_part alone.
Result<std::string, FileReadError> read_file(const std::filesystem::path& path, const FileReadOptions& options);

// What a stream read throws when a read of an open file fails.
[[noreturn]] void throw_stream_read_failure(const FileReadError& e);

// The whole file as a stream read gave it: a failure once it is open ends
// the text there (a directory reads as empty); a failed open is an Error with
// the system's text.
Result<std::string> read_file_as_stream(const std::filesystem::path& path);

// The whole file, or none when it cannot be opened; a read that fails once
// it is open (a directory, say) throws as a stream read does.
std::optional<std::string> read_whole_file_if_opens(const std::filesystem::path& path);

// Whether `path` (links followed) is a regular file, or a directory; false
// when it cannot be looked at.
bool is_regular_file_at(const std::filesystem::path& path);
bool is_directory_at(const std::filesystem::path& path);

}  // namespace bv
