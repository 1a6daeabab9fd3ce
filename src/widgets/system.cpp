/*
 * Turns the text tables under a /proc-like root into one SystemStats sample and writes such
 * samples as JSON. Small parsers cut the file text into views and numbers, while ProcSystemInfo,
 * ProcNetworks and CpuHistory keep what has to survive between samples: earlier CPU ticks, earlier
 * byte totals and recent percentages. CPU usage and network rates are differences between two
 * refreshes, so build_system_sampler takes the baselines first and system_sample_stats moves them
 * on with each call. Figures that could not be read travel as zero or NaN and mostly end as absent
 * optionals.
 */
#include "widgets/system.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "fs/file_read.hpp"
#include "json/record.hpp"

namespace bv::json {

namespace {

// Readings that could not be taken (NaN) are shown as unknown, not refused.
struct ReadingC {
  using type = double;
  static bool read(const Json& v, double& out, ReadCtx& c) { return F64::read(v, out, c); }
  template <class Out>
  static void emit(double d, Out& out) {
    // JSON has no NaN or infinity, so a non-finite reading has to become null here.
    if (std::isfinite(d)) out.number(d);
    else out.null();
  }
};

}  // namespace

template <>
struct RecordSpec<BatteryInfo> {
  static constexpr std::string_view name = "BatteryInfo";
  static constexpr auto fields =
      std::make_tuple(req("percent", &BatteryInfo::percent), req("charging", &BatteryInfo::charging));
};

template <>
struct RecordSpec<SystemStats> {
  static constexpr std::string_view name = "SystemStats";
  static constexpr auto fields = std::make_tuple(
      req("sampledAt", &SystemStats::sampledAt), opt<ReadingC>("cpuPercent", &SystemStats::cpuPercent),
      opt("cpuCores", &SystemStats::cpuCores), opt("memUsedBytes", &SystemStats::memUsedBytes),
      opt("memTotalBytes", &SystemStats::memTotalBytes), opt("swapUsedBytes", &SystemStats::swapUsedBytes),
      opt<ReadingC>("loadAvg1", &SystemStats::loadAvg1), opt("uptimeSecs", &SystemStats::uptimeSecs),
      opt("battery", &SystemStats::battery), opt("netRxBps", &SystemStats::netRxBps),
      opt("netTxBps", &SystemStats::netTxBps), req("cpuHistory", &SystemStats::cpuHistory));
};

}  // namespace bv::json

namespace bv {

json::Json system_stats_json(const SystemStats& s) {
  json::WriteCtx w;
  return json::write_record(s, w);
}

template <class Out>
void emit_system_stats(const SystemStats& value, Out& out) {
  json::emit_record(value, out);
}
// The template body lives in this source file, so other sources can link only against the output
// types instantiated here; a new one needs its own line.
template void emit_system_stats<json::TextOut>(const SystemStats&, json::TextOut&);
template void emit_system_stats<json::TreeOut>(const SystemStats&, json::TreeOut&);

namespace {

// Empty when the file cannot be opened; a failed read once open ends the
// text there.
std::string read_small_file(const std::filesystem::path& p) {
  auto text = read_file(p, FileReadOptions{.failure_ends_text = true});
  if (!text) return {};
  return std::move(*text);
}

// Gives views into `text`, which must outlive them; callers therefore keep the file text in a
// named local. A final newline adds no empty line: "a\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Trailing blanks leave i equal to start, and this test keeps them from adding an empty word.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Reads the leading digits and ignores what follows them; text without leading digits and a number
// too large for 64 bits both give 0.
std::uint64_t to_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() ? v : 0;
}

// A failed parse leaves v untouched, so NaN marks an unreadable number and stays distinct from a
// real 0.
double to_double(std::string_view s) {
  double v = std::numeric_limits<double>::quiet_NaN();
  (void)std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Rounds half away from zero into 0..u64 max (NaN and negatives give 0).
std::uint64_t saturating_u64(double v) {
  // Written as a negated comparison because NaN compares false with everything and so lands here
  // too.
  if (!(v > 0.0)) return 0;
  // The literal is 2^64, the first value that does not fit. Casting it or anything larger would be
  // undefined behaviour. The cast below drops the fraction, so the rate callers round first, while
  // uptime is cut to whole seconds.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Unsigned subtraction would wrap to a huge number when the counter went down, so that case is
// held at 0.
std::uint64_t since(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> read_net_dev(const std::filesystem::path& root) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
  const std::string text = read_small_file(root / "net" / "dev");
  for (std::string_view line : split_lines(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    const std::vector<std::string_view> name = split_words(line.substr(0, colon));
    const std::vector<std::string_view> f = split_words(line.substr(colon + 1));
    // The receive columns come first, with bytes at index 0; eight columns later, at index 8, come
    // the bytes sent. A shorter row is skipped as a whole.
    if (name.size() != 1 || f.size() < 9) continue;
    out[std::string(name[0])] = {to_u64(f[0]), to_u64(f[8])};
  }
  return out;
}

}  // namespace

void ProcSystemInfo::refresh_cpu() {
  const std::string text = read_small_file(root_ / "stat");
  std::optional<std::array<std::uint64_t, 8>> ticks;
  std::size_t cpus = 0;
  for (std::string_view line : split_lines(text)) {
    if (line.rfind("cpu", 0) != 0) continue;
    // Per-core lines such as "cpu0" only add to the core count; the ticks come from the summary
    // line, whose first word is exactly "cpu".
    if (line.size() > 3 && line[3] >= '0' && line[3] <= '9') {
      ++cpus;
      continue;
    }
    const std::vector<std::string_view> w = split_words(line);
    // At least four counters are required, so idle is present. Later columns that are missing stay
    // 0 in t.
    if (w.size() < 5 || w[0] != "cpu") continue;
    std::array<std::uint64_t, 8> t{};
    // user nice system idle iowait irq softirq steal; guest time is part of user.
    for (std::size_t k = 0; k < t.size() && k + 1 < w.size(); ++k) t[k] = to_u64(w[k + 1]);
    ticks = t;
  }
  cpus_ = cpus;
  usage_ = 0.0f;
  if (ticks && last_ticks_) {
    std::uint64_t total = 0, idle = 0;
    for (std::size_t k = 0; k < ticks->size(); ++k) {
      // A counter that went down (a wrap or a reset) counts 0.
      const std::uint64_t d = since((*ticks)[k], (*last_ticks_)[k]);
      total += d;
      // Index 3 is idle and 4 is iowait; both count as time not used. With 200 ticks passed in
      // total and 150 of them idle, usage is (200 - 150) / 200, or 25 percent.
      if (k == 3 || k == 4) idle += d;
    }
    if (total > 0) usage_ = static_cast<float>(static_cast<double>(total - idle) / static_cast<double>(total) * 100.0);
  }
  // The baseline is kept when no summary line was read, so the next good refresh measures across
  // the whole gap.
  if (ticks) last_ticks_ = ticks;
}

// Collects all keys first and picks afterwards, so the order of lines in the file does not matter.
void ProcSystemInfo::refresh_memory() {
  const std::string text = read_small_file(root_ / "meminfo");
  std::map<std::string, std::uint64_t, std::less<>> kb;
  for (std::string_view line : split_lines(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::vector<std::string_view> w = split_words(line.substr(colon + 1));
    if (!w.empty()) kb[std::string(line.substr(0, colon))] = to_u64(w[0]);
  }
  const auto get = [&](std::string_view k) -> std::uint64_t {
    auto it = kb.find(k);
    // The file counts in units of 1024 bytes, so a value of 2048 becomes 2097152 bytes. A missing
    // key gives 0.
    return it == kb.end() ? 0 : it->second * 1024;
  };
  mem_total_ = get("MemTotal");
  // Without a MemAvailable line, free memory plus buffers and page cache stands in as the
  // estimate.
  const std::uint64_t available =
      kb.count("MemAvailable") ? get("MemAvailable") : get("MemFree") + get("Buffers") + get("Cached");
  mem_used_ = since(mem_total_, available);
  swap_total_ = get("SwapTotal");
  swap_free_ = get("SwapFree");
}

double ProcSystemInfo::load_average_one() const {
  const std::string text = read_small_file(root_ / "loadavg");
  const std::vector<std::string_view> w = split_words(text);
  // The first word is the one-minute average.
  return w.empty() ? std::numeric_limits<double>::quiet_NaN() : to_double(w[0]);
}

double ProcSystemInfo::uptime() const {
  const std::string text = read_small_file(root_ / "uptime");
  const std::vector<std::string_view> w = split_words(text);
  if (w.empty()) return 0.0;
  const double v = to_double(w[0]);
  return std::isnan(v) ? 0.0 : v;
}

ProcNetworks::ProcNetworks(std::filesystem::path root) : root_(std::move(root)) {
  // Stores the totals as a baseline with zero deltas, so the first refresh already reports what
  // passed since construction.
  for (const auto& [name, counters] : read_net_dev(root_))
    table_[name] = Interface{counters.first, counters.second, 0, 0};
}

void ProcNetworks::refresh() {
  // Building a new table from the current file is what drops interfaces that are gone; the old
  // table is needed until the end for its totals.
  std::map<std::string, Interface> next;
  for (const auto& [name, counters] : read_net_dev(root_)) {
    Interface i{counters.first, counters.second, 0, 0};
    if (auto it = table_.find(name); it != table_.end()) {
      i.received = since(i.rx_total, it->second.rx_total);
      i.transmitted = since(i.tx_total, it->second.tx_total);
    }
    next.emplace(name, i);
  }
  table_ = std::move(next);
}

void CpuHistory::push(std::uint8_t v) {
  // When full, the oldest value at start_ is overwritten and start_ moves on. After 31 pushes slot
  // 0 holds the newest value and start_ is 1, so to_vector reads slots 1 to 29 and then 0.
  if (size_ == kCapacity) {
    ring_[start_] = v;
    start_ = (start_ + 1) % kCapacity;
    return;
  }
  ring_[(start_ + size_) % kCapacity] = v;
  ++size_;
}

std::vector<std::uint8_t> CpuHistory::to_vector() const {
  std::vector<std::uint8_t> out;
  out.reserve(size_);
  for (std::size_t k = 0; k < size_; ++k) out.push_back(ring_[(start_ + k) % kCapacity]);
  return out;
}

std::pair<SystemSampler, SystemStats> build_system_sampler(const std::filesystem::path& proc_root, const Clock& clock) {
  SystemSampler sampler{ProcSystemInfo(proc_root), CpuHistory{}, 0, ProcNetworks(proc_root), false};
  // Sets the tick baseline. The sample below refreshes again almost at once, and its tiny interval
  // is not reported because has_sample is still false.
  sampler.info.refresh_cpu();
  sampler.last_sample_at = clock.steady_ms();
  SystemStats first = system_sample_stats(sampler, std::nullopt, clock);
  return {std::move(sampler), std::move(first)};
}

SystemStats system_sample_stats(SystemSampler& sampler, std::optional<BatteryInfo> battery, const Clock& clock) {
  SystemStats s;
  sampler.info.refresh_cpu();
  sampler.info.refresh_memory();
  // The first sample has no meaningful interval behind it, so it gives no percentage and adds
  // nothing to the history.
  if (sampler.has_sample) {
    const double usage = static_cast<double>(sampler.info.cpu_usage());
    s.cpuPercent = std::round(usage * 10.0) / 10.0;
    // The history takes whole percentages from the rounded figure, 12.34 becoming 12.3 and then
    // 12; the clamp keeps the cast within range.
    sampler.cpu_history.push(static_cast<std::uint8_t>(std::clamp(std::round(*s.cpuPercent), 0.0, 100.0)));
  }

  sampler.networks.refresh();
  const std::int64_t steady = clock.steady_ms();
  // Uses the monotonic clock, so a change of wall time does not distort the rates. No time passed
  // gives 0, which suppresses the rates below and avoids a division by zero.
  const double elapsed =
      steady > sampler.last_sample_at ? static_cast<double>(steady - sampler.last_sample_at) / 1000.0 : 0.0;
  sampler.last_sample_at = steady;
  std::uint64_t rx = 0, tx = 0;
  // Sums every interface in the table, with no filter by name.
  for (const auto& [name, i] : sampler.networks.interfaces()) {
    rx += i.received;
    tx += i.transmitted;
  }

  if (const std::size_t cores = sampler.info.cpu_count(); cores > 0) s.cpuCores = static_cast<std::uint32_t>(cores);
  // A total of 0 means the memory file gave nothing usable, so the memory and swap figures stay
  // absent together.
  if (const std::uint64_t total = sampler.info.total_memory(); total > 0) {
    s.memTotalBytes = total;
    s.memUsedBytes = sampler.info.used_memory();
    s.swapUsedBytes = since(sampler.info.total_swap(), sampler.info.free_swap());
  }
  s.sampledAt = clock.now_ms();
  if (const double load = sampler.info.load_average_one(); std::isfinite(load))
    s.loadAvg1 = std::round(load * 100.0) / 100.0;
  if (const std::uint64_t up = saturating_u64(sampler.info.uptime()); up > 0) s.uptimeSecs = up;
  if (elapsed > 0.0 && sampler.has_sample) {
    // Bytes since the last refresh over seconds since the last sample: 3000 bytes in 1500 ms give
    // 2000 per second.
    s.netRxBps = saturating_u64(std::round(static_cast<double>(rx) / elapsed));
    s.netTxBps = saturating_u64(std::round(static_cast<double>(tx) / elapsed));
  }
  s.cpuHistory = sampler.cpu_history.to_vector();
  s.battery = battery;
  // Set last, because the checks above must still see whether an earlier sample existed.
  sampler.has_sample = true;
  return s;
}

}  // namespace bv
