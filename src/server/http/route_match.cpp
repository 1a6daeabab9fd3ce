/*
 * Finds the route pattern for a raw path by comparing segments in order. Patterns are split
 * beforehand by split_route_pattern; match_in splits the path by the same rule, and both public
 * overloads only choose which range of patterns it tries. Nothing is kept between calls.
 */
#include "server/http/route_match.hpp"

#include "runtime/text.hpp"

namespace bv {

namespace {

constexpr std::size_t kMaxSegments = 16;

// Percent-decodes one path segment; nullopt when the result is not UTF-8 text.
std::optional<std::string> decode_segment(std::string_view s) {
  std::string out = percent_decode(s);
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// "{}" is too short to hold a name, so it counts as literal text.
bool is_capture(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

std::vector<std::string> split_route_pattern(std::string_view pattern) {
  std::vector<std::string> out;
  std::size_t i = 1;
  // `<=` keeps the empty segment after a trailing "/": "/api/" gives "api" and "", so it differs
  // from "/api".
  while (i <= pattern.size()) {
    std::size_t j = pattern.find('/', i);
    if (j == std::string_view::npos) j = pattern.size();
    out.emplace_back(pattern.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

namespace {

std::optional<PathMatch> match_in(const std::vector<std::vector<std::string>>& patterns, std::string_view path,
                                  std::size_t from, std::size_t to) {
  if (path.empty()) return std::nullopt;
  // Views into the raw path: matching allocates nothing.
  std::string_view parts[kMaxSegments];
  std::size_t count = 0;
  for (std::size_t i = 1; i <= path.size(); ++count) {
    // Tested before the write, so `parts` can't overflow; exactly 16 segments still pass.
    if (count == kMaxSegments) return std::nullopt;  // deeper than any route
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    parts[count] = path.substr(i, j - i);
    i = j + 1;
  }
  for (std::size_t k = from; k < to; ++k) {
    const auto& pat = patterns[k];
    if (pat.size() != count) continue;
    bool ok = true;
    PathMatch m;
    for (std::size_t i = 0; i < pat.size() && ok; ++i) {
      // Captures are decoded only after the split, so an encoded "/" stays inside its segment. One
      // that fails to decode still matches, with `bad_param` set and its name absent from
      // `params`. Literals are compared undecoded and case-sensitively.
      if (is_capture(pat[i])) {
        if (parts[i].empty()) ok = false;
        else if (auto d = decode_segment(parts[i])) m.params.emplace(pat[i].substr(1, pat[i].size() - 2), *d);
        else m.bad_param = true;
      } else if (pat[i] != parts[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    m.route = k;
    return m;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PathMatch> match_route_path(const std::vector<std::vector<std::string>>& patterns,
                                          std::string_view path) {
  return match_in(patterns, path, 0, patterns.size());
}

std::optional<PathMatch> match_route_path(const std::vector<std::vector<std::string>>& patterns, std::string_view path,
                                          std::size_t known) {
  // Keeps a stale or out-of-range index from reading past the patterns.
  if (known >= patterns.size()) return std::nullopt;
  return match_in(patterns, path, known, known + 1);
}

}  // namespace bv
