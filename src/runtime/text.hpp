// Small text helpers shared by the input checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bv {

// `s` without Unicode white space (White_Space property: ASCII blanks, NEL,
// no-break space, the U+2000 block, ideographic space, ...) at either end.
std::string_view trim_unicode_space(std::string_view s);

// `s` without spaces, tabs and CRs at either end: a line of a key file.
std::string_view trim_ascii_blanks(std::string_view s);

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view s);
// `s` with every ill-formed sequence replaced by U+FFFD: one for each
// maximal ill-formed part, so a character cut off at the end of a buffer
// becomes one U+FFFD.
std::string to_valid_utf8(std::string_view s);

// ASCII classes only: no locale, and every byte of UTF-8 text outside them.
constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// 'A'-'Z' as 'a'-'z'; every other byte as it is.
constexpr char lower_ascii_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// `s` with A-Z turned into a-z; every other byte (UTF-8 included) stays.
std::string lower_ascii(std::string_view s);
// Equal when A-Z and a-z count as the same; every other byte compares exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
// True when `s` begins with `prefix`, A-Z and a-z counting as the same.
bool starts_with_ignoring_ascii_case(std::string_view s, std::string_view prefix);

// 0-15 for a hexadecimal digit, -1 for anything else.
int hex_digit_value(char c);
// "%XX" escapes decoded (a "%" without two hex digits stays as it is), and
// "+" read as a space when `plus_is_space` (form encoding). The result may
// not be UTF-8.
std::string percent_decode(std::string_view s, bool plus_is_space = false);

// The number of Unicode scalar values in well-formed UTF-8 text.
std::size_t count_chars(std::string_view s);
// True when `s` holds a control character (U+0000..U+001F, U+007F..U+009F).
bool has_control_char(std::string_view s);
// True when `s` holds a Unicode white-space character anywhere.
bool has_unicode_space(std::string_view s);

// Appends the UTF-8 form of code point `cp` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace bv
