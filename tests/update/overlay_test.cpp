/*
 * Installs UI file sets into a temporary data directory and checks which directory start-up then
 * serves. The install tests call install_ui_overlay and compare the whole tree before and after.
 * The start-up tests lay out version directories and active.json by hand, then call
 * select_panel_root with a running version of 0.2.8. They check the directory returned and what is
 * left on disk, and most also compare the log text. The fixture's built-in files are both the
 * source of unchanged files and the fallback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "update/overlay.hpp"
#include "update_support.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

namespace fs = std::filesystem;

// Size and digest are computed from the bytes, so the entry describes exactly that content. A
// mismatch is made by passing bytes that differ from those on disk.
UiFileEntry entry(const std::string& path, const std::string& bytes) {
  return UiFileEntry{path, bytes.size(), sha256_hex(bytes), std::nullopt};
}

// Carries the content itself together with a matching size and digest, so a refusal in these tests
// is not due to a damaged download.
UiDownload download(const std::string& path, const std::string& bytes) {
  return UiDownload{path, sha256_hex(bytes), std::nullopt, bytes.size(), bytes};
}

// Names in ota/ui that begin with ".staging-" or ".backup-".
std::vector<std::string> leftovers(const fs::path& data) {
  std::vector<std::string> out;
  // With an error code, a missing ota/ui gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "ota/ui", ec)) {
    auto n = e.path().filename().string();
    if (n.starts_with(".staging-") || n.starts_with(".backup-")) out.push_back(n);
  }
  return out;
}

// The data and builtin paths are derived from dir, so dir has to be declared first.
struct UpdateOverlay : ::testing::Test {
  TempDir dir;
  fs::path data = dir / "data";
  fs::path builtin = dir / "builtin";
  void SetUp() override {
    fs::create_directories(builtin / "assets");
    test::write_file(builtin / "index.html", "<html>old</html>");
    test::write_file(builtin / "assets/app.js", "app();");
    // On disk but in no list; the exact tree comparison after an install would show it if the
    // whole directory were copied.
    test::write_file(builtin / "extra.txt", "not listed");
  }
};

TEST_F(UpdateOverlay, InstallsListedFilesAndReplacesTheSameVersionThroughABackup) {
  const std::vector<UiFileEntry> all = {entry("index.html", "<html>new</html>"), entry("assets/app.js", "app();")};
  // The full list goes into active.json. The fifth argument names files to take from the source
  // directory, here app.js, and the last one supplies the rest.
  auto dir1 = install_ui_overlay(data, builtin, "0.3.0", all, {all[1]}, {download("index.html", "<html>new</html>")});
  ASSERT_TRUE(dir1) << dir1.error().chain();
  EXPECT_EQ(*dir1, data / "ota/ui/0.3.0");
  // tree_of reports a directory as a name ending in a slash with empty content.
  EXPECT_EQ(test::tree_of(*dir1),
            (std::map<std::string, std::string>{
                {"assets/", ""}, {"assets/app.js", "app();"}, {"index.html", "<html>new</html>"}}));
  auto active = parse_active_ui_overlay(test::read_file(data / "ota/ui/active.json"));
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, (ActiveUiOverlay{"0.3.0", all}));
  EXPECT_TRUE(test::read_file(data / "ota/ui/active.json").ends_with("}\n"));

  // Again, from the overlay itself: the old directory is moved aside whole.
  const std::vector<UiFileEntry> all2 = {entry("index.html", "<html>newer</html>"), entry("assets/app.js", "app();")};
  // Source and target are the same directory here, so app.js must be copied out before the old set
  // is moved away.
  auto dir2 = install_ui_overlay(data, *dir1, "0.3.0", all2, {all2[1]}, {download("index.html", "<html>newer</html>")});
  ASSERT_TRUE(dir2) << dir2.error().chain();
  EXPECT_EQ(test::read_file(*dir2 / "index.html"), "<html>newer</html>");
  EXPECT_TRUE(leftovers(data).empty());
}

TEST_F(UpdateOverlay, FailuresLeaveNoStagingAndTheActiveSetUnchanged) {
  const std::vector<UiFileEntry> all = {entry("index.html", "<html>new</html>"), entry("assets/app.js", "app();")};
  // A good install comes first so that a failing one has a live set and an active.json it could
  // harm.
  ASSERT_TRUE(install_ui_overlay(data, builtin, "0.3.0", all, {all[1]}, {download("index.html", "<html>new</html>")}));
  // Covers everything under data, so a forgotten staging directory or a rewritten active.json
  // shows up as a difference.
  const auto before = test::tree_of(data);

  struct Case {
    const char* name;
    std::string version;
    std::vector<UiFileEntry> unchanged;
    std::vector<UiDownload> downloads;
    std::string chain;
  };
  // The first row expects "app(2);" where the disk has "app();". The second names a file the
  // built-in set lacks, so the system's own error ends the chain.
  const Case cases[] = {
      {"edited unchanged file",
       "0.3.0",
       {entry("assets/app.js", "app(2);")},
       {},
       "本地 UI 文件「assets/app.js」校验不匹配"},
      {"missing unchanged file",
       "0.3.0",
       {entry("gone.js", "x")},
       {},
       "复制未变更 UI 文件失败 gone.js: No such file or directory"},
      {"download escaping the overlay",
       "0.3.0",
       {},
       {download("../../escape.txt", "x")},
       "路径包含非法跳转或前缀：../../escape.txt"},
      {"absolute download path", "0.3.0", {}, {download("/tmp/x", "x")}, "不允许绝对路径：/tmp/x"},
      {"bad version", "../0.3.0", {}, {}, "uiVersion 字段包含非法字符：../0.3.0"},
  };
  for (const auto& c : cases) {
    auto r = install_ui_overlay(data, builtin, c.version, all, c.unchanged, c.downloads);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain(), c.chain) << c.name;
    EXPECT_EQ(test::tree_of(data), before) << c.name;
  }
  // The tree comparison sees nothing outside data, so this looks one level above it.
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
}

// One start-up: install a good set, let spoil damage it, then compare the choice and the log. A
// null spoil leaves the set intact; served false means the built-in files are expected.
struct StartCase {
  const char* name;
  std::string version;
  std::function<void(const fs::path& set_dir)> spoil;
  bool served;
  std::string log;
};

TEST_F(UpdateOverlay, StartUpCheckTable) {
  const std::string body = "<html>overlay</html>";
  // active.json gets the digest in upper case, and the intact rows must still be served.
  std::string upper = sha256_hex(body);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string fail = "OTA UI 覆盖校验未通过，回退至内置 UI：";

  // A version that cannot be read as a number, such as "nightly", is not taken as stale.
  // 0.2.8-rc.1 comes before 0.2.8, so it is.
  const StartCase cases[] = {
      {"same version", "0.2.8", nullptr, true, ""},
      {"later version", "0.3.0", nullptr, true, ""},
      {"unreadable version", "nightly", nullptr, true, ""},
      {"stale version", "0.2.7", nullptr, false,
       "检测到过期的 OTA UI 覆盖（0.2.7 < 当前版本 0.2.8），已清理并回退至内置 UI\n"},
      {"pre-release of the running version", "0.2.8-rc.1", nullptr, false,
       "检测到过期的 OTA UI 覆盖（0.2.8-rc.1 < 当前版本 0.2.8），已清理并回退至内置 UI\n"},
      {"file one byte longer", "0.2.8", [&](const fs::path& d) { test::write_file(d / "index.html", body + "!"); },
       false, fail + "覆盖文件大小不匹配 index.html\n"},
      {"file changed", "0.2.8",
       [&](const fs::path& d) {
         std::string b = body;
         // Replaces "<" and keeps the length, so the size check passes and the digest check has to
         // find the change.
         b[0] = '[';
         test::write_file(d / "index.html", b);
       },
       false, fail + "覆盖文件校验和不匹配 index.html\n"},
      {"file missing", "0.2.8", [](const fs::path& d) { fs::remove(d / "index.html"); }, false,
       fail + "缺少覆盖文件 index.html: No such file or directory\n"},
      {"directory missing", "0.2.8", [](const fs::path& d) { fs::remove_all(d); }, false, fail + "UI 覆盖目录不存在\n"},
  };
  for (const auto& c : cases) {
    TempDir d;
    const fs::path set_dir = d / "ota/ui" / c.version;
    fs::create_directories(set_dir);
    test::write_file(set_dir / "index.html", body);
    UiFileEntry e{"index.html", body.size(), upper, std::nullopt};
    test::write_file(d / "ota/ui/active.json", serialize_active_ui_overlay({c.version, {e}}) + "\n");
    if (c.spoil) c.spoil(set_dir);
    std::ostringstream log;
    fs::path root = select_panel_root(d.path(), builtin, "0.2.8", log);
    EXPECT_EQ(root, c.served ? set_dir : builtin) << c.name;
    EXPECT_EQ(log.str(), c.log) << c.name;
    // Read off the expected log. Only a stale overlay is deleted, directory and active.json both;
    // one that fails its check is passed over and its description stays.
    bool stale = c.log.starts_with("检测到过期");
    EXPECT_EQ(fs::exists(d / "ota/ui/active.json"), !stale) << c.name;
    if (stale) {
      EXPECT_FALSE(fs::exists(set_dir)) << c.name;
    }
  }
}

TEST_F(UpdateOverlay, StartUpCheckOfTheDescription) {
  const std::string fail = "OTA UI 覆盖校验未通过，回退至内置 UI：";
  struct Case {
    const char* name;
    std::string text;  // none: no file
    std::string log;
  };
  // Some rows have two faults and so fix the order of checks: the version ".." is reported before
  // the empty list, and the path "../a" before the bad digest.
  const Case cases[] = {
      {"no file", "", ""},
      {"not JSON", "{", fail + "active.json 解析失败: "},
      {"empty list", R"({"uiVersion":"0.2.8","files":[]})", fail + "active.json 文件列表为空\n"},
      {"bad version", R"({"uiVersion":"..","files":[]})", fail + "uiVersion 字段包含非法字符：..\n"},
      {"bad digest", R"({"uiVersion":"0.2.8","files":[{"path":"a","size":1,"sha256":"x"}]})", fail + "无效 SHA-256\n"},
      {"escaping path", R"({"uiVersion":"0.2.8","files":[{"path":"../a","size":1,"sha256":"x"}]})",
       fail + "路径包含非法跳转或前缀：../a\n"},
  };
  for (const auto& c : cases) {
    TempDir d;
    fs::create_directories(d / "ota/ui/0.2.8");
    if (!c.text.empty()) test::write_file(d / "ota/ui/active.json", c.text);
    std::ostringstream log;
    EXPECT_EQ(select_panel_root(d.path(), builtin, "0.2.8", log), builtin) << c.name;
    // The parser's own wording follows this prefix, so the rest is not compared. Wrapping the
    // literal in std::string compares text, not pointers.
    if (c.name == std::string("not JSON")) {
      EXPECT_TRUE(log.str().starts_with(c.log)) << log.str();
    } else {
      EXPECT_EQ(log.str(), c.log) << c.name;
    }
    EXPECT_EQ(fs::exists(d / "ota/ui/active.json"), !c.text.empty()) << c.name;
  }
}

// What an install cut short leaves, as the start-up check finds it: staging
// sets and backups go; the set active.json names stays, also when a kill
// between the two renames left it under a backup name or a reinstall left a
// set in its place that active.json does not describe. No leftover goes
// while active.json cannot be read or trusted.
TEST_F(UpdateOverlay, StartUpRemovesWhatACutShortInstallLeft) {
  // live is the content active.json describes and other is any different content. live has 17
  // bytes, the size written out in the bad-digest row.
  const std::string live = "<html>live</html>", other = "<html>other</html>";
  const std::string staging = ".staging-3b0f0a4e-6c1d-4d8e-9a51-2f3c4b5a6d7e";
  const std::string backup = ".backup-7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // A non-empty text is written as active.json in place of a generated one. active then just says
  // whether the file should still exist afterwards, which is why the stale row leaves it empty.
  struct Case {
    const char* name;
    std::string active;                                     // uiVersion of active.json; empty: none
    std::vector<std::pair<std::string, std::string>> sets;  // directory, its index.html
    std::string served;                                     // directory served; empty: the built-in files
    std::vector<std::string> left;                          // directories under ota/ui afterwards
    std::string text = "";                                  // active.json as it stands, when not a description
  };
  // A set is recognised by content, not by name. With live under the backup name and no 0.3.0, the
  // backup is moved to 0.3.0; with other in 0.3.0, the backup takes its place. If neither matches,
  // the backup goes, 0.3.0 stays and the built-in files are served.
  const Case cases[] = {
      {"staging of a first install", "", {{staging, live}}, "", {}},
      {"staging beside the live set", "0.3.0", {{"0.3.0", live}, {staging, other}}, "0.3.0", {"0.3.0"}},
      {"backup after the new set took its place", "0.3.0", {{"0.3.0", live}, {backup, other}}, "0.3.0", {"0.3.0"}},
      {"the live set under a backup name", "0.3.0", {{backup, live}, {staging, other}}, "0.3.0", {"0.3.0"}},
      {"a backup that is not the live set", "0.3.0", {{backup, other}}, "", {}},
      {"other versions stay",
       "0.3.0",
       {{"0.3.0", live}, {"0.2.9", other}, {backup, other}},
       "0.3.0",
       {"0.2.9", "0.3.0"}},
      {"a live set named like a leftover", staging, {{staging, live}, {backup, other}}, staging, {staging}},
      {"a reinstall of the live version killed between its renames",
       "0.3.0",
       {{"0.3.0", other}, {backup, live}},
       "0.3.0",
       {"0.3.0"}},
      {"a live set that no copy matches stays", "0.3.0", {{"0.3.0", other}, {backup, other}}, "", {"0.3.0"}},
      {"an active.json that does not parse", "0.3.0", {{backup, live}, {staging, other}}, "", {backup, staging},
       "{\"uiVersion\":"},
      {"an active.json naming no directory", "0.3.0", {{backup, live}}, "", {backup},
       R"({"uiVersion":"..","files":[]})"},
      // Read, but no set can be judged by it: nothing goes either.
      {"an active.json listing no files",
       "0.3.0",
       {{backup, live}, {staging, other}},
       "",
       {backup, staging},
       R"({"uiVersion":"0.3.0","files":[]})"},
      {"an active.json with a bad digest",
       "0.3.0",
       {{"0.3.0", live}, {backup, live}, {staging, other}},
       "",
       {"0.3.0", backup, staging},
       R"({"uiVersion":"0.3.0","files":[{"path":"index.html","size":17,"sha256":"x"}]})"},
      // Stale, so its own set and description go, as for any stale one; the
      // leftovers stay, judged by nothing.
      {"a stale active.json listing no files", "", {{"0.2.7", live}, {backup, live}}, "", {backup},
       R"({"uiVersion":"0.2.7","files":[]})"},
  };
  for (const Case& c : cases) {
    TempDir d;
    const fs::path root = d / "ota/ui";
    for (const auto& [name, index] : c.sets) {
      fs::create_directories(root / name / "assets");
      test::write_file(root / name / "index.html", index);
      // The same in every set, so index.html alone decides whether a set matches the description.
      test::write_file(root / name / "assets/app.js", "app();");
    }
    fs::create_directories(root);
    if (!c.text.empty())
      test::write_file(root / "active.json", c.text);
    else if (!c.active.empty())
      test::write_file(
          root / "active.json",
          serialize_active_ui_overlay({c.active, {entry("index.html", live), entry("assets/app.js", "app();")}}) +
              "\n");
    std::ostringstream log;
    EXPECT_EQ(select_panel_root(d.path(), builtin, "0.2.8", log), c.served.empty() ? builtin : root / c.served)
        << c.name << ": " << log.str();
    std::vector<std::string> left;
    // Counts directories only; active.json is checked separately below.
    for (const auto& e : fs::directory_iterator(root))
      if (e.is_directory()) left.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = c.left;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want) << c.name;
    EXPECT_EQ(fs::exists(root / "active.json"), !c.active.empty()) << c.name;
    // The returned path alone would not show whose files lie there. In the interrupted reinstall
    // 0.3.0 starts out with other, so reading live proves that the backup was put back.
    if (!c.served.empty()) {
      EXPECT_EQ(test::read_file(root / c.served / "index.html"), live) << c.name;
    }
  }
}

}  // namespace
