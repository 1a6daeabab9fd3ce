// The update status: the one record through which the panel follows checks,
// downloads and installations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "update/settings.hpp"

namespace bv {

enum class OtaPhase : std::uint8_t {
  idle,
  checking,
  available,
  downloading,
  verifying,
  patching,
  ready,
  up_to_date,
  error
};
enum class UpdateMode : std::uint8_t { none, ui_delta, binary_delta, full_fallback };

struct OtaStatus {
  OtaPhase phase = OtaPhase::idle;
  std::string currentVersion;
  std::optional<std::string> latestVersion;
  std::optional<std::string> notes;
  UpdateMode mode = UpdateMode::none;
  double progress = 0;
  std::uint64_t downloadBytes = 0;
  std::uint64_t fullBytes = 0;
  std::uint64_t savedBytes = 0;
  std::uint64_t changedFiles = 0;
  std::uint64_t totalFiles = 0;
  bool restartRequired = false;
  bool reloadRequired = false;
  std::optional<std::string> fallbackUrl;
  std::optional<std::string> error;
  bool autoCheck = true;
  std::optional<std::string> ignoredVersion;
  std::optional<std::int64_t> lastCheckedAt;
  bool operator==(const OtaStatus&) const = default;
};

// The status at start: idle, nothing found yet, the settings copied in.
OtaStatus initial_ota_status(std::string current_version, const OtaConfig& settings);

// One JSON object, keys in the record's order.
json::Json serialize_ota_status(const OtaStatus& status);

// Sets the phase and the progress clamped to 0..1.
void set_status_progress(OtaStatus& status, OtaPhase phase, double progress);

// A phase in which an apply is at work and no check may start.
bool is_apply_phase(OtaPhase phase);

}  // namespace bv
