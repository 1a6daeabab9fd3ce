#include "update/overlay.hpp"

#include <cerrno>
#include <system_error>

#include "fs/atomic_write.hpp"
#include "fs/file_read.hpp"
#include "json/input.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "update/digest.hpp"
#include "update/paths.hpp"
#include "update/record_specs.hpp"
#include "update/version.hpp"

namespace bv::json {

template <>
struct RecordSpec<ActiveUiOverlay> {
  static constexpr std::string_view name = "ActiveUiOverlay";
  static constexpr auto fields =
      std::make_tuple(req("uiVersion", &ActiveUiOverlay::uiVersion), req("files", &ActiveUiOverlay::files));
};

}  // namespace bv::json

namespace bv {

namespace {

namespace fs = std::filesystem;

// A failed read once the file is open ends its text, as it did when these
// were stream reads.

Error io_error(const std::error_code& ec) { return Error(ec.message()); }

void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

Status fill_staging(const fs::path& staging, const fs::path& current_root, const std::vector<UiFileEntry>& unchanged,
                    const std::vector<UiDownload>& downloads) {
  for (const auto& f : unchanged) {
    auto rel = validate_ui_relative_path(f.path);
    if (!rel) return rel.error();
    auto bytes = read_file_as_stream(current_root / *rel);
    if (!bytes) return Error("复制未变更 UI 文件失败 " + f.path, bytes.error());
    if (bytes->size() != f.size || !digests_match(sha256_hex(*bytes), f.sha256))
      return Error("本地 UI 文件「" + f.path + "」校验不匹配");
    if (auto s = write_file_atomically(staging / *rel, *bytes); !s) return s;
  }
  for (const auto& d : downloads) {
    auto rel = validate_ui_relative_path(d.path);
    if (!rel) return rel.error();
    if (auto s = write_file_atomically(staging / *rel, d.bytes); !s) return s;
  }
  return ok_status();
}

// Whether the description itself can be trusted, before any set is judged
// by it: a list of files, each with a path inside the set and a digest.
Status check_description(const ActiveUiOverlay& overlay) {
  if (overlay.files.empty()) return Error("active.json 文件列表为空");
  for (const auto& f : overlay.files) {
    if (auto rel = validate_ui_relative_path(f.path); !rel) return rel.error();
    if (!is_hex_digest(f.sha256)) return Error("无效 SHA-256");
  }
  return ok_status();
}

// Checks the set in `dir` against a description check_description has
// passed.
Status verify_set(const fs::path& dir, const ActiveUiOverlay& overlay) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Error("UI 覆盖目录不存在");
  for (const auto& f : overlay.files) {
    auto rel = validate_ui_relative_path(f.path);
    if (!rel) return rel.error();
    auto bytes = read_file_as_stream(dir / *rel);
    if (!bytes) return Error("缺少覆盖文件 " + f.path, bytes.error());
    if (bytes->size() != f.size) return Error("覆盖文件大小不匹配 " + f.path);
    if (!digests_match(sha256_hex(*bytes), f.sha256)) return Error("覆盖文件校验和不匹配 " + f.path);
  }
  return ok_status();
}

Status verify_overlay(const fs::path& root, const ActiveUiOverlay& overlay) {
  return verify_set(root / overlay.uiVersion, overlay);
}

bool is_install_leftover(const std::string& name) {
  return name.starts_with(".staging-") || name.starts_with(".backup-");
}

// What an installation cut short by a kill leaves under the root: staging
// sets, and backups of a replaced set. Where the set active.json names is
// missing or no longer matches it while a backup does, the kill fell between
// the renames of an install (a reinstall of the same version, say): the
// backup is the only good copy and goes back. Called at start, under the
// instance guard, before any install can run, and only with a description
// that could be read and trusted, so that no copy is ever removed on a guess.
void tidy_install_leftovers(const fs::path& root, const std::optional<ActiveUiOverlay>& live) {
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_install_leftover(name) && !(live && name == live->uiVersion)) leftovers.push_back(it->path());
  }
  if (live && !leftovers.empty()) {
    const fs::path target = root / live->uiVersion;
    const bool missing = fs::symlink_status(target, ec).type() == fs::file_type::not_found;
    if (missing || !verify_set(target, *live)) {
      std::optional<fs::path> good;
      for (const fs::path& p : leftovers)
        if (p.filename().string().starts_with(".backup-") && verify_set(p, *live)) {
          good = p;
          break;
        }
      // The set in the way is moved aside first, so a kill between the two
      // renames leaves the backup for the next start to find again.
      if (good && !missing) {
        fs::path aside = root / (".staging-" + random_uuid_v4());
        fs::rename(target, aside, ec);
        if (ec) good.reset();
        else leftovers.push_back(std::move(aside));
      }
      if (good) fs::rename(*good, target, ec);
    }
  }
  for (const fs::path& p : leftovers)
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) remove_all_quietly(p);
}

}  // namespace

fs::path overlay_root(const fs::path& data_dir) { return data_dir / "ota" / "ui"; }

fs::path overlay_backup_path(const fs::path& root) { return root / (".backup-" + random_uuid_v4()); }

std::string serialize_active_ui_overlay(const ActiveUiOverlay& overlay) {
  std::string text;
  json::TextOut out(text, json::Style::Pretty);
  json::emit_record(overlay, out);
  return text;
}

Result<ActiveUiOverlay> parse_active_ui_overlay(std::string_view text) {
  ActiveUiOverlay o;
  if (auto err = json::read_text<json::RecC<ActiveUiOverlay>>(text, json::DupKeys::Keep, o, 0))
    return Error(err->message);
  return o;
}

Result<fs::path> install_ui_overlay(const fs::path& data_dir, const fs::path& current_root,
                                    const std::string& ui_version, const std::vector<UiFileEntry>& all_files,
                                    const std::vector<UiFileEntry>& unchanged,
                                    const std::vector<UiDownload>& downloads) {
  if (auto bad = validate_path_segment(ui_version, "uiVersion")) return Error(*bad);
  const fs::path root = overlay_root(data_dir);
  if (auto s = create_private_dirs(root); !s) return s.error();
  const fs::path staging = root / (".staging-" + random_uuid_v4());
  std::error_code ec;
  if (!fs::create_directory(staging, ec) || ec) return io_error(ec ? ec : std::make_error_code(std::errc::file_exists));

  if (auto s = fill_staging(staging, current_root, unchanged, downloads); !s) {
    remove_all_quietly(staging);
    return s.error();
  }

  const fs::path target = root / ui_version;
  std::optional<fs::path> backup;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) {
    backup = overlay_backup_path(root);
    fs::rename(target, *backup, ec);
    if (ec) {
      remove_all_quietly(staging);
      return Error("无法备份旧版 UI 覆盖目录", io_error(ec));
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    Error cause = io_error(ec);
    std::error_code ignored;
    if (backup) fs::rename(*backup, target, ignored);
    remove_all_quietly(staging);
    return Error("无法提交新版 UI 覆盖目录", cause);
  }

  ActiveUiOverlay active{ui_version, all_files};
  if (auto s = write_file_atomically(root / "active.json", serialize_active_ui_overlay(active) + "\n"); !s) {
    if (backup) {
      remove_all_quietly(target);
      std::error_code ignored;
      fs::rename(*backup, target, ignored);
    }
    return Error("写入 active.json 失败", s.error());
  }
  if (backup) remove_all_quietly(*backup);
  return target;
}

std::optional<fs::path> check_active_overlay(const fs::path& data_dir, std::string_view current_version,
                                             std::ostream& log) {
  const fs::path root = overlay_root(data_dir);
  auto fail = [&](const Error& e) -> std::optional<fs::path> {
    log << "OTA UI 覆盖校验未通过，回退至内置 UI：" << e.chain() << '\n';
    return std::nullopt;
  };
  auto text = read_file(root / "active.json", FileReadOptions{.failure_ends_text = true});
  if (!text) {
    // No description: no set is live, so whatever an install left goes.
    if (text.error().err == ENOENT) {
      tidy_install_leftovers(root, std::nullopt);
      return std::nullopt;
    }
    return fail(Error(text.error().text));
  }
  // A description that cannot be read or trusted leaves every install
  // leftover in place: one of them may be the only good copy. A stale one
  // still has its own set cleaned up, whatever its list says.
  auto overlay = parse_active_ui_overlay(*text);
  if (!overlay) return fail(Error("active.json 解析失败", overlay.error()));
  if (auto bad = validate_path_segment(overlay->uiVersion, "uiVersion")) return fail(Error(*bad));
  const Status trusted = check_description(*overlay);
  if (trusted) tidy_install_leftovers(root, *overlay);

  auto ui = parse_release_version(overlay->uiVersion);
  auto cur = parse_release_version(current_version);
  if (ui && cur && release_orders_before(*ui, *cur)) {
    log << "检测到过期的 OTA UI 覆盖（" << overlay->uiVersion << " < 当前版本 " << current_version
        << "），已清理并回退至内置 UI\n";
    std::error_code ec;
    fs::remove(root / "active.json", ec);
    remove_all_quietly(root / overlay->uiVersion);
    return std::nullopt;
  }
  if (!trusted) return fail(trusted.error());
  if (auto s = verify_overlay(root, *overlay); !s) return fail(s.error());
  return root / overlay->uiVersion;
}

fs::path select_panel_root(const fs::path& data_dir, const fs::path& panel_dir, std::string_view current_version,
                           std::ostream& log) {
  if (auto dir = check_active_overlay(data_dir, current_version, log)) return *dir;
  return panel_dir;
}

}  // namespace bv
