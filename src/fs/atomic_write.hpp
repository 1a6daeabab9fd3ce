// Replacing a file so that, even across a power cut, it holds either the old
// content or the complete new content.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/descriptor.hpp"
#include "runtime/result.hpp"

namespace bv {

struct AtomicWriteOptions {
  // Create the parent directory (and missing ancestors, 0700) first.
  bool create_parent = true;
  // Put before the system's text when the final rename fails.
  std::string_view rename_error_prefix = {};
};

// Writes `bytes` to a new ".tmp" + 6 random letters/digits file beside
// `target` (exclusive create, mode 0600), fsyncs it, renames it over
// `target`, then fsyncs the directory so the rename itself is durable. On any
// failure up to the rename the temporary file is removed and `target` is
// untouched. Once the rename is done the new file is the content: a
// directory that cannot be synced then is logged on stderr and the write
// still succeeds.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const AtomicWriteOptions& options = {});

// A new ".tmp" + 6 random letters/digits file in `dir`, created exclusively
// (mode 0600, never through a link) and open for reading and writing. Names
// are drawn again while they are taken. On failure `fd` is empty, errno
// tells why (EEXIST: every name drawn was taken) and `path` is the last name
// tried.
struct TempFile {
  UniqueFd fd;
  std::filesystem::path path;
};
TempFile create_temp_file(const std::filesystem::path& dir);

// Writes all of `bytes`, again after EINTR. False with errno set.
bool write_all(int fd, std::string_view bytes);

// fsync(2), again after EINTR.
int fsync_retrying(int fd);

// Makes renames in `dir` durable (fsync of the directory); the system's text
// on failure.
std::optional<std::string> sync_directory(const std::filesystem::path& dir);

// Fault injection for tests: replaces fsync(2) of the directory after the
// rename (returns -1 with errno set to fail). nullptr restores fsync.
using DirectorySyncFn = int (*)(int dir_fd);
void set_directory_sync_for_tests(DirectorySyncFn sync);

// True for a name of the temporary-file form above: ".tmp" and exactly six
// ASCII letters or digits.
bool is_atomic_write_temp_name(std::string_view name);

// Removes the temporary files that saves cut short (by a crash or a kill)
// left in `dir` and the folders below it (symlinks are not followed, only
// regular files are removed). Only for a start with no writer running. The
// number removed.
std::size_t remove_leftover_temp_files(const std::filesystem::path& dir);

// Creates `dir` and its missing ancestors with mode 0700; existing
// directories keep their mode.
Status create_private_dirs(const std::filesystem::path& dir);

// The system's text for an errno value.
std::string os_error_text(int err);

}  // namespace bv
