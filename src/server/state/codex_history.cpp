/*
 * Turns the sessions found under the Codex home into ended task records, either done or cancelled;
 * with scanning off or no home found the list is empty.
 */
#include "server/state/codex_history.hpp"

#include "agents/codex_history.hpp"

namespace bv {

std::vector<CodexTask> load_start_codex_tasks(bool scan_codex_sessions) {
  std::vector<CodexTask> tasks;
  if (!scan_codex_sessions) return tasks;
  const auto home = agents::codex_home_from_environment();
  if (!home) return tasks;
  for (agents::CodexHistoryEntry& e : agents::load_codex_history(*home)) {
    CodexTask t;
    t.id = "history-" + e.session_id;
    t.title = "本地 Codex 会话";
    t.status = e.cancelled ? CodexTaskStatus::cancelled : CodexTaskStatus::done;
    // The loaded entries go away with the loop, so the path is moved out instead of copied.
    t.cwd = std::move(e.cwd);
    t.source = CodexTaskSource::desktop;
    t.progressText = "本地历史摘要";
    t.startedAt = e.started_at_ms;
    t.updatedAt = e.updated_at_ms;
    tasks.push_back(std::move(t));
  }
  return tasks;
}

}  // namespace bv
