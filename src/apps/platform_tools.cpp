/*
 * Holds one process-wide table of tool and folder paths behind a mutex, filled with this machine's
 * defaults on first use. Readers get a copy and writers swap the whole table, so neither keeps a
 * reference into it once the lock is released.
 */
#include "apps/platform_tools.hpp"

#include <mutex>
#include <system_error>

namespace bv::apps {

namespace {

namespace fs = std::filesystem;

// The converter is installed beside the program, or in the package's
// libexec folder.
std::optional<fs::path> find_image_tool() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const fs::path dir = exe.parent_path();
  for (const fs::path& p : {dir / "brimvale-image-tool", dir / "../libexec/brimvale-panel/brimvale-image-tool"})
    if (fs::is_regular_file(p, ec)) return p.lexically_normal();
  // Neither candidate was found, yet a path is still given, so a filled `image_tool` does not
  // prove that the program exists.
  return dir / "brimvale-image-tool";
}

// Never destroyed: blocking jobs may still read the table while the
// program exits.
std::mutex& table_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

PlatformTools& table() {
  static auto* t = new PlatformTools(default_platform_tools());
  return *t;
}

}  // namespace

PlatformTools default_platform_tools() {
  PlatformTools t;
  t.image_tool = find_image_tool();
  t.xdg_mime = "xdg-mime";
  t.default_terminal = "x-terminal-emulator";
  t.bundle_name_folders = {"/Applications", "/System/Applications", "/System/Applications/Utilities",
                           "/System/Library/CoreServices"};
  t.system_wide_bundles = "/Applications";
  t.system_bundles = "/System/Applications";
  t.finder_bundle = "/System/Library/CoreServices/Finder.app";
  t.system_prefix = "/System";
  t.pixmaps_dir = "/usr/share/pixmaps";
  return t;
}

PlatformTools platform_tools() {
  std::lock_guard lock(table_mutex());
  return table();
}

PlatformTools set_platform_tools(PlatformTools tools) {
  std::lock_guard lock(table_mutex());
  // A first call builds the defaults here, so there is a previous table to return even then. Both
  // moves share one lock, which hides the emptied table from readers.
  PlatformTools old = std::move(table());
  table() = std::move(tools);
  return old;
}

}  // namespace bv::apps
