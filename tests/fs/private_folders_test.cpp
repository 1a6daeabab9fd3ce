/*
 * Checks the two guards on folders that others must not be able to change. check_private_folders
 * goes from a folder up to a given top and judges each level, while check_private_tree goes down
 * through what a folder holds and hands folders and links to a callback for the checks above them.
 * Both report the first refusal by path, and the tests compare that text exactly, with an empty
 * string standing for accepted. Modes are set with chmod after creation, so the umask plays no
 * part in those cases.
 */
#include "fs/private_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

namespace fs = std::filesystem;

TEST(PrivateFolders, EveryFolderUpToTheTopIsJudgedByItsTarget) {
  TempDir dir;
  const fs::path& top = dir.path();
  // Sets the mode of the last folder only, so a parent has to be listed before what it holds.
  auto folder = [&](const std::string& name, mode_t mode) {
    fs::create_directories(top / name);
    ::chmod((top / name).c_str(), mode);
  };
  folder("private", 0700);
  folder("private/shared", 0755);
  folder("group", 0775);
  folder("group/inner", 0755);
  // The sticky bit does not excuse a folder that others may write: it is refused like the plain
  // 0777 one.
  folder("sticky", 01777);
  folder("sticky/inner", 0755);
  folder("open", 0777);
  folder("open/inner", 0755);
  fs::create_directory_symlink(top / "private/shared", top / "to-private");
  fs::create_directory_symlink(top / "open", top / "to-open");
  // The link's target is private, the folder that holds the target is not.
  fs::create_directory_symlink(top / "open/inner", top / "to-inside-open");
  // Its target may still be made, by anyone who may write where it points.
  fs::create_directory_symlink(top / "open/not-yet", top / "to-nothing");

  struct Case {
    const char* folder;
    std::string refusal;  // empty: accepted
  };
  const std::string writable = " 可被组或其他用户写入";
  // The path in the message tells which step refused. For to-open the link's target is itself
  // writable, and the link is named. For to-inside-open the target passes with 0755, and the real
  // folder above it is named.
  const Case cases[] = {
      {"private/shared", ""},
      {"private", ""},
      {"group/inner", "目录 " + (top / "group").string() + writable},
      {"sticky/inner", "目录 " + (top / "sticky").string() + writable},
      {"open", "目录 " + (top / "open").string() + writable},
      {"to-private", ""},
      {"to-open", "目录 " + (top / "to-open").string() + writable},
      {"to-inside-open", "目录 " + (top / "open").string() + writable},
      // What is not there yet is judged by the folder that would hold it.
      {"private/not-yet/deeper", ""},
      {"open/not-yet/deeper", "目录 " + (top / "open").string() + writable},
      {"to-nothing", "无法检查目录 " + (top / "to-nothing").string() + "：No such file or directory"},
  };
  for (const Case& c : cases) {
    const Status s = check_private_folders(top / c.folder, top);
    // An accepted folder becomes an empty string, so a wrong refusal and a missing one both show
    // up in the same comparison.
    EXPECT_EQ(s ? "" : s.error().message, c.refusal) << c.folder;
  }
  // The top itself counts, and nothing above it.
  ::chmod(top.c_str(), 0770);
  // The folders below are unchanged and were accepted a moment ago; only the top's group write bit
  // makes the difference. Passing private as the top leaves that bit outside the range, so the
  // next check succeeds.
  const Status group_top = check_private_folders(top / "private/shared", top);
  EXPECT_EQ(group_top ? "" : group_top.error().message, "目录 " + top.string() + writable);
  EXPECT_TRUE(check_private_folders(top / "private/shared", top / "private"));
  ::chmod(top.c_str(), 0700);
}

TEST(PrivateFolders, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  TempDir dir;
  fs::create_directories(dir / "theirs/inner");
  // Only theirs changes hands and inner still belongs to root, so the refusal has to come from
  // walking upwards. The user id 65534 is neither root nor the current user.
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  const Status s = check_private_folders(dir / "theirs/inner", dir.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "目录 " + (dir / "theirs").string() + " 不属于当前用户或 root");
}

// A folder's files and folders, each judged by its own owner and mode; a
// link by where it leads, and handed to the caller for the folders there.
TEST(PrivateFolders, AFolderIsJudgedWithAllItHolds) {
  const std::string writable = " 可被组或其他用户写入";
  // The change and the expected text are functions because the paths are not known until the case
  // has its own temporary folder.
  struct Case {
    const char* name;
    std::function<void(const fs::path& panel, const fs::path& outside)> change;
    std::function<std::string(const fs::path& panel, const fs::path& outside)> refusal;  // empty: accepted
    bool needs_root = false;
  };
  auto none = [](const fs::path&, const fs::path&) { return std::string(); };
  const Case cases[] = {
      {"as made", [](const fs::path&, const fs::path&) {}, none},
      {"a file 0666", [](const fs::path& p, const fs::path&) { ::chmod((p / "index.html").c_str(), 0666); },
       [&](const fs::path& p, const fs::path&) { return "文件 " + (p / "index.html").string() + writable; }},
      {"a file deeper, 0620", [](const fs::path& p, const fs::path&) { ::chmod((p / "assets/app.js").c_str(), 0620); },
       [&](const fs::path& p, const fs::path&) { return "文件 " + (p / "assets/app.js").string() + writable; }},
      {"a folder 0777", [](const fs::path& p, const fs::path&) { ::chmod((p / "assets").c_str(), 0777); },
       [&](const fs::path& p, const fs::path&) { return "目录 " + (p / "assets").string() + writable; }},
      {"the folder itself 0775", [](const fs::path& p, const fs::path&) { ::chmod(p.c_str(), 0775); },
       [&](const fs::path& p, const fs::path&) { return "目录 " + p.string() + writable; }},
      {"a link to a file others may write",
       [](const fs::path& p, const fs::path& o) {
         // The file lies outside the panel and is reached only through the link. It is judged by
         // the target's mode, but the message names the link, which is the path inside the panel.
         test::write_file(o / "shared.js", "x");
         ::chmod((o / "shared.js").c_str(), 0666);
         fs::create_symlink(o / "shared.js", p / "assets/shared.js");
       },
       [&](const fs::path& p, const fs::path&) { return "文件 " + (p / "assets/shared.js").string() + writable; }},
      {"a link to nothing", [](const fs::path& p, const fs::path& o) { fs::create_symlink(o / "gone", p / "gone"); },
       [](const fs::path& p, const fs::path&) {
         return "无法检查文件 " + (p / "gone").string() + "：No such file or directory";
       }},
      {"a link whose target's folders are refused",
       [](const fs::path& p, const fs::path& o) {
         // The target itself would pass. The callback below refuses the name of the link, and its
         // error has to come back unchanged.
         test::write_file(o / "private.js", "x");
         fs::create_symlink(o / "private.js", p / "refused");
       },
       [](const fs::path& p, const fs::path&) { return "refused " + (p / "refused").string(); }},
      {"a link to a folder of the user's, not walked through",
       [](const fs::path& p, const fs::path& o) {
         fs::create_directories(o / "folder");
         // A file with mode 0666 would be refused if the walk went into the linked folder. Being
         // accepted shows that such a link is left to the callback and not followed.
         test::write_file(o / "folder/open.js", "x");
         ::chmod((o / "folder/open.js").c_str(), 0666);
         fs::create_directory_symlink(o / "folder", p / "linked");
       },
       none},
      {"a file of another user",
       [](const fs::path& p, const fs::path&) { ASSERT_EQ(::chown((p / "index.html").c_str(), 65534, 65534), 0); },
       [](const fs::path& p, const fs::path&) {
         return "文件 " + (p / "index.html").string() + " 不属于当前用户或 root";
       },
       true},
  };
  for (const Case& c : cases) {
    // Cases that give a file away are passed over without root, and the others still run.
    if (c.needs_root && ::geteuid() != 0) continue;
    // Each case starts from a fresh tree, so one change cannot affect the next.
    TempDir dir;
    const fs::path panel = dir / "panel", outside = dir / "outside";
    fs::create_directories(panel / "assets");
    fs::create_directories(outside);
    test::write_file(panel / "index.html", "<html></html>");
    test::write_file(panel / "assets/app.js", "app();");
    for (const fs::path& f : {panel / "index.html", panel / "assets/app.js"}) ::chmod(f.c_str(), 0644);
    c.change(panel, outside);
    std::vector<fs::path> asked;
    // Stands in for the caller's check of the folders above a path. It records what it was asked
    // and refuses on the path's own last name, so for a link that is the link's name and not its
    // target's.
    const Status s = check_private_tree(panel, [&](const fs::path& p) -> Status {
      asked.push_back(p);
      if (p.filename() == "refused") return Error("refused " + p.string());
      return ok_status();
    });
    EXPECT_EQ(s ? "" : s.error().message, c.refusal(panel, outside)) << c.name;
    // The folder itself may have been reached through a link.
    if (s) {
      // The panel has to be the first path handed over. An empty list is compared as an empty
      // path, which fails the check without calling front on an empty vector.
      EXPECT_EQ(asked.empty() ? fs::path() : asked.front(), panel) << c.name;
    }
  }
}

}  // namespace
