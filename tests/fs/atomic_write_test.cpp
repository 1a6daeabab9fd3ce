/*
 * Checks that a write either replaces the whole target or leaves things as they were, with no
 * temporary file behind in either case. The tests write through the function, then read the target
 * back and look at its mode and at the folder around it. The one failure that does not count is a
 * directory sync after the rename, since the new content is already in place by then.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fs/atomic_write.hpp"
#include "support/directory_sync.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

TEST(AtomicWrite, CreatesParentsReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir.path() / "a" / "b" / "config.json";
  ASSERT_TRUE(write_file_atomically(target, "{}\n"));
  EXPECT_EQ(test::read_file(target), "{}\n");
  // Parents made on the way are private to the owner, like the file itself.
  EXPECT_EQ(test::mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(test::mode_of(target), 0600u);

  test::write_file(dir / "old.json", "old");
  ::chmod((dir / "old.json").c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(dir / "old.json", ""));
  EXPECT_EQ(test::read_file(dir / "old.json"), "");
  // The old file was 0644. The mode comes from the new file that takes its place and is not
  // carried over.
  EXPECT_EQ(test::mode_of(dir / "old.json"), 0600u);
  EXPECT_TRUE(test::temp_files(dir.path()).empty());
  EXPECT_TRUE(test::temp_files(dir.path() / "a" / "b").empty());
}

TEST(AtomicWrite, FailuresLeaveTargetAndNoTemporaryFile) {
  TempDir dir;
  EXPECT_EQ(write_file_atomically("/", "x").error().message, "路径缺少父目录");
  EXPECT_EQ(write_file_atomically("", "x").error().message, "路径缺少父目录");

  std::filesystem::create_directory(dir / "target");
  test::write_file(dir / "target" / "inside", "keep");
  // A rename cannot put a regular file over a directory, so this fails at the last step, when the
  // temporary file already exists and has to be removed.
  Status into_dir = write_file_atomically(dir / "target", "x", {.rename_error_prefix = "failed to persist: "});
  ASSERT_FALSE(into_dir);
  EXPECT_EQ(into_dir.error().message.rfind("failed to persist: ", 0), 0u) << into_dir.error().message;
  EXPECT_EQ(test::read_file(dir / "target" / "inside"), "keep");
  EXPECT_TRUE(test::temp_files(dir.path()).empty());

  // A regular file where the parent directory should be.
  test::write_file(dir / "plain", "p");
  Status under_file = write_file_atomically(dir / "plain" / "x.json", "x");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(test::read_file(dir / "plain"), "p");
}

TEST(AtomicWrite, AFailedDirectorySyncAfterTheRenameIsLoggedNotFailed) {
  TempDir dir;
  test::write_file(dir / "settings.json", "old");
  test::FailingDirectorySync failing;
  ::testing::internal::CaptureStderr();
  Status written = write_file_atomically(dir / "settings.json", "new");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(test::read_file(dir / "settings.json"), "new");
  EXPECT_TRUE(test::temp_files(dir.path()).empty());
  // EIO is the error the log line has to carry here, next to the folder's path.
  EXPECT_EQ(logged, "Brimvale 同步目录失败（" + dir.path().string() + "）：" + os_error_text(EIO) + "\n");
}

}  // namespace
