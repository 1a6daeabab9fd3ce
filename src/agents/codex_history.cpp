#include "agents/codex_history.hpp"

#include <algorithm>
#include <cstdlib>

#include "agents/date_time.hpp"
#include "agents/file_read.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "runtime/text.hpp"

namespace bv::agents {

namespace fs = std::filesystem;
using json::Json;

namespace {

using json::member;
using json::text_member;

std::optional<CodexHistoryEntry> load_one(const fs::path& file) {
  FileRead head = read_file_range(file, 0, kFirstLineLimit);
  if (!head.ok()) return std::nullopt;
  std::string_view first = head.bytes;
  if (const std::size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl + 1);
  if (!is_valid_utf8(first)) return std::nullopt;
  json::ParseResult meta = json::parse(first, json::DupKeys::Collapse);
  if (!meta.ok() || !meta.value.is_object()) return std::nullopt;
  const std::string* type = text_member(meta.value, "type");
  if (!type || *type != "session_meta") return std::nullopt;
  const Json* payload = member(meta.value, "payload");
  if (!payload) return std::nullopt;
  const std::string* id = text_member(*payload, "id");
  if (!id) return std::nullopt;
  const std::string* cwd = text_member(*payload, "cwd");
  const std::string* started_text = text_member(*payload, "timestamp");
  if (!started_text) return std::nullopt;
  const auto started = parse_rfc3339_ms(*started_text);
  if (!started) return std::nullopt;

  const std::uint64_t start = head.size > kHistoryTailBytes ? head.size - kHistoryTailBytes : 0;
  FileRead tail = read_file_range(file, start, kHistoryTailBytes);
  if (!tail.ok()) return std::nullopt;
  const auto outcome = find_session_outcome(tail.bytes);
  if (!outcome || outcome->kind == SessionOutcomeKind::running) return std::nullopt;
  return CodexHistoryEntry{*id, cwd ? *cwd : std::string(), outcome->kind == SessionOutcomeKind::cancelled, *started,
                           outcome->at_ms};
}

}  // namespace

std::optional<fs::path> codex_home(const std::optional<std::string>& codex_home_env,
                                   const std::optional<std::string>& home_env) {
  if (codex_home_env && !codex_home_env->empty()) return fs::path(*codex_home_env);
  if (home_env) return fs::path(*home_env) / ".codex";
  return std::nullopt;
}

std::optional<fs::path> codex_home_from_environment() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  return codex_home(env("CODEX_HOME"), env("HOME"));
}

void list_recent_session_files(const fs::path& folder, unsigned depth, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() > b.filename().native(); });
  for (const fs::path& p : entries) {
    if (out.size() >= kMaxHistoryFiles) return;
    std::error_code sec;
    const fs::file_status st = fs::symlink_status(p, sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      if (depth != 0) list_recent_session_files(p, depth - 1, out);
    } else if (fs::is_regular_file(st)) {
      const std::string name = to_valid_utf8(p.filename().native());
      if (name.starts_with("rollout-") && p.extension() == ".jsonl") out.push_back(p);
    }
  }
}

std::optional<SessionOutcome> find_session_outcome(std::string_view tail) {
  std::size_t end = tail.size();
  for (;;) {
    const std::size_t nl = end == 0 ? std::string_view::npos : tail.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view piece = tail.substr(begin, end - begin);
    {
      json::ParseResult parsed = json::parse(piece, json::DupKeys::Collapse);
      const std::string* type = parsed.ok() ? text_member(parsed.value, "type") : nullptr;
      if (type && *type == "event_msg") {
        const Json* payload = member(parsed.value, "payload");
        const std::string* kind = payload ? text_member(*payload, "type") : nullptr;
        std::optional<SessionOutcomeKind> decided;
        if (kind && *kind == "task_started") decided = SessionOutcomeKind::running;
        else if (kind && *kind == "task_complete") decided = SessionOutcomeKind::done;
        else if (kind && *kind == "turn_aborted") decided = SessionOutcomeKind::cancelled;
        if (decided) {
          const std::string* ts = text_member(parsed.value, "timestamp");
          if (auto ms = ts ? parse_rfc3339_ms(*ts) : std::nullopt) return SessionOutcome{*decided, *ms};
        }
      }
    }
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

std::vector<CodexHistoryEntry> load_codex_sessions(const std::vector<fs::path>& files) {
  std::vector<CodexHistoryEntry> out;
  for (const fs::path& f : files)
    if (auto entry = load_one(f)) out.push_back(std::move(*entry));
  return out;
}

std::vector<CodexHistoryEntry> load_codex_history(const fs::path& codex_home_dir) {
  std::vector<fs::path> files;
  list_recent_session_files(codex_home_dir / "sessions", 3, files);
  return load_codex_sessions(files);
}

}  // namespace bv::agents
