// Replacing a file so that, even across a power cut, it holds either the old
// content or the complete new content.
#pragma once

#include <filesystem>
#include <string_view>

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
// failure the temporary file is removed and `target` is untouched.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const AtomicWriteOptions& options = {});

// Creates `dir` and its missing ancestors with mode 0700; existing
// directories keep their mode.
Status create_private_dirs(const std::filesystem::path& dir);

// The system's text for an errno value.
std::string os_error_text(int err);

}  // namespace bv
