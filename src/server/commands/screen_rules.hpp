// The one rule set every stored screen list passes: field of view, the clear
// zone straight ahead, and the fields each kind needs. Screen and layout
// changes both run it.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "storage/records.hpp"

namespace bv {

// Stops at the first broken rule and returns its message. Pure: no state, no
// lock.
Status validate_screens(const std::vector<Screen>& screens, const LayoutConfig& layout, std::size_t deck_pages,
                        const std::set<std::string>& installed_ids);

// One digit after the point, rounded, then a final ".0" dropped: 30 → "30",
// 133.434… → "133.4", -32.5 → "-32.5".
std::string format_degrees(double value);

}  // namespace bv
