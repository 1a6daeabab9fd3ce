#include "server/desktop/codex_bridge.hpp"

#include "runtime/text.hpp"

namespace bv {

ApiResult<CodexTask> dispatch_codex_task(AppState& app, const CodexDispatch& request) {
  if (trim_unicode_space(request.prompt).empty()) return ApiError{400, "Codex 提示词不能为空"};
  if (!app.codex_available) return ApiError{503, "未找到 Codex CLI"};
  return ApiError{501, "功能尚未实现"};
}

}  // namespace bv
