// The world-time routes: the computed record, the built-in catalogue, and the
// settings.
#pragma once

#include "net/http_types.hpp"
#include "server/state/app_state.hpp"

namespace bv {

Response handle_get_world_time(AppState& app, Request& request);
Response handle_get_world_time_catalog(AppState& app, Request& request);
Response handle_get_world_time_settings(AppState& app, Request& request);
Response handle_put_world_time_settings(AppState& app, Request& request);

}  // namespace bv
