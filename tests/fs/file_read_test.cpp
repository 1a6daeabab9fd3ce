#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fs/file_read.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

TEST(FileRead, ReadsTheWholeFileBeyondOneBuffer) {
  TempDir dir;
  std::string big(40000, 'x');
  big[0] = '\0';
  big.back() = 'z';
  test::write_file(dir / "big.bin", big);
  auto got = read_whole_file(dir / "big.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);

  test::write_file(dir / "empty", "");
  auto empty = read_whole_file(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(FileRead, ReportsTheErrnoAndTheSystemTextForMissingFilesAndFolders) {
  TempDir dir;
  auto missing = read_whole_file(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err, ENOENT);
  EXPECT_EQ(missing.error().text, std::strerror(ENOENT));

  auto folder = read_whole_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().err, EISDIR);
  EXPECT_EQ(folder.error().text, std::strerror(EISDIR));
}

}  // namespace
