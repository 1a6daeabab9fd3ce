// A start that fails on a full file system: the message names a log only
// where the whole record was written, and otherwise says that none could be
// and why; no empty log is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/program.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `script` with a small full tmpfs mounted on $1, in a mount namespace
// of its own; false where namespaces or tmpfs mounts are not to be had.
bool namespaces_available(const TempDir& dir) {
  fs::create_directories(dir / "probe");
  test::Child probe = test::start_program(
      dir, "unshare", {"-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$1\"", "sh", (dir / "probe").string()},
      {}, "probe");
  return test::wait_for(probe.pid, 20s) == 0;
}

}  // namespace

TEST(StartLog, AFailedStartOnAFullDiskNamesNoEmptyLog) {
  TempDir dir;
  if (!namespaces_available(dir)) GTEST_SKIP() << "no mount namespace with tmpfs here";
  struct Case {
    const char* what;
    bool temp_on_the_full_disk;
  };
  for (const Case c : {Case{"both logs on the full disk", true}, Case{"the temporary folder elsewhere", false}}) {
    SCOPED_TRACE(c.what);
    TempDir run;
    const fs::path full = run / "full";
    const fs::path elsewhere = run / "tmp";
    fs::create_directories(full);
    fs::create_directories(elsewhere);
    const fs::path tmp = c.temp_on_the_full_disk ? full / "tmp" : elsewhere;
    // The tmpfs is filled, then the program starts on it with nothing to
    // find its state in.
    const std::string script =
        "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 120\n"
        "mkdir -p \"$1/run\" \"$1/tmp\" && chmod 700 \"$1/run\" || exit 121\n"
        "head -c 1048576 /dev/zero > \"$1/filler\" 2>/dev/null\n"
        "exec \"$2\"\n";
    const test::EnvList env = {{"BRIMVALE_HEADLESS", "1"},
                               {"BRIMVALE_PORT", "0"},
                               {"BRIMVALE_RELAY_URL", "off"},
                               {"BRIMVALE_OTA_URL", "http://127.0.0.1:9/m.json"},
                               {"BRIMVALE_DATA_DIR", (full / "data").string()},
                               {"XDG_RUNTIME_DIR", (full / "run").string()},
                               {"TMPDIR", tmp.string()},
                               {"HOME", (full / "home").string()}};
    test::Child program = test::start_program(
        run, "unshare", {"-rm", "sh", "-c", script, "sh", full.string(), BRIMVALE_EXE}, env, "program");
    const int status = test::wait_for(program.pid, 60s);
    const std::string err = test::read_file(program.stderr_path);
    ASSERT_EQ(status, 1) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    if (c.temp_on_the_full_disk) {
      EXPECT_EQ(err.find("诊断日志："), std::string::npos) << err;
      EXPECT_NE(err.find("无法写入诊断日志 " + (full / "data" / "startup.log").string() + "：No space left on device"),
                std::string::npos)
          << err;
    } else {
      // The whole record went to the temporary folder, and the message says so.
      const fs::path log = elsewhere / "brimvale-startup.log";
      EXPECT_NE(err.find("诊断日志：" + log.string()), std::string::npos) << err;
      const std::string text = test::read_file(log);
      EXPECT_NE(text.find("stage="), std::string::npos);
      EXPECT_NE(text.find("No space left on device\n\n"), std::string::npos) << text;
    }
  }
}
