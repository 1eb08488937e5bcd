/*
 * Checks how common::Error joins wrapped contexts into one message and what remains reachable
 * after wrapping.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorTest, WrapChainsOuterContextFirst) {
  common::Error root("connection refused", 111);
  auto mid = common::Error::Wrap(root, "post /api/sign");
  auto top = common::Error::Wrap(mid, "签名失败");
  EXPECT_EQ(top.Message(), "签名失败: post /api/sign: connection refused");
  EXPECT_EQ(top.Text(), "签名失败");
  EXPECT_EQ(top.Root().Text(), "connection refused");
  // Neither wrap was given a code, so 111 comes from the root.
  EXPECT_EQ(top.Code(), 111);
  EXPECT_EQ(fmt::format("{}", top), top.Message());
}

TEST(ErrorTest, EmptyContextDoesNotAddSeparator) {
  auto e = common::Error::Wrap(common::Error("x"), "");
  EXPECT_EQ(e.Message(), "x");
}

}  // namespace
