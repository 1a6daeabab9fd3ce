/*
 * Runs one update check from permit to stored plan, and decides whether an automatic check is due.
 * A check marks the status as checking, fetches without holding the status lock, records the time,
 * then publishes either an error or the plan's figures. Status, settings and plan each have their
 * own mutex, and these are taken one after another rather than nested.
 */
#include "update/check.hpp"

#include <cstdint>

#include "runtime/text.hpp"
#include "update/paths.hpp"

namespace bv {

OtaStatus read_ota_status(OtaState& state) {
  std::lock_guard lock(state.status_mu);
  return state.status;
}

void set_ota_progress(OtaState& state, OtaPhase phase, double progress) {
  std::lock_guard lock(state.status_mu);
  set_status_progress(state.status, phase, progress);
}

// The client is a plain pointer and the callbacks refer to `state`, so `state` must outlive the
// fetch. The callbacks read version, program path and panel root when called, not now.
ManifestFetch manifest_fetch_for(OtaState& state, std::string url) {
  ManifestFetch f;
  f.url = std::move(url);
  f.client = state.http.get();
  f.network_updates_enabled = state.network_updates_enabled;
  f.current_version = [&state] { return state.current_version.read(); };
  f.program_path = [&state] { return current_exe_path(state.program_path_override.read()); };
  f.panel_root = [&state] { return state.panel_root->read(); };
  return f;
}

Result<OtaStatus, OtaRefusal> ota_check_once(OtaState& state, const Clock& clock) {
  // Held until the function returns, so no apply can start between the fetch and the storing of
  // the plan.
  auto permit = state.ota_busy.try_acquire();
  if (!permit) return OtaRefusal{"正在检查或应用更新，请稍后再试"};
  {
    std::lock_guard lock(state.status_mu);
    if (is_apply_phase(state.status.phase)) return OtaRefusal{"正在下载或安装更新，请稍后再试"};
  }
  std::string url = state.manifest_url.read();
  {
    std::lock_guard lock(state.status_mu);
    state.status.phase = OtaPhase::checking;
    state.status.error.reset();
    state.status.progress = 0;
  }

  // Whatever happens in the fetch, the check ends in a settled phase.
  auto plan = [&]() -> Result<UpdatePlan> {
    try {
      return fetch_ota_manifest(manifest_fetch_for(state, std::move(url)));
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  }();
  const std::int64_t now = clock.now_ms();
  {
    // Recorded for failed fetches too, so the automatic check keeps its minimum gap after an
    // error.
    std::lock_guard lock(state.settings_mu);
    state.settings.lastCheckedAt = now;
    (void)write_ota_config(state.data_dir, state.settings);
  }

  OtaStatus copy;
  if (!plan) {
    std::lock_guard lock(state.status_mu);
    state.status.phase = OtaPhase::error;
    state.status.error = plan.error().message;
    state.status.lastCheckedAt = now;
    copy = state.status;
  } else {
    const UpdatePlan& p = *plan;
    // Read before the status lock is taken, which keeps the two locks apart.
    std::string version = state.current_version.read();
    {
      std::lock_guard lock(state.status_mu);
      OtaStatus& s = state.status;
      s.currentVersion = std::move(version);
      s.latestVersion = p.manifest.version;
      // Notes of nothing but white space count as absent.
      if (trim_unicode_space(p.manifest.notes).empty()) s.notes.reset();
      else s.notes = p.manifest.notes;
      s.mode = p.mode;
      s.progress = p.mode == UpdateMode::none ? 1.0 : 0.0;
      s.downloadBytes = p.download_bytes;
      s.fullBytes = p.full_bytes;
      s.savedBytes = p.saved_bytes;
      s.changedFiles = p.changed_count;
      s.totalFiles = p.total_count;
      s.restartRequired = p.restart_required;
      s.reloadRequired = p.reload_required;
      s.fallbackUrl = p.fallback_url;
      s.error.reset();
      s.lastCheckedAt = now;
      s.phase = p.mode == UpdateMode::none ? OtaPhase::up_to_date : OtaPhase::available;
      copy = s;
    }
    // `p` refers into the plan, so the move must come after its last use.
    std::lock_guard lock(state.plan_mu);
    state.plan = std::move(*plan);
  }
  return copy;
}

// The settings are copied under the lock and judged after it is released. With no earlier check on
// record, the gap test is skipped.
bool auto_check_due(OtaState& state, std::int64_t now_ms) {
  bool auto_check;
  std::optional<std::int64_t> last;
  {
    std::lock_guard lock(state.settings_mu);
    auto_check = state.settings.autoCheck;
    last = state.settings.lastCheckedAt;
  }
  if (!auto_check) return false;
  if (last) {
    // Saturating: a time after now gives 0, which counts as recent.
    std::int64_t gap = 0;
    // A check 50000 ms ago is under the 60000 ms gap and is not due. If the subtraction overflows,
    // the order of the two times picks the largest gap or 0.
    if (__builtin_sub_overflow(now_ms, *last, &gap)) gap = now_ms > *last ? INT64_MAX : 0;
    if (gap < 0) gap = 0;
    if (gap < kAutoCheckMinGapMs) return false;
  }
  if (!state.network_updates_enabled && !is_loopback_url(state.manifest_url.read())) return false;
  return true;
}

}  // namespace bv
