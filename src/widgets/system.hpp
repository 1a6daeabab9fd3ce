// The machine statistics that snapshots and system ticks carry, and the
// sampler that takes them. On Linux the figures come from the files under
// /proc; the root is a parameter so that tests read fixture copies.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/write.hpp"
#include "runtime/clock.hpp"

namespace bv {

struct BatteryInfo {
  std::uint8_t percent = 0;
  bool charging = false;
  bool operator==(const BatteryInfo&) const = default;
};

struct SystemStats {
  std::int64_t sampledAt = 0;
  std::optional<double> cpuPercent;
  std::optional<std::uint32_t> cpuCores;
  std::optional<std::uint64_t> memUsedBytes;
  std::optional<std::uint64_t> memTotalBytes;
  std::optional<std::uint64_t> swapUsedBytes;
  std::optional<double> loadAvg1;
  std::optional<std::uint64_t> uptimeSecs;
  std::optional<BatteryInfo> battery;
  std::optional<std::uint64_t> netRxBps;
  std::optional<std::uint64_t> netTxBps;
  std::vector<std::uint8_t> cpuHistory;
  bool operator==(const SystemStats&) const = default;
};

// Every key always written; absent and non-finite values as null.
json::Json system_stats_json(const SystemStats& s);
template <class Out>  // json::TextOut or json::TreeOut
void emit_system_stats(const SystemStats& value, Out& out);

// CPU, memory, swap, load and uptime figures read from `<root>/stat`,
// `meminfo`, `loadavg` and `uptime`. A file that cannot be read gives zeros
// (and a NaN load average), which the sampler turns into nulls.
class ProcSystemInfo {
 public:
  ProcSystemInfo() = default;
  explicit ProcSystemInfo(std::filesystem::path root) : root_(std::move(root)) {}

  // Usage since the previous refresh (0 on the first) and the CPU count.
  void refresh_cpu();
  void refresh_memory();

  float cpu_usage() const { return usage_; }
  std::size_t cpu_count() const { return cpus_; }
  std::uint64_t total_memory() const { return mem_total_; }
  std::uint64_t used_memory() const { return mem_used_; }
  std::uint64_t total_swap() const { return swap_total_; }
  std::uint64_t free_swap() const { return swap_free_; }
  double load_average_one() const;
  // Seconds since boot as read (fractional); 0 when unreadable.
  double uptime() const;

 private:
  std::filesystem::path root_ = "/proc";
  std::optional<std::array<std::uint64_t, 8>> last_ticks_;
  float usage_ = 0.0f;
  std::size_t cpus_ = 0;
  std::uint64_t mem_total_ = 0, mem_used_ = 0, swap_total_ = 0, swap_free_ = 0;
};

// Per-interface byte counters from `<root>/net/dev`. Each refresh gives the
// bytes since the previous one; a counter that went down counts 0, an
// interface seen for the first time counts 0, and interfaces that are gone
// are dropped.
class ProcNetworks {
 public:
  struct Interface {
    std::uint64_t rx_total = 0, tx_total = 0;
    std::uint64_t received = 0, transmitted = 0;  // since the previous refresh
  };

  ProcNetworks() = default;
  // With the list read once.
  explicit ProcNetworks(std::filesystem::path root);
  void refresh();
  const std::map<std::string, Interface>& interfaces() const { return table_; }

 private:
  std::filesystem::path root_ = "/proc";
  std::map<std::string, Interface> table_;
};

// The last 30 CPU percentages, oldest first; its room is taken once.
class CpuHistory {
 public:
  static constexpr std::size_t kCapacity = 30;
  void push(std::uint8_t v);
  std::vector<std::uint8_t> to_vector() const;

 private:
  std::array<std::uint8_t, kCapacity> ring_{};
  std::size_t start_ = 0, size_ = 0;
};

struct SystemSampler {
  ProcSystemInfo info;
  CpuHistory cpu_history;
  std::int64_t last_sample_at = 0;  // monotonic ms
  ProcNetworks networks;
  bool has_sample = false;
};

// The sampler and its first sample (no CPU figure, no rates, no battery).
std::pair<SystemSampler, SystemStats> build_system_sampler(const std::filesystem::path& proc_root, const Clock& clock);

// One sample: refreshes the figures, updates the history and the network
// baseline, and stamps the sample with the clock's wall time.
SystemStats system_sample_stats(SystemSampler& sampler, std::optional<BatteryInfo> battery, const Clock& clock);

}  // namespace bv
