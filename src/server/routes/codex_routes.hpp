// The Codex task list, dispatch and cancel.
#pragma once

#include "server/http/route.hpp"
#include "server/state/app_state.hpp"

namespace bv {

// GET /api/codex/tasks: every task, newest first, as a bare JSON array.
Response handle_get_codex_tasks(AppState& app, Request& request);
// POST /api/codex/dispatch: {"ok": true, "task": the new task}.
Response handle_codex_dispatch(AppState& app, Request& request);
// POST /api/codex/tasks/{id}/cancel: {"ok": true, "task": the cancelled task}.
Response handle_cancel_codex_task(AppState& app, Request& request);

}  // namespace bv
