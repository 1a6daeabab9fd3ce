// Whole-file reads that report the system's error text (a directory, for
// one, is an error and not an empty text).
#pragma once

#include <filesystem>
#include <string>

#include "runtime/result.hpp"

namespace bv {

struct FileReadError {
  int err = 0;  // errno
  std::string text;
};

Result<std::string, FileReadError> read_whole_file(const std::filesystem::path& path);

}  // namespace bv
