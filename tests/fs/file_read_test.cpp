/*
 * Checks reading a file whole or in part, and how failures are told apart. The error carries the
 * errno, its system text and whether the open had succeeded, so a caller can treat a missing file
 * and a folder differently. Two tests hold the functions to the behaviour of a standard stream
 * read, once by ending the text quietly and once by throwing the same exception.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>
#include <system_error>

#include "fs/file_read.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

TEST(FileRead, ReadsTheWholeFileBeyondOneBuffer) {
  TempDir dir;
  std::string big(40000, 'x');
  // A zero byte at the front shows that the content is handled by length, and the z at the end
  // shows that the last bytes arrive.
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
  // A folder can be opened for reading on Linux; it is the read that fails. That is why the error
  // is EISDIR and why opened is true for folders further down.
  EXPECT_EQ(folder.error().err, EISDIR);
  EXPECT_EQ(folder.error().text, std::strerror(EISDIR));
}

TEST(FileRead, ReadsAPartFromAnOffsetAndReportsTheWholeSize) {
  TempDir dir;
  std::string text(100000, 'a');
  for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>('a' + k % 26);
  test::write_file(dir / "f", text);
  struct Case {
    std::uint64_t offset;
    std::size_t max;
    std::string want;
  };
  // The file has 100000 bytes: offset 99990 with a limit of 100 gives the last 10, and offset
  // 200000 gives an empty part, not an error. SIZE_MAX means no limit, so it must neither be added
  // to an offset unchecked nor be allocated up front.
  const Case cases[] = {
      {0, 0, ""},
      {0, 5, text.substr(0, 5)},
      {99990, 100, text.substr(99990)},
      {100, 70000, text.substr(100, 70000)},
      {200000, 10, ""},
      {0, SIZE_MAX, text},
  };
  for (const Case& c : cases) {
    auto got = read_file_part(dir / "f", FileReadOptions{.offset = c.offset, .max_bytes = c.max});
    ASSERT_TRUE(got) << c.offset << "/" << c.max;
    EXPECT_EQ(got->bytes, c.want) << c.offset << "/" << c.max;
    EXPECT_EQ(got->size, text.size());
  }
}

TEST(FileRead, TellsAFailedOpenFromAFailureOnceOpen) {
  TempDir dir;
  auto missing = read_whole_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().opened);
  auto folder = read_whole_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().opened);
}

TEST(FileRead, AFailureOnceOpenCanEndTheTextLikeAStreamRead) {
  TempDir dir;
  // Only a failure after the open is turned into the end of the text; a file that cannot be opened
  // is still an error.
  const FileReadOptions stream_like{.failure_ends_text = true};
  auto folder = read_file(dir.path(), stream_like);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, "");

  auto missing = read_file(dir / "none", stream_like);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err, ENOENT);

  test::write_file(dir / "f", "text");
  auto file = read_file(dir / "f", stream_like);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "text");
}

TEST(FileRead, ThrowsWhatAStreamReadOfTheSameFolderThrows) {
  TempDir dir;
  std::ifstream in(dir.path(), std::ios::binary);
  // The stream opens the folder without complaint, and the exception comes from the first read.
  // Its text is captured at run time, so the comparison follows the library in use.
  ASSERT_TRUE(in);
  std::string expected;
  try {
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FAIL() << "the stream read a folder";
  } catch (const std::ios_base::failure& e) {
    expected = e.what();
  }
  auto folder = read_whole_file(dir.path());
  ASSERT_FALSE(folder);
  try {
    throw_stream_read_failure(folder.error());
  } catch (const std::ios_base::failure& e) {
    EXPECT_EQ(e.what(), expected);
    EXPECT_EQ(e.code(), std::error_code(EISDIR, std::generic_category()));
  }
}

}  // namespace
