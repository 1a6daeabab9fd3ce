// RFC 3339 date-times as the coding agents write them in their files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bv::agents {

// "2026-12-25T16:26:55.026Z", "2026-12-25t16:26:55+08:00" or with a blank
// between date and time; any number of fraction digits; offsets "Z", "z" or
// "±hh:mm". Milliseconds since the Unix epoch (fractions below a millisecond
// dropped toward the past), or none when the text is not such a date-time.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// Whole seconds since the epoch, rounded toward the past.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

}  // namespace bv::agents
