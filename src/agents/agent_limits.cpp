/*
 * Reads the usage limits of Codex and Claude from files on disk and turns both into JSON records
 * of one shape. read_agent_limits takes the time once and hands it down in whole seconds. The
 * Codex side walks the session folder, sorts the files newest first and scans the tail of each
 * backwards for a line with limits; the Claude side reads a single status file. Both build their
 * windows with build_limit_window and end in build_agent_record, or in unavailable_agent_record
 * with a reason. No state is kept between calls.
 */
#include "agents/agent_limits.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "agents/claude_link.hpp"
#include "agents/date_time.hpp"
#include "agents/file_read.hpp"
#include "json/members.hpp"
#include "json/write.hpp"
#include "runtime/text.hpp"

namespace bv::agents {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The sessions folder has depth 0 and the test is >=, so folders at depths 0 to 6 are read.
constexpr unsigned kMaxWalkDepth = 7;
// Here the test is >, so an object at depth 4 is still searched. The limit also bounds the
// recursion on deeply nested input.
constexpr unsigned kMaxRateLimitDepth = 4;

bool is_session_name(const fs::path& name) {
  const std::string text = to_valid_utf8(name.native());
  return text.starts_with("rollout-") && text.ends_with(".jsonl");
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> as_i64(const Json& v) {
  // Unsigned values also count as integers, so they must be tested first. Without the range check,
  // 18446744073709551615 would be cast to -1.
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

using json::member;

std::optional<std::string> string_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A qualifying Codex window: its length and what it says.
std::optional<std::pair<std::uint64_t, CodexWindow>> read_codex_window(const Json* w, std::int64_t observed) {
  if (!w || !w->is_object()) return std::nullopt;
  const Json* used = member(*w, "used_percent");
  const Json* minutes = member(*w, "window_minutes");
  if (!used || !used->is_number() || !minutes || !minutes->is_number_integer()) return std::nullopt;
  // The length is read as unsigned below, where a negative number would turn into a huge one.
  if (!minutes->is_number_unsigned() && minutes->get<std::int64_t>() < 0) return std::nullopt;
  CodexWindow out;
  out.used_percent = used->get<double>();
  // An absolute reset time wins over a relative one. The relative one counts from when the line
  // was observed, not from now: observed at 1000 with 300 seconds to go gives 1300. If the sum
  // overflows, the reset time stays unknown but the window is kept.
  if (const Json* at = member(*w, "resets_at"); at && as_i64(*at)) {
    out.resets_at = as_i64(*at);
  } else if (const Json* in = member(*w, "resets_in_seconds"); in && as_i64(*in)) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(observed, *as_i64(*in), &sum)) out.resets_at = sum;
  }
  return std::pair{minutes->get<std::uint64_t>(), out};
}

// A missing window becomes null. The 0 passed for an unknown reset time is ignored, because the
// flag before it is false.
Json window_json(const std::optional<CodexWindow>& w, std::int64_t minutes, std::int64_t now) {
  if (!w) return nullptr;
  return build_limit_window(w->resets_at.has_value(), w->resets_at.value_or(0), minutes, now, w->used_percent);
}

}  // namespace

// Adds to out and reports no errors: a folder that can't be opened is skipped, and files found
// earlier stay in the list.
void collect_codex_session_files(const fs::path& folder, unsigned depth, std::vector<SessionFile>& out) {
  if (depth >= kMaxWalkDepth) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path p = it->path();
    std::error_code sec;
    // symlink_status doesn't follow links, so linked files and folders are left out and a link
    // back to a parent can't cause a loop.
    const fs::file_status st = fs::symlink_status(p, sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      collect_codex_session_files(p, depth + 1, out);
    } else if (fs::is_regular_file(st) && is_session_name(p.filename())) {
      struct stat ls {};
      if (::lstat(p.c_str(), &ls) != 0) continue;
      // Nanoseconds keep the order of files changed within the same second.
      out.push_back({static_cast<std::int64_t>(ls.st_mtim.tv_sec) * 1'000'000'000 + ls.st_mtim.tv_nsec, p});
    }
  }
}

// An object's own rate_limits wins over one nested deeper; if it is missing or not an object, the
// members are searched in turn. Arrays are not entered. The result points into value, which must
// outlive it.
const Json* find_rate_limits(const Json& value, unsigned depth) {
  if (depth > kMaxRateLimitDepth || !value.is_object()) return nullptr;
  if (const Json* own = member(value, "rate_limits"); own && own->is_object()) return own;
  for (const auto& [key, v] : value.items()) {
    (void)key;
    if (const Json* hit = find_rate_limits(v, depth + 1)) return hit;
  }
  return nullptr;
}

std::optional<CodexReading> read_codex_line(std::string_view line, std::int64_t fallback_time) {
  // This cheap text search spares parsing the lines that don't mention limits.
  if (line.find("\"rate_limits\"") == std::string_view::npos) return std::nullopt;
  json::ParseResult parsed = json::parse(line, json::DupKeys::Collapse);
  if (!parsed.ok()) return std::nullopt;
  const Json* rl = find_rate_limits(parsed.value);
  if (!rl) return std::nullopt;
  CodexReading r;
  // The observed time must be settled before the windows are read, since resets_in_seconds is
  // added to it.
  r.observed_at = fallback_time;
  if (auto ts = string_member(parsed.value, "timestamp"))
    if (auto secs = parse_rfc3339_seconds(*ts)) r.observed_at = *secs;
  // A window is recognised by its length, not by its key, so primary may hold either one. Other
  // lengths are dropped, and if both keys have the same length, secondary wins.
  for (const char* key : {"primary", "secondary"}) {
    auto w = read_codex_window(member(*rl, key), r.observed_at);
    if (!w) continue;
    if (w->first == static_cast<std::uint64_t>(kFiveHourMinutes)) r.five_hour = w->second;
    else if (w->first == static_cast<std::uint64_t>(kWeeklyMinutes)) r.weekly = w->second;
  }
  if (!r.five_hour && !r.weekly) return std::nullopt;
  // A line without a limit_id counts as not marked.
  r.marked_codex = string_member(*rl, "limit_id") == std::optional<std::string>("codex");
  r.plan = string_member(*rl, "plan_type");
  return r;
}

Json build_limit_window(bool reset_known, std::int64_t reset_time, std::int64_t window_minutes, std::int64_t now,
                        double used_percent) {
  // A window whose reset time has come is shown as 0 percent used and stale, whatever was
  // recorded: reset 1000 at now 1000 is already expired.
  const bool expired = reset_known && reset_time <= now;
  Json w = Json::object();
  if (expired) json::append_member(w, "usedPercent", 0.0);
  else if (!std::isfinite(used_percent)) json::append_member(w, "usedPercent", nullptr);
  else json::append_member(w, "usedPercent", std::clamp(used_percent, 0.0, 100.0));
  json::append_member(w, "resetsAt", reset_known ? Json(reset_time) : Json(nullptr));
  json::append_member(w, "windowMinutes", window_minutes);
  if (expired) json::append_member(w, "stale", true);
  return w;
}

// A window may be null. The plan and stale members are left out when they don't apply, and stale
// here speaks of the age of the whole reading, not of an expired window.
Json build_agent_record(const std::optional<std::string>& plan, Json five_hour, Json weekly, std::int64_t observed_at,
                        std::string_view source, std::int64_t now) {
  Json r = Json::object();
  json::append_member(r, "available", true);
  json::append_member(r, "fiveHour", std::move(five_hour));
  json::append_member(r, "weekly", std::move(weekly));
  json::append_member(r, "observedAt", observed_at);
  json::append_member(r, "source", std::string(source));
  if (plan) json::append_member(r, "plan", *plan);
  if (now - observed_at > kStaleAfterSeconds) json::append_member(r, "stale", true);
  return r;
}

// Carries the main keys of an available record as null, so a reader finds them in both cases.
Json unavailable_agent_record(std::string_view reason) {
  Json r = Json::object();
  json::append_member(r, "available", false);
  json::append_member(r, "reason", std::string(reason));
  for (const char* key : {"fiveHour", "weekly", "observedAt", "source"}) json::append_member(r, key, nullptr);
  return r;
}

Json build_codex_limits(const CodexReading& reading, std::int64_t now) {
  return build_agent_record(reading.plan, window_json(reading.five_hour, kFiveHourMinutes, now),
                            window_json(reading.weekly, kWeeklyMinutes, now), reading.observed_at, "~/.codex/sessions",
                            now);
}

Json read_codex_limits(const fs::path& home_dir, std::int64_t now) {
  std::vector<SessionFile> files;
  // No home: nothing to look at (not the working folder's ".codex").
  if (!home_dir.empty()) collect_codex_session_files(home_dir / ".codex" / "sessions", 0, files);
  if (files.empty()) return unavailable_agent_record("not_installed");
  // Newest first, so the cut below drops the oldest files.
  std::stable_sort(files.begin(), files.end(),
                   [](const SessionFile& a, const SessionFile& b) { return a.modified_ns > b.modified_ns; });
  if (files.size() > kMaxSessionFiles) files.resize(kMaxSessionFiles);

  std::optional<CodexReading> fallback;
  for (const SessionFile& f : files) {
    // A read of zero bytes serves to learn the file's size, from which the start of the tail is
    // worked out.
    FileRead head = read_file_range(f.path, 0, 0);
    if (!head.ok()) continue;
    const std::uint64_t start = head.size > kSessionTailBytes ? head.size - kSessionTailBytes : 0;
    FileRead tail = read_file_range(f.path, start, kSessionTailBytes);
    if (!tail.ok()) continue;
    std::string_view bytes = tail.bytes;
    if (start > 0) {
      // The first line is only part of one.
      const std::size_t nl = bytes.find('\n');
      bytes = nl == std::string_view::npos ? std::string_view{} : bytes.substr(nl + 1);
    }
    const std::string text = to_valid_utf8(bytes);
    const std::int64_t fallback_time = f.modified_ns >= 0 ? f.modified_ns / 1'000'000'000 : 0;

    std::optional<CodexReading> candidate;
    std::size_t end = text.size();
    for (;;) {
      // Walks the lines from last to first: in "a\nb" it yields "b", then "a". When the text
      // begins with a newline, end reaches 0; end - 1 would then wrap round and find the last
      // newline again, without end.
      const std::size_t nl = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
      const std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
      std::string_view line(text.data() + begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto r = read_codex_line(line, fallback_time)) {
        // A marked reading wins at once, even over an unmarked one from a newer file.
        if (r->marked_codex) return build_codex_limits(*r, now);
        if (!candidate) candidate = std::move(r);
      }
      if (nl == std::string::npos) break;
      end = nl;
    }
    // The latest unmarked reading of the newest file that has one is kept, while older files are
    // still searched for a marked one.
    if (candidate && !fallback) fallback = std::move(candidate);
  }
  if (!fallback) return unavailable_agent_record("no_data");
  return build_codex_limits(*fallback, now);
}

std::optional<Json> read_claude_window(const Json& rate_limits, std::int64_t now, std::string_view key,
                                       std::int64_t window_minutes) {
  const Json* w = member(rate_limits, key);
  if (!w || !w->is_object()) return std::nullopt;
  const Json* used = member(*w, "used_percentage");
  if (!used || !used->is_number()) return std::nullopt;
  std::optional<std::int64_t> reset;
  // The reset time may be a date text or an integer. Anything else leaves it unknown, and the
  // window is still built.
  if (const Json* at = member(*w, "resets_at")) {
    if (at->is_string()) reset = parse_rfc3339_seconds(at->get_ref<const std::string&>());
    else reset = as_i64(*at);
  }
  return build_limit_window(reset.has_value(), reset.value_or(0), window_minutes, now, used->get<double>());
}

Json read_claude_limits(const fs::path& data_dir, std::int64_t now) {
  const ClaudeStatuslinePaths paths = claude_statusline_paths({}, data_dir);
  std::error_code ec;
  // Without the link record the answer is not_connected, even if an old status file is still
  // there.
  if (!fs::is_regular_file(paths.link_record, ec)) return unavailable_agent_record("not_connected");
  FileRead read = read_whole_file(paths.status_data);
  if (!read.ok() || !is_valid_utf8(read.bytes)) return unavailable_agent_record("no_data");
  json::ParseResult parsed = json::parse(read.bytes, json::DupKeys::Collapse);
  if (!parsed.ok()) return unavailable_agent_record("error");
  const Json* rl = member(parsed.value, "rate_limits");
  const Json rate_limits = rl ? *rl : Json(nullptr);
  auto five = read_claude_window(rate_limits, now, "five_hour", kFiveHourMinutes);
  auto week = read_claude_window(rate_limits, now, "seven_day", kWeeklyMinutes);
  if (!five && !week) return unavailable_agent_record("no_data");
  // The status file's modification time serves as the time of the reading and so decides whether
  // it is stale; now is used if that time can't be had.
  std::int64_t observed = now;
  if (auto m = modified_seconds(paths.status_data); m && *m >= 0) observed = *m;
  return build_agent_record(std::nullopt, five ? std::move(*five) : Json(nullptr),
                            week ? std::move(*week) : Json(nullptr), observed, "claude-statusline", now);
}

Json read_agent_limits(const fs::path& home_dir, const fs::path& data_dir, const Clock& clock) {
  const std::int64_t ms = clock.now_ms();
  // Rounds down for times before 1970 too: -1 ms gives -1 and -1001 ms gives -2, where plain
  // division would give 0 and -1.
  const std::int64_t now = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  Json out = Json::object();
  json::append_member(out, "codex", read_codex_limits(home_dir, now));
  json::append_member(out, "claude", read_claude_limits(data_dir, now));
  return out;
}

// Has the same two keys as read_agent_limits, but null in place of the records.
Json failed_agent_limits() {
  Json out = Json::object();
  json::append_member(out, "codex", nullptr);
  json::append_member(out, "claude", nullptr);
  return out;
}

}  // namespace bv::agents
