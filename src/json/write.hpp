// The one JSON writer: pretty for the data files, compact for messages and
// replies. Byte-exact: keys in stored order, raw UTF-8, shortest round-trip
// floats with ".0" on whole numbers, non-finite floats as null.
#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace bv::json {

enum class Style { Compact, Pretty };

// Pretty output has no trailing newline; files add their own.
std::string write(const Json& value, Style style = Style::Compact);
void write_to(std::string& out, const Json& value, Style style = Style::Compact);

// Shortest decimal that reads back to the same double, fixed notation from
// 1e-5 up to below 1e16 ("60.0", "0.604"), exponent form outside ("1e16",
// "1.5e-7").
std::string format_double(double d);

// Appends s as a JSON string literal (quotes included).
void append_string_literal(std::string& out, std::string_view s);

}  // namespace bv::json
