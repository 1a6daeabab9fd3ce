// The settings object of GET/PUT /api/app/settings.
#pragma once

#include <string>

#include "storage/app_prefs.hpp"
#include "storage/refusal.hpp"

namespace bv {

struct AppState;

// The settings object as compact JSON.
ApiResult<std::string> app_settings_json(const AppState& app);

}  // namespace bv
