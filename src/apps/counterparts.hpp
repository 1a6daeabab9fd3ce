// The Linux programs that stand in for the macOS applications the first-run
// deck names ("Finder", "Terminal", "Google Chrome", ...), for desktops
// where no bundle or desktop entry has that name. One small table, read by
// both the launcher and the icon lookup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bv::apps {

// The desktop ids to try for `mac_name` (compared ignoring ASCII case), in
// order; empty for a name without a counterpart. Finder asks the platform's
// xdg-mime for the default of inode/directory, and Terminal follows the
// default terminal emulator to the entry that runs it, each before the
// common GNOME and KDE entries. Blocking: it may run xdg-mime (2 s at most)
// and read the desktop entries.
std::vector<std::string> counterpart_desktop_ids(std::string_view mac_name);

struct FoundDesktopEntry;
// The same, with the desktop entries already scanned by the caller (in scan
// order); the terminal is looked for among the visible ones alone.
std::vector<std::string> counterpart_desktop_ids(std::string_view mac_name,
                                                 const std::vector<FoundDesktopEntry>& entries);

}  // namespace bv::apps
