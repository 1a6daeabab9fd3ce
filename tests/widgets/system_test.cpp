// The sampler over copies of /proc files from a real machine, changed between
// samples to play out load, traffic and counter resets.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/temp_dir.hpp"
#include "widgets/system.hpp"

using namespace bv;
using bv::test::TempDir;
using bv::test::write_file;
namespace fs = std::filesystem;

namespace {

// In epoch milliseconds, fixed so that sampledAt can be compared exactly.
constexpr std::int64_t kNow = 1'767'225'570'000;

// Gives a test its own copy of the proc tree in a temporary directory, so files can be rewritten
// without touching the shared data or other tests. root is built from dir and must stay declared
// after it.
class Sampler : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir / "proc";
  ManualClock clock{kNow};

  void SetUp() override { fs::copy(fs::path(BRIMVALE_TEST_DATA_DIR) / "proc", root, fs::copy_options::recursive); }

  // An aggregate line with `busy` user ticks and `idle` idle ticks, and two CPUs.
  void write_stat(std::uint64_t busy, std::uint64_t idle) {
    // The per-CPU lines are all zero: they serve for the core count, while the load comes from the
    // aggregate line.
    std::ostringstream s;
    s << "cpu  " << busy << " 0 0 " << idle << " 0 0 0 0 0 0\n"
      << "cpu0 0 0 0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0 0 0\nintr 1 0\n";
    write_file(root / "stat", s.str());
  }
  struct Iface {
    const char* name;
    std::uint64_t rx, tx;
  };
  // Writes the file in the kernel's layout, two header lines first. Received bytes are the first
  // number after the name and sent bytes the ninth, so the filler between them must keep its
  // length.
  void write_net(std::initializer_list<Iface> ifaces) {
    std::ostringstream s;
    s << "Inter-|   Receive                                                |  Transmit\n"
      << " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
         "carrier compressed\n";
    for (const Iface& i : ifaces)
      s << "  " << i.name << ": " << i.rx << " 1 0 0 0 0 0 0 " << i.tx << " 1 0 0 0 0 0 0\n";
    write_file(root / "net" / "dev", s.str());
  }
};

TEST_F(Sampler, FirstSampleFromTheFixture) {
  auto [sampler, first] = build_system_sampler(root, clock);
  EXPECT_EQ(first.sampledAt, kNow);
  // CPU load and network rates are differences between two readings, so a first sample has none
  // and leaves the history empty.
  EXPECT_FALSE(first.cpuPercent);
  EXPECT_FALSE(first.netRxBps);
  EXPECT_FALSE(first.netTxBps);
  EXPECT_TRUE(first.cpuHistory.empty());
  EXPECT_FALSE(first.battery);
  EXPECT_EQ(first.cpuCores, 8u);
  // The file counts in units of 1024 bytes.
  EXPECT_EQ(first.memTotalBytes, 24'678'068ull * 1024);
  // Used memory is the total minus what is available: 704,180 kB.
  EXPECT_EQ(first.memUsedBytes, (24'678'068ull - 23'973'888ull) * 1024);
  EXPECT_EQ(first.swapUsedBytes, (2'097'148ull - 2'000'000ull) * 1024);
  EXPECT_EQ(first.loadAvg1, 2.33);
  EXPECT_EQ(first.uptimeSecs, 9386u);
  EXPECT_TRUE(sampler.has_sample);

  // The next sample has a CPU figure and rates, and carries the battery given.
  clock.advance(2000);
  SystemStats next = system_sample_stats(sampler, BatteryInfo{55, true}, clock);
  // The files have not changed, so no ticks passed at all. That gives 0 instead of a division by
  // zero or a null.
  EXPECT_EQ(next.cpuPercent, 0.0);
  EXPECT_EQ(next.cpuHistory, std::vector<std::uint8_t>{0});
  EXPECT_EQ(next.netRxBps, 0u);
  EXPECT_EQ(next.battery, (BatteryInfo{55, true}));
  EXPECT_EQ(next.sampledAt, kNow + 2000);
}

TEST_F(Sampler, CpuPercentRoundsToOneDecimalAndHistoryToWholeNumbers) {
  struct Case {
    std::uint64_t busy, total;
    double percent;
    std::uint8_t history;
  };
  // The two roundings both start from the exact value. 1225 of 10000 is 12.25, shown as 12.3 and
  // stored as 12; 495 of 1000 is 49.5 and is stored as 50.
  const Case cases[] = {
      {1234, 10000, 12.3, 12}, {1225, 10000, 12.3, 12}, {9996, 10000, 100.0, 100},
      {495, 1000, 49.5, 50},   {0, 500, 0.0, 0},
  };
  for (const Case& c : cases) {
    // Starting from zero makes the second reading equal to the difference, so busy and total in
    // the table are what the sampler works with.
    write_stat(0, 0);
    auto [sampler, first] = build_system_sampler(root, clock);
    write_stat(c.busy, c.total - c.busy);
    SystemStats s = system_sample_stats(sampler, std::nullopt, clock);
    EXPECT_EQ(s.cpuPercent, c.percent) << c.busy << "/" << c.total;
    EXPECT_EQ(s.cpuHistory, std::vector<std::uint8_t>{c.history}) << c.busy << "/" << c.total;
    EXPECT_EQ(s.cpuCores, 2u);
  }
}

TEST_F(Sampler, HistoryKeepsTheLastThirty) {
  write_stat(0, 0);
  auto [sampler, first] = build_system_sampler(root, clock);
  std::uint64_t busy = 0, idle = 0;
  SystemStats s;
  for (std::uint64_t k = 1; k <= 31; ++k) {
    // The counters are running totals, as in the kernel. Round k adds k busy ticks out of 100, so
    // its load is k percent and the history shows which samples were kept.
    busy += k;
    idle += 100 - k;
    write_stat(busy, idle);
    s = system_sample_stats(sampler, std::nullopt, clock);
  }
  ASSERT_EQ(s.cpuHistory.size(), 30u);
  // 31 samples were added, and the first, with 1 percent, has been dropped.
  EXPECT_EQ(s.cpuHistory.front(), 2);
  EXPECT_EQ(s.cpuHistory.back(), 31);
}

TEST_F(Sampler, CountersThatGoDownCountZero) {
  write_stat(5000, 5000);
  write_net({{"eth0", 5'000'000, 9'000'000}, {"wlan0", 100, 100}, {"gone0", 7, 7}});
  auto [sampler, first] = build_system_sampler(root, clock);

  // 2.5 s later: eth0 took in 1,000,000 bytes; wlan0's counters were reset
  // (down) and add 0; gone0 vanished; new0 is seen for the first time.
  clock.advance(2500);
  write_stat(4000, 6000);  // busy went down: only the idle ticks count
  write_net({{"eth0", 6'000'000, 9'000'500}, {"wlan0", 10, 10}, {"new0", 777'777, 777'777}});
  SystemStats s = system_sample_stats(sampler, std::nullopt, clock);
  // 1,000,000 bytes in 2.5 s is 400,000 per second, and the 500 bytes sent give 200. Counting the
  // 777,777 of new0 on first sight would show a burst that never happened.
  EXPECT_EQ(s.netRxBps, 400'000u);
  EXPECT_EQ(s.netTxBps, 200u);
  EXPECT_EQ(s.cpuPercent, 0.0);
  // A vanished interface is forgotten, so if it comes back it starts from a new base.
  EXPECT_EQ(sampler.networks.interfaces().count("gone0"), 0u);
  ASSERT_EQ(sampler.networks.interfaces().count("new0"), 1u);

  // From the reset values on, wlan0 and new0 count normally.
  clock.advance(2000);
  write_net({{"eth0", 6'000'000, 9'000'500}, {"wlan0", 2010, 10}, {"new0", 777'777 + 2000, 777'777}});
  s = system_sample_stats(sampler, std::nullopt, clock);
  // wlan0 and new0 both gained 2000 bytes, 4000 in 2 s.
  EXPECT_EQ(s.netRxBps, 2000u);
  EXPECT_EQ(s.netTxBps, 0u);
}

TEST_F(Sampler, NoElapsedTimeGivesNoRates) {
  auto [sampler, first] = build_system_sampler(root, clock);
  // The clock has not moved, so a rate would divide by zero. The CPU figure needs ticks and not
  // time, so it is still given.
  SystemStats s = system_sample_stats(sampler, std::nullopt, clock);
  EXPECT_FALSE(s.netRxBps);
  EXPECT_FALSE(s.netTxBps);
  EXPECT_TRUE(s.cpuPercent);
}

TEST_F(Sampler, UnreadableOrOddFiguresBecomeNulls) {
  struct Case {
    const char* loadavg;
    std::optional<double> load;
  };
  // Load is rounded to two decimals, with 0.125 going up to 0.13. A word that parses as
  // not-a-number is treated like an empty file.
  for (const Case& c : {Case{"1.234 0.5 0.1 1/2 3\n", 1.23}, Case{"0.125 0 0\n", 0.13}, Case{"nan 0 0\n", std::nullopt},
                        Case{"", std::nullopt}}) {
    write_file(root / "loadavg", c.loadavg);
    EXPECT_EQ(build_system_sampler(root, clock).second.loadAvg1, c.load) << c.loadavg;
  }

  // A total of 0 is not believable, so the memory figures become null. The swap figure goes with
  // them, although its own two lines are there.
  write_file(root / "meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\nSwapTotal: 100 kB\nSwapFree: 0 kB\n");
  // Less than one whole second of uptime is reported as null, not as 0.
  write_file(root / "uptime", "0.75 1.0\n");
  SystemStats s = build_system_sampler(root, clock).second;
  EXPECT_FALSE(s.memTotalBytes);
  EXPECT_FALSE(s.memUsedBytes);
  EXPECT_FALSE(s.swapUsedBytes);
  EXPECT_FALSE(s.uptimeSecs);

  // Nothing readable at all: every figure null, the record still complete.
  SystemStats none = build_system_sampler(dir / "missing", clock).second;
  EXPECT_FALSE(none.cpuCores);
  EXPECT_FALSE(none.memTotalBytes);
  EXPECT_FALSE(none.loadAvg1);
  EXPECT_FALSE(none.uptimeSecs);
  // The time comes from the clock and not from the files, so it is set even here.
  EXPECT_EQ(none.sampledAt, kNow);
}

}  // namespace
