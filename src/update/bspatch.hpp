// BSDIFF40 program deltas: a 32-byte header, then bzip2-compressed control,
// diff and extra blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace bv {

struct BsdiffHeader {
  std::uint64_t control_len = 0;
  std::uint64_t diff_len = 0;
  std::uint64_t new_size = 0;
};

// Errors "not a valid patch" (short or wrong magic) and "patch corrupted"
// (blocks shorter than the header says, or negative lengths).
Result<BsdiffHeader> read_bsdiff_header(std::string_view patch);

// Applies the delta to `old_bytes`. The output never grows past the
// header's new size: a control triple that would write beyond it, a negative
// length, a seek outside the old file or a block that is not valid bzip2 is
// an error. The output grows with what the blocks yield: a header that
// declares more reserves nothing for it.
Result<std::string> apply_bsdiff(std::string_view old_bytes, std::string_view patch);

// Rebuilds the new program from the old program file and a verified delta,
// checks it against the expected size (0: unknown) and digest, and stages
// it for the next restart. Nothing is written before the checks pass.
Status bspatch_program(const std::filesystem::path& old_program, std::string_view delta,
                       std::string_view expected_sha256, std::uint64_t expected_size,
                       const std::filesystem::path& data_dir, const std::string& version);

}  // namespace bv
