/*
 * Turns XDG ".desktop" files into application records and finds their icons. A scan takes the
 * folders in order of precedence, derives an id from each file's relative path, and lets the first
 * file with an id claim it before that file is parsed and filtered. The lookup by name works on
 * the filtered list, while a file given by path passes the same parser and visibility test without
 * a scan. A found entry becomes a record in desktop_entry_app, which also probes the disk for an
 * icon. No state is kept here between calls: environment and folders are read afresh.
 */
#include "apps/desktop_entry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "apps/counterparts.hpp"
#include "apps/platform_tools.hpp"
#include "apps/plist.hpp"
#include "fs/file_read.hpp"
#include "runtime/child_process.hpp"
#include "runtime/text.hpp"

namespace bv::apps {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxEntryBytes = 1024 * 1024;

// Returns a copy and keeps a missing key apart from one that is present but empty;
// desktop_entry_visible depends on that difference for TryExec.
std::optional<std::string> value(const DesktopKeys& k, std::string_view key) {
  auto it = k.find(key);
  if (it == k.end()) return std::nullopt;
  return it->second;
}

// Empty when HOME is unset. find_desktop_icon tests for that before joining, since an empty path /
// ".icons" would be a relative folder.
fs::path home_dir() {
  const char* h = std::getenv("HOME");
  return h ? fs::path(h) : fs::path();
}

// A variable that is set but empty counts as unset, so an empty XDG_DATA_DIRS still yields the two
// default folders.
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  return std::string(fallback);
}

// Empty where neither names an absolute folder: a relative one would be read
// against whatever the working folder is.
fs::path data_home() {
  const char* v = std::getenv("XDG_DATA_HOME");
  if (v && *v && fs::path(v).is_absolute()) return v;
  const fs::path home = home_dir();
  return home.is_absolute() ? home / ".local/share" : fs::path();
}

// Splits at colons and keeps the order, which is the order of precedence. "/a::rel:/b" gives the
// parts "/a", "", "rel" and "/b", of which "/a" and "/b" stay.
std::vector<fs::path> data_dirs() {
  std::vector<fs::path> out;
  const std::string all = env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  std::size_t start = 0;
  while (start <= all.size()) {
    const std::size_t colon = all.find(':', start);
    const std::string part = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!part.empty() && fs::path(part).is_absolute()) out.emplace_back(part);
    // Must come before the step below: npos + 1 wraps to 0 and the loop would start over without
    // end.
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

void collect_entries(const fs::path& root, const fs::path& dir, unsigned depth,
                     std::vector<std::pair<std::string, fs::path>>& out) {
  // The root is depth 0, so files up to four subfolders down are found. is_directory follows
  // symbolic links, and this bound is also what ends a link that points back to a parent folder.
  if (depth > 4) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (p.filename().native().starts_with(".")) continue;
    std::error_code tec;
    if (it->is_directory(tec)) {
      collect_entries(root, p, depth + 1, out);
      continue;
    }
    if (!has_desktop_extension(p) || !it->is_regular_file(tec)) continue;
    // The id is the path below the root with dashes for slashes: "kde/foo.desktop" becomes
    // "kde-foo.desktop". That is why `root` is handed down unchanged through the recursion.
    std::string id = p.lexically_relative(root).native();
    std::replace(id.begin(), id.end(), '/', '-');
    out.emplace_back(std::move(id), p);
  }
}

bool executable_file(const fs::path& p) { return is_regular_file_at(p) && ::access(p.c_str(), X_OK) == 0; }

// gtk-icon-theme-name of the user's GTK 3 settings.
std::optional<std::string> user_icon_theme() {
  const char* cfg = std::getenv("XDG_CONFIG_HOME");
  const fs::path base = cfg && *cfg ? fs::path(cfg) : home_dir() / ".config";
  auto text = read_file(base / "gtk-3.0" / "settings.ini", FileReadOptions{.failure_ends_text = true});
  if (!text) return std::nullopt;
  // Takes one line per round; the last one may lack a line feed. A line with an unusable value
  // does not end the search, so the first usable one wins.
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    std::string_view l = trim_ascii_blanks(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!l.starts_with("gtk-icon-theme-name")) continue;
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view v = trim_ascii_blanks(l.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // The name is later joined to the icon folders as a single path component, so a slash, "." or
    // ".." cannot be a theme.
    if (!v.empty() && v.find('/') == std::string_view::npos && v != "." && v != "..") return std::string(v);
  }
  return std::nullopt;
}

// "48x48" -> 48; anything else -> 0.
unsigned square_size(std::string_view name) {
  const std::size_t x = name.find('x');
  // The sides are compared as text: "48x32" gives 0, and so does "48x48@2", where "48" differs
  // from "48@2".
  if (x == std::string_view::npos || x == 0 || name.substr(0, x) != name.substr(x + 1)) return 0;
  unsigned v = 0;
  for (char c : name.substr(0, x)) {
    // The bound is tested before the multiplication, so v stays at 1000009 or less and cannot
    // overflow on a long run of digits.
    if (c < '0' || c > '9' || v > 100000) return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::optional<fs::path> theme_icon(const std::vector<fs::path>& bases, const std::string& theme,
                                   const std::string& name) {
  std::optional<fs::path> best;
  unsigned best_size = 0;
  for (const fs::path& base : bases) {
    std::error_code ec;
    fs::directory_iterator it(base / theme, ec);
    if (ec) continue;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const unsigned size = square_size(it->path().filename().native());
      // The strict growth makes the earlier base win a tie: a 48 px icon in the first base is kept
      // over a 48 px one in the next, but a 128 px one there replaces it. Sizes above 256 are
      // passed over even when nothing smaller exists.
      if (size == 0 || size > 256 || size <= best_size) continue;
      const fs::path candidate = it->path() / "apps" / (name + ".png");
      if (is_regular_file_at(candidate)) {
        best = candidate;
        best_size = size;
      }
    }
  }
  // PNGs of every base are weighed before any SVG is tried, so even a 16 px PNG is preferred to a
  // scalable icon of the same theme.
  if (best) return best;
  for (const fs::path& base : bases) {
    const fs::path svg = base / theme / "scalable" / "apps" / (name + ".svg");
    if (is_regular_file_at(svg)) return svg;
  }
  return std::nullopt;
}

}  // namespace

bool has_desktop_extension(const fs::path& p) { return p.filename().extension() == ".desktop"; }

std::optional<DesktopKeys> read_desktop_entry_file(const fs::path& path) {
  // One byte past the limit tells an entry over it; a failed read once open
  // ends the text (a directory reads as an empty entry).
  auto text = read_file(path, FileReadOptions{.max_bytes = kMaxEntryBytes + 1, .failure_ends_text = true});
  if (!text) return std::nullopt;
  if (text->size() > kMaxEntryBytes || !is_valid_utf8(*text)) return std::nullopt;
  return parse_desktop_entry(*text);
}

bool desktop_entry_launchable(const DesktopKeys& k) {
  return value(k, "Type") == std::optional<std::string>("Application") && !desktop_key_is_true(k, "Hidden");
}

bool desktop_entry_visible(const DesktopKeys& k) {
  if (!desktop_entry_launchable(k) || desktop_key_is_true(k, "NoDisplay")) return false;
  if (auto te = value(k, "TryExec")) {
    // A TryExec key without a value hides the entry; only a missing key skips this test.
    if (te->empty()) return false;
    const fs::path p(*te);
    if (p.is_absolute()) return executable_file(p);
    // A relative path with a slash is refused instead of being read against the working folder;
    // only bare names go to find_program.
    if (te->find('/') != std::string::npos) return false;
    return find_program(*te).has_value();
  }
  return true;
}

std::vector<DesktopDir> desktop_application_dirs() {
  std::vector<DesktopDir> out;
  if (const fs::path home = data_home(); !home.empty()) out.push_back({home / "applications", "user"});
  for (const fs::path& d : data_dirs()) {
    // "/usr/share/", as desktops often list it, is /usr/share as well.
    fs::path n = d.lexically_normal();
    // lexically_normal keeps a trailing slash, which leaves the file name empty; parent_path then
    // drops the slash. Only this copy is normalized, the listed folder keeps its spelling.
    if (!n.has_filename()) n = n.parent_path();
    out.push_back({d / "applications", n == fs::path("/usr/share") ? "system" : "local"});
  }
  return out;
}

std::vector<FoundDesktopEntry> scan_desktop_entries(bool (*shown)(const DesktopKeys&)) {
  std::vector<FoundDesktopEntry> out;
  // Ids claimed so far, over all folders. It must outlive the folder loop, or an entry of the user
  // would not mask the system entry with the same id.
  std::set<std::string, std::less<>> taken;
  for (const DesktopDir& d : desktop_application_dirs()) {
    std::vector<std::pair<std::string, fs::path>> entries;
    collect_entries(d.dir, d.dir, 0, entries);
    // Directory order is arbitrary, so sorting makes the result repeatable. It also settles two
    // files of one folder with the same id, such as "a-b.desktop" and "a/b.desktop": the smaller
    // path comes first and claims it.
    std::sort(entries.begin(), entries.end());
    for (auto& [id, path] : entries) {
      // The id is claimed before the file is read. A user's copy with NoDisplay=true therefore
      // removes the system's entry from the visible list instead of letting it show through.
      if (!taken.insert(id).second) continue;
      auto keys = read_desktop_entry_file(path);
      if (!keys || !shown(*keys)) continue;
      out.push_back({std::move(id), std::move(path), d.source, std::move(*keys)});
    }
  }
  return out;
}

std::vector<FoundDesktopEntry> list_visible_desktop_entries() { return scan_desktop_entries(desktop_entry_visible); }

std::optional<InstalledApp> desktop_entry_app(const FoundDesktopEntry& e) {
  // A value that clean_plist_text rejects is treated below like a missing key.
  auto clean = [&](std::string_view key) -> std::optional<std::string> {
    auto v = value(e.keys, key);
    return v ? clean_plist_text(*v) : std::nullopt;
  };
  const auto zh_cn = clean("Name[zh_CN]");
  const auto zh = clean("Name[zh]");
  const auto plain = clean("Name");
  const auto wm_class = clean("StartupWMClass");
  std::optional<std::string> id_stem;
  {
    std::string s = e.desktop_id;
    // 8 is the length of ".desktop"; "org.gnome.Terminal.desktop" leaves "org.gnome.Terminal" as
    // an alias.
    if (s.ends_with(".desktop")) s.resize(s.size() - 8);
    if (is_valid_utf8(s)) id_stem = clean_plist_text(s);
  }
  InstalledApp app;
  if (zh_cn) app.name = *zh_cn;
  else if (zh) app.name = *zh;
  else if (plain) app.name = *plain;
  else return std::nullopt;
  app.displayName = app.name;
  // The window class comes first, then the untranslated name, and the shown name last. With
  // Name=Files, Name[zh_CN]=文件 and no StartupWMClass, the name is 文件 while matchApp is Files.
  app.matchApp = wm_class ? *wm_class : plain ? *plain : app.name;
  std::vector<std::string> lowered;
  // The order here is the order of the aliases. When two differ only in case, add_alias keeps the
  // earlier spelling.
  for (const std::optional<std::string>* c :
       std::initializer_list<const std::optional<std::string>*>{&zh_cn, &zh, &plain, &id_stem, &wm_class})
    if (*c) add_alias(app.aliases, lowered, **c);
  app.id = app_id_for(e.path);
  app.target = path_text(e.path);
  app.path = app.target;
  app.source = e.source;
  app.hasIcon = find_desktop_icon(e.keys).has_value();
  return app;
}

std::optional<InstalledApp> read_desktop_entry_app(const fs::path& path) {
  if (!has_desktop_extension(path) || !is_regular_file_at(path)) return std::nullopt;
  auto keys = read_desktop_entry_file(path);
  if (!keys || !desktop_entry_visible(*keys)) return std::nullopt;
  // Links are resolved only to choose the source: a link in the home folder to a file under
  // /usr/share counts as "system", while the record keeps the path as given.
  const fs::path canon = canonical_or_self(path);
  auto first = canon.begin();
  // Walks the components "/", "usr", "share". Each step tests for the end before reading, so a
  // short path just gives false.
  const bool system =
      first != canon.end() && ++first != canon.end() && *first == "usr" && ++first != canon.end() && *first == "share";
  // The id is the bare file name, without the subfolder prefix a scan would add.
  FoundDesktopEntry e{path.filename().native(), path, system ? "system" : "user", std::move(*keys)};
  return desktop_entry_app(e);
}

// Each rule runs over all entries before the next is tried, so an exact id in a later folder beats
// a matching name in an earlier one. Within a rule, scan order decides and the user's entries come
// first.
std::optional<fs::path> find_desktop_entry_by_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto entries = list_visible_desktop_entries();
  const std::string with_ext = name.ends_with(".desktop") ? std::string(name) : std::string(name) + ".desktop";
  for (const auto& e : entries)
    if (e.desktop_id == with_ext) return e.path;
  for (const auto& e : entries)
    for (const auto& [k, v] : e.keys)
      if ((k == "Name" || k.starts_with("Name[")) && equal_ignoring_ascii_case(trim_ascii_blanks(v), name)) return e.path;
  for (const std::string& id : counterpart_desktop_ids(name, entries))
    for (const auto& e : entries)
      if (e.desktop_id == id) return e.path;
  return std::nullopt;
}

std::optional<fs::path> find_desktop_icon(const DesktopKeys& keys) {
  auto icon = value(keys, "Icon");
  if (!icon) return std::nullopt;
  const std::string_view v = trim_ascii_blanks(*icon);
  if (v.empty()) return std::nullopt;
  const fs::path p{std::string(v)};
  if (p.is_absolute()) {
    // An absolute Icon= that is not a file ends the search; themes are not tried for it.
    if (is_regular_file_at(p)) return p;
    return std::nullopt;
  }
  if (v.find('/') != std::string_view::npos || v == "." || v == "..") return std::nullopt;
  std::string name(v);
  // theme_icon and the pixmaps lookup add their own extension, so "foo.png" is looked up as "foo".
  // Other dots stay, as in "org.gnome.Foo".
  if (name.ends_with(".png") || name.ends_with(".svg")) name.resize(name.size() - 4);

  std::vector<fs::path> bases;
  if (const fs::path home = data_home(); !home.empty()) bases.push_back(home / "icons");
  if (!home_dir().empty()) bases.push_back(home_dir() / ".icons");
  for (const fs::path& d : data_dirs()) bases.push_back(d / "icons");
  std::vector<std::string> themes;
  // hicolor is added below in any case; skipping it here avoids searching it twice.
  if (auto t = user_icon_theme(); t && *t != "hicolor") themes.push_back(*t);
  themes.emplace_back("hicolor");
  // The theme outranks size: a 16 px PNG in the user's theme is returned before hicolor's 256 px
  // one is looked at.
  for (const std::string& theme : themes)
    if (auto found = theme_icon(bases, theme, name)) return found;
  const fs::path pixmaps = platform_tools().pixmaps_dir;
  if (!pixmaps.empty()) {
    for (const char* ext : {".png", ".svg"})
      if (is_regular_file_at(pixmaps / (name + ext))) return pixmaps / (name + ext);
  }
  return std::nullopt;
}

}  // namespace bv::apps
