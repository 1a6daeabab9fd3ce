// Matching a raw request path against the route patterns ("/api/todos/{id}"):
// segment by segment, captures percent-decoded. No state, so it is fuzzed on
// its own.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

// A pattern's segments, without the leading "/".
std::vector<std::string> split_route_pattern(std::string_view pattern);

struct PathMatch {
  std::size_t route = 0;  // index into the patterns
  std::map<std::string, std::string> params;
  // A capture that does not decode to UTF-8 text.
  bool bad_param = false;
};

// The first pattern whose segments match the path's (a capture takes any
// non-empty segment); none for an empty path or one deeper than 16 segments.
std::optional<PathMatch> match_route_path(const std::vector<std::vector<std::string>>& patterns, std::string_view path);
// The same answer when pattern `known` is the one the path matched before:
// only that pattern is tried again, for its captures.
std::optional<PathMatch> match_route_path(const std::vector<std::vector<std::string>>& patterns, std::string_view path,
                                          std::size_t known);

}  // namespace bv
