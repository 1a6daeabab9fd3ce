// The screen list: its routes and the one rule set every stored list passes
// (field of view, the clear zone straight ahead, and the fields each kind
// needs). Layout changes run the same rules over the stored list.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "net/http_types.hpp"
#include "runtime/result.hpp"
#include "server/state/app_state.hpp"

namespace bv {

// Stops at the first broken rule and returns its message. Pure: no state, no
// lock.
Status validate_screens(const std::vector<Screen>& screens, const LayoutConfig& layout, std::size_t deck_pages,
                        const std::set<std::string>& installed_ids);

// One digit after the point, rounded, then a final ".0" dropped: 30 → "30",
// 133.434… → "133.4", -32.5 → "-32.5".
std::string format_degrees(double value);

// Compact JSON array; every screen with its 13 keys, absent values as null.
std::string write_screen_json(const std::vector<Screen>& screens);
Response reply_screen_list(const std::vector<Screen>& screens);

Response handle_get_screens(AppState& app, Request& request);
Response handle_put_screens(AppState& app, Request& request);

}  // namespace bv
