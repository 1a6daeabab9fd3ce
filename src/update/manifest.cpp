#include "update/manifest.hpp"

#include <unordered_set>

#include "json/input.hpp"
#include "net/url_check.hpp"
#include "runtime/text.hpp"
#include "update/digest.hpp"
#include "update/paths.hpp"
#include "update/record_specs.hpp"

namespace bv {

Result<OtaManifest> parse_ota_manifest(std::string_view body) {
  const std::string context = "OTA 清单 JSON 解析失败";
  if (body.size() > kManifestLimit)
    return Error(context, Error("响应超过限制（" + std::to_string(kManifestLimit / 1'048'576) + " MB）"));
  OtaManifest m;
  auto err = json::read_text<json::RecC<OtaManifest>>(body, json::DupKeys::Keep, m, 0);
  if (err) return Error(context, Error(err->message));
  return m;
}

std::optional<std::string> validate_ota_manifest(const OtaManifest& m) {
  if (m.schema != 1) return "不支持的 OTA 清单版本 " + std::to_string(m.schema);
  if (auto e = validate_path_segment(m.version, "version")) return e;
  if (auto e = validate_path_segment(m.uiVersion, "uiVersion")) return e;
  if (!m.uiFiles.empty() && !url_is_allowed(m.uiBaseUrl)) return std::string("uiBaseUrl 地址无效");

  std::unordered_set<std::string_view> seen;
  for (const auto& f : m.uiFiles) {
    if (auto p = validate_ui_relative_path(f.path); !p) return p.error().message;
    if (!seen.insert(f.path).second) return "uiFiles 存在重复路径 " + f.path;
    if (!is_hex_digest(f.sha256)) return "uiFiles「" + f.path + "」的 sha256 无效";
    if (f.asset) {
      const std::string& a = *f.asset;
      if (a.empty() || a.find('\0') != std::string::npos) return std::string("asset 路径无效");
      if (!a.starts_with("http://") && !a.starts_with("https://")) {
        std::string_view rel = a;
        while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
        if (auto p = validate_ui_relative_path(rel); !p) return p.error().message;
      }
    }
  }

  for (const auto& [key, p] : m.platforms) {
    if (!p.binarySha256.empty() && !is_hex_digest(p.binarySha256)) return "平台 " + key + " 的 binarySha256 无效";
    for (const auto& patch : p.patches) {
      if (!patch.fromSha256.empty() && !is_hex_digest(patch.fromSha256))
        return "平台 " + key + " 的 patch fromSha256 无效";
      if (!is_hex_digest(patch.patchSha256)) return "平台 " + key + " 的 patchSha256 无效";
      if (trim_unicode_space(patch.patchUrl).empty()) return "平台 " + key + " 的 patchUrl 不能为空";
    }
  }
  return std::nullopt;
}

}  // namespace bv
