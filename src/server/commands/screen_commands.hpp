// Commands on the screen list and the world clock's settings.
#pragma once

#include <vector>

#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"

namespace bv {

// Installs `screens` when they pass `validate_screens` under the stored layout
// and deck, publishes, and wakes the custom-screen refresher. A refused list
// still saves the unchanged state, as every change does (400 then); a failed
// save answers 500 even then.
ApiResult<Unit> replace_screens(AppState& app, const std::vector<Screen>& screens);

// Checks (400 with the first failed check), stores and publishes the world
// clock's settings.
ApiResult<Unit> update_world_time_settings(AppState& app, const WorldTimeConfig& config);

}  // namespace bv
