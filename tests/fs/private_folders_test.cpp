#include "fs/private_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

namespace fs = std::filesystem;

TEST(PrivateFolders, EveryFolderUpToTheTopIsJudgedByItsTarget) {
  TempDir dir;
  const fs::path& top = dir.path();
  auto folder = [&](const std::string& name, mode_t mode) {
    fs::create_directories(top / name);
    ::chmod((top / name).c_str(), mode);
  };
  folder("private", 0700);
  folder("private/shared", 0755);
  folder("group", 0775);
  folder("group/inner", 0755);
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
    EXPECT_EQ(s ? "" : s.error().message, c.refusal) << c.folder;
  }
  // The top itself counts, and nothing above it.
  ::chmod(top.c_str(), 0770);
  const Status group_top = check_private_folders(top / "private/shared", top);
  EXPECT_EQ(group_top ? "" : group_top.error().message, "目录 " + top.string() + writable);
  EXPECT_TRUE(check_private_folders(top / "private/shared", top / "private"));
  ::chmod(top.c_str(), 0700);
}

TEST(PrivateFolders, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  TempDir dir;
  fs::create_directories(dir / "theirs/inner");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  const Status s = check_private_folders(dir / "theirs/inner", dir.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "目录 " + (dir / "theirs").string() + " 不属于当前用户或 root");
}

}  // namespace
