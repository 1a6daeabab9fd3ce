// Cost of the installed-application scan over this machine's desktop
// entries plus 500 fixture entries and 50 fixture bundles, and of a warm
// rebuild of the icon set from its cache (which runs no image tool).
// Run by hand: build/bench_apps [iterations]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/bitmap.hpp"
#include "apps/icon_set.hpp"
#include "apps/platform_tools.hpp"
#include "apps/resolve.hpp"

using namespace bv;
namespace fs = std::filesystem;
using Clock_ = std::chrono::steady_clock;

// Times the application scan, then one cold and many warm builds of the icon set, inside a
// temporary home of its own. main writes the fixtures and points the environment at them before
// the first scan. The cold build has to precede the warm ones: it fills the data folder they read,
// and the image tool is swapped for a missing path only after it.
static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: 20 samples give index 10.
  return v[v.size() / 2];
}

static void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// High byte first whatever the host's order: 300 becomes 00 00 01 2C. Zero bytes are kept, so the
// length is always four.
static std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 20;
  std::string tmpl = (fs::temp_directory_path() / "brimvale-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());

  // Fixtures: 500 entries in a user folder of our own, 50 bundles in the
  // home folder's Applications; the machine's own entries stay in
  // XDG_DATA_DIRS.
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  // Copied into a string before the setenv calls, which may invalidate the pointer from getenv. An
  // empty value counts as unset.
  const std::string machine_dirs = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data-home").c_str(), 1);
  setenv("XDG_DATA_DIRS", machine_dirs.c_str(), 1);
  std::string rgba(4096, '\xFF');
  const std::string png = apps::encode_icon_png(rgba);
  // The outer length covers the 8-byte file header, the 8-byte entry header and the image; the
  // inner one leaves out the file header. A 100-byte PNG gives 116 and 108.
  const std::string icns = "icns" + be32(static_cast<std::uint32_t>(png.size() + 16)) + "ic07" +
                           be32(static_cast<std::uint32_t>(png.size() + 8)) + png;
  for (int i = 0; i < 500; ++i)
    put(root / "data-home/applications" / ("fixture-" + std::to_string(i) + ".desktop"),
        "[Desktop Entry]\nType=Application\nName=Fixture " + std::to_string(i) + "\nName[zh_CN]=样例 " +
            std::to_string(i) + "\nExec=true\nIcon=fixture\n");
  std::vector<DeckSlot> slots;
  for (int i = 0; i < 50; ++i) {
    const fs::path b = root / "home/Applications" / ("Bundle " + std::to_string(i) + ".app");
    put(b / "Contents/Info.plist", "<plist><dict><key>CFBundleName</key><string>B" + std::to_string(i) +
                                       "</string><key>CFBundleIconFile</key><string>AppIcon</string></dict></plist>");
    put(b / "Contents/Resources/AppIcon.icns", icns);
    DeckSlot s;
    s.id = "slot-" + std::to_string(i);
    s.target = b.string();
    slots.push_back(s);
  }
  std::vector<DeckPage> pages(1);
  pages[0].slots = slots;

  std::size_t count = 0;
  std::vector<double> scan_ms;
  for (int k = 0; k < iterations; ++k) {
    const auto t0 = Clock_::now();
    // The returned list is a temporary, so freeing it is part of the timed span.
    count = apps::scan_installed_apps().size();
    scan_ms.push_back(std::chrono::duration<double, std::milli>(Clock_::now() - t0).count());
  }
  std::printf("scan: %zu apps, median %.2f ms over %d runs\n", count, median(scan_ms), iterations);

  const fs::path data = root / "data";
  const auto cold0 = Clock_::now();
  const auto cold = apps::build_app_icon_set(data, pages, true);
  std::printf("cold icon set (50 extractions): %zu icons, %.1f ms\n", cold.icons.size(),
              std::chrono::duration<double, std::milli>(Clock_::now() - cold0).count());
  apps::PlatformTools no_tool = apps::platform_tools();
  no_tool.image_tool = root / "no-such-tool";
  // Stays in force until main returns, so a warm build cannot lean on the real tool.
  apps::ScopedPlatformTools scoped(no_tool);
  std::vector<double> warm_ms;
  for (int k = 0; k < iterations; ++k) {
    const auto t0 = Clock_::now();
    const auto warm = apps::build_app_icon_set(data, pages, false);
    warm_ms.push_back(std::chrono::duration<double, std::milli>(Clock_::now() - t0).count());
    // Equal versions show that the cache led to the same set as the extraction did.
    if (warm.version != cold.version) std::printf("warm rebuild differs!\n");
  }
  std::printf("warm icon set from the cache: median %.2f ms over %d runs\n", median(warm_ms), iterations);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
