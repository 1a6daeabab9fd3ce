/*
 * Carries out a stored update plan in two halves: a quick start that claims the busy permit and
 * copies the plan, and a blocking task that does the work. The task downloads everything into
 * memory, verifies it, stages the rebuilt program and last switches the panel to its new overlay.
 * Progress and outcome go through the shared status under its mutex, which is not held during
 * downloads. The permit travels from the start to the task, so one update job runs at a time.
 */
#include "update/apply.hpp"

#include <algorithm>
#include <limits>

#include "net/url_check.hpp"
#include "update/bspatch.hpp"
#include "update/check.hpp"
#include "update/digest.hpp"
#include "update/overlay.hpp"

namespace bv {

namespace {

// Compares against the room left before adding, since the unsigned sum would wrap to a small
// number and send the progress backwards.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Returns at the first failure. The panel root is replaced as the very last step, so a failed
// download, digest or patch leaves the current panel in use.
Status run_apply(const UpdatePlan& plan, OtaState& state) {
  const OtaManifest& m = plan.manifest;
  // The 1.0 stands in for a plan of zero bytes and keeps the progress division from dividing by
  // zero.
  const double total = plan.download_bytes == 0 ? 1.0 : static_cast<double>(plan.download_bytes);
  std::uint64_t downloaded = 0;
  // With network updates off, loopback addresses still pass. It is asked about the resolved
  // address, since the manifest may give relative ones.
  auto offline_refused = [&](const std::string& url) {
    return !state.network_updates_enabled && !is_loopback_url(url);
  };

  std::vector<UiDownload> downloads;
  for (const auto& f : plan.changed_files) {
    auto url = check_download_url_allowed(m.uiBaseUrl, f.asset ? *f.asset : f.path);
    if (!url) return url.error();
    if (offline_refused(*url)) return Error("离线模式：无法下载更新资源");
    auto body = ota_http_get(*state.http, *url, kUiFileLimit);
    if (!body) return Error("下载 UI 文件「" + f.path + "」失败", body.error());
    downloaded = add_sat(downloaded, body->size());
    // The cap leaves the rest of the bar to later stages. With 1000 planned bytes, 500 received
    // show 0.5 and 900 show 0.82, not 0.9.
    set_ota_progress(state, OtaPhase::downloading, std::min(static_cast<double>(downloaded) / total, 0.82));
    // The body is moved here, so its size has to be counted before this line.
    downloads.push_back(UiDownload{f.path, f.sha256, f.asset, f.size, std::move(*body)});
  }

  std::optional<std::string> delta;
  if (plan.mode == UpdateMode::binary_delta) {
    if (!plan.selected_patch) return Error("缺少二进制差分补丁信息");
    auto url = check_download_url_allowed(m.uiBaseUrl, plan.selected_patch->patchUrl);
    if (!url) return url.error();
    if (offline_refused(*url)) return Error("离线模式：无法下载增量补丁");
    auto body = ota_http_get(*state.http, *url, kPatchLimit);
    if (!body) return Error("下载二进制补丁失败", body.error());
    downloaded = add_sat(downloaded, body->size());
    set_ota_progress(state, OtaPhase::downloading, std::min(static_cast<double>(downloaded) / total, 0.85));
    delta = std::move(*body);
  }

  set_ota_progress(state, OtaPhase::verifying, 0.88);
  // Size goes first because it is cheap and gives a clearer message than a digest mismatch.
  for (const auto& d : downloads) {
    if (d.bytes.size() != d.size)
      return Error("UI 文件「" + d.path + "」大小校验失败：期望 " + std::to_string(d.size) + " 字节，实际 " +
                   std::to_string(d.bytes.size()) + " 字节");
    std::string actual = sha256_hex(d.bytes);
    if (!digests_match(actual, d.sha256))
      return Error("UI 文件「" + d.path + "」SHA-256 校验失败：期望 " + d.sha256 + "，实际 " + actual);
  }

  if (delta) {
    const PatchEntry& patch = *plan.selected_patch;
    // A patchSize of 0 means the manifest gave none; the digest check below still applies.
    if (patch.patchSize != 0 && patch.patchSize != delta->size())
      return Error("补丁大小校验失败：期望 " + std::to_string(patch.patchSize) + " 字节，实际 " +
                   std::to_string(delta->size()) + " 字节");
    std::string actual = sha256_hex(*delta);
    if (!digests_match(actual, patch.patchSha256))
      return Error("补丁 SHA-256 校验失败：期望 " + patch.patchSha256 + "，实际 " + actual);
    set_ota_progress(state, OtaPhase::patching, 0.92);
    if (!plan.platform) return Error("缺少当前平台的二进制校验信息");
    if (plan.platform->binarySha256.empty()) return Error("平台清单缺少目标二进制 SHA-256");
    // The digest passed here is that of the finished program, not of the patch, so the rebuilt
    // result is checked in its own right.
    if (auto s = bspatch_program(plan.program_path, *delta, plan.platform->binarySha256, plan.platform->binarySize,
                                 state.data_dir, m.version);
        !s)
      return s;
  }

  if (!m.uiFiles.empty()) {
    auto dir = install_ui_overlay(state.data_dir, state.panel_root->read(), m.uiVersion, m.uiFiles,
                                  plan.unchanged_files, downloads);
    if (!dir) return dir.error();
    state.panel_root->replace(*dir);
  }
  return ok_status();
}

}  // namespace

// A base ending in "/ui//" and an address "/js/app.js" join as "/ui/js/app.js". The check runs on
// the joined text, so a relative address has to pass the same rule as an absolute one.
Result<std::string> check_download_url_allowed(std::string_view base, std::string_view address) {
  std::string url;
  if (address.starts_with("https://") || address.starts_with("http://")) {
    url = std::string(address);
  } else {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!address.empty() && address.front() == '/') address.remove_prefix(1);
    url = std::string(base) + "/" + std::string(address);
  }
  if (!url_is_allowed(url)) return Error("不允许的下载地址：" + url);
  return url;
}

// The permit is taken before the plan is read, so no check can swap the plan between the two. A
// refusal leaves the status as it was.
Result<ApplyStart, ApplyRefusal> start_ota_apply(OtaState& state) {
  auto permit = state.ota_busy.try_acquire();
  if (!permit) return ApplyRefusal{409, "已有更新任务正在进行"};
  std::optional<UpdatePlan> plan;
  {
    std::lock_guard lock(state.plan_mu);
    plan = state.plan;
  }
  if (!plan) return ApplyRefusal{400, "请先检查更新"};
  ApplyStart start;
  switch (plan->mode) {
    // Nothing to install: the answer carries neither plan nor permit, which tells the caller to
    // start no task.
    case UpdateMode::none: {
      std::lock_guard lock(state.status_mu);
      state.status.phase = OtaPhase::up_to_date;
      start.status = state.status;
      return start;
    }
    case UpdateMode::full_fallback: return ApplyRefusal{400, "当前版本无可用的增量补丁，请通过完整安装包更新"};
    case UpdateMode::ui_delta:
    case UpdateMode::binary_delta: break;
  }
  {
    std::lock_guard lock(state.status_mu);
    state.status.phase = OtaPhase::downloading;
    state.status.progress = 0;
    state.status.error.reset();
    start.status = state.status;
  }
  start.plan = std::move(plan);
  start.permit = std::move(permit);
  return start;
}

// Exceptions become an ordinary error here, so the status always leaves the downloading phases.
void ota_apply_task(UpdatePlan plan, OtaState& state, OtaBusy::Permit permit) {
  Status outcome = [&]() -> Status {
    try {
      return run_apply(plan, state);
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  }();
  {
    std::lock_guard lock(state.status_mu);
    if (outcome) {
      state.status.phase = OtaPhase::ready;
      state.status.progress = 1.0;
      state.status.error.reset();
    } else {
      state.status.phase = OtaPhase::error;
      state.status.error = outcome.error().chain();
    }
  }
  // Released only after the final phase is written: a check that got the permit earlier could
  // still see an apply phase and refuse.
  permit.release();
}

}  // namespace bv
