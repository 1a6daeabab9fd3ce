// Form-encoded queries of request targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace bv {

// What a decoded value that is not UTF-8 becomes.
enum class BadUtf8 : unsigned char {
  Replace,  // its bad bytes replaced
  Refuse,   // the error "invalid UTF-8 in `key`"
};

// The value of `key` in a form-encoded query ("a=1&b=2"; "+" is a space),
// decoded; none when the key is absent; an error "duplicate field `key`"
// when it is given twice. Other keys are ignored.
Result<std::optional<std::string>> form_query_value(std::string_view query, std::string_view key,
                                                    BadUtf8 bad = BadUtf8::Replace);

}  // namespace bv
