// Digests and random names of the updater.
#pragma once

#include <string>
#include <string_view>

namespace bv {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_hex_digest(std::string_view s);

// Same length and the same text ignoring ASCII letter case.
bool digests_match(std::string_view a, std::string_view b);

// A random version-4 UUID, hyphenated and lower case (36 characters).
std::string random_uuid_v4();

}  // namespace bv
