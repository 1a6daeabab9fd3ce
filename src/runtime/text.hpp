// Small text helpers shared by the input checks.
#pragma once

#include <string_view>

namespace bv {

// `s` without Unicode white space (White_Space property: ASCII blanks, NEL,
// no-break space, the U+2000 block, ideographic space, ...) at either end.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace bv
