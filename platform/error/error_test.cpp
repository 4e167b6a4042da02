/*
 * Checks the wording of system errors, the order of wrapped contexts, the exact report layouts,
 * and the two states of Result. The expected system texts and numbers are those of Linux with
 * glibc.
 */
#include "error.hpp"

#include <gtest/gtest.h>

namespace karvel::platform {
namespace {

TEST(Error, OsErrorText) {
  EXPECT_EQ(Error::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_error_code(std::error_code(ECONNREFUSED, std::system_category())).message(),
            "Connection refused (os error 111)");
}

TEST(Error, ContextWrapsOutermost) {
  // The context added last comes out first; the original error ends up as the innermost cause.
  Error e = Error::from_errno(ENOENT).context("Failed to connect").context("Outer");
  EXPECT_EQ(e.message(), "Outer");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"Failed to connect",
                                                  "No such file or directory (os error 2)"}));
}

TEST(Error, ReportForms) {
  EXPECT_EQ(Error("alone").report(), "alone");
  EXPECT_EQ(Error("inner").context("outer").report(), "outer\n\nCaused by:\n    inner");
  // Two causes switch the report to its numbered form, where the second line of a cause lines up
  // under its text, seven columns in.
  EXPECT_EQ(Error("c\nsecond line").context("b").context("a").report(),
            "a\n\nCaused by:\n"
            "    0: b\n"
            "    1: c\n"
            "       second line");
  EXPECT_EQ(Error("two\nlines").context("a").report(),
            "a\n\nCaused by:\n    two\n    lines");
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  // A default-constructed Result<void> means success; only an Error makes it fail.
  Result<void> v;
  EXPECT_TRUE(v.ok());
  Result<void> ve = Error("x");
  EXPECT_EQ(ve.error().message(), "x");
}

}  // namespace
}  // namespace karvel::platform
