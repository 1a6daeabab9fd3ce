// Timer commands, shared by the timer routes and the glasses' messages. The
// timers publish their data views, not the board.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"

namespace bv {

// apply_pomodoro_action, then on success the "pomodoro" data and a skip's
// toast (in that order). The word is used as given.
ApiResult<json::Json> pomodoro_action_and_publish(AppState& app, std::string_view action);

// apply_countdown_action, then on success the "countdown" data.
ApiResult<json::Json> countdown_action_and_publish(AppState& app, const std::optional<std::string>& id,
                                                   std::string_view action, std::optional<std::uint64_t> durationSecs,
                                                   const std::optional<std::string>& title);

}  // namespace bv
