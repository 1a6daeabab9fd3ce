// Settings of the drawn-by-the-client widgets (retro clock, overhead display
// with its UFO beam) and the newest system statistics.
#pragma once

#include <string>

#include "json/json.hpp"
#include "net/http_types.hpp"
#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"

namespace bv {

Response handle_get_retro_clock_settings(AppState& app, Request& request);
Response handle_put_retro_clock_settings(AppState& app, Request& request);

Response handle_get_overhead_settings(AppState& app, Request& request);
Response handle_put_overhead_settings(AppState& app, Request& request);
Response handle_ufo_beam(AppState& app, Request& request);

Response handle_get_system(AppState& app, Request& request);

// The eleven keys in order, compact.
std::string serialize_overhead_config(const OverheadConfig& config);
json::Json overhead_settings_response(const OverheadConfig& config);

}  // namespace bv
