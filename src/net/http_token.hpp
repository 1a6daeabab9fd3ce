// The token characters of HTTP field names, methods and chunk extensions.
#pragma once

#include <array>
#include <string_view>

namespace bv::detail {

inline constexpr std::array<bool, 256> kTchar = [] {
  std::array<bool, 256> t{};
  for (unsigned char c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (unsigned char c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

constexpr bool is_tchar(char ch) { return kTchar[static_cast<unsigned char>(ch)]; }

// One token or more: a field name or a method.
constexpr bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

}  // namespace bv::detail
