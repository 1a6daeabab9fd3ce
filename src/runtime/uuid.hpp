// Random version-4 UUIDs from the system's generator.
#pragma once

#include <array>
#include <string>

#include "runtime/result.hpp"

namespace bv {

using UuidBytes = std::array<unsigned char, 16>;

// `random` with the version (4) and variant (10xx) bits set.
UuidBytes shape_uuid_v4(UuidBytes random);

// 16 bytes from getrandom(2), shaped as a version-4 UUID. The error is
// "无法生成随机标识：" and the system's reason when the generator gives none.
Result<UuidBytes> random_uuid_v4_bytes();

// Hyphenated, lower case: 36 characters.
std::string uuid_text(const UuidBytes& bytes);

// random_uuid_v4_bytes() as text.
Result<std::string> new_uuid_v4();

}  // namespace bv
