// The layout routes and the two steps every layout change goes through: the
// range checks, then the check that the stored screens still fit.
#pragma once

#include <string>

#include "net/http_types.hpp"
#include "runtime/result.hpp"
#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"

namespace bv {

// Compact JSON object with the eleven keys in order.
std::string write_layout_config_json(const LayoutConfig& layout);

Response handle_get_layout(AppState& app, Request& request);
// The body is a whole layout: keys left out take their defaults.
Response handle_put_layout(AppState& app, Request& request);

}  // namespace bv
