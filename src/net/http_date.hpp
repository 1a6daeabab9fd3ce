// HTTP dates (RFC 9110): written as IMF-fixdate, read in all three forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bv {

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of seconds since the epoch.
std::string format_http_date(std::int64_t unix_seconds);
// Any of the three HTTP date forms; nullopt when it is none of them.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// `s` without leading and trailing spaces and tabs (optional white space).
std::string_view trim_ows(std::string_view s);

}  // namespace bv
