/*
 * Checks who closes a descriptor: the object that owns it, once, when it ends, is reset or is
 * assigned over. The tests keep the raw number and ask the kernel whether it is still open.
 */
#include "fs/descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

using namespace bv;

namespace {

// F_GETFD changes nothing and fails on a number that is not open. Check before opening another
// descriptor, since the kernel reuses the lowest free number.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

TEST(UniqueFd, ClosesWhenItGoesAndNotAfterRelease) {
  int raw = -1;
  {
    UniqueFd fd(open_null());
    raw = fd.get();
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(static_cast<bool>(fd));
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  UniqueFd kept(open_null());
  // After release the caller owns the descriptor and must close it.
  const int given = kept.release();
  EXPECT_FALSE(kept.valid());
  EXPECT_EQ(kept.get(), -1);
  EXPECT_TRUE(is_open(given));
  ::close(given);
}

TEST(UniqueFd, MovesAndResetsCloseExactlyTheOldOne) {
  UniqueFd a(open_null());
  const int first = a.get();
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), first);
  EXPECT_TRUE(is_open(first));

  UniqueFd c(open_null());
  const int second = c.get();
  c = std::move(b);  // closes `second`, takes `first`
  EXPECT_FALSE(is_open(second));
  EXPECT_EQ(c.get(), first);
  EXPECT_TRUE(is_open(first));

  const int third = open_null();
  c.reset(third);
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(third));
  c.reset();
  EXPECT_FALSE(is_open(third));
  EXPECT_FALSE(c.valid());
  UniqueFd none;
  EXPECT_FALSE(none.valid());
}
