/*
 * Pins the small rules the updater builds on: which names and relative paths it accepts, how
 * versions are read and ordered, how digests are compared, and how a status record is written out.
 * Most tests run a table of inputs through one function. Texts and key order are compared exactly,
 * so a change in either shows up here.
 */
#include <gtest/gtest.h>

#include "json/write.hpp"
#include "update/digest.hpp"
#include "update/paths.hpp"
#include "update/status.hpp"
#include "update/version.hpp"

using namespace bv;

namespace {

TEST(UpdatePathRules, PathSegmentRefusals) {
  struct Case {
    const char* value;
    bool ok;
  };
  // Outer spaces are refused rather than trimmed, and two dots in a row are refused even inside a
  // name, as in "1..2". The last literal is split because the digit 1 would otherwise be read as
  // part of the hex escape before it.
  const Case cases[] = {{"1.2.3", true},
                        {"1.3.0-beta.1", true},
                        {"1.2.3 ", false},
                        {" 1.2.3", false},
                        {"", false},
                        {".", false},
                        {"..", false},
                        {"a/b", false},
                        {"a\\b", false},
                        {"1..2", false},
                        {"1.2\t3", false},
                        {"1.2"
                         "\xc2\x85",
                         false},
                        {"v\x7f", false},
                        {"\xe3\x80\x80"
                         "1",
                         false}};
  for (const auto& c : cases) {
    auto e = validate_path_segment(c.value, "version");
    EXPECT_EQ(!e.has_value(), c.ok) << c.value;
    if (e) {
      EXPECT_EQ(*e, std::string("version 字段包含非法字符：") + c.value);
    }
  }
}

TEST(UpdatePathRules, RelativePathTable) {
  struct Case {
    std::string path;
    std::string result;  // normalised path, or the message
    bool ok;
  };
  // A "." segment is dropped in the middle of a path but refused at its start. The row with the
  // null character needs the explicit length 3, since a plain C string would end after "a".
  const Case cases[] = {
      {"assets/app.js", "assets/app.js", true},
      {"assets/./app.js", "assets/app.js", true},
      {"index.html", "index.html", true},
      {"", "路径不能为空", false},
      {std::string("a\0b", 3), "路径包含非法空字符", false},
      {"a\\b", "路径不能包含反斜杠：a\\b", false},
      {"/etc/passwd", "不允许绝对路径：/etc/passwd", false},
      {"a//b", "路径包含空段：a//b", false},
      {"a/", "路径包含空段：a/", false},
      {"../x", "路径包含非法跳转或前缀：../x", false},
      {"./x", "路径包含非法跳转或前缀：./x", false},
      {"a/../../x", "路径包含非法跳转或前缀：a/../../x", false},
  };
  for (const auto& c : cases) {
    auto r = validate_ui_relative_path(c.path);
    ASSERT_EQ(r.ok(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *r : r.error().message, c.result);
  }
}

TEST(UpdatePathRules, ProgramPathAndPlatformKey) {
  auto own = current_exe_path(std::nullopt);
  ASSERT_TRUE(own);
  // Without an override the answer must equal the link in /proc, which ties this test to Linux. A
  // given path comes back unchanged.
  EXPECT_EQ(*own, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(*current_exe_path(std::filesystem::path("/opt/x/brimvale")), "/opt/x/brimvale");
  EXPECT_TRUE(update_platform_key().starts_with("linux-"));
}

TEST(UpdateVersions, ReadingAndOrdering) {
  // Outer spaces, leading v's and build metadata are dropped. The last field marks a pre-release:
  // "-rc.1" sets it, "+build.7" does not.
  EXPECT_EQ(parse_release_version(" v1.2.3+build.7 "), (ReleaseVersion{1, 2, 3, false}));
  EXPECT_EQ(parse_release_version("VV0.3.0-rc.1"), (ReleaseVersion{0, 3, 0, true}));
  // 18446744073709551616 is 2^64, one more than 64 bits can hold, and must be refused instead of
  // wrapping round to 0.
  for (const char* bad : {"1.2", "1.2.3.4", "a.b.c", "1..3", "1.2.-3", "18446744073709551616.0.0", ""})
    EXPECT_FALSE(parse_release_version(bad)) << bad;

  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Numbers are compared as numbers, so 0.10.0 is above 0.9.0. A release beats its own
  // pre-release, but two pre-releases of the same numbers are not ordered. A candidate that cannot
  // be read, such as "nightly", counts as newer here.
  const Case cases[] = {{"0.2.9", "0.2.8", true},       {"0.2.8", "0.2.8", false},     {" 0.2.8 ", "0.2.8", false},
                        {"0.2.7", "0.2.8", false},      {"1.0.0", "0.99.99", true},    {"0.2.8", "0.2.8-beta", true},
                        {"0.2.8-beta", "0.2.8", false}, {"0.2.8-b", "0.2.8-a", false}, {"nightly", "0.2.8", true},
                        {"0.10.0", "0.9.0", true}};
  for (const auto& c : cases) EXPECT_EQ(is_newer_release(c.candidate, c.current), c.newer) << c.candidate;
}

TEST(UpdateDigests, HexRulesAndCaseInsensitiveMatch) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string upper(64, 'A');
  EXPECT_TRUE(is_hex_digest(upper));
  EXPECT_FALSE(is_hex_digest(std::string(63, 'a')));
  EXPECT_FALSE(is_hex_digest(std::string(65, 'a')));
  EXPECT_FALSE(is_hex_digest(std::string(63, 'a') + "g"));
  EXPECT_TRUE(digests_match("ABCdef", "abcDEF"));
  EXPECT_FALSE(digests_match("abc", "abcd"));
  std::string u = random_uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  // Two groups of 8 and 4 digits with their hyphens fill positions 0 to 13, so position 14 holds
  // the version digit.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(u, random_uuid_v4());
}

TEST(UpdateStatus, InitialRecordAndKeyOrder) {
  OtaConfig cfg{false, "0.3.0", 1700000000000};
  OtaStatus s = initial_ota_status("0.2.8", cfg);
  EXPECT_EQ(json::write(serialize_ota_status(s)),
            R"({"phase":"idle","currentVersion":"0.2.8","latestVersion":null,"notes":null,"mode":"none",)"
            R"("progress":0.0,"downloadBytes":0,"fullBytes":0,"savedBytes":0,"changedFiles":0,"totalFiles":0,)"
            R"("restartRequired":false,"reloadRequired":false,"fallbackUrl":null,"error":null,"autoCheck":false,)"
            R"("ignoredVersion":"0.3.0","lastCheckedAt":1700000000000})");
  // Progress is clamped to 0..1: 1.7 becomes 1.0 and -0.2 becomes 0.0. The same call also sets the
  // phase.
  set_status_progress(s, OtaPhase::downloading, 1.7);
  EXPECT_EQ(s.progress, 1.0);
  set_status_progress(s, OtaPhase::verifying, -0.2);
  EXPECT_EQ(s.progress, 0.0);
  EXPECT_EQ(serialize_ota_status(s)["phase"], "verifying");
}

}  // namespace
