// SHA-256 as the agents bridge writes it into its link record.
#pragma once

#include <string>
#include <string_view>

namespace bv::agents {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace bv::agents
