// Small blocking file reads for the agents bridge, with the system's error
// number kept so callers can tell "not there" from "cannot be read".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bv::agents {

struct FileRead {
  std::string bytes;
  int error = 0;           // errno; 0 when the read succeeded
  std::uint64_t size = 0;  // the whole file's size
  bool ok() const { return error == 0; }
  bool missing() const;  // ENOENT
};

// The whole file, following symbolic links.
FileRead read_whole_file(const std::filesystem::path& path);

// At most `limit` bytes from `offset` on, and the file's size.
FileRead read_file_range(const std::filesystem::path& path, std::uint64_t offset, std::size_t limit);

// The file's modification time in whole Unix seconds (rounded toward the
// past); none when it cannot be read. Follows symbolic links unless
// `no_follow`.
std::optional<std::int64_t> modified_seconds(const std::filesystem::path& path, bool no_follow = false);

}  // namespace bv::agents
