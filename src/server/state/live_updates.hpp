// Changes of the unpersisted live state, each published once when something
// changed, under the live-state lock.
#pragma once

#include <optional>
#include <string>

#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"

namespace bv {

// 404 "Codex 任务不存在" for an unknown id, 409 "Codex 任务已结束" for a
// task that is no longer running; otherwise the cancelled task.
ApiResult<CodexTask> cancel_codex_task(AppState& app, const std::string& task_id);

// One step reported by a task's runner; false when the task is no longer live
// (cancelled, finished or unknown), and then nothing changed.
bool update_codex_task(AppState& app, const std::string& task_id, CodexTaskStatus status,
                       const std::string& progress_text, const std::optional<std::string>& log_line);

void set_active_app(AppState& app, const std::string& name, const std::string& display_name);

// Each relay session marks its room once when it starts and unmarks it once
// when it ends; the room counts while any session holds a mark. Likewise for
// the glasses behind the room, which a session marks at most once at a time.
void relay_mark_online(AppState& app, const std::string& room_id, bool connected);
void relay_mark_glasses_online(AppState& app, const std::string& room_id, bool online);
// The end of a relay session: drops its glasses mark (when it held one),
// then its connection mark.
void clear_relay_presence(const std::string& room_id, AppState& app, bool glasses_marked);

// Marks the room connected for its lifetime; clears both marks when dropped,
// however the session ends.
class RelayPresenceGuard {
 public:
  RelayPresenceGuard(std::shared_ptr<AppState> app, std::string room_id);
  ~RelayPresenceGuard();
  RelayPresenceGuard(const RelayPresenceGuard&) = delete;
  RelayPresenceGuard& operator=(const RelayPresenceGuard&) = delete;
  // The glasses behind the room were seen (or reported gone).
  void set_glasses_online(bool online);

 private:
  std::shared_ptr<AppState> app_;
  std::string room_;
  bool glasses_marked_ = false;
};

}  // namespace bv
