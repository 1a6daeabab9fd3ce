// A new program waiting for the next restart: "ota/staged/brimvale-panel.new"
// (0755) and its description "ota/staged/staged.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace bv {

struct StagedBinary {
  std::string version;
  std::string stagedPath;
  std::string targetExe;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const StagedBinary&) const = default;
};

std::filesystem::path staged_dir(const std::filesystem::path& data_dir);

// Pretty JSON, no trailing line feed.
std::string serialize_staged_binary(const StagedBinary& staged);

// All five keys required.
Result<StagedBinary> parse_staged_binary(std::string_view text);

// True for the Mach-O and universal-binary magic numbers.
bool has_macho_magic(std::string_view bytes);

// Writes the program atomically, makes it 0755, reads it back and describes
// it. Replaces any earlier staged program. A Mach-O program is refused: this
// platform has no signature tool, and unverifiable code is never re-signed.
Status stage_binary(const std::filesystem::path& data_dir, const std::string& version,
                    const std::filesystem::path& target_exe, std::string_view bytes);

// Installs the staged program over its target, if one is staged: verified
// again against its description, written to a temporary file beside the
// target (0755, flushed) and renamed over it; then the staging files are
// deleted. Returns whether a program was installed. On failure the target,
// the staged file and its description are left as they were.
Result<bool> install_staged_program(const std::filesystem::path& data_dir);

}  // namespace bv
