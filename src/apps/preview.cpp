/*
 * Turns an application name or path into PNG bytes, with a disk cache in front of the costly icon
 * decoding. A request is resolved to a bundle, then to its icon file, whose stamp goes into the
 * cache key, so a changed icon gets a new file name and nothing has to be invalidated. A miss
 * extracts and decodes the icon, writes the PNG and prunes the directory; a hit returns before any
 * of that.
 */
#include "apps/preview.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "apps/bitmap.hpp"
#include "apps/extract.hpp"
#include "apps/icon_set.hpp"
#include "apps/installed_app.hpp"
#include "apps/resolve.hpp"
#include "fs/atomic_write.hpp"
#include "fs/file_read.hpp"
#include "runtime/text.hpp"

namespace bv::apps {

namespace fs = std::filesystem;

namespace {

void append_le64(std::string& s, std::uint64_t v) {
  // Shifting, not copying memory, keeps the key the same on any byte order: 0x0102 is appended as
  // 02 01 and six zero bytes.
  for (int k = 0; k < 8; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}

}  // namespace

fs::path preview_dir(const fs::path& data_dir) { return data_dir / "app-icons" / "preview"; }

std::string preview_cache_key(std::string_view bundle_path, std::uint64_t mtime_ns, std::uint64_t size) {
  std::string bytes(bundle_path);
  bytes += '|';
  append_le64(bytes, mtime_ns);
  bytes += '|';
  append_le64(bytes, size);
  return hex16(fnv1a64(bytes));
}

bool is_cached_png(std::string_view b) { return b.size() >= 4 && b.substr(0, 4) == "\x89PNG"; }

Result<std::optional<std::string>> render_app_preview_icon(const fs::path& data_dir, std::string_view raw) {
  const std::string target(trim_unicode_space(raw));
  // A blank or NUL-holding target is "nothing to show", an empty optional inside a successful
  // result, and not an error.
  if (target.empty() || target.find('\0') != std::string::npos) return std::optional<std::string>();
  auto app = resolve_app_bundle(target);
  if (!app) return std::optional<std::string>();
  auto icon = locate_app_icns(*app);
  if (!icon) return std::optional<std::string>();
  // The key uses the canonical path, so a bundle reached through a link and directly can share one
  // cache file.
  const fs::path canon = canonical_or_self(*app);
  auto stamp = icon_file_stamp(*icon);
  if (!stamp) return stamp.error();
  const std::string key = preview_cache_key(path_text(canon), stamp->mtime_ns, stamp->size);
  const fs::path dir = preview_dir(data_dir);
  const fs::path file = dir / (key + ".png");
  // A cache file that cannot be opened is made again; a failed read throws.
  if (auto cached = read_whole_file_if_opens(file); cached && is_cached_png(*cached))
    return std::optional<std::string>(std::move(*cached));
  auto bmp = extract_icns_bitmap(*icon);
  if (!bmp) return bmp.error();
  auto bitmap = decode_bmp(*bmp);
  if (!bitmap) return bitmap.error();
  if (auto made = create_private_dirs(dir); !made) return Error("无法创建预览图标缓存目录", made.error());
  // The atomic write removes its own temporary file when it fails.
  if (auto w = write_file_atomically(file, bitmap->png, AtomicWriteOptions{.create_parent = false}); !w)
    return Error("无法保存预览图标缓存", w.error());
  // Pruning runs only after a new file was written, the one moment when the count can grow.
  prune_preview_cache(dir);
  return std::optional<std::string>(std::move(bitmap->png));
}

void prune_preview_cache(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  struct Taken {
    fs::path path;
    std::int64_t mtime_ns;
  };
  std::vector<Taken> taken;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    const std::size_t dot = name.rfind('.');
    // A dot at position 0 does not count as an extension, which also skips the ".tmp" files of an
    // atomic write in progress.
    if (dot == std::string::npos || dot == 0 ||
        !equal_ignoring_ascii_case(std::string_view(name).substr(dot + 1), "png"))
      continue;
    struct stat st {};
    // Stays 0 when the entry cannot be examined or is dated before 1970, so such an entry sorts as
    // the oldest and goes first.
    std::int64_t t = 0;
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
      t = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    taken.push_back({it->path(), t});
  }
  // The gap between 300 and 250 spares a deletion on each new icon: 301 files lose 51, and the
  // next pruning is then 51 files away.
  if (taken.size() <= 300) return;
  std::stable_sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) { return a.mtime_ns < b.mtime_ns; });
  // Written as a sum because the size is unsigned. With 301 entries k runs from 0 to 50.
  for (std::size_t k = 0; k + 250 < taken.size(); ++k) {
    // A file that cannot be removed is passed over and stays.
    std::error_code rec;
    fs::remove(taken[k].path, rec);
  }
}

}  // namespace bv::apps
