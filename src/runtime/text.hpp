// Small text helpers shared by the input checks.
#pragma once

#include <string>
#include <string_view>

namespace bv {

// `s` without Unicode white space (White_Space property: ASCII blanks, NEL,
// no-break space, the U+2000 block, ideographic space, ...) at either end.
std::string_view trim_unicode_space(std::string_view s);

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view s);
// `s` with every ill-formed sequence replaced by U+FFFD: one for each
// maximal ill-formed part, so a character cut off at the end of a buffer
// becomes one U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace bv
