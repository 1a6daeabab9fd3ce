#include "update/status.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "json/record.hpp"

namespace bv::json {

template <>
struct EnumWords<OtaPhase> {
  static constexpr std::array<std::string_view, 9> words = {
      "idle", "checking", "available", "downloading", "verifying", "patching", "ready", "up_to_date", "error"};
};

template <>
struct EnumWords<UpdateMode> {
  static constexpr std::array<std::string_view, 4> words = {"none", "ui_delta", "binary_delta", "full_fallback"};
};

template <>
struct RecordSpec<OtaStatus> {
  static constexpr std::string_view name = "OtaStatus";
  static constexpr auto fields = std::make_tuple(
      req("phase", &OtaStatus::phase), req("currentVersion", &OtaStatus::currentVersion),
      opt("latestVersion", &OtaStatus::latestVersion), opt("notes", &OtaStatus::notes), req("mode", &OtaStatus::mode),
      req("progress", &OtaStatus::progress), req("downloadBytes", &OtaStatus::downloadBytes),
      req("fullBytes", &OtaStatus::fullBytes), req("savedBytes", &OtaStatus::savedBytes),
      req("changedFiles", &OtaStatus::changedFiles), req("totalFiles", &OtaStatus::totalFiles),
      req("restartRequired", &OtaStatus::restartRequired), req("reloadRequired", &OtaStatus::reloadRequired),
      opt("fallbackUrl", &OtaStatus::fallbackUrl), opt("error", &OtaStatus::error),
      req("autoCheck", &OtaStatus::autoCheck), opt("ignoredVersion", &OtaStatus::ignoredVersion),
      opt("lastCheckedAt", &OtaStatus::lastCheckedAt));
};

}  // namespace bv::json

namespace bv {

OtaStatus initial_ota_status(std::string current_version, const OtaConfig& settings) {
  OtaStatus s;
  s.currentVersion = std::move(current_version);
  s.autoCheck = settings.autoCheck;
  s.ignoredVersion = settings.ignoredVersion;
  s.lastCheckedAt = settings.lastCheckedAt;
  return s;
}

json::Json serialize_ota_status(const OtaStatus& status) {
  json::WriteCtx w;
  return json::write_record(status, w);
}

void set_status_progress(OtaStatus& status, OtaPhase phase, double progress) {
  status.phase = phase;
  status.progress = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
}

bool is_apply_phase(OtaPhase phase) {
  return phase == OtaPhase::downloading || phase == OtaPhase::verifying || phase == OtaPhase::patching;
}

}  // namespace bv
