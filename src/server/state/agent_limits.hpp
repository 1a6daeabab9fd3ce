// The usage limits of the coding agents as the server keeps them: one
// reading stored, and announced to the custom screens that show them when it
// changed.
#pragma once

#include "json/json.hpp"
#include "server/state/app_state.hpp"

namespace bv {

// Reads the limits (blocking: run it on the blocking pool), stores them, and
// when they differ from what was stored sends them to every custom screen
// with an "agents" source. A reading that throws stores and announces
// {"codex": null, "claude": null}. Returns the new value.
json::Json refresh_agent_limits(AppState& app);

// The stored value, or the value of one refresh when none is stored yet.
json::Json cached_agent_limits(AppState& app);

}  // namespace bv
