// Layout commands, shared by the layout route and the glasses' messages: the
// range checks, then the check that the stored screens still fit.
#pragma once

#include "server/state/app_state.hpp"
#include "storage/input_records.hpp"
#include "storage/refusal.hpp"

namespace bv {

// The first range check the candidate fails, in a fixed order. Pure.
Status validate_layout_patch(const LayoutConfig& layout);

// Checks `layout` (400 with the range check's message), then installs it when
// the stored screens pass `validate_screens` under it, and publishes. The
// state is saved in either case; 400 with the screens' message, or 500 when
// the save fails (which wins).
ApiResult<Unit> update_layout(AppState& app, const LayoutConfig& layout);
// The same for the stored layout with `patch` applied.
ApiResult<Unit> update_layout(AppState& app, const LayoutPatch& patch);

}  // namespace bv
