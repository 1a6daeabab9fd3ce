#include "apps/counterparts.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "apps/command.hpp"
#include "apps/desktop_entry.hpp"
#include "apps/platform_tools.hpp"
#include "runtime/child_process.hpp"
#include "runtime/text.hpp"

namespace bv::apps {

namespace fs = std::filesystem;

namespace {

enum class Default : std::uint8_t { none, file_manager, terminal };

struct Counterpart {
  std::string_view mac_name;
  Default by_default;
  std::array<std::string_view, 4> ids;  // common entries, in order; empty ends
};

constexpr Counterpart kCounterparts[] = {
    {"Finder", Default::file_manager, {"org.gnome.Nautilus.desktop", "org.kde.dolphin.desktop"}},
    {"Terminal",
     Default::terminal,
     {"org.gnome.Console.desktop", "org.gnome.Terminal.desktop", "org.kde.konsole.desktop"}},
    {"Google Chrome", Default::none, {"google-chrome.desktop", "chromium.desktop", "chromium-browser.desktop"}},
    {"Calendar",
     Default::none,
     {"org.gnome.Calendar.desktop", "org.kde.merkuro.calendar.desktop", "org.kde.kalendar.desktop",
      "org.kde.korganizer.desktop"}},
    {"Music", Default::none, {"org.gnome.Music.desktop", "org.kde.elisa.desktop"}},
    {"Notes", Default::none, {"org.gnome.Notes.desktop", "org.kde.knotes.desktop"}},
    {"Reminders", Default::none, {"org.gnome.Todo.desktop"}},
};

constexpr auto kQueryLimit = std::chrono::seconds(2);

// `xdg-mime query default inode/directory`: one desktop id, or none.
std::optional<std::string> default_file_manager() {
  const std::optional<fs::path> tool = platform_tools().xdg_mime;
  if (!tool) return std::nullopt;
  auto run = run_command_with_timeout({tool->string(), "query", "default", "inode/directory"}, kQueryLimit);
  if (!run || !run->success()) return std::nullopt;
  const std::string id(trim_unicode_space(to_valid_utf8(run->out)));
  if (!id.ends_with(".desktop") || id.find('/') != std::string::npos || id.find('\n') != std::string::npos)
    return std::nullopt;
  return id;
}

// The program file name a desktop entry runs: the first word of Exec=
// (quotes taken off), else TryExec=.
std::string entry_program(const DesktopKeys& keys) {
  std::string word;
  if (auto exec = keys.find("Exec"); exec != keys.end()) {
    std::string_view v = trim_unicode_space(exec->second);
    if (!v.empty() && v.front() == '"') {
      const std::size_t close = v.find('"', 1);
      word = std::string(v.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    } else {
      word = std::string(v.substr(0, v.find_first_of(" \t")));
    }
  }
  if (word.empty())
    if (auto te = keys.find("TryExec"); te != keys.end()) word = te->second;
  return fs::path(word).filename().string();
}

// The entry of the program the default terminal emulator leads to (Debian's
// x-terminal-emulator, a chain of links ending at e.g. gnome-terminal.wrapper).
std::optional<std::string> default_terminal(const std::vector<FoundDesktopEntry>& entries) {
  const std::optional<fs::path> tool = platform_tools().default_terminal;
  if (!tool) return std::nullopt;
  const std::optional<fs::path> found = find_program(tool->string());
  if (!found) return std::nullopt;
  std::error_code ec;
  const fs::path target = fs::canonical(*found, ec);
  if (ec) return std::nullopt;
  std::string program = target.filename().string();
  if (program.ends_with(".wrapper")) program.resize(program.size() - 8);
  for (const FoundDesktopEntry& e : entries)
    if (entry_program(e.keys) == program && desktop_entry_visible(e.keys)) return e.desktop_id;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> counterpart_desktop_ids(std::string_view mac_name) {
  // Only the terminal's lookup needs the entries.
  for (const Counterpart& c : kCounterparts)
    if (c.by_default == Default::terminal && equal_ignoring_ascii_case(trim_unicode_space(mac_name), c.mac_name))
      return counterpart_desktop_ids(mac_name, list_visible_desktop_entries());
  return counterpart_desktop_ids(mac_name, {});
}

std::vector<std::string> counterpart_desktop_ids(std::string_view mac_name,
                                                 const std::vector<FoundDesktopEntry>& entries) {
  std::vector<std::string> out;
  for (const Counterpart& c : kCounterparts) {
    if (!equal_ignoring_ascii_case(trim_unicode_space(mac_name), c.mac_name)) continue;
    std::optional<std::string> first;
    if (c.by_default == Default::file_manager) first = default_file_manager();
    else if (c.by_default == Default::terminal) first = default_terminal(entries);
    if (first) out.push_back(std::move(*first));
    for (std::string_view id : c.ids)
      if (!id.empty()) out.emplace_back(id);
    break;
  }
  return out;
}

}  // namespace bv::apps
