/*
 * Finds the application behind a name or path, then the icon file that belongs to it, and builds
 * the list of installed applications. Lookups go from cheap to costly: direct file checks and our
 * own parsers come first, and a platform tool is started only when they give nothing, with a four
 * second limit. Text from such a tool is made valid UTF-8 and trimmed before use.
 */
#include "apps/resolve.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>

#include "apps/bundle.hpp"
#include "apps/command.hpp"
#include "apps/desktop_entry.hpp"
#include "apps/platform_tools.hpp"
#include "fs/file_read.hpp"
#include "runtime/text.hpp"

namespace bv::apps {

namespace fs = std::filesystem;

namespace {

// The name ends up inside a quoted AppleScript literal, where a bare quote would end the string
// early: a"b becomes a\"b. Each character is handled once, so added backslashes are not escaped
// again.
std::string applescript_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

}  // namespace

std::optional<fs::path> resolve_app_bundle(std::string_view raw) {
  const std::string name(trim_unicode_space(raw));
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    const fs::path p(name);
    // A folder is accepted even by relative path and without an ".app" ending, while a ".desktop"
    // file must be given by absolute path.
    if (is_directory_at(p)) return p;
    if (p.is_absolute() && has_desktop_extension(p) && is_regular_file_at(p)) return p;
  }
  const PlatformTools tools = platform_tools();
  std::vector<fs::path> folders = tools.bundle_name_folders;
  if (const char* home = std::getenv("HOME")) folders.push_back(fs::path(home) / "Applications");
  for (const fs::path& f : folders) {
    // For an absolute name the path join drops the folder, so "/Applications/Foo" is tried as
    // "/Applications/Foo.app".
    const fs::path candidate = f / (name + ".app");
    if (is_directory_at(candidate)) return candidate;
  }
  // Desktop entries are looked up by plain names only; text with a slash goes on to the platform's
  // resolver.
  if (name.find('/') == std::string::npos)
    if (auto entry = find_desktop_entry_by_name(name)) return entry;
  if (!tools.osascript) return std::nullopt;
  const std::string script = "POSIX path of (path to application \"" + applescript_escape(name) + "\")";
  auto run = run_command_with_timeout({tools.osascript->string(), "-e", script}, std::chrono::seconds(4));
  if (!run || !run->success()) return std::nullopt;
  const std::string out(trim_unicode_space(to_valid_utf8(run->out)));
  // The tool's answer counts only if a directory is really there.
  if (!out.empty() && is_directory_at(out)) return fs::path(out);
  return std::nullopt;
}

Result<fs::path> locate_app_icns(const fs::path& app) {
  if (has_desktop_extension(app) && is_regular_file_at(app)) {
    auto keys = read_desktop_entry_file(app);
    if (keys)
      if (auto icon = find_desktop_icon(*keys)) return *icon;
    // A desktop entry never falls through to the bundle lookup below, since it has no Contents
    // folder.
    return Error(kNoUsableIcon);
  }
  const fs::path resources = app / "Contents" / "Resources";
  const fs::path plist = app / "Contents" / "Info.plist";
  std::optional<std::string> name = read_bundle_icon_name(app);
  // The external tool is a second try, for a plist in which our own reader found no icon name.
  if (!name && is_regular_file_at(plist)) {
    if (auto tool = platform_tools().plistbuddy) {
      auto run = run_command_with_timeout({tool->string(), "-c", "Print :CFBundleIconFile", plist.string()},
                                          std::chrono::seconds(4));
      if (run && run->success()) {
        std::string out(trim_unicode_space(to_valid_utf8(run->out)));
        if (!out.empty()) name = std::move(out);
      }
    }
  }
  // A name that leads to no file is not final: the first icon in Resources is taken instead.
  if (name)
    if (auto hit = named_icon_candidate(resources, *name)) return *hit;
  if (auto first = first_icns_in_resources(resources)) return *first;
  return Error(kNoUsableIcon);
}

std::optional<InstalledApp> read_picked_app(const fs::path& path) {
  if (has_desktop_extension(path)) return read_desktop_entry_app(path);
  if (!is_app_bundle(path)) return std::nullopt;
  const fs::path canon = canonical_or_self(path);
  const fs::path prefix = platform_tools().system_prefix;
  // With an empty prefix no path counts as "system".
  bool system = !prefix.empty();
  auto c = canon.begin();
  // Compares whole path components, so the prefix "/System" does not match "/Systems/A.app", as a
  // text comparison would. A path shorter than the prefix is not inside it.
  for (auto p = prefix.begin(); system && p != prefix.end(); ++p, ++c)
    if (c == canon.end() || *c != *p) system = false;
  // Only the comparison uses the canonical path; the record is read from the path that was picked.
  return read_app_bundle(path, system ? "system" : "user");
}

std::vector<InstalledApp> scan_installed_apps() {
  std::set<fs::path> seen;
  std::vector<InstalledApp> results;
  scan_app_bundles(seen, results);
  for (const FoundDesktopEntry& e : list_visible_desktop_entries())
    if (auto app = desktop_entry_app(e)) results.push_back(std::move(*app));
  // The stable sort keeps bundles ahead of desktop entries where the comparison finds them equal.
  std::stable_sort(results.begin(), results.end(), compare_installed_apps);
  return results;
}

}  // namespace bv::apps
