// UniqueFd: each descriptor closed exactly once, by whoever holds it last.
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

using ostrafel::UniqueFd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWhereverItEnds) {
  int a = open_null();
  int b = open_null();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd first(a);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.get(), a);
    UniqueFd other(b);
    other = std::move(moved);  // b goes now, a moves on
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(a));
  }
  EXPECT_FALSE(is_open(a));

  int c = open_null();
  UniqueFd held(c);
  EXPECT_EQ(held.release(), c);
  EXPECT_TRUE(is_open(c));  // released: the caller owns it
  held.reset(c);
  EXPECT_TRUE(held.close());
  EXPECT_FALSE(is_open(c));
  EXPECT_TRUE(held.close());  // nothing left to close
}

}  // namespace
