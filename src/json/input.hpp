// Reading a record straight from input text (HTTP bodies, client messages):
// parse, then read; the first fault met in the text decides whether the input
// is malformed (syntax) or does not fit the record (shape).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/record.hpp"

namespace bv::json {

struct InputError {
  enum class Kind { Syntax, Shape };
  Kind kind;
  std::string message;  // reason with path, line and column
};

// "<path>: <message> at line L column C" for a reader fault.
std::string located_message(std::string_view text, const ReadError& e);

// Reads text as one value of codec C. On a syntax fault the part read so far
// is still checked, so a shape fault that comes earlier in the text wins.
template <class C>
std::optional<InputError> read_text(std::string_view text, DupKeys mode, typename C::type& out, std::int64_t now_ms) {
  ParseResult p = parse(text, mode);
  if (p.has_value) {
    ReadCtx c(now_ms, p.ok() ? nullptr : &p.open);
    if (!C::read(p.value, out, c)) {
      if (!c.error().incomplete) return InputError{InputError::Kind::Shape, located_message(text, c.error())};
    } else if (p.ok()) {
      return std::nullopt;
    }
  }
  return InputError{InputError::Kind::Syntax, p.error ? p.error->message() : "invalid JSON"};
}

}  // namespace bv::json
