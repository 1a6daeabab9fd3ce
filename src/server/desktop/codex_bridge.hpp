// The Codex coding-agent bridge as far as it exists: the dispatch request and
// its refusals. Recording the task and running the agent come with the rest
// of the bridge.
#pragma once

#include <optional>
#include <string>

#include "server/http/api_error.hpp"
#include "server/state/app_state.hpp"
#include "server/state/codex_task.hpp"

namespace bv {

struct CodexDispatch {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  CodexTaskSource source = CodexTaskSource::desktop;
};

// 400 "Codex 提示词不能为空" for a blank prompt, then 503 "未找到 Codex CLI"
// when the CLI was not found at start. Until the runner exists every other
// request is answered 501 "功能尚未实现" and nothing is recorded.
ApiResult<CodexTask> dispatch_codex_task(AppState& app, const CodexDispatch& request);

}  // namespace bv
