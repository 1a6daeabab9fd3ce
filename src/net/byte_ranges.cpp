#include "net/byte_ranges.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "net/http_date.hpp"
#include "runtime/text.hpp"

namespace bv {

namespace {

bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

RangeResult parse_byte_ranges(std::string_view value, std::uint64_t size) {
  RangeResult bad;
  value = trim_ows(value);
  auto eq = value.find('=');
  if (eq == std::string_view::npos) return bad;
  if (!equal_ignoring_ascii_case(value.substr(0, eq), "bytes")) return bad;

  struct Spec {
    bool suffix = false;
    bool open = false;
    std::uint64_t a = 0, b = 0;
  };
  std::vector<Spec> specs;
  std::string_view rest = value.substr(eq + 1);
  while (true) {
    auto comma = rest.find(',');
    std::string_view item = trim_ows(rest.substr(0, comma));
    // Empty list elements are allowed by the list syntax and ignored.
    if (!item.empty()) {
      auto dash = item.find('-');
      if (dash == std::string_view::npos) return bad;
      std::string_view first = item.substr(0, dash), last = item.substr(dash + 1);
      Spec s;
      if (first.empty()) {
        s.suffix = true;
        if (!parse_u64(last, s.b)) return bad;
      } else {
        if (!parse_u64(first, s.a)) return bad;
        if (last.empty()) s.open = true;
        else if (!parse_u64(last, s.b) || s.b < s.a) return bad;
      }
      specs.push_back(s);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (specs.empty()) return bad;
  if (specs.size() > 1) return {RangeOutcome::Multiple, {}};

  const Spec& s = specs.front();
  // Nothing of an empty file can be satisfied.
  if (size == 0) return bad;
  if (s.suffix) {
    if (s.b == 0) return bad;
    return {RangeOutcome::Single, {size - std::min(s.b, size), size - 1}};
  }
  if (s.a >= size) return bad;
  return {RangeOutcome::Single, {s.a, s.open ? size - 1 : std::min(s.b, size - 1)}};
}

}  // namespace bv
