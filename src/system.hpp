// The machine statistics record that snapshots and system ticks carry.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "json/json.hpp"
#include "json/write.hpp"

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


}  // namespace bv
