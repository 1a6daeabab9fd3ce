#include "update/plan.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "fs/file_read.hpp"
#include "net/url_check.hpp"
#include "runtime/text.hpp"
#include "update/digest.hpp"
#include "update/paths.hpp"
#include "update/version.hpp"

namespace bv {

namespace {

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t sub_floor0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string over_limit_text(std::uint64_t limit) {
  return "响应超过限制（" + std::to_string(limit / 1'048'576) + " MB）";
}

// The client reports a crossed body limit as a body error of its own with no
// cause; a failed read of the body carries the transfer error as its cause.
bool is_over_limit(const FetchError& e) {
  return e.kind == FetchErrorKind::Body && !e.cause && e.message.starts_with("response body over the limit");
}

Status scan_dir(const std::filesystem::path& dir, const std::string& prefix, PanelInventory& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return Error("无法读取目录 " + dir.string(), Error(ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const auto& p : entries) {
    std::string name = p.filename().string();
    if (name == ".DS_Store" || name.starts_with("._")) continue;
    auto st = fs::symlink_status(p, ec);
    if (ec) return Error("无法读取文件信息 " + p.string(), Error(ec.message()));
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (st.type() == fs::file_type::directory) {
      if (auto s = scan_dir(p, rel, out); !s) return s;
    } else if (st.type() == fs::file_type::regular) {
      auto bytes = read_file_as_stream(p);
      if (!bytes) return Error("无法读取文件 " + p.string(), bytes.error());
      out[rel] = {bytes->size(), sha256_hex(*bytes)};
    }
  }
  return ok_status();
}

}  // namespace

Result<std::string> ota_http_get(const HttpClient& client, const std::string& url, std::uint64_t limit) {
  if (!url_is_allowed(url)) return Error("不允许的请求地址：" + url);
  HttpRequest req;
  req.url = url;
  req.body_limit = static_cast<std::size_t>(limit);
  auto res = client.send(req);
  if (!res) {
    const FetchError& e = res.error();
    if (is_over_limit(e)) return Error(over_limit_text(limit));
    if (e.kind == FetchErrorKind::Body) return Error("读取响应体失败", e.to_error());
    return Error("请求 " + url + " 失败", e.to_error());
  }
  if (res->status < 200 || res->status > 299) return Error("HTTP " + std::to_string(res->status));
  return std::move(res->body);
}

bool is_loopback_url(std::string_view url) {
  if (url.starts_with("http://")) url.remove_prefix(7);
  else if (url.starts_with("https://")) url.remove_prefix(8);
  else return false;
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  std::string_view host;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host == "[::1]" || host == "127.0.0.1") return true;
  return equal_ignoring_ascii_case(host, "localhost");
}

Result<PanelInventory> scan_panel_files(const std::filesystem::path& root) {
  PanelInventory out;
  if (auto s = scan_dir(root, "", out); !s) return s.error();
  return out;
}

std::optional<PatchEntry> select_patch(const std::optional<PlatformEntry>& platform, std::string_view program_digest,
                                       std::string_view current_version) {
  if (!platform) return std::nullopt;
  for (const auto& p : platform->patches)
    if (!p.fromSha256.empty() && digests_match(p.fromSha256, program_digest)) return p;
  for (const auto& p : platform->patches)
    if (p.fromSha256.empty() && p.fromVersion == current_version) return p;
  return std::nullopt;
}

UpdatePlan plan_update(OtaManifest manifest, const InstalledInventory& installed) {
  UpdatePlan plan;
  std::uint64_t changed_bytes = 0, panel_total = 0;
  for (const auto& f : manifest.uiFiles) {
    auto it = installed.panel.find(f.path);
    bool same = it != installed.panel.end() && it->second.first == f.size && it->second.second == lower_ascii(f.sha256);
    if (same) {
      plan.unchanged_files.push_back(f);
    } else {
      plan.changed_files.push_back(f);
      changed_bytes = add_sat(changed_bytes, f.size);
    }
    panel_total = add_sat(panel_total, f.size);
  }
  const std::uint64_t ui_count = manifest.uiFiles.size();
  const bool panel_up_to_date =
      manifest.uiFiles.empty() || (plan.changed_files.empty() && ui_count == installed.panel.size());

  auto pit = manifest.platforms.find(std::string(update_platform_key()));
  if (pit != manifest.platforms.end()) plan.platform = pit->second;
  const auto& platform = plan.platform;
  const bool program_matches =
      platform && !platform->binarySha256.empty() && digests_match(platform->binarySha256, installed.program_digest);
  const bool no_program_part =
      (!platform && manifest.platforms.empty()) ||
      (platform && platform->binarySha256.empty() && platform->patches.empty() && !platform->fallbackUrl);
  const bool program_done = program_matches || no_program_part;
  const bool newer = is_newer_release(manifest.version, installed.current_version);

  // A fallback link is shown to the user, so only an address the URL check
  // accepts is passed on.
  auto fallback = [&]() -> std::optional<std::string> {
    if (platform && platform->fallbackUrl && url_is_allowed(*platform->fallbackUrl)) return platform->fallbackUrl;
    return std::nullopt;
  };
  auto f2 = [&]() {
    if (!platform) return panel_total;
    return platform->fullPackageSize != 0 ? platform->fullPackageSize : add_sat(panel_total, platform->binarySize);
  };

  const std::uint64_t changed_n = plan.changed_files.size();
  if (!newer || (program_done && panel_up_to_date)) {
    plan.mode = UpdateMode::none;
    plan.total_count = plan.unchanged_files.size();
  } else if (program_done) {
    plan.mode = UpdateMode::ui_delta;
    plan.download_bytes = changed_bytes;
    plan.full_bytes = platform && platform->fullPackageSize != 0 ? platform->fullPackageSize : panel_total;
    plan.saved_bytes = sub_floor0(plan.full_bytes, plan.download_bytes);
    plan.changed_count = changed_n;
    plan.total_count = ui_count;
    plan.reload_required = true;
  } else if (auto patch = select_patch(platform, installed.program_digest, installed.current_version)) {
    plan.mode = UpdateMode::binary_delta;
    plan.download_bytes = add_sat(patch->patchSize, changed_bytes);
    plan.full_bytes = f2();
    plan.saved_bytes = sub_floor0(plan.full_bytes, plan.download_bytes);
    plan.changed_count = changed_n + 1;
    plan.total_count = ui_count + 1;
    plan.restart_required = true;
    plan.reload_required = changed_n > 0;
    plan.fallback_url = fallback();
    plan.selected_patch = std::move(patch);
  } else {
    plan.mode = UpdateMode::full_fallback;
    plan.download_bytes = f2();
    plan.full_bytes = plan.download_bytes;
    plan.changed_count = changed_n + 1;
    plan.total_count = ui_count + 1;
    plan.restart_required = true;
    plan.fallback_url = fallback();
  }
  plan.program_path = installed.program_path;
  plan.manifest = std::move(manifest);
  return plan;
}

Result<InstalledInventory> take_inventory(std::string current_version, std::filesystem::path program_path,
                                          const std::filesystem::path& panel_root) {
  InstalledInventory inv;
  auto program = read_file_as_stream(program_path);
  if (!program) return Error("无法读取当前程序 " + program_path.string(), program.error());
  inv.program_digest = sha256_hex(*program);
  std::error_code ec;
  if (std::filesystem::is_directory(panel_root, ec)) {
    auto panel = scan_panel_files(panel_root);
    if (!panel) return panel.error();
    inv.panel = std::move(*panel);
  }
  inv.current_version = std::move(current_version);
  inv.program_path = std::move(program_path);
  return inv;
}

Result<UpdatePlan> fetch_ota_manifest(const ManifestFetch& fetch) {
  if (!url_is_allowed(fetch.url)) return Error("OTA 清单地址不被允许：" + fetch.url);
  if (!fetch.network_updates_enabled && !is_loopback_url(fetch.url)) return Error("离线模式：未启用联网更新检查");
  auto body = ota_http_get(*fetch.client, fetch.url, kManifestLimit);
  if (!body) {
    if (body.error().chain() == "HTTP 404") return Error("线上暂未发布更新清单（HTTP 404）");
    return body.error();
  }
  auto manifest = parse_ota_manifest(*body);
  if (!manifest) return manifest.error();
  if (auto bad = validate_ota_manifest(*manifest)) return Error(*bad);

  std::string version = fetch.current_version();
  auto program_path = fetch.program_path();
  if (!program_path) return program_path.error();
  auto inventory = take_inventory(std::move(version), std::move(*program_path), fetch.panel_root());
  if (!inventory) return inventory.error();
  return plan_update(std::move(*manifest), *inventory);
}

}  // namespace bv
