// The shared update state: one per process, shared by the server, the
// background check and the update tasks. Each member has its own lock; the
// settings lock is taken before the status lock, never the other way round.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "net/http_client.hpp"
#include "update/plan.hpp"
#include "update/settings.hpp"
#include "update/status.hpp"

namespace bv {

// A value under a read-write lock: readers copy it out.
template <class T>
class RwValue {
 public:
  explicit RwValue(T v = {}) : v_(std::move(v)) {}
  T read() const {
    std::shared_lock lock(mu_);
    return v_;
  }
  void replace(T v) {
    std::unique_lock lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::shared_mutex mu_;
  T v_;
};

// The one-permit guard of check and apply: taken without waiting, never
// queued.
class OtaBusy {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(OtaBusy* b) : busy_(b) {}
    Permit(Permit&& o) noexcept : busy_(std::exchange(o.busy_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        busy_ = std::exchange(o.busy_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return busy_ != nullptr; }
    void release() {
      if (busy_) busy_->held_.store(false);
      busy_ = nullptr;
    }

   private:
    OtaBusy* busy_ = nullptr;
  };

  // An empty permit when it is held already.
  Permit try_acquire() {
    bool expected = false;
    if (!held_.compare_exchange_strong(expected, true)) return Permit();
    return Permit(this);
  }
  bool held() const { return held_.load(); }

 private:
  std::atomic<bool> held_{false};
};

struct OtaState {
  OtaState(std::filesystem::path data, std::shared_ptr<const HttpClient> client, bool network_updates,
           std::string version, OtaConfig config)
      : data_dir(std::move(data)),
        http(std::move(client)),
        network_updates_enabled(network_updates),
        current_version(version),
        settings(config),
        status(initial_ota_status(std::move(version), config)) {}
  OtaState(const OtaState&) = delete;
  OtaState& operator=(const OtaState&) = delete;

  const std::filesystem::path data_dir;
  const std::shared_ptr<const HttpClient> http;
  const bool network_updates_enabled;

  RwValue<std::string> manifest_url;
  RwValue<std::string> current_version;
  RwValue<std::optional<std::filesystem::path>> program_path_override;
  // Shared with the panel-file server, which reads it for every request.
  std::shared_ptr<RwValue<std::filesystem::path>> panel_root = std::make_shared<RwValue<std::filesystem::path>>();

  std::mutex settings_mu;
  OtaConfig settings;
  std::mutex status_mu;
  OtaStatus status;
  std::mutex plan_mu;
  std::optional<UpdatePlan> plan;

  OtaBusy ota_busy;
};

OtaStatus read_ota_status(OtaState& state);
void set_ota_progress(OtaState& state, OtaPhase phase, double progress);

}  // namespace bv
