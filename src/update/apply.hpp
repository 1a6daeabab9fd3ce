// Carrying out a checked update: downloads checked by size then digest, the
// program rebuilt from its delta and staged, the panel files installed as an
// overlay, progress and outcome in the update status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "update/state.hpp"

namespace bv {

inline constexpr std::uint64_t kUiFileLimit = 33'554'432;
inline constexpr std::uint64_t kPatchLimit = 134'217'728;

// An absolute http(s) address as it is, else the base and the address
// joined by one "/"; the result must pass the URL check, else
// "不允许的下载地址：{address}".
Result<std::string> check_download_url_allowed(std::string_view base, std::string_view address);

struct ApplyRefusal {
  int http_status = 409;
  std::string message;
};

// What the apply request starts: the status to answer with and, when there
// is work to do, the plan copy and the permit for the task.
struct ApplyStart {
  OtaStatus status;
  std::optional<UpdatePlan> plan;
  OtaBusy::Permit permit;
};

// Takes the permit and reads the stored plan: 409 "已有更新任务正在进行",
// 400 "请先检查更新", 400 "当前版本无可用的增量补丁，请通过完整安装包更新";
// mode none answers up_to_date at once.
Result<ApplyStart, ApplyRefusal> start_ota_apply(OtaState& state);

// The apply task; blocking, holds the permit until it ends. Ends with phase
// ready, or error with the failure and its causes.
void ota_apply_task(UpdatePlan plan, OtaState& state, OtaBusy::Permit permit);

}  // namespace bv
