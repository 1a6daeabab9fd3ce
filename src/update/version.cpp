#include "update/version.hpp"

#include <charconv>
#include <tuple>

#include "runtime/text.hpp"

namespace bv {

namespace {

bool read_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  // The standard unsigned parse takes one leading "+".
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  ReleaseVersion v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    s = s.substr(0, dash);
    v.prerelease = true;
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t k = 0; k < 3; ++k) {
    std::size_t dot = s.find('.');
    std::string_view piece = s.substr(0, dot);
    if (!read_u64(piece, *parts[k])) return std::nullopt;
    if (k < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      s.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return v;
}

bool release_orders_before(const ReleaseVersion& a, const ReleaseVersion& b) {
  auto na = std::tie(a.major, a.minor, a.patch), nb = std::tie(b.major, b.minor, b.patch);
  if (na != nb) return na < nb;
  return a.prerelease && !b.prerelease;
}

bool is_newer_release(std::string_view candidate, std::string_view current) {
  std::string_view c = trim_unicode_space(candidate), cur = trim_unicode_space(current);
  if (c == cur) return false;
  auto a = parse_release_version(c), b = parse_release_version(cur);
  if (!a || !b) return true;
  return release_orders_before(*b, *a);
}

}  // namespace bv
