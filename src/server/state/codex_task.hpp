// One Codex task as the server keeps it in the live state and shows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/write.hpp"

namespace bv {

// The last three end a task.
enum class CodexTaskStatus : std::uint8_t { queued, running, waiting_approval, done, failed, cancelled };
enum class CodexTaskSource : std::uint8_t { desktop, glasses_voice };

inline bool is_terminal(CodexTaskStatus s) { return static_cast<int>(s) > 2; }

struct CodexTask {
  std::string id;
  std::string title;
  std::string prompt;
  CodexTaskStatus status = CodexTaskStatus::queued;
  std::string cwd;
  CodexTaskSource source = CodexTaskSource::desktop;
  std::string progressText;
  std::string lastOutput;
  std::vector<std::string> logs;
  std::int64_t startedAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const CodexTask&) const = default;
};

// The task with its eleven keys in order.
json::Json codex_task_json(const CodexTask& task);
template <class Out>  // json::TextOut or json::TreeOut
void emit_codex_task(const CodexTask& value, Out& out);

std::string_view codex_status_word(CodexTaskStatus s);

}  // namespace bv
