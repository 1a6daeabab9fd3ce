// Process entry and start-up: port, data directory, start-up log and failure
// reports, the panel-file search, host name and relay address, the local
// server task, and the run with or without the desktop shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace bv {

inline constexpr std::uint16_t kDefaultPort = 28420;

// BRIMVALE_PORT: one optional leading "+", then decimal digits up to 65535;
// anything else (or nothing) gives 28420.
std::uint16_t parse_port(const char* value);

// BRIMVALE_DATA_DIR unchanged, else $HOME/.brimvale, else "无法确定数据目录".
Result<std::filesystem::path> resolve_data_dir();

// The per-user temporary directory for the fallback log: $TMPDIR, else
// $XDG_RUNTIME_DIR, else /tmp/brimvale-<uid> (created 0700, owner checked).
std::optional<std::filesystem::path> user_temp_dir();

// Appends one record to startup.log in `data_dir` (created when missing), or,
// where that folder cannot be made or the record not written there, to
// brimvale-startup.log in the user's temporary directory. The path of the log
// that holds the whole record; otherwise the error says which log could not
// be written and why (a record cut short is taken back).
Result<std::filesystem::path> write_startup_log(const std::optional<std::filesystem::path>& data_dir,
                                                std::string_view stage, std::string_view message);
// "\n\n诊断日志：{path}" for a log written, else the text of why none was.
std::string startup_log_suffix(const std::filesystem::path& log);
std::string startup_log_suffix(const Result<std::filesystem::path>& log);
// Standard error, then the desktop's modal error dialog when the shell is
// up (headless there is no dialog to show).
void show_error_dialog(const std::string& text);

// Where the panel's web files may be, in the order they are tried. Those
// outside the program's own folder (../share/brimvale-panel, ../Resources
// and the folder three levels up) are left out unless
// outside_place_is_private, and the build tree's unless its folders up to
// the source tree's top pass place_is_private.
std::vector<std::filesystem::path> panel_dir_candidates();
// The first candidate holding a regular file "index.html" and nothing that
// anyone else could have changed (check_private_tree, links judged by
// check_link_target; else passed over with the line of log_skipped), or the
// not-found text listing every candidate.
Result<std::filesystem::path> find_panel_dir(const std::vector<std::filesystem::path>& candidates);

// COMPUTERNAME, HOSTNAME, then the system's host name, else "Brimvale".
std::string resolve_host_name();

// BRIMVALE_RELAY_URL rules; none when the relay is switched off. An address
// that fails the URL check (plain http to another machine) switches it off.
std::optional<std::string> relay_url_from(const char* value);

// The whole program: returns the process's exit status.
int run_app(int argc, char** argv);

}  // namespace bv
