// XDG desktop entries as installed applications: the key-file reader, the
// visibility rule, the scan of the "applications" folders, the lookup by
// name, and the icon of an entry from the icon themes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/installed_app.hpp"
#include "runtime/desktop_keys.hpp"

namespace bv::apps {

// The entry's keys; none when it cannot be read, is over 1 MiB or is not
// UTF-8.
std::optional<DesktopKeys> read_desktop_entry_file(const std::filesystem::path& path);

// Type=Application and not Hidden=true: an entry a launcher may start, shown
// in menus or not.
bool desktop_entry_launchable(const DesktopKeys& keys);
// Launchable, not NoDisplay=true, and a TryExec (when given) that names an
// executable file, absolute or on PATH.
bool desktop_entry_visible(const DesktopKeys& keys);

// One "applications" folder with the source its records carry.
struct DesktopDir {
  std::filesystem::path dir;
  std::string source;
};
// $XDG_DATA_HOME (else ~/.local/share, none without $HOME) as "user", then
// each folder of $XDG_DATA_DIRS (else /usr/local/share:/usr/share), "system"
// for /usr/share and "local" for the others; each + "/applications".
// Relative folders are ignored.
std::vector<DesktopDir> desktop_application_dirs();

struct FoundDesktopEntry {
  std::string desktop_id;  // "org.gnome.Terminal.desktop"
  std::filesystem::path path;
  std::string source;
  DesktopKeys keys;
};
// Every entry `shown` takes; the first folder that holds an id decides it
// (an entry refused or unreadable there hides the id as well). In folder
// order, then id order.
std::vector<FoundDesktopEntry> scan_desktop_entries(bool (*shown)(const DesktopKeys&));
// The same with desktop_entry_visible.
std::vector<FoundDesktopEntry> list_visible_desktop_entries();

// The record of an entry; none when it has no usable name.
std::optional<InstalledApp> desktop_entry_app(const FoundDesktopEntry& entry);
// A ".desktop" file given by path (the picker): none unless it is a regular
// file that is a visible application entry. Its source is "system" under
// /usr/share, else "user".
std::optional<InstalledApp> read_desktop_entry_app(const std::filesystem::path& path);

// The entry a name stands for: a desktop id (with or without ".desktop"),
// else a Name= (any of its translations) equal ignoring ASCII case, else the
// Linux counterpart of a macOS application name (counterparts.hpp).
std::optional<std::filesystem::path> find_desktop_entry_by_name(std::string_view name);

// The icon file of an entry: an absolute Icon= path, else the icon themes
// (the GTK theme of the user, then hicolor: the largest PNG up to 256 px,
// else the scalable SVG), else the pixmaps folder.
std::optional<std::filesystem::path> find_desktop_icon(const DesktopKeys& keys);

bool has_desktop_extension(const std::filesystem::path& p);

}  // namespace bv::apps
