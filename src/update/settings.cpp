#include "update/settings.hpp"

#include "fs/atomic_write.hpp"
#include "fs/file_read.hpp"
#include "json/input.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "runtime/text.hpp"

namespace bv::json {

template <>
struct RecordSpec<OtaConfig> {
  static constexpr std::string_view name = "OtaConfig";
  static constexpr auto fields = std::make_tuple(dflt("autoCheck", &OtaConfig::autoCheck, [] { return true; }),
                                                 opt_dflt("ignoredVersion", &OtaConfig::ignoredVersion),
                                                 opt_dflt("lastCheckedAt", &OtaConfig::lastCheckedAt));
};

}  // namespace bv::json

namespace bv {

std::filesystem::path ota_config_path(const std::filesystem::path& data_dir) {
  return data_dir / "ota" / "config.json";
}

OtaConfig load_update_settings(const std::filesystem::path& data_dir) {
  auto text = read_file(ota_config_path(data_dir), FileReadOptions{.failure_ends_text = true});
  if (!text) return {};
  OtaConfig config;
  if (json::read_text<json::RecC<OtaConfig>>(*text, json::DupKeys::Keep, config, 0)) return {};
  return config;
}

Status write_ota_config(const std::filesystem::path& data_dir, const OtaConfig& config) {
  std::string text;
  json::TextOut out(text, json::Style::Pretty);
  json::emit_record(config, out);
  text += '\n';
  return write_file_atomically(ota_config_path(data_dir), text);
}

Result<OtaSettingsChange> read_ota_settings_change(const json::Json& body) {
  if (!body.is_object()) return Error("请求体必须是 JSON 对象");
  OtaSettingsChange change;
  if (auto it = body.find("autoCheck"); it != body.end()) {
    if (!it->is_boolean()) return Error("autoCheck 必须是布尔值");
    change.autoCheck = it->get<bool>();
  }
  if (auto it = body.find("ignoredVersion"); it != body.end()) {
    if (it->is_null()) {
      change.ignoredVersion.emplace(std::nullopt);
    } else if (it->is_string()) {
      std::string_view v = trim_unicode_space(it->get_ref<const std::string&>());
      change.ignoredVersion.emplace(v.empty() ? std::nullopt : std::optional<std::string>(std::string(v)));
    } else {
      return Error("ignoredVersion 必须是字符串或 null");
    }
  }
  return change;
}

void apply_ota_settings_change(OtaConfig& config, const OtaSettingsChange& change) {
  if (change.autoCheck) config.autoCheck = *change.autoCheck;
  if (change.ignoredVersion) config.ignoredVersion = *change.ignoredVersion;
}

}  // namespace bv
