/*
 * Follows a downloaded program on disk: stage_binary writes it with a staged.json beside it, then
 * install_staged_program checks both and replaces the target. Installing relies on what staging
 * left under data/ota/staged, and a success empties that directory. The later tests cover the
 * updater's settings, both as a file and as a change sent in a request body.
 */
#include <gtest/gtest.h>

#include "update/settings.hpp"
#include "update/staging.hpp"
#include "update_support.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

namespace fs = std::filesystem;

TEST(UpdateStaging, StagesTwiceAndInstallsOverTheTarget) {
  TempDir dir;
  const fs::path data = dir / "data", target = dir / "bin" / "brimvale";
  fs::create_directories(target.parent_path());
  test::write_file(target, "old program");
  ASSERT_TRUE(stage_binary(data, "0.3.0", target, "first"));
  // Staging again replaces the earlier program, so two files remain and not four: the program and
  // its description.
  ASSERT_TRUE(stage_binary(data, "0.3.1", target, "second program"));
  EXPECT_EQ(test::tree_of(data / "ota/staged").size(), 2u);
  const std::string desc = test::read_file(data / "ota/staged/staged.json");
  // The description is compared byte for byte, including indentation and the final newline. The
  // size is the length of "second program", 6 + 1 + 7 = 14.
  EXPECT_EQ(desc, "{\n  \"version\": \"0.3.1\",\n  \"stagedPath\": \"" +
                      (data / "ota/staged/brimvale-panel.new").string() + "\",\n  \"targetExe\": \"" + target.string() +
                      "\",\n  \"sha256\": \"" + sha256_hex("second program") + "\",\n  \"size\": 14\n}\n");
  EXPECT_EQ(test::mode_of(data / "ota/staged/brimvale-panel.new"), 0755u);

  auto installed = install_staged_program(data);
  ASSERT_TRUE(installed) << installed.error().chain();
  // The result carries a bool besides success or error: true means a program was installed, false
  // that none was staged.
  EXPECT_TRUE(*installed);
  EXPECT_EQ(test::read_file(target), "second program");
  EXPECT_EQ(test::mode_of(target), 0755u);
  EXPECT_TRUE(test::tree_of(data / "ota/staged").empty());
  EXPECT_TRUE(test::temp_files(target.parent_path()).empty());
  // Nothing staged any more: nothing to install.
  EXPECT_FALSE(*install_staged_program(data));
}

TEST(UpdateStaging, MachOProgramsAreNeverStaged) {
  TempDir dir;
  EXPECT_TRUE(has_macho_magic("\xcf\xfa\xed\xfe rest"));
  // The literal is split because the E of "ELF" is a hex digit and would be taken into the escape.
  EXPECT_FALSE(
      has_macho_magic("\x7f"
                      "ELF"));
  // A second marker, different from the one above, is refused too, and no program file may be left
  // in the staging directory.
  EXPECT_FALSE(stage_binary(dir / "data", "0.3.0", dir / "t", "\xca\xfe\xba\xbe..."));
  EXPECT_FALSE(fs::exists(dir / "data/ota/staged/brimvale-panel.new"));
}

TEST(UpdateStaging, InstallRefusalsLeaveEverythingAsItWas) {
  // `spoil` damages one thing after a good staging. `chain` is only the beginning of the expected
  // error, since a parse failure adds its own detail after it.
  struct Case {
    const char* name;
    std::function<void(const fs::path& data, const fs::path& target)> spoil;
    std::string chain;
  };
  const Case cases[] = {
      {"description unreadable as a record",
       [](const fs::path& data, const fs::path&) {
         // This is valid JSON but has no "size", so it fails as a record and not as JSON.
         test::write_file(data / "ota/staged/staged.json",
                          R"({"version":"1","stagedPath":"a","targetExe":"b","sha256":"c"})");
       },
       "staged.json 解析失败: "},
      {"staged file gone",
       [](const fs::path& data, const fs::path&) { fs::remove(data / "ota/staged/brimvale-panel.new"); },
       "暂存的更新文件不存在"},
      {"staged file changed",
       [](const fs::path& data, const fs::path&) {
         // "new program" has 11 bytes. This row makes it 12 and the next one 10, so both a longer
         // and a shorter file must fail the check.
         test::write_file(data / "ota/staged/brimvale-panel.new", "new programX");
       },
       "暂存的更新文件校验失败"},
      {"staged file truncated",
       [](const fs::path& data, const fs::path&) {
         test::write_file(data / "ota/staged/brimvale-panel.new", "new progra");
       },
       "暂存的更新文件校验失败"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path data = dir / "data", target = dir / "brimvale";
    test::write_file(target, "old program");
    ASSERT_TRUE(stage_binary(data, "0.3.0", target, "new program"));
    c.spoil(data, target);
    // The snapshot is taken after the damage and before the install, so the comparison covers only
    // what the refused install itself did.
    const auto before = test::tree_of(dir.path());
    auto r = install_staged_program(data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().chain().starts_with(c.chain)) << c.name << ": " << r.error().chain();
    EXPECT_EQ(test::tree_of(dir.path()), before) << c.name;
  }

  // Digest given in upper case: accepted.
  TempDir dir;
  // Nothing is written to the target beforehand, so this also shows that an install works where no
  // program exists yet.
  const fs::path data = dir / "data", target = dir / "brimvale";
  ASSERT_TRUE(stage_binary(data, "0.3.0", target, "new program"));
  std::string desc = test::read_file(data / "ota/staged/staged.json");
  const std::string lower = sha256_hex("new program");
  std::string upper = lower;
  // The cast matters because toupper is undefined for a negative char value.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Both digests have the same length, so the rest of the description stays as staging wrote it.
  desc.replace(desc.find(lower), lower.size(), upper);
  test::write_file(data / "ota/staged/staged.json", desc);
  EXPECT_TRUE(*install_staged_program(data));
  EXPECT_EQ(test::read_file(target), "new program");
}

TEST(UpdateSettings, FileFormatAndFallbacks) {
  TempDir dir;
  // A missing file gives the defaults, not an error.
  EXPECT_EQ(load_update_settings(dir.path()), OtaConfig{});
  ASSERT_TRUE(write_ota_config(dir.path(), OtaConfig{false, "0.3.0", 1700000000123}));
  EXPECT_EQ(test::read_file(dir / "ota/config.json"),
            "{\n  \"autoCheck\": false,\n  \"ignoredVersion\": \"0.3.0\",\n  \"lastCheckedAt\": 1700000000123\n}\n");
  EXPECT_EQ(load_update_settings(dir.path()), (OtaConfig{false, "0.3.0", 1700000000123}));
  ASSERT_TRUE(write_ota_config(dir.path(), OtaConfig{}));
  EXPECT_EQ(test::read_file(dir / "ota/config.json"),
            "{\n  \"autoCheck\": true,\n  \"ignoredVersion\": null,\n  \"lastCheckedAt\": null\n}\n");

  // An unknown key is ignored, but a wrong type, a repeated key, trailing text or cut-off JSON
  // drops the whole file. autoCheck is true by default, so a row with false in it would expose a
  // partly used file.
  const std::pair<std::string, OtaConfig> files[] = {
      {R"({"autoCheck":false})", {false, std::nullopt, std::nullopt}},
      {R"({"autoCheck":false,"other":1})", {false, std::nullopt, std::nullopt}},
      {R"({"autoCheck":false)", {}},
      {R"({"autoCheck":"false"})", {}},
      {R"({"autoCheck":false,"autoCheck":false})", {}},
      {R"({"autoCheck":false} x)", {}},
      {R"({"lastCheckedAt":1.5})", {}},
  };
  for (const auto& [text, want] : files) {
    test::write_file(dir / "ota/config.json", text);
    EXPECT_EQ(load_update_settings(dir.path()), want) << text;
  }
}

TEST(UpdateSettings, RequestBodyTable) {
  struct Case {
    const char* body;
    std::string error;
    OtaConfig after;
  };
  // Each field has a value, so a row that clears or overwrites one can be told from a row that
  // leaves it alone.
  const OtaConfig start{true, "0.2.9", 5};
  // A version is trimmed, and a blank one clears the field just as null does. lastCheckedAt cannot
  // be set from a request. In the row with the number 3, the valid autoCheck must not take effect
  // either.
  const Case cases[] = {
      {"{}", "", start},
      {R"({"autoCheck":false})", "", {false, "0.2.9", 5}},
      {R"({"ignoredVersion":"  0.3.0 "})", "", {true, "0.3.0", 5}},
      {R"({"ignoredVersion":"   "})", "", {true, std::nullopt, 5}},
      {R"({"ignoredVersion":null})", "", {true, std::nullopt, 5}},
      {R"({"lastCheckedAt":99})", "", start},
      {R"({"autoCheck":"false"})", "autoCheck 必须是布尔值", start},
      {R"({"autoCheck":false,"ignoredVersion":3})", "ignoredVersion 必须是字符串或 null", start},
      {"[]", "请求体必须是 JSON 对象", start},
  };
  for (const auto& c : cases) {
    auto body = json::parse(c.body, json::DupKeys::Keep).value;
    // Reading checks the whole body before anything is applied, so an error in a later field
    // cannot leave an earlier one changed.
    auto change = read_ota_settings_change(body);
    OtaConfig cfg = start;
    if (change) apply_ota_settings_change(cfg, *change);
    EXPECT_EQ(change ? "" : change.error().message, c.error) << c.body;
    EXPECT_EQ(cfg, c.after) << c.body;
  }
}

}  // namespace
