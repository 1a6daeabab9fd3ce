// The routes of the server core itself: health, state, application settings
// and panel focus.
#pragma once

#include "net/http_types.hpp"
#include "server/state/app_state.hpp"
#include "storage/input_records.hpp"
#include "storage/refusal.hpp"

namespace bv {

Response handle_health(AppState& app, Request& request);
Response handle_get_state(AppState& app, Request& request);
Response handle_get_app_settings(AppState& app, Request& request);
Response handle_put_app_settings(AppState& app, Request& request);
Response handle_app_focus(AppState& app, Request& request);

// The panel route a focus request asks for, or the refusal.
ApiResult<std::optional<std::string>> focus_route(const FocusPanelRequest& request);

}  // namespace bv
