// The JSON value type used everywhere, and the strict parser that is the only
// way text becomes a value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bv::json {

using Json = nlohmann::ordered_json;

// What to do with a key that occurs twice in one object.
enum class DupKeys {
  // The last value stays at the first key's position (state.json, relay path).
  Collapse,
  // Both members are kept in order, so record readers can refuse a repeated
  // known key (HTTP bodies, local client messages).
  Keep,
};

inline constexpr std::size_t kMaxDepth = 128;

struct TextPos {
  std::size_t offset = 0;  // byte offset
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in bytes
};

TextPos position_of(std::string_view text, std::size_t offset);

struct ParseError {
  std::string reason;  // "trailing characters", "EOF while parsing an object", ...
  TextPos pos;
  // "<reason> at line L column C"
  std::string message() const;
};

struct ParseResult {
  // The whole value, or on failure what was complete before the fault (the
  // containers still open at that point are listed in `open`).
  Json value;
  std::optional<ParseError> error;
  std::vector<const Json*> open;
  // The root value was completed, or at least begun as a container.
  bool has_value = false;
  bool ok() const { return !error.has_value(); }
};

// Exactly one JSON value surrounded by JSON white space (space, tab, LF, CR).
// No BOM, no comments, nesting up to kMaxDepth, strings must be valid UTF-8.
// Integers keep their kind: non-negative ones are unsigned, negative ones
// signed; integers beyond 64 bits and numbers with a fraction or exponent are
// doubles. Numbers that overflow a double are refused.
ParseResult parse(std::string_view text, DupKeys mode);

// A way into a parsed value: member `index` of an object (its key kept for
// messages), or element `index` of an array.
struct PathSeg {
  bool member = false;
  std::size_t index = 0;
  std::string key;
};

// Where in a value a fault is reported.
enum class Spot { Value, Key, End };

// Finds the byte offset of the value (or its key, or its closing bracket) at
// `path` in text that parsed at least up to that point.
std::optional<std::size_t> locate(std::string_view text, const std::vector<PathSeg>& path, Spot spot);

// "a.b[2].c"; empty for the root.
std::string path_text(const std::vector<PathSeg>& path);

// Value equality that ignores the order of object keys (ordered_json's own
// operator== does not).
bool equal_values(const Json& a, const Json& b);

}  // namespace bv::json
