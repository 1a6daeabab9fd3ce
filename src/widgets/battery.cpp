#include "widgets/battery.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "fs/file_read.hpp"
#include "runtime/child_process.hpp"
#include "runtime/text.hpp"

namespace bv {

namespace {

// Empty when the file cannot be read.
std::string first_line_of(const std::filesystem::path& p) {
  auto text = read_whole_file(p);
  if (!text) return {};
  const std::string_view all = *text;
  return std::string(trim_unicode_space(all.substr(0, all.find('\n'))));
}

// The pmset words the parser tells apart; the others only read well.
std::string pmset_state(const std::string& status) {
  if (status == "Charging") return "charging";
  if (status == "Discharging") return "discharging";
  if (status == "Full") return "charged";
  if (status == "Not charging") return "AC attached; not charging";
  return "unknown";
}

}  // namespace

std::optional<BatteryInfo> parse_pmset_battery(std::string_view report) {
  std::string_view line;
  bool found = false;
  while (!found) {
    const std::size_t nl = report.find('\n');
    std::string_view l = report.substr(0, nl);
    if (!l.empty() && l.back() == '\r' && nl != std::string_view::npos) l.remove_suffix(1);
    if (l.find("InternalBattery") != std::string_view::npos) {
      line = l;
      found = true;
    }
    if (nl == std::string_view::npos) break;
    report.remove_prefix(nl + 1);
  }
  if (!found) return std::nullopt;

  const std::size_t pct = line.find('%');
  if (pct == std::string_view::npos || pct == 0) return std::nullopt;
  std::size_t start = pct;
  while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
  if (start == pct) return std::nullopt;
  unsigned value = 0;
  for (std::size_t k = start; k < pct; ++k) {
    value = value * 10 + static_cast<unsigned>(line[k] - '0');
    if (value > 255) return std::nullopt;
  }
  if (value > 100) return std::nullopt;

  std::string_view rest = line.substr(pct + 1);
  while (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
  rest = trim_unicode_space(rest.substr(0, rest.find(';')));
  return BatteryInfo{static_cast<std::uint8_t>(value), rest == "charging" || rest == "finishing charge"};
}

std::string power_supply_report(const std::filesystem::path& root) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  std::string out;
  int index = 0;
  for (const std::filesystem::path& dev : entries) {
    if (first_line_of(dev / "type") != "Battery" || first_line_of(dev / "scope") == "Device") continue;
    out += " -InternalBattery-" + std::to_string(index) + " (id=" + std::to_string(index) + ")\t" +
           first_line_of(dev / "capacity") + "%; " + pmset_state(first_line_of(dev / "status")) + "; present: true\n";
    ++index;
  }
  return out;
}

boost::asio::awaitable<std::optional<std::string>> run_battery_command(ChildRunner& children,
                                                                       std::filesystem::path command,
                                                                       std::chrono::milliseconds timeout) {
  ChildSpec spec;
  spec.argv = {command.string(), "-g", "batt"};
  spec.stderr_mode = ChildOutput::Discard;
  spec.timeout = timeout;
  // A time-out also ends whatever the report program started.
  spec.kill_scope = KillScope::Group;
  const ChildRun run = co_await children.run(std::move(spec));
  if (!run) co_return std::nullopt;
  co_return to_valid_utf8(run->out);
}

boost::asio::awaitable<std::optional<BatteryInfo>> read_battery(ChildRunner& children, BlockingPool& blocking,
                                                                BatterySource source) {
  if (!source.command) {
    auto report = [&source] { return power_supply_report(source.power_supply_root); };
    const std::string text = co_await blocking.run(std::move(report));
    co_return parse_pmset_battery(text);
  }
  const std::optional<std::string> report = co_await run_battery_command(children, *source.command, source.timeout);
  if (!report) co_return std::nullopt;
  co_return parse_pmset_battery(*report);
}

}  // namespace bv
