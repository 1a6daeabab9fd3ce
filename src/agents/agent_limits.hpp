// Usage limits of the two coding agents, read from the files they leave:
// Codex's session files and the status data that the Claude Code tee script
// writes. Reading never fails as a whole: every missing or malformed input
// becomes an unavailable record or a skipped file or line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "runtime/clock.hpp"

namespace bv::agents {

inline constexpr std::int64_t kFiveHourMinutes = 300;
inline constexpr std::int64_t kWeeklyMinutes = 10080;
// An observation older than this (seconds) is marked stale.
inline constexpr std::int64_t kStaleAfterSeconds = 21600;
// Of each Codex session file only this tail is read.
inline constexpr std::size_t kSessionTailBytes = 512 * 1024;
inline constexpr std::size_t kMaxSessionFiles = 20;

// Blocking. {"codex": record, "claude": record}; `now` is taken once from the
// clock, in whole Unix seconds.
json::Json read_agent_limits(const std::filesystem::path& home_dir, const std::filesystem::path& data_dir,
                             const Clock& clock = SystemClock::instance());

// The value stored when a reading could not be made at all.
json::Json failed_agent_limits();

// --- the pieces, for tests and for the Claude record on its own ---

struct SessionFile {
  std::int64_t modified_ns = 0;  // modification time, symbolic links not followed
  std::filesystem::path path;
};

// Regular files named "rollout-*.jsonl" in `folder` and its subfolders; a
// walk at depth 7 returns at once. Unreadable entries are skipped.
void collect_codex_session_files(const std::filesystem::path& folder, unsigned depth, std::vector<SessionFile>& out);

// The "rate_limits" object inside `value`, searching objects only, at most
// four levels down; an object's own key wins over its members'.
const json::Json* find_rate_limits(const json::Json& value, unsigned depth = 0);

struct CodexWindow {
  double used_percent = 0;
  std::optional<std::int64_t> resets_at;
};

struct CodexReading {
  std::optional<CodexWindow> five_hour;
  std::optional<CodexWindow> weekly;
  std::optional<std::string> plan;
  bool marked_codex = false;  // limit_id "codex"
  std::int64_t observed_at = 0;
};

// The reading on one session line, or none when the line holds no usable
// window. `fallback_time` stands in for a missing or unreadable timestamp.
std::optional<CodexReading> read_codex_line(std::string_view line, std::int64_t fallback_time);

json::Json build_codex_limits(const CodexReading& reading, std::int64_t now);
json::Json build_limit_window(bool reset_known, std::int64_t reset_time, std::int64_t window_minutes, std::int64_t now,
                              double used_percent);
json::Json build_agent_record(const std::optional<std::string>& plan, json::Json five_hour, json::Json weekly,
                              std::int64_t observed_at, std::string_view source, std::int64_t now);
json::Json unavailable_agent_record(std::string_view reason);
// A window of Claude Code's status data, or none.
std::optional<json::Json> read_claude_window(const json::Json& rate_limits, std::int64_t now, std::string_view key,
                                             std::int64_t window_minutes);

json::Json read_codex_limits(const std::filesystem::path& home_dir, std::int64_t now);
json::Json read_claude_limits(const std::filesystem::path& data_dir, std::int64_t now);

}  // namespace bv::agents
