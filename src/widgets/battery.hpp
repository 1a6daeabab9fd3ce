// The battery figure: a pmset-style report ("-g batt") parsed into percent and
// charging. Linux has no pmset, so by default the report is rendered in
// process from /sys/class/power_supply; a report program can be configured
// instead, which runs as a child process under a time limit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/blocking_pool.hpp"
#include "runtime/child_process.hpp"
#include "widgets/system.hpp"

namespace bv {

// The reading of the first line that names "InternalBattery"; none when that
// line has no usable "NN%" or there is no such line. Pure.
std::optional<BatteryInfo> parse_pmset_battery(std::string_view report);

// One pmset-style line per battery under `root` (type "Battery", devices of
// scope "Device" left out), e.g.
//   " -InternalBattery-0 (id=0)\t87%; charging; present: true"
// Empty when the machine has no battery.
std::string power_supply_report(const std::filesystem::path& root);

// Runs `command -g batt` on `children` with standard output captured and
// waits at most `timeout` for it to exit and close it; on time-out its
// process group is killed. Standard output (lossily decoded as UTF-8) when it
// exits with status 0, else none.
boost::asio::awaitable<std::optional<std::string>> run_battery_command(ChildRunner& children,
                                                                       std::filesystem::path command,
                                                                       std::chrono::milliseconds timeout);

struct BatterySource {
  std::optional<std::filesystem::path> command;  // none: read `power_supply_root` in process
  std::filesystem::path power_supply_root = "/sys/class/power_supply";
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

// One reading; every failure is none. The report program is awaited on
// `children`; the in-process report reads files on `blocking`.
boost::asio::awaitable<std::optional<BatteryInfo>> read_battery(ChildRunner& children, BlockingPool& blocking,
                                                                BatterySource source);

}  // namespace bv
