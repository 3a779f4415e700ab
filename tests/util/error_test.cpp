/*
 * Checks that context() wraps an error as the cause of a new message, that display_chain prints
 * the chain, that os() formats a code and keeps it, and that Result carries either a value or an
 * Error made with fail().
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace ostrafel {
namespace {

TEST(Error, ChainListsEveryCauseInnermostLast) {
  const Error e = Error("no such file").context("reading manifest").context("installing");
  EXPECT_EQ(e.message(), "installing");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "reading manifest");
  // The outer message comes first, then a blank line, "Caused by:", and each cause indented four
  // spaces, innermost last; a lone error prints just its message.
  EXPECT_EQ(e.display_chain(), "installing\n\nCaused by:\n    reading manifest\n    no such file");
  EXPECT_EQ(Error("alone").display_chain(), "alone");
}

TEST(Error, OsErrorsNameTheirCode) {
  const Error e = Error::os(ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.os_code(), ENOENT);
}

TEST(Result, CarriesValueOrError) {
  auto half = [](int x) -> Result<int> {
    // fail converts to the Result's error side, so the lambda returns either branch as
    // Result<int>.
    if (x % 2) return fail("odd");
    return x / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().message(), "odd");
}

}  // namespace
}  // namespace ostrafel
