// Start-up with screen packages and secrets on disk: what loads, what is only
// listed, and the secrets file that ends the start.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "server/state/app_state.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

using namespace bv;

namespace {

// Builds the application state in-process, and once runs the real program, on a temporary data
// directory, then checks what start-up makes of the packages in custom-screens and of
// secrets.json. Each test writes its files before it starts anything, since start-up is when they
// are read. The secrets file meets one of three ends here: loaded as it stands, rewritten without
// the values of packages that have no file, or rejected, which fails the start with a message that
// names the path.
ServerStartConfig config_for(const test::TempDir& dir) {
  ServerStartConfig c;
  c.data_dir = dir.path() / "data";
  return c;
}

TEST(CustomScreensStartup, LoadsPacksSecretsAndIcons) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "data" / "custom-screens");
  test::write_file(dir.path() / "data" / "custom-screens" / "mine.bvscreen",
                   R"({"format":"brimvale.screen/1","id":"mine","name":"N","author":"A","version":"1.0.0",)"
                   R"("size":{"widthM":0.5,"heightM":0.3},"root":{"type":"spacer"}})");
  test::write_file(dir.path() / "data" / "custom-screens" / "torn.bvscreen", R"({"format":"brimv)");
  test::write_file(dir.path() / "data" / "secrets.json", R"({"mine":{"feed":"Bearer x"}})");
  auto app = build_app_state(config_for(dir));
  ASSERT_TRUE(app) << app.error().chain();
  // Of the two packages written here only mine.bvscreen is whole, so the other 19 of the 20 do not
  // come from this directory; the number moves when that set does.
  EXPECT_EQ((*app)->custom_packs.value.valid.size(), 20u);
  // The key is the file name without its extension, as the text breaks off before any id.
  EXPECT_TRUE((*app)->custom_packs.value.invalid.contains("torn"));
  EXPECT_EQ((*app)->custom_secrets.value.at("mine").at("feed"), "Bearer x");
  EXPECT_EQ((*app)->secrets_path, dir.path() / "data" / "secrets.json");
  ASSERT_TRUE((*app)->icon_dictionary);
  EXPECT_EQ((*app)->icon_dictionary->icons.size(), 16u);
}

// A delete cut short after the package file went leaves its values behind;
// the next start removes them, and only them.
TEST(CustomScreensStartup, SecretsOfPackagesWithoutAFileAreRemoved) {
  test::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data / "custom-screens");
  test::write_file(data / "custom-screens" / "kept.bvscreen",
                   R"({"format":"brimvale.screen/1","id":"kept","name":"N","author":"A","version":"1.0.0",)"
                   R"("size":{"widthM":0.5,"heightM":0.3},"root":{"type":"spacer"}})");
  // This package cannot be parsed, but its file exists. Removal goes by the presence of the file,
  // not by whether it loads, so the values of "broken" have to stay.
  test::write_file(data / "custom-screens" / "broken.bvscreen", R"({"format":"brimv)");
  const auto path = data / "secrets.json";
  test::write_file(path, R"({"gone":{"feed":"Bearer left-behind"},"kept":{"feed":"Bearer k"},)"
                         R"("broken":{"feed":"Bearer b"}})");
  {
    // The state lives only in this block, so it is gone before the file is read back and a second
    // start uses the same directory.
    auto app = build_app_state(config_for(dir));
    ASSERT_TRUE(app) << app.error().chain();
    EXPECT_FALSE((*app)->custom_secrets.value.contains("gone"));
    EXPECT_EQ((*app)->custom_secrets.value.size(), 2u);
  }
  // Compared byte for byte: two-space indent, a final newline, and sorted keys, so "broken" comes
  // first although "kept" was written before it.
  EXPECT_EQ(test::read_file(path),
            "{\n  \"broken\": {\n    \"feed\": \"Bearer b\"\n  },\n  \"kept\": {\n    \"feed\": \"Bearer "
            "k\"\n  }\n}\n");
  EXPECT_EQ(test::mode_of(path), 0600u);
  // Looks through every file left in the directory, so a copy of the old text beside secrets.json
  // would fail the test too.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
    if (entry.is_regular_file()) {
      EXPECT_EQ(test::read_file(entry.path()).find("left-behind"), std::string::npos) << entry.path();
    }

  // Nothing to remove: the file is not written again.
  const auto written = std::filesystem::last_write_time(path);
  // Set back by an hour so that a rewrite shows even where file times are coarse.
  std::filesystem::last_write_time(path, written - std::chrono::hours(1));
  auto again = build_app_state(config_for(dir));
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(std::filesystem::last_write_time(path), written - std::chrono::hours(1));
}

TEST(CustomScreensStartup, BrokenSecretsFileEndsTheStart) {
  // A value of the wrong type, a top level that is no object, and text that is cut off: each must
  // fail the start alike.
  for (std::string text : {R"({"mine":{"feed":5}})", "[]", "{"}) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "data");
    const auto path = dir.path() / "data" / "secrets.json";
    test::write_file(path, text);
    auto app = build_app_state(config_for(dir));
    ASSERT_FALSE(app) << text;
    EXPECT_EQ(app.error().message, "无法读取 " + path.string());
  }
}

TEST(CustomScreensStartup, ProgramReportsABrokenSecretsFile) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "data");
  std::filesystem::create_directories(dir.path() / "run");
  ::chmod((dir.path() / "run").c_str(), 0700);
  std::filesystem::create_directories(dir.path() / "tmp");
  const auto path = dir.path() / "data" / "secrets.json";
  // The number under "t" makes the file invalid, while "s" is a well-formed value that no error
  // text may quote.
  test::write_file(path, R"({"p":{"s":"Bearer leaked-value","t":1}})");
  test::Child c = test::start(dir,
                              {{"BRIMVALE_PORT", std::to_string(test::free_port())},
                               {"BRIMVALE_DATA_DIR", (dir.path() / "data").string()},
                               {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                               {"TMPDIR", (dir.path() / "tmp").string()},
                               {"BRIMVALE_RELAY_URL", "off"},
                               {"BRIMVALE_OTA_URL", "http://127.0.0.1:9/m.json"},
                               {"BRIMVALE_HEADLESS", "1"}},
                              "secrets");
  const int status = test::wait_for(c.pid, std::chrono::seconds(20));
  // A negative status counts as no exit within 20 s. The child is killed so that it does not
  // linger, and the check below still fails because the status is not 1.
  if (status < 0) ::kill(c.pid, SIGKILL);
  EXPECT_EQ(status, 1);
  const std::string err = test::read_file(c.stderr_path);
  EXPECT_NE(err.find("无法读取 " + path.string()), std::string::npos) << err;
  EXPECT_EQ(err.find("leaked-value"), std::string::npos);
  const std::string log = test::read_file(dir.path() / "data" / "startup.log");
  EXPECT_NE(log.find("无法读取 " + path.string()), std::string::npos) << log;
  EXPECT_EQ(log.find("leaked-value"), std::string::npos);
}

}  // namespace
