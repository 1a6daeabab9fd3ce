// The user's commands on the persisted timers, and the check every overhead
// settings change passes before it is stored.
//
// Both actions first catch the timer up with the clock and save that catch-up
// even when they refuse the command, so a refused word never leaves a timer
// that ran out stored as running. Publishing the view and the toast is the
// caller's job, after the call returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/json.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "storage/input_records.hpp"
#include "storage/records.hpp"
#include "storage/refusal.hpp"
#include "storage/store.hpp"
#include "widgets/countdown.hpp"

namespace bv {

struct PomodoroActionDone {
  json::Json view;
  // Only "skip" raises one (level "info").
  std::optional<Toast> toast;
};

// Applies one word ("start", "pause", "toggle", "reset", "skip"; exact case)
// to the stored pomodoro and returns the new view. An unknown word is refused
// with 400; a failed save is refused with 500 and leaves the state unchanged.
ApiResult<PomodoroActionDone> apply_pomodoro_action(StateStore& store, const Clock& clock, std::string_view action);

// Applies one word ("start", "pause", "toggle", "reset", "select",
// "quick_start") to the countdown `id` (the active one when absent or empty)
// and returns the new countdown view. `durationSecs` and `title` are read by
// "quick_start" only.
ApiResult<json::Json> apply_countdown_action(StateStore& store, const Clock& clock,
                                             const std::optional<std::string>& id, std::string_view action,
                                             std::optional<std::uint64_t> durationSecs,
                                             const std::optional<std::string>& title);

// Checks and applies the fields the patch gives, in order, to the stored
// pomodoro and returns the new view. The first refused value ends the checks
// with 400, but what was applied before it is saved all the same; a failed
// save answers 500 and changes nothing. An idle phase takes the new length at
// once; a running or paused one keeps its deadline or remaining seconds.
ApiResult<json::Json> apply_pomodoro_settings(StateStore& store, const Clock& clock,
                                              const PomodoroSettingsPatch& patch);

// Nothing when the settings may be stored, else the text of the first rule
// they break. Changes nothing.
Status validate_overhead_config(const OverheadConfig& overhead);

}  // namespace bv
