/*
 * Changes Codex tasks, the active application and relay presence in the live state, and publishes
 * each change before the live lock is released, so peers see changes in the order they were made.
 * Each public function takes that non-recursive lock itself, or calls one that does, so a caller
 * must not already hold it. A task counts as live while its cancel sender is in the table:
 * cancelling or a terminal update removes the sender, and later reports for that id are refused.
 */
#include "server/state/live_updates.hpp"

#include <algorithm>

#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "server/state/snapshot.hpp"

namespace bv {

namespace {

constexpr std::size_t kMaxLogLines = 40;
constexpr std::size_t kMaxLogChars = 1024;

// The pointer leads into the task vector, so it holds only under the live lock and until the
// vector changes.
CodexTask* find_task(LiveState& live, const std::string& id) {
  auto it =
      std::find_if(live.codex_tasks.begin(), live.codex_tasks.end(), [&](const CodexTask& t) { return t.id == id; });
  return it == live.codex_tasks.end() ? nullptr : &*it;
}

// The first `max` Unicode scalar values of valid UTF-8 text.
std::string first_chars(const std::string& s, std::size_t max) {
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < max) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character: 0xE4 shifted right by 4 is 0xE, so three
    // bytes are stepped over and no character is cut in half.
    i += b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    ++count;
  }
  // A character cut short at the end of the text can push the index past it, hence the clamp.
  return s.substr(0, std::min(i, s.size()));
}

// +1 / -1 on a room's count; true when the room entered or left the set.
bool step_room(std::map<std::string, std::size_t>& rooms, const std::string& room, bool up) {
  // With two sessions on one room the calls up, up, down, down return true, false, false, true, so
  // only the first and the last cause a snapshot.
  if (up) return ++rooms[room] == 1;
  auto it = rooms.find(room);
  if (it == rooms.end()) return false;
  if (--it->second > 0) return false;
  rooms.erase(it);
  return true;
}

}  // namespace

ApiResult<CodexTask> cancel_codex_task(AppState& app, const std::string& task_id) {
  std::lock_guard lock(app.live.mu);
  LiveState& live = app.live.value;
  CodexTask* task = find_task(live, task_id);
  if (!task) return ApiError{404, "Codex 任务不存在"};
  auto handle = live.codex_cancel_senders.find(task_id);
  if (handle == live.codex_cancel_senders.end()) return ApiError{409, "Codex 任务已结束"};
  // Taking the sender out of the table before anything is published makes a second cancel answer
  // 409 and a late report from the runner return false, so neither can overwrite the cancelled
  // status.
  OneShotSender<Unit> sender = std::move(handle->second);
  live.codex_cancel_senders.erase(handle);
  task->status = CodexTaskStatus::cancelled;
  task->updatedAt = app.clock.now_ms();
  task->progressText = "Codex 任务已取消";
  (void)sender.send(Unit{});
  CodexTask copy = *task;
  app.events->send(ServerMessage::codex_event(copy.id, "cancelled", copy.progressText, std::nullopt));
  broadcast_dock_snapshot(app, live);
  return copy;
}

bool update_codex_task(AppState& app, const std::string& task_id, CodexTaskStatus status,
                       const std::string& progress_text, const std::optional<std::string>& log_line) {
  std::lock_guard lock(app.live.mu);
  LiveState& live = app.live.value;
  auto handle = live.codex_cancel_senders.find(task_id);
  if (handle == live.codex_cancel_senders.end()) return false;
  CodexTask* task = find_task(live, task_id);
  if (!task) return false;
  task->status = status;
  task->progressText = progress_text;
  task->updatedAt = app.clock.now_ms();
  std::optional<std::string> line;
  if (log_line) {
    line = first_chars(*log_line, kMaxLogChars);
    task->lastOutput = *line;
    // The oldest line goes first, so the list stays at 40 lines while lastOutput keeps the newest.
    if (task->logs.size() >= kMaxLogLines) task->logs.erase(task->logs.begin());
    task->logs.push_back(*line);
  }
  app.events->send(ServerMessage::codex_event(task_id, codex_status_word(status), progress_text, line));
  // Released without a value: the runner sees the end, not a cancel.
  if (is_terminal(status)) live.codex_cancel_senders.erase(handle);
  broadcast_dock_snapshot(app, live);
  return true;
}

void set_active_app(AppState& app, const std::string& name, const std::string& display_name) {
  std::lock_guard lock(app.live.mu);
  LiveState& live = app.live.value;
  if (live.active_app == name && live.active_app_display == display_name) return;
  live.active_app = name;
  live.active_app_display = display_name;
  broadcast_dock_snapshot(app, live);
}

void relay_mark_online(AppState& app, const std::string& room_id, bool connected) {
  std::lock_guard lock(app.live.mu);
  if (step_room(app.live.value.relay_rooms_connected, room_id, connected)) broadcast_dock_snapshot(app, app.live.value);
}

void relay_mark_glasses_online(AppState& app, const std::string& room_id, bool online) {
  std::lock_guard lock(app.live.mu);
  if (step_room(app.live.value.relay_rooms_glasses_online, room_id, online))
    broadcast_dock_snapshot(app, app.live.value);
}

// Takes the live lock once for each mark, so a snapshot may go out between the two with the
// glasses gone and the room still connected.
void clear_relay_presence(const std::string& room_id, AppState& app, bool glasses_marked) {
  if (glasses_marked) relay_mark_glasses_online(app, room_id, false);
  relay_mark_online(app, room_id, false);
}

RelayPresenceGuard::RelayPresenceGuard(std::shared_ptr<AppState> app, std::string room_id)
    : app_(std::move(app)), room_(std::move(room_id)) {
  relay_mark_online(*app_, room_, true);
}

RelayPresenceGuard::~RelayPresenceGuard() { clear_relay_presence(room_, *app_, glasses_marked_); }

void RelayPresenceGuard::set_glasses_online(bool online) {
  // Repeated reports must not count twice: two marks followed by the single unmark at the end
  // would leave the room's glasses online for good.
  if (online == glasses_marked_) return;
  glasses_marked_ = online;
  relay_mark_glasses_online(*app_, room_, online);
}

}  // namespace bv
