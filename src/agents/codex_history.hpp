// The Codex history read once at start: the newest session files that the
// Codex CLI keeps under its home, each turned into a finished-task entry.
// Files are only read; every problem with one skips it silently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::agents {

inline constexpr std::size_t kMaxHistoryFiles = 25;
inline constexpr std::size_t kFirstLineLimit = 65536;
inline constexpr std::size_t kHistoryTailBytes = 131072;

// The Codex home: CODEX_HOME when set (and not empty), else ".codex" in HOME;
// none with neither.
std::optional<std::filesystem::path> codex_home(const std::optional<std::string>& codex_home_env,
                                                const std::optional<std::string>& home_env);
// The same, from this process's environment.
std::optional<std::filesystem::path> codex_home_from_environment();

// Depth-first, entries of each folder in descending byte order of their
// names, symbolic links neither followed nor taken; a folder is entered while
// `depth` is not 0. Regular files "rollout-*.jsonl" are appended; the walk
// stops once `out` holds 25 paths.
void list_recent_session_files(const std::filesystem::path& folder, unsigned depth,
                               std::vector<std::filesystem::path>& out);

enum class SessionOutcomeKind : std::uint8_t { running, done, cancelled };

struct SessionOutcome {
  SessionOutcomeKind kind;
  std::int64_t at_ms;
  bool operator==(const SessionOutcome&) const = default;
};

// The latest "event_msg" line of the bytes whose payload type is
// "task_started", "task_complete" or "turn_aborted" and whose timestamp is an
// RFC 3339 date-time; none when no line decides.
std::optional<SessionOutcome> find_session_outcome(std::string_view tail);

// One finished session, as the task list shows it.
struct CodexHistoryEntry {
  std::string session_id;
  std::string cwd;         // empty when the session named none
  bool cancelled = false;  // else done
  std::int64_t started_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  bool operator==(const CodexHistoryEntry&) const = default;
};

// One entry per file that starts with a "session_meta" line (id and
// timestamp in its payload) and whose latest deciding event is a completion
// or an abort, in the order given.
std::vector<CodexHistoryEntry> load_codex_sessions(const std::vector<std::filesystem::path>& files);

// The entries of the Codex home's "sessions" folder (newest 25 by name).
std::vector<CodexHistoryEntry> load_codex_history(const std::filesystem::path& codex_home_dir);

}  // namespace bv::agents
