// The "range" header of a GET: one range of a file of known size.
#pragma once

#include <cstdint>
#include <string_view>

namespace bv {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};

enum class RangeOutcome { Single, Multiple, Unsatisfiable };

struct RangeResult {
  RangeOutcome outcome = RangeOutcome::Unsatisfiable;
  ByteRange range;  // set for Single
};

// A "range" header value against a file of `size` bytes.
RangeResult parse_byte_ranges(std::string_view value, std::uint64_t size);

}  // namespace bv
