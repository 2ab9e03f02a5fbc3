#include "tosk/error.h"

#include <gtest/gtest.h>

namespace tosk {
namespace {

TEST(ErrorTest, WrappedErrorStaysRecognisable) {
  const Error timeout("response timeout");
  Error a = Error::Wrapf(timeout, "executor: ");
  Error b = Error::Wrapf(a, "watcher: refresh of {} failed: ", "zw");
  EXPECT_EQ(b.What(), "watcher: refresh of zw failed: executor: response timeout");
  EXPECT_TRUE(b.Is(timeout));
  EXPECT_TRUE(b.Is(a));
  EXPECT_FALSE(a.Is(b));
  EXPECT_FALSE(b.Is(Error("response timeout")));  // same text, other error
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](int x) -> Result<int> {
    if (x < 0) return Fail("negative");
    return x * 2;
  };
  EXPECT_EQ(*f(2), 4);
  EXPECT_EQ(f(-1).error().What(), "negative");
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
}

}  // namespace
}  // namespace tosk
