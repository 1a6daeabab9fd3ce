/*
 * Tests how a battery reading is obtained from the text of a pmset report, from a Linux
 * power_supply directory turned into the same kind of text, and from a program that prints it. A
 * failure on any of these routes gives an empty optional, with no reason attached. The fixtures
 * build fake device directories and small shell scripts, and read_now runs the asynchronous
 * reading to its end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "runtime/runtime_test_util.hpp"
#include "support/temp_dir.hpp"
#include "widgets/battery.hpp"

using namespace bv;
using bv::test::TempDir;
using bv::test::write_file;
namespace fs = std::filesystem;

namespace {

// One reading on a runner and a pool of its own, waited for here.
std::optional<BatteryInfo> read_now(const BatterySource& source) {
  // The runner and the pool are declared before `io`, so they are destroyed after it, and all
  // three outlive the reading because run_sync returns its result.
  ChildRunner children;
  BlockingPool pool(1);
  boost::asio::io_context io;
  return testing_rt::run_sync(io, read_battery(children, pool, source));
}

std::optional<BatteryInfo> on_battery_line(const std::string& tail) {
  // The first line says 'AC Power' for every tail, so the charging flag has to come from the
  // battery line and not from the power source.
  return parse_pmset_battery("Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\t" + tail + "\n");
}

TEST(PmsetParse, BatteryLineEndings) {
  struct Case {
    const char* tail;
    std::optional<BatteryInfo> want;
  };
  // The first non-empty field after the percentage decides: "AC attached; not charging" is false,
  // while ";;; charging" is true. The match is case-sensitive, the "%" must directly follow the
  // digits, and a number above 100 or too long for an integer gives no reading.
  const Case cases[] = {
      {"87%; charging; 1:05 remaining present: true", BatteryInfo{87, true}},
      {"45%; discharging; 3:10 remaining", BatteryInfo{45, false}},
      {"100%; charged", BatteryInfo{100, false}},
      {"99%; AC attached; not charging", BatteryInfo{99, false}},
      {"98%; finishing charge", BatteryInfo{98, true}},
      {"7%charging", BatteryInfo{7, true}},
      {"007%;;; charging ;x", BatteryInfo{7, true}},
      {"0%; Charging", BatteryInfo{0, false}},
      {"50%", BatteryInfo{50, false}},
      {"87 %; charging", std::nullopt},
      {"101%; charged", std::nullopt},
      {"300%; charged", std::nullopt},
      {"99999999999999999999%; charged", std::nullopt},
      {"no percentage here", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(on_battery_line(c.tail), c.want) << c.tail;
}

TEST(PmsetParse, OnlyTheFirstBatteryLineCounts) {
  EXPECT_EQ(parse_pmset_battery("x\r\n -InternalBattery-0\t64%; charging\r\n"), (BatteryInfo{64, true}));
  // The first battery line has no number, and the parser must not move on to the second, which
  // does have one.
  EXPECT_EQ(parse_pmset_battery(" -InternalBattery-0 %; charging\n -InternalBattery-1\t64%; charging"), std::nullopt);
  EXPECT_EQ(parse_pmset_battery("%InternalBattery 5%"), std::nullopt);  // "%" first on the line
  EXPECT_EQ(parse_pmset_battery("Now drawing from 'AC Power'\n"), std::nullopt);
  EXPECT_EQ(parse_pmset_battery(""), std::nullopt);
}

class PowerSupply : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from `dir`, so it has to stay declared after it.
  fs::path root = dir / "power_supply";
  // Each text gets a closing newline, so the reader has to cope with one. Calling this again for
  // the same name replaces the given files.
  void device(const std::string& name, std::initializer_list<std::pair<const char*, const char*>> files) {
    fs::create_directories(root / name);
    for (const auto& [file, text] : files) write_file(root / name / file, std::string(text) + "\n");
  }
};

TEST_F(PowerSupply, ReportReadsTheFirstSystemBattery) {
  device("AC", {{"type", "Mains"}, {"online", "1"}});
  // Its scope "Device" keeps it out of the report although its type is Battery; otherwise its 12%
  // would come into play.
  device("hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "12"}, {"status", "Discharging"}});
  device("BAT0", {{"type", "Battery"}, {"capacity", "87"}, {"status", "Charging"}});
  device("BAT1", {{"type", "Battery"}, {"capacity", "40"}, {"status", "Discharging"}});
  // Numbers are given to the accepted batteries only, so BAT0 becomes 0 and BAT1 becomes 1. The
  // reading then takes the first line, 87%.
  EXPECT_EQ(power_supply_report(root),
            " -InternalBattery-0 (id=0)\t87%; charging; present: true\n"
            " -InternalBattery-1 (id=1)\t40%; discharging; present: true\n");
  EXPECT_EQ(read_now(BatterySource{std::nullopt, root}), (BatteryInfo{87, true}));
}

TEST_F(PowerSupply, StatusWordsAndMissingBattery) {
  struct Case {
    const char* status;
    bool charging;
  };
  // "Not charging" contains the word "charging" and must still come out as false.
  for (const Case& c :
       {Case{"Full", false}, Case{"Not charging", false}, Case{"Unknown", false}, Case{"Charging", true}}) {
    device("BAT0", {{"type", "Battery"}, {"capacity", "100"}, {"status", c.status}});
    EXPECT_EQ(read_now(BatterySource{std::nullopt, root}), (BatteryInfo{100, c.charging})) << c.status;
  }
  // With only the mains adapter left the report is empty, and an empty report parses to no
  // reading. A directory that does not exist ends the same way.
  fs::remove_all(root / "BAT0");
  device("AC", {{"type", "Mains"}, {"online", "1"}});
  EXPECT_EQ(power_supply_report(root), "");
  EXPECT_EQ(read_now(BatterySource{std::nullopt, root}), std::nullopt);
  EXPECT_EQ(read_now(BatterySource{std::nullopt, dir / "no-such-dir"}), std::nullopt);
}

class ReportProgram : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path script(const std::string& body) {
    // The counter gives each script a file of its own, starting with "pmset-1", so one test can
    // use several.
    const fs::path p = dir / ("pmset-" + std::to_string(++n_));
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0700);
    return p;
  }
  std::optional<BatteryInfo> read(const fs::path& p, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // No test creates this directory, so a reading can only come from the program.
    return read_now(BatterySource{p, dir / "unused", timeout});
  }

 private:
  int n_ = 0;
};

TEST_F(ReportProgram, ReportOfAProgramCalledWithItsTwoArguments) {
  // The script exits with 9 unless it is called with "-g batt", so a reading proves the arguments.
  // The line on stderr must not disturb the report, and "%%" is how the shell's printf writes one
  // percent sign.
  const fs::path ok = script(
      "[ \"$1 $2\" = \"-g batt\" ] || exit 9\n"
      "echo 'noise' >&2\n"
      "printf \"Now drawing from 'Battery Power'\\n -InternalBattery-0 (id=1)\\t76%%; discharging; 2:10 "
      "remaining\\n\"\n");
  EXPECT_EQ(read(ok), (BatteryInfo{76, false}));
}

TEST_F(ReportProgram, FailuresGiveNoReading) {
  // The report printed here is valid, so it is the exit code 3 that must void it. The script that
  // kills itself checks the same for death by a signal.
  EXPECT_EQ(read(script("echo ' -InternalBattery-0 80%; charging'\nexit 3\n")), std::nullopt);
  EXPECT_EQ(read(dir / "no-such-program"), std::nullopt);
  EXPECT_EQ(read(script("echo ' -InternalBattery-0 80%; charging'\nkill -9 $$\n")), std::nullopt);

  // A program that does not finish in time is killed with what it started.
  const fs::path marker = dir / "still-running";
  // The background subshell would create the marker after 0.3 s. Killing only the main shell at
  // 100 ms would leave it running, so the later wait of 500 ms gives it time to show itself.
  const fs::path slow =
      script("echo ' -InternalBattery-0 80%; charging'\n(sleep 0.3; touch '" + marker.string() + "') &\nsleep 30\n");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read(slow, std::chrono::milliseconds(100)), std::nullopt);
  // Far below the script's 30 s sleep, so a reading that waited for the program to end would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ::usleep(500'000);
  EXPECT_FALSE(fs::exists(marker));
  // Lossy decoding keeps a report with a stray byte readable.
  EXPECT_EQ(read(script("printf ' -InternalBattery-0 \\377 61%%; charging\\n'\n")), (BatteryInfo{61, true}));
}

}  // namespace
