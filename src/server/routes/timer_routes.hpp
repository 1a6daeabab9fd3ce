// The pomodoro and countdown routes, and the publish step that the glasses'
// timer messages share with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "net/http_types.hpp"
#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"

namespace bv {

Response handle_get_pomodoro(AppState& app, Request& request);
Response handle_pomodoro_action(AppState& app, Request& request);
Response handle_put_pomodoro_settings(AppState& app, Request& request);

Response handle_get_countdown(AppState& app, Request& request);
Response handle_get_countdown_settings(AppState& app, Request& request);
Response handle_put_countdown_settings(AppState& app, Request& request);
Response handle_countdown_action(AppState& app, Request& request);

}  // namespace bv
