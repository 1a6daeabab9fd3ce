// Release version texts: "1.2.3", with an optional leading "v", a pre-release
// part after "-" and build metadata after "+".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bv {

struct ReleaseVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool prerelease = false;
  bool operator==(const ReleaseVersion&) const = default;
};

// Nothing when the text is not three decimal numbers after trimming, leading
// "v"/"V" removal and cutting at "+" then "-".
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Numbers first; with equal numbers a pre-release orders before a release.
bool release_orders_before(const ReleaseVersion& a, const ReleaseVersion& b);

// Whether `candidate` is offered over `current`: texts that differ but do not
// both read as versions count as newer.
bool is_newer_release(std::string_view candidate, std::string_view current);

}  // namespace bv
