/*
 * Builds the deck's application icons from a disk cache, running the image tool where the cache
 * does not serve. build_app_icon_set loads the index, walks the slots, and asks cache_hit and then
 * extract for each candidate name of a slot. extract updates the in-memory index, and save_cache
 * finally writes it and deletes the icon files it no longer names. Icon files are named by the
 * hash of their pack, so slots with the same icon share them. The set's version is a hash over
 * those hashes, which lets two sets be compared cheaply.
 */
#include "apps/icon_set.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "apps/bitmap.hpp"
#include "apps/desktop_entry.hpp"
#include "apps/extract.hpp"
#include "apps/installed_app.hpp"
#include "apps/resolve.hpp"
#include "fs/atomic_write.hpp"
#include "fs/file_read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace bv::json {
// These keys are the format of "index.json", for writing and reading alike. Renaming one makes
// read_icon_index refuse existing indexes, and every icon must be extracted again.
template <>
struct RecordSpec<bv::apps::IconRecord> {
  using R = bv::apps::IconRecord;
  static constexpr std::string_view name = "Record";
  static constexpr auto fields =
      std::make_tuple(req("slot_id", &R::slot_id), req("target", &R::target), req("app_path", &R::app_path),
                      req("icns_path", &R::icns_path), req<U64>("icns_mtime", &R::icns_mtime),
                      req<U64>("icns_size", &R::icns_size), req("hash", &R::hash));
};
}  // namespace bv::json

namespace bv::apps {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

std::optional<AppIconEntry> cache_hit(const fs::path& cache, const std::map<std::string, IconRecord>& index,
                                      const std::string& slot, const std::string& candidate) {
  auto it = index.find(slot);
  // The index holds one record per slot, tied to the candidate it was made from. A record made
  // from matchApp does not answer for the slot's target.
  if (it == index.end() || it->second.target != candidate) return std::nullopt;
  const IconRecord& r = it->second;
  // A bundle is a folder; a desktop entry is its ".desktop" file.
  const fs::path app(r.app_path);
  const bool present = has_desktop_extension(app) ? is_regular_file_at(app) : is_directory_at(app);
  if (!present) return std::nullopt;
  auto stamp = icon_file_stamp(r.icns_path);
  // Any difference counts, not just a newer time, so restoring an older icon file also causes a
  // fresh extraction.
  if (!stamp || stamp->size != r.icns_size || stamp->mtime_ns != r.icns_mtime) return std::nullopt;
  auto pack = read_whole_file_if_opens(cache / (r.hash + ".pack"));
  auto png = read_whole_file_if_opens(cache / (r.hash + ".png"));
  // A pack of the wrong length is a miss like an absent file, and the icon is then made again.
  if (!pack || !png || pack->size() != kPackBytes) return std::nullopt;
  return AppIconEntry{r.hash, base64_encode(*pack), std::move(*png)};
}

// Cache files are replaced whole, so a crash never leaves half an icon.
Status write_whole(const fs::path& p, std::string_view bytes) {
  return write_file_atomically(p, bytes, AtomicWriteOptions{.create_parent = false});
}

Result<AppIconEntry> extract(const fs::path& cache, std::map<std::string, IconRecord>& index, const std::string& slot,
                             const std::string& candidate, const std::stop_token& stop) {
  auto app = resolve_app_bundle(candidate);
  if (!app) return Error("无法定位应用「" + candidate + "」");
  auto icon = locate_app_icns(*app);
  if (!icon) return icon.error();
  // Stamped before the tool runs. If the icon file changes during the conversion, the record
  // carries the old stamp and the next build sees a mismatch; a stamp taken afterwards could hide
  // the change.
  auto stamp = icon_file_stamp(*icon);
  if (!stamp) return stamp.error();
  auto bmp = extract_icns_bitmap(*icon, stop);
  if (!bmp) return bmp.error();
  auto bitmap = decode_bmp(*bmp);
  if (!bitmap) return bitmap.error();
  const std::string hash = icon_pack_hash(bitmap->pack);
  if (auto made = create_private_dirs(cache); !made) return Error("无法创建图标缓存目录", made.error());
  if (auto w = write_whole(cache / (hash + ".pack"), bitmap->pack); !w) return w.error();
  if (auto w = write_whole(cache / (hash + ".png"), bitmap->png); !w) return w.error();
  // Set only once both files are written, so the index never gains a record without its files. On
  // an earlier failure the slot's previous record stays as it was.
  index[slot] = IconRecord{slot, candidate, path_text(*app), path_text(*icon), stamp->mtime_ns, stamp->size, hash};
  return AppIconEntry{hash, base64_encode(bitmap->pack), std::move(bitmap->png)};
}

// `stored` is the index as read at the start of the build: the same text is
// not written again, so a start with nothing new waits on no disk flush.
void save_cache(const fs::path& cache, const std::map<std::string, IconRecord>& index,
                const std::vector<std::string>& visited, const std::optional<std::string>& stored) {
  // A failure to save is logged and goes no further; the icons already built are still returned to
  // the caller.
  auto fail = [](const Error& e) { log_line("保存应用图标缓存失败：" + e.chain()); };
  if (auto made = create_private_dirs(cache); !made) return fail(made.error());
  std::vector<IconRecord> records;
  std::set<std::string> keep;
  // Going by the visited slots drops the records of slots that left the deck and puts the rest in
  // deck order, so the same deck gives the same text to compare with `stored`.
  for (const std::string& slot : visited) {
    auto it = index.find(slot);
    // Absent means no icon was ever made for this slot. An outdated record is still kept, along
    // with its files.
    if (it == index.end()) continue;
    records.push_back(it->second);
    keep.insert(it->second.hash);
  }
  const std::string text = write_icon_index(records);
  // The index is written before any file is removed. If the write fails, the function returns and
  // the files named by the old index remain. With no stored text the comparison is unequal, so a
  // first index is written.
  if (stored != text)
    if (auto w = write_file_atomically(cache / "index.json", text); !w) return fail(w.error());
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  if (ec) return fail(Error(ec.message()));
  // Collected first and removed after the walk, since it is unspecified whether a running
  // directory iterator notices changes to its folder.
  std::vector<fs::path> unused;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    const std::string ext = p.extension().native();
    // Leaves "index.json" and anything else in the folder alone.
    if (ext != ".png" && ext != ".pack") continue;
    if (!keep.contains(p.stem().native())) unused.push_back(p);
  }
  for (const fs::path& p : unused) {
    std::error_code rec;
    fs::remove(p, rec);
  }
}

}  // namespace

fs::path icon_cache_dir(const fs::path& data_dir) { return data_dir / "app-icons"; }

std::string icon_pack_hash(std::string_view pack) {
  const auto n = static_cast<std::uint32_t>(pack.size());
  // The bytes are laid out by shifts, not copied from memory, so the hash is the same on every
  // byte order.
  const char len[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  const std::uint64_t h = fnv1a64(pack, fnv1a64(std::string_view(len, 4)));
  // XORs the upper half into the lower: 0x1234567800000001 becomes 0x12345679. hex16 pads that to
  // 16 digits, and the last 8, "12345679", are kept.
  const auto folded = static_cast<std::uint32_t>((h >> 32) ^ (h & 0xFFFFFFFFu));
  return hex16(folded).substr(8);
}

std::string icon_set_version(const std::map<std::string, AppIconEntry>& icons) {
  if (icons.empty()) return {};
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The map iterates in slot id order, so moving slots between pages leaves the version alone. The
  // separators keep neighbouring fields from running together.
  for (const auto& [slot, e] : icons) {
    h = fnv1a64(slot, h);
    h = fnv1a64(":", h);
    h = fnv1a64(e.hash, h);
    h = fnv1a64(";", h);
  }
  // The mask clears the top 16 bits, which are the first four hex digits; cutting them leaves 12.
  return hex16(h & 0xFFFFFFFFFFFFULL).substr(4);
}

std::string base64_encode(std::string_view b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // The casts to unsigned char below stop bytes from 0x80 up from spreading sign bits over v.
  for (; i + 2 < b.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8 |
                            static_cast<unsigned char>(b[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over, padded with zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i < b.size()) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])) << 16;
    if (i + 1 < b.size()) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string write_icon_index(const std::vector<IconRecord>& records) {
  std::string out;
  json::TextOut sink(out, json::Style::Pretty);
  sink.begin_array();
  for (const IconRecord& r : records) json::emit_record(r, sink);
  sink.end_array();
  out += '\n';
  return out;
}

std::optional<std::vector<IconRecord>> read_icon_index(std::string_view text) {
  json::ParseResult p = json::parse(text, json::DupKeys::Keep);
  if (!p.ok() || !p.value.is_array()) return std::nullopt;
  std::vector<IconRecord> out;
  for (const json::Json& v : p.value) {
    // One bad record discards the whole index, and the build then starts from an empty one.
    if (!v.is_object()) return std::nullopt;
    IconRecord r;
    json::ReadCtx c(0);
    if (!json::read_record(v, r, c)) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

Result<FileStamp> icon_file_stamp(const fs::path& icon) {
  struct stat st {};
  if (::stat(icon.c_str(), &st) != 0) return Error("无法读取 .icns 元数据", Error(os_error_text(errno)));
  // A time before 1970 would wrap to a huge value in the unsigned arithmetic below. Otherwise 2 s
  // and 5 ns become 2000000005.
  if (st.st_mtim.tv_sec < 0) return Error("无法读取 .icns 时间戳");
  return FileStamp{
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
      static_cast<std::uint64_t>(st.st_size)};
}

AppIconSet build_app_icon_set(const fs::path& data_dir, const std::vector<DeckPage>& pages, bool allow_extraction,
                              std::stop_token stop) {
  const fs::path cache = icon_cache_dir(data_dir);
  std::map<std::string, IconRecord> index;
  // The raw text is kept for save_cache to compare with. When a slot id occurs twice in the index,
  // the later record wins.
  const std::optional<std::string> stored = read_whole_file_if_opens(cache / "index.json");
  if (stored)
    if (auto records = read_icon_index(*stored))
      for (IconRecord& r : *records) index[r.slot_id] = std::move(r);

  AppIconSet set;
  std::vector<std::string> visited;
  std::set<std::string> taken;
  for (const DeckPage& page : pages) {
    for (const DeckSlot& slot : page.slots) {
      if (slot.iconSource != DeckIconSource::app || slot.actionType != DeckActionType::open_app) continue;
      // A slot id seen on several pages is handled once, as its first occurrence describes it.
      if (!taken.insert(slot.id).second) continue;
      visited.push_back(slot.id);
      std::vector<std::string> candidates;
      if (std::string t = trimmed(slot.target); !t.empty()) candidates.push_back(std::move(t));
      // The second choice, left out when it equals the target after trimming, so a failing name is
      // not tried twice.
      if (slot.matchApp)
        if (std::string m = trimmed(*slot.matchApp); !m.empty() && (candidates.empty() || m != candidates.front()))
          candidates.push_back(std::move(m));
      std::optional<Error> last_error;
      for (const std::string& candidate : candidates) {
        if (auto hit = cache_hit(cache, index, slot.id, candidate)) {
          set.icons[slot.id] = std::move(*hit);
          last_error.reset();
          break;
        }
        // Goes on instead of leaving the loop, because the next candidate may still be in the
        // cache.
        if (!allow_extraction || stop.stop_requested()) continue;
        auto made = extract(cache, index, slot.id, candidate, stop);
        if (made) {
          set.icons[slot.id] = std::move(*made);
          last_error.reset();
          break;
        }
        last_error = made.error();
      }
      // Only the last candidate's error is logged, and only if no candidate gave an icon. Misses
      // without an extraction attempt stay silent.
      if (last_error && !set.icons.contains(slot.id))
        log_line("提取应用图标失败（" + slot.id + "）：" + last_error->chain());
    }
  }
  set.version = icon_set_version(set.icons);
  save_cache(cache, index, visited, stored);
  return set;
}

bool icon_set_changed(const AppIconSet& stored, const AppIconSet& fresh) {
  // A difference in PNG bytes alone does not count, as the version is built from pack hashes.
  return stored.version != fresh.version || stored.icons.size() != fresh.icons.size();
}

// The PNGs are left out; "data" is the base64 pack. The size matches the 32x32 that
// extract_icns_bitmap asks the tool for.
json::Json icons_app_payload(const AppIconSet& set) {
  json::Json icons = json::Json::object();
  for (const auto& [slot, e] : set.icons) {
    json::Json one = json::Json::object();
    json::append_member(one, "hash", e.hash);
    json::append_member(one, "data", e.data);
    json::append_member(icons, slot, std::move(one));
  }
  json::Json out = json::Json::object();
  json::append_member(out, "version", set.version);
  json::append_member(out, "size", 32);
  json::append_member(out, "levels", 16);
  json::append_member(out, "icons", std::move(icons));
  return out;
}

}  // namespace bv::apps
