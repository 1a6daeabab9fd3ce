// The pomodoro and countdown timers: how time moves them on and the views the
// clients read. All of it is pure; the callers hold the state lock, take the
// time and save.
//
// Neither timer owns a thread. A running phase or timer is a deadline in
// wall-clock milliseconds, and everything that is left of it is derived from
// `now_ms` whenever it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "runtime/result.hpp"
#include "storage/records.hpp"

namespace bv {

// A dock.toast message before it is broadcast.
struct Toast {
  std::string level;  // "info", "ok", "warn" or "error"
  std::string text;
  std::optional<std::uint64_t> durationMs;
  bool operator==(const Toast&) const = default;
};

// Every timer toast shows for 2.4 s.
inline constexpr std::uint64_t kTimerToastMs = 2400;

// The toast for a phase or timer that time ran out: level "ok". A skip's
// toast is "info" instead (see apply_pomodoro_action).
inline Toast timer_done_toast(std::string text) { return Toast{"ok", std::move(text), kTimerToastMs}; }

// Whole seconds from `now_ms` to `at_ms`, rounded up; 0 once it has passed.
std::uint64_t secs_until(std::int64_t at_ms, std::int64_t now_ms);

// `now_ms` + `secs` seconds, held at the largest instant instead of wrapping
// (remainingSecs of a hand-edited or PUT record is not bounded).
std::int64_t deadline_after(std::int64_t now_ms, std::uint64_t secs);

// ---------------------------------------------------------------------------
// Pomodoro

// The length of `phase` in seconds: its stored minutes clamped to 1..180
// (focus), 1..60 (short break) or 1..90 (long break), times 60.
std::uint64_t pomodoro_phase_secs(const PomodoroState& p, PomodoroPhase phase);

// `cyclesBeforeLong` clamped to 2..8.
std::uint32_t pomodoro_cycle_length(const PomodoroState& p);

// Ends the current phase whatever its status and deadline, moves to the next
// one (idle, full length) and returns the toast text for the phase that
// ended. `count_completion` is false for a skip. Looks at `now_ms` only to
// stamp `updatedAt`.
std::string pomodoro_advance(PomodoroState& p, bool count_completion, std::int64_t now_ms);

// The pomodoro view at `now_ms`; changes nothing.
json::Json pomodoro_view_json(const PomodoroState& p, std::int64_t now_ms);

// ---------------------------------------------------------------------------
// Countdowns

// The live seconds left of one countdown at `now_ms`. The "pause" action
// stores the same value.
std::uint64_t countdown_remaining_secs(const CountdownItem& item, std::int64_t now_ms);

// Finishes every running timer whose deadline has passed (done, remaining 0,
// no deadline; the config's `updatedAt` = now) and returns one toast text per
// finished timer, in list order. Target countdowns are never changed.
std::vector<std::string> countdown_finished_toast(CountdownConfig& c, std::int64_t now_ms);

// The countdown view at `now_ms`; changes nothing.
json::Json countdown_compute(const CountdownConfig& c, std::int64_t now_ms);

// "00:00" when finished or 0; "mm:ss" below an hour; "hh:mm:ss" below a day;
// "{days}D hh:mm" from a day on.
std::string countdown_format_remaining(std::uint64_t secs, bool finished);

// The checks of a whole new countdown list, in order; the first failure's
// text. Items are checked as sent: the trimming serves the checks only, and
// remainingSecs, endsAtMs and status are not looked at.
Status validate_countdown_config(const CountdownConfig& c);

// `activeId` stays when an item has exactly that id; otherwise it becomes the
// first item's id, or "" for an empty list.
void fix_countdown_active_id(CountdownConfig& c);

}  // namespace bv
