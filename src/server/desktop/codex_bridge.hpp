// Codex tasks on the desktop: dispatch records and announces a task and
// starts its run; the run reports each step of the Codex CLI on the task.
#pragma once

#include <optional>
#include <string>

#include "server/state/app_state.hpp"
#include "server/state/codex_task.hpp"
#include "storage/refusal.hpp"

namespace bv {

struct CodexDispatch {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  CodexTaskSource source = CodexTaskSource::desktop;
};

// 400 "Codex 提示词不能为空" for a blank prompt, then 503 kCodexStoppingText
// once the program's stop has begun (a task recorded then would never run),
// then 503 "未找到 Codex CLI" when the CLI was not found at start. Otherwise the task is recorded
// ("queued", newest first), announced as codex.event and in a dock snapshot,
// and its run started on the state's runner; the new record is returned.
inline constexpr const char* kCodexStoppingText = "程序正在退出，任务未派发";

ApiResult<CodexTask> dispatch_codex_task(AppState& app, const CodexDispatch& request);

// Ends every run still going (a child's whole process group with it); the
// tasks' records are left as they are.
void stop_codex_runs(AppState& app);

}  // namespace bv
