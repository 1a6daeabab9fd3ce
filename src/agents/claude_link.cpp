#include "agents/claude_link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "agents/digest.hpp"
#include "agents/file_read.hpp"
#include "fs/atomic_write.hpp"
#include "fs/file_read.hpp"
#include "json/json.hpp"
#include "json/write.hpp"
#include "runtime/clock.hpp"
#include "runtime/text.hpp"

namespace bv::agents {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kReadFailed = "无法读取 Claude Code 设置";
constexpr std::string_view kNotJson = "Claude Code 设置不是有效的 JSON";
constexpr std::string_view kNotObject = "Claude Code 设置不是 JSON 对象";
constexpr std::string_view kRecordDamaged = "接入记录已损坏";

// Link changes take turns.
std::mutex& link_mutex() {
  static std::mutex m;
  return m;
}

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

std::string pretty_with_newline(const Json& v) { return json::write(v, json::Style::Pretty) + "\n"; }

Error cause_error(std::string_view message, std::string cause) {
  return Error(std::string(message), Error(std::move(cause)));
}

// Where writes to `p` land: the end of its chain of symbolic links, so a
// linked settings file keeps being a link.
fs::path follow_links(fs::path p) {
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path to = fs::read_symlink(p, ec);
    if (ec) return p;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The user's command that a tee script of ours for `status_data` runs after
// the scan; none when it runs none, or when `script` is not exactly such a
// script (missing, unreadable, edited).
std::optional<std::string> command_in_tee_script(const fs::path& script, std::string_view status_data) {
  FileRead r = read_whole_file(script);
  if (!r.ok()) return std::nullopt;
  const std::string bare = build_statusline_tee_script(status_data, std::nullopt);
  if (r.bytes == bare) return std::nullopt;
  constexpr std::string_view kNoCommandTail = "rm -f \"$tmp\"\necho\n";
  const std::string head = bare.substr(0, bare.size() - kNoCommandTail.size()) + "/bin/sh -c '";
  constexpr std::string_view kTail = "' < \"$tmp\"\nstatus=$?\nrm -f \"$tmp\"\nexit $status\n";
  const std::string_view text = r.bytes;
  if (text.size() < head.size() + kTail.size() || !text.starts_with(head) || !text.ends_with(kTail))
    return std::nullopt;
  // Undo the single quoting; the whole script is then built again and must
  // come out the same, so only what connect wrote is taken.
  const std::string_view quoted = text.substr(head.size(), text.size() - head.size() - kTail.size());
  std::string command;
  for (std::size_t k = 0; k < quoted.size(); ++k) {
    if (quoted.substr(k, 4) == "'\\''") {
      command += '\'';
      k += 3;
    } else {
      command += quoted[k];
    }
  }
  if (build_statusline_tee_script(status_data, command) != text) return std::nullopt;
  return command;
}

}  // namespace

ClaudeStatuslinePaths claude_statusline_paths(const fs::path& home_dir, const fs::path& data_dir) {
  return {home_dir / ".claude" / "settings.json", data_dir / "bin" / "claude-statusline-tee",
          data_dir / "agents" / "claude-statusline-original.json", data_dir / "agents" / "claude-statusline.json",
          data_dir / "backups"};
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string statusline_scanner_program() {
  // Byte-wise walking only (mawk has no multibyte strings): values are found
  // by their extent and copied raw, never decoded.
  return R"AWK(function skipws(s, i,   n, c) {
  n = length(s)
  while (i <= n) {
    c = substr(s, i, 1)
    if (c != " " && c != "\t" && c != "\r" && c != "\n") break
    i++
  }
  return i
}
function strend(s, i,   n, c) {
  n = length(s)
  i++
  while (i <= n) {
    c = substr(s, i, 1)
    if (c == "\\") i += 2
    else if (c == "\"") return i
    else i++
  }
  return 0
}
function valend(s, i,   n, c, d, e) {
  n = length(s)
  c = substr(s, i, 1)
  if (c == "\"") return strend(s, i)
  if (c == "{" || c == "[") {
    d = 0
    while (i <= n) {
      c = substr(s, i, 1)
      if (c == "\"") {
        e = strend(s, i)
        if (!e) return 0
        i = e
      } else if (c == "{" || c == "[") d++
      else if (c == "}" || c == "]") {
        d--
        if (d == 0) return i
      }
      i++
    }
    return 0
  }
  e = i
  while (e <= n) {
    c = substr(s, e, 1)
    if (c == "," || c == "}" || c == "]" || c == " " || c == "\t" || c == "\r" || c == "\n") break
    e++
  }
  if (e == i) return 0
  return e - 1
}
function field(s, key,   n, i, e, name, c) {
  n = length(s)
  i = skipws(s, 1)
  if (substr(s, i, 1) != "{") return ""
  i = skipws(s, i + 1)
  while (i <= n) {
    if (substr(s, i, 1) != "\"") return ""
    e = strend(s, i)
    if (!e) return ""
    name = substr(s, i + 1, e - i - 1)
    i = skipws(s, e + 1)
    if (substr(s, i, 1) != ":") return ""
    i = skipws(s, i + 1)
    if (i > n) return ""
    e = valend(s, i)
    if (!e) return ""
    if (name == key) return substr(s, i, e - i + 1)
    i = skipws(s, e + 1)
    c = substr(s, i, 1)
    if (c != ",") return ""
    i = skipws(s, i + 1)
  }
  return ""
}
function orNull(v) {
  if (v == "") return "null"
  return v
}
{ doc = (NR == 1) ? $0 : doc "\n" $0 }
END {
  rl = field(doc, "rate_limits")
  ver = field(doc, "version")
  model = field(doc, "model")
  id = ""
  if (model != "") id = field(model, "id")
  printf "{\"rate_limits\":%s,\"model\":{\"id\":%s},\"version\":%s}\n", orNull(rl), orNull(id), orNull(ver)
})AWK";
}

std::string build_statusline_tee_script(std::string_view status_data_path,
                                        const std::optional<std::string>& previous_command) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Brimvale Claude Code status line tee (§13.3). Generated; removed on disconnect.\n";
  s += "data=" + shell_single_quote(to_valid_utf8(status_data_path)) + "\n";
  s += "tmp=$(mktemp \"${TMPDIR:-/tmp}/brimvale-statusline.XXXXXX\") || exit 1\n";
  s += "cat > \"$tmp\"\n";
  s += "awk " + shell_single_quote(statusline_scanner_program()) +
       " < \"$tmp\" > \"$data.tmp.$$\" 2>/dev/null && mv -f \"$data.tmp.$$\" \"$data\" || rm -f \"$data.tmp.$$\"\n";
  if (previous_command) {
    s += "/bin/sh -c " + shell_single_quote(*previous_command) + " < \"$tmp\"\n";
    s += "status=$?\n";
    s += "rm -f \"$tmp\"\n";
    s += "exit $status\n";
  } else {
    s += "rm -f \"$tmp\"\n";
    s += "echo\n";
  }
  return s;
}

Status write_json_file_atomically(const fs::path& path, std::string_view bytes) {
  AtomicWriteOptions options;
  options.rename_error_prefix = "failed to persist temporary file: ";
  return write_file_atomically(path, bytes, options);
}

std::string backup_file_name(std::int64_t unix_ms) {
  const std::int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
  const int millis = static_cast<int>(unix_ms - secs * 1000);
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "claude-settings-%04d%02d%02dT%02d%02d%02d%03dZ.json", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

Status connect_claude_statusline(const fs::path& home_dir, const fs::path& data_dir, const LinkWriter& write) {
  std::lock_guard turn(link_mutex());
  // Without a home the settings path would be taken from the working folder.
  if (home_dir.empty()) return cause_error(kReadFailed, "home directory is unknown");
  const ClaudeStatuslinePaths paths = claude_statusline_paths(home_dir, data_dir);
  if (is_regular_file_at(paths.link_record)) return ok_status();

  const fs::path settings_target = follow_links(paths.settings);
  FileRead read = read_whole_file(paths.settings);
  const bool had_settings = read.ok();
  if (!read.ok() && !read.missing()) return cause_error(kReadFailed, os_error_text(read.error));

  Json settings = Json::object();
  std::optional<fs::path> backup;
  if (had_settings) {
    json::ParseResult parsed = json::parse(read.bytes, json::DupKeys::Collapse);
    if (!parsed.ok()) return cause_error(kNotJson, parsed.error->message());
    if (!parsed.value.is_object()) return Error(std::string(kNotObject));
    settings = std::move(parsed.value);
    backup = paths.backups / backup_file_name(now_ms());
    if (Status s = write(*backup, read.bytes); !s) return s;
  }

  std::optional<Json> previous;
  if (auto it = settings.find("statusLine"); it != settings.end()) previous = *it;
  std::optional<std::string> previous_command;
  if (previous && previous->is_object()) {
    auto cmd = previous->find("command");
    if (cmd != previous->end() && cmd->is_string() && !trim_unicode_space(cmd->get_ref<const std::string&>()).empty())
      previous_command = cmd->get<std::string>();
  }

  const std::string quoted_tee = shell_single_quote(path_text(paths.tee_script));
  // Settings that already point at our script (a link record lost after a
  // connect): the script must not call itself, so the user's own command is
  // taken back from the script that is there, and is recorded in its place.
  // The backup just taken holds the linked settings, not the user's, so it
  // is not named in the record: disconnect then merges the recovered value.
  bool already_linked = false;
  auto names_our_script = [&](std::string_view command) {
    const std::string_view trimmed = trim_unicode_space(command);
    return trimmed == quoted_tee || trimmed == path_text(paths.tee_script);
  };
  if (previous_command) {
    if (names_our_script(*previous_command)) {
      already_linked = true;
      previous_command = command_in_tee_script(paths.tee_script, path_text(paths.status_data));
      if (previous_command && names_our_script(*previous_command)) previous_command.reset();
      if (previous_command) (*previous)["command"] = *previous_command;
      else previous.reset();
    }
  }

  const std::string script = build_statusline_tee_script(path_text(paths.status_data), previous_command);
  if (Status s = write(paths.tee_script, script); !s) return s;
  if (::chmod(paths.tee_script.c_str(), 0755) != 0) return Error(os_error_text(errno));

  Json linked = previous && previous->is_object() ? *previous : Json::object();
  linked["type"] = "command";
  linked["command"] = quoted_tee;
  settings["statusLine"] = std::move(linked);
  const std::string settings_bytes = pretty_with_newline(settings);

  Json record = Json::object();
  json::append_member(record, "statusLine", previous ? *previous : Json(nullptr));
  json::append_member(record, "hadSettings", had_settings);
  json::append_member(record, "backup", backup && !already_linked ? Json(path_text(*backup)) : Json(nullptr));
  json::append_member(record, "writtenSha256", sha256_hex(settings_bytes));
  // The record goes first: a connect that fails after it takes it back, and
  // one that stops before it leaves nothing that claims a link.
  if (Status s = write(paths.link_record, pretty_with_newline(record)); !s) return s;
  if (Status s = write(settings_target, settings_bytes); !s) {
    remove_quietly(paths.link_record);
    return s;
  }
  return ok_status();
}

Status disconnect_claude_statusline(const fs::path& home_dir, const fs::path& data_dir, const LinkWriter& write) {
  std::lock_guard turn(link_mutex());
  if (home_dir.empty()) return cause_error(kReadFailed, "home directory is unknown");
  const ClaudeStatuslinePaths paths = claude_statusline_paths(home_dir, data_dir);

  FileRead record_read = read_whole_file(paths.link_record);
  if (record_read.missing()) {
    remove_quietly(paths.tee_script);
    return ok_status();
  }
  // Only a missing record means "not linked"; one that cannot be read is
  // kept, with the settings, for a later try.
  if (!record_read.ok()) return cause_error(kRecordDamaged, os_error_text(record_read.error));
  if (!is_valid_utf8(record_read.bytes)) return cause_error(kRecordDamaged, "stream did not contain valid UTF-8");
  json::ParseResult record_parsed = json::parse(record_read.bytes, json::DupKeys::Collapse);
  if (!record_parsed.ok()) return cause_error(kRecordDamaged, record_parsed.error->message());
  const Json& record = record_parsed.value;

  const fs::path settings_target = follow_links(paths.settings);
  FileRead current = read_whole_file(paths.settings);
  bool unchanged = false;
  if (current.ok() && record.is_object()) {
    auto sha = record.find("writtenSha256");
    unchanged =
        sha != record.end() && sha->is_string() && sha->get_ref<const std::string&>() == sha256_hex(current.bytes);
  }

  auto finish = [&] {
    remove_quietly(paths.tee_script);
    remove_quietly(paths.link_record);
    return ok_status();
  };

  bool backup_read = false;
  if (record.is_object()) {
    auto backup = record.find("backup");
    if (backup != record.end() && backup->is_string()) {
      FileRead saved = read_whole_file(fs::path(backup->get<std::string>()));
      if (saved.ok()) {
        backup_read = true;
        if (unchanged) {
          if (Status s = write(settings_target, saved.bytes); !s) return s;
          return finish();
        }
      }
    }
  }
  if (!backup_read && unchanged && record.is_object()) {
    auto had = record.find("hadSettings");
    if (had != record.end() && had->is_boolean() && !had->get<bool>()) {
      remove_quietly(settings_target);
      return finish();
    }
  }

  // Merge into what the user has now.
  if (!current.ok()) return finish();
  json::ParseResult parsed = json::parse(current.bytes, json::DupKeys::Collapse);
  if (!parsed.ok()) return cause_error(kNotJson, parsed.error->message());
  Json settings = std::move(parsed.value);
  if (settings.is_object()) {
    const Json* recorded = nullptr;
    if (record.is_object()) {
      auto it = record.find("statusLine");
      if (it != record.end() && !it->is_null()) recorded = &*it;
    }
    if (recorded) {
      settings["statusLine"] = *recorded;
    } else if (settings.contains("statusLine")) {
      // The last key takes the removed key's place; every other key stays.
      const auto& members =
          static_cast<const std::vector<std::pair<const std::string, Json>>&>(settings.get_ref<Json::object_t&>());
      std::size_t at = 0;
      while (members[at].first != "statusLine") ++at;
      Json rebuilt = Json::object();
      const std::size_t last = members.size() - 1;
      for (std::size_t k = 0; k < last; ++k) {
        const auto& m = k == at ? members[last] : members[k];
        json::append_member(rebuilt, m.first, m.second);
      }
      settings = std::move(rebuilt);
    }
  }
  if (Status s = write(settings_target, pretty_with_newline(settings)); !s) return s;
  return finish();
}

}  // namespace bv::agents
