// One update check, and the decisions of the automatic check.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "update/state.hpp"

namespace bv {

inline constexpr std::int64_t kAutoCheckFirstDelayMs = 5'000;
inline constexpr std::int64_t kAutoCheckPeriodMs = 14'400'000;
inline constexpr std::int64_t kAutoCheckMinGapMs = 60'000;

// A check or apply that was refused at once (answered with 409).
struct OtaRefusal {
  std::string message;
};

// The fetch inputs of a check, copied from the state under its locks.
ManifestFetch manifest_fetch_for(OtaState& state, std::string url);

// Takes the permit, marks the status, fetches and plans, saves the time of
// the check, stores the plan and reports the result. A failed fetch is no
// refusal: the status comes back with phase error. Blocking.
Result<OtaStatus, OtaRefusal> ota_check_once(OtaState& state, const Clock& clock);

// Whether a tick of the automatic check runs a check: automatic checks on,
// no check within the last minute (a time in the future counts as recent),
// and an address the offline rule allows.
bool auto_check_due(OtaState& state, std::int64_t now_ms);

}  // namespace bv
