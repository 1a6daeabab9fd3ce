// The layout routes and the two steps every layout change goes through: the
// range checks, then the check that the stored screens still fit.
#pragma once

#include <string>

#include "runtime/result.hpp"
#include "server/http/api_error.hpp"
#include "server/state/app_state.hpp"
#include "net/http_types.hpp"

namespace bv {

// The first range check the candidate fails, in a fixed order. Pure.
Status validate_layout_patch(const LayoutConfig& layout);

// Installs `layout` when the stored screens pass `validate_screens` under it;
// saves in either case. 400 with the screens' message, or 500 when the save
// fails (which wins). The caller holds the live-state lock and publishes
// after a success.
ApiResult<Unit> apply_layout_update(AppState& app, const LayoutConfig& layout);

// Compact JSON object with the eleven keys in order.
std::string write_layout_config_json(const LayoutConfig& layout);

Response handle_get_layout(AppState& app, Request& request);
// The body is a whole layout: keys left out take their defaults.
Response handle_put_layout(AppState& app, Request& request);

}  // namespace bv
