// The Codex task list at start: the user's recent finished Codex sessions.
#pragma once

#include <vector>

#include "server/state/codex_task.hpp"

namespace bv {

// With `scan_codex_sessions` on, the finished sessions among the 25 newest
// session files of the Codex home (CODEX_HOME, else ~/.codex), newest first,
// as task records "history-<session id>"; otherwise none. Never fails.
std::vector<CodexTask> load_start_codex_tasks(bool scan_codex_sessions);

}  // namespace bv
