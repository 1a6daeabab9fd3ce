// Overhead display commands, shared by the display routes and the glasses'
// messages.
#pragma once

#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"

namespace bv {

// Checks the record (400 with the first rule it breaks), stores it as the
// overhead settings and publishes; 500 when the save fails.
ApiResult<OverheadConfig> update_overhead_config(AppState& app, OverheadConfig config);

// Turns the display and the UFO on and stamps the beam's start with now.
ApiResult<OverheadConfig> trigger_ufo_beam(AppState& app);

}  // namespace bv
