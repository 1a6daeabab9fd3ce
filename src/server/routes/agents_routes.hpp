// The coding agents' usage limits and the Claude Code status-line link.
#pragma once

#include "server/http/route.hpp"
#include "server/state/app_state.hpp"

namespace bv {

// GET /api/agents: the stored limits, or a fresh reading when none is stored.
Response handle_get_agents(AppState& app, Request& request);
// POST /api/agents/claude/connect and /disconnect: the link change, then a
// fresh reading of the limits as the answer.
Response handle_claude_connect(AppState& app, Request& request);
Response handle_claude_disconnect(AppState& app, Request& request);

// The link change (blocking file work) and the answer: 400 with the error
// and its causes, 500 when the change itself broke down.
Response apply_claude_link_change(AppState& app, bool connect);

}  // namespace bv
