// The Claude Code status-line link: connect installs the generated tee script
// as Claude Code's status-line command, keeping the user's own command
// running behind it; disconnect puts the user's settings back.
//
// Both operations are blocking file work (run them on the blocking pool) and
// are serialised against each other inside this module, so two link changes
// at once cannot record the tee script as the user's own status line.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace bv::agents {

struct ClaudeStatuslinePaths {
  std::filesystem::path settings;     // ~/.claude/settings.json, the user's
  std::filesystem::path tee_script;   // <data>/bin/claude-statusline-tee
  std::filesystem::path link_record;  // <data>/agents/claude-statusline-original.json
  std::filesystem::path status_data;  // <data>/agents/claude-statusline.json
  std::filesystem::path backups;      // <data>/backups
};

// Joins only; touches nothing.
ClaudeStatuslinePaths claude_statusline_paths(const std::filesystem::path& home_dir,
                                              const std::filesystem::path& data_dir);

// Every ' becomes '\'' and the whole is wrapped in single quotes.
std::string shell_single_quote(std::string_view text);

// The /bin/sh tee script (dash and mawk are enough): saves its input, writes
// the status data line beside `status_data_path` and renames it over, then
// runs `previous_command` on the same input and exits with its status, or
// prints an empty line when there is none.
std::string build_statusline_tee_script(std::string_view status_data_path,
                                        const std::optional<std::string>& previous_command);

// The awk program of the tee script: prints one line
// {"rate_limits":R,"model":{"id":I},"version":V} with the raw texts found in
// its input, null for each one missing.
std::string statusline_scanner_program();

// The atomic write (parent created, 0600, rename, directory synced); a failed
// final rename reads "failed to persist temporary file: <cause>".
Status write_json_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// How the link writes files; tests replace it to fail a chosen write.
using LinkWriter = std::function<Status(const std::filesystem::path&, std::string_view)>;

// Already linked (the link record is a regular file): success, nothing
// changed. Otherwise backs up the settings byte for byte, writes the tee
// script (0755), then the link record, then the settings with "statusLine"
// pointing at the script; when the settings write fails the link record is
// removed again, so a failed connect never leaves a link the settings do not
// show. Settings that already name the tee script (a link record lost after
// a connect) keep the user's command, read back from that script; that
// record names no backup, as the one taken holds the linked settings, so
// disconnect merges the recorded value back. Errors: "无法读取 Claude Code
// 设置: <cause>", "Claude Code 设置不是有效的 JSON: <cause>", "Claude Code 设置不是
// JSON 对象", or a write's error.
// A symbolically linked settings file is written through its link.
Status connect_claude_statusline(const std::filesystem::path& home_dir, const std::filesystem::path& data_dir,
                                 const LinkWriter& write = write_json_file_atomically);

// Not linked (no link record): removes a stray tee script, success.
// Settings untouched since connect: restored byte for byte from the backup
// (or deleted when there were none before). Changed since: only "statusLine"
// goes back to the recorded value (or away). Then the tee script and the link
// record are removed. Errors: "接入记录已损坏: <cause>" (the record is left),
// "Claude Code 设置不是有效的 JSON: <cause>" (the link stays), a write's error.
Status disconnect_claude_statusline(const std::filesystem::path& home_dir, const std::filesystem::path& data_dir,
                                    const LinkWriter& write = write_json_file_atomically);

// "claude-settings-20261225T162655026Z.json" for that UTC instant.
std::string backup_file_name(std::int64_t unix_ms);

}  // namespace bv::agents
